#!/usr/bin/env python3
"""Prediction time of the library against the reference interpreter.

    .venv/bin/python bench/bench_models.py --lib build/libkavro_tflite.so [--budget S] [--only TEXT ...]

Runs every network model (tests/models: mobilenet_v1_tiny, mobilenet_v2_tiny,
detector_tiny; examples/models: digits; each in float32 and int8, and the
full-size models of tools/make_bench_models.py when build/bench-models holds
them) through the library (ctypes over the public C interface) and through
the reference interpreter, on the same seeded inputs, under two thread
budgets:

* all cores: the reference with num_threads = the CPUs this process may use;
  the library with its own default (its worker pool and the BLAS provider's
  threads);
* one core: a process pinned to one CPU with os.sched_setaffinity before
  anything is loaded, the reference with num_threads = 1, and the BLAS
  provider told to use one thread.

Each budget runs in its own child process, so every thread pool is created
under the affinity it is measured with. Each measurement warms up, then
predicts until the time budget is spent (at least a few iterations), and
reports the median. The reference is timed with its builtin kernels (what the
tests compare against) and with its default XNNPACK delegate.

A model the library cannot run yet shows "not supported yet (<operator>)".
This is a tool for people, not a test: timings depend on the machine.
"""
import os
import sys


def _pin_before_loading():
    """The pinned child restricts itself to one CPU before numpy, the reference
    or the library start any thread, so every thread they create inherits it."""
    if "--worker" in sys.argv:
        k = sys.argv.index("--worker")
        if k + 1 < len(sys.argv) and sys.argv[k + 1] == "1":
            os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})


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
    if delegates:
        from ai_edge_litert.interpreter import Interpreter
        it = Interpreter(model_path=path, num_threads=threads)
    else:
        it = reference_run.make_interpreter(path, threads)
    it.allocate_tensors()
    for d, a in zip(it.get_input_details(), inputs):
        it.set_tensor(d["index"], a)
    return measure(it.invoke, budget)


def bench_model(library, path, threads, budget, memory_mode, seed):
    result = {}
    inputs, ref_out = reference_run.run(path, seed=seed, threads=threads)
    model_bytes = open(path, "rb").read()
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
        try:
            session = Session(library, model_bytes, inputs, memory_mode)
            try:
                result["ours"] = measure(session.predict, budget)
            finally:
                session.close()
        except RuntimeError as e:
            result["ours"] = {"error": str(e)}
    for key, delegates in (("reference", False), ("xnnpack", True)):
        try:
            result[key] = time_reference(path, inputs, threads, budget, delegates)
        except Exception as e:  # the reference refusing a model is a result too
            result[key] = {"error": str(e).splitlines()[0][:80]}
    return result


def worker(args):
    library = Library(args.lib)
    library.lib.kavroTFLiteMklSetNumThreads.argtypes = [ctypes.c_int32]
    library.lib.kavroTFLiteMklSetNumThreads.restype = ctypes.c_int32
    cpus = sorted(os.sched_getaffinity(0))
    if args.worker == "1":
        library.lib.kavroTFLiteMklSetNumThreads(1)  # -11 in the OpenBLAS configuration: nothing to set
    threads = 1 if args.worker == "1" else len(cpus)
    results = {"cpus": cpus, "threads": threads, "models": {}}
    for path in args.models:
        print(f"  [{'1 core' if args.worker == '1' else 'all cores'}] {shown(path)}",
              file=sys.stderr, flush=True)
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


def report(models, runs):
    for path in models:
        name = shown(path)
        notes = [f"{os.path.getsize(path)} bytes"]
        for label, run in runs:
            diff = run["models"][path].get("difference")
            if diff is not None:
                notes.append(f"max |ours - reference| {diff:.3g}" if isinstance(diff, float)
                             else f"outputs differ: {diff}")
                break
        print(f"\n{name} ({'; '.join(notes)})")
        rows = [("threads", "ours ms", "reference ms", "ours/ref", "ref+XNNPACK ms", "ours/XNNPACK", "iters")]
        for label, run in runs:
            r = run["models"][path]
            iters = "/".join(str(r[k].get("iterations", "-")) for k in ("ours", "reference", "xnnpack"))
            rows.append((label, fmt_time(r["ours"]), fmt_time(r["reference"]),
                         fmt_ratio(r["ours"], r["reference"]), fmt_time(r["xnnpack"]),
                         fmt_ratio(r["ours"], r["xnnpack"]), iters))
        widths = [max(len(row[c]) for row in rows) for c in range(len(rows[0]))]
        for row in rows:
            print("  " + "  ".join(cell.ljust(w) if c < 2 else cell.rjust(w)
                                   for c, (cell, w) in enumerate(zip(row, widths))))


def main():
    ap = argparse.ArgumentParser(description="Prediction time of the library against the reference interpreter.")
    ap.add_argument("--lib", default=os.path.join(REPO, "build", "libkavro_tflite.so"),
                    help="libkavro_tflite.so of the build to measure")
    ap.add_argument("--budget", type=float, default=0.3, help="seconds of timed predictions per measurement")
    ap.add_argument("--threads", choices=["all", "1", "both"], default="both")
    ap.add_argument("--memory-mode", type=int, choices=[0, 1], default=1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--full-size-dir", default=FULL_SIZE_DIR,
                    help="directory of tools/make_bench_models.py's models (used when present)")
    ap.add_argument("--only", nargs="*", help="keep models whose path contains one of these texts")
    ap.add_argument("--worker", choices=["all", "1"], help=argparse.SUPPRESS)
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

    runs = []
    for mode in (["all", "1"] if args.threads == "both" else [args.threads]):
        env = dict(os.environ)
        if mode == "1":
            env.update(OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", mode, "--lib", args.lib,
               "--budget", str(args.budget), "--memory-mode", str(args.memory_mode),
               "--seed", str(args.seed)] + models
        done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
        if done.returncode != 0:
            print(f"the {mode} thread run failed with {done.returncode}", file=sys.stderr)
            return 1
        run = json.loads(done.stdout)
        label = f"all ({run['threads']})" if mode == "all" else f"1 (cpu {run['cpus'][0]})"
        runs.append((label, run))
    report(models, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
