// Fusion detection for the create pass: which operators start a pattern the
// engine runs in a cheaper form, recorded in each operator's kavro_fuse_info,
// and how that record moves from one operator to the next.
#include "engine/engine.h"

#include <stdlib.h>
#include <string.h>

#include "core/tensor.h"
#include "engine/transformer_params.h"
#include "layers/attention.h"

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

namespace {
// Operator i is absorbed by a group found earlier (it never runs).
bool absorbedEarlier(const kavro_instance* instance, int32_t i) {
  if (!instance || !instance->fuse_info || i < 0 || i >= instance->operator_count) return false;
  const kavro_fuse_info& f = instance->fuse_info[i];
  if ((f.attention == 0 && f.layer_norm == 0) || f.count < 1 || f.count > KAVRO_FUSE_MAX_MEMBERS) return false;
  for (int32_t j = 0; j < f.count - 1; ++j) {
    if (f.ops[j] == i) return !kavroTFLite_fuseIsKeptAttentionMember(&f, i);
  }
  return false;
}

// Whether anything but the group reads tensor t: an operator that is neither
// a member nor absorbed by an earlier group, or the host (a graph output).
bool readOutsideGroup(kavro_tensor* tensors, const kavro_instance* instance, const kavro_operator_vector* operators,
                      int32_t operator_count, const int32_t* members, int32_t member_count, int32_t t) {
  const kavro_tensor* tensor = tensorAt(tensors, instance, t);
  if (!tensor || tensor->is_graph_output) return true;
  for (int32_t i = 0; i < operator_count; ++i) {
    bool member = false;
    for (int32_t p = 0; p < member_count && !member; ++p) member = members[p] == i;
    if (member || absorbedEarlier(instance, i)) continue;
    const tflite::Operator* op = operatorAt(operators, i);
    const kavro_index_vector* inputs = op ? op->inputs() : nullptr;
    for (uint32_t j = 0; inputs && j < inputs->size(); ++j) {
      if (sameTensor(inputs->Get(j), t)) return true;
    }
  }
  return false;
}

}  // namespace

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
  // may still be read after the operator that follows the group, and the
  // other members' outputs are never written, so nothing outside the group
  // may read them at all.
  const int32_t z = members[length - 1];
  for (int32_t i = 0; i < length; ++i) {
    const int32_t out = outputOf(operators, members[i], 0);
    const bool quantize = kavroTFLite_operatorCodeAt(operators, operator_codes, members[i]) == kQuantize;
    if (!quantize && z + 2 < operator_count && isLive(instance, z + 2, out)) return false;
    if (i + 1 < length && readOutsideGroup(tensors, instance, operators, operator_count, members, length, out))
      return false;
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

// ---- Self-attention -----------------------------------------------------------------------

namespace {

const int32_t kAdd = static_cast<int32_t>(tflite::BuiltinOperator::ADD);
const int32_t kReshape = static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE);
const int32_t kSoftmax = static_cast<int32_t>(tflite::BuiltinOperator::SOFTMAX);
const int32_t kTranspose = static_cast<int32_t>(tflite::BuiltinOperator::TRANSPOSE);
const int32_t kSelectV2 = static_cast<int32_t>(tflite::BuiltinOperator::SELECT_V2);
const int32_t kBatchMatmul = static_cast<int32_t>(tflite::BuiltinOperator::BATCH_MATMUL);

const int32_t kAttentionMaxLength = 18;
// How far after the previous segment's last member a segment's first
// operator may lie.
const int32_t kSegmentWindow = 23;

struct AttentionPattern {
  int32_t length;
  int32_t starts[3];  // query, key and value (or tail) segment
  int32_t mul[2];     // the two scaling MULs
  int32_t scores;     // the BATCH_MATMUL of query and key
  int32_t values;     // the BATCH_MATMUL of probabilities and value
  int32_t softmax;    // -1 for the ids whose SOFTMAX the operator does not read
  int32_t codes[kAttentionMaxLength];
  const int32_t* connectivity;  // null: no condition
};

#define DQ kDequantize
#define MU kMul
#define RS kReshape
#define TR kTranspose
#define BM kBatchMatmul
#define SM kSoftmax
#define AD kAdd
#define SV kSelectV2
#define QU kQuantize

const int32_t kConnect6[] = {-1, 0, 1, 2, -1, 4, 5, 6, 7, 8, 9, -1, 11, 12};
const int32_t kConnect10[] = {-1, -1, 1, 2, 0, -1, 5, 6, 7, -1};
const int32_t kConnect11[] = {-1, 0, 1, -1, 3, 4, 5, 6, 7, 8, 9};
const int32_t kConnect12[] = {-1, 0, 1, -1, 3, 4, 5, 6, 7, 8};
const int32_t kConnect13[] = {-1, 0, 1, -1, 3, 4, 5, 6, 7};

const AttentionPattern kAttentionPatterns[13] = {
    {14, {0, 2, 11}, {1, 3}, 7, 12, -1, {DQ, MU, DQ, MU, TR, RS, RS, BM, RS, SM, RS, DQ, BM, QU}, nullptr},
    {15, {0, 4, 12}, {1, 5}, 8, 13, -1, {DQ, MU, TR, RS, DQ, MU, TR, RS, BM, RS, SM, RS, DQ, BM, QU}, nullptr},
    {16, {0, 5, 13}, {1, 6}, 9, 14, -1, {DQ, MU, RS, TR, RS, DQ, MU, TR, RS, BM, RS, SM, RS, DQ, BM, QU}, nullptr},
    {16, {0, 4, 13}, {2, 6}, 10, 14, -1, {DQ, BM, MU, RS, DQ, BM, MU, RS, TR, RS, BM, SM, RS, DQ, BM, QU}, nullptr},
    {15, {0, 4, 12}, {2, 5}, 8, 13, -1, {DQ, BM, MU, RS, DQ, MU, TR, RS, BM, AD, SM, RS, DQ, BM, QU}, nullptr},
    {14, {0, 4, 11}, {2, 5}, 8, 12, -1, {DQ, BM, MU, RS, DQ, MU, TR, RS, BM, AD, SM, DQ, BM, QU}, kConnect6},
    {17, {0, 5, 14}, {1, 6}, 10, 15, -1, {DQ, MU, RS, TR, RS, DQ, MU, RS, TR, RS, BM, RS, SM, RS, DQ, BM, QU}, nullptr},
    {18, {0, 5, 15}, {1, 6}, 10, 16, -1,
     {DQ, MU, RS, TR, RS, DQ, MU, RS, TR, RS, BM, RS, AD, SM, RS, DQ, BM, QU}, nullptr},
    {15, {0, 2, 12}, {1, 3}, 8, 13, -1, {DQ, MU, DQ, MU, RS, TR, RS, RS, BM, RS, SM, RS, DQ, BM, QU}, nullptr},
    {10, {0, 1, 8}, {0, 1}, 5, 9, 7, {MU, MU, TR, RS, RS, BM, RS, SM, RS, BM}, kConnect10},
    {11, {0, 3, 10}, {2, 5}, 8, 10, 9, {BM, RS, MU, BM, RS, MU, TR, RS, BM, SM, BM}, kConnect11},
    {10, {0, 3, 9}, {2, 3}, 6, 9, 8, {BM, RS, MU, MU, TR, RS, BM, SV, SM, BM}, kConnect12},
    {9, {0, 3, 8}, {2, 3}, 6, 8, 7, {BM, RS, MU, MU, TR, RS, BM, SM, BM}, kConnect13},
};

#undef DQ
#undef MU
#undef RS
#undef TR
#undef BM
#undef SM
#undef AD
#undef SV
#undef QU

const AttentionPattern* attentionPattern(int32_t id) { return id >= 1 && id <= 13 ? &kAttentionPatterns[id - 1] : nullptr; }


// Everything one detection reads.
struct AttentionSearch {
  kavro_tensor* tensors;
  kavro_instance* instance;
  int32_t operator_count;
  const kavro_operator_vector* operators;
  const kavro_operator_code_vector* operator_codes;
  int32_t id;
  const AttentionPattern* pattern;
};

const kavro_tensor* inputTensor(const AttentionSearch& s, int32_t op, int32_t position) {
  return tensorAt(s.tensors, s.instance, inputOf(s.operators, op, position));
}

int32_t inputCount(const kavro_operator_vector* operators, int32_t op) {
  const tflite::Operator* o = operatorAt(operators, op);
  return o && o->inputs() ? static_cast<int32_t>(o->inputs()->size()) : 0;
}

bool hasZeroPoint(const kavro_tensor* t, int64_t zero_point) {
  return t && t->quantization_count >= 1 && t->quantization && t->quantization[0].zero_point == zero_point;
}

// The operator reads one value from the scaling constant (its input 1): a
// float32 or int8 constant whose elements all hold that value. Other types
// are left to the operator's create, which names them.
bool isScalingConstant(const kavro_tensor* t) {
  if (!t || !t->constant) return false;
  if (t->type != KAVRO_TYPE_FLOAT32 && t->type != KAVRO_TYPE_INT8) return true;
  const int64_t n = kavroTFLite_getTensorLength(t);
  if (!t->data || n < 1) return false;
  if (t->type == KAVRO_TYPE_INT8 && (t->quantization_count < 1 || !t->quantization)) return false;
  const size_t unit = t->type == KAVRO_TYPE_FLOAT32 ? 4 : 1;
  const uint8_t* bytes = static_cast<const uint8_t*>(t->data);
  for (int64_t i = 1; i < n; ++i) {
    if (memcmp(bytes, bytes + i * unit, unit) != 0) return false;
  }
  return true;
}

// The permutation is a constant int32 vector of four entries.
bool readPermutation(const kavro_tensor* perm, int32_t out[4]) {
  if (!perm || !perm->constant || !perm->data || perm->type != KAVRO_TYPE_INT32 || perm->rank != 1 ||
      perm->shape[0] != 4)
    return false;
  memcpy(out, perm->data, 4 * sizeof(int32_t));
  return true;
}

bool permutationIs(const int32_t p[4], int32_t a, int32_t b, int32_t c, int32_t d) {
  return p[0] == a && p[1] == b && p[2] == c && p[3] == d;
}

bool transposeFits(int32_t id, int32_t position, const int32_t p[4]) {
  switch (id) {
    case 2:
      if (position == 2) return permutationIs(p, 0, 2, 1, 3);
      if (position == 6) return permutationIs(p, 0, 2, 3, 1);
      return true;
    case 3:
      if (position == 3) return permutationIs(p, 0, 2, 1, 3);
      if (position == 7) return permutationIs(p, 0, 2, 3, 1);
      return true;
    case 7:
      if (position == 3) return permutationIs(p, 0, 2, 1, 3);
      if (position == 8) return permutationIs(p, 0, 2, 3, 1);
      return true;
    case 8:
      return true;
    default:
      return permutationIs(p, 0, 1, 3, 2);
  }
}

}  // namespace

