// CONV_2D, DEPTHWISE_CONV_2D and TRANSPOSE_CONV end to end through the public
// interface on small models, against straightforward double-precision loops;
// their shape inference, refusals and texts; the int8 create records.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/kavro_blas.h"
#include "core/kavro_tflite_internal.h"
#include "core/kavro_tflite_thread.h"
#include "core/simd_common.h"
#include "layers/convolution.h"
#include "layers/deconv.h"
#include "cnn_op_runner.h"
#include "model_builder.h"

namespace {

using tflite::TensorType;

constexpr int32_t kConv = static_cast<int32_t>(tflite::BuiltinOperator::CONV_2D);
constexpr int32_t kDepthwise = static_cast<int32_t>(tflite::BuiltinOperator::DEPTHWISE_CONV_2D);
constexpr int32_t kTransposeConv = static_cast<int32_t>(tflite::BuiltinOperator::TRANSPOSE_CONV);

using ModelRun = cnn_test::ModelResult;

std::string detail(kavro_instance* inst) {
  const char* text = nullptr;
  kavroTFLiteGetErrorDetail(inst, &text);
  return text ? text : "";
}

ModelRun runModel(const TestModel& model, const std::vector<std::vector<uint8_t>>& inputs, int32_t environment = 0,
                  uint32_t flags = 0) {
  cnn_test::Options options;
  options.environment = environment;
  options.flags = flags;
  return cnn_test::runModel(model, inputs, options);
}

template <typename T>
std::vector<uint8_t> asBytes(const std::vector<T>& v) {
  return testBytes(v);
}

using cnn_test::count;
using cnn_test::randomFloats;

double activate(double v, int32_t code) {
  switch (code) {
    case 1: return v > 0 ? v : 0;
    case 2: return std::min(std::max(v, -1.0), 1.0);
    case 3: return std::min(std::max(v, 0.0), 6.0);
    case 4: return tanh(v);
    case 5: return v == 0 ? 0 : (v < 0 ? -1 : 1);
    default: return v;
  }
}

// Float output within float rounding of a double result whose terms summed
// to `magnitude` in absolute value.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& magnitude,
                 int32_t activation) {
  ASSERT_EQ(got.size(), want.size());
  int bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double tolerance = 1e-5 * magnitude[i] + 1e-6;
    if (activation == 5 && fabs(want[i]) <= tolerance) continue;
    const double expected = activate(want[i], activation);
    if (fabs(got[i] - expected) > tolerance && ++bad <= 3)
      ADD_FAILURE() << "element " << i << ": " << got[i] << " vs " << expected;
  }
}

// ---- CONV_2D and DEPTHWISE_CONV_2D --------------------------------------------------------

struct ConvCase {
  std::vector<int32_t> input;  // N, H, W, C
  int32_t k_h, k_w, out_c;     // out_c: output channels (CONV_2D) or depth multiplier (depthwise)
  int32_t s_h, s_w, d_h, d_w;
  bool same;
  int32_t activation;
  bool bias;
};

int32_t outSize(bool same, int32_t in, int32_t k, int32_t s, int32_t d) {
  return same ? (in + s - 1) / s : (in - (k - 1) * d + s - 1) / s;
}

struct ConvProblem {
  ConvCase c;
  bool depthwise;
  std::vector<int32_t> w_shape, out_shape;
  std::vector<float> input, weight, bias;
  std::vector<double> expected, magnitude;

  ConvProblem(const ConvCase& cs, bool dw, uint32_t seed) : c(cs), depthwise(dw) {
    const int32_t in_c = c.input[3];
    const int32_t out_c = dw ? in_c * c.out_c : c.out_c;
    w_shape = dw ? std::vector<int32_t>{1, c.k_h, c.k_w, out_c} : std::vector<int32_t>{out_c, c.k_h, c.k_w, in_c};
    out_shape = {c.input[0], outSize(c.same, c.input[1], c.k_h, c.s_h, c.d_h),
                 outSize(c.same, c.input[2], c.k_w, c.s_w, c.d_w), out_c};
    input = randomFloats(count(c.input), seed);
    weight = randomFloats(count(w_shape), seed + 100);
    if (c.bias) bias = randomFloats(static_cast<size_t>(out_c), seed + 200);
    reference();
  }

  void reference() {
    const int32_t in_h = c.input[1], in_w = c.input[2], in_c = c.input[3];
    const int32_t out_h = out_shape[1], out_w = out_shape[2], out_c = out_shape[3];
    const int32_t pad_t = c.same ? std::max(0, ((out_h - 1) * c.s_h + (c.k_h - 1) * c.d_h + 1 - in_h) / 2) : 0;
    const int32_t pad_l = c.same ? std::max(0, ((out_w - 1) * c.s_w + (c.k_w - 1) * c.d_w + 1 - in_w) / 2) : 0;
    expected.assign(count(out_shape), 0.0);
    magnitude = expected;
    size_t at = 0;
    for (int32_t b = 0; b < out_shape[0]; ++b)
      for (int32_t oy = 0; oy < out_h; ++oy)
        for (int32_t ox = 0; ox < out_w; ++ox)
          for (int32_t oc = 0; oc < out_c; ++oc, ++at) {
            double sum = c.bias ? bias[oc] : 0.0, mag = fabs(sum);
            for (int32_t ky = 0; ky < c.k_h; ++ky)
              for (int32_t kx = 0; kx < c.k_w; ++kx) {
                const int32_t iy = oy * c.s_h - pad_t + ky * c.d_h, ix = ox * c.s_w - pad_l + kx * c.d_w;
                if (iy < 0 || iy >= in_h || ix < 0 || ix >= in_w) continue;
                const float* px = &input[((static_cast<size_t>(b) * in_h + iy) * in_w + ix) * in_c];
                if (depthwise) {
                  const double p = static_cast<double>(px[oc / c.out_c]) * weight[(ky * c.k_w + kx) * out_c + oc];
                  sum += p;
                  mag += fabs(p);
                } else {
                  for (int32_t ic = 0; ic < in_c; ++ic) {
                    const double p =
                        static_cast<double>(px[ic]) * weight[((static_cast<size_t>(oc) * c.k_h + ky) * c.k_w + kx) * in_c + ic];
                    sum += p;
                    mag += fabs(p);
                  }
                }
              }
            expected[at] = sum;
            magnitude[at] = mag;
          }
  }

  TestModel model(bool with_options = true) const {
    TestModel m;
    m.tensors.push_back(testTensor(c.input, TensorType::FLOAT32, "input"));
    TestTensor w = testTensor(w_shape, TensorType::FLOAT32, "weight");
    w.data = testBytes(weight);
    m.tensors.push_back(w);
    m.tensors.push_back(testTensor(out_shape, TensorType::FLOAT32, "output"));
    TestOperator op;
    op.builtin_code = depthwise ? kDepthwise : kConv;
    op.inputs = {0, 1};
    if (c.bias) {
      TestTensor b = testTensor({out_shape[3]}, TensorType::FLOAT32, "bias");
      b.data = testBytes(bias);
      m.tensors.push_back(b);
      op.inputs.push_back(3);
    }
    op.outputs = {2};
    const ConvCase cs = c;
    const bool dw = depthwise;
    if (with_options) {
      op.options_type = dw ? tflite::BuiltinOptions::DepthwiseConv2DOptions : tflite::BuiltinOptions::Conv2DOptions;
      op.options = [cs, dw](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
        const tflite::Padding pad = cs.same ? tflite::Padding::SAME : tflite::Padding::VALID;
        const auto act = static_cast<tflite::ActivationFunctionType>(cs.activation);
        if (dw) return tflite::CreateDepthwiseConv2DOptions(fbb, pad, cs.s_w, cs.s_h, cs.out_c, act, cs.d_w, cs.d_h).Union();
        return tflite::CreateConv2DOptions(fbb, pad, cs.s_w, cs.s_h, act, cs.d_w, cs.d_h).Union();
      };
    }
    m.operators = {op};
    m.inputs = {0};
    m.outputs = {2};
    return m;
  }
};

const ConvCase kConvCases[] = {
    // input, kh, kw, out_c, sh, sw, dh, dw, same, act, bias
    {{1, 7, 7, 5}, 3, 3, 6, 1, 1, 1, 1, true, 0, true},
    {{1, 9, 8, 4}, 3, 3, 8, 2, 2, 1, 1, true, 3, true},
    {{2, 8, 9, 3}, 3, 3, 4, 1, 1, 1, 1, false, 1, true},
    {{1, 11, 9, 2}, 5, 3, 3, 2, 2, 1, 1, false, 0, false},
    {{1, 9, 9, 3}, 3, 3, 5, 1, 1, 2, 2, true, 2, true},
    {{1, 10, 10, 2}, 3, 3, 2, 1, 1, 2, 2, false, 0, true},
    {{2, 5, 6, 7}, 1, 1, 9, 1, 1, 1, 1, true, 4, true},   // 1x1 stride 1: the direct path
    {{2, 5, 6, 7}, 1, 1, 9, 1, 1, 1, 1, false, 0, false},
    {{1, 6, 6, 4}, 1, 1, 3, 2, 2, 1, 1, true, 5, true},   // 1x1 stride 2: im2col
    {{1, 1, 1, 3}, 3, 3, 2, 1, 1, 1, 1, true, 0, true},   // eight of nine taps in the padding
    {{1, 8, 7, 3}, 3, 3, 4, 2, 1, 1, 2, true, 1, true},   // mixed strides and dilations
    {{1, 4, 4, 2}, 4, 4, 3, 1, 1, 1, 1, true, 0, true},   // even kernel: the odd padding row last
};

