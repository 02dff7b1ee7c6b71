#!/usr/bin/env bash
# Runs Playwright inside a private network namespace (root, or a user namespace with network
# privileges): loopback, plus one non-loopback network for the browser (a veth pair, 198.51.100.7 on
# one end). The local routing table is moved behind room for rules, so a test may refuse the browser's
# network some ports (see tests/media/voiceRelay.spec.ts). Nothing outside the namespace is touched.
# Example:
#   bash scripts/in-netns.sh tests/media/voiceRelay.spec.ts
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export KELVRA_NETNS_ADDRESS=198.51.100.7
exec unshare -n bash -c '
  set -e
  ip link set lo up
  ip link add kelvra0 type veth peer name kelvra1
  ip addr add "$KELVRA_NETNS_ADDRESS/24" dev kelvra0
  ip link set kelvra0 up
  ip link set kelvra1 up
  ip rule add pref 100 table local
  ip rule del pref 0
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npx playwright test "$@"' netns "$@"
