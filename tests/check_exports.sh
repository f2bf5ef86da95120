#!/usr/bin/env bash
# The shared library exports the C interface and nothing else: no internal
# kavroTFLite_ function, no C++ symbol, no symbol of the BLAS provider.
set -euo pipefail
lib=$1
names=$(nm -D --defined-only "$lib" | awk '{print $3}')
bad=$(echo "$names" | grep -vE '^(kavroTFLite[A-Z][A-Za-z0-9]*|kvaroTFLiteSetSubCoreControlVariables)$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad" | head -50
  exit 1
fi
echo "$(echo "$names" | wc -l) exported names, all public"
