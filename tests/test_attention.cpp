// The fused int8 self-attention operator called directly on tensor records:
// every family of layouts, rope on the query or on query and key, float and
// bool masks and the int8-score mode, against a double-precision attention
// and against a plain scalar model of the tiled integer computation; the
// failure texts of create, run and the computation; the shape refusals; the
// shared-memory size of each BLAS configuration.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "core/kavro_tflite_internal.h"
#include "counting_hooks.h"
#include "layers/attention.h"
#include "layers/int8_gemm.h"

namespace {

using cnn_test::kernelTensor;
using cnn_test::quant;

// One attention problem in its logical form: G = B * H slices, S_q query
// rows, S_k keys, head depth D, value depth Dv.
struct Case {
  int32_t id;
  int32_t B, H, Sq, Sk, D, Dv;
  int32_t mask;  // mask ids: 0 one row for every query, 1 one row per query row
  bool rope_int8;
  int32_t zq, zk, zv, zo;
  uint32_t seed;
};

// The operator's tensors with their storage.
struct Problem {
  Case c;
  std::vector<int8_t> q, k, v, out;  // raw tensor bytes in the id's layout
  std::vector<float> rope_f, mask_f;
  std::vector<int8_t> rope_q;
  std::vector<uint8_t> mask_b;
  kavro_quantize_param q1, q2, q3, q4, q5, q7;
  kavro_tensor t1, t2, t3, t4, t5, t6, t7;
  float scale1, scale2;
  int32_t G() const { return c.B * c.H; }
  // Logical query / key code of slice g, row s, depth d (before any rope).
  size_t qIndex(int32_t g, int32_t s, int32_t d) const { return index(g, s, d, c.Sq); }
  size_t kIndex(int32_t g, int32_t s, int32_t d) const { return index(g, s, d, c.Sk); }
  size_t index(int32_t g, int32_t s, int32_t d, int32_t S) const {
    const int32_t b = g / c.H, h = g % c.H, H = c.H, D = c.D;
    switch (c.id) {
      case 2:  // [B, S, H, D]
        return ((static_cast<size_t>(b) * S + s) * H + h) * D + d;
      case 3:  // query [B, S, 1, H * D], key [B, S, H, D]: the same offsets
      case 7:  // [B, S, H * D]
      case 8:
        return (static_cast<size_t>(b) * S + s) * H * D + h * D + d;
      default:  // [B, H, S, D] (ids 1, 10), [B, S, 1, D] (9), [1, S, D] (rope ids)
        return (static_cast<size_t>(g) * S + s) * D + d;
    }
  }
  bool masked(int32_t s, int32_t col) const {  // bool mask: true where the column is dropped
    return c.id == 12 && !mask_b[(c.mask ? static_cast<size_t>(s) * c.Sk : 0) + col];
  }
  float maskValue(int32_t s, int32_t col) const {
    if (c.id != 5 && c.id != 6 && c.id != 8) return 0.0f;
    return mask_f[(c.mask && c.id != 8 ? static_cast<size_t>(s) * c.Sk : 0) + col];
  }
};

bool ropeId(int32_t id) { return id == 4 || id == 5 || id == 6 || id == 11 || id == 12 || id == 13; }
bool int8Mode(int32_t id) { return id >= 10; }

void setShape(kavro_tensor* t, std::vector<int32_t> shape) {
  *t = kernelTensor(shape, t->type, t->quantization_count ? t->quantization : nullptr);
}

void makeProblem(Problem* p, const Case& c) {
  p->c = c;
  std::mt19937 rng(c.seed);
  const auto codes = [&](std::vector<int8_t>* v, size_t n, int32_t lo, int32_t hi) {
    v->resize(n);
    for (int8_t& x : *v) x = static_cast<int8_t>(lo + static_cast<int32_t>(rng() % (hi - lo + 1)));
  };
  const int32_t G = c.B * c.H;
  const bool rope = ropeId(c.id);
  p->q1 = quant(0.008f, c.zo);
  p->q2 = quant(0.02f, c.zq);
  p->q3 = quant(0.025f, c.zk);
  p->q4 = quant(0.01f, c.zv);
  p->q5 = quant(1.0f / 100.0f, 0);
  p->q7 = quant(0.06f, 0);
  p->scale1 = 1.0f / sqrtf(static_cast<float>(c.D));
  p->scale2 = 1.25f;
  codes(&p->q, static_cast<size_t>(G) * c.Sq * c.D, -100, 100);
  codes(&p->k, static_cast<size_t>(G) * c.Sk * c.D, -100, 100);
  codes(&p->v, static_cast<size_t>(G) * c.Sk * c.Dv, -128, 127);
  p->out.assign(static_cast<size_t>(G) * c.Sq * c.Dv, 0x5A);
  p->t1 = kernelTensor({G, c.Sq, c.Dv}, KAVRO_TYPE_INT8, &p->q1);
  p->t2 = kernelTensor({1}, KAVRO_TYPE_INT8, &p->q2);
  p->t3 = kernelTensor({1}, KAVRO_TYPE_INT8, &p->q3);
  p->t4 = kernelTensor({G, c.Sk, c.Dv}, KAVRO_TYPE_INT8, &p->q4);
  switch (c.id) {
    case 1:
    case 10:
      setShape(&p->t2, {c.B, c.H, c.Sq, c.D});
      setShape(&p->t3, {c.B, c.H, c.Sk, c.D});
      break;
    case 2:
      setShape(&p->t2, {c.B, c.Sq, c.H, c.D});
      setShape(&p->t3, {c.B, c.Sk, c.H, c.D});
      break;
    case 3:
      setShape(&p->t2, {c.B, c.Sq, 1, c.H * c.D});
      setShape(&p->t3, {c.B, c.Sk, c.H, c.D});
      break;
    case 7:
    case 8:
      setShape(&p->t2, {c.B, c.Sq, c.H * c.D});
      setShape(&p->t3, {c.B, c.Sk, c.H * c.D});
      break;
    case 9:
      setShape(&p->t2, {c.B, c.Sq, 1, c.D});
      setShape(&p->t3, {c.B, c.Sk, 1, c.D});
      break;
    default:  // rope ids: one slice
      setShape(&p->t2, {1, c.Sq, c.D});
      setShape(&p->t3, c.id == 4 || c.id == 11 ? std::vector<int32_t>{1, c.Sk, c.D}
                                               : std::vector<int32_t>{1, 1, c.Sk, c.D});
      break;
  }
  p->t5 = kernelTensor({1}, KAVRO_TYPE_FLOAT32);
  p->t6 = kernelTensor({1}, KAVRO_TYPE_FLOAT32);
  p->t7 = kernelTensor({G, c.Sq, c.Sk}, KAVRO_TYPE_INT8, &p->q7);
  if (rope) {
    // A rotation along the sequence: 2x2 blocks of cos / sin, a 1 for an odd
    // last row, so that rotated codes stay in range.
    const int32_t S = c.Sq;
    p->rope_f.assign(static_cast<size_t>(S) * S, 0.0f);
    for (int32_t i = 0; i + 1 < S; i += 2) {
      const float a = 0.3f + 0.17f * static_cast<float>(i);
      p->rope_f[i * S + i] = cosf(a);
      p->rope_f[i * S + i + 1] = -sinf(a);
      p->rope_f[(i + 1) * S + i] = sinf(a);
      p->rope_f[(i + 1) * S + i + 1] = cosf(a);
    }
    if (S % 2) p->rope_f[static_cast<size_t>(S - 1) * S + S - 1] = 1.0f;
    p->rope_q.resize(p->rope_f.size());
    for (size_t i = 0; i < p->rope_f.size(); ++i)
      p->rope_q[i] = static_cast<int8_t>(lroundf(p->rope_f[i] / p->q5.scale));
    if (c.rope_int8) {
      p->t5 = kernelTensor({1, S, S}, KAVRO_TYPE_INT8, &p->q5);
      p->t5.data = p->rope_q.data();
    } else {
      p->t5 = kernelTensor({1, S, S}, KAVRO_TYPE_FLOAT32);
      p->t5.data = p->rope_f.data();
    }
  }
  const int32_t mask_rows = c.mask ? c.Sq : 1;
  if (c.id == 5 || c.id == 6 || c.id == 8) {
    p->mask_f.resize(static_cast<size_t>(mask_rows) * c.Sk);
    for (size_t i = 0; i < p->mask_f.size(); ++i) p->mask_f[i] = (rng() % 4 == 0) ? -1e9f : -0.5f * (rng() % 3);
    p->t6 = c.id == 8 ? kernelTensor({c.Sk}, KAVRO_TYPE_FLOAT32)
                      : kernelTensor({mask_rows, c.Sk}, KAVRO_TYPE_FLOAT32);
    p->t6.data = p->mask_f.data();
  } else if (c.id == 12) {
    p->mask_b.resize(static_cast<size_t>(mask_rows) * c.Sk);
    for (uint8_t& m : p->mask_b) m = rng() % 3 != 0;
    p->t6 = kernelTensor({1, 1, mask_rows, c.Sk}, KAVRO_TYPE_BOOL);
    p->t6.data = p->mask_b.data();
  }
  p->t1.data = p->out.data();
  p->t2.data = p->q.data();
  p->t3.data = p->k.data();
  p->t4.data = p->v.data();
}

// An instance record with counting hooks, the shared scratch and an optional
// host int scratch.
struct Bench {
  kavro_instance instance{};
  CountingHooks hooks;
  char text[256] = {};
  char work[256] = {};
  std::vector<uint8_t> shared, int_scratch;
  kavro_process_info info{};
  void* local = nullptr;
  int32_t local_size = 0;
  Bench() {
    instance.error_detail = text;
    instance.error_detail_work = work;
    instance.malloc_func = CountingHooks::Malloc;
    instance.free_func = CountingHooks::Free;
    instance.memcpy_func = CountingHooks::Memcpy;
    instance.user_data = &hooks;
  }
  ~Bench() { kavroTFLite_selfAttentionLayerDestroy(&instance, &local, 0); }
  void setShared(uint64_t bytes) {
    shared.assign(bytes + 64, 0);
    // 64-byte aligned like the engine's arena.
    uint8_t* base = shared.data();
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    instance.shared_memory = base;
    instance.shared_memory_size = static_cast<int64_t>(bytes);
  }
  void setIntScratch(int32_t usable) {
    int_scratch.assign(static_cast<size_t>(usable) + 64, 0);
    uint8_t* base = int_scratch.data();
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    instance.int_buffer = base;
    instance.int_buffer_usable = usable;
  }
  int32_t create(Problem& p) {
    kavroTFLite_selfAttentionLayerDestroy(&instance, &local, 0);
    return kavroTFLite_selfAttentionLayerCreate(&instance, &p.t1, &p.t2, &p.t3, &p.t4, &p.t5, p.scale1, p.scale2,
                                                &p.t6, &p.t7, p.c.D, p.c.Dv, p.c.id, &local, &local_size, &info);
  }
  uint64_t sharedSize(Problem& p) {
    return kavroTFLite_selfAttentionLayerGetSharedMemorySize(&instance, &p.t1, &p.t2, &p.t3, &p.t4,
                                                             ropeId(p.c.id) ? &p.t5 : nullptr, 0, p.c.D, p.c.Dv,
                                                             p.c.id);
  }
  int32_t run(Problem& p) {
    return kavroTFLite_selfAttentionLayer(&instance, &p.t1, &p.t2, &p.t3, &p.t4, &p.t5, p.scale1, p.scale2, &p.t6,
                                          &p.t7, local, p.c.D, p.c.Dv, p.c.id, nullptr, 0);
  }
  // create with the shared scratch the operator reports, then run.
  int32_t createAndRun(Problem& p) {
    setShared(sharedSize(p));
    const int32_t s = create(p);
    return s ? s : run(p);
  }
  const kavro_attention_tile_plan& plan() const { return static_cast<const kavro_attention_local*>(local)->plan; }
};

int8_t clamp8(double v) { return static_cast<int8_t>(std::min(127.0, std::max(-128.0, v))); }

// The query and key codes the attention sees: the tensors' own, or rotated
// and requantized to the rotated tensor's quantization as the unfused graph
// does (double precision, the rope's own values).
std::vector<int8_t> logicalCodes(const Problem& p, bool query, bool rotate) {
  const int32_t S = query ? p.c.Sq : p.c.Sk, G = p.G(), D = p.c.D;
  const std::vector<int8_t>& raw = query ? p.q : p.k;
  const int64_t zp = query ? p.c.zq : p.c.zk;
  std::vector<int8_t> out(static_cast<size_t>(G) * S * D);
  for (int32_t g = 0; g < G; ++g)
    for (int32_t s = 0; s < S; ++s)
      for (int32_t d = 0; d < D; ++d) {
        if (!rotate) {
          out[(static_cast<size_t>(g) * S + s) * D + d] = raw[p.index(g, s, d, S)];
          continue;
        }
        double acc = 0.0;
        for (int32_t n = 0; n < S; ++n) {
          const double r = p.c.rope_int8 ? p.rope_q[s * S + n] * static_cast<double>(p.q5.scale) : p.rope_f[s * S + n];
          acc += r * (raw[p.index(g, n, d, S)] - zp);
        }
        out[(static_cast<size_t>(g) * S + s) * D + d] = clamp8(static_cast<double>(lround(acc)) + zp);
      }
  return out;
}

// softmax(S * Q K^T + mask) V in double, requantized to the output. A row
// with every key masked has no weight: the output zero point.
std::vector<int8_t> referenceAttention(const Problem& p) {
  const Case& c = p.c;
  const bool rope = ropeId(c.id), rope_key = c.id == 4 || c.id == 11;
  const std::vector<int8_t> Q = logicalCodes(p, true, rope), K = logicalCodes(p, false, rope_key);
  const double S = static_cast<double>(p.scale1) * p.q2.scale * p.q3.scale * p.scale2;
  std::vector<int8_t> out(p.out.size());
  std::vector<double> w(c.Sk);
  for (int32_t g = 0; g < p.G(); ++g)
    for (int32_t s = 0; s < c.Sq; ++s) {
      double top = -1e300;
      for (int32_t j = 0; j < c.Sk; ++j) {
        int64_t dot = 0;
        for (int32_t d = 0; d < c.D; ++d)
          dot += (Q[(static_cast<size_t>(g) * c.Sq + s) * c.D + d] - c.zq) *
                 static_cast<int64_t>(K[(static_cast<size_t>(g) * c.Sk + j) * c.D + d] - c.zk);
        w[j] = p.masked(s, j) ? -INFINITY : S * static_cast<double>(dot) + p.maskValue(s, j);
        top = std::max(top, w[j]);
      }
      double sum = 0.0;
      for (double& x : w) sum += (x = std::isinf(x) ? 0.0 : exp(x - top));
      for (int32_t e = 0; e < c.Dv; ++e) {
        double acc = 0.0;
        for (int32_t j = 0; j < c.Sk && sum > 0.0; ++j)
          acc += w[j] / sum * (p.v[(static_cast<size_t>(g) * c.Sk + j) * c.Dv + e] - c.zv) * p.q4.scale;
        out[(static_cast<size_t>(g) * c.Sq + s) * c.Dv + e] = clamp8(static_cast<double>(lround(acc / p.q1.scale)) + c.zo);
      }
    }
  return out;
}

int16_t sat16(int64_t v) { return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v))); }

