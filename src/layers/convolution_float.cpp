// Float32 CONV_2D lowered to single-precision matrix products: whole output
// rows are unrolled into an im2col block in the shared scratch and multiplied
// by the weights (one output channel per weight row) in one sgemm per chunk.
#include <math.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/kavro_blas.h"
#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "core/tensor.h"
#include "layers/convolution.h"
#include "layers/int8_gemm.h"  // kavroTFLite_blasSetNumThreadsLocal
#include "simd/depthwise_float_kernels.h"
#include "simd/float_gemm_kernels.h"

namespace {

// The BLAS provider takes int extents; a product whose pixel count would not
// fit is split into calls of at most this many pixels.
constexpr int64_t kMaxGemmExtent = INT32_MAX;

// C[pixels][C_out] = block[pixels][K] x W[C_out][K]^T, as column-major
// C_out x pixels = W^T(K x C_out)^T x block(K x pixels), for output channels
// [0, rows) with rows `ld` apart. With `packed` the weights are those rows
// already in the provider's own layout.
void gemmRows(const float* weight, const float* packed, int32_t rows, int32_t depth, const float* block,
              int32_t pixels, float* output, int32_t ld) {
#if defined(KAVRO_BLAS_MKL)
  if (packed) {
    cblas_sgemm_compute(CblasColMajor, CblasPacked, CblasNoTrans, rows, pixels, depth, packed, depth, block, depth,
                        0.0f, output, ld);
    return;
  }
#else
  (void)packed;
#endif
  cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, rows, pixels, depth, 1.0f, weight, depth, block, depth, 0.0f,
              output, ld);
}

// The clamps as max(v, lo) = v > lo ? v : lo and min(v, hi) = v < hi ? v : hi:
// what fmaxf and fminf give with a constant second argument (a NaN becomes
// the bound), with the sign of a zero result fixed as the vector
// instructions fix it, whatever the C library does with equal zeros.
inline float clampLow(float v, float lo) { return v > lo ? v : lo; }
inline float clampHigh(float v, float hi) { return v < hi ? v : hi; }

float activate(float v, int32_t activation) {
  switch (activation) {
    case KAVRO_ACTIVATION_RELU:
      return clampLow(v, 0.0f);
    case KAVRO_ACTIVATION_RELU_N1_TO_1:
      return clampHigh(clampLow(v, -1.0f), 1.0f);
    case KAVRO_ACTIVATION_RELU6:
      return clampHigh(clampLow(v, 0.0f), 6.0f);
    case KAVRO_ACTIVATION_TANH:
      return tanhf(v);
    case KAVRO_ACTIVATION_SIGN_BIT:
      return v == 0.0f ? 0.0f : copysignf(1.0f, v);
    default:
      return v;
  }
}

struct Geometry {
  int64_t batches, out_h, out_w, out_c;
  int64_t in_h, in_w, in_c;
  int64_t k_h, k_w;
  int64_t s_h, s_w, d_h, d_w;
  int64_t pad_top, pad_left;
};

Geometry geometry(const kavro_conv_param* param, const kavro_tensor* output, const kavro_tensor* input,
                  const kavro_tensor* weight) {
  Geometry g;
  g.batches = output->shape[0];
  g.out_h = output->shape[1];
  g.out_w = output->shape[2];
  g.out_c = output->shape[3];
  g.in_h = input->shape[1];
  g.in_w = input->shape[2];
  g.in_c = input->shape[3];
  g.k_h = weight->shape[1];
  g.k_w = weight->shape[2];
  g.s_h = param->stride_h;
  g.s_w = param->stride_w;
  g.d_h = param->dilation_h_factor;
  g.d_w = param->dilation_w_factor;
  g.pad_top = 0;
  g.pad_left = 0;
  return g;
}

// Pixels [p0, p1) of the chunk that starts at output row `first` of batch b
// unrolled into the columns of `block`, the first for pixel p0: column p holds, for kernel row m
// and column n in that order, the C_in input values the tap reads, or zeros
// where it falls outside the input. VALID windows are always inside, so they
// copy without tests.
// A few values (one tap of a shallow input) copy faster inline than through
// a library call, which a plain loop would become.
inline void copyFloats(float* dst, const float* src, int64_t n) {
  if (n > 32) {
    memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  int64_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, _mm_loadu_ps(src + i));
  // A ragged end (a tap row of a three-channel image is 9 values) as one
  // more move of the last four, overlapping values already copied.
  if (i < n && n >= 4) {
    _mm_storeu_ps(dst + n - 4, _mm_loadu_ps(src + n - 4));
    return;
  }
#endif
  for (; i < n; ++i) dst[i] = src[i];
}

