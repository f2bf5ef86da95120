#!/usr/bin/env python3
"""Every committed model, run by the library and by the reference interpreter.

For each model in tests/models (both memory modes): seeded inputs from
tools/reference_run.make_inputs, the reference interpreter's outputs, and ours
through the public C interface (ctypes over libkavro_tflite.so). A model runs
when all its operators are built (BUILT_OPS) and must then match within its
tolerance; otherwise it must fail cleanly with -7 and the decorated text
"operator is not supported. (idx.N operator.NAME)" naming an operator that is
not built yet. Models that knowingly behave differently are listed in
KNOWN_DIFFERENCES with the reason. Nothing is skipped silently.

usage: compare_models.py --lib PATH/libkavro_tflite.so MODELS_DIR [--only NAME...]
"""
import argparse
import ctypes
import glob
import json
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import reference_run  # noqa: E402

# Builtin operators (by the published name) that the library runs today; a
# model made only of these must match the reference.
BUILT_OPS = {line.strip() for line in open(os.path.join(HERE, "built_ops.txt"))
             if line.strip() and not line.startswith("#")}

# Models whose operators are all built but that knowingly differ from the
# reference: status, a fragment of the error text, and why.
KNOWN_DIFFERENCES = {
    "custom_flexrelu6_f32.tflite": (
        -5, "Unexpected DataType.",
        "FlexRelu6 is defined on int64 tensors only; the converter's model applies it to float32"),
    "div_int8.tflite": (
        -5, "Unexpected DataType. (idx.4 operator.DIV)",
        "DIV is defined on float32 tensors only; the converter's full-integer model divides int8 codes"),
    "greater_int32_f32.tflite": (
        -5, "Unexpected DataType. (idx.0 operator.GREATER)",
        "comparisons serve float32, int8 and int64 operands; int32 operands are refused"),
    "equal_int32_f32.tflite": (
        -5, "Unexpected DataType. (idx.0 operator.EQUAL)",
        "comparisons serve float32, int8 and int64 operands; int32 operands are refused"),
    "dequantize_fp16_weights_f32.tflite": (
        -5, "Unexpected DataType. (idx.0 operator.DEQUANTIZE)",
        "DEQUANTIZE converts int8 and uint8 codes only; float16 weights are refused"),
    **{f"resize_{kind}_computed_size_{t}.tflite": (
        -5, "Currently not support dynamic shape.",
        "the output size is computed at run time (SHAPE, SLICE, MUL); SLICE and MUL do not forward constants, "
        "and the resize takes a constant size only")
       for kind in ("bilinear", "nearest") for t in ("f32", "int8")},
    "pack_f32.tflite": (
        -5, "Unexpected tensor dim. (idx.0 operator.PACK)",
        "PACK stacks inputs of rank 3 at most (output rank 4); these inputs have rank 4"),
    "pack_int8.tflite": (
        -5, "Unexpected tensor dim. (idx.2 operator.PACK)",
        "PACK stacks inputs of rank 3 at most (output rank 4); these inputs have rank 4"),
    "arg_max_int64_f32.tflite": (
        -5, "Unexpected DataType(int32 - output). (idx.0 operator.ARG_MAX)",
        "ARG_MAX writes int32 indices only; the converter's default output type is int64"),
    "arg_max_int64_int8.tflite": (
        -5, "Unexpected DataType(int32 - output). (idx.1 operator.ARG_MAX)",
        "ARG_MAX writes int32 indices only; the converter's default output type is int64"),
    "unidirectional_sequence_lstm_int8.tflite": (
        -5, "Int8 is not supported. (idx.1 operator.UNIDIRECTIONAL_SEQUENCE_LSTM)",
        "the sequence LSTM runs float32 only; the int8 model feeds it int8 tensors"),
}

