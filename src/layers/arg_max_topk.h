// ARG_MAX and TOPK_V2: per-slice selection of the largest elements of int8
// and float32 tensors, steered by a constant int32 axis or k.
#ifndef KAVRO_LAYERS_ARG_MAX_TOPK_H
#define KAVRO_LAYERS_ARG_MAX_TOPK_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

// Declares two selection operators, each with an UpdateTensor step and a layer call that take the
// same operands in the same order. Outputs are passed as writable tensors, while the input and the
// axis or k are const. Top-k adds one kernel per element type and a size query over the same
// tensors.
int32_t kavroTFLite_argMaxLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                            const kavro_tensor* axis);
int32_t kavroTFLite_argMaxLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                const kavro_tensor* axis);

int32_t kavroTFLite_topKV2LayerUpdateTensor(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices,
                                            const kavro_tensor* input, const kavro_tensor* k);
int32_t kavroTFLite_topKV2Layer(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices,
                                const kavro_tensor* input, const kavro_tensor* k);
// rows is not an argument of kavroTFLite_topKV2Layer, so whoever calls this kernel has to supply
// that count, in 64 bits.
int32_t kavroTFLite_topKV2Layer_Int8(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices,
                                     const kavro_tensor* input, const kavro_tensor* k, int64_t rows);
int32_t kavroTFLite_topKV2Layer_Float(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices,
                                      const kavro_tensor* input, const kavro_tensor* k, int64_t rows);
// The result is an unsigned 64-bit size, not the int32_t the other functions here return, so it
// cannot be tested as theirs is.
uint64_t kavroTFLite_topKV2LayerGetSharedMemorySize(kavro_instance* instance, const kavro_tensor* values,
                                                    const kavro_tensor* indices, const kavro_tensor* input,
                                                    const kavro_tensor* k);

#endif
