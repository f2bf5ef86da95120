// An independent scalar model of the int8 requantization formulas of both
// arithmetic environments, in 128-bit arithmetic: the reference the kernels'
// bytes are compared with.
#ifndef KAVRO_TESTS_INT8_REQUANTIZE_MODEL_H
#define KAVRO_TESTS_INT8_REQUANTIZE_MODEL_H

#include <stdint.h>

namespace requant_model {

using i128 = __int128;

inline i128 floorDiv(i128 n, i128 d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }

inline int8_t saturate(i128 v) { return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v); }

// Default environment: the 64-bit product keeps its low 64 bits, the bounds
// clamp low first, the quotient by 2^32 rounds halves up, the zero point is
// its low byte, and the code saturates.
inline int8_t requantDefault(int32_t acc, int64_t m, int64_t low, int64_t high, int64_t zp) {
  const uint64_t low64 = static_cast<uint64_t>(static_cast<unsigned __int128>(i128{acc} * m));
  i128 p = static_cast<int64_t>(low64);
  if (p < low) p = low;
  if (p > high) p = high;
  const i128 r = floorDiv(p + (i128{1} << 31), i128{1} << 32);
  const int32_t z8 = static_cast<int32_t>(zp & 0xff) - ((zp & 0x80) ? 256 : 0);
  return saturate(r + z8);
}

// MMALIB-compatible environment: the accumulator is ignored when the flag
// byte is 1, otherwise added to the bias term with 32-bit wrap-around; the
// multiplier applies only with a non-zero shift, rounding halves up.
inline int8_t requantMmalib(int32_t acc, int32_t packed, int32_t low, int32_t high, int32_t bias_term) {
  const uint32_t w = static_cast<uint32_t>(packed);
  const int64_t m = w & 0xff, s = (w >> 8) & 0xff, f = (w >> 16) & 0xff;
  int64_t x = bias_term;
  if (f != 1) {
    x = int64_t{bias_term} + acc;
    if (x > INT32_MAX) x -= int64_t{1} << 32;
    if (x < INT32_MIN) x += int64_t{1} << 32;
  }
  i128 y = x;
  if (s != 0) {
    const i128 v = i128{m} * x;
    // |m x| < 2^40, so beyond 100 bits of shift the quotient is 0.
    y = s > 100 ? 0 : floorDiv(v + (i128{1} << (s - 1)), i128{1} << s);
  }
  if (y < low) y = low;
  if (y > high) y = high;
  return saturate(y);
}

}  // namespace requant_model

#endif
