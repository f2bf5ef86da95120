#!/usr/bin/env python3
"""Node options against the reference's model reader, on every committed model.

For each node of each model, every option key the library answers through
kavroTFLiteGetNodeOption (tools/kavro_node_options) must equal the field the
`tflite` package's generated readers find in the same flatbuffer, schema
defaults included; byte keys must write one byte only. A node whose operator
has no keys must be refused with -5 (options present) or -4 (none).

usage: check_node_options.py --dump PATH/kavro_node_options MODELS_DIR
"""
import argparse
import glob
import json
import os
import subprocess
import sys

import numpy as np
import tflite

POOL = ("padding", "Padding"), ("stride_w", "StrideW"), ("stride_h", "StrideH"), \
    ("filter_width", "FilterWidth"), ("filter_height", "FilterHeight"), \
    ("fused_activation_function", "FusedActivationFunction")
# builtin code -> (options class, [(key, accessor)])
KEYS = {
    0: (tflite.AddOptions, [("fused_activation_function", "FusedActivationFunction"),
                            ("pot_scale_int16", "PotScaleInt16")]),
    1: (tflite.Pool2DOptions, POOL),
    12: (tflite.Pool2DOptions, POOL),
    17: (tflite.Pool2DOptions, POOL),
    3: (tflite.Conv2DOptions, [("padding", "Padding"), ("stride_w", "StrideW"), ("stride_h", "StrideH"),
                               ("fused_activation_function", "FusedActivationFunction"),
                               ("dilation_w_factor", "DilationWFactor"), ("dilation_h_factor", "DilationHFactor")]),
    4: (tflite.DepthwiseConv2DOptions, [("padding", "Padding"), ("stride_w", "StrideW"), ("stride_h", "StrideH"),
                                        ("depth_multiplier", "DepthMultiplier"),
                                        ("fused_activation_function", "FusedActivationFunction"),
                                        ("dilation_w_factor", "DilationWFactor"),
                                        ("dilation_h_factor", "DilationHFactor")]),
    9: (tflite.FullyConnectedOptions, [("fused_activation_function", "FusedActivationFunction"),
                                       ("weights_format", "WeightsFormat"), ("keep_num_dims", "KeepNumDims"),
                                       ("asymmetric_quantize_inputs", "AsymmetricQuantizeInputs")]),
    25: (tflite.SoftmaxOptions, [("beta", "Beta")]),
    40: (tflite.ReducerOptions, [("keep_dims", "KeepDims")]),
    67: (tflite.TransposeConvOptions, [("padding", "Padding"), ("stride_w", "StrideW"), ("stride_h", "StrideH")]),
}
BYTE_KEYS = {"padding", "fused_activation_function", "pot_scale_int16", "weights_format", "keep_num_dims",
             "asymmetric_quantize_inputs", "keep_dims"}


def reference_nodes(path):
    with open(path, "rb") as f:
        buf = f.read()
    model = tflite.Model.GetRootAs(buf, 0)
    codes = [max(model.OperatorCodes(i).BuiltinCode(), model.OperatorCodes(i).DeprecatedBuiltinCode())
             for i in range(model.OperatorCodesLength())]
    sg = model.Subgraphs(0)
    nodes = []
    for k in range(sg.OperatorsLength()):
        op = sg.Operators(k)
        code = codes[op.OpcodeIndex()]
        table = op.BuiltinOptions()
        expected = {}
        if code in KEYS:
            cls, keys = KEYS[code]
            if table is None:
                expected = {key: {"status": -4} for key, _ in keys}
            else:
                opts = cls()
                opts.Init(table.Bytes, table.Pos)
                for key, accessor in keys:
                    value = getattr(opts, accessor)()
                    if key == "beta":
                        value = float(np.float32(value))
                    elif isinstance(value, bool):
                        value = int(value)
                    expected[key] = {"value": value}
                    if key in BYTE_KEYS:
                        expected[key]["untouched"] = True
        else:
            expected = {"stride_w": {"status": -4 if table is None else -5}}
        nodes.append({"code": code, "options": expected})
    return nodes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("models_dir")
    args = ap.parse_args()
    models = sorted(glob.glob(os.path.join(args.models_dir, "*.tflite")))
    if not models:
        print("no models found", file=sys.stderr)
        return 1
    ours = json.loads(subprocess.run([args.dump] + models, check=True, capture_output=True, text=True).stdout)
    failed = 0
    checked = 0
    for path in models:
        name = os.path.basename(path)
        problems = []
        if isinstance(ours[name], dict):
            problems.append("the library refused the model")
        else:
            ref = reference_nodes(path)
            if len(ref) != len(ours[name]):
                problems.append(f"node count {len(ours[name])}, reference {len(ref)}")
            for k, (o, r) in enumerate(zip(ours[name], ref)):
                if o != r:
                    problems.append(f"node {k}: ours {o}, reference {r}")
                checked += len(r["options"])
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems[:20]:
                print(f"  {p}")
        else:
            print(f"ok   {name}")
    print(f"{len(models) - failed} passed, {failed} failed ({checked} keys checked)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
