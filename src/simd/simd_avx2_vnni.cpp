// The avx2_vnni build of the portable kernels (flags: cmake/KavroIsaBuilds.cmake).
#define KAVRO_ISA avx2_vnni
#define KAVRO_ISA_AVX2_VNNI 1
#include "simd/simd_kernels.inc"
