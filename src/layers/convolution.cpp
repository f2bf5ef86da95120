/*
 * Takes convolution and depthwise convolution operators from shape inference to the kernel call,
 * for int8 and float32 tensors. The update step checks the geometry and sets the output shape,
 * create builds what the run needs, and the run checks its operands again before it picks a kernel
 * by type, padding, stride and dilation. For int8 the local data is a table with one
 * requantization record per output channel, and its address is also the key of the packed weights
 * and narrow arrays kept elsewhere, so destroy drops those before it frees the table. For a float
 * CONV_2D the same pointer holds packed weights or null instead.
 */
#include "layers/convolution.h"

#include <math.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "core/tensor.h"
#include "layers/conv_int8.h"
#include "layers/conv_int8_tiles.h"
#include "layers/pixel_shuffle.h"
#include "layers/requant_cache.h"
#include "simd/conv_int8_kernels.h"
#include "simd/depthwise_float_kernels.h"

namespace {

// The per-channel record table of an int8 output: 32 bytes per channel.
constexpr int64_t kRecordBytes = static_cast<int64_t>(sizeof(kavro_requantize_param));
// The sizes from localMemorySize and the byte offsets in
// kavroTFLite_ConvolutionGetCalculatedParameter both count on this record size.
static_assert(sizeof(kavro_requantize_param) == 32, "four 64-bit slots");

// Largest kernel extent the MMALIB-compatible int8 kernels accept.
constexpr int32_t kMmalibMaxKernel = 9;

// Stores the text for the instance and hands the status back, so a check can refuse in a single
// return. The text goes through "%s", which keeps a percent sign in it from being read as a
// format.
int32_t refuse(kavro_instance* instance, int32_t status, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// Double to int64 as the records need it, without the undefined conversion
// of values outside the range (saturated) or NaN (0).
int64_t toInt64(double v) {
  if (v != v) return 0;
  // As a double this literal rounds up to 2^63, one past INT64_MAX, so the test has to be >=
  // rather than >. The largest double below it is 2^63 - 1024, which converts without loss.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Float to int32, truncating toward zero; saturated outside the range, 0 for NaN.
int32_t truncToInt32(float v) {
  if (v != v) return 0;
  // 2^31 is the first float past INT32_MAX; the next one below is 2147483520, which still fits.
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Fills a record in fixed point with 32 fraction bits. An input scale of 0.5, a weight scale of
// 0.25 and an output scale of 0.5 give a ratio of 0.25, stored as 0.25 x 2^32 = 1073741824. A
// product too large for 64 bits saturates in toInt64 instead of failing, so this encoding has no
// refusal path.
void setDefaultRecord(kavro_requantize_param* r, double in_scale, double w_scale, const kavro_quantize_param& out) {
  const double out_scale = out.scale;
  r->multiplier = toInt64(round((w_scale * in_scale) / out_scale * 4294967296.0));
  // The limits are counted in output steps from real zero, with the zero point left out and kept
  // in its own slot. A maximum of 6 at scale 0.5 becomes 12 x 2^32. An infinite limit saturates to
  // the end of the int64 range.
  r->low = toInt64(floor(static_cast<double>(out.min) / out_scale * 4294967296.0));
  r->high = toInt64(floor(static_cast<double>(out.max) / out_scale * 4294967296.0));
  r->zero_point = out.zero_point;
}

// The MMALIB encoding: an 8-bit multiplier with the largest shift (at most 22)
// that keeps it within 8 bits. A ratio that needs more than 8 bits even
// without a shift has no record; the caller refuses it.
bool setMmalibRecord(kavro_requantize_param* r, double in_scale, double w_scale, const kavro_quantize_param& out) {
  // The division comes first here, while setDefaultRecord multiplies the scales first. The two
  // orders can differ in the last bit, which may tip a rounded multiplier, so neither should be
  // rewritten to match the other.
  const double ratio = (in_scale / static_cast<double>(out.scale)) * w_scale;
  // Written as a negated comparison so that a NaN ratio is refused along with a negative one.
  if (!(ratio >= 0.0)) return false;
  int32_t shift = 22;
  int64_t m = toInt64(round(ratio * 4194304.0));
  // Each step rounds afresh from the ratio, since halving m would add up rounding errors. A ratio
  // of 0.01 starts at 41943 with shift 22 and stops at shift 14, where 0.01 x 16384 = 163.84
  // rounds to 164; at shift 15 it was still 328.
  while (m > 255 && shift > 0) {
    --shift;
    m = toInt64(round(ratio * ldexp(1.0, shift)));
  }
  // Reached with m above 255 only when the shift has run down to 0. A ratio of 255.4 still rounds
  // to 255 and is kept, while 255.5 rounds to 256 and is refused.
  if (m > 255) return false;
  // A ratio that rounds to 0 even at shift 22 is stored as multiplier 1 with the flag in bit 16
  // set. The 1 also keeps the zero point division below from dividing by zero.
  const int64_t zero_flag = m == 0 ? 1 : 0;
  const int64_t multiplier = m == 0 ? 1 : (m & 0xff);
  // Bits 0 to 7 hold the multiplier, the shift starts at bit 8 and the zero flag is bit 16.
  // Multiplier 164 with shift 14 gives 164 + 14 x 256 = 3748.
  // kavroTFLite_ConvolutionGetCalculatedParameter unpacks the same layout, so the two must change
  // together.
  r->multiplier = multiplier | (static_cast<int64_t>(shift) << 8) | (zero_flag << 16);
  // The zero point moved into the accumulator domain: zp * 2^shift, as the
  // 64-bit shift would give it, then divided by the multiplier in float.
  int64_t scaled_zp = 0;
  // On overflow the builtin reports true, and the product is then replaced by the int64 limit on
  // the side of the zero point's sign.
  if (__builtin_mul_overflow(out.zero_point, static_cast<int64_t>(1) << shift, &scaled_zp))
    scaled_zp = out.zero_point < 0 ? INT64_MIN : INT64_MAX;
  // With zero point -10, shift 14 and multiplier 164 this is -163840 / 164 = -999.02, stored as
  // -999.
  r->zero_point = truncToInt32(roundf(static_cast<float>(scaled_zp) / static_cast<float>(multiplier)));
  const float zp = static_cast<float>(out.zero_point);
  // Unlike the default record, these limits are output codes with the zero point already added. A
  // range of 0 to 6 at scale 0.0625 and zero point -128 gives -128 and 96 - 128 = -32.
  const float low = out.min / out.scale + zp;
  const float high = out.max / out.scale + zp;
  // Converted with saturation first, so that an infinite or huge limit is a valid integer by the
  // time it is held to the int8 bounds.
  const int32_t low_code = truncToInt32(low), high_code = truncToInt32(high);
  r->low = low_code < -128 ? -128 : low_code;
  r->high = high_code > 127 ? 127 : high_code;
  return true;
}

// The count alone is not enough, because callers go on to read quantization[0]; the array pointer
// must be there as well.
bool hasQuantization(const kavro_tensor* t) { return t && t->quantization_count >= 1 && t->quantization; }

int32_t outputChannels(const kavro_tensor* output) { return output->shape[3]; }

// An int8 output needs 32 bytes per channel, so 64 channels take 2048. A negative channel count
// yields 0 rather than a negative size. Other types report 0, even though a float CONV_2D may
// later keep a pack in its local data.
int64_t localMemorySize(const kavro_tensor* output) {
  if (output->type != KAVRO_TYPE_INT8) return 0;
  return kRecordBytes * (outputChannels(output) > 0 ? outputChannels(output) : 0);
}

// Shared first half of both create calls: it refuses what the run could not compute and, for int8,
// allocates and fills the record table. The caller owns the table through *local_data and gives it
// back with the destroy call.
int32_t createCommon(kavro_instance* instance, void** local_data, int32_t* local_size, const kavro_conv_param* param,
                     const kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* weight) {
  // The run computes int8 and float32 only; other types (uint8 among them)
  // are refused here, at allocation, with the run's own text.
  if (output->type != KAVRO_TYPE_INT8 && output->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  // These limits bind a single environment value, whereas the encoding of the records follows
  // kavroTFLite_isMmalibEnvironment, which accepts two.
  if (instance->environment == KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE && output->type == KAVRO_TYPE_INT8) {
    if (param->stride_w != param->stride_h)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_STRIDE_SAME);
    if (weight->shape[1] > kMmalibMaxKernel || weight->shape[2] > kMmalibMaxKernel)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_KERNEL_TOO_LARGE);
  }
  *local_data = nullptr;
  *local_size = 0;
  // From here on a failure leaves the caller with a null pointer and size 0. The refusals above
  // return before either is written.
  const int64_t size = localMemorySize(output);
  // A float output leaves here with null local data and success; kavroTFLite_conv2DLayerCreate may
  // then put its weight pack there.
  if (size == 0) return 0;
  if (size > INT32_MAX) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // The records read one scale per output channel and the first entry of the
  // input and output; a tensor without them has no requantization.
  if (!hasQuantization(input) || !hasQuantization(output))
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
  const int32_t channels = outputChannels(output);
  // Surplus weight scales pass at this point, since only the first `channels` are read, but
  // runCommon later insists on an exact match.
  if (!weight->quantization || weight->quantization_count < channels)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_SINGLE_QUANTIZE);
  kavro_requantize_param* table =
      static_cast<kavro_requantize_param*>(kavroTFLite_malloc(instance, static_cast<size_t>(size)));
  if (!table) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // If a scale has no valid record, the half-filled table is freed here and never reaches
  // *local_data, so there is nothing for a destroy call to release.
  if (int32_t s =
          kavroTFLite_convolutionSetRequantizeParam(instance, table, channels, input, output, weight,
                                                    instance->environment)) {
    kavroTFLite_free(instance, table);
    return s;
  }
  *local_data = table;
  *local_size = static_cast<int32_t>(size);
  // The int8 kernels' narrow arrays, made once here rather than per call
  // (replacing any left under this address by a table freed without its
  // operator's destroy).
  if (output->type == KAVRO_TYPE_INT8 && !kavroTFLite_isMmalibEnvironment(instance->environment))
    kavroTFLite_requantNarrowKeep(table, channels);
  return 0;
}

// Stride and dilation class of an int8 kernel member: the fixed members
// assume their values on both axes, Base reads them from the parameters.
int32_t int8Member(const kavro_conv_param* p) {
  const bool d1 = p->dilation_w_factor == 1 && p->dilation_h_factor == 1;
  const bool d2 = p->dilation_w_factor == 2 && p->dilation_h_factor == 2;
  if (p->stride_w == 1 && p->stride_h == 1) {
    if (d1) return KAVRO_CONV_INT8_S1D1;
    if (d2) return KAVRO_CONV_INT8_S1D2;
    return KAVRO_CONV_INT8_BASE;
  }
  if (p->stride_w == 2 && p->stride_h == 2 && d1) return KAVRO_CONV_INT8_S2D1;
  return KAVRO_CONV_INT8_BASE;
}

// What the int8 kernels index beyond the type and quantization checks: shape inference
// makes these hold for a model's operator, and the operators that run a
// convolution on tensors of their own build them so; anything else is
// refused rather than read out of bounds.
int32_t checkInt8Operands(kavro_instance* instance, const kavro_conv_param* param, const kavro_tensor* output,
                          const kavro_tensor* input, const kavro_tensor* weight, const kavro_tensor* bias,
                          const void* local_data, int32_t depthwise) {
  // The ranks are checked first because the tests below index four dimensions of each tensor.
  if (output->rank != 4 || input->rank != 4 || weight->rank != 4)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  if (!hasQuantization(input) || !hasQuantization(output))
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
  // An int8 zero point outside the int8 range has no code to pad with.
  const int64_t zp = input->quantization[0].zero_point;
  if (zp < -128 || zp > 127)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
  const int32_t out_c = output->shape[3], in_c = input->shape[3];
  // The conditions are gathered in one flag, so any mismatch of shape, length or data pointer ends
  // in the same refusal. The batch count must match between input and output, and each extent must
  // be at least 1.
  bool fits = output->shape[0] == input->shape[0];
  for (int32_t d = 0; d < 4; ++d) fits = fits && output->shape[d] >= 1 && input->shape[d] >= 1 && weight->shape[d] >= 1;
  if (depthwise) {
    // The channel product is formed in 64 bits, where two int32 factors cannot overflow. With 8
    // input channels and a multiplier of 2, both the output and the last weight dimension must be
    // 16.
    fits = fits && weight->shape[3] == out_c && param->depth_multiplier >= 1 &&
           static_cast<int64_t>(in_c) * param->depth_multiplier == out_c;
  } else {
    // A plain convolution keeps its output channels in the first weight dimension and its input
    // channels in the last, while a depthwise filter has its output channels in the last.
    fits = fits && weight->shape[0] == out_c && weight->shape[3] == in_c;
  }
  // A longer bias is accepted here, as the kernels need one value per output channel;
  // kavroTFLite_convDepthwiseConv2DLayerUpdateTensor is stricter and wants the exact length.
  if (bias) fits = fits && kavroTFLite_getTensorLength(bias) >= out_c;
  fits = fits && output->data && input->data && weight->data && (!bias || bias->data);
  if (!fits) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INT8_OPERANDS);
  // Null local data means that create made no record table, as for an output without channels, and
  // the kernels would have no multipliers to read.
  if (!local_data) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_LOCAL_DATA);
  return 0;
}

