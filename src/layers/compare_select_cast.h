// The comparison operators (EQUAL, GREATER, LESS: a bool per element, with
// broadcasting), SELECT and SELECT_V2 (elements taken from x or y by a bool
// condition, copied bit for bit) and CAST (a type conversion per element).
#ifndef KAVRO_LAYERS_COMPARE_SELECT_CAST_H
#define KAVRO_LAYERS_COMPARE_SELECT_CAST_H

#include "core/kavro_tflite_internal.h"

int32_t kavroTFLite_equalLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                           const kavro_tensor* in1);
int32_t kavroTFLite_equalLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                               const kavro_tensor* in1);
int32_t kavroTFLite_greaterLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                             const kavro_tensor* in1);
int32_t kavroTFLite_greaterLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                 const kavro_tensor* in1);
int32_t kavroTFLite_lessLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                          const kavro_tensor* in1);
int32_t kavroTFLite_lessLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                              const kavro_tensor* in1);

int32_t kavroTFLite_selectLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* cond,
                                            const kavro_tensor* x, const kavro_tensor* y);
int32_t kavroTFLite_selectV2LayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* cond,
                                              const kavro_tensor* x, const kavro_tensor* y);
int32_t kavroTFLite_selectLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* cond,
                                const kavro_tensor* x, const kavro_tensor* y);

int32_t kavroTFLite_castLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in);
int32_t kavroTFLite_castLayerCreate(kavro_instance* instance, const kavro_tensor* in, const kavro_tensor* out,
                                    void** local_data, int32_t* local_size);
int32_t kavroTFLite_castLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in, void* local_data);
int32_t kavroTFLite_castLayerDestroy(kavro_instance* instance, void** local_data);
int32_t kavroTFLite_castLayerGetLocalMemorySize(const kavro_tensor* tensor);

// float32 to int32 and int64, truncated towards zero; NaN and values beyond
// the type's range give its lowest value.
int32_t kavroTFLite_castFloatToInt32(float v);
int64_t kavroTFLite_castFloatToInt64(float v);

#endif
