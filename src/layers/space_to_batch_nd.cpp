// SPACE_TO_BATCH_ND cuts each (N, H, W, C) image into bh x bw block
// positions that become batches, after padding H and W. Pixels are copied
// through the memcpy hook; int8 padding takes the input's zero point, so a
// padded code reads as 0.0.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"
#include "layers/space_util.h"

// Pads come out flattened in row order: p[0] and p[1] lie before and after the height, p[2] and
// p[3] before and after the width.
int32_t kavroTFLite_spaceReadBlock(kavro_instance* instance, const kavro_tensor* block_shape,
                                   const kavro_tensor* pads, const char* pads_type_text, int32_t* bh, int32_t* bw,
                                   int32_t p[4]) {
  if (block_shape->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_BLOCK_SHAPE_TYPE);
  // Two entries, for height and width. The rank of block_shape is not tested here, so a caller has
  // to do that first, as s2b_shape does.
  if (block_shape->shape[0] != 2) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  if (pads->rank != 2) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (pads->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, pads_type_text);
  if (pads->shape[0] != 2 || pads->shape[1] != 2) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  // Both tensors must pass as constants before moveIndex reads their values below.
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, block_shape)) return s;
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, pads)) return s;
  const int64_t h = kavroTFLite_moveIndex(block_shape, 0), w = kavroTFLite_moveIndex(block_shape, 1);
  // Both block sizes are later used as divisors, so 0 has to be refused here.
  if (h < 1 || w < 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  for (int32_t i = 0; i < 4; ++i) {
    const int64_t v = kavroTFLite_moveIndex(pads, i);
    if (v < 0) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
    p[i] = static_cast<int32_t>(v);
  }
  *bh = static_cast<int32_t>(h);
  *bw = static_cast<int32_t>(w);
  return 0;
}

int32_t kavroTFLite_spaceUnit(kavro_instance* instance, const kavro_tensor* output, const kavro_tensor* input) {
  if (output->type != input->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (input->type == KAVRO_TYPE_INT8) return 1;
  if (input->type == KAVRO_TYPE_FLOAT32) return 4;
  return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
}

namespace {

// The update step and the run both call this, so the shape set beforehand and the shape the run
// checks come from the same arithmetic.
int32_t s2b_shape(kavro_instance* instance, const kavro_tensor* input, const kavro_tensor* block_shape,
                  const kavro_tensor* paddings, int32_t out_shape[4], int32_t* bh, int32_t* bw, int32_t p[4]) {
  if (input->rank != 4 || block_shape->rank != 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (int32_t s = kavroTFLite_spaceReadBlock(instance, block_shape, paddings, KAVRO_TEXT_PADDINGS_TYPE, bh, bw, p))
    return s;
  // The sum is taken in 64 bits because two large paddings could exceed int32. Height 5 with
  // paddings 1 and 2 gives 8, which a block height of 2 turns into 4 output rows.
  const int64_t hp = static_cast<int64_t>(p[0]) + input->shape[1] + p[1];
  const int64_t wp = static_cast<int64_t>(p[2]) + input->shape[2] + p[3];
  const int64_t batch = static_cast<int64_t>(*bh) * *bw * input->shape[0];
  // The padded height and width must divide evenly into blocks, and the results have to fit the
  // int32 extents of a tensor.
  if (hp % *bh != 0 || wp % *bw != 0 || batch > INT32_MAX || hp / *bh > INT32_MAX || wp / *bw > INT32_MAX)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  out_shape[0] = static_cast<int32_t>(batch);
  out_shape[1] = static_cast<int32_t>(hp / *bh);
  out_shape[2] = static_cast<int32_t>(wp / *bw);
  out_shape[3] = input->shape[3];
  return 0;
}

}  // namespace

int32_t kavroTFLite_spaceToBatchNDLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                                    const kavro_tensor* input, const kavro_tensor* block_shape,
                                                    const kavro_tensor* paddings) {
  int32_t shape[4] = {}, bh = 0, bw = 0, p[4] = {};
  if (int32_t s = s2b_shape(instance, input, block_shape, paddings, shape, &bh, &bw, p)) return s;
  output->rank = 4;
  for (int32_t d = 0; d < 4; ++d) output->shape[d] = shape[d];
  // Codes are copied as they are, so input and output have to share one quantization.
  if (output->type == KAVRO_TYPE_INT8) return kavroTFLite_moveSameQuantization(instance, input, output);
  return 0;
}

int32_t kavroTFLite_spaceToBatchNDLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                        const kavro_tensor* block_shape, const kavro_tensor* paddings) {
  const int32_t unit = kavroTFLite_spaceUnit(instance, output, input);
  // Element sizes are positive and statuses negative, so one return value carries both.
  if (unit < 0) return unit;
  int32_t shape[4] = {}, bh = 0, bw = 0, p[4] = {};
  if (int32_t s = s2b_shape(instance, input, block_shape, paddings, shape, &bh, &bw, p)) return s;
  // The loops write as many pixels as the computed shape says, so an output tensor of another
  // shape is refused before anything is written.
  if (output->rank != 4 || memcmp(output->shape, shape, sizeof(shape)) != 0)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  // Zero bytes are also 0.0 in float32, so only int8 needs another fill.
  uint8_t fill = 0;
  if (input->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_moveSameQuantization(instance, input, output)) return s;
    fill = static_cast<uint8_t>(input->quantization[0].zero_point);
  }
  const int64_t N = input->shape[0], H = input->shape[1], W = input->shape[2];
  const int64_t pixel = static_cast<int64_t>(input->shape[3]) * unit;
  // An output without elements has nothing to write; its other extents may
  // be huge.
  if (pixel == 0 || shape[0] <= 0 || shape[1] <= 0 || shape[2] <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(input->data);
  uint8_t* out = static_cast<uint8_t*>(output->data);
  for (int64_t b = 0; b < shape[0]; ++b) {
    // Output batches run through all N images for one block position before moving to the next.
    // With N = 2 and a 2 x 2 block, batch 5 gives k = 2 and n = 1: image 1, row 1 and column 0 of
    // the block. N is not 0 here, since an empty output batch has already returned.
    const int64_t k = b / N, n = b % N;
    for (int64_t y = 0; y < shape[1]; ++y) {
      // The source row in unpadded coordinates, negative inside the leading padding. With bh = 2,
      // p[0] = 1 and block row 0, y = 0 gives -1 and y = 1 gives 1.
      const int64_t py = y * bh + k / bw - p[0];
      for (int64_t x = 0; x < shape[2]; ++x) {
        const int64_t px = x * bw + k % bw - p[2];
        // Positions outside the image on either axis are padding and have no source pixel, so they
        // must not be read.
        if (py >= 0 && py < H && px >= 0 && px < W)
          kavroTFLite_moveHookCopy(instance, out, in + ((n * H + py) * W + px) * pixel, static_cast<size_t>(pixel));
        else
          memset(out, fill, static_cast<size_t>(pixel));
        // The loops follow the output's own layout, so out moves on by one pixel whether it was
        // copied or filled.
        out += pixel;
      }
    }
  }
  return 0;
}
