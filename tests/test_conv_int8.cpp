// The int8 convolution, depthwise and transposed-convolution kernels and the
// operators that run them: every runnable build, both integer-product routes
// of the configuration, every pool size from 1 to 16 and one-line chunks give
// the bytes of an independent scalar model of the formulas (exact int32 sums,
// the requantization records of both environments computed here from the
// scales, the requantization in 128-bit arithmetic); the scratch checks refuse
// at need - 1 and accept at need; the committed int8 models give the same
// bytes in every build, with one-line chunks and on both transposed paths.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/kavro_blas.h"
#include "core/kavro_tflite_internal.h"
#include "core/kavro_tflite_thread.h"
#include "int8_kernel_builds.h"
#include "int8_requantize_model.h"
#include "layers/conv_int8.h"
#include "layers/convolution.h"
#include "layers/deconv.h"
#include "layers/fully_connected.h"
#include "layers/requant_cache.h"
#include "model_builder.h"
#include "simd/conv_int8_kernels.h"
#include "simd/deconv_int8_kernels.h"
#include "simd/depthwise_int8_kernels.h"

namespace {

using tflite::TensorType;

constexpr int32_t kDefaultEnv = 0, kMmalibEnv = 3;
constexpr int8_t kUnwritten = 0x55;

// ---- Builds ----------------------------------------------------------------------

struct KernelBuild {
  const char* name;
  decltype(&kavroTFLite_conv2DLayerInt8WithThreads_no_simd) conv;
  decltype(&kavroTFLite_depthwiseConv2DLayerInt8WithThreads_no_simd) depthwise;
  decltype(&kavroTFLite_deconv2DLayerInt8_no_simd) deconv;
};

#define KAVRO_TEST_CONV_ROW(isa)                                                                                  \
  {#isa, kavroTFLite_conv2DLayerInt8WithThreads_##isa, kavroTFLite_depthwiseConv2DLayerInt8WithThreads_##isa,     \
   kavroTFLite_deconv2DLayerInt8_##isa},
const KernelBuild kKernelBuilds[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_CONV_ROW)};
#undef KAVRO_TEST_CONV_ROW

bool runnable(const KernelBuild& b) {
  for (const auto& k : int8_kernels::kBuilds)
    if (std::string(k.name) == b.name) return int8_kernels::runnable(k);
  return false;
}

bool vnniBuild(const KernelBuild& b) { return std::string(b.name).find("vnni") != std::string::npos; }

// The workers need the pool; a test holds it for its duration.
struct PoolHold {
  PoolHold() { kavroTFLite_acquireThreadPool(); }
  ~PoolHold() { kavroTFLite_releaseThreadPool(); }
};

// The VNNI builds take the own int8 GEMM while one of these lives.
struct OwnRouteInVnniBuilds {
  OwnRouteInVnniBuilds() { kavroTFLite_convInt8SetS8U8Override(0); }
  ~OwnRouteInVnniBuilds() { kavroTFLite_convInt8SetS8U8Override(-1); }
};

// ---- The scalar model --------------------------------------------------------------

kavro_quantize_param quant(float scale, int64_t zp) {
  kavro_quantize_param q{};
  q.scale = scale;
  q.inverse_scale = 1.0f / scale;
  q.zero_point = zp;
  q.min = static_cast<float>(-128 - zp) * scale;
  q.max = static_cast<float>(127 - zp) * scale;
  return q;
}

// One output channel's record, from the formulas: 32.32 fixed point in the
// default environment; an 8-bit multiplier with the largest shift up to 22,
// float32-truncated bounds and the zero point scaled into the accumulator
// domain in the MMALIB-compatible one.
kavro_requantize_param modelRecord(int32_t env, double in_scale, double w_scale, const kavro_quantize_param& out) {
  kavro_requantize_param r{};
  if (env == kDefaultEnv) {
    r.multiplier = static_cast<int64_t>(std::round((w_scale * in_scale) / out.scale * 4294967296.0));
    r.low = static_cast<int64_t>(std::floor(static_cast<double>(out.min) / out.scale * 4294967296.0));
    r.high = static_cast<int64_t>(std::floor(static_cast<double>(out.max) / out.scale * 4294967296.0));
    r.zero_point = out.zero_point;
    return r;
  }
  const double ratio = (in_scale / out.scale) * w_scale;
  int32_t shift = 22;
  int64_t m = static_cast<int64_t>(std::round(ratio * 4194304.0));
  while (m > 255 && shift > 0) {
    --shift;
    m = static_cast<int64_t>(std::round(ratio * std::ldexp(1.0, shift)));
  }
  const int64_t byte = m == 0 ? 1 : (m & 0xff);
  r.multiplier = byte | (int64_t{shift} << 8) | (int64_t{m == 0} << 16);
  r.zero_point = static_cast<int32_t>(
      roundf(static_cast<float>(out.zero_point * (int64_t{1} << shift)) / static_cast<float>(byte)));
  const float zp = static_cast<float>(out.zero_point);
  r.low = std::max<int64_t>(-128, static_cast<int32_t>(truncf(out.min / out.scale + zp)));
  r.high = std::min<int64_t>(127, static_cast<int32_t>(truncf(zp + out.max / out.scale)));
  return r;
}

int8_t modelRequantize(int32_t acc, const kavro_requantize_param& r, int32_t env) {
  if (env == kDefaultEnv) return requant_model::requantDefault(acc, r.multiplier, r.low, r.high, r.zero_point);
  return requant_model::requantMmalib(acc, static_cast<int32_t>(r.multiplier), static_cast<int32_t>(r.low),
                                      static_cast<int32_t>(r.high), static_cast<int32_t>(r.zero_point));
}

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

int32_t outSize(bool same, int32_t in, int32_t k, int32_t s, int32_t d) {
  return same ? (in + s - 1) / s : (in - (k - 1) * d + s - 1) / s;
}

int32_t headPad(int32_t s, int32_t d, int32_t in, int32_t k, int32_t out) {
  return std::max(0, ((out - 1) * s + (k - 1) * d + 1 - in) / 2);
}

kavro_tensor tensor4(int8_t type, const int32_t (&dims)[4], kavro_quantize_param* q, int32_t q_count) {
  kavro_tensor t{};
  t.type = type;
  t.rank = 4;
  int64_t n = 1;
  for (int32_t d = 0; d < 4; ++d) {
    t.shape[d] = dims[d];
    n *= dims[d];
  }
  t.length = static_cast<int32_t>(n);
  t.quantization = q;
  t.quantization_count = q_count;
  t.data_format = KAVRO_TFLITE_DATA_FORMAT_CHANNEL_LAST;
  return t;
}

// ---- Convolution and depthwise problems -----------------------------------------------

struct ConvCase {
  int32_t n, h, w, c, oc, kh, kw, sh, sw, dh, dw;
  bool same;
  int64_t zp;
  int32_t bias;        // 0 none, 1 random, 2 near the int32 limits
  int32_t multiplier;  // depthwise: the depth multiplier; 0 for CONV_2D
};

int32_t memberOf(const ConvCase& c) {
  const bool d1 = c.dh == 1 && c.dw == 1, d2 = c.dh == 2 && c.dw == 2;
  if (c.sh == 1 && c.sw == 1) return d1 ? KAVRO_CONV_INT8_S1D1 : d2 ? KAVRO_CONV_INT8_S1D2 : KAVRO_CONV_INT8_BASE;
  return c.sh == 2 && c.sw == 2 && d1 ? KAVRO_CONV_INT8_S2D1 : KAVRO_CONV_INT8_BASE;
}

struct ConvProblem {
  ConvCase c;
  bool depthwise;
  int32_t oh, ow;
  std::vector<int8_t> in, wt;
  std::vector<int32_t> bias;
  kavro_quantize_param q_in, q_out;
  std::vector<kavro_quantize_param> q_w;
  kavro_tensor t_out, t_in, t_w, t_b;
  kavro_conv_param param;

  ConvProblem(const ConvCase& cs, uint32_t seed) : c(cs), depthwise(cs.multiplier > 0) {
    std::mt19937 rng(seed);
    oh = outSize(c.same, c.h, c.kh, c.sh, c.dh);
    ow = outSize(c.same, c.w, c.kw, c.sw, c.dw);
    in.resize(static_cast<size_t>(c.n) * c.h * c.w * c.c);
    for (int8_t& v : in) v = static_cast<int8_t>(rng());
    const size_t wcount = depthwise ? static_cast<size_t>(c.kh) * c.kw * c.oc : static_cast<size_t>(c.oc) * c.kh * c.kw * c.c;
    wt.resize(wcount);
    for (int8_t& v : wt) v = static_cast<int8_t>(rng());
    if (c.bias == 1) {
      for (int32_t o = 0; o < c.oc; ++o) bias.push_back(static_cast<int32_t>(rng() % 200001) - 100000);
    } else if (c.bias == 2) {
      for (int32_t o = 0; o < c.oc; ++o) bias.push_back(o % 2 ? INT32_MAX - static_cast<int32_t>(rng() % 1000)
                                                              : INT32_MIN + static_cast<int32_t>(rng() % 1000));
    }
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float in_scale = 0.01f + 0.05f * u(rng);
    const int32_t depth = depthwise ? c.kh * c.kw : c.kh * c.kw * c.c;
    // Outputs spread over the int8 range, some saturating.
    const float out_scale = in_scale * 0.01f * 30.0f * std::sqrt(static_cast<float>(depth)) * (0.5f + u(rng));
    q_in = quant(in_scale, c.zp);
    q_out = quant(out_scale, static_cast<int64_t>(rng() % 41) - 20);
    for (int32_t o = 0; o < c.oc; ++o) q_w.push_back(quant(0.005f + 0.01f * u(rng), 0));
    bind();
  }

