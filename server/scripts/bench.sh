#!/usr/bin/env bash
# Benchmarks of the server (figures, never pass/fail): fan-out to WebSocket clients (one instance,
# and two sharing a Redis), history paging in a channel of 100 000 messages, the owner's sign-in
# while an attacker guesses, search, per-request latency on SQLite and then on a throw-away
# PostgreSQL cluster, the two candidate buses between instances (Redis pub/sub, PostgreSQL
# LISTEN/NOTIFY), and messages per second through the whole cluster of serve-cluster.sh (nginx, two
# instances). Results go in BENCHMARKS.md by hand, with this command. Names given
# (bash scripts/bench.sh requests) run those only.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
echo "node $(node --version), $(nproc) cores, $(uname -sr)"
benches=("$@")
((${#benches[@]})) || benches=(fanout history signin search requests bus cluster)
for b in "${benches[@]}"; do
  if [[ "$b" == requests || "$b" == search ]]; then
    # these two on SQLite, then on a throw-away PostgreSQL cluster
    node --import tsx "bench/$b.ts"
    source scripts/throwaway-postgres.sh
    pg_throwaway_start
    trap pg_throwaway_stop EXIT
    trap 'exit 1' INT TERM HUP PIPE
    KELVRA_DATABASE_URL="$PG_URL" node --import tsx "bench/$b.ts"
    pg_throwaway_stop
  elif [[ "$b" == bus ]]; then
    source scripts/throwaway-postgres.sh
    pg_throwaway_start
    trap pg_throwaway_stop EXIT
    BENCH_PG_URL="$PG_URL" node --import tsx bench/bus.ts
    pg_throwaway_stop
  else
    node --import tsx "bench/$b.ts"
  fi
done
