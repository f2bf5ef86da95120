/*
 * Hands one int8 fully connected call to the kernel build that KAVRO_ISA_DISPATCH picks for the
 * instance and returns that build's status unchanged. Nothing is validated here, so tensors and
 * records reach the kernel exactly as the caller passed them.
 */
#include "layers/fully_connected_int8.h"

#include "simd/fc_int8_kernels.h"

int32_t kavroTFLite_fullyConnectedLayerInt8(kavro_instance* instance, int8_t* output_data, const kavro_tensor* output,
                                            const int8_t* input_data, const kavro_tensor* input,
                                            const int8_t* weight_data, const kavro_tensor* weight,
                                            const int32_t* bias_data, const kavro_tensor* bias,
                                            kavro_requantize_param* records) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_fullyConnectedLayerInt8, instance, output_data, output, input_data,
                            input, weight_data, weight, bias_data, bias, records);
}
