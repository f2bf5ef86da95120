// Helpers the data-movement operators share: their texts, refusals, element
// sizes, reading small parameter tensors and copying through the instance's
// memcpy hook.
#ifndef KAVRO_LAYERS_MOVE_UTIL_H
#define KAVRO_LAYERS_MOVE_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

#define KAVRO_TEXT_MOVE_DYNAMIC "Currently not support dynamic shape."
#define KAVRO_TEXT_MOVE_SHAPE "Unexpected tensor shape."
#define KAVRO_TEXT_MOVE_QUANTIZE "Invalid quantize parameter."
#define KAVRO_TEXT_MOVE_RANGE "Tensor range overflow."
#define KAVRO_TEXT_TRANSPOSE_PERM_SHAPE "Error: Unexpected TRANSPOSE perm shape."
#define KAVRO_TEXT_TRANSPOSE_PERM_VALUE "Error: Unexpected TRANSPOSE perm value."
#define KAVRO_TEXT_TRANSPOSE_PERM_TYPE "Unexpected DataType(int32 - perm)."
#define KAVRO_TEXT_AXIS_TYPE "Unexpected DataType(int32 - axis)."
#define KAVRO_TEXT_SPLIT_DIVISIBLE "Input.shape[axis] is not divisible by num_splits."
#define KAVRO_TEXT_SPLITV_SIZES_TYPE "Unexpected DataType(int32 - size_splits)."
#define KAVRO_TEXT_SPLITV_SHARED "splitv shared memory buffer too small"
#define KAVRO_TEXT_SLICE_BEGIN_TYPE "Unexpected DataType(int32 or int64 - begin)."
#define KAVRO_TEXT_SLICE_SIZE_TYPE "Unexpected DataType(int32 or int64 - size)."
#define KAVRO_TEXT_SLICE_MISMATCH "slice shape mismatch."
#define KAVRO_TEXT_SS_BEGIN_COUNT "input-begin shape missmatch."
#define KAVRO_TEXT_SS_END_COUNT "input-end shape missmatch."
#define KAVRO_TEXT_SS_STRIDE_COUNT "input-stride shape missmatch."
#define KAVRO_TEXT_SS_BEGIN_TYPE "Unexpected DataType(int32 - begin)."
#define KAVRO_TEXT_SS_END_TYPE "Unexpected DataType(int32 - end)."
#define KAVRO_TEXT_SS_STRIDE_TYPE "Unexpected DataType(int32 - stride)."
#define KAVRO_TEXT_SS_ELLIPSIS "Error:Not support ellipsis mask."
#define KAVRO_TEXT_SS_NEW_AXIS "Error:Not support new axis mask."
#define KAVRO_TEXT_SS_STRIDE_ZERO "strided slice stride must not be 0"
#define KAVRO_TEXT_GATHER_POSITIONS_TYPE "Unexpected DataType(int32 or int64 - positions)."
#define KAVRO_TEXT_GATHER_ND_INDICES_TYPE "Unexpected DataType(int32 or int64 - indices)."
#define KAVRO_TEXT_BROADCAST_SHAPE_TYPE "Unexpected DataType(int32 or int64 - shape)."
#define KAVRO_TEXT_BROADCAST_MISMATCH "broadcast to shape mismatch."
#define KAVRO_TEXT_BLOCK_SHAPE_TYPE "Unexpected DataType(int32 - block_shape)."
#define KAVRO_TEXT_PADDINGS_TYPE "Unexpected DataType(int32 - paddings)."
#define KAVRO_TEXT_CROPS_TYPE "Unexpected DataType(int32 - crops)."
#define KAVRO_TEXT_DEPTH_TO_SPACE "Error: The depth shape cannot be divided by a square of the block size."
#define KAVRO_TEXT_CUMSUM_AXIS_TYPE "Unexpected DataType(int32 - axis)."

// Writes the text and returns the status.
int32_t kavroTFLite_moveFail(kavro_instance* instance, const char* text, int32_t status);
// The common -5 refusal.
int32_t kavroTFLite_moveRefuse(kavro_instance* instance, const char* text);

// The tensor named by entry i of an operator's index vector; null for an
// absent (-1) or out-of-range index or a position past the vector's end.
kavro_tensor* kavroTFLite_moveTensorAt(kavro_instance* instance, const flatbuffers::Vector<int32_t>* indexes,
                                       int64_t i);

// Element count of the tensor's shape in 64 bits (1 for rank 0).
int64_t kavroTFLite_moveCount(const kavro_tensor* t);
// Product of dims [from, to) of the tensor's shape.
int64_t kavroTFLite_moveDims(const kavro_tensor* t, int32_t from, int32_t to);

// A constant parameter tensor whose values shape inference may read: -5 with
// "Currently not support dynamic shape." when it is not constant or carries
// no data for its elements.
int32_t kavroTFLite_moveRequireConstant(kavro_instance* instance, const kavro_tensor* t);

// Int8 operands whose codes are moved unchanged: both carry a first
// quantization entry (-6 otherwise) and the two agree (-5 "Invalid quantize
// parameter." otherwise).
int32_t kavroTFLite_moveSameQuantization(kavro_instance* instance, const kavro_tensor* a, const kavro_tensor* b);

// Index value i of an INT32 or INT64 tensor, read bytewise (data may sit
// unaligned in the model).
int64_t kavroTFLite_moveIndex(const kavro_tensor* t, int64_t i);

// Copies through the instance's memcpy hook (nothing for 0 bytes).
void kavroTFLite_moveHookCopy(kavro_instance* instance, void* dst, const void* src, size_t bytes);

#endif
