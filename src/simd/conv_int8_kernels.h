// Every build of the int8 CONV_2D kernel entries and their pool workers. The
// dispatchers (unsuffixed names) are in layers/conv_int8.h.
//
// kavroTFLite_conv2D{Same,Valid}LayerInt8_{S1D1,S2D1,S1D2,Base}_<isa>(
//   instance, conv param, output data, output [N, H, W, C_out], input data,
//   input [N, H_in, W_in, C_in], weight data, weight [C_out, kh, kw, C_in],
//   bias data or null, bias or null, requantization table (C_out records),
//   pad values (passed as null and not read))
// runs one int8 convolution on the worker pool: each worker unfolds chunks of
// its output rows (im2col), multiplies them by the weights with an integer
// GEMM, adds the bias and requantizes every output pixel. S1D1, S2D1 and S1D2
// assume those strides and dilations on both axes; Base reads them from the
// conv param. Returns 0, or -128 with "conv im2col buffer too small" when the
// instance's shared memory is smaller than the call needs (nothing written).
//
// The integer product takes one of two routes, both giving the same exact
// int32 sums and so the same bytes:
//   - oneMKL, the AVX2 VNNI build: the int8 weights and the patches moved to uint8
//     (+128), cblas_gemm_s8u8s32, the zero point in the B offset or, when it
//     is positive, in a per-channel correction;
//   - every other build (the portable configuration; oneMKL without VNNI,
//     where its int16 product runs far slower than the own GEMM on some
//     CPUs; the AVX-512 VNNI build, whose own GEMM uses VNNI itself) and a
//     provider whose u8 x s8 product is not exact on this CPU: int8 patches,
//     the own int8 GEMM, and the per-channel correction -zp x sum(w) + bias.
// The scratch need is the route's, except that the oneMKL builds without VNNI
// check for the int16 layout the operator reserves (int16 patches and a
// widened weight copy), so a given scratch is refused or accepted as before.
#ifndef KAVRO_SIMD_CONV_INT8_KERNELS_H
#define KAVRO_SIMD_CONV_INT8_KERNELS_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/conv_int8_tiles.h"
#include "layers/convolution.h"
#include "simd/simd_kernels.h"

// Which stride and dilation class a member assumes.
enum {
  KAVRO_CONV_INT8_S1D1 = 0,
  KAVRO_CONV_INT8_S2D1 = 1,
  KAVRO_CONV_INT8_S1D2 = 2,
  KAVRO_CONV_INT8_BASE = 3,
};

// Integer-product routes of the int8 convolution workers.
enum {
  KAVRO_CONV_INT8_ROUTE_OWN = 0,   // int8 im2col, own int8 GEMM, correction
  KAVRO_CONV_INT8_ROUTE_S8U8 = 2,  // uint8 patches, cblas_gemm_s8u8s32
};

// One worker's share of a call; records of one call differ only in
// thread_index. The scratch areas of worker i are acc_base + i x acc_bytes,
// channel_base + i x channel_bytes and im2col_base + i x im2col_bytes; with
// `slots`, the call has more shares than scratch areas, and a share claims a
// free area (bit i of *slots) for as long as it runs.
struct kavro_conv_thread_arg {
  int32_t thread_index;
  int32_t thread_count;
  kavro_instance* instance;
  int8_t* out_data;
  const kavro_tensor* out_tensor;
  const int8_t* in_data;
  const kavro_tensor* in_tensor;
  const void* weights;  // the int8 weights
  const kavro_tensor* weight_tensor;
  const int32_t* bias_data;
  const kavro_tensor* bias_tensor;
  kavro_quantize_param in_quant;
  const void* requant[4];  // multiplier, low, high, zero point (int64, or int32 in the MMALIB environment)
  int32_t lines;
  int64_t acc_bytes;
  int64_t channel_bytes;
  int64_t im2col_bytes;
  int32_t pad_top, pad_left;
  int32_t stride_w, stride_h, dilation_w, dilation_h;
  const int8_t* weight_data;  // the int8 weights, whatever the route
  uint8_t* acc_base;
  uint8_t* channel_base;
  uint8_t* im2col_base;
  int32_t route;
  int32_t mmalib;
  int32_t narrow;  // the default environment's records as narrow int32 arrays (requant[0], stride out_c)
  int32_t by_channel;  // every worker takes all pixels (in chunks of `lines` rows) and a band of channels
  int32_t by_pixel;    // share thread_index of thread_count: a range of the pixels of all images, every channel
  const kavro_conv_tiles* tiles;  // the weights packed for the tile route, or null
  const kavro_conv_tiles* packed; // the same packing for the VNNI form in registers, or null
  uint32_t* slots;                // scratch areas in use (__atomic builtins), or null: area thread_index
};

