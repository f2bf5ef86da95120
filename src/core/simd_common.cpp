// CPU feature detection. Compiled without any instruction-set flag: it must
// run on every x86-64 CPU, including the ones it then rules out.
#include "core/simd_common.h"

#include <cpuid.h>

int32_t kavroTFLite_support_cpuid(void) { return 1; }

void kavroTFLite_exec_cpuid(kavro_cpuid_result* regs, uint32_t function, uint32_t subfunction) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(function, subfunction, a, b, c, d);
  regs->eax = a;
  regs->ebx = b;
  regs->ecx = c;
  regs->edx = d;
}

uint64_t kavroTFLite_exec_xgetbv(uint32_t index) {
  uint32_t lo = 0, hi = 0;
  // Encoded by hand so this file needs no -mxsave.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(index));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

void kavroTFLite_readCpuidRegs(kavro_cpuid_regs* regs) {
  *regs = kavro_cpuid_regs{};
  kavro_cpuid_result r;
  kavroTFLite_exec_cpuid(&r, 0, 0);
  regs->max_leaf = r.eax;
  if (regs->max_leaf >= 1) {
    kavroTFLite_exec_cpuid(&r, 1, 0);
    regs->leaf1_ecx = r.ecx;
    regs->leaf1_edx = r.edx;
  }
  // Leaf 7 and its sub-leaf 1 exist only when the CPU says so; reading them
  // otherwise returns the highest leaf's data on some CPUs.
  if (regs->max_leaf >= 7) {
    kavroTFLite_exec_cpuid(&r, 7, 0);
    regs->leaf7_max_sub = r.eax;
    regs->leaf7_ebx = r.ebx;
    regs->leaf7_ecx = r.ecx;
    if (regs->leaf7_max_sub >= 1) {
      kavroTFLite_exec_cpuid(&r, 7, 1);
      regs->leaf7_1_eax = r.eax;
    }
  }
  if (regs->leaf1_ecx & (1u << 27)) regs->xcr0 = kavroTFLite_exec_xgetbv(0);
}

static uint32_t bit(uint32_t word, int n) { return (word >> n) & 1u; }

uint32_t kavroTFLite_capabilityFromRegs(const kavro_cpuid_regs* regs) {
  uint32_t c = 0;
  if (regs->max_leaf < 1) return 0;
  const uint32_t ecx1 = regs->leaf1_ecx, edx1 = regs->leaf1_edx;
  c |= bit(edx1, 23) << 0;
  c |= bit(edx1, 25) << 1;
  c |= bit(edx1, 26) << 2;
  c |= bit(ecx1, 0) << 3;
  c |= bit(ecx1, 9) << 4;
  c |= bit(ecx1, 19) << 5;
  c |= bit(ecx1, 20) << 6;
  c |= bit(ecx1, 28) << 7;
  c |= bit(ecx1, 12) << 9;
  c |= bit(ecx1, 29) << 10;
  if (regs->max_leaf >= 7) {
    const uint32_t ebx7 = regs->leaf7_ebx, ecx7 = regs->leaf7_ecx;
    c |= bit(ebx7, 5) << 8;
    c |= bit(ecx7, 11) << 11;
    c |= bit(ebx7, 16) << 12;
    c |= bit(ebx7, 17) << 13;
    c |= bit(ebx7, 30) << 14;
    c |= bit(ebx7, 31) << 15;
    if (regs->leaf7_max_sub >= 1) c |= bit(regs->leaf7_1_eax, 4) << 20;
  }
  c |= bit(edx1, 26) << 16;
  if (bit(ecx1, 27)) {
    const uint64_t x = regs->xcr0;
    if ((x & 0x6u) == 0x6u) c |= KAVRO_CAP_OS_AVX;
    if ((x & 0xe0u) == 0xe0u) c |= KAVRO_CAP_OS_AVX512;
  }
  return c;
}

uint32_t kavroTFLite_featuresFromCapability(uint32_t c) {
  auto has = [c](uint32_t bits) { return (c & bits) == bits; };
  uint32_t f = 0;
  if (has(KAVRO_CAP_SSE2)) f |= KAVRO_TFLITE_CPU_FEATURE_SSE2;
  if (has(KAVRO_CAP_SSE42)) f |= KAVRO_TFLITE_CPU_FEATURE_SSE42;
  if (has(KAVRO_CAP_AVX | KAVRO_CAP_OS_AVX)) f |= KAVRO_TFLITE_CPU_FEATURE_AVX;
  // The AVX2 and AVX-512 builds are compiled with FMA and F16C; a CPU (or a
  // hypervisor's view of one) without them must not be sent there.
  if (has(KAVRO_CAP_AVX2 | KAVRO_CAP_OS_AVX | KAVRO_CAP_FMA | KAVRO_CAP_F16C))
    f |= KAVRO_TFLITE_CPU_FEATURE_AVX2;
  if (has(KAVRO_CAP_AVX512F | KAVRO_CAP_AVX512DQ | KAVRO_CAP_AVX512BW | KAVRO_CAP_AVX512VL |
          KAVRO_CAP_OS_AVX | KAVRO_CAP_OS_AVX512 | KAVRO_CAP_FMA | KAVRO_CAP_F16C))
    f |= KAVRO_TFLITE_CPU_FEATURE_AVX512;
  // AVX-512 VNNI instructions need the AVX-512 state to be saved as well.
  if ((has(KAVRO_CAP_AVX512_VNNI) && (f & KAVRO_TFLITE_CPU_FEATURE_AVX512)) ||
      (has(KAVRO_CAP_AVX_VNNI | KAVRO_CAP_OS_AVX)))
    f |= KAVRO_TFLITE_CPU_FEATURE_VNNI;
  return f;
}

uint32_t kavroTFLite_intel_cpu_capability(void) {
  if (!kavroTFLite_support_cpuid()) return 0;
  kavro_cpuid_regs regs;
  kavroTFLite_readCpuidRegs(&regs);
  return kavroTFLite_capabilityFromRegs(&regs);
}

uint32_t kavroTFLite_get_cpu_features(void) {
  return kavroTFLite_featuresFromCapability(kavroTFLite_intel_cpu_capability());
}

static int32_t has_all(const kavro_instance* instance, uint32_t bits) {
  return (instance->cpu_features & bits) == bits ? 1 : 0;
}

int32_t kavroTFLite_is_sse2_support(const kavro_instance* i) { return has_all(i, KAVRO_TFLITE_CPU_FEATURE_SSE2); }
int32_t kavroTFLite_is_sse42_support(const kavro_instance* i) { return has_all(i, KAVRO_TFLITE_CPU_FEATURE_SSE42); }
int32_t kavroTFLite_is_avx_support(const kavro_instance* i) { return has_all(i, KAVRO_TFLITE_CPU_FEATURE_AVX); }
int32_t kavroTFLite_is_avx2_support(const kavro_instance* i) { return has_all(i, KAVRO_TFLITE_CPU_FEATURE_AVX2); }
int32_t kavroTFLite_is_avx2_vnni_support(const kavro_instance* i) {
  return has_all(i, KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI);
}
int32_t kavroTFLite_is_avx512_support(const kavro_instance* i) { return has_all(i, KAVRO_TFLITE_CPU_FEATURE_AVX512); }
// The VNNI feature bit also stands for AVX-VNNI alone; the AVX-512 VNNI build
// needs the AVX-512 form, which the capability word still tells apart.
int32_t kavroTFLite_is_avx512_vnni_support(const kavro_instance* i) {
  return has_all(i, KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI) &&
                 (i->cpu_capability & KAVRO_CAP_AVX512_VNNI)
             ? 1
             : 0;
}
int32_t kavroTFLite_is_neon_support(const kavro_instance* i) { return has_all(i, KAVRO_TFLITE_CPU_FEATURE_NEON); }
int32_t kavroTFLite_is_i8mm_support(const kavro_instance* i) { return has_all(i, KAVRO_TFLITE_CPU_FEATURE_I8MM); }
