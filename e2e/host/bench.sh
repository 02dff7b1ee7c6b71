#!/usr/bin/env bash
# Bridge benchmark in the real host (prints figures; not part of the tests). Builds the UI and a host
# with the benchmark commands (-DKELVRA_BENCHMARK_COMMANDS=ON) in its own tree, then runs
# bench/bridge-bench.ts under a private X session. KELVRA_BENCH_CALLS sets the calls per case.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="${KELVRA_BENCH_HOST_BUILD_DIR:-$top/host/build-bench}"
(cd "$top/ui" && npm run build --silent >/dev/null) || exit 1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top/host" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF \
  "${launcher[@]}" \
  -DKELVRA_BENCHMARK_COMMANDS=ON -DKELVRA_UI_DIST="$top/ui/dist" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
nice ninja -C "$build" -j"${KELVRA_JOBS:-2}" kelvra-zav || exit 1
export KELVRA_HOST_BIN="$build/app/kelvra-zav"
source "$top/scripts/lib/desktop-session.sh"
kelvra_start_x || exit 1
cd "$here"
NODE_OPTIONS="--experimental-websocket --no-warnings=ExperimentalWarning" node --import tsx bench/bridge-bench.ts
