// The int8 im2col routines lay out convolution patches as a weight row does,
// fill padding taps with the fill value's low byte, and agree with a naive
// per-element unfolding in every build this CPU can execute.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "int8_kernel_builds.h"

namespace {

using int8_kernels::Build;
using int8_kernels::kBuilds;
using int8_kernels::runnable;

// Destinations are prefilled with this byte, so a write past the expected patches shows up as a
// changed byte.
constexpr int8_t kUnwritten = 0x55;

// The tests fill this by position in brace lists, so the field order matters: {2, 2, 1, 3, 3, ...}
// is a 2 x 2 x 1 image under a 3 x 3 filter. Reordering fields would silently change those cases.
struct Geometry {
  int32_t in_h, in_w, in_c, kh, kw, stride_h, stride_w, dilation_h, dilation_w;
  int32_t pad_top, pad_left;  // SAME only
  int32_t out_h, out_w;
};

// Naive unfolding of output rows [row0, row0 + rows), one element at a time.
std::vector<int8_t> naiveSame(const Geometry& g, const std::vector<int8_t>& image, int32_t row0, int32_t rows,
                              int8_t fill) {
  // One output pixel takes K bytes, one for each weight in a filter row; a 3 x 3 window over 3
  // channels gives 27.
  const int32_t K = g.kh * g.kw * g.in_c;
  std::vector<int8_t> m(size_t(rows) * g.out_w * K);
  for (int32_t j = 0; j < rows; ++j)
    for (int32_t x = 0; x < g.out_w; ++x)
      for (int32_t ky = 0; ky < g.kh; ++ky)
        for (int32_t kx = 0; kx < g.kw; ++kx)
          for (int32_t ch = 0; ch < g.in_c; ++ch) {
            // The row is counted from the whole output, not from the chunk, so a later chunk still
            // subtracts the top padding. With row0 2, stride 2, ky 0 and pad_top 1, the first row
            // read is 2 * 2 + 0 - 1 = 3.
            const int32_t iy = (row0 + j) * g.stride_h + ky * g.dilation_h - g.pad_top;
            const int32_t ix = x * g.stride_w + kx * g.dilation_w - g.pad_left;
            const bool inside = iy >= 0 && iy < g.in_h && ix >= 0 && ix < g.in_w;
            // Patches follow each other by output row, then column; within a patch the order is
            // ky, kx, channel. The image index is only evaluated when the tap is inside, as iy or
            // ix may be negative.
            m[(size_t(j) * g.out_w + x) * K + (ky * g.kw + kx) * g.in_c + ch] =
                inside ? image[(size_t(iy) * g.in_w + ix) * g.in_c + ch] : fill;
          }
  return m;
}

// Takes the whole image together with row0, because the routine needs the absolute row to tell
// padding from data. The 16 bytes added to size are the sentinel tail that
// expectPrefixAndUntouchedTail checks.
std::vector<int8_t> runSame(const Build& b, const Geometry& g, const std::vector<int8_t>& image, int32_t row0,
                            int32_t rows, int32_t fill, size_t size) {
  std::vector<int8_t> dst(size + 16, kUnwritten);
  b.im2col_same(dst.data(), image.data(), rows, row0, g.out_w, g.in_h, g.in_w, g.kh, g.kw, g.in_c, g.pad_top,
                g.pad_left, g.stride_h, g.stride_w, g.dilation_h, g.dilation_w, fill);
  return dst;
}

std::vector<int8_t> runValid(const Build& b, const Geometry& g, const std::vector<int8_t>& image, int32_t row0,
                             int32_t rows, size_t size) {
  std::vector<int8_t> dst(size + 16, kUnwritten);
  // The VALID routine has no row0 parameter, so the chunk is chosen by moving the source pointer
  // row0 * stride_h input rows down. For row0 2, stride 1 and rows of 5 x 4 bytes that is 40
  // bytes.
  const int8_t* src = image.data() + size_t(row0) * g.stride_h * g.in_w * g.in_c;
  b.im2col_valid(dst.data(), src, rows, g.out_w, g.in_w, g.kh, g.kw, g.in_c, g.stride_h, g.stride_w, g.dilation_h,
                 g.dilation_w);
  return dst;
}

// Needs got to be at least as long as expected. A failed ASSERT leaves only this helper, so the
// calling test still goes on to the remaining builds.
void expectPrefixAndUntouchedTail(const std::vector<int8_t>& got, const std::vector<int8_t>& expected,
                                  const std::string& what) {
  for (size_t e = 0; e < expected.size(); ++e) ASSERT_EQ(got[e], expected[e]) << what << " element " << e;
  for (size_t e = expected.size(); e < got.size(); ++e) ASSERT_EQ(got[e], kUnwritten) << what << " wrote past";
}

TEST(Im2colInt8, SamePaddedCornerPixel) {
  // 3 x 3 filter, stride 1, pads 1, a 2 x 2 single-channel image, fill 7:
  // output pixel (0, 0) sees the image in its lower-right 2 x 2 taps.
  const int8_t a = 11, b_ = -22, c = 33, d = -44;
  const std::vector<int8_t> image = {a, b_, c, d};
  const Geometry g{2, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2};
  // For this pixel iy = ky - 1 and ix = kx - 1, so all of ky 0 and every kx 0 fall at -1 and take
  // the fill; the other four taps read a, b_, c and d.
  const std::vector<int8_t> pixel0 = {7, 7, 7, 7, a, b_, 7, c, d};
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    // The size is four output pixels of nine taps each.
    const auto m = runSame(b, g, image, 0, 2, 7, 4 * 9);
    EXPECT_EQ(std::vector<int8_t>(m.begin(), m.begin() + 9), pixel0) << b.name;
    expectPrefixAndUntouchedTail(m, naiveSame(g, image, 0, 2, 7), b.name);
  }
}

