#!/usr/bin/env bash
<<<<<<< HEAD
# Benchmarks of the server (figures, never pass/fail): fan-out to WebSocket clients (one instance, and
# two sharing a Redis), the two candidate buses between instances, history paging
# in a channel of 100 000 messages, and the owner's sign-in while an attacker guesses. Results go in BENCHMARKS.md by hand, with this command.
=======
# Benchmarks of the server (figures, never pass/fail): fan-out to WebSocket clients, history paging
# in a channel of 100 000 messages, the owner's sign-in while an attacker guesses, search, and
# per-request latency on SQLite and then on a throw-away PostgreSQL cluster. Results go in
# BENCHMARKS.md by hand, with this command. Names given (bash scripts/bench.sh requests) run those only.
>>>>>>> pgstore
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
echo "node $(node --version), $(nproc) cores, $(uname -sr)"
<<<<<<< HEAD
node --import tsx bench/fanout.ts
node --import tsx bench/history.ts
node --import tsx bench/signin.ts
node --import tsx bench/search.ts
node --import tsx bench/bus.ts
# the whole cluster (serve-cluster.sh): messages per second through nginx
node --import tsx bench/cluster.ts
=======
benches=("$@")
((${#benches[@]})) || benches=(fanout history signin search requests)
for b in "${benches[@]}"; do
  if [[ "$b" == requests || "$b" == search ]]; then
    # these two on SQLite, then on a throw-away PostgreSQL cluster
    node --import tsx "bench/$b.ts"
    source scripts/throwaway-postgres.sh
    pg_throwaway_start
    trap pg_throwaway_stop EXIT
    KELVRA_DATABASE_URL="$PG_URL" node --import tsx "bench/$b.ts"
    pg_throwaway_stop
  else
    node --import tsx "bench/$b.ts"
  fi
done
>>>>>>> pgstore
