// Declarations of every build of the portable kernels, and the one dispatch
// rule that picks a build from an instance's CPU feature word.
#ifndef KAVRO_SIMD_KERNELS_H
#define KAVRO_SIMD_KERNELS_H

#include <stdint.h>

#include "core/simd_common.h"

// The builds in dispatch order: the first whose test passes runs.
#define KAVRO_FOR_EACH_ISA(X) \
  X(avx512_vnni) X(avx512) X(avx2_vnni) X(avx2) X(avx) X(sse42) X(sse2) X(no_simd)

#define KAVRO_DECLARE_ISA_KERNELS(isa)                                              \
  const char* kavroTFLite_simdBuildName_##isa(void);                                \
  int32_t kavroTFLite_simdDotInt8_##isa(const int8_t* a, const int8_t* b, int32_t n);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_ISA_KERNELS)
#undef KAVRO_DECLARE_ISA_KERNELS

// Calls the build of `fn` that the instance's feature word selects. Evaluated
// on every call, so a host that narrows the features is followed at once.
#define KAVRO_ISA_DISPATCH(instance, fn, ...)                                       \
  (kavroTFLite_is_avx512_vnni_support(instance) ? fn##_avx512_vnni(__VA_ARGS__)     \
   : kavroTFLite_is_avx512_support(instance)    ? fn##_avx512(__VA_ARGS__)          \
   : kavroTFLite_is_avx2_vnni_support(instance) ? fn##_avx2_vnni(__VA_ARGS__)       \
   : kavroTFLite_is_avx2_support(instance)      ? fn##_avx2(__VA_ARGS__)            \
   : kavroTFLite_is_avx_support(instance)       ? fn##_avx(__VA_ARGS__)             \
   : kavroTFLite_is_sse42_support(instance)     ? fn##_sse42(__VA_ARGS__)           \
   : kavroTFLite_is_sse2_support(instance)      ? fn##_sse2(__VA_ARGS__)            \
                                                : fn##_no_simd(__VA_ARGS__))

// Dispatchers.
const char* kavroTFLite_simdBuildName(const kavro_instance* instance);
int32_t kavroTFLite_simdDotInt8(const kavro_instance* instance, const int8_t* a, const int8_t* b,
                                int32_t n);

#endif
