// SOFTMAX end to end (float32 and int8, beta applied), the float softmax and
// GELU kernels build by build against their defining formulas and double
// precision, and the refusals with their texts.
#include <gtest/gtest.h>
#include <fenv.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "layers/softmax.h"
#include "simd/softmax_gelu_float_kernels.h"

namespace {

using tflite::TensorType;
using namespace cnn_test;

constexpr int32_t kSoftmax = static_cast<int32_t>(tflite::BuiltinOperator::SOFTMAX);

// One SOFTMAX operator reads tensor 0 and writes tensor 1, both with the same shape. The default
// output pair, scale 1/256 and zero point -128, is the one the int8 layer accepts; Refusals
// changes each half of it and expects an error.
TestModel softmaxModel(std::vector<int32_t> shape, bool int8, float beta, bool options = true, float in_scale = 0.05f,
                       int64_t in_zp = 0, float out_scale = 1.0f / 256, int64_t out_zp = -128) {
  TestModel m;
  if (int8) m.tensors = {quantized(shape, in_scale, in_zp, "in"), quantized(shape, out_scale, out_zp, "out")};
  else m.tensors = {tensor(shape, TensorType::FLOAT32, "in"), tensor(shape, TensorType::FLOAT32, "out")};
  TestOperator op;
  op.builtin_code = kSoftmax;
  op.inputs = {0};
  op.outputs = {1};
  // With options false the beta argument has no effect, because the operator then carries no
  // options table at all.
  if (options) {
    op.options_type = tflite::BuiltinOptions::SoftmaxOptions;
    // beta is captured by value because the lambda is stored in the returned model and runs after
    // this function's arguments are gone.
    op.options = [beta](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateSoftmaxOptions(b, beta).Union(); };
  }
  m.operators = {op};
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

// Softmax over consecutive rows of `row` elements. Subtracting the largest beta * x first makes
// the biggest exponent 0, so exp cannot overflow and the sum is at least about 1. `row` must not
// be 0, as it divides the element count.
std::vector<double> referenceSoftmax(const std::vector<float>& in, int64_t row, double beta) {
  std::vector<double> out(in.size());
  for (size_t r = 0; r < in.size() / row; ++r) {
    double m = beta * in[r * row];
    // The maximum is taken over the products, not the inputs, so a negative beta works too: for
    // {1, 2} and beta -1.5 the products are -1.5 and -3, and the smaller input supplies m.
    for (int64_t i = 0; i < row; ++i) m = std::max(m, beta * in[r * row + i]);
    double s = 0;
    for (int64_t i = 0; i < row; ++i) s += exp(beta * in[r * row + i] - m);
    for (int64_t i = 0; i < row; ++i) out[r * row + i] = exp(beta * in[r * row + i] - m) / s;
  }
  return out;
}

// The kernels' defining exponential, one lane.
float partExp(float t) {
  // The clamp keeps the later power of two in the normal float range: 85 * 1.442695 is about
  // 122.6, so k stays within -123 and 123. The comparison is written so that a NaN fails it and
  // becomes 85.
  t = t < 85.0f ? t : 85.0f;
  t = t > -85.0f ? t : -85.0f;
  // Scaling by 1/ln 2 turns e^t into 2^t, which is then split into a whole power k and a small
  // remainder.
  t = t * 1.442695f;
  // Nearest, ties to even, whatever the rounding mode.
  float k = floorf(t);
  const float d = t - k;
  // floorf ignores the rounding mode, so the tie is settled by hand. 2.5 has k = 2, which is even,
  // and stays; 3.5 has k = 3, which is odd, and moves up to 4.
  if (d > 0.5f || (d == 0.5f && fmodf(k, 2.0f) != 0.0f)) k += 1.0f;
  // After rounding to nearest, t - k lies within half a unit, so r stays within about 0.347 of
  // zero, where a short polynomial is accurate enough.
  const float r = (t - k) * 0.6931472f;
  // Horner evaluation of the degree 5 Taylor series of e^r, with coefficients 1/120, 1/24, 1/6,
  // 1/2, 1 and 1. The order of multiplications and additions is part of the definition, since
  // another order could change the last bit that the tests compare.
  float p = 0.008333334f * r + 0.041666668f;
  p = p * r + 0.16666667f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  return p * ldexpf(1.0f, static_cast<int>(k));
}

// The defining four-lane softmax of one row (beta 1).
std::vector<float> partSoftmaxRow(const std::vector<float>& x) {
  const size_t n = x.size();
  // Starting at the lowest finite float lets rows shorter than four leave lanes unused without
  // affecting the maximum.
  float lane[4] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  for (size_t i = 0; i < n; ++i) lane[i % 4] = lane[i % 4] > x[i] ? lane[i % 4] : x[i];
  const float a = lane[0] > lane[2] ? lane[0] : lane[2], b = lane[1] > lane[3] ? lane[1] : lane[3];
  const float m = a > b ? a : b;
  float sum[4] = {0, 0, 0, 0};
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = partExp(x[i] - m);
    // Element i adds to lane i % 4, tail elements included. With 5 elements, lane 0 holds the sum
    // of elements 0 and 4.
    sum[i % 4] += out[i];
  }
  // Float addition is not associative, so lanes must be folded as 0 + 2 and 1 + 3 before the final
  // sum for the result to match bit for bit. For the same reason each element is multiplied by the
  // reciprocal and not divided by the sum.
  const float v = 1.0f / ((sum[0] + sum[2]) + (sum[1] + sum[3]));
  for (float& o : out) o *= v;
  return out;
}

TEST(Softmax, FloatMatchesDoublePrecisionForShapesAndBetas) {
  // The shapes cover ranks 1 to 4, rows of a single element (whose result is 1), row lengths that
  // are no multiple of four, and one tensor with many short rows.
  const std::vector<std::vector<int32_t>> shapes = {{7}, {2, 3, 5}, {4, 17}, {3, 1}, {1, 64}, {2, 2, 2, 9}, {4096, 8}};
  uint32_t seed = 1;
  for (const auto& shape : shapes) {
    for (float beta : {1.0f, 0.5f, 2.0f, 0.0f, -1.5f}) {
      SCOPED_TRACE("rank " + std::to_string(shape.size()) + " beta " + std::to_string(beta));
      size_t n = 1;
      for (int32_t d : shape) n *= static_cast<size_t>(d);
      const std::vector<float> in = randomFloats(n, seed++, -8, 8);
      const ModelResult r = runModel(softmaxModel(shape, false, beta), {testBytes(in)});
      ASSERT_EQ(r.status, 0) << r.text;
      const std::vector<float> got = r.as<float>();
      const std::vector<double> want = referenceSoftmax(in, shape.back(), beta);
      ASSERT_EQ(got.size(), want.size());
      // The tolerance has an absolute part for tiny probabilities and a relative part for large
      // ones: near 1 it allows about 3e-6, near 0 about 1e-6.
      for (size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], want[i], 1e-6 + 2e-6 * want[i]) << i;
      // Checking each row's sum as well catches small errors that all lean the same way, which the
      // per-element tolerance would let through.
      for (size_t r0 = 0; r0 < n; r0 += shape.back()) {
        double s = 0;
        for (int32_t i = 0; i < shape.back(); ++i) s += got[r0 + i];
        ASSERT_NEAR(s, 1.0, 1e-5);
      }
    }
  }
}

