// The float32 depthwise kernels in every build this CPU can run: builds of one
// multiply-add class (fused: AVX2 and AVX-512; separate: the others) give the
// same bytes, and every build stays within float rounding of a double
// reference; plus the window and activation rules on hand-made cases.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kavro_tflite_thread.h"
#include "layers/convolution.h"
#include "layers/convolution_geometry.h"
#include "simd/depthwise_float_kernels.h"

namespace {

using SameFn = int32_t (*)(kavro_instance*, const kavro_conv_param*, float*, const kavro_tensor*, const float*,
                           const kavro_tensor*, const float*, const kavro_tensor*, const float*, const kavro_tensor*,
                           int32_t, const int32_t*);
// Both kernels end with a pointer the callers pass as null.
using ValidFn = SameFn;

struct Build {
  const char* name;
  uint32_t needs;
  bool fused;  // adds each tap as one fused multiply-add
  SameFn same;
  ValidFn valid;
};

#define KAVRO_BUILD(isa, needs, fused) \
  {#isa, needs, fused, kavroTFLite_depthwiseConv2DSameLayerFloat32_##isa, kavroTFLite_depthwiseConv2DValidLayerFloat32_##isa}
const Build kBuilds[] = {
    KAVRO_BUILD(avx512_vnni, KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI, true),
    KAVRO_BUILD(avx512, KAVRO_TFLITE_CPU_FEATURE_AVX512, true),
    KAVRO_BUILD(avx2_vnni, KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI, true),
    KAVRO_BUILD(avx2, KAVRO_TFLITE_CPU_FEATURE_AVX2, true),
    KAVRO_BUILD(avx, KAVRO_TFLITE_CPU_FEATURE_AVX, false),
    KAVRO_BUILD(sse42, KAVRO_TFLITE_CPU_FEATURE_SSE42, false),
    KAVRO_BUILD(sse2, KAVRO_TFLITE_CPU_FEATURE_SSE2, false),
    KAVRO_BUILD(no_simd, 0, false),
};
#undef KAVRO_BUILD

// A build runs when the dispatcher could pick it on this CPU.
std::vector<const Build*> runnableBuilds() {
  kavro_instance detected{};
  detected.cpu_capability = kavroTFLite_intel_cpu_capability();
  detected.cpu_features = kavroTFLite_featuresFromCapability(detected.cpu_capability);
  std::vector<const Build*> builds;
  for (const Build& b : kBuilds) {
    if ((detected.cpu_features & b.needs) != b.needs) continue;
    kavro_instance probe = detected;
    probe.cpu_features = b.needs;
    if (std::string(b.name) == "avx512_vnni" && !kavroTFLite_is_avx512_vnni_support(&probe)) continue;
    if (std::string(b.name) == "avx2_vnni" && !kavroTFLite_is_avx2_vnni_support(&probe)) continue;
    builds.push_back(&b);
  }
  return builds;
}

kavro_tensor shaped(std::vector<int32_t> shape) {
  kavro_tensor t{};
  t.rank = static_cast<int8_t>(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) t.shape[d] = shape[d];
  return t;
}

struct Case {
  int32_t batches, in_h, in_w, in_c, multiplier, k_h, k_w, s_h, s_w, d_h, d_w;
  bool same;
  int32_t activation;
  bool with_bias;
};

int32_t outSize(bool same, int32_t in, int32_t k, int32_t s, int32_t d) {
  return same ? (in + s - 1) / s : (in - (k - 1) * d + s - 1) / s;
}

double activate(double v, int32_t code) {
  switch (code & 0xff) {
    case 1: return v > 0 ? v : 0;
    case 2: return v < -1 ? -1 : (v > 1 ? 1 : v);
    case 3: return v < 0 ? 0 : (v > 6 ? 6 : v);
    case 4: return tanh(v);
    case 5: return v == 0 ? 0 : (v < 0 ? -1 : 1);
    default: return v;
  }
}

struct Problem {
  Case c;
  int32_t out_h, out_w, out_c;
  std::vector<float> input, weight, bias;
  std::vector<double> expected, magnitude;
  kavro_tensor in_t, w_t, out_t, bias_t;
  kavro_conv_param param;

  explicit Problem(const Case& cs, uint32_t seed) : c(cs) {
    out_h = outSize(c.same, c.in_h, c.k_h, c.s_h, c.d_h);
    out_w = outSize(c.same, c.in_w, c.k_w, c.s_w, c.d_w);
    out_c = c.in_c * c.multiplier;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    input.resize(static_cast<size_t>(c.batches) * c.in_h * c.in_w * c.in_c);
    weight.resize(static_cast<size_t>(c.k_h) * c.k_w * out_c);
    bias.resize(static_cast<size_t>(out_c));
    for (float& v : input) v = dist(rng);
    for (float& v : weight) v = dist(rng);
    for (float& v : bias) v = dist(rng);
    in_t = shaped({c.batches, c.in_h, c.in_w, c.in_c});
    w_t = shaped({1, c.k_h, c.k_w, out_c});
    out_t = shaped({c.batches, out_h, out_w, out_c});
    bias_t = shaped({out_c});
    param = kavro_conv_param{c.s_w, c.s_h, c.d_w, c.d_h, static_cast<uint8_t>(c.same ? 0 : 1),
                             static_cast<uint8_t>(c.activation), c.multiplier};
    reference();
  }

  // Straightforward double-precision loops over the zero-padded input.
  void reference() {
    const int32_t pad_t = c.same ? std::max(0, ((out_h - 1) * c.s_h + (c.k_h - 1) * c.d_h + 1 - c.in_h) / 2) : 0;
    const int32_t pad_l = c.same ? std::max(0, ((out_w - 1) * c.s_w + (c.k_w - 1) * c.d_w + 1 - c.in_w) / 2) : 0;
    expected.assign(static_cast<size_t>(c.batches) * out_h * out_w * out_c, 0.0);
    magnitude = expected;
    for (int32_t b = 0; b < c.batches; ++b)
      for (int32_t oy = 0; oy < out_h; ++oy)
        for (int32_t ox = 0; ox < out_w; ++ox)
          for (int32_t oc = 0; oc < out_c; ++oc) {
            const int32_t ic = oc / c.multiplier;
            double sum = c.with_bias ? bias[oc] : 0.0, mag = fabs(sum);
            for (int32_t ky = 0; ky < c.k_h; ++ky)
              for (int32_t kx = 0; kx < c.k_w; ++kx) {
                const int32_t iy = oy * c.s_h - pad_t + ky * c.d_h, ix = ox * c.s_w - pad_l + kx * c.d_w;
                if (iy < 0 || iy >= c.in_h || ix < 0 || ix >= c.in_w) continue;
                const double p = static_cast<double>(input[((b * c.in_h + iy) * c.in_w + ix) * c.in_c + ic]) *
                                 weight[(ky * c.k_w + kx) * out_c + oc];
                sum += p;
                mag += fabs(p);
              }
            const size_t at = ((static_cast<size_t>(b) * out_h + oy) * out_w + ox) * out_c + oc;
            expected[at] = sum;
            magnitude[at] = mag;
          }
  }

  std::vector<float> run(const Build& build) {
    std::vector<float> out(expected.size(), 12345.0f);
    const float* b = c.with_bias ? bias.data() : nullptr;
    const int32_t s = c.same ? build.same(nullptr, &param, out.data(), &out_t, input.data(), &in_t, weight.data(), &w_t,
                                          b, &bias_t, c.activation, nullptr)
                             : build.valid(nullptr, &param, out.data(), &out_t, input.data(), &in_t, weight.data(),
                                           &w_t, b, &bias_t, c.activation, nullptr);
    EXPECT_EQ(s, 0);
    return out;
  }
};

TEST(DepthwiseFloatKernels, BuildsAgreeWithinTheirClassAndWithADoubleReference) {
  // Workers take shares of the larger cases.
  struct PoolHold {
    PoolHold() { kavroTFLite_acquireThreadPool(); }
    ~PoolHold() { kavroTFLite_releaseThreadPool(); }
  } pool;
  const std::vector<const Build*> builds = runnableBuilds();
  ASSERT_FALSE(builds.empty());
  const Case cases[] = {
      // batches, h, w, c, mult, kh, kw, sh, sw, dh, dw, same, act, bias
      {1, 7, 7, 19, 1, 3, 3, 1, 1, 1, 1, true, 0, true},     // channel tails past every lane width
      {2, 9, 8, 16, 1, 3, 3, 2, 2, 1, 1, true, 3, true},     // stride 2 SAME, RELU6
      {1, 8, 9, 33, 1, 3, 3, 2, 1, 1, 1, false, 1, true},    // VALID, mixed strides, RELU
      {1, 9, 9, 5, 1, 3, 3, 1, 1, 2, 2, true, 2, true},      // dilation 2, RELU_N1_TO_1
      {1, 10, 10, 3, 1, 3, 3, 1, 1, 2, 2, false, 0, false},  // dilation 2 VALID, no bias
      {1, 6, 6, 7, 2, 3, 3, 1, 1, 1, 1, true, 4, true},      // depth multiplier 2, TANH
      {1, 6, 5, 6, 3, 5, 3, 2, 1, 1, 1, true, 5, true},      // depth multiplier 3, SIGN_BIT
      {1, 5, 5, 4, 17, 3, 3, 1, 1, 1, 1, true, 7, true},     // multiplier past a lane width, code 7
      {1, 1, 1, 20, 1, 3, 3, 1, 1, 1, 1, true, 0, true},     // every window mostly padding
      {3, 4, 4, 64, 1, 1, 1, 1, 1, 1, 1, false, 0, true},    // 1x1
      {1, 3, 3, 8, 1, 5, 5, 1, 1, 1, 1, true, 0, true},      // kernel larger than the image
      {1, 6, 5, 83, 1, 3, 3, 1, 1, 1, 1, true, 3, true},     // four-register blocks, then single, then tail
      // The row sweeps: interior runs of every length the pixel groups split
      // into, tiles, stride-2 groups, column sharing through dilation,
      // rectangles of every size at the borders, each activation.
      {1, 5, 17, 40, 1, 3, 3, 1, 1, 1, 1, true, 3, true},    // 15 interior pixels: groups of 8, 4, 2, 1
      {1, 4, 37, 17, 1, 3, 3, 1, 1, 1, 1, false, 1, false},  // VALID across tiles, no bias
      {2, 7, 41, 24, 1, 3, 3, 2, 2, 1, 1, true, 2, true},    // stride-2 groups over two images
      {1, 8, 44, 9, 1, 3, 3, 2, 2, 1, 1, false, 3, true},    // stride 2 VALID
      {1, 9, 30, 21, 1, 3, 3, 2, 2, 2, 2, true, 0, true},    // dilation equal to the stride shares columns
      {1, 9, 40, 12, 1, 3, 3, 1, 4, 1, 2, true, 3, true},    // stride twice the dilation
      {1, 1, 23, 35, 1, 3, 3, 1, 1, 1, 1, true, 3, true},    // one row: single-row rectangles
      {1, 6, 2, 33, 1, 3, 3, 1, 1, 1, 1, true, 1, true},     // width 2: every column a border
      {1, 6, 1, 16, 1, 3, 3, 1, 1, 1, 1, true, 0, true},     // width 1
      {1, 8, 11, 19, 1, 5, 5, 1, 1, 1, 1, true, 3, true},    // 5x5: rectangles read per tap
      {1, 7, 9, 18, 1, 1, 3, 1, 1, 1, 1, true, 0, true},     // 1x3
      {1, 9, 7, 18, 1, 3, 1, 2, 1, 1, 1, true, 2, true},     // 3x1
      {1, 6, 7, 9, 1, 2, 2, 1, 1, 1, 1, true, 1, true},      // 2x2: padding on one side only
      {1, 6, 19, 20, 1, 3, 3, 1, 1, 1, 1, true, 4, true},    // TANH after a sweep
      {1, 6, 19, 20, 1, 3, 3, 1, 1, 1, 1, true, 5, false},   // SIGN_BIT after a sweep, no bias
      {1, 5, 18, 31, 1, 3, 3, 1, 1, 1, 1, false, 7, true},   // an unknown code: no activation
      {1, 1, 1, 7, 1, 1, 1, 1, 1, 1, 1, false, 2, true},     // one pixel, 1x1
      {1, 3, 3, 33, 1, 3, 3, 2, 2, 3, 3, true, 0, true},     // dilated window wider than the image
      {1, 4, 4, 1000, 1, 3, 3, 1, 1, 1, 1, true, 3, true},   // few rows, many channels: split by channels
      {3, 2, 5, 300, 1, 3, 3, 1, 1, 1, 1, true, 1, true},    // rows of several images split together
      {3, 5, 12, 21, 1, 3, 3, 1, 1, 1, 1, false, 3, true},   // row pairs stop at each image's last row
      {1, 12, 21, 48, 1, 3, 3, 1, 1, 1, 1, true, 0, false},  // row pairs between full-height rows
  };
  uint32_t seed = 1;
  int64_t class_differences = 0;
  bool both_classes = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << seed);
    Problem p(c, seed++);
    std::vector<float> first_of_class[2];
    for (const Build* build : builds) {
      SCOPED_TRACE(build->name);
      const std::vector<float> out = p.run(*build);
      std::vector<float>& ref = first_of_class[build->fused ? 1 : 0];
      if (ref.empty()) {
        ref = out;
      } else {
        EXPECT_EQ(memcmp(ref.data(), out.data(), out.size() * sizeof(float)), 0) << "differs within its class";
      }
      int bad = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        const double tolerance = 1e-5 * p.magnitude[i] + 1e-7;
        // Near 0 the sign decides SIGN_BIT; only clear sums are compared.
        if ((c.activation & 0xff) == 5 && fabs(p.expected[i]) <= tolerance) continue;
        const double want = activate(p.expected[i], c.activation);
        if (fabs(out[i] - want) > tolerance && ++bad <= 3)
          ADD_FAILURE() << "element " << i << ": " << out[i] << " vs " << want;
      }
    }
    if (!first_of_class[0].empty() && !first_of_class[1].empty()) {
      both_classes = true;
      for (size_t i = 0; i < first_of_class[0].size(); ++i)
        class_differences += first_of_class[0][i] != first_of_class[1][i];
    }
  }
  // The fused builds really fuse: one rounding per tap shows in some sums.
  if (both_classes) {
    EXPECT_GT(class_differences, 0);
  }
}

