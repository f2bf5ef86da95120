// Internal records and helpers shared by every part of the runtime.
#ifndef KAVRO_TFLITE_INTERNAL_H
#define KAVRO_TFLITE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kavro_tflite.h"

#define KAVRO_TFLITE_VERSION_TEXT "1.2.4.0"
#define KAVRO_ERROR_DETAIL_SIZE 256
#define KAVRO_MAX_RANK 6
#define KAVRO_SUB_CORE_MAX 8

// Graph engine passes.
enum {
  EACH_LAYERS_UPDATE_TENSOR = 0,
  EACH_LAYERS_CREATE = 1,
  EACH_LAYERS_DSA = 2,
  EACH_LAYERS_PREDICT = 3,
  EACH_LAYERS_DESTROY = 4,
};

// Dispatch codes of the fused groups (never valid in a model).
enum {
  KAVRO_OPCODE_FUSED_MEMBER = 253,
  KAVRO_OPCODE_LAYER_NORM = 254,
  KAVRO_OPCODE_ATTENTION = 255,
};

// Byte counters of the instance: what was allocated for which purpose.
enum kavro_byte_counter {
  KAVRO_BYTES_CONSTANT_FORWARD_TENSOR = 0,
  KAVRO_BYTES_INPUT_TENSOR,
  KAVRO_BYTES_OUTPUT_TENSOR,
  KAVRO_BYTES_MMA_WEIGHT,
  KAVRO_BYTES_TRANSFORM_WEIGHT,
  KAVRO_BYTES_WORK_TENSOR,
  KAVRO_BYTES_PROFILE,
  KAVRO_BYTES_LIVE_TENSORS,
  KAVRO_BYTES_INSTANCE,
  KAVRO_BYTES_CONSTANT_TENSOR,
  KAVRO_BYTES_QUANTIZE_PARAM,
  KAVRO_BYTE_COUNTER_COUNT
};

// Microseconds of the last tensor allocation, per phase.
enum kavro_allocation_time {
  KAVRO_TIME_UPDATE_TENSOR = 0,
  KAVRO_TIME_CREATE,
  KAVRO_TIME_DSA,
  KAVRO_TIME_TENSOR_ALLOC,
  KAVRO_ALLOCATION_TIME_COUNT
};

#define KAVRO_PLANNER_TIME_COUNT 10

// TFLite tensor type codes the runtime names.
enum {
  KAVRO_TYPE_FLOAT32 = 0,
  KAVRO_TYPE_FLOAT16 = 1,
  KAVRO_TYPE_INT32 = 2,
  KAVRO_TYPE_UINT8 = 3,
  KAVRO_TYPE_INT64 = 4,
  KAVRO_TYPE_STRING = 5,
  KAVRO_TYPE_BOOL = 6,
  KAVRO_TYPE_INT16 = 7,
  KAVRO_TYPE_COMPLEX64 = 8,
  KAVRO_TYPE_INT8 = 9,
};

struct kavro_quantize_param {
  float min;
  float max;
  float scale;
  float inverse_scale;
  int64_t zero_point;
};

// The planner's part of a tensor record.
struct kavro_dsa_tensor_info {
  int32_t first_use;
  int32_t last_use;
  int64_t planned_offset;
  int32_t planned_size;
  int32_t owner;
  uint8_t planned;
  uint8_t placement_done;
  int32_t view_release_count;
  void* planned_address;
  int32_t pad_source;
};

struct kavro_tensor {
  void* data;
  int32_t length;
  int32_t length_per_batch;
  int32_t allocated_length;
  uint8_t uses_mid_cache;
  void* virtual_sources[2];
  void* input_buffer;
  int32_t input_buffer_length;
  int8_t type;
  int8_t rank;
  uint8_t data_in_model;
  uint8_t constant;
  uint8_t state_reset;
  uint8_t has_shape_signature;
  uint8_t is_virtual;
  int32_t shape[KAVRO_MAX_RANK];
  int32_t shape_signature[KAVRO_MAX_RANK];
  int32_t quantized_dimension;
  int32_t quantization_count;
  kavro_quantize_param* quantization;
  int32_t data_format;
  int32_t requested_data_format;
  uint8_t is_graph_input;
  uint8_t is_graph_output;
  int32_t memory_type;
  int32_t location;
  int32_t saved_memory_type;
  int64_t saved_offset;
  kavro_dsa_tensor_info dsa;
  // A model constant that had to be copied out of the model in memory mode 1
  // (its bytes were misaligned for its type); its buffer is the instance's.
  uint8_t constant_copied;
};

