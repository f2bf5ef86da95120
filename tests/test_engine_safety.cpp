// The engine's buffer discipline under every memory configuration: in-place
// reuse, views of heap buffers, failed predictions, resizes with forwarded
// constants, graph order, unsized graph types, the allocation bound and the
// error decoration. The hooks count every block, so a double, foreign or
// missing free shows even without a sanitizer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "counting_hooks.h"
#include "model_builder.h"

namespace {

using tflite::TensorType;

// A file that cannot be opened gives an empty vector, so tests have to check for that before they
// use the bytes.
std::vector<uint8_t> readFixture(const std::string& name) {
  const std::string path = std::string(KAVRO_TEST_MODELS_DIR) + "/../fixtures/" + name;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  // Appends the n bytes that were really read, because the last chunk is usually shorter than the
  // array. A count of 0 ends the loop.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

std::string detail(kavro_instance* inst) {
  const char* text = nullptr;
  kavroTFLiteGetErrorDetail(inst, &text);
  return text ? text : "";
}

// Needs no instance, because a refused creation leaves the caller without one.
std::string createDetail() {
  const char* text = nullptr;
  kavroTFLiteGetCreateErrorDetail(&text);
  return text ? text : "";
}

// Element size times the dimensions: an INT64 tensor of shape [2, 3] gives 8 * 2 * 3 = 48. A
// dimension of 0 makes the result 0, and rank 0 leaves the size of one element. The shape array
// has room for six dimensions.
size_t tensorBytes(kavro_instance* inst, int32_t index) {
  int32_t rank = 0;
  int32_t shape[6] = {};
  int8_t type = 0;
  kavroTFLiteGetTensorDimension(inst, &rank, index);
  kavroTFLiteGetTensorShape(inst, shape, index);
  kavroTFLiteGetTensorType(inst, &type, index);
  // One byte for the 8-bit and bool types and 8 for INT64. The remaining types count as 4, which
  // fits FLOAT32 and INT32.
  size_t n = type == KAVRO_TYPE_INT8 || type == KAVRO_TYPE_UINT8 || type == KAVRO_TYPE_BOOL ? 1
             : type == KAVRO_TYPE_INT64                                                    ? 8
                                                                                           : 4;
  for (int32_t d = 0; d < rank; ++d) n *= static_cast<size_t>(shape[d]);
  return n;
}

// Seeded inputs: floats in [-1, 1], other types any byte.
int32_t writeInputs(kavro_instance* inst, uint32_t seed) {
  int32_t count = 0;
  kavroTFLiteGetNumberOfInputs(inst, &count);
  for (int32_t k = 0; k < count; ++k) {
    int32_t index = -1;
    kavroTFLiteGetInputTensorIndex(inst, &index, k);
    void* buffer = nullptr;
    if (int32_t s = kavroTFLiteGetTensorBuffer(inst, &buffer, index)) return s;
    int8_t type = 0;
    kavroTFLiteGetTensorType(inst, &type, index);
    const size_t bytes = tensorBytes(inst, index);
    // The start value depends only on the seed and the input's position, so two runs with the same
    // seed get identical inputs and their outputs can be compared byte for byte.
    uint32_t x = seed * 2654435761u + static_cast<uint32_t>(k);
    for (size_t i = 0; i < bytes; ++i) {
      // A linear congruential step. Unsigned arithmetic wraps at 32 bits, which serves as the
      // modulus.
      x = x * 1664525u + 1013904223u;
      if (type == KAVRO_TYPE_FLOAT32 && i % 4 == 0) {
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives 0 to just
        // under 2, and the subtraction moves that to -1 to just under 1: 0 becomes -1 and 8388608
        // becomes 0.
        const float v = static_cast<float>(x >> 8) / static_cast<float>(1u << 23) - 1.0f;
        memcpy(static_cast<uint8_t*>(buffer) + i, &v, 4);
        // Together with the loop's own increment this moves on by the four bytes just written.
        i += 3;
      } else {
        // Takes the top byte because the low bits of such a generator repeat after a short period.
        static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(x >> 24);
      }
    }
  }
  return 0;
}

// The status is that of the first step that failed. The outputs are copies, since the buffers they
// come from end with the instance, and they stay empty after a failure.
struct RunResult {
  int32_t status = 0;
  std::string text;
  std::vector<std::vector<uint8_t>> outputs;
};

// The defaults describe the plainest run: mode 0, no flags and no host buffers. MID and global
// sizes have no effect while int_size is 0, because the scratch call is then left out.
struct Config {
  int32_t memory_mode = 0;
  int32_t environment = 0;
  uint32_t flags = 0;
  size_t int_size = 0, mid_size = 0, global_size = 0;  // 0: no such buffer (int: no scratch call)
};

// Create, scratch buffers, allocate, inputs, predict twice, outputs,
// destroy; every block the hooks handed out must come back exactly once.
RunResult runCommitted(const std::vector<uint8_t>& model, const Config& c) {
  RunResult r;
  CountingHooks hooks;
  hooks.quarantine = true;  // no address is reused: stale pointers stay visible
  kavro_instance* inst = nullptr;
  r.status = hooks.create(&inst, model, c.memory_mode, c.environment, c.flags);
  // There is no instance to query here, so the text stays empty and the block checks at the end
  // are skipped.
  if (r.status) return r;
  // Filled with a pattern other than 0, so a result that relied on cleared scratch memory would
  // differ from the reference run.
  std::vector<uint8_t> int_buf(c.int_size ? c.int_size : 64, 0x5a), mid(c.mid_size, 0x5a),
      global(c.global_size, 0x5a);
  if (c.int_size)
    r.status = kavroTFLiteSetScratchBufferEx(inst, int_buf.data(), int_buf.size(), c.mid_size ? mid.data() : nullptr,
                                             c.mid_size, nullptr, 0, c.global_size ? global.data() : nullptr,
                                             c.global_size);
  // The second pass allocates again on a live instance and writes the same inputs from seed 7, so
  // the outputs read afterwards come from a repeated prediction.
  for (int pass = 0; pass < 2 && r.status == 0; ++pass) {
    r.status = kavroTFLiteAllocateTensors(inst);
    if (r.status == 0) r.status = writeInputs(inst, 7);
    if (r.status == 0) r.status = kavroTFLitePredict(inst);
  }
  if (r.status == 0) {
    int32_t count = 0;
    kavroTFLiteGetNumberOfOutputs(inst, &count);
    for (int32_t k = 0; k < count; ++k) {
      int32_t index = -1;
      kavroTFLiteGetOutputTensorIndex(inst, &index, k);
      void* data = nullptr;
      kavroTFLiteGetTensorBuffer(inst, &data, index);
      const uint8_t* p = static_cast<const uint8_t*>(data);
      // Copied while the instance still exists, since the pointer belongs to it.
      r.outputs.emplace_back(p, p + tensorBytes(inst, index));
    }
  }
  r.text = detail(inst);
  kavroTFLiteDestroy(inst);
  // These checks sit in the helper so that the tests using it get them for each run that got past
  // creation.
  EXPECT_EQ(hooks.foreign_frees, 0);
  EXPECT_TRUE(hooks.live.empty()) << hooks.live.size() << " blocks not freed";
  return r;
}

// ---- In-place ADD with a host MID buffer ---------------------------------------

TEST(MemoryModes, InPlaceAddWritesWhereThePlanPutIt) {
  for (const char* name : {"mobilenet_v2_tiny_f32.tflite", "mobilenet_v2_tiny_int8.tflite",
                           "add_broadcast_relu_int8.tflite", "add_int8.tflite"}) {
    const std::vector<uint8_t> model = readTestModel(name);
    ASSERT_FALSE(model.empty()) << name;
    for (int32_t env : {0, 3}) {
      Config base;
      base.environment = env;
      // The reference uses mode 0 and no host buffers, but the same environment, so the comparison
      // below varies just the memory setup and the flags.
      const RunResult want = runCommitted(model, base);
      ASSERT_EQ(want.status, 0) << name << ": " << want.text;
      for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
        // A roomy MID buffer of 1 MiB and a tight one: 3000 bytes leave 2937 after the alignment
        // loss, so the planner has far less space to place tensors in.
        for (size_t mid : {size_t{1} << 20, size_t{3000}}) {
          SCOPED_TRACE(std::string(name) + " env " + std::to_string(env) + " flags " + std::to_string(flags) +
                       " mid " + std::to_string(mid));
          Config c = base;
          c.memory_mode = 1;
          c.flags = flags;
          // The smallest int buffer that is accepted. It must not be 0, or runCommitted would make
          // no scratch call and the MID size would go unused.
          c.int_size = 64;
          c.mid_size = mid;
          const RunResult got = runCommitted(model, c);
          ASSERT_EQ(got.status, 0) << got.text;
          // Compared byte for byte, floats included. An in-place result written to a place other
          // than the planned one would show up here.
          EXPECT_EQ(got.outputs, want.outputs);
        }
      }
    }
  }
}

// ---- A RESHAPE view of a graph output --------------------------------------------

// in -> FlexRelu6 -> a (graph output) -> RESHAPE -> r -> FlexRelu6 -> c (graph
// output): r is a view of a graph output's heap buffer.
TestModel reshapeOfOutputModel() {
  TestModel m;
  m.tensors = {testTensor({2, 3}, TensorType::INT64, "in"), testTensor({2, 3}, TensorType::INT64, "a"),
               testTensor({6}, TensorType::INT64, "r"), testTensor({6}, TensorType::INT64, "c")};
  TestOperator relu;
  relu.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::CUSTOM);
  relu.custom_code = "FlexRelu6";
  relu.inputs = {0};
  relu.outputs = {1};
  TestOperator reshape;
  reshape.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE);
  reshape.inputs = {1};
  reshape.outputs = {2};
  reshape.options_type = tflite::BuiltinOptions::ReshapeOptions;
  // Runs when the model is serialized. The local vector may end with the lambda because the
  // builder copies its contents into the buffer.
  reshape.options = [](flatbuffers::FlatBufferBuilder& b) {
    const std::vector<int32_t> shape = {6};
    return tflite::CreateReshapeOptionsDirect(b, &shape).Union();
  };
  // A copy of the first operator, so the code and name stay the same and just the tensor indices
  // change.
  TestOperator relu2 = relu;
  relu2.inputs = {2};
  relu2.outputs = {3};
  m.operators = {relu, reshape, relu2};
  m.inputs = {0};
  // Tensor 1 is a graph output and is also read by the RESHAPE. Its buffer therefore has two
  // users, the output itself and the view, but must be freed once.
  m.outputs = {1, 3};
  return m;
}

