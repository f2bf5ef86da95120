// The BLAS provider of this build: oneMKL, or CBLAS (OpenBLAS) in the
// portable configuration. Operators include this header and call the cblas_*
// functions directly; only one provider is ever linked.
#ifndef KAVRO_BLAS_H
#define KAVRO_BLAS_H

#include <stdint.h>

#if defined(KAVRO_BLAS_MKL)
#include <mkl_cblas.h>
#include <mkl_service.h>
#elif defined(KAVRO_BLAS_OPENBLAS)
#include <cblas.h>
#else
#error "no BLAS provider configured"
#endif

// Name of the configured provider ("oneMKL" or "OpenBLAS").
const char* kavroTFLite_blasProviderName(void);

// 1 when the provider has integer GEMMs of its own (oneMKL); the portable
// configuration computes integer products with the library's own int8 GEMM.
int32_t kavroTFLite_blasHasIntegerGemm(void);

// Makes the provider's float products single-threaded where the provider has
// no per-thread setting (OpenBLAS): the worker pool supplies the parallelism.
// Called when the pool starts; with oneMKL the pool's tasks set the count of
// their own thread instead, so this does nothing there.
void kavroTFLite_blasSingleThreaded(void);

#endif