// Kernel rows of one output row up to which the source rows are kept at
// hand; taller kernels look each one up per pixel.
constexpr int64_t kMaxHeldRows = 16;

void fillIm2col(float* block, const Geometry& g, const float* input, int64_t b, int64_t first, int64_t p0,
                int64_t p1, bool bounded) {
  const int64_t row_span = g.k_w * g.in_c;
  const int64_t column_span = g.k_h * row_span;
  // The output row and column of pixel p, stepped along without a division
  // per pixel.
  int64_t y = first + p0 / g.out_w, x = p0 % g.out_w;
  const float* rows[kMaxHeldRows];
  const bool hold = g.k_h <= kMaxHeldRows;
  for (int64_t p = p0; p < p1; x = 0, ++y) {
    // The pixels of output row y in this band, and the input row each kernel
    // row reads there (null outside the input).
    const int64_t end = p1 - p < g.out_w - x ? p1 : p + (g.out_w - x);
    if (hold) {
      for (int64_t m = 0; m < g.k_h; ++m) {
        const int64_t r = y * g.s_h - g.pad_top + m * g.d_h;
        rows[m] = bounded && (r < 0 || r >= g.in_h) ? nullptr : input + ((b * g.in_h + r) * g.in_w) * g.in_c;
      }
    }
    for (; p < end; ++p, ++x) {
      float* column = block + (p - p0) * column_span;
      const int64_t c0 = x * g.s_w - g.pad_left;
      // Undilated taps of one kernel row that all fall inside the input are
      // one run of values in the input row.
      const bool whole = g.d_w == 1 && (!bounded || (c0 >= 0 && c0 + g.k_w <= g.in_w));
      for (int64_t m = 0; m < g.k_h; ++m) {
        float* dst = column + m * row_span;
        const float* src_row;
        if (hold) {
          src_row = rows[m];
        } else {
          const int64_t r = y * g.s_h - g.pad_top + m * g.d_h;
          src_row = bounded && (r < 0 || r >= g.in_h) ? nullptr : input + ((b * g.in_h + r) * g.in_w) * g.in_c;
        }
        if (!src_row) {
          memset(dst, 0, static_cast<size_t>(row_span) * sizeof(float));
          continue;
        }
        if (whole) {
          copyFloats(dst, src_row + c0 * g.in_c, row_span);
          continue;
        }
        for (int64_t n = 0; n < g.k_w; ++n) {
          const int64_t c = c0 + n * g.d_w;
          if (bounded && (c < 0 || c >= g.in_w)) {
            memset(dst + n * g.in_c, 0, static_cast<size_t>(g.in_c) * sizeof(float));
          } else {
            copyFloats(dst + n * g.in_c, src_row + c * g.in_c, g.in_c);
          }
        }
      }
    }
  }
}

void epilogue(const kavro_instance* instance, float* data, int64_t pixels, int32_t channels, int64_t ld,
              const float* bias, int32_t activation);

// How a chunk of `pixels` output pixels is cut into bands: `count` bands on
// at most `threads` threads, along the pixels or, for a chunk read in place,
// along the output channels.
struct Split {
  int64_t threads, count;
  bool by_channel;
};

// Below this many multiply-adds per band a split costs more than it saves.
constexpr int64_t kMinMacsPerBand = int64_t{1} << 18;

// Pixels of a band below which the product's speed drops.
constexpr int64_t kMinBandPixels = 32;

// The parallelism a split is planned for: `threads`, or the pool's when 0.
int64_t parallelism(int32_t threads) {
  int64_t most = threads > 0 ? threads : kavroTFLite_getNumThreads();
  return most > KAVRO_MAX_THREADS ? KAVRO_MAX_THREADS : most;
}

// Output channels a channel band holds a whole number of, for the provider's
// tiles.
constexpr int64_t kChannelBlock = 16;

// The units bands are made of: output channels of a channel band and pixels
// of a pixel band, a whole number of each. `balanced`: of the two cuts, the
// one whose largest band has the least work (our own panels, 32 channels
// wide, leave a few panels unevenly shared where the pixels would not be).
struct Units {
  int64_t channels = kChannelBlock, pixels = 8;
  bool balanced = false;
};

