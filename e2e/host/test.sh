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
sanitize="${KELVRA_E2E_SANITIZE:-}"
if [[ -n "$sanitize" ]]; then
  build="${KELVRA_E2E_HOST_BUILD_DIR:-$top/host/build-e2e-asan}" build_type=Debug
  # The embedded browser engine is not built with the sanitizer: at exit its own code frees one of
  # its objects with another type's size, and leaves memory behind whose allocation stacks end in
  # code the unwinder cannot follow, so its leaks cannot be told from the host's. Those two checks
  # are off here; memory errors still end the host with a report. The host's unit tests keep both
  # checks on for the host's own code.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:new_delete_type_mismatch=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
else
  build="${KELVRA_E2E_HOST_BUILD_DIR:-$top/host/build-e2e}" build_type=RelWithDebInfo
fi
jobs="${KELVRA_JOBS:-2}"

echo "e2e/host: building the UI"
(cd "$top/ui" && npm run build --silent >/dev/null) || { echo "e2e/host: UI build failed" >&2; exit 1; }

echo "e2e/host: building the host ($build)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top/host" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DKELVRA_SANITIZE="$sanitize" \
  -DKELVRA_TESTS=OFF -DKELVRA_TEST_COMMANDS=ON -DKELVRA_UPDATER_TEST_HOOKS=ON \
  "${launcher[@]}" \
  -DKELVRA_UI_DIST="$top/ui/dist" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
nice ninja -C "$build" -j"$jobs" kelvra-zav || { echo "e2e/host: host build failed" >&2; exit 1; }
export KELVRA_HOST_BIN="$build/app/kelvra-zav"
# The ink benchmark's fast look at the root window's pixels.
cc -O2 -Wall -Wextra -Werror -o "$build/pixel-watch" "$here/fixtures/pixel-watch.c" -lxcb || exit 1
export KELVRA_PIXEL_WATCH="$build/pixel-watch"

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
