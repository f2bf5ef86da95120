/*
 * Average pooling for NHWC tensors, together with the geometry, shape and float code it shares
 * with max pooling. The layer's create step either leaves the pool on the pooling kernels or, for
 * suitable int8 pools, builds a constant kernel and a zero bias so that a depthwise convolution
 * computes the averages. That choice is kept in the layer's local data, which the run, the
 * scratch-size query and the destroy step all read, so create has to come first. Output shapes are
 * set beforehand by the tensor update and derived again before the pooling kernels run. After a
 * SAME convolution, the windows that overhang the image are averaged again over the pixels they
 * really cover.
 */
#include "layers/average_pool.h"

#include <emmintrin.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "engine/engine.h"
#include "layers/cnn_util.h"
#include "layers/convolution.h"
#include "simd/simd_kernels.h"

// Absent options read as all zeros, and check_geometry refuses zero strides and filters, so a
// missing options table ends in an error status there rather than in a division by zero.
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
  // The sum is widened to 64 bits so that a large input plus the stride cannot overflow. An input
  // of 7 with stride 2 gives (7 + 1) / 2 = 4.
  if (same) return (static_cast<int64_t>(input) + stride - 1) / stride;
  // An input of 7 with filter 3 and stride 2 gives (7 - 3) / 2 + 1 = 3. The comparison comes first
  // because a negative difference divided towards zero, plus 1, could report a window that does
  // not fit.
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

// check_geometry lets just two padding codes through, so after it a false answer here means VALID.
bool is_same(const kavro_pool_param* p) { return p->padding == static_cast<int32_t>(tflite::Padding::SAME); }


// ---- The depthwise-convolution route -------------------------------------------

// A tensor record as model loading starts one: shape 1, 1, 1, 1, no memory
// type, planner part reset, everything else empty.
void default_record(kavro_tensor* t) {
  *t = kavro_tensor{};
  for (int32_t d = 0; d < 4; ++d) t->shape[d] = t->shape_signature[d] = 1;
  t->memory_type = t->location = t->saved_memory_type = DSA_MEMORY_NONE;
  kavroTFLite_init_kavro_dsa_tensor_info(t);
}

// The convolution the route runs: the pool's strides, no dilation, no
// activation; a 2 x 2 stride-2 pool on an even image as a 3 x 3 SAME window.
kavro_conv_param route_param(const kavro_pool_param& p, bool as_3x3) {
  kavro_conv_param c{};
  c.stride_w = p.stride_w;
  c.stride_h = p.stride_h;
  c.dilation_w_factor = 1;
  c.dilation_h_factor = 1;
  // The 3 x 3 substitute needs SAME even when the pool itself is VALID. On 8 pixels a 3-wide VALID
  // window with stride 2 gives 3 outputs, while SAME gives the 4 that the pool has. SAME then pads
  // 3 * 2 + 3 - 8 = 1 pixel, which falls behind the last column, so each window still starts where
  // the 2 x 2 window did.
  c.padding = static_cast<uint8_t>(as_3x3 ? KAVRO_PADDING_SAME : p.padding);
  c.fused_activation_function = KAVRO_ACTIVATION_NONE;
  c.depth_multiplier = 1;
  return c;
}

// The shapes of the constant kernel [1, kh, kw, C_in] and bias [1, 1, 1, C_out].
void route_shapes(kavro_tensor* weight, kavro_tensor* bias, int32_t kh, int32_t kw, const kavro_tensor* input,
                  const kavro_tensor* output) {
  // Fills in shapes and lengths only; data and quantization stay empty. Both records are reset
  // first, so callers may pass uninitialised ones, but a record that already owns buffers would
  // lose its pointers.
  default_record(weight);
  weight->type = KAVRO_TYPE_INT8;
  weight->rank = 4;
  weight->shape[1] = kh;
  weight->shape[2] = kw;
  weight->shape[3] = input->shape[3];
  weight->length = weight->allocated_length = kh * kw * input->shape[3];
  // Quantization runs along the channel axis, which is why create_route allocates one entry per
  // channel for the kernel and for the bias.
  weight->quantized_dimension = 3;
  default_record(bias);
  bias->type = KAVRO_TYPE_INT32;
  bias->rank = 4;
  bias->shape[3] = output->shape[3];
  bias->length = bias->allocated_length = output->shape[3];
  bias->quantized_dimension = 3;
}

