#!/usr/bin/env bash
# Builds the desktop client as people install it, from a clean clone: one Release build of the host
# with the UI embedded (no test or benchmark commands, no sanitizers), packaged two ways into dist/:
#
#   dist/kelvra-zav_<DEBVERSION>_amd64.deb             system-wide: /usr/lib/kelvra-zav, /usr/bin/kelvra-zav
#   dist/kelvra-zav-<VERSION>-linux-x86_64.tar.gz     per-user relocatable bundle with install.sh / uninstall.sh
#
#   scripts/package.sh [--version V] [--only deb|bundle]
#
# --version V  the version the program reports and the packages carry (default: the project version in
#              host/CMakeLists.txt); 1.2.3, 1.2.3-rc.1 or 1.2.3+build. In the .deb's version a "-" becomes
#              "~", so that a pre-release sorts before its release as it does for the updater.
# --only       build one form only.
# Environment: KELVRA_JOBS (build jobs, default: every core), KELVRA_PACKAGE_BUILD_DIR (default
# build/package; kept between runs, so packaging again with another version rebuilds only what
# carries the version), KELVRA_MAINTAINER (the .deb's Maintainer field).
#
# The .deb's dependencies are computed from the building system's libraries (dpkg-shlibdeps), so a
# .deb for Ubuntu 24.04 is built by running this script on Ubuntu 24.04, as one for Debian 12 on Debian 12.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

version="" only=""
while (($#)); do
  case "$1" in
    --version) (($# >= 2)) || { echo "package: --version needs a value" >&2; exit 2; }; version="$2"; shift 2 ;;
    --version=*) version="${1#*=}"; shift ;;
    --only) (($# >= 2)) || { echo "package: --only needs deb or bundle" >&2; exit 2; }; only="$2"; shift 2 ;;
    --only=*) only="${1#*=}"; shift ;;
    *) echo "package: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ -z "$only" || "$only" == deb || "$only" == bundle ]] || { echo "package: --only takes deb or bundle" >&2; exit 2; }
project_version="$(sed -n 's/^project(kelvra_desktop VERSION \([0-9.]*\).*/\1/p' host/CMakeLists.txt)"
version="${version:-$project_version}"
# The same rule as the host's build (KELVRA_VERSION): the version goes into file names and scripts.
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]]; then
  echo "package: version must look like 1.2.3, 1.2.3-rc.1 or 1.2.3+build (got '$version')" >&2
  exit 2
fi
deb_version="${version//-/\~}"
jobs="${KELVRA_JOBS:-$(nproc)}"
build="${KELVRA_PACKAGE_BUILD_DIR:-$top/build/package}"
dist="$top/dist"
stage="$build/stage"
maintainer="${KELVRA_MAINTAINER:-Kelvra Zav <packages@kelvra.app>}"
# Fixed timestamps inside the packages: the last commit's time (or now outside a checkout).
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"

bash scripts/deps.sh

echo "package: building the UI"
mkdir -p "$build"
(cd ui && npm run build --silent >"$build/ui.log" 2>&1) || { cat "$build/ui.log" >&2; exit 1; }

echo "package: building the host $version (Release, $jobs jobs, $build)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
mkdir -p "$build"
# Hardened as Debian builds its packages: fortified libc calls (level 2, whatever the compiler's
# default), stack protection, read-only relocations resolved at start.
hardening="-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
cmake -S host -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_VERSION="$version" \
  -DCMAKE_C_FLAGS="$hardening" -DCMAKE_CXX_FLAGS="$hardening" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" \
  -DKELVRA_TESTS=OFF -DKELVRA_TEST_COMMANDS=OFF -DKELVRA_BENCHMARK_COMMANDS=OFF -DKELVRA_UPDATER_TEST_HOOKS=OFF \
  -DKELVRA_SANITIZE= -DKELVRA_DEV_SERVER= -DKELVRA_UI_DIST="$top/ui/dist" "${launcher[@]}" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
nice ninja -C "$build" -j"$jobs" kelvra-zav kelvra_render_icons >"$build/build.log" 2>&1 || { tail -n 60 "$build/build.log" >&2; exit 1; }
program="$build/app/kelvra-zav"

rm -rf "$stage"
mkdir -p "$stage" "$dist"

