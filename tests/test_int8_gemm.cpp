// The own int8 GEMM equals a plain triple loop (exact sums modulo 2^32) in
// every build this CPU can execute, on random and extreme operands, and
// oneMKL's integer GEMM where that provider is configured.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "int8_kernel_builds.h"

#if defined(KAVRO_BLAS_MKL)
#include "core/kavro_blas.h"
#endif

namespace {

using int8_kernels::Build;
using int8_kernels::kBuilds;
using int8_kernels::runnable;

// The longest row compared against this fill has K = 4099, so a correct sum is at most 4099 x
// 16384 = 67158016, far below 1515870810. An element still holding it was not written.
constexpr int32_t kSentinel = 0x5a5a5a5a;

// Both operands are stored as rows of K bytes, B with one row per output column, so element (i, j)
// is row i of A dotted with row j of B.
std::vector<int32_t> tripleLoop(int32_t M, int32_t N, int32_t K, const std::vector<int8_t>& A,
                                const std::vector<int8_t>& B) {
  std::vector<int32_t> C(static_cast<size_t>(M) * N);
  for (int32_t i = 0; i < M; ++i)
    for (int32_t j = 0; j < N; ++j) {
      int64_t s = 0;
      for (int32_t k = 0; k < K; ++k) s += int64_t{A[size_t(i) * K + k]} * B[size_t(j) * K + k];
      // The 64-bit sum is exact, and the casts through unsigned keep its low 32 bits: 2147500032
      // becomes -2147467264.
      C[size_t(i) * N + j] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
    }
  return C;
}

// Runs every runnable build on (A, B) and compares C element by element with
// the triple loop; the element after C must stay untouched.
void expectAllBuildsExact(int32_t M, int32_t N, int32_t K, const std::vector<int8_t>& A,
                          const std::vector<int8_t>& B, const char* what) {
  const std::vector<int32_t> expected = tripleLoop(M, N, K, A, B);
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    // A fresh buffer for each build, so results left by one cannot hide elements the next fails to
    // write.
    std::vector<int32_t> C(expected.size() + 1, kSentinel);
    b.gemm(M, N, K, A.data(), B.data(), C.data());
    for (size_t e = 0; e < expected.size(); ++e)
      ASSERT_EQ(C[e], expected[e]) << what << " build " << b.name << " M=" << M << " N=" << N << " K=" << K
                                   << " element " << e;
    ASSERT_EQ(C.back(), kSentinel) << what << " build " << b.name << " wrote past C";
  }
}

// Each byte takes one draw: r % 100 chooses extreme or plain, and the bits from 8 up give the
// value. At 20 percent, r = 300 has remainder 0 and bit 8 set, giving -128; r = 560 has remainder
// 60, giving 560 >> 8 = 2.
std::vector<int8_t> randomBytes(std::mt19937& rng, size_t n, int extremes_percent) {
  std::vector<int8_t> v(n);
  for (auto& x : v) {
    const uint32_t r = rng();
    if (static_cast<int>(r % 100) < extremes_percent)
      x = (r >> 8) & 1 ? int8_t{-128} : int8_t{127};
    else
      x = static_cast<int8_t>(r >> 8);
  }
  return v;
}

TEST(Int8Gemm, WorkedExamples) {
  // (1, -2, 3) . (4, 5, -6) = 4 - 10 - 18.
  expectAllBuildsExact(1, 1, 3, {1, -2, 3}, {4, 5, -6}, "dot of three");
  // Rows of -128 against rows of -128: 8 x 16384 per element, through the
  // 2 x 4 block and through a single row and column alike.
  for (const auto& mn : {std::pair<int32_t, int32_t>{1, 1}, {2, 4}, {3, 5}}) {
    const int32_t M = mn.first, N = mn.second, K = 8;
    const std::vector<int8_t> A(size_t(M) * K, -128), B(size_t(N) * K, -128);
    for (const Build& b : kBuilds) {
      if (!runnable(b)) continue;
      std::vector<int32_t> C(size_t(M) * N, 0);
      b.gemm(M, N, K, A.data(), B.data(), C.data());
      // Two such products already make 32768, one more than int16_t holds, so a kernel that
      // narrows its pair sums cannot reach 131072.
      for (int32_t c : C) EXPECT_EQ(c, 131072) << b.name;
    }
  }
}

TEST(Int8Gemm, EveryShapeUpTo17By17By40) {
  std::mt19937 rng(20240611);
  // K runs from 0 to 20 in ones, then 23, 26 and on to 38. With M or N at 0 only the sentinel is
  // checked.
  for (int32_t M = 0; M <= 17; ++M)
    for (int32_t N = 0; N <= 17; ++N)
      for (int32_t K = 0; K <= 40; K += (K < 20 ? 1 : 3)) {
        const auto A = randomBytes(rng, size_t(M) * K, 20);
        const auto B = randomBytes(rng, size_t(N) * K, 20);
        expectAllBuildsExact(M, N, K, A, B, "shape sweep");
      }
}