struct kavro_process_info {
  int32_t lines;
  int32_t channels;
  int32_t cache_line_bytes;
  int32_t msmc_work_size;
  int32_t work_location;
  int32_t tile_sizes[2];
  uint8_t cache_flag;
};

#define KAVRO_FUSE_MAX_MEMBERS 30

struct kavro_fuse_info {
  uint8_t pad;
  uint8_t exp_sqrt;
  uint8_t pow;
  uint8_t conv_pair;
  uint8_t silu;
  uint8_t concat;
  int8_t layer_norm;
  int8_t attention;
  uint8_t conv_pair_state;
  uint8_t concat_second;
  uint8_t conv_to_fc;
  int32_t count;
  int32_t ops[KAVRO_FUSE_MAX_MEMBERS];
  int32_t keep_inputs[KAVRO_FUSE_MAX_MEMBERS];
  int32_t pow_ops[4];
};

struct kavro_dsa_info {
  int64_t high_water;
  int32_t offset_count;
  int32_t cached_tensors[2];
  void* cache_address;
  int32_t cache_size;
  void* work_address;
  int32_t work_size;
  void* spare_address;
  int32_t spare_size;
  uint8_t absorbed;
  uint8_t cache_flag;
  int64_t saved_high_water[5];
  int32_t saved_cache_size;
};

struct kavro_dsa_offset_info {
  int64_t offset;
  int32_t size;
};

struct kavro_next_operators {
  int32_t count;
  int32_t ops[3];
};

// Profile records.
struct kavro_profile_trace_event {
  int64_t time_ns;
  int32_t event;
};

struct kavro_profile_layer {
  int64_t total_us;
  int64_t reorder_us;
  int64_t kernel_us;
  int64_t transform_pre_us;
  int64_t transform_post_us;
  int64_t transfer_count;
  int64_t transfer_bytes;
  kavro_profile_trace_event* trace;
  int32_t trace_count;
};

struct kavro_profile_run {
  kavro_profile_run* next;
  kavro_profile_layer* layers;
  int64_t start_ns;
  int64_t end_ns;
  int64_t loop_start_ns;
  int64_t loop_end_ns;
};

struct kavro_profile_create {
  int64_t create_us;
  int64_t precompute_scale_us;
  int64_t precompute_bias_us;
  int64_t precompute_weight_us;
};

struct kavro_sub_core_main_profile {
  const char* id;
  int32_t outer_size;
  int32_t inner_size;
  int32_t sub_core_count;
  int64_t main_kernel_begin, main_kernel_end, main_dma_begin, main_dma_end;
  int64_t store_cmd, send_cmd, wait_complete;
};

struct kavro_sub_core_sub_profile {
  int64_t sub_kernel_begin, sub_kernel_end, sub_dma_begin, sub_dma_end;
};


struct kavro_sub_core_parameters {
  int32_t sub_core_count;
  kavro_synchronize_func synchronize_func[2];
};

