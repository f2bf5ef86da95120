// Every build of the float32 depthwise convolution kernels. The dispatchers
// (unsuffixed names) are the DEPTHWISE_CONV_2D operator's.
#ifndef KAVRO_SIMD_DEPTHWISE_FLOAT_KERNELS_H
#define KAVRO_SIMD_DEPTHWISE_FLOAT_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution_geometry.h"
#include "simd/simd_kernels.h"

// Declares, for one instruction-set suffix, a SAME and a VALID convolution entry plus a separate
// pass over rows of floats that takes a bias and clamp bounds. The two convolution entries have
// identical parameter types, so one function pointer type fits both; only the last pointer differs
// in role, pad_values for SAME and reserved for VALID. In the row pass each bound has its own
// flag, so a one-sided clamp can be asked for without a sentinel value in lo or hi.
#define KAVRO_DECLARE_DEPTHWISE_FLOAT_KERNELS(isa)                                                                 \
  int32_t kavroTFLite_depthwiseConv2DSameLayerFloat32_##isa(                                                       \
      kavro_instance* instance, const kavro_conv_param* param, float* output_data, const kavro_tensor* output,     \
      const float* input_data, const kavro_tensor* input, const float* weight_data, const kavro_tensor* weight,    \
      const float* bias_data, const kavro_tensor* bias, int32_t activation, const int32_t* pad_values);            \
  int32_t kavroTFLite_depthwiseConv2DValidLayerFloat32_##isa(                                                      \
      kavro_instance* instance, const kavro_conv_param* param, float* output_data, const kavro_tensor* output,     \
      const float* input_data, const kavro_tensor* input, const float* weight_data, const kavro_tensor* weight,    \
      const float* bias_data, const kavro_tensor* bias, int32_t activation, const int32_t* reserved);    \
  void kavroTFLite_biasClampRowsFloat32_##isa(float* data, int64_t pixels, int32_t channels, int64_t ld,            \
                                              const float* bias, float lo, float hi, int32_t clamp_lo,             \
                                              int32_t clamp_hi);
// The macro body ends in its own semicolon, so none follows here. The pasted suffix gives each
// build distinct symbols, which lets them link into one program.
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_DEPTHWISE_FLOAT_KERNELS)
#undef KAVRO_DECLARE_DEPTHWISE_FLOAT_KERNELS

#endif
