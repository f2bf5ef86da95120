// GATHER_ND picks slices addressed by index tuples over the leading dims of
// params. Every tuple is checked component by component before the first
// slice is copied.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// The last dim of indices is the tuple length: how many leading dims of params each tuple fixes.
// Zero is allowed and makes every tuple select the whole of params. Indices need rank 1 or more
// because that last dim is read.
int32_t gather_nd_depth(kavro_instance* instance, const kavro_tensor* params, const kavro_tensor* indices,
                        int32_t* depth) {
  if (params->rank > 4 || indices->rank > 4 || indices->rank < 1)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  const int32_t d = indices->shape[indices->rank - 1];
  // The output rank is the indices' rank without the tuple dim plus the params dims no tuple
  // fixes; it may not exceed 4.
  if (d < 0 || params->rank < d || params->rank + indices->rank - 1 - d > 4)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  *depth = d;
  return 0;
}

}  // namespace

// Infers the shape from the tuple grid followed by the unfixed params dims: params [4,5,6] with
// indices [7,2] have depth 2 and give [7,6]. Shape and rank are already written when the int8
// quantization step returns its status.
int32_t kavroTFLite_gatherNDLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                              const kavro_tensor* params, const kavro_tensor* indices) {
  if (params->rank > 4 || indices->rank > 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (params->type != output->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (indices->type != KAVRO_TYPE_INT32 && indices->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_GATHER_ND_INDICES_TYPE);
  int32_t depth = 0;
  if (int32_t s = gather_nd_depth(instance, params, indices, &depth)) return s;
  int32_t r = 0;
  for (int32_t d = 0; d + 1 < indices->rank; ++d) output->shape[r++] = indices->shape[d];
  for (int32_t d = depth; d < params->rank; ++d) output->shape[r++] = params->shape[d];
  output->rank = static_cast<int8_t>(r);
  // Codes move unchanged, so an int8 output must read as params do.
  if (output->type == KAVRO_TYPE_INT8) return kavroTFLite_moveSameQuantization(instance, params, output);
  return 0;
}

// Derives the depth again rather than relying on shape inference, and finishes every test before
// the first copy, so a refusal leaves the output data untouched.
int32_t kavroTFLite_gatherNDLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* params,
                                  const kavro_tensor* indices) {
  if (output->quantization_count > 1 || params->quantization_count > 1)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  if (output->type != params->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  int32_t depth = 0;
  if (int32_t s = gather_nd_depth(instance, params, indices, &depth)) return s;
  // Only float32 and int8 are moved here; int32, which GATHER takes, ends in the refusal below.
  const int32_t unit = output->type == KAVRO_TYPE_FLOAT32 ? 4 : output->type == KAVRO_TYPE_INT8 ? 1 : 0;
  if (!unit) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  if (indices->type != KAVRO_TYPE_INT32 && indices->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_GATHER_ND_INDICES_TYPE);
  // For float32 params [4,5,6] and indices [7,2], count is 7 tuples and slice is 4 * 6 = 24 bytes.
  const int64_t count = kavroTFLite_moveDims(indices, 0, indices->rank - 1);
  const int64_t slice = unit * kavroTFLite_moveDims(params, depth, params->rank);
  if (kavroTFLite_moveCount(output) * unit != count * slice) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  // At depth 0 no component is ever read, so null index data is accepted.
  if (count * depth > 0 && !indices->data) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_RANGE);
  // Components lie tuple after tuple, so i % depth names the params dim that bounds this one: at
  // depth 2, i = 5 is the second component of the third tuple. At depth 0 the loop does not run,
  // so the modulo never divides by zero.
  for (int64_t i = 0; i < count * depth; ++i) {
    const int64_t c = kavroTFLite_moveIndex(indices, i);
    if (c < 0 || c >= params->shape[i % depth]) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_RANGE);
  }
  if (slice == 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(params->data);
  uint8_t* out = static_cast<uint8_t*>(output->data);
  for (int64_t i = 0; i < count; ++i) {
    int64_t flat = 0;
    // Folds the tuple into a row-major slice number: (2,3) over leading dims 4 and 5 gives 2, then
    // 2 * 5 + 3 = 13, so the copy starts 13 * 24 = 312 bytes into params. An empty tuple leaves 0.
    for (int32_t k = 0; k < depth; ++k) flat = flat * params->shape[k] + kavroTFLite_moveIndex(indices, i * depth + k);
    kavroTFLite_moveHookCopy(instance, out + i * slice, in + flat * slice, static_cast<size_t>(slice));
  }
  return 0;
}
