// SOFTMAX over the last axis, FLOAT32 through the float kernel and INT8 in
// integer arithmetic from a table of fixed-point exponentials built at create.
// The options' beta scales the input (softmax(beta x row)); the int8 output
// quantization is fixed at zero point -128 and scale 1/256.
#ifndef KAVRO_LAYERS_SOFTMAX_H
#define KAVRO_LAYERS_SOFTMAX_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

// Bytes of the int8 local data: 64 factors exp(-2^(i-32)) and 256 values
// exp(-k x beta x input scale), all int64 in 32.32 fixed point.
#define KAVRO_SOFTMAX_LOCAL_SIZE 2560

// The beta of the options. A missing table reads as the schema's defaults, so
// beta 0 (every element of a row gets the same weight), as the format's own
// interpreter reads it.
float kavroTFLite_softmaxBeta(const tflite::SoftmaxOptions* options);

int32_t kavroTFLite_softmaxLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input);
int32_t kavroTFLite_softmaxLayerCreate(kavro_instance* instance, const tflite::SoftmaxOptions* options,
                                       const kavro_tensor* input, const kavro_tensor* output, void** local_data,
                                       int32_t* local_size);
int32_t kavroTFLite_softmaxLayer(kavro_instance* instance, const tflite::SoftmaxOptions* options,
                                 kavro_tensor* output, const kavro_tensor* input, const void* local_data);
int32_t kavroTFLite_softmaxLayerDestroy(kavro_instance* instance, void** local_data);
int32_t kavroTFLite_softmaxLayerGetLocalMemorySize(const kavro_tensor* tensor);

// Instruction-set dispatcher of the float kernel.
int32_t kavroTFLite_softmax_LayerFloat32(kavro_instance* instance, float* output_data, const kavro_tensor* output,
                                         const float* input_data, const kavro_tensor* input, float beta);

#endif
