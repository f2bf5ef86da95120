// Tile plan and exp table of the fused self-attention.
#include "layers/attention.h"

#include <math.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "layers/int8_gemm.h"
#include "simd/attention_kernels.h"

namespace {

// Computes multi-head self-attention on int8 tensors in tiles: a tile of query rows is scored
// against successive key tiles, and an online softmax rescales the running output after each, so
// the full score matrix is not held. The operand layouts of the different ids are first reduced to
// common batch-head views. Create checks the operands, builds the exp table and picks the tile
// sizes; the run repeats the checks, rotates and transposes into shared scratch, then loops over
// the tiles. The local data carries table and plan between the two, so both calls need the same
// shapes, scales and id.
int64_t round128(int64_t x) { return (x + 127) / 128 * 128; }
int64_t round32(int64_t x) { return (x + 31) / 32 * 32; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// Sizes of the tile buffers for (tq, tk), in 64 bits so that no model shape
// can wrap them; a plan is only stored when its total fits the budget, which
// is far below 2^31.
struct TileSizes {
  // key is one block for two uses, first the key tile and then the value tile, so total counts it
  // once.
  int64_t score, partial, accumulator, query, key, row_state, column, total;
};

// Rounding each part to 128 bytes keeps every offset a multiple of 128 when the parts are laid end
// to end. With tq 4, tk 100, all depths 16 and int16 queries the parts are 896, 128, 128, 128,
// 3200, 128 and 512 bytes, 5120 in total.
TileSizes tileSizes(int64_t tq, int64_t tk, int64_t d1, int64_t d2, int64_t dv, bool int8_mode) {
  TileSizes s;
  // Two bytes per score hold either the int16 scores or, in the int8 mode, int8 scores in the
  // upper half that the int16 probabilities gradually replace.
  s.score = round128(2 * tq * tk);
  s.partial = round128(2 * tq * dv);
  s.accumulator = round128(2 * tq * dv);
  s.query = int8_mode ? round128(d1 * tq) : round128(2 * d1 * tq);
  // A key tile is depth1 rows of tk values and a value tile is tk rows of depth2 values; the
  // larger depth makes the block fit both.
  s.key = round128(2 * tk * max64(d1, d2));
  // Twelve bytes per query row are three floats: the running maximum, the running sum and the
  // rescale factor.
  s.row_state = round128(12 * tq);
  s.column = round128(4 * tk);
  s.total = s.score + s.partial + s.accumulator + s.query + s.key + s.row_state + s.column;
  return s;
}

}  // namespace

// These ids score in int8, take the softmax weights from the exp table and need the scale of t7.
// The remaining ids keep int16 scores and call exp for each column.
bool kavroTFLite_self_attention_int8_mode(int32_t id) { return id >= 10 && id <= 13; }

void kavroTFLite_self_attention_flash_attention_restore_tile_size(kavro_attention_tile_plan* plan, int32_t depth1,
                                                                  int32_t depth2, int32_t output_depth,
                                                                  const int32_t* /*score_shape*/, int64_t budget,
                                                                  int32_t id, int32_t query_tile, int32_t key_tile) {
  // The zeroed plan is also the failure result: callers recognise it by a query_tile or key_tile
  // of 0, so every early return must come after this.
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
  // The value tile lives in the key tile's block. Both fields carry that block's size, and adding
  // the two when laying out the buffers would run past total_bytes.
  plan->value_tile_bytes = static_cast<int32_t>(s.key);
  plan->row_state_bytes = static_cast<int32_t>(s.row_state);
  plan->column_bytes = static_cast<int32_t>(s.column);
  plan->total_bytes = static_cast<int32_t>(s.total);
  plan->query_tile = query_tile;
  plan->key_tile = key_tile;
  plan->query_depth = depth1;
  plan->value_depth = depth2;
  plan->output_depth = output_depth;
  // The int32 product staging exists only with the provider's integer
  // GEMMs; the portable configuration stages nothing after the reserve.
  if (!kavroTFLite_blasHasIntegerGemm()) return;
  // One staging area serves both products, tq x tk scores and tq x output_depth partial sums, so
  // the wider one sizes it: tq 4, tk 10 and depth 16 give 4 * 4 * 16 = 256 bytes. It lies outside
  // total_bytes and is accounted for separately by the run and the size query.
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

// Searches all tile pairs with at most 128 query rows for the lowest estimated cost that fits the
// budget. Larger tiles mean fewer passes, so the cost pulls the sizes up and the budget holds them
// down.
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
      // The last factor is the number of query tiles, rounded up: 300 rows in tiles of 128 need 3.
      // With depth1 64 and 100 keys the term is 2 * 64 * 100 * 3 = 38400.
      const int64_t query_cost = 2 * static_cast<int64_t>(depth1) * sk * ((sq + tq - 1) / tq);
      for (int64_t tk = 1; tk <= sk; ++tk) {
        const int64_t cost = query_cost + 52 * static_cast<int64_t>(depth2) * sq * ((sk + tk - 1) / tk);
        // Equal cost does not replace the earlier pair, so among sizes that need the same number
        // of tiles the first one found stays, which for a given tq is the smallest tk.
        if (cost >= best) continue;
        // The buffers do not shrink as tk grows, so once one tk exceeds the budget the larger ones
        // for this tq do too. The search then goes on with the next tq.
        if (tileSizes(tq, tk, depth1, depth2, output_depth, int8_mode).total > budget) break;
        best = cost;
        best_q = static_cast<int32_t>(tq);
        best_k = static_cast<int32_t>(tk);
      }
    }
  }
  // The chosen pair goes through the restore path, so a searched and a restored plan with the same
  // sizes come out identical. When nothing fits, the pair is still 0, 0 and the plan stays zero.
  kavroTFLite_self_attention_flash_attention_restore_tile_size(plan, depth1, depth2, output_depth, score_shape, budget,
                                                               id, best_q, best_k);
}

// Entry i is the Q15 weight of a score i steps below the row's maximum. 256 entries suffice
// because two int8 scores differ by at most 255.
void kavroTFLite_selfAttentionExpTableGenerate(int32_t table[256], int32_t shift, float qk_scale) {
  // 2^shift as a float, also for a negative shift (a score scale above one).
  const float u = ldexpf(1.0f, shift) * qk_scale;
  for (int32_t i = 0; i < 256; ++i) {
    // One step is worth u = 2^shift * qk_scale. With u = 0.01, entry 100 is exp(-1) * 32768 =
    // 12054.67, stored as 12054 because the cast truncates. A NaN fails the comparison below and
    // is stored as the cap.
    const double e = exp(static_cast<double>(static_cast<float>(-i) * u)) * 32768.0;
    // Entry 0 is 32768 at most; a negative scale would grow without bound.
    table[i] = e < 2147483647.0 ? static_cast<int32_t>(e) : 2147483647;
  }
}

namespace {

// Reads the first scale entry and leaves *scale alone on failure. A null tensor is an ordinary
// failure here, so callers may pass an optional tensor without testing it.
bool scaleOf(const kavro_tensor* t, float* scale) {
  if (!t || t->quantization_count < 1 || !t->quantization) return false;
  *scale = t->quantization[0].scale;
  return true;
}

}  // namespace

// Derives the right shift that brings a raw query-key product into the score range, the real value
// of one raw product step, and the ratio of value to output scale. The three results are written
// only on success; any unusable scale returns -5 and leaves them untouched.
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
  // S is the real value of one unit of the integer product. The grouping matters because float
  // products round differently in another order, and the exp table depends on S.
  const float S = ((scale1 * s2) * s3) * scale2;
  // In the int8 mode the ratio is the number of raw units in one step of the score scale: 0.1 /
  // 0.0001 = 1000 gives ceil(9.97) = 10. Otherwise the depth bounds the growth of the sum: 48
  // terms give ceil(5.58) = 6.
  const float x = int8_mode ? s7 / S : static_cast<float>(depth);
  // log2 of zero, a negative or a non-finite ratio has no shift.
  if (!(x > 0.0f) || !isfinite(x) || !(s1 != 0.0f)) return -5;
  const float bits = ceilf(static_cast<float>(log(static_cast<double>(x)) / 0.69314718055994530942));
  // The bound keeps 2^shift an exact float and lets the rounding term 1 << (shift - 1) fit an
  // int32. Written as a negated test, it refuses NaN too.
  if (!(bits >= -30.0f && bits <= 30.0f)) return -5;
  *qk_scale = S;
  *value_ratio = s4 / s1;
  *shift = static_cast<int32_t>(bits);
  return 0;
}