TEST(MemoryModes, ViewOfAGraphOutputIsFreedOnce) {
  const std::vector<uint8_t> model = buildTestModel(reshapeOfOutputModel());
  for (int32_t mode : {0, 1}) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " flags " + std::to_string(flags));
      Config c;
      c.memory_mode = mode;
      c.flags = flags;
      const RunResult r = runCommitted(model, c);  // checks every block comes back once
      ASSERT_EQ(r.status, 0) << r.text;
      ASSERT_EQ(r.outputs.size(), 2u);
      // The second clamp gets values that are already between 0 and 6, so both outputs must hold
      // the same bytes although their shapes differ.
      EXPECT_EQ(r.outputs[0], r.outputs[1]);
      // Six int64 elements of 8 bytes.
      EXPECT_EQ(r.outputs[0].size(), 48u);
    }
  }
}

// ---- Failed predictions -----------------------------------------------------------

TestOperator flexOp(std::vector<int32_t> in, std::vector<int32_t> out) {
  TestOperator op;
  op.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::CUSTOM);
  op.custom_code = "FlexRelu6";
  op.inputs = std::move(in);
  op.outputs = std::move(out);
  return op;
}

// in -> FlexRelu6 x4 -> out, int64 [2, 3], except that the third operator's
// output is declared INT32: that operator refuses at predict, after two
// operators have bound their planned buffers and while its input is bound.
std::vector<uint8_t> failsAtPredictModel() {
  TestModel m;
  for (int32_t i = 0; i < 5; ++i) m.tensors.push_back(testTensor({2, 3}, TensorType::INT64, "t" + std::to_string(i)));
  // Tensor 4 changes together with tensor 3, so the types of input and output differ at operator 2
  // alone: INT64 in, INT32 out.
  m.tensors[3].type = m.tensors[4].type = TensorType::INT32;
  m.operators = {flexOp({0}, {1}), flexOp({1}, {2}), flexOp({2}, {3}), flexOp({3}, {4})};
  m.inputs = {0};
  m.outputs = {4};
  return buildTestModel(m);
}
// The index is that of the third operator, counted from 0. Comparing the whole text also proves
// that the first two operators got through.
constexpr const char* kFailText = "DataType missmatch. (idx.2 operator.CUSTOM)";

