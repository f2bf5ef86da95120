// Fusion detection for the create pass: which operators start a pattern the
// engine runs in a cheaper form, recorded in each operator's kavro_fuse_info,
// and how that record moves from one operator to the next.
#include "engine/engine.h"

#include <stdlib.h>

#include "core/tensor.h"

namespace {

const int32_t kAveragePool2d = static_cast<int32_t>(tflite::BuiltinOperator::AVERAGE_POOL_2D);
const int32_t kConv2d = static_cast<int32_t>(tflite::BuiltinOperator::CONV_2D);
const int32_t kDepthwiseConv2d = static_cast<int32_t>(tflite::BuiltinOperator::DEPTHWISE_CONV_2D);
const int32_t kDequantize = static_cast<int32_t>(tflite::BuiltinOperator::DEQUANTIZE);
const int32_t kLogistic = static_cast<int32_t>(tflite::BuiltinOperator::LOGISTIC);
const int32_t kMaxPool2d = static_cast<int32_t>(tflite::BuiltinOperator::MAX_POOL_2D);
const int32_t kMul = static_cast<int32_t>(tflite::BuiltinOperator::MUL);
const int32_t kPad = static_cast<int32_t>(tflite::BuiltinOperator::PAD);
const int32_t kMean = static_cast<int32_t>(tflite::BuiltinOperator::MEAN);
const int32_t kExp = static_cast<int32_t>(tflite::BuiltinOperator::EXP);
const int32_t kSqrt = static_cast<int32_t>(tflite::BuiltinOperator::SQRT);
const int32_t kPow = static_cast<int32_t>(tflite::BuiltinOperator::POW);
const int32_t kQuantize = static_cast<int32_t>(tflite::BuiltinOperator::QUANTIZE);

// Tensor index at `position` of an index vector; -1 when the vector is absent
// or shorter, so callers treat a missing entry like an absent optional input.
int32_t indexAt(const kavro_index_vector* v, int32_t position) {
  if (!v || position < 0 || static_cast<uint32_t>(position) >= v->size()) return -1;
  return v->Get(static_cast<uint32_t>(position));
}

const tflite::Operator* operatorAt(const kavro_operator_vector* operators, int32_t i) {
  if (!operators || i < 0 || static_cast<uint32_t>(i) >= operators->size()) return nullptr;
  return operators->Get(static_cast<uint32_t>(i));
}

int32_t inputOf(const kavro_operator_vector* operators, int32_t i, int32_t position) {
  const tflite::Operator* op = operatorAt(operators, i);
  return op ? indexAt(op->inputs(), position) : -1;
}

int32_t outputOf(const kavro_operator_vector* operators, int32_t i, int32_t position) {
  const tflite::Operator* op = operatorAt(operators, i);
  return op ? indexAt(op->outputs(), position) : -1;
}

// Two absent entries (-1) must not count as the same tensor, or an optional
// input would look connected to a missing output.
bool sameTensor(int32_t a, int32_t b) { return a >= 0 && a == b; }

// live(r, t). Anything the table cannot answer counts as still needed, which
// only ever prevents a fusion.
bool isLive(const kavro_instance* instance, int32_t row, int32_t t) {
  if (!instance || !instance->live_tensors || t < 0 || t >= instance->tensor_count) return true;
  if (row < 0 || row > instance->operator_count) return true;
  return instance->live_tensors[row][t] != 0;
}

const kavro_tensor* tensorAt(const kavro_tensor* tensors, const kavro_instance* instance, int32_t t) {
  if (!tensors || t < 0 || (instance && t >= instance->tensor_count)) return nullptr;
  return &tensors[t];
}

bool isInt8(const kavro_tensor* t) { return t && t->type == KAVRO_TYPE_INT8; }

// Rank-4 channel-last tensor whose plane (height and width) is 1x1.
bool isInt8UnitPlane(const kavro_tensor* t) {
  return isInt8(t) && t->rank == 4 && t->shape[1] == 1 && t->shape[2] == 1;
}

// The fully connected row multiplies the input vector by the weights as
// [out, in]; that equals the convolution only when the kernel covers exactly
// the input plane and the channels line up. The plane is 1x1 here, so a kernel
// equal to it is the 1x1 kernel, whatever the padding. A grouped convolution
// (fewer weight channels than input channels) is no such product.
bool convIsFullyConnectedProduct(const kavro_tensor* tensors, const kavro_instance* instance,
                                 const kavro_index_vector* inputs, const kavro_tensor* input,
                                 const kavro_tensor* output) {
  const kavro_tensor* weights = tensorAt(tensors, instance, indexAt(inputs, 1));
  if (!weights || weights->rank != 4) return false;
  if (weights->shape[1] != 1 || weights->shape[2] != 1) return false;
  return weights->shape[3] == input->shape[3] && weights->shape[0] == output->shape[3];
}

// The POW at pow_ops[2] - 1 must really read the recorded DEQUANTIZE outputs
// (the exponent possibly through the recorded EXP), and the QUANTIZE must read
// the POW's result: the dispatcher rewires those tensors and skips the
// QUANTIZE, so any other wiring would silently compute something else. The
// POW's own output gets no buffer, so no later operator may read it either.
bool powChainIsConnected(const kavro_tensor* tensors, const kavro_instance* instance,
                         const kavro_operator_vector* operators, const kavro_operator_code_vector* operator_codes,
                         const int32_t pow_ops[4]) {
  const int32_t q = pow_ops[2];
  const int32_t p = q - 1;
  if (kavroTFLite_operatorCodeAt(operators, operator_codes, p) != kPow) return false;
  if (kavroTFLite_operatorCodeAt(operators, operator_codes, q) != kQuantize) return false;
  const int32_t pow_out = outputOf(operators, p, 0);
  if (!sameTensor(inputOf(operators, q, 0), pow_out)) return false;
  if (isLive(instance, q + 1, pow_out)) return false;
  if (kavroTFLite_operatorCodeAt(operators, operator_codes, pow_ops[0]) != kDequantize) return false;
  if (kavroTFLite_operatorCodeAt(operators, operator_codes, pow_ops[1]) != kDequantize) return false;
  if (!sameTensor(inputOf(operators, p, 0), outputOf(operators, pow_ops[0], 0))) return false;
  // The fused POW computes int8 codes to int8 codes through its table.
  if (!isInt8(tensorAt(tensors, instance, inputOf(operators, pow_ops[0], 0))) ||
      !isInt8(tensorAt(tensors, instance, inputOf(operators, pow_ops[1], 0))) ||
      !isInt8(tensorAt(tensors, instance, outputOf(operators, q, 0))))
    return false;
  const int32_t exponent = inputOf(operators, p, 1);
  const int32_t exponent_source = outputOf(operators, pow_ops[1], 0);
  const int32_t e = pow_ops[3];
  if (e == -1) return sameTensor(exponent, exponent_source);
  if (kavroTFLite_operatorCodeAt(operators, operator_codes, e) != kExp) return false;
  return sameTensor(exponent, outputOf(operators, e, 0)) && sameTensor(inputOf(operators, e, 0), exponent_source);
}

}  // namespace

