// Dispatch rows of the fused transformer operators: the absorbed members of
// a fused group (code 253), fused layer normalisation (code 254) and fused
// self-attention (code 255).
#include "core/tensor.h"
#include "engine/dispatch.h"
#include "engine/transformer_params.h"
#include "layers/attention.h"
#include "layers/layer_norm.h"

namespace {

// Runs groups of model operators that were fused into one. Absorbed members mostly just mark their
// output as virtual, while the layer normalisation and attention rows do the work of the whole
// group. Those two follow the indices in c->fuse->ops back to the original operators, gather
// operands from them and read scalar parameters out of constant tensors. Gathering is repeated in
// each pass that needs it, so nothing gathered outlives a call. The exported helpers at the end
// read the scales, epsilon and depths from the model with their own bounds checks.
const tflite::Operator* groupOperator(const kavro_row_call* c, int32_t i) {
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(c->model);
  if (!sg || !sg->operators() || i < 0 || static_cast<uint32_t>(i) >= sg->operators()->size()) return nullptr;
  return sg->operators()->Get(static_cast<uint32_t>(i));
}

// Tensor at `position` of an index vector of a group member; null when absent.
kavro_tensor* memberTensor(const kavro_row_call* c, const kavro_index_vector* v, int32_t position) {
  // An optional input left out of a TFLite model has index -1, which the range test below turns
  // into null rather than an address before the tensor array.
  if (!v || position < 0 || static_cast<uint32_t>(position) >= v->size()) return nullptr;
  const int32_t t = v->Get(static_cast<uint32_t>(position));
  return t >= 0 && t < c->instance->tensor_count ? &c->tensors[t] : nullptr;
}

// Here member is an operator index in the subgraph, not a position in the group, so callers go
// through f->ops first.
kavro_tensor* memberInput(const kavro_row_call* c, int32_t member, int32_t position) {
  const tflite::Operator* op = groupOperator(c, member);
  return op ? memberTensor(c, op->inputs(), position) : nullptr;
}

int32_t missingGroupOperand(kavro_row_call* c) {
  kavroTFLite_setError(c->instance, "fused group operand is missing");
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// An absorbed member: its result is a view that is never written. A
// self-attention member whose output is still read after the group (its keep
// mark) runs as its own operator instead, so that reader finds it written.
int32_t row_fused_member(kavro_row_call* c) {
  // Returns before the keep test, so a kept attention member gets no shape inference from this row
  // either.
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return 0;
  if (kavroTFLite_fuseIsKeptAttentionMember(c->fuse, c->k)) {
    const kavro_dispatch_row* own = kavroTFLite_dispatchRow(c->builtin_code);
    // If the builtin code led back to this same row, own->run would call this function again
    // without end, so that case is refused like an unknown operator.
    if (!own || own == kavroTFLite_dispatchRow(KAVRO_OPCODE_FUSED_MEMBER)) {
      kavroTFLite_setError(c->instance, "operator is not supported.");
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
    }
    // Set before the run, so that c names the row that really executes.
    c->dispatch_code = c->builtin_code;
    return own->run(c);
  }
  if (kavro_tensor* own = kavroTFLite_rowOutput(c, 0)) own->is_virtual = 1;
  // Reached only by members that do not run on their own, because the kept path has already
  // returned.
  if (c->pass == EACH_LAYERS_DSA) c->absorbed = 1;
  return 0;
}

struct LayerNormArgs {
  kavro_tensor* out;
  kavro_tensor* in;
  // Both gamma and beta are null for variant 1, and both are set and constant for the other
  // variants once gathering succeeds.
  kavro_tensor* gamma;
  kavro_tensor* beta;
  float epsilon;
};

// Members of a group in position order; the epsilon ADD, gamma MUL and beta ADD
// sit at fixed positions that depend on whether the group starts at its
// DEQUANTIZE (variant 3) or at its first MEAN.
int32_t gatherLayerNorm(kavro_row_call* c, LayerNormArgs* a) {
  const kavro_fuse_info* f = c->fuse;
  const int32_t variant = f->layer_norm;
  // The fixed positions used below hold only for these exact group sizes, so any other count is
  // refused before f->ops is read.
  const int32_t expected = variant == 3 ? 16 : (variant == 2 ? 14 : 12);
  if (f->count != expected) return missingGroupOperand(c);
  a->out = kavroTFLite_rowOutput(c, 0);
  a->in = memberInput(c, f->ops[0], 0);
  if (!a->out || !a->in) return missingGroupOperand(c);
  // Variant 3 has one more operator in front, which moves the epsilon ADD from position 4 to 5.
  const int32_t epsilon_add = variant == 3 ? f->ops[5] : f->ops[4];
  if (int32_t s = kavroTFLite_fusedSelfAttentionMulParamGet(c->instance, &a->epsilon, c->model, epsilon_add,
                                                            c->tensors))
    return s;
  a->gamma = a->beta = nullptr;
  if (variant == 1) return 0;
  // Counted from the end of the group. With 14 members (variant 2) gamma is at 12 and beta at 13,
  // the last one. With 16 (variant 3) they are at 13 and 14, with one operator after them.
  const int32_t gamma_mul = variant == 3 ? f->ops[f->count - 3] : f->ops[f->count - 2];
  const int32_t beta_add = variant == 3 ? f->ops[f->count - 2] : f->ops[f->count - 1];
  a->gamma = memberInput(c, gamma_mul, 1);
  a->beta = memberInput(c, beta_add, 1);
  if (!a->gamma || !a->beta || !a->gamma->constant || !a->beta->constant) {
    kavroTFLite_setError(c->instance, "layernorm gamma and beta must be constant");
    c->keep_error_text = 1;
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

int32_t row_layer_norm(kavro_row_call* c) {
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return 0;
  LayerNormArgs a{};
  // Gathering also runs in passes that do no layer work, so a malformed group is reported there
  // too and not just at predict.
  if (int32_t s = gatherLayerNorm(c, &a)) return s;
  if (c->pass != EACH_LAYERS_PREDICT) return 0;
  return kavroTFLite_layernormLayer(c->instance, a.out, a.in, a.gamma, a.beta, *c->local_data, a.epsilon);
}

uint64_t size_layer_norm(kavro_row_call* c) {
  return kavroTFLite_layernormLayerGetSharedMemorySize(c->instance, kavroTFLite_rowOutput(c, 0),
                                                       c->instance->environment);
}

// ---- fused self-attention -------------------------------------------------------

struct AttentionArgs {
  // t[1] is the output and t[2] to t[4] are always required. t[5] is required with rope, t[6] with
  // an attention mask and t[7] from id 10 up; otherwise an entry may be null.
  kavro_tensor* t[8];  // t[1] .. t[7]; t[0] unused
  float scale1, scale2;
  int32_t depth1, depth2, id;
};

// The operands of the group recorded in the working record, each checked to
// exist before anything reads it, then the two scales and the two depths.
int32_t gatherAttention(kavro_row_call* c, AttentionArgs* a) {
  const kavro_fuse_info* f = c->fuse;
  const int32_t id = f->attention;
  const int32_t length = kavroTFLite_fuseSelfAttentionPatternLength(id);
  // A pattern length of 0 means there is no usable pattern for this id. The count must match
  // exactly because the positions looked up below assume the complete pattern.
  if (length == 0 || f->count != length) return missingGroupOperand(c);
  for (int32_t p = 0; p < length; ++p) {
    if (!groupOperator(c, f->ops[p])) return missingGroupOperand(c);
  }
  int32_t m1 = 0, m2 = 0, member[8], input[8];
  kavroTFLite_fuseSelfAttentionOperatorMulIdx(id, &m1, &m2);
  kavroTFLite_fuseSelfAttentionOperandSources(id, member, input);
  const int32_t* ops = f->ops;
  for (kavro_tensor*& t : a->t) t = nullptr;
  a->id = id;
  a->t[1] = kavroTFLite_rowOutput(c, 0);
  for (int32_t i = 2; i < 8; ++i) {
    // member[i] is a position in the group and input[i] an input of that member; a negative member
    // means the pattern has no such operand. With member[5] = 3 and input[5] = 1, t[5] becomes the
    // second input of operator ops[3].
    if (member[i] >= 0) a->t[i] = memberInput(c, ops[member[i]], input[i]);
  }
  if (!a->t[1] || !a->t[2] || !a->t[3] || !a->t[4]) return missingGroupOperand(c);
  const bool rope = kavroTFLite_self_attention_has_rope1(id) || kavroTFLite_self_attention_has_rope1_2(id);
  const bool mask = kavroTFLite_self_attention_has_attn_mask(id);
  if ((rope && !a->t[5]) || (mask && !a->t[6]) || (id >= 10 && !a->t[7])) return missingGroupOperand(c);
  if (int32_t s = kavroTFLite_fusedSelfAttentionMulParamGet(c->instance, &a->scale1, c->model, ops[m1], c->tensors))
    return s;
  if (int32_t s = kavroTFLite_fusedSelfAttentionMulParamGet(c->instance, &a->scale2, c->model, ops[m2], c->tensors))
    return s;
  // Looks the group up again through instance->fuse_info at c->k instead of taking f, so both must
  // describe the same group.
  return kavroTFLite_fusedSelfAttentionDepthParamGet(c->instance, &a->depth1, &a->depth2, c->model, c->k,
                                                     c->tensors);
}

// The inputs of a kept member are read again after the group (by a later
// group that shares them), so the group's end must not close their
// lifetimes; it still has to cover the group itself.
void extendKeptInputs(kavro_row_call* c) {
  const kavro_fuse_info* f = c->fuse;
  if (c->instance->memory_mode != 1) return;
  // Stops before the last member, so a keep mark on that one has no effect here.
  for (int32_t j = 0; j < f->count - 1; ++j) {
    if (f->keep_inputs[j] != 1) continue;
    const tflite::Operator* op = groupOperator(c, f->ops[j]);
    if (!op || !op->inputs()) continue;
    kavroTFLite_releaseInputTensors(EACH_LAYERS_DSA, c->tensors, c->instance, f->ops[j], c->k, op->inputs(),
                                    static_cast<int32_t>(op->inputs()->size()), nullptr, 0);
  }
}

int32_t row_attention(kavro_row_call* c) {
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return 0;
  // Destroy needs only the local data: a group that could not be gathered
  // must still free what its create made.
  if (c->pass == EACH_LAYERS_DESTROY) return kavroTFLite_selfAttentionLayerDestroy(c->instance, c->local_data,
                                                                                   c->fuse->attention);
  AttentionArgs a{};
  if (int32_t s = gatherAttention(c, &a)) return s;
  kavro_tensor* const* t = a.t;
  if (c->pass == EACH_LAYERS_CREATE)
    return kavroTFLite_selfAttentionLayerCreate(c->instance, t[1], t[2], t[3], t[4], t[5], a.scale1, a.scale2, t[6],
                                                t[7], a.depth1, a.depth2, a.id, c->local_data, c->local_data_size,
                                                c->process_info);
  // Planning needs the lifetimes extended but runs no layer, so it returns before the work area is
  // read.
  if (c->pass == EACH_LAYERS_DSA) {
    extendKeptInputs(c);
    return 0;
  }
  // The planner moves work_address above this operator's tensors in MID, so the address is read at
  // run time and not stored by create.
  const kavro_dsa_info& dsa = c->instance->dsa_info[c->k];
  return kavroTFLite_selfAttentionLayer(c->instance, t[1], t[2], t[3], t[4], t[5], a.scale1, a.scale2, t[6], t[7],
                                        *c->local_data, a.depth1, a.depth2, a.id, dsa.work_address,
                                        static_cast<uint64_t>(dsa.work_size));
}

uint64_t size_attention(kavro_row_call* c) {
  AttentionArgs a{};
  if (int32_t s = gatherAttention(c, &a)) {
    // The return type has no room for an error, and 0 could pass for a real size, so the failure
    // travels in size_status.
    c->size_status = s;
    return 0;
  }
  return kavroTFLite_selfAttentionLayerGetSharedMemorySize(c->instance, a.t[1], a.t[2], a.t[3], a.t[4], a.t[5],
                                                           c->instance->environment, a.depth1, a.depth2, a.id);
}

// One product member of the group: exactly two inputs, the second of rank 3.
int32_t productOperand(kavro_instance* instance, const tflite::Model* model, int32_t member, kavro_tensor* tensors,
                       const char* rank_text, const kavro_tensor** operand) {
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(model);
  const kavro_operator_vector* ops = sg ? sg->operators() : nullptr;
  // A missing subgraph, an index out of range (including the -1 callers pass for an unknown
  // position) and an operator without inputs all become null and share one error below.
  const kavro_index_vector* inputs =
      ops && member >= 0 && static_cast<uint32_t>(member) < ops->size() ? ops->Get(static_cast<uint32_t>(member))->inputs()
                                                                       : nullptr;
  if (!inputs || inputs->size() != 2) {
    kavroTFLite_setError(instance, "Operator must be batch matmul.");
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  const int32_t t = inputs->Get(1);
  // The index tests come first, so the rank is read only from a tensor that exists.
  if (t < 0 || t >= instance->tensor_count || tensors[t].rank != 3) {
    kavroTFLite_setError(instance, "%s", rank_text);
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  *operand = &tensors[t];
  return 0;
}

}  // namespace

int32_t kavroTFLite_fusedSelfAttentionDepthParamGet(kavro_instance* instance, int32_t* depth1, int32_t* depth2,
                                                    const tflite::Model* model, int32_t k, kavro_tensor* tensors) {
  if (!instance->fuse_info || k < 0 || k >= instance->operator_count) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  const kavro_fuse_info& f = instance->fuse_info[k];
  const int32_t id = f.attention;
  // -1 stands for no such member and remains if the lookups below write nothing.
  int32_t scores = -1, values = -1;
  kavroTFLite_fuseSelfAttentionOperatorBatchMatmul1Idx(id, &scores);
  kavroTFLite_fuseSelfAttentionOperatorBatchMatmul2Idx(id, &values);
  // Guards f.ops against a count outside its capacity; the positions then turn into -1 and
  // productOperand reports the error.
  const bool counted = f.count >= 1 && f.count <= KAVRO_FUSE_MAX_MEMBERS;
  const int32_t scores_op = counted && scores >= 0 && scores < f.count ? f.ops[scores] : -1;
  const kavro_tensor* key = nullptr;
  if (int32_t s = productOperand(instance, model, scores_op, tensors, "QK must be 3 dim.", &key)) return s;
  *depth1 = key->shape[1];
  // A pattern without a second product is valid and gets depth2 = 0.
  if (values == -1) {
    *depth2 = 0;
    return 0;
  }
  const int32_t values_op = counted && values < f.count ? f.ops[values] : -1;
  const kavro_tensor* value = nullptr;
  // depth1 is already written when this fails, so callers must check the status before using
  // either depth. On success a key of shape {8, 40, 77} gives depth1 = 40 and a value of shape {8,
  // 77, 48} gives depth2 = 48.
  if (int32_t s = productOperand(instance, model, values_op, tensors, "V must be 3 dim.", &value)) return s;
  *depth2 = value->shape[2];
  return 0;
}

// Also reads the epsilon of the layer normalisation ADD, not just MUL factors. An operator index
// out of range returns a status without setting an error text.
int32_t kavroTFLite_fusedSelfAttentionMulParamGet(kavro_instance* instance, float* value,
                                                  const tflite::Model* model, int32_t i, kavro_tensor* tensors) {
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(model);
  const kavro_operator_vector* ops = sg ? sg->operators() : nullptr;
  if (!ops || i < 0 || static_cast<uint32_t>(i) >= ops->size()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  const kavro_index_vector* inputs = ops->Get(static_cast<uint32_t>(i))->inputs();
  if (!inputs || inputs->size() != 2) {
    kavroTFLite_setError(instance, "Operator must be batch mul.");
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  // The parameter must be the second input; a constant in first place is not looked for.
  const int32_t t = inputs->Get(1);
  const kavro_tensor* p = t >= 0 && t < instance->tensor_count ? &tensors[t] : nullptr;
  if (!p || !p->constant) {
    kavroTFLite_setError(instance, "Fused parameter must be constant.");
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (kavroTFLite_fusedParamValue(p, value)) return 0;
  kavroTFLite_setError(instance, "Fused parameter must be float32 or int8.");
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}

// Leaves *value untouched when it returns false.
bool kavroTFLite_fusedParamValue(const kavro_tensor* p, float* value) {
  if (!p || !p->constant) return false;
  // An empty constant, or an int8 one without its scale, has no value to read.
  const bool readable = p->data && kavroTFLite_getTensorLength(p) >= 1;
  // Only element 0 is read, so a constant with more elements counts as its first one.
  if (p->type == KAVRO_TYPE_FLOAT32 && readable) {
    *value = static_cast<const float*>(p->data)[0];
    return true;
  }
  if (p->type == KAVRO_TYPE_INT8 && readable && p->quantization_count >= 1 && p->quantization) {
    // Entry 0 is right for per-channel quantization too, as element 0 belongs to channel 0. A
    // stored 40 with zero point -10 and scale 0.02 gives (40 + 10) * 0.02 = 1.0.
    const kavro_quantize_param& q = p->quantization[0];
    *value = static_cast<float>(static_cast<const int8_t*>(p->data)[0] - q.zero_point) * q.scale;
    return true;
  }
  return false;
}

// These codes are the engine's own, not values from the TFLite operator list. The absorbed-member
// row has no size function.
const kavro_row_entry kavro_rows_transformer[] = {
    {KAVRO_OPCODE_FUSED_MEMBER, {row_fused_member, nullptr, 0}},
    {KAVRO_OPCODE_LAYER_NORM, {row_layer_norm, size_layer_norm, 0}},
    {KAVRO_OPCODE_ATTENTION, {row_attention, size_attention, 0}},
    {-1, {nullptr, nullptr, 0}},
};
