// GATHER picks slices of a tensor along one axis by an index tensor, with
// optional leading batch dims shared by params and indices. Every index is
// checked against the axis before the first slice is copied.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// Filled only when gather_geometry succeeds; then 0 <= batch_dims <= axis < params->rank holds,
// with batch_dims no larger than the indices' rank.
struct GatherGeometry {
  int32_t axis;
  int32_t batch_dims;
};

// Resolves axis and batch_dims for both shape inference and the run, so the two cannot disagree
// about the layout. A nonzero return is a refusal and leaves *g unwritten. Missing options mean
// axis 0 and no batch dims.
int32_t gather_geometry(kavro_instance* instance, const tflite::GatherOptions* options, const kavro_tensor* params,
                        const kavro_tensor* indices, GatherGeometry* g) {
  int32_t axis = options ? options->axis() : 0;
  // A negative axis counts from the end: with rank 3, -1 becomes 2, while -4 becomes -1 and is
  // refused by the next test.
  if (axis < 0) axis += params->rank;
  if (axis < 0 || axis >= params->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  int32_t b = options ? options->batch_dims() : 0;
  // Negative batch_dims count from the rank of indices, not of params: -1 with rank 2 indices
  // gives 1.
  if (b < 0) b += indices->rank;
  // The batch dims must all lie before the axis; b == axis is allowed and leaves no dims between
  // them. The bound on indices->rank also keeps the loop below inside both shapes.
  if (b < 0 || b > axis || b > indices->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  for (int32_t d = 0; d < b; ++d) {
    if (params->shape[d] != indices->shape[d]) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  }
  // The output holds params before the axis, the indices past the batch
  // dims, then params after the axis.
  if (params->rank + indices->rank - 1 - b > KAVRO_MAX_RANK)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  g->axis = axis;
  g->batch_dims = b;
  return 0;
}

// Bytes per element, or 0 for a type that is not gathered, which the run turns into a refusal.
int32_t gather_unit(int32_t type) {
  return type == KAVRO_TYPE_INT8 ? 1 : (type == KAVRO_TYPE_FLOAT32 || type == KAVRO_TYPE_INT32) ? 4 : 0;
}

}  // namespace

// Infers the output shape and rank; the output's type must already be set. For params [2,5,3],
// axis 1, batch_dims 1 and indices [2,4], the three loops append 2, then 4, then 3, giving
// [2,4,3].
int32_t kavroTFLite_gatherLayerUpdateTensor(kavro_instance* instance, const tflite::GatherOptions* options,
                                            kavro_tensor* output, const kavro_tensor* params,
                                            const kavro_tensor* indices) {
  if (params->rank > 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (params->type != output->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (indices->type != KAVRO_TYPE_INT32 && indices->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_GATHER_POSITIONS_TYPE);
  GatherGeometry g;
  if (int32_t s = gather_geometry(instance, options, params, indices, &g)) return s;
  int32_t r = 0;
  for (int32_t d = 0; d < g.axis; ++d) output->shape[r++] = params->shape[d];
  for (int32_t d = g.batch_dims; d < indices->rank; ++d) output->shape[r++] = indices->shape[d];
  for (int32_t d = g.axis + 1; d < params->rank; ++d) output->shape[r++] = params->shape[d];
  output->rank = static_cast<int8_t>(r);
  // Int8 codes are later copied without rescaling, so the outcome here depends on the quantization
  // of both tensors.
  if (output->type == KAVRO_TYPE_INT8) return kavroTFLite_moveSameQuantization(instance, params, output);
  return 0;
}

// Keeps nothing from shape inference: types, rank and geometry are tested again on the tensors
// given now. Every refusal comes before the first copy, so a refused run leaves the output data as
// it was.
int32_t kavroTFLite_gatherLayer(kavro_instance* instance, const tflite::GatherOptions* options, kavro_tensor* output,
                                const kavro_tensor* params, const kavro_tensor* indices) {
  if (output->quantization_count > 1 || params->quantization_count > 1)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  if (output->type != params->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  GatherGeometry g;
  if (params->rank > 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (int32_t s = gather_geometry(instance, options, params, indices, &g)) return s;
  const int32_t unit = gather_unit(output->type);
  if (!unit) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  if (indices->type != KAVRO_TYPE_INT32 && indices->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_GATHER_POSITIONS_TYPE);
  // params is treated as batches x outer x dim x slice. Float32 params [2,5,3] with axis 1,
  // batch_dims 1 and indices [2,4] give batches 2, outer 1, count 4, dim 5 and a slice of 12
  // bytes.
  const int64_t batches = kavroTFLite_moveDims(params, 0, g.batch_dims);
  const int64_t outer = kavroTFLite_moveDims(params, g.batch_dims, g.axis);
  const int64_t count = kavroTFLite_moveDims(indices, g.batch_dims, indices->rank);
  const int64_t dim = params->shape[g.axis];
  const int64_t slice = unit * kavroTFLite_moveDims(params, g.axis + 1, params->rank);
  // Compares element counts, not individual dims; that bounds the writes below. In the example
  // above, 2 * 1 * 4 * (12 / 4) = 24 elements are expected.
  if (kavroTFLite_moveCount(output) != batches * outer * count * (slice / unit))
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  // Indices come from the model or the host: all of them are checked first.
  const int64_t total = batches * count;
  // With no indices to read, a null data pointer is accepted.
  if (total > 0 && !indices->data) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_RANGE);
  for (int64_t i = 0; i < total; ++i) {
    const int64_t v = kavroTFLite_moveIndex(indices, i);
    if (v < 0 || v >= dim) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_RANGE);
  }
  // A zero dim after the axis leaves nothing to copy, but bad indices have still been refused by
  // now.
  if (slice == 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(params->data);
  uint8_t* out = static_cast<uint8_t*>(output->data);
  for (int64_t b = 0; b < batches; ++b)
    for (int64_t i = 0; i < outer; ++i)
      for (int64_t j = 0; j < count; ++j) {
        // The index depends on the batch and j only, so each outer position of a batch reads the
        // same run of indices.
        const int64_t v = kavroTFLite_moveIndex(indices, b * count + j);
        // Offsets are in bytes. In the example above, b = 1, i = 0, j = 2 and v = 4 write at (4 +
        // 2) * 12 = 72 and read at (5 + 4) * 12 = 108, the last slice of the 120 input bytes.
        kavroTFLite_moveHookCopy(instance, out + ((b * outer + i) * count + j) * slice,
                                 in + ((b * outer + i) * dim + v) * slice, static_cast<size_t>(slice));
      }
  return 0;
}