int32_t kavroTFLite_operatorCodeAt(const kavro_operator_vector* operators,
                                   const kavro_operator_code_vector* operator_codes, int32_t i) {
  const tflite::Operator* op = operatorAt(operators, i);
  if (!op || !operator_codes || op->opcode_index() >= operator_codes->size()) return -1;
  return kavroTFLite_operatorCodeBuiltin(operator_codes->Get(op->opcode_index()));
}

// ---- Detectors that never match in the accepted environments ----------------------

int32_t kavroTFLite_fusePadOperator(kavro_fuse_info* /*record*/, kavro_tensor* /*tensors*/,
                                    kavro_instance* /*instance*/, int32_t /*k*/, int32_t /*operator_count*/,
                                    const tflite::Operator* /*op*/, const kavro_operator_vector* /*operators*/,
                                    const kavro_index_vector* /*inputs*/, const kavro_index_vector* /*outputs*/,
                                    const kavro_operator_code_vector* /*operator_codes*/, int32_t /*code*/) {
  return 0;
}

int32_t kavroTFLite_fuseConvOperator(kavro_fuse_info* /*record*/, kavro_tensor* /*tensors*/,
                                     kavro_instance* /*instance*/, int32_t /*k*/, int32_t /*operator_count*/,
                                     const tflite::Operator* /*op*/, const kavro_operator_vector* /*operators*/,
                                     const kavro_index_vector* /*inputs*/, const kavro_index_vector* /*outputs*/,
                                     const kavro_operator_code_vector* /*operator_codes*/, int32_t /*code*/) {
  return 0;
}

