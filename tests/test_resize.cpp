// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR: the worked values of the
// coordinate and interpolation formulas, the int8 resizes by 2, 4 and 8 on
// the depthwise convolution against the interpolation loops (every
// environment, memory mode and runnable kernel build), the size tensors that
// allocation refuses, and the int8 nearest resize between two quantizations.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "layers/convolution.h"
#include "layers/resize.h"
#include "simd/conv_int8_kernels.h"
#include "simd/depthwise_int8_kernels.h"

namespace {

using tflite::TensorType;
using namespace cnn_test;

// The schema enum is cast once here because the case code is kept as a plain int32_t, in the
// resize case as well as in the loops that run a test over both operators.
constexpr int32_t kBilinear = static_cast<int32_t>(tflite::BuiltinOperator::RESIZE_BILINEAR);
constexpr int32_t kNearest = static_cast<int32_t>(tflite::BuiltinOperator::RESIZE_NEAREST_NEIGHBOR);

// One resize case, read by the model builder and by the direct calls of the loops. Only the output
// height and width are given, since batch and channels carry over from the input shape.
struct Resize {
  int32_t code = kBilinear;
  std::vector<int32_t> in;  // N, H, W, C
  int32_t out_h = 0, out_w = 0;
  bool align = false, hp = false;
};

// Input 0 the image, input 1 the constant size (or, with size_as_input, a
// second graph input), output 2. Int8 tensors carry the given quantizations.
TestModel resizeModel(const Resize& r, bool int8, std::vector<int32_t> size_values = {}, bool size_as_input = false,
                      float out_scale = 0.05f, int64_t out_zp = 3) {
  // An empty list means the size the case asks for. A given list replaces only the values of the
  // size tensor: the declared output shape below still follows the case, so a refused size such as
  // {0, 4} never reaches the output tensor's own shape.
  if (size_values.empty()) size_values = {r.out_h, r.out_w};
  const std::vector<int32_t> out = {r.in[0], r.out_h, r.out_w, r.in[3]};
  TestModel m;
  // The tensor is as long as the value list, so three values make a size tensor of shape {3}. As a
  // graph input it takes only that length; the values themselves do not enter the model.
  TestTensor size = size_as_input ? tensor({static_cast<int32_t>(size_values.size())}, TensorType::INT32, "size")
                                  : constant({static_cast<int32_t>(size_values.size())}, TensorType::INT32,
                                             size_values, "size");
  if (int8) {
    // The input is fixed at scale 0.05 and zero point 3, which are also the output's defaults. A
    // caller that changes either output argument therefore asks for a resize between two
    // quantizations.
    m.tensors = {quantized(r.in, 0.05f, 3, "in"), size, quantized(out, out_scale, out_zp, "out")};
  } else {
    m.tensors = {tensor(r.in, TensorType::FLOAT32, "in"), size, tensor(out, TensorType::FLOAT32, "out")};
  }
  TestOperator op;
  op.builtin_code = r.code;
  op.inputs = {0, 1};
  op.outputs = {2};
  // The flags are copied into locals so that the option lambdas capture values. They are stored in
  // the returned model and can run after the case behind the reference is gone.
  const bool align = r.align, hp = r.hp;
  if (r.code == kBilinear) {
    op.options_type = tflite::BuiltinOptions::ResizeBilinearOptions;
    op.options = [align, hp](flatbuffers::FlatBufferBuilder& b) {
      return tflite::CreateResizeBilinearOptions(b, align, hp).Union();
    };
  } else {
    op.options_type = tflite::BuiltinOptions::ResizeNearestNeighborOptions;
    op.options = [align, hp](flatbuffers::FlatBufferBuilder& b) {
      return tflite::CreateResizeNearestNeighborOptions(b, align, hp).Union();
    };
  }
  m.operators = {op};
  // A size passed as input has to be listed as a graph input too, in the order image then size.
  m.inputs = size_as_input ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{0};
  m.outputs = {2};
  return m;
}

// Codes over the full int8 range, reproducible from the seed, so that a failing case gives the
// same input on the next run.
std::vector<int8_t> randomCodes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // The distribution draws int32_t because the standard does not define uniform_int_distribution
  // for 8-bit types; both bounds are inclusive, so the cast loses nothing.
  std::uniform_int_distribution<int32_t> dist(-128, 127);
  std::vector<int8_t> v(n);
  for (int8_t& x : v) x = static_cast<int8_t>(dist(rng));
  return v;
}

// The interpolation loops on the same input, for the int8 comparisons.
std::vector<int8_t> loopsInt8(const Resize& r, const std::vector<int8_t>& in) {
  kavro_tensor it = kernelTensor(r.in, KAVRO_TYPE_INT8);
  kavro_tensor ot = kernelTensor({r.in[0], r.out_h, r.out_w, r.in[3]}, KAVRO_TYPE_INT8);
  std::vector<int8_t> out(count({r.in[0], r.out_h, r.out_w, r.in[3]}));
  kavroTFLite_resizeBilinearInt8(out.data(), &ot, in.data(), &it, r.align, r.hp);
  return out;
}

// Input index for each output position along one axis. The scale is computed once per axis and
// each position is mapped from it independently, so no rounding error accumulates from one
// position to the next.
std::vector<int32_t> nearestIndices(int32_t n_in, int32_t n_out, bool align, bool hp) {
  const int64_t scale = kavroTFLite_resizeScale(n_in, n_out, align);
  std::vector<int32_t> v;
  for (int32_t o = 0; o < n_out; ++o) v.push_back(kavroTFLite_resizeNearestIndex(scale, o, n_in, align, hp));
  return v;
}

// ---- Worked values ---------------------------------------------------------------