TEST(Softmax, FloatEdgeCases) {
  // [1, 2, 3], and an element 100 below the maximum still weighs e(-85).
  const ModelResult a = runModel(softmaxModel({3}, false, 1.0f), {testBytes(std::vector<float>{1, 2, 3})});
  ASSERT_EQ(a.status, 0) << a.text;
  EXPECT_NEAR(a.as<float>()[0], 0.09003f, 1e-5);
  EXPECT_NEAR(a.as<float>()[1], 0.24473f, 1e-5);
  EXPECT_NEAR(a.as<float>()[2], 0.66524f, 1e-5);
  const ModelResult b = runModel(softmaxModel({2}, false, 1.0f), {testBytes(std::vector<float>{0, -100})});
  ASSERT_EQ(b.status, 0) << b.text;
  EXPECT_GT(b.as<float>()[1], 0.0f);
  // e^-85 is about 1.2e-37, so the tolerance has to be as small as 1e-40 to mean anything; an
  // ordinary epsilon would also accept 0. The other weight is 1, and adding e^-85 to it leaves the
  // float sum at 1, so the division changes nothing.
  EXPECT_NEAR(b.as<float>()[1], partExp(-85.0f), 1e-40);
  // No options table reads as the schema default, beta 0: uniform rows. A
  // scalar is one row of one element.
  const std::vector<float> in = randomFloats(10, 3, -2, 2);
  const ModelResult c = runModel(softmaxModel({2, 5}, false, 0.0f, false), {testBytes(in)});
  ASSERT_EQ(c.status, 0) << c.text;
  // Exact equality holds here: every weight is exactly 1, the sum is exactly 5, and the reciprocal
  // 1.0f / 5 is the float 0.2f.
  EXPECT_EQ(c.as<float>(), std::vector<float>(10, 0.2f));
  const ModelResult e = runModel(softmaxModel({}, false, 1.0f), {testBytes(std::vector<float>{-3.0f})});
  ASSERT_EQ(e.status, 0) << e.text;
  EXPECT_EQ(e.as<float>(), std::vector<float>{1.0f});
}

