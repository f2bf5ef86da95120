/*
 * Selects up to a fixed number of boxes by descending score, dropping or decaying candidates that
 * overlap boxes already chosen. The shape step reads that number from a constant and sizes the
 * outputs with it, and the evaluation step reads it again and refuses outputs that disagree.
 * Candidates live in a sorted array inside a buffer owned by the instance, with the best one last,
 * so taking it is just a decrement of the count. A candidate whose score decayed goes back into
 * the queue at its new place and competes again.
 */
#include "layers/non_max_suppression.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"
#include "layers/sequence_texts.h"

namespace {

// Passing the text through "%s" keeps a percent sign in it from being read as a format. Returning
// the status lets callers report and leave in one statement.
int32_t fail(kavro_instance* instance, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}

// The largest max_output_size whose outputs stay addressable in 32-bit
// byte counts.
constexpr int64_t kMaxOutputSize = INT32_MAX / 4;

// A scalar without data reads as 0.0, which for sigma means no soft decay.
float scalar(const kavro_tensor* t) {
  float v = 0.0f;
  if (t->data) memcpy(&v, t->data, sizeof v);
  return v;
}

bool is_scalar(const kavro_tensor* t) { return t->rank == 0; }

// Inserts `c` into the sorted queue q[0 .. n-1] (room for n+1 entries) at
// its place; equivalent to appending and sorting the whole array again.
void queue_insert(kavro_nms_candidate* q, int64_t n, const kavro_nms_candidate& c) {
  // The search uses the same comparison as the initial sort, so both must change together. With
  // scores 0.2, 0.5, 0.9 and a new 0.6, it stops at 0.9 and `at` is 2.
  const kavro_nms_candidate* pos = std::upper_bound(q, q + n, c, [](const kavro_nms_candidate& a, const kavro_nms_candidate& b) {
    return kavroTFLite_nmsPriorityQueueCompare(&a, &b) < 0;
  });
  const int64_t at = pos - q;
  // Source and destination overlap by all but one entry, so memmove is required; memcpy would be
  // undefined here.
  memmove(q + at + 1, q + at, static_cast<size_t>(n - at) * sizeof(kavro_nms_candidate));
  q[at] = c;
}

}  // namespace

int32_t kavroTFLite_nmsPriorityQueueCompare(const void* a, const void* b) {
  const kavro_nms_candidate* x = static_cast<const kavro_nms_candidate*>(a);
  const kavro_nms_candidate* y = static_cast<const kavro_nms_candidate*>(b);
  const bool xn = isnan(x->score), yn = isnan(y->score);
  // Plain float comparisons with NaN are all false, which would make NaN look equal to every score
  // and break the consistent order that qsort and the binary search rely on. Ranking NaN first
  // avoids that.
  if (xn != yn) return xn ? -1 : 1;
  if (!xn) {
    if (x->score < y->score) return -1;
    if (x->score > y->score) return 1;
  }
  // The index settles equal scores, so the result does not depend on qsort, which is not stable.
  // As the top is the last entry, the higher index wins a tie.
  if (x->box_index < y->box_index) return -1;
  if (x->box_index > y->box_index) return 1;
  return 0;
}

float kavroTFLite_nmsIntersectionOverUnion(const float* a, const float* b) {
  // Sorting each pair of coordinates first lets the corners come in either order; without it a
  // flipped box could get a negative area and count as empty.
  const float ay0 = fminf(a[0], a[2]), ay1 = fmaxf(a[0], a[2]), ax0 = fminf(a[1], a[3]), ax1 = fmaxf(a[1], a[3]);
  const float by0 = fminf(b[0], b[2]), by1 = fmaxf(b[0], b[2]), bx0 = fminf(b[1], b[3]), bx1 = fmaxf(b[1], b[3]);
  const float area_a = (ay1 - ay0) * (ax1 - ax0);
  const float area_b = (by1 - by0) * (bx1 - bx0);
  // Leaving here also keeps the division below from meeting a zero union.
  if (area_a <= 0.0f || area_b <= 0.0f) return 0.0f;
  // Each overlap length is clamped before multiplying, since two negative gaps would otherwise
  // give a positive area. Boxes (0,0,2,2) and (1,1,3,3) give inter 1 and 1 / (4 + 4 - 1), about
  // 0.143.
  const float inter = fmaxf(fminf(ay1, by1) - fmaxf(ay0, by0), 0.0f) * fmaxf(fminf(ax1, bx1) - fmaxf(ax0, bx0), 0.0f);
  return inter / (area_a + area_b - inter);
}