TEST(Resize, CoordinateScalesAreFloat32) {
  // 2/3 rounds up in float32: its 32.32 scale sits above two thirds, which is
  // what moves the middle nearest position of 2 -> 3 to index 1.
  EXPECT_EQ(kavroTFLite_resizeScale(2, 3, 0), INT64_C(2863311616));
  // In double precision the product is cut to 2863311530, which is 86 below the float32 value.
  // This line fails if the quotient is ever computed in double.
  EXPECT_NE(kavroTFLite_resizeScale(2, 3, 0), static_cast<int64_t>(2.0 / 3.0 * 4294967296.0));
  // 8 / 16 is a power of two and exact in float32, so the scale is exactly half of 2^32.
  EXPECT_EQ(kavroTFLite_resizeScale(8, 16, 0), INT64_C(1) << 31);
  EXPECT_EQ(kavroTFLite_resizeScale(2, 4, 1), INT64_C(1431655808));  // (float)(1/3) * 2^32
  // One output position with align_corners: no finite quotient, position 0.
  EXPECT_EQ(kavroTFLite_resizeScale(5, 1, 1), 0);
  // Here the quotient is 0 / 0 instead of 4 / 0; both have to come back as scale 0, so that the
  // single output reads input position 0.
  EXPECT_EQ(kavroTFLite_resizeScale(1, 1, 1), 0);
}

TEST(Resize, NearestWorkedIndices) {
  // Case 3 to 6 with both flags: the scale is 2 / 5 = 0.4, and (o + 0.5) * 0.4 gives 0.2, 0.6,
  // 1.0, 1.4, 1.8, 2.2. Adding 0.5 and flooring yields 0, 1, 1, 1, 2, 2. Case 8 to 3 with
  // half-pixel centres: 1.33, 4.0 and 6.67 floor to 1, 4, 6.
  const struct {
    int32_t n_in, n_out;
    bool align, hp;
    std::vector<int32_t> want;
  } cases[] = {
      {2, 3, false, false, {0, 0, 1}},
      {2, 3, false, true, {0, 1, 1}},
      {2, 4, true, false, {0, 0, 1, 1}},
      {2, 4, false, false, {0, 0, 1, 1}},
      {5, 1, true, false, {0}},
      {3, 6, true, true, {0, 1, 1, 1, 2, 2}},  // both offsets apply
      {8, 3, false, true, {1, 4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_in) + " -> " + std::to_string(c.n_out) + " align " + std::to_string(c.align) +
                 " hp " + std::to_string(c.hp));
    EXPECT_EQ(nearestIndices(c.n_in, c.n_out, c.align, c.hp), c.want);
  }
}

