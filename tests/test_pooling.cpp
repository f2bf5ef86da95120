// AVERAGE_POOL_2D and MAX_POOL_2D end to end against straightforward loops,
// the int8 pooling kernels build by build, and the refusals with their texts.
#include <cmath>
#include <float.h>
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "counting_hooks.h"
#include "layers/average_pool.h"
#include "layers/max_pool.h"
#include "layers/max_pool_sliding.h"
#include "simd/pool_int8_kernels.h"

namespace {

using tflite::TensorType;
using namespace cnn_test;

constexpr int32_t kAverage = static_cast<int32_t>(tflite::BuiltinOperator::AVERAGE_POOL_2D);
constexpr int32_t kMax = static_cast<int32_t>(tflite::BuiltinOperator::MAX_POOL_2D);

struct Geometry {
  int32_t n, h, w, c;       // input
  int32_t fh, fw, sh, sw;
  int32_t padding;          // 0 SAME, 1 VALID (others to test refusals)
};

TestOperator poolOp(int32_t code, const Geometry& g) {
  TestOperator op;
  op.builtin_code = code;
  op.inputs = {0};
  op.outputs = {1};
  op.options_type = tflite::BuiltinOptions::Pool2DOptions;
  op.options = [g](flatbuffers::FlatBufferBuilder& b) {
    return tflite::CreatePool2DOptions(b, static_cast<tflite::Padding>(g.padding), g.sw, g.sh, g.fw, g.fh,
                                       tflite::ActivationFunctionType::RELU6)
        .Union();
  };
  return op;
}

int32_t outSize(bool same, int32_t in, int32_t f, int32_t s) {
  if (s < 1) return 1;  // refused geometry: the model only needs some shape
  return same ? (in + s - 1) / s : (in - f) / s + 1;
}

TestModel poolModel(int32_t code, const Geometry& g, bool int8, float scale = 0.05f, int64_t zp = 3) {
  TestModel m;
  const bool same = g.padding == 0;
  const std::vector<int32_t> out = {g.n, outSize(same, g.h, g.fh, g.sh), outSize(same, g.w, g.fw, g.sw), g.c};
  if (int8) {
    m.tensors = {quantized({g.n, g.h, g.w, g.c}, scale, zp, "in"), quantized(out, scale, zp, "out")};
  } else {
    m.tensors = {tensor({g.n, g.h, g.w, g.c}, TensorType::FLOAT32, "in"), tensor(out, TensorType::FLOAT32, "out")};
  }
  m.operators = {poolOp(code, g)};
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

// The window of output (oy, ox): SAME clipped to the input, VALID whole.
void window(const Geometry& g, int32_t oy, int32_t ox, int32_t oh, int32_t ow, int32_t* y0, int32_t* y1, int32_t* x0,
            int32_t* x1) {
  const bool same = g.padding == 0;
  const int32_t ph = same ? std::max(0, ((oh - 1) * g.sh + g.fh - g.h) / 2) : 0;
  const int32_t pw = same ? std::max(0, ((ow - 1) * g.sw + g.fw - g.w) / 2) : 0;
  *y0 = std::max(0, oy * g.sh - ph);
  *y1 = std::min(g.h, oy * g.sh - ph + g.fh);
  *x0 = std::max(0, ox * g.sw - pw);
  *x1 = std::min(g.w, ox * g.sw - pw + g.fw);
}

std::vector<float> referenceFloat(const Geometry& g, const std::vector<float>& in, bool average) {
  const bool same = g.padding == 0;
  const int32_t oh = outSize(same, g.h, g.fh, g.sh), ow = outSize(same, g.w, g.fw, g.sw);
  std::vector<float> out;
  for (int32_t n = 0; n < g.n; ++n)
    for (int32_t oy = 0; oy < oh; ++oy)
      for (int32_t ox = 0; ox < ow; ++ox)
        for (int32_t c = 0; c < g.c; ++c) {
          int32_t y0, y1, x0, x1;
          window(g, oy, ox, oh, ow, &y0, &y1, &x0, &x1);
          float acc = average ? 0.0f : -FLT_MAX;
          for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) {
              const float v = in[((n * g.h + y) * g.w + x) * g.c + c];
              acc = average ? acc + v : (v > acc ? v : acc);
            }
          const float taps = static_cast<float>(same ? (y1 - y0) * (x1 - x0) : g.fh * g.fw);
          out.push_back(average ? acc / taps : acc);
        }
  return out;
}

int8_t roundedMean(int64_t sum, int64_t count) {
  if (count == 0) return 0;
  const int64_t r = ((131072 / count) + 1) >> 1;
  const int64_t q = sum >= 0 ? (sum * r + 32768) >> 16 : (sum * r + 32767) >> 16;
  return static_cast<int8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, q)));
}

std::vector<int8_t> referenceInt8(const Geometry& g, const std::vector<int8_t>& in, bool average) {
  const bool same = g.padding == 0;
  const int32_t oh = outSize(same, g.h, g.fh, g.sh), ow = outSize(same, g.w, g.fw, g.sw);
  std::vector<int8_t> out;
  for (int32_t n = 0; n < g.n; ++n)
    for (int32_t oy = 0; oy < oh; ++oy)
      for (int32_t ox = 0; ox < ow; ++ox)
        for (int32_t c = 0; c < g.c; ++c) {
          int32_t y0, y1, x0, x1;
          window(g, oy, ox, oh, ow, &y0, &y1, &x0, &x1);
          int64_t sum = 0;
          int32_t best = -128;
          for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) {
              const int8_t v = in[((n * g.h + y) * g.w + x) * g.c + c];
              sum += v;
              best = std::max<int32_t>(best, v);
            }
          const int64_t taps = same ? (y1 - y0) * (x1 - x0) : g.fh * g.fw;
          out.push_back(average ? roundedMean(sum, taps) : static_cast<int8_t>(best));
        }
  return out;
}

