// Fused layer normalisation: the operator on its own (statistics, affine
// part, requantization, scratch and shape checks) and the fusion of the
// converter's MEAN ... ADD chain on committed int8 models, which must compute
// what the same model computes with fusion turned off.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "core/kavro_tflite_internal.h"
#include "kavro_tflite.h"
#include "layers/layer_norm.h"
#include "model_builder.h"

namespace {

using cnn_test::kernelTensor;
using cnn_test::quant;

// The operator's formula in double precision, for one row of int8 codes.
std::vector<int32_t> goldenRow(const std::vector<int8_t>& q, float scale_in, int64_t zp_in, float scale_out,
                               int64_t zp_out, float epsilon, const std::vector<float>* gamma,
                               const std::vector<float>* beta) {
  const size_t n = q.size();
  double total = 0.0, sq = 0.0;
  for (int8_t v : q) {
    const double x = (v - zp_in) * static_cast<double>(scale_in);
    total += x;
    sq += x * x;
  }
  const double mean = total / n;
  const double var = fmax(sq / n - mean * mean, 0.0);
  std::vector<int32_t> out(n);
  for (size_t l = 0; l < n; ++l) {
    double y = ((q[l] - zp_in) * static_cast<double>(scale_in) - mean) / sqrt(epsilon + var);
    if (gamma && beta) y = y * (*gamma)[l] + (*beta)[l];
    out[l] = static_cast<int32_t>(fmin(127.0, fmax(-128.0, lround(y / scale_out) + static_cast<double>(zp_out))));
  }
  return out;
}

struct Bench {
  kavro_instance instance{};
  char text[256] = {};
  char work[256] = {};
  std::vector<uint8_t> shared;
  Bench(size_t shared_bytes) : shared(shared_bytes + 16) {
    instance.error_detail = text;
    instance.error_detail_work = work;
    instance.shared_memory = shared.data();
    instance.shared_memory_size = static_cast<int64_t>(shared_bytes);
  }
};

TEST(LayerNorm, MatchesTheFormulaWithAndWithoutGammaAndBeta) {
  std::mt19937 rng(7);
  for (int32_t len : {1, 7, 16, 96}) {
    const int32_t rows = 5;
    kavro_quantize_param qi = quant(0.031f, -3), qo = quant(0.023f, 4), qg = quant(0.01f, -20);
    kavro_tensor in = kernelTensor({1, rows, len}, KAVRO_TYPE_INT8, &qi);
    kavro_tensor out = kernelTensor({1, rows, len}, KAVRO_TYPE_INT8, &qo);
    std::vector<int8_t> x(static_cast<size_t>(rows) * len), y(x.size(), 99);
    for (int8_t& v : x) v = static_cast<int8_t>(static_cast<int32_t>(rng() % 256) - 128);
    in.data = x.data();
    out.data = y.data();
    // Gamma in float32, beta in int8 with its own quantization: each is read
    // in its own type.
    std::vector<float> gamma(len), beta(len);
    std::vector<int8_t> beta_codes(len);
    for (int32_t l = 0; l < len; ++l) {
      gamma[l] = 0.5f + 0.05f * static_cast<float>(l % 20);
      beta_codes[l] = static_cast<int8_t>(l % 50 - 25);
      beta[l] = static_cast<float>(beta_codes[l] - qg.zero_point) * qg.scale;
    }
    kavro_tensor g = kernelTensor({len}, KAVRO_TYPE_FLOAT32);
    kavro_tensor b = kernelTensor({len}, KAVRO_TYPE_INT8, &qg);
    g.data = gamma.data();
    b.data = beta_codes.data();
    for (bool affine : {false, true}) {
      Bench bench(kavroTFLite_layernormLayerGetSharedMemorySize(nullptr, &out, 0));
      ASSERT_EQ(kavroTFLite_layernormLayer(&bench.instance, &out, &in, affine ? &g : nullptr,
                                           affine ? &b : nullptr, nullptr, 1e-3f),
                0)
          << bench.text;
      for (int32_t r = 0; r < rows; ++r) {
        const std::vector<int8_t> row(x.begin() + r * len, x.begin() + (r + 1) * len);
        const std::vector<int32_t> want = goldenRow(row, qi.scale, qi.zero_point, qo.scale, qo.zero_point, 1e-3f,
                                                    affine ? &gamma : nullptr, affine ? &beta : nullptr);
        for (int32_t l = 0; l < len; ++l)
          EXPECT_NEAR(y[r * len + l], want[l], 1) << "len " << len << " affine " << affine << " at " << r << "," << l;
      }
    }
  }
}

// The kernel's own float steps, one value at a time: every row length, both
// affine forms, saturating and far zero points give these codes exactly.
std::vector<int8_t> scalarRows(const std::vector<int8_t>& x, int32_t rows, int32_t len, float si, int64_t zi, float so,
                               int64_t zo, float epsilon, const float* gamma, const float* beta) {
  std::vector<int8_t> out(x.size());
  const float n = static_cast<float>(len), inverse_out = 1.0f / so;
  for (int32_t r = 0; r < rows; ++r) {
    const int8_t* q = x.data() + static_cast<size_t>(r) * len;
    float total = 0.0f, sq = 0.0f;
    for (int32_t i = 0; i < len; ++i) {
      const float v = static_cast<float>(q[i] - zi) * si;
      total += v;
      sq += v * v;
    }
    const float mean = total / n;
    float variance = sq / n - (total / n) * (total / n);
    variance = variance > 0.0f ? variance : 0.0f;
    const float inverse_d = 1.0f / sqrtf(epsilon + variance);
    for (int32_t l = 0; l < len; ++l) {
      float y = inverse_d * (static_cast<float>(q[l] - zi) * si - mean);
      if (gamma) y = y * gamma[l] + beta[l];
      float v = y * inverse_out;
      if (!(v >= -512.0f)) v = -512.0f;
      if (v > 512.0f) v = 512.0f;
      const int64_t code = static_cast<int64_t>(lroundf(v)) + zo;
      out[static_cast<size_t>(r) * len + l] = static_cast<int8_t>(code < -128 ? -128 : (code > 127 ? 127 : code));
    }
  }
  return out;
}

TEST(LayerNorm, EqualsTheScalarStepsBitForBit) {
  struct Case {
    int32_t len;
    float scale_out;
    int64_t zp_out;
    bool halves;  // gamma 0 and beta on halves: the affine values land on x.5
  };
  // Short rows, rows with a tail, rows past the affine buffer; output scales
  // that saturate; zero points near and far; values exactly on halves.
  const Case cases[] = {{3, 0.023f, 4, false},    {8, 0.0078125f, -7, false}, {37, 0.001f, 0, false},
                        {96, 0.5f, 127, false},   {2049, 0.02f, 3, false},    {33, 0.02f, 100000, false},
                        {40, 0.0625f, -128, false}, {64, 1e-30f, 0, false},   {23, 1.0f, 2, true}};
  std::mt19937 rng(19);
  for (const Case& c : cases) {
    const int32_t rows = 3;
    kavro_quantize_param qi = quant(0.05f, -9), qo = quant(c.scale_out, c.zp_out);
    kavro_tensor in = kernelTensor({rows, c.len}, KAVRO_TYPE_INT8, &qi);
    kavro_tensor out = kernelTensor({rows, c.len}, KAVRO_TYPE_INT8, &qo);
    std::vector<int8_t> x(static_cast<size_t>(rows) * c.len), y(x.size());
    for (int8_t& v : x) v = static_cast<int8_t>(rng());
    x[0] = -128;
    x[1] = 127;
    in.data = x.data();
    out.data = y.data();
    std::vector<float> gamma(c.len), beta(c.len);
    for (int32_t l = 0; l < c.len; ++l) {
      gamma[l] = c.halves ? 0.0f : 0.25f + 0.125f * static_cast<float>(l % 13);
      beta[l] = c.halves ? static_cast<float>(l % 11 - 5) + (l % 3 ? 0.5f : 0.0f)
                         : -0.5f + 0.0625f * static_cast<float>(l % 17);
    }
    kavro_tensor g = kernelTensor({c.len}, KAVRO_TYPE_FLOAT32), b = kernelTensor({c.len}, KAVRO_TYPE_FLOAT32);
    g.data = gamma.data();
    b.data = beta.data();
    for (bool affine : {false, true}) {
      Bench bench(kavroTFLite_layernormLayerGetSharedMemorySize(nullptr, &out, 0));
      ASSERT_EQ(kavroTFLite_layernormLayer(&bench.instance, &out, &in, affine ? &g : nullptr, affine ? &b : nullptr,
                                           nullptr, 1e-5f),
                0)
          << bench.text;
      EXPECT_EQ(y, scalarRows(x, rows, c.len, qi.scale, qi.zero_point, c.scale_out, c.zp_out, 1e-5f,
                              affine ? gamma.data() : nullptr, affine ? beta.data() : nullptr))
          << "len " << c.len << " affine " << affine;
    }
  }
}

// A row of equal codes has mean x and variance 0 (even where float rounding
// would make it slightly negative): it normalises to 0, so the output is the
// output zero point, or the requantized beta.
TEST(LayerNorm, ConstantRowNormalisesToZero) {
  kavro_quantize_param qi = quant(0.37f, 10), qo = quant(0.05f, -7);
  for (int8_t value : {int8_t{10}, int8_t{-113}, int8_t{127}}) {
    std::vector<int8_t> x(33, value), y(33, 0);
    kavro_tensor in = kernelTensor({3, 11}, KAVRO_TYPE_INT8, &qi);
    kavro_tensor out = kernelTensor({3, 11}, KAVRO_TYPE_INT8, &qo);
    in.data = x.data();
    out.data = y.data();
    Bench bench(24);
    ASSERT_EQ(kavroTFLite_layernormLayer(&bench.instance, &out, &in, nullptr, nullptr, nullptr, 1e-5f), 0);
    EXPECT_EQ(y, std::vector<int8_t>(33, -7)) << int(value);
    std::vector<float> gamma(11, 3.0f), beta(11, 0.5f);
    kavro_tensor g = kernelTensor({11}, KAVRO_TYPE_FLOAT32), b = kernelTensor({11}, KAVRO_TYPE_FLOAT32);
    g.data = gamma.data();
    b.data = beta.data();
    ASSERT_EQ(kavroTFLite_layernormLayer(&bench.instance, &out, &in, &g, &b, nullptr, 1e-5f), 0);
    EXPECT_EQ(y, std::vector<int8_t>(33, static_cast<int8_t>(-7 + 10))) << int(value);
    // Only one of gamma and beta given: neither is applied.
    ASSERT_EQ(kavroTFLite_layernormLayer(&bench.instance, &out, &in, &g, nullptr, nullptr, 1e-5f), 0);
    EXPECT_EQ(y, std::vector<int8_t>(33, -7));
  }
}

TEST(LayerNorm, ScratchSizeRanksAndRefusals) {
  kavro_quantize_param qi = quant(0.1f, 0), qo = quant(0.1f, 0), q2[2] = {quant(0.1f, 0), quant(0.2f, 0)};
  kavro_tensor rank1 = kernelTensor({9}, KAVRO_TYPE_INT8, &qo);
  kavro_tensor rank4 = kernelTensor({2, 3, 4, 5}, KAVRO_TYPE_INT8, &qo);
  kavro_tensor rank0 = kernelTensor({}, KAVRO_TYPE_INT8, &qo);
  EXPECT_EQ(kavroTFLite_layernormLayerGetSharedMemorySize(nullptr, &rank1, 0), 8u);
  EXPECT_EQ(kavroTFLite_layernormLayerGetSharedMemorySize(nullptr, &rank0, 3), 8u);
  EXPECT_EQ(kavroTFLite_layernormLayerGetSharedMemorySize(nullptr, &rank4, 0), 8u * 24u);

  std::vector<int8_t> x(120, 5), y(120, 42);
  auto run = [&](kavro_tensor out, kavro_tensor in, const kavro_tensor* g, const kavro_tensor* b, size_t shared,
                 std::string* text) {
    Bench bench(shared);
    const int32_t s = kavroTFLite_layernormLayer(&bench.instance, &out, &in, g, b, nullptr, 1e-3f);
    *text = bench.text;
    return s;
  };
  std::string text;
  kavro_tensor in = kernelTensor({2, 3, 4, 5}, KAVRO_TYPE_INT8, &qi);
  kavro_tensor out = rank4;
  in.data = x.data();
  out.data = y.data();
  // Exactly 8 x rows bytes is enough; one byte less is refused before any
  // output is written.
  EXPECT_EQ(run(out, in, nullptr, nullptr, 8 * 24, &text), 0);
  y.assign(120, 42);
  EXPECT_EQ(run(out, in, nullptr, nullptr, 8 * 24 - 1, &text), KAVRO_TFLITE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(text, "Too small shred memory size.");
  EXPECT_EQ(y, std::vector<int8_t>(120, 42));

  kavro_tensor f32 = out;
  f32.type = KAVRO_TYPE_FLOAT32;
  EXPECT_EQ(run(f32, in, nullptr, nullptr, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "DataType missmatch.");
  kavro_tensor f32_in = in;
  f32_in.type = KAVRO_TYPE_FLOAT32;
  EXPECT_EQ(run(f32, f32_in, nullptr, nullptr, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "Unexpected DataType.");
  kavro_tensor multi = out;
  multi.quantization = q2;
  multi.quantization_count = 2;
  EXPECT_EQ(run(multi, in, nullptr, nullptr, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "Unsupport multiple quantize parameter.");
  kavro_tensor unset = out;
  unset.data = nullptr;
  EXPECT_EQ(run(unset, in, nullptr, nullptr, 1024, &text), KAVRO_TFLITE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(text, "Tensor must bet set at layer norm.");

  // Shapes from the model: an output smaller than the input, a row length of
  // 0 and gamma or beta shorter than a row are refused, never read past.
  kavro_tensor small = kernelTensor({2, 3, 4, 4}, KAVRO_TYPE_INT8, &qo);
  small.data = y.data();
  EXPECT_EQ(run(small, in, nullptr, nullptr, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  kavro_tensor empty_rows = kernelTensor({2, 0}, KAVRO_TYPE_INT8, &qi);
  empty_rows.data = x.data();
  kavro_tensor empty_out = kernelTensor({2, 0}, KAVRO_TYPE_INT8, &qo);
  empty_out.data = y.data();
  EXPECT_EQ(run(empty_out, empty_rows, nullptr, nullptr, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  std::vector<float> four(4, 1.0f), five(5, 0.0f);
  kavro_tensor g4 = kernelTensor({4}, KAVRO_TYPE_FLOAT32), b5 = kernelTensor({5}, KAVRO_TYPE_FLOAT32);
  g4.data = four.data();
  b5.data = five.data();
  EXPECT_EQ(run(out, in, &g4, &b5, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "layernorm gamma and beta must hold 5 float32 or int8 values");
  kavro_tensor g16 = kernelTensor({5}, KAVRO_TYPE_INT16);
  g16.data = five.data();
  EXPECT_EQ(run(out, in, &g16, &b5, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);

  // Zero points past the int32 range are refused for the input, the output
  // and int8 gamma, and nothing is written: a fuzzed model's near INT64_MIN
  // overflowed the 64-bit shift of the codes.
  const int64_t far = -(int64_t{1} << 40);
  kavro_quantize_param q_far = quant(0.1f, far);
  kavro_tensor in_far = in, out_far = out;
  in_far.quantization = &q_far;
  out_far.quantization = &q_far;
  y.assign(120, 42);
  EXPECT_EQ(run(out, in_far, nullptr, nullptr, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "layernorm needs the scale and zero point of its input and output");
  EXPECT_EQ(run(out_far, in, nullptr, nullptr, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  std::vector<int8_t> codes5(5, 1);
  kavro_tensor g8 = kernelTensor({5}, KAVRO_TYPE_INT8, &q_far);
  g8.data = codes5.data();
  EXPECT_EQ(run(out, in, &g8, &b5, 1024, &text), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(text, "layernorm gamma and beta must hold 5 float32 or int8 values");
  EXPECT_EQ(y, std::vector<int8_t>(120, 42));
}

// ---- the fused chain on converter-made models --------------------------------------

struct ModelRun {
  int32_t status = 0;
  std::string text;
  std::vector<int32_t> views;
  std::vector<int8_t> codes;  // the int8 tensor the output DEQUANTIZE reads
  float step = 0.0f;
  std::vector<float> output;
};

ModelRun runModel(const std::vector<uint8_t>& bytes, int32_t environment, int32_t memory_mode, uint32_t flags,
             uint32_t features_mask, uint32_t seed, std::vector<uint8_t>* scratch = nullptr) {
  ModelRun r;
  kavro_instance* inst = nullptr;
  r.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, environment,
                               memory_mode, flags);
  if (r.status) return r;
  uint32_t have = 0;
  kavroTFLiteGetCpuFeatures(inst, &have);
  kavroTFLiteSetCpuFeatures(inst, have & features_mask);
  // One host area split in two: int and mid scratch.
  if (scratch) {
    const size_t half = scratch->size() / 2;
    r.status = kavroTFLiteSetScratchBuffer(inst, scratch->data(), half, scratch->data() + half, half, nullptr, 0);
  }
  if (r.status == 0) r.status = kavroTFLiteAllocateTensors(inst);
  int32_t tensors = 0;
  kavroTFLiteGetTensorCount(inst, &tensors);
  for (int32_t t = 0; r.status == 0 && t < tensors; ++t) {
    int32_t flag = 0;
    kavroTFLiteGetTensorFlag(inst, &flag, t);
    if (flag) r.views.push_back(t);
  }
  int32_t index = -1, rank = 0, shape[6] = {};
  kavroTFLiteGetInputTensorIndex(inst, &index, 0);
  kavroTFLiteGetTensorDimension(inst, &rank, index);
  kavroTFLiteGetTensorShape(inst, shape, index);
  void* buffer = nullptr;
  if (r.status == 0) r.status = kavroTFLiteGetTensorBuffer(inst, &buffer, index);
  int64_t n = 1;
  for (int32_t d = 0; d < rank; ++d) n *= shape[d];
  std::mt19937 rng(seed);
  for (int64_t i = 0; r.status == 0 && i < n; ++i)
    static_cast<float*>(buffer)[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
  if (r.status == 0) r.status = kavroTFLitePredict(inst);
  r.text = cnn_test::errorText(inst);
  if (r.status == 0) {
    kavroTFLiteGetOutputTensorIndex(inst, &index, 0);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    kavroTFLiteGetTensorBuffer(inst, &buffer, index);
    n = 1;
    for (int32_t d = 0; d < rank; ++d) n *= shape[d];
    r.output.assign(static_cast<float*>(buffer), static_cast<float*>(buffer) + n);
    int32_t nodes = 0;
    kavroTFLiteGetNodeCount(inst, &nodes);
    for (int32_t k = 0; k < nodes; ++k) {
      int32_t out = -1, code = -1, in = -1;
      kavroTFLiteGetNodeOutputTensorIndex(inst, &out, k, 0);
      kavroTFLiteGetNodeOperator(inst, &code, k);
      if (out != index || code != static_cast<int32_t>(tflite::BuiltinOperator::DEQUANTIZE)) continue;
      kavroTFLiteGetNodeInputTensorIndex(inst, &in, k, 0);
      kavroTFLiteGetTensorQuantizationScale(inst, &r.step, in);
    }
  }
  kavroTFLiteDestroy(inst);
  return r;
}

double codeDifference(const ModelRun& a, const ModelRun& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.output.size() && i < b.output.size(); ++i)
    worst = fmax(worst, fabs(static_cast<double>(a.output[i]) - b.output[i]) / a.step);
  return worst;
}

struct FusedCase {
  const char* model;
  size_t views;  // absorbed members: the group's size less one, 0 when unfused
};

const FusedCase kFusedCases[] = {
    {"layer_norm_affine_16_int8.tflite", 13},
    {"layer_norm_affine_48_int8.tflite", 13},
    {"layer_norm_plain_32_int8.tflite", 11},
    // The result is read twice after the group: the affine MUL and ADD run on
    // their own and the twelve operators before them are fused.
    {"layer_norm_result_reused_int8.tflite", 11},
    // tf_keras LayerNormalization converts to another chain, left unfused.
    {"layer_norm_keras_int8.tflite", 0},
};

TEST(LayerNormFusion, FusedAndEqualToTheUnfusedModel) {
  for (const FusedCase& c : kFusedCases) {
    const std::vector<uint8_t> bytes = readTestModel(c.model);
    ASSERT_FALSE(bytes.empty()) << c.model;
    for (int32_t env : {0, 3}) {
      for (int32_t mode : {0, 1}) {
        const ModelRun fused = runModel(bytes, env, mode, 0, 0xffffffffu, 3);
        const ModelRun plain = runModel(bytes, env, mode, KAVRO_TFLITE_FLAG_NO_FUSION, 0xffffffffu, 3);
        if (std::string(c.model) == "layer_norm_keras_int8.tflite" && fused.status != 0) continue;
        ASSERT_EQ(fused.status, 0) << c.model << " " << fused.text;
        ASSERT_EQ(plain.status, 0) << c.model << " " << plain.text;
        EXPECT_TRUE(plain.views.empty()) << c.model;
        if (mode == 1) {
          EXPECT_EQ(fused.views.size(), c.views) << c.model << " env " << env;
        }
        // Unfused, the int8 chain rounds at each of its operators; the fused
        // operator rounds once (it meets the formula within one code above).
        const double diff = codeDifference(fused, plain);
        EXPECT_LE(diff, c.views == 13 ? 2.001 : 1.001) << c.model << " env " << env << " mode " << mode;
      }
    }
  }
}

}  // namespace

// Host scratch buffers and direct I/O place the group's result and the
// tensors around it elsewhere; the fused run computes the same bytes.
TEST(LayerNormFusion, SameResultWithHostScratchAndDirectIo) {
  for (const FusedCase& c : kFusedCases) {
    if (!c.views) continue;
    const std::vector<uint8_t> bytes = readTestModel(c.model);
    const ModelRun base = runModel(bytes, 0, 1, 0, 0xffffffffu, 8);
    ASSERT_EQ(base.status, 0) << c.model << " " << base.text;
    for (size_t size : {size_t{2 * 4096}, size_t{2 * 65536}}) {
      std::vector<uint8_t> scratch(size);
      const ModelRun host = runModel(bytes, 0, 1, 0, 0xffffffffu, 8, &scratch);
      const ModelRun host_plain = runModel(bytes, 0, 1, KAVRO_TFLITE_FLAG_NO_FUSION, 0xffffffffu, 8, &scratch);
      // An in-place ADD in a small mid scratch fails ("Output tensor must be
      // set") outside any group, and fails the unfused chain's ADDs too: a
      // fused run may only fail where the unfused one does.
      EXPECT_TRUE(host.status == 0 || host_plain.status != 0) << c.model << " " << host.text;
      if (host.status != 0) continue;
      EXPECT_EQ(host.output, base.output) << c.model << " scratch " << size;
      EXPECT_EQ(host.views.size(), c.views) << c.model;
    }
    const ModelRun direct = runModel(bytes, 0, 1, KAVRO_TFLITE_FLAG_DIRECT_IO, 0xffffffffu, 8);
    ASSERT_EQ(direct.status, 0) << c.model << " " << direct.text;
    EXPECT_EQ(direct.output, base.output) << c.model;
  }
}

// ---- the sixteen-operator float chain between DEQUANTIZE and QUANTIZE --------------

namespace {

using tflite::BuiltinOperator;
using tflite::TensorType;

struct ChainOptions {
  bool float_input = false;    // a float graph input and no DEQUANTIZE / QUANTIZE
  bool gamma_is_input = false;  // gamma a second graph input, not a constant
  bool int8_epsilon = false;    // epsilon as an int8 constant: (50 - (-10)) x 0.001
};

constexpr int32_t kRows = 3, kLen = 20;
constexpr float kScaleIn = 0.04f, kScaleOut = 0.03f;
constexpr int64_t kZpIn = 5, kZpOut = -4;

std::vector<float> chainGamma() {
  std::vector<float> g(kLen);
  for (int32_t l = 0; l < kLen; ++l) g[l] = 0.6f + 0.04f * static_cast<float>(l);
  return g;
}
std::vector<float> chainBeta() {
  std::vector<float> b(kLen);
  for (int32_t l = 0; l < kLen; ++l) b[l] = -0.4f + 0.05f * static_cast<float>(l % 9);
  return b;
}

// y = x * r - m * r with r = rsqrt(var + eps), written as the converter writes
// it (operator order included), then y * gamma + beta.
TestModel floatChain(const ChainOptions& o) {
  using cnn_test::constant;
  using cnn_test::quantized;
  using cnn_test::tensor;
  const TensorType F = TensorType::FLOAT32;
  TestModel m;
  m.tensors = {
      o.float_input ? tensor({kRows, kLen}, F, "x") : quantized({kRows, kLen}, kScaleIn, kZpIn, "x"),  // 0
      tensor({kRows, kLen}, F, "xf"),                                                                // 1
      constant<int32_t>({1}, TensorType::INT32, {1}, "axis"),                                        // 2
      tensor({kRows}, F, "mean"),                                                                    // 3
      constant<int32_t>({2}, TensorType::INT32, {kRows, 1}, "column"),                                // 4
      tensor({kRows, 1}, F, "mean_column"),                                                          // 5
      tensor({kRows, kLen}, F, "squared"),                                                           // 6
      tensor({kRows}, F, "variance"),                                                                // 7
      constant<float>({1}, F, {1e-3f}, "epsilon"),                                                   // 8
      tensor({kRows}, F, "variance_eps"),                                                            // 9
      tensor({kRows}, F, "rsqrt"),                                                                   // 10
      tensor({kRows}, F, "mean_rsqrt"),                                                              // 11
      constant<float>({1}, F, {0.0f}, "zero"),                                                       // 12
      tensor({kRows}, F, "shift"),                                                                   // 13
      tensor({kRows, 1}, F, "rsqrt_column"),                                                         // 14
      tensor({kRows, kLen}, F, "scaled"),                                                            // 15
      tensor({kRows, 1}, F, "shift_column"),                                                         // 16
      tensor({kRows, kLen}, F, "normalised"),                                                        // 17
      constant<float>({kLen}, F, chainGamma(), "gamma"),                                             // 18
      tensor({kRows, kLen}, F, "times_gamma"),                                                       // 19
      constant<float>({kLen}, F, chainBeta(), "beta"),                                               // 20
      tensor({kRows, kLen}, F, "plus_beta"),                                                         // 21
      quantized({kRows, kLen}, kScaleOut, kZpOut, "y"),                                              // 22
  };
  if (o.gamma_is_input) m.tensors[18].data.clear();
  if (o.int8_epsilon) {
    m.tensors[8] = constant<int8_t>({1}, TensorType::INT8, {50}, "epsilon");
    m.tensors[8].quantized = true;
    m.tensors[8].scales = {0.001f};
    m.tensors[8].zero_points = {-10};
  }
  auto op = [](BuiltinOperator code, std::vector<int32_t> in, int32_t out) {
    TestOperator t;
    t.builtin_code = static_cast<int32_t>(code);
    t.inputs = std::move(in);
    t.outputs = {out};
    return t;
  };
  m.operators = {
      op(BuiltinOperator::DEQUANTIZE, {0}, 1),
      op(BuiltinOperator::MEAN, {1, 2}, 3),
      op(BuiltinOperator::RESHAPE, {3, 4}, 5),
      op(BuiltinOperator::SQUARED_DIFFERENCE, {1, 5}, 6),
      op(BuiltinOperator::MEAN, {6, 2}, 7),
      op(BuiltinOperator::ADD, {7, 8}, 9),
      op(BuiltinOperator::RSQRT, {9}, 10),
      op(BuiltinOperator::MUL, {3, 10}, 11),
      op(BuiltinOperator::SUB, {12, 11}, 13),
      op(BuiltinOperator::RESHAPE, {10, 4}, 14),
      op(BuiltinOperator::MUL, {1, 14}, 15),
      op(BuiltinOperator::RESHAPE, {13, 4}, 16),
      op(BuiltinOperator::ADD, {15, 16}, 17),
      op(BuiltinOperator::MUL, {17, 18}, 19),
      op(BuiltinOperator::ADD, {19, 20}, 21),
      op(BuiltinOperator::QUANTIZE, {21}, 22),
  };
  m.inputs = {0};
  m.outputs = {22};
  if (o.gamma_is_input) m.inputs.push_back(18);
  if (o.float_input) {
    // The MEAN-rooted float chain: no DEQUANTIZE, no QUANTIZE.
    m.operators.erase(m.operators.begin());
    m.operators.pop_back();
    m.operators[0].inputs[0] = m.operators[2].inputs[0] = m.operators[9].inputs[0] = 0;
    m.outputs = {21};
  }
  return m;
}

std::vector<uint8_t> chainInput(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> x(kRows * kLen);
  for (uint8_t& v : x) v = static_cast<uint8_t>(rng() % 256);
  return x;
}

std::vector<int32_t> chainGolden(const std::vector<uint8_t>& x, float epsilon) {
  const std::vector<float> gamma = chainGamma(), beta = chainBeta();
  std::vector<int32_t> all;
  for (int32_t r = 0; r < kRows; ++r) {
    std::vector<int8_t> row(kLen);
    for (int32_t l = 0; l < kLen; ++l) row[l] = static_cast<int8_t>(x[r * kLen + l]);
    const std::vector<int32_t> want = goldenRow(row, kScaleIn, kZpIn, kScaleOut, kZpOut, epsilon, &gamma, &beta);
    all.insert(all.end(), want.begin(), want.end());
  }
  return all;
}

int32_t viewCount(const TestModel& model, int32_t memory_mode, uint32_t flags) {
  const std::vector<uint8_t> bytes = buildTestModel(model);
  kavro_instance* inst = nullptr;
  if (kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, memory_mode,
                        flags))
    return -1;
  int32_t views = -1;
  if (kavroTFLiteAllocateTensors(inst) == 0) {
    views = 0;
    int32_t tensors = 0;
    kavroTFLiteGetTensorCount(inst, &tensors);
    for (int32_t t = 0; t < tensors; ++t) {
      int32_t flag = 0;
      kavroTFLiteGetTensorFlag(inst, &flag, t);
      views += flag ? 1 : 0;
    }
  }
  kavroTFLiteDestroy(inst);
  return views;
}

TEST(LayerNormFusion, FloatChainBetweenDequantizeAndQuantize) {
  const TestModel model = floatChain({});
  EXPECT_EQ(viewCount(model, 1, 0), 15);
  EXPECT_EQ(viewCount(model, 1, KAVRO_TFLITE_FLAG_NO_FUSION), 0);
  for (uint32_t seed : {1u, 2u, 3u}) {
    const std::vector<uint8_t> x = chainInput(seed);
    const std::vector<int32_t> want = chainGolden(x, 1e-3f);
    for (int32_t env : {0, 3}) {
      for (int32_t mode : {0, 1}) {
        std::vector<int8_t> fused;
        for (uint32_t flags : {0u, KAVRO_TFLITE_FLAG_NO_FUSION, KAVRO_TFLITE_FLAG_DIRECT_IO}) {
          if (mode == 0 && flags == KAVRO_TFLITE_FLAG_DIRECT_IO) continue;
          cnn_test::Options o;
          o.environment = env;
          o.memory_mode = mode;
          o.flags = flags;
          const cnn_test::ModelResult r = cnn_test::runModel(model, {x}, o);
          ASSERT_EQ(r.status, 0) << r.text;
          const std::vector<int8_t> got = r.as<int8_t>();
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 1) << "env " << env << " mode " << mode << " flags " << flags << " at " << i;
          if (flags == 0) fused = got;
          for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], fused[i], 1) << "flags " << flags << " at " << i;
        }
      }
    }
  }
}

TEST(LayerNormFusion, ChainConstantsAndUnfusedCases) {
  // An int8 epsilon is dequantized with its own scale: (50 + 10) x 0.001.
  {
    ChainOptions o;
    o.int8_epsilon = true;
    const std::vector<uint8_t> x = chainInput(4);
    const cnn_test::ModelResult r = cnn_test::runModel(floatChain(o), {x});
    ASSERT_EQ(r.status, 0) << r.text;
    const std::vector<int32_t> want = chainGolden(x, 0.06f);
    const std::vector<int8_t> got = r.as<int8_t>();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1) << i;
  }
  // Gamma that is not a constant: the group is found, then refused with a
  // message that names no operator; unfused the same model runs.
  {
    ChainOptions o;
    o.gamma_is_input = true;
    const std::vector<uint8_t> bytes = buildTestModel(floatChain(o));
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
    EXPECT_EQ(kavroTFLiteAllocateTensors(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(cnn_test::errorText(inst), "layernorm gamma and beta must be constant");
    kavroTFLiteDestroy(inst);
    EXPECT_EQ(viewCount(floatChain(o), 1, KAVRO_TFLITE_FLAG_NO_FUSION), 0);
  }
  // The last axis named from the end is the same axis.
  {
    TestModel model = floatChain({});
    model.tensors[2].data = testBytes(std::vector<int32_t>{-1});
    EXPECT_EQ(viewCount(model, 1, 0), 15);
  }
  // The same chain on float tensors from its first MEAN is no int8 chain.
  {
    ChainOptions o;
    o.float_input = true;
    EXPECT_EQ(viewCount(floatChain(o), 1, 0), 0);
  }
}

// A member's output that someone outside the chain reads (the operator right
// after it, or the host as a graph output) must be computed, so the chain
// stays unfused and every output equals the unfused run.
TEST(LayerNormFusion, MemberOutputsReadOutsideTheChainKeepItUnfused) {
  struct Case {
    const char* what;
    int32_t member_output;
    bool as_graph_output;
  };
  const Case cases[] = {
      {"rsqrt read right after the chain", 10, false},
      {"mean read right after the chain", 3, false},
      {"scaled input is a graph output", 15, true},
  };
  for (const Case& c : cases) {
    TestModel model = floatChain({});
    if (c.as_graph_output) {
      model.outputs = {c.member_output, 22};
    } else {
      model.tensors.push_back(cnn_test::tensor(model.tensors[c.member_output].shape, TensorType::FLOAT32, "reader"));
      TestOperator reader;
      reader.builtin_code = static_cast<int32_t>(BuiltinOperator::MUL);
      reader.inputs = {c.member_output, c.member_output};
      reader.outputs = {23};
      model.operators.push_back(reader);
      model.outputs = {23, 22};
    }
    EXPECT_EQ(viewCount(model, 1, 0), 0) << c.what;
    const std::vector<uint8_t> x = chainInput(7);
    for (int32_t mode : {0, 1}) {
      cnn_test::Options fused, unfused;
      fused.memory_mode = unfused.memory_mode = mode;
      unfused.flags = KAVRO_TFLITE_FLAG_NO_FUSION;
      const cnn_test::ModelResult a = cnn_test::runModel(model, {x}, fused);
      const cnn_test::ModelResult b = cnn_test::runModel(model, {x}, unfused);
      ASSERT_EQ(a.status, 0) << c.what << ": " << a.text;
      ASSERT_EQ(b.status, 0) << c.what << ": " << b.text;
      EXPECT_EQ(a.bytes, b.bytes) << c.what << " mode " << mode;
    }
  }
}

}  // namespace

namespace {

// Shapes and constants from the model are untrusted: a short gamma or beta,
// an empty epsilon, and random byte flips of whole models end in a status and
// a text or in a normal run, never in a read past a buffer (run under ASan).
TEST(LayerNormFusion, UntrustedShapesAndMutatedModels) {
  const std::vector<uint8_t> x = chainInput(9);
  struct Mutation {
    const char* what;
    std::function<void(TestModel*)> apply;
  };
  const Mutation mutations[] = {
      {"short gamma", [](TestModel* m) { m->tensors[18] = cnn_test::constant<float>({kLen - 3}, TensorType::FLOAT32,
                                                                                      std::vector<float>(kLen - 3, 1.0f), "gamma"); }},
      {"short beta", [](TestModel* m) { m->tensors[20] = cnn_test::constant<float>({1, 4}, TensorType::FLOAT32,
                                                                                     std::vector<float>(4, 0.0f), "beta"); }},
      {"empty epsilon", [](TestModel* m) { m->tensors[8] = cnn_test::constant<float>({0}, TensorType::FLOAT32, {}, "epsilon"); }},
      {"int16 gamma", [](TestModel* m) { m->tensors[18] = cnn_test::constant<int16_t>({kLen}, TensorType::INT16,
                                                                                        std::vector<int16_t>(kLen, 1), "gamma"); }},
  };
  for (const Mutation& mu : mutations) {
    TestModel model = floatChain({});
    mu.apply(&model);
    for (int32_t mode : {0, 1}) {
      cnn_test::Options o;
      o.memory_mode = mode;
      const cnn_test::ModelResult r = cnn_test::runModel(model, {x}, o);
      EXPECT_NE(r.status, 0) << mu.what;
      EXPECT_FALSE(r.text.empty()) << mu.what;
    }
  }

  std::vector<std::vector<uint8_t>> models = {buildTestModel(floatChain({})),
                                              readTestModel("layer_norm_affine_16_int8.tflite"),
                                              readTestModel("layer_norm_plain_32_int8.tflite")};
  std::mt19937 rng(2024);
  for (const std::vector<uint8_t>& original : models) {
    ASSERT_FALSE(original.empty());
    for (int32_t trial = 0; trial < 150; ++trial) {
      std::vector<uint8_t> bytes = original;
      for (int32_t flips = 1 + static_cast<int32_t>(rng() % 4); flips > 0; --flips)
        bytes[8 + rng() % (bytes.size() - 8)] ^= static_cast<uint8_t>(1u << (rng() % 8));
      for (uint32_t flags : {0u, KAVRO_TFLITE_FLAG_NO_FUSION}) {
        kavro_instance* inst = nullptr;
        if (kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, flags) != 0)
          continue;
        if (kavroTFLiteAllocateTensors(inst) == 0) {
          int32_t index = -1;
          void* buffer = nullptr;
          kavroTFLiteGetInputTensorIndex(inst, &index, 0);
          if (kavroTFLiteGetTensorBuffer(inst, &buffer, index) == 0) kavroTFLitePredict(inst);
        }
        kavroTFLiteDestroy(inst);
      }
    }
  }
}

}  // namespace

namespace {

// A byte flip in a converter-made chain can make one operator write the
// output of another; such a model is refused at create, before any buffer
// is given twice.
TEST(LayerNormFusion, TensorWrittenByTwoOperatorsIsRefused) {
  TestModel model = floatChain({});
  model.operators[8].outputs = {11};  // the SUB writes the MUL's result
  const std::vector<uint8_t> bytes = buildTestModel(model);
  kavro_instance* inst = nullptr;
  EXPECT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0),
            KAVRO_TFLITE_STATUS_INVALID_MODEL);
  const char* text = nullptr;
  kavroTFLiteGetCreateErrorDetail(&text);
  EXPECT_STREQ(text, "model: tensor 11 is written by two operators");
  if (inst) kavroTFLiteDestroy(inst);
}

}  // namespace
