// SPLIT_V cuts a tensor into parts of given sizes along an axis; one size of
// -1 takes the rest. The run keeps the parts' data pointers in the shared
// scratch (8 bytes per output, reserved by the engine) and reads the input
// once, front to back.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// Checks the sizes against the outputs and the axis dim and resolves the
// rest part: as many sizes as outputs, at most one -1, the others 0 or more,
// summing to the dim (at most the dim with a -1).
int32_t resolve_sizes(kavro_instance* instance, const kavro_move_indexes* outputs, const kavro_tensor* input,
                      const kavro_tensor* size_splits, const kavro_tensor* axis, int32_t* axis_out,
                      int64_t* rest_out, int64_t* rest_index) {
  // The run calls this without a constness check of its own, so an axis with no buffer is refused
  // here before its value is read.
  if (!axis->data) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_DYNAMIC);
  int64_t a = kavroTFLite_moveIndex(axis, 0);
  // A negative axis counts back from the rank: with rank 4, -1 becomes 3 and -5 becomes -1, which
  // the next test refuses. For a rank 0 input that test refuses every axis, so shape[a] below is
  // read at a real dim.
  if (a < 0) a += input->rank;
  if (a < 0 || a >= input->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  const int64_t outs = outputs ? static_cast<int64_t>(outputs->size()) : 0;
  // The loop below reads one size per output, so the counts must agree and the sizes must have
  // data first. A null output list counts as 0 outputs and is refused here.
  if (outs < 1 || size_splits->shape[0] != outs || (!size_splits->data && outs > 0))
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  int64_t sum = 0, rest_at = -1;
  for (int64_t i = 0; i < outs; ++i) {
    const int64_t v = kavroTFLite_moveIndex(size_splits, i);
    // The first -1 is noted and left out of the sum. A second -1 fails the rest_at test, falls
    // into the next branch as a negative size and is refused there. That branch also bounds each
    // size by the dim, so a huge INT64 value is not added to the sum.
    if (v == -1 && rest_at < 0) {
      rest_at = i;
    } else if (v < 0 || v > input->shape[a]) {
      return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
    } else {
      sum += v;
    }
  }
  const int64_t dim = input->shape[a];
  // Without a -1 the sizes must cover the dim exactly; with one they may fall short or just reach
  // it. For a dim of 10, sizes 3, -1, 2 sum to 5 and leave a rest of 5, while 4, -1, 6 leave a
  // rest part of 0, which is accepted.
  if (sum > dim || (rest_at < 0 && sum != dim)) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  *axis_out = static_cast<int32_t>(a);
  *rest_out = dim - sum;
  *rest_index = rest_at;
  return 0;
}

// Puts the resolved rest in place of the stored -1. When no size is -1, rest_index stays -1,
// matches no part number, and every size is read as stored.
int64_t part_size(const kavro_tensor* size_splits, int64_t i, int64_t rest, int64_t rest_index) {
  return i == rest_index ? rest : kavroTFLite_moveIndex(size_splits, i);
}

}  // namespace

// The run compares the scratch size with this same figure before it stores its pointers, so the
// reservation and the pointer table must change together. Three outputs need 24 bytes; a count of
// 0 or less needs none.
uint64_t kavroTFLite_splitVLayerGetSharedMemorySize(int32_t output_count) {
  return output_count > 0 ? static_cast<uint64_t>(output_count) * 8 : 0;
}

// Shape inference: each output takes the input's shape with the axis dim replaced by its part
// size. The sizes and the axis must be constant because the output shapes depend on their values.
int32_t kavroTFLite_splitVLayerUpdateTensor(kavro_instance* instance, const tflite::SplitVOptions* options,
                                            const kavro_move_indexes* outputs, const kavro_tensor* input,
                                            const kavro_tensor* size_splits, const kavro_tensor* axis) {
  if (size_splits->rank != 1 || axis->rank != 0 || input->rank > 4)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, size_splits)) return s;
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, axis)) return s;
  // The values are read by their own width; other types are refused by the
  // run, as before, but must not be misread here.
  if (size_splits->type != KAVRO_TYPE_INT32 && size_splits->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SPLITV_SIZES_TYPE);
  if (axis->type != KAVRO_TYPE_INT32 && axis->type != KAVRO_TYPE_INT64)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_AXIS_TYPE);
  const int32_t n = options ? options->num_splits() : 0;
  // Null options give a count of 0, which passes here with an empty output list and is then
  // refused by resolve_sizes, as it wants at least one output.
  if (!outputs || n != static_cast<int64_t>(outputs->size())) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  int32_t a = 0;
  int64_t rest = 0, rest_index = -1;
  if (int32_t s = resolve_sizes(instance, outputs, input, size_splits, axis, &a, &rest, &rest_index)) return s;
  for (int32_t i = 0; i < n; ++i) {
    kavro_tensor* out = kavroTFLite_moveTensorAt(instance, outputs, i);
    if (!out) return kavroTFLite_moveFail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    out->rank = input->rank;
    for (int32_t d = 0; d < input->rank; ++d) out->shape[d] = input->shape[d];
    out->shape[a] = static_cast<int32_t>(part_size(size_splits, i, rest, rest_index));
  }
  // Int8 parts receive the input's codes byte for byte, so both sides must share their
  // quantization. An output of another type is passed over here, since the run refuses a type
  // mismatch.
  if (input->type == KAVRO_TYPE_INT8) {
    for (int32_t i = 0; i < n; ++i) {
      const kavro_tensor* out = kavroTFLite_moveTensorAt(instance, outputs, i);
      if (out->type == KAVRO_TYPE_INT8) {
        if (int32_t s = kavroTFLite_moveSameQuantization(instance, input, out)) return s;
      }
    }
  }
  return 0;
}