TEST(Resize, BilinearWorkedValues) {
  // Float [0, 1] to 4 columns without options: the last two sources clamp.
  {
    // The column scale is 0.5, so the sources are 0, 0.5, 1 and 1.5. For the last two the right
    // neighbour would be column 2, which does not exist, and both read column 1.
    const Resize r{kBilinear, {1, 1, 2, 1}, 1, 4, false, false};
    const ModelResult got = runModel(resizeModel(r, false), {testBytes(std::vector<float>{0.0f, 1.0f})});
    ASSERT_EQ(got.status, 0) << got.text;
    EXPECT_EQ(got.as<float>(), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  }
  // Int8 -128, 127 the same way: the midpoint -0.5 becomes 0.
  {
    // Only the width doubles while the height stays 1. The factors differ between the axes, so
    // this goes through the interpolation loops and the result can be stated exactly.
    const Resize r{kBilinear, {1, 1, 2, 1}, 1, 4, false, false};
    const ModelResult got = runModel(resizeModel(r, true, {}, false, 0.05f, 3),
                                     {testBytes(std::vector<int8_t>{-128, 127})});
    ASSERT_EQ(got.status, 0) << got.text;
    EXPECT_EQ(got.as<int8_t>(), (std::vector<int8_t>{-128, 0, 127, 127}));
  }
  // Half-pixel x3 (not a convolution factor): column 0 maps below 0 and
  // clamps to input column 0; align_corners with one output reads index 0.
  const kavro_resize_tap t0 = kavroTFLite_resizeBilinearTap(kavroTFLite_resizeScale(2, 6, 0), 0, 2, 0, 1);
  // Position 0 maps to 0.5 / 3 - 0.5 = -0.33. The clamp has to cover the fraction as well as the
  // index; a leftover fraction would blend column 1 into the edge.
  EXPECT_EQ(t0.i0, 0);
  EXPECT_EQ(t0.fraction, 0);
  const kavro_resize_tap one = kavroTFLite_resizeBilinearTap(kavroTFLite_resizeScale(7, 1, 1), 0, 7, 1, 1);
  EXPECT_EQ(one.i0, 0);
  // The second tap still names the next input position, but with fraction 0 it carries no weight.
  EXPECT_EQ(one.i1, 1);
  EXPECT_EQ(one.fraction, 0);
  // align_corners ignores half_pixel_centers.
  for (int32_t o = 0; o < 5; ++o) {
    // The scale is (3 - 1) / (5 - 1) = 0.5, giving positions 0, 0.5, 1, 1.5 and 2. Setting the
    // half-pixel flag must not shift them, unlike in the nearest formula, where both offsets
    // apply.
    const int64_t s = kavroTFLite_resizeScale(3, 5, 1);
    const kavro_resize_tap a = kavroTFLite_resizeBilinearTap(s, o, 3, 1, 0);
    const kavro_resize_tap b = kavroTFLite_resizeBilinearTap(s, o, 3, 1, 1);
    EXPECT_EQ(a.i0, b.i0);
    EXPECT_EQ(a.fraction, b.fraction);
  }
  // 15-bit fractions: 1 -> 4 quarters, and half-pixel x2 gives 0.25 / 0.75.
  const int64_t quarter = kavroTFLite_resizeScale(1, 4, 0);
  // A quarter times 4 is a step of exactly 1.0, so output 1 falls on an input position and nothing
  // is left for the fraction.
  EXPECT_EQ(kavroTFLite_resizeBilinearTap(quarter * 4, 1, 4, 0, 0).fraction, 0);
  // Output 1 at scale 0.25 sits at 0.25, and 0.25 * 32768 = 8192.
  EXPECT_EQ(kavroTFLite_resizeBilinearTap(kavroTFLite_resizeScale(4, 16, 0), 1, 4, 0, 0).fraction, 8192);
  // Half-pixel by 2: (1 + 0.5) * 0.5 - 0.5 = 0.25, again 8192.
  EXPECT_EQ(kavroTFLite_resizeBilinearTap(kavroTFLite_resizeScale(4, 8, 0), 1, 4, 0, 1).fraction, 8192);
  // The next output: (2 + 0.5) * 0.5 - 0.5 = 0.75, which is 24576.
  EXPECT_EQ(kavroTFLite_resizeBilinearTap(kavroTFLite_resizeScale(4, 8, 0), 2, 4, 0, 1).fraction, 24576);
}

// Weights rounded to float then scaled, summed in a fixed order in float32:
// values against the formula written out here for a few fractions.
TEST(Resize, BilinearFloatWeightsAndOrder) {
  // Both axes go from 2 to 3, so one scale serves rows and columns. The sources 0, 0.67 and 1.33
  // cover an exact hit, a real blend and a clamped neighbour.
  const Resize r{kBilinear, {1, 2, 2, 1}, 3, 3, false, false};
  const std::vector<float> in = {0.1f, -3.7f, 2.9f, 1e-3f};
  const ModelResult got = runModel(resizeModel(r, false), {testBytes(in)});
  ASSERT_EQ(got.status, 0) << got.text;
  const std::vector<float> out = got.as<float>();
  const int64_t scale = kavroTFLite_resizeScale(2, 3, 0);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 3; ++x) {
      const kavro_resize_tap ty = kavroTFLite_resizeBilinearTap(scale, y, 2, 0, 0);
      const kavro_resize_tap tx = kavroTFLite_resizeBilinearTap(scale, x, 2, 0, 0);
      const int64_t fy = ty.fraction, fx = tx.fraction;
      // Each weight is a product of two 15-bit fractions, at most 2^30. The integer product is
      // converted first and may round there, as 10923 * 21845 = 238612935 needs more than the 24
      // bits of a float; scaling by 2^-30 is then exact. Volatile forces every step to be stored
      // as float32, so the compiler cannot fuse a multiply with an add or keep extra precision.
      volatile float w00 = static_cast<float>((32768 - fy) * (32768 - fx)) * 0x1p-30f;
      volatile float w01 = static_cast<float>((32768 - fy) * fx) * 0x1p-30f;
      volatile float w10 = static_cast<float>(fy * (32768 - fx)) * 0x1p-30f;
      volatile float w11 = static_cast<float>(fy * fx) * 0x1p-30f;
      volatile float a = in[ty.i0 * 2 + tx.i0] * w00;
      volatile float b = in[ty.i0 * 2 + tx.i1] * w01;
      volatile float c = in[ty.i1 * 2 + tx.i0] * w10;
      volatile float d = in[ty.i1 * 2 + tx.i1] * w11;
      // Float addition is not associative. The comparison below is exact, so the terms are added
      // left to right: top left, top right, bottom left, bottom right.
      volatile float ab = a + b;
      volatile float abc = ab + c;
      const float want = abc + d;
      EXPECT_EQ(out[y * 3 + x], want) << y << "," << x;
    }
}

// ---- Int8 resize as convolution --------------------------------------------------

struct ConvCase {
  // Input shape and the one factor applied to both height and width. There is no align_corners
  // field because that option keeps a resize off the convolution.
  int32_t n, h, w, c, times;
  bool hp;
};

// The shapes mix two batches, channel counts that are not a multiple of 8, and inputs down to a
// single pixel, where every neighbour is an edge. By 8 appears only without half-pixel centres,
// since the other form runs the loops.
constexpr ConvCase kConvCases[] = {
    {1, 8, 8, 4, 2, false},  {1, 8, 8, 4, 2, true},  {2, 5, 3, 7, 2, false}, {1, 3, 6, 16, 2, true},
    {1, 4, 4, 8, 4, false},  {1, 4, 4, 8, 4, true},  {2, 3, 5, 3, 4, true},  {1, 1, 1, 5, 4, false},
    {1, 3, 4, 3, 8, false},  {2, 4, 3, 3, 8, false}, {1, 2, 5, 6, 8, false}, {1, 1, 2, 1, 2, true},
};

