#!/usr/bin/env python3
"""The int8 convolution layers of a network, one by one: the library against
the reference interpreter.

    .venv/bin/python bench/bench_conv_int8.py --lib build/libkavro_tflite.so [--model PATH]
                                              [--threads 1 4] [--budget S] [--only TEXT ...]

Every int8 CONV_2D and DEPTHWISE_CONV_2D of the model (by default the
full-size MobileNetV2 of tools/make_bench_models.py in build/bench-models when
it is there, else tests/models/mobilenet_v2_tiny_int8.tflite) is cut out into
a model of its own: its int8 input as the graph input, the operator with its
weights and bias, its int8 output as the graph output. The cut is made on the
flatc JSON form of the model (src/schema/tflite.fbs), so every field of the
operator and its tensors is kept as the converter wrote it.

Each layer model runs through the library (ctypes over the public interface,
bench/bench_models.py's Session and timing) and through the reference
interpreter (its builtin kernels, the ones the tests compare against, and with
its XNNPACK delegate), on the same seeded int8 input, under each thread
budget: a child process restricted to the first N CPUs before anything is
loaded, the reference with num_threads = N and the BLAS provider told to use N
threads. The library's worker pool keeps its load-time size (one worker per
hardware thread, up to 16), all of them sharing those N CPUs.

The table gives per layer the median prediction time of each, ours divided by
the reference's, and the largest output difference in codes against the
reference's builtin kernels; the last line sums the layers. This is a tool for
people, not a test: the numbers belong to the machine they were taken on.
"""
import os
import sys


def _restrict_before_loading():
    """A child keeps to its first N CPUs before numpy, the reference or the
    library start any thread, so every thread they create inherits it."""
    if "--child" in sys.argv:
        k = sys.argv.index("--child")
        n = int(sys.argv[k + 1])
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, set(cpus[:n]))


_restrict_before_loading()

import argparse  # noqa: E402
import ctypes  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "reference"))
sys.path.insert(0, os.path.join(REPO, "tools"))
from bench_models import Session, fmt_ratio, fmt_time, measure, read_cmake_cache, shown, time_reference  # noqa: E402
from compare_models import Library  # noqa: E402
import reference_run  # noqa: E402

SCHEMA = os.path.join(REPO, "src", "schema", "tflite.fbs")
FULL_SIZE = os.path.join(REPO, "build", "bench-models", "mobilenet_v2_224_int8.tflite")
TINY = os.path.join(REPO, "tests", "models", "mobilenet_v2_tiny_int8.tflite")
CONV_OPS = ("CONV_2D", "DEPTHWISE_CONV_2D")


# ---- cutting the layers out (parent) -------------------------------------

def flatc(args):
    subprocess.run(["flatc"] + args, check=True, stdout=subprocess.DEVNULL)


def model_json(path, workdir):
    flatc(["--json", "--strict-json", "--raw-binary", "-o", workdir, SCHEMA, "--", path])
    name = os.path.splitext(os.path.basename(path))[0] + ".json"
    return json.load(open(os.path.join(workdir, name)))


def op_name(model, op):
    code = model["operator_codes"][op.get("opcode_index", 0)]
    return code.get("builtin_code", "ADD")


def cut_layers(model, workdir):
    """One single-operator model per int8 convolution layer: a list of
    (label, path)."""
    sg = model["subgraphs"][0]
    tensors = sg["tensors"]
    layers = []
    for k, op in enumerate(sg["operators"]):
        name = op_name(model, op)
        if name not in CONV_OPS:
            continue
        ins = [i for i in op["inputs"]]
        out = op["outputs"][0]
        if tensors[ins[0]].get("type") != "INT8" or tensors[out].get("type") != "INT8":
            continue
        buffers = [{}]
        new_tensors = []
        index = {}

        def add(t):
            if t in index:
                return index[t]
            rec = dict(tensors[t])
            data = model["buffers"][rec.get("buffer", 0)].get("data")
            if data:
                buffers.append({"data": data})
                rec["buffer"] = len(buffers) - 1
            else:
                buffers.append({})
                rec["buffer"] = len(buffers) - 1
            index[t] = len(new_tensors)
            new_tensors.append(rec)
            return index[t]

        new_inputs = [add(i) if i >= 0 else -1 for i in ins]
        new_out = add(out)
        layer_op = dict(op)
        layer_op["opcode_index"] = 0
        layer_op["inputs"] = new_inputs
        layer_op["outputs"] = [new_out]
        code = dict(model["operator_codes"][op.get("opcode_index", 0)])
        cut = {"version": model.get("version", 3), "operator_codes": [code],
               "subgraphs": [{"tensors": new_tensors, "inputs": [new_inputs[0]], "outputs": [new_out],
                              "operators": [layer_op], "name": "layer"}],
               "description": "one layer", "buffers": buffers}
        stem = f"layer{k:03d}"
        with open(os.path.join(workdir, stem + ".json"), "w") as f:
            json.dump(cut, f)
        flatc(["--binary", "-o", workdir, SCHEMA, os.path.join(workdir, stem + ".json")])
        shape_in = "x".join(str(d) for d in tensors[ins[0]]["shape"])
        shape_w = "x".join(str(d) for d in tensors[ins[1]]["shape"])
        opts = op.get("builtin_options", {})
        stride = f"s{opts.get('stride_h', 1)}"
        short = "dw" if name == "DEPTHWISE_CONV_2D" else "conv"
        layers.append((f"{k:3d} {short} {shape_in} w{shape_w} {stride}", os.path.join(workdir, stem + ".tflite")))
    return layers