TEST(FailedPredict, LeavesTensorsAsASuccessfulPassWould) {
  const std::vector<uint8_t> model = failsAtPredictModel();
  for (int32_t mode : {0, 1}) {
    for (int32_t env : {0, 3}) {
      for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " env " + std::to_string(env) + " flags " +
                     std::to_string(flags));
        CountingHooks hooks;
        hooks.quarantine = true;  // no address is reused: stale pointers stay visible
        kavro_instance* inst = nullptr;
        ASSERT_EQ(hooks.create(&inst, model, mode, env, flags), 0);
        // Allocation has to succeed, because the mismatch is meant to surface during the
        // prediction, when buffers are already bound.
        ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0);
        ASSERT_EQ(writeInputs(inst, 1), 0);
        EXPECT_EQ(kavroTFLitePredict(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
        EXPECT_EQ(detail(inst), kFailText);
        // Nothing changed: allocating again succeeds, and fails the same way.
        EXPECT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
        EXPECT_EQ(kavroTFLitePredict(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
        // The same text as before: the second failure must not add its operator suffix to a
        // message that already has one.
        EXPECT_EQ(detail(inst), kFailText);
        // Every planned address is unbound again, as after a finished pass.
        int32_t count = 0;
        kavroTFLiteGetTensorCount(inst, &count);
        for (int32_t t = 0; t < count; ++t) {
          const kavro_tensor& x = inst->tensors[t];
          // Planned memory is shared between tensors and bound while operators run. An address
          // left behind by the failed pass would point at bytes that may belong to another tensor
          // or to an old plan.
          if (x.dsa.planned) {
            EXPECT_EQ(x.data, nullptr) << "tensor " << t;
          }
          // What remains are buffers of the tensor's own. Their pointers must lie in a block that
          // the hooks still count as live, while constants may point into the model bytes.
          if (x.data && !x.data_in_model) {
            EXPECT_TRUE(hooks.holds(x.data, 1)) << "tensor " << t;
          }
        }
        kavroTFLiteDestroy(inst);
        EXPECT_EQ(hooks.foreign_frees, 0);
        EXPECT_TRUE(hooks.live.empty());
      }
    }
  }
}

TEST(FailedPredict, ResizeThenAllocateHandsOutLiveBuffers) {
  const std::vector<uint8_t> model = failsAtPredictModel();
  for (int32_t env : {0, 3}) {
    for (size_t mid : {size_t{0}, size_t{1} << 20}) {
      SCOPED_TRACE("env " + std::to_string(env) + " mid " + std::to_string(mid));
      CountingHooks hooks;
      hooks.quarantine = true;  // no address is reused: stale pointers stay visible
      kavro_instance* inst = nullptr;
      // Memory mode 1 with direct I/O, so both the failed pass and the allocation after the resize
      // work on planned buffers.
      ASSERT_EQ(hooks.create(&inst, model, 1, env, KAVRO_TFLITE_FLAG_DIRECT_IO), 0);
      // Declared in the loop body next to the instance, so the host memory stays valid until after
      // the destroy call. With mid equal to 0 the MID vector is empty and no scratch call is made.
      std::vector<uint8_t> int_buf(64), mid_buf(mid);
      if (mid) {
        ASSERT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf.data(), 64, mid_buf.data(), mid, nullptr, 0), 0);
      }
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0);
      ASSERT_EQ(writeInputs(inst, 1), 0);
      // Leaves the instance right after a failed pass, the state from which the resize and the new
      // allocation have to recover.
      ASSERT_EQ(kavroTFLitePredict(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
      int32_t input = -1;
      kavroTFLiteGetInputTensorIndex(inst, &input, 0);
      const int32_t shape[2] = {2, 3};  // the same shape is enough
      ASSERT_EQ(kavroTFLiteResizeInputTensor(inst, 0, shape, 2), 0);
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
      // Every buffer the host can be handed is live memory: the instance's,
      // the host's MID buffer or the model's own bytes.
      auto within = [](const void* p, size_t n, const uint8_t* base, size_t size) {
        const uint8_t* q = static_cast<const uint8_t*>(p);
        return q >= base && q + n <= base + size;
      };
      int32_t count = 0;
      kavroTFLiteGetTensorCount(inst, &count);
      for (int32_t t = 0; t < count; ++t) {
        void* buffer = nullptr;
        ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, t), 0);
        // A null answer is allowed: it hands the host nothing that could be stale.
        if (!buffer) continue;
        const size_t bytes = tensorBytes(inst, t);
        EXPECT_TRUE(hooks.holds(buffer, bytes) || within(buffer, bytes, mid_buf.data(), mid_buf.size()) ||
                    within(buffer, bytes, model.data(), model.size()))
            << "tensor " << t << " answers memory that is not live";
      }
      void* buffer = nullptr;
      ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, input), 0);
      ASSERT_NE(buffer, nullptr);
      // Writes the whole input as a host would, so the buffer must be usable over its full length
      // and not just at its start.
      memset(buffer, 0x11, tensorBytes(inst, input));
      kavroTFLiteDestroy(inst);
      EXPECT_EQ(hooks.foreign_frees, 0);
      EXPECT_TRUE(hooks.live.empty());
    }
  }
}