# Per-model tolerance overrides; defaults below.
TOLERANCE = {
    # Fused layer normalisation computes the normalised row in float and
    # rounds once; the reference runs the fourteen int8 operators of the chain,
    # each rounding on its own: up to two codes of the output scale in the
    # comment (measured one code over seeds 1-5).
    "layer_norm_affine_16_int8.tflite": {"abs": 0.0516},  # scale 0.025759
    "layer_norm_affine_48_int8.tflite": {"abs": 0.0514},  # scale 0.025653
    "layer_norm_plain_32_int8.tflite": {"abs": 0.0415},  # scale 0.020740
    "layer_norm_result_reused_int8.tflite": {"abs": 0.0553},  # scale 0.027645
    # tf_keras LayerNormalization's own chain, not fused: its int8 MULs round
    # halves of the product upwards (see mul_int8), twice along the chain; up
    # to two output codes (measured over seeds 1-10).
    "layer_norm_keras_int8.tflite": {"abs": 0.0424},  # scale 0.021143
    # Converter-made attention blocks, run op by op: the int8 BATCH_MATMULs
    # requantize as the convolutions do (one code now and then), SOFTMAX
    # matches exactly. Largest difference over seeds 1-29, both memory modes,
    # portable and SSE4.2 builds, in codes of the output scale in the comment.
    "attention_relu_qk_int8.tflite": {"abs": 0.0046},  # 1 code of 0.004516
    "attention_int8_projected_k_int8.tflite": {"abs": 0.0095},  # 2 codes of 0.004747 (0.02% of elements)
    "attention_int8_relu_k_int8.tflite": {"abs": 0.0131},  # 3 codes of 0.004339 (0.01% beyond 2)
    "attention_int8_relu_k_causal_int8.tflite": {"abs": 0.0294},  # 2 codes of 0.014670 (0.01%)
    "attention_float_heads_int8.tflite": {"abs": 0.0044},  # 1 code of 0.004327
    "attention_float_core_int8.tflite": {"abs": 0.0044},  # 1 code of 0.004335
    "attention_float_core_flat_int8.tflite": {"abs": 0.0044},  # 1 code of 0.004371 (unfused)
    "attention_float_core_bias_int8.tflite": {"abs": 0.0060},  # 1 code of 0.005917
    "attention_float_core_bias_batch2_int8.tflite": {"abs": 0.0058},  # 1 code of 0.005749
    "attention_float_presplit_int8.tflite": {"abs": 0.0047},  # 1 code of 0.004689
    "attention_float_presplit_k_int8.tflite": {"abs": 0.0042},  # 1 code of 0.004179
    "attention_float_mixed_heads_int8.tflite": {"abs": 0.0042},  # 1 code of 0.004159
    "attention_float_key_first_int8.tflite": {"abs": 0.0038},  # 1 code of 0.003762 (unfused)
    "attention_keras_mha_int8.tflite": {"abs": 0.0025},  # 2 codes of 0.001215 (0.02% of elements)
    "attention_keras_mha_causal_int8.tflite": {"abs": 0.0036},  # 1 code of 0.003515
    "attention_keras_mha_mask_int8.tflite": {"abs": 0.0025},  # 1 code of 0.002408
    # tf_keras LayerNormalization chains (see layer_norm_keras): two codes,
    # three on rows of 8 (0.07% of elements over seeds 1-29).
    "layer_norm_keras_plain_32_int8.tflite": {"abs": 0.0191},  # 1 code of 0.018992
    "layer_norm_keras_affine_48_int8.tflite": {"abs": 0.0520},  # 2 codes of 0.025936
    "layer_norm_keras_plain_8_int8.tflite": {"abs": 0.0575},  # 3 codes of 0.019122
    # The encoders carry the one-code steps of their int8 operators through
    # eight residual and normalisation stages. Float layer norms: 99.57% of
    # elements within two codes, at most 4 codes of 0.034311. Int8 layer
    # norms (fourteen rounding operators each, fused here into one): 91.43%
    # within two codes, at most 16 codes of 0.028197; the reference itself is
    # as far from the float graph as the library (seeds 1-29).
    "transformer_encoder_int8.tflite": {"abs": 0.1375},
    "transformer_encoder_prenorm_int8.tflite": {"abs": 0.4515},
    # The int8 detector backbone's two heads (output scales 0.0429 and 0.0524):
    # the convolutions' 32.32 requantization rounds halves upwards where the
    # reference rounds them otherwise; 3 of 96 and 3 of 128 elements differ by
    # exactly one output code (seed 1), none by more.
    "detector_backbone_int8.tflite": {"abs": 0.0525},
    # int8 MUL rounds halves of the 32.32 product upwards where the reference
    # rounds them away from zero: at most one output code (measured 0.00774,
    # one code of scale 0.00774 / 0.00773, over seeds 1-29).
    "mul_int8.tflite": {"abs": 0.0078},
    "mul_broadcast_int8.tflite": {"abs": 0.0079},
    # int8 SQUARED_DIFFERENCE requantizes the difference to an int8 code of
    # its own before squaring it: up to two output codes (measured 0.0309,
    # two codes of scale 0.01544, over seeds 1-29).
    "squared_difference_int8.tflite": {"abs": 0.0312},
    # int8 convolution family: the 32.32 requantization rounds halves of a
    # code upwards where the reference rounds its fixed-point product twice, so
    # an output lands one code away now and then (measured over seeds 1-29:
    # exactly one output code of the scale in each comment, never more).
    "conv2d_1x1_int8.tflite": {"abs": 0.0195},  # 0.01942, scale 0.019422
    "conv2d_dilated_int8.tflite": {"abs": 0.0310},  # 0.03096, scale 0.030959
    "conv2d_same_int8.tflite": {"abs": 0.0521},  # 0.05200, scale 0.051997
    "conv2d_same_s2_relu6_int8.tflite": {"abs": 0.0236},  # 0.02353, scale 0.023529
    "conv2d_valid_relu_int8.tflite": {"abs": 0.0318},  # 0.03170, scale 0.031701
    "depthwise_conv2d_m1_relu6_int8.tflite": {"abs": 0.0150},  # 0.01498, scale 0.014976
    "depthwise_conv2d_m2_valid_s2_int8.tflite": {"abs": 0.0244},  # 0.02439, scale 0.024389
    "transpose_conv_s2_int8.tflite": {"abs": 0.0445},  # 0.04444, scale 0.044444
    # The classifiers carry those one-code steps through their layers; the
    # logits reach the softmax equal or a code apart, and its output stays
    # within one code (measured 0.003906 = 1/256 over seeds 1-29).
    "mobilenet_v1_tiny_int8.tflite": {"abs": 0.0040},
    "mobilenet_v2_tiny_int8.tflite": {"abs": 0.0040},
    # int8 MEAN requantizes in 32.32 fixed point with halves rounded upwards and
    # a multiplier truncated by the tap count, where the reference rounds
    # otherwise: at most one output code (measured 0.0016837, one code of scale
    # 0.0016837, over seeds 1-29).
    "mean_int8.tflite": {"abs": 0.0017},
    # int8 SUM truncates its requantized sum toward zero where the reference
    # rounds (kept as specified): at most one output code (measured 0.040938,
    # one code of scale 0.040938, over seeds 1-29).
    "sum_int8.tflite": {"abs": 0.0410},
    # float32 RESIZE_BILINEAR places each output on a 15-bit fraction of the
    # input pixel (truncated), where the reference interpolates at the exact
    # position: up to 2^-15 of the step between neighbours wherever the ratio
    # is not a power of two (measured over seeds 1-29 in the comments; the
    # factors 2, 4 and 8 agree within 1.8e-07).
    "resize_bilinear_f32.tflite": {"abs": 4.5e-05},  # 4.005e-05
    "resize_bilinear_down_f32.tflite": {"abs": 5.0e-05},  # 4.461e-05
    "resize_bilinear_down_half_pixel_f32.tflite": {"abs": 4.2e-05},  # 3.695e-05
    "resize_bilinear_x2_align_corners_f32.tflite": {"abs": 8.5e-05},  # 7.671e-05
    "resize_bilinear_x3_half_pixel_f32.tflite": {"abs": 5.4e-05},  # 4.800e-05
    # int8 RESIZE_BILINEAR (float graph input and output): the loops round
    # the interpolation of the codes correctly, the reference's own int8
    # interpolation lands up to a code away, and by 3 with half-pixel centres
    # up to two (every differing element there is the reference's: ours stay
    # within half a code of the exact value). The x2/x4/x8 convolution path
    # weighs the taps as v/127 and rounds twice at x8: within two codes. Each
    # entry is the largest difference over seeds 1-29 in both environments,
    # in codes of the output scale (about 0.00784).
    "resize_bilinear_int8.tflite": {"abs": 0.0079},  # 1 code
    "resize_bilinear_align_corners_int8.tflite": {"abs": 0.0079},  # 1 code
    "resize_bilinear_down_int8.tflite": {"abs": 0.0079},  # 1 code
    "resize_bilinear_down_align_corners_int8.tflite": {"abs": 0.0079},  # 1 code
    "resize_bilinear_down_half_pixel_int8.tflite": {"abs": 0.0079},  # 1 code
    "resize_bilinear_x2_align_corners_int8.tflite": {"abs": 0.0079},  # 1 code
    "resize_bilinear_x3_half_pixel_int8.tflite": {"abs": 0.0158},  # 2 codes, the reference's
    "resize_bilinear_x8_half_pixel_int8.tflite": {"abs": 0.0079},  # 1 code (loops)
    "resize_bilinear_x2_int8.tflite": {"abs": 0.0079},  # 1 code (convolution)
    "resize_bilinear_x2_half_pixel_int8.tflite": {"abs": 0.0079},  # 1 code (convolution)
    "resize_bilinear_x4_int8.tflite": {"abs": 0.0079},  # 1 code (convolution)
    "resize_bilinear_x4_half_pixel_int8.tflite": {"abs": 0.0079},  # 1 code (convolution)
    "resize_bilinear_x8_int8.tflite": {"abs": 0.0157},  # 2 codes (convolution, two stages)
    # int8 SQRT and LEAKY_RELU tables round the exact real result to the
    # nearest code; the reference lands one code lower on a share of the codes
    # (measured over seeds 1-29: SQRT 0.0041130, one code of 0.0041129, 48% of
    # elements; LEAKY_RELU 0.0047057, one code of 0.0047056, 17%).
    "sqrt_int8.tflite": {"abs": 0.0042},
    "leaky_relu_int8.tflite": {"abs": 0.0048},
    # The detector's sigmoid head: the convolutions' one-code steps (see the
    # backbone above) reach the LOGISTIC, whose table is exact, and its slope
    # (0.25 x input scale 0.0376 / output scale 1/256 = 2.4) turns one input
    # code into up to two output codes (measured over seeds 1-29: output 0
    # 0.0078125 = two codes of 1/256 on 4.6% of elements; output 1 one code of
    # 0.0375582 on 4.7%).
    "detector_tiny_int8.tflite": {"abs": [0.0079, 0.0376]},
    "detector_tiny_int8io_int8.tflite": {"codes": [2, 1]},
    # NON_MAX_SUPPRESSION_V5 selects the same boxes and its (soft-decayed)
    # scores agree within 1e-6 (measured: exactly, over seeds 1-29).
    "non_max_suppression_v5_hard_f32.tflite": {"abs": 1e-6, "rel": 0.0},
    "non_max_suppression_v5_soft_f32.tflite": {"abs": 1e-6, "rel": 0.0},
    "non_max_suppression_v5_max_above_count_f32.tflite": {"abs": 1e-6, "rel": 0.0},
    "non_max_suppression_v5_no_threshold_f32.tflite": {"abs": 1e-6, "rel": 0.0},
}
# Models made only of operators that move values (codes, for int8) unchanged,
# with the quantize/dequantize pair around them: they must match exactly.
EXACT_OPS = {"QUANTIZE", "DEQUANTIZE", "TRANSPOSE", "SPLIT", "SPLIT_V", "SLICE", "STRIDED_SLICE", "GATHER",
             "GATHER_ND", "PACK", "BROADCAST_TO", "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND", "DEPTH_TO_SPACE",
             "CUMSUM"}
