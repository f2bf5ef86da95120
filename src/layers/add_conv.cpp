/*
 * Decides at create time whether an int8 ADD can run as a pointwise convolution, and prepares
 * everything that run needs. Create stores a zeroed record, tests the operands, then builds
 * weight, bias and the two views and lets the convolution layer produce the requantization table.
 * A run only points the views at the current buffers and passes them through the checks of
 * kavroTFLite_convAddLayer to the kernel. The mapping flag in the record steers the run and the
 * size query, and destroy releases whatever create managed to allocate.
 */
#include "layers/add_conv.h"

#include <math.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "simd/conv_add_kernels.h"

namespace {

constexpr int64_t kAddConvTag = 0x0123456789ABCDE9;
// Channels per group, which is also the channel count of the output view. The literal 4 and 8 in
// buildTensors follow from it and have to change together with it.
constexpr int32_t kGroup = 4;

// Returns the status it was given, so a check can set the text and leave in one statement.
int32_t refuse(kavro_instance* instance, int32_t status, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// Create, run and the size query all take their parameters from here, so they describe the same
// convolution.
kavro_conv_param pointwiseParam() {
  kavro_conv_param p;
  p.stride_w = p.stride_h = 1;
  p.dilation_w_factor = p.dilation_h_factor = 1;
  p.padding = KAVRO_PADDING_VALID;
  p.fused_activation_function = KAVRO_ACTIVATION_NONE;
  p.depth_multiplier = 1;
  return p;
}

// A NaN fails the comparison and an infinity fails isfinite. Zero must be refused too, because
// buildTensors divides by the scales.
bool usableScale(float s) { return s > 0.0f && isfinite(s); }
bool int8ZeroPoint(int64_t zp) { return zp >= -128 && zp <= 127; }

// The rows of a view: H x C / 4 groups per image row, or -1 when that leaves
// the int32 range.
int32_t viewRows(const kavro_tensor* t) {
  // For [1, 8, 8, 16] this is 8 * (16 / 4) = 32 rows. The division drops a remainder, so callers
  // test separately that the channels are a multiple of 4. The product is formed in 64 bits so
  // that the range test sees the true value.
  const int64_t rows = static_cast<int64_t>(t->shape[1]) * (t->shape[3] / kGroup);
  return rows > INT32_MAX ? -1 : static_cast<int32_t>(rows);
}

// Both lengths are capped at INT32_MAX instead of wrapping. For 2 x 32 x 8 x 4 the length is 2048
// and the length per batch 1024.
void setShape(kavro_tensor* t, int32_t n, int32_t h, int32_t w, int32_t c) {
  t->rank = 4;
  t->shape[0] = n;
  t->shape[1] = h;
  t->shape[2] = w;
  t->shape[3] = c;
  int64_t len = static_cast<int64_t>(n) * h * w * c;
  t->length = len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
  len = static_cast<int64_t>(h) * w * c;
  t->length_per_batch = len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
  t->allocated_length = 0;
}

// A tensor record of the local data: no buffer and no planning of its own.
void clearRecord(kavro_tensor* t) {
  *t = kavro_tensor{};
  // This has to follow the assignment, which would otherwise wipe what it sets.
  kavroTFLite_init_kavro_dsa_tensor_info(t);
}

// Compares four entries without looking at the rank, so callers have to test the rank themselves.
bool sameDims(const kavro_tensor* a, const kavro_tensor* b) {
  return a->shape[0] == b->shape[0] && a->shape[1] == b->shape[1] && a->shape[2] == b->shape[2] &&
         a->shape[3] == b->shape[3];
}

// What the mapping needs beyond the environment's conditions, so that the
// tensors it reads are sound: the output of the addends' shape, one usable
// quantization entry on every operand, zero points of the int8 range and
// views whose dims stay within int32. Without them ADD stays on its own
// kernels, which refuse such operands with their own texts.
bool operandsFit(const kavro_tensor* out, const kavro_tensor* a, const kavro_tensor* b) {
  // Only the first addend is compared with the output, since create has already matched the two
  // addends with each other.
  if (out->rank != 4 || !sameDims(out, a)) return false;
  const kavro_tensor* operands[3] = {out, a, b};
  for (const kavro_tensor* t : operands) {
    if (t->quantization_count < 1 || !t->quantization) return false;
    if (!usableScale(t->quantization[0].scale) || !int8ZeroPoint(t->quantization[0].zero_point)) return false;
  }
  for (int32_t d = 0; d < 4; ++d)
    if (a->shape[d] < 1) return false;
  // All dimensions are at least 1 and the channels a multiple of 4 by now, so the only way to fail
  // here is the -1 of a row count beyond int32.
  return viewRows(a) > 0;
}

void* allocate(kavro_instance* instance, size_t bytes) { return kavroTFLite_malloc(instance, bytes); }

// The internal tensors of a mapped ADD; allocations stay in the record for
// the destroy member when one fails.
int32_t buildTensors(kavro_instance* instance, kavro_add_conv_info* info, const kavro_tensor* out,
                     const kavro_tensor* a, const kavro_tensor* b) {
  kavro_tensor* weight = &info->weight;
  kavro_tensor* bias = &info->bias;
  const size_t entries = 4 * sizeof(kavro_quantize_param);
  // Each pointer goes into the record before it is tested, so destroy finds every buffer that was
  // obtained, even if a later allocation fails.
  bias->data = allocate(instance, 4 * sizeof(int32_t));
  if (!bias->data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  bias->quantization = static_cast<kavro_quantize_param*>(allocate(instance, entries));
  if (!bias->quantization) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  weight->data = allocate(instance, 32);
  if (!weight->data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  weight->quantization = static_cast<kavro_quantize_param*>(allocate(instance, entries));
  if (!weight->quantization) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // Counted only once all four buffers exist: 16 bytes of bias values, 32 of weights and two
  // tables of 4 entries.
  instance->bytes[KAVRO_BYTES_TRANSFORM_WEIGHT] += static_cast<int64_t>(4 * sizeof(int32_t) + entries + 32 + entries);

  const float sa = a->quantization[0].scale, sb = b->quantization[0].scale;
  const int64_t zpa = a->quantization[0].zero_point, zpb = b->quantization[0].zero_point;
  const bool a_larger = sa > sb;
  const float larger = a_larger ? sa : sb;
  weight->type = KAVRO_TYPE_INT8;
  setShape(weight, 4, 1, 1, 8);
  weight->quantization_count = 4;
  bias->type = KAVRO_TYPE_INT32;
  setShape(bias, 1, 1, 1, 4);
  bias->quantization_count = 4;
  for (int32_t i = 0; i < 4; ++i) {
    // A scale of 1/127 makes the stored weight 127 stand for exactly 1.0, the factor of the
    // larger-scale addend.
    weight->quantization[i] = kavro_quantize_param{0.0f, 1.0f, 1.0f / 127.0f, 127.0f, 0};
    bias->quantization[i] = kavro_quantize_param{0.0f, 1.0f, larger, 1.0f / larger, 0};
  }
  // The ratio of the smaller scale to the larger lies in (0, 1], so its
  // 127ths fit the int8 weight.
  const int32_t ratio = static_cast<int32_t>(a_larger ? floorf((sb * 127.0f) / sa) : floorf((sa * 127.0f) / sb));
  // For scales 0.5 and 0.25 the ratio is floorf(0.25 * 127 / 0.5) = floorf(63.5) = 63, so the
  // weights are 127 for the first addend and 63 for the second. Equal scales give about 127 for
  // both.
  int8_t* w = static_cast<int8_t*>(weight->data);
  memset(w, 0, 32);
  for (int32_t i = 0; i < 4; ++i) {
    // Row i takes channel i of the first addend and, one line further, channel i of the second,
    // which sits 4 places later in the view. Row 1 sets entries 9 and 13, and the rest stays zero
    // from the memset.
    w[i * 8 + i] = static_cast<int8_t>(a_larger ? 127 : ratio);
    w[i * 8 + i + 4] = static_cast<int8_t>(a_larger ? ratio : 127);
  }
  // The view carries only the larger-scale addend's zero point; the bias
  // moves the other addend onto its own.
  const int32_t bias_value = a_larger ? static_cast<int32_t>(w[4]) * static_cast<int32_t>(zpa - zpb)
                                      : static_cast<int32_t>(zpb - zpa) * static_cast<int32_t>(w[0]);
  int32_t* bv = static_cast<int32_t*>(bias->data);
  // With weights 127 and 63 and zero points 10 and -5 the bias is 63 * (10 + 5) = 945. Inputs 20
  // and 15 then give 127 * 10 + 63 * 5 + 945 = 2530, the same as 127 * 10 + 63 * 20 with each zero
  // point applied on its own. All rows use the same two weights, so they share one value, and its
  // magnitude is at most 127 * 255, well inside int32.
  for (int32_t i = 0; i < 4; ++i) bv[i] = bias_value;

  kavro_tensor* in = &info->input_view;
  // The view owns this entry, a copy of the chosen addend's, and destroy frees it.
  in->quantization = static_cast<kavro_quantize_param*>(allocate(instance, sizeof(kavro_quantize_param)));
  if (!in->quantization) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  *in->quantization = (a_larger ? a : b)->quantization[0];
  // Computed afresh from the scale, so the two agree whatever inverse the operand's entry carried.
  in->quantization->inverse_scale = 1.0f / in->quantization->scale;
  in->quantization_count = 1;
  in->type = KAVRO_TYPE_INT8;
  // The view has no buffer of its own; each run fills in its two sources.
  in->is_virtual = 1;
  setShape(in, a->shape[0], viewRows(a), a->shape[2], 8);

  kavro_tensor* ov = &info->output_view;
  ov->type = KAVRO_TYPE_INT8;
  ov->data_format = out->data_format;
  ov->quantization_count = out->quantization_count;
  // Borrowed from the output tensor, unlike the input view's entry. Destroy must not free it, and
  // the output's table has to outlive this record.
  ov->quantization = out->quantization;
  setShape(ov, out->shape[0], viewRows(out), out->shape[2], 4);
  return 0;
}

}  // namespace

int32_t kavroTFLite_convAddLayerInt8(kavro_instance* instance, int8_t* out_data, const kavro_tensor* out,
                                     const int8_t* in0_data, const kavro_tensor* in0, const int8_t* in1_data,
                                     const kavro_tensor* in1, const int8_t* weight_data, const kavro_tensor* weight,
                                     const int32_t* bias_data, const kavro_tensor* bias,
                                     const kavro_requantize_param* requantize) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_convAddLayerInt8, instance, out_data, out, in0_data, in0, in1_data,
                            in1, weight_data, weight, bias_data, bias, requantize);
}

// Operands that don't qualify are no error: create returns 0 with the flag clear, and ADD runs on
// its own kernels. On a failure after the record was allocated, *local_data still points to it, so
// destroy must be called to release it.
int32_t kavroTFLite_addConvLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_data_size,
                                       kavro_tensor* out, kavro_tensor* in0, kavro_tensor* in1,
                                       kavro_process_info* process_info, uint8_t prefer_channel_last) {
  *local_data = nullptr;
  *local_data_size = 0;
  // The record takes its published size, whatever the tensor record's layout
  // makes of it, so a host reading "local_data_size" bytes stays inside it.
  static_assert(sizeof(kavro_add_conv_info) <= KAVRO_ADD_CONV_LOCAL_SIZE, "the record fits its published size");
  kavro_add_conv_info* info = static_cast<kavro_add_conv_info*>(allocate(instance, KAVRO_ADD_CONV_LOCAL_SIZE));
  if (!info) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // Zeroing leaves every owned pointer null, which is what lets destroy run after create stopped
  // at any step.
  memset(static_cast<void*>(info), 0, KAVRO_ADD_CONV_LOCAL_SIZE);
  *local_data = info;
  *local_data_size = KAVRO_ADD_CONV_LOCAL_SIZE;
  info->tag = kAddConvTag;
  info->conv_local_data = nullptr;
  info->conv_local_size = 0;
  clearRecord(&info->input_view);
  clearRecord(&info->output_view);
  clearRecord(&info->weight);
  clearRecord(&info->bias);
  info->conv_mapping = 0;

  if (instance->environment != KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE) return 0;
  if (prefer_channel_last != 0) return 0;
  if (!sameDims(in0, in1)) return 0;
  if (in0->rank != 4 || in1->rank != 4) return 0;
  // A remainder would leave channels that belong to no complete group of 4.
  if (in0->shape[3] % kGroup != 0) return 0;
  if (in0->constant || in1->constant) return 0;
  if (out->type != KAVRO_TYPE_INT8) return 0;
  if (in0->type != KAVRO_TYPE_INT8 || in1->type != KAVRO_TYPE_INT8 || !operandsFit(out, in0, in1)) return 0;
  // Set before the tensors are built, so after a failed build the record still counts as mapped,
  // and a run refuses it instead of falling back.
  info->conv_mapping = 1;

  if (int32_t s = buildTensors(instance, info, out, in0, in1)) return s;
  const kavro_conv_param param = pointwiseParam();
  // The convolution layer works from the views' shapes and quantization here, as their buffers are
  // not set until a run. What it leaves in conv_local_data is later read as the requantization
  // table.
  const int32_t status =
      kavroTFLite_conv2DLayerCreate(instance, &info->conv_local_data, &info->conv_local_size, &param,
                                    &info->output_view, &info->input_view, &info->weight, &info->bias, nullptr,
                                    process_info, nullptr);
  // The reported size is the 960 bytes of the record plus the table, although the two are separate
  // allocations.
  if (status == 0) *local_data_size += info->conv_local_size;
  return status;
}

