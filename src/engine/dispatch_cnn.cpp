// Dispatch rows of the pooling, softmax, reduction and data-movement
// operators that convolutional networks are made of.
#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/average_pool.h"
#include "layers/concatenation.h"
#include "layers/max_pool.h"
#include "layers/mean.h"
#include "layers/pad.h"
#include "layers/reshape.h"
#include "layers/softmax.h"

namespace {

using Op = tflite::BuiltinOperator;

// Table rows and builtin_code hold plain int32_t codes, so the enum value is cast here once. Being
// constexpr, the conversion can be part of the table's constant initialiser.
constexpr int32_t code(Op op) { return static_cast<int32_t>(op); }

// Serves all four passes. The presence check runs before a tensor is handed on, and it is skipped
// for a pass that uses no tensors, so destroy can still free local data when a tensor is absent.
// In that case out and in may be null, but the destroy call takes neither of them.
int32_t row_average_pool(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 1)) return kavroTFLite_rowMissingTensor(c);
  kavro_instance* I = c->instance;
  const tflite::Pool2DOptions* O = c->op->builtin_options_as_Pool2DOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_averagePool2DLayerUpdateTensor(I, O, out, in);
    case EACH_LAYERS_CREATE:
      // Create and destroy take the address of the local-data slot, so they can change what it
      // holds; predict takes the pointer stored there. The channel-last preference goes to create
      // alone, so predict can learn of it only through what create kept.
      return kavroTFLite_averagePool2DLayerCreate(I, c->local_data, c->local_data_size, O, out, in, c->process_info,
                                                  kavroTFLite_rowPreferChannelLast(c));
    case EACH_LAYERS_PREDICT:
      return kavroTFLite_averagePool2DLayer(I, O, out, in, c->profile_layer, *c->local_data);
    case EACH_LAYERS_DESTROY:
      return kavroTFLite_averagePool2DLayerDestroy(I, c->local_data);
    default:
      return 0;
  }
}

// Runs outside the pass switch and has no status to return, so an operator without its tensors is
// sized as 0. It reads the local-data slot, so the result may depend on what the create pass left
// there.
uint64_t size_average_pool(kavro_row_call* c) {
  if (!kavroTFLite_rowHasTensors(c, 1, 1)) return 0;
  return kavroTFLite_averagePool2DLayerGetSharedMemorySize(c->instance, c->op->builtin_options_as_Pool2DOptions(),
                                                           kavroTFLite_rowOutput(c, 0), kavroTFLite_rowInput(c, 0),
                                                           c->instance->environment, *c->local_data);
}

// Keeps no local data: there is no create or destroy call, and both of those passes fall through
// to 0, which counts as success. Unlike average pooling it also has no size entry in the table.
int32_t row_max_pool(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 1)) return kavroTFLite_rowMissingTensor(c);
  const tflite::Pool2DOptions* O = c->op->builtin_options_as_Pool2DOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_maxPool2DLayerUpdateTensor(c->instance, O, out, in);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_maxPool2DLayer(c->instance, O, out, in);
  return 0;
}

// Mind the argument order when editing: create takes the input before the output, while update and
// predict take the output first. Both are tensor pointers, so swapping them may go unnoticed by
// the compiler wherever constness allows it.
int32_t row_softmax(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 1)) return kavroTFLite_rowMissingTensor(c);
  kavro_instance* I = c->instance;
  const tflite::SoftmaxOptions* O = c->op->builtin_options_as_SoftmaxOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_softmaxLayerUpdateTensor(I, out, in);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_softmaxLayerCreate(I, O, in, out, c->local_data, c->local_data_size);
    case EACH_LAYERS_PREDICT:
      return kavroTFLite_softmaxLayer(I, O, out, in, *c->local_data);
    case EACH_LAYERS_DESTROY:
      return kavroTFLite_softmaxLayerDestroy(I, c->local_data);
    default:
      return 0;
  }
}

// The axes tensor is a required second input, so a model that omits it is refused before either
// member runs. The reducer options reach shape inference only; the run has just the output, the
// input and the axes, and must take any effect of the options from the output's settled shape.
int32_t row_mean(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 2)) return kavroTFLite_rowMissingTensor(c);
  const tflite::ReducerOptions* O = c->op->builtin_options_as_ReducerOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* axes = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_meanLayerUpdateTensor(c->instance, O, out, in, axes);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_meanLayer(c->instance, out, in, axes);
  return 0;
}

// Follows the same pattern as the mean row: two required inputs, options for shape inference only,
// and nothing kept between passes. A change to how reducer options or axes are passed usually has
// to be made in both rows.
int32_t row_sum(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 2)) return kavroTFLite_rowMissingTensor(c);
  const tflite::ReducerOptions* O = c->op->builtin_options_as_ReducerOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* axes = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_sumLayerUpdateTensor(c->instance, O, out, in, axes);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_sumLayer(c->instance, out, in, axes);
  return 0;
}