// The integer computation written out element by element for the tiles
// (tq, tk): rope in int8, int16 or int8 scores, online softmax, Q14
// probabilities, int16 partial and running output.
std::vector<int8_t> scalarModel(const Problem& p, int32_t tq, int32_t tk) {
  const Case& c = p.c;
  const bool rope = ropeId(c.id), rope_key = c.id == 4 || c.id == 11, i8 = int8Mode(c.id);
  const auto rotated = [&](bool query) {
    const int32_t S = query ? c.Sq : c.Sk, D = c.D;
    const std::vector<int8_t>& raw = query ? p.q : p.k;
    const int64_t zp = query ? c.zq : c.zk;
    const float sx = query ? p.q2.scale : p.q3.scale;
    const float rope_scale = c.rope_int8 ? p.q5.scale : 0.007874016f;
    std::vector<int8_t> out(static_cast<size_t>(S) * D);
    for (int32_t s = 0; s < S; ++s)
      for (int32_t d = 0; d < D; ++d) {
        int64_t acc = 0;
        for (int32_t n = 0; n < S; ++n) {
          const int32_t r = c.rope_int8 ? p.rope_q[s * S + n]
                                        : static_cast<int32_t>(std::max(-127.0f, std::min(127.0f, truncf(p.rope_f[s * S + n] * 127.0f))));
          acc += (raw[p.index(0, n, d, S)] - zp) * r;
        }
        out[static_cast<size_t>(s) * D + d] =
            clamp8(static_cast<double>(lroundf(((static_cast<float>(acc) * rope_scale) * sx) / sx) + zp));
      }
    return out;
  };
  const std::vector<int8_t> Q = rope ? rotated(true) : logicalCodes(p, true, false);
  const std::vector<int8_t> K = rope_key ? rotated(false) : logicalCodes(p, false, false);
  float S = 0.0f, ratio = 0.0f;
  int32_t shift = 0;
  kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &ratio, &shift, &p.t1, &p.t2, &p.t3, p.scale1, p.scale2, &p.t4,
                                                 &p.t7, c.id, c.D);
  int32_t table[256];
  kavroTFLite_selfAttentionExpTableGenerate(table, shift, S);
  std::vector<int8_t> out(p.out.size());
  for (int32_t g = 0; g < p.G(); ++g)
    for (int32_t q0 = 0; q0 < c.Sq; q0 += tq) {
      const int32_t rows = std::min(tq, c.Sq - q0);
      std::vector<float> m(rows, i8 ? -128.0f : -3.4028235e38f), l(rows, 0.0f);
      std::vector<int16_t> acc(static_cast<size_t>(rows) * c.Dv, 0);
      for (int32_t k0 = 0; k0 < c.Sk; k0 += tk) {
        const int32_t n = std::min(tk, c.Sk - k0);
        std::vector<int16_t> prob(static_cast<size_t>(rows) * n);
        std::vector<float> factor(rows);
        for (int32_t r = 0; r < rows; ++r) {
          const int32_t s = q0 + r;
          std::vector<int32_t> score(n);
          for (int32_t j = 0; j < n; ++j) {
            int64_t dot = 0;
            for (int32_t d = 0; d < c.D; ++d)
              dot += (Q[(static_cast<size_t>(g) * c.Sq + s) * c.D + d] - c.zq) *
                     (K[(static_cast<size_t>(g) * c.Sk + k0 + j) * c.D + d] - c.zk);
            const int64_t v = shift > 0 ? (dot + (int64_t{1} << (shift - 1))) >> shift : dot * (int64_t{1} << -shift);
            score[j] = i8 ? std::max<int64_t>(-128, std::min<int64_t>(127, v)) : sat16(v);
          }
          if (i8) {
            const int32_t m_old = static_cast<int32_t>(m[r]);
            int32_t M = m_old;
            for (int32_t j = 0; j < n; ++j) M = std::max(M, p.masked(s, k0 + j) ? -128 : score[j]);
            std::vector<int32_t> w(n);
            int64_t sum = 0;
            for (int32_t j = 0; j < n; ++j) sum += (w[j] = p.masked(s, k0 + j) ? 0 : table[M - score[j]]);
            const float e = static_cast<float>(table[M - m_old]) / 32768.0f;
            const float next = static_cast<float>(sum + static_cast<int64_t>(l[r] * e));
            factor[r] = next > 0.0f ? (l[r] / next) * e : 1.0f;
            for (int32_t j = 0; j < n; ++j)
              prob[r * n + j] = next > 0.0f ? static_cast<int16_t>(lroundf(static_cast<float>(w[j] << 14) * (1.0f / next))) : 0;
            l[r] = next;
            m[r] = static_cast<float>(M);
          } else {
            std::vector<float> x(n);
            float top = m[r];
            for (int32_t j = 0; j < n; ++j) {
              x[j] = static_cast<float>(static_cast<int64_t>(score[j]) * (int64_t{1} << shift)) * S + p.maskValue(s, k0 + j);
              top = std::max(top, x[j]);
            }
            float sum = 0.0f;
            for (int32_t j = 0; j < n; ++j) sum += (x[j] = static_cast<float>(exp(static_cast<double>(x[j] - top))));
            const float h = static_cast<float>(exp(static_cast<double>(m[r] - top)));
            const float next = l[r] * h + sum;
            factor[r] = next > 0.0f ? (l[r] / next) * h : 1.0f;
            for (int32_t j = 0; j < n; ++j)
              prob[r * n + j] = next > 0.0f ? static_cast<int16_t>(lroundf((x[j] / next) * 16384.0f)) : 0;
            l[r] = next;
            m[r] = top;
          }
        }
        for (int32_t r = 0; r < rows; ++r)
          for (int32_t e = 0; e < c.Dv; ++e) {
            int64_t part = 0;
            for (int32_t j = 0; j < n; ++j)
              part += prob[r * n + j] * (p.v[(static_cast<size_t>(g) * c.Sk + k0 + j) * c.Dv + e] - c.zv);
            const int64_t f = static_cast<int64_t>(factor[r] * 16384.0f);
            int16_t& a = acc[static_cast<size_t>(r) * c.Dv + e];
            a = sat16(((f * a + 8192) >> 14) + sat16((part + 64) >> 7));
          }
      }
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t e = 0; e < c.Dv; ++e)
          out[(static_cast<size_t>(g) * c.Sq + q0 + r) * c.Dv + e] =
              clamp8(static_cast<double>(lroundf(static_cast<float>(acc[static_cast<size_t>(r) * c.Dv + e]) * (ratio / 128.0f)) + c.zo));
    }
  return out;
}

