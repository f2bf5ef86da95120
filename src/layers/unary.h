// The one-input maths and activation operators: ABS, COS, EXP, FLOOR,
// LOGISTIC, RSQRT, SIN and SQRT (float32 element by element, int8 through a
// 256-entry table built at create), RELU, LEAKY_RELU, GELU and the fused
// int8 SiLU (LOGISTIC then MUL), which look their int8 results up the same way.
#ifndef KAVRO_LAYERS_UNARY_H
#define KAVRO_LAYERS_UNARY_H

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

// Bytes of an int8 table (entry k for input code k - 128).
#define KAVRO_UNARY_TABLE_SIZE 256

// 256 for an INT8 tensor, else 0.
int32_t kavroTFLite_activationLayerGetLocalMemorySize(const kavro_tensor* tensor);

#define KAVRO_DECLARE_TABLE_OPERATOR(op)                                                                   \
  int32_t kavroTFLite_##op##LayerUpdateTensor(kavro_instance* instance, kavro_tensor* out,                \
                                               const kavro_tensor* in);                                    \
  int32_t kavroTFLite_##op##LayerCreate(kavro_instance* instance, const kavro_tensor* in,                 \
                                         const kavro_tensor* out, void** local_data, int32_t* local_size); \
  int32_t kavroTFLite_##op##Layer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,     \
                                   void* local_data);                                                       \
  int32_t kavroTFLite_##op##LayerDestroy(kavro_instance* instance, void** local_data);
KAVRO_DECLARE_TABLE_OPERATOR(abs)
KAVRO_DECLARE_TABLE_OPERATOR(cos)
KAVRO_DECLARE_TABLE_OPERATOR(exp)
KAVRO_DECLARE_TABLE_OPERATOR(floor)
KAVRO_DECLARE_TABLE_OPERATOR(logistic)
KAVRO_DECLARE_TABLE_OPERATOR(rsqrt)
KAVRO_DECLARE_TABLE_OPERATOR(sin)
KAVRO_DECLARE_TABLE_OPERATOR(sqrt)
#undef KAVRO_DECLARE_TABLE_OPERATOR

// RELU: no local data; the int8 factors are taken per run.
int32_t kavroTFLite_reluLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in);
int32_t kavroTFLite_reluLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in);

int32_t kavroTFLite_leakyReluLayerUpdateTensor(kavro_instance* instance, const tflite::LeakyReluOptions* options,
                                               kavro_tensor* out, const kavro_tensor* in);
int32_t kavroTFLite_leakyReluLayerCreate(kavro_instance* instance, const tflite::LeakyReluOptions* options,
                                         const kavro_tensor* in, const kavro_tensor* out, void** local_data,
                                         int32_t* local_size);
int32_t kavroTFLite_leakyReluLayer(kavro_instance* instance, const tflite::LeakyReluOptions* options,
                                   kavro_tensor* out, const kavro_tensor* in, void* local_data);
int32_t kavroTFLite_leakyReluLayerDestroy(kavro_instance* instance, void** local_data);

int32_t kavroTFLite_geluLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in);
int32_t kavroTFLite_geluLayerCreate(kavro_instance* instance, const tflite::GeluOptions* options,
                                    const kavro_tensor* in, const kavro_tensor* out, void** local_data,
                                    int32_t* local_size);
int32_t kavroTFLite_geluLayer(kavro_instance* instance, const tflite::GeluOptions* options, kavro_tensor* out,
                              const kavro_tensor* in, void* local_data);
int32_t kavroTFLite_geluLayerDestroy(kavro_instance* instance, void** local_data);

// Dispatchers of the float32 GELU kernel builds.
int32_t kavroTFLite_gelu_LayerFloat32(float* out, const float* in, int32_t count, kavro_instance* instance);
int32_t kavroTFLite_gelu_approximate_LayerFloat32(float* out, const float* in, int32_t count,
                                                  kavro_instance* instance);

// The fused SiLU in MUL's place: x is MUL's input 0 (LOGISTIC's input), y its
// input 1 (LOGISTIC's output, which holds no data), out MUL's output.
int32_t kavroTFLite_siluLayerCreate(kavro_instance* instance, const kavro_tensor* x, const kavro_tensor* y,
                                    const kavro_tensor* out, void** local_data, int32_t* local_size);
int32_t kavroTFLite_siluLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* x,
                              const kavro_tensor* y, void* local_data);
int32_t kavroTFLite_siluLayerDestroy(kavro_instance* instance, void** local_data);

// The environment-3 SiLU requantization: the multiplier M (at most 32767
// where the ratio allows) and its shift for a real factor m.
void kavroTFLite_siluMmaMultiplier(double m, int64_t* multiplier, int32_t* shift);

#endif
