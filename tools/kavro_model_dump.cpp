// kavro_model_dump MODEL...: what the model reader sees in subgraph 0 of each
// model, as one JSON object keyed by file name. The reference comparison
// (tests/reference/check_reader.py) puts it next to the reference
// interpreter's view of the same files.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "schema/model_reader.h"

namespace {

bool read_file(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  fclose(f);
  return true;
}

std::string json_string(const char* s) {
  std::string out = "\"";
  for (const char* p = s ? s : ""; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

template <typename V>
std::string json_ints(const V* v) {
  std::string out = "[";
  for (uint32_t i = 0; v && i < v->size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<long long>(v->Get(i)));
  }
  return out + "]";
}

std::string json_floats(const flatbuffers::Vector<float>* v) {
  std::string out = "[";
  for (uint32_t i = 0; v && i < v->size(); ++i) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v->Get(i)));
    if (i) out += ", ";
    out += buf;
  }
  return out + "]";
}

void dump(const char* name, const std::vector<uint8_t>& bytes, bool first) {
  char detail[256] = "";
  printf("%s  %s: ", first ? "" : ",\n", json_string(name).c_str());
  const int32_t status = kavroTFLite_verifyModel(bytes.data(), bytes.size(), detail, sizeof detail);
  if (status != 0) {
    printf("{\"error\": %s}", json_string(detail).c_str());
    return;
  }
  const tflite::Model* root = kavroTFLite_modelRoot(bytes.data());
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(root);
  printf("{\n    \"tensors\": [");
  const auto* tensors = sg->tensors();
  for (uint32_t i = 0; tensors && i < tensors->size(); ++i) {
    const tflite::Tensor* t = tensors->Get(i);
    const auto* q = t->quantization();
    // The reference reports the shape itself as the signature when the model
    // stores none.
    const std::string signature = t->shape_signature() ? json_ints(t->shape_signature()) : json_ints(t->shape());
    printf("%s\n      {\"index\": %u, \"name\": %s, \"shape\": %s, \"shape_signature\": %s, \"dtype\": %s, "
           "\"scales\": %s, \"zero_points\": %s, \"quantized_dimension\": %d}",
           i ? "," : "", i, json_string(t->name() ? t->name()->c_str() : "").c_str(), json_ints(t->shape()).c_str(),
           signature.c_str(), json_string(tflite::EnumNameTensorType(t->type())).c_str(),
           json_floats(q ? q->scale() : nullptr).c_str(), json_ints(q ? q->zero_point() : nullptr).c_str(),
           q ? q->quantized_dimension() : 0);
  }
  printf("\n    ],\n    \"inputs\": %s,\n    \"outputs\": %s,\n    \"ops\": [", json_ints(sg->inputs()).c_str(),
         json_ints(sg->outputs()).c_str());
  const auto* ops = sg->operators();
  for (uint32_t k = 0; ops && k < ops->size(); ++k) {
    const tflite::Operator* op = ops->Get(k);
    const int32_t code = kavroTFLite_operatorBuiltinCode(root, op);
    printf("%s\n      {\"index\": %u, \"code\": %d, \"op_name\": %s, \"inputs\": %s, \"outputs\": %s}", k ? "," : "", k,
           code, json_string(kavroTFLite_builtinOperatorName(code)).c_str(), json_ints(op->inputs()).c_str(),
           json_ints(op->outputs()).c_str());
  }
  printf("\n    ]\n  }");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MODEL...\n", argv[0]);
    return 2;
  }
  printf("{\n");
  for (int i = 1; i < argc; ++i) {
    std::vector<uint8_t> bytes;
    if (!read_file(argv[i], &bytes)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const char* base = strrchr(argv[i], '/');
    dump(base ? base + 1 : argv[i], bytes, i == 1);
  }
  printf("\n}\n");
  return 0;
}
