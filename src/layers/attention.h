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

// Ids 10 to 13 score in int8 with a table softmax; the others in int16 with a
// float softmax.
bool kavroTFLite_self_attention_int8_mode(int32_t id);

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