// Every case as a one-operator CONV_2D model, with and without one-line
// im2col chunks, against the double reference.
template <size_t N>
void expectFloatConvCases(const ConvCase (&cases)[N], uint32_t seed) {
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << seed);
    ConvProblem p(c, false, seed++);
    for (uint32_t flags : {0u, KAVRO_TFLITE_FLAG_IM2COL_ONE_LINE}) {
      const ModelRun r = runModel(p.model(), {asBytes(p.input)}, 0, flags);
      ASSERT_EQ(r.status, 0) << r.text;
      EXPECT_EQ(r.shape, p.out_shape);
      expectClose(r.as<float>(), p.expected, p.magnitude, c.activation);
    }
  }
}

TEST(ConvolutionOps, FloatConv2DMatchesADoubleReference) { expectFloatConvCases(kConvCases, 1); }

TEST(ConvolutionOps, FloatConv2DLargeEnoughToSplitOverThePoolMatchesADoubleReference) {
  // Products big enough to be cut into bands over the workers: odd pixel
  // counts, padding on every side, the direct 1x1 path and chunked im2col.
  const ConvCase cases[] = {
      {{1, 37, 29, 16}, 3, 3, 24, 1, 1, 1, 1, true, 3, true},
      {{2, 33, 35, 8}, 3, 3, 40, 2, 2, 1, 1, true, 1, true},
      {{1, 31, 33, 64}, 1, 1, 72, 1, 1, 1, 1, true, 2, false},
      {{1, 30, 30, 24}, 5, 5, 16, 1, 1, 2, 2, false, 0, true},
      // Few pixels, many channels: the weights are cut (a partial last block).
      {{1, 7, 7, 256}, 1, 1, 264, 1, 1, 1, 1, true, 3, true},
      // Products whose output is run through the epilogue in several pieces.
      {{1, 64, 41, 8}, 1, 1, 200, 1, 1, 1, 1, true, 1, true},
  };
  expectFloatConvCases(cases, 70);
}

// Shapes whose products take the provider's packed weights (with oneMKL):
// rows enough to pay for the layout, cut along the pixels or, with few
// pixels, along the channels, on the direct 1x1 path and through im2col.
const ConvCase kPackedConvCases[] = {
    {{1, 28, 27, 64}, 1, 1, 160, 1, 1, 1, 1, true, 3, true},    // pixel bands
    {{1, 7, 7, 256}, 1, 1, 648, 1, 1, 1, 1, true, 1, true},     // few pixels: channel bands (partial last)
    {{2, 14, 13, 96}, 1, 1, 136, 1, 1, 1, 1, false, 0, false},  // two images, no bias
    {{1, 15, 17, 8}, 3, 3, 136, 2, 2, 1, 1, true, 3, true},     // strided im2col, padding on every side
    {{1, 16, 15, 6}, 3, 3, 128, 1, 1, 2, 2, false, 2, true},    // dilated VALID im2col
    {{1, 12, 11, 40}, 1, 1, 144, 2, 2, 1, 1, true, 0, true},    // 1x1 stride 2 through im2col
    {{1, 1, 1, 300}, 1, 1, 1000, 1, 1, 1, 1, true, 0, true},    // one pixel: left to the plain product
    {{1, 7, 7, 64}, 1, 1, 2080, 1, 1, 1, 1, true, 1, true},     // channels for more bands than threads
    {{1, 14, 14, 384}, 1, 1, 64, 1, 1, 1, 1, true, 0, true},    // few pixel bands, a whole number per thread
    {{1, 14, 14, 64}, 1, 1, 384, 1, 1, 1, 1, true, 3, true},    // pixel bands at four threads, channel bands at 16
    {{1, 9, 9, 512}, 1, 1, 520, 1, 1, 1, 1, true, 3, true},     // weights past the panels' size: the provider's pack
    {{1, 10, 11, 96}, 3, 3, 264, 1, 1, 1, 1, true, 1, false},   // the same through im2col
    {{1, 23, 21, 3}, 3, 3, 32, 2, 2, 1, 1, true, 3, true},      // three-channel image: the direct route, never packed
};

// The workers need the pool; a test holds it for its duration.
struct PoolHold {
  PoolHold() { kavroTFLite_acquireThreadPool(); }
  ~PoolHold() { kavroTFLite_releaseThreadPool(); }
};

struct FloatConvCall {
  kavro_tensor in{}, w{}, out{}, b{};
  kavro_conv_param param{};
  kavro_instance instance{};
  char text[256] = {}, work[256] = {};
  std::vector<uint8_t> shared;

  static void* hookMalloc(size_t size, const int32_t*, void*) { return malloc(size); }
  static void hookFree(void* p, void*) { free(p); }

  explicit FloatConvCall(const ConvProblem& p) {
    in.rank = w.rank = out.rank = 4;
    b.rank = 1;
    in.type = w.type = out.type = b.type = KAVRO_TYPE_FLOAT32;
    for (int d = 0; d < 4; ++d) {
      in.shape[d] = p.c.input[d];
      w.shape[d] = p.w_shape[d];
      out.shape[d] = p.out_shape[d];
    }
    b.shape[0] = p.out_shape[3];
    w.constant = 1;
    w.data = const_cast<float*>(p.weight.data());
    instance.error_detail = text;
    instance.error_detail_work = work;
    instance.malloc_func = hookMalloc;
    instance.free_func = hookFree;
    param = kavro_conv_param{p.c.s_w, p.c.s_h, p.c.d_w, p.c.d_h, static_cast<uint8_t>(p.c.same ? 0 : 1),
                             static_cast<uint8_t>(p.c.activation), 1};
    const uint64_t need = kavroTFLite_conv2DLayerGetSharedMemorySize(&instance, &param, &out, &in, &w, &b, 0);
    shared.assign(need + 64, 0);
    instance.shared_memory = shared.data();
    instance.shared_memory_size = static_cast<int64_t>(need);
  }

  int32_t run(const ConvProblem& p, const float* weight, const void* pack, int32_t threads, std::vector<float>* got) {
    got->assign(count(p.out_shape), 7.0f);
    const float* bias = p.c.bias ? p.bias.data() : nullptr;
    const auto* packed = static_cast<const kavro_conv_float_pack*>(pack);
    return p.c.same ? kavroTFLite_conv2DSameLayerFloat32(&instance, &param, got->data(), &out, p.input.data(), &in,
                                                         weight, &w, bias, &b, p.c.activation, nullptr, packed, threads)
                    : kavroTFLite_conv2DValidLayerFloat32(&instance, &param, got->data(), &out, p.input.data(), &in,
                                                          weight, &w, bias, &b, p.c.activation, packed, threads);
  }
};

TEST(ConvolutionOps, FloatConv2DPackedWeightsMatchThePlainProductForEveryPoolSize) {
  PoolHold pool;
  uint32_t seed = 300;
  int32_t packed_runs = 0;
  for (const ConvCase& c : kPackedConvCases) {
    ConvProblem p(c, false, seed++);
    FloatConvCall call(p);
    call.instance.cpu_features = kavroTFLite_get_cpu_features();
    call.instance.cpu_capability = kavroTFLite_intel_cpu_capability();
    for (int32_t threads : {1, 4, 16}) {
      SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " threads " << threads);
      void* pack = kavroTFLite_conv2DFloat32CreatePack(&call.instance, &call.param, &call.out, &call.in, &call.w,
                                                       threads);
      if (pack) ++packed_runs;
      std::vector<float> plain, packed;
      ASSERT_EQ(call.run(p, p.weight.data(), nullptr, threads, &plain), 0) << call.text;
      ASSERT_EQ(call.run(p, p.weight.data(), pack, threads, &packed), 0) << call.text;
      expectClose(plain, p.expected, p.magnitude, c.activation);
      expectClose(packed, p.expected, p.magnitude, c.activation);
      // Made for one parallelism, run with another: the cut differs and the
      // run keeps to what it can use.
      for (int32_t other : {1, 4, 16}) {
        ASSERT_EQ(call.run(p, p.weight.data(), pack, other, &packed), 0) << call.text;
        expectClose(packed, p.expected, p.magnitude, c.activation);
      }
      // Other weights than the packed ones (a caller's own tensors) are
      // multiplied as they are, never through the stale copy.
      std::vector<float> other_weight(p.weight.size());
      for (size_t i = 0; i < other_weight.size(); ++i) other_weight[i] = -p.weight[i];
      ASSERT_EQ(call.run(p, other_weight.data(), pack, threads, &packed), 0) << call.text;
      ConvProblem negated(c, false, seed - 1);
      negated.weight = other_weight;
      negated.reference();
      expectClose(packed, negated.expected, negated.magnitude, c.activation);
      call.instance.free_func(pack, nullptr);
    }
  }
  // With fused multiply-adds our own panels take every case up to their
  // weight size in both configurations; oneMKL's packed product takes the
  // two larger ones at one thread at least (but not the one pixel, which it
  // would run as matrix-vector products); the three-channel image goes the
  // direct route.
  const bool fma = (kavroTFLite_get_cpu_features() &
                    (KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_AVX512)) != 0;
  const int32_t cases = static_cast<int32_t>(sizeof kPackedConvCases / sizeof kPackedConvCases[0]);
  if (std::string(kavroTFLite_blasProviderName()) == "oneMKL") {
    if (fma) {
      EXPECT_GE(packed_runs, 3 * (cases - 4) + 2);
    } else {
      EXPECT_GE(packed_runs, 6);
    }
  } else {
    EXPECT_EQ(packed_runs, fma ? 3 * (cases - 1) : 0);
  }
}

