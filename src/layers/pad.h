// PAD and PADV2: surround a tensor of rank 0 to 4 with a constant border
// whose widths come from a constant paddings tensor of shape (rank, 2). PADV2
// also names the border value; PAD fills with 0.0 (float) or the input's zero
// point (int8).
#ifndef KAVRO_LAYERS_PAD_H
#define KAVRO_LAYERS_PAD_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

int32_t kavroTFLite_padLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                         const kavro_tensor* paddings);
// `constant_value` is PADV2's third input, null for PAD.
int32_t kavroTFLite_padLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                             const kavro_tensor* paddings, const kavro_tensor* constant_value);

#endif
