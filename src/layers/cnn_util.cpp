/*
 * Checks quantization entries and reads small integer parameter tensors for other operators. The
 * value readers work together: a caller first asks whether the values are known and how many there
 * are, then fetches them one at a time as int64. Tensors are only read; a failed quantization
 * check is reported through the instance.
 */
#include "layers/cnn_util.h"

#include <math.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"

int32_t kavroTFLite_cnnRequireQuantization(kavro_instance* instance, const kavro_tensor* tensor) {
  if (tensor->quantization_count < 1 || !tensor->quantization) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_NO_QUANTIZATION);
    return KAVRO_TFLITE_STATUS_NO_QUANTIZATION;
  }
  const float scale = tensor->quantization[0].scale;
  // NaN fails the first test and infinity the second.
  if (!(scale > 0.0f) || !isfinite(scale)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_BAD_SCALE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  // The model stores zero points as int64; one outside the int8 range has no
  // meaning, and the kernels' sums of it (zero point times the tap count)
  // would overflow.
  const int64_t zero_point = tensor->quantization[0].zero_point;
  if (tensor->type == KAVRO_TYPE_INT8 && (zero_point < -128 || zero_point > 127)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_INVALID_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

int32_t kavroTFLite_cnnSameQuantization(const kavro_tensor* a, const kavro_tensor* b) {
  // A missing entry on either side means not the same, even when both lack one.
  if (a->quantization_count < 1 || !a->quantization || b->quantization_count < 1 || !b->quantization) return 0;
  return a->quantization[0].scale == b->quantization[0].scale &&
                 a->quantization[0].zero_point == b->quantization[0].zero_point
             ? 1
             : 0;
}

int32_t kavroTFLite_cnnKnownValues(const kavro_tensor* tensor) {
  if (tensor->constant && tensor->data) return 1;
  return kavroTFLite_getTensorLength(tensor) == 0 ? 1 : 0;
}

int64_t kavroTFLite_cnnValueCount(const kavro_tensor* tensor) {
  const int64_t n = kavroTFLite_getTensorLength(tensor);
  // Tested before the data pointer, so an empty tensor without data gives 0 and not -1.
  if (n == 0) return 0;
  return tensor->data ? n : -1;
}

int64_t kavroTFLite_cnnIndexValue(const kavro_tensor* tensor, int64_t i) {
  // A 0 returned here looks like a stored 0, so callers have to check the type and count
  // beforehand.
  if (!tensor->data || i < 0 || i >= kavroTFLite_getTensorLength(tensor)) return 0;
  // Constant data may sit unaligned in the model buffer; read it bytewise.
  if (tensor->type == KAVRO_TYPE_INT32) {
    int32_t v;
    memcpy(&v, static_cast<const uint8_t*>(tensor->data) + i * 4, 4);
    return v;
  }
  if (tensor->type == KAVRO_TYPE_INT64) {
    int64_t v;
    memcpy(&v, static_cast<const uint8_t*>(tensor->data) + i * 8, 8);
    return v;
  }
  return 0;
}
