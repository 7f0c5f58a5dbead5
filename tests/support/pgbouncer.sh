#!/usr/bin/env bash
# A PgBouncer of a test's own in front of a test server
# (tests/support/postgres_server.sh): a directory of its own, run as an
# unprivileged user, listening on 127.0.0.1 at a free port, trust
# authentication for the test user, no Unix socket.
#
#   pgbouncer.sh start PORT MODE [POOL]
#       PORT the server's port on 127.0.0.1; MODE session or transaction;
#       POOL server connections per database and user (default 2).
#       Prints its directory on the first line and the connection string
#       on the second.
#
# PgBouncer passes no `options` on to the server: a schema other than the
# default comes from the role's settings (ALTER ROLE ... SET search_path),
# which also outlast the DISCARD ALL that session mode sends when a client
# leaves.
#   pgbouncer.sh stop DIR      stops it and removes the directory
#   pgbouncer.sh version       prints the installed version ("1.18.0"), or fails
#
# From version 1.21 on it is started with max_prepared_statements = 200.
#
# The program comes from Debian's pgbouncer package.
set -euo pipefail

program() {
  local p
  for p in /usr/sbin/pgbouncer /usr/bin/pgbouncer; do
    [ -x "$p" ] && { echo "$p"; return 0; }
  done
  command -v pgbouncer 2>/dev/null && return 0
  echo "no pgbouncer (Debian: apt-get install pgbouncer)" >&2
  return 1
}

# Runs as the directory's owner: PgBouncer refuses to run as root.
as_owner() {
  local dir=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u "$(stat -c %U "$dir")" -- "$@")
  else
    "$@"
  fi
}

start() {  # server_port mode [pool]
  local server_port=$1 mode=$2 pool=${3:-2} bin dir port tries
  case "$mode" in session | transaction) ;; *) echo "mode is session or transaction" >&2; return 2 ;; esac
  bin=$(program)
  # From 1.21 PgBouncer keeps the clients' named prepared statements apart
  # in transaction mode, when max_prepared_statements is above 0.
  local tracked=""
  if [ "$(printf '%s\n' 1.21 "$(version)" | sort -V | head -n1)" = 1.21 ]; then
    tracked="max_prepared_statements = 200"
  fi
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrilo-pgbouncer-XXXXXX")
  chmod 755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
  echo '"kestrilo" ""' | as_owner "$dir" tee "$dir/users.txt" >/dev/null
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    as_owner "$dir" tee "$dir/pgbouncer.ini" >/dev/null <<INI
[databases]
postgres = host=127.0.0.1 port=$server_port dbname=postgres

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $dir/users.txt
pool_mode = $mode
default_pool_size = $pool
max_client_conn = 200
ignore_startup_parameters = extra_float_digits
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
$tracked
INI
    if as_owner "$dir" "$bin" -d -q "$dir/pgbouncer.ini" 2>>"$dir/start.log"; then
      # It has forked: wait until it answers on its port (at most 10 s).
      for _ in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
          echo "$dir"
          echo "host=127.0.0.1 port=$port user=kestrilo dbname=postgres"
          return 0
        fi
        sleep 0.1
      done
      stop "$dir" keep
    fi
  done
  echo "PgBouncer did not start:" >&2
  cat "$dir/start.log" "$dir/pgbouncer.log" >&2 2>/dev/null || true
  rm -rf "$dir"
  return 1
}

stop() {  # dir [keep]
  local dir=$1 pid _
  if [ -f "$dir/pgbouncer.pid" ]; then
    pid=$(cat "$dir/pgbouncer.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  [ "${2:-}" = keep ] || rm -rf "$dir"
}

version() { "$(program)" --version | sed -n 's/^PgBouncer \([0-9.]*\).*/\1/p'; }

case "${1:-}" in
  start) start "${@:2}" ;;
  stop) stop "$2" ;;
  version) version ;;
  *)
    echo "usage: $0 start PORT MODE [POOL] | stop DIR | version" >&2
    exit 2
    ;;
esac
