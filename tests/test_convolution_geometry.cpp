// The window arithmetic every convolution-like operator and kernel shares,
// the per-channel requantization records of both arithmetic environments,
// the pixel shuffle, and the padding geometry of transposed convolution.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/kavro_tflite_thread.h"
#include "layers/convolution.h"
#include "layers/convolution_geometry.h"
#include "layers/deconv.h"
#include "layers/pixel_shuffle.h"

namespace {

// The expected pads fit total = (out - 1) * stride + (filter - 1) * dilation + 1 - in, taken as 0
// when negative. The head gets total / 2 rounded down and the tail gets the rest, so the two
// helpers together must cover the whole total. For {2, 1, 4, 3, 2}: 2 + 2 + 1 - 4 = 1, head 0,
// tail 1.
TEST(ConvolutionGeometry, ComputePadding) {
  struct Case {
    int32_t stride, dilation, in, filter, out, head, tail;
  };
  const Case cases[] = {
      {1, 1, 5, 3, 5, 1, 1},  // total 2
      {2, 1, 5, 3, 3, 1, 1},  // total 2
      {2, 1, 4, 3, 2, 0, 1},  // total 1: the odd row goes after the input
      {4, 1, 6, 1, 2, 0, 0},  // total -1
      {1, 1, 7, 1, 7, 0, 0},  // 1x1, stride 1
      {1, 1, 1, 3, 1, 1, 1},  // 3x3 on a 1x1 image
      {1, 2, 5, 3, 5, 2, 2},  // dilated span 5
      {1, 1, 4, 4, 4, 1, 2},  // total 3: head 1, 2 after
      {9, 1, 9, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stride << "," << c.dilation << "," << c.in << "," << c.filter << ","
                                      << c.out);
    EXPECT_EQ(kavroTFLite_ComputePadding(c.stride, c.dilation, c.in, c.filter, c.out), c.head);
    EXPECT_EQ(kavroTFLite_ComputePaddingTail(c.stride, c.dilation, c.in, c.filter, c.out), c.tail);
  }
}

// With same == 1 the size is (in + stride - 1) / stride, so 7 at stride 2 gives 8 / 2 = 4.
// Otherwise it is (in + stride - span) / stride with span = (filter - 1) * dilation + 1, so the
// same input with filter 3 gives 6 / 2 = 3. A filter larger than the input is not clamped: input 2
// with filter 5 gives -2, which callers have to expect.
TEST(ConvolutionGeometry, ComputeOutputSize) {
  struct Case {
    int32_t same, stride, dilation, in, filter, expected;
  };
  const Case cases[] = {
      {1, 2, 1, 7, 3, 4}, {0, 2, 1, 7, 3, 3}, {0, 1, 2, 5, 3, 1}, {0, 1, 1, 2, 5, -2},
      {1, 9, 1, 9, 1, 1}, {1, 2, 1, 5, 3, 3}, {0, 2, 1, 5, 3, 2}, {0, 1, 1, 2, 3, 0},
      // Only exactly 1 means SAME.
      {2, 1, 1, 5, 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kavroTFLite_ComputeOutputSize(c.same, c.stride, c.dilation, c.in, c.filter), c.expected)
        << c.same << "," << c.stride << "," << c.dilation << "," << c.in << "," << c.filter;
  }
  // Sizes beyond 32 bits saturate instead of wrapping.
  EXPECT_EQ(kavroTFLite_ComputeOutputSize(0, 1, INT32_MAX, 10, INT32_MAX), INT32_MIN);
  // The total here is about 2^62 and even its half is far beyond 32 bits, so the head has to stop
  // at INT32_MAX.
  EXPECT_EQ(kavroTFLite_ComputePadding(INT32_MAX, 1, 1, 1, INT32_MAX), INT32_MAX);
}

// Builds a tensor with only rank and shape set. The value initialization leaves every other field
// zero or null, so it suits helpers that look at geometry alone. The shape must fit the fixed
// shape array, as the loop does not check its length.
kavro_tensor shaped(std::vector<int32_t> shape) {
  kavro_tensor t{};
  t.rank = static_cast<int8_t>(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) t.shape[d] = shape[d];
  return t;
}

// Recomputes the row count independently: 32 MiB are split among the threads, and the share is
// divided once by the bytes of an im2col row and once by the bytes of an accumulator row. The
// smaller quotient wins, limited to the output height and never below 1. The thread count comes
// from the machine, so most expectations are derived at run time.
TEST(ConvolutionGeometry, Im2ColLines) {
  const kavro_tensor out = shaped({1, 64, 64, 32}), weight = shaped({32, 3, 3, 16});
  const uint32_t threads = static_cast<uint32_t>(kavroTFLite_getNumThreads());
  // No more threads than output rows can share the work, so the split stops at the height, here
  // 64.
  const uint32_t t = threads < 64 ? threads : 64;
  const uint32_t budget = 33554432u / t;
  // An im2col row takes 2 bytes for each of 3 * 3 kernel positions, 64 output columns and 16 input
  // channels, which is 18432 bytes.
  uint32_t expected = budget / (2 * 3 * 3 * 64 * 16);
  // An accumulator row takes 4 bytes for each of 64 columns and 32 output channels, which is 8192
  // bytes.
  if (budget / (4 * 64 * 32) < expected) expected = budget / (4 * 64 * 32);
  if (64 < expected) expected = 64;
  if (threads == 8) {
    // The worked figures: budget 4,194,304, a = 227, b = 512, lines = 64.
    EXPECT_EQ(budget, 4194304u);
    EXPECT_EQ(budget / 18432, 227u);
    EXPECT_EQ(budget / 8192, 512u);
  }
  EXPECT_EQ(kavroTFLite_ConvolutionGetIm2ColLines(&out, &weight, 3, 3, 0, 0), static_cast<int32_t>(expected));
  EXPECT_EQ(kavroTFLite_ConvolutionGetIm2ColLines(&out, &weight, 3, 3, 3, 0), static_cast<int32_t>(expected));
  // The flag overrides the budget: the same tensors now give a single line.
  EXPECT_EQ(kavroTFLite_ConvolutionGetIm2ColLines(&out, &weight, 3, 3, 0, KAVRO_TFLITE_FLAG_IM2COL_ONE_LINE), 1);

  // A row larger than the whole budget still gives one line.
  const kavro_tensor wide = shaped({1, 4, 1 << 20, 64}), wide_weight = shaped({64, 3, 3, 64});
  // One im2col row needs 2 * 9 * 2^20 * 64 bytes, over 1 GB, so the quotient is 0 and the result
  // has to be raised to 1; a count of 0 would leave no row to process.
  EXPECT_EQ(kavroTFLite_ConvolutionGetIm2ColLines(&wide, &wide_weight, 3, 3, 0, 0), 1);
  // No input channel: only the accumulator budget limits.
  const kavro_tensor empty_weight = shaped({32, 3, 3, 0});
  // With zero input channels the im2col row is 0 bytes, so the helper must not divide by it. Only
  // a lower bound is checked here.
  EXPECT_GE(kavroTFLite_ConvolutionGetIm2ColLines(&out, &empty_weight, 3, 3, 0, 0), 1);

  // Budgets that keep some rows, all of them, or all but one, on either
  // side of the exact fit: the count is the divisions' in every case.
  for (const uint32_t height : {2u, 7u, 64u, 512u}) {
    for (const uint32_t width : {1u, 56u, 512u, 2048u}) {
      for (const uint32_t channels : {1u, 3u, 64u, 227u}) {
        const kavro_tensor o = shaped({1, static_cast<int32_t>(height), static_cast<int32_t>(width), 16});
        const kavro_tensor w = shaped({16, 3, 3, static_cast<int32_t>(channels)});
        const uint64_t ways = std::min<uint64_t>(threads, height);
        const uint64_t whole = 33554432u / ways, im2col_row = 18ull * width * channels, acc_row = 64ull * width;
        // The outer max matters for the large cases. With 8 threads, height 512, width 2048 and
        // 227 channels, a row takes 18 * 2048 * 227 = 8368128 bytes against a share of 4194304, so
        // the quotient 0 becomes 1.
        const uint64_t want = std::max<uint64_t>(1, std::min({uint64_t{height}, whole / im2col_row, whole / acc_row}));
        EXPECT_EQ(kavroTFLite_ConvolutionGetIm2ColLines(&o, &w, 3, 3, 0, 0), static_cast<int32_t>(want))
            << height << " x " << width << " x " << channels;
      }
    }
  }
  // Exactly the budget per thread fits; a byte more gives one row less.
  const uint64_t ways = std::min<uint64_t>(threads, 16);
  // The exact fit exists only when the split divides evenly. As 33554432 is 2^25, that means 1, 2,
  // 4, 8 or 16 ways; for other thread counts this part is skipped.
  if (33554432u % (ways * 16 * 2) == 0) {
    // Channels for which 16 rows of 2-byte values fill one share exactly. With 8 ways that is
    // 131072 channels, so a row takes 262144 bytes and 16 rows take 4194304.
    const int32_t fit = static_cast<int32_t>(33554432u / (ways * 16 * 2));
    const kavro_tensor o = shaped({1, 16, 1, 16}), w = shaped({16, 1, 1, fit});
    EXPECT_EQ(kavroTFLite_ConvolutionGetIm2ColLines(&o, &w, 1, 1, 0, 0), 16);
    const kavro_tensor w_more = shaped({16, 1, 1, fit + 1});
    // One more channel adds 2 bytes to each row, so 16 rows no longer fit and the division rounds
    // down to 15. The accumulator row is only 64 bytes and does not limit either case.
    EXPECT_EQ(kavroTFLite_ConvolutionGetIm2ColLines(&o, &w_more, 1, 1, 0, 0), 15);
  }
}

// Overflowing products and sums stick at UINT64_MAX, so an oversized request cannot wrap to a
// small number. The 2^40 product shows that the operands are widened before multiplying, and a
// negative extent counts as 0.
TEST(ConvolutionGeometry, SizeArithmeticSaturates) {
  EXPECT_EQ(kavroTFLite_sizeMul(UINT64_MAX / 2, 3), UINT64_MAX);
  EXPECT_EQ(kavroTFLite_sizeMul(1u << 20, 1u << 20), uint64_t{1} << 40);
  EXPECT_EQ(kavroTFLite_sizeAdd(UINT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(kavroTFLite_sizeExtent(-5), 0u);
}

// ---- Requantization records -------------------------------------------------------

struct QuantFixture {
  // These vectors back the quantization pointers of the tensors below, so they must not be resized
  // after construction. A copied fixture would still point into the original, including its detail
  // buffers.
  std::vector<kavro_quantize_param> in_q, out_q, w_q;
  kavro_tensor input{}, output{}, weight{};
  char detail[256] = {};
  char work[256] = {};
  kavro_instance instance{};

  // Each record is filled in the order minimum, maximum, scale, inverse scale, zero point. One
  // weight scale stands for one output channel, and weight and input zero points stay 0.
  QuantFixture(float in_scale, float out_scale, int64_t out_zp, std::vector<float> w_scales, float out_min,
               float out_max) {
    in_q = {{0, 0, in_scale, 1.0f / in_scale, 0}};
    out_q = {{out_min, out_max, out_scale, 1.0f / out_scale, out_zp}};
    for (float s : w_scales) w_q.push_back({0, 0, s, 1.0f / s, 0});
    input.quantization = in_q.data();
    input.quantization_count = 1;
    output.quantization = out_q.data();
    output.quantization_count = 1;
    // Taken only after all scales are pushed, since growing the vector could move its storage.
    weight.quantization = w_q.data();
    weight.quantization_count = static_cast<int32_t>(w_q.size());
    instance.error_detail = detail;
    instance.error_detail_work = work;
  }

  // Resets the table to one zeroed record per weight scale before the call, so values left from an
  // earlier fill cannot satisfy a check. Returns the status unchanged.
  int32_t fill(std::vector<kavro_requantize_param>* table, int32_t environment) {
    table->assign(w_q.size(), kavro_requantize_param{});
    return kavroTFLite_convolutionSetRequantizeParam(&instance, table->data(), static_cast<int32_t>(w_q.size()),
                                                     &input, &output, &weight, environment);
  }
};

TEST(RequantizeRecords, DefaultEnvironment) {
  // Output range of int8 codes with scale 0.125 and zero point 3.
  const float out_min = (-128 - 3) * 0.125f, out_max = (127 - 3) * 0.125f;
  // The first channel has ratio 0.5 * 0.25 / 0.125 = 1, which is 2^32 in the 32.32 fixed-point
  // multiplier. The bounds use the same scaling and leave the zero point out: -128 - 3 = -131 and
  // 127 - 3 = 124.
  QuantFixture f(0.25f, 0.125f, 3, {0.5f, 0.3f}, out_min, out_max);
  std::vector<kavro_requantize_param> table;
  ASSERT_EQ(f.fill(&table, KAVRO_TFLITE_ENVIRONMENT_DEFAULT), 0);
  EXPECT_EQ(table[0].multiplier, int64_t{1} << 32);
  EXPECT_EQ(table[0].low, static_cast<int64_t>(floor(-131.0 * 4294967296.0)));
  EXPECT_EQ(table[0].high, static_cast<int64_t>(floor(124.0 * 4294967296.0)));
  EXPECT_EQ(table[0].zero_point, 3);
  // round() of 0.3f * 0.25 / 0.125 * 2^32 computed in double, halves away.
  EXPECT_EQ(table[1].multiplier,
            static_cast<int64_t>(round((static_cast<double>(0.3f) * 0.25) / 0.125 * 4294967296.0)));
  EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(table.data(), 64, 0, 0), int64_t{1} << 32);
}

// Checks the packed form, where the multiplier field carries an 8-bit multiplier in bits 0 to 7,
// the shift in bits 8 to 15 and a zero flag in bits 16 to 23. The expected shifts are the largest,
// up to 22, that keep the rounded multiplier within 255: 0.01 * 2^14 = 163.84 gives 164, while
// 2^15 would give 328. The offset is the zero point scaled by 2^shift / multiplier, so it can be
// applied before the multiplication.
TEST(RequantizeRecords, MmalibEnvironmentWorkedValues) {
  struct Case {
    double ratio;
    int64_t zp;
    int64_t multiplier, shift, zero_flag, offset;
  };
  const Case cases[] = {
      {1.0, 3, 128, 7, 0, 3},                                  // roundf(384 / 128)
      {1.0 / 16777216.0, 5, 1, 22, 1, int64_t{5} << 22},     // m rounds to 0 at shift 22
      {0.01, -128, 164, 14, 0, -12788},                        // roundf(-2097152 / 164)
      {255.0, 0, 255, 0, 0, 0},                                // the largest ratio with a record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio);
    // in / out = 1, so the ratio is the weight scale.
    QuantFixture f(1.0f, 1.0f, c.zp, {static_cast<float>(c.ratio)}, -1000.0f, 1000.0f);
    std::vector<kavro_requantize_param> table;
    ASSERT_EQ(f.fill(&table, KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE), 0);
    EXPECT_EQ(table[0].multiplier & 0xff, c.multiplier);
    EXPECT_EQ((table[0].multiplier >> 8) & 0xff, c.shift);
    EXPECT_EQ((table[0].multiplier >> 16) & 0xff, c.zero_flag);
    EXPECT_EQ(table[0].multiplier >> 24, 0);
    EXPECT_EQ(table[0].zero_point, c.offset);
    EXPECT_EQ(table[0].low, -128);
    EXPECT_EQ(table[0].high, 127);
    // The calculated parameter swaps the two bytes, with the multiplier above the shift, and
    // leaves out the zero flag. The second case therefore gives 1 * 256 + 22 = 278.
    EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(table.data(), 32, 3, 0), c.multiplier * 256 + c.shift);
  }
  {
    QuantFixture f(1.0f, 1.0f, 0, {1.0f}, 0, 0);
    std::vector<kavro_requantize_param> table;
    ASSERT_EQ(f.fill(&table, 3), 0);
    // Ratio 1 has multiplier 128 and shift 7, so the value is 128 * 256 + 7 = 32775.
    EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(table.data(), 32, 3, 0), 32775);
  }
}

