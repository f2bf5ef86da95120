// Instance creation, model loading and release.
#include "core/kavro_tflite_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "core/simd_common.h"
#include "core/tensor.h"
#include "engine/engine.h"
#include "schema/model_reader.h"

// ---------------------------------------------------------------------------
// Hooks and error texts.

void* kavroTFLite_DefaultMalloc(size_t size, const int32_t* /*hint*/, void* /*user_data*/) { return malloc(size); }

// The return value is that of memcpy, so dst and src must not overlap.
void* kavroTFLite_DefaultMemcpy(void* dst, const void* src, size_t size, void* /*user_data*/) {
  return memcpy(dst, src, size);
}

void kavroTFLite_DefaultFree(void* ptr, void* /*user_data*/) { free(ptr); }

// Passes null as the hint, so a host hook must accept a missing one. The bytes come back as the
// hook left them; a caller that needs zeros clears them itself, as allocate_array does.
void* kavroTFLite_malloc(const kavro_instance* instance, size_t size) {
  return instance->malloc_func(size, nullptr, instance->user_data);
}

// Skips the hook for null, which lets kavroTFLite_releaseInstance hand over the members of a
// half-built instance without testing them first.
void kavroTFLite_free(const kavro_instance* instance, void* ptr) {
  if (ptr) instance->free_func(ptr, instance->user_data);
}

// The buffer behind detail must hold KAVRO_ERROR_DETAIL_SIZE bytes. vsnprintf cuts a longer
// message to 255 characters and still terminates it. A null detail drops the message.
void kavroTFLite_setErrorDetail(char* detail, const char* format, ...) {
  if (!detail) return;
  va_list args;
  va_start(args, format);
  vsnprintf(detail, KAVRO_ERROR_DETAIL_SIZE, format, args);
  va_end(args);
}

// Does nothing until load_model has allocated error_detail, so a failure before that point leaves
// its text to the caller. An argument must not point into error_detail itself, because vsnprintf
// may not read from the buffer it writes.
void kavroTFLite_setError(kavro_instance* instance, const char* format, ...) {
  if (!instance || !instance->error_detail) return;
  va_list args;
  va_start(args, format);
  vsnprintf(instance->error_detail, KAVRO_ERROR_DETAIL_SIZE, format, args);
  va_end(args);
  // The new text replaced whatever decorated form stood here, so the flag must drop with it.
  instance->error_decorated = 0;
}

// The status comes back even when the instance or its text buffer is absent and the message is
// dropped, so a caller can return this call's result directly.
int32_t kavroTFLite_outOfMemory(kavro_instance* instance, const char* what) {
  kavroTFLite_setError(instance, KAVRO_TEXT_OUT_OF_MEMORY, what);
  return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
}

// The pointer stays valid while the calling thread lives, but the next create on that thread
// empties the text. Another thread sees its own buffer, so the text must be read on the thread
// whose create failed.
char* kavroTFLite_createErrorDetail(void) {
  // A failed create leaves no instance to hold its text, so the text of the
  // last failed create stays with the thread that called it.
  static thread_local char text[KAVRO_ERROR_DETAIL_SIZE];
  return text;
}

// ---------------------------------------------------------------------------
// Record initialisers.

void kavroTFLite_init_kavro_process_info(kavro_process_info* info) {
  *info = kavro_process_info{};
  info->work_location = DSA_MEMORY_NONE;
}

// Clears the flags, the count and pow_ops, but leaves ops and keep_inputs as they were. After a
// reset, their entries carry no meaning until count covers them again.
void kavroTFLite_init_kavro_fuse_info(kavro_fuse_info* info) {
  info->pad = info->exp_sqrt = info->pow = info->conv_pair = info->silu = info->concat = 0;
  info->layer_norm = info->attention = 0;
  info->conv_pair_state = info->concat_second = info->conv_to_fc = 0;
  info->count = 0;
  for (int32_t& v : info->pow_ops) v = 0;
}

void kavroTFLite_init_kavro_dsa_info(kavro_dsa_info* info) {
  *info = kavro_dsa_info{};
  // Tensor index 0 is a real tensor, so an empty cache slot is marked with -1 rather than the zero
  // the line above left.
  info->cached_tensors[0] = info->cached_tensors[1] = -1;
}

void kavroTFLite_init_kavro_dsa_offset_info(kavro_dsa_offset_info* info) { *info = kavro_dsa_offset_info{}; }

