/*
 * Decides whether the BLAS product of signed weights and unsigned patches may be used, and
 * forwards the int8 convolutions to the kernel build chosen for the instance. The decision rests
 * on a probe that compares real products with exact sums; its answer is kept in an atomic for
 * later calls, and an override can switch the route off. The convolution entry points hold no
 * arithmetic of their own: they pass their arguments on and return the kernel's status.
 */
#include "layers/conv_int8.h"

#include <atomic>

#include "layers/int8_gemm.h"
#include "simd/conv_int8_kernels.h"
#include "simd/deconv_int8_kernels.h"
#include "simd/depthwise_int8_kernels.h"

namespace {

// -1 not probed yet, else the probe's answer. Several threads may probe at
// once; they compute the same answer.
std::atomic<int32_t> g_s8u8_exact{-1};
// 0 switches the route off; -1 leaves the choice to the probe. The setter stores no other value.
std::atomic<int32_t> g_s8u8_override{-1};

// Largest probe shape: M x K weights, N x K patches, M x N sums.
constexpr int32_t kProbeM = 32, kProbeN = 32, kProbeK = 128;

// Runs one product and compares every sum with a plain 64-bit one, stopping at the first
// difference. The caller's buffers must hold m * k weights, n * k patches and m * n sums.
bool probeShape(int32_t m, int32_t n, int32_t k, int8_t b_offset, int8_t* a, uint8_t* b, int32_t* c) {
  // Weights at the int8 extremes and patches at the uint8 top: neighbouring
  // products of one sign whose pair sums lie far outside the int16 range,
  // which a saturating 16-bit pair add would clip.
  for (int32_t i = 0; i < m; ++i)
    for (int32_t q = 0; q < k; ++q) a[i * k + q] = ((i + q / 4) % 3 == 0) ? int8_t{-128} : int8_t{127};
  // Two products of 127 and 255 add up to 64770, and two of -128 and 255 to -65280, both beyond
  // int16. The weights change only every four elements, so neighbours do not cancel out.
  for (int32_t j = 0; j < n; ++j)
    for (int32_t q = 0; q < k; ++q) b[j * k + q] = ((j + q) % 7 == 6) ? uint8_t{1} : uint8_t{255};
  static const int32_t kZero = 0;
  // Both matrices store k values per row, which column-major order sees as columns of length k;
  // hence the transposed first operand and the leading dimension k. Beta 0 means the uninitialised
  // sums are not read.
  kavroTFLite_blasGemmS8U8S32(KAVRO_CBLAS_COL_MAJOR, KAVRO_CBLAS_TRANS, KAVRO_CBLAS_NO_TRANS, KAVRO_CBLAS_FIX_OFFSET,
                              m, n, k, 1.0f, a, k, 0, b, k, b_offset, 0.0f, c, m, &kZero);
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i < m; ++i) {
      int64_t want = 0;
      // The offset is added to the patch value before multiplying: with -128, a 255 counts as 127
      // and a 1 as -127.
      for (int32_t q = 0; q < k; ++q) want += int64_t{a[i * k + q]} * (int64_t{b[j * k + q]} + b_offset);
      // The sums are column-major, with m to a column.
      if (c[i + j * m] != static_cast<int32_t>(want)) return false;
    }
  }
  return true;
}

}  // namespace

int32_t kavroTFLite_convInt8ProbeS8U8(void) {
  if (!kavroTFLite_blasHasIntegerGemm()) return 0;
  int8_t a[kProbeM * kProbeK];
  uint8_t b[kProbeN * kProbeK];
  int32_t c[kProbeM * kProbeN];
  // The last shape fills the three stack buffers exactly; a larger one needs larger probe
  // constants.
  static const int32_t kShapes[][3] = {{1, 1, 2}, {4, 4, 8}, {8, 24, 64}, {kProbeM, kProbeN, kProbeK}};
  for (const auto& s : kShapes) {
    for (int8_t offset : {int8_t{0}, int8_t{-128}}) {
      // One wrong sum in any shape, with either offset, rules the route out.
      if (!probeShape(s[0], s[1], s[2], offset, a, b, c)) return 0;
    }
  }
  return 1;
}