// Together these fix the fixed-point format of the output: the value product is shifted right by 7
// at once, and the remaining 14 - 7 = 7 bits are divided out when the output is scaled.
void kavroTFLite_selfAttentionEstimateSoftmaxScaleShift(int32_t* softmax_shift, int32_t* value_shift) {
  *softmax_shift = 14;
  *value_shift = 7;
}

// For these ids the rope matrix rotates the query alone; the ids of the next function rotate query
// and key. The distinction decides how many rotated copies the shared scratch must hold.
bool kavroTFLite_self_attention_has_rope1(int32_t id) { return id == 5 || id == 6 || id == 12 || id == 13; }
bool kavroTFLite_self_attention_has_rope1_2(int32_t id) { return id == 4 || id == 11; }
// The expected mask differs by id: float of rank 2 for 5 and 6, float of rank 1 for 8, and bool of
// rank 4 for 12. checkTypes enforces this.
bool kavroTFLite_self_attention_has_attn_mask(int32_t id) { return id == 5 || id == 6 || id == 8 || id == 12; }
bool kavroTFLite_self_attention_mem_attn_mode(int32_t id) {
  return kavroTFLite_self_attention_has_rope1(id) || kavroTFLite_self_attention_has_rope1_2(id);
}

namespace {

bool hasRope(int32_t id) { return kavroTFLite_self_attention_mem_attn_mode(id); }

// a * b for non-negative operands, held at INT64_MAX instead of wrapping.
int64_t mulSat(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

// Dimension i of a tensor's shape; past the rank it reads as 1.
int64_t dimAt(const int32_t* dims, int32_t rank, int32_t i) { return i < rank ? dims[i] : 1; }

bool negativeDim(const int32_t* dims, int32_t rank) {
  // The second bound keeps the loop inside the shape array when the stored rank is larger than
  // KAVRO_MAX_RANK.
  for (int32_t i = 0; i < rank && i < KAVRO_MAX_RANK; ++i)
    if (dims[i] < 0) return true;
  return false;
}

// Stores a view when every entry and the batch-head product fit an int32
// and none is negative; else the view is all zero.
void setView(int32_t view[4], int64_t a, int64_t b, int64_t c, int64_t d) {
  const int64_t v[4] = {a, b, c, d};
  // Shape inference later multiplies the first two entries as int32, so their product is bounded
  // here. Negative entries count as 0 for this product only; the loop below refuses them.
  bool ok = mulSat(a < 0 ? 0 : a, b < 0 ? 0 : b) <= INT32_MAX;
  for (int64_t x : v) ok = ok && x >= 0 && x <= INT32_MAX;
  for (int i = 0; i < 4; ++i) view[i] = ok ? static_cast<int32_t>(v[i]) : 0;
}

void zeroView(int32_t view[4]) { setView(view, 0, 0, 0, 0); }

}  // namespace

// Produces [batch, heads, rows, depth] for ids 7, 8 and 9 and leaves the view zero for other ids
// or ranks it does not handle. Id 9 has a single head and folds the two middle axes into rows.
void kavroTFLite_self_attention_estimate_input1_shape(int32_t view[4], const int32_t* dims, int32_t rank,
                                                      int32_t depth1, int32_t id) {
  zeroView(view);
  if (negativeDim(dims, rank)) return;
  const int64_t q0 = dimAt(dims, rank, 0), q1 = dimAt(dims, rank, 1), q2 = dimAt(dims, rank, 2),
                q3 = dimAt(dims, rank, 3);
  if (id == 9) {
    setView(view, q0, 1, q1 * q2, q3);
  } else if ((id == 7 || id == 8) && depth1 > 0) {
    // The last axis holds all heads side by side: [1, 10, 64] with depth1 16 becomes [1, 4, 10,
    // 16]. A remainder is dropped here and caught by the element count comparison in checkShapes.
    if (rank == 3) setView(view, q0, q2 / depth1, q1, depth1);
    if (rank == 4) setView(view, q0, q3 / depth1, q1 * q2, depth1);
  }
}

// The key's view is the query's with its last two axes swapped: the key is
// held transposed.
void kavroTFLite_self_attention_estimate_input2_shape(int32_t view[4], const int32_t* dims, int32_t rank,
                                                      int32_t depth1, int32_t id) {
  kavroTFLite_self_attention_estimate_input1_shape(view, dims, rank, depth1, id);
  const int32_t depth = view[3];
  view[3] = view[2];
  view[2] = depth;
}

// The value keeps its first three dimensions as they are, with no head split; checkShapes then
// requires them to be batch-heads, key rows and depth2.
void kavroTFLite_self_attention_estimate_input3_shape(int32_t value3[3], const int32_t* dims, int32_t rank) {
  const bool bad = negativeDim(dims, rank);
  for (int32_t i = 0; i < 3; ++i) value3[i] = bad ? 0 : static_cast<int32_t>(dimAt(dims, rank, i));
}

// Reduces the layouts to a query view [batch, heads, rows, depth] and a key view [batch, heads,
// depth, rows], then folds batch and heads into one axis. For id 1, a query [1, 8, 100, 64] and a
// key [1, 8, 200, 64] give scores of [8, 100, 200]. Unusable operands leave zero views rather than
// an error, so the result has to be checked before use.
void kavroTFLite_self_attention_shape_inference(int32_t query_view[4], int32_t key_view[4], int32_t score_shape[3],
                                                int32_t output_shape[3], int32_t query3[3], int32_t key3[3],
                                                int32_t probability_shape[3], int32_t value3[3], int32_t depth1,
                                                int32_t /*depth2*/, int32_t id, const int32_t* query_dims,
                                                int32_t query_rank, const int32_t* key_dims, int32_t key_rank,
                                                const int32_t* value_dims, int32_t value_rank) {
  zeroView(query_view);
  zeroView(key_view);
  const bool q_ok = !negativeDim(query_dims, query_rank), k_ok = !negativeDim(key_dims, key_rank);
  const int64_t q0 = dimAt(query_dims, query_rank, 0), q1 = dimAt(query_dims, query_rank, 1),
                q2 = dimAt(query_dims, query_rank, 2), q3 = dimAt(query_dims, query_rank, 3);
  const int64_t k0 = dimAt(key_dims, key_rank, 0), k1 = dimAt(key_dims, key_rank, 1),
                k2 = dimAt(key_dims, key_rank, 2), k3 = dimAt(key_dims, key_rank, 3);
  // Rotated rows of the head depth: N = q0 q1 q2 / depth1.
  const int64_t rows = depth1 > 0 ? mulSat(mulSat(q0, q1), q2) / depth1 : 0;
  if (q_ok && k_ok) {
    switch (id) {
      case 1:
      case 10:
        setView(query_view, q0, q1, q2, q3);
        setView(key_view, k0, k1, k3, k2);
        break;
      case 2:
        // Here rows come before heads in the tensors, so the view swaps the two middle axes. It
        // only describes the wanted order; the run does the actual transposition.
        setView(query_view, q0, q2, q1, q3);
        setView(key_view, k0, k2, k3, k1);
        break;
      case 3:
        // The key's last axis is the head depth and the query's holds all heads: 128 / 16 gives 8
        // heads. The test avoids a division by zero.
        if (k3 > 0) setView(query_view, q0, q3 / k3, q1 * q2, k3);
        setView(key_view, k0, k2, k3, k1);
        break;
      case 4:
      case 11:
        if (depth1 > 0) {
          // Both views take their row count from the query. A key of another size is refused
          // later, when its element count is compared with its view.
          setView(query_view, 1, 1, rows, depth1);
          setView(key_view, 1, 1, depth1, rows);
        }
        break;
      case 5:
      case 6:
      case 12:
      case 13:
        // The rotated query becomes one slice, while the key keeps its own batch and heads, so
        // checkShapes passes this only if their product is 1.
        if (depth1 > 0) setView(query_view, 1, 1, rows, depth1);
        setView(key_view, k0, k1, k3, k2);
        break;
      case 7:
      case 8:
      case 9:
        kavroTFLite_self_attention_estimate_input1_shape(query_view, query_dims, query_rank, depth1, id);
        kavroTFLite_self_attention_estimate_input2_shape(key_view, key_dims, key_rank, depth1, id);
        break;
      default:
        break;
    }
  }
  // This int32 product cannot overflow, because setView zeroes a view whose first two entries
  // multiply past INT32_MAX.
  query3[0] = query_view[0] * query_view[1];
  query3[1] = query_view[2];
  query3[2] = query_view[3];
  key3[0] = key_view[0] * key_view[1];
  key3[1] = key_view[2];
  key3[2] = key_view[3];
  kavroTFLite_self_attention_estimate_input3_shape(value3, value_dims, value_rank);
  score_shape[0] = probability_shape[0] = query3[0];
  score_shape[1] = probability_shape[1] = query3[1];
  score_shape[2] = probability_shape[2] = key3[2];
  output_shape[0] = score_shape[0];
  output_shape[1] = score_shape[1];
  output_shape[2] = value3[2];
}

// Carves the work area into consecutive blocks, in the order and with the sizes of the plan. The
// blocks end at plan->total_bytes, which the caller must have checked against the area. Block
// offsets are multiples of 128, so the alignment of base carries over to the int16 and float
// blocks.
int32_t kavroTFLite_self_attention_allocate_buffer(kavro_attention_buffers* b, void* base,
                                                   const kavro_attention_tile_plan* plan) {
  uint8_t* at = static_cast<uint8_t*>(base);
  const int32_t tq = plan->query_tile;
  b->score = reinterpret_cast<int16_t*>(at);
  // Strides follow the full tile size, not the width of the current tile, so a narrower last tile
  // leaves unused columns at the end of its rows.
  b->score_stride = plan->key_tile;
  at += plan->score_bytes;
  b->partial = reinterpret_cast<int16_t*>(at);
  b->partial_stride = plan->output_depth;
  at += plan->partial_bytes;
  b->accumulator = reinterpret_cast<int16_t*>(at);
  b->accumulator_stride = plan->output_depth;
  at += plan->accumulator_bytes;
  b->query = at;
  b->query_stride = plan->query_depth;
  at += plan->query_tile_bytes;
  b->key = reinterpret_cast<int16_t*>(at);
  b->key_stride = plan->key_tile;
  // Value and key tiles share memory, so a value tile may be written only after the scores of its
  // key tile have been computed.
  b->value = b->key;
  b->value_stride = plan->output_depth;
  at += plan->value_tile_bytes;
  b->row_max = reinterpret_cast<float*>(at);
  b->row_sum = b->row_max + tq;
  b->row_factor = b->row_sum + tq;
  at += plan->row_state_bytes;
  // One four-byte slot per key column, used as float by the exp softmax and as int32 by the table
  // softmax.
  b->column = at;
  return 0;
}

// Reorders the last three axes within each batch entry; src_shape is the layout of the source.
// Source and destination must not overlap, since elements are scattered while the rest is still to
// be read. With axes 2, 3, 4 and kind 1, element j 1, l 0, m 2 moves from offset (1 * 3 + 0) * 4 +
// 2 = 14 to (0 * 4 + 2) * 2 + 1 = 5.
void self_attention_transpose(int8_t* dst, const int32_t* /*dst_shape*/, const int8_t* src,
                              const int32_t src_shape[4], int32_t kind) {
  const int64_t s0 = src_shape[0], s1 = src_shape[1], s2 = src_shape[2], s3 = src_shape[3];
  for (int64_t i = 0; i < s0; ++i) {
    const int8_t* in = src + i * s1 * s2 * s3;
    int8_t* out = dst + i * s1 * s2 * s3;
    for (int64_t j = 0; j < s1; ++j)
      for (int64_t l = 0; l < s2; ++l) {
        const int8_t* row = in + (j * s2 + l) * s3;
        if (kind == 1) {  // out[l][m][j]
          for (int64_t m = 0; m < s3; ++m) out[(l * s3 + m) * s1 + j] = row[m];
        } else if (kind == 2) {  // out[j][m][l]
          for (int64_t m = 0; m < s3; ++m) out[(j * s3 + m) * s2 + l] = row[m];
        } else {  // out[l][j][m]
          memcpy(out + (l * s1 + j) * s3, row, static_cast<size_t>(s3));
        }
      }
  }
}

// Halves round away from zero: 2.5 splits into 2 and 0.5 and gives 3, and -2.5 gives -3. The value
// must fit an int64 before the cast, which saturate8 ensures by limiting it first.
int64_t self_attention_round(float v) {
  // Below 2^23 in magnitude v - trunc(v) is exact, so comparing that
  // fraction with one half rounds exactly as lroundf does, without the
  // library call that otherwise dominates small problems.
  const int64_t whole = static_cast<int64_t>(v);
  const float fraction = v - static_cast<float>(whole);
  return whole + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
}

namespace {

int8_t saturate8(float v, int64_t zero_point) {
  // Rounding a value far outside the int8 range, or a non-finite one, has no
  // defined result: held to a range the final clamp decides first.
  if (!(v >= -1024.0f)) v = -1024.0f;
  if (v > 1024.0f) v = 1024.0f;
  // The zero point is added after rounding and in 64 bits, so the sum cannot wrap before the
  // clamp: 100.6 with zero point 30 becomes 101 + 30 = 131 and is stored as 127.
  const int64_t code = self_attention_round(v) + zero_point;
  return static_cast<int8_t>(code < -128 ? -128 : (code > 127 ? 127 : code));
}

}  // namespace

// Multiplies the rope matrix by the source along its axis 1, for every batch entry. An output row
// draws on up to r2 source rows, so dst must not overlap src, and r2 must not exceed x1 or source
// rows of the next batch entry would be read.
void self_attention_batch_matmul_rope(int8_t* dst, int64_t zero_point, const int8_t* rope, const int8_t* src,
                                      const int32_t out_shape[3], float scale_a, float scale_b, float rope_scale,
                                      const int32_t rope_shape[3], const int32_t /*src_shape*/[3],
                                      int64_t src_zero_point) {
  const int64_t x0 = out_shape[0], x1 = out_shape[1], x2 = out_shape[2];
  const int64_t r1 = rope_shape[1], r2 = rope_shape[2];
  constexpr int32_t kBlock = 256;
  // Columns are handled in blocks of 256, so the sums fit a fixed stack array whatever the width,
  // and 64-bit sums leave ample room for long rotations.
  int64_t acc[kBlock];
  for (int64_t i = 0; i < x0; ++i)
    for (int64_t j = 0; j < x1; ++j) {
      // The matrix is addressed with its own row count r1, which may be larger than x1; the extra
      // rows are not read.
      const int8_t* r = rope + (i * r1 + j) * r2;
      for (int64_t l0 = 0; l0 < x2; l0 += kBlock) {
        const int64_t ln = x2 - l0 < kBlock ? x2 - l0 : kBlock;
        for (int64_t l = 0; l < ln; ++l) acc[l] = 0;
        for (int64_t n = 0; n < r2; ++n) {
          const int64_t rv = r[n];
          // A zero entry contributes nothing, so the whole pass over its source row is skipped.
          if (rv == 0) continue;
          const int8_t* x = src + (i * x1 + n) * x2 + l0;
          for (int64_t l = 0; l < ln; ++l) acc[l] += (x[l] - src_zero_point) * rv;
        }
        int8_t* out = dst + (i * x1 + j) * x2 + l0;
        for (int64_t l = 0; l < ln; ++l)
          out[l] = saturate8(((static_cast<float>(acc[l]) * rope_scale) * scale_b) / scale_a, zero_point);
      }
    }
}

namespace {

// This is the smallest tile budget. Create plans against it when the host's int buffer is not
// larger, the run places the work area in it, and the size query adds it to the request, so the
// three must agree.
constexpr int64_t kReserve = KAVRO_ATTENTION_RESERVE_BYTES;

#define KAVRO_TEXT_ATTENTION_SHAPE "Invalid attention shape."
#define KAVRO_TEXT_ATTENTION_SHARED "shared memory buffer size too small."
#define KAVRO_TEXT_ATTENTION_L2 "L2 required for flash attention."
#define KAVRO_TEXT_ATTENTION_NULL "Tensor must bet set at self attention."
#define KAVRO_TEXT_ATTENTION_DEPTH "self attention head depths must be positive"
#define KAVRO_TEXT_ATTENTION_HEADS "self attention query, key and value shapes do not match the head depths"
#define KAVRO_TEXT_ATTENTION_SPLIT "self attention query or key does not split into heads of its depth"
#define KAVRO_TEXT_ATTENTION_VALUE "self attention value holds fewer elements than batch x keys x depth"
#define KAVRO_TEXT_ATTENTION_ROPE "self attention rope matrix does not fit the rotated tensor"
#define KAVRO_TEXT_ATTENTION_MASK "self attention mask does not match the score shape"
#define KAVRO_TEXT_ATTENTION_QUANT "self attention tensor has no quantization parameter"
#define KAVRO_TEXT_ATTENTION_SCALE "self attention scales give no usable score shift"

// Product of the first four dimensions (1 past the rank, 0 for a negative
// one): the bytes of a tensor's region in the shared scratch.
int64_t firstFour(const kavro_tensor* t) {
  if (!t) return 0;
  int64_t n = 1;
  for (int32_t i = 0; i < 4; ++i) {
    const int64_t d = dimAt(t->shape, t->rank, i);
    if (d < 0) return 0;
    n = mulSat(n, d);
  }
  return n;
}

// Elements of a tensor by its shape.
int64_t elementCount(const kavro_tensor* t) {
  if (!t) return 0;
  int64_t n = 1;
  for (int32_t i = 0; i < t->rank && i < KAVRO_MAX_RANK; ++i) {
    if (t->shape[i] < 0) return 0;
    n = mulSat(n, t->shape[i]);
  }
  return n;
}

bool hasQuantization(const kavro_tensor* t) { return t && t->quantization_count >= 1 && t->quantization; }

struct Geometry {
  int32_t query_view[4], key_view[4], score[3], output[3], query3[3], key3[3], probability[3], value3[3];
  // Short forms for the run: G batch-head slices, Sq query rows, D head depth, Sk key rows and Dv
  // value depth.
  int64_t G, Sq, D, Sk, Dv;
};

void geometryOf(Geometry* g, const kavro_tensor* t2, const kavro_tensor* t3, const kavro_tensor* t4, int32_t depth1,
                int32_t depth2, int32_t id) {
  // A null tensor is passed on as rank 1 with a single zero dimension, so shape inference reads a
  // real array and needs no null tests.
  static const int32_t kNone[KAVRO_MAX_RANK] = {0, 0, 0, 0, 0, 0};
  kavroTFLite_self_attention_shape_inference(g->query_view, g->key_view, g->score, g->output, g->query3, g->key3,
                                             g->probability, g->value3, depth1, depth2, id,
                                             t2 ? t2->shape : kNone, t2 ? t2->rank : 1, t3 ? t3->shape : kNone,
                                             t3 ? t3->rank : 1, t4 ? t4->shape : kNone, t4 ? t4->rank : 1);
  g->G = g->query3[0];
  g->Sq = g->query3[1];
  g->D = g->query3[2];
  g->Sk = g->key3[2];
  g->Dv = g->value3[2];
}

// How a mask row is found for a query row: one row for all, or one per row.
struct MaskGeometry {
  bool broadcast;
  int64_t stride;
};

// The stride counts mask elements, not bytes. A [10, 50] mask has stride 50 and one row per query
// row, while [1, 50] or a rank 1 mask of 50 serves all rows with row 0. Shapes are not validated
// here; checkShapes compares the result with the score shape.
MaskGeometry maskGeometryOf(const kavro_tensor* t6) {
  MaskGeometry m{true, 0};
  if (t6->rank == 4) {
    m.broadcast = t6->shape[2] == 1;
    m.stride = t6->shape[3];
  } else if (t6->rank == 1) {
    m.stride = t6->shape[0];
  } else {
    m.broadcast = t6->shape[0] == 1;
    m.stride = t6->rank >= 2 ? t6->shape[1] : 0;
  }
  return m;
}

// The rope matrix must cover the rotated tensor X [x0, x1, x2]: r0 >= x0,
// r1 >= x1 and r2 <= x1 (the rotation sums over X's axis 1).
bool ropeFits(const kavro_tensor* rope, const kavro_tensor* x) {
  if (!rope || !x || rope->rank != 3) return false;
  const int64_t r0 = rope->shape[0], r1 = rope->shape[1], r2 = rope->shape[2];
  const int64_t x0 = dimAt(x->shape, x->rank, 0), x1 = dimAt(x->shape, x->rank, 1), x2 = dimAt(x->shape, x->rank, 2);
  if (r0 < 0 || r1 < 0 || r2 < 0 || x0 < 0 || x1 < 0 || x2 < 0) return false;
  // The rotation writes x0 * x1 * x2 bytes into a scratch region sized by firstFour, so the
  // product must not exceed that size. It can do so when the fourth dimension is 0.
  return r0 >= x0 && r1 >= x1 && r2 <= x1 && mulSat(mulSat(x0, x1), x2) <= firstFour(x);
}

// Shapes from the model are untrusted: every view must agree with the head
// depths and with the other tensors before anything indexes with them.
int32_t checkShapes(kavro_instance* instance, const Geometry& g, const kavro_tensor* t1, const kavro_tensor* t2,
                    const kavro_tensor* t3, const kavro_tensor* t4, const kavro_tensor* t5, const kavro_tensor* t6,
                    int32_t depth1, int32_t depth2, int32_t id) {
  const auto fail = [&](const char* text) {
    kavroTFLite_setError(instance, "%s", text);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  };
  if (depth1 < 1 || depth2 < 1) return fail(KAVRO_TEXT_ATTENTION_DEPTH);
  // The output holds exactly what the views compute.
  if (mulSat(mulSat(g.G, g.Sq), g.Dv) != elementCount(t1)) {
    // Views that shape inference left at zero multiply to 0, so an unknown id or an unusable shape
    // with a non-empty output ends here as well.
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ATTENTION_SHAPE);
    return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
  }
  // Nothing to compute, or no sequence (which no tile plan covers).
  if (g.G < 1 || g.Sq < 1 || g.Sk < 1) return 0;
  // Both operands must have the requested head depth, the value must have depth2, and batch-heads
  // and key rows must agree across the tensors. The tile loops index all operands with these
  // shared numbers.
  if (g.D != depth1 || g.key3[1] != depth1 || g.Dv != depth2 || g.key3[0] != g.G || g.value3[0] != g.G ||
      g.value3[1] != g.Sk)
    return fail(KAVRO_TEXT_ATTENTION_HEADS);
  // The views must be the tensors' own elements, split without a remainder.
  const int64_t q_view = mulSat(mulSat(g.G, g.Sq), g.D), k_view = mulSat(mulSat(g.G, g.D), g.Sk);
  // This catches the remainder dropped by the head split: [1, 10, 70] with depth 16 yields 4
  // heads, whose view covers 640 elements of 700, and is refused.
  if (q_view != firstFour(t2) || k_view != firstFour(t3)) return fail(KAVRO_TEXT_ATTENTION_SPLIT);
  // The value may be larger than needed, since the run reads only its first G * Sk * Dv elements.
  if (elementCount(t4) < mulSat(mulSat(g.G, g.Sk), g.Dv)) return fail(KAVRO_TEXT_ATTENTION_VALUE);
  if (hasRope(id)) {
    if (!ropeFits(t5, t2)) return fail(KAVRO_TEXT_ATTENTION_ROPE);
    if (kavroTFLite_self_attention_has_rope1_2(id) && !ropeFits(t5, t3)) return fail(KAVRO_TEXT_ATTENTION_ROPE);
  }
  if (kavroTFLite_self_attention_has_attn_mask(id)) {
    if (!t6 || t6->rank < 1 || t6->rank > 4 || negativeDim(t6->shape, t6->rank))
      return fail(KAVRO_TEXT_ATTENTION_MASK);
    const MaskGeometry m = maskGeometryOf(t6);
    const int64_t rows = t6->rank == 4 ? t6->shape[2] : (t6->rank == 2 ? t6->shape[0] : 1);
    // One mask serves every batch-head slice.
    const bool one_slice = t6->rank != 4 || static_cast<int64_t>(t6->shape[0]) * t6->shape[1] == 1;
    // Rank 3 is refused because maskGeometryOf would treat its first two axes as rows and columns.
    // Columns must equal the key rows exactly; only the row axis may be 1 and broadcast.
    if (t6->rank == 3 || !one_slice || m.stride != g.Sk || (rows != 1 && rows != g.Sq))
      return fail(KAVRO_TEXT_ATTENTION_MASK);
  }
  return 0;
}

// Scales the computation reads; only checked for int8 tensors, since other
// types are refused with their own texts.
int32_t checkQuantization(kavro_instance* instance, const kavro_tensor* t1, const kavro_tensor* t2,
                          const kavro_tensor* t3, const kavro_tensor* t4, const kavro_tensor* t5,
                          const kavro_tensor* t7, int32_t id) {
  const kavro_tensor* const all[4] = {t1, t2, t3, t4};
  bool ok = true;
  for (const kavro_tensor* t : all) ok = ok && (t->type != KAVRO_TYPE_INT8 || hasQuantization(t));
  if (kavroTFLite_self_attention_int8_mode(id)) ok = ok && hasQuantization(t7);
  // A float rope needs no scale of its own, because the run converts it to int8 with a fixed scale
  // of 1/127.
  if (hasRope(id) && t5 && t5->type == KAVRO_TYPE_INT8) ok = ok && hasQuantization(t5);
  if (ok) return 0;
  kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ATTENTION_QUANT);
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}

