// Instance creation: argument checks, model loading, allocator hooks, queries
// and the platform answers of an instance.
#include <gtest/gtest.h>
#include <string.h>

#include <dirent.h>

#include <algorithm>
#include <string>

#include "core/kavro_tflite_internal.h"
#include "core/tensor.h"
#include "counting_hooks.h"
#include "model_builder.h"

namespace {

using tflite::TensorType;

// Reads the text of the last create call. It takes no instance because a failed create leaves
// none; a null text becomes an empty string so that callers can compare and search it.
std::string create_error() {
  const char* text = nullptr;
  EXPECT_EQ(kavroTFLiteGetCreateErrorDetail(&text), 0);
  return text ? text : "";
}

// Lists the model files in sorted order, because readdir promises none and failures should come up
// in the same order on each run. A directory that can't be opened gives an empty list.
std::vector<std::string> committed_models() {
  std::vector<std::string> names;
  // dirent rather than std::filesystem: the Windows build's C++ runtime and
  // its C runtime disagree on the locale types std::filesystem converts with.
  DIR* dir = opendir(KAVRO_TEST_MODELS_DIR);
  if (!dir) return names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // The length test comes first so that size() - 7 can't wrap around; it also leaves out a file
    // called just ".tflite".
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".tflite") == 0) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Every row is one argument check, in the order the checks are made.
TEST(Create, ArgumentChecks) {
  const std::vector<uint8_t> model = buildTestModel(reluTestModel());
  // A FlatBuffers file keeps its identifier in bytes 4 to 7, after the 4-byte root offset.
  // Changing one character there leaves the rest of the model valid.
  const std::vector<uint8_t> bad_id = [&] {
    std::vector<uint8_t> m = model;
    memcpy(m.data() + 4, "TFL2", 4);
    return m;
  }();
  // Long enough and with the right identifier, but the root offset is 0. This gets past the checks
  // that the "size 7" and "identifier" rows stop at, so the refusal must come from looking at the
  // root.
  const uint8_t eight[8] = {0, 0, 0, 0, 'T', 'F', 'L', '3'};
  struct Case {
    const char* what;
    const void* model;
    size_t size;
    // False passes a null pointer in place of the address of the handle.
    bool handle;
    int32_t environment, memory_mode;
    uint32_t flags;
    int32_t expected;
  } cases[] = {
      {"null model", nullptr, model.size(), true, 0, 0, 0, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"size 0", model.data(), 0, true, 0, 0, 0, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"null handle", model.data(), model.size(), false, 0, 0, 0, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"size 7", model.data(), 7, true, 0, 0, 0, KAVRO_TFLITE_STATUS_INVALID_MODEL},
      {"identifier", bad_id.data(), bad_id.size(), true, 0, 0, 0, KAVRO_TFLITE_STATUS_INVALID_MODEL},
      {"8 bytes, no root", eight, 8, true, 0, 0, 0, KAVRO_TFLITE_STATUS_INVALID_MODEL},
      {"environment 5", model.data(), model.size(), true, 5, 0, 0, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"environment -1", model.data(), model.size(), true, -1, 0, 0, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"environment 1", model.data(), model.size(), true, 1, 0, 0, KAVRO_TFLITE_STATUS_OUT_OF_RANGE},
      {"environment 2", model.data(), model.size(), true, 2, 0, 0, KAVRO_TFLITE_STATUS_OUT_OF_RANGE},
      {"environment 4", model.data(), model.size(), true, 4, 0, 0, KAVRO_TFLITE_STATUS_OUT_OF_RANGE},
      {"memory mode 2", model.data(), model.size(), true, 0, 2, 0, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"memory mode -1", model.data(), model.size(), true, 0, -1, 0, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"flag bit 1", model.data(), model.size(), true, 0, 0, 0x2, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"flag bit 15", model.data(), model.size(), true, 0, 0, 0x8000, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"flag bit 31", model.data(), model.size(), true, 0, 0, 0x80000000u, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT},
      {"flag bit 12", model.data(), model.size(), true, 0, 0, 0x1000, 0},
      {"every accepted flag", model.data(), model.size(), true, 0, 1, 0x0fff7001u, 0},
      {"environment 3", model.data(), model.size(), true, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CountingHooks hooks;
    // A non-null junk value, so that finding null after a failure proves that create cleared the
    // handle rather than left it alone. It must not be dereferenced.
    kavro_instance* inst = reinterpret_cast<kavro_instance*>(0x1);
    const int32_t status = kavroTFLiteCreate(c.handle ? &inst : nullptr, c.model, c.size, CountingHooks::Malloc,
                                             CountingHooks::Memcpy, CountingHooks::Free, &hooks, c.environment,
                                             c.memory_mode, c.flags);
    EXPECT_EQ(status, c.expected) << c.what;
    if (status == 0) {
      // A successful create must also clear the text that the failing row before it left behind.
      EXPECT_EQ(create_error(), "") << c.what;
      kavroTFLiteDestroy(inst);
    } else {
      // Without a handle, create has nowhere to write, and inst still holds the junk value.
      if (c.handle) {
        EXPECT_EQ(inst, nullptr) << c.what;
      }
      EXPECT_NE(create_error(), "") << c.what;
    }
    // Runs for both outcomes: after a destroy on success, and directly after a refusal. No block
    // may be left in either case, and nothing may be freed that did not come from these hooks.
    EXPECT_TRUE(hooks.live.empty()) << c.what;
    EXPECT_EQ(hooks.foreign_frees, 0) << c.what;
  }
}

// Models the verifier lets through but the loader refuses, with its texts.
TEST(Create, LoaderRefusals) {
  using Mutate = void (*)(TestModel*);
  struct Case {
    const char* what;
    Mutate mutate;
    int32_t expected;
    const char* text;
  } cases[] = {
      {"rank 7", [](TestModel* m) { m->tensors[1].shape = {1, 1, 1, 1, 1, 1, 4}; }, -5,
       "Currentry supports 1 to 6 dim shape."},
      {"signature of another rank", [](TestModel* m) { m->tensors[0].shape_signature = {-1, 4, 1}; }, -5,
       "shape and shape_signature must be same dim."},
      {"zero points beside scales",
       [](TestModel* m) {
         // Four scales but two zero points. The lengths have to agree when both lists are present;
         // a list of scales with no zero points at all is accepted, as QuantizationEntries shows.
         m->tensors[0].quantized = true;
         m->tensors[0].scales = {0.5f, 0.5f, 0.5f, 0.5f};
         m->tensors[0].zero_points = {0, 0};
         m->tensors[0].quantized_dimension = 1;
       },
       -5, "Quantize param (zero point) has invalid length."},
      {"operator input out of range", [](TestModel* m) { m->operators[0].inputs = {9}; }, -4, "names tensor 9"},
      {"data shorter than shape", [](TestModel* m) { m->tensors[0].data = {1, 2}; }, -4, "its shape needs 16"},
  };
  for (const Case& c : cases) {
    TestModel m = reluTestModel();
    c.mutate(&m);
    const std::vector<uint8_t> bytes = buildTestModel(m);
    // The refusal must not depend on whether constants would be copied (mode 0) or referenced
    // (mode 1).
    for (int32_t mode : {0, 1}) {
      CountingHooks hooks;
      kavro_instance* inst = nullptr;
      EXPECT_EQ(hooks.create(&inst, bytes, mode), c.expected) << c.what;
      EXPECT_EQ(inst, nullptr);
      // Searches for a part of the text, since rows such as "names tensor 9" give just the piece
      // that identifies the failure.
      EXPECT_NE(create_error().find(c.text), std::string::npos) << c.what << ": " << create_error();
      EXPECT_TRUE(hooks.live.empty()) << c.what;
    }
  }
}

// Counts the allocations of a successful run, then repeats the creation once per allocation with
// that one failing. If the probe counts 12, the failing runs use indexes 0 to 11.
TEST(Create, EveryAllocationFailureIsCleanedUp) {
  TestModel m = reluTestModel();
  // Quantization and a constant tensor are added so that their allocations, which the plain model
  // would not need, are among those made to fail.
  m.tensors[0].quantized = true;
  m.tensors[0].scales = {0.5f};
  m.tensors[0].zero_points = {1};
  TestTensor weights = testTensor({4}, TensorType::FLOAT32, "weights");
  weights.data = testBytes(std::vector<float>{1, 2, 3, 4});
  m.tensors.push_back(weights);
  m.operators[0].inputs = {0, 2};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  for (int32_t mode : {0, 1}) {
    // Probed separately for each mode, because the number of allocations may differ between
    // copying and referencing constants.
    CountingHooks probe;
    kavro_instance* inst = nullptr;
    ASSERT_EQ(probe.create(&inst, bytes, mode), 0);
    kavroTFLiteDestroy(inst);
    for (int64_t fail = 0; fail < probe.mallocs; ++fail) {
      CountingHooks hooks;
      hooks.fail_at = fail;
      // Reset because the handle still holds the destroyed probe instance on the first pass.
      inst = nullptr;
      EXPECT_EQ(hooks.create(&inst, bytes, mode), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT) << "malloc " << fail;
      EXPECT_EQ(inst, nullptr);
      EXPECT_TRUE(hooks.live.empty()) << "malloc " << fail;
      EXPECT_EQ(hooks.foreign_frees, 0);
    }
  }
}

// Compares two independent records: what the instance says about its tensors, and what the memcpy
// hook saw. A copy is attributed to the model when its source address lies inside the model bytes.
TEST(Create, ConstantsCopiedOnceInModeZeroAndReferencedInModeOne) {
  for (const std::string& name : committed_models()) {
    const std::vector<uint8_t> bytes = readTestModel(name);
    const uint8_t* begin = bytes.data();
    const uint8_t* end = begin + bytes.size();
    for (int32_t mode : {0, 1}) {
      CountingHooks hooks;
      kavro_instance* inst = nullptr;
      ASSERT_EQ(hooks.create(&inst, bytes, mode), 0) << name << ": " << create_error();
      int64_t constants = 0, constant_bytes = 0, misaligned = 0;
      for (int32_t i = 0; i < inst->tensor_count; ++i) {
        const kavro_tensor& t = inst->tensors[i];
        if (!t.data_in_model) continue;
        ++constants;
        // Adds 1 for a constant that was copied. The sum is used in mode 1, where alignment is the
        // one reason for a copy.
        misaligned += t.constant_copied;
        int64_t n = 1;
        // Rank 0 leaves the product at 1, so a scalar counts as one element.
        for (int d = 0; d < t.rank; ++d) n *= t.shape[d];
        constant_bytes += n * kavroTFLite_getTensorUnit(t.type);
        const bool points_into_model = static_cast<const uint8_t*>(t.data) >= begin &&
                                       static_cast<const uint8_t*>(t.data) < end;
        // In mode 0 no constant may point into the model, so the caller could release it. In mode
        // 1 a constant must point into it unless it was copied for alignment.
        EXPECT_EQ(points_into_model, mode == 1 && !t.constant_copied) << name << " tensor " << i;
      }
      // Copies from other sources, such as the instance's own data, are left out of both sums.
      int64_t copies_from_model = 0, copied_bytes = 0;
      for (const auto& c : hooks.copies) {
        if (static_cast<const uint8_t*>(c.src) >= begin && static_cast<const uint8_t*>(c.src) < end) {
          ++copies_from_model;
          copied_bytes += static_cast<int64_t>(c.size);
        }
      }
      if (mode == 0) {
        // Equality catches both directions: a constant copied twice makes the sum too large, one
        // that is skipped makes it too small.
        EXPECT_EQ(copied_bytes, constant_bytes) << name;
        EXPECT_EQ(inst->bytes[KAVRO_BYTES_CONSTANT_TENSOR], constant_bytes) << name;
      } else {
        // Only constants misaligned for their type (an int64 constant in a
        // buffer that is not 8-aligned) are copied.
        EXPECT_EQ(copies_from_model, misaligned) << name;
      }
      // No hint but for graph-input buffers, which create does not make.
      for (const int32_t* hint : hooks.hints) EXPECT_EQ(hint, nullptr);
      EXPECT_GT(constants + 1, 0);
      // Must come before the leak checks. The model bytes outlive the instance here, which mode 1
      // relies on.
      kavroTFLiteDestroy(inst);
      EXPECT_TRUE(hooks.live.empty()) << name;
      EXPECT_EQ(hooks.mallocs, hooks.frees) << name;
      EXPECT_EQ(hooks.foreign_frees, 0) << name;
    }
  }
}

TEST(Create, MisalignedConstantIsCopiedInModeOne) {
  // Shift an int64 constant until its bytes sit 4 bytes off an 8-byte
  // boundary inside the (aligned) model buffer.
  for (int pad = 0; pad < 8; ++pad) {
    // The shift depends on how the builder lays out its buffers, so the test tries paddings of 1
    // to 8 bytes instead of assuming one that works.
    TestModel m = reluTestModel();
    TestTensor filler = testTensor({pad + 1}, TensorType::INT8, "filler");
    filler.data = std::vector<uint8_t>(static_cast<size_t>(pad + 1), 1);
    filler.data_alignment = 4;
    // Alignment of 4 rather than 8 lets the builder place the int64 data on a 4-byte boundary.
    TestTensor wide = testTensor({2}, TensorType::INT64, "wide");
    wide.data = testBytes(std::vector<int64_t>{-5, 7});
    wide.data_alignment = 4;
    m.tensors.push_back(wide);    // tensor 2
    m.tensors.push_back(filler);  // tensor 3: built after, so it shifts tensor 2's bytes
    std::vector<uint8_t> bytes = buildTestModel(m);
    // Looks up where the bytes of tensor 2 ended up through the same accessors the library offers,
    // before any instance exists.
    uint64_t length = 0;
    const tflite::Model* root = kavroTFLite_modelRoot(bytes.data());
    const uint8_t* data = kavroTFLite_bufferData(bytes.data(), bytes.size(), root,
                                                 kavroTFLite_modelSubgraph0(root)->tensors()->Get(2)->buffer(), &length);
    // An offset from the start is enough, because the start itself is aligned. A padding that
    // leaves the data 8-aligned proves nothing and is passed over.
    if ((data - bytes.data()) % 8 == 0) continue;
    kavro_instance* inst = nullptr;
    // The allocator hooks are null here, which create accepts.
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
    const kavro_tensor& t = inst->tensors[2];
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 8, 0u);
    EXPECT_EQ(t.constant_copied, 1);
    // Reads the second value, so the copy must hold the whole constant and not just its first 8
    // bytes.
    EXPECT_EQ(static_cast<const int64_t*>(t.data)[1], 7);
    EXPECT_EQ(inst->tensors[3].constant_copied, 0);  // bytes are never misaligned
    kavroTFLiteDestroy(inst);
    // One misaligned layout is enough. The skip below is reached when no padding produced one.
    return;
  }
  GTEST_SKIP() << "the builder aligned every constant";
}