int32_t kavroTFLite_fuseConcatLayer(kavro_fuse_info* /*record*/, kavro_tensor* /*tensors*/,
                                    kavro_instance* /*instance*/, int32_t /*k*/, int32_t /*operator_count*/,
                                    const tflite::Operator* /*op*/, const kavro_operator_vector* /*operators*/,
                                    const kavro_index_vector* /*inputs*/, const kavro_index_vector* /*outputs*/,
                                    const kavro_operator_code_vector* /*operator_codes*/, int32_t /*code*/) {
  return 0;
}

// ---- Layer normalisation over the last axis -----------------------------------------

namespace {

const int32_t kLayerNormPattern[16] = {
    kDequantize,
    kMean,
    static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE),
    static_cast<int32_t>(tflite::BuiltinOperator::SQUARED_DIFFERENCE),
    kMean,
    static_cast<int32_t>(tflite::BuiltinOperator::ADD),
    static_cast<int32_t>(tflite::BuiltinOperator::RSQRT),
    kMul,
    static_cast<int32_t>(tflite::BuiltinOperator::SUB),
    static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE),
    kMul,
    static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE),
    static_cast<int32_t>(tflite::BuiltinOperator::ADD),
    kMul,
    static_cast<int32_t>(tflite::BuiltinOperator::ADD),
    kQuantize,
};

const int32_t kEmptySlot = 2147483647;
const int32_t kCandidateSlots = 32;

int cmp(const void* a, const void* b) {
  const int32_t x = *static_cast<const int32_t*>(a);
  const int32_t y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

const kavro_next_operators* nextOperators(const kavro_instance* instance, int32_t i) {
  if (!instance || !instance->next_operators || i < 0 || i >= instance->operator_count) return nullptr;
  return &instance->next_operators[i];
}

void addCandidate(int32_t* slots, int32_t op) {
  for (int32_t s = 0; s < kCandidateSlots; ++s) {
    if (slots[s] == kEmptySlot) {
      slots[s] = op;
      return;
    }
  }
}

bool inSlotsOrMembers(const int32_t* slots, const int32_t* members, int32_t member_count, int32_t op) {
  for (int32_t s = 0; s < kCandidateSlots; ++s) {
    if (slots[s] == op) return true;
  }
  for (int32_t m = 0; m < member_count; ++m) {
    if (members[m] == op) return true;
  }
  return false;
}

// The MEAN's axes are one int32 constant naming the last dimension of its input.
bool reducesLastAxisOnly(const kavro_tensor* tensors, const kavro_instance* instance, int32_t input, int32_t axes) {
  const kavro_tensor* in = tensorAt(tensors, instance, input);
  const kavro_tensor* a = tensorAt(tensors, instance, axes);
  if (!in || !a || !a->constant || !a->data || a->type != KAVRO_TYPE_INT32) return false;
  if (kavroTFLite_getTensorLength(a) != 1 || in->rank < 1) return false;
  const int32_t axis = static_cast<const int32_t*>(a->data)[0];
  return axis == in->rank - 1 || axis == -1;
}

// One variant at operator k: `length` members matching the pattern from
// position `first`, each after the first a reader of an earlier member.
bool matchLayerNorm(int32_t* members, kavro_tensor* tensors, kavro_instance* instance, int32_t k,
                    int32_t operator_count, const kavro_operator_vector* operators,
                    const kavro_operator_code_vector* operator_codes, int32_t code, int32_t first, int32_t length,
                    bool int8_chain) {
  if (k + length > operator_count || code != kLayerNormPattern[first]) return false;
  int32_t slots[kCandidateSlots];
  for (int32_t s = 0; s < kCandidateSlots; ++s) slots[s] = kEmptySlot;
  if (const kavro_next_operators* next = nextOperators(instance, k)) {
    for (int32_t e = 0; e < next->count && e < 3; ++e) addCandidate(slots, next->ops[e]);
  }
  members[0] = k;
  for (int32_t i = 1; i < length; ++i) {
    qsort(slots, kCandidateSlots, sizeof slots[0], cmp);
    const int32_t want = kLayerNormPattern[first + i];
    int32_t found = -1;
    for (int32_t s = 0; s < kCandidateSlots && slots[s] != kEmptySlot; ++s) {
      const int32_t x = slots[s];
      if (kavroTFLite_operatorCodeAt(operators, operator_codes, x) != want) continue;
      if (int8_chain && !isInt8(tensorAt(tensors, instance, inputOf(operators, x, 0)))) continue;
      found = s;
      break;
    }
    if (found < 0) return false;
    const int32_t x = slots[found];
    members[i] = x;
    slots[found] = kEmptySlot;
    if (const kavro_next_operators* next = nextOperators(instance, x)) {
      for (int32_t e = 0; e < next->count && e < 3; ++e) {
        if (!inSlotsOrMembers(slots, members, i, next->ops[e])) addCandidate(slots, next->ops[e]);
      }
    }
  }
  // The fused operator normalises the last axis; a chain whose MEANs reduce
  // another axis has the same codes but means something else.
  for (int32_t position : {1, 4}) {
    const int32_t mean = members[position - first];
    if (!reducesLastAxisOnly(tensors, instance, inputOf(operators, mean, 0), inputOf(operators, mean, 1)))
      return false;
  }
  // Only the group's result survives it: no member output but a QUANTIZE's
  // may still be read after the operator that follows the group.
  const int32_t z = members[length - 1];
  if (z + 2 < operator_count) {
    for (int32_t i = 0; i < length; ++i) {
      if (kavroTFLite_operatorCodeAt(operators, operator_codes, members[i]) == kQuantize) continue;
      if (isLive(instance, z + 2, outputOf(operators, members[i], 0))) return false;
    }
  }
  return true;
}

}  // namespace

