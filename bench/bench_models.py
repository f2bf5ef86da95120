#!/usr/bin/env python3
"""Prediction time of the library against the reference interpreter and
OpenVINO.

    .venv-bench/bin/python bench/bench_models.py --lib build/libkavro_tflite.so [--threads 1 4]
                                                 [--budget S] [--only TEXT ...]

Runs every network model (tests/models: mobilenet_v1_tiny, mobilenet_v2_tiny,
detector_tiny; examples/models: digits; each in float32 and int8, and the
full-size models of tools/make_bench_models.py when build/bench-models holds
them) through the library (ctypes over the public C interface), the reference
interpreter (its builtin kernels, what the tests compare against, and its
default XNNPACK delegate) and OpenVINO (which reads .tflite files; installed
by scripts/setup_bench_env.sh, skipped when absent), on the same seeded
inputs, under each thread budget of --threads (default 1 and 4): a child
process pinned with os.sched_setaffinity to the last N CPUs it may use before
anything is loaded, every runtime told to use N threads.

Before timing, every runtime's outputs are compared with the reference's; a
runtime whose outputs do not agree is marked. The runtimes are then timed
interleaved, in rounds, so that a change in the machine's load touches them
alike; each reports the median. GMAC/s counts the multiply-adds of CONV_2D,
DEPTHWISE_CONV_2D, FULLY_CONNECTED and BATCH_MATMUL; "% peak" relates it to N
times a measured single-core float32 peak (a single-threaded 1024^3 sgemm
through numpy).

A model the library cannot run yet shows "not supported yet (<operator>)".
This is a tool for people, not a test: timings depend on the machine.
"""
import os
import sys


def _pin_before_loading():
    """A child restricts itself to its CPUs before numpy, the runtimes or the
    library start any thread, so every thread they create inherits it."""
    if "--worker" in sys.argv:
        k = sys.argv.index("--worker")
        cpus = sorted(os.sched_getaffinity(0))
        n = len(cpus) if sys.argv[k + 1] in ("all", "peak") else int(sys.argv[k + 1])
        n = 1 if sys.argv[k + 1] == "peak" else n
        os.sched_setaffinity(0, set(cpus[-n:]))


_pin_before_loading()

import argparse  # noqa: E402
import ctypes  # noqa: E402
import glob  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "reference"))
sys.path.insert(0, os.path.join(REPO, "tools"))
from compare_models import UNSUPPORTED, Library  # noqa: E402
import reference_run  # noqa: E402

NETWORKS = ["tests/models/mobilenet_v1_tiny_*.tflite", "tests/models/mobilenet_v2_tiny_*.tflite",
            "tests/models/detector_tiny_*.tflite", "examples/models/digits_*.tflite"]
FULL_SIZE_DIR = os.path.join(REPO, "build", "bench-models")

# Public CPU feature bits and the kernel build the library picks from them,
# highest first (the same order as its dispatch).
FEATURES = [(0x01, "NEON"), (0x02, "SSE2"), (0x04, "SSE4.2"), (0x08, "AVX"), (0x10, "AVX2"),
            (0x20, "VNNI"), (0x40, "AVX-512"), (0x80, "I8MM")]
ISA_BUILDS = [(0x40 | 0x20, "avx512_vnni"), (0x40, "avx512"), (0x10 | 0x20, "avx2_vnni"),
              (0x10, "avx2"), (0x08, "avx"), (0x04, "sse42"), (0x02, "sse2"), (0x00, "no_simd")]

# A -7 names the operator it refused; the plain "operator is not supported."
# is an operator without a row, other texts name a missing flavour of one.
REFUSED_OPERATOR = re.compile(r"^(.*) \(idx\.(?:\d+) operator\.(\w+)\)$")

WARMUP_SECONDS = 0.2
MIN_ITERATIONS = 10
MIN_ITERATIONS_SLOW = 3
MAX_ITERATIONS = 5000


# ---- measurement (child processes) ---------------------------------------