bool allInt8(const kavro_tensor* t1, const kavro_tensor* t2, const kavro_tensor* t3, const kavro_tensor* t4) {
  return t1->type == KAVRO_TYPE_INT8 && t2->type == KAVRO_TYPE_INT8 && t3->type == KAVRO_TYPE_INT8 &&
         t4->type == KAVRO_TYPE_INT8;
}

// Types, quantization counts and ranks of the operands, as the run checks
// them; `output_int8` adds the output's own type (the run checks it after
// the data pointers).
int32_t checkTypes(kavro_instance* instance, const kavro_tensor* t1, const kavro_tensor* t2, const kavro_tensor* t3,
                   const kavro_tensor* t4, const kavro_tensor* t5, const kavro_tensor* t6, int32_t id,
                   bool output_int8) {
  const auto fail = [&](const char* text) {
    kavroTFLite_setError(instance, "%s", text);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  };
  if (t2->type != t1->type || t3->type != t1->type || t4->type != t1->type) return fail(KAVRO_TEXT_DATATYPE_MISMATCH);
  // The computation reads only the first quantization entry, so per-channel parameters cannot be
  // honoured and are refused.
  if (t1->quantization_count > 1 || t2->quantization_count > 1 || t3->quantization_count > 1 ||
      t4->quantization_count > 1)
    return fail(KAVRO_TEXT_MULTIPLE_QUANTIZE);
  if (hasRope(id)) {
    if (kavroTFLite_self_attention_int8_mode(id)) {
      if (!t5 || (t5->type != KAVRO_TYPE_FLOAT32 && t5->type != KAVRO_TYPE_INT8))
        return fail("Unexpected DataType(float32 or int8 - input4).");
    } else if (!t5 || t5->type != KAVRO_TYPE_FLOAT32) {
      return fail("Unexpected DataType(float32 - input4).");
    }
    if (t5->rank != 3) return fail(KAVRO_TEXT_UNEXPECTED_DIM);
  }
  if (kavroTFLite_self_attention_has_attn_mask(id)) {
    if (id == 12) {
      if (!t6 || t6->type != KAVRO_TYPE_BOOL) return fail("Unexpected DataType(bool - input5).");
      if (t6->rank != 4) return fail(KAVRO_TEXT_UNEXPECTED_DIM);
    } else {
      if (!t6 || t6->type != KAVRO_TYPE_FLOAT32) return fail("Unexpected DataType(float32 - input5).");
      if (t6->rank != (id == 8 ? 1 : 2)) return fail(KAVRO_TEXT_UNEXPECTED_DIM);
    }
  }
  // The inputs were already required to match the output's type, so testing the output alone
  // establishes that all four tensors are int8.
  if (output_int8 && t1->type != KAVRO_TYPE_INT8) return fail(KAVRO_TEXT_UNEXPECTED_DATATYPE);
  return 0;
}

}  // namespace

