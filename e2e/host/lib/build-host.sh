# Sourced by the host end-to-end runners (with $here and $top set): builds the UI and the host, and
# exports KELVRA_HOST_BIN (and KELVRA_PIXEL_WATCH). Returns non-zero when a build fails.
#
# Environment: KELVRA_E2E_HOST_BUILD_DIR (default host/build-e2e), KELVRA_JOBS (default 2),
# KELVRA_E2E_SANITIZE=address,undefined for a sanitizer host (Debug, default tree host/build-e2e-asan).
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
(cd "$top/ui" && npm run build --silent >/dev/null) || { echo "e2e/host: UI build failed" >&2; return 1; }

echo "e2e/host: building the host ($build)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top/host" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DKELVRA_SANITIZE="$sanitize" \
  -DKELVRA_TESTS=OFF -DKELVRA_TEST_COMMANDS=ON -DKELVRA_UPDATER_TEST_HOOKS=ON \
  "${launcher[@]}" \
  -DKELVRA_UI_DIST="$top/ui/dist" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; return 1; }
nice ninja -C "$build" -j"$jobs" kelvra-zav || { echo "e2e/host: host build failed" >&2; return 1; }
export KELVRA_HOST_BIN="$build/app/kelvra-zav"
# The ink benchmark's fast look at the root window's pixels.
cc -O2 -Wall -Wextra -Werror -o "$build/pixel-watch" "$here/fixtures/pixel-watch.c" -lxcb || return 1
export KELVRA_PIXEL_WATCH="$build/pixel-watch"
# The share benchmark's copy of a window's pixels, to compare the viewer's frames with.
cc -O2 -Wall -Wextra -Werror -o "$build/pixel-grab" "$here/fixtures/pixel-grab.c" -lxcb || return 1