# DEQUANTIZE's float product may differ from the reference's in the last bit,
# so the int8 models' float outputs are held to two float ulps, far below one
# code: any code that differs still fails.
EXACT = {"abs": 0.0, "rel": 0.0, "codes": 0}
EXACT_DEQUANTIZED = {"abs": 0.0, "rel": 2.5e-7, "codes": 0}
FLOAT_REL = 1e-5
FLOAT_ABS = 1e-5
INT_CODES = 1

PORTABLE_BUILD = 0x0   # no feature bit: the no_simd kernels
SSE42_BUILD = 0x6      # SSE2 | SSE4.2
TYPES = {0: np.float32, 2: np.int32, 3: np.uint8, 4: np.int64, 6: np.bool_, 7: np.int16, 9: np.int8}
UNSUPPORTED = re.compile(r"^operator is not supported\. \(idx\.(\d+) operator\.(\w+)\)$")


class Library:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        i32, p = ctypes.c_int32, ctypes.c_void_p
        self.lib = lib
        lib.kavroTFLiteCreate.argtypes = [ctypes.POINTER(p), p, ctypes.c_size_t, p, p, p, p, i32, i32, ctypes.c_uint32]
        lib.kavroTFLiteCreate.restype = i32
        for name in ("kavroTFLiteAllocateTensors", "kavroTFLitePredict"):
            getattr(lib, name).argtypes = [p]
            getattr(lib, name).restype = i32
        lib.kavroTFLiteDestroy.argtypes = [p]
        lib.kavroTFLiteDestroy.restype = None
        for name in ("kavroTFLiteGetInputTensorIndex", "kavroTFLiteGetOutputTensorIndex",
                     "kavroTFLiteGetTensorDimension", "kavroTFLiteGetTensorShape"):
            getattr(lib, name).argtypes = [p, ctypes.POINTER(i32), i32]
            getattr(lib, name).restype = i32
        for name in ("kavroTFLiteGetNumberOfInputs", "kavroTFLiteGetNumberOfOutputs"):
            getattr(lib, name).argtypes = [p, ctypes.POINTER(i32)]
            getattr(lib, name).restype = i32
        lib.kavroTFLiteGetTensorType.argtypes = [p, ctypes.POINTER(ctypes.c_int8), i32]
        lib.kavroTFLiteGetTensorType.restype = i32
        lib.kavroTFLiteGetTensorBuffer.argtypes = [p, ctypes.POINTER(p), i32]
        lib.kavroTFLiteGetTensorBuffer.restype = i32
        lib.kavroTFLiteGetErrorDetail.argtypes = [p, ctypes.POINTER(ctypes.c_char_p)]
        lib.kavroTFLiteGetErrorDetail.restype = i32
        lib.kavroTFLiteGetCreateErrorDetail.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
        lib.kavroTFLiteGetCreateErrorDetail.restype = i32
        lib.kavroTFLiteSetCpuFeatures.argtypes = [p, ctypes.c_uint32]
        lib.kavroTFLiteSetCpuFeatures.restype = i32

    def run(self, model_bytes, inputs, memory_mode, environment=0, flags=0, cpu_features=None):
        """Returns (status, error text, outputs). cpu_features narrows the
        instance's feature word (forcing a lower kernel build) when given."""
        status, text, runs = self.run_predictions(model_bytes, [inputs], memory_mode, environment, flags,
                                                  cpu_features)
        return status, text, runs[0] if runs else None

    def run_predictions(self, model_bytes, input_sets, memory_mode, environment=0, flags=0, cpu_features=None,
                        reallocate_with=None):
        """Predicts once per input set on one instance without re-allocating
        (so recurrent state carries over), then, with reallocate_with, once
        more after a fresh kavroTFLiteAllocateTensors. Returns (status, error
        text, [outputs of each prediction])."""
        lib = self.lib
        buf = ctypes.create_string_buffer(model_bytes, len(model_bytes))  # malloc: 16-byte aligned
        inst = ctypes.c_void_p()
        s = lib.kavroTFLiteCreate(ctypes.byref(inst), buf, len(model_bytes), None, None, None, None,
                                  environment, memory_mode, flags)
        if s != 0:
            text = ctypes.c_char_p()
            lib.kavroTFLiteGetCreateErrorDetail(ctypes.byref(text))
            return s, text.value.decode(errors="replace"), None
        try:
            s = 0
            if cpu_features is not None:
                s = lib.kavroTFLiteSetCpuFeatures(inst, cpu_features)
            if s == 0:
                s = lib.kavroTFLiteAllocateTensors(inst)
            plan = [(False, inputs) for inputs in input_sets]
            if reallocate_with is not None:
                plan.append((True, reallocate_with))
            runs = []
            for reallocate, inputs in plan:
                if s == 0 and reallocate:
                    s = lib.kavroTFLiteAllocateTensors(inst)
                if s == 0:
                    s = self._write_inputs(inst, inputs)
                if s == 0:
                    s = lib.kavroTFLitePredict(inst)
                if s != 0:
                    text = ctypes.c_char_p()
                    lib.kavroTFLiteGetErrorDetail(inst, ctypes.byref(text))
                    return s, text.value.decode(errors="replace"), None
                runs.append(self._read_outputs(inst))
            return 0, "", runs
        finally:
            lib.kavroTFLiteDestroy(inst)

    def _write_inputs(self, inst, inputs):
        lib = self.lib
        for k, a in enumerate(inputs):
            index = self._query(lib.kavroTFLiteGetInputTensorIndex, inst, k)
            ptr = ctypes.c_void_p()
            s = lib.kavroTFLiteGetTensorBuffer(inst, ctypes.byref(ptr), index)
            if s != 0:
                return s
            data = np.ascontiguousarray(a)
            ctypes.memmove(ptr, data.ctypes.data, data.nbytes)
        return 0

    def _read_outputs(self, inst):
        lib = self.lib
        count = ctypes.c_int32()
        lib.kavroTFLiteGetNumberOfOutputs(inst, ctypes.byref(count))
        outputs = []
        for k in range(count.value):
            index = self._query(lib.kavroTFLiteGetOutputTensorIndex, inst, k)
            rank = self._query(lib.kavroTFLiteGetTensorDimension, inst, index)
            shape = (ctypes.c_int32 * 6)()
            lib.kavroTFLiteGetTensorShape(inst, shape, index)
            ttype = ctypes.c_int8()
            lib.kavroTFLiteGetTensorType(inst, ctypes.byref(ttype), index)
            ptr = ctypes.c_void_p()
            lib.kavroTFLiteGetTensorBuffer(inst, ctypes.byref(ptr), index)
            dt = np.dtype(TYPES[ttype.value])
            dims = tuple(shape[:rank])
            n = int(np.prod(dims)) if dims else 1
            raw = ctypes.string_at(ptr, n * dt.itemsize)
            outputs.append(np.frombuffer(raw, dtype=dt).reshape(dims).copy())
        return outputs

    @staticmethod
    def _query(fn, inst, arg):
        out = ctypes.c_int32()
        s = fn(inst, ctypes.byref(out), arg)
        if s != 0:
            raise RuntimeError(f"{fn.__name__} failed with {s}")
        return out.value


