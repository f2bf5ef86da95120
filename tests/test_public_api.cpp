// Exported functions that need no instance.
#include <gtest/gtest.h>

#include "kavro_tflite.h"

namespace {

TEST(PublicApi, VersionAndEnvironments) {
  EXPECT_STREQ(kavroTFLiteGetVersion(), "1.2.4.0");
  uint64_t count = 0;
  // The array call takes no length, so a caller sizes its array by this count, here 2.
  EXPECT_EQ(kavroTFLiteGetEnvironmentCount(&count), 0);
  EXPECT_EQ(count, 2u);
  // Neither expected id is -9, so an entry left unwritten fails the checks below.
  int32_t envs[2] = {-9, -9};
  EXPECT_EQ(kavroTFLiteGetEnvironment(envs), 0);
  EXPECT_EQ(envs[0], 0);
  EXPECT_EQ(envs[1], 3);
  EXPECT_EQ(kavroTFLiteGetEnvironmentCount(nullptr), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetEnvironment(nullptr), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
}

TEST(PublicApi, OperatorNamesAreThePublishedOnes) {
  struct Case {
    int32_t code;
    const char* name;
  } cases[] = {{0, "ADD"},        {3, "CONV_2D"},   {32, "CUSTOM"},          {114, "QUANTIZE"},
               {126, "BATCH_MATMUL"}, {150, "GELU"}, {208, "STABLEHLO_CBRT"}, {-1, ""},
               {253, ""},         {100000, ""}};
  for (const Case& c : cases) {
    // An unknown code such as -1 or 100000 still returns 0 and yields an empty string rather than
    // null, so null here can only mean that the call stored nothing.
    const char* name = nullptr;
    EXPECT_EQ(kavroTFLiteGetOperatorName(&name, c.code), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name) << c.code;
  }
  EXPECT_EQ(kavroTFLiteGetOperatorName(nullptr, 0), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
}

}  // namespace
