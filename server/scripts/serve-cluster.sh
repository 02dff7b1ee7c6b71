#!/usr/bin/env bash
# Starts a whole cluster on this machine, for trying and testing: PostgreSQL, Redis, two LiveKit
# nodes in LiveKit's multi-node mode on that Redis, two instances of the community server on a
# shared data folder, and nginx in front of both the instances and the LiveKit nodes. Everything
# listens on loopback on free ports. Prints each part's address and "ready <url>" (nginx's address,
# the one clients use) once requests are accepted there; SIGTERM / SIGINT stop everything.
#
# What the lines before "ready" say, for scripts and tests:
#   instance <n> <url> pid <pid>    a community server instance (n = 1, 2), reached directly
#   livekit <n> <ws-url> pid <pid>  a LiveKit node, reached directly
#   livekit-front <ws-url>          nginx's address for LiveKit (what clients and the server use)
#   cluster-dir <dir>               logs (nginx-access.log names the upstream of every request)
#
# Settings (environment):
#   KELVRA_DATABASE_URL  a PostgreSQL database to use (default: a throw-away cluster, removed on exit)
#   KELVRA_CLUSTER_DIR   folder for the cluster's data, configuration and logs (default: a new
#                        temporary folder, removed on exit; a given one is kept, but a throw-away
#                        database is not: keep both with KELVRA_DATABASE_URL)
#   KELVRA_ADMIN_PASSWORD, KELVRA_ALLOWED_ORIGINS, KELVRA_WEB_DIR  as for serve.sh
#   LIVEKIT_LOG_LEVEL (info)
# A signal to one part is not passed on: kill -9 of an instance or a LiveKit node (its pid above) is
# what a crashed machine looks like to the rest, and the cluster runs on with the other one.
set -euo pipefail
umask 077
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

for tool in nginx redis-server redis-cli curl; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] || { echo "serve-cluster: $tool is missing (bash scripts/deps.sh installs it)" >&2; exit 1; }
done
PATH="$PATH:/usr/sbin"

if [[ ! -d node_modules ]]; then
  echo "serve-cluster: installing the server's npm modules" >&2
  npm ci --no-audit --no-fund --loglevel=error >&2
fi
livekit_bin="$(bash scripts/livekit.sh)"

keep_dir=1
if [[ -z "${KELVRA_CLUSTER_DIR:-}" ]]; then
  KELVRA_CLUSTER_DIR="$(mktemp -d /tmp/kelvra-cluster.XXXXXX)"
  keep_dir=0
fi
dir="$(mkdir -p "$KELVRA_CLUSTER_DIR" && cd "$KELVRA_CLUSTER_DIR" && pwd)"
# nginx's workers run as an unprivileged user when this runs as root: they must reach their
# temporary folders (nothing else of the cluster folder is theirs to read).
chmod 711 "$dir"
mkdir -p "$dir/data" "$dir/nginx"
chmod 700 "$dir/data"
chmod 711 "$dir/nginx"

