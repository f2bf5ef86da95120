/*
 * Resizes [N, H, W, C] images by bilinear or nearest sampling, with source coordinates in 32.32
 * fixed point. Shape inference reads the constant size tensor and bounds the output's byte count
 * before setting the shape. A run derives one scale per axis, turns it into a table of taps or
 * indices per output position, and then walks the output in order, reading the source through
 * those tables. Bilinear int8 goes through a convolution instead when creation left local data, so
 * create, run and destroy must be given the same local_data slot.
 */
#include "layers/resize.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"

namespace {

constexpr int64_t kOne = INT64_C(1) << 32;  // 1.0 in 32.32

// Sets the error text and returns the status, so a check can refuse in one statement.
int32_t refuse(kavro_instance* instance, int32_t status, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// Shape inference of both resizes: [N, new height, new width, C] from a
// constant int32 size tensor of two positive values, refused before anything
// is set when the output would not fit a buffer.
int32_t resize_shape(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                     const kavro_tensor* size) {
  if (size->rank != 1 || input->rank > 4)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  // Checked ahead of the copy from size->data below; without known values the output's shape could
  // not be fixed here.
  if (!size->constant || !size->data)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CNN_DYNAMIC_SHAPE);
  // The loops index four dimensions and the size names height and width only.
  if (input->rank != 4 || kavroTFLite_getTensorLength(size) != 2)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  if (size->type != KAVRO_TYPE_INT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_SIZE_INT32);
  // Copied out rather than read through a cast pointer, so the data needs no int32 alignment.
  int32_t values[2];
  memcpy(values, size->data, sizeof values);
  for (int32_t d = 0; d < 4; ++d) {
    // The axis functions use n_in - 1 as the last index, which needs at least one pixel.
    if (input->shape[d] < 1)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_SIZE_POSITIVE);
  }
  if (values[0] < 1 || values[1] < 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_SIZE_POSITIVE);
  // Every factor is below 2^31, so the running product cannot overflow
  // before it passes the bound.
  const int32_t unit = kavroTFLite_getTensorUnit(output->type);
  // A type without a known element size counts as one byte per element. For int8, 1 x 20000 x
  // 40000 x 3 reaches 2,400,000,000 and is refused at the last dimension, above 2,147,483,647.
  const int64_t factors[] = {input->shape[0], values[0], values[1], input->shape[3], unit > 0 ? unit : 1};
  int64_t bytes = 1;
  for (int64_t f : factors) {
    bytes *= f;
    if (bytes > INT32_MAX)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_TOO_LARGE);
  }
  output->rank = 4;
  output->shape[0] = input->shape[0];
  output->shape[1] = values[0];
  output->shape[2] = values[1];
  output->shape[3] = input->shape[3];
  return 0;
}

// What the loops index beyond the types: four dimensions that shape inference
// would give (the output may take fewer channels than the input has).
int32_t check_run_shapes(kavro_instance* instance, const kavro_tensor* output, const kavro_tensor* input) {
  // The ranks are tested first, so the dimensions read after them are in use. Fewer output
  // channels are allowed because the walks step the source by the input's channels and the
  // destination by the output's.
  bool fits = output->rank == 4 && input->rank == 4 && output->shape[0] == input->shape[0] &&
              output->shape[3] <= input->shape[3] && output->data && input->data;
  // Positive extents keep the axis tables non-empty and the source indices meaningful.
  for (int32_t d = 0; d < 4 && fits; ++d) fits = output->shape[d] >= 1 && input->shape[d] >= 1;
  if (!fits) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_RESIZE_SHAPES);
  return 0;
}

// float to int64 truncating, saturated (an input extent near 2^31 over one
// output position gives a scale at 2^63).
int64_t trunc_to_int64(float v) {
  // align_corners with one output position divides by zero: infinity for several input pixels, NaN
  // for one. Both become scale 0, so that position starts from pixel 0.
  if (!(v == v) || isinf(v)) return 0;
  // The literal rounds to 2^63 as a float, the first value whose cast to int64 would be undefined.
  if (v >= 9223372036854775807.0f) return INT64_MAX;
  return static_cast<int64_t>(v);
}

