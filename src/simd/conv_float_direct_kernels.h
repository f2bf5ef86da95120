// Every build of the direct float32 convolution for shallow inputs (a
// network's first layer: an image of a few channels), which multiplies the
// window straight from the image instead of unrolling it for a matrix product.
#ifndef KAVRO_SIMD_CONV_FLOAT_DIRECT_KERNELS_H
#define KAVRO_SIMD_CONV_FLOAT_DIRECT_KERNELS_H

#include <stdint.h>

#include "simd/simd_kernels.h"

// One CONV_2D: NHWC images, the weights rearranged as [tap row][tap
// column][input channel][out_c_padded] (zeros past out_c), the bias over
// out_c_padded (zeros past out_c, and everywhere without one), and the fused
// activation as clamps (max(v, lo) then min(v, hi), a NaN becoming the
// bound).
struct kavro_conv_float_direct {
  const float* input;
  float* output;
  const float* weights;
  const float* bias;
  int64_t in_h, in_w, in_c;
  int64_t out_h, out_w, out_c, out_c_padded;
  int64_t k_h, k_w, s_h, s_w, d_h, d_w, pad_top, pad_left;
  float lo, hi;
  int32_t clamp_lo, clamp_hi;
};

// Channel multiple the weights are padded to: two vectors of the widest
// build.
#define KAVRO_CONV_FLOAT_DIRECT_BLOCK 32

// The "rows" form computes output rows [r0, r1) of all images together (row
// r is row r % out_h of image r / out_h). "supported" says whether the build
// has the kernel (fused multiply-adds); without it the caller uses another
// route.
#define KAVRO_DECLARE_CONV_FLOAT_DIRECT_KERNELS(isa)                                                  \
  int32_t kavroTFLite_convFloatDirectSupported_##isa(void);                                           \
  void kavroTFLite_convFloatDirectRows_##isa(const kavro_conv_float_direct* job, int64_t r0, int64_t r1);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_CONV_FLOAT_DIRECT_KERNELS)
#undef KAVRO_DECLARE_CONV_FLOAT_DIRECT_KERNELS

#endif
