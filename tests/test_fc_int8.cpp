// The int8 fully connected kernel: its per-unit records follow the two
// encodings, its bytes equal the exact sums requantized by an independent
// model in every runnable build (and so across the oneMKL and own-GEMM
// routes), stay within a code or two of a float reference, and its scratch
// check and refusals leave the output untouched.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "core/kavro_blas.h"
#include "core/kavro_round.h"
#include "core/kavro_tflite_thread.h"
#include "int8_kernel_builds.h"
#include "int8_requantize_model.h"
#include "layers/fully_connected_int8.h"
#include "simd/fc_int8_kernels.h"

namespace {

using Kernel = decltype(&kavroTFLite_fullyConnectedLayerInt8_no_simd);

struct FcBuild {
  const char* name;
  Kernel kernel;
};

#define KAVRO_TEST_FC_ROW(isa) {#isa, kavroTFLite_fullyConnectedLayerInt8_##isa},
const FcBuild kFcBuilds[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_FC_ROW)};
#undef KAVRO_TEST_FC_ROW

bool runnable(const FcBuild& b) {
  for (const auto& k : int8_kernels::kBuilds)
    if (std::string(k.name) == b.name) return int8_kernels::runnable(k);
  return false;
}

constexpr int8_t kUnwritten = 0x55;
constexpr int32_t kDefaultEnv = 0, kMmalibEnv = 3;

kavro_quantize_param quant(float scale, int64_t zp) {
  kavro_quantize_param q{};
  q.scale = scale;
  q.inverse_scale = 1.0f / scale;
  q.zero_point = zp;
  q.min = static_cast<float>(-128 - zp) * scale;
  q.max = static_cast<float>(127 - zp) * scale;
  return q;
}

kavro_tensor view(int8_t type, int32_t d0, int32_t d1, kavro_quantize_param* q, int32_t q_count) {
  kavro_tensor t{};
  t.type = type;
  t.rank = 2;
  t.shape[0] = d0;
  t.shape[1] = d1;
  t.shape[2] = t.shape[3] = 1;
  t.length = d0 * d1;
  t.quantization = q;
  t.quantization_count = q_count;
  return t;
}

// One fully connected problem with its tensors' storage.
struct Problem {
  int32_t M, U, K;
  std::vector<int8_t> in, w;
  std::vector<int32_t> bias;  // empty: no bias
  kavro_quantize_param q_in, q_out;
  std::vector<kavro_quantize_param> q_w;
  kavro_tensor t_out, t_in, t_w, t_bias;

  void bind() {
    t_out = view(KAVRO_TYPE_INT8, M, U, &q_out, 1);
    t_in = view(KAVRO_TYPE_INT8, M, K, &q_in, 1);
    t_w = view(KAVRO_TYPE_INT8, U, K, q_w.data(), static_cast<int32_t>(q_w.size()));
    t_bias = kavro_tensor{};
    t_bias.type = KAVRO_TYPE_INT32;
    t_bias.rank = 1;
    t_bias.shape[0] = static_cast<int32_t>(bias.size());
    t_bias.length = static_cast<int32_t>(bias.size());
  }
  const int32_t* biasData() const { return bias.empty() ? nullptr : bias.data(); }
  const kavro_tensor* biasRecord() const { return bias.empty() ? nullptr : &t_bias; }
};

// The shared scratch the oneMKL route needs from an aligned base, plus the
// given misalignment; the portable configuration needs none.
uint64_t a32(uint64_t v) { return (v + 31) / 32 * 32; }
uint64_t scratchNeed(const Problem& p, uint64_t slack) {
  if (!kavroTFLite_blasHasIntegerGemm()) return 0;
  return slack + a32(2ull * p.M * p.K) + a32(2ull * p.U * p.K) + a32(4ull * p.M * p.U) + 32ull * p.U;
}

struct Instance {
  kavro_instance inst{};
  char detail[256] = {};
  std::vector<uint8_t> shared;

  // The scratch starts `offset` bytes past a 64-byte boundary.
  Instance(int32_t env, uint64_t size, uint64_t offset) {
    inst.environment = env;
    inst.error_detail = detail;
    shared.assign(size + 64 + offset, 0xcd);
    uint8_t* base = shared.data();
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    inst.shared_memory = base + offset;
    inst.shared_memory_size = static_cast<int64_t>(size);
  }
};

