// Inputs the pipeline fuzz target (tests/fuzz/fuzz_pipeline.cpp) found, each
// reduced to the fewest bytes changed from a committed model, replayed through
// the call sequence that went wrong, in every environment and memory mode.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "counting_hooks.h"
#include "kavro_tflite.h"

namespace {

// The fixture in 8-byte-aligned memory, as create requires.
struct Fixture {
  std::vector<uint64_t> words;
  size_t size = 0;
  const void* data() const { return words.data(); }
};

Fixture load_fixture(const char* name) {
  Fixture f;
  const std::string path = std::string(KAVRO_TEST_MODELS_DIR "/../fixtures/") + name;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return f;
  std::vector<uint8_t> bytes(1 << 20);
  bytes.resize(fread(bytes.data(), 1, bytes.size(), file));
  fclose(file);
  f.size = bytes.size();
  f.words.resize((bytes.size() + 7) / 8);
  memcpy(f.words.data(), bytes.data(), bytes.size());
  return f;
}

std::string detail(kavro_instance* inst) {
  const char* text = nullptr;
  kavroTFLiteGetErrorDetail(inst, &text);
  return text ? text : "";
}

// Fills every graph input with a fixed byte pattern.
int32_t write_inputs(kavro_instance* inst) {
  int32_t count = 0;
  if (int32_t s = kavroTFLiteGetNumberOfInputs(inst, &count)) return s;
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = -1, rank = 0;
    kavroTFLiteGetInputTensorIndex(inst, &index, i);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    std::vector<int32_t> shape(rank > 0 ? rank : 1, 1);
    kavroTFLiteGetTensorShape(inst, shape.data(), index);
    shape.resize(rank);
    int8_t type = 0;
    kavroTFLiteGetTensorType(inst, &type, index);
    size_t bytes = type == 0 || type == 2 ? 4 : type == 4 ? 8 : 1;
    for (int32_t d : shape) bytes *= static_cast<size_t>(d);
    void* buffer = nullptr;
    if (int32_t s = kavroTFLiteGetTensorBuffer(inst, &buffer, index)) return s;
    if (!buffer) continue;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (size_t b = 0; b < bytes; ++b) p[b] = static_cast<uint8_t>(b * 29 + 1);
  }
  return 0;
}

// Makes an instance of `model` with counting hooks in both environments and
// both memory modes (with `flags`), runs `body` on it, destroys it and checks
// that nothing it allocated is left.
template <typename Body>
void inEveryConfiguration(const Fixture& model, uint32_t flags, Body body) {
  for (int32_t environment : {KAVRO_TFLITE_ENVIRONMENT_DEFAULT, KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE}) {
    for (int32_t mode : {0, 1}) {
      SCOPED_TRACE("environment " + std::to_string(environment) + " memory mode " + std::to_string(mode) +
                   " flags " + std::to_string(flags));
      CountingHooks hooks;
      kavro_instance* inst = nullptr;
      ASSERT_EQ(kavroTFLiteCreate(&inst, model.data(), model.size, CountingHooks::Malloc, CountingHooks::Memcpy,
                                  CountingHooks::Free, &hooks, environment, mode, flags),
                0);
      body(inst);
      kavroTFLiteDestroy(inst);
      EXPECT_TRUE(hooks.live.empty());
      EXPECT_EQ(hooks.foreign_frees, 0);
    }
  }
}

