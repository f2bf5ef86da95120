#!/usr/bin/env python3
"""The model reader against the reference interpreter, on every committed model.

For each model in the folder, what the library reports through its queries (tools/kavro_model_dump)
must equal what the reference interpreter reports (tools/reference_describe.py):
tensor count, names, shapes, shape signatures, types, quantization (scales,
zero points, quantized dimension), graph inputs and outputs, and every
operator's code and tensor indices.

usage: check_reader.py --dump PATH/kavro_model_dump MODELS_DIR
"""
import argparse
import glob
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DESCRIBE = os.path.join(HERE, "..", "..", "tools", "reference_describe.py")


def f32(values):
    return [float(np.float32(v)) for v in values]


def compare(name, ours, ref):
    problems = []
    ours_tensors = {t["index"]: t for t in ours["tensors"]}
    ref_tensors = ref["tensors"]
    if len(ours["tensors"]) != len(ref_tensors) and not ref.get("tensors_incomplete"):
        problems.append(f"tensor count {len(ours['tensors'])}, reference {len(ref_tensors)}")
    for rt in ref_tensors:
        t = ours_tensors.get(rt["index"])
        if t is None:
            problems.append(f"tensor {rt['index']} missing")
            continue
        q = rt.get("quantization_parameters", rt)
        pairs = [
            ("name", t["name"], rt["name"]),
            ("shape", t["shape"], list(rt["shape"])),
            ("shape_signature", t["shape_signature"], list(rt["shape_signature"])),
            ("dtype", t["dtype"], rt["dtype"]),
            ("scales", f32(t["scales"]), f32(q.get("scales", []))),
            ("zero_points", t["zero_points"], list(q.get("zero_points", []))),
        ]
        if len(t["scales"]) > 0:
            pairs.append(("quantized_dimension", t["quantized_dimension"], q.get("quantized_dimension", 0)))
        for what, a, b in pairs:
            if a != b:
                problems.append(f"tensor {rt['index']} {what}: ours {a!r}, reference {b!r}")
    for what in ("inputs", "outputs"):
        if list(ours[what]) != list(ref[what]):
            problems.append(f"graph {what}: ours {ours[what]}, reference {ref[what]}")
    if len(ours["ops"]) != len(ref["ops"]):
        problems.append(f"operator count {len(ours['ops'])}, reference {len(ref['ops'])}")
    for o, r in zip(ours["ops"], ref["ops"]):
        # The reference names a custom operator by its custom code; the public
        # queries answer the builtin code CUSTOM for it.
        if o["op_name"] != r["op_name"] and o["op_name"] != "CUSTOM":
            problems.append(f"operator {o['index']}: ours {o['op_name']}, reference {r['op_name']}")
        if list(o["inputs"]) != list(r["inputs"]) or list(o["outputs"]) != list(r["outputs"]):
            problems.append(f"operator {o['index']} tensors: ours {o['inputs']}->{o['outputs']}, "
                            f"reference {r['inputs']}->{r['outputs']}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--memory-mode", default="1")
    ap.add_argument("models_dir")
    args = ap.parse_args()
    models = sorted(glob.glob(os.path.join(args.models_dir, "*.tflite")))
    if not models:
        print("no models found", file=sys.stderr)
        return 1
    ours = json.loads(subprocess.run([args.dump, "--memory-mode", args.memory_mode] + models, check=True, capture_output=True, text=True).stdout)
    ref = json.loads(subprocess.run([sys.executable, DESCRIBE] + models, check=True, capture_output=True,
                                    text=True).stdout)
    failed = 0
    for path in models:
        name = os.path.basename(path)
        if "error" in ours[name]:
            problems = [f"our reader refused it: {ours[name]['error']}"]
        else:
            problems = compare(name, ours[name], ref[name])
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems[:20]:
                print(f"  {p}")
        else:
            print(f"ok   {name}")
    print(f"{len(models) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
