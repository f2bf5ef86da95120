// ADD: element-wise sum with broadcasting and a fused activation, in float32,
// int32, int64 and int8. Its local data is always the add-as-convolution
// record (layers/add_conv.h), which says whether it runs on the convolution
// kernels.
#ifndef KAVRO_LAYERS_ADD_H
#define KAVRO_LAYERS_ADD_H

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

int32_t kavroTFLite_addLayerUpdateTensor(kavro_instance* instance, const tflite::AddOptions* options,
                                         kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1);
int32_t kavroTFLite_addLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_data_size,
                                   kavro_tensor* out, kavro_tensor* in0, kavro_tensor* in1,
                                   kavro_process_info* process_info, uint8_t prefer_channel_last);
int32_t kavroTFLite_addLayer(kavro_instance* instance, const tflite::AddOptions* options, kavro_tensor* out,
                             const kavro_tensor* in0, const kavro_tensor* in1, kavro_profile_layer* profile,
                             void* local_data);
int32_t kavroTFLite_addLayerDestroy(kavro_instance* instance, void** local_data);
uint64_t kavroTFLite_addLayerGetSharedMemorySize(kavro_instance* instance, const kavro_tensor* out,
                                                 const kavro_tensor* in0, const kavro_tensor* in1,
                                                 int32_t environment, const void* local_data);
bool kavroTFLite_addLayerIsConvMapping(const void* local_data);

// Dispatchers of the int8 ADD kernel builds: 32.32 fixed point, and MMALIB
// rounding (status through the last argument).
int32_t kavroTFLite_add_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                  const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                  int32_t activation, kavro_instance* instance);
void kavroTFLite_add_mma_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                   const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                   int32_t activation, kavro_instance* instance, int32_t* status);

#endif
