// The no_simd build of the portable kernels (flags: cmake/KavroIsaBuilds.cmake).
#define KAVRO_ISA no_simd
#define KAVRO_ISA_NO_SIMD 1
#include "simd/simd_kernels.inc"