# ---- measurement (child processes) ---------------------------------------

def child(args):
    n = int(args.child)
    library = Library(args.lib)
    library.lib.kavroTFLiteMklSetNumThreads.argtypes = [ctypes.c_int32]
    library.lib.kavroTFLiteMklSetNumThreads.restype = ctypes.c_int32
    library.lib.kavroTFLiteMklSetNumThreads(n)  # -11 in the OpenBLAS configuration: nothing to set
    results = {}
    for label, path in json.load(open(args.layers)):
        inputs, ref_out = reference_run.run(path, seed=1, threads=n)
        model_bytes = open(path, "rb").read()
        status, text, ours = library.run(model_bytes, inputs, 1)
        r = {}
        if status != 0:
            r["ours"] = {"error": f"{status} {text}"}
        else:
            r["codes"] = int(np.max(np.abs(ours[0].astype(np.int64) - ref_out[0].astype(np.int64))))
            session = Session(library, model_bytes, inputs, 1)
            try:
                r["ours"] = measure(session.predict, args.budget)
            finally:
                session.close()
        r["reference"] = time_reference(path, inputs, n, args.budget, False)
        try:
            r["xnnpack"] = time_reference(path, inputs, n, args.budget, True)
        except Exception as e:  # the delegate refusing a layer is a result too
            r["xnnpack"] = {"error": str(e).splitlines()[0][:60]}
        results[label] = r
        print(f"  [{n} thread{'s' if n > 1 else ''}] {label}", file=sys.stderr, flush=True)
    json.dump(results, sys.stdout)
    return 0


# ---- report (parent) ------------------------------------------------------

def total(rows, key):
    times = [r[key]["median_ms"] for r in rows if "median_ms" in r.get(key, {})]
    return {"median_ms": sum(times)} if len(times) == len(rows) else {"error": "incomplete"}


def report(layers, runs):
    for n, results in runs:
        print(f"\n{n} thread{'s' if n > 1 else ''}:")
        head = ("layer", "ours ms", "ref ms", "ours/ref", "XNNPACK ms", "ours/XNNPACK", "codes")
        rows = [head]
        for label, _ in layers:
            r = results[label]
            rows.append((label, fmt_time(r["ours"]), fmt_time(r["reference"]), fmt_ratio(r["ours"], r["reference"]),
                         fmt_time(r["xnnpack"]), fmt_ratio(r["ours"], r["xnnpack"]), str(r.get("codes", "-"))))
        all_rows = [results[label] for label, _ in layers]
        sums = {k: total(all_rows, k) for k in ("ours", "reference", "xnnpack")}
        rows.append(("all layers", fmt_time(sums["ours"]), fmt_time(sums["reference"]),
                     fmt_ratio(sums["ours"], sums["reference"]), fmt_time(sums["xnnpack"]),
                     fmt_ratio(sums["ours"], sums["xnnpack"]), ""))
        widths = [max(len(row[c]) for row in rows) for c in range(len(head))]
        for row in rows:
            print("  " + "  ".join(cell.ljust(w) if c == 0 else cell.rjust(w)
                                   for c, (cell, w) in enumerate(zip(row, widths))))


def main():
    ap = argparse.ArgumentParser(description="Int8 convolution layers: the library against the reference.")
    ap.add_argument("--lib", default=os.path.join(REPO, "build", "libkavro_tflite.so"))
    ap.add_argument("--model", help="int8 network to take the layers from (default: full-size MobileNetV2 when "
                                    "present, else mobilenet_v2_tiny_int8)")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--budget", type=float, default=0.3, help="seconds of timed predictions per measurement")
    ap.add_argument("--only", nargs="*", help="keep layers whose label contains one of these texts")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--layers", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args)
    if not os.path.exists(args.lib):
        ap.error(f"{args.lib} does not exist: build first")
    model = args.model or (FULL_SIZE if os.path.exists(FULL_SIZE) else TINY)

    cache, config = read_cmake_cache(args.lib)
    print(f"library {shown(args.lib)}: BLAS {config.get('KAVRO_BLAS', 'unknown')}, "
          f"build type {config.get('CMAKE_BUILD_TYPE') or 'none'}")
    print(f"model {shown(model)}; {len(os.sched_getaffinity(0))} usable CPUs; {args.budget:g} s per measurement")
    with tempfile.TemporaryDirectory() as workdir:
        layers = cut_layers(model_json(model, workdir), workdir)
        if args.only:
            layers = [(label, path) for label, path in layers if any(t in label for t in args.only)]
        if not layers:
            ap.error("no int8 convolution layer selected")
        listing = os.path.join(workdir, "layers.json")
        json.dump(layers, open(listing, "w"))
        runs = []
        for n in args.threads:
            env = dict(os.environ)
            env.update(OMP_NUM_THREADS=str(n), MKL_NUM_THREADS=str(n), OPENBLAS_NUM_THREADS=str(n))
            cmd = [sys.executable, os.path.abspath(__file__), "--child", str(n), "--lib", args.lib,
                   "--budget", str(args.budget), "--layers", listing]
            done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
            if done.returncode != 0:
                print(f"the {n}-thread run failed with {done.returncode}", file=sys.stderr)
                return 1
            runs.append((n, json.loads(done.stdout)))
    report(layers, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
