/*
 * Implements transposed convolution: shape inference, creation, run, teardown and memory queries.
 * Creation allocates one record, which the run reads and the destroy step frees. Constant int8
 * weights with stride 1 or 2 on both axes are split at creation into flipped sub-kernels, one per
 * output phase; the run then pads the input, performs ordinary stride-1 convolutions and
 * interleaves their results. Other int8 layers go to a direct kernel with a per-channel requantize
 * table, and float layers scatter each input pixel into the output. The padding figures from one
 * helper must agree between creation, sizing and run.
 */
#include "layers/deconv.h"

#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "engine/engine.h"
#include "layers/conv_int8.h"

namespace {

// Records the text as the instance's error and hands the status back, so a check can refuse in one
// return statement. The text goes through "%s", so a percent sign in it is not read as a format.
int32_t refuse(kavro_instance* instance, int32_t status, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// The options widened to int32 and otherwise unchecked: a stride can still be 0 or negative here,
// and padding can be a code outside the two known ones.
struct Options {
  int32_t padding, stride_w, stride_h, activation;
};

// Absent options read as zeros, which means SAME padding, no activation and stride 0; shape
// inference then refuses the stride. The casts through uint8_t turn a negative code into a large
// one, so a padding of -1 becomes 255 and fails the single upper-bound test in shape inference.
Options readOptions(const tflite::TransposeConvOptions* options) {
  Options o{0, 0, 0, 0};
  if (options) {
    o.padding = static_cast<uint8_t>(options->padding());
    o.stride_w = options->stride_w();
    o.stride_h = options->stride_h();
    o.activation = static_cast<uint8_t>(options->fused_activation_function());
  }
  return o;
}

// Strides and padding have been checked by shape inference; a caller that
// skips it gets 1 for a non-positive stride rather than a division by 0.
int32_t positive(int32_t v) { return v > 0 ? v : 1; }

// The route rearranges the weights when the operator is created, reading
// them as int8 bytes: only constant int8 weights of an int8 input can take
// it. Anything else goes to the direct kernel, whose run checks the types.
bool viaConvCandidate(const kavro_instance* instance, const Options& o, const kavro_tensor* output,
                      const kavro_tensor* input, const kavro_tensor* weight) {
  // Creation and the shared-memory query both ask this, so the scratch is sized for the route that
  // creation takes. The strides must be equal, 1 or 2, because the run reassembles either one
  // phase or a 2 by 2 set; strides of 1 by 2 or 3 by 3 answer no.
  return (instance->flags & KAVRO_TFLITE_FLAG_NO_DECONV_VIA_CONV) == 0 &&
         input->data_format == KAVRO_TFLITE_DATA_FORMAT_CHANNEL_LAST &&
         output->data_format == KAVRO_TFLITE_DATA_FORMAT_CHANNEL_LAST && output->type == KAVRO_TYPE_INT8 &&
         input->type == KAVRO_TYPE_INT8 && weight->type == KAVRO_TYPE_INT8 && weight->constant && weight->data &&
         ((o.stride_h == 2 && o.stride_w == 2) || (o.stride_h == 1 && o.stride_w == 1));
}

// Rounds up for non-negative a and positive b: a kernel of 3 at stride 2 gives sub-kernels of 2.
int32_t ceilDiv(int32_t a, int32_t b) { return (a + b - 1) / b; }

// Refreshes the cached element counts after a shape was edited. The product is formed in 64 bits
// and capped at INT32_MAX, so a cached length equal to that value may stand for a larger one.
void setLength(kavro_tensor* t) {
  int64_t n = 1;
  for (int32_t d = 0; d < t->rank; ++d) n *= t->shape[d];
  t->length = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
  t->length_per_batch = kavroTFLite_getTensorLengthPerBatch(t);
  t->allocated_length = t->length;
}

// A tensor record of the local data: the model tensor's record with no
// buffer and no planning of its own.
void copyRecord(kavro_tensor* dst, const kavro_tensor* src) {
  *dst = *src;
  // The destroy step frees the data pointer of these records, and the run treats a non-null one as
  // "this buffer exists". The model tensor's pointer brought along by the assignment must
  // therefore go; type, shape and quantization stay.
  dst->data = nullptr;
  dst->input_buffer = nullptr;
  dst->is_virtual = 0;
  dst->virtual_sources[0] = dst->virtual_sources[1] = nullptr;
  kavroTFLite_init_kavro_dsa_tensor_info(dst);
}

// The convolution that each phase runs. The stride is absorbed by splitting the kernel and the
// padding by enlarging the input, so what remains is stride 1 and VALID. Creation, the size query
// and the run all take it from here and so describe the same convolution.
kavro_conv_param phaseConvParam() {
  kavro_conv_param p;
  p.stride_w = p.stride_h = 1;
  p.dilation_w_factor = p.dilation_h_factor = 1;
  p.padding = KAVRO_PADDING_VALID;
  p.fused_activation_function = KAVRO_ACTIVATION_NONE;
  p.depth_multiplier = 1;
  return p;
}

// The flipped sub-kernel of phase p: element (o, kh'-1-i, kw'-1-j, c) is the
// weight at (o, ry + i*sh, rx + j*sw, c), or 0 past the kernel's edge.
void fillPhaseWeight(int8_t* dst, const int8_t* weight, const kavro_tensor* w, int32_t kh2, int32_t kw2, int32_t ry,
                     int32_t rx, int32_t sh, int32_t sw) {
  // With a kernel height of 3 and stride 2 the sub-kernel height is 2. Phase row 0 takes weight
  // rows 0 and 2 and stores them in the order 2, 0; phase row 1 takes row 1, stored last, and
  // zeros in front of it because row 3 does not exist.
  const int64_t out_c = w->shape[0], kh = w->shape[1], kw = w->shape[2], in_c = w->shape[3];
  for (int64_t o = 0; o < out_c; ++o) {
    for (int64_t i = 0; i < kh2; ++i) {
      for (int64_t j = 0; j < kw2; ++j) {
        // The flip: a transposed convolution spreads an input pixel forward over the kernel, while
        // a convolution gathers over it, so gathering needs both spatial axes reversed. Channels
        // keep their order, which lets a whole channel run be copied at once.
        int8_t* to = dst + ((o * kh2 + (kh2 - 1 - i)) * kw2 + (kw2 - 1 - j)) * in_c;
        const int64_t y = ry + i * sh, x = rx + j * sw;
        if (y < kh && x < kw) {
          memcpy(to, weight + ((o * kh + y) * kw + x) * in_c, static_cast<size_t>(in_c));
        } else {
          // A literal 0 byte is a weight of no effect only if the weights have zero point 0.
          memset(to, 0, static_cast<size_t>(in_c));
        }
      }
    }
  }
}

// Builds what the run needs on the convolution route: an enlarged input if there is padding, then
// for each phase a sub-kernel, an output buffer and a created convolution. Everything is stored in
// the record as soon as it exists, so an early return leaves nothing that the destroy step cannot
// reach.
int32_t createViaConv(kavro_instance* instance, kavro_deconv_info* info, int32_t* local_size, const Options& o,
                      kavro_tensor* output, const kavro_tensor* weight, const kavro_tensor* input,
                      const kavro_tensor* bias, kavro_process_info* process_info, const tflite::TransposeConvOptions* options) {
  kavroTFLite_deconv2DCalcPad(info->pads, options, output, weight, input);
  const int32_t kh = weight->shape[1], kw = weight->shape[2];
  const int32_t top = info->pads[2], bottom = info->pads[3], left = info->pads[4], right = info->pads[5];
  // A negative amount would mean cropping the input, which this route does not do. For example, 4
  // input rows at stride 2 with a VALID kernel of 3 and a requested output of 4 rows give a bottom
  // padding of 5 / 2 - 4 = -2.
  if (top < 0 || bottom < 0 || left < 0 || right < 0)
    return refuse(instance, KAVRO_TFLITE_STATUS_INVALID_MODEL, KAVRO_TEXT_DECONV_SHAPE);
  // Padding as large as the kernel comes from a requested output far beyond the input's reach.
  // With the same layer and 16 output rows, the bottom padding is 17 / 2 - 4 = 4, which is not
  // below 3, and the model is refused.
  if (top >= kh || bottom >= kh || left >= kw || right >= kw)
    return refuse(instance, KAVRO_TFLITE_STATUS_INVALID_MODEL, KAVRO_TEXT_DECONV_PADDING_LARGE);
  const kavro_tensor* conv_input = input;
  // Without padding the convolutions read the input itself, and padded_input.data stays null; the
  // run tests that pointer to choose between the two.
  if (top || bottom || left || right) {
    copyRecord(&info->padded_input, input);
    info->padded_input.shape[1] += top + bottom;
    info->padded_input.shape[2] += left + right;
    kavroTFLite_allocateWorkTensor(&info->padded_input, instance);
    if (!info->padded_input.data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    conv_input = &info->padded_input;
  }
  const int32_t sh = o.stride_h, sw = o.stride_w;
  const int32_t kh2 = ceilDiv(kh, sh), kw2 = ceilDiv(kw, sw);
  const int32_t phases = sh * sw;
  const kavro_conv_param param = phaseConvParam();
  for (int32_t p = 0; p < phases; ++p) {
    // Phase p covers the output positions whose row and column, after the offset, leave remainders
    // ry and rx. At stride 2 the phases 0 to 3 are (0,0), (0,1), (1,0) and (1,1); the run's
    // interleave relies on this numbering.
    const int32_t ry = p / sh, rx = p % sw;
    kavro_tensor* pw = &info->phase_weight[p];
    copyRecord(pw, weight);
    pw->shape[1] = kh2;
    pw->shape[2] = kw2;
    // The copied record describes weights stored in the model, but the rearranged ones live in a
    // buffer allocated here and freed by the destroy step.
    pw->data_in_model = 0;
    setLength(pw);
    const int64_t bytes = kavroTFLite_getTensorLength(pw);
    if (bytes < 0 || bytes > INT32_MAX) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    // An empty sub-kernel still asks for one byte, because a null pointer here means failure and,
    // in the run, the end of the phases.
    pw->data = kavroTFLite_malloc(instance, static_cast<size_t>(bytes ? bytes : 1));
    if (!pw->data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    instance->bytes[KAVRO_BYTES_TRANSFORM_WEIGHT] += bytes;
    fillPhaseWeight(static_cast<int8_t*>(pw->data), static_cast<const int8_t*>(weight->data), weight, kh2, kw2, ry,
                    rx, sh, sw);

    kavro_tensor* po = &info->phase_output[p];
    copyRecord(po, output);
    // Rounds output rows plus offset up to whole strides. This equals what a VALID convolution of
    // the padded input yields: 8 rows with offset 1 give (2 + 8 + 1 - 1) / 2 = 5, and 6 padded
    // rows under a sub-kernel of 2 also give 5.
    po->shape[1] = (sh + output->shape[1] + info->pads[6] - 1) / sh;
    po->shape[2] = (sw + output->shape[2] + info->pads[7] - 1) / sw;
    kavroTFLite_allocateWorkTensor(po, instance);
    if (!po->data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;

    // One phase writes the real output itself.
    kavro_tensor* conv_output = phases == 1 ? output : po;
    // Each phase receives the full bias. Every output pixel is taken from exactly one phase, so
    // the bias enters it once.
    if (int32_t s = kavroTFLite_conv2DLayerCreate(instance, &info->conv_local_data[p], &info->conv_local_size[p],
                                                  &param, conv_output, conv_input, pw, bias, nullptr, process_info,
                                                  nullptr))
      return s;
    *local_size += info->conv_local_size[p];
  }
  return 0;
}

// Channel of element i along the tensor's quantized dimension.
int64_t quantizedChannel(const kavro_tensor* t, int64_t i) {
  // Divides the flat index by the size of one channel's block. For weights of shape [2, 3, 3, 4]
  // quantized along dim 0 a block has 36 elements, so element 40 belongs to channel 1. A dimension
  // outside the rank, or an empty extent, falls back to entry 0.
  const int32_t qd = t->quantized_dimension;
  if (qd < 0 || qd >= t->rank) return 0;
  int64_t inner = 1;
  for (int32_t d = qd + 1; d < t->rank; ++d) inner *= t->shape[d];
  return inner > 0 && t->shape[qd] > 0 ? (i / inner) % t->shape[qd] : 0;
}

// Rebuilds the shapes that creation would use, as records without buffers, and asks the
// convolution for its scratch size. It is computed from the operator alone, so it needs no local
// data.
uint64_t viaConvSharedSize(kavro_instance* instance, const tflite::TransposeConvOptions* options, const Options& o,
                           const kavro_tensor* output, const kavro_tensor* weight, const kavro_tensor* input,
                           const kavro_tensor* bias, int32_t environment) {
  int32_t pads[8];
  kavroTFLite_deconv2DCalcPad(pads, options, output, weight, input);
  for (int32_t i = 2; i < 6; ++i) {
    if (pads[i] < 0) return 0;  // create refuses this geometry
  }
  const int32_t sh = o.stride_h, sw = o.stride_w;
  kavro_tensor phase_output, padded, phase_weight;
  copyRecord(&phase_output, output);
  // The offset is added after rounding up, so the count is never below the one creation uses, but
  // it can be larger: 7 rows with offset 1 give 5 here and 4 there.
  phase_output.shape[1] = (output->shape[1] + sh - 1) / sh + pads[6];
  phase_output.shape[2] = (output->shape[2] + sw - 1) / sw + pads[7];
  copyRecord(&padded, input);
  padded.shape[1] += pads[2] + pads[3];
  padded.shape[2] += pads[4] + pads[5];
  copyRecord(&phase_weight, weight);
  phase_weight.shape[1] = ceilDiv(weight->shape[1], sh);
  phase_weight.shape[2] = ceilDiv(weight->shape[2], sw);
  const kavro_conv_param param = phaseConvParam();
  // Every phase has the same shapes, so the largest need is any phase's.
  return kavroTFLite_conv2DLayerGetSharedMemorySize(instance, &param, &phase_output, &padded, &phase_weight, bias,
                                                    environment);
}

// What the int8 transposed-convolution kernel indexes: shape inference
// makes these hold for a model's operator; anything else is refused rather
// than read out of bounds.
int32_t checkKernelOperands(kavro_instance* instance, const kavro_tensor* output, const kavro_tensor* weight,
                            const kavro_tensor* input, const kavro_tensor* bias) {
  // Ranks come first because the tests below index four extents of each tensor, and the
  // quantization entries are tested before the first one is read.
  if (output->rank != 4 || input->rank != 4 || weight->rank != 4)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  if (!input->quantization || input->quantization_count < 1 || !output->quantization ||
      output->quantization_count < 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
  // An int8 zero point outside the int8 range is no code of the input.
  const int64_t zp = input->quantization[0].zero_point;
  if (zp < -128 || zp > 127)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
  // Weights are laid out as output channels, height, width, input channels, so their first extent
  // must match the output's channels and their last the input's.
  bool fits = output->shape[0] == input->shape[0] && output->shape[3] == weight->shape[0] &&
              input->shape[3] == weight->shape[3];
  for (int32_t d = 0; d < 4; ++d) fits = fits && output->shape[d] >= 1 && input->shape[d] >= 1 && weight->shape[d] >= 1;
  // A bias is optional, but one that is present needs a buffer and at least one value per output
  // channel.
  if (bias) fits = fits && kavroTFLite_getTensorLength(bias) >= weight->shape[0] && bias->data;
  fits = fits && output->data && input->data && weight->data;
  if (!fits) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INT8_OPERANDS);
  return 0;
}

}  // namespace

// Fills the padding record shared by creation, the size query and the run: entries 2 to 5 are the
// rows and columns added above, below, left and right of the input, and 6 and 7 are the row and
// column offsets used when the phases are interleaved. Output and input shapes must already be
// known.
void kavroTFLite_deconv2DCalcPad(int32_t pads[8], const tflite::TransposeConvOptions* options,
                                 const kavro_tensor* output, const kavro_tensor* weight, const kavro_tensor* input) {
  const Options o = readOptions(options);
  const int32_t sh = positive(o.stride_h), sw = positive(o.stride_w);
  const int32_t kh = weight->shape[1], kw = weight->shape[2];
  const int32_t out_h = output->shape[1], out_w = output->shape[2];
  const int32_t in_h = input->shape[1], in_w = input->shape[2];
  int32_t ph = 0, pw = 0;
  if (o.padding == KAVRO_PADDING_SAME) {
    // The output plays the forward convolution's input.
    ph = kavroTFLite_ComputePadding(sh, 1, out_h, kh, in_h);
    pw = kavroTFLite_ComputePadding(sw, 1, out_w, kw, in_w);
  }
  // Worked for 4 input rows, 8 output rows, kernel 4, stride 2, SAME: the total padding is 3 * 2 +
  // 3 + 1 - 8 = 2, so ph is 1. Top is 2 - 0 - 1 = 1, bottom is 0 + (8 + 2 + 1 - 1) / 2 - 4 = 1,
  // and the row offset is 1.
  pads[0] = pads[1] = 0;
  // The head padding of the forward window is split by the stride. Its whole strides reduce the
  // padding before the input, since they skip entire phase rows; the remainder cannot be expressed
  // there and becomes the offset in entry 6.
  pads[2] = ceilDiv(kh, sh) - ph / sh - 1;
  // Chosen so that input plus both paddings equals the phase output rows plus the sub-kernel
  // height minus 1, the exact input size of a VALID convolution. The ph / sh terms of top and
  // bottom cancel in that sum.
  pads[3] = ph / sh + (out_h + sh + ph % sh - 1) / sh - in_h;
  pads[4] = ceilDiv(kw, sw) - pw / sw - 1;
  pads[5] = pw / sw + (out_w + sw + pw % sw - 1) / sw - in_w;
  pads[6] = ph % sh;
  pads[7] = pw % sw;
}

// Takes the output shape from the values of the shape tensor and checks it against the other
// operands. The output record is written only after every check has passed, so a refusal leaves
// its shape as it was.
int32_t kavroTFLite_deconv2DLayerUpdateTensor(kavro_instance* instance, const tflite::TransposeConvOptions* options,
                                              kavro_tensor* output, const kavro_tensor* output_shape,
                                              const kavro_tensor* weight, const kavro_tensor* input,
                                              const kavro_tensor* /*bias*/) {
  if (output_shape->rank != 1 || input->rank > 4)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  // The sizes are needed now, before any operator has run, so a shape computed by another operator
  // cannot be used.
  if (!output_shape->constant || !output_shape->data)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_DYNAMIC_SHAPE);
  // The scatter and the kernels index four-dimensional operands with the
  // requested sizes, so those must be four, positive, and agree with the
  // input's batch, the weight's output channels and its input channels.
  if (output_shape->type != KAVRO_TYPE_INT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_SHAPE_INT32);
  // The rank was found to be 1 above, so this extent is the number of values; exactly four int32
  // values are copied out below.
  if (output_shape->shape[0] != 4 || input->rank != 4 || weight->rank != 4)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  const Options o = readOptions(options);
  if (o.padding > KAVRO_PADDING_VALID)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_PADDING_MODE);
  // Later steps divide by the strides and size sub-kernels from the kernel extents, so all four
  // must be at least 1.
  if (o.stride_h < 1 || o.stride_w < 1 || weight->shape[1] < 1 || weight->shape[2] < 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_GEOMETRY);
  int32_t sizes[4];
  memcpy(sizes, output_shape->data, sizeof sizes);
  // The values are batch, height, width and channels. Height and width are free here beyond being
  // positive; the convolution route applies its own padding limits when the operator is created.
  if (sizes[0] < 1 || sizes[1] < 1 || sizes[2] < 1 || sizes[3] < 1 || sizes[0] != input->shape[0] ||
      sizes[3] != weight->shape[0] || weight->shape[3] != input->shape[3])
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_DECONV_OUTPUT_SHAPE);
  output->rank = 4;
  for (int32_t d = 0; d < 4; ++d) output->shape[d] = sizes[d];
  return 0;
}

// Allocates the record, tries the convolution route if the operator qualifies, then builds the
// requantize table for int8 outputs. The record goes into the slot before anything else can fail,
// so after an error the caller must still run the destroy step.
int32_t kavroTFLite_deconv2DLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                        const tflite::TransposeConvOptions* options, kavro_tensor* output,
                                        const kavro_tensor* /*output_shape*/, const kavro_tensor* weight,
                                        const kavro_tensor* input, const kavro_tensor* bias,
                                        kavro_process_info* process_info) {
  *local_data = nullptr;
  *local_size = 0;
  kavro_deconv_info* info = static_cast<kavro_deconv_info*>(kavroTFLite_malloc(instance, sizeof(kavro_deconv_info)));
  if (!info) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // Null pointers mark what has not been created. Both the run and the destroy step depend on that
  // after a partial creation.
  memset(info, 0, sizeof *info);
  info->tag = static_cast<int64_t>(KAVRO_DECONV_INFO_TAG);
  *local_data = info;
  *local_size = static_cast<int32_t>(sizeof(kavro_deconv_info));
  const Options o = readOptions(options);
  if (viaConvCandidate(instance, o, output, input, weight)) {
    info->via_conv = 1;
    // A failure leaves the record in the slot; the destroy pass frees it.
    if (int32_t s = createViaConv(instance, info, local_size, o, output, weight, input, bias, process_info, options))
      return s;
  }
  // Float layers keep no table; their record only tells the run that no convolution route exists.
  if (output->type != KAVRO_TYPE_INT8) return 0;
  const int32_t channels = output->shape[3];
  const int64_t size = static_cast<int64_t>(sizeof(kavro_requantize_param)) * (channels > 0 ? channels : 0);
  // Without a positive channel count the table stays null, and the direct int8 run refuses a
  // record that has none.
  if (size == 0) return 0;
  if (size > INT32_MAX) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // One scale per output channel and the input's and output's first entry.
  if (!input->quantization || input->quantization_count < 1 || !output->quantization ||
      output->quantization_count < 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
  // The table has one entry per output channel, each derived from that channel's weight scale, so
  // a single scale for several channels is not accepted here.
  if (!weight->quantization || weight->quantization_count < channels)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_SINGLE_QUANTIZE);
  info->requantize = static_cast<kavro_requantize_param*>(kavroTFLite_malloc(instance, static_cast<size_t>(size)));
  if (!info->requantize) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  *local_size += static_cast<int32_t>(size);
  return kavroTFLite_convolutionSetRequantizeParam(instance, info->requantize, channels, input, output, weight,
                                                   instance->environment);
}

