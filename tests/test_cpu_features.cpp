// Feature words from identification register tables, including CPUs and
// operating systems this machine is not.
#include <gtest/gtest.h>

#include "core/simd_common.h"

namespace {

// Register bits.
constexpr uint32_t kEdxSse2 = 1u << 26, kEdxSse = 1u << 25, kEdxMmx = 1u << 23;
// OSXSAVE is the operating system's side of AVX: without it XCR0 may not be read, so the table
// with this bit clear is expected to lose AVX and everything built on it.
constexpr uint32_t kEcxSse42 = 1u << 20, kEcxFma = 1u << 12, kEcxOsxsave = 1u << 27, kEcxAvx = 1u << 28,
                   kEcxF16c = 1u << 29;
constexpr uint32_t kEbxAvx2 = 1u << 5, kEbxF = 1u << 16, kEbxDq = 1u << 17, kEbxBw = 1u << 30, kEbxVl = 1u << 31;
constexpr uint32_t kEcx7Vnni = 1u << 11, kEax71AvxVnni = 1u << 4;
// Bits 1 and 2 for AVX, bits 5 to 7 for AVX-512. Dropping the second group costs AVX512 alone;
// dropping both costs AVX and AVX2 too.
constexpr uint64_t kXcrAvx = 0x6, kXcrAvx512 = 0xe0;

// Baseline that the table tests edit. Value initialization leaves leaf7_ecx and leaf7_1_eax at 0,
// so neither form of VNNI is present until a test sets its bit.
kavro_cpuid_regs skylake_server() {
  kavro_cpuid_regs r{};
  r.max_leaf = 0x16;
  r.leaf1_edx = kEdxSse2 | kEdxSse | kEdxMmx;
  r.leaf1_ecx = kEcxSse42 | kEcxFma | kEcxOsxsave | kEcxAvx | kEcxF16c;
  r.leaf7_max_sub = 0;
  r.leaf7_ebx = kEbxAvx2 | kEbxF | kEbxDq | kEbxBw | kEbxVl;
  r.xcr0 = kXcrAvx | kXcrAvx512 | 1;
  return r;
}

// Takes both conversion steps, registers to capability and capability to feature word, so a wrong
// result can come from either one.
uint32_t features(const kavro_cpuid_regs& r) {
  return kavroTFLite_featuresFromCapability(kavroTFLite_capabilityFromRegs(&r));
}

constexpr uint32_t SSE2 = KAVRO_TFLITE_CPU_FEATURE_SSE2, SSE42 = KAVRO_TFLITE_CPU_FEATURE_SSE42,
                   AVX = KAVRO_TFLITE_CPU_FEATURE_AVX, AVX2 = KAVRO_TFLITE_CPU_FEATURE_AVX2,
                   VNNI = KAVRO_TFLITE_CPU_FEATURE_VNNI, AVX512 = KAVRO_TFLITE_CPU_FEATURE_AVX512;

// Captureless lambdas convert to plain function pointers, so an edit depends on nothing but the
// registers it is given.
TEST(CpuFeatures, RegisterTables) {
  struct Case {
    const char* what;
    void (*edit)(kavro_cpuid_regs*);
    uint32_t expected;
  } cases[] = {
      {"AVX-512 server", [](kavro_cpuid_regs*) {}, SSE2 | SSE42 | AVX | AVX2 | AVX512},
      {"with AVX-512 VNNI", [](kavro_cpuid_regs* r) { r->leaf7_ecx |= kEcx7Vnni; }, SSE2 | SSE42 | AVX | AVX2 | AVX512 | VNNI},
      {"F, DQ, BW without VL", [](kavro_cpuid_regs* r) { r->leaf7_ebx &= ~kEbxVl; }, SSE2 | SSE42 | AVX | AVX2},
      {"OS without AVX-512 state", [](kavro_cpuid_regs* r) { r->xcr0 = kXcrAvx | 1; }, SSE2 | SSE42 | AVX | AVX2},
      {"AVX-512 VNNI without the AVX-512 state",
       [](kavro_cpuid_regs* r) {
         r->xcr0 = kXcrAvx | 1;
         r->leaf7_ecx |= kEcx7Vnni;
       },
       SSE2 | SSE42 | AVX | AVX2},
      {"OSXSAVE clear", [](kavro_cpuid_regs* r) { r->leaf1_ecx &= ~kEcxOsxsave; }, SSE2 | SSE42},
      {"OS saves no YMM state", [](kavro_cpuid_regs* r) { r->xcr0 = 1; }, SSE2 | SSE42},
      {"maximum leaf below 7",
       [](kavro_cpuid_regs* r) {
         // The leaf 7 fields stay filled in on purpose: with a maximum leaf of 6 they must be
         // ignored. AVX survives because it rests on leaf 1 and XCR0.
         r->max_leaf = 6;
         r->leaf7_ecx |= kEcx7Vnni;
       },
       SSE2 | SSE42 | AVX},
      {"AVX-VNNI client without AVX-512",
       [](kavro_cpuid_regs* r) {
         // Assigning the whole register drops the four AVX-512 bits of the baseline and keeps
         // AVX2.
         r->leaf7_ebx = kEbxAvx2;
         r->leaf7_max_sub = 1;
         r->leaf7_1_eax = kEax71AvxVnni;
       },
       SSE2 | SSE42 | AVX | AVX2 | VNNI},
      {"sub-leaf 1 not offered",
       [](kavro_cpuid_regs* r) {
         r->leaf7_ebx = kEbxAvx2;
         // Same registers as the row before except for this 0, which makes the VNNI bit in
         // sub-leaf 1 meaningless.
         r->leaf7_max_sub = 0;
         r->leaf7_1_eax = kEax71AvxVnni;
       },
       SSE2 | SSE42 | AVX | AVX2},
      {"AVX2 without FMA (masked by a hypervisor)",
       [](kavro_cpuid_regs* r) {
         r->leaf1_ecx &= ~kEcxFma;
       },
       SSE2 | SSE42 | AVX},
      {"SSE2 only", [](kavro_cpuid_regs* r) { r->leaf1_ecx = 0; r->leaf7_ebx = 0; }, SSE2},
      {"no leaf 1", [](kavro_cpuid_regs* r) { r->max_leaf = 0; }, 0},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps one edit from leaking into the next.
    kavro_cpuid_regs r = skylake_server();
    c.edit(&r);
    EXPECT_EQ(features(r), c.expected) << c.what;
  }
}

// The feature word has a single VNNI bit, while the capability answers per form. With just the
// AVX-512 VNNI bit set, both queries must still say 1.
TEST(CpuFeatures, CapabilityKeepsWhichVnniFormExists) {
  kavro_cpuid_regs r = skylake_server();
  r.leaf7_ecx |= kEcx7Vnni;
  kavro_instance instance{};
  instance.cpu_capability = kavroTFLite_capabilityFromRegs(&r);
  instance.cpu_features = kavroTFLite_featuresFromCapability(instance.cpu_capability);
  EXPECT_EQ(kavroTFLite_is_avx512_vnni_support(&instance), 1);
  EXPECT_EQ(kavroTFLite_is_avx2_vnni_support(&instance), 1);
  EXPECT_TRUE(instance.cpu_capability & KAVRO_CAP_SSE2_COPY);
}

TEST(CpuFeatures, DetectionOnThisMachineIsConsistent) {
  const uint32_t f = kavroTFLite_get_cpu_features();
  EXPECT_TRUE(f & KAVRO_TFLITE_CPU_FEATURE_SSE2);  // every x86-64 CPU
  EXPECT_EQ(f & (KAVRO_TFLITE_CPU_FEATURE_NEON | KAVRO_TFLITE_CPU_FEATURE_I8MM), 0u);
  // Checks implications rather than fixed values, since the result depends on the host.
  if (f & AVX512) {
    EXPECT_TRUE(f & AVX2);
  }
  if (f & AVX2) {
    EXPECT_TRUE(f & AVX);
  }
}

}  // namespace
