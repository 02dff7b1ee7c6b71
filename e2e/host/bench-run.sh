#!/usr/bin/env bash
# Runs one benchmark of the real host (bench/*.ts; it prints figures and is not part of the tests)
# under a private desktop session (Xvfb, D-Bus with a Secret Service, PulseAudio). Uses the host that
# e2e/host/test.sh builds (KELVRA_E2E_HOST_BUILD_DIR, default host/build-e2e) and the UI in ui/dist.
#   bash e2e/host/bench-run.sh bench/memory-bench.ts
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
bench="${1:?which benchmark (bench/….ts)}"
export KELVRA_HOST_BIN="${KELVRA_E2E_HOST_BUILD_DIR:-$top/host/build-e2e}/app/kelvra-zav"
[[ -x "$KELVRA_HOST_BIN" && -f "$top/ui/dist/index.html" ]] || { echo "bench: run e2e/host/test.sh first (no host build)" >&2; exit 1; }
source "$top/scripts/lib/desktop-session.sh"
kelvra_start_x || exit 1
kelvra_start_dbus || exit 1
kelvra_start_keyring || exit 1
kelvra_start_pulse || exit 1
# The session's own processes (X server, window manager, sound server), for benchmarks that count their CPU.
export KELVRA_BENCH_SESSION_PIDS="${KELVRA_SESSION_PIDS[*]}"
cd "$here"
NODE_OPTIONS="--experimental-websocket --no-warnings=ExperimentalWarning" node --import tsx "$bench"
