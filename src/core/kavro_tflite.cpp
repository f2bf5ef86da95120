// Exported entry points of the runtime core.
#include "core/kavro_tflite_internal.h"

#include <stdarg.h>
#include <stdio.h>

#include "schema/model_reader.h"

void kavroTFLite_setErrorDetail(char* detail, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(detail, KAVRO_ERROR_DETAIL_SIZE, format, args);
  va_end(args);
}

extern "C" {

KAVRO_TFLITE_API const char* kavroTFLiteGetVersion(void) { return KAVRO_TFLITE_VERSION_TEXT; }

KAVRO_TFLITE_API int32_t kavroTFLiteGetOperatorName(const char** name_out, int32_t builtin_code) {
  if (!name_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *name_out = kavroTFLite_builtinOperatorName(builtin_code);
  return KAVRO_TFLITE_STATUS_SUCCESS;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetEnvironmentCount(uint64_t* count_out) {
  if (!count_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *count_out = 2;
  return KAVRO_TFLITE_STATUS_SUCCESS;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetEnvironment(int32_t* environments_out) {
  if (!environments_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  environments_out[0] = KAVRO_TFLITE_ENVIRONMENT_DEFAULT;
  environments_out[1] = KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE;
  return KAVRO_TFLITE_STATUS_SUCCESS;
}

}  // extern "C"