struct kavro_instance {
  const uint8_t* model;       // the host's model bytes, not copied
  size_t model_size;
  kavro_tensor* tensors;
  int32_t tensor_count;
  int32_t operator_count;
  uint8_t** live_tensors;
  void* ext_buffer;
  int64_t ext_buffer_size;
  kavro_malloc_func malloc_func;
  kavro_memcpy_func memcpy_func;
  kavro_free_func free_func;
  void* user_data;
  int32_t environment;
  int32_t memory_mode;
  uint32_t flags;
  uint32_t cpu_features;
  uint32_t cpu_capability;    // detected capability word; keeps which VNNI form exists
  int32_t profile_mode;
  kavro_profile_run* profile_runs;
  kavro_profile_run* profile_runs_last;  // appended to at every profiled pass
  kavro_profile_create* profile_creates;
  int64_t bytes[KAVRO_BYTE_COUNTER_COUNT];
  int64_t allocation_times[KAVRO_ALLOCATION_TIME_COUNT];
  int64_t planner_times[KAVRO_PLANNER_TIME_COUNT];
  kavro_sub_core_main_profile* sub_core_main_profiles;
  kavro_sub_core_sub_profile* sub_core_sub_profiles;
  uint8_t tensors_allocated;
  void** local_data;
  int32_t* local_data_size;
  kavro_process_info* process_info;
  kavro_fuse_info* fuse_info;
  char* error_detail;
  char* error_detail_work;
  // 1 while error_detail holds the engine's decoration of the message kept in
  // error_detail_work; any new message clears it.
  uint8_t error_decorated;
  uint8_t* int_buffer;
  int32_t int_buffer_usable;
  uint8_t* mma_shared;
  int32_t mma_shared_size;
  void* mma_buffer;
  int32_t mma_buffer_size;
  uint8_t* msmc_cache;
  int32_t msmc_cache_size;
  uint8_t* mid_spare;
  int32_t mid_spare_size;
  int64_t int_buffer_size, mid_buffer_size, ext_scratch_size, global_buffer_size;
  int64_t mid_usable, ext_scratch_usable, global_usable;
  int64_t mid_required, ext_scratch_required, global_required;
  uint8_t* mid_buffer;
  uint8_t* ext_scratch_buffer;
  uint8_t* global_buffer;
  kavro_dsa_info* dsa_info;
  uint8_t* work_offset_list;
  int64_t work_offset_list_size;
  uint8_t* work_shared;
  int64_t work_shared_size;
  uint8_t* work_reorder;
  int64_t work_reorder_size;
  uint8_t* work_exts;
  int64_t work_exts_size;
  void* substitute_buffer;
  int64_t substitute_size;
  uint8_t* shared_memory;
  int64_t shared_memory_size;
  uint8_t* reorder_work;
  int32_t reorder_work_size;
  kavro_next_operators* next_operators;
  kavro_sub_core_parameters sub_core_parameters;
  uint8_t sub_core_control_variables[KAVRO_SUB_CORE_MAX][32];
  int32_t context_restored;
  uint8_t holds_thread_pool;  // released exactly once, by destroy or a failed create
};

// Record initialisers.
void kavroTFLite_init_kavro_process_info(kavro_process_info* info);
void kavroTFLite_init_kavro_fuse_info(kavro_fuse_info* info);
void kavroTFLite_init_kavro_dsa_info(kavro_dsa_info* info);
void kavroTFLite_init_kavro_dsa_offset_info(kavro_dsa_offset_info* info);
void kavroTFLite_init_kavro_next_operators(kavro_next_operators* info);
void kavroTFLite_init_kavro_dsa_tensor_info(kavro_tensor* tensor);
void kavroTFLite_init_sub_core_parameters(kavro_instance* instance);

// Default allocator hooks.
void* kavroTFLite_DefaultMalloc(size_t size, const int32_t* memory_type_hint, void* user_data);
void* kavroTFLite_DefaultMemcpy(void* dst, const void* src, size_t size, void* user_data);
void kavroTFLite_DefaultFree(void* ptr, void* user_data);

// Instance allocation through the hooks.
void* kavroTFLite_malloc(const kavro_instance* instance, size_t size);
void kavroTFLite_free(const kavro_instance* instance, void* ptr);

int32_t kavroTFLiteCreateInternal(kavro_instance** instance_out, const void* model, size_t model_size,
                                  kavro_malloc_func malloc_func, kavro_memcpy_func memcpy_func,
                                  kavro_free_func free_func, void* user_data, int32_t environment,
                                  int32_t memory_mode, uint32_t flags);

// Releases everything an instance holds, also when it is only partly built,
// and the instance record itself.
void kavroTFLite_releaseInstance(kavro_instance* instance);

// Bounded, format-safe writer of an error-detail text. The format is always a
// literal of the library's own; model and host strings go in as arguments.
void kavroTFLite_setErrorDetail(char* detail, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the instance's error-detail text (nothing when the instance or its
// text is absent).
void kavroTFLite_setError(kavro_instance* instance, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A hook answered null: sets "out of memory: <what>" and returns the memory
// status, for the caller to pass on.
int32_t kavroTFLite_outOfMemory(kavro_instance* instance, const char* what);

// Text of the last create on this thread that failed.
char* kavroTFLite_createErrorDetail(void);

#endif