// Within two codes of the interpolation loops on the same input, identical
// in both memory modes, across predictions and in every runnable build; in
// both environments. Without half-pixel centres the pixels on the input grid
// (phase 0, a single tap of 127) are the input pixels exactly.
TEST(Resize, Int8ConvolutionAgainstLoops) {
  // From every feature bit set down to none, so that the wide kernels, the narrower ones and the
  // plain code are each asked for the same bytes.
  const uint32_t feature_words[] = {0xffffffffu,
                                    KAVRO_TFLITE_CPU_FEATURE_AVX | KAVRO_TFLITE_CPU_FEATURE_SSE42 |
                                        KAVRO_TFLITE_CPU_FEATURE_SSE2,
                                    KAVRO_TFLITE_CPU_FEATURE_SSE2, 0};
  uint32_t seed = 1600;
  for (const ConvCase& k : kConvCases) {
    const Resize r{kBilinear, {k.n, k.h, k.w, k.c}, k.h * k.times, k.w * k.times, false, k.hp};
    const std::vector<int8_t> in = randomCodes(count(r.in), seed++);
    const std::vector<int8_t> loops = loopsInt8(r, in);
    {
      // Asks the selector directly whether it takes this case. Without the check a case that fell
      // back to the loops would pass the comparison below trivially.
      kavro_tensor it = kernelTensor(r.in, KAVRO_TYPE_INT8);
      kavro_tensor ot = kernelTensor({k.n, r.out_h, r.out_w, k.c}, KAVRO_TYPE_INT8);
      flatbuffers::FlatBufferBuilder b;
      // Finishing with the options table as the buffer's root lets GetRoot read it back without a
      // whole model. The pointer refers into the builder, which must stay alive while it is used.
      b.Finish(tflite::CreateResizeBilinearOptions(b, false, k.hp));
      const auto* options = flatbuffers::GetRoot<tflite::ResizeBilinearOptions>(b.GetBufferPointer());
      // The selector returns the power of two of the factor: 2 gives 1, 4 gives 2 and 8 gives 3.
      EXPECT_EQ(kavroTFLite_resizeBilinearConvFactor(options, &ot, &it), k.times == 2 ? 1 : k.times == 4 ? 2 : 3);
    }
    for (int32_t env : {0, 3}) {
      SCOPED_TRACE("x" + std::to_string(k.times) + " hp " + std::to_string(k.hp) + " " + std::to_string(k.n) + "x" +
                   std::to_string(k.h) + "x" + std::to_string(k.w) + "x" + std::to_string(k.c) + " env " +
                   std::to_string(env));
      Options o;
      o.environment = env;
      const ModelResult first = runModel(resizeModel(r, true), {testBytes(in)}, o);
      ASSERT_EQ(first.status, 0) << first.text;
      const std::vector<int8_t> got = first.as<int8_t>();
      ASSERT_EQ(got.size(), loops.size());
      int32_t worst = 0;
      // Both codes are promoted to int before subtracting, so even -128 - 127 = -255 is measured
      // correctly.
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - loops[i]));
      // Taps in steps of 1/127 cannot hold every bilinear weight, 0.5 being 63.5 steps, so
      // equality with the loops is not demanded.
      EXPECT_LE(worst, 2);
      // With half-pixel centres and an even factor no output centre falls on an input centre, so
      // there is no exact pixel to compare.
      if (!k.hp) {
        // Compares input pixel (y, x) with output pixel (times * y, times * x): by 4, input (1, 2)
        // must reappear at output (4, 8) in each channel.
        for (int32_t b = 0; b < k.n; ++b)
          for (int32_t y = 0; y < k.h; ++y)
            for (int32_t x = 0; x < k.w; ++x)
              for (int32_t c = 0; c < k.c; ++c)
                EXPECT_EQ(got[((static_cast<size_t>(b) * r.out_h + k.times * y) * r.out_w + k.times * x) * k.c + c],
                          in[((static_cast<size_t>(b) * k.h + y) * k.w + x) * k.c + c]);
      }
      Options planned = o;
      planned.memory_mode = 1;
      EXPECT_EQ(runModel(resizeModel(r, true), {testBytes(in)}, planned, 2).bytes, first.bytes);
      // The tolerance applies only against the loops. Between kernel builds the bytes must be
      // equal, or a model's output would depend on the machine.
      for (uint32_t features : feature_words) {
        Options forced = o;
        forced.cpu_features = features;
        EXPECT_EQ(runModel(resizeModel(r, true), {testBytes(in)}, forced).bytes, first.bytes) << features;
      }
    }
  }
}

// The convolution stages of the by-2, by-4 and by-8 resizes give the same
// bytes for every worker count from 1 to 16 in every runnable build: each
// stage's image and kernel, as a run left them, through the kernels' entry
// that takes the worker count. By 8 also with its intermediate in a spare
// fast-memory area.
TEST(Resize, ConvolutionIdenticalForEveryPoolSize) {
  using Entry = decltype(&kavroTFLite_depthwiseConv2DLayerInt8WithThreads_no_simd);
  // The name is what buildRunnable tests and what a failure prints; the entry is the kernel
  // function compiled for that build.
  struct Build {
    const char* name;
    Entry entry;
  };
// Turns each name of the ISA list into its string and its suffixed kernel entry, so a build added
// to the list is tested without a change here. All entries must share the signature of the no_simd
// one.
#define KAVRO_TEST_RESIZE_BUILD(isa) {#isa, kavroTFLite_depthwiseConv2DLayerInt8WithThreads_##isa},
  const Build builds[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_RESIZE_BUILD)};