Split planSplit(int64_t pixels, int64_t depth, int64_t out_c, bool in_place, int32_t threads, Units cut = Units{}) {
  Split s{1, 1, false};
  int64_t n = pixels * depth * out_c / kMinMacsPerBand;
  const int64_t most = parallelism(threads);
  if (n > most) n = most;
  // Few pixels against many channels (the late layers of a network): each
  // pixel band would read all the weights, so the weights are cut instead.
  // From 32 pixels a thread the pixel bands are the faster cut: the channel
  // bands' products are narrower and their epilogues stride across rows.
  int64_t units = (pixels + cut.pixels - 1) / cut.pixels;
  if (in_place && n > 1 && pixels < n * 32 && out_c >= n * 32) {
    const int64_t blocks = (out_c + cut.channels - 1) / cut.channels;
    const int64_t widest = (blocks + n - 1) / n * cut.channels * pixels;
    const int64_t tallest = (units + n - 1) / n * cut.pixels * out_c;
    if (!cut.balanced || widest <= tallest) {
      s.by_channel = true;
      units = blocks;
    }
  }
  if (n > units) n = units;
  if (n < 1) n = 1;
  // Several bands per thread, n threads at most, while a band keeps enough
  // pixels for the product to run at speed; one band per thread when cut by
  // channel (every band reads all the pixels, and a packed copy holds one
  // block per band).
  int64_t count = n;
  if (!s.by_channel && n > 1) {
    count = n * KAVRO_SHARES_PER_THREAD;
    if (count > pixels / kMinBandPixels) count = pixels / kMinBandPixels;
    // A whole number of bands per thread: with one more band than threads
    // take, the call lasts a whole band longer than an even cut.
    count = count / n * n;
    if (count < n) count = n;
  }
  if (count > units) count = units;
  s.threads = n;
  s.count = count;
  return s;
}

// Output channels [o0, o1) of band `index` of `count` cut by channel: whole
// blocks of channels keep the product's tiles full.
void channelRange(int64_t out_c, int64_t index, int64_t count, int64_t* o0, int64_t* o1,
                  int64_t block = kChannelBlock) {
  const int64_t groups = (out_c + block - 1) / block;
  *o0 = groups * index / count * block;
  *o1 = groups * (index + 1) / count * block;
  if (*o1 > out_c) *o1 = out_c;
}

}  // namespace

// The weights of a float CONV_2D packed once at create, in one of two forms.
// The provider's packed layout (oneMKL): one block of all the rows when the
// chunks are cut along the pixels, one block per band when they are cut
// along the output channels. Or our own panels (`panels` set): every band,
// whatever the cut, reads the panels of its channels from the one copy.
// It records what it was made for; a run whose weights, split or kernel
// build differ multiplies the plain weights instead.
struct kavro_conv_float_pack {
  const float* weight;
  int64_t out_c, depth;
  int64_t count;
  bool by_channel;
  float* blocks[KAVRO_MAX_THREADS];
  const float* panels;
  int32_t panel, tile_rows;  // the build's panel width and tile height
};

namespace {

// The packed block a band uses, or null for the plain weights.
const float* packedBlock(const kavro_conv_float_pack* pack, const float* weight, int64_t out_c, int64_t depth,
                         const Split& split, int64_t index) {
  if (!pack || pack->panels || pack->weight != weight || pack->out_c != out_c || pack->depth != depth) return nullptr;
  if (pack->by_channel != split.by_channel) return nullptr;
  if (!split.by_channel) return pack->blocks[0];
  return pack->count == split.count ? pack->blocks[index] : nullptr;
}

// The panel width of the packed product the instance's build runs; 0 for a
// build without one.
int32_t panelWidth(const kavro_instance* instance) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_floatGemmPanelWidth);
}

// Our own panels when they were made for these weights and the build the
// instance runs now (a host may narrow the features after create), or null.
const kavro_conv_float_pack* ownPanels(const kavro_instance* instance, const kavro_conv_float_pack* pack,
                                       const float* weight, int64_t out_c, int64_t depth) {
  if (!pack || !pack->panels || pack->weight != weight || pack->out_c != out_c || pack->depth != depth)
    return nullptr;
  return panelWidth(instance) == pack->panel ? pack : nullptr;
}

// A chunk's pixels [0, pixels) cut into bands as `split` says: each band
// unrolls its own columns (when `block` is set), multiplies them by the
// weights and applies the epilogue, all on the thread that runs it. Cut by
// channel, every band reads all the pixels and only its rows of the weights.
struct Band {
  const kavro_instance* instance;
  const Geometry* g;
  const float* input;  // the images, or the patches themselves without `block`
  float* block;
  const float* weight;
  const kavro_conv_float_pack* pack;
  const kavro_conv_float_pack* own;  // our own panels, when the run can use them
  const float* bias;
  float* out;  // the chunk's first output pixel
  int64_t b, first, pixels, depth;
  Split split;
  int32_t activation, index, threads;
  bool bounded;
};

