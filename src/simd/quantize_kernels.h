// The quantize kernel: QUANTIZE, DEQUANTIZE and int8/uint8 requantization,
// one build per instruction-set level.
#ifndef KAVRO_SIMD_QUANTIZE_KERNELS_H
#define KAVRO_SIMD_QUANTIZE_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/simd_kernels.h"

// (instance (for the error text; may be null), output, input, local data (not
// used)) -> 0, -5 or -6. Converts by the two tensors' types. The WithThreads
// form cuts a large float32 input for `threads` threads (the plain one for
// the pool's); the codes are the same for every count.
#define KAVRO_DECLARE_QUANTIZE_KERNELS(isa)                                                    \
  int32_t kavroTFLite_quantizeLayer_##isa(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in, \
                                          void* local_data);                                              \
  int32_t kavroTFLite_quantizeLayerWithThreads_##isa(kavro_instance* instance, kavro_tensor* out,                 \
                                                     const kavro_tensor* in, void* local_data, int32_t threads);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_QUANTIZE_KERNELS)
#undef KAVRO_DECLARE_QUANTIZE_KERNELS

#endif