int32_t kavroTFLite_splitVLayer(kavro_instance* instance, const tflite::SplitVOptions* options,
                                const kavro_move_indexes* outputs, const kavro_tensor* input,
                                const kavro_tensor* size_splits, const kavro_tensor* axis) {
  if (size_splits->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_SPLITV_SIZES_TYPE);
  if (axis->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_AXIS_TYPE);
  if (input->quantization_count > 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  const int32_t n = options ? options->num_splits() : 0;
  if (!outputs || n < 1 || n != static_cast<int64_t>(outputs->size()))
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  for (int32_t i = 0; i < n; ++i) {
    const kavro_tensor* out = kavroTFLite_moveTensorAt(instance, outputs, i);
    if (!out) return kavroTFLite_moveFail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    if (out->type != input->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
    if (out->quantization_count > 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  }
  // The run needs room for one pointer per output, so a missing or short scratch fails before
  // anything is written to it.
  if (!instance->shared_memory ||
      static_cast<uint64_t>(instance->shared_memory_size) < kavroTFLite_splitVLayerGetSharedMemorySize(n))
    return kavroTFLite_moveFail(instance, KAVRO_TEXT_SPLITV_SHARED, KAVRO_TFLITE_STATUS_OTHER_ERROR);
  const int32_t unit = input->type == KAVRO_TYPE_INT8 ? 1 : input->type == KAVRO_TYPE_FLOAT32 ? 4 : 0;
  if (!unit) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  int32_t a = 0;
  int64_t rest = 0, rest_index = -1;
  if (int32_t s = resolve_sizes(instance, outputs, input, size_splits, axis, &a, &rest, &rest_index)) return s;
  // The parts must still have the shapes shape inference gave them.
  for (int32_t i = 0; i < n; ++i) {
    const kavro_tensor* out = kavroTFLite_moveTensorAt(instance, outputs, i);
    if (out->rank != input->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
    for (int32_t d = 0; d < input->rank; ++d) {
      if (out->shape[d] != (d == a ? part_size(size_splits, i, rest, rest_index) : input->shape[d]))
        return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
    }
  }
  // The pointers are gathered once, so the copy loops index a plain table instead of looking up
  // each output tensor on every outer step.
  uint8_t** parts = reinterpret_cast<uint8_t**>(instance->shared_memory);
  for (int32_t i = 0; i < n; ++i) parts[i] = static_cast<uint8_t*>(kavroTFLite_moveTensorAt(instance, outputs, i)->data);
  // The axis splits the input into outer blocks, each holding the parts one after another. Shape
  // 2x5x3 on axis 1 gives outer 2 and inner 3; int8 sizes 2 and 3 then copy 6 and 9 bytes per
  // block.
  const int64_t outer = kavroTFLite_moveDims(input, 0, a);
  const int64_t inner = kavroTFLite_moveDims(input, a + 1, input->rank);
  const uint8_t* src = static_cast<const uint8_t*>(input->data);
  for (int64_t l = 0; l < outer; ++l) {
    for (int32_t j = 0; j < n; ++j) {
      const int64_t len = inner * part_size(size_splits, j, rest, rest_index) * unit;
      // Each part is dense, so its block l starts at l * len. An empty part is skipped, so its
      // data pointer is not used. The source moves on by len for each part, and as the sizes sum
      // to the dim, it ends a block exactly where the next begins.
      if (len > 0) memmove(parts[j] + l * len, src, static_cast<size_t>(len));
      src += len;
    }
  }
  return 0;
}