// Returns one identical entry per channel, holding the scale and its reciprocal, or null when the
// allocation fails. The byte counter grows only on success. The caller owns the array and stores
// it in the pool's record, from where the destroy step frees it.
kavro_quantize_param* route_entries(kavro_instance* instance, int32_t count, float scale) {
  kavro_quantize_param* q =
      static_cast<kavro_quantize_param*>(kavroTFLite_malloc(instance, sizeof(kavro_quantize_param) * count));
  if (!q) return nullptr;
  for (int32_t i = 0; i < count; ++i) q[i] = {0.0f, 1.0f, scale, 1.0f / scale, 0};
  instance->bytes[KAVRO_BYTES_TRANSFORM_WEIGHT] += static_cast<int64_t>(sizeof(kavro_quantize_param)) * count;
  return q;
}

// Builds the constant kernel (1 in the pool's fh x fw taps, weighted 1 / (fh
// fw) by its scale) and the zero bias, then the depthwise convolution's own
// local data.
int32_t create_route(kavro_instance* instance, kavro_average_pool_info* info, const tflite::Pool2DOptions* options,
                     const kavro_pool_param& p, kavro_tensor* output, const kavro_tensor* input,
                     kavro_process_info* process_info) {
  // Every allocation below is stored in the pool's record as soon as it has succeeded, so an early
  // return leaves nothing behind that the destroy step cannot find.
  const bool as_3x3 = kavroTFLite_pool2x2To3x3(options, input);
  const int32_t kh = as_3x3 ? 3 : p.filter_height, kw = as_3x3 ? 3 : p.filter_width;
  // The divisor is the pool's own tap count, not that of the substituted kernel: a 2 x 2 pool run
  // as 3 x 3 still uses 1 / 4.
  const float D = 1.0f / static_cast<float>(p.filter_height * p.filter_width);
  // Has to precede the read of the input's first quantization entry further down.
  if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
  route_shapes(&info->weight, &info->bias, kh, kw, input, output);
  const int32_t c_in = input->shape[3], c_out = output->shape[3];
  info->bias.data = kavroTFLite_malloc(instance, sizeof(int32_t) * c_out);
  if (!info->bias.data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  memset(info->bias.data, 0, sizeof(int32_t) * c_out);
  instance->bytes[KAVRO_BYTES_TRANSFORM_WEIGHT] += static_cast<int64_t>(sizeof(int32_t)) * c_out;
  // A convolution's bias scale is the input scale times the kernel scale. With an input scale of
  // 0.5 and a 2 x 2 pool that is 0.5 * 0.25 = 0.125.
  info->bias.quantization = route_entries(instance, c_out, input->quantization[0].scale * D);
  if (!info->bias.quantization) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  info->bias.quantization_count = c_out;
  int8_t* w = static_cast<int8_t*>(kavroTFLite_malloc(instance, static_cast<size_t>(kh) * kw * c_in));
  if (!w) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  info->weight.data = w;
  // For the 3 x 3 substitute the ones fill the top left 2 x 2 taps, and the last row and column
  // are 0, so the extra pixels add nothing to the sum. In the other case the kernel has the pool's
  // size and every tap is 1.
  for (int32_t y = 0; y < kh; ++y)
    for (int32_t x = 0; x < kw; ++x)
      for (int32_t c = 0; c < c_in; ++c) w[(y * kw + x) * c_in + c] = y < p.filter_height && x < p.filter_width ? 1 : 0;
  instance->bytes[KAVRO_BYTES_TRANSFORM_WEIGHT] += static_cast<int64_t>(kh) * kw * c_in;
  info->weight.quantization = route_entries(instance, c_in, D);
  if (!info->weight.quantization) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  info->weight.quantization_count = c_in;
  const kavro_conv_param conv = route_param(p, as_3x3);
  return kavroTFLite_depthwiseConv2DLayerCreate(instance, &info->depthwise_local, &info->depthwise_local_size, &conv,
                                                output, input, &info->weight, &info->bias, nullptr, nullptr,
                                                process_info, nullptr);
}

// Float pooling, one output pixel at a time, four channels to a vector; each
// channel still sees its taps in row-major window order, so a vector lane
// adds or compares exactly as a scalar would. MAXPS(x, m) is "x > m ? x : m":
// only a strictly greater value replaces the running maximum, and a window
// of NaNs yields the lowest finite float.
template <bool kAverage>
void pool_float_window(float* dst, const float* in, int64_t row_step, int64_t IC, int64_t h0, int64_t h1, int64_t w0,
                       int64_t w1, int32_t OC, float divisor) {
  // The maximum starts at the lowest finite float, so a window holding nothing but negative
  // infinity also yields that value, as one full of NaNs does.
  const float start = kAverage ? 0.0f : -3.4028235e38f;
  // The channel index runs on through three loops, of eight, four and one channel. With 14
  // channels the first loop takes 0 to 7, the second 8 to 11 and the scalar loop 12 and 13, so no
  // load or store reaches past the pixel's last channel.
  int32_t c = 0;
  for (; c + 8 <= OC; c += 8) {
    __m128 a0 = _mm_set1_ps(start), a1 = a0;
    for (int64_t ih = h0; ih < h1; ++ih) {
      for (int64_t iw = w0; iw < w1; ++iw) {
        const float* src = in + ih * row_step + iw * IC + c;
        const __m128 x0 = _mm_loadu_ps(src), x1 = _mm_loadu_ps(src + 4);
        // The operand order matters for the maximum: MAXPS returns its second operand when either
        // one is NaN, so the running value has to come second. Swapped, a NaN input would replace
        // it and the vector lanes would no longer agree with the scalar loop.
        a0 = kAverage ? _mm_add_ps(a0, x0) : _mm_max_ps(x0, a0);
        a1 = kAverage ? _mm_add_ps(a1, x1) : _mm_max_ps(x1, a1);
      }
    }
    if (kAverage) {
      const __m128 d = _mm_set1_ps(divisor);
      a0 = _mm_div_ps(a0, d);
      a1 = _mm_div_ps(a1, d);
    }
    _mm_storeu_ps(dst + c, a0);
    _mm_storeu_ps(dst + c + 4, a1);
  }
  for (; c + 4 <= OC; c += 4) {
    __m128 a = _mm_set1_ps(start);
    for (int64_t ih = h0; ih < h1; ++ih) {
      for (int64_t iw = w0; iw < w1; ++iw) {
        const __m128 x = _mm_loadu_ps(in + ih * row_step + iw * IC + c);
        a = kAverage ? _mm_add_ps(a, x) : _mm_max_ps(x, a);
      }
    }
    if (kAverage) a = _mm_div_ps(a, _mm_set1_ps(divisor));
    _mm_storeu_ps(dst + c, a);
  }
  for (; c < OC; ++c) {
    float a = start;
    for (int64_t ih = h0; ih < h1; ++ih) {
      for (int64_t iw = w0; iw < w1; ++iw) {
        const float x = in[ih * row_step + iw * IC + c];
        a = kAverage ? a + x : (x > a ? x : a);
      }
    }
    dst[c] = kAverage ? a / divisor : a;
  }
}

// Visits each output pixel, clips its window to the image and passes the clipped bounds to
// pool_float_window. Nothing is validated here; shapes and geometry must already agree.
template <bool kAverage>
void pool_float_run(const kavro_pool_param* p, float* out, const kavro_tensor* ot, const float* in,
                    const kavro_tensor* it) {
  const int32_t N = ot->shape[0], OH = ot->shape[1], OW = ot->shape[2], OC = ot->shape[3];
  const int32_t IH = it->shape[1], IW = it->shape[2], IC = it->shape[3];
  const bool same = is_same(p);
  const int32_t pad_h = same ? kavro_pool_head_padding(p->stride_h, IH, p->filter_height, OH) : 0;
  const int32_t pad_w = same ? kavro_pool_head_padding(p->stride_w, IW, p->filter_width, OW) : 0;
  const int64_t row_step = static_cast<int64_t>(IW) * IC;
  for (int64_t n = 0; n < N; ++n) {
    const float* image = in + n * IH * row_step;
    for (int64_t oh = 0; oh < OH; ++oh) {
      const int64_t hs = oh * p->stride_h - pad_h;
      // The window is cut at both image edges. With a head padding of 1, a filter of 3 and stride
      // 1 on 5 rows, output row 0 starts at -1 and covers rows 0 and 1, while row 4 starts at 3
      // and covers rows 3 and 4.
      const int64_t h0 = hs > 0 ? hs : 0, h1 = hs + p->filter_height < IH ? hs + p->filter_height : IH;
      for (int64_t ow = 0; ow < OW; ++ow) {
        const int64_t ws = ow * p->stride_w - pad_w;
        const int64_t w0 = ws > 0 ? ws : 0, w1 = ws + p->filter_width < IW ? ws + p->filter_width : IW;
        // SAME divides by the pixels really covered, so padding never pulls an average towards
        // zero: a 3 x 3 window in a corner may divide by 4 instead of 9. VALID windows are whole,
        // so their divisor is constant. The maximum ignores this value.
        const int64_t taps = same ? (h1 - h0) * (w1 - w0) : static_cast<int64_t>(p->filter_height) * p->filter_width;
        pool_float_window<kAverage>(out + ((n * OH + oh) * OW + ow) * OC, image, row_step, IC, h0, h1, w0, w1, OC,
                                    static_cast<float>(taps));
      }
    }
  }
}

// Turns the run-time choice into a template argument, so the per-tap loops carry no run-time test
// for average or maximum.
void pool_float(const kavro_pool_param* p, float* out, const kavro_tensor* ot, const float* in,
                const kavro_tensor* it, bool average) {
  if (average) {
    pool_float_run<true>(p, out, ot, in, it);
  } else {
    pool_float_run<false>(p, out, ot, in, it);
  }
}

}  // namespace

