// The integer products of the fused self-attention and their conversions:
// the products on the int16 GEMM of the build the CPU selects, the conversions
// as plain loops over contiguous rows; every result is the one of the scalar
// rule.
#include <math.h>
#include <string.h>

#include "layers/attention.h"
#include "simd/attention_kernels.h"
#include "simd/int16_gemm_kernels.h"

namespace {

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// (round + v) >> shift, or v * 2^-shift for a shift of 0 or below, in 64 bits.
inline int64_t scaled(int32_t v, int64_t round, int32_t shift) {
  return shift > 0 ? (static_cast<int64_t>(v) + round) >> shift : static_cast<int64_t>(v) * (int64_t{1} << -shift);
}

}  // namespace

void kavroTFLite_selfAttentionMatmulInS8S16(kavro_instance* /*instance*/, int16_t* dst, const int8_t* src,
                                            int64_t count) {
  for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
}

// Whether the build's 32-bit shift (attention_kernels.h) computes the
// rounding shift: a right shift with a rounding term below its divisor.
static bool shiftFitsIn32(int32_t round, int32_t shift) {
  return shift >= 1 && shift <= 31 && round >= 0 && static_cast<int64_t>(round) < (int64_t{1} << shift);
}

void kavroTFLite_selfAttentionMatmulOutS32S16(kavro_instance* instance, int16_t* dst, const int32_t* src,
                                              int64_t count, int32_t round, int32_t shift, bool to_int8) {
  const int64_t lo = to_int8 ? -128 : -32768, hi = to_int8 ? 127 : 32767;
  if (instance && shiftFitsIn32(round, shift)) {
    kavroTFLite_attentionShift(instance, dst, src, count, round, shift, static_cast<int32_t>(lo),
                               static_cast<int32_t>(hi));
    return;
  }
  const int64_t r = shift > 0 ? round : 0;
  for (int64_t i = 0; i < count; ++i) dst[i] = static_cast<int16_t>(clamp64(scaled(src[i], r, shift), lo, hi));
}

void kavroTFLite_selfAttentionMatmulOutS32S8(kavro_instance* instance, int8_t* dst, const int32_t* src,
                                             int64_t count, int32_t round, int32_t shift) {
  if (instance && shiftFitsIn32(round, shift)) {
    int16_t narrow[256];
    for (int64_t i0 = 0; i0 < count; i0 += 256) {
      const int64_t n = count - i0 < 256 ? count - i0 : 256;
      kavroTFLite_attentionShift(instance, narrow, src + i0, n, round, shift, -128, 127);
      for (int64_t i = 0; i < n; ++i) dst[i0 + i] = static_cast<int8_t>(narrow[i]);
    }
    return;
  }
  const int64_t r = shift > 0 ? round : 0;
  for (int64_t i = 0; i < count; ++i) dst[i] = static_cast<int8_t>(clamp64(scaled(src[i], r, shift), -128, 127));
}

void self_attention_accumulate(kavro_instance* /*instance*/, int32_t rows, int32_t cols, int16_t* accumulator,
                               int32_t accumulator_stride, const int16_t* partial, int32_t partial_stride,
                               const float* factors) {
  for (int32_t r = 0; r < rows; ++r) {
    // The factor is a ratio of running sums, within [0, 1]; a value outside
    // (never produced by the softmax) is held to that range before it is
    // converted.
    float f = factors[r] * 16384.0f;
    if (!(f >= 0.0f)) f = 0.0f;
    if (f > 65536.0f) f = 65536.0f;
    const int64_t factor = static_cast<int64_t>(f);
    int16_t* acc = accumulator + static_cast<int64_t>(r) * accumulator_stride;
    const int16_t* part = partial + static_cast<int64_t>(r) * partial_stride;
    // Rounded probabilities can sum a little above one, so the running
    // output can pass the int16 range: it saturates instead of wrapping.
    for (int32_t c = 0; c < cols; ++c)
      acc[c] = static_cast<int16_t>(clamp64(((factor * acc[c] + 8192) >> 14) + part[c], -32768, 32767));
  }
}

void self_attention_matmul_s16(kavro_instance* instance, int32_t rows, int32_t cols, int32_t depth,
                               const int16_t* a16, const int8_t* a8, int32_t lda, const int16_t* b, int32_t ldb,
                               void* dst, int32_t ldd, int32_t round, int32_t shift, int32_t out_kind) {
  // Sums of a few rows by a column block at a time, converted while they are
  // still in cache.
  constexpr int32_t kBlock = 256, kRows = 8;
  int32_t sums[kRows * kBlock];
  for (int32_t r0 = 0; r0 < rows; r0 += kRows) {
    const int32_t rn = rows - r0 < kRows ? rows - r0 : kRows;
    const int64_t a_at = static_cast<int64_t>(r0) * lda;
    for (int32_t j0 = 0; j0 < cols; j0 += kBlock) {
      const int32_t jn = cols - j0 < kBlock ? cols - j0 : kBlock;
      kavroTFLite_int16Gemm(instance, rn, jn, depth, a16 ? a16 + a_at : nullptr, a16 ? nullptr : a8 + a_at, lda,
                            b + j0, ldb, sums, jn, 0);
      for (int32_t r = 0; r < rn; ++r) {
        const int32_t* block = sums + static_cast<int64_t>(r) * jn;
        const int64_t at = static_cast<int64_t>(r0 + r) * ldd + j0;
        if (out_kind == 2)
          kavroTFLite_selfAttentionMatmulOutS32S8(instance, static_cast<int8_t*>(dst) + at, block, jn, round, shift);
        else
          kavroTFLite_selfAttentionMatmulOutS32S16(instance, static_cast<int16_t*>(dst) + at, block, jn, round,
                                                   shift, out_kind == 1);
      }
    }
  }
}
