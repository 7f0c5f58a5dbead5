#!/usr/bin/env bash
# A PostgreSQL server of its own for tests: a cluster in a temporary
# directory, run as an unprivileged user, listening on 127.0.0.1 at a free
# port with trust authentication for the test user, and on a socket in the
# same directory.
#
#   postgres_server.sh start        creates and starts a server; prints its
#                                   directory on the first line and its
#                                   connection string on the second
#   postgres_server.sh stop DIR     stops it (fast shutdown: connections end)
#   postgres_server.sh resume DIR   starts a stopped one again, same port
#   postgres_server.sh remove DIR   stops it (and its standby) and removes the directory
#   postgres_server.sh standby DIR  makes a streaming standby of it (in DIR/standby, on
#                                   a free port), makes the server wait for it at every
#                                   commit (synchronous replication); prints its port
#   postgres_server.sh crash DIR    stops the server at once (immediate shutdown)
#   postgres_server.sh promote DIR  promotes its standby to a server that accepts writes
#
# The server binaries come from Debian's postgresql package.
set -euo pipefail

bin_dir() {
  local d
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  echo "no PostgreSQL server binaries (Debian: apt-get install postgresql)" >&2
  return 1
}

# Runs a server program as the directory's owner (root may not run one).
as_owner() {
  local dir=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u "$(stat -c %U "$dir")" -- "$@")
  else
    "$@"
  fi
}

pg_start() {  # dir
  local dir=$1 bin
  bin=$(bin_dir)
  as_owner "$dir" "$bin/pg_ctl" -D "$dir/cluster" -l "$dir/server.log" -w -t 30 \
    -o "-p $(cat "$dir/port") -k $dir -c listen_addresses=127.0.0.1" start >/dev/null
}

start() {
  local bin dir port tries
  bin=$(bin_dir)
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrilo-pg-XXXXXX")
  chmod 755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
  as_owner "$dir" "$bin/initdb" -D "$dir/cluster" -U kestrilo --auth=trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; return 1; }
  cat >>"$dir/cluster/postgresql.conf" <<CONF
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 300
shared_buffers = 64MB
CONF
  # For profiling the statements (off by default): KESTRILO_TEST_PG_STATS=1
  # loads pg_stat_statements where Debian's server package ships it.
  if [ "${KESTRILO_TEST_PG_STATS:-0}" = 1 ] && [ -f "$(dirname "$bin")/lib/pg_stat_statements.so" ]; then
    printf "shared_preload_libraries = 'pg_stat_statements'\npg_stat_statements.track = all\n" |
      as_owner "$dir" tee -a "$dir/cluster/postgresql.conf" >/dev/null
  fi
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    echo "$port" | as_owner "$dir" tee "$dir/port" >/dev/null
    if pg_start "$dir" 2>/dev/null; then
      echo "$dir"
      echo "host=127.0.0.1 port=$port user=kestrilo dbname=postgres"
      return 0
    fi
  done
  echo "the test server did not start:" >&2
  cat "$dir/server.log" >&2 || true
  return 1
}

standby() {  # dir
  local dir=$1 bin port sport tries
  bin=$(bin_dir)
  port=$(cat "$dir/port")
  as_owner "$dir" "$bin/pg_basebackup" -D "$dir/standby" -R -X stream -h 127.0.0.1 -p "$port" -U kestrilo \
    >"$dir/standby.log" 2>&1 || { cat "$dir/standby.log" >&2; return 1; }
  echo "primary_conninfo = 'host=127.0.0.1 port=$port user=kestrilo application_name=standby_b'" |
    as_owner "$dir" tee -a "$dir/standby/postgresql.auto.conf" >/dev/null
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    sport=$((20000 + RANDOM % 40000))
    if as_owner "$dir" "$bin/pg_ctl" -D "$dir/standby" -l "$dir/standby-server.log" -w -t 30 \
      -o "-p $sport -k $dir -c listen_addresses=127.0.0.1" start >/dev/null 2>&1; then
      echo "$sport" | as_owner "$dir" tee "$dir/standby_port" >/dev/null
      as_owner "$dir" "$bin/psql" -h 127.0.0.1 -p "$port" -U kestrilo -d postgres -qAt \
        -c "ALTER SYSTEM SET synchronous_standby_names = 'standby_b'" \
        -c "ALTER SYSTEM SET synchronous_commit = on" -c "SELECT pg_reload_conf()" >/dev/null
      echo "$sport"
      return 0
    fi
  done
  echo "the standby did not start" >&2
  return 1
}

case "${1:-}" in
  start) start ;;
  standby) standby "$2" ;;
  crash) as_owner "$2" "$(bin_dir)/pg_ctl" -D "$2/cluster" -m immediate -w stop >/dev/null ;;
  promote) as_owner "$2" "$(bin_dir)/pg_ctl" -D "$2/standby" -w promote >/dev/null ;;
  stop) as_owner "$2" "$(bin_dir)/pg_ctl" -D "$2/cluster" -m fast -w stop >/dev/null ;;
  resume) pg_start "$2" ;;
  remove)
    as_owner "$2" "$(bin_dir)/pg_ctl" -D "$2/cluster" -m immediate -w stop >/dev/null 2>&1 || true
    [ -d "$2/standby" ] && { as_owner "$2" "$(bin_dir)/pg_ctl" -D "$2/standby" -m immediate -w stop >/dev/null 2>&1 || true; }
    rm -rf "$2"
    ;;
  *)
    echo "usage: $0 start | stop DIR | resume DIR | remove DIR | standby DIR | crash DIR | promote DIR" >&2
    exit 2
    ;;
esac
