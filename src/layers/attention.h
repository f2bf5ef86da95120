// The fused int8 self-attention operator: the flash-attention tile plan that
// decides how many query rows and key columns are processed at a time inside
// a fixed scratch budget, and the exp table of the int8-score softmax.
#ifndef KAVRO_LAYERS_ATTENTION_H
#define KAVRO_LAYERS_ATTENTION_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

// Work-area reserve inside the shared scratch, and the smallest tile budget.
#define KAVRO_ATTENTION_RESERVE_BYTES 454337

struct kavro_attention_tile_plan {
  int32_t score_bytes;
  int32_t partial_bytes;
  int32_t accumulator_bytes;
  int32_t query_tile_bytes;
  int32_t key_tile_bytes;
  int32_t value_tile_bytes;
  int32_t row_state_bytes;
  int32_t column_bytes;
  int32_t total_bytes;
  int32_t query_tile;
  int32_t key_tile;
  int32_t query_depth;
  int32_t value_depth;
  int32_t output_depth;
  int32_t product_bytes;
  int32_t query16_bytes;
  int32_t key16_bytes;
};

// The operator's local data: the plan fixed at create and, for the int8-score
// ids, the exp table of their softmax.
#define KAVRO_ATTENTION_LOCAL_SIZE 1092
struct kavro_attention_local {
  kavro_attention_tile_plan plan;
  int32_t exp_table[256];
};

// The tile buffers carved from the work area: (pointer, row stride in
// elements) pairs, then the three per-row float arrays and the column words.
struct kavro_attention_buffers {
  int16_t* score;
  int32_t score_stride;
  int16_t* partial;
  int32_t partial_stride;
  int16_t* accumulator;
  int32_t accumulator_stride;
  void* query;  // int8 rows in the int8-score mode, int16 rows otherwise
  int32_t query_stride;
  int16_t* key;
  int32_t key_stride;
  int16_t* value;  // the key tile's memory
  int32_t value_stride;
  float* row_max;
  float* row_sum;
  float* row_factor;
  void* column;
};

// Predicates of the attention fused id (1 to 13).
// Ids 10 to 13 score in int8 with a table softmax; the others in int16 with a
// float softmax.
bool kavroTFLite_self_attention_int8_mode(int32_t id);
bool kavroTFLite_self_attention_has_rope1(int32_t id);    // rope on the query: 5, 6, 12, 13
bool kavroTFLite_self_attention_has_rope1_2(int32_t id);  // rope on query and key: 4, 11
bool kavroTFLite_self_attention_has_attn_mask(int32_t id);  // 5, 6, 8, 12
bool kavroTFLite_self_attention_mem_attn_mode(int32_t id);  // 4, 5, 6, 11, 12, 13

// The 3-D views of one variant: query [G, S_q, D], key [G, D, S_k] (held
// transposed), scores and probabilities [G, S_q, S_k], value [G, S_k, D_v],
// output [G, S_q, D_v], and the 4-D query and key views they come from.
// Dimensions past a tensor's rank read as 1; a view that cannot be formed
// (a zero or negative divisor, a negative or too large dimension, ids 7 and 8
// with a rank other than 3 or 4) is all zero. depth2 is not used.
void kavroTFLite_self_attention_shape_inference(int32_t query_view[4], int32_t key_view[4], int32_t score_shape[3],
                                                int32_t output_shape[3], int32_t query3[3], int32_t key3[3],
                                                int32_t probability_shape[3], int32_t value3[3], int32_t depth1,
                                                int32_t depth2, int32_t id, const int32_t* query_dims,
                                                int32_t query_rank, const int32_t* key_dims, int32_t key_rank,
                                                const int32_t* value_dims, int32_t value_rank);
// The query (or key) view of ids 7 to 9, and the value's first three dimensions.
void kavroTFLite_self_attention_estimate_input1_shape(int32_t view[4], const int32_t* dims, int32_t rank,
                                                      int32_t depth1, int32_t id);
void kavroTFLite_self_attention_estimate_input2_shape(int32_t view[4], const int32_t* dims, int32_t rank,
                                                      int32_t depth1, int32_t id);
void kavroTFLite_self_attention_estimate_input3_shape(int32_t value3[3], const int32_t* dims, int32_t rank);

// Lays the tile buffers of `plan` out back to back from `base`; returns 0.
int32_t kavroTFLite_self_attention_allocate_buffer(kavro_attention_buffers* buffers, void* base,
                                                   const kavro_attention_tile_plan* plan);