void kavroTFLite_init_kavro_next_operators(kavro_next_operators* info) { *info = kavro_next_operators{}; }

// Resets just the planner's part of the tensor; its shape, data and type stay. The index and
// offset fields get -1 because 0 is a valid operator, tensor and offset.
void kavroTFLite_init_kavro_dsa_tensor_info(kavro_tensor* tensor) {
  kavro_dsa_tensor_info& d = tensor->dsa;
  d = kavro_dsa_tensor_info{};
  d.first_use = d.last_use = -1;
  d.planned_offset = -1;
  d.owner = -1;
  d.pad_source = -1;
}

void kavroTFLite_init_sub_core_parameters(kavro_instance* instance) {
  if (!instance) return;
  instance->sub_core_parameters = kavro_sub_core_parameters{};
}

// ---------------------------------------------------------------------------
// Loading.

namespace {

// Allocates `count` records through the hook and zero-fills them; a zero
// count is still a request, as the hooks see it.
template <typename T>
T* allocate_array(kavro_instance* instance, size_t count, bool counted) {
  // The hook may return uninitialised memory, and release depends on unset pointers being null, so
  // the block is cleared here. With counted set, the size goes to the instance counter; callers
  // that pass false either keep another counter or leave the block out of the tally. Null means
  // failure to the callers, even for a request of zero bytes.
  const size_t bytes = count * sizeof(T);
  T* p = static_cast<T*>(kavroTFLite_malloc(instance, bytes));
  if (p && bytes) memset(static_cast<void*>(p), 0, bytes);
  if (p && counted) instance->bytes[KAVRO_BYTES_INSTANCE] += static_cast<int64_t>(bytes);
  return p;
}

// The lowest and highest stored value of an element type, as floats, from which load_quantization
// derives a real range.
struct TypeBounds {
  float qmin, qmax;
};

// Floats cannot hold the largest int32, 2147483647, so the upper bound is the nearest float,
// 2147483648; the int64 bounds are rounded likewise. Types without a case, float32 among them, get
// the full float range.
TypeBounds type_bounds(int32_t type) {
  switch (type) {
    case KAVRO_TYPE_INT32: return {-2147483648.0f, 2147483648.0f};
    case KAVRO_TYPE_UINT8: return {0.0f, 255.0f};
    case KAVRO_TYPE_INT64: return {-9.223372e18f, 9.223372e18f};
    case KAVRO_TYPE_INT8: return {-128.0f, 127.0f};
    case KAVRO_TYPE_INT16: return {-32768.0f, 32767.0f};
    default: return {-3.4028235e38f, 3.4028235e38f};
  }
}

// Builds one record per quantized channel from four parallel lists of the model, of which some may
// be absent or empty. The lists that are present must agree in length, and missing values are
// filled in. t->type must be set before the call, because the default ranges depend on it.
int32_t load_quantization(kavro_instance* instance, kavro_tensor* t, const tflite::QuantizationParameters* q) {
  t->quantization_count = 0;
  t->quantized_dimension = q->quantized_dimension();
  const auto* scale = q->scale();
  const auto* zero_point = q->zero_point();
  const auto* min = q->min();
  const auto* max = q->max();
  // The scale list sets the expected length. Without one, the first list in the order zero point,
  // min, max that has entries sets it.
  uint32_t count = scale ? scale->size() : 0;
  struct Check {
    uint32_t length;
    const char* text;
  } checks[] = {{zero_point ? zero_point->size() : 0, KAVRO_TEXT_QUANT_ZERO_POINT_LENGTH},
                {min ? min->size() : 0, KAVRO_TEXT_QUANT_MIN_LENGTH},
                {max ? max->size() : 0, KAVRO_TEXT_QUANT_MAX_LENGTH}};
  for (const Check& c : checks) {
    // An empty list passes, a list of another length is refused. With 3 scales, 0 zero points and
    // 3 minima pass, while 1 zero point fails; a single entry is not spread over the channels.
    if (count == 0) {
      count = c.length;
    } else if (c.length != 0 && c.length != count) {
      kavroTFLite_setError(instance, "%s", c.text);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  // Four empty lists mean the tensor is not quantized: no record is allocated, though
  // quantized_dimension keeps the value read above.
  if (count == 0) {
    t->quantization = nullptr;
    return 0;
  }
  const size_t bytes = count * sizeof(kavro_quantize_param);
  t->quantization = static_cast<kavro_quantize_param*>(kavroTFLite_malloc(instance, bytes));
  if (!t->quantization) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // Set only after the allocation succeeded, so the count does not promise records that are not
  // there.
  t->quantization_count = static_cast<int32_t>(count);
  instance->bytes[KAVRO_BYTES_QUANTIZE_PARAM] += static_cast<int64_t>(bytes);
  const TypeBounds bounds = type_bounds(t->type);
  const bool has_scale = scale && scale->size();
  const bool has_zero_point = zero_point && zero_point->size();
  for (uint32_t i = 0; i < count; ++i) {
    kavro_quantize_param& e = t->quantization[i];
    e.scale = has_scale ? scale->Get(i) : 0.0f;
    e.inverse_scale = has_scale ? 1.0f / e.scale : 0.0f;
    e.zero_point = has_zero_point ? zero_point->Get(i) : 0;
    const float zp = static_cast<float>(e.zero_point);
    // A missing min or max is the real value of the type's bound. For uint8 with scale 0.5 and
    // zero point 128, min is (0 - 128) * 0.5 = -64 and max is (255 - 128) * 0.5 = 63.5. Without a
    // scale list the scale is 0, and both come out as 0.
    e.min = (min && min->size()) ? min->Get(i) : (bounds.qmin - zp) * e.scale;
    e.max = (max && max->size()) ? max->Get(i) : (bounds.qmax - zp) * e.scale;
  }
  return 0;
}

// Fills one tensor record from its model entry: shape first, then constant data, then
// quantization. On failure the record may be partly filled; load_model stops there and
// kavroTFLite_releaseInstance frees what it already holds. A tensor without bytes in the model
// leaves with data still null.
int32_t load_tensor(kavro_instance* instance, const tflite::Model* root, const tflite::Tensor* src, bool graph_input,
                    kavro_tensor* t) {
  *t = kavro_tensor{};
  // The first four dimensions default to 1, so code that reads four of them works for lower ranks.
  // A shape of {5} becomes 5, 1, 1, 1, and the last two entries stay 0.
  for (int d = 0; d < 4; ++d) t->shape[d] = t->shape_signature[d] = 1;
  t->memory_type = t->location = t->saved_memory_type = DSA_MEMORY_NONE;
  kavroTFLite_init_kavro_dsa_tensor_info(t);
  t->type = static_cast<int8_t>(src->type());
  const auto* shape = src->shape();
  const uint32_t rank = shape ? shape->size() : 0;
  // Must come before the loops below, which write rank entries into arrays of KAVRO_MAX_RANK.
  if (rank > KAVRO_MAX_RANK) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_RANK_UNSUPPORTED);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  t->rank = static_cast<int8_t>(rank);
  for (uint32_t d = 0; d < rank; ++d) t->shape[d] = shape->Get(d);
  if (const auto* signature = src->shape_signature()) {
    t->has_shape_signature = 1;
    // The signature is read with the shape's rank as its bound, so the two lengths have to match.
    if (signature->size() != rank) {
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_SIGNATURE_RANK);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
    for (uint32_t d = 0; d < rank; ++d) t->shape_signature[d] = signature->Get(d);
  }

  uint64_t data_length = 0;
  const uint8_t* data =
      kavroTFLite_bufferData(instance->model, instance->model_size, root, src->buffer(), &data_length);
  if (data) {
    t->data_in_model = 1;
    t->constant = 1;
    // n counts elements and unit is the size of one, so the byte size is their product. The length
    // fields set in the in-place branch hold elements, not bytes.
    const int64_t n = kavroTFLite_getTensorLength(t);
    const int32_t unit = kavroTFLite_getTensorUnit(t->type);
    // Element types we read in place must be aligned for them; a model that
    // stores them misaligned gets its constant copied instead. A graph input
    // is handed to the host to write, so it is always a copy: the host's
    // write must never land in the model.
    const bool aligned = unit <= 1 || (reinterpret_cast<uintptr_t>(data) % static_cast<uintptr_t>(unit)) == 0;
    // Three conditions must hold to use the model's bytes in place; otherwise the constant gets
    // its own buffer. An int32 constant at an address ending in 2 is not divisible by 4 and is
    // therefore copied even in memory mode 1.
    if (instance->memory_mode == 1 && aligned && !graph_input) {
      if (n > INT32_MAX) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
      t->length = static_cast<int32_t>(n);
      t->allocated_length = t->length;
      // The cast drops const only to fit the field. The bytes still belong to the host's model, so
      // nothing may write through or free this pointer.
      t->data = const_cast<uint8_t*>(data);
    } else {
      kavroTFLite_allocateTensorBuffer(t, instance);
      if (!t->data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
      // Tells release that this buffer is the instance's own, although data_in_model is set and
      // memory mode 1 would otherwise mark it as the model's.
      t->constant_copied = instance->memory_mode == 1;
      // The verifier checked the data holds at least this many bytes.
      const uint64_t bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(unit);
      instance->bytes[KAVRO_BYTES_CONSTANT_TENSOR] += static_cast<int64_t>(bytes);
      if (bytes) instance->memcpy_func(t->data, data, static_cast<size_t>(bytes), instance->user_data);
      if (instance->memory_mode == 1) t->length = t->allocated_length;
    }
  }
  if (const auto* q = src->quantization()) return load_quantization(instance, t, q);
  return 0;
}

// Records for each operator up to three later operators that read one of its outputs, ordered by
// output and then by position. A count of 3 therefore means three or more. The search starts at i
// + 1, so a reader placed earlier would be missed.
void build_next_operators(kavro_instance* instance, const flatbuffers::Vector<flatbuffers::Offset<tflite::Operator>>* ops) {
  const int32_t n = instance->operator_count;
  for (int32_t i = 0; i < n; ++i) {
    kavro_next_operators& entry = instance->next_operators[i];
    kavroTFLite_init_kavro_next_operators(&entry);
    const auto* outputs = ops->Get(i)->outputs();
    for (uint32_t o = 0; outputs && o < outputs->size() && entry.count < 3; ++o) {
      const int32_t tensor = outputs->Get(o);
      for (int32_t m = i + 1; m < n && entry.count < 3; ++m) {
        const auto* inputs = ops->Get(m)->inputs();
        for (uint32_t j = 0; inputs && j < inputs->size(); ++j) {
          if (inputs->Get(j) == tensor) {
            entry.ops[entry.count++] = m;
            // An operator that reads the same tensor twice is entered once for it. If operator 2
            // reads tensor 5 twice and operator 3 reads it once, the producer of 5 lists 2 and 3.
            break;
          }
        }
      }
    }
  }
}

// Builds a table of operator_count + 1 rows with one byte per tensor. Row k marks what is live
// just before operator k, and the last row marks the graph outputs. Rows are derived from back to
// front. The tensors must be loaded first, because constants in the model are recognised by
// data_in_model.
int32_t build_liveness(kavro_instance* instance, const tflite::SubGraph* sg) {
  const int32_t n = instance->operator_count;
  const size_t row_bytes = static_cast<size_t>(instance->tensor_count);
  // The row pointers start as null, so a failure halfway through the loop below leaves a table
  // that release can still walk.
  instance->live_tensors = allocate_array<uint8_t*>(instance, static_cast<size_t>(n) + 1, false);
  if (!instance->live_tensors) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  instance->bytes[KAVRO_BYTES_LIVE_TENSORS] += static_cast<int64_t>((static_cast<size_t>(n) + 1) * sizeof(uint8_t*));
  for (int32_t r = 0; r <= n; ++r) {
    instance->live_tensors[r] = allocate_array<uint8_t>(instance, row_bytes, false);
    if (!instance->live_tensors[r]) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    instance->bytes[KAVRO_BYTES_LIVE_TENSORS] += static_cast<int64_t>(row_bytes);
  }
  if (const auto* outputs = sg->outputs()) {
    for (uint32_t i = 0; i < outputs->size(); ++i) instance->live_tensors[n][outputs->Get(i)] = 1;
  }
  const auto* ops = sg->operators();
  // Walks backwards, since a row depends on the one after it. For operator 0 turning tensor 0 into
  // 1, and operator 1 turning 1 into 2, the last row marks 2, row 1 marks 1 and row 0 marks 0.
  for (int32_t k = n - 1; k >= 0; --k) {
    const tflite::Operator* op = ops->Get(k);
    if (!op->inputs() || !op->outputs()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
    uint8_t* row = instance->live_tensors[k];
    if (row_bytes) instance->memcpy_func(row, instance->live_tensors[k + 1], row_bytes, instance->user_data);
    for (uint32_t i = 0; i < op->inputs()->size(); ++i) {
      const int32_t t = op->inputs()->Get(i);
      // TFLite writes -1 for an omitted optional input, which must not be used as an index.
      // Constants from the model need no lifetime and stay unmarked here.
      if (t >= 0 && !instance->tensors[t].data_in_model) row[t] = 1;
    }
    // An output does not exist before its operator runs, so its mark inherited from the next row
    // is removed.
    for (uint32_t i = 0; i < op->outputs()->size(); ++i) row[op->outputs()->Get(i)] = 0;
  }
  return 0;
}

// Runs before an instance exists, so messages go to the thread's create text. The checks go from
// the pointers to the contents: the identifier is not read until the buffer is known to be present
// and long enough.
int32_t check_arguments(kavro_instance** instance_out, const void* model, size_t model_size, int32_t environment,
                        int32_t memory_mode, uint32_t flags) {
  char* text = kavroTFLite_createErrorDetail();
  if (!model || model_size == 0) {
    kavroTFLite_setErrorDetail(text, KAVRO_TEXT_BAD_ARGUMENT, "no model");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  if (!instance_out) {
    kavroTFLite_setErrorDetail(text, KAVRO_TEXT_BAD_ARGUMENT, "no instance handle");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  // The identifier occupies bytes 4 to 7, so at least 8 bytes must be there before the comparison.
  if (model_size <= 7 || memcmp(static_cast<const uint8_t*>(model) + 4, "TFL3", 4) != 0) {
    kavroTFLite_setErrorDetail(text, "%s", "model: file identifier is not TFL3");
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  // FlatBuffers places 8-byte scalars at 8-byte offsets from the buffer
  // start; reading them from a misaligned buffer is undefined behaviour.
  if (reinterpret_cast<uintptr_t>(model) % 8 != 0) {
    kavroTFLite_setErrorDetail(text, KAVRO_TEXT_BAD_ARGUMENT, "the model buffer must be 8-byte aligned");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  // The unsigned cast turns a negative number into a large one, so a single comparison refuses
  // both ends. Together with the next check, only environments 0 and 3 pass.
  if (static_cast<uint32_t>(environment) > 4) {
    kavroTFLite_setErrorDetail(text, KAVRO_TEXT_BAD_ARGUMENT, "unknown environment");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  if (environment == 1 || environment == 2 || environment == 4) {
    kavroTFLite_setErrorDetail(text, "environment %d is not offered", environment);
    return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  }
  if (static_cast<uint32_t>(memory_mode) > 1) {
    kavroTFLite_setErrorDetail(text, KAVRO_TEXT_BAD_ARGUMENT, "memory mode");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  // The mask holds the refused bits. Bit 0, bits 12 to 14 and bits 16 to 27 may be set: 0x1001
  // passes, 0x2 does not.
  if (flags & 0xf0008ffeu) {
    kavroTFLite_setErrorDetail(text, KAVRO_TEXT_BAD_ARGUMENT, "creation flags");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  return 0;
}

// Fills a zeroed instance from the verified model. It returns at the first failure without freeing
// the members built so far; the caller releases the instance, which relies on members not yet
// reached being null.
int32_t load_model(kavro_instance* instance) {
  const tflite::Model* root = kavroTFLite_modelRoot(instance->model);
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(root);
  if (!root->buffers() || !sg || !sg->tensors() || !sg->operators()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;

  // The text buffers come first because kavroTFLite_setError drops messages until error_detail
  // exists.
  instance->error_detail = allocate_array<char>(instance, KAVRO_ERROR_DETAIL_SIZE, false);
  instance->error_detail_work = allocate_array<char>(instance, KAVRO_ERROR_DETAIL_SIZE, false);
  if (!instance->error_detail || !instance->error_detail_work) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;

  // Both counts are stored before the arrays they describe, since the helpers below and the
  // release loops take their bounds from the instance.
  instance->tensor_count = static_cast<int32_t>(sg->tensors()->size());
  instance->operator_count = static_cast<int32_t>(sg->operators()->size());
  if (int32_t s = kavroTFLite_checkGraphOrder(instance)) return s;
  const size_t ops = static_cast<size_t>(instance->operator_count);
  if (!(instance->local_data = allocate_array<void*>(instance, ops, true))) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  if (!(instance->local_data_size = allocate_array<int32_t>(instance, ops, true))) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  if (!(instance->process_info = allocate_array<kavro_process_info>(instance, ops, true)))
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  for (size_t k = 0; k < ops; ++k) kavroTFLite_init_kavro_process_info(&instance->process_info[k]);
  if (!(instance->fuse_info = allocate_array<kavro_fuse_info>(instance, ops, true))) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  for (size_t k = 0; k < ops; ++k) kavroTFLite_init_kavro_fuse_info(&instance->fuse_info[k]);
  if (!(instance->next_operators = allocate_array<kavro_next_operators>(instance, ops, false)))
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  build_next_operators(instance, sg->operators());

  if (!(instance->tensors = allocate_array<kavro_tensor>(instance, static_cast<size_t>(instance->tensor_count), true)))
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  if (!(instance->dsa_info = allocate_array<kavro_dsa_info>(instance, ops, true))) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;

  kavroTFLite_acquireThreadPool();
  // Set right after the acquire, so a failure further down gives the pool back through release.
  instance->holds_thread_pool = 1;
  for (size_t k = 0; k < ops; ++k) kavroTFLite_init_kavro_dsa_info(&instance->dsa_info[k]);

  // One flag per tensor; the extra byte keeps the request above zero for a graph without tensors.
  uint8_t* graph_input = allocate_array<uint8_t>(instance, static_cast<size_t>(instance->tensor_count) + 1, false);
  if (!graph_input) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  for (uint32_t k = 0; sg->inputs() && k < sg->inputs()->size(); ++k) {
    const int32_t t = sg->inputs()->Get(k);
    if (t >= 0 && t < instance->tensor_count) graph_input[t] = 1;
  }
  int32_t status = 0;
  for (int32_t i = 0; i < instance->tensor_count && status == 0; ++i)
    status = load_tensor(instance, root, sg->tensors()->Get(static_cast<uint32_t>(i)), graph_input[i] != 0,
                         &instance->tensors[i]);
  // This scratch array is not a member of the instance, so release would not find it. It is freed
  // before the status is looked at, which covers both outcomes.
  kavroTFLite_free(instance, graph_input);
  if (status) return status;
  // Needs the loaded tensors, as it reads data_in_model from them.
  if (int32_t s = build_liveness(instance, sg)) return s;
  instance->tensors_allocated = 0;
  return 0;
}

}  // namespace

// Checks the arguments, verifies the model, allocates a zeroed record and loads the model into it.
// The handle is written only when the last step succeeded; on failure a non-null instance_out
// receives null and the reason is in the thread's create text. The instance keeps the model
// pointer, so the host must keep those bytes in place for as long as the instance lives.
int32_t kavroTFLiteCreateInternal(kavro_instance** instance_out, const void* model, size_t model_size,
                                  kavro_malloc_func malloc_func, kavro_memcpy_func memcpy_func,
                                  kavro_free_func free_func, void* user_data, int32_t environment,
                                  int32_t memory_mode, uint32_t flags) {
  char* create_text = kavroTFLite_createErrorDetail();
  create_text[0] = 0;
  if (int32_t s = check_arguments(instance_out, model, model_size, environment, memory_mode, flags)) {
    if (instance_out) *instance_out = nullptr;
    return s;
  }
  *instance_out = nullptr;
  const uint8_t* bytes = static_cast<const uint8_t*>(model);
  // Has to precede load_model, which follows the model's offsets without checking them. Nothing is
  // allocated yet, so a refusal needs no cleanup.
  if (int32_t s = kavroTFLite_verifyModel(bytes, model_size, create_text, KAVRO_ERROR_DETAIL_SIZE)) return s;

  // The hooks default one by one. A host that supplies its own malloc_func has to supply the
  // matching free_func too, or its blocks end up in free().
  if (!malloc_func) malloc_func = kavroTFLite_DefaultMalloc;
  if (!memcpy_func) memcpy_func = kavroTFLite_DefaultMemcpy;
  if (!free_func) free_func = kavroTFLite_DefaultFree;
  // Calls the hook directly, because kavroTFLite_malloc reads it from an instance that does not
  // exist yet.
  kavro_instance* instance = static_cast<kavro_instance*>(malloc_func(sizeof(kavro_instance), nullptr, user_data));
  if (!instance) {
    kavroTFLite_setErrorDetail(create_text, KAVRO_TEXT_OUT_OF_MEMORY, "instance");
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  }
  memset(static_cast<void*>(instance), 0, sizeof *instance);
  instance->bytes[KAVRO_BYTES_INSTANCE] = sizeof(kavro_instance);
  kavroTFLite_init_sub_core_parameters(instance);
  instance->model = bytes;
  instance->model_size = model_size;
  instance->malloc_func = malloc_func;
  instance->memcpy_func = memcpy_func;
  instance->free_func = free_func;
  instance->user_data = user_data;
  instance->environment = environment;
  instance->memory_mode = memory_mode;
  instance->flags = flags;
  instance->cpu_capability = kavroTFLite_intel_cpu_capability();
  instance->cpu_features = kavroTFLite_featuresFromCapability(instance->cpu_capability);

  const int32_t status = load_model(instance);
  if (status != 0) {
    // A text set during loading is the most exact one and wins; otherwise the status picks a
    // general message. It is copied now because the release below frees error_detail.
    if (instance->error_detail && instance->error_detail[0])
      kavroTFLite_setErrorDetail(create_text, "%s", instance->error_detail);
    else if (status == KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT)
      kavroTFLite_setErrorDetail(create_text, KAVRO_TEXT_OUT_OF_MEMORY, "loading the model");
    else
      kavroTFLite_setErrorDetail(create_text, "%s", "model: a table the runtime needs is missing");
    kavroTFLite_releaseInstance(instance);
    return status;
  }
  *instance_out = instance;
  return 0;
}

// Works on a complete instance and on one that load_model abandoned halfway. Arrays with nested
// allocations are tested and walked before they are freed, and the record goes last.
void kavroTFLite_releaseInstance(kavro_instance* instance) {
  if (!instance) return;
  kavroTFLite_free(instance, instance->substitute_buffer);
  // The free hook must accept null; hosts may count on being called here.
  instance->free_func(instance->mma_buffer, instance->user_data);
  kavroTFLite_free(instance, instance->ext_buffer);
  if (instance->live_tensors) {
    // The bound is inclusive, matching the extra row build_liveness adds for the graph outputs.
    for (int32_t r = 0; r <= instance->operator_count; ++r) kavroTFLite_free(instance, instance->live_tensors[r]);
    kavroTFLite_free(instance, instance->live_tensors);
  }
  if (instance->tensors) {
    for (int32_t i = 0; i < instance->tensor_count; ++i) {
      kavro_tensor* t = &instance->tensors[i];
      // True when data points into the host's model, which must not be freed. In memory mode 0 a
      // constant was copied, and in mode 1 constant_copied marks the exceptions.
      const bool in_model = t->data_in_model && instance->memory_mode == 1 && !t->constant_copied;
      // A planned tensor is skipped as well: its data is not treated as a buffer of its own.
      if (t->data && !in_model && !t->dsa.planned) kavroTFLite_freeTensorBuffer(t, instance);
      if (!in_model) kavroTFLite_free(instance, t->input_buffer);
      kavroTFLite_free(instance, t->quantization);
    }
    kavroTFLite_free(instance, instance->tensors);
  }
  kavroTFLite_free(instance, instance->local_data);
  kavroTFLite_free(instance, instance->local_data_size);
  kavroTFLite_free(instance, instance->process_info);
  kavroTFLite_free(instance, instance->fuse_info);
  kavroTFLite_free(instance, instance->error_detail);
  kavroTFLite_free(instance, instance->error_detail_work);
  kavroTFLite_free(instance, instance->next_operators);
  for (kavro_profile_run* run = instance->profile_runs; run;) {
    // The link is read before the run is freed, since it lives inside it.
    kavro_profile_run* next = run->next;
    if (run->layers) {
      for (int32_t k = 0; k < instance->operator_count; ++k) kavroTFLite_free(instance, run->layers[k].trace);
      kavroTFLite_free(instance, run->layers);
    }
    kavroTFLite_free(instance, run);
    run = next;
  }
  kavroTFLite_free(instance, instance->profile_creates);
  kavroTFLite_free(instance, instance->sub_core_main_profiles);
  kavroTFLite_free(instance, instance->sub_core_sub_profiles);
  kavroTFLite_free(instance, instance->dsa_info);
  if (instance->holds_thread_pool) kavroTFLite_releaseThreadPool();
  // The record is freed last, as the calls above fetch the hook and user_data from it.
  const kavro_free_func free_func = instance->free_func;
  void* user_data = instance->user_data;
  free_func(instance, user_data);
}
