#!/usr/bin/env bash
# The README's install, run exactly as the README gives it (its three
# commands are checked to stand in the README word for word), into a
# temporary prefix and then once more over it; the examples built against
# that tree: the C example with pkg-config and with find_package, the COBOL
# example with a static call (-l and the run path) and with COB_PRE_LOAD;
# each run in a directory of its own with a KAZWRK.INI, and each must end
# with 0. Everything temporary is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrilo-examples-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

install_commands='cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRILO_TESTS=OFF -DKESTRILO_COBOL_HOSTS=OFF
cmake --build build/release
cmake --install build/release --prefix "$P"'
while IFS= read -r line; do
  grep -qxF -- "$line" README.md || fail "the README does not give the install command: $line"
done <<<"$install_commands"

P="$tmp/prefix"
prefix=$P
bash -euo pipefail -c "P='$P'; $install_commands" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; exit 1; }
# An install over an earlier one says nothing of the debug link and keeps
# the debug info, also where the installed library is taken as up to date
# (the same time as the built one).
for built in build/release/libkestrilo.so.*.*.*; do touch -r "$built" "$P/lib/${built##*/}"; done
cmake --install build/release --prefix "$P" >"$tmp/install-again.log" 2>&1 || { cat "$tmp/install-again.log" >&2; exit 1; }
grep -i 'objcopy\|warning' "$tmp/install-again.log" >&2 && fail "the second install warned"

# --- the installed tree -------------------------------------------------------------
lib=$(cd "$prefix/lib" && ls libkestrilo.so.*.*.*)
for f in include/kestrilo.h include/kestrilo.cpy lib/libkestrilo.so "lib/.debug/$lib.debug" bin/kestrilo \
  lib/pkgconfig/kestrilo.pc lib/cmake/kestrilo/kestrilo-config.cmake; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
readelf -d "$prefix/lib/$lib" | grep -q 'Library soname: \[libkestrilo\.so\.[0-9]*\]' || fail "no versioned soname"
readelf -S "$prefix/lib/$lib" | grep -q '\.debug_info' && fail "the installed library keeps its debug info"
readelf --string-dump=.gnu_debuglink "$prefix/lib/$lib" | grep -qF "$lib.debug" || fail "no link to the debug info"
readelf -S "$prefix/lib/.debug/$lib.debug" | grep -q '\.debug_info' || fail "the debug info file holds no debug info"

# --- one version everywhere -----------------------------------------------------------------
version=$("$prefix/bin/kestrilo" --version) || fail "kestrilo --version failed"
[[ "$version" =~ ^kestrilo\ ([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "kestrilo --version says: $version"
major=${BASH_REMATCH[1]:-x} minor=${BASH_REMATCH[2]:-x} patch=${BASH_REMATCH[3]:-x}
[ "$lib" = "libkestrilo.so.$major.$minor.$patch" ] || fail "library $lib, tool $version"
readelf -d "$prefix/lib/$lib" | grep -qF "Library soname: [libkestrilo.so.$major]" || fail "soname not of major $major"
[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion kestrilo)" = "$major.$minor.$patch" ] ||
  fail "pkg-config gives another version"
grep -q "PACKAGE_VERSION \"$major.$minor.$patch\"" "$prefix/lib/cmake/kestrilo/kestrilo-config-version.cmake" ||
  fail "the CMake package gives another version"
printf '#include <kestrilo.h>\n#if KESTRILO_VERSION_MAJOR != %s || KESTRILO_VERSION_MINOR != %s || KESTRILO_VERSION_PATCH != %s\n#error version\n#endif\n' \
  "$major" "$minor" "$patch" | cc -fsyntax-only -I "$prefix/include" -x c - || fail "kestrilo.h gives another version"
grep -q "^## \[$major.$minor.$patch\]" CHANGELOG.md || fail "CHANGELOG.md has no section for $major.$minor.$patch"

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
