// STRIDED_SLICE selects, per dim of a rank 0 to 4 tensor, the indices
// begin, begin + stride, ... before end, with the begin, end and shrink-axis
// masks. Begin and end are clamped as the format defines them for both
// stride signs, so every selected index lies inside the dim.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// One normalised slice, filled by normalise and read by strided_copy. The four arrays are indexed
// by slot, with the input's last dim in slot 3, while out_shape is indexed by output dim and holds
// out_rank valid entries, since shrunk dims are dropped from it.
struct Box {
  int64_t begin[4], end[4], stride[4], count[4];
  int64_t step[4];  // input elements per index of each slot
  int32_t out_rank;
  int32_t out_shape[4];
};

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Reads shape[0] of the three parameter tensors, so callers make sure beforehand that each has
// rank 1. One entry per input dim is required; normalise depends on it when it reads entry d of
// each.
int32_t check_counts(kavro_instance* instance, const kavro_tensor* input, const kavro_tensor* begin,
                     const kavro_tensor* end, const kavro_tensor* strides) {
  if (begin->shape[0] != input->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_BEGIN_COUNT);
  if (end->shape[0] != input->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_END_COUNT);
  if (strides->shape[0] != input->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_STRIDE_COUNT);
  return 0;
}

// Normalises every dim into four right-aligned slots (leading slots take
// index 0 once) and counts the selected indices.
int32_t normalise(kavro_instance* instance, const tflite::StridedSliceOptions* options, const kavro_tensor* input,
                  const kavro_tensor* begin, const kavro_tensor* end, const kavro_tensor* strides, Box* box) {
  const int32_t begin_mask = options ? options->begin_mask() : 0;
  const int32_t end_mask = options ? options->end_mask() : 0;
  const int32_t shrink_mask = options ? options->shrink_axis_mask() : 0;
  const int32_t rank = input->rank;
  const int32_t lead = 4 - rank;
  // Slots in front of the input's dims keep these values: one index, 0, with stride 1. They add
  // nothing to an offset and let the copy loops run four deep for every rank, including rank 0,
  // which copies a single element.
  for (int32_t s = 0; s < 4; ++s) {
    box->begin[s] = 0;
    box->end[s] = 1;
    box->stride[s] = 1;
    box->count[s] = 1;
  }
  int64_t step = 1;
  // Builds row-major steps from the last dim outwards. Shape 2x3x4 sits in slots 1 to 3 and gets
  // steps 12, 4 and 1; slot 0 gets 24, which has no effect as its index stays 0.
  for (int32_t s = 3; s >= 0; --s) {
    box->step[s] = step;
    if (s >= lead) step *= input->shape[s - lead];
  }
  box->out_rank = 0;
  for (int32_t d = 0; d < rank; ++d) {
    const int64_t n = input->shape[d];
    const int32_t bit = 1 << d;
    int64_t stride = kavroTFLite_moveIndex(strides, d);
    // The count below divides by the stride, so zero has to be refused first.
    if (stride == 0) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_STRIDE_ZERO);
    int64_t b, e;
    // A shrunk dim ignores the begin and end masks as well as the given end and stride. An index
    // outside the dim is refused rather than clamped, because exactly one element must be
    // selected; a dim of size 0 is therefore refused too.
    if (shrink_mask & bit) {
      // One index, named by begin (counted from the end when negative).
      b = kavroTFLite_moveIndex(begin, d);
      if (b < 0) b += n;
      if (b < 0 || b >= n) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_RANGE);
      e = b + 1;
      stride = 1;
    } else if (stride > 0) {
      // Going forward, both bounds are clamped to 0 to n, where n means past the last element. On
      // a dim of 5, begin -2 becomes 3, begin -9 becomes -4 and then 0, and end 100 becomes 5.
      b = (begin_mask & bit) ? 0 : kavroTFLite_moveIndex(begin, d);
      if (b < 0) b += n;
      b = clamp64(b, 0, n);
      e = (end_mask & bit) ? n : kavroTFLite_moveIndex(end, d);
      if (!(end_mask & bit) && e < 0) e += n;
      e = clamp64(e, 0, n);
    } else {
      // Going backward, both bounds are clamped to -1 to n - 1, where -1 means before the first
      // element. A given begin of -1 on a dim of 5 is the last element, index 4.
      b = (begin_mask & bit) ? n - 1 : kavroTFLite_moveIndex(begin, d);
      if (!(begin_mask & bit) && b < 0) b += n;
      b = clamp64(b, -1, n - 1);
      // A masked end is the literal position -1 and must not have n added: that would turn it into
      // n - 1 and lose the elements down to index 0. A given end of -1 does get n added and stops
      // before the last element.
      e = (end_mask & bit) ? -1 : kavroTFLite_moveIndex(end, d);
      if (!(end_mask & bit) && e < 0) e += n;
      e = clamp64(e, -1, n - 1);
    }
    // The span is divided by the stride size and rounded up. From 1 to 5 by 2 gives (4 + 1) / 2 =
    // 2, indices 1 and 3; from 4 to -1 by -2 gives (5 + 1) / 2 = 3, indices 4, 2 and 0. A begin
    // already past the end counts as 0.
    int64_t count = stride > 0 ? (e - b + stride - 1) / stride : (b - e + (-stride) - 1) / (-stride);
    if (count < 0) count = 0;
    const int32_t s = lead + d;
    box->begin[s] = b;
    box->end[s] = e;
    box->stride[s] = stride;
    box->count[s] = count;
    // A shrunk dim still fills its slot, so its index enters the offset, but it adds no output
    // dim. The output rank is thus the input rank less the shrunk dims.
    if (!(shrink_mask & bit)) box->out_shape[box->out_rank++] = static_cast<int32_t>(count);
  }
  return 0;
}