// The int8 kernel entry of the operator's padding and stride class, through
// its instruction-set dispatcher.
int32_t runInt8(kavro_instance* instance, const kavro_conv_param* param, kavro_tensor* output,
                const kavro_tensor* input, const kavro_tensor* weight, const kavro_tensor* bias, void* local_data,
                const int32_t* pad_values, bool valid, int32_t depthwise) {
  int8_t* out = static_cast<int8_t*>(output->data);
  const int8_t* in = static_cast<const int8_t*>(input->data);
  const int8_t* w = static_cast<const int8_t*>(weight->data);
  const int32_t* b = bias ? static_cast<const int32_t*>(bias->data) : nullptr;
  const kavro_requantize_param* table = static_cast<const kavro_requantize_param*>(local_data);
  // One class serves all four switches below. Their default branch takes Base, which reads stride
  // and dilation from the parameters and so covers the combinations without a member of their own.
  const int32_t member = int8Member(param);
#define KAVRO_CONV_SAME_ARGS instance, param, out, output, in, input, w, weight, b, bias, table, pad_values
#define KAVRO_CONV_VALID_ARGS instance, param, out, output, in, input, w, weight, b, bias, table
  // Every member ends with a pointer to explicit pads; the Valid members get
  // null there.
  if (depthwise) {
    // Passing null pads loses nothing, because runCommon sets `valid` only when the caller gave no
    // explicit pads.
    if (valid) {
      switch (member) {
        case KAVRO_CONV_INT8_S1D1: return kavroTFLite_depthwiseConv2DValidLayerInt8_S1D1(KAVRO_CONV_VALID_ARGS, nullptr);
        case KAVRO_CONV_INT8_S2D1: return kavroTFLite_depthwiseConv2DValidLayerInt8_S2D1(KAVRO_CONV_VALID_ARGS, nullptr);
        case KAVRO_CONV_INT8_S1D2: return kavroTFLite_depthwiseConv2DValidLayerInt8_S1D2(KAVRO_CONV_VALID_ARGS, nullptr);
        default: return kavroTFLite_depthwiseConv2DValidLayerInt8_Base(KAVRO_CONV_VALID_ARGS, nullptr);
      }
    }
    // These members also run VALID padding that comes with explicit pads, so Same here does not
    // imply that the pads follow from the output size.
    switch (member) {
      case KAVRO_CONV_INT8_S1D1: return kavroTFLite_depthwiseConv2DSameLayerInt8_S1D1(KAVRO_CONV_SAME_ARGS);
      case KAVRO_CONV_INT8_S2D1: return kavroTFLite_depthwiseConv2DSameLayerInt8_S2D1(KAVRO_CONV_SAME_ARGS);
      case KAVRO_CONV_INT8_S1D2: return kavroTFLite_depthwiseConv2DSameLayerInt8_S1D2(KAVRO_CONV_SAME_ARGS);
      default: return kavroTFLite_depthwiseConv2DSameLayerInt8_Base(KAVRO_CONV_SAME_ARGS);
    }
  }
  if (valid) {
    switch (member) {
      case KAVRO_CONV_INT8_S1D1: return kavroTFLite_conv2DValidLayerInt8_S1D1(KAVRO_CONV_VALID_ARGS, nullptr);
      case KAVRO_CONV_INT8_S2D1: return kavroTFLite_conv2DValidLayerInt8_S2D1(KAVRO_CONV_VALID_ARGS, nullptr);
      case KAVRO_CONV_INT8_S1D2: return kavroTFLite_conv2DValidLayerInt8_S1D2(KAVRO_CONV_VALID_ARGS, nullptr);
      default: return kavroTFLite_conv2DValidLayerInt8_Base(KAVRO_CONV_VALID_ARGS, nullptr);
    }
  }
  switch (member) {
    case KAVRO_CONV_INT8_S1D1: return kavroTFLite_conv2DSameLayerInt8_S1D1(KAVRO_CONV_SAME_ARGS);
    case KAVRO_CONV_INT8_S2D1: return kavroTFLite_conv2DSameLayerInt8_S2D1(KAVRO_CONV_SAME_ARGS);
    case KAVRO_CONV_INT8_S1D2: return kavroTFLite_conv2DSameLayerInt8_S1D2(KAVRO_CONV_SAME_ARGS);
    default: return kavroTFLite_conv2DSameLayerInt8_Base(KAVRO_CONV_SAME_ARGS);
  }
#undef KAVRO_CONV_SAME_ARGS
#undef KAVRO_CONV_VALID_ARGS
}