int32_t maxDiff(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  int32_t worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Every family: the id's layouts, rope on the query or on both, float and
// bool masks broadcast or per row, the int8-score mode; odd sizes so that
// saved tiles leave partial tiles in both directions.
const Case kCases[] = {
    {1, 2, 3, 9, 11, 16, 16, 0, false, 3, -5, 7, -2, 1},
    {10, 2, 2, 9, 11, 16, 16, 0, false, 0, 0, 7, -2, 2},
    {2, 2, 3, 7, 13, 8, 8, 0, false, -1, 2, 0, 5, 3},
    {3, 1, 4, 10, 6, 8, 8, 0, false, 0, 4, -3, 0, 4},
    {7, 2, 2, 12, 9, 16, 16, 0, false, 6, 0, 1, 1, 5},
    {8, 2, 2, 12, 9, 16, 16, 0, false, -6, 1, 1, -1, 6},
    {9, 3, 1, 5, 17, 24, 24, 0, false, 2, -2, 0, 3, 7},
    {4, 1, 1, 10, 10, 16, 16, 0, false, 4, -4, 2, 0, 8},
    {11, 1, 1, 10, 10, 16, 16, 0, true, 0, 0, -9, 4, 9},
    {11, 1, 1, 9, 9, 16, 16, 0, false, 0, 0, -9, 4, 10},
    {5, 1, 1, 9, 12, 16, 16, 0, false, 1, 3, 0, 2, 11},
    {6, 1, 1, 9, 12, 16, 16, 1, false, 1, 3, 0, 2, 12},
    {12, 1, 1, 9, 12, 16, 16, 0, true, 0, 0, 5, -3, 13},
    {12, 1, 1, 9, 12, 16, 16, 1, false, 0, 0, 5, -3, 14},
    {13, 1, 1, 11, 7, 16, 16, 0, true, 0, 0, 0, 0, 15},
};

TEST(AttentionOperator, EveryFamilyAgreesWithDoublePrecisionAndTheScalarModel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + " seed " + std::to_string(c.seed));
    Problem p;
    makeProblem(&p, c);
    const std::vector<int8_t> want = referenceAttention(p);
    // The planned tiles (the whole sequence here), then saved tiles that cut
    // both sequences into partial tiles.
    struct Tiles {
      int32_t tq, tk;
    };
    // Codes off the double-precision attention: the int16-score ids round
    // once; the rope matrix loses up to 1/127 per entry (a float rope is
    // truncated to int8); int8 scores are steps of 2^shift * S.
    const int32_t tolerance = int8Mode(c.id) ? 4 : (ropeId(c.id) ? 3 : 1);
    std::vector<int8_t> first;
    int32_t first_tq = -1, printed = 0;
    for (Tiles t : {Tiles{0, 0}, Tiles{4, 5}, Tiles{1, 3}, Tiles{7, 1}}) {
      Bench bench;
      if (t.tq) {
        bench.instance.context_restored = 1;
        bench.info.tile_sizes[0] = std::min(t.tq, c.Sq);
        bench.info.tile_sizes[1] = std::min(t.tk, c.Sk);
      }
      std::fill(p.out.begin(), p.out.end(), 0x5A);
      ASSERT_EQ(bench.createAndRun(p), 0) << bench.text;
      const int32_t tq = bench.plan().query_tile, tk = bench.plan().key_tile;
      if (!t.tq) {
        EXPECT_EQ(tq, std::min(c.Sq, 128));
      }
      EXPECT_EQ(bench.info.tile_sizes[0], tq);
      EXPECT_EQ(bench.info.tile_sizes[1], tk);
      EXPECT_EQ(p.out, scalarModel(p, tq, tk)) << "tiles " << tq << "x" << tk;
      if (first.empty()) {
        first = p.out;
        first_tq = tq;
      }
      EXPECT_LE(maxDiff(p.out, first), 1) << "tiles " << tq << "x" << tk;
      EXPECT_LE(maxDiff(p.out, want), tolerance) << "tiles " << tq << "x" << tk;
      if (tq == first_tq && !printed++) printf("[ measured ] id %2d seed %2u: max |kernel - double reference| = %d code(s), %zu of %zu differ\n", c.id, c.seed,
                                 maxDiff(p.out, want), static_cast<size_t>(std::count_if(p.out.begin(), p.out.end(), [&, i = size_t{0}](int8_t x) mutable { return x != want[i++]; })), p.out.size());
      ::testing::Test::RecordProperty("id" + std::to_string(c.id) + "_seed" + std::to_string(c.seed) + "_" +
                                          std::to_string(tq) + "x" + std::to_string(tk),
                                      maxDiff(p.out, want));
    }
  }
}