bool kavroTFLite_operator_check(int32_t position, int32_t id, const tflite::Operator* op, kavro_tensor* tensors,
                                kavro_instance* instance, const kavro_operator_code_vector* operator_codes) {
  if (!op) return false;
  const kavro_index_vector* inputs = op->inputs();
  const kavro_tensor* in0 = tensorAt(tensors, instance, indexAt(inputs, 0));
  const kavro_tensor* in1 = tensorAt(tensors, instance, indexAt(inputs, 1));
  // The fully int8 pattern: every operand it passes along is int8 with the
  // zero point of a symmetric or a softmax-range tensor.
  if (id == 10 && !(isInt8(in0) && (hasZeroPoint(in0, 0) || hasZeroPoint(in0, -128)))) return false;
  if (!operator_codes || op->opcode_index() >= operator_codes->size()) return false;
  const int32_t code = kavroTFLite_operatorCodeBuiltin(operator_codes->Get(op->opcode_index()));
  if (code == kMul) return isScalingConstant(in1);
  if (code == kSoftmax) {
    const tflite::SoftmaxOptions* o = op->builtin_options_as_SoftmaxOptions();
    return o && o->beta() == 1.0f;
  }
  if (code == kBatchMatmul) {
    const tflite::BatchMatMulOptions* o = op->builtin_options_as_BatchMatMulOptions();
    return !(o && (o->adj_x() || o->adj_y()));
  }
  if (code == kTranspose) {
    int32_t perm[4];
    return readPermutation(in1, perm) && transposeFits(id, position, perm);
  }
  if (code == kReshape && id == 10) {
    return !(in1 && kavroTFLite_getTensorLength(in1) == 4 && in0 && in0->rank >= 4);
  }
  return true;
}

