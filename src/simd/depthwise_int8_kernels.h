// Every build of the int8 DEPTHWISE_CONV_2D kernel entries and their pool
// workers. The dispatchers (unsuffixed names) are in layers/conv_int8.h.
//
// kavroTFLite_depthwiseConv2D{Same,Valid}LayerInt8_{S1D1,S2D1,S1D2,Base}_<isa>(
//   instance, conv param (depth multiplier; strides and dilations for Base),
//   output data, output [N, H, W, C], input data, input [N, H_in, W_in, C_in],
//   weight data, weight [1, kh, kw, C], bias data or null, bias or null,
//   requantization table (C records), reserved (null))
// sums every output pixel's window directly, int32 products of the weights
// and the zero-point-corrected inputs, starting from the bias, and
// requantizes the pixel's C channels. C = C_in x depth multiplier. The output
// pixels are split evenly over the workers in batch, row, column order; in
// the builds with 256-bit vectors a 3x3 window with depth multiplier 1 goes
// by the row sweep instead (whole output rows a block of channels at a time,
// split by channel groups and runs of rows; see the kernel file). Every form
// gives the same sums modulo 2^32 and the same codes.
// Returns 0, or -128 with "depthwise conv shared memory buffer too small"
// when the shared memory holds less than 4 x workers x C bytes of
// accumulator rows plus the four requantization arrays (32 x C bytes, 16 x C
// in the MMALIB-compatible environment); nothing is written then.
#ifndef KAVRO_SIMD_DEPTHWISE_INT8_KERNELS_H
#define KAVRO_SIMD_DEPTHWISE_INT8_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"
#include "simd/simd_kernels.h"

// One worker's share; records of one call differ only in thread_index.
struct kavro_depthwise_int8_thread_arg {
  int32_t thread_index;
  int32_t thread_count;
  kavro_instance* instance;
  int8_t* out_data;
  const kavro_tensor* out_tensor;
  const int8_t* in_data;
  const kavro_tensor* in_tensor;
  const int8_t* weight_data;
  const kavro_tensor* weight_tensor;
  const int32_t* bias_data;
  int64_t in_zero_point;
  const void* requant[4];  // multiplier, low, high, zero point (int64, or int32 in the MMALIB environment)
  int32_t pad_top, pad_left;
  int32_t stride_w, stride_h, dilation_w, dilation_h;
  int32_t depth_multiplier;
  int32_t mmalib;
  int32_t narrow;  // the default environment's records as narrow int32 arrays (requant[0], stride C)
  int32_t groups;  // the row sweep's channel groups, 0 when the call goes window by window
  int32_t parts;   // the row sweep's runs of rows
};

#define KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(name, isa)                                                              \
  int32_t name##_##isa(kavro_instance* instance, const kavro_conv_param* param, int8_t* output_data,               \
                       const kavro_tensor* output, const int8_t* input_data, const kavro_tensor* input,            \
                       const int8_t* weight_data, const kavro_tensor* weight, const int32_t* bias_data,            \
                       const kavro_tensor* bias, const kavro_requantize_param* requantize, const int32_t* reserved);

#define KAVRO_DECLARE_DEPTHWISE_INT8_KERNELS(isa)                                                                   \
  KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(kavroTFLite_depthwiseConv2DSameLayerInt8_S1D1, isa)                           \
  KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(kavroTFLite_depthwiseConv2DSameLayerInt8_S2D1, isa)                           \
  KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(kavroTFLite_depthwiseConv2DSameLayerInt8_S1D2, isa)                           \
  KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(kavroTFLite_depthwiseConv2DSameLayerInt8_Base, isa)                           \
  KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(kavroTFLite_depthwiseConv2DValidLayerInt8_S1D1, isa)                          \
  KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(kavroTFLite_depthwiseConv2DValidLayerInt8_S2D1, isa)                          \
  KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(kavroTFLite_depthwiseConv2DValidLayerInt8_S1D2, isa)                          \
  KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY(kavroTFLite_depthwiseConv2DValidLayerInt8_Base, isa)                          \
  void kavroTFLite_depthwiseConv2DSameLayerInt8_thread_S1D1_##isa(void* arg);                                      \
  void kavroTFLite_depthwiseConv2DSameLayerInt8_thread_S2D1_##isa(void* arg);                                      \
  void kavroTFLite_depthwiseConv2DSameLayerInt8_thread_S1D2_##isa(void* arg);                                      \
  void kavroTFLite_depthwiseConv2DSameLayerInt8_thread_Base_##isa(void* arg);                                      \
  void kavroTFLite_depthwiseConv2DValidLayerInt8_thread_S1D1_##isa(void* arg);                                     \
  void kavroTFLite_depthwiseConv2DValidLayerInt8_thread_S2D1_##isa(void* arg);                                     \
  void kavroTFLite_depthwiseConv2DValidLayerInt8_thread_S1D2_##isa(void* arg);                                     \
  void kavroTFLite_depthwiseConv2DValidLayerInt8_thread_Base_##isa(void* arg);                                     \
  int32_t kavroTFLite_depthwiseConv2DLayerInt8WithThreads_##isa(                                                   \
      kavro_instance* instance, const kavro_conv_param* param, int32_t same, int32_t member, int8_t* output_data,  \
      const kavro_tensor* output, const int8_t* input_data, const kavro_tensor* input, const int8_t* weight_data,  \
      const kavro_tensor* weight, const int32_t* bias_data, const kavro_tensor* bias,                              \
      const kavro_requantize_param* requantize, int32_t threads);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_DEPTHWISE_INT8_KERNELS)
#undef KAVRO_DECLARE_DEPTHWISE_INT8_KERNELS
#undef KAVRO_DECLARE_DEPTHWISE_INT8_ENTRY

// kavroTFLite_depthwiseConv2DLayerInt8WithThreads_<isa>: what every entry
// runs, with the worker count (1 to 16) that the entries take from
// kavroTFLite_getNumThreads() given explicitly, Same (same = 1) or Valid (0)
// and the member class (KAVRO_CONV_INT8_S1D1 ... of simd/conv_int8_kernels.h).

#endif
