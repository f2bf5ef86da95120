// Dispatch rows of the operators that move values: permutes, splits, slices,
// gathers, stacks, broadcasts, the space/batch/depth rearrangements and the
// running sum.
#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/data_movement.h"

namespace {

using Op = tflite::BuiltinOperator;

// Internal to this file through the unnamed namespace, so the helper of the same name in another
// dispatch file does not clash with it.
constexpr int32_t code(Op op) { return static_cast<int32_t>(op); }

#define ROW_TENSORS(n)                                                        \
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, n))   \
    return kavroTFLite_rowMissingTensor(c);                                   \
  kavro_instance* I = c->instance;                                            \
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);                            \
  (void)I;                                                                    \
  (void)out

// The options matter only to the run; shape inference works from the tensors alone. Both axis and
// input must be present in either pass.
int32_t row_cumsum(kavro_row_call* c) {
  ROW_TENSORS(2);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* axis = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_cumsumLayerUpdateTensor(I, out, in, axis);
  if (c->pass == EACH_LAYERS_PREDICT)
    return kavroTFLite_cumsumLayer(I, c->op->builtin_options_as_CumsumOptions(), out, in, axis);
  return 0;
}

// TRANSPOSE: create and destroy are called (they keep nothing); the layout
// skip flag is 0 in these environments.
int32_t row_transpose(kavro_row_call* c) {
  // The only row in this list that forwards create and destroy; the others answer those passes
  // with 0.
  ROW_TENSORS(2);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* perm = kavroTFLite_rowInput(c, 1);
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_transposeLayerUpdateTensor(I, out, in, perm);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_transposeLayerCreate(I, c->local_data, c->local_data_size, out, in, perm, c->process_info);
    case EACH_LAYERS_PREDICT: {
      // The work area is planned per operator and found by index k. The 0 passed before it is the
      // layout skip flag.
      const kavro_dsa_info& dsa = I->dsa_info[c->k];
      return kavroTFLite_transposeLayer(I, out, in, perm, *c->local_data, 0, dsa.work_address, dsa.work_size);
    }
    case EACH_LAYERS_DESTROY:
      return kavroTFLite_transposeLayerDestroy(I, c->local_data);
    default:
      return 0;
  }
}

// The axis is input 0 and the data input 1, the reverse of what most rows here use. The members
// get the whole output vector, since the number of outputs varies; the opening check covers just
// the first output.
int32_t row_split(kavro_row_call* c) {
  ROW_TENSORS(2);
  const tflite::SplitOptions* O = c->op->builtin_options_as_SplitOptions();
  const kavro_tensor* axis = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_splitLayerUpdateTensor(I, O, c->outputs, axis, in);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_splitLayer(I, O, c->outputs, axis, in);
  return 0;
}

// Here the data comes first, then the sizes, then the axis, so the argument order must not be
// copied from the SPLIT row.
int32_t row_split_v(kavro_row_call* c) {
  ROW_TENSORS(3);
  const tflite::SplitVOptions* O = c->op->builtin_options_as_SplitVOptions();
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* sizes = kavroTFLite_rowInput(c, 1);
  const kavro_tensor* axis = kavroTFLite_rowInput(c, 2);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_splitVLayerUpdateTensor(I, O, c->outputs, in, sizes, axis);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_splitVLayer(I, O, c->outputs, in, sizes, axis);
  return 0;
}

// Depends only on the number of outputs, with a null vector counted as 0, so it needs no tensor
// check.
uint64_t size_split_v(kavro_row_call* c) {
  return kavroTFLite_splitVLayerGetSharedMemorySize(c->outputs ? static_cast<int32_t>(c->outputs->size()) : 0);
}

int32_t row_slice(kavro_row_call* c) {
  // Shape inference needs input, begin and size, but the run is not given the size tensor. Asking
  // for two inputs there avoids refusing an operator over a tensor the run does not use.
  ROW_TENSORS(c->pass == EACH_LAYERS_UPDATE_TENSOR ? 3 : 2);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* begin = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_sliceLayerUpdateTensor(I, out, in, begin, kavroTFLite_rowInput(c, 2));
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_sliceLayer(I, out, in, begin);
  return 0;
}

// Begin, end and strides are passed to both members, so all four inputs stay required at run time,
// unlike in the SLICE row. The options go along to both as well.
int32_t row_strided_slice(kavro_row_call* c) {
  ROW_TENSORS(4);
  const tflite::StridedSliceOptions* O = c->op->builtin_options_as_StridedSliceOptions();
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* begin = kavroTFLite_rowInput(c, 1);
  const kavro_tensor* end = kavroTFLite_rowInput(c, 2);
  const kavro_tensor* strides = kavroTFLite_rowInput(c, 3);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_stridedSliceLayerUpdateTensor(I, O, out, in, begin, end, strides);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_stridedSliceLayer(I, O, out, in, begin, end, strides);
  return 0;
}