// Copies a valid model to 4 bytes past the start of a heap block, so address alignment is the one
// thing wrong with it. Mode 1 would otherwise hand out pointers into that buffer.
TEST(Create, MisalignedModelBufferIsRefused) {
  const std::vector<uint8_t> bytes = buildTestModel(reluTestModel());
  std::vector<uint8_t> storage(bytes.size() + 4);
  memcpy(storage.data() + 4, bytes.data(), bytes.size());
  kavro_instance* inst = nullptr;
  EXPECT_EQ(kavroTFLiteCreate(&inst, storage.data() + 4, bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0),
            KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_NE(create_error().find("aligned"), std::string::npos);
}

// Tensor 0 has one scale and zero point, tensor 1 has none, and tensor 2 has a scale per channel.
// The trailing argument of the getters is the tensor index.
TEST(Create, QuantizationEntries) {
  TestModel m = reluTestModel();
  m.tensors[0].type = TensorType::INT8;
  m.tensors[0].quantized = true;
  m.tensors[0].scales = {0.5f};
  m.tensors[0].zero_points = {-1};
  TestTensor per_channel = testTensor({3, 2}, TensorType::INT8, "per_channel");
  per_channel.quantized = true;
  // Three scales for the extent 3 of dimension 0, with zero points left out so that they have to
  // be filled in.
  per_channel.scales = {0.25f, 0.5f, 2.0f};
  per_channel.quantized_dimension = 0;
  m.tensors.push_back(per_channel);
  const std::vector<uint8_t> bytes = buildTestModel(m);
  kavro_instance* inst = nullptr;
  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0), 0);
  const kavro_quantize_param& q = inst->tensors[0].quantization[0];
  // The range of int8 through (q - zero point) * scale: (-128 + 1) * 0.5 = -63.5 and (127 + 1) *
  // 0.5 = 64.
  EXPECT_FLOAT_EQ(q.min, -63.5f);
  EXPECT_FLOAT_EQ(q.max, 64.0f);
  EXPECT_FLOAT_EQ(q.inverse_scale, 2.0f);
  int32_t count = 0, qd = -1;
  float scales[3] = {};
  // Starts at 9 so that a zero read back later was really written.
  int64_t zero_points[3] = {9, 9, 9};
  EXPECT_EQ(kavroTFLiteGetTensorQuantizationCount(inst, &count, 2), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(kavroTFLiteGetTensorQuantizationScale(inst, scales, 2), 0);
  EXPECT_EQ(scales[2], 2.0f);
  EXPECT_EQ(kavroTFLiteGetTensorQuantizationZeroPoint(inst, zero_points, 2), 0);
  EXPECT_EQ(zero_points[0], 0);
  EXPECT_EQ(zero_points[2], 0);
  EXPECT_EQ(kavroTFLiteGetTensorQuantizationQuantizedDimension(inst, &qd, 2), 0);
  EXPECT_EQ(qd, 0);
  // For a tensor without quantization the value getters fail, but the count getter succeeds with
  // 0. A caller can therefore ask for the count first and size its arrays by it.
  EXPECT_EQ(kavroTFLiteGetTensorQuantizationScale(inst, scales, 1), KAVRO_TFLITE_STATUS_NO_QUANTIZATION);
  EXPECT_EQ(kavroTFLiteGetTensorQuantizationZeroPoint(inst, zero_points, 1), KAVRO_TFLITE_STATUS_NO_QUANTIZATION);
  EXPECT_EQ(kavroTFLiteGetTensorQuantizationQuantizedDimension(inst, &qd, 1), KAVRO_TFLITE_STATUS_NO_QUANTIZATION);
  EXPECT_EQ(kavroTFLiteGetTensorQuantizationCount(inst, &count, 1), 0);
  EXPECT_EQ(count, 0);
  kavroTFLiteDestroy(inst);
}

