#!/usr/bin/env bash
# Builds the LiveKit media server with Go from the module proxy (no Debian or npm package carries it)
# and prints the path of the binary. The binary is cached outside the repository, keyed by version,
# so only the first run on a machine pays for the build.
#
#   LIVEKIT_VERSION   module version to build (default below; the newest tag the proxy serves
#                     without replace directives, so `go install` can build it as it stands)
#   KELVRA_CACHE_DIR  cache folder (default ~/.cache/kelvra)
set -euo pipefail

version="${LIVEKIT_VERSION:-v1.13.5}"
cache="${KELVRA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvra}"
bin="$cache/livekit-server-$version"

if [[ -x "$bin" ]]; then
  echo "$bin"
  exit 0
fi
if ! command -v go >/dev/null; then
  for dir in /usr/local/go/bin "$HOME/go/bin" /usr/lib/go/bin; do
    [[ -x "$dir/go" ]] && { PATH="$dir:$PATH"; break; }
  done
fi
command -v go >/dev/null || { echo "livekit: Go 1.26 or newer is required to build the LiveKit server" >&2; exit 1; }

mkdir -p "$cache"
# One build at a time per machine: parallel suites wait for the first one instead of building twice.
exec 9>"$cache/livekit-build.lock"
flock 9
if [[ -x "$bin" ]]; then
  echo "$bin"
  exit 0
fi

work="$(mktemp -d "$cache/livekit-build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "livekit: building github.com/livekit/livekit-server $version (first run only; several minutes on a cold Go cache)" >&2
start=$SECONDS
GOBIN="$work" GOFLAGS="-trimpath" CGO_ENABLED=0 nice go install "github.com/livekit/livekit-server/cmd/server@$version" >&2
mv "$work/server" "$bin"
echo "livekit: built in $((SECONDS - start)) s" >&2
echo "$bin"
