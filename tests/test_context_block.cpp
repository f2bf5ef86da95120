// The context block: its layout, a round trip into a second instance that
// restores the plan instead of computing it, and tampered blocks refused
// before anything is addressed through them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "kavro_tflite.h"
#include "model_builder.h"

namespace {

// One way of creating an instance. The environment, memory mode and flags are also recorded in the
// context block, so a block is accepted only by an instance created with the same three values;
// the tests therefore pass one Config to both the saving and the restoring Host. The model name is
// used only by tests that load a file through it, and is null where the caller already holds the
// bytes.
struct Config {
  const char* model;
  int32_t environment;
  int32_t memory_mode;
  uint32_t flags;
};

// An instance with host scratch buffers of fixed sizes (each its own
// allocation, so that two instances never share addresses).
struct Host {
  // The model bytes and scratch buffers are members because the instance is given raw pointers
  // into them; they have to live as long as it does.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> int_buffer, mid_buffer, ext_buffer;
  kavro_instance* inst = nullptr;
  // A size of 0 for mid or ext registers that area as a null pointer with size 0. The checks here
  // are non-fatal because a constructor can't use ASSERT macros, so inst may still be null
  // afterwards and callers test it before relying on it.
  Host(const std::vector<uint8_t>& model, const Config& c, size_t mid = 1 << 20, size_t ext = 1 << 20)
      : bytes(model), int_buffer(4096), mid_buffer(mid), ext_buffer(ext) {
    EXPECT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, c.environment,
                                c.memory_mode, c.flags),
              0);
    if (inst) {
      EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buffer.data(), int_buffer.size(),
                                            mid_buffer.empty() ? nullptr : mid_buffer.data(), mid_buffer.size(),
                                            ext_buffer.empty() ? nullptr : ext_buffer.data(), ext_buffer.size()),
                0);
    }
  }
  // The destructor body runs before the member vectors are freed, so the instance is destroyed
  // while its model and scratch memory still exist.
  ~Host() { kavroTFLiteDestroy(inst); }
  // Asks for the size first and then fills a buffer of exactly that size. Tests call it after
  // allocation, when there is a plan to save.
  std::vector<uint8_t> context() {
    uint64_t size = 0;
    EXPECT_EQ(kavroTFLiteGetContextSize(inst, &size), 0);
    std::vector<uint8_t> block(size);
    EXPECT_EQ(kavroTFLiteGetContext(inst, block.data(), block.size()), 0);
    return block;
  }
  std::string error() {
    // Stays null if the call sets nothing; the return line turns that into an empty string, since
    // building a std::string from null is undefined.
    const char* text = nullptr;
    kavroTFLiteGetErrorDetail(inst, &text);
    return text ? text : "";
  }
  // Offsets, unlike addresses, can be compared between two Hosts whose buffers lie in different
  // places.
  std::vector<int32_t> offsets() {
    int32_t count = 0;
    kavroTFLiteGetTensorCount(inst, &count);
    std::vector<int32_t> v(count);
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(kavroTFLiteGetTensorOffset(inst, &v[i], i), 0);
    return v;
  }
  std::vector<uint64_t> usage() {
    std::vector<uint64_t> u(4);
    EXPECT_EQ(kavroTFLiteGetScratchBufferUsageEx(inst, &u[0], &u[1], &u[2], &u[3]), 0);
    return u;
  }
  // Fills every input with a fixed pattern, predicts and returns every output's bytes.
  std::vector<std::vector<uint8_t>> run() {
    // The input pattern depends only on element position and type, so two instances of the same
    // model must return identical bytes if their plans are equivalent.
    int32_t inputs = 0, outputs = 0;
    kavroTFLiteGetNumberOfInputs(inst, &inputs);
    kavroTFLiteGetNumberOfOutputs(inst, &outputs);
    for (int32_t n = 0; n < inputs; ++n) {
      int32_t index = 0;
      void* data = nullptr;
      kavroTFLiteGetInputTensorIndex(inst, &index, n);
      EXPECT_EQ(kavroTFLiteGetTensorBuffer(inst, &data, index), 0);
      const kavro_tensor& t = inst->tensors[index];
      // Int8 takes one byte per element, and any other type is treated as four bytes wide and
      // filled as float below.
      const int64_t bytes_count = static_cast<int64_t>(t.length) * (t.type == KAVRO_TYPE_INT8 ? 1 : 4);
      // Int8 ramps or small float values, depending on the type.
      if (t.type == KAVRO_TYPE_INT8) {
        // The values run from -100 to 99 in steps of 7 and wrap: b = 0 gives -100, b = 28 gives
        // 196 - 100 = 96, and b = 29 gives 203 % 200 - 100 = -97.
        for (int64_t b = 0; b < bytes_count; ++b) static_cast<int8_t*>(data)[b] = static_cast<int8_t>(b * 7 % 200 - 100);
      } else {
        // Cycles through 17 values from -1.0 to 1.0 in steps of 1/8: e = 0 gives -1.0, e = 16
        // gives 1.0, and e = 17 starts again at -1.0.
        for (int32_t e = 0; e < t.length; ++e) static_cast<float*>(data)[e] = static_cast<float>(e % 17) / 8.0f - 1.0f;
      }
    }
    EXPECT_EQ(kavroTFLitePredict(inst), 0) << error();
    std::vector<std::vector<uint8_t>> out;
    for (int32_t n = 0; n < outputs; ++n) {
      int32_t index = 0;
      void* data = nullptr;
      kavroTFLiteGetOutputTensorIndex(inst, &index, n);
      EXPECT_EQ(kavroTFLiteGetTensorBuffer(inst, &data, index), 0);
      const kavro_tensor& t = inst->tensors[index];
      const size_t size = static_cast<size_t>(t.length) * (t.type == KAVRO_TYPE_INT8 ? 1 : 4);
      // Copies the bytes out of the instance, so a result stays valid for comparison after later
      // runs or after the scratch memory is reused.
      out.emplace_back(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    return out;
  }
};

// Reads 64-bit word w as little-endian, whatever the host's byte order. Starting at byte 7 puts
// the last byte read, byte 0, lowest: bytes 02 01 followed by zeros give 0x0102 = 258.
uint64_t word(const std::vector<uint8_t>& block, size_t w) {
  uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = (v << 8) | block[8 * w + b];
  return v;
}

// The inverse of word(): 258 is stored as 02 01 and six zero bytes. Overwriting one word in place
// leaves the block's length and every other word intact.
void set_word(std::vector<uint8_t>* block, size_t w, uint64_t v) {
  for (int b = 0; b < 8; ++b) (*block)[8 * w + b] = static_cast<uint8_t>(v >> (8 * b));
}

TEST(ContextBlock, LayoutOfASmallModel) {
  // Three tensors, two operators: 8 x (10 + 6 + 16) bytes.
  TestModel m = reluTestModel();
  m.tensors.push_back(testTensor({1, 4}, tflite::TensorType::FLOAT32, "second"));
  // The copied operator is rewired to read tensor 1 and write tensor 2, and tensor 2 becomes the
  // only graph output. Tensor 1 is then an intermediate that needs planned memory.
  TestOperator second = m.operators[0];
  second.inputs = {1};
  second.outputs = {2};
  m.operators.push_back(second);
  m.outputs = {2};
  Host h(buildTestModel(m), Config{nullptr, 0, 1, 0});
  ASSERT_NE(h.inst, nullptr);
  // The size is already available before tensors are allocated. It is 10 header words, 2 words for
  // each of 3 tensors and 8 for each of 2 operators: 32 words, or 256 bytes.
  uint64_t size = 0;
  EXPECT_EQ(kavroTFLiteGetContextSize(h.inst, &size), 0);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(kavroTFLiteGetContextSize(h.inst, nullptr), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetContextSize(nullptr, &size), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  std::vector<uint8_t> block(256);
  // One byte too few is refused just like an empty or null buffer; a block is never written
  // partially with a success status.
  EXPECT_EQ(kavroTFLiteGetContext(h.inst, block.data(), 255), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetContext(h.inst, block.data(), 0), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetContext(h.inst, nullptr, 256), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);

  ASSERT_EQ(kavroTFLiteAllocateTensors(h.inst), 0);
  block = h.context();
  EXPECT_EQ(memcmp(block.data(), "CFTORVAK", 8), 0);
  // Word 1 is the format version, and words 2 and 3 are the tensor and operator counts.
  EXPECT_EQ(word(block, 1), 2u);
  EXPECT_EQ(word(block, 2), 3u);
  EXPECT_EQ(word(block, 3), 2u);
  // Words 4 to 6 hold the MID, EXT and GLOBAL area sizes. The first two are Host's default of 1
  // MiB, and the third is 0 because Host registers no such area.
  EXPECT_EQ(word(block, 4), 1u << 20);
  EXPECT_EQ(word(block, 5), 1u << 20);
  EXPECT_EQ(word(block, 6), 0u);
  // Memory mode and environment, as given in the Config. Word 7, between the sizes and these,
  // holds the flags.
  EXPECT_EQ(word(block, 8), 1u);
  EXPECT_EQ(word(block, 9), 0u);
  // The graph output keeps its own buffer without direct I/O: its memory
  // type word is -1 sign-extended. The other two are planned.
  EXPECT_EQ(word(block, 10 + 2 * 2), ~0ull);
  // An unplaced tensor must carry offset 0; the tampering test below shows that any other offset
  // there, such as 64, is refused.
  EXPECT_EQ(word(block, 10 + 2 * 2 + 1), 0u);
  // Each tensor owns two words from word 10 on, type then offset: tensor 0 has words 10 and 11,
  // tensor 1 has 12 and 13. The casts to signed make stored negatives comparable with the
  // instance's fields.
  for (int32_t t = 0; t < 2; ++t) {
    EXPECT_NE(h.inst->tensors[t].saved_memory_type, DSA_MEMORY_NONE);
    EXPECT_EQ(static_cast<int64_t>(word(block, 10 + 2 * t)), h.inst->tensors[t].saved_memory_type);
    EXPECT_EQ(static_cast<int64_t>(word(block, 10 + 2 * t + 1)), h.inst->tensors[t].saved_offset);
  }
}

class ContextRoundTrip : public ::testing::TestWithParam<Config> {};

TEST_P(ContextRoundTrip, SecondInstanceRestoresThePlan) {
  const Config c = GetParam();
  const std::vector<uint8_t> model = readTestModel(c.model);
  ASSERT_FALSE(model.empty());
  Host first(model, c);
  ASSERT_NE(first.inst, nullptr);
  ASSERT_EQ(kavroTFLiteAllocateTensors(first.inst), 0) << first.error();
  // The first instance's outputs, computed under its own plan, are the reference for the restored
  // one.
  const std::vector<std::vector<uint8_t>> expected = first.run();
  const std::vector<uint8_t> block = first.context();

  Host second(model, c);
  ASSERT_NE(second.inst, nullptr);
  // Restoring comes before allocation: it checks the block and marks it as taken, and the
  // allocation that follows applies the placements.
  ASSERT_EQ(kavroTFLiteRestoreContext(second.inst, block.data(), block.size()), 0) << second.error();
  EXPECT_EQ(second.inst->context_restored, 1);
  ASSERT_EQ(kavroTFLiteAllocateTensors(second.inst), 0) << second.error();
  EXPECT_EQ(second.offsets(), first.offsets());
  EXPECT_EQ(second.usage(), first.usage());
  // Saving from the restored instance has to reproduce the block byte for byte, so nothing is lost
  // or altered on the way through.
  EXPECT_EQ(second.context(), block);
  EXPECT_EQ(second.run(), expected);
  // Every later allocation restores again.
  ASSERT_EQ(kavroTFLiteAllocateTensors(second.inst), 0);
  EXPECT_EQ(second.run(), expected);
}

// The fields are model, environment, memory mode and flags. The set varies one setting at a time:
// environment 0 against 3, direct I/O on the int8 detector, and memory mode 1 against 0 on the
// float one.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ContextRoundTrip,
    ::testing::Values(Config{"conv2d_valid_relu_int8.tflite", 0, 1, 0}, Config{"conv2d_valid_relu_int8.tflite", 3, 1, 0},
                      Config{"detector_tiny_int8.tflite", 0, 1, 0}, Config{"detector_tiny_int8.tflite", 3, 1, 0},
                      Config{"detector_tiny_int8.tflite", 0, 1, KAVRO_TFLITE_FLAG_DIRECT_IO},
                      Config{"detector_tiny_f32.tflite", 0, 1, 0}, Config{"detector_tiny_f32.tflite", 0, 0, 0}));

// Every committed model that allocates in memory mode 1 takes its own block
// back: no placement the planner makes is refused by the checks.
TEST(ContextBlock, EveryCommittedModelRoundTrips) {
  DIR* dir = opendir(KAVRO_TEST_MODELS_DIR);
  ASSERT_NE(dir, nullptr);
  int32_t restored = 0;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // The length test must come first: for a name shorter than 7 characters, size() - 7 would wrap
    // around and substr would throw.
    if (name.size() < 7 || name.substr(name.size() - 7) != ".tflite") continue;
    const std::vector<uint8_t> model = readTestModel(name);
    for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
      SCOPED_TRACE(name + (flags ? " direct I/O" : ""));
      const Config c{nullptr, 0, 1, flags};
      Host first(model, c);
      // Models that cannot be allocated in this configuration are skipped without a failure, since
      // there is no plan to round-trip. A failed creation has already been reported by Host's
      // constructor.
      if (!first.inst || kavroTFLiteAllocateTensors(first.inst) != 0) continue;
      const std::vector<uint8_t> block = first.context();
      Host second(model, c);
      ASSERT_EQ(kavroTFLiteRestoreContext(second.inst, block.data(), block.size()), 0) << second.error();
      ASSERT_EQ(kavroTFLiteAllocateTensors(second.inst), 0) << second.error();
      EXPECT_EQ(second.offsets(), first.offsets());
      EXPECT_EQ(second.usage(), first.usage());
      EXPECT_EQ(second.context(), block);
      ++restored;
    }
  }
  closedir(dir);
  // Guards against passing with nothing tested, for instance if most models were skipped. It
  // counts pairs of model and flags, so one model can add two.
  EXPECT_GT(restored, 100);
}

