// Layer normalisation over the last axis, int8 in and out, computed in float.
#include "layers/layer_norm.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>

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

// Codes are shifted by their zero point in 64 bits: far ones are taken (the
// requantization saturates), but one past the int32 range could overflow.
bool usableZeroPoint(int64_t zero_point) { return zero_point >= INT32_MIN && zero_point <= INT32_MAX; }

// Gamma or beta: float32 read as is, int8 through its own quantization.
bool affineReadable(const kavro_tensor* t, int64_t len) {
  if (!t->data || kavroTFLite_getTensorLength(t) < len) return false;
  if (t->type == KAVRO_TYPE_FLOAT32) return true;
  return t->type == KAVRO_TYPE_INT8 && t->quantization_count >= 1 && t->quantization &&
         usableZeroPoint(t->quantization[0].zero_point);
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

// One normalised row, four values at a time in SSE2 with the scalar steps
// (the same float operations in the same order, the same clamps: max and min
// take their second operand on NaN; int8 saturation by the packs). gamma and
// beta are the row's affine values, or null. Returns the count written; the
// caller finishes the row with the scalar steps.
int64_t normaliseRow4(int8_t* o, const int8_t* q, int64_t len, int32_t zp_in, float scale_in, float mean,
                      float inverse_d, const float* gamma, const float* beta, float inverse_out, int32_t zp_out) {
  const __m128 vs = _mm_set1_ps(scale_in), vm = _mm_set1_ps(mean), vd = _mm_set1_ps(inverse_d);
  const __m128 vo = _mm_set1_ps(inverse_out), lo = _mm_set1_ps(-512.0f), hi = _mm_set1_ps(512.0f);
  const __m128 half = _mm_set1_ps(0.5f), minus_half = _mm_set1_ps(-0.5f);
  const __m128i vz = _mm_set1_epi32(zp_in), oz = _mm_set1_epi32(zp_out);
  int64_t l = 0;
  for (; l + 4 <= len; l += 4) {
    int32_t raw;
    memcpy(&raw, q + l, 4);
    const __m128i bytes = _mm_cvtsi32_si128(raw);
    // Sign-extend four int8 to int32.
    const __m128i doubled = _mm_unpacklo_epi8(bytes, bytes);
    const __m128i wide = _mm_srai_epi32(_mm_unpacklo_epi16(doubled, doubled), 24);
    const __m128 x = _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(wide, vz)), vs);
    __m128 y = _mm_mul_ps(vd, _mm_sub_ps(x, vm));
    if (gamma) y = _mm_add_ps(_mm_mul_ps(y, _mm_loadu_ps(gamma + l)), _mm_loadu_ps(beta + l));
    __m128 v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(y, vo), lo), hi);
    const __m128i whole = _mm_cvttps_epi32(v);
    const __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, half));
    const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, minus_half));
    const __m128i code = _mm_add_epi32(_mm_add_epi32(_mm_sub_epi32(whole, up), down), oz);
    const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(code, code), _mm_setzero_si128());
    const int32_t out = _mm_cvtsi128_si32(packed);
    memcpy(o + l, &out, 4);
  }
  return l;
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
      !output->quantization || !(output->quantization[0].scale > 0.0f) ||
      !usableZeroPoint(input->quantization[0].zero_point) || !usableZeroPoint(output->quantization[0].zero_point)) {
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
  // The affine values as floats once (the same values affineAt gives), for
  // the four-wide rows; zero points that stay far inside int32.
  constexpr int64_t kAffineMax = 2048;
  float gamma_f[kAffineMax], beta_f[kAffineMax];
  const bool wide = len <= kAffineMax && zp_in >= -65536 && zp_in <= 65536 && zp_out >= -65536 && zp_out <= 65536;
  if (wide && affine) {
    for (int64_t l = 0; l < len; ++l) {
      gamma_f[l] = affineAt(gamma, l);
      beta_f[l] = affineAt(beta, l);
    }
  }
  for (int64_t r = 0; r < rows; ++r) {
    const int8_t* q = in + r * len;
    int8_t* o = out + r * len;
    const float d = sqrtf(epsilon + variances[r]);
    const float inverse_d = 1.0f / d;
    int64_t l0 = 0;
    if (wide)
      l0 = normaliseRow4(o, q, len, static_cast<int32_t>(zp_in), scale_in, means[r], inverse_d,
                         affine ? gamma_f : nullptr, affine ? beta_f : nullptr, inverse_out,
                         static_cast<int32_t>(zp_out));
    for (int64_t l = l0; l < len; ++l) {
      const float x = static_cast<float>(q[l] - zp_in) * scale_in;
      float y = inverse_d * (x - means[r]);
      if (affine) y = y * affineAt(gamma, l) + affineAt(beta, l);
      o[l] = requantize(y, inverse_out, zp_out);
    }
  }
  return 0;
}
