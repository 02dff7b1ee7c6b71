#!/usr/bin/env bash
# The server's test suite: type check, then every test file against a real server stack (serve.sh:
# this server + the real LiveKit server) on free loopback ports with a fresh data folder, once on
# the SQLite file and once on a throw-away PostgreSQL cluster started here (throwaway-postgres.sh)
# and stopped at the end. KELVRA_TEST_ENGINES="sqlite" (or "postgres") runs one of them only.
# Prints node's test-runner summary per engine; exits non-zero on any failure.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error || exit 1

echo "server: type check"
npx tsc --noEmit -p . || { echo "server: type check failed" >&2; exit 1; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_base() {
  local base
  for _ in $(seq 1 50); do
    base=$((20000 + RANDOM % 30000))
    port_free "$base" && port_free $((base + 1)) && port_free $((base + 2)) && port_free $((base + 3)) && { echo "$base"; return; }
  done
  return 1
}
# Built (or found in the cache) before anything starts, so its progress shows here.
bash scripts/livekit.sh >/dev/null || { echo "server: could not build the LiveKit server" >&2; exit 1; }

source scripts/throwaway-postgres.sh

serve_pid="" data="" redis_pid="" redis_dir=""
stop_stack() {
  if [[ -n "$serve_pid" ]]; then kill -TERM "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null; fi
  [[ -n "$data" ]] && rm -rf "$data"
  serve_pid="" data=""
}
cleanup() {
  stop_stack
  pg_throwaway_stop
  if [[ -n "$redis_pid" ]]; then kill -TERM "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null; fi
  [[ -n "$redis_dir" ]] && rm -rf "$redis_dir"
}
trap cleanup EXIT
# a signal (Ctrl+C, a closed pipe) ends the run through cleanup too, leaving no cluster behind
trap 'exit 1' INT TERM HUP PIPE

# The Redis that the tests of several instances share (test/cluster.test.ts): nothing saved, loopback.
for _ in $(seq 1 50); do
  redis_port=$((20000 + RANDOM % 30000))
  port_free "$redis_port" && break
done
redis_dir="$(mktemp -d /tmp/kelvra-redis-test.XXXXXX)"
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$redis_dir" >"$redis_dir/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 1 100); do
  grep -q "Ready to accept connections" "$redis_dir/redis.log" 2>/dev/null && break
  kill -0 "$redis_pid" 2>/dev/null || { cat "$redis_dir/redis.log" >&2; echo "server: redis-server exited" >&2; exit 1; }
  sleep 0.1
done
grep -q "Ready to accept connections" "$redis_dir/redis.log" || { cat "$redis_dir/redis.log" >&2; echo "server: Redis not ready in time" >&2; exit 1; }
export KELVRA_TEST_REDIS_URL="redis://127.0.0.1:$redis_port"

# run_suite ENGINE FILE...: a fresh stack on that engine (KELVRA_DATABASE_URL as exported), the tests, its stop.
run_suite() {
  local engine="$1" base log status
  shift
  base="$(pick_base)" || { echo "server: no free ports" >&2; return 1; }
  data="$(mktemp -d /tmp/kelvra-server-test.XXXXXX)"
  log="$data/serve.log"
  export KELVRA_DATA_DIR="$data/data" KELVRA_PORT="$base" LIVEKIT_PORT=$((base + 1))
  export LIVEKIT_RTC_TCP_PORT=$((base + 2)) LIVEKIT_RTC_UDP_PORT=$((base + 3))
  export KELVRA_ADMIN_PASSWORD="admin-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  export KELVRA_TEST_URL="http://127.0.0.1:$base"

  bash scripts/serve.sh >"$log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 1 600); do
    grep -q '^ready ' "$log" 2>/dev/null && break
    kill -0 "$serve_pid" 2>/dev/null || { cat "$log" >&2; echo "server ($engine): serve.sh exited before ready" >&2; stop_stack; return 1; }
    sleep 0.1
  done
  grep -q '^ready ' "$log" || { cat "$log" >&2; echo "server ($engine): not ready in time" >&2; stop_stack; return 1; }
  echo "server ($engine): stack ready at $KELVRA_TEST_URL (data $KELVRA_DATA_DIR)"

  node --import tsx --test --test-concurrency=2 --test-reporter=spec "$@"
  status=$?
  if ((status != 0)); then
    echo "--- server log ($engine, last 40 lines)"; tail -n 40 "$log"
  fi
  stop_stack
  return "$status"
}

