// Every build of the MEAN kernels. The dispatchers (unsuffixed names) belong
// to the MEAN operator.
#ifndef KAVRO_SIMD_MEAN_KERNELS_H
#define KAVRO_SIMD_MEAN_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/simd_kernels.h"

// Declares an int8 and a float32 mean entry for one instruction-set suffix, alike except for their
// element type. The reduction axes arrive as int32 data with their own tensor record, separate
// from the input. Both return void and have no status parameter, so the signature gives a caller
// no direct error code to test.
#define KAVRO_DECLARE_MEAN_KERNELS(isa)                                                                       \
  void kavroTFLite_meanLayerInt8_##isa(kavro_instance* instance, int8_t* output_data, const kavro_tensor* output, \
                                       const int8_t* input_data, const kavro_tensor* input,                     \
                                       const int32_t* axes_data, const kavro_tensor* axes);                     \
  void kavroTFLite_meanLayerFloat32_##isa(kavro_instance* instance, float* output_data,                         \
                                          const kavro_tensor* output, const float* input_data,                  \
                                          const kavro_tensor* input, const int32_t* axes_data,                  \
                                          const kavro_tensor* axes);
// Changing a signature in the macro changes it for every suffix in the list, so the definitions
// and callers of all builds must change together.
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_MEAN_KERNELS)
#undef KAVRO_DECLARE_MEAN_KERNELS

#endif