int32_t kavroTFLite_convInt8UseS8U8(void) {
  if (!kavroTFLite_blasHasIntegerGemm()) return 0;
  // Tested before the cached answer, so the override also works after a probe has succeeded, and
  // no probe runs while the route is off.
  if (g_s8u8_override.load(std::memory_order_relaxed) == 0) return 0;
  int32_t exact = g_s8u8_exact.load(std::memory_order_acquire);
  // The first caller pays for the probe; a stored 0 or 1 is never negative, so later calls skip
  // it.
  if (exact < 0) {
    exact = kavroTFLite_convInt8ProbeS8U8();
    g_s8u8_exact.store(exact, std::memory_order_release);
  }
  return exact;
}

void kavroTFLite_convInt8SetS8U8Override(int32_t mode) {
  // Any nonzero mode only lifts the ban: it cannot force the route on where the probe failed. The
  // cached answer stays.
  g_s8u8_override.store(mode == 0 ? 0 : -1, std::memory_order_relaxed);
}

// Defines an entry point that forwards to the kernel of the same name, so each name listed below
// needs a kernel with this exact parameter list.
#define KAVRO_CONV_INT8_DISPATCH(name)                                                                             \
  int32_t name(kavro_instance* instance, const kavro_conv_param* param, int8_t* output_data,                       \
               const kavro_tensor* output, const int8_t* input_data, const kavro_tensor* input,                    \
               const int8_t* weight_data, const kavro_tensor* weight, const int32_t* bias_data,                    \
               const kavro_tensor* bias, const kavro_requantize_param* requantize, const int32_t* pad_values) {    \
    return KAVRO_ISA_DISPATCH(instance, name, instance, param, output_data, output, input_data, input, weight_data, \
                              weight, bias_data, bias, requantize, pad_values);                                     \
  }
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_conv2DSameLayerInt8_S1D1)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_conv2DSameLayerInt8_S2D1)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_conv2DSameLayerInt8_S1D2)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_conv2DSameLayerInt8_Base)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_conv2DValidLayerInt8_S1D1)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_conv2DValidLayerInt8_S2D1)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_conv2DValidLayerInt8_S1D2)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_conv2DValidLayerInt8_Base)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_depthwiseConv2DSameLayerInt8_S1D1)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_depthwiseConv2DSameLayerInt8_S2D1)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_depthwiseConv2DSameLayerInt8_S1D2)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_depthwiseConv2DSameLayerInt8_Base)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_depthwiseConv2DValidLayerInt8_S1D1)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_depthwiseConv2DValidLayerInt8_S2D1)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_depthwiseConv2DValidLayerInt8_S1D2)
KAVRO_CONV_INT8_DISPATCH(kavroTFLite_depthwiseConv2DValidLayerInt8_Base)

#undef KAVRO_CONV_INT8_DISPATCH

int32_t kavroTFLite_deconv2DLayerInt8(kavro_instance* instance, const tflite::TransposeConvOptions* options,
                                      int8_t* output_data, const kavro_tensor* output, const int8_t* input_data,
                                      const kavro_tensor* input, const int8_t* weight_data,
                                      const kavro_tensor* weight, const int32_t* bias_data, const kavro_tensor* bias,
                                      const kavro_requantize_param* requantize) {
  // The kernel builds take the options as a plain record (they must not
  // instantiate the model reader's templates); absent fields read as the
  // schema's defaults.
  kavro_deconv_param p;
  p.stride_w = options ? options->stride_w() : 0;
  p.stride_h = options ? options->stride_h() : 0;
  // The enum is stored as a plain integer, which keeps the schema's types out of the record. With
  // null options, strides and padding are all 0.
  p.padding = options ? static_cast<int32_t>(options->padding()) : 0;
  // The record lives on this stack frame, so its address is good for the duration of the call
  // only.
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_deconv2DLayerInt8, instance, &p, output_data, output, input_data,
                            input, weight_data, weight, bias_data, bias, requantize);
}
