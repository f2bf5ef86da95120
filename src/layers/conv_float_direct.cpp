// Float32 CONV_2D of a shallow input (a network's first layer, an image of
// one to four channels) without im2col: unrolled, such a layer is a product
// of a short depth (27 for a 3x3 window over three channels) that the matrix
// routines run far below their speed, and the unrolled block is nine times
// the image. The direct kernel reads the image in place.
#include <string.h>

#include "core/kavro_tflite_thread.h"
#include "core/tensor.h"
#include "layers/convolution.h"
#include "simd/conv_float_direct_kernels.h"

namespace {

// Input channels up to which the direct kernel beats the matrix product.
constexpr int64_t kMaxInputChannels = 4;

// Rearranged weights and the padded bias live on the calling thread's stack:
// at most this many floats (a 7x7 window over four channels for 32 output
// channels, or a 3x3 window over three channels for 288).
constexpr int64_t kMaxWeightFloats = 8192;

// Multiply-adds per band below which a split costs more than it saves.
constexpr int64_t kMinMacsPerBand = int64_t{1} << 18;

struct DirectBand {
  const kavro_instance* instance;
  const kavro_conv_float_direct* job;
  int64_t r0, r1;
};

void runDirectBand(void* arg) {
  const DirectBand* band = static_cast<const DirectBand*>(arg);
  KAVRO_ISA_DISPATCH(band->instance, kavroTFLite_convFloatDirectRows, band->job, band->r0, band->r1);
}

// The layer's geometry and clamps when the direct route takes it (weights
// and data pointers left unset).
bool directJob(const kavro_instance* instance, const kavro_conv_param* param, const kavro_tensor* output,
               const kavro_tensor* input, const kavro_tensor* weight, int32_t activation,
               kavro_conv_float_direct* job) {
  if (!instance || !param || !output || !input || !weight) return false;
  if (output->rank != 4 || input->rank != 4 || weight->rank != 4) return false;
  kavro_conv_float_direct& j = *job;
  const int64_t batches = output->shape[0];
  j.in_h = input->shape[1], j.in_w = input->shape[2], j.in_c = input->shape[3];
  j.out_h = output->shape[1], j.out_w = output->shape[2], j.out_c = output->shape[3];
  j.k_h = weight->shape[1], j.k_w = weight->shape[2];
  j.s_h = param->stride_h, j.s_w = param->stride_w, j.d_h = param->dilation_h_factor, j.d_w = param->dilation_w_factor;
  if (j.in_c < 1 || j.in_c > kMaxInputChannels || batches < 1 || input->shape[0] != batches || j.in_h < 1 ||
      j.in_w < 1 || j.out_h < 1 || j.out_w < 1 || j.out_c < 1 || j.k_h < 1 || j.k_w < 1 || j.s_h < 1 || j.s_w < 1 ||
      j.d_h < 1 || j.d_w < 1)
    return false;
  // A 1x1 stride-1 filter is already a product over the image in place.
  if (j.k_h == 1 && j.k_w == 1) return false;
  if (weight->shape[0] != j.out_c || weight->shape[3] != j.in_c) return false;
  const int64_t depth = j.k_h * j.k_w * j.in_c;
  j.out_c_padded = (j.out_c + KAVRO_CONV_FLOAT_DIRECT_BLOCK - 1) / KAVRO_CONV_FLOAT_DIRECT_BLOCK *
                   KAVRO_CONV_FLOAT_DIRECT_BLOCK;
  // The padded bias follows the weights.
  if (depth >= kMaxWeightFloats || j.out_c_padded * (depth + 1) > kMaxWeightFloats) return false;
  if (kavroTFLite_getTensorLength(weight) < j.out_c * depth) return false;
  // Tanh and the sign bit stay with the unrolled route's epilogue.
  kavro_float_clamp clamp;
  if (!kavroTFLite_floatClampOf(activation, &clamp)) return false;
  j.lo = clamp.lo, j.hi = clamp.hi, j.clamp_lo = clamp.low ? 1 : 0, j.clamp_hi = clamp.high ? 1 : 0;
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_convFloatDirectSupported) != 0;
}

}  // namespace

bool kavroTFLite_convFloatDirectTakes(const kavro_instance* instance, const kavro_conv_param* param,
                                      const kavro_tensor* output, const kavro_tensor* input,
                                      const kavro_tensor* weight) {
  kavro_conv_float_direct j;
  return param && directJob(instance, param, output, input, weight, param->fused_activation_function, &j);
}

bool kavroTFLite_convFloatDirect(kavro_instance* instance, const kavro_conv_param* param, float* output_data,
                                 const kavro_tensor* output, const float* input_data, const kavro_tensor* input,
                                 const float* weight_data, const kavro_tensor* weight, const float* bias_data,
                                 int32_t activation, bool same, int32_t threads) {
  kavro_conv_float_direct j;
  if (!output_data || !input_data || !weight_data) return false;
  if (!directJob(instance, param, output, input, weight, activation, &j)) return false;
  const int64_t batches = output->shape[0];
  const int64_t depth = j.k_h * j.k_w * j.in_c;

  j.pad_top = same ? kavroTFLite_ComputePadding(param->stride_h, param->dilation_h_factor, input->shape[1],
                                                weight->shape[1], output->shape[1])
                   : 0;
  j.pad_left = same ? kavroTFLite_ComputePadding(param->stride_w, param->dilation_w_factor, input->shape[2],
                                                 weight->shape[2], output->shape[2])
                    : 0;
  // [tap][input channel][output channel], so a tap's weights for a block of
  // output channels are one load (aligned where the stack allows; read unaligned).
  alignas(64) float weights[kMaxWeightFloats];
  for (int64_t t = 0; t < depth; ++t) {
    float* row = weights + t * j.out_c_padded;
    for (int64_t o = 0; o < j.out_c; ++o) row[o] = weight_data[o * depth + t];
    for (int64_t o = j.out_c; o < j.out_c_padded; ++o) row[o] = 0.0f;
  }
  // The bias padded too, so that every block of channels loads it whole.
  float* bias = weights + depth * j.out_c_padded;
  for (int64_t o = 0; o < j.out_c_padded; ++o) bias[o] = bias_data && o < j.out_c ? bias_data[o] : 0.0f;
  j.input = input_data;
  j.output = output_data;
  j.weights = weights;
  j.bias = bias;

  // Bands of whole output rows; several per thread so a held-back thread
  // delays the call by a small band only.
  const int64_t rows = batches * j.out_h;
  const int64_t macs = rows * j.out_w * j.out_c * depth;
  int64_t n = threads > 0 ? threads : kavroTFLite_getNumThreads();
  if (n > KAVRO_MAX_THREADS) n = KAVRO_MAX_THREADS;
  if (n > macs / kMinMacsPerBand) n = macs / kMinMacsPerBand;
  if (n > rows) n = rows;
  if (n <= 1) {
    KAVRO_ISA_DISPATCH(instance, kavroTFLite_convFloatDirectRows, &j, 0, rows);
    return true;
  }
  int64_t count = n * KAVRO_SHARES_PER_THREAD;
  if (count > rows) count = rows / n * n;
  DirectBand bands[KAVRO_MAX_THREADS * KAVRO_SHARES_PER_THREAD];
  for (int64_t i = 0; i < count; ++i) bands[i] = {instance, &j, rows * i / count, rows * (i + 1) / count};
  kavroTFLite_invokeThreadPoolForWork(static_cast<int32_t>(count), runDirectBand, sizeof(DirectBand), bands,
                                      static_cast<uint64_t>(n) * KAVRO_MIN_WORK_PER_THREAD);
  return true;
}
