#!/usr/bin/env python3
"""Compares two directories of kavro_dump_outputs results (e.g. the Linux and
the Windows build of the library on the same models and seeded inputs).

    compare_outputs.py EXPECTED_DIR ACTUAL_DIR [--float-rtol 1e-6]

Statuses must agree; integer and bool outputs, and every output of a model
computed in int8 (named *int8*, whose float outputs are dequantized codes),
must be the same bytes; other float32 outputs may differ by float-rtol relative to the larger magnitude of the two
values (or of the output's largest value, for values near zero), since the
C runtimes' transcendental functions differ in the last bit. Prints one line
per mismatch and a summary; exits 1 on any mismatch.
"""
import argparse
import os
import sys

import numpy as np

TYPES = {0: np.float32, 2: np.int32, 3: np.uint8, 4: np.int64, 6: np.uint8, 9: np.int8}


def parse(path):
    data = open(path, "rb").read()
    pos, statuses, outputs = 0, [], []
    while pos < len(data):
        end = data.index(b"\n", pos)
        words = data[pos:end].decode().split()
        pos = end + 1
        if not words:
            continue
        if words[0] == "status":
            statuses.append((words[1], int(words[2])))
        elif words[0] == "output":
            t, n = int(words[3]), int(words[5])
            outputs.append((t, data[pos:pos + n]))
            pos += n + 1
        else:
            raise ValueError(f"{path}: unexpected line {words}")
    return statuses, outputs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("expected")
    ap.add_argument("actual")
    ap.add_argument("--float-rtol", type=float, default=1e-6)
    args = ap.parse_args()
    names = sorted(f for f in os.listdir(args.expected) if f.endswith(".out"))
    bad = 0
    exact = floats = 0
    for name in names:
        other = os.path.join(args.actual, name)
        if not os.path.exists(other):
            print(f"MISSING {name}")
            bad += 1
            continue
        (sa, oa), (sb, ob) = parse(os.path.join(args.expected, name)), parse(other)
        if sa != sb or len(oa) != len(ob):
            print(f"STATUS  {name}: {sa} vs {sb}")
            bad += 1
            continue
        for i, ((ta, ba), (tb, bb)) in enumerate(zip(oa, ob)):
            if ta != tb or len(ba) != len(bb):
                print(f"SHAPE   {name} output {i}: type {ta}/{tb}, {len(ba)}/{len(bb)} bytes")
                bad += 1
            elif ta == 0 and "int8" not in name:
                a = np.frombuffer(ba, np.float32).astype(np.float64)
                b = np.frombuffer(bb, np.float32).astype(np.float64)
                floor = np.max(np.abs(a)) if a.size else 0.0
                tol = args.float_rtol * np.maximum(np.maximum(np.abs(a), np.abs(b)), floor * 1e-3)
                same_nan = np.isnan(a) == np.isnan(b)
                diff = np.where(np.isnan(a) | np.isnan(b), 0.0, np.abs(a - b))
                if not (same_nan.all() and (diff <= tol).all()):
                    worst = float(np.max(diff / np.maximum(tol / args.float_rtol, 1e-300)))
                    print(f"FLOAT   {name} output {i}: worst relative difference {worst:.3g}")
                    bad += 1
                floats += 1
            elif ba != bb:
                n = int(np.sum(np.frombuffer(ba, TYPES.get(ta, np.uint8)) != np.frombuffer(bb, TYPES.get(ta, np.uint8))))
                print(f"BYTES   {name} output {i}: {n} elements differ")
                bad += 1
            else:
                exact += 1
    print(f"{len(names)} models: {exact} integer outputs identical, {floats} float outputs compared, "
          f"{bad} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
