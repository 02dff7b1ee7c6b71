#!/usr/bin/env bash
# Builds everything and starts the program: the reference community server (SQLite in ./data, with its
# LiveKit server) and the desktop client pointed at it. Stops the server when the client exits.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

bash scripts/deps.sh

echo "run: building the UI"
(cd ui && npm run build --silent)

echo "run: building the desktop host"
cmake -S host -B build/host -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF >/dev/null
nice ninja -C build/host -j"$(nproc)" >/dev/null

export KELVRA_DATA_DIR="${KELVRA_DATA_DIR:-$top/data}"
mkdir -p "$KELVRA_DATA_DIR"
server_log="$KELVRA_DATA_DIR/server.log"
echo "run: starting the community server (log: $server_log)"
bash server/scripts/serve.sh >"$server_log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null' EXIT

for _ in $(seq 1 1800); do
  grep -q '^ready ' "$server_log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$server_log"; echo "run: the server did not start" >&2; exit 1; }
  sleep 0.5
done
grep -q '^ready ' "$server_log" || { echo "run: the server did not become ready" >&2; exit 1; }
grep -v '^ready ' "$server_log" | tail -n 20

if [[ -z "${DISPLAY:-}" ]]; then
  echo "run: no DISPLAY: the desktop client needs an X11 session (the server keeps running; Ctrl+C stops it)" >&2
  wait "$server_pid"
  exit 0
fi
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
echo "run: starting Kelvra Zav"
"build/host/app/kelvra-zav" "$@"
