// Tensor allocation, prediction, destruction and the host's scratch buffers.
#include <stdio.h>
#include <string.h>

#include "core/kavro_blas.h"
#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "engine/engine.h"
#include "layers/int8_gemm.h"

namespace {

constexpr int32_t kMmaBufferSize = 523770;
constexpr int32_t kTraceEvents = 1000;
const int32_t kExtHint = DSA_MEMORY_EXT;

int64_t micros_since(int64_t start_ns) { return (kavroTFLite_nowNs() - start_ns) / 1000; }

// The host is told which tensor's buffer could not be had.
int32_t out_of_memory(kavro_instance* I, const char* what, const kavro_tensor* t) {
  // t has to point into I->tensors, since its index is the distance from the start of that array.
  char text[80];
  snprintf(text, sizeof text, "%s of tensor %d", what, static_cast<int32_t>(t - I->tensors));
  return kavroTFLite_outOfMemory(I, text);
}

// Null means only that the allocation failed: a count of zero still asks for one byte. Zeroed
// memory gives pointer members a null start, on which append_profile_run relies when it cleans up.
template <typename T>
T* allocate_zeroed(kavro_instance* instance, size_t count) {
  const size_t bytes = count * sizeof(T);
  T* p = static_cast<T*>(kavroTFLite_malloc(instance, bytes ? bytes : 1));
  if (p) memset(static_cast<void*>(p), 0, bytes ? bytes : 1);
  return p;
}

// Makes only the tables that are not there yet, so a repeated allocation keeps the earlier ones
// and a call after a failure goes on with the table that failed.
int32_t allocate_profile_tables(kavro_instance* I) {
  const size_t n = static_cast<size_t>(I->operator_count);
  if (!I->profile_creates && !(I->profile_creates = allocate_zeroed<kavro_profile_create>(I, n)))
    return kavroTFLite_outOfMemory(I, "profile records");
  if (!I->sub_core_main_profiles) {
    if (!(I->sub_core_main_profiles = allocate_zeroed<kavro_sub_core_main_profile>(I, n)))
      return kavroTFLite_outOfMemory(I, "profile records");
    I->bytes[KAVRO_BYTES_PROFILE] += static_cast<int64_t>(n * sizeof(kavro_sub_core_main_profile));
  }
  if (!I->sub_core_sub_profiles) {
    if (!(I->sub_core_sub_profiles = allocate_zeroed<kavro_sub_core_sub_profile>(I, n)))
      return kavroTFLite_outOfMemory(I, "profile records");
    I->bytes[KAVRO_BYTES_PROFILE] += static_cast<int64_t>(n * sizeof(kavro_sub_core_sub_profile));
  }
  return 0;
}

// Divides one block among the work areas. The offset list and the shared work both start at its
// base and overlap. Without a substitute, 1000 usable bytes with 300 shared and 100 reorder put
// the reorder work at 300 and leave 600 bytes from 400 on for work_exts. The shared and reorder
// sizes have to be set before the call.
void allocate_scratch_work(kavro_instance* I) {
  uint8_t* base = I->substitute_buffer ? static_cast<uint8_t*>(I->substitute_buffer) : I->ext_scratch_buffer;
  I->work_offset_list = base;
  I->work_shared = base;
  I->work_reorder = base ? base + I->work_shared_size : nullptr;
  I->work_reorder_size = I->reorder_work_size;
  if (I->substitute_buffer) {
    I->work_exts = I->ext_scratch_buffer;
    I->work_exts_size = I->ext_scratch_usable;
  } else {
    I->work_exts = base ? base + I->work_shared_size + I->reorder_work_size : nullptr;
    const int64_t rest = I->ext_scratch_usable - I->work_shared_size - I->reorder_work_size;
    I->work_exts_size = rest > 0 ? rest : 0;
  }
}

// The second buffer of a graph input, which the host writes and predict
// copies in.
int32_t allocate_input_buffer(kavro_instance* I, kavro_tensor* t) {
  const int64_t n = kavroTFLite_getTensorLength(t);
  // A buffer of the same element count is kept, so the address the host got earlier stays valid
  // across a new allocation.
  if (t->input_buffer && n == t->input_buffer_length) {
    I->bytes[KAVRO_BYTES_INPUT_TENSOR] += n * kavroTFLite_getTensorUnit(t->type);
    return 0;
  }
  // Pointer and length are cleared before the checks below, so an early return leaves no freed
  // address behind for the test above to accept.
  kavroTFLite_free(I, t->input_buffer);
  t->input_buffer = nullptr;
  t->input_buffer_length = 0;
  if (n >= (1LL << 31)) return out_of_memory(I, "the input buffer", t);
  const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(kavroTFLite_getTensorUnit(t->type));
  t->input_buffer = I->malloc_func(bytes ? bytes : 1, &kExtHint, I->user_data);
  if (!t->input_buffer) return out_of_memory(I, "the input buffer", t);
  t->input_buffer_length = static_cast<int32_t>(n);
  t->memory_type = t->location = DSA_MEMORY_EXT;
  I->bytes[KAVRO_BYTES_INPUT_TENSOR] += static_cast<int64_t>(bytes);
  return 0;
}

int32_t allocate_own_buffer(kavro_instance* I, kavro_tensor* t) {
  kavroTFLite_allocateTensorBuffer(t, I);
  if (!t->data) return out_of_memory(I, "the buffer", t);
  I->bytes[KAVRO_BYTES_OUTPUT_TENSOR] += static_cast<int64_t>(t->length) * kavroTFLite_getTensorUnit(t->type);
  return 0;
}

// In memory mode 0 a tensor without constant data in the model gets its own buffer, and a graph
// input a second one for the host. In the other modes only host-side inputs and outputs without
// direct I/O, and tensors live at an end of the graph, get one here. Buffers made before a failure
// stay with their tensors.
int32_t give_tensor_buffers(kavro_instance* I) {
  const bool direct = (I->flags & KAVRO_TFLITE_FLAG_DIRECT_IO) != 0;
  for (int32_t i = 0; i < I->tensor_count; ++i) {
    kavro_tensor* t = &I->tensors[i];
    if (I->memory_mode == 0) {
      if (t->data_in_model) continue;  // the copied constant is its buffer
      if (t->is_graph_input) {
        if (int32_t s = allocate_input_buffer(I, t)) return s;
      }
      if (int32_t s = allocate_own_buffer(I, t)) return s;
      continue;
    }
    if (t->data_in_model) continue;
    // Row 0 stands for the point before the first operator and row operator_count for the point
    // after the last. A tensor live at either end that is neither input nor output holds a value
    // beyond the run, so it gets a buffer of its own.
    const bool graph_end = I->live_tensors[0][i] || I->live_tensors[I->operator_count][i];
    const bool needs_own = graph_end && !t->is_graph_input && !t->is_graph_output;
    if (t->is_graph_input && !direct) {
      if (int32_t s = allocate_input_buffer(I, t)) return s;
    }
    if ((t->is_graph_output && !direct) || needs_own) {
      if (int32_t s = allocate_own_buffer(I, t)) return s;
    }
  }
  return 0;
}

// A graph input or output is a buffer the host writes or reads by its shape
// and type; a type the runtime holds no elements of would get a buffer
// smaller than the host writes.
int32_t check_graph_io_types(kavro_instance* I) {
  for (int32_t i = 0; i < I->tensor_count; ++i) {
    const kavro_tensor& t = I->tensors[i];
    // The element size serves as the test of support. Only inputs and outputs are refused, so a
    // type without a positive size inside the graph passes here.
    if ((!t.is_graph_input && !t.is_graph_output) || kavroTFLite_getTensorUnit(t.type) > 0) continue;
    const char* name = tflite::EnumNameTensorType(static_cast<tflite::TensorType>(t.type));
    kavroTFLite_setError(I, "graph %s tensor %d has type %s, which is not supported.",
                         t.is_graph_input ? "input" : "output", i, name && name[0] ? name : "unknown");
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

// Runs the preparation in a fixed order: mark inputs and outputs, destroy the old operators, infer
// shapes, fix the lengths, create operators, size the work areas, plan placements and hand out
// buffers. Later stages read what earlier ones left, so the order matters. A stage that fails
// returns its status at once with tensors_allocated still 0; only the last step sets it.
int32_t allocate(kavro_instance* I) {
  const tflite::Model* model = kavroTFLite_modelRoot(I->model);
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(model);
  if (!sg || !sg->tensors()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  // A failure part way leaves operators destroyed; the next predict must
  // allocate again rather than run on that state.
  I->tensors_allocated = 0;

  for (int32_t i = 0; i < I->tensor_count; ++i) {
    kavro_tensor* t = &I->tensors[i];
    t->is_graph_input = 0;
    t->is_graph_output = 0;
    t->data_format = t->requested_data_format;
    // An address from the previous plan is never the tensor's own buffer:
    // forgetting the planned mark must not make it look like one.
    if (t->dsa.planned) t->data = nullptr;
    kavroTFLite_init_kavro_dsa_tensor_info(t);
  }
  for (uint32_t i = 0; sg->inputs() && i < sg->inputs()->size(); ++i) I->tensors[sg->inputs()->Get(i)].is_graph_input = 1;
  for (uint32_t i = 0; sg->outputs() && i < sg->outputs()->size(); ++i)
    I->tensors[sg->outputs()->Get(i)].is_graph_output = 1;

  // Runs before the destroy pass, so a refused type leaves the operators of an earlier allocation
  // in place.
  if (int32_t s = check_graph_io_types(I)) return s;

  if (I->profile_mode) {
    if (int32_t s = allocate_profile_tables(I)) return s;
  }
  int64_t start = kavroTFLite_nowNs();
  if (int32_t s = kavroTFLite_eachLayers(I->tensors, model, I, nullptr, EACH_LAYERS_DESTROY)) return s;
  // Fuse records are reset between the destroy pass and the shape pass, so nothing fused in an
  // earlier allocation is left when the operators are prepared again.
  for (int32_t k = 0; k < I->operator_count; ++k) kavroTFLite_init_kavro_fuse_info(&I->fuse_info[k]);
  if (int32_t s = kavroTFLite_eachLayers(I->tensors, model, I, nullptr, EACH_LAYERS_UPDATE_TENSOR)) return s;
  if (I->profile_mode) I->allocation_times[KAVRO_TIME_UPDATE_TENSOR] = micros_since(start);

  for (int32_t i = 0; i < I->tensor_count; ++i) {
    kavro_tensor* t = &I->tensors[i];
    // The count is tested in 64 bits before it is narrowed below. A count can pass and its bytes
    // still fail: 600000000 elements of 4 bytes make 2400000000, above 2147483647.
    const int64_t n = kavroTFLite_getTensorLength(t);
    // Shapes come from shape inference now; counts the 32-bit fields can't
    // hold are refused instead of wrapped.
    if (n < 0 || n > INT32_MAX) {
      kavroTFLite_setError(I, "tensor %d has too many elements", i);
      return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    }
    // The planner's bound holds for every tensor in either memory mode, so
    // a shape inferred from a hostile model can't make the host allocate
    // what no tensor of a sound one needs.
    if (n * kavroTFLite_getTensorUnit(t->type) > INT32_MAX) {
      kavroTFLite_setError(I, "tensor %d needs more than 2147483647 bytes", i);
      return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    }
    t->length = static_cast<int32_t>(n);
    t->length_per_batch = kavroTFLite_getTensorLengthPerBatch(t);
  }

  start = kavroTFLite_nowNs();
  if (int32_t s = kavroTFLite_eachLayers(I->tensors, model, I, nullptr, EACH_LAYERS_CREATE)) return s;
  if (I->profile_mode) I->allocation_times[KAVRO_TIME_CREATE] = micros_since(start);

  uint64_t list_bytes = 0, shared_bytes = 0;
  if (int32_t s = kavroTFLite_dsaOffsetListUsage(&list_bytes, I)) return s;
  if (int32_t s = kavroTFLite_getSharedMemoryUsage(&shared_bytes, I, model, I->tensors, I->environment)) return s;
  // The sum is unsigned, so a result below shared_bytes means it wrapped. The bounds of INT64_MAX
  // keep the later casts to the signed size fields exact.
  const uint64_t run_bytes = shared_bytes + static_cast<uint64_t>(I->reorder_work_size);
  if (run_bytes < shared_bytes || list_bytes > INT64_MAX || run_bytes > INT64_MAX)
    return kavroTFLite_outOfMemory(I, "the scratch arena");
  // One block serves the offset list and the run from the same base, so the larger one decides: a
  // list of 500 and a run of 300 + 100 need 500.
  const uint64_t need = list_bytes > run_bytes ? list_bytes : run_bytes;
  // An earlier substitute is dropped before the test, so a host buffer that is now large enough
  // takes over from it.
  kavroTFLite_free(I, I->substitute_buffer);
  I->substitute_buffer = nullptr;
  I->substitute_size = 0;
  if (static_cast<uint64_t>(I->ext_scratch_usable > 0 ? I->ext_scratch_usable : 0) < need) {
    I->substitute_buffer = kavroTFLite_malloc(I, need ? static_cast<size_t>(need) : 1);
    if (!I->substitute_buffer) return kavroTFLite_outOfMemory(I, "the scratch arena");
    I->substitute_size = static_cast<int64_t>(need);
  }
  I->work_offset_list_size = static_cast<int64_t>(list_bytes);
  I->work_shared_size = static_cast<int64_t>(shared_bytes);
  allocate_scratch_work(I);
  I->shared_memory = I->work_shared;
  I->shared_memory_size = I->work_shared_size;
  I->reorder_work = I->work_reorder;
  kavroTFLite_setReorderWorkToSubCore(I);

  // The block hosts have always been given; nothing here reads it.
  I->free_func(I->mma_buffer, I->user_data);
  I->mma_buffer = kavroTFLite_malloc(I, kMmaBufferSize);
  if (!I->mma_buffer) return kavroTFLite_outOfMemory(I, "the MMA buffer");
  I->mma_buffer_size = kMmaBufferSize;

  start = kavroTFLite_nowNs();
  if (int32_t s = kavroTFLite_eachLayers(I->tensors, model, I, nullptr, EACH_LAYERS_DSA)) return s;
  if (I->profile_mode) I->allocation_times[KAVRO_TIME_DSA] = micros_since(start);
  // work_exts begins after the run areas when they lie in the host buffer, so their bytes are
  // added: 600 planned and 400 for the run make 1000, unless the offset list alone is larger.
  if (!I->substitute_buffer) {
    const int64_t with_run = I->ext_scratch_required + static_cast<int64_t>(run_bytes);
    I->ext_scratch_required = with_run > static_cast<int64_t>(list_bytes) ? with_run : static_cast<int64_t>(list_bytes);
  }

  start = kavroTFLite_nowNs();
  if (int32_t s = give_tensor_buffers(I)) return s;
  if (I->profile_mode) I->allocation_times[KAVRO_TIME_TENSOR_ALLOC] = micros_since(start);
  I->tensors_allocated = 1;
  return 0;
}

// Adds one run to the list with a layer record per operator, and with traces if the profile mode
// has that bit. The run is linked only after its last allocation has succeeded, so the list never
// holds a half-built one.
int32_t append_profile_run(kavro_instance* I, kavro_profile_run** out) {
  kavro_profile_run* run = allocate_zeroed<kavro_profile_run>(I, 1);
  if (!run) return kavroTFLite_outOfMemory(I, "profile records");
  const size_t n = static_cast<size_t>(I->operator_count);
  run->layers = allocate_zeroed<kavro_profile_layer>(I, n);
  bool ok = run->layers != nullptr;
  if (ok && (I->profile_mode & KAVRO_TFLITE_PROFILE_TRACE)) {
    for (size_t k = 0; k < n && ok; ++k) {
      run->layers[k].trace = static_cast<kavro_profile_trace_event*>(
          kavroTFLite_malloc(I, kTraceEvents * sizeof(kavro_profile_trace_event)));
      ok = run->layers[k].trace != nullptr;
    }
  }
  if (!ok) {
    // Nothing of a failed run stays behind.
    if (run->layers) {
      // The layers were zeroed, so the loop may cover all n: if the third of 5 traces failed,
      // entries 0 and 1 hold blocks and the rest are null.
      for (size_t k = 0; k < n; ++k) kavroTFLite_free(I, run->layers[k].trace);
      kavroTFLite_free(I, run->layers);
    }
    kavroTFLite_free(I, run);
    return kavroTFLite_outOfMemory(I, "profile records");
  }
  I->bytes[KAVRO_BYTES_PROFILE] += static_cast<int64_t>(sizeof(kavro_profile_run) + n * sizeof(kavro_profile_layer));
  if (I->profile_mode & KAVRO_TFLITE_PROFILE_TRACE)
    I->bytes[KAVRO_BYTES_PROFILE] += static_cast<int64_t>(n * kTraceEvents * sizeof(kavro_profile_trace_event));
  // The list grows by one run per profiled prediction; walking it to its end
  // each time would make long profiling sessions quadratic.
  if (I->profile_runs_last) I->profile_runs_last->next = run;
  else I->profile_runs = run;
  I->profile_runs_last = run;
  *out = run;
  return 0;
}

// Rounded host buffer and its usable bytes.
uint8_t* align64(void* p) {
  if (!p) return nullptr;
  // Adding 63 and clearing the low six bits rounds up to a multiple of 64: 0x1001 becomes 0x1040,
  // and 0x1000 stays.
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~static_cast<uintptr_t>(63));
}

// Takes off the most that align64 can skip, whatever the address, so the result depends on the
// given size alone: 1000 gives 937, and 63 or less gives 0.
int64_t usable(size_t size) { return size >= 63 ? static_cast<int64_t>(size - 63) : 0; }

// A host buffer at a new address invalidates every address planned into the
// old one: the next predict plans again.
void scratch_changed(kavro_instance* I) {
  // A restored context is dropped too, so a context has to be restored after the scratch buffers
  // are set.
  I->tensors_allocated = 0;
  I->context_restored = 0;
}

}  // namespace

extern "C" {

// Allocates on every call, even when the tensors are already allocated; the other entry points do
// so only when tensors_allocated is 0.
KAVRO_TFLITE_API int32_t kavroTFLiteAllocateTensors(kavro_instance* instance) {
  if (!instance) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  return allocate(instance);
}

KAVRO_TFLITE_API int32_t kavroTFLitePredict(kavro_instance* instance) {
  if (!instance) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (!instance->tensors_allocated) {
    if (int32_t s = allocate(instance)) return s;
  }
  kavro_profile_run* run = nullptr;
  if (instance->profile_mode) {
    if (int32_t s = append_profile_run(instance, &run)) return s;
  }
  // The worker pool supplies the parallelism of every operator: the BLAS
  // provider's own threads would only contend with it (oneMKL's spin long
  // after each call), so its calls on this thread run single-threaded.
  const int32_t provider_threads = kavroTFLite_blasSetNumThreadsLocal(1);
  const int32_t s = kavroTFLite_eachLayers(instance->tensors, kavroTFLite_modelRoot(instance->model), instance, run,
                                           EACH_LAYERS_PREDICT);
  // Reached on failure as well, because the status is held in s until the caller's thread count is
  // back.
  kavroTFLite_blasSetNumThreadsLocal(provider_threads);
  return s;
}

// The destroy pass comes first because it still needs the instance and its model. Its status is
// ignored, since the release has to happen either way.
KAVRO_TFLITE_API void kavroTFLiteDestroy(kavro_instance* instance) {
  if (!instance) return;
  // Operators free their local data; a model whose operators were never
  // created (an unsupported one stops the pass) has none to free.
  kavroTFLite_eachLayers(instance->tensors, kavroTFLite_modelRoot(instance->model), instance, nullptr,
                         EACH_LAYERS_DESTROY);
  kavroTFLite_releaseInstance(instance);
#if defined(KAVRO_BLAS_MKL)
  MKL_Free_Buffers();
#endif
}

// May run a full allocation first. A virtual tensor yields null with status 0, so a host has to
// test the pointer as well. With direct I/O the planned address stands in when the tensor has no
// data pointer.
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorBuffer(kavro_instance* instance, void** buffer_out, int32_t index) {
  if (!instance) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (!instance->tensors_allocated) {
    if (int32_t s = allocate(instance)) return s;
  }
  if (!buffer_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (index < 0 || index >= instance->tensor_count) return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  const kavro_tensor& t = instance->tensors[index];
  const bool direct = (instance->flags & KAVRO_TFLITE_FLAG_DIRECT_IO) != 0;
  void* data = t.data;
  if (direct && !data) data = t.dsa.planned_address;
  if (t.is_virtual) *buffer_out = nullptr;
  else if (t.is_graph_input && !direct) *buffer_out = t.input_buffer;
  else *buffer_out = data;
  return 0;
}

// The first sizes are binding: a later call may bring buffers at other addresses but must repeat
// the sizes. A zero mid or ext size counts as not yet given. A moved buffer makes the next predict
// allocate again.
KAVRO_TFLITE_API int32_t kavroTFLiteSetScratchBuffer(kavro_instance* instance, void* int_buffer, size_t int_size,
                                                     void* mid_buffer, size_t mid_size, void* ext_buffer,
                                                     size_t ext_size) {
  if (!instance || !int_buffer || (!mid_buffer && mid_size) || (ext_size && !ext_buffer))
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (int_size < 64) {
    kavroTFLite_setError(instance, "l2 buffer size must be greater than 64");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  // The int32 fields hold the usable bytes; a larger buffer is refused rather
  // than truncated.
  if (int_size > INT32_MAX) {
    kavroTFLite_setError(instance, "int buffer size is too large");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  if (instance->int_buffer && static_cast<int64_t>(int_size) != instance->int_buffer_size) {
    kavroTFLite_setError(instance, "int buffer size must be same as allocateTensors");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  uint8_t* const old_int = instance->int_buffer;
  instance->int_buffer_size = static_cast<int64_t>(int_size);
  instance->int_buffer = align64(int_buffer);
  // int_size is at least 64 here, so the result is at least 1: 64 gives 1 and 1000 gives 937.
  instance->int_buffer_usable = static_cast<int32_t>(int_size - 63);
  if (old_int != instance->int_buffer) scratch_changed(instance);
  if (instance->mid_buffer_size && static_cast<int64_t>(mid_size) != instance->mid_buffer_size) {
    kavroTFLite_setError(instance, "mid buffer size must be same as allocateTensors");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  if (instance->ext_scratch_size && static_cast<int64_t>(ext_size) != instance->ext_scratch_size) {
    kavroTFLite_setError(instance, "ext buffer size must be same as allocateTensors");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  uint8_t* const mid = align64(mid_buffer);
  uint8_t* const ext = align64(ext_buffer);
  // Has to come before the assignments, which overwrite the addresses compared. A global buffer
  // set earlier also counts as a change, since this call drops it.
  if (mid != instance->mid_buffer || ext != instance->ext_scratch_buffer || instance->global_buffer)
    scratch_changed(instance);
  instance->mid_buffer_size = static_cast<int64_t>(mid_size);
  instance->ext_scratch_size = static_cast<int64_t>(ext_size);
  instance->mid_buffer = mid;
  instance->ext_scratch_buffer = ext;
  instance->mid_usable = usable(mid_size);
  instance->ext_scratch_usable = usable(ext_size);
  instance->global_buffer = nullptr;
  instance->global_buffer_size = 0;
  instance->global_usable = 0;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteSetScratchBufferEx(kavro_instance* instance, void* int_buffer, size_t int_size,
                                                       void* mid_buffer, size_t mid_size, void* ext_buffer,
                                                       size_t ext_size, void* global_buffer, size_t global_size) {
  if (!instance || (!global_buffer && global_size)) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // Size and address are read first because the call below clears them.
  const int64_t kept = instance->global_buffer_size;
  uint8_t* const old_global = instance->global_buffer;
  if (int32_t s = kavroTFLiteSetScratchBuffer(instance, int_buffer, int_size, mid_buffer, mid_size, ext_buffer, ext_size))
    return s;
  if (kept && kept != static_cast<int64_t>(global_size)) {
    kavroTFLite_setError(instance, "global buffer size must be same as allocateTensors");
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  instance->global_buffer_size = static_cast<int64_t>(global_size);
  instance->global_buffer = align64(global_buffer);
  instance->global_usable = usable(global_size);
  if (instance->global_buffer != old_global) scratch_changed(instance);
  return 0;
}

// Reports the figures as they stand and starts no allocation. The 63 bytes that usable takes off
// are added back, so a requirement of 937 is reported as 1000, which suffices at any address. The
// int size is the one the host gave.
KAVRO_TFLITE_API int32_t kavroTFLiteGetScratchBufferUsage(kavro_instance* instance, uint64_t* int_size_out,
                                                          uint64_t* mid_required_out, uint64_t* ext_required_out) {
  if (!instance || !int_size_out || !mid_required_out || !ext_required_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *int_size_out = static_cast<uint64_t>(instance->int_buffer_size);
  *mid_required_out = static_cast<uint64_t>(instance->mid_required) + 63;
  *ext_required_out = static_cast<uint64_t>(instance->ext_scratch_required) + 63;
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetScratchBufferUsageEx(kavro_instance* instance, uint64_t* int_size_out,
                                                            uint64_t* mid_required_out, uint64_t* ext_required_out,
                                                            uint64_t* global_required_out) {
  if (!global_required_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (int32_t s = kavroTFLiteGetScratchBufferUsage(instance, int_size_out, mid_required_out, ext_required_out)) return s;
  *global_required_out = static_cast<uint64_t>(instance->global_required) + 63;
  return 0;
}

// The flag becomes 1 only with direct I/O, for a tensor without a data pointer;
// kavroTFLiteGetTensorBuffer then gives the planned address, unless the tensor is virtual. Without
// direct I/O the call returns before it allocates or checks the index.
KAVRO_TFLITE_API int32_t kavroTFLiteGetScratchInfoTensorBuffer(kavro_instance* instance, int32_t* flag_out,
                                                               int32_t index) {
  if (!instance || !flag_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *flag_out = 0;
  if (!(instance->flags & KAVRO_TFLITE_FLAG_DIRECT_IO)) return 0;
  if (!instance->tensors_allocated) {
    if (int32_t s = allocate(instance)) return s;
  }
  if (index < 0 || index >= instance->tensor_count) return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  if (!instance->tensors[index].data) *flag_out = 1;
  return 0;
}

}  // extern "C"
