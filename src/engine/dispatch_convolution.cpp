// Dispatch rows of the convolution and matrix operators: CONV_2D,
// DEPTHWISE_CONV_2D, FULLY_CONNECTED (also a CONV_2D that fusion converted),
// TRANSPOSE_CONV and BATCH_MATMUL.
#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/batch_matmul.h"
#include "layers/convolution.h"
#include "layers/deconv.h"
#include "layers/fully_connected.h"

namespace {

// Used both as a table key and to recognise a converted convolution inside the fully connected
// row, so the two places cannot drift apart.
constexpr int32_t kConv2d = static_cast<int32_t>(tflite::BuiltinOperator::CONV_2D);

// Passed as the argument of a "%s" format, so the text itself is never read as a format string.
constexpr char kMissingOperand[] = "operator is missing a required input or output tensor.";

// The operator's options as the convolution members read them. A table that
// is absent or of another type reads as the schema's defaults (dilations 1,
// everything else 0), which shape inference then refuses where it must.
kavro_conv_param convParam(const kavro_row_call* c, bool depthwise) {
  // Value initialisation zeroes each field first, so strides, padding and activation stay 0 when
  // no options table is found. The record is returned by value and owns nothing.
  kavro_conv_param p{};
  p.dilation_w_factor = 1;
  p.dilation_h_factor = 1;
  p.depth_multiplier = 1;
  // CONV_2D has no depth multiplier in its options, so the value 1 set above stands whether or not
  // a table is found.
  if (!depthwise) {
    if (const tflite::Conv2DOptions* o = c->op->builtin_options_as_Conv2DOptions()) {
      p.stride_w = o->stride_w();
      p.stride_h = o->stride_h();
      p.dilation_w_factor = o->dilation_w_factor();
      p.dilation_h_factor = o->dilation_h_factor();
      p.padding = static_cast<uint8_t>(o->padding());
      p.fused_activation_function = static_cast<uint8_t>(o->fused_activation_function());
    }
    return p;
  }
  // For the depthwise case the default is 0, not 1, until the table supplies a value. A depthwise
  // operator without its table thus ends up with multiplier 0, stride 0 and dilation 1.
  p.depth_multiplier = 0;
  if (const tflite::DepthwiseConv2DOptions* o = c->op->builtin_options_as_DepthwiseConv2DOptions()) {
    p.stride_w = o->stride_w();
    p.stride_h = o->stride_h();
    p.dilation_w_factor = o->dilation_w_factor();
    p.dilation_h_factor = o->dilation_h_factor();
    p.padding = static_cast<uint8_t>(o->padding());
    p.fused_activation_function = static_cast<uint8_t>(o->fused_activation_function());
    p.depth_multiplier = o->depth_multiplier();
  }
  return p;
}

// Counts positions, not present tensors: an optional input written as -1 still counts. A null
// vector counts as 0.
int32_t inputCount(const kavro_row_call* c) { return c->inputs ? static_cast<int32_t>(c->inputs->size()) : 0; }

// FULLY_CONNECTED takes a bias only as the third of exactly three inputs,
// TRANSPOSE_CONV only as the fourth of exactly four.
kavro_tensor* biasAt(const kavro_row_call* c, int32_t position) {
  // For position 2, inputs {0, 1, 2} give the tensor at index 2, while two or four inputs give
  // null. Three inputs ending in -1 pass the count test, and the lookup then returns null for the
  // absent tensor.
  return inputCount(c) == position + 1 ? kavroTFLite_rowInput(c, position) : nullptr;
}

// Destroy and unknown passes are left out on purpose of the operand check, so local data can be
// released even when a tensor is absent.
bool needsOperands(const kavro_row_call* c) {
  return c->pass == EACH_LAYERS_UPDATE_TENSOR || c->pass == EACH_LAYERS_CREATE || c->pass == EACH_LAYERS_PREDICT;
}

// Records the message on the instance before returning the status, so a row can refuse an operator
// in one return statement.
int32_t missingOperand(kavro_row_call* c) {
  kavroTFLite_setError(c->instance, "%s", kMissingOperand);
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// The line cache of a convolution whose output lives outside the fast memory.
uint8_t* lineCache(const kavro_row_call* c, const kavro_tensor* out) {
  // Null tells the convolution that it gets no line cache. The process record's flag is read only
  // if the memory type did not already decide, and it can turn the cache on for an output in
  // another memory type. Callers must have checked that out is present; the single use is in the
  // predict branch, after the operand check.
  const int32_t type = out->memory_type;
  if (type == DSA_MEMORY_EXT || type == DSA_MEMORY_EXTS || type == DSA_MEMORY_GLOBAL || c->process_info->cache_flag)
    return c->instance->msmc_cache;
  return nullptr;
}

// Shared body of CONV_2D and DEPTHWISE_CONV_2D, which differ in the options they read and the
// member family they call. The bias is taken from position 2 whatever the input count, and null
// means no bias, so it is not part of the operand check.
int32_t rowConvolution(kavro_row_call* c, bool depthwise) {
  kavro_instance* I = c->instance;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  kavro_tensor* weight = kavroTFLite_rowInput(c, 1);
  kavro_tensor* bias = kavroTFLite_rowInput(c, 2);
  if (needsOperands(c) && (!out || !in || !weight)) return missingOperand(c);
  // Rebuilt on every call, and passed by address. It lives in this stack frame, so a member must
  // copy what it needs later instead of keeping the pointer.
  const kavro_conv_param cp = convParam(c, depthwise);
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return depthwise ? kavroTFLite_depthwiseConv2DLayerUpdateTensor(I, &cp, out, in, weight, bias)
                       : kavroTFLite_conv2DLayerUpdateTensor(I, &cp, out, in, weight, bias);
    // The literal null arguments match those of the predict call below: two for the depthwise
    // member and one for the plain one. Keep both calls in step if one of them ever gets a real
    // value.
    case EACH_LAYERS_CREATE:
      return depthwise ? kavroTFLite_depthwiseConv2DLayerCreate(I, c->local_data, c->local_data_size, &cp, out, in,
                                                                weight, bias, nullptr, nullptr, c->process_info,
                                                                c->profile_create)
                       : kavroTFLite_conv2DLayerCreate(I, c->local_data, c->local_data_size, &cp, out, in, weight,
                                                       bias, nullptr, c->process_info, c->profile_create);
    case EACH_LAYERS_PREDICT:
      return depthwise ? kavroTFLite_depthwiseConv2DLayer(I, &cp, out, in, weight, bias, *c->local_data,
                                                          c->profile_layer, nullptr, nullptr, lineCache(c, out))
                       : kavroTFLite_conv2DLayer(I, &cp, out, in, weight, bias, *c->local_data, c->profile_layer,
                                                 nullptr, lineCache(c, out));
    case EACH_LAYERS_DESTROY:
      return depthwise ? kavroTFLite_depthwiseConv2DLayerDestroy(I, c->local_data)
                       : kavroTFLite_conv2DLayerDestroy(I, c->local_data);
    default:
      return 0;
  }
}

// The table's function type takes only the call record, so these two wrappers fix the depthwise
// flag.
int32_t rowConv2d(kavro_row_call* c) { return rowConvolution(c, false); }
int32_t rowDepthwiseConv2d(kavro_row_call* c) { return rowConvolution(c, true); }

// Takes the same tensors and rebuilt options as the passes do, so sizing and running see the same
// operator. Absent operands yield 0 here, since the error itself is reported by the row.
uint64_t sizeConvolution(kavro_row_call* c, bool depthwise) {
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  kavro_tensor* weight = kavroTFLite_rowInput(c, 1);
  if (!out || !in || !weight) return 0;
  const kavro_conv_param cp = convParam(c, depthwise);
  kavro_tensor* bias = kavroTFLite_rowInput(c, 2);
  const int32_t env = c->instance->environment;
  return depthwise ? kavroTFLite_depthwiseConv2DLayerGetSharedMemorySize(c->instance, &cp, out, in, weight, bias, env)
                   : kavroTFLite_conv2DLayerGetSharedMemorySize(c->instance, &cp, out, in, weight, bias, env);
}

uint64_t sizeConv2d(kavro_row_call* c) { return sizeConvolution(c, false); }
uint64_t sizeDepthwiseConv2d(kavro_row_call* c) { return sizeConvolution(c, true); }

// FULLY_CONNECTED, and a CONV_2D that fusion marked to run as one: shape
// inference stays the CONV_2D's (the fusion flags are clear in pass 0), the
// other members are FULLY_CONNECTED's on the convolution's own tensors.
int32_t rowFullyConnected(kavro_row_call* c) {
  // A converted CONV_2D reaches this row with its builtin code unchanged, which is why the builtin
  // code and not the dispatch code tells the two apart below.
  kavro_instance* I = c->instance;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  kavro_tensor* weights = kavroTFLite_rowInput(c, 1);
  // The exact-count rule applies to a converted convolution too, although the CONV_2D row itself
  // takes any tensor at position 2.
  kavro_tensor* bias = biasAt(c, 2);
  if (needsOperands(c) && (!out || !in || !weights)) return missingOperand(c);
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      // The convolution row sees the same pass and therefore goes straight to its own shape
      // inference, reading the CONV_2D options. It does not call back into this row, so there is
      // no recursion.
      if (c->builtin_code == kConv2d) return rowConv2d(c);
      return kavroTFLite_fullyConnectedLayerUpdateTensor(I, c->op, out, in, weights, bias);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_fullyConnectedLayerCreate(I, c->local_data, c->local_data_size, out, in, weights, bias,
                                                   c->profile_create, c->process_info);
    case EACH_LAYERS_PREDICT: {
      // The work area belongs to this operator's entry in the instance's plan, indexed by k. It is
      // looked up in predict only, so the other passes do not need that entry to be filled.
      const kavro_dsa_info& dsa = I->dsa_info[c->k];
      return kavroTFLite_fullyConnectedLayer(I, c->op, out, in, weights, bias, *c->local_data, c->profile_layer,
                                             dsa.work_address, dsa.work_size);
    }
    case EACH_LAYERS_DESTROY:
      return kavroTFLite_fullyConnectedLayerDestroy(I, c->local_data);
    default:
      return 0;
  }
}

