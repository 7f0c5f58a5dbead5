#!/usr/bin/env bash
# Several GnuCOBOL processes walk many sessions' roads at once on one state
# directory, first each with an owner of its own, then all with one owner;
# afterwards one more road runs on the same file pair.
set -euo pipefail

: "${KESTRILO_LIBRARY:?path of libkestrilo.so}"
: "${KESTRILO_HOSTS:?folder of the compiled hosts}"
many="$KESTRILO_HOSTS/road_many"
road="$KESTRILO_HOSTS/road"
for h in "$many" "$road"; do [ -x "$h" ] || { echo "missing host $h" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrilo-road-many-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/state"
printf 'KAZWRK=%s\n' "$work/state" >"$work/KAZWRK.INI"
processes=4
sessions=60
failures=0

run_round() {  # name, extra argument of the host
  local pids=() p status
  for p in $(seq 1 "$processes"); do
    (cd "$work" && COB_PRE_LOAD="$KESTRILO_LIBRARY" exec "$many" "$p" "$sessions" $2) >"$work/$1-$p.txt" 2>&1 &
    pids+=($!)
  done
  for p in $(seq 1 "$processes"); do
    status=0
    wait "${pids[$((p - 1))]}" || status=$?
    cat "$work/$1-$p.txt"
    local want
    want=$(printf 'process %04d: %06d sessions walked, 000000 answers not as expected' "$p" "$sessions")
    if [ "$status" -ne 0 ] || ! grep -qxF "$want" "$work/$1-$p.txt"; then
      echo "FAIL: $1 process $p ended with $status" >&2
      failures=$((failures + 1))
    fi
  done
}

run_round own-owners ""
run_round shared-owner shared

status=0
(cd "$work" && COB_PRE_LOAD="$KESTRILO_LIBRARY" "$road") >"$work/road.txt" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep -qxF "road complete: every answer as expected" "$work/road.txt"; then
  cat "$work/road.txt"
  echo "FAIL: the road after the concurrent rounds ended with $status" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "road_many: ok"