  void bind() {
    t_in = tensor4(KAVRO_TYPE_INT8, {c.n, c.h, c.w, c.c}, &q_in, 1);
    t_out = tensor4(KAVRO_TYPE_INT8, {c.n, oh, ow, c.oc}, &q_out, 1);
    if (depthwise)
      t_w = tensor4(KAVRO_TYPE_INT8, {1, c.kh, c.kw, c.oc}, q_w.data(), c.oc);
    else
      t_w = tensor4(KAVRO_TYPE_INT8, {c.oc, c.kh, c.kw, c.c}, q_w.data(), c.oc);
    t_b = kavro_tensor{};
    t_b.type = KAVRO_TYPE_INT32;
    t_b.rank = 1;
    t_b.shape[0] = c.oc;
    t_b.length = c.oc;
    param = kavro_conv_param{c.sw, c.sh, c.dw, c.dh, static_cast<uint8_t>(c.same ? 0 : 1), 0,
                             depthwise ? c.multiplier : 1};
  }

  std::vector<kavro_requantize_param> table(int32_t env) const {
    std::vector<kavro_requantize_param> t;
    for (int32_t o = 0; o < c.oc; ++o) t.push_back(modelRecord(env, q_in.scale, q_w[o].scale, q_out));
    return t;
  }

  // The exact sums, from the definition: taps outside the input hold the
  // zero point and so add nothing.
  std::vector<int32_t> sums() const {
    std::vector<int32_t> acc;
    const int32_t pt = c.same ? headPad(c.sh, c.dh, c.h, c.kh, oh) : 0;
    const int32_t pl = c.same ? headPad(c.sw, c.dw, c.w, c.kw, ow) : 0;
    const int64_t zp32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(c.zp)));
    for (int32_t b = 0; b < c.n; ++b)
      for (int32_t y = 0; y < oh; ++y)
        for (int32_t x = 0; x < ow; ++x)
          for (int32_t o = 0; o < c.oc; ++o) {
            int64_t s = bias.empty() ? 0 : bias[o];
            for (int32_t ky = 0; ky < c.kh; ++ky)
              for (int32_t kx = 0; kx < c.kw; ++kx) {
                const int32_t iy = y * c.sh + ky * c.dh - pt, ix = x * c.sw + kx * c.dw - pl;
                if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                const int8_t* px = &in[((static_cast<size_t>(b) * c.h + iy) * c.w + ix) * c.c];
                if (depthwise) {
                  s += int64_t{wt[(static_cast<size_t>(ky) * c.kw + kx) * c.oc + o]} *
                       (px[o / c.multiplier] - zp32);
                } else {
                  for (int32_t ch = 0; ch < c.c; ++ch)
                    s += int64_t{wt[((static_cast<size_t>(o) * c.kh + ky) * c.kw + kx) * c.c + ch]} * (px[ch] - zp32);
                }
              }
            acc.push_back(wrap32(s));
          }
    return acc;
  }

  std::vector<int8_t> expected(int32_t env) const {
    const std::vector<int32_t> s = sums();
    const std::vector<kavro_requantize_param> t = table(env);
    std::vector<int8_t> out(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = modelRequantize(s[i], t[i % c.oc], env);
    return out;
  }
};

// An instance of the kernels' own: environment, flags, error text and a
// 64-byte-aligned shared memory of exactly `size` bytes.
struct KernelInstance {
  kavro_instance inst{};
  char detail[256] = {};
  std::vector<uint8_t> storage;
  KernelInstance(int32_t env, uint32_t flags, uint64_t size) {
    inst.environment = env;
    inst.flags = flags;
    inst.error_detail = detail;
    storage.assign(size + 64, 0xcd);
    uint8_t* base = storage.data();
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    inst.shared_memory = base;
    inst.shared_memory_size = static_cast<int64_t>(size);
  }
  // Nothing was written past the shared memory the call was given.
  bool tailIntact() const {
    const uint8_t* end = inst.shared_memory + inst.shared_memory_size;
    for (const uint8_t* q = end; q < storage.data() + storage.size(); ++q)
      if (*q != 0xcd) return false;
    return true;
  }
};

// The scratch the convolution call needs: compact (int8 patches, no weight
// copy) on the own-GEMM and u8 x s8 routes, with int16 patches and the int16
// weight copy on the s16 route.
uint64_t convNeed(const ConvProblem& p, int32_t threads, int32_t env, uint32_t flags, bool compact) {
  const int64_t work = int64_t{p.c.n} * p.oh;
  const int64_t n = std::min<int64_t>(threads, work);
  const int64_t split = p.c.n > n ? 1 : n / p.c.n;
  const int64_t rows = (p.oh + split - 1) / split;
  const int64_t lines =
      kavroTFLite_ConvolutionGetIm2ColLines(&p.t_out, &p.t_w, p.c.kw, p.c.kh, env, flags);
  const int64_t chunk = std::min(rows, lines);
  const uint64_t P = static_cast<uint64_t>(chunk * p.ow), K = uint64_t(p.c.kh) * p.c.kw * p.c.c, oc = p.c.oc;
  const uint64_t per = 4 * P * oc + 4 * oc + (compact ? 1 : 2) * P * K;
  return n * per + (compact ? 0 : 2 * oc * K) + (env == kMmalibEnv ? 16 : 32) * oc;
}

bool compactRoute(const KernelBuild& b) { return !kavroTFLite_blasHasIntegerGemm() || vnniBuild(b); }

int32_t runConv(const KernelBuild& b, KernelInstance& k, const ConvProblem& p, int32_t member,
                const std::vector<kavro_requantize_param>& table, int32_t threads, std::vector<int8_t>* out) {
  out->assign(p.t_out.length, kUnwritten);
  return b.conv(&k.inst, &p.param, p.c.same ? 1 : 0, member, out->data(), &p.t_out, p.in.data(), &p.t_in,
                p.wt.data(), &p.t_w, p.bias.empty() ? nullptr : p.bias.data(), p.bias.empty() ? nullptr : &p.t_b,
                table.data(), threads);
}

int32_t runDepthwise(const KernelBuild& b, KernelInstance& k, const ConvProblem& p, int32_t member,
                     const std::vector<kavro_requantize_param>& table, int32_t threads, std::vector<int8_t>* out) {
  out->assign(p.t_out.length, kUnwritten);
  return b.depthwise(&k.inst, &p.param, p.c.same ? 1 : 0, member, out->data(), &p.t_out, p.in.data(), &p.t_in,
                     p.wt.data(), &p.t_w, p.bias.empty() ? nullptr : p.bias.data(),
                     p.bias.empty() ? nullptr : &p.t_b, table.data(), threads);
}

const ConvCase kConvCases[] = {
    // n  h  w  c oc kh kw sh sw dh dw  same  zp  bias
    {1, 9, 9, 3, 5, 3, 3, 1, 1, 1, 1, true, -5, 1, 0},
    {1, 9, 9, 3, 5, 3, 3, 1, 1, 1, 1, false, 0, 0, 0},
    {2, 8, 7, 4, 6, 3, 3, 2, 2, 1, 1, true, 127, 1, 0},
    {3, 7, 8, 2, 3, 3, 2, 2, 2, 1, 1, false, -128, 1, 0},
    {1, 10, 9, 3, 4, 3, 3, 1, 1, 2, 2, true, 5, 2, 0},
    {2, 10, 10, 2, 3, 3, 3, 1, 1, 2, 2, false, -1, 1, 0},
    {1, 11, 9, 3, 4, 3, 2, 2, 1, 1, 2, true, 64, 1, 0},   // Base: mixed strides and dilations
    {5, 6, 6, 2, 3, 2, 3, 3, 2, 1, 1, false, -77, 0, 0},  // Base: stride 3
    {1, 4, 4, 2, 3, 3, 3, 2, 2, 1, 1, true, 9, 1, 0},     // SAME, in 4, kernel 3, stride 2: pad 0
    {2, 6, 5, 8, 16, 1, 1, 1, 1, 1, 1, true, -20, 1, 0},  // 1x1: the input rows are the patches
    {1, 5, 5, 5, 7, 1, 1, 1, 1, 1, 1, false, 100, 0, 0},
    {20, 3, 3, 2, 3, 3, 3, 1, 1, 1, 1, true, 3, 1, 0},    // more images than workers: whole images each
    {1, 3, 17, 2, 3, 3, 3, 1, 1, 1, 1, true, -3, 1, 0},   // fewer rows than workers
    {1, 4, 5, 121, 18, 3, 3, 1, 1, 1, 1, true, -7, 1, 0},  // depth 1089: blocks of the depth, a part quad
    {1, 3, 3, 41, 140, 1, 1, 1, 1, 1, 1, true, -9, 2, 0},  // 1x1, few pixels, many channels: cut by channel
    {1, 4, 4, 24, 64, 1, 1, 1, 1, 1, 1, true, 17, 1, 0},   // channels 4x the pixels: still by channel
    {1, 4, 4, 24, 63, 1, 1, 1, 1, 1, 1, true, -17, 1, 0},  // just under: by pixel
    {1, 6, 6, 40, 140, 1, 1, 1, 1, 1, 1, false, 2, 1, 0},  // 36 pixels, 140 channels: by pixel
    {2, 32, 20, 8, 24, 1, 1, 1, 1, 1, 1, false, 11, 1, 0}, // 1x1, many pixels: more pixel ranges than workers
};

