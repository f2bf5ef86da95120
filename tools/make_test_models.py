#!/usr/bin/env python3
"""Regenerates the .tflite fixtures under tests/models/.

Run with the TensorFlow venv made by scripts/setup_models_env.sh:

    .venv-tf/bin/python tools/make_test_models.py [--out tests/models] [--only NAME...]

Every model is described by one entry in MODELS below: a builder that returns
either a (tf.function, input specs) pair or a small tf_keras model. Each entry is
converted to float32 and, unless the entry says why not, to a full-integer int8
model (float32 in/out, so the graph starts with QUANTIZE and ends with
DEQUANTIZE). A few entries also get an int8-in/int8-out flavour.

Weights, representative data and verification inputs all come from fixed seeds,
so re-running produces the same files with the same TensorFlow version (the
converter itself sometimes numbers the output tensors of split_int8 and
split_v_int8 the other way round between runs; the graph is the same).

After writing, every model is loaded with the reference interpreter (no default
delegates), run on seeded inputs and, for float models, compared against the
TensorFlow graph it came from. The operator codes found in each file are printed
and written to manifest.json together with the operators that the converter
could not be made to emit.
"""

import argparse
import hashlib
import inspect
import json
import os
import sys
import warnings
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
os.environ.setdefault("CUDA_VISIBLE_DEVICES", "")
warnings.filterwarnings("ignore")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import tf_keras as keras  # noqa: E402
from ai_edge_litert.interpreter import Interpreter, OpResolverType  # noqa: E402
from tflite.BuiltinOperator import BuiltinOperator  # noqa: E402
from tflite.Model import Model as FbModel  # noqa: E402
from tflite.TensorType import TensorType  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OP_NAMES = {v: k for k, v in vars(BuiltinOperator).items() if not k.startswith("_")}
TYPE_NAMES = {v: k for k, v in vars(TensorType).items() if not k.startswith("_")}

# Operators the runtime implements. The generator checks that the union of ops in
# the written models covers all of them except those listed in NOT_EMITTED.
RUNTIME_OPS = [
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D",
    "DEPTH_TO_SPACE", "DEQUANTIZE", "FLOOR", "FULLY_CONNECTED", "LOGISTIC",
    "MAX_POOL_2D", "MUL", "RELU", "RESHAPE", "RESIZE_BILINEAR", "SOFTMAX",
    "CUSTOM", "PAD", "GATHER", "BATCH_TO_SPACE_ND", "SPACE_TO_BATCH_ND",
    "TRANSPOSE", "MEAN", "SUB", "DIV", "UNIDIRECTIONAL_SEQUENCE_LSTM",
    "STRIDED_SLICE", "EXP", "TOPK_V2", "SPLIT", "BIDIRECTIONAL_SEQUENCE_LSTM",
    "CAST", "PRELU", "MAXIMUM", "ARG_MAX", "MINIMUM", "LESS", "PADV2", "GREATER",
    "SELECT", "SLICE", "SIN", "TRANSPOSE_CONV", "EXPAND_DIMS", "EQUAL", "SUM",
    "SQRT", "RSQRT", "SHAPE", "POW", "PACK", "RESIZE_NEAREST_NEIGHBOR",
    "LEAKY_RELU", "SQUARED_DIFFERENCE", "ABS", "SPLIT_V", "GATHER_ND", "COS",
    "QUANTIZE", "NON_MAX_SUPPRESSION_V5", "SELECT_V2", "BATCH_MATMUL", "CUMSUM",
    "BROADCAST_TO", "GELU",
]

# Runtime operators no model contains, and why.
NOT_EMITTED = {
    "BIDIRECTIONAL_SEQUENCE_LSTM": (
        "tf_keras Bidirectional(LSTM), the way to ask for it, converts to two "
        "UNIDIRECTIONAL_SEQUENCE_LSTM ops plus REVERSE_V2 and CONCATENATION; "
        "the converter never emitted the fused bidirectional op"),
}

# What the converter did instead of the obvious mapping, kept in the manifest
# so nobody has to rediscover it.
CONVERTER_NOTES = {
    "CUSTOM": (
        "FlexRelu6 is only emitted when SELECT_TF_OPS is the sole op set, and "
        "then every op becomes Flex (the graph output adds a FlexIdentity). "
        "custom_flexrelu6_f32 is a builtin graph whose standalone RELU6 was "
        "swapped for that converter-made FlexRelu6 op, custom options included"),
    "RELU6": (
        "fused into the producing CONV_2D / DEPTHWISE_CONV_2D / FULLY_CONNECTED "
        "/ ADD / MUL; it stays a separate op only on a graph input"),
    "EXPAND_DIMS": "rewritten as RESHAPE when the input shape is static; kept with an unknown batch dim",
    "CONV_2D": "dilated conv2d (SPACE_TO_BATCH_ND + conv + BATCH_TO_SPACE_ND in TF) becomes one CONV_2D with dilation",
    "BATCH_MATMUL": "an explicit broadcast_to of an operand is folded into BATCH_MATMUL's own broadcasting",
    "FULLY_CONNECTED": "einsum over a rank-3 input becomes FULLY_CONNECTED with keep_num_dims",
    "DEQUANTIZE": (
        "int8 models: at the float output and in front of ops with no int8 "
        "kernel (POW, NON_MAX_SUPPRESSION_V5); float16 weights: on constants"),
    "int8": (
        "with TFLITE_BUILTINS_INT8 the converter still writes a pure float "
        "model, without error, when the graph's only op has no int8 kernel "
        "(FLOOR, SIN, COS, CUMSUM, CAST); such outputs are dropped"),
    "io_order": (
        "graph inputs/outputs are not in function-argument order (two-input "
        "functions usually come out reversed); representative data is keyed "
        "by signature input name for that reason"),
}


# --------------------------------------------------------------------------
# Model table
# --------------------------------------------------------------------------

@dataclass
class In:
    shape: Tuple[Optional[int], ...]
    dtype: tf.DType = tf.float32
    lo: float = -1.0
    hi: float = 1.0
    # Concrete shape used for data when `shape` has unknown dims.
    run_shape: Optional[Tuple[int, ...]] = None


@dataclass
class Entry:
    name: str
    build: Callable  # rng -> (fn, [In]) or rng -> (keras.Model, [In])
    int8: bool = True
    no_int8_reason: str = ""
    int8_io: bool = False  # also write <name>_int8io_int8.tflite
    f32: bool = True
    f32_atol: float = 1e-4
    post: Optional[Callable] = None  # bytes -> bytes rewrite of the f32 model
    note: str = ""
    # Ops the int8 conversion leaves in float (the converter's selective
    # quantization), so the int8 model holds DEQUANTIZE - op - QUANTIZE.
    float_ops: Tuple[str, ...] = ()
    # Single operators (by the name of their output tensor) left in float the
    # same way, where the op type also occurs in int8 elsewhere in the graph.
    float_nodes: Tuple[str, ...] = ()


MODELS: List[Entry] = []


def model(name, **kw):
    def register(build):
        MODELS.append(Entry(name=name, build=build, **kw))
        return build
    return register


def w(rng, *shape, scale=0.5):
    return tf.constant(rng.normal(0.0, scale, shape).astype(np.float32))


def fn(*ins):
    """Wraps a plain Python function into a tf.function over the given inputs."""
    def deco(body):
        names = list(inspect.signature(body).parameters)
        sig = [tf.TensorSpec(i.shape, i.dtype, name=n) for i, n in zip(ins, names)]
        return tf.function(body, input_signature=sig), list(ins)
    return deco


X = In((1, 8, 8, 4))  # default activation tensor


def activation(x, act):
    if act == "relu":
        return tf.nn.relu(x)
    if act == "relu6":
        return tf.nn.relu6(x)
    return x


# ---- convolution family ---------------------------------------------------

CONV_VARIANTS = [
    # name, kernel, stride, padding, dilation, activation
    ("same", 3, 1, "SAME", 1, "none"),
    ("valid_relu", 3, 1, "VALID", 1, "relu"),
    ("same_s2_relu6", 3, 2, "SAME", 1, "relu6"),
    ("valid_s2", 3, 2, "VALID", 1, "none"),
    ("dilated", 3, 1, "SAME", 2, "relu"),
    ("1x1", 1, 1, "VALID", 1, "none"),
]
for _v, _k, _s, _p, _d, _a in CONV_VARIANTS:
    def _conv(rng, k=_k, s=_s, p=_p, d=_d, a=_a):
        wt, b = w(rng, k, k, 4, 6), w(rng, 6, scale=0.1)

        @fn(X)
        def f(x):
            y = tf.nn.conv2d(x, wt, strides=s, padding=p, dilations=d) + b
            return activation(y, a)
        return f
    model(f"conv2d_{_v}", int8_io=(_v == "same"))(_conv)


DW_VARIANTS = [
    ("m1_relu6", 1, 1, "SAME", "relu6"),
    ("m2_valid_s2", 2, 2, "VALID", "none"),
]
for _v, _m, _s, _p, _a in DW_VARIANTS:
    def _dw(rng, m=_m, s=_s, p=_p, a=_a):
        wt, b = w(rng, 3, 3, 4, m), w(rng, 4 * m, scale=0.1)

        @fn(X)
        def f(x):
            y = tf.nn.depthwise_conv2d(x, wt, [1, s, s, 1], p) + b
            return activation(y, a)
        return f
    model(f"depthwise_conv2d_{_v}")(_dw)


@model("transpose_conv_s2")
def _(rng):
    wt, b = w(rng, 3, 3, 3, 4), w(rng, 3, scale=0.1)  # HWOI

    @fn(X)
    def f(x):
        return tf.nn.conv2d_transpose(x, wt, [1, 16, 16, 3], 2, "SAME") + b
    return f


FC_VARIANTS = [("none", "none"), ("relu", "relu"), ("relu6", "relu6")]
for _v, _a in FC_VARIANTS:
    def _fc(rng, a=_a):
        wt, b = w(rng, 16, 8), w(rng, 8, scale=0.1)

        @fn(In((1, 16)))
        def f(x):
            return activation(tf.matmul(x, wt) + b, a)
        return f
    model(f"fully_connected_{_v}")(_fc)


@model("fully_connected_keep_dims")
def _(rng):
    wt, b = w(rng, 16, 8), w(rng, 8, scale=0.1)

    @fn(In((1, 4, 16)))
    def f(x):
        return tf.einsum("bti,io->bto", x, wt) + b
    return f


@model("batch_matmul")
def _(rng):
    @fn(In((2, 3, 4)), In((2, 4, 5)))
    def f(a, b):
        return tf.matmul(a, b)
    return f


@model("batch_matmul_adj_y_broadcast")
def _(rng):
    @fn(In((2, 3, 4)), In((1, 5, 4)))
    def f(a, b):
        return tf.matmul(a, tf.broadcast_to(b, [2, 5, 4]), adjoint_b=True)
    return f


# ---- pooling / reductions --------------------------------------------------

