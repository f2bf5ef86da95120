// The flash-attention tile plan of the fused self-attention: the tile search
// (cost, budget, tie-breaking, the 128-row cap), the plan rebuilt from saved
// tile sizes, and the exp table of the int8-score softmax.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "cnn_op_runner.h"
#include "layers/attention.h"
#include "layers/int8_gemm.h"

namespace {

struct TileCase {
  int32_t id;
  int32_t sq, sk, depth;
  int64_t budget;
  int32_t query_tile, key_tile;
};

const TileCase kTileCases[] = {
    // Int8-score ids with depth 64: the worked plans.
    {10, 197, 197, 64, KAVRO_ATTENTION_RESERVE_BYTES, 99, 197},
    {13, 197, 197, 64, KAVRO_ATTENTION_RESERVE_BYTES, 99, 197},
    {10, 1024, 1024, 64, KAVRO_ATTENTION_RESERVE_BYTES, 128, 1024},
    {11, 4096, 4096, 64, 1000000, 128, 2048},
    // ceil(300 / tq) = 3 is first reached at tq = 100; 101 to 128 cost the
    // same and are not taken; one key tile covers every column.
    {1, 300, 300, 64, 1000000000, 100, 300},
    {10, 300, 50, 16, 1000000000, 100, 50},
    // Short sequences: the tiles are the whole sequence.
    {2, 1, 1, 8, KAVRO_ATTENTION_RESERVE_BYTES, 1, 1},
    {12, 7, 5, 4, KAVRO_ATTENTION_RESERVE_BYTES, 7, 5},
    // No sequence, or a budget below the smallest tile: no plan.
    {10, 0, 64, 64, KAVRO_ATTENTION_RESERVE_BYTES, 0, 0},
    {10, 64, 0, 64, KAVRO_ATTENTION_RESERVE_BYTES, 0, 0},
    {1, 64, 64, 64, 100, 0, 0},
};

TEST(AttentionTilePlan, SearchFindsTheCheapestTilesThatFit) {
  for (const TileCase& c : kTileCases) {
    const int32_t score[3] = {4, c.sq, c.sk};
    kavro_attention_tile_plan plan;
    kavroTFLite_self_attention_flash_attention_estimate_tile_size(&plan, c.depth, c.depth, c.depth, score, c.budget,
                                                                  c.id);
    EXPECT_EQ(plan.query_tile, c.query_tile) << c.id << " " << c.sq << "x" << c.sk << " budget " << c.budget;
    EXPECT_EQ(plan.key_tile, c.key_tile) << c.id << " " << c.sq << "x" << c.sk << " budget " << c.budget;
    EXPECT_LE(plan.query_tile, 128);
    EXPECT_LE(plan.total_bytes, c.budget);
    if (plan.query_tile == 0) {
      const kavro_attention_tile_plan zero{};
      EXPECT_EQ(memcmp(&plan, &zero, sizeof plan), 0);
    }
  }
}

TEST(AttentionTilePlan, PlanFieldsAndRestoredTiles) {
  const int32_t score[3] = {1, 197, 197};
  kavro_attention_tile_plan plan;
  kavroTFLite_self_attention_flash_attention_restore_tile_size(&plan, 64, 64, 64, score,
                                                               KAVRO_ATTENTION_RESERVE_BYTES, 10, 99, 197);
  EXPECT_EQ(plan.score_bytes, 39040);         // round128(2 * 99 * 197 = 39006)
  EXPECT_EQ(plan.partial_bytes, 12672);       // round128(2 * 99 * 64)
  EXPECT_EQ(plan.accumulator_bytes, 12672);
  EXPECT_EQ(plan.query_tile_bytes, 6400);     // int8 rows: round128(64 * 99 = 6336)
  EXPECT_EQ(plan.key_tile_bytes, 25216);      // round128(2 * 197 * 64)
  EXPECT_EQ(plan.value_tile_bytes, 25216);
  EXPECT_EQ(plan.row_state_bytes, 1280);      // round128(12 * 99 = 1188)
  EXPECT_EQ(plan.column_bytes, 896);          // round128(4 * 197 = 788)
  EXPECT_EQ(plan.total_bytes, 39040 + 12672 + 12672 + 6400 + 25216 + 1280 + 896);
  // The product staging exists only with the provider's integer GEMMs.
  const bool staged = kavroTFLite_blasHasIntegerGemm() != 0;
  EXPECT_EQ(plan.product_bytes, staged ? 78016 : 0);    // round32(4 * 99 * 197)
  EXPECT_EQ(plan.query16_bytes, staged ? 12672 : 0);    // round32(2 * 99 * 64)
  EXPECT_EQ(plan.key16_bytes, staged ? 25216 : 0);
  EXPECT_EQ(plan.query_depth, 64);
  EXPECT_EQ(plan.output_depth, 64);

  // Int16 rows outside the int8 mode, and no int8 staging.
  kavroTFLite_self_attention_flash_attention_restore_tile_size(&plan, 64, 64, 64, score,
                                                               KAVRO_ATTENTION_RESERVE_BYTES, 1, 99, 197);
  EXPECT_EQ(plan.query_tile_bytes, 12672);
  EXPECT_EQ(plan.query16_bytes, 0);
  EXPECT_EQ(plan.key16_bytes, 0);

  // A query depth above the value depth sizes the staging by the query depth.
  kavroTFLite_self_attention_flash_attention_restore_tile_size(&plan, 96, 32, 32, score, 10000000, 10, 8, 16);
  EXPECT_EQ(plan.query16_bytes, staged ? 2 * 8 * 96 : 0);
  EXPECT_EQ(plan.key16_bytes, staged ? 2 * 16 * 96 : 0);

  // Saved tiles that no longer fit, and tiles of 0: an all-zero plan.
  const kavro_attention_tile_plan zero{};
  kavroTFLite_self_attention_flash_attention_restore_tile_size(&plan, 64, 64, 64, score, 97000, 10, 99, 197);
  EXPECT_EQ(memcmp(&plan, &zero, sizeof plan), 0);
  kavroTFLite_self_attention_flash_attention_restore_tile_size(&plan, 64, 64, 64, score,
                                                               KAVRO_ATTENTION_RESERVE_BYTES, 10, 0, 0);
  EXPECT_EQ(memcmp(&plan, &zero, sizeof plan), 0);
}

TEST(AttentionTilePlan, ExpTableFromTheFormula) {
  for (int32_t shift : {-2, 0, 3, 7}) {
    const float scale = 0.0123f;
    int32_t table[256];
    kavroTFLite_selfAttentionExpTableGenerate(table, shift, scale);
    const float u = ldexpf(1.0f, shift) * scale;
    for (int32_t i = 0; i < 256; ++i) {
      const int32_t want = static_cast<int32_t>(exp(static_cast<double>(static_cast<float>(-i) * u)) * 32768.0);
      EXPECT_EQ(table[i], want) << shift << " " << i;
    }
    EXPECT_EQ(table[0], 32768);
    for (int32_t i = 1; i < 256; ++i) EXPECT_LE(table[i], table[i - 1]);
  }
}

TEST(AttentionTilePlan, ScoreScalesAndShift) {
  kavro_quantize_param q1 = cnn_test::quant(0.05f, 0), q2 = cnn_test::quant(0.02f, 0), q3 = cnn_test::quant(0.03f, 0),
                       q4 = cnn_test::quant(0.1f, 3), q7 = cnn_test::quant(0.004f, 0);
  kavro_tensor t1 = cnn_test::kernelTensor({1, 4, 8}, KAVRO_TYPE_INT8, &q1);
  kavro_tensor t2 = cnn_test::kernelTensor({1, 4, 8}, KAVRO_TYPE_INT8, &q2);
  kavro_tensor t3 = cnn_test::kernelTensor({1, 8, 4}, KAVRO_TYPE_INT8, &q3);
  kavro_tensor t4 = cnn_test::kernelTensor({1, 4, 8}, KAVRO_TYPE_INT8, &q4);
  kavro_tensor t7 = cnn_test::kernelTensor({1, 4, 4}, KAVRO_TYPE_INT8, &q7);
  float S = 0.0f, ratio = 0.0f;
  int32_t shift = -99;
  // Int16 ids: the shift covers the depth.
  struct DepthCase {
    int32_t depth, shift;
  };
  for (DepthCase c : {DepthCase{64, 6}, DepthCase{65, 7}, DepthCase{1, 0}, DepthCase{3, 2}}) {
    ASSERT_EQ(kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &ratio, &shift, &t1, &t2, &t3, 0.5f, 2.0f, &t4,
                                                             nullptr, 1, c.depth),
              0);
    EXPECT_EQ(shift, c.shift) << c.depth;
  }
  EXPECT_FLOAT_EQ(S, ((0.5f * 0.02f) * 0.03f) * 2.0f);
  EXPECT_FLOAT_EQ(ratio, 0.1f / 0.05f);
  // Int8-score ids: x = s(t7) / S = 0.004 / 0.0006, log2 = 2.74 -> 3.
  ASSERT_EQ(kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &ratio, &shift, &t1, &t2, &t3, 0.5f, 2.0f, &t4, &t7,
                                                           10, 8),
            0);
  EXPECT_EQ(shift, 3);
  // A scale of the softmax input below S gives a negative shift.
  kavro_quantize_param small = cnn_test::quant(0.0002f, 0);
  t7.quantization = &small;
  ASSERT_EQ(kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &ratio, &shift, &t1, &t2, &t3, 0.5f, 2.0f, &t4, &t7,
                                                           12, 8),
            0);
  EXPECT_EQ(shift, -1);
  // A tensor without a scale, a missing softmax input, or a zero scale: refused.
  EXPECT_EQ(kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &ratio, &shift, &t1, &t2, &t3, 0.5f, 2.0f, &t4,
                                                           nullptr, 11, 8),
            -5);
  kavro_tensor bare = cnn_test::kernelTensor({1, 4, 8}, KAVRO_TYPE_INT8);
  EXPECT_EQ(kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &ratio, &shift, &t1, &bare, &t3, 0.5f, 2.0f, &t4,
                                                           nullptr, 1, 8),
            -5);
  EXPECT_EQ(kavroTFLite_selfAttentionEstimateScaleAndShift(&S, &ratio, &shift, &t1, &t2, &t3, 0.0f, 2.0f, &t4, &t7,
                                                           13, 8),
            -5);
  int32_t softmax_shift = 0, value_shift = 0;
  kavroTFLite_selfAttentionEstimateSoftmaxScaleShift(&softmax_shift, &value_shift);
  EXPECT_EQ(softmax_shift, 14);
  EXPECT_EQ(value_shift, 7);
}

}  // namespace
