#!/usr/bin/env bash
# The GnuCOBOL hosts' roads with the state file in PostgreSQL: the road and
# the concurrent roads, unchanged, in a schema of their own on the server
# that KESTRILO_POSTGRES names; the roads wrote to the table, and it holds
# whole records only.
# Skipped (77) where no server is named or the library has no support.
set -euo pipefail

: "${KESTRILO_SOURCE:?source folder}"
: "${KESTRILO_LIBRARY:?path of libkestrilo.so}"
if [ -z "${KESTRILO_POSTGRES:-}" ]; then
  echo "KESTRILO_POSTGRES names no server: skipped"
  exit 77
fi
if ! ldd "$KESTRILO_LIBRARY" | grep -q 'libpq\.'; then
  echo "the library is built without PostgreSQL support: skipped"
  exit 77
fi
schema="kestrilo_road_$$"
psql_() { psql -X -q -v ON_ERROR_STOP=1 -At -d "$KESTRILO_POSTGRES" "$@"; }
psql_ -c "CREATE SCHEMA $schema" >/dev/null
trap 'psql_ -c "DROP SCHEMA IF EXISTS $schema CASCADE" >/dev/null 2>&1 || true' EXIT
# libpq's PGOPTIONS reaches every connection of the hosts, whatever form the string has.
export PGOPTIONS="-csearch_path=$schema"

failures=0
for road in road road_many; do
  bash "$KESTRILO_SOURCE/hosts/tests/$road.sh" || { echo "FAIL: $road on PostgreSQL" >&2; failures=$((failures + 1)); }
done

# The roads end their sessions: what they wrote shows in the table's counts
# (each host's counts are in once it has ended).
rows=$(psql_ -c "SELECT n_tup_ins FROM pg_stat_user_tables WHERE schemaname = '$schema' AND relname = 'kestrilo_state'")
torn=$(psql_ -c "SELECT count(*) FROM kestrilo_state WHERE length(record) <> 25123 OR substring(record from 1 for 65) <> key0")
version=$(psql_ -c "SELECT schema_version FROM kestrilo_state_attributes")
echo "rows written: $rows, rows not whole: $torn, schema version: $version"
[ "${rows:-0}" -gt 0 ] || { echo "FAIL: the roads wrote no rows to the table" >&2; failures=$((failures + 1)); }
[ "$torn" -eq 0 ] || { echo "FAIL: $torn rows are not whole records" >&2; failures=$((failures + 1)); }
[ "$version" = 1 ] || { echo "FAIL: schema version [$version]" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "road_postgres: ok"
