// FULLY_CONNECTED: out = in . W^T + bias with an optional fused activation,
// every operand seen as a 2-D matrix. Float32 goes to the BLAS provider's
// sgemv; int8 to the int8 fully connected kernel. The engine also runs a
// CONV_2D that its fusion converted through these members.
#ifndef KAVRO_LAYERS_FULLY_CONNECTED_H
#define KAVRO_LAYERS_FULLY_CONNECTED_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

// `op` is the operator whose options the members read: FullyConnectedOptions,
// or the Conv2DOptions of a converted CONV_2D (only its activation). An
// options table of another type, or none, reads as the schema defaults.

// A copy of `tensor` with rank 2: [product of all dimensions but the last,
// last dimension] (1 for rank 0 or 1), dimensions 2 and 3 set to 1.
void kavroTFLite_fullyConnectedConvertToDim2(kavro_tensor* view, const kavro_tensor* tensor);

// The input as the product reads it: its 2-D view when the last dimension is
// the weights' input size K, else [element count / K, K] (the format's
// flattening; shape inference accepts it only when K divides the count).
void kavroTFLite_fullyConnectedInputToDim2(kavro_tensor* view, const kavro_tensor* input, const kavro_tensor* weights);

int32_t kavroTFLite_fullyConnectedLayerUpdateTensor(kavro_instance* instance, const tflite::Operator* op,
                                                    kavro_tensor* output, const kavro_tensor* input,
                                                    const kavro_tensor* weights, const kavro_tensor* bias);
int64_t kavroTFLite_fullyConnectedLayerGetLocalMemorySize(const kavro_tensor* output, const kavro_tensor* input,
                                                          const kavro_tensor* weights, const kavro_tensor* bias,
                                                          int32_t environment, uint32_t flags);
int32_t kavroTFLite_fullyConnectedLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                              kavro_tensor* output, const kavro_tensor* input,
                                              const kavro_tensor* weights, const kavro_tensor* bias,
                                              kavro_profile_create* profile, kavro_process_info* process_info);
int32_t kavroTFLite_fullyConnectedLayer(kavro_instance* instance, const tflite::Operator* op, kavro_tensor* output,
                                        const kavro_tensor* input, const kavro_tensor* weights,
                                        const kavro_tensor* bias, void* local_data, kavro_profile_layer* profile,
                                        void* work, int32_t work_size);
int32_t kavroTFLite_fullyConnectedLayerDestroy(kavro_instance* instance, void** local_data);
uint64_t kavroTFLite_fullyConnectedLayerGetSharedMemorySize(kavro_instance* instance, const kavro_tensor* output,
                                                            const kavro_tensor* input, const kavro_tensor* weights,
                                                            const kavro_tensor* bias, int32_t environment);

#endif
