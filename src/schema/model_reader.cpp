#include "schema/model_reader.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "kavro_tflite.h"

namespace {

struct Check {
  char* detail;
  size_t detail_size;
};

int32_t fail(const Check& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t fail(const Check& c, const char* format, ...) {
  if (c.detail && c.detail_size) {
    va_list args;
    va_start(args, format);
    vsnprintf(c.detail, c.detail_size, format, args);
    va_end(args);
  }
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// Whether input `position` of an operator with builtin code `builtin` may be
// absent (-1). The operators the runtime serves list their optional inputs;
// an operator it does not serve keeps the format's general permission, since
// allocation refuses it anyway.
bool input_may_be_absent(int32_t builtin, uint32_t position) {
  using B = tflite::BuiltinOperator;
  switch (static_cast<B>(builtin)) {
    case B::CONV_2D:
    case B::DEPTHWISE_CONV_2D:
    case B::FULLY_CONNECTED:
      return position == 2;  // bias
    case B::TRANSPOSE_CONV:
      return position == 3;  // bias
    case B::RESHAPE:
      return position == 1;  // shape tensor; the options hold it instead
    case B::PADV2:
      return position == 2;  // constant value; 0 or the zero point instead
    case B::UNIDIRECTIONAL_SEQUENCE_LSTM:
      // Input gate, peepholes, projection and layer-norm coefficients.
      return position == 1 || position == 5 || (position >= 9 && position <= 12) || position == 16 ||
             position == 17 || position >= 20;
    case B::BIDIRECTIONAL_SEQUENCE_LSTM:
      // The same per direction (forward 1 to 17, backward 18 to 34), and the
      // auxiliary input with its weights.
      return position == 1 || position == 5 || (position >= 9 && position <= 12) ||
             (position >= 16 && position <= 18) || position == 22 || (position >= 26 && position <= 29) ||
             position == 33 || position == 34 || position >= 39;
    case B::ADD: case B::AVERAGE_POOL_2D: case B::CONCATENATION: case B::DEPTH_TO_SPACE: case B::DEQUANTIZE:
    case B::FLOOR: case B::LOGISTIC: case B::MAX_POOL_2D: case B::MUL: case B::RELU: case B::RESIZE_BILINEAR:
    case B::SOFTMAX: case B::PAD: case B::GATHER: case B::BATCH_TO_SPACE_ND: case B::SPACE_TO_BATCH_ND:
    case B::TRANSPOSE: case B::MEAN: case B::SUB: case B::DIV: case B::STRIDED_SLICE: case B::EXP:
    case B::TOPK_V2: case B::SPLIT: case B::CAST: case B::PRELU: case B::MAXIMUM: case B::ARG_MAX:
    case B::MINIMUM: case B::LESS: case B::GREATER: case B::SELECT: case B::SLICE: case B::SIN:
    case B::EXPAND_DIMS: case B::EQUAL: case B::SUM: case B::SQRT: case B::RSQRT: case B::SHAPE: case B::POW:
    case B::PACK: case B::RESIZE_NEAREST_NEIGHBOR: case B::LEAKY_RELU: case B::SQUARED_DIFFERENCE: case B::ABS:
    case B::SPLIT_V: case B::GATHER_ND: case B::COS: case B::QUANTIZE: case B::NON_MAX_SUPPRESSION_V5:
    case B::SELECT_V2: case B::BATCH_MATMUL: case B::CUMSUM: case B::BROADCAST_TO: case B::GELU:
      return false;
    default:
      return true;
  }
}

bool valid_tensor_index(int32_t index, uint32_t tensor_count) {
  return index >= 0 && static_cast<uint32_t>(index) < tensor_count;
}

// Index vectors of operators and of the subgraph. Only operator inputs may
// name the absent tensor (-1).
int32_t check_indices(const Check& c, const flatbuffers::Vector<int32_t>* v, uint32_t tensor_count,
                      bool optional_allowed, const char* what, int32_t op) {
  if (!v) return 0;
  for (uint32_t i = 0; i < v->size(); ++i) {
    const int32_t t = v->Get(i);
    if (t == -1 && optional_allowed) continue;
    if (!valid_tensor_index(t, tensor_count)) {
      if (op >= 0) return fail(c, "model: operator %d %s %u names tensor %d of %u", op, what, i, t, tensor_count);
      return fail(c, "model: subgraph %s %u names tensor %d of %u", what, i, t, tensor_count);
    }
  }
  return 0;
}

int32_t check_tensor(const Check& c, size_t size, const tflite::Model* root,
                     const tflite::Tensor* t, uint32_t index) {
  if (!t) return fail(c, "model: tensor %u is missing", index);
  uint64_t count = 1;
  const auto* shape = t->shape();
  const uint32_t rank = shape ? shape->size() : 0;
  for (uint32_t d = 0; d < rank; ++d) {
    const int32_t dim = shape->Get(d);
    if (dim < 0) return fail(c, "model: tensor %u has a negative dimension", index);
    count *= static_cast<uint64_t>(dim);
    // Anything past 2^40 elements is no tensor this runtime can hold; stopping
    // here also keeps the product from overflowing.
    if (count > (1ull << 40)) return fail(c, "model: tensor %u has too many elements", index);
  }
  // Sparse constants hold fewer values than their shape in a layout the
  // runtime does not read; say so rather than report a short constant.
  if (t->sparsity()) return fail(c, "model: tensor %u is sparse; sparse tensors are not supported", index);
  const auto* buffers = root->buffers();
  const uint32_t buffer = t->buffer();
  if (buffer != 0 || buffers) {
    if (!buffers || buffer >= buffers->size())
      return fail(c, "model: tensor %u names buffer %u, the model has %u", index, buffer,
                  buffers ? buffers->size() : 0);
    const auto* b = buffers->Get(buffer);
    // A buffer placed by offset names data even when its size is 0, and the
    // loader then reads the shape's bytes from there: its size must cover the
    // shape as much as an inline vector's length must.
    bool located = false;
    uint64_t length = 0;
    if (b && b->offset() > 1) {
      if (b->offset() > size || b->size() > size - b->offset())
        return fail(c, "model: buffer %u lies outside the model", buffer);
      located = true;
      length = b->size();
    } else if (b && b->data() && b->data()->size() > 0) {
      located = true;
      length = b->data()->size();
    }
    const int32_t unit = kavroTFLite_tensorTypeSize(static_cast<int32_t>(t->type()));
    if (located && unit > 0) {
      // INT4 data is packed two to a byte.
      const uint64_t need = t->type() == tflite::TensorType::INT4 ? (count + 1) / 2 : count * static_cast<uint64_t>(unit);
      if (length < need)
        return fail(c, "model: tensor %u has %llu bytes of data, its shape needs %llu", index,
                    static_cast<unsigned long long>(length), static_cast<unsigned long long>(need));
    }
  }
  if (const auto* q = t->quantization()) {
    // The verifier checks a vector's length field, not the alignment of its
    // 8-byte elements; zero points are read as int64 in place.
    if (q->zero_point() && q->zero_point()->size() &&
        reinterpret_cast<uintptr_t>(q->zero_point()->data()) % alignof(int64_t) != 0)
      return fail(c, "model: tensor %u has misaligned zero points", index);
    // The entry count is the first non-empty of scale, zero point, min, max;
    // vectors of differing lengths are the loader's to report, with its texts.
    uint32_t count = q->scale() ? q->scale()->size() : 0;
    if (count == 0 && q->zero_point()) count = q->zero_point()->size();
    if (count == 0 && q->min()) count = q->min()->size();
    if (count == 0 && q->max()) count = q->max()->size();
    if (count > 1) {
      const int32_t qd = q->quantized_dimension();
      if (qd < 0 || static_cast<uint32_t>(qd) >= rank)
        return fail(c, "model: tensor %u quantizes along dimension %d of a rank %u shape", index, qd, rank);
      if (static_cast<int64_t>(count) != shape->Get(qd))
        return fail(c, "model: tensor %u has %u quantization entries for %d channels", index, count, shape->Get(qd));
    }
  }
  return 0;
}

}  // namespace

int32_t kavroTFLite_verifyModel(const uint8_t* model, size_t size, char* detail, size_t detail_size) {
  const Check c{detail, detail_size};
  if (!model || size < 8) return fail(c, "model: too short to be a model");
  if (memcmp(model + 4, "TFL3", 4) != 0) return fail(c, "model: file identifier is not TFL3");
  // FlatBuffers cannot address more than 2 GiB; data of larger models lies
  // after the FlatBuffer and is bounded separately.
  const size_t fb_size = size < FLATBUFFERS_MAX_BUFFER_SIZE ? size : FLATBUFFERS_MAX_BUFFER_SIZE - 1;
  flatbuffers::Verifier verifier(model, fb_size, /*max_depth=*/64, /*max_tables=*/10000000);
  if (!tflite::VerifyModelBuffer(verifier)) return fail(c, "model: the FlatBuffer structure is invalid");

  const tflite::Model* root = tflite::GetModel(model);
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(root);
  if (!sg) return fail(c, "model: subgraph 0 is missing");
  const auto* tensors = sg->tensors();
  const uint32_t tensor_count = tensors ? tensors->size() : 0;
  if (tensor_count > 0x7fffffffu) return fail(c, "model: too many tensors");
  for (uint32_t i = 0; i < tensor_count; ++i) {
    if (int32_t s = check_tensor(c, size, root, tensors->Get(i), i)) return s;
  }
  if (int32_t s = check_indices(c, sg->inputs(), tensor_count, false, "input", -1)) return s;
  if (int32_t s = check_indices(c, sg->outputs(), tensor_count, false, "output", -1)) return s;

  const auto* codes = root->operator_codes();
  const uint32_t code_count = codes ? codes->size() : 0;
  for (uint32_t i = 0; i < code_count; ++i) {
    const tflite::OperatorCode* code = codes->Get(i);
    if (!code) return fail(c, "model: operator code %u is missing", i);
    const int32_t builtin = kavroTFLite_operatorCodeBuiltin(code);
    // The runtime's own fused-group codes never come from a model.
    if (builtin >= 253 && builtin <= 255) return fail(c, "model: operator code %u uses reserved code %d", i, builtin);
  }
  if (const auto* ops = sg->operators()) {
    // Buffers are given per producing operator, so a tensor written twice
    // would own two of them.
    std::vector<uint8_t> written(tensor_count, 0);
    for (uint32_t k = 0; k < ops->size(); ++k) {
      const tflite::Operator* op = ops->Get(k);
      if (!op) return fail(c, "model: operator %u is missing", k);
      if (op->opcode_index() >= code_count)
        return fail(c, "model: operator %u names operator code %u of %u", k, op->opcode_index(), code_count);
      const int32_t kk = static_cast<int32_t>(k);
      if (int32_t s = check_indices(c, op->inputs(), tensor_count, true, "input", kk)) return s;
      const int32_t builtin = kavroTFLite_operatorCodeBuiltin(codes->Get(op->opcode_index()));
      for (uint32_t i = 0; op->inputs() && i < op->inputs()->size(); ++i) {
        if (op->inputs()->Get(i) == -1 && !input_may_be_absent(builtin, i))
          return fail(c, "model: operator %u (%s) input %u is absent, and the operator needs it", k,
                      kavroTFLite_builtinOperatorName(builtin), i);
      }
      if (int32_t s = check_indices(c, op->outputs(), tensor_count, false, "output", kk)) return s;
      if (int32_t s = check_indices(c, op->intermediates(), tensor_count, true, "intermediate", kk)) return s;
      for (uint32_t o = 0; op->outputs() && o < op->outputs()->size(); ++o) {
        const int32_t t = op->outputs()->Get(o);
        if (t < 0) continue;
        if (written[static_cast<uint32_t>(t)]) return fail(c, "model: tensor %d is written by two operators", t);
        written[static_cast<uint32_t>(t)] = 1;
      }
    }
  }
  return 0;
}

const tflite::Model* kavroTFLite_modelRoot(const uint8_t* model) { return tflite::GetModel(model); }

const tflite::SubGraph* kavroTFLite_modelSubgraph0(const tflite::Model* model) {
  if (!model || !model->subgraphs() || model->subgraphs()->size() < 1) return nullptr;
  return model->subgraphs()->Get(0);
}

int32_t kavroTFLite_operatorCodeBuiltin(const tflite::OperatorCode* code) {
  if (!code) return 0;
  if (flatbuffers::IsFieldPresent(code, tflite::OperatorCode::VT_BUILTIN_CODE)) return static_cast<int32_t>(code->builtin_code());
  if (flatbuffers::IsFieldPresent(code, tflite::OperatorCode::VT_DEPRECATED_BUILTIN_CODE))
    return static_cast<int32_t>(code->deprecated_builtin_code());
  return 0;
}

int32_t kavroTFLite_operatorBuiltinCode(const tflite::Model* model, const tflite::Operator* op) {
  return kavroTFLite_operatorCodeBuiltin(model->operator_codes()->Get(op->opcode_index()));
}

const char* kavroTFLite_builtinOperatorName(int32_t code) {
  return tflite::EnumNameBuiltinOperator(static_cast<tflite::BuiltinOperator>(code));
}

int32_t kavroTFLite_tensorTypeSize(int32_t type) {
  using T = tflite::TensorType;
  switch (static_cast<T>(type)) {
    case T::FLOAT32: case T::INT32: case T::UINT32: return 4;
    case T::FLOAT16: case T::INT16: case T::UINT16: case T::BFLOAT16: return 2;
    case T::UINT8: case T::INT8: case T::BOOL: case T::INT4: return 1;
    case T::INT64: case T::UINT64: case T::FLOAT64: case T::COMPLEX64: return 8;
    case T::COMPLEX128: return 16;
    default: return 0;
  }
}

const uint8_t* kavroTFLite_bufferData(const uint8_t* model, size_t model_size, const tflite::Model* root,
                                      uint32_t index, uint64_t* length) {
  *length = 0;
  const auto* buffers = root->buffers();
  if (!buffers || index >= buffers->size()) return nullptr;
  const tflite::Buffer* b = buffers->Get(index);
  if (!b) return nullptr;
  if (b->offset() > 1) {
    // Offset 1 is the converter's placeholder for "not yet placed".
    if (b->offset() > model_size || b->size() > model_size - b->offset()) return nullptr;
    *length = b->size();
    return model + b->offset();
  }
  if (!b->data() || b->data()->size() == 0) return nullptr;
  *length = b->data()->size();
  return b->data()->data();
}
