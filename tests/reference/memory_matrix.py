#!/usr/bin/env python3
"""Every runnable committed model, in every memory configuration a host can choose.

For each model in tests/models whose operators are all built (as in
compare_models.py), and in each environment (0 and 3), the outputs of memory
mode 0 are the yardstick; every other configuration must give the same bytes:

  memory mode 0 with KAVRO_TFLITE_FLAG_DIRECT_IO;
  memory mode 1, with and without DIRECT_IO, with no host scratch buffers,
  with a host INT, MID or GLOBAL buffer alone, with all three together, and
  with all four (EXT too) where MID and GLOBAL are too small for the plan, so
  tensors spill from one memory type into the next.

Host buffers are filled with a pattern first, so a read of bytes nobody wrote
shows as a difference. Each instance allocates and predicts twice with the
same input (the second round must repeat the first), then is resized and predicts again:
up, down and back to the model's own shapes, then to another rank where the
model allows it. A resize is tried only when the reference interpreter accepts
it; the results of memory mode 0 after a resize are also checked against the
reference interpreter at that shape, and against a fresh instance given that
shape before its first allocation.

usage: memory_matrix.py --lib PATH/libkavro_tflite.so MODELS_DIR [--only NAME...] [--shard K/N] [-v]

--shard K/N checks only every N-th runnable model from the K-th (K from 0), so
that N processes share the models between them.
"""
import argparse
import ctypes
import glob
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare_models  # noqa: E402
from compare_models import BUILT_OPS, KNOWN_DIFFERENCES  # noqa: E402

reference_run = compare_models.reference_run

# Models whose outputs at some resized shape differ from the reference's
# beyond compare_models.py's tolerance, while every memory configuration
# agrees with memory mode 0: the operator's own result at that shape and
# data, not the engine's buffers. Listed here so that they are seen; each is
# for the operator to settle. Any other model must match.
KNOWN_RESIZE_DIFFERENCES = {
    "greater_int8.tflite": "one element on a quantization boundary at [64, 4]",
    "less_int8.tflite": "one element on a quantization boundary",
    "prelu_int8.tflite": "two elements one output code apart at [1, 11, 8, 4]",
    "resize_bilinear_align_corners_f32.tflite": "relative differences near 1e-4 at other input sizes",
    "resize_bilinear_x4_f32.tflite": "relative differences near 5e-5 at other input sizes",
    "resize_bilinear_x4_int8.tflite": "16 elements a few codes apart at [1, 8, 7, 4]",
    "select_int8.tflite": "one element at double the reference's value at [1, 4, 8, 4] and [64, 4]",
}

DIRECT_IO = 1
ENVIRONMENTS = (0, 3)
MIN_INT = 64            # the int buffer is always required; this is its smallest size
BIG = 1 << 20
FILL = 0x5A

# (label, memory mode, flags, scratch sizes {int, mid, ext, global}); None
# sizes mean "no such buffer". Mode 0 without flags is the yardstick.
SCRATCH = {
    "none": None,
    "int": {"int": BIG},
    "mid": {"mid": BIG},
    "global": {"global": BIG},
    "int+mid+global": {"int": BIG, "mid": BIG, "global": BIG},
    "all, spilling": {"int": BIG, "mid": 2048, "global": 4096, "ext": BIG},
}
CONFIGS = [("mode 0", 0, 0, None), ("mode 0 direct-io", 0, DIRECT_IO, None)]
for _label, _scratch in SCRATCH.items():
    for _flags in (0, DIRECT_IO):
        CONFIGS.append((f"mode 1 {_label}{' direct-io' if _flags else ''}", 1, _flags, _scratch))


