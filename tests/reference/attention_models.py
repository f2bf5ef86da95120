#!/usr/bin/env python3
"""The converter-made attention, layer-norm and encoder models: the fused groups
the library forms in each, and its agreement with the reference.

For every model in MODELS: the groups that tools/kavro_fusion_report reports
after allocation (kind, attention id or layer-norm variant, members) next to
the groups its operator chain is written for, and, over seeded inputs in both
memory modes, how many output elements lie within one and two codes of the
reference interpreter's (codes of the scale the output DEQUANTIZE reads) and
how far the run with fusion disabled lies from the fused one.

Fails when a model misses its agreement floor (AGREEMENT), and, with --strict,
when the groups formed differ from the expected ones.

usage: attention_models.py --lib libkavro_tflite.so --report kavro_fusion_report MODELS_DIR
                           [--seeds N] [--strict]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
import reference_run  # noqa: E402
from compare_models import Library  # noqa: E402

NO_FUSION = 1 << 21

# The groups each model's operator chains are written for: attention ids, then
# layer-norm variants, in operator order. The Keras models show what tf_keras
# layers convert to: MultiHeadAttention folds the query scale into the query
# projection, so no chain holds the scaling MULs; LayerNormalization converts
# to a chain with TRANSPOSEs. attention_float_core_bias (one sequence) departs
# from the masked float chain where the converter drops the RESHAPE between
# the scores BATCH_MATMUL and the bias ADD; with two sequences it stays.
MODELS = {
    "attention_relu_qk_int8.tflite": ([10], []),
    "attention_int8_projected_k_int8.tflite": ([11], []),
    "attention_int8_relu_k_causal_int8.tflite": ([12], []),
    "attention_int8_relu_k_int8.tflite": ([13], []),
    "attention_float_heads_int8.tflite": ([1], []),
    "attention_float_core_int8.tflite": ([7], []),
    "attention_float_presplit_int8.tflite": ([2], []),
    "attention_float_presplit_k_int8.tflite": ([3], []),
    "attention_float_core_bias_int8.tflite": ([], []),
    "attention_float_core_bias_batch2_int8.tflite": ([8], []),
    # The operator codes of the id 1 chain, found along its edges, but the
    # query reaches the scores product through a TRANSPOSE and a RESHAPE that
    # are no members: fused, the group would read the query before its split
    # into heads. Listed with the id the chain rules give; its outputs must
    # still match the reference.
    "attention_float_mixed_heads_int8.tflite": ([1], []),
    # The id 9 chain's operator codes with query and key exchanged: the key's
    # chain comes first, so a fused group would take the key as the query.
    "attention_float_key_first_int8.tflite": ([9], []),
    "attention_keras_mha_int8.tflite": ([], []),
    "attention_keras_mha_causal_int8.tflite": ([], []),
    "attention_keras_mha_mask_int8.tflite": ([], []),
    "layer_norm_keras_int8.tflite": ([], []),
    "layer_norm_keras_plain_8_int8.tflite": ([], []),
    "layer_norm_keras_plain_32_int8.tflite": ([], []),
    "layer_norm_keras_affine_48_int8.tflite": ([], []),
    "transformer_encoder_int8.tflite": ([10, 10], [3, 3, 3, 3]),
    "transformer_encoder_prenorm_int8.tflite": ([10, 10], [2, 1, 2, 1, 2]),
}

# Share of output elements (both memory modes, every seed) that must lie
# within the given number of codes of the reference.
AGREEMENT = {
    "transformer_encoder_int8.tflite": (2, 0.99),
}


def output_step(path):
    """The scale of the int8 tensor the graph output's DEQUANTIZE reads."""
    it = reference_run.make_interpreter(path)
    out = it.get_output_details()[0]["index"]
    details = it.get_tensor_details()
    for op in it._get_ops_details():
        if op["op_name"] == "DEQUANTIZE" and out in op["outputs"]:
            return float(details[op["inputs"][0]]["quantization"][0])
    raise ValueError(f"{os.path.basename(path)}: the output is not made by a DEQUANTIZE")


def groups(report, paths, no_fusion=False):
    args = [report] + (["--no-fusion"] if no_fusion else []) + paths
    return json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)


def describe(found):
    if "groups" not in found:
        return f"create {found.get('create')} {found.get('text', '')}"
    parts = [f"{g['kind']} {'id' if g['kind'] == 'attention' else 'variant'} "
             f"{g.get('id', g.get('variant'))} ({len(g['members'])} ops from {g['members'][0]})"
             for g in found["groups"]]
    text = "; ".join(parts) if parts else "no fusion"
    return text if found["allocate"] == 0 else f"{text}; allocate {found['allocate']}: {found['text']}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--report", required=True, help="the kavro_fusion_report tool")
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--strict", action="store_true", help="fail when the groups differ from the expected ones")
    ap.add_argument("models_dir")
    args = ap.parse_args()
    lib = Library(args.lib)
    paths = [os.path.join(args.models_dir, name) for name in MODELS]
    fused_groups = groups(args.report, paths)
    failures = []
    for path in paths:
        name = os.path.basename(path)
        want_att, want_ln = MODELS[name]
        found = fused_groups[name]
        got_att = [g["id"] for g in found.get("groups", []) if g["kind"] == "attention"]
        got_ln = [g["variant"] for g in found.get("groups", []) if g["kind"] == "layer_norm"]
        print(f"{name}\n  fused: {describe(found)}\n  chains written for: attention ids {want_att or '-'}, "
              f"layer-norm variants {want_ln or '-'}")
        if args.strict and (got_att, got_ln) != (want_att, want_ln):
            failures.append(f"{name}: fused {got_att} {got_ln}, expected {want_att} {want_ln}")
        step = output_step(path)
        model = open(path, "rb").read()
        codes, spread = [], 0.0
        for seed in range(1, args.seeds + 1):
            ref_in, ref_out = reference_run.run(path, seed=seed)
            unfused = None
            for mode in (0, 1):
                status, text, ours = lib.run(model, ref_in, mode)
                if status != 0:
                    failures.append(f"{name}: memory mode {mode} failed with {status}: {text}")
                    break
                codes.append(np.abs(ours[0].astype(np.float64) - ref_out[0]).ravel() / step)
                if unfused is None:
                    status, text, unfused = lib.run(model, ref_in, mode, flags=NO_FUSION)
                    if status != 0:
                        failures.append(f"{name}: unfused run failed with {status}: {text}")
                        break
                    spread = max(spread, float(np.max(np.abs(ours[0] - unfused[0]))) / step)
        if not codes:
            continue
        c = np.concatenate(codes)
        # Differences are whole codes up to float rounding in DEQUANTIZE.
        within = {n: float(np.mean(c <= n + 0.01)) for n in (0, 1, 2)}
        print(f"  reference: {within[0]:.2%} equal, {within[1]:.2%} within 1 code, {within[2]:.2%} within 2, "
              f"at most {c.max():.0f} codes of {step:.6f} (seeds 1-{args.seeds}, memory modes 0 and 1); "
              f"fused vs unfused at most {spread:.0f} codes")
        if name in AGREEMENT:
            n, share = AGREEMENT[name]
            if within[n] < share:
                failures.append(f"{name}: {within[n]:.2%} of elements within {n} codes, at least {share:.0%} wanted")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