int32_t kavroTFLite_addConvLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                 const kavro_tensor* in1, kavro_profile_layer* profile, void* local_data) {
  kavro_add_conv_info* info = static_cast<kavro_add_conv_info*>(local_data);
  // A create that failed part-way leaves a mapped record without its table.
  if (!info->conv_local_data || !info->weight.data || !info->bias.data || !info->input_view.quantization)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_LOCAL_DATA);
  // The views were shaped at create; operands reshaped since then would make
  // the kernel read past their buffers.
  kavro_tensor* ov = &info->output_view;
  // Compares the row count and not H and C themselves: [1, 8, 8, 16] and [1, 16, 8, 8] both have
  // 32 rows and 1024 elements, so either fits the same view. An overflowing count is -1 and never
  // matches.
  const bool fits = out->rank == 4 && in0->rank == 4 && in1->rank == 4 && sameDims(out, in0) && sameDims(out, in1) &&
                    out->shape[0] == ov->shape[0] && viewRows(out) == ov->shape[1] &&
                    out->shape[2] == ov->shape[2] && out->shape[3] % kGroup == 0;
  if (!fits) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_ADD_CONV_SHAPE);
  if (!out->data || !in0->data || !in1->data)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_ADD_CONV_NO_BUFFER);
  const kavro_conv_param param = pointwiseParam();
  // Buffer addresses are taken anew on each run, as they may differ from the last one. This writes
  // to the record, so two runs must not use the same local data at once.
  info->input_view.virtual_sources[0] = in0->data;
  info->input_view.virtual_sources[1] = in1->data;
  ov->data = out->data;
  ov->length_per_batch = out->length_per_batch;
  return kavroTFLite_convAddLayer(instance, &param, ov, &info->input_view, &info->weight,
                                  static_cast<const int32_t*>(info->bias.data), &info->bias,
                                  static_cast<const kavro_requantize_param*>(info->conv_local_data), profile, nullptr,
                                  nullptr);
}

