// The packed routes of the int8 CONV_2D product: with the tiles, with the
// VNNI form over the packed weights and with both off, the AVX-512 VNNI build
// gives the same bytes (and those of an exact scalar model) over a table of
// shapes, pool sizes and zero points, and whole int8 models give the same
// bytes in both memory modes and both environments. On a CPU without the
// tile instructions the tile side is skipped: the route never runs there.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "core/kavro_tflite_thread.h"
#include "core/simd_common.h"
#include "cnn_op_runner.h"
#include "int8_kernel_builds.h"
#include "int8_requantize_model.h"
#include "layers/conv_int8_tiles.h"
#include "layers/convolution.h"
#include "model_builder.h"
#include "simd/conv_int8_kernels.h"

namespace {

bool vnniBuildRunnable() {
  for (const auto& k : int8_kernels::kBuilds)
    if (std::string(k.name) == "avx512_vnni") return int8_kernels::runnable(k);
  return false;
}

// The packed routes are switched off while one of these lives (mode 0), or
// only the tile instructions are, leaving every call with packed weights to
// the VNNI form in registers (mode 1).
struct TilesOff {
  explicit TilesOff(int32_t mode = 0) { kavroTFLite_convTilesSetOverride(mode); }
  ~TilesOff() { kavroTFLite_convTilesSetOverride(-1); }
};

struct PoolHold {
  PoolHold() { kavroTFLite_acquireThreadPool(); }
  ~PoolHold() { kavroTFLite_releaseThreadPool(); }
};

struct TileCase {
  int32_t n, h, w, c, oc, k, stride;
  bool same;
  int32_t zp;
  int32_t bias;  // 0 none, 1 random, 2 near the int32 limits
  bool per_tensor;
  const char* what;
  // 0: records from the scales; 1: a table of edge records by channel block
  // (see Problem::edgeRecords).
  int32_t records = 0;
};

const TileCase kCases[] = {
    {1, 7, 7, 24, 40, 1, 1, true, -3, 1, false, "1x1, depth 24 (part of a 64-byte block), 40 channels"},
    {1, 1, 3, 64, 33, 1, 1, true, 5, 1, false, "3 pixels: rows past the image are staged as zeros"},
    {1, 1, 1, 17, 5, 1, 1, true, 0, 0, true, "one pixel, depth 17 (a part quad), per-tensor weights"},
    {2, 28, 28, 32, 64, 1, 1, false, -128, 1, false, "many pixels over two images, zero point -128"},
    {1, 15, 15, 3, 32, 3, 2, true, 127, 2, false, "3x3 stride 2 unfolded, depth 27, zero point 127"},
    {1, 14, 13, 130, 100, 3, 2, true, -7, 1, false, "3x3 stride 2, depth 1170 over 19 blocks"},
    {1, 5, 7, 1024, 48, 1, 1, true, 9, 1, false, "depth 1024: the deepest int16 pairs, in runs of few pixels"},
    {1, 9, 9, 256, 512, 1, 1, true, 9, 1, false, "few pixels, many channels: split by channel"},
    {1, 33, 31, 64, 128, 1, 1, true, -1, 2, true, "pixel ranges of a 1x1 product"},
    {1, 10, 10, 20, 18, 3, 1, false, 100, 1, false, "3x3 VALID stride 1, 18 channels"},
    {3, 5, 6, 16, 16, 3, 1, true, -100, 0, false, "three images, 3x3 SAME"},
    {1, 64, 62, 3, 32, 3, 2, true, -128, 1, false, "RGB 3x3 stride 2: many row bands sharing the scratch areas"},
    {2, 21, 23, 3, 24, 3, 1, true, 3, 1, false, "RGB 3x3 stride 1 over two images, pads on all sides"},
    {1, 40, 9, 5, 20, 3, 2, false, -2, 0, false, "depth 45 VALID stride 2, 15-byte tap rows, row bands"},
    {1, 14, 14, 96, 40, 1, 2, true, 11, 1, false, "1x1 stride 2 (unfolded), 14x14: few pixels"},
    {1, 4, 4, 64, 96, 1, 1, true, -5, 1, false, "4x4 pixels by 96 channels: split by channel at any pool size"},
    {1, 8, 8, 64, 256, 1, 1, true, 4, 1, false, "64 pixels by 256 channels: still split by channel"},
    {1, 8, 8, 64, 252, 1, 1, true, -6, 2, false, "64 pixels by 252 channels: split by pixel instead"},
    {1, 14, 14, 96, 576, 1, 1, true, 12, 1, false, "14x14 expansion to 576 channels: split by pixel"},
    {1, 1, 1, 200, 300, 1, 1, true, -20, 1, false, "one pixel by 300 channels: every thread a part of them"},
    {2, 1, 2, 64, 160, 1, 1, true, 6, 2, false, "two images of two pixels, 160 channels"},
    {1, 19, 17, 1, 50, 1, 1, true, 3, 1, false, "edge records, depth 1, 50 channels", 1},
    {1, 9, 7, 2, 37, 3, 1, true, -60, 2, false, "edge records, sums near the int32 limits, 37 channels", 1},
    {1, 3, 5, 8, 64, 1, 1, true, 0, 0, true, "edge records, per-tensor weights, 15 pixels", 1},
    {1, 30, 30, 3, 48, 3, 2, true, 127, 1, false, "edge records on the unfolded RGB route", 1},
    // At most 8 channels: two pixels share a register.
    {1, 16, 16, 8, 8, 1, 1, true, -4, 1, false, "8 channels over 256 pixels, depth 8: whole pixel pairs"},
    {1, 29, 29, 3, 8, 3, 2, true, 17, 1, false, "RGB 3x3 stride 2 to 8 channels: odd depth and pixel count"},
    {1, 7, 5, 11, 3, 3, 1, true, 0, 1, false, "3 channels, depth 99: widening tails past each 32 codes"},
    {1, 9, 9, 1024, 8, 1, 1, true, -9, 1, false, "depth 1024 by 8 channels: runs of 16 pixel pairs"},
    {1, 5, 7, 14, 1, 1, 1, true, 2, 0, false, "one channel, depth 14 over 35 pixels, no bias"},
    {1, 6, 7, 40, 2, 1, 1, true, 2, 1, false, "two channels, depth 40"},
    {1, 5, 5, 9, 7, 3, 1, true, -30, 2, false, "edge records, 7 channels over 25 pixels", 1},
    {1, 5, 7, 4, 5, 1, 1, true, 3, 1, false, "depth 4 by 5 channels over 35 pixels: four pairs a vector, the last part"},
    {1, 3, 5, 2, 3, 1, 1, true, -2, 2, false, "depth 2 by 3 channels over 15 pixels: eight pairs a vector"},
    {1, 4, 5, 16, 8, 1, 1, true, 1, 1, false, "depth 16 by 8 channels: one pair a vector, nothing over"},
    // First layers of at most 8 channels read their patches from the padded
    // image as they widen them, up to 4 tap rows and 32 codes.
    {1, 7, 9, 1, 8, 3, 1, true, -128, 1, false, "one input channel, 3x3 SAME, 63 pixels: a lone last pixel"},
    {1, 12, 10, 2, 5, 4, 1, true, 40, 1, false, "4x4 over 2 channels: four tap rows, depth 32"},
    {1, 13, 11, 3, 6, 3, 2, false, -9, 0, false, "RGB 3x3 stride 2 VALID, no bias"},
    {1, 9, 11, 1, 6, 5, 1, true, 7, 1, false, "5x5 over one channel: five tap rows, unfolded instead"},
};

struct Problem {
  TileCase c;
  int32_t oh, ow, depth;
  std::vector<int8_t> in, wt;
  std::vector<int32_t> bias;
  kavro_quantize_param q_in{}, q_out{};
  std::vector<kavro_quantize_param> q_w;
  std::vector<kavro_requantize_param> table;
  kavro_tensor t_in{}, t_out{}, t_w{}, t_b{};
  kavro_conv_param param{};

