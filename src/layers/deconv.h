// TRANSPOSE_CONV. Int8 with strides (1, 1) or (2, 2) runs as one or four
// stride-1 VALID int8 convolutions of a zero-point-padded input with flipped
// sub-kernels, interleaved (the via-convolution path); other int8 transposed
// convolutions go to the transposed-convolution kernel; float32 is a direct
// scatter-accumulate loop, with int8 weights dequantized first.
#ifndef KAVRO_LAYERS_DECONV_H
#define KAVRO_LAYERS_DECONV_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"
#include "schema/model_reader.h"

// Written at create and read by nothing: a host reading the node option
// "local_data" sees it first.
#define KAVRO_DECONV_INFO_TAG 0x0123456789ABCDECull

// The local data of every TRANSPOSE_CONV. Tensor records are byte copies of
// model tensors (sharing their quantization entries) with their own shape
// and a buffer that belongs to this record.
struct kavro_deconv_info {
  int64_t tag;
  kavro_requantize_param* requantize;  // C_out records for an int8 output
  void* conv_local_data[4];
  int32_t conv_local_size[4];
  kavro_tensor phase_weight[4];
  kavro_tensor padded_input;           // data null when no padding is needed
  kavro_tensor phase_output[4];
  int32_t pads[8];                     // batch before/after, top, bottom, left, right, row/column offset
  uint8_t via_conv;
};

// The eight padding values of the via-convolution path.
void kavroTFLite_deconv2DCalcPad(int32_t pads[8], const tflite::TransposeConvOptions* options,
                                 const kavro_tensor* output, const kavro_tensor* weight, const kavro_tensor* input);

int32_t kavroTFLite_deconv2DLayerUpdateTensor(kavro_instance* instance, const tflite::TransposeConvOptions* options,
                                              kavro_tensor* output, const kavro_tensor* output_shape,
                                              const kavro_tensor* weight, const kavro_tensor* input,
                                              const kavro_tensor* bias);
int32_t kavroTFLite_deconv2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                        const tflite::TransposeConvOptions* options, kavro_tensor* output,
                                        const kavro_tensor* output_shape, const kavro_tensor* weight,
                                        const kavro_tensor* input, const kavro_tensor* bias,
                                        kavro_process_info* process_info);
int32_t kavroTFLite_deconv2DLayer(kavro_instance* instance, const tflite::TransposeConvOptions* options,
                                  kavro_tensor* output, const kavro_tensor* output_shape, const kavro_tensor* weight,
                                  const kavro_tensor* input, const kavro_tensor* bias, void* local_data,
                                  kavro_profile_layer* profile);
int32_t kavroTFLite_deconv2DLayerDestroy(kavro_instance* instance, void** local_data);
int64_t kavroTFLite_deconv2DLayerGetLocalMemorySize(const tflite::TransposeConvOptions* options,
                                                    const kavro_tensor* output, const kavro_tensor* output_shape,
                                                    const kavro_tensor* weight, const kavro_tensor* input,
                                                    const kavro_tensor* bias, int32_t environment);
uint64_t kavroTFLite_deconv2DLayerGetSharedMemorySize(kavro_instance* instance,
                                                      const tflite::TransposeConvOptions* options,
                                                      const kavro_tensor* output, const kavro_tensor* output_shape,
                                                      const kavro_tensor* weight, const kavro_tensor* input,
                                                      const kavro_tensor* bias, int32_t environment);
uint8_t kavroTFLite_deconv2DLayerIsConvMapping(const void* local_data);
int32_t kavroTFLite_deconv2DLayerViaConvInt8(kavro_instance* instance, const tflite::TransposeConvOptions* options,
                                             int8_t* output_data, kavro_tensor* output, const int8_t* input_data,
                                             const kavro_tensor* input, const int8_t* weight_data,
                                             const kavro_tensor* weight, const int32_t* bias_data,
                                             const kavro_tensor* bias, void* local_data,
                                             kavro_profile_layer* profile);
// The scatter loop; the bias may be null (zeros). Always 0.
int32_t kavroTFLite_deconv2DLayerFloat32(const tflite::TransposeConvOptions* options, float* output_data,
                                         const kavro_tensor* output, const float* input_data,
                                         const kavro_tensor* input, const float* weight_values,
                                         const kavro_tensor* weight, const float* bias_data);

#endif
