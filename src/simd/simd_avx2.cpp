// The avx2 build of the portable kernels (flags: cmake/KavroIsaBuilds.cmake).
#define KAVRO_ISA avx2
#define KAVRO_ISA_AVX2 1
#include "simd/simd_kernels.inc"