# Ports: nginx for the instances and for LiveKit, Redis, two instances, three per LiveKit node (HTTP
# and signalling, RTC over TCP, RTC over UDP).
mapfile -t ports < <(node scripts/free-ports.mjs 11)
((${#ports[@]} == 11)) || { echo "serve-cluster: no free ports" >&2; exit 1; }
front_port=${ports[0]} lk_front_port=${ports[1]} redis_port=${ports[2]}
instance_ports=("${ports[3]}" "${ports[4]}")
lk_ports=("${ports[5]}" "${ports[8]}") lk_rtc_tcp=("${ports[6]}" "${ports[9]}") lk_rtc_udp=("${ports[7]}" "${ports[10]}")

secret() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
# Secrets of this cluster, in owner-only files (kept with a kept folder), never on a command line.
secrets="$dir/secrets"
if [[ ! -s "$secrets" ]]; then
  printf 'API%s %s %s\n' "$(secret 6)" "$(secret 24)" "$(secret 24)" >"$secrets"
fi
read -r LIVEKIT_API_KEY LIVEKIT_API_SECRET redis_password <"$secrets"
export LIVEKIT_API_KEY LIVEKIT_API_SECRET

pids=()
names=()
nginx_pid=""
cleanup_done=0
stop_all() {
  ((cleanup_done)) && return
  cleanup_done=1
  trap - TERM INT EXIT
  set +e
  # nginx first (no new requests), then all the rest at once. A second TERM ends LiveKit's drain (it
  # waits for its rooms to empty otherwise); whatever still runs after 3 s is killed.
  [[ -n "$nginx_pid" ]] && kill -TERM "$nginx_pid" 2>/dev/null
  kill -TERM ${pids[@]+"${pids[@]}"} 2>/dev/null
  for round in $(seq 1 30); do
    local running=0
    for pid in ${pids[@]+"${pids[@]}"}; do kill -0 "$pid" 2>/dev/null && running=1; done
    ((running)) || break
    ((round == 10)) && kill -TERM ${pids[@]+"${pids[@]}"} 2>/dev/null
    sleep 0.1
  done
  kill -KILL ${pids[@]+"${pids[@]}"} 2>/dev/null
  wait 2>/dev/null
  declare -F stop_database >/dev/null && stop_database
  ((keep_dir)) || rm -rf "$dir"
}
trap 'stop_all; exit 0' TERM INT
trap stop_all EXIT

# Runs a part in the background with its output in its log; records it for stop_all.
run() {
  local name="$1"; shift
  "$@" >>"$dir/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
}

# Waits until the command succeeds, or the part (its pid) has exited, or 60 s have passed.
wait_for() {
  local what="$1" log="$2" pid="$3"; shift 3
  for _ in $(seq 1 600); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 30 "$log" >&2
  echo "serve-cluster: $what did not start" >&2
  exit 1
}

# --- the database: a throw-away PostgreSQL cluster (throwaway-postgres.sh), or the one
# KELVRA_DATABASE_URL names.
source scripts/throwaway-postgres.sh
own_database=0
start_database() {
  if [[ -n "${KELVRA_DATABASE_URL:-}" ]]; then return 0; fi
  pg_throwaway_start || { echo "serve-cluster: could not start PostgreSQL" >&2; exit 1; }
  own_database=1
  export KELVRA_DATABASE_URL="$PG_URL"
  local port="${PG_URL##*@127.0.0.1:}"
  echo "postgres 127.0.0.1:${port%%/*} (folder $PG_DIR)"
}
stop_database() { ((own_database)) && pg_throwaway_stop; own_database=0; }
start_database

# --- Redis: LiveKit's nodes share their rooms' whereabouts and their messages through it.
cat >"$dir/redis.conf" <<EOF
bind 127.0.0.1
port $redis_port
protected-mode yes
requirepass $redis_password
dir $dir
save ""
appendonly no
EOF
run redis redis-server "$dir/redis.conf"
export REDISCLI_AUTH="$redis_password" # redis-cli's password, kept off its command line
wait_for Redis "$dir/redis.log" "${pids[-1]}" bash -c "redis-cli -h 127.0.0.1 -p $redis_port ping | grep -q PONG"
echo "redis redis://127.0.0.1:$redis_port pid ${pids[-1]}"

# --- two LiveKit nodes on that Redis. The webhook goes through nginx to whichever instance answers.
for n in 0 1; do
  config="port: ${lk_ports[n]}
rtc:
  tcp_port: ${lk_rtc_tcp[n]}
  udp_port: ${lk_rtc_udp[n]}
  node_ip: 127.0.0.1
  use_external_ip: false
  enable_loopback_candidate: true
  ips:
    includes:
      - 127.0.0.1/32
redis:
  address: 127.0.0.1:$redis_port
  password: $redis_password
keys:
  $LIVEKIT_API_KEY: $LIVEKIT_API_SECRET
webhook:
  api_key: $LIVEKIT_API_KEY
  urls:
    - http://127.0.0.1:$front_port/livekit/webhook
logging:
  level: ${LIVEKIT_LOG_LEVEL:-info}
  pion_level: error
"
  # A clean environment: LiveKit also reads settings such as LIVEKIT_PORT from it, which a caller
  # (serve.sh's settings) may have set for another LiveKit.
  run "livekit-$((n + 1))" env -i PATH="$PATH" HOME="${HOME:-/}" LIVEKIT_CONFIG="$config" "$livekit_bin" --bind 127.0.0.1
  wait_for "LiveKit node $((n + 1))" "$dir/livekit-$((n + 1)).log" "${pids[-1]}" curl -fs "http://127.0.0.1:${lk_ports[n]}/"
  echo "livekit $((n + 1)) ws://127.0.0.1:${lk_ports[n]} pid ${pids[-1]}"
done

# --- nginx in front: one address for the instances, one for the LiveKit nodes. It starts before the
# instances, which reach LiveKit through it.
worker_user=""
if (($(id -u) == 0)); then worker_user="user nobody nogroup;"; fi
cat >"$dir/nginx/nginx.conf" <<EOF
$worker_user
worker_processes 2;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 4096; }
http {
  log_format upstream '\$remote_addr "\$request" \$status upstream=\$upstream_addr';
  access_log $dir/nginx-access.log upstream;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;

  # A WebSocket upgrade is passed on; any other request keeps its pooled connection to the upstream.
  map \$http_upgrade \$connection_upgrade {
    default upgrade;
    ''      '';
  }

  # A socket stays on the instance it was opened on for its whole life (one TCP connection);
  # new connections go to the instance with the fewest open, which spreads long-lived sockets.
  # An instance that refuses connections is left out for a few seconds.
  upstream kelvra {
    least_conn;
    server 127.0.0.1:${instance_ports[0]} max_fails=1 fail_timeout=3s;
    server 127.0.0.1:${instance_ports[1]} max_fails=1 fail_timeout=3s;
    keepalive 64;
  }
  upstream livekit {
    least_conn;
    server 127.0.0.1:${lk_ports[0]} max_fails=1 fail_timeout=3s;
    server 127.0.0.1:${lk_ports[1]} max_fails=1 fail_timeout=3s;
    keepalive 16;
  }

  proxy_http_version 1.1;
  proxy_set_header Host \$host;
  proxy_set_header Upgrade \$http_upgrade;
  proxy_set_header Connection \$connection_upgrade;
  # nginx is the outermost proxy: the address it saw replaces whatever the client sent.
  proxy_set_header X-Forwarded-For \$remote_addr;
  proxy_set_header X-Forwarded-Proto \$scheme;
  proxy_read_timeout 1h;
  proxy_send_timeout 1h;
  # Bodies go straight to the instance, which enforces its own limits on the way.
  proxy_request_buffering off;
  # Only a connection that failed before anything was sent is tried on the other instance: a request
  # an instance may have acted on is never sent twice.
  proxy_next_upstream error;
  add_header X-Kelvra-Upstream \$upstream_addr always;

  server {
    listen 127.0.0.1:$front_port;
    # The server's own limits: JSON 64 KiB, pictures 8 MiB (voice messages 5 MiB, checked by the
    # server), avatars 3 MiB, LiveKit's webhooks 1 MiB.
    client_max_body_size 64k;
    location ~ ^/api/channels/[^/]+/attachments\$ { client_max_body_size 8m; proxy_pass http://kelvra; }
    location = /api/me/avatar { client_max_body_size 3m; proxy_pass http://kelvra; }
    location = /livekit/webhook { client_max_body_size 1m; proxy_pass http://kelvra; }
    location / { proxy_pass http://kelvra; }
    # Over a limit the client gets the server's kind of answer, not nginx's page.
    error_page 413 @too_large;
    location @too_large {
      default_type application/json;
      return 413 '{"error":"too_large","message":"Слишком большой запрос"}';
    }
  }
  server {
    listen 127.0.0.1:$lk_front_port;
    location / { proxy_pass http://livekit; }
  }
}
EOF
# -e: its own error log from the start, not the system's (which a normal user may not open).
run nginx nginx -p "$dir/nginx" -e "$dir/nginx-error.log" -c "$dir/nginx/nginx.conf" -g "daemon off;"
wait_for nginx "$dir/nginx-error.log" "${pids[-1]}" curl -fs "http://127.0.0.1:$lk_front_port/"
nginx_pid="${pids[-1]}"

# --- the community server, twice, on the same database, Redis and data folder (the access-token
# key, the LiveKit keys and the attachments are shared through the folder). The first one starts alone: it migrates the database
# and makes the first administrator.
export KELVRA_DATA_DIR="$dir/data"
export KELVRA_HOST=127.0.0.1
export LIVEKIT_URL="ws://127.0.0.1:$lk_front_port" LIVEKIT_API_URL="http://127.0.0.1:$lk_front_port"
export KELVRA_REDIS_URL="redis://:$redis_password@127.0.0.1:$redis_port"
export KELVRA_TRUSTED_PROXIES=127.0.0.1
for n in 0 1; do
  log="$dir/instance-$((n + 1)).log"
  KELVRA_PORT="${instance_ports[n]}" run "instance-$((n + 1))" node --import tsx src/main.ts
  wait_for "instance $((n + 1))" "$log" "${pids[-1]}" grep -q '^ready ' "$log"
  echo "instance $((n + 1)) http://127.0.0.1:${instance_ports[n]} pid ${pids[-1]}"
done
grep -h '^first administrator\|temporary password' "$dir/instance-1.log" || true

# Up when a request through nginx reaches an instance (which refuses it: no token).
wait_for nginx "$dir/nginx-error.log" "$nginx_pid" bash -c "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:$front_port/api/me | grep -q 401"
echo "livekit-front ws://127.0.0.1:$lk_front_port"
echo "cluster-dir $dir"
echo "ready http://127.0.0.1:$front_port"

# Runs until stopped. An instance or a LiveKit node that dies is reported and left down (nginx sends
# new connections to the other one); nginx or Redis dying ends the cluster.
reported=()
while :; do
  sleep 1 &
  wait $! || true
  for i in "${!pids[@]}"; do
    kill -0 "${pids[i]}" 2>/dev/null && continue
    [[ " ${reported[*]-} " == *" $i "* ]] && continue
    reported+=("$i")
    echo "serve-cluster: ${names[i]} exited" >&2
    [[ "${names[i]}" == instance-* || "${names[i]}" == livekit-* ]] || exit 1
  done
done
