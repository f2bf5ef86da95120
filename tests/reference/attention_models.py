#!/usr/bin/env python3
"""The converter-made attention, layer-norm and encoder models: the fused groups
the library forms in each, and its agreement with the reference.

For every model in MODELS: the groups that tools/kavro_fusion_report reports
after allocation (kind, attention id or layer-norm variant, members) next to
the ids whose operator codes its chains follow, and, over seeded inputs in both
memory modes, how many output elements lie within one and two codes of the
reference interpreter's (codes of the scale the output DEQUANTIZE reads) and
how far the run with fusion disabled lies from the fused one.

Fails when the groups formed differ from the expected ones (MODELS), when a
refused group is not refused as REFUSED says (those models are compared run
unfused), and when a model misses its agreement floor (AGREEMENT).

usage: attention_models.py --lib libkavro_tflite.so --report kavro_fusion_report MODELS_DIR [--seeds N]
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

# Per model: the attention ids whose operator codes its chains follow (found
# along the chain rules alone), the attention ids the library fuses, and the
# layer-norm variants it fuses, in operator order.
#  * The fully int8 chains (ids 10 to 13) follow the operator codes but stay
#    unfused: the fused operator wants query and key codes without a zero
#    point (here ReLU outputs at -128 and projection weights quantized with
#    their own zero point), and for ids 11 to 13 a rope matrix in front of
#    the first product, which these projections are not.
#  * The Keras models show what tf_keras layers convert to: MultiHeadAttention
#    folds the query scale into the query projection, so no chain holds the
#    scaling MULs; LayerNormalization converts to a chain with TRANSPOSEs and
#    no RESHAPE.
#  * attention_float_core_bias (one sequence) departs from the masked float
#    chain where the converter drops the RESHAPE between the scores
#    BATCH_MATMUL and the bias ADD; with two sequences the RESHAPE stays, and
#    the fused operator's rank-1 mask rule keeps the rank-4 bias unfused.
#  * attention_float_mixed_heads follows the id 1 codes, but its query reaches
#    the scores product through a TRANSPOSE and a RESHAPE that are no members;
#    attention_float_key_first follows the id 9 codes with query and key
#    exchanged, so its scores product reads the key chain's end second.
#  * attention_float_core_flat follows the id 7 codes with a query and key of
#    rank 2, which the fused operator cannot view as heads: it runs unfused.
MODELS = {
    "attention_relu_qk_int8.tflite": ([10], [], []),
    "attention_int8_projected_k_int8.tflite": ([11], [], []),
    "attention_int8_relu_k_causal_int8.tflite": ([12], [], []),
    "attention_int8_relu_k_int8.tflite": ([13], [], []),
    "attention_float_heads_int8.tflite": ([1], [1], []),
    "attention_float_core_int8.tflite": ([7], [7], []),
    "attention_float_core_flat_int8.tflite": ([7], [], []),
    "attention_float_presplit_int8.tflite": ([2], [2], []),
    "attention_float_presplit_k_int8.tflite": ([3], [3], []),
    "attention_float_core_bias_int8.tflite": ([], [], []),
    "attention_float_core_bias_batch2_int8.tflite": ([8], [], []),
    "attention_float_mixed_heads_int8.tflite": ([1], [], []),
    "attention_float_key_first_int8.tflite": ([9], [], []),
    "attention_keras_mha_int8.tflite": ([], [], []),
    "attention_keras_mha_causal_int8.tflite": ([], [], []),
    "attention_keras_mha_mask_int8.tflite": ([], [], []),
    "layer_norm_keras_int8.tflite": ([], [], []),
    "layer_norm_keras_plain_8_int8.tflite": ([], [], []),
    "layer_norm_keras_plain_32_int8.tflite": ([], [], []),
    "layer_norm_keras_affine_48_int8.tflite": ([], [], []),
    "transformer_encoder_int8.tflite": ([10, 10], [], [3, 3, 3, 3]),
    "transformer_encoder_prenorm_int8.tflite": ([10, 10], [], [2, 1, 2, 1, 2]),
}

# Models whose fused group the fused operator refuses (status and a fragment
# of the text), as the reference comparison's known differences say; these
# are compared run unfused. The detector forms only groups the operator
# accepts, so none is expected.
REFUSED = {}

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
    ap.add_argument("models_dir")
    args = ap.parse_args()
    lib = Library(args.lib)
    paths = [os.path.join(args.models_dir, name) for name in MODELS]
    fused_groups = groups(args.report, paths)
    failures = []
    for path in paths:
        name = os.path.basename(path)
        chain_att, want_att, want_ln = MODELS[name]
        found = fused_groups[name]
        got_att = [g["id"] for g in found.get("groups", []) if g["kind"] == "attention"]
        got_ln = [g["variant"] for g in found.get("groups", []) if g["kind"] == "layer_norm"]
        print(f"{name}\n  fused: {describe(found)}\n  operator codes of attention ids {chain_att or '-'}")
        if (got_att, got_ln) != (want_att, want_ln):
            failures.append(f"{name}: fused attention {got_att} layer norm {got_ln}, "
                            f"expected {want_att} {want_ln}")
        if name in REFUSED:
            status, fragment = REFUSED[name]
            if found.get("allocate") != status or fragment not in found.get("text", ""):
                failures.append(f"{name}: expected the fused group refused with {status} {fragment!r}, "
                                f"got {found.get('allocate')} {found.get('text', '')!r}")
        step = output_step(path)
        model = open(path, "rb").read()
        codes, spread = [], 0.0
        for seed in range(1, args.seeds + 1):
            ref_in, ref_out = reference_run.run(path, seed=seed)
            unfused = None
            for mode in (0, 1):
                status, text, ours = lib.run(model, ref_in, mode, flags=NO_FUSION if name in REFUSED else 0)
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