// Derives the output's rank and shape from the input and refuses what the pooling kernels cannot
// handle. The output's type must be set before the call, since it decides whether the quantization
// is checked.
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
  // A VALID filter larger than the image ends here: 2 rows under a filter of 3 give an extent of
  // 0.
  if (input->shape[0] <= 0 || oh <= 0 || ow <= 0 || input->shape[3] <= 0) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_POOL_OUTPUT_ZERO);
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  output->rank = 4;
  output->shape[0] = input->shape[0];
  // The narrowing loses nothing, because with strides and filters of at least 1 neither padding
  // rule gives an extent above the input's.
  output->shape[1] = static_cast<int32_t>(oh);
  output->shape[2] = static_cast<int32_t>(ow);
  output->shape[3] = input->shape[3];
  // Int8 pooling averages the stored codes without rescaling them, so a code has to mean the same
  // value in the input and the output.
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

// Checks the tensors again at run time, because the kernels compute their addresses from these
// shapes. The output extents come from the same formula as in the tensor update, so an input
// resized without a new update is refused when its expected output shape changes.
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

// Create, the run and the scratch-size query each ask this anew, and the kernel size and padding
// follow from the answer, so the input's shape must not change it in between. Even extents are
// required because on an odd one SAME padding differs: 5 pixels need 1 pad pixel for a 2-wide
// window but 2 for a 3-wide one, which would shift the windows.
bool kavroTFLite_pool2x2To3x3(const tflite::Pool2DOptions* options, const kavro_tensor* input) {
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  return p.filter_width == 2 && p.filter_height == 2 && p.stride_w == 2 && p.stride_h == 2 && input->rank == 4 &&
         input->shape[1] % 2 == 0 && input->shape[2] % 2 == 0;
}

