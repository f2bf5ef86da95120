// Node options: option fields read from the model by key, the runtime data
// keys, and the refusals with their texts.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kavro_tflite.h"
#include "core/kavro_tflite_internal.h"
#include "model_builder.h"

namespace {

// Checks what kavroTFLiteGetNodeOption writes for a node and a key, and which status and error
// text it gives when it refuses. An Instance owns the model bytes together with the handle created
// from them, and the tests read option values through that handle. The first two tests run on a
// six-operator model assembled in memory by optionsModel; the later ones load model files and ask
// for runtime data, which for the int8 convolution changes once kavroTFLiteAllocateTensors has
// run. Creation is only expected to succeed in the constructor, so the tests assert a non-null
// handle before using it.
struct Instance {
  std::vector<uint8_t> bytes;
  kavro_instance* inst = nullptr;
  // The model is moved into bytes before the body runs, so the pointer given to create refers to
  // storage this object owns. A constructor cannot hold a fatal gtest assertion, hence EXPECT here
  // and the null check in the tests.
  Instance(std::vector<uint8_t> model, int32_t environment = 0, int32_t memory_mode = 0) : bytes(std::move(model)) {
    EXPECT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, environment,
                                memory_mode, 0),
              0);
  }
  // The destructor body runs before the members are destroyed, so the model bytes still exist
  // while the instance is torn down.
  ~Instance() { kavroTFLiteDestroy(inst); }
  // Copies the text into a string, so a later call on the instance cannot change what is being
  // compared. A null detail reads as an empty string.
  std::string error() const {
    const char* text = nullptr;
    kavroTFLiteGetErrorDetail(inst, &text);
    return text ? text : "";
  }
};

// Node 0 AVERAGE_POOL_2D, 1 CONV_2D with an empty options table, 2 SOFTMAX,
// 3 ADD with an empty options table, 4 RESHAPE without options, 5 RESHAPE with.
std::vector<uint8_t> optionsModel() {
  TestModel m;
  // Seven tensors serve six operators in a chain: operator k reads tensor k and writes tensor k +
  // 1, so tensor 6 is the model output.
  for (int i = 0; i < 7; ++i) m.tensors.push_back(testTensor({1, 4, 4, 2}, tflite::TensorType::FLOAT32, "t" + std::to_string(i)));
  auto op = [&](tflite::BuiltinOperator code, int k) {
    TestOperator o;
    o.builtin_code = static_cast<int32_t>(code);
    o.inputs = {k};
    o.outputs = {k + 1};
    return o;
  };
  TestOperator pool = op(tflite::BuiltinOperator::AVERAGE_POOL_2D, 0);
  pool.options_type = tflite::BuiltinOptions::Pool2DOptions;
  // The options are built by a callback because a flatbuffers offset means something only inside
  // the builder that made it, so the table has to be created in the model's own builder.
  pool.options = [](flatbuffers::FlatBufferBuilder& b) {
    // Strides 2 and 3 and filter sizes 4 and 5 all differ, so two fields read in swapped order
    // would show up in the expected values.
    return tflite::CreatePool2DOptions(b, tflite::Padding::VALID, 2, 3, 4, 5, tflite::ActivationFunctionType::RELU6)
        .Union();
  };
  TestOperator conv = op(tflite::BuiltinOperator::CONV_2D, 1);
  conv.options_type = tflite::BuiltinOptions::Conv2DOptions;
  // Finishing the builder without adding a field yields a table that is present but empty. That
  // differs from reshape_bare below, which has no table at all.
  conv.options = [](flatbuffers::FlatBufferBuilder& b) { return tflite::Conv2DOptionsBuilder(b).Finish().Union(); };
  TestOperator softmax = op(tflite::BuiltinOperator::SOFTMAX, 2);
  softmax.options_type = tflite::BuiltinOptions::SoftmaxOptions;
  softmax.options = [](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateSoftmaxOptions(b, 0.375f).Union(); };
  TestOperator add = op(tflite::BuiltinOperator::ADD, 3);
  add.options_type = tflite::BuiltinOptions::AddOptions;
  add.options = [](flatbuffers::FlatBufferBuilder& b) { return tflite::AddOptionsBuilder(b).Finish().Union(); };
  TestOperator reshape_bare = op(tflite::BuiltinOperator::RESHAPE, 4);
  TestOperator reshape = op(tflite::BuiltinOperator::RESHAPE, 5);
  reshape.options_type = tflite::BuiltinOptions::ReshapeOptions;
  reshape.options = [](flatbuffers::FlatBufferBuilder& b) {
    const std::vector<int32_t> shape = {1, 4, 4, 2};
    return tflite::CreateReshapeOptionsDirect(b, &shape).Union();
  };
  // The order of this list is the node numbering that the tests use.
  m.operators = {pool, conv, softmax, add, reshape_bare, reshape};
  m.inputs = {0};
  m.outputs = {6};
  return buildTestModel(m);
}

