// Exported entry points of the runtime core.
#include "core/kavro_tflite_internal.h"

#include <string.h>

#include "core/kavro_blas.h"
#include "core/simd_common.h"
#include "core/tensor.h"
#include "schema/model_reader.h"

namespace {

// Bounds the device index in the name, extra info and selection calls.
// kavroTFLiteGetSelectedDeviceIndexes writes its one index as a constant, so a larger count needs
// a change there too.
constexpr int32_t kDeviceCount = 1;

// Dereferences the instance at once, so callers test it for null first. The result can be null,
// which callers turn into KAVRO_TFLITE_STATUS_INVALID_MODEL.
const tflite::SubGraph* subgraph0(const kavro_instance* instance) {
  return kavroTFLite_modelSubgraph0(kavroTFLite_modelRoot(instance->model));
}

// Index vectors read again from the model on every call, as the queries are
// defined to; the model was verified at create.
int32_t vector_entry(const flatbuffers::Vector<int32_t>* v, int32_t* out, int32_t position) {
  // An absent vector is a fault of the model. An empty one is not: there, every position is out of
  // range instead.
  if (!v) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  // The sign is tested before the cast, so the unsigned comparison sees only non-negative
  // positions. With two entries, 0 and 1 pass while -1 and 2 are refused, and *out stays as it
  // was.
  if (position < 0 || static_cast<uint32_t>(position) >= v->size()) return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  *out = v->Get(static_cast<uint32_t>(position));
  return 0;
}

// Tells an absent vector from an empty one: the first is an error, the second succeeds with a
// length of 0. The out pointer isn't tested here; callers have done so.
int32_t vector_length(const flatbuffers::Vector<int32_t>* v, int32_t* out) {
  if (!v) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  *out = static_cast<int32_t>(v->size());
  return 0;
}

// Common checks of the tensor queries.
int32_t tensor_query(kavro_instance* instance, const void* out, int32_t index, kavro_tensor** tensor) {
  // The out pointer is only compared with null, never written, which is why it is a const void*:
  // queries with int32_t, float, int8_t and int64_t results all pass through here.
  if (!instance || !out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // Checked against the instance's own tensor table and not against the model, because the pointer
  // handed back points into that table.
  if (index < 0 || index >= instance->tensor_count) return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  *tensor = &instance->tensors[index];
  return 0;
}

// The node counterpart of tensor_query, with the difference that nodes are looked up in the model
// itself. Callers may use *op only after a return of 0.
int32_t node_query(kavro_instance* instance, const void* out, int32_t node, const tflite::Operator** op) {
  if (!instance || !out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const tflite::SubGraph* sg = subgraph0(instance);
  if (!sg || !sg->operators()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  if (node < 0 || static_cast<uint32_t>(node) >= sg->operators()->size()) return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  *op = sg->operators()->Get(static_cast<uint32_t>(node));
  // On this path *op has been written but may be null; the status is what keeps callers from
  // dereferencing it.
  return *op ? 0 : KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

}  // namespace

extern "C" {

// ---- Lifecycle --------------------------------------------------------------

KAVRO_TFLITE_API int32_t kavroTFLiteCreate(kavro_instance** instance, const void* model, size_t model_size,
                                           kavro_malloc_func malloc_func, kavro_memcpy_func memcpy_func,
                                           kavro_free_func free_func, void* user_data, int32_t environment,
                                           int32_t memory_mode, uint32_t flags) {
  return kavroTFLiteCreateInternal(instance, model, model_size, malloc_func, memcpy_func, free_func, user_data,
                                   environment, memory_mode, flags);
}

// Takes no instance, so the reason can be asked for when a failed create left the caller without
// one.
KAVRO_TFLITE_API int32_t kavroTFLiteGetCreateErrorDetail(const char** detail_out) {
  if (!detail_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *detail_out = kavroTFLite_createErrorDetail();
  return 0;
}

#if !defined(_WIN32)
KAVRO_TFLITE_API int32_t kavroTFLiteSetMemoryAllocator(kavro_instance* instance, kavro_malloc_func malloc_func,
                                                       kavro_memcpy_func memcpy_func, kavro_free_func free_func,
                                                       void* user_data) {
  // A null user_data is refused, while each of the three hooks may be null.
  if (!instance || !user_data) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // Every created instance holds its tables through the create-time hooks; a
  // new free hook would be handed memory it never allocated.
  if (instance->tensors || instance->error_detail || instance->local_data) {
    kavroTFLite_setError(instance, "%s", "the allocator can't change while the instance holds memory");
    return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
  }
  // Each hook falls back to its default separately. A caller that passes its own malloc but a null
  // free gets the default free paired with it, so the two should be replaced together.
  instance->malloc_func = malloc_func ? malloc_func : kavroTFLite_DefaultMalloc;
  instance->memcpy_func = memcpy_func ? memcpy_func : kavroTFLite_DefaultMemcpy;
  instance->free_func = free_func ? free_func : kavroTFLite_DefaultFree;
  instance->user_data = user_data;
  return 0;
}
#endif

// ---- Inputs and outputs -------------------------------------------------------

KAVRO_TFLITE_API int32_t kavroTFLiteGetNumberOfInputs(kavro_instance* instance, int32_t* count_out) {
  if (!instance || !count_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const tflite::SubGraph* sg = subgraph0(instance);
  // A model whose input list is absent gives KAVRO_TFLITE_STATUS_INVALID_MODEL; an empty list
  // succeeds with 0.
  return sg ? vector_length(sg->inputs(), count_out) : KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetInputTensorIndex(kavro_instance* instance, int32_t* index_out,
                                                        int32_t input_number) {
  if (!instance || !index_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const tflite::SubGraph* sg = subgraph0(instance);
  if (!sg || !sg->tensors()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  // Translates a position in the input list to an index in the tensor table. With an input list of
  // {7, 2}, input 1 is tensor 2, and 2 is the index the tensor queries expect.
  return vector_entry(sg->inputs(), index_out, input_number);
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetNumberOfOutputs(kavro_instance* instance, int32_t* count_out) {
  if (!instance || !count_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const tflite::SubGraph* sg = subgraph0(instance);
  return sg ? vector_length(sg->outputs(), count_out) : KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetOutputTensorIndex(kavro_instance* instance, int32_t* index_out,
                                                         int32_t output_number) {
  if (!instance || !index_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const tflite::SubGraph* sg = subgraph0(instance);
  return sg ? vector_entry(sg->outputs(), index_out, output_number) : KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// All checks come before the first write to the tensor, so a refused call leaves its shape as it
// was. A successful one marks the tensors as not allocated, and buffers sized for the old shape no
// longer count as valid.
KAVRO_TFLITE_API int32_t kavroTFLiteResizeInputTensor(kavro_instance* instance, int32_t input_number,
                                                      const int32_t* shape, uint32_t rank) {
  if (!instance || !shape) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // A rank of 0 passes: the loops below do nothing, the element count stays 1 and the tensor
  // becomes a scalar. The shape pointer must be non-null even then.
  if (rank > 4) return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  int32_t index = 0;
  if (int32_t s = kavroTFLiteGetInputTensorIndex(instance, &index, input_number)) return s;
  // A shape the runtime can't index with 32-bit counts is refused before it
  // reaches shape inference.
  int64_t count = 1;
  // Testing the limit after each factor also keeps the 64-bit product from overflowing, since both
  // factors are then below 2^31. For 65536x65536 the count reaches 4294967296 at the second size
  // and the call is refused.
  for (uint32_t d = 0; d < rank; ++d) {
    // Neither 0 nor the -1 of a dynamic dimension is accepted: a resize has to name concrete
    // sizes.
    if (shape[d] < 1) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
    count *= shape[d];
    if (count > INT32_MAX) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  kavro_tensor* t = &instance->tensors[index];
  // An input that holds the model's constant data keeps the element count of
  // that data: every operator reading it reads that many elements.
  if (t->data_in_model && count != kavroTFLite_getTensorLength(t)) {
    // Only the number of elements is compared, so constant data of 6 elements may change from 2x3
    // to 3x2 or to 6, but not to 2x4. The casts make the arguments match %lld where int64_t is a
    // long.
    kavroTFLite_setError(instance, "input %d holds constant data of %lld elements; it can't be resized to %lld",
                         input_number, static_cast<long long>(kavroTFLite_getTensorLength(t)),
                         static_cast<long long>(count));
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  // The narrowing is exact because the rank is at most 4 here. Shape entries past the new rank
  // keep old values, so readers must stop at the rank.
  t->rank = static_cast<int8_t>(rank);
  for (uint32_t d = 0; d < rank; ++d) t->shape[d] = shape[d];
  // Clearing this also lets kavroTFLiteSetProfileMode succeed again, since that call is refused
  // while the flag is set.
  instance->tensors_allocated = 0;
  instance->context_restored = 0;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteSetInputTensorDataFormat(kavro_instance* instance, int32_t /*input_number*/,
                                                             int32_t format) {
  // The cast turns a negative format into a large unsigned value, so one comparison leaves only 0
  // and 1. Those are refused as well, just below, so no call changes a layout.
  if (!instance || static_cast<uint32_t>(format) >= 2) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // Only an environment this build does not offer lays tensors out channel-first.
  return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
}

// ---- Tensors ---------------------------------------------------------------------

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorCount(kavro_instance* instance, int32_t* count_out) {
  if (!instance || !count_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *count_out = instance->tensor_count;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorDimension(kavro_instance* instance, int32_t* rank_out, int32_t index) {
  kavro_tensor* t = nullptr;
  // The pointer stays null unless tensor_query returns 0, so this early return has to come before
  // the first use of t. The other tensor queries follow the same pattern.
  if (int32_t s = tensor_query(instance, rank_out, index, &t)) return s;
  *rank_out = t->rank;
  return 0;
}

// The caller's array must hold as many entries as kavroTFLiteGetTensorDimension reports; its size
// isn't passed and can't be checked. The sizes are the current ones, including those set by
// kavroTFLiteResizeInputTensor.
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorShape(kavro_instance* instance, int32_t* shape_out, int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, shape_out, index, &t)) return s;
  for (int32_t d = 0; d < t->rank; ++d) shape_out[d] = t->shape[d];
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorShapeSignature(kavro_instance* instance, int32_t* shape_out,
                                                            int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, shape_out, index, &t)) return s;
  // A signature marks dynamic dimensions with -1 where the shape has a concrete size: shape
  // 1x224x224x3 may have the signature -1x224x224x3. Without a signature the shape itself is the
  // answer, so callers need no special case.
  const int32_t* source = t->has_shape_signature ? t->shape_signature : t->shape;
  for (int32_t d = 0; d < t->rank; ++d) shape_out[d] = source[d];
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorType(kavro_instance* instance, int8_t* type_out, int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, type_out, index, &t)) return s;
  *type_out = t->type;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorDataFormat(kavro_instance* instance, int32_t* format_out,
                                                        int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, format_out, index, &t)) return s;
  *format_out = t->data_format;
  return 0;
}

// The name is read from the model, not from the instance's tensor table, so this call does its own
// range check instead of using tensor_query. The string belongs to the model's memory: it must not
// be freed and lasts only as long as that memory. A tensor without a name succeeds with null.
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorName(kavro_instance* instance, const char** name_out, int32_t index) {
  if (!instance || !name_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const tflite::SubGraph* sg = subgraph0(instance);
  if (!sg || !sg->tensors()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  if (index < 0 || static_cast<uint32_t>(index) >= sg->tensors()->size()) return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  const tflite::Tensor* t = sg->tensors()->Get(static_cast<uint32_t>(index));
  if (!t) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  *name_out = t->name() ? t->name()->c_str() : nullptr;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorFlag(kavro_instance* instance, int32_t* flag_out, int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, flag_out, index, &t)) return s;
  *flag_out = t->is_virtual ? 1 : 0;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorOffset(kavro_instance* instance, int32_t* offset_out, int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, offset_out, index, &t)) return s;
  *offset_out = 0;
  // The cast to bytes makes the difference a byte distance: a mid buffer at 0x1000 and a planned
  // address of 0x1240 give 576. A tensor that fails one of these conditions keeps the 0 set above,
  // which looks the same as a tensor at the very start of the buffer, so 0 alone doesn't prove a
  // placement.
  if (t->dsa.planned && t->memory_type == DSA_MEMORY_MID && instance->mid_buffer && t->dsa.planned_address)
    *offset_out = static_cast<int32_t>(static_cast<uint8_t*>(t->dsa.planned_address) - instance->mid_buffer);
  return 0;
}

// A tensor without quantization succeeds with 0 here, whereas the scale, zero point and dimension
// queries return KAVRO_TFLITE_STATUS_NO_QUANTIZATION for it. Ask for this count first: it is the
// number of entries the scale and zero point queries write.
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorQuantizationCount(kavro_instance* instance, int32_t* count_out,
                                                               int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, count_out, index, &t)) return s;
  *count_out = t->quantization ? t->quantization_count : 0;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorQuantizationScale(kavro_instance* instance, float* scales_out,
                                                               int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, scales_out, index, &t)) return s;
  if (!t->quantization) return KAVRO_TFLITE_STATUS_NO_QUANTIZATION;
  // One scale for a tensor quantized as a whole, one per channel otherwise; a weight with 32
  // channel scales fills 32 floats.
  for (int32_t i = 0; i < t->quantization_count; ++i) scales_out[i] = t->quantization[i].scale;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorQuantizationZeroPoint(kavro_instance* instance,
                                                                   int64_t* zero_points_out, int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, zero_points_out, index, &t)) return s;
  if (!t->quantization) return KAVRO_TFLITE_STATUS_NO_QUANTIZATION;
  // Entry i belongs to the same channel as entry i of the scales. The output is 64 bits wide, so
  // 32 entries need 256 bytes.
  for (int32_t i = 0; i < t->quantization_count; ++i) zero_points_out[i] = t->quantization[i].zero_point;
  return 0;
}

// The dimension the per-channel entries run along: with 3, entry i applies to the elements whose
// last index in a rank 4 tensor is i.
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorQuantizationQuantizedDimension(kavro_instance* instance,
                                                                            int32_t* dimension_out, int32_t index) {
  kavro_tensor* t = nullptr;
  if (int32_t s = tensor_query(instance, dimension_out, index, &t)) return s;
  if (!t->quantization) return KAVRO_TFLITE_STATUS_NO_QUANTIZATION;
  *dimension_out = t->quantized_dimension;
  return 0;
}

// ---- Nodes -----------------------------------------------------------------------

KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeCount(kavro_instance* instance, int32_t* count_out) {
  if (!instance || !count_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const tflite::SubGraph* sg = subgraph0(instance);
  // A missing operator list is an invalid model and not a count of 0. The count read here is the
  // same bound node_query applies to a node index.
  if (!sg || !sg->operators()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  *count_out = static_cast<int32_t>(sg->operators()->size());
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeOperator(kavro_instance* instance, int32_t* code_out, int32_t node) {
  const tflite::Operator* op = nullptr;
  if (int32_t s = node_query(instance, code_out, node, &op)) return s;
  const tflite::Model* root = kavroTFLite_modelRoot(instance->model);
  // An operator holds only an index into this table, so its code can't be resolved when the table
  // is absent.
  if (!root->operator_codes()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  *code_out = kavroTFLite_operatorBuiltinCode(root, op);
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeInputCount(kavro_instance* instance, int32_t* count_out, int32_t node) {
  const tflite::Operator* op = nullptr;
  if (int32_t s = node_query(instance, count_out, node, &op)) return s;
  // The output is written only when the node has an input list; if the list is absent, the status
  // is KAVRO_TFLITE_STATUS_INVALID_MODEL.
  return vector_length(op->inputs(), count_out);
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeInputTensorIndex(kavro_instance* instance, int32_t* index_out,
                                                            int32_t node, int32_t position) {
  const tflite::Operator* op = nullptr;
  if (int32_t s = node_query(instance, index_out, node, &op)) return s;
  // The entry is returned as the model stores it. In the TFLite format an omitted optional input
  // is -1, so callers must test for a negative index; passed on to a tensor query, it gives
  // KAVRO_TFLITE_STATUS_OUT_OF_RANGE.
  return vector_entry(op->inputs(), index_out, position);
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeOutputCount(kavro_instance* instance, int32_t* count_out, int32_t node) {
  const tflite::Operator* op = nullptr;
  if (int32_t s = node_query(instance, count_out, node, &op)) return s;
  return vector_length(op->outputs(), count_out);
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeOutputTensorIndex(kavro_instance* instance, int32_t* index_out,
                                                             int32_t node, int32_t position) {
  const tflite::Operator* op = nullptr;
  if (int32_t s = node_query(instance, index_out, node, &op)) return s;
  // The position counts within this node's own outputs; the value returned is an index into the
  // whole tensor table.
  return vector_entry(op->outputs(), index_out, position);
}

// Needs neither an instance nor a model, so a code from kavroTFLiteGetNodeOperator can be turned
// into a name at a later time as well.
KAVRO_TFLITE_API int32_t kavroTFLiteGetOperatorName(const char** name_out, int32_t builtin_code) {
  if (!name_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *name_out = kavroTFLite_builtinOperatorName(builtin_code);
  return KAVRO_TFLITE_STATUS_SUCCESS;
}

// ---- Diagnostics ---------------------------------------------------------------

KAVRO_TFLITE_API int32_t kavroTFLiteGetErrorDetail(kavro_instance* instance, const char** detail_out) {
  // The instance's own pointer is handed out, not a copy, so the caller must not free it.
  if (!instance || !detail_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *detail_out = instance->error_detail;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteSetProfileMode(kavro_instance* instance, int32_t mode) {
  // The unsigned cast folds the negative test into the upper one: 0 to 31 pass, and -1 becomes
  // 4294967295 and is refused.
  if (!instance || static_cast<uint32_t>(mode) >= 32) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // The mode can change only before the tensors are allocated, or after a resize has cleared the
  // flag.
  if (instance->tensors_allocated) return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
  instance->profile_mode = mode;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetCpuFeatures(kavro_instance* instance, uint32_t* features_out) {
  if (!instance || !features_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *features_out = instance->cpu_features;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteSetCpuFeatures(kavro_instance* instance, uint32_t features) {
  if (!instance) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // Refuses a set with a bit the processor lacks. If the processor has 0111, then 0101 passes,
  // while 1001 leaves 1000 after the mask and is out of range. The comparison is with the detected
  // features and not the instance's current ones, so a feature switched off earlier can be
  // switched on again.
  if (features & ~kavroTFLite_get_cpu_features()) return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  instance->cpu_features = features;
  return 0;
}

// ---- Platform -------------------------------------------------------------------

KAVRO_TFLITE_API const char* kavroTFLiteGetVersion(void) { return KAVRO_TFLITE_VERSION_TEXT; }

// The count has to match the number of entries kavroTFLiteGetEnvironment writes, because callers
// size their array by it.
KAVRO_TFLITE_API int32_t kavroTFLiteGetEnvironmentCount(uint64_t* count_out) {
  if (!count_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *count_out = 2;
  return KAVRO_TFLITE_STATUS_SUCCESS;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetEnvironment(int32_t* environments_out) {
  if (!environments_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // Writes both entries without knowing the array's size; room for two int32_t is a precondition.
  environments_out[0] = KAVRO_TFLITE_ENVIRONMENT_DEFAULT;
  environments_out[1] = KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE;
  return KAVRO_TFLITE_STATUS_SUCCESS;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetDeviceCount(kavro_instance* instance, uint64_t* count_out) {
  if (!instance || !count_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *count_out = kDeviceCount;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetDeviceName(kavro_instance* instance, int32_t device_index,
                                                  const char** name_out) {
  // The name returned is a string literal, so it outlives the instance and must not be freed.
  if (!instance || !name_out || device_index < 0 || device_index >= kDeviceCount)
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *name_out = "CPU";
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetDeviceExtraInfo(kavro_instance* instance, int32_t device_index,
                                                       const char** info_out) {
  if (!instance || !info_out || device_index < 0 || device_index >= kDeviceCount)
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *info_out = "";
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteSelectDevices(kavro_instance* instance, const int32_t* device_indexes,
                                                  uint64_t count) {
  if (!instance || !device_indexes || count == 0) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // The selection is checked but not stored. With one device, only index 0 is valid; repeats such
  // as {0, 0} pass, since neither duplicates nor the count are compared with the number of
  // devices.
  for (uint64_t i = 0; i < count; ++i) {
    if (device_indexes[i] < 0 || device_indexes[i] >= kDeviceCount) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetSelectedDeviceIndexes(kavro_instance* instance, int32_t* indexes_out,
                                                             uint64_t* count_out) {
  if (!instance || !indexes_out || !count_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // The answer is the same whatever kavroTFLiteSelectDevices was given, as that call accepts
  // nothing but index 0. The array needs room for one entry.
  indexes_out[0] = 0;
  *count_out = 1;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteMklSetNumThreads(int32_t count) {
  // Tested before the provider is considered, so a count of 0 is an invalid argument in the
  // OpenBLAS configuration too.
  if (count < 1) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
#if defined(KAVRO_BLAS_MKL)
  // This sets oneMKL's count for the whole process, not for one instance. A count that a thread
  // sets for itself, as the pool's tasks do, takes precedence on that thread.
  MKL_Set_Num_Threads(count);
  return 0;
#else
  return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
#endif
}

KAVRO_TFLITE_API int32_t kavroTFLiteMklDisableFastMM(void) {
#if defined(KAVRO_BLAS_MKL)
  // Applies to the whole process: oneMKL then uses the system's allocation functions directly
  // instead of keeping freed buffers for reuse.
  MKL_Disable_Fast_MM();
  return 0;
#else
  return KAVRO_TFLITE_STATUS_NOT_AVAILABLE;
#endif
}

KAVRO_TFLITE_API int32_t kavroTFLiteSetSynchronizeFunctions(kavro_instance* instance, kavro_synchronize_func first,
                                                            kavro_synchronize_func second) {
  if (!instance) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // The functions are stored without a test, so passing null replaces whatever was set before with
  // null.
  instance->sub_core_parameters.synchronize_func[0] = first;
  instance->sub_core_parameters.synchronize_func[1] = second;
  return 0;
}

KAVRO_TFLITE_API int32_t kvaroTFLiteSetSubCoreControlVariables(kavro_instance* instance,
                                                               const kavro_sub_core_control_variables* blocks,
                                                               int32_t count) {
  if (!instance || !blocks) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // The cast makes a negative count fail as well. KAVRO_SUB_CORE_MAX itself is allowed, and so is
  // 0, which copies nothing and sets the sub core count to 0.
  if (static_cast<uint32_t>(count) > KAVRO_SUB_CORE_MAX) return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  // Each block's 32 bytes are copied into the instance, so the caller may release its array after
  // the call. Blocks past the new count keep their earlier contents, and the count set next is
  // what limits the ones in use.
  for (int32_t i = 0; i < count; ++i) memcpy(instance->sub_core_control_variables[i], blocks[i].bytes, 32);
  instance->sub_core_parameters.sub_core_count = count;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreCreate(void) { return KAVRO_TFLITE_STATUS_NOT_AVAILABLE; }
// Has nothing to release, because kavroTFLiteSubCoreCreate creates nothing. With no return value,
// it is the one call of this group that can't report KAVRO_TFLITE_STATUS_NOT_AVAILABLE.
KAVRO_TFLITE_API void kavroTFLiteSubCoreDestroy(void) {}
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreSetScratchBuffer(void) { return KAVRO_TFLITE_STATUS_NOT_AVAILABLE; }
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreSetSynchronizeFunctions(void) { return KAVRO_TFLITE_STATUS_NOT_AVAILABLE; }
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreProcessCommands(void) { return KAVRO_TFLITE_STATUS_NOT_AVAILABLE; }
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreControlVariablesInitialize(void) { return KAVRO_TFLITE_STATUS_NOT_AVAILABLE; }

}  // extern "C"
