// The model buffer is untrusted: whatever its bytes, verification answers -4
// with a text or accepts a model that is safe to read everywhere.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "kavro_tflite.h"
#include "model_builder.h"

namespace {

// Shared entry point of these tests: 0 means accepted, any other status refused. The text buffer
// starts as an empty string, so a caller that asks for the detail gets "" when the verifier writes
// nothing, and RefusesEveryTruncation can tell a silent refusal from an explained one.
int32_t verify(const std::vector<uint8_t>& bytes, std::string* detail = nullptr) {
  char text[256] = "";
  const int32_t status = kavroTFLite_verifyModel(bytes.data(), bytes.size(), text, sizeof text);
  if (detail) *detail = text;
  return status;
}

// Overwrites four bytes in host byte order, which matches the FlatBuffer's little-endian fields
// only on a little-endian host. Going through memcpy allows any alignment of the offset. There is
// no bounds check: at + 4 must not exceed the vector's size.
void put_u32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) { memcpy(bytes->data() + at, &value, 4); }

// Turns a pointer into the model's bytes to an offset, which stays valid for any copy of those
// bytes. The pointer must come from this very vector, and the vector must not have reallocated
// since.
size_t offset_of(const std::vector<uint8_t>& bytes, const void* p) {
  return static_cast<size_t>(static_cast<const uint8_t*>(p) - bytes.data());
}

TEST(ModelVerifier, AcceptsWellFormedModels) {
  EXPECT_EQ(verify(buildTestModel(reluTestModel())), 0);
  const std::vector<uint8_t> committed = readTestModel("mobilenet_v1_tiny_int8.tflite");
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(verify(committed), 0);
}

// Cuts at every length from 0 up to one byte short of the full model; the full length is left out
// because it is valid. Length 0 also covers an empty vector, whose data pointer may be null.
TEST(ModelVerifier, RefusesEveryTruncation) {
  const std::vector<uint8_t> model = buildTestModel(reluTestModel());
  for (size_t n = 0; n < model.size(); ++n) {
    // Copying the prefix into its own vector, rather than passing a smaller size for the full one,
    // puts the cut at the end of the allocation, so a memory checker can notice a read beyond it.
    std::vector<uint8_t> cut(model.begin(), model.begin() + n);
    std::string detail;
    EXPECT_EQ(verify(cut, &detail), KAVRO_TFLITE_STATUS_INVALID_MODEL) << "length " << n;
    EXPECT_FALSE(detail.empty());
  }
}

TEST(ModelVerifier, RefusesBrokenStructure) {
  const std::vector<uint8_t> good = buildTestModel(reluTestModel());
  // The accessors return pointers into the bytes of the good model, so the offsets taken below
  // also hold for the copies that get patched. A vector or string pointer addresses its 32-bit
  // length field, and the root pointer addresses the table's signed distance to its vtable.
  const tflite::Model* root = tflite::GetModel(good.data());
  const size_t root_at = offset_of(good, root);
  const size_t buffers_at = offset_of(good, root->buffers());
  const size_t tensors_at = offset_of(good, root->subgraphs()->Get(0)->tensors());
  const size_t name_at = offset_of(good, root->subgraphs()->Get(0)->tensors()->Get(0)->name());
  // A vtable lies at the table's position minus the stored distance. Storing root_at - size - 64
  // therefore puts it at size + 64, past the end, and storing root_at + 4096 puts it at -4096,
  // before the start. The vector and string cases replace a length with one far larger than the
  // model. Offset 0 holds the root offset, and the value 4 makes the root table start on the
  // identifier bytes.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"root offset past the end", 0, static_cast<uint32_t>(good.size() + 8)},
      {"root offset into the identifier", 0, 4},
      {"vtable past the end", root_at, static_cast<uint32_t>(static_cast<int32_t>(root_at) - static_cast<int32_t>(good.size()) - 64)},
      {"vtable before the start", root_at, static_cast<uint32_t>(static_cast<int32_t>(root_at) + 4096)},
      {"buffer vector past the end", buffers_at, 0x10000000u},
      {"tensor vector past the end", tensors_at, 0x7fffffffu},
      {"string past the end", name_at, 0xfffffff0u},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    put_u32(&bad, c.at, c.value);
    std::string detail;
    EXPECT_EQ(verify(bad, &detail), KAVRO_TFLITE_STATUS_INVALID_MODEL) << c.what;
    EXPECT_NE(detail.find("structure"), std::string::npos) << c.what << ": " << detail;
  }
  // The identifier occupies bytes 4 to 7, right behind the root offset. It has a separate check
  // because the refusal must name the expected identifier, not the broken structure.
  std::vector<uint8_t> wrong_id = good;
  memcpy(wrong_id.data() + 4, "TFL2", 4);
  std::string detail;
  EXPECT_EQ(verify(wrong_id, &detail), KAVRO_TFLITE_STATUS_INVALID_MODEL);
  EXPECT_NE(detail.find("TFL3"), std::string::npos);
  // A null model with a nonzero size must be refused before anything is read, and a null text
  // buffer of size 0 must be accepted as "no detail wanted".
  EXPECT_EQ(kavroTFLite_verifyModel(nullptr, 100, nullptr, 0), KAVRO_TFLITE_STATUS_INVALID_MODEL);
}

