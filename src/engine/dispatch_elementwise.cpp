// Dispatch rows of the element-wise, activation and reduction operators.
#include <string.h>

#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/flex_relu6.h"

namespace {

constexpr char kFlexRelu6[] = "FlexRelu6";

// Only the custom operator this runtime implements passes, checked in every
// pass so a model holding another one fails at its first allocation.
int32_t check_custom_code(kavro_row_call* c) {
  const tflite::OperatorCode* entry = c->model->operator_codes()->Get(c->op->opcode_index());
  const flatbuffers::String* custom = entry->custom_code();
  if (!custom) {
    kavroTFLite_setError(c->instance, "%s", KAVRO_TEXT_CUSTOM_CODE_NOT_SET);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  }
  if (custom->size() != sizeof kFlexRelu6 - 1 || memcmp(custom->data(), kFlexRelu6, custom->size()) != 0) {
    kavroTFLite_setError(c->instance, KAVRO_TEXT_CUSTOM_CODE_NOT_SUPPORTED, custom->c_str());
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  }
  return 0;
}

int32_t row_custom(kavro_row_call* c) {
  if (int32_t s = check_custom_code(c)) return s;
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  if (c->pass != EACH_LAYERS_UPDATE_TENSOR && c->pass != EACH_LAYERS_PREDICT) return 0;
  if (!out || !in) {
    kavroTFLite_setError(c->instance, "%s", "operator needs an input and an output");
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_flexRelu6LayerUpdateTensor(c->instance, out, in);
  return kavroTFLite_flexRelu6Layer(c->instance, out, in);
}

}  // namespace

const kavro_row_entry kavro_rows_elementwise[] = {
    {static_cast<int32_t>(tflite::BuiltinOperator::CUSTOM), {row_custom, nullptr, 0}},
    {-1, {nullptr, nullptr, 0}},
};
