#include "core/tensor.h"

#include <string.h>

int32_t kavroTFLite_getTensorUnit(int32_t type) {
  switch (type) {
    case KAVRO_TYPE_FLOAT32:
    case KAVRO_TYPE_INT32:
      return 4;
    case KAVRO_TYPE_UINT8:
    case KAVRO_TYPE_BOOL:
    case KAVRO_TYPE_INT8:
      return 1;
    case KAVRO_TYPE_INT64:
      return 8;
    default:
      return 0;
  }
}

int64_t kavroTFLite_getTensorLength(const kavro_tensor* tensor) {
  // Shapes inferred from a hostile model can multiply past 64 bits. Such a
  // count comes back as one far above any the runtime accepts, yet small
  // enough that a caller may still scale it by an element size before it
  // compares.
  const int64_t kTooMany = INT64_MAX >> 8;
  int64_t n = 1;
  for (int32_t d = 0; d < tensor->rank; ++d) {
    if (__builtin_mul_overflow(n, static_cast<int64_t>(tensor->shape[d]), &n)) return kTooMany;
  }
  return n > kTooMany ? kTooMany : n < -kTooMany ? -kTooMany : n;
}

int32_t kavroTFLite_getTensorLengthPerBatch(const kavro_tensor* tensor) {
  // Wraps like the 32-bit product it is defined as, without overflow UB.
  uint32_t n = 1;
  for (int32_t d = 1; d < tensor->rank; ++d) n *= static_cast<uint32_t>(tensor->shape[d]);
  return static_cast<int32_t>(n);
}

void kavroTFLite_freeTensorBuffer(kavro_tensor* tensor, kavro_instance* instance) {
  if (tensor->data) instance->free_func(tensor->data, instance->user_data);
  tensor->data = nullptr;
  tensor->allocated_length = 0;
  tensor->constant_copied = 0;
}

void kavroTFLite_allocateTensorBuffer(kavro_tensor* tensor, kavro_instance* instance) {
  const int64_t n = kavroTFLite_getTensorLength(tensor);
  if (tensor->dsa.planned) {
    // A planned tensor or view gets its address from the plan, never the heap.
    if (instance->memory_mode == 1 && !tensor->data) tensor->data = tensor->dsa.planned_address;
    return;
  }
  if (n == tensor->allocated_length && tensor->data) return;
  if (tensor->data) kavroTFLite_freeTensorBuffer(tensor, instance);
  // Counts and bytes both stay within 31 bits, as the planner's do.
  if (n > INT32_MAX || n < 0 || n * kavroTFLite_getTensorUnit(tensor->type) > INT32_MAX) {
    tensor->data = nullptr;
    return;
  }
  tensor->allocated_length = static_cast<int32_t>(n);
  const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(kavroTFLite_getTensorUnit(tensor->type));
  // A zero-size tensor still gets a distinct buffer, so `data` tells allocated.
  tensor->data = instance->malloc_func(bytes ? bytes : 1, nullptr, instance->user_data);
  if (!tensor->data) tensor->allocated_length = 0;
  tensor->memory_type = DSA_MEMORY_EXT;
  tensor->location = DSA_MEMORY_EXT;
}

void kavroTFLite_allocateVirtualTensor(kavro_tensor* tensor, kavro_instance* /*instance*/, void* data, int32_t length,
                                       int32_t length_per_batch, int32_t memory_type, int32_t owner) {
  tensor->data = data;
  tensor->length = length;
  tensor->length_per_batch = length_per_batch;
  tensor->memory_type = memory_type;
  tensor->location = -1;
  tensor->is_virtual = 1;
  tensor->dsa.owner = owner;
  tensor->dsa.planned = 1;
}

void kavroTFLite_setWorkTensorLength(kavro_tensor* tensor) {
  // Work tensors are at most four-dimensional byte arrays; wrap-free product.
  const uint32_t per_batch = static_cast<uint32_t>(tensor->shape[1]) * static_cast<uint32_t>(tensor->shape[2]) *
                             static_cast<uint32_t>(tensor->shape[3]);
  tensor->length = static_cast<int32_t>(static_cast<uint32_t>(tensor->shape[0]) * per_batch);
  tensor->length_per_batch = static_cast<int32_t>(per_batch);
  tensor->memory_type = DSA_MEMORY_EXT;
}

void kavroTFLite_allocateWorkTensor(kavro_tensor* tensor, kavro_instance* instance) {
  int64_t n = 1;
  for (int d = 0; d < 4; ++d) n *= tensor->shape[d];
  kavroTFLite_setWorkTensorLength(tensor);
  if (n < 0 || n > INT32_MAX) {
    tensor->data = nullptr;
    return;
  }
  tensor->data = instance->malloc_func(static_cast<size_t>(n), nullptr, instance->user_data);
  if (tensor->data) instance->bytes[KAVRO_BYTES_WORK_TENSOR] += n;
}

int32_t kavroTFLite_getPadValue(const kavro_tensor* tensor, int32_t pads[8]) {
  memset(pads, 0, 8 * sizeof(int32_t));
  const int64_t n = kavroTFLite_getTensorLength(tensor);
  if (n > 8 || n < 0) return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  if (tensor->type == KAVRO_TYPE_INT32) {
    memcpy(pads, tensor->data, static_cast<size_t>(n) * sizeof(int32_t));
    return 0;
  }
  if (tensor->type == KAVRO_TYPE_INT64) {
    const int64_t* v = static_cast<const int64_t*>(tensor->data);
    for (int64_t i = 0; i < n; ++i) pads[i] = static_cast<int32_t>(static_cast<uint64_t>(v[i]) & 0xffffffffu);
    return 0;
  }
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}
