/*
 * kavro_tflite: an inference runtime for TensorFlow Lite models on x86-64.
 *
 * A host keeps the model in memory, creates an instance from it, allocates the
 * tensors, writes the inputs through the buffers the library hands out,
 * predicts and reads the outputs. Every function returns an int32 status
 * unless its comment says otherwise; failures also leave a text that
 * kavroTFLiteGetErrorDetail returns.
 */
#ifndef KAVRO_TFLITE_H
#define KAVRO_TFLITE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KAVRO_TFLITE_BUILDING)
#    define KAVRO_TFLITE_API __declspec(dllexport)
#  else
#    define KAVRO_TFLITE_API __declspec(dllimport)
#  endif
#else
#  define KAVRO_TFLITE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define KAVRO_TFLITE_STATUS_SUCCESS                 0
#define KAVRO_TFLITE_STATUS_INVALID_ARGUMENT       (-1)
#define KAVRO_TFLITE_STATUS_OUT_OF_RANGE           (-2)
#define KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT    (-3)
#define KAVRO_TFLITE_STATUS_INVALID_MODEL          (-4)
#define KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER  (-5)
#define KAVRO_TFLITE_STATUS_NO_QUANTIZATION        (-6)
#define KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR   (-7)
#define KAVRO_TFLITE_STATUS_NOT_AVAILABLE          (-11)
#define KAVRO_TFLITE_STATUS_OTHER_ERROR            (-128)

/* Memory types of the scratch areas (tensor locations, planner, malloc hint). */
#define DSA_MEMORY_NONE   (-1)
#define DSA_MEMORY_INT      0
#define DSA_MEMORY_MID      1
#define DSA_MEMORY_EXT      2
#define DSA_MEMORY_EXTS     3
#define DSA_MEMORY_GLOBAL   4

/* Arithmetic environments offered at create. */
#define KAVRO_TFLITE_ENVIRONMENT_DEFAULT             0
#define KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE   3

/* Data formats. */
#define KAVRO_TFLITE_DATA_FORMAT_CHANNEL_LAST    0
#define KAVRO_TFLITE_DATA_FORMAT_CHANNEL_FIRST   1

/* Creation flags (bits of the last create argument). */
#define KAVRO_TFLITE_FLAG_DIRECT_IO                 (1u << 0)
#define KAVRO_TFLITE_FLAG_IM2COL_ONE_LINE           (1u << 18)
#define KAVRO_TFLITE_FLAG_FORCE_CONV_PAIR_FUSION    (1u << 19)
#define KAVRO_TFLITE_FLAG_KEEP_INPUT_CHANNEL_LAST   (1u << 20)
#define KAVRO_TFLITE_FLAG_NO_FUSION                 (1u << 21)
#define KAVRO_TFLITE_FLAG_NO_DECONV_VIA_CONV        (1u << 25)
#define KAVRO_TFLITE_FLAG_NO_CONV_TO_FC             (1u << 27)

/* Profile mode bits (0 to 31; any non-zero value turns profiling on). */
#define KAVRO_TFLITE_PROFILE_ENABLE            0x1
#define KAVRO_TFLITE_PROFILE_TRACE             0x2
#define KAVRO_TFLITE_PROFILE_MEMORY            0x4
#define KAVRO_TFLITE_PROFILE_SUB_CORE          0x8
#define KAVRO_TFLITE_PROFILE_ALLOCATION_TIME   0x10

/* CPU feature bits. */
#define KAVRO_TFLITE_CPU_FEATURE_NEON     0x01u
#define KAVRO_TFLITE_CPU_FEATURE_SSE2     0x02u
#define KAVRO_TFLITE_CPU_FEATURE_SSE42    0x04u
#define KAVRO_TFLITE_CPU_FEATURE_AVX      0x08u
#define KAVRO_TFLITE_CPU_FEATURE_AVX2     0x10u
#define KAVRO_TFLITE_CPU_FEATURE_VNNI     0x20u
#define KAVRO_TFLITE_CPU_FEATURE_AVX512   0x40u
#define KAVRO_TFLITE_CPU_FEATURE_I8MM     0x80u

/* The instance behind a handle. */
typedef struct kavro_instance kavro_instance;

/* Allocator hooks. The hint points to DSA_MEMORY_EXT for the input tensor
 * buffers of graph inputs and is NULL for every other allocation. The free
 * hook must accept a NULL pointer. */
typedef void* (*kavro_malloc_func)(size_t size, const int32_t* memory_type_hint, void* user_data);
typedef void* (*kavro_memcpy_func)(void* dst, const void* src, size_t size, void* user_data);
typedef void (*kavro_free_func)(void* ptr, void* user_data);

