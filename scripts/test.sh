#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and tests
# every configuration: oneMKL (the default), the portable OpenBLAS one, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
#
#   scripts/test.sh [configuration...]     (mkl openblas asan tsan fuzz windows; all by default)
#
# fuzz: a short libFuzzer run (clang, ASan + UBSan) of each target, model
# creation with the queries and the create-to-destroy pipeline, for
# KAVRO_FUZZ_SECONDS each (60 by default); scripts/fuzz.sh runs them longer.
# windows: kavro_tflite.dll cross-built with mingw-w64 and oneMKL for Windows,
# its tests run under Wine, and every committed model's outputs compared with
# the Linux (oneMKL) build's (scripts/test_windows.sh).
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/setup.sh" || exit 1
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(mkl openblas asan tsan fuzz windows)
jobs=$(nproc)
# The sanitizer builds at -O1, as the sanitizers advise: at -O2 the larger
# kernel units took several minutes each to compile under ASan.
o1=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG")
passed=0
failed=0
for config in "${configs[@]}"; do
  filter=()
  if [ "$config" = windows ]; then
    echo "=== windows: build, test under Wine, compare outputs with Linux"
    log="$repo/build-windows.log"
    "$repo/scripts/test_windows.sh" 2>&1 | tee "$log"
    # Its last line: "windows: N passed, N failed".
    line=$(grep -E '^windows: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
    if [ -n "$line" ]; then
      passed=$((passed + $(echo "$line" | awk '{print $2}')))
      failed=$((failed + $(echo "$line" | awk '{print $4}')))
    else
      failed=$((failed + 1))
    fi
    continue
  fi
  if [ "$config" = fuzz ]; then
    echo "=== fuzz: build and run"
    if "$repo/scripts/fuzz.sh" "${KAVRO_FUZZ_SECONDS:-60}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    continue
  fi
  case $config in
    mkl) args=() ;;
    openblas) args=(-DKAVRO_BLAS=openblas) ;;
    asan) args=(-DKAVRO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_BLAS=openblas "${o1[@]}") ;;
    # Threads are what ThreadSanitizer is for: the pool and whatever drives it,
    # and the int8 kernels that split their calls over it at every pool size.
    tsan) args=(-DKAVRO_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_BLAS=openblas "${o1[@]}")
          filter=(-R "ThreadPool|Threaded|QuantizeKernel|EltwiseInt8Kernels|DepthwiseInt8Kernels\.Every|ConvInt8Kernels\.Every|ConvInt8Tiles") ;;
    *) echo "unknown configuration $config"; exit 2 ;;
  esac
  dir="$repo/build-$config"
  echo "=== $config: build"
  if ! "$repo/scripts/build.sh" "$dir" "${args[@]}"; then
    echo "=== $config: build FAILED"
    failed=$((failed + 1))
    continue
  fi
  echo "=== $config: test"
  log="$dir/ctest.log"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${filter[@]}" 2>&1 | tee "$log"
  p=$(grep -oE '[0-9]+ tests passed|[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  total=$(echo "$p" | grep -oE 'out of [0-9]+' | grep -oE '[0-9]+' || true)
  nfail=$(echo "$p" | grep -oE '[0-9]+ tests failed' | grep -oE '[0-9]+' || true)
  if [ -n "$total" ]; then
    passed=$((passed + total - nfail))
    failed=$((failed + nfail))
  else
    failed=$((failed + 1))
  fi
done
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