int32_t kavroTFLite_nonMaxSuppressionV5LayerUpdateTensor(kavro_instance* instance, kavro_tensor* selected_indices,
                                                         kavro_tensor* selected_scores, kavro_tensor* valid_outputs,
                                                         const kavro_tensor* boxes, const kavro_tensor* scores,
                                                         const kavro_tensor* max_output_size,
                                                         const kavro_tensor* iou_threshold,
                                                         const kavro_tensor* score_threshold,
                                                         const kavro_tensor* soft_nms_sigma) {
  if (selected_indices->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_NMS_SELECTED_INDICES);
  if (selected_scores->type != KAVRO_TYPE_FLOAT32) return fail(instance, KAVRO_TEXT_NMS_SELECTED_SCORES);
  if (valid_outputs->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_NMS_VALID_OUTPUTS);
  if (boxes->type != KAVRO_TYPE_FLOAT32) return fail(instance, KAVRO_TEXT_NMS_BOXES);
  if (scores->type != KAVRO_TYPE_FLOAT32) return fail(instance, KAVRO_TEXT_NMS_SCORES);
  if (max_output_size->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_NMS_MAX_OUTPUT);
  if (iou_threshold->type != KAVRO_TYPE_FLOAT32) return fail(instance, KAVRO_TEXT_NMS_IOU);
  if (score_threshold->type != KAVRO_TYPE_FLOAT32) return fail(instance, KAVRO_TEXT_NMS_SCORE_THRESHOLD);
  if (soft_nms_sigma->type != KAVRO_TYPE_FLOAT32) return fail(instance, KAVRO_TEXT_NMS_SIGMA);
  if (boxes->rank != 2) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (boxes->shape[1] != 4) return fail(instance, KAVRO_TEXT_NMS_BOXES_4);
  if (scores->rank != 1) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (scores->shape[0] != boxes->shape[0]) return fail(instance, KAVRO_TEXT_NMS_SCORES_N);
  if (!is_scalar(max_output_size)) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  // Output shapes are fixed before evaluation, so the limit must already be known here and hold at
  // least one value.
  if (!max_output_size->constant || kavroTFLite_cnnValueCount(max_output_size) < 1)
    return fail(instance, KAVRO_TEXT_CONV_DYNAMIC_SHAPE);
  if (!is_scalar(iou_threshold) || !is_scalar(score_threshold) || !is_scalar(soft_nms_sigma))
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  // The value becomes the outputs' dimension.
  const int64_t m = kavroTFLite_cnnIndexValue(max_output_size, 0);
  // Both sized outputs use 4-byte elements, so the largest accepted value, 536870911, needs
  // 2147483644 bytes, just within int32.
  if (m < 0 || m > kMaxOutputSize) return fail(instance, KAVRO_TEXT_NMS_MAX_OUTPUT_RANGE);
  for (kavro_tensor* out : {selected_indices, selected_scores}) {
    out->rank = 1;
    // Dims past the rank are cleared so that no stale size stays behind.
    for (int32_t d = 0; d < KAVRO_MAX_RANK; ++d) out->shape[d] = 0;
    out->shape[0] = static_cast<int32_t>(m);
  }
  valid_outputs->rank = 0;
  for (int32_t d = 0; d < KAVRO_MAX_RANK; ++d) valid_outputs->shape[d] = 0;
  return 0;
}

uint64_t kavroTFLite_nonMaxSuppressionV5LayerGetSharedMemorySize(kavro_instance* /*instance*/,
                                                                 const kavro_tensor* boxes) {
  if (!boxes || boxes->rank < 1 || boxes->shape[0] < 0) return 0;
  // 12 bytes is one queue entry per box, so 100 boxes need 1200 bytes. The evaluation step asserts
  // that the struct has this size.
  return 12u * static_cast<uint64_t>(boxes->shape[0]);
}

