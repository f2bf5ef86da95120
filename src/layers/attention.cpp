// Tile plan and exp table of the fused self-attention.
#include "layers/attention.h"

#include <math.h>
#include <string.h>

namespace {

int64_t round128(int64_t x) { return (x + 127) / 128 * 128; }
int64_t round32(int64_t x) { return (x + 31) / 32 * 32; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// Sizes of the tile buffers for (tq, tk), in 64 bits so that no model shape
// can wrap them; a plan is only stored when its total fits the budget, which
// is far below 2^31.
struct TileSizes {
  int64_t score, partial, accumulator, query, key, row_state, column, total;
};

TileSizes tileSizes(int64_t tq, int64_t tk, int64_t d1, int64_t d2, int64_t dv, bool int8_mode) {
  TileSizes s;
  s.score = round128(2 * tq * tk);
  s.partial = round128(2 * tq * dv);
  s.accumulator = round128(2 * tq * dv);
  s.query = int8_mode ? round128(d1 * tq) : round128(2 * d1 * tq);
  s.key = round128(2 * tk * max64(d1, d2));
  s.row_state = round128(12 * tq);
  s.column = round128(4 * tk);
  s.total = s.score + s.partial + s.accumulator + s.query + s.key + s.row_state + s.column;
  return s;
}

}  // namespace

bool kavroTFLite_self_attention_int8_mode(int32_t id) { return id >= 10 && id <= 13; }

void kavroTFLite_self_attention_flash_attention_restore_tile_size(kavro_attention_tile_plan* plan, int32_t depth1,
                                                                  int32_t depth2, int32_t output_depth,
                                                                  const int32_t* /*score_shape*/, int64_t budget,
                                                                  int32_t id, int32_t query_tile, int32_t key_tile) {
  memset(plan, 0, sizeof *plan);
  if (query_tile <= 0 || key_tile <= 0 || depth1 < 0 || depth2 < 0 || output_depth < 0) return;
  const bool int8_mode = kavroTFLite_self_attention_int8_mode(id);
  const TileSizes s = tileSizes(query_tile, key_tile, depth1, depth2, output_depth, int8_mode);
  if (budget < s.total) return;
  plan->score_bytes = static_cast<int32_t>(s.score);
  plan->partial_bytes = static_cast<int32_t>(s.partial);
  plan->accumulator_bytes = static_cast<int32_t>(s.accumulator);
  plan->query_tile_bytes = static_cast<int32_t>(s.query);
  plan->key_tile_bytes = static_cast<int32_t>(s.key);
  plan->value_tile_bytes = static_cast<int32_t>(s.key);
  plan->row_state_bytes = static_cast<int32_t>(s.row_state);
  plan->column_bytes = static_cast<int32_t>(s.column);
  plan->total_bytes = static_cast<int32_t>(s.total);
  plan->query_tile = query_tile;
  plan->key_tile = key_tile;
  plan->query_depth = depth1;
  plan->value_depth = depth2;
  plan->output_depth = output_depth;
  plan->product_bytes =
      static_cast<int32_t>(round32(4 * static_cast<int64_t>(query_tile) * max64(key_tile, output_depth)));
  if (int8_mode) {
    // The staged query and key tiles hold depth1 values per row: sized by the
    // larger of the two depths so that a query depth above the value depth
    // still fits.
    const int64_t depth = max64(output_depth, depth1);
    plan->query16_bytes = static_cast<int32_t>(round32(2 * static_cast<int64_t>(query_tile) * depth));
    plan->key16_bytes = static_cast<int32_t>(round32(2 * static_cast<int64_t>(key_tile) * depth));
  }
}

void kavroTFLite_self_attention_flash_attention_estimate_tile_size(kavro_attention_tile_plan* plan, int32_t depth1,
                                                                   int32_t depth2, int32_t output_depth,
                                                                   const int32_t score_shape[3], int64_t budget,
                                                                   int32_t id) {
  memset(plan, 0, sizeof *plan);
  const int64_t sq = score_shape[1], sk = score_shape[2];
  int32_t best_q = 0, best_k = 0;
  if (sq >= 1 && sk >= 1 && depth1 >= 0 && depth2 >= 0 && output_depth >= 0) {
    const bool int8_mode = kavroTFLite_self_attention_int8_mode(id);
    int64_t best = int64_t{1} << 62;
    const int64_t q_limit = sq < 128 ? sq : 128;
    for (int64_t tq = 1; tq <= q_limit; ++tq) {
      const int64_t query_cost = 2 * static_cast<int64_t>(depth1) * sk * ((sq + tq - 1) / tq);
      for (int64_t tk = 1; tk <= sk; ++tk) {
        const int64_t cost = query_cost + 52 * static_cast<int64_t>(depth2) * sq * ((sk + tk - 1) / tk);
        if (cost >= best) continue;
        if (tileSizes(tq, tk, depth1, depth2, output_depth, int8_mode).total > budget) break;
        best = cost;
        best_q = static_cast<int32_t>(tq);
        best_k = static_cast<int32_t>(tk);
      }
    }
  }
  kavroTFLite_self_attention_flash_attention_restore_tile_size(plan, depth1, depth2, output_depth, score_shape, budget,
                                                               id, best_q, best_k);
}

void kavroTFLite_selfAttentionExpTableGenerate(int32_t table[256], int32_t shift, float qk_scale) {
  // 2^shift as a float, also for a negative shift (a score scale above one).
  const float u = ldexpf(1.0f, shift) * qk_scale;
  for (int32_t i = 0; i < 256; ++i) {
    const double e = exp(static_cast<double>(static_cast<float>(-i) * u)) * 32768.0;
    // Entry 0 is 32768 at most; a negative scale would grow without bound.
    table[i] = e < 2147483647.0 ? static_cast<int32_t>(e) : 2147483647;
  }
}

namespace {

bool scaleOf(const kavro_tensor* t, float* scale) {
  if (!t || t->quantization_count < 1 || !t->quantization) return false;
  *scale = t->quantization[0].scale;
  return true;
}

}  // namespace

int32_t kavroTFLite_selfAttentionEstimateScaleAndShift(float* qk_scale, float* value_ratio, int32_t* shift,
                                                       const kavro_tensor* t1, const kavro_tensor* t2,
                                                       const kavro_tensor* t3, float scale1, float scale2,
                                                       const kavro_tensor* t4, const kavro_tensor* t7, int32_t id,
                                                       int32_t depth) {
  float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f, s7 = 0.0f;
  const bool int8_mode = kavroTFLite_self_attention_int8_mode(id);
  if (!scaleOf(t1, &s1) || !scaleOf(t2, &s2) || !scaleOf(t3, &s3) || !scaleOf(t4, &s4) ||
      (int8_mode && !scaleOf(t7, &s7)))
    return -5;
  const float S = ((scale1 * s2) * s3) * scale2;
  const float x = int8_mode ? s7 / S : static_cast<float>(depth);
  // log2 of zero, a negative or a non-finite ratio has no shift.
  if (!(x > 0.0f) || !isfinite(x) || !(s1 != 0.0f)) return -5;
  const float bits = ceilf(static_cast<float>(log(static_cast<double>(x)) / 0.69314718055994530942));
  if (!(bits >= -30.0f && bits <= 30.0f)) return -5;
  *qk_scale = S;
  *value_ratio = s4 / s1;
  *shift = static_cast<int32_t>(bits);
  return 0;
}

void kavroTFLite_selfAttentionEstimateSoftmaxScaleShift(int32_t* softmax_shift, int32_t* value_shift) {
  *softmax_shift = 14;
  *value_shift = 7;
}

// Placeholders until the operator's computation lands: every member answers as
// an unsupported operator would.
int32_t kavroTFLite_selfAttentionLayerCreate(kavro_instance* instance, kavro_tensor*, kavro_tensor*, kavro_tensor*,
                                             kavro_tensor*, kavro_tensor*, float, float, kavro_tensor*, kavro_tensor*,
                                             int32_t, int32_t, int32_t, void**, int32_t*, kavro_process_info*) {
  kavroTFLite_setError(instance, "fused self-attention is not available");
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}
int32_t kavroTFLite_selfAttentionLayer(kavro_instance* instance, kavro_tensor*, kavro_tensor*, kavro_tensor*,
                                       kavro_tensor*, kavro_tensor*, float, float, kavro_tensor*, kavro_tensor*, void*,
                                       int32_t, int32_t, int32_t, void*, uint64_t) {
  kavroTFLite_setError(instance, "fused self-attention is not available");
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}
int32_t kavroTFLite_selfAttentionLayerDestroy(kavro_instance*, void**, int32_t) { return 0; }
uint64_t kavroTFLite_selfAttentionLayerGetSharedMemorySize(kavro_instance*, kavro_tensor*, kavro_tensor*,
                                                           kavro_tensor*, kavro_tensor*, kavro_tensor*, int32_t,
                                                           int32_t, int32_t, int32_t) {
  return 0;
}
