#!/usr/bin/env bash
# A GnuCOBOL host calls KESTRILO32 by name for session ids: with KAZWRK.INI,
# without it (8009 on every call), and with the file appearing between calls.
set -euo pipefail

: "${KESTRILO_LIBRARY:?path of libkestrilo.so}"
: "${KESTRILO_HOSTS:?folder of the compiled hosts}"
host="$KESTRILO_HOSTS/sessionid_host"
[ -x "$host" ] || { echo "missing host $host" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrilo-sessionid-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the host in a fresh directory; $1 names it, the rest are its arguments.
run_host() {
  local dir="$work/$1"
  shift
  mkdir -p "$dir"
  # GnuCOBOL takes the preload as a full path with its suffix.
  (cd "$dir" && COB_PRE_LOAD="$KESTRILO_LIBRARY" KESTRILO_DEBUG_OUTPUT="$dir/debug.txt" "$host" "$@") >"$dir/out.txt"
  cat "$dir/out.txt"
}

expect_line() {  # output, exact line
  grep -qxF -- "$2" <<<"$1" || fail "expected the line [$2] in:"$'\n'"$1"
}

expect_match() {  # output, extended regex for a whole line
  grep -qxE -- "$2" <<<"$1" || fail "expected a line matching [$2] in:"$'\n'"$1"
}

id_line() {  # call number
  echo "call $1 session id: \[[0-9A-F]{14}4[0-9A-F][89AB][0-9A-F]{15}    \]"
}
spaces44=$(printf '%44s' '')
spaces36=$(printf '%36s' '')
lower_code="getsessionid                  "
caller_code="GetSessionId                  "
missing="Unable to open KAZWRK.INI - file status : 35"

# --- with KAZWRK.INI ------------------------------------------------------------
mkdir -p "$work/with-ini/state"
printf '; work configuration\r\n[kestrilo]\r\nKAZWRK=%s\r\n' "$work/with-ini/state" >"$work/with-ini/KAZWRK.INI"
out=$(run_host with-ini)
expect_line "$out" "record length: 25110"
for n in 1 2; do
  expect_line "$out" "call $n function code: [$lower_code]"
  expect_match "$out" "$(id_line $n)"
  expect_line "$out" "call $n return code: 4711"  # getsessionid leaves the return code alone
  expect_line "$out" "call $n link message: [$spaces44]"
done
expect_line "$out" "ids differ: yes"
[ ! -e "$work/with-ini/debug.txt" ] || fail "trace lines were sent while the trace switch was off"

# --- without KAZWRK.INI: every call ends with 8009 ------------------------------------
out=$(run_host without-ini)
for n in 1 2; do
  expect_line "$out" "call $n function code: [$caller_code]"  # the call ended before the lower-casing
  expect_line "$out" "call $n session id: [$spaces36]"
  expect_line "$out" "call $n return code: 8009"
  expect_line "$out" "call $n link message: [$missing]"
done
expect_line "$out" "ids differ: no"

# --- the file appears between calls: the next call reads it ------------------------------
out=$(run_host retry retry)
expect_line "$out" "call 1 return code: 8009"
expect_line "$out" "call 1 link message: [$missing]"
for n in 2 3; do
  expect_line "$out" "call $n function code: [$lower_code]"
  expect_match "$out" "$(id_line $n)"
  expect_line "$out" "call $n return code: 4711"
done
expect_line "$out" "ids differ: yes"
[ -f "$work/retry/KAZWRK.INI" ] || fail "the host did not write KAZWRK.INI"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "sessionid host: all checks passed"
