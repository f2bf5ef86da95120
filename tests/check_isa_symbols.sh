#!/usr/bin/env bash
# Each ISA build's object may define only symbols that carry its own suffix
# (or are local), and never a weak one: the linker would merge a weak inline
# or template copy of one build into every other. The builds for CPUs without
# 256-bit registers must not touch ymm or zmm registers at all.
set -euo pipefail
status=0
for obj in "$@"; do
  isa=$(basename "$obj" .cpp.o)
  isa=${isa#simd_}
  bad=$(nm --defined-only "$obj" | awk '$2 ~ /^[A-Z]$/ && $3 !~ /^_ZT[IS]F/ {print $3}' | c++filt |
        grep -v "_${isa}(" || true)
  # (Type information for function types, which UBSan's function check
  # emits in every unit, is the same bytes in every build.)
  weak=$(nm --defined-only "$obj" | awk '$2 ~ /^[WVu]$/ && $3 !~ /^_ZT[IS]F/ {print}' || true)
  if [ -n "$bad" ]; then echo "$isa: global symbols without the _${isa} suffix:"; echo "$bad"; status=1; fi
  if [ -n "$weak" ]; then echo "$isa: weak symbols:"; echo "$weak"; status=1; fi
  case "$isa" in
    no_simd|sse2|sse42)
      if objdump -d --no-show-raw-insn "$obj" | grep -qE '%[yz]mm'; then
        echo "$isa: uses ymm/zmm registers"; status=1
      fi ;;
  esac
  echo "$isa: $(nm --defined-only "$obj" | awk '$2 ~ /^[A-Z]$/' | wc -l) global symbols checked"
done
exit $status
