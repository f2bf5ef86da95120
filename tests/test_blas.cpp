// The configured BLAS provider links and computes what CBLAS promises.
#include <gtest/gtest.h>

#include "core/kavro_blas.h"

namespace {

// Checks the linked CBLAS provider with one small matrix product and one matrix-vector product
// worked by hand, then checks that the reported provider name and integer GEMM flag agree with the
// build's provider macro.
TEST(Blas, SgemmAndSgemvOfTheConfiguredProvider) {
  // A (2x3) * B (3x2), row-major.
  const float a[6] = {1, 2, 3, 4, 5, 6};
  const float b[6] = {7, 8, 9, 10, 11, 12};
  // Starts at ones, so a provider that added to the output despite beta = 0 would leave each
  // result one too high.
  float c[4] = {1, 1, 1, 1};
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 2, 2, 3, 1.0f, a, 3, b, 2, 0.0f, c, 2);
  EXPECT_FLOAT_EQ(c[0], 58);
  EXPECT_FLOAT_EQ(c[1], 64);
  EXPECT_FLOAT_EQ(c[2], 139);
  EXPECT_FLOAT_EQ(c[3], 154);
  const float x[3] = {1, 0, -1};
  float y[2] = {0, 0};
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 2, 3, 1.0f, a, 3, x, 1, 0.0f, y, 1);
  EXPECT_FLOAT_EQ(y[0], -2);
  EXPECT_FLOAT_EQ(y[1], -2);
#if defined(KAVRO_BLAS_MKL)
  EXPECT_STREQ(kavroTFLite_blasProviderName(), "oneMKL");
  EXPECT_EQ(kavroTFLite_blasHasIntegerGemm(), 1);
#else
  EXPECT_STREQ(kavroTFLite_blasProviderName(), "OpenBLAS");
  EXPECT_EQ(kavroTFLite_blasHasIntegerGemm(), 0);
#endif
}

}  // namespace
