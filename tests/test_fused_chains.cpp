// The three fused int8 chains end to end on converter-made models: SiLU
// (LOGISTIC then MUL), DEQUANTIZE - EXP or SQRT - QUANTIZE, and the POW chain.
// A fused chain shows its absorbed intermediates as views through the public
// tensor flag and computes what the same model computes with fusion turned
// off, within one output code, in both environments, both memory modes and
// every runnable kernel build; the negative cases stay unfused.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "core/kavro_tflite_internal.h"
#include "kavro_tflite.h"
#include "model_builder.h"

namespace {

struct ChainRun {
  int32_t status = 0;
  std::string text;
  std::vector<int32_t> views;                // tensors the public flag marks as views
  std::vector<std::vector<uint8_t>> outputs;  // bytes of every graph output
  std::vector<float> steps;                   // one output code in the output's own units
  std::vector<int8_t> types;
};

int32_t elementSize(int8_t type) { return static_cast<int32_t>(cnn_test::elementSize(type)); }

// The real size of one code of a graph output: its own scale when it is int8,
// else the scale of the int8 tensor its DEQUANTIZE reads.
float outputStep(kavro_instance* inst, int32_t index) {
  float scale = 0.0f;
  if (kavroTFLiteGetTensorQuantizationScale(inst, &scale, index) == 0 && scale > 0.0f) return scale;
  int32_t nodes = 0;
  kavroTFLiteGetNodeCount(inst, &nodes);
  for (int32_t n = 0; n < nodes; ++n) {
    int32_t out = -1, in = -1, code = -1;
    kavroTFLiteGetNodeOutputTensorIndex(inst, &out, n, 0);
    kavroTFLiteGetNodeOperator(inst, &code, n);
    if (out != index || code != static_cast<int32_t>(tflite::BuiltinOperator::DEQUANTIZE)) continue;
    kavroTFLiteGetNodeInputTensorIndex(inst, &in, n, 0);
    if (kavroTFLiteGetTensorQuantizationScale(inst, &scale, in) == 0) return scale;
  }
  return 0.0f;
}

ChainRun runChain(const std::vector<uint8_t>& bytes, int32_t environment, int32_t memory_mode, uint32_t flags,
                  uint32_t features_mask, uint32_t seed, std::vector<uint8_t>* int_scratch = nullptr) {
  ChainRun r;
  kavro_instance* inst = nullptr;
  r.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, environment,
                               memory_mode, flags);
  if (r.status) return r;
  uint32_t have = 0;
  kavroTFLiteGetCpuFeatures(inst, &have);
  kavroTFLiteSetCpuFeatures(inst, have & features_mask);
  if (int_scratch) r.status = kavroTFLiteSetScratchBuffer(inst, int_scratch->data(), int_scratch->size(), nullptr, 0,
                                                          nullptr, 0);
  if (r.status == 0) r.status = kavroTFLiteAllocateTensors(inst);
  int32_t tensors = 0, inputs = 0, outputs = 0;
  kavroTFLiteGetTensorCount(inst, &tensors);
  for (int32_t t = 0; r.status == 0 && t < tensors; ++t) {
    int32_t flag = 0;
    kavroTFLiteGetTensorFlag(inst, &flag, t);
    if (flag) r.views.push_back(t);
  }
  kavroTFLiteGetNumberOfInputs(inst, &inputs);
  std::mt19937 rng(seed);
  for (int32_t k = 0; r.status == 0 && k < inputs; ++k) {
    int32_t index = -1, rank = 0, shape[6] = {};
    int8_t type = 0;
    kavroTFLiteGetInputTensorIndex(inst, &index, k);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    kavroTFLiteGetTensorType(inst, &type, index);
    void* buffer = nullptr;
    r.status = kavroTFLiteGetTensorBuffer(inst, &buffer, index);
    int64_t n = 1;
    for (int32_t d = 0; d < rank; ++d) n *= shape[d];
    for (int64_t i = 0; r.status == 0 && i < n; ++i) {
      if (type == KAVRO_TYPE_FLOAT32) {
        static_cast<float*>(buffer)[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
      } else {
        static_cast<int8_t*>(buffer)[i] = static_cast<int8_t>(static_cast<int32_t>(rng() % 256) - 128);
      }
    }
  }
  if (r.status == 0) r.status = kavroTFLitePredict(inst);
  r.text = cnn_test::errorText(inst);
  kavroTFLiteGetNumberOfOutputs(inst, &outputs);
  for (int32_t k = 0; r.status == 0 && k < outputs; ++k) {
    int32_t index = -1, rank = 0, shape[6] = {};
    int8_t type = 0;
    kavroTFLiteGetOutputTensorIndex(inst, &index, k);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    kavroTFLiteGetTensorType(inst, &type, index);
    void* data = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &data, index);
    int64_t n = elementSize(type);
    for (int32_t d = 0; d < rank; ++d) n *= shape[d];
    r.outputs.emplace_back(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
    r.steps.push_back(outputStep(inst, index));
    r.types.push_back(type);
  }
  kavroTFLiteDestroy(inst);
  return r;
}

// Largest difference in output codes between two runs of one model.
double codeDifference(const ChainRun& a, const ChainRun& b) {
  double worst = 0.0;
  for (size_t k = 0; k < a.outputs.size(); ++k) {
    if (a.types[k] == KAVRO_TYPE_INT8) {
      for (size_t i = 0; i < a.outputs[k].size(); ++i)
        worst = fmax(worst, fabs(static_cast<double>(static_cast<int8_t>(a.outputs[k][i])) -
                                 static_cast<int8_t>(b.outputs[k][i])));
    } else {
      const float* x = reinterpret_cast<const float*>(a.outputs[k].data());
      const float* y = reinterpret_cast<const float*>(b.outputs[k].data());
      const size_t n = a.outputs[k].size() / 4;
      for (size_t i = 0; i < n; ++i) worst = fmax(worst, fabs(static_cast<double>(x[i]) - y[i]) / a.steps[k]);
    }
  }
  return worst;
}

struct ChainCase {
  const char* model;
  bool fused;
};

const ChainCase kCases[] = {
    {"silu_int8.tflite", true},           {"silu_int8io_int8.tflite", true},
    {"exp_chain_int8.tflite", true},      {"sqrt_chain_int8.tflite", true},
    {"pow_chain_int8.tflite", true},      {"pow_exp_chain_int8.tflite", true},
    // An extra reader of the LOGISTIC output, mirrored MUL operands, float
    // tensors, and chains whose middle result is also a graph output.
    {"silu_shared_int8.tflite", false},   {"silu_swapped_int8.tflite", false},
    {"silu_f32.tflite", false},           {"exp_chain_output_int8.tflite", false},
    {"pow_chain_output_int8.tflite", false},
};

TEST(FusedChains, FusedWhereTheChainHoldsAndEqualToTheUnfusedModel) {
  for (const ChainCase& c : kCases) {
    const std::vector<uint8_t> bytes = readTestModel(c.model);
    ASSERT_FALSE(bytes.empty()) << c.model;
    for (int32_t env : {0, 3}) {
      for (int32_t mode : {0, 1}) {
        const ChainRun fused = runChain(bytes, env, mode, 0, 0xffffffffu, 5);
        const ChainRun plain = runChain(bytes, env, mode, KAVRO_TFLITE_FLAG_NO_FUSION, 0xffffffffu, 5);
        ASSERT_EQ(fused.status, 0) << c.model << " " << fused.text;
        ASSERT_EQ(plain.status, 0) << c.model << " " << plain.text;
        EXPECT_TRUE(plain.views.empty()) << c.model;
        if (c.fused) {
          EXPECT_FALSE(fused.views.empty()) << c.model << " env " << env << " mode " << mode;
        } else {
          EXPECT_TRUE(fused.views.empty()) << c.model << " env " << env << " mode " << mode;
        }
        EXPECT_LE(codeDifference(fused, plain), 1.0) << c.model << " env " << env << " mode " << mode;
      }
    }
  }
}

// The fused tables are built once at allocation and looked up the same way
// by every kernel build.
TEST(FusedChains, SameBytesInEveryKernelBuild) {
  for (const ChainCase& c : kCases) {
    if (!c.fused) continue;
    const std::vector<uint8_t> bytes = readTestModel(c.model);
    const ChainRun base = runChain(bytes, 0, 1, 0, 0x0u, 9);
    ASSERT_EQ(base.status, 0) << c.model << " " << base.text;
    for (uint32_t features : {0x2u, 0x6u, 0xeu, 0x1eu, 0x3eu, 0x7eu}) {
      const ChainRun r = runChain(bytes, 0, 1, 0, features, 9);
      ASSERT_EQ(r.status, 0) << c.model;
      for (size_t k = 0; k < r.outputs.size(); ++k) {
        if (r.types[k] == KAVRO_TYPE_INT8) {
          EXPECT_EQ(r.outputs[k], base.outputs[k]) << c.model << " " << features;
        }
      }
      EXPECT_EQ(codeDifference(r, base), 0.0) << c.model << " " << features;
    }
  }
}

// What a host may choose besides: graph inputs and outputs used in place
// (DIRECT_IO), and a host int scratch large enough for the POW table, which
// the POW then reads from there.
TEST(FusedChains, DirectIoAndHostIntScratch) {
  for (const ChainCase& c : kCases) {
    if (!c.fused) continue;
    const std::vector<uint8_t> bytes = readTestModel(c.model);
    const ChainRun base = runChain(bytes, 0, 1, 0, 0xffffffffu, 11);
    ASSERT_EQ(base.status, 0) << c.model;
    const ChainRun direct = runChain(bytes, 0, 1, KAVRO_TFLITE_FLAG_DIRECT_IO, 0xffffffffu, 11);
    ASSERT_EQ(direct.status, 0) << c.model << " " << direct.text;
    EXPECT_EQ(direct.outputs, base.outputs) << c.model;
    for (size_t size : {size_t{4096}, size_t{65536 + 64}}) {
      std::vector<uint8_t> scratch(size);
      const ChainRun host = runChain(bytes, 0, 1, 0, 0xffffffffu, 11, &scratch);
      ASSERT_EQ(host.status, 0) << c.model << " " << host.text;
      EXPECT_EQ(host.outputs, base.outputs) << c.model << " int scratch " << size;
    }
  }
}

// Under SiLU the LOGISTIC still builds its own table but never runs, and the
// MUL's slot holds the SiLU table; without fusion the MUL keeps no local data.
TEST(FusedChains, SiluTablesInTheirSlots) {
  const std::vector<uint8_t> bytes = readTestModel("silu_int8.tflite");
  for (uint32_t flags : {0u, KAVRO_TFLITE_FLAG_NO_FUSION}) {
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, flags), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0);
    int32_t nodes = 0, logistic = -1, mul = -1;
    kavroTFLiteGetNodeCount(inst, &nodes);
    for (int32_t n = 0; n < nodes; ++n) {
      int32_t code = -1;
      kavroTFLiteGetNodeOperator(inst, &code, n);
      if (code == static_cast<int32_t>(tflite::BuiltinOperator::LOGISTIC)) logistic = n;
      if (code == static_cast<int32_t>(tflite::BuiltinOperator::MUL)) mul = n;
    }
    ASSERT_GE(logistic, 0);
    ASSERT_GE(mul, 0);
    EXPECT_NE(inst->local_data[logistic], nullptr);
    EXPECT_EQ(inst->local_data_size[logistic], 256);
    if (flags == 0) {
      EXPECT_NE(inst->local_data[mul], nullptr);
      EXPECT_EQ(inst->local_data_size[mul], 256);
    } else {
      EXPECT_EQ(inst->local_data[mul], nullptr);
    }
    kavroTFLiteDestroy(inst);
  }
}

}  // namespace