// Runs one case on every runnable build and returns each build's output.
std::vector<std::vector<float>> runAll(const kavro_conv_param& param, bool same, const std::vector<float>& input,
                                       std::vector<int32_t> in_shape, const std::vector<float>& weight,
                                       std::vector<int32_t> w_shape, const float* bias, std::vector<int32_t> out_shape,
                                       int32_t activation) {
  const kavro_tensor in_t = shaped(in_shape), w_t = shaped(w_shape), out_t = shaped(out_shape),
                     b_t = shaped({out_shape[3]});
  size_t n = 1;
  for (int32_t d : out_shape) n *= static_cast<size_t>(d);
  std::vector<std::vector<float>> outs;
  for (const Build* build : runnableBuilds()) {
    std::vector<float> out(n, 999.0f);
    const int32_t s = same ? build->same(nullptr, &param, out.data(), &out_t, input.data(), &in_t, weight.data(), &w_t,
                                         bias, &b_t, activation, nullptr)
                           : build->valid(nullptr, &param, out.data(), &out_t, input.data(), &in_t, weight.data(),
                                          &w_t, bias, &b_t, activation, nullptr);
    EXPECT_EQ(s, 0) << build->name;
    outs.push_back(out);
  }
  return outs;
}

TEST(DepthwiseFloatKernels, SameOnAOnePixelImageUsesTheCentreTap) {
  const kavro_conv_param param{1, 1, 1, 1, 0, 0, 1};
  const std::vector<float> input = {2.0f, -3.0f};
  std::vector<float> weight(9 * 2);
  for (size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<float>(i + 1);
  const float bias[2] = {0.5f, 0.25f};
  for (const auto& out : runAll(param, true, input, {1, 1, 1, 2}, weight, {1, 3, 3, 2}, bias, {1, 1, 1, 2}, 0)) {
    EXPECT_EQ(out[0], 0.5f + weight[8] * 2.0f);   // w(1, 1, 0)
    EXPECT_EQ(out[1], 0.25f + weight[9] * -3.0f);  // w(1, 1, 1)
  }
}

TEST(DepthwiseFloatKernels, StrideTwoSameWindowRows) {
  // H_in 4, K_h 3, stride 2: pad_top 0; row 0 reads rows 0-2, row 1 rows 2-3.
  const kavro_conv_param param{1, 2, 1, 1, 0, 0, 1};
  const std::vector<float> input = {1, 10, 100, 1000};
  const std::vector<float> weight = {1, 1, 1};
  const float bias[1] = {0};
  for (const auto& out : runAll(param, true, input, {1, 4, 1, 1}, weight, {1, 3, 1, 1}, bias, {1, 2, 1, 1}, 0)) {
    EXPECT_EQ(out[0], 111.0f);
    EXPECT_EQ(out[1], 1100.0f);
  }
}

TEST(DepthwiseFloatKernels, ActivationsOnSpecialSums) {
  // 1x1 VALID with weight 1: the sums are bias + input.
  const kavro_conv_param param{1, 1, 1, 1, 1, 0, 1};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> input = {-0.0f, -2.5f, nan, -nan, 7.5f, 0.5f};
  const std::vector<float> weight(6, 1.0f);
  const float bias[6] = {-0.0f, 0, 0, 0, 0, 0};
  struct Expect {
    int32_t code;
    std::vector<float> values;  // NaN: the sum itself
  };
  const Expect expects[] = {
      {5, {0.0f, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f}},
      {1, {0.0f, 0.0f, 0.0f, 0.0f, 7.5f, 0.5f}},
      {2, {0.0f, -1.0f, -1.0f, -1.0f, 1.0f, 0.5f}},
      {3, {0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 0.5f}},
      {7, {-0.0f, -2.5f, nan, -nan, 7.5f, 0.5f}},
      {0x105, {0.0f, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f}},  // only the low 8 bits count
  };
  for (const Expect& e : expects) {
    for (const auto& out : runAll(param, false, input, {1, 1, 1, 6}, weight, {1, 1, 1, 6}, bias, {1, 1, 1, 6}, e.code)) {
      for (size_t i = 0; i < 6; ++i) {
        if (isnan(e.values[i])) {
          EXPECT_TRUE(isnan(out[i])) << "code " << e.code << " element " << i;
          EXPECT_EQ(signbit(out[i]), signbit(e.values[i])) << "code " << e.code << " element " << i;
        } else {
          EXPECT_EQ(out[i], e.values[i]) << "code " << e.code << " element " << i;
          if (e.values[i] == 0.0f && (e.code & 0xff) == 5) {
            EXPECT_FALSE(signbit(out[i])) << "SIGN_BIT of a zero is +0";
          }
        }
      }
    }
  }
}

TEST(DepthwiseFloatKernels, WithoutABiasEachPixelStartsFromZero) {
  const kavro_conv_param param{1, 1, 1, 1, 1, 0, 2};
  const std::vector<float> input = {3.0f};
  const std::vector<float> weight = {2.0f, -1.0f};
  for (const auto& out : runAll(param, false, input, {1, 1, 1, 1}, weight, {1, 1, 1, 2}, nullptr, {1, 1, 1, 2}, 0)) {
    EXPECT_EQ(out[0], 6.0f);
    EXPECT_EQ(out[1], -3.0f);
  }
}

TEST(DepthwiseFloatKernels, DispatcherFollowsTheFeatureWord) {
  // The fused class differs from the separate one on some sums; the
  // dispatcher must reproduce exactly the build the feature word selects.
  Problem p({1, 6, 6, 13, 1, 3, 3, 1, 1, 1, 1, true, 0, true}, 99);
  kavro_instance detected{};
  detected.cpu_capability = kavroTFLite_intel_cpu_capability();
  detected.cpu_features = kavroTFLite_featuresFromCapability(detected.cpu_capability);
  for (const Build* build : runnableBuilds()) {
    kavro_instance narrowed = detected;
    narrowed.cpu_features = build->needs;
    std::vector<float> via(p.expected.size());
    ASSERT_EQ(kavroTFLite_depthwiseConv2DSameLayerFloat32(&narrowed, &p.param, via.data(), &p.out_t, p.input.data(),
                                                         &p.in_t, p.weight.data(), &p.w_t, p.bias.data(), &p.bias_t, 0,
                                                         nullptr),
              0);
    const std::vector<float> direct = p.run(*build);
    EXPECT_EQ(memcmp(via.data(), direct.data(), via.size() * sizeof(float)), 0) << build->name;
  }
}

}  // namespace