int32_t kavroTFLite_fuseLayernormOperator(kavro_fuse_info* record, kavro_tensor* tensors, kavro_instance* instance,
                                          int32_t k, int32_t operator_count, const kavro_operator_vector* operators,
                                          const kavro_operator_code_vector* operator_codes, int32_t code) {
  record->layer_norm = 0;
  struct Variant {
    int8_t id;
    int32_t first;
    int32_t length;
  };
  static const Variant kVariants[] = {{3, 0, 16}, {2, 1, 14}, {1, 1, 12}};
  for (const Variant& v : kVariants) {
    int32_t members[16];
    if (!matchLayerNorm(members, tensors, instance, k, operator_count, operators, operator_codes, code, v.first,
                        v.length, v.id != 3))
      continue;
    record->layer_norm = v.id;
    record->count = v.length;
    for (int32_t i = 0; i < v.length; ++i) record->ops[i] = members[i];
    return 0;
  }
  return 0;
}

// Self-attention groups are recognised once the fused ATTENTION operator exists.
int32_t kavroTFLite_fuseSelfAttentionOperator(kavro_fuse_info* /*record*/, kavro_tensor* /*tensors*/,
                                              kavro_instance* /*instance*/, int32_t /*k*/,
                                              int32_t /*operator_count*/, const kavro_operator_vector* /*operators*/,
                                              const kavro_operator_code_vector* /*operator_codes*/,
                                              int32_t /*code*/) {
  return 0;
}

// ---- DEQUANTIZE -> EXP or SQRT -> QUANTIZE ------------------------------------------

int32_t kavroTFLite_fuseExpOrSqrtOperator(uint8_t* exp_sqrt, kavro_tensor* tensors, kavro_instance* instance,
                                          int32_t k, int32_t operator_count, const kavro_operator_vector* operators,
                                          const kavro_index_vector* outputs,
                                          const kavro_operator_code_vector* operator_codes, int32_t code) {
  if (code != kDequantize || k + 2 >= operator_count) return 0;
  const int32_t middle = kavroTFLite_operatorCodeAt(operators, operator_codes, k + 1);
  if (middle != kExp && middle != kSqrt) return 0;
  if (kavroTFLite_operatorCodeAt(operators, operator_codes, k + 2) != kQuantize) return 0;
  const int32_t dequantized = indexAt(outputs, 0);
  const int32_t middle_out = outputOf(operators, k + 1, 0);
  if (!sameTensor(inputOf(operators, k + 1, 0), dequantized)) return 0;
  if (!sameTensor(inputOf(operators, k + 2, 0), middle_out)) return 0;
  // The EXP or SQRT then looks int8 codes up into int8 codes.
  if (!isInt8(tensorAt(tensors, instance, inputOf(operators, k, 0))) ||
      !isInt8(tensorAt(tensors, instance, outputOf(operators, k + 2, 0))))
    return 0;
  // Both intermediates lose their buffers, so nothing after their reader may
  // still need them.
  if (isLive(instance, k + 2, dequantized) || isLive(instance, k + 3, middle_out)) return 0;
  *exp_sqrt = 1;
  return 0;
}

