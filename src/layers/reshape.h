// RESHAPE, EXPAND_DIMS and SHAPE: operators that give the input's elements a
// new shape (or report the shape) without reordering them. Their shape
// inference does the real work; the runs copy bytes.
//
// A RESHAPE output may be a view of its input (in-place reuse), so its run
// copies only when the two buffers differ. RESHAPE and SHAPE take part in
// constant forwarding: when shape inference marks the output constant, the
// engine runs them once at allocation.
#ifndef KAVRO_LAYERS_RESHAPE_H
#define KAVRO_LAYERS_RESHAPE_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

// `shape` is the optional second input (null when absent); without it the
// options' new_shape gives the target.
int32_t kavroTFLite_reshapeLayerUpdateTensor(kavro_instance* instance, const tflite::ReshapeOptions* options,
                                             kavro_tensor* output, const kavro_tensor* input,
                                             const kavro_tensor* shape);
int32_t kavroTFLite_reshapeLayer(kavro_instance* instance, const tflite::ReshapeOptions* options, kavro_tensor* output,
                                 const kavro_tensor* input, const kavro_tensor* shape);

int32_t kavroTFLite_expandDimsLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                                const kavro_tensor* input, const kavro_tensor* axis);
int32_t kavroTFLite_expandDimsLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                    const kavro_tensor* axis);

int32_t kavroTFLite_shapeLayerUpdateTensor(kavro_instance* instance, const tflite::ShapeOptions* options,
                                           kavro_tensor* output, const kavro_tensor* input);
int32_t kavroTFLite_shapeLayer(kavro_instance* instance, const tflite::ShapeOptions* options, kavro_tensor* output,
                               const kavro_tensor* input);

#endif
