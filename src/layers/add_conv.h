// ADD as a 1x1 convolution (MMALIB-compatible environment): an int8 ADD of two
// same-shaped, non-constant 4-D addends whose channels are a multiple of 4 is
// computed as a convolution whose input is the two addends seen as one tensor
// of twice the channels, so the sum gets the convolution's MMALIB
// requantization. The ADD operator hands its create, destroy, size and
// mapping members here, and its run whenever the record says it is mapped.
//
// Every 4 consecutive bytes of the flat buffers form a group, and output
// group g depends on group g of each addend only, so the views below are a
// reshaping of the flat buffers whatever their layout:
//   input view  INT8 [N, H*C/4, W, 8], its two virtual sources the addends,
//               the quantization of the addend with the strictly larger scale
//               (the second one on a tie);
//   output view INT8 [N, H*C/4, W, 4] over the ADD's output buffer;
//   weight      INT8 [4, 1, 1, 8]: 127 for the larger-scale addend, the scale
//               ratio in 127ths (floorf, in float) for the other;
//   bias        INT32 [1, 1, 1, 4]: corrects for the other addend's zero point.
#ifndef KAVRO_LAYERS_ADD_CONV_H
#define KAVRO_LAYERS_ADD_CONV_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"

// Bytes of the ADD operator's local data record (the convolution's table,
// when mapped, adds its own size to the operator's local size).
#define KAVRO_ADD_CONV_LOCAL_SIZE 960

// The ADD operator's local data, always allocated by the create member.
struct kavro_add_conv_info {
  int64_t tag;  // 0x0123456789ABCDE9, never read
  void* conv_local_data;
  int32_t conv_local_size;
  kavro_tensor input_view;
  kavro_tensor output_view;
  kavro_tensor weight;
  kavro_tensor bias;
  uint8_t conv_mapping;
};

int32_t kavroTFLite_addConvLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_data_size,
                                       kavro_tensor* out, kavro_tensor* in0, kavro_tensor* in1,
                                       kavro_process_info* process_info, uint8_t prefer_channel_last);
int32_t kavroTFLite_addConvLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                 const kavro_tensor* in1, kavro_profile_layer* profile, void* local_data);
int32_t kavroTFLite_convAddLayer(kavro_instance* instance, const kavro_conv_param* param, kavro_tensor* output,
                                 const kavro_tensor* input, const kavro_tensor* weight, const int32_t* bias_data,
                                 const kavro_tensor* bias, const kavro_requantize_param* requantize,
                                 kavro_profile_layer* profile, const int32_t* pad_values, uint8_t* line_cache);
int32_t kavroTFLite_addConvLayerDestroy(kavro_instance* instance, void** local_data);
bool kavroTFLite_addConvLayerIsConvMapping(const void* local_data);
uint64_t kavroTFLite_addConvLayerGetSharedMemorySize(kavro_instance* instance, const kavro_tensor* out,
                                                     const kavro_tensor* in0, const kavro_tensor* in1,
                                                     int32_t environment, const void* local_data);

// Dispatcher of the kernel builds (simd/conv_add_kernels.h).
int32_t kavroTFLite_convAddLayerInt8(kavro_instance* instance, int8_t* out_data, const kavro_tensor* out,
                                     const int8_t* in0_data, const kavro_tensor* in0, const int8_t* in1_data,
                                     const kavro_tensor* in1, const int8_t* weight_data, const kavro_tensor* weight,
                                     const int32_t* bias_data, const kavro_tensor* bias,
                                     const kavro_requantize_param* requantize);

#endif