class Session:
    """One created and allocated instance with its inputs written, for
    repeated predictions."""

    def __init__(self, library, model_bytes, inputs, memory_mode):
        self.lib = library.lib
        self.model = ctypes.create_string_buffer(model_bytes, len(model_bytes))  # outlives the instance
        self.inst = ctypes.c_void_p()
        s = self.lib.kavroTFLiteCreate(ctypes.byref(self.inst), self.model, len(model_bytes),
                                       None, None, None, None, 0, memory_mode, 0)
        if s != 0:
            raise RuntimeError(f"create failed with {s}")
        s = self.lib.kavroTFLiteAllocateTensors(self.inst)
        for k, a in enumerate(inputs):
            if s != 0:
                break
            index = ctypes.c_int32()
            s = self.lib.kavroTFLiteGetInputTensorIndex(self.inst, ctypes.byref(index), k)
            ptr = ctypes.c_void_p()
            if s == 0:
                s = self.lib.kavroTFLiteGetTensorBuffer(self.inst, ctypes.byref(ptr), index.value)
            if s == 0:
                data = np.ascontiguousarray(a)
                ctypes.memmove(ptr, data.ctypes.data, data.nbytes)
        if s != 0:
            self.close()
            raise RuntimeError(f"allocation failed with {s}")
        self.predict_fn = self.lib.kavroTFLitePredict

    def predict(self):
        s = self.predict_fn(self.inst)
        if s != 0:
            raise RuntimeError(f"predict failed with {s}")

    def close(self):
        if self.inst:
            self.lib.kavroTFLiteDestroy(self.inst)
            self.inst = ctypes.c_void_p()


def measure(fn, budget):
    """Median seconds of fn() after a warm-up, iterating for about `budget`."""
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    while time.perf_counter() - start < WARMUP_SECONDS:
        fn()
    least = MIN_ITERATIONS_SLOW if first * MIN_ITERATIONS > budget else MIN_ITERATIONS
    times = []
    start = time.perf_counter()
    while len(times) < MAX_ITERATIONS and (len(times) < least or time.perf_counter() - start < budget):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return {"median_ms": statistics.median(times) * 1e3, "iterations": len(times)}


def max_difference(ours, ref):
    if len(ours) != len(ref):
        return f"{len(ours)} outputs, reference {len(ref)}"
    worst = 0.0
    for a, b in zip(ours, ref):
        if a.shape != b.shape or a.dtype != b.dtype:
            return f"output {a.dtype}{a.shape}, reference {b.dtype}{b.shape}"
        if a.size:
            worst = max(worst, float(np.max(np.abs(a.astype(np.float64) - b.astype(np.float64)))))
    return worst


def time_reference(path, inputs, threads, budget, delegates):
    fn, _, _ = litert_runner(path, inputs, threads, delegates)
    return measure(fn, budget)


# Largest |difference| against the reference under which outputs agree:
# float32 in its units (softmax probabilities and logits of random networks),
# int8 in codes.
AGREE_FLOAT = 0.02
AGREE_INT8 = 2
INTERLEAVE_ROUNDS = 5
RUNTIMES = [("ours", "ours"), ("reference", "LiteRT builtin"), ("xnnpack", "LiteRT+XNNPACK"),
            ("openvino", "OpenVINO")]


def agrees(diff, outputs):
    if not isinstance(diff, float):
        return False
    limit = AGREE_INT8 if outputs and all(o.dtype.kind in "iu" for o in outputs) else AGREE_FLOAT
    return diff <= limit


def model_macs(interpreter):
    """Multiply-adds of the products of a model, from the reference's view of
    its operators and tensors."""
    shapes = {t["index"]: tuple(int(x) for x in t["shape"]) for t in interpreter.get_tensor_details()}
    total = 0
    for op in interpreter._get_ops_details():  # noqa: SLF001 (operator list of the reference)
        name, ins, outs = op["op_name"], list(op["inputs"]), list(op["outputs"])
        if not outs or outs[0] < 0 or len(ins) < 2:
            continue
        out = int(np.prod(shapes.get(outs[0], (0,))))
        w = shapes.get(ins[1], ())
        if name == "CONV_2D" and len(w) == 4:
            total += out * w[1] * w[2] * w[3]
        elif name == "DEPTHWISE_CONV_2D" and len(w) == 4:
            total += out * w[1] * w[2]
        elif name == "FULLY_CONNECTED" and len(w) == 2:
            total += out * w[1]
        elif name == "BATCH_MATMUL":
            a = shapes.get(ins[0], ())
            if a:
                total += out * a[-1]
    return total