// Through the engine: the packed copy is made at allocation in both memory
// modes (constants copied or read in the model) and made again for the new
// shapes after a resize.
TEST(ConvolutionOps, FloatConv2DPackedAtAllocationInBothMemoryModesAndAfterAResize) {
  uint32_t seed = 400;
  for (const ConvCase& c : kPackedConvCases) {
    ConvProblem p(c, false, seed++);
    for (int32_t mode : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " memory mode " << mode);
      cnn_test::Options o;
      o.memory_mode = mode;
      const ModelRun r = cnn_test::runModel(p.model(), {asBytes(p.input)}, o, 2);
      ASSERT_EQ(r.status, 0) << r.text;
      expectClose(r.as<float>(), p.expected, p.magnitude, c.activation);

      // The same weights on a taller, narrower image.
      ConvCase resized = c;
      resized.input[1] = c.input[1] + 5;
      resized.input[2] = c.input[2] > 3 ? c.input[2] - 2 : c.input[2];
      ConvProblem q(resized, false, seed - 1);
      ASSERT_EQ(q.weight, p.weight);
      const std::vector<uint8_t> bytes = buildTestModel(p.model());
      kavro_instance* inst = nullptr;
      ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, mode, 0), 0);
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0);
      ASSERT_EQ(kavroTFLiteResizeInputTensor(inst, 0, resized.input.data(), 4), 0);
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0);
      int32_t in_index = -1, out_index = -1;
      kavroTFLiteGetInputTensorIndex(inst, &in_index, 0);
      kavroTFLiteGetOutputTensorIndex(inst, &out_index, 0);
      void* in_buffer = nullptr;
      void* out_buffer = nullptr;
      ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &in_buffer, in_index), 0);
      memcpy(in_buffer, q.input.data(), q.input.size() * sizeof(float));
      ASSERT_EQ(kavroTFLitePredict(inst), 0);
      int32_t shape[6] = {};
      kavroTFLiteGetTensorShape(inst, shape, out_index);
      EXPECT_EQ(std::vector<int32_t>(shape, shape + 4), q.out_shape);
      ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &out_buffer, out_index), 0);
      const float* o_data = static_cast<const float*>(out_buffer);
      expectClose(std::vector<float>(o_data, o_data + count(q.out_shape)), q.expected, q.magnitude, c.activation);
      // The float operator reports no local data of its own.
      int32_t local_size = -1;
      EXPECT_EQ(kavroTFLiteGetNodeOption(inst, &local_size, 0, "local_data_size"), 0);
      EXPECT_EQ(local_size, 0);
      kavroTFLiteDestroy(inst);
    }
  }
}

// ---- Float CONV_2D on our own packed panels ------------------------------------------------

struct IsaBuild {
  const char* name;
  uint32_t features;
};

const IsaBuild kIsaBuilds[] = {
    {"avx512_vnni", KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI},
    {"avx512", KAVRO_TFLITE_CPU_FEATURE_AVX512},
    {"avx2_vnni", KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI},
    {"avx2", KAVRO_TFLITE_CPU_FEATURE_AVX2},
    {"avx", KAVRO_TFLITE_CPU_FEATURE_AVX},
    {"sse42", KAVRO_TFLITE_CPU_FEATURE_SSE42},
    {"sse2", KAVRO_TFLITE_CPU_FEATURE_SSE2},
    {"no_simd", 0},
};

bool runnable(const IsaBuild& b) { return (kavroTFLite_get_cpu_features() & b.features) == b.features; }

// The builds with fused multiply-add have the packed product.
bool hasPanels(const IsaBuild& b) {
  return (b.features & (KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_AVX512)) != 0;
}

// The panels' tiles and tails: channel counts short of, at and past a panel
// (1, 3, 17, 33, 1000), depths from 1 to 1024, pixel counts from one to many
// tiles (1, 7, 15, 200), read in place and through im2col, every activation.
const ConvCase kPanelCases[] = {
    // input, kh, kw, out_c, sh, sw, dh, dw, same, act, bias
    {{1, 1, 1, 1}, 1, 1, 1, 1, 1, 1, 1, true, 0, true},
    {{1, 1, 7, 3}, 1, 1, 3, 1, 1, 1, 1, true, 1, true},
    {{1, 3, 5, 27}, 1, 1, 17, 1, 1, 1, 1, false, 3, true},
    {{1, 10, 20, 1024}, 1, 1, 33, 1, 1, 1, 1, true, 2, true},
    {{1, 1, 1, 1024}, 1, 1, 1000, 1, 1, 1, 1, true, 1, true},
    {{1, 10, 20, 3}, 1, 1, 1000, 1, 1, 1, 1, true, 3, true},
    {{1, 1, 7, 1}, 1, 1, 17, 1, 1, 1, 1, true, 4, true},
    {{1, 3, 5, 1}, 1, 1, 33, 1, 1, 1, 1, false, 5, true},
    {{2, 10, 20, 27}, 1, 1, 3, 1, 1, 1, 1, true, 0, false},
    {{1, 15, 1, 27}, 1, 1, 1000, 1, 1, 1, 1, true, 2, false},
    // Through im2col (inputs deeper than the direct route's), padding on every side.
    {{1, 20, 21, 5}, 3, 3, 33, 2, 2, 1, 1, true, 3, true},     // depth 45, strided
    {{1, 12, 11, 6}, 3, 3, 17, 1, 1, 1, 1, false, 1, true},    // VALID, 90 pixels
    {{1, 9, 9, 7}, 3, 3, 1000, 1, 1, 2, 2, true, 2, true},     // dilated, depth 63
    {{1, 6, 5, 1024}, 1, 1, 17, 2, 2, 1, 1, true, 3, true},    // 1x1 stride 2 through im2col
    {{1, 16, 14, 3}, 5, 5, 3, 1, 1, 1, 1, true, 4, true},      // depth 75: tanh, never the direct route
    // Panels of one vector's channels or fewer, on their own and after a whole panel.
    {{1, 4, 9, 8}, 1, 1, 8, 1, 1, 1, 1, true, 3, true},
    {{1, 5, 6, 24}, 1, 1, 16, 1, 1, 1, 1, true, 1, false},
    {{1, 3, 7, 9}, 1, 1, 40, 1, 1, 1, 1, true, 2, true},
};

// A build's panels against the double reference at one and four threads;
// a pack made for one build's panels and run on a build whose panels differ
// (or that has none) multiplies the plain weights instead.
TEST(ConvolutionOps, FloatConv2DOwnPanelsMatchADoubleReferenceInEveryBuild) {
  PoolHold pool;
  uint32_t seed = 500;
  int32_t packed = 0;
  for (const ConvCase& c : kPanelCases) {
    ConvProblem p(c, false, seed++);
    FloatConvCall call(p);
    call.instance.cpu_capability = kavroTFLite_intel_cpu_capability();
    for (const IsaBuild& b : kIsaBuilds) {
      if (!runnable(b)) continue;
      SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " build " << b.name);
      ASSERT_EQ(kavroTFLiteSetCpuFeatures(&call.instance, b.features), 0);
      void* pack = kavroTFLite_conv2DFloat32CreatePanels(&call.instance, &call.out, &call.in, &call.w);
      EXPECT_EQ(pack != nullptr, hasPanels(b));
      if (!pack) continue;
      ++packed;
      std::vector<float> got;
      for (int32_t threads : {1, 4}) {
        ASSERT_EQ(call.run(p, p.weight.data(), pack, threads, &got), 0) << call.text;
        expectClose(got, p.expected, p.magnitude, c.activation);
      }
      for (const IsaBuild& other : kIsaBuilds) {
        if (!runnable(other) || other.features == b.features) continue;
        ASSERT_EQ(kavroTFLiteSetCpuFeatures(&call.instance, other.features), 0);
        ASSERT_EQ(call.run(p, p.weight.data(), pack, 4, &got), 0) << call.text;
        expectClose(got, p.expected, p.magnitude, c.activation);
      }
      call.instance.free_func(pack, nullptr);
    }
  }
  // Every case packed in each runnable build with fused multiply-adds.
  int32_t fma_builds = 0;
  for (const IsaBuild& b : kIsaBuilds) fma_builds += runnable(b) && hasPanels(b) ? 1 : 0;
  EXPECT_EQ(packed, fma_builds * static_cast<int32_t>(sizeof kPanelCases / sizeof kPanelCases[0]));
}