#define KAVRO_DECLARE_CONV_INT8_ENTRY(name, isa)                                                                   \
  int32_t name##_##isa(kavro_instance* instance, const kavro_conv_param* param, int8_t* output_data,               \
                       const kavro_tensor* output, const int8_t* input_data, const kavro_tensor* input,            \
                       const int8_t* weight_data, const kavro_tensor* weight, const int32_t* bias_data,            \
                       const kavro_tensor* bias, const kavro_requantize_param* requantize, const int32_t* pad_values);

#define KAVRO_DECLARE_CONV_INT8_KERNELS(isa)                                                                        \
  KAVRO_DECLARE_CONV_INT8_ENTRY(kavroTFLite_conv2DSameLayerInt8_S1D1, isa)                                         \
  KAVRO_DECLARE_CONV_INT8_ENTRY(kavroTFLite_conv2DSameLayerInt8_S2D1, isa)                                         \
  KAVRO_DECLARE_CONV_INT8_ENTRY(kavroTFLite_conv2DSameLayerInt8_S1D2, isa)                                         \
  KAVRO_DECLARE_CONV_INT8_ENTRY(kavroTFLite_conv2DSameLayerInt8_Base, isa)                                         \
  KAVRO_DECLARE_CONV_INT8_ENTRY(kavroTFLite_conv2DValidLayerInt8_S1D1, isa)                                  \
  KAVRO_DECLARE_CONV_INT8_ENTRY(kavroTFLite_conv2DValidLayerInt8_S2D1, isa)                                  \
  KAVRO_DECLARE_CONV_INT8_ENTRY(kavroTFLite_conv2DValidLayerInt8_S1D2, isa)                                  \
  KAVRO_DECLARE_CONV_INT8_ENTRY(kavroTFLite_conv2DValidLayerInt8_Base, isa)                                  \
  void kavroTFLite_conv2DSameLayerInt8_thread_S1D1_##isa(void* arg);                                               \
  void kavroTFLite_conv2DSameLayerInt8_thread_S2D1_##isa(void* arg);                                               \
  void kavroTFLite_conv2DSameLayerInt8_thread_S1D2_##isa(void* arg);                                               \
  void kavroTFLite_conv2DSameLayerInt8_thread_Base_##isa(void* arg);                                               \
  void kavroTFLite_conv2DValidLayerInt8_thread_S1D1_##isa(void* arg);                                              \
  void kavroTFLite_conv2DValidLayerInt8_thread_S2D1_##isa(void* arg);                                              \
  void kavroTFLite_conv2DValidLayerInt8_thread_S1D2_##isa(void* arg);                                              \
  void kavroTFLite_conv2DValidLayerInt8_thread_Base_##isa(void* arg);                                              \
  int32_t kavroTFLite_conv2DLayerInt8WithThreads_##isa(                                                            \
      kavro_instance* instance, const kavro_conv_param* param, int32_t same, int32_t member, int8_t* output_data,  \
      const kavro_tensor* output, const int8_t* input_data, const kavro_tensor* input, const int8_t* weight_data,  \
      const kavro_tensor* weight, const int32_t* bias_data, const kavro_tensor* bias,                              \
      const kavro_requantize_param* requantize, int32_t threads);
KAVRO_FOR_EACH_ISA(KAVRO_DECLARE_CONV_INT8_KERNELS)
#undef KAVRO_DECLARE_CONV_INT8_KERNELS
#undef KAVRO_DECLARE_CONV_INT8_ENTRY

// kavroTFLite_conv2DLayerInt8WithThreads_<isa>: what every entry runs, with
// the worker count the entries take from kavroTFLite_getNumThreads() given
// explicitly (1 to 16), Same (same = 1) or Valid (0), and the member class
// (KAVRO_CONV_INT8_S1D1 ...). The split over workers, the chunk size and the
// scratch need follow from that count, the results never do.

#endif
