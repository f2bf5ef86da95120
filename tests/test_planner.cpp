// The static memory planner, driven directly on hand-built instance and
// tensor records: placement order and offsets, the memory type order, the MID
// layout above the tensors, restored plans, and the failures.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/tensor.h"
#include "counting_hooks.h"
#include "engine/engine.h"

namespace {

// Drives the memory planner on instances put together by hand, with no model file. A TensorSpec
// gives a size and an inclusive range of operators; Graph turns such specs into tensor records,
// supplies the scratch regions and runs the planner. Regions and lifetimes have to be set before
// the run, after which the tests compare planned offsets, memory types, work area addresses and
// the saved copies of the plan. The restore tests carry those saved copies into a second Graph and
// replay them there. Sizing, carving and validation of the planner's work buffer are also called
// directly.
struct TensorSpec {
  int32_t bytes;
  int32_t first;
  int32_t last;
  int32_t releases = 0;  // view_release_count
};

// An instance with `tensor_count` INT8 tensors of rank 1 and `operator_count`
// operators, as pass 2 leaves them just before the planner runs.
struct Graph {
  // Stands behind the instance's allocation callbacks, so tests can count requests, see which
  // blocks are live and make a chosen request fail.
  CountingHooks hooks;
  kavro_instance inst{};
  std::vector<kavro_tensor> tensors;
  std::vector<kavro_dsa_info> ops;
  std::vector<uint64_t> work;  // the planner work buffer, 8-byte aligned
  // Backing storage for the MID, GLOBAL and EXTS regions; the instance holds plain pointers into
  // these vectors.
  std::vector<uint8_t> mid, global, exts;
  char error[KAVRO_ERROR_DETAIL_SIZE] = {};

  // The default memory mode 1 plans tensors; mode 0 lays out only the work areas. The instance
  // points into this object's own vectors, so their lengths must not change after construction.
  Graph(int32_t tensor_count, int32_t operator_count, int32_t memory_mode = 1, uint32_t flags = 0)
      : tensors(tensor_count), ops(operator_count) {
    inst.malloc_func = CountingHooks::Malloc;
    inst.memcpy_func = CountingHooks::Memcpy;
    inst.free_func = CountingHooks::Free;
    inst.user_data = &hooks;
    inst.memory_mode = memory_mode;
    inst.flags = flags;
    inst.tensor_count = tensor_count;
    inst.operator_count = operator_count;
    inst.tensors = tensors.data();
    inst.dsa_info = ops.data();
    inst.error_detail = error;
    for (kavro_tensor& t : tensors) {
      t = kavro_tensor{};
      t.type = KAVRO_TYPE_INT8;
      t.rank = 1;
      // NONE is the starting state, and a tensor that the planner skips still shows it after a
      // run.
      t.memory_type = t.location = t.saved_memory_type = DSA_MEMORY_NONE;
      kavroTFLite_init_kavro_dsa_tensor_info(&t);
    }
    for (kavro_dsa_info& info : ops) kavroTFLite_init_kavro_dsa_info(&info);
  }
  // A copied graph would hold an instance whose pointers still lead into the vectors of the graph
  // it was copied from.
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  // EXT is the one region taken through the allocation callbacks; the others are vectors. Tests
  // that place nothing in EXT arrive here with a null pointer.
  ~Graph() { kavroTFLite_free(&inst, inst.ext_buffer); }

  // For the default INT8 type the size is a byte count. Tests that switch the type make it an
  // element count, so 100 FLOAT32 elements are 400 bytes.
  void set(int32_t i, const TensorSpec& s) {
    tensors[i].shape[0] = s.bytes;
    tensors[i].dsa.first_use = s.first;
    tensors[i].dsa.last_use = s.last;
    tensors[i].dsa.view_release_count = s.releases;
  }
  void set_all(const std::vector<TensorSpec>& specs) {
    for (size_t i = 0; i < specs.size(); ++i) set(static_cast<int32_t>(i), specs[i]);
  }

  // Gives each region its size, and a size of 0 gives a null pointer. Calling it again may move
  // the storage, so addresses planned earlier must not be used afterwards.
  void scratch(int64_t mid_bytes, int64_t global_bytes, int64_t exts_bytes) {
    mid.assign(static_cast<size_t>(mid_bytes), 0);
    global.assign(static_cast<size_t>(global_bytes), 0);
    exts.assign(static_cast<size_t>(exts_bytes), 0);
    inst.mid_buffer = mid_bytes ? mid.data() : nullptr;
    inst.mid_buffer_size = inst.mid_usable = mid_bytes;
    inst.global_buffer = global_bytes ? global.data() : nullptr;
    inst.global_buffer_size = inst.global_usable = global_bytes;
    inst.work_exts = exts_bytes ? exts.data() : nullptr;
    inst.work_exts_size = exts_bytes;
  }

  // Sizes the work buffer the way the allocation does, from the reported
  // usage.
  void arena() {
    uint64_t bytes = 0;
    ASSERT_EQ(kavroTFLite_dsaOffsetListUsage(&bytes, &inst), 0);
    // Rounds up to whole 64-bit words with at least one word to spare: 40 bytes become 6 words.
    // The size told to the planner below stays the exact usage.
    work.assign(static_cast<size_t>(bytes / 8 + 1), 0);
    inst.work_offset_list = reinterpret_cast<uint8_t*>(work.data());
    inst.work_offset_list_size = static_cast<int64_t>(bytes);
  }

  int32_t run() {
    // The work buffer is made on the first run and kept. Testing the vector as well lets a test
    // set the pointer to null without having it quietly filled in again.
    if (!inst.work_offset_list && work.empty()) arena();
    return kavroTFLite_dsaMemoryAllocation(tensors.data(), &inst);
  }

  // What the next allocation resets before pass 2 sets the lifetimes again.
  void reset_for_next_allocation(const std::vector<TensorSpec>& specs) {
    // The EXT buffer and the saved plan fields are left as they are, so the next run meets the
    // buffer from the previous one and has to deal with it.
    for (kavro_tensor& t : tensors) {
      kavroTFLite_init_kavro_dsa_tensor_info(&t);
      t.memory_type = t.location = DSA_MEMORY_NONE;
      t.data = nullptr;
    }
    set_all(specs);
  }

  uint8_t* base_of(int32_t type) {
    switch (type) {
      // MID offsets count from the end of the shared area at the bottom of MID, not from the start
      // of the buffer. The other regions count from their first byte.
      case DSA_MEMORY_MID: return inst.mid_buffer + inst.mma_shared_size;
      case DSA_MEMORY_GLOBAL: return inst.global_buffer;
      case DSA_MEMORY_EXTS: return inst.work_exts;
      case DSA_MEMORY_EXT: return static_cast<uint8_t*>(inst.ext_buffer);
      default: return nullptr;
    }
  }

