#!/usr/bin/env python3
"""Check src/schema/tflite.fbs against the `tflite` package's generated readers.

Our schema is written by hand; a wrong field id or enum value would make the
runtime misread every model that uses it. This generates Python readers from
our schema with flatc and compares, for every table we declare, the vtable
slot of each accessor, and for every enum the value of each name, against the
independently generated `tflite` package.

usage: check_schema.py [--flatc PATH] [--schema PATH]
"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys
import tempfile

ACCESSOR = re.compile(r"    def (\w+)\(self(?:, j)?\):\n(.*?)(?=\n    def |\Z)", re.S)
SLOT = re.compile(r"Offset\((\d+)\)")


def slots(path):
    """Accessor name -> vtable offset for one generated Python table class."""
    src = open(path).read()
    found = {}
    for m in ACCESSOR.finditer(src):
        s = SLOT.search(m.group(2))
        if s:
            found[m.group(1)] = int(s.group(1))
    return found


def enum_values(path):
    src = open(path).read()
    return dict(re.findall(r"^    (\w+) = (-?\d+)$", src, re.M))


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--flatc", default="flatc")
    ap.add_argument("--schema", default=os.path.join(here, "..", "src", "schema", "tflite.fbs"))
    args = ap.parse_args()

    spec = importlib.util.find_spec("tflite")
    if spec is None:
        print("the tflite package is not installed", file=sys.stderr)
        return 2
    theirs_dir = os.path.dirname(spec.origin)

    problems = []
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([args.flatc, "--python", "-o", tmp, args.schema], check=True)
        ours_dir = os.path.join(tmp, "tflite")
        for name in sorted(os.listdir(ours_dir)):
            if not name.endswith(".py") or name == "__init__.py":
                continue
            theirs = os.path.join(theirs_dir, name)
            ours = os.path.join(ours_dir, name)
            if not os.path.exists(theirs):
                problems.append(f"{name[:-3]}: not in the reference readers")
                continue
            src = open(ours).read()
            if "_tab" in src:
                a, b = slots(ours), slots(theirs)
                for acc, off in a.items():
                    checked += 1
                    if b.get(acc) != off:
                        problems.append(f"{name[:-3]}.{acc}: slot {off}, reference {b.get(acc)}")
            else:
                a, b = enum_values(ours), enum_values(theirs)
                for k, v in a.items():
                    checked += 1
                    if b.get(k) != v:
                        problems.append(f"{name[:-3]}.{k} = {v}, reference {b.get(k)}")
    for p in problems:
        print(p)
    print(f"{checked} schema facts checked, {len(problems)} differ")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
