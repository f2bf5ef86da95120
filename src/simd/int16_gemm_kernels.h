// Every build of the int16 matrix product behind the fused self-attention and
// the int8 BATCH_MATMUL. The dispatcher kavroTFLite_int16Gemm (below) picks
// the build from the instance's feature word.
//
// C[r x ldc + j] (+)= sum over k < depth of A[r][k] x B[k x ldb + j], for
// r < rows, j < cols; A is int16 with row stride lda (a16), or int8 (a8, when
// a16 is null); B is int16. The sums are exact modulo 2^32 (wrap-around, no
// saturation), so every build gives the same bits whatever the order of its
// additions. With accumulate 0, C is written and never read; depth 0 then
// gives zeros.
#ifndef KAVRO_SIMD_INT16_GEMM_KERNELS_H
#define KAVRO_SIMD_INT16_GEMM_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/simd_kernels.h"

#define KAVRO_DECLARE_INT16_GEMM_KERNELS(isa)                                                                     \
  void kavroTFLite_int16Gemm_##isa(int32_t rows, int32_t cols, int32_t depth, const int16_t* a16, const int8_t* a8, \
                                   int32_t lda, const int16_t* b, int32_t ldb, int32_t* c, int32_t ldc,            \
                                   int32_t accumulate);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_INT16_GEMM_KERNELS)
#undef KAVRO_DECLARE_INT16_GEMM_KERNELS

void kavroTFLite_int16Gemm(const kavro_instance* instance, int32_t rows, int32_t cols, int32_t depth,
                           const int16_t* a16, const int8_t* a8, int32_t lda, const int16_t* b, int32_t ldb,
                           int32_t* c, int32_t ldc, int32_t accumulate);

#endif