// The route runs on the int8 depthwise convolution entries, which every build
// has; a build without them would answer false and keep every pool on the
// pooling kernels.
bool kavroTFLite_averagePool2DConvRouteBuilt(void) { return true; }

// All conditions must hold for the convolution route: int8 output, equal strides, both filter
// sides within the limit, no preference for channel-last and the required environment. A pool that
// fails any of them still works, on the pooling kernels.
bool kavroTFLite_averagePool2DWantsConvMapping(const kavro_instance* instance, const kavro_pool_param* param,
                                               const kavro_tensor* output, uint8_t prefer_channel_last) {
  return instance->environment == 3 && param->filter_width <= KAVRO_AVERAGE_POOL_CONV_MAX_FILTER &&
         param->filter_height <= KAVRO_AVERAGE_POOL_CONV_MAX_FILTER && param->stride_w == param->stride_h &&
         prefer_channel_last == 0 && output->type == KAVRO_TYPE_INT8;
}

// The record is handed to the caller before the route is built. When create_route fails, the
// destroy step can therefore still release whatever was allocated, and the reported size covers
// the record alone.
int32_t kavroTFLite_averagePool2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                             const tflite::Pool2DOptions* options, kavro_tensor* output,
                                             const kavro_tensor* input, kavro_process_info* process_info,
                                             uint8_t prefer_channel_last) {
  *local_data = nullptr;
  *local_size = 0;
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  // Tested before a route is chosen, so this limit binds the pooling kernels as well.
  if (p.filter_width > KAVRO_AVERAGE_POOL_MAX_FILTER || p.filter_height > KAVRO_AVERAGE_POOL_MAX_FILTER) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_POOL_KERNEL_TOO_LARGE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  kavro_average_pool_info* info =
      static_cast<kavro_average_pool_info*>(kavroTFLite_malloc(instance, sizeof(kavro_average_pool_info)));
  if (!info) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // The destroy step relies on these zeros: a plain pool, or a route built only in part, keeps
  // null pointers for everything it never allocated.
  memset(info, 0, sizeof *info);
  info->tag = KAVRO_AVERAGE_POOL_TAG;
  *local_data = info;
  *local_size = static_cast<int32_t>(sizeof *info);
  // The depthwise route; where it does not apply the pool runs on the pooling
  // kernels.
  if (!kavroTFLite_averagePool2DWantsConvMapping(instance, &p, output, prefer_channel_last) ||
      !kavroTFLite_averagePool2DConvRouteBuilt())
    return 0;
  // This flag alone steers the later run and the scratch-size query.
  info->conv_mapping = 1;
  const int32_t status = create_route(instance, info, options, p, output, input, process_info);
  if (status == 0) *local_size += info->depthwise_local_size;
  return status;
}