class Library(compare_models.Library):
    def __init__(self, path):
        super().__init__(path)
        lib = self.lib
        i32, p, sz = ctypes.c_int32, ctypes.c_void_p, ctypes.c_size_t
        lib.kavroTFLiteSetScratchBufferEx.argtypes = [p, p, sz, p, sz, p, sz, p, sz]
        lib.kavroTFLiteSetScratchBufferEx.restype = i32
        lib.kavroTFLiteResizeInputTensor.argtypes = [p, i32, ctypes.POINTER(i32), ctypes.c_uint32]
        lib.kavroTFLiteResizeInputTensor.restype = i32

    def error(self, inst):
        text = ctypes.c_char_p()
        self.lib.kavroTFLiteGetErrorDetail(inst, ctypes.byref(text))
        return (text.value or b"").decode(errors="replace")

    def session(self, model_bytes, steps, environment, memory_mode, flags, scratch, resize_first=False):
        """One instance through `steps`, a list of input-array lists (the first
        at the model's shapes; a step whose shapes differ from the previous
        one resizes the inputs first; with resize_first the first step
        resizes too, before the first allocation). Each step allocates and
        predicts twice. Returns one
        (status, text, outputs) per step; the session stops at a failure."""
        lib = self.lib
        buf = ctypes.create_string_buffer(model_bytes, len(model_bytes))
        inst = ctypes.c_void_p()
        s = lib.kavroTFLiteCreate(ctypes.byref(inst), buf, len(model_bytes), None, None, None, None,
                                  environment, memory_mode, flags)
        if s != 0:
            text = ctypes.c_char_p()
            lib.kavroTFLiteGetCreateErrorDetail(ctypes.byref(text))
            return [(s, "create: " + text.value.decode(errors="replace"), None)]
        keep = []
        results = []
        try:
            if scratch is not None:
                sizes = {"int": MIN_INT, "mid": 0, "ext": 0, "global": 0}
                sizes.update(scratch)
                ptrs = {}
                for k, n in sizes.items():
                    if n:
                        b = ctypes.create_string_buffer(bytes([FILL]) * n, n)
                        keep.append(b)
                        ptrs[k] = ctypes.cast(b, ctypes.c_void_p)
                    else:
                        ptrs[k] = None
                s = lib.kavroTFLiteSetScratchBufferEx(inst, ptrs["int"], sizes["int"], ptrs["mid"], sizes["mid"],
                                                      ptrs["ext"], sizes["ext"], ptrs["global"], sizes["global"])
                if s != 0:
                    return [(s, "scratch: " + self.error(inst), None)]
            shapes = None if resize_first else [a.shape for a in steps[0]]
            for inputs in steps:
                status, text, outs = self._step(inst, inputs, [a.shape for a in inputs] != shapes)
                shapes = [a.shape for a in inputs]
                if status == 0:
                    again = self._step(inst, inputs, False)
                    if again[0] != 0:
                        status, text = again[0], "second predict: " + again[1]
                    elif not same_bytes(outs, again[2]):
                        status, text = -1000, "a second predict with the same input gave other outputs"
                results.append((status, text, outs))
                if status != 0:
                    break
            return results
        finally:
            lib.kavroTFLiteDestroy(inst)

    def _step(self, inst, inputs, resize):
        lib = self.lib
        if resize:
            for k, a in enumerate(inputs):
                dims = (ctypes.c_int32 * max(1, a.ndim))(*a.shape)
                s = lib.kavroTFLiteResizeInputTensor(inst, k, dims, a.ndim)
                if s != 0:
                    return s, "resize: " + self.error(inst), None
        s = lib.kavroTFLiteAllocateTensors(inst)
        if s != 0:
            return s, "allocate: " + self.error(inst), None
        for k, a in enumerate(inputs):
            index = self._query(lib.kavroTFLiteGetInputTensorIndex, inst, k)
            ptr = ctypes.c_void_p()
            s = lib.kavroTFLiteGetTensorBuffer(inst, ctypes.byref(ptr), index)
            if s != 0 or not ptr.value:
                return s or -1000, "input buffer: " + self.error(inst), None
            data = np.ascontiguousarray(a)
            ctypes.memmove(ptr, data.ctypes.data, data.nbytes)
        s = lib.kavroTFLitePredict(inst)
        if s != 0:
            return s, "predict: " + self.error(inst), None
        outputs = self._read_outputs(inst)
        return 0, "", outputs


def same_bytes(a, b):
    if a is None or b is None or len(a) != len(b):
        return False
    return all(x.shape == y.shape and x.dtype == y.dtype and x.tobytes() == y.tobytes() for x, y in zip(a, b))


def describe_difference(a, b):
    if a is None or b is None or len(a) != len(b):
        return "output counts differ"
    for k, (x, y) in enumerate(zip(a, b)):
        if x.shape != y.shape or x.dtype != y.dtype:
            return f"output {k}: {x.dtype}{x.shape} vs {y.dtype}{y.shape}"
        if x.tobytes() != y.tobytes():
            diff = np.flatnonzero(x.view(np.uint8) != y.view(np.uint8)) // x.dtype.itemsize
            first = int(diff[0])
            return (f"output {k}: {len(np.unique(diff))} of {x.size} elements differ, first at {first}: "
                    f"{x.flat[first]!r} vs {y.flat[first]!r}")
    return "equal"


