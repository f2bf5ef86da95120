/*
 * Wraps two oneMKL calls behind plain integer types, so callers need none of its headers.
 * KAVRO_BLAS_MKL decides at compile time whether they forward or do nothing.
 */
#include "layers/int8_gemm.h"

#include "core/kavro_blas.h"

int32_t kavroTFLite_blasGemmS8U8S32(int32_t layout, int32_t trans_a, int32_t trans_b, int32_t offset_mode, int32_t m,
                                    int32_t n, int32_t k, float alpha, const int8_t* a, int32_t lda, int8_t ao,
                                    const uint8_t* b, int32_t ldb, int8_t bo, float beta, int32_t* c, int32_t ldc,
                                    const int32_t* offset) {
#if defined(KAVRO_BLAS_MKL)
  // The enum casts check nothing, so callers must pass the exact CBLAS values.
  cblas_gemm_s8u8s32(static_cast<CBLAS_LAYOUT>(layout), static_cast<CBLAS_TRANSPOSE>(trans_a),
                     static_cast<CBLAS_TRANSPOSE>(trans_b), static_cast<CBLAS_OFFSET>(offset_mode), m, n, k, alpha, a,
                     lda, ao, b, ldb, bo, beta, c, ldc, offset);
  return 0;
#else
  (void)layout, (void)trans_a, (void)trans_b, (void)offset_mode, (void)m, (void)n, (void)k, (void)alpha, (void)a;
  (void)lda, (void)ao, (void)b, (void)ldb, (void)bo, (void)beta, (void)c, (void)ldc, (void)offset;
  // C is left unwritten here, so a caller that ignores this status would read stale results.
  return -1;
#endif
}

int32_t kavroTFLite_blasSetNumThreadsLocal(int32_t threads) {
#if defined(KAVRO_BLAS_MKL)
  // Passing the returned count back later restores the caller's earlier setting.
  return MKL_Set_Num_Threads_Local(threads);
#else
  (void)threads;
  return 0;
#endif
}
