// The sse2 build of the portable kernels (flags: cmake/KavroIsaBuilds.cmake).
#define KAVRO_ISA sse2
#define KAVRO_ISA_SSE2 1
#include "simd/simd_kernels.inc"