const int32_t kThreadCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 13, 16};

TEST(ConvInt8Kernels, EveryBuildRoutePoolSizeAndChunkingGivesTheScalarModel) {
  PoolHold pool;
  uint32_t seed = 100;
  int32_t runs = 0;
  for (const ConvCase& cs : kConvCases) {
    const ConvProblem p(cs, seed++);
    for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
      const std::vector<kavro_requantize_param> table = p.table(env);
      const std::vector<int8_t> want = p.expected(env);
      for (const KernelBuild& b : kKernelBuilds) {
        if (!runnable(b)) continue;
        for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_IM2COL_ONE_LINE)}) {
          for (int32_t threads : kThreadCounts) {
            for (int32_t own : {0, 1}) {
              // The own-GEMM fallback of the VNNI builds (the route a
              // provider with an inexact u8 x s8 product makes them take).
              if (own && !(vnniBuild(b) && kavroTFLite_blasHasIntegerGemm())) continue;
              SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " env " << env << " " << b.name
                                                << " flags " << flags << " threads " << threads << " own " << own);
              std::unique_ptr<OwnRouteInVnniBuilds> hold(own ? new OwnRouteInVnniBuilds : nullptr);
              KernelInstance k(env, flags, convNeed(p, threads, env, flags, compactRoute(b)));
              std::vector<int8_t> out;
              ASSERT_EQ(runConv(b, k, p, memberOf(cs), table, threads, &out), 0) << k.detail;
              ASSERT_EQ(out, want);
              ASSERT_TRUE(k.tailIntact()) << "written past the scratch";
              // Base computes what the fixed member computes.
              if (memberOf(cs) != KAVRO_CONV_INT8_BASE && threads == 4) {
                ASSERT_EQ(runConv(b, k, p, KAVRO_CONV_INT8_BASE, table, threads, &out), 0) << k.detail;
                ASSERT_EQ(out, want);
              }
              ++runs;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(runs, 0);
}

// The Valid entries take the same parameters as the Same ones, the pointer
// to explicit pads last (passed as null), and give the scalar model's bytes
// through the VALID unfolding in every build.
TEST(ConvInt8Kernels, ValidEntriesTakeThePadPointerAndGiveTheScalarModel) {
  using Entry = decltype(&kavroTFLite_conv2DSameLayerInt8_S1D1_no_simd);
  struct ValidBuild {
    const char* name;
    Entry members[4];  // S1D1, S2D1, S1D2, Base
  };
#define KAVRO_TEST_VALID_ROW(isa)                                                                                  \
  {#isa,                                                                                                           \
   {kavroTFLite_conv2DValidLayerInt8_S1D1_##isa, kavroTFLite_conv2DValidLayerInt8_S2D1_##isa,                      \
    kavroTFLite_conv2DValidLayerInt8_S1D2_##isa, kavroTFLite_conv2DValidLayerInt8_Base_##isa}},
  const ValidBuild builds[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_VALID_ROW)};
#undef KAVRO_TEST_VALID_ROW
  static_assert(std::is_same<decltype(&kavroTFLite_conv2DValidLayerInt8_Base), decltype(&kavroTFLite_conv2DSameLayerInt8_Base)>::value,
                "the dispatchers share one parameter list");
  PoolHold pool;
  int32_t runs = 0;
  uint32_t seed = 500;
  for (const ConvCase& cs : kConvCases) {
    if (cs.same) continue;
    const ConvProblem p(cs, seed++);
    for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
      const std::vector<kavro_requantize_param> table = p.table(env);
      const std::vector<int8_t> want = p.expected(env);
      for (size_t b = 0; b < sizeof builds / sizeof builds[0]; ++b) {
        if (!runnable(kKernelBuilds[b])) continue;
        SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " env " << env << " " << builds[b].name);
        KernelInstance k(env, 0, convNeed(p, kavroTFLite_getNumThreads(), env, 0, compactRoute(kKernelBuilds[b])));
        std::vector<int8_t> out(p.t_out.length, kUnwritten);
        ASSERT_EQ(builds[b].members[memberOf(cs)](&k.inst, &p.param, out.data(), &p.t_out, p.in.data(), &p.t_in,
                                                  p.wt.data(), &p.t_w, p.bias.empty() ? nullptr : p.bias.data(),
                                                  p.bias.empty() ? nullptr : &p.t_b, table.data(), nullptr),
                  0)
            << k.detail;
        EXPECT_EQ(out, want);
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 0);
}

TEST(ConvInt8Kernels, SharedMemoryOfExactlyTheNeedSucceedsAndOneByteLessFails) {
  PoolHold pool;
  const ConvProblem p(kConvCases[2], 7);
  const int32_t threads = kavroTFLite_getNumThreads();
  for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
    const std::vector<kavro_requantize_param> table = p.table(env);
    for (const KernelBuild& b : kKernelBuilds) {
      if (!runnable(b)) continue;
      SCOPED_TRACE(::testing::Message() << b.name << " env " << env);
      const uint64_t need = convNeed(p, threads, env, 0, compactRoute(b));
      std::vector<int8_t> out;
      {
        KernelInstance k(env, 0, need - 1);
        EXPECT_EQ(runConv(b, k, p, memberOf(p.c), table, threads, &out), KAVRO_TFLITE_STATUS_OTHER_ERROR);
        EXPECT_STREQ(k.detail, "conv im2col buffer too small");
        EXPECT_EQ(out, std::vector<int8_t>(out.size(), kUnwritten));
      }
      KernelInstance k(env, 0, need);
      EXPECT_EQ(runConv(b, k, p, memberOf(p.c), table, threads, &out), 0) << k.detail;
      EXPECT_EQ(out, p.expected(env));
    }
    // The operator reserves the need of the int16 route, the largest.
    kavro_instance inst{};
    inst.environment = env;
    EXPECT_EQ(kavroTFLite_conv2DLayerGetSharedMemorySize(&inst, &p.param, &p.t_out, &p.t_in, &p.t_w, nullptr, env),
              convNeed(p, threads, env, 0, false));
  }
  // The MMALIB-compatible arrays take 16 bytes per channel instead of 32.
  EXPECT_EQ(convNeed(p, threads, kDefaultEnv, 0, true) - convNeed(p, threads, kMmalibEnv, 0, true),
            16u * static_cast<uint64_t>(p.c.oc));
}

TEST(ConvInt8Kernels, ProviderRouteOfTheVnniBuilds) {
  // Without an integer GEMM in the provider there is no u8 x s8 route.
  if (!kavroTFLite_blasHasIntegerGemm()) {
    EXPECT_EQ(kavroTFLite_convInt8ProbeS8U8(), 0);
    EXPECT_EQ(kavroTFLite_convInt8UseS8U8(), 0);
    return;
  }
  const int32_t exact = kavroTFLite_convInt8ProbeS8U8();
  printf("the provider's u8 x s8 GEMM is %s on this CPU\n", exact ? "exact" : "not exact");
  EXPECT_EQ(kavroTFLite_convInt8UseS8U8(), exact);
  {
    OwnRouteInVnniBuilds own;
    EXPECT_EQ(kavroTFLite_convInt8UseS8U8(), 0);
  }
  EXPECT_EQ(kavroTFLite_convInt8UseS8U8(), exact);
}

// ---- Depthwise ------------------------------------------------------------------------

const ConvCase kDepthwiseCases[] = {
    // n  h  w  c  oc kh kw sh sw dh dw  same  zp  bias m
    {1, 9, 9, 8, 8, 3, 3, 1, 1, 1, 1, true, -5, 1, 1},
    {2, 8, 7, 37, 37, 3, 3, 2, 2, 1, 1, true, 127, 1, 1},  // SIMD blocks and a scalar tail
    {1, 9, 10, 3, 6, 3, 3, 1, 1, 1, 1, false, 0, 0, 2},    // multiplier 2: channel 2 ic + j from ic
    {1, 7, 7, 2, 6, 3, 3, 2, 2, 1, 1, true, -128, 1, 3},
    {1, 10, 10, 4, 4, 3, 3, 1, 1, 2, 2, true, 5, 2, 1},
    {3, 9, 9, 5, 5, 3, 3, 1, 1, 2, 2, false, 1, 1, 1},
    {1, 11, 9, 4, 4, 3, 2, 2, 1, 1, 2, true, 20, 1, 1},   // Base
    {1, 4, 4, 16, 16, 3, 3, 2, 2, 1, 1, true, -9, 1, 1},  // SAME, in 4, kernel 3, stride 2: pad 0
    {1, 1, 1, 8, 8, 5, 5, 1, 1, 1, 1, true, 3, 1, 1},     // most taps in the padding
    {1, 2, 2, 33, 33, 9, 9, 1, 1, 1, 1, true, 2, 1, 1},   // more taps than one batch holds
    {2, 5, 5, 6, 6, 3, 3, 1, 1, 1, 1, true, 300, 1, 1},   // a zero point outside int8: the plain sums
    // Full 3x3 windows summed two taps at a time: blocks of 32 channels and a
    // tail, extreme zero points and biases, dilation, two channel blocks.
    {1, 6, 7, 80, 80, 3, 3, 1, 1, 1, 1, false, -128, 2, 1},
    {1, 9, 9, 64, 64, 3, 3, 1, 1, 2, 2, true, 127, 1, 1},
    {1, 5, 6, 600, 600, 3, 3, 1, 1, 1, 1, true, 7, 1, 1},
    // Whole output rows per block of 64, 32 and 16 channels (the widest the
    // build has first), the channels past the last block of 16 window by
    // window: padding columns and rows on every side, interior columns
    // between, strides 1 and 2 along a row, any other stride or dilation.
    {1, 6, 9, 144, 144, 3, 3, 1, 1, 1, 1, true, -128, 2, 1},  // 128 + 16
    {2, 7, 8, 112, 112, 3, 3, 2, 2, 1, 1, true, 127, 1, 1},   // 64 + 32 + 16, rows across images
    {1, 8, 10, 50, 50, 3, 3, 2, 2, 1, 1, true, -1, 1, 1},     // even extent, stride 2: padding on one side
    {1, 1, 1, 64, 64, 3, 3, 1, 1, 1, 1, true, 100, 1, 1},     // one pixel: the centre tap alone
    {1, 1, 1, 48, 48, 3, 3, 2, 2, 1, 1, true, -77, 2, 1},
    {1, 5, 2, 96, 96, 3, 3, 1, 1, 1, 1, true, 3, 1, 1},       // narrower than the window
    {1, 4, 3, 70, 70, 3, 3, 1, 1, 1, 1, false, -9, 0, 1},     // VALID, one column; no bias; tail of 6
    {1, 9, 12, 40, 40, 3, 3, 1, 1, 1, 1, false, 0, 1, 1},     // VALID, stride 1: every column interior
    {1, 9, 13, 33, 33, 3, 3, 2, 2, 1, 1, false, -128, 1, 1},  // VALID, stride 2
    {1, 7, 11, 64, 64, 3, 3, 1, 2, 1, 1, true, 12, 1, 1},     // stride 1 down, 2 across
    {1, 11, 7, 32, 32, 3, 3, 2, 1, 1, 1, true, -3, 1, 1},     // stride 2 down, 1 across
    {1, 10, 14, 80, 80, 3, 3, 3, 3, 1, 1, true, 60, 2, 1},    // stride 3: columns taken one by one
    {1, 12, 12, 24, 24, 3, 3, 1, 1, 1, 3, true, -50, 1, 1},   // dilation 3 across
    {1, 6, 6, 17, 17, 3, 3, 1, 1, 2, 2, false, 127, 1, 1},    // VALID, dilation 2
    {3, 3, 4, 272, 272, 3, 3, 1, 1, 1, 1, true, 5, 1, 1},     // more channel blocks than rows
    {2, 5, 6, 80, 80, 3, 3, 1, 1, 1, 1, true, 127, 2, 1},     // stride 1: rows two at a time, an odd one last
    {2, 5, 9, 32, 32, 3, 3, 1, 1, 1, 1, true, -7, 1, 1},     // 32 channels: two pixels a block, rows in twos
    // 16 channels, the whole pixel: two pixels a ymm block at any stride
    // and dilation along the row, a lone interior pixel and the edges one
    // by one.
    {1, 9, 11, 16, 16, 3, 3, 2, 2, 1, 1, true, 33, 1, 1},     // stride 2, an odd count of pixels
    {2, 7, 13, 16, 16, 3, 3, 1, 1, 1, 1, true, -7, 2, 1},     // stride 1: rows in twos, the last one alone
    {1, 10, 12, 16, 16, 3, 3, 3, 3, 1, 1, false, 5, 1, 1},    // stride 3, VALID
    {1, 7, 15, 16, 16, 3, 3, 1, 1, 1, 2, true, -100, 0, 1},   // dilation 2 across, no bias
    {1, 6, 9, 16, 16, 3, 3, 2, 1, 1, 1, true, 12, 1, 1},      // stride 2 down, 1 across
    // 48 to 63 channels past the blocks of 64: one block of 48 in zmm
    // registers, whose last lanes are neither read nor written.
    {1, 6, 7, 56, 56, 3, 3, 1, 1, 1, 1, true, -30, 1, 1},     // 48 + 8, rows in twos, the last tensor byte read
    {2, 7, 9, 48, 48, 3, 3, 2, 2, 1, 1, true, 45, 2, 1},      // stride 2, padding on one side
    {1, 5, 6, 176, 176, 3, 3, 1, 1, 1, 1, false, 127, 0, 1},  // VALID: 128 + 48, no bias
    {1, 8, 5, 63, 63, 3, 3, 1, 2, 1, 1, true, -128, 1, 1},    // stride 2 across: 48 + 15
    {1, 4, 8, 32, 32, 3, 3, 1, 1, 1, 1, false, 90, 2, 1},     // the same, VALID, an even run of pixels
    {1, 6, 6, 32, 64, 3, 3, 1, 1, 1, 1, true, 4, 1, 2},       // multiplier 2 stays window by window
    // One to eight channels at stride 1 across: sixteen bytes of a row at a
    // time over rows copied between columns of the zero point, a last group
    // cut short at the end of a row or of a share.
    {1, 4, 30, 8, 8, 3, 3, 1, 1, 1, 1, true, 127, 2, 1},
    {2, 5, 21, 2, 2, 3, 5, 2, 1, 1, 1, false, -128, 1, 1},    // VALID, stride 2 down, rows across images
    {1, 3, 40, 1, 1, 3, 3, 1, 1, 1, 3, true, 9, 1, 1},        // one channel, dilation 3 across
    {1, 6, 7, 4, 4, 5, 5, 1, 1, 1, 1, true, -20, 2, 1},       // 5x5: two columns of padding each side
    {1, 2, 3, 8, 8, 3, 3, 1, 1, 1, 1, false, 1, 1, 1},        // VALID over a row of three: one output column
    {1, 10, 12, 8, 8, 3, 3, 1, 1, 3, 1, true, -5, 1, 1},      // dilation 3 down: the three rows of a window
    {2, 7, 9, 4, 4, 2, 2, 2, 1, 2, 1, false, 60, 2, 1},       // met in one place of the ring of copied rows
    // At a stride across the copied rows hold their columns in phases, and
    // 16 channels (windows other than 3x3) go two pixels a vector.
    {1, 9, 17, 8, 8, 3, 3, 2, 2, 1, 1, true, 13, 1, 1},       // stride 2: two phases, an odd input width
    {1, 7, 20, 4, 4, 3, 3, 1, 3, 1, 1, false, -90, 2, 1},     // stride 3 across, VALID
    {1, 6, 19, 2, 2, 5, 5, 2, 2, 1, 2, true, 77, 0, 1},       // stride 2 and dilation 2: every tap one phase
    {1, 5, 11, 1, 1, 3, 3, 1, 4, 1, 1, true, 0, 1, 1},        // stride 4: the most phases, mostly padding
    {1, 8, 13, 16, 16, 5, 5, 1, 1, 1, 1, true, -3, 1, 1},     // 16 channels 5x5
    {1, 9, 14, 16, 16, 3, 5, 2, 2, 1, 1, true, 40, 2, 1},     // 16 channels 3x5, stride 2
    {2, 4, 9, 16, 16, 2, 2, 1, 3, 1, 1, false, -128, 1, 1},   // 16 channels, stride 3 across, VALID
};

uint64_t depthwiseNeed(const ConvProblem& p, int32_t threads, int32_t env) {
  const uint64_t C = static_cast<uint64_t>(p.c.oc);
  return 4 * static_cast<uint64_t>(threads) * C + (env == kMmalibEnv ? 16 : 32) * C;
}

TEST(DepthwiseInt8Kernels, EveryBuildAndPoolSizeGivesTheScalarModel) {
  PoolHold pool;
  uint32_t seed = 500;
  for (const ConvCase& cs : kDepthwiseCases) {
    const ConvProblem p(cs, seed++);
    for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
      const std::vector<kavro_requantize_param> table = p.table(env);
      const std::vector<int8_t> want = p.expected(env);
      for (const KernelBuild& b : kKernelBuilds) {
        if (!runnable(b)) continue;
        for (int32_t threads : kThreadCounts) {
          SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " env " << env << " " << b.name << " threads "
                                            << threads);
          KernelInstance k(env, 0, depthwiseNeed(p, threads, env));
          std::vector<int8_t> out;
          ASSERT_EQ(runDepthwise(b, k, p, memberOf(cs), table, threads, &out), 0) << k.detail;
          ASSERT_EQ(out, want);
          if (memberOf(cs) != KAVRO_CONV_INT8_BASE && threads == 3) {
            ASSERT_EQ(runDepthwise(b, k, p, KAVRO_CONV_INT8_BASE, table, threads, &out), 0) << k.detail;
            ASSERT_EQ(out, want);
          }
        }
      }
    }
  }
}

