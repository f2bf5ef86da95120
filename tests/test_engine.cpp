// The graph engine end to end on chains of the custom operator "FlexRelu6":
// passes, planning, binding, scratch buffers, errors and failure paths.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "counting_hooks.h"
#include "model_builder.h"

namespace {

using tflite::TensorType;

// Cast once here because TestOperator stores the builtin code as a plain number, which also lets a
// case below store 300, a code beyond the table.
constexpr int32_t kCustom = static_cast<int32_t>(tflite::BuiltinOperator::CUSTOM);

// The indices refer to the model's tensor list and are not checked here. Tests that need a
// different custom code edit the finished model instead of passing one.
TestOperator flex(int32_t in, int32_t out, const char* code = "FlexRelu6") {
  TestOperator op;
  op.builtin_code = kCustom;
  op.custom_code = code;
  op.inputs = {in};
  op.outputs = {out};
  return op;
}

// input -> FlexRelu6 x4 -> output, int64 [2, 3] (48 bytes, planned as 64).
TestModel chain_model(int32_t operators = 4) {
  TestModel m;
  // The bound is inclusive because n operators in a row need n + 1 tensors: with 4 operators this
  // makes t0 to t4, and operator 3 writes t4, the graph output.
  for (int32_t i = 0; i <= operators; ++i) m.tensors.push_back(testTensor({2, 3}, TensorType::INT64, "t" + std::to_string(i)));
  for (int32_t i = 0; i < operators; ++i) m.operators.push_back(flex(i, i + 1));
  m.inputs = {0};
  m.outputs = {operators};
  return m;
}

// Six values fill the [2, 3] shape and cover both ends of the clamp: -3 and INT64_MIN become 0, 7
// becomes 6, while 0, 2 and 6 stay as they are.
const std::vector<int64_t> kInput = {-3, 0, 2, 6, 7, INT64_MIN};
// Clamping to 0..6 a second time changes nothing, so the same expected values hold for a chain of
// 4 or 6 operators.
const std::vector<int64_t> kExpected = {0, 0, 2, 6, 6, 0};

// Copies the text into a string, so a caller can keep it and compare it after later calls on the
// instance. A null text becomes the empty string.
std::string detail(kavro_instance* inst) {
  const char* text = nullptr;
  kavroTFLiteGetErrorDetail(inst, &text);
  return text ? text : "";
}

// Writes the input, predicts, reads the output.
int32_t run_chain(kavro_instance* inst, std::vector<int64_t>* out) {
  // Returns the first status that is not 0 and leaves *out untouched in that case. There is no
  // explicit allocation because the buffer query allocates the tensors when needed, so an
  // allocation error already comes back from the first call.
  void* in = nullptr;
  if (int32_t s = kavroTFLiteGetTensorBuffer(inst, &in, 0)) return s;
  memcpy(in, kInput.data(), kInput.size() * sizeof(int64_t));
  if (int32_t s = kavroTFLitePredict(inst)) return s;
  int32_t output = -1;
  kavroTFLiteGetOutputTensorIndex(inst, &output, 0);
  void* data = nullptr;
  if (int32_t s = kavroTFLiteGetTensorBuffer(inst, &data, output)) return s;
  // Copies as many elements as kInput has, so the output must hold six int64 values. A resize in a
  // test has to keep that element count.
  out->assign(static_cast<int64_t*>(data), static_cast<int64_t*>(data) + kInput.size());
  return 0;
}

// Host memory for the scratch calls. The instance works in these vectors directly, so the object
// must stay alive until the instance is destroyed. The vectors need not start on a 64-byte
// boundary, and the sizes leave room for the alignment loss: 4096 bytes of MID still give 4033
// usable ones, far above the 128 the plan needs.
struct Scratch {
  std::vector<uint8_t> int_buf = std::vector<uint8_t>(256);
  std::vector<uint8_t> mid = std::vector<uint8_t>(4096);
  std::vector<uint8_t> ext = std::vector<uint8_t>(1 << 16);
  std::vector<uint8_t> global = std::vector<uint8_t>(4096);
};

TEST(Engine, FlexRelu6ChainsRunInEveryConfiguration) {
  // Built once and declared outside the loops, so the model bytes outlive the instances that are
  // created from them.
  const std::vector<uint8_t> bytes = buildTestModel(chain_model());
  for (int32_t mode : {0, 1}) {
    for (uint32_t flags : {0u, KAVRO_TFLITE_FLAG_DIRECT_IO}) {
      // Kind 0 makes no scratch call, kind 1 gives int, MID and ext buffers, and kind 2 gives int
      // and global through the Ex call. With two modes and two flag values that makes 12
      // configurations.
      for (int scratch_kind = 0; scratch_kind < 3; ++scratch_kind) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " flags " + std::to_string(flags) + " scratch " +
                     std::to_string(scratch_kind));
        CountingHooks hooks;
        kavro_instance* inst = nullptr;
        ASSERT_EQ(hooks.create(&inst, bytes, mode, 0, flags), 0);
        // Declared inside the loop body, so it is released at the end of the iteration, after the
        // destroy call below.
        Scratch s;
        if (scratch_kind == 1) {
          ASSERT_EQ(kavroTFLiteSetScratchBuffer(inst, s.int_buf.data(), s.int_buf.size(), s.mid.data(), s.mid.size(),
                                                s.ext.data(), s.ext.size()),
                    0);
        } else if (scratch_kind == 2) {
          ASSERT_EQ(kavroTFLiteSetScratchBufferEx(inst, s.int_buf.data(), s.int_buf.size(), nullptr, 0, nullptr, 0,
                                                  s.global.data(), s.global.size()),
                    0);
        }
        // The second round runs on an instance that is already allocated, so state that the first
        // prediction left behind would show up as a wrong output or status.
        for (int repeat = 0; repeat < 2; ++repeat) {
          std::vector<int64_t> out;
          ASSERT_EQ(run_chain(inst, &out), 0) << detail(inst);
          EXPECT_EQ(out, kExpected);
        }
        kavroTFLiteDestroy(inst);
        // Checked after the destroy: a block still listed here was handed out by the hooks and did
        // not come back.
        EXPECT_TRUE(hooks.live.empty());
        EXPECT_EQ(hooks.foreign_frees, 0);
      }
    }
  }
}