  static kavro_tensor tensor4(int8_t type, int32_t a, int32_t b, int32_t c, int32_t d, kavro_quantize_param* q,
                              int32_t count) {
    kavro_tensor t{};
    t.type = type;
    t.rank = 4;
    t.shape[0] = a, t.shape[1] = b, t.shape[2] = c, t.shape[3] = d;
    t.length = a * b * c * d;
    t.quantization = q;
    t.quantization_count = count;
    t.data_format = KAVRO_TFLITE_DATA_FORMAT_CHANNEL_LAST;
    return t;
  }

  Problem(const TileCase& cs, uint32_t seed) : c(cs) {
    std::mt19937 rng(seed);
    oh = c.same ? (c.h + c.stride - 1) / c.stride : (c.h - c.k) / c.stride + 1;
    ow = c.same ? (c.w + c.stride - 1) / c.stride : (c.w - c.k) / c.stride + 1;
    depth = c.k * c.k * c.c;
    in.resize(static_cast<size_t>(c.n) * c.h * c.w * c.c);
    for (int8_t& v : in) v = static_cast<int8_t>(rng());
    wt.resize(static_cast<size_t>(c.oc) * depth);
    for (size_t i = 0; i < wt.size(); ++i) wt[i] = i % 11 == 0 ? int8_t{-128} : static_cast<int8_t>(rng());
    for (int32_t o = 0; o < c.oc && c.bias; ++o)
      bias.push_back(c.bias == 1 ? static_cast<int32_t>(rng() % 200001) - 100000
                                 : (o % 2 ? INT32_MAX - static_cast<int32_t>(rng() % 1000)
                                          : INT32_MIN + static_cast<int32_t>(rng() % 1000)));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float in_scale = 0.01f + 0.05f * u(rng);
    const float out_scale = in_scale * 0.3f * std::sqrt(static_cast<float>(depth)) * (0.5f + u(rng));
    q_in = cnn_test::quant(in_scale, c.zp);
    q_out = cnn_test::quant(out_scale, static_cast<int64_t>(rng() % 41) - 20);
    const float shared = 0.005f + 0.01f * u(rng);
    for (int32_t o = 0; o < c.oc; ++o) q_w.push_back(cnn_test::quant(c.per_tensor ? shared : 0.005f + 0.01f * u(rng), 0));
    for (int32_t o = 0; o < c.oc; ++o) {
      kavro_requantize_param r{};
      r.multiplier = static_cast<int64_t>(std::round(double{q_w[o].scale} * in_scale / out_scale * 4294967296.0));
      r.low = static_cast<int64_t>(std::floor(static_cast<double>(q_out.min) / q_out.scale * 4294967296.0));
      r.high = static_cast<int64_t>(std::floor(static_cast<double>(q_out.max) / q_out.scale * 4294967296.0));
      r.zero_point = q_out.zero_point;
      table.push_back(r);
    }
    if (c.records == 1) edgeRecords(rng);
    t_in = tensor4(KAVRO_TYPE_INT8, c.n, c.h, c.w, c.c, &q_in, 1);
    t_out = tensor4(KAVRO_TYPE_INT8, c.n, oh, ow, c.oc, &q_out, 1);
    t_w = tensor4(KAVRO_TYPE_INT8, c.oc, c.k, c.k, c.c, q_w.data(), c.oc);
    t_b.type = KAVRO_TYPE_INT32;
    t_b.rank = 1;
    t_b.shape[0] = c.oc;
    t_b.length = c.oc;
    param = kavro_conv_param{c.stride, c.stride, 1, 1, static_cast<uint8_t>(c.same ? 0 : 1), 0, 1};
  }

