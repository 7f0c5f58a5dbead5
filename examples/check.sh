#!/usr/bin/env bash
# The examples against an installed tree, as a user builds them: a Release
# build of the library alone (build/release), installed into a temporary
# prefix; the C example built with pkg-config and with find_package, the
# COBOL example with a static call (-l and the run path) and with
# COB_PRE_LOAD; each run in a directory of its own with a KAZWRK.INI, and
# each must end with 0. Everything temporary is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILO_WERROR=ON \
  -DKESTRILO_TESTS=OFF -DKESTRILO_COBOL_HOSTS=OFF >/dev/null
cmake --build build/release --target kestrilo kestrilo_tool -j "$jobs" >/dev/null

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrilo-examples-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install build/release --prefix "$prefix" >/dev/null

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- the installed tree -------------------------------------------------------------
lib=$(cd "$prefix/lib" && ls libkestrilo.so.*.*.*)
for f in include/kestrilo.h include/kestrilo.cpy lib/libkestrilo.so "lib/.debug/$lib.debug" bin/kestrilo \
  lib/pkgconfig/kestrilo.pc lib/cmake/kestrilo/kestrilo-config.cmake; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
readelf -d "$prefix/lib/$lib" | grep -q 'Library soname: \[libkestrilo\.so\.[0-9]*\]' || fail "no versioned soname"
readelf -S "$prefix/lib/$lib" | grep -q '\.debug_info' && fail "the installed library keeps its debug info"
readelf --string-dump=.gnu_debuglink "$prefix/lib/$lib" | grep -qF "$lib.debug" || fail "no link to the debug info"

# --- the examples, built -----------------------------------------------------------------
bin="$tmp/bin"
mkdir -p "$bin"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror examples/road.c $(pkg-config --cflags --libs kestrilo) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kestrilo)" -o "$bin/road_c_pkgconfig"
cmake -S examples -B "$tmp/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
cp "$tmp/cmake-build/road_c" "$bin/road_c_cmake"
cobc -x -fstatic-call -I "$prefix/include" examples/road.cob -L "$prefix/lib" -lkestrilo \
  -Q "-Wl,-rpath,$prefix/lib" -o "$bin/road_cobol_static"
cobc -x -I "$prefix/include" examples/road.cob -o "$bin/road_cobol_preload"

# --- and run --------------------------------------------------------------------------------
run_example() {  # name, then the environment and command
  local name=$1
  shift
  local work="$tmp/run-$name"
  mkdir -p "$work/state"
  printf '; the example run\nKAZWRK=%s\n' "$work/state" >"$work/KAZWRK.INI"
  local out status=0
  out=$(cd "$work" && env "$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || ! grep -qx "road complete" <<<"$out"; then
    echo "$out" >&2
    fail "$name ended with $status"
  else
    echo "example $name: ok"
  fi
}
run_example c-pkgconfig "$bin/road_c_pkgconfig"
run_example c-cmake "$bin/road_c_cmake"
run_example cobol-static "$bin/road_cobol_static"
run_example cobol-preload COB_PRE_LOAD="$prefix/lib/libkestrilo.so" "$bin/road_cobol_preload"

[ "$failures" -eq 0 ] || { echo "$failures example checks failed" >&2; exit 1; }
