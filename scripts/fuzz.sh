#!/usr/bin/env bash
# Builds the fuzz configuration with clang (everything under ASan + UBSan and
# coverage instrumentation) and fuzzes model creation and the queries.
#
#   scripts/fuzz.sh [SECONDS]          (60 by default)
#
# The corpus grows in build-fuzz/corpus from the committed models; inputs that
# crash land in build-fuzz/artifacts/, and the exit status is then non-zero.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
dir=$repo/build-fuzz

"$repo/scripts/build.sh" "$dir" -DKAVRO_FUZZ=ON -DKAVRO_BLAS=openblas  \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKAVRO_BUILD_TESTS=ON

corpus=$dir/corpus
artifacts=$dir/artifacts
mkdir -p "$corpus" "$artifacts"
cp -n "$repo"/tests/models/*.tflite "$corpus"/

# The largest committed model is well under 1 MiB; room to grow past it.
log=$dir/fuzz.log
set +e
UBSAN_OPTIONS=print_stacktrace=1 "$dir/tests/fuzz/kavro_fuzz_create" "$corpus" \
  -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=4096 -timeout=10 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 2>&1 | tee "$log" |
  grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|^[[:space:]]+NEW_FUNC|^"|^###### |^stat::'
status=${PIPESTATUS[0]}
set -e

# Then a short run over context blocks restored into a fixed model.
restore_seconds=$(( seconds / 4 > 10 ? seconds / 4 : 10 ))
mkdir -p "$dir/corpus-restore"
set +e
UBSAN_OPTIONS=print_stacktrace=1 "$dir/tests/fuzz/kavro_fuzz_restore" "$dir/corpus-restore" \
  -max_total_time="$restore_seconds" -max_len=65536 -rss_limit_mb=4096 -timeout=10 \
  -artifact_prefix="$artifacts/restore-" -print_final_stats=1 > "$dir/fuzz_restore.log" 2>&1
restore_status=$?
set -e
[ "$status" -eq 0 ] && status=$restore_status

echo "=== fuzz summary ($seconds s)"
grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -2 || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
echo "=== restore fuzz summary ($restore_seconds s, status $restore_status)"
grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' "$dir/fuzz_restore.log" || true
if [ "$status" -ne 0 ]; then
  echo "=== fuzzer failed (status $status); reproducers in $artifacts:"
  ls -1 "$artifacts"
fi
exit "$status"
