#!/usr/bin/env bash
# Installs the community server and its LiveKit media server as two system services that run on
# their own (started at boot, restarted on failure), from this repository:
#
#   /opt/kelvra-zav-server/           the server's code with its modules, LiveKit's binary, this README
#   /etc/kelvra-zav-server/           server.env (settings), livekit.yaml (media server settings),
#                                     livekit.keys (the API key pair: mode 0600, the service user's only)
#   /var/lib/kelvra-zav-server/       the data: SQLite database, pictures, voice messages (mode 0700)
#   /etc/systemd/system/kelvra-zav-server.service, kelvra-zav-livekit.service
#
#   sudo bash server/scripts/install-service.sh [options]
#
#   --host ADDR           address the community server listens on (127.0.0.1; 0.0.0.0 for every one,
#                         or keep loopback behind a reverse proxy with TLS)
#   --port N              its port (8080)
#   --node-ip ADDR        the address LiveKit listens on and announces to clients for media and TURN:
#                         the machine's public address for a community on the internet (127.0.0.1)
#   --livekit-port N      LiveKit's signalling port (7880); RTC TCP/UDP use N+1 and N+2, TURN N+3,
#                         TURN relays N+4 to N+23
#   --livekit-url URL     the LiveKit address clients are given (ws://NODE_IP:LIVEKIT_PORT; wss://… behind TLS)
#   --allowed-origins L   comma-separated web origins allowed to call the API (the server's default)
#   --user NAME           the service user (kelvra-zav, created as a system user when missing)
#   --prefix, --config-dir, --data-dir, --unit-dir DIR   the four folders above
#   --no-start            install only (no systemctl enable --now)
#   --remove              stop and remove the services, the code and the settings (key pair included);
#                         the data folder and the user stay (same folder options as the install)
#
# Run again to update the code or change settings: the data, the key pair and the administrator stay.
# Without systemd running (containers), everything is installed and the commands to start are printed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

host=127.0.0.1 port=8080 node_ip=127.0.0.1 lk_port=7880 lk_url="" origins=""
user=kelvra-zav prefix=/opt/kelvra-zav-server config=/etc/kelvra-zav-server data=/var/lib/kelvra-zav-server
unit_dir=/etc/systemd/system start=1 remove=0
while (($#)); do
  (($# >= 2)) || [[ "$1" == --no-start || "$1" == --remove ]] || { echo "install-service: $1 needs a value" >&2; exit 2; }
  case "$1" in
    --host) host="$2" ;;
    --port) port="$2" ;;
    --node-ip) node_ip="$2" ;;
    --livekit-port) lk_port="$2" ;;
    --livekit-url) lk_url="$2" ;;
    --allowed-origins) origins="$2" ;;
    --user) user="$2" ;;
    --prefix) prefix="$2" ;;
    --config-dir) config="$2" ;;
    --data-dir) data="$2" ;;
    --unit-dir) unit_dir="$2" ;;
    --no-start) start=0; shift; continue ;;
    --remove) remove=1; shift; continue ;;
    *) echo "install-service: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

# Every value lands in configuration files: only plain addresses, numbers, names and paths.
check() { [[ "$2" =~ $3 ]] || { echo "install-service: bad $1: '$2'" >&2; exit 2; }; }
check --host "$host" '^[0-9A-Za-z.:-]+$'
check --node-ip "$node_ip" '^[0-9a-fA-F.:]+$'
check --port "$port" '^[1-9][0-9]{0,4}$'
check --livekit-port "$lk_port" '^[1-9][0-9]{0,4}$'
((port < 65536 && lk_port + 23 < 65536)) || { echo "install-service: ports must stay below 65536" >&2; exit 2; }
lk_url="${lk_url:-ws://$node_ip:$lk_port}"
[[ "$node_ip" == *:* && "$lk_url" == "ws://$node_ip:$lk_port" ]] && lk_url="ws://[$node_ip]:$lk_port"
check --livekit-url "$lk_url" '^wss?://[][0-9A-Za-z.:-]+(:[0-9]+)?(/[0-9A-Za-z._/-]*)?$'
[[ -z "$origins" ]] || check --allowed-origins "$origins" '^[][0-9A-Za-z.:/,-]+$'
check --user "$user" '^[a-z_][a-z0-9_-]*$'
for dir in "$prefix" "$config" "$data" "$unit_dir"; do check folder "$dir" '^/[0-9A-Za-z._/-]+$'; done

as_root=0
[[ $(id -u) -eq 0 ]] && as_root=1
systemd_here=0
((as_root)) && [[ -d /run/systemd/system && "$unit_dir" == /etc/systemd/system ]] && systemd_here=1

if ((remove)); then
  if ((systemd_here)); then
    systemctl disable --now kelvra-zav-server.service kelvra-zav-livekit.service || true
  fi
  rm -f "$unit_dir/kelvra-zav-server.service" "$unit_dir/kelvra-zav-livekit.service"
  ((systemd_here)) && systemctl daemon-reload
  rm -rf "$prefix" "$config"
  echo "install-service: removed; the data stays in $data (and the user $user)"
  exit 0
fi
if ! id -u "$user" >/dev/null 2>&1; then
  ((as_root)) || { echo "install-service: the user $user does not exist and only root can create it" >&2; exit 1; }
  useradd --system --home-dir "$data" --no-create-home --shell /usr/sbin/nologin --user-group "$user"
  echo "install-service: created the system user $user"
