// The avx512 build of the portable kernels (flags: cmake/KavroIsaBuilds.cmake).
#define KAVRO_ISA avx512
#define KAVRO_ISA_AVX512 1
#include "simd/simd_kernels.inc"
