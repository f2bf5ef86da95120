// The sse42 build of the portable kernels (flags: cmake/KavroIsaBuilds.cmake).
#define KAVRO_ISA sse42
#define KAVRO_ISA_SSE42 1
#include "simd/simd_kernels.inc"
