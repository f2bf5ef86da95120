// The int8 element-wise kernels of both arithmetic environments: ADD, MUL and
// SQUARED_DIFFERENCE (32.32 fixed point, and MMALIB rounding), the
// MMALIB-rounding ADD and SUB, MAXIMUM and MINIMUM. Every entry exists once per
// instruction-set build; the operators call them through their dispatchers.
#ifndef KAVRO_SIMD_ELTWISE_INT8_KERNELS_H
#define KAVRO_SIMD_ELTWISE_INT8_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/simd_kernels.h"

// One requantization block of the 32.32 arithmetic: every value is a real
// times 2^32 (the multiplier, the output range) or the output zero point.
struct kavro_eltwise_requantize {
  int64_t multiplier;
  int64_t low;
  int64_t high;
  int64_t zero_point;
};

// One requantization block of the MMALIB arithmetic: a small multiplier and
// the right shift its units are in, the output range in the same units.
struct kavro_mma_requantize_param {
  int32_t multiplier;
  int32_t low;
  int32_t high;
  int32_t zero_point;
  int32_t shift;
};

// What every per-worker record begins with: the worker's place in the split
// and the strided four-dimensional (N, H, W, C) views of the three operands.
struct kavro_eltwise_views {
  int32_t thread_index;
  int32_t thread_count;
  int8_t* out_data;
  int32_t out_shape[4];
  int32_t out_stride[4];
  const int8_t* in0_data;
  int32_t in0_shape[4];
  int32_t in0_stride[4];
  const int8_t* in1_data;
  int32_t in1_shape[4];
  int32_t in1_stride[4];
};

// The default-environment ADD record, also used by the threaded int8 SUB and
// PRELU operators. in1_requant contributes only its multiplier.
struct kavro_eltwise_int8_thread_arg {
  kavro_eltwise_views views;
  kavro_quantize_param in0_quant;
  kavro_quantize_param in1_quant;
  kavro_eltwise_requantize in0_requant;
  kavro_eltwise_requantize in1_requant;
};

struct kavro_mul_thread_arg {
  kavro_eltwise_views views;
  kavro_quantize_param in0_quant;
  kavro_quantize_param in1_quant;
  kavro_eltwise_requantize requant;
};

// The difference is first requantized to an int8 code of its own (diff_quant)
// and that code is squared.
struct kavro_squared_difference_thread_arg {
  kavro_eltwise_views views;
  kavro_quantize_param in0_quant;
  kavro_quantize_param in1_quant;
  kavro_eltwise_requantize out_requant;
  kavro_quantize_param diff_quant;
  kavro_eltwise_requantize in0_diff_requant;
  kavro_eltwise_requantize in1_diff_requant;
};

struct kavro_mul_mma_thread_arg {
  kavro_eltwise_views views;
  kavro_quantize_param in0_quant;
  kavro_quantize_param in1_quant;
  kavro_mma_requantize_param requant;
};

struct kavro_squared_difference_mma_thread_arg {
  kavro_eltwise_views views;
  kavro_quantize_param in0_quant;
  kavro_quantize_param in1_quant;
  kavro_mma_requantize_param out_requant;
  kavro_quantize_param diff_quant;
  kavro_mma_requantize_param in0_diff_requant;
  kavro_mma_requantize_param in1_diff_requant;
};

// Shapes here are the collapsed iteration space, and the input strides are 0
// along every dimension an input broadcasts.
struct kavro_add_sub_mma_thread_arg {
  kavro_eltwise_views views;
  kavro_quantize_param in0_quant;
  kavro_quantize_param in1_quant;
  kavro_mma_requantize_param in0_requant;
  kavro_mma_requantize_param in1_requant;
};

struct kavro_minmax_thread_arg {
  kavro_eltwise_views views;
};

// Entries: output data and record, input 0 data and record, input 1 data and
// record, the fused activation (low 8 bits), the instance (not used by the
// kernels). The "_workers" forms take the pool size the split is computed for;
// the plain entries pass kavroTFLite_getNumThreads().
#define KAVRO_ELTWISE_INT8_ARGS                                                                    \
  int8_t *out_data, const kavro_tensor *out, const int8_t *in0_data, const kavro_tensor *in0,     \
      const int8_t *in1_data, const kavro_tensor *in1, int32_t activation, kavro_instance *instance

#define KAVRO_DECLARE_ELTWISE_INT8_KERNELS(isa)                                                             \
  int32_t kavroTFLite_add_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS);                                         \
  int32_t kavroTFLite_mul_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS);                                         \
  int32_t kavroTFLite_squared_difference_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS);                          \
  int32_t kavroTFLite_mul_mma_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS);                                     \
  int32_t kavroTFLite_squared_difference_mma_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS);                      \
  void kavroTFLite_add_mma_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t* status);                       \
  void kavroTFLite_sub_mma_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t* status);                       \
  void kavroTFLite_maximum_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t* status);                       \
  void kavroTFLite_minimum_LayerInt8_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t* status);                       \
  int32_t kavroTFLite_add_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t workers);                \
  int32_t kavroTFLite_mul_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t workers);                \
  int32_t kavroTFLite_squared_difference_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t workers); \
  int32_t kavroTFLite_mul_mma_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t workers);            \
  int32_t kavroTFLite_squared_difference_mma_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS,               \
                                                                     int32_t workers);                      \
  void kavroTFLite_add_mma_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t* status, int32_t workers); \
  void kavroTFLite_sub_mma_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t* status, int32_t workers); \
  void kavroTFLite_maximum_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t* status, int32_t workers); \
  void kavroTFLite_minimum_LayerInt8_workers_##isa(KAVRO_ELTWISE_INT8_ARGS, int32_t* status, int32_t workers); \
  void kavroTFLite_add_LayerInt8_thread_##isa(void* arg);                                                   \
  void kavroTFLite_mul_LayerInt8_thread_##isa(void* arg);                                                   \
  void kavroTFLite_squared_difference_LayerInt8_thread_##isa(void* arg);                                    \
  void kavroTFLite_mul_mma_LayerInt8_thread_##isa(void* arg);                                               \
  void kavroTFLite_squared_difference_mma_LayerInt8_thread_##isa(void* arg);                                \
  void kavroTFLite_add_mma_LayerInt8_thread_##isa(void* arg);                                               \
  void kavroTFLite_sub_mma_LayerInt8_thread_##isa(void* arg);                                               \
  void kavroTFLite_maximum_LayerInt8_thread_##isa(void* arg);                                               \
  void kavroTFLite_minimum_LayerInt8_thread_##isa(void* arg);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_ELTWISE_INT8_KERNELS)
#undef KAVRO_DECLARE_ELTWISE_INT8_KERNELS

#endif