@model("average_pool_2d_same")
def _(rng):
    @fn(X)
    def f(x):
        return tf.nn.avg_pool2d(x, 3, 2, "SAME")
    return f


@model("average_pool_2d_valid")
def _(rng):
    @fn(X)
    def f(x):
        return tf.nn.avg_pool2d(x, 2, 2, "VALID")
    return f


@model("max_pool_2d_same")
def _(rng):
    @fn(X)
    def f(x):
        return tf.nn.max_pool2d(x, 3, 2, "SAME")
    return f


@model("max_pool_2d_valid")
def _(rng):
    @fn(X)
    def f(x):
        return tf.nn.max_pool2d(x, 2, 2, "VALID")
    return f


@model("mean")
def _(rng):
    @fn(X)
    def f(x):
        return tf.reduce_mean(x, axis=[1, 2], keepdims=True)
    return f


@model("sum")
def _(rng):
    @fn(X)
    def f(x):
        return tf.reduce_sum(x, axis=2)
    return f


@model("cumsum")
def _(rng):
    @fn(In((1, 8, 4)))
    def f(x):
        return tf.cumsum(x, axis=1), tf.cumsum(x, axis=2, exclusive=True, reverse=True)
    return f


@model("arg_max")
def _(rng):
    @fn(X)
    def f(x):
        return tf.argmax(x, axis=3, output_type=tf.int32)
    return f


@model("topk_v2")
def _(rng):
    @fn(In((2, 16)))
    def f(x):
        v, i = tf.math.top_k(x, k=4)
        return v, i
    return f


# ---- elementwise binary ----------------------------------------------------

def positive(v, floor):
    """Keeps an operand in the op's domain for any input, including the
    uniform [-1, 1] data that comparison harnesses feed (a zero int8 divisor
    makes the reference refuse to run, a negative base gives NaN)."""
    return tf.abs(v) + floor


def binary(name, op, a=X, b=X, **kw):
    @model(name, **kw)
    def _(rng):
        @fn(a, b)
        def f(x, y):
            return op(x, y)
        return f


B4 = In((1, 1, 1, 4))
binary("add", tf.add, int8_io=True)
binary("add_broadcast_relu", lambda x, y: tf.nn.relu(x + y), b=B4)
binary("sub", tf.subtract)
binary("mul", tf.multiply)
binary("mul_broadcast", tf.multiply, b=B4)
binary("div", lambda x, y: x / positive(y, 0.5))
binary("maximum", tf.maximum)
binary("minimum", tf.minimum, b=B4)
binary("squared_difference", tf.math.squared_difference)
binary("pow", lambda x, y: tf.pow(positive(x, 0.1), y * 2.0))
binary("less", tf.less, b=B4)
binary("greater", tf.greater)
# Random floats are never equal; comparing against max(x, y) gives a real mix.
binary("equal", lambda x, y: tf.equal(x, tf.maximum(x, y)))
binary("select", lambda x, y: tf.compat.v1.where(tf.greater(x, y), x, y * 0.5))
binary("select_v2", lambda x, y: tf.where(tf.less(y, 0.0), x, y), b=B4)
binary("concatenation", lambda x, y: tf.concat([x, y], axis=3),
       b=In((1, 8, 8, 2)))
binary("pack", lambda x, y: tf.stack([x, y], axis=1))


# ---- elementwise unary -----------------------------------------------------

def unary(name, op, x=X, **kw):
    @model(name, **kw)
    def _(rng):
        @fn(x)
        def f(v):
            return op(v)
        return f


unary("relu", tf.nn.relu)
unary("logistic", tf.sigmoid)
unary("exp", tf.exp)
unary("floor", tf.floor, x=In((1, 8, 8, 4), lo=-4.0, hi=4.0))
unary("abs", tf.abs)
unary("sin", tf.sin, x=In((1, 8, 8, 4), lo=-4.0, hi=4.0))
unary("cos", tf.cos, x=In((1, 8, 8, 4), lo=-4.0, hi=4.0))
unary("sqrt", lambda v: tf.sqrt(positive(v, 0.1)))
unary("rsqrt", lambda v: tf.math.rsqrt(positive(v, 0.1)))
unary("leaky_relu", lambda v: tf.nn.leaky_relu(v, alpha=0.2))
unary("gelu", lambda v: tf.nn.gelu(v, approximate=False),
      x=In((1, 8, 8, 4), lo=-3.0, hi=3.0))
unary("gelu_tanh", lambda v: tf.nn.gelu(v, approximate=True),
      x=In((1, 8, 8, 4), lo=-3.0, hi=3.0))
unary("softmax", tf.nn.softmax, x=In((2, 10), lo=-4.0, hi=4.0))
unary("cast_f32_to_i32", lambda v: tf.cast(v, tf.int32),
      x=In((1, 8, 8, 4), lo=-8.0, hi=8.0))
unary("cast_i32_to_f32", lambda v: tf.cast(v, tf.float32) * 0.25,
      x=In((2, 8), tf.int32, 0, 100), int8=False,
      no_int8_reason="int32 input; nothing float to quantize")


@model("prelu")
def _(rng):
    keras.utils.set_random_seed(int(rng.integers(1 << 30)))
    inp = keras.Input((8, 8, 4), batch_size=1)
    layer = keras.layers.PReLU(shared_axes=[1, 2],
                               alpha_initializer=keras.initializers.RandomUniform(0.05, 0.5))
    return keras.Model(inp, layer(inp)), [X]


# ---- shape / data movement -------------------------------------------------

unary("reshape", lambda v: tf.reshape(v, [1, 16, 16]))
unary("transpose", lambda v: tf.transpose(v, [0, 3, 1, 2]))
# With a static shape the converter rewrites EXPAND_DIMS as RESHAPE; an unknown
# batch dimension keeps the real op.
unary("expand_dims", lambda v: tf.expand_dims(v, 1), x=In((None, 8, 4), run_shape=(1, 8, 4)))
unary("shape", lambda v: tf.shape(v), x=In((None, 6, 4), run_shape=(1, 6, 4)),
      int8=False, no_int8_reason="SHAPE output is int32; the graph has no float math")
unary("broadcast_to", lambda v: tf.broadcast_to(v, [2, 3, 4]), x=In((1, 1, 4)))
unary("strided_slice", lambda v: v[:, 1:7:2, ::-1, 1:])
unary("strided_slice_shrink", lambda v: v[:, 2, ..., 1:3])
unary("slice", lambda v: tf.slice(v, [0, 1, 2, 0], [1, 4, 3, 4]))
unary("split", lambda v: tuple(tf.split(v, 2, axis=3)))
unary("split_v", lambda v: tuple(tf.split(v, [1, 3], axis=3)))
unary("pad", lambda v: tf.pad(v, [[0, 0], [1, 2], [2, 1], [0, 0]]))
unary("padv2", lambda v: tf.pad(v, [[0, 0], [1, 1], [0, 2], [0, 0]], constant_values=0.5))
unary("depth_to_space", lambda v: tf.nn.depth_to_space(v, 2), x=In((1, 4, 4, 8)))
unary("space_to_batch_nd", lambda v: tf.space_to_batch_nd(v, [2, 2], [[1, 1], [0, 2]]))
unary("batch_to_space_nd", lambda v: tf.batch_to_space(v, [2, 2], [[0, 1], [1, 0]]),
      x=In((4, 4, 4, 4)))
unary("resize_bilinear", lambda v: tf.image.resize(v, [12, 16], method="bilinear"))
unary("resize_bilinear_align_corners",
      lambda v: tf.compat.v1.image.resize_bilinear(v, [15, 15], align_corners=True))
unary("resize_nearest_neighbor", lambda v: tf.image.resize(v, [16, 12], method="nearest"))
# Resize variants: each option set, up and down, factors 2, 3, 4 and 8 (the
# int8 factors 2, 4 and 8 without align_corners run as a convolution),
# non-square images, and a size computed from the input's shape.
_v1_bilinear = tf.compat.v1.image.resize_bilinear
_v1_nearest = tf.compat.v1.image.resize_nearest_neighbor
RESIZE_VARIANTS = [
    # name, input, size, resize function (v, size) -> image
    ("bilinear_x2", (1, 8, 8, 4), (16, 16), lambda v, s: _v1_bilinear(v, s)),
    ("bilinear_x2_half_pixel", (1, 6, 5, 4), (12, 10), lambda v, s: tf.image.resize(v, s, "bilinear")),
    ("bilinear_x4", (1, 5, 7, 4), (20, 28), lambda v, s: _v1_bilinear(v, s)),
    ("bilinear_x4_half_pixel", (1, 4, 4, 8), (16, 16), lambda v, s: tf.image.resize(v, s, "bilinear")),
    ("bilinear_x8", (1, 3, 4, 3), (24, 32), lambda v, s: _v1_bilinear(v, s)),
    ("bilinear_x8_half_pixel", (2, 4, 3, 3), (32, 24), lambda v, s: tf.image.resize(v, s, "bilinear")),
    ("bilinear_x3_half_pixel", (1, 5, 6, 4), (15, 18), lambda v, s: tf.image.resize(v, s, "bilinear")),
    ("bilinear_x2_align_corners", (1, 8, 8, 4), (16, 16), lambda v, s: _v1_bilinear(v, s, align_corners=True)),
    ("bilinear_down_half_pixel", (1, 9, 8, 4), (4, 3), lambda v, s: tf.image.resize(v, s, "bilinear")),
    ("bilinear_down_align_corners", (1, 9, 8, 4), (5, 3), lambda v, s: _v1_bilinear(v, s, align_corners=True)),
    ("bilinear_down", (1, 9, 8, 4), (3, 5), lambda v, s: _v1_bilinear(v, s)),
    ("nearest_x2", (1, 8, 8, 4), (16, 16), lambda v, s: _v1_nearest(v, s)),
    ("nearest_x3_half_pixel", (1, 5, 6, 4), (15, 18), lambda v, s: tf.image.resize(v, s, "nearest")),
    ("nearest_x4_align_corners", (1, 4, 5, 4), (16, 20), lambda v, s: _v1_nearest(v, s, align_corners=True)),
    ("nearest_x8", (1, 3, 4, 3), (24, 32), lambda v, s: _v1_nearest(v, s)),
    ("nearest_up_half_pixel", (1, 2, 2, 4), (3, 5), lambda v, s: tf.image.resize(v, s, "nearest")),
    ("nearest_down", (1, 9, 8, 4), (4, 3), lambda v, s: _v1_nearest(v, s)),
    ("nearest_down_align_corners", (1, 9, 8, 4), (5, 3), lambda v, s: _v1_nearest(v, s, align_corners=True)),
]
for _n, _shape, _size, _op in RESIZE_VARIANTS:
    unary(f"resize_{_n}", lambda v, size=_size, op=_op: op(v, size), x=In(_shape))
# The size as a computed tensor: twice the input's height and width, taken
# from its shape at run time (height and width are unknown, so nothing folds).
unary("resize_bilinear_computed_size", lambda v: _v1_bilinear(v, tf.shape(v)[1:3] * 2),
      x=In((1, None, None, 4), run_shape=(1, 6, 4, 4)))
