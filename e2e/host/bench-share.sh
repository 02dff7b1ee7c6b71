#!/usr/bin/env bash
# Screen-share benchmark in the real host (prints figures; not part of the tests): glass-to-glass
# latency and the sharing side's CPU, see bench/share-bench.ts. Uses the host that e2e/host/test.sh
# builds (KELVRA_E2E_HOST_BUILD_DIR, default host/build-e2e) and the UI in ui/dist; starts its own
# desktop session. KELVRA_BENCH_SECONDS sets the measuring window (default 30).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
export KELVRA_HOST_BIN="${KELVRA_E2E_HOST_BUILD_DIR:-$top/host/build-e2e}/app/kelvra-zav"
[[ -x "$KELVRA_HOST_BIN" && -f "$top/ui/dist/index.html" ]] || { echo "bench-share: run e2e/host/test.sh first (no host build)" >&2; exit 1; }
source "$top/scripts/lib/desktop-session.sh"
kelvra_start_x || exit 1
kelvra_start_dbus || exit 1
kelvra_start_keyring || exit 1
kelvra_start_pulse || exit 1
cd "$here"
NODE_OPTIONS="--experimental-websocket --no-warnings=ExperimentalWarning" node --import tsx bench/share-bench.ts