// Common run path of both operators. Type and quantization counts are settled before
// checkInt8Operands looks at shapes, so the more specific texts win when several things are wrong
// at once.
int32_t runCommon(kavro_instance* instance, const kavro_conv_param* param, kavro_tensor* output,
                  const kavro_tensor* input, const kavro_tensor* weight, const kavro_tensor* bias, void* local_data,
                  const int32_t* pad_values, int32_t depthwise) {
  if (output->type != input->type)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_DATATYPE_MISMATCH);
  // A count of 0 passes, which float tensors may have; for int8, checkInt8Operands then asks for
  // at least one entry.
  if (output->quantization_count > 1 || input->quantization_count > 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  if (param->padding > KAVRO_PADDING_VALID)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_PADDING_MODE);
  // Explicit pads override VALID: such a call goes to the Same kernels, which take pad_values,
  // while the Valid kernels have no use for them.
  const bool valid = param->padding == KAVRO_PADDING_VALID && !pad_values;
  if (output->type == KAVRO_TYPE_INT8) {
    if (weight->type != KAVRO_TYPE_INT8)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_WEIGHT_INT8);
    // Shape inference makes these equal for a model's operator; a caller
    // with tensors of its own that disagree is refused, not computed.
    if (depthwise && weight->shape[3] != output->shape[3])
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_CHANNELS);
    // Int8 weights must be quantized per output channel, one scale each. A single scale for the
    // whole tensor passes only when there is one channel.
    if (weight->quantization_count != output->shape[3])
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_SINGLE_QUANTIZE);
    if (bias) {
      if (bias->type != KAVRO_TYPE_INT32)
        return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_BIAS_INT32);
      // The bias needs one quantization entry per output channel too, even though its scales play
      // no part in the records.
      if (bias->quantization_count != output->shape[3])
        return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_SINGLE_QUANTIZE);
    }
    if (int32_t s = checkInt8Operands(instance, param, output, input, weight, bias, local_data, depthwise)) return s;
    return runInt8(instance, param, output, input, weight, bias, local_data, pad_values, valid, depthwise);
  }
  if (output->type == KAVRO_TYPE_FLOAT32) {
    if (weight->type != KAVRO_TYPE_FLOAT32)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_WEIGHT_FLOAT32);
    if (bias && bias->type != KAVRO_TYPE_FLOAT32)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_BIAS_FLOAT32);
    float* out = static_cast<float*>(output->data);
    const float* in = static_cast<const float*>(input->data);
    const float* w = static_cast<const float*>(weight->data);
    const float* b = bias ? static_cast<const float*>(bias->data) : nullptr;
    // The float kernels receive the activation as an argument. The int8 kernels get their limits
    // from the records, which were built from the output's min and max.
    const int32_t act = param->fused_activation_function;
    if (depthwise) {
      return valid ? kavroTFLite_depthwiseConv2DValidLayerFloat32(instance, param, out, output, in, input, w, weight,
                                                                  b, bias, act, nullptr)
                   : kavroTFLite_depthwiseConv2DSameLayerFloat32(instance, param, out, output, in, input, w, weight,
                                                                 b, bias, act, pad_values);
    }
    // A float CONV_2D keeps only its packed weights there (or nothing).
    const kavro_conv_float_pack* pack = static_cast<const kavro_conv_float_pack*>(local_data);
    // The pack is handed on as it is, null included, next to the plain weights.
    return valid ? kavroTFLite_conv2DValidLayerFloat32(instance, param, out, output, in, input, w, weight, b, bias, act,
                                                       pack)
                 : kavroTFLite_conv2DSameLayerFloat32(instance, param, out, output, in, input, w, weight, b, bias, act,
                                                      pad_values, pack);
  }
  return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DATATYPE);
}