template <typename T>
std::vector<T> randomValues(size_t n, uint32_t seed, T lo, T hi) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (auto& x : v) {
    if constexpr (std::is_floating_point<T>::value) x = std::uniform_real_distribution<T>(lo, hi)(rng);
    else x = static_cast<T>(std::uniform_int_distribution<int32_t>(lo, hi)(rng));
  }
  return v;
}

const Geometry kGeometries[] = {
    {1, 8, 8, 4, 2, 2, 2, 2, 0},    {1, 8, 8, 4, 2, 2, 2, 2, 1},   {2, 7, 9, 3, 3, 3, 1, 1, 0},
    {2, 7, 9, 3, 3, 3, 1, 1, 1},    {1, 5, 6, 70, 3, 2, 2, 3, 0},  {1, 5, 6, 70, 3, 2, 2, 3, 1},
    {1, 2, 2, 5, 3, 3, 1, 1, 0},    {1, 16, 16, 2, 16, 16, 1, 1, 1}, {1, 17, 19, 2, 16, 16, 3, 2, 0},
    {3, 4, 4, 17, 1, 1, 1, 1, 0},   {1, 9, 9, 130, 5, 4, 4, 4, 1}, {1, 1, 1, 6, 3, 3, 1, 1, 0},
};

TEST(Pooling, FloatMatchesReferenceLoops) {
  uint32_t seed = 1;
  for (const Geometry& g : kGeometries) {
    for (int32_t code : {kAverage, kMax}) {
      SCOPED_TRACE("code " + std::to_string(code) + " geometry " + std::to_string(seed));
      const std::vector<float> in = randomValues<float>(static_cast<size_t>(g.n) * g.h * g.w * g.c, seed++, -4, 4);
      const ModelResult r = runModel(poolModel(code, g, false), {testBytes(in)});
      ASSERT_EQ(r.status, 0) << r.text;
      // Same summation order as the loops, so the bits agree.
      EXPECT_EQ(r.as<float>(), referenceFloat(g, in, code == kAverage));
    }
  }
}

TEST(Pooling, Int8MatchesReferenceLoopsInEveryBuild) {
  const uint32_t feature_words[] = {0xffffffffu, KAVRO_TFLITE_CPU_FEATURE_AVX | KAVRO_TFLITE_CPU_FEATURE_SSE42 |
                                                     KAVRO_TFLITE_CPU_FEATURE_SSE2,
                                    KAVRO_TFLITE_CPU_FEATURE_SSE42 | KAVRO_TFLITE_CPU_FEATURE_SSE2,
                                    KAVRO_TFLITE_CPU_FEATURE_SSE2, 0};
  uint32_t seed = 100;
  for (const Geometry& g : kGeometries) {
    for (int32_t code : {kAverage, kMax}) {
      const std::vector<int8_t> in =
          randomValues<int8_t>(static_cast<size_t>(g.n) * g.h * g.w * g.c, seed++, -128, 127);
      const std::vector<int8_t> want = referenceInt8(g, in, code == kAverage);
      for (uint32_t features : feature_words) {
        SCOPED_TRACE("code " + std::to_string(code) + " features " + std::to_string(features));
        Options o;
        o.cpu_features = features;
        const ModelResult r = runModel(poolModel(code, g, true), {testBytes(in)}, o);
        ASSERT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(r.as<int8_t>(), want);
      }
    }
  }
}

TEST(Pooling, RoundedMeanReciprocal) {
  // 16.16 reciprocals of 4, 6 and 9 taps, and halves away from zero.
  EXPECT_EQ(((131072 / 4) + 1) >> 1, 16384);
  EXPECT_EQ(((131072 / 6) + 1) >> 1, 10923);
  EXPECT_EQ(((131072 / 9) + 1) >> 1, 7282);
  EXPECT_EQ(kavro_pool_rounded_mean(1, 2), 1);
  EXPECT_EQ(kavro_pool_rounded_mean(-1, 2), -1);
  EXPECT_EQ(kavro_pool_rounded_mean(1, 3), 0);
  EXPECT_EQ(kavro_pool_rounded_mean(2, 3), 1);
  EXPECT_EQ(kavro_pool_rounded_mean(-2, 3), -1);
  EXPECT_EQ(kavro_pool_rounded_mean(-1530, 12), -127);  // the reciprocal, not exact -127.5 -> -128
  EXPECT_EQ(kavro_pool_rounded_mean(-2, 4), -1);         // corner of a border fix-up
  EXPECT_EQ(kavro_pool_rounded_mean(2, 4), 1);
  EXPECT_EQ(kavro_pool_rounded_mean(0, 0), 0);
}

using PoolKernel = void (*)(kavro_instance*, const kavro_pool_param*, int8_t*, const kavro_tensor*, const int8_t*,
                            const kavro_tensor*, int32_t*);
struct PoolBuild {
  const char* name;
  PoolKernel average_same, average_valid, max_same, max_valid;
};
#define KAVRO_TEST_POOL_BUILD(isa)                                                                      \
  {#isa, kavroTFLite_averagePool2DSameLayerInt8_##isa, kavroTFLite_averagePool2DValidLayerInt8_##isa, \
   kavroTFLite_maxPool2DSameLayerInt8_##isa, kavroTFLite_maxPool2DValidLayerInt8_##isa},
const PoolBuild kPoolBuilds[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_POOL_BUILD)};
#undef KAVRO_TEST_POOL_BUILD