// Runs the route that creation prepared. The weights come from the rearranged copies in the
// record, so the original weight arguments go unread. With one phase the convolution writes
// through the output record rather than output_data, so both must name the same buffer, as they do
// in the dispatcher's call.
int32_t kavroTFLite_deconv2DLayerViaConvInt8(kavro_instance* instance, const tflite::TransposeConvOptions* /*options*/,
                                             int8_t* output_data, kavro_tensor* output, const int8_t* input_data,
                                             const kavro_tensor* input, const int8_t* /*weight_data*/,
                                             const kavro_tensor* /*weight*/, const int32_t* /*bias_data*/,
                                             const kavro_tensor* bias, void* local_data,
                                             kavro_profile_layer* profile) {
  kavro_deconv_info* info = static_cast<kavro_deconv_info*>(local_data);
  if (profile) {
    profile->kernel_us = profile->transform_pre_us = profile->transform_post_us = 0;
    profile->transfer_count = profile->transfer_bytes = 0;
  }
  const int64_t start = kavroTFLite_nowNs();
  const kavro_tensor* conv_input = input;
  kavro_tensor bound_input;
  if (info->padded_input.data) {
    kavro_tensor* padded = &info->padded_input;
    // Padding has to stand for the real value 0, which in quantized form is the input's zero
    // point. The clamp keeps it representable as the single byte that memset spreads.
    int64_t zp = input->quantization_count > 0 ? input->quantization[0].zero_point : 0;
    zp = zp < -128 ? -128 : (zp > 127 ? 127 : zp);
    const int64_t batches = input->shape[0], in_h = input->shape[1], row = int64_t{input->shape[2]} * input->shape[3];
    const int64_t p_h = padded->shape[1], p_row = int64_t{padded->shape[2]} * padded->shape[3];
    int8_t* dst = static_cast<int8_t*>(padded->data);
    // The whole buffer is filled first and the input rows are copied over it, which leaves the
    // zero point in the borders. It is refilled on each run because the input changes.
    memset(dst, static_cast<int8_t>(zp), static_cast<size_t>(kavroTFLite_getTensorLength(padded)));
    for (int64_t b = 0; b < batches; ++b) {
      for (int64_t r = 0; r < in_h; ++r) {
        // Row r lands pads[2] rows down and pads[4] pixels in. For a 4 by 4 single-channel input
        // with one row above and one column left, and a padded width of 5, row 0 starts at element
        // 1 * 5 + 1 = 6.
        memcpy(dst + (b * p_h + info->pads[2] + r) * p_row + int64_t{info->pads[4]} * padded->shape[3],
               input_data + (b * in_h + r) * row, static_cast<size_t>(row));
      }
    }
    conv_input = padded;
    if (profile) profile->transform_pre_us += (kavroTFLite_nowNs() - start) / 1000;
  } else {
    // The caller's record is const, so a local copy carries the data pointer that was passed in.
    bound_input = *input;
    bound_input.data = const_cast<int8_t*>(input_data);
    conv_input = &bound_input;
  }
  const kavro_conv_param param = phaseConvParam();
  int32_t phases = 0;
  // Creation fills the phases in order, so the first null weight ends the count; a completed
  // creation yields 1 or 4.
  for (int32_t p = 0; p < 4 && info->phase_weight[p].data; ++p) ++phases;
  for (int32_t p = 0; p < phases; ++p) {
    kavro_tensor* conv_output = phases == 1 ? output : &info->phase_output[p];
    // The parameters and records must match those given at creation, since the convolution's local
    // data was built from them.
    if (int32_t s = kavroTFLite_conv2DLayer(instance, &param, conv_output, conv_input, &info->phase_weight[p], bias,
                                            info->conv_local_data[p], nullptr, nullptr, nullptr))
      return s;
  }
  const int64_t convolved = kavroTFLite_nowNs();
  if (phases == 4) {
    const int64_t batches = output->shape[0], out_h = output->shape[1], out_w = output->shape[2];
    const int64_t channels = output->shape[3];
    const int32_t row_offset = info->pads[6], column_offset = info->pads[7];
    for (int64_t b = 0; b < batches; ++b) {
      for (int64_t y = 0; y < out_h; ++y) {
        const int64_t py = y + row_offset;
        for (int64_t x = 0; x < out_w; ++x) {
          const int64_t px = x + column_offset;
          // Shifts the output position by the offset, then uses the remainders to pick the phase
          // and the halves to pick the element. With both offsets 1, output (0, 0) becomes (1, 1)
          // and reads phase 3 at (0, 0); output row 7 becomes 8 and reads row 4 of phase 0 or 1.
          const kavro_tensor* phase = &info->phase_output[(py % 2) * 2 + (px % 2)];
          const int8_t* src = static_cast<const int8_t*>(phase->data) +
                              ((b * phase->shape[1] + py / 2) * phase->shape[2] + px / 2) * channels;
          memcpy(output_data + ((b * out_h + y) * out_w + x) * channels, src, static_cast<size_t>(channels));
        }
      }
    }
  }
  if (profile) profile->transform_post_us += (kavroTFLite_nowNs() - convolved) / 1000;
  return 0;
}

