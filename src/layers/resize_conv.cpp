// Int8 bilinear resize by 2, 4 or 8 as a depthwise convolution.
//
// Every output pixel of a resize by B is a fixed mix of at most four
// neighbouring input pixels, and which mix depends only on its sub-pixel
// phase (its position modulo B). The input is copied into a padded image whose
// channels repeat once per phase; a 3 x 3 VALID depthwise convolution whose
// per-channel kernel holds the phase's mix (as v / 127) then computes every
// phase of every source position at once, and the pixel shuffle after the
// kernel scatters the phases to their output pixels. By 8 is by 4 into an
// intermediate image, then by 2.
#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "engine/engine.h"
#include "layers/convolution.h"
#include "layers/resize.h"

const int8_t kavro_resize_c_table_x2[32] = {
    127, 0,  0,  0,  64, 64, 0,  0,  64, 0,  64, 0, 32, 32, 32, 32,  // without half-pixel centres
    8,   24, 24, 71, 24, 8,  71, 24, 24, 71, 8,  24, 71, 24, 24, 8,   // with
};

const int8_t kavro_resize_c_table_x4[128] = {
    // without half-pixel centres, phases 0 to 15
    127, 0, 0, 0, 95, 32, 0, 0, 64, 64, 0, 0, 32, 95, 0, 0,        //
    95, 0, 32, 0, 71, 24, 24, 8, 48, 48, 16, 16, 24, 71, 8, 24,    //
    64, 0, 64, 0, 48, 16, 48, 16, 32, 32, 32, 32, 16, 48, 16, 48,  //
    32, 0, 95, 0, 24, 8, 71, 24, 16, 16, 48, 48, 8, 24, 24, 71,    //
    // with half-pixel centres
    18, 30, 30, 50, 6, 42, 10, 69, 42, 6, 69, 10, 30, 18, 50, 30,  //
    6, 10, 42, 69, 2, 14, 14, 97, 14, 2, 97, 14, 10, 6, 69, 42,    //
    42, 69, 6, 10, 14, 97, 2, 14, 97, 14, 14, 2, 69, 42, 10, 6,    //
    30, 50, 18, 30, 10, 69, 6, 42, 69, 10, 42, 6, 50, 30, 30, 18,  //
};

