#!/usr/bin/env python3
"""Trains the bundled example classifier on scikit-learn's 8x8 digits.

Run with the TensorFlow venv made by scripts/setup_models_env.sh:

    .venv-tf/bin/python tools/make_digits_model.py [--epochs N]

A small CNN (1x8x8x1 float -> CONV_2D 3x3 SAME, 8 -> MAX_POOL_2D 2 -> CONV_2D
3x3 VALID, 16 -> flatten -> FULLY_CONNECTED 10 -> SOFTMAX) is trained on a fixed split of load_digits() and
converted twice:

* examples/models/digits_int8.tflite: full-integer int8 (per-channel weights,
  representative data from the training split), float32 input and output, so
  the graph starts with QUANTIZE and ends with DEQUANTIZE;
* examples/models/digits_f32.tflite: the same weights in float32.

It also writes one test image per class as examples/inputs/digit_<label>_0.npy
(float32, 1x8x8x1, scaled as in training: pixel / 16) and the whole test split
as tests/models/digits_test_split.npz (x: N x 8 x 8 x 1 float32, y: N uint8),
which tests/reference/digits_accuracy.py reads so that no test needs
scikit-learn. Finally it prints the operator list of each model (refusing to
write operators the runtime is not meant to support) and the reference
interpreter's accuracy on the test split.

Seeds and the split are fixed; with the same TensorFlow version, reruns give
the same weights.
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
from ai_edge_litert.interpreter import Interpreter, OpResolverType  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from tflite.BuiltinOperator import BuiltinOperator  # noqa: E402
from tflite.Model import Model as FbModel  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OP_NAMES = {v: k for k, v in vars(BuiltinOperator).items() if not k.startswith("_")}

SEED = 20240611
TEST_FRACTION = 0.2
# Pixels of load_digits() are counts 0..16.
PIXEL_SCALE = 16.0

# Operators the example model may use: the ones the runtime's CNN support
# covers. Anything else the converter emits is a reason to change the model.
ALLOWED_OPS = {"CONV_2D", "MAX_POOL_2D", "AVERAGE_POOL_2D", "MEAN", "RESHAPE",
               "FULLY_CONNECTED", "SOFTMAX", "QUANTIZE", "DEQUANTIZE"}


def load_split():
    digits = load_digits()
    x = (digits.images.astype(np.float32) / PIXEL_SCALE).reshape(-1, 8, 8, 1)
    y = digits.target.astype(np.uint8)
    return train_test_split(x, y, test_size=TEST_FRACTION, random_state=SEED, stratify=y)


def build(batch_size=None):
    L = keras.layers
    x = inp = keras.Input((8, 8, 1), batch_size=batch_size, name="image")
    x = L.Conv2D(8, 3, padding="same", activation="relu", name="conv1")(x)
    x = L.MaxPooling2D(2, name="pool")(x)                               # 4x4x8
    x = L.Conv2D(16, 3, activation="relu", name="conv2")(x)             # 2x2x16
    x = L.Flatten(name="flatten")(x)                                    # 64
    x = L.Dense(10, name="logits")(x)
    return keras.Model(inp, L.Softmax(name="probabilities")(x))


def train(x_train, y_train, epochs):
    keras.utils.set_random_seed(SEED)
    tf.config.experimental.enable_op_determinism()
    m = build()
    m.compile(optimizer=keras.optimizers.Adam(0.003),
              loss=keras.losses.SparseCategoricalCrossentropy(),
              metrics=["accuracy"])
    m.fit(x_train, y_train.astype(np.int32), epochs=epochs, batch_size=32, shuffle=True, verbose=0)
    # The runtime's graphs have a fixed batch of one.
    fixed = build(batch_size=1)
    fixed.set_weights(m.get_weights())
    return fixed


def convert(model, kind, x_train):
    c = tf.lite.TFLiteConverter.from_keras_model(model)
    if kind == "int8":
        samples = [[x_train[i:i + 1]] for i in range(len(x_train))]
        c.optimizations = [tf.lite.Optimize.DEFAULT]
        c.representative_dataset = lambda: iter(samples)
        c.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
    return c.convert()


def model_ops(buf):
    m = FbModel.GetRootAsModel(buf, 0)
    codes = [max(m.OperatorCodes(i).BuiltinCode(), m.OperatorCodes(i).DeprecatedBuiltinCode())
             for i in range(m.OperatorCodesLength())]
    sg = m.Subgraphs(0)
    return [OP_NAMES.get(codes[sg.Operators(j).OpcodeIndex()], "?") for j in range(sg.OperatorsLength())]


def reference_accuracy(buf, x, y):
    it = Interpreter(model_content=buf,
                     experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
    it.allocate_tensors()
    inp, out = it.get_input_details()[0]["index"], it.get_output_details()[0]["index"]
    hits = 0
    for img, label in zip(x, y):
        it.set_tensor(inp, img[None])
        it.invoke()
        hits += int(np.argmax(it.get_tensor(out)[0]) == label)
    return hits


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--epochs", type=int, default=100)
    args = ap.parse_args()

    x_train, x_test, y_train, y_test = load_split()
    print(f"digits: {len(x_train)} training images, {len(x_test)} test images")
    model = train(x_train, y_train, args.epochs)
    keras_hits = int(np.sum(np.argmax(model.predict(x_test, batch_size=1, verbose=0), axis=1) == y_test))
    print(f"keras float accuracy: {keras_hits}/{len(y_test)} = {keras_hits / len(y_test):.4f}")

    models_dir = os.path.join(REPO, "examples", "models")
    inputs_dir = os.path.join(REPO, "examples", "inputs")
    os.makedirs(models_dir, exist_ok=True)
    os.makedirs(inputs_dir, exist_ok=True)
    for kind in ("int8", "f32"):
        buf = convert(model, kind, x_train)
        ops = model_ops(buf)
        extra = sorted(set(ops) - ALLOWED_OPS)
        if extra:
            sys.exit(f"digits_{kind}: the converter emitted {extra}; change the model")
        path = os.path.join(models_dir, f"digits_{kind}.tflite")
        with open(path, "wb") as f:
            f.write(buf)
        hits = reference_accuracy(buf, x_test, y_test)
        print(f"{os.path.relpath(path, REPO)}: {len(buf)} bytes, ops {' '.join(ops)}")
        print(f"  reference accuracy: {hits}/{len(y_test)} = {hits / len(y_test):.4f}")

    split_path = os.path.join(REPO, "tests", "models", "digits_test_split.npz")
    np.savez_compressed(split_path, x=x_test, y=y_test)
    print(f"{os.path.relpath(split_path, REPO)}: {os.path.getsize(split_path)} bytes")

    # One image per class, the first of it in the test split.
    for label in range(10):
        i = int(np.flatnonzero(y_test == label)[0])
        np.save(os.path.join(inputs_dir, f"digit_{label}_0.npy"), x_test[i:i + 1])
    print(f"examples/inputs: digit_<label>_0.npy for labels 0..9")
    return 0


if __name__ == "__main__":
    sys.exit(main())
