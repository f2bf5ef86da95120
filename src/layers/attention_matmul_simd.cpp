// The integer products of the fused self-attention and their conversions:
// plain loops over contiguous rows that the compiler vectorises; every result
// is the one of the scalar rule.
#include <math.h>
#include <string.h>

#include "layers/attention.h"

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

void kavroTFLite_selfAttentionMatmulOutS32S16(kavro_instance* /*instance*/, int16_t* dst, const int32_t* src,
                                              int64_t count, int32_t round, int32_t shift, bool to_int8) {
  const int64_t lo = to_int8 ? -128 : -32768, hi = to_int8 ? 127 : 32767;
  const int64_t r = shift > 0 ? round : 0;
  for (int64_t i = 0; i < count; ++i) dst[i] = static_cast<int16_t>(clamp64(scaled(src[i], r, shift), lo, hi));
}

void kavroTFLite_selfAttentionMatmulOutS32S8(kavro_instance* /*instance*/, int8_t* dst, const int32_t* src,
                                             int64_t count, int32_t round, int32_t shift) {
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

void self_attention_matmul_s16(int32_t rows, int32_t cols, int32_t depth, const int16_t* a16, const int8_t* a8,
                               int32_t lda, const int16_t* b, int32_t ldb, void* dst, int32_t ldd, int32_t round,
                               int32_t shift, int32_t out_kind) {
  constexpr int32_t kBlock = 256;
  uint32_t sums[kBlock];
  for (int32_t r = 0; r < rows; ++r) {
    const int64_t row = static_cast<int64_t>(r) * lda;
    for (int32_t j0 = 0; j0 < cols; j0 += kBlock) {
      const int32_t jn = cols - j0 < kBlock ? cols - j0 : kBlock;
      memset(sums, 0, static_cast<size_t>(jn) * sizeof sums[0]);
      for (int32_t k = 0; k < depth; ++k) {
        const int16_t av = a16 ? a16[row + k] : a8[row + k];
        if (av == 0) continue;
        const int16_t* brow = b + static_cast<int64_t>(k) * ldb + j0;
        // Unsigned sums wrap as an int32 GEMM's would, without overflow.
        // Both factors are int16, so the product is a widening 16-bit
        // multiply, which vectorises without 32-bit multiplies.
        for (int32_t j = 0; j < jn; ++j)
          sums[j] += static_cast<uint32_t>(static_cast<int32_t>(av) * static_cast<int32_t>(brow[j]));
      }
      const int32_t* block = reinterpret_cast<const int32_t*>(sums);
      const int64_t at = static_cast<int64_t>(r) * ldd + j0;
      if (out_kind == 2)
        kavroTFLite_selfAttentionMatmulOutS32S8(nullptr, static_cast<int8_t*>(dst) + at, block, jn, round, shift);
      else
        kavroTFLite_selfAttentionMatmulOutS32S16(nullptr, static_cast<int16_t*>(dst) + at, block, jn, round, shift,
                                                 out_kind == 1);
    }
  }
}