// Arrays kept for an operator's table at create are what the calls read
// instead of making their own: the same bytes in every build and pool size,
// for products and depthwise layers alike; a table kept for another channel
// count, or released, is made per call again.
TEST(ConvInt8Kernels, KeptRequantizationArraysGiveTheScalarModel) {
  PoolHold pool;
  uint32_t seed = 1300;
  for (int32_t depthwise : {0, 1}) {
    const ConvCase* cases = depthwise ? kDepthwiseCases : kConvCases;
    const size_t count = depthwise ? sizeof kDepthwiseCases / sizeof kDepthwiseCases[0]
                                   : sizeof kConvCases / sizeof kConvCases[0];
    for (size_t c = 0; c < count; ++c) {
      const ConvCase& cs = cases[c];
      const ConvProblem p(cs, seed++);
      const std::vector<kavro_requantize_param> table = p.table(kDefaultEnv);
      const std::vector<int8_t> want = p.expected(kDefaultEnv);
      const int32_t channels = p.t_out.shape[3];
      for (int32_t kept_count : {channels, channels - 1, 0}) {
        if (kept_count > 0) kavroTFLite_requantNarrowKeep(table.data(), kept_count);
        EXPECT_EQ(kavroTFLite_requantNarrowFind(table.data(), channels) != nullptr, kept_count == channels);
        for (const KernelBuild& b : kKernelBuilds) {
          if (!runnable(b)) continue;
          for (int32_t threads : {1, 3, 4, 7}) {
            SCOPED_TRACE(::testing::Message() << (depthwise ? "depthwise" : "conv") << " case " << c << " kept "
                                              << kept_count << " " << b.name << " threads " << threads);
            std::vector<int8_t> out;
            if (depthwise) {
              KernelInstance k(kDefaultEnv, 0, depthwiseNeed(p, threads, kDefaultEnv));
              ASSERT_EQ(runDepthwise(b, k, p, memberOf(cs), table, threads, &out), 0) << k.detail;
            } else {
              KernelInstance k(kDefaultEnv, 0, convNeed(p, threads, kDefaultEnv, 0, compactRoute(b)));
              ASSERT_EQ(runConv(b, k, p, memberOf(cs), table, threads, &out), 0) << k.detail;
            }
            ASSERT_EQ(out, want);
          }
        }
        kavroTFLite_requantNarrowRelease(table.data());
        EXPECT_EQ(kavroTFLite_requantNarrowFind(table.data(), channels), nullptr);
      }
    }
  }
}