TEST(ModelVerifier, RefusesIndicesAndSizesStructureCannotCheck) {
  using Mutate = void (*)(TestModel*);
  // Each mutation breaks one property of the relu model, which has tensors 0 and 1, so index 2 is
  // the first one out of range. The result is still a well-formed FlatBuffer, so only the checks
  // on meaning can refuse it. The overflow case multiplies 65536 four times, which is 2 to the
  // power 64 and would wrap to 0 in 64 bits, making the tensor look empty.
  struct Case {
    const char* what;
    Mutate mutate;
    const char* expected_text;
  } cases[] = {
      {"operator input out of range", [](TestModel* m) { m->operators[0].inputs = {7}; }, "operator 0 input 0 names tensor 7"},
      {"operator input below -1", [](TestModel* m) { m->operators[0].inputs = {-2}; }, "names tensor -2"},
      {"absent operator output", [](TestModel* m) { m->operators[0].outputs = {-1}; }, "operator 0 output 0"},
      {"absent graph input", [](TestModel* m) { m->inputs = {-1}; }, "subgraph input 0"},
      {"graph output out of range", [](TestModel* m) { m->outputs = {2}; }, "subgraph output 0"},
      {"buffer index out of range", [](TestModel* m) { m->tensors[0].buffer = 9; }, "names buffer 9"},
      {"negative dimension", [](TestModel* m) { m->tensors[1].shape = {1, -4}; }, "negative dimension"},
      {"element count overflow", [](TestModel* m) { m->tensors[1].shape = {65536, 65536, 65536, 65536}; }, "too many elements"},
      {"data shorter than the shape",
       [](TestModel* m) { m->tensors[0].data = testBytes(std::vector<float>{1, 2, 3}); }, "has 12 bytes of data, its shape needs 16"},
      {"per-channel count differs from the channels",
       [](TestModel* m) {
         // Dimension 1 of this tensor has 4 channels, so three scales fit neither the per-tensor
         // form with one entry nor the per-channel form with four.
         m->tensors[0].quantized = true;
         m->tensors[0].scales = {0.5f, 0.5f, 0.5f};
         m->tensors[0].zero_points = {0, 0, 0};
         m->tensors[0].quantized_dimension = 1;
       },
       "3 quantization entries for 4 channels"},
      {"quantized dimension beyond the rank",
       [](TestModel* m) {
         // For a rank 2 tensor only dimensions 0 and 1 exist, so 2 is the first invalid value. The
         // index has to be checked before it is used to look up the channel count in the shape.
         m->tensors[0].quantized = true;
         m->tensors[0].scales = {0.5f, 0.5f};
         m->tensors[0].zero_points = {0, 0};
         m->tensors[0].quantized_dimension = 2;
       },
       "dimension 2 of a rank 2"},
      {"per-channel zero points without scales",
       [](TestModel* m) {
         // The scales stay empty here, so a check that counts only scales would miss the two zero
         // points. The entry count has to take both lists into account.
         m->tensors[0].quantized = true;
         m->tensors[0].zero_points = {0, 0};
         m->tensors[0].quantized_dimension = 1;
       },
       "2 quantization entries for 4 channels"},
      {"operator code index out of range", [](TestModel* m) { m->operators[0].opcode_index = 3; }, "operator code 3 of 1"},
      {"reserved builtin code", [](TestModel* m) { m->operators[0].builtin_code = 254; }, "reserved code 254"},
      {"no subgraph", [](TestModel* m) { m->no_subgraphs = true; }, "subgraph 0 is missing"},
  };
  for (const Case& c : cases) {
    // A fresh model for each case keeps one mutation from leaking into the next.
    TestModel m = reluTestModel();
    c.mutate(&m);
    std::string detail;
    EXPECT_EQ(verify(buildTestModel(m), &detail), KAVRO_TFLITE_STATUS_INVALID_MODEL) << c.what;
    // All refusals share one status, so only the text shows that the intended check fired and not
    // an earlier one.
    EXPECT_NE(detail.find(c.expected_text), std::string::npos) << c.what << ": " << detail;
  }
}

