// Every build of the element-wise loops of the fused self-attention; the
// dispatchers (unsuffixed names, below) pick the build from the instance's
// feature word. Each result is the one of the scalar rule, bit for bit:
// the same float operations in the same order per element, and integer
// arithmetic that never leaves its range.
//
// ScoreColumns: column[c] = (float(score[c]) * unit) * S (+ mask[c] when a
//   mask is given); returns the largest of `top` and every column value that
//   compares greater (a NaN column never does).
// Probabilities: probability[c] = round-half-away(clamp((column[c] / next) *
//   16384, 0, 32767)), a NaN taken as 0.
// TableProbabilities: the same of float(weight[c] << 14) * inverse, for
//   weights in [0, 2^17).
// Shift: dst[c] = clamp((src[c] + round) >> shift, lo, hi) as int16 (the
//   sum taken in 64 bits), for 1 <= shift <= 31 and 0 <= round < 2^shift.
#ifndef KAVRO_SIMD_ATTENTION_KERNELS_H
#define KAVRO_SIMD_ATTENTION_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/simd_kernels.h"

#define KAVRO_DECLARE_ATTENTION_KERNELS(isa)                                                                     \
  float kavroTFLite_attentionScoreColumns_##isa(const int16_t* score, int32_t n, float unit, float S,             \
                                                const float* mask, float* column, float top);                    \
  void kavroTFLite_attentionProbabilities_##isa(const float* column, int32_t n, float next, int16_t* probability); \
  void kavroTFLite_attentionTableProbabilities_##isa(const int32_t* weight, int32_t n, float inverse,             \
                                                     int16_t* probability);                                      \
  void kavroTFLite_attentionShift_##isa(int16_t* dst, const int32_t* src, int64_t count, int32_t round,          \
                                        int32_t shift, int32_t lo, int32_t hi);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_ATTENTION_KERNELS)
#undef KAVRO_DECLARE_ATTENTION_KERNELS

float kavroTFLite_attentionScoreColumns(const kavro_instance* instance, const int16_t* score, int32_t n, float unit,
                                        float S, const float* mask, float* column, float top);
void kavroTFLite_attentionProbabilities(const kavro_instance* instance, const float* column, int32_t n, float next,
                                        int16_t* probability);
void kavroTFLite_attentionTableProbabilities(const kavro_instance* instance, const int32_t* weight, int32_t n,
                                             float inverse, int16_t* probability);
void kavroTFLite_attentionShift(const kavro_instance* instance, int16_t* dst, const int32_t* src, int64_t count,
                                int32_t round, int32_t shift, int32_t lo, int32_t hi);

#endif