// One tap per output position, worked out once so that all batches and channels of the walk reuse
// it. n_out must be positive, as check_run_shapes ensures for the runs.
std::vector<kavro_resize_tap> bilinear_axis(int32_t n_in, int32_t n_out, int32_t align, int32_t hp) {
  std::vector<kavro_resize_tap> taps(static_cast<size_t>(n_out));
  const int64_t scale = kavroTFLite_resizeScale(n_in, n_out, align);
  for (int32_t o = 0; o < n_out; ++o) taps[static_cast<size_t>(o)] = kavroTFLite_resizeBilinearTap(scale, o, n_in, align, hp);
  return taps;
}

// The nearest-neighbor counterpart of bilinear_axis: a single source index per output position.
std::vector<int32_t> nearest_axis(int32_t n_in, int32_t n_out, int32_t align, int32_t hp) {
  std::vector<int32_t> index(static_cast<size_t>(n_out));
  const int64_t scale = kavroTFLite_resizeScale(n_in, n_out, align);
  for (int32_t o = 0; o < n_out; ++o) index[static_cast<size_t>(o)] = kavroTFLite_resizeNearestIndex(scale, o, n_in, align, hp);
  return index;
}

// The bilinear walk shared by both types: for each output pixel the four
// source pixels and the two fractions.
template <typename T, typename Pixel>
void bilinear_walk(T* out, const kavro_tensor* ot, const T* in, const kavro_tensor* it, int32_t align, int32_t hp,
                   Pixel pixel) {
  // Batch, height, width and channel counts to write come from the output; the input's extents
  // serve as strides. Being int64, they also widen the offset products below.
  const int64_t N = ot->shape[0], OH = ot->shape[1], OW = ot->shape[2], OC = ot->shape[3];
  const int64_t IH = it->shape[1], IW = it->shape[2], IC = it->shape[3];
  // Rows and columns are independent, so two short tables replace a coordinate calculation for
  // each pixel.
  const std::vector<kavro_resize_tap> ys = bilinear_axis(it->shape[1], ot->shape[1], align, hp);
  const std::vector<kavro_resize_tap> xs = bilinear_axis(it->shape[2], ot->shape[2], align, hp);
  for (int64_t b = 0; b < N; ++b) {
    const T* image = in + b * IH * IW * IC;
    for (int64_t y = 0; y < OH; ++y) {
      const kavro_resize_tap& ty = ys[static_cast<size_t>(y)];
      // Both source rows are fixed for the whole output row. At the bottom edge i1 equals i0 and
      // they are the same row.
      const T* row0 = image + ty.i0 * IW * IC;
      const T* row1 = image + ty.i1 * IW * IC;
      for (int64_t x = 0; x < OW; ++x) {
        const kavro_resize_tap& tx = xs[static_cast<size_t>(x)];
        // Argument order matters to the lambdas: upper left, upper right, lower left, lower right,
        // then the vertical fraction before the horizontal one.
        pixel(out, row0 + tx.i0 * IC, row0 + tx.i1 * IC, row1 + tx.i0 * IC, row1 + tx.i1 * IC, ty.fraction,
              tx.fraction, OC);
        // Output pixels are packed, so the pointer simply moves on by the channels written.
        out += OC;
      }
    }
  }
}

}  // namespace

// ---- Coordinates ------------------------------------------------------------------

