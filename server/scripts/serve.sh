#!/usr/bin/env bash
# Starts the full server stack: the LiveKit media server (built on first use, development mode, on
# loopback, with a webhook to the community server) and the community server itself. Prints the
# address, how to sign in, and "ready <url>" once requests are accepted. SIGTERM / SIGINT stop both.
# Settings (environment; flags after the script name go to the community server, e.g. --port 9000):
#   KELVRA_HOST (127.0.0.1)  KELVRA_PORT (8080)  KELVRA_DATA_DIR (server/data)
#   KELVRA_ADMIN_PASSWORD    KELVRA_ALLOWED_ORIGINS
#   LIVEKIT_PORT (7880; RTC uses LIVEKIT_RTC_TCP_PORT = +1 and LIVEKIT_RTC_UDP_PORT = +2; the built-in
#   TURN relay listens on LIVEKIT_TURN_UDP_PORT = +3 and relays from the UDP ports
#   LIVEKIT_TURN_RELAY_START = +4 to LIVEKIT_TURN_RELAY_END = +23)
#   LIVEKIT_NODE_IP (127.0.0.1; the address LiveKit listens on and announces for media and TURN)
#   LIVEKIT_LOG_LEVEL (info), LIVEKIT_PION_LEVEL (error; "debug" shows the TURN relay's traffic)
#   LIVEKIT_API_KEY / LIVEKIT_API_SECRET (default: a random pair kept in the data folder; handed to
#   LiveKit and the server through their environments, never on a command line)
# LiveKit's process id is kept in DATA_DIR/livekit.pid; SIGUSR1 to this script restarts LiveKit.
set -euo pipefail
umask 077 # everything made in the data folder (logs, keys) is the owner's alone
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

# The flags that LiveKit's configuration depends on are taken here too (the webhook needs the port).
server_args=()
while (($#)); do
  case "$1" in
    --host|--port|--data-dir)
      (($# >= 2)) || { echo "serve: $1 needs a value" >&2; exit 2; }
      name="$1" value="$2"; shift 2 ;;
    --host=*|--port=*|--data-dir=*)
      name="${1%%=*}" value="${1#*=}"; shift ;;
    *)
      server_args+=("$1"); shift; continue ;;
  esac
  case "$name" in
    --host) KELVRA_HOST="$value" ;;
    --port) KELVRA_PORT="$value" ;;
    --data-dir) KELVRA_DATA_DIR="$value" ;;
  esac
done

export KELVRA_HOST="${KELVRA_HOST:-127.0.0.1}"
export KELVRA_PORT="${KELVRA_PORT:-8080}"
export KELVRA_DATA_DIR="$(mkdir -p "${KELVRA_DATA_DIR:-$here/data}" && cd "${KELVRA_DATA_DIR:-$here/data}" && pwd)"
export LIVEKIT_PORT="${LIVEKIT_PORT:-7880}"
if [[ "$KELVRA_PORT" == "0" ]]; then
  echo "serve: KELVRA_PORT must be a fixed port here: LiveKit's webhook is configured with it before the server starts" >&2
  exit 2
fi
rtc_tcp="${LIVEKIT_RTC_TCP_PORT:-$((LIVEKIT_PORT + 1))}"
rtc_udp="${LIVEKIT_RTC_UDP_PORT:-$((LIVEKIT_PORT + 2))}"
turn_udp="${LIVEKIT_TURN_UDP_PORT:-$((LIVEKIT_PORT + 3))}"
relay_start="${LIVEKIT_TURN_RELAY_START:-$((LIVEKIT_PORT + 4))}"
relay_end="${LIVEKIT_TURN_RELAY_END:-$((relay_start + 19))}"
node_ip="${LIVEKIT_NODE_IP:-127.0.0.1}"
node_net="$node_ip/32"
[[ "$node_ip" == *:* ]] && node_net="$node_ip/128"
chmod 700 "$KELVRA_DATA_DIR"

if [[ ! -d node_modules ]]; then
  echo "serve: installing the server's npm modules" >&2
  if [[ -f package-lock.json ]]; then npm ci --no-audit --no-fund --loglevel=error >&2; else npm install --no-audit --no-fund --loglevel=error >&2; fi
fi

livekit_bin="$(bash scripts/livekit.sh)"

# API key pair shared by LiveKit and this server; random per data folder unless given.
if [[ -z "${LIVEKIT_API_KEY:-}" || -z "${LIVEKIT_API_SECRET:-}" ]]; then
  keys_file="$KELVRA_DATA_DIR/livekit-keys"
  if [[ ! -s "$keys_file" ]]; then
    (umask 077; printf 'API%s %s\n' "$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')" "$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')" >"$keys_file")
  fi
  read -r LIVEKIT_API_KEY LIVEKIT_API_SECRET <"$keys_file"
