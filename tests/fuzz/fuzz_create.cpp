// libFuzzer target: kavroTFLiteCreate on arbitrary bytes, then every query of
// the created instance. Every buffer handed to the library has exactly the
// size the header promises it needs, so a write or read past it is an ASan
// report rather than a silent overrun into slack.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kavro_tflite.h"

namespace {

// A broken promise of the header: abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                   \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "fuzz_create: check failed: %s (line %d)\n", #cond, \
              __LINE__);                                                   \
      abort();                                                             \
    }                                                                      \
  } while (0)

// Sums reads the sanitizers can see; the volatile sink keeps the optimiser
// from dropping them.
volatile size_t g_sink;

void touch_text(const char* text) {
  if (text) g_sink = g_sink + strlen(text);
}

template <typename T>
void touch(const std::vector<T>& values) {
  for (const T& v : values) g_sink = g_sink + static_cast<size_t>(v);
}

void query_tensor(kavro_instance* inst, int32_t index, int32_t tensor_count) {
  const bool valid = index >= 0 && index < tensor_count;
  int32_t rank = -1;
  const int32_t status = kavroTFLiteGetTensorDimension(inst, &rank, index);
  FUZZ_CHECK((status == 0) == valid);
  if (valid) FUZZ_CHECK(rank >= 0 && rank <= 6);
  // Out-of-range indices get a one-element buffer: the query must write nothing.
  const size_t slots = valid && rank > 0 ? static_cast<size_t>(rank) : 1;
  std::vector<int32_t> shape(slots), signature(slots);
  FUZZ_CHECK((kavroTFLiteGetTensorShape(inst, shape.data(), index) == 0) == valid);
  FUZZ_CHECK((kavroTFLiteGetTensorShapeSignature(inst, signature.data(), index) == 0) == valid);
  touch(shape);
  touch(signature);

  int8_t type = 0;
  int32_t format = 0, flag = 0, offset = 0, quant_count = -1, quant_dim = 0;
  const char* name = nullptr;
  FUZZ_CHECK((kavroTFLiteGetTensorType(inst, &type, index) == 0) == valid);
  FUZZ_CHECK((kavroTFLiteGetTensorDataFormat(inst, &format, index) == 0) == valid);
  FUZZ_CHECK((kavroTFLiteGetTensorName(inst, &name, index) == 0) == valid);
  touch_text(name);
  FUZZ_CHECK((kavroTFLiteGetTensorFlag(inst, &flag, index) == 0) == valid);
  FUZZ_CHECK((kavroTFLiteGetTensorOffset(inst, &offset, index) == 0) == valid);
  FUZZ_CHECK((kavroTFLiteGetTensorQuantizationCount(inst, &quant_count, index) == 0) == valid);
  g_sink = g_sink + static_cast<size_t>(type) + static_cast<size_t>(format) + static_cast<size_t>(flag) +
           static_cast<size_t>(offset);
  if (!valid) {
    float scale = 0.0f;
    int64_t zero_point = 0;
    FUZZ_CHECK(kavroTFLiteGetTensorQuantizationScale(inst, &scale, index) == KAVRO_TFLITE_STATUS_OUT_OF_RANGE);
    FUZZ_CHECK(kavroTFLiteGetTensorQuantizationZeroPoint(inst, &zero_point, index) ==
               KAVRO_TFLITE_STATUS_OUT_OF_RANGE);
    FUZZ_CHECK(kavroTFLiteGetTensorQuantizationQuantizedDimension(inst, &quant_dim, index) ==
               KAVRO_TFLITE_STATUS_OUT_OF_RANGE);
    return;
  }
  FUZZ_CHECK(quant_count >= 0);
  const size_t entries = quant_count > 0 ? static_cast<size_t>(quant_count) : 1;
  std::vector<float> scales(entries);
  std::vector<int64_t> zero_points(entries);
  const int32_t expected = quant_count > 0 ? 0 : KAVRO_TFLITE_STATUS_NO_QUANTIZATION;
  FUZZ_CHECK(kavroTFLiteGetTensorQuantizationScale(inst, scales.data(), index) == expected);
  FUZZ_CHECK(kavroTFLiteGetTensorQuantizationZeroPoint(inst, zero_points.data(), index) == expected);
  FUZZ_CHECK(kavroTFLiteGetTensorQuantizationQuantizedDimension(inst, &quant_dim, index) == expected);
  for (float s : scales) g_sink = g_sink + (s == s ? 1 : 0);
  touch(zero_points);
}