// Rows of the tiles: a small problem per id for the failure cases.
Case smallCase(int32_t id) {
  Case c{id, 1, 2, 6, 5, 8, 8, 0, false, 0, 0, 0, 0, 99};
  if (ropeId(id) || id == 9) c.H = 1;
  if (id == 4 || id == 11) c.Sk = c.Sq;
  return c;
}

struct RunFailure {
  const char* what;
  int32_t id;
  void (*mutate)(Problem*, Bench*);
  const char* text;
  int32_t status;
};

// Run refusals in the order they are checked; each leaves the output as it
// was. The records are changed after a successful create.
const RunFailure kRunFailures[] = {
    {"operand types differ", 1, [](Problem* p, Bench*) { p->t3.type = KAVRO_TYPE_UINT8; }, "DataType missmatch.", -5},
    {"two quantization entries", 2,
     [](Problem* p, Bench*) { p->t4.quantization_count = 2; }, "Unsupport multiple quantize parameter.", -5},
    {"int8-mode rope of int32", 12, [](Problem* p, Bench*) { p->t5.type = KAVRO_TYPE_INT32; },
     "Unexpected DataType(float32 or int8 - input4).", -5},
    {"int16-mode rope of int8", 5, [](Problem* p, Bench*) { p->t5.type = KAVRO_TYPE_INT8; },
     "Unexpected DataType(float32 - input4).", -5},
    {"rope of rank 2", 13, [](Problem* p, Bench*) { p->t5.rank = 2; }, "Unexpected tensor dim.", -5},
    {"float mask for id 12", 12, [](Problem* p, Bench*) { p->t6.type = KAVRO_TYPE_FLOAT32; },
     "Unexpected DataType(bool - input5).", -5},
    {"bool mask for id 5", 5, [](Problem* p, Bench*) { p->t6.type = KAVRO_TYPE_BOOL; },
     "Unexpected DataType(float32 - input5).", -5},
    {"rank-2 mask for id 8", 8, [](Problem* p, Bench*) { p->t6.rank = 2; }, "Unexpected tensor dim.", -5},
    {"rank-3 mask for id 12", 12, [](Problem* p, Bench*) { p->t6.rank = 3; }, "Unexpected tensor dim.", -5},
    {"no value data", 1, [](Problem* p, Bench*) { p->t4.data = nullptr; }, "Tensor must bet set at self attention.",
     -11},
    {"no mask data", 6, [](Problem* p, Bench*) { p->t6.data = nullptr; }, "Tensor must bet set at self attention.",
     -11},
    {"float operands", 1,
     [](Problem* p, Bench*) {
       p->t1.type = p->t2.type = p->t3.type = p->t4.type = KAVRO_TYPE_FLOAT32;
     },
     "Unexpected DataType.", -5},
    // The computation's own checks, all before an output byte is written.
    {"output count", 1, [](Problem* p, Bench*) { p->t1.shape[2] -= 1; }, "Invalid attention shape.", -11},
    {"int8 rope zero point", 11, [](Problem* p, Bench*) { p->q5.zero_point = 3; }, "rope zero point must be 0", -5},
    {"shared scratch one byte short", 1,
     [](Problem* p, Bench* b) {
       b->instance.shared_memory_size =
           static_cast<int64_t>(p->q.size() + p->k.size()) + KAVRO_ATTENTION_RESERVE_BYTES - 1;
     },
     "shared memory buffer size too small.", -11},
    {"int8 mode query zero point", 10, [](Problem* p, Bench*) { p->q2.zero_point = 1; },
     "query zero_point must be 0\n", -128},
    {"int8 mode key zero point", 10, [](Problem* p, Bench*) { p->q3.zero_point = -1; }, "key zero_point must be 0\n",
     -128},
};

