// The int8 requantization routines of both arithmetic environments equal an
// independent scalar model of their formulas, bit for bit, in every build
// this CPU can execute: worked values, the edges of rounding, clamping and
// wrap-around, saturation of out-of-range codes, and a random sweep.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "int8_kernel_builds.h"
#include "int8_requantize_model.h"
#include "layers/convolution.h"

namespace {

using int8_kernels::Build;
using int8_kernels::kBuilds;
using int8_kernels::runnable;

// One output code in the default routine's fixed-point unit. The product of accumulator and
// multiplier has 32 fraction bits, so a multiplier of 2^32 means ratio 1.
constexpr int64_t k2p32 = int64_t{1} << 32;
// Bounds that amount to about 2^30 codes either way, far beyond int8, so rows that use them show
// the rounding and the final saturation without the clamp.
constexpr int64_t kWideLow = -(int64_t{1} << 62), kWideHigh = int64_t{1} << 62;
// Marks bytes that must stay untouched. None of the rows in the worked tables expects this value,
// so there it also exposes a missing write.
constexpr int8_t kUnwritten = 0x55;

using requant_model::requantDefault;
using requant_model::requantMmalib;

// Multiplier in bits 0-7, shift in bits 8-15, flag in bits 16-23. packed(3, 2) is 3 + 512 = 515,
// which stands for the ratio 3 / 4.
int32_t packed(int32_t m, int32_t s, int32_t f = 0) { return m | (s << 8) | (f << 16); }

// The constants of one channel and its expected code. low and high use the 2^32 unit and are
// applied before the zero point is added, so code -128 with zero point 3 corresponds to a low of
// -131 x 2^32.
struct DefaultRow {
  int32_t acc;
  int64_t m, low, high, zp;
  int8_t expected;
  const char* what;
};

// Here low and high are plain codes, compared after the shift. The bias term is added to the
// accumulator before the multiply and already contains the zero point's share.
struct MmalibRow {
  int32_t acc, packed, low, high, bias_term;
  int8_t expected;
  const char* what;
};

// Runs the default routine of every build once over all rows (one channel
// per row) and once per row alone, checking the expected codes.
void checkDefaultRows(const std::vector<DefaultRow>& rows) {
  // The routines take one array per constant, indexed by channel, so the rows are turned into
  // columns first.
  std::vector<int32_t> acc;
  std::vector<int64_t> m, lo, hi, zp;
  for (const auto& r : rows) {
    acc.push_back(r.acc);
    m.push_back(r.m);
    lo.push_back(r.low);
    hi.push_back(r.high);
    zp.push_back(r.zp);
    // The model is checked against the handwritten value before any build runs, so a mistake in
    // the table is reported as such and not blamed on a build.
    ASSERT_EQ(requantDefault(r.acc, r.m, r.low, r.high, r.zp), r.expected) << "model: " << r.what;
  }
  const int32_t n = static_cast<int32_t>(rows.size());
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    // The extra last element detects a routine that stores a whole vector past the count.
    std::vector<int8_t> out(n + 1, kUnwritten);
    b.requant(out.data(), acc.data(), m.data(), lo.data(), hi.data(), zp.data(), n);
    for (int32_t c = 0; c < n; ++c) EXPECT_EQ(out[c], rows[c].expected) << b.name << ": " << rows[c].what;
    EXPECT_EQ(out[n], kUnwritten) << b.name;
    // A count of 1 cannot fill a vector block, so this pass takes each row through the handling of
    // leftovers, wherever it sat in the pass above.
    for (int32_t c = 0; c < n; ++c) {
      int8_t one = kUnwritten;
      b.requant(&one, &acc[c], &m[c], &lo[c], &hi[c], &zp[c], 1);
      EXPECT_EQ(one, rows[c].expected) << b.name << " alone: " << rows[c].what;
    }
  }
}

