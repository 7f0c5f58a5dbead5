#!/usr/bin/env bash
# The GnuCOBOL road host walks one session through its whole road: every
# answer is checked by the host itself (its return code), and here the
# walk-through's key lines and the trace lines it sent to the debug output.
set -euo pipefail

: "${KESTRILO_LIBRARY:?path of libkestrilo.so}"
: "${KESTRILO_HOSTS:?folder of the compiled hosts}"
host="$KESTRILO_HOSTS/road"
[ -x "$host" ] || { echo "missing host $host" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrilo-road-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expect_line() {  # text, exact line
  grep -qxF -- "$2" <<<"$1" || fail "expected the line [$2]"
}

expect_match() {  # text, extended regex for a whole line
  grep -qxE -- "$2" <<<"$1" || fail "expected a line matching [$2]"
}

mkdir -p "$work/state"
printf '[kestrilo]\nKAZWRK=%s\n' "$work/state" >"$work/KAZWRK.INI"
debug="$work/debug-output.txt"
status=0
out=$(cd "$work" && COB_PRE_LOAD="$KESTRILO_LIBRARY" KESTRILO_DEBUG_OUTPUT="$debug" "$host") || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "the road host ended with $status (answers not as expected)"
expect_line "$out" "road complete: every answer as expected"

# Each request's return code as the walk-through shows it.
expect_match "$out" "   session id: \[[0-9A-F]{32}    \]"
for code in getsessionid setvortandata getkazstd setvortandataLast getlinkdata cancelsession; do
  expect_match "$out" "   $code: return code 0, status text \[ {20}\]"
done
expect_line "$out" "   getkazstd: return code 8015, status text [23                  ]"
expect_line "$out" "   link error: 8015, link message: [23                  ]"
expect_line "$out" "   KAZSTD block now: [KAZSTD of the road, changed by the host]"
expect_match "$out" "   KAZSTD block: handle [0-9]+, address [0-9]+: \[KAZSTD of the road, changed by the host\]"
expect_line "$out" "   owner: [ROAD-OWNER], host text: [the host's own text, version 2]"

# Tracing starts with the getkazstd that finds the marker; nothing before it is sent.
[ -s "$debug" ] || fail "no trace lines reached the debug output"
first=$(head -n 1 "$debug" | cut -c44-243 | sed 's/ *$//')
[ "$first" = "Kestrilo.dll detected 'brixol' - logging enabled..." ] ||
  fail "the first trace line is [$first]"
# A line is 444 characters, or ends early at a zero byte of its text (the
# session lookup's key in the detail of a failed read).
bad_length=$(awk 'length($0) != 444 && !/Failed on state read/' "$debug" | wc -l)
[ "$bad_length" -eq 0 ] || fail "$bad_length trace lines are not 444 characters long"
trace=$(cut -c44-243 "$debug" | sed 's/ *$//')
for line in "Entry : SET-VORTAN-LAST" "Exit  : SET-VORTAN-LAST" "Entry : GET-LINK-DATA" "link  : Invalid key" \
  "Entry : CANCEL-SESSION" "Exit  : CANCEL-SESSION" "Entry : GET-KAZSTD" "Exit  : GET-KAZSTD"; do
  expect_line "$trace" "$line"
done
expect_match "$trace" "kazstd: Alloc: [0-9]{9}"
expect_match "$trace" "read3 : 'LINK  '. Read ok. Key: [0-9A-F]{32}    LINK  OROAD-OWNER {11}0"
# The walk-through shows the same trace lines, after the request that sent them.
shown=$(grep -c '^     trace | ' <<<"$out" || true)
sent=$(wc -l <"$debug")
[ "$shown" -eq "$sent" ] || fail "the walk-through shows $shown trace lines, the debug output has $sent"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "road: ok"