// An int8 MEAN whose input zero point lies far outside the int8 range (one
// byte of mobilenet_v1_tiny_int8io_int8 changed): the kernel multiplied it by
// the tap count in 64 bits and overflowed. Predict refuses the operands.
TEST(FuzzRegressions, MeanRefusesAZeroPointOutsideTheInt8Range) {
  const Fixture model = load_fixture("mean_input_zero_point_out_of_range.tflite");
  ASSERT_GT(model.size, 0u);
  inEveryConfiguration(model, 0, [](kavro_instance* inst) {
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
    ASSERT_EQ(write_inputs(inst), 0) << detail(inst);
    EXPECT_EQ(kavroTFLitePredict(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_NE(detail(inst).find("Invalid quantize parameter."), std::string::npos) << detail(inst);
    EXPECT_NE(detail(inst).find("operator.MEAN"), std::string::npos) << detail(inst);
  });
}

// One changed byte pointed an operator's output at a tensor with data in the
// model: SOFTMAX then wrote into the host's model bytes, and FULLY_CONNECTED
// kept a stale constant-sized buffer across a resize and overran it. A graph
// that writes a tensor which already holds data is refused at create.
TEST(FuzzRegressions, OperatorWritingAConstantIsRefusedAtCreate) {
  // The last one marks the written constant as a variable, which an operator
  // may update, but whose data still lives in the model.
  for (const char* name : {"softmax_output_is_a_constant.tflite", "fully_connected_output_is_a_constant.tflite",
                           "reshape_writes_a_variable_constant.tflite"}) {
    const Fixture f = load_fixture(name);
    ASSERT_GT(f.size, 0u) << name;
    for (int32_t env : {0, 3}) {
      for (int32_t mode : {0, 1}) {
        CountingHooks hooks;
        kavro_instance* inst = reinterpret_cast<kavro_instance*>(1);
        EXPECT_EQ(kavroTFLiteCreate(&inst, f.data(), f.size, CountingHooks::Malloc, CountingHooks::Memcpy,
                                    CountingHooks::Free, &hooks, env, mode, 0),
                  KAVRO_TFLITE_STATUS_INVALID_MODEL)
            << name << " env " << env << " mode " << mode;
        EXPECT_EQ(inst, nullptr);
        const char* text = nullptr;
        kavroTFLiteGetCreateErrorDetail(&text);
        EXPECT_NE(std::string(text ? text : "").find("which already holds data"), std::string::npos) << text;
        EXPECT_TRUE(hooks.live.empty()) << name;
        EXPECT_EQ(hooks.foreign_frees, 0) << name;
      }
    }
  }
}

// One changed byte gave a CUMSUM model's graph input a buffer with data. In
// memory mode 1 the input was read in place, so the host's input buffer was
// the model itself and its write landed there; in both modes a resize kept
// the constant-sized buffer and the host's write of the larger input overran
// it. Such an input is now always the runtime's own copy, and its element
// count can't be resized away from its data's.
TEST(FuzzRegressions, GraphInputHoldingConstantDataNeverExposesTheModel) {
  const Fixture fixture = load_fixture("graph_input_holds_constant_data.tflite");
  ASSERT_GT(fixture.size, 0u);
  for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
    const Fixture model = fixture;  // the instances' own bytes, compared as they run
    inEveryConfiguration(model, flags, [&](kavro_instance* inst) {
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
      ASSERT_EQ(write_inputs(inst), 0) << detail(inst);
      EXPECT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
      EXPECT_EQ(memcmp(model.data(), fixture.data(), fixture.size), 0);

      const int32_t larger[2] = {4, 5};
      EXPECT_EQ(kavroTFLiteResizeInputTensor(inst, 0, larger, 2), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
      EXPECT_NE(detail(inst).find("can't be resized"), std::string::npos) << detail(inst);
      // The same count in another shape stays allowed.
      const int32_t same[2] = {5, 3};
      EXPECT_EQ(kavroTFLiteResizeInputTensor(inst, 0, same, 2), 0);
      const int32_t back[2] = {3, 5};
      EXPECT_EQ(kavroTFLiteResizeInputTensor(inst, 0, back, 2), 0);
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
      ASSERT_EQ(write_inputs(inst), 0) << detail(inst);
      EXPECT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
      EXPECT_EQ(memcmp(model.data(), fixture.data(), fixture.size), 0);
    });
  }
}

// Two changed bytes gave a float SUM an input of shape [1, 524296, 0, 4]
// reduced over its empty axis: every output is a sum of nothing, and the
// kernel stepped a pointer from the input's null buffer to reach it.
TEST(FuzzRegressions, SumOverAnEmptyAxisGivesZerosWithoutTouchingTheInput) {
  const Fixture model = load_fixture("sum_over_an_empty_axis.tflite");
  ASSERT_GT(model.size, 0u);
  inEveryConfiguration(model, 0, [](kavro_instance* inst) {
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
    ASSERT_EQ(write_inputs(inst), 0) << detail(inst);
    ASSERT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
    int32_t index = -1, rank = 0;
    ASSERT_EQ(kavroTFLiteGetOutputTensorIndex(inst, &index, 0), 0);
    ASSERT_EQ(kavroTFLiteGetTensorDimension(inst, &rank, index), 0);
    std::vector<int32_t> shape(rank > 0 ? rank : 1, 1);
    ASSERT_EQ(kavroTFLiteGetTensorShape(inst, shape.data(), index), 0);
    shape.resize(rank);
    size_t count = 1;
    for (int32_t d : shape) count *= static_cast<size_t>(d);
    EXPECT_EQ(count, size_t{524296} * 4);
    void* buffer = nullptr;
    ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, index), 0);
    ASSERT_NE(buffer, nullptr);
    const float* out = static_cast<const float*>(buffer);
    size_t nonzero = 0;
    for (size_t i = 0; i < count; ++i) nonzero += out[i] != 0.0f;
    EXPECT_EQ(nonzero, 0u);
  });
}