TEST(Im2colInt8, FillUsesTheLowByteOnly) {
  const std::vector<int8_t> image = {1, 2, 3, 4};
  // Element 0 of the result is tap (0, 0) of pixel (0, 0), which lies at input (-1, -1). It is
  // therefore a padding tap and shows the fill byte directly.
  const Geometry g{2, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2};
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    // 0x17f keeps 0x7f; -5 keeps 0xfb, i.e. -5 again.
    EXPECT_EQ(runSame(b, g, image, 0, 1, 0x17f, 18)[0], 127) << b.name;
    EXPECT_EQ(runSame(b, g, image, 0, 1, -5, 18)[0], -5) << b.name;
  }
}

TEST(Im2colInt8, LaterChunkWithStrideTwoReadsItsOwnRows) {
  // Chunk starting at output row 2 of a stride-2 convolution: its first row
  // reads input rows 2 x 2 + ky - pad_top.
  std::mt19937 rng(3);
  // The output is 5 x 4, as ceil(9 / 2) and ceil(7 / 2) require, so a chunk of two rows from row 2
  // stays inside it.
  const Geometry g{9, 7, 3, 3, 3, 2, 2, 1, 1, 1, 1, 5, 4};
  std::vector<int8_t> image(size_t(g.in_h) * g.in_w * g.in_c);
  for (auto& v : image) v = static_cast<int8_t>(rng());
  const size_t K = size_t(g.kh) * g.kw * g.in_c;
  const auto expected = naiveSame(g, image, 2, 2, -3);
  // Pixel (0, 1) of the chunk, tap (0, 1): input row 3, column 2.
  ASSERT_EQ(expected[1 * K + 1 * g.in_c], image[(3 * g.in_w + 2) * g.in_c]);
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    expectPrefixAndUntouchedTail(runSame(b, g, image, 2, 2, -3, expected.size()), expected, b.name);
  }
}

TEST(Im2colInt8, ValidOneByOneIsTheInputRows) {
  std::mt19937 rng(4);
  // With a 1 x 1 window and stride 1 each patch is one pixel's 4 channels, so unfolding reduces to
  // a plain copy. Rows 2 to 4 give 3 x 20 = 60 bytes.
  const Geometry g{6, 5, 4, 1, 1, 1, 1, 1, 1, 0, 0, 6, 5};
  std::vector<int8_t> image(size_t(g.in_h) * g.in_w * g.in_c);
  for (auto& v : image) v = static_cast<int8_t>(rng());
  const size_t row_bytes = size_t(g.in_w) * g.in_c;
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    const auto m = runValid(b, g, image, 2, 3, 3 * row_bytes);
    const std::vector<int8_t> rows(image.begin() + 2 * row_bytes, image.begin() + 5 * row_bytes);
    expectPrefixAndUntouchedTail(m, rows, b.name);
  }
}

