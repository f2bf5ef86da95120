// Every build of the int8 pooling kernels. The dispatchers (unsuffixed names)
// belong to the AVERAGE_POOL_2D and MAX_POOL_2D operators.
#ifndef KAVRO_SIMD_POOL_INT8_KERNELS_H
#define KAVRO_SIMD_POOL_INT8_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/simd_kernels.h"

// The window of one pooling operator, read from its Pool2DOptions by the
// operator: the kernels are compiled once per instruction set and must not
// instantiate the model reader's templates, so they take this plain record.
struct kavro_pool_param {
  int32_t stride_w;
  int32_t stride_h;
  int32_t filter_width;
  int32_t filter_height;
  int32_t padding;  // TFLite Padding code: 0 SAME, 1 VALID
};

// Head padding of a SAME window along one axis (the remainder of an odd total
// lies after the input); never negative.
static inline int32_t kavro_pool_head_padding(int32_t stride, int32_t input_size, int32_t filter_size,
                                              int32_t output_size) {
  const int64_t total = static_cast<int64_t>(output_size - 1) * stride + filter_size - input_size;
  return total > 0 ? static_cast<int32_t>(total / 2) : 0;
}

// The rounded mean of `count` int8 codes summing to `sum`: the 16.16
// reciprocal ((131072 / count) + 1) >> 1 with halves away from zero, as every
// build computes it. Beyond 513 taps that reciprocal is too coarse to keep the
// mean in range, so larger windows divide exactly (same rounding); the result
// saturates to the int8 range either way.
static inline int8_t kavro_pool_rounded_mean(int64_t sum, int64_t count) {
  if (count <= 0) return 0;
  int64_t q;
  if (count <= 513) {
    const int64_t r = ((131072 / count) + 1) >> 1;
    q = sum >= 0 ? (sum * r + 32768) >> 16 : (sum * r + 32767) >> 16;
  } else {
    q = sum >= 0 ? (sum + count / 2) / count : -((-sum + count / 2) / count);
  }
  return static_cast<int8_t>(q > 127 ? 127 : q < -128 ? -128 : q);
}

// Int8 pooling selects or averages codes without rescaling, so it runs only
// when the output shares the input's one scale and zero point.
static inline bool kavro_pool8_same_quantization(const kavro_tensor* output, const kavro_tensor* input) {
  return output->quantization_count >= 1 && output->quantization && input->quantization_count >= 1 &&
         input->quantization && output->quantization[0].scale == input->quantization[0].scale &&
         output->quantization[0].zero_point == input->quantization[0].zero_point;
}

#define KAVRO_DECLARE_POOL_INT8_KERNELS(isa)                                                                    \
  void kavroTFLite_averagePool2DSameLayerInt8_##isa(kavro_instance* instance, const kavro_pool_param* param,    \
                                                    int8_t* output_data, const kavro_tensor* output,            \
                                                    const int8_t* input_data, const kavro_tensor* input,        \
                                                    int32_t* status);                                           \
  void kavroTFLite_averagePool2DValidLayerInt8_##isa(kavro_instance* instance, const kavro_pool_param* param,   \
                                                     int8_t* output_data, const kavro_tensor* output,           \
                                                     const int8_t* input_data, const kavro_tensor* input,       \
                                                     int32_t* status);                                          \
  void kavroTFLite_maxPool2DSameLayerInt8_##isa(kavro_instance* instance, const kavro_pool_param* param,        \
                                                int8_t* output_data, const kavro_tensor* output,                \
                                                const int8_t* input_data, const kavro_tensor* input,            \
                                                int32_t* status);                                               \
  void kavroTFLite_maxPool2DValidLayerInt8_##isa(kavro_instance* instance, const kavro_pool_param* param,       \
                                                 int8_t* output_data, const kavro_tensor* output,               \
                                                 const int8_t* input_data, const kavro_tensor* input,           \
                                                 int32_t* status);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_POOL_INT8_KERNELS)
#undef KAVRO_DECLARE_POOL_INT8_KERNELS

#endif
