// What the tests of the one-input and comparison operators share: an instance
// record for direct member calls, and single-operator models.
#ifndef KAVRO_TESTS_UNARY_TEST_UTIL_H
#define KAVRO_TESTS_UNARY_TEST_UTIL_H

#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "core/kavro_tflite_internal.h"
#include "core/simd_common.h"

namespace unary_test {

// An instance record with what the members use: the error text, the hooks,
// the environment and the detected CPU features.
struct Instance : kavro_instance {
  char text[KAVRO_ERROR_DETAIL_SIZE] = {0};
  char work[KAVRO_ERROR_DETAIL_SIZE] = {0};
  explicit Instance(int32_t env = 0) : kavro_instance{} {
    error_detail = text;
    error_detail_work = work;
    environment = env;
    cpu_capability = kavroTFLite_intel_cpu_capability();
    cpu_features = kavroTFLite_featuresFromCapability(cpu_capability);
    malloc_func = kavroTFLite_DefaultMalloc;
    memcpy_func = kavroTFLite_DefaultMemcpy;
    free_func = kavroTFLite_DefaultFree;
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  std::string detail() const { return text; }
};

// A tensor record over a byte vector the test owns.
struct Buffer {
  std::vector<uint8_t> bytes;
  kavro_quantize_param q{};
  kavro_tensor t{};
  Buffer(std::vector<int32_t> shape, int8_t type, size_t unit) {
    t = cnn_test::kernelTensor(shape, type);
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d > 0 ? d : 0);
    bytes.assign(n * unit, 0);
    t.data = bytes.data();
  }
  Buffer& quant(float scale, int64_t zero_point) {
    q = cnn_test::quant(scale, zero_point);
    t.quantization = &q;
    t.quantization_count = 1;
    return *this;
  }
  template <typename T>
  void set(const std::vector<T>& v) {
    bytes.assign(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data() + v.size()));
    t.data = bytes.data();
  }
  template <typename T>
  std::vector<T> get() const {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) memcpy(v.data(), bytes.data(), bytes.size());
    return v;
  }
};

// Every int8 code once, in order.
inline std::vector<int8_t> allCodes() {
  std::vector<int8_t> v(256);
  for (int32_t k = 0; k < 256; ++k) v[static_cast<size_t>(k)] = static_cast<int8_t>(k - 128);
  return v;
}

template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& v) {
  return testBytes(v);
}

// One operator reading the graph inputs 0..n-1 and writing tensor n.
inline TestModel singleOperator(tflite::BuiltinOperator code, std::vector<TestTensor> tensors) {
  TestModel m;
  m.tensors = std::move(tensors);
  TestOperator op;
  op.builtin_code = static_cast<int32_t>(code);
  const int32_t n = static_cast<int32_t>(m.tensors.size()) - 1;
  for (int32_t i = 0; i < n; ++i) {
    op.inputs.push_back(i);
    if (m.tensors[static_cast<size_t>(i)].data.empty()) m.inputs.push_back(i);
  }
  op.outputs = {n};
  m.operators = {op};
  m.outputs = {n};
  return m;
}

}  // namespace unary_test

#endif
