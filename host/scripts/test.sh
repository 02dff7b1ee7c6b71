#!/usr/bin/env bash
# Host unit and integration tests (GoogleTest through ctest):
#   1. an AddressSanitizer + UndefinedBehaviorSanitizer tree runs every test;
#   2. a ThreadSanitizer tree builds and runs again the tests labelled "tsan" (the threaded ones, so
#      they get both memory and race checking);
#   3. the tests labelled "wayland" (which skip elsewhere) run again from the first tree inside the
#      Wayland test session (scripts/lib/wayland-session.sh), as that session's user: the desktop
#      portal answers only callers of its own user.
# Both run inside one private desktop session (Xvfb + openbox + trayer, D-Bus with a Secret Service,
# PulseAudio), so tests that need those find them; the rest ignore it. The unit-test trees embed a
# small fixture page instead of the UI build, so they do not need Node.
#
# Build trees: $KELVRA_HOST_BUILD_DIR (default host/build-test) + "-asan" / "-tsan".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
top="$(cd "$here/.." && pwd)"
base="${KELVRA_HOST_BUILD_DIR:-$here/build-test}"
jobs="${KELVRA_JOBS:-2}"
fixture_ui="$here/shell/tests/fixture-ui"

configure_and_build() { # dir sanitizers [ninja target]
  local dir="$1" sanitize="$2" target="${3:-}"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE="$sanitize" \
    -DKELVRA_UI_DIST="$fixture_ui" "${launcher[@]}" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  nice ninja -C "$dir" -j"$jobs" $target || return 1
}

mkdir -p "$(dirname "$base")"
echo "host: building the AddressSanitizer tree ($base-asan)"
configure_and_build "$base-asan" "address,undefined" || { echo "host: ASan build failed" >&2; exit 1; }
echo "host: building the ThreadSanitizer tree ($base-tsan)"
configure_and_build "$base-tsan" "thread" kelvra_tsan_tests || { echo "host: TSan build failed" >&2; exit 1; }

echo "host: building the bridge fuzz target (clang, libFuzzer) and replaying its regression inputs"
bash "$here/fuzz/build.sh" "$base-fuzz" || { echo "host: fuzz target failed" >&2; exit 1; }

# shellcheck source=../../scripts/lib/desktop-session.sh
source "$top/scripts/lib/desktop-session.sh"
kelvra_start_x || exit 1
kelvra_start_dbus || exit 1
kelvra_start_keyring || exit 1
kelvra_start_pulse || exit 1
# PipeWire's PulseAudio server for the sound tests on PipeWire (its configuration only).
KELVRA_PIPEWIRE_PULSE_CONF="$(bash "$top/scripts/lib/pipewire-pulse-conf.sh")" || {
  echo "host: could not unpack PipeWire's PulseAudio configuration" >&2; exit 1; }
export KELVRA_PIPEWIRE_PULSE_CONF
export TMPDIR="$KELVRA_SESSION_DIR" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}"

status=0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
echo "host: ctest (ASan/UBSan), every test"
ctest --test-dir "$base-asan" --output-on-failure -j"$jobs" --timeout 300 || status=1

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp}"
echo "host: ctest (TSan), tests labelled tsan"
ctest --test-dir "$base-tsan" -L tsan --output-on-failure -j"$jobs" --timeout 300 --no-tests=ignore || status=1

echo "host: tests labelled wayland, inside the Wayland test session"
# shellcheck source=../../scripts/lib/wayland-session.sh
source "$top/scripts/lib/wayland-session.sh"
if kelvra_wl_start_dbus && kelvra_wl_start_pipewire && kelvra_wl_start_portal; then
  for test in "$base-asan/screen/screen_portal_test"; do
    kelvra_wl_run ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" \
      KELVRA_WL_PORTAL_CONTROL="$KELVRA_WL_PORTAL_CONTROL" timeout 300 "$test" || status=1
  done
else
  echo "host: the Wayland test session did not start" >&2
  status=1
fi

exit $status
