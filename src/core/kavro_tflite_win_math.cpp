// Round-half-away-from-zero for the Windows build, defined here instead of
// taken from the C runtime. Integer results must be the same bytes on every
// platform, and not every runtime that loads the DLL rounds the largest float
// below one half correctly (some compute floor(x + 0.5), which gives 1 for
// 0.49999997f). These definitions take precedence over the runtime's import.
#include <math.h>
#include <stdint.h>

#include <limits>

namespace {

// |x| < 2^23 (float) / 2^52 (double): the integer conversion truncates
// exactly and x - trunc(x) is exact, so the half test has no rounding error.
inline float round_half_away(float x) {
  if (!(fabsf(x) < 8388608.0f)) return x;  // integral already, or NaN
  const float t = static_cast<float>(static_cast<int32_t>(x));
  const float r = fabsf(x - t) >= 0.5f ? t + copysignf(1.0f, x) : t;
  return copysignf(r, x);  // keeps -0.0 for small negatives
}

inline double round_half_away(double x) {
  if (!(fabs(x) < 4503599627370496.0)) return x;
  const double t = static_cast<double>(static_cast<int64_t>(x));
  const double r = fabs(x - t) >= 0.5 ? t + copysign(1.0, x) : t;
  return copysign(r, x);
}

// Out-of-range and NaN arguments give the x86 "integer indefinite" value for
// NaN and saturate otherwise, instead of an undefined conversion.
template <typename Int, typename F>
Int to_integer(F r) {
  constexpr F hi = static_cast<F>(std::numeric_limits<Int>::max()) + F(1);  // 2^31 or 2^63, exact
  if (r != r) return std::numeric_limits<Int>::min();
  if (r >= hi) return std::numeric_limits<Int>::max();
  if (r < -hi) return std::numeric_limits<Int>::min();
  return static_cast<Int>(r);
}

}  // namespace

extern "C" {

float roundf(float x) { return round_half_away(x); }
double round(double x) { return round_half_away(x); }
long lroundf(float x) { return to_integer<long>(round_half_away(x)); }
long lround(double x) { return to_integer<long>(round_half_away(x)); }
long long llroundf(float x) { return to_integer<long long>(round_half_away(x)); }
long long llround(double x) { return to_integer<long long>(round_half_away(x)); }

}