// Found by fuzzing: int64 zero points 4 bytes off an 8-byte boundary.
TEST(ModelVerifier, RefusesMisalignedZeroPoints) {
  FILE* f = fopen(KAVRO_TEST_MODELS_DIR "/../fixtures/misaligned_zero_points.tflite", "rb");
  ASSERT_NE(f, nullptr);
  // The buffer caps the fixture at 4096 bytes, and the resize then trims it to the count actually
  // read. A longer fixture would arrive truncated and be refused for that instead, which the text
  // check below would reveal.
  std::vector<uint8_t> bytes(4096);
  bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
  fclose(f);
  std::string detail;
  EXPECT_EQ(verify(bytes, &detail), KAVRO_TFLITE_STATUS_INVALID_MODEL);
  EXPECT_NE(detail.find("misaligned zero points"), std::string::npos) << detail;
}

// Guards against checks that are too strict: input 2 of FULLY_CONNECTED, the bias, may be absent,
// and a scalar may carry quantization parameters.
TEST(ModelVerifier, AcceptsOptionalInputsAndPerTensorScalars) {
  TestModel m = reluTestModel();
  m.operators[0].builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::FULLY_CONNECTED);
  m.operators[0].inputs = {0, 0, -1};
  // Converters write quantized_dimension 0 for per-tensor parameters of scalars.
  TestTensor scalar = testTensor({}, tflite::TensorType::INT8, "scalar");
  // An empty shape means one element, so a single INT8 byte is enough. With rank 0 even
  // quantized_dimension 0 is beyond the rank, so the range check on the dimension must not apply
  // to a single scale and zero point.
  scalar.data = {1};
  scalar.quantized = true;
  scalar.scales = {0.25f};
  scalar.zero_points = {3};
  // No operator uses this tensor; it only has to pass the checks made on the tensor list.
  m.tensors.push_back(scalar);
  EXPECT_EQ(verify(buildTestModel(m)), 0);
}

// Every model the converter made for the project passes, whatever optional
// inputs it leaves out.
TEST(ModelVerifier, AcceptsEveryCommittedModel) {
  DIR* dir = opendir(KAVRO_TEST_MODELS_DIR);
  ASSERT_NE(dir, nullptr);
  int32_t models = 0;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // The suffix has 7 characters, so a name needs at least 8. The size test must come first: for
    // an entry such as "." the subtraction size() - 7 would wrap around and compare would throw.
    if (name.size() < 8 || name.compare(name.size() - 7, 7, ".tflite") != 0) continue;
    ++models;
    std::string detail;
    EXPECT_EQ(verify(readTestModel(name), &detail), 0) << name << ": " << detail;
  }
  closedir(dir);
  // Without a lower bound the test would pass on a directory that holds no models at all.
  EXPECT_GT(models, 50);
}

