// Every build of the float32 product over weights packed into panels. The
// dispatchers (unsuffixed names) are float CONV_2D's.
#ifndef KAVRO_SIMD_FLOAT_GEMM_KERNELS_H
#define KAVRO_SIMD_FLOAT_GEMM_KERNELS_H

#include <stdint.h>

#include "simd/simd_kernels.h"

// The packed layout: the output channels in panels of `panel` (the build's
// panel width), panel q holding for every depth index k the weights of
// channels q*panel .. q*panel+panel-1, zeros past the last channel; panels
// `depth * panel` values apart. A width of 0 means the build has no packed
// product (no fused multiply-add) and the caller multiplies otherwise.
//
// The product writes C[p][c] = sum_k A[p][k] * W[c][k] (+ bias[c], then
// max(v, lo) and min(v, hi) as flagged) for pixels p < pixels and channels
// c0 <= c < c1, c0 a whole number of panels; rows of A are `lda` apart and
// rows of C `ldc` apart, C pointing at channel 0 of pixel 0.
#define KAVRO_DECLARE_FLOAT_GEMM_KERNELS(isa)                                                                     \
  int32_t kavroTFLite_floatGemmPanelWidth_##isa(void);                                                            \
  int32_t kavroTFLite_floatGemmTileRows_##isa(void);                                                              \
  void kavroTFLite_floatGemmPacked_##isa(const float* a, int64_t lda, int64_t pixels, int64_t depth,              \
                                         const float* panels, int64_t c0, int64_t c1, float* c, int64_t ldc,      \
                                         const float* bias, float lo, float hi, int32_t clamp_lo,                 \
                                         int32_t clamp_hi);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_FLOAT_GEMM_KERNELS)
#undef KAVRO_DECLARE_FLOAT_GEMM_KERNELS

#endif
