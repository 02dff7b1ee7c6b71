#!/usr/bin/env bash
# Screen-share benchmark in the real host (prints figures; not part of the tests): glass-to-glass
# latency, each stage's frames and the sharing side's CPU, see bench/share-bench.ts.
# KELVRA_BENCH_SECONDS sets the measuring window (default 30).
exec bash "$(dirname "${BASH_SOURCE[0]}")/bench-run.sh" bench/share-bench.ts
