// The int16 matrix product of every kernel build this CPU can execute, and
// its dispatcher under every feature word: the same int32 sums, wrapped
// modulo 2^32, as the scalar rule, also where a pair of products leaves int32.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "int8_kernel_builds.h"
#include "simd/int16_gemm_kernels.h"

namespace {

using GemmFn = decltype(&kavroTFLite_int16Gemm_no_simd);

#define KAVRO_TEST_INT16_GEMM_ROW(isa) kavroTFLite_int16Gemm_##isa,
const GemmFn kGemms[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_INT16_GEMM_ROW)};
#undef KAVRO_TEST_INT16_GEMM_ROW
static_assert(sizeof kGemms / sizeof kGemms[0] == sizeof int8_kernels::kBuilds / sizeof int8_kernels::kBuilds[0],
              "one product per build");

enum Fill { kRandom, kAllMin, kMinAndMax };

struct GemmCase {
  int32_t rows, cols, depth, pad;  // pad: extra elements per row of A, B and C
  bool a_int8, accumulate;
  Fill fill;
};

const GemmCase kCases[] = {
    {1, 1, 1, 0, false, false, kRandom},   {4, 16, 16, 0, false, false, kRandom},
    {5, 17, 7, 3, false, true, kRandom},   {9, 33, 33, 5, true, false, kRandom},
    {3, 40, 0, 0, false, false, kRandom},  {2, 48, 0, 2, false, true, kRandom},
    {7, 64, 5, 0, false, false, kAllMin},  {6, 35, 300, 1, false, true, kAllMin},
    {4, 24, 9, 0, false, false, kMinAndMax}, {8, 16, 128, 0, true, false, kAllMin},
};

int16_t value(Fill fill, std::mt19937& rng, size_t i, bool int8) {
  if (fill == kAllMin) return int8 ? -128 : -32768;
  if (fill == kMinAndMax) return (i % 3 == 0) ? 32767 : -32768;
  return int8 ? static_cast<int8_t>(rng()) : static_cast<int16_t>(rng());
}

TEST(Int16Gemm, EveryBuildAndDispatchGiveTheWrappedSums) {
  kavro_instance detected{};
  detected.cpu_capability = kavroTFLite_intel_cpu_capability();
  detected.cpu_features = kavroTFLite_featuresFromCapability(detected.cpu_capability);
  const uint32_t words[] = {detected.cpu_features,
                            KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI,
                            KAVRO_TFLITE_CPU_FEATURE_AVX2,
                            KAVRO_TFLITE_CPU_FEATURE_SSE2,
                            0u};
  std::mt19937 rng(11);
  for (const GemmCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << "x" << c.depth << " pad " << c.pad);
    const int32_t lda = c.depth + c.pad, ldb = c.cols + c.pad, ldc = c.cols + c.pad;
    std::vector<int16_t> a16(static_cast<size_t>(c.rows) * lda + 1), b(static_cast<size_t>(c.depth) * ldb + 1);
    std::vector<int8_t> a8(a16.size());
    for (size_t i = 0; i < a16.size(); ++i) a16[i] = a8[i] = static_cast<int8_t>(value(c.fill, rng, i, c.a_int8));
    if (!c.a_int8)
      for (size_t i = 0; i < a16.size(); ++i) a16[i] = value(c.fill, rng, i, false);
    for (size_t i = 0; i < b.size(); ++i) b[i] = value(c.fill, rng, i + 1, false);
    std::vector<int32_t> start(static_cast<size_t>(c.rows) * ldc);
    for (int32_t& v : start) v = static_cast<int32_t>(rng());
    std::vector<int32_t> want = start;
    for (int32_t r = 0; r < c.rows; ++r)
      for (int32_t j = 0; j < c.cols; ++j) {
        uint32_t sum = c.accumulate ? static_cast<uint32_t>(start[r * ldc + j]) : 0u;
        for (int32_t k = 0; k < c.depth; ++k) {
          const int32_t av = c.a_int8 ? a8[r * lda + k] : a16[r * lda + k];
          sum += static_cast<uint32_t>(av * static_cast<int32_t>(b[k * ldb + j]));
        }
        want[r * ldc + j] = static_cast<int32_t>(sum);
      }
    const int16_t* a16p = c.a_int8 ? nullptr : a16.data();
    const int8_t* a8p = c.a_int8 ? a8.data() : nullptr;
    int ran = 0;
    for (size_t i = 0; i < sizeof kGemms / sizeof kGemms[0]; ++i) {
      if (!int8_kernels::runnable(int8_kernels::kBuilds[i])) continue;
      std::vector<int32_t> got = start;
      kGemms[i](c.rows, c.cols, c.depth, a16p, a8p, lda, b.data(), ldb, got.data(), ldc, c.accumulate);
      EXPECT_EQ(got, want) << int8_kernels::kBuilds[i].name;
      ++ran;
    }
    EXPECT_GT(ran, 0);
    for (uint32_t word : words) {
      kavro_instance instance = detected;
      instance.cpu_features = detected.cpu_features & word;
      std::vector<int32_t> got = start;
      kavroTFLite_int16Gemm(&instance, c.rows, c.cols, c.depth, a16p, a8p, lda, b.data(), ldb, got.data(), ldc,
                            c.accumulate);
      EXPECT_EQ(got, want) << "features " << instance.cpu_features;
    }
  }
}

}  // namespace
