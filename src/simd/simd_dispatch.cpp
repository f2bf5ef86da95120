// Dispatchers of the portable kernels. Compiled without instruction-set
// flags: only the build a dispatcher selects runs wider instructions.
#include "simd/simd_kernels.h"

const char* kavroTFLite_simdBuildName(const kavro_instance* instance) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_simdBuildName);
}

int32_t kavroTFLite_simdDotInt8(const kavro_instance* instance, const int8_t* a, const int8_t* b,
                                int32_t n) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_simdDotInt8, a, b, n);
}