// Comes to 32 bytes per channel, or 16 under MMALIB: 64 channels take 2048 or 1024 bytes.
uint64_t requantizeArrayBytes(int32_t channels, int32_t environment) {
  // Four per-channel arrays: 64-bit words, or their low 32 bits (MMALIB).
  const uint64_t word = kavroTFLite_isMmalibEnvironment(environment) ? 4 : 8;
  return kavroTFLite_sizeMul(4 * word, kavroTFLite_sizeExtent(channels));
}

}  // namespace

int32_t kavroTFLite_isMmalibEnvironment(int32_t environment) {
  // A single unsigned comparison accepts exactly 2 and 3. Environment 1 becomes -1, which wraps to
  // 4294967295 and fails, and 4 becomes 2, which is not below 2.
  return static_cast<uint32_t>(environment - 2) < 2u ? 1 : 0;
}

int32_t kavroTFLite_convolutionSetRequantizeParam(kavro_instance* instance, kavro_requantize_param* table,
                                                  int32_t count, const kavro_tensor* input,
                                                  const kavro_tensor* output, const kavro_tensor* weight,
                                                  int32_t environment) {
  // The caller must have made sure that the input and output have a first quantization entry and
  // the weight at least `count` of them, as createCommon does; nothing here checks it.
  const kavro_quantize_param& out = output->quantization[0];
  // A non-positive or non-finite output scale has no output range to map to.
  if (!(out.scale > 0.0f) || isinf(out.scale))
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_REQUANTIZE_RANGE);
  const double in_scale = input->quantization[0].scale;
  const bool mmalib = kavroTFLite_isMmalibEnvironment(environment) != 0;
  // A refusal at channel k leaves the records before k written and the rest untouched, so the
  // caller has to throw the table away.
  for (int32_t k = 0; k < count; ++k) {
    const double w_scale = weight->quantization[k].scale;
    if (!mmalib) {
      setDefaultRecord(&table[k], in_scale, w_scale, out);
    } else if (!setMmalibRecord(&table[k], in_scale, w_scale, out)) {
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_REQUANTIZE_RANGE);
    }
  }
  return 0;
}