// Shape inference and run receive the same options and the same two tensors, so the two members
// can interpret the axis settings alike.
int32_t row_gather(kavro_row_call* c) {
  ROW_TENSORS(2);
  const tflite::GatherOptions* O = c->op->builtin_options_as_GatherOptions();
  const kavro_tensor* params = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* indices = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_gatherLayerUpdateTensor(I, O, out, params, indices);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_gatherLayer(I, O, out, params, indices);
  return 0;
}

// Has no options to read: everything the members need comes from the two tensors and the output.
int32_t row_gather_nd(kavro_row_call* c) {
  ROW_TENSORS(2);
  const kavro_tensor* params = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* indices = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_gatherNDLayerUpdateTensor(I, out, params, indices);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_gatherNDLayer(I, out, params, indices);
  return 0;
}

// Asks for no inputs because their number varies; the members get the index vector and must
// resolve the entries themselves. Only the output is checked here.
int32_t row_pack(kavro_row_call* c) {
  ROW_TENSORS(0);
  const tflite::PackOptions* O = c->op->builtin_options_as_PackOptions();
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_packLayerUpdateTensor(I, O, out, c->inputs);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_packLayer(I, O, out, c->inputs);
  return 0;
}

int32_t row_broadcast_to(kavro_row_call* c) {
  // The target shape, input 1, is needed only while the output's shape is inferred. At run time
  // the output already carries that shape, so one input is enough.
  ROW_TENSORS(c->pass == EACH_LAYERS_UPDATE_TENSOR ? 2 : 1);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_broadcastToLayerUpdateTensor(I, out, in, kavroTFLite_rowInput(c, 1));
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_broadcastToLayer(I, out, in);
  return 0;
}

// Both the block and the padding tensors are required again at run time, because the run receives
// them as well as shape inference.
int32_t row_space_to_batch(kavro_row_call* c) {
  ROW_TENSORS(3);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* block = kavroTFLite_rowInput(c, 1);
  const kavro_tensor* pads = kavroTFLite_rowInput(c, 2);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_spaceToBatchNDLayerUpdateTensor(I, out, in, block, pads);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_spaceToBatchNDLayer(I, out, in, block, pads);
  return 0;
}

// Mirrors the row above, with crops in the place of the paddings. Keep the input positions of the
// two rows aligned.
int32_t row_batch_to_space(kavro_row_call* c) {
  ROW_TENSORS(3);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* block = kavroTFLite_rowInput(c, 1);
  const kavro_tensor* crops = kavroTFLite_rowInput(c, 2);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_batchToSpaceNDLayerUpdateTensor(I, out, in, block, crops);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_batchToSpaceNDLayer(I, out, in, block, crops);
  return 0;
}

// The single input is the only tensor needed; the remaining settings come from the options, which
// both members receive.
int32_t row_depth_to_space(kavro_row_call* c) {
  ROW_TENSORS(1);
  const tflite::DepthToSpaceOptions* O = c->op->builtin_options_as_DepthToSpaceOptions();
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_depthToSpaceLayerUpdateTensor(I, O, out, in);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_depthToSpaceLayer(I, O, out, in);
  return 0;
}

}  // namespace

// TRANSPOSE, STRIDED_SLICE and PACK have the last field set, so their predict branch may run in
// pass 0 on constant inputs; keep those branches free of state that only a later pass provides.
// SPLIT_V is the one row with a size entry. The entry with code -1 ends the list.
const kavro_row_entry kavro_rows_data_movement[] = {
    {code(Op::DEPTH_TO_SPACE), {row_depth_to_space, nullptr, 0}},
    {code(Op::GATHER), {row_gather, nullptr, 0}},
    {code(Op::BATCH_TO_SPACE_ND), {row_batch_to_space, nullptr, 0}},
    {code(Op::SPACE_TO_BATCH_ND), {row_space_to_batch, nullptr, 0}},
    {code(Op::TRANSPOSE), {row_transpose, nullptr, 1}},
    {code(Op::STRIDED_SLICE), {row_strided_slice, nullptr, 1}},
    {code(Op::SPLIT), {row_split, nullptr, 0}},
    {code(Op::SLICE), {row_slice, nullptr, 0}},
    {code(Op::PACK), {row_pack, nullptr, 1}},
    {code(Op::SPLIT_V), {row_split_v, size_split_v, 0}},
    {code(Op::GATHER_ND), {row_gather_nd, nullptr, 0}},
    {code(Op::CUMSUM), {row_cumsum, nullptr, 0}},
    {code(Op::BROADCAST_TO), {row_broadcast_to, nullptr, 0}},
    {-1, {nullptr, nullptr, 0}},
};
