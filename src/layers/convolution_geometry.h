// The spatial geometry that every convolution-like operator and kernel shares:
// the parameter record of a convolution, the head padding of a SAME window,
// the output size of a window along one axis, and how many output rows one
// im2col chunk covers. Operators and kernels must agree on every value, so
// they all come from here.
#ifndef KAVRO_LAYERS_CONVOLUTION_GEOMETRY_H
#define KAVRO_LAYERS_CONVOLUTION_GEOMETRY_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

// TFLite Padding codes.
enum {
  KAVRO_PADDING_SAME = 0,
  KAVRO_PADDING_VALID = 1,
};

// TFLite ActivationFunctionType codes.
enum {
  KAVRO_ACTIVATION_NONE = 0,
  KAVRO_ACTIVATION_RELU = 1,
  KAVRO_ACTIVATION_RELU_N1_TO_1 = 2,
  KAVRO_ACTIVATION_RELU6 = 3,
  KAVRO_ACTIVATION_TANH = 4,
  KAVRO_ACTIVATION_SIGN_BIT = 5,
};

// Stride, dilation, padding and activation of one CONV_2D or
// DEPTHWISE_CONV_2D, filled afresh from the operator's options for every use.
struct kavro_conv_param {
  int32_t stride_w;
  int32_t stride_h;
  int32_t dilation_w_factor;
  int32_t dilation_h_factor;
  uint8_t padding;                    // KAVRO_PADDING_SAME or KAVRO_PADDING_VALID
  uint8_t fused_activation_function;  // ActivationFunctionType
  int32_t depth_multiplier;           // 1 for CONV_2D
};

// Rows of an im2col chunk above which each worker's blocks would exceed the
// budget, shared by all workers of one call.
#define KAVRO_IM2COL_BUDGET_BYTES 33554432u

// Head padding of a SAME window along one axis; the odd remainder of the
// total padding lies after the input. Never negative.
int32_t kavroTFLite_ComputePadding(int32_t stride, int32_t dilation, int32_t input_size, int32_t filter_size,
                                   int32_t output_size);

// Tail padding of the same window: the total minus the head (0 when the
// window fits without padding).
int32_t kavroTFLite_ComputePaddingTail(int32_t stride, int32_t dilation, int32_t input_size, int32_t filter_size,
                                       int32_t output_size);

// Output size along one axis: ceil(input / stride) when `same` is 1, the
// VALID size otherwise. Zero or negative when a VALID window does not fit;
// callers refuse that.
int32_t kavroTFLite_ComputeOutputSize(int32_t same, int32_t stride, int32_t dilation, int32_t input_size,
                                      int32_t filter_size);

// Output rows per im2col chunk (at least 1) for an output [N, H, W, C] and an
// OHWI weight; exactly 1 under KAVRO_TFLITE_FLAG_IM2COL_ONE_LINE.
int32_t kavroTFLite_ConvolutionGetIm2ColLines(const kavro_tensor* output, const kavro_tensor* weight,
                                              int32_t kernel_width, int32_t kernel_height, int32_t environment,
                                              uint32_t flags);

// Byte counts of scratch and work areas: products and sums that saturate at
// UINT64_MAX instead of wrapping, so an absurd model asks for more memory
// than exists (and is refused) rather than for a wrapped small amount.
uint64_t kavroTFLite_sizeMul(uint64_t a, uint64_t b);
uint64_t kavroTFLite_sizeAdd(uint64_t a, uint64_t b);
// A tensor extent as a size factor; negative extents count as 0.
uint64_t kavroTFLite_sizeExtent(int64_t v);

#endif
