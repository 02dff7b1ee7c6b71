# A throw-away PostgreSQL cluster for tests and benchmarks (sourced, not run): Debian's postgresql-15,
# initdb in a temporary folder, owned by an unprivileged user when run as root (PostgreSQL refuses
# root), listening on a free loopback port only, with a random password for its one role.
#   pg_throwaway_start   sets PG_URL (postgres://kelvra:…@127.0.0.1:PORT/kelvra) and PG_DIR
#   pg_throwaway_stop    stops it and removes the folder
# Durability is off (fsync, synchronous_commit): the cluster lives for one run.

pg_throwaway_bin() {
  local dir
  for dir in "$(pg_config --bindir 2>/dev/null)" /usr/lib/postgresql/15/bin; do
    [[ -n "$dir" && -x "$dir/initdb" && -x "$dir/pg_ctl" ]] && { echo "$dir"; return 0; }
  done
  echo "postgres: initdb not found (Debian package postgresql-15)" >&2
  return 1
}

# Runs a command as the cluster's owner: nobody when we are root, else ourselves.
pg_throwaway_as_owner() {
  (cd "$PG_DIR" && if ((EUID == 0)); then setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; else "$@"; fi)
}

pg_throwaway_start() {
  local bin port password
  bin="$(pg_throwaway_bin)" || return 1
  PG_DIR="$(mktemp -d /tmp/kelvra-postgres.XXXXXX)" || return 1
  password="$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')"
  # initdb reads the password from a file only the owner can read, removed at once
  (umask 077 && printf '%s\n' "$password" >"$PG_DIR/pw")
  if ((EUID == 0)); then chown -R 65534:65534 "$PG_DIR"; fi
  if ! pg_throwaway_as_owner "$bin/initdb" -D "$PG_DIR/data" -U kelvra --pwfile="$PG_DIR/pw" \
      --auth-host=scram-sha-256 --auth-local=reject -E UTF8 --locale=C.UTF-8 >"$PG_DIR/initdb.log" 2>&1; then
    cat "$PG_DIR/initdb.log" >&2
    rm -rf "$PG_DIR"
    return 1
  fi
  rm -f "$PG_DIR/pw"
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 30000))
    ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  done
  if ! pg_throwaway_as_owner "$bin/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories= -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
      start >/dev/null; then
    cat "$PG_DIR/server.log" >&2
    rm -rf "$PG_DIR"
    return 1
  fi
  PG_URL="postgres://kelvra:$password@127.0.0.1:$port/kelvra"
  # the role's own database; the password goes through the environment, not the command line
  if ! PGPASSWORD="$password" "$bin/createdb" -h 127.0.0.1 -p "$port" -U kelvra kelvra; then
    pg_throwaway_stop
    return 1
  fi
}

pg_throwaway_stop() {
  [[ -n "${PG_DIR:-}" && -d "$PG_DIR" ]] || return 0
  local bin
  bin="$(pg_throwaway_bin)" && [[ -f "$PG_DIR/data/postmaster.pid" ]] &&
    pg_throwaway_as_owner "$bin/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null 2>&1
  rm -rf "$PG_DIR"
  PG_DIR="" PG_URL=""
}