// The same two passes as checkDefaultRows for the other arithmetic, whose constants are all int32
// with multiplier, shift and flag sharing one word.
void checkMmalibRows(const std::vector<MmalibRow>& rows) {
  std::vector<int32_t> acc, pk, lo, hi, t;
  for (const auto& r : rows) {
    acc.push_back(r.acc);
    pk.push_back(r.packed);
    lo.push_back(r.low);
    hi.push_back(r.high);
    t.push_back(r.bias_term);
    ASSERT_EQ(requantMmalib(r.acc, r.packed, r.low, r.high, r.bias_term), r.expected) << "model: " << r.what;
  }
  const int32_t n = static_cast<int32_t>(rows.size());
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    std::vector<int8_t> out(n + 1, kUnwritten);
    b.requant_mmalib(out.data(), acc.data(), pk.data(), lo.data(), hi.data(), t.data(), n);
    for (int32_t c = 0; c < n; ++c) EXPECT_EQ(out[c], rows[c].expected) << b.name << ": " << rows[c].what;
    EXPECT_EQ(out[n], kUnwritten) << b.name;
    for (int32_t c = 0; c < n; ++c) {
      int8_t one = kUnwritten;
      b.requant_mmalib(&one, &acc[c], &pk[c], &lo[c], &hi[c], &t[c], 1);
      EXPECT_EQ(one, rows[c].expected) << b.name << " alone: " << rows[c].what;
    }
  }
}

TEST(RequantizeDefault, WorkedValues) {
  const int64_t half = int64_t{1} << 31;  // ratio 0.5
  // The product is clamped, half a unit is added, the shift floors, and the zero point comes last.
  // For -101 at ratio 0.5, -50.5 + 0.5 is -50, and adding 3 gives -47. In the wrapping row
  // INT32_MAX x 2^40 leaves -2^40 in 64 bits, which is -256 codes and saturates to -128.
  checkDefaultRows({
      {100, half, kWideLow, kWideHigh, 3, 53, "50 + 3"},
      {101, half, kWideLow, kWideHigh, 3, 54, "50.5 rounds up"},
      {-101, half, kWideLow, kWideHigh, 3, -47, "-50.5 rounds up to -50"},
      {-99, half, kWideLow, kWideHigh, 3, -46, "-49.5 rounds up to -49"},
      {-1000, k2p32, (-128 - 3) * k2p32, kWideHigh, 3, -128, "below the low bound: exactly the bound"},
      {-1000, k2p32, (-131) * k2p32 + half, kWideHigh, 3, -127, "a bound on a half rounds up"},
      {-1000, k2p32, (-131) * k2p32 + half - 1, kWideHigh, 3, -128, "just below the half"},
      {1000, k2p32, kWideLow, (127 - 3) * k2p32, 3, 127, "above the high bound"},
      {0, k2p32, 10 * k2p32, 5 * k2p32, 0, 5, "low above high: high wins"},
      {7, k2p32, kWideLow, kWideHigh, 256 + 3, 10, "only the zero point's low byte"},
      {7, k2p32, kWideLow, kWideHigh, 0xff, 6, "zero point byte 0xff is -1"},
      {INT32_MAX, int64_t{1} << 40, kWideLow, kWideHigh, 0, -128, "the 64-bit product wraps negative"},
      {-1, INT64_MIN, kWideLow, INT64_MAX, 0, -128, "INT64_MIN x -1 wraps to itself, then the low bound"},
      {1, INT64_MAX, kWideLow, INT64_MAX, 0, 127, "p near the int64 limit rounds without overflow"},
      {0, 123456789, kWideLow, kWideHigh, -128, -128, "zero accumulator gives the zero point"},
  });
}

// The bounds are left open so that the final narrowing has to do the work. In the last two rows
// the quotient is at the end of int32, so adding the zero point in 32 bits would already overflow.
TEST(RequantizeDefault, OutOfRangeCodesSaturate) {
  // Bounds from a model's own min and max can admit r + Z outside int8;
  // storing the low byte would turn 200 into -56.
  checkDefaultRows({
      {100, k2p32, kWideLow, kWideHigh, 100, 127, "200 saturates to 127"},
      {-100, k2p32, kWideLow, kWideHigh, -100, -128, "-200 saturates to -128"},
      {128, k2p32, kWideLow, kWideHigh, 0, 127, "128 saturates"},
      {127, k2p32, kWideLow, kWideHigh, 0, 127, "127 stays"},
      {-129, k2p32, kWideLow, kWideHigh, 0, -128, "-129 saturates"},
      {INT32_MAX, k2p32, kWideLow, INT64_MAX, 127, 127, "the largest quotient"},
      {INT32_MIN, k2p32, INT64_MIN, kWideHigh, -128, -128, "the smallest quotient"},
  });
}

