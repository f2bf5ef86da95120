// CONCATENATION: joins any number of inputs along one axis. The run keeps a
// table of the inputs' data pointers, lengths and offsets in the instance's
// shared scratch, 16 bytes per input, which the engine reserves.
#ifndef KAVRO_LAYERS_CONCATENATION_H
#define KAVRO_LAYERS_CONCATENATION_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

typedef flatbuffers::Vector<int32_t> kavro_concat_inputs;

#define KAVRO_CONCAT_SHARED_PER_INPUT 16

int32_t kavroTFLite_concatenationLayerUpdateTensor(kavro_instance* instance,
                                                   const tflite::ConcatenationOptions* options,
                                                   kavro_tensor* output, const kavro_concat_inputs* inputs);
int32_t kavroTFLite_concatenationLayer(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                       kavro_tensor* output, const kavro_concat_inputs* inputs);
// Shared scratch the run needs for `input_count` inputs.
uint64_t kavroTFLite_concatenationLayerGetSharedMemorySize(int32_t input_count);

// The copy of one element type: for every outer step, each input's slice in
// turn. `data` holds the inputs' data pointers in input order.
void kavroTFLite_concatenationLayerFloat32(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                           float* output_data, const kavro_tensor* output, int32_t count,
                                           const void* const* data, const kavro_concat_inputs* inputs);
void kavroTFLite_concatenationLayerInt64(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                         int64_t* output_data, const kavro_tensor* output, int32_t count,
                                         const void* const* data, const kavro_concat_inputs* inputs);
void kavroTFLite_concatenationLayerBool(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                        uint8_t* output_data, const kavro_tensor* output, int32_t count,
                                        const void* const* data, const kavro_concat_inputs* inputs);
int32_t kavroTFLite_concatenationLayerInt8(kavro_instance* instance, const tflite::ConcatenationOptions* options,
                                           int8_t* output_data, const kavro_tensor* output, int32_t count,
                                           const void* const* data, const kavro_concat_inputs* inputs);

#endif