// Shape inference for both operators. Ranks, strides, dilations and kernel extents are checked
// before they enter the window arithmetic; channel and bias lengths are compared once the output
// shape is known.
int32_t kavroTFLite_convDepthwiseConv2DLayerUpdateTensor(kavro_instance* instance, const kavro_conv_param* param,
                                                         kavro_tensor* output, const kavro_tensor* input,
                                                         const kavro_tensor* weight, const kavro_tensor* bias,
                                                         int32_t depthwise, int32_t depth_multiplier) {
  if (input->rank > 4)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  // The window arithmetic reads four dimensions of both.
  if (input->rank != 4 || weight->rank != 4)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  // A depthwise filter is one [1, kh, kw, channels] block; the kernels read
  // kh x kw x channels values of it whatever its first dimension says.
  if (depthwise && weight->shape[0] != 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  // Options left out of a model read as 0, which no window can use.
  if (param->padding > KAVRO_PADDING_VALID)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_PADDING_MODE);
  if (param->stride_w < 1 || param->stride_h < 1 || param->dilation_w_factor < 1 || param->dilation_h_factor < 1 ||
      weight->shape[1] < 1 || weight->shape[2] < 1 || depth_multiplier < 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_GEOMETRY);
  const int32_t same = param->padding == KAVRO_PADDING_SAME ? 1 : 0;
  // The output is written from here on, before the remaining checks, so after a later refusal its
  // shape must not be relied on.
  output->rank = 4;
  output->shape[0] = input->shape[0];
  output->shape[1] =
      kavroTFLite_ComputeOutputSize(same, param->stride_h, param->dilation_h_factor, input->shape[1], weight->shape[1]);
  output->shape[2] =
      kavroTFLite_ComputeOutputSize(same, param->stride_w, param->dilation_w_factor, input->shape[2], weight->shape[2]);
  output->shape[3] = depthwise ? weight->shape[3] : weight->shape[0];
  for (int32_t d = 0; d < 4; ++d) {
    if (output->shape[d] < 1)
      return refuse(instance, KAVRO_TFLITE_STATUS_INVALID_MODEL, KAVRO_TEXT_CONV_OUTPUT_ZERO);
  }
  if (same) {
    // The bound is the reach of the dilated kernel less one. A kernel of 3 with dilation 2 spans 5
    // rows, so a pad of 4 passes and 5 is refused. The product is taken in 64 bits because a large
    // dilation could overflow an int.
    const int32_t pad_h = kavroTFLite_ComputePadding(param->stride_h, param->dilation_h_factor, input->shape[1],
                                                     weight->shape[1], output->shape[1]);
    const int32_t pad_w = kavroTFLite_ComputePadding(param->stride_w, param->dilation_w_factor, input->shape[2],
                                                     weight->shape[2], output->shape[2]);
    if (pad_h > static_cast<int64_t>(param->dilation_h_factor) * (weight->shape[1] - 1) ||
        pad_w > static_cast<int64_t>(param->dilation_w_factor) * (weight->shape[2] - 1))
      return refuse(instance, KAVRO_TFLITE_STATUS_INVALID_MODEL, KAVRO_TEXT_CONV_PADDING_LARGE);
  }
  // For depthwise the last weight dimension counts output channels, so 16 input channels with a
  // multiplier of 2 need 32 there. A plain convolution needs the input channels themselves.
  const bool channels_match = depthwise
                                  ? static_cast<int64_t>(depth_multiplier) * input->shape[3] == weight->shape[3]
                                  : weight->shape[3] == input->shape[3];
  if (!channels_match) return refuse(instance, KAVRO_TFLITE_STATUS_INVALID_MODEL, KAVRO_TEXT_CONV_CHANNELS);
  // The run reads one bias value per output channel.
  if (bias && kavroTFLite_getTensorLength(bias) != output->shape[3])
    return refuse(instance, KAVRO_TFLITE_STATUS_INVALID_MODEL, KAVRO_TEXT_CONV_BIAS_LENGTH);
  return 0;
}

