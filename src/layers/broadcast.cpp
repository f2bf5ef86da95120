/*
 * Settles output shapes for two-operand element-wise operators and checks their operands before
 * any element is computed. Input dims are aligned at the right to give the output shape; at run
 * time each tensor is viewed as four dims with strides, and that view is checked against the
 * output. The remaining helpers cover quantization entries, activations, element counts and the
 * split over workers. Nothing is kept between calls: a failed check leaves its text on the
 * instance and returns a non-zero status.
 */
#include "layers/broadcast.h"

#include "core/kavro_error_texts.h"

int32_t kavroTFLite_broadcastShape(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                   const kavro_tensor* in1) {
  const int32_t r = in0->rank > in1->rank ? in0->rank : in1->rank;
  out->rank = static_cast<int8_t>(r);
  if (r > 4) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DIM);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  for (int32_t k = 0; k < r; ++k) {
    // Position of output axis k in each input; negative where that input is too short. For ranks 4
    // and 2, k = 1 gives i0 = 1 and i1 = -1, so the dim comes from in0 alone.
    const int32_t i0 = k - (r - in0->rank), i1 = k - (r - in1->rank);
    if (i0 < 0 || i1 < 0) {
      const int32_t d = i0 >= 0 ? in0->shape[i0] : in1->shape[i1];
      out->shape[k] = d < 0 ? 0 : d;
      continue;
    }
    const int32_t d0 = in0->shape[i0], d1 = in1->shape[i1];
    // An empty extent stays empty: it never takes the other operand's size,
    // which would give an output (and its buffer) the inputs do not justify.
    out->shape[k] = (d0 == 0 || d1 == 0) ? 0 : (d0 > d1 ? d0 : d1);
    if (d0 != d1 && d0 != 0 && d0 != 1 && d1 != 0 && d1 != 1) {
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ELTWISE_SHAPE_MISMATCH);
      return KAVRO_TFLITE_STATUS_INVALID_MODEL;
    }
  }
  return 0;
}

// A [5, 7] tensor becomes shape {1, 1, 5, 7} with strides {35, 35, 7, 1}. Strides of broadcast
// axes are not zeroed here, so a walk has to keep its coordinate inside the input's extent.
void kavroTFLite_getNhwcShapeAndStride(int32_t shape[4], int32_t stride[4], const kavro_tensor* tensor) {
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t d = tensor->rank - 4 + k;
    shape[k] = d >= 0 ? tensor->shape[d] : 1;
  }
  // A tensor with elements has at most 2^31 - 1 of them, so its strides fit;
  // one without elements may have other dimensions whose product does not,
  // and its strides are never used to reach an element: they wrap.
  stride[3] = 1;
  stride[2] = shape[3];
  stride[1] = static_cast<int32_t>(static_cast<uint32_t>(shape[2]) * static_cast<uint32_t>(shape[3]));
  stride[0] = static_cast<int32_t>(static_cast<uint32_t>(shape[1]) * static_cast<uint32_t>(stride[1]));
}

void kavroTFLite_calc_broadcast(const kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1,
                                int32_t out_shape[4], int32_t in0_shape[4], int32_t in0_stride[4],
                                int32_t in1_shape[4], int32_t in1_stride[4]) {
  int32_t out_stride[4];
  kavroTFLite_getNhwcShapeAndStride(out_shape, out_stride, out);
  kavroTFLite_getNhwcShapeAndStride(in0_shape, in0_stride, in0);
  kavroTFLite_getNhwcShapeAndStride(in1_shape, in1_stride, in1);
}

void kavroTFLite_eltwiseThreadRange(int32_t index, int32_t count, int32_t N, int32_t H, int32_t* b0, int32_t* b1,
                                    int32_t* h0, int32_t* h1) {
  const int32_t m = count < N ? count : N;
  *b0 = *b1 = *h0 = *h1 = 0;
  if (m <= 0 || count <= 0) return;
  // Workers are dealt to m batch groups, q to each, and the last group takes the remainder. With
  // count = 4, N = 3, H = 5: workers 0 and 1 take batches 0 and 1 whole, while workers 2 and 3
  // share batch 2 as rows [0, 2) and [2, 5). With count <= N, q is 1 and no batch is split by
  // rows.
  const int32_t q = count / m;
  int32_t g, k, s;
  if (index < q * (m - 1)) {
    g = index / q;
    k = index % q;
    s = q;
  } else {
    g = m - 1;
    k = index - q * (m - 1);
    s = count - q * (m - 1);
  }
  *b0 = static_cast<int32_t>(static_cast<int64_t>(N) * g / m);
  *b1 = static_cast<int32_t>(static_cast<int64_t>(N) * (g + 1) / m);
  *h0 = static_cast<int32_t>(static_cast<int64_t>(H) * k / s);
  *h1 = static_cast<int32_t>(static_cast<int64_t>(H) * (k + 1) / s);
}

