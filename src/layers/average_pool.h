// AVERAGE_POOL_2D over channel-last tensors, FLOAT32 and INT8, and the window
// geometry that MAX_POOL_2D shares with it.
//
// In the MMALIB-compatible environment an int8 pool that fits the depthwise
// convolution kernels runs as a depthwise convolution with a constant kernel
// (each tap weighing 1 / taps through its scale), followed for SAME padding by
// a recomputation of the border windows the convolution cannot clip; every
// other pool takes the pooling kernels, which give the exact rounded mean.
#ifndef KAVRO_LAYERS_AVERAGE_POOL_H
#define KAVRO_LAYERS_AVERAGE_POOL_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"
#include "simd/pool_int8_kernels.h"

#define KAVRO_AVERAGE_POOL_TAG INT64_C(0x0123456789ABCDEB)
#define KAVRO_AVERAGE_POOL_MAX_FILTER 16
#define KAVRO_AVERAGE_POOL_CONV_MAX_FILTER 9

// Local data of every AVERAGE_POOL_2D operator.
struct kavro_average_pool_info {
  int64_t tag;                   // written at create, read by nobody
  void* depthwise_local;         // the depthwise convolution's local data (conv-mapped only)
  int32_t depthwise_local_size;
  kavro_tensor weight;           // constant depthwise kernel (conv-mapped only)
  kavro_tensor bias;             // constant zero bias (conv-mapped only)
  uint8_t conv_mapping;          // 1 when the operator runs as a depthwise convolution
};

// ---- Shared with MAX_POOL_2D ------------------------------------------------
// The window of a Pool2DOptions table; an absent table reads as the schema
// defaults (all zero, which shape inference then refuses).
void kavroTFLite_pool2DReadParam(const tflite::Pool2DOptions* options, kavro_pool_param* param);
// Shape and type inference of both pooling operators.
int32_t kavroTFLite_pool2DLayerUpdateTensor(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                            kavro_tensor* output, const kavro_tensor* input);
// The run-time checks both pooling operators share, in the order the run
// members make them: types, quantization counts, window geometry, and that
// the output still has the shape the geometry gives (the kernels index with
// both shapes). 0 or a status with its text.
int32_t kavroTFLite_pool2DCheckRun(kavro_instance* instance, const kavro_pool_param* param,
                                   const kavro_tensor* output, const kavro_tensor* input);
// The float32 walk of both operators with a maximum instead of a mean: the
// running value starts at the lowest finite float and only a strictly greater
// value replaces it.
void kavroTFLite_maxPool2DFloat32(const kavro_pool_param* param, float* output_data, const kavro_tensor* output,
                                  const float* input_data, const kavro_tensor* input);

// ---- AVERAGE_POOL_2D -----------------------------------------------------------
int32_t kavroTFLite_averagePool2DLayerUpdateTensor(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                                   kavro_tensor* output, const kavro_tensor* input);
int32_t kavroTFLite_averagePool2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                             const tflite::Pool2DOptions* options, kavro_tensor* output,
                                             const kavro_tensor* input, kavro_process_info* process_info,
                                             uint8_t prefer_channel_last);
int32_t kavroTFLite_averagePool2DLayer(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                       kavro_tensor* output, const kavro_tensor* input, kavro_profile_layer* profile,
                                       void* local_data);
int32_t kavroTFLite_averagePool2DLayer_conv_mapping(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                                    kavro_tensor* output, const kavro_tensor* input,
                                                    kavro_profile_layer* profile, void* local_data);
int32_t kavroTFLite_averagePool2DLayerDestroy(kavro_instance* instance, void** local_data);
uint8_t kavroTFLite_averagePool2DLayerIsConvMapping(const void* local_data);
uint64_t kavroTFLite_averagePool2DLayerGetSharedMemorySize(kavro_instance* instance,
                                                           const tflite::Pool2DOptions* options,
                                                           const kavro_tensor* output, const kavro_tensor* input,
                                                           int32_t environment, const void* local_data);

// True for a 2 x 2 filter with both strides 2 on an image of even height and
// width: its windows are then those of a 3 x 3 SAME window whose third row and
// column weigh nothing, whichever padding the options name.
bool kavroTFLite_pool2x2To3x3(const tflite::Pool2DOptions* options, const kavro_tensor* input);

// Whether the depthwise-convolution route is part of this build.
bool kavroTFLite_averagePool2DConvRouteBuilt(void);

// Whether a pool meets the conditions of the depthwise-convolution route
// (environment 3, filter at most 9, equal strides, no channel-last
// preference, int8 output); create takes the route only when it is built.
bool kavroTFLite_averagePool2DWantsConvMapping(const kavro_instance* instance, const kavro_pool_param* param,
                                               const kavro_tensor* output, uint8_t prefer_channel_last);

// The SAME border fix-up of the depthwise route: recomputes, on the raw int8
// codes, every output whose window the input border clips, leaving the full
// windows as the convolution wrote them.
void kavroTFLite_averagePool2DBorderFixupInt8(const kavro_pool_param* param, int8_t* output_data,
                                              const kavro_tensor* output, const int8_t* input_data,
                                              const kavro_tensor* input);

// Instruction-set dispatchers of the int8 kernels.
void kavroTFLite_averagePool2DSameLayerInt8(kavro_instance* instance, const kavro_pool_param* param,
                                            int8_t* output_data, const kavro_tensor* output,
                                            const int8_t* input_data, const kavro_tensor* input, int32_t* status);
void kavroTFLite_averagePool2DValidLayerInt8(kavro_instance* instance, const kavro_pool_param* param,
                                             int8_t* output_data, const kavro_tensor* output,
                                             const int8_t* input_data, const kavro_tensor* input, int32_t* status);

#endif