  // Multipliers at and past +-2^30 (a block with one past it takes the
  // general form), output zero points over the whole int8 range and bounds
  // that cannot change a code (at the int8 limits exactly, or far past them)
  // in every third block, else bounds that can (tight, one step inside the
  // limits, crossed, beyond int32 after rounding). Bounds carry a random
  // fraction so their rounding matters.
  void edgeRecords(std::mt19937& rng) {
    const int64_t kMult[] = {(int64_t{1} << 30) - 1, -(int64_t{1} << 30), 1, -1, 0, 123456789, -987654321,
                             (int64_t{1} << 29) + 3, 40000000, -3000000};
    const int64_t kPast[] = {int64_t{1} << 30, -(int64_t{1} << 30) - 1, INT32_MAX, INT32_MIN};
    const auto bound = [&rng](int64_t code) {
      return code * (int64_t{1} << 32) + static_cast<int64_t>(rng() % (uint64_t{1} << 32)) - (int64_t{1} << 31);
    };
    for (int32_t o = 0; o < c.oc; ++o) {
      kavro_requantize_param& r = table[o];
      const int32_t block = o / 16, i = o % 16;
      r.multiplier = kMult[(o + block) % 10];
      if (block % 3 == 2 && i == 3) r.multiplier = kPast[block / 3 % 4];
      r.zero_point = static_cast<int64_t>(rng() % 256) - 128;
      const int64_t z = r.zero_point;
      if (block % 3 == 0) {
        const int32_t mode = i % 3;
        r.low = mode == 1 ? INT64_MIN / 2 : (-128 - z) * (int64_t{1} << 32) - (int64_t{1} << 31);
        r.high = mode == 2 ? INT64_MAX / 2 : (127 - z) * (int64_t{1} << 32) + (int64_t{1} << 31) - 1;
        // Past the first such block, its last channel clips one step inside
        // the top limit: the only bound of the block that can change a code.
        if (block > 0 && i == 15) r.high = (126 - z) * (int64_t{1} << 32);
      } else {
        switch (i % 5) {
          case 0: r.low = bound(-100 - z), r.high = bound(60 - z); break;
          case 1: r.low = bound(-127 - z), r.high = bound(126 - z); break;
          case 2: r.low = bound(20 - z), r.high = bound(-20 - z); break;
          case 3: r.low = bound(-(int64_t{1} << 30)), r.high = bound(int64_t{1} << 30); break;
          default: r.low = bound(-128 - z), r.high = bound(-128 - z + static_cast<int64_t>(rng() % 200)); break;
        }
      }
    }
  }

