#!/usr/bin/env bash
# End-to-end tests of the real desktop host: builds the UI and the product host (no sanitizers),
# starts a private desktop session (Xvfb + openbox + trayer, D-Bus with a Secret Service, PulseAudio)
# and runs every tests/**/*.test.ts (or the files given as arguments) against the executable with
# page-level DevTools.
#
# Environment: KELVRA_E2E_HOST_BUILD_DIR (default host/build-e2e), KELVRA_JOBS (default 2),
# KELVRA_E2E_SANITIZE=address,undefined for a sanitizer host (Debug, default tree host/build-e2e-asan;
# the quit tests check the host's output for sanitizer reports).
# Screenshots and logs go to e2e/host/test-results/.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
# shellcheck source=lib/build-host.sh
source "$here/lib/build-host.sh" || exit 1

[[ -d "$here/node_modules" ]] || (cd "$here" && npm install --no-audit --no-fund --loglevel=error) || exit 1

# shellcheck source=../../scripts/lib/desktop-session.sh
source "$top/scripts/lib/desktop-session.sh"
kelvra_start_x || exit 1
kelvra_start_dbus || exit 1
kelvra_start_keyring || exit 1
kelvra_start_pulse || exit 1

export KELVRA_E2E_RESULTS="$here/test-results"
rm -rf "$KELVRA_E2E_RESULTS"
mkdir -p "$KELVRA_E2E_RESULTS"
cd "$here"
# Arguments name test files to run instead of all of them (e.g. tests/voice.test.ts).
if (($#)); then files=("$@"); else mapfile -t files < <(find tests -name '*.test.ts' | sort); fi
NODE_OPTIONS="--experimental-websocket --no-warnings=ExperimentalWarning" \
  node --import tsx --test --test-concurrency=1 --test-reporter=spec "${files[@]}"
