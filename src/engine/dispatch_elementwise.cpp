// Dispatch rows of the element-wise, activation and reduction operators.
#include <string.h>

#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/add.h"
#include "layers/flex_relu6.h"
#include "layers/maximum_minimum.h"
#include "layers/mul.h"
#include "layers/quantize.h"
#include "layers/squared_difference.h"
#include "layers/sub.h"
#include "layers/unary.h"

namespace {

// A row function takes an operator through whichever pass c->pass names: it fetches the tensors by
// position, calls the layer member for that pass and returns its status, or returns 0 where the
// pass needs nothing. Data that outlives a pass sits in the slot behind c->local_data; create and
// destroy get the address of the slot, the run members get its content. The flags in c->fuse
// decide whether MUL, QUANTIZE and DEQUANTIZE run plainly or as part of a fused chain. The table
// at the end ties builtin codes to these functions.
constexpr char kFlexRelu6[] = "FlexRelu6";

// Only the custom operator this runtime implements passes, checked in every
// pass so a model holding another one fails at its first allocation.
int32_t check_custom_code(kavro_row_call* c) {
  // The operator holds only an index; the custom name stands in the model's operator_codes list,
  // where operators of the same kind share one entry.
  const tflite::OperatorCode* entry = c->model->operator_codes()->Get(c->op->opcode_index());
  const flatbuffers::String* custom = entry->custom_code();
  if (!custom) {
    kavroTFLite_setError(c->instance, "%s", KAVRO_TEXT_CUSTOM_CODE_NOT_SET);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  }
  // sizeof counts the closing zero, so the wanted length is 10 - 1 = 9. The length is tested
  // first: "FlexRelu" with 8 characters fails there and memcmp never reads past its end.
  if (custom->size() != sizeof kFlexRelu6 - 1 || memcmp(custom->data(), kFlexRelu6, custom->size()) != 0) {
    // Here the text itself is the format string, so its placeholder has to accept the C string
    // passed after it.
    kavroTFLite_setError(c->instance, KAVRO_TEXT_CUSTOM_CODE_NOT_SUPPORTED, custom->c_str());
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  }
  return 0;
}

int32_t row_custom(kavro_row_call* c) {
  if (int32_t s = check_custom_code(c)) return s;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  // Passes without work leave before the operand test, so a missing tensor is reported by the
  // update and run passes alone.
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  if (!out || !in) {
    kavroTFLite_setError(c->instance, "%s", "operator needs an input and an output");
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_flexRelu6LayerUpdateTensor(c->instance, out, in);
  return kavroTFLite_flexRelu6Layer(c->instance, out, in);
}


// ---- Binary element-wise operators -------------------------------------------------

struct BinaryTensors {
  // These pointers are known to be non-null only after binary_tensors has returned 0, because it
  // stores them before it tests them.
  kavro_tensor* out;
  kavro_tensor* in0;
  kavro_tensor* in1;
};

// Fetches output 0 and inputs 0 and 1 for the two-input rows. If one is null it sets the
// instance's error and returns a status that the callers pass straight on.
int32_t binary_tensors(kavro_row_call* c, BinaryTensors* t) {
  t->out = kavroTFLite_rowOutput(c, 0);
  t->in0 = kavroTFLite_rowInput(c, 0);
  t->in1 = kavroTFLite_rowInput(c, 1);
  if (!t->out || !t->in0 || !t->in1) {
    kavroTFLite_setError(c->instance, "%s", KAVRO_TEXT_ELTWISE_OPERANDS);
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  return 0;
}

// ADD uses the local-data slot with no fusion involved: create receives its address, run its
// content, and destroy its address again.
int32_t row_add(kavro_row_call* c) {
  BinaryTensors t;
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      if (int32_t s = binary_tensors(c, &t)) return s;
      return kavroTFLite_addLayerUpdateTensor(c->instance, c->op->builtin_options_as_AddOptions(), t.out, t.in0,
                                              t.in1);
    case EACH_LAYERS_CREATE:
      if (int32_t s = binary_tensors(c, &t)) return s;
      // This create member takes the output before the inputs, while the SiLU and QUANTIZE ones
      // take it last. The tensors share one type, so the compiler would not notice a swap.
      return kavroTFLite_addLayerCreate(c->instance, c->local_data, c->local_data_size, t.out, t.in0, t.in1,
                                        c->process_info, kavroTFLite_rowPreferChannelLast(c));
    case EACH_LAYERS_PREDICT:
      if (int32_t s = binary_tensors(c, &t)) return s;
      return kavroTFLite_addLayer(c->instance, c->op->builtin_options_as_AddOptions(), t.out, t.in0, t.in1,
                                  c->profile_layer, *c->local_data);
    case EACH_LAYERS_DESTROY:
      // Destroy does not fetch the tensors, so releasing the local data does not depend on the
      // operands being present.
      return kavroTFLite_addLayerDestroy(c->instance, c->local_data);
    default:
      return 0;
  }
}

uint64_t size_add(kavro_row_call* c) {
  BinaryTensors t;
  // The result is a size and not a status, so a missing operand shows up as 0, with the error text
  // already set by binary_tensors.
  if (binary_tensors(c, &t)) return 0;
  // The content of the slot is passed here, so this query belongs after ADD's create pass.
  return kavroTFLite_addLayerGetSharedMemorySize(c->instance, t.out, t.in0, t.in1, c->instance->environment,
                                                 *c->local_data);
}

int32_t row_sub(kavro_row_call* c) {
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  BinaryTensors t;
  if (int32_t s = binary_tensors(c, &t)) return s;
  const tflite::SubOptions* options = c->op->builtin_options_as_SubOptions();
  // The filter at the top lets two passes through, so whatever is not update-tensor here is the
  // run pass. Admitting a further pass there without a branch of its own would execute the layer.
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_subLayerUpdateTensor(c->instance, options, t.out, t.in0, t.in1);
  return kavroTFLite_subLayer(c->instance, options, t.out, t.in0, t.in1);
}

// A MUL that multiplies x by LOGISTIC(x) in int8 runs as the fused SiLU, whose
// table stands in MUL's local-data slot; a plain MUL keeps the slot null.
int32_t row_mul(kavro_row_call* c) {
  BinaryTensors t;
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      // The SiLU flag plays no part in this pass: a fused MUL still updates its output tensor
      // through the plain MUL member.
      if (int32_t s = binary_tensors(c, &t)) return s;
      return kavroTFLite_mulLayerUpdateTensor(c->instance, c->op->builtin_options_as_MulOptions(), t.out, t.in0,
                                              t.in1);
    case EACH_LAYERS_CREATE:
      *c->local_data = nullptr;
      // The slot is cleared before this test, so a plain MUL or a missing operand leaves null
      // behind and destroy then has nothing to release.
      if (!c->fuse->silu) return 0;
      if (int32_t s = binary_tensors(c, &t)) return s;
      return kavroTFLite_siluLayerCreate(c->instance, t.in0, t.in1, t.out, c->local_data, c->local_data_size);
    case EACH_LAYERS_PREDICT:
      if (int32_t s = binary_tensors(c, &t)) return s;
      // The flag must read the same here as it did in create; if it were set only afterwards, the
      // SiLU member would be handed the null slot of a plain MUL.
      if (c->fuse->silu) return kavroTFLite_siluLayer(c->instance, t.out, t.in0, t.in1, *c->local_data);
      return kavroTFLite_mulLayer(c->instance, c->op->builtin_options_as_MulOptions(), t.out, t.in0, t.in1);
    case EACH_LAYERS_DESTROY:
      // The test is on the slot, not on the flag.
      return *c->local_data ? kavroTFLite_siluLayerDestroy(c->instance, c->local_data) : 0;
    default:
      return 0;
  }
}

int32_t row_squared_difference(kavro_row_call* c) {
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  BinaryTensors t;
  if (int32_t s = binary_tensors(c, &t)) return s;
  const tflite::SquaredDifferenceOptions* options = c->op->builtin_options_as_SquaredDifferenceOptions();
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) {
    return kavroTFLite_squaredDifferenceLayerUpdateTensor(c->instance, options, t.out, t.in0, t.in1);
  }
  return kavroTFLite_squaredDifferenceLayer(c->instance, options, t.out, t.in0, t.in1);
}

