// CONV_2D and DEPTHWISE_CONV_2D: shape inference, the per-channel
// requantization table of the int8 forms, the run members that pick the
// float32 routines or the int8 kernels, the scratch sizes, and the float32
// convolution routines themselves (im2col and the BLAS provider's sgemm).
#ifndef KAVRO_LAYERS_CONVOLUTION_H
#define KAVRO_LAYERS_CONVOLUTION_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution_geometry.h"

// Requantization of one output channel: four 64-bit slots whose meaning
// follows the arithmetic environment.
//   default: multiplier round(s_w s_in / s_out 2^32), low and high bounds of
//            the output range in the same 32.32 domain, output zero point;
//   MMALIB:  packed word (bits 0-7 multiplier, 8-15 right shift, 16 set when
//            the multiplier rounded to 0), lowest and highest output code,
//            the zero point scaled into the accumulator domain.
struct kavro_requantize_param {
  int64_t multiplier;
  int64_t low;
  int64_t high;
  int64_t zero_point;
};

// The narrow int32 arrays of the default environment's records (see
// simd/requantize_kernels.h), four of `stride` words each in `words`; false,
// with nothing written, when some multiplier does not fit in int32.
static inline bool kavroTFLite_requantNarrowPrepare(int32_t* words, const kavro_requantize_param* records,
                                                    int32_t count, int32_t stride) {
  for (int32_t c = 0; c < count; ++c)
    if (records[c].multiplier < INT32_MIN || records[c].multiplier > INT32_MAX) return false;
  // floor((v + 2^31) / 2^32) without overflow, kept within +-2^24.
  const auto rounded = [](int64_t v) {
    const int64_t r = (v >> 32) + ((v >> 31) & 1);
    return static_cast<int32_t>(r < -(int64_t{1} << 24) ? -(int64_t{1} << 24)
                                                         : (r > (int64_t{1} << 24) ? (int64_t{1} << 24) : r));
  };
  for (int32_t c = 0; c < count; ++c) {
    words[c] = static_cast<int32_t>(records[c].multiplier);
    words[stride + c] = rounded(records[c].low);
    words[2 * stride + c] = rounded(records[c].high);
    words[3 * stride + c] = static_cast<int8_t>(records[c].zero_point & 0xff);
  }
  return true;
}

// What a depthwise convolution hands to the pixel shuffle after its kernel
// (bilinear resize as convolution): the destination (null for none), the
// block size (2 or 4) and the half-pixel shift.
struct kavro_conv_pair {
  kavro_tensor* destination;
  int32_t block_size;
  int32_t half_pixel;
};

// 1 when the environment computes with the MMALIB-compatible rounding.
int32_t kavroTFLite_isMmalibEnvironment(int32_t environment);

// Fills `count` records, one per output channel k with weight scale k, from
// the input's and output's first quantization entries, in the encoding of
// `environment`. The caller has checked that the entries exist. Returns 0, or
// -5 with a text when a scale gives no representable record.
int32_t kavroTFLite_convolutionSetRequantizeParam(kavro_instance* instance, kavro_requantize_param* table,
                                                  int32_t count, const kavro_tensor* input,
                                                  const kavro_tensor* output, const kavro_tensor* weight,
                                                  int32_t environment);

// Shape inference shared by both operators (depthwise: flag 1 and the
// depth multiplier; CONV_2D: 0 and 1).
int32_t kavroTFLite_convDepthwiseConv2DLayerUpdateTensor(kavro_instance* instance, const kavro_conv_param* param,
                                                         kavro_tensor* output, const kavro_tensor* input,
                                                         const kavro_tensor* weight, const kavro_tensor* bias,
                                                         int32_t depthwise, int32_t depth_multiplier);
int32_t kavroTFLite_conv2DLayerUpdateTensor(kavro_instance* instance, const kavro_conv_param* param,
                                            kavro_tensor* output, const kavro_tensor* input,
                                            const kavro_tensor* weight, const kavro_tensor* bias);
int32_t kavroTFLite_depthwiseConv2DLayerUpdateTensor(kavro_instance* instance, const kavro_conv_param* param,
                                                     kavro_tensor* output, const kavro_tensor* input,
                                                     const kavro_tensor* weight, const kavro_tensor* bias);

