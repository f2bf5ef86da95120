#!/usr/bin/env bash
# Creates the benchmark's own Python environment: the test environment's
# reference interpreter, numpy and model reader at the same versions, plus
# OpenVINO, which bench/bench_models.py times beside the reference (it reads
# .tflite files directly). The tests never use it.
#
#   scripts/setup_bench_env.sh                 # $KAVRO_BENCH_VENV, default .venv-bench
#   .venv-bench/bin/python bench/bench_models.py --lib build/libkavro_tflite.so
#
# Safe to re-run: pip is skipped when everything already imports.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${KAVRO_BENCH_VENV:-$repo/.venv-bench}"
python="${PYTHON:-python3}"
openvino_version="2026.4.1"

pins() {
  grep -E '^(numpy|ai-edge-litert|tflite)==' "$repo/scripts/requirements.txt"
}

if [ ! -x "$venv/bin/python" ]; then
  echo "setup_bench_env: creating $venv"
  "$python" -m venv "$venv"
fi
if ! "$venv/bin/python" -c "import numpy, ai_edge_litert.interpreter, tflite, openvino" >/dev/null 2>&1; then
  echo "setup_bench_env: installing packages into $venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
  # shellcheck disable=SC2046
  "$venv/bin/python" -m pip install -q $(pins) "openvino==$openvino_version"
fi
echo "setup_bench_env: ready ($venv)"
