/*
 * Works out output shapes for three operators that leave the element order alone, then copies
 * bytes or writes the shape out. The UpdateTensor functions validate the inputs and set rank,
 * dimensions and the constant flag; the run functions rely on those dimensions and on buffers
 * already attached to the tensors. The runs compare types and lengths again before copying,
 * because shape inference here does not compare the input's type with the output's. Refusals go
 * through fail, and both copying runs end in copy_bytes.
 */
#include "layers/reshape.h"

#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"

namespace {

// Sets the error text and hands the status back, so a caller can refuse in a single return. The
// "%s" keeps a percent sign in the text from being read as a format.
int32_t fail(kavro_instance* instance, const char* text, int32_t status) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// a x b for non-negative factors, saturating at INT64_MAX.
int64_t mul_saturating(int64_t a, int64_t b) {
  // Tested by division before multiplying, because signed overflow is undefined; a zero `a` skips
  // the test, which would otherwise divide by zero.
  if (a != 0 && b > INT64_MAX / a) return INT64_MAX;
  return a * b;
}

// Moves `bytes` from src to dst: nothing for a view of the same buffer, the
// instance's memcpy hook for separate buffers, and a move for buffers that
// overlap any other way (a copy hook may not handle overlap).
void copy_bytes(kavro_instance* instance, void* dst, const void* src, size_t bytes) {
  // Also covers an empty tensor, so neither memmove nor the hook is called for zero bytes.
  if (dst == src || bytes == 0) return;
  const uint8_t* d = static_cast<const uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  // Two half-open ranges overlap when each starts before the other ends: with 8 bytes, a
  // destination 4 past the source overlaps, one 8 past it does not.
  if (d < s + bytes && s < d + bytes) {
    memmove(dst, src, bytes);
    return;
  }
  instance->memcpy_func(dst, src, bytes, instance->user_data);
}

// Element size in bytes of the types RESHAPE copies; 0 marks a type the run must refuse.
int32_t reshape_unit(int32_t type) {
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

}  // namespace

// Resolves the target dimensions, from the shape tensor if there is one and otherwise from the
// options, then fills in the open entries and checks that the element count is unchanged.
int32_t kavroTFLite_reshapeLayerUpdateTensor(kavro_instance* instance, const tflite::ReshapeOptions* options,
                                             kavro_tensor* output, const kavro_tensor* input,
                                             const kavro_tensor* shape) {
  if (input->rank > KAVRO_MAX_RANK) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  int64_t target[KAVRO_MAX_RANK];
  int64_t b = 0;
  if (shape) {
    if (shape->type != KAVRO_TYPE_INT32 && shape->type != KAVRO_TYPE_INT64)
      return fail(instance, KAVRO_TEXT_SHAPE_INT32_OR_INT64, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    // The values shape the output now, so they have to be readable before the run.
    if (!kavroTFLite_cnnKnownValues(shape))
      return fail(instance, KAVRO_TEXT_CNN_DYNAMIC_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    // A shape tensor that is not a vector becomes -1, which the next test refuses along with too
    // many entries or too few values.
    b = shape->rank == 1 ? shape->shape[0] : -1;
    if (b < 0 || b > KAVRO_MAX_RANK || kavroTFLite_cnnValueCount(shape) < b)
      return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    // 64-bit values count by their low 32 bits.
    for (int64_t i = 0; i < b; ++i)
      target[i] = static_cast<int32_t>(static_cast<uint32_t>(kavroTFLite_cnnIndexValue(shape, i)));
  } else {
    // Missing options or a missing new_shape give rank 0, a scalar target.
    const flatbuffers::Vector<int32_t>* new_shape = options ? options->new_shape() : nullptr;
    b = new_shape ? new_shape->size() : 0;
    if (b > KAVRO_MAX_RANK) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    for (int64_t i = 0; i < b; ++i) target[i] = new_shape->Get(static_cast<uint32_t>(i));
  }
  output->rank = static_cast<int8_t>(b);
  // Scalar to scalar has no dimension to fill in and one element on both sides, so the check is
  // skipped.
  if (input->rank > 0 || b > 0) {
    const int64_t N = kavroTFLite_getTensorLength(input);
    // Every entry of 0 or less takes what the positive ones leave.
    int64_t P = 1;
    for (int64_t i = 0; i < b; ++i) {
      // Skipping entries of 0 or less keeps P at 1 or more, so the division below is defined.
      if (target[i] > 0) P = mul_saturating(P, target[i]);
    }
    // With input [2, 3, 4] and target [-1, 6], N is 24, P is 6 and E is 4, giving [4, 6]. For
    // target [-1, 5] the division truncates to 4, and the product 20 fails the final test.
    const int64_t E = N / P;
    int64_t product = 1;
    for (int64_t i = 0; i < b; ++i) {
      const int64_t dim = target[i] > 0 ? target[i] : E;
      // Target entries come from 32-bit values, so E is the one that can be too large for the
      // int32 shape.
      if (dim > INT32_MAX) return fail(instance, KAVRO_TEXT_RESHAPE_MISMATCH, KAVRO_TFLITE_STATUS_INVALID_MODEL);
      output->shape[i] = static_cast<int32_t>(dim);
      product = mul_saturating(product, dim);
    }
    // Also catches several open entries: [-1, -1, 6] for 24 elements becomes [4, 4, 6], whose
    // product is 96. They pass when E is 1, as in [-1, 24, -1].
    if (product != N) return fail(instance, KAVRO_TEXT_RESHAPE_MISMATCH, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  }
  // The run moves the codes unchanged, so they keep their meaning only if both tensors share one
  // quantization.
  if (output->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
    if (!kavroTFLite_cnnSameQuantization(output, input))
      return fail(instance, KAVRO_TEXT_CNN_INVALID_QUANTIZE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  }
  if (input->constant) output->constant = 1;
  return 0;
}

int32_t kavroTFLite_reshapeLayer(kavro_instance* instance, const tflite::ReshapeOptions* /*options*/,
                                 kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* /*shape*/) {
  // An in-place output is a view of the input: the bytes are already there.
  if (output->data == input->data) return 0;
  // Reached when the buffers differ; the byte count below uses a single element size for both
  // sides.
  if (output->type != input->type) return fail(instance, KAVRO_TEXT_DATATYPE_MISMATCH, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  const int32_t unit = reshape_unit(output->type);
  if (!unit) return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The output's length sets the copy size, so an output longer than the input is refused: it
  // would read past the source.
  const int64_t n = kavroTFLite_getTensorLength(output);
  if (n > kavroTFLite_getTensorLength(input)) return fail(instance, KAVRO_TEXT_RESHAPE_MISMATCH, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  copy_bytes(instance, output->data, input->data, static_cast<size_t>(n) * static_cast<size_t>(unit));
  return 0;
}

// Inserts a dimension of 1 at the axis; the result has at most five dimensions.
int32_t kavroTFLite_expandDimsLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                                const kavro_tensor* input, const kavro_tensor* axis) {
  if (input->rank > 4) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (axis->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_CNN_AXIS_INT32, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (axis->rank >= 1 && axis->shape[0] != 1)
    return fail(instance, KAVRO_TEXT_CNN_UNEXPECTED_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The axis value shapes the output before any prediction, so it must be
  // known now.
  if (!axis->constant || kavroTFLite_cnnValueCount(axis) < 1)
    return fail(instance, KAVRO_TEXT_CNN_DYNAMIC_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  int64_t a = kavroTFLite_cnnIndexValue(axis, 0);
  // Negative axes count from the end of the output's rank: for input [2, 3], -1 becomes 2 and
  // gives [2, 3, 1].
  if (a < 0) a += input->rank + 1;
  if (a < 0 || a > input->rank) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  int32_t dims[KAVRO_MAX_RANK] = {0, 0, 0, 0, 0, 0};
  // The input's dimensions are taken aside before the output's rank and shape are written.
  for (int32_t d = 0; d < input->rank; ++d) dims[d] = input->shape[d];
  output->rank = static_cast<int8_t>(input->rank + 1);
  // `s` advances only when an input dimension is used, so [2, 3] with axis 1 becomes [2, 1, 3].
  for (int32_t d = 0, s = 0; d < output->rank; ++d) output->shape[d] = d == a ? 1 : dims[s++];
  return 0;
}

int32_t kavroTFLite_expandDimsLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                    const kavro_tensor* /*axis*/) {
  if (output->type != input->type) return fail(instance, KAVRO_TEXT_DATATYPE_MISMATCH, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // Only types the runtime gives buffers of their element size can be copied.
  const int32_t unit = kavroTFLite_getTensorUnit(output->type);
  if (!unit) return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // Equal lengths are expected after shape inference; the test guards the source against an
  // overlong read.
  const int64_t n = kavroTFLite_getTensorLength(output);
  if (n > kavroTFLite_getTensorLength(input))
    return fail(instance, KAVRO_TEXT_CNN_UNEXPECTED_SHAPE, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  copy_bytes(instance, output->data, input->data, static_cast<size_t>(n) * static_cast<size_t>(unit));
  return 0;
}

int32_t kavroTFLite_shapeLayerUpdateTensor(kavro_instance* instance, const tflite::ShapeOptions* options,
                                           kavro_tensor* output, const kavro_tensor* input) {
  // Missing options count as FLOAT32 and are therefore refused by the next test.
  const int32_t out_type = options ? static_cast<int32_t>(options->out_type()) : KAVRO_TYPE_FLOAT32;
  // The run writes int32 values, so the output tensor itself must be INT32.
  if (out_type != KAVRO_TYPE_INT32 || output->type != KAVRO_TYPE_INT32)
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  output->rank = 1;
  output->shape[0] = input->rank;
  // Set whether or not the input is constant, because the result depends on the input's shape and
  // not on its data.
  output->constant = 1;
  return 0;
}

int32_t kavroTFLite_shapeLayer(kavro_instance* /*instance*/, const tflite::ShapeOptions* /*options*/,
                               kavro_tensor* output, const kavro_tensor* input) {
  int32_t dims[KAVRO_MAX_RANK] = {0, 0, 0, 0, 0, 0};
  // The smaller of the two counts bounds the write by the output's length; a scalar input writes
  // nothing.
  const int32_t rank = input->rank < output->shape[0] ? input->rank : output->shape[0];
  for (int32_t d = 0; d < rank; ++d) dims[d] = input->shape[d];
  if (rank > 0) memcpy(output->data, dims, static_cast<size_t>(rank) * sizeof(int32_t));
  return 0;
}
