// Constants of a fused group read from its members.
#ifndef KAVRO_ENGINE_TRANSFORMER_PARAMS_H
#define KAVRO_ENGINE_TRANSFORMER_PARAMS_H

#include "engine/dispatch.h"

// Element 0 of the constant second input of operator i, as float (int8
// dequantized with its first quantization entry).
int32_t kavroTFLite_fusedSelfAttentionMulParamGet(kavro_instance* instance, float* value,
                                                  const tflite::Model* model, int32_t i, kavro_tensor* tensors);

#endif
