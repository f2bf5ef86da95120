// The int16 matrix product and the attention's element-wise loops of every
// kernel build this CPU can execute: the same results as the scalar rules,
// bit for bit (int32 sums wrapped modulo 2^32, also where a pair of products
// leaves int32; float steps in the rule's order; NaN, ties and extremes).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <vector>

#include "int8_kernel_builds.h"
#include "simd/attention_kernels.h"
#include "simd/int16_gemm_kernels.h"

namespace {

using GemmFn = decltype(&kavroTFLite_int16Gemm_no_simd);

// Expands to one function pointer per instruction set, in the order KAVRO_FOR_EACH_ISA lists them.
#define KAVRO_TEST_INT16_GEMM_ROW(isa) kavroTFLite_int16Gemm_##isa,
const GemmFn kGemms[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_INT16_GEMM_ROW)};
#undef KAVRO_TEST_INT16_GEMM_ROW
// The tests use one index for both kGemms and kBuilds to decide whether a kernel may run. This
// checks only that the lengths agree; the order must match as well.
static_assert(sizeof kGemms / sizeof kGemms[0] == sizeof int8_kernels::kBuilds / sizeof int8_kernels::kBuilds[0],
              "one product per build");

// With kAllMin in both matrices each product is 2^30, so a pair already sums to 2^31, one more
// than int32 can hold.
enum Fill { kRandom, kAllMin, kMinAndMax };

struct GemmCase {
  int32_t rows, cols, depth, pad;  // pad: extra elements per row of A, B and C
  bool a_int8, accumulate;
  Fill fill;
};

// Widths such as 17, 33 and 35 leave columns over after full vectors. Depth 0 must give zeros, or
// leave C as it was when accumulating. For kAllMin at depth 5 the sum 5 * 2^30 wraps to 2^30.
const GemmCase kCases[] = {
    {1, 1, 1, 0, false, false, kRandom},   {4, 16, 16, 0, false, false, kRandom},
    {5, 17, 7, 3, false, true, kRandom},   {9, 33, 33, 5, true, false, kRandom},
    {3, 40, 0, 0, false, false, kRandom},  {2, 48, 0, 2, false, true, kRandom},
    {7, 64, 5, 0, false, false, kAllMin},  {6, 35, 300, 1, false, true, kAllMin},
    {4, 24, 9, 0, false, false, kMinAndMax}, {8, 16, 128, 0, true, false, kAllMin},
};

// The index i matters only for kMinAndMax, which puts 32767 at every third element. That fill
// ignores the int8 argument, so it belongs with int16 cases, as in the table.
int16_t value(Fill fill, std::mt19937& rng, size_t i, bool int8) {
  if (fill == kAllMin) return int8 ? -128 : -32768;
  if (fill == kMinAndMax) return (i % 3 == 0) ? 32767 : -32768;
  return int8 ? static_cast<int8_t>(rng()) : static_cast<int16_t>(rng());
}

