#!/usr/bin/env python3
"""Dumps what the reference interpreter reports about subgraph 0 of .tflite files.

    .venv/bin/python tools/reference_describe.py MODEL [MODEL...] [--out FILE]

Prints one JSON object keyed by model file name. For each model:

  tensors  every tensor: index, name, shape, shape_signature, dtype (TFLite type
           name such as "FLOAT32", "INT8", "INT32"), scales, zero_points,
           quantized_dimension
  inputs / outputs   graph input / output tensor indices, in graph order
  ops      index, op_name, inputs, outputs (tensor indices; -1 marks an absent
           optional input, e.g. a FULLY_CONNECTED without bias or the unused
           peephole/projection slots of UNIDIRECTIONAL_SEQUENCE_LSTM)

The interpreter is built with BUILTIN_WITHOUT_DEFAULT_DELEGATES so no delegate
replaces nodes with a single DELEGATE op.

Behaviour of the reference's Python API worth knowing (ai-edge-litert 2.3.0):

* get_tensor_details() is taken before allocate_tensors(). At that point it
  returns exactly the tensors stored in the file (checked against the flatbuffer
  for the whole tests/models suite). After allocate_tensors() it also returns
  kernel scratch tensors that the interpreter adds (im2col buffers, transposed
  BATCH_MATMUL operands, MEAN/SUM temporaries, LSTM int16 gate buffers): their
  indices follow the file's last tensor and their names are mostly empty.
  They are not part of the model and are not reported here.
* Each model still carries "tensor_details_complete" and, if the count differs
  from the flatbuffer's subgraph 0, "missing_tensor_indices" /
  "extra_tensor_indices", so a version that drops tensors is noticed instead of
  silently producing a shorter list.
* _get_ops_details() reports a custom op under its custom code (e.g.
  "FlexRelu6"), not "CUSTOM"; "builtin_code" below gives the numeric code read
  from the file so both are available.
* A model whose custom op the reference cannot run (FlexRelu6: no Flex
  delegate in ai-edge-litert) can still be described, since nothing here needs
  allocate_tensors().
"""

import argparse
import json
import os
import sys

import numpy as np
from ai_edge_litert.interpreter import Interpreter, OpResolverType
from tflite.BuiltinOperator import BuiltinOperator
from tflite.Model import Model
from tflite.TensorType import TensorType

TYPE_NAMES = {v: k for k, v in vars(TensorType).items() if not k.startswith("_")}
OP_NAMES = {v: k for k, v in vars(BuiltinOperator).items() if not k.startswith("_")}

NUMPY_TO_TFLITE = {
    np.float32: "FLOAT32", np.float16: "FLOAT16", np.float64: "FLOAT64",
    np.int8: "INT8", np.uint8: "UINT8", np.int16: "INT16", np.uint16: "UINT16",
    np.int32: "INT32", np.uint32: "UINT32", np.int64: "INT64", np.uint64: "UINT64",
    np.bool_: "BOOL", np.complex64: "COMPLEX64", np.complex128: "COMPLEX128",
    np.bytes_: "STRING", np.object_: "STRING",
}


def dtype_name(np_type, file_type):
    name = NUMPY_TO_TFLITE.get(np.dtype(np_type).type)
    # Sub-byte and other exotic types have no numpy equivalent; the file knows.
    return name if name is not None else TYPE_NAMES.get(file_type, str(np_type))


def file_info(buf):
    sg = Model.GetRootAsModel(buf, 0).Subgraphs(0)
    m = Model.GetRootAsModel(buf, 0)
    types = [sg.Tensors(i).Type() for i in range(sg.TensorsLength())]
    codes = []
    for i in range(sg.OperatorsLength()):
        oc = m.OperatorCodes(sg.Operators(i).OpcodeIndex())
        codes.append(max(oc.BuiltinCode(), oc.DeprecatedBuiltinCode()))
    return types, codes


def ints(a):
    return [int(v) for v in np.asarray(a).ravel()]


def describe(path):
    with open(path, "rb") as f:
        buf = f.read()
    file_types, file_codes = file_info(buf)
    it = Interpreter(model_content=buf,
                     experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)

    tensors = []
    for t in sorted(it.get_tensor_details(), key=lambda d: d["index"]):
        q = t["quantization_parameters"]
        idx = int(t["index"])
        tensors.append({
            "index": idx,
            "name": t["name"],
            "shape": ints(t["shape"]),
            "shape_signature": ints(t["shape_signature"]),
            "dtype": dtype_name(t["dtype"], file_types[idx] if idx < len(file_types) else None),
            "scales": [float(s) for s in q["scales"]],
            "zero_points": ints(q["zero_points"]),
            "quantized_dimension": int(q["quantized_dimension"]),
        })
    seen = {t["index"] for t in tensors}
    expected = set(range(len(file_types)))

    ops = []
    for o in it._get_ops_details():
        i = int(o["index"])
        ops.append({
            "index": i,
            "op_name": o["op_name"],
            "builtin_code": file_codes[i] if i < len(file_codes) else None,
            "inputs": ints(o["inputs"]),
            "outputs": ints(o["outputs"]),
        })

    out = {
        "inputs": [int(d["index"]) for d in it.get_input_details()],
        "outputs": [int(d["index"]) for d in it.get_output_details()],
        "tensors": tensors,
        "ops": ops,
        "tensor_details_complete": seen == expected,
    }
    if seen != expected:
        out["missing_tensor_indices"] = sorted(expected - seen)
        out["extra_tensor_indices"] = sorted(seen - expected)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="Describe .tflite models as the reference sees them.")
    ap.add_argument("models", nargs="+")
    ap.add_argument("--out", help="write the JSON here instead of stdout")
    args = ap.parse_args(argv)
    result = {os.path.basename(p): describe(p) for p in args.models}
    text = json.dumps(result, indent=1) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
