/*
 * Joins tensors along one axis with plain memory copies. Shape inference sets the output's rank
 * and dims from the inputs; the run checks inputs, types and shapes again, because the copy
 * indexes with them, and then picks a wrapper by element type. Each wrapper passes its element
 * size to one common copy loop. The run and that loop share a table in the instance's scratch: the
 * run writes the data pointers at its start, and the loop adds lengths and offsets behind them, so
 * the scratch must be reserved before the run.
 */
#include "layers/concatenation.h"

#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"

namespace {

// Hands the status back so that a caller can record the text and leave in one statement. The text
// goes through "%s", so a percent sign in it is not read as a format.
int32_t fail(kavro_instance* instance, const char* text, int32_t status) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// A null vector counts as empty, so one test on the count covers both cases.
int32_t input_count(const kavro_concat_inputs* inputs) { return inputs ? static_cast<int32_t>(inputs->size()) : 0; }

// The tensor of input i; an absent input (-1) has nothing to join.
const kavro_tensor* input_at(kavro_instance* instance, const kavro_concat_inputs* inputs, int32_t i) {
  // The caller keeps i below input_count. The tensor index comes from the model, so it is checked
  // at both ends before it is used on the tensor array.
  const int32_t t = inputs->Get(static_cast<uint32_t>(i));
  return t >= 0 && t < instance->tensor_count ? &instance->tensors[t] : nullptr;
}

// The options' axis, counted from the end when negative; -1 when outside the
// rank (it would index past the shape).
int32_t concat_axis(const tflite::ConcatenationOptions* options, int32_t rank) {
  // Without options the join runs along axis 0.
  int32_t axis = options ? options->axis() : 0;
  // With rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused, as is 4.
  if (axis < 0) axis += rank;
  return axis >= 0 && axis < rank ? axis : -1;
}

// Every input must match input 0 in rank and in every dim but the axis; the
// output then holds them side by side along the axis.
int32_t check_shapes(kavro_instance* instance, const kavro_tensor* first, int32_t axis,
                     const kavro_concat_inputs* inputs, int64_t* axis_total) {
  // Summed in 64 bits, so that adding int32 dims cannot wrap before the range test after the loop.
  int64_t total = first->shape[axis];
  // Input 0 is the reference, so the loop starts at 1; the caller has already made sure that it
  // exists and that the axis lies inside its rank.
  for (int32_t i = 1; i < input_count(inputs); ++i) {
    const kavro_tensor* t = input_at(instance, inputs, i);
    if (!t) return fail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    // Compared before the dims, since the loop below reads as many dims of this input as input 0
    // has.
    if (t->rank != first->rank) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    for (int32_t d = 0; d < first->rank; ++d) {
      if (d != axis && t->shape[d] != first->shape[d])
        return fail(instance, KAVRO_TEXT_CONCAT_MISMATCH, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    }
    // Inputs of [2,3,4] and [2,5,4] joined along axis 1 give 3 + 5 = 8.
    total += t->shape[axis];
  }
  // The shape inference stores the total as an int32 dim, so a larger one is refused here. The
  // caller's variable is written on success only.
  if (total > INT32_MAX) return fail(instance, KAVRO_TEXT_CONCAT_MISMATCH, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  *axis_total = total;
  return 0;
}

// The copy all element types share: the run's table in the shared scratch
// holds each input's pointer, its elements per outer step and its offset
// inside one outer step of the output.
void copy_slices(kavro_instance* instance, const tflite::ConcatenationOptions* options, uint8_t* out,
                 const kavro_tensor* output, int32_t count, const void* const* data,
                 const kavro_concat_inputs* inputs, size_t unit) {
  // The axis must be valid by now: a -1 would index before the shape.
  const int32_t axis = concat_axis(options, output->rank);
  int64_t outer = 1, inner = 1;
  for (int32_t d = 0; d < axis; ++d) outer *= output->shape[d];
  for (int32_t d = axis + 1; d < output->rank; ++d) inner *= output->shape[d];
  // For an output of [2,8,4] and axis 1, outer is 2, inner is 4 and one outer step spans 4 * 8 =
  // 32 elements.
  const int64_t out_step = inner * output->shape[axis];
  // The data pointers fill the first 8 * count bytes. With three inputs they take bytes 0 to 23,
  // the lengths 24 to 35 and the offsets 36 to 47, which is the 16 bytes per input that were
  // reserved.
  int32_t* length = reinterpret_cast<int32_t*>(instance->shared_memory + 8 * static_cast<int64_t>(count));
  int32_t* offset = length + count;
  int64_t at = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Axis dims 3 and 5 with inner 4 give lengths 12 and 20 and offsets 0 and 12. Both count
    // elements, not bytes.
    length[i] = static_cast<int32_t>(inner * input_at(instance, inputs, i)->shape[axis]);
    offset[i] = static_cast<int32_t>(at);
    at += length[i];
  }
  for (int64_t l = 0; l < outer; ++l) {
    for (int32_t i = 0; i < count; ++i) {
      if (length[i] <= 0) continue;  // nothing to copy, and maybe no buffer
      const int64_t n = length[i];
      // The output advances by the whole joined step, the input by its own length. In the example,
      // the second input at l = 1 is read from element 20 and written to element 12 + 32 = 44;
      // unit turns both into bytes.
      memcpy(out + (offset[i] + l * out_step) * static_cast<int64_t>(unit),
             static_cast<const uint8_t*>(data[i]) + l * n * static_cast<int64_t>(unit),
             static_cast<size_t>(n) * unit);
    }
  }
}

}  // namespace

// A count of zero or less needs nothing; the test also keeps a negative count from turning into a
// huge unsigned size.
uint64_t kavroTFLite_concatenationLayerGetSharedMemorySize(int32_t count) {
  return count > 0 ? static_cast<uint64_t>(count) * KAVRO_CONCAT_SHARED_PER_INPUT : 0;
}

int32_t kavroTFLite_concatenationLayerUpdateTensor(kavro_instance* instance,
                                                   const tflite::ConcatenationOptions* options,
                                                   kavro_tensor* output, const kavro_concat_inputs* inputs) {
  const int32_t n = input_count(inputs);
  // An empty list and an absent first input end in the same error.
  const kavro_tensor* first = n > 0 ? input_at(instance, inputs, 0) : nullptr;
  if (!first) return fail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  const int32_t axis = concat_axis(options, first->rank);
  if (axis < 0) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  int64_t total = 0;
  // Past this check every input is known to exist, so the quantization loop below can use them
  // without a null test.
  if (int32_t s = check_shapes(instance, first, axis, inputs, &total)) return s;
  output->rank = first->rank;
  // Copies the dims of input 0, the axis included, which the next line then replaces with the
  // total.
  for (int32_t d = 0; d < first->rank; ++d) output->shape[d] = first->shape[d];
  output->shape[axis] = static_cast<int32_t>(total);
  // The int8 copy does not rescale, so differing quantization is already refused at shape
  // inference.
  if (output->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
    for (int32_t i = 0; i < n; ++i) {
      if (!kavroTFLite_cnnSameQuantization(input_at(instance, inputs, i), output))
        return fail(instance, KAVRO_TEXT_CNN_INVALID_QUANTIZE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    }
  }
  return 0;
}

int32_t kavroTFLite_concatenationLayer(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                       kavro_tensor* output, const kavro_concat_inputs* inputs) {
  if (output->quantization_count > 1) return fail(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  const int32_t n = input_count(inputs);
  if (n < 1) return fail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  // Must come before the pointer table is written, since the table lives in this scratch.
  if (!instance->shared_memory ||
      static_cast<uint64_t>(instance->shared_memory_size) < kavroTFLite_concatenationLayerGetSharedMemorySize(n))
    return fail(instance, KAVRO_TEXT_CONCAT_SHARED, KAVRO_TFLITE_STATUS_OTHER_ERROR);
  // A fused activation would have to clamp the joined values; none is applied
  // here, so a model asking for one is refused rather than silently unclamped.
  if (options && options->fused_activation_function() != tflite::ActivationFunctionType::NONE)
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  const void** data = reinterpret_cast<const void**>(instance->shared_memory);
  // Fills the pointer table in input order and checks each input on the way; later lookups rely on
  // this null test.
  for (int32_t i = 0; i < n; ++i) {
    const kavro_tensor* t = input_at(instance, inputs, i);
    if (!t) return fail(instance, KAVRO_TEXT_CNN_MISSING_TENSOR, KAVRO_TFLITE_STATUS_INVALID_MODEL);
    // One element size serves the whole copy, so mixed types cannot be joined.
    if (t->type != output->type) return fail(instance, KAVRO_TEXT_DATATYPE_MISMATCH, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    if (t->quantization_count > 1) return fail(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    data[i] = t->data;
  }
  // The output must still be the join the shape inference made (the copy
  // indexes with both).
  const kavro_tensor* first = input_at(instance, inputs, 0);
  const int32_t axis = concat_axis(options, output->rank);
  int64_t total = 0;
  // Both tests come before check_shapes, which reads the axis dim of input 0. Equal ranks also
  // make a negative axis mean the same dim in input and output.
  if (axis < 0 || first->rank != output->rank) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (int32_t s = check_shapes(instance, first, axis, inputs, &total)) return s;
  for (int32_t d = 0; d < output->rank; ++d) {
    // Along the axis the output must hold the sum, 8 for inputs of 3 and 5; every other dim must
    // equal that of input 0.
    if (output->shape[d] != (d == axis ? total : first->shape[d]))
      return fail(instance, KAVRO_TEXT_CONCAT_MISMATCH, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  }
  // The int8 copy is the one that can fail, so its status is passed on; the others report nothing
  // and the run returns 0. Types without a case are refused.
  switch (output->type) {
    case KAVRO_TYPE_INT8:
      return kavroTFLite_concatenationLayerInt8(instance, options, static_cast<int8_t*>(output->data), output, n, data,
                                                inputs);
    case KAVRO_TYPE_INT64:
      kavroTFLite_concatenationLayerInt64(instance, options, static_cast<int64_t*>(output->data), output, n, data,
                                          inputs);
      return 0;
    case KAVRO_TYPE_BOOL:
      kavroTFLite_concatenationLayerBool(instance, options, static_cast<uint8_t*>(output->data), output, n, data,
                                         inputs);
      return 0;
    case KAVRO_TYPE_FLOAT32:
      kavroTFLite_concatenationLayerFloat32(instance, options, static_cast<float*>(output->data), output, n, data,
                                            inputs);
      return 0;
    default:
      return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  }
}

void kavroTFLite_concatenationLayerFloat32(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                           float* output_data, const kavro_tensor* output, int32_t count,
                                           const void* const* data, const kavro_concat_inputs* inputs) {
  // Values move as raw bytes, so NaN bit patterns and signed zeros survive.
  copy_slices(instance, options, reinterpret_cast<uint8_t*>(output_data), output, count, data, inputs, 4);
}

void kavroTFLite_concatenationLayerInt64(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                         int64_t* output_data, const kavro_tensor* output, int32_t count,
                                         const void* const* data, const kavro_concat_inputs* inputs) {
  copy_slices(instance, options, reinterpret_cast<uint8_t*>(output_data), output, count, data, inputs, 8);
}

void kavroTFLite_concatenationLayerBool(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                        uint8_t* output_data, const kavro_tensor* output, int32_t count,
                                        const void* const* data, const kavro_concat_inputs* inputs) {
  copy_slices(instance, options, output_data, output, count, data, inputs, 1);
}

int32_t kavroTFLite_concatenationLayerInt8(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                           int8_t* output_data, const kavro_tensor* output, int32_t count,
                                           const void* const* data, const kavro_concat_inputs* inputs) {
  // Codes are copied unchanged, so every input must share the output's
  // quantization.
  for (int32_t i = 0; i < count; ++i) {
    // Checked for all inputs before the copy starts, so a mismatch leaves the output data
    // untouched.
    if (!kavroTFLite_cnnSameQuantization(input_at(instance, inputs, i), output))
      return fail(instance, KAVRO_TEXT_CNN_QUANTIZE_PARAM_SAME, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  }
  copy_slices(instance, options, reinterpret_cast<uint8_t*>(output_data), output, count, data, inputs, 1);
  return 0;
}