TEST(NodeOptions, FieldsAndSchemaDefaults) {
  Instance i(optionsModel());
  ASSERT_NE(i.inst, nullptr);
  struct Case {
    int32_t node;
    const char* key;
    uint32_t expected;  // the whole 32-bit variable after the call, from 0xAAAAAAAA
  } cases[] = {
      // Byte keys write one byte; the rest of the variable stays.
      {0, "padding", 0xAAAAAA01u},
      {0, "stride_w", 2},
      {0, "stride_h", 3},
      {0, "filter_width", 4},
      {0, "filter_height", 5},
      {0, "fused_activation_function", 0xAAAAAA03u},
      // Fields the options table leaves out read as the schema's defaults.
      {1, "padding", 0xAAAAAA00u},
      {1, "stride_w", 0},
      {1, "stride_h", 0},
      {1, "dilation_w_factor", 1},
      {1, "dilation_h_factor", 1},
      {1, "fused_activation_function", 0xAAAAAA00u},
      {3, "pot_scale_int16", 0xAAAAAA01u},
      {3, "fused_activation_function", 0xAAAAAA00u},
  };
  for (const Case& c : cases) {
    // Refilled for each case so that untouched bytes stay visible. On a little-endian machine a
    // one-byte write of VALID, which is 1, leaves 0xAAAAAA01, while a four-byte write of stride 2
    // replaces the whole variable.
    uint32_t value = 0xAAAAAAAAu;
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, c.node, c.key), 0) << c.key;
    EXPECT_EQ(value, c.expected) << c.node << " " << c.key;
  }
  float beta = 0;
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &beta, 2, "beta"), 0);
  // 0.375 is 3/8 and exact in binary, so comparing floats for equality holds here.
  EXPECT_EQ(beta, 0.375f);
}

TEST(NodeOptions, RefusalsAndTheirTexts) {
  Instance i(optionsModel());
  ASSERT_NE(i.inst, nullptr);
  int32_t value = 0;
  EXPECT_EQ(kavroTFLiteGetNodeOption(nullptr, &value, 0, "padding"), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, nullptr, 0, "padding"), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 0, nullptr), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, -1, "padding"), KAVRO_TFLITE_STATUS_OUT_OF_RANGE);
  // The model has nodes 0 to 5, so 6 is the first index past the end; the next check shows that
  // the runtime keys obey the same bound.
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 6, "padding"), KAVRO_TFLITE_STATUS_OUT_OF_RANGE);
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 6, "local_data"), KAVRO_TFLITE_STATUS_OUT_OF_RANGE);
  // An operator without an options table: the table is missing before the
  // operator is looked up.
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 4, "stride_w"), KAVRO_TFLITE_STATUS_INVALID_MODEL);

  // Node 5 does have an options table, so it gets past the missing-table refusal and fails on its
  // operator, whatever the key is.
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 5, "stride_w"), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(i.error(), "Operation of Node 5 is not supported.");
  // This key is valid for the convolution at node 1 but not for a pooling node: keys are matched
  // per operator.
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 0, "dilation_w_factor"), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(i.error(), "Key dilation_w_factor is invalid for Node 0.");
  // Key matching is case-sensitive; "beta" is accepted for this same node.
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 2, "Beta"), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(i.error(), "Key Beta is invalid for Node 2.");

  // A long key, and one with format directives, stay text inside the bounded
  // error detail.
  const std::string long_key(300, 'k');
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 0, long_key.c_str()), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The detail is cut to 255 characters: "Key " takes 4 and the remaining 251 are the letter k, so
  // the node number no longer fits.
  EXPECT_EQ(i.error().size(), 255u);
  EXPECT_EQ(i.error(), ("Key " + long_key).substr(0, 255));
  // The directives must come back literally, which needs the key to be passed as a formatting
  // argument and not as the format.
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &value, 0, "%s%n%d"), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_EQ(i.error(), "Key %s%n%d is invalid for Node 0.");
}