TEST(AttentionOperator, RunRefusalsLeaveTheOutputUntouched) {
  for (const RunFailure& f : kRunFailures) {
    SCOPED_TRACE(f.what);
    Problem p;
    Case c = smallCase(f.id);
    c.rope_int8 = f.id >= 11;
    makeProblem(&p, c);
    Bench bench;
    bench.setShared(bench.sharedSize(p));
    ASSERT_EQ(bench.create(p), 0) << bench.text;
    f.mutate(&p, &bench);
    std::fill(p.out.begin(), p.out.end(), 0x5A);
    EXPECT_EQ(bench.run(p), f.status);
    EXPECT_STREQ(bench.text, f.text);
    EXPECT_EQ(p.out, std::vector<int8_t>(p.out.size(), 0x5A));
  }
}

// A query zero point of 1 is refused by the int8-score id and subtracted by
// the int16-score id on the same tensors.
TEST(AttentionOperator, QueryZeroPointIsSubtractedOutsideTheInt8Mode) {
  Case c = smallCase(1);
  c.zq = 1;
  Problem p;
  makeProblem(&p, c);
  Bench bench;
  ASSERT_EQ(bench.createAndRun(p), 0) << bench.text;
  EXPECT_LE(maxDiff(p.out, referenceAttention(p)), 1);
  p.c.id = 10;
  bench.setShared(bench.sharedSize(p));
  ASSERT_EQ(bench.create(p), 0) << bench.text;
  EXPECT_EQ(bench.run(p), -128);
  EXPECT_STREQ(bench.text, "query zero_point must be 0\n");
}

