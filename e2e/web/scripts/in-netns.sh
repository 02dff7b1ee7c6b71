#!/usr/bin/env bash
# Runs Playwright inside a private network namespace (root, or a user namespace with network
# privileges): loopback, plus one non-loopback network for the browser (a veth pair, 198.51.100.7 on
# one end). The rule of the local routing table moves from priority 0 to 100, so that rules a test adds
# ahead of it apply to traffic between local addresses too (tests/media/voiceRelay.spec.ts refuses the
# browser's network some of LiveKit's ports). Nothing outside the namespace is touched.
# Example:
#   bash scripts/in-netns.sh tests/media/voiceRelay.spec.ts
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export KELVRA_NETNS_ADDRESS=198.51.100.7
namespaces=(--net)
((EUID == 0)) || namespaces=(--map-root-user --net) # an unprivileged user gets a user namespace too
exec unshare "${namespaces[@]}" bash -c '
  set -e
  ip link set lo up
  ip link add kelvra0 type veth peer name kelvra1
  ip addr add "$KELVRA_NETNS_ADDRESS/24" dev kelvra0
  ip link set kelvra0 up
  ip link set kelvra1 up
  ip rule add pref 100 table local
  ip rule del pref 0
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npx playwright test "$@"' netns "$@"