int32_t kavroTFLite_broadcastCheckOperands(kavro_instance* instance, const kavro_tensor* out,
                                           const kavro_tensor* in0, const kavro_tensor* in1) {
  int32_t o[4], a[4], sa[4], b[4], sb[4];
  kavroTFLite_calc_broadcast(out, in0, in1, o, a, sa, b, sb);
  for (int32_t k = 0; k < 4; ++k) {
    // No element is written along an empty output axis, so the input extents there do not matter.
    // Elsewhere a passing extent is at least 1, which keeps the remainders in
    // kavroTFLite_broadcastVisit from dividing by zero.
    if (o[k] <= 0) continue;
    if ((a[k] != 1 && a[k] != o[k]) || (b[k] != 1 && b[k] != o[k])) {
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ELTWISE_EMPTY_INPUT);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  return 0;
}

int32_t kavroTFLite_eltwiseCheckOperands(kavro_instance* instance, const kavro_tensor* out, const kavro_tensor* in0,
                                         const kavro_tensor* in1) {
  if (out->type != in0->type || out->type != in1->type) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_DATATYPE_MISMATCH);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  // A count of 0 passes here; the int8 paths demand an entry through kavroTFLite_eltwiseCheckInt8.
  if (out->quantization_count > 1 || in0->quantization_count > 1 || in1->quantization_count > 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_MULTIPLE_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

int32_t kavroTFLite_eltwiseCheckInt8(kavro_instance* instance, const kavro_tensor* out, const kavro_tensor* in0,
                                     const kavro_tensor* in1, bool scales) {
  const kavro_tensor* tensors[3] = {out, in0, in1};
  for (const kavro_tensor* t : tensors) {
    if (t->quantization_count < 1 || !t->quantization) {
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ELTWISE_NO_QUANTIZE);
      return KAVRO_TFLITE_STATUS_NO_QUANTIZATION;
    }
  }
  if (!scales) return 0;
  for (const kavro_tensor* t : tensors) {
    const float s = t->quantization[0].scale;
    // The negated form also rejects NaN, which fails both comparisons; the upper bound is the
    // largest finite float, so infinity fails too.
    if (!(s > 0.0f && s <= 3.40282347e38f)) {
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ELTWISE_INVALID_QUANTIZE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  return 0;
}

bool kavroTFLite_isMmalibEnvironment(const kavro_instance* instance) {
  // The unsigned subtraction turns two comparisons into one: 2 and 3 give 0 and 1, while 0 and 1
  // wrap to huge values and fail.
  return static_cast<uint32_t>(instance->environment) - 2u < 2u;
}

bool kavroTFLite_int8ActivationAccepted(int32_t activation, const kavro_quantize_param* q) {
  // The low byte alone selects the activation. For 3, an output range of [0, 6] is accepted and
  // [-1, 6] is not, because codes below zero would need a clamp.
  switch (activation & 0xFF) {
    case 0: return true;
    case 1: return !(q->min < 0.0f);
    case 2: return !(q->min < -1.0f || q->max > 1.0f);
    case 3: return !(q->min < 0.0f || q->max > 6.0f);
    default: return false;
  }
}

int64_t kavroTFLite_eltwiseCount(const kavro_tensor* tensor) {
  int64_t n = 1;
  // A negative dim counts as empty, so one such dim makes the whole count 0.
  for (int32_t d = 0; d < tensor->rank && d < KAVRO_MAX_RANK; ++d) n *= tensor->shape[d] > 0 ? tensor->shape[d] : 0;
  return n;
}

int64_t kavroTFLite_doubleToInt64(double v) {
  if (v != v) return 0;
  // 2^63 is exact as a double but does not fit int64, hence >= here and a strict < for -2^63,
  // which does fit. Casting an out-of-range double is undefined, so both tests must come before
  // the cast.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}