// Unlike the default records, these bounds are plain int8 codes that already include the zero
// point. Each is the real bound divided by the scale, truncated, moved by the zero point and
// limited to -128..127. Rounding down would turn -3.7 into -4 instead of -3.
TEST(RequantizeRecords, MmalibBoundsTruncateTowardZero) {
  struct Case {
    float out_min, out_max, scale;
    int64_t zp, low, high;
  };
  const Case cases[] = {
      {-1.85f, 0.9f, 0.5f, 0, -3, 1},          // -3.7 -> -3, 1.8 -> 1
      {-100.0f, 100.0f, 0.5f, 0, -128, 127},    // beyond the int8 codes
      {-1.0f, 1.0f, 0.5f, -10, -12, -8},        // zero point moves both
      {0.0f, 2.0f, 1.0f / 64, -128, -128, 0},   // RELU-like range
  };
  for (const Case& c : cases) {
    // Using the output scale as the weight scale too keeps the ratio at 1, so every case has a
    // valid record and only the bounds vary.
    QuantFixture f(1.0f, c.scale, c.zp, {c.scale}, c.out_min, c.out_max);
    std::vector<kavro_requantize_param> table;
    ASSERT_EQ(f.fill(&table, 3), 0);
    EXPECT_EQ(table[0].low, c.low) << c.out_min;
    EXPECT_EQ(table[0].high, c.high) << c.out_max;
  }
}

