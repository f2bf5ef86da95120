/*
 * Gives operators common ways to refuse a model, look up tensors, multiply dims and read parameter
 * values. The checks set the instance's error text and return a nonzero status, or return 0, so
 * callers can chain them and stop at the first failure.
 */
#include "layers/move_util.h"

#include <string.h>

#include "core/tensor.h"
#include "layers/cnn_util.h"

int32_t kavroTFLite_moveFail(kavro_instance* instance, const char* text, int32_t status) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

int32_t kavroTFLite_moveRefuse(kavro_instance* instance, const char* text) {
  return kavroTFLite_moveFail(instance, text, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
}

kavro_tensor* kavroTFLite_moveTensorAt(kavro_instance* instance, const flatbuffers::Vector<int32_t>* indexes,
                                       int64_t i) {
  // The position is tested in 64 bits before it is narrowed for the lookup.
  if (!indexes || i < 0 || i >= static_cast<int64_t>(indexes->size())) return nullptr;
  const int32_t t = indexes->Get(static_cast<uint32_t>(i));
  return t >= 0 && t < instance->tensor_count ? &instance->tensors[t] : nullptr;
}

int64_t kavroTFLite_moveDims(const kavro_tensor* t, int32_t from, int32_t to) {
  int64_t n = 1;
  // The range is clipped to the tensor's dims, and an empty range gives 1. For shape [2, 3, 4],
  // dims [1, 3) give 12.
  for (int32_t d = from < 0 ? 0 : from; d < to && d < t->rank; ++d) n *= t->shape[d];
  return n;
}

int64_t kavroTFLite_moveCount(const kavro_tensor* t) { return kavroTFLite_moveDims(t, 0, t->rank); }

int32_t kavroTFLite_moveRequireConstant(kavro_instance* instance, const kavro_tensor* t) {
  // Converters write empty parameter tensors without data; there is nothing
  // to read from them.
  if (kavroTFLite_moveCount(t) == 0) return 0;
  if (!t->constant || (!t->data && kavroTFLite_moveCount(t) != 0))
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_DYNAMIC);
  return 0;
}

int32_t kavroTFLite_moveSameQuantization(kavro_instance* instance, const kavro_tensor* a, const kavro_tensor* b) {
  // Presence is tested first, so a missing entry is reported apart from a mismatch.
  if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, a)) return s;
  if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, b)) return s;
  if (!kavroTFLite_cnnSameQuantization(a, b)) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_QUANTIZE);
  return 0;
}

int64_t kavroTFLite_moveIndex(const kavro_tensor* t, int64_t i) {
  const uint8_t* p = static_cast<const uint8_t*>(t->data);
  if (t->type == KAVRO_TYPE_INT64) {
    int64_t v;
    memcpy(&v, p + i * 8, 8);
    return v;
  }
  // Any type but INT64 is read as 4-byte values, so callers must check the type, and the bounds of
  // i, beforehand.
  int32_t v;
  memcpy(&v, p + i * 4, 4);
  return v;
}

void kavroTFLite_moveHookCopy(kavro_instance* instance, void* dst, const void* src, size_t bytes) {
  if (bytes) instance->memcpy_func(dst, src, bytes, instance->user_data);
}
