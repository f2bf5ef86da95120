// Runs one small model through the public interface for the operator tests,
// and the kernel builds this CPU can execute; plus the small helpers those
// tests share.
#ifndef KAVRO_TESTS_CNN_OP_RUNNER_H
#define KAVRO_TESTS_CNN_OP_RUNNER_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "core/simd_common.h"
#include "model_builder.h"

namespace cnn_test {

// What one run leaves behind. Shape and bytes are filled only when status is 0; after a failure
// they stay empty and text holds the error detail.
struct ModelResult {
  int32_t status = 0;
  std::string text;
  std::vector<int32_t> shape;
  std::vector<uint8_t> bytes;
  // Reinterprets the raw output bytes as T without checking the tensor's type. The division drops
  // a partial last element, so 10 bytes read as float give 2 values. Copying avoids reading the
  // byte buffer through a differently typed pointer.
  template <typename T>
  std::vector<T> as() const {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
};

struct Options {
  int32_t environment = 0;
  int32_t memory_mode = 0;
  uint32_t flags = 0;
  uint32_t cpu_features = 0xffffffffu;  // narrowed to what the CPU has
  kavro_malloc_func malloc_func = nullptr;
  kavro_memcpy_func memcpy_func = nullptr;
  kavro_free_func free_func = nullptr;
  void* user_data = nullptr;
};

inline std::string errorText(kavro_instance* inst) {
  const char* text = nullptr;
  kavroTFLiteGetErrorDetail(inst, &text);
  // A std::string must not be built from a null pointer, so a missing text becomes an empty one.
  return text ? text : "";
}

inline size_t elementSize(int8_t type) {
  switch (type) {
    case KAVRO_TYPE_INT8:
    case KAVRO_TYPE_UINT8:
    case KAVRO_TYPE_BOOL:
      return 1;
    case KAVRO_TYPE_INT64:
      return 8;
    case KAVRO_TYPE_FLOAT32:
    case KAVRO_TYPE_INT32:
      return 4;
    default:
      // The 0 carries into the byte counts of runModel, which then copies nothing in or out for
      // such a tensor.
      return 0;  // types the runtime keeps no element buffers of
  }
}

// Creates, allocates, writes the graph inputs, predicts (`predictions` times)
// and reads output 0. The status is the first failing call's.
inline ModelResult runModel(const TestModel& model, const std::vector<std::vector<uint8_t>>& inputs, const Options& o = {},
                    int32_t predictions = 1) {
  ModelResult r;
  const std::vector<uint8_t> bytes = buildTestModel(model);
  kavro_instance* inst = nullptr;
  r.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), o.malloc_func, o.memcpy_func, o.free_func,
                               o.user_data, o.environment, o.memory_mode, o.flags);
  // Without an instance the error text comes from the create query, and there is nothing to
  // destroy on this path.
  if (r.status) {
    const char* text = nullptr;
    kavroTFLiteGetCreateErrorDetail(&text);
    r.text = text ? text : "";
    return r;
  }
  // All ones leaves the instance's features alone. Any other value is ANDed with what the instance
  // reports, so a test can clear bits but never add one, and this happens before allocation and
  // prediction so that both run under the narrowed word.
  if (o.cpu_features != 0xffffffffu) {
    uint32_t have = 0;
    kavroTFLiteGetCpuFeatures(inst, &have);
    kavroTFLiteSetCpuFeatures(inst, have & o.cpu_features);
  }
  r.status = kavroTFLiteAllocateTensors(inst);
  // Inputs are written again before each prediction, and the first failure ends the loop. With
  // predictions at 0 the model is only allocated and output 0 is read as it stands.
  for (int32_t p = 0; p < predictions && r.status == 0; ++p) {
    int32_t graph_inputs = 0;
    kavroTFLiteGetNumberOfInputs(inst, &graph_inputs);
    // Surplus vectors are ignored, and graph inputs without a vector are not written.
    for (size_t k = 0; r.status == 0 && k < inputs.size() && k < static_cast<size_t>(graph_inputs); ++k) {
      int32_t index = -1;
      kavroTFLiteGetInputTensorIndex(inst, &index, static_cast<int32_t>(k));
      void* buffer = nullptr;
      r.status = kavroTFLiteGetTensorBuffer(inst, &buffer, index);
      // Never more than the tensor holds, so a refusal case may pass any bytes.
      int32_t rank = 0, shape[6] = {};
      int8_t type = 0;
      kavroTFLiteGetTensorDimension(inst, &rank, index);
      kavroTFLiteGetTensorShape(inst, shape, index);
      kavroTFLiteGetTensorType(inst, &type, index);
      // Size of this input tensor, hiding the model bytes of the same name: float32 with shape {2,
      // 3} gives 4 x 2 x 3 = 24. A shorter vector fills only the front of the buffer.
      size_t bytes = elementSize(type);
      for (int32_t d = 0; d < rank; ++d) bytes *= static_cast<size_t>(shape[d]);
      if (r.status == 0 && !inputs[k].empty()) memcpy(buffer, inputs[k].data(), std::min(bytes, inputs[k].size()));
    }
    if (r.status == 0) r.status = kavroTFLitePredict(inst);
  }
  // Text, shape and data are copied into the result before the instance is destroyed, so nothing
  // returned points into it.
  r.text = errorText(inst);
  if (r.status == 0) {
    int32_t index = -1, rank = 0;
    kavroTFLiteGetOutputTensorIndex(inst, &index, 0);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    int32_t shape[6] = {};
    kavroTFLiteGetTensorShape(inst, shape, index);
    r.shape.assign(shape, shape + rank);
    int8_t type = 0;
    kavroTFLiteGetTensorType(inst, &type, index);
    size_t n = elementSize(type);
    for (int32_t d : r.shape) n *= static_cast<size_t>(d);
    void* data = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &data, index);
    if (n) r.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
  }
  kavroTFLiteDestroy(inst);
  return r;
}

