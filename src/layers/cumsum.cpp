// CUMSUM: running float32 sums along the dims a constant axis tensor names;
// several named dims are scanned together as one row-major sequence.
#include <string.h>

#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"

namespace {

// Marks the scan dims; 0 when every axis value names a dim of the input. A
// rank-0 input has no dim to scan, and its single value (0 or -1) is allowed.
int32_t mark_scan_dims(const kavro_tensor* input, const kavro_tensor* axis, uint8_t scan[KAVRO_MAX_RANK]) {
  memset(scan, 0, KAVRO_MAX_RANK);
  const int64_t n = axis->rank == 0 ? 1 : axis->shape[0];
  const int32_t rank = input->rank;
  const int32_t limit = rank > 0 ? rank : 1;
  for (int64_t i = 0; i < n; ++i) {
    int64_t a = kavroTFLite_moveIndex(axis, i);
    if (a < -limit || a >= limit) return -1;
    if (a < 0) a += limit;
    if (rank > 0) scan[a] = 1;
  }
  return 0;
}

}  // namespace

int32_t kavroTFLite_cumsumLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                            const kavro_tensor* axis) {
  if (input->rank > 4) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (axis->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_CUMSUM_AXIS_TYPE);
  if (axis->rank > 1) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, axis)) return s;
  // The axis values index the dims; one outside them would mark nothing real.
  uint8_t scan[KAVRO_MAX_RANK];
  if (mark_scan_dims(input, axis, scan)) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  output->rank = input->rank;
  for (int32_t d = 0; d < input->rank; ++d) output->shape[d] = input->shape[d];
  return 0;
}

int32_t kavroTFLite_cumsumLayer(kavro_instance* instance, const tflite::CumsumOptions* options, kavro_tensor* output,
                                const kavro_tensor* input, const kavro_tensor* axis) {
  if (output->type != input->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (output->quantization_count > 1 || input->quantization_count > 1)
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  if (input->type != KAVRO_TYPE_FLOAT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  uint8_t scan[KAVRO_MAX_RANK];
  if (input->rank > 4 || output->rank != input->rank || mark_scan_dims(input, axis, scan))
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  const bool exclusive = options && options->exclusive();
  const bool reverse = options && options->reverse();
  const int32_t rank = input->rank;
  int64_t stride[KAVRO_MAX_RANK];
  int64_t total = 1;
  for (int32_t d = rank - 1; d >= 0; --d) {
    stride[d] = total;
    total *= input->shape[d];
  }
  if (total <= 0) return 0;
  // The kept and scanned dims, each walked row-major by its own counter.
  int32_t kept[KAVRO_MAX_RANK], scanned[KAVRO_MAX_RANK], nk = 0, ns = 0;
  int64_t kept_count = 1, scan_count = 1;
  for (int32_t d = 0; d < rank; ++d) {
    if (scan[d]) {
      scanned[ns++] = d;
      scan_count *= input->shape[d];
    } else {
      kept[nk++] = d;
      kept_count *= input->shape[d];
    }
  }
  const float* in = static_cast<const float*>(input->data);
  float* out = static_cast<float*>(output->data);
  for (int64_t k = 0; k < kept_count; ++k) {
    int64_t base = 0, rest = k;
    for (int32_t i = nk - 1; i >= 0; --i) {
      base += (rest % input->shape[kept[i]]) * stride[kept[i]];
      rest /= input->shape[kept[i]];
    }
    float sum = 0.0f;
    for (int64_t s = 0; s < scan_count; ++s) {
      int64_t at = base, r = reverse ? scan_count - 1 - s : s;
      for (int32_t i = ns - 1; i >= 0; --i) {
        at += (r % input->shape[scanned[i]]) * stride[scanned[i]];
        r /= input->shape[scanned[i]];
      }
      const float x = in[at];
      if (exclusive) {
        out[at] = sum;
        sum += x;
      } else {
        sum += x;
        out[at] = sum;
      }
    }
  }
  return 0;
}
