#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine, quietly, with the directory of
# the program and of the Intel OpenMP runtime on the DLL search path.
#
#   scripts/wine_run.sh PROGRAM.exe [arguments...]
#
# KMP_AFFINITY=disabled: the OpenMP runtime's topology query uses a NUMA call
# Wine does not implement (a Wine gap; the library itself reads no environment).
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
export KMP_AFFINITY=${KMP_AFFINITY:-disabled}
export WINEPREFIX=${WINEPREFIX:-${KAVRO_WINEPREFIX:-$HOME/.cache/kavro_tflite/wine}}
wine=${KAVRO_WINE:-}
if [ -z "$wine" ]; then
  for w in /usr/lib/wine/wine64 wine64 wine; do
    if command -v "$w" >/dev/null 2>&1; then wine=$w; break; fi
  done
fi
[ -n "$wine" ] || { echo "wine_run: no wine found" >&2; exit 127; }
exec "$wine" "$@"
