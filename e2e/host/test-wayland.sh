#!/usr/bin/env bash
# End-to-end tests of the real desktop host in a Wayland session: builds the UI and the host like
# test.sh, starts a private headless Wayland desktop (sway, D-Bus, PipeWire with WirePlumber and its
# PulseAudio server, the desktop portal with the test backend; scripts/lib/wayland-session.sh) and
# runs every tests-wayland/**/*.test.ts (or the files given as arguments). The host runs as the
# session's user, a native Wayland client, with page-level DevTools.
#
# Environment: as test.sh. Screenshots and logs go to e2e/host/test-results/wayland/.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
# shellcheck source=lib/build-host.sh
source "$here/lib/build-host.sh" || exit 1

[[ -d "$here/node_modules" ]] || (cd "$here" && npm install --no-audit --no-fund --loglevel=error) || exit 1

# shellcheck source=../../scripts/lib/wayland-session.sh
source "$top/scripts/lib/wayland-session.sh"
kelvra_wl_start || exit 1
kelvra_wl_start_keyring || exit 1
# The portal answers only programs of the session's own user: the host runs as that user.
export KELVRA_E2E_HOST_UID="$KELVRA_WL_UID"

export KELVRA_E2E_RESULTS="$here/test-results/wayland"
rm -rf "$KELVRA_E2E_RESULTS"
mkdir -p "$KELVRA_E2E_RESULTS"
cd "$here"
if (($#)); then files=("$@"); else mapfile -t files < <(find tests-wayland -name '*.test.ts' | sort); fi
NODE_OPTIONS="--experimental-websocket --no-warnings=ExperimentalWarning" \
  node --import tsx --test --test-concurrency=1 --test-reporter=spec "${files[@]}"
status=$?
# What the session's parts said, for a failed run.
((status == 0)) || cp -r "$KELVRA_WL_DIR/logs" "$KELVRA_E2E_RESULTS/session-logs" 2>/dev/null
exit $status