// NaN and infinite inputs: the clamps fused into the packed product's store
// give exactly what the plain product's epilogue gives (a NaN sum becomes the
// bound), and what no clamp touches stays NaN or infinite as there.
TEST(ConvolutionOps, FloatConv2DOwnPanelsClampNaNAndInfinityAsThePlainProductDoes) {
  PoolHold pool;
  const ConvCase shapes[] = {
      {{1, 4, 5, 8}, 1, 1, 37, 1, 1, 1, 1, true, 0, true},
      {{1, 7, 6, 5}, 3, 3, 20, 1, 1, 1, 1, true, 0, true},
  };
  auto bits = [](float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
  };
  uint32_t seed = 600;
  for (ConvCase c : shapes) {
    for (int32_t act = 0; act <= 5; ++act) {
      c.activation = act;
      ConvProblem p(c, false, seed++);
      // One special value (NaN, +inf or -inf) in pixels three apart both
      // ways, so that no 3x3 window sees two: the sign of a NaN made from
      // two of them would depend on the order of the sums.
      const size_t in_c = static_cast<size_t>(c.input[3]), width = static_cast<size_t>(c.input[2]);
      const float specials[] = {NAN, INFINITY, -INFINITY};
      size_t placed = 0;
      for (size_t px = 0; px * in_c < p.input.size(); ++px) {
        if ((px / width) % 3 == 0 && (px % width) % 3 == 0) p.input[px * in_c + px % in_c] = specials[placed++ % 3];
      }
      FloatConvCall call(p);
      call.instance.cpu_capability = kavroTFLite_intel_cpu_capability();
      for (const IsaBuild& b : kIsaBuilds) {
        if (!runnable(b) || !hasPanels(b)) continue;
        SCOPED_TRACE(::testing::Message() << "activation " << act << " build " << b.name);
        ASSERT_EQ(kavroTFLiteSetCpuFeatures(&call.instance, b.features), 0);
        void* pack = kavroTFLite_conv2DFloat32CreatePanels(&call.instance, &call.out, &call.in, &call.w);
        ASSERT_NE(pack, nullptr);
        std::vector<float> plain, packed;
        ASSERT_EQ(call.run(p, p.weight.data(), nullptr, 1, &plain), 0) << call.text;
        ASSERT_EQ(call.run(p, p.weight.data(), pack, 1, &packed), 0) << call.text;
        int32_t specials_seen = 0, bad = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
          const bool exact = !isfinite(plain[i]) || !isfinite(packed[i]) || plain[i] == 0.0f || fabsf(plain[i]) == 1.0f ||
                             plain[i] == 6.0f;
          if (exact) {
            ++specials_seen;
            if (isnan(plain[i]) ? !isnan(packed[i]) || signbit(plain[i]) != signbit(packed[i])
                                : bits(plain[i]) != bits(packed[i])) {
              if (++bad <= 3) ADD_FAILURE() << "element " << i << ": " << packed[i] << " vs " << plain[i];
            }
          } else if (fabsf(plain[i] - packed[i]) > 1e-4f * (1.0f + fabsf(plain[i]))) {
            if (++bad <= 3) ADD_FAILURE() << "element " << i << ": " << packed[i] << " vs " << plain[i];
          }
        }
        EXPECT_GT(specials_seen, 0);
        call.instance.free_func(pack, nullptr);
      }
    }
  }
}

// Through the engine in every build: the panels are made at allocation in
// both memory modes, made again after a resize, and every allocation is
// handed back by the time the instance is destroyed.
struct CountingHooks {
  static int64_t outstanding;
  static void* hookMalloc(size_t size, const int32_t*, void*) {
    void* p = malloc(size);
    if (p) ++outstanding;
    return p;
  }
  static void hookFree(void* p, void*) {
    if (p) --outstanding;
    free(p);
  }
};
int64_t CountingHooks::outstanding = 0;

TEST(ConvolutionOps, FloatConv2DPanelsInEveryBuildAndMemoryModeAfterAResizeLeaveNothingAllocated) {
  const ConvCase cases[] = {
      {{1, 28, 27, 64}, 1, 1, 160, 1, 1, 1, 1, true, 3, true},
      {{1, 7, 7, 256}, 1, 1, 648, 1, 1, 1, 1, true, 1, true},
      {{1, 15, 17, 8}, 3, 3, 17, 2, 2, 1, 1, true, 3, true},
      {{1, 5, 4, 3}, 1, 1, 1000, 1, 1, 1, 1, false, 2, false},
  };
  const bool own = std::string(kavroTFLite_blasProviderName()) != "oneMKL";
  uint32_t seed = 700;
  for (const ConvCase& c : cases) {
    ConvProblem p(c, false, seed++);
    ConvCase resized = c;
    resized.input[1] = c.input[1] + 5;
    resized.input[2] = c.input[2] > 3 ? c.input[2] - 2 : c.input[2];
    ConvProblem q(resized, false, seed - 1);
    const std::vector<uint8_t> bytes = buildTestModel(p.model());
    for (const IsaBuild& b : kIsaBuilds) {
      if (!runnable(b)) continue;
      for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " build " << b.name << " memory mode " << mode);
        CountingHooks::outstanding = 0;
        kavro_instance* inst = nullptr;
        ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), CountingHooks::hookMalloc, nullptr,
                                    CountingHooks::hookFree, nullptr, 0, mode, 0),
                  0);
        ASSERT_EQ(kavroTFLiteSetCpuFeatures(inst, b.features), 0);
        int32_t in_index = -1, out_index = -1;
        kavroTFLiteGetInputTensorIndex(inst, &in_index, 0);
        kavroTFLiteGetOutputTensorIndex(inst, &out_index, 0);
        for (const ConvProblem* r : {&p, &q}) {
          if (r == &q) {
            ASSERT_EQ(kavroTFLiteResizeInputTensor(inst, 0, resized.input.data(), 4), 0);
          }
          ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0);
          // Both configurations keep the panels where the build has them (the
          // weights are small enough for them with oneMKL too).
          if (hasPanels(b)) {
            EXPECT_NE(inst->local_data[0], nullptr);
          } else if (own) {
            EXPECT_EQ(inst->local_data[0], nullptr);
          }
          void* in_buffer = nullptr;
          void* out_buffer = nullptr;
          ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &in_buffer, in_index), 0);
          memcpy(in_buffer, r->input.data(), r->input.size() * sizeof(float));
          ASSERT_EQ(kavroTFLitePredict(inst), 0);
          ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &out_buffer, out_index), 0);
          const float* o_data = static_cast<const float*>(out_buffer);
          expectClose(std::vector<float>(o_data, o_data + count(r->out_shape)), r->expected, r->magnitude,
                      c.activation);
          int32_t local_size = -1;
          EXPECT_EQ(kavroTFLiteGetNodeOption(inst, &local_size, 0, "local_data_size"), 0);
          EXPECT_EQ(local_size, 0);
        }
        kavroTFLiteDestroy(inst);
        EXPECT_EQ(CountingHooks::outstanding, 0);
      }
    }
  }
}

TEST(ConvolutionOps, FloatBiasActivationIsBitIdenticalToTheScalarFormulas) {
  // Signed zeros, NaN, infinities and the clamp bounds themselves, at every
  // lane position and in the scalar tail (7 channels).
  const float specials[] = {0.0f, -0.0f, NAN, -NAN, INFINITY, -INFINITY, 6.0f, -1.0f, 1.0f, 5.9999995f,
                            -1.0000001f, 1e-45f, -1e-45f, 3.5f, -2.25f, 1e30f, -1e30f};
  std::vector<float> values;
  for (float a : specials)
    for (float b : specials) {
      values.push_back(a);
      values.push_back(b);
    }
  while (values.size() % 7) values.push_back(0.5f);
  const int32_t channels = 7;
  const int64_t pixels = static_cast<int64_t>(values.size()) / channels;
  const float bias_values[channels] = {0.0f, -0.0f, 1.0f, -6.0f, NAN, 0.25f, -1e30f};
  auto bits = [](float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
  };
  for (int32_t act = 0; act <= 5; ++act) {
    for (const float* bias : {static_cast<const float*>(nullptr), bias_values}) {
      std::vector<float> got = values;
      kavroTFLite_convolutionBiasActivationFloat32(got.data(), pixels, channels, bias, act);
      for (size_t i = 0; i < values.size(); ++i) {
        const float x = bias ? values[i] + bias[i % channels] : values[i];
        // The clamps as "v > lo ? v : lo" and "v < hi ? v : hi": fmaxf and
        // fminf up to the sign of a zero, which C libraries choose apart.
        const auto lo = [](float v, float b) { return v > b ? v : b; };
        const auto hi = [](float v, float b) { return v < b ? v : b; };
        float want = x, libm = x;
        if (act == 1) want = lo(x, 0.0f), libm = fmaxf(x, 0.0f);
        if (act == 2) want = hi(lo(x, -1.0f), 1.0f), libm = fminf(fmaxf(x, -1.0f), 1.0f);
        if (act == 3) want = hi(lo(x, 0.0f), 6.0f), libm = fminf(fmaxf(x, 0.0f), 6.0f);
        if (act == 4) want = libm = tanhf(x);
        if (act == 5) want = libm = x == 0.0f ? 0.0f : copysignf(1.0f, x);
        ASSERT_TRUE(want == libm || (want != want && libm != libm)) << "activation " << act << " element " << i;
        // A NaN's sign after an addition is the hardware's choice, and the
        // sign activation reads it: only the clamping paths are compared there.
        if (act == 5 && x != x) continue;
        const bool both_nan = want != want && got[i] != got[i];
        if (!both_nan) {
          ASSERT_EQ(bits(got[i]), bits(want)) << "activation " << act << " element " << i;
        }
      }
    }
  }
}

