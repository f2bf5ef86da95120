/*
 * Turns a plain description of tensors, operators and graph inputs and outputs into the bytes of a
 * TFLite flatbuffer. Child objects are written before the tables that refer to them, so the work
 * runs from buffers and tensors through operator codes and operators to the subgraph and the
 * model. Values are not validated, which lets a test describe a broken model. Two small helpers
 * fill in descriptions, and another loads a model file from the test directory.
 */
#include "model_builder.h"

#include <stdio.h>

#include <map>

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

std::vector<uint8_t> buildTestModel(const TestModel& m) {
  FlatBufferBuilder fbb(1024);
  // Buffer 0 is the empty sentinel, as converters write it.
  std::vector<Offset<tflite::Buffer>> buffers{tflite::CreateBuffer(fbb)};
  std::vector<Offset<tflite::Tensor>> tensors;
  for (const TestTensor& t : m.tensors) {
    // Index 0 means no constant data. Later steps override earlier ones: own data, then a located
    // buffer, then an explicit index.
    uint32_t buffer = 0;
    if (!t.data.empty()) {
      // Applies to the vector created next, so it must stay directly before CreateVector.
      fbb.ForceVectorAlignment(t.data.size(), 1, t.data_alignment);
      auto data = fbb.CreateVector(t.data);
      buffers.push_back(tflite::CreateBuffer(fbb, data));
      buffer = static_cast<uint32_t>(buffers.size() - 1);
    }
    if (t.located) {
      buffers.push_back(tflite::CreateBuffer(fbb, 0, t.located_offset, t.located_size));
      buffer = static_cast<uint32_t>(buffers.size() - 1);
    }
    // Written unchecked, so the index may lie outside the buffer table.
    if (t.buffer >= 0) buffer = static_cast<uint32_t>(t.buffer);
    Offset<tflite::QuantizationParameters> q = 0;
    if (t.quantized)
      q = tflite::CreateQuantizationParameters(fbb, 0, 0, fbb.CreateVector(t.scales), fbb.CreateVector(t.zero_points),
                                               tflite::QuantizationDetails::NONE, 0, t.quantized_dimension);
    auto signature = t.shape_signature.empty() ? 0 : fbb.CreateVector(t.shape_signature);
    Offset<tflite::SparsityParameters> sparsity = 0;
    if (t.sparse) {
      // Dimensions keep their natural order and are all dense: shape {2, 3} gives order {0, 1} and
      // sizes 2 and 3.
      std::vector<int32_t> order(t.shape.size());
      for (size_t d = 0; d < order.size(); ++d) order[d] = static_cast<int32_t>(d);
      std::vector<Offset<tflite::DimensionMetadata>> dims;
      for (int32_t d : t.shape) dims.push_back(tflite::CreateDimensionMetadata(fbb, tflite::DimensionType::DENSE, d));
      sparsity = tflite::CreateSparsityParameters(fbb, fbb.CreateVector(order), 0, fbb.CreateVector(dims));
    }
    tensors.push_back(tflite::CreateTensor(fbb, fbb.CreateVector(t.shape), t.type, buffer,
                                           t.name.empty() ? 0 : fbb.CreateString(t.name), q, false, sparsity,
                                           signature));
  }
  std::map<std::pair<int32_t, std::string>, uint32_t> code_index;
  std::vector<Offset<tflite::OperatorCode>> codes;
  std::vector<Offset<tflite::Operator>> ops;
  for (const TestOperator& op : m.operators) {
    auto key = std::make_pair(op.builtin_code, op.custom_code);
    // Operators with the same builtin and custom code share one entry, so two RELUs both use the
    // first one's index.
    if (!code_index.count(key)) {
      code_index[key] = static_cast<uint32_t>(codes.size());
      // The old field is one signed byte, so larger codes are capped: 150 is stored as 127 here
      // and in full in the newer field.
      const int8_t deprecated = static_cast<int8_t>(op.builtin_code < 127 ? op.builtin_code : 127);
      codes.push_back(tflite::CreateOperatorCode(fbb, deprecated,
                                                 op.custom_code.empty() ? 0 : fbb.CreateString(op.custom_code), 1,
                                                 static_cast<tflite::BuiltinOperator>(op.builtin_code)));
    }
    // An explicit index replaces only the reference; the operator's own code has still been added
    // to the table.
    const uint32_t index = op.opcode_index >= 0 ? static_cast<uint32_t>(op.opcode_index) : code_index[key];
    // Options must be finished before CreateOperator starts its table, because flatbuffer tables
    // cannot be built nested.
    Offset<void> options = op.options ? op.options(fbb) : 0;
    ops.push_back(tflite::CreateOperator(fbb, index, fbb.CreateVector(op.inputs), fbb.CreateVector(op.outputs),
                                         op.options_type, options));
  }
  std::vector<Offset<tflite::SubGraph>> subgraphs;
  // Without a subgraph, the tensors and operators already written stay in the bytes but nothing
  // refers to them.
  if (!m.no_subgraphs)
    subgraphs.push_back(tflite::CreateSubGraph(fbb, fbb.CreateVector(tensors), fbb.CreateVector(m.inputs),
                                               fbb.CreateVector(m.outputs), fbb.CreateVector(ops)));
  auto model = tflite::CreateModel(fbb, 3, fbb.CreateVector(codes), fbb.CreateVector(subgraphs),
                                   fbb.CreateString("kavro test model"), fbb.CreateVector(buffers));
  tflite::FinishModelBuffer(fbb, model);
  // Copied out because the builder frees its memory on return.
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

TestTensor testTensor(std::vector<int32_t> shape, tflite::TensorType type, std::string name) {
  TestTensor t;
  t.shape = std::move(shape);
  t.type = type;
  t.name = std::move(name);
  return t;
}

TestModel reluTestModel() {
  TestModel m;
  m.tensors = {testTensor({1, 4}, tflite::TensorType::FLOAT32, "input"),
               testTensor({1, 4}, tflite::TensorType::FLOAT32, "output")};
  TestOperator relu;
  relu.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::RELU);
  relu.inputs = {0};
  relu.outputs = {1};
  m.operators = {relu};
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

std::vector<uint8_t> readTestModel(const std::string& file_name) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen((std::string(KAVRO_TEST_MODELS_DIR) + "/" + file_name).c_str(), "rb");
  // A file that cannot be opened gives an empty vector, so callers have to check for it.
  if (!f) return bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}
