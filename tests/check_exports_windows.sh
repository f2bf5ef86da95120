#!/usr/bin/env bash
# The DLL exports exactly the Windows interface: every kavroTFLite<Verb><Object>
# name the header declares for Windows (which leaves out
# kavroTFLiteSetMemoryAllocator), and nothing else.
set -euo pipefail
dll=$1
here=$(cd "$(dirname "$0")" && pwd)
objdump=${KAVRO_OBJDUMP:-x86_64-w64-mingw32-objdump}
exported=$("$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1; next} t && NF==0{t=0} t{print $NF}' | sort)
expected=$(grep -oE 'KAVRO_TFLITE_API [a-z0-9_ *]+ (kavroTFLite[A-Za-z0-9]+|kvaroTFLite[A-Za-z0-9]+)\(' "$here/../include/kavro_tflite.h" \
  | grep -oE '(kavroTFLite|kvaroTFLite)[A-Za-z0-9]+' | grep -vx kavroTFLiteSetMemoryAllocator | sort -u)
if [ "$exported" != "$expected" ]; then
  echo "exports differ from the Windows interface (< exported, > expected):"
  diff <(echo "$exported") <(echo "$expected") || true
  exit 1
fi
echo "$(echo "$exported" | wc -l) exported names, exactly the Windows interface"