// The plan of the 4-operator chain, worked out by hand. Every tensor is 48
// bytes, planned as 64. Lifetimes (first use, last use): t0 [0,0] (graph
// input, read only by operator 0), t1 [0,1], t2 [1,2], t3 [2,3]; t4 is the
// graph output and gets its own heap buffer. All selection keys start equal
// (high water 0, no views, two operators, same size), so:
//   1. t0 (lowest index) goes to 0; operator 0's high water becomes 64.
//   2. t1 now sees high water 64 over [0,1], t2 and t3 see 0: t2 (lower index
//      of the two) goes to 0; operators 1 and 2 reach 64.
//   3. t1 and t3 both see 64; t1 (lower index): the only gap start free on
//      operators 0 and 1 is 64.
//   4. t3: candidates 0 (from operator 3's empty list) and 64 (operator 2);
//      0 collides with t2 on operator 2, so 64.
// Offsets 0, 64, 0, 64; every operator's high water 128, which is what MID
// must hold.
TEST(Engine, PlanOfAFourOperatorChain) {
  const std::vector<uint8_t> bytes = buildTestModel(chain_model());
  for (bool host_mid : {true, false}) {
    SCOPED_TRACE(host_mid ? "host MID" : "instance EXT");
    kavro_instance* inst = nullptr;
    // The last two arguments are the memory mode, here 1, and the flags. No hooks are passed
    // because this test looks at the plan and not at the allocations.
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
    Scratch s;
    if (host_mid) {
      ASSERT_EQ(kavroTFLiteSetScratchBuffer(inst, s.int_buf.data(), s.int_buf.size(), s.mid.data(), s.mid.size(),
                                            nullptr, 0),
                0);
    }
    // Allocated explicitly, since the plan fields are read below before a prediction runs.
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
    const int64_t expected_offsets[4] = {0, 64, 0, 64};
    const int32_t expected_lifetimes[4][2] = {{0, 0}, {0, 1}, {1, 2}, {2, 3}};
    const int32_t type = host_mid ? DSA_MEMORY_MID : DSA_MEMORY_EXT;
    // Planned offsets count from the start of whichever buffer holds the tensors: the host's MID
    // buffer as the instance recorded it, or the ext buffer that the instance allocated itself.
    uint8_t* base = host_mid ? inst->mid_buffer : static_cast<uint8_t*>(inst->ext_buffer);
    for (int i = 0; i < 4; ++i) {
      const kavro_tensor& t = inst->tensors[i];
      EXPECT_EQ(t.dsa.first_use, expected_lifetimes[i][0]) << "t" << i;
      EXPECT_EQ(t.dsa.last_use, expected_lifetimes[i][1]) << "t" << i;
      EXPECT_EQ(t.dsa.planned_size, 64) << "t" << i;
      EXPECT_EQ(t.dsa.planned_offset, expected_offsets[i]) << "t" << i;
      // The graph input's memory type then names its host-side input buffer.
      EXPECT_EQ(t.memory_type, i == 0 ? DSA_MEMORY_EXT : type) << "t" << i;
      // The address must be base plus offset, so t1 and t3 both sit at base + 64 and t0 and t2
      // both at base.
      EXPECT_EQ(static_cast<uint8_t*>(t.dsa.planned_address), base + expected_offsets[i]) << "t" << i;
    }
    EXPECT_EQ(inst->tensors[4].memory_type, DSA_MEMORY_EXT);  // graph output: own buffer
    EXPECT_NE(inst->tensors[4].data, nullptr);
    uint64_t int_size = 0, mid = 0, ext = 0;
    ASSERT_EQ(kavroTFLiteGetScratchBufferUsage(inst, &int_size, &mid, &ext), 0);
    if (host_mid) {
      EXPECT_EQ(int_size, 256u);
      // The reported need is the high water plus 63 bytes, so that a host buffer with an arbitrary
      // start can still be aligned to 64. With no tensor in MID the same sum gives 0 + 63, as the
      // other branch expects.
      EXPECT_EQ(mid, 128u + 63u);
      // Without a host ext buffer, the arena (offset lists) was allocated by
      // the instance; EXTS holds no tensor.
      EXPECT_EQ(inst->ext_buffer_size, 0);
    } else {
      EXPECT_EQ(inst->ext_buffer_size, 128);
      EXPECT_EQ(mid, 63u);
    }
    // A prediction on top of the checked plan shows that sharing works: t2 reuses the bytes of t0
    // and t3 those of t1, and the values still come out right.
    std::vector<int64_t> out;
    ASSERT_EQ(run_chain(inst, &out), 0) << detail(inst);
    EXPECT_EQ(out, kExpected);
    kavroTFLiteDestroy(inst);
  }
}

