// SQUARED_DIFFERENCE: (in0 - in1)^2 element by element with broadcasting, in
// float32 and int8; no fused activation, no local data.
#ifndef KAVRO_LAYERS_SQUARED_DIFFERENCE_H
#define KAVRO_LAYERS_SQUARED_DIFFERENCE_H

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

// Sets the shape of out from the broadcast of in0 and in1 and reads no element data. A nonzero
// return is an error status. The options are not read and may be null.
int32_t kavroTFLite_squaredDifferenceLayerUpdateTensor(kavro_instance* instance,
                                                       const tflite::SquaredDifferenceOptions* options,
                                                       kavro_tensor* out, const kavro_tensor* in0,
                                                       const kavro_tensor* in1);
// Runs the operator on tensors whose shapes are already set, and returns 0 or an error status.
// Output types other than int8 and float32 are refused with an error text set on the instance.
int32_t kavroTFLite_squaredDifferenceLayer(kavro_instance* instance, const tflite::SquaredDifferenceOptions* options,
                                           kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1);

// Dispatchers of the int8 kernel builds (32.32 fixed point, MMALIB rounding).
int32_t kavroTFLite_squared_difference_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                                 const kavro_tensor* in0, const int8_t* in1_data,
                                                 const kavro_tensor* in1, int32_t activation,
                                                 kavro_instance* instance);
// The data pointers are passed beside the tensors that describe them. The layer passes 0 for
// activation in both variants.
int32_t kavroTFLite_squared_difference_mma_LayerInt8(int8_t* out_data, const kavro_tensor* out,
                                                     const int8_t* in0_data, const kavro_tensor* in0,
                                                     const int8_t* in1_data, const kavro_tensor* in1,
                                                     int32_t activation, kavro_instance* instance);

#endif