using SoftmaxKernel = int32_t (*)(kavro_instance*, float*, const kavro_tensor*, const float*, const kavro_tensor*,
                                  float);
using GeluKernel = int32_t (*)(float*, const float*, int32_t, kavro_instance*);
using GeluApproxKernel = int32_t (*)(float*, const float*, int32_t);
// One instruction set's three kernels together with its name, so that the tests can loop over the
// builds and skip those this machine cannot run.
struct FloatBuild {
  const char* name;
  SoftmaxKernel softmax;
  GeluKernel gelu;
  GeluApproxKernel gelu_approximate;
};
// #isa gives the name as text and ##isa picks the matching functions, so name and kernels cannot
// drift apart.
#define KAVRO_TEST_FLOAT_BUILD(isa)                                                                      \
  {#isa, kavroTFLite_softmax_LayerFloat32_##isa, kavroTFLite_gelu_LayerFloat32_##isa,                 \
   kavroTFLite_gelu_approximate_LayerFloat32_##isa},
const FloatBuild kFloatBuilds[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_FLOAT_BUILD)};
#undef KAVRO_TEST_FLOAT_BUILD

// Selects by name the builds that must match bit for bit. If a name in the table changes and this
// list does not, the exact comparison is silently skipped and only the tolerance check remains.
bool fourLanes(const std::string& n) { return n == "no_simd" || n == "sse2" || n == "sse42"; }

// The four-lane builds compute exactly the defining algorithm, also under
// another rounding mode (which only the choice of 2^k ignores); the wider and
// fused builds stay within float rounding.
TEST(SoftmaxKernels, EveryBuildAgainstTheDefiningAlgorithm) {
  kavro_instance inst{};
  int ran = 0;
  // Lengths on, just above and between multiples of 4, 8 and 16 exercise whole blocks as well as
  // leftover elements.
  for (int32_t length : {1, 3, 4, 5, 8, 13, 16, 17, 33, 100}) {
    // Inputs within 30 of zero differ by at most 60, so the clamp at 85 never acts and the
    // unclamped double reference stays comparable.
    const std::vector<float> in = randomFloats(static_cast<size_t>(3 * length), 40 + length, -30, 30);
    kavro_tensor t = kernelTensor({3, length}, KAVRO_TYPE_FLOAT32);
    const std::vector<double> exact = referenceSoftmax(in, length, 1.0);
    for (const FloatBuild& b : kFloatBuilds) {
      if (!buildRunnable(b.name)) continue;
      for (int mode : {FE_TONEAREST, FE_UPWARD}) {
        std::vector<float> out(in.size()), part;
        // The kernel and partSoftmaxRow both run under the selected mode, so their sums and
        // products round alike. The double reference was computed before the switch, and the mode
        // is put back to nearest before the checks, so it does not leak into later iterations or
        // tests.
        fesetround(mode);
        b.softmax(&inst, out.data(), &t, in.data(), &t, 1.0f);
        for (int r = 0; r < 3; ++r) {
          const std::vector<float> row(in.begin() + r * length, in.begin() + (r + 1) * length);
          const std::vector<float> o = partSoftmaxRow(row);
          part.insert(part.end(), o.begin(), o.end());
        }
        fesetround(FE_TONEAREST);
        if (fourLanes(b.name)) {
          EXPECT_EQ(out, part) << b.name << " length " << length << " mode " << mode;
        }
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], exact[i], 1e-6 + 2e-6 * exact[i]) << b.name;
        ++ran;
      }
    }
  }
  // If no build were runnable the loops would check nothing and still pass, so at least one run is
  // required.
  EXPECT_GT(ran, 0);
}