namespace {

constexpr int32_t kFactor2 = 1, kFactor4 = 2, kFactor8 = 3;

int32_t refuse(kavro_instance* instance, int32_t status, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

float kernel_scale() {
  // 1/127 as its float bits, so every build holds the same value.
  const uint32_t bits = 0x3C010204u;
  float v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

kavro_conv_param stage_param() {
  kavro_conv_param p{};
  p.stride_w = p.stride_h = 1;
  p.dilation_w_factor = p.dilation_h_factor = 1;
  p.padding = KAVRO_PADDING_VALID;
  p.fused_activation_function = KAVRO_ACTIVATION_NONE;
  p.depth_multiplier = 1;
  return p;
}

// A work record: the model tensor's record with its own shape, no buffer and
// no planning of its own, always channel-last (the pixel shuffle reads it so).
void work_record(kavro_tensor* dst, const kavro_tensor* src, int32_t n, int32_t h, int32_t w, int32_t c) {
  *dst = *src;
  dst->data = nullptr;
  dst->input_buffer = nullptr;
  dst->is_virtual = 0;
  dst->virtual_sources[0] = dst->virtual_sources[1] = nullptr;
  dst->is_graph_input = dst->is_graph_output = 0;
  dst->constant = dst->data_in_model = 0;
  dst->data_format = KAVRO_TFLITE_DATA_FORMAT_CHANNEL_LAST;
  kavroTFLite_init_kavro_dsa_tensor_info(dst);
  dst->rank = 4;
  dst->shape[0] = n;
  dst->shape[1] = h;
  dst->shape[2] = w;
  dst->shape[3] = c;
}

// The constant kernel record [1, 3, 3, J].
void weight_record(kavro_tensor* t, int32_t j, kavro_quantize_param* quantization) {
  *t = kavro_tensor{};
  for (int32_t d = 0; d < 4; ++d) t->shape[d] = t->shape_signature[d] = 1;
  t->memory_type = t->location = t->saved_memory_type = DSA_MEMORY_NONE;
  kavroTFLite_init_kavro_dsa_tensor_info(t);
  t->type = KAVRO_TYPE_INT8;
  t->rank = 4;
  t->shape[1] = t->shape[2] = 3;
  t->shape[3] = j;
  t->length = t->allocated_length = 9 * j;
  t->length_per_batch = 9 * j;
  t->quantized_dimension = 3;
  t->quantization_count = j;
  t->quantization = quantization;
}

// Phase repeats of a stage: 16 for the by-4 stage, 4 for the by-2 stage.
int32_t stage_repeats(int32_t factor, int32_t stage) {
  if (factor == kFactor4 || (factor == kFactor8 && stage == 0)) return 16;
  return 4;
}

// The taps of every channel of a stage's kernel from the coefficient tables;
// with half-pixel centres the phases are those of the shifted grid.
void fill_kernel(int8_t* w, int32_t j_count, int32_t c_out, int32_t repeats, int32_t hp) {
  for (int32_t j = 0; j < j_count; ++j) {
    const int32_t p = j / c_out;
    for (int32_t l = 0; l < 2; ++l) {
      for (int32_t m = 0; m < 2; ++m) {
        int8_t v;
        if (repeats == 4) {
          const int32_t q = hp ? ((p / 2 + 1) % 2) * 2 + ((p % 2) + 1) % 2 : p;
          v = kavro_resize_c_table_x2[hp * 16 + q * 4 + l * 2 + m];
        } else {
          const int32_t q = hp ? ((p % 4) + 2) % 4 + ((p / 4 + 2) % 4) * 4 : p;
          v = kavro_resize_c_table_x4[(hp * 16 + q) * 4 + l * 2 + m];
        }
        w[(l * 3 + m) * j_count + j] = v;
      }
    }
  }
}

// Copies the source into the stage's padded image (edge pixels repeated so
// the clamped taps of the border read the border) and repeats channels
// [0, C) of every pixel into each phase block.
void setup_image(kavro_tensor* image, const kavro_tensor* source, int32_t hp, int32_t repeats) {
  const int64_t N = source->shape[0], H = source->shape[1], W = source->shape[2], C = source->shape[3];
  const int64_t Hi = image->shape[1], Wi = image->shape[2], Ci = image->shape[3];
  const int8_t* src = static_cast<const int8_t*>(source->data);
  int8_t* img = static_cast<int8_t*>(image->data);
  const size_t c_bytes = static_cast<size_t>(C);
  const size_t row_bytes = static_cast<size_t>(Wi * Ci);
  for (int64_t b = 0; b < N; ++b) {
    const int8_t* s = src + b * H * W * C;
    int8_t* d = img + b * Hi * Wi * Ci;
    const auto px = [&](int64_t y, int64_t x) { return d + (y * Wi + x) * Ci; };
    for (int64_t y = 0; y < H; ++y) {
      const int8_t* line = s + y * W * C;
      for (int64_t x = 0; x < W; ++x) memcpy(px(y + hp, x + hp), line + x * C, c_bytes);
      if (hp) memcpy(px(y + 1, 0), line, c_bytes);
      memcpy(px(y + hp, W + hp), line + (W - 1) * C, c_bytes);
    }
    if (hp) {
      memcpy(px(0, 0), px(1, 0), row_bytes);
      memcpy(px(H + 1, 0), px(H, 0), row_bytes);
    } else {
      memcpy(px(H, 0), px(H - 1, 0), row_bytes);
    }
    for (int64_t p = 0; p < Hi * Wi; ++p) {
      int8_t* pixel = d + p * Ci;
      for (int32_t k = 1; k < repeats; ++k) memcpy(pixel + k * C, pixel, c_bytes);
    }
  }
}

void timed_setup(kavro_tensor* image, const kavro_tensor* source, int32_t hp, int32_t repeats,
                 kavro_profile_layer* profile) {
  const int64_t start = kavroTFLite_nowNs();
  setup_image(image, source, hp, repeats);
  if (profile) profile->transform_pre_us += (kavroTFLite_nowNs() - start) / 1000;
}

int32_t allocate_work(kavro_instance* instance, kavro_tensor* t) {
  kavroTFLite_allocateWorkTensor(t, instance);
  return t->data ? 0 : KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
}

void note_cache_lines(kavro_process_info* pi, const kavro_tensor* conv_output) {
  if (!pi) return;
  const int64_t bytes = static_cast<int64_t>(pi->lines) * conv_output->shape[2] * pi->channels;
  if (bytes > pi->cache_line_bytes && bytes <= INT32_MAX) pi->cache_line_bytes = static_cast<int32_t>(bytes);
}

// The weight slot of a stage: record, zeroed data, the phase taps.
int32_t create_weights(kavro_instance* instance, kavro_resize_conv_info* info, int32_t stage, int32_t c_out) {
  const int32_t repeats = stage_repeats(info->factor, stage);
  const int32_t j = c_out * repeats;
  kavro_tensor* w = &info->weights[stage];
  weight_record(w, j, info->weight_quantization);
  w->data = kavroTFLite_malloc(instance, static_cast<size_t>(9) * j);
  if (!w->data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  memset(w->data, 0, static_cast<size_t>(9) * j);
  instance->bytes[KAVRO_BYTES_TRANSFORM_WEIGHT] += static_cast<int64_t>(9) * j;
  fill_kernel(static_cast<int8_t*>(w->data), j, c_out, repeats, info->half_pixel);
  return 0;
}

// The depthwise convolution of a stage over its image, shuffled by `block`
// into `destination` (the half-pixel shift is given at each run).
int32_t create_stage(kavro_instance* instance, kavro_resize_conv_info* info, int32_t stage, kavro_tensor* image,
                     kavro_tensor* destination, int32_t block, kavro_process_info* process_info) {
  const kavro_conv_param conv = stage_param();
  const kavro_conv_pair pair = {destination, block, 0};
  if (int32_t s = kavroTFLite_depthwiseConv2DLayerCreate(instance, &info->depthwise_local[stage],
                                                         &info->depthwise_local_size[stage], &conv,
                                                         &info->conv_outputs[stage], image, &info->weights[stage],
                                                         nullptr, nullptr, &pair, process_info, nullptr))
    return s;
  note_cache_lines(process_info, &info->conv_outputs[stage]);
  return 0;
}

}  // namespace

int32_t kavroTFLite_resizeBilinearConvFactor(const tflite::ResizeBilinearOptions* options,
                                             const kavro_tensor* output, const kavro_tensor* input) {
  if (output->type != KAVRO_TYPE_INT8 || (options && options->align_corners())) return 0;
  if (output->rank != 4 || input->rank != 4 || input->shape[1] < 1 || input->shape[2] < 1) return 0;
  const int64_t H = input->shape[1], W = input->shape[2];
  const int64_t times[] = {2, 4, 8};
  int32_t factor = 0;
  for (int32_t k = 0; k < 3 && factor == 0; ++k) {
    if (output->shape[2] == times[k] * W && output->shape[1] == times[k] * H) factor = k + 1;
  }
  // By 8 with half-pixel centres is not two half-pixel stages: the by-4
  // samples straddle the input pixels where the interpolant bends, and the
  // by-2 stage then misses the bend by up to 16 codes. It keeps the loops.
  if (factor == kFactor8 && options && options->half_pixel_centers()) return 0;
  return factor;
}

int32_t kavroTFLite_resizeBilinearLayerCreateViaConv(kavro_instance* instance, void** local_data,
                                                     int32_t* local_size,
                                                     const tflite::ResizeBilinearOptions* options,
                                                     kavro_tensor* output, const kavro_tensor* input,
                                                     const kavro_tensor* /*size*/, kavro_process_info* process_info) {
  *local_data = nullptr;
  *local_size = 0;
  const int32_t factor = kavroTFLite_resizeBilinearConvFactor(options, output, input);
  if (factor == 0) return 0;
  kavro_resize_conv_info* info =
      static_cast<kavro_resize_conv_info*>(kavroTFLite_malloc(instance, sizeof(kavro_resize_conv_info)));
  if (!info) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  memset(info, 0, sizeof *info);
  *local_data = info;
  *local_size = static_cast<int32_t>(sizeof *info);
  info->factor = factor;
  const int32_t hp = options && options->half_pixel_centers() ? 1 : 0;
  const int32_t N = input->shape[0], H = input->shape[1], W = input->shape[2], C = input->shape[3];
  const int32_t c_out = output->shape[3];
  info->batches = N;
  info->height = H;
  info->width = W;
  info->channels = C;
  info->half_pixel = hp;
  const int32_t r0 = stage_repeats(factor, 0);
  // Extents far below 2^31 here: the output passed the 2^31-byte bound.
  work_record(&info->input_image, input, N, H + 2 + hp, W + 2 + hp, C * r0);
  if (int32_t s = allocate_work(instance, &info->input_image)) return s;
  // The last row and column are never written and meet only zero taps; zero
  // them once so no run reads uninitialised bytes.
  memset(info->input_image.data, 0, static_cast<size_t>(info->input_image.length));
  if (factor == kFactor8) {
    work_record(&info->intermediate_image, input, N, 4 * H + 2 + hp, 4 * W + 2 + hp, 4 * C);
    if (int32_t s = allocate_work(instance, &info->intermediate_image)) return s;
    memset(info->intermediate_image.data, 0, static_cast<size_t>(info->intermediate_image.length));
  }
  const int32_t entries = 16 * c_out;
  info->weight_quantization =
      static_cast<kavro_quantize_param*>(kavroTFLite_malloc(instance, sizeof(kavro_quantize_param) * entries));
  if (!info->weight_quantization) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  for (int32_t i = 0; i < entries; ++i) info->weight_quantization[i] = {0.0f, 1.0f, kernel_scale(), 127.0f, 0};
  const int32_t stages = factor == kFactor8 ? 2 : 1;
  for (int32_t stage = 0; stage < stages; ++stage) {
    if (int32_t s = create_weights(instance, info, stage, c_out)) return s;
  }
  if (process_info) process_info->cache_line_bytes = 0;
  work_record(&info->conv_outputs[0], output, N, H + hp, W + hp, c_out * r0);
  if (int32_t s = allocate_work(instance, &info->conv_outputs[0])) return s;
  if (factor != kFactor8)
    return create_stage(instance, info, 0, &info->input_image, output, factor == kFactor2 ? 2 : 4, process_info);
  work_record(&info->intermediate, output, N, 4 * H, 4 * W, c_out);
  if (int32_t s = allocate_work(instance, &info->intermediate)) return s;
  if (int32_t s = create_stage(instance, info, 0, &info->input_image, &info->intermediate, 4, process_info)) return s;
  // Only the first stage's convolution counts towards the local size.
  *local_size += info->depthwise_local_size[0];
  work_record(&info->conv_outputs[1], output, N, 4 * H + hp, 4 * W + hp, 4 * c_out);
  if (int32_t s = allocate_work(instance, &info->conv_outputs[1])) return s;
  return create_stage(instance, info, 1, &info->intermediate_image, output, 2, process_info);
}

int32_t kavroTFLite_resizeBilinearLayerViaConvInt8(kavro_instance* instance,
                                                   const tflite::ResizeBilinearOptions* /*options*/,
                                                   int8_t* output_data, kavro_tensor* output,
                                                   const int8_t* input_data, const kavro_tensor* input,
                                                   void* local_data, kavro_profile_layer* profile) {
  kavro_resize_conv_info* info = static_cast<kavro_resize_conv_info*>(local_data);
  // The work tensors were sized for these shapes at create; anything else
  // (an input resized without a new allocation) is refused.
  const int32_t times = 1 << info->factor;
  if (input->shape[0] != info->batches || input->shape[1] != info->height || input->shape[2] != info->width ||
      input->shape[3] != info->channels || output->shape[0] != info->batches ||
      output->shape[1] != static_cast<int64_t>(times) * info->height ||
      output->shape[2] != static_cast<int64_t>(times) * info->width || output->shape[3] != info->channels ||
      output->data != output_data || input->data != input_data)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_SHAPES);
  const int32_t hp = info->half_pixel;
  const kavro_conv_param conv = stage_param();
  if (info->factor != kFactor8) {
    timed_setup(&info->input_image, input, hp, stage_repeats(info->factor, 0), profile);
    const kavro_conv_pair pair = {output, info->factor == kFactor2 ? 2 : 4, hp};
    return kavroTFLite_depthwiseConv2DLayer(instance, &conv, &info->conv_outputs[0], &info->input_image,
                                            &info->weights[0], nullptr, info->depthwise_local[0], profile, nullptr,
                                            &pair, instance->msmc_cache);
  }
  // By 8: the intermediate may live in the spare fast memory for this run.
  void* own = info->intermediate.data;
  if (instance->mid_spare && instance->mid_spare_size >= info->intermediate.length)
    info->intermediate.data = instance->mid_spare;
  timed_setup(&info->input_image, input, hp, 16, profile);
  const int32_t type = info->conv_outputs[0].memory_type;
  uint8_t* cache0 = type == DSA_MEMORY_EXT || type == DSA_MEMORY_EXTS || type == DSA_MEMORY_GLOBAL
                        ? instance->msmc_cache
                        : nullptr;
  const kavro_conv_pair pair0 = {&info->intermediate, 4, hp};
  int32_t status = kavroTFLite_depthwiseConv2DLayer(instance, &conv, &info->conv_outputs[0], &info->input_image,
                                                    &info->weights[0], nullptr, info->depthwise_local[0], profile,
                                                    nullptr, &pair0, cache0);
  if (status == 0) {
    timed_setup(&info->intermediate_image, &info->intermediate, hp, 4, profile);
    const kavro_conv_pair pair1 = {output, 2, hp};
    status = kavroTFLite_depthwiseConv2DLayer(instance, &conv, &info->conv_outputs[1], &info->intermediate_image,
                                              &info->weights[1], nullptr, info->depthwise_local[1], profile, nullptr,
                                              &pair1, instance->msmc_cache);
  }
  info->intermediate.data = own;
  return status;
}

int32_t kavroTFLite_resizeBilinearLayerDestroyViaConv(kavro_instance* instance, void** local_data) {
  if (!local_data || !*local_data) return 0;
  kavro_resize_conv_info* info = static_cast<kavro_resize_conv_info*>(*local_data);
  for (int32_t k = 0; k < KAVRO_RESIZE_CONV_SLOTS; ++k) {
    if (info->depthwise_local[k]) {
      kavroTFLite_depthwiseConv2DLayerDestroy(instance, &info->depthwise_local[k]);
      info->depthwise_local[k] = nullptr;
      info->depthwise_local_size[k] = 0;
    }
    kavroTFLite_free(instance, info->weights[k].data);
    kavroTFLite_free(instance, info->conv_outputs[k].data);
  }
  kavroTFLite_free(instance, info->input_image.data);
  kavroTFLite_free(instance, info->intermediate_image.data);
  kavroTFLite_free(instance, info->intermediate.data);
  kavroTFLite_free(instance, info->weight_quantization);
  kavroTFLite_free(instance, info);
  *local_data = nullptr;
  return 0;
}

uint64_t kavroTFLite_resizeBilinearLayerGetSharedMemorySizeViaConv(kavro_instance* instance,
                                                                   const tflite::ResizeBilinearOptions* options,
                                                                   const kavro_tensor* output,
                                                                   const kavro_tensor* input,
                                                                   const kavro_tensor* /*size*/,
                                                                   int32_t environment) {
  const int32_t factor = kavroTFLite_resizeBilinearConvFactor(options, output, input);
  if (factor == 0) return 0;
  const int32_t hp = options && options->half_pixel_centers() ? 1 : 0;
  const int32_t N = input->shape[0], H = input->shape[1], W = input->shape[2], C = input->shape[3];
  const int32_t c_out = output->shape[3];
  // By 8 takes the spatial extents of its second stage with the channel
  // count of its first: at least what either stage needs.
  const int32_t k = factor == kFactor2 ? 4 : 16;
  const int32_t h = factor == kFactor8 ? 4 * H : H, w = factor == kFactor8 ? 4 * W : W;
  kavro_tensor conv_output, image, weight;
  work_record(&conv_output, output, N, h + hp, w + hp, c_out * k);
  work_record(&image, input, N, h + 2 + hp, w + 2 + hp, C * k);
  weight_record(&weight, C * k, nullptr);
  const kavro_conv_param conv = stage_param();
  return kavroTFLite_depthwiseConv2DLayerGetSharedMemorySize(instance, &conv, &conv_output, &image, &weight, nullptr,
                                                             environment);
}