#undef KAVRO_TEST_RESIZE_BUILD
  // The instance below is assembled by hand instead of through the create call, so the test takes
  // the worker pool itself and gives it back at the end.
  kavroTFLite_acquireThreadPool();
  // One case per factor; the by-8 case is the one with a second stage and an intermediate.
  const ConvCase cases[] = {{1, 5, 6, 8, 2, true}, {2, 3, 4, 5, 4, false}, {1, 3, 2, 4, 8, false}};
  uint32_t seed = 1900;
  for (const ConvCase& k : cases) {
    for (int32_t env : {0, 3}) {
      SCOPED_TRACE("x" + std::to_string(k.times) + " env " + std::to_string(env));
      // Fills in the fields the layer calls are given to work with: error text buffers, CPU
      // description, allocation functions and shared memory. The buffers are locals of this scope
      // and outlive every use of the instance.
      kavro_instance inst{};
      char detail[KAVRO_ERROR_DETAIL_SIZE] = {0}, work[KAVRO_ERROR_DETAIL_SIZE] = {0};
      inst.error_detail = detail;
      inst.error_detail_work = work;
      inst.environment = env;
      inst.cpu_capability = kavroTFLite_intel_cpu_capability();
      inst.cpu_features = kavroTFLite_featuresFromCapability(inst.cpu_capability);
      inst.malloc_func = kavroTFLite_DefaultMalloc;
      inst.memcpy_func = kavroTFLite_DefaultMemcpy;
      inst.free_func = kavroTFLite_DefaultFree;
      std::vector<uint8_t> shared(size_t{16} << 20);
      inst.shared_memory = shared.data();
      inst.shared_memory_size = static_cast<int64_t>(shared.size());
      // One quantization serves input and output, as an int8 bilinear resize requires; the tensors
      // are given its address, so it has to live as long as they do.
      kavro_quantize_param q = quant(0.05f, 3);
      kavro_tensor in = kernelTensor({k.n, k.h, k.w, k.c}, KAVRO_TYPE_INT8, &q);
      kavro_tensor out = kernelTensor({k.n, k.h * k.times, k.w * k.times, k.c}, KAVRO_TYPE_INT8, &q);
      std::vector<int8_t> in_bytes = randomCodes(static_cast<size_t>(in.length), seed++);
      std::vector<int8_t> out_bytes(static_cast<size_t>(out.length));
      in.data = in_bytes.data();
      out.data = out_bytes.data();
      flatbuffers::FlatBufferBuilder fb;
      fb.Finish(tflite::CreateResizeBilinearOptions(fb, false, k.hp));
      const auto* options = flatbuffers::GetRoot<tflite::ResizeBilinearOptions>(fb.GetBufferPointer());
      kavro_process_info pi{};
      void* ld = nullptr;
      int32_t ls = 0;
      ASSERT_EQ(kavroTFLite_resizeBilinearLayerCreateViaConv(&inst, &ld, &ls, options, &out, &in, nullptr, &pi), 0)
          << detail;
      ASSERT_NE(ld, nullptr);
      // This run comes before the stage checks because it fills the record: the images each stage
      // reads and the outputs used below as the expected bytes.
      ASSERT_EQ(kavroTFLite_resizeBilinearLayerViaConvInt8(&inst, options, out_bytes.data(), &out, in_bytes.data(),
                                                           &in, ld, nullptr),
                0)
          << detail;
      kavro_resize_conv_info* info = static_cast<kavro_resize_conv_info*>(ld);
      kavro_conv_param conv{};
      // The settings have to describe the same convolution the layer ran, since its stored output
      // is the reference: unit stride and dilation, one output per channel and no padding added by
      // the kernel.
      conv.stride_w = conv.stride_h = conv.dilation_w_factor = conv.dilation_h_factor = conv.depth_multiplier = 1;
      conv.padding = KAVRO_PADDING_VALID;
      for (int32_t stage = 0; stage < (k.times == 8 ? 2 : 1); ++stage) {
        // The second stage of a by-8 resize reads the image made from the first stage's result,
        // not the input image.
        const kavro_tensor& image = stage ? info->intermediate_image : info->input_image;
        const kavro_tensor& result = info->conv_outputs[stage];
        const int8_t* want = static_cast<const int8_t*>(result.data);
        const std::vector<int8_t> expected(want, want + result.length);
        for (const Build& b : builds) {
          // Skips builds this CPU cannot execute; calling one would stop the test on an illegal
          // instruction.
          if (!buildRunnable(b.name)) continue;
          for (int32_t threads = 1; threads <= KAVRO_MAX_THREADS; ++threads) {
            // Prefilled with a fixed pattern and allocated afresh for each count, so that rows no
            // worker wrote show up as differences instead of holding an earlier run's correct
            // bytes.
            std::vector<int8_t> got(expected.size(), 0x55);
            // Weights and requantization parameters are taken per stage, so the index must match
            // the image and result chosen above.
            ASSERT_EQ(b.entry(&inst, &conv, 0, KAVRO_CONV_INT8_S1D1, got.data(), &result,
                              static_cast<const int8_t*>(image.data), &image,
                              static_cast<const int8_t*>(info->weights[stage].data), &info->weights[stage], nullptr,
                              nullptr, static_cast<const kavro_requantize_param*>(info->depthwise_local[stage]),
                              threads),
                      0)
                << detail;
            ASSERT_EQ(got, expected) << b.name << " stage " << stage << " threads " << threads;
          }
        }
      }
      if (k.times == 8) {
        // A spare fast-memory area large enough takes the by-4 intermediate
        // for the run; the record keeps its own buffer; one byte short, the
        // area stays untouched.
        void* own = info->intermediate.data;
        // Copied before the reruns, which write into the same output vector.
        const std::vector<int8_t> first = out_bytes;
        // The area that is one byte short is tried first, then the one that fits exactly, which
        // pins the size check to its boundary.
        for (int32_t shortfall : {1, 0}) {
          std::vector<int8_t> spare(static_cast<size_t>(info->intermediate.length - shortfall), 0x55);
          inst.mid_spare = reinterpret_cast<uint8_t*>(spare.data());
          inst.mid_spare_size = static_cast<int32_t>(spare.size());
          // Cleared so that the comparison proves this run wrote the output.
          std::fill(out_bytes.begin(), out_bytes.end(), 0);
          ASSERT_EQ(kavroTFLite_resizeBilinearLayerViaConvInt8(&inst, options, out_bytes.data(), &out,
                                                               in_bytes.data(), &in, ld, nullptr),
                    0);
          EXPECT_EQ(out_bytes, first);
          EXPECT_EQ(info->intermediate.data, own);
          // The record's own buffer still holds the intermediate of an earlier run on the same
          // input, which makes it the reference for what the spare area should contain.
          const int8_t* mid = static_cast<const int8_t*>(own);
          if (shortfall)
            EXPECT_EQ(spare, std::vector<int8_t>(spare.size(), 0x55));
          else
            EXPECT_EQ(spare, std::vector<int8_t>(mid, mid + spare.size()));
        }
        // The last spare vector has already been destroyed, so the instance must not keep its
        // address for the calls that follow.
        inst.mid_spare = nullptr;
        inst.mid_spare_size = 0;
      }
      // Destroy takes the address of the record pointer and clears it, which the next line checks.
      EXPECT_EQ(kavroTFLite_resizeBilinearLayerDestroyViaConv(&inst, &ld), 0);
      EXPECT_EQ(ld, nullptr);
    }
  }
  kavroTFLite_releaseThreadPool();
}