TEST(RequantizeMmalib, WorkedValues) {
  // The bias term and accumulator are added with 32-bit wrap-around, multiplied, and shifted with
  // halves going up. For ratio 0.01, (100 - 12788) x 164 / 2^14 is about -127.004, hence -127.
  // With flag 1 the multiplier is added to the bias term instead: (-20 + 4) / 8 = -2. With shift 0
  // the row gives 20 + 10 = 30, with no factor of 200.
  checkMmalibRows({
      {5, packed(3, 2), -128, 127, 0, 4, "3 x 5 / 4 = 3.75"},
      {0, packed(3, 2), -128, 127, -5, -4, "-3.75 (the bias term alone)"},
      {-6, packed(1, 2), -128, 127, 0, -1, "-1.5 rounds up"},
      {-2, packed(1, 2), -128, 127, 0, 0, "-0.5 rounds up to 0"},
      {1000000000, packed(1, 3, 1), -128, 127, -20, -2, "flag: accumulator ignored, (-20 + 4) / 8"},
      {-7, packed(1, 3, 1), -128, 127, -20, -2, "flag: any accumulator"},
      {20, packed(200, 0), -128, 127, 10, 30, "shift 0: unscaled, multiplier not applied"},
      {500, packed(200, 0), -128, 127, 10, 127, "shift 0: clamped"},
      {1, packed(1, 1), -128, 127, INT32_MAX, -128, "T + acc wraps before the multiply"},
      {0, packed(164, 14), -128, 127, -12788, -128, "ratio 0.01, zero point -128: acc 0"},
      {100, packed(164, 14), -128, 127, -12788, -127, "ratio 0.01: 100 x 0.01 = one code"},
      {0, packed(1, 0), 10, 5, 0, 5, "low above high: high wins"},
      {0, packed(1, 0) | static_cast<int32_t>(0xab000000u), -128, 127, 9, 9, "bits 24-31 are not read"},
      {0, packed(1, 0, 2), -128, 127, 9, 9, "a flag other than 1 reads the accumulator"},
      {4, packed(1, 0, 2), -128, 127, 9, 13, "a flag other than 1 reads the accumulator"},
      {INT32_MAX, packed(255, 22), INT32_MIN, INT32_MAX, INT32_MAX, 0, "the sum wraps to -2: -510 / 2^22 rounds to 0"},
      {-1, packed(255, 200), -128, 127, INT32_MIN, 0, "a shift beyond the product's width"},
      {100, packed(255, 40), -128, 127, INT32_MAX, 0, "shift 40"},
  });
}

// Bounds of +-1000 let 500 through, so only saturation at the store can give 127.
TEST(RequantizeMmalib, OutOfRangeCodesSaturate) {
  checkMmalibRows({
      {500, packed(1, 0), -1000, 1000, 0, 127, "500 saturates to 127 instead of wrapping to -12"},
      {-500, packed(1, 0), -1000, 1000, 0, -128, "-500 saturates"},
      {0, packed(1, 0), INT32_MIN, INT32_MAX, INT32_MAX, 127, "the largest code"},
  });
}

TEST(Requantize, NonPositiveCountWritesNothing) {
  const int32_t acc[1] = {5};
  const int64_t m[1] = {k2p32}, lo[1] = {kWideLow}, hi[1] = {kWideHigh}, zp[1] = {0};
  const int32_t p32[1] = {packed(1, 0)}, lo32[1] = {-128}, hi32[1] = {127}, t32[1] = {0};
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    // INT32_MIN is included because subtracting a block size from it, or negating it, overflows,
    // which a plain -1 would not reveal.
    for (int32_t count : {0, -1, INT32_MIN}) {
      int8_t out[1] = {kUnwritten};
      b.requant(out, acc, m, lo, hi, zp, count);
      b.requant_mmalib(out, acc, p32, lo32, hi32, t32, count);
      EXPECT_EQ(out[0], kUnwritten) << b.name << " count " << count;
    }
  }
}