TEST(Engine, UnsupportedOperatorsAndCustomCodes) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this function pointer. Each edit is applied to a fresh chain,
    // so the cases do not affect one another.
    void (*edit)(TestModel*);
    int32_t status;
    // Compared as a whole, including the operator's index and name. Code 300 has no name, so its
    // text ends in "operator.)". In the wrong type case t2 is both the output of operator 1 and
    // the input of operator 2, and the error names operator 1, which comes first.
    const char* text;
  } cases[] = {
      {"unbuilt builtin at index 2",
       [](TestModel* m) {
         m->operators[2].builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::LSH_PROJECTION);
         // Without this the operator would be a builtin that still carries a custom code.
         m->operators[2].custom_code.clear();
       },
       -7, "operator is not supported. (idx.2 operator.LSH_PROJECTION)"},
      {"custom code missing", [](TestModel* m) { m->operators[0].custom_code.clear(); }, -7,
       "custom code is not set. (idx.0 operator.CUSTOM)"},
      {"custom code a prefix", [](TestModel* m) { m->operators[1].custom_code = "Flex"; }, -7,
       "custom code Flex is not supported. (idx.1 operator.CUSTOM)"},
      {"custom code longer", [](TestModel* m) { m->operators[3].custom_code = "FlexRelu6x"; }, -7,
       "custom code FlexRelu6x is not supported. (idx.3 operator.CUSTOM)"},
      {"code beyond the table", [](TestModel* m) { m->operators[1].builtin_code = 300; }, -7,
       "operator is not supported. (idx.1 operator.)"},
      {"wrong tensor type", [](TestModel* m) { m->tensors[2].type = TensorType::INT32; }, -5,
       "DataType missmatch. (idx.1 operator.CUSTOM)"},
  };
  for (const Case& c : cases) {
    TestModel m = chain_model();
    c.edit(&m);
    const std::vector<uint8_t> bytes = buildTestModel(m);
    CountingHooks hooks;
    kavro_instance* inst = nullptr;
    // Creation must succeed even for these models: an operator that cannot run is reported later,
    // by allocation or prediction, and run_chain returns either status.
    ASSERT_EQ(hooks.create(&inst, bytes, 1), 0) << c.what;
    std::vector<int64_t> out;
    EXPECT_EQ(run_chain(inst, &out), c.status) << c.what;
    EXPECT_EQ(detail(inst), c.text) << c.what;
    // A second attempt fails the same way, without leaking the first.
    EXPECT_EQ(kavroTFLitePredict(inst), c.status) << c.what;
    kavroTFLiteDestroy(inst);
    EXPECT_TRUE(hooks.live.empty()) << c.what;
  }
}