  // The codes from the definition: exact sums (taps outside the input hold
  // the zero point), wrapped to int32, requantized by the default records.
  std::vector<int8_t> expected() const {
    std::vector<int8_t> out;
    const int32_t pt = c.same ? std::max(0, ((oh - 1) * c.stride + c.k - c.h) / 2) : 0;
    const int32_t pl = c.same ? std::max(0, ((ow - 1) * c.stride + c.k - c.w) / 2) : 0;
    for (int32_t b = 0; b < c.n; ++b)
      for (int32_t y = 0; y < oh; ++y)
        for (int32_t x = 0; x < ow; ++x)
          for (int32_t o = 0; o < c.oc; ++o) {
            int64_t s = bias.empty() ? 0 : bias[o];
            for (int32_t ky = 0; ky < c.k; ++ky)
              for (int32_t kx = 0; kx < c.k; ++kx) {
                const int32_t iy = y * c.stride + ky - pt, ix = x * c.stride + kx - pl;
                if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                const int8_t* px = &in[((static_cast<size_t>(b) * c.h + iy) * c.w + ix) * c.c];
                for (int32_t ch = 0; ch < c.c; ++ch)
                  s += int64_t{wt[((static_cast<size_t>(o) * c.k + ky) * c.k + kx) * c.c + ch]} * (px[ch] - c.zp);
              }
            const int32_t acc = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
            const kavro_requantize_param& r = table[o];
            out.push_back(requant_model::requantDefault(acc, r.multiplier, r.low, r.high, r.zero_point));
          }
    return out;
  }