// A multiplier without a narrow form keeps nothing; keeping again replaces.
TEST(ConvInt8Kernels, RequantizationArraysAreKeptOnlyInTheirNarrowForm) {
  std::vector<kavro_requantize_param> table(5, kavro_requantize_param{1 << 20, -(int64_t{1} << 40), int64_t{1} << 40, 3});
  kavroTFLite_requantNarrowKeep(table.data(), 5);
  const int32_t* words = kavroTFLite_requantNarrowFind(table.data(), 5);
  ASSERT_NE(words, nullptr);
  std::vector<int32_t> made(20);
  ASSERT_TRUE(kavroTFLite_requantNarrowPrepare(made.data(), table.data(), 5, 5));
  EXPECT_EQ(std::vector<int32_t>(words, words + 20), made);
  // A table at the same address whose ends differ from what the arrays were
  // made from (an operator freed without its destroy, another table in its
  // place) is not served the old arrays.
  for (size_t end : {size_t{0}, size_t{4}}) {
    const kavro_requantize_param kept = table[end];
    table[end].zero_point = 4;
    EXPECT_EQ(kavroTFLite_requantNarrowFind(table.data(), 5), nullptr);
    table[end] = kept;
    EXPECT_EQ(kavroTFLite_requantNarrowFind(table.data(), 5), words);
  }
  table[2].multiplier = int64_t{1} << 33;
  kavroTFLite_requantNarrowKeep(table.data(), 5);
  EXPECT_EQ(kavroTFLite_requantNarrowFind(table.data(), 5), nullptr);
  kavroTFLite_requantNarrowRelease(table.data());
  kavroTFLite_requantNarrowKeep(nullptr, 5);
  EXPECT_EQ(kavroTFLite_requantNarrowFind(nullptr, 5), nullptr);
}

// Output bounds inside the int8 range (as a fused ReLU or ReLU6 leaves
// them) are applied per channel by the row sweep; bounds at or past the int8
// range are left to the saturation. Both give the scalar model's bytes.
TEST(DepthwiseInt8Kernels, OutputBoundsInsideTheInt8RangeGiveTheScalarModel) {
  PoolHold pool;
  uint32_t seed = 700;
  const ConvCase cases[] = {
      // n  h  w  c  oc kh kw sh sw dh dw  same  zp  bias m
      {1, 7, 9, 208, 208, 3, 3, 1, 1, 1, 1, true, -128, 1, 1},
      {2, 6, 7, 48, 48, 3, 3, 2, 2, 1, 1, true, 20, 1, 1},
      {1, 5, 8, 64, 64, 3, 3, 1, 1, 2, 2, false, -5, 1, 1},
      {1, 5, 10, 32, 32, 3, 3, 1, 1, 1, 1, true, 9, 1, 1},
  };
  for (const ConvCase& cs : cases) {
    for (int32_t variant = 0; variant < 3; ++variant) {
      ConvProblem p(cs, seed++);
      // ReLU: nothing below the real 0; ReLU6-like: a narrow top as well;
      // bounds just past the int8 range.
      const float scale = p.q_out.scale;
      const float zp = static_cast<float>(p.q_out.zero_point);
      if (variant == 0) p.q_out.min = 0.0f;
      if (variant == 1) {
        p.q_out.min = (-100.0f - zp) * scale;
        p.q_out.max = (90.0f - zp) * scale;
      }
      if (variant == 2) {
        p.q_out.min = (-300.0f - zp) * scale;
        p.q_out.max = (400.0f - zp) * scale;
      }
      for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
        const std::vector<kavro_requantize_param> table = p.table(env);
        const std::vector<int8_t> want = p.expected(env);
        for (const KernelBuild& b : kKernelBuilds) {
          if (!runnable(b)) continue;
          for (int32_t threads : {1, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " variant " << variant << " env " << env
                                              << " " << b.name << " threads " << threads);
            KernelInstance k(env, 0, depthwiseNeed(p, threads, env));
            std::vector<int8_t> out;
            ASSERT_EQ(runDepthwise(b, k, p, memberOf(cs), table, threads, &out), 0) << k.detail;
            ASSERT_EQ(out, want);
          }
        }
      }
    }
  }
}

// A record whose multiplier lies outside the int32 range (a ratio of a half
// or more) sends the call to the wide requantization, past the narrow one and
// the VNNI form's fused codes: the scalar model's bytes in every build, for
// convolutions and depthwise alike.
TEST(ConvInt8Kernels, MultipliersPastInt32GiveTheScalarModel) {
  PoolHold pool;
  uint32_t seed = 300;
  std::vector<ConvCase> cases(std::begin(kConvCases), std::end(kConvCases));
  cases.insert(cases.end(), std::begin(kDepthwiseCases), std::end(kDepthwiseCases));
  for (const ConvCase& cs : cases) {
    const ConvProblem p(cs, seed++);
    std::vector<kavro_requantize_param> table = p.table(kDefaultEnv);
    for (size_t o = 0; o < table.size(); o += 3) table[o].multiplier |= int64_t{1} << 31;
    const std::vector<int32_t> sums = p.sums();
    std::vector<int8_t> want(sums.size());
    for (size_t i = 0; i < sums.size(); ++i) want[i] = modelRequantize(sums[i], table[i % cs.oc], kDefaultEnv);
    for (const KernelBuild& b : kKernelBuilds) {
      if (!runnable(b)) continue;
      for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " " << b.name << " threads " << threads);
        KernelInstance k(kDefaultEnv, 0,
                         p.depthwise ? depthwiseNeed(p, threads, kDefaultEnv)
                                     : convNeed(p, threads, kDefaultEnv, 0, compactRoute(b)));
        std::vector<int8_t> out;
        ASSERT_EQ(p.depthwise ? runDepthwise(b, k, p, memberOf(cs), table, threads, &out)
                              : runConv(b, k, p, memberOf(cs), table, threads, &out),
                  0)
            << k.detail;
        ASSERT_EQ(out, want);
      }
    }
  }
}

