#!/usr/bin/env python3
"""Compares two directories of kavro_dump_outputs results (e.g. the Linux and
the Windows build of the library on the same models and seeded inputs).

    compare_outputs.py EXPECTED_DIR ACTUAL_DIR [--float-rtol 1e-6]

Statuses must agree; integer and bool outputs, and every output of a model
computed in int8 (named *int8*, whose float outputs are dequantized codes),
must be the same bytes; other float32 outputs may differ by float-rtol of
the output's largest magnitude (a normwise relative difference): the C
runtimes' transcendental functions differ in the last bit, and a value near
zero inherits the rounding of the larger values it was computed from. Prints one line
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
                finite = np.isfinite(a) & np.isfinite(b)
                scale = float(np.max(np.abs(a[finite]))) if finite.any() else 0.0
                same_special = np.array_equal(a[~finite], b[~finite], equal_nan=True) and \
                    np.array_equal(finite, np.isfinite(b) & np.isfinite(a))
                diff = float(np.max(np.abs(a[finite] - b[finite]))) if finite.any() else 0.0
                if not same_special or diff > args.float_rtol * scale:
                    worst = diff / scale if scale else float("inf")
                    print(f"FLOAT   {name} output {i}: largest difference {diff:.3g}, {worst:.3g} of the output's scale")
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
