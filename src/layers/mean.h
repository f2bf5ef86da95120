// MEAN and SUM: reductions over the dims a constant INT32 axes tensor names,
// with ReducerOptions keep_dims. MEAN hands the arithmetic to the mean
// kernels; SUM computes here (float32 sequentially, int8 requantized with
// truncation toward zero).
#ifndef KAVRO_LAYERS_MEAN_H
#define KAVRO_LAYERS_MEAN_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

int32_t kavroTFLite_meanLayerUpdateTensor(kavro_instance* instance, const tflite::ReducerOptions* options,
                                          kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* axes);
int32_t kavroTFLite_sumLayerUpdateTensor(kavro_instance* instance, const tflite::ReducerOptions* options,
                                         kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* axes);
int32_t kavroTFLite_meanLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                              const kavro_tensor* axes);
int32_t kavroTFLite_sumLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                             const kavro_tensor* axes);

// Instruction-set dispatchers of the mean kernels.
void kavroTFLite_meanLayerInt8(kavro_instance* instance, int8_t* output_data, const kavro_tensor* output,
                               const int8_t* input_data, const kavro_tensor* input, const int32_t* axes_data,
                               const kavro_tensor* axes);
void kavroTFLite_meanLayerFloat32(kavro_instance* instance, float* output_data, const kavro_tensor* output,
                                  const float* input_data, const kavro_tensor* input, const int32_t* axes_data,
                                  const kavro_tensor* axes);

#endif