TEST(AttentionOperator, SharedScratchSizePerConfigurationIsExactlyEnough) {
  const bool staged = kavroTFLite_blasHasIntegerGemm() != 0;
  for (int32_t id : {1, 4, 5, 10, 11, 12}) {
    SCOPED_TRACE(id);
    Problem p;
    Case c = smallCase(id);
    c.Dv = 12;  // a value depth above the head depth
    c.rope_int8 = id >= 11;
    makeProblem(&p, c);
    Bench bench;
    const uint64_t q = p.q.size(), k = p.k.size(), r = ropeId(id) ? p.t5.length : 0;
    uint64_t want = q + k;
    if (id == 5 || id == 12) want = 2 * q + k + r;
    if (id == 4 || id == 11) want = 2 * q + 2 * k + r;
    want += KAVRO_ATTENTION_RESERVE_BYTES;
    const auto round32 = [](uint64_t x) { return (x + 31) / 32 * 32; };
    const uint64_t Sq = c.Sq, Sk = c.Sk, D = c.D, Dv = c.Dv;
    if (staged) {
      want += 32 + std::max(round32(4 * Sq * Sk), round32(4 * Sq * Dv));
      if (int8Mode(id)) want += round32(2 * Dv * Sk) + round32(2 * Sq * Dv);  // Dv > D here
    }
    EXPECT_EQ(bench.sharedSize(p), want);
    (void)D;
    // The least that runs: the regions and the reserve, and with the
    // provider's GEMMs the staging of this plan from the next 32-byte
    // boundary (the reported size covers the whole score matrix).
    bench.setShared(want);
    ASSERT_EQ(bench.create(p), 0) << bench.text;
    const kavro_attention_tile_plan& plan = bench.plan();
    uint64_t least = (ropeId(id) ? (id == 4 || id == 11 ? 2 * q + 2 * k + r : 2 * q + k + r) : q + k) +
                     KAVRO_ATTENTION_RESERVE_BYTES;
    if (staged) least = round32(least) + plan.product_bytes + plan.query16_bytes + plan.key16_bytes;
    EXPECT_LE(least, want);
    EXPECT_EQ(bench.run(p), 0) << bench.text;
    const std::vector<int8_t> good = p.out;
    bench.setShared(least);
    EXPECT_EQ(bench.run(p), 0) << bench.text;
    EXPECT_EQ(p.out, good);
    bench.instance.shared_memory_size = static_cast<int64_t>(least) - 1;
    std::fill(p.out.begin(), p.out.end(), 0x5A);
    EXPECT_EQ(bench.run(p), -11);
    EXPECT_STREQ(bench.text, "shared memory buffer size too small.");
    EXPECT_EQ(p.out, std::vector<int8_t>(p.out.size(), 0x5A));
    // A host int scratch takes the tiles instead of the reserve: the same output.
    bench.setShared(want);
    bench.setIntScratch(1000000);
    ASSERT_EQ(bench.create(p), 0) << bench.text;
    ASSERT_EQ(bench.run(p), 0) << bench.text;
    EXPECT_EQ(p.out, good);
  }
}

TEST(AttentionOperator, CreatePlansStoresTilesAndRefuses) {
  // The local data: 1092 bytes through the malloc hook, freed by destroy.
  {
    Problem p;
    makeProblem(&p, smallCase(10));
    Bench bench;
    ASSERT_EQ(bench.create(p), 0) << bench.text;
    EXPECT_EQ(bench.local_size, 1092);
    EXPECT_TRUE(bench.hooks.holds(bench.local, 1092));
    EXPECT_EQ(bench.info.tile_sizes[0], 6);
    EXPECT_EQ(bench.info.tile_sizes[1], 5);
    // The int8 mode's exp table from the operator's scales.
    float S = 0, ratio = 0;
    int32_t shift = 0, table[256];
    ASSERT_EQ(kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &ratio, &shift, &p.t1, &p.t2, &p.t3, p.scale1,
                                                             p.scale2, &p.t4, &p.t7, 10, 8),
              0);
    kavroTFLite_selfAttentionExpTableGenerate(table, shift, S);
    EXPECT_EQ(memcmp(table, static_cast<const kavro_attention_local*>(bench.local)->exp_table, sizeof table), 0);
    EXPECT_EQ(kavroTFLite_selfAttentionLayerDestroy(&bench.instance, &bench.local, 10), 0);
    EXPECT_EQ(bench.local, nullptr);
    EXPECT_EQ(bench.hooks.live.size(), 0u);
  }
  // Destroy before any create hands the hook a null pointer.
  {
    Bench bench;
    EXPECT_EQ(kavroTFLite_selfAttentionLayerDestroy(&bench.instance, &bench.local, 1), 0);
    EXPECT_EQ(bench.hooks.null_frees, 1);
  }
  // The malloc hook failing: -3 and no text.
  {
    Problem p;
    makeProblem(&p, smallCase(1));
    Bench bench;
    bench.hooks.fail_at = 0;
    EXPECT_EQ(bench.create(p), -3);
    EXPECT_STREQ(bench.text, "");
    EXPECT_EQ(bench.local, nullptr);
  }
  // Saved tiles that no longer fit the budget, and a sequence of 0: no plan.
  {
    Problem p;
    Case c = smallCase(1);
    c.Sq = 300;
    c.Sk = 2048;
    c.D = c.Dv = 64;
    makeProblem(&p, c);
    Bench bench;
    bench.instance.context_restored = 1;
    bench.info.tile_sizes[0] = 128;  // 524288 bytes of scores alone
    bench.info.tile_sizes[1] = 2048;
    EXPECT_EQ(bench.create(p), -3);
    EXPECT_STREQ(bench.text, "L2 required for flash attention.");
    EXPECT_NE(bench.local, nullptr);  // kept until destroy
    // The same tiles fit a host int scratch of a million bytes.
    bench.setIntScratch(1000000);
    EXPECT_EQ(bench.create(p), 0) << bench.text;
    EXPECT_EQ(bench.plan().query_tile, 128);
    // Searching instead: S_q = 300 takes 100 query rows.
    bench.instance.context_restored = 0;
    EXPECT_EQ(bench.create(p), 0) << bench.text;
    EXPECT_EQ(bench.plan().query_tile, 100);
    p.t2.shape[2] = 0;  // S_q = 0
    p.t1.shape[1] = 0;
    EXPECT_EQ(bench.create(p), -3);
    EXPECT_STREQ(bench.text, "L2 required for flash attention.");
  }
  // A float32 output: refused after the tiles were stored.
  {
    Problem p;
    makeProblem(&p, smallCase(1));
    Bench bench;
    p.t1.type = KAVRO_TYPE_FLOAT32;
    p.t1.quantization = nullptr;
    p.t1.quantization_count = 0;
    EXPECT_EQ(bench.create(p), -5);
    EXPECT_STREQ(bench.text, "Unexpected DataType.");
    EXPECT_EQ(bench.info.tile_sizes[0], 6);
    EXPECT_EQ(bench.info.tile_sizes[1], 5);
  }
}

