// The custom operator "FlexRelu6": RELU6 on int64 tensors.
#ifndef KAVRO_LAYERS_FLEX_RELU6_H
#define KAVRO_LAYERS_FLEX_RELU6_H

#include "core/kavro_tflite_internal.h"

int32_t kavroTFLite_flexRelu6LayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in);
int32_t kavroTFLite_flexRelu6Layer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in);

#endif
