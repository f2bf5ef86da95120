// PACK stacks values_count tensors of one shape along a new axis, copying
// through the memcpy hook. Its output is constant when every input is, and
// the engine then fills it once at allocation.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// Bytes per element, with 0 marking a type that cannot be packed; the evaluation step turns that 0
// into an error.
int32_t pack_unit(int32_t type) {
  return type == KAVRO_TYPE_INT8 ? 1 : (type == KAVRO_TYPE_FLOAT32 || type == KAVRO_TYPE_INT32) ? 4 : 0;
}

// values_count must equal the inputs listed, each input must have input 0's
// type, rank and dims (the copy reads every one as input 0), and the axis
// must name a position of the output.
int32_t pack_check(kavro_instance* instance, const tflite::PackOptions* options, const kavro_tensor* output,
                   const kavro_move_indexes* inputs, int32_t* axis_out) {
  // Missing options give n = 0, which the n < 1 test refuses before options is dereferenced for
  // the axis.
  const int32_t n = options ? options->values_count() : 0;
  const int64_t listed = inputs ? static_cast<int64_t>(inputs->size()) : 0;
  const kavro_tensor* first = kavroTFLite_moveTensorAt(instance, inputs, 0);
  if (!first) return kavroTFLite_moveFail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  if (n < 1 || n != listed) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  // The new axis adds one dim, so axis positions are counted against the output's rank, not the
  // inputs'.
  const int32_t out_rank = first->rank + 1;
  int32_t axis = options->axis();
  // A negative axis counts from the end: with rank 2 inputs the output has rank 3 and axis -1
  // becomes 2. A value still negative, such as -4, is refused.
  if (axis < 0) axis += out_rank;
  if (axis < 0 || axis >= out_rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  for (int32_t j = 0; j < n; ++j) {
    const kavro_tensor* t = kavroTFLite_moveTensorAt(instance, inputs, j);
    if (!t) return kavroTFLite_moveFail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    // Comparing with the output's type also forces the inputs to agree with one another.
    if (t->type != output->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
    if (t->rank != first->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
    for (int32_t d = 0; d < first->rank; ++d) {
      if (t->shape[d] != first->shape[d]) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
    }
  }
  *axis_out = axis;
  return 0;
}

}  // namespace

int32_t kavroTFLite_packLayerUpdateTensor(kavro_instance* instance, const tflite::PackOptions* options,
                                          kavro_tensor* output, const kavro_move_indexes* inputs) {
  const kavro_tensor* first = kavroTFLite_moveTensorAt(instance, inputs, 0);
  if (!first) return kavroTFLite_moveFail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  // The output is limited to four dims, so inputs may have at most three.
  if (first->rank + 1 > 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  int32_t axis = 0;
  // The check runs before the output is modified, so a refused model leaves its rank and shape as
  // they were. It also proves options is not null for the line below.
  if (int32_t s = pack_check(instance, options, output, inputs, &axis)) return s;
  const int32_t n = options->values_count();
  output->rank = static_cast<int8_t>(first->rank + 1);
  // k moves on only when an input dim is used. Four inputs of shape (2, 3) packed on axis 1 give
  // (2, 4, 3).
  for (int32_t d = 0, k = 0; d < output->rank; ++d) output->shape[d] = d == axis ? n : first->shape[k++];
  uint8_t constant = 1;
  for (int32_t j = 0; j < n; ++j) {
    const kavro_tensor* t = kavroTFLite_moveTensorAt(instance, inputs, j);
    // The bytes are copied without rescaling, so an int8 input must share the output's
    // quantization to keep its real values.
    if (t->type == KAVRO_TYPE_INT8) {
      if (int32_t s = kavroTFLite_moveSameQuantization(instance, t, output)) return s;
    }
    if (!t->constant) constant = 0;
  }
  output->constant = constant;
  return 0;
}

int32_t kavroTFLite_packLayer(kavro_instance* instance, const tflite::PackOptions* options, kavro_tensor* output,
                              const kavro_move_indexes* inputs) {
  if (output->quantization_count > 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  int32_t axis = 0;
  // The inputs are checked again at evaluation because the copy below trusts their count, types
  // and dims.
  if (int32_t s = pack_check(instance, options, output, inputs, &axis)) return s;
  const int32_t n = options->values_count();
  const int32_t unit = pack_unit(output->type);
  if (!unit) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  const kavro_tensor* first = kavroTFLite_moveTensorAt(instance, inputs, 0);
  if (output->rank != first->rank + 1 || output->shape[axis] != n)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  for (int32_t d = 0, k = 0; d < output->rank; ++d) {
    // The short circuit skips k++ at the new axis, keeping k in step with the input dims.
    if (d != axis && output->shape[d] != first->shape[k++]) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  }
  // Dims before the axis give the number of rounds, and those after it the bytes copied at a time.
  // For a float32 output (2, 4, 3) with axis 1, outer is 2 and slice is 3 * 4 = 12.
  const int64_t outer = kavroTFLite_moveDims(output, 0, axis);
  const int64_t slice = unit * kavroTFLite_moveDims(output, axis + 1, output->rank);
  // Empty slices leave before the data pointers are used.
  if (slice == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(output->data);
  for (int64_t i = 0; i < outer; ++i)
    for (int32_t j = 0; j < n; ++j) {
      const uint8_t* in = static_cast<const uint8_t*>(kavroTFLite_moveTensorAt(instance, inputs, j)->data);
      // Slices of the inputs are interleaved in list order. In the example above, i = 1 and j = 2
      // copies from input byte 12 to output byte (1 * 4 + 2) * 12 = 72.
      kavroTFLite_moveHookCopy(instance, out + (i * n + j) * slice, in + i * slice, static_cast<size_t>(slice));
    }
  return 0;
}