TEST(RequantizeRecords, ScalesWithoutARecordAreRefused) {
  // A ratio above 255.5 needs more than 8 bits even without a shift.
  QuantFixture big(1.0f, 1.0f, 0, {300.0f}, -1, 1);
  std::vector<kavro_requantize_param> table;
  EXPECT_EQ(big.fill(&table, 3), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  EXPECT_STREQ(big.detail, "requantize scale is out of range");
  EXPECT_EQ(big.fill(&table, 0), 0);  // 32.32 holds it
  // A zero output scale gives no finite ratio, so even the default environment has to refuse it.
  QuantFixture zero(1.0f, 0.0f, 0, {1.0f}, -1, 1);
  EXPECT_EQ(zero.fill(&table, 0), KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
}

// A record is 32 bytes, so a length of 64 holds indexes 0 and 1. Index 2 starts at the end, and a
// length of 63 cuts off the last byte of record 1. These, a negative index, null data and an
// environment value of 1 all give 0 rather than an error, so a caller cannot tell them from a
// stored 0.
TEST(RequantizeRecords, CalculatedParameterReadsOnlyInsideTheLocalData) {
  kavro_requantize_param records[2] = {{7, 0, 0, 0}, {9, 0, 0, 0}};
  EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(records, 64, 0, 1), 9);
  EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(records, 64, 0, 2), 0);
  EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(records, 63, 0, 1), 0);
  EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(records, 64, 0, -1), 0);
  EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(nullptr, 64, 0, 0), 0);
  EXPECT_EQ(kavroTFLite_ConvolutionGetCalculatedParameter(records, 64, 1, 0), 0);
}

