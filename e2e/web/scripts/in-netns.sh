#!/usr/bin/env bash
# Runs Playwright inside a private network namespace that has, besides loopback, one address that is
# not loopback (198.51.100.7 on its own lo), so that LiveKit and its TURN relay can be reached the way
# a remote server is: the browser's ICE treats loopback specially. Nothing outside the namespace is
# touched or reached. Example:
#   bash scripts/in-netns.sh tests/media/voiceRelay.spec.ts
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export KELVRA_NETNS_ADDRESS=198.51.100.7
exec unshare -n bash -c 'ip link set lo up && ip addr add "$KELVRA_NETNS_ADDRESS/32" dev lo && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npx playwright test "$@"' netns "$@"