  std::vector<int64_t> offsets() const {
    std::vector<int64_t> out;
    for (const kavro_tensor& t : tensors) out.push_back(t.dsa.planned_offset);
    return out;
  }
  std::vector<int32_t> types() const {
    std::vector<int32_t> out;
    for (const kavro_tensor& t : tensors) out.push_back(t.memory_type);
    return out;
  }
  std::string text() const { return error; }
};

// 64 KiB, enough MID for the small tensors of these tests to stay together in one region.
constexpr int64_t kRoomy = 1 << 16;

// ---- Placement order and offsets ----------------------------------------------

TEST(PlannerPlacement, OffsetsFollowTheSelectionOrder) {
  struct Case {
    const char* name;
    int32_t operators;
    int64_t mid;
    std::vector<TensorSpec> tensors;
    // One flag per operator, in order; an empty list leaves the operators as they were
    // initialised.
    std::vector<uint8_t> absorbed;
    // In the operator chain, tensor 0 sits at 0 and tensor 1 at 64 because both live at operator
    // 0. Tensor 2 meets only tensors 1 and 3, so it can reuse offset 0, and tensor 3 then goes to
    // 64.
    std::vector<int64_t> offsets;
    // Highest byte needed at any operator. In the last case tensors 4, 3, 6, 5 and 1 all live at
    // operator 3 and stack as 192 + 192 + 64 + 128 + 64 = 640.
    int64_t mid_required;
  } cases[] = {
      {"disjoint lifetimes share bytes", 5, 128, {{128, 1, 2}, {128, 3, 4}}, {}, {0, 0}, 128},
      // A first (all keys equal), then C, whose high water is 0 against B's 64.
      {"lowest high water goes first", 4, kRoomy, {{64, 0, 1}, {64, 1, 2}, {64, 2, 3}}, {}, {0, 64, 0}, 128},
      {"overlapping lifetimes stack in index order", 5, kRoomy, {{64, 0, 2}, {64, 1, 3}, {64, 2, 4}}, {},
       {0, 64, 128}, 192},
      {"operator chain", 4, kRoomy, {{64, 0, 0}, {64, 0, 1}, {64, 1, 2}, {64, 2, 3}}, {}, {0, 64, 0, 64}, 128},
      // Sizes round up to 64 before the larger-first key compares them.
      {"larger tensors first", 2, kRoomy, {{1, 0, 1}, {65, 0, 1}, {64, 0, 1}}, {}, {128, 0, 192}, 256},
      {"more view releases first", 2, kRoomy, {{64, 0, 1, 0}, {64, 0, 1, 2}}, {}, {64, 0}, 128},
      {"fewer live operators first", 3, kRoomy, {{64, 0, 2}, {64, 0, 1}}, {}, {64, 0}, 128},
      // Absorbed operators do not count, so both span two: index decides.
      {"absorbed operators do not count", 3, kRoomy, {{64, 0, 2}, {64, 0, 1}}, {0, 1, 0}, {0, 64}, 128},
      {"all keys together",
       5,
       kRoomy,
       {{128, 4, 4, 0}, {64, 2, 3, 0}, {64, 0, 1, 0}, {192, 3, 4, 1}, {192, 3, 3, 2}, {128, 1, 3, 0}, {64, 2, 3, 1}},
       {0, 1, 0, 1, 0},
       {0, 576, 0, 192, 0, 448, 384},
       640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g(static_cast<int32_t>(c.tensors.size()), c.operators);
    g.scratch(c.mid, 0, 0);
    g.set_all(c.tensors);
    for (size_t k = 0; k < c.absorbed.size(); ++k) g.ops[k].absorbed = c.absorbed[k];
    ASSERT_EQ(g.run(), 0) << g.text();
    EXPECT_EQ(g.offsets(), c.offsets);
    for (size_t i = 0; i < c.tensors.size(); ++i) {
      const kavro_tensor& t = g.tensors[i];
      EXPECT_EQ(t.memory_type, DSA_MEMORY_MID) << i;
      EXPECT_EQ(t.location, DSA_MEMORY_MID) << i;
      EXPECT_EQ(t.dsa.planned_address, g.mid.data() + c.offsets[i]) << i;
      // The saved fields are what a context block later replays, so they have to match the live
      // plan exactly.
      EXPECT_EQ(t.saved_memory_type, DSA_MEMORY_MID) << i;
      EXPECT_EQ(t.saved_offset, c.offsets[i]) << i;
    }
    EXPECT_EQ(g.inst.mid_required, c.mid_required);
    EXPECT_EQ(g.inst.ext_buffer, nullptr);
    // Nothing went to EXT, so the planner must not have asked for any memory.
    EXPECT_EQ(g.hooks.mallocs, 0);
  }
}

// A candidate that no release reached has no last use. It is still written
// by its first operator, so it must not share bytes with what lives there.
TEST(PlannerPlacement, UnreleasedTensorOccupiesItsFirstOperator) {
  Graph g(3, 3);
  g.scratch(kRoomy, 0, 0);
  // Tensor 1 has last use -1. All three tensors live at operator 1, so they stack there to 3 * 64
  // = 192 bytes; treating the missing last use as an empty lifetime would let tensor 1 share
  // bytes.
  g.set_all({{64, 1, 1}, {64, 1, -1}, {64, 0, 2}});
  ASSERT_EQ(g.run(), 0) << g.text();
  EXPECT_EQ(g.offsets(), (std::vector<int64_t>{0, 64, 128}));
  EXPECT_EQ(g.ops[1].saved_high_water[DSA_MEMORY_MID], 192);
  EXPECT_EQ(g.inst.mid_required, 192);
}

// Random graphs and scratch sizes: whatever the order, no two tensors of one
// memory type that are live at the same operator share a byte, everything
// stays inside its region and the requirements cover every placement.
TEST(PlannerPlacement, RandomGraphsNeverShareLiveBytes) {
  // The fixed seed makes a failing trial number reproducible with the same build.
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int32_t operators = 1 + static_cast<int32_t>(rng() % 8);
    const int32_t count = 1 + static_cast<int32_t>(rng() % 14);
    Graph g(count, operators);
    const int64_t sizes[] = {0, 64, 200, 512, 4096};
    // The extra 256 bytes of MID cover the worst case drawn below: 64 shared, 128 work and 64
    // cache. So no trial is refused for lack of work room, even when the drawn size is 0.
    g.scratch(sizes[rng() % 5] + 256, sizes[rng() % 5], sizes[rng() % 5]);
    g.inst.mma_shared_size = static_cast<int32_t>(rng() % 2) * 64;
    for (kavro_dsa_info& info : g.ops) {
      info.work_size = static_cast<int32_t>(rng() % 3) * 64;
      info.cache_size = static_cast<int32_t>(rng() % 3) * 32;
      info.absorbed = static_cast<uint8_t>(rng() % 4 == 0);
    }
    for (int32_t i = 0; i < count; ++i) {
      const int32_t first = static_cast<int32_t>(rng() % operators);
      // The remainder keeps the last use within the operators: with 5 operators and first use 2,
      // the last use is 2, 3 or 4.
      const int32_t last = first + static_cast<int32_t>(rng() % (operators - first));
      g.set(i, {1 + static_cast<int32_t>(rng() % 300), first, last, static_cast<int32_t>(rng() % 2)});
      g.tensors[i].type = (rng() % 2) ? KAVRO_TYPE_INT8 : KAVRO_TYPE_FLOAT32;
    }
    std::vector<int32_t> requested_cache;
    // Copied before the run, because the planner sets an operator's cache size to 0 when the cache
    // does not fit.
    for (const kavro_dsa_info& info : g.ops) requested_cache.push_back(info.cache_size);
    ASSERT_EQ(g.run(), 0) << g.text();

    int64_t ext_end = 0;
    for (int32_t i = 0; i < count; ++i) {
      const kavro_tensor& a = g.tensors[i];
      const kavro_dsa_tensor_info& d = a.dsa;
      ASSERT_TRUE(d.planned);
      ASSERT_NE(a.memory_type, DSA_MEMORY_NONE);
      const int64_t bytes = kavroTFLite_getTensorLength(&a) * kavroTFLite_getTensorUnit(a.type);
      // Sizes round up to a multiple of 64: 65 bytes give (65 + 63) / 64 * 64 = 128.
      EXPECT_EQ(d.planned_size, (bytes + 63) / 64 * 64);
      EXPECT_EQ(d.planned_address, g.base_of(a.memory_type) + d.planned_offset);
      EXPECT_EQ(a.saved_memory_type, a.memory_type);
      EXPECT_EQ(a.saved_offset, d.planned_offset);
      int64_t max_cache = 0, max_work = 0;
      // The two maxima are taken separately, so the reserve can combine the cache of one operator
      // with the work area of another.
      for (int32_t k = d.first_use; k <= d.last_use; ++k) {
        max_cache = std::max<int64_t>(max_cache, requested_cache[k]);
        max_work = std::max<int64_t>(max_work, g.ops[k].work_size);
      }
      const int64_t reserved = max_cache + max_work;
      const int64_t end = d.planned_offset + d.planned_size;
      EXPECT_GE(d.planned_offset, 0);
      switch (a.memory_type) {
        case DSA_MEMORY_MID: EXPECT_LE(end + reserved, g.inst.mid_usable - g.inst.mma_shared_size); break;
        case DSA_MEMORY_GLOBAL: EXPECT_LE(end + reserved, g.inst.global_usable); break;
        case DSA_MEMORY_EXTS: EXPECT_LE(end + reserved, g.inst.work_exts_size); break;
        // EXT has no limit to check, since it is allocated after planning to the size the plan
        // needs. The highest end is collected for the comparison below.
        default: ext_end = std::max(ext_end, end); break;
      }
      for (int32_t k = d.first_use; k <= d.last_use; ++k)
        EXPECT_LE(end, g.ops[k].saved_high_water[a.memory_type]) << "tensor " << i << " operator " << k;
      for (int32_t j = i + 1; j < count; ++j) {
        const kavro_tensor& b = g.tensors[j];
        if (b.memory_type != a.memory_type) continue;
        // Lifetimes include both end operators, so a tensor whose last use is operator 2 meets one
        // first used at 2. Byte ranges exclude their end, so touching blocks do not meet.
        const bool live_together = d.first_use <= b.dsa.last_use && b.dsa.first_use <= d.last_use;
        const bool bytes_meet =
            d.planned_offset < b.dsa.planned_offset + b.dsa.planned_size && b.dsa.planned_offset < end;
        EXPECT_FALSE(live_together && bytes_meet) << "tensors " << i << " and " << j;
      }
    }
    EXPECT_EQ(g.inst.ext_buffer_size, ext_end);
    // All EXT placements share a single allocation, and no request is made when none went there.
    EXPECT_EQ(g.hooks.mallocs, ext_end ? 1 : 0);
    int64_t mid_need = 0, global_need = 0, exts_need = 0;
    for (const kavro_dsa_info& info : g.ops) {
      // Work and spare sit above the operator's tensors and inside MID.
      uint8_t* above = g.mid.data() + g.inst.mma_shared_size + info.saved_high_water[DSA_MEMORY_MID];
      // From here up the order is cache, work, spare. An operator with no cache gets a null cache
      // address, and its work area starts directly above the tensors.
      EXPECT_EQ(info.cache_address, info.cache_size ? above : nullptr);
      EXPECT_EQ(info.work_address, above + info.cache_size);
      EXPECT_EQ(info.spare_address, above + info.cache_size + info.work_size);
      // The spare takes everything left, so it ends exactly at the usable end of MID.
      EXPECT_EQ(static_cast<uint8_t*>(info.spare_address) + info.spare_size, g.mid.data() + g.inst.mid_usable);
      // The MID requirement counts the shared area, cache and work besides the tensors; GLOBAL and
      // EXTS need only their tensors' high water.
      mid_need = std::max(mid_need, info.saved_high_water[DSA_MEMORY_MID] + g.inst.mma_shared_size +
                                        info.work_size + info.cache_size);
      global_need = std::max(global_need, info.saved_high_water[DSA_MEMORY_GLOBAL]);
      exts_need = std::max(exts_need, info.saved_high_water[DSA_MEMORY_EXTS]);
    }
    EXPECT_EQ(g.inst.mid_required, mid_need);
    EXPECT_EQ(g.inst.global_required, global_need);
    EXPECT_EQ(g.inst.ext_scratch_required, exts_need);
  }
}

// ---- Memory types ----------------------------------------------------------------

TEST(PlannerMemoryTypes, SpillInTheOrderMidGlobalExtsExt) {
  // The three small tensors are equal in size and lifetime, so the index decides: one fills the 64
  // bytes of MID, the next those of GLOBAL and the third those of EXTS.
  const std::vector<TensorSpec> specs = {{64, 0, 1}, {64, 0, 1}, {64, 0, 1}, {256, 0, 1}};
  Graph g(4, 2);
  g.scratch(64, 64, 64);
  g.set_all(specs);
  ASSERT_EQ(g.run(), 0) << g.text();
  // The 256-byte tensor is tried first everywhere and fits only EXT; the
  // offset lists start empty in every memory type.
  EXPECT_EQ(g.types(), (std::vector<int32_t>{DSA_MEMORY_MID, DSA_MEMORY_GLOBAL, DSA_MEMORY_EXTS, DSA_MEMORY_EXT}));
  EXPECT_EQ(g.offsets(), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(g.tensors[0].dsa.planned_address, g.mid.data());
  EXPECT_EQ(g.tensors[1].dsa.planned_address, g.global.data());
  EXPECT_EQ(g.tensors[2].dsa.planned_address, g.exts.data());
  ASSERT_NE(g.inst.ext_buffer, nullptr);
  EXPECT_EQ(g.tensors[3].dsa.planned_address, g.inst.ext_buffer);
  EXPECT_EQ(g.inst.mid_required, 64);
  EXPECT_EQ(g.inst.global_required, 64);
  EXPECT_EQ(g.inst.ext_scratch_required, 64);
  EXPECT_EQ(g.inst.ext_buffer_size, 256);
  EXPECT_EQ(g.hooks.mallocs, 1);
  // The block is requested at exactly the planned 256 bytes, with nothing added for alignment.
  EXPECT_EQ(g.hooks.live.at(g.inst.ext_buffer), 256u);
  EXPECT_EQ(g.hooks.hints.back(), nullptr);
  for (const kavro_dsa_info& info : g.ops) {
    // The index is the memory type code. The 256 is the large tensor in EXT, and each 64 is the
    // one small tensor in its region.
    const int64_t expected[5] = {0, 64, 256, 64, 64};  // per memory type code
    for (int type = 0; type < 5; ++type) EXPECT_EQ(info.saved_high_water[type], expected[type]) << type;
  }

  // The next allocation releases the EXT buffer and takes a new one.
  g.reset_for_next_allocation(specs);
  ASSERT_EQ(g.run(), 0) << g.text();
  EXPECT_EQ(g.hooks.mallocs, 2);
  EXPECT_EQ(g.hooks.frees, 1);
  EXPECT_EQ(g.hooks.live.size(), 1u);
  EXPECT_EQ(g.tensors[3].dsa.planned_address, g.inst.ext_buffer);

  // Nothing in EXT: the buffer from before stays, with its size.
  void* kept = g.inst.ext_buffer;
  // The four tensors need 3 * 64 + 256 = 448 bytes together, so MID alone now holds them.
  g.scratch(kRoomy, 0, 0);
  g.reset_for_next_allocation(specs);
  ASSERT_EQ(g.run(), 0) << g.text();
  EXPECT_EQ(g.hooks.mallocs, 2);
  EXPECT_EQ(g.inst.ext_buffer, kept);
  EXPECT_EQ(g.inst.ext_buffer_size, 256);
  EXPECT_EQ(g.types(), std::vector<int32_t>(4, DSA_MEMORY_MID));
}

TEST(PlannerMemoryTypes, OnlyPlannableTensorsAreCandidates) {
  Graph g(5, 2);
  g.scratch(kRoomy, 0, 0);
  g.set_all({{64, 0, 1}, {64, -1, -1}, {64, 0, 1}, {64, 0, 1}, {64, 1, 1}});
  static uint8_t constant_bytes[64];
  g.tensors[2].constant = 1;
  g.tensors[2].data = constant_bytes;
  g.tensors[3].is_graph_output = 1;
  g.tensors[4].is_graph_input = 1;
  ASSERT_EQ(g.run(), 0) << g.text();
  // Tensor 1 has no uses, tensor 2 is constant and tensor 3 is a graph output without direct I/O,
  // so none of them is planned. The graph input, tensor 4, is planned like an intermediate.
  const int32_t planned[] = {1, 0, 0, 0, 1};
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(g.tensors[i].dsa.planned, planned[i]) << i;
    // Being done means that selection is finished with a tensor, not that it has a place: skipped
    // tensors are marked done too. Whether there is an address is told by the planned flag.
    EXPECT_EQ(g.tensors[i].dsa.placement_done, 1) << i;
    EXPECT_EQ(g.tensors[i].saved_memory_type, planned[i] ? DSA_MEMORY_MID : DSA_MEMORY_NONE) << i;
    if (!planned[i]) {
      EXPECT_EQ(g.tensors[i].dsa.planned_address, nullptr) << i;
      EXPECT_EQ(g.tensors[i].saved_offset, 0) << i;
    }
  }
  EXPECT_EQ(g.tensors[2].data, constant_bytes);
  // Tensors 0 and 4 are both live at operator 1, so they cannot share offset 0.
  EXPECT_EQ(g.offsets()[4], 64);
}

// With direct I/O the host reads and writes graph inputs and outputs in place,
// so they skip MID even when it has room.
TEST(PlannerMemoryTypes, DirectIoKeepsGraphInputsAndOutputsOutOfMid) {
  const std::vector<TensorSpec> chain = {{64, 0, 0}, {64, 0, 1}, {64, 1, 2}, {64, 2, 3}, {64, 3, 3}};
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "direct io" : "host buffers");
    Graph g(5, 4, 1, flag ? KAVRO_TFLITE_FLAG_DIRECT_IO : 0u);
    // GLOBAL is empty here, so a tensor kept out of MID moves on to EXTS.
    g.scratch(4096, 0, 4096);
    g.set_all(chain);
    g.tensors[0].is_graph_input = 1;
    g.tensors[4].is_graph_output = 1;
    ASSERT_EQ(g.run(), 0) << g.text();
    if (flag) {
      EXPECT_EQ(g.types(), (std::vector<int32_t>{DSA_MEMORY_EXTS, DSA_MEMORY_MID, DSA_MEMORY_MID, DSA_MEMORY_MID,
                                                 DSA_MEMORY_EXTS}));
      // The input lives at operator 0 and the output at operator 3, so both can use offset 0 of
      // EXTS. Tensors 1 and 3 share MID offset 0 in the same way.
      EXPECT_EQ(g.offsets(), (std::vector<int64_t>{0, 0, 64, 0, 0}));
      EXPECT_EQ(g.tensors[0].dsa.planned_address, g.exts.data());
    } else {
      EXPECT_EQ(g.types(), (std::vector<int32_t>{DSA_MEMORY_MID, DSA_MEMORY_MID, DSA_MEMORY_MID, DSA_MEMORY_MID,
                                                 DSA_MEMORY_NONE}));
      // Without the flag the output is not planned at all, and -1 is the offset of an unplanned
      // tensor.
      EXPECT_EQ(g.offsets(), (std::vector<int64_t>{0, 64, 0, 64, -1}));
      EXPECT_EQ(g.tensors[4].dsa.planned, 0);
    }
  }
}