bool kavroTFLite_connectivity_check(int32_t position, int32_t x, const kavro_operator_vector* operators,
                                    const int32_t* connectivity, const int32_t* members) {
  if (!connectivity || connectivity[position] == -1) return true;
  const int32_t wanted = outputOf(operators, members[connectivity[position]], 0);
  const int32_t in0 = inputOf(operators, x, 0);
  const int32_t in1 = inputCount(operators, x) > 1 ? inputOf(operators, x, 1) : -1;
  return sameTensor(in0, wanted) || sameTensor(in1, wanted);
}

void kavroTFLite_update_fuse_candidates(int32_t* candidates, int32_t slot, int32_t chosen, const int32_t* members,
                                        int32_t member_count, const kavro_instance* instance) {
  candidates[slot] = kEmptySlot;
  const kavro_next_operators* next = nextOperators(instance, chosen);
  if (!next) return;
  for (int32_t e = 0; e < next->count && e < 3; ++e) {
    if (!inSlotsOrMembers(candidates, members, member_count - 1, next->ops[e])) addCandidate(candidates, next->ops[e]);
  }
}

int32_t kavroTFLite_fuseSelfAttentionSearchSharedPreviousOutput(const int32_t* members, int32_t member_count,
                                                                const kavro_operator_vector* operators,
                                                                const kavro_operator_code_vector* operator_codes,
                                                                int32_t operator_count) {
  if (member_count < 1) return -1;
  const int32_t x = members[member_count - 1] + 1;
  if (x >= operator_count || kavroTFLite_operatorCodeAt(operators, operator_codes, x) != kBatchMatmul) return -1;
  if (inputCount(operators, x) < 2) return -1;
  const int32_t value = inputOf(operators, x, 1);
  for (int32_t j = 0; j < operator_count; ++j) {
    if (sameTensor(outputOf(operators, j, 0), value)) return j;
  }
  return -1;
}

