// MUL: element-wise product with broadcasting and a fused activation, in
// float32, int32 and int8. Its output is constant, and computed once during
// shape inference, when both inputs are constant.
#ifndef KAVRO_LAYERS_MUL_H
#define KAVRO_LAYERS_MUL_H

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

int32_t kavroTFLite_mulLayerUpdateTensor(kavro_instance* instance, const tflite::MulOptions* options,
                                         kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1);
int32_t kavroTFLite_mulLayer(kavro_instance* instance, const tflite::MulOptions* options, kavro_tensor* out,
                             const kavro_tensor* in0, const kavro_tensor* in1);

// Dispatchers of the kernel builds. The float32 one alone takes the instance,
// last, for the feature word only.
int32_t kavroTFLite_mul_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                  const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                  int32_t activation, kavro_instance* instance);
int32_t kavroTFLite_mul_mma_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                      const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                      int32_t activation, kavro_instance* instance);
int32_t kavroTFLite_mul_LayerFloat32(float* out_data, const kavro_tensor* out, const float* in0_data,
                                     const kavro_tensor* in0, const float* in1_data, const kavro_tensor* in1,
                                     int32_t activation, kavro_instance* instance);

#endif
