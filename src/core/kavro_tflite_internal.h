// Internal records and helpers shared by every part of the runtime.
#ifndef KAVRO_TFLITE_INTERNAL_H
#define KAVRO_TFLITE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kavro_tflite.h"

#define KAVRO_TFLITE_VERSION_TEXT "1.2.4.0"
#define KAVRO_ERROR_DETAIL_SIZE 256

// The record behind the opaque handle. It grows with the runtime; what is here
// is what the parts built so far read.
struct kavro_instance {
  const uint8_t* model;       // the host's model bytes, not copied
  size_t model_size;
  uint32_t cpu_features;      // KAVRO_TFLITE_CPU_FEATURE_* bits the kernels may use
  uint32_t cpu_capability;    // detected capability word; keeps which VNNI form exists
  int32_t environment;
  char error_detail[KAVRO_ERROR_DETAIL_SIZE];
};

// Bounded, format-safe writer of the error-detail text. The format is always a
// literal of the library's own; model and host strings go in as arguments.
void kavroTFLite_setErrorDetail(char* detail, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
