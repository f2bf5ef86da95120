#include "layers/average_pool.h"

#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"
#include "simd/simd_kernels.h"

void kavroTFLite_pool2DReadParam(const tflite::Pool2DOptions* options, kavro_pool_param* param) {
  param->stride_w = options ? options->stride_w() : 0;
  param->stride_h = options ? options->stride_h() : 0;
  param->filter_width = options ? options->filter_width() : 0;
  param->filter_height = options ? options->filter_height() : 0;
  param->padding = options ? static_cast<int32_t>(options->padding()) : 0;
}

namespace {

// Output extent along one axis: ceil(input / stride) for SAME; for VALID the
// number of whole windows, 0 when not even one fits.
int64_t pool_output_size(int32_t same, int32_t stride, int32_t input, int32_t filter) {
  if (same) return (static_cast<int64_t>(input) + stride - 1) / stride;
  return input >= filter ? (static_cast<int64_t>(input) - filter) / stride + 1 : 0;
}

// Zero strides or filters would divide by zero and an unknown padding code
// would leave the output unwritten, so all three are refused up front.
int32_t check_geometry(kavro_instance* instance, const kavro_pool_param* p) {
  if (p->stride_w < 1 || p->stride_h < 1 || p->filter_width < 1 || p->filter_height < 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_POOL_GEOMETRY);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (p->padding != static_cast<int32_t>(tflite::Padding::SAME) &&
      p->padding != static_cast<int32_t>(tflite::Padding::VALID)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_POOL_PADDING_MODE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

bool is_same(const kavro_pool_param* p) { return p->padding == static_cast<int32_t>(tflite::Padding::SAME); }

// Whether the depthwise-convolution route exists in this build. It runs on the
// int8 depthwise convolution entries, which are not built yet; until they are,
// every pool stays on the pooling kernels.
bool conv_route_built() { return false; }

constexpr int32_t kChannelBlock = 64;

// Float pooling, one output pixel at a time in blocks of channels; each
// channel still sees its taps in row-major window order.
void pool_float(const kavro_pool_param* p, float* out, const kavro_tensor* ot, const float* in,
                const kavro_tensor* it, bool average) {
  const int32_t N = ot->shape[0], OH = ot->shape[1], OW = ot->shape[2], OC = ot->shape[3];
  const int32_t IH = it->shape[1], IW = it->shape[2], IC = it->shape[3];
  const bool same = is_same(p);
  const int32_t pad_h = same ? kavro_pool_head_padding(p->stride_h, IH, p->filter_height, OH) : 0;
  const int32_t pad_w = same ? kavro_pool_head_padding(p->stride_w, IW, p->filter_width, OW) : 0;
  float acc[kChannelBlock];
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t oh = 0; oh < OH; ++oh) {
      const int64_t hs = oh * p->stride_h - pad_h;
      const int64_t h0 = hs > 0 ? hs : 0, h1 = hs + p->filter_height < IH ? hs + p->filter_height : IH;
      for (int64_t ow = 0; ow < OW; ++ow) {
        const int64_t ws = ow * p->stride_w - pad_w;
        const int64_t w0 = ws > 0 ? ws : 0, w1 = ws + p->filter_width < IW ? ws + p->filter_width : IW;
        const int64_t taps = same ? (h1 - h0) * (w1 - w0) : static_cast<int64_t>(p->filter_height) * p->filter_width;
        const float divisor = static_cast<float>(taps);
        float* dst = out + ((n * OH + oh) * OW + ow) * OC;
        for (int32_t cb = 0; cb < OC; cb += kChannelBlock) {
          const int32_t len = OC - cb < kChannelBlock ? OC - cb : kChannelBlock;
          for (int32_t j = 0; j < len; ++j) acc[j] = average ? 0.0f : -3.4028235e38f;
          for (int64_t ih = h0; ih < h1; ++ih) {
            for (int64_t iw = w0; iw < w1; ++iw) {
              const float* src = in + ((n * IH + ih) * IW + iw) * IC + cb;
              if (average) {
                for (int32_t j = 0; j < len; ++j) acc[j] += src[j];
              } else {
                // Only a strictly greater value replaces the running maximum,
                // so a window of NaNs yields the lowest finite float.
                for (int32_t j = 0; j < len; ++j) acc[j] = src[j] > acc[j] ? src[j] : acc[j];
              }
            }
          }
          for (int32_t j = 0; j < len; ++j) dst[cb + j] = average ? acc[j] / divisor : acc[j];
        }
      }
    }
  }
}

}  // namespace