// The parameters with commented-out names are ignored, so a caller may pass null for the padding
// values and the line cache. The checks guard what the kernel reads, and the first one that fails
// sets the error text.
int32_t kavroTFLite_convAddLayer(kavro_instance* instance, const kavro_conv_param* /*param*/, kavro_tensor* output,
                                 const kavro_tensor* input, const kavro_tensor* weight, const int32_t* bias_data,
                                 const kavro_tensor* bias, const kavro_requantize_param* requantize,
                                 kavro_profile_layer* /*profile*/, const int32_t* /*pad_values*/,
                                 uint8_t* /*line_cache*/) {
  if (output->type != input->type)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (output->quantization_count > 1 || input->quantization_count > 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  // The types were found equal above, so this also settles the input's type.
  if (output->type != KAVRO_TYPE_INT8)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  if (weight->type != KAVRO_TYPE_INT8)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_WEIGHT_INT8);
  // The weight needs one quantization entry per output channel; a mapped ADD has 4 of each.
  if (output->shape[3] != weight->quantization_count)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_SINGLE_QUANTIZE);
  // The kernel reads the view's zero point and one weight past the middle.
  if (input->quantization_count < 1 || !input->quantization || weight->shape[3] < 2 || !requantize)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_LOCAL_DATA);
  // The one view describes both sources, so it is passed twice. For a mapped ADD its 8 channels
  // are 4 from each buffer.
  return kavroTFLite_convAddLayerInt8(
      instance, static_cast<int8_t*>(output->data), output, static_cast<const int8_t*>(input->virtual_sources[0]),
      input, static_cast<const int8_t*>(input->virtual_sources[1]), input, static_cast<const int8_t*>(weight->data),
      weight, bias_data, bias, requantize);
}

