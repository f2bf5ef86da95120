// Every build of the int8 requantization routines. No dispatcher: the int8
// convolution, transposed-convolution, depthwise and fully connected kernels
// call the routines of their own build, choosing by the instance's
// environment on every call (MMALIB-compatible when (uint32)(environment - 2)
// < 2, default otherwise).
//
// Both turn count int32 accumulators (one per output channel, zero points
// removed and bias added) into count int8 codes; element c of every array
// belongs to channel c. Nothing is written when count is below 1. No state;
// safe on many threads over disjoint outputs. Codes saturate to [-128, 127].
//
// Default environment: four int64 arrays, word k of each channel's
// requantization record in array k: multiplier M (ratio x 2^32), low bound L
// and high bound H (output min and max / output scale x 2^32, floored),
// output zero point Z (low 8 bits used).
//
// MMALIB-compatible environment: four int32 arrays, the low 32 bits of the
// record words: packed (bits 0-7 multiplier, 8-15 right shift, 16-23 flag:
// 1 when the multiplier rounded to 0, the accumulator then ignored), lowest
// and highest output code, and the bias term (the zero point in the
// accumulator domain).
//
// The narrow form of the default environment (kavroTFLite_requantize_narrow):
// for records whose multiplier lies in the int32 range the product cannot
// wrap, and since rounding to the nearest 2^32-th is monotone, clamping the
// product to [L, H] and then rounding equals rounding and then clamping to
// the rounded bounds. kavroTFLite_requantNarrowPrepare (layers/convolution.h)
// turns the records into four int32 arrays `stride` apart in `words`:
// multiplier, rounded low and high bound (kept within +-2^24, which saturates
// the same way) and the zero point's low 8 bits sign-extended. The codes are
// those of the default routine, bit for bit.
#ifndef KAVRO_SIMD_REQUANTIZE_KERNELS_H
#define KAVRO_SIMD_REQUANTIZE_KERNELS_H

#include <stdint.h>

#include "simd/simd_kernels.h"

#define KAVRO_DECLARE_REQUANTIZE_KERNELS(isa)                                                                     \
  void kavroTFLite_do_input_and_output_scale_##isa(int8_t* out, const int32_t* acc, const int64_t* multiplier,   \
                                                   const int64_t* low, const int64_t* high,                      \
                                                   const int64_t* zero_point, int32_t count);                    \
  void kavroTFLite_do_input_and_output_scale_mmalib_compatible_##isa(int8_t* out, const int32_t* acc,            \
                                                                     const int32_t* packed, const int32_t* low,  \
                                                                     const int32_t* high,                        \
                                                                     const int32_t* bias_term, int32_t count);  \
  void kavroTFLite_requantize_narrow_##isa(int8_t* out, const int32_t* acc, const int32_t* words, int32_t stride, \
                                           int32_t count);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_REQUANTIZE_KERNELS)
#undef KAVRO_DECLARE_REQUANTIZE_KERNELS

#endif