/* Sub-core control block: opaque to the library. */
typedef struct kavro_sub_core_control_variables {
  uint8_t bytes[32];
} kavro_sub_core_control_variables;

/* Synchronisation callbacks of the sub-core interface (stored, never called). */
typedef void (*kavro_synchronize_func)(void);

/* ---- Lifecycle ---------------------------------------------------------- */

/* Creates an instance from a model held in memory. The model bytes must
 * outlive the instance (in memory mode 1 constants point into them). NULL
 * hooks mean the system's malloc, memcpy and free. environment: 0 or 3.
 * memory_mode: 0 (every tensor owns its buffer, constants are copied) or 1
 * (constants stay in the model, intermediate tensors are planned). On failure
 * *instance is NULL, nothing stays allocated, and
 * kavroTFLiteGetCreateErrorDetail tells why. */
KAVRO_TFLITE_API int32_t kavroTFLiteCreate(kavro_instance** instance, const void* model, size_t model_size,
                                           kavro_malloc_func malloc_func, kavro_memcpy_func memcpy_func,
                                           kavro_free_func free_func, void* user_data, int32_t environment,
                                           int32_t memory_mode, uint32_t flags);

/* The error text of the last kavroTFLiteCreate on the calling thread that
 * failed (a failed create leaves no instance to ask); "" after a success. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetCreateErrorDetail(const char** detail_out);

#if !defined(_WIN32)
/* Replaces the hooks. Refused with -11 once the instance holds memory taken
 * through the old hooks (so nothing is freed by a hook that did not allocate
 * it), which is the case for every created instance. Not in the Windows
 * build: there the hooks are given to kavroTFLiteCreate only. */
KAVRO_TFLITE_API int32_t kavroTFLiteSetMemoryAllocator(kavro_instance* instance, kavro_malloc_func malloc_func,
                                                       kavro_memcpy_func memcpy_func, kavro_free_func free_func,
                                                       void* user_data);
#endif

/* Infers every shape, creates the operators, plans the scratch areas and
 * gives the remaining tensors their buffers. Predict and the buffer query run
 * it themselves when needed; call it again after resizing inputs or changing
 * scratch buffers (they make the next predict allocate anyway). */
KAVRO_TFLITE_API int32_t kavroTFLiteAllocateTensors(kavro_instance* instance);

/* Runs every operator once. Inputs are read from, and outputs left in, the
 * buffers kavroTFLiteGetTensorBuffer hands out. */
KAVRO_TFLITE_API int32_t kavroTFLitePredict(kavro_instance* instance);

/* Releases everything the instance owns and the instance; NULL is ignored. */
KAVRO_TFLITE_API void kavroTFLiteDestroy(kavro_instance* instance);

/* ---- Inputs, outputs, tensors and nodes ---------------------------------- */