// A constant's data must cover its shape wherever the buffer puts it: inside
// the FlatBuffer, or by offset and size (the layout of models too large for
// one FlatBuffer), a size of 0 included.
TEST(ModelVerifier, LocatedConstantDataMustCoverTheShape) {
  // input + c, with the constant [1, 4] float tensor c placed by offset.
  const auto model_with = [](uint64_t offset, uint64_t size) {
    // Tensor 1 gets its data by offset and size instead of inline bytes. The offset counts from
    // the start of the model, so it can point behind the FlatBuffer itself.
    TestModel m;
    m.tensors = {testTensor({1, 4}, tflite::TensorType::FLOAT32, "input"),
                 testTensor({1, 4}, tflite::TensorType::FLOAT32, "located"),
                 testTensor({1, 4}, tflite::TensorType::FLOAT32, "sum")};
    m.tensors[1].located = true;
    m.tensors[1].located_offset = offset;
    m.tensors[1].located_size = size;
    TestOperator add;
    add.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::ADD);
    add.inputs = {0, 1};
    add.outputs = {2};
    m.operators = {add};
    m.inputs = {0};
    m.outputs = {2};
    return buildTestModel(m);
  };
  // The FlatBuffer whose buffer lies `past` bytes after its own end (its size
  // depends a little on the values through alignment).
  const auto placed_at_end = [&](uint64_t past, uint64_t size) {
    // The offset to store depends on the size of the FlatBuffer, which in turn can depend on the
    // stored offset. Starting from an arbitrary large offset, the model is rebuilt with its own
    // last size until that size stops changing, for at most 8 rounds. The expectation below
    // confirms that it settled.
    std::vector<uint8_t> bytes = model_with(1 << 20, size);
    for (int i = 0; i < 8 && model_with(bytes.size() + past, size).size() != bytes.size(); ++i)
      bytes = model_with(bytes.size() + past, size);
    bytes = model_with(bytes.size() + past, size);
    EXPECT_EQ(tflite::GetModel(bytes.data())->buffers()->Get(1)->offset(), bytes.size() + past);
    return bytes;
  };
  // The model ends after the appended floats, 4 bytes each. A size of 16 with 2 floats needs 16
  // bytes where 8 follow, so it lies outside. An offset 32 past the FlatBuffer with 4 floats
  // starts 16 bytes beyond the end, and is refused even though its size is 0. With size 0 and 16
  // floats the data still counts as 0 bytes: the size must not be read as "up to the end".
  struct Case {
    const char* what;
    uint64_t past, size;
    size_t appended;  // floats after the FlatBuffer
    const char* text;   // null: accepted
  } cases[] = {
      {"offset at the end, size 0", 0, 0, 0, "tensor 1 has 0 bytes of data, its shape needs 16"},
      {"offset at the end, size 0, more bytes follow", 0, 0, 16, "tensor 1 has 0 bytes of data, its shape needs 16"},
      {"size shorter than the shape", 0, 8, 4, "tensor 1 has 8 bytes of data, its shape needs 16"},
      {"size past the end", 0, 16, 2, "buffer 1 lies outside the model"},
      {"offset past the end", 32, 0, 4, "buffer 1 lies outside the model"},
      {"data after the FlatBuffer", 0, 16, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = placed_at_end(c.past, c.size);
    // The resize cuts the four constants down or fills up with 9.0: 2 keeps 1.5 and -2.0, 16 adds
    // twelve nines. The fillers would show up in the sum if the wrong bytes were read.
    std::vector<float> tail = {1.5f, -2.0f, 4.0f, 0.25f};
    tail.resize(c.appended, 9.0f);
    const std::vector<uint8_t> tail_bytes = testBytes(tail);
    bytes.insert(bytes.end(), tail_bytes.begin(), tail_bytes.end());
    std::string detail;
    const int32_t status = verify(bytes, &detail);
    // Creation must give the same verdict as verification in both memory modes, so that no path
    // loads a model the verifier refuses.
    for (int32_t mode : {0, 1}) {
      kavro_instance* inst = nullptr;
      EXPECT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, mode, 0),
                status)
          << "memory mode " << mode;
      // A refused model leaves the instance null, and there is nothing to run or destroy.
      if (!inst) continue;
      // The constant is read from behind the FlatBuffer.
      void* in = nullptr;
      void* out = nullptr;
      // Tensors are addressed by their index in the model, 0 for the input and 2 for the sum. The
      // expected sums are 1 + 1.5 = 2.5, 2 - 2 = 0, 3 + 4 = 7 and 4 + 0.25 = 4.25, which come out
      // only if the constant was read from the appended bytes.
      ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &in, 0), 0);
      const float x[4] = {1, 2, 3, 4};
      memcpy(in, x, sizeof x);
      ASSERT_EQ(kavroTFLitePredict(inst), 0);
      ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &out, 2), 0);
      float y[4];
      memcpy(y, out, sizeof y);
      EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{2.5f, 0.0f, 7.0f, 4.25f})) << "memory mode " << mode;
      kavroTFLiteDestroy(inst);
    }
    if (!c.text) {
      EXPECT_EQ(status, 0) << detail;
      continue;
    }
    EXPECT_EQ(status, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_NE(detail.find(c.text), std::string::npos) << detail;
  }
}

