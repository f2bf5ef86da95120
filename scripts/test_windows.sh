#!/usr/bin/env bash
# The Windows deliverable: cross-builds kavro_tflite.dll (mingw-w64, oneMKL for
# Windows linked in), runs its tests under Wine, then runs every committed
# model through the DLL and through the Linux (oneMKL) build on the same seeded
# inputs and compares the outputs (int8 models byte for byte, float32 ones
# within 1e-6 of each output's largest magnitude).
#
#   scripts/test_windows.sh            last line: "windows: N passed, N failed"
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${KAVRO_VENV:-$repo/.venv}
jobs=$(nproc)
passed=0
failed=0
finish() {
  echo "windows: ${passed} passed, ${failed} failed"
  [ "$failed" -eq 0 ]
  exit
}

mkl_prefix=$("$repo/scripts/setup_windows.sh" | tail -1) || { failed=1; finish; }
win="$repo/build-windows"
if ! "$repo/scripts/build.sh" "$win" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-w64.cmake" \
     -DKAVRO_MKL_ROOT="$mkl_prefix" 2> >(grep -v 'corrupt .drectve' >&2); then
  echo "=== windows: build FAILED"
  failed=1
  finish
fi
ls -l "$win/bin/kavro_tflite.dll" "$win/bin/libiomp5md.dll"

log="$win/ctest.log"
# Under load Wine now and then fails to start a process (no output at all);
# a test that fails three times running is a real failure.
ctest --test-dir "$win" -j "$jobs" --output-on-failure --repeat until-pass:3 2>&1 | tee "$log"
p=$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
total=$(echo "$p" | grep -oE 'out of [0-9]+' | grep -oE '[0-9]+' || true)
nfail=$(echo "$p" | grep -oE '[0-9]+ tests failed' | grep -oE '[0-9]+' || true)
if [ -n "$total" ]; then
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
else
  failed=$((failed + 1))
fi

# The Linux build to compare with: the oneMKL configuration's, built if absent.
linux="$repo/build-mkl"
if [ ! -x "$linux/tools/kavro_dump_outputs" ]; then
  "$repo/scripts/build.sh" "$linux" || { failed=$((failed + 1)); finish; }
fi
out=$(mktemp -d)
models=("$repo"/tests/models/*.tflite "$repo"/examples/models/*.tflite)
mkdir -p "$out/linux" "$out/windows"
if "$linux/tools/kavro_dump_outputs" "$out/linux" "${models[@]}" &&
   "$repo/scripts/wine_run.sh" "$win/bin/kavro_dump_outputs.exe" "$out/windows" "${models[@]}" &&
   "$venv/bin/python" "$repo/tools/compare_outputs.py" "$out/linux" "$out/windows"; then
  passed=$((passed + 1))
else
  echo "=== windows: outputs differ from the Linux build's"
  failed=$((failed + 1))
fi
rm -rf "$out"
finish