struct ShapeRefusal {
  const char* what;
  int32_t id;
  void (*mutate)(Problem*, int32_t* depth1, int32_t* depth2);
  const char* text;
};

// Shapes from the model that do not fit together: refused at create (-5)
// with a text, and by the run if the records change after create.
const ShapeRefusal kShapeRefusals[] = {
    {"head depth above the query's", 1, [](Problem*, int32_t* d1, int32_t*) { *d1 += 1; },
     "self attention query, key and value shapes do not match the head depths"},
    {"value depth mismatch", 2, [](Problem*, int32_t*, int32_t* d2) { *d2 -= 1; },
     "self attention query, key and value shapes do not match the head depths"},
    {"zero head depth", 7, [](Problem*, int32_t* d1, int32_t*) { *d1 = 0; },
     "self attention head depths must be positive"},
    {"key and value lengths differ", 1, [](Problem* p, int32_t*, int32_t*) { p->t4.shape[1] += 1; },
     "self attention query, key and value shapes do not match the head depths"},
    {"value batch differs", 9, [](Problem* p, int32_t*, int32_t*) { p->t4.shape[0] += 1; },
     "self attention query, key and value shapes do not match the head depths"},
    {"key depth differs from the query's", 1, [](Problem* p, int32_t*, int32_t*) { p->t3.shape[3] += 1; },
     "self attention query, key and value shapes do not match the head depths"},
    {"heads that do not divide the last axis", 7,
     [](Problem* p, int32_t*, int32_t*) {
       p->t2.shape[2] += 1;
       p->t3.shape[2] += 1;
     },
     "self attention query or key does not split into heads of its depth"},
    {"value with a zero trailing dimension", 1,
     [](Problem* p, int32_t*, int32_t*) {
       p->t4.rank = 4;
       p->t4.shape[3] = 0;
     },
     "self attention value holds fewer elements than batch x keys x depth"},
    {"rope shorter than the query", 5, [](Problem* p, int32_t*, int32_t*) { p->t5.shape[1] -= 1; },
     "self attention rope matrix does not fit the rotated tensor"},
    {"rope summing past the query", 12, [](Problem* p, int32_t*, int32_t*) { p->t5.shape[2] += 1; },
     "self attention rope matrix does not fit the rotated tensor"},
    {"rope with too few batches", 4, [](Problem* p, int32_t*, int32_t*) { p->t5.shape[0] = 0; },
     "self attention rope matrix does not fit the rotated tensor"},
    {"mask row shorter than the keys", 8, [](Problem* p, int32_t*, int32_t*) { p->t6.shape[0] -= 1; },
     "self attention mask does not match the score shape"},
    {"mask rows other than the queries", 6, [](Problem* p, int32_t*, int32_t*) { p->t6.shape[0] += 1; },
     "self attention mask does not match the score shape"},
    {"bool mask per batch", 12, [](Problem* p, int32_t*, int32_t*) { p->t6.shape[0] = 2; },
     "self attention mask does not match the score shape"},
    {"query without quantization", 2,
     [](Problem* p, int32_t*, int32_t*) {
       p->t2.quantization = nullptr;
       p->t2.quantization_count = 0;
     },
     "self attention tensor has no quantization parameter"},
    {"int8 mode without the softmax input's scale", 13,
     [](Problem* p, int32_t*, int32_t*) { p->t7.quantization_count = 0; },
     "self attention tensor has no quantization parameter"},
};

TEST(AttentionOperator, InconsistentShapesAreRefused) {
  for (const ShapeRefusal& f : kShapeRefusals) {
    SCOPED_TRACE(f.what);
    Problem p;
    Case c = smallCase(f.id);
    c.mask = f.id == 6 ? 1 : 0;
    makeProblem(&p, c);
    Bench bench;
    bench.setShared(bench.sharedSize(p) + 4096);
    ASSERT_EQ(bench.create(p), 0) << bench.text;
    Problem good;
    makeProblem(&good, c);
    int32_t d1 = c.D, d2 = c.Dv;
    f.mutate(&p, &d1, &d2);
    void* kept = bench.local;
    bench.local = nullptr;
    EXPECT_EQ(kavroTFLite_selfAttentionLayerCreate(&bench.instance, &p.t1, &p.t2, &p.t3, &p.t4, &p.t5, p.scale1,
                                                   p.scale2, &p.t6, &p.t7, d1, d2, c.id, &bench.local,
                                                   &bench.local_size, &bench.info),
              -5);
    EXPECT_STREQ(bench.text, f.text);
    // The run with the earlier plan refuses the changed records as well.
    std::fill(p.out.begin(), p.out.end(), 0x5A);
    const int32_t s = kavroTFLite_selfAttentionLayer(&bench.instance, &p.t1, &p.t2, &p.t3, &p.t4, &p.t5, p.scale1,
                                                     p.scale2, &p.t6, &p.t7, kept, d1, d2, c.id, nullptr, 0);
    EXPECT_NE(s, 0);
    EXPECT_EQ(p.out, std::vector<int8_t>(p.out.size(), 0x5A));
    kavroTFLite_selfAttentionLayerDestroy(&bench.instance, &kept, c.id);
  }
  // Id 3 splits the query by the key's depth: a key depth of 0 gives no
  // views (no division by zero), which cannot fill the output.
  Problem p;
  makeProblem(&p, smallCase(3));
  p.t3.shape[3] = 0;
  Bench bench;
  EXPECT_EQ(bench.create(p), -11);
  EXPECT_STREQ(bench.text, "Invalid attention shape.");
}

