// Dispatch rows of the one-input maths and activation operators, with the
// dispatch side of the fused int8 chains they take part in (SiLU, DEQUANTIZE -
// EXP or SQRT - QUANTIZE, and the EXP of a POW chain).
#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/unary.h"

namespace {

// One-input operators pass through here to their layer functions: most use unary_row with a set of
// four members, while RELU, LEAKY_RELU and GELU have bodies of their own. Fusion changes which
// tensors EXP and SQRT work on, and whether LOGISTIC or a POW chain's EXP runs at all. The helpers
// are local to this translation unit and repeat those of dispatch_eltwise_math.cpp, so a change to
// the chain handling in one does not reach the other.
const int32_t kExp = static_cast<int32_t>(tflite::BuiltinOperator::EXP);
const int32_t kSqrt = static_cast<int32_t>(tflite::BuiltinOperator::SQRT);
const int32_t kLogistic = static_cast<int32_t>(tflite::BuiltinOperator::LOGISTIC);

// Lets unary_row treat operators alike whose layers differ only in name. Create takes input then
// output, the other two tensor members output then input.
struct UnaryMembers {
  int32_t (*update)(kavro_instance*, kavro_tensor*, const kavro_tensor*);
  int32_t (*create)(kavro_instance*, const kavro_tensor*, const kavro_tensor*, void**, int32_t*);
  int32_t (*run)(kavro_instance*, kavro_tensor*, const kavro_tensor*, void*);
  int32_t (*destroy)(kavro_instance*, void**);
};

// Returns the status as well as setting the text, so rows can write it as a single return.
int32_t missing_operand(kavro_row_call* c) {
  kavroTFLite_setError(c->instance, "%s", KAVRO_TEXT_QUANTIZE_OPERANDS);
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// Gives null for an index outside subgraph 0's operator list, so asking for k - 1 at k = 0 is
// harmless and ends in the caller's missing-operand error.
const tflite::Operator* operator_at(const kavro_row_call* c, int32_t i) {
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(c->model);
  if (!sg || !sg->operators() || i < 0 || static_cast<uint32_t>(i) >= sg->operators()->size()) return nullptr;
  return sg->operators()->Get(static_cast<uint32_t>(i));
}

// Tensor at position `position` of an index vector of another operator.
kavro_tensor* tensor_of(const kavro_row_call* c, const kavro_index_vector* v, int32_t position) {
  if (!v || position < 0 || static_cast<uint32_t>(position) >= v->size()) return nullptr;
  const int32_t t = v->Get(static_cast<uint32_t>(position));
  // A negative index, TFLite's mark for an absent optional tensor, and one beyond the tensor array
  // both give null.
  return t >= 0 && t < c->instance->tensor_count ? &c->tensors[t] : nullptr;
}

// The operator's own output becomes a view that is never written; pass 2
// reports the operator absorbed.
void mark_absorbed(kavro_row_call* c) {
  // The output is marked in the planning pass and again in the run pass, but absorbed is reported
  // in the planning pass alone.
  if (c->pass != EACH_LAYERS_DSA && c->pass != EACH_LAYERS_PREDICT) return;
  if (kavro_tensor* own = kavroTFLite_rowOutput(c, 0)) own->is_virtual = 1;
  if (c->pass == EACH_LAYERS_DSA) c->absorbed = 1;
}

// The tensors come as arguments because a fused EXP or SQRT works on those of its neighbours.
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

// Order matters: destroy needs no tensors, update uses the operator's own, and only then is the
// fusion data consulted for the remaining passes.
int32_t unary_row(kavro_row_call* c, const UnaryMembers& m) {
  if (c->pass == EACH_LAYERS_DESTROY) return m.destroy(c->instance, c->local_data);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (!out || !in) return missing_operand(c);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return m.update(c->instance, out, in);
  const kavro_fuse_info* f = c->fuse;
  const int32_t code = c->builtin_code;
  // Inside DEQUANTIZE - EXP or SQRT - QUANTIZE the middle operator converts
  // the DEQUANTIZE's int8 input straight into the QUANTIZE's int8 output.
  if (f->exp_sqrt && (code == kExp || code == kSqrt)) {
    // Neighbours are taken by position, k - 1 and k + 1, so the three operators of the chain have
    // to be consecutive.
    const tflite::Operator* before = operator_at(c, c->k - 1);
    const tflite::Operator* after = operator_at(c, c->k + 1);
    kavro_tensor* chain_in = before ? tensor_of(c, before->inputs(), 0) : nullptr;
    kavro_tensor* chain_out = after ? tensor_of(c, after->outputs(), 0) : nullptr;
    if (!chain_in || !chain_out) return missing_operand(c);
    mark_absorbed(c);
    // The data read at run time belongs to the DEQUANTIZE's input, so that operator's input list
    // is handed over for release. It is non-null, since chain_in came from it.
    c->release_inputs = before->inputs();
    c->release_input_count = static_cast<int32_t>(before->inputs()->size());
    // Create and run both get the chain's ends, so the table is built for the tensors it is
    // applied to.
    return run_members(c, m, chain_out, chain_in);
  }
  // A LOGISTIC whose product with its input runs as SiLU, and an EXP that a
  // POW chain folds into its table, build their tables but never run.
  const bool silu_member = f->silu && code == kLogistic;
  // With pow_ops[3] equal to 4, the EXP at k = 4 is folded while one at k = 8 runs as usual; -1
  // stands for a chain without an EXP.
  const bool pow_member = f->pow && code == kExp && c->k == f->pow_ops[3];
  if (silu_member || pow_member) {
    mark_absorbed(c);
    // Create falls through and builds the local data; the other passes that reach this point end
    // here, so the layer is not run.
    if (c->pass != EACH_LAYERS_CREATE) return 0;
  }
  return run_members(c, m, out, in);
}

// Builds a row from the operator's name alone; an operator whose members need options, such as
// GELU, does not fit and is written out below.
#define KAVRO_TABLE_ROW(op)                                                                               \
  int32_t row_##op(kavro_row_call* c) {                                                                   \
    static const UnaryMembers members = {kavroTFLite_##op##LayerUpdateTensor, kavroTFLite_##op##LayerCreate, \
                                         kavroTFLite_##op##Layer, kavroTFLite_##op##LayerDestroy};       \
    return unary_row(c, members);                                                                         \
  }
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
  // RELU keeps no local data, so the create, planning and destroy passes return 0 at once.
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (!out || !in) return missing_operand(c);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_reluLayerUpdateTensor(c->instance, out, in);
  return kavroTFLite_reluLayer(c->instance, out, in);
}

int32_t row_leaky_relu(kavro_row_call* c) {
  // Released before the operands are looked up, so a missing tensor cannot keep the local data
  // from being freed.
  if (c->pass == EACH_LAYERS_DESTROY) return kavroTFLite_leakyReluLayerDestroy(c->instance, c->local_data);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (!out || !in) return missing_operand(c);
  // The options go to update, create and run alike, which is what keeps this row out of unary_row.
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
  // Null if the operator's options are of another type; create and run receive the pointer
  // unchanged, and update does not take it.
  const tflite::GeluOptions* o = c->op->builtin_options_as_GeluOptions();
  switch (c->pass) {
    case EACH_LAYERS_UPDATE_TENSOR:
      return kavroTFLite_geluLayerUpdateTensor(c->instance, out, in);
    case EACH_LAYERS_CREATE:
      return kavroTFLite_geluLayerCreate(c->instance, o, in, out, c->local_data, c->local_data_size);
    case EACH_LAYERS_PREDICT:
      return kavroTFLite_geluLayer(c->instance, o, out, in, *c->local_data);
    default:
      return 0;
  }
}

// Shortens the table below. Inside unary_row the same name is a local variable holding the current
// operator's code.
constexpr int32_t code(tflite::BuiltinOperator op) { return static_cast<int32_t>(op); }

}  // namespace

// These eleven codes also open the table in dispatch_eltwise_math.cpp, served there by that file's
// own functions. A new operator needs its row above the closing -1 entry.
const kavro_row_entry kavro_rows_eltwise_unary[] = {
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
    {-1, {nullptr, nullptr, 0}},
};