TEST(SoftmaxKernels, InPlaceRowsAndThreadedSplit) {
  kavro_instance inst{};
  // 4096 x 8 exceeds the single-thread threshold: split over the pool.
  const std::vector<float> in = randomFloats(4096 * 8, 8, -5, 5);
  kavro_tensor t = kernelTensor({4096, 8}, KAVRO_TYPE_FLOAT32);
  std::vector<float> out(in.size()), same = in;
  kavroTFLite_softmax_LayerFloat32_no_simd(&inst, out.data(), &t, in.data(), &t, 1.0f);
  // Input and output are the same buffer here, so a kernel that overwrote an element before its
  // last read would differ from the separate-buffer result.
  kavroTFLite_softmax_LayerFloat32_no_simd(&inst, same.data(), &t, same.data(), &t, 1.0f);
  EXPECT_EQ(out, same);
  // The first, an inner and the last row are compared bit for bit with the one-row definition, so
  // neither the split nor a row's position may change its result.
  for (int r : {0, 1000, 4095}) {
    const std::vector<float> row(in.begin() + r * 8, in.begin() + r * 8 + 8);
    const std::vector<float> want = partSoftmaxRow(row);
    EXPECT_EQ(std::vector<float>(out.begin() + r * 8, out.begin() + r * 8 + 8), want) << r;
  }
}

// x times the standard normal distribution function, written with erf: at 0 it gives 0, for large
// positive x nearly x, and for large negative x nearly 0.
double geluExact(double v) { return 0.5 * v * (1.0 + erf(v / sqrt(2.0))); }

TEST(GeluKernels, EveryBuildAgainstTheFormula) {
  for (const FloatBuild& b : kFloatBuilds) {
    if (!buildRunnable(b.name)) continue;
    SCOPED_TRACE(b.name);
    float out[3];
    const float in[3] = {0.0f, 10.0f, -10.0f};
    b.gelu(out, in, 3, nullptr);  // a short range: all three take erfcf
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 10.0f);
    // erfcf(7.07) is about 1.5e-23, so the result is about -7.6e-23 and not zero. The products are
    // grouped as the kernel is expected to group them, because the comparison is exact.
    EXPECT_EQ(out[2], (-10.0f * 0.5f) * erfcf(-10.0f * -0.70710677f));  // tiny, not -0
    // A whole block: the polynomial, with -10 giving -0.
    const std::vector<float> block = {0.0f, 10.0f, -10.0f, 1.0f, 0.0f, 10.0f, -10.0f, 1.0f,
                                      0.0f, 10.0f, -10.0f, 1.0f, 0.0f, 10.0f, -10.0f, 1.0f};
    std::vector<float> got(block.size());
    b.gelu(got.data(), block.data(), static_cast<int32_t>(block.size()), nullptr);
    EXPECT_EQ(got[0], 0.0f);
    EXPECT_EQ(got[1], 10.0f);
    // -0 compares equal to 0, so the sign bit has to be tested separately.
    EXPECT_TRUE(got[2] == 0.0f && signbit(got[2]));
    // Five elements: the fifth (past the last whole block of 4) uses erfcf in
    // the four-lane builds.
    const std::vector<float> five = {-1.5f, -0.5f, 0.25f, 0.75f, 2.5f};
    float g5[5];
    b.gelu(g5, five.data(), 5, nullptr);
    if (fourLanes(b.name)) {
      EXPECT_EQ(g5[4], (2.5f * 0.5f) * erfcf(2.5f * -0.70710677f));
    }
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(g5[i], geluExact(five[i]), 2e-6);
    const std::vector<float> many = randomFloats(20000, 2, -6, 6);
    std::vector<float> gm(many.size());
    b.gelu(gm.data(), many.data(), static_cast<int32_t>(many.size()), nullptr);
    // The long run gets a wider tolerance than the five hand-picked values, as it sweeps the whole
    // range from -6 to 6.
    for (size_t i = 0; i < many.size(); ++i) ASSERT_NEAR(gm[i], geluExact(many[i]), 4e-6) << i;
    float one = 1.0f, approx = 0.0f;
    b.gelu_approximate(&approx, &one, 1);
    // The tanh form is 0.5 * x * (1 + tanh(0.7978846 * (x + 0.044715 * x^3))); at x = 1 the
    // bracket becomes 1.044715.
    EXPECT_NEAR(approx, 0.5 * (tanh(0.7978846 * 1.044715) + 1.0), 1e-6);
    // The exact GELU of 1 is about 0.84134, which is outside this tolerance, so the kernel must
    // really be the approximate one.
    EXPECT_NEAR(approx, 0.8412, 1e-4);
  }
}