// Rebuilds the geometry itself, so create, run and prepare-time checks can call it independently.
// Quantization is looked at only once the shapes pass. Empty batches or sequences can pass too, so
// callers must treat them separately before tiling.
int32_t kavroTFLite_selfAttentionCheckShapes(kavro_instance* instance, const kavro_tensor* t1, const kavro_tensor* t2,
                                             const kavro_tensor* t3, const kavro_tensor* t4, const kavro_tensor* t5,
                                             const kavro_tensor* t6, const kavro_tensor* t7, int32_t depth1,
                                             int32_t depth2, int32_t id) {
  Geometry g;
  geometryOf(&g, t2, t3, t4, depth1, depth2, id);
  int32_t status = checkShapes(instance, g, t1, t2, t3, t4, t5, t6, depth1, depth2, id);
  if (status == 0) status = checkQuantization(instance, t1, t2, t3, t4, t5, t7, id);
  return status;
}

// Reads quantization entries without testing them, so kavroTFLite_selfAttentionCheckShapes has to
// succeed first for int8 tensors.
int32_t kavroTFLite_selfAttentionCheckValues(kavro_instance* instance, const kavro_tensor* t1, const kavro_tensor* t2,
                                             const kavro_tensor* t3, const kavro_tensor* t4, const kavro_tensor* t5,
                                             const kavro_tensor* t7, float scale1, float scale2, int32_t depth,
                                             int32_t id) {
  // The rotation multiplies by the raw rope codes and subtracts no offset from them, so any other
  // zero point would give wrong sums.
  if (hasRope(id) && t5 && t5->type == KAVRO_TYPE_INT8 && t5->quantization[0].zero_point != 0) {
    kavroTFLite_setError(instance, "rope zero point must be 0");
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  // In the int8 mode the query tile is copied byte for byte without subtracting a zero point,
  // which is correct only when that zero point is 0.
  if (kavroTFLite_self_attention_int8_mode(id) && t2->quantization[0].zero_point != 0) {
    kavroTFLite_setError(instance, "query zero_point must be 0\n");
    return KAVRO_TFLITE_STATUS_OTHER_ERROR;
  }
  if (kavroTFLite_self_attention_int8_mode(id) && t3->quantization[0].zero_point != 0) {
    kavroTFLite_setError(instance, "key zero_point must be 0\n");
    return KAVRO_TFLITE_STATUS_OTHER_ERROR;
  }
  float S = 0.0f, value_ratio = 0.0f;
  int32_t shift = 0;
  // This is a trial run of the estimate: its results are discarded, and a failure is turned into
  // an error text. The layer code can then repeat the call without testing it.
  if (kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &value_ratio, &shift, t1, t2, t3, scale1, scale2, t4, t7, id,
                                                     depth)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ATTENTION_SCALE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

// Applies the run's operand checks without needing data pointers. It also refuses empty sequences,
// as create does for lack of a tile plan, although kavroTFLite_selfAttentionCheckShapes lets them
// pass.
int32_t kavroTFLite_selfAttentionCheckOperands(kavro_instance* instance, const kavro_tensor* t1,
                                               const kavro_tensor* t2, const kavro_tensor* t3, const kavro_tensor* t4,
                                               const kavro_tensor* t5, const kavro_tensor* t6, const kavro_tensor* t7,
                                               float scale1, float scale2, int32_t depth1, int32_t depth2,
                                               int32_t id) {
  if (!t1 || !t2 || !t3 || !t4) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (int32_t status = checkTypes(instance, t1, t2, t3, t4, t5, t6, id, true)) return status;
  if (int32_t status = kavroTFLite_selfAttentionCheckShapes(instance, t1, t2, t3, t4, t5, t6, t7, depth1, depth2, id))
    return status;
  Geometry g;
  geometryOf(&g, t2, t3, t4, depth1, depth2, id);
  // No tile plan covers an empty sequence.
  if (g.G < 1 || g.Sq < 1 || g.Sk < 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ATTENTION_L2);
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  }
  return kavroTFLite_selfAttentionCheckValues(instance, t1, t2, t3, t4, t5, t7, scale1, scale2,
                                              static_cast<int32_t>(g.D), id);
}

namespace {

// Float softmax of one row (int16 scores), online across key tiles.
void softmaxFloatRow(const kavro_instance* instance, const int16_t* score, int32_t n, int32_t shift, float S,
                     const float* mask, float* column, float* row_max, float* row_sum, float* row_factor,
                     int16_t* probability) {
  // The carried state is the maximum m so far and l, the sum of exp(x - m) over the earlier key
  // tiles. Keeping weights relative to the maximum avoids overflow in exp.
  const float m = *row_max, l = *row_sum;
  // int16 scores times a power of two in [2^-30, 2^30]: exact in float.
  const float unit = ldexpf(1.0f, shift);
  const float top = kavroTFLite_attentionScoreColumns(instance, score, n, unit, S, mask, column, m);
  // The sum is taken in column order, one exp at a time.
  float sum = 0.0f;
  for (int32_t c = 0; c < n; ++c) {
    column[c] = static_cast<float>(exp(static_cast<double>(column[c] - top)));
    sum += column[c];
  }
  // h converts the old sum to the new maximum. If one earlier score of 2 gave l = 1 and the tile
  // adds a single 3 with top 3, then h = 0.368, next = 1.368 and the factor for the old output is
  // 0.269, its exact softmax weight.
  const float h = static_cast<float>(exp(static_cast<double>(m - top)));
  const float next = l * h + sum;
  // A row whose every column so far is masked has no weight yet: nothing is
  // added and the (empty) running output is kept as it is.
  const bool weighted = next > 0.0f;
  *row_factor = weighted ? (l / next) * h : 1.0f;
  *row_sum = next;
  *row_max = top;
  // In the run, probability and score are the same memory. That works because the scores have been
  // taken into column before this point.
  if (weighted)
    kavroTFLite_attentionProbabilities(instance, column, n, next, probability);
  else
    memset(probability, 0, static_cast<size_t>(n) * sizeof probability[0]);
}

// Table softmax of one row (int8 scores): weights exp(-(M - x) unit) in Q15.
void softmaxTableRow(const kavro_instance* instance, const int8_t* score, int32_t n, const uint8_t* mask,
                     const int32_t* table, int32_t* column, float* row_max, float* row_sum, float* row_factor,
                     int16_t* probability) {
  // The running maximum is kept in a float slot shared with the other softmax, but it holds a
  // whole number from -128 to 127 and converts back exactly.
  const int32_t m_old = static_cast<int32_t>(*row_max);
  int32_t top = m_old;
  for (int32_t c = 0; c < n; ++c) {
    // A masked column counts as the lowest code, so it cannot raise the maximum.
    const int32_t x = mask && !mask[c] ? -128 : score[c];
    if (x > top) top = x;
  }
  int64_t sum = 0;
  for (int32_t c = 0; c < n; ++c) {
    // The mask must be tested before the lookup: a masked score can lie above top, and the index
    // would then be negative. For the other columns the difference is between 0 and 255.
    const int32_t w = mask && !mask[c] ? 0 : table[top - score[c]];
    column[c] = w;
    sum += w;
  }
  const float e = static_cast<float>(table[top - m_old]) * (1.0f / 32768.0f);
  const float l = *row_sum;
  // The carried sum is moved to the new maximum and truncated to a whole Q15 number. With l =
  // 32768, a decay entry of 12054 and a new sum of 32768, next is 44822 and the old output is
  // scaled by 12054 / 44822 = 0.269.
  const float next = static_cast<float>(sum + static_cast<int64_t>(l * e));
  const bool weighted = next > 0.0f;
  *row_factor = weighted ? (l / next) * e : 1.0f;
  *row_sum = next;
  *row_max = static_cast<float>(top);
  // With all columns masked so far the sum is 0; an inverse of 0 avoids the division, and the
  // weights in column are 0 as well.
  const float inverse = weighted ? 1.0f / next : 0.0f;
  kavroTFLite_attentionTableProbabilities(instance, column, n, inverse, probability);
}

uint8_t* align64(uint8_t* p) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~static_cast<uintptr_t>(63));
}

}  // namespace