// Output bytes of one product before its epilogue runs: small enough that
// the epilogue finds them in the second-level cache.
constexpr int64_t kEpilogueBytes = int64_t{256} << 10;

// Im2col bytes unrolled before each product of a band.
constexpr int64_t kIm2colStepBytes = int64_t{32} << 10;

// `pixels` rows of patches times output channels [o0, o1) on our own
// panels, into the rows of `out` (channel 0 of the first pixel): the bias and
// a clamping activation go with the store, TANH and SIGN_BIT after it.
void panelProduct(const Band* a, const float* patches, int64_t pixels, int64_t o0, int64_t o1, float* out) {
  const int64_t ld = a->g->out_c;
  kavro_float_clamp k;
  const bool fused = kavroTFLite_floatClampOf(a->activation, &k);
  KAVRO_ISA_DISPATCH(a->instance, kavroTFLite_floatGemmPacked, patches, a->depth, pixels, a->depth, a->own->panels,
                     o0, o1, out, ld, fused ? a->bias : nullptr, k.lo, k.hi, k.low ? 1 : 0, k.high ? 1 : 0);
  if (!fused)
    epilogue(a->instance, out + o0, pixels, static_cast<int32_t>(o1 - o0), ld, a->bias ? a->bias + o0 : nullptr,
             a->activation);
}

// Pixels a pixel band holds a whole number of. The provider's tiles are 8
// pixels; our own product's tiles cost about what their rows do, so half
// tiles share a band's pixels more evenly over the threads.
int64_t pixelUnit(const kavro_conv_float_pack* own) { return own ? (own->tile_rows + 1) / 2 : 8; }

void runBand(void* arg) {
  const Band* a = static_cast<const Band*>(arg);
  const Geometry& g = *a->g;
  // With oneMKL each band's product runs on its own thread alone (OpenBLAS
  // was made single-threaded when the pool started).
  kavroTFLite_blasSetNumThreadsLocal(1);
  const float* packed = packedBlock(a->pack, a->weight, g.out_c, a->depth, a->split, a->index);
  const int32_t depth = static_cast<int32_t>(a->depth);
  if (a->split.by_channel) {
    int64_t o0 = 0, o1 = 0;
    channelRange(g.out_c, a->index, a->split.count, &o0, &o1, a->own ? a->own->panel : kChannelBlock);
    if (o0 >= o1) return;
    if (a->own) {
      panelProduct(a, a->input, a->pixels, o0, o1, a->out);
      return;
    }
    gemmRows(a->weight + o0 * a->depth, packed, static_cast<int32_t>(o1 - o0), depth, a->input,
             static_cast<int32_t>(a->pixels), a->out + o0, static_cast<int32_t>(g.out_c));
    epilogue(a->instance, a->out + o0, a->pixels, static_cast<int32_t>(o1 - o0), g.out_c,
             a->bias ? a->bias + o0 : nullptr, a->activation);
    return;
  }
  const int64_t group = pixelUnit(a->own);
  const int64_t groups = (a->pixels + group - 1) / group;
  int64_t p0 = groups * a->index / a->split.count * group, p1 = groups * (a->index + 1) / a->split.count * group;
  if (p1 > a->pixels) p1 = a->pixels;
  if (p0 >= p1) return;
  float* out = a->out + p0 * g.out_c;
  if (a->own && !a->block) {
    // Read in place, the band's rows go through the panels in one call,
    // which blocks them for the caches itself.
    panelProduct(a, a->input + p0 * a->depth, p1 - p0, 0, g.out_c, out);
    return;
  }
  // Our own product applies the epilogue as it stores: only the unrolling
  // bounds its steps.
  int64_t step = a->own ? a->pixels : kEpilogueBytes / (g.out_c * static_cast<int64_t>(sizeof(float))) / 8 * 8;
  if (a->block) {
    // Unrolled a few pixels at a time into the start of the band's own part
    // of the block, the columns are still in the first-level cache when the
    // product reads them.
    const int64_t tile = a->own ? a->own->tile_rows : 8;
    const int64_t unrolled = kIm2colStepBytes / (a->depth * static_cast<int64_t>(sizeof(float))) / tile * tile;
    if (unrolled < step) step = unrolled;
  }
  const int64_t least = a->own ? 4 * a->own->tile_rows : 64;
  if (step < least) step = least;
  float* block = a->block ? a->block + p0 * a->depth : nullptr;
  for (int64_t q = 0; q < p1 - p0; q += step) {
    const int64_t n = p1 - p0 - q < step ? p1 - p0 - q : step;
    const float* patches = a->input + (p0 + q) * a->depth;
    if (block) {
      fillIm2col(block, g, a->input, a->b, a->first, p0 + q, p0 + q + n, a->bounded);
      patches = block;
    }
    if (a->own) {
      panelProduct(a, patches, n, 0, g.out_c, out + q * g.out_c);
      continue;
    }
    gemmRows(a->weight, packed, static_cast<int32_t>(g.out_c), depth, patches, static_cast<int32_t>(n),
             out + q * g.out_c, static_cast<int32_t>(g.out_c));
    epilogue(a->instance, out + q * g.out_c, n, static_cast<int32_t>(g.out_c), g.out_c, a->bias, a->activation);
  }
}

