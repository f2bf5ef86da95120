// Dispatch rows of the maths, activation, comparison, selection and cast
// operators, with the dispatch side of the fused int8 chains they take part
// in (SiLU, DEQUANTIZE - EXP or SQRT - QUANTIZE, and the POW chain).
#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/compare_select_cast.h"
#include "layers/div_pow_prelu.h"
#include "layers/unary.h"

namespace {

// Operators with one input and a create member mostly go through unary_row, which picks the
// tensors and hands them to a UnaryMembers set; two- and three-input rows check their operands and
// call their layer directly. Update-tensor works on the operator's own tensors, and fusion takes
// effect after it. In a fused chain, EXP, SQRT and POW look up neighbouring operators in the model
// and work on the tensors at the chain's ends, while their own outputs are marked virtual. Local
// data passes from create to run to destroy through the slot in c.
const int32_t kExp = static_cast<int32_t>(tflite::BuiltinOperator::EXP);
const int32_t kSqrt = static_cast<int32_t>(tflite::BuiltinOperator::SQRT);
const int32_t kLogistic = static_cast<int32_t>(tflite::BuiltinOperator::LOGISTIC);

// The four layer functions of an operator, held together so that unary_row can serve many
// operators with one body.
struct UnaryMembers {
  int32_t (*update)(kavro_instance*, kavro_tensor*, const kavro_tensor*);
  // Create takes the input before the output, the reverse of update and run. Both are const tensor
  // pointers here, so a swapped pair would still compile.
  int32_t (*create)(kavro_instance*, const kavro_tensor*, const kavro_tensor*, void**, int32_t*);
  int32_t (*run)(kavro_instance*, kavro_tensor*, const kavro_tensor*, void*);
  int32_t (*destroy)(kavro_instance*, void**);
};

// Sets the error shared by the one-input rows, using the same text as QUANTIZE, and returns the
// status so a caller can report and leave in one statement.
int32_t missing_operand(kavro_row_call* c) {
  kavroTFLite_setError(c->instance, "%s", KAVRO_TEXT_QUANTIZE_OPERANDS);
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// Finds another operator of subgraph 0 by index, or gives null outside the list. With 5 operators,
// 4 is the last valid index; -1 and 5 both give null, so callers may ask for k - 1 and k + 1
// without testing the ends first.
const tflite::Operator* operator_at(const kavro_row_call* c, int32_t i) {
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(c->model);
  if (!sg || !sg->operators() || i < 0 || static_cast<uint32_t>(i) >= sg->operators()->size()) return nullptr;
  return sg->operators()->Get(static_cast<uint32_t>(i));
}

// Tensor at position `position` of an index vector of another operator.
kavro_tensor* tensor_of(const kavro_row_call* c, const kavro_index_vector* v, int32_t position) {
  if (!v || position < 0 || static_cast<uint32_t>(position) >= v->size()) return nullptr;
  // The vector's entry is itself an index into the tensor array and is checked too; TFLite writes
  // -1 for an optional tensor that is absent, which becomes null here.
  const int32_t t = v->Get(static_cast<uint32_t>(position));
  return t >= 0 && t < c->instance->tensor_count ? &c->tensors[t] : nullptr;
}

// The operator's own output becomes a view that is never written; pass 2
// reports the operator absorbed.
void mark_absorbed(kavro_row_call* c) {
  // In create the call has no effect, so callers can use it without looking at the pass
  // themselves.
  if (c->pass != EACH_LAYERS_DSA && c->pass != EACH_LAYERS_PREDICT) return;
  if (kavro_tensor* own = kavroTFLite_rowOutput(c, 0)) own->is_virtual = 1;
  if (c->pass == EACH_LAYERS_DSA) c->absorbed = 1;
}

// Maps the pass to a layer member for a given pair of tensors, which need not be the operator's
// own: unary_row passes the ends of the chain when EXP or SQRT is fused. The memory-planning pass
// falls to the default and returns 0.
int32_t run_members(kavro_row_call* c, const UnaryMembers& m, kavro_tensor* out, kavro_tensor* in) {
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return m.update(c->instance, out, in);
    case EACH_LAYERS_CREATE:
      return m.create(c->instance, in, out, c->local_data, c->local_data_size);
    case EACH_LAYERS_PREDICT:
      return m.run(c->instance, out, in, *c->local_data);
    default:
      return 0;
  }
}

int32_t unary_row(kavro_row_call* c, const UnaryMembers& m) {
  // Destroy comes first because it needs neither the tensors nor the fusion data.
  if (c->pass == EACH_LAYERS_DESTROY) return m.destroy(c->instance, c->local_data);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (!out || !in) return missing_operand(c);
  // Returning here, before the fusion flags are read, keeps every operator's own output tensor
  // updated even when a chain later bypasses it.
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return m.update(c->instance, out, in);
  const kavro_fuse_info* f = c->fuse;
  const int32_t code = c->builtin_code;
  // Inside DEQUANTIZE - EXP or SQRT - QUANTIZE the middle operator converts
  // the DEQUANTIZE's int8 input straight into the QUANTIZE's int8 output.
  if (f->exp_sqrt && (code == kExp || code == kSqrt)) {
    // The chain is found by position, so the DEQUANTIZE must be directly before this operator and
    // the QUANTIZE directly after it. For k = 4 these are operators 3 and 5.
    const tflite::Operator* before = operator_at(c, c->k - 1);
    const tflite::Operator* after = operator_at(c, c->k + 1);
    kavro_tensor* chain_in = before ? tensor_of(c, before->inputs(), 0) : nullptr;
    kavro_tensor* chain_out = after ? tensor_of(c, after->outputs(), 0) : nullptr;
    // A neighbour outside the list or without a usable tensor ends in an error; there is no
    // fallback to the unfused path, as the two ends of the chain skip their own work.
    if (!chain_in || !chain_out) return missing_operand(c);
    // What is marked is the tensor between this operator and the QUANTIZE, which nothing writes
    // once the result goes straight to the chain's output.
    mark_absorbed(c);
    // This operator reads the DEQUANTIZE's input in place of its own, so the list to release names
    // the DEQUANTIZE's inputs.
    c->release_inputs = before->inputs();
    // inputs() cannot be null here, because chain_in was found through that same vector.
    c->release_input_count = static_cast<int32_t>(before->inputs()->size());
    return run_members(c, m, chain_out, chain_in);
  }
  // A LOGISTIC whose product with its input runs as SiLU, and an EXP that a
  // POW chain folds into its table, build their tables but never run.
  const bool silu_member = f->silu && code == kLogistic;
  // The index is compared as well as the code, so an EXP elsewhere in the model still runs. A
  // chain without an EXP holds -1 in pow_ops[3], which matches no operator index.
  const bool pow_member = f->pow && code == kExp && c->k == f->pow_ops[3];
  if (silu_member || pow_member) {
    mark_absorbed(c);
    // Create goes on to the normal call with the operator's own tensors; planning and run stop
    // here, after the output has been marked.
    if (c->pass != EACH_LAYERS_CREATE) return 0;
  }
  return run_members(c, m, out, in);
}

// Pastes the operator's name into the row name and the four layer names, so the layer functions
// must follow that naming exactly. The member set is static and const, built once for the row.
#define KAVRO_TABLE_ROW(op)                                                                               \
  int32_t row_##op(kavro_row_call* c) {                                                                   \
    static const UnaryMembers members = {kavroTFLite_##op##LayerUpdateTensor, kavroTFLite_##op##LayerCreate, \
                                         kavroTFLite_##op##Layer, kavroTFLite_##op##LayerDestroy};       \
    return unary_row(c, members);                                                                         \
  }
// This line, for example, defines row_abs, which passes kavroTFLite_absLayerUpdateTensor,
// absLayerCreate, absLayer and absLayerDestroy, each with the same prefix, to unary_row.
KAVRO_TABLE_ROW(abs)
KAVRO_TABLE_ROW(cos)
KAVRO_TABLE_ROW(exp)
KAVRO_TABLE_ROW(floor)
KAVRO_TABLE_ROW(logistic)
KAVRO_TABLE_ROW(rsqrt)
KAVRO_TABLE_ROW(sin)
KAVRO_TABLE_ROW(sqrt)
#undef KAVRO_TABLE_ROW

int32_t row_relu(kavro_row_call* c) {
  // RELU has no create or destroy member and so does not touch the local-data slot, which is why
  // it does not go through unary_row.
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (!out || !in) return missing_operand(c);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_reluLayerUpdateTensor(c->instance, out, in);
  return kavroTFLite_reluLayer(c->instance, out, in);
}

int32_t row_leaky_relu(kavro_row_call* c) {
  if (c->pass == EACH_LAYERS_DESTROY) return kavroTFLite_leakyReluLayerDestroy(c->instance, c->local_data);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (!out || !in) return missing_operand(c);
  // The generated accessor gives null when the operator carries options of another type, and the
  // pointer goes on to the layer as it is. These options are why LEAKY_RELU cannot use the
  // UnaryMembers signatures.
  const tflite::LeakyReluOptions* o = c->op->builtin_options_as_LeakyReluOptions();
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_leakyReluLayerUpdateTensor(c->instance, o, out, in);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_leakyReluLayerCreate(c->instance, o, in, out, c->local_data, c->local_data_size);
    case EACH_LAYERS_PREDICT:
      return kavroTFLite_leakyReluLayer(c->instance, o, out, in, *c->local_data);
    default:
      return 0;
  }
}

