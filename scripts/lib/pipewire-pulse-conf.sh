#!/usr/bin/env bash
# Makes sure the project holds the configuration of PipeWire's PulseAudio server and prints its path.
# Debian's pipewire-pulse package conflicts with pulseaudio (which the X11 tests use), so the package
# is never installed: it is downloaded through apt (which checks it against the signed archive) and
# only its configuration file is unpacked into .cache/pipewire-pulse/ of this checkout.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dest="$top/.cache/pipewire-pulse"
conf="$dest/pipewire-pulse.conf"
if [[ ! -s "$conf" ]]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # (As root, apt says it cannot hand the download to its own user in a private folder: harmless.)
  (cd "$work" && apt-get download -qq pipewire-pulse >"$work/apt.log" 2>&1 && dpkg-deb -x pipewire-pulse_*.deb root) || {
    cat "$work/apt.log" >&2
    echo "pipewire-pulse-conf: could not download the pipewire-pulse package" >&2
    exit 1
  }
  mkdir -p "$dest"
  install -m 0644 "$work/root/usr/share/pipewire/pipewire-pulse.conf" "$conf.new"
  mv "$conf.new" "$conf"
fi
echo "$conf"