  int32_t member() const { return c.stride == 2 ? KAVRO_CONV_INT8_S2D1 : KAVRO_CONV_INT8_S1D1; }
};

using ConvEntry = decltype(&kavroTFLite_conv2DLayerInt8WithThreads_avx512_vnni);

// Runs a build (the AVX-512 VNNI one unless named) on an instance of its own
// with room to spare.
std::vector<int8_t> run(const Problem& p, int32_t threads, int32_t* status,
                        ConvEntry entry = kavroTFLite_conv2DLayerInt8WithThreads_avx512_vnni) {
  const uint64_t pixels = static_cast<uint64_t>(p.c.n) * p.oh * p.ow;
  const uint64_t need = static_cast<uint64_t>(threads) * (4 * pixels * p.c.oc + 4 * p.c.oc + pixels * p.depth) +
                        32 * static_cast<uint64_t>(p.c.oc) + 64 +
                        // the int16 patches and weight copy of the builds without VNNI
                        2 * static_cast<uint64_t>(threads) * pixels * p.depth + 2 * p.wt.size();
  std::vector<uint8_t> storage(need + 64, 0xcd);
  uint8_t* base = storage.data();
  base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
  char detail[256] = {};
  kavro_instance inst{};
  inst.error_detail = detail;
  inst.shared_memory = base;
  inst.shared_memory_size = static_cast<int64_t>(need);
  std::vector<int8_t> out(p.t_out.length, 0x55);
  *status = entry(
      &inst, &p.param, p.c.same ? 1 : 0, p.member(), out.data(), &p.t_out, p.in.data(), &p.t_in, p.wt.data(),
      &p.t_w, p.bias.empty() ? nullptr : p.bias.data(), p.bias.empty() ? nullptr : &p.t_b, p.table.data(), threads);
  return out;
}

TEST(ConvInt8Tiles, RouteOnAndOffGiveTheScalarModelOverShapesAndPoolSizes) {
  if (!vnniBuildRunnable()) GTEST_SKIP() << "no AVX-512 VNNI build on this CPU";
  PoolHold pool;
  uint32_t seed = 900;
  for (const TileCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const Problem p(c, seed++);
    const std::vector<int8_t> want = p.expected();
    const bool packed = kavroTFLite_convTilesPrepare(p.table.data(), p.wt.data(), c.oc, p.depth) != 0;
    EXPECT_EQ(packed, kavroTFLite_convTilesCanPack() != 0);
    for (int32_t threads : {1, 2, 3, 4, 7}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      int32_t status = -1;
      {
        TilesOff off;
        EXPECT_EQ(kavroTFLite_convPackedFind(p.table.data(), p.wt.data(), c.oc, p.depth), nullptr);
        EXPECT_EQ(run(p, threads, &status), want);
        EXPECT_EQ(status, 0);
      }
      if (!packed) continue;
      {
        TilesOff registers_only(1);
        EXPECT_EQ(kavroTFLite_convTilesFind(p.table.data(), p.wt.data(), c.oc, p.depth), nullptr);
        EXPECT_NE(kavroTFLite_convPackedFind(p.table.data(), p.wt.data(), c.oc, p.depth), nullptr);
        EXPECT_EQ(run(p, threads, &status), want) << "VNNI form over the packed weights";
        EXPECT_EQ(status, 0);
      }
      EXPECT_EQ(kavroTFLite_convTilesFind(p.table.data(), p.wt.data(), c.oc, p.depth) != nullptr,
                kavroTFLite_convTilesReady() != 0);
      EXPECT_EQ(run(p, threads, &status), want);
      EXPECT_EQ(status, 0);
    }
    // Other weights under the same key are not the packed ones: the VNNI form runs.
    std::vector<int8_t> other(p.wt);
    EXPECT_EQ(kavroTFLite_convPackedFind(p.table.data(), other.data(), c.oc, p.depth), nullptr);
    kavroTFLite_convTilesRelease(p.table.data());
    EXPECT_EQ(kavroTFLite_convPackedFind(p.table.data(), p.wt.data(), c.oc, p.depth), nullptr);
  }
  if (!kavroTFLite_convTilesReady()) GTEST_SKIP() << "no AMX tiles here: only the VNNI form was checked";
}

// The other AVX2 builds take the weights as int16 pairs, packed only up to
// a depth of 128: those with the pairs give the bytes of the scalar model,
// and so do those without (deeper products, other weights under the key).
TEST(ConvInt8Tiles, Int16PairsGiveTheScalarModelInTheOtherAvx2Builds) {
  struct Entry {
    const char* name;
    ConvEntry run;
  };
  const Entry entries[] = {{"avx2", kavroTFLite_conv2DLayerInt8WithThreads_avx2},
                           {"avx2_vnni", kavroTFLite_conv2DLayerInt8WithThreads_avx2_vnni},
                           {"avx512", kavroTFLite_conv2DLayerInt8WithThreads_avx512}};
  PoolHold pool;
  uint32_t seed = 1900;
  int32_t ran = 0;
  for (const TileCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const Problem p(c, seed++);
    const std::vector<int8_t> want = p.expected();
    const bool packed =
        kavroTFLite_convTilesPrepare(p.table.data(), p.wt.data(), c.oc, p.depth, KAVRO_CONV_PACK_PAIRS) != 0;
    EXPECT_EQ(packed, kavroTFLite_convTilesCanPack() != 0 && p.depth <= KAVRO_CONV_PACK_PAIRS_MAX_DEPTH);
    // The pairs are not the tiles' layout.
    EXPECT_EQ(kavroTFLite_convPackedFind(p.table.data(), p.wt.data(), c.oc, p.depth, KAVRO_CONV_PACK_TILES), nullptr);
    for (const Entry& e : entries) {
      bool runs = false;
      for (const auto& k : int8_kernels::kBuilds)
        if (std::string(k.name) == e.name) runs = int8_kernels::runnable(k);
      if (!runs) continue;
      for (int32_t threads : {1, 3}) {
        SCOPED_TRACE(std::string(e.name) + " threads " + std::to_string(threads));
        int32_t status = -1;
        EXPECT_EQ(run(p, threads, &status, e.run), want);
        EXPECT_EQ(status, 0);
        {
          TilesOff off;
          EXPECT_EQ(run(p, threads, &status, e.run), want);
          EXPECT_EQ(status, 0);
        }
        ++ran;
      }
    }
    kavroTFLite_convTilesRelease(p.table.data());
  }
  if (ran == 0) GTEST_SKIP() << "no AVX2 build runs on this CPU";
}

struct ModelRun {
  int32_t status = -1;
  std::vector<int8_t> out;
};

ModelRun runModel(const std::vector<uint8_t>& bytes, int32_t env, int32_t memory_mode, uint32_t seed,
                  int64_t features) {
  ModelRun r;
  kavro_instance* inst = nullptr;
  r.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, env,
                               memory_mode, 0);
  if (r.status) return r;
  if (features >= 0) r.status = kavroTFLiteSetCpuFeatures(inst, static_cast<uint32_t>(features));
  if (r.status == 0) r.status = kavroTFLiteAllocateTensors(inst);
  int32_t in_index = -1, out_index = -1;
  kavroTFLiteGetInputTensorIndex(inst, &in_index, 0);
  kavroTFLiteGetOutputTensorIndex(inst, &out_index, 0);
  if (r.status == 0) {
    void* buffer = nullptr;
    r.status = kavroTFLiteGetTensorBuffer(inst, &buffer, in_index);
    const kavro_tensor& t = inst->tensors[in_index];
    const size_t n = static_cast<size_t>(t.length) * (t.type == KAVRO_TYPE_FLOAT32 ? 4 : 1);
    std::mt19937 rng(seed);
    if (r.status == 0 && t.type == KAVRO_TYPE_FLOAT32) {
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (size_t i = 0; i < n / 4; ++i) static_cast<float*>(buffer)[i] = u(rng);
    } else if (r.status == 0) {
      for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(rng());
    }
  }
  // Twice: the second prediction reuses the packed weights.
  for (int32_t k = 0; k < 2 && r.status == 0; ++k) r.status = kavroTFLitePredict(inst);
  if (r.status == 0) {
    void* data = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &data, out_index);
    const kavro_tensor& t = inst->tensors[out_index];
    const size_t n = static_cast<size_t>(t.length) * (t.type == KAVRO_TYPE_FLOAT32 ? 4 : 1);
    r.out.assign(static_cast<int8_t*>(data), static_cast<int8_t*>(data) + n);
  }
  kavroTFLiteDestroy(inst);
  return r;
}