int64_t kavroTFLite_resizeScale(int32_t n_in, int32_t n_out, int32_t align_corners) {
  // float32 on purpose: the quotient's float rounding is part of the result
  // (2 -> 3 with half-pixel centres picks 0, 1, 1 only this way).
  const float quotient = align_corners ? static_cast<float>(n_in - 1) / static_cast<float>(n_out - 1)
                                       : static_cast<float>(n_in) / static_cast<float>(n_out);
  // Multiplying by 2^32 changes only the exponent, so the quotient is the one rounding step. For 2
  // -> 3 the scale is 2863311616, slightly above two thirds. In the nearest case with half-pixel
  // centres, position 1 then lands on 4294967424, just past 2^32, and picks pixel 1; an exact
  // quotient truncated to 32.32 would land one unit short and pick pixel 0.
  const float scaled = quotient * 4294967296.0f;
  return trunc_to_int64(scaled);
}

// Maps output position `o` to two neighboring source indices and a 15-bit weight for the second.
// align_corners takes precedence when both flags are set.
kavro_resize_tap kavroTFLite_resizeBilinearTap(int64_t scale, int32_t o, int32_t n_in, int32_t align_corners,
                                               int32_t half_pixel_centers) {
  // 128 bits are needed because the scale can reach the top of int64 before it is multiplied by
  // the position.
  const __int128 last = static_cast<__int128>(n_in - 1) * kOne;
  __int128 src;
  if (align_corners) {
    src = static_cast<__int128>(scale) * o;
  } else if (half_pixel_centers) {
    // This is (o + 0.5) * scale - 0.5, kept in integers by doubling first and halving last. For 2
    // -> 4 the scale is 0.5 and the positions come out as -0.25, 0.25, 0.75 and 1.25; the clamps
    // turn the outer two into 0 and 1.
    src = (static_cast<__int128>(scale) * (2 * static_cast<int64_t>(o) + 1) - kOne) >> 1;
    if (src < 0) src = 0;
    if (src > last) src = last;
  } else {
    // Positions start at the pixel's corner: for 2 -> 4 they are 0, 0.5, 1 and 1.5, the last
    // clamped to 1.
    src = static_cast<__int128>(scale) * o;
    if (src > last) src = last;
  }
  // Without clamping (align_corners) the float scale can overshoot the last
  // pixel by a rounding step; the indices stay inside the axis regardless.
  int64_t i0 = static_cast<int64_t>(src >> 32);
  // Done in 64 bits, before the index is narrowed to int32.
  if (i0 > n_in - 1) i0 = n_in - 1;
  if (i0 < 0) i0 = 0;
  kavro_resize_tap t;
  t.i0 = static_cast<int32_t>(i0);
  // At the last pixel the second index repeats the first, so the blend reads no pixel beyond the
  // axis whatever the fraction is.
  t.i1 = i0 + 1 < n_in ? t.i0 + 1 : n_in - 1;
  // Keeps the top 15 of the 32 fraction bits and drops the rest: 0.25 becomes 8192 and 0.75
  // becomes 24576. The range is 0 to 32767, so the complement 32768 - fraction stays positive.
  t.fraction = static_cast<int32_t>(static_cast<int64_t>(src >> 17) & 0x7FFF);
  return t;
}

// Maps an output position to one source index by truncating the position after adding an offset
// that depends on the flags.
int32_t kavroTFLite_resizeNearestIndex(int64_t scale, int32_t o, int32_t n_in, int32_t align_corners,
                                       int32_t half_pixel_centers) {
  // Adding one half before the truncation rounds to the nearest pixel: 4 -> 3 with aligned corners
  // has scale 1.5 and gives 0.5, 2 and 3.5, so pixels 0, 2 and 3.
  __int128 offset = align_corners ? (kOne >> 1) : 0;
  // Half a scale step samples at the output pixel's centre: 4 -> 2 picks pixels 1 and 3 instead of
  // 0 and 2. With both flags set the two offsets add up, unlike in the bilinear tap.
  if (half_pixel_centers) offset += scale >> 1;
  const __int128 src = offset + static_cast<__int128>(scale) * o;
  if (src < 0) return 0;
  const __int128 index = src >> 32;
  // Compared at full width before narrowing, so a position past the end gives the last pixel
  // rather than a wrapped index.
  return index < n_in - 1 ? static_cast<int32_t>(index) : n_in - 1;
}

// ---- Interpolation loops ------------------------------------------------------------