TEST(DepthwiseInt8Kernels, SharedMemoryOfExactlyTheNeedSucceedsAndOneByteLessFails) {
  PoolHold pool;
  const ConvProblem p(kDepthwiseCases[1], 9);
  const int32_t threads = kavroTFLite_getNumThreads();
  for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
    const std::vector<kavro_requantize_param> table = p.table(env);
    for (const KernelBuild& b : kKernelBuilds) {
      if (!runnable(b)) continue;
      SCOPED_TRACE(::testing::Message() << b.name << " env " << env);
      const uint64_t need = depthwiseNeed(p, threads, env);
      std::vector<int8_t> out;
      {
        KernelInstance k(env, 0, need - 1);
        EXPECT_EQ(runDepthwise(b, k, p, memberOf(p.c), table, threads, &out), KAVRO_TFLITE_STATUS_OTHER_ERROR);
        EXPECT_STREQ(k.detail, "depthwise conv shared memory buffer too small");
        EXPECT_EQ(out, std::vector<int8_t>(out.size(), kUnwritten));
      }
      KernelInstance k(env, 0, need);
      EXPECT_EQ(runDepthwise(b, k, p, memberOf(p.c), table, threads, &out), 0) << k.detail;
      EXPECT_EQ(out, p.expected(env));
    }
    kavro_instance inst{};
    EXPECT_EQ(
        kavroTFLite_depthwiseConv2DLayerGetSharedMemorySize(&inst, &p.param, &p.t_out, &p.t_in, &p.t_w, nullptr, env),
        depthwiseNeed(p, threads, env));
  }
}

// ---- Transposed convolution ----------------------------------------------------------------

struct DeconvCase {
  int32_t n, h, w, c, oc, kh, kw, sh, sw;
  bool same;
  int32_t oh, ow;
  int64_t zp;
  int32_t bias;
};

struct DeconvProblem {
  DeconvCase c;
  std::vector<int8_t> in, wt;
  std::vector<int32_t> bias;
  kavro_quantize_param q_in, q_out;
  std::vector<kavro_quantize_param> q_w;
  kavro_tensor t_out, t_in, t_w, t_b;
  kavro_deconv_param param;

  DeconvProblem(const DeconvCase& cs, uint32_t seed) : c(cs) {
    std::mt19937 rng(seed);
    in.resize(static_cast<size_t>(c.n) * c.h * c.w * c.c);
    for (int8_t& v : in) v = static_cast<int8_t>(rng());
    wt.resize(static_cast<size_t>(c.oc) * c.kh * c.kw * c.c);
    for (int8_t& v : wt) v = static_cast<int8_t>(rng());
    if (c.bias) {
      for (int32_t o = 0; o < c.oc; ++o) bias.push_back(static_cast<int32_t>(rng() % 100001) - 50000);
    }
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float in_scale = 0.01f + 0.05f * u(rng);
    q_in = quant(in_scale, c.zp);
    q_out = quant(in_scale * 0.01f * 20.0f * std::sqrt(static_cast<float>(c.c)) * (0.5f + u(rng)),
                  static_cast<int64_t>(rng() % 41) - 20);
    for (int32_t o = 0; o < c.oc; ++o) q_w.push_back(quant(0.005f + 0.01f * u(rng), 0));
    t_in = tensor4(KAVRO_TYPE_INT8, {c.n, c.h, c.w, c.c}, &q_in, 1);
    t_out = tensor4(KAVRO_TYPE_INT8, {c.n, c.oh, c.ow, c.oc}, &q_out, 1);
    t_w = tensor4(KAVRO_TYPE_INT8, {c.oc, c.kh, c.kw, c.c}, q_w.data(), c.oc);
    t_b = kavro_tensor{};
    t_b.type = KAVRO_TYPE_INT32;
    t_b.rank = 1;
    t_b.shape[0] = t_b.length = c.oc;
    param = kavro_deconv_param{c.sw, c.sh, c.same ? 0 : 1};
  }

  std::vector<kavro_requantize_param> table(int32_t env) const {
    std::vector<kavro_requantize_param> t;
    for (int32_t o = 0; o < c.oc; ++o) t.push_back(modelRecord(env, q_in.scale, q_w[o].scale, q_out));
    return t;
  }

  // The transposed convolution as a scatter of every input pixel, the input
  // zero point removed from every product.
  std::vector<int8_t> expected(int32_t env) const {
    const int32_t pt = c.same ? headPad(c.sh, 1, c.oh, c.kh, c.h) : 0;
    const int32_t pl = c.same ? headPad(c.sw, 1, c.ow, c.kw, c.w) : 0;
    std::vector<int64_t> acc(static_cast<size_t>(c.n) * c.oh * c.ow * c.oc, 0);
    for (size_t i = 0; i < acc.size() && !bias.empty(); ++i) acc[i] = bias[i % c.oc];
    for (int32_t b = 0; b < c.n; ++b)
      for (int32_t r = 0; r < c.h; ++r)
        for (int32_t x = 0; x < c.w; ++x)
          for (int32_t ky = 0; ky < c.kh; ++ky)
            for (int32_t kx = 0; kx < c.kw; ++kx) {
              const int32_t y = r * c.sh - pt + ky, ox = x * c.sw - pl + kx;
              if (y < 0 || y >= c.oh || ox < 0 || ox >= c.ow) continue;
              for (int32_t o = 0; o < c.oc; ++o) {
                int64_t s = 0;
                for (int32_t ch = 0; ch < c.c; ++ch)
                  s += int64_t{wt[((static_cast<size_t>(o) * c.kh + ky) * c.kw + kx) * c.c + ch]} *
                       (in[((static_cast<size_t>(b) * c.h + r) * c.w + x) * c.c + ch] - c.zp);
                acc[((static_cast<size_t>(b) * c.oh + y) * c.ow + ox) * c.oc + o] += s;
              }
            }
    const std::vector<kavro_requantize_param> t = table(env);
    std::vector<int8_t> out(acc.size());
    for (size_t i = 0; i < acc.size(); ++i) out[i] = modelRequantize(wrap32(acc[i]), t[i % c.oc], env);
    return out;
  }

  uint64_t need(int32_t env) const {
    const uint64_t c4 = uint64_t(c.oc) * c.kh * c.kw, ip = uint64_t(c.n) * c.h * c.w;
    const uint64_t hw = uint64_t(c.n) * c.oh * c.ow;
    return 4 * c4 + 4 * ip * c4 + 4 * hw * c.oc + (env == kMmalibEnv ? 16 : 32) * uint64_t(c.oc);
  }
};

const DeconvCase kDeconvCases[] = {
    // n h  w  c oc kh kw sh sw same  oh ow  zp  bias
    {1, 4, 4, 3, 2, 3, 3, 2, 2, true, 8, 8, -5, 1},
    {2, 4, 4, 2, 3, 4, 4, 2, 2, true, 8, 8, 17, 0},
    {1, 2, 2, 2, 2, 3, 3, 2, 2, true, 4, 4, 0, 1},     // pad 0: rows 2 and 3 as the worked example
    {1, 3, 3, 2, 2, 1, 1, 2, 2, false, 5, 5, 9, 1},    // odd pixels hold the bias only
    {1, 3, 3, 2, 2, 1, 1, 1, 1, false, 3, 3, -128, 1}, // a 1x1 convolution
    {1, 3, 4, 2, 4, 3, 2, 2, 1, false, 7, 5, 127, 1},  // unequal strides: the kernel path
    {1, 3, 3, 1, 1, 3, 3, 3, 3, true, 9, 9, -1, 1},
};

TEST(DeconvInt8Kernel, EveryBuildGivesTheScalarModelAndChecksItsScratch) {
  uint32_t seed = 900;
  for (const DeconvCase& cs : kDeconvCases) {
    const DeconvProblem p(cs, seed++);
    for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
      const std::vector<kavro_requantize_param> table = p.table(env);
      const std::vector<int8_t> want = p.expected(env);
      for (const KernelBuild& b : kKernelBuilds) {
        if (!runnable(b)) continue;
        SCOPED_TRACE(::testing::Message() << "case " << seed - 1 << " env " << env << " " << b.name);
        std::vector<int8_t> out(p.t_out.length, kUnwritten);
        {
          KernelInstance k(env, 0, p.need(env) - 1);
          EXPECT_EQ(b.deconv(&k.inst, &p.param, out.data(), &p.t_out, p.in.data(), &p.t_in, p.wt.data(), &p.t_w,
                             p.bias.empty() ? nullptr : p.bias.data(), nullptr, table.data()),
                    KAVRO_TFLITE_STATUS_OTHER_ERROR);
          EXPECT_STREQ(k.detail, "transpose conv shared memory buffer too small");
          EXPECT_EQ(out, std::vector<int8_t>(out.size(), kUnwritten));
        }
        KernelInstance k(env, 0, p.need(env));
        ASSERT_EQ(b.deconv(&k.inst, &p.param, out.data(), &p.t_out, p.in.data(), &p.t_in, p.wt.data(), &p.t_w,
                           p.bias.empty() ? nullptr : p.bias.data(), nullptr, table.data()),
                  0)
            << k.detail;
        ASSERT_EQ(out, want);
      }
    }
  }
}

// ---- Through the operators ---------------------------------------------------------------

constexpr int32_t kConvCode = static_cast<int32_t>(tflite::BuiltinOperator::CONV_2D);
constexpr int32_t kDepthwiseCode = static_cast<int32_t>(tflite::BuiltinOperator::DEPTHWISE_CONV_2D);
constexpr int32_t kDeconvCode = static_cast<int32_t>(tflite::BuiltinOperator::TRANSPOSE_CONV);

TestTensor int8Tensor(std::vector<int32_t> shape, const char* name, const kavro_quantize_param& q) {
  TestTensor t = testTensor(std::move(shape), TensorType::INT8, name);
  t.quantized = true;
  t.scales = {q.scale};
  t.zero_points = {q.zero_point};
  return t;
}