fi
export LIVEKIT_API_KEY LIVEKIT_API_SECRET
export LIVEKIT_URL="${LIVEKIT_URL:-ws://$node_ip:$LIVEKIT_PORT}"
export LIVEKIT_API_URL="${LIVEKIT_API_URL:-http://$node_ip:$LIVEKIT_PORT}"

hook_host="$KELVRA_HOST"
[[ "$hook_host" == "0.0.0.0" || "$hook_host" == "::" ]] && hook_host=127.0.0.1
[[ "$hook_host" == *:* ]] && hook_host="[$hook_host]"

livekit_config="port: $LIVEKIT_PORT
rtc:
  tcp_port: $rtc_tcp
  udp_port: $rtc_udp
  node_ip: $node_ip
  use_external_ip: false
  # Media sockets on the node address only: a socket on another interface would answer from that
  # interface's address, which the TURN relay has no permission for.
  enable_loopback_candidate: true
  ips:
    includes:
      - $node_net
turn:
  enabled: true
  udp_port: $turn_udp
  domain: localhost
  # Bound to the node address, so that replies come from the address clients were told (a wildcard
  # socket answers a loopback request from the host's own address, and browsers drop that).
  bind_addresses:
    - $node_ip
  relay_range_start: $relay_start
  relay_range_end: $relay_end
  # The relay refuses loopback and private peers unless allowed; the media server is such a peer here.
  allow_restricted_peer_cidrs:
    - $node_net
keys:
  $LIVEKIT_API_KEY: $LIVEKIT_API_SECRET
webhook:
  api_key: $LIVEKIT_API_KEY
  urls:
    - http://$hook_host:$KELVRA_PORT/livekit/webhook
logging:
  level: ${LIVEKIT_LOG_LEVEL:-info}
  pion_level: ${LIVEKIT_PION_LEVEL:-error}
"

livekit_pid="" server_pid=""
livekit_log="$KELVRA_DATA_DIR/livekit.log"
livekit_pid_file="$KELVRA_DATA_DIR/livekit.pid"

# Stops LiveKit if it runs. The first signal drains: LiveKit waits for its rooms to empty and close.
# A second one stops it now, so that no media server outlives this script.
stop_livekit() {
  if [[ -n "$livekit_pid" ]] && kill -TERM "$livekit_pid" 2>/dev/null; then
    for _ in $(seq 1 20); do kill -0 "$livekit_pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$livekit_pid" 2>/dev/null || true
  fi
  if [[ -n "$livekit_pid" ]]; then wait "$livekit_pid" 2>/dev/null || true; fi
  livekit_pid=""
  rm -f "$livekit_pid_file"
}

# Starts LiveKit and waits until it answers. Its configuration, with the API secret, goes through
# its environment (LIVEKIT_CONFIG), which only this user can read: a command line is visible to
# every local user in the process list.
start_livekit() {
  LIVEKIT_CONFIG="$livekit_config" "$livekit_bin" --dev --bind "$node_ip" >>"$livekit_log" 2>&1 &
  livekit_pid=$!
  echo "$livekit_pid" >"$livekit_pid_file"
  for _ in $(seq 1 100); do
    curl -fs "http://$node_ip:$LIVEKIT_PORT/" >/dev/null 2>&1 && return 0
    kill -0 "$livekit_pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$livekit_log" >&2
  echo "serve: LiveKit did not start (port $LIVEKIT_PORT busy?)" >&2
  livekit_pid=""
  return 1
}

stop() {
  trap - TERM INT EXIT USR1
  set +e # a child's exit status must not cut the shutdown short
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  stop_livekit
  exit 0
}
trap stop TERM INT EXIT

: >"$livekit_log"
start_livekit || exit 1
echo "LiveKit server on ws://$node_ip:$LIVEKIT_PORT (log: $livekit_log)"

# SIGUSR1 restarts LiveKit (stopped first if it still runs; its process id is in livekit.pid), with
# the community server left running: what a crashed or restarted media server looks like to it.
restart_livekit() {
  echo "serve: restarting LiveKit" >&2
  stop_livekit
  start_livekit && echo "LiveKit server restarted on ws://$node_ip:$LIVEKIT_PORT"
}
trap restart_livekit USR1

node --import tsx src/main.ts ${server_args[@]+"${server_args[@]}"} &
server_pid=$!
status=0
# A trapped signal ends `wait` early: wait again while the server is still running.
while :; do
  status=0
  wait "$server_pid" || status=$?
  kill -0 "$server_pid" 2>/dev/null || break
done
server_pid=""
echo "serve: the community server exited with status $status" >&2
exit "$status"
