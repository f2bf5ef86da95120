/*
 * Clamps int64 elements to 0 through 6; the shape step gives the output the input's shape, and the
 * layer call takes its element count from the output.
 */
#include "layers/flex_relu6.h"

#include "core/kavro_error_texts.h"
#include "core/tensor.h"

int32_t kavroTFLite_flexRelu6LayerUpdateTensor(kavro_instance* /*instance*/, kavro_tensor* out, const kavro_tensor* in) {
  out->rank = in->rank;
  // Entries of out->shape past the rank keep their old values.
  for (int32_t d = 0; d < in->rank; ++d) out->shape[d] = in->shape[d];
  return 0;
}

int32_t kavroTFLite_flexRelu6Layer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in) {
  if (out->type != in->type) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_DATATYPE_MISMATCH);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (out->quantization_count > 1 || in->quantization_count > 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_MULTIPLE_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  const int64_t n = kavroTFLite_getTensorLength(out);
  // An empty output succeeds before the element type is checked, whatever that type is.
  if (n <= 0) return 0;
  if (out->type != KAVRO_TYPE_INT64) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  const int64_t* x = static_cast<const int64_t*>(in->data);
  int64_t* y = static_cast<int64_t*>(out->data);
  for (int64_t i = 0; i < n; ++i) {
    // Raw integers are clamped, with no scale or zero point applied: -3 gives 0, 4 stays 4, 9
    // gives 6.
    const int64_t v = x[i] < 0 ? 0 : x[i];
    y[i] = v > 6 ? 6 : v;
  }
  return 0;
}
