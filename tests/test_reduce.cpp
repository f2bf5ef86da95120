// MEAN and SUM over every axis combination, with and without keep_dims,
// against straightforward loops; the mean kernels build by build; the SUM
// int8 truncation; the refusals with their texts.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "simd/mean_kernels.h"

namespace {

using tflite::TensorType;
using namespace cnn_test;

// Both codes run over the same groups from reduce(). They differ in what is done with a group's
// total, and in int8 also in rounding: MEAN rounds to nearest, SUM truncates.
constexpr int32_t kMean = static_cast<int32_t>(tflite::BuiltinOperator::MEAN);
constexpr int32_t kSum = static_cast<int32_t>(tflite::BuiltinOperator::SUM);

// The reference description of a reduction. groups has one entry per output element, in the order
// the output is stored, so groups[o] lists exactly the inputs that output o must combine. Float
// addition depends on order, which is why the visiting order is part of the contract.
struct Reduction {
  std::vector<int32_t> out_shape;
  std::vector<std::vector<int64_t>> groups;  // input offsets of each output, in visiting order
};

// Kept coordinates in row-major order, reduced ones row-major inside.
Reduction reduce(const std::vector<int32_t>& shape, const std::vector<int32_t>& axes, bool keep) {
  // Axes must lie in -R..R-1, because they index the flags below directly. A negative axis counts
  // from the end, and a repeated axis sets the same flag twice and so counts once.
  const int32_t R = static_cast<int32_t>(shape.size());
  std::vector<bool> reduced(R, false);
  for (int32_t a : axes) reduced[a < 0 ? a + R : a] = true;
  Reduction r;
  std::vector<int64_t> stride(R, 1);
  // Row-major strides in elements, built from the innermost dimension outwards: shape {2, 3, 4, 5}
  // gives 60, 20, 5, 1.
  for (int32_t d = R - 2; d >= 0; --d) stride[d] = stride[d + 1] * shape[d + 1];
  std::vector<int32_t> kept_dims, red_dims;
  for (int32_t d = 0; d < R; ++d) {
    (reduced[d] ? red_dims : kept_dims).push_back(d);
    // With keep a reduced dimension stays as extent 1, otherwise it disappears. Reducing
    // everything without keep therefore leaves an empty shape, which is rank 0 with one element.
    if (keep) r.out_shape.push_back(reduced[d] ? 1 : shape[d]);
    else if (!reduced[d]) r.out_shape.push_back(shape[d]);
  }
  // Lists the offsets reached by stepping through the given dimensions, the last one fastest. It
  // starts from the single offset 0, so an empty list of dimensions yields one offset rather than
  // none. That makes the empty axis set (groups of one input) and the full set (one group) work
  // without special cases.
  auto combos = [&](const std::vector<int32_t>& dims) {
    std::vector<int64_t> offsets{0};
    for (int32_t d : dims) {
      std::vector<int64_t> next;
      for (int64_t o : offsets)
        for (int32_t i = 0; i < shape[d]; ++i) next.push_back(o + i * stride[d]);
      offsets = next;
    }
    return offsets;
  };
  // The kept offset selects the output and the reduced offsets run inside it. Shape {2, 3} with
  // axis 1 gives bases 0 and 3, hence the groups {0, 1, 2} and {3, 4, 5}.
  for (int64_t base : combos(kept_dims)) {
    std::vector<int64_t> g;
    for (int64_t o : combos(red_dims)) g.push_back(base + o);
    r.groups.push_back(g);
  }
  return r;
}

// Builds a model with one reducer operator. The tensor order is fixed as 0 input, 1 output, 2
// axes, and tests that alter a finished model rely on those indexes. The scales and zero points
// matter only when int8 is set. The output shape comes from reduce(), so the axes passed here must
// be in range for the shape.
TestModel reduceModel(int32_t code, const std::vector<int32_t>& shape, const std::vector<int32_t>& axes, bool keep,
                      bool int8, float in_scale = 0.1f, int64_t in_zp = 3, float out_scale = 0.07f,
                      int64_t out_zp = -2) {
  TestModel m;
  const std::vector<int32_t> out = reduce(shape, axes, keep).out_shape;
  if (int8) m.tensors = {quantized(shape, in_scale, in_zp, "in"), quantized(out, out_scale, out_zp, "out")};
  else m.tensors = {tensor(shape, TensorType::FLOAT32, "in"), tensor(out, TensorType::FLOAT32, "out")};
  m.tensors.push_back(constant({static_cast<int32_t>(axes.size())}, TensorType::INT32, axes, "axes"));
  TestOperator op;
  op.builtin_code = code;
  // The operator reads tensors 0 and 2, but only 0 is a model input below, since the axes carry
  // constant data.
  op.inputs = {0, 2};
  op.outputs = {1};
  op.options_type = tflite::BuiltinOptions::ReducerOptions;
  // keep is captured by value because the lambda is stored in the operator and may run after this
  // function has returned.
  op.options = [keep](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateReducerOptions(b, keep).Union(); };
  m.operators = {op};
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

// Every subset of the axes of a rank-R input, in several spellings.
std::vector<std::vector<int32_t>> axisSets(int32_t R) {
  std::vector<std::vector<int32_t>> sets;
  // Each bit of the mask stands for one axis, so mask 0 gives the empty set and the last mask
  // reduces everything. Rank 4 yields 16 sets.
  for (int32_t mask = 0; mask < (1 << R); ++mask) {
    std::vector<int32_t> s;
    for (int32_t d = 0; d < R; ++d) {
      // The spelling is chosen per set, not per axis: in rank 4, mask 3 becomes {-4, -3} while
      // mask 5 stays {0, 2}.
      if (mask & (1 << d)) s.push_back(mask % 3 == 0 ? d - R : d);  // some negative
    }
    // Mask 1 becomes {0, 0}, and in rank 4 mask 6 becomes {-3, -2, -3}. A kernel that counted the
    // repeat would divide by too large a number.
    if (mask % 5 == 1 && !s.empty()) s.push_back(s[0]);  // a repeated axis counts once
    sets.push_back(s);
  }
  return sets;
}

// Scalar model of the int8 mean in fixed point with 32 fraction bits. The scale ratio is divided
// by the count once, and that multiplier is applied to the sum after the input zero points are
// removed. The product is held in int64, so the ratio must be moderate; meanCodeWide handles
// extreme scales.
int8_t meanCode(int64_t sum, int64_t count, float s_in, int64_t zp_in, float s_out, int64_t zp_out) {
  const double two32 = 4294967296.0;
  // The integer division truncates, which is part of the expected result. Equal scales and a count
  // of 3 give 1431655765, slightly less than a third of 2^32.
  const int64_t m = static_cast<int64_t>(round(static_cast<double>(s_in) / s_out * two32)) / count;
  // The bounds are the output codes -128 and 127 in the same fixed-point unit. The product with
  // s_out is taken in float and widened afterwards; doing it in double could move a bound and
  // break bit equality.
  const int64_t low = static_cast<int64_t>(floor(static_cast<double>((-128 - zp_out) * s_out) / s_out * two32));
  const int64_t high = static_cast<int64_t>(floor(static_cast<double>((127 - zp_out) * s_out) / s_out * two32));
  int64_t x = m * (sum - zp_in * count);
  x = std::max(x, low);
  x = std::min(x, high);
  // Adding half and shifting right floors the result, so halves go toward +infinity: 1.5 becomes 2
  // and -1.5 becomes -1. The zero point is added after rounding.
  const int64_t q = ((x + (INT64_C(1) << 31)) >> 32) + zp_out;
  return static_cast<int8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, q)));
}

