// The order the engine relies on: operators run in model order, so every
// tensor an operator reads must hold data by then (a graph input, constant
// data, a state tensor, or an earlier operator's output), and every tensor
// an operator writes must be written by it alone. A graph that breaks this
// would read bytes nobody wrote, or let two writers (or a reader and its own
// writer) share one planned buffer.
#include <string.h>

#include "core/kavro_error_texts.h"
#include "engine/engine.h"

namespace {

enum : uint8_t { kUnwritten = 0, kGiven = 1, kWritten = 2, kState = 3, kConstant = 4 };

int32_t refuse(kavro_instance* instance, const char* text, int32_t k, int32_t t) {
  kavroTFLite_setError(instance, text, k, t);
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

bool in_range(int32_t t, int32_t count) { return t >= 0 && t < count; }

// A tensor of no elements has nothing to be written.
bool has_no_elements(const tflite::Tensor* tensor) {
  const auto* shape = tensor->shape();
  for (uint32_t d = 0; shape && d < shape->size(); ++d) {
    if (shape->Get(d) == 0) return true;
  }
  return false;
}

}  // namespace

int32_t kavroTFLite_checkGraphOrder(kavro_instance* instance) {
  const uint8_t* model = instance->model;
  const tflite::Model* root = kavroTFLite_modelRoot(model);
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(root);
  if (!sg || !sg->tensors() || !sg->operators()) return 0;  // the loader refuses these with its own text
  const int32_t count = static_cast<int32_t>(sg->tensors()->size());
  uint8_t* state = static_cast<uint8_t*>(kavroTFLite_malloc(instance, count > 0 ? static_cast<size_t>(count) : 1));
  if (!state) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  memset(state, kUnwritten, count > 0 ? static_cast<size_t>(count) : 1);
  for (int32_t t = 0; t < count; ++t) {
    const tflite::Tensor* tensor = sg->tensors()->Get(static_cast<uint32_t>(t));
    uint64_t length = 0;
    const bool constant =
        kavroTFLite_bufferData(model, instance->model_size, root, tensor->buffer(), &length) != nullptr;
    // Constant data lives in the model (memory mode 1): nothing may write it,
    // not even an operator that updates a variable.
    if (constant) state[t] = kConstant;
    else if (tensor->is_variable()) state[t] = kGiven;
  }
  if (const auto* inputs = sg->inputs()) {
    for (uint32_t i = 0; i < inputs->size(); ++i) {
      if (in_range(inputs->Get(i), count) && state[inputs->Get(i)] != kConstant) state[inputs->Get(i)] = kGiven;
    }
  }

  int32_t status = 0;
  const auto* ops = sg->operators();
  // State tensors of the sequence LSTMs: no operator writes them and the
  // operator resets them itself, whether or not the model marks them as
  // variables.
  for (uint32_t k = 0; k < ops->size(); ++k) {
    const tflite::Operator* op = ops->Get(k);
    const int32_t code = kavroTFLite_operatorBuiltinCode(root, op);
    int32_t first = -1, last = -1;
    if (code == static_cast<int32_t>(tflite::BuiltinOperator::UNIDIRECTIONAL_SEQUENCE_LSTM)) first = 18, last = 19;
    if (code == static_cast<int32_t>(tflite::BuiltinOperator::BIDIRECTIONAL_SEQUENCE_LSTM)) first = 35, last = 38;
    const uint32_t inputs = op->inputs() ? op->inputs()->size() : 0;
    for (int32_t i = first; i >= 0 && i <= last && static_cast<uint32_t>(i) < inputs; ++i) {
      const int32_t t = op->inputs()->Get(static_cast<uint32_t>(i));
      if (in_range(t, count) && state[t] == kUnwritten) state[t] = kState;
    }
  }
  for (uint32_t k = 0; k < ops->size() && status == 0; ++k) {
    const tflite::Operator* op = ops->Get(k);
    const int32_t ki = static_cast<int32_t>(k);
    const auto* ins = op->inputs();
    const auto* outs = op->outputs();
    for (uint32_t j = 0; outs && j < outs->size() && status == 0; ++j) {
      const int32_t t = outs->Get(j);
      for (uint32_t i = 0; ins && i < ins->size(); ++i) {
        if (ins->Get(i) == t) {
          status = refuse(instance, "operator %d reads its own output tensor %d", ki, t);
          break;
        }
      }
    }
    for (uint32_t i = 0; ins && i < ins->size() && status == 0; ++i) {
      const int32_t t = ins->Get(i);
      if (in_range(t, count) && state[t] == kUnwritten &&
          !has_no_elements(sg->tensors()->Get(static_cast<uint32_t>(t))))
        status = refuse(instance, "operator %d reads tensor %d before any operator writes it", ki, t);
    }
    for (uint32_t j = 0; outs && j < outs->size() && status == 0; ++j) {
      const int32_t t = outs->Get(j);
      if (!in_range(t, count)) continue;
      const tflite::Tensor* tensor = sg->tensors()->Get(static_cast<uint32_t>(t));
      // A state tensor may be written once by the operator that updates it;
      // graph inputs, constants and other operators' outputs may not.
      if (state[t] == kWritten || state[t] == kState || state[t] == kConstant ||
          (state[t] == kGiven && !tensor->is_variable()))
        status = refuse(instance, "operator %d writes tensor %d, which already holds data", ki, t);
      else
        state[t] = kWritten;
    }
  }
  kavroTFLite_free(instance, state);
  return status;
}