// Types the convolutions do not compute (uint8, int32, ...) are refused when
// the tensors are allocated, not at the first prediction.
// Shallow inputs (one to four channels, a window wider than 1x1): the builds
// with fused multiply-adds read the image in place, the others unroll it for
// the product. Every runnable build and pool size against the double
// reference; the fused builds give one set of bytes whatever the build or
// the cut over the pool.
const ConvCase kShallowConvCases[] = {
    {{1, 23, 21, 3}, 3, 3, 32, 2, 2, 1, 1, true, 3, true},     // a network's first layer, padding on every side
    {{2, 17, 19, 1}, 5, 5, 7, 1, 1, 1, 1, true, 1, false},     // grey images, one partial block, no bias
    {{1, 30, 31, 4}, 7, 7, 33, 2, 2, 1, 1, true, 0, true},     // 7x7 over four channels, one channel past a block
    {{1, 16, 15, 2}, 3, 3, 64, 1, 1, 2, 2, false, 2, true},    // dilated VALID, two whole blocks
    {{1, 9, 40, 3}, 2, 2, 16, 3, 3, 1, 1, true, 3, true},      // even window, stride 3
    {{1, 3, 2, 3}, 7, 7, 40, 1, 1, 1, 1, true, 1, true},       // window wider than the image: every tap checked
    {{1, 1, 1, 3}, 3, 3, 5, 1, 1, 1, 1, true, 0, true},        // one pixel, eight taps in the padding
    {{1, 40, 41, 3}, 3, 3, 96, 1, 2, 1, 2, true, 3, true},     // mixed strides and dilations, three blocks
    {{1, 12, 12, 3}, 3, 3, 24, 2, 2, 1, 1, true, 4, true},     // tanh: left to the unrolled route everywhere
    {{1, 10, 9, 4}, 3, 3, 300, 1, 1, 1, 1, true, 1, true},     // weights too many for the direct route
    {{1, 32, 32, 3}, 3, 3, 8, 2, 2, 1, 1, true, 3, true},      // a small network's first layer: one vector of channels
    {{1, 8, 8, 1}, 3, 3, 16, 1, 1, 1, 1, true, 1, true},       // a whole vector (AVX-512), two (AVX2)
    {{2, 5, 15, 2}, 3, 3, 20, 1, 1, 1, 1, false, 0, true},     // rows of 13: a whole tile, then a half or a quarter
};

// Builds that add each product as one fused multiply-add.
bool fusedBuild(const IsaBuild& b) {
  return (b.features & (KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_AVX512)) != 0;
}

TEST(ConvolutionOps, FloatShallowInputsMatchADoubleReferenceInEveryBuildAndPoolSize) {
  PoolHold pool;
  const uint32_t capability = kavroTFLite_intel_cpu_capability();
  uint32_t seed = 900;
  for (const ConvCase& c : kShallowConvCases) {
    ConvProblem p(c, false, seed++);
    FloatConvCall call(p);
    call.instance.cpu_capability = capability;
    std::vector<float> fused_bytes;
    for (const IsaBuild& b : kIsaBuilds) {
      if (!runnable(b)) continue;
      call.instance.cpu_features = b.features;
      for (int32_t threads : {1, 3, 4, 16}) {
        SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " build " << b.name << " threads " << threads);
        std::vector<float> got;
        ASSERT_EQ(call.run(p, p.weight.data(), nullptr, threads, &got), 0) << call.text;
        expectClose(got, p.expected, p.magnitude, c.activation);
        if (!fusedBuild(b)) continue;
        if (fused_bytes.empty()) {
          fused_bytes = got;
        } else {
          EXPECT_EQ(memcmp(got.data(), fused_bytes.data(), got.size() * sizeof(float)), 0);
        }
      }
    }
  }
}

// NaN and infinite inputs: the clamps make a NaN sum the bound and keep
// infinities, on the direct route as on the unrolled one.
TEST(ConvolutionOps, FloatShallowInputsClampNaNAndInfinityAsTheUnrolledRoute) {
  const uint32_t capability = kavroTFLite_intel_cpu_capability();
  const uint32_t features = kavroTFLite_featuresFromCapability(capability);
  if (!(features & KAVRO_TFLITE_CPU_FEATURE_AVX2)) GTEST_SKIP() << "no build with the direct route runs here";
  for (int32_t activation : {0, 1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "activation " << activation);
    ConvProblem p({{1, 9, 11, 3}, 3, 3, 20, 1, 1, 1, 1, true, activation, true}, false, 950);
    p.input[4] = NAN;
    p.input[40] = INFINITY;
    p.input[41] = -INFINITY;
    p.input[200] = INFINITY;
    FloatConvCall call(p);
    call.instance.cpu_capability = capability;
    std::vector<float> direct, unrolled;
    call.instance.cpu_features = KAVRO_TFLITE_CPU_FEATURE_AVX2;
    ASSERT_EQ(call.run(p, p.weight.data(), nullptr, 1, &direct), 0) << call.text;
    call.instance.cpu_features = 0;
    ASSERT_EQ(call.run(p, p.weight.data(), nullptr, 1, &unrolled), 0) << call.text;
    int nans = 0;
    for (size_t i = 0; i < direct.size(); ++i) {
      if (std::isnan(unrolled[i])) {
        ++nans;
        EXPECT_TRUE(std::isnan(direct[i])) << "element " << i;
      } else if (std::isinf(unrolled[i]) || activation != 0) {
        // Clamped or infinite values: the bound or the infinity itself.
        if (std::isinf(unrolled[i]) || unrolled[i] == activate(activation == 1 ? -1.0 : 1e9, activation) ||
            unrolled[i] == activate(-1e9, activation)) {
          EXPECT_EQ(direct[i], unrolled[i]) << "element " << i;
        } else {
          EXPECT_NEAR(direct[i], unrolled[i], 1e-4 * (1.0 + fabs(unrolled[i]))) << "element " << i;
        }
      } else {
        EXPECT_NEAR(direct[i], unrolled[i], 1e-4 * (1.0 + fabs(unrolled[i]))) << "element " << i;
      }
    }
    // Without a clamp the NaNs pass through; with one they become a bound.
    if (activation == 0) {
      EXPECT_GT(nans, 0);
    } else {
      EXPECT_EQ(nans, 0);
    }
  }
}

TEST(ConvolutionOps, UnservedTypesAreRefusedAtAllocation) {
  const ConvCase c{{1, 5, 5, 2}, 3, 3, 2, 1, 1, 1, 1, false, 0, false};
  for (bool dw : {false, true}) {
    for (TensorType type : {TensorType::UINT8, TensorType::INT32, TensorType::INT16}) {
      SCOPED_TRACE(::testing::Message() << (dw ? "DEPTHWISE_CONV_2D " : "CONV_2D ") << tflite::EnumNameTensorType(type));
      ConvProblem p(c, dw, 3);
      TestModel m = p.model();
      const size_t unit = type == TensorType::UINT8 ? 1 : (type == TensorType::INT16 ? 2 : 4);
      for (TestTensor& t : m.tensors) {
        t.type = type;
        if (!t.data.empty()) t.data.assign(count(t.shape) * unit, 0);
      }
      const std::vector<uint8_t> bytes = buildTestModel(m);
      for (int32_t mode : {0, 1}) {
        kavro_instance* inst = nullptr;
        ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, mode, 0),
                  0);
        EXPECT_EQ(kavroTFLiteAllocateTensors(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
        // A graph input of a type without an element size is refused before
        // any operator sees it.
        if (type == TensorType::INT16) {
          EXPECT_EQ(detail(inst), "graph input tensor 0 has type INT16, which is not supported.");
        } else {
          EXPECT_EQ(detail(inst), std::string("Unexpected DataType. (idx.0 operator.") +
                                      (dw ? "DEPTHWISE_CONV_2D" : "CONV_2D") + ")");
        }
        kavroTFLiteDestroy(inst);
      }
    }
  }
}

TEST(ConvolutionOps, FloatDepthwiseMatchesADoubleReference) {
  const ConvCase cases[] = {
      {{1, 7, 7, 5}, 3, 3, 1, 1, 1, 1, 1, true, 3, true},
      {{2, 9, 8, 4}, 3, 3, 2, 2, 2, 1, 1, true, 1, true},
      {{1, 8, 9, 3}, 3, 3, 3, 1, 1, 1, 1, false, 2, false},
      {{1, 9, 9, 6}, 3, 3, 1, 1, 1, 2, 2, true, 4, true},
      {{1, 11, 9, 2}, 5, 3, 2, 2, 1, 1, 2, false, 5, true},
      {{1, 1, 1, 8}, 3, 3, 1, 1, 1, 1, 1, true, 0, true},
  };
  uint32_t seed = 50;
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << seed);
    ConvProblem p(c, true, seed++);
    const ModelRun r = runModel(p.model(), {asBytes(p.input)});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.shape, p.out_shape);
    expectClose(r.as<float>(), p.expected, p.magnitude, c.activation);
  }
}

