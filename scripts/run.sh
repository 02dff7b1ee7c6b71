#!/usr/bin/env bash
# Builds everything and starts the program: the reference community server (SQLite in ./data, with its
# LiveKit server) unless one already answers, and the desktop client pointed at it. The server runs
# on its own: it keeps running when the client quits (the community's chat and voice do not end with
# one member's client), and a later run uses it again.
#
#   bash scripts/run.sh [client arguments]   start the server if needed, then the client
#   bash scripts/run.sh --stop               stop the server that run.sh started
#
# Environment: KELVRA_DATA_DIR (./data), KELVRA_PORT (8080) and the other settings of
# server/scripts/serve.sh; KELVRA_RUN_BUILD_DIR (build/host) for the client's build.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

export KELVRA_DATA_DIR="${KELVRA_DATA_DIR:-$top/data}"
export KELVRA_PORT="${KELVRA_PORT:-8080}"
pid_file="$KELVRA_DATA_DIR/serve.pid"
server_log="$KELVRA_DATA_DIR/server.log"
server_url="http://127.0.0.1:$KELVRA_PORT"
[[ -n "${KELVRA_HOST:-}" && "$KELVRA_HOST" != 0.0.0.0 && "$KELVRA_HOST" != "::" ]] && server_url="http://$KELVRA_HOST:$KELVRA_PORT"
[[ "$server_url" == http://*:*:* ]] && server_url="http://[${KELVRA_HOST}]:$KELVRA_PORT"

# The server run.sh started and that still runs: its process id, else nothing.
started_server() {
  local pid
  [[ -f "$pid_file" ]] && read -r pid <"$pid_file" 2>/dev/null && [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null && grep -q 'serve.sh' "/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}
# Whether a community server answers at the address.
answers() { curl -fs --max-time 2 "$server_url/api/health" | grep -q '"ok":true'; }

how_to_stop() {
  echo "run: the community server keeps running at $server_url (log: $server_log); stop it with: bash scripts/run.sh --stop"
}

if [[ "${1:-}" == "--stop" ]]; then
  if ! pid="$(started_server)"; then
    rm -f "$pid_file"
    if answers; then
      echo "run: the server at $server_url was not started by run.sh; if it is the installed service: sudo systemctl stop kelvra-zav-server kelvra-zav-livekit" >&2
      exit 1
    fi
    echo "run: no community server is running"
    exit 0
  fi
  kill -TERM "$pid"
  # serve.sh lets LiveKit drain its rooms first: give it time.
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then echo "run: the server (process $pid) did not stop" >&2; exit 1; fi
  rm -f "$pid_file"
  echo "run: the community server stopped"
  exit 0
fi

bash scripts/deps.sh

if pid="$(started_server)"; then
  echo "run: the community server is already running (process $pid)"
elif answers; then
  echo "run: a community server already answers at $server_url: using it"
else
  mkdir -p "$KELVRA_DATA_DIR"
  echo "run: starting the community server (log: $server_log)"
  : >"$server_log"
  # A session of its own: neither Ctrl+C here nor closing the terminal reaches it.
  setsid bash server/scripts/serve.sh >>"$server_log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$pid_file"
  for _ in $(seq 1 1800); do
    grep -q '^ready ' "$server_log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$server_log"; rm -f "$pid_file"; echo "run: the server did not start" >&2; exit 1; }
    sleep 0.5
  done
  grep -q '^ready ' "$server_log" || { echo "run: the server did not become ready" >&2; exit 1; }
  grep -v '^ready ' "$server_log" | tail -n 20
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no DISPLAY: the desktop client needs a desktop session" >&2
  how_to_stop
  exit 0
fi

echo "run: building the UI"
(cd ui && npm run build --silent)

build="${KELVRA_RUN_BUILD_DIR:-$top/build/host}"
echo "run: building the desktop host"
cmake -S host -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF >/dev/null
nice ninja -C "$build" -j"$(nproc)" kelvra-zav >/dev/null

[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
how_to_stop
echo "run: starting Kelvra Zav"
status=0
"$build/app/kelvra-zav" "$@" || status=$?
how_to_stop
exit "$status"