void kavroTFLite_fuseSelfAttentionOperatorInputIdx(int32_t id, int32_t* query, int32_t* key, int32_t* value) {
  const AttentionPattern* p = attentionPattern(id);
  if (!p) return;
  *query = p->starts[0];
  *key = p->starts[1];
  *value = p->starts[2];
}

void kavroTFLite_fuseSelfAttentionOperatorMulIdx(int32_t id, int32_t* first, int32_t* second) {
  const AttentionPattern* p = attentionPattern(id);
  if (!p) return;
  *first = p->mul[0];
  *second = p->mul[1];
}

void kavroTFLite_fuseSelfAttentionOperatorBatchMatmul1Idx(int32_t id, int32_t* position) {
  if (const AttentionPattern* p = attentionPattern(id)) *position = p->scores;
}

void kavroTFLite_fuseSelfAttentionOperatorBatchMatmul2Idx(int32_t id, int32_t* position) {
  const AttentionPattern* p = attentionPattern(id);
  *position = p ? p->values : -1;
}

void kavroTFLite_fuseSelfAttentionOperatorSoftmaxIdx(int32_t id, int32_t* position) {
  const AttentionPattern* p = attentionPattern(id);
  *position = p ? p->softmax : -1;
}

void kavroTFLite_fuseSelfAttentionOperandSources(int32_t id, int32_t member[8], int32_t input[8]) {
  for (int32_t i = 0; i < 8; ++i) member[i] = input[i] = -1;
  const AttentionPattern* p = attentionPattern(id);
  if (!p) return;
  const auto from = [&](int32_t t, int32_t position, int32_t operand) {
    member[t] = position;
    input[t] = operand;
  };
  from(2, 0, id >= 11 ? 1 : 0);
  from(3, p->starts[1], id == 11 ? 1 : 0);
  if (id <= 9)
    from(4, p->starts[2], 0);
  else
    from(4, p->values, 1);
  if (id >= 4 && id <= 6) from(5, 1, 0);
  if (id >= 11) from(5, 0, 0);
  if (id == 5 || id == 6) from(6, 9, 1);
  if (id == 8) from(6, 12, 1);
  if (id == 12) from(6, 7, 0);
  if (id >= 10) from(7, p->softmax, 0);
}

int32_t kavroTFLite_fuseSelfAttentionPatternLength(int32_t id) {
  const AttentionPattern* p = attentionPattern(id);
  return p ? p->length : 0;
}