TEST(PlannerMemoryTypes, MemoryModeZeroOnlyLaysOutTheWorkAreas) {
  Graph g(2, 2, 0);
  g.scratch(1024, 1024, 1024);
  g.inst.mma_shared_size = 128;
  g.set_all({{64, 0, 1}, {64, 1, 1}});
  g.ops[0].work_size = 64;
  g.ops[0].cache_size = 256;
  g.ops[1].cache_size = 1024;  // does not fit
  // A marker value: mode 0 must leave the three requirements alone, so 7 has to survive the run.
  g.inst.mid_required = g.inst.global_required = g.inst.ext_scratch_required = 7;
  ASSERT_EQ(g.run(), 0) << g.text();
  EXPECT_EQ(g.inst.mma_shared, g.mid.data());
  EXPECT_EQ(g.ops[0].work_address, g.mid.data() + 128);
  // In this mode the cache lies above the work area: 128 shared + 64 work = 192. Mode 1 puts the
  // cache below the work area instead.
  EXPECT_EQ(g.ops[0].cache_address, g.mid.data() + 192);
  EXPECT_EQ(g.ops[1].cache_address, nullptr);
  // A cache that does not fit loses its address but keeps its requested size here. Mode 1 sets the
  // size to 0, so in mode 0 the address is what tells whether there is a cache.
  EXPECT_EQ(g.ops[1].cache_size, 1024);
  for (const kavro_dsa_info& info : g.ops) {
    EXPECT_EQ(info.spare_address, nullptr);
    EXPECT_EQ(info.spare_size, 0);
  }
  for (const kavro_tensor& t : g.tensors) {
    EXPECT_EQ(t.dsa.planned, 0);
    EXPECT_EQ(t.dsa.planned_address, nullptr);
    EXPECT_EQ(t.memory_type, DSA_MEMORY_NONE);
  }
  EXPECT_EQ(g.inst.mid_required, 7);
  EXPECT_EQ(g.inst.global_required, 7);
  EXPECT_EQ(g.inst.ext_scratch_required, 7);
  EXPECT_EQ(g.hooks.mallocs, 0);
}