// The records of the Part's formulas, computed here independently.
kavro_requantize_param expectedRecord(const Problem& p, int32_t j, int32_t env) {
  const double s_w = p.q_w[p.q_w.size() == 1 ? 0 : j].scale;
  const double s_in = p.q_in.scale, s_out = p.q_out.scale;
  kavro_requantize_param r{};
  if (env == kDefaultEnv) {
    r.multiplier = static_cast<int64_t>(round(s_w * s_in / s_out * 4294967296.0));
    r.low = static_cast<int64_t>(floor(double(p.q_out.min) / s_out * 4294967296.0));
    r.high = static_cast<int64_t>(floor(double(p.q_out.max) / s_out * 4294967296.0));
    r.zero_point = p.q_out.zero_point;
    return r;
  }
  const double ratio = (s_in / s_out) * s_w;
  int shift = 22;
  int64_t m = static_cast<int64_t>(round(ratio * 4194304.0));
  while (m > 255 && shift > 0) {
    --shift;
    m = static_cast<int64_t>(round(ratio * double(int64_t{1} << shift)));
  }
  const int64_t byte = m == 0 ? 1 : m % 256;
  r.multiplier = byte | (int64_t{shift} << 8) | (int64_t{m == 0} << 16);
  const float zp = static_cast<float>(p.q_out.zero_point);
  r.low = std::max<int64_t>(-128, static_cast<int32_t>(p.q_out.min / p.q_out.scale + zp));
  r.high = std::min<int64_t>(127, static_cast<int32_t>(zp + p.q_out.max / p.q_out.scale));
  r.zero_point = static_cast<int32_t>(roundf(float(p.q_out.zero_point * (int64_t{1} << shift)) / float(byte)));
  return r;
}

// Exact sums, then the model's requantization.
std::vector<int8_t> expectedOutput(const Problem& p, int32_t env) {
  std::vector<int8_t> out(size_t(p.M) * p.U);
  const int64_t zp = p.q_in.zero_point;
  for (int32_t r = 0; r < p.M; ++r)
    for (int32_t j = 0; j < p.U; ++j) {
      int64_t s = p.bias.empty() ? 0 : (p.bias.size() == 1 ? p.bias[0] : p.bias[j]);
      for (int32_t k = 0; k < p.K; ++k) s += (int64_t{p.in[size_t(r) * p.K + k]} - zp) * p.w[size_t(j) * p.K + k];
      const int32_t acc = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
      const kavro_requantize_param rec = expectedRecord(p, j, env);
      out[size_t(r) * p.U + j] =
          env == kDefaultEnv
              ? requant_model::requantDefault(acc, rec.multiplier, rec.low, rec.high, rec.zero_point)
              : requant_model::requantMmalib(acc, static_cast<int32_t>(rec.multiplier), static_cast<int32_t>(rec.low),
                                             static_cast<int32_t>(rec.high), static_cast<int32_t>(rec.zero_point));
    }
  return out;
}

// Dequantize, compute in double, quantize with halves away from zero.
std::vector<int8_t> floatReference(const Problem& p) {
  std::vector<int8_t> out(size_t(p.M) * p.U);
  for (int32_t r = 0; r < p.M; ++r)
    for (int32_t j = 0; j < p.U; ++j) {
      const double s_w = p.q_w[p.q_w.size() == 1 ? 0 : j].scale;
      double y = p.bias.empty() ? 0 : (p.bias.size() == 1 ? p.bias[0] : p.bias[j]) * double(p.q_in.scale) * s_w;
      for (int32_t k = 0; k < p.K; ++k)
        y += (p.in[size_t(r) * p.K + k] - double(p.q_in.zero_point)) * p.q_in.scale * (p.w[size_t(j) * p.K + k] * s_w);
      const double q = round(y / p.q_out.scale) + double(p.q_out.zero_point);
      out[size_t(r) * p.U + j] = static_cast<int8_t>(std::min(127.0, std::max(-128.0, q)));
    }
  return out;
}

