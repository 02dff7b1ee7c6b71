#!/usr/bin/env bash
# Publishes a version of the desktop client into a release folder that an update server serves as
# /vid/ (the reference server does with KELVRA_RELEASES_DIR):
#   1. builds and packages the version (scripts/package.sh --version V), with the update address and
#      the release key's public half compiled in, so the program updates itself from that folder;
#   2. signs the per-user package (and the .deb, which goes beside it) with minisign and the
#      release's secret key;
#   3. puts the package and its signature into the folder, then writes latest.json (last, so the
#      manifest never names a package that is not there yet).
#
#   scripts/release.sh --version 0.2.0 --out /srv/kelvra/releases \
#       --update-url https://chat.example.org/vid/latest.json --key ~/.kelvra/release.key
#
# Options:
#   --version V       the version (semantic version, no leading "v")
#   --out DIR         the release folder (created when missing)
#   --update-url URL  the manifest's public address (https, path ending in /vid/latest.json); the
#                     packages are named beside it. Default: $KELVRA_UPDATE_URL
#   --key FILE        the minisign secret key. Default: $KELVRA_RELEASE_KEY. Never commit it; a key
#                     with a password reads it from $KELVRA_RELEASE_KEY_PASSWORD (else minisign asks)
#   --package FILE    sign and publish this already built package instead of building one
#                     (kelvra-zav-V-linux-x86_64.tar.gz with the one top folder kelvra-zav-V/)
#   --notes TEXT      what is new (shown nowhere yet; kept in the manifest)
#   --insecure-http   allow an http:// update URL (test servers on loopback only)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() { echo "release: $*" >&2; exit 1; }

version="" out="" update_url="${KELVRA_UPDATE_URL:-}" key="${KELVRA_RELEASE_KEY:-}" package="" notes="" insecure=0
while (($#)); do
  case "$1" in
    --version) version="${2:-}"; shift 2 ;;
    --out) out="${2:-}"; shift 2 ;;
    --update-url) update_url="${2:-}"; shift 2 ;;
    --key) key="${2:-}"; shift 2 ;;
    --package) package="${2:-}"; shift 2 ;;
    --notes) notes="${2:-}"; shift 2 ;;
    --insecure-http) insecure=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done

[[ "$version" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] ||
  die "--version must be a semantic version such as 0.2.0 (got '${version}')"
[[ -n "$out" ]] || die "--out DIR is missing"
[[ -n "$key" ]] || die "no secret key: --key FILE or KELVRA_RELEASE_KEY"
[[ -f "$key" ]] || die "the secret key $key is not a file"
scheme='https'
((insecure)) && scheme='https?'
[[ "$update_url" =~ ^${scheme}://[^/[:space:]]+/([^[:space:]]*/)?vid/latest\.json$ ]] ||
  die "--update-url must be an https URL whose path ends in /vid/latest.json (got '${update_url}')"
command -v minisign >/dev/null || die "minisign is not installed (apt-get install minisign)"
command -v node >/dev/null || die "node is not installed"

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-release.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# minisign reads a key's password from its standard input when that is not a terminal.
with_password() {
  if [[ -n "${KELVRA_RELEASE_KEY_PASSWORD:-}" ]]; then
    printf '%s\n' "$KELVRA_RELEASE_KEY_PASSWORD" | "$@"
  else
    "$@"
  fi
}
if minisign -R -s "$key" -p "$work/key.pub" </dev/null >/dev/null 2>&1; then
  :
else
  with_password minisign -R -s "$key" -p "$work/key.pub" >/dev/null || die "cannot read the secret key $key"
fi
public_key="$(sed -n 2p "$work/key.pub")"

artefact="kelvra-zav-${version}-linux-x86_64.tar.gz"
deb=""
if [[ -z "$package" ]]; then
  echo "release: building and packaging $version"
  # The packaging build takes the update settings from the environment (host/services/CMakeLists.txt).
  KELVRA_UPDATE_URL="$update_url" KELVRA_UPDATE_PUBLIC_KEY="$public_key" \
    bash "$top/scripts/package.sh" --version "$version"
  package="$top/dist/$artefact"
  [[ -f "$package" ]] || die "package.sh made no $artefact"
  # The system-wide package goes beside it (signed too), for people who install it by hand.
  deb="$(find "$top/dist" -maxdepth 1 -name "kelvra-zav_${version//-/\~}_*.deb" | head -n 1)"
fi
[[ -f "$package" ]] || die "the package $package is not a file"

# The updater refuses anything else: check before signing.
tar --list --gzip --file "$package" >"$work/members" 2>/dev/null || die "$package is not a .tar.gz"
grep -qv -e "^kelvra-zav-${version//./\\.}/" -e "^kelvra-zav-${version//./\\.}\$" "$work/members" &&
  die "$package has members outside its top folder kelvra-zav-${version}/"

files=("$artefact")
cp "$package" "$work/$artefact"
if [[ -n "$deb" ]]; then
  cp "$deb" "$work/$(basename "$deb")"
  files+=("$(basename "$deb")")
fi
for f in "${files[@]}"; do
  with_password minisign -S -s "$key" -m "$work/$f" -x "$work/$f.minisig" -t "$f" >/dev/null || die "signing $f failed"
  minisign -V -q -p "$work/key.pub" -m "$work/$f" -x "$work/$f.minisig" || die "the new signature of $f does not verify"
done

mkdir -p "$out"
base="${update_url%/latest.json}"
# Packages and signatures first, each renamed into place; the manifest last.
for f in "${files[@]}"; do
  for g in "$f" "$f.minisig"; do
    cp "$work/$g" "$out/.$g.new"
    mv -f "$out/.$g.new" "$out/$g"
  done
done
VERSION="$version" NOTES="$notes" URL="$base/$artefact" SIGNATURE="$(base64 -w0 "$work/$artefact.minisig")" \
  node -e '
    const e = process.env;
    const manifest = {
      version: e.VERSION,
      notes: e.NOTES,
      pub_date: new Date().toISOString().replace(/\.\d{3}Z$/, "Z"),
      platforms: { "linux-x86_64": { url: e.URL, signature: e.SIGNATURE } },
    };
    process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");
  ' >"$out/.latest.json.new"
mv -f "$out/.latest.json.new" "$out/latest.json"
echo "release: $version published in $out (manifest $update_url)"