// Weights, per-channel quantized along `dimension`, and the int32 bias of
// the same channels.
void addWeightsAndBias(TestModel* m, std::vector<int32_t> shape, const std::vector<int8_t>& data,
                       const std::vector<kavro_quantize_param>& q_w, int32_t dimension, const std::vector<int32_t>& bias,
                       float in_scale) {
  TestTensor w = testTensor(std::move(shape), TensorType::INT8, "weight");
  w.data = testBytes(data);
  w.quantized = true;
  w.quantized_dimension = dimension;
  for (const kavro_quantize_param& q : q_w) {
    w.scales.push_back(q.scale);
    w.zero_points.push_back(0);
  }
  m->tensors.push_back(w);
  if (!bias.empty()) {
    TestTensor b = testTensor({static_cast<int32_t>(bias.size())}, TensorType::INT32, "bias");
    b.data = testBytes(bias);
    b.quantized = true;
    for (const kavro_quantize_param& q : q_w) {
      b.scales.push_back(q.scale * in_scale);
      b.zero_points.push_back(0);
    }
    m->tensors.push_back(b);
  }
}

TestModel convModel(const ConvProblem& p) {
  TestModel m;
  m.tensors = {int8Tensor({p.c.n, p.c.h, p.c.w, p.c.c}, "input", p.q_in),
               int8Tensor({p.c.n, p.oh, p.ow, p.c.oc}, "output", p.q_out)};
  if (p.depthwise)
    addWeightsAndBias(&m, {1, p.c.kh, p.c.kw, p.c.oc}, p.wt, p.q_w, 3, p.bias, p.q_in.scale);
  else
    addWeightsAndBias(&m, {p.c.oc, p.c.kh, p.c.kw, p.c.c}, p.wt, p.q_w, 0, p.bias, p.q_in.scale);
  TestOperator op;
  op.builtin_code = p.depthwise ? kDepthwiseCode : kConvCode;
  op.inputs = {0, 2};
  if (!p.bias.empty()) op.inputs.push_back(3);
  op.outputs = {1};
  const ConvCase c = p.c;
  if (p.depthwise) {
    op.options_type = tflite::BuiltinOptions::DepthwiseConv2DOptions;
    op.options = [c](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateDepthwiseConv2DOptions(fbb, c.same ? tflite::Padding::SAME : tflite::Padding::VALID, c.sw,
                                                  c.sh, c.multiplier, tflite::ActivationFunctionType::NONE, c.dw, c.dh)
          .Union();
    };
  } else {
    op.options_type = tflite::BuiltinOptions::Conv2DOptions;
    op.options = [c](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateConv2DOptions(fbb, c.same ? tflite::Padding::SAME : tflite::Padding::VALID, c.sw, c.sh,
                                         tflite::ActivationFunctionType::NONE, c.dw, c.dh)
          .Union();
    };
  }
  m.operators = {op};
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

TestModel deconvModel(const DeconvProblem& p) {
  TestModel m;
  TestTensor shape = testTensor({4}, TensorType::INT32, "output_shape");
  shape.data = testBytes(std::vector<int32_t>{p.c.n, p.c.oh, p.c.ow, p.c.oc});
  m.tensors = {shape, int8Tensor({p.c.n, p.c.h, p.c.w, p.c.c}, "input", p.q_in),
               int8Tensor({p.c.n, p.c.oh, p.c.ow, p.c.oc}, "output", p.q_out)};
  addWeightsAndBias(&m, {p.c.oc, p.c.kh, p.c.kw, p.c.c}, p.wt, p.q_w, 0, p.bias, p.q_in.scale);
  TestOperator op;
  op.builtin_code = kDeconvCode;
  op.inputs = {0, 3, 1};
  if (!p.bias.empty()) op.inputs.push_back(4);
  op.outputs = {2};
  op.options_type = tflite::BuiltinOptions::TransposeConvOptions;
  const DeconvCase c = p.c;
  op.options = [c](flatbuffers::FlatBufferBuilder& fbb) {
    return tflite::CreateTransposeConvOptions(fbb, c.same ? tflite::Padding::SAME : tflite::Padding::VALID, c.sw,
                                              c.sh)
        .Union();
  };
  m.operators = {op};
  m.inputs = {1};
  m.outputs = {2};
  return m;
}

struct ModelResult {
  int32_t status = 0;
  std::string text;
  std::vector<int8_t> out;
  std::vector<kavro_quantize_param> quant;  // input, output as the instance holds them
};

std::string detail(kavro_instance* inst) {
  const char* text = nullptr;
  kavroTFLiteGetErrorDetail(inst, &text);
  return text ? text : "";
}

// Runs a one-input model; `features` narrows the CPU features when it is
// not negative.
ModelResult runModel(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& input, int32_t env, uint32_t flags,
             int64_t features = -1) {
  ModelResult r;
  kavro_instance* inst = nullptr;
  r.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, env, 0, flags);
  if (r.status) return r;
  if (features >= 0) r.status = kavroTFLiteSetCpuFeatures(inst, static_cast<uint32_t>(features));
  if (r.status == 0) r.status = kavroTFLiteAllocateTensors(inst);
  int32_t in_index = -1, out_index = -1;
  kavroTFLiteGetInputTensorIndex(inst, &in_index, 0);
  kavroTFLiteGetOutputTensorIndex(inst, &out_index, 0);
  if (r.status == 0) {
    void* buffer = nullptr;
    r.status = kavroTFLiteGetTensorBuffer(inst, &buffer, in_index);
    if (r.status == 0) memcpy(buffer, input.data(), input.size());
  }
  if (r.status == 0) r.status = kavroTFLitePredict(inst);
  r.text = detail(inst);
  if (r.status == 0) {
    void* data = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &data, out_index);
    const kavro_tensor& t = inst->tensors[out_index];
    const size_t n = static_cast<size_t>(t.length) * (t.type == KAVRO_TYPE_FLOAT32 ? 4 : 1);
    r.out.assign(static_cast<int8_t*>(data), static_cast<int8_t*>(data) + n);
    if (inst->tensors[in_index].quantization_count > 0) r.quant.push_back(inst->tensors[in_index].quantization[0]);
    if (t.quantization_count > 0) r.quant.push_back(t.quantization[0]);
  }
  kavroTFLiteDestroy(inst);
  return r;
}

std::vector<uint8_t> asBytes(const std::vector<int8_t>& v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(Int8ConvOperators, RandomSweepMatchesTheScalarModelInBothEnvironments) {
  std::mt19937 rng(4242);
  int32_t ran = 0;
  for (int32_t trial = 0; trial < 120; ++trial) {
    ConvCase c{};
    const int32_t kind = trial % 3;  // conv, depthwise, transposed
    c.n = 1 + static_cast<int32_t>(rng() % 2);
    c.h = 2 + static_cast<int32_t>(rng() % 9);
    c.w = 2 + static_cast<int32_t>(rng() % 9);
    c.c = 1 + static_cast<int32_t>(rng() % 6);
    c.kh = 1 + static_cast<int32_t>(rng() % 3);
    c.kw = 1 + static_cast<int32_t>(rng() % 3);
    c.sh = c.sw = 1 + static_cast<int32_t>(rng() % 2);  // the MMALIB create wants equal strides
    c.dh = 1 + static_cast<int32_t>(rng() % 2);
    c.dw = c.sh == 1 ? 1 + static_cast<int32_t>(rng() % 2) : 1;
    c.same = rng() % 2;
    c.zp = static_cast<int64_t>(rng() % 256) - 128;
    c.bias = static_cast<int32_t>(rng() % 2);
    c.multiplier = kind == 1 ? 1 + static_cast<int32_t>(rng() % 3) : 0;
    c.oc = kind == 1 ? c.c * c.multiplier : 1 + static_cast<int32_t>(rng() % 7);
    if (!c.same && (c.h - (c.kh - 1) * c.dh < 1 || c.w - (c.kw - 1) * c.dw < 1)) continue;
    for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " kind " << kind << " env " << env);
      if (kind < 2) {
        const ConvProblem p(c, 7000 + static_cast<uint32_t>(trial));
        const ModelResult r = runModel(buildTestModel(convModel(p)), asBytes(p.in), env, 0);
        ASSERT_EQ(r.status, 0) << r.text;
        ASSERT_EQ(r.out, p.expected(env));
      } else {
        DeconvCase d{c.n, c.h, c.w, c.c, c.oc, c.kh + 1, c.kw + 1, c.sh, c.sw, c.same, 0, 0, c.zp, c.bias};
        d.oh = c.same ? c.h * c.sh : (c.h - 1) * c.sh + d.kh;
        d.ow = c.same ? c.w * c.sw : (c.w - 1) * c.sw + d.kw;
        const DeconvProblem p(d, 8000 + static_cast<uint32_t>(trial));
        const std::vector<uint8_t> bytes = buildTestModel(deconvModel(p));
        // Through the convolutions of the flipped sub-kernels, and through
        // the transposed-convolution kernel: the same bytes.
        for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_NO_DECONV_VIA_CONV)}) {
          const ModelResult r = runModel(bytes, asBytes(p.in), env, flags);
          ASSERT_EQ(r.status, 0) << r.text;
          ASSERT_EQ(r.out, p.expected(env)) << "flags " << flags;
        }
      }
      ++ran;
    }
  }
  EXPECT_GT(ran, 150);
}