def per_output(value, k):
    """A tolerance figure, or a list of them, one per output."""
    return value[k] if isinstance(value, (list, tuple)) else value


# Operators that keep state in the model's tensors between predictions: their
# models are also predicted several times on one instance (the state carries
# over, in the reference interpreter as in the library) and once more after a
# re-allocation, which starts from zero state again like a fresh interpreter.
STATEFUL_OPS = {"UNIDIRECTIONAL_SEQUENCE_LSTM", "BIDIRECTIONAL_SEQUENCE_LSTM"}
STATEFUL_PREDICTIONS = 3


def reference_predictions(path, input_sets):
    """The reference interpreter's outputs for consecutive invocations."""
    it = reference_run.make_interpreter(path)
    it.allocate_tensors()
    runs = []
    for inputs in input_sets:
        for d, a in zip(it.get_input_details(), inputs):
            it.set_tensor(d["index"], a)
        it.invoke()
        runs.append([it.get_tensor(d["index"]).copy() for d in it.get_output_details()])
    return runs


def compare(name, ours, ref, exact=None):
    tol = exact if exact is not None else TOLERANCE.get(name, {})
    problems = []
    if len(ours) != len(ref):
        return [f"{len(ours)} outputs, reference {len(ref)}"]
    for k, (a, b) in enumerate(zip(ours, ref)):
        if a.shape != b.shape or a.dtype != b.dtype:
            problems.append(f"output {k}: {a.dtype}{a.shape}, reference {b.dtype}{b.shape}")
            continue
        if a.dtype.kind == "f":
            rel, ab = per_output(tol.get("rel", FLOAT_REL), k), per_output(tol.get("abs", FLOAT_ABS), k)
            err = np.abs(a.astype(np.float64) - b.astype(np.float64))
            bad = err > np.maximum(ab, rel * np.abs(b.astype(np.float64)))
            bad &= ~(np.isnan(a) & np.isnan(b))
        else:
            codes = per_output(tol.get("codes", INT_CODES if a.dtype in (np.int8, np.uint8) else 0), k)
            bad = np.abs(a.astype(np.int64) - b.astype(np.int64)) > codes
        if bad.any():
            first = int(np.flatnonzero(bad)[0])
            problems.append(f"output {k}: {int(bad.sum())} of {a.size} elements differ, first at {first}: "
                            f"{a.flat[first]!r} vs {b.flat[first]!r}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("models_dir")
    args = ap.parse_args()
    manifest = json.load(open(os.path.join(args.models_dir, "manifest.json")))["models"]
    lib = Library(args.lib)
    paths = sorted(glob.glob(os.path.join(args.models_dir, "*.tflite")))
    if args.only:
        paths = [p for p in paths if os.path.basename(p) in args.only]
    passed = failed = matched = unsupported = known = 0
    for path in paths:
        name = os.path.basename(path)
        ops = set(manifest.get(name, {}).get("ops", []))
        model_bytes = open(path, "rb").read()
        ref_in, ref_out = reference_run.run(path, seed=args.seed)
        stateful = bool(ops & STATEFUL_OPS)
        if stateful:
            input_sets = [ref_in] + [reference_run.run(path, seed=args.seed + j)[0]
                                     for j in range(1, STATEFUL_PREDICTIONS)]
            ref_runs = reference_predictions(path, input_sets)
            ref_runs.append(ref_runs[0])
        # Memory modes 0 and 1 with the build this CPU selects; the runnable
        # models also once with the portable build and once with SSE4.2, so the
        # builds with and without fused multiply-add both meet the reference.
        runs = [(0, None), (1, None)]
        if ops <= BUILT_OPS and name not in KNOWN_DIFFERENCES:
            runs += [(1, PORTABLE_BUILD), (1, SSE42_BUILD)]
        for mode, features in runs:
            if stateful:
                status, text, our_runs = lib.run_predictions(model_bytes, input_sets, mode, cpu_features=features,
                                                             reallocate_with=ref_in)
                ours = our_runs[0] if our_runs else None
            else:
                status, text, ours = lib.run(model_bytes, ref_in, mode, cpu_features=features)
            problems = []
            if not ops <= BUILT_OPS:
                m = UNSUPPORTED.match(text)
                if status != -7 or not m:
                    problems.append(f"expected a clean -7 'operator is not supported.', got {status} {text!r}")
                elif m.group(2) in BUILT_OPS or m.group(2) not in ops:
                    problems.append(f"refused {m.group(2)}, which is built or not in the model")
                else:
                    unsupported += 1
            elif name in KNOWN_DIFFERENCES:
                want_status, fragment, _ = KNOWN_DIFFERENCES[name]
                if status != want_status or fragment not in text:
                    problems.append(f"expected {want_status} with {fragment!r}, got {status} {text!r}")
                else:
                    known += 1
            elif status != 0:
                problems.append(f"failed with {status}: {text}")
            elif stateful:
                for j, (mine, theirs) in enumerate(zip(our_runs, ref_runs)):
                    when = f"prediction {j + 1}" if j < STATEFUL_PREDICTIONS else "after re-allocation"
                    problems += [f"{when}: {p}" for p in compare(name, mine, theirs)]
                matched += not problems
            else:
                moves = ops <= EXACT_OPS and bool(ops - {"QUANTIZE", "DEQUANTIZE"})
                exact = None if not moves else EXACT_DEQUANTIZED if "DEQUANTIZE" in ops else EXACT
                problems = compare(name, ours, ref_out, exact)
                matched += not problems
            if problems:
                failed += 1
                build = "" if features is None else f", feature word {features:#x}"
                print(f"FAIL {name} (memory mode {mode}{build})")
                for p in problems[:10]:
                    print(f"  {p}")
            else:
                passed += 1
    print(f"{matched} runs matched the reference, {unsupported} refused as not yet built, {known} known differences")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