// Kernels called build by build on random shapes agree with the loops and so
// with each other, byte for byte.
TEST(PoolingKernels, EveryRunnableBuildIsExact) {
  std::mt19937 rng(5);
  kavro_instance inst{};
  char text[KAVRO_ERROR_DETAIL_SIZE] = {};
  inst.error_detail = text;
  kavro_quantize_param q = quant(0.1f, -5);
  int ran = 0;
  for (int trial = 0; trial < 40; ++trial) {
    Geometry g;
    g.n = 1 + rng() % 2;
    g.h = 1 + rng() % 12;
    g.w = 1 + rng() % 12;
    // The first trials take the channel counts where each vector width of
    // the walk begins or ends (a narrow layer of 8 or 16, 8 + a byte, one
    // of every width and a tail).
    static const int32_t kChannels[] = {8, 16, 9, 24, 4, 64 + 32 + 16 + 8 + 3};
    g.c = trial < 6 ? kChannels[trial] : 1 + static_cast<int32_t>(rng() % 150);
    g.fh = 1 + rng() % 6;
    g.fw = 1 + rng() % 6;
    g.sh = 1 + rng() % 3;
    g.sw = 1 + rng() % 3;
    g.padding = rng() % 2;
    if (g.padding == 1 && (g.fh > g.h || g.fw > g.w)) g.padding = 0;
    const bool same = g.padding == 0;
    const int32_t oh = outSize(same, g.h, g.fh, g.sh), ow = outSize(same, g.w, g.fw, g.sw);
    const std::vector<int8_t> in = randomValues<int8_t>(static_cast<size_t>(g.n) * g.h * g.w * g.c, 1000 + trial, -128, 127);
    kavro_tensor ti = kernelTensor({g.n, g.h, g.w, g.c}, KAVRO_TYPE_INT8, &q);
    kavro_tensor to = kernelTensor({g.n, oh, ow, g.c}, KAVRO_TYPE_INT8, &q);
    const kavro_pool_param p{g.sw, g.sh, g.fw, g.fh, g.padding};
    for (bool average : {true, false}) {
      const std::vector<int8_t> want = referenceInt8(g, in, average);
      for (const PoolBuild& b : kPoolBuilds) {
        if (!buildRunnable(b.name)) continue;
        std::vector<int8_t> out(want.size(), 0x55);
        int32_t status = 99;
        PoolKernel k = average ? (same ? b.average_same : b.average_valid) : (same ? b.max_same : b.max_valid);
        k(&inst, &p, out.data(), &to, in.data(), &ti, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(out, want) << b.name << " trial " << trial << (average ? " average" : " max");
        ++ran;
      }
    }
  }
  EXPECT_GT(ran, 0);
}

TEST(PoolingKernels, RefuseDifferentQuantizationAndWriteNothing) {
  kavro_instance inst{};
  char text[KAVRO_ERROR_DETAIL_SIZE] = {};
  inst.error_detail = text;
  kavro_quantize_param qi = quant(0.1f, 0), qo_zp = quant(0.1f, 1), qo_scale = quant(0.1000001f, 0);
  kavro_tensor ti = kernelTensor({1, 4, 4, 2}, KAVRO_TYPE_INT8, &qi);
  const std::vector<int8_t> in(32, 7);
  const kavro_pool_param p{1, 1, 2, 2, 0};
  for (kavro_quantize_param* qo : {&qo_zp, &qo_scale}) {
    kavro_tensor to = kernelTensor({1, 4, 4, 2}, KAVRO_TYPE_INT8, qo);
    for (PoolKernel k : {kavroTFLite_averagePool2DSameLayerInt8_no_simd, kavroTFLite_maxPool2DSameLayerInt8_no_simd}) {
      std::vector<int8_t> out(32, 0x55);
      int32_t status = 0;
      text[0] = 0;
      k(&inst, &p, out.data(), &to, in.data(), &ti, &status);
      EXPECT_EQ(status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
      EXPECT_STREQ(text, "Quantize param must be same");
      EXPECT_EQ(out, std::vector<int8_t>(32, 0x55));
    }
  }
}

// Beyond 513 taps the reciprocal would leave the int8 range (1000 taps of 127
// would store -128); the sums are widened and the mean saturates.
TEST(PoolingKernels, LargeWindowsStayInRange) {
  kavro_instance inst{};
  char text[KAVRO_ERROR_DETAIL_SIZE] = {};
  inst.error_detail = text;
  kavro_quantize_param q = quant(0.5f, 0);
  kavro_tensor ti = kernelTensor({1, 40, 25, 3}, KAVRO_TYPE_INT8, &q);
  kavro_tensor to = kernelTensor({1, 1, 1, 3}, KAVRO_TYPE_INT8, &q);
  std::vector<int8_t> in(3000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = i % 3 == 0 ? 127 : i % 3 == 1 ? -128 : static_cast<int8_t>(i % 7);
  const kavro_pool_param p{25, 40, 25, 40, 1};
  for (const PoolBuild& b : kPoolBuilds) {
    if (!buildRunnable(b.name)) continue;
    std::vector<int8_t> out(3, 0);
    int32_t status = 1;
    b.average_valid(&inst, &p, out.data(), &to, in.data(), &ti, &status);
    ASSERT_EQ(status, 0);
    int64_t sum2 = 0;
    for (size_t i = 2; i < in.size(); i += 3) sum2 += in[i];
    EXPECT_EQ(out[0], 127) << b.name;
    EXPECT_EQ(out[1], -128) << b.name;
    EXPECT_EQ(out[2], static_cast<int8_t>((sum2 + 500) / 1000)) << b.name;
  }
}

TEST(Pooling, FloatEdgeCases) {
  // SAME 3x3 of stride 1 on a 2x2 image averages the 4 cells everywhere.
  {
    const Geometry g{1, 2, 2, 1, 3, 3, 1, 1, 0};
    const ModelResult r = runModel(poolModel(kAverage, g, false), {testBytes(std::vector<float>{1, 2, 3, 6})});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.as<float>(), std::vector<float>(4, 3.0f));
  }
  // A window of NaNs never replaces the start value of the maximum.
  {
    const Geometry g{1, 2, 2, 1, 2, 2, 2, 2, 1};
    const ModelResult r = runModel(poolModel(kMax, g, false), {testBytes(std::vector<float>(4, NAN))});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.as<float>(), std::vector<float>{-3.4028235e38f});
  }
  // SAME 3x3 of stride 1 on a 1x1 image returns the value; max accepts 17.
  {
    const Geometry g{1, 1, 1, 2, 17, 17, 1, 1, 0};
    const ModelResult r = runModel(poolModel(kMax, g, false), {testBytes(std::vector<float>{-7.5f, 2.25f})});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.as<float>(), (std::vector<float>{-7.5f, 2.25f}));
  }
}