// ---- Forwarded constants after a resize -----------------------------------------

TestOperator shapeOp(int32_t in, int32_t out) {
  // The output depends on the input's shape and not on its values, so the engine can compute it
  // ahead of the prediction. A resize must then make it compute the result again.
  TestOperator op;
  op.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::SHAPE);
  op.inputs = {in};
  op.outputs = {out};
  op.options_type = tflite::BuiltinOptions::ShapeOptions;
  op.options = [](flatbuffers::FlatBufferBuilder& b) {
    return tflite::CreateShapeOptions(b, TensorType::INT32).Union();
  };
  return op;
}

TEST(ConstantForwarding, ShapeFollowsEveryResize) {
  TestModel m;
  m.tensors = {testTensor({2, 3}, TensorType::FLOAT32, "in"), testTensor({2}, TensorType::INT32, "shape")};
  m.operators = {shapeOp(0, 1)};
  m.inputs = {0};
  m.outputs = {1};
  const std::vector<uint8_t> model = buildTestModel(m);
  // The rank goes 2, 4, 1, 2, 4, so the output takes 8, 16, 4, 8 and 16 bytes. It has to grow,
  // shrink and return to an earlier shape, and a result kept from the step before would be wrong
  // in each case.
  const std::vector<std::vector<int32_t>> shapes = {{2, 3}, {1, 2, 3, 4}, {5}, {2, 3}, {4, 1, 2, 2}};
  for (int32_t mode : {0, 1}) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " flags " + std::to_string(flags));
      CountingHooks hooks;
      hooks.quarantine = true;  // no address is reused: stale pointers stay visible
      kavro_instance* inst = nullptr;
      ASSERT_EQ(hooks.create(&inst, model, mode, 0, flags), 0);
      // The shapes run through one instance on purpose, because a fresh one for each shape would
      // have no old constant to replace.
      for (const auto& s : shapes) {
        ASSERT_EQ(kavroTFLiteResizeInputTensor(inst, 0, s.data(), static_cast<uint32_t>(s.size())), 0);
        ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
        ASSERT_EQ(writeInputs(inst, 3), 0);
        ASSERT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
        void* data = nullptr;
        ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &data, 1), 0);
        // The whole new length must be in a live block, which comes before reading it. After the
        // step from [2, 3] to [1, 2, 3, 4] a buffer kept at 8 bytes would be too small for the 16
        // needed.
        ASSERT_TRUE(hooks.holds(data, s.size() * sizeof(int32_t)));
        const int32_t* v = static_cast<const int32_t*>(data);
        // The output of SHAPE is the list of input dimensions, so it must equal the shape that was
        // just set.
        EXPECT_EQ(std::vector<int32_t>(v, v + s.size()), s);
        EXPECT_EQ(tensorBytes(inst, 1), s.size() * sizeof(int32_t));
      }
      kavroTFLiteDestroy(inst);
      EXPECT_EQ(hooks.foreign_frees, 0);
      EXPECT_TRUE(hooks.live.empty());
    }
  }
}

