// Tensor utilities and the strided copy.
#include <gtest/gtest.h>
#include <string.h>

#include "core/kavro_tflite_dma.h"
#include "core/tensor.h"
#include "counting_hooks.h"

namespace {

// Builds tensor and instance records by hand and checks the library's size arithmetic, buffer
// ownership, pad reading and strided copy against worked numbers. The instance routes its
// allocation hooks to a CountingHooks object, whose live map and malloc counter show what each
// call allocated, replaced or freed. Tests that allocate therefore need the hooks object to
// outlive the instance, and they read the counters between calls, so the order of calls within a
// test matters.
kavro_tensor tensor_of(std::initializer_list<int32_t> shape, int8_t type) {
  kavro_tensor t{};
  t.type = type;
  t.rank = static_cast<int8_t>(shape.size());
  int d = 0;
  for (int32_t v : shape) t.shape[d++] = v;
  return t;
}

kavro_instance instance_with(CountingHooks* hooks, int32_t memory_mode) {
  kavro_instance inst{};
  inst.malloc_func = CountingHooks::Malloc;
  inst.memcpy_func = CountingHooks::Memcpy;
  inst.free_func = CountingHooks::Free;
  inst.user_data = hooks;
  inst.memory_mode = memory_mode;
  return inst;
}

TEST(TensorUtils, UnitsAndLengths) {
  // Indexed by type code; a 0 marks a code without a unit, the same answer as for codes outside
  // 0..9.
  const int32_t units[] = {4, 0, 4, 1, 8, 0, 1, 0, 0, 1};  // FLOAT32 .. INT8
  for (int32_t type = 0; type < 10; ++type) EXPECT_EQ(kavroTFLite_getTensorUnit(type), units[type]) << type;
  EXPECT_EQ(kavroTFLite_getTensorUnit(-1), 0);
  EXPECT_EQ(kavroTFLite_getTensorUnit(10), 0);

  const kavro_tensor scalar = tensor_of({}, KAVRO_TYPE_FLOAT32);
  EXPECT_EQ(kavroTFLite_getTensorLength(&scalar), 1);
  EXPECT_EQ(kavroTFLite_getTensorLengthPerBatch(&scalar), 1);
  // The per-batch length leaves out the first dimension, so {5} gives the empty product 1, as a
  // scalar does.
  const kavro_tensor vec = tensor_of({5}, KAVRO_TYPE_FLOAT32);
  EXPECT_EQ(kavroTFLite_getTensorLength(&vec), 5);
  EXPECT_EQ(kavroTFLite_getTensorLengthPerBatch(&vec), 1);
  // 65536 * 65536 is 2^32, which a 32-bit product would wrap to 0.
  const kavro_tensor big = tensor_of({1, 65536, 65536, 1}, KAVRO_TYPE_INT8);
  EXPECT_EQ(kavroTFLite_getTensorLength(&big), 4294967296LL);
}

TEST(TensorUtils, OwnBuffers) {
  CountingHooks hooks;
  kavro_instance inst = instance_with(&hooks, 0);
  kavro_tensor t = tensor_of({2, 3}, KAVRO_TYPE_FLOAT32);
  kavroTFLite_allocateTensorBuffer(&t, &inst);
  ASSERT_NE(t.data, nullptr);
  // 2 * 3 elements of 4 bytes.
  EXPECT_EQ(hooks.live[t.data], 24u);
  EXPECT_EQ(t.memory_type, DSA_MEMORY_EXT);
  void* first = t.data;
  kavroTFLite_allocateTensorBuffer(&t, &inst);  // same count: kept
  EXPECT_EQ(t.data, first);
  EXPECT_EQ(hooks.mallocs, 1);
  // The count goes from 6 to 8. One live block after the second malloc shows that the old buffer
  // was freed.
  t.shape[1] = 4;
  kavroTFLite_allocateTensorBuffer(&t, &inst);  // new count: replaced
  EXPECT_EQ(hooks.mallocs, 2);
  EXPECT_EQ(hooks.live.size(), 1u);
  kavroTFLite_freeTensorBuffer(&t, &inst);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_TRUE(hooks.live.empty());

  // Types without a unit still get a distinct one-byte buffer.
  kavro_tensor half = tensor_of({4}, KAVRO_TYPE_FLOAT16);
  kavroTFLite_allocateTensorBuffer(&half, &inst);
  ASSERT_NE(half.data, nullptr);
  EXPECT_EQ(hooks.live[half.data], 1u);
  kavroTFLite_freeTensorBuffer(&half, &inst);

  // Beyond INT32_MAX elements: refused by leaving data null, nothing allocated.
  kavro_tensor big = tensor_of({1, 65536, 65536, 1}, KAVRO_TYPE_INT8);
  const int64_t before = hooks.mallocs;
  kavroTFLite_allocateTensorBuffer(&big, &inst);
  EXPECT_EQ(big.data, nullptr);
  EXPECT_EQ(hooks.mallocs, before);

  // A planned tensor takes its planned address (memory mode 1), never the heap.
  kavro_instance planned_inst = instance_with(&hooks, 1);
  kavro_tensor planned = tensor_of({8}, KAVRO_TYPE_INT8);
  // The arena is on the stack, so this tensor is never handed to the free call.
  uint8_t arena[8];
  planned.dsa.planned = 1;
  planned.dsa.planned_address = arena;
  kavroTFLite_allocateTensorBuffer(&planned, &planned_inst);
  EXPECT_EQ(planned.data, arena);
  EXPECT_EQ(hooks.mallocs, before);
}

TEST(TensorUtils, ViewsAndWorkTensors) {
  CountingHooks hooks;
  kavro_instance inst = instance_with(&hooks, 1);
  kavro_tensor view = tensor_of({4}, KAVRO_TYPE_INT8);
  uint8_t owner_data[4];
  // The view borrows the owner's bytes: data is the same pointer, and the final argument comes
  // back as dsa.owner.
  kavroTFLite_allocateVirtualTensor(&view, &inst, owner_data, 4, 1, DSA_MEMORY_MID, 7);
  EXPECT_EQ(view.data, owner_data);
  EXPECT_EQ(view.is_virtual, 1);
  EXPECT_EQ(view.location, -1);
  EXPECT_EQ(view.dsa.owner, 7);
  EXPECT_EQ(view.dsa.planned, 1);

  kavro_tensor work = tensor_of({2, 3, 4, 5}, KAVRO_TYPE_FLOAT32);
  kavroTFLite_allocateWorkTensor(&work, &inst);
  ASSERT_NE(work.data, nullptr);
  EXPECT_EQ(work.length, 120);
  // 3 * 4 * 5, without the leading 2.
  EXPECT_EQ(work.length_per_batch, 60);
  EXPECT_EQ(hooks.live[work.data], 120u);  // one byte per element
  EXPECT_EQ(inst.bytes[KAVRO_BYTES_WORK_TENSOR], 120);
  hooks.Free(work.data, &hooks);
}

TEST(TensorUtils, PadValues) {
  // Nine values, so that the shape can grow to 9 below with the data still in bounds. The first is
  // 2^32 + 1, whose low 32 bits are 1.
  int64_t pads64[9] = {0x100000001LL, -2, 3, 4, 5, 6, 7, 8, 9};
  kavro_tensor t64 = tensor_of({8}, KAVRO_TYPE_INT64);
  t64.data = pads64;
  int32_t out[8];
  EXPECT_EQ(kavroTFLite_getPadValue(&t64, out), 0);
  EXPECT_EQ(out[0], 1);  // the low half
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(out[7], 8);
  // One more than the eight output slots. The slots still hold the previous result, so reading
  // zeros proves that the refusal clears them.
  t64.shape[0] = 9;
  EXPECT_EQ(kavroTFLite_getPadValue(&t64, out), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  for (int32_t v : out) EXPECT_EQ(v, 0);
  int32_t pads32[4] = {1, 2, 3, 4};
  // The values are read flat: four elements in two dimensions fill out[0] to out[3].
  kavro_tensor t32 = tensor_of({2, 2}, KAVRO_TYPE_INT32);
  t32.data = pads32;
  EXPECT_EQ(kavroTFLite_getPadValue(&t32, out), 0);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(out[4], 0);
  kavro_tensor tf = tensor_of({2}, KAVRO_TYPE_FLOAT32);
  tf.data = pads32;
  EXPECT_EQ(kavroTFLite_getPadValue(&tf, out), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
}

TEST(TensorUtils, StridedCopy) {
  uint8_t src[64], dst[64];
  // Each source byte equals its own index and none reaches 0xee, so a wrong offset or an unwritten
  // byte shows up.
  for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(i);
  memset(dst, 0xee, sizeof dst);
  // 3 planes of 2 rows of 4 bytes: source rows 8 apart, planes 20 apart.
  EXPECT_EQ(kavroTFLite_dma_memcpy_3d(dst, 4, 8, src, 8, 20, 4, 2, 3), 3);
  // The destination is packed, with rows 4 and planes 8 apart. For p = 2, r = 1, b = 3, dst[23]
  // must hold src[51], the last byte copied, which leaves dst[24] untouched.
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 2; ++r)
      for (int b = 0; b < 4; ++b) EXPECT_EQ(dst[p * 8 + r * 4 + b], src[p * 20 + r * 8 + b]);
  EXPECT_EQ(dst[24], 0xee);
  // Zero rows still return the plane count; a negative plane count returns -1.
  EXPECT_EQ(kavroTFLite_dma_memcpy_3d(dst, 4, 8, src, 8, 20, 4, 0, 3), 3);
  EXPECT_EQ(kavroTFLite_dma_memcpy_3d(dst, 4, 8, src, 8, 20, 4, 2, -1), -1);
}

}  // namespace
