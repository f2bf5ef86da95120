#!/usr/bin/env bash
# Builds the fuzz configuration with clang (everything under ASan + UBSan and
# coverage instrumentation) and runs libFuzzer targets:
#   create    model creation and every query of the created instance
#   pipeline  create, allocate, predict, resize, allocate, predict, destroy in
#             the configuration the input's last bytes choose
#   restore   context blocks restored into an instance of a fixed model (a
#             quarter of SECONDS, at least 10, from an empty corpus)
#
#   scripts/fuzz.sh [-t create|pipeline|restore|all] [-s SECONDS] [SECONDS] [-- LIBFUZZER-ARGS...]
#
# Each target runs SECONDS (60 by default; a bare number is SECONDS too), one
# after the other; -t may be given more than once (all by default). Arguments
# after -- go to libFuzzer unchanged (e.g. -fork=1 -ignore_crashes=1 for a
# long run that keeps going past a crash).
#
# Each target's corpus grows in build-fuzz/corpus/<target> from the committed
# models and fixtures; inputs that crash land in build-fuzz/artifacts/<target>/,
# and the exit status is then non-zero.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=60
targets=()
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    -t) targets+=("$2"); shift 2 ;;
    -s) seconds=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *[!0-9]*|'') echo "usage: $0 [-t create|pipeline|restore|all] [-s SECONDS] [SECONDS] [-- LIBFUZZER-ARGS...]" >&2; exit 2 ;;
    *) seconds=$1; shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ] || [[ " ${targets[*]} " == *" all "* ]]; then targets=(create pipeline restore); fi
for t in "${targets[@]}"; do
  case $t in create|pipeline|restore) ;; *) echo "unknown fuzz target: $t" >&2; exit 2 ;; esac
done
dir=$repo/build-fuzz

# Only the fuzz targets (the test suite under ASan is the asan
# configuration's job), at -O1, and the instruction-set kernel units at -O0:
# clang's ASan took up to a quarter of an hour over each of the larger ones
# at -O1 (half an hour at -O3), against seconds at -O0.
KAVRO_TARGETS="${targets[*]/#/kavro_fuzz_}" "$repo/scripts/build.sh" "$dir" -DKAVRO_FUZZ=ON -DKAVRO_BLAS=openblas \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKAVRO_BUILD_TESTS=ON \
  -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DKAVRO_ISA_EXTRA_FLAGS=-O0

# At -O0 nothing is inlined, so every function of a kernel unit that is not
# its own build's shows here as a symbol the linker would share between builds.
mapfile -t kernel_objects < <(find "$dir/CMakeFiles" -path '*kavro_simd_*_part*' -name '*.o')
if ! report=$("$repo/tests/check_isa_symbols.sh" "${kernel_objects[@]}"); then
  echo "$report" | grep -v 'symbols checked'
  exit 1
fi

overall=0
for target in "${targets[@]}"; do
  corpus=$dir/corpus/$target
  artifacts=$dir/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  run_seconds=$seconds
  # The largest committed model is well under 1 MiB; room to grow past it.
  max_len=1048576
  if [ "$target" = restore ]; then
    run_seconds=$(( seconds / 4 > 10 ? seconds / 4 : 10 ))
    max_len=65536
  else
    cp -n "$repo"/tests/models/*.tflite "$repo"/tests/fixtures/*.tflite "$corpus"/
  fi

  log=$dir/fuzz-$target.log
  # A unit past 30 s is a hang. The kernels here run unoptimized under the
  # sanitizers, where a legitimate model of a few megabytes took over 10 s;
  # the pipeline target leaves the predicts of such models out.
  set +e
  UBSAN_OPTIONS=print_stacktrace=1 "$dir/tests/fuzz/kavro_fuzz_$target" "$corpus" \
    -max_total_time="$run_seconds" -max_len="$max_len" -rss_limit_mb=4096 -timeout=30 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "${extra[@]}" 2>&1 | tee "$log" |
    grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^[[:space:]]+NEW_FUNC|^"|^###### |^stat::'
  status=${PIPESTATUS[0]}
  set -e

  echo "=== fuzz summary: $target ($run_seconds s)"
  grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -2 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "=== fuzzer $target failed (status $status); reproducers in $artifacts:"
    ls -1 "$artifacts"
    overall=$status
  fi
done
exit "$overall"
