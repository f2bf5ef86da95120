// Every build of the library's own int8 matrix product. No dispatcher: the
// kernels that use it call the routine of their own build.
//
// kavroTFLite_convgemm_<isa>(M, N, K, A, B, C): C[i x N + j] = sum over k of
// A[i x K + k] x B[j x K + k], for A int8 [M][K], B int8 [N][K] (used
// transposed), C int32 [M][N]; all dense, no leading dimensions. The sums are
// exact modulo 2^32 (wrap-around, no saturation). C is written, never read;
// nothing is written when M or N is below 1, and K = 0 gives zeros. No zero
// points, bias, scratch or threads.
#ifndef KAVRO_SIMD_INT8_GEMM_KERNELS_H
#define KAVRO_SIMD_INT8_GEMM_KERNELS_H

#include <stdint.h>

#include "simd/simd_kernels.h"

#define KAVRO_DECLARE_INT8_GEMM_KERNELS(isa) \
  void kavroTFLite_convgemm_##isa(int32_t M, int32_t N, int32_t K, const int8_t* A, const int8_t* B, int32_t* C);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_INT8_GEMM_KERNELS)
#undef KAVRO_DECLARE_INT8_GEMM_KERNELS

#endif
