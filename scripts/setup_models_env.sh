#!/usr/bin/env bash
# Creates $REPO/.venv-tf, a TensorFlow environment used only to regenerate the
# .tflite files under tests/models/ (tools/make_test_models.py). Builds and CI
# never need it.
#
# Besides tensorflow-cpu it holds tf-keras (Keras 3 layers do not convert to the
# fused UNIDIRECTIONAL_SEQUENCE_LSTM op, Keras 2 ones do), the tflite flatbuffer
# reader used to list operator codes, the same ai-edge-litert the repo's .venv
# uses, so generated models are checked against the same reference, and
# scikit-learn for the 8x8 digits data set the example model trains on
# (tools/make_digits_model.py).
#
# Safe to re-run: the venv is reused and pip is skipped when everything already
# imports at the pinned TensorFlow version.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$REPO/.venv-tf"
TF_VERSION="${TF_VERSION:-2.21.0}"
PYTHON="${PYTHON:-python3.11}"

if ! command -v "$PYTHON" >/dev/null 2>&1; then
    PYTHON=python3
fi

if [ ! -x "$VENV/bin/python" ]; then
    echo "creating $VENV with $("$PYTHON" --version 2>&1)"
    "$PYTHON" -m venv "$VENV"
fi

have_tf() {
    "$VENV/bin/python" - "$TF_VERSION" <<'PY' >/dev/null 2>&1
import sys
import tensorflow as tf
import numpy
import tflite
import tf_keras
import ai_edge_litert.interpreter
import sklearn.datasets
sys.exit(0 if tf.__version__ == sys.argv[1] else 1)
PY
}

if have_tf; then
    echo "tensorflow-cpu $TF_VERSION already present in $VENV"
else
    "$VENV/bin/pip" install --quiet --upgrade pip
    "$VENV/bin/pip" install --quiet "tensorflow-cpu==$TF_VERSION" numpy "tf-keras==$TF_VERSION" "tflite==2.18.0" "ai-edge-litert==2.3.0" "scikit-learn==1.9.1"
    have_tf || { echo "tensorflow $TF_VERSION failed to import" >&2; exit 1; }
fi

"$VENV/bin/python" -c 'import tensorflow as tf, numpy as np; print("tensorflow", tf.__version__, "numpy", np.__version__)' 2>/dev/null