void kavroTFLite_resizeBilinearFloat32(float* output_data, const kavro_tensor* output, const float* input_data,
                                       const kavro_tensor* input, int32_t align_corners, int32_t half_pixel_centers) {
  // The fractions have 15 bits each, so their products are in units of 2^-30 and the largest,
  // 32768 * 32768, scales to exactly 1.0.
  constexpr float kWeightUnit = 1.0f / 1073741824.0f;  // 2^-30
  bilinear_walk(output_data, output, input_data, input, align_corners, half_pixel_centers,
                [](float* out, const float* q00, const float* q01, const float* q10, const float* q11, int32_t fy,
                   int32_t fx, int64_t channels) {
                  // The exact integer products rounded to float, then scaled;
                  // the sum in this order, in float32.
                  const float w00 = static_cast<float>(static_cast<int64_t>(32768 - fy) * (32768 - fx)) * kWeightUnit;
                  // The first fraction factor is vertical, the second horizontal: fy 8192 and fx
                  // 24576 give 0.75 * 0.75 = 0.5625 for the upper right pixel.
                  const float w01 = static_cast<float>(static_cast<int64_t>(32768 - fy) * fx) * kWeightUnit;
                  const float w10 = static_cast<float>(static_cast<int64_t>(fy) * (32768 - fx)) * kWeightUnit;
                  const float w11 = static_cast<float>(static_cast<int64_t>(fy) * fx) * kWeightUnit;
                  for (int64_t c = 0; c < channels; ++c) {
                    // Float addition is not associative, so regrouping these steps could change
                    // the last bits of the result.
                    const float a = q00[c] * w00;
                    const float b = q01[c] * w01;
                    const float ab = a + b;
                    const float d = q10[c] * w10;
                    const float abd = ab + d;
                    const float e = q11[c] * w11;
                    out[c] = abd + e;
                  }
                });
}

// Blends the raw codes in integers, without applying scale or zero point, which holds only when
// input and output share one quantization; the layer's run checks that before calling.
void kavroTFLite_resizeBilinearInt8(int8_t* output_data, const kavro_tensor* output, const int8_t* input_data,
                                    const kavro_tensor* input, int32_t align_corners, int32_t half_pixel_centers) {
  bilinear_walk(output_data, output, input_data, input, align_corners, half_pixel_centers,
                [](int8_t* out, const int8_t* q00, const int8_t* q01, const int8_t* q10, const int8_t* q11, int32_t fy,
                   int32_t fx, int64_t channels) {
                  // The largest product is 2^30 and fits int32. Each shift drops the remainder, so
                  // the weights can add up to less than one: fy = fx = 1 gives 32766, 0, 0 and 0.
                  const int32_t w00 = ((32768 - fy) * (32768 - fx)) >> 15;
                  const int32_t w01 = ((32768 - fy) * fx) >> 15;
                  const int32_t w10 = (fy * (32768 - fx)) >> 15;
                  // Adding 16384, half of 32768, before the final shift rounds the blend to the
                  // nearest code, with ties going up.
                  const int32_t w11 = (fy * fx) >> 15;
                  // The weights sum to at most 32768, so the result is a code.
                  for (int64_t c = 0; c < channels; ++c)
                    out[c] = static_cast<int8_t>((w00 * q00[c] + w01 * q01[c] + w10 * q10[c] + w11 * q11[c] + 16384) >> 15);
                });
}

// ---- RESIZE_BILINEAR ------------------------------------------------------------

int32_t kavroTFLite_resizeBilinearLayerUpdateTensor(kavro_instance* instance,
                                                    const tflite::ResizeBilinearOptions* /*options*/,
                                                    kavro_tensor* output, const kavro_tensor* input,
                                                    const kavro_tensor* size) {
  if (int32_t s = resize_shape(instance, output, input, size)) return s;
  if (output->type != KAVRO_TYPE_INT8) return 0;
  // Int8 blending does not rescale, so both tensors must carry quantization and it must match.
  if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
  if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
  if (!kavroTFLite_cnnSameQuantization(output, input))
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CNN_INVALID_QUANTIZE);
  return 0;
}