int32_t kavroTFLite_pool2DLayerUpdateTensor(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                            kavro_tensor* output, const kavro_tensor* input) {
  if (input->rank != 4) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DIM);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  if (int32_t s = check_geometry(instance, &p)) return s;
  const int64_t oh = pool_output_size(is_same(&p), p.stride_h, input->shape[1], p.filter_height);
  const int64_t ow = pool_output_size(is_same(&p), p.stride_w, input->shape[2], p.filter_width);
  if (input->shape[0] <= 0 || oh <= 0 || ow <= 0 || input->shape[3] <= 0) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_POOL_OUTPUT_ZERO);
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  output->rank = 4;
  output->shape[0] = input->shape[0];
  output->shape[1] = static_cast<int32_t>(oh);
  output->shape[2] = static_cast<int32_t>(ow);
  output->shape[3] = input->shape[3];
  if (output->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
    if (!kavroTFLite_cnnSameQuantization(output, input)) {
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_INVALID_QUANTIZE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  return 0;
}

int32_t kavroTFLite_pool2DCheckRun(kavro_instance* instance, const kavro_pool_param* param,
                                   const kavro_tensor* output, const kavro_tensor* input) {
  if (output->type != input->type) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_DATATYPE_MISMATCH);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (output->quantization_count > 1 || input->quantization_count > 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_MULTIPLE_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (int32_t s = check_geometry(instance, param)) return s;
  const bool same = is_same(param);
  if (input->rank != 4 || output->rank != 4 || output->shape[0] != input->shape[0] ||
      output->shape[3] != input->shape[3] ||
      output->shape[1] != pool_output_size(same, param->stride_h, input->shape[1], param->filter_height) ||
      output->shape[2] != pool_output_size(same, param->stride_w, input->shape[2], param->filter_width)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_POOL_OUTPUT_MISMATCH);
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  return 0;
}

int32_t kavroTFLite_averagePool2DLayerUpdateTensor(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                                   kavro_tensor* output, const kavro_tensor* input) {
  return kavroTFLite_pool2DLayerUpdateTensor(instance, options, output, input);
}

bool kavroTFLite_pool2x2To3x3(const tflite::Pool2DOptions* options, const kavro_tensor* input) {
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  return p.filter_width == 2 && p.filter_height == 2 && p.stride_w == 2 && p.stride_h == 2 && input->rank == 4 &&
         input->shape[1] % 2 == 0 && input->shape[2] % 2 == 0;
}

bool kavroTFLite_averagePool2DWantsConvMapping(const kavro_instance* instance, const kavro_pool_param* param,
                                               const kavro_tensor* output, uint8_t prefer_channel_last) {
  return instance->environment == 3 && param->filter_width <= KAVRO_AVERAGE_POOL_CONV_MAX_FILTER &&
         param->filter_height <= KAVRO_AVERAGE_POOL_CONV_MAX_FILTER && param->stride_w == param->stride_h &&
         prefer_channel_last == 0 && output->type == KAVRO_TYPE_INT8;
}

int32_t kavroTFLite_averagePool2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                             const tflite::Pool2DOptions* options, kavro_tensor* output,
                                             const kavro_tensor* /*input*/, kavro_process_info* /*process_info*/,
                                             uint8_t prefer_channel_last) {
  *local_data = nullptr;
  *local_size = 0;
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  if (p.filter_width > KAVRO_AVERAGE_POOL_MAX_FILTER || p.filter_height > KAVRO_AVERAGE_POOL_MAX_FILTER) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_POOL_KERNEL_TOO_LARGE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  kavro_average_pool_info* info =
      static_cast<kavro_average_pool_info*>(kavroTFLite_malloc(instance, sizeof(kavro_average_pool_info)));
  if (!info) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  memset(info, 0, sizeof *info);
  info->tag = KAVRO_AVERAGE_POOL_TAG;
  *local_data = info;
  *local_size = static_cast<int32_t>(sizeof *info);
  // The depthwise route: where it would apply but is not built, the pool
  // runs on the pooling kernels, whose rounded mean the route only matches.
  if (kavroTFLite_averagePool2DWantsConvMapping(instance, &p, output, prefer_channel_last) && conv_route_built()) {
    info->conv_mapping = 1;
  }
  return 0;
}

int32_t kavroTFLite_averagePool2DLayer(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                       kavro_tensor* output, const kavro_tensor* input, kavro_profile_layer* profile,
                                       void* local_data) {
  if (output->type != input->type) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_DATATYPE_MISMATCH);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (output->quantization_count > 1 || input->quantization_count > 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_MULTIPLE_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (!local_data) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_LOCAL_DATA);
    return KAVRO_TFLITE_STATUS_OTHER_ERROR;
  }
  if (kavroTFLite_averagePool2DLayerIsConvMapping(local_data))
    return kavroTFLite_averagePool2DLayer_conv_mapping(instance, options, output, input, profile, local_data);
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  if (int32_t s = kavroTFLite_pool2DCheckRun(instance, &p, output, input)) return s;
  if (output->type == KAVRO_TYPE_INT8) {
    int32_t status = 0;
    int8_t* out = static_cast<int8_t*>(output->data);
    const int8_t* in = static_cast<const int8_t*>(input->data);
    if (is_same(&p)) kavroTFLite_averagePool2DSameLayerInt8(instance, &p, out, output, in, input, &status);
    else kavroTFLite_averagePool2DValidLayerInt8(instance, &p, out, output, in, input, &status);
    return status;
  }
  if (output->type != KAVRO_TYPE_FLOAT32) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  pool_float(&p, static_cast<float*>(output->data), output, static_cast<const float*>(input->data), input, true);
  return 0;
}

