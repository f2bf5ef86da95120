// The avx build of the portable kernels (flags: cmake/KavroIsaBuilds.cmake).
#define KAVRO_ISA avx
#define KAVRO_ISA_AVX 1
#include "simd/simd_kernels.inc"