namespace {

using ClampRowsFn = void (*)(float*, int64_t, int32_t, int64_t, const float*, float, float, int32_t, int32_t);

#define KAVRO_CLAMP_ROWS(isa) {#isa, kavroTFLite_biasClampRowsFloat32_##isa}
const struct {
  const char* name;
  ClampRowsFn fn;
} kClampRows[] = {KAVRO_CLAMP_ROWS(avx512_vnni), KAVRO_CLAMP_ROWS(avx512), KAVRO_CLAMP_ROWS(avx2_vnni),
                  KAVRO_CLAMP_ROWS(avx2),        KAVRO_CLAMP_ROWS(avx),    KAVRO_CLAMP_ROWS(sse42),
                  KAVRO_CLAMP_ROWS(sse2),        KAVRO_CLAMP_ROWS(no_simd)};
#undef KAVRO_CLAMP_ROWS

}  // namespace

// The float convolution's epilogue in every build gives the bits of the
// operator's own bias-and-activation routine, on rows that sit `ld` apart
// (the values between rows are left alone) and with specials in every lane.
TEST(DepthwiseFloatKernels, BiasClampRowsMatchTheConvolutionEpilogueInEveryBuild) {
  const float specials[] = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, 6.0f, -1.0f, 1.0f, 5.9999995f, 1e-45f, -3.5f};
  const int32_t channels = 37, ld = 41, pixels = 5;
  std::vector<float> values(static_cast<size_t>(pixels) * ld);
  std::vector<float> bias(channels);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i % 3 == 0 ? specials[i % 11] : dist(rng);
  for (int32_t c = 0; c < channels; ++c) bias[c] = c % 5 == 0 ? specials[c % 11] : dist(rng);
  const float bounds[4][2] = {{0, 0}, {0, 0}, {-1, 1}, {0, 6}};
  std::vector<const Build*> builds = runnableBuilds();
  for (int32_t act = 0; act <= 3; ++act) {
    for (const float* b : {static_cast<const float*>(nullptr), static_cast<const float*>(bias.data())}) {
      std::vector<float> want = values;
      for (int32_t p = 0; p < pixels; ++p)
        kavroTFLite_convolutionBiasActivationFloat32(want.data() + p * ld, 1, channels, b, act);
      for (const Build* build : builds) {
        for (const auto& k : kClampRows) {
          if (std::string(k.name) != build->name) continue;
          std::vector<float> got = values;
          k.fn(got.data(), pixels, channels, ld, b, bounds[act][0], bounds[act][1], act != 0, act >= 2);
          EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
              << k.name << " activation " << act << (b ? " with bias" : "");
        }
      }
    }
  }
}