int32_t kavroTFLite_averagePool2DLayer_conv_mapping(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                                    kavro_tensor* output, const kavro_tensor* input,
                                                    kavro_profile_layer* /*profile*/, void* /*local_data*/) {
  // The border fix-up works on raw codes, so the quantization is checked
  // before anything is written rather than after the convolution ran.
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  if (is_same(&p) && !kavroTFLite_cnnSameQuantization(output, input)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_QUANTIZE_PARAM_SAME);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  // Create never marks a pool conv-mapped while the route is not built.
  kavroTFLite_setError(instance, "%s", KAVRO_TEXT_POOL_CONV_ROUTE);
  return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
}

int32_t kavroTFLite_averagePool2DLayerDestroy(kavro_instance* instance, void** local_data) {
  if (!local_data || !*local_data) return 0;
  kavro_average_pool_info* info = static_cast<kavro_average_pool_info*>(*local_data);
  // The constant kernel and bias of the depthwise route, when it made them.
  kavroTFLite_free(instance, info->weight.data);
  kavroTFLite_free(instance, info->weight.quantization);
  kavroTFLite_free(instance, info->bias.data);
  kavroTFLite_free(instance, info->bias.quantization);
  kavroTFLite_free(instance, info);
  *local_data = nullptr;
  return 0;
}

uint8_t kavroTFLite_averagePool2DLayerIsConvMapping(const void* local_data) {
  return local_data ? static_cast<const kavro_average_pool_info*>(local_data)->conv_mapping : 0;
}

uint64_t kavroTFLite_averagePool2DLayerGetSharedMemorySize(kavro_instance* /*instance*/,
                                                           const tflite::Pool2DOptions* /*options*/,
                                                           const kavro_tensor* /*output*/,
                                                           const kavro_tensor* /*input*/, int32_t /*environment*/,
                                                           const void* /*local_data*/) {
  // Only the depthwise route uses the shared scratch, and no pool takes it
  // while it is not built.
  return 0;
}

void kavroTFLite_averagePool2DBorderFixupInt8(const kavro_pool_param* param, int8_t* output_data,
                                              const kavro_tensor* output, const int8_t* input_data,
                                              const kavro_tensor* input) {
  const int32_t N = output->shape[0], OH = output->shape[1], OW = output->shape[2], OC = output->shape[3];
  const int32_t IH = input->shape[1], IW = input->shape[2], IC = input->shape[3];
  const int32_t fh = param->filter_height, fw = param->filter_width;
  const bool crosses = IH < static_cast<int64_t>(OH - 1) * param->stride_h + fh ||
                       IW < static_cast<int64_t>(OW - 1) * param->stride_w + fw;
  if (!crosses) return;
  const int32_t pad_h = kavro_pool_head_padding(param->stride_h, IH, fh, OH);
  const int32_t pad_w = kavro_pool_head_padding(param->stride_w, IW, fw, OW);
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t oh = 0; oh < OH; ++oh) {
      const int64_t hs = oh * param->stride_h - pad_h;
      const int64_t h0 = hs > 0 ? hs : 0, h1 = hs + fh < IH ? hs + fh : IH;
      for (int64_t ow = 0; ow < OW; ++ow) {
        const int64_t ws = ow * param->stride_w - pad_w;
        const int64_t w0 = ws > 0 ? ws : 0, w1 = ws + fw < IW ? ws + fw : IW;
        const int64_t rows = h1 > h0 ? h1 - h0 : 0, cols = w1 > w0 ? w1 - w0 : 0;
        if (rows == fh && cols == fw) continue;
        int8_t* dst = output_data + ((n * OH + oh) * OW + ow) * OC;
        for (int64_t c = 0; c < OC; ++c) {
          int64_t sum = 0;
          for (int64_t ih = h0; ih < h1; ++ih) {
            for (int64_t iw = w0; iw < w1; ++iw) sum += input_data[((n * IH + ih) * IW + iw) * IC + c];
          }
          dst[c] = kavro_pool_rounded_mean(sum, rows * cols);
        }
      }
    }
  }
}

void kavroTFLite_averagePool2DSameLayerInt8(kavro_instance* instance, const kavro_pool_param* param,
                                            int8_t* output_data, const kavro_tensor* output,
                                            const int8_t* input_data, const kavro_tensor* input, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_averagePool2DSameLayerInt8, instance, param, output_data, output,
                     input_data, input, status);
}

void kavroTFLite_averagePool2DValidLayerInt8(kavro_instance* instance, const kavro_pool_param* param,
                                             int8_t* output_data, const kavro_tensor* output,
                                             const int8_t* input_data, const kavro_tensor* input, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_averagePool2DValidLayerInt8, instance, param, output_data, output,
                     input_data, input, status);
}

// Shared with MAX_POOL_2D, whose float path is the same walk with a maximum.
void kavroTFLite_maxPool2DFloat32(const kavro_pool_param* param, float* output_data, const kavro_tensor* output,
                                  const float* input_data, const kavro_tensor* input) {
  pool_float(param, output_data, output, input_data, input, false);
}