// Scalar model of the int8 sum, computed in single precision in exactly this order. Truncation
// toward zero happens after the zero point is added, so it acts on the code and not on the real
// value: -1.5 with zero point 10 is 8.5 and gives code 8.
int8_t sumCode(int64_t sum, int64_t count, float s_in, int64_t zp_in, float s_out, int64_t zp_out) {
  const float v = (static_cast<float>(sum - count * zp_in) * s_in) / s_out + static_cast<float>(zp_out);
  // The limits are tested before the cast because converting a float that does not fit the integer
  // type is undefined.
  if (v >= 127.0f) return 127;
  if (v <= -128.0f) return -128;
  return static_cast<int8_t>(static_cast<int32_t>(v));
}

TEST(Reduce, FloatEveryAxisCombination) {
  // The shapes cover ranks 4, 2 and 1, and one has an extent of 1 in the middle, where reducing
  // the axis changes the shape but adds no further terms.
  const std::vector<std::vector<int32_t>> shapes = {{2, 3, 4, 5}, {3, 7}, {6}, {2, 1, 9, 3}};
  uint32_t seed = 1;
  for (const auto& shape : shapes) {
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(seed++);
    std::vector<float> in(n);
    for (float& v : in) v = std::uniform_real_distribution<float>(-3, 3)(rng);
    for (const auto& axes : axisSets(static_cast<int32_t>(shape.size()))) {
      for (bool keep : {false, true}) {
        const Reduction red = reduce(shape, axes, keep);
        for (int32_t code : {kMean, kSum}) {
          SCOPED_TRACE("rank " + std::to_string(shape.size()) + " axes " + std::to_string(axes.size()) +
                       (keep ? " keep" : "") + (code == kSum ? " SUM" : " MEAN"));
          const ModelResult r = runModel(reduceModel(code, shape, axes, keep, false), {testBytes(in)});
          ASSERT_EQ(r.status, 0) << r.text;
          EXPECT_EQ(r.shape, red.out_shape);
          const std::vector<float> got = r.as<float>();
          ASSERT_EQ(got.size(), red.groups.size());
          for (size_t o = 0; o < got.size(); ++o) {
            // Two totals are kept: seq adds in float in visiting order and must match SUM bit for
            // bit, while exact adds in double and serves as the reference for MEAN.
            float seq = 0.0f;
            double exact = 0;
            for (int64_t i : red.groups[o]) {
              seq += in[i];
              exact += in[i];
            }
            if (code == kSum) {
              EXPECT_EQ(got[o], seq) << o;  // strictly sequential
            } else {
              const double mean = exact / red.groups[o].size();
              // MEAN may add in a different order, so it is held to a tolerance. The absolute part
              // is needed when the mean is close to zero, where a purely relative limit would
              // shrink to almost nothing.
              EXPECT_NEAR(got[o], mean, 1e-6 + 1e-6 * fabs(mean)) << o;
            }
          }
        }
      }
    }
  }
}