unary("resize_nearest_computed_size", lambda v: _v1_nearest(v, tf.shape(v)[1:3] * 2),
      x=In((1, None, None, 4), run_shape=(1, 6, 4, 4)))
unary("gather", lambda v: tf.gather(v, [3, 0, 7, 7, 1], axis=1))
unary("gather_nd", lambda v: tf.gather_nd(v, [[0, 1], [3, 4], [2, 2]]), x=In((4, 5, 3)))


@model("gather_dynamic_indices")
def _(rng):
    @fn(In((2, 6, 4)), In((3,), tf.int32, 0, 6))
    def f(params, idx):
        return tf.gather(params, idx, axis=1)
    return f


@model("non_max_suppression_v5")
def _(rng):
    @fn(In((10, 4), lo=0.0, hi=1.0), In((10,), lo=0.0, hi=1.0))
    def f(boxes, scores):
        # Boxes as (y1, x1, y2, x2) with positive extent so overlaps are real.
        corners = tf.concat([boxes[:, :2] * 0.5, boxes[:, :2] * 0.5 + 0.2 + boxes[:, 2:] * 0.3], 1)
        idx, sc, n = tf.raw_ops.NonMaxSuppressionV5(
            boxes=corners, scores=scores, max_output_size=5, iou_threshold=0.4,
            score_threshold=0.2, soft_nms_sigma=0.0, pad_to_max_output_size=True)
        return idx, sc, n
    return f


# ---- recurrent -------------------------------------------------------------

@model("unidirectional_sequence_lstm")
def _(rng):
    keras.utils.set_random_seed(int(rng.integers(1 << 30)))
    inp = keras.Input((5, 4), batch_size=1)
    return keras.Model(inp, keras.layers.LSTM(6, return_sequences=True)(inp)), [In((1, 5, 4))]


# Selection variants: another axis and rank, the int64 arg-max output the
# converter writes by default, and top-1 over a rank-3 input.
@model("arg_max_axis1")
def _(rng):
    @fn(In((2, 5, 3)))
    def f(x):
        return tf.argmax(x, axis=1, output_type=tf.int32)
    return f


@model("arg_max_int64")
def _(rng):
    @fn(In((2, 6)))
    def f(x):
        return tf.argmax(x, axis=-1)
    return f


@model("topk_v2_rank3_k1")
def _(rng):
    @fn(In((2, 3, 7)))
    def f(x):
        v, i = tf.math.top_k(x, k=1)
        return v, i
    return f


# Sequence LSTM variants: time-major, several batch sizes, odd and even
# sequence lengths (the runtime's LSTM is float32 only).
LSTM_VARIANTS = [
    # name, time, batch, features, units, time_major
    ("time_major", 5, 3, 4, 6, True),
    ("batch3_len7", 7, 3, 4, 5, False),
    ("batch2_len4", 4, 2, 3, 8, False),
    ("len1", 1, 2, 4, 6, False),
]
for _v, _t, _b, _f, _u, _tm in LSTM_VARIANTS:
    def _lstm(rng, t=_t, b=_b, f=_f, u=_u, tm=_tm):
        keras.utils.set_random_seed(int(rng.integers(1 << 30)))
        shape = (b, f) if tm else (t, f)
        inp = keras.Input(shape, batch_size=t if tm else b)
        out = keras.layers.LSTM(u, return_sequences=True, time_major=tm)(inp)
        return keras.Model(inp, out), [In(((t, b, f) if tm else (b, t, f)))]
    model(f"unidirectional_sequence_lstm_{_v}", int8=False,
          no_int8_reason="the sequence LSTM runs float32 only")(_lstm)


def bidirectional_lstm_rewrite(model_bytes, merge_outputs):
    """Fuses a converted Bidirectional(LSTM) into one BIDIRECTIONAL_SEQUENCE_LSTM.

    The converter writes two UNIDIRECTIONAL_SEQUENCE_LSTM ops, the backward one
    between two REVERSE_V2 ops, and (merged) a CONCATENATION. The fused op
    computes the same thing: the forward op's weights and states, the backward
    op's, and the graph's own outputs, so the reference interpreter checks it
    against the TensorFlow graph like any converted model.
    """
    from tensorflow.lite.python import schema_py_generated as schema
    import flatbuffers

    m = schema.ModelT.InitFromPackedBuf(bytearray(model_bytes), 0)
    sg = m.subgraphs[0]

    def code(op):
        oc = m.operatorCodes[op.opcodeIndex]
        return max(oc.builtinCode, oc.deprecatedBuiltinCode)

    lstms = [op for op in sg.operators if code(op) == BuiltinOperator.UNIDIRECTIONAL_SEQUENCE_LSTM]
    assert len(lstms) == 2, "expected two sequence LSTMs"
    fw = next(op for op in lstms if op.inputs[0] == sg.inputs[0])
    bw = next(op for op in lstms if op is not fw)
    ins = ([int(sg.inputs[0])] + [int(i) for i in fw.inputs[1:18]] + [int(i) for i in bw.inputs[1:18]] +
           [int(fw.inputs[18]), int(fw.inputs[19]), int(bw.inputs[18]), int(bw.inputs[19])] + [-1] * 9)
    uni = fw.builtinOptions
    opts = schema.BidirectionalSequenceLSTMOptionsT()
    opts.fusedActivationFunction = uni.fusedActivationFunction
    opts.cellClip, opts.projClip = uni.cellClip, uni.projClip
    opts.mergeOutputs, opts.timeMajor = merge_outputs, bool(uni.timeMajor)
    oc = schema.OperatorCodeT()
    oc.builtinCode = oc.deprecatedBuiltinCode = BuiltinOperator.BIDIRECTIONAL_SEQUENCE_LSTM
    oc.version = 1
    m.operatorCodes.append(oc)
    op = schema.OperatorT()
    op.opcodeIndex = len(m.operatorCodes) - 1
    op.inputs = ins
    op.outputs = [int(o) for o in sg.outputs]
    op.builtinOptionsType = schema.BuiltinOptions.BidirectionalSequenceLSTMOptions
    op.builtinOptions = opts
    sg.operators = [op]
    b = flatbuffers.Builder(1024)
    b.Finish(m.Pack(b), file_identifier=b"TFL3")
    return bytes(b.Output())


# The reference interpreter is not a dependable oracle for the fused op
# beyond this one form: with merged outputs and more than one batch row its
# rows after the first differ from the TensorFlow graph (by 0.02 to 0.8, run
# to run), and with separate outputs its signature runner (used below to
# verify) differs from the graph while a plain invocation agrees. The library
# agrees with the graph within 1e-7 in all of them. Several batch rows and
# separate outputs are checked against a double-precision model in
# tests/test_sequence_lstm.cpp.
for _v, _merge, _batch in (("merged", True, 1),):
    def _bilstm(rng, merge=_merge, batch=_batch):
        keras.utils.set_random_seed(int(rng.integers(1 << 30)))
        inp = keras.Input((5, 4), batch_size=batch)
        layer = keras.layers.LSTM(6, return_sequences=True)
        out = keras.layers.Bidirectional(layer, merge_mode="concat" if merge else None)(inp)
        return keras.Model(inp, out), [In((batch, 5, 4))]
    model(f"bidirectional_sequence_lstm_{_v}", int8=False,
          no_int8_reason="the sequence LSTM runs float32 only",
          post=lambda buf, merge=_merge: bidirectional_lstm_rewrite(buf, merge),
          note="Bidirectional(LSTM) as converted, fused into one BIDIRECTIONAL_SEQUENCE_LSTM")(_bilstm)


# NON_MAX_SUPPRESSION_V5 on its own: boxes straight from the input, so their
# corners come in either order; tie-free random scores.
NMS_VARIANTS = [
    # name, boxes, max_output_size, iou_threshold, score_threshold, soft_nms_sigma
    ("hard", 12, 5, 0.3, 0.2, 0.0),
    ("soft", 12, 6, 0.6, 0.1, 0.5),
    ("max_above_count", 8, 12, 0.4, 0.0, 0.0),
    ("no_threshold", 10, 4, 0.5, -1.0, 0.0),
]
for _v, _n, _m, _iou, _st, _sig in NMS_VARIANTS:
    def _nms(rng, n=_n, m=_m, iou=_iou, st=_st, sig=_sig):
        @fn(In((n, 4), lo=0.0, hi=1.0), In((n,), lo=0.0, hi=1.0))
        def f(boxes, scores):
            idx, sc, count = tf.raw_ops.NonMaxSuppressionV5(
                boxes=boxes, scores=scores, max_output_size=m, iou_threshold=iou,
                score_threshold=st, soft_nms_sigma=sig, pad_to_max_output_size=True)
            return idx, sc, count
        return f
    model(f"non_max_suppression_v5_{_v}", int8=False,
          no_int8_reason="NON_MAX_SUPPRESSION_V5 is float32 only")(_nms)


# ---- the one custom op -----------------------------------------------------

def flex_relu6_rewrite(model_bytes):
    """Turns the standalone RELU6 of a converted model into CUSTOM "FlexRelu6".

    The converter only emits FlexRelu6 when every op goes through the select-TF
    path (it then also adds a FlexIdentity the runtime does not know), so the
    custom op is transplanted, options included, from such a conversion into an
    otherwise builtin graph.
    """
    from tensorflow.lite.python import schema_py_generated as schema
    import flatbuffers

    class Only(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([1, 4], tf.float32)])
        def __call__(self, x):
            return tf.nn.relu6(x)
    donor_mod = Only()
    c = tf.lite.TFLiteConverter.from_concrete_functions(
        [donor_mod.__call__.get_concrete_function()], donor_mod)
    c.target_spec.supported_ops = [tf.lite.OpsSet.SELECT_TF_OPS]
    donor = schema.ModelT.InitFromPackedBuf(bytearray(c.convert()), 0)
    flex_code = next(oc for oc in donor.operatorCodes if oc.customCode == b"FlexRelu6")
    flex_op = next(op for op in donor.subgraphs[0].operators
                   if donor.operatorCodes[op.opcodeIndex] is flex_code)

    m = schema.ModelT.InitFromPackedBuf(bytearray(model_bytes), 0)
    relu6 = [i for i, oc in enumerate(m.operatorCodes)
             if max(oc.builtinCode, oc.deprecatedBuiltinCode) == BuiltinOperator.RELU6]
    assert len(relu6) == 1, "expected exactly one RELU6 op code"
    oc = m.operatorCodes[relu6[0]]
    oc.builtinCode = oc.deprecatedBuiltinCode = BuiltinOperator.CUSTOM
    oc.customCode = b"FlexRelu6"
    oc.version = 1
    for op in m.subgraphs[0].operators:
        if op.opcodeIndex == relu6[0]:
            op.builtinOptionsType, op.builtinOptions = 0, None
            op.customOptions = list(flex_op.customOptions)
            op.customOptionsFormat = flex_op.customOptionsFormat
    b = flatbuffers.Builder(1024)
    b.Finish(m.Pack(b), file_identifier=b"TFL3")
    return bytes(b.Output())