int32_t kavroTFLite_conv2DLayerUpdateTensor(kavro_instance* instance, const kavro_conv_param* param,
                                            kavro_tensor* output, const kavro_tensor* input,
                                            const kavro_tensor* weight, const kavro_tensor* bias) {
  // The multiplier of 1 is there to pass the geometry check; a plain convolution does not use it
  // otherwise.
  return kavroTFLite_convDepthwiseConv2DLayerUpdateTensor(instance, param, output, input, weight, bias, 0, 1);
}

int32_t kavroTFLite_depthwiseConv2DLayerUpdateTensor(kavro_instance* instance, const kavro_conv_param* param,
                                                     kavro_tensor* output, const kavro_tensor* input,
                                                     const kavro_tensor* weight, const kavro_tensor* bias) {
  return kavroTFLite_convDepthwiseConv2DLayerUpdateTensor(instance, param, output, input, weight, bias, 1,
                                                          param->depth_multiplier);
}

int32_t kavroTFLite_conv2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                      const kavro_conv_param* param, kavro_tensor* output, const kavro_tensor* input,
                                      const kavro_tensor* weight, const kavro_tensor* /*bias*/,
                                      const int32_t* /*pad_values*/, kavro_process_info* /*process_info*/,
                                      kavro_profile_create* /*profile*/) {
  const int32_t status = createCommon(instance, local_data, local_size, param, output, input, weight);
  // The pack takes the place of the table, and *local_size stays 0. A null pack is not an error,
  // so the status is left alone.
  if (status == 0 && output->type == KAVRO_TYPE_FLOAT32)
    *local_data = kavroTFLite_conv2DFloat32CreatePack(instance, param, output, input, weight);
  // The int8 product's packed routes take their weights packed once, here,
  // in the layout of the build the instance runs (its features are final by
  // now), for the environment whose records they read.
  const bool vnni512 = kavroTFLite_is_avx512_vnni_support(instance) != 0;
  // The table's address becomes the key of the packing, hence the test for non-null local data.
  // The result of the call is ignored: an operator whose weights were not packed still runs, only
  // without the packed route. The weights must also stay at the same address, because the lookup
  // compares the pointer. Holding both kernel extents to 4096 keeps the depth product below 2^55,
  // well inside int64.
  if (status == 0 && *local_data && output->type == KAVRO_TYPE_INT8 && weight->type == KAVRO_TYPE_INT8 &&
      (vnni512 || kavroTFLite_is_avx2_support(instance)) && !kavroTFLite_isMmalibEnvironment(instance->environment) &&
      weight->rank == 4 && weight->data && output->rank == 4 && weight->shape[0] == output->shape[3] &&
      weight->shape[1] > 0 && weight->shape[1] <= 4096 && weight->shape[2] > 0 && weight->shape[2] <= 4096 &&
      weight->shape[3] > 0)
    kavroTFLite_convTilesPrepare(*local_data, static_cast<const int8_t*>(weight->data), weight->shape[0],
                                 static_cast<int64_t>(weight->shape[1]) * weight->shape[2] * weight->shape[3],
                                 vnni512 ? KAVRO_CONV_PACK_TILES : KAVRO_CONV_PACK_PAIRS);
  return status;
}

int32_t kavroTFLite_depthwiseConv2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                               const kavro_conv_param* param, kavro_tensor* output,
                                               const kavro_tensor* input, const kavro_tensor* weight,
                                               const kavro_tensor* /*bias*/, const int32_t* /*pad_values*/,
                                               const kavro_conv_pair* /*pair*/,
                                               kavro_process_info* /*process_info*/,
                                               kavro_profile_create* /*profile*/) {
  // No weights are packed for depthwise, neither int8 nor float, so a float depthwise operator
  // ends up with null local data.
  return createCommon(instance, local_data, local_size, param, output, input, weight);
}

int32_t kavroTFLite_conv2DLayer(kavro_instance* instance, const kavro_conv_param* param, kavro_tensor* output,
                                const kavro_tensor* input, const kavro_tensor* weight, const kavro_tensor* bias,
                                void* local_data, kavro_profile_layer* /*profile*/, const int32_t* pad_values,
                                uint8_t* /*line_cache*/) {
  return runCommon(instance, param, output, input, weight, bias, local_data, pad_values, 0);
}

