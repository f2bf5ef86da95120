// What the binary element-wise operators share: the broadcast shape rule of
// their update-tensor members, the four-dimensional view of an operand, the
// element walk of the paths they compute themselves, the split of an output
// over pool workers, and the checks every int8 path makes before its kernel.
#ifndef KAVRO_LAYERS_BROADCAST_H
#define KAVRO_LAYERS_BROADCAST_H

#include <math.h>
#include <stdint.h>

#include "core/kavro_tflite_internal.h"

// Output rank and dims from the two inputs: dims aligned at the right, a 1 (or
// a 0) stretching to the other's size. "Unexpected tensor dim." (-5) above
// rank 4, "Eltwise shape mismatch between input1 and input2" (-4) for two
// different dims both above 1. The output's rank is written first, and on a
// mismatch the dims before it stay written.
int32_t kavroTFLite_broadcastShape(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                   const kavro_tensor* in1);

// The last four dims of a tensor, right-aligned and padded with 1s (N, H, W,
// C), and the contiguous strides of those extents.
void kavroTFLite_getNhwcShapeAndStride(int32_t shape[4], int32_t stride[4], const kavro_tensor* tensor);
void kavroTFLite_calc_broadcast(const kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1,
                                int32_t out_shape[4], int32_t in0_shape[4], int32_t in0_stride[4],
                                int32_t in1_shape[4], int32_t in1_stride[4]);

// Batches [b0, b1) and rows [h0, h1) that worker `index` of `count` computes
// of an output with N batches and H rows.
void kavroTFLite_eltwiseThreadRange(int32_t index, int32_t count, int32_t N, int32_t H, int32_t* b0, int32_t* b1,
                                    int32_t* h0, int32_t* h1);

// Run-time check of the operands of a broadcast walk: every input extent of
// the four-dimensional view is 1 or the output's. An input that is empty where
// the output is not (which the shape rule lets through) is refused with -5.
int32_t kavroTFLite_broadcastCheckOperands(kavro_instance* instance, const kavro_tensor* out,
                                           const kavro_tensor* in0, const kavro_tensor* in1);

// The first checks of every binary element-wise run, in their order: one type
// for all three tensors ("DataType missmatch."), at most one quantization
// entry each ("Unsupport multiple quantize parameter."); -5 with the text.
int32_t kavroTFLite_eltwiseCheckOperands(kavro_instance* instance, const kavro_tensor* out, const kavro_tensor* in0,
                                         const kavro_tensor* in1);

// Every tensor of an int8 path carries a quantization entry (-6 otherwise)
// and, when `scales` is set, a finite positive scale (-5 otherwise).
int32_t kavroTFLite_eltwiseCheckInt8(kavro_instance* instance, const kavro_tensor* out, const kavro_tensor* in0,
                                     const kavro_tensor* in1, bool scales);

// The MMALIB-compatible arithmetic applies in environments 2 and 3.
bool kavroTFLite_isMmalibEnvironment(const kavro_instance* instance);

// An int8 path applies no activation of its own; it accepts one only when the
// output's range already implies it.
bool kavroTFLite_int8ActivationAccepted(int32_t activation, const kavro_quantize_param* out_quant);

// The float32 fused activations 0 to 3 (NONE, RELU, RELU_N1_TO_1, RELU6); a
// NaN becomes the lower bound under 1 to 3.
inline float kavroTFLite_floatActivation(float x, int32_t activation) {
  switch (activation) {
    case 1: return fmaxf(x, 0.0f);
    case 2: return fminf(fmaxf(x, -1.0f), 1.0f);
    case 3: return fminf(fmaxf(x, 0.0f), 6.0f);
    default: return x;
  }
}

// Saturating 64-bit arithmetic of the int8 forms: where the fixed-point
// formulas stay in range they give the same values, and an extreme scale or
// zero point clamps the output instead of wrapping it.
inline int64_t kavroTFLite_satAdd64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t kavroTFLite_satSub64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t kavroTFLite_satMul64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return r;
}
// double to int64, saturating; NaN gives 0.
int64_t kavroTFLite_doubleToInt64(double v);

// One int8 code from a 32.32 accumulator: clamped to [low, high] (low first),
// rounded by adding 2^31 and shifting right by 32, plus the zero point, and
// saturated to the int8 range.
inline int8_t kavroTFLite_requantize3232(int64_t acc, int64_t low, int64_t high, int64_t zero_point) {
  if (acc < low) acc = low;
  if (acc > high) acc = high;
  const int64_t v = kavroTFLite_satAdd64(zero_point, ((acc >> 31) + 1) >> 1);
  return static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
}

// Element count of a tensor (1 for rank 0).
int64_t kavroTFLite_eltwiseCount(const kavro_tensor* tensor);

// Calls f(out index, input 0 index, input 1 index) for every output element in
// order: one flat walk when the inputs have the same rank and view, else the
// output's (n, h, w, c) with each input read at the remainder of each
// coordinate by its extent. The operands must have passed
// kavroTFLite_broadcastCheckOperands.
template <typename F>
void kavroTFLite_broadcastVisit(const kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1, F f) {
  int32_t o[4], a[4], sa[4], b[4], sb[4];
  kavroTFLite_calc_broadcast(out, in0, in1, o, a, sa, b, sb);
  if (in0->rank == in1->rank && a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3]) {
    const int64_t count = kavroTFLite_eltwiseCount(out);
    for (int64_t i = 0; i < count; ++i) f(i, i, i);
    return;
  }
  for (int32_t k = 0; k < 4; ++k) {
    if (o[k] <= 0) return;
  }
  int64_t i = 0;
  for (int32_t n = 0; n < o[0]; ++n) {
    for (int32_t h = 0; h < o[1]; ++h) {
      for (int32_t w = 0; w < o[2]; ++w) {
        const int64_t j0 = static_cast<int64_t>(n % a[0]) * sa[0] + static_cast<int64_t>(h % a[1]) * sa[1] +
                           static_cast<int64_t>(w % a[2]) * sa[2];
        const int64_t j1 = static_cast<int64_t>(n % b[0]) * sb[0] + static_cast<int64_t>(h % b[1]) * sb[1] +
                           static_cast<int64_t>(w % b[2]) * sb[2];
        for (int32_t c = 0; c < o[3]; ++c) f(i++, j0 + c % a[3], j1 + c % b[3]);
      }
    }
  }
}

#endif
