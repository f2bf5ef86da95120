// Every build of the float32 softmax and GELU kernels. The softmax dispatcher
// belongs to the SOFTMAX operator; the GELU dispatchers to the GELU operator.
#ifndef KAVRO_SIMD_SOFTMAX_GELU_FLOAT_KERNELS_H
#define KAVRO_SIMD_SOFTMAX_GELU_FLOAT_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/simd_kernels.h"

// Jobs of at most this many elements run on the calling thread.
#define KAVRO_FLOAT_ACTIVATION_THREAD_THRESHOLD 16383

// One worker's share of an exact GELU: elements [begin, end).
struct kavro_gelu_thread_arg {
  int32_t begin;
  int32_t end;
  float* output;
  const float* input;
};

// One worker's share of a softmax: rows [begin, end) of `row_length` elements,
// each computed as softmax(beta x row).
struct kavro_softmax_thread_arg {
  int32_t begin;
  int32_t end;
  int32_t row_length;
  float* output;
  const float* input;
  float beta;
};

#define KAVRO_DECLARE_SOFTMAX_GELU_FLOAT_KERNELS(isa)                                                          \
  int32_t kavroTFLite_gelu_LayerFloat32_##isa(float* output, const float* input, int32_t count,                \
                                              kavro_instance* instance);                                      \
  int32_t kavroTFLite_gelu_approximate_LayerFloat32_##isa(float* output, const float* input, int32_t count);   \
  int32_t kavroTFLite_softmax_LayerFloat32_##isa(kavro_instance* instance, float* output_data,                 \
                                                 const kavro_tensor* output, const float* input_data,         \
                                                 const kavro_tensor* input, float beta);                      \
  void kavroTFLite_gelu_LayerFloat32_thread_##isa(void* arg);                                                  \
  void kavroTFLite_softmax_LayerFloat32_thread_##isa(void* arg);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_SOFTMAX_GELU_FLOAT_KERNELS)
#undef KAVRO_DECLARE_SOFTMAX_GELU_FLOAT_KERNELS

#endif
