#!/usr/bin/env bash
# The folders stack entry -> state -> request -> platform: a file includes
# only headers of its own folder's layer or of the layers below it, and no
# code above platform/ includes an operating system header. Tests
# (*_test.cpp) may reach further, as they drive the library from outside.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

allowed() {  # layer of the including file -> folders it may include
  case "$1" in
    entry) echo "entry state request platform kestrilo.h" ;;
    state) echo "state request platform" ;;
    request) echo "request platform" ;;
    platform) echo "platform" ;;
  esac
}

status=0
for layer in entry state request platform; do
  ok=" $(allowed "$layer") "
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")
    top=${target%%/*}
    if [[ "$ok" != *" $top "* ]]; then
      echo "$file includes $target: $layer/ may include only: $(allowed "$layer")"
      status=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' --exclude='*_test.cpp' '^#include "' "$layer" || true)
done

# Inside platform/ the folders stack again: the file handler's entry (the
# root) -> the engines (indexed/, postgres/; neither includes the other) ->
# runtime/ -> fcd/ (the control block and what every organisation shares)
# -> os/. The indexed engine's folders stack in this order, each including
# only its own folder and those after it.
indexed_stack="indexed indexed/maintenance indexed/file indexed/integrity indexed/core indexed/sums indexed/sharing indexed/format"
below_engines="runtime fcd os"

platform_layer() {  # a path under platform/ -> its folder's place in the stack
  local rest=${1#platform/}
  case "$rest" in
    */*) ;;
    *) echo root; return ;;
  esac
  local top=${rest%%/*}
  case "$top" in
    os | fcd | runtime | postgres) echo "$top" ;;
    indexed)
      local sub=${rest#indexed/}
      if [[ "$sub" != */* ]]; then
        echo indexed
      elif [[ " $indexed_stack " == *" indexed/${sub%%/*} "* ]]; then
        echo "indexed/${sub%%/*}"
      else
        echo unplaced
      fi ;;
    *) echo unplaced ;;
  esac
}

platform_allowed() {  # a layer of platform/ -> the layers it may include
  case "$1" in
    root) echo "root $indexed_stack postgres $below_engines" ;;
    indexed*)
      local from=${indexed_stack#*"$1 "}
      [ "$from" = "$indexed_stack" ] && from=""  # the last of the stack
      echo "$1 ${from:+$from }$below_engines" ;;
    postgres) echo "postgres $below_engines" ;;
    runtime) echo "runtime fcd os" ;;
    fcd) echo "fcd os" ;;
    os) echo "os" ;;
  esac
}

# platform/indexed/previous/ is built against the previous release's
# sources (scripts/build-previous-peer): its includes name that release's files.
while IFS= read -r line; do
  file=${line%%:*}
  target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")
  [[ "$target" == platform/* ]] || continue
  from=$(platform_layer "$file")
  to=$(platform_layer "$target")
  if [ "$from" = unplaced ] || [ "$to" = unplaced ]; then
    echo "$file includes $target: a folder of platform/ that has no place in the stack (tests/check_layers.sh)"
    status=1
    continue
  fi
  ok=" $(platform_allowed "$from") "
  if [[ "$ok" != *" $to "* ]]; then
    echo "$file includes $target: platform/${from#root} may include only: $(platform_allowed "$from")"
    status=1
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' --exclude='*_test.cpp' '^#include "' platform \
           | grep -v '^platform/indexed/previous/' || true)

os_headers='^#include <(windows\.h|unistd\.h|fcntl\.h|pthread\.h|dlfcn\.h|signal\.h|io\.h|process\.h|sys/[^>]+)>'
while IFS= read -r line; do
  echo "$line: an operating system header above platform/os/"
  status=1
done < <(grep -rnE --include='*.h' --include='*.cpp' --exclude='*_test.cpp' "$os_headers" entry state request platform \
           | grep -v '^platform/os/' || true)

[ "$status" -eq 0 ] && echo "layers: every include runs down the stack"
exit "$status"
