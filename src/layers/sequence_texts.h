// Error texts of the sequence and selection operators (ARG_MAX, TOPK_V2,
// NON_MAX_SUPPRESSION_V5 and the two sequence LSTMs).
#ifndef KAVRO_LAYERS_SEQUENCE_TEXTS_H
#define KAVRO_LAYERS_SEQUENCE_TEXTS_H

// ---- ARG_MAX / TOPK_V2 ----
#define KAVRO_TEXT_ARGMAX_AXIS_SCALAR "Axis must be scaler."
// The type in parentheses is the one the operator expects, and the word after the dash says which
// tensor failed the test.
#define KAVRO_TEXT_ARGMAX_OUTPUT_INT32 "Unexpected DataType(int32 - output)."
#define KAVRO_TEXT_ARGMAX_AXIS_RANGE "arg max axis is outside the input's dimensions"
#define KAVRO_TEXT_TOPK_K_INT32 "Unexpected DataType(int32 - k)."
// Outputs are counted from 0 here, so output1 is the second one, the indices of TOPK_V2.
#define KAVRO_TEXT_TOPK_INDICES_INT32 "Unexpected DataType(int32 - output1)."
#define KAVRO_TEXT_TOPK_K_RANGE "top k must be between 0 and the largest output size"
#define KAVRO_TEXT_SELECTION_SHAPE "selection output shape does not match its input"

// ---- NON_MAX_SUPPRESSION_V5 ----
#define KAVRO_TEXT_NMS_SELECTED_INDICES "Unexpected DataType(int32 - selected_indices)."
#define KAVRO_TEXT_NMS_SELECTED_SCORES "Unexpected DataType(float32 - selected_scores)."
#define KAVRO_TEXT_NMS_VALID_OUTPUTS "Unexpected DataType(int32 - valid_outputs)."
#define KAVRO_TEXT_NMS_BOXES "Unexpected DataType(float32 - boxes)."
#define KAVRO_TEXT_NMS_SCORES "Unexpected DataType(float32 - scores)."
#define KAVRO_TEXT_NMS_MAX_OUTPUT "Unexpected DataType(int32 - max_output_size)."
#define KAVRO_TEXT_NMS_IOU "Unexpected DataType(float32 - iou_threshold)."
#define KAVRO_TEXT_NMS_SCORE_THRESHOLD "Unexpected DataType(float32 - score_threshold)."
#define KAVRO_TEXT_NMS_SIGMA "Unexpected DataType(float32 - soft_nms_sigma)."
#define KAVRO_TEXT_NMS_BOXES_4 "boxes.shape[1] must be 4."
// Each box needs exactly one score, so the two leading extents have to agree.
#define KAVRO_TEXT_NMS_SCORES_N "scores.shape[0] must be boxes.shape[0]."
// The upper bound is spelled out in the literal, so a change to the limit in the check has to be
// repeated here by hand.
#define KAVRO_TEXT_NMS_MAX_OUTPUT_RANGE "max_output_size must be between 0 and 536870911"
#define KAVRO_TEXT_NMS_SHARED "nms shared memory buffer too small"
#define KAVRO_TEXT_NMS_OUTPUT_SHAPE "nms outputs do not match max_output_size"

// ---- sequence LSTMs ----
#define KAVRO_TEXT_LSTM_NO_PROJECTION "n_cell(%d) and n_output(%d) will be same value with no projection layer.\n"
// Takes two int arguments, n_cell first and n_output second. The equality matters because only a
// projection, [n_output, n_cell], can turn a cell-wide row into an output of another width.
#define KAVRO_TEXT_LSTM_NO_PROJECTION_FW \
  "n_cell(%d) and n_output(%d) will be same value with no projection layer. (forward)"
#define KAVRO_TEXT_LSTM_NO_PROJECTION_BW \
  "n_cell(%d) and n_output(%d) will be same value with no projection layer. (backward)"
#define KAVRO_TEXT_LSTM_INT8 "Int8 is not supported."
// The %s takes the name of the offending tensor, so this text has to be used as the format itself
// and not as an argument to "%s".
#define KAVRO_TEXT_LSTM_SHAPE "lstm %s shape does not agree with n_cell, n_input and n_output"
#define KAVRO_TEXT_LSTM_MISSING "lstm required %s is missing"
#define KAVRO_TEXT_LSTM_TENSOR_FLOAT32 "Unexpected DataType(float32 - %s)."
// The recurrent state is written back between predictions, which constant data could not take.
#define KAVRO_TEXT_LSTM_STATE_CONSTANT "lstm state tensor must not be a constant"
#define KAVRO_TEXT_LSTM_SHARED "lstm shared memory buffer too small"
#define KAVRO_TEXT_LSTM_ACTIVATION "lstm fused activation SIGN_BIT is not supported"

#endif