TEST(Im2colInt8, NothingWrittenForEmptyExtents) {
  const std::vector<int8_t> image(64, 1);
  for (const Build& b : kBuilds) {
    if (!runnable(b)) continue;
    // One buffer serves all the calls below and is checked once at the end, so a failure names the
    // build but not the call.
    std::vector<int8_t> dst(64, kUnwritten);
    // The three SAME calls set rows, out_w and kh to zero in turn.
    b.im2col_same(dst.data(), image.data(), 0, 0, 4, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 9);
    b.im2col_same(dst.data(), image.data(), 2, 0, 0, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 9);
    b.im2col_same(dst.data(), image.data(), 2, 0, 4, 4, 4, 0, 3, 1, 1, 1, 1, 1, 1, 1, 9);
    // The four VALID calls set rows, out_w, kh and kw to zero in turn.
    b.im2col_valid(dst.data(), image.data(), 0, 2, 4, 3, 3, 1, 1, 1, 1, 1);
    b.im2col_valid(dst.data(), image.data(), 2, 0, 4, 3, 3, 1, 1, 1, 1, 1);
    b.im2col_valid(dst.data(), image.data(), 2, 2, 4, 0, 3, 1, 1, 1, 1, 1);
    b.im2col_valid(dst.data(), image.data(), 2, 2, 4, 3, 0, 1, 1, 1, 1, 1);
    for (int8_t v : dst) EXPECT_EQ(v, kUnwritten) << b.name;
  }
}

// Total padding is the extent the windows cover minus the input, and half of it goes in front.
// Input 9, filter 3, stride 2 and output 5 give 8 + 2 + 1 - 9 = 2, so 1. An odd total of 1 gives 0
// in front, leaving the extra one at the end; a negative total gives 0.
int32_t samePad(int32_t stride, int32_t dilation, int32_t in, int32_t k, int32_t out) {
  const int32_t total = (out - 1) * stride + (k - 1) * dilation + 1 - in;
  return total > 0 ? total / 2 : 0;
}

// Random geometries, chunks and fills: SAME (with the pads a SAME window
// would have, and with larger ones) and VALID, in every build.
TEST(Im2colInt8, RandomGeometriesMatchNaiveUnfolding) {
  std::mt19937 rng(11);
  // Both bounds are included, and hi must not be below lo or the modulus would be wrong.
  const auto pick = [&](int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(rng() % uint32_t(hi - lo + 1)); };
  for (int iter = 0; iter < 400; ++iter) {
    Geometry g{};
    g.in_h = pick(1, 12);
    g.in_w = pick(1, 12);
    g.in_c = pick(1, 19);
    g.kh = pick(1, 5);
    g.kw = pick(1, 5);
    g.stride_h = pick(1, 3);
    g.stride_w = pick(1, 3);
    g.dilation_h = pick(1, 3);
    g.dilation_w = pick(1, 3);
    std::vector<int8_t> image(size_t(g.in_h) * g.in_w * g.in_c);
    for (auto& v : image) v = static_cast<int8_t>(rng());
    // All 32 bits are random, so the upper bytes are usually not a sign extension; the reference
    // below gets the low byte alone.
    const int32_t fill = static_cast<int32_t>(rng());

    // SAME: out = ceil(in / stride).
    Geometry s = g;
    s.out_h = (g.in_h + g.stride_h - 1) / g.stride_h;
    s.out_w = (g.in_w + g.stride_w - 1) / g.stride_w;
    // Every fifth iteration may push the image further down, and every seventh further right, so
    // whole tap rows or output pixels can lie in the padding.
    s.pad_top = samePad(g.stride_h, g.dilation_h, g.in_h, g.kh, s.out_h) + (iter % 5 == 0 ? pick(0, 3) : 0);
    s.pad_left = samePad(g.stride_w, g.dilation_w, g.in_w, g.kw, s.out_w) + (iter % 7 == 0 ? pick(0, 3) : 0);
    // rows is drawn after row0 and depends on it, which keeps the chunk within the output and at
    // least one row long.
    const int32_t row0 = pick(0, s.out_h - 1), rows = pick(1, s.out_h - row0);
    const auto expected = naiveSame(s, image, row0, rows, static_cast<int8_t>(fill & 0xff));
    for (const Build& b : kBuilds) {
      if (!runnable(b)) continue;
      expectPrefixAndUntouchedTail(runSame(b, s, image, row0, rows, fill, expected.size()), expected,
                                   std::string("same ") + b.name + " iter " + std::to_string(iter));
    }

    // VALID, when the dilated window fits.
    const int32_t span_h = (g.kh - 1) * g.dilation_h + 1, span_w = (g.kw - 1) * g.dilation_w + 1;
    // A filter of 5 with dilation 3 spans 13, more than the largest input of 12. Such an iteration
    // has tested SAME already and skips only the VALID half, whose output size would make no
    // sense.
    if (span_h > g.in_h || span_w > g.in_w) continue;
    Geometry v = g;
    v.pad_top = v.pad_left = 0;
    v.out_h = (g.in_h - span_h) / g.stride_h + 1;
    v.out_w = (g.in_w - span_w) / g.stride_w + 1;
    const int32_t vrow0 = pick(0, v.out_h - 1), vrows = pick(1, v.out_h - vrow0);
    // With zero pads and an output sized to fit, each tap is inside the image, so the SAME
    // reference serves for VALID too and its fill is never used.
    const auto vexpected = naiveSame(v, image, vrow0, vrows, 0);
    for (const Build& b : kBuilds) {
      if (!runnable(b)) continue;
      expectPrefixAndUntouchedTail(runValid(b, v, image, vrow0, vrows, vexpected.size()), vexpected,
                                   std::string("valid ") + b.name + " iter " + std::to_string(iter));
    }
  }
}