// MAXIMUM and MINIMUM pass no options to their members, so unlike SUB they do not read the
// operator's options union.
int32_t row_maximum(kavro_row_call* c) {
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  BinaryTensors t;
  if (int32_t s = binary_tensors(c, &t)) return s;
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_maximumLayerUpdateTensor(c->instance, t.out, t.in0, t.in1);
  return kavroTFLite_maximumLayer(c->instance, t.out, t.in0, t.in1);
}

int32_t row_minimum(kavro_row_call* c) {
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  BinaryTensors t;
  if (int32_t s = binary_tensors(c, &t)) return s;
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_minimumLayerUpdateTensor(c->instance, t.out, t.in0, t.in1);
  return kavroTFLite_minimumLayer(c->instance, t.out, t.in0, t.in1);
}

// ---- QUANTIZE and DEQUANTIZE ---------------------------------------------------------

// One row for both codes. Inside a fused DEQUANTIZE - EXP or SQRT - QUANTIZE
// chain the EXP or SQRT converts from the first input to the last output
// itself: the DEQUANTIZE's output becomes a view that is never written and
// neither end runs. The QUANTIZE after a fused POW does not run either; the
// DEQUANTIZEs of a POW chain run as usual.
int32_t row_quantize(kavro_row_call* c) {
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  // Destroy is exempt from the operand test because it works on the slot alone.
  if (c->pass != EACH_LAYERS_DESTROY && (!out || !in)) {
    kavroTFLite_setError(c->instance, "%s", KAVRO_TEXT_QUANTIZE_OPERANDS);
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  const bool dequantize = c->builtin_code == static_cast<int32_t>(tflite::BuiltinOperator::DEQUANTIZE);
  // c->fuse is read ahead of the switch, so it has to be valid in every pass, destroy included.
  const bool in_exp_sqrt = c->fuse->exp_sqrt != 0;
  // The position matters because a model may hold other QUANTIZEs: with pow_ops[2] equal to 7, the
  // operator at k = 7 is skipped, and one at k = 9 still converts.
  const bool after_pow = !dequantize && c->fuse->pow && c->k == c->fuse->pow_ops[2];
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_quantizeLayerUpdateTensor(c->instance, out, in);
    case EACH_LAYERS_CREATE:
      // An operator that will not run gets no local data; the run pass repeats the same condition,
      // and the two must stay in step.
      if (in_exp_sqrt || after_pow) return 0;
      return kavroTFLite_quantizeLayerCreate(c->instance, in, out, c->local_data, c->local_data_size);
    case EACH_LAYERS_DSA:
      // Only the DEQUANTIZE is marked, since its output lies inside the chain. The QUANTIZE's
      // output is a real tensor, which the EXP or SQRT writes.
      if (in_exp_sqrt && dequantize) {
        out->is_virtual = 1;
        c->absorbed = 1;
      }
      return 0;
    case EACH_LAYERS_PREDICT:
      if (in_exp_sqrt && dequantize) out->is_virtual = 1;
      if (in_exp_sqrt || after_pow) return 0;
      return kavroTFLite_quantizeLayer(c->instance, out, in, *c->local_data);
    case EACH_LAYERS_DESTROY:
      return kavroTFLite_quantizeLayerDestroy(c->instance, c->local_data);
    default:
      return 0;
  }
}

}  // namespace

// Each entry holds a builtin code, its row function, an optional size function, which ADD alone
// supplies, and a number. QUANTIZE and DEQUANTIZE share one function that tells them apart by
// code. The entry with code -1 closes the table, so new rows go above it.
const kavro_row_entry kavro_rows_elementwise[] = {
    {static_cast<int32_t>(tflite::BuiltinOperator::CUSTOM), {row_custom, nullptr, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::ADD), {row_add, size_add, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::SUB), {row_sub, nullptr, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::MUL), {row_mul, nullptr, 1}},
    {static_cast<int32_t>(tflite::BuiltinOperator::SQUARED_DIFFERENCE), {row_squared_difference, nullptr, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::MAXIMUM), {row_maximum, nullptr, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::MINIMUM), {row_minimum, nullptr, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::QUANTIZE), {row_quantize, nullptr, 0}},
    {static_cast<int32_t>(tflite::BuiltinOperator::DEQUANTIZE), {row_quantize, nullptr, 0}},
    {-1, {nullptr, nullptr, 0}},
};