// ---- LOGISTIC + MUL(x, LOGISTIC(x)) as SiLU -------------------------------------------

int32_t kavroTFLite_fuseSiLUOperator(uint8_t* silu, kavro_tensor* tensors, kavro_instance* instance, int32_t k,
                                     int32_t operator_count, const kavro_operator_vector* operators,
                                     const kavro_index_vector* inputs, const kavro_index_vector* outputs,
                                     const kavro_operator_code_vector* operator_codes, int32_t code) {
  if (code != kLogistic || k + 1 >= operator_count) return 0;
  if (kavroTFLite_operatorCodeAt(operators, operator_codes, k + 1) != kMul) return 0;
  const int32_t x = indexAt(inputs, 0);
  const int32_t sigmoid = indexAt(outputs, 0);
  // The fused kernel takes x as its first operand; the mirrored MUL is left
  // unfused rather than guessed at.
  if (!sameTensor(inputOf(operators, k + 1, 0), x)) return 0;
  if (!sameTensor(inputOf(operators, k + 1, 1), sigmoid)) return 0;
  if (isLive(instance, k + 2, x) || isLive(instance, k + 2, sigmoid)) return 0;
  if (!isInt8(tensorAt(tensors, instance, x)) || !isInt8(tensorAt(tensors, instance, sigmoid))) return 0;
  *silu = 1;
  return 0;
}

// ---- DEQUANTIZE ... POW -> QUANTIZE ------------------------------------------------------

int32_t kavroTFLite_fusePowOperator(uint8_t* pow, int32_t* base_op, int32_t* exponent_op, int32_t* quantize_op,
                                    int32_t* exp_op, kavro_tensor* tensors, kavro_instance* instance, int32_t k,
                                    int32_t operator_count, const kavro_operator_vector* operators,
                                    const kavro_index_vector* /*inputs*/, const kavro_index_vector* outputs,
                                    const kavro_operator_code_vector* operator_codes, int32_t code) {
  // A chain in progress owns the pow_ops entries until its QUANTIZE.
  if (k >= operator_count || code != kDequantize || *pow != 0) return 0;
  *base_op = *exponent_op = *quantize_op = *exp_op = -1;
  const int32_t c = indexAt(outputs, 0);
  for (int32_t i = k + 1; i < operator_count - 1; ++i) {
    if (kavroTFLite_operatorCodeAt(operators, operator_codes, i) != kPow) continue;
    if (kavroTFLite_operatorCodeAt(operators, operator_codes, i + 1) != kQuantize) continue;
    *quantize_op = i + 1;
    const int32_t base = inputOf(operators, i, 0);
    int32_t exponent = inputOf(operators, i, 1);
    const kavro_tensor* base_tensor = tensorAt(tensors, instance, base);
    const kavro_tensor* exponent_tensor = tensorAt(tensors, instance, exponent);
    if (!base_tensor || !exponent_tensor) continue;
    if (kavroTFLite_getTensorLengthPerBatch(base_tensor) != kavroTFLite_getTensorLengthPerBatch(exponent_tensor))
      continue;
    if (sameTensor(c, base)) *base_op = k;
    if (sameTensor(c, exponent)) *exponent_op = k;
    if (i > k + 1) {
      for (int32_t j = k + 1; j < i; ++j) {
        if (kavroTFLite_operatorCodeAt(operators, operator_codes, j) != kExp) continue;
        const int32_t exp_out = outputOf(operators, j, 0);
        if (sameTensor(exp_out, exponent) && !isLive(instance, j + 2, exp_out)) {
          *exp_op = j;
          exponent = inputOf(operators, j, 0);
        }
      }
      for (int32_t m = k + 1; m < i; ++m) {
        const int32_t m_code = kavroTFLite_operatorCodeAt(operators, operator_codes, m);
        if (m_code == kDequantize) {
          const int32_t m_out = outputOf(operators, m, 0);
          if (sameTensor(m_out, base)) *base_op = m;
          if (sameTensor(m_out, exponent)) *exponent_op = m;
        } else if (m_code == kPow) {
          // Chains are taken only from a DEQUANTIZE after any earlier POW.
          return 0;
        }
      }
    }
  }
  if (*base_op == -1 || *exponent_op == -1 || *quantize_op == -1) return 0;
  // The entries survive from earlier candidates of the scan, so they may
  // describe different POWs; only a chain that is really wired fuses.
  const int32_t pow_ops[4] = {*base_op, *exponent_op, *quantize_op, *exp_op};
  if (!powChainIsConnected(tensors, instance, operators, operator_codes, pow_ops)) return 0;
  *pow = 1;
  return 0;
}

