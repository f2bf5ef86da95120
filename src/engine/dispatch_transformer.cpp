// Dispatch rows of the fused transformer operators: the absorbed members of
// a fused group (code 253) and fused layer normalisation (code 254).
#include "core/tensor.h"
#include "engine/dispatch.h"
#include "engine/transformer_params.h"
#include "layers/layer_norm.h"

namespace {

const tflite::Operator* groupOperator(const kavro_row_call* c, int32_t i) {
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(c->model);
  if (!sg || !sg->operators() || i < 0 || static_cast<uint32_t>(i) >= sg->operators()->size()) return nullptr;
  return sg->operators()->Get(static_cast<uint32_t>(i));
}

// Tensor at `position` of an index vector of a group member; null when absent.
kavro_tensor* memberTensor(const kavro_row_call* c, const kavro_index_vector* v, int32_t position) {
  if (!v || position < 0 || static_cast<uint32_t>(position) >= v->size()) return nullptr;
  const int32_t t = v->Get(static_cast<uint32_t>(position));
  return t >= 0 && t < c->instance->tensor_count ? &c->tensors[t] : nullptr;
}

kavro_tensor* memberInput(const kavro_row_call* c, int32_t member, int32_t position) {
  const tflite::Operator* op = groupOperator(c, member);
  return op ? memberTensor(c, op->inputs(), position) : nullptr;
}

int32_t missingGroupOperand(kavro_row_call* c) {
  kavroTFLite_setError(c->instance, "fused group operand is missing");
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// An absorbed member: its result is a view that is never written.
int32_t row_fused_member(kavro_row_call* c) {
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return 0;
  if (kavro_tensor* own = kavroTFLite_rowOutput(c, 0)) own->is_virtual = 1;
  if (c->pass == EACH_LAYERS_DSA) c->absorbed = 1;
  return 0;
}

struct LayerNormArgs {
  kavro_tensor* out;
  kavro_tensor* in;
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
  const int32_t expected = variant == 3 ? 16 : (variant == 2 ? 14 : 12);
  if (f->count != expected) return missingGroupOperand(c);
  a->out = kavroTFLite_rowOutput(c, 0);
  a->in = memberInput(c, f->ops[0], 0);
  if (!a->out || !a->in) return missingGroupOperand(c);
  const int32_t epsilon_add = variant == 3 ? f->ops[5] : f->ops[4];
  if (int32_t s = kavroTFLite_fusedSelfAttentionMulParamGet(c->instance, &a->epsilon, c->model, epsilon_add,
                                                            c->tensors))
    return s;
  a->gamma = a->beta = nullptr;
  if (variant == 1) return 0;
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
  if (int32_t s = gatherLayerNorm(c, &a)) return s;
  if (c->pass != EACH_LAYERS_PREDICT) return 0;
  return kavroTFLite_layernormLayer(c->instance, a.out, a.in, a.gamma, a.beta, *c->local_data, a.epsilon);
}

uint64_t size_layer_norm(kavro_row_call* c) {
  return kavroTFLite_layernormLayerGetSharedMemorySize(c->instance, kavroTFLite_rowOutput(c, 0),
                                                       c->instance->environment);
}

}  // namespace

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
  const int32_t t = inputs->Get(1);
  const kavro_tensor* p = t >= 0 && t < instance->tensor_count ? &tensors[t] : nullptr;
  if (!p || !p->constant) {
    kavroTFLite_setError(instance, "Fused parameter must be constant.");
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  const bool readable = p->data && kavroTFLite_getTensorLength(p) >= 1;
  if (p->type == KAVRO_TYPE_FLOAT32 && readable) {
    *value = static_cast<const float*>(p->data)[0];
    return 0;
  }
  if (p->type == KAVRO_TYPE_INT8 && readable && p->quantization_count >= 1 && p->quantization) {
    const kavro_quantize_param& q = p->quantization[0];
    *value = static_cast<float>(static_cast<const int8_t*>(p->data)[0] - q.zero_point) * q.scale;
    return 0;
  }
  // An empty constant, or an int8 one without its scale, has no value to read.
  kavroTFLite_setError(instance, "Fused parameter must be float32 or int8.");
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}

const kavro_row_entry kavro_rows_transformer[] = {
    {KAVRO_OPCODE_FUSED_MEMBER, {row_fused_member, nullptr, 0}},
    {KAVRO_OPCODE_LAYER_NORM, {row_layer_norm, size_layer_norm, 0}},
    {-1, {nullptr, nullptr, 0}},
};
