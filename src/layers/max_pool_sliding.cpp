#include "layers/max_pool_sliding.h"

#include <float.h>
#include <string.h>

namespace {

// One axis of the window walk: output o reads inputs [lo(o), hi(o)), clipped
// to the input; both ends only move forward as o grows (stride >= 1).
struct Axis {
  int64_t input, output, stride, filter, pad;
  int64_t lo(int64_t o) const {
    const int64_t s = o * stride - pad;
    return s > 0 ? s : 0;
  }
  int64_t hi(int64_t o) const {
    const int64_t e = o * stride - pad + filter;
    return e < input ? e : input;
  }
};

// The later value replaces the earlier one only when strictly greater: the
// running maximum's rule, so ties (+0 and -0) keep the earlier position. On
// values that are never NaN it is associative, which lets windows be put
// together from pieces.
template <typename T>
inline T first_max(T earlier, T later) {
  return later > earlier ? later : earlier;
}

constexpr int64_t kLanes = 256;

// The maximum of every window along one axis for `lanes` contiguous values at
// each position (channels, or whole rows of channels), by van Herk and
// Gil-Werman: the axis is cut into blocks of the filter's length, counted
// from the first window's padded start; a window, never longer than a block,
// then spans at most two blocks and is the suffix of the first joined with
// the prefix of the second. Running maxima start at `lowest`, so NaN and
// anything at or below it never win and an empty window gives `lowest`.
// `pre` and `suf` hold input x lanes values each.
template <typename T>
void slide(const T* in, int64_t in_step, T* out, int64_t out_step, int64_t lanes, const Axis& a, T lowest, T* pre,
           T* suf) {
  const int64_t I = a.input, k = a.filter, pad = a.pad;
  auto block_start = [&](int64_t i) { return i == 0 || (i + pad) % k == 0; };
  for (int64_t i = 0; i < I; ++i) {
    const T* x = in + i * in_step;
    T* p = pre + i * lanes;
    const T* q = block_start(i) ? nullptr : p - lanes;
    if (q) {
      for (int64_t l = 0; l < lanes; ++l) p[l] = first_max(q[l], x[l]);
    } else {
      for (int64_t l = 0; l < lanes; ++l) p[l] = first_max(lowest, x[l]);
    }
  }
  for (int64_t i = I - 1; i >= 0; --i) {
    const T* x = in + i * in_step;
    T* s = suf + i * lanes;
    if (i + 1 == I || block_start(i + 1)) {
      for (int64_t l = 0; l < lanes; ++l) s[l] = first_max(lowest, x[l]);
    } else {
      const T* q = s + lanes;
      for (int64_t l = 0; l < lanes; ++l) s[l] = first_max(first_max(lowest, x[l]), q[l]);
    }
  }
  for (int64_t o = 0; o < a.output; ++o) {
    const int64_t lo = a.lo(o), hi = a.hi(o);
    T* d = out + o * out_step;
    if (lo >= hi) {
      for (int64_t l = 0; l < lanes; ++l) d[l] = lowest;
    } else if ((lo + pad) / k != (hi - 1 + pad) / k) {
      const T* s = suf + lo * lanes;
      const T* p = pre + (hi - 1) * lanes;
      for (int64_t l = 0; l < lanes; ++l) d[l] = first_max(s[l], p[l]);
    } else if (block_start(lo)) {
      memcpy(d, pre + (hi - 1) * lanes, static_cast<size_t>(lanes) * sizeof(T));
    } else {
      // Inside one block without starting it: a full window would be the
      // whole block, so this one is clipped by the input's end, where the
      // block's suffix runs stop too.
      memcpy(d, suf + lo * lanes, static_cast<size_t>(lanes) * sizeof(T));
    }
  }
}

// Rows first, then columns: the first row holding the window's maximum, and
// in it the first column, is the first position in row-major order.
template <typename T>
bool sliding_max(kavro_instance* instance, const kavro_pool_param* p, T* out, const kavro_tensor* ot, const T* in,
                 const kavro_tensor* it, T lowest) {
  const int64_t N = ot->shape[0], OH = ot->shape[1], OW = ot->shape[2], C = ot->shape[3];
  const int64_t IH = it->shape[1], IW = it->shape[2];
  const bool same = p->padding == 0;
  const Axis rows{IH, OH, p->stride_h, p->filter_height,
                  same ? kavro_pool_head_padding(p->stride_h, it->shape[1], p->filter_height, ot->shape[1]) : 0};
  const Axis cols{IW, OW, p->stride_w, p->filter_width,
                  same ? kavro_pool_head_padding(p->stride_w, it->shape[2], p->filter_width, ot->shape[2]) : 0};
  // One block: the row maxima of one image, then the prefix and suffix runs
  // of either axis (positions x the lanes it takes at a time).
  const int64_t row_lanes = C < kLanes ? C : kLanes, column_lanes = OW * C < kLanes ? OW * C : kLanes;
  const size_t plane = static_cast<size_t>(IH) * static_cast<size_t>(OW) * static_cast<size_t>(C);
  const size_t runs = static_cast<size_t>(IW * row_lanes > IH * column_lanes ? IW * row_lanes : IH * column_lanes);
  T* row_max = static_cast<T*>(kavroTFLite_malloc(instance, (plane + 2 * runs) * sizeof(T)));
  T* pre = row_max ? row_max + plane : nullptr;
  T* suf = row_max ? pre + runs : nullptr;
  const bool have = row_max != nullptr;
  if (have) {
    for (int64_t n = 0; n < N; ++n) {
      const T* src = in + n * IH * IW * C;
      for (int64_t ih = 0; ih < IH; ++ih) {
        for (int64_t c = 0; c < C; c += kLanes) {
          slide(src + ih * IW * C + c, C, row_max + ih * OW * C + c, C, C - c < kLanes ? C - c : kLanes, cols, lowest,
                pre, suf);
        }
      }
      // Down the columns, a whole row of row maxima is the lane vector.
      const int64_t row = OW * C;
      for (int64_t j = 0; j < row; j += kLanes) {
        slide(row_max + j, row, out + n * OH * row + j, row, row - j < kLanes ? row - j : kLanes, rows, lowest, pre,
              suf);
      }
    }
  }
  kavroTFLite_free(instance, row_max);
  return have;
}

}  // namespace