struct Refusal {
  const char* what;
  int32_t code;
  Geometry g;
  bool int8;
  int32_t status;
  const char* text;
};

// Windows that overlap many times over take the sliding maximum, which must
// end on the same bits as the walk over every tap: NaN never taken, -inf and
// windows without a candidate giving the lowest finite float, and of +0 and -0
// the one first in row-major order. The values come from a small set so that
// ties are everywhere.
const Geometry kWideMaxGeometries[] = {
    {1, 6, 40, 2, 6, 40, 1, 1, 0},     // wide, SAME
    {2, 30, 5, 3, 25, 5, 1, 1, 0},     // tall, two images
    {1, 33, 31, 2, 20, 20, 2, 2, 0},   // strided, odd SAME padding
    {1, 40, 40, 1, 30, 30, 1, 1, 1},   // VALID
    {1, 12, 50, 2, 5, 45, 1, 7, 0},    // stride 7 across a window of 45
    {1, 64, 64, 2, 60, 2, 1, 3, 0},    // stride 3 over a window of 2: gaps between windows
};

// Every other seed keeps the values at or below zero, so most windows end on
// a signed zero and which of them comes first decides the bits.
std::vector<float> tiedFloats(size_t n, uint32_t seed) {
  const float set[] = {0.0f, -0.0f, -1.0f, NAN, -INFINITY, -FLT_MAX, 1.0f, 2.0f, INFINITY};
  const size_t choices = seed % 2 ? 9 : 6;
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = set[rng() % choices];
  // Stretches without a candidate, so some windows end on the start value.
  for (size_t i = 0; i < n / 4; ++i) v[i] = (i / 7) % 2 ? NAN : -INFINITY;
  return v;
}

// Every lane of the vector walk and its scalar tail (13 channels: 8 + 4 + 1)
// on values full of ties, signed zeros, NaNs and infinities: the bits of
// the reference loops, the average's NaNs aside (their sign is the
// hardware's choice).
TEST(Pooling, FloatWalkKeepsTheBitsOfTheLoopsInEveryLane) {
  const Geometry geometries[] = {{1, 6, 7, 13, 3, 3, 1, 1, 0}, {2, 5, 5, 13, 2, 2, 2, 2, 1}, {1, 4, 9, 12, 3, 2, 1, 2, 0}};
  uint32_t seed = 700;
  for (const Geometry& g : geometries) {
    for (int32_t code : {kAverage, kMax}) {
      SCOPED_TRACE("code " + std::to_string(code) + " seed " + std::to_string(seed));
      const std::vector<float> in = tiedFloats(static_cast<size_t>(g.n) * g.h * g.w * g.c, seed++);
      const ModelResult r = runModel(poolModel(code, g, false), {testBytes(in)});
      ASSERT_EQ(r.status, 0) << r.text;
      const std::vector<float> got = r.as<float>(), want = referenceFloat(g, in, code == kAverage);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
          EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
        } else {
          EXPECT_EQ(memcmp(&got[i], &want[i], sizeof(float)), 0) << "element " << i << ": " << got[i] << " vs " << want[i];
        }
      }
    }
  }
}

Options countedBy(CountingHooks* hooks) {
  Options o;
  o.malloc_func = CountingHooks::Malloc;
  o.memcpy_func = CountingHooks::Memcpy;
  o.free_func = CountingHooks::Free;
  o.user_data = hooks;
  return o;
}

