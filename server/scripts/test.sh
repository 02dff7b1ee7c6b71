#!/usr/bin/env bash
# The server's test suite: type check, then every test file against a real server stack (serve.sh:
# this server + the real LiveKit server) on free loopback ports with a fresh data folder (new SQLite
# file). Prints node's test-runner summary; exits non-zero on any failure.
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

base="$(pick_base)" || { echo "server: no free ports" >&2; exit 1; }

data="$(mktemp -d /tmp/kelvra-server-test.XXXXXX)"
log="$data/serve.log"
export KELVRA_DATA_DIR="$data/data" KELVRA_PORT="$base" LIVEKIT_PORT=$((base + 1))
export LIVEKIT_RTC_TCP_PORT=$((base + 2)) LIVEKIT_RTC_UDP_PORT=$((base + 3))
export KELVRA_ADMIN_PASSWORD="admin-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
export KELVRA_TEST_URL="http://127.0.0.1:$base"

bash scripts/serve.sh >"$log" 2>&1 &
serve_pid=$!
cleanup() {
  kill -TERM "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  rm -rf "$data"
}
trap cleanup EXIT

for _ in $(seq 1 600); do
  grep -q '^ready ' "$log" 2>/dev/null && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$log" >&2; echo "server: serve.sh exited before ready" >&2; exit 1; }
  sleep 0.1
done
grep -q '^ready ' "$log" || { cat "$log" >&2; echo "server: not ready in time" >&2; exit 1; }
echo "server: stack ready at $KELVRA_TEST_URL (data $KELVRA_DATA_DIR)"

# Given test files (bash scripts/test.sh test/voice.test.ts) run alone; by default all of them. Those
# under test/cluster/ run afterwards against a cluster of their own (scripts/serve-cluster.sh).
files=() cluster_files=()
for f in "$@"; do
  if [[ "$f" == test/cluster/* ]]; then cluster_files+=("$f"); else files+=("$f"); fi
done
if (($# == 0)); then
  files=(test/unit/*.test.ts test/*.test.ts)
  cluster_files=(test/cluster/*.test.ts)
fi
status=0
if ((${#files[@]})); then
  node --import tsx --test --test-concurrency=2 --test-reporter=spec "${files[@]}"
  status=$?
  if ((status != 0)); then
    echo "--- server log (last 40 lines)"; tail -n 40 "$log"
  fi
fi
kill -TERM "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
((${#cluster_files[@]})) || exit "$status"

echo "server: cluster (two instances, two LiveKit nodes, Redis, nginx)"
cluster_log="$data/cluster.log"
export KELVRA_CLUSTER_DIR="$data/cluster"
bash scripts/serve-cluster.sh >"$cluster_log" 2>&1 &
cluster_pid=$!
cleanup() {
  kill -TERM "$serve_pid" "$cluster_pid" 2>/dev/null
  wait "$serve_pid" "$cluster_pid" 2>/dev/null
  rm -rf "$data"
}
for _ in $(seq 1 600); do
  grep -q '^ready ' "$cluster_log" 2>/dev/null && break
  kill -0 "$cluster_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$cluster_log"; then
  cat "$cluster_log" >&2; tail -n 20 "$KELVRA_CLUSTER_DIR"/*.log >&2
  echo "server: the cluster did not start" >&2
  exit 1
fi
export KELVRA_TEST_URL="$(sed -n 's/^ready //p' "$cluster_log")"
export KELVRA_CLUSTER_INSTANCES="$(sed -n 's/^instance [0-9]* \(\S*\) pid \([0-9]*\)$/\1=\2/p' "$cluster_log" | tr '\n' ' ')"
export KELVRA_DATA_DIR="$KELVRA_CLUSTER_DIR/data"
node --import tsx --test --test-concurrency=1 --test-reporter=spec "${cluster_files[@]}"
cluster_status=$?
if ((cluster_status != 0)); then
  for f in "$KELVRA_CLUSTER_DIR"/instance-*.log "$KELVRA_CLUSTER_DIR"/nginx-error.log; do echo "--- $f (last 20 lines)"; tail -n 20 "$f"; done
fi
((status == 0)) && status=$cluster_status
exit "$status"