// The rank test comes first because check_counts reads shape[0], and the limit of 4 keeps
// normalise within its slots. The three parameters must be constant since the output shape is
// worked out from their values.
int32_t check_params(kavro_instance* instance, const kavro_tensor* input, const kavro_tensor* begin,
                     const kavro_tensor* end, const kavro_tensor* strides) {
  if (begin->rank != 1 || end->rank != 1 || strides->rank != 1 || input->rank > 4)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, begin)) return s;
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, end)) return s;
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, strides)) return s;
  return check_counts(instance, input, begin, end, strides);
}

// The copy all element types share.
int32_t strided_copy(kavro_instance* instance, const tflite::StridedSliceOptions* options, kavro_tensor* output,
                     const kavro_tensor* input, const kavro_tensor* begin, const kavro_tensor* end,
                     const kavro_tensor* strides, size_t unit) {
  if (int32_t s = check_counts(instance, input, begin, end, strides)) return s;
  Box box;
  if (int32_t s = normalise(instance, options, input, begin, end, strides, &box)) return s;
  // The output must be what shape inference made of the same operands.
  if (output->rank != box.out_rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  for (int32_t k = 0; k < box.out_rank; ++k) {
    if (output->shape[k] != box.out_shape[k]) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  }
  for (int32_t s = 0; s < 4; ++s) {
    // An empty selection is a success with nothing written. Leaving here also keeps the loops
    // below from forming offsets out of a begin that may lie at the edge of the dim.
    if (box.count[s] == 0) return 0;
  }
  const uint8_t* in = static_cast<const uint8_t*>(input->data);
  uint8_t* out = static_cast<uint8_t*>(output->data);
  // With every stride at 1 the selected elements of the last slot are adjacent, so whole rows can
  // be copied at once. Shrunk dims have had their stride set to 1 and do not prevent this.
  const bool unit_strides = box.stride[0] == 1 && box.stride[1] == 1 && box.stride[2] == 1 && box.stride[3] == 1;
  if (unit_strides) {
    const size_t row = static_cast<size_t>(box.count[3]) * unit;
    for (int64_t i0 = box.begin[0]; i0 < box.end[0]; ++i0)
      for (int64_t i1 = box.begin[1]; i1 < box.end[1]; ++i1)
        for (int64_t i2 = box.begin[2]; i2 < box.end[2]; ++i2) {
          // The offset is counted in elements and turned into bytes at the copy. Slot 3 needs no
          // multiplier as its step is 1. The output is dense, so it simply advances by a row.
          const int64_t at = i0 * box.step[0] + i1 * box.step[1] + i2 * box.step[2] + box.begin[3];
          kavroTFLite_moveHookCopy(instance, out, in + at * static_cast<int64_t>(unit), row);
          out += row;
        }
    return 0;
  }
  // The general path loops over counts rather than from begin to end, so one loop form serves both
  // stride signs. Each index is begin + c * stride: begin 4 with stride -2 visits 4, 2, 0.
  // Elements are copied singly, as neighbours in the output need not be neighbours in the input.
  int64_t idx[4];
  for (int64_t c0 = 0; c0 < box.count[0]; ++c0) {
    idx[0] = box.begin[0] + c0 * box.stride[0];
    for (int64_t c1 = 0; c1 < box.count[1]; ++c1) {
      idx[1] = box.begin[1] + c1 * box.stride[1];
      for (int64_t c2 = 0; c2 < box.count[2]; ++c2) {
        idx[2] = box.begin[2] + c2 * box.stride[2];
        for (int64_t c3 = 0; c3 < box.count[3]; ++c3) {
          idx[3] = box.begin[3] + c3 * box.stride[3];
          const int64_t at = idx[0] * box.step[0] + idx[1] * box.step[1] + idx[2] * box.step[2] + idx[3];
          memcpy(out, in + at * static_cast<int64_t>(unit), unit);
          out += unit;
        }
      }
    }
  }
  return 0;
}

}  // namespace

