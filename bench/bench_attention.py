#!/usr/bin/env python3
"""Times the attention models fused, unfused (fusion disabled) and in the
reference interpreter (LiteRT builtin), one thread each, same seeded inputs.

A tool for people, not a test: its numbers belong to the machine they were
taken on.

usage: bench_attention.py --lib build/libkavro_tflite.so [--budget S] [MODEL ...]
"""
import argparse
import ctypes
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "reference"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from compare_models import Library  # noqa: E402
import reference_run  # noqa: E402

NO_FUSION = 1 << 21
DEFAULT_MODELS = [
    "attention_float_heads_int8.tflite",
    "attention_float_core_int8.tflite",
    "attention_float_presplit_int8.tflite",
    "attention_float_presplit_k_int8.tflite",
    "transformer_encoder_int8.tflite",
    "transformer_encoder_prenorm_int8.tflite",
]


def median_us(fn, budget):
    for _ in range(20):
        fn()
    times = []
    start = time.perf_counter()
    while len(times) < 50 or time.perf_counter() - start < budget:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e6


def ours(library, path, inputs, flags, budget):
    lib = library.lib
    model = open(path, "rb").read()
    buf = ctypes.create_string_buffer(model, len(model))
    inst = ctypes.c_void_p()
    if lib.kavroTFLiteCreate(ctypes.byref(inst), buf, len(model), None, None, None, None, 0, 1, flags):
        return None, None
    try:
        if lib.kavroTFLiteAllocateTensors(inst) or library._write_inputs(inst, inputs):
            return None, None
        predict = lambda: lib.kavroTFLitePredict(inst)  # noqa: E731
        if predict():
            return None, None
        outputs = library._read_outputs(inst)
        return median_us(predict, budget), outputs
    finally:
        lib.kavroTFLiteDestroy(inst)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--budget", type=float, default=1.0)
    ap.add_argument("models", nargs="*")
    args = ap.parse_args()
    library = Library(args.lib)
    if hasattr(library.lib, "kavroTFLiteMklSetNumThreads"):
        library.lib.kavroTFLiteMklSetNumThreads(1)
    names = args.models or [os.path.join(ROOT, "tests", "models", m) for m in DEFAULT_MODELS]
    print(f"{'model':44} {'fused us':>10} {'unfused us':>11} {'LiteRT us':>10} {'fused/unfused':>14} "
          f"{'fused/LiteRT':>13} {'fused=unfused':>14}")
    for path in names:
        ref_in, _ = reference_run.run(path, seed=1)
        fused, out_f = ours(library, path, ref_in, 0, args.budget)
        plain, out_p = ours(library, path, ref_in, NO_FUSION, args.budget)
        it = reference_run.make_interpreter(path, 1)
        it.allocate_tensors()
        for d, a in zip(it.get_input_details(), ref_in):
            it.set_tensor(d["index"], a)
        ref = median_us(it.invoke, args.budget)
        same = out_f is not None and out_p is not None and all(np.array_equal(a, b) for a, b in zip(out_f, out_p))
        ratio = lambda a, b: f"{a / b:.2f}" if a and b else "-"  # noqa: E731
        fmt = lambda v: f"{v:.1f}" if v else "failed"  # noqa: E731
        print(f"{os.path.basename(path):44} {fmt(fused):>10} {fmt(plain):>11} {ref:10.1f} {ratio(fused, plain):>14} "
              f"{ratio(fused, ref):>13} {str(same):>14}")


if __name__ == "__main__":
    sys.exit(main())
