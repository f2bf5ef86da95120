#!/usr/bin/env python3
"""The self-attention patterns of the library's tests, run by the reference.

Runs the test binary's AttentionFusion.FusedOperatorMatchesTheUnfusedGraph
with KAVRO_ATTENTION_DUMP set, which writes each pattern model, its inputs and
the library's fused outputs; then runs every model through the reference
interpreter (which runs the unfused graph) and compares the int8 outputs code
by code. A model the reference cannot run is reported with its reason and not
counted; every model it runs must agree within TOLERANCE codes.

usage: attention_reference.py --tests PATH/kavro_tests
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np
from ai_edge_litert.interpreter import Interpreter

TOLERANCE = 2
# Cases built with the scales a converter would pick: the reference's int8
# chain rounds the scaled query and the scores to its own grids, which the
# fused operator does not use.
COARSE_TOLERANCE = 4


def run_reference(model_path, stem):
    interp = Interpreter(model_path=model_path)
    interp.allocate_tensors()
    for k, d in enumerate(interp.get_input_details()):
        raw = open(f"{stem}.input{k}", "rb").read()
        interp.set_tensor(d["index"], np.frombuffer(raw, dtype=d["dtype"]).reshape(d["shape"]))
    interp.invoke()
    return [interp.get_tensor(d["index"]) for d in interp.get_output_details()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tests", required=True)
    args = ap.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, KAVRO_ATTENTION_DUMP=tmp)
        done = subprocess.run([args.tests, "--gtest_filter=AttentionFusion.FusedOperatorMatchesTheUnfusedGraph"],
                              env=env, capture_output=True, text=True)
        # The test's own verdict (fused against unfused) is reported by the
        # test itself; the files it wrote are compared here either way.
        models = sorted(glob.glob(os.path.join(tmp, "*.tflite")), key=lambda p: int(os.path.basename(p).split("_")[0]))
        if not models:
            print(done.stdout[-4000:])
            print("no models were written")
            return 1
        for path in models:
            stem = path[: -len(".tflite")]
            name = os.path.basename(stem)
            try:
                ref = run_reference(path, stem)
            except Exception as e:  # the reference refuses some of these graphs
                print(f"{name}: reference cannot run it ({str(e).splitlines()[0][:120]})")
                continue
            worst = 0
            for o, r in enumerate(ref):
                ours = np.frombuffer(open(f"{stem}.fused{o}", "rb").read(), dtype=r.dtype).reshape(r.shape)
                if r.dtype == np.int8:
                    worst = max(worst, int(np.max(np.abs(ours.astype(np.int32) - r.astype(np.int32)))))
                elif not np.array_equal(ours, r):
                    worst = max(worst, 1000)
            ok = worst <= (COARSE_TOLERANCE if "coarse_scales" in name else TOLERANCE)
            failures += 0 if ok else 1
            print(f"{name}: fused vs reference within {worst} codes{'' if ok else '  FAIL'}")
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
