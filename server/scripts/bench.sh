#!/usr/bin/env bash
# Benchmarks of the server (figures, never pass/fail): fan-out to WebSocket clients (one instance, and
# two sharing a Redis), the two candidate buses between instances, history paging
# in a channel of 100 000 messages, and the owner's sign-in while an attacker guesses. Results go in BENCHMARKS.md by hand, with this command.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
echo "node $(node --version), $(nproc) cores, $(uname -sr)"
node --import tsx bench/fanout.ts
node --import tsx bench/history.ts
node --import tsx bench/signin.ts
node --import tsx bench/search.ts
node --import tsx bench/bus.ts
# the whole cluster (serve-cluster.sh): messages per second through nginx
node --import tsx bench/cluster.ts
