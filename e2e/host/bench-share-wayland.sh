#!/usr/bin/env bash
# The screen-share benchmark (bench/share-bench.ts) through the desktop portal: in the Wayland test
# session (scripts/lib/wayland-session.sh) the host shares the test portal backend's counter picture,
# a PipeWire stream. Prints figures; not part of the tests. Needs the host built by
# e2e/host/test-wayland.sh (KELVRA_E2E_HOST_BUILD_DIR, default host/build-e2e) and the UI in ui/dist.
# KELVRA_BENCH_SECONDS sets the measuring window (default 30).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
export KELVRA_HOST_BIN="${KELVRA_E2E_HOST_BUILD_DIR:-$top/host/build-e2e}/app/kelvra-zav"
[[ -x "$KELVRA_HOST_BIN" && -f "$top/ui/dist/index.html" ]] || { echo "bench: run e2e/host/test-wayland.sh first (no host build)" >&2; exit 1; }
# shellcheck source=../../scripts/lib/wayland-session.sh
source "$top/scripts/lib/wayland-session.sh"
kelvra_wl_start || exit 1
kelvra_wl_start_keyring || exit 1
export KELVRA_E2E_HOST_UID="$KELVRA_WL_UID" KELVRA_BENCH_PORTAL=1
cd "$here"
NODE_OPTIONS="--experimental-websocket --no-warnings=ExperimentalWarning" node --import tsx bench/share-bench.ts