// ---- Pixel shuffle ------------------------------------------------------------------

TEST(PixelShuffle, ChannelLastBlock2) {
  const int32_t c = 3;
  // A single source pixel holds all four output pixels of 3 channels each. Block order and output
  // order coincide here, so the bytes must come out unchanged.
  std::vector<int8_t> src(4 * c);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int8_t>(i);
  const int32_t src_shape[4] = {1, 1, 1, 4 * c}, dst_shape[4] = {1, 2, 2, c};
  std::vector<int8_t> dst(4 * c, -1);
  ASSERT_EQ(kavroTFLite_PixelShuffle_storeToOutput(nullptr, dst.data(), dst_shape, src.data(), src_shape, 0, 0, 2), 0);
  EXPECT_EQ(dst, src);  // pixel (y, x) gets channels (2y + x) C .. (2y + x + 1) C - 1
}

TEST(PixelShuffle, ChannelLastBlock4Shifted) {
  // Source [1, 2, 2, 16]: byte = 16 * pixel + sub-pixel.
  std::vector<int8_t> src(64);
  for (int i = 0; i < 64; ++i) src[i] = static_cast<int8_t>(i);
  // Block 4 would expand 2 x 2 to 8 x 8. The shifted form starts at row 2 and column 2 of that
  // image, leaving 6 x 6, so output (y, x) is expanded pixel (y + 2, x + 2).
  const int32_t src_shape[4] = {1, 2, 2, 16}, dst_shape[4] = {1, 6, 6, 1};
  std::vector<int8_t> dst(36, -1);
  ASSERT_EQ(kavroTFLite_PixelShuffle_storeToOutput(nullptr, dst.data(), dst_shape, src.data(), src_shape, 0, 1, 4), 0);
  EXPECT_EQ(dst[0], 10);            // (0, 0): sub-pixel 2 * 4 + 2 of source (0, 0)
  EXPECT_EQ(dst[2 * 6 + 2], 48);    // (2, 2): sub-pixel 0 of source (1, 1)
}