// RESHAPE's shape is its optional second input; the same argument goes to
// shape inference, the constant-forwarding run and the pass-3 run.
int32_t row_reshape(kavro_row_call* c) {
  // Only one input is required here. With a single-input operator, position 1 is past the vector's
  // end, so shape becomes null and both members receive that null along with the options, which
  // are then the other source for the target shape.
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 1)) return kavroTFLite_rowMissingTensor(c);
  const tflite::ReshapeOptions* O = c->op->builtin_options_as_ReshapeOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* shape = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_reshapeLayerUpdateTensor(c->instance, O, out, in, shape);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_reshapeLayer(c->instance, O, out, in, shape);
  return 0;
}

// The axis comes from the required second input, not from an options table, so no options are
// read. Both members get the same three tensors.
int32_t row_expand_dims(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 2)) return kavroTFLite_rowMissingTensor(c);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* axis = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_expandDimsLayerUpdateTensor(c->instance, out, in, axis);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_expandDimsLayer(c->instance, out, in, axis);
  return 0;
}

// The row is flagged to forward constants, so its predict branch may be run during pass 0 and not
// only in pass 3. It must therefore not rely on anything a create pass would set up.
int32_t row_shape(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 1)) return kavroTFLite_rowMissingTensor(c);
  const tflite::ShapeOptions* O = c->op->builtin_options_as_ShapeOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_shapeLayerUpdateTensor(c->instance, O, out, in);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_shapeLayer(c->instance, O, out, in);
  return 0;
}

// The number of inputs varies, so the check asks for the output only and the members receive the
// whole index vector. They have to resolve each index to a tensor themselves.
int32_t row_concatenation(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, 0)) return kavroTFLite_rowMissingTensor(c);
  const tflite::ConcatenationOptions* O = c->op->builtin_options_as_ConcatenationOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_concatenationLayerUpdateTensor(c->instance, O, out, c->inputs);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_concatenationLayer(c->instance, O, out, c->inputs);
  return 0;
}

// The scratch size depends on nothing but the input count; a null vector counts as 0 inputs. No
// tensor is looked up, so no presence check is needed.
uint64_t size_concatenation(kavro_row_call* c) {
  return kavroTFLite_concatenationLayerGetSharedMemorySize(c->inputs ? static_cast<int32_t>(c->inputs->size()) : 0);
}

// PAD and PADV2 share one family; only PADV2 hands its constant value to the
// run.
int32_t row_pad(kavro_row_call* c) {
  // The test uses builtin_code, the operator's own code in the model, because one function stands
  // behind two table rows.
  const bool v2 = c->builtin_code == code(Op::PADV2);
  // The conditional groups as (v2 and predict) ? 3 : 2. PADV2 therefore needs three inputs when it
  // runs but two for shape inference, and PAD needs two in each pass that uses tensors.
  if (kavroTFLite_rowUsesTensors(c) && !kavroTFLite_rowHasTensors(c, 1, v2 && c->pass == EACH_LAYERS_PREDICT ? 3 : 2))
    return kavroTFLite_rowMissingTensor(c);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* paddings = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_padLayerUpdateTensor(c->instance, out, in, paddings);
  // A PAD operator passes null here even if its input vector has a third entry, so the null tells
  // the shared member that no pad value was supplied.
  if (c->pass == EACH_LAYERS_PREDICT)
    return kavroTFLite_padLayer(c->instance, out, in, paddings, v2 ? kavroTFLite_rowInput(c, 2) : nullptr);
  return 0;
}

}  // namespace

// The closing entry with code -1 marks the end for whoever walks the list, so new rows go above
// it. The last field is 1 for RESHAPE and SHAPE only, which lets their output be computed in pass
// 0. Average pooling and concatenation are the two rows with a size entry; the others ask for no
// shared scratch.
const kavro_row_entry kavro_rows_cnn[] = {
    {code(Op::AVERAGE_POOL_2D), {row_average_pool, size_average_pool, 0}},
    {code(Op::CONCATENATION), {row_concatenation, size_concatenation, 0}},
    {code(Op::MAX_POOL_2D), {row_max_pool, nullptr, 0}},
    {code(Op::RESHAPE), {row_reshape, nullptr, 1}},
    {code(Op::SOFTMAX), {row_softmax, nullptr, 0}},
    {code(Op::PAD), {row_pad, nullptr, 0}},
    {code(Op::MEAN), {row_mean, nullptr, 0}},
    {code(Op::PADV2), {row_pad, nullptr, 0}},
    {code(Op::EXPAND_DIMS), {row_expand_dims, nullptr, 0}},
    {code(Op::SUM), {row_sum, nullptr, 0}},
    {code(Op::SHAPE), {row_shape, nullptr, 1}},
    {-1, {nullptr, nullptr, 0}},
};