TEST(Reduce, Int8EveryAxisCombinationInEveryBuild) {
  // The words go from every feature bit set down to none. The expected codes do not depend on the
  // word, so any difference between the runs is a failure.
  const uint32_t feature_words[] = {0xffffffffu, KAVRO_TFLITE_CPU_FEATURE_AVX | KAVRO_TFLITE_CPU_FEATURE_SSE42 |
                                                     KAVRO_TFLITE_CPU_FEATURE_SSE2,
                                    KAVRO_TFLITE_CPU_FEATURE_SSE42 | KAVRO_TFLITE_CPU_FEATURE_SSE2, 0};
  const std::vector<int32_t> shape = {2, 3, 4, 5};
  std::mt19937 rng(11);
  std::vector<int8_t> in(120);
  for (int8_t& v : in) v = static_cast<int8_t>(rng());
  struct Quant {
    float s_in;
    int64_t zp_in;
    float s_out;
    int64_t zp_out;
  };
  // The first ratio is above 1, so large means reach the clamp. The second is exactly 1 with zero
  // points of 0, which isolates rounding. The third is below 1 with the input zero point at the
  // edge of int8.
  for (const Quant& q : {Quant{0.1f, 3, 0.07f, -2}, Quant{0.5f, 0, 0.5f, 0}, Quant{0.02f, -128, 0.3f, 10}}) {
    for (const auto& axes : axisSets(4)) {
      for (bool keep : {false, true}) {
        const Reduction red = reduce(shape, axes, keep);
        std::vector<int8_t> want_mean, want_sum;
        // One integer sum per group serves both models, since MEAN and SUM differ only in how they
        // turn it into a code.
        for (const auto& g : red.groups) {
          int64_t s = 0;
          for (int64_t i : g) s += in[i];
          want_mean.push_back(meanCode(s, static_cast<int64_t>(g.size()), q.s_in, q.zp_in, q.s_out, q.zp_out));
          want_sum.push_back(sumCode(s, static_cast<int64_t>(g.size()), q.s_in, q.zp_in, q.s_out, q.zp_out));
        }
        for (uint32_t features : feature_words) {
          Options o;
          o.cpu_features = features;
          const ModelResult m = runModel(reduceModel(kMean, shape, axes, keep, true, q.s_in, q.zp_in, q.s_out, q.zp_out),
                                 {testBytes(in)}, o);
          ASSERT_EQ(m.status, 0) << m.text;
          EXPECT_EQ(m.as<int8_t>(), want_mean) << "features " << features;
        }
        // SUM runs once with default options, outside the loop over the feature words.
        const ModelResult s = runModel(reduceModel(kSum, shape, axes, keep, true, q.s_in, q.zp_in, q.s_out, q.zp_out),
                               {testBytes(in)});
        ASSERT_EQ(s.status, 0) << s.text;
        EXPECT_EQ(s.as<int8_t>(), want_sum);
      }
    }
  }
}