int32_t kavroTFLite_averagePool2DLayer(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                       kavro_tensor* output, const kavro_tensor* input, kavro_profile_layer* profile,
                                       void* local_data) {
  // These two checks appear again in kavroTFLite_pool2DCheckRun, but the convolution route returns
  // before that call and would otherwise miss them.
  if (output->type != input->type) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_DATATYPE_MISMATCH);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (output->quantization_count > 1 || input->quantization_count > 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_MULTIPLE_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  // Plain pools need the local data too, since it is what says which route to take.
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

// Runs the depthwise convolution with the constant kernel and then, for SAME padding, corrects the
// windows at the border. The strides, padding and kernel choice are worked out again from the
// options and must match what create built.
int32_t kavroTFLite_averagePool2DLayer_conv_mapping(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                                    kavro_tensor* output, const kavro_tensor* input,
                                                    kavro_profile_layer* profile, void* local_data) {
  kavro_average_pool_info* info = static_cast<kavro_average_pool_info*>(local_data);
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  const bool same = is_same(&p);
  // The border fix-up works on raw codes, so the quantization is checked
  // before anything is written rather than after the convolution ran.
  if (same && !kavroTFLite_cnnSameQuantization(output, input)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_QUANTIZE_PARAM_SAME);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  const kavro_conv_param conv = route_param(p, kavroTFLite_pool2x2To3x3(options, input));
  // The line cache is passed on only for an output in one of the two external memory types;
  // otherwise the convolution gets null.
  uint8_t* line_cache =
      output->memory_type == DSA_MEMORY_EXT || output->memory_type == DSA_MEMORY_EXTS ? instance->msmc_cache : nullptr;
  if (int32_t s = kavroTFLite_depthwiseConv2DLayer(instance, &conv, output, input, &info->weight, &info->bias,
                                                   info->depthwise_local, profile, nullptr, nullptr, line_cache))
    return s;
  // VALID windows lie wholly inside the image, so the kernel's fixed weight of 1 / (fh * fw) is
  // already right for each of them.
  if (!same) return 0;
  const int64_t start = kavroTFLite_nowNs();
  kavroTFLite_averagePool2DBorderFixupInt8(&p, static_cast<int8_t*>(output->data), output,
                                           static_cast<const int8_t*>(input->data), input);
  // Nanoseconds become microseconds here, and only the border pass is timed.
  if (profile) profile->transform_post_us = (kavroTFLite_nowNs() - start) / 1000;
  return 0;
}

// Accepts a null handle or an already cleared one. The handle is cleared at the end, so a second
// call does nothing. The record goes last because it holds the pointers to everything else.
int32_t kavroTFLite_averagePool2DLayerDestroy(kavro_instance* instance, void** local_data) {
  if (!local_data || !*local_data) return 0;
  kavro_average_pool_info* info = static_cast<kavro_average_pool_info*>(*local_data);
  // The depthwise route's convolution, kernel and bias, when it made them.
  if (info->depthwise_local) kavroTFLite_depthwiseConv2DLayerDestroy(instance, &info->depthwise_local);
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

// Describes the kernel and bias by shape alone on the stack, with no data or quantization, and
// lets the convolution work out its scratch size from them. The convolution parameters are built
// just as the run builds them, so the size fits what will execute.
uint64_t kavroTFLite_averagePool2DLayerGetSharedMemorySize(kavro_instance* instance,
                                                           const tflite::Pool2DOptions* options,
                                                           const kavro_tensor* output, const kavro_tensor* input,
                                                           int32_t environment, const void* local_data) {
  // Only the depthwise route uses the shared scratch.
  if (!kavroTFLite_averagePool2DLayerIsConvMapping(local_data)) return 0;
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  const bool as_3x3 = kavroTFLite_pool2x2To3x3(options, input);
  kavro_tensor weight, bias;
  route_shapes(&weight, &bias, as_3x3 ? 3 : p.filter_height, as_3x3 ? 3 : p.filter_width, input, output);
  const kavro_conv_param conv = route_param(p, as_3x3);
  return kavroTFLite_depthwiseConv2DLayerGetSharedMemorySize(instance, &conv, output, input, &weight, &bias,
                                                             environment);
}

// Expects the convolution's result in the output and overwrites only the pixels whose window
// overhangs the image. The convolution weights each tap by 1 / (fh * fw) even where part of the
// window is padding, which is wrong for a SAME average.
void kavroTFLite_averagePool2DBorderFixupInt8(const kavro_pool_param* param, int8_t* output_data,
                                              const kavro_tensor* output, const int8_t* input_data,
                                              const kavro_tensor* input) {
  const int32_t N = output->shape[0], OH = output->shape[1], OW = output->shape[2], OC = output->shape[3];
  const int32_t IH = input->shape[1], IW = input->shape[2], IC = input->shape[3];
  const int32_t fh = param->filter_height, fw = param->filter_width;
  // Uses the pool's own filter, not the 3 x 3 substitute. A 2 x 2 stride-2 pool on 4 rows spans (2
  // - 1) * 2 + 2 = 4, so nothing crosses and the pass ends at once. A 3 x 3 stride-1 pool on 5
  // rows spans 4 + 3 = 7 and needs it.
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
        // Whole windows keep the value the convolution gave them.
        if (rows == fh && cols == fw) continue;
        int8_t* dst = output_data + ((n * OH + oh) * OW + ow) * OC;
        for (int64_t c = 0; c < OC; ++c) {
          // Codes are summed without removing a zero point: with equal quantization on both sides,
          // the mean of the codes is the code of the mean.
          int64_t sum = 0;
          for (int64_t ih = h0; ih < h1; ++ih) {
            for (int64_t iw = w0; iw < w1; ++iw) sum += input_data[((n * IH + ih) * IW + iw) * IC + c];
          }
          // In a corner of a 3 x 3 pool that covers 4 pixels with codes 10, 20, 30 and 40, the sum
          // of 100 is divided by 4 and gives 25, where the convolution had weighted each tap by 1
          // / 9.
          dst[c] = kavro_pool_rounded_mean(sum, rows * cols);
        }
      }
    }
  }
}