// ---- MID layout ------------------------------------------------------------------

TEST(PlannerMidLayout, CacheWorkAndSpareSitAboveTheTensors) {
  // In the first case the shared area takes 128 bytes and the tensor 64, so the cache starts at
  // 192, the work area at 192 + 128 = 320 and the spare at 320 + 64 = 384. That leaves 1024 - 384
  // = 640 spare bytes.
  struct Case {
    const char* name;
    int64_t mid;
    int32_t mma;
    int32_t work;
    int32_t cache;
    int64_t cache_offset;  // -1: no cache
    int64_t work_offset;
    int32_t spare_size;
    int64_t mid_required;
    // In the second case cache and work ask for 240 + 64 = 304 of 300 bytes, so no room is left
    // for the tensor and it goes to EXT. Without the cache the work area starts at 0 and the spare
    // is 300 - 64 = 236.
    int32_t tensor_type;
  } cases[] = {
      {"cache fits", 1024, 128, 64, 128, 192, 320, 640, 384, DSA_MEMORY_MID},
      // The tensor cannot fit below cache and work, so the operator has no
      // MID tensors, and the cache does not fit either.
      {"cache dropped when it does not fit", 300, 0, 64, 240, -1, 0, 236, 64, DSA_MEMORY_EXT},
      {"no cache requested", 512, 0, 64, 0, -1, 64, 384, 128, DSA_MEMORY_MID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g(1, 1);
    g.scratch(c.mid, 0, 0);
    g.inst.mma_shared_size = c.mma;
    g.ops[0].work_size = c.work;
    g.ops[0].cache_size = c.cache;
    g.set(0, {64, 0, 0});
    ASSERT_EQ(g.run(), 0) << g.text();
    EXPECT_EQ(g.tensors[0].memory_type, c.tensor_type);
    if (c.tensor_type == DSA_MEMORY_MID) {
      EXPECT_EQ(g.tensors[0].dsa.planned_address, g.mid.data() + c.mma);
    }
    const kavro_dsa_info& info = g.ops[0];
    EXPECT_EQ(info.cache_address, c.cache_offset < 0 ? nullptr : g.mid.data() + c.cache_offset);
    EXPECT_EQ(info.cache_size, c.cache_offset < 0 ? 0 : c.cache);
    // The saved size must be the size after a possible drop, or a restored plan would bring back a
    // cache that has no room.
    EXPECT_EQ(info.saved_cache_size, info.cache_size);
    EXPECT_EQ(info.work_address, g.mid.data() + c.work_offset);
    // The spare reaches the end of MID, so its start follows from its size.
    EXPECT_EQ(info.spare_address, g.mid.data() + (c.mid - c.spare_size));
    EXPECT_EQ(info.spare_size, c.spare_size);
    EXPECT_EQ(g.inst.mid_required, c.mid_required);
  }
}

// The room of the largest cache and work area over a tensor's lifetime is
// kept free in every memory type.
TEST(PlannerMidLayout, WorkAndCacheRoomLimitsEveryType) {
  Graph g(3, 2);
  g.scratch(256, 256, 0);
  g.ops[0].work_size = 64;
  g.ops[1].cache_size = 64;
  // Operator 0 reserves 64 of work and operator 1 64 of cache, so tensors 0 and 2 may end at most
  // at 128. Tensor 0 fills that range, and tensor 2 has to go to GLOBAL, where the same limit
  // still admits it.
  g.set_all({{128, 0, 1}, {64, 1, 1}, {128, 0, 1}});
  ASSERT_EQ(g.run(), 0) << g.text();
  // limit 128 over [0, 1] and 192 over [1, 1].
  EXPECT_EQ(g.types(), (std::vector<int32_t>{DSA_MEMORY_MID, DSA_MEMORY_MID, DSA_MEMORY_GLOBAL}));
  EXPECT_EQ(g.offsets(), (std::vector<int64_t>{0, 128, 0}));
  EXPECT_EQ(g.ops[1].cache_address, g.mid.data() + 192);
  // At operator 1 the tensors end at 192 and the cache takes the last 64 of 256 bytes, leaving no
  // spare.
  EXPECT_EQ(g.ops[1].spare_size, 0);
  EXPECT_EQ(g.inst.global_required, 128);
}

TEST(PlannerMidLayout, SubCoresLeaveNoMidForTensors) {
  Graph g(1, 1);
  g.scratch(4096, 0, 4096);
  // With this count at 2, the tensor goes to EXTS although 4096 bytes of MID are free.
  g.inst.sub_core_parameters.sub_core_count = 2;
  g.set(0, {64, 0, 0});
  ASSERT_EQ(g.run(), 0) << g.text();
  EXPECT_EQ(g.tensors[0].memory_type, DSA_MEMORY_EXTS);
  EXPECT_EQ(g.inst.mid_required, 0);
}

TEST(PlannerMidLayout, OverfullOperatorIsRefused) {
  Graph g(0, 2);
  g.scratch(256, 0, 0);
  g.ops[1].work_size = 64;
  // The high water is set by hand and the layout step called on its own, since the planner itself
  // keeps this room free. 224 + 64 = 288 exceeds the 256 bytes of MID.
  g.ops[1].saved_high_water[DSA_MEMORY_MID] = 224;
  g.inst.memory_mode = 1;
  EXPECT_EQ(kavroTFLite_dsaAllocateTensors(&g.inst), KAVRO_TFLITE_STATUS_OTHER_ERROR);
  EXPECT_EQ(g.text(), "msmc size overflow\n");

  // Exactly full is fine; a MID of 2 GiB or more reports a spare that fits.
  g.error[0] = 0;
  g.ops[1].saved_high_water[DSA_MEMORY_MID] = 192;
  EXPECT_EQ(kavroTFLite_dsaAllocateTensors(&g.inst), 0);
  EXPECT_EQ(g.ops[1].spare_size, 0);
  // Only the stated size grows; the storage stays at 256 bytes, so this relies on the step
  // computing addresses without touching them. The spare of 2^32 bytes does not fit the 32-bit
  // field and is reported as INT32_MAX.
  g.inst.mid_usable = int64_t{1} << 32;
  EXPECT_EQ(kavroTFLite_dsaAllocateTensors(&g.inst), 0);
  EXPECT_EQ(g.ops[0].spare_size, INT32_MAX);
}

// MID sizes are 64-bit throughout: a buffer of 4 GiB and more is not read as
// its low 32 bits.
TEST(PlannerMidLayout, LargeMidIsNotTruncated) {
  Graph g(0, 1, 0);
  g.scratch(256, 0, 0);
  // The low 32 bits of this size are just 64, less than the 128-byte work area, so a truncated
  // read would refuse the graph.
  g.inst.mid_usable = (int64_t{1} << 32) + 64;
  g.ops[0].work_size = 128;
  ASSERT_EQ(g.run(), 0) << g.text();
  EXPECT_EQ(g.inst.mma_shared, g.mid.data());
  EXPECT_EQ(g.ops[0].work_address, g.mid.data());

  Graph h(0, 0, 0);
  h.scratch(64, 0, 0);
  // A shared area larger than MID gets a null address; with no operators to serve, the run still
  // succeeds.
  h.inst.mma_shared_size = 128;
  ASSERT_EQ(h.run(), 0) << h.text();
  EXPECT_EQ(h.inst.mma_shared, nullptr);
}

// ---- Failures ------------------------------------------------------------------

TEST(PlannerFailures, RefusedGraphs) {
  struct Case {
    const char* name;
    std::vector<TensorSpec> tensors;
    // Applied to all tensors of the case, so FLOAT32 makes the specified size count four bytes per
    // element.
    int8_t type;
    int32_t input;    // tensor marked as graph input, -1 none
    int32_t status;
    // Two cases are about size. INT32_MAX floats are far beyond 2^31 bytes, and 2147483585 is 2^31
    // - 63, which rounds up to 2^31. The second is refused although the tensor has no uses, so
    // sizes are computed even for tensors that are not placed.
    const char* text;  // nullptr: the text stays as it was
  } cases[] = {
      {"last use before first use", {{64, 0, 1}, {64, 2, 1}}, KAVRO_TYPE_INT8, -1, -128, "invalid dsa order 2 > 1"},
      {"graph input without a last use", {{64, 0, -1}}, KAVRO_TYPE_INT8, 0, -128,
       "isolate input tensor must be allocated"},
      {"lifetime beyond the operators", {{64, 1, 3}}, KAVRO_TYPE_INT8, -1, -128,
       "invalid dsa lifetime 1 to 3 of tensor 0"},
      {"2^31 bytes", {{64, 0, 1}, {INT32_MAX, 0, 1}}, KAVRO_TYPE_FLOAT32, -1, -3, nullptr},
      // Would round up past INT32_MAX.
      {"just below 2^31 bytes", {{2147483585, -1, -1}}, KAVRO_TYPE_INT8, -1, -3, nullptr},
      // Zero-byte intermediates get no address in any memory type, and need
      // none: nothing reads or writes their bytes.
      {"zero bytes", {{0, 0, 1}}, KAVRO_TYPE_INT8, -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g(static_cast<int32_t>(c.tensors.size()), 2);
    g.scratch(kRoomy, 0, 0);
    g.set_all(c.tensors);
    for (kavro_tensor& t : g.tensors) t.type = c.type;
    if (c.input >= 0) g.tensors[c.input].is_graph_input = 1;
    // The marker separates a failure that leaves the text alone from one that clears it.
    strcpy(g.error, "untouched");
    EXPECT_EQ(g.run(), c.status);
    EXPECT_EQ(g.text(), c.text ? c.text : "untouched");
    EXPECT_EQ(g.hooks.mallocs, 0);
  }
}

TEST(PlannerFailures, LargestPlannableSizeIsAccepted) {
  Graph g(2, 1);
  g.scratch(kRoomy, 0, 0);
  // 2147483584 is 2^31 - 64, already a multiple of 64, so rounding leaves it in range. The tensor
  // has no uses and is not placed, so the test needs no region of that size.
  g.set_all({{2147483584, -1, -1}, {64, 0, 0}});
  ASSERT_EQ(g.run(), 0) << g.text();
  EXPECT_EQ(g.tensors[0].dsa.planned_size, 2147483584);
  // 2^28 INT64 elements are 2^31 bytes.
  Graph h(1, 1);
  h.scratch(kRoomy, 0, 0);
  h.set(0, {268435456, 0, 0});
  h.tensors[0].type = KAVRO_TYPE_INT64;
  EXPECT_EQ(h.run(), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
}

TEST(PlannerFailures, MidTooSmallForAWorkArea) {
  for (const int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Graph g(1, 2, mode);
    g.scratch(96, 0, 0);
    g.inst.mma_shared_size = 32;
    // The shared 32 bytes and this 65 make 97, one more than MID has. With 64 below, the sum is
    // exactly 96 and both modes accept it.
    g.ops[1].work_size = 65;
    g.set(0, {64, 0, 1});
    EXPECT_EQ(g.run(), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
    EXPECT_EQ(g.text(), "MSMC size too small");
    g.ops[1].work_size = 64;
    g.error[0] = 0;
    EXPECT_EQ(g.run(), 0) << g.text();
  }
}

TEST(PlannerFailures, WorkBufferMissingOrShort) {
  Graph g(2, 2);
  g.scratch(kRoomy, 0, 0);
  g.set_all({{64, 0, 1}, {64, 1, 1}});
  g.arena();
  // One byte less than the reported usage is refused: the planner goes by the stated size.
  g.inst.work_offset_list_size -= 1;
  strcpy(g.error, "untouched");
  EXPECT_EQ(g.run(), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
  g.inst.work_offset_list_size += 1;
  uint8_t* kept = g.inst.work_offset_list;
  // run() does not rebuild the buffer here, because the vector behind it is not empty, so the
  // planner really sees the null pointer.
  g.inst.work_offset_list = nullptr;
  EXPECT_EQ(g.run(), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
  EXPECT_EQ(g.text(), "untouched");
  g.inst.work_offset_list = kept;
  EXPECT_EQ(g.run(), 0) << g.text();
}

// A failed EXT allocation must not leave the released buffer behind for a
// later destroy to free again.
TEST(PlannerFailures, ExtAllocationFailureLeavesNoStaleBuffer) {
  const std::vector<TensorSpec> specs = {{128, 0, 0}};
  // No scratch regions are set, so the tensor can only go to EXT and the first run makes one
  // allocation.
  Graph g(1, 1);
  g.set_all(specs);
  ASSERT_EQ(g.run(), 0) << g.text();
  ASSERT_NE(g.inst.ext_buffer, nullptr);
  // The number of requests so far is the index of the next one, which is the request that fails.
  g.hooks.fail_at = g.hooks.mallocs;
  g.reset_for_next_allocation(specs);
  strcpy(g.error, "untouched");
  EXPECT_EQ(g.run(), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
  EXPECT_EQ(g.text(), "untouched");
  EXPECT_EQ(g.inst.ext_buffer, nullptr);
  EXPECT_EQ(g.inst.ext_buffer_size, 0);
  // The single free is the first run's buffer, released before the new request was made.
  EXPECT_EQ(g.hooks.frees, 1);
  EXPECT_TRUE(g.hooks.live.empty());
}

TEST(PlannerFailures, GraphWithoutOperatorsNeedsNoWorkBuffer) {
  Graph g(2, 0);
  g.inst.mid_required = g.inst.global_required = g.inst.ext_scratch_required = 9;
  // Calls the planner directly because run() would create a work buffer first. The requirements
  // are reset to 0 here, whereas mode 0 leaves them as they were.
  ASSERT_EQ(kavroTFLite_dsaMemoryAllocation(g.tensors.data(), &g.inst), 0) << g.text();
  EXPECT_EQ(g.inst.mid_required, 0);
  EXPECT_EQ(g.inst.global_required, 0);
  EXPECT_EQ(g.inst.ext_scratch_required, 0);
  EXPECT_EQ(g.hooks.mallocs, 0);
}

// ---- Work buffer ---------------------------------------------------------------

TEST(PlannerWorkBuffer, SizeIsComputedWithoutWrapping) {
  // The usage is 8 bytes per operator for the list pointers, 16 * (tensors + 2) bytes per operator
  // for the lists and 16 bytes per operator and tensor for the candidates. For 3 operators and 5
  // tensors that is 24 + 336 + 240 = 600.
  struct Case {
    int32_t operators;
    int32_t tensors;
    int32_t status;
    uint64_t bytes;
  } cases[] = {
      {0, 0, 0, 0},
      {1, 0, 0, 8 + 32},
      {3, 5, 0, 24 + 16 * 3 * 7 + 16 * 5 * 3},
      // Beyond 32 bits, still exact.
      {12000, 12000, 0, 96000ull + 16ull * 12000 * 12002 + 16ull * 12000 * 12000},
      {INT32_MAX, INT32_MAX, -3, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operators);
    kavro_instance inst{};
    inst.operator_count = c.operators;
    inst.tensor_count = c.tensors;
    // On overflow the output must stay as it was, so the last case expects the 77 back.
    uint64_t bytes = 77;
    EXPECT_EQ(kavroTFLite_dsaOffsetListUsage(&bytes, &inst), c.status);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(PlannerWorkBuffer, ListsAndCandidatesAreCarvedInsideTheBuffer) {
  struct Case {
    int32_t operators;
    int32_t tensors;
  } cases[] = {{3, 2}, {5, 1}, {2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operators);
    kavro_instance inst{};
    inst.operator_count = c.operators;
    inst.tensor_count = c.tensors;
    uint64_t bytes = 0;
    ASSERT_EQ(kavroTFLite_dsaOffsetListUsage(&bytes, &inst), 0);
    // Eight words at the most lie beyond the stated size, filled with a pattern so that a write
    // past the end is noticed. 64-bit elements also give the pointer table its alignment.
    std::vector<uint64_t> storage(bytes / 8 + 8, 0xABABABABABABABABull);
    uint8_t* base = reinterpret_cast<uint8_t*>(storage.data());
    inst.work_offset_list = base;
    inst.work_offset_list_size = static_cast<int64_t>(bytes);
    kavro_dsa_offset_info** lists = nullptr;
    kavro_dsa_candidate* candidates = nullptr;
    ASSERT_EQ(kavroTFLite_allocateOffsetBuffer(&lists, &candidates, &inst, c.operators, c.tensors), 0);
    // Each list has two entries more than there are tensors, at 16 bytes an entry.
    const size_t list_bytes = 16 * static_cast<size_t>(c.tensors + 2);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(lists), base);
    for (int32_t i = 0; i < c.operators; ++i) {
      // With 3 operators and 2 tensors a list takes 64 bytes, so the lists start at 24, 88 and
      // 152, and the candidates at 216.
      EXPECT_EQ(reinterpret_cast<uint8_t*>(lists[i]), base + 8 * c.operators + i * list_bytes);
      for (int32_t e = 0; e < c.tensors + 2; ++e) {
        EXPECT_EQ(lists[i][e].offset, 0);
        EXPECT_EQ(lists[i][e].size, 0);
      }
    }
    // The lists come back zeroed but the candidate area keeps its old content, so candidates must
    // be written before they are read.
    uint8_t* candidate_start = base + 8 * c.operators + c.operators * list_bytes;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(candidates), candidate_start);
    // Nothing is written past the lists.
    for (uint8_t* p = candidate_start; p < base + storage.size() * 8; ++p) ASSERT_EQ(*p, 0xAB);

    // The space is checked again when carving, and a buffer one byte too short is refused even
    // though the usage call succeeded.
    inst.work_offset_list_size = static_cast<int64_t>(bytes) - 1;
    EXPECT_EQ(kavroTFLite_allocateOffsetBuffer(&lists, &candidates, &inst, c.operators, c.tensors), -3);
    inst.work_offset_list_size = static_cast<int64_t>(bytes);
    inst.work_offset_list = nullptr;
    EXPECT_EQ(kavroTFLite_allocateOffsetBuffer(&lists, &candidates, &inst, c.operators, c.tensors), -3);
  }
}

// ---- Validation ------------------------------------------------------------------

TEST(PlannerValidate, OverlapsAreReported) {
  // Lifetimes include both ends, so placements that meet at a single operator with the same bytes
  // count as overlapping.
  struct Placement {
    int32_t first, last;
    int64_t offset;
    int32_t size;
    int32_t type;
  };
  struct Case {
    const char* name;
    Placement a, b;
    bool reported;
  } cases[] = {
      {"crossing lifetimes and bytes", {0, 2, 0, 128, 1}, {1, 3, 64, 128, 1}, true},
      {"nested lifetimes, same bytes", {0, 3, 0, 64, 1}, {1, 2, 0, 64, 1}, true},
      {"meeting at one operator", {0, 1, 0, 64, 1}, {1, 2, 0, 64, 1}, true},
      {"nested bytes", {0, 2, 0, 256, 4}, {1, 3, 64, 64, 4}, true},
      {"lifetimes apart", {0, 1, 0, 64, 1}, {2, 3, 0, 64, 1}, false},
      {"bytes touching", {0, 3, 0, 64, 1}, {0, 3, 64, 64, 1}, false},
      {"different memory types", {0, 3, 0, 64, 1}, {0, 3, 0, 64, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g(3, 4);
    g.arena();
    kavro_dsa_offset_info** lists = nullptr;
    kavro_dsa_candidate* candidates = nullptr;
    // No list entries are filled in, so a report can come only from comparing the two tensors.
    ASSERT_EQ(kavroTFLite_allocateOffsetBuffer(&lists, &candidates, &g.inst, 4, 3), 0);
    const Placement* p[2] = {&c.a, &c.b};
    for (int32_t i = 0; i < 2; ++i) {
      kavro_tensor& t = g.tensors[i + 1];  // tensor 0 stays unplanned
      t.dsa.first_use = p[i]->first;
      t.dsa.last_use = p[i]->last;
      t.dsa.planned_offset = p[i]->offset;
      t.dsa.planned_size = p[i]->size;
      t.dsa.planned = 1;
      t.memory_type = p[i]->type;
    }
    g.tensors[0].memory_type = DSA_MEMORY_MID;
    // Tensor 0 claims a whole MiB over all four operators, but its planned flag is not set. It
    // would clash with the others if validation looked at it.
    g.tensors[0].dsa.planned_size = 1 << 20;
    g.tensors[0].dsa.planned_offset = 0;
    g.tensors[0].dsa.first_use = 0;
    g.tensors[0].dsa.last_use = 3;
    EXPECT_EQ(kavroTFLite_dsaValidateAddress(g.tensors.data(), lists, &g.inst), c.reported ? -128 : 0);
    EXPECT_EQ(g.text(), c.reported ? "Invalid dsa allocation. tensor 1 and tensor 2 is overwrap" : "");
  }
}

TEST(PlannerValidate, OffsetListsMustBeSortedAndDisjoint) {
  Graph g(3, 3);
  g.arena();
  kavro_dsa_offset_info** lists = nullptr;
  kavro_dsa_candidate* candidates = nullptr;
  ASSERT_EQ(kavroTFLite_allocateOffsetBuffer(&lists, &candidates, &g.inst, 3, 3), 0);
  lists[0][0] = {0, 64};
  // Starts exactly where the previous entry ends, which counts as disjoint.
  lists[0][1] = {64, 64};
  g.ops[0].offset_count = 2;
  lists[2][0] = {0, 128};
  lists[2][1] = {64, 64};
  g.ops[2].offset_count = 1;  // the bad entry is beyond the count
  EXPECT_EQ(kavroTFLite_dsaValidateAddress(g.tensors.data(), lists, &g.inst), 0);
  // With the second entry counted, the list has 64 starting inside the range 0 to 128. The number
  // in the message is the operator whose list is wrong.
  g.ops[2].offset_count = 2;
  EXPECT_EQ(kavroTFLite_dsaValidateAddress(g.tensors.data(), lists, &g.inst), -128);
  EXPECT_EQ(g.text(), "Invalid dsa_buf.offset_list at 2");
}

// ---- Restored plans --------------------------------------------------------------

// A plan over all four memory types, and what a context block keeps of it.
struct SavedPlan {
  // Types and offsets are indexed by tensor; high waters and cache sizes by operator.
  std::vector<int32_t> types;
  std::vector<int64_t> offsets;
  // Five values per operator, indexed by memory type code.
  std::vector<std::vector<int64_t>> high_waters;
  std::vector<int32_t> cache_sizes;
};

const std::vector<TensorSpec> kRestoreSpecs = {{64, 0, 1}, {64, 0, 1}, {64, 1, 2}, {64, 0, 2}, {256, 0, 2}};

// MID takes tensors 0 and 2, GLOBAL 1, EXTS 3 and EXT 4.
void configure_restore_graph(Graph* g) {
  // MID has 256 - 64 = 192 bytes for tensors. Tensor 0 spans operators 0 and 1, which reserve 64
  // of work and 64 of cache, so it must end by 64. Tensor 2 faces only the cache, may end at 128
  // and takes offset 64.
  g->scratch(256, 192, 256);
  g->inst.mma_shared_size = 64;
  g->ops[0].work_size = 64;
  // The same reserve applies in GLOBAL: 192 - 128 = 64 bytes hold tensor 1 but not tensor 3 beside
  // it, which therefore goes to EXTS. The 256-byte tensor fits in none of the three.
  g->ops[1].cache_size = 64;
  g->set_all(kRestoreSpecs);
}

// Reads only the saved fields and not the live plan, so it carries just what a replay may rely on.
SavedPlan save(const Graph& g) {
  SavedPlan s;
  for (const kavro_tensor& t : g.tensors) {
    s.types.push_back(t.saved_memory_type);
    s.offsets.push_back(t.saved_offset);
  }
  for (const kavro_dsa_info& info : g.ops) {
    s.high_waters.emplace_back(info.saved_high_water, info.saved_high_water + 5);
    s.cache_sizes.push_back(info.saved_cache_size);
  }
  return s;
}

// Expects a graph with the same tensor and operator counts as the saved plan, since the loops
// index the plan by the graph's sizes.
void restore(Graph* g, const SavedPlan& s) {
  for (size_t i = 0; i < g->tensors.size(); ++i) {
    g->tensors[i].saved_memory_type = s.types[i];
    g->tensors[i].saved_offset = s.offsets[i];
  }
  for (size_t k = 0; k < g->ops.size(); ++k) {
    for (int type = 0; type < 5; ++type) g->ops[k].saved_high_water[type] = s.high_waters[k][type];
    g->ops[k].saved_cache_size = s.cache_sizes[k];
  }
  // This flag makes the next allocation replay the saved fields instead of planning anew.
  g->inst.context_restored = 1;
}

SavedPlan plan_once() {
  Graph a(5, 3);
  configure_restore_graph(&a);
  // A function that returns a value cannot use a fatal gtest assertion, so a failure here is
  // recorded and the test goes on.
  EXPECT_EQ(a.run(), 0) << a.text();
  return save(a);
}

TEST(PlannerRestore, ReplaysTypesAndOffsetsOnOtherBuffers) {
  Graph a(5, 3);
  configure_restore_graph(&a);
  ASSERT_EQ(a.run(), 0) << a.text();
  const SavedPlan saved = save(a);
  // The block covers every memory type.
  for (const int32_t type : {DSA_MEMORY_MID, DSA_MEMORY_GLOBAL, DSA_MEMORY_EXTS, DSA_MEMORY_EXT})
    EXPECT_NE(std::find(saved.types.begin(), saved.types.end(), type), saved.types.end()) << type;

  Graph b(5, 3);
  configure_restore_graph(&b);
  restore(&b, saved);
  // A restored plan needs no work buffer.
  ASSERT_EQ(kavroTFLite_dsaMemoryAllocation(b.tensors.data(), &b.inst), 0) << b.text();
  EXPECT_EQ(b.types(), a.types());
  EXPECT_EQ(b.offsets(), a.offsets());
  for (int32_t i = 0; i < 5; ++i) {
    const kavro_tensor& t = b.tensors[i];
    EXPECT_EQ(t.dsa.planned_address, b.base_of(t.memory_type) + t.dsa.planned_offset) << i;
    // Both graphs are alive at once, so their buffers differ. Equal addresses would mean that the
    // replay had carried pointers over instead of offsets.
    EXPECT_NE(t.dsa.planned_address, a.tensors[i].dsa.planned_address) << i;
  }
  EXPECT_EQ(b.inst.mid_required, a.inst.mid_required);
  EXPECT_EQ(b.inst.global_required, a.inst.global_required);
  EXPECT_EQ(b.inst.ext_scratch_required, a.inst.ext_scratch_required);
  EXPECT_EQ(b.inst.ext_buffer_size, a.inst.ext_buffer_size);
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(b.ops[k].cache_size, a.ops[k].cache_size) << k;
    // Work areas are compared by their distance from the start of MID, because the two buffers lie
    // at different addresses.
    EXPECT_EQ(static_cast<uint8_t*>(b.ops[k].work_address) - b.mid.data(),
              static_cast<uint8_t*>(a.ops[k].work_address) - a.mid.data())
        << k;
    EXPECT_EQ(b.ops[k].spare_size, a.ops[k].spare_size) << k;
  }
  // The replay leaves the saved fields as they were, so the plan can be saved and restored again.
  EXPECT_EQ(save(b).offsets, saved.offsets);
  EXPECT_EQ(save(b).types, saved.types);
}

// A region too small for any tensor holds an empty plan, and restores as one.
TEST(PlannerRestore, EmptyRegionsRestore) {
  Graph a(2, 2);
  a.scratch(0, 0, 0);
  a.inst.work_exts_size = -64;  // ext scratch smaller than the shared memory
  a.set_all({{64, 0, 1}, {64, 1, 1}});
  ASSERT_EQ(a.run(), 0) << a.text();
  EXPECT_EQ(a.types(), std::vector<int32_t>(2, DSA_MEMORY_EXT));
  Graph b(2, 2);
  b.scratch(0, 0, 0);
  // The saved EXTS high water is 0, which is greater than -64, yet the replay must not treat that
  // as reaching outside the region.
  b.inst.work_exts_size = -64;
  b.set_all({{64, 0, 1}, {64, 1, 1}});
  restore(&b, save(a));
  ASSERT_EQ(b.run(), 0) << b.text();
  EXPECT_EQ(b.types(), a.types());
  EXPECT_EQ(b.offsets(), a.offsets());
}

// Within the regions the block is trusted as it is: no overlap check runs.
TEST(PlannerRestore, PlacementsInsideTheRegionsAreNotValidated) {
  SavedPlan saved = plan_once();
  int32_t first_mid = -1, second_mid = -1;
  for (int32_t i = 0; i < 5; ++i) {
    if (saved.types[i] != DSA_MEMORY_MID) continue;
    (first_mid < 0 ? first_mid : second_mid) = i;
  }
  ASSERT_GE(second_mid, 0);
  // Tensors 0 and 2 are both live at operator 1, so one shared offset is a real overlap, and the
  // replay still returns 0.
  saved.offsets[second_mid] = saved.offsets[first_mid];
  Graph b(5, 3);
  configure_restore_graph(&b);
  restore(&b, saved);
  ASSERT_EQ(b.run(), 0) << b.text();
  EXPECT_EQ(b.tensors[first_mid].dsa.planned_address, b.tensors[second_mid].dsa.planned_address);
}

TEST(PlannerRestore, BlocksReachingOutsideTheRegionsAreRefused) {
  const SavedPlan good = plan_once();
  // Finds the first tensor planned in a memory type, or -1, so that the edits below do not depend
  // on which tensor landed where.
  auto tensor_of_type = [&](int32_t type) {
    for (int32_t i = 0; i < 5; ++i)
      if (good.types[i] == type) return i;
    return -1;
  };
  const int32_t mid_tensor = tensor_of_type(DSA_MEMORY_MID);
  const int32_t ext_tensor = tensor_of_type(DSA_MEMORY_EXT);
  const int32_t global_tensor = tensor_of_type(DSA_MEMORY_GLOBAL);
  ASSERT_GE(mid_tensor, 0);
  ASSERT_GE(ext_tensor, 0);
  ASSERT_GE(global_tensor, 0);
  struct Case {
    const char* name;
    // Gets the plan and the tensor indices to edit. Tensors have 192 bytes in both MID and GLOBAL,
    // so offset 160 with 64 bytes ends at 224, outside either. Moving the EXT tensor by 64 makes
    // it end at 320, past the high water of 256.
    void (*edit)(SavedPlan*, int32_t mid, int32_t ext, int32_t global);
  } cases[] = {
      {"MID offset beyond the region", [](SavedPlan* s, int32_t m, int32_t, int32_t) { s->offsets[m] = 160; }},
      {"negative offset", [](SavedPlan* s, int32_t m, int32_t, int32_t) { s->offsets[m] = -64; }},
      {"GLOBAL offset beyond the region", [](SavedPlan* s, int32_t, int32_t, int32_t g) { s->offsets[g] = 160; }},
      {"EXT offset beyond the EXT high water",
       [](SavedPlan* s, int32_t, int32_t e, int32_t) { s->offsets[e] += 64; }},
      {"unknown memory type", [](SavedPlan* s, int32_t m, int32_t, int32_t) { s->types[m] = 7; }},
      {"INT is never planned", [](SavedPlan* s, int32_t m, int32_t, int32_t) { s->types[m] = DSA_MEMORY_INT; }},
      {"MID high water beyond the region",
       [](SavedPlan* s, int32_t, int32_t, int32_t) { s->high_waters[1][DSA_MEMORY_MID] = 256; }},
      {"negative high water",
       [](SavedPlan* s, int32_t, int32_t, int32_t) { s->high_waters[2][DSA_MEMORY_EXT] = -1; }},
      {"negative cache size", [](SavedPlan* s, int32_t, int32_t, int32_t) { s->cache_sizes[1] = -64; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the edits do not add up.
    SavedPlan bad = good;
    c.edit(&bad, mid_tensor, ext_tensor, global_tensor);
    Graph b(5, 3);
    configure_restore_graph(&b);
    restore(&b, bad);
    EXPECT_EQ(b.run(), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    // Finding the prefix at position 0 is a starts-with test; the rest of the message is left
    // open.
    EXPECT_EQ(b.text().rfind("context block: ", 0), 0u) << b.text();
  }
}

TEST(PlannerRestore, RestoredPlacementsThatAssignCannotTake) {
  const SavedPlan good = plan_once();
  int32_t mid_tensor = 0;
  while (good.types[mid_tensor] != DSA_MEMORY_MID) ++mid_tensor;

  {
    SCOPED_TRACE("graph output");
    Graph b(5, 3);
    configure_restore_graph(&b);
    restore(&b, good);
    // The plan was made with this tensor as an intermediate. Marking it as an output without
    // direct I/O makes its scratch placement impossible to assign.
    b.tensors[mid_tensor].is_graph_output = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(b.run(), -128);
    // The refusal is reported through the error detail alone and prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(b.text(), "dsa output tensor could not locate to scratch.");
  }
  {
    SCOPED_TRACE("constant");
    Graph b(5, 3);
    configure_restore_graph(&b);
    restore(&b, good);
    b.tensors[mid_tensor].constant = 1;
    strcpy(b.error, "untouched");
    EXPECT_EQ(b.run(), -128);
    // For a constant the failure is given by the status only; the text stays as it was.
    EXPECT_EQ(b.text(), "untouched");
  }
  {
    SCOPED_TRACE("graph input in MID under direct I/O");
    // The saved plan came from a graph without direct I/O, where an input may be in MID, so the
    // rule has to be checked again against the flags of the restoring graph.
    Graph b(5, 3, 1, KAVRO_TFLITE_FLAG_DIRECT_IO);
    configure_restore_graph(&b);
    restore(&b, good);
    b.tensors[mid_tensor].is_graph_input = 1;
    EXPECT_EQ(b.run(), -128);
    EXPECT_EQ(b.text(), "dsa input or output tensor could not locate to mid.");
  }
  {
    SCOPED_TRACE("operator spilling over MID");
    SavedPlan bad = good;
    // 160 passes the region check against 192, but 64 shared + 160 + 64 of work is 288, more than
    // the 256 bytes of MID. The layout step catches this, not the check of the block.
    bad.high_waters[0][DSA_MEMORY_MID] = 160;  // inside the region, but work does not fit above
    Graph b(5, 3);
    configure_restore_graph(&b);
    restore(&b, bad);
    EXPECT_EQ(b.run(), -128);
    EXPECT_EQ(b.text(), "msmc size overflow\n");
  }
}

// ---- Planner times --------------------------------------------------------------

TEST(PlannerProfile, TimesAreWrittenOnlyWhenProfiling) {
  for (const int32_t profile : {0, 1}) {
    SCOPED_TRACE(profile);
    Graph g(2, 2);
    g.scratch(kRoomy, 0, 0);
    g.set_all({{64, 0, 1}, {64, 1, 1}});
    g.inst.profile_mode = profile;
    // A negative marker no measured time can equal. Zero is accepted when profiling, because a
    // phase may be too short to register.
    for (int64_t& t : g.inst.planner_times) t = -5;
    ASSERT_EQ(g.run(), 0) << g.text();
    for (int32_t slot = 0; slot < KAVRO_PLANNER_TIME_COUNT; ++slot) {
      if (profile)
        EXPECT_GE(g.inst.planner_times[slot], 0) << slot;
      else
        EXPECT_EQ(g.inst.planner_times[slot], -5) << slot;
    }
  }
}

}  // namespace