# ---- Resizes -------------------------------------------------------------------


def reference_accepts(path, inputs):
    """The reference's outputs at the inputs' shapes, or None when it refuses
    them. Any dimension may change (not only those the signature leaves
    open): a host may resize whatever the graph's shape rules allow."""
    try:
        it = reference_run.make_interpreter(path)
        details = it.get_input_details()
        for d, a in zip(details, inputs):
            it.resize_tensor_input(d["index"], list(a.shape), strict=False)
        it.allocate_tensors()
        for d, a in zip(details, inputs):
            it.set_tensor(d["index"], a)
        it.invoke()
        return [it.get_tensor(d["index"]).copy() for d in it.get_output_details()]
    except Exception:  # the reference refuses the shape: not a resize this model allows
        return None


def dim_order(rank):
    # Spatial dimensions first: they move padding and geometry the most.
    return [1, 2, 0, 3] if rank == 4 else list(range(rank))


def resize_candidates(shapes):
    """(kind, new shapes) candidates: inputs of one shape change together."""
    groups = {}
    for k, s in enumerate(shapes):
        groups.setdefault(tuple(s), []).append(k)
    out = []
    for shape, members in groups.items():
        def with_shape(new, members=members):
            return [tuple(new) if k in members else tuple(s) for k, s in enumerate(shapes)]
        for d in dim_order(len(shape)):
            up = list(shape)
            up[d] = shape[d] + 3
            out.append(("up", with_shape(up)))
            if shape[d] > 1:
                down = list(shape)
                down[d] = max(1, shape[d] // 2)
                out.append(("down", with_shape(down)))
        n = len(shape)
        if n >= 3:
            out.append(("rank", with_shape([int(np.prod(shape[:n - 1])), shape[-1]])))
            out.append(("rank", with_shape([int(np.prod(shape[:2]))] + list(shape[2:]))))
        if 1 <= n <= 3:
            out.append(("rank", with_shape([1] + list(shape))))
        if n == 2 and shape[0] == 1:
            out.append(("rank", with_shape([shape[1]])))
    return out


def seeded_like(inputs, shapes, seed):
    details = [{"shape": s, "dtype": a.dtype, "name": str(k)} for k, (a, s) in enumerate(zip(inputs, shapes))]
    return reference_run.make_inputs(details, seed)


def plan_resizes(path, base_inputs, seed):
    """Input lists for the resize steps that the reference accepts: up, down,
    back, another rank, back; with the reference's outputs for each."""
    chosen = {}
    for kind, shapes in resize_candidates([a.shape for a in base_inputs]):
        if kind in chosen:
            continue
        inputs = seeded_like(base_inputs, shapes, seed + len(chosen) + 1)
        ref = reference_accepts(path, inputs)
        if ref is not None:
            chosen[kind] = (inputs, ref)
    steps = []
    for kind in ("up", "down"):
        if kind in chosen:
            steps.append((kind, *chosen[kind]))
    if steps:
        steps.append(("back", base_inputs, None))
    if "rank" in chosen:
        steps += [("rank", *chosen["rank"]), ("back", base_inputs, None)]
    return steps


# ---- The matrix ------------------------------------------------------------------


def make_plans(paths, seed):
    """Per model: its seeded inputs and its resize steps."""
    plans = {}
    for path in paths:
        base_inputs, _ = reference_run.run(path, seed=seed)
        plans[os.path.basename(path)] = (base_inputs, plan_resizes(path, base_inputs, seed))
    return plans


def make_plans_apart(paths, seed):
    """make_plans in a child process without LD_PRELOAD: under a preloaded
    sanitizer runtime the reference cannot raise its C++ exceptions, and a
    refused resize is one."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "plans.pickle")
        subprocess.run([sys.executable, os.path.abspath(__file__), "--make-plans", out, "--seed", str(seed),
                        "--lib", "-", "-"] + paths, env=env, check=True)
        with open(out, "rb") as f:
            return pickle.load(f)


def check_model(lib, path, plan, verbose):
    """Returns (problem lines, runs, resize note)."""
    name = os.path.basename(path)
    model_bytes = open(path, "rb").read()
    base_inputs, resizes = plan
    steps = [base_inputs] + [inputs for _, inputs, _ in resizes]
    labels = ["model shapes"] + [f"resized {kind} to {[list(a.shape) for a in inputs]}" for kind, inputs, _ in resizes]
    problems = []
    runs = 0
    refused = []
    for env in ENVIRONMENTS:
        # The yardstick for each step: a fresh mode-0 instance given that
        # shape before its first allocation.
        yard = []
        for j, inputs in enumerate(steps):
            r = lib.session(model_bytes, [inputs], env, 0, 0, None, resize_first=j > 0)[0]
            runs += 1
            if r[0] != 0:
                if j == 0:
                    problems.append(f"env {env}, mode 0: {r[0]} {r[1]}")
                    break
                refused.append(f"env {env} {labels[j]}: {r[0]} {r[1]}")
                yard.append(None)
                continue
            yard.append(r[2])
            ref = resizes[j - 1][2] if j else None
            if ref is not None and env == 0:
                bad = compare_models.compare(name, r[2], ref)
                if bad and name in KNOWN_RESIZE_DIFFERENCES:
                    print(f"known {name}, {labels[j]}: differs from the reference: {bad[0]}")
                elif bad:
                    problems.append(f"env {env}, mode 0, {labels[j]}: differs from the reference: {bad[0]}")
        if not yard or yard[0] is None:
            continue
        # Sessions run only the steps whose yardstick exists.
        usable = [j for j, y in enumerate(yard) if y is not None]
        session_steps = [steps[j] for j in usable]
        for label, mode, flags, scratch in CONFIGS:
            results = lib.session(model_bytes, session_steps, env, mode, flags, scratch)
            runs += 1
            for (status, text, outs), j in zip(results, usable):
                where = f"env {env}, {label}, {labels[j]}"
                if status != 0:
                    problems.append(f"{where}: failed with {status}: {text}")
                elif not same_bytes(outs, yard[j]):
                    problems.append(f"{where}: differs from mode 0: {describe_difference(outs, yard[j])}")
            if len(results) < len(usable) and results[-1][0] == 0:
                problems.append(f"env {env}, {label}: session stopped early")
            if verbose:
                print(f"  {name} env {env} {label}: {[r[0] for r in results]}")
    note = "no resize" if not resizes else ", ".join(k for k, _, _ in resizes)
    if refused:
        note += "; refused by the library: " + "; ".join(refused)
    return problems, runs, note


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--shard", default="0/1", help="K/N: every N-th runnable model from the K-th")
    ap.add_argument("-v", "--verbose", action="store_true")
    ap.add_argument("--make-plans", help=argparse.SUPPRESS)
    ap.add_argument("models_dir")
    ap.add_argument("paths", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.make_plans:
        with open(args.make_plans, "wb") as f:
            pickle.dump(make_plans(args.paths, args.seed), f)
        return 0
    manifest = json.load(open(os.path.join(args.models_dir, "manifest.json")))["models"]
    lib = Library(args.lib)
    paths = sorted(glob.glob(os.path.join(args.models_dir, "*.tflite")))
    if args.only:
        paths = [p for p in paths if os.path.basename(p) in args.only]
    # compare_models.py checks that the other models are refused cleanly.
    paths = [p for p in paths if set(manifest.get(os.path.basename(p), {}).get("ops", [])) <= BUILT_OPS
             and os.path.basename(p) not in KNOWN_DIFFERENCES]
    shard, shards = (int(v) for v in args.shard.split("/"))
    if not 0 <= shard < shards:
        ap.error(f"--shard {args.shard}: K must lie in [0, N)")
    paths = paths[shard::shards]
    start = time.monotonic()
    plans = make_plans_apart(paths, args.seed) if os.environ.get("LD_PRELOAD") else make_plans(paths, args.seed)
    models = failed = runs = 0
    for path in paths:
        name = os.path.basename(path)
        problems, n, note = check_model(lib, path, plans[name], args.verbose)
        models += 1
        runs += n
        if problems:
            failed += 1
            print(f"FAIL {name} ({len(problems)} problems)")
            for p in problems[:12]:
                print(f"  {p}")
        elif args.verbose:
            print(f"ok   {name} ({note})")
        if note.find("refused") >= 0:
            print(f"note {name}: {note}")
    print(f"{models} models, {runs} instances, {len(CONFIGS)} configurations x {len(ENVIRONMENTS)} environments, "
          f"{time.monotonic() - start:.1f} s")
    print(f"{models - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
