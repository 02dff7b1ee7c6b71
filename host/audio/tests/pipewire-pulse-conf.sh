#!/usr/bin/env bash
# Prints the path of PipeWire's PulseAudio server configuration, unpacked from Debian's
# pipewire-pulse package into DIR on first use. The package itself is never installed: it
# conflicts with pulseaudio, which the other sound tests use. The daemon is plain `pipewire -c`.
#   pipewire-pulse-conf.sh DIR
set -euo pipefail
mkdir -p "$1"
dir="$(cd "$1" && pwd)"
conf="$dir/root/usr/share/pipewire/pipewire-pulse.conf"
if [[ ! -f "$conf" ]]; then
  mkdir -p "$dir"
  rm -f "$dir"/pipewire-pulse_*.deb
  (cd "$dir" && apt-get download pipewire-pulse >&2 && dpkg -x pipewire-pulse_*.deb root)
fi
echo "$conf"