def openvino_runner(path, inputs, threads):
    """A callable that runs the model once through OpenVINO, and its outputs."""
    import openvino as ov
    core = ov.Core()
    model = core.read_model(path)
    compiled = core.compile_model(model, "CPU", {"INFERENCE_NUM_THREADS": threads, "NUM_STREAMS": 1,
                                                "PERFORMANCE_HINT": "LATENCY", "INFERENCE_PRECISION_HINT": "f32"})
    request = compiled.create_infer_request()
    for k, a in enumerate(inputs):
        request.set_input_tensor(k, ov.Tensor(np.ascontiguousarray(a)))
    request.infer()
    outputs = [np.array(request.get_output_tensor(k).data) for k in range(len(compiled.outputs))]
    return request.infer, outputs


def litert_runner(path, inputs, threads, delegates):
    if delegates:
        from ai_edge_litert.interpreter import Interpreter
        it = Interpreter(model_path=path, num_threads=threads)
    else:
        it = reference_run.make_interpreter(path, threads)
    it.allocate_tensors()
    for d, a in zip(it.get_input_details(), inputs):
        it.set_tensor(d["index"], a)
    it.invoke()
    outputs = [it.get_tensor(d["index"]).copy() for d in it.get_output_details()]
    return it.invoke, outputs, it


