// kavro_model_dump [--memory-mode N] MODEL...: what the library reports about
// subgraph 0 of each model through its public queries, as one JSON object
// keyed by file name. The reference comparison (tests/reference/
// check_reader.py) puts it next to the reference interpreter's view.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kavro_tflite.h"
#include "tool_io.h"

namespace {

// Prints one JSON object to stdout with an entry per model file, built from the library's query
// functions. main parses the optional memory mode, reads a file into memory and passes the bytes
// to dump, which creates an instance, asks for counts first, then walks tensors and nodes by index
// and destroys the instance. Output is streamed with printf as the queries run, so separators
// depend on whether an entry is the first. A model the library refuses still gets an entry holding
// its status and error text, and the run goes on.
template <typename T>
std::string json_list(const std::vector<T>& v, const char* format) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    // Holds the longest text the callers produce: an int64 needs at most 20 characters and a %.9g
    // value about 16. The format has to match T after vararg promotion, since snprintf cannot
    // check it here.
    char buf[40];
    snprintf(buf, sizeof buf, format, v[i]);
    if (i) out += ", ";
    out += buf;
  }
  return out + "]";
}

// The type code is the index into the table, so the order of names is fixed: 0 gives FLOAT32, 9
// gives INT8 and 18 gives BFLOAT16. A negative code, or 19 and up, falls outside and gives
// UNKNOWN.
const char* type_name(int8_t type) {
  static const char* const names[] = {"FLOAT32", "FLOAT16", "INT32", "UINT8",  "INT64",     "STRING",
                                      "BOOL",    "INT16",   "COMPLEX64", "INT8", "FLOAT64", "COMPLEX128",
                                      "UINT64",  "RESOURCE", "VARIANT", "UINT32", "UINT16", "INT4", "BFLOAT16"};
  return type >= 0 && type < static_cast<int8_t>(sizeof names / sizeof *names) ? names[type] : "UNKNOWN";
}

// Collects a list through an index query.
std::vector<int32_t> indices(kavro_instance* inst, int32_t count,
                             int32_t (*query)(kavro_instance*, int32_t*, int32_t)) {
  std::vector<int32_t> v(count);
  for (int32_t i = 0; i < count; ++i) query(inst, &v[i], i);
  return v;
}