// Expects checkTypes and the data pointer tests to have passed already. All refusals happen before
// the scratch or the output is written, so a failed call leaves both untouched.
int32_t kavroTFLite_selfAttention_LayerInt8(kavro_instance* instance, int8_t* output_data, const kavro_tensor* t1,
                                            const int8_t* query_data, const kavro_tensor* t2, const int8_t* key_data,
                                            const kavro_tensor* t3, float scale1, float scale2,
                                            const int8_t* value_data, const kavro_tensor* t4, const void* rope_data,
                                            const kavro_tensor* t5, const void* mask_data, const kavro_tensor* t6,
                                            const kavro_tensor* t7, const void* local_data, int32_t depth1,
                                            int32_t depth2, int32_t id) {
  const kavro_attention_local* local = static_cast<const kavro_attention_local*>(local_data);
  const bool int8_mode = kavroTFLite_self_attention_int8_mode(id);
  const bool rope = hasRope(id), rope_key = kavroTFLite_self_attention_has_rope1_2(id);
  const bool has_mask = kavroTFLite_self_attention_has_attn_mask(id);

  // 1. Shapes.
  Geometry g;
  geometryOf(&g, t2, t3, t4, depth1, depth2, id);
  if (int32_t status = kavroTFLite_selfAttentionCheckShapes(instance, t1, t2, t3, t4, t5, t6, t7, depth1, depth2, id))
    return status;
  // An empty batch or sequence is a success here, with nothing written.
  if (g.G < 1 || g.Sq < 1 || g.Sk < 1) return 0;

  // 2. Regions of the shared scratch.
  const int64_t q_bytes = firstFour(t2), k_bytes = firstFour(t3), r_bytes = rope ? firstFour(t5) : 0;
  // The regions follow one another: query, key, rope matrix, rotated query, rotated key. With 640
  // bytes each for query and key and 100 for the rope, id 4 needs 2660.
  // kavroTFLite_selfAttentionLayerGetSharedMemorySize must count the same parts.
  const int64_t regions = q_bytes + k_bytes + (rope ? r_bytes + q_bytes : 0) + (rope_key ? k_bytes : 0);

  // 3, 7. Checks made before anything is written: the zero points and the
  // scales (the shift is fixed by the quantization, so it is the one the exp
  // table was built with), then the scratch.
  if (int32_t status = kavroTFLite_selfAttentionCheckValues(instance, t1, t2, t3, t4, t5, t7, scale1, scale2,
                                                            static_cast<int32_t>(g.D), id))
    return status;
  const bool rope_int8 = rope && t5->type == KAVRO_TYPE_INT8;
  const auto too_small = [&]() {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ATTENTION_SHARED);
    return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
  };
  if (!instance->shared_memory || instance->shared_memory_size < regions + kReserve) return too_small();
  const int64_t zp_q = t2->quantization[0].zero_point, zp_k = t3->quantization[0].zero_point;
  const int64_t zp_v = t4->quantization[0].zero_point, zp_o = t1->quantization[0].zero_point;
  float S = 0.0f, value_ratio = 0.0f;
  int32_t shift = 0, softmax_shift = 0, value_shift = 0;
  // The status is not tested because kavroTFLite_selfAttentionCheckValues has just made the same
  // call with the same arguments.
  kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &value_ratio, &shift, t1, t2, t3, scale1, scale2, t4, t7, id,
                                                 static_cast<int32_t>(g.D));
  kavroTFLite_selfAttentionEstimateSoftmaxScaleShift(&softmax_shift, &value_shift);

  // The plan of create must still describe these shapes and fit the work
  // area: the host's int scratch when it is large enough, else the reserve.
  const kavro_attention_tile_plan& plan = local->plan;
  const int32_t tq = plan.query_tile, tk = plan.key_tile;
  uint8_t* const shared = instance->shared_memory;
  uint8_t* work = nullptr;
  // This mirrors the budget choice of create. If the int buffer has shrunk below the plan's size,
  // work stays null and the call is refused below; it does not fall back to the reserve.
  if (instance->int_buffer && instance->int_buffer_usable >= kReserve) {
    if (plan.total_bytes <= instance->int_buffer_usable) work = instance->int_buffer;
  } else {
    // The reserve starts where the regions end, at any byte; its 454337
    // bytes hold a plan of at most 454272 (a multiple of 128) from the next
    // 64-byte boundary.
    work = align64(shared + regions);
    if (work + plan.total_bytes > shared + regions + kReserve) work = nullptr;
  }
  // A plan left at zero by a failed create is caught by the tile tests, and the depth tests catch
  // a plan made for other operands. Using such a plan would put the buffer strides out of step
  // with the data.
  if (tq < 1 || tk < 1 || plan.query_depth != depth1 || plan.value_depth != depth2 || plan.output_depth != g.Dv ||
      !work) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ATTENTION_L2);
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  }
  // 8. With the provider's integer GEMMs the products are staged after the
  // reserve; the blocked products below keep their sums in registers, but
  // the scratch must be as large as that staging needs.
  if (kavroTFLite_blasHasIntegerGemm()) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(shared + regions + kReserve) + 31) & ~uintptr_t{31};
    const uint64_t need = (start - reinterpret_cast<uintptr_t>(shared)) + static_cast<uint64_t>(plan.product_bytes) +
                          static_cast<uint64_t>(plan.query16_bytes) + static_cast<uint64_t>(plan.key16_bytes);
    if (need > static_cast<uint64_t>(instance->shared_memory_size)) return too_small();
  }

  // 4. Rope: the int8 matrix, then the rotated query (and key).
  int8_t* const q_region = reinterpret_cast<int8_t*>(shared);
  int8_t* const k_region = q_region + q_bytes;
  // Without a rope the transpositions read the tensors directly; with one, these pointers move to
  // the rotated copies.
  const int8_t* q_source = query_data;
  const int8_t* k_source = key_data;
  if (rope) {
    int8_t* const r_region = k_region + k_bytes;
    int8_t* const rq_region = r_region + r_bytes;
    int8_t* const rk_region = rq_region + q_bytes;
    float rope_scale = 1.0f / 127.0f;
    if (rope_int8) {
      memcpy(r_region, rope_data, static_cast<size_t>(r_bytes));
      rope_scale = t5->quantization[0].scale;
    } else {
      const float* f = static_cast<const float*>(rope_data);
      for (int64_t i = 0; i < r_bytes; ++i) {
        // The matrix is stored as int8 at scale 1/127, truncating toward zero: 0.5 becomes 63.5
        // and then 63.
        float v = f[i] * 127.0f;
        if (!(v >= -127.0f)) v = -127.0f;  // NaN as well
        if (v > 127.0f) v = 127.0f;
        r_region[i] = static_cast<int8_t>(v);
      }
    }
    const int32_t rope_shape[3] = {t5->shape[0], t5->shape[1], t5->shape[2]};
    const auto rotate = [&](int8_t* dst, const int8_t* src, const kavro_tensor* x) {
      const int32_t xs[3] = {static_cast<int32_t>(dimAt(x->shape, x->rank, 0)),
                             static_cast<int32_t>(dimAt(x->shape, x->rank, 1)),
                             static_cast<int32_t>(dimAt(x->shape, x->rank, 2))};
      const float sx = x->quantization[0].scale;
      const int64_t zx = x->quantization[0].zero_point;
      // Input and output share one scale and zero point, so the rotated copy can be used with the
      // tensor's original quantization.
      self_attention_batch_matmul_rope(dst, zx, r_region, src, xs, sx, sx, rope_scale, rope_shape, xs, zx);
    };
    rotate(rq_region, query_data, t2);
    q_source = rq_region;
    if (rope_key) {
      rotate(rk_region, key_data, t3);
      k_source = rk_region;
    }
  }

  // 5, 6. Query as [G, S_q, D] and key as [G, D, S_k].
  const bool split_heads = id == 2 || id == 3 || id == 7 || id == 8;
  const int32_t* qv = g.query_view;
  const int32_t* kv = g.key_view;
  if (split_heads) {
    const int32_t src[4] = {qv[0], qv[2], qv[1], qv[3]};
    self_attention_transpose(q_region, qv, q_source, src, 3);
    // The key view is [batch, heads, depth, rows]; this puts its sizes back into tensor order,
    // [batch, rows, heads, depth]. Kind 1 then makes every depth index a contiguous row of keys,
    // as the score product expects.
    const int32_t ksrc[4] = {kv[0], kv[3], kv[1], kv[2]};
    self_attention_transpose(k_region, kv, k_source, ksrc, 1);
  } else {
    memcpy(q_region, q_source, static_cast<size_t>(g.G * g.Sq * g.D));
    const int32_t ksrc[4] = {kv[0], kv[1], kv[3], kv[2]};
    self_attention_transpose(k_region, kv, k_source, ksrc, 2);
  }

  // Mask rows.
  MaskGeometry mask{true, 0};
  if (has_mask) mask = maskGeometryOf(t6);

  // 8, 9. Tiles.
  kavro_attention_buffers b;
  kavroTFLite_self_attention_allocate_buffer(&b, work, &plan);
  const int32_t D = static_cast<int32_t>(g.D), Dv = static_cast<int32_t>(g.Dv);
  const int64_t Sq = g.Sq, Sk = g.Sk;
  // Adding half of 2^shift before the shift rounds to nearest: shift 6 adds 32. A shift of 0 or
  // below discards no bits and needs no term.
  const int32_t score_round = shift > 0 ? 1 << (shift - 1) : 0;
  // The int8 scores start halfway into the score block. Row r of the int16 probabilities ends at
  // byte 2 * (r + 1) * tk, and the scores of row r + 1 begin at (tq + r + 1) * tk, so ascending
  // rows do not overwrite scores that are still needed.
  int8_t* const score8 = reinterpret_cast<int8_t*>(b.score) + static_cast<int64_t>(tq) * tk;
  // Divides out the 7 fraction bits left after the value product. A probability of 16384 on a
  // value of 50 gives 819200, then 6400 after the shift by 7, and 6400 / 128 = 50 times the scale
  // ratio.
  const float out_scale = value_ratio / static_cast<float>(1 << (softmax_shift - value_shift));
  for (int64_t gi = 0; gi < g.G; ++gi) {
    const int8_t* q_slice = q_region + gi * Sq * D;
    const int8_t* k_slice = k_region + gi * D * Sk;
    const int8_t* v_slice = value_data + gi * Sk * Dv;
    for (int64_t q0 = 0; q0 < Sq; q0 += tq) {
      const int32_t rows = static_cast<int32_t>(Sq - q0 < tq ? Sq - q0 : tq);
      for (int32_t r = 0; r < rows; ++r) {
        // The start value is the lowest the mode can represent, so the first key tile sets the
        // maximum. Together with a sum of 0, it gives the empty output no weight.
        b.row_max[r] = int8_mode ? -128.0f : -3.4028235e38f;
        b.row_sum[r] = 0.0f;
      }
      memset(b.accumulator, 0, static_cast<size_t>(rows) * Dv * sizeof(int16_t));
      // Query tile: int8 rows in the int8 mode (zero point 0), else Q - zp.
      const int8_t* q_rows = q_slice + q0 * D;
      int8_t* const query8 = static_cast<int8_t*>(b.query);
      int16_t* const query16 = static_cast<int16_t*>(b.query);
      if (int8_mode) {
        memcpy(query8, q_rows, static_cast<size_t>(rows) * D);
      } else {
        // Subtracting the zero point can give values from -255 to 255, which is why this tile is
        // int16.
        for (int64_t i = 0; i < static_cast<int64_t>(rows) * D; ++i)
          query16[i] = static_cast<int16_t>(q_rows[i] - zp_q);
      }
      // Key tiles cannot be processed independently: each step uses the maximum, sum and output
      // left by the one before. Within a step the order is scores, softmax, value product,
      // accumulation.
      for (int64_t k0 = 0; k0 < Sk; k0 += tk) {
        // The last tile takes the rest: 50 keys in tiles of 16 make 16, 16, 16 and 2.
        const int32_t n = static_cast<int32_t>(Sk - k0 < tk ? Sk - k0 : tk);
        // Key tile: D rows of n columns, K - zp.
        for (int32_t d = 0; d < D; ++d) {
          // Source rows are Sk apart and tile rows tk apart, so a tile is a column range cut out
          // of the whole key slice.
          const int8_t* src = k_slice + static_cast<int64_t>(d) * Sk + k0;
          int16_t* dst = b.key + static_cast<int64_t>(d) * tk;
          for (int32_t c = 0; c < n; ++c) dst[c] = static_cast<int16_t>(src[c] - zp_k);
        }
        // Scores, then the online softmax row by row.
        if (int8_mode)
          self_attention_matmul_s16(instance, rows, n, D, nullptr, query8, D, b.key, tk, score8, tk, score_round,
                                    shift, 2);
        else
          self_attention_matmul_s16(instance, rows, n, D, query16, nullptr, D, b.key, tk, b.score, tk, score_round,
                                    shift, 0);
        for (int32_t r = 0; r < rows; ++r) {
          // The row is counted within the slice and does not involve gi, so all batch-head slices
          // share the same mask rows. k0 then selects the columns of the current key tile.
          const int64_t mask_row = mask.broadcast ? 0 : (q0 + r) * mask.stride;
          int16_t* probability = b.score + static_cast<int64_t>(r) * tk;
          if (int8_mode) {
            const uint8_t* m = has_mask ? static_cast<const uint8_t*>(mask_data) + mask_row + k0 : nullptr;
            softmaxTableRow(instance, score8 + static_cast<int64_t>(r) * tk, n, m, local->exp_table,
                            static_cast<int32_t*>(b.column), b.row_max + r, b.row_sum + r, b.row_factor + r,
                            probability);
          } else {
            const float* m = has_mask ? static_cast<const float*>(mask_data) + mask_row + k0 : nullptr;
            softmaxFloatRow(instance, probability, n, shift, S, m, static_cast<float*>(b.column), b.row_max + r,
                            b.row_sum + r, b.row_factor + r, probability);
          }
        }
        // Value tile: n rows of V - zp (the key tile's memory).
        const int8_t* v_rows = v_slice + k0 * Dv;
        // This overwrites the key tile, so it must stay after the score product; the next pass
        // refills the block with its own keys.
        for (int64_t i = 0; i < static_cast<int64_t>(n) * Dv; ++i)
          b.value[i] = static_cast<int16_t>(v_rows[i] - zp_v);
        // Partial product in units of the value scale / 2^7, then the
        // running output rescaled by the softmax's factors.
        self_attention_matmul_s16(instance, rows, Dv, n, b.score, nullptr, tk, b.value, Dv, b.partial, Dv, 64,
                                  value_shift, 0);
        // The factors must be those the softmax has just produced for this key tile, since they
        // bring the earlier output to the new sum before the partial product joins it.
        self_attention_accumulate(instance, rows, Dv, b.accumulator, Dv, b.partial, Dv, b.row_factor);
      }
      // The output is written once per query tile, after the last key tile, because until then the
      // accumulated rows are weighted for a part of the keys only.
      int8_t* out = output_data + (gi * Sq + q0) * Dv;
      for (int64_t i = 0; i < static_cast<int64_t>(rows) * Dv; ++i)
        out[i] = saturate8(static_cast<float>(b.accumulator[i]) * out_scale, zp_o);
    }
  }
  return 0;
}