def interleaved(runners, budget):
    """Median seconds per runner, the runners timed in turns: a warm-up each,
    then INTERLEAVE_ROUNDS rounds in which each runs for its share of the
    budget, each prediction timed alone."""
    samples = {k: [] for k in runners}
    slow = set()
    for k, fn in runners.items():
        start = time.perf_counter()
        fn()
        if (time.perf_counter() - start) * MIN_ITERATIONS > budget:
            slow.add(k)
        while time.perf_counter() - start < WARMUP_SECONDS / max(1, len(runners)):
            fn()
    share = budget / INTERLEAVE_ROUNDS
    for r in range(INTERLEAVE_ROUNDS):
        for k, fn in runners.items():
            least = MIN_ITERATIONS_SLOW if k in slow else MIN_ITERATIONS
            per_round = max(1, -(-least // INTERLEAVE_ROUNDS))
            times = samples[k]
            start = time.perf_counter()
            n = 0
            while len(times) < MAX_ITERATIONS and (n < per_round or time.perf_counter() - start < share):
                t0 = time.perf_counter()
                fn()
                times.append(time.perf_counter() - t0)
                n += 1
    return {k: {"median_ms": statistics.median(v) * 1e3, "iterations": len(v)} for k, v in samples.items()}


def bench_model(library, path, threads, budget, memory_mode, seed):
    result = {"differences": {}}
    inputs, ref_out = reference_run.run(path, seed=seed, threads=threads)
    model_bytes = open(path, "rb").read()
    runners = {}
    session = None
    status, text, ours = library.run(model_bytes, inputs, memory_mode)
    if status != 0:
        m = REFUSED_OPERATOR.match(text)
        if status == -7 and m:
            plain = UNSUPPORTED.match(text) is not None
            result["ours"] = {"unsupported": m.group(2) if plain else f"{m.group(2)}: {m.group(1)}"}
        else:
            result["ours"] = {"error": f"{status} {text}"}
    else:
        result["difference"] = max_difference(ours, ref_out)
        result["differences"]["ours"] = (result["difference"], agrees(result["difference"], ref_out))
        try:
            session = Session(library, model_bytes, inputs, memory_mode)
            runners["ours"] = session.predict
        except RuntimeError as e:
            result["ours"] = {"error": str(e)}
    for key, delegates in (("reference", False), ("xnnpack", True)):
        try:
            fn, outs, it = litert_runner(path, inputs, threads, delegates)
            runners[key] = fn
            if key == "reference":
                result["macs"] = model_macs(it)
            else:
                d = max_difference(outs, ref_out)
                result["differences"][key] = (d, agrees(d, ref_out))
        except Exception as e:  # the reference refusing a model is a result too
            result[key] = {"error": str(e).splitlines()[0][:80]}
    try:
        fn, outs = openvino_runner(path, inputs, threads)
        runners["openvino"] = fn
        d = max_difference(outs, ref_out)
        result["differences"]["openvino"] = (d, agrees(d, ref_out))
    except ImportError:
        result["openvino"] = {"error": "not installed (scripts/setup_bench_env.sh)"}
    except Exception as e:
        result["openvino"] = {"error": str(e).splitlines()[0][:80] if str(e) else type(e).__name__}
    try:
        result.update(interleaved(runners, budget))
    finally:
        if session is not None:
            session.close()
    return result


def single_core_peak_gmacs():
    """Best of a few single-threaded 1024^3 float32 products through numpy,
    in multiply-adds per second (run in a child pinned to one CPU with one
    BLAS thread)."""
    n = 1024
    a = np.random.default_rng(0).standard_normal((n, n), dtype=np.float32)
    b = np.random.default_rng(1).standard_normal((n, n), dtype=np.float32)
    a @ b
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        a @ b
        best = min(best, time.perf_counter() - t0)
    return n ** 3 / best / 1e9


def worker(args):
    if args.worker == "peak":
        json.dump({"peak_gmacs": single_core_peak_gmacs()}, sys.stdout)
        return 0
    library = Library(args.lib)
    library.lib.kavroTFLiteMklSetNumThreads.argtypes = [ctypes.c_int32]
    library.lib.kavroTFLiteMklSetNumThreads.restype = ctypes.c_int32
    cpus = sorted(os.sched_getaffinity(0))
    threads = len(cpus)
    library.lib.kavroTFLiteMklSetNumThreads(threads)  # -11 in the OpenBLAS configuration: nothing to set
    results = {"cpus": cpus, "threads": threads, "models": {}}
    for path in args.models:
        print(f"  [{threads} thread{'s' if threads > 1 else ''}] {shown(path)}", file=sys.stderr, flush=True)
        results["models"][path] = bench_model(library, path, threads, args.budget, args.memory_mode, args.seed)
    json.dump(results, sys.stdout)
    return 0


# ---- configuration and report (parent) ----------------------------------

def read_cmake_cache(lib_path):
    """KAVRO_* and the build type from the CMakeCache.txt of the build the
    library comes from (its directory or a parent)."""
    d = os.path.dirname(os.path.realpath(lib_path))
    for _ in range(3):
        cache = os.path.join(d, "CMakeCache.txt")
        if os.path.exists(cache):
            values = {}
            for line in open(cache):
                if ":" in line and "=" in line and not line.startswith(("#", "//")):
                    key, value = line.rstrip("\n").split("=", 1)
                    values[key.split(":")[0]] = value
            return cache, values
        d = os.path.dirname(d)
    return None, {}


def library_features(library, model_path):
    lib = library.lib
    lib.kavroTFLiteGetVersion.restype = ctypes.c_char_p
    lib.kavroTFLiteGetCpuFeatures.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
    lib.kavroTFLiteGetCpuFeatures.restype = ctypes.c_int32
    model_bytes = open(model_path, "rb").read()
    buf = ctypes.create_string_buffer(model_bytes, len(model_bytes))
    inst = ctypes.c_void_p()
    if lib.kavroTFLiteCreate(ctypes.byref(inst), buf, len(model_bytes), None, None, None, None, 0, 1, 0) != 0:
        return lib.kavroTFLiteGetVersion().decode(), None
    word = ctypes.c_uint32()
    lib.kavroTFLiteGetCpuFeatures(inst, ctypes.byref(word))
    lib.kavroTFLiteDestroy(inst)
    return lib.kavroTFLiteGetVersion().decode(), word.value


def isa_build(word):
    for bits, name in ISA_BUILDS:
        if word & bits == bits:
            # The VNNI bit also stands for AVX-VNNI alone; the AVX-512 VNNI
            # build needs the AVX-512 form.
            if name == "avx512_vnni" and "avx512_vnni" not in cpu_flags():
                continue
            return name
    return "no_simd"


def cpu_flags():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def shown(path):
    """A path relative to the repository when it is inside it."""
    full = os.path.realpath(path)
    return os.path.relpath(full, REPO) if full.startswith(REPO + os.sep) else full


def fmt_time(r):
    if "median_ms" in r:
        ms = r["median_ms"]
        return f"{ms:.3f}" if ms < 10 else f"{ms:.1f}"
    if "unsupported" in r:
        return f"not supported yet ({r['unsupported']})"
    return f"failed: {r['error']}"


def fmt_ratio(a, b):
    if "median_ms" in a and "median_ms" in b and b["median_ms"] > 0:
        return f"{a['median_ms'] / b['median_ms']:.2f}x"
    return "-"


def fmt_gmacs(r, macs):
    if "median_ms" in r and macs:
        return f"{macs / (r['median_ms'] * 1e-3) / 1e9:.1f}"
    return "-"


def fmt_peak(r, macs, peak, threads):
    if "median_ms" in r and macs and peak:
        return f"{100.0 * macs / (r['median_ms'] * 1e-3) / 1e9 / (peak * threads):.1f}%"
    return "-"


def fmt_difference(diff, ok):
    text = f"{diff:.3g}" if isinstance(diff, float) else str(diff)
    return text if ok else text + " (DISAGREES)"


def report(models, runs, peak):
    summary = []
    for path in models:
        name = shown(path)
        first = runs[0][1]["models"][path]
        macs = first.get("macs", 0)
        notes = [f"{os.path.getsize(path)} bytes"]
        if macs:
            notes.append(f"{macs / 1e6:.1f} M multiply-adds" if macs >= 1e6 else f"{macs / 1e3:.1f} k multiply-adds")
        print(f"\n{name} ({'; '.join(notes)})")
        diffs = first.get("differences", {})
        if diffs:
            print("  largest |difference| from the reference: " +
                  ", ".join(f"{label} {fmt_difference(*diffs[key])}" for key, label in RUNTIMES if key in diffs))
        rows = [("threads", "runtime", "ms", "ours/it", "GMAC/s", "% peak", "iters")]
        for label, run in runs:
            r = run["models"][path]
            threads = run["threads"]
            for k, (key, runtime) in enumerate(RUNTIMES):
                mark = "" if key == "reference" or r.get("differences", {}).get(key, (0, True))[1] else " !"
                rows.append((label if k == 0 else "", runtime + mark, fmt_time(r.get(key, {"error": "-"})),
                             fmt_ratio(r.get("ours", {}), r.get(key, {})) if key != "ours" else "",
                             fmt_gmacs(r.get(key, {}), macs), fmt_peak(r.get(key, {}), macs, peak, threads),
                             str(r.get(key, {}).get("iterations", "-"))))
            summary.append((name, label, fmt_ratio(r.get("ours", {}), r.get("xnnpack", {})),
                            fmt_ratio(r.get("ours", {}), r.get("openvino", {}))))
        widths = [max(len(row[c]) for row in rows) for c in range(len(rows[0]))]
        for row in rows:
            print("  " + "  ".join(cell.ljust(w) if c < 2 else cell.rjust(w)
                                   for c, (cell, w) in enumerate(zip(row, widths))))
    if summary:
        print("\nours / other runtime (median over median; below 1 is faster)")
        rows = [("model", "threads", "ours/XNNPACK", "ours/OpenVINO")] + summary
        widths = [max(len(row[c]) for row in rows) for c in range(4)]
        for row in rows:
            print("  " + "  ".join(cell.ljust(w) if c < 2 else cell.rjust(w)
                                   for c, (cell, w) in enumerate(zip(row, widths))))


def main():
    ap = argparse.ArgumentParser(description="Prediction time of the library against the reference interpreter.")
    ap.add_argument("--lib", default=os.path.join(REPO, "build", "libkavro_tflite.so"),
                    help="libkavro_tflite.so of the build to measure")
    ap.add_argument("--budget", type=float, default=0.3, help="seconds of timed predictions per measurement")
    ap.add_argument("--threads", nargs="+", default=["1", "4"],
                    help="thread budgets: counts of pinned CPUs, or all (default 1 4)")
    ap.add_argument("--memory-mode", type=int, choices=[0, 1], default=1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--full-size-dir", default=FULL_SIZE_DIR,
                    help="directory of tools/make_bench_models.py's models (used when present)")
    ap.add_argument("--only", nargs="*", help="keep models whose path contains one of these texts")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("models", nargs="*", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not os.path.exists(args.lib):
        ap.error(f"{args.lib} does not exist: build first (cmake -S . -B build -G Ninja && ninja -C build)")
    if args.worker:
        return worker(args)

    models = sorted(p for pattern in NETWORKS for p in glob.glob(os.path.join(REPO, pattern)))
    models += sorted(glob.glob(os.path.join(args.full_size_dir, "*.tflite")))
    if args.only:
        models = [p for p in models if any(t in os.path.relpath(p, REPO) for t in args.only)]
    if not models:
        ap.error("no model selected")

    library = Library(args.lib)
    version, word = library_features(library, models[0])
    cache, config = read_cmake_cache(args.lib)
    print(f"kavro_tflite {version} ({shown(args.lib)})")
    if word is None:
        print("ISA build: unknown (no instance could be created)")
    else:
        names = " ".join(n for bit, n in FEATURES if word & bit) or "none"
        print(f"ISA build: {isa_build(word)} (CPU feature word 0x{word:02x}: {names})")
    if cache:
        print(f"BLAS: {config.get('KAVRO_BLAS', 'unknown')}, build type {config.get('CMAKE_BUILD_TYPE') or 'none'} "
              f"({shown(cache)})")
        if config.get("KAVRO_SANITIZE", "OFF").upper() in ("ON", "TRUE", "1"):
            print("warning: a sanitizer build; its times say little")
    else:
        print("BLAS: unknown (no CMakeCache.txt beside the library)")
    cpus = sorted(os.sched_getaffinity(0))
    print(f"CPU: {cpu_name()}, {len(cpus)} usable; memory mode {args.memory_mode}, "
          f"{args.budget:g} s per measurement, seed {args.seed}")
    load = os.getloadavg()[0]
    if load > 0.5:
        print(f"warning: load average {load:.1f}: other work shares the CPUs, all-core times suffer most")
    if not glob.glob(os.path.join(args.full_size_dir, "*.tflite")):
        print(f"(no full-size models in {shown(args.full_size_dir)}: "
              f".venv-tf/bin/python tools/make_bench_models.py writes them)")
    sys.stdout.flush()

    usable = len(cpus)
    budgets = []
    for t in args.threads:
        if t != "all" and (not t.isdigit() or int(t) < 1):
            ap.error(f"--threads takes counts of CPUs or all, not {t!r}")
        n = usable if t == "all" else int(t)
        if n > usable:
            print(f"(skipping {n} threads: only {usable} CPUs usable)")
            continue
        budgets.append(str(n))

    def child(mode, n):
        env = dict(os.environ)
        env.update(OMP_NUM_THREADS=str(n), MKL_NUM_THREADS=str(n), OPENBLAS_NUM_THREADS=str(n))
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", mode, "--lib", args.lib,
               "--budget", str(args.budget), "--memory-mode", str(args.memory_mode),
               "--seed", str(args.seed)] + (models if mode != "peak" else [])
        done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
        if done.returncode != 0:
            print(f"the {mode} run failed with {done.returncode}", file=sys.stderr)
            return None
        return json.loads(done.stdout)

    peak_run = child("peak", 1)
    peak = peak_run["peak_gmacs"] if peak_run else None
    if peak:
        print(f"single-core float32 peak: {peak:.1f} GMAC/s (numpy sgemm 1024^3, one pinned thread)")
    sys.stdout.flush()
    runs = []
    for mode in budgets:
        run = child(mode, int(mode))
        if run is None:
            return 1
        shown_cpus = ",".join(str(c) for c in run["cpus"])
        runs.append((f"{run['threads']} (cpu {shown_cpus})", run))
    report(models, runs, peak)
    return 0


if __name__ == "__main__":
    sys.exit(main())