TEST(ConvInt8Tiles, Int8ModelsGiveTheSameBytesWithTheRouteOnAndOff) {
  const char* models[] = {"mobilenet_v1_tiny_int8.tflite", "mobilenet_v2_tiny_int8.tflite",
                          "detector_tiny_int8.tflite",     "conv2d_1x1_int8.tflite",
                          "conv2d_same_s2_relu6_int8.tflite", "conv2d_valid_s2_int8.tflite",
                          "conv2d_dilated_int8.tflite"};
  const uint32_t vnni512 = KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI;
  for (const char* name : models) {
    const std::vector<uint8_t> bytes = readTestModel(name);
    for (int32_t env : {0, 3}) {
      for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(std::string(name) + " env " + std::to_string(env) + " memory mode " + std::to_string(mode));
        ModelRun off, registers_only;
        {
          TilesOff hold;
          off = runModel(bytes, env, mode, 7, -1);
        }
        if (env == 3 && off.status == KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER) continue;  // MMALIB limits
        ASSERT_EQ(off.status, 0);
        {
          TilesOff hold(1);
          registers_only = runModel(bytes, env, mode, 7, -1);
        }
        ASSERT_EQ(registers_only.status, 0);
        EXPECT_EQ(registers_only.out, off.out);
        const ModelRun on = runModel(bytes, env, mode, 7, -1);
        ASSERT_EQ(on.status, 0);
        EXPECT_EQ(on.out, off.out);
        // A host that narrows the features below AVX-512 VNNI leaves the route.
        const uint32_t detected = kavroTFLite_get_cpu_features();
        if ((detected & vnni512) == vnni512) {
          const ModelRun narrowed = runModel(bytes, env, mode, 7, KAVRO_TFLITE_CPU_FEATURE_AVX512);
          ASSERT_EQ(narrowed.status, 0);
          EXPECT_EQ(narrowed.out, off.out);
          // The AVX2 build, its weights packed as int16 pairs.
          const ModelRun avx2 = runModel(bytes, env, mode, 7, KAVRO_TFLITE_CPU_FEATURE_AVX2);
          ASSERT_EQ(avx2.status, 0);
          EXPECT_EQ(avx2.out, off.out);
          const ModelRun full = runModel(bytes, env, mode, 7, vnni512);
          ASSERT_EQ(full.status, 0);
          EXPECT_EQ(full.out, off.out);
        }
      }
    }
  }
  if (!kavroTFLite_convTilesReady()) GTEST_SKIP() << "no AMX tiles here: the route never ran";
}

}  // namespace
