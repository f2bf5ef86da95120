// Layer normalisation over the last axis, int8 in and out, computed in float.
#include "layers/layer_norm.h"

#include <math.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"

namespace {

// rows x len view of a tensor: len is the last dimension, rows the product of
// the others (1 for rank 0 or 1).
int64_t rowCount(const kavro_tensor* t) {
  int64_t rows = 1;
  for (int32_t d = 0; d + 1 < t->rank; ++d) rows *= t->shape[d];
  return rows;
}

int64_t rowLength(const kavro_tensor* t) { return t->rank >= 1 ? t->shape[t->rank - 1] : 1; }

// Gamma or beta: float32 read as is, int8 through its own quantization.
bool affineReadable(const kavro_tensor* t, int64_t len) {
  if (!t->data || kavroTFLite_getTensorLength(t) < len) return false;
  if (t->type == KAVRO_TYPE_FLOAT32) return true;
  return t->type == KAVRO_TYPE_INT8 && t->quantization_count >= 1 && t->quantization;
}

float affineAt(const kavro_tensor* t, int64_t l) {
  if (t->type == KAVRO_TYPE_FLOAT32) return static_cast<const float*>(t->data)[l];
  const kavro_quantize_param& q = t->quantization[0];
  return static_cast<float>(static_cast<const int8_t*>(t->data)[l] - q.zero_point) * q.scale;
}

int8_t requantize(float y, float inverse_scale, int64_t zero_point) {
  // lroundf of a value far outside the int8 range, or of a non-finite one, has
  // no defined result: clamp first, wide enough that the final clamp decides.
  float v = y * inverse_scale;
  if (!(v >= -512.0f)) v = -512.0f;
  if (v > 512.0f) v = 512.0f;
  // Halves away from zero as lroundf: within +-512, v - trunc(v) is exact.
  const int32_t whole = static_cast<int32_t>(v);
  const float fraction = v - static_cast<float>(whole);
  int64_t code = static_cast<int64_t>(whole + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0)) + zero_point;
  if (code < -128) code = -128;
  if (code > 127) code = 127;
  return static_cast<int8_t>(code);
}

}  // namespace

uint64_t kavroTFLite_layernormLayerGetSharedMemorySize(kavro_instance* /*instance*/, const kavro_tensor* output,
                                                       int32_t /*environment*/) {
  if (!output) return 8;
  const int64_t rows = rowCount(output);
  return rows > 0 ? 8u * static_cast<uint64_t>(rows) : 8u;
}

int32_t kavroTFLite_layernormLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                   const kavro_tensor* gamma, const kavro_tensor* beta, void* /*local_data*/,
                                   float epsilon) {
  if (!instance || !output || !input) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (output->type != input->type) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_DATATYPE_MISMATCH);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (output->quantization_count > 1 || input->quantization_count > 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_MULTIPLE_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (!output->data || !input->data) {
    kavroTFLite_setError(instance, "Tensor must bet set at layer norm.");
    return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
  }
  if (input->type != KAVRO_TYPE_INT8) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  const int64_t rows = rowCount(input);
  if (instance->shared_memory_size < 0 || instance->shared_memory_size < 8 * rows || !instance->shared_memory) {
    kavroTFLite_setError(instance, "Too small shred memory size.");
    return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
  }
  if (rows <= 0) return 0;
  // Shapes come from the model: the output must hold every normalised value,
  // gamma and beta one value per position of a row, and the scales must exist.
  const int64_t len = rowLength(input);
  if (len < 1 || kavroTFLite_getTensorLength(input) != rows * len ||
      kavroTFLite_getTensorLength(output) != rows * len || rowLength(output) != len) {
    kavroTFLite_setError(instance, "layernorm input and output shapes differ");
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (input->quantization_count < 1 || output->quantization_count < 1 || !input->quantization ||
      !output->quantization || !(output->quantization[0].scale > 0.0f)) {
    kavroTFLite_setError(instance, "layernorm needs the scale and zero point of its input and output");
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  const bool affine = gamma && beta;
  if (affine && (!affineReadable(gamma, len) || !affineReadable(beta, len))) {
    kavroTFLite_setError(instance, "layernorm gamma and beta must hold %d float32 or int8 values",
                         static_cast<int32_t>(len));
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }

  const int8_t* in = static_cast<const int8_t*>(input->data);
  int8_t* out = static_cast<int8_t*>(output->data);
  const float scale_in = input->quantization[0].scale;
  const int64_t zp_in = input->quantization[0].zero_point;
  const float inverse_out = 1.0f / output->quantization[0].scale;
  const int64_t zp_out = output->quantization[0].zero_point;
  float* means = reinterpret_cast<float*>(instance->shared_memory);
  float* variances = means + rows;
  const float n = static_cast<float>(len);
  for (int64_t r = 0; r < rows; ++r) {
    const int8_t* q = in + r * len;
    float total = 0.0f, sq = 0.0f;
    for (int64_t i = 0; i < len; ++i) {
      const float x = static_cast<float>(q[i] - zp_in) * scale_in;
      total += x;
      sq += x * x;
    }
    means[r] = total / n;
    // Cancellation can leave the difference slightly below zero for a
    // near-constant row; the variance is never negative.
    const float variance = sq / n - (total / n) * (total / n);
    variances[r] = variance > 0.0f ? variance : 0.0f;
  }
  for (int64_t r = 0; r < rows; ++r) {
    const int8_t* q = in + r * len;
    int8_t* o = out + r * len;
    const float d = sqrtf(epsilon + variances[r]);
    const float inverse_d = 1.0f / d;
    for (int64_t l = 0; l < len; ++l) {
      const float x = static_cast<float>(q[l] - zp_in) * scale_in;
      float y = inverse_d * (x - means[r]);
      if (affine) y = y * affineAt(gamma, l) + affineAt(beta, l);
      o[l] = requantize(y, inverse_out, zp_out);
    }
  }
  return 0;
}