// Returns false when the instance cannot be created, yet a complete JSON value has been printed by
// then, so the enclosing object stays well formed. The leading comma is printed here, not by main,
// and is left out for the first model.
bool dump(const char* name, const std::vector<uint8_t>& bytes, int32_t memory_mode, bool first) {
  printf("%s  %s: ", first ? "" : ",\n", json_string(name).c_str());
  kavro_instance* inst = nullptr;
  const int32_t status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0,
                                           memory_mode, 0);
  if (status != 0) {
    const char* detail = "";
    kavroTFLiteGetCreateErrorDetail(&detail);
    printf("{\"error\": %s, \"status\": %d}", json_string(detail).c_str(), status);
    return false;
  }
  // The counts start at zero, so a count that is not filled in gives an empty list rather than a
  // stray loop bound.
  int32_t tensor_count = 0, inputs = 0, outputs = 0, nodes = 0;
  kavroTFLiteGetTensorCount(inst, &tensor_count);
  kavroTFLiteGetNumberOfInputs(inst, &inputs);
  kavroTFLiteGetNumberOfOutputs(inst, &outputs);
  kavroTFLiteGetNodeCount(inst, &nodes);
  printf("{\n    \"tensors\": [");
  for (int32_t i = 0; i < tensor_count; ++i) {
    int32_t rank = 0, quant_count = 0, qd = 0;
    int8_t type = 0;
    const char* tensor_name = nullptr;
    kavroTFLiteGetTensorDimension(inst, &rank, i);
    // The shape queries take no buffer length, so both vectors start with room for six dimensions
    // and are cut to the rank afterwards. A rank 2 tensor keeps two entries; a scalar, rank 0,
    // prints as [].
    std::vector<int32_t> shape(6), signature(6);
    kavroTFLiteGetTensorShape(inst, shape.data(), i);
    kavroTFLiteGetTensorShapeSignature(inst, signature.data(), i);
    shape.resize(rank);
    signature.resize(rank);
    kavroTFLiteGetTensorType(inst, &type, i);
    kavroTFLiteGetTensorName(inst, &tensor_name, i);
    kavroTFLiteGetTensorQuantizationCount(inst, &quant_count, i);
    std::vector<float> scales(quant_count);
    // int64_t may be long or long long depending on the platform; the values are copied into long
    // long so that %lld is right on both.
    std::vector<long long> zero_points(quant_count);
    std::vector<int64_t> zp64(quant_count);
    // Without quantization the two lists print as [] and the dimension stays 0.
    if (quant_count > 0) {
      kavroTFLiteGetTensorQuantizationScale(inst, scales.data(), i);
      kavroTFLiteGetTensorQuantizationZeroPoint(inst, zp64.data(), i);
      kavroTFLiteGetTensorQuantizationQuantizedDimension(inst, &qd, i);
      for (int32_t q = 0; q < quant_count; ++q) zero_points[q] = static_cast<long long>(zp64[q]);
    }
    // Widened to double because printf's %g takes a double; nine significant digits are enough to
    // recover the original float exactly.
    std::vector<double> scales_d(scales.begin(), scales.end());
    // The temporary strings behind the c_str() calls live until printf returns, so the pointers
    // stay valid for the whole call.
    printf("%s\n      {\"index\": %d, \"name\": %s, \"shape\": %s, \"shape_signature\": %s, \"dtype\": %s, "
           "\"scales\": %s, \"zero_points\": %s, \"quantized_dimension\": %d}",
           i ? "," : "", i, json_string(tensor_name).c_str(), json_list(shape, "%d").c_str(),
           json_list(signature, "%d").c_str(), json_string(type_name(type)).c_str(),
           json_list(scales_d, "%.9g").c_str(), json_list(zero_points, "%lld").c_str(), qd);
  }
  printf("\n    ],\n    \"inputs\": %s,\n    \"outputs\": %s,\n    \"ops\": [",
         json_list(indices(inst, inputs, kavroTFLiteGetInputTensorIndex), "%d").c_str(),
         json_list(indices(inst, outputs, kavroTFLiteGetOutputTensorIndex), "%d").c_str());
  for (int32_t k = 0; k < nodes; ++k) {
    int32_t code = 0, n_in = 0, n_out = 0;
    const char* op_name = "";
    kavroTFLiteGetNodeOperator(inst, &code, k);
    kavroTFLiteGetOperatorName(&op_name, code);
    kavroTFLiteGetNodeInputCount(inst, &n_in, k);
    kavroTFLiteGetNodeOutputCount(inst, &n_out, k);
    std::vector<int32_t> in(n_in), out(n_out);
    for (int32_t j = 0; j < n_in; ++j) kavroTFLiteGetNodeInputTensorIndex(inst, &in[j], k, j);
    for (int32_t j = 0; j < n_out; ++j) kavroTFLiteGetNodeOutputTensorIndex(inst, &out[j], k, j);
    printf("%s\n      {\"index\": %d, \"code\": %d, \"op_name\": %s, \"inputs\": %s, \"outputs\": %s}", k ? "," : "",
           k, code, json_string(op_name).c_str(), json_list(in, "%d").c_str(), json_list(out, "%d").c_str());
  }
  printf("\n    ]\n  }");
  kavroTFLiteDestroy(inst);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t memory_mode = 1;
  int first_model = 1;
  // Needs both the option and its value. With "--memory-mode 2 a.tflite" the models start at
  // argv[3]; with no model after the value, argc is 3 and the usage text follows.
  if (argc > 2 && strcmp(argv[1], "--memory-mode") == 0) {
    memory_mode = atoi(argv[2]);
    first_model = 3;
  }
  if (argc <= first_model) {
    fprintf(stderr, "usage: %s [--memory-mode N] MODEL...\n", argv[0]);
    return 2;
  }
  printf("{\n");
  for (int i = first_model; i < argc; ++i) {
    std::vector<uint8_t> bytes;
    if (!read_file(argv[i], &bytes)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      // An unreadable file ends the whole run with status 1, unlike a model that fails to create,
      // which is recorded in the output.
      return 1;
    }
    const char* base = strrchr(argv[i], '/');
    dump(base ? base + 1 : argv[i], bytes, memory_mode, i == first_model);
  }
  printf("\n}\n");
  return 0;
}