// Filled in place: the tensor records point into the problem itself.
void makeProblem(Problem& p, std::mt19937& rng, int32_t M, int32_t U, int32_t K, int bias_kind, bool per_channel,
                 int64_t zp_in) {
  p.M = M;
  p.U = U;
  p.K = K;
  p.in.resize(size_t(M) * K);
  p.w.resize(size_t(U) * K);
  for (auto& v : p.in) v = static_cast<int8_t>(rng());
  for (auto& v : p.w) v = static_cast<int8_t>(rng());
  p.q_in = quant(0.05f, zp_in);
  std::uniform_real_distribution<float> ws(0.002f, 0.01f);
  const int32_t nq = per_channel ? U : 1;
  for (int32_t j = 0; j < nq; ++j) p.q_w.push_back(quant(ws(rng), 0));
  // An output scale that keeps typical sums inside the range.
  const float spread = 0.05f * 0.006f * 128.0f * 40.0f * sqrtf(float(K > 0 ? K : 1));
  p.q_out = quant(spread / 100.0f, static_cast<int64_t>(rng() % 61) - 30);
  const int32_t nb = bias_kind == 0 ? 0 : (bias_kind == 1 ? 1 : U);
  for (int32_t j = 0; j < nb; ++j) p.bias.push_back(static_cast<int32_t>(rng() % 20001) - 10000);
  // Biases at the ends of the int32 range: the sums wrap modulo 2^32.
  if (bias_kind == 3) {
    for (int32_t j = 0; j < U; ++j)
      p.bias.push_back(j % 2 ? INT32_MAX - static_cast<int32_t>(rng() % 1000) : INT32_MIN + static_cast<int32_t>(rng() % 1000));
  }
  p.bind();
}

// Runs one build and returns its status; output and records by reference.
int32_t run(const FcBuild& b, Instance& ins, const Problem& p, std::vector<int8_t>& out,
            std::vector<kavro_requantize_param>& records) {
  out.assign(size_t(p.M) * p.U + 1, kUnwritten);
  records.assign(size_t(p.U) + 1, kavro_requantize_param{7, 7, 7, 7});
  return b.kernel(&ins.inst, out.data(), &p.t_out, p.in.data(), &p.t_in, p.w.data(), &p.t_w, p.biasData(),
                  p.biasRecord(), records.data());
}