// ---- Int8 -------------------------------------------------------------------

// An instance record with what the members use: the error text and the hooks.
struct Instance : kavro_instance {
  char text[KAVRO_ERROR_DETAIL_SIZE] = {};
  Instance() : kavro_instance{} {
    // error_detail points into this same object, so an Instance must not be copied: the copy would
    // still point to the text of the original.
    error_detail = text;
    malloc_func = kavroTFLite_DefaultMalloc;
    free_func = kavroTFLite_DefaultFree;
    cpu_features = kavroTFLite_get_cpu_features();
  }
};

TEST(Softmax, Int8ExponentialTable) {
  Instance inst;
  kavro_quantize_param qi = quant(0.1f, 0), qo = quant(1.0f / 256, -128);
  kavro_tensor in = kernelTensor({4}, KAVRO_TYPE_INT8, &qi), out = kernelTensor({4}, KAVRO_TYPE_INT8, &qo);
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(tflite::CreateSoftmaxOptions(fbb, 1.0f));
  // options points into the builder's buffer, so fbb has to live as long as options is used.
  const tflite::SoftmaxOptions* options = flatbuffers::GetRoot<tflite::SoftmaxOptions>(fbb.GetBufferPointer());
  void* local = nullptr;
  int32_t size = 0;
  ASSERT_EQ(kavroTFLite_softmaxLayerCreate(&inst, options, &in, &out, &local, &size), 0);
  // 2560 bytes are 320 entries of 8 bytes: 64 in E followed by 256 in T.
  ASSERT_EQ(size, 2560);
  const int64_t* E = static_cast<const int64_t*>(local);
  // Entry i is close to 2^32 * exp(-2^(i - 32)), one entry per power of two. Entry 31 stands for
  // e^-0.5, entry 32 for e^-1 and entry 36 for e^-16, about 483. From entry 37 on, e^-32 and below
  // leave less than one unit, hence the zeros.
  EXPECT_EQ(E[0], 4294967295);
  EXPECT_EQ(E[1], 4294967294);
  EXPECT_EQ(E[31], 2605029347);
  EXPECT_EQ(E[32], 1580030168);
  EXPECT_EQ(E[36], 483);
  for (int i = 37; i < 64; ++i) EXPECT_EQ(E[i], 0) << i;
  // T[k] is the weight of a code that lies k steps from the row's maximum, exp(-k * scale * beta)
  // in units of 2^-32. Two int8 codes differ by at most 255, so 256 entries cover every case.
  const int64_t* T = E + 64;
  EXPECT_EQ(T[0], INT64_C(1) << 32);
  for (int k = 1; k < 256; ++k) {
    EXPECT_LE(T[k], T[k - 1]);
    EXPECT_NEAR(static_cast<double>(T[k]) / 4294967296.0, exp(-k * 0.1), 1e-6) << k;
  }
  EXPECT_EQ(kavroTFLite_softmaxLayerGetLocalMemorySize(&out), 2560);
  EXPECT_EQ(kavroTFLite_softmaxLayerGetLocalMemorySize(&in), 2560);
  kavro_tensor f = kernelTensor({4}, KAVRO_TYPE_FLOAT32);
  EXPECT_EQ(kavroTFLite_softmaxLayerGetLocalMemorySize(&f), 0);
  EXPECT_EQ(kavroTFLite_softmaxLayerDestroy(&inst, &local), 0);
  EXPECT_EQ(local, nullptr);
  // The first Destroy clears the pointer, and a second call on the null pointer must succeed as
  // well.
  EXPECT_EQ(kavroTFLite_softmaxLayerDestroy(&inst, &local), 0);
}

