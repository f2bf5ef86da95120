// MAXIMUM and MINIMUM: the larger or smaller of two values with broadcasting,
// in float32 and int8. The int8 form compares codes, so the three tensors must
// share one scale and zero point.
#ifndef KAVRO_LAYERS_MAXIMUM_MINIMUM_H
#define KAVRO_LAYERS_MAXIMUM_MINIMUM_H

#include "core/kavro_tflite_internal.h"

int32_t kavroTFLite_maximumLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                             const kavro_tensor* in1);
int32_t kavroTFLite_minimumLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                             const kavro_tensor* in1);
int32_t kavroTFLite_maximumLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                 const kavro_tensor* in1);
int32_t kavroTFLite_minimumLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                 const kavro_tensor* in1);

// Dispatchers of the int8 kernel builds; the status comes back through the
// last argument.
void kavroTFLite_maximum_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                   const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                   int32_t activation, kavro_instance* instance, int32_t* status);
void kavroTFLite_minimum_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                   const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                   int32_t activation, kavro_instance* instance, int32_t* status);

#endif