TEST(FullyConnectedInt8, EveryBuildEqualsTheModelAndStaysNearFloat) {
  // Workers present, so that a large call is cut into blocks of units.
  struct PoolHold {
    PoolHold() { kavroTFLite_acquireThreadPool(); }
    ~PoolHold() { kavroTFLite_releaseThreadPool(); }
  } pool;
  std::mt19937 rng(77);
  // Rows of one to four take the dot-product route (depths across its chunk
  // and off the vector widths, unit counts off its groups of four), more
  // rows the GEMM route.
  const int32_t shapes[][3] = {{1, 1, 1},    {3, 5, 17},   {2, 70, 33},  {1, 130, 300}, {4, 8, 0},
                               {3, 263, 333}, {1, 67, 2100}, {4, 13, 1030}, {5, 9, 40},    {1, 1000, 1280}};
  int runs = 0;
  for (int32_t env : {kDefaultEnv, kMmalibEnv})
    for (const auto& s : shapes)
      for (int bias_kind : {0, 1, 2, 3})
        for (bool per_channel : {false, true})
          for (int64_t zp_in : {-128, -5, 0, 127}) {
            Problem p;
            makeProblem(p, rng, s[0], s[1], s[2], bias_kind, per_channel, zp_in);
            const std::vector<int8_t> expected = expectedOutput(p, env);
            const std::vector<int8_t> golden = floatReference(p);
            const std::string what = "env " + std::to_string(env) + " M" + std::to_string(p.M) + " U" +
                                     std::to_string(p.U) + " K" + std::to_string(p.K) + " bias " +
                                     std::to_string(bias_kind) + (per_channel ? " per-channel" : " per-tensor") +
                                     " zp " + std::to_string(zp_in);
            for (int32_t j = 0; j < p.U && s[2] > 0 && bias_kind != 3; ++j) {
              const int8_t tolerance = env == kDefaultEnv ? 1 : 2;
              for (int32_t r = 0; r < p.M; ++r) {
                const size_t e = size_t(r) * p.U + j;
                ASSERT_LE(std::abs(expected[e] - golden[e]), tolerance) << what << " r " << r << " j " << j;
              }
            }
            for (const FcBuild& b : kFcBuilds) {
              if (!runnable(b)) continue;
              Instance ins(env, scratchNeed(p, 0), 0);
              std::vector<int8_t> out;
              std::vector<kavro_requantize_param> records;
              ASSERT_EQ(run(b, ins, p, out, records), 0) << b.name << " " << what << ": " << ins.detail;
              for (size_t e = 0; e < expected.size(); ++e)
                ASSERT_EQ(out[e], expected[e]) << b.name << " " << what << " element " << e;
              ASSERT_EQ(out.back(), kUnwritten) << b.name << " " << what;
              for (int32_t j = 0; j < p.U; ++j) {
                const kavro_requantize_param want = expectedRecord(p, j, env);
                ASSERT_EQ(records[j].multiplier, want.multiplier) << b.name << " " << what << " unit " << j;
                ASSERT_EQ(records[j].low, want.low) << b.name << " " << what;
                ASSERT_EQ(records[j].high, want.high) << b.name << " " << what;
                ASSERT_EQ(records[j].zero_point, want.zero_point) << b.name << " " << what;
              }
              // Again on the records the call left, one of them changed
              // since: the call mends that one and gives the same bytes.
              if (p.U > 0) {
                records[size_t(p.U) / 2].low ^= 12345;
                std::vector<int8_t> again(size_t(p.M) * p.U + 1, kUnwritten);
                ASSERT_EQ(b.kernel(&ins.inst, again.data(), &p.t_out, p.in.data(), &p.t_in, p.w.data(), &p.t_w,
                                   p.biasData(), p.biasRecord(), records.data()),
                          0)
                    << b.name << " " << what;
                ASSERT_EQ(again, out) << b.name << " " << what;
                ASSERT_EQ(records[size_t(p.U) / 2].low, expectedRecord(p, p.U / 2, env).low) << b.name << " " << what;
              }
              ++runs;
            }
          }
  EXPECT_GT(runs, 0);
}

TEST(FullyConnectedInt8, MmalibRecordExamples) {
  std::mt19937 rng(1);
  // Ratio (0.1 / 1) x 0.1 = 0.01: shift 14, multiplier byte 164; with output
  // zero point -128 the bias term is roundf(-128 x 2^14 / 164) = -12788.
  Problem p;
  makeProblem(p, rng, 1, 2, 4, 0, false, 0);
  p.q_in = quant(0.1f, 0);
  p.q_w = {quant(0.1f, 0)};
  p.q_out = quant(1.0f, -128);
  p.bind();
  for (const FcBuild& b : kFcBuilds) {
    if (!runnable(b)) continue;
    Instance ins(kMmalibEnv, scratchNeed(p, 0), 0);
    std::vector<int8_t> out;
    std::vector<kavro_requantize_param> records;
    ASSERT_EQ(run(b, ins, p, out, records), 0) << b.name;
    EXPECT_EQ(records[0].multiplier, 164 | (14 << 8)) << b.name;
    EXPECT_EQ(records[0].zero_point, -12788) << b.name;
    EXPECT_EQ(records[0].low, -128) << b.name;
    EXPECT_EQ(records[0].high, 127) << b.name;
  }
  // A ratio that rounds to 0 even at shift 22: multiplier byte 1, flag set,
  // and every output is the requantized bias term (the zero point).
  p.q_in = quant(1e-4f, 0);
  p.q_w = {quant(1e-4f, 0)};
  p.q_out = quant(1.0f, 9);
  p.bind();
  for (const FcBuild& b : kFcBuilds) {
    if (!runnable(b)) continue;
    Instance ins(kMmalibEnv, scratchNeed(p, 0), 0);
    std::vector<int8_t> out;
    std::vector<kavro_requantize_param> records;
    ASSERT_EQ(run(b, ins, p, out, records), 0) << b.name;
    EXPECT_EQ(records[0].multiplier, 1 | (22 << 8) | (1 << 16)) << b.name;
    EXPECT_EQ(out[0], 9) << b.name;
    EXPECT_EQ(out[1], 9) << b.name;
  }
}

