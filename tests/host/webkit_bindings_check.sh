#!/usr/bin/env bash
# Fails when the executable exports, with the vptr check compiled in, a function that WebKitGTK's
# libraries export too. The dynamic linker binds WebKit's own calls to the executable's copy, and
# the check then takes WebKit's objects, whose vtables carry no type information, for objects of
# the wrong type (std::shared_ptr's release path, run from JSC::VM::~VM).
set -euo pipefail
binary="$1"

exported() { nm -D --defined-only "$@" | awk '$2 ~ /^[TWiu]$/ { sub(/@.*/, "", $3); print $3 }' | sort -u; }

libraries=$(ldd "$binary" | awk '/libjavascriptcoregtk|libwebkit2gtk/ { print $3 }')
if [ -z "$libraries" ]; then
  echo "$binary links no WebKitGTK library"
  exit 1
fi
# shellcheck disable=SC2086  # one argument per library
shared=$(comm -12 <(exported "$binary") <(exported $libraries))
checked=0
faulty=0
for symbol in $shared; do
  checked=$((checked + 1))
  if objdump -d --no-show-raw-insn --disassemble="$symbol" "$binary" |
    grep -q '__ubsan_handle_dynamic_type_cache_miss'; then
    echo "exported with the vptr check: $(echo "$symbol" | c++filt)"
    faulty=$((faulty + 1))
  fi
done
echo "$checked functions exported by both $(basename "$binary") and WebKitGTK, $faulty with the vptr check"
[ "$faulty" -eq 0 ]
