// QUANTIZE and DEQUANTIZE: one family for both codes; the two tensors' types
// decide the direction of the conversion.
#ifndef KAVRO_LAYERS_QUANTIZE_H
#define KAVRO_LAYERS_QUANTIZE_H

#include "core/kavro_tflite_internal.h"

int32_t kavroTFLite_quantizeLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in);
int32_t kavroTFLite_quantizeLayerCreate(kavro_instance* instance, const kavro_tensor* in, const kavro_tensor* out,
                                        void** local_data, int32_t* local_data_size);
// The run member is at once the dispatcher of the quantize kernel builds.
int32_t kavroTFLite_quantizeLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,
                                  void* local_data);
int32_t kavroTFLite_quantizeLayerDestroy(kavro_instance* instance, void** local_data);

#endif