// ---- CONV_2D as FULLY_CONNECTED ----------------------------------------------------------

uint8_t kavroTFLite_fuseIsChannelFirstInput(int32_t k, const tflite::Operator* /*op*/,
                                            const kavro_operator_vector* operators,
                                            const kavro_operator_code_vector* operator_codes, int32_t tensor_index) {
  int32_t t = tensor_index;
  for (int32_t j = k - 1; j >= 0 && t >= 0; --j) {
    if (!sameTensor(outputOf(operators, j, 0), t)) continue;
    const int32_t code = kavroTFLite_operatorCodeAt(operators, operator_codes, j);
    // Only a plane reduced by MEAN is known to be a plain channel vector; any
    // other origin, or none found, keeps the convolution.
    if (code == kAveragePool2d || code == kMaxPool2d || code == kDepthwiseConv2d) return 1;
    if (code == kMean) return 0;
    t = inputOf(operators, j, 0);
  }
  return 1;
}

int32_t kavroTFLite_fuseConvToFcOperator(uint8_t* conv_to_fc, kavro_tensor* tensors, kavro_instance* instance,
                                         int32_t k, int32_t /*operator_count*/, const tflite::Operator* op,
                                         const kavro_operator_vector* operators, const kavro_index_vector* inputs,
                                         const kavro_index_vector* outputs,
                                         const kavro_operator_code_vector* operator_codes, int32_t code) {
  if (!instance || (instance->flags & KAVRO_TFLITE_FLAG_NO_CONV_TO_FC) != 0) return 0;
  if (code != kConv2d || instance->environment != KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE) return 0;
  const int32_t in = indexAt(inputs, 0);
  const kavro_tensor* input = tensorAt(tensors, instance, in);
  const kavro_tensor* output = tensorAt(tensors, instance, indexAt(outputs, 0));
  if (!isInt8UnitPlane(input) || !isInt8UnitPlane(output)) return 0;
  if (!convIsFullyConnectedProduct(tensors, instance, inputs, input, output)) return 0;
  if (kavroTFLite_fuseIsChannelFirstInput(k, op, operators, operator_codes, in) != 0) return 0;
  *conv_to_fc = 1;
  return 0;
}

// ---- Record plumbing ------------------------------------------------------------------------