int32_t kavroTFLite_nonMaxSuppressionV5Layer(kavro_instance* instance, kavro_tensor* selected_indices,
                                             kavro_tensor* selected_scores, kavro_tensor* valid_outputs,
                                             const kavro_tensor* boxes, const kavro_tensor* scores,
                                             const kavro_tensor* max_output_size, const kavro_tensor* iou_threshold,
                                             const kavro_tensor* score_threshold, const kavro_tensor* soft_nms_sigma) {
  static_assert(sizeof(kavro_nms_candidate) == 12, "candidate entries are 12 bytes");
  const int64_t m = kavroTFLite_cnnIndexValue(max_output_size, 0);
  const float iou_limit = scalar(iou_threshold);
  const float score_limit = scalar(score_threshold);
  const float sigma = scalar(soft_nms_sigma);
  const int64_t n = boxes->rank == 2 ? boxes->shape[0] : 0;
  const uint64_t size = kavroTFLite_nonMaxSuppressionV5LayerGetSharedMemorySize(instance, boxes);
  kavro_nms_candidate* q = reinterpret_cast<kavro_nms_candidate*>(instance->shared_memory);
  // The integer buffer takes precedence when it holds the whole queue; otherwise the queue stays
  // in shared memory.
  if (instance->int_buffer && instance->int_buffer_usable >= 0 &&
      static_cast<uint64_t>(instance->int_buffer_usable) >= size)
    q = reinterpret_cast<kavro_nms_candidate*>(instance->int_buffer);
  if (instance->shared_memory_size < 0 || static_cast<uint64_t>(instance->shared_memory_size) < size) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_NMS_SHARED);
    return KAVRO_TFLITE_STATUS_OTHER_ERROR;
  }
  // Shape inference sized the outputs from the same constant; a model whose
  // tensors disagree never gets written past their ends.
  if (m < 0 || kavroTFLite_getTensorLength(selected_indices) != m ||
      (selected_scores->data && kavroTFLite_getTensorLength(selected_scores) != m) || !selected_indices->data ||
      !valid_outputs->data || kavroTFLite_getTensorLength(valid_outputs) < 1 ||
      kavroTFLite_getTensorLength(scores) != n || (n > 0 && (!boxes->data || !scores->data)))
    return fail(instance, KAVRO_TEXT_NMS_OUTPUT_SHAPE);
  // With no boxes the queue is never written, so a missing buffer is an error only when n is
  // positive.
  if (n > 0 && !q) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_NMS_SHARED);
    return KAVRO_TFLITE_STATUS_OTHER_ERROR;
  }

  const float* box = static_cast<const float*>(boxes->data);
  const float* score = static_cast<const float*>(scores->data);
  int32_t* out_index = static_cast<int32_t*>(selected_indices->data);
  float* out_score = static_cast<float*>(selected_scores->data);
  int64_t count = 0;
  // The strict comparison drops scores equal to the limit as well as NaN scores. At most n entries
  // are queued, which is what the buffer was sized for.
  for (int64_t i = 0; i < n; ++i)
    if (score[i] > score_limit) q[count++] = {score[i], static_cast<int32_t>(i), 0};
  qsort(q, static_cast<size_t>(count), sizeof(kavro_nms_candidate), kavroTFLite_nmsPriorityQueueCompare);

  // With sigma 0 this is not a usable factor, so it is read only under the sigma > 0 test below.
  const float decay = -0.5f / sigma;
  int64_t selected = 0;
  while (selected < m && count > 0) {
    // Popping frees one slot, which is why putting the candidate back later can never outgrow the
    // buffer.
    kavro_nms_candidate top = q[--count];
    const float original = top.score;
    bool suppressed = false;
    // Only boxes selected since this candidate's last visit are compared, because the decay from
    // earlier ones is already in its score. If it was last seen with 2 selected and there are now
    // 5, j runs 4, 3, 2.
    for (int64_t j = selected - 1; j >= top.suppress_begin; --j) {
      // The index output doubles as the list of selected boxes, so its entries must stay intact
      // until the loop ends.
      const float iou = kavroTFLite_nmsIntersectionOverUnion(box + 4 * top.box_index, box + 4 * out_index[j]);
      if (iou >= iou_limit) {
        suppressed = true;
        break;
      }
      if (sigma > 0.0f) {
        // The factor is exp(-0.5 * iou^2 / sigma). With sigma 0.5 and iou 0.5 it is exp(-0.25),
        // about 0.779, so a score of 0.9 falls to about 0.70.
        top.score = expf((decay * iou) * iou) * top.score;
        // Further decay cannot raise the score, so the remaining comparisons are pointless; the
        // test at the end of the loop then discards the candidate.
        if (top.score <= score_limit) break;
      }
    }
    if (suppressed) continue;
    // This must be stored before the candidate is put back, or the same decay would be applied
    // twice.
    top.suppress_begin = static_cast<int32_t>(selected);
    // Exact equality is intended: an untouched score is still the highest in the queue, while a
    // decayed one may now rank below another candidate.
    if (top.score == original) {
      // A selected box leaves the queue for good: a box with no area, or an
      // IoU threshold above 1, would otherwise never meet itself as
      // overlapping and be selected again.
      out_index[selected] = top.box_index;
      if (out_score) out_score[selected] = top.score;
      ++selected;
      continue;
    }
    if (top.score > score_limit) queue_insert(q, count++, top);
  }
  *static_cast<int32_t*>(valid_outputs->data) = static_cast<int32_t>(selected);
  // The unused tail is zeroed, but 0 is also a real box index, so readers need valid_outputs to
  // tell where the selection ends.
  for (int64_t j = selected; j < m; ++j) {
    out_index[j] = 0;
    if (out_score) out_score[j] = 0.0f;
  }
  return 0;
}
