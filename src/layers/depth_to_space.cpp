// DEPTH_TO_SPACE spreads the channel groups of each (N, H, W, C) pixel over a
// block of bs x bs output pixels (groups in row-major block order).
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// Shared by the shape pass and the run, so both accept the same block sizes. Absent options count
// as block size 0 and are refused, and on a refusal *bs keeps the caller's value.
int32_t d2s_block(kavro_instance* instance, const tflite::DepthToSpaceOptions* options, const kavro_tensor* input,
                  int32_t* bs) {
  if (input->rank != 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  const int64_t b = options ? options->block_size() : 0;
  // The arithmetic is 64-bit, so neither the square nor the scaled height and width can wrap
  // before they are compared. With b = 2, 12 channels pass (12 % 4 is 0) and 10 are refused.
  if (b < 1 || input->shape[3] % (b * b) != 0 || b * input->shape[1] > INT32_MAX || b * input->shape[2] > INT32_MAX)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DEPTH_TO_SPACE);
  *bs = static_cast<int32_t>(b);
  return 0;
}

}  // namespace

// With block size 2, an input of (1, 2, 3, 12) gives an output of (1, 4, 6, 3): the element count
// stays the same.
int32_t kavroTFLite_depthToSpaceLayerUpdateTensor(kavro_instance* instance, const tflite::DepthToSpaceOptions* options,
                                                  kavro_tensor* output, const kavro_tensor* input) {
  int32_t bs = 0;
  if (int32_t s = d2s_block(instance, options, input, &bs)) return s;
  output->rank = 4;
  output->shape[0] = input->shape[0];
  output->shape[1] = bs * input->shape[1];
  output->shape[2] = bs * input->shape[2];
  output->shape[3] = input->shape[3] / (bs * bs);
  // Codes move unchanged, so an int8 output must read as the input does.
  if (output->type == KAVRO_TYPE_INT8 && input->type == KAVRO_TYPE_INT8)
    return kavroTFLite_moveSameQuantization(instance, input, output);
  return 0;
}

int32_t kavroTFLite_depthToSpaceLayer(kavro_instance* instance, const tflite::DepthToSpaceOptions* options,
                                      kavro_tensor* output, const kavro_tensor* input) {
  if (input->type != output->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  // Bytes per element; 0 marks a type the copy does not handle.
  const int32_t unit = input->type == KAVRO_TYPE_INT8 ? 1 : input->type == KAVRO_TYPE_FLOAT32 ? 4 : 0;
  if (!unit) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  int32_t bs = 0;
  if (int32_t s = d2s_block(instance, options, input, &bs)) return s;
  const int64_t N = input->shape[0], H = input->shape[1], W = input->shape[2];
  const int64_t Co = input->shape[3] / (static_cast<int64_t>(bs) * bs);
  // The copy offsets below are computed from the input's shape and bs, so the output must have
  // exactly the matching extents.
  if (output->rank != 4 || output->shape[0] != N || output->shape[1] != bs * H || output->shape[2] != bs * W ||
      output->shape[3] != Co)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DEPTH_TO_SPACE);
  // Bytes that one input pixel adds to one output row: bs neighbouring output pixels of Co
  // channels each.
  const int64_t run = bs * Co * unit;
  // An output without elements has nothing to write; its other extents may
  // be huge.
  if (run == 0 || N <= 0 || H <= 0 || W <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(input->data);
  uint8_t* out = static_cast<uint8_t*>(output->data);
  const int64_t out_row = bs * W * Co * unit;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x)
        for (int64_t dy = 0; dy < bs; ++dy) {
          // Each input pixel stores its bs runs back to back, one per output row dy. For an int8
          // input of (1, 2, 3, 12) and bs = 2, run is 6 and out_row is 18; y = 0, x = 1, dy = 1
          // reads from byte (1 * 2 + 1) * 6 = 18 and writes to byte 18 + 6 = 24.
          const uint8_t* src = in + (((n * H + y) * W + x) * bs + dy) * run;
          uint8_t* dst = out + ((n * H + y) * bs + dy) * out_row + x * run;
          memcpy(dst, src, static_cast<size_t>(run));
        }
  return 0;
}
