// Small checks shared by the pooling, softmax, reduction and data-movement
// operators: the quantization entries of int8 operands, and reading the
// values of the small constant tensors (axes, shapes, paddings) that steer
// their shape inference.
#ifndef KAVRO_LAYERS_CNN_UTIL_H
#define KAVRO_LAYERS_CNN_UTIL_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

// 0 when the tensor carries a first quantization entry with a positive,
// finite scale and, for an INT8 tensor, a zero point in the int8 range;
// otherwise writes the text and returns -6 (no entry) or -5.
// Every int8 path reads entry 0 of its operands, so it checks them first.
int32_t kavroTFLite_cnnRequireQuantization(kavro_instance* instance, const kavro_tensor* tensor);

// 1 when both tensors carry a first entry and the two agree in scale
// (compared as floats, a NaN never agrees) and zero point.
int32_t kavroTFLite_cnnSameQuantization(const kavro_tensor* a, const kavro_tensor* b);

// Value i of an INT32 or INT64 tensor as int64 (0 for other types or an
// index past the data). Callers check the type and count first.
int64_t kavroTFLite_cnnIndexValue(const kavro_tensor* tensor, int64_t i);

// Whether shape inference can read the values of a parameter tensor: it is a
// constant with data, or it holds no values at all (converters write empty
// constants without data, and they need none).
int32_t kavroTFLite_cnnKnownValues(const kavro_tensor* tensor);

// Number of values a constant parameter tensor holds (its element count),
// or -1 when it has no data to read them from.
int64_t kavroTFLite_cnnValueCount(const kavro_tensor* tensor);

#endif