int32_t kavroTFLite_stridedSliceLayerUpdateTensor(kavro_instance* instance, const tflite::StridedSliceOptions* options,
                                                  kavro_tensor* output, const kavro_tensor* input,
                                                  const kavro_tensor* begin, const kavro_tensor* end,
                                                  const kavro_tensor* strides) {
  if (int32_t s = check_params(instance, input, begin, end, strides)) return s;
  // The values are read by their type's width; the run refuses all but INT32.
  if (begin->type != KAVRO_TYPE_INT32 && begin->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_BEGIN_TYPE);
  if (end->type != KAVRO_TYPE_INT32 && end->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_END_TYPE);
  if (strides->type != KAVRO_TYPE_INT32 && strides->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_STRIDE_TYPE);
  // normalise reads end as a position in the dim, not as a distance from begin, so options with
  // the offset flag set are refused.
  if (options && options->offset()) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  Box box;
  if (int32_t s = normalise(instance, options, input, begin, end, strides, &box)) return s;
  output->rank = static_cast<int8_t>(box.out_rank);
  for (int32_t k = 0; k < box.out_rank; ++k) output->shape[k] = box.out_shape[k];
  // Codes are copied unchanged, so they must read the same on both sides.
  if (output->type == KAVRO_TYPE_INT8 && input->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_moveSameQuantization(instance, input, output)) return s;
  }
  // The result counts as constant when the input and all three parameters do, because its values
  // depend on each of them.
  output->constant = input->constant && begin->constant && end->constant && strides->constant ? 1 : 0;
  return 0;
}

// Checks the types and masks again for the run, then picks the element width. From there
// strided_copy normalises the operands afresh and compares the result with the stored output
// shape, so nothing is carried over from shape inference but the output tensor itself.
int32_t kavroTFLite_stridedSliceLayer(kavro_instance* instance, const tflite::StridedSliceOptions* options,
                                      kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* begin,
                                      const kavro_tensor* end, const kavro_tensor* strides) {
  if (output->type != input->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (begin->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_BEGIN_TYPE);
  if (end->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_END_TYPE);
  if (strides->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_STRIDE_TYPE);
  if (output->quantization_count > 1 || input->quantization_count > 1)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  // normalise pairs entry d of begin, end and strides with input dim d. An ellipsis or a new axis
  // would break that pairing, so both masks must be 0.
  if (options && options->ellipsis_mask() != 0) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_ELLIPSIS);
  if (options && options->new_axis_mask() != 0) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SS_NEW_AXIS);
  // A rank 0 input has no entries to read, so its parameter buffers may be null; for any higher
  // rank all three are needed.
  if (begin->rank != 1 || end->rank != 1 || strides->rank != 1 || input->rank > 4 ||
      (input->rank > 0 && (!begin->data || !end->data || !strides->data)))
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  // The copy moves bytes without looking at the values, so float32 and int32 share the four-byte
  // width.
  switch (output->type) {
    case KAVRO_TYPE_INT8:
      return strided_copy(instance, options, output, input, begin, end, strides, 1);
    case KAVRO_TYPE_FLOAT32:
    case KAVRO_TYPE_INT32:
      return strided_copy(instance, options, output, input, begin, end, strides, 4);
    default:
      return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  }
}
