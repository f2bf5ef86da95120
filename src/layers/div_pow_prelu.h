// DIV (float32, with broadcasting and a fused activation), POW (float32 with
// broadcasting; int8 through a 65,536-entry table of code pairs, also serving
// the fused DEQUANTIZE, DEQUANTIZE, (EXP), POW, QUANTIZE chain) and PRELU
// (per-element slope for negative inputs, float32 and int8).
#ifndef KAVRO_LAYERS_DIV_POW_PRELU_H
#define KAVRO_LAYERS_DIV_POW_PRELU_H

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

#define KAVRO_POW_TABLE_SIZE 65536

int32_t kavroTFLite_divLayerUpdateTensor(kavro_instance* instance, const tflite::DivOptions* options,
                                         kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1);
int32_t kavroTFLite_divLayer(kavro_instance* instance, const tflite::DivOptions* options, kavro_tensor* out,
                             const kavro_tensor* in0, const kavro_tensor* in1);

int32_t kavroTFLite_powLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* base,
                                         const kavro_tensor* exponent);
int32_t kavroTFLite_powLayerCreate(kavro_instance* instance, const kavro_tensor* base, const kavro_tensor* exponent,
                                   const kavro_tensor* out, void** local_data, int32_t* local_size,
                                   uint8_t exponent_has_exp);
int32_t kavroTFLite_powLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* base,
                             const kavro_tensor* exponent, void* local_data);
int32_t kavroTFLite_powLayerDestroy(kavro_instance* instance, void** local_data);

int32_t kavroTFLite_preluLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,
                                           const kavro_tensor* alpha);
int32_t kavroTFLite_preluLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,
                               const kavro_tensor* alpha);
// The int8 form, with the pool's worker count or a given one.
int32_t kavroTFLite_prelu_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in_data,
                                    const kavro_tensor* in, const int8_t* alpha_data, const kavro_tensor* alpha);
int32_t kavroTFLite_prelu_LayerInt8Workers(int8_t* out_data, const kavro_tensor* out, const int8_t* in_data,
                                           const kavro_tensor* in, const int8_t* alpha_data,
                                           const kavro_tensor* alpha, int32_t workers);
void kavroTFLite_prelu_LayerInt8_thread(void* arg);

#endif