// Hand-worked MMALIB-compatible values through a 1x1 CONV_2D of one channel
// with weight 1 and input zero point 0, so that the sum is the input code.
TEST(Int8ConvOperators, MmalibWorkedValues) {
  struct Worked {
    float in_scale, w_scale, out_scale;
    int64_t out_zp;
    std::vector<int8_t> in, want;
  };
  const Worked cases[] = {
      // ratio 1: multiplier 128 at shift 7, bias term roundf(3 x 128 / 128) = 3,
      // so the output is the clamped sum plus 3.
      {0.5f, 0.5f, 0.25f, 3, {10, -70, 62, 63, 127, -128}, {13, -67, 65, 66, 127, -125}},
      // ratio 0.3: multiplier 154 at shift 9, bias term roundf(-5 x 512 / 154)
      // = -17; y = floor((154 (x - 17) + 256) / 512).
      {0.6f, 0.5f, 1.0f, -5, {100, -100, 0, 3, 127}, {25, -35, -5, -4, 33}},
      // ratio 1e-8: the multiplier rounds to 0, so the flag ignores the sum
      // and every output is the zero point 7 (bias term 7 x 2^22).
      {1e-4f, 1e-4f, 1.0f, 7, {127, -128, 0}, {7, 7, 7}},
  };
  for (const Worked& w : cases) {
    SCOPED_TRACE(::testing::Message() << "ratio " << w.in_scale * w.w_scale / w.out_scale);
    TestModel m;
    const int32_t n = static_cast<int32_t>(w.in.size());
    m.tensors = {int8Tensor({1, 1, n, 1}, "input", quant(w.in_scale, 0)),
                 int8Tensor({1, 1, n, 1}, "output", quant(w.out_scale, w.out_zp))};
    addWeightsAndBias(&m, {1, 1, 1, 1}, {1}, {quant(w.w_scale, 0)}, 0, {}, w.in_scale);
    TestOperator op;
    op.builtin_code = kConvCode;
    op.inputs = {0, 2};
    op.outputs = {1};
    op.options_type = tflite::BuiltinOptions::Conv2DOptions;
    op.options = [](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateConv2DOptions(fbb, tflite::Padding::VALID, 1, 1).Union();
    };
    m.operators = {op};
    m.inputs = {0};
    m.outputs = {1};
    const ModelResult r = runModel(buildTestModel(m), asBytes(w.in), kMmalibEnv, 0);
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.out, w.want);
  }
}

// ---- The committed models --------------------------------------------------------------

std::vector<std::string> committedInt8ConvModels() {
  return {"conv2d_1x1_int8.tflite",          "conv2d_dilated_int8.tflite",
          "conv2d_same_int8.tflite",         "conv2d_same_int8io_int8.tflite",
          "conv2d_same_s2_relu6_int8.tflite", "conv2d_valid_relu_int8.tflite",
          "conv2d_valid_s2_int8.tflite",     "depthwise_conv2d_m1_relu6_int8.tflite",
          "depthwise_conv2d_m2_valid_s2_int8.tflite", "fully_connected_keep_dims_int8.tflite",
          "fully_connected_none_int8.tflite", "fully_connected_relu6_int8.tflite",
          "fully_connected_relu_int8.tflite", "transpose_conv_s2_int8.tflite"};
}

// The feature words that select each build this CPU can run, highest first.
std::vector<std::pair<std::string, uint32_t>> runnableFeatureWords() {
  const uint32_t detected = kavroTFLite_get_cpu_features();
  const std::pair<std::string, uint32_t> words[] = {
      {"avx512_vnni", KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI},
      {"avx512", KAVRO_TFLITE_CPU_FEATURE_AVX512},
      {"avx2_vnni", KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI},
      {"avx2", KAVRO_TFLITE_CPU_FEATURE_AVX2},
      {"avx", KAVRO_TFLITE_CPU_FEATURE_AVX},
      {"sse42", KAVRO_TFLITE_CPU_FEATURE_SSE42},
      {"sse2", KAVRO_TFLITE_CPU_FEATURE_SSE2}};
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& w : words) {
    if ((detected & w.second) == w.second) out.push_back(w);
  }
  // A word without any feature selects the reference build.
  out.push_back({"no_simd", 0u});
  return out;
}

TEST(Int8ConvOperators, CommittedModelsGiveTheSameBytesInEveryBuildAndChunking) {
  const std::vector<std::pair<std::string, uint32_t>> words = runnableFeatureWords();
  for (const std::string& name : committedInt8ConvModels()) {
    const std::vector<uint8_t> bytes = readTestModel(name);
    for (int32_t env : {kDefaultEnv, kMmalibEnv}) {
      SCOPED_TRACE(name + " env " + std::to_string(env));
      // The graph input: float for models that start with QUANTIZE, else int8.
      kavro_instance* probe = nullptr;
      ASSERT_EQ(kavroTFLiteCreate(&probe, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, env, 0, 0), 0);
      int32_t in_index = -1, rank = 0;
      int32_t shape[6] = {};
      int8_t type = 0;
      kavroTFLiteGetInputTensorIndex(probe, &in_index, 0);
      kavroTFLiteGetTensorDimension(probe, &rank, in_index);
      kavroTFLiteGetTensorShape(probe, shape, in_index);
      kavroTFLiteGetTensorType(probe, &type, in_index);
      kavroTFLiteDestroy(probe);
      size_t elements = 1;
      for (int32_t d = 0; d < rank; ++d) elements *= static_cast<size_t>(shape[d]);
      std::mt19937 rng(31);
      std::vector<uint8_t> input;
      if (type == KAVRO_TYPE_FLOAT32) {
        std::vector<float> f(elements);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float& v : f) v = u(rng);
        input = testBytes(f);
      } else {
        input.resize(elements);
        for (uint8_t& v : input) v = static_cast<uint8_t>(rng());
      }
      const ModelResult base = runModel(bytes, input, env, 0);
      if (env == kMmalibEnv && base.status == KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER) continue;  // MMALIB create limits
      ASSERT_EQ(base.status, 0) << base.text;
      for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_IM2COL_ONE_LINE),
                             static_cast<uint32_t>(KAVRO_TFLITE_FLAG_NO_DECONV_VIA_CONV)}) {
        for (const auto& w : words) {
          const ModelResult r = runModel(bytes, input, env, flags, w.second);
          ASSERT_EQ(r.status, 0) << r.text;
          EXPECT_EQ(r.out, base.out) << w.first << " flags " << flags;
        }
      }
    }
  }
}

// ---- Operator checks ----------------------------------------------------------------------

TEST(Int8ConvOperators, RefusesAZeroPointOutsideTheInt8RangeAndOperandsThatDoNotFit) {
  ConvProblem p(kConvCases[0], 1);
  p.q_in.zero_point = 200;
  kavro_instance inst{};
  char text[256] = {};
  inst.error_detail = text;
  const std::vector<kavro_requantize_param> table = p.table(kDefaultEnv);
  std::vector<int8_t> out(p.t_out.length, kUnwritten);
  kavro_tensor t_out = p.t_out, t_in = p.t_in, t_w = p.t_w;
  t_out.data = out.data();
  t_in.data = const_cast<int8_t*>(p.in.data());
  t_w.data = const_cast<int8_t*>(p.wt.data());
  EXPECT_EQ(kavroTFLite_conv2DLayer(&inst, &p.param, &t_out, &t_in, &t_w, nullptr,
                                    const_cast<kavro_requantize_param*>(table.data()), nullptr, nullptr, nullptr),
            KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_STREQ(text, "Invalid quantize parameter.");
  p.q_in.zero_point = 0;
  t_w.shape[3] += 1;  // weights of another input depth
  EXPECT_EQ(kavroTFLite_conv2DLayer(&inst, &p.param, &t_out, &t_in, &t_w, nullptr,
                                    const_cast<kavro_requantize_param*>(table.data()), nullptr, nullptr, nullptr),
            KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_STREQ(text, "conv operand shapes do not fit together");
  EXPECT_EQ(out, std::vector<int8_t>(out.size(), kUnwritten));
}

TEST(Int8ConvOperators, FullyConnectedReservesSharedMemoryOnlyForTheProviderGemm) {
  kavro_instance inst{};
  kavro_quantize_param q = quant(0.1f, 0);
  kavro_tensor out = tensor4(KAVRO_TYPE_INT8, {1, 1, 3, 16}, &q, 1);
  kavro_tensor in = tensor4(KAVRO_TYPE_INT8, {1, 1, 3, 8}, &q, 1);
  kavro_tensor w{};
  w.type = KAVRO_TYPE_INT8;
  w.rank = 2;
  w.shape[0] = 16;
  w.shape[1] = 8;
  w.length = 128;
  const uint64_t size = kavroTFLite_fullyConnectedLayerGetSharedMemorySize(&inst, &out, &in, &w, nullptr, 0);
  if (kavroTFLite_blasHasIntegerGemm()) {
    // A32(2 x 24) + A32(2 x 128) + A32(4 x 48) + 32 x 16 + 32
    EXPECT_EQ(size, 64u + 256u + 192u + 512u + 32u);
  } else {
    EXPECT_EQ(size, 0u);
  }
}

}  // namespace