// A random sweep over realistic and hostile values, each channel with its
// own constants, counts that end inside and outside a vector block.
TEST(Requantize, RandomSweepEqualsTheModel) {
  std::mt19937_64 rng(424242);
  // Both ends are included. hi - lo + 1 must fit in int64, so draws over the full 64-bit range use
  // rng() directly.
  const auto u = [&](int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  int64_t checked = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    const int32_t n = static_cast<int32_t>(u(1, 300));
    std::vector<int32_t> acc(n), pk(n), lo32(n), hi32(n), t32(n);
    std::vector<int64_t> m(n), lo(n), hi(n), zp(n);
    std::vector<int8_t> expect_d(n), expect_m(n);
    for (int32_t c = 0; c < n; ++c) {
      // One draw per channel decides how extreme its constants are, and the thresholds differ by
      // field to mix the cases. Kinds 0-4 stay in the ordinary ranges, kind 7 pairs an ordinary
      // multiplier with arbitrary bounds, and kind 9 leaves the ranges everywhere, with shifts
      // from 23 up.
      const int kind = static_cast<int>(u(0, 9));
      acc[c] = kind < 5 ? static_cast<int32_t>(u(-200000, 200000)) : static_cast<int32_t>(rng());
      // Default: a ratio up to ~4, a zero point and the bounds it implies,
      // sometimes shifted off the code grid, sometimes anything at all.
      m[c] = kind < 8 ? u(0, int64_t{1} << 34) : static_cast<int64_t>(rng());
      zp[c] = kind < 8 ? u(-128, 127) : static_cast<int64_t>(rng());
      // The bound for code -128 moved by up to one code either way, so it often falls between
      // codes and its own rounding matters.
      lo[c] = kind < 7 ? (-128 - zp[c]) * k2p32 + u(-k2p32, k2p32) : static_cast<int64_t>(rng());
      hi[c] = kind < 7 ? (127 - zp[c]) * k2p32 + u(-k2p32, k2p32) : static_cast<int64_t>(rng());
      // MMALIB: the shifts the records use, sometimes wider; flag set
      // sometimes; bias terms in the records' range, sometimes anything.
      const int32_t s = kind < 9 ? static_cast<int32_t>(u(0, 22)) : static_cast<int32_t>(u(23, 255));
      // About one channel in 16 gets flag 1. A few of the others get 2-255, which must behave like
      // 0.
      const int32_t f = u(0, 15) == 0 ? 1 : (u(0, 30) == 0 ? static_cast<int32_t>(u(2, 255)) : 0);
      // The top byte is random because the routine must ignore it. The word is assembled unsigned
      // so that shifting into bit 31 is well defined.
      pk[c] = static_cast<int32_t>(static_cast<uint32_t>(u(0, 255)) | (uint32_t(s) << 8) | (uint32_t(f) << 16) |
                                   (static_cast<uint32_t>(u(0, 255)) << 24));
      t32[c] = kind < 6 ? static_cast<int32_t>(u(-(int64_t{1} << 26), int64_t{1} << 26)) : static_cast<int32_t>(rng());
      // The two ranges overlap between -20 and 20, so low can exceed high, and then high must win.
      lo32[c] = kind < 8 ? static_cast<int32_t>(u(-128, 20)) : static_cast<int32_t>(rng());
      hi32[c] = kind < 8 ? static_cast<int32_t>(u(-20, 127)) : static_cast<int32_t>(rng());
      expect_d[c] = requantDefault(acc[c], m[c], lo[c], hi[c], zp[c]);
      expect_m[c] = requantMmalib(acc[c], pk[c], lo32[c], hi32[c], t32[c]);
    }
    for (const Build& b : kBuilds) {
      if (!runnable(b)) continue;
      std::vector<int8_t> out(n + 1, kUnwritten);
      b.requant(out.data(), acc.data(), m.data(), lo.data(), hi.data(), zp.data(), n);
      for (int32_t c = 0; c < n; ++c)
        ASSERT_EQ(out[c], expect_d[c]) << b.name << " default iter " << iter << " channel " << c << " acc " << acc[c]
                                       << " m " << m[c] << " low " << lo[c] << " high " << hi[c] << " zp " << zp[c];
      ASSERT_EQ(out[n], kUnwritten) << b.name;
      // Refilling keeps the default routine's output and guard from hiding a missing or stray
      // write by the second routine.
      std::fill(out.begin(), out.end(), kUnwritten);
      b.requant_mmalib(out.data(), acc.data(), pk.data(), lo32.data(), hi32.data(), t32.data(), n);
      for (int32_t c = 0; c < n; ++c)
        ASSERT_EQ(out[c], expect_m[c]) << b.name << " mmalib iter " << iter << " channel " << c << " acc " << acc[c]
                                       << " packed " << std::hex << pk[c] << std::dec << " low " << lo32[c]
                                       << " high " << hi32[c] << " T " << t32[c];
      ASSERT_EQ(out[n], kUnwritten) << b.name;
      checked += n;
    }
  }
  // Fails if no build was runnable, in which case the loops would have compared nothing.
  EXPECT_GT(checked, 0);
}