// Host scratch areas (INT, MID and EXT; INT and GLOBAL), direct I/O and both
// memory modes leave every resize path's bytes as the default run gives
// them, across repeated predictions.
TEST(Resize, HostScratchAndDirectIo) {
  // One case per path: the single-stage convolution by 2, the two-stage one by 8, the bilinear
  // loops by 3, and nearest by 3 with align_corners.
  const Resize cases[] = {
      {kBilinear, {1, 4, 5, 8}, 8, 10, false, true},  {kBilinear, {2, 3, 2, 4}, 24, 16, false, false},
      {kBilinear, {1, 5, 6, 3}, 15, 18, false, true}, {kNearest, {1, 5, 6, 3}, 15, 18, true, false},
  };
  uint32_t seed = 2000;
  for (const Resize& r : cases) {
    const std::vector<int8_t> in = randomCodes(count(r.in), seed++);
    const std::vector<uint8_t> bytes = buildTestModel(resizeModel(r, true));
    Options env3;
    env3.environment = 3;
    // The reference uses the same environment but default mode and flags and no host scratch, so a
    // difference below comes from one of those three settings.
    const ModelResult want = runModel(resizeModel(r, true), {testBytes(in)}, env3);
    ASSERT_EQ(want.status, 0) << want.text;
    for (int32_t mode : {0, 1}) {
      for (uint32_t flags : {0u, KAVRO_TFLITE_FLAG_DIRECT_IO}) {
        for (int32_t scratch = 0; scratch < 3; ++scratch) {
          SCOPED_TRACE("out " + std::to_string(r.out_h) + "x" + std::to_string(r.out_w) + " mode " +
                       std::to_string(mode) + " flags " + std::to_string(flags) + " scratch " +
                       std::to_string(scratch));
          kavro_instance* inst = nullptr;
          ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 3, mode,
                                      flags),
                    0);
          // Declared inside the innermost loop, ahead of the destroy call at its end, so the areas
          // outlive the instance that was handed their addresses. With scratch 0 none of them is
          // passed on.
          std::vector<uint8_t> int_buf(4096), mid(1 << 20), ext(4 << 20), global(1 << 20);
          if (scratch == 1) {
            ASSERT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf.data(), int_buf.size(), mid.data(), mid.size(),
                                                  ext.data(), ext.size()),
                      0);
          }
          // Leaves MID and EXT out and offers GLOBAL instead, so the intermediates have to find
          // another place than in the variant above.
          if (scratch == 2) {
            ASSERT_EQ(kavroTFLiteSetScratchBufferEx(inst, int_buf.data(), int_buf.size(), nullptr, 0, nullptr, 0,
                                                    global.data(), global.size()),
                      0);
          }
          ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << errorText(inst);
          int32_t in_index = -1, out_index = -1;
          kavroTFLiteGetInputTensorIndex(inst, &in_index, 0);
          kavroTFLiteGetOutputTensorIndex(inst, &out_index, 0);
          // The second prediction reuses the instance with whatever the first left in its buffers;
          // state that wrongly carries over would change the bytes.
          for (int32_t repeat = 0; repeat < 2; ++repeat) {
            void* buffer = nullptr;
            ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, in_index), 0);
            // The input is written anew each time, so the test does not rely on it surviving a
            // prediction. The buffer address is also fetched again rather than remembered.
            memcpy(buffer, in.data(), in.size());
            ASSERT_EQ(kavroTFLitePredict(inst), 0) << errorText(inst);
            ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, out_index), 0);
            const uint8_t* out = static_cast<const uint8_t*>(buffer);
            EXPECT_EQ(std::vector<uint8_t>(out, out + want.bytes.size()), want.bytes);
          }
          kavroTFLiteDestroy(inst);
        }
      }
    }
  }
}