// lroundf(v) (halves away from zero) for |v| < 2^23, without a library call.
int64_t self_attention_round(float v);

// 4-D byte transpose of src (dims s0..s3): kind 1 dst[i][l][m][j], kind 2
// dst[i][j][m][l] (last two axes swapped), kind 3 dst[i][l][j][m] (middle
// axes swapped), each = src[i][j][l][m].
void self_attention_transpose(int8_t* dst, const int32_t dst_shape[4], const int8_t* src, const int32_t src_shape[4],
                              int32_t kind);

// Rotary product: out[i][j][l] = clamp(zp + lroundf(((acc * rope_scale) *
// scale_b) / scale_a)) with acc = sum over n < r2 of (src[i][n][l] - src_zp) *
// rope[i][j][n]. The caller has checked r0 >= x0, r1 >= x1 and r2 <= x1.
void self_attention_batch_matmul_rope(int8_t* dst, int64_t zero_point, const int8_t* rope, const int8_t* src,
                                      const int32_t out_shape[3], float scale_a, float scale_b, float rope_scale,
                                      const int32_t rope_shape[3], const int32_t src_shape[3],
                                      int64_t src_zero_point);

// accumulator[r][c] := sat16(((trunc(factors[r] * 16384) * accumulator[r][c]
// + 8192) >> 14) + partial[r][c]), computed in 64 bits.
void self_attention_accumulate(kavro_instance* instance, int32_t rows, int32_t cols, int16_t* accumulator,
                               int32_t accumulator_stride, const int16_t* partial, int32_t partial_stride,
                               const float* factors);

// Conversions of the integer products. A shift of 0 or below scales up by
// 2^-shift (the rounding term is then unused); results saturate.
void kavroTFLite_selfAttentionMatmulInS8S16(kavro_instance* instance, int16_t* dst, const int8_t* src, int64_t count);
void kavroTFLite_selfAttentionMatmulOutS32S16(kavro_instance* instance, int16_t* dst, const int32_t* src,
                                              int64_t count, int32_t round, int32_t shift, bool to_int8);
void kavroTFLite_selfAttentionMatmulOutS32S8(kavro_instance* instance, int8_t* dst, const int32_t* src, int64_t count,
                                             int32_t round, int32_t shift);

// C = A . B over int16 (or int8) A and int16 B, exact int32 sums (wrapping as
// an int32 GEMM would), converted row block by row block with
// kavroTFLite_selfAttentionMatmulOutS32S16 (out_kind 0: int16 range, int16
// results), the same clamped to int8 (1), or kavroTFLite_selfAttentionMatmulOutS32S8
// (2: int8 results).
void self_attention_matmul_s16(kavro_instance* instance, int32_t rows, int32_t cols, int32_t depth,
                               const int16_t* a16, const int8_t* a8, int32_t lda, const int16_t* b, int32_t ldb,
                               void* dst, int32_t ldd, int32_t round, int32_t shift, int32_t out_kind);

// The computation (the caller has checked types, ranks and data pointers).
int32_t kavroTFLite_selfAttention_LayerInt8(kavro_instance* instance, int8_t* output_data, const kavro_tensor* t1,
                                            const int8_t* query_data, const kavro_tensor* t2, const int8_t* key_data,
                                            const kavro_tensor* t3, float scale1, float scale2,
                                            const int8_t* value_data, const kavro_tensor* t4, const void* rope_data,
                                            const kavro_tensor* t5, const void* mask_data, const kavro_tensor* t6,
                                            const kavro_tensor* t7, const void* local_data, int32_t depth1,
                                            int32_t depth2, int32_t id);

// The plan for the given tiles when it fits `budget`, else all zero.
void kavroTFLite_self_attention_flash_attention_restore_tile_size(kavro_attention_tile_plan* plan, int32_t depth1,
                                                                  int32_t depth2, int32_t output_depth,
                                                                  const int32_t score_shape[3], int64_t budget,
                                                                  int32_t id, int32_t query_tile, int32_t key_tile);

// The cheapest tiles (query tile at most 128) that fit `budget`; all zero when
// none does or a sequence length is below 1.
void kavroTFLite_self_attention_flash_attention_estimate_tile_size(kavro_attention_tile_plan* plan, int32_t depth1,
                                                                   int32_t depth2, int32_t output_depth,
                                                                   const int32_t score_shape[3], int64_t budget,
                                                                   int32_t id);