// A first run without failures counts the mallocs. Then the same sequence is repeated once per
// malloc with that one failing, so with n mallocs the indices 0 to n - 1 are tried, those made
// during creation included.
TEST(Engine, EveryAllocationFailureIsCleanedUp) {
  const std::vector<uint8_t> bytes = buildTestModel(chain_model());
  for (int32_t mode : {0, 1}) {
    for (int32_t profile : {0, KAVRO_TFLITE_PROFILE_ENABLE | KAVRO_TFLITE_PROFILE_TRACE}) {
      CountingHooks probe;
      kavro_instance* inst = nullptr;
      ASSERT_EQ(probe.create(&inst, bytes, mode), 0);
      ASSERT_EQ(kavroTFLiteSetProfileMode(inst, profile), 0);
      std::vector<int64_t> out;
      ASSERT_EQ(run_chain(inst, &out), 0);
      kavroTFLiteDestroy(inst);
      for (int64_t fail = 0; fail < probe.mallocs; ++fail) {
        CountingHooks hooks;
        // Set before the instance is created, because the index also counts the mallocs of the
        // create call.
        hooks.fail_at = fail;
        inst = nullptr;
        int32_t s = hooks.create(&inst, bytes, mode);
        if (s == 0) {
          kavroTFLiteSetProfileMode(inst, profile);
          s = run_chain(inst, &out);
          // After the failure, the instance works again once memory is there.
          if (s != 0) {
            EXPECT_EQ(s, KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT) << "malloc " << fail;
            // The host is told what could not be had.
            EXPECT_NE(detail(inst), "") << "malloc " << fail;
            // The retry uses the same instance and hooks. The failing index has been passed by
            // now, so the mallocs succeed, and half-built state from the first attempt must not
            // get in the way.
            ASSERT_EQ(run_chain(inst, &out), 0) << "malloc " << fail << ": " << detail(inst);
            EXPECT_EQ(out, kExpected);
          }
          kavroTFLiteDestroy(inst);
        } else {
          EXPECT_EQ(s, KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
        }
        EXPECT_TRUE(hooks.live.empty()) << "malloc " << fail;
        EXPECT_EQ(hooks.foreign_frees, 0);
      }
    }
  }
}

TEST(Engine, ResizedInputReallocatesAndPredictsAgain) {
  const std::vector<uint8_t> bytes = buildTestModel(chain_model());
  kavro_instance* inst = nullptr;
  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
  std::vector<int64_t> out;
  ASSERT_EQ(run_chain(inst, &out), 0);
  // Six elements, like the original [2, 3], so kInput still fills the tensor and the expected
  // values still apply.
  const int32_t shape[1] = {6};
  ASSERT_EQ(kavroTFLiteResizeInputTensor(inst, 0, shape, 1), 0);
  // The resize drops the allocation, and the buffer query inside run_chain makes a new one.
  EXPECT_EQ(inst->tensors_allocated, 0);
  ASSERT_EQ(run_chain(inst, &out), 0) << detail(inst);
  EXPECT_EQ(out, kExpected);
  int32_t rank = 0;
  // Tensor 4 is the end of the chain, so the new rank must have passed through all four operators.
  kavroTFLiteGetTensorDimension(inst, &rank, 4);
  EXPECT_EQ(rank, 1);  // shape inference carried the new shape through
  kavroTFLiteDestroy(inst);
}

TEST(Engine, ProfileRecords) {
  const std::vector<uint8_t> bytes = buildTestModel(chain_model());
  for (int32_t mode : {KAVRO_TFLITE_PROFILE_ENABLE, KAVRO_TFLITE_PROFILE_ENABLE | KAVRO_TFLITE_PROFILE_TRACE}) {
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
    // The mode has to be chosen before the tensors are allocated or a prediction runs. The same
    // call is refused further down, once there are records.
    ASSERT_EQ(kavroTFLiteSetProfileMode(inst, mode), 0);
    std::vector<int64_t> out;
    ASSERT_EQ(run_chain(inst, &out), 0);
    ASSERT_EQ(kavroTFLitePredict(inst), 0);
    EXPECT_EQ(kavroTFLiteSetProfileMode(inst, 0), KAVRO_TFLITE_STATUS_NOT_AVAILABLE);
    ASSERT_NE(inst->profile_creates, nullptr);
    int runs = 0;
    for (const kavro_profile_run* run = inst->profile_runs; run; run = run->next, ++runs) {
      // Less-or-equal, because two readings of a clock can be the same when little happens between
      // them.
      EXPECT_LE(run->start_ns, run->loop_start_ns);
      EXPECT_LE(run->loop_start_ns, run->loop_end_ns);
      EXPECT_LE(run->loop_end_ns, run->end_ns);
      for (int k = 0; k < 4; ++k) {
        EXPECT_GE(run->layers[k].total_us, 0);
        // The layer has a trace exactly when the trace bit was set, so plain profiling must leave
        // the pointer null.
        EXPECT_EQ(run->layers[k].trace != nullptr, (mode & KAVRO_TFLITE_PROFILE_TRACE) != 0);
      }
    }
    // One record for the prediction inside run_chain and one for the direct call.
    EXPECT_EQ(runs, 2);
    EXPECT_GT(inst->bytes[KAVRO_BYTES_PROFILE], 0);
    kavroTFLiteDestroy(inst);
  }
}

TEST(Engine, ScratchBufferRules) {
  const std::vector<uint8_t> bytes = buildTestModel(chain_model());
  kavro_instance* inst = nullptr;
  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
  // The 64-byte alignment makes the addresses predictable: int_buf + 1 must move up to int_buf +
  // 64. Each large size is a round number plus 64.
  alignas(64) static uint8_t int_buf[256], mid[4160], ext[8256], ext2[8256], global[4160];
  // A null pointer with a size other than 0 is refused, whether it is the int, MID or ext buffer.
  EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, nullptr, 64, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf, 64, nullptr, 8, nullptr, 0), -1);
  EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf, 64, nullptr, 0, nullptr, 8), -1);
  // The limit itself is allowed: 63 bytes are refused here, while 64 are accepted by the next
  // call.
  EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf, 63, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(detail(inst), "l2 buffer size must be greater than 64");
  // An int buffer one byte past a 64-byte boundary is used from the next one.
  ASSERT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf + 1, 64, mid, 62, ext, 4096), 0);
  EXPECT_EQ(inst->int_buffer, int_buf + 64);
  // The 64 bytes from int_buf + 1 end at int_buf + 65, so one byte is left after moving to int_buf
  // + 64.
  EXPECT_EQ(inst->int_buffer_usable, 1);
  // 62 bytes are fewer than the 63 taken off for alignment. The usable size stops at 0 instead of
  // going negative, and the call still succeeds.
  EXPECT_EQ(inst->mid_usable, 0);
  // The 63 bytes come off although ext is already aligned, so the usable size depends on the
  // length and not on the address.
  EXPECT_EQ(inst->ext_scratch_usable, 4096 - 63);
  // The first accepted call fixes the sizes. Later calls may bring other addresses, but a
  // different int, MID or ext size is refused.
  EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf, 128, mid, 62, ext, 4096), -1);
  EXPECT_EQ(detail(inst), "int buffer size must be same as allocateTensors");
  EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf + 1, 64, mid, 64, ext, 4096), -1);
  EXPECT_EQ(detail(inst), "mid buffer size must be same as allocateTensors");
  EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf + 1, 64, mid, 62, ext, 8192), -1);
  EXPECT_EQ(detail(inst), "ext buffer size must be same as allocateTensors");
  // The refused call must leave the recorded size alone.
  EXPECT_EQ(inst->ext_scratch_size, 4096);
  uint64_t a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(kavroTFLiteGetScratchBufferUsageEx(inst, &a, &b, &c, &d), 0);
  EXPECT_EQ(b, 63u);  // never allocated: 0 + 63
  EXPECT_EQ(d, 63u);
  EXPECT_EQ(kavroTFLiteGetScratchBufferUsageEx(inst, &a, &b, &c, nullptr), -1);

  // A global buffer can be added although the earlier call gave none. From then on its size is
  // fixed as well, so 4096 after 4160 is refused.
  ASSERT_EQ(kavroTFLiteSetScratchBufferEx(inst, int_buf + 1, 64, mid, 62, ext, 4096, global, 4160), 0);
  EXPECT_EQ(inst->global_usable, 4160 - 63);
  EXPECT_EQ(kavroTFLiteSetScratchBufferEx(inst, int_buf + 1, 64, mid, 62, ext, 4096, global, 4096), -1);
  EXPECT_EQ(detail(inst), "global buffer size must be same as allocateTensors");
  ASSERT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf + 1, 64, mid, 62, ext, 4096), 0);
  EXPECT_EQ(inst->global_buffer, nullptr);  // the plain call drops the global buffer

  // A new ext buffer after allocation re-plans at the next predict.
  std::vector<int64_t> out;
  ASSERT_EQ(run_chain(inst, &out), 0) << detail(inst);
  EXPECT_EQ(inst->tensors_allocated, 1);
  // Same sizes, but another address for ext. The planned addresses still point into the old
  // buffer, so the allocation has to be dropped.
  ASSERT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buf + 1, 64, mid, 62, ext2, 4096), 0);
  EXPECT_EQ(inst->tensors_allocated, 0);
  ASSERT_EQ(run_chain(inst, &out), 0) << detail(inst);
  EXPECT_EQ(out, kExpected);
  // Covers t0 to t3, the planned tensors. With 1 usable int byte and no usable MID they can go
  // nowhere but the new ext buffer, and t4 has a heap buffer of its own.
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = static_cast<uint8_t*>(inst->tensors[i].dsa.planned_address);
    EXPECT_TRUE(p >= ext2 && p < ext2 + sizeof ext2) << "t" << i;
  }

  // Starts at a value the call does not give, so the checks prove that the flag was written.
  int32_t flag = 9;
  EXPECT_EQ(kavroTFLiteGetScratchInfoTensorBuffer(inst, &flag, 1), 0);
  EXPECT_EQ(flag, 0);  // without direct I/O always 0
  kavroTFLiteDestroy(inst);

  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1,
                              KAVRO_TFLITE_FLAG_DIRECT_IO),
            0);
  EXPECT_EQ(kavroTFLiteGetScratchInfoTensorBuffer(inst, &flag, 2), 0);
  EXPECT_EQ(flag, 1);  // planned: bound only while operators run
  // The chain has tensors 0 to 4, so 9 is out of range and gives an error status.
  EXPECT_EQ(kavroTFLiteGetScratchInfoTensorBuffer(inst, &flag, 9), -2);
  kavroTFLiteDestroy(inst);
}