// Allocates the local data and fills in what the run cannot change: the exp table and the tile
// plan. With process_info the chosen tile sizes are also recorded, so a restored context can skip
// the search.
int32_t kavroTFLite_selfAttentionLayerCreate(kavro_instance* instance, kavro_tensor* t1, kavro_tensor* t2,
                                             kavro_tensor* t3, kavro_tensor* t4, kavro_tensor* t5, float scale1,
                                             float scale2, kavro_tensor* t6, kavro_tensor* t7, int32_t depth1,
                                             int32_t depth2, int32_t id, void** local_data, int32_t* local_size,
                                             kavro_process_info* process_info) {
  if (!instance || !t1 || !t2 || !t3 || !t4 || !local_data || !local_size) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  static_assert(sizeof(kavro_attention_local) == KAVRO_ATTENTION_LOCAL_SIZE, "the local data has its published size");
  kavro_attention_local* local =
      static_cast<kavro_attention_local*>(kavroTFLite_malloc(instance, KAVRO_ATTENTION_LOCAL_SIZE));
  // The block is stored in *local_data before the checks that follow, and a refusal does not free
  // it here; kavroTFLite_selfAttentionLayerDestroy releases it after a failed create too.
  if (!local) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  *local_data = local;
  *local_size = KAVRO_ATTENTION_LOCAL_SIZE;
  // Zeroing matters for early returns: a plan with tile sizes of 0 is refused by the run.
  memset(local, 0, sizeof *local);

  Geometry g;
  geometryOf(&g, t2, t3, t4, depth1, depth2, id);
  if (int32_t status = kavroTFLite_selfAttentionCheckShapes(instance, t1, t2, t3, t4, t5, t6, t7, depth1, depth2, id))
    return status;
  // A non-int8 operator is refused below, once its tiles are known.
  if (kavroTFLite_self_attention_int8_mode(id) && allInt8(t1, t2, t3, t4)) {
    float S = 0.0f, value_ratio = 0.0f;
    int32_t shift = 0;
    if (kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &value_ratio, &shift, t1, t2, t3, scale1, scale2, t4, t7,
                                                       id, static_cast<int32_t>(g.D))) {
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ATTENTION_SCALE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
    // The table is tied to this shift and S. The run derives both again from the same scales, so
    // changing a scale after create would make table and scores disagree.
    kavroTFLite_selfAttentionExpTableGenerate(local->exp_table, shift, S);
  }

  // The larger of the host's int buffer and the reserve, matching where the run will place the
  // work area.
  const int64_t budget = instance->int_buffer_usable > kReserve ? instance->int_buffer_usable : kReserve;
  // A restored context reuses its recorded sizes instead of searching, but they must still fit the
  // present budget; otherwise the plan stays zero and create fails below.
  if (instance->context_restored == 1 && process_info)
    kavroTFLite_self_attention_flash_attention_restore_tile_size(&local->plan, depth1, depth2, g.output[2], g.score,
                                                                 budget, id, process_info->tile_sizes[0],
                                                                 process_info->tile_sizes[1]);
  else
    kavroTFLite_self_attention_flash_attention_estimate_tile_size(&local->plan, depth1, depth2, g.output[2], g.score,
                                                                  budget, id);
  if (local->plan.query_tile == 0 || local->plan.key_tile == 0) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ATTENTION_L2);
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  }
  if (process_info) {
    process_info->tile_sizes[0] = local->plan.query_tile;
    process_info->tile_sizes[1] = local->plan.key_tile;
  }
  if (t1->type != KAVRO_TYPE_INT8) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