std::vector<int8_t> runInt8(std::vector<int32_t> shape, const std::vector<int8_t>& in, float beta = 1.0f,
                            float in_scale = 0.05f) {
  const ModelResult r = runModel(softmaxModel(shape, true, beta, true, in_scale), {testBytes(in)});
  // EXPECT is used because ASSERT returns without a value and so cannot compile in a function that
  // returns a vector.
  EXPECT_EQ(r.status, 0) << r.text;
  return r.as<int8_t>();
}

TEST(Softmax, Int8EdgeCases) {
  // A lone element has the full share, 256 of 256, which would be code 128; it is capped at 127.
  // Two equal codes get 128 each, code 0, and 256 equal codes get 1 each, code -127.
  EXPECT_EQ(runInt8({1}, {37}), std::vector<int8_t>{127});
  EXPECT_EQ(runInt8({2}, {-5, -5}), (std::vector<int8_t>{0, 0}));
  EXPECT_EQ(runInt8({256}, std::vector<int8_t>(256, 9)), std::vector<int8_t>(256, -127));
  // A difference of 127 codes at scale 0.5 is 63.5, past the table: weight 0.
  EXPECT_EQ(runInt8({2}, {127, 0}, 1.0f, 0.5f), (std::vector<int8_t>{127, -128}));
  // Each probability rounds to the nearest 1/256: six equal codes give 42.67 of
  // 256, so 43 (code -85), not 42. Cut off instead, every row would sum short
  // of one, and a product with the values (attention) drifts by many codes.
  EXPECT_EQ(runInt8({6}, std::vector<int8_t>(6, -3)), std::vector<int8_t>(6, -85));
  std::vector<int8_t> row(16);
  for (int i = 0; i < 16; ++i) row[i] = static_cast<int8_t>(i * 7 - 50);
  int32_t sum = 0;
  for (int8_t c : runInt8({16}, row, 1.0f, 0.1f)) sum += c + 128;
  // Each of the 16 codes may be off by half a unit from rounding, so the row's sum may miss 256 by
  // up to 8.
  EXPECT_NEAR(sum, 256, 8);
}