TEST(ConvolutionOps, OutputShapes) {
  struct Case {
    std::vector<int32_t> input;
    int32_t k, out_c, stride;
    bool same;
    std::vector<int32_t> out;
  };
  const Case cases[] = {
      {{1, 5, 5, 8}, 3, 16, 2, true, {1, 3, 3, 16}},
      {{1, 5, 5, 8}, 3, 16, 2, false, {1, 2, 2, 16}},
      {{1, 1, 1, 1}, 4, 1, 1, true, {1, 1, 1, 1}},  // head padding 1 <= 3
      {{1, 9, 9, 1}, 1, 1, 9, true, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    ConvProblem p({c.input, c.k, c.k, c.out_c, c.stride, c.stride, 1, 1, c.same, 0, true}, false, 7);
    const ModelRun r = runModel(p.model(), {asBytes(p.input)});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.shape, c.out);
  }
}

int32_t allocateStatus(const TestModel& m, std::string* text, int32_t environment = 0, uint32_t flags = 0) {
  const std::vector<uint8_t> bytes = buildTestModel(m);
  kavro_instance* inst = nullptr;
  int32_t s = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, environment, 0,
                                flags);
  if (s) return s;
  s = kavroTFLiteAllocateTensors(inst);
  *text = detail(inst);
  kavroTFLiteDestroy(inst);
  return s;
}