fi
group="$(id -gn "$user")"
node_bin="$(command -v node)" || { echo "install-service: Node.js 20 or newer is required" >&2; exit 1; }

# The code: the server's sources with their modules, and LiveKit's binary (built once per machine).
[[ -d "$here/node_modules" ]] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
livekit_bin="$(bash "$here/scripts/livekit.sh")"
staged="$prefix.new"
mkdir -p "$(dirname "$prefix")"
rm -rf "$staged"
mkdir -p "$staged/bin" "$staged/deploy"
cp -a "$here/src" "$here/node_modules" "$here/package.json" "$here/tsconfig.json" "$here/README.md" "$staged/"
[[ -f "$here/package-lock.json" ]] && cp "$here/package-lock.json" "$staged/"
install -m 755 "$livekit_bin" "$staged/bin/livekit-server"
install -m 755 "$here/deploy/start-server.sh" "$staged/deploy/start-server.sh"
chmod -R go-w "$staged"
if [[ -d "$prefix" ]]; then
  rm -rf "$prefix.old"
  mv -T "$prefix" "$prefix.old"
fi
mv -T "$staged" "$prefix"
rm -rf "$prefix.old"

# The data folder: the service user's alone.
mkdir -p "$data"
chmod 700 "$data"
((as_root)) && chown "$user:$group" "$data"

# The key pair, made once: kept across reinstalls, so running rooms and tokens stay valid.
mkdir -p "$config"
chmod 755 "$config"
keys="$config/livekit.keys"
if [[ ! -s "$keys" ]]; then
  (umask 077; printf 'API%s: %s\n' "$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')" "$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')" >"$keys")
fi
chmod 600 "$keys"
((as_root)) && chown "$user:$group" "$keys"
api_key="$(cut -d: -f1 "$keys")"

node_net="$node_ip/32"
[[ "$node_ip" == *:* ]] && node_net="$node_ip/128"
lk_api_host="$node_ip"
[[ "$lk_api_host" == *:* ]] && lk_api_host="[$lk_api_host]"
hook_host="$host"
[[ "$hook_host" == 0.0.0.0 || "$hook_host" == "::" ]] && hook_host=127.0.0.1
[[ "$hook_host" == *:* ]] && hook_host="[$hook_host]"

# LiveKit's settings (no secret here: the key pair is in livekit.keys).
cat >"$config/livekit.yaml.new" <<EOF
# Written by install-service.sh; run it again to change these settings.
port: $lk_port
bind_addresses:
  - $node_ip
rtc:
  tcp_port: $((lk_port + 1))
  udp_port: $((lk_port + 2))
  node_ip: $node_ip
  use_external_ip: false
  enable_loopback_candidate: true
  ips:
    includes:
      - $node_net
turn:
  enabled: true
  udp_port: $((lk_port + 3))
  domain: localhost
  bind_addresses:
    - $node_ip
  relay_range_start: $((lk_port + 4))
  relay_range_end: $((lk_port + 23))
  allow_restricted_peer_cidrs:
    - $node_net
webhook:
  api_key: $api_key
  urls:
    - http://$hook_host:$port/livekit/webhook
logging:
  level: info
  pion_level: error
EOF
mv -f "$config/livekit.yaml.new" "$config/livekit.yaml"
chmod 644 "$config/livekit.yaml"

# The server's settings (no secret here either).
{
  echo "# Written by install-service.sh; run it again to change these settings."
  echo "KELVRA_HOST=$host"
  echo "KELVRA_PORT=$port"
  echo "KELVRA_DATA_DIR=$data"
  echo "LIVEKIT_URL=$lk_url"
  echo "LIVEKIT_API_URL=http://$lk_api_host:$lk_port"
  echo "KELVRA_LIVEKIT_KEY_FILE=$keys"
  echo "KELVRA_NODE=$node_bin"
  [[ -z "$origins" ]] || echo "KELVRA_ALLOWED_ORIGINS=$origins"
} >"$config/server.env.new"
mv -f "$config/server.env.new" "$config/server.env"
chmod 644 "$config/server.env"

# The two units.
mkdir -p "$unit_dir"
for unit in kelvra-zav-livekit kelvra-zav-server; do
  sed -e "s|@PREFIX@|$prefix|g" -e "s|@CONFIG@|$config|g" -e "s|@DATA@|$data|g" -e "s|@USER@|$user|g" -e "s|@GROUP@|$group|g" \
    "$here/deploy/$unit.service.in" >"$unit_dir/$unit.service"
  chmod 644 "$unit_dir/$unit.service"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit_dir/kelvra-zav-livekit.service" "$unit_dir/kelvra-zav-server.service"
fi

echo "install-service: installed in $prefix (settings $config, data $data)"
if ((start && systemd_here)); then
  systemctl daemon-reload
  systemctl enable kelvra-zav-livekit.service kelvra-zav-server.service
  systemctl restart kelvra-zav-livekit.service kelvra-zav-server.service
  echo "install-service: running; the first administrator's one-time password: journalctl -u kelvra-zav-server | grep administrator"
else
  echo "install-service: start it with: systemctl daemon-reload && systemctl enable --now kelvra-zav-livekit kelvra-zav-server"
fi
echo "install-service: stop it with: systemctl stop kelvra-zav-server kelvra-zav-livekit (disable to keep it off at boot)"
