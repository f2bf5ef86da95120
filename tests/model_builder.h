// Builds small models, well-formed or deliberately broken, for tests that
// need cases the converter cannot make.
#ifndef KAVRO_TEST_MODEL_BUILDER_H
#define KAVRO_TEST_MODEL_BUILDER_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "schema/model_reader.h"

struct TestTensor {
  std::vector<int32_t> shape;
  tflite::TensorType type = tflite::TensorType::FLOAT32;
  std::string name;
  std::vector<uint8_t> data;            // constant data; empty for none
  size_t data_alignment = 16;           // as converters align it; less to test misaligned constants
  int32_t buffer = -1;                  // buffer index to write instead of the one assigned
  bool quantized = false;
  std::vector<float> scales;
  std::vector<int64_t> zero_points;
  int32_t quantized_dimension = 0;
  std::vector<int32_t> shape_signature;
  bool sparse = false;                  // writes a (dense, one-dimension) sparsity table
  bool located = false;                 // a buffer placed by offset and size instead of `data`
  uint64_t located_offset = 0, located_size = 0;
};

TestTensor testTensor(std::vector<int32_t> shape, tflite::TensorType type, std::string name);

struct TestOperator {
  int32_t builtin_code = 0;
  std::string custom_code;
  std::vector<int32_t> inputs, outputs;
  tflite::BuiltinOptions options_type = tflite::BuiltinOptions::NONE;
  std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)> options;
  int64_t opcode_index = -1;            // operator-code index to write instead of the one assigned
};

struct TestModel {
  std::vector<TestTensor> tensors;
  std::vector<TestOperator> operators;
  std::vector<int32_t> inputs, outputs;
  bool no_subgraphs = false;
};

std::vector<uint8_t> buildTestModel(const TestModel& model);

// Two float tensors and one RELU between them: the smallest model that runs.
TestModel reluTestModel();

// Constant data of `values`, as bytes.
template <typename T>
std::vector<uint8_t> testBytes(const std::vector<T>& values) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(values.data());
  return std::vector<uint8_t>(p, p + values.size() * sizeof(T));
}

// The bytes of a committed model from tests/models.
std::vector<uint8_t> readTestModel(const std::string& file_name);

#endif