// Runs one chunk in bands over the worker pool, or on the calling thread
// alone when it is too small to split.
void runChunk(Band proto) {
  proto.own = ownPanels(proto.instance, proto.pack, proto.weight, proto.g->out_c, proto.depth);
  Units cut;
  if (proto.own) cut = Units{proto.own->panel, pixelUnit(proto.own), true};
  proto.split = planSplit(proto.pixels, proto.depth, proto.g->out_c, !proto.block, proto.threads, cut);
  const int64_t count = proto.split.count;
  Band bands[KAVRO_MAX_THREADS * KAVRO_SHARES_PER_THREAD];
  for (int32_t i = 0; i < count; ++i) {
    bands[i] = proto;
    bands[i].index = i;
  }
  // The calling thread runs a band too: it gets its own count back after.
  const int32_t previous = kavroTFLite_blasSetNumThreadsLocal(1);
  kavroTFLite_invokeThreadPoolForWork(static_cast<int32_t>(count), runBand, sizeof(Band), bands,
                                      static_cast<uint64_t>(proto.split.threads) * KAVRO_MIN_WORK_PER_THREAD);
  kavroTFLite_blasSetNumThreadsLocal(previous);
}

int32_t convolutionFloat32(kavro_instance* instance, const kavro_conv_param* param, float* output_data,
                           const kavro_tensor* output, const float* input_data, const kavro_tensor* input,
                           const float* weight_data, const kavro_tensor* weight, const float* bias_data,
                           int32_t activation, bool same, const kavro_conv_float_pack* pack, int32_t threads) {
  Geometry g = geometry(param, output, input, weight);
  if (g.batches <= 0 || g.out_h <= 0 || g.out_w <= 0 || g.out_c <= 0) return 0;
  const int32_t out_c = static_cast<int32_t>(g.out_c);
  if (g.in_c <= 0) {
    // No input channel: every product is empty and the output is the bias.
    const int64_t pixels = g.batches * g.out_h * g.out_w;
    memset(output_data, 0, static_cast<size_t>(pixels * g.out_c) * sizeof(float));
    kavroTFLite_convolutionBiasActivationFloat32(output_data, pixels, out_c, bias_data, activation);
    return 0;
  }

  if (g.s_h == 1 && g.s_w == 1 && g.k_h == 1 && g.k_w == 1) {
    // A 1x1 stride-1 filter reads each input pixel once, in output order: the
    // input itself is the im2col block.
    const int64_t pixels = g.out_h * g.out_w;
    const int64_t step = kMaxGemmExtent;
    for (int64_t b = 0; b < g.batches; ++b) {
      const float* in = input_data + b * pixels * g.in_c;
      float* out = output_data + b * pixels * g.out_c;
      for (int64_t p = 0; p < pixels; p += step) {
        Band band{};
        band.instance = instance;
        band.g = &g;
        band.input = in + p * g.in_c;
        band.weight = weight_data;
        band.pack = pack;
        band.threads = threads;
        band.bias = bias_data;
        band.out = out + p * g.out_c;
        band.pixels = pixels - p < step ? pixels - p : step;
        band.depth = g.in_c;
        band.activation = activation;
        runChunk(band);
      }
    }
    return 0;
  }

  const int64_t lines = kavroTFLite_ConvolutionGetIm2ColLines(
      output, weight, weight->shape[2], weight->shape[1], instance->environment, instance->flags);
  const uint64_t depth = kavroTFLite_sizeMul(kavroTFLite_sizeMul(static_cast<uint64_t>(g.k_h), g.k_w), g.in_c);
  uint64_t need = kavroTFLite_sizeMul(static_cast<uint64_t>(lines), static_cast<uint64_t>(g.out_w));
  need = kavroTFLite_sizeMul(kavroTFLite_sizeMul(need, depth), sizeof(float));
  const uint64_t chunk_pixels = kavroTFLite_sizeMul(static_cast<uint64_t>(lines), static_cast<uint64_t>(g.out_w));
  if (instance->shared_memory_size < 0 || need > static_cast<uint64_t>(instance->shared_memory_size) ||
      !instance->shared_memory || depth > static_cast<uint64_t>(kMaxGemmExtent) ||
      chunk_pixels > static_cast<uint64_t>(kMaxGemmExtent)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CONV_FLOAT_SHARED);
    return KAVRO_TFLITE_STATUS_OTHER_ERROR;
  }
  if (same) {
    g.pad_top = kavroTFLite_ComputePadding(param->stride_h, param->dilation_h_factor, input->shape[1],
                                           weight->shape[1], output->shape[1]);
    g.pad_left = kavroTFLite_ComputePadding(param->stride_w, param->dilation_w_factor, input->shape[2],
                                            weight->shape[2], output->shape[2]);
  }
  float* block = reinterpret_cast<float*>(instance->shared_memory);
  for (int64_t b = 0; b < g.batches; ++b) {
    for (int64_t first = 0; first < g.out_h; first += lines) {
      const int64_t rows = g.out_h - first < lines ? g.out_h - first : lines;
      Band band{};
      band.instance = instance;
      band.g = &g;
      band.input = input_data;
      band.block = block;
      band.weight = weight_data;
      band.pack = pack;
      band.threads = threads;
      band.bias = bias_data;
      band.out = output_data + ((b * g.out_h + first) * g.out_w) * g.out_c;
      band.b = b;
      band.first = first;
      band.pixels = rows * g.out_w;
      band.depth = static_cast<int64_t>(depth);
      band.activation = activation;
      band.bounded = same;
      runChunk(band);
    }
  }
  return 0;
}

}  // namespace

