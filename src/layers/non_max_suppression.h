// NON_MAX_SUPPRESSION_V5: greedy selection of scored boxes by descending
// score, with hard suppression by IoU and optional Gaussian soft decay.
#ifndef KAVRO_LAYERS_NON_MAX_SUPPRESSION_H
#define KAVRO_LAYERS_NON_MAX_SUPPRESSION_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

int32_t kavroTFLite_nonMaxSuppressionV5LayerUpdateTensor(kavro_instance* instance, kavro_tensor* selected_indices,
                                                         kavro_tensor* selected_scores, kavro_tensor* valid_outputs,
                                                         const kavro_tensor* boxes, const kavro_tensor* scores,
                                                         const kavro_tensor* max_output_size,
                                                         const kavro_tensor* iou_threshold,
                                                         const kavro_tensor* score_threshold,
                                                         const kavro_tensor* soft_nms_sigma);
int32_t kavroTFLite_nonMaxSuppressionV5Layer(kavro_instance* instance, kavro_tensor* selected_indices,
                                             kavro_tensor* selected_scores, kavro_tensor* valid_outputs,
                                             const kavro_tensor* boxes, const kavro_tensor* scores,
                                             const kavro_tensor* max_output_size, const kavro_tensor* iou_threshold,
                                             const kavro_tensor* score_threshold, const kavro_tensor* soft_nms_sigma);
uint64_t kavroTFLite_nonMaxSuppressionV5LayerGetSharedMemorySize(kavro_instance* instance, const kavro_tensor* boxes);

// One entry of the candidate queue.
struct kavro_nms_candidate {
  float score;             // current score, decayed by soft suppression
  int32_t box_index;
  int32_t suppress_begin;  // selected boxes this candidate was already compared with
};

// Queue order: ascending score, equal scores ascending box index (the top is
// the last entry). NaN scores order below every number.
int32_t kavroTFLite_nmsPriorityQueueCompare(const void* a, const void* b);

// Intersection over union of two boxes given as two opposite corners
// (y1, x1, y2, x2) in any order; 0 when either box has no positive area.
float kavroTFLite_nmsIntersectionOverUnion(const float* a, const float* b);

#endif