KAVRO_TFLITE_API int32_t kavroTFLiteGetNumberOfInputs(kavro_instance* instance, int32_t* count_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetInputTensorIndex(kavro_instance* instance, int32_t* index_out,
                                                        int32_t input_number);
KAVRO_TFLITE_API int32_t kavroTFLiteGetNumberOfOutputs(kavro_instance* instance, int32_t* count_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetOutputTensorIndex(kavro_instance* instance, int32_t* index_out,
                                                         int32_t output_number);
/* Changes the shape of a graph input (rank 0 to 4, every dim >= 1); the next
 * allocation infers every shape from it. An input holding constant data in
 * the model only takes shapes of its data's element count (else -5). */
KAVRO_TFLITE_API int32_t kavroTFLiteResizeInputTensor(kavro_instance* instance, int32_t input_number,
                                                      const int32_t* shape, uint32_t rank);
/* Always -1: tensors stay channel-last in the offered environments. */
KAVRO_TFLITE_API int32_t kavroTFLiteSetInputTensorDataFormat(kavro_instance* instance, int32_t input_number,
                                                             int32_t format);

/* The buffer the host writes a graph input into or reads a tensor from
 * (allocating the tensors first when needed). Without
 * KAVRO_TFLITE_FLAG_DIRECT_IO a graph input answers its input buffer, which
 * predict copies in; a view answers NULL. A graph input that holds constant
 * data in the model has no input buffer (NULL without DIRECT_IO; with it, the
 * runtime's own copy of the data, never the model's bytes). */
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorBuffer(kavro_instance* instance, void** buffer_out, int32_t index);

KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorCount(kavro_instance* instance, int32_t* count_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorDimension(kavro_instance* instance, int32_t* rank_out, int32_t index);
/* Writes `rank` values (at most 6). */
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorShape(kavro_instance* instance, int32_t* shape_out, int32_t index);
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorShapeSignature(kavro_instance* instance, int32_t* shape_out,
                                                            int32_t index);
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorType(kavro_instance* instance, int8_t* type_out, int32_t index);
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorDataFormat(kavro_instance* instance, int32_t* format_out,
                                                        int32_t index);
/* A pointer into the model buffer; NULL when the model names no name. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorName(kavro_instance* instance, const char** name_out, int32_t index);
/* 1 when the tensor is a view into another tensor's buffer. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorFlag(kavro_instance* instance, int32_t* flag_out, int32_t index);
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorOffset(kavro_instance* instance, int32_t* offset_out, int32_t index);
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorQuantizationCount(kavro_instance* instance, int32_t* count_out,
                                                               int32_t index);
/* The next three answer -6 for a tensor without quantization. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorQuantizationScale(kavro_instance* instance, float* scales_out,
                                                               int32_t index);
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorQuantizationZeroPoint(kavro_instance* instance,
                                                                   int64_t* zero_points_out, int32_t index);
KAVRO_TFLITE_API int32_t kavroTFLiteGetTensorQuantizationQuantizedDimension(kavro_instance* instance,
                                                                            int32_t* dimension_out, int32_t index);

KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeCount(kavro_instance* instance, int32_t* count_out);
/* The node's builtin operator code (32 for a custom operator). */
KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeOperator(kavro_instance* instance, int32_t* code_out, int32_t node);
KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeInputCount(kavro_instance* instance, int32_t* count_out, int32_t node);
/* -1 for an absent optional input. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeInputTensorIndex(kavro_instance* instance, int32_t* index_out,
                                                            int32_t node, int32_t position);
KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeOutputCount(kavro_instance* instance, int32_t* count_out, int32_t node);
KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeOutputTensorIndex(kavro_instance* instance, int32_t* index_out,
                                                             int32_t node, int32_t position);

/* Node options: an option of the node's operator read from the model by key
 * ("padding", "stride_w", "fused_activation_function", ...), or its runtime
 * data: "local_data" (one pointer, NULL before allocation), "local_data_size"
 * (int32), "calculated_param_size" (int32: the output channel count of a
 * CONV_2D or DEPTHWISE_CONV_2D, else 0) and "calculated_param" (that many
 * int64 values; the caller sizes the array from "calculated_param_size"; other
 * operators get nothing written). "padding", "fused_activation_function",
 * "weights_format", "keep_num_dims", "asymmetric_quantize_inputs",
 * "keep_dims" and "pot_scale_int16" write one byte; SOFTMAX "beta" a float;
 * every other key an int32. -2 for a node out of range, -5 with a text for an
 * operator or key without options here. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeOption(kavro_instance* instance, void* value_out, int32_t node_index,
                                                  const char* key);

/* ---- Scratch buffers ------------------------------------------------------ */

/* Host memory for the typed scratch areas: "int" (required, at least 64
 * bytes), "mid" (MID), "ext" (EXTS and the scratch arena) and "global". Each
 * is used from its first 64-byte boundary; sizes must stay the same for the
 * instance's life. New addresses make the next predict plan again. */
KAVRO_TFLITE_API int32_t kavroTFLiteSetScratchBuffer(kavro_instance* instance, void* int_buffer, size_t int_size,
                                                     void* mid_buffer, size_t mid_size, void* ext_buffer,
                                                     size_t ext_size);
KAVRO_TFLITE_API int32_t kavroTFLiteSetScratchBufferEx(kavro_instance* instance, void* int_buffer, size_t int_size,
                                                       void* mid_buffer, size_t mid_size, void* ext_buffer,
                                                       size_t ext_size, void* global_buffer, size_t global_size);
/* Sizes planning found the areas must have (valid after an allocation). */
KAVRO_TFLITE_API int32_t kavroTFLiteGetScratchBufferUsage(kavro_instance* instance, uint64_t* int_size_out,
                                                          uint64_t* mid_required_out, uint64_t* ext_required_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetScratchBufferUsageEx(kavro_instance* instance, uint64_t* int_size_out,
                                                            uint64_t* mid_required_out, uint64_t* ext_required_out,
                                                            uint64_t* global_required_out);
/* With KAVRO_TFLITE_FLAG_DIRECT_IO: 1 when the tensor has no memory of its
 * own outside predict (a planned place bound only while operators run). */
KAVRO_TFLITE_API int32_t kavroTFLiteGetScratchInfoTensorBuffer(kavro_instance* instance, int32_t* flag_out,
                                                               int32_t index);

/* ---- Context block ---------------------------------------------------------- */

/* The planner's results after an allocation, saved so that a later instance of
 * the same model, created with the same settings and given scratch buffers of
 * the same sizes, restores them instead of planning. Get the size, write the
 * block (-1 when the buffer is smaller; before the first allocation the block
 * holds only reset values), then on the new instance restore it before
 * allocating. Restore answers 0, +2 for a block of another version (nothing
 * restored), -1 for a short buffer and -5, with a text, for a block of
 * another model or settings or with values that do not fit the scratch
 * areas; a refused block changes nothing. Resizing an input or changing the
 * scratch buffers makes the next allocation plan afresh. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetContextSize(kavro_instance* instance, uint64_t* size_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetContext(kavro_instance* instance, void* buffer, size_t buffer_size);
KAVRO_TFLITE_API int32_t kavroTFLiteRestoreContext(kavro_instance* instance, const void* buffer, size_t buffer_size);

/* ---- Diagnostics and platform --------------------------------------------- */

/* The instance's error-detail text: the last message a failing call wrote;
 * success never clears it. Valid until destroy. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetErrorDetail(kavro_instance* instance, const char** detail_out);

/* Profiling (0 to 31, KAVRO_TFLITE_PROFILE_* bits); only before allocation. */
KAVRO_TFLITE_API int32_t kavroTFLiteSetProfileMode(kavro_instance* instance, int32_t mode);

/* The summary text: the model's layers and, when profiling, averaged times
 * (the first of several profiled predictions is left out), a per-operator-type
 * breakdown and the sections of the profile mode bits. The length includes
 * the terminating zero; a smaller buffer receives the text cut to
 * buffer_size - 1 characters and a zero (nothing for a size of 0). */
KAVRO_TFLITE_API int32_t kavroTFLiteGetSummaryLength(kavro_instance* instance, uint64_t* length_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetSummary(kavro_instance* instance, char* buffer, size_t buffer_size);

/* The instance's CPU feature word; Set may only narrow what was detected
 * (-2 for a bit the CPU lacks), which forces lower kernel builds. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetCpuFeatures(kavro_instance* instance, uint32_t* features_out);
KAVRO_TFLITE_API int32_t kavroTFLiteSetCpuFeatures(kavro_instance* instance, uint32_t features);

/* One device, "CPU". */
KAVRO_TFLITE_API int32_t kavroTFLiteGetDeviceCount(kavro_instance* instance, uint64_t* count_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetDeviceName(kavro_instance* instance, int32_t device_index,
                                                  const char** name_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetDeviceExtraInfo(kavro_instance* instance, int32_t device_index,
                                                       const char** info_out);
KAVRO_TFLITE_API int32_t kavroTFLiteSelectDevices(kavro_instance* instance, const int32_t* device_indexes,
                                                  uint64_t count);
KAVRO_TFLITE_API int32_t kavroTFLiteGetSelectedDeviceIndexes(kavro_instance* instance, int32_t* indexes_out,
                                                             uint64_t* count_out);

/* Controls of the BLAS provider. With oneMKL: its global thread count (-1 for
 * a count below 1) and switching off its memory manager. The portable
 * (OpenBLAS) configuration has neither and answers -11 (after the same -1). */
KAVRO_TFLITE_API int32_t kavroTFLiteMklSetNumThreads(int32_t count);
KAVRO_TFLITE_API int32_t kavroTFLiteMklDisableFastMM(void);

/* Sub-core interface: settings are stored, nothing runs on sub-cores here. */
KAVRO_TFLITE_API int32_t kavroTFLiteSetSynchronizeFunctions(kavro_instance* instance, kavro_synchronize_func first,
                                                            kavro_synchronize_func second);
KAVRO_TFLITE_API int32_t kvaroTFLiteSetSubCoreControlVariables(kavro_instance* instance,
                                                               const kavro_sub_core_control_variables* blocks,
                                                               int32_t count);
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreCreate(void);
KAVRO_TFLITE_API void kavroTFLiteSubCoreDestroy(void);
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreSetScratchBuffer(void);
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreSetSynchronizeFunctions(void);
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreProcessCommands(void);
KAVRO_TFLITE_API int32_t kavroTFLiteSubCoreControlVariablesInitialize(void);

/* Version text of the library ("1.2.4.0"); returns a constant, no status. */
KAVRO_TFLITE_API const char* kavroTFLiteGetVersion(void);

/* Published name of a TFLite builtin operator code; the empty text for a code
 * the format does not name. Only a NULL out gives a failure. */
KAVRO_TFLITE_API int32_t kavroTFLiteGetOperatorName(const char** name_out, int32_t builtin_code);

/* The arithmetic environments this build offers: their count (2) and ids (0, 3). */
KAVRO_TFLITE_API int32_t kavroTFLiteGetEnvironmentCount(uint64_t* count_out);
KAVRO_TFLITE_API int32_t kavroTFLiteGetEnvironment(int32_t* environments_out);

#ifdef __cplusplus
}
#endif

#endif /* KAVRO_TFLITE_H */
