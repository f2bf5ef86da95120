// Every kernel build this CPU can execute gives the same exact integer
// results, and the dispatcher follows the instance's feature word.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "simd/simd_kernels.h"

namespace {

using DotFn = int32_t (*)(const int8_t*, const int8_t*, int32_t);

// The name must match what kavroTFLite_simdBuildName reports, since the dispatcher test compares
// the two.
struct Build {
  const char* name;
  uint32_t needs;  // feature bits the dispatcher requires for it
  DotFn dot;
};

const Build kBuilds[] = {
    {"avx512_vnni", KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI, kavroTFLite_simdDotInt8_avx512_vnni},
    {"avx512", KAVRO_TFLITE_CPU_FEATURE_AVX512, kavroTFLite_simdDotInt8_avx512},
    {"avx2_vnni", KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI, kavroTFLite_simdDotInt8_avx2_vnni},
    {"avx2", KAVRO_TFLITE_CPU_FEATURE_AVX2, kavroTFLite_simdDotInt8_avx2},
    {"avx", KAVRO_TFLITE_CPU_FEATURE_AVX, kavroTFLite_simdDotInt8_avx},
    {"sse42", KAVRO_TFLITE_CPU_FEATURE_SSE42, kavroTFLite_simdDotInt8_sse42},
    {"sse2", KAVRO_TFLITE_CPU_FEATURE_SSE2, kavroTFLite_simdDotInt8_sse2},
    {"no_simd", 0, kavroTFLite_simdDotInt8_no_simd},
};

// The feature word is derived from the capability word, so the capability has to be filled in
// first.
kavro_instance detected_instance() {
  kavro_instance instance{};
  instance.cpu_capability = kavroTFLite_intel_cpu_capability();
  instance.cpu_features = kavroTFLite_featuresFromCapability(instance.cpu_capability);
  return instance;
}

// A build needs all its feature bits. The one VNNI bit does not tell the AVX-512 form from
// AVX-VNNI, so avx512_vnni is also checked through the capability word, which the probe keeps from
// the detected CPU. no_simd needs 0 and passes on any CPU.
bool runnable(const kavro_instance& detected, const Build& b) {
  kavro_instance probe = detected;
  probe.cpu_features = b.needs;
  if ((detected.cpu_features & b.needs) != b.needs) return false;
  return std::string(b.name) != "avx512_vnni" || kavroTFLite_is_avx512_vnni_support(&probe);
}

TEST(IsaBuilds, RunnableBuildsAgreeExactly) {
  const kavro_instance detected = detected_instance();
  std::mt19937 rng(7);
  int ran = 0;
  for (int32_t n : {0, 1, 7, 8, 15, 16, 31, 32, 33, 64, 100, 1000, 4099}) {
    std::vector<int8_t> a(n), b(n);
    int64_t expected = 0;
    for (int32_t i = 0; i < n; ++i) {
      a[i] = static_cast<int8_t>(rng());
      b[i] = static_cast<int8_t>(rng());
      expected += a[i] * b[i];
    }
    // The extremes, where a 16-bit pair sum would overflow if a build got the
    // widening wrong.
    if (n >= 2) {
      // Two products of -128 by -128 make 32768, one past int16_t. The sum is then taken again
      // because the overwritten bytes were already counted.
      a[0] = b[0] = a[1] = b[1] = -128;
      expected = 0;
      for (int32_t i = 0; i < n; ++i) expected += a[i] * b[i];
    }
    for (const Build& build : kBuilds) {
      if (!runnable(detected, build)) continue;
      // The longest row sums to at most 4099 x 16384 = 67158016, so the int32_t result cannot wrap
      // and compares directly with the 64-bit sum.
      EXPECT_EQ(build.dot(a.data(), b.data(), n), expected) << build.name << " n=" << n;
      ++ran;
    }
  }
  EXPECT_GT(ran, 0);
  printf("detected features 0x%02x\n", detected.cpu_features);
}

TEST(IsaBuilds, DispatcherFollowsNarrowedFeatures) {
  const kavro_instance detected = detected_instance();
  for (const Build& build : kBuilds) {
    if (!runnable(detected, build)) continue;
    kavro_instance narrowed = detected;
    // Leaving exactly the bits this build needs keeps the dispatcher from taking a wider one: with
    // the AVX2 bit alone, a CPU with AVX-512 must still report avx2.
    narrowed.cpu_features = build.needs;
    EXPECT_STREQ(kavroTFLite_simdBuildName(&narrowed), build.name);
    const int8_t a[3] = {1, -2, 3}, b[3] = {4, 5, -6};
    EXPECT_EQ(kavroTFLite_simdDotInt8(&narrowed, a, b, 3), 4 - 10 - 18);
  }
}

TEST(IsaBuilds, AvxVnniAloneNeverSelectsTheAvx512VnniBuild) {
  kavro_instance instance{};
  instance.cpu_features = KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI |
                          KAVRO_TFLITE_CPU_FEATURE_AVX2;
  // The feature word holds both bits avx512_vnni needs, so only the capability word can rule it
  // out. No dot product is called, so the test is not skipped on any CPU.
  instance.cpu_capability = KAVRO_CAP_AVX_VNNI;
  EXPECT_EQ(kavroTFLite_is_avx512_vnni_support(&instance), 0);
  EXPECT_EQ(kavroTFLite_is_avx2_vnni_support(&instance), 1);
}

}  // namespace