// Models the fuzzer made from committed ones, each with the status
// the host now gets where a kernel read out of bounds or ran for hours:
//  - a float DEPTHWISE_CONV_2D whose filter is [0, 196864, 3, 4]: no values,
//    yet the kernel read kh x kw x channels of them;
//  - a PAD whose input is [1, 8, 100664320, 0]: no elements to write, yet
//    the copy walked every row and pixel of the padded shape;
//  - a PAD whose padded shape's element count does not fit 64 bits: the
//    count overflowed before the check that refuses it;
//  - an int8 MINIMUM of shape [8000000, 0, 2130706432, 16777215]: no
//    elements, yet its strides were multiplied out in 32 bits;
//  - a SPACE_TO_BATCH_ND of an input [69599233, 0, 0, 3]: no elements to
//    write, yet the copy walked all 278 million output batches;
//  - an int8 MAX_POOL_2D with a 3 x 131075 SAME window at stride 2 over a
//    [1, 17, 65552, 8] input: about 5 x 10^11 taps walked, now slid;
//  - a fused layer norm whose int8 gamma has a zero point near INT64_MIN:
//    shifting the codes by it overflowed; refused at predict.
TEST(FuzzRegressions, DegenerateShapesEndInAStatusAtOnce) {
  struct Case {
    const char* fixture;
    int32_t allocate, predict;
    const char* text;
  } cases[] = {
      {"depthwise_filter_with_a_zero_first_dimension.tflite", KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, 0,
       "Unexpected tensor dim."},
      {"pad_output_without_elements.tflite", 0, 0, ""},
      {"pad_shape_past_64_bits.tflite", KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT, 0, "has too many elements"},
      {"minimum_of_an_empty_huge_shape.tflite", 0, 0, ""},
      {"space_to_batch_of_an_empty_huge_batch.tflite", 0, 0, ""},
      {"max_pool_window_wider_than_a_long_input.tflite", 0, 0, ""},
      {"layer_norm_gamma_zero_point_past_int32.tflite", 0, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    const Fixture model = load_fixture(c.fixture);
    ASSERT_GT(model.size, 0u) << c.fixture;
    SCOPED_TRACE(c.fixture);
    inEveryConfiguration(model, 0, [&](kavro_instance* inst) {
      const int32_t allocated = kavroTFLiteAllocateTensors(inst);
      EXPECT_EQ(allocated, c.allocate) << detail(inst);
      if (allocated == 0) {
        ASSERT_EQ(write_inputs(inst), 0) << detail(inst);
        EXPECT_EQ(kavroTFLitePredict(inst), c.predict) << detail(inst);
      } else {
        EXPECT_NE(detail(inst).find(c.text), std::string::npos) << detail(inst);
      }
    });
  }
}

// An int8 TRANSPOSE_CONV whose weights have a type the runtime does not know
// (so the model need hold none of their bytes): the route through
// convolutions rearranged them as int8 bytes when the operator was created,
// reading past the model's data. Only constant int8 weights take that route
// now; this model ends in a refusal, at allocation or at predict.
TEST(FuzzRegressions, TransposeConvWithWeightsOfAnUnknownTypeIsRefused) {
  const Fixture model = load_fixture("transpose_conv_weights_of_an_unknown_type.tflite");
  ASSERT_GT(model.size, 0u);
  inEveryConfiguration(model, 0, [](kavro_instance* inst) {
    const int32_t allocated = kavroTFLiteAllocateTensors(inst);
    if (allocated != 0) {
      EXPECT_EQ(allocated, KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT) << detail(inst);
      return;
    }
    ASSERT_EQ(write_inputs(inst), 0) << detail(inst);
    EXPECT_EQ(kavroTFLitePredict(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_NE(detail(inst).find("operator.TRANSPOSE_CONV"), std::string::npos) << detail(inst);
  });
}

}  // namespace
