#!/usr/bin/env bash
# Benchmarks of the server (figures, never pass/fail): fan-out to WebSocket clients and history
# paging in a channel of 100 000 messages. Results go in BENCHMARKS.md by hand, with this command.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
echo "node $(node --version), $(nproc) cores, $(uname -sr)"
node --import tsx bench/fanout.ts
node --import tsx bench/history.ts