TEST(ContextBlock, RestoredPlacementsAreUsedNotRecomputed) {
  // Moving the one planned MID tensor to another free place in the block
  // moves it in the restored instance: the plan came from the block.
  const Config c{"conv2d_valid_relu_int8.tflite", 0, 1, 0};
  const std::vector<uint8_t> model = readTestModel(c.model);
  Host first(model, c);
  ASSERT_EQ(kavroTFLiteAllocateTensors(first.inst), 0);
  const std::vector<std::vector<uint8_t>> expected = first.run();
  std::vector<uint8_t> block = first.context();
  // The loop keeps the last MID tensor it finds, and -1 means there was none.
  int32_t moved = -1;
  for (int32_t t = 0; t < first.inst->tensor_count; ++t)
    if (first.inst->tensors[t].saved_memory_type == DSA_MEMORY_MID) moved = t;
  ASSERT_GE(moved, 0);
  // 256 << 10 is 262144 bytes, a multiple of 64, so the shifted offset keeps its alignment, and it
  // has to stay inside the 1 MiB MID area to be accepted.
  const int64_t shifted = first.inst->tensors[moved].saved_offset + (256 << 10);
  set_word(&block, 10 + 2 * moved + 1, static_cast<uint64_t>(shifted));

  Host second(model, c);
  ASSERT_EQ(kavroTFLiteRestoreContext(second.inst, block.data(), block.size()), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(second.inst), 0) << second.error();
  int32_t offset = 0;
  ASSERT_EQ(kavroTFLiteGetTensorOffset(second.inst, &offset, moved), 0);
  int32_t original = 0;
  ASSERT_EQ(kavroTFLiteGetTensorOffset(first.inst, &original, moved), 0);
  // Compares the difference between the two instances, which must be exactly the shift written
  // into the block. Equal outputs below then show that the moved tensor is really usable at its
  // new place.
  EXPECT_EQ(offset, original + (256 << 10));
  EXPECT_EQ(second.run(), expected);
}