int32_t kavroTFLite_conv2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                      const kavro_conv_param* param, kavro_tensor* output, const kavro_tensor* input,
                                      const kavro_tensor* weight, const kavro_tensor* bias, const int32_t* pad_values,
                                      kavro_process_info* process_info, kavro_profile_create* profile);
int32_t kavroTFLite_depthwiseConv2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                               const kavro_conv_param* param, kavro_tensor* output,
                                               const kavro_tensor* input, const kavro_tensor* weight,
                                               const kavro_tensor* bias, const int32_t* pad_values,
                                               const kavro_conv_pair* pair, kavro_process_info* process_info,
                                               kavro_profile_create* profile);

int32_t kavroTFLite_conv2DLayer(kavro_instance* instance, const kavro_conv_param* param, kavro_tensor* output,
                                const kavro_tensor* input, const kavro_tensor* weight, const kavro_tensor* bias,
                                void* local_data, kavro_profile_layer* profile, const int32_t* pad_values,
                                uint8_t* line_cache);
int32_t kavroTFLite_depthwiseConv2DLayer(kavro_instance* instance, const kavro_conv_param* param,
                                         kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* weight,
                                         const kavro_tensor* bias, void* local_data, kavro_profile_layer* profile,
                                         const int32_t* pad_values, const kavro_conv_pair* pair,
                                         uint8_t* line_cache);

int32_t kavroTFLite_conv2DLayerDestroy(kavro_instance* instance, void** local_data);
int32_t kavroTFLite_depthwiseConv2DLayerDestroy(kavro_instance* instance, void** local_data);

int64_t kavroTFLite_conv2DLayerGetLocalMemorySize(const kavro_conv_param* param, const kavro_tensor* output,
                                                  const kavro_tensor* input, const kavro_tensor* weight,
                                                  const kavro_tensor* bias);
int64_t kavroTFLite_depthwiseConv2DLayerGetLocalMemorySize(const kavro_conv_param* param, const kavro_tensor* output,
                                                           const kavro_tensor* input, const kavro_tensor* weight,
                                                           const kavro_tensor* bias);
uint64_t kavroTFLite_conv2DLayerGetSharedMemorySize(kavro_instance* instance, const kavro_conv_param* param,
                                                    const kavro_tensor* output, const kavro_tensor* input,
                                                    const kavro_tensor* weight, const kavro_tensor* bias,
                                                    int32_t environment);
uint64_t kavroTFLite_depthwiseConv2DLayerGetSharedMemorySize(kavro_instance* instance, const kavro_conv_param* param,
                                                             const kavro_tensor* output, const kavro_tensor* input,
                                                             const kavro_tensor* weight, const kavro_tensor* bias,
                                                             int32_t environment);

// The node option "calculated_param" of output channel `channel`: the
// multiplier (default environment) or multiplier byte * 256 + shift (MMALIB).
// 0 without local data, for another environment or a channel outside it.
int64_t kavroTFLite_ConvolutionGetCalculatedParameter(const void* local_data, int32_t local_size,
                                                      int32_t environment, int32_t channel);

// The clamping activations of the float convolutions as bounds: max(v, lo)
// then min(v, hi), each when flagged (a NaN sum becomes the bound). False
// for the activations that are no clamp (TANH, SIGN_BIT).
struct kavro_float_clamp {
  float lo, hi;
  bool low, high;
};

static inline bool kavroTFLite_floatClampOf(int32_t activation, kavro_float_clamp* c) {
  *c = kavro_float_clamp{0.0f, 0.0f, false, false};
  switch (activation) {
    case KAVRO_ACTIVATION_NONE:
      return true;
    case KAVRO_ACTIVATION_RELU:
      c->low = true;
      return true;
    case KAVRO_ACTIVATION_RELU_N1_TO_1:
      *c = kavro_float_clamp{-1.0f, 1.0f, true, true};
      return true;
    case KAVRO_ACTIVATION_RELU6:
      *c = kavro_float_clamp{0.0f, 6.0f, true, true};
      return true;
    default:
      return false;
  }
}

struct kavro_conv_float_pack;