namespace {

bool positionMatches(const AttentionSearch& s, int32_t position, int32_t checked_position, int32_t x,
                     const int32_t* members) {
  if (kavroTFLite_operatorCodeAt(s.operators, s.operator_codes, x) != s.pattern->codes[position]) return false;
  if (!kavroTFLite_operator_check(checked_position, s.id, operatorAt(s.operators, x), s.tensors, s.instance,
                                  s.operator_codes))
    return false;
  if (!kavroTFLite_connectivity_check(position, x, s.operators, s.pattern->connectivity, members)) return false;
  // The mask selection keeps the scores where the condition holds: they are
  // its second operand, the condition its first.
  if (s.id == 12 && position == 7 &&
      !sameTensor(inputOf(s.operators, x, 1), outputOf(s.operators, members[6], 0)))
    return false;
  return true;
}

// Slot of the lowest-index candidate other than `exclude` that matches
// `position`, or -1.
int32_t pickCandidate(const AttentionSearch& s, int32_t* slots, int32_t position, int32_t exclude,
                      const int32_t* members) {
  qsort(slots, kCandidateSlots, sizeof slots[0], cmp);
  for (int32_t slot = 0; slot < kCandidateSlots && slots[slot] != kEmptySlot; ++slot) {
    if (slots[slot] == exclude) continue;
    if (positionMatches(s, position, position, slots[slot], members)) return slot;
  }
  return -1;
}

// Fills positions [first, end) of the copies from the candidates, each the
// lowest-index reader that matches; no other choice is tried.
bool fillFromCandidates(const AttentionSearch& s, int32_t* slots, int32_t* members, int32_t first, int32_t end,
                        int32_t exclude) {
  for (int32_t p = first; p < end; ++p) {
    const int32_t slot = pickCandidate(s, slots, p, exclude, members);
    if (slot < 0) return false;
    members[p] = slots[slot];
    kavroTFLite_update_fuse_candidates(slots, slot, members[p], members, p + 1, s.instance);
  }
  return true;
}

// A segment whose first operator is found by position after `last` and whose
// other positions come from the candidates; the lists change only when the
// whole segment is found.
bool searchSegment(const AttentionSearch& s, int32_t* slots, int32_t* members, int32_t start, int32_t end,
                   int32_t last, int32_t segment) {
  for (int32_t x = last + 1; x <= last + kSegmentWindow && x < s.operator_count; ++x) {
    if (!positionMatches(s, start, segment, x, members)) continue;
    int32_t trial_slots[kCandidateSlots];
    int32_t trial_members[kAttentionMaxLength];
    memcpy(trial_slots, slots, sizeof trial_slots);
    memcpy(trial_members, members, sizeof trial_members);
    if (const kavro_next_operators* next = nextOperators(s.instance, x)) {
      for (int32_t e = 0; e < next->count && e < 3; ++e) addCandidate(trial_slots, next->ops[e]);
    }
    trial_members[start] = x;
    if (!fillFromCandidates(s, trial_slots, trial_members, start + 1, end, x)) continue;
    memcpy(slots, trial_slots, sizeof trial_slots);
    memcpy(members, trial_members, sizeof trial_members);
    return true;
  }
  return false;
}

bool producedInGroup(const AttentionSearch& s, const int32_t* members, int32_t t) {
  for (int32_t p = 0; p < s.pattern->length; ++p) {
    if (sameTensor(outputOf(s.operators, members[p], 0), t)) return true;
  }
  return false;
}

// The scale a scaling MUL hands the operator; a constant the operator cannot
// read is left to its create, which names it.
float scalingValue(const AttentionSearch& s, int32_t mul) {
  float value = 1.0f;
  return kavroTFLite_fusedParamValue(inputTensor(s, mul, 1), &value) ? value : 1.0f;
}

// The group becomes one operator that reads these tensors and nothing else:
// it must accept them, or the model would run unfused but fail fused. Each
// operand comes from outside the group, whose intermediate outputs are never
// written; the operator's own rules decide the rest.
bool attentionOperandsFit(const AttentionSearch& s, const int32_t* members) {
  const int32_t id = s.id;
  const AttentionPattern& p = *s.pattern;
  const int32_t* ops = members;
  int32_t member[8], input[8], index[8];
  kavroTFLite_fuseSelfAttentionOperandSources(id, member, input);
  index[1] = outputOf(s.operators, ops[p.length - 1], 0);
  for (int32_t i = 2; i < 8; ++i) index[i] = member[i] < 0 ? -1 : inputOf(s.operators, ops[member[i]], input[i]);
  const kavro_tensor* t[8] = {};
  for (int32_t i = 1; i < 8; ++i) {
    if (index[i] == -1) continue;
    t[i] = tensorAt(s.tensors, s.instance, index[i]);
    if (!t[i] || (i >= 2 && i <= 6 && producedInGroup(s, members, index[i]))) return false;
  }
  if (!t[1] || !t[2] || !t[3] || !t[4]) return false;
  // Head depths come from the key and value operands of the two products.
  const kavro_tensor* key = inputTensor(s, ops[p.scores], 1);
  const kavro_tensor* value = inputTensor(s, ops[p.values], 1);
  if (inputCount(s.operators, ops[p.scores]) != 2 || inputCount(s.operators, ops[p.values]) != 2) return false;
  if (!key || key->rank != 3 || !value || value->rank != 3) return false;
  // No instance: a refusal here is no error, the group just runs unfused.
  return kavroTFLite_selfAttentionCheckOperands(nullptr, t[1], t[2], t[3], t[4], t[5], t[6], t[7],
                                                scalingValue(s, ops[p.mul[0]]), scalingValue(s, ops[p.mul[1]]),
                                                key->shape[1], value->shape[2], id) == 0;
}

// Which of the group's entries (query 1, key 2, value 4) each member's
// output is computed from, following the members' reads from the entry
// members (the query's, the key's and, for ids 1 to 9, the value's first
// member). A group computes softmax(Q K^T) V only when the scores product
// reads a query-only operand first and a key-only operand second, and the
// value product reads the probabilities first and the value second;
// matching operator codes alone also take mirrored products.
bool attentionDataFlowFits(const AttentionSearch& s, const int32_t* members) {
  const AttentionPattern& p = *s.pattern;
  const int32_t L = p.length;
  int32_t from[kAttentionMaxLength] = {};
  from[0] = 1;
  from[p.starts[1]] = 2;
  if (s.id <= 9) from[p.starts[2]] = 4;
  const auto is_entry = [&](int32_t q) { return q == 0 || q == p.starts[1] || (s.id <= 9 && q == p.starts[2]); };
  // The member that writes tensor t, or -1.
  const auto producer = [&](int32_t t) {
    for (int32_t q = 0; q < L; ++q)
      if (sameTensor(outputOf(s.operators, members[q], 0), t)) return q;
    return -1;
  };
  for (int32_t round = 0; round < L; ++round) {
    for (int32_t q = 0; q < L; ++q) {
      if (is_entry(q)) continue;
      int32_t mask = 0;
      for (int32_t i = 0; i < inputCount(s.operators, members[q]); ++i) {
        const int32_t w = producer(inputOf(s.operators, members[q], i));
        if (w >= 0) mask |= from[w];
      }
      from[q] = mask;
    }
  }
  for (int32_t q = 0; q < L; ++q)
    if (from[q] == 0) return false;
  const auto operand_from = [&](int32_t position, int32_t input) {
    if (inputCount(s.operators, members[position]) <= input) return -1;
    const int32_t w = producer(inputOf(s.operators, members[position], input));
    return w < 0 ? 0 : from[w];
  };
  if (operand_from(p.scores, 0) != 1 || operand_from(p.scores, 1) != 2) return false;
  if (operand_from(p.values, 0) != 3) return false;
  return s.id > 9 || operand_from(p.values, 1) == 4;
}

// One id at operator k; true with `members` and `keep` filled when it matches.
bool matchAttention(const AttentionSearch& s, int32_t k, int32_t code, int32_t* members, int32_t* keep) {
  const AttentionPattern& p = *s.pattern;
  if (code != p.codes[0]) return false;
  // Position 0 is held to its operator's rule as well: a transposed first
  // product or an unscaled first MUL is not what the fused operator computes.
  for (int32_t i = 0; i < kAttentionMaxLength; ++i) members[i] = -1;
  members[0] = k;
  if (!kavroTFLite_operator_check(0, s.id, operatorAt(s.operators, k), s.tensors, s.instance, s.operator_codes))
    return false;
  int32_t slots[kCandidateSlots];
  for (int32_t i = 0; i < kCandidateSlots; ++i) slots[i] = kEmptySlot;
  if (const kavro_next_operators* next = nextOperators(s.instance, k)) {
    for (int32_t e = 0; e < next->count && e < 3; ++e) addCandidate(slots, next->ops[e]);
  }
  if (!fillFromCandidates(s, slots, members, 1, p.starts[1], -1)) return false;
  if (!searchSegment(s, slots, members, p.starts[1], p.starts[2], members[p.starts[1] - 1], 0)) return false;
  int32_t tail = p.starts[2];
  if (s.id == 6) {
    const int32_t shared = kavroTFLite_fuseSelfAttentionSearchSharedPreviousOutput(members, p.starts[2], s.operators,
                                                                                   s.operator_codes,
                                                                                   s.operator_count);
    if (shared != -1) {
      // The operator reads the value from this operator's input: only a
      // DEQUANTIZE of the int8 value has it there.
      if (kavroTFLite_operatorCodeAt(s.operators, s.operator_codes, shared) != kDequantize) return false;
      members[tail] = shared;
      ++tail;
    }
  }
  if (!searchSegment(s, slots, members, tail, p.length, members[p.starts[2] - 1], 1)) return false;
  // One operator at two positions is no group at all; the record step
  // refuses it with its own status, so it is not weighed here.
  bool repeated = false;
  for (int32_t i = 1; i < p.length; ++i) repeated = repeated || members[i] == members[i - 1];
  if (!repeated && (!attentionDataFlowFits(s, members) || !attentionOperandsFit(s, members))) return false;
  // Absorbed members' outputs are never written, so only members may read
  // them: wherever another reader sits (also right after the group, or
  // between members), the id fails, except for a DEQUANTIZE of id 6, which is
  // kept and computed as its own operator. The group's result is allocated;
  // it may be read only up to the operator after the group.
  const int32_t z = members[p.length - 1];
  for (int32_t i = 0; i < p.length; ++i) {
    keep[i] = 0;
    const int32_t m = members[i];
    const int32_t out = outputOf(s.operators, m, 0);
    const bool last = i == p.length - 1;
    const bool quantize = kavroTFLite_operatorCodeAt(s.operators, s.operator_codes, m) == kQuantize;
    const bool late = !quantize && z + 2 < s.operator_count && isLive(s.instance, z + 2, out);
    if (!late && (last || !readOutsideGroup(s.tensors, s.instance, s.operators, s.operator_count, members, s.pattern->length, out))) continue;
    if (!last && s.id == 6 && kavroTFLite_operatorCodeAt(s.operators, s.operator_codes, m) == kDequantize) {
      keep[i] = 1;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

int32_t kavroTFLite_fuseSelfAttentionOperator(kavro_fuse_info* record, kavro_tensor* tensors,
                                              kavro_instance* instance, int32_t k, int32_t operator_count,
                                              const kavro_operator_vector* operators,
                                              const kavro_operator_code_vector* operator_codes, int32_t code) {
  record->attention = 0;
  // A layer-norm group found at this operator owns the record's member list.
  if (record->layer_norm != 0) return 0;
  for (int32_t id = 1; id <= 13; ++id) {
    AttentionSearch s{tensors, instance, operator_count, operators, operator_codes, id, attentionPattern(id)};
    int32_t members[kAttentionMaxLength];
    int32_t keep[kAttentionMaxLength];
    if (!matchAttention(s, k, code, members, keep)) continue;
    record->attention = static_cast<int8_t>(id);
    record->count = s.pattern->length;
    for (int32_t p = 0; p < s.pattern->length; ++p) {
      record->ops[p] = members[p];
      record->keep_inputs[p] = keep[p];
      if (p > 0 && members[p] == members[p - 1]) {
        kavroTFLite_setError(instance, "invalid attention fused id");
        return KAVRO_TFLITE_STATUS_OTHER_ERROR;
      }
    }
    return 0;
  }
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

bool kavroTFLite_fuseIsKeptAttentionMember(const kavro_fuse_info* record, int32_t k) {
  if (record->attention <= 0 || record->count < 1 || record->count > KAVRO_FUSE_MAX_MEMBERS) return false;
  for (int32_t j = 0; j < record->count - 1; ++j) {
    if (record->ops[j] == k && record->keep_inputs[j] == 1) return true;
  }
  return false;
}

int32_t kavroTFLite_fuseIsAllocateOutputTensors(uint8_t* allocate_own, uint8_t* allocate_next,
                                                const kavro_fuse_info* record, int32_t code, int32_t k) {
  const bool group_bounds = record->count >= 1 && record->count <= KAVRO_FUSE_MAX_MEMBERS;
  const bool last_member = group_bounds && k == record->ops[record->count - 1];
  // A fused result gets its buffer once, from the operator that writes it;
  // absorbed intermediates get none.
  if (record->layer_norm > 0 || record->attention > 0) {
    if (last_member || kavroTFLite_fuseIsKeptAttentionMember(record, k)) *allocate_own = 1;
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