// Tap rows of every short width (1 to 24 bytes: the RGB 3 x 3 window's 9
// among them) over an image allocated to its exact size, at strides 1 and 2,
// with the pads of a SAME window and VALID: the bytes of the naive unfolding,
// nothing written past the patches and (under the sanitizer) nothing read
// past the image.
TEST(Im2colInt8, ShortTapRowsOfEveryWidthMatchNaiveUnfolding) {
  std::mt19937 rng(23);
  for (int32_t in_c = 1; in_c <= 8; ++in_c)
    for (int32_t kw = 1; kw <= 3; ++kw)
      for (int32_t stride = 1; stride <= 2; ++stride) {
        Geometry g{};
        g.in_h = 6;
        g.in_w = 7;
        g.in_c = in_c;
        g.kh = 3;
        g.kw = kw;
        g.stride_h = g.stride_w = stride;
        g.dilation_h = g.dilation_w = 1;
        std::vector<int8_t> image(size_t(g.in_h) * g.in_w * g.in_c);
        for (auto& v : image) v = static_cast<int8_t>(rng());
        const std::string what = "in_c " + std::to_string(in_c) + " kw " + std::to_string(kw) + " stride " +
                                 std::to_string(stride);
        Geometry s = g;
        s.out_h = (g.in_h + stride - 1) / stride;
        s.out_w = (g.in_w + stride - 1) / stride;
        s.pad_top = samePad(stride, 1, g.in_h, g.kh, s.out_h);
        s.pad_left = samePad(stride, 1, g.in_w, g.kw, s.out_w);
        const auto expected = naiveSame(s, image, 0, s.out_h, int8_t{-7});
        Geometry v = g;
        // Dilation is 1 here, so the filter size is its span, and the pads are still zero from the
        // initialisation of g. Height 6, filter 3 and stride 2 give 3 / 2 + 1 = 2 rows.
        v.out_h = (g.in_h - g.kh) / stride + 1;
        v.out_w = (g.in_w - g.kw) / stride + 1;
        const auto vexpected = naiveSame(v, image, 0, v.out_h, 0);
        for (const Build& b : kBuilds) {
          if (!runnable(b)) continue;
          expectPrefixAndUntouchedTail(runSame(b, s, image, 0, s.out_h, -7, expected.size()), expected,
                                       std::string("same ") + b.name + " " + what);
          expectPrefixAndUntouchedTail(runValid(b, v, image, 0, v.out_h, vexpected.size()), vexpected,
                                       std::string("valid ") + b.name + " " + what);
        }
      }
}

}  // namespace