@model("custom_flexrelu6", int8=False, post=flex_relu6_rewrite,
       no_int8_reason="Flex ops run TensorFlow kernels on float tensors",
       note="CUSTOM FlexRelu6 transplanted from a SELECT_TF_OPS conversion; "
            "the reference interpreter has no Flex delegate, tools/reference_run.py "
            "maps it back to builtin RELU6")
def _(rng):
    wt = w(rng, 4, 6)

    @fn(In((1, 4), lo=-4.0, hi=4.0))
    def f(x):
        # RELU6 right on the graph input so the converter cannot fuse it.
        return tf.matmul(tf.nn.relu6(x), wt)
    return f


# ---- fp16 weights: DEQUANTIZE on constants --------------------------------

@model("dequantize_fp16_weights", int8=False, f32_atol=2e-3,
       no_int8_reason="fp16 weight storage is a float-model feature",
       note="float16 weights expanded by DEQUANTIZE at load time")
def _(rng):
    wt, b = w(rng, 3, 3, 4, 6), w(rng, 6, scale=0.1)

    @fn(X)
    def f(x):
        return tf.nn.conv2d(x, wt, 1, "SAME") + b
    return f


# ---- small networks --------------------------------------------------------

def _init(rng):
    keras.utils.set_random_seed(int(rng.integers(1 << 30)))
    return dict(kernel_initializer="he_normal",
                bias_initializer=keras.initializers.RandomNormal(0.0, 0.05))


@model("mobilenet_v1_tiny", int8_io=True)
def _(rng):
    L, kw = keras.layers, _init(rng)
    x = inp = keras.Input((32, 32, 3), batch_size=1)
    x = L.Conv2D(8, 3, strides=2, padding="same", activation="relu6", **kw)(x)
    for filters, stride in [(16, 1), (32, 2), (32, 1), (64, 2)]:
        x = L.DepthwiseConv2D(3, strides=stride, padding="same", activation="relu6",
                              depthwise_initializer="he_normal",
                              bias_initializer=kw["bias_initializer"])(x)
        x = L.Conv2D(filters, 1, activation="relu6", **kw)(x)
    x = L.GlobalAveragePooling2D()(x)
    x = L.Dense(10, **kw)(x)
    return keras.Model(inp, L.Softmax()(x)), [In((1, 32, 32, 3))]


@model("mobilenet_v2_tiny")
def _(rng):
    L, kw = keras.layers, _init(rng)

    def block(x, expand, out, stride):
        c = x.shape[-1]
        y = L.Conv2D(c * expand, 1, activation="relu6", **kw)(x)
        y = L.DepthwiseConv2D(3, strides=stride, padding="same", activation="relu6",
                              depthwise_initializer="he_normal",
                              bias_initializer=kw["bias_initializer"])(y)
        y = L.Conv2D(out, 1, **kw)(y)  # linear bottleneck
        return L.Add()([x, y]) if stride == 1 and c == out else y

    x = inp = keras.Input((32, 32, 3), batch_size=1)
    x = L.Conv2D(8, 3, strides=2, padding="same", activation="relu6", **kw)(x)
    x = block(x, 1, 8, 1)
    x = block(x, 4, 12, 2)
    x = block(x, 4, 12, 1)
    x = block(x, 4, 16, 2)
    x = block(x, 4, 16, 1)
    x = L.Conv2D(64, 1, activation="relu6", **kw)(x)
    x = L.GlobalAveragePooling2D()(x)
    x = L.Dense(10, **kw)(x)
    return keras.Model(inp, L.Softmax()(x)), [In((1, 32, 32, 3))]


@model("detector_tiny", int8_io=True)
def _(rng):
    L, kw = keras.layers, _init(rng)
    x = inp = keras.Input((32, 32, 3), batch_size=1)
    x = L.Conv2D(8, 3, strides=2, padding="same", activation="relu", **kw)(x)
    x = L.ZeroPadding2D(((0, 1), (0, 1)))(x)
    x = L.MaxPooling2D(3, strides=2)(x)                      # 8x8
    a = L.Conv2D(8, 1, activation="relu", **kw)(x)
    b = L.Conv2D(8, 3, padding="same", activation="relu", **kw)(x)
    x = L.Concatenate()([a, b])
    x = L.MaxPooling2D(2)(x)                                 # 4x4
    x = L.Conv2D(16, 3, padding="same", activation="relu", **kw)(x)
    boxes = L.Reshape((-1, 4))(L.Conv2D(2 * 4, 1, **kw)(x))  # 2 anchors per cell
    scores = L.Reshape((-1, 3))(L.Conv2D(2 * 3, 1, activation="sigmoid", **kw)(x))
    return keras.Model(inp, [boxes, scores]), [In((1, 32, 32, 3))]


@model("detector_backbone", int8_io=True)
def _(rng):
    # The detector above without the score head's sigmoid: the backbone and
    # both heads as raw outputs, so it needs no activation operator.
    L, kw = keras.layers, _init(rng)
    x = inp = keras.Input((32, 32, 3), batch_size=1)
    x = L.Conv2D(8, 3, strides=2, padding="same", activation="relu", **kw)(x)
    x = L.ZeroPadding2D(((0, 1), (0, 1)))(x)
    x = L.MaxPooling2D(3, strides=2)(x)                      # 8x8
    a = L.Conv2D(8, 1, activation="relu", **kw)(x)
    b = L.Conv2D(8, 3, padding="same", activation="relu", **kw)(x)
    x = L.Concatenate()([a, b])
    x = L.MaxPooling2D(2)(x)                                 # 4x4
    x = L.Conv2D(16, 3, padding="same", activation="relu", **kw)(x)
    boxes = L.Reshape((-1, 4))(L.Conv2D(2 * 4, 1, **kw)(x))
    scores = L.Reshape((-1, 3))(L.Conv2D(2 * 3, 1, **kw)(x))
    return keras.Model(inp, [boxes, scores]), [In((1, 32, 32, 3))]


# ---- fused int8 chains ------------------------------------------------------
# SiLU (LOGISTIC then MUL by the same input), DEQUANTIZE - EXP or SQRT -
# QUANTIZE, and DEQUANTIZE, DEQUANTIZE, (EXP), POW, QUANTIZE, each with cases
# that must stay unfused.

unary("silu", lambda v: v * tf.sigmoid(v), x=In((1, 8, 8, 4), lo=-4.0, hi=4.0), int8_io=True)
unary("silu_swapped", lambda v: tf.sigmoid(v) * v, x=In((1, 8, 8, 4), lo=-4.0, hi=4.0), f32=False,
      note="MUL operands mirrored: LOGISTIC output first")
unary("silu_shared", lambda v: v * tf.sigmoid(v) + tf.sigmoid(v), x=In((1, 8, 8, 4), lo=-4.0, hi=4.0),
      f32=False, note="the LOGISTIC output has a second reader after the MUL")
unary("exp_chain", lambda v: tf.exp(v * 0.5) * 0.25, f32=False, float_ops=("EXP",))
unary("sqrt_chain", lambda v: tf.sqrt(tf.abs(v) * 2.0 + 0.1) * 0.5, f32=False, float_ops=("SQRT",))


@model("exp_chain_output", f32=False, float_ops=("EXP",),
       note="the EXP result is also a graph output, which breaks the chain")
def _(rng):
    @fn(X)
    def f(v):
        e = tf.exp(v * 0.5)
        return e * 0.25, e
    return f


binary("pow_chain", lambda x, y: tf.pow(positive(x, 0.1), y * 1.5) * 0.5, f32=False)
binary("pow_exp_chain", lambda x, y: tf.pow(positive(x, 0.1), tf.exp(y * 0.5)) * 0.5, f32=False,
       float_ops=("EXP",))


@model("pow_chain_output", f32=False, note="the POW result is also a graph output, which breaks the chain")
def _(rng):
    @fn(X, X)
    def f(x, y):
        p = tf.pow(positive(x, 0.1), y * 1.5)
        return p * 0.5, p
    return f


# ---- integer and bool paths of the comparison, selection and cast ops -------

I64 = In((2, 8), tf.int64, 0, 100)
I32 = In((2, 8), tf.int32, 0, 100)
BOOL = In((2, 8), tf.bool, 0, 2)
binary("less_int64", lambda x, y: tf.less(x - 50, y), a=I64, b=I64, int8=False,
       no_int8_reason="int64 inputs; nothing float to quantize")
binary("greater_int32", tf.greater, a=I32, b=I32, int8=False,
       no_int8_reason="int32 inputs; nothing float to quantize")
binary("equal_int32", tf.equal, a=I32, b=In((1, 8), tf.int32, 0, 100), int8=False,
       no_int8_reason="int32 inputs; nothing float to quantize")


@model("select_int32", int8=False, no_int8_reason="int32 choices; nothing float to quantize")
def _(rng):
    @fn(BOOL, I32, I32)
    def f(c, x, y):
        return tf.where(c, x, y)
    return f


unary("cast_bool_to_f32", lambda v: tf.cast(v, tf.float32), x=BOOL, int8=False,
      no_int8_reason="bool input; nothing float to quantize")
unary("cast_f32_to_i64", lambda v: tf.cast(v, tf.int64), x=In((1, 8, 8, 4), lo=-8.0, hi=8.0), int8=False,
      no_int8_reason="int64 output; the graph has no float math to quantize")
unary("cast_i32_to_i64", lambda v: tf.cast(v, tf.int64), x=I32, int8=False,
      no_int8_reason="int32 input; nothing float to quantize")


# ---- data movement variants ------------------------------------------------
# Ranks, negative axes, every STRIDED_SLICE mask, and TRANSPOSE permutations
# that take each int8 path (block copies, pixel shuffle, loops, the walk).

R6 = In((2, 3, 2, 2, 4, 5))
unary("transpose_rank2", lambda v: tf.transpose(v, [1, 0]), x=In((6, 5)))
unary("transpose_rank3_201", lambda v: tf.transpose(v, [2, 0, 1]), x=In((3, 4, 5)))
unary("transpose_rank3_120", lambda v: tf.transpose(v, [1, 2, 0]), x=In((3, 4, 5)))
unary("transpose_rank3_021", lambda v: tf.transpose(v, [0, 2, 1]), x=In((3, 4, 5)))
unary("transpose_rank4_0213", lambda v: tf.transpose(v, [0, 2, 1, 3]), x=In((2, 3, 4, 5)))
unary("transpose_rank4_0231", lambda v: tf.transpose(v, [0, 2, 3, 1]), x=In((2, 3, 4, 5)))
unary("transpose_rank4_3102", lambda v: tf.transpose(v, [3, 1, 0, 2]), x=In((2, 3, 4, 5)))
unary("transpose_rank5", lambda v: tf.transpose(v, [4, 2, 0, 3, 1]), x=In((2, 3, 2, 4, 3)))
unary("transpose_rank6_013245", lambda v: tf.transpose(v, [0, 1, 3, 2, 4, 5]), x=R6)
unary("transpose_rank6_pixel_shuffle", lambda v: tf.transpose(v, [0, 1, 4, 2, 5, 3]), x=R6)
unary("transpose_rank6_reverse", lambda v: tf.transpose(v, [5, 4, 3, 2, 1, 0]), x=R6)