// Seeded uniform floats in [lo, hi).
inline std::vector<float> randomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  // The generator is local, so equal arguments give equal values on every call. The standard does
  // not fix the distribution's algorithm, so another standard library may give other numbers for
  // the same seed.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Elements of a shape (1 for rank 0).
inline size_t count(const std::vector<int32_t>& shape) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

inline TestTensor tensor(std::vector<int32_t> shape, tflite::TensorType type, const char* name) {
  return testTensor(std::move(shape), type, name);
}

// An INT8 tensor with a single scale and zero point, that is, quantized per tensor and not per
// channel.
inline TestTensor quantized(std::vector<int32_t> shape, float scale, int64_t zero_point, const char* name) {
  TestTensor t = testTensor(std::move(shape), tflite::TensorType::INT8, name);
  t.quantized = true;
  t.scales = {scale};
  t.zero_points = {zero_point};
  return t;
}

// The number of values is not checked against the shape here, so the caller must keep them in
// step.
template <typename T>
TestTensor constant(std::vector<int32_t> shape, tflite::TensorType type, const std::vector<T>& values,
                    const char* name) {
  TestTensor t = testTensor(std::move(shape), type, name);
  t.data = testBytes(values);
  return t;
}

// The kernel builds this CPU can run, as the dispatcher's feature words.
struct IsaBuild {
  const char* name;
  int index;  // position in KAVRO_FOR_EACH_ISA order
};

inline bool buildRunnable(const char* name) {
  const uint32_t cap = kavroTFLite_intel_cpu_capability();
  const uint32_t f = kavroTFLite_featuresFromCapability(cap);
  // Requires every bit of the mask, so a feature constant made of several bits passes only when
  // all are present.
  const auto has = [&](uint32_t bits) { return (f & bits) == bits; };
  const std::string n = name;
  if (n == "no_simd") return true;
  if (n == "sse2") return has(KAVRO_TFLITE_CPU_FEATURE_SSE2);
  if (n == "sse42") return has(KAVRO_TFLITE_CPU_FEATURE_SSE42);
  if (n == "avx") return has(KAVRO_TFLITE_CPU_FEATURE_AVX);
  // FMA is tested in the raw capability word, beside the feature bits, because AVX2 alone does not
  // imply it.
  if (n == "avx2" || n == "avx2_vnni") return has(KAVRO_TFLITE_CPU_FEATURE_AVX2) && (cap & KAVRO_CAP_FMA);
  if (n == "avx512") return has(KAVRO_TFLITE_CPU_FEATURE_AVX512) && (cap & KAVRO_CAP_FMA);
  if (n == "avx512_vnni")
    return has(KAVRO_TFLITE_CPU_FEATURE_AVX512) && (cap & KAVRO_CAP_FMA) && (cap & KAVRO_CAP_AVX512_VNNI);
  return false;
}

// A tensor record for calling kernels directly.
inline kavro_tensor kernelTensor(std::vector<int32_t> shape, int8_t type, kavro_quantize_param* q = nullptr) {
  // Every field not set below stays zero. The quantization record is borrowed, so it must outlive
  // the tensor. An empty shape gives rank 0 and length 1; the element count must fit in int32.
  kavro_tensor t{};
  t.type = type;
  t.rank = static_cast<int8_t>(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) t.shape[d] = shape[d];
  int64_t n = 1;
  for (int32_t d : shape) n *= d;
  t.length = static_cast<int32_t>(n);
  if (q) {
    t.quantization = q;
    t.quantization_count = 1;
  }
  return t;
}

// Derives the real range of int8 codes from the scale, which must not be 0. Scale 0.5 with zero
// point 3 gives min (-128 - 3) x 0.5 = -65.5 and max (127 - 3) x 0.5 = 62.
inline kavro_quantize_param quant(float scale, int64_t zero_point) {
  kavro_quantize_param q{};
  q.scale = scale;
  q.inverse_scale = 1.0f / scale;
  q.zero_point = zero_point;
  q.min = (-128 - zero_point) * scale;
  q.max = (127 - zero_point) * scale;
  return q;
}

}  // namespace cnn_test

#endif
