#!/usr/bin/env python3
"""Accuracy of the bundled digits classifier: the library against the reference.

Every image of the saved test split (tests/models/digits_test_split.npz) goes
through the library (ctypes, both memory modes) and through the reference
interpreter; the classifier's accuracy must agree within one image.

A model the library cannot run yet passes as "not yet runnable" only when the
refusal is clean: -7 with "operator is not supported. (idx.N operator.NAME)"
naming an operator of the model that is not listed as built, or -7 with
"int8 kernel of this operator is not built yet (idx.N operator.NAME)" naming an
operator of the model (a built operator whose int8 flavour is still missing).
Any other failure, or a plain refusal of a model made only of built operators,
fails.

usage: digits_accuracy.py --lib PATH/libkavro_tflite.so [MODEL.tflite ...]
"""
import argparse
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
from compare_models import BUILT_OPS, UNSUPPORTED, Library  # noqa: E402
import reference_run  # noqa: E402

INT8_NOT_BUILT = re.compile(r"^int8 kernel of this operator is not built yet \(idx\.(\d+) operator\.(\w+)\)$")

MODELS = [os.path.join(REPO, "examples", "models", name) for name in ("digits_int8.tflite", "digits_f32.tflite")]
SPLIT = os.path.join(REPO, "tests", "models", "digits_test_split.npz")
# The quantized and float graphs may round a borderline image either way.
ALLOWED_DIFFERENCE = 1


def reference_predictions(path, images):
    it = reference_run.make_interpreter(path, threads=1)
    it.allocate_tensors()
    inp, out = it.get_input_details()[0]["index"], it.get_output_details()[0]["index"]
    preds = []
    for img in images:
        it.set_tensor(inp, img[None])
        it.invoke()
        preds.append(int(np.argmax(it.get_tensor(out))))
    return np.array(preds), [d["op_name"] for d in it._get_ops_details()]


def check_model(lib, path, images, labels):
    """Returns the list of problems; prints the accuracies."""
    name = os.path.basename(path)
    model_bytes = open(path, "rb").read()
    ref_pred, ops = reference_predictions(path, images)
    ref_hits = int(np.sum(ref_pred == labels))
    print(f"{name}: reference accuracy {ref_hits}/{len(labels)} = {ref_hits / len(labels):.4f}")
    problems = []
    for mode in (0, 1):
        ours = []
        for img in images:
            status, text, outputs = lib.run(model_bytes, [img[None]], mode)
            if status != 0:
                break
            if len(outputs) != 1 or outputs[0].shape != (1, 10):
                return [f"memory mode {mode}: outputs {[o.shape for o in outputs]}, expected one of (1, 10)"]
            ours.append(int(np.argmax(outputs[0])))
        if status != 0:
            m = UNSUPPORTED.match(text)
            m8 = INT8_NOT_BUILT.match(text)
            if status == -7 and m8 and m8.group(2) in ops:
                print(f"  memory mode {mode}: not yet runnable ({text})")
            elif status != -7 or not m:
                problems.append(f"memory mode {mode}: failed with {status} {text!r}")
            elif m.group(2) not in ops:
                problems.append(f"memory mode {mode}: refused {m.group(2)}, which the model does not use")
            elif m.group(2) in BUILT_OPS:
                problems.append(f"memory mode {mode}: refused {m.group(2)}, which is listed as built")
            elif set(ops) <= BUILT_OPS:
                problems.append(f"memory mode {mode}: refused although every operator of the model "
                                f"is listed as built: {text!r}")
            else:
                print(f"  memory mode {mode}: not yet runnable ({text})")
            continue
        ours = np.array(ours)
        hits = int(np.sum(ours == labels))
        differ = int(np.sum(ours != ref_pred))
        print(f"  memory mode {mode}: library accuracy {hits}/{len(labels)} = {hits / len(labels):.4f}, "
              f"{differ} images classified differently from the reference")
        if abs(hits - ref_hits) > ALLOWED_DIFFERENCE:
            problems.append(f"memory mode {mode}: {hits} correct, reference {ref_hits}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--split", default=SPLIT)
    ap.add_argument("models", nargs="*", default=MODELS)
    args = ap.parse_args()
    split = np.load(args.split)
    images, labels = split["x"].astype(np.float32), split["y"].astype(np.int64)
    if images.shape[1:] != (8, 8, 1) or len(images) != len(labels) or not len(labels):
        print(f"unexpected test split: x {images.shape}, y {labels.shape}")
        return 1
    lib = Library(args.lib)
    failed = 0
    for path in args.models:
        problems = check_model(lib, path, images, labels)
        for p in problems:
            print(f"FAIL {os.path.basename(path)}: {p}")
        failed += bool(problems)
    print(f"{len(args.models) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