// What creation leaves in *local_data picks the int8 route: the run uses the convolution when it
// is non-null and the direct loop otherwise.
int32_t kavroTFLite_resizeBilinearLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                              const tflite::ResizeBilinearOptions* options, kavro_tensor* output,
                                              const kavro_tensor* input, const kavro_tensor* size,
                                              kavro_process_info* process_info) {
  return kavroTFLite_resizeBilinearLayerCreateViaConv(instance, local_data, local_size, options, output, input, size,
                                                      process_info);
}

int32_t kavroTFLite_resizeBilinearLayer(kavro_instance* instance, const tflite::ResizeBilinearOptions* options,
                                        kavro_tensor* output, const kavro_tensor* input,
                                        const kavro_tensor* /*size*/, void* local_data,
                                        kavro_profile_layer* profile) {
  // Shape inference does not compare the types, and the loops read and write both buffers as one
  // type.
  if (output->type != input->type)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_DATATYPE_MISMATCH);
  // Applies to float tensors as well, since it comes before the split by type.
  if (output->quantization_count > 1 || input->quantization_count > 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  // Missing options mean both flags are off.
  const int32_t align = options && options->align_corners() ? 1 : 0;
  const int32_t hp = options && options->half_pixel_centers() ? 1 : 0;
  if (output->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
    if (!kavroTFLite_cnnSameQuantization(output, input))
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CNN_QUANTIZE_PARAM_SAME);
    // Before either int8 route, so both are given four positive dimensions and non-null data.
    if (int32_t s = check_run_shapes(instance, output, input)) return s;
    int8_t* out = static_cast<int8_t*>(output->data);
    const int8_t* in = static_cast<const int8_t*>(input->data);
    if (local_data)
      return kavroTFLite_resizeBilinearLayerViaConvInt8(instance, options, out, output, in, input, local_data, profile);
    kavroTFLite_resizeBilinearInt8(out, output, in, input, align, hp);
    return 0;
  }
  if (output->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  // The float route ignores local_data and runs the direct loop.
  if (int32_t s = check_run_shapes(instance, output, input)) return s;
  kavroTFLite_resizeBilinearFloat32(static_cast<float*>(output->data), output, static_cast<const float*>(input->data),
                                    input, align, hp);
  return 0;
}

// Counterpart of create, which filled the slot through the same ViaConv family.
int32_t kavroTFLite_resizeBilinearLayerDestroy(kavro_instance* instance, void** local_data) {
  return kavroTFLite_resizeBilinearLayerDestroyViaConv(instance, local_data);
}

// Applies the same non-null test as the int8 run.
uint8_t kavroTFLite_resizeBilinearLayerIsConvMapping(const void* local_data) { return local_data ? 1 : 0; }

uint64_t kavroTFLite_resizeBilinearLayerGetSharedMemorySize(kavro_instance* instance,
                                                            const tflite::ResizeBilinearOptions* options,
                                                            const kavro_tensor* output, const kavro_tensor* input,
                                                            const kavro_tensor* size, int32_t environment) {
  return kavroTFLite_resizeBilinearLayerGetSharedMemorySizeViaConv(instance, options, output, input, size,
                                                                   environment);
}

// ---- RESIZE_NEAREST_NEIGHBOR ------------------------------------------------------

int32_t kavroTFLite_resizeNearestNeighborLayerUpdateTensor(kavro_instance* instance,
                                                           const tflite::ResizeNearestNeighborOptions* /*options*/,
                                                           kavro_tensor* output, const kavro_tensor* input,
                                                           const kavro_tensor* size) {
  // Unlike the bilinear version, differing int8 quantizations are accepted here, because the run
  // can convert the codes.
  return resize_shape(instance, output, input, size);
}