TEST(PixelShuffle, ChannelFirstBlock2) {
  {
    // Calls the block-2 function directly, which takes no block size. The four channels of the one
    // pixel become its 2 x 2 output in row order.
    const int8_t src[4] = {10, 11, 12, 13};
    const int32_t src_shape[4] = {1, 4, 1, 1}, dst_shape[4] = {1, 1, 2, 2};
    int8_t dst[4] = {};
    ASSERT_EQ(kavroTFLite_PixelShuffle_storeToOutputX2(nullptr, dst, dst_shape, src, src_shape, 1, 0), 0);
    EXPECT_EQ(std::vector<int8_t>(dst, dst + 4), std::vector<int8_t>({10, 11, 12, 13}));
  }
  // Source [1, 8, 2, 3]: byte = channel * 6 + row * 3 + column.
  std::vector<int8_t> src(48);
  for (int i = 0; i < 48; ++i) src[i] = static_cast<int8_t>(i);
  const int32_t src_shape[4] = {1, 8, 2, 3}, dst_shape[4] = {1, 2, 4, 6};
  std::vector<int8_t> dst(48, -1);
  ASSERT_EQ(kavroTFLite_PixelShuffle_storeToOutput(nullptr, dst.data(), dst_shape, src.data(), src_shape, 1, 0, 2), 0);
  // Output channel 1 starts at source channel 4, and the odd row and column add 2 + 1, giving
  // channel 7; halving (3, 5) gives row 1, column 2.
  EXPECT_EQ(dst[(1 * 4 + 3) * 6 + 5], 7 * 6 + 1 * 3 + 2);  // (0, 1, 3, 5): channel 7, row 1, column 2
}