TEST(FullyConnectedInt8, BiasOfOneValueReachesEveryUnit) {
  std::mt19937 rng(2);
  Problem p;
  makeProblem(p, rng, 2, 3, 0, 1, false, 0);  // K = 0: each sum is the bias alone
  p.q_in = quant(1.0f, 0);
  p.q_w = {quant(1.0f, 0)};
  p.q_out = quant(1.0f, 0);
  p.bias = {42};
  p.bind();
  for (int32_t env : {kDefaultEnv, kMmalibEnv})
    for (const FcBuild& b : kFcBuilds) {
      if (!runnable(b)) continue;
      Instance ins(env, scratchNeed(p, 0), 0);
      std::vector<int8_t> out;
      std::vector<kavro_requantize_param> records;
      ASSERT_EQ(run(b, ins, p, out, records), 0) << b.name;
      for (int32_t e = 0; e < 6; ++e) EXPECT_EQ(out[e], 42) << b.name << " env " << env;
    }
}

TEST(FullyConnectedInt8, SharedMemoryOfExactlyTheNeedSucceedsAndOneByteLessFails) {
  if (!kavroTFLite_blasHasIntegerGemm()) GTEST_SKIP() << "the portable configuration uses no shared scratch";
  std::mt19937 rng(3);
  Problem p;
  makeProblem(p, rng, 3, 10, 21, 2, true, -5);
  const std::vector<int8_t> expected = expectedOutput(p, kDefaultEnv);
  for (uint64_t misalign : {0u, 5u}) {
    const uint64_t need = scratchNeed(p, (32 - misalign % 32) % 32);
    for (const FcBuild& b : kFcBuilds) {
      if (!runnable(b)) continue;
      Instance exact(kDefaultEnv, need, misalign);
      std::vector<int8_t> out;
      std::vector<kavro_requantize_param> records;
      ASSERT_EQ(run(b, exact, p, out, records), 0) << b.name << " misalign " << misalign;
      EXPECT_EQ(std::vector<int8_t>(out.begin(), out.end() - 1), expected) << b.name;

      Instance short_by_one(kDefaultEnv, need - 1, misalign);
      EXPECT_EQ(run(b, short_by_one, p, out, records), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT) << b.name;
      EXPECT_STREQ(short_by_one.detail, "shared_memory_buffer memory insufficient") << b.name;
      for (int8_t v : out) EXPECT_EQ(v, kUnwritten) << b.name;
      // The records are written before the check.
      EXPECT_EQ(records[0].multiplier, expectedRecord(p, 0, kDefaultEnv).multiplier) << b.name;
    }
  }
}

TEST(FullyConnectedInt8, PortableRouteNeedsNoSharedMemory) {
  if (kavroTFLite_blasHasIntegerGemm()) GTEST_SKIP() << "oneMKL route";
  std::mt19937 rng(4);
  Problem p;
  makeProblem(p, rng, 2, 9, 40, 2, true, 3);
  for (const FcBuild& b : kFcBuilds) {
    if (!runnable(b)) continue;
    Instance none(kDefaultEnv, 0, 0);
    none.inst.shared_memory = nullptr;
    std::vector<int8_t> out;
    std::vector<kavro_requantize_param> records;
    ASSERT_EQ(run(b, none, p, out, records), 0) << b.name;
    EXPECT_EQ(std::vector<int8_t>(out.begin(), out.end() - 1), expectedOutput(p, kDefaultEnv)) << b.name;
  }
}

