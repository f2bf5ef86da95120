// Every build of the int8 im2col routines that feed the own int8 GEMM. No
// dispatcher: the convolution workers call the routines of their own build.
//
// Destination: int8 [rows x out_w][kh x kw x in_c]; row p = j x out_w + x
// (chunk row j, output column x), element (ky x kw + kx) x in_c + ch holds
// channel ch of the input pixel under tap (ky, kx), lining up with a weight
// row [kh][kw][in_c]. The image is channel-last, in_h x in_w x in_c.
//
// Same: `image` is the start of the image; chunk row j is output row
// row0 + j; taps outside the image take the low 8 bits of `fill` (the input
// zero point). Nothing is written when rows, out_w or kh is below 1.
//
// Valid: `src` is the chunk's first input row, image + row0 x stride_h x
// in_w x in_c; no bounds checks (VALID sizes keep every tap inside). Nothing
// is written when rows, out_w, kh or kw is below 1.
#ifndef KAVRO_SIMD_IM2COL_INT8_KERNELS_H
#define KAVRO_SIMD_IM2COL_INT8_KERNELS_H

#include <stdint.h>

#include "simd/simd_kernels.h"

#define KAVRO_DECLARE_IM2COL_INT8_KERNELS(isa)                                                                     \
  void kavroTFLite_im2col_same_int8_##isa(int8_t* dst, const int8_t* image, int32_t rows, int32_t row0,           \
                                          int32_t out_w, int32_t in_h, int32_t in_w, int32_t kh, int32_t kw,      \
                                          int32_t in_c, int32_t pad_top, int32_t pad_left, int32_t stride_h,      \
                                          int32_t stride_w, int32_t dilation_h, int32_t dilation_w, int32_t fill); \
  void kavroTFLite_im2col_valid_int8_##isa(int8_t* dst, const int8_t* src, int32_t rows, int32_t out_w,            \
                                           int32_t in_w, int32_t kh, int32_t kw, int32_t in_c, int32_t stride_h,   \
                                           int32_t stride_w, int32_t dilation_h, int32_t dilation_w);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_IM2COL_INT8_KERNELS)
#undef KAVRO_DECLARE_IM2COL_INT8_KERNELS

#endif