// ---- Graph order --------------------------------------------------------------------

TestModel chain(int32_t tensors, std::vector<TestOperator> ops, std::vector<int32_t> outputs) {
  // Tensor 0 is the graph input, and the caller decides on the operators and outputs. Nothing is
  // checked here, so that the tests can also build graphs with a broken order.
  TestModel m;
  for (int32_t i = 0; i < tensors; ++i)
    m.tensors.push_back(testTensor({2, 3}, TensorType::INT64, "t" + std::to_string(i)));
  m.operators = std::move(ops);
  m.inputs = {0};
  m.outputs = std::move(outputs);
  return m;
}

TEST(GraphOrder, IsCheckedAtCreate) {
  TestModel constant_written = chain(3, {flexOp({0}, {1}), flexOp({1}, {2})}, {2});
  // 48 bytes fill the INT64 [2, 3] tensor. Having data makes it a constant, although operator 1
  // also writes it.
  constant_written.tensors[2].data = std::vector<uint8_t>(48);
  struct Case {
    const char* what;
    std::vector<uint8_t> model;
    const char* text;  // null: accepted
  };
  // Two rules show in the texts. A tensor with two writers is reported before an operator reading
  // its own output, as the case with both problems proves. A graph input counts as already holding
  // data, just like a constant. Operators are checked in list order, so a tensor written later
  // gives the same message as one that is not written at all.
  const Case cases[] = {
      {"reviewed: node 14 reads and writes tensor 52", readFixture("operator_reads_own_output.tflite"),
       "operator 14 reads its own output tensor 52"},
      {"reviewed: QUANTIZE reads its own output", readFixture("failed_predict_resize_directio.tflite"),
       "operator 0 reads its own output tensor 38"},
      {"reviewed: node 17 writes a bias constant", readFixture("failed_predict_then_destroy.tflite"),
       "operator 17 writes tensor 23, which already holds data"},
      {"reviewed: node 14 writes a weight constant", readFixture("failed_predict_then_destroy_2.tflite"),
       "operator 14 writes tensor 20, which already holds data"},
      {"operators out of order", buildTestModel(chain(3, {flexOp({1}, {2}), flexOp({0}, {1})}, {2})),
       "operator 0 reads tensor 1 before any operator writes it"},
      {"a tensor no operator writes", buildTestModel(chain(3, {flexOp({1}, {2})}, {2})),
       "operator 0 reads tensor 1 before any operator writes it"},
      {"two writers", buildTestModel(chain(3, {flexOp({0}, {1}), flexOp({0}, {1})}, {1})),
       "model: tensor 1 is written by two operators"},
      {"a graph input written", buildTestModel(chain(2, {flexOp({0}, {1}), flexOp({1}, {0})}, {1})),
       "operator 1 writes tensor 0, which already holds data"},
      {"a constant written", buildTestModel(constant_written), "operator 1 writes tensor 2, which already holds data"},
      {"reads its own output, also written before", buildTestModel(chain(2, {flexOp({0}, {1}), flexOp({1}, {1})}, {1})),
       "model: tensor 1 is written by two operators"},
      {"reads its own output", buildTestModel(chain(3, {flexOp({0}, {1}), flexOp({2}, {2})}, {1, 2})),
       "operator 1 reads its own output tensor 2"},
      {"in order", buildTestModel(chain(3, {flexOp({0}, {1}), flexOp({1}, {2})}, {2})), nullptr},
      {"a committed classifier", readTestModel("mobilenet_v2_tiny_int8.tflite"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fixture or model file that could not be read comes back empty and would otherwise be
    // refused for the wrong reason.
    ASSERT_FALSE(c.model.empty());
    for (int32_t mode : {0, 1}) {
      CountingHooks hooks;
      hooks.quarantine = true;  // no address is reused: stale pointers stay visible
      kavro_instance* inst = nullptr;
      const int32_t s = hooks.create(&inst, c.model, mode);
      if (c.text) {
        EXPECT_EQ(s, KAVRO_TFLITE_STATUS_INVALID_MODEL);
        EXPECT_EQ(createDetail(), c.text);
        // The caller must not receive a half-built instance, which is also why the text comes from
        // createDetail and not from detail.
        EXPECT_EQ(inst, nullptr);
      } else {
        EXPECT_EQ(s, 0) << createDetail();
        kavroTFLiteDestroy(inst);
      }
      // Applies to refused models as well: what the create call had allocated by then must have
      // been given back.
      EXPECT_EQ(hooks.foreign_frees, 0);
      EXPECT_TRUE(hooks.live.empty());
    }
  }
}

// ---- Graph inputs and outputs without an element size ------------------------------

TEST(GraphIo, TypesWithoutAnElementSizeAreRefusedAtAllocation) {
  // Just the type of the graph input changes, so the refusal can be tied to that tensor. The
  // STRING case does the same to the output.
  TestModel int16_in = chain(2, {flexOp({0}, {1})}, {1});
  int16_in.tensors[0].type = TensorType::INT16;
  TestModel string_out = chain(2, {flexOp({0}, {1})}, {1});
  string_out.tensors[1].type = TensorType::STRING;
  struct Case {
    const char* what;
    std::vector<uint8_t> model;
    const char* text;
  };
  const Case cases[] = {
      {"reviewed: FLOAT16 classifier input", readFixture("float16_graph_input.tflite"),
       "graph input tensor 0 has type FLOAT16, which is not supported."},
      {"INT16 input", buildTestModel(int16_in), "graph input tensor 0 has type INT16, which is not supported."},
      {"STRING output", buildTestModel(string_out), "graph output tensor 1 has type STRING, which is not supported."},
  };
  for (const Case& c : cases) {
    for (int32_t mode : {0, 1}) {
      for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
        SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode) + " flags " + std::to_string(flags));
        CountingHooks hooks;
        hooks.quarantine = true;  // no address is reused: stale pointers stay visible
        kavro_instance* inst = nullptr;
        // Creation accepts these types, and the refusal comes with the allocation, where a buffer
        // size is needed.
        ASSERT_EQ(hooks.create(&inst, c.model, mode, 0, flags), 0) << createDetail();
        EXPECT_EQ(kavroTFLiteAllocateTensors(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
        EXPECT_EQ(detail(inst), c.text);
        // The buffer query allocates first and hands out nothing.
        void* buffer = reinterpret_cast<void*>(1);
        EXPECT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, 0), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
        // The starting value 1 is no real address. Finding it unchanged shows that the refused
        // query did not write to the caller's pointer.
        EXPECT_EQ(buffer, reinterpret_cast<void*>(1));
        kavroTFLiteDestroy(inst);
        EXPECT_EQ(hooks.foreign_frees, 0);
        EXPECT_TRUE(hooks.live.empty());
      }
    }
  }
}