TEST(Reduce, WorkedExamples) {
  // MEAN int8 with equal quantization: halves toward +infinity.
  auto mean8 = [](std::vector<int8_t> codes) {
    const int32_t n = static_cast<int32_t>(codes.size());
    const ModelResult r = runModel(reduceModel(kMean, {1, n}, {1}, false, true, 0.1f, 0, 0.1f, 0), {testBytes(codes)});
    EXPECT_EQ(r.status, 0) << r.text;
    // at() throws on an empty vector, so a run without output ends the test instead of reading
    // past the end.
    return r.as<int8_t>().at(0);
  };
  // With a count of 2 the multiplier is 2^31. The sum 3 gives 1.5 in units of 2^32, adding half
  // makes 2.0, and the shift yields 2. For {-1, -2} the value is -1.5 + 0.5, which is -1.
  EXPECT_EQ(mean8({1, 2}), 2);
  EXPECT_EQ(mean8({-1, -2}), -1);
  // One third plus a half stays below 1 and floors to 0. In the next case two thirds plus a half
  // passes 1 and gives 1.
  EXPECT_EQ(mean8({0, 0, 1}), 0);
  EXPECT_EQ(mean8({0, 1, 1}), 1);
  // SUM int8 truncates: 1.5 -> 1 and -1.5 -> -1.
  auto sum8 = [](std::vector<int8_t> codes) {
    const ModelResult r = runModel(reduceModel(kSum, {2}, {0}, false, true, 0.5f, 0, 1.0f, 0), {testBytes(codes)});
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_TRUE(r.shape.empty());  // all dims reduced: rank 0
    return r.as<int8_t>().at(0);
  };
  EXPECT_EQ(sum8({1, 2}), 1);
  EXPECT_EQ(sum8({-1, -2}), -1);
  // 254 x 0.5 is 127, exactly on the upper limit, where the clamp and the plain conversion agree.
  EXPECT_EQ(sum8({127, 127}), 127);
  // Empty axes: SUM copies floats, -0.0 becoming +0.0.
  const ModelResult e = runModel(reduceModel(kSum, {3}, {}, false, false), {testBytes(std::vector<float>{-0.0f, 1, 2})});
  ASSERT_EQ(e.status, 0) << e.text;
  // The sign bit is tested because -0.0 == 0.0 compares equal. A sum that starts at +0.0 and adds
  // -0.0 is +0.0, whereas a plain copy of the input would keep the sign.
  EXPECT_FALSE(signbit(e.as<float>()[0]));
  EXPECT_EQ(e.shape, std::vector<int32_t>{3});
  // A rank-0 axes tensor names one axis, as converters write it.
  TestModel scalar_axis = reduceModel(kSum, {2, 3}, {1}, true, false);
  // Only the shape is emptied. The tensor keeps its one int32 of data, so it still names axis 1.
  scalar_axis.tensors[2].shape = {};
  const ModelResult s = runModel(scalar_axis, {testBytes(std::vector<float>{1, 2, 3, 4, 5, 6})});
  ASSERT_EQ(s.status, 0) << s.text;
  EXPECT_EQ(s.shape, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(s.as<float>(), (std::vector<float>{6, 15}));
}

// The float lanes of the portable build when the innermost axis is reduced:
// positions 0..3 of each run in four lanes, the rest into a separate sum.
TEST(MeanKernels, FloatLanesOfTheReferenceBuild) {
  // The kernels are called directly here, without building a model, so the tensors and axes are
  // described by hand.
  kavro_instance inst{};
  std::mt19937 rng(3);
  std::vector<float> in(2 * 3 * 6);
  for (float& v : in) v = std::uniform_real_distribution<float>(-100, 100)(rng);
  kavro_tensor ti = kernelTensor({2, 3, 6}, KAVRO_TYPE_FLOAT32);
  kavro_tensor to = kernelTensor({2}, KAVRO_TYPE_FLOAT32);
  // The axes are given in descending order, so the kernel must not depend on sorted input. Their
  // number comes from the shape of ta. Together they reduce 3 x 6 values into each of the two
  // outputs.
  const int32_t axes[2] = {2, 1};
  kavro_tensor ta = kernelTensor({2}, KAVRO_TYPE_INT32);
  float out[2];
  kavroTFLite_meanLayerFloat32_no_simd(&inst, out, &to, in.data(), &ti, axes, &ta);
  for (int b = 0; b < 2; ++b) {
    // The lanes and the tail are set up once per output and carry over from row to row. Resetting
    // them per row would add the same numbers in a different order and could change the last bits.
    float lane[4] = {0, 0, 0, 0}, tail = 0;
    for (int r = 0; r < 3; ++r)
      for (int p = 0; p < 6; ++p) {
        const float v = in[(b * 3 + r) * 6 + p];
        if (p < 4) lane[p] += v;
        else tail += v;
      }
    // The comparison is exact, so the expression has to keep this order: lanes 0 and 2, lanes 1
    // and 3, then their total added to the tail. Multiplying by the reciprocal of 18 can also
    // differ from dividing by 18.
    EXPECT_EQ(out[b], (tail + ((lane[0] + lane[2]) + (lane[1] + lane[3]))) * (1.0f / 18.0f));
  }
  // SSE2 folds like the reference; the int8 kernel is exact in every build.
  const std::vector<int8_t> codes = {5, -7, 100, -128, 127, 3, 9, 9, -1, 0, 44, 12};
  // Input and output share one quantization, so the scale ratio is 1. By the formula in meanCode
  // the first row sums to -30, less 4 zero points is -34, a quarter of that is -8.5, which rounds
  // to -8, and adding the zero point gives -7.
  kavro_quantize_param q = quant(0.1f, 1);
  kavro_tensor t8 = kernelTensor({3, 4}, KAVRO_TYPE_INT8, &q), o8 = kernelTensor({3}, KAVRO_TYPE_INT8, &q);
  const int32_t last[1] = {-1};
  kavro_tensor t1 = kernelTensor({1}, KAVRO_TYPE_INT32);
  int8_t want[3];
  kavroTFLite_meanLayerInt8_no_simd(&inst, want, &o8, codes.data(), &t8, last, &t1);
// Expands to one block per instruction set. The name is pasted into the kernel names and also
// turned into text for the runnable check and the messages. The check has to come first, as
// executing instructions the CPU lacks would end the process. Float results are held to a
// tolerance except for sse2, which must match exactly.
#define KAVRO_TEST_MEAN_BUILD(isa)                                                            \
  if (buildRunnable(#isa)) {                                                                  \
    int8_t got[3];                                                                            \
    kavroTFLite_meanLayerInt8_##isa(&inst, got, &o8, codes.data(), &t8, last, &t1);           \
    EXPECT_EQ(std::vector<int8_t>(got, got + 3), std::vector<int8_t>(want, want + 3)) << #isa; \
    float f[2];                                                                               \
    kavroTFLite_meanLayerFloat32_##isa(&inst, f, &to, in.data(), &ti, axes, &ta);             \
    EXPECT_NEAR(f[0], out[0], 1e-5) << #isa;                                                  \
    if (std::string(#isa) == "sse2") {                                                        \
      EXPECT_EQ(f[0], out[0]);                                                                \
    }                                                                                         \
  }
  KAVRO_FOR_EACH_ISA(KAVRO_TEST_MEAN_BUILD)
#undef KAVRO_TEST_MEAN_BUILD
}

// The cases start from models that differ from an accepted one in one respect, so the status and
// text can be tied to that respect.
TEST(Reduce, Refusals) {
  struct Case {
    const char* what;
    TestModel model;
    int32_t status;
    const char* text;
  };
  TestModel sum64 = reduceModel(kSum, {2, 3}, {1}, false, false);
  sum64.tensors[2] = constant({1}, TensorType::INT64, std::vector<int64_t>{1}, "axes");
  TestModel mean64 = reduceModel(kMean, {2, 3}, {1}, false, false);
  mean64.tensors[2] = constant({1}, TensorType::INT64, std::vector<int64_t>{1}, "axes");
  TestModel dynamic = reduceModel(kMean, {2, 3}, {1}, false, false);
  // Clearing the data makes the axes non-constant. Tensor 2 is then listed as a model input as
  // well, so that its values have a source at run time.
  dynamic.tensors[2].data.clear();
  dynamic.inputs = {0, 2};
  TestModel out_of_range = reduceModel(kSum, {2, 3}, {1}, false, false);
  // Valid axes for rank 2 are -2..1, so 2 and -3 are the nearest values outside. They are patched
  // into the finished model because reduce() would index its flags with them.
  out_of_range.tensors[2].data = testBytes(std::vector<int32_t>{2});
  TestModel negative = reduceModel(kMean, {2, 3}, {1}, false, false);
  negative.tensors[2].data = testBytes(std::vector<int32_t>{-3});
  TestModel rank5 = reduceModel(kMean, {1, 2, 1, 2, 2}, {1}, false, false);
  TestModel mixed = reduceModel(kSum, {2, 3}, {1}, false, true);
  mixed.tensors[1] = tensor({2}, TensorType::FLOAT32, "out");
  TestModel int32 = reduceModel(kMean, {2, 3}, {1}, false, false);
  // Both types change together; changing only one would make the input and output types differ,
  // which is the separate case called mixed.
  int32.tensors[0].type = int32.tensors[1].type = TensorType::INT32;
  const Case cases[] = {
      {"SUM int64 axes", sum64, -5, "Unexpected DataType(int32 - axis). (idx.0 operator.SUM)"},
      {"MEAN int64 axes", mean64, -5, "Unexpected DataType(int32 - axis). (idx.0 operator.MEAN)"},
      {"non-constant axes", dynamic, -5, "Currently not support dynamic shape. (idx.0 operator.MEAN)"},
      {"axis past the rank", out_of_range, -5, "Unexpected tensor dim. (idx.0 operator.SUM)"},
      {"axis before the rank", negative, -5, "Unexpected tensor dim. (idx.0 operator.MEAN)"},
      {"rank 5", rank5, -5, "Unexpected tensor dim. (idx.0 operator.MEAN)"},
      {"types", mixed, -5, "DataType missmatch. (idx.0 operator.SUM)"},
      {"int32", int32, -5, "Unexpected DataType. (idx.0 operator.MEAN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same two buffers serve all cases. 64 bytes cover the largest input, 8 floats in the rank
    // 5 model, and the second buffer is for the model that takes its axes as an input.
    const ModelResult r = runModel(c.model, {std::vector<uint8_t>(64, 0), std::vector<uint8_t>(8, 0)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
}


// The int8 mean as the walk computes it: the product in 128 bits, every
// double conversion saturated, so that extreme scales have a model too.
int64_t saturatedInt64(double v) {
  // NaN is the one value that differs from itself. The upper literal rounds to 2^63 as a double,
  // so >= catches the first value that does not fit, and the cast at the end only sees values in
  // range.
  if (!(v == v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Follows the same steps as meanCode but survives scales such as 3.0e30 over 1.0e-30. There the
// multiplier saturates at INT64_MAX before the division by the count, and its product with the sum
// needs more than 64 bits. In the opposite direction the multiplier rounds to 0 and the result is
// the output zero point.
int8_t meanCodeWide(int64_t sum, int64_t count, float s_in, int64_t zp_in, float s_out, int64_t zp_out) {
  const double two32 = 4294967296.0;
  const int64_t m = saturatedInt64(round(static_cast<double>(s_in) / static_cast<double>(s_out) * two32)) / count;
  const float qmin = (-128 - zp_out) * s_out, qmax = (127 - zp_out) * s_out;
  const int64_t low = saturatedInt64(floor(static_cast<double>(qmin) / static_cast<double>(s_out) * two32));
  const int64_t high = saturatedInt64(floor(static_cast<double>(qmax) / static_cast<double>(s_out) * two32));
  __int128 x = static_cast<__int128>(m) * (sum - zp_in * count);
  // Clamping happens while the value is still 128 bits wide. Only afterwards is the shifted
  // quotient sure to fit the int64 it is cast to.
  if (x < low) x = low;
  if (x > high) x = high;
  const int64_t q = static_cast<int64_t>((x + (static_cast<__int128>(1) << 31)) >> 32) + zp_out;
  return static_cast<int8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, q)));
}

// Spatial means over channels last (whole rows into accumulators, channel
// counts across the accumulator block and off the vector widths, split over
// the pool by channels), other
// adjacent and non-adjacent axes, keep_dims both ways, ordinary and extreme
// quantizations: int8 bit for bit with the walk in every build and memory
// mode; float exactly the sequential sum wherever no reduced run is
// contiguous.
TEST(Reduce, BlockedMeansMatchTheWalkInEveryBuild) {
  const uint32_t feature_words[] = {0xffffffffu,
                                    KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_AVX |
                                        KAVRO_TFLITE_CPU_FEATURE_SSE42 | KAVRO_TFLITE_CPU_FEATURE_SSE2,
                                    KAVRO_TFLITE_CPU_FEATURE_AVX | KAVRO_TFLITE_CPU_FEATURE_SSE42 |
                                        KAVRO_TFLITE_CPU_FEATURE_SSE2,
                                    KAVRO_TFLITE_CPU_FEATURE_SSE2, 0};
  struct Case {
    std::vector<int32_t> shape;
    std::vector<int32_t> axes;
  };
  const Case cases[] = {
      {{1, 7, 7, 1027}, {1, 2}}, {{2, 3, 3, 300}, {1, 2}}, {{1, 1, 1, 17}, {1, 2}}, {{3, 5, 1, 33}, {1}},
      {{2, 4, 5, 3}, {2}},       {{2, 6, 5, 7}, {0, 1}},   {{4, 3, 250}, {1}},       {{3, 2, 5, 4}, {1, 2, 3}},
      {{2, 3, 4, 5}, {1, 3}},    {{5, 70}, {0}},           {{3, 300}, {1}},
      // Large enough to go over the pool in ranges of channels, two images.
      {{2, 14, 14, 200}, {1, 2}},
  };
  struct Quant {
    float s_in;
    int64_t zp_in;
    float s_out;
    int64_t zp_out;
  };
  const Quant quants[] = {{0.1f, 3, 0.07f, -2},   {0.02f, -128, 0.3f, 10},  {0.5f, 127, 0.5f, -128},
                          {3.0e30f, 5, 1.0e-30f, 0}, {1.0e-30f, -7, 3.0e30f, 127}, {0.9f, 0, 1.0e-6f, 100}};
  uint32_t seed = 5;
  for (const Case& c : cases) {
    size_t n = 1;
    for (int32_t d : c.shape) n *= static_cast<size_t>(d);
    std::mt19937 rng(seed++);
    std::vector<int8_t> codes(n);
    for (int8_t& v : codes) v = static_cast<int8_t>(rng());
    std::vector<float> values(n);
    for (float& v : values) v = std::uniform_real_distribution<float>(-50, 50)(rng);
    const int32_t R = static_cast<int32_t>(c.shape.size());
    // Reducing an innermost axis longer than 1 makes contiguous runs, which a kernel may add in
    // lanes. With extent 1 there is no run, so the order is still sequential. The search for R - 1
    // works because the axes in the cases are written as non-negative numbers.
    const bool last_reduced =
        std::find(c.axes.begin(), c.axes.end(), R - 1) != c.axes.end() && c.shape[R - 1] > 1;
    for (bool keep : {false, true}) {
      const Reduction red = reduce(c.shape, c.axes, keep);
      SCOPED_TRACE("shape " + std::to_string(c.shape.back()) + " axes " + std::to_string(c.axes.size()) +
                   (keep ? " keep" : ""));
      for (int32_t memory_mode : {0, 1}) {
        Options o;
        o.memory_mode = memory_mode;
        const ModelResult f = runModel(reduceModel(kMean, c.shape, c.axes, keep, false), {testBytes(values)}, o);
        ASSERT_EQ(f.status, 0) << f.text;
        const std::vector<float> got = f.as<float>();
        ASSERT_EQ(got.size(), red.groups.size());
        for (size_t i = 0; i < got.size(); ++i) {
          float seq = 0.0f;
          for (int64_t k : red.groups[i]) seq += values[k];
          // The sum is multiplied by a rounded reciprocal, not divided by the count. The two can
          // differ in the last bit, and the check below is exact when no run is contiguous.
          const float want = seq * (1.0f / static_cast<float>(red.groups[i].size()));
          if (last_reduced) EXPECT_NEAR(got[i], want, 1e-4f + 1e-5f * fabsf(want)) << i;
          else EXPECT_EQ(got[i], want) << i;
        }
      }
      for (const Quant& q : quants) {
        std::vector<int8_t> want;
        for (const auto& g : red.groups) {
          int64_t s = 0;
          for (int64_t k : g) s += codes[k];
          want.push_back(meanCodeWide(s, static_cast<int64_t>(g.size()), q.s_in, q.zp_in, q.s_out, q.zp_out));
        }
        // The expected codes are computed once per quantization and compared over 5 feature words
        // and 2 memory modes, so neither setting may change a single code.
        for (uint32_t features : feature_words) {
          for (int32_t memory_mode : {0, 1}) {
            Options o;
            o.cpu_features = features;
            o.memory_mode = memory_mode;
            const ModelResult m = runModel(
                reduceModel(kMean, c.shape, c.axes, keep, true, q.s_in, q.zp_in, q.s_out, q.zp_out),
                {testBytes(codes)}, o);
            ASSERT_EQ(m.status, 0) << m.text;
            EXPECT_EQ(m.as<int8_t>(), want) << "features " << features << " scale " << q.s_in << " mode "
                                            << memory_mode;
          }
        }
      }
    }
  }
}

}  // namespace