// Computes the layer by scattering: each input pixel adds its product with the kernel onto the
// output window it maps to. It checks no shapes and applies no activation; the dispatcher does the
// latter afterwards.
int32_t kavroTFLite_deconv2DLayerFloat32(const tflite::TransposeConvOptions* options, float* output_data,
                                         const kavro_tensor* output, const float* input_data,
                                         const kavro_tensor* input, const float* weight_values,
                                         const kavro_tensor* weight, const float* bias_data) {
  const Options o = readOptions(options);
  const int64_t sh = positive(o.stride_h), sw = positive(o.stride_w);
  const int64_t batches = output->shape[0], out_h = output->shape[1], out_w = output->shape[2];
  const int64_t out_c = output->shape[3];
  const int64_t in_h = input->shape[1], in_w = input->shape[2], in_c = input->shape[3];
  const int64_t kh = weight->shape[1], kw = weight->shape[2];
  int64_t ph = 0, pw = 0;
  if (o.padding == KAVRO_PADDING_SAME) {
    ph = kavroTFLite_ComputePadding(static_cast<int32_t>(sh), 1, output->shape[1], weight->shape[1], input->shape[1]);
    pw = kavroTFLite_ComputePadding(static_cast<int32_t>(sw), 1, output->shape[2], weight->shape[2], input->shape[2]);
  }
  // Every pixel is seeded with the bias, or zeros without one, before the scatter starts. Windows
  // overlap and accumulate with +=, so seeding inside the loops would erase earlier contributions.
  const int64_t pixels = batches * out_h * out_w;
  for (int64_t p = 0; p < pixels; ++p) {
    float* dst = output_data + p * out_c;
    if (bias_data) {
      memcpy(dst, bias_data, static_cast<size_t>(out_c) * sizeof(float));
    } else {
      memset(dst, 0, static_cast<size_t>(out_c) * sizeof(float));
    }
  }
  for (int64_t b = 0; b < batches; ++b) {
    for (int64_t r = 0; r < in_h; ++r) {
      for (int64_t c = 0; c < in_w; ++c) {
        const float* in = input_data + ((b * in_h + r) * in_w + c) * in_c;
        for (int64_t oc = 0; oc < out_c; ++oc) {
          for (int64_t i = 0; i < kh; ++i) {
            // Kernel row i of input row r falls on this output row. At stride 2 with no head
            // padding, input row 1 under a kernel of 3 touches output rows 2 to 4; with a head
            // padding of 1 it touches 1 to 3.
            const int64_t y = r * sh - ph + i;
            // Parts of a window outside the output are dropped, which is how the padding of the
            // forward convolution shows up in the transposed one.
            if (y < 0 || y >= out_h) continue;
            for (int64_t j = 0; j < kw; ++j) {
              const int64_t x = c * sw - pw + j;
              if (x < 0 || x >= out_w) continue;
              const float* w = weight_values + ((oc * kh + i) * kw + j) * in_c;
              float* acc = output_data + ((b * out_h + y) * out_w + x) * out_c + oc;
              for (int64_t k = 0; k < in_c; ++k) *acc += in[k] * w[k];
            }
          }
        }
      }
    }
  }
  return 0;
}