// Picks the bias with the same rule as the row, so the scratch is sized for the operands that will
// actually be used.
uint64_t sizeFullyConnected(kavro_row_call* c) {
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  kavro_tensor* weights = kavroTFLite_rowInput(c, 1);
  if (!out || !in || !weights) return 0;
  return kavroTFLite_fullyConnectedLayerGetSharedMemorySize(c->instance, out, in, weights, biasAt(c, 2),
                                                            c->instance->environment);
}

// TRANSPOSE_CONV: in0 the output-shape tensor, in1 the filter, in2 the input.
int32_t rowTransposeConv(kavro_row_call* c) {
  // The data input sits at position 2, not 0, so take care when copying code from the convolution
  // row. All three inputs are required in each pass that needs operands, including the
  // output-shape tensor at run time.
  kavro_instance* I = c->instance;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* shape = kavroTFLite_rowInput(c, 0);
  kavro_tensor* weight = kavroTFLite_rowInput(c, 1);
  kavro_tensor* in = kavroTFLite_rowInput(c, 2);
  kavro_tensor* bias = biasAt(c, 3);
  if (needsOperands(c) && (!out || !shape || !weight || !in)) return missingOperand(c);
  // The options pointer is handed on as it is, with no default record in between as the
  // convolution rows have. It is null when the operator carries another options type.
  const tflite::TransposeConvOptions* O = c->op->builtin_options_as_TransposeConvOptions();
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_deconv2DLayerUpdateTensor(I, O, out, shape, weight, in, bias);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_deconv2DLayerCreate(I, c->local_data, c->local_data_size, O, out, shape, weight, in, bias,
                                             c->process_info);
    case EACH_LAYERS_PREDICT:
      return kavroTFLite_deconv2DLayer(I, O, out, shape, weight, in, bias, *c->local_data, c->profile_layer);
    case EACH_LAYERS_DESTROY:
      return kavroTFLite_deconv2DLayerDestroy(I, c->local_data);
    default:
      return 0;
  }
}