// Sparse tensors are refused as what they are, not as short constants.
TEST(ModelVerifier, RefusesSparseTensorsByName) {
  // The shape needs 16 floats, or 64 bytes. Three values would fail the size check with a
  // misleading text, and 16 would pass it, so sparsity has to be tested before the data size.
  for (size_t values : {3, 16}) {
    TestModel m = reluTestModel();
    TestTensor sparse = testTensor({4, 4}, tflite::TensorType::FLOAT32, "weights");
    sparse.data = testBytes(std::vector<float>(values, 0.5f));
    sparse.sparse = true;
    m.tensors.push_back(sparse);
    const std::vector<uint8_t> bytes = buildTestModel(m);
    std::string detail;
    EXPECT_EQ(verify(bytes, &detail), KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_NE(detail.find("tensor 2 is sparse; sparse tensors are not supported"), std::string::npos) << detail;
    kavro_instance* inst = nullptr;
    EXPECT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0),
              KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_EQ(inst, nullptr);
    // The failed creation returns no instance to ask, so its text is fetched by a call that takes
    // none.
    const char* text = nullptr;
    kavroTFLiteGetCreateErrorDetail(&text);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("sparse tensors are not supported"), std::string::npos) << text;
  }
}

// An absent input (-1) is accepted only where the operator lists one as
// optional; operators the runtime does not serve keep the format's general
// permission (allocation refuses them anyway).
TEST(ModelVerifier, AbsentInputsOnlyWhereOptional) {
  using B = tflite::BuiltinOperator;
  // Every position starts out naming tensor 0, then the optional ones are set to -1. Reusing one
  // tensor is enough because these checks look at whether an input is present, not whether its
  // shape suits the operator.
  std::vector<int32_t> lstm24(24, 0), lstm48(48, 0);
  for (int32_t p : {1, 5, 9, 10, 11, 12, 16, 17, 20, 21, 22, 23}) lstm24[p] = -1;
  for (int32_t p : {1, 5, 9, 10, 11, 12, 16, 17, 18, 22, 26, 27, 28, 29, 33, 34, 39, 40, 41, 42, 43, 44, 45, 46, 47})
    lstm48[p] = -1;
  // Each copy drops one more input that is not among the optional positions, 2 for the 24-input
  // form and 35 for the 48-input form. The refusal must therefore name exactly that index.
  std::vector<int32_t> lstm24_cell = lstm24, lstm48_state = lstm48;
  lstm24_cell[2] = -1;
  lstm48_state[35] = -1;
  // Most operators with an optional input appear twice: once with that input absent, which passes,
  // and once with a required one absent, which must be reported with the operator's name and the
  // input's position.
  struct Case {
    B code;
    std::vector<int32_t> inputs;
    const char* text;  // null: accepted
  } cases[] = {
      {B::CONV_2D, {0, 0, -1}, nullptr},
      {B::CONV_2D, {0, -1, 0}, "operator 0 (CONV_2D) input 1 is absent"},
      {B::DEPTHWISE_CONV_2D, {0, 0, -1}, nullptr},
      {B::DEPTHWISE_CONV_2D, {-1, 0, 0}, "operator 0 (DEPTHWISE_CONV_2D) input 0 is absent"},
      {B::FULLY_CONNECTED, {0, 0, -1}, nullptr},
      {B::FULLY_CONNECTED, {0, -1}, "operator 0 (FULLY_CONNECTED) input 1 is absent"},
      {B::TRANSPOSE_CONV, {0, 0, 0, -1}, nullptr},
      {B::TRANSPOSE_CONV, {0, 0, -1, 0}, "operator 0 (TRANSPOSE_CONV) input 2 is absent"},
      {B::RESHAPE, {0, -1}, nullptr},
      {B::RESHAPE, {-1, 0}, "operator 0 (RESHAPE) input 0 is absent"},
      {B::PADV2, {0, 0, -1}, nullptr},
      {B::PAD, {0, -1}, "operator 0 (PAD) input 1 is absent"},
      {B::ADD, {0, -1}, "operator 0 (ADD) input 1 is absent"},
      {B::RELU, {-1}, "operator 0 (RELU) input 0 is absent"},
      {B::MEAN, {0, -1}, "operator 0 (MEAN) input 1 is absent"},
      {B::QUANTIZE, {-1}, "operator 0 (QUANTIZE) input 0 is absent"},
      {B::BATCH_MATMUL, {0, -1}, "operator 0 (BATCH_MATMUL) input 1 is absent"},
      {B::UNIDIRECTIONAL_SEQUENCE_LSTM, lstm24, nullptr},
      {B::UNIDIRECTIONAL_SEQUENCE_LSTM, lstm24_cell, "operator 0 (UNIDIRECTIONAL_SEQUENCE_LSTM) input 2 is absent"},
      {B::BIDIRECTIONAL_SEQUENCE_LSTM, lstm48, nullptr},
      {B::BIDIRECTIONAL_SEQUENCE_LSTM, lstm48_state, "operator 0 (BIDIRECTIONAL_SEQUENCE_LSTM) input 35 is absent"},
      {B::HARD_SWISH, {-1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(c.code));
    TestModel m = reluTestModel();
    m.operators[0].builtin_code = static_cast<int32_t>(c.code);
    m.operators[0].inputs = c.inputs;
    const std::vector<uint8_t> bytes = buildTestModel(m);
    std::string detail;
    const int32_t status = verify(bytes, &detail);
    kavro_instance* inst = nullptr;
    // Creation has to agree with verification here too, including for HARD_SWISH, where the absent
    // input is accepted at this stage.
    EXPECT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), status);
    if (inst) kavroTFLiteDestroy(inst);
    if (!c.text) {
      EXPECT_EQ(status, 0) << detail;
      continue;
    }
    EXPECT_EQ(status, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_NE(detail.find(c.text), std::string::npos) << detail;
  }
}

