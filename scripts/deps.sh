#!/usr/bin/env bash
# Installs what the project needs and is missing: the Debian packages that each component lists in
# an apt-packages.txt (any folder), then each Node package's modules. Safe to run again; does nothing when all is there.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

mapfile -t wanted < <(find . -name apt-packages.txt -not -path '*/node_modules/*' -not -path './.git/*' -exec cat {} + | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "deps: installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo_cmd=""
  [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null || (( $(node -p 'process.versions.node.split(".")[0]') < 20 )); then
  echo "deps: Node.js 20 or newer is required (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# The Wayland test session's PulseAudio server configuration (its package is never installed).
bash scripts/lib/pipewire-pulse-conf.sh >/dev/null

for dir in server ui e2e/web e2e/host; do
  [[ -f "$dir/package.json" ]] || continue
  stamp="$dir/node_modules/.kelvra-installed"
  lock="$dir/package-lock.json"
  if [[ ! -f "$stamp" || ( -f "$lock" && "$lock" -nt "$stamp" ) || "$dir/package.json" -nt "$stamp" ]]; then
    echo "deps: npm modules for $dir"
    if [[ -f "$lock" ]]; then (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); else (cd "$dir" && npm install --no-audit --no-fund --loglevel=error); fi
    touch "$stamp"
  fi
done
