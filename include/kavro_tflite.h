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
