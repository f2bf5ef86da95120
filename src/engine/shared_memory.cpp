// Size of the shared scratch: the largest need of any one operator, since
// operators run one after the other and reuse the same area.
#include "engine/dispatch.h"

int32_t kavroTFLite_getSharedMemoryUsage(uint64_t* bytes, kavro_instance* instance, const tflite::Model* model,
                                         kavro_tensor* tensors, int32_t /*environment*/) {
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(model);
  if (!sg) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  const kavro_operator_vector* ops = sg->operators();
  const int32_t n = ops ? static_cast<int32_t>(ops->size()) : 0;
  uint64_t largest = 0;
  for (int32_t k = 0; k < n && k < instance->operator_count; ++k) {
    const int32_t code = kavroTFLite_operatorCodeAt(ops, model->operator_codes(), k);
    const int32_t dispatch = kavroTFLite_fusedOpcodeConvert(code, k, instance->fuse_info[k]);
    const kavro_dispatch_row* row = kavroTFLite_dispatchRow(dispatch);
    if (dispatch == KAVRO_OPCODE_FUSED_MEMBER || !row || !row->shared_size) continue;
    const tflite::Operator* op = ops->Get(static_cast<uint32_t>(k));
    kavro_row_call call{};
    call.instance = instance;
    call.tensors = tensors;
    call.model = model;
    call.op = op;
    call.inputs = op->inputs();
    call.outputs = op->outputs();
    call.k = k;
    call.pass = EACH_LAYERS_CREATE;
    call.builtin_code = code;
    call.dispatch_code = dispatch;
    call.fuse = &instance->fuse_info[k];
    call.local_data = &instance->local_data[k];
    call.local_data_size = &instance->local_data_size[k];
    call.process_info = &instance->process_info[k];
    const uint64_t size = row->shared_size(&call);
    if (call.size_status) {
      kavroTFLite_setErrorDetailWithOpcode(instance, k, code);
      return call.size_status;
    }
    if (size > largest) largest = size;
  }
  // Rounding up must not wrap for a size near the top of the range.
  if (largest > UINT64_MAX - 63) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  *bytes = (largest + 63) & ~static_cast<uint64_t>(63);
  return 0;
}

int32_t kavroTFLite_setReorderWorkToSubCore(kavro_instance* /*instance*/) { return 0; }
