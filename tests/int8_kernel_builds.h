// The builds of the int8 GEMM, im2col and requantization kernels, and which
// of them this CPU can execute. The kernels are called build by build: their
// users are other kernels of the same build, not a dispatcher.
#ifndef KAVRO_TESTS_INT8_KERNEL_BUILDS_H
#define KAVRO_TESTS_INT8_KERNEL_BUILDS_H

#include <stdint.h>

#include "core/simd_common.h"
#include "simd/im2col_int8_kernels.h"
#include "simd/int8_gemm_kernels.h"
#include "simd/requantize_kernels.h"

namespace int8_kernels {

struct Build {
  const char* name;
  decltype(&kavroTFLite_convgemm_no_simd) gemm;
  decltype(&kavroTFLite_im2col_same_int8_no_simd) im2col_same;
  decltype(&kavroTFLite_im2col_valid_int8_no_simd) im2col_valid;
  decltype(&kavroTFLite_do_input_and_output_scale_no_simd) requant;
  decltype(&kavroTFLite_do_input_and_output_scale_mmalib_compatible_no_simd) requant_mmalib;
  decltype(&kavroTFLite_requantize_narrow_no_simd) requant_narrow;
};

#define KAVRO_TEST_BUILD_ROW(isa)                                                                       \
  {#isa, kavroTFLite_convgemm_##isa, kavroTFLite_im2col_same_int8_##isa, kavroTFLite_im2col_valid_int8_##isa, \
   kavroTFLite_do_input_and_output_scale_##isa, kavroTFLite_do_input_and_output_scale_mmalib_compatible_##isa, \
   kavroTFLite_requantize_narrow_##isa},
inline const Build kBuilds[] = {KAVRO_FOR_EACH_ISA(KAVRO_TEST_BUILD_ROW)};
#undef KAVRO_TEST_BUILD_ROW

// Whether this CPU has every instruction the build's compiler flags allow
// (cmake/KavroIsaBuilds.cmake): the AVX2 builds use FMA, the avx2_vnni build
// is compiled without VEX-VNNI, the avx512_vnni build with AVX-512 VNNI.
inline bool runnable(const Build& b) {
  const uint32_t cap = kavroTFLite_intel_cpu_capability();
  const uint32_t f = kavroTFLite_featuresFromCapability(cap);
  const auto has = [&](uint32_t bits) { return (f & bits) == bits; };
  const char* n = b.name;
  const auto is = [&](const char* s) { return __builtin_strcmp(n, s) == 0; };
  if (is("no_simd")) return true;
  if (is("sse2")) return has(KAVRO_TFLITE_CPU_FEATURE_SSE2);
  if (is("sse42")) return has(KAVRO_TFLITE_CPU_FEATURE_SSE42);
  if (is("avx")) return has(KAVRO_TFLITE_CPU_FEATURE_AVX);
  if (is("avx2") || is("avx2_vnni")) return has(KAVRO_TFLITE_CPU_FEATURE_AVX2) && (cap & KAVRO_CAP_FMA);
  if (is("avx512")) return has(KAVRO_TFLITE_CPU_FEATURE_AVX512) && (cap & KAVRO_CAP_FMA);
  if (is("avx512_vnni"))
    return has(KAVRO_TFLITE_CPU_FEATURE_AVX512) && (cap & KAVRO_CAP_FMA) && (cap & KAVRO_CAP_AVX512_VNNI);
  return false;
}

}  // namespace int8_kernels

#endif