// Rounded Q14 probabilities can sum above one: 3640 equal keys give 5 / 16384
// each (18200 in all). Over two key tiles the running output passes 32767;
// it saturates instead of wrapping, and the output is the exact mean.
TEST(AttentionOperator, RunningOutputSaturatesInsteadOfWrapping) {
  for (int32_t id : {1, 10}) {
    Case c{id, 1, 1, 2, 3640, 8, 8, 0, false, 0, 0, -128, 0, 5};
    Problem p;
    makeProblem(&p, c);
    std::fill(p.q.begin(), p.q.end(), 0);  // every score 0
    std::fill(p.v.begin(), p.v.end(), 127);
    p.q1 = quant(0.04f, 0);  // four times the value scale: 255 * 0.25 = 63.75
    Bench bench;
    bench.instance.context_restored = 1;
    bench.info.tile_sizes[0] = 2;
    bench.info.tile_sizes[1] = 1820;
    ASSERT_EQ(bench.createAndRun(p), 0) << bench.text;
    EXPECT_EQ(p.out, std::vector<int8_t>(p.out.size(), 64)) << id;
    EXPECT_EQ(p.out, scalarModel(p, 2, 1820));
  }
}

// Bool mask (id 12): a key tile whose columns are all masked after an
// unmasked one changes nothing, and a query row with every key masked has
// zero weight (the output zero point), with no division by zero.
TEST(AttentionOperator, MaskedTilesAndFullyMaskedRows) {
  Case c{12, 1, 1, 4, 8, 8, 8, 1, true, 0, 0, 3, -7, 21};
  Problem p;
  makeProblem(&p, c);
  for (int32_t s = 0; s < c.Sq; ++s)
    for (int32_t j = 0; j < c.Sk; ++j) p.mask_b[s * c.Sk + j] = s != 0 && j < 4;
  const std::vector<int8_t> want = referenceAttention(p);
  for (int32_t tk : {8, 4, 1}) {
    Bench bench;
    bench.instance.context_restored = 1;
    bench.info.tile_sizes[0] = 4;
    bench.info.tile_sizes[1] = tk;
    ASSERT_EQ(bench.createAndRun(p), 0) << bench.text;
    for (int32_t e = 0; e < c.Dv; ++e) EXPECT_EQ(p.out[e], -7) << "row 0 column " << e;
    EXPECT_EQ(p.out, scalarModel(p, 4, tk));
    EXPECT_LE(maxDiff(p.out, want), 4);
  }
}

// Many query and key tiles from the search itself (S_q above 128).
TEST(AttentionOperator, LongSequencesUnderDifferentBudgets) {
  Case c{1, 1, 2, 150, 3000, 32, 32, 0, false, 2, -1, 4, 0, 31};
  Problem p;
  makeProblem(&p, c);
  const std::vector<int8_t> want = referenceAttention(p);
  std::vector<int8_t> first;
  std::vector<int32_t> tiles;
  for (int32_t usable : {0, 2000000}) {
    Bench bench;
    if (usable) bench.setIntScratch(usable);
    ASSERT_EQ(bench.createAndRun(p), 0) << bench.text;
    EXPECT_EQ(p.out, scalarModel(p, bench.plan().query_tile, bench.plan().key_tile));
    EXPECT_LE(maxDiff(p.out, want), 1);
    if (first.empty()) first = p.out;
    EXPECT_LE(maxDiff(p.out, first), 1);
    tiles.push_back(bench.plan().key_tile);
    printf("[ measured ] budget %d: tiles %dx%d, max |kernel - double reference| = %d\n", usable,
           bench.plan().query_tile, bench.plan().key_tile, maxDiff(p.out, want));
  }
  // The reserve cuts the keys into tiles; the larger host scratch does not.
  EXPECT_LT(tiles[0], c.Sk);
  EXPECT_EQ(tiles[1], c.Sk);
}

// A float rope becomes int8 by truncating x * 127 and saturating to +-127:
// 1.0 is 127 (one unit at 1/127) and -2.0 is -127, i.e. -1.0.
TEST(AttentionOperator, FloatRopeSaturatesToOne) {
  Case c{5, 1, 1, 6, 6, 8, 8, 0, false, 2, -3, 1, 0, 41};
  Problem p;
  makeProblem(&p, c);
  std::fill(p.mask_f.begin(), p.mask_f.end(), 0.0f);
  std::fill(p.rope_f.begin(), p.rope_f.end(), 0.0f);
  for (int32_t i = 0; i < c.Sq; ++i) p.rope_f[i * c.Sq + i] = i == 3 ? -2.0f : 1.0f;
  Bench bench;
  ASSERT_EQ(bench.createAndRun(p), 0) << bench.text;
  EXPECT_EQ(p.out, scalarModel(p, bench.plan().query_tile, bench.plan().key_tile));
  p.rope_f[3 * c.Sq + 3] = -1.0f;
  const std::vector<int8_t> got = p.out;
  EXPECT_LE(maxDiff(got, referenceAttention(p)), 1);
}

}  // namespace

// The operator's rounding equals lroundf over the ranges it rounds: outputs
// within [-1024, 1024] and probabilities within [0, 32767], with the floats
// next to every half, where an added one half would round the sum up.
TEST(AttentionOperator, RoundingEqualsLroundf) {
  std::vector<float> values = {0.0f, -0.0f, 0.49999997f, -0.49999997f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f,
                               1024.0f, -1024.0f, 32766.5f, 32767.0f};
  for (int32_t h = -2048; h <= 65534; ++h) {
    const float half = static_cast<float>(h) * 0.5f;
    values.push_back(half);
    values.push_back(nextafterf(half, 1e9f));
    values.push_back(nextafterf(half, -1e9f));
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-1024.0f, 32767.0f);
  for (int32_t i = 0; i < 200000; ++i) values.push_back(wide(rng));
  int32_t mismatches = 0;
  for (float v : values) {
    if (self_attention_round(v) != lroundf(v) && ++mismatches < 5) ADD_FAILURE() << v;
  }
  EXPECT_EQ(mismatches, 0);
}
