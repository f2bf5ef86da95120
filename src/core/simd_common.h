// CPU feature detection and the per-build support tests the kernel
// dispatchers use.
#ifndef KAVRO_SIMD_COMMON_H
#define KAVRO_SIMD_COMMON_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

// Bits of the capability word, one per instruction-set fact that the feature
// word is derived from.
enum {
  KAVRO_CAP_MMX = 1u << 0,
  KAVRO_CAP_SSE = 1u << 1,
  KAVRO_CAP_SSE2 = 1u << 2,
  KAVRO_CAP_SSE3 = 1u << 3,
  KAVRO_CAP_SSSE3 = 1u << 4,
  KAVRO_CAP_SSE41 = 1u << 5,
  KAVRO_CAP_SSE42 = 1u << 6,
  KAVRO_CAP_AVX = 1u << 7,
  KAVRO_CAP_AVX2 = 1u << 8,
  KAVRO_CAP_FMA = 1u << 9,
  KAVRO_CAP_F16C = 1u << 10,
  KAVRO_CAP_AVX512_VNNI = 1u << 11,
  KAVRO_CAP_AVX512F = 1u << 12,
  KAVRO_CAP_AVX512DQ = 1u << 13,
  KAVRO_CAP_AVX512BW = 1u << 14,
  KAVRO_CAP_AVX512VL = 1u << 15,
  KAVRO_CAP_SSE2_COPY = 1u << 16,
  KAVRO_CAP_OS_AVX = 1u << 17,     // OSXSAVE and XCR0 bits 1, 2
  KAVRO_CAP_OS_AVX512 = 1u << 18,  // OSXSAVE and XCR0 bits 5, 6, 7
  KAVRO_CAP_AVX_VNNI = 1u << 20,
};

// The raw identification registers a capability word is computed from, so
// that detection can be tested on register tables of CPUs we don't have.
struct kavro_cpuid_regs {
  uint32_t max_leaf;       // leaf 0 EAX
  uint32_t leaf1_ecx, leaf1_edx;
  uint32_t leaf7_max_sub;  // leaf 7.0 EAX
  uint32_t leaf7_ebx, leaf7_ecx;
  uint32_t leaf7_1_eax;
  uint64_t xcr0;           // read only when OSXSAVE is set; 0 otherwise
};

struct kavro_cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

int32_t kavroTFLite_support_cpuid(void);
void kavroTFLite_exec_cpuid(kavro_cpuid_result* regs, uint32_t function, uint32_t subfunction);
uint64_t kavroTFLite_exec_xgetbv(uint32_t index);
void kavroTFLite_readCpuidRegs(kavro_cpuid_regs* regs);

// Pure functions: capability word from registers, feature word from capability.
uint32_t kavroTFLite_capabilityFromRegs(const kavro_cpuid_regs* regs);
uint32_t kavroTFLite_featuresFromCapability(uint32_t capability);

uint32_t kavroTFLite_intel_cpu_capability(void);
uint32_t kavroTFLite_get_cpu_features(void);

int32_t kavroTFLite_is_sse2_support(const kavro_instance* instance);
int32_t kavroTFLite_is_sse42_support(const kavro_instance* instance);
int32_t kavroTFLite_is_avx_support(const kavro_instance* instance);
int32_t kavroTFLite_is_avx2_support(const kavro_instance* instance);
int32_t kavroTFLite_is_avx2_vnni_support(const kavro_instance* instance);
int32_t kavroTFLite_is_avx512_support(const kavro_instance* instance);
int32_t kavroTFLite_is_avx512_vnni_support(const kavro_instance* instance);
int32_t kavroTFLite_is_neon_support(const kavro_instance* instance);
int32_t kavroTFLite_is_i8mm_support(const kavro_instance* instance);

#endif