TEST(Int16Gemm, EveryBuildAndDispatchGiveTheWrappedSums) {
  kavro_instance detected{};
  detected.cpu_capability = kavroTFLite_intel_cpu_capability();
  detected.cpu_features = kavroTFLite_featuresFromCapability(detected.cpu_capability);
  // These are masks over the detected features, not feature sets to force: each is combined with
  // what the CPU has before use, so dispatch is never offered an instruction set the machine
  // lacks.
  const uint32_t words[] = {detected.cpu_features,
                            KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI,
                            KAVRO_TFLITE_CPU_FEATURE_AVX2,
                            KAVRO_TFLITE_CPU_FEATURE_SSE2,
                            0u};
  std::mt19937 rng(11);
  for (const GemmCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << "x" << c.depth << " pad " << c.pad);
    const int32_t lda = c.depth + c.pad, ldb = c.cols + c.pad, ldc = c.cols + c.pad;
    // The extra element keeps the vectors non-empty when depth is 0.
    std::vector<int16_t> a16(static_cast<size_t>(c.rows) * lda + 1), b(static_cast<size_t>(c.depth) * ldb + 1);
    std::vector<int8_t> a8(a16.size());
    // For int8 cases both arrays hold the same numbers; otherwise the next loop refills a16 with
    // full int16 values.
    for (size_t i = 0; i < a16.size(); ++i) a16[i] = a8[i] = static_cast<int8_t>(value(c.fill, rng, i, c.a_int8));
    if (!c.a_int8)
      for (size_t i = 0; i < a16.size(); ++i) a16[i] = value(c.fill, rng, i, false);
    // The shift by one moves B's pattern against A's. In the 4 x 24 x 9 case a row of A repeats
    // 32767, -32768, -32768, while a column of B is constant: 32767 where j % 3 is 2, else -32768.
    for (size_t i = 0; i < b.size(); ++i) b[i] = value(c.fill, rng, i + 1, false);
    std::vector<int32_t> start(static_cast<size_t>(c.rows) * ldc);
    for (int32_t& v : start) v = static_cast<int32_t>(rng());
    // Starting from a copy of C keeps the padding between rows in the expected result, so a kernel
    // that writes past cols in a row fails the comparison.
    std::vector<int32_t> want = start;
    for (int32_t r = 0; r < c.rows; ++r)
      for (int32_t j = 0; j < c.cols; ++j) {
        // The sum is unsigned because signed overflow is undefined in C++, while unsigned
        // arithmetic wraps modulo 2^32. Each single product fits int32, its largest magnitude
        // being 2^30.
        uint32_t sum = c.accumulate ? static_cast<uint32_t>(start[r * ldc + j]) : 0u;
        for (int32_t k = 0; k < c.depth; ++k) {
          const int32_t av = c.a_int8 ? a8[r * lda + k] : a16[r * lda + k];
          sum += static_cast<uint32_t>(av * static_cast<int32_t>(b[k * ldb + j]));
        }
        want[r * ldc + j] = static_cast<int32_t>(sum);
      }
    // Exactly one of the two pointers is set, matching the element type of A in this case.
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
    // Guards against a pass in which every build was skipped.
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

#define KAVRO_TEST_ATTENTION_ROW(isa)                                                                    \
  {kavroTFLite_attentionScoreColumns_##isa, kavroTFLite_attentionProbabilities_##isa,                      \
   kavroTFLite_attentionTableProbabilities_##isa, kavroTFLite_attentionShift_##isa},
// The members must stay in the order in which KAVRO_TEST_ATTENTION_ROW lists the functions, since
// the table is filled by position.
struct AttentionKernels {
  decltype(&kavroTFLite_attentionScoreColumns_no_simd) columns;
  decltype(&kavroTFLite_attentionProbabilities_no_simd) probabilities;
  decltype(&kavroTFLite_attentionTableProbabilities_no_simd) table;
  decltype(&kavroTFLite_attentionShift_no_simd) shift;
};
const AttentionKernels kAttention[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_ATTENTION_ROW)};
#undef KAVRO_TEST_ATTENTION_ROW

// The negated comparison sends NaN to 0 along with negative values. Clamping comes before rounding
// so the result fits int16, and lroundf takes halves away from zero: 2.5 becomes 3, where rounding
// to even would give 2.
int16_t roundQ15(float p) {
  if (!(p >= 0.0f)) p = 0.0f;
  if (p > 32767.0f) p = 32767.0f;
  return static_cast<int16_t>(lroundf(p));
}

// Comparing bytes lets a NaN equal the same NaN and tells -0 from +0, neither of which == on
// floats would do.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(AttentionKernels, EveryBuildFollowsTheScalarRules) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(5);
  const int32_t n = 37;
  std::vector<int16_t> score(n);
  for (int16_t& v : score) v = static_cast<int16_t>(rng());
  score[3] = 32767;
  score[9] = -32768;
  std::vector<float> mask(n);
  for (float& v : mask) v = static_cast<float>(static_cast<int32_t>(rng() % 2001) - 1000) * 0.125f;
  mask[2] = -inf;
  mask[5] = nan;
  // Columns divided by the sum land on halves, on the clamp and on NaN.
  std::vector<float> column(n);
  // Multiplying by 16384 with a divisor of 1 gives back c * 1024 plus the fraction: column 7
  // becomes 7168.5 and rounds to 7169, and columns from 32 on exceed 32767 and clamp.
  for (int32_t c = 0; c < n; ++c) column[c] = (static_cast<float>(c * 1024) + (c % 2 ? 0.5f : 0.25f)) / 16384.0f;
  column[1] = nan;
  column[4] = -1.0f;
  column[6] = 3.0f;
  std::vector<int32_t> weight(n);
  // The largest weight, 131071, shifted left by 14 is 2147467264 and still fits int32; 131072
  // would not.
  for (int32_t& w : weight) w = static_cast<int32_t>(rng() % 131072);
  weight[0] = 131071;
  std::vector<int32_t> sums(n);
  for (int32_t& v : sums) v = static_cast<int32_t>(rng());
  sums[0] = std::numeric_limits<int32_t>::min();
  sums[1] = std::numeric_limits<int32_t>::max();
  sums[2] = -1;

  struct ColumnsCase {
    float unit, S, top;
    bool masked;
  };
  // The third value is the maximum to start from, so the result can't fall below it; -3.4028235e38
  // is the lowest finite float and lets nearly any score replace it.
  const ColumnsCase columns_cases[] = {
      {1.0f, 0.125f, -3.4028235e38f, false}, {0.25f, 0.7f, -3.4028235e38f, true}, {1024.0f, 1.3f, 5.0e6f, false},
      {0.5f, -0.3f, 0.0f, true}};
  struct ShiftCase {
    int32_t round, shift, lo, hi;
  };
  const ShiftCase shift_cases[] = {{0, 1, -32768, 32767}, {1, 1, -32768, 32767}, {64, 7, -32768, 32767},
                                   {63, 7, -128, 127},    {1 << 30, 31, -32768, 32767}, {5, 13, -128, 127}};
  int ran = 0;
  for (size_t i = 0; i < sizeof kAttention / sizeof kAttention[0]; ++i) {
    if (!int8_kernels::runnable(int8_kernels::kBuilds[i])) continue;
    SCOPED_TRACE(int8_kernels::kBuilds[i].name);
    const AttentionKernels& k = kAttention[i];
    ++ran;
    for (const ColumnsCase& c : columns_cases) {
      std::vector<float> want(n), got(n);
      float want_top = c.top;
      for (int32_t j = 0; j < n; ++j) {
        float v = (static_cast<float>(score[j]) * c.unit) * c.S;
        if (c.masked) v += mask[j];
        want[j] = v;
        // A NaN score compares false here, so it is stored in the output but never becomes the
        // maximum.
        if (v > want_top) want_top = v;
      }
      // The full length runs first and the shorter ones rewrite a prefix of the same buffer. The
      // comparison after the loop therefore also shows damage a short call did to later elements.
      for (int32_t count : {n, 8, 3}) {
        float top = c.top;
        for (int32_t j = 0; j < count; ++j)
          if (want[j] > top) top = want[j];
        EXPECT_EQ(k.columns(score.data(), count, c.unit, c.S, c.masked ? mask.data() : nullptr, got.data(), c.top),
                  top)
            << count;
      }
      EXPECT_TRUE(sameBits(got, want));
    }
    for (float next : {1.0f, 0.75f, 3.0f, 1.0e-30f}) {
      std::vector<int16_t> got(n), want(n);
      for (int32_t j = 0; j < n; ++j) want[j] = roundQ15((column[j] / next) * 16384.0f);
      k.probabilities(column.data(), n, next, got.data());
      EXPECT_EQ(got, want) << next;
    }
    // An inverse of 0 must give all zeros, and 1 / 131071 brings the largest weight to about
    // 16384.
    for (float inverse : {0.0f, 1.0f / 3.0f, 1.0f / 131071.0f, 2.5e-5f, 1.0f / 32768.0f}) {
      std::vector<int16_t> got(n), want(n);
      for (int32_t j = 0; j < n; ++j) want[j] = roundQ15(static_cast<float>(weight[j] << 14) * inverse);
      k.table(weight.data(), n, inverse, got.data());
      EXPECT_EQ(got, want) << inverse;
    }
    for (const ShiftCase& c : shift_cases) {
      std::vector<int16_t> got(n), want(n);
      for (int32_t j = 0; j < n; ++j) {
        // The addition needs 64 bits: 2147483647 + 2^30 is 3221225471, past int32, and shifted by
        // 31 it gives 1. The clamp to lo and hi comes after the shift.
        const int64_t v = (static_cast<int64_t>(sums[j]) + c.round) >> c.shift;
        want[j] = static_cast<int16_t>(v < c.lo ? c.lo : (v > c.hi ? c.hi : v));
      }
      k.shift(got.data(), sums.data(), n, c.round, c.shift, c.lo, c.hi);
      EXPECT_EQ(got, want) << "shift " << c.shift << " round " << c.round;
    }
  }
  EXPECT_GT(ran, 0);
}

}  // namespace
