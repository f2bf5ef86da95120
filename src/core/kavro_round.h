// Rounding of halves away from zero, as round() does, inline: the record
// builders that run on every call round one value per output channel, where
// the library call and a branch the scales make unpredictable cost more than
// the arithmetic.
#ifndef KAVRO_CORE_KAVRO_ROUND_H
#define KAVRO_CORE_KAVRO_ROUND_H

#include <math.h>

// The difference from the truncated value is exact, so the half test has no
// rounding error; NaN, infinities and values already integral come back as
// they are, and small negatives keep their sign (-0.0).
static inline double kavroTFLite_roundHalfAway(double v) {
  const double t = trunc(v);
  const double step = fabs(v - t) >= 0.5 ? 1.0 : 0.0;
  return t + copysign(step, v);
}

#endif