// The integer scales of the attention: qk_scale S = scale1 * s(t2) * s(t3) *
// scale2, value_ratio = s(t4) / s(t1), and the score shift ceil(log2 x) with
// x = s(t7) / S for the int8-score ids (t7: the softmax input), else x = D.
// -5 when a tensor the id reads has no scale or x is not a positive number.
int32_t kavroTFLite_selfAttentionEstimateScaleAndShift(float* qk_scale, float* value_ratio, int32_t* shift,
                                                       const kavro_tensor* t1, const kavro_tensor* t2,
                                                       const kavro_tensor* t3, float scale1, float scale2,
                                                       const kavro_tensor* t4, const kavro_tensor* t7, int32_t id,
                                                       int32_t depth);
// Probabilities in Q14, the value product shifted by 7.
void kavroTFLite_selfAttentionEstimateSoftmaxScaleShift(int32_t* softmax_shift, int32_t* value_shift);

// Entry i: exp(-i * 2^shift * qk_scale) in Q15, truncated.
void kavroTFLite_selfAttentionExpTableGenerate(int32_t table[256], int32_t shift, float qk_scale);

// The operand rules of the fused operator, each failing with its status and
// text (none with a null instance). CheckShapes: the output element count,
// the views against the head depths and the other tensors, the scales the
// int8 tensors must carry (create and run). CheckValues: the zero points the
// int8-score ids and an int8 rope need and a usable score shift (run).
// CheckOperands: all of them and the operand types and ranks, for a group
// not yet allocated (data pointers are not looked at); 0 when the operator
// accepts the group as it stands.
int32_t kavroTFLite_selfAttentionCheckShapes(kavro_instance* instance, const kavro_tensor* t1, const kavro_tensor* t2,
                                             const kavro_tensor* t3, const kavro_tensor* t4, const kavro_tensor* t5,
                                             const kavro_tensor* t6, const kavro_tensor* t7, int32_t depth1,
                                             int32_t depth2, int32_t id);
int32_t kavroTFLite_selfAttentionCheckValues(kavro_instance* instance, const kavro_tensor* t1, const kavro_tensor* t2,
                                             const kavro_tensor* t3, const kavro_tensor* t4, const kavro_tensor* t5,
                                             const kavro_tensor* t7, float scale1, float scale2, int32_t depth,
                                             int32_t id);
int32_t kavroTFLite_selfAttentionCheckOperands(kavro_instance* instance, const kavro_tensor* t1,
                                               const kavro_tensor* t2, const kavro_tensor* t3, const kavro_tensor* t4,
                                               const kavro_tensor* t5, const kavro_tensor* t6, const kavro_tensor* t7,
                                               float scale1, float scale2, int32_t depth1, int32_t depth2, int32_t id);

// The fused operator (dispatch code 255). Tensors the id does not use (t5, t6,
// t7) may be null. Create builds the local data (tile plan, exp table) and
// stores the tiles in `process_info`; run computes into t1.
int32_t kavroTFLite_selfAttentionLayerCreate(kavro_instance* instance, kavro_tensor* t1, kavro_tensor* t2,
                                             kavro_tensor* t3, kavro_tensor* t4, kavro_tensor* t5, float scale1,
                                             float scale2, kavro_tensor* t6, kavro_tensor* t7, int32_t depth1,
                                             int32_t depth2, int32_t id, void** local_data, int32_t* local_size,
                                             kavro_process_info* process_info);
int32_t kavroTFLite_selfAttentionLayer(kavro_instance* instance, kavro_tensor* t1, kavro_tensor* t2, kavro_tensor* t3,
                                       kavro_tensor* t4, kavro_tensor* t5, float scale1, float scale2,
                                       kavro_tensor* t6, kavro_tensor* t7, void* local_data, int32_t depth1,
                                       int32_t depth2, int32_t id, void* work, uint64_t work_size);
int32_t kavroTFLite_selfAttentionLayerDestroy(kavro_instance* instance, void** local_data, int32_t id);
uint64_t kavroTFLite_selfAttentionLayerGetSharedMemorySize(kavro_instance* instance, kavro_tensor* t1,
                                                           kavro_tensor* t2, kavro_tensor* t3, kavro_tensor* t4,
                                                           kavro_tensor* t5, int32_t environment, int32_t depth1,
                                                           int32_t depth2, int32_t id);

#endif