void kavroTFLite_convolutionBiasActivationFloat32(float* data, int64_t pixels, int32_t channels, const float* bias,
                                                  int32_t activation) {
  epilogue(nullptr, data, pixels, channels, channels, bias, activation);
}

namespace {

// Rows of `channels` values `ld` apart; with an instance the clamping
// activations run on the widest build its feature word allows (the same
// bits as the form below).
void epilogue(const kavro_instance* instance, float* data, int64_t pixels, int32_t channels, int64_t ld,
              const float* bias, int32_t activation) {
  // The clamping activations as max(v, lo) then min(v, hi) with v first: the
  // vector max and min return their second operand for a NaN or for equal
  // zeros of either sign, exactly as clampLow and clampHigh do, so every
  // output bit is the scalar form's.
  kavro_float_clamp k;
  if (!kavroTFLite_floatClampOf(activation, &k)) {
    for (int64_t p = 0; p < pixels; ++p) {
      float* v = data + p * ld;
      for (int32_t c = 0; c < channels; ++c) v[c] = activate(bias ? v[c] + bias[c] : v[c], activation);
    }
    return;
  }
  const float lo = k.lo, hi = k.hi;
  const bool clamp_lo = k.low, clamp_hi = k.high;
  if (!bias && !clamp_lo) return;
  if (instance) {
    KAVRO_ISA_DISPATCH(instance, kavroTFLite_biasClampRowsFloat32, data, pixels, channels, ld, bias, lo, hi,
                       clamp_lo ? 1 : 0, clamp_hi ? 1 : 0);
    return;
  }
  for (int64_t p = 0; p < pixels; ++p) {
    float* v = data + p * ld;
    int32_t c = 0;
#if defined(__SSE2__)
    const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    for (; c + 4 <= channels; c += 4) {
      __m128 x = _mm_loadu_ps(v + c);
      if (bias) x = _mm_add_ps(x, _mm_loadu_ps(bias + c));
      if (clamp_lo) x = _mm_max_ps(x, vlo);
      if (clamp_hi) x = _mm_min_ps(x, vhi);
      _mm_storeu_ps(v + c, x);
    }
#endif
    for (; c < channels; ++c) v[c] = activate(bias ? v[c] + bias[c] : v[c], activation);
  }
}

}  // namespace

int32_t kavroTFLite_conv2DSameLayerFloat32(kavro_instance* instance, const kavro_conv_param* param, float* output_data,
                                           const kavro_tensor* output, const float* input_data,
                                           const kavro_tensor* input, const float* weight_data,
                                           const kavro_tensor* weight, const float* bias_data,
                                           const kavro_tensor* /*bias*/, int32_t activation,
                                           const int32_t* /*pad_values*/, const kavro_conv_float_pack* pack,
                                           int32_t threads) {
  if (kavroTFLite_convFloatDirect(instance, param, output_data, output, input_data, input, weight_data, weight,
                                  bias_data, activation, true, threads))
    return 0;
  return convolutionFloat32(instance, param, output_data, output, input_data, input, weight_data, weight, bias_data,
                            activation, true, pack, threads);
}