unary("split_rank1", lambda v: tuple(tf.split(v, 4, axis=0)), x=In((8,)))
unary("split_3_axis1", lambda v: tuple(tf.split(v, 3, axis=1)), x=In((2, 6, 4)))
unary("split_axis_neg1", lambda v: tuple(tf.split(v, 2, axis=-1)), x=In((2, 4, 6)))
unary("split_4_axis0", lambda v: tuple(tf.split(v, 4, axis=0)), x=In((4, 3)))
unary("split_v_rest", lambda v: tuple(tf.split(v, [1, -1, 2], axis=1)), x=In((2, 7, 3)))
unary("split_v_axis_neg1", lambda v: tuple(tf.split(v, [2, 5, 3], axis=-1)), x=In((3, 10)))
unary("split_v_rank4_axis0", lambda v: tuple(tf.split(v, [3, 1], axis=0)), x=In((4, 2, 3, 2)))

unary("slice_rank1", lambda v: tf.slice(v, [2], [5]), x=In((10,)))
unary("slice_rank2_to_end", lambda v: tf.slice(v, [1, 0], [-1, -1]), x=In((3, 4)))
unary("slice_inner_block", lambda v: tf.slice(v, [1, 0, 0], [2, 8, 8]), x=In((4, 8, 8)))
unary("slice_three_slots", lambda v: tf.slice(v, [1, 2, 1], [1, 3, 3]), x=In((3, 6, 5)))
unary("slice_rank5", lambda v: tf.slice(v, [1, 0, 1, 0, 0], [1, 3, 2, 2, -1]), x=In((2, 3, 4, 3, 2)))


def ss(begin, end, strides, **masks):
    return lambda v: tf.strided_slice(v, begin, end, strides, **masks)


SS = In((5, 6, 4))
unary("strided_slice_begin_mask", ss([2, 1, 0], [4, 5, 4], [1, 2, 1], begin_mask=1), x=SS)
unary("strided_slice_end_mask", ss([1, 1, 1], [3, 2, 3], [1, 1, 2], end_mask=2), x=SS)
unary("strided_slice_shrink_mask", ss([1, 0, 2], [2, 6, 3], [1, 1, 1], shrink_axis_mask=5), x=SS)
unary("strided_slice_ellipsis_mask", ss([0, 1], [0, 3], [1, 1], ellipsis_mask=1), x=SS)
unary("strided_slice_new_axis_mask", ss([0, 0, 1], [0, 4, 3], [1, 1, 1], new_axis_mask=1), x=SS)
unary("strided_slice_negative", ss([-1, -2, 3], [0, -6, 0], [-2, -1, -1]), x=SS)
unary("strided_slice_masks_combined",
      ss([3, 1, 1], [0, 6, 0], [-1, 2, 1], begin_mask=1, end_mask=5, shrink_axis_mask=4), x=SS)
unary("strided_slice_end_past", ss([0, 2], [100, 100], [3, 1]), x=In((10, 5)))
unary("strided_slice_rank1", ss([1], [9], [2]), x=In((10,)))
unary("strided_slice_rank4", ss([0, 1, 0, 1], [1, 7, 8, 4], [1, 3, 2, 2], end_mask=4), x=X)

unary("gather_axis0", lambda v: tf.gather(v, [4, 0, 2], axis=0), x=In((5, 3)))
unary("gather_axis_neg1_rank2_indices", lambda v: tf.gather(v, [[0, 5], [3, 3]], axis=-1), x=In((2, 3, 6)))
unary("gather_axis3", lambda v: tf.gather(v, [3, 1], axis=3), x=X)
unary("gather_scalar_index", lambda v: tf.gather(v, 2, axis=1), x=In((2, 4, 3)))


@model("gather_batch_dims")
def _(rng):
    @fn(In((2, 5, 3)))
    def f(v):
        return tf.gather(v, [[4, 0, 1, 1], [2, 3, 0, 4]], axis=1, batch_dims=1)
    return f


unary("gather_nd_full_depth", lambda v: tf.gather_nd(v, [[0, 1, 2], [3, 4, 0]]), x=In((4, 5, 3)))
unary("gather_nd_depth1", lambda v: tf.gather_nd(v, [[1], [3], [0]]), x=In((4, 5, 3)))
unary("gather_nd_tuple_grid", lambda v: tf.gather_nd(v, [[[0, 1], [1, 0]], [[1, 2], [0, 2]]]), x=In((2, 3, 4)))


def pack3(name, axis, shape):
    @model(name)
    def _(rng):
        @fn(In(shape), In(shape), In(shape))
        def f(a, b, c):
            return tf.stack([a, b, c], axis=axis)
        return f


pack3("pack_axis0", 0, (2, 3, 4))
pack3("pack_axis1", 1, (2, 3, 4))
pack3("pack_axis2", 2, (2, 3, 4))
pack3("pack_axis3", 3, (2, 3, 4))
pack3("pack_axis_neg2", -2, (2, 3, 4))
pack3("pack_rank1", 1, (5,))

unary("broadcast_to_repeat_inner", lambda v: tf.broadcast_to(v, [3, 4]), x=In((3, 1)))
unary("broadcast_to_three_levels", lambda v: tf.broadcast_to(v, [2, 3, 4]), x=In((1, 3, 1)))
unary("broadcast_to_rank5", lambda v: tf.broadcast_to(v, [2, 2, 3, 2, 3]), x=In((1, 3, 1, 3)))

unary("space_to_batch_nd_no_pad", lambda v: tf.space_to_batch_nd(v, [2, 2], [[0, 0], [0, 0]]), x=In((1, 4, 4, 3)))
unary("space_to_batch_nd_3x2", lambda v: tf.space_to_batch_nd(v, [3, 2], [[2, 1], [1, 1]]), x=In((2, 3, 4, 2)))
unary("batch_to_space_nd_no_crop", lambda v: tf.batch_to_space(v, [2, 2], [[0, 0], [0, 0]]), x=In((4, 2, 2, 3)))
unary("batch_to_space_nd_3x2", lambda v: tf.batch_to_space(v, [3, 2], [[1, 2], [0, 1]]), x=In((12, 3, 2, 2)))
unary("depth_to_space_block3", lambda v: tf.nn.depth_to_space(v, 3), x=In((2, 2, 3, 18)))

unary("cumsum_exclusive", lambda v: tf.cumsum(v, axis=1, exclusive=True), x=In((3, 5)))
unary("cumsum_reverse", lambda v: tf.cumsum(v, axis=0, reverse=True), x=In((4, 3)))
unary("cumsum_exclusive_reverse_neg_axis", lambda v: tf.cumsum(v, axis=-1, exclusive=True, reverse=True),
      x=In((2, 3, 6)))
unary("cumsum_rank1", lambda v: tf.cumsum(v, axis=0), x=In((9,)))


# ---- layer normalisation over the last axis ---------------------------------
# Written out op by op, the normalisation converts to the MEAN, RESHAPE,
# SQUARED_DIFFERENCE, MEAN, ADD, RSQRT, MUL, SUB, RESHAPE, MUL, RESHAPE, ADD
# (MUL, ADD) chain that the runtime fuses. tf_keras LayerNormalization itself
# converts to a different chain (TRANSPOSE, MEAN, SQUARED_DIFFERENCE, MEAN, ADD,
# RSQRT, MUL, MUL, SUB, ADD, TRANSPOSE), kept as layer_norm_keras.

def layer_norm_ops(x, gamma=None, beta=None, eps=1e-3):
    lead = tuple(x.shape[:-1])
    m = tf.reduce_mean(x, -1)
    var = tf.reduce_mean(tf.math.squared_difference(x, tf.reshape(m, lead + (1,))), -1)
    r = tf.math.rsqrt(var + eps)
    shift = tf.zeros(lead) - m * r
    y = x * tf.reshape(r, lead + (1,)) + tf.reshape(shift, lead + (1,))
    return y if gamma is None else y * gamma + beta


def layer_norm_model(name, shape, affine=True, eps=1e-3, after=None, **kw):
    @model(name, f32=False, **kw)
    def _(rng):
        length = shape[-1]
        gamma = rng.uniform(0.5, 1.5, length).astype(np.float32) if affine else None
        beta = rng.uniform(-0.5, 0.5, length).astype(np.float32) if affine else None

        @fn(In(shape))
        def f(x):
            y = layer_norm_ops(x, gamma, beta, eps)
            return y if after is None else after(y)
        return f


layer_norm_model("layer_norm_affine_16", (1, 4, 16))
layer_norm_model("layer_norm_affine_48", (2, 3, 48), eps=1e-5)
layer_norm_model("layer_norm_plain_32", (1, 5, 32), affine=False)
layer_norm_model("layer_norm_result_reused", (1, 4, 16), after=lambda y: tf.concat([y * 0.5, y], -1),
                 note="the normalised result is read twice, so the affine part stays outside the group")


@model("layer_norm_keras", f32=False)
def _(rng):
    x = inp = keras.Input((4, 16), batch_size=1)
    return keras.Model(inp, keras.layers.LayerNormalization()(x)), [In((1, 4, 16))]


# ---- self-attention and transformer blocks ----------------------------------
# Shapes: sequence ATT_S, model width ATT_D, ATT_H heads of ATT_K. In int8 the
# converter moves a scalar MUL up to the operator that produced its operand
# (through RESHAPE and TRANSPOSE, and into a FULLY_CONNECTED's weights), merges
# consecutive TRANSPOSEs and drops RESHAPEs that broadcasting makes redundant,
# so the chains below are written around that:
#  * attention_relu_qk: fully int8. Per-head projections as one BATCH_MATMUL
#    against a (1, H, D, K) constant give the head layout directly; the ReLU
#    keeps the scaling MULs after it and makes every operand of the chain
#    non-negative (zero point -128). Converts to MUL, MUL, TRANSPOSE(0,1,3,2),
#    RESHAPE, RESHAPE, BATCH_MATMUL, RESHAPE, SOFTMAX, RESHAPE, BATCH_MATMUL:
#    the fully int8 chain the runtime fuses (fused id 10).
#  * attention_int8_*: fully int8 chains fused as ids 11, 12 and 13; see
#    int8_attention_model.
#  * attention_float_*: int8 projections, the attention itself left in float
#    by name (DEQUANTIZE ... BATCH_MATMUL, QUANTIZE): the heads, core,
#    presplit and presplit_k chains are the float chains fused as ids 1, 7, 2
#    and 3; see float_attention_model.
#  * attention_keras_mha*: tf_keras MultiHeadAttention as it comes, the record
#    of what real models hold: the query scale is folded into the query
#    projection's weights, so no chain carries a scaling MUL and none is fused.