int32_t row_gelu(kavro_row_call* c) {
  if (c->pass == EACH_LAYERS_DESTROY) return kavroTFLite_geluLayerDestroy(c->instance, c->local_data);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (!out || !in) return missing_operand(c);
  const tflite::GeluOptions* o = c->op->builtin_options_as_GeluOptions();
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      // Unlike LEAKY_RELU, GELU's update member takes no options; create and run do.
      return kavroTFLite_geluLayerUpdateTensor(c->instance, out, in);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_geluLayerCreate(c->instance, o, in, out, c->local_data, c->local_data_size);
    case EACH_LAYERS_PREDICT:
      return kavroTFLite_geluLayer(c->instance, o, out, in, *c->local_data);
    default:
      return 0;
  }
}

// ---- Two- and three-input operators -------------------------------------------------------

int32_t missing_operands(kavro_row_call* c) {
  // Rows with two or three inputs use this text, the same one as ADD and MUL, in place of the
  // one-input text.
  kavroTFLite_setError(c->instance, "%s", KAVRO_TEXT_ELTWISE_OPERANDS);
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// Update and run share this signature, so swapping the two arguments of binary_row would compile
// and call the wrong function in each pass.
typedef int32_t (*BinaryMember)(kavro_instance*, kavro_tensor*, const kavro_tensor*, const kavro_tensor*);

// Rows with an update-tensor and a run member only, both (I, out, in0, in1).
int32_t binary_row(kavro_row_call* c, BinaryMember update, BinaryMember run) {
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in0 = kavroTFLite_rowInput(c, 0);
  kavro_tensor* in1 = kavroTFLite_rowInput(c, 1);
  if (!out || !in0 || !in1) return missing_operands(c);
  return c->pass == EACH_LAYERS_UPDATE_TENSOR ? update(c->instance, out, in0, in1) : run(c->instance, out, in0, in1);
}

int32_t row_prelu(kavro_row_call* c) {
  return binary_row(c, kavroTFLite_preluLayerUpdateTensor, kavroTFLite_preluLayer);
}
int32_t row_equal(kavro_row_call* c) {
  return binary_row(c, kavroTFLite_equalLayerUpdateTensor, kavroTFLite_equalLayer);
}
int32_t row_greater(kavro_row_call* c) {
  return binary_row(c, kavroTFLite_greaterLayerUpdateTensor, kavroTFLite_greaterLayer);
}
int32_t row_less(kavro_row_call* c) {
  return binary_row(c, kavroTFLite_lessLayerUpdateTensor, kavroTFLite_lessLayer);
}

// DIV has the shape of binary_row but passes its options to both members, which BinaryMember has
// no parameter for.
int32_t row_div(kavro_row_call* c) {
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in0 = kavroTFLite_rowInput(c, 0);
  kavro_tensor* in1 = kavroTFLite_rowInput(c, 1);
  if (!out || !in0 || !in1) return missing_operands(c);
  const tflite::DivOptions* o = c->op->builtin_options_as_DivOptions();
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_divLayerUpdateTensor(c->instance, o, out, in0, in1);
  return kavroTFLite_divLayer(c->instance, o, out, in0, in1);
}

// SELECT and SELECT_V2 differ only in their shape rule.
int32_t select_row(kavro_row_call* c, bool v2) {
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* cond = kavroTFLite_rowInput(c, 0);
  kavro_tensor* x = kavroTFLite_rowInput(c, 1);
  kavro_tensor* y = kavroTFLite_rowInput(c, 2);
  if (!out || !cond || !x || !y) return missing_operands(c);
  // The run member is common to both operators, so v2 has an effect in the update pass alone.
  if (c->pass == EACH_LAYERS_PREDICT) return kavroTFLite_selectLayer(c->instance, out, cond, x, y);
  return v2 ? kavroTFLite_selectV2LayerUpdateTensor(c->instance, out, cond, x, y)
            : kavroTFLite_selectLayerUpdateTensor(c->instance, out, cond, x, y);
}
int32_t row_select(kavro_row_call* c) { return select_row(c, false); }
int32_t row_select_v2(kavro_row_call* c) { return select_row(c, true); }

int32_t row_cast(kavro_row_call* c) {
  // CAST's code matches none of the fusion tests in unary_row, so it takes the plain path in every
  // pass.
  static const UnaryMembers members = {kavroTFLite_castLayerUpdateTensor, kavroTFLite_castLayerCreate,
                                       kavroTFLite_castLayer, kavroTFLite_castLayerDestroy};
  return unary_row(c, members);
}

// A fused POW chain hands POW the chain's int8 ends: the inputs of the two
// DEQUANTIZEs and the output of the QUANTIZE after it, which then runs nothing.
int32_t row_pow(kavro_row_call* c) {
  if (c->pass == EACH_LAYERS_DESTROY) return kavroTFLite_powLayerDestroy(c->instance, c->local_data);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* base = kavroTFLite_rowInput(c, 0);
  kavro_tensor* exponent = kavroTFLite_rowInput(c, 1);
  if (!out || !base || !exponent) return missing_operands(c);
  // As in unary_row, the update pass sees POW's own tensors, before the chain's ends replace them.
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_powLayerUpdateTensor(c->instance, out, base, exponent);
  const kavro_fuse_info* f = c->fuse;
  uint8_t exp_on_path = 0;
  if (f->pow) {
    // pow_ops holds operator indexes. With pow_ops = {2, 3, 6, 4} and POW at k = 5, the base is
    // the first input of operator 2, the exponent that of operator 3, the output that of operator
    // 6, and exp_on_path becomes 1.
    const tflite::Operator* base_op = operator_at(c, f->pow_ops[0]);
    const tflite::Operator* exponent_op = operator_at(c, f->pow_ops[1]);
    // The QUANTIZE is taken as the next operator, while its own row compares itself with
    // pow_ops[2]. Both must name the same operator, or the wrong one would skip its work.
    const tflite::Operator* quantize_op = operator_at(c, c->k + 1);
    base = base_op ? tensor_of(c, base_op->inputs(), 0) : nullptr;
    exponent = exponent_op ? tensor_of(c, exponent_op->inputs(), 0) : nullptr;
    out = quantize_op ? tensor_of(c, quantize_op->outputs(), 0) : nullptr;
    // The pointers have been replaced, so the earlier test no longer covers them.
    if (!out || !base || !exponent) return missing_operands(c);
    exp_on_path = f->pow_ops[3] != -1 ? 1 : 0;
    // POW's own output is marked because the result goes to the QUANTIZE's output.
    mark_absorbed(c);
  }
  switch (c->pass) {
    case EACH_LAYERS_CREATE:
      // Create receives the tensors the run member will get, int8 ends included, so the local data
      // fits the tensors it is used with.
      return kavroTFLite_powLayerCreate(c->instance, base, exponent, out, c->local_data, c->local_data_size,
                                        exp_on_path);
    case EACH_LAYERS_PREDICT:
      return kavroTFLite_powLayer(c->instance, out, base, exponent, *c->local_data);
    default:
      return 0;
  }
}

constexpr int32_t code(tflite::BuiltinOperator op) { return static_cast<int32_t>(op); }

}  // namespace