TEST(Pooling, WideMaxWindowsSlideToTheBitsOfTheWindowWalk) {
  uint32_t seed = 300;
  for (const Geometry& g : kWideMaxGeometries) {
    const bool same = g.padding == 0;
    const int32_t oh = outSize(same, g.h, g.fh, g.sh), ow = outSize(same, g.w, g.fw, g.sw);
    kavro_tensor ti = kernelTensor({g.n, g.h, g.w, g.c}, KAVRO_TYPE_FLOAT32);
    kavro_tensor to = kernelTensor({g.n, oh, ow, g.c}, KAVRO_TYPE_FLOAT32);
    const kavro_pool_param p{g.sw, g.sh, g.fw, g.fh, g.padding};
    bool must = true;
    ASSERT_TRUE(kavroTFLite_maxPool2DWantsSliding(&p, &to, &ti, &must)) << "geometry " << seed;
    EXPECT_FALSE(must);  // so a refused scratch walks
    const size_t elements = static_cast<size_t>(g.n) * g.h * g.w * g.c;
    const std::vector<float> in = tiedFloats(elements, seed);
    const std::vector<float> want = referenceFloat(g, in, false);
    for (int32_t environment : {0, 3}) {
      for (int32_t mode : {0, 1}) {
        // The hooks count the allocations up to the prediction, whose first
        // (the slide's scratch) the last run refuses: the walk takes over.
        CountingHooks allocated;
        Options o = countedBy(&allocated);
        o.environment = environment;
        o.memory_mode = mode;
        ASSERT_EQ(runModel(poolModel(kMax, g, false), {testBytes(in)}, o, 0).status, 0);
        for (bool refused : {false, true}) {
          SCOPED_TRACE("geometry " + std::to_string(seed) + " environment " + std::to_string(environment) +
                       " memory mode " + std::to_string(mode) + (refused ? " scratch refused" : ""));
          CountingHooks hooks;
          if (refused) hooks.fail_at = allocated.mallocs;
          o.user_data = &hooks;
          const ModelResult r = runModel(poolModel(kMax, g, false), {testBytes(in)}, o);
          ASSERT_EQ(r.status, 0) << r.text;
          EXPECT_GT(hooks.mallocs, allocated.mallocs);
          EXPECT_TRUE(hooks.live.empty());
          ASSERT_EQ(r.bytes.size(), want.size() * sizeof(float));
          EXPECT_EQ(memcmp(r.bytes.data(), want.data(), r.bytes.size()), 0);
        }
      }
    }
    const std::vector<int8_t> in8 = randomValues<int8_t>(elements, seed, -128, 127);
    const std::vector<int8_t> want8 = referenceInt8(g, in8, false);
    for (uint32_t features : {0xffffffffu, 0u}) {
      Options o;
      o.cpu_features = features;
      const ModelResult r = runModel(poolModel(kMax, g, true), {testBytes(in8)}, o);
      ASSERT_EQ(r.status, 0) << r.text;
      EXPECT_EQ(r.as<int8_t>(), want8) << "geometry " << seed << " features " << features;
    }
    ++seed;
  }
}

