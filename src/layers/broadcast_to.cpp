// BROADCAST_TO repeats a tensor of rank 0 to 4 to a target shape of up to six
// dims given by a constant shape tensor. The run works from the output's
// shape: input dims of 1 repeat, the others are copied.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// Bytes per element for the types that can be repeated; 0 marks a type the run refuses.
int32_t broadcast_unit(int32_t type) {
  switch (type) {
    case KAVRO_TYPE_FLOAT32:
    case KAVRO_TYPE_INT32:
      return 4;
    case KAVRO_TYPE_INT64:
      return 8;
    case KAVRO_TYPE_BOOL:
    case KAVRO_TYPE_INT8:
      return 1;
    default:
      return 0;
  }
}

// Walk description built by the run and read by fill(). Input [2, 1] to output [2, 3] gives extent
// {2, 3}, in_step {1, 0} and out_step {3, 1}: each input element is written three times, then the
// walk moves on by one.
struct Plan {
  int32_t rank;
  int64_t extent[KAVRO_MAX_RANK];
  int64_t in_step[KAVRO_MAX_RANK];  // elements; 0 where the input repeats
  int64_t out_step[KAVRO_MAX_RANK];
};

// Writes output dims [depth, rank) from input position `at`.
void fill(const Plan& p, uint8_t* out, const uint8_t* in, int32_t depth, int64_t at, int32_t unit) {
  const int32_t last = p.rank - 1;
  // The second test keeps depth inside the Plan arrays.
  if (depth >= last || depth >= KAVRO_MAX_RANK - 1) {
    const int64_t n = p.extent[last];
    if (p.in_step[last] == 0) {
      for (int64_t i = 0; i < n; ++i) memcpy(out + i * unit, in + at * unit, static_cast<size_t>(unit));
    } else {
      // A last axis that does not repeat has in_step 1, so its elements are contiguous in both
      // buffers and move as one block.
      memmove(out, in + at * unit, static_cast<size_t>(n * unit));
    }
    return;
  }
  for (int64_t i = 0; i < p.extent[depth]; ++i)
    fill(p, out + i * p.out_step[depth] * unit, in, depth + 1, at + i * p.in_step[depth], unit);
}

}  // namespace

int32_t kavroTFLite_broadcastToLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                                 const kavro_tensor* input, const kavro_tensor* shape) {
  if (input->rank > 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (shape->type != KAVRO_TYPE_INT32 && shape->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_BROADCAST_SHAPE_TYPE);
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, shape)) return s;
  if (shape->rank != 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  const int32_t c = shape->shape[0];
  if (c < input->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (c > KAVRO_MAX_RANK) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_BROADCAST_MISMATCH);
  // Number of new axes in front of the input's own; they have no input dim to match and accept any
  // non-negative size.
  const int32_t lead = c - input->rank;
  for (int32_t k = 0; k < c; ++k) {
    // The same cast as in the storing loop below, so the dim that was checked is the dim that is
    // stored. All entries are checked before the output's rank or dims change.
    const int64_t t = static_cast<int32_t>(static_cast<uint32_t>(kavroTFLite_moveIndex(shape, k)));
    if (t < 0) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_BROADCAST_MISMATCH);
    if (k >= lead && input->shape[k - lead] != 1 && input->shape[k - lead] != t)
      return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_BROADCAST_MISMATCH);
  }
  output->rank = static_cast<int8_t>(c);
  for (int32_t k = 0; k < c; ++k)
    output->shape[k] = static_cast<int32_t>(static_cast<uint32_t>(kavroTFLite_moveIndex(shape, k)));
  // The run copies int8 codes without rescaling them, so an INT8 result depends on how the two
  // quantizations relate.
  if (output->type == KAVRO_TYPE_INT8) return kavroTFLite_moveSameQuantization(instance, input, output);
  return 0;
}

// Works from the last axis to the first, because each step is the product of the dims after it.
// The shape tensor is not passed in, so the input is matched again, this time against the output's
// own dims.
int32_t kavroTFLite_broadcastToLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input) {
  if (output->type != input->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (output->rank < input->rank || input->rank > 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  const int32_t lead = output->rank - input->rank;
  Plan p{};
  p.rank = output->rank;
  int64_t in_stride = 1, out_stride = 1;
  for (int32_t k = output->rank - 1; k >= 0; --k) {
    const int64_t t = k >= lead ? input->shape[k - lead] : 1;
    if (t != 1 && t != output->shape[k]) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_BROADCAST_MISMATCH);
    p.extent[k] = output->shape[k];
    // A step of 0 makes fill() read the same input position for every index of the axis. An input
    // dim of 1 also leaves in_stride unchanged.
    p.in_step[k] = t == 1 ? 0 : in_stride;
    p.out_step[k] = out_stride;
    in_stride *= t;
    out_stride *= output->shape[k];
  }
  const int32_t unit = broadcast_unit(output->type);
  if (!unit) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  // out_stride is now the output's element count; an empty output returns before either data
  // pointer is used.
  if (out_stride <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(output->data);
  const uint8_t* in = static_cast<const uint8_t*>(input->data);
  // A scalar has no last axis, and fill() would index extent[-1].
  if (p.rank == 0) {
    memmove(out, in, static_cast<size_t>(unit));
    return 0;
  }
  fill(p, out, in, 0, 0, unit);
  return 0;
}