// The row functions here have no size function and a last field of 0. The entry with code -1 ends
// the list and must stay last.
const kavro_row_entry kavro_rows_eltwise_math[] = {
    {code(tflite::BuiltinOperator::ABS), {row_abs, nullptr, 0}},
    {code(tflite::BuiltinOperator::COS), {row_cos, nullptr, 0}},
    {code(tflite::BuiltinOperator::EXP), {row_exp, nullptr, 0}},
    {code(tflite::BuiltinOperator::FLOOR), {row_floor, nullptr, 0}},
    {code(tflite::BuiltinOperator::LOGISTIC), {row_logistic, nullptr, 0}},
    {code(tflite::BuiltinOperator::RSQRT), {row_rsqrt, nullptr, 0}},
    {code(tflite::BuiltinOperator::SIN), {row_sin, nullptr, 0}},
    {code(tflite::BuiltinOperator::SQRT), {row_sqrt, nullptr, 0}},
    {code(tflite::BuiltinOperator::RELU), {row_relu, nullptr, 0}},
    {code(tflite::BuiltinOperator::LEAKY_RELU), {row_leaky_relu, nullptr, 0}},
    {code(tflite::BuiltinOperator::GELU), {row_gelu, nullptr, 0}},
    {code(tflite::BuiltinOperator::CAST), {row_cast, nullptr, 0}},
    {code(tflite::BuiltinOperator::EQUAL), {row_equal, nullptr, 0}},
    {code(tflite::BuiltinOperator::GREATER), {row_greater, nullptr, 0}},
    {code(tflite::BuiltinOperator::LESS), {row_less, nullptr, 0}},
    {code(tflite::BuiltinOperator::SELECT), {row_select, nullptr, 0}},
    {code(tflite::BuiltinOperator::SELECT_V2), {row_select_v2, nullptr, 0}},
    {code(tflite::BuiltinOperator::DIV), {row_div, nullptr, 0}},
    {code(tflite::BuiltinOperator::POW), {row_pow, nullptr, 0}},
    {code(tflite::BuiltinOperator::PRELU), {row_prelu, nullptr, 0}},
    {-1, {nullptr, nullptr, 0}},
};