// ---- The allocation bound ---------------------------------------------------------

TEST(AllocationBound, InferredShapesNeverMakeHugeBuffers) {
  // A 1,456-byte model whose input is declared [8000000, 0, 0, 4] against a
  // [1, 8, 8, 4] operand of MINIMUM: the zero-sized dimensions broadcast to
  // zero, and the model runs to an empty output in every configuration
  // without taking gigabytes.
  const std::vector<uint8_t> model = readFixture("zero_dim_broadcast.tflite");
  ASSERT_FALSE(model.empty());
  for (int32_t mode : {0, 1}) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " flags " + std::to_string(flags));
      CountingHooks hooks;
      hooks.quarantine = true;  // no address is reused: stale pointers stay visible
      kavro_instance* inst = nullptr;
      ASSERT_EQ(hooks.create(&inst, model, mode, 0, flags), 0) << createDetail();
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
      int32_t output = -1;
      kavroTFLiteGetOutputTensorIndex(inst, &output, 0);
      // 8000000 * 0 * 0 * 4 is 0. If the zeros were stretched to the operand's 8 instead, the
      // output would have 8000000 * 8 * 8 * 4 = 2,048,000,000 elements.
      EXPECT_EQ(tensorBytes(inst, output), 0u);
      ASSERT_EQ(writeInputs(inst, 5), 0);
      EXPECT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
      EXPECT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
      // 64 MiB is far above what this small model needs and far below the gigabytes of a wrongly
      // inferred shape. The peak also catches a large block that was freed again at once.
      EXPECT_LT(hooks.peak_bytes, size_t{64} << 20);
      kavroTFLiteDestroy(inst);
      EXPECT_TRUE(hooks.live.empty());
    }
  }
  // 600,000,000 float elements fit the element count but not the bytes a
  // tensor may have: refused in either mode before any buffer is given.
  TestModel big = chain(2, {shapeOp(0, 1)}, {1});
  // Four bytes per element make 2,400,000,000 bytes, above the limit of 2,147,483,647, while the
  // element count alone is below it. The limit must therefore be tested on the product with the
  // element size.
  big.tensors[0] = testTensor({600000000}, TensorType::FLOAT32, "in");
  big.tensors[1] = testTensor({1}, TensorType::INT32, "out");
  const std::vector<uint8_t> big_model = buildTestModel(big);
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    CountingHooks hooks;
    hooks.quarantine = true;  // no address is reused: stale pointers stay visible
    kavro_instance* inst = nullptr;
    ASSERT_EQ(hooks.create(&inst, big_model, mode), 0) << createDetail();
    EXPECT_EQ(kavroTFLiteAllocateTensors(inst), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
    EXPECT_EQ(detail(inst), "tensor 0 needs more than 2147483647 bytes");
    // The peak shows that the request was turned down before the memory was taken, and not after a
    // failed or reverted allocation.
    EXPECT_LT(hooks.peak_bytes, size_t{64} << 20);
    kavroTFLiteDestroy(inst);
    EXPECT_TRUE(hooks.live.empty());
  }
}

