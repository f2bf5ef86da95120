/*
 * Preprocessor branches settle each provider answer at compile time; the one run-time effect is
 * OpenBLAS's process-wide thread count.
 */
#include "core/kavro_blas.h"

const char* kavroTFLite_blasProviderName(void) {
#if defined(KAVRO_BLAS_MKL)
  return "oneMKL";
#else
  return "OpenBLAS";
#endif
}

int32_t kavroTFLite_blasHasIntegerGemm(void) {
#if defined(KAVRO_BLAS_MKL)
  return 1;
#else
  return 0;
#endif
}

void kavroTFLite_blasSingleThreaded(void) {
#if defined(KAVRO_BLAS_OPENBLAS)
  openblas_set_num_threads(1);
#endif
}
