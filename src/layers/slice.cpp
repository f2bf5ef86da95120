// SLICE copies a box of a tensor of rank 0 to 5 given by constant begin and
// size tensors. The run sees the box as five right-aligned slots; int8 data
// has two block-copy fast paths.
#include <string.h>

#include "core/kavro_tflite_dma.h"
#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// Bytes per element, or 0 for a type the copy does not handle; the run turns that 0 into a
// refusal.
int32_t slice_unit(int32_t type) {
  switch (type) {
    case KAVRO_TYPE_INT8:
      return 1;
    case KAVRO_TYPE_FLOAT32:
    case KAVRO_TYPE_INT32:
      return 4;
    case KAVRO_TYPE_INT64:
      return 8;
    default:
      return 0;
  }
}

// The begin of dim k, checked to leave room for the output's extent there.
int32_t box_begins(const kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* begin, int64_t* b) {
  // The run receives begin again, so its shape is tested before any entry is read: one entry per
  // input dim, and an output of the same rank.
  if (!begin->data || begin->rank != 1 || begin->shape[0] != input->rank || output->rank != input->rank) return -1;
  for (int32_t k = 0; k < input->rank; ++k) {
    b[k] = kavroTFLite_moveIndex(begin, k);
    // The run has no size tensor, so the output's own extent closes the box. With an input extent
    // of 10 and begin 4, an output extent of 6 ends at 10 and passes, while 7 would end at 11 and
    // is refused.
    if (b[k] < 0 || output->shape[k] < 1 || b[k] + output->shape[k] > input->shape[k]) return -1;
  }
  return 0;
}

}  // namespace

// Derives the output shape from begin and size. The run later trusts that shape for the extents of
// the box, so the two steps must agree on it.
int32_t kavroTFLite_sliceLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                           const kavro_tensor* begin, const kavro_tensor* size) {
  if (input->rank > 5) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (begin->type != KAVRO_TYPE_INT32 && begin->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SLICE_BEGIN_TYPE);
  // The values are read right here to fix the output shape, so they have to be known before the
  // run.
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, begin)) return s;
  if (begin->rank != 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (size->type != KAVRO_TYPE_INT32 && size->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SLICE_SIZE_TYPE);
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, size)) return s;
  if (size->rank != 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (begin->type != size->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  // One begin and one size per input dim; shorter tensors would be read past.
  if (begin->shape[0] != input->rank || size->shape[0] != input->rank)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  output->rank = input->rank;
  for (int32_t k = 0; k < input->rank; ++k) {
    const int64_t b = kavroTFLite_moveIndex(begin, k);
    int64_t s = kavroTFLite_moveIndex(size, k);
    // A size of -1 means everything from begin to the end of the dim: extent 10 with begin 4 gives
    // 6.
    if (s == -1) s = input->shape[k] - b;
    // Comparing s with the room left, instead of adding b and s, keeps a huge int64 size from
    // overflowing. An empty box is refused too, for example begin equal to the extent with size
    // -1, which gives 0.
    if (b < 0 || s <= 0 || b > input->shape[k] || s > input->shape[k] - b)
      return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SLICE_MISMATCH);
    output->shape[k] = static_cast<int32_t>(s);
  }
  if (output->type == KAVRO_TYPE_INT8) return kavroTFLite_moveSameQuantization(instance, input, output);
  return 0;
}

int32_t kavroTFLite_sliceLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                               const kavro_tensor* begin) {
  if (output->type != input->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  const int32_t unit = slice_unit(output->type);
  if (!unit) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  int64_t b[5] = {};
  // The rank test has to come first, because box_begins writes one entry of b per input dim and b
  // holds five.
  if (input->rank > 5 || box_begins(output, input, begin, b))
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SLICE_MISMATCH);
  // Five right-aligned slots: extents E, input steps S (0 where no dim).
  int64_t E[5] = {1, 1, 1, 1, 1}, S[5] = {0, 0, 0, 0, 1};
  const int32_t lead = 5 - input->rank;
  int64_t step = 1, offset = 0;
  // Walking from the last dim makes step the row-major distance in elements. Input [4, 5, 6] gets
  // steps 30, 6, 1 in slots 2 to 4, and begin [1, 2, 3] gives offset 30 + 12 + 3 = 45.
  for (int32_t k = input->rank - 1; k >= 0; --k) {
    E[lead + k] = output->shape[k];
    S[lead + k] = step;
    offset += b[k] * step;
    step *= input->shape[k];
  }
  const uint8_t* in = static_cast<const uint8_t*>(input->data) + offset * unit;
  uint8_t* out = static_cast<uint8_t*>(output->data);
  // The step tests hold when slots 1, 3 and 4 are taken whole, so slots 2 to 4 form one contiguous
  // block and slots 0 and 1 repeat at the single step S[1]. Input [2, 3, 4, 5, 6] cut to [2, 3, 2,
  // 5, 6] copies 6 blocks of 60 bytes, 120 bytes apart in the source.
  if (unit == 1 && S[0] == E[1] * S[1] && S[2] == E[3] * E[4] && S[3] == E[4]) {
    kavroTFLite_dma_memcpy_3d(out, static_cast<int32_t>(E[2] * E[3] * E[4]), 0, in, static_cast<int32_t>(S[1]), 0,
                              static_cast<int32_t>(E[2] * E[3] * E[4]), static_cast<int32_t>(E[0] * E[1]), 1);
    return 0;
  }
  // S[0] is 0 only below rank 5, and E[1] of 1 leaves slots 2 to 4 to iterate, which fits one 3-D
  // copy: runs of E[4] bytes, E[3] rows and E[2] planes. A rank-0 tensor goes to the loops below.
  if (unit == 1 && S[0] == 0 && input->rank >= 1 && E[0] == 1 && E[1] == 1) {
    kavroTFLite_dma_memcpy_3d(out, static_cast<int32_t>(E[4]), static_cast<int32_t>(E[3] * E[4]), in,
                              static_cast<int32_t>(S[3]), static_cast<int32_t>(S[2]), static_cast<int32_t>(E[4]),
                              static_cast<int32_t>(E[3]), static_cast<int32_t>(E[2]));
    return 0;
  }
  // The last slot has step 1, so its selected elements are adjacent and move as one run.
  const size_t run = static_cast<size_t>(E[4]) * unit;
  for (int64_t i0 = 0; i0 < E[0]; ++i0)
    for (int64_t i1 = 0; i1 < E[1]; ++i1)
      for (int64_t i2 = 0; i2 < E[2]; ++i2)
        for (int64_t i3 = 0; i3 < E[3]; ++i3) {
          // The source position is rebuilt from the four outer indexes, while out just advances
          // because the output is dense.
          memmove(out, in + (i0 * S[0] + i1 * S[1] + i2 * S[2] + i3 * S[3]) * unit, run);
          out += run;
        }
  return 0;
}