// The output range of the model (min and max) bounds the codes; a range
// lying wholly below the zero point's value saturates at -128 and never wraps
// to the top code.
TEST(Softmax, Int8OutputRangeSaturates) {
  Instance inst;
  kavro_quantize_param qi = quant(0.05f, 0);
  // Two rows; before the bounds o = 128, 128 and 255, 0.
  const std::vector<int8_t> in = {5, 5, 37, -100};
  // A bound turns into a code as value * 256 - 128: max 0.25 gives -64 and cuts the first three
  // codes, min 0.5 gives 0 and lifts the last one. Where max lies below min, as in the last case,
  // the upper bound wins and everything becomes -128.
  struct Case {
    float min, max;
    std::vector<int8_t> want;
  } cases[] = {
      {0.0f, 255.0f / 256, {0, 0, 127, -128}},
      {0.0f, -0.5f, {-128, -128, -128, -128}},
      {0.0f, -1e30f, {-128, -128, -128, -128}},
      {0.0f, 0.0f, {-128, -128, -128, -128}},
      {0.0f, 0.25f, {-64, -64, -64, -128}},
      {0.5f, 1.0f, {0, 0, 127, 0}},
      {-3.0f, 3.0f, {0, 0, 127, -128}},
      {2.0f, -2.0f, {-128, -128, -128, -128}},
  };
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(tflite::CreateSoftmaxOptions(fbb, 1.0f));
  const tflite::SoftmaxOptions* options = flatbuffers::GetRoot<tflite::SoftmaxOptions>(fbb.GetBufferPointer());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "min " << c.min << " max " << c.max);
    kavro_quantize_param qo = quant(1.0f / 256, -128);
    qo.min = c.min;
    qo.max = c.max;
    kavro_tensor tin = kernelTensor({2, 2}, KAVRO_TYPE_INT8, &qi), tout = kernelTensor({2, 2}, KAVRO_TYPE_INT8, &qo);
    void* local = nullptr;
    int32_t size = 0;
    ASSERT_EQ(kavroTFLite_softmaxLayerCreate(&inst, options, &tin, &tout, &local, &size), 0);
    // The output starts at 55, a value found in none of the expected rows, so an element that is
    // never written shows up.
    std::vector<int8_t> x = in, y(4, 55);
    tin.data = x.data();
    tout.data = y.data();
    EXPECT_EQ(kavroTFLite_softmaxLayer(&inst, options, &tout, &tin, local), 0) << inst.text;
    EXPECT_EQ(y, c.want);
    kavroTFLite_softmaxLayerDestroy(&inst, &local);
  }
}

// Each code is the rounded quotient of the row's table entries, bit for bit,
// whatever the row's length: long rows, rows of equal codes (sums that are
// multiples of the entries), both signs of beta, a wide and a narrow scale.
TEST(Softmax, Int8CodesAreTheExactRoundedQuotients) {
  Instance inst;
  std::mt19937 rng(11);
  for (float beta : {1.0f, -1.0f}) {
    for (float scale : {0.003f, 0.05f, 0.4f}) {
      for (int64_t length : {1, 2, 3, 6, 10, 255, 256, 1000, 5000}) {
        for (int32_t pattern = 0; pattern < 3; ++pattern) {
          SCOPED_TRACE(testing::Message() << "beta " << beta << " scale " << scale << " length " << length
                                          << " pattern " << pattern);
          kavro_quantize_param qi = quant(scale, 0), qo = quant(1.0f / 256, -128);
          const int32_t n = static_cast<int32_t>(length);
          kavro_tensor tin = kernelTensor({1, n}, KAVRO_TYPE_INT8, &qi);
          kavro_tensor tout = kernelTensor({1, n}, KAVRO_TYPE_INT8, &qo);
          flatbuffers::FlatBufferBuilder fbb;
          fbb.Finish(tflite::CreateSoftmaxOptions(fbb, beta));
          const auto* options = flatbuffers::GetRoot<tflite::SoftmaxOptions>(fbb.GetBufferPointer());
          void* local = nullptr;
          int32_t size = 0;
          ASSERT_EQ(kavroTFLite_softmaxLayerCreate(&inst, options, &tin, &tout, &local, &size), 0);
          std::vector<int8_t> x(static_cast<size_t>(length)), y(x.size());
          // Pattern 0 draws from all 256 codes, pattern 1 makes every code equal, and pattern 2
          // uses only 0, 1 and 2, giving many repeated maxima.
          for (auto& v : x) v = static_cast<int8_t>(pattern == 0 ? rng() : pattern == 1 ? 17 : rng() % 3);
          tin.data = x.data();
          tout.data = y.data();
          ASSERT_EQ(kavroTFLite_softmaxLayer(&inst, options, &tout, &tin, local), 0) << inst.text;
          const int64_t* T = static_cast<const int64_t*>(local) + 64;
          int32_t m = x[0];
          // With a negative beta the smallest code has the largest weight, so m is the minimum and
          // the difference is turned round. Either way the index into T stays between 0 and 255.
          for (int8_t v : x) m = beta < 0 ? std::min<int32_t>(m, v) : std::max<int32_t>(m, v);
          int64_t sum = 0;
          for (int8_t v : x) sum += T[beta < 0 ? v - m : m - v];
          for (size_t i = 0; i < x.size(); ++i) {
            // Adding half the sum before the integer division rounds to nearest. For six equal
            // codes this is (256 + 3) / 6 = 43 in units of T[0]. The numerator is about 2^40 plus
            // half of at most 5000 * 2^32, far below the int64 limit.
            const int64_t o = (T[beta < 0 ? x[i] - m : m - x[i]] * 256 + sum / 2) / sum;
            ASSERT_EQ(y[i], static_cast<int8_t>(std::min<int64_t>(o, 255) - 128)) << "at " << i;
          }
          kavroTFLite_softmaxLayerDestroy(&inst, &local);
        }
      }
    }
  }
}