TEST(NodeOptions, RuntimeDataKeys) {
  for (int32_t environment : {0, 3}) {
    SCOPED_TRACE(environment);
    Instance i(readTestModel("conv2d_valid_relu_int8.tflite"), environment);
    ASSERT_NE(i.inst, nullptr);
    const int32_t conv = 1;  // QUANTIZE, CONV_2D, DEQUANTIZE
    // Starting from a non-null pointer proves that the null seen below was written by the call.
    void* local = reinterpret_cast<void*>(1);
    int32_t size = -1, channels = -1;
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &local, conv, "local_data"), 0);
    EXPECT_EQ(local, nullptr);
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &size, conv, "local_data_size"), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &channels, conv, "calculated_param_size"), 0);
    ASSERT_GT(channels, 0);
    // Before allocation there is nothing to read: zeros.
    std::vector<int64_t> params(channels + 1, -7);
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, params.data(), conv, "calculated_param"), 0);
    for (int32_t c = 0; c < channels; ++c) EXPECT_EQ(params[c], 0);
    // The vector has one element more than the reported count; its -7 must survive, so the call
    // writes at most one 64-bit value per channel.
    EXPECT_EQ(params[channels], -7);

    ASSERT_EQ(kavroTFLiteAllocateTensors(i.inst), 0);
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &local, conv, "local_data"), 0);
    EXPECT_NE(local, nullptr);
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &size, conv, "local_data_size"), 0);
    EXPECT_GE(size, 32 * channels);
    params.assign(channels + 1, -7);
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, params.data(), conv, "calculated_param"), 0);
    for (int32_t c = 0; c < channels; ++c) {
      EXPECT_NE(params[c], 0) << c;
      // Environment 3 packs an 8-bit multiplier and its shift.
      if (environment == 3) {
        EXPECT_LT(params[c], 65536) << c;
      }
    }
    EXPECT_EQ(params[channels], -7);

    // Other operators: size 0, and nothing written.
    int32_t other = -1;
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &other, 0, "calculated_param_size"), 0);
    EXPECT_EQ(other, 0);
    // The call returns success without writing, so a caller has to read calculated_param_size
    // first to know whether its buffer was filled.
    int64_t untouched = -7;
    EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &untouched, 0, "calculated_param"), 0);
    EXPECT_EQ(untouched, -7);
  }
}

TEST(NodeOptions, FloatConvolutionsShowNoLocalDataEvenWhenTheirWeightsArePacked) {
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Instance i(readTestModel("mobilenet_v1_tiny_f32.tflite"), 0, mode);
    ASSERT_NE(i.inst, nullptr);
    ASSERT_EQ(kavroTFLiteAllocateTensors(i.inst), 0);
    int32_t convolutions = 0, packed = 0, nodes = 0;
    ASSERT_EQ(kavroTFLiteGetNodeCount(i.inst, &nodes), 0);
    for (int32_t k = 0; k < nodes; ++k) {
      int32_t code = -1;
      ASSERT_EQ(kavroTFLiteGetNodeOperator(i.inst, &code, k), 0);
      if (code != 3 && code != 4) continue;  // CONV_2D, DEPTHWISE_CONV_2D
      ++convolutions;
      // Looks at the internal record directly, because the public keys answer null and 0 for these
      // float nodes even when packed weights exist.
      if (i.inst->local_data && i.inst->local_data[k]) ++packed;
      void* local = reinterpret_cast<void*>(1);
      int32_t size = -1;
      EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &local, k, "local_data"), 0);
      EXPECT_EQ(local, nullptr) << k;
      EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, &size, k, "local_data_size"), 0);
      EXPECT_EQ(size, 0) << k;
    }
    // Without this check a model with no convolutions would pass the loop without testing
    // anything.
    EXPECT_GT(convolutions, 0);
#if defined(KAVRO_BLAS_MKL)
    EXPECT_GT(packed, 0);  // the case the answer hides is really there
#endif
  }
}

TEST(NodeOptions, FloatConvolutionAnswersZerosWithinItsLocalData) {
  Instance i(readTestModel("conv2d_valid_relu_f32.tflite"));
  ASSERT_NE(i.inst, nullptr);
  ASSERT_EQ(kavroTFLiteAllocateTensors(i.inst), 0);
  int32_t channels = 0;
  ASSERT_EQ(kavroTFLiteGetNodeOption(i.inst, &channels, 0, "calculated_param_size"), 0);
  ASSERT_GT(channels, 0);
  // Unlike the int8 convolution, this float one still answers zeros after allocation. The -7 fill
  // shows that the zeros were written, not left over.
  std::vector<int64_t> params(channels, -7);
  EXPECT_EQ(kavroTFLiteGetNodeOption(i.inst, params.data(), 0, "calculated_param"), 0);
  for (int64_t p : params) EXPECT_EQ(p, 0);
}

}  // namespace