# The program as shipped: symbols and notes stripped as Debian's packaging tools strip them.
strip_elf() { strip --remove-section=.comment --remove-section=.note --strip-unneeded "$1"; }

# Icons in the hicolor theme's sizes, rendered from the logo by the host's own renderer.
icon_sizes=(16 22 24 32 48 64 128 256 512)
icons="$stage/icons"
mkdir -p "$icons/scalable/apps"
QT_QPA_PLATFORM=offscreen "$build/shell/kelvra_render_icons" host/icons/logo.svg "$stage" "${icon_sizes[@]}"
for size in "${icon_sizes[@]}"; do
  mkdir -p "$icons/${size}x${size}/apps"
  mv "$stage/${size}x${size}.png" "$icons/${size}x${size}/apps/kelvra-zav.png"
done
install -m 644 host/icons/logo.svg "$icons/scalable/apps/kelvra-zav.svg"

# The desktop entry for a given command line (already quoted as the desktop entry format wants).
desktop_entry() { sed "s|@EXEC@|$1|" packaging/kelvra-zav.desktop.in; }

# ---- the .deb ------------------------------------------------------------------------------------
build_deb() {
  local root="$stage/deb" doc="$stage/deb/usr/share/doc/kelvra-zav"
  mkdir -p "$root/DEBIAN" "$root/usr/lib/kelvra-zav" "$root/usr/bin" "$root/usr/share/applications" \
    "$root/usr/share/metainfo" "$root/usr/share/icons" "$root/usr/share/man/man1" "$doc"
  install -m 755 "$program" "$root/usr/lib/kelvra-zav/kelvra-zav"
  strip_elf "$root/usr/lib/kelvra-zav/kelvra-zav"
  ln -s ../lib/kelvra-zav/kelvra-zav "$root/usr/bin/kelvra-zav"
  desktop_entry kelvra-zav >"$root/usr/share/applications/kelvra-zav.desktop"
  sed -e "s|@VERSION@|$version|" -e "s|@DATE@|$(date -u -d "@$SOURCE_DATE_EPOCH" +%F)|" \
    packaging/app.kelvra.vid.metainfo.xml.in >"$root/usr/share/metainfo/app.kelvra.vid.metainfo.xml"
  cp -r "$icons" "$root/usr/share/icons/hicolor"
  gzip -9n <packaging/deb/kelvra-zav.1 >"$root/usr/share/man/man1/kelvra-zav.1.gz"
  install -m 644 packaging/deb/copyright "$doc/copyright"
  {
    echo "kelvra-zav ($deb_version) unstable; urgency=medium"
    echo
    echo "  * Release $version."
    echo
    echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"

  # Depends from the libraries the program links, as the distribution's packages provide them (the
  # web engine's library names its helper-process package itself).
  local work="$stage/shlibdeps" depends
  mkdir -p "$work/debian"
  printf 'Source: kelvra-zav\n\nPackage: kelvra-zav\nArchitecture: amd64\n' >"$work/debian/control"
  depends="$(cd "$work" && dpkg-shlibdeps -O "$root/usr/lib/kelvra-zav/kelvra-zav" 2>"$work/warnings" | sed -n 's/^shlibs:Depends=//p')"
  [[ -n "$depends" ]] || { cat "$work/warnings" >&2; echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  rm -rf "$work"
  {
    echo "Package: kelvra-zav"
    echo "Version: $deb_version"
    echo "Architecture: amd64"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
    echo "Depends: $depends"
    # The sign-in is kept in the desktop's Secret Service.
    echo "Recommends: gnome-keyring | keepassxc | kwalletmanager"
    echo "Section: net"
    echo "Priority: optional"
    echo "Description: desktop client for self-hosted community chat and voice"
    echo " Kelvra Zav connects to a community's own server: text channels with pictures,"
    echo " voice messages and reactions, voice rooms with camera and screen sharing with"
    echo " sound, and drawing on a shared screen. The interface is in Russian."
  } >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  find "$root" -type d -exec chmod 755 {} +
  find "$root/usr/share" "$root/DEBIAN" -type f -exec chmod 644 {} +
  local deb="$dist/kelvra-zav_${deb_version}_amd64.deb"
  rm -f "$dist"/kelvra-zav_*_amd64.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null

  echo "package: checking the .deb"
  desktop-file-validate "$root/usr/share/applications/kelvra-zav.desktop"
  appstreamcli validate --no-net --explain "$root/usr/share/metainfo/app.kelvra.vid.metainfo.xml" >"$stage/appstream.log" 2>&1 ||
    { cat "$stage/appstream.log" >&2; echo "package: the AppStream metainfo does not validate" >&2; exit 1; }
  # Tags left on purpose, each with why (none so far).
  local suppressed=()
  lintian --fail-on error,warning --tag-display-limit 0 ${suppressed[@]+--suppress-tags "$(IFS=,; echo "${suppressed[*]}")"} "$deb" >"$stage/lintian.log" 2>&1 ||
    { cat "$stage/lintian.log" >&2; echo "package: lintian reports the tags above" >&2; exit 1; }
  echo "package: $deb"
}

# ---- the per-user bundle ---------------------------------------------------------------------------
# Libraries the bundle leaves to the system: the C library's family (it must match the kernel
# interface and the dynamic loader), the graphics driver stack (it must match the machine's GPU
# driver), the X11 connection (system GL libraries link it), fonts (their configuration is the
# system's), ALSA and D-Bus (their configuration and daemons are the system's).
system_lib_re='^(linux-vdso|ld-linux-x86-64|libc|libm|libdl|libpthread|librt|libresolv|libutil|libanl|libnsl|libmvec|libBrokenLocale|libGL|libGLX|libGLdispatch|libOpenGL|libEGL|libgbm|libdrm|libglapi|libX11|libX11-xcb|libxcb|libfontconfig|libfreetype|libasound|libdbus-1)\.so'

build_bundle() {
  local name="kelvra-zav-$version" qt_libs qt_plugins qt_libexec qt_data qt_translations
  local root="$stage/bundle/$name"
  qt_libs="$(qtpaths6 --query QT_INSTALL_LIBS 2>/dev/null || /usr/lib/qt6/bin/qtpaths --query QT_INSTALL_LIBS)"
  qt_plugins="$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || /usr/lib/qt6/bin/qtpaths --query QT_INSTALL_PLUGINS)"
  qt_libexec="$(qtpaths6 --query QT_INSTALL_LIBEXECS 2>/dev/null || /usr/lib/qt6/bin/qtpaths --query QT_INSTALL_LIBEXECS)"
  qt_data="$(qtpaths6 --query QT_INSTALL_DATA 2>/dev/null || /usr/lib/qt6/bin/qtpaths --query QT_INSTALL_DATA)"
  qt_translations="$(qtpaths6 --query QT_INSTALL_TRANSLATIONS 2>/dev/null || /usr/lib/qt6/bin/qtpaths --query QT_INSTALL_TRANSLATIONS)"
  mkdir -p "$root/lib" "$root/libexec" "$root/plugins" "$root/resources" "$root/translations" "$root/share"

  install -m 755 "$program" "$root/kelvra-zav"
  install -m 755 "$qt_libexec/QtWebEngineProcess" "$root/libexec/QtWebEngineProcess"
  # Plugins: X11 and Wayland windows, picture formats, icons, input methods, TLS, network state.
  local dir plugin
  for dir in platforms xcbglintegrations wayland-shell-integration wayland-decoration-client \
             wayland-graphics-integration-client imageformats iconengines platforminputcontexts tls networkinformation; do
    [[ -d "$qt_plugins/$dir" ]] || continue
    mkdir -p "$root/plugins/$dir"
    for plugin in "$qt_plugins/$dir"/*.so; do
      case "$dir/$(basename "$plugin")" in
        platforms/libqxcb.so|platforms/libqwayland-*.so|platforms/libqoffscreen.so|platforms/libqminimal.so) ;;
        platforms/*) continue ;;
      esac
      install -m 644 "$plugin" "$root/plugins/$dir/"
    done
  done
  cp "$qt_data"/resources/*.pak "$root/resources/"
  cp -r "$qt_translations/qtwebengine_locales" "$root/translations/"
  # Qt's own texts in Russian (its dialogs), where the system has them.
  for qm in qtbase_ru.qm qt_ru.qm qtwebengine_ru.qm; do
    [[ -f "$qt_translations/$qm" ]] && cp "$qt_translations/$qm" "$root/translations/"
  done

  # Every library the program, its helper process and its plugins load, but the system's own.
  # TLS is loaded by name at run time (libssl.so.3), NSS loads its crypto modules from its own folder.
  local elf lib soname path
  declare -A wanted=()
  while IFS= read -r elf; do
    while read -r soname path; do
      [[ "$soname" =~ $system_lib_re ]] && continue
      [[ -f "$path" ]] || { echo "package: $elf needs $soname, which is not found" >&2; exit 1; }
      wanted["$soname"]="$path"
    done < <(ldd "$elf" | awk '$2 == "=>" && $3 != "not" { print $1, $3 } $2 == "=>" && $3 == "not" { print $1, "missing" }')
  done < <(printf '%s\n' "$root/kelvra-zav" "$root/libexec/QtWebEngineProcess"; find "$root/plugins" -name '*.so')
  for lib in libssl.so.3 libcrypto.so.3 libsoftokn3.so libfreebl3.so libfreeblpriv3.so libnssdbm3.so libnssckbi.so; do
    [[ -e "$qt_libs/$lib" ]] && wanted["$lib"]="$(readlink -f "$qt_libs/$lib")"
  done
  for soname in "${!wanted[@]}"; do
    install -m 644 "$(readlink -f "${wanted[$soname]}")" "$root/lib/$soname"
  done
  for lib in libsoftokn3 libfreebl3 libfreeblpriv3 libnssdbm3; do
    [[ -e "$qt_libs/$lib.chk" ]] && install -m 644 "$qt_libs/$lib.chk" "$root/lib/"
  done

  # Each file finds its libraries beside itself, wherever the bundle was unpacked.
  strip_elf "$root/kelvra-zav"
  patchelf --set-rpath '$ORIGIN/lib' "$root/kelvra-zav"
  patchelf --set-rpath '$ORIGIN/../lib' "$root/libexec/QtWebEngineProcess"
  for lib in "$root"/lib/*.so*; do
    [[ "$lib" == *.chk ]] && continue
    patchelf --set-rpath '$ORIGIN' "$lib"
  done
  while IFS= read -r plugin; do patchelf --set-rpath '$ORIGIN/../../lib' "$plugin"; done < <(find "$root/plugins" -name '*.so')
  # Qt's folders, relative to the program (and to the helper process, which reads its own).
  printf '[Paths]\nPrefix = .\nLibraries = lib\nLibraryExecutables = libexec\nPlugins = plugins\nData = .\nArchData = .\nTranslations = translations\n' >"$root/qt.conf"
  printf '[Paths]\nPrefix = ..\nLibraries = lib\nLibraryExecutables = libexec\nPlugins = plugins\nData = .\nArchData = .\nTranslations = translations\n' >"$root/libexec/qt.conf"

  cp -r "$icons" "$root/share/icons"
  cp packaging/kelvra-zav.desktop.in "$root/share/kelvra-zav.desktop.in"
  sed "s|@VERSION@|$version|" packaging/bundle/install.sh >"$root/install.sh"
  install -m 755 packaging/bundle/uninstall.sh "$root/uninstall.sh"
  chmod 755 "$root/install.sh"

  # Nothing in the bundle may still need the system's Qt.
  local leaks
  leaks="$( { ldd "$root/kelvra-zav"; ldd "$root/libexec/QtWebEngineProcess"; find "$root/plugins" -name '*.so' -exec ldd {} \; ; } |
    awk -v root="$root/" '$1 ~ /^libQt6/ && index($3, root) != 1 { print $1 " => " $3 }' | sort -u || true)"
  [[ -z "$leaks" ]] || { echo "package: the bundle still loads the system's Qt:" >&2; echo "$leaks" >&2; exit 1; }

  local tarball="$dist/kelvra-zav-$version-linux-x86_64.tar.gz"
  rm -f "$dist"/kelvra-zav-*-linux-x86_64.tar.gz
  local gz=(gzip -6n)
  command -v pigz >/dev/null && gz=(pigz -6n)
  tar -C "$stage/bundle" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" -cf - "$name" |
    "${gz[@]}" >"$tarball"
  echo "package: $tarball ($(du -h "$tarball" | cut -f1))"
}

[[ -z "$only" || "$only" == deb ]] && build_deb
[[ -z "$only" || "$only" == bundle ]] && build_bundle
exit 0