// Checks types and quantization, then chooses the kernel: int8 outputs take the convolution route
// or the direct int8 kernel, float outputs take the scatter, with int8 weights expanded to float
// first.
int32_t kavroTFLite_deconv2DLayer(kavro_instance* instance, const tflite::TransposeConvOptions* options,
                                  kavro_tensor* output, const kavro_tensor* output_shape, const kavro_tensor* weight,
                                  const kavro_tensor* input, const kavro_tensor* bias, void* local_data,
                                  kavro_profile_layer* profile) {
  if (output->type != input->type)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (output_shape->type != KAVRO_TYPE_INT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_SHAPE_INT32);
  if (output->quantization_count > 1 || input->quantization_count > 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  if (output->type == KAVRO_TYPE_INT8) {
    // Weights, and a bias if present, must carry exactly one quantization entry per output
    // channel, since results are requantized channel by channel.
    if (weight->quantization_count != weight->shape[0] ||
        (bias && bias->quantization_count != weight->shape[0]))
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_SINGLE_QUANTIZE);
    if (weight->type != KAVRO_TYPE_INT8)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_WEIGHT_INT8);
    if (bias && bias->type != KAVRO_TYPE_INT32)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_BIAS_INT32);
    // Creation made this choice and prepared only matching local data, so the run follows the
    // record instead of testing the operator again.
    if (local_data && kavroTFLite_deconv2DLayerIsConvMapping(local_data)) {
      return kavroTFLite_deconv2DLayerViaConvInt8(
          instance, options, static_cast<int8_t*>(output->data), output, static_cast<const int8_t*>(input->data),
          input, static_cast<const int8_t*>(weight->data), weight,
          bias ? static_cast<const int32_t*>(bias->data) : nullptr, bias, local_data, profile);
    }
    const kavro_deconv_info* info = static_cast<const kavro_deconv_info*>(local_data);
    // The direct kernel needs the per-channel table, so a missing record or one whose creation
    // stopped before the table is refused.
    if (!info || !info->requantize)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_LOCAL_DATA);
    if (int32_t s = checkKernelOperands(instance, output, weight, input, bias)) return s;
    return kavroTFLite_deconv2DLayerInt8(instance, options, static_cast<int8_t*>(output->data), output,
                                         static_cast<const int8_t*>(input->data), input,
                                         static_cast<const int8_t*>(weight->data), weight,
                                         bias ? static_cast<const int32_t*>(bias->data) : nullptr, bias,
                                         info->requantize);
  }
  if (output->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  if (weight->type != KAVRO_TYPE_INT8 && weight->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_WEIGHT_FLOAT32);
  if (bias && bias->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_BIAS_FLOAT32);
  const float* weight_values = static_cast<const float*>(weight->data);
  if (weight->type == KAVRO_TYPE_INT8) {
    // Int8 weights are dequantized into the shared scratch, each element
    // with the entry of its own channel when the weights are per channel.
    const int64_t count = kavroTFLite_getTensorLength(weight);
    if (!weight->quantization || weight->quantization_count < 1)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
    // Four bytes per weight are needed, the amount the shared-memory query reports for this case:
    // 8 * 3 * 3 * 16 = 1152 weights take 4608 bytes. The product saturates, so a huge count fails
    // the comparison instead of wrapping to a small one.
    if (!instance->shared_memory || instance->shared_memory_size < 0 ||
        kavroTFLite_sizeMul(kavroTFLite_sizeExtent(count), sizeof(float)) >
            static_cast<uint64_t>(instance->shared_memory_size))
      return refuse(instance, KAVRO_TFLITE_STATUS_OTHER_ERROR, KAVRO_TEXT_DECONV_SHARED);
    float* values = reinterpret_cast<float*>(instance->shared_memory);
    const int8_t* raw = static_cast<const int8_t*>(weight->data);
    for (int64_t i = 0; i < count; ++i) {
      const kavro_quantize_param& q =
          weight->quantization[weight->quantization_count > 1 ? quantizedChannel(weight, i) : 0];
      // The zero point is subtracted in 64-bit integers before the conversion to float: a raw
      // value of -128 with zero point 0 and scale 0.5 becomes -64.
      values[i] = static_cast<float>(static_cast<int64_t>(raw[i]) - q.zero_point) * q.scale;
    }
    weight_values = values;
  }
  kavroTFLite_deconv2DLayerFloat32(options, static_cast<float*>(output->data), output,
                                   static_cast<const float*>(input->data), input, weight_values, weight,
                                   bias ? static_cast<const float*>(bias->data) : nullptr);
  // The options' fused activation applies to the float result.
  const Options o = readOptions(options);
  if (o.activation != KAVRO_ACTIVATION_NONE) {
    // No bias is passed because the scatter already started from it. The output is treated as
    // batch * height * width pixels of shape[3] channels.
    kavroTFLite_convolutionBiasActivationFloat32(static_cast<float*>(output->data),
                                                 int64_t{output->shape[0]} * output->shape[1] * output->shape[2],
                                                 output->shape[3], nullptr, o.activation);
  }
  return 0;
}