// A SAME window as wide as a long input at stride 1 walks about 10^10 taps;
// the slide finishes at once. Values rise along the row and down the image,
// so each window's maximum sits in its last row and column. Without its
// scratch the prediction reports the memory it lacks instead of walking.
TEST(Pooling, WindowAsWideAsALongInputFinishes) {
  const Geometry g{1, 8, 20000, 1, 8, 20000, 1, 1, 0};
  std::vector<float> in(static_cast<size_t>(g.h) * g.w);
  for (int32_t y = 0; y < g.h; ++y)
    for (int32_t x = 0; x < g.w; ++x) in[static_cast<size_t>(y) * g.w + x] = static_cast<float>(x) + 0.5f * y;
  CountingHooks allocated, refusing;
  Options o = countedBy(&allocated);
  ASSERT_EQ(runModel(poolModel(kMax, g, false), {testBytes(in)}, o, 0).status, 0);
  refusing.fail_at = allocated.mallocs;
  o.user_data = &refusing;
  const ModelResult refused = runModel(poolModel(kMax, g, false), {testBytes(in)}, o);
  EXPECT_EQ(refused.status, KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
  EXPECT_NE(refused.text.find("out of memory: MAX_POOL_2D"), std::string::npos) << refused.text;
  EXPECT_TRUE(refusing.live.empty());

  const ModelResult r = runModel(poolModel(kMax, g, false), {testBytes(in)});
  ASSERT_EQ(r.status, 0) << r.text;
  const std::vector<float> out = r.as<float>();
  ASSERT_EQ(out.size(), in.size());
  for (int32_t oy = 0; oy < g.h; ++oy) {
    for (int32_t ox = 0; ox < g.w; ++ox) {
      int32_t y0, y1, x0, x1;
      window(g, oy, ox, g.h, g.w, &y0, &y1, &x0, &x1);
      ASSERT_EQ(out[static_cast<size_t>(oy) * g.w + ox], in[static_cast<size_t>(y1 - 1) * g.w + x1 - 1])
          << oy << "," << ox;
    }
  }
}

TEST(Pooling, RefusalsAndTheirTexts) {
  const Refusal cases[] = {
      {"average filter 17", kAverage, {1, 20, 20, 1, 17, 1, 1, 1, 1}, false, -5, "Kernel size too large (idx.0 operator.AVERAGE_POOL_2D)"},
      {"average int8 filter 17", kAverage, {1, 20, 20, 1, 1, 17, 1, 1, 0}, true, -5, "Kernel size too large (idx.0 operator.AVERAGE_POOL_2D)"},
      {"padding code 2", kAverage, {1, 4, 4, 1, 2, 2, 1, 1, 2}, false, -5, "Unsupport padding mode (idx.0 operator.AVERAGE_POOL_2D)"},
      {"max padding code 3", kMax, {1, 4, 4, 1, 2, 2, 1, 1, 3}, true, -5, "Unsupport padding mode (idx.0 operator.MAX_POOL_2D)"},
      {"stride 0", kMax, {1, 4, 4, 1, 2, 2, 0, 1, 0}, false, -5, "pooling strides and filter sizes must be positive (idx.0 operator.MAX_POOL_2D)"},
      {"filter 0", kAverage, {1, 4, 4, 1, 0, 2, 1, 1, 1}, false, -5, "pooling strides and filter sizes must be positive (idx.0 operator.AVERAGE_POOL_2D)"},
      {"valid window larger than the input", kMax, {1, 2, 4, 1, 3, 1, 1, 1, 1}, false, -4, "pooling output shape estimated to 0 (idx.0 operator.MAX_POOL_2D)"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TestModel m = poolModel(c.code, c.g, c.int8);
    // The output shape written into the model cannot be computed for these.
    m.tensors[1].shape = {1, 1, 1, 1};
    const ModelResult r = runModel(m, {});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(Pooling, TypeAndQuantizationRefusals) {
  const Geometry g{1, 4, 4, 2, 2, 2, 2, 2, 1};
  // An input of rank 3.
  {
    TestModel m = poolModel(kAverage, g, false);
    m.tensors[0].shape = {4, 4, 2};
    const ModelResult r = runModel(m, {});
    EXPECT_EQ(r.status, -5);
    EXPECT_EQ(r.text, "Unexpected tensor dim. (idx.0 operator.AVERAGE_POOL_2D)");
  }
  // Int8 output whose zero point differs from the input's.
  for (int32_t code : {kAverage, kMax}) {
    TestModel m = poolModel(code, g, true);
    m.tensors[1].zero_points = {4};
    const ModelResult r = runModel(m, {});
    EXPECT_EQ(r.status, -5);
    EXPECT_EQ(r.text.rfind("Invalid quantize parameter.", 0), 0u) << r.text;
  }
  // Int8 input, float output: the run refuses the types.
  for (int32_t code : {kAverage, kMax}) {
    TestModel m = poolModel(code, g, true);
    m.tensors[1] = tensor({1, 2, 2, 2}, TensorType::FLOAT32, "out");
    const ModelResult r = runModel(m, {std::vector<uint8_t>(32, 1)});
    EXPECT_EQ(r.status, -5);
    EXPECT_EQ(r.text.rfind("DataType missmatch.", 0), 0u) << r.text;
  }
  // INT32 has no pooling.
  for (int32_t code : {kAverage, kMax}) {
    TestModel m = poolModel(code, g, false);
    m.tensors[0].type = m.tensors[1].type = TensorType::INT32;
    const ModelResult r = runModel(m, {std::vector<uint8_t>(128, 1)});
    EXPECT_EQ(r.status, -5);
    EXPECT_EQ(r.text.rfind("Unexpected DataType.", 0), 0u) << r.text;
  }
  // An int8 tensor without quantization has no scale to compare.
  {
    TestModel m = poolModel(kMax, g, true);
    m.tensors[0].quantized = false;
    const ModelResult r = runModel(m, {});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_NO_QUANTIZATION);
  }
}

// In environment 3 an int8 pool that meets the depthwise route's conditions
// runs as a depthwise convolution of a constant kernel: within 2 codes of the
// rounded mean, and exact on the SAME border, which the fix-up recomputes.
// Without the route in the build it runs on the pooling kernels, exactly.
TEST(Pooling, Environment3DepthwiseRoute) {
  const Geometry geometries[] = {
      {1, 6, 6, 8, 2, 2, 2, 2, 0}, {1, 5, 5, 8, 2, 2, 2, 2, 1}, {2, 6, 7, 4, 3, 3, 1, 1, 0}, {1, 7, 7, 5, 3, 3, 2, 2, 1},
      {1, 9, 9, 3, 9, 9, 1, 1, 0}, {1, 8, 8, 16, 4, 2, 3, 3, 0}, {1, 6, 6, 8, 2, 2, 2, 2, 1},
  };
  uint32_t seed = 300;
  for (const Geometry& g : geometries) {
    const std::vector<int8_t> in = randomValues<int8_t>(static_cast<size_t>(g.n) * g.h * g.w * g.c, seed++, -128, 127);
    const std::vector<int8_t> want = referenceInt8(g, in, true);
    Options env3, env3_planned;
    env3.environment = env3_planned.environment = 3;
    env3_planned.memory_mode = 1;
    const ModelResult a = runModel(poolModel(kAverage, g, true, 0.05f, -3), {testBytes(in)});
    const ModelResult b = runModel(poolModel(kAverage, g, true, 0.05f, -3), {testBytes(in)}, env3);
    const ModelResult c = runModel(poolModel(kAverage, g, true, 0.05f, -3), {testBytes(in)}, env3_planned, 2);
    ASSERT_EQ(a.status, 0) << a.text;
    ASSERT_EQ(b.status, 0) << b.text;
    ASSERT_EQ(c.status, 0) << c.text;
    EXPECT_EQ(b.bytes, c.bytes);
    EXPECT_EQ(a.as<int8_t>(), want);
    if (!kavroTFLite_averagePool2DConvRouteBuilt()) {
      EXPECT_EQ(b.as<int8_t>(), want);
      continue;
    }
    const std::vector<int8_t> got = b.as<int8_t>();
    const bool same = g.padding == 0;
    const int32_t oh = outSize(same, g.h, g.fh, g.sh), ow = outSize(same, g.w, g.fw, g.sw);
    for (int32_t n = 0; n < g.n; ++n)
      for (int32_t oy = 0; oy < oh; ++oy)
        for (int32_t ox = 0; ox < ow; ++ox) {
          int32_t y0, y1, x0, x1;
          window(g, oy, ox, oh, ow, &y0, &y1, &x0, &x1);
          const bool clipped = y1 - y0 != g.fh || x1 - x0 != g.fw;
          for (int32_t c = 0; c < g.c; ++c) {
            const size_t i = ((static_cast<size_t>(n) * oh + oy) * ow + ox) * g.c + c;
            if (clipped) EXPECT_EQ(got[i], want[i]) << "border " << oy << "," << ox;
            else EXPECT_NEAR(got[i], want[i], 2) << oy << "," << ox;
          }
        }
  }
}

// A RESHAPE to a shape of another rank after the pool asks for channel-last
// data, which the depthwise route does not keep: such a pool stays on the
// pooling kernels in environment 3 too.
TEST(Pooling, Environment3KeepsChannelLastPoolsOnTheKernels) {
  const Geometry g{1, 6, 6, 8, 3, 3, 1, 1, 0};
  TestModel m = poolModel(kAverage, g, true);
  m.tensors.push_back(quantized({36, 8}, 0.05f, 3, "flat"));
  m.tensors.push_back(constant({2}, TensorType::INT32, std::vector<int32_t>{36, 8}, "shape"));
  TestOperator reshape;
  reshape.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE);
  reshape.inputs = {1, 3};
  reshape.outputs = {2};
  m.operators.push_back(reshape);
  m.outputs = {2};
  const std::vector<int8_t> in = randomValues<int8_t>(288, 31, -128, 127);
  Options env3;
  env3.environment = 3;
  const ModelResult r = runModel(m, {testBytes(in)}, env3);
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.as<int8_t>(), referenceInt8(g, in, true));
}

TEST(Pooling, DepthwiseRouteRecords) {
  kavro_instance inst{};
  char text[KAVRO_ERROR_DETAIL_SIZE] = {};
  inst.error_detail = text;
  inst.environment = 3;
  inst.malloc_func = kavroTFLite_DefaultMalloc;
  inst.free_func = kavroTFLite_DefaultFree;
  kavro_process_info info{};
  kavro_quantize_param q = quant(0.1f, 2);
  struct Case {
    std::vector<int32_t> in, out;
    int32_t f, s;
    tflite::Padding padding;
    int32_t kernel;  // extent of the depthwise kernel
  };
  const Case cases[] = {{{1, 6, 6, 8}, {1, 3, 3, 8}, 2, 2, tflite::Padding::VALID, 3},
                        {{1, 5, 5, 8}, {1, 2, 2, 8}, 2, 2, tflite::Padding::VALID, 2},
                        {{1, 6, 6, 4}, {1, 6, 6, 4}, 3, 1, tflite::Padding::SAME, 3}};
  for (const Case& c : cases) {
    kavro_tensor ti = kernelTensor(c.in, KAVRO_TYPE_INT8, &q), to = kernelTensor(c.out, KAVRO_TYPE_INT8, &q);
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(tflite::CreatePool2DOptions(fbb, c.padding, c.s, c.s, c.f, c.f));
    const tflite::Pool2DOptions* options = flatbuffers::GetRoot<tflite::Pool2DOptions>(fbb.GetBufferPointer());
    const kavro_pool_param p{c.s, c.s, c.f, c.f, static_cast<int32_t>(c.padding)};
    EXPECT_TRUE(kavroTFLite_averagePool2DWantsConvMapping(&inst, &p, &to, 0));
    EXPECT_FALSE(kavroTFLite_averagePool2DWantsConvMapping(&inst, &p, &to, 1));
    void* local = nullptr;
    int32_t size = 0;
    ASSERT_EQ(kavroTFLite_averagePool2DLayerCreate(&inst, &local, &size, options, &to, &ti, &info, 0), 0) << text;
    ASSERT_NE(local, nullptr);
    const kavro_average_pool_info* rec = static_cast<const kavro_average_pool_info*>(local);
    EXPECT_EQ(rec->tag, KAVRO_AVERAGE_POOL_TAG);
    const uint64_t shared = kavroTFLite_averagePool2DLayerGetSharedMemorySize(&inst, options, &to, &ti, 3, local);
    if (!kavroTFLite_averagePool2DConvRouteBuilt()) {
      EXPECT_EQ(kavroTFLite_averagePool2DLayerIsConvMapping(local), 0);
      EXPECT_EQ(size, static_cast<int32_t>(sizeof(kavro_average_pool_info)));
      EXPECT_EQ(shared, 0u);
    } else {
      EXPECT_EQ(kavroTFLite_averagePool2DLayerIsConvMapping(local), 1);
      EXPECT_EQ(size, static_cast<int32_t>(sizeof(kavro_average_pool_info)) + rec->depthwise_local_size);
      EXPECT_GT(shared, 0u);
      // Ones in the pool's taps; a 3 x 3 replacement has a zero third row and
      // column. Every tap weighs 1 / (f f) through its scale.
      EXPECT_EQ(rec->weight.shape[1], c.kernel);
      EXPECT_EQ(rec->weight.shape[2], c.kernel);
      EXPECT_EQ(rec->weight.shape[3], c.in[3]);
      const int8_t* w = static_cast<const int8_t*>(rec->weight.data);
      for (int32_t y = 0; y < c.kernel; ++y)
        for (int32_t x = 0; x < c.kernel; ++x) EXPECT_EQ(w[(y * c.kernel + x) * c.in[3]], y < c.f && x < c.f ? 1 : 0);
      ASSERT_EQ(rec->weight.quantization_count, c.in[3]);
      EXPECT_EQ(rec->weight.quantization[0].scale, 1.0f / static_cast<float>(c.f * c.f));
      ASSERT_EQ(rec->bias.quantization_count, c.out[3]);
      EXPECT_EQ(rec->bias.quantization[0].scale, 0.1f * (1.0f / static_cast<float>(c.f * c.f)));
      EXPECT_EQ(static_cast<const int32_t*>(rec->bias.data)[0], 0);
      // A SAME pool refuses other quantization before the convolution writes.
      kavro_quantize_param other = quant(0.1f, 3);
      kavro_tensor tother = kernelTensor(c.out, KAVRO_TYPE_INT8, &other);
      std::vector<int8_t> in(static_cast<size_t>(ti.length), 1), out(static_cast<size_t>(to.length), 0x55);
      ti.data = in.data();
      tother.data = out.data();
      const int32_t status = kavroTFLite_averagePool2DLayer_conv_mapping(&inst, options, &tother, &ti, nullptr, local);
      if (c.padding == tflite::Padding::SAME) {
        EXPECT_EQ(status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
        EXPECT_STREQ(text, "Quantize param must be same");
        EXPECT_EQ(out, std::vector<int8_t>(out.size(), 0x55));
      }
    }
    EXPECT_EQ(kavroTFLite_averagePool2DLayerDestroy(&inst, &local), 0);
    EXPECT_EQ(local, nullptr);
    EXPECT_EQ(kavroTFLite_averagePool2DLayerDestroy(&inst, &local), 0);
  }
  // Environment 0, a wide filter or unequal strides never take the route.
  kavro_tensor to = kernelTensor({1, 6, 6, 8}, KAVRO_TYPE_INT8, &q);
  const kavro_pool_param p{1, 1, 3, 3, 0}, wide{1, 1, 10, 3, 0}, uneven{1, 2, 3, 3, 0};
  EXPECT_FALSE(kavroTFLite_averagePool2DWantsConvMapping(&inst, &wide, &to, 0));
  EXPECT_FALSE(kavroTFLite_averagePool2DWantsConvMapping(&inst, &uneven, &to, 0));
  inst.environment = 0;
  EXPECT_FALSE(kavroTFLite_averagePool2DWantsConvMapping(&inst, &p, &to, 0));
  kavro_tensor tf = kernelTensor({1, 6, 6, 8}, KAVRO_TYPE_FLOAT32);
  inst.environment = 3;
  EXPECT_FALSE(kavroTFLite_averagePool2DWantsConvMapping(&inst, &p, &tf, 0));
}

TEST(Pooling, Pool2x2To3x3OnlyForEvenImages) {
  const kavro_tensor even = kernelTensor({1, 6, 6, 3}, KAVRO_TYPE_INT8), odd = kernelTensor({1, 5, 5, 3}, KAVRO_TYPE_INT8),
                     mixed = kernelTensor({1, 6, 5, 3}, KAVRO_TYPE_INT8);
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(tflite::CreatePool2DOptions(fbb, tflite::Padding::VALID, 2, 2, 2, 2));
  const tflite::Pool2DOptions* two = flatbuffers::GetRoot<tflite::Pool2DOptions>(fbb.GetBufferPointer());
  EXPECT_TRUE(kavroTFLite_pool2x2To3x3(two, &even));
  EXPECT_FALSE(kavroTFLite_pool2x2To3x3(two, &odd));
  EXPECT_FALSE(kavroTFLite_pool2x2To3x3(two, &mixed));
  flatbuffers::FlatBufferBuilder fbb1;
  fbb1.Finish(tflite::CreatePool2DOptions(fbb1, tflite::Padding::VALID, 1, 1, 2, 2));
  const tflite::Pool2DOptions* s1 = flatbuffers::GetRoot<tflite::Pool2DOptions>(fbb1.GetBufferPointer());
  EXPECT_FALSE(kavroTFLite_pool2x2To3x3(s1, &even));
}

// The border fix-up of the depthwise route recomputes exactly the clipped
// windows, as the SAME kernel computes them, and leaves full windows alone.
TEST(Pooling, BorderFixupRecomputesOnlyClippedWindows) {
  for (const Geometry& g : {Geometry{1, 5, 5, 3, 2, 2, 2, 2, 0}, Geometry{2, 6, 7, 4, 3, 3, 1, 1, 0},
                            Geometry{1, 9, 9, 2, 4, 5, 2, 2, 0}, Geometry{1, 6, 6, 2, 2, 2, 2, 2, 0}}) {
    const std::vector<int8_t> in = randomValues<int8_t>(static_cast<size_t>(g.n) * g.h * g.w * g.c, 77, -128, 127);
    const std::vector<int8_t> want = referenceInt8(g, in, true);
    const int32_t oh = outSize(true, g.h, g.fh, g.sh), ow = outSize(true, g.w, g.fw, g.sw);
    kavro_tensor ti = kernelTensor({g.n, g.h, g.w, g.c}, KAVRO_TYPE_INT8);
    kavro_tensor to = kernelTensor({g.n, oh, ow, g.c}, KAVRO_TYPE_INT8);
    const kavro_pool_param p{g.sw, g.sh, g.fw, g.fh, 0};
    std::vector<int8_t> out(want.size(), 0x55);
    kavroTFLite_averagePool2DBorderFixupInt8(&p, out.data(), &to, in.data(), &ti);
    for (int32_t n = 0; n < g.n; ++n)
      for (int32_t oy = 0; oy < oh; ++oy)
        for (int32_t ox = 0; ox < ow; ++ox) {
          int32_t y0, y1, x0, x1;
          window(g, oy, ox, oh, ow, &y0, &y1, &x0, &x1);
          const bool full = y1 - y0 == g.fh && x1 - x0 == g.fw;
          for (int32_t c = 0; c < g.c; ++c) {
            const size_t i = ((static_cast<size_t>(n) * oh + oy) * ow + ox) * g.c + c;
            EXPECT_EQ(out[i], full ? 0x55 : want[i]) << oy << "," << ox;
          }
        }
  }
}

}  // namespace