TEST(ConvolutionOps, ShapeInferenceRefusals) {
  std::string text;
  {
    ConvProblem p({{1, 2, 2, 4}, 3, 3, 4, 1, 1, 1, 1, false, 0, true}, false, 1);
    EXPECT_EQ(allocateStatus(p.model(), &text), KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_EQ(text, "conv output shape estimated to 0 (idx.0 operator.CONV_2D)");
  }
  {
    ConvProblem p({{1, 5, 5, 4}, 3, 3, 4, 1, 1, 1, 1, true, 0, true}, false, 1);
    TestModel m = p.model();
    m.tensors[0].shape = {1, 1, 5, 5, 4};
    EXPECT_EQ(allocateStatus(m, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(text, "Unexpected tensor dim. (idx.0 operator.CONV_2D)");
  }
  {
    // Weight channels 4, input channels 3.
    ConvProblem p({{1, 5, 5, 4}, 3, 3, 4, 1, 1, 1, 1, true, 0, true}, false, 1);
    TestModel m = p.model();
    m.tensors[0].shape = {1, 5, 5, 3};
    EXPECT_EQ(allocateStatus(m, &text), KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_EQ(text, "conv channels of input or output and weight must be same (idx.0 operator.CONV_2D)");
  }
  // Zero strides (options left out), an unknown padding code, and a
  // depthwise operator without its depth multiplier are refused.
  {
    ConvProblem p({{1, 5, 5, 4}, 3, 3, 4, 1, 1, 1, 1, true, 0, true}, false, 1);
    EXPECT_EQ(allocateStatus(p.model(false), &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(text,
              "conv strides, dilations, kernel size and depth multiplier must be positive (idx.0 operator.CONV_2D)");
    TestModel m = p.model();
    m.operators[0].options = [](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateConv2DOptions(fbb, static_cast<tflite::Padding>(2), 1, 1).Union();
    };
    EXPECT_EQ(allocateStatus(m, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(text, "Unsupport padding mode (idx.0 operator.CONV_2D)");
    m.operators[0].options = [](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateConv2DOptions(fbb, tflite::Padding::SAME, 1, 1, tflite::ActivationFunctionType::NONE, 0, 1)
          .Union();
    };
    EXPECT_EQ(allocateStatus(m, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  }
  {
    ConvProblem p({{1, 5, 5, 4}, 3, 3, 1, 1, 1, 1, 1, true, 0, true}, true, 1);
    TestModel m = p.model();
    m.operators[0].options = [](flatbuffers::FlatBufferBuilder& fbb) {
      tflite::DepthwiseConv2DOptionsBuilder b(fbb);
      b.add_stride_w(1);
      b.add_stride_h(1);
      return b.Finish().Union();
    };
    EXPECT_EQ(allocateStatus(m, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(text, "conv strides, dilations, kernel size and depth multiplier must be positive "
                    "(idx.0 operator.DEPTHWISE_CONV_2D)");
  }
  {
    // A bias of the wrong length would be read past its end.
    ConvProblem p({{1, 5, 5, 4}, 3, 3, 4, 1, 1, 1, 1, true, 0, true}, false, 1);
    TestModel m = p.model();
    m.tensors[3].shape = {3};
    m.tensors[3].data.resize(12);
    EXPECT_EQ(allocateStatus(m, &text), KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_EQ(text, "conv bias length must equal the output channels (idx.0 operator.CONV_2D)");
  }
}

TEST(ConvolutionOps, FloatSharedMemoryRefusedOneByteShort) {
  // 3x3 SAME, stride 2 on [1, 6, 6, 3] -> [1, 3, 3, 4].
  ConvProblem p({{1, 6, 6, 3}, 3, 3, 4, 2, 2, 1, 1, true, 0, true}, false, 3);
  kavro_tensor in{}, w{}, out{}, b{};
  in.rank = w.rank = out.rank = 4;
  b.rank = 1;
  for (int d = 0; d < 4; ++d) {
    in.shape[d] = p.c.input[d];
    w.shape[d] = p.w_shape[d];
    out.shape[d] = p.out_shape[d];
  }
  b.shape[0] = 4;
  kavro_instance instance{};
  char text[256] = {}, work[256] = {};
  instance.error_detail = text;
  instance.error_detail_work = work;
  const kavro_conv_param param{2, 2, 1, 1, 0, 0, 1};
  const uint64_t need = kavroTFLite_conv2DLayerGetSharedMemorySize(&instance, &param, &out, &in, &w, &b, 0);
  const int32_t lines = kavroTFLite_ConvolutionGetIm2ColLines(&out, &w, 3, 3, 0, 0);
  EXPECT_EQ(need, static_cast<uint64_t>(lines) * 3 * 3 * 3 * 3 * 4);
  std::vector<uint8_t> shared(need + 64);
  instance.shared_memory = shared.data();
  std::vector<float> output(count(p.out_shape), 7.0f);
  instance.shared_memory_size = static_cast<int64_t>(need) - 1;
  EXPECT_EQ(kavroTFLite_conv2DSameLayerFloat32(&instance, &param, output.data(), &out, p.input.data(), &in,
                                               p.weight.data(), &w, p.bias.data(), &b, 0, nullptr),
            KAVRO_TFLITE_STATUS_OTHER_ERROR);
  EXPECT_STREQ(text, "conv float shared memory buffer too small");
  EXPECT_EQ(output, std::vector<float>(output.size(), 7.0f));
  instance.shared_memory_size = static_cast<int64_t>(need);
  EXPECT_EQ(kavroTFLite_conv2DSameLayerFloat32(&instance, &param, output.data(), &out, p.input.data(), &in,
                                               p.weight.data(), &w, p.bias.data(), &b, 0, nullptr),
            0);
  expectClose(output, p.expected, p.magnitude, 0);

  // The 1x1 stride-1 product reads the input directly and needs none.
  ConvProblem q({{1, 4, 4, 3}, 1, 1, 2, 1, 1, 1, 1, false, 0, true}, false, 4);
  for (int d = 0; d < 4; ++d) {
    in.shape[d] = q.c.input[d];
    w.shape[d] = q.w_shape[d];
    out.shape[d] = q.out_shape[d];
  }
  instance.shared_memory = nullptr;
  instance.shared_memory_size = 0;
  std::vector<float> direct(count(q.out_shape));
  const kavro_conv_param unit{1, 1, 1, 1, 1, 0, 1};
  EXPECT_EQ(kavroTFLite_conv2DValidLayerFloat32(&instance, &unit, direct.data(), &out, q.input.data(), &in,
                                                q.weight.data(), &w, q.bias.data(), &b, 0),
            0);
  expectClose(direct, q.expected, q.magnitude, 0);
}

// ---- Int8 create: requantization records of both environments -----------------------------

TestModel int8ConvModel(bool depthwise, int32_t stride_w, int32_t stride_h, int32_t kernel) {
  TestModel m;
  TestTensor in = testTensor({1, 12, 12, 2}, TensorType::INT8, "input");
  in.quantized = true;
  in.scales = {0.5f};
  in.zero_points = {1};
  const int32_t out_c = 2;
  TestTensor w = testTensor(depthwise ? std::vector<int32_t>{1, kernel, kernel, out_c}
                                      : std::vector<int32_t>{out_c, kernel, kernel, 2},
                            TensorType::INT8, "weight");
  w.data.assign(count(w.shape), 3);
  w.quantized = true;
  w.scales = {0.25f, 0.125f};
  w.zero_points = {0, 0};
  w.quantized_dimension = depthwise ? 3 : 0;
  TestTensor b = testTensor({out_c}, TensorType::INT32, "bias");
  b.data = testBytes(std::vector<int32_t>{5, -5});
  b.quantized = true;
  b.scales = {0.125f, 0.0625f};
  b.zero_points = {0, 0};
  TestTensor out = testTensor({1, 1, 1, out_c}, TensorType::INT8, "output");
  out.quantized = true;
  out.scales = {0.125f};
  out.zero_points = {-3};
  m.tensors = {in, w, b, out};
  TestOperator op;
  op.builtin_code = depthwise ? kDepthwise : kConv;
  op.inputs = {0, 1, 2};
  op.outputs = {3};
  op.options_type = depthwise ? tflite::BuiltinOptions::DepthwiseConv2DOptions : tflite::BuiltinOptions::Conv2DOptions;
  op.options = [depthwise, stride_w, stride_h](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    if (depthwise)
      return tflite::CreateDepthwiseConv2DOptions(fbb, tflite::Padding::SAME, stride_w, stride_h, 1).Union();
    return tflite::CreateConv2DOptions(fbb, tflite::Padding::SAME, stride_w, stride_h).Union();
  };
  m.operators = {op};
  m.inputs = {0};
  m.outputs = {3};
  return m;
}

TEST(ConvolutionOps, Int8CreateBuildsTheRecordsOfTheEnvironment) {
  for (bool depthwise : {false, true}) {
    SCOPED_TRACE(depthwise ? "depthwise" : "conv");
    for (int32_t env : {0, 3}) {
      const std::vector<uint8_t> bytes = buildTestModel(int8ConvModel(depthwise, 1, 1, 3));
      kavro_instance* inst = nullptr;
      ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, env, 0, 0), 0);
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
      ASSERT_EQ(inst->local_data_size[0], 64);
      const kavro_requantize_param* r = static_cast<const kavro_requantize_param*>(inst->local_data[0]);
      ASSERT_NE(r, nullptr);
      if (env == 0) {
        // ratios 0.5 * 0.25 / 0.125 = 1 and 0.5
        EXPECT_EQ(r[0].multiplier, int64_t{1} << 32);
        EXPECT_EQ(r[1].multiplier, int64_t{1} << 31);
        EXPECT_EQ(r[0].low, static_cast<int64_t>(floor((-128 + 3) * 4294967296.0)));
        EXPECT_EQ(r[0].high, static_cast<int64_t>(floor((127 + 3) * 4294967296.0)));
        EXPECT_EQ(r[1].zero_point, -3);
      } else {
        EXPECT_EQ(r[0].multiplier, 128 | (7 << 8));
        EXPECT_EQ(r[1].multiplier, 128 | (8 << 8));
        EXPECT_EQ(r[0].zero_point, -3);  // roundf(-384 / 128)
        EXPECT_EQ(r[0].low, -128);
        EXPECT_EQ(r[0].high, 127);
        EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(r, 64, 3, 1), 128 * 256 + 8);
      }
      EXPECT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
      kavroTFLiteDestroy(inst);
    }
  }
}

TEST(ConvolutionOps, MmalibCreateRefusesUnequalStridesAndLargeKernels) {
  std::string text;
  EXPECT_EQ(allocateStatus(int8ConvModel(false, 1, 2, 3), &text, 3), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "stride_w and stride_h must be same (idx.0 operator.CONV_2D)");
  EXPECT_EQ(allocateStatus(int8ConvModel(true, 2, 1, 3), &text, 3), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "stride_w and stride_h must be same (idx.0 operator.DEPTHWISE_CONV_2D)");
  EXPECT_EQ(allocateStatus(int8ConvModel(false, 1, 1, 11), &text, 3), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "Kernel size too large (idx.0 operator.CONV_2D)");
  EXPECT_EQ(allocateStatus(int8ConvModel(false, 1, 2, 3), &text, 0), 0) << text;
  EXPECT_EQ(allocateStatus(int8ConvModel(false, 1, 1, 11), &text, 0), 0) << text;
}

TEST(ConvolutionOps, Int8SharedMemorySizes) {
  // Worked by hand for the int8 CONV_2D of int8ConvModel: output [1, 12, 12, 2],
  // weight [2, 3, 3, 2] (36 elements).
  kavro_instance instance{};
  kavro_tensor out{}, in{}, w{};
  out.type = KAVRO_TYPE_INT8;
  out.rank = in.rank = w.rank = 4;
  const int32_t o[4] = {1, 12, 12, 2}, i[4] = {1, 12, 12, 2}, k[4] = {2, 3, 3, 2};
  for (int d = 0; d < 4; ++d) out.shape[d] = o[d], in.shape[d] = i[d], w.shape[d] = k[d];
  const kavro_conv_param param{1, 1, 1, 1, 0, 0, 1};
  const uint64_t threads = static_cast<uint64_t>(kavroTFLite_getNumThreads());
  const uint64_t t = std::min<uint64_t>(threads, 12);
  const uint64_t rows = (12 + t - 1) / t;  // s = T / N with one image
  const uint64_t lines = std::min<uint64_t>(rows, static_cast<uint64_t>(kavroTFLite_ConvolutionGetIm2ColLines(&out, &w, 3, 3, 0, 0)));
  for (int32_t env : {0, 3}) {
    const uint64_t words = env == 3 ? 4 : 8;
    const uint64_t expected = 2 * 36 + t * (4 * 2 + 4 * lines * 12 * 2 + 2 * lines * 12 * 3 * 3 * 2) + 4 * 2 * words;
    instance.environment = env;
    EXPECT_EQ(kavroTFLite_conv2DLayerGetSharedMemorySize(&instance, &param, &out, &in, &w, nullptr, env), expected);
    EXPECT_EQ(kavroTFLite_depthwiseConv2DLayerGetSharedMemorySize(&instance, &param, &out, &in, &w, nullptr, env),
              4 * 2 * words + 4 * 2 * threads);
  }
  out.type = KAVRO_TYPE_FLOAT32;
  EXPECT_EQ(kavroTFLite_depthwiseConv2DLayerGetSharedMemorySize(&instance, &param, &out, &in, &w, nullptr, 0), 0u);
  out.type = KAVRO_TYPE_INT32;
  EXPECT_EQ(kavroTFLite_conv2DLayerGetSharedMemorySize(&instance, &param, &out, &in, &w, nullptr, 0), 0u);
}

// ---- TRANSPOSE_CONV -----------------------------------------------------------------------

struct DeconvCase {
  std::vector<int32_t> input;  // N, H, W, C_in
  int32_t k_h, k_w, out_c, s_h, s_w;
  bool same;
  std::vector<int32_t> out_hw;
  int32_t bias;  // 0 none (three inputs), 1 bias, 2 a fourth input of -1
  int32_t activation;
};

struct DeconvProblem {
  DeconvCase c;
  std::vector<int32_t> w_shape, out_shape;
  std::vector<float> input, weight, bias;
  std::vector<double> expected, magnitude;

  DeconvProblem(const DeconvCase& cs, uint32_t seed) : c(cs) {
    w_shape = {c.out_c, c.k_h, c.k_w, c.input[3]};
    out_shape = {c.input[0], c.out_hw[0], c.out_hw[1], c.out_c};
    input = randomFloats(count(c.input), seed);
    weight = randomFloats(count(w_shape), seed + 1);
    if (c.bias == 1) bias = randomFloats(static_cast<size_t>(c.out_c), seed + 2);
    reference(weight);
  }

  // The transposed convolution as a scatter of every input pixel.
  void reference(const std::vector<float>& w) {
    const int32_t in_h = c.input[1], in_w = c.input[2], in_c = c.input[3];
    const int32_t out_h = out_shape[1], out_w = out_shape[2];
    const int32_t pad_h = c.same ? std::max(0, ((in_h - 1) * c.s_h + c.k_h - out_h) / 2) : 0;
    const int32_t pad_w = c.same ? std::max(0, ((in_w - 1) * c.s_w + c.k_w - out_w) / 2) : 0;
    expected.assign(count(out_shape), 0.0);
    magnitude.assign(expected.size(), 0.0);
    for (size_t i = 0; i < expected.size() && c.bias == 1; ++i) {
      expected[i] = bias[i % c.out_c];
      magnitude[i] = fabs(expected[i]);
    }
    for (int32_t b = 0; b < c.input[0]; ++b)
      for (int32_t r = 0; r < in_h; ++r)
        for (int32_t col = 0; col < in_w; ++col)
          for (int32_t o = 0; o < c.out_c; ++o)
            for (int32_t i = 0; i < c.k_h; ++i)
              for (int32_t j = 0; j < c.k_w; ++j) {
                const int32_t y = r * c.s_h - pad_h + i, x = col * c.s_w - pad_w + j;
                if (y < 0 || y >= out_h || x < 0 || x >= out_w) continue;
                const size_t at = ((static_cast<size_t>(b) * out_h + y) * out_w + x) * c.out_c + o;
                for (int32_t k = 0; k < in_c; ++k) {
                  const double p = static_cast<double>(input[((static_cast<size_t>(b) * in_h + r) * in_w + col) * in_c + k]) *
                                   w[((static_cast<size_t>(o) * c.k_h + i) * c.k_w + j) * in_c + k];
                  expected[at] += p;
                  magnitude[at] += fabs(p);
                }
              }
  }

  TestModel model() const {
    TestModel m;
    TestTensor shape = testTensor({4}, TensorType::INT32, "output_shape");
    shape.data = testBytes(out_shape);
    TestTensor w = testTensor(w_shape, TensorType::FLOAT32, "weight");
    w.data = testBytes(weight);
    m.tensors = {shape, w, testTensor(c.input, TensorType::FLOAT32, "input"),
                 testTensor(out_shape, TensorType::FLOAT32, "output")};
    TestOperator op;
    op.builtin_code = kTransposeConv;
    op.inputs = {0, 1, 2};
    if (c.bias == 1) {
      TestTensor b = testTensor({c.out_c}, TensorType::FLOAT32, "bias");
      b.data = testBytes(bias);
      m.tensors.push_back(b);
      op.inputs.push_back(4);
    } else if (c.bias == 2) {
      op.inputs.push_back(-1);
    }
    op.outputs = {3};
    op.options_type = tflite::BuiltinOptions::TransposeConvOptions;
    const DeconvCase cs = c;
    op.options = [cs](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateTransposeConvOptions(fbb, cs.same ? tflite::Padding::SAME : tflite::Padding::VALID, cs.s_w,
                                                cs.s_h, static_cast<tflite::ActivationFunctionType>(cs.activation))
          .Union();
    };
    m.operators = {op};
    m.inputs = {2};
    m.outputs = {3};
    return m;
  }
};

TEST(ConvolutionOps, FloatTransposeConvMatchesADoubleReference) {
  const DeconvCase cases[] = {
      {{1, 4, 4, 3}, 3, 3, 2, 2, 2, true, {8, 8}, 1, 0},
      {{2, 4, 4, 2}, 4, 4, 3, 2, 2, true, {8, 8}, 0, 0},
      {{1, 5, 5, 2}, 3, 3, 2, 1, 1, true, {5, 5}, 2, 1},
      {{1, 4, 4, 2}, 3, 3, 2, 2, 2, false, {9, 9}, 1, 3},
      {{1, 3, 4, 2}, 3, 2, 4, 2, 1, false, {7, 5}, 1, 0},
      {{1, 3, 3, 1}, 3, 3, 1, 3, 3, true, {9, 9}, 1, 0},
  };
  uint32_t seed = 300;
  for (const DeconvCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << seed);
    DeconvProblem p(c, seed++);
    const ModelRun r = runModel(p.model(), {asBytes(p.input)});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.shape, p.out_shape);
    expectClose(r.as<float>(), p.expected, p.magnitude, c.activation);
  }
}

TEST(ConvolutionOps, FloatTransposeConvWithInt8Weights) {
  for (bool per_channel : {false, true}) {
    DeconvProblem p({{1, 4, 4, 2}, 3, 3, 2, 2, 2, true, {8, 8}, 1, 0}, 77);
    TestModel m = p.model();
    const std::vector<float> scales = per_channel ? std::vector<float>{0.02f, 0.05f} : std::vector<float>{0.02f};
    const std::vector<int64_t> zps = per_channel ? std::vector<int64_t>{1, -2} : std::vector<int64_t>{1};
    std::vector<int8_t> q(p.weight.size());
    std::vector<float> dequantized(q.size());
    const size_t per_out = q.size() / 2;
    for (size_t i = 0; i < q.size(); ++i) {
      const size_t ch = per_channel ? i / per_out : 0;
      q[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 200) - 100);
      dequantized[i] = static_cast<float>(q[i] - zps[ch]) * scales[ch];
    }
    m.tensors[1].type = TensorType::INT8;
    m.tensors[1].data = testBytes(q);
    m.tensors[1].quantized = true;
    m.tensors[1].scales = scales;
    m.tensors[1].zero_points = zps;
    m.tensors[1].quantized_dimension = 0;
    p.reference(dequantized);
    const ModelRun r = runModel(m, {asBytes(p.input)});
    ASSERT_EQ(r.status, 0) << r.text;
    expectClose(r.as<float>(), p.expected, p.magnitude, 0);
  }
}

TestModel int8DeconvModel(int32_t s_h, int32_t s_w, int32_t in_hw, int32_t kernel, int32_t out_hw) {
  TestModel m;
  TestTensor shape = testTensor({4}, TensorType::INT32, "output_shape");
  shape.data = testBytes(std::vector<int32_t>{1, out_hw, out_hw, 2});
  TestTensor w = testTensor({2, kernel, kernel, 2}, TensorType::INT8, "weight");
  w.data.assign(count(w.shape), 2);
  w.quantized = true;
  w.scales = {0.1f, 0.2f};
  w.zero_points = {0, 0};
  TestTensor in = testTensor({1, in_hw, in_hw, 2}, TensorType::INT8, "input");
  in.quantized = true;
  in.scales = {0.5f};
  in.zero_points = {0};
  TestTensor out = testTensor({1, out_hw, out_hw, 2}, TensorType::INT8, "output");
  out.quantized = true;
  out.scales = {0.25f};
  out.zero_points = {0};
  m.tensors = {shape, w, in, out};
  TestOperator op;
  op.builtin_code = kTransposeConv;
  op.inputs = {0, 1, 2};
  op.outputs = {3};
  op.options_type = tflite::BuiltinOptions::TransposeConvOptions;
  op.options = [s_h, s_w](flatbuffers::FlatBufferBuilder& fbb) {
    return tflite::CreateTransposeConvOptions(fbb, tflite::Padding::SAME, s_w, s_h).Union();
  };
  m.operators = {op};
  m.inputs = {2};
  m.outputs = {3};
  return m;
}

TEST(ConvolutionOps, Int8TransposeConvPathAndLocalData) {
  struct Case {
    int32_t s_h, s_w;
    uint32_t flags;
    uint8_t via_conv;
  };
  const Case cases[] = {
      {2, 2, 0, 1},
      {1, 1, 0, 1},
      {2, 1, 0, 0},
      {2, 2, KAVRO_TFLITE_FLAG_NO_DECONV_VIA_CONV, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.s_h << "x" << c.s_w << " flags " << c.flags);
    const int32_t out_hw = c.s_h == 1 && c.s_w == 1 ? 4 : 8;
    const std::vector<uint8_t> bytes = buildTestModel(int8DeconvModel(c.s_h, c.s_w, 4, 3, out_hw));
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, c.flags),
              0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
    const void* local = inst->local_data[0];
    ASSERT_NE(local, nullptr);
    uint64_t tag = 0;
    memcpy(&tag, local, sizeof tag);
    EXPECT_EQ(tag, 0x0123456789ABCDECull);
    EXPECT_EQ(kavroTFLite_deconv2DLayerIsConvMapping(local), c.via_conv);
    const kavro_deconv_info* info = static_cast<const kavro_deconv_info*>(local);
    ASSERT_NE(info->requantize, nullptr);
    EXPECT_EQ(info->requantize[0].multiplier, static_cast<int64_t>(round(static_cast<double>(0.1f) * 0.5 / 0.25 * 4294967296.0)));
    if (c.via_conv && c.s_h == 2) {
      // 4x4 input, 3x3 kernel, stride 2, output 8: pads 1/0/1/0, padded
      // input 5x5, phases of 4x4 with 2x2 sub-kernels.
      EXPECT_EQ(info->padded_input.shape[1], 5);
      EXPECT_EQ(info->phase_output[3].shape[1], 4);
      EXPECT_EQ(info->phase_weight[3].shape[1], 2);
      // Sub-kernel 0 holds the even taps flipped: (o, 1 - i, 1 - j) = w(o, 2i, 2j).
      EXPECT_EQ(static_cast<const int8_t*>(info->phase_weight[0].data)[0], 2);
      // Phase 3 reads w(o, 1 + 2i, 1 + 2j), which exists only for i = j = 0.
      const int8_t* p3 = static_cast<const int8_t*>(info->phase_weight[3].data);
      EXPECT_EQ(p3[(0 * 2 + 1) * 2 * 2 + 1 * 2], 2);  // (0, 1, 1, 0)
      EXPECT_EQ(p3[0], 0);                           // (0, 0, 0, 0): past the kernel
    }
    EXPECT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
    kavroTFLiteDestroy(inst);
  }
}

TEST(ConvolutionOps, TransposeConvShapesThatNoPaddingProduces) {
  std::string text;
  // 4x4 input, kernel 3, stride 2 asking for 3x3: the bottom pad is negative.
  EXPECT_EQ(allocateStatus(int8DeconvModel(2, 2, 4, 3, 3), &text), KAVRO_TFLITE_STATUS_INVALID_MODEL);
  EXPECT_EQ(text, "deconv unable to generate specified shape (idx.0 operator.TRANSPOSE_CONV)");
  // An output_shape whose channels differ from the weight's is refused.
  DeconvProblem p({{1, 4, 4, 3}, 3, 3, 2, 2, 2, true, {8, 8}, 1, 0}, 5);
  TestModel m = p.model();
  m.tensors[0].data = testBytes(std::vector<int32_t>{1, 8, 8, 5});
  EXPECT_EQ(allocateStatus(m, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "deconv output_shape must be 4 positive sizes matching input and weight "
                  "(idx.0 operator.TRANSPOSE_CONV)");
  // A non-constant output_shape.
  m = p.model();
  m.tensors[0].data.clear();
  m.inputs = {2, 0};
  EXPECT_EQ(allocateStatus(m, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "Currently not support dynamic shape. (idx.0 operator.TRANSPOSE_CONV)");
}

}  // namespace
