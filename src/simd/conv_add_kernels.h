// Every build of the add-as-convolution kernel: the int8 ADD that the
// MMALIB-compatible environment maps onto a 1x1 convolution over its two
// addends seen as one input of twice the channels. The dispatcher is
// kavroTFLite_convAddLayerInt8 in layers/add_conv.h.
//
// kavroTFLite_convAddLayerInt8_<isa>(instance, output data, output view,
//   first addend data, concatenated input view, second addend data, the same
//   view (not read), weight data, weight [4, 1, 1, K], bias data, bias tensor
//   (not read), requantization table)
// Every output channel of that convolution has the same weights, bias and
// requantization, so the kernel evaluates channel 0 on every element:
//   acc = bias[0] + w0 (a - z) + w1 (b - z),  w0 = weight[0], w1 = weight[K / 2],
// z the zero point of the view's first quantization entry, then the MMALIB
// requantization of the table's first record. The output's element count is
// the product of the view's four dims; both addends hold as many codes.
// Returns -11 (no text, nothing written) unless the environment is 3, else 0.
// The work is split over the pool in whole groups of four elements; every
// build gives the same bytes.
#ifndef KAVRO_SIMD_CONV_ADD_KERNELS_H
#define KAVRO_SIMD_CONV_ADD_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"
#include "simd/simd_kernels.h"

// One worker's share; records of one call differ only in thread_index.
struct kavro_conv_add_thread_arg {
  int32_t thread_index;
  int32_t thread_count;
  int8_t* out_data;
  const int8_t* in0_data;
  const int8_t* in1_data;
  int8_t weight0;
  int8_t weight1;
  int8_t zero_point;
  int32_t bias;
  const kavro_requantize_param* requant;
  int64_t element_count;
};

#define KAVRO_DECLARE_CONV_ADD_KERNELS(isa)                                                                      \
  int32_t kavroTFLite_convAddLayerInt8_##isa(                                                                   \
      kavro_instance* instance, int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,              \
      const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1, const int8_t* weight_data,      \
      const kavro_tensor* weight, const int32_t* bias_data, const kavro_tensor* bias,                           \
      const kavro_requantize_param* requantize);                                                                \
  void kavroTFLite_convAddLayerInt8_thread_##isa(void* arg);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_CONV_ADD_KERNELS)
#undef KAVRO_DECLARE_CONV_ADD_KERNELS

#endif