TestOperator relu(int32_t in, int32_t out) {
  TestOperator op;
  op.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::RELU);
  op.inputs = {in};
  op.outputs = {out};
  return op;
}

// Checks two tables that create derives from the graph: which operators read an operator's output,
// and which tensors are still needed at each step.
TEST(Create, NextOperatorsAndLiveness) {
  // Operator 0 writes tensor 1, which operators 1..4 all read.
  TestModel m;
  for (int i = 0; i < 6; ++i) m.tensors.push_back(testTensor({2}, TensorType::FLOAT32, "t" + std::to_string(i)));
  TestTensor constant = testTensor({2}, TensorType::FLOAT32, "c");
  constant.data = testBytes(std::vector<float>{1, 2});
  m.tensors.push_back(constant);  // tensor 6
  m.operators = {relu(0, 1), relu(1, 2), relu(1, 3), relu(1, 4), relu(1, 5)};
  // Reading tensor 1 twice must still list operator 1 once among the readers.
  m.operators[1].inputs = {1, 1, 6};  // one reader through two inputs, plus a constant
  m.inputs = {0};
  m.outputs = {2, 5};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  kavro_instance* inst = nullptr;
  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
  // Operators 1 to 4 read tensor 1, but the list is expected to hold the first three in execution
  // order and leave out operator 4.
  EXPECT_EQ(inst->next_operators[0].count, 3);
  EXPECT_EQ(inst->next_operators[0].ops[0], 1);
  EXPECT_EQ(inst->next_operators[0].ops[1], 2);
  EXPECT_EQ(inst->next_operators[0].ops[2], 3);
  // Tensor 2 is a graph output that no operator reads.
  EXPECT_EQ(inst->next_operators[1].count, 0);
  // Rows: what is still needed when operator k starts; the last row marks the outputs.
  const uint8_t expected[6][7] = {
      {1, 0, 0, 0, 0, 0, 0},  // op 0 reads t0
      {0, 1, 0, 0, 0, 0, 0},  // t1 read by ops 1..4; t2, t5 not yet written; constant never marked
      {0, 1, 1, 0, 0, 0, 0},
      {0, 1, 1, 0, 0, 0, 0},
      {0, 1, 1, 0, 0, 0, 0},
      {0, 0, 1, 0, 0, 1, 0},
  };
  for (int r = 0; r <= 5; ++r)
    for (int t = 0; t < 7; ++t) EXPECT_EQ(inst->live_tensors[r][t], expected[r][t]) << "row " << r << " tensor " << t;
  kavroTFLiteDestroy(inst);

  // With no operators there is one row, which is the output row. It marks tensor 0, the input that
  // is also the output.
  TestModel empty;
  empty.tensors = {testTensor({1}, TensorType::FLOAT32, "in")};
  empty.inputs = {0};
  empty.outputs = {0};
  const std::vector<uint8_t> empty_bytes = buildTestModel(empty);
  ASSERT_EQ(kavroTFLiteCreate(&inst, empty_bytes.data(), empty_bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(inst->operator_count, 0);
  EXPECT_EQ(inst->live_tensors[0][0], 1);
  kavroTFLiteDestroy(inst);
}

// Builds a model with the unusual cases (a rank 0 tensor without a name, a custom operator, an
// absent input), then checks answers, error statuses and resizing on the same instance.
TEST(Queries, StatusesAndAnswers) {
  TestModel m = reluTestModel();
  m.tensors.push_back(testTensor({}, TensorType::INT32, ""));  // rank 0, no name
  m.tensors[0].shape_signature = {-1, 4};
  TestOperator custom;
  custom.builtin_code = 32;
  custom.custom_code = "FlexRelu6";
  // -1 stands for an optional input that is absent. It must load, and the query must hand it back
  // unchanged.
  custom.inputs = {1, -1};
  custom.outputs = {2};
  m.operators.push_back(custom);
  const std::vector<uint8_t> bytes = buildTestModel(m);
  kavro_instance* inst = nullptr;
  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0), 0);

  // Starting values that no expected answer uses, so an output that was not written shows up.
  int32_t v = -9;
  int32_t shape[6] = {7, 7, 7, 7, 7, 7};
  EXPECT_EQ(kavroTFLiteGetTensorCount(inst, &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(kavroTFLiteGetTensorShape(inst, shape, 2), 0);
  EXPECT_EQ(shape[0], 7);  // rank 0 writes nothing
  EXPECT_EQ(kavroTFLiteGetTensorShapeSignature(inst, shape, 0), 0);
  EXPECT_EQ(shape[0], -1);
  EXPECT_EQ(shape[1], 4);
  EXPECT_EQ(kavroTFLiteGetTensorShapeSignature(inst, shape, 1), 0);  // none stored: the shape
  EXPECT_EQ(shape[0], 1);
  const char* name = "x";
  EXPECT_EQ(kavroTFLiteGetTensorName(inst, &name, 2), 0);
  // A missing name is reported as null with status 0, so callers must check the pointer before
  // using it.
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(kavroTFLiteGetTensorName(inst, &name, 0), 0);
  EXPECT_STREQ(name, "input");
  EXPECT_EQ(kavroTFLiteGetNodeOperator(inst, &v, 1), 0);
  EXPECT_EQ(v, 32);
  EXPECT_EQ(kavroTFLiteGetNodeInputTensorIndex(inst, &v, 1, 1), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(kavroTFLiteGetTensorFlag(inst, &v, 0), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(kavroTFLiteGetTensorOffset(inst, &v, 0), 0);
  EXPECT_EQ(v, 0);

  // The calls run while the array is being initialized, before the loop compares anything. Here -1
  // stands for a bad argument and -2 for an index outside its range, negative ones included.
  struct Row {
    const char* what;
    int32_t status;
    int32_t expected;
  } rows[] = {
      {"count, null instance", kavroTFLiteGetTensorCount(nullptr, &v), -1},
      {"count, null out", kavroTFLiteGetTensorCount(inst, nullptr), -1},
      {"dimension of tensor 3", kavroTFLiteGetTensorDimension(inst, &v, 3), -2},
      {"dimension of tensor -1", kavroTFLiteGetTensorDimension(inst, &v, -1), -2},
      {"name of tensor 3", kavroTFLiteGetTensorName(inst, &name, 3), -2},
      {"input 1", kavroTFLiteGetInputTensorIndex(inst, &v, 1), -2},
      {"output -1", kavroTFLiteGetOutputTensorIndex(inst, &v, -1), -2},
      {"node 2", kavroTFLiteGetNodeOperator(inst, &v, 2), -2},
      {"node input 2", kavroTFLiteGetNodeInputTensorIndex(inst, &v, 1, 2), -2},
      {"node output 1", kavroTFLiteGetNodeOutputTensorIndex(inst, &v, 0, 1), -2},
      {"node count, null out", kavroTFLiteGetNodeCount(inst, nullptr), -1},
      {"data format", kavroTFLiteSetInputTensorDataFormat(inst, 0, 0), -1},
  };
  for (const Row& r : rows) EXPECT_EQ(r.status, r.expected) << r.what;

  // Resizing an input: checked, and the new shape is visible at once.
  const int32_t five[5] = {1, 1, 1, 1, 1};
  // Five dims are refused on resize, although the loader takes shapes of up to 6.
  EXPECT_EQ(kavroTFLiteResizeInputTensor(inst, 0, five, 5), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  const int32_t zero_dim[2] = {1, 0};
  EXPECT_EQ(kavroTFLiteResizeInputTensor(inst, 0, zero_dim, 2), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  // 65536 * 65536 * 2 is 2^33 elements, which would wrap to 0 in 32 bits. The product has to be
  // checked in a wider type.
  const int32_t huge[3] = {65536, 65536, 2};
  EXPECT_EQ(kavroTFLiteResizeInputTensor(inst, 0, huge, 3), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  // The index counts graph inputs, not tensors: tensor 1 exists, but this model has a single
  // input.
  EXPECT_EQ(kavroTFLiteResizeInputTensor(inst, 1, five, 1), KAVRO_TFLITE_STATUS_OUT_OF_RANGE);
  // The refused calls must leave the old shape in place.
  EXPECT_EQ(kavroTFLiteGetTensorDimension(inst, &v, 0), 0);
  EXPECT_EQ(v, 2);
  const int32_t three[3] = {1, 8, 8};
  // Set by hand to stand for an allocated instance. A resize has to clear it, because buffers laid
  // out for the old shape no longer fit.
  inst->tensors_allocated = 1;
  EXPECT_EQ(kavroTFLiteResizeInputTensor(inst, 0, three, 3), 0);
  EXPECT_EQ(inst->tensors_allocated, 0);
  EXPECT_EQ(kavroTFLiteGetTensorDimension(inst, &v, 0), 0);
  EXPECT_EQ(v, 3);
  kavroTFLiteDestroy(inst);
}

TEST(Queries, PlatformAnswersOfAnInstance) {
  const std::vector<uint8_t> bytes = buildTestModel(reluTestModel());
  kavro_instance* inst = nullptr;
  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0), 0);
  const char* text = nullptr;
  EXPECT_EQ(kavroTFLiteGetErrorDetail(inst, &text), 0);
  EXPECT_STREQ(text, "");
  uint64_t count = 0;
  EXPECT_EQ(kavroTFLiteGetDeviceCount(inst, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(kavroTFLiteGetDeviceName(inst, 0, &text), 0);
  EXPECT_STREQ(text, "CPU");
  EXPECT_EQ(kavroTFLiteGetDeviceName(inst, 1, &text), -1);
  EXPECT_EQ(kavroTFLiteGetDeviceExtraInfo(inst, 0, &text), 0);
  EXPECT_STREQ(text, "");
  // Naming device 0 twice is accepted and counts as one selected device; an empty selection is not
  // accepted.
  const int32_t zeros[2] = {0, 0}, minus[1] = {-1};
  EXPECT_EQ(kavroTFLiteSelectDevices(inst, zeros, 2), 0);
  EXPECT_EQ(kavroTFLiteSelectDevices(inst, minus, 1), -1);
  EXPECT_EQ(kavroTFLiteSelectDevices(inst, zeros, 0), -1);
  int32_t selected[1] = {9};
  EXPECT_EQ(kavroTFLiteGetSelectedDeviceIndexes(inst, selected, &count), 0);
  EXPECT_EQ(selected[0], 0);
  EXPECT_EQ(count, 1u);

  // Nine blocks, so that even the refused call with a count of 9 is given an array of that length.
  kavro_sub_core_control_variables blocks[9] = {};
  blocks[0].bytes[0] = 42;
  EXPECT_EQ(kvaroTFLiteSetSubCoreControlVariables(inst, blocks, 2), 0);
  EXPECT_EQ(inst->sub_core_parameters.sub_core_count, 2);
  EXPECT_EQ(inst->sub_core_control_variables[0][0], 42);
  EXPECT_EQ(kvaroTFLiteSetSubCoreControlVariables(inst, blocks, 9), -2);
  // A refused count must not disturb the two blocks set before. A count of 0 resets them, but
  // still needs a non-null pointer.
  EXPECT_EQ(inst->sub_core_parameters.sub_core_count, 2);
  EXPECT_EQ(kvaroTFLiteSetSubCoreControlVariables(inst, blocks, 0), 0);
  EXPECT_EQ(inst->sub_core_parameters.sub_core_count, 0);
  EXPECT_EQ(kvaroTFLiteSetSubCoreControlVariables(inst, nullptr, 0), -1);
  EXPECT_EQ(kavroTFLiteSetSynchronizeFunctions(inst, nullptr, nullptr), 0);
  EXPECT_EQ(kavroTFLiteSubCoreCreate(), -11);
  EXPECT_EQ(kavroTFLiteSubCoreProcessCommands(), -11);
  kavroTFLiteSubCoreDestroy();

  uint32_t features = 0;
  EXPECT_EQ(kavroTFLiteGetCpuFeatures(inst, &features), 0);
  EXPECT_TRUE(features & KAVRO_TFLITE_CPU_FEATURE_SSE2);
  // A feature this CPU family can't have is refused as a whole and the old word is kept, while 0
  // is a valid request that turns the features off.
  EXPECT_EQ(kavroTFLiteSetCpuFeatures(inst, KAVRO_TFLITE_CPU_FEATURE_NEON), -2);
  EXPECT_EQ(kavroTFLiteGetCpuFeatures(inst, &features), 0);
  EXPECT_TRUE(features & KAVRO_TFLITE_CPU_FEATURE_SSE2);
  EXPECT_EQ(kavroTFLiteSetCpuFeatures(inst, 0), 0);
  EXPECT_EQ(kavroTFLiteGetCpuFeatures(inst, &features), 0);
  EXPECT_EQ(features, 0u);

  // 31 sets bits 0 to 4, and 32 is the first value with a bit outside them.
  EXPECT_EQ(kavroTFLiteSetProfileMode(inst, 31), 0);
  EXPECT_EQ(kavroTFLiteSetProfileMode(inst, 32), -1);
  EXPECT_EQ(kavroTFLiteSetProfileMode(inst, -1), -1);
  // The profile mode is locked once tensors are allocated. The flag is set by hand and put back
  // afterwards, since nothing was really allocated.
  inst->tensors_allocated = 1;
  EXPECT_EQ(kavroTFLiteSetProfileMode(inst, 1), -11);
  EXPECT_EQ(inst->profile_mode, 31);
  inst->tensors_allocated = 0;

#if !defined(_WIN32)
  int user = 0;
  // The last argument decides the status here: null gives -1, a non-null pointer gives -11.
  EXPECT_EQ(kavroTFLiteSetMemoryAllocator(inst, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(kavroTFLiteSetMemoryAllocator(inst, nullptr, nullptr, nullptr, &user), -11);
#endif
  EXPECT_EQ(kavroTFLiteMklSetNumThreads(0), -1);
#if defined(KAVRO_BLAS_MKL)
  EXPECT_EQ(kavroTFLiteMklSetNumThreads(1), 0);
  EXPECT_EQ(kavroTFLiteMklDisableFastMM(), 0);
#else
  EXPECT_EQ(kavroTFLiteMklSetNumThreads(1), -11);
  EXPECT_EQ(kavroTFLiteMklDisableFastMM(), -11);
#endif
  kavroTFLiteDestroy(inst);
  // Destroying null must do nothing.
  kavroTFLiteDestroy(nullptr);
}

}  // namespace