// ---- Error decoration -------------------------------------------------------------

TEST(ErrorText, ARepeatedFailureIsDecoratedOnce) {
  // An int32 ADD with a fused RELU fails with -7 and writes no message.
  TestModel m;
  m.tensors = {testTensor({4}, TensorType::INT32, "a"), testTensor({4}, TensorType::INT32, "b"),
               testTensor({4}, TensorType::INT32, "sum")};
  TestOperator add;
  add.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::ADD);
  add.inputs = {0, 1};
  add.outputs = {2};
  add.options_type = tflite::BuiltinOptions::AddOptions;
  // The fused RELU is what makes this ADD unsupported. The two operands have the same shape and
  // type, so nothing else stands in its way.
  add.options = [](flatbuffers::FlatBufferBuilder& b) {
    return tflite::CreateAddOptions(b, tflite::ActivationFunctionType::RELU).Union();
  };
  m.operators = {add};
  m.inputs = {0, 1};
  m.outputs = {2};
  const std::vector<uint8_t> model = buildTestModel(m);
  for (int32_t mode : {0, 1}) {
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, model.data(), model.size(), nullptr, nullptr, nullptr, nullptr, 0, mode, 0), 0);
    // Repeated many times because a suffix added to the text of the previous call would make the
    // message longer with each round.
    for (int call = 0; call < 20; ++call) {
      ASSERT_EQ(kavroTFLitePredict(inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR);
      // The text starts with a space because the suffix follows an empty message.
      EXPECT_EQ(detail(inst), " (idx.0 operator.ADD)") << "call " << call;
    }
    // A new message is decorated on its own, once.
    const int32_t bad[1] = {5};
    ASSERT_EQ(kavroTFLiteResizeInputTensor(inst, 0, bad, 1), 0);
    EXPECT_EQ(kavroTFLiteAllocateTensors(inst), KAVRO_TFLITE_STATUS_INVALID_MODEL);
    // Kept as a copy, so the text of the second refusal can be compared with it after the instance
    // has run the allocation again.
    const std::string refused = detail(inst);
    EXPECT_EQ(refused, "Eltwise shape mismatch between input1 and input2 (idx.0 operator.ADD)");
    EXPECT_EQ(kavroTFLiteAllocateTensors(inst), KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_EQ(detail(inst), refused);
    kavroTFLiteDestroy(inst);
  }
}

}  // namespace