int32_t kavroTFLite_conv2DValidLayerFloat32(kavro_instance* instance, const kavro_conv_param* param,
                                            float* output_data, const kavro_tensor* output, const float* input_data,
                                            const kavro_tensor* input, const float* weight_data,
                                            const kavro_tensor* weight, const float* bias_data,
                                            const kavro_tensor* /*bias*/, int32_t activation,
                                            const kavro_conv_float_pack* pack, int32_t threads) {
  if (kavroTFLite_convFloatDirect(instance, param, output_data, output, input_data, input, weight_data, weight,
                                  bias_data, activation, false, threads))
    return 0;
  return convolutionFloat32(instance, param, output_data, output, input_data, input, weight_data, weight, bias_data,
                            activation, false, pack, threads);
}

namespace {

// The checks both packed forms share: float tensors of four dimensions,
// constant weights the run reads as out_c rows of `depth` values. Anything
// else is left to the run to refuse or compute unpacked.
bool packable(const kavro_instance* instance, const kavro_tensor* output, const kavro_tensor* input,
              const kavro_tensor* weight, int64_t* out_c, int64_t* depth) {
  if (!instance || !output || !input || !weight) return false;
  if (output->type != KAVRO_TYPE_FLOAT32 || input->type != KAVRO_TYPE_FLOAT32 ||
      weight->type != KAVRO_TYPE_FLOAT32 || !weight->constant || !weight->data)
    return false;
  if (output->rank != 4 || input->rank != 4 || weight->rank != 4) return false;
  const int64_t in_c = input->shape[3];
  *out_c = output->shape[3];
  *depth = static_cast<int64_t>(weight->shape[1]) * weight->shape[2] * in_c;
  return *out_c > 0 && in_c > 0 && weight->shape[0] == *out_c && weight->shape[3] == in_c &&
         *depth <= kMaxGemmExtent && kavroTFLite_getTensorLength(weight) >= *out_c * *depth;
}

// The header of a pack, padded so that what follows it starts 64-byte aligned.
constexpr size_t kPackHeader = (sizeof(kavro_conv_float_pack) + 63) & ~static_cast<size_t>(63);

uint8_t* alignedAfterHeader(uint8_t* raw) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + kPackHeader + 63) & ~uintptr_t{63});
}

#if defined(KAVRO_BLAS_MKL)
constexpr int64_t kMaxPanelBytes = int64_t{768} << 10;
constexpr int64_t kMinPackedRows = 128;
constexpr int64_t kShallowDepth = 64;
constexpr int64_t kMinPackedPixels = 16;
#endif

}  // namespace

void* kavroTFLite_conv2DFloat32CreatePanels(kavro_instance* instance, const kavro_tensor* output,
                                            const kavro_tensor* input, const kavro_tensor* weight) {
  int64_t out_c = 0, depth = 0;
  if (!packable(instance, output, input, weight, &out_c, &depth)) return nullptr;
  const int32_t panel = panelWidth(instance);
  if (panel <= 0) return nullptr;
  const int64_t panels = (out_c + panel - 1) / panel;
  const uint64_t values = kavroTFLite_sizeMul(kavroTFLite_sizeMul(static_cast<uint64_t>(panels), panel), depth);
  const uint64_t total = kavroTFLite_sizeAdd(kavroTFLite_sizeMul(values, sizeof(float)), kPackHeader + 64);
  if (total > SIZE_MAX / 2) return nullptr;
  // Packing is a speed-up only: without the memory the run multiplies the
  // plain weights.
  uint8_t* raw = static_cast<uint8_t*>(kavroTFLite_malloc(instance, static_cast<size_t>(total)));
  if (!raw) return nullptr;
  kavro_conv_float_pack* pack = reinterpret_cast<kavro_conv_float_pack*>(raw);
  *pack = kavro_conv_float_pack{};
  pack->weight = static_cast<const float*>(weight->data);
  pack->out_c = out_c;
  pack->depth = depth;
  pack->count = 1;
  pack->panel = panel;
  pack->tile_rows = KAVRO_ISA_DISPATCH(instance, kavroTFLite_floatGemmTileRows);
  float* dst = reinterpret_cast<float*>(alignedAfterHeader(raw));
  pack->panels = dst;
  // Panel q, depth index k, lane j: channel q * panel + j, zeros past the last.
  for (int64_t q = 0; q < panels; ++q) {
    float* tile = dst + q * depth * panel;
    for (int64_t j = 0; j < panel; ++j) {
      const int64_t c = q * panel + j;
      const float* row = pack->weight + c * depth;
      for (int64_t k = 0; k < depth; ++k) tile[k * panel + j] = c < out_c ? row[k] : 0.0f;
    }
  }
  return pack;
}

