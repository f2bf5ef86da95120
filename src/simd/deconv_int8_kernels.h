// Every build of the int8 TRANSPOSE_CONV kernel. Its dispatcher,
// kavroTFLite_deconv2DLayerInt8 (layers/conv_int8.h), reads the operator's
// TransposeConvOptions into the plain record below: the kernel builds are
// compiled once per instruction set and must not instantiate the model
// reader's templates.
//
// kavroTFLite_deconv2DLayerInt8_<isa>(instance, options record, output data,
//   output [N, H_out, W_out, C], input data, input [N, H_in, W_in, C_in],
//   weight data, weight [C, kh, kw, C_in], bias data or null, bias or null,
//   requantization table (C records))
// runs on the calling thread: one own-int8-GEMM product of every input pixel
// with every (output channel, tap) weight row, a gather of those partial sums
// into each output pixel (input zero point removed per contributing tap, the
// bias added once), then requantization. Returns 0, or -128 with "transpose
// conv shared memory buffer too small" when the shared memory holds less
// than 4 x C4 + 4 x IP x C4 + 4 x HW x C + (32 or 16) x C bytes, where
// C4 = C x kh x kw, IP = N x H_in x W_in and HW = N x H_out x W_out.
#ifndef KAVRO_SIMD_DECONV_INT8_KERNELS_H
#define KAVRO_SIMD_DECONV_INT8_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"
#include "simd/simd_kernels.h"

struct kavro_deconv_param {
  int32_t stride_w;
  int32_t stride_h;
  int32_t padding;  // TFLite Padding code: 0 SAME, 1 VALID
};

#define KAVRO_DECLARE_DECONV_INT8_KERNELS(isa)                                                                      \
  int32_t kavroTFLite_deconv2DLayerInt8_##isa(kavro_instance* instance, const kavro_deconv_param* options,          \
                                              int8_t* output_data, const kavro_tensor* output,                     \
                                              const int8_t* input_data, const kavro_tensor* input,                 \
                                              const int8_t* weight_data, const kavro_tensor* weight,               \
                                              const int32_t* bias_data, const kavro_tensor* bias,                  \
                                              const kavro_requantize_param* requantize);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_DECONV_INT8_KERNELS)
#undef KAVRO_DECLARE_DECONV_INT8_KERNELS

#endif