// The narrow int32 form gives the default routine's codes whenever the
// multipliers fit in int32: edge multipliers and bounds far outside the code
// range (rounded bounds kept within +-2^24), every build, counts ending inside
// and outside a vector block; a multiplier outside int32 is refused.
TEST(Requantize, NarrowFormEqualsTheDefaultRoutine) {
  std::mt19937_64 rng(97);
  const auto u = [&](int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  // These edge values all fit in int32, since preparation refuses any other multiplier.
  const int64_t edge_m[] = {0, 1, -1, INT32_MAX, INT32_MIN, int64_t{1} << 30, -(int64_t{1} << 30)};
  const int32_t edge_acc[] = {0, 1, -1, INT32_MAX, INT32_MIN, 1 << 24, -(1 << 24)};
  int64_t checked = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    const int32_t n = static_cast<int32_t>(u(1, 70));
    std::vector<int32_t> acc(n), words(4 * static_cast<size_t>(n) + 3, 0x5a5a5a5a);
    std::vector<kavro_requantize_param> rec(n);
    for (int32_t c = 0; c < n; ++c) {
      const int kind = static_cast<int>(u(0, 9));
      acc[c] = kind < 2 ? edge_acc[u(0, 6)] : (kind < 6 ? static_cast<int32_t>(u(-300000, 300000))
                                                        : static_cast<int32_t>(rng()));
      rec[c].multiplier = kind == 0 || kind == 9 ? edge_m[u(0, 6)] : u(INT32_MIN, INT32_MAX);
      rec[c].zero_point = kind < 8 ? u(-128, 127) : static_cast<int64_t>(rng());
      // From kind 7 on the bounds are arbitrary. Keeping a rounded bound within +-2^24 does not
      // alter the code, because such a bound plus a zero point byte is already far outside int8.
      rec[c].low = kind < 7 ? (-128 - rec[c].zero_point) * k2p32 + u(-k2p32, k2p32) : static_cast<int64_t>(rng());
      rec[c].high = kind < 7 ? (127 - rec[c].zero_point) * k2p32 + u(-k2p32, k2p32) : static_cast<int64_t>(rng());
    }
    // The arrays `stride` apart, the stride past the count.
    const int32_t stride = n + static_cast<int32_t>(iter % 3);
    // Room for four arrays of stride words. When the stride exceeds n, each array ends in padding
    // that belongs to no channel, so a routine that confused stride with count would read the
    // wrong constants.
    words.resize(4 * static_cast<size_t>(stride));
    ASSERT_TRUE(kavroTFLite_requantNarrowPrepare(words.data(), rec.data(), n, stride));
    for (const Build& b : kBuilds) {
      if (!runnable(b)) continue;
      std::vector<int8_t> out(n + 1, kUnwritten);
      b.requant_narrow(out.data(), acc.data(), words.data(), stride, n);
      for (int32_t c = 0; c < n; ++c)
        ASSERT_EQ(out[c], requantDefault(acc[c], rec[c].multiplier, rec[c].low, rec[c].high, rec[c].zero_point))
            << b.name << " iter " << iter << " channel " << c << " acc " << acc[c] << " m " << rec[c].multiplier
            << " low " << rec[c].low << " high " << rec[c].high << " zp " << rec[c].zero_point;
      ASSERT_EQ(out[n], kUnwritten) << b.name;
      checked += n;
    }
  }
  EXPECT_GT(checked, 0);
  // The first record is valid and the second has 2^31, one more than INT32_MAX.
  kavro_requantize_param wide[2] = {{1, 0, 0, 0}, {int64_t{1} << 31, 0, 0, 0}};
  int32_t words[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_FALSE(kavroTFLite_requantNarrowPrepare(words, wide, 2, 2));
  // The first word is unchanged although its own record would fit, so the refusal must come before
  // that record is written.
  EXPECT_EQ(words[0], 7);
}

}  // namespace
