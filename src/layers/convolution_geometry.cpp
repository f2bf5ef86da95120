#include "layers/convolution_geometry.h"

#include "core/kavro_tflite_thread.h"

namespace {

// Model-controlled sizes can push the window arithmetic past 32 bits; it is
// done in 64 bits and the result saturated, which leaves every value that a
// real model produces unchanged.
int32_t saturate32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int64_t totalPadding(int32_t stride, int32_t dilation, int32_t input_size, int32_t filter_size,
                     int32_t output_size) {
  return (static_cast<int64_t>(output_size) - 1) * stride + (static_cast<int64_t>(filter_size) - 1) * dilation + 1 -
         input_size;
}

}  // namespace

uint64_t kavroTFLite_sizeMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t kavroTFLite_sizeAdd(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t kavroTFLite_sizeExtent(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0u; }

int32_t kavroTFLite_ComputePadding(int32_t stride, int32_t dilation, int32_t input_size, int32_t filter_size,
                                   int32_t output_size) {
  const int64_t head = totalPadding(stride, dilation, input_size, filter_size, output_size) / 2;
  return head < 0 ? 0 : saturate32(head);
}

int32_t kavroTFLite_ComputePaddingTail(int32_t stride, int32_t dilation, int32_t input_size, int32_t filter_size,
                                       int32_t output_size) {
  const int64_t total = totalPadding(stride, dilation, input_size, filter_size, output_size);
  if (total <= 0) return 0;
  return saturate32(total - total / 2);
}

int32_t kavroTFLite_ComputeOutputSize(int32_t same, int32_t stride, int32_t dilation, int32_t input_size,
                                      int32_t filter_size) {
  // A zero stride has no output size; shape inference refuses it first.
  if (stride == 0) return 0;
  int64_t n = static_cast<int64_t>(input_size) + stride;
  if (same != 1) n -= (static_cast<int64_t>(filter_size) - 1) * dilation;
  return saturate32((n - 1) / stride);
}

int32_t kavroTFLite_ConvolutionGetIm2ColLines(const kavro_tensor* output, const kavro_tensor* weight,
                                              int32_t kernel_width, int32_t kernel_height, int32_t /*environment*/,
                                              uint32_t flags) {
  // Negative extents cannot come from shape inference; read as 0 they make
  // the divisors vanish below and the result falls back to whole rows. A
  // row too large to count saturates, which gives one line.
  const uint64_t rows = kavroTFLite_sizeExtent(output->shape[1]);
  uint64_t threads = static_cast<uint64_t>(kavroTFLite_getNumThreads());
  const uint64_t work = kavroTFLite_sizeMul(kavroTFLite_sizeExtent(output->shape[0]), rows);
  if (work < threads) threads = work;
  if (threads == 0) threads = 1;
  const uint64_t width = kavroTFLite_sizeExtent(output->shape[2]);
  uint64_t im2col_row = kavroTFLite_sizeMul(2, kavroTFLite_sizeExtent(kernel_height));
  im2col_row = kavroTFLite_sizeMul(im2col_row, kavroTFLite_sizeExtent(kernel_width));
  im2col_row = kavroTFLite_sizeMul(im2col_row, width);
  im2col_row = kavroTFLite_sizeMul(im2col_row, kavroTFLite_sizeExtent(weight->shape[3]));
  const uint64_t acc_row = kavroTFLite_sizeMul(kavroTFLite_sizeMul(4, width), kavroTFLite_sizeExtent(output->shape[3]));
  uint64_t lines = rows;
  // x <= budget / r exactly when x r threads <= the whole budget: most calls
  // keep every row that way, without the divisions.
  const bool all_rows =
      kavroTFLite_sizeMul(kavroTFLite_sizeMul(rows, im2col_row), threads) <= KAVRO_IM2COL_BUDGET_BYTES &&
      kavroTFLite_sizeMul(kavroTFLite_sizeMul(rows, acc_row), threads) <= KAVRO_IM2COL_BUDGET_BYTES;
  if (!all_rows) {
    const uint64_t budget = KAVRO_IM2COL_BUDGET_BYTES / threads;
    if (im2col_row != 0 && budget / im2col_row < lines) lines = budget / im2col_row;
    if (acc_row != 0 && budget / acc_row < lines) lines = budget / acc_row;
  }
  if (lines < 1) return 1;
  if (flags & KAVRO_TFLITE_FLAG_IM2COL_ONE_LINE) return 1;
  return lines > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lines);
}