ATT_S, ATT_D, ATT_H, ATT_K = 16, 32, 2, 16


def att_weights(rng, *shape):
    return w(rng, *shape, scale=shape[-2] ** -0.5)


def att_split(t):
    """(1, S, H*K) -> (1, H, S, K)."""
    return tf.transpose(tf.reshape(t, (1, ATT_S, ATT_H, ATT_K)), (0, 2, 1, 3))


def att_merge(o):
    """(H, S, K) -> (1, S, H*K)."""
    return tf.reshape(tf.transpose(tf.reshape(o, (1, ATT_H, ATT_S, ATT_K)), (0, 2, 1, 3)),
                      (1, ATT_S, ATT_H * ATT_K))


def attention_relu_qk(x, wq, wk, wv, wo, k_scale=0.75):
    """Self-attention over x (1, S, D) with non-negative queries and keys."""
    x4 = tf.reshape(x, (1, 1, ATT_S, ATT_D))
    q = tf.nn.relu(tf.matmul(x4, wq)) * (ATT_K ** -0.5)
    k = tf.nn.relu(tf.matmul(x4, wk)) * k_scale
    v = tf.matmul(x4, wv)
    kt = tf.reshape(tf.transpose(k, (0, 1, 3, 2)), (ATT_H, ATT_K, ATT_S))
    s = tf.matmul(tf.reshape(q, (ATT_H, ATT_S, ATT_K)), kt)
    p = tf.nn.softmax(tf.reshape(s, (1, ATT_H, ATT_S, ATT_S)))
    o = tf.matmul(tf.reshape(p, (ATT_H, ATT_S, ATT_S)), tf.reshape(v, (ATT_H, ATT_S, ATT_K)))
    y = att_merge(o)
    return y if wo is None else tf.matmul(tf.reshape(y, (ATT_S, ATT_H * ATT_K)), wo)


def relu_qk_weights(rng):
    return [att_weights(rng, 1, ATT_H, ATT_D, ATT_K) for _ in range(3)]


@model("attention_relu_qk", f32=False)
def _(rng):
    wq, wk, wv = relu_qk_weights(rng)

    @fn(In((1, ATT_S, ATT_D)))
    def f(x):
        return attention_relu_qk(x, wq, wk, wv, None)
    return f


# Fully int8 attention whose query is projected per head by a BATCH_MATMUL,
# RESHAPEd to (H, S, K) and then scaled. A scalar scale the converter moves
# above the RESHAPE; a (1, 1, 1, 1) constant it cannot, since the product
# gains a dimension. The key either comes the same way and is transposed
# (fused id 11) or from a ReLU'd per-head projection as in attention_relu_qk
# (id 13); with a causal SELECT_V2 in front of the SOFTMAX the latter is id
# 12. The masked scores are set to -10, far enough below the others to take
# no share of a probability code, near enough to keep the scores' int8 scale.
def int8_attention_model(name, key, select=False):
    @model(name, f32=False)
    def _(rng):
        wq, wk, wv = relu_qk_weights(rng)
        causal = tf.constant(np.tril(np.ones((ATT_S, ATT_S), bool)))

        def scaled(t, c):
            return t * tf.constant(c, tf.float32, (1, 1, 1, 1))

        @fn(In((1, ATT_S, ATT_D)))
        def f(x):
            x4 = tf.reshape(x, (1, 1, ATT_S, ATT_D))
            q = scaled(tf.reshape(tf.matmul(x4, wq), (ATT_H, ATT_S, ATT_K)), ATT_K ** -0.5)
            if key == "projected":
                k = scaled(tf.reshape(tf.matmul(x4, wk), (ATT_H, ATT_S, ATT_K)), 0.75)
            else:
                k = tf.nn.relu(tf.matmul(x4, wk)) * 0.75
            s = tf.matmul(q, tf.reshape(tf.transpose(k, (0, 1, 3, 2)), (ATT_H, ATT_K, ATT_S)))
            if select:
                s = tf.where(causal, s, -10.0)
            o = tf.matmul(tf.nn.softmax(s), tf.reshape(tf.matmul(x4, wv), (ATT_H, ATT_S, ATT_K)))
            return att_merge(o)
        return f


int8_attention_model("attention_int8_projected_k", "projected")
int8_attention_model("attention_int8_relu_k", "relu")
int8_attention_model("attention_int8_relu_k_causal", "relu", select=True)


# Attention in float between int8 projections and an int8 result; the float
# part is chosen by operator name. A query or key branch comes as
#  * "heads": a per-head BATCH_MATMUL projection, ReLU, the scale; then a
#    RESHAPE to (H, S, K) (query) or TRANSPOSE(0,1,3,2) and RESHAPE (key);
#  * "split": FULLY_CONNECTED with ReLU, the scale, RESHAPE to (1, S, H, K),
#    TRANSPOSE (0,2,1,3) for the query, (0,2,3,1) for the key, RESHAPE to 3D;
#  * "presplit": as "split" but the RESHAPE and a LEAKY_RELU stay int8 in
#    front of the scale (a LEAKY_RELU, unlike a ReLU, is not fused into the
#    FULLY_CONNECTED, so the converter cannot move the scale above it).
# The ReLUs keep the converter from folding the scales into the weights.
FLOAT_ATTENTION = tuple(f"att_{b}_{op}" for b in "qk" for op in ("scaled", "split", "heads", "flat")) + (
    "att_scores", "att_scores4", "att_biased", "att_probs", "att_probs3", "att_out")


def float_attention_model(name, query, key, bias=False, batch=1, flat_input=False, input_rank=3, **kw):
    float_ops = ("ADD",) if bias else ()
    ins = [In((batch, ATT_S, ATT_D))] + ([In((batch, 1, ATT_S, ATT_S))] if bias else [])
    bh = batch * ATT_H

    @model(name, f32=False, float_nodes=FLOAT_ATTENTION, float_ops=float_ops, **kw)
    def _(rng):
        w2 = {b: att_weights(rng, ATT_D, ATT_H * ATT_K) for b in "qk"}
        w4 = {b: att_weights(rng, 1, ATT_H, ATT_D, ATT_K) for b in "qkv"}
        scale = {"q": ATT_K ** -0.5, "k": 0.75}

        def branch(x, b, mode):
            n = {op: f"att_{b}_{op}" for op in ("scaled", "split", "heads", "flat")}
            if mode == "heads":
                t = tf.multiply(tf.nn.relu(tf.matmul(tf.reshape(x, (batch, 1, ATT_S, ATT_D)), w4[b])), scale[b],
                                name=n["scaled"])
                if b == "q":
                    return tf.reshape(t, (bh, ATT_S, ATT_K), name=n["flat"])
                return tf.reshape(tf.transpose(t, (0, 1, 3, 2), name=n["heads"]), (bh, ATT_K, ATT_S),
                                  name=n["flat"])
            # (B, S, D) converts to a FULLY_CONNECTED that keeps the 3D shape;
            # flat, to one on (B*S, D) with a 2D result.
            if flat_input:
                x = tf.reshape(x, (batch * ATT_S, ATT_D))
            elif input_rank == 4:
                x = tf.reshape(x, (batch, 1, ATT_S, ATT_D))
            t = tf.matmul(x, w2[b])
            if mode == "split":
                t = tf.reshape(tf.multiply(tf.nn.relu(t), scale[b], name=n["scaled"]),
                               (batch, ATT_S, ATT_H, ATT_K), name=n["split"])
            else:
                t = tf.multiply(tf.nn.leaky_relu(tf.reshape(t, (batch, ATT_S, ATT_H, ATT_K)), 0.1), scale[b],
                                name=n["scaled"])
            perm, flat = ((0, 2, 1, 3), (bh, ATT_S, ATT_K)) if b == "q" else ((0, 2, 3, 1), (bh, ATT_K, ATT_S))
            return tf.reshape(tf.transpose(t, perm, name=n["heads"]), flat, name=n["flat"])

        # The value comes last: the chain is found in operator order, and
        # its value DEQUANTIZE has to follow the SOFTMAX.
        def f(x, bias_in=None):
            s = tf.reshape(tf.matmul(branch(x, "q", query), branch(x, "k", key), name="att_scores"),
                           (batch, ATT_H, ATT_S, ATT_S), name="att_scores4")
            if bias_in is not None:
                s = tf.add(s, bias_in, name="att_biased")
            p = tf.reshape(tf.nn.softmax(s, name="att_probs"), (bh, ATT_S, ATT_S), name="att_probs3")
            v = tf.reshape(tf.matmul(tf.reshape(x, (batch, 1, ATT_S, ATT_D)), w4["v"]), (bh, ATT_S, ATT_K))
            o = tf.reshape(tf.matmul(p, v, name="att_out"), (batch, ATT_H, ATT_S, ATT_K))
            return tf.reshape(tf.transpose(o, (0, 2, 1, 3)), (batch, ATT_S, ATT_H * ATT_K))
        return fn(*ins)(f if bias else (lambda x: f(x)))


float_attention_model("attention_float_heads", "heads", "heads")
float_attention_model("attention_float_core", "split", "split")
float_attention_model("attention_float_core_flat", "split", "split", flat_input=True,
                      note="the query and key projections give 2D (S, H*K) tensors")
float_attention_model("attention_float_presplit", "presplit", "presplit")
# Projected from a (1, 1, S, D) view: a 4D query, split into heads of the
# key's depth along its last axis.
float_attention_model("attention_float_presplit_k", "split", "presplit", input_rank=4)
# An additive score bias (a mask or a relative-position bias) given as a graph
# input. With one sequence the converter drops the RESHAPE in front of the ADD
# (the ADD's broadcast makes the 4D shape itself); with two sequences and a
# bias per sequence it cannot, and the chain is the masked one (fused id 8). A
# constant bias it would move above that RESHAPE instead.
float_attention_model("attention_float_core_bias", "split", "split", bias=True)
float_attention_model("attention_float_core_bias_batch2", "split", "split", bias=True, batch=2)
# The query split into heads in float after its scale, the key projected per
# head: the chain's operator codes follow the "heads" chain, but the query's
# TRANSPOSE and second RESHAPE lie outside it (read by the scores product).
float_attention_model("attention_float_mixed_heads", "split", "heads",
                      note="operator codes of the per-head float chain, but the query is split into heads by a "
                           "TRANSPOSE and a RESHAPE that are no part of it")


# The key projected per head by a BATCH_MATMUL against a (H, D, K) constant,
# then scaled, RESHAPEd to 4D, transposed and RESHAPEd back; the query as in
# attention_float_heads. The converter places the key's chain first, so
# along the operator order the chain reads as the id 9 chain with the roles
# of query and key exchanged.
@model("attention_float_key_first", f32=False, float_nodes=FLOAT_ATTENTION,
       note="the key's chain comes first in operator order: the operator codes of the id 9 float chain with "
            "query and key exchanged")
