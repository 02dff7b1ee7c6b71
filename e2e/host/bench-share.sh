#!/usr/bin/env bash
# Screen-share benchmark in the real host (prints figures; not part of the tests): glass-to-glass
# latency, each stage's frames and the sharing side's CPU, see bench/share-bench.ts.
# KELVRA_BENCH_SECONDS sets the measuring window (default 30). KELVRA_BENCH_VIEWER=count watches with a
# subscriber that counts the share's frames without decoding them (bench/count-subscriber, Go; built on
# first use), so only the sharer's cost is on the machine; glass to glass needs the browser viewer.
exec bash "$(dirname "${BASH_SOURCE[0]}")/bench-run.sh" bench/share-bench.ts
