// The fused LAYER_NORM operator: normalises the last axis of an int8 tensor
// (mean, variance, reciprocal square root with an epsilon) and optionally
// scales and shifts it by gamma and beta. The graph engine runs it for a
// recognised chain of builtin operators; it has no create member, no local
// data and no shape inference of its own.
#ifndef KAVRO_LAYERS_LAYER_NORM_H
#define KAVRO_LAYERS_LAYER_NORM_H

#include "core/kavro_tflite_internal.h"

// Shared scratch: the row means followed by the row variances, as floats.
uint64_t kavroTFLite_layernormLayerGetSharedMemorySize(kavro_instance* instance, const kavro_tensor* output,
                                                       int32_t environment);

// gamma and beta may be null; they are applied only when both are given.
int32_t kavroTFLite_layernormLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                   const kavro_tensor* gamma, const kavro_tensor* beta, void* local_data,
                                   float epsilon);

#endif