// Accepts a null or already cleared pointer, so a second call does nothing.
int32_t kavroTFLite_addConvLayerDestroy(kavro_instance* instance, void** local_data) {
  if (!local_data || !*local_data) return 0;
  kavro_add_conv_info* info = static_cast<kavro_add_conv_info*>(*local_data);
  // The table's pointer lives inside the record, so the table and the tensors' buffers go first
  // and the record itself last.
  kavroTFLite_conv2DLayerDestroy(instance, &info->conv_local_data);
  if (info->weight.data) kavroTFLite_free(instance, info->weight.data);
  if (info->weight.quantization) kavroTFLite_free(instance, info->weight.quantization);
  if (info->bias.data) kavroTFLite_free(instance, info->bias.data);
  if (info->bias.quantization) kavroTFLite_free(instance, info->bias.quantization);
  if (info->input_view.quantization) kavroTFLite_free(instance, info->input_view.quantization);
  kavroTFLite_free(instance, info);
  *local_data = nullptr;
  return 0;
}

// False for a null record, so callers may ask before create has run.
bool kavroTFLite_addConvLayerIsConvMapping(const void* local_data) {
  return local_data && static_cast<const kavro_add_conv_info*>(local_data)->conv_mapping != 0;
}

uint64_t kavroTFLite_addConvLayerGetSharedMemorySize(kavro_instance* instance, const kavro_tensor* /*out*/,
                                                     const kavro_tensor* /*in0*/, const kavro_tensor* /*in1*/,
                                                     int32_t environment, const void* local_data) {
  // An unmapped ADD asks for no shared memory here, and its view records are empty, so they must
  // not reach the convolution's size query.
  if (!kavroTFLite_addConvLayerIsConvMapping(local_data)) return 0;
  // The record's views have the shapes create gave them from these operands.
  const kavro_add_conv_info* info = static_cast<const kavro_add_conv_info*>(local_data);
  const kavro_conv_param param = pointwiseParam();
  return kavroTFLite_conv2DLayerGetSharedMemorySize(instance, &param, &info->output_view, &info->input_view,
                                                    &info->weight, &info->bias, environment);
}
