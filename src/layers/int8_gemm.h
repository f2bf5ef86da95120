// The BLAS provider's integer GEMMs, reachable from the kernel builds, which
// are compiled without the provider's headers. oneMKL has them; the portable
// configuration (OpenBLAS) does not, and its int8 kernels take the library's
// own int8 GEMM instead: there these entries compute nothing and return -1,
// so a caller tests kavroTFLite_blasHasIntegerGemm() (core/kavro_blas.h)
// before choosing its route.
//
// Arguments are passed on unchanged, with the CBLAS enumeration values below,
// and have the provider's meaning: C := alpha (op(A) + ao)(op(B) + bo) +
// beta C + offset, the offset one value (FixOffset), one per column of C
// (RowOffset) or one per row (ColOffset).
#ifndef KAVRO_LAYERS_INT8_GEMM_H
#define KAVRO_LAYERS_INT8_GEMM_H

#include <stdint.h>

enum {
  KAVRO_CBLAS_ROW_MAJOR = 101,
  KAVRO_CBLAS_COL_MAJOR = 102,
  KAVRO_CBLAS_NO_TRANS = 111,
  KAVRO_CBLAS_TRANS = 112,
  KAVRO_CBLAS_ROW_OFFSET = 171,
  KAVRO_CBLAS_COL_OFFSET = 172,
  KAVRO_CBLAS_FIX_OFFSET = 173,
};

// 1 when the provider has integer GEMMs (oneMKL), 0 in the portable
// configuration. Also declared in core/kavro_blas.h, which the kernel builds
// cannot include (it pulls in the provider's headers).
int32_t kavroTFLite_blasHasIntegerGemm(void);

// cblas_gemm_s8u8s32: A int8, B uint8. Returns 0, or -1 when the provider has none.
int32_t kavroTFLite_blasGemmS8U8S32(int32_t layout, int32_t trans_a, int32_t trans_b, int32_t offset_mode, int32_t m,
                                    int32_t n, int32_t k, float alpha, const int8_t* a, int32_t lda, int8_t ao,
                                    const uint8_t* b, int32_t ldb, int8_t bo, float beta, int32_t* c, int32_t ldc,
                                    const int32_t* offset);

// MKL_Set_Num_Threads_Local: the provider's thread count for the calling
// thread (0 returns to the global setting). Returns the previous local
// count; 0 and no effect without oneMKL.
int32_t kavroTFLite_blasSetNumThreadsLocal(int32_t threads);

#endif