// Accepts a missing or empty slot and clears the slot at the end, so a second call does nothing.
// It also serves a creation that failed midway.
int32_t kavroTFLite_deconv2DLayerDestroy(kavro_instance* instance, void** local_data) {
  if (!local_data || !*local_data) return 0;
  kavro_deconv_info* info = static_cast<kavro_deconv_info*>(*local_data);
  kavroTFLite_free(instance, info->requantize);
  // All four slots are walked however many phases were created; the zeroed record leaves the
  // others null. Each convolution is destroyed before the weight and output buffers it was created
  // with, and the record itself goes last because it holds all these pointers.
  for (int32_t p = 0; p < 4; ++p) {
    kavroTFLite_conv2DLayerDestroy(instance, &info->conv_local_data[p]);
    kavroTFLite_free(instance, info->phase_output[p].data);
    kavroTFLite_free(instance, info->phase_weight[p].data);
  }
  kavroTFLite_free(instance, info->padded_input.data);
  kavroTFLite_free(instance, info);
  *local_data = nullptr;
  return 0;
}

// Reports the requantize table alone, from the output's type and channel count. Creation's own
// size figure also includes the record and the local data of the phase convolutions.
int64_t kavroTFLite_deconv2DLayerGetLocalMemorySize(const tflite::TransposeConvOptions* /*options*/,
                                                    const kavro_tensor* output, const kavro_tensor* /*output_shape*/,
                                                    const kavro_tensor* /*weight*/, const kavro_tensor* /*input*/,
                                                    const kavro_tensor* /*bias*/, int32_t /*environment*/) {
  if (output->type != KAVRO_TYPE_INT8 || output->shape[3] <= 0) return 0;
  return static_cast<int64_t>(sizeof(kavro_requantize_param)) * output->shape[3];
}

