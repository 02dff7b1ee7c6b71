#!/usr/bin/env bash
# The long fuzzing run (not part of the tests): builds the target, then runs it for
# $KELVRA_FUZZ_RUNS inputs (default 10 million) over a scratch corpus seeded from the regressions.
# A crash leaves its input as crash-* in the build folder: add it to host/fuzz/regressions.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${KELVRA_FUZZ_BUILD_DIR:-$here/build-fuzz}"
bash "$here/fuzz/build.sh" "$out"
mkdir -p "$out/corpus"
cp -n "$here"/fuzz/regressions/* "$out/corpus/" 2>/dev/null || true
cd "$out"
nice "$out/bridge_fuzz" -runs="${KELVRA_FUZZ_RUNS:-10000000}" -max_len=4096 -print_final_stats=1 \
  -dict="$here/fuzz/json.dict" "$out/corpus"