void* kavroTFLite_conv2DFloat32CreatePack(kavro_instance* instance, const kavro_conv_param* param,
                                          const kavro_tensor* output, const kavro_tensor* input,
                                          const kavro_tensor* weight, int32_t threads) {
  // A layer the direct route takes never reads packed weights.
  if (kavroTFLite_convFloatDirectTakes(instance, param, output, input, weight)) return nullptr;
#if defined(KAVRO_BLAS_MKL)
  int64_t out_c = 0, depth = 0;
  if (!packable(instance, output, input, weight, &out_c, &depth)) return nullptr;
  // Our own panels where the weights stay in the second-level cache beside
  // the activations: measured as fast as the provider's packed product at
  // one thread and faster over several. Larger weights stream from further
  // out faster through the provider's own layout.
  if (out_c * depth <= kMaxPanelBytes / static_cast<int64_t>(sizeof(float)))
    if (void* own = kavroTFLite_conv2DFloat32CreatePanels(instance, output, input, weight)) return own;
  const bool in_place = weight->shape[1] == 1 && weight->shape[2] == 1 && param->stride_h == 1 && param->stride_w == 1;
  int64_t pixels = static_cast<int64_t>(output->shape[1]) * output->shape[2];
  if (pixels > kMaxGemmExtent) pixels = kMaxGemmExtent;
  if (pixels <= 0) return nullptr;
  const Split split = in_place ? planSplit(pixels, depth, out_c, true, threads) : Split{1, 1, false};
  const int64_t count = split.by_channel ? split.count : 1;
  if (count > KAVRO_MAX_THREADS) return nullptr;
  // Products of few rows over a long depth run slower on the packed layout
  // than on the plain one (the provider's own choice of kernel wins there).
  const int64_t rows = out_c / count;
  if (rows < kMinPackedRows && (rows < kMinPackedRows / 2 || depth > kShallowDepth)) return nullptr;
  // A product of a few pixels runs as matrix-vector products, which read the
  // plain layout.
  if (pixels < kMinPackedPixels) return nullptr;
  size_t sizes[KAVRO_MAX_THREADS];
  size_t total = kPackHeader + 64;
  for (int64_t i = 0; i < count; ++i) {
    int64_t o0 = 0, o1 = out_c;
    if (split.by_channel) channelRange(out_c, i, count, &o0, &o1);
    sizes[i] = o0 < o1 ? (cblas_sgemm_pack_get_size(CblasAMatrix, static_cast<MKL_INT>(o1 - o0), 1,
                                                    static_cast<MKL_INT>(depth)) + 63) & ~static_cast<size_t>(63)
                       : 0;
    total += sizes[i];
  }
  // Packing is a speed-up only: without the memory the run multiplies the
  // plain weights.
  uint8_t* raw = static_cast<uint8_t*>(kavroTFLite_malloc(instance, total));
  if (!raw) return nullptr;
  kavro_conv_float_pack* pack = reinterpret_cast<kavro_conv_float_pack*>(raw);
  *pack = kavro_conv_float_pack{};
  pack->weight = static_cast<const float*>(weight->data);
  pack->out_c = out_c;
  pack->depth = depth;
  pack->count = count;
  pack->by_channel = split.by_channel;
  uint8_t* next = alignedAfterHeader(raw);
  // Packed on one thread, as every band multiplies on one.
  const int32_t previous = kavroTFLite_blasSetNumThreadsLocal(1);
  for (int64_t i = 0; i < count; ++i) {
    int64_t o0 = 0, o1 = out_c;
    if (split.by_channel) channelRange(out_c, i, count, &o0, &o1);
    if (o0 >= o1) continue;
    pack->blocks[i] = reinterpret_cast<float*>(next);
    cblas_sgemm_pack(CblasColMajor, CblasAMatrix, CblasTrans, static_cast<MKL_INT>(o1 - o0), 1,
                     static_cast<MKL_INT>(depth), 1.0f, pack->weight + o0 * depth, static_cast<MKL_INT>(depth),
                     pack->blocks[i]);
    next += sizes[i];
  }
  kavroTFLite_blasSetNumThreadsLocal(previous);
  return pack;
#else
  // Without a packed product in the provider, our own panels where the
  // instance's build has the kernel for them.
  (void)param, (void)threads;
  return kavroTFLite_conv2DFloat32CreatePanels(instance, output, input, weight);
#endif
}
