# Sourced by the scripts: makes sure the Debian packages named in $@ are
# installed. As root it installs what is missing; otherwise it prints the
# apt-get line that would and fails.
kestrilo_need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

KESTRILO_BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev gnucobol3 faketime pkgconf libcli11-dev nlohmann-json3-dev)
# The road benchmark (bench/road_peers) and its peers: SQLite, a GnuCOBOL
# indexed file, and strace for the system calls per road.
KESTRILO_BENCH_PACKAGES=(libbenchmark-dev libcli11-dev libsqlite3-dev libcob4-dev strace)
# The state file in PostgreSQL: libpq to build against, the server for the
# tests, PgBouncer for the tests of the store behind it.
KESTRILO_POSTGRES_PACKAGES=(libpq-dev postgresql pgbouncer)
# The instrumented builds of scripts/test: clang with its sanitizer and
# libFuzzer run-times (gcc brings its own sanitizers).
KESTRILO_CHECK_PACKAGES=(clang libclang-rt-dev)