int32_t kavroTFLite_fuseFlagCreate(kavro_fuse_info* record, kavro_tensor* tensors, kavro_instance* instance,
                                   int32_t k, int32_t operator_count, const tflite::Operator* op,
                                   const kavro_operator_vector* operators, const kavro_index_vector* inputs,
                                   const kavro_index_vector* outputs, const kavro_operator_code_vector* operator_codes,
                                   int32_t code) {
  int32_t status = kavroTFLite_fusePadOperator(record, tensors, instance, k, operator_count, op, operators, inputs,
                                               outputs, operator_codes, code);
  if (status != 0) return status;
  status = kavroTFLite_fuseExpOrSqrtOperator(&record->exp_sqrt, tensors, instance, k, operator_count, operators,
                                             outputs, operator_codes, code);
  if (status != 0) return status;
  status = kavroTFLite_fuseSiLUOperator(&record->silu, tensors, instance, k, operator_count, operators, inputs,
                                        outputs, operator_codes, code);
  if (status != 0) return status;
  status = kavroTFLite_fusePowOperator(&record->pow, &record->pow_ops[0], &record->pow_ops[1], &record->pow_ops[2],
                                       &record->pow_ops[3], tensors, instance, k, operator_count, operators, inputs,
                                       outputs, operator_codes, code);
  if (status != 0) return status;
  status = kavroTFLite_fuseConvOperator(record, tensors, instance, k, operator_count, op, operators, inputs, outputs,
                                        operator_codes, code);
  if (status != 0) return status;
  status = kavroTFLite_fuseConvToFcOperator(&record->conv_to_fc, tensors, instance, k, operator_count, op,
                                            operators, inputs, outputs, operator_codes, code);
  if (status != 0) return status;
  status = kavroTFLite_fuseConcatLayer(record, tensors, instance, k, operator_count, op, operators, inputs, outputs,
                                       operator_codes, code);
  if (status != 0) return status;
  status = kavroTFLite_fuseLayernormOperator(record, tensors, instance, k, operator_count, operators,
                                             operator_codes, code);
  if (status != 0) return status;
  status = kavroTFLite_fuseSelfAttentionOperator(record, tensors, instance, k, operator_count, operators,
                                                 operator_codes, code);
  if (status != 0) return status;
  // The detectors still ran above so that a malformed attention group fails
  // the same way with or without fusion; only the outcome is dropped. What
  // stays behind is read only while one of the cleared flags is set.
  if (instance && (instance->flags & KAVRO_TFLITE_FLAG_NO_FUSION) != 0) {
    record->pad = record->exp_sqrt = record->pow = record->conv_pair = record->silu = record->concat = 0;
    record->layer_norm = record->attention = 0;
    record->concat_second = record->conv_to_fc = 0;
    record->pow_ops[0] = record->pow_ops[1] = record->pow_ops[2] = 0;
  }
  return 0;
}

int32_t kavroTFLite_fuseFlagNextState(kavro_fuse_info* record, kavro_instance* /*instance*/, int32_t code,
                                      int32_t k) {
  if (code != kPad) record->pad = 0;
  if (code == kQuantize) {
    record->exp_sqrt = 0;
    if (record->pow == 1 && k == record->pow_ops[2]) record->pow = 0;
  }
  if (code == kMul) record->silu = 0;
  const bool group_bounds = record->count >= 1 && record->count <= KAVRO_FUSE_MAX_MEMBERS;
  const bool last_member = group_bounds && k == record->ops[record->count - 1];
  if (record->layer_norm > 0 && last_member) {
    record->layer_norm = 0;
    record->count = 0;
  } else if (record->attention > 0 && last_member) {
    record->attention = 0;
    record->count = 0;
  }
  record->concat = 0;
  record->conv_to_fc = 0;
  return 0;
}

int32_t kavroTFLite_fuseIsAllocateOutputTensors(uint8_t* allocate_own, uint8_t* allocate_next,
                                                const kavro_fuse_info* record, int32_t code, int32_t k) {
  const bool group_bounds = record->count >= 1 && record->count <= KAVRO_FUSE_MAX_MEMBERS;
  const bool last_member = group_bounds && k == record->ops[record->count - 1];
  // A fused result gets its buffer once, from the operator that writes it;
  // absorbed intermediates get none.
  if (record->layer_norm > 0 || record->attention > 0) {
    if (last_member) *allocate_own = 1;
    return 0;
  }
  if (record->exp_sqrt == 1) {
    if (code == kExp || code == kSqrt) *allocate_next = 1;
    return 0;
  }
  if (record->pow == 1 && (k == record->pow_ops[0] || k == record->pow_ops[1] || k == record->pow_ops[2] - 1 ||
                           k == record->pow_ops[2])) {
    if (code == kDequantize) {
      *allocate_own = 1;
    } else if (code == kPow) {
      *allocate_next = 1;
    }
    return 0;
  }
  if (record->silu == 1) {
    if (code == kMul) *allocate_own = 1;
    return 0;
  }
  *allocate_own = 1;
  return 0;
}