// Passes its arguments on unchanged. The kernel reports through the status pointer, which the
// layer run sets to 0 beforehand.
void kavroTFLite_averagePool2DSameLayerInt8(kavro_instance* instance, const kavro_pool_param* param,
                                            int8_t* output_data, const kavro_tensor* output,
                                            const int8_t* input_data, const kavro_tensor* input, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_averagePool2DSameLayerInt8, instance, param, output_data, output,
                     input_data, input, status);
}

// Takes the same arguments as the SAME entry, so the layer run chooses between the two by padding
// alone.
void kavroTFLite_averagePool2DValidLayerInt8(kavro_instance* instance, const kavro_pool_param* param,
                                             int8_t* output_data, const kavro_tensor* output,
                                             const int8_t* input_data, const kavro_tensor* input, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_averagePool2DValidLayerInt8, instance, param, output_data, output,
                     input_data, input, status);
}

// Shared with MAX_POOL_2D, whose float path is the same walk with a maximum.
void kavroTFLite_maxPool2DFloat32(const kavro_pool_param* param, float* output_data, const kavro_tensor* output,
                                  const float* input_data, const kavro_tensor* input) {
  // The last argument selects the maximum. No check is made on this path, so the caller must have
  // validated the geometry and both shapes, for instance with kavroTFLite_pool2DCheckRun.
  pool_float(param, output_data, output, input_data, input, false);
}