int32_t kavroTFLite_resizeNearestNeighborLayer(kavro_instance* instance,
                                               const tflite::ResizeNearestNeighborOptions* options,
                                               kavro_tensor* output, const kavro_tensor* input,
                                               const kavro_tensor* /*size*/) {
  if (output->type != input->type)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_DATATYPE_MISMATCH);
  // Requantizing and copying below cover these two types only.
  if (output->type != KAVRO_TYPE_INT8 && output->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  if (int32_t s = check_run_shapes(instance, output, input)) return s;
  const int32_t align = options && options->align_corners() ? 1 : 0;
  const int32_t hp = options && options->half_pixel_centers() ? 1 : 0;
  const size_t unit = static_cast<size_t>(kavroTFLite_getTensorUnit(output->type));
  // Int8 codes of differing quantizations are requantized through a table of
  // all 256 codes; equal (or absent) quantizations copy the bytes.
  int8_t table[256];
  bool requantize = false;
  // Both tensors must have a quantization entry before entry 0 is read; if either has none, the
  // codes are copied as they are.
  if (output->type == KAVRO_TYPE_INT8 && output->quantization_count >= 1 && input->quantization_count >= 1 &&
      output->quantization && input->quantization && !kavroTFLite_cnnSameQuantization(output, input)) {
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
    const kavro_quantize_param& qi = input->quantization[0];
    const kavro_quantize_param& qo = output->quantization[0];
    const double ratio = static_cast<double>(qi.scale) / static_cast<double>(qo.scale);
    for (int32_t q = -128; q < 128; ++q) {
      // Rounds the rescaled value first, halves away from zero, and then adds the zero point. With
      // input scale 0.5 and zero point 0, output scale 0.25 and zero point 10, code 20 becomes 50,
      // while code 100 becomes 210 and is clamped to 127.
      double v = round(static_cast<double>(q - qi.zero_point) * ratio) + static_cast<double>(qo.zero_point);
      // The clamp must come before the cast, since converting an out-of-range double to int8 is
      // undefined.
      v = v < -128.0 ? -128.0 : (v > 127.0 ? 127.0 : v);
      table[q + 128] = static_cast<int8_t>(v);
    }
    requantize = true;
  }
  // Built before the loops, so each pixel costs two table reads and a copy.
  const std::vector<int32_t> ys = nearest_axis(input->shape[1], output->shape[1], align, hp);
  const std::vector<int32_t> xs = nearest_axis(input->shape[2], output->shape[2], align, hp);
  const int64_t N = output->shape[0], OH = output->shape[1], OW = output->shape[2], OC = output->shape[3];
  const int64_t IH = input->shape[1], IW = input->shape[2], IC = input->shape[3];
  const uint8_t* in = static_cast<const uint8_t*>(input->data);
  uint8_t* out = static_cast<uint8_t*>(output->data);
  const size_t pixel_bytes = static_cast<size_t>(OC) * unit;
  for (int64_t b = 0; b < N; ++b) {
    for (int64_t y = 0; y < OH; ++y) {
      // Counted in pixels, not bytes: whole images of IH rows come first, then the chosen row,
      // times the row width.
      const int64_t row = (b * IH + ys[static_cast<size_t>(y)]) * IW;
      for (int64_t x = 0; x < OW; ++x) {
        // Steps by the input's channel count, while pixel_bytes uses the output's, so surplus
        // input channels are skipped.
        const uint8_t* src = in + (row + xs[static_cast<size_t>(x)]) * IC * static_cast<int64_t>(unit);
        if (requantize) {
          // The byte is turned back into a signed code before indexing: 0xFF is code -1 and reads
          // entry 127.
          for (int64_t c = 0; c < OC; ++c) out[c] = static_cast<uint8_t>(table[static_cast<int8_t>(src[c]) + 128]);
        } else {
          // Without requantization a pixel is moved as plain bytes, so int8 and float32 share this
          // path.
          memcpy(out, src, pixel_bytes);
        }
        out += pixel_bytes;
      }
    }
  }
  return 0;
}