// Float32 CONV_2D (SAME / VALID): im2col chunks in the shared scratch and one
// sgemm per chunk; a 1x1 stride-1 filter multiplies the input directly. The
// bias may be null (zeros).
int32_t kavroTFLite_conv2DSameLayerFloat32(kavro_instance* instance, const kavro_conv_param* param, float* output_data,
                                           const kavro_tensor* output, const float* input_data,
                                           const kavro_tensor* input, const float* weight_data,
                                           const kavro_tensor* weight, const float* bias_data,
                                           const kavro_tensor* bias, int32_t activation, const int32_t* pad_values,
                                           const kavro_conv_float_pack* pack = nullptr, int32_t threads = 0);
int32_t kavroTFLite_conv2DValidLayerFloat32(kavro_instance* instance, const kavro_conv_param* param,
                                            float* output_data, const kavro_tensor* output, const float* input_data,
                                            const kavro_tensor* input, const float* weight_data,
                                            const kavro_tensor* weight, const float* bias_data,
                                            const kavro_tensor* bias, int32_t activation,
                                            const kavro_conv_float_pack* pack = nullptr, int32_t threads = 0);

// The weights of a float32 CONV_2D packed once for the provider's packed
// product (oneMKL; with a provider that has none, our own panels below;
// null for weights that are not constant, where packing gains nothing or
// when the memory is not there). The result
// is one allocation of the malloc hook, kept in the operator's local data
// slot with a local size of 0: it is a copy of the weights, not data of the
// operator. The run uses it only while the weights and the cut of the work
// are those it was made for. `threads` (here and in the runs above) is the
// parallelism the work is cut for, 0 for the pool's.
void* kavroTFLite_conv2DFloat32CreatePack(kavro_instance* instance, const kavro_conv_param* param,
                                          const kavro_tensor* output, const kavro_tensor* input,
                                          const kavro_tensor* weight, int32_t threads = 0);

// The weights of a float32 CONV_2D packed once into the panels of our own
// packed product, for the build the instance runs (null for a build without
// that product, weights that are not constant or without the memory). One
// allocation of the malloc hook, kept and reported as the provider's packed
// copy above is; any cut of the work reads it. Made in place of the
// provider's copy where the provider has no packed product.
void* kavroTFLite_conv2DFloat32CreatePanels(kavro_instance* instance, const kavro_tensor* output,
                                            const kavro_tensor* input, const kavro_tensor* weight);

// The direct route of a float32 CONV_2D over a shallow input (one to four
// channels, a window larger than 1x1, a clamping or no activation) on the
// builds with fused multiply-adds: true when it computed the layer, false
// when the layer is not one it takes (nothing written). "Takes" asks the
// same of a layer with the activation its options give, before any run.
bool kavroTFLite_convFloatDirectTakes(const kavro_instance* instance, const kavro_conv_param* param,
                                      const kavro_tensor* output, const kavro_tensor* input,
                                      const kavro_tensor* weight);
bool kavroTFLite_convFloatDirect(kavro_instance* instance, const kavro_conv_param* param, float* output_data,
                                 const kavro_tensor* output, const float* input_data, const kavro_tensor* input,
                                 const float* weight_data, const kavro_tensor* weight, const float* bias_data,
                                 int32_t activation, bool same, int32_t threads = 0);

// Bias and fused activation over `pixels` output pixels of `channels` values.
void kavroTFLite_convolutionBiasActivationFloat32(float* data, int64_t pixels, int32_t channels, const float* bias,
                                                  int32_t activation);

// Dispatchers of the float32 depthwise kernels (one build per instruction
// set, chosen from the instance's feature word on every call).
int32_t kavroTFLite_depthwiseConv2DSameLayerFloat32(kavro_instance* instance, const kavro_conv_param* param,
                                                    float* output_data, const kavro_tensor* output,
                                                    const float* input_data, const kavro_tensor* input,
                                                    const float* weight_data, const kavro_tensor* weight,
                                                    const float* bias_data, const kavro_tensor* bias,
                                                    int32_t activation, const int32_t* pad_values);
int32_t kavroTFLite_depthwiseConv2DValidLayerFloat32(kavro_instance* instance, const kavro_conv_param* param,
                                                     float* output_data, const kavro_tensor* output,
                                                     const float* input_data, const kavro_tensor* input,
                                                     const float* weight_data, const kavro_tensor* weight,
                                                     const float* bias_data, const kavro_tensor* bias,
                                                     int32_t activation, const int32_t* reserved);

#endif
