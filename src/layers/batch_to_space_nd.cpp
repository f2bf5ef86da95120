// BATCH_TO_SPACE_ND, the inverse of SPACE_TO_BATCH_ND: batches become block
// positions of larger images, which are then cropped. Pixels are copied
// through the memcpy hook.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"
#include "layers/space_util.h"

namespace {

// Turns batches back into block positions for a rank-4 input. Shape inference and the run both go
// through this helper, which reads block and crops, refuses shapes that do not fit and returns the
// output extents. The run derives them again from the tensors it is given, compares them with the
// output, then walks the output pixel by pixel and computes where each one lies in the input.
// Products are formed in 64 bits so the range check happens before narrowing to int32.
int32_t b2s_shape(kavro_instance* instance, const kavro_tensor* input, const kavro_tensor* block_shape,
                  const kavro_tensor* crops, int32_t out_shape[4], int32_t* bh, int32_t* bw, int32_t c[4]) {
  if (input->rank != 4 || block_shape->rank != 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (int32_t s = kavroTFLite_spaceReadBlock(instance, block_shape, crops, KAVRO_TEXT_CROPS_TYPE, bh, bw, c)) return s;
  const int64_t blocks = static_cast<int64_t>(*bh) * *bw;
  const int64_t h = static_cast<int64_t>(*bh) * input->shape[1] - c[0] - c[1];
  const int64_t w = static_cast<int64_t>(*bw) * input->shape[2] - c[2] - c[3];
  // Crops that leave nothing of an image are refused with the shapes that
  // do not divide.
  if (input->shape[0] % blocks != 0 || h < 1 || w < 1 || h > INT32_MAX || w > INT32_MAX)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  out_shape[0] = static_cast<int32_t>(input->shape[0] / blocks);
  out_shape[1] = static_cast<int32_t>(h);
  out_shape[2] = static_cast<int32_t>(w);
  out_shape[3] = input->shape[3];
  return 0;
}

}  // namespace

int32_t kavroTFLite_batchToSpaceNDLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                                    const kavro_tensor* input, const kavro_tensor* block_shape,
                                                    const kavro_tensor* crops) {
  int32_t shape[4] = {}, bh = 0, bw = 0, c[4] = {};
  if (int32_t s = b2s_shape(instance, input, block_shape, crops, shape, &bh, &bw, c)) return s;
  output->rank = 4;
  for (int32_t d = 0; d < 4; ++d) output->shape[d] = shape[d];
  // The run copies int8 codes unchanged and never rescales them.
  if (output->type == KAVRO_TYPE_INT8) return kavroTFLite_moveSameQuantization(instance, input, output);
  return 0;
}

int32_t kavroTFLite_batchToSpaceNDLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                        const kavro_tensor* block_shape, const kavro_tensor* crops) {
  // A negative result is a status to pass on; otherwise it is the byte factor per channel element.
  const int32_t unit = kavroTFLite_spaceUnit(instance, output, input);
  if (unit < 0) return unit;
  int32_t shape[4] = {}, bh = 0, bw = 0, c[4] = {};
  if (int32_t s = b2s_shape(instance, input, block_shape, crops, shape, &bh, &bw, c)) return s;
  // The copy loop advances through the output with no bounds check of its own, so a stale output
  // shape must stop here.
  if (output->rank != 4 || memcmp(output->shape, shape, sizeof(shape)) != 0)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MOVE_SHAPE);
  const int64_t H = input->shape[1], W = input->shape[2], No = shape[0];
  const int64_t pixel = static_cast<int64_t>(input->shape[3]) * unit;
  // An output without elements has nothing to write; its other extents may
  // be huge.
  if (pixel == 0 || No <= 0 || shape[1] <= 0 || shape[2] <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(input->data);
  uint8_t* out = static_cast<uint8_t*>(output->data);
  for (int64_t b = 0; b < No; ++b)
    for (int64_t y = 0; y < shape[1]; ++y) {
      const int64_t sy = y + c[0];
      for (int64_t x = 0; x < shape[2]; ++x) {
        const int64_t sx = x + c[2];
        // Batches of one image lie No apart, ordered by block row, then block column. With a
        // 4x2x2x1 input, 2x2 block and c = {1, 0, 0, 0}, output y = 0, x = 3 gives sy = 1, sx = 3,
        // so n = 3, row 0, column 1: pixel 13.
        const int64_t n = b + No * (bw * (sy % bh) + sx % bw);
        kavroTFLite_moveHookCopy(instance, out, in + ((n * H + sy / bh) * W + sx / bw) * pixel,
                                 static_cast<size_t>(pixel));
        // Output is written strictly in order, so the loops must stay nested as batch, row,
        // column.
        out += pixel;
      }
    }
  return 0;
}
