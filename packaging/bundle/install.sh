#!/usr/bin/env bash
# Installs this Kelvra Zav bundle for the current user, no administrator rights needed:
#
#   $XDG_DATA_HOME/kelvra-zav/versions/<version>/   the program (XDG_DATA_HOME defaults to ~/.local/share)
#   $XDG_DATA_HOME/kelvra-zav/current               symlink to the version in use, swapped atomically
#   ~/.local/bin/kelvra-zav                         the launcher
#   $XDG_DATA_HOME/applications/kelvra-zav.desktop  the menu entry; icons under $XDG_DATA_HOME/icons/hicolor
#
# Run it from the unpacked bundle: tar xzf kelvra-zav-<version>-linux-x86_64.tar.gz && kelvra-zav-<version>/install.sh
# Installing another version keeps the previous one beside it. uninstall.sh (in the same folder) removes it all.
set -euo pipefail
version="@VERSION@"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[[ -n "${HOME:-}" && "$HOME" == /* ]] || { echo "install: HOME is not set to an absolute path" >&2; exit 1; }
data="${XDG_DATA_HOME:-}"
[[ "$data" == /* ]] || data="$HOME/.local/share" # the XDG rule: a relative value is ignored
root="$data/kelvra-zav"
dest="$root/versions/$version"
[[ -x "$src/kelvra-zav" && -f "$src/share/kelvra-zav.desktop.in" ]] || { echo "install: $src is not an unpacked Kelvra Zav bundle" >&2; exit 1; }

mkdir -p "$root/versions"
# The program: copied under a temporary name, then renamed into place (a version reinstalled over
# itself is replaced whole). Nothing to copy when this is the installed folder itself.
if ! [[ "$src" -ef "$dest" ]]; then
  partial="$(mktemp -d "$root/versions/.$version.partial.XXXXXX")"
  trap 'rm -rf "$partial"' EXIT
  cp -a "$src/." "$partial/"
  chmod 755 "$partial"
  if [[ -e "$dest" ]]; then
    old="$(mktemp -d "$root/versions/.$version.old.XXXXXX")"
    mv -T "$dest" "$old/gone"
    mv -T "$partial" "$dest"
    rm -rf "$old"
  else
    mv -T "$partial" "$dest"
  fi
  trap - EXIT
fi

# current -> versions/<version>: a new link under a temporary name, renamed over the old one.
link_tmp="$root/.current.$$"
ln -sfn "versions/$version" "$link_tmp"
mv -T "$link_tmp" "$root/current"

# A path as one shell word (single quotes).
shell_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
# Writes stdin to a file atomically.
write_file() { # path mode
  local tmp
  tmp="$(mktemp "$1.XXXXXX")"
  cat >"$tmp"
  chmod "$2" "$tmp"
  mv -f "$tmp" "$1"
}

bin_dir="$HOME/.local/bin"
mkdir -p "$bin_dir"
if [[ "$data" == "$HOME/.local/share" ]]; then
  program='"$HOME/.local/share/kelvra-zav/current/kelvra-zav"'
else
  program="$(shell_quote "$root/current/kelvra-zav")"
fi
printf '#!/bin/sh\n# Kelvra Zav per-user launcher (written by install.sh; uninstall.sh removes it)\nexec %s "$@"\n' "$program" |
  write_file "$bin_dir/kelvra-zav" 755

# The menu entry runs the launcher by its absolute path (~/.local/bin need not be on PATH). In a
# desktop entry's Exec a path with special characters is double-quoted, with \ " ` $ escaped and %
# doubled (field codes); then the value as a whole is a string, whose own escaping doubles every backslash.
exec_path="$bin_dir/kelvra-zav"
if [[ "$exec_path" =~ [^A-Za-z0-9_./-] ]]; then
  escaped="$(printf '%s' "$exec_path" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g')"
  exec_path="\"$escaped\""
fi
# The Exec value goes through sed's replacement: its own specials (\ & |) escaped once more.
exec_sed="$(printf '%s' "$exec_path" | sed -e 's/[\\&|]/\\&/g')"
mkdir -p "$data/applications"
sed "s|@EXEC@|$exec_sed|" "$dest/share/kelvra-zav.desktop.in" | write_file "$data/applications/kelvra-zav.desktop" 644

# Icons: the theme's size folders, each with the program's icon.
for icon in "$dest"/share/icons/*/apps/kelvra-zav.*; do
  size_dir="$(basename "$(dirname "$(dirname "$icon")")")"
  mkdir -p "$data/icons/hicolor/$size_dir/apps"
  write_file "$data/icons/hicolor/$size_dir/apps/$(basename "$icon")" 644 <"$icon"
done
touch "$data/icons/hicolor" # icon caches look at the theme folder's time

echo "Kelvra Zav $version installed in $dest"
echo "Start it from the applications menu or with: $bin_dir/kelvra-zav"
case ":${PATH:-}:" in *":$bin_dir:"*) ;; *) echo "($bin_dir is not on your PATH; the menu entry works without it)" ;; esac
echo "Remove it with: $root/current/uninstall.sh"