void query_node(kavro_instance* inst, int32_t node, int32_t node_count, int32_t tensor_count) {
  const bool valid = node >= 0 && node < node_count;
  int32_t code = -1, inputs = -1, outputs = -1, index = 0;
  FUZZ_CHECK((kavroTFLiteGetNodeOperator(inst, &code, node) == 0) == valid);
  FUZZ_CHECK((kavroTFLiteGetNodeInputCount(inst, &inputs, node) == 0) == valid);
  FUZZ_CHECK((kavroTFLiteGetNodeOutputCount(inst, &outputs, node) == 0) == valid);
  if (!valid) {
    FUZZ_CHECK(kavroTFLiteGetNodeInputTensorIndex(inst, &index, node, 0) != 0);
    FUZZ_CHECK(kavroTFLiteGetNodeOutputTensorIndex(inst, &index, node, 0) != 0);
    return;
  }
  const char* op_name = nullptr;
  FUZZ_CHECK(kavroTFLiteGetOperatorName(&op_name, code) == 0 && op_name);
  touch_text(op_name);
  for (int32_t j = -1; j <= inputs; ++j) {
    const int32_t status = kavroTFLiteGetNodeInputTensorIndex(inst, &index, node, j);
    FUZZ_CHECK((status == 0) == (j >= 0 && j < inputs));
    if (status == 0) FUZZ_CHECK(index >= -1 && index < tensor_count);
  }
  for (int32_t j = -1; j <= outputs; ++j) {
    const int32_t status = kavroTFLiteGetNodeOutputTensorIndex(inst, &index, node, j);
    FUZZ_CHECK((status == 0) == (j >= 0 && j < outputs));
    if (status == 0) FUZZ_CHECK(index >= 0 && index < tensor_count);
  }
}

void query_graph_ends(kavro_instance* inst, int32_t tensor_count, bool inputs) {
  int32_t count = -1, index = 0;
  const int32_t status = inputs ? kavroTFLiteGetNumberOfInputs(inst, &count) : kavroTFLiteGetNumberOfOutputs(inst, &count);
  // A subgraph without the vector is a legal FlatBuffer; the count query then
  // fails and there is nothing to walk.
  if (status != 0) return;
  FUZZ_CHECK(count >= 0);
  for (int32_t i = -1; i <= count; ++i) {
    const int32_t s =
        inputs ? kavroTFLiteGetInputTensorIndex(inst, &index, i) : kavroTFLiteGetOutputTensorIndex(inst, &index, i);
    FUZZ_CHECK((s == 0) == (i >= 0 && i < count));
    if (s == 0) FUZZ_CHECK(index >= 0 && index < tensor_count);
  }
}

void query_instance(kavro_instance* inst) {
  const char* text = nullptr;
  FUZZ_CHECK(kavroTFLiteGetErrorDetail(inst, &text) == 0 && text);
  touch_text(text);

  int32_t tensor_count = -1, node_count = -1;
  FUZZ_CHECK(kavroTFLiteGetTensorCount(inst, &tensor_count) == 0 && tensor_count >= 0);
  // Create refuses a subgraph without operators, so the node count is known.
  FUZZ_CHECK(kavroTFLiteGetNodeCount(inst, &node_count) == 0 && node_count >= 0);
  for (int32_t i = -1; i <= tensor_count; ++i) query_tensor(inst, i, tensor_count);
  for (int32_t k = -1; k <= node_count; ++k) query_node(inst, k, node_count, tensor_count);
  query_graph_ends(inst, tensor_count, true);
  query_graph_ends(inst, tensor_count, false);

  uint32_t features = 0;
  uint64_t devices = 0, selected_count = 0;
  int32_t selected = -1;
  FUZZ_CHECK(kavroTFLiteGetCpuFeatures(inst, &features) == 0);
  FUZZ_CHECK(kavroTFLiteGetDeviceCount(inst, &devices) == 0 && devices == 1);
  FUZZ_CHECK(kavroTFLiteGetDeviceName(inst, 0, &text) == 0);
  touch_text(text);
  FUZZ_CHECK(kavroTFLiteGetDeviceExtraInfo(inst, 0, &text) == 0);
  touch_text(text);
  FUZZ_CHECK(kavroTFLiteGetSelectedDeviceIndexes(inst, &selected, &selected_count) == 0 && selected_count == 1);
  FUZZ_CHECK(kavroTFLiteGetErrorDetail(inst, &text) == 0 && text);
  touch_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: malloc's alignment satisfies the library's
  // 8-byte rule, and ASan sees any read past the model's last byte.
  uint8_t* model = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (!model) return 0;
  if (size) memcpy(model, data, size);
  // The environment is only stored at create; one bit of the input is enough
  // to reach both offered ones without doubling the work per input.
  const int32_t environment =
      size && (data[size - 1] & 1) ? KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE : KAVRO_TFLITE_ENVIRONMENT_DEFAULT;

  for (int32_t memory_mode = 0; memory_mode <= 1; ++memory_mode) {
    // A non-NULL start shows whether a failed create really writes NULL.
    static char sentinel;
    kavro_instance* inst = reinterpret_cast<kavro_instance*>(&sentinel);
    const int32_t status =
        kavroTFLiteCreate(&inst, model, size, nullptr, nullptr, nullptr, nullptr, environment, memory_mode, 0);
    const char* detail = nullptr;
    FUZZ_CHECK(kavroTFLiteGetCreateErrorDetail(&detail) == 0 && detail);
    if (status != 0) {
      FUZZ_CHECK(inst == nullptr);
      FUZZ_CHECK(detail[0] != '\0');
      continue;
    }
    FUZZ_CHECK(inst != nullptr);
    FUZZ_CHECK(detail[0] == '\0');
    query_instance(inst);
    kavroTFLiteDestroy(inst);
  }
  // The model is const to the library, in memory mode 1 too.
  FUZZ_CHECK(size == 0 || memcmp(model, data, size) == 0);
  free(model);
  return 0;
}
