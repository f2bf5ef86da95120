// Small functions on tensor records that every part of the runtime uses.
#ifndef KAVRO_TENSOR_H
#define KAVRO_TENSOR_H

#include "core/kavro_tflite_internal.h"

// Bytes per element of a tensor type code; 0 for types without a fixed size
// here (FLOAT16, STRING, INT16, COMPLEX64 and unknown codes).
int32_t kavroTFLite_getTensorUnit(int32_t type);

// Element count in 64 bits (1 for rank 0), and the count per batch entry.
int64_t kavroTFLite_getTensorLength(const kavro_tensor* tensor);
int32_t kavroTFLite_getTensorLengthPerBatch(const kavro_tensor* tensor);

void kavroTFLite_freeTensorBuffer(kavro_tensor* tensor, kavro_instance* instance);
// Gives the tensor its own heap buffer unless it is a view or planned; callers
// test `data` (null: out of memory or more than INT32_MAX elements).
void kavroTFLite_allocateTensorBuffer(kavro_tensor* tensor, kavro_instance* instance);
void kavroTFLite_allocateVirtualTensor(kavro_tensor* tensor, kavro_instance* instance, void* data, int32_t length,
                                       int32_t length_per_batch, int32_t memory_type, int32_t owner);
void kavroTFLite_allocateWorkTensor(kavro_tensor* tensor, kavro_instance* instance);
void kavroTFLite_setWorkTensorLength(kavro_tensor* tensor);
int32_t kavroTFLite_getPadValue(const kavro_tensor* tensor, int32_t pads[8]);

#endif
