/*
 * kavro_dump_outputs: runs models on seeded inputs and writes what came out,
 * so two builds of the library (e.g. Linux and Windows) can be compared byte
 * for byte. Written only against the public C interface.
 *
 *   kavro_dump_outputs OUT_DIR MODEL.tflite [MODEL.tflite ...]
 *
 * For each model it writes OUT_DIR/<file name>.out: a text header line per
 * step ("status create|allocate|predict N"), then per output tensor a line
 * "output I type T bytes N" followed by N raw bytes. Inputs are filled from a
 * generator seeded by the model's file name, with values that are exact in
 * every type (floats are multiples of 1/1024 in [-1, 1]; integer and bool
 * inputs small and non-negative, so index inputs stay in range), and the same
 * on every platform. Memory mode 1, environment 0.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavro_tflite.h"

static size_t type_size(int8_t type) {
  switch (type) {
    case 0: case 2: return 4;          /* FLOAT32, INT32 */
    case 3: case 6: case 9: return 1;  /* UINT8, BOOL, INT8 */
    case 4: return 8;                  /* INT64 */
    default: return 0;
  }
}

static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned char* data = NULL;
  long n = -1;
  if (fseek(f, 0, SEEK_END) == 0) n = ftell(f);
  if (n > 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = (unsigned char*)malloc((size_t)n);
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
      free(data);
      data = NULL;
    }
    *size = (size_t)n;
  }
  fclose(f);
  return data;
}

static const char* base_name(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

static uint64_t next(uint64_t* s) {
  /* xorshift64*: the same sequence everywhere. */
  *s ^= *s >> 12;
  *s ^= *s << 25;
  *s ^= *s >> 27;
  return *s * 2685821657736338717ULL;
}

static void fill(void* buf, int8_t type, int64_t count, uint64_t* s) {
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t r = next(s) >> 32;
    switch (type) {
      case 0: ((float*)buf)[i] = (float)((int32_t)(r % 2049) - 1024) / 1024.0f; break;
      case 2: ((int32_t*)buf)[i] = (int32_t)(r % 2); break;
      case 4: ((int64_t*)buf)[i] = (int64_t)(r % 2); break;
      case 6: ((uint8_t*)buf)[i] = (uint8_t)(r & 1); break;
      case 3: ((uint8_t*)buf)[i] = (uint8_t)r; break;
      case 9: ((int8_t*)buf)[i] = (int8_t)(uint8_t)r; break;
      default: break;
    }
  }
}

static int64_t element_count(kavro_instance* inst, int32_t t) {
  int32_t rank = 0, shape[8] = {0};
  if (kavroTFLiteGetTensorDimension(inst, &rank, t) != 0 || rank < 0 || rank > 6) return -1;
  if (kavroTFLiteGetTensorShape(inst, shape, t) != 0) return -1;
  int64_t n = 1;
  for (int32_t d = 0; d < rank; ++d) n *= shape[d];
  return n;
}

static void run_one(const char* path, FILE* out) {
  size_t size = 0;
  unsigned char* model = read_file(path, &size);
  if (!model) {
    fprintf(out, "status read -1\n");
    return;
  }
  kavro_instance* inst = NULL;
  int32_t s = kavroTFLiteCreate(&inst, model, size, NULL, NULL, NULL, NULL, 0, 1, 0);
  fprintf(out, "status create %d\n", s);
  if (s == 0) {
    s = kavroTFLiteAllocateTensors(inst);
    fprintf(out, "status allocate %d\n", s);
  }
  if (s == 0) {
    uint64_t seed = 0x9E3779B97F4A7C15ULL;
    for (const char* p = base_name(path); *p; ++p) seed = (seed ^ (unsigned char)*p) * 1099511628211ULL;
    if (seed == 0) seed = 1;
    int32_t inputs = 0;
    kavroTFLiteGetNumberOfInputs(inst, &inputs);
    for (int32_t i = 0; i < inputs && s == 0; ++i) {
      int32_t t = -1;
      int8_t type = -1;
      void* buf = NULL;
      if ((s = kavroTFLiteGetInputTensorIndex(inst, &t, i)) != 0) break;
      if ((s = kavroTFLiteGetTensorType(inst, &type, t)) != 0) break;
      if ((s = kavroTFLiteGetTensorBuffer(inst, &buf, t)) != 0) break;
      const int64_t n = element_count(inst, t);
      if (buf && n > 0) fill(buf, type, n, &seed);
    }
    if (s == 0) s = kavroTFLitePredict(inst);
    fprintf(out, "status predict %d\n", s);
  }
  if (s == 0) {
    int32_t outputs = 0;
    kavroTFLiteGetNumberOfOutputs(inst, &outputs);
    for (int32_t i = 0; i < outputs; ++i) {
      int32_t t = -1;
      int8_t type = -1;
      void* buf = NULL;
      kavroTFLiteGetOutputTensorIndex(inst, &t, i);
      kavroTFLiteGetTensorType(inst, &type, t);
      kavroTFLiteGetTensorBuffer(inst, &buf, t);
      const int64_t n = element_count(inst, t);
      const size_t bytes = (buf && n > 0) ? (size_t)n * type_size(type) : 0;
      fprintf(out, "output %d type %d bytes %llu\n", i, type, (unsigned long long)bytes);
      if (bytes) fwrite(buf, 1, bytes, out);
      fprintf(out, "\n");
    }
  }
  kavroTFLiteDestroy(inst);
  free(model);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT_DIR MODEL.tflite [MODEL.tflite ...]\n", argv[0]);
    return 2;
  }
  for (int a = 2; a < argc; ++a) {
    char name[4096];
    snprintf(name, sizeof name, "%s/%s.out", argv[1], base_name(argv[a]));
    FILE* out = fopen(name, "wb");
    if (!out) {
      fprintf(stderr, "cannot write %s\n", name);
      return 1;
    }
    run_one(argv[a], out);
    fclose(out);
  }
  return 0;
}
