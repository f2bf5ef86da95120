// SUB: element-wise difference with broadcasting and a fused activation, in
// float32, int64 and int8. The default-environment int8 form lives here and
// spreads its rows over the worker pool when the inputs broadcast.
#ifndef KAVRO_LAYERS_SUB_H
#define KAVRO_LAYERS_SUB_H

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

int32_t kavroTFLite_subLayerUpdateTensor(kavro_instance* instance, const tflite::SubOptions* options,
                                         kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1);
int32_t kavroTFLite_subLayer(kavro_instance* instance, const tflite::SubOptions* options, kavro_tensor* out,
                             const kavro_tensor* in0, const kavro_tensor* in1);

// The 32.32 fixed-point int8 form -> 0 or -7 (activation not implied by the
// output's range). The "Workers" form takes the pool size the split is
// computed for; the plain one passes kavroTFLite_getNumThreads().
int32_t kavroTFLite_sub_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                  const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                  int32_t activation);
int32_t kavroTFLite_sub_LayerInt8Workers(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                         const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                         int32_t activation, int32_t workers);
void kavroTFLite_sub_LayerInt8_thread(void* arg);

// Dispatcher of the MMALIB-rounding SUB kernel builds.
void kavroTFLite_sub_mma_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                   const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                   int32_t activation, kavro_instance* instance, int32_t* status);

#endif