// Requires the same four tensors as the row and returns 0 if one is missing. The bias counts only
// with exactly four inputs.
uint64_t sizeTransposeConv(kavro_row_call* c) {
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* shape = kavroTFLite_rowInput(c, 0);
  kavro_tensor* weight = kavroTFLite_rowInput(c, 1);
  kavro_tensor* in = kavroTFLite_rowInput(c, 2);
  if (!out || !shape || !weight || !in) return 0;
  return kavroTFLite_deconv2DLayerGetSharedMemorySize(c->instance, c->op->builtin_options_as_TransposeConvOptions(),
                                                      out, shape, weight, in, biasAt(c, 3),
                                                      c->instance->environment);
}

// Takes no bias, and the members receive the operator itself and read what they need from it.
// Destroy needs neither the operator nor the tensors.
int32_t rowBatchMatMul(kavro_row_call* c) {
  kavro_instance* I = c->instance;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* x = kavroTFLite_rowInput(c, 0);
  kavro_tensor* y = kavroTFLite_rowInput(c, 1);
  if (needsOperands(c) && (!out || !x || !y)) return missingOperand(c);
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_batchMatMulLayerUpdateTensor(I, c->op, out, x, y);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_batchMatMulLayerCreate(I, c->op, out, x, y, c->local_data, c->local_data_size,
                                                c->process_info);
    // As in the fully connected row, the work area comes from the plan entry of operator k and is
    // read at run time only.
    case EACH_LAYERS_PREDICT: {
      const kavro_dsa_info& dsa = I->dsa_info[c->k];
      return kavroTFLite_batchMatMulLayer(I, c->op, out, x, y, *c->local_data, dsa.work_address, dsa.work_size);
    }
    case EACH_LAYERS_DESTROY:
      return kavroTFLite_batchMatMulLayerDestroy(I, c->local_data);
    default:
      return 0;
  }
}

// Unlike the other size entries here, this one looks at no tensor and sizes from the local data
// alone. Its answer thus depends on what the slot holds at that moment, so create has to run
// before it.
uint64_t sizeBatchMatMul(kavro_row_call* c) {
  return kavroTFLite_batchMatMulLayerGetSharedMemorySize(c->instance, *c->local_data);
}

}  // namespace

// Each row pairs a run function with a size function, and none forwards constants. The entry with
// code -1 ends the list and must stay last.
const kavro_row_entry kavro_rows_convolution[] = {
    {kConv2d, {rowConv2d, sizeConv2d, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::DEPTHWISE_CONV_2D), {rowDepthwiseConv2d, sizeDepthwiseConv2d, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::FULLY_CONNECTED), {rowFullyConnected, sizeFullyConnected, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::TRANSPOSE_CONV), {rowTransposeConv, sizeTransposeConv, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::BATCH_MATMUL), {rowBatchMatMul, sizeBatchMatMul, 0}},
    {-1, {nullptr, nullptr, 0}},
};
