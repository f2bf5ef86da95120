// Every build of the int8 fully connected kernel. Its dispatcher is
// kavroTFLite_fullyConnectedLayerInt8 (layers/fully_connected_int8.h).
//
// kavroTFLite_fullyConnectedLayerInt8_<isa>(instance, output data, output
// view [M][U], input data, input view [M][K], weight data, weight view
// [U][K], bias data or null, bias record or null, records): writes the U
// requantization records (kavro_requantize_param, 32 bytes each, in the
// encoding of the instance's environment) into `records` on every call, then
// the M x U output codes. Returns 0; -5 with a text for views, bias lengths
// or quantization entries that do not fit together, or a ratio the
// environment cannot encode; -3 with "shared_memory_buffer memory
// insufficient" when the shared scratch is smaller than the oneMKL route
// needs (records already written, output untouched). The portable
// configuration uses no shared scratch.
#ifndef KAVRO_SIMD_FC_INT8_KERNELS_H
#define KAVRO_SIMD_FC_INT8_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"
#include "simd/simd_kernels.h"

#define KAVRO_DECLARE_FC_INT8_KERNELS(isa)                                                                          \
  int32_t kavroTFLite_fullyConnectedLayerInt8_##isa(                                                                \
      kavro_instance* instance, int8_t* output_data, const kavro_tensor* output, const int8_t* input_data,          \
      const kavro_tensor* input, const int8_t* weight_data, const kavro_tensor* weight, const int32_t* bias_data,   \
      const kavro_tensor* bias, kavro_requantize_param* records);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_FC_INT8_KERNELS)
#undef KAVRO_DECLARE_FC_INT8_KERNELS

#endif
