/*
 * Copies a tensor into a larger one and fills the surrounding border with a single value. Both
 * entry points turn the shapes and border widths into the same four-dim view: the shape step
 * derives the output dims from it, and the evaluation step compares the output with it before
 * writing. The fill value is prepared as raw bytes, so one copy routine serves both int8 and
 * float32.
 */
#include "layers/pad.h"

#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"

namespace {

constexpr int32_t kPadRank = 4;

// Records the text and returns the given status, so a caller can report and leave in one
// statement.
int32_t fail(kavro_instance* instance, const char* text, int32_t status) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// The operands as four dims: dims beyond the rank have size 1 and no border.
struct PadView {
  // Sizes and widths are int64 so that sums and flat offsets are not computed in 32 bits. The
  // width after the data is not stored; it is out - before - in.
  int64_t in[kPadRank];
  int64_t out[kPadRank];
  int64_t before[kPadRank];
};

int32_t check_paddings_type(kavro_instance* instance, const kavro_tensor* paddings) {
  if (paddings->type != KAVRO_TYPE_INT32 && paddings->type != KAVRO_TYPE_INT64)
    return fail(instance, KAVRO_TEXT_PADDINGS_INT32_OR_INT64, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  return 0;
}

// Reads the border widths: one (before, after) pair per input dim, none
// negative, none beyond int32, and an output that still fits int32 dims.
int32_t read_view(kavro_instance* instance, const kavro_tensor* input, const kavro_tensor* paddings, PadView* v) {
  // The value count is tested along with the shape, so the reads below stay within the values the
  // tensor holds. A rank 0 input needs paddings of shape (0, 2).
  if (paddings->rank != 2 || paddings->shape[0] != input->rank || paddings->shape[1] != 2 ||
      kavroTFLite_cnnValueCount(paddings) < 2 * static_cast<int64_t>(input->rank))
    return fail(instance, KAVRO_TEXT_CNN_UNEXPECTED_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // Real dims come first and the missing ones are appended as 1. Input (2, 3) with widths (1, 1)
  // and (0, 2) gives in = 2, 3, 1, 1, before = 1, 0, 0, 0 and out = 4, 5, 1, 1.
  for (int32_t d = 0; d < kPadRank; ++d) {
    int64_t before = 0, after = 0;
    v->in[d] = 1;
    if (d < input->rank) {
      before = kavroTFLite_cnnIndexValue(paddings, 2 * d);
      after = kavroTFLite_cnnIndexValue(paddings, 2 * d + 1);
      v->in[d] = input->shape[d];
    }
    // Widths may come from int64 values, so they are bounded before being added; the sum of three
    // int32-sized numbers then cannot overflow int64.
    if (before < 0 || after < 0 || before > INT32_MAX || after > INT32_MAX)
      return fail(instance, KAVRO_TEXT_CNN_UNEXPECTED_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    v->before[d] = before;
    v->out[d] = v->in[d] + before + after;
    // The shape step narrows these dims to int32, which would corrupt a larger value.
    if (v->out[d] > INT32_MAX) return fail(instance, KAVRO_TEXT_CNN_UNEXPECTED_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  }
  return 0;
}

// count is in elements, not bytes. A zero count is normal, as it stands for a side without a
// border.
void fill_run(uint8_t* dst, int64_t count, const uint8_t* fill, size_t unit) {
  if (count <= 0) return;
  if (unit == 1) {
    memset(dst, fill[0], static_cast<size_t>(count));
    return;
  }
  // memset repeats a single byte, so wider elements are copied whole, one at a time.
  for (int64_t i = 0; i < count; ++i) memcpy(dst + i * static_cast<int64_t>(unit), fill, unit);
}

// Writes the output front to back: whole border batches, rows and pixels in
// one run each, and every input pixel's channels between their borders.
void pad_copy(uint8_t* out, const uint8_t* in, const PadView& v, const uint8_t* fill, size_t unit) {
  // An output without elements has nothing to write; walking its other
  // dimensions (which a model may make huge) would only spend the time.
  for (int32_t d = 0; d < kPadRank; ++d) {
    if (v.out[d] < 1) return;
  }
  // A signed unit keeps the offset arithmetic in int64 instead of mixing it with size_t.
  const int64_t u = static_cast<int64_t>(unit);
  // Strides are in elements and are multiplied by u where they become addresses. An output of (1,
  // 4, 5, 3) has pixel 3, row 15 and batch 60.
  const int64_t pixel = v.out[3], row = v.out[2] * pixel, batch = v.out[1] * row;
  const int64_t after3 = v.out[3] - v.before[3] - v.in[3];
  for (int64_t n = 0; n < v.out[0]; ++n) {
    // sn is the matching input position, and outside the input's range it means border. With
    // before 2 and an input size of 3, n = 0 and 1 give -2 and -1, n = 2 to 4 give 0 to 2, and n =
    // 5 gives 3. The rows and pixels below follow the same rule.
    const int64_t sn = n - v.before[0];
    uint8_t* on = out + n * batch * u;
    if (sn < 0 || sn >= v.in[0]) {
      fill_run(on, batch, fill, unit);
      continue;
    }
    for (int64_t h = 0; h < v.out[1]; ++h) {
      const int64_t sh = h - v.before[1];
      uint8_t* oh = on + h * row * u;
      if (sh < 0 || sh >= v.in[1]) {
        fill_run(oh, row, fill, unit);
        continue;
      }
      for (int64_t w = 0; w < v.out[2]; ++w) {
        const int64_t sw = w - v.before[2];
        uint8_t* ow = oh + w * pixel * u;
        if (sw < 0 || sw >= v.in[2]) {
          fill_run(ow, pixel, fill, unit);
          continue;
        }
        // The input is addressed with its own dims, not the output's strides, because its elements
        // lie packed without any border.
        const uint8_t* src = in + (((sn * v.in[1] + sh) * v.in[2] + sw) * v.in[3]) * u;
        fill_run(ow, v.before[3], fill, unit);
        // An input with no channels has nothing to read; its pixels then consist of the two border
        // runs alone.
        if (v.in[3] > 0) memcpy(ow + v.before[3] * u, src, static_cast<size_t>(v.in[3] * u));
        fill_run(ow + (v.before[3] + v.in[3]) * u, after3, fill, unit);
      }
    }
  }
}

}  // namespace

int32_t kavroTFLite_padLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                         const kavro_tensor* paddings) {
  if (int32_t s = check_paddings_type(instance, paddings)) return s;
  if (paddings->rank != 2 || input->rank > kPadRank)
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The output shape depends on the widths themselves, so they must be readable before evaluation.
  if (!kavroTFLite_cnnKnownValues(paddings))
    return fail(instance, KAVRO_TEXT_CNN_DYNAMIC_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The view is filled completely before the output's shape is touched, so invalid widths leave
  // that shape unchanged.
  PadView v;
  if (int32_t s = read_view(instance, input, paddings, &v)) return s;
  output->rank = input->rank;
  for (int32_t d = 0; d < input->rank; ++d) output->shape[d] = static_cast<int32_t>(v.out[d]);
  // Input bytes are copied as they are, so int8 data keeps its meaning only if both tensors are
  // quantized alike.
  if (output->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
    if (!kavroTFLite_cnnSameQuantization(output, input))
      return fail(instance, KAVRO_TEXT_CNN_INVALID_QUANTIZE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  }
  return 0;
}

int32_t kavroTFLite_padLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                             const kavro_tensor* paddings, const kavro_tensor* constant_value) {
  if (output->type != input->type) return fail(instance, KAVRO_TEXT_DATATYPE_MISMATCH, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (output->quantization_count > 1 || input->quantization_count > 1)
    return fail(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (int32_t s = check_paddings_type(instance, paddings)) return s;
  // The fill and copy below handle elements of one or four bytes, and these are the two types
  // accepted.
  if (output->type != KAVRO_TYPE_INT8 && output->type != KAVRO_TYPE_FLOAT32)
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The copy indexes with the widths and both shapes: they must still agree.
  PadView v;
  if (input->rank > kPadRank || output->rank != input->rank)
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (int32_t s = read_view(instance, input, paddings, &v)) return s;
  // pad_copy takes its write extent from the view alone, so a smaller output tensor would be
  // overrun without this comparison.
  for (int32_t d = 0; d < output->rank; ++d) {
    if (output->shape[d] != v.out[d]) return fail(instance, KAVRO_TEXT_CNN_UNEXPECTED_SHAPE, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  }
  // The border value is the constant's first element, read in the input's
  // type; a constant of another type or without elements has none.
  if (constant_value && (constant_value->type != input->type || kavroTFLite_cnnValueCount(constant_value) < 1))
    return fail(instance, KAVRO_TEXT_DATATYPE_MISMATCH, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // Four zero bytes are 0.0 as a float32, which is the border when no constant is given.
  uint8_t fill[4] = {0, 0, 0, 0};
  if (output->type == KAVRO_TYPE_INT8) {
    if (constant_value) {
      // The constant's byte is stored without conversion, so it has to use the input's scale and
      // zero point.
      if (!kavroTFLite_cnnSameQuantization(constant_value, input))
        return fail(instance, KAVRO_TEXT_CNN_INVALID_QUANTIZE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
      memcpy(fill, constant_value->data, 1);
    } else if (input->quantization_count >= 1 && input->quantization) {
      // The zero point is the byte that stands for real 0; the mask keeps its two's complement
      // pattern, so -128 becomes 0x80. Without quantization data the fill stays at byte 0.
      fill[0] = static_cast<uint8_t>(input->quantization[0].zero_point & 0xff);
    }
    pad_copy(static_cast<uint8_t*>(output->data), static_cast<const uint8_t*>(input->data), v, fill, 1);
    return 0;
  }
  // The float is moved as raw bytes, so its exact bit pattern, including a NaN or an infinity,
  // reaches the border.
  if (constant_value) memcpy(fill, constant_value->data, 4);
  pad_copy(static_cast<uint8_t*>(output->data), static_cast<const uint8_t*>(input->data), v, fill, 4);
  return 0;
}