int32_t kavroTFLite_depthwiseConv2DLayer(kavro_instance* instance, const kavro_conv_param* param,
                                         kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* weight,
                                         const kavro_tensor* bias, void* local_data, kavro_profile_layer* /*profile*/,
                                         const int32_t* pad_values, const kavro_conv_pair* pair,
                                         uint8_t* /*line_cache*/) {
  const int32_t status = runCommon(instance, param, output, input, weight, bias, local_data, pad_values, 1);
  // Without a pair the result stays in `output`. With one, the convolution output is an
  // intermediate that the pixel shuffle rearranges into the destination, so a failed convolution
  // must return before that step.
  if (status != 0 || !pair || !pair->destination) return status;
  kavro_tensor* destination = pair->destination;
  // Both buffers are passed as int8 codes whatever type the tensors carry, so a pair belongs on an
  // int8 operator.
  return kavroTFLite_PixelShuffle_storeToOutput(
      instance, static_cast<int8_t*>(destination->data), destination->shape, static_cast<const int8_t*>(output->data),
      output->shape, output->data_format, static_cast<uint8_t>(pair->half_pixel), pair->block_size);
}

// Null arguments do nothing, and because the pointer is cleared at the end, a second call on it
// does nothing either.
int32_t kavroTFLite_conv2DLayerDestroy(kavro_instance* instance, void** local_data) {
  if (local_data && *local_data) {
    // The side tables are dropped while the address still belongs to this operator. If the table
    // were freed first, another operator could be given the same address and lose its own fresh
    // packing to this release.
    kavroTFLite_convTilesRelease(*local_data);
    kavroTFLite_requantNarrowRelease(*local_data);
    kavroTFLite_free(instance, *local_data);
    *local_data = nullptr;
  }
  return 0;
}

int32_t kavroTFLite_depthwiseConv2DLayerDestroy(kavro_instance* instance, void** local_data) {
  // No packing exists under a depthwise table, so the tile release finds nothing and returns; the
  // rest of the cleanup is the same.
  return kavroTFLite_conv2DLayerDestroy(instance, local_data);
}

int64_t kavroTFLite_conv2DLayerGetLocalMemorySize(const kavro_conv_param* /*param*/, const kavro_tensor* output,
                                                  const kavro_tensor* /*input*/, const kavro_tensor* /*weight*/,
                                                  const kavro_tensor* /*bias*/) {
  // Matches the *local_size that createCommon reports, since both come from one function.
  return localMemorySize(output);
}

int64_t kavroTFLite_depthwiseConv2DLayerGetLocalMemorySize(const kavro_conv_param* /*param*/,
                                                           const kavro_tensor* output, const kavro_tensor* /*input*/,
                                                           const kavro_tensor* /*weight*/,
                                                           const kavro_tensor* /*bias*/) {
  return localMemorySize(output);
}

// Estimates the scratch memory of one run. The float size is a single im2col block; the int8 size
// adds a widened weight copy, the requantization arrays and a block for each worker that can have
// work.
uint64_t kavroTFLite_conv2DLayerGetSharedMemorySize(kavro_instance* instance, const kavro_conv_param* /*param*/,
                                                    const kavro_tensor* output, const kavro_tensor* input,
                                                    const kavro_tensor* weight, const kavro_tensor* /*bias*/,
                                                    int32_t environment) {
  if (output->type != KAVRO_TYPE_FLOAT32 && output->type != KAVRO_TYPE_INT8) return 0;
  const int32_t kh = weight->shape[1], kw = weight->shape[2];
  const uint64_t lines = static_cast<uint64_t>(kavroTFLite_ConvolutionGetIm2ColLines(
      output, weight, kw, kh, instance->environment, instance->flags));
  const uint64_t width = kavroTFLite_sizeExtent(output->shape[2]);
  // Values in one im2col row: a 3 x 3 kernel over 16 input channels gives 144.
  const uint64_t window = kavroTFLite_sizeMul(
      kavroTFLite_sizeMul(kavroTFLite_sizeExtent(kh), kavroTFLite_sizeExtent(kw)), kavroTFLite_sizeExtent(input->shape[3]));
  if (output->type == KAVRO_TYPE_FLOAT32) {
    // The float im2col block of one chunk.
    return kavroTFLite_sizeMul(kavroTFLite_sizeMul(4 * width, lines), window);
  }
  // Int8: per worker the accumulators and im2col block of its rows, plus the
  // 16-bit weight copy and the requantization arrays.
  const uint64_t batches = kavroTFLite_sizeExtent(output->shape[0]);
  const uint64_t rows = kavroTFLite_sizeExtent(output->shape[1]);
  const uint64_t channels = kavroTFLite_sizeExtent(output->shape[3]);
  uint64_t threads = static_cast<uint64_t>(kavroTFLite_getNumThreads());
  const uint64_t work = kavroTFLite_sizeMul(batches, rows);
  // More workers than output rows over all batches would have nothing to do, so they are not
  // counted.
  if (work < threads) threads = work;
  // Spare threads divide the rows within a batch. With 2 batches of 100 rows and 8 threads, each
  // batch is split 4 ways and a worker gets 25 rows; the division below rounds up so that the
  // largest share is covered. Zero batches must not reach the division.
  const uint64_t split = batches > threads ? 1 : (batches ? threads / batches : 1);
  const uint64_t worker_rows = split ? (rows + split - 1) / split : rows;
  // A worker handles at most `lines` rows at a time, so it needs no buffer beyond that, and less
  // when its share is smaller.
  const uint64_t chunk = lines < worker_rows ? lines : worker_rows;
  const uint64_t pixels = kavroTFLite_sizeMul(chunk, width);
  // Two int32 terms, one row of channels and one accumulator per pixel and channel, then the
  // im2col block in 16-bit values. For 80 pixels, 16 channels and a window of 144 that is 64 +
  // 5120 + 23040 = 28224 bytes per worker.
  uint64_t per_worker = kavroTFLite_sizeMul(4, channels);
  per_worker = kavroTFLite_sizeAdd(per_worker, kavroTFLite_sizeMul(kavroTFLite_sizeMul(4, pixels), channels));
  per_worker = kavroTFLite_sizeAdd(per_worker, kavroTFLite_sizeMul(kavroTFLite_sizeMul(2, pixels), window));
  const int64_t weights = kavroTFLite_getTensorLength(weight);
  // Two bytes per weight for the 16-bit copy, counted once because the workers share it.
  uint64_t size = kavroTFLite_sizeMul(2, kavroTFLite_sizeExtent(weights));
  size = kavroTFLite_sizeAdd(size, kavroTFLite_sizeMul(threads, per_worker));
  // The environment argument sets just the word size of these arrays; the line count above went by
  // instance->environment.
  return kavroTFLite_sizeAdd(size, requantizeArrayBytes(output->shape[3], environment));
}

