// The float32 MUL kernel with the operator's fused activation, one build per
// instruction-set level.
#ifndef KAVRO_SIMD_MUL_FLOAT_KERNELS_H
#define KAVRO_SIMD_MUL_FLOAT_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/simd_kernels.h"

// Per-worker record: the collapsed iteration space, the inputs' strides with 0
// along the dimensions they broadcast.
struct kavro_mul_float_thread_arg {
  int32_t thread_index;
  int32_t thread_count;
  float* out_data;
  int32_t out_shape[4];
  int32_t out_stride[4];
  const float* in0_data;
  int32_t in0_shape[4];
  int32_t in0_stride[4];
  const float* in1_data;
  int32_t in1_shape[4];
  int32_t in1_stride[4];
  uint8_t activation;
};

#define KAVRO_MUL_FLOAT_ARGS                                                                      \
  float *out_data, const kavro_tensor *out, const float *in0_data, const kavro_tensor *in0,      \
      const float *in1_data, const kavro_tensor *in1, int32_t activation

// -> 0, or -7 for the activations TANH and SIGN_BIT. The "_workers" form takes
// the pool size the split is computed for.
#define KAVRO_DECLARE_MUL_FLOAT_KERNELS(isa)                                                     \
  int32_t kavroTFLite_mul_LayerFloat32_##isa(KAVRO_MUL_FLOAT_ARGS);                              \
  int32_t kavroTFLite_mul_LayerFloat32_workers_##isa(KAVRO_MUL_FLOAT_ARGS, int32_t workers);     \
  void kavroTFLite_mul_LayerFloat32_thread_##isa(void* arg);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_MUL_FLOAT_KERNELS)
#undef KAVRO_DECLARE_MUL_FLOAT_KERNELS

#endif