TEST(Softmax, Int8AppliesBetaAndStaysWithinOneCode) {
  std::mt19937 rng(4);
  for (float beta : {1.0f, 0.5f, 3.0f, -1.0f}) {
    std::vector<int8_t> in(6 * 10);
    for (auto& v : in) v = static_cast<int8_t>(rng());
    const std::vector<int8_t> got = runInt8({6, 10}, in, beta);
    std::vector<float> dequantized(in.size());
    // The factor must equal runInt8's default in_scale, and the zero point is 0, so a plain
    // product recovers the real value.
    for (size_t i = 0; i < in.size(); ++i) dequantized[i] = in[i] * 0.05f;
    const std::vector<double> want = referenceSoftmax(dequantized, 10, beta);
    for (size_t i = 0; i < in.size(); ++i) {
      // Rounding comes before the limits, so a probability of 1 gives 256 - 128 = 128 and is then
      // cut to 127.
      const double code = std::min(127.0, std::max(-128.0, round(want[i] * 256.0) - 128.0));
      EXPECT_NEAR(got[i], code, 1.0) << "beta " << beta << " at " << i;
    }
  }
  // Beta folds into the input scale exactly: beta 0.5 at scale 0.05 is beta 1
  // at scale 0.025.
  std::vector<int8_t> in(40);
  for (auto& v : in) v = static_cast<int8_t>(rng());
  EXPECT_EQ(runInt8({4, 10}, in, 0.5f, 0.05f), runInt8({4, 10}, in, 1.0f, 0.025f));
}

TEST(Softmax, Refusals) {
  struct Case {
    const char* what;
    TestModel model;
    int32_t status;
    const char* text;
  };
  TestModel rank5 = softmaxModel({1, 1, 1, 2, 3}, false, 1.0f);
  TestModel zp = softmaxModel({4}, true, 1.0f, true, 0.05f, 0, 1.0f / 256, -127);
  // 0.004 is close to 1/256 = 0.00390625 but not equal, so a loosely compared scale would be
  // wrongly accepted.
  TestModel scale = softmaxModel({4}, true, 1.0f, true, 0.05f, 0, 0.004f, -128);
  TestModel mixed = softmaxModel({4}, true, 1.0f);
  // Only the output changes to float; the input stays int8, so the two types disagree.
  mixed.tensors[1] = tensor({4}, TensorType::FLOAT32, "out");
  TestModel int32 = softmaxModel({4}, false, 1.0f);
  int32.tensors[0].type = int32.tensors[1].type = TensorType::INT32;
  TestModel nan_beta = softmaxModel({4}, false, NAN);
  // The texts are compared whole, including the suffix with the operator's index and name.
  const Case cases[] = {
      {"rank 5", rank5, -5, "Unexpected tensor dim. (idx.0 operator.SOFTMAX)"},
      {"zero point", zp, -5, "softmax output quant zero point must be -128 (idx.0 operator.SOFTMAX)"},
      {"scale", scale, -5, "softmax output quant zero point must be 1.0f / 256.0f (idx.0 operator.SOFTMAX)"},
      {"types", mixed, -5, "DataType missmatch. (idx.0 operator.SOFTMAX)"},
      {"int32", int32, -5, "Unexpected DataType. (idx.0 operator.SOFTMAX)"},
      {"beta", nan_beta, -5, "softmax beta must be finite (idx.0 operator.SOFTMAX)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelResult r = runModel(c.model, {std::vector<uint8_t>(16, 0)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
}

}  // namespace
