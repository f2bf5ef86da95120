#!/usr/bin/env python3
"""Writes full-size benchmark models (random weights) for bench/bench_models.py.

Run with the TensorFlow venv made by scripts/setup_models_env.sh:

    .venv-tf/bin/python tools/make_bench_models.py [--out build/bench-models] [--only NAME...]

MobileNetV1 and MobileNetV2 at width 1.0 with a 1x224x224x3 input, as the
Keras applications define them, with seeded random weights (nothing is
downloaded: only the speed matters here, not what they predict). Each is
written as <name>_f32.tflite and <name>_int8.tflite (full-integer, per-channel
weights, float32 input and output, calibrated on a few seeded random images).

The files are large and reproducible, so they go to a build directory (ignored
by git) and are never committed.
"""

import argparse
import os
import sys
import warnings

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
os.environ.setdefault("CUDA_VISIBLE_DEVICES", "")
warnings.filterwarnings("ignore")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import tf_keras as keras  # noqa: E402
from tflite.BuiltinOperator import BuiltinOperator  # noqa: E402
from tflite.Model import Model as FbModel  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OP_NAMES = {v: k for k, v in vars(BuiltinOperator).items() if not k.startswith("_")}
SEED = 7
CALIBRATION_IMAGES = 8
INPUT_SHAPE = (224, 224, 3)


def mobilenet_v1():
    inp = keras.Input(INPUT_SHAPE, batch_size=1)
    return keras.applications.MobileNet(input_tensor=inp, alpha=1.0, weights=None, classes=1000)


def mobilenet_v2():
    inp = keras.Input(INPUT_SHAPE, batch_size=1)
    return keras.applications.MobileNetV2(input_tensor=inp, alpha=1.0, weights=None, classes=1000)


MODELS = {"mobilenet_v1_224": mobilenet_v1, "mobilenet_v2_224": mobilenet_v2}


def randomize_batch_norm(model, rng):
    """Gives batch normalisation seeded statistics, so the activations of the
    random network neither vanish nor explode and the int8 ranges are not all
    degenerate."""
    for layer in model.layers:
        if isinstance(layer, keras.layers.BatchNormalization):
            gamma, beta, mean, var = layer.get_weights()
            layer.set_weights([rng.uniform(0.5, 1.5, gamma.shape).astype(np.float32),
                               rng.normal(0.0, 0.1, beta.shape).astype(np.float32),
                               rng.normal(0.0, 0.1, mean.shape).astype(np.float32),
                               rng.uniform(0.5, 2.0, var.shape).astype(np.float32)])


def convert(model, kind, rng):
    c = tf.lite.TFLiteConverter.from_keras_model(model)
    if kind == "int8":
        samples = [[rng.uniform(-1.0, 1.0, (1,) + INPUT_SHAPE).astype(np.float32)]
                   for _ in range(CALIBRATION_IMAGES)]
        c.optimizations = [tf.lite.Optimize.DEFAULT]
        c.representative_dataset = lambda: iter(samples)
        c.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
    return c.convert()


def model_ops(buf):
    m = FbModel.GetRootAsModel(buf, 0)
    codes = [max(m.OperatorCodes(i).BuiltinCode(), m.OperatorCodes(i).DeprecatedBuiltinCode())
             for i in range(m.OperatorCodesLength())]
    sg = m.Subgraphs(0)
    seen = []
    for j in range(sg.OperatorsLength()):
        name = OP_NAMES.get(codes[sg.Operators(j).OpcodeIndex()], "?")
        if name not in seen:
            seen.append(name)
    return seen


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(REPO, "build", "bench-models"))
    ap.add_argument("--only", nargs="*", choices=sorted(MODELS))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name in args.only or MODELS:
        keras.utils.set_random_seed(SEED)
        rng = np.random.default_rng(SEED)
        model = MODELS[name]()
        randomize_batch_norm(model, rng)
        for kind in ("f32", "int8"):
            buf = convert(model, kind, rng)
            path = os.path.join(args.out, f"{name}_{kind}.tflite")
            with open(path, "wb") as f:
                f.write(buf)
            print(f"{path}: {len(buf)} bytes, ops {' '.join(model_ops(buf))}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
