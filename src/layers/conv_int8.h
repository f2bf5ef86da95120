// The instruction-set dispatchers of the int8 convolution, depthwise
// convolution and transposed-convolution kernels, and the choice of the
// integer-product route that the convolution workers make.
//
// Each dispatcher has the parameters of its kernel entry and calls the build
// the instance's CPU feature word selects, on every call (simd/simd_kernels.h).
#ifndef KAVRO_LAYERS_CONV_INT8_H
#define KAVRO_LAYERS_CONV_INT8_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"
#include "schema/model_reader.h"

// 1 when the VNNI builds may hand their products to the provider's
// cblas_gemm_s8u8s32: the provider has integer GEMMs and its u8 x s8 product
// came back exact on this CPU when probed (once per process) with operands
// whose pairs of products leave the int16 range. Without VNNI instructions a
// provider may form such pairs with a saturating 16-bit add; the VNNI builds
// then take the own int8 GEMM, which is exact by construction.
int32_t kavroTFLite_convInt8UseS8U8(void);

// The probe behind it: the provider's u8 x s8 GEMM against exact sums, on a
// few shapes. 0 without an integer GEMM in the provider.
int32_t kavroTFLite_convInt8ProbeS8U8(void);

// For tests: 0 makes the VNNI builds take the own int8 GEMM whatever the
// probe says, -1 (the default) restores the probe's choice. Process-wide.
void kavroTFLite_convInt8SetS8U8Override(int32_t mode);

#define KAVRO_CONV_INT8_PARAMS                                                                                     \
  kavro_instance *instance, const kavro_conv_param *param, int8_t *output_data, const kavro_tensor *output,         \
      const int8_t *input_data, const kavro_tensor *input, const int8_t *weight_data, const kavro_tensor *weight,  \
      const int32_t *bias_data, const kavro_tensor *bias, const kavro_requantize_param *requantize,                \
      const int32_t *pad_values
int32_t kavroTFLite_conv2DSameLayerInt8_S1D1(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_conv2DSameLayerInt8_S2D1(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_conv2DSameLayerInt8_S1D2(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_conv2DSameLayerInt8_Base(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_conv2DValidLayerInt8_S1D1(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_conv2DValidLayerInt8_S2D1(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_conv2DValidLayerInt8_S1D2(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_conv2DValidLayerInt8_Base(KAVRO_CONV_INT8_PARAMS);

int32_t kavroTFLite_depthwiseConv2DSameLayerInt8_S1D1(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_depthwiseConv2DSameLayerInt8_S2D1(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_depthwiseConv2DSameLayerInt8_S1D2(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_depthwiseConv2DSameLayerInt8_Base(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_depthwiseConv2DValidLayerInt8_S1D1(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_depthwiseConv2DValidLayerInt8_S2D1(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_depthwiseConv2DValidLayerInt8_S1D2(KAVRO_CONV_INT8_PARAMS);
int32_t kavroTFLite_depthwiseConv2DValidLayerInt8_Base(KAVRO_CONV_INT8_PARAMS);

#undef KAVRO_CONV_INT8_PARAMS

int32_t kavroTFLite_deconv2DLayerInt8(kavro_instance* instance, const tflite::TransposeConvOptions* options,
                                      int8_t* output_data, const kavro_tensor* output, const int8_t* input_data,
                                      const kavro_tensor* input, const int8_t* weight_data,
                                      const kavro_tensor* weight, const int32_t* bias_data, const kavro_tensor* bias,
                                      const kavro_requantize_param* requantize);

#endif
