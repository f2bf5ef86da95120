// MAX_POOL_2D over channel-last tensors, FLOAT32 and INT8. Its window
// geometry and shape inference are those of AVERAGE_POOL_2D; it has no local
// data and needs no shared scratch.
#ifndef KAVRO_LAYERS_MAX_POOL_H
#define KAVRO_LAYERS_MAX_POOL_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"
#include "simd/pool_int8_kernels.h"

int32_t kavroTFLite_maxPool2DLayerUpdateTensor(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                               kavro_tensor* output, const kavro_tensor* input);
int32_t kavroTFLite_maxPool2DLayer(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                   kavro_tensor* output, const kavro_tensor* input);

// Instruction-set dispatchers of the int8 kernels.
void kavroTFLite_maxPool2DSameLayerInt8(kavro_instance* instance, const kavro_pool_param* param, int8_t* output_data,
                                        const kavro_tensor* output, const int8_t* input_data,
                                        const kavro_tensor* input, int32_t* status);
void kavroTFLite_maxPool2DValidLayerInt8(kavro_instance* instance, const kavro_pool_param* param, int8_t* output_data,
                                         const kavro_tensor* output, const int8_t* input_data,
                                         const kavro_tensor* input, int32_t* status);

#endif