// Views, bias lengths and quantization entries that do not fit together,
// and ratios the MMALIB encoding cannot hold, are refused before any output
// is written.
TEST(FullyConnectedInt8, InconsistentOperandsAreRefused) {
  std::mt19937 rng(5);
  struct Case {
    const char* what;
    int32_t env;
    void (*spoil)(Problem&);
    const char* text;
  };
  const Case cases[] = {
      {"weights of another depth", kDefaultEnv, [](Problem& p) { p.t_w.shape[1] = p.K + 1; },
       "fully connected shape mismatch."},
      {"input length short", kDefaultEnv, [](Problem& p) { p.t_in.length -= 1; }, "fully connected shape mismatch."},
      {"two bias values for five units", kDefaultEnv,
       [](Problem& p) {
         p.bias.resize(2);
         p.t_bias.length = p.t_bias.shape[0] = 2;
       },
       "fully connected shape mismatch."},
      {"two weight scales for five units", kDefaultEnv, [](Problem& p) { p.t_w.quantization_count = 2; },
       "Invalid quantize parameter."},
      {"output without quantization", kDefaultEnv,
       [](Problem& p) {
         p.t_out.quantization = nullptr;
         p.t_out.quantization_count = 0;
       },
       "Invalid quantize parameter."},
      {"output scale 0", kDefaultEnv, [](Problem& p) { p.q_out.scale = 0.0f; }, "requantize scale is out of range"},
      {"ratio 300 in the MMALIB encoding", kMmalibEnv,
       [](Problem& p) {
         p.q_in.scale = 30.0f;
         p.q_out.scale = 0.1f;
         p.q_w[0].scale = 1.0f;
       },
       "requantize scale is out of range"},
  };
  for (const Case& c : cases) {
    Problem p;
    makeProblem(p, rng, 2, 5, 7, 2, true, 0);
    c.spoil(p);
    for (const FcBuild& b : kFcBuilds) {
      if (!runnable(b)) continue;
      Instance ins(c.env, 1 << 16, 0);
      std::vector<int8_t> out;
      std::vector<kavro_requantize_param> records;
      EXPECT_EQ(run(b, ins, p, out, records), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER) << b.name << " " << c.what;
      EXPECT_STREQ(ins.detail, c.text) << b.name << " " << c.what;
      for (int8_t v : out) EXPECT_EQ(v, kUnwritten) << b.name << " " << c.what;
    }
  }
}

TEST(FullyConnectedInt8, DispatcherFollowsTheFeatureWord) {
  std::mt19937 rng(6);
  Problem p;
  makeProblem(p, rng, 2, 11, 19, 2, false, -7);
  const std::vector<int8_t> expected = expectedOutput(p, kDefaultEnv);
  const uint32_t detected = kavroTFLite_featuresFromCapability(kavroTFLite_intel_cpu_capability());
  for (uint32_t features : {0u, detected}) {
    Instance ins(kDefaultEnv, scratchNeed(p, 0), 0);
    ins.inst.cpu_features = features;
    ins.inst.cpu_capability = kavroTFLite_intel_cpu_capability();
    std::vector<int8_t> out(expected.size());
    std::vector<kavro_requantize_param> records(p.U);
    ASSERT_EQ(kavroTFLite_fullyConnectedLayerInt8(&ins.inst, out.data(), &p.t_out, p.in.data(), &p.t_in, p.w.data(),
                                                  &p.t_w, p.biasData(), p.biasRecord(), records.data()),
              0);
    EXPECT_EQ(out, expected) << "features " << features;
  }
}

}  // namespace

// The records' inline rounding gives round()'s value, bit for bit (the sign
// of zero included), wherever a scale ratio can land: exact halves either
// side of zero, the largest double below one half, values already integral,
// and the non-finite ones.
TEST(FullyConnectedInt8, RecordRoundingIsTheLibraryRound) {
  std::vector<double> values = {0.0,  -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                                1e-300, -1e-300, 4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
                                9007199254740993.0, 1e300, -1e300, INFINITY, -INFINITY, NAN};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1e10, 1e10);
  for (int i = 0; i < 20000; ++i) {
    const double v = u(rng);
    values.push_back(v);
    values.push_back(floor(v) + 0.5);  // an exact half
  }
  for (double v : values) {
    const double want = round(v), got = kavroTFLite_roundHalfAway(v);
    if (want != want) {
      EXPECT_NE(got, got) << v;
      continue;
    }
    EXPECT_EQ(want, got) << v;
    EXPECT_EQ(signbit(want), signbit(got)) << v;
  }
}
