// The instruction-set dispatcher of the int8 fully connected kernel, which
// the FULLY_CONNECTED run member calls with its two-dimensional views.
#ifndef KAVRO_LAYERS_FULLY_CONNECTED_INT8_H
#define KAVRO_LAYERS_FULLY_CONNECTED_INT8_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"

// Same parameters and results as kavroTFLite_fullyConnectedLayerInt8_<isa>
// (simd/fc_int8_kernels.h); the build follows the instance's feature word.
int32_t kavroTFLite_fullyConnectedLayerInt8(kavro_instance* instance, int8_t* output_data, const kavro_tensor* output,
                                            const int8_t* input_data, const kavro_tensor* input,
                                            const int8_t* weight_data, const kavro_tensor* weight,
                                            const int32_t* bias_data, const kavro_tensor* bias,
                                            kavro_requantize_param* records);

#endif