TEST(ContextBlock, TamperedBlocksAreRefusedAndChangeNothing) {
  const Config c{"detector_tiny_int8.tflite", 0, 1, 0};
  const std::vector<uint8_t> model = readTestModel(c.model);
  Host first(model, c);
  ASSERT_EQ(kavroTFLiteAllocateTensors(first.inst), 0);
  const std::vector<std::vector<uint8_t>> expected = first.run();
  const std::vector<uint8_t> good = first.context();
  const size_t tensors = static_cast<size_t>(first.inst->tensor_count);
  const size_t operators = static_cast<size_t>(first.inst->operator_count);
  // Two kinds of tensor are needed: one placed in MID, whose type and offset can be spoiled, and
  // one without a placement, whose offset must be zero.
  int32_t mid_tensor = -1, unplaced = -1;
  for (size_t t = 0; t < tensors; ++t) {
    if (first.inst->tensors[t].saved_memory_type == DSA_MEMORY_MID) mid_tensor = static_cast<int32_t>(t);
    if (first.inst->tensors[t].saved_memory_type == DSA_MEMORY_NONE) unplaced = static_cast<int32_t>(t);
  }
  ASSERT_GE(mid_tensor, 0);
  ASSERT_GE(unplaced, 0);
  // The lambdas below capture these word positions by reference, so they must stay in scope while
  // the cases run.
  const size_t type_word = 10 + 2 * mid_tensor, offset_word = type_word + 1;
  // The operator section has six words per operator, high waters indexed by memory type and then a
  // cache size at +5; all tile sizes follow it, two per operator. With 3 tensors and 2 operators,
  // ops_word is 10 + 6 = 16 and tiles_word is 16 + 12 = 28.
  const size_t ops_word = 10 + 2 * tensors, tiles_word = ops_word + 6 * operators;

  // Each case spoils a copy of a good block and names the status that restoring must return. A
  // wrong version alone gives 2, but with a wrong tag as well gives -5, so the tag decides first.
  // The high-bits cases check that whole 64-bit words are validated: cut to 32 bits, (1 << 32) | 1
  // would read as 1 and 1 << 40 as 0, hiding the change.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> tamper;
    int32_t restore_status;
  } cases[] = {
      {"tag", [](std::vector<uint8_t>* b) { (*b)[0] ^= 1; }, -5},
      {"tag and version", [](std::vector<uint8_t>* b) { (*b)[0] ^= 1; set_word(b, 1, 3); }, -5},
      {"version", [](std::vector<uint8_t>* b) { set_word(b, 1, 3); }, 2},
      {"tensor count", [](std::vector<uint8_t>* b) { set_word(b, 2, word(*b, 2) + 1); }, -5},
      {"operator count", [](std::vector<uint8_t>* b) { set_word(b, 3, word(*b, 3) - 1); }, -5},
      {"mid size", [](std::vector<uint8_t>* b) { set_word(b, 4, 2u << 20); }, -5},
      {"ext size", [](std::vector<uint8_t>* b) { set_word(b, 5, 2u << 20); }, -5},
      {"global size", [](std::vector<uint8_t>* b) { set_word(b, 6, 4096); }, -5},
      {"flags", [](std::vector<uint8_t>* b) { set_word(b, 7, KAVRO_TFLITE_FLAG_DIRECT_IO); }, -5},
      {"memory mode", [](std::vector<uint8_t>* b) { set_word(b, 8, 0); }, -5},
      {"environment", [](std::vector<uint8_t>* b) { set_word(b, 9, 3); }, -5},
      {"memory type out of range", [&](std::vector<uint8_t>* b) { set_word(b, type_word, 7); }, -5},
      {"memory type INT", [&](std::vector<uint8_t>* b) { set_word(b, type_word, DSA_MEMORY_INT); }, -5},
      {"memory type with high bits", [&](std::vector<uint8_t>* b) { set_word(b, type_word, (1ull << 32) | 1); }, -5},
      {"negative offset", [&](std::vector<uint8_t>* b) { set_word(b, offset_word, ~0ull); }, -5},
      {"misaligned offset", [&](std::vector<uint8_t>* b) { set_word(b, offset_word, word(*b, offset_word) + 4); }, -5},
      {"offset beyond MID", [&](std::vector<uint8_t>* b) { set_word(b, offset_word, 1u << 21); }, -5},
      {"offset of an unplaced tensor", [&](std::vector<uint8_t>* b) { set_word(b, 10 + 2 * unplaced + 1, 64); }, -5},
      {"high water beyond MID", [&](std::vector<uint8_t>* b) { set_word(b, ops_word + DSA_MEMORY_MID, 1u << 21); }, -5},
      {"negative high water", [&](std::vector<uint8_t>* b) { set_word(b, ops_word + DSA_MEMORY_EXT, ~0ull); }, -5},
      {"high water beyond EXTS", [&](std::vector<uint8_t>* b) { set_word(b, ops_word + DSA_MEMORY_EXTS, 1u << 21); }, -5},
      {"high water beyond GLOBAL", [&](std::vector<uint8_t>* b) { set_word(b, ops_word + DSA_MEMORY_GLOBAL, 64); }, -5},
      {"negative cache size", [&](std::vector<uint8_t>* b) { set_word(b, ops_word + 5, ~0ull); }, -5},
      {"negative tile size", [&](std::vector<uint8_t>* b) { set_word(b, tiles_word + 1, ~0ull); }, -5},
      {"tile size with high bits", [&](std::vector<uint8_t>* b) { set_word(b, tiles_word, 1ull << 40); }, -5},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Both the block and the instance are fresh for each case, so no case can pass or fail because
    // of an earlier one.
    std::vector<uint8_t> block = good;
    tc.tamper(&block);
    Host second(model, c);
    ASSERT_EQ(kavroTFLiteRestoreContext(second.inst, block.data(), block.size()), tc.restore_status);
    EXPECT_FALSE(second.error().empty());
    EXPECT_EQ(second.inst->context_restored, 0);
    // Nothing was taken over: the instance plans for itself and runs right.
    ASSERT_EQ(kavroTFLiteAllocateTensors(second.inst), 0) << second.error();
    // The plan computed after the refusal must equal the original one exactly, so no word of the
    // refused block has leaked into it.
    EXPECT_EQ(second.context(), good);
    EXPECT_EQ(second.run(), expected);
  }

  // Short buffers and missing arguments.
  Host second(model, c);
  // One byte short is refused through the size argument even though the contents are valid, and
  // the error detail is filled in here too.
  EXPECT_EQ(kavroTFLiteRestoreContext(second.inst, good.data(), good.size() - 1), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_FALSE(second.error().empty());
  EXPECT_EQ(kavroTFLiteRestoreContext(second.inst, good.data(), 0), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteRestoreContext(second.inst, nullptr, good.size()), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteRestoreContext(nullptr, good.data(), good.size()), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(second.inst->context_restored, 0);
}

TEST(ContextBlock, PlacementThatFitsTheAreaButNotTheTensorIsRefusedAtAllocation) {
  // The tensor's size is known only once shapes are inferred: the restore
  // takes an offset inside MID, and the allocation refuses the placement
  // before binding anything to it.
  const Config c{"detector_tiny_int8.tflite", 0, 1, 0};
  const std::vector<uint8_t> model = readTestModel(c.model);
  Host first(model, c);
  ASSERT_EQ(kavroTFLiteAllocateTensors(first.inst), 0);
  std::vector<uint8_t> block = first.context();
  // Only a tensor larger than 64 bytes will do, because the offset written below leaves room for
  // just 64.
  int32_t t = -1;
  for (int32_t i = 0; i < first.inst->tensor_count; ++i)
    if (first.inst->tensors[i].saved_memory_type == DSA_MEMORY_MID && first.inst->tensors[i].dsa.planned_size > 64) t = i;
  ASSERT_GE(t, 0);
  // The last 64-byte boundary with at least 64 bytes after it. If mid_usable is 1048576, the
  // offset is 1048512: aligned and inside MID, so restoring accepts it, yet the tensor would run
  // past the end.
  set_word(&block, 10 + 2 * t + 1, static_cast<uint64_t>((first.inst->mid_usable - 64) / 64 * 64));
  Host second(model, c);
  ASSERT_EQ(kavroTFLiteRestoreContext(second.inst, block.data(), block.size()), 0);
  EXPECT_EQ(kavroTFLiteAllocateTensors(second.inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_FALSE(second.error().empty());
}

// The instance's own EXT buffer is sized from the restored high waters: one
// past what the restored tensors need laid end to end (here 2^50 bytes) is
// refused at allocation instead of being asked of the host's allocator.
TEST(ContextBlock, ExtHighWaterPastItsTensorsIsRefusedAtAllocation) {
  const Config c{"detector_tiny_int8.tflite", 0, 1, 0};
  const std::vector<uint8_t> model = readTestModel(c.model);
  Host first(model, c);
  ASSERT_EQ(kavroTFLiteAllocateTensors(first.inst), 0);
  const std::vector<uint8_t> good = first.context();
  const size_t ops_word = 10 + 2 * static_cast<size_t>(first.inst->tensor_count);
  // Spoils one operator's EXT high water at a time, so a check that looked only at the first or
  // last operator would be caught.
  for (int32_t k = 0; k < first.inst->operator_count; ++k) {
    std::vector<uint8_t> block = good;
    set_word(&block, ops_word + 6 * k + DSA_MEMORY_EXT, uint64_t{1} << 50);
    Host second(model, c);
    // Restoring accepts the value, since it is not negative; what the tensors need in EXT is
    // compared only at allocation.
    ASSERT_EQ(kavroTFLiteRestoreContext(second.inst, block.data(), block.size()), 0);
    EXPECT_EQ(kavroTFLiteAllocateTensors(second.inst), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER) << "operator " << k;
    EXPECT_FALSE(second.error().empty());
  }
}

TEST(ContextBlock, ResizeOrNewScratchBuffersPlanAfresh) {
  const Config c{"conv2d_valid_relu_int8.tflite", 0, 1, 0};
  const std::vector<uint8_t> model = readTestModel(c.model);
  Host first(model, c);
  ASSERT_EQ(kavroTFLiteAllocateTensors(first.inst), 0);
  const std::vector<uint8_t> block = first.context();

  Host resized(model, c);
  ASSERT_EQ(kavroTFLiteRestoreContext(resized.inst, block.data(), block.size()), 0);
  int32_t input = 0;
  kavroTFLiteGetInputTensorIndex(resized.inst, &input, 0);
  // The shape is copied from the tensor unchanged, so the resize asks for what is already there.
  // Even that must drop the restored plan. The resize takes the input's number, 0, not the tensor
  // index looked up above.
  std::vector<int32_t> shape(resized.inst->tensors[input].shape, resized.inst->tensors[input].shape + 4);
  ASSERT_EQ(kavroTFLiteResizeInputTensor(resized.inst, 0, shape.data(), 4), 0);
  EXPECT_EQ(resized.inst->context_restored, 0);

  Host moved(model, c);
  ASSERT_EQ(kavroTFLiteRestoreContext(moved.inst, block.data(), block.size()), 0);
  // Same size as the old MID buffer but at a different address, so it is the act of setting
  // buffers, not a changed size, that makes the instance give up the restored plan.
  std::vector<uint8_t> other_mid(moved.mid_buffer.size());
  ASSERT_EQ(kavroTFLiteSetScratchBuffer(moved.inst, moved.int_buffer.data(), moved.int_buffer.size(), other_mid.data(),
                                        other_mid.size(), moved.ext_buffer.data(), moved.ext_buffer.size()),
            0);
  EXPECT_EQ(moved.inst->context_restored, 0);
}

}  // namespace