TEST(Int8Gemm, EmptyProductsWriteNothingAndKZeroWritesZeros) {
  const int8_t a[4] = {1, 2, 3, 4};
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    int32_t C[8];
    for (int32_t& c : C) c = kSentinel;
    // The array holds 4 bytes where three rows of K = 4 would take 12, so the kernel must return
    // before it reads the operands.
    b.gemm(0, 3, 4, a, a, C);
    b.gemm(3, 0, 4, a, a, C);
    b.gemm(-1, 2, 4, a, a, C);
    for (int32_t c : C) EXPECT_EQ(c, kSentinel) << b.name;
    // K = 0 still has an output: each of the 2 x 3 elements is an empty sum and must be written as
    // 0.
    b.gemm(2, 3, 0, a, a, C);
    for (int32_t e = 0; e < 6; ++e) EXPECT_EQ(C[e], 0) << b.name;
    EXPECT_EQ(C[6], kSentinel) << b.name;
  }
}

TEST(Int8Gemm, LongRowsRandomAndAllMinus128) {
  std::mt19937 rng(99);
  for (int32_t K : {255, 1000, 2047, 2048, 4099}) {
    // 5 and 7 are no multiples of 2 and 4, so rows and columns are left over beside the 2 x 4
    // blocks.
    const int32_t M = 5, N = 7;
    expectAllBuildsExact(M, N, K, randomBytes(rng, size_t(M) * K, 10), randomBytes(rng, size_t(N) * K, 10),
                         "random long rows");
    expectAllBuildsExact(M, N, K, std::vector<int8_t>(size_t(M) * K, -128), std::vector<int8_t>(size_t(N) * K, -128),
                         "all -128");
  }
}

TEST(Int8Gemm, SumsBeyondInt32WrapInsteadOfSaturating) {
  // 131073 products of 16384 exceed 2^31: the element is the sum modulo 2^32.
  const int32_t M = 3, N = 5, K = 131073;
  const std::vector<int8_t> A(size_t(M) * K, -128), B(size_t(N) * K, -128);
  // 2147500032 - 2^32 = -2147467264, where a saturating kernel would give 2147483647.
  const int32_t wrapped = static_cast<int32_t>(static_cast<uint32_t>(uint64_t{131073} * 16384u));
  ASSERT_LT(wrapped, 0);
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    std::vector<int32_t> C(size_t(M) * N, 0);
    b.gemm(M, N, K, A.data(), B.data(), C.data());
    for (int32_t c : C) EXPECT_EQ(c, wrapped) << b.name;
  }
}

TEST(Int8Gemm, ReportsSkippedBuilds) {
  int ran = 0;
  for (const Build& b : kBuilds) {
    if (runnable(b))
      ++ran;
    else
      printf("skipped build %s: this CPU lacks its instructions\n", b.name);
  }
  // The other tests skip builds that cannot run and would pass with none at all; this makes that
  // case fail.
  EXPECT_GE(ran, 1);
}

#if defined(KAVRO_BLAS_MKL)
// The BLAS provider's integer GEMM on the same int8 data widened to int16,
// offsets 0, gives the same sums as the own product.
TEST(Int8Gemm, EqualsOneMklOnWidenedOperands) {
  std::mt19937 rng(5);
  const int32_t shapes[][3] = {{1, 1, 3}, {3, 6, 20}, {17, 13, 37}, {64, 32, 576}, {9, 16, 4099}};
  for (const auto& s : shapes) {
    const int32_t M = s[0], N = s[1], K = s[2];
    const auto A = randomBytes(rng, size_t(M) * K, 10), B = randomBytes(rng, size_t(N) * K, 10);
    const std::vector<int16_t> A16(A.begin(), A.end()), B16(B.begin(), B.end());
    std::vector<int32_t> mkl(size_t(M) * N, kSentinel);
    const MKL_INT32 zero = 0;
    // B is stored as N rows of K, the transpose of the K x N factor, hence CblasTrans with a
    // leading dimension of K. CblasFixOffset reads a single output offset, so one zero is enough.
    cblas_gemm_s16s16s32(CblasRowMajor, CblasNoTrans, CblasTrans, CblasFixOffset, M, N, K, 1.0f, A16.data(), K, 0,
                         B16.data(), K, 0, 0.0f, mkl.data(), N, &zero);
    for (const Build& b : kBuilds) {
      if (!runnable(b)) continue;
      std::vector<int32_t> own(size_t(M) * N, 0);
      b.gemm(M, N, K, A.data(), B.data(), own.data());
      EXPECT_EQ(own, mkl) << b.name << " M=" << M << " N=" << N << " K=" << K;
    }
  }
}
#endif

}  // namespace