# Given test files (bash scripts/test.sh test/voice.test.ts) run alone; by default all of them. Those
# under test/cluster/ run afterwards against a cluster of their own (serve-cluster.sh).
files=() cluster_files=()
for f in "$@"; do
  if [[ "$f" == test/cluster/* ]]; then cluster_files+=("$f"); else files+=("$f"); fi
done
if (($# == 0)); then
  files=(test/unit/*.test.ts test/*.test.ts)
  cluster_files=(test/cluster/*.test.ts)
fi
status=0
((${#files[@]})) || KELVRA_TEST_ENGINES=none
for engine in ${KELVRA_TEST_ENGINES:-sqlite postgres}; do
  case "$engine" in
    sqlite)
      unset KELVRA_DATABASE_URL
      run_suite sqlite "${files[@]}" || status=1 ;;
    postgres)
      pg_throwaway_start || { echo "server: could not start a PostgreSQL cluster" >&2; status=1; continue; }
      echo "server: PostgreSQL cluster in $PG_DIR"
      export KELVRA_DATABASE_URL="$PG_URL"
      run_suite postgres "${files[@]}" || status=1
      unset KELVRA_DATABASE_URL
      pg_throwaway_stop ;;
    none) ;;
    *)
      echo "server: unknown engine $engine (sqlite, postgres)" >&2; status=1 ;;
  esac
done
if ((${#files[@]})); then
  ((status == 0)) && echo "server: all engines passed" || echo "server: failures (see above)" >&2
fi
((${#cluster_files[@]})) || exit "$status"

# The cluster: two instances on PostgreSQL, two LiveKit nodes, Redis, nginx (serve-cluster.sh).
echo "server: cluster (two instances on PostgreSQL, two LiveKit nodes, Redis, nginx)"
data="$(mktemp -d /tmp/kelvra-server-test.XXXXXX)"
cluster_log="$data/cluster.log"
export KELVRA_CLUSTER_DIR="$data/cluster"
export KELVRA_ADMIN_PASSWORD="admin-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
unset KELVRA_DATABASE_URL
bash scripts/serve-cluster.sh >"$cluster_log" 2>&1 &
serve_pid=$!
for _ in $(seq 1 900); do
  grep -q '^ready ' "$cluster_log" 2>/dev/null && break
  kill -0 "$serve_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$cluster_log"; then
  cat "$cluster_log" >&2
  echo "server: the cluster did not start" >&2
  exit 1
fi
export KELVRA_TEST_URL="$(sed -n 's/^ready //p' "$cluster_log")"
export KELVRA_CLUSTER_INSTANCES="$(sed -n 's/^instance [0-9]* \(\S*\) pid \([0-9]*\)$/\1=\2/p' "$cluster_log" | tr '\n' ' ')"
export KELVRA_CLUSTER_LIVEKIT="$(sed -n 's/^livekit [0-9]* \(\S*\) pid \([0-9]*\)$/\1=\2/p' "$cluster_log" | tr '\n' ' ')"
export KELVRA_DATA_DIR="$KELVRA_CLUSTER_DIR/data"
node --import tsx --test --test-concurrency=1 --test-reporter=spec "${cluster_files[@]}"
cluster_status=$?
if ((cluster_status != 0)); then
  for f in "$KELVRA_CLUSTER_DIR"/instance-*.log "$KELVRA_CLUSTER_DIR"/nginx-error.log; do echo "--- $f (last 20 lines)"; tail -n 20 "$f"; done
fi
((status == 0)) && status=$cluster_status
exit "$status"
