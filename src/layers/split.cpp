// SPLIT cuts a tensor into num_splits equal parts along an axis, copying
// through the memcpy hook.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// Bytes per element, with 0 marking a type the run refuses.
int32_t split_unit(int32_t type) {
  return type == KAVRO_TYPE_INT8 ? 1 : type == KAVRO_TYPE_FLOAT32 ? 4 : 0;
}

// The axis (counted from the end when negative) and the part count, both
// checked: the axis inside the input's dims, num_splits at least 1 and equal
// to the number of outputs.
int32_t split_geometry(kavro_instance* instance, const tflite::SplitOptions* options,
                       const kavro_move_indexes* outputs, const kavro_tensor* axis, const kavro_tensor* input,
                       int32_t* axis_out, int32_t* n_out) {
  // The run also comes through here without asking for a constant axis, so missing data is caught
  // before the read.
  if (!axis->data) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_DYNAMIC);
  int64_t a = kavroTFLite_moveIndex(axis, 0);
  // With rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused. A rank-0 input has no
  // valid axis at all.
  if (a < 0) a += input->rank;
  if (a < 0 || a >= input->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  // Missing options count as 0 parts and fail the next test. Matching n to the output count also
  // keeps the callers' loops over n inside the list of outputs.
  const int32_t n = options ? options->num_splits() : 0;
  const int64_t outs = outputs ? static_cast<int64_t>(outputs->size()) : 0;
  if (n < 1 || n != outs) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  *axis_out = static_cast<int32_t>(a);
  *n_out = n;
  return 0;
}

}  // namespace

// Gives each output the input's shape with the split axis divided by the part count. Outputs are
// filled in one by one, so a failure can leave earlier ones already shaped.
int32_t kavroTFLite_splitLayerUpdateTensor(kavro_instance* instance, const tflite::SplitOptions* options,
                                           const kavro_move_indexes* outputs, const kavro_tensor* axis,
                                           const kavro_tensor* input) {
  if (axis->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_AXIS_TYPE);
  if (axis->rank != 0 || input->rank > 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  // The axis decides the output shapes, so its value has to be known before the run.
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, axis)) return s;
  int32_t a = 0, n = 0;
  if (int32_t s = split_geometry(instance, options, outputs, axis, input, &a, &n)) return s;
  // The part count is at least 1 by now, so the remainder is defined. An extent of 12 in 3 parts
  // gives 4 each, while 13 is refused.
  if (input->shape[a] % n != 0) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SPLIT_DIVISIBLE);
  for (int32_t i = 0; i < n; ++i) {
    kavro_tensor* out = kavroTFLite_moveTensorAt(instance, outputs, i);
    if (!out) return kavroTFLite_moveFail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    if (out->type != input->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
    out->rank = input->rank;
    for (int32_t d = 0; d < input->rank; ++d) out->shape[d] = input->shape[d];
    // Overwrites the one extent that differs, after the loop above has copied them all.
    out->shape[a] = input->shape[a] / n;
  }
  // Codes move unchanged, so an int8 part must read as the input does.
  if (input->type == KAVRO_TYPE_INT8) {
    for (int32_t i = 0; i < n; ++i) {
      if (int32_t s = kavroTFLite_moveSameQuantization(instance, input, kavroTFLite_moveTensorAt(instance, outputs, i)))
        return s;
    }
  }
  return 0;
}

int32_t kavroTFLite_splitLayer(kavro_instance* instance, const tflite::SplitOptions* options,
                               const kavro_move_indexes* outputs, const kavro_tensor* axis,
                               const kavro_tensor* input) {
  if (input->quantization_count > 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  int32_t a = 0, n = 0;
  // The axis is read as a single INT32 value, so its type and rank are tested again before
  // split_geometry reads it.
  if (axis->type != KAVRO_TYPE_INT32 || axis->rank != 0) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (int32_t s = split_geometry(instance, options, outputs, axis, input, &a, &n)) return s;
  const int32_t unit = split_unit(input->type);
  if (!unit) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  // Every part is checked before the first copy, so a refusal writes nothing.
  for (int32_t i = 0; i < n; ++i) {
    const kavro_tensor* out = kavroTFLite_moveTensorAt(instance, outputs, i);
    if (!out) return kavroTFLite_moveFail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    if (out->quantization_count > 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
    // Divisibility is tested on its own because the integer division below would hide a remainder:
    // 7 in 2 parts would match outputs of 3 and leave elements uncopied.
    if (out->type != input->type || out->rank != input->rank || input->shape[a] % n != 0)
      return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SPLIT_DIVISIBLE);
    for (int32_t d = 0; d < input->rank; ++d) {
      if (out->shape[d] != (d == a ? input->shape[a] / n : input->shape[d]))
        return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SPLIT_DIVISIBLE);
    }
  }
  // The input is seen as outer groups, each holding n chunks side by side, one per part. For
  // float32 [2, 6, 5] split in 3 along axis 1, outer is 2 and a chunk is 2 x 4 x 5 = 40 bytes.
  const int64_t outer = kavroTFLite_moveDims(input, 0, a);
  const int64_t chunk = (input->shape[a] / n) * static_cast<int64_t>(unit) * kavroTFLite_moveDims(input, a + 1, input->rank);
  // An empty input leaves nothing to copy, so the run succeeds without touching the data pointers.
  if (chunk <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(input->data);
  for (int32_t i = 0; i < n; ++i) {
    uint8_t* out = static_cast<uint8_t*>(kavroTFLite_moveTensorAt(instance, outputs, i)->data);
    // Part i takes the i-th chunk of each group, and its own chunks lie back to back. In the
    // example above, part 1 in group 1 reads at 40 + 1 x 3 x 40 = 160 and writes at 40.
    for (int64_t j = 0; j < outer; ++j)
      kavroTFLite_moveHookCopy(instance, out + j * chunk, in + i * chunk + j * n * chunk, static_cast<size_t>(chunk));
  }
  return 0;
}