def _(rng):
    wq, wv = (att_weights(rng, 1, ATT_H, ATT_D, ATT_K) for _ in range(2))
    wk = att_weights(rng, ATT_H, ATT_D, ATT_K)

    @fn(In((1, ATT_S, ATT_D)))
    def f(x):
        x4 = tf.reshape(x, (1, 1, ATT_S, ATT_D))
        q = tf.multiply(tf.nn.relu(tf.matmul(x4, wq)), ATT_K ** -0.5, name="att_q_scaled")
        k = tf.multiply(tf.nn.relu(tf.matmul(x, wk)), 0.75, name="att_k_scaled")
        k = tf.reshape(tf.transpose(tf.reshape(k, (1, ATT_H, ATT_S, ATT_K), name="att_k_split"), (0, 1, 3, 2),
                                    name="att_k_heads"), (ATT_H, ATT_K, ATT_S), name="att_k_flat")
        s = tf.matmul(tf.reshape(q, (ATT_H, ATT_S, ATT_K), name="att_q_flat"), k, name="att_scores")
        p = tf.nn.softmax(tf.reshape(s, (1, ATT_H, ATT_S, ATT_S), name="att_scores4"), name="att_probs")
        v = tf.reshape(tf.matmul(x4, wv), (ATT_H, ATT_S, ATT_K))
        return att_merge(tf.matmul(tf.reshape(p, (ATT_H, ATT_S, ATT_S), name="att_probs3"), v, name="att_out"))
    return f


def keras_mha_model(name, mask=None, **kw):
    @model(name, f32=False, **kw)
    def _(rng):
        keras.utils.set_random_seed(int(rng.integers(1 << 30)))
        x = keras.Input((ATT_S, ATT_D), batch_size=1)
        layer = keras.layers.MultiHeadAttention(num_heads=ATT_H, key_dim=ATT_K)
        if mask == "input":
            m = keras.Input((ATT_S, ATT_S), batch_size=1, dtype=tf.bool)
            return keras.Model([x, m], layer(x, x, attention_mask=m)), \
                [In((1, ATT_S, ATT_D)), In((1, ATT_S, ATT_S), tf.bool, 0, 2)]
        return keras.Model(x, layer(x, x, use_causal_mask=mask == "causal")), [In((1, ATT_S, ATT_D))]


keras_mha_model("attention_keras_mha")
keras_mha_model("attention_keras_mha_causal", mask="causal")
# Keras adds (1 - mask) * -1e9 to the scores: in int8 that ADD's range is set
# by -1e9 and every score lands on one code (the full-integer model was 97%
# of the output range off TensorFlow's), so the mask ADD and the SOFTMAX are
# left in float.
keras_mha_model("attention_keras_mha_mask", mask="input", float_ops=("ADD", "SOFTMAX"),
                note="mask ADD and SOFTMAX kept in float: with an int8 ADD the -1e9 mask sets its range")


def keras_layer_norm_model(name, shape, affine):
    @model(name, f32=False)
    def _(rng):
        x = inp = keras.Input(shape[1:], batch_size=shape[0])
        layer = keras.layers.LayerNormalization(center=affine, scale=affine)
        y = layer(x)
        if affine:
            layer.set_weights([rng.uniform(0.5, 1.5, shape[-1]).astype(np.float32),
                               rng.uniform(-0.5, 0.5, shape[-1]).astype(np.float32)])
        return keras.Model(inp, y), [In(shape)]


keras_layer_norm_model("layer_norm_keras_plain_32", (1, 5, 32), affine=False)
keras_layer_norm_model("layer_norm_keras_affine_48", (2, 3, 48), affine=True)
keras_layer_norm_model("layer_norm_keras_plain_8", (1, 6, 8), affine=False)


LN_OPS = ("mean", "centre", "sq", "var", "var_eps", "rsqrt", "mean_r", "shift", "r", "xr", "shift_r", "norm",
          "gamma", "beta")


def layer_norm_named(x, gamma, beta, prefix, eps=1e-3):
    """layer_norm_ops with every operator named prefix + one of LN_OPS, so a
    conversion can leave the chain in float by name."""
    n = {op: prefix + op for op in LN_OPS}
    lead = tuple(x.shape[:-1])
    m = tf.reduce_mean(x, -1, name=n["mean"])
    sq = tf.math.squared_difference(x, tf.reshape(m, lead + (1,), name=n["centre"]), name=n["sq"])
    r = tf.math.rsqrt(tf.add(tf.reduce_mean(sq, -1, name=n["var"]), eps, name=n["var_eps"]), name=n["rsqrt"])
    shift = tf.subtract(tf.zeros(lead), tf.multiply(m, r, name=n["mean_r"]), name=n["shift"])
    y = tf.add(tf.multiply(x, tf.reshape(r, lead + (1,), name=n["r"]), name=n["xr"]),
               tf.reshape(shift, lead + (1,), name=n["shift_r"]), name=n["norm"])
    return tf.add(tf.multiply(y, gamma, name=n["gamma"]), beta, name=n["beta"])


def encoder_weights(rng, mlp_heads):
    def ln():
        return (rng.uniform(0.8, 1.2, ATT_D).astype(np.float32), rng.uniform(-0.2, 0.2, ATT_D).astype(np.float32))
    w1 = att_weights(rng, 1, 2, ATT_D, ATT_D) if mlp_heads else att_weights(rng, ATT_D, 2 * ATT_D)
    b1 = w(rng, 1, 2, 1, ATT_D, scale=0.1) if mlp_heads else w(rng, 2 * ATT_D, scale=0.1)
    return dict(att=relu_qk_weights(rng), wo=att_weights(rng, ATT_H * ATT_K, ATT_D), w1=w1, b1=b1,
                w2=att_weights(rng, 2 * ATT_D, ATT_D), b2=w(rng, ATT_D, scale=0.1), ln=(ln(), ln()))


ENCODER_LN = tuple(f"enc_ln{i}_{op}" for i in range(4) for op in LN_OPS)


@model("transformer_encoder", f32=False, float_nodes=ENCODER_LN,
       note="2 post-norm blocks: attention as attention_relu_qk, residual, layer norm, MLP with GELU, residual, "
            "layer norm; the layer norms computed in float between DEQUANTIZE and QUANTIZE; float32 in and out "
            "of shape (1, 16, 32)")
def _(rng):
    blocks = [encoder_weights(rng, mlp_heads=True) for _ in range(2)]

    # The layer norms stay in float (their int8 chains round at each of
    # fourteen operators, and the encoder carries those steps through eight
    # residual and normalisation stages). The MLP's first layer is a
    # BATCH_MATMUL over two halves of the hidden width: after a FULLY_CONNECTED
    # the converter would fold gamma and beta into its weights and the chain
    # would no longer end in them.
    @fn(In((1, ATT_S, ATT_D)))
    def f(x):
        x = tf.reshape(x, (ATT_S, ATT_D))
        for i, b in enumerate(blocks):
            x = layer_norm_named(x + attention_relu_qk(x, *b["att"], b["wo"]), *b["ln"][0], f"enc_ln{2 * i}_")
            h = tf.nn.gelu(tf.matmul(tf.reshape(x, (1, 1, ATT_S, ATT_D)), b["w1"]) + b["b1"], approximate=False)
            h = tf.reshape(tf.transpose(h, (0, 2, 1, 3)), (ATT_S, 2 * ATT_D))
            x = layer_norm_named(x + tf.matmul(h, b["w2"]) + b["b2"], *b["ln"][1], f"enc_ln{2 * i + 1}_")
        return tf.reshape(x, (1, ATT_S, ATT_D))
    return f


@model("transformer_encoder_prenorm", f32=False,
       note="2 pre-norm blocks (layer norm, attention as attention_relu_qk, residual; layer norm, MLP with "
            "GELU, residual) and a final layer norm, all int8; float32 in and out of shape (1, 16, 32)")
def _(rng):
    blocks = [encoder_weights(rng, mlp_heads=False) for _ in range(2)]
    final = (rng.uniform(0.8, 1.2, ATT_D).astype(np.float32), rng.uniform(-0.2, 0.2, ATT_D).astype(np.float32))

    # Every chain int8. Pre-norm, so that each layer norm's result has one
    # reader (the RESHAPE in front of the attention, the MLP's first
    # FULLY_CONNECTED) as the int8 chains need: after a post-norm block both
    # the next sublayer and its residual ADD read it. In front of the MLP the
    # converter folds gamma and beta into the FULLY_CONNECTED, so that chain
    # ends at its normalising ADD.
    @fn(In((1, ATT_S, ATT_D)))
    def f(x):
        x = tf.reshape(x, (ATT_S, ATT_D))
        for b in blocks:
            x = x + attention_relu_qk(layer_norm_ops(x, *b["ln"][0]), *b["att"], b["wo"])
            h = tf.nn.gelu(tf.matmul(layer_norm_ops(x, *b["ln"][1]), b["w1"]) + b["b1"], approximate=False)
            x = x + tf.matmul(h, b["w2"]) + b["b2"]
        return tf.reshape(layer_norm_ops(x, *final), (1, ATT_S, ATT_D))
    return f


# --------------------------------------------------------------------------
# Conversion
# --------------------------------------------------------------------------

def make_data(ins, rng):
    out = []
    for i in ins:
        shape = i.run_shape or i.shape
        if i.dtype.is_floating:
            out.append(rng.uniform(i.lo, i.hi, shape).astype(np.float32))
        else:
            out.append(rng.integers(int(i.lo), int(i.hi), shape).astype(i.dtype.as_numpy_dtype))
    return out


def entry_seed(name):
    return int.from_bytes(hashlib.sha256(name.encode()).digest()[:4], "little")


class Built:
    def __init__(self, entry):
        rng = np.random.default_rng(entry_seed(entry.name))
        obj = entry.build(rng)
        self.obj, self.ins = obj
        self.is_keras = isinstance(self.obj, keras.Model)
        if self.is_keras:
            self.in_names = [i.name for i in self.obj.inputs]
        else:
            self.module = tf.Module()
            self.module.f = self.obj
            self.in_names = [t.name for t in self.obj.input_signature]

    def out_names(self, n):
        if self.is_keras:
            return list(self.obj.output_names)
        return [f"output_{k}" for k in range(n)]

    def converter(self):
        if self.is_keras:
            return tf.lite.TFLiteConverter.from_keras_model(self.obj)
        return tf.lite.TFLiteConverter.from_concrete_functions(
            [self.obj.get_concrete_function()], self.module)

    def run_tf(self, data):
        out = self.obj(*[tf.constant(d) for d in data]) if not self.is_keras \
            else self.obj(data if len(data) > 1 else data[0], training=False)
        if isinstance(out, dict):
            out = list(out.values())
        if not isinstance(out, (list, tuple)):
            out = [out]
        return [np.asarray(o) for o in out]


