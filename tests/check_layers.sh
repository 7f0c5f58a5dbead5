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

os_headers='^#include <(windows\.h|unistd\.h|fcntl\.h|pthread\.h|dlfcn\.h|signal\.h|io\.h|process\.h|sys/[^>]+)>'
while IFS= read -r line; do
  echo "$line: an operating system header above platform/os/"
  status=1
done < <(grep -rnE --include='*.h' --include='*.cpp' --exclude='*_test.cpp' "$os_headers" entry state request platform \
           | grep -v '^platform/os/' || true)

[ "$status" -eq 0 ] && echo "layers: every include runs down the stack"
exit "$status"