// Block size 3 must be rejected before any store. The output is prefilled with 42 while the source
// is all zeros, so a stray write would show.
TEST(PixelShuffle, OtherBlockSizesWriteNothing) {
  const int8_t src[9] = {};
  const int32_t shape[4] = {1, 1, 1, 9}, dst_shape[4] = {1, 3, 3, 1};
  std::vector<int8_t> dst(9, 42);
  EXPECT_EQ(kavroTFLite_PixelShuffle_storeToOutput(nullptr, dst.data(), dst_shape, src, shape, 0, 0, 3), -1);
  EXPECT_EQ(dst, std::vector<int8_t>(9, 42));
}

// ---- Transposed convolution padding ------------------------------------------------

struct DeconvPads {
  // One spatial size serves both height and width, so each expected pad is checked on both axes.
  // The phase is not returned by the pad function; it is the output length of each sub-convolution
  // and ties the pads together.
  int32_t out, kernel, stride, in;
  bool same;
  int32_t top, bottom, offset, phase;
};

// The expected pads treat the transposed convolution as stride-1 convolutions over the padded
// input, one per phase. With sub = ceil(kernel / stride), the top pad is sub - 1 - P / stride and
// the offset is P % stride. For kernel 4, stride 2 and P = 1 that gives 2 - 1 - 0 = 1 and offset
// 1.
TEST(DeconvGeometry, PadsOfTheViaConvolutionPath) {
  const DeconvPads cases[] = {
      {8, 3, 2, 4, true, 1, 0, 0, 4},   // P = 0; sub-kernels 2x2, padded 5, phases 4
      {8, 4, 2, 4, true, 1, 1, 1, 5},   // P = 1; padded 6, phases 5
      {5, 3, 1, 5, true, 1, 1, 0, 5},   // stride 1, output = input
      {9, 3, 2, 4, false, 1, 1, 0, 5},  // VALID
  };
  for (const DeconvPads& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.out << " " << c.kernel << " " << c.stride << " " << c.in);
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(tflite::CreateTransposeConvOptions(fbb, c.same ? tflite::Padding::SAME : tflite::Padding::VALID,
                                                  c.stride, c.stride));
    // The options point into the builder's buffer, so the builder must stay alive until the pad
    // call is done.
    const tflite::TransposeConvOptions* options =
        flatbuffers::GetRoot<tflite::TransposeConvOptions>(fbb.GetBufferPointer());
    const kavro_tensor out = shaped({1, c.out, c.out, 2}), weight = shaped({2, c.kernel, c.kernel, 3}),
                       in = shaped({1, c.in, c.in, 3});
    int32_t pads[8];
    kavroTFLite_deconv2DCalcPad(pads, options, &out, &weight, &in);
    // The eight entries are before/after pairs: batch, which stays 0, then height and width. The
    // last pair holds the offset for each axis.
    EXPECT_EQ(pads[0], 0);
    EXPECT_EQ(pads[1], 0);
    EXPECT_EQ(pads[2], c.top);
    EXPECT_EQ(pads[3], c.bottom);
    EXPECT_EQ(pads[4], c.top);
    EXPECT_EQ(pads[5], c.bottom);
    EXPECT_EQ(pads[6], c.offset);
    EXPECT_EQ(pads[7], c.offset);
    // Rounds (out + offset) / stride up, as the skipped leading positions must also be produced:
    // (2 + 8 + 1 - 1) / 2 = 5 for the second case.
    EXPECT_EQ((c.stride + c.out + c.offset - 1) / c.stride, c.phase);
    // The stride-1 VALID sub-convolution of the padded input fills the phase.
    const int32_t sub_kernel = (c.kernel + c.stride - 1) / c.stride;
    // Cross-checks the pads against the phase length. In the first case 4 + 1 + 0 - 2 + 1 = 4, so
    // a pad one too small or too large would break the equality.
    EXPECT_EQ(c.in + c.top + c.bottom - sub_kernel + 1, c.phase);
  }
}

}  // namespace