def convert(entry, built, kind, int8_io=False):
    c = built.converter()
    if entry.name == "dequantize_fp16_weights":
        c.optimizations = [tf.lite.Optimize.DEFAULT]
        c.target_spec.supported_types = [tf.float16]
    if kind == "int8":
        rng = np.random.default_rng(entry_seed(entry.name) + 1)
        samples = [make_data(built.ins, rng) for _ in range(64)]
        if len(built.ins) > 1:
            # Plain lists are fed in graph-input order, which is not argument
            # order; keyed samples go to the right input.
            samples = [dict(zip(built.in_names, s)) for s in samples]
        c.optimizations = [tf.lite.Optimize.DEFAULT]
        c.representative_dataset = lambda: iter(samples)
        if entry.float_ops or entry.float_nodes:
            options = tf.lite.experimental.QuantizationDebugOptions(denylisted_ops=list(entry.float_ops),
                                                                    denylisted_nodes=list(entry.float_nodes))
            debugger = tf.lite.experimental.QuantizationDebugger(
                converter=c, debug_dataset=lambda: iter(samples), debug_options=options)
            return debugger.get_nondebug_quantized_model()
        c.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
        if int8_io:
            c.inference_input_type = tf.int8
            c.inference_output_type = tf.int8
    out = c.convert()
    if entry.post is not None:
        out = entry.post(out)
    return out


# --------------------------------------------------------------------------
# Inspection / verification
# --------------------------------------------------------------------------

def model_ops(buf):
    m = FbModel.GetRootAsModel(buf, 0)
    names = []
    for i in range(m.OperatorCodesLength()):
        oc = m.OperatorCodes(i)
        # Codes above 127 only live in builtin_code; old files only fill the
        # deprecated byte.
        code = max(oc.BuiltinCode(), oc.DeprecatedBuiltinCode())
        names.append((code, OP_NAMES.get(code, str(code)),
                      oc.CustomCode().decode() if oc.CustomCode() else None))
    used = sorted({m.Subgraphs(s).Operators(j).OpcodeIndex()
                   for s in range(m.SubgraphsLength())
                   for j in range(m.Subgraphs(s).OperatorsLength())})
    return [names[i] for i in used]


def has_int8_tensor(buf):
    sg = FbModel.GetRootAsModel(buf, 0).Subgraphs(0)
    return any(sg.Tensors(i).Type() == TensorType.INT8 for i in range(sg.TensorsLength()))


def float_ops(buf):
    """Ops of a quantized model that still compute in float (QUANTIZE and
    DEQUANTIZE aside): the converter leaves an op in float when it has no int8
    kernel for it and it is not the only op of the graph."""
    m = FbModel.GetRootAsModel(buf, 0)
    sg = m.Subgraphs(0)
    found = []
    for j in range(sg.OperatorsLength()):
        op = sg.Operators(j)
        oc = m.OperatorCodes(op.OpcodeIndex())
        name = OP_NAMES[max(oc.BuiltinCode(), oc.DeprecatedBuiltinCode())]
        if name in ("QUANTIZE", "DEQUANTIZE"):
            continue
        if any(op.Inputs(k) >= 0 and sg.Tensors(op.Inputs(k)).Type() == TensorType.FLOAT32
               for k in range(op.InputsLength())):
            found.append(name)
    return sorted(set(found))


def io_types(buf):
    m = FbModel.GetRootAsModel(buf, 0)
    sg = m.Subgraphs(0)
    ins = [TYPE_NAMES[sg.Tensors(sg.Inputs(i)).Type()] for i in range(sg.InputsLength())]
    outs = [TYPE_NAMES[sg.Tensors(sg.Outputs(i)).Type()] for i in range(sg.OutputsLength())]
    return ins, outs


def reference_outputs(buf, named_data, out_names):
    """Runs the model through its signature so inputs/outputs match by name.

    The converter does not keep argument order: graph inputs and outputs of a
    two-argument function often come out reversed.
    """
    # ai-edge-litert rather than tf.lite.Interpreter: it is the reference the
    # tools in .venv use, and TensorFlow's copy rejects int8 DIV whenever a raw
    # divisor byte is 0 (instead of equal to the zero point).
    it = Interpreter(model_content=buf,
                     experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
    runner = it.get_signature_runner()
    idet, odet = runner.get_input_details(), runner.get_output_details()
    if len(idet) == 1 and len(named_data) == 1:
        named_data = {next(iter(idet)): next(iter(named_data.values()))}
    feeds = {}
    for name, x in named_data.items():
        d = idet[name]
        if d["dtype"] == np.int8 and x.dtype != np.int8:
            s, z = d["quantization"]
            x = np.clip(np.round(x / s) + z, -128, 127).astype(np.int8)
        feeds[name] = x
    res = runner(**feeds)
    outs = []
    for name in out_names:
        y, d = res[name], odet[name]
        if d["dtype"] == np.int8:
            s, z = d["quantization"]
            y = (y.astype(np.float32) - z) * s
        outs.append(y)
    return outs


def flex_as_builtin(buf):
    """Same model with FlexRelu6 mapped back to RELU6 so the reference can run it."""
    from tensorflow.lite.python import schema_py_generated as schema
    import flatbuffers
    m = schema.ModelT.InitFromPackedBuf(bytearray(buf), 0)
    for oc in m.operatorCodes:
        if oc.customCode == b"FlexRelu6":
            oc.builtinCode = oc.deprecatedBuiltinCode = BuiltinOperator.RELU6
            oc.customCode = None
    for op in m.subgraphs[0].operators:
        op.customOptions = None
    b = flatbuffers.Builder(1024)
    b.Finish(m.Pack(b), file_identifier=b"TFL3")
    return bytes(b.Output())


def verify(entry, built, buf, kind):
    rng = np.random.default_rng(entry_seed(entry.name) + 2)
    data = make_data(built.ins, rng)
    run_buf = flex_as_builtin(buf) if entry.post is flex_relu6_rewrite else buf
    want = built.run_tf(data)
    got = reference_outputs(run_buf, dict(zip(built.in_names, data)), built.out_names(len(want)))
    errs = []
    for g, t in zip(got, want):
        if g.shape != t.shape:
            raise AssertionError(f"output shape {g.shape} vs {t.shape}")
        if g.dtype == np.bool_ or np.issubdtype(g.dtype, np.integer):
            errs.append(float(np.mean(g != t.astype(g.dtype))))
        else:
            span = float(np.max(np.abs(t))) or 1.0
            errs.append(float(np.max(np.abs(g - t))) / span)
    worst = max(errs) if errs else 0.0
    limit = entry.f32_atol if kind == "f32" else 0.25
    return worst, worst <= limit


# --------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(REPO, "tests", "models"))
    ap.add_argument("--only", nargs="*", help="entry names to build")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    manifest = {"generator": {"tensorflow": tf.__version__}, "models": {},
                "not_emitted": dict(NOT_EMITTED), "not_int8": {},
                "converter_notes": dict(CONVERTER_NOTES)}
    manifest_path = os.path.join(args.out, "manifest.json")
    if args.only and os.path.exists(manifest_path):
        # A partial run updates the named entries and keeps every other record,
        # so new models can be added without regenerating (and re-numbering) the rest.
        with open(manifest_path) as f:
            kept = json.load(f)
        rebuilt = {f"{n}{io}_{kind}.tflite" for n in args.only
                   for io, kind in (("", "f32"), ("", "int8"), ("_int8io", "int8"))}
        manifest["models"] = {k: v for k, v in kept.get("models", {}).items() if k not in rebuilt}
        manifest["not_int8"] = {k: v for k, v in kept.get("not_int8", {}).items() if k not in args.only}
    failures = []
    for entry in MODELS:
        if args.only and entry.name not in args.only:
            continue
        built = Built(entry)
        jobs = []
        if entry.f32:
            jobs.append(("f32", False))
        if entry.int8:
            jobs.append(("int8", False))
            if entry.int8_io:
                jobs.append(("int8", True))
        else:
            manifest["not_int8"][entry.name] = entry.no_int8_reason
        for kind, io8 in jobs:
            fname = f"{entry.name}{'_int8io' if io8 else ''}_{kind}.tflite"
            try:
                buf = convert(entry, built, kind, io8)
            except Exception as e:  # converter refusal is data, not a crash
                msg = str(e).strip().splitlines()
                msg = next((l for l in msg if "error" in l.lower()), msg[0] if msg else repr(e))
                print(f"  {fname}: converter refused: {msg[:200]}")
                manifest["not_int8"][entry.name] = f"converter refused: {msg[:200]}"
                continue
            ops = model_ops(buf)
            ins, outs = io_types(buf)
            if kind == "int8" and not has_int8_tensor(buf):
                why = "converter kept the op in float even with TFLITE_BUILTINS_INT8 (no int8 kernel)"
                print(f"  {fname}: {why}")
                manifest["not_int8"][entry.name] = why
                continue
            try:
                err, ok = verify(entry, built, buf, kind)
            except Exception as e:
                err, ok = float("nan"), False
                print(f"  {fname}: verification crashed: {e}")
            if not ok:
                failures.append(fname)
            with open(os.path.join(args.out, fname), "wb") as f:
                f.write(buf)
            names = [n if c is None else f"{n}:{c}" for _, n, c in ops]
            rec = {"ops": [n for _, n, _ in ops], "kind": kind,
                   "io": "int8" if "INT8" in ins + outs else "float",
                   "inputs": ins, "outputs": outs, "bytes": len(buf),
                   "ref_vs_tf_rel_err": round(err, 6)}
            if kind == "int8" and float_ops(buf):
                rec["float_ops"] = float_ops(buf)
            if any(c for _, _, c in ops):
                rec["custom"] = [c for _, _, c in ops if c]
            if entry.note:
                rec["note"] = entry.note
            manifest["models"][fname] = rec
            codes = ", ".join(f"{c}:{n}" for c, n, _ in ops)
            print(f"{'ok ' if ok else 'BAD'} {fname:48s} {len(buf):7d} B  err={err:.2e}  [{codes}]"
                  + (f" custom={rec['custom']}" if "custom" in rec else ""))

    covered = sorted({op for r in manifest["models"].values() for op in r["ops"]})
    missing = [op for op in RUNTIME_OPS if op not in covered and op not in NOT_EMITTED]
    extra = [op for op in covered if op not in RUNTIME_OPS]
    manifest["covered_ops"] = covered
    if not args.only:
        for stale in sorted(set(os.listdir(args.out)) - set(manifest["models"])):
            if stale.endswith(".tflite"):
                print("removing stale", stale)
                os.remove(os.path.join(args.out, stale))
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.write("\n")
    total = sum(r["bytes"] for r in manifest["models"].values())
    print(f"\n{len(manifest['models'])} models, {total} bytes")
    print("covered:", " ".join(covered))
    if extra:
        print("ops outside the runtime's list:", " ".join(extra))
    if missing and not args.only:
        print("NOT covered and not explained:", " ".join(missing))
    if failures:
        print("verification failed:", " ".join(failures))
    return 1 if (failures or (missing and not args.only)) else 0


if __name__ == "__main__":
    sys.exit(main())