// Sizes the scratch for whichever path the run will take: the phase convolution's need, four bytes
// per weight for int8 weights under a float output, or the direct int8 kernel's areas. All other
// cases need none.
uint64_t kavroTFLite_deconv2DLayerGetSharedMemorySize(kavro_instance* instance,
                                                      const tflite::TransposeConvOptions* options,
                                                      const kavro_tensor* output, const kavro_tensor* /*output_shape*/,
                                                      const kavro_tensor* weight, const kavro_tensor* input,
                                                      const kavro_tensor* bias, int32_t environment) {
  const Options o = readOptions(options);
  if (viaConvCandidate(instance, o, output, input, weight))
    return viaConvSharedSize(instance, options, o, output, weight, input, bias, environment);
  if (output->type == KAVRO_TYPE_FLOAT32 && weight->type == KAVRO_TYPE_INT8)
    return kavroTFLite_sizeMul(4, kavroTFLite_sizeExtent(kavroTFLite_getTensorLength(weight)));
  if (output->type != KAVRO_TYPE_INT8) return 0;
  // The products and sums saturate, so extreme extents end at UINT64_MAX rather than at a small
  // wrapped figure.
  const uint64_t out_c = kavroTFLite_sizeExtent(output->shape[3]);
  const uint64_t w_c = kavroTFLite_sizeExtent(weight->shape[0]);
  const uint64_t kernel = kavroTFLite_sizeMul(kavroTFLite_sizeExtent(weight->shape[1]),
                                              kavroTFLite_sizeExtent(weight->shape[2]));
  uint64_t out_pixels = kavroTFLite_sizeMul(kavroTFLite_sizeExtent(output->shape[0]),
                                            kavroTFLite_sizeExtent(output->shape[1]));
  out_pixels = kavroTFLite_sizeMul(out_pixels, kavroTFLite_sizeExtent(output->shape[2]));
  uint64_t in_pixels = kavroTFLite_sizeMul(kavroTFLite_sizeExtent(input->shape[0]),
                                           kavroTFLite_sizeExtent(input->shape[1]));
  in_pixels = kavroTFLite_sizeMul(in_pixels, kavroTFLite_sizeExtent(input->shape[2]));
  // Counted in 4-byte words. For an 8 by 8 output of 4 channels, a 3 by 3 kernel and a 4 by 4
  // input, batch 1, the terms are 32 + 36 + 256 + 576 = 900 words, or 3600 bytes.
  uint64_t words = kavroTFLite_sizeMul(8, out_c);
  words = kavroTFLite_sizeAdd(words, kavroTFLite_sizeMul(w_c, kernel));
  words = kavroTFLite_sizeAdd(words, kavroTFLite_sizeMul(out_pixels, out_c));
  words = kavroTFLite_sizeAdd(words, kavroTFLite_sizeMul(kavroTFLite_sizeMul(in_pixels, w_c), kernel));
  return kavroTFLite_sizeMul(4, words);
}

// Tells whether creation chose the convolution route; absent local data answers 0. The flag is set
// before that route is built, so it is also 1 in a record whose creation failed partway.
uint8_t kavroTFLite_deconv2DLayerIsConvMapping(const void* local_data) {
  return local_data ? static_cast<const kavro_deconv_info*>(local_data)->via_conv : 0;
}
