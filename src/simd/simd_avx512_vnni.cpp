// The avx512_vnni build of the portable kernels (flags: cmake/KavroIsaBuilds.cmake).
#define KAVRO_ISA avx512_vnni
#define KAVRO_ISA_AVX512_VNNI 1
#include "simd/simd_kernels.inc"