TEST(Threaded, TwoInstancesOnTwoThreads) {
  const std::vector<uint8_t> bytes = buildTestModel(chain_model(6));
  // Each thread writes its own slot of both arrays, so no lock is needed. The status starts at -99
  // so that a worker which stored nothing cannot pass for a success.
  std::vector<int64_t> results[2];
  int32_t statuses[2] = {-99, -99};
  auto work = [&](int which) {
    kavro_instance* inst = nullptr;
    // The thread number doubles as the memory mode: thread 0 runs in mode 0 and thread 1 in mode
    // 1. Both read the same model bytes, which nobody changes while they run.
    int32_t s = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, which, 0);
    for (int i = 0; s == 0 && i < 100; ++i) s = run_chain(inst, &results[which]);
    statuses[which] = s;
    kavroTFLiteDestroy(inst);
  };
  std::thread a(work, 0), b(work, 1);
  // The joins must come before the checks, since they make the workers' writes visible to this
  // thread.
  a.join();
  b.join();
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_EQ(results[0], kExpected);
  EXPECT_EQ(results[1], kExpected);
}

// Tensor 0 is graph input and graph output at once, with no operator in between. Allocation and
// prediction must both accept a graph with nothing to run.
TEST(Engine, ModelWithoutOperators) {
  TestModel m;
  m.tensors = {testTensor({3}, TensorType::INT64, "only")};
  m.inputs = {0};
  m.outputs = {0};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  for (int32_t mode : {0, 1}) {
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, mode, 0), 0);
    EXPECT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
    EXPECT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
    kavroTFLiteDestroy(inst);
  }
}

}  // namespace