// Random corruption of a real model: verification must either refuse it or
// leave a model every reader walk can follow (run under ASan in CI).
TEST(ModelVerifier, SurvivesRandomCorruption) {
  const std::vector<uint8_t> good = readTestModel("mobilenet_v1_tiny_int8.tflite");
  ASSERT_FALSE(good.empty());
  // The fixed seed makes the sequence of corruptions repeatable, so a failing round can be
  // reproduced.
  std::mt19937 rng(1234);
  int accepted = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bad = good;
    // Between 1 and 8 random bytes are overwritten. Positions can repeat and a new byte can equal
    // the old one, so a round may change fewer bytes than it draws, or none.
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    if (verify(bad) != 0) continue;
    ++accepted;
    // From here on the model counts as accepted, and the readers follow its offsets as the runtime
    // would. A subgraph 0 must exist, since verification refuses a model without one.
    const tflite::Model* root = kavroTFLite_modelRoot(bad.data());
    const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(root);
    ASSERT_NE(sg, nullptr);
    // The operator list may be absent in an accepted model, hence the null test. The name itself
    // is discarded; the call is made for the reads behind it, an operator code lookup and a name
    // lookup with a possibly odd code.
    for (uint32_t k = 0; sg->operators() && k < sg->operators()->size(); ++k)
      (void)kavroTFLite_builtinOperatorName(kavroTFLite_operatorBuiltinCode(root, sg->operators()->Get(k)));
    for (uint32_t i = 0; sg->tensors() && i < sg->tensors()->size(); ++i) {
      uint64_t length = 0;
      // Passing the total size lets the reader resolve data placed inside or behind the
      // FlatBuffer. Whatever it returns, the last byte must still lie within the model.
      const uint8_t* data = kavroTFLite_bufferData(bad.data(), bad.size(), root, sg->tensors()->Get(i)->buffer(), &length);
      if (data && length) {
        EXPECT_LE(data + length, bad.data() + bad.size());
      }
    }
  }
  // Most single-byte changes land in weight data, which stays a valid model.
  EXPECT_GT(accepted, 0);
}

// An operator code has an old 8-bit field and a newer, wider one. With only the old one set, the
// new one reads as its default 0, and the result must be 22, not 0.
TEST(ModelReader, OperatorCodeFallsBackToTheDeprecatedByte) {
  flatbuffers::FlatBufferBuilder fbb;
  auto only_deprecated = tflite::CreateOperatorCode(fbb, 22);
  fbb.Finish(only_deprecated);
  auto* code = flatbuffers::GetRoot<tflite::OperatorCode>(fbb.GetBufferPointer());
  EXPECT_EQ(kavroTFLite_operatorCodeBuiltin(code), 22);

  // Code 150 does not fit the signed byte, so the old field holds its maximum, 127, and the wider
  // field carries the real value.
  flatbuffers::FlatBufferBuilder fbb2;
  fbb2.Finish(tflite::CreateOperatorCode(fbb2, 127, 0, 1, tflite::BuiltinOperator::GELU));
  EXPECT_EQ(kavroTFLite_operatorCodeBuiltin(flatbuffers::GetRoot<tflite::OperatorCode>(fbb2.GetBufferPointer())), 150);

  // A negative old code must come back unchanged. Taking the larger of the two fields would turn
  // -5 into the default 0 and so into a valid operator.
  flatbuffers::FlatBufferBuilder fbb3;
  fbb3.Finish(tflite::CreateOperatorCode(fbb3, -5));
  EXPECT_EQ(kavroTFLite_operatorCodeBuiltin(flatbuffers::GetRoot<tflite::OperatorCode>(fbb3.GetBufferPointer())), -5);
}

}  // namespace