uint64_t kavroTFLite_depthwiseConv2DLayerGetSharedMemorySize(kavro_instance* /*instance*/,
                                                             const kavro_conv_param* /*param*/,
                                                             const kavro_tensor* output,
                                                             const kavro_tensor* /*input*/,
                                                             const kavro_tensor* weight,
                                                             const kavro_tensor* /*bias*/, int32_t environment) {
  // The float depthwise path asks for no shared memory.
  if (output->type != KAVRO_TYPE_INT8) return 0;
  // One int32 accumulator per channel for each thread: 64 channels on 8 threads take 2048 bytes,
  // and the default requantization arrays add another 2048.
  const uint64_t accumulators =
      kavroTFLite_sizeMul(kavroTFLite_sizeMul(4, kavroTFLite_sizeExtent(weight->shape[3])),
                          static_cast<uint64_t>(kavroTFLite_getNumThreads()));
  return kavroTFLite_sizeAdd(requantizeArrayBytes(output->shape[3], environment), accumulators);
}

// Reads back the multiplier of one channel in the form that belongs to the environment. It returns
// 0 for null data, a channel outside the table or an environment it has no form for, so 0 alone
// does not tell these cases apart.
int64_t kavroTFLite_ConvolutionGetCalculatedParameter(const void* local_data, int32_t local_size,
                                                      int32_t environment, int32_t channel) {
  if (!local_data || channel < 0) return 0;
  // Only records that lie inside the local data are read.
  if ((static_cast<int64_t>(channel) + 1) * kRecordBytes > local_size) return 0;
  kavro_requantize_param record;
  // Copied out rather than read through a cast pointer, so the local data needs no particular
  // alignment.
  memcpy(&record, static_cast<const uint8_t*>(local_data) + channel * kRecordBytes, sizeof record);
  if (environment == KAVRO_TFLITE_ENVIRONMENT_DEFAULT) return record.multiplier;
  // Swaps the packed order so that the multiplier is in the high byte and the shift in the low
  // one: 164 with shift 14 reads as 164 x 256 + 14 = 41998. The zero flag is not passed on, so a
  // zero ratio reads as multiplier 1 with shift 22, which is 278.
  if (environment == KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE)
    return (record.multiplier & 0xff) * 256 + ((record.multiplier >> 8) & 0xff);
  return 0;
}

int32_t kavroTFLite_depthwiseConv2DSameLayerFloat32(kavro_instance* instance, const kavro_conv_param* param,
                                                    float* output_data, const kavro_tensor* output,
                                                    const float* input_data, const kavro_tensor* input,
                                                    const float* weight_data, const kavro_tensor* weight,
                                                    const float* bias_data, const kavro_tensor* bias,
                                                    int32_t activation, const int32_t* pad_values) {
  // Arguments pass through unchanged; the instance appears twice because it both selects the build
  // and is the kernel's own first parameter.
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_depthwiseConv2DSameLayerFloat32, instance, param, output_data,
                            output, input_data, input, weight_data, weight, bias_data, bias, activation, pad_values);
}

int32_t kavroTFLite_depthwiseConv2DValidLayerFloat32(kavro_instance* instance, const kavro_conv_param* param,
                                                     float* output_data, const kavro_tensor* output,
                                                     const float* input_data, const kavro_tensor* input,
                                                     const float* weight_data, const kavro_tensor* weight,
                                                     const float* bias_data, const kavro_tensor* bias,
                                                     int32_t activation, const int32_t* reserved) {
  // The last argument keeps the signature in line with the Same kernel; runCommon passes null for
  // it.
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_depthwiseConv2DValidLayerFloat32, instance, param, output_data,
                            output, input_data, input, weight_data, weight, bias_data, bias, activation, reserved);
}
