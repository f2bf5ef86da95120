// Writes the small models bundled with the example host that the test-model
// builder can make (no converter needed):
//   relu6_chain_int64.tflite: int64 [1, 8] -> FlexRelu6 x 3 -> int64 [1, 8]
#include <stdio.h>

#include "model_builder.h"

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : ".";
  TestModel m;
  for (int i = 0; i <= 3; ++i)
    m.tensors.push_back(testTensor({1, 8}, tflite::TensorType::INT64, i == 0 ? "input" : i == 3 ? "output" : "hidden"));
  for (int i = 0; i < 3; ++i) {
    TestOperator op;
    op.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::CUSTOM);
    op.custom_code = "FlexRelu6";
    op.inputs = {i};
    op.outputs = {i + 1};
    m.operators.push_back(op);
  }
  m.inputs = {0};
  m.outputs = {3};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  const std::string path = std::string(dir) + "/relu6_chain_int64.tflite";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  fclose(f);
  printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
  return 0;
}