// Resizes the convolution does not take run the loops exactly: different
// factors per axis, align_corners, factor 3, down-scaling, by 8 with
// half-pixel centres, and float32 by 2.
TEST(Resize, UnmappedResizesRunTheLoops) {
  // Each entry breaks one condition of the convolution: 8x8 to 16x24 has factors 2 and 3, 5x6 to
  // 15x18 has factor 3, and 9x8 to 4x3 shrinks. The 16x16 entries have the right factor but set
  // align_corners.
  const Resize cases[] = {
      {kBilinear, {1, 8, 8, 4}, 16, 24, false, false}, {kBilinear, {1, 8, 8, 4}, 16, 16, true, false},
      {kBilinear, {1, 5, 6, 3}, 15, 18, false, true},  {kBilinear, {2, 9, 8, 4}, 4, 3, false, true},
      {kBilinear, {1, 8, 8, 4}, 16, 16, true, true},
      // By 8 with half-pixel centres: two half-pixel stages would miss the
      // interpolant's bends by up to 16 codes.
      {kBilinear, {2, 4, 3, 3}, 32, 24, false, true},  {kBilinear, {1, 2, 5, 6}, 16, 40, false, true},
  };
  uint32_t seed = 1700;
  for (const Resize& r : cases) {
    SCOPED_TRACE(std::to_string(r.out_h) + "x" + std::to_string(r.out_w) + " align " + std::to_string(r.align));
    const std::vector<int8_t> in = randomCodes(count(r.in), seed++);
    for (int32_t env : {0, 3}) {
      Options o;
      o.environment = env;
      const ModelResult got = runModel(resizeModel(r, true), {testBytes(in)}, o);
      ASSERT_EQ(got.status, 0) << got.text;
      // Exact equality, not the two-code tolerance of the convolution test, is what shows that the
      // loops produced these bytes.
      EXPECT_EQ(got.as<int8_t>(), loopsInt8(r, in));
    }
  }
  // The factor would suit the convolution, but the mapping is for int8 only, so float32 must match
  // its loops bit for bit.
  const Resize f{kBilinear, {1, 4, 4, 2}, 8, 8, false, false};
  const std::vector<float> in = randomFloats(count(f.in), 1799);
  const ModelResult got = runModel(resizeModel(f, false), {testBytes(in)});
  ASSERT_EQ(got.status, 0) << got.text;
  kavro_tensor it = kernelTensor(f.in, KAVRO_TYPE_FLOAT32), ot = kernelTensor({1, 8, 8, 2}, KAVRO_TYPE_FLOAT32);
  // 1 * 8 * 8 * 2 = 128 output values.
  std::vector<float> want(128);
  kavroTFLite_resizeBilinearFloat32(want.data(), &ot, in.data(), &it, 0, 0);
  EXPECT_EQ(got.as<float>(), want);
}

TEST(Resize, ConvolutionTablesHoldTheirPhases) {
  // Phase 0 without half-pixel centres copies the input; every phase's four
  // taps sum to about 127 (one weight of 1 at kernel scale 1/127).
  EXPECT_EQ(kavro_resize_c_table_x2[0], 127);
  EXPECT_EQ(kavro_resize_c_table_x4[0], 127);
  // By 2 there are 2 * 2 pixel phases, stored once without and once with half-pixel centres: 8
  // phases of four taps.
  for (int32_t p = 0; p < 8; ++p) {
    int32_t sum = 0;
    for (int32_t t = 0; t < 4; ++t) sum += kavro_resize_c_table_x2[p * 4 + t];
    // Taps are rounded one by one. Two weights of 0.5 are 63.5 each, and rounding both the same
    // way gives 126 or 128, hence the margin of 1.
    EXPECT_NEAR(sum, 127, 1) << p;
  }
  // By 4 the same layout holds 4 * 4 phases for each of the two modes, 32 in all.
  for (int32_t p = 0; p < 32; ++p) {
    int32_t sum = 0;
    for (int32_t t = 0; t < 4; ++t) sum += kavro_resize_c_table_x4[p * 4 + t];
    EXPECT_NEAR(sum, 127, 1) << p;
  }
  // Entry 16 starts the half-pixel half, after four phases of four taps. Its first output lies a
  // quarter pixel before an input centre, so the nearest pixel weighs 0.75 * 0.75 = 0.5625, and
  // 0.5625 * 127 = 71.4 rounds to 71.
  EXPECT_EQ(kavro_resize_c_table_x2[16 + 3], 71);  // half-pixel phase 0: 8, 24, 24, 71
}

// ---- Nearest neighbour -------------------------------------------------------------

TEST(Resize, NearestCopiesPixels) {
  // Both axes double, so the source index is the output index halved and floored: output row 5
  // reads input row 2. Two batches and three channels check that whole pixels are copied within
  // their own image.
  const Resize r{kNearest, {2, 3, 2, 3}, 6, 4, false, false};
  const std::vector<float> in = randomFloats(count(r.in), 1800);
  const ModelResult got = runModel(resizeModel(r, false), {testBytes(in)});
  ASSERT_EQ(got.status, 0) << got.text;
  const std::vector<float> out = got.as<float>();
  for (int32_t b = 0; b < 2; ++b)
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 4; ++x)
        for (int32_t c = 0; c < 3; ++c)
          EXPECT_EQ(out[((b * 6 + y) * 4 + x) * 3 + c], in[((b * 3 + y / 2) * 2 + x / 2) * 3 + c]);
}

// Int8 codes of equal quantizations are copied; of differing ones they are
// requantized, rounded and saturated.
TEST(Resize, NearestInt8Requantizes) {
  // Input and output have the same size, so every position maps to itself and only the conversion
  // of the codes is left to observe.
  const Resize r{kNearest, {1, 1, 4, 1}, 1, 4, false, false};
  const std::vector<int8_t> in = {-128, 3, 50, 127};
  const ModelResult same = runModel(resizeModel(r, true, {}, false, 0.05f, 3), {testBytes(in)});
  ASSERT_EQ(same.status, 0) << same.text;
  EXPECT_EQ(same.as<int8_t>(), in);
  // Scale 0.05 / zp 3 to scale 0.1 / zp -10: (q - 3) / 2 - 10, halves away
  // from zero, -128 at the bottom.
  const ModelResult other = runModel(resizeModel(r, true, {}, false, 0.1f, -10), {testBytes(in)});
  ASSERT_EQ(other.status, 0) << other.text;
  // Traced: -128 gives -65.5 - 10 = -75.5, so -76; 3 is the zero point and gives -10; 50 gives
  // 23.5 - 10 = 13.5, so 14; 127 gives 62 - 10 = 52.
  EXPECT_EQ(other.as<int8_t>(), (std::vector<int8_t>{-76, -10, 14, 52}));
  const ModelResult clipped = runModel(resizeModel(r, true, {}, false, 0.01f, 0), {testBytes(in)});
  ASSERT_EQ(clipped.status, 0) << clipped.text;
  // Going to a scale five times finer multiplies by 5: -131 becomes -655 and is held at -128,
  // while 47 and 124 become 235 and 620 and are held at 127.
  EXPECT_EQ(clipped.as<int8_t>(), (std::vector<int8_t>{-128, 0, 127, 127}));
}

