// Dispatch rows of RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR: input 0 the
// image, input 1 the size tensor.
#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/resize.h"

namespace {

using Op = tflite::BuiltinOperator;

// Maps the two resize operators to their layer functions through a table of operator code, run
// function and size function. A run function turns c->pass into one layer call, after checking
// operands in the passes that use tensors. Options and tensors are fetched again on each call.
// Local data links the bilinear passes: create receives its slot, predict reads the value in it
// and destroy gets the slot back.
constexpr int32_t code(Op op) { return static_cast<int32_t>(op); }

bool has_operands(const kavro_row_call* c) {
  return kavroTFLite_rowOutput(c, 0) && kavroTFLite_rowInput(c, 0) && kavroTFLite_rowInput(c, 1);
}

int32_t row_resize_bilinear(kavro_row_call* c) {
  // Passes for which kavroTFLite_rowUsesTensors is false skip the check, so there the three tensor
  // pointers below may be null.
  if (kavroTFLite_rowUsesTensors(c) && !has_operands(c)) return kavroTFLite_rowMissingTensor(c);
  kavro_instance* I = c->instance;
  const tflite::ResizeBilinearOptions* O = c->op->builtin_options_as_ResizeBilinearOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* size = kavroTFLite_rowInput(c, 1);
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_resizeBilinearLayerUpdateTensor(I, O, out, in, size);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_resizeBilinearLayerCreate(I, c->local_data, c->local_data_size, O, out, in, size,
                                                   c->process_info);
    case EACH_LAYERS_PREDICT:
      return kavroTFLite_resizeBilinearLayer(I, O, out, in, size, *c->local_data, c->profile_layer);
    case EACH_LAYERS_DESTROY:
      return kavroTFLite_resizeBilinearLayerDestroy(I, c->local_data);
    default:
      return 0;
  }
}

uint64_t size_resize_bilinear(kavro_row_call* c) {
  // Zero here carries no status; the run function is the one that reports a missing operand.
  if (!has_operands(c)) return 0;
  return kavroTFLite_resizeBilinearLayerGetSharedMemorySize(
      c->instance, c->op->builtin_options_as_ResizeBilinearOptions(), kavroTFLite_rowOutput(c, 0),
      kavroTFLite_rowInput(c, 0), kavroTFLite_rowInput(c, 1), c->instance->environment);
}

int32_t row_resize_nearest_neighbor(kavro_row_call* c) {
  if (kavroTFLite_rowUsesTensors(c) && !has_operands(c)) return kavroTFLite_rowMissingTensor(c);
  const tflite::ResizeNearestNeighborOptions* O = c->op->builtin_options_as_ResizeNearestNeighborOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* size = kavroTFLite_rowInput(c, 1);
  // This operator has no local data, so create, destroy and other passes fall through to 0, which
  // means success.
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_resizeNearestNeighborLayerUpdateTensor(c->instance, O, out, in, size);
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_resizeNearestNeighborLayer(c->instance, O, out, in, size);
  return 0;
}

}  // namespace

// The row with code -1 ends the table; new rows go above it.
const kavro_row_entry kavro_rows_resize[] = {
    {code(Op::RESIZE_BILINEAR), {row_resize_bilinear, size_resize_bilinear, 0}},
    {code(Op::RESIZE_NEAREST_NEIGHBOR), {row_resize_nearest_neighbor, nullptr, 0}},
    {-1, {nullptr, nullptr, 0}},
};