int32_t kavroTFLite_selfAttentionLayer(kavro_instance* instance, kavro_tensor* t1, kavro_tensor* t2, kavro_tensor* t3,
                                       kavro_tensor* t4, kavro_tensor* t5, float scale1, float scale2,
                                       kavro_tensor* t6, kavro_tensor* t7, void* local_data, int32_t depth1,
                                       int32_t depth2, int32_t id, void* /*work*/, uint64_t /*work_size*/) {
  if (!instance || !t1 || !t2 || !t3 || !t4) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const auto fail = [&](const char* text, int32_t code) {
    kavroTFLite_setError(instance, "%s", text);
    return code;
  };
  // Passing false postpones the output type test until after the data pointers, so an operator
  // with missing data reports that first.
  if (int32_t status = checkTypes(instance, t1, t2, t3, t4, t5, t6, id, false)) return status;
  const bool rope = hasRope(id), mask = kavroTFLite_self_attention_has_attn_mask(id);
  // The rope matrix and the mask are read like the four operands.
  if (!t1->data || !t2->data || !t3->data || !t4->data || (rope && !t5->data) || (mask && !t6->data))
    return fail(KAVRO_TEXT_ATTENTION_NULL, KAVRO_TFLITE_STATUS_NOT_AVAILABLE);
  if (t1->type != KAVRO_TYPE_INT8)
    return fail(KAVRO_TEXT_UNEXPECTED_DATATYPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (!local_data) return fail(KAVRO_TEXT_CNN_LOCAL_DATA, KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  // Rope and mask are passed as null when the id does not use them, even if the caller supplied
  // tensors, so later code cannot pick up an unrelated operand.
  return kavroTFLite_selfAttention_LayerInt8(
      instance, static_cast<int8_t*>(t1->data), t1, static_cast<const int8_t*>(t2->data), t2,
      static_cast<const int8_t*>(t3->data), t3, scale1, scale2, static_cast<const int8_t*>(t4->data), t4,
      rope ? t5->data : nullptr, rope ? t5 : nullptr, mask ? t6->data : nullptr, mask ? t6 : nullptr, t7, local_data,
      depth1, depth2, id);
}

// Clearing the slot means that a second call hands the hook a null pointer instead of one already
// released. A null local_data is accepted and does nothing.
int32_t kavroTFLite_selfAttentionLayerDestroy(kavro_instance* instance, void** local_data, int32_t /*id*/) {
  if (!local_data) return 0;
  // The hook sees the slot's pointer even when it is null.
  if (instance && instance->free_func) instance->free_func(*local_data, instance->user_data);
  *local_data = nullptr;
  return 0;
}

// Computes the scratch the run will demand, before any checks have been made. Unusable shapes
// therefore still yield a size, and refusing them is left to create and run.
uint64_t kavroTFLite_selfAttentionLayerGetSharedMemorySize(kavro_instance* /*instance*/, kavro_tensor* /*t1*/,
                                                           kavro_tensor* t2, kavro_tensor* t3, kavro_tensor* t4,
                                                           kavro_tensor* t5, int32_t /*environment*/, int32_t depth1,
                                                           int32_t depth2, int32_t id) {
  const int64_t q = firstFour(t2), k = firstFour(t3), r = t5 ? firstFour(t5) : 0;
  // Counts the run's regions: query and key alone, plus the matrix and a rotated query, plus a
  // rotated key when both are rotated. Too small a sum here would make the run refuse the buffer.
  int64_t c = q + k;
  if (kavroTFLite_self_attention_has_rope1(id)) c = 2 * q + k + r;
  if (kavroTFLite_self_attention_has_rope1_2(id)) c = 2 * q + 2 * k + r;
  const uint64_t base = static_cast<uint64_t>(c) + static_cast<uint64_t>(kReserve);
  if (!kavroTFLite_blasHasIntegerGemm()) return base;
  Geometry g;
  geometryOf(&g, t2, t3, t4, depth1, depth2, id);
  // Each factor is at most 2^31, so every product fits 64 bits.
  const int64_t staging = max64(round32(4 * g.Sq * g.Sk), round32(4 * g.Sq * g.Dv));
  // The extra 32 bytes cover moving the start of the staging area to a 32-byte boundary, which
  // skips at most 31.
  uint64_t size = base + 32 + static_cast<uint64_t>(staging);
  // The staged int16 query and key rows are sized by the larger depth (as
  // the plan's staging is), so a value depth above the head depth still fits.
  const int64_t depth = max64(g.D, g.Dv);
  if (kavroTFLite_self_attention_int8_mode(id))
    size += static_cast<uint64_t>(round32(2 * depth * g.Sk) + round32(2 * g.Sq * depth));
  return size;
}