// ---- Refusals -------------------------------------------------------------------------

TEST(Resize, SizeTensorsRefusedAtAllocation) {
  const struct {
    // The large sizes probe the arithmetic. 65536 * 65536 is 2^32, which a 32-bit product would
    // wrap to 0, and INT32_MAX squared times four channels no longer fits int64_t. 16384 * 32768 *
    // 4 is 2^31, a single step past INT32_MAX.
    std::vector<int32_t> size;
    bool as_input;
    int32_t status;
    const char* text;
  } cases[] = {
      {{0, 4}, false, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_SIZE_POSITIVE},
      {{4, -2}, false, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_SIZE_POSITIVE},
      {{INT32_MIN, 1}, false, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_SIZE_POSITIVE},
      {{65536, 65536}, false, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_TOO_LARGE},
      {{INT32_MAX, INT32_MAX}, false, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_TOO_LARGE},
      {{16384, 32768}, false, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_TOO_LARGE},
      {{4, 4, 4}, false, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM},
      {{4, 4}, true, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CNN_DYNAMIC_SHAPE},
  };
  for (int32_t code : {kBilinear, kNearest}) {
    for (bool int8 : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(code) + " int8 " + std::to_string(int8) + " size " +
                     std::to_string(c.size[0]) + "," + std::to_string(c.size[1]));
        // The four channels matter: they bring the 16384 x 32768 entry to 2^31 bytes in int8 as
        // well. The size tensor gets the case's values, while the declared output stays 4 x 4.
        Resize r{code, {1, 2, 2, 4}, 4, 4, false, false};
        // No input data is supplied, because allocation is expected to refuse the model before a
        // prediction could read any.
        const ModelResult got = runModel(resizeModel(r, int8, c.size, c.as_input), {});
        EXPECT_EQ(got.status, c.status);
        EXPECT_NE(got.text.find(c.text), std::string::npos) << got.text;
        // The message must also name the operator, so that a user can find the refused node in a
        // larger model.
        EXPECT_NE(got.text.find(code == kBilinear ? "RESIZE_BILINEAR" : "RESIZE_NEAREST_NEIGHBOR"),
                  std::string::npos)
            << got.text;
      }
    }
  }
  // The bound counts bytes: 2^29 elements pass as int8, not as float32.
  const Resize r{kNearest, {1, 1, 1, 1}, 1, 1, false, false};
  // With one channel the size is 2^29 elements; at four bytes each, float32 needs 2^31 bytes.
  const ModelResult f = runModel(resizeModel(r, false, {16384, 32768}), {});
  EXPECT_EQ(f.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_NE(f.text.find(KAVRO_TEXT_RESIZE_TOO_LARGE), std::string::npos) << f.text;
}

TEST(Resize, OperandRefusals) {
  // Int8 bilinear between two quantizations is refused at allocation.
  {
    // The zero points agree and only the scale differs, which is already enough for the refusal.
    // Nearest accepts the same pair and requantizes.
    const Resize r{kBilinear, {1, 2, 2, 1}, 4, 4, false, false};
    const ModelResult got = runModel(resizeModel(r, true, {}, false, 0.1f, 3), {});
    EXPECT_EQ(got.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_NE(got.text.find(KAVRO_TEXT_CNN_INVALID_QUANTIZE), std::string::npos) << got.text;
  }
  // Nearest between float and int8 is refused at run, nothing written.
  {
    const Resize r{kNearest, {1, 2, 2, 1}, 4, 4, false, false};
    TestModel m = resizeModel(r, false);
    // Only the output is swapped for an int8 tensor, leaving a float input; the builder itself
    // makes both of one type.
    m.tensors[2] = quantized({1, 4, 4, 1}, 0.1f, 0, "out");
    const ModelResult got = runModel(m, {});
    EXPECT_EQ(got.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_NE(got.text.find(KAVRO_TEXT_DATATYPE_MISMATCH), std::string::npos) << got.text;
  }
  // A size tensor of another type, and an image that is not 4-D.
  for (int32_t code : {kBilinear, kNearest}) {
    const Resize r{code, {1, 2, 2, 1}, 4, 4, false, false};
    TestModel m = resizeModel(r, false);
    // The shape and the values are valid, so the element type alone can cause the refusal.
    m.tensors[1] = constant({2}, TensorType::INT64, std::vector<int64_t>{4, 4}, "size");
    ModelResult got = runModel(m, {});
    EXPECT_EQ(got.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_NE(got.text.find(KAVRO_TEXT_RESIZE_SIZE_INT32), std::string::npos) << got.text;
    // Rebuilt from the case so that the int64 size tensor does not carry over and hide the rank
    // error.
    m = resizeModel(r, false);
    // Input and output both lose the batch dimension, so the two shapes stay consistent and only
    // the rank of 3 is wrong.
    m.tensors[0].shape = {2, 2, 1};
    m.tensors[2].shape = {4, 4, 1};
    got = runModel(m, {});
    EXPECT_EQ(got.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_NE(got.text.find(KAVRO_TEXT_UNEXPECTED_DIM), std::string::npos) << got.text;
  }
}

}  // namespace