bool kavroTFLite_maxPool2DWantsSliding(const kavro_pool_param* p, const kavro_tensor* output, const kavro_tensor* input,
                                       bool* must) {
  *must = false;
  const double OH = output->shape[1], OW = output->shape[2], IH = input->shape[1], IW = input->shape[2];
  if (output->shape[0] <= 0 || OH <= 0 || OW <= 0 || output->shape[3] <= 0 || IH <= 0 || IW <= 0) return false;
  const double taps_h = p->filter_height < IH ? p->filter_height : IH;
  const double taps_w = p->filter_width < IW ? p->filter_width : IW;
  // Window walks cost outputs x taps, the slides a few passes over the input
  // and the output; only windows that overlap many times over are worth it
  // (a global pool, one window over the whole input, never is). Past about
  // 2^28 taps in all the walk takes seconds, and only the slide will do.
  const double window_walk = OH * OW * taps_h * taps_w;
  const double slides = IH * IW + IH * OW + OH * OW;
  const bool wants = window_walk > 4096.0 && window_walk > 16.0 * slides;
  *must = wants && window_walk * output->shape[0] * output->shape[3] > 268435456.0;
  return wants;
}

bool kavroTFLite_maxPool2DSlidingFloat32(kavro_instance* instance, const kavro_pool_param* param, float* output_data,
                                         const kavro_tensor* output, const float* input_data,
                                         const kavro_tensor* input) {
  return sliding_max(instance, param, output_data, output, input_data, input, -FLT_MAX);
}

bool kavroTFLite_maxPool2DSlidingInt8(kavro_instance* instance, const kavro_pool_param* param, int8_t* output_data,
                                      const kavro_tensor* output, const int8_t* input_data,
                                      const kavro_tensor* input) {
  return sliding_max(instance, param, output_data, output, input_data, input, static_cast<int8_t>(-128));
}
