/*
 * kavro_run: a host of the kavro_tflite library, written only against the
 * public C interface.
 *
 *   kavro_run MODEL.tflite [options] [INPUT.npy ...]
 *
 * Inputs come from .npy files (one per graph input, in graph order) or, when
 * none are given, from seeded random data. Prints every output's name, shape,
 * type and first values (the top classes for a classifier-shaped output), and
 * the prediction time.
 *
 * Options:
 *   --environment N    arithmetic environment (0 default, 3 MMALIB-compatible)
 *   --memory-mode N    0: every tensor its own buffer; 1 (default): planned
 *   --flags N          creation flags (decimal or 0x hex)
 *   --scratch BYTES    give the instance host scratch buffers of this size
 *   --runs N           number of predictions (default 10)
 *   --seed N           seed of the random inputs (default 1)
 *   --top K            how many classes to list for a classifier (default 3)
 *   --cpu-features N   narrow the CPU feature word (forces lower kernel builds)
 *   --summary MODE     print the library's summary text after the predictions;
 *                      MODE is the profile mode (0: layers only, 1: timings,
 *                      0x1F: every section)
 */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kavro_tflite.h"

/* Turns a status into the word that fail prints. The default also covers
   KAVRO_TFLITE_STATUS_OTHER_ERROR and any code without a case of its own. */
static const char* status_name(int32_t s) {
  switch (s) {
    case KAVRO_TFLITE_STATUS_SUCCESS: return "SUCCESS";
    case KAVRO_TFLITE_STATUS_INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case KAVRO_TFLITE_STATUS_OUT_OF_RANGE: return "OUT_OF_RANGE";
    case KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT: return "MEMORY_INSUFFICIENT";
    case KAVRO_TFLITE_STATUS_INVALID_MODEL: return "INVALID_MODEL";
    case KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER: return "UNSUPPORTED_PARAMETER";
    case KAVRO_TFLITE_STATUS_NO_QUANTIZATION: return "NO_QUANTIZATION";
    case KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR: return "UNSUPPORTED_OPERATOR";
    case KAVRO_TFLITE_STATUS_NOT_AVAILABLE: return "NOT_AVAILABLE";
    default: return "OTHER_ERROR";
  }
}

/* Prints one line to stderr and returns 1, which main uses as its exit code when create fails.
   With a NULL inst the text comes from the create error, because a failed create leaves no
   instance to ask. */
static int fail(kavro_instance* inst, const char* what, int32_t s) {
  const char* detail = "";
  if (inst) kavroTFLiteGetErrorDetail(inst, &detail);
  else kavroTFLiteGetCreateErrorDetail(&detail);
  /* The ": " appears only before a non-empty detail, so a status without a text ends right after
     its name. */
  fprintf(stderr, "%s failed: %d %s%s%s\n", what, s, status_name(s), detail && detail[0] ? ": " : "", detail ? detail : "");
  return 1;
}

/* Reads a whole file into a 64-byte aligned buffer (the library reads the
 * model in place and needs at least 8-byte alignment). */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned char* data = NULL;
  /* Stays -1 if the seek fails. Since only n > 0 goes on to read, an empty file also gives NULL. */
  long n = -1;
  if (fseek(f, 0, SEEK_END) == 0) n = ftell(f);
  if (n > 0 && fseek(f, 0, SEEK_SET) == 0) {
    /* malloc aligns for any scalar type (16 bytes on x86-64), enough for the
       model and portable to every C runtime. */
    data = (unsigned char*)malloc((size_t)n);
    /* A short read counts as a failure. *size is set even then, so callers must test the pointer
       and not the size. */
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
      free(data);
      data = NULL;
    }
    *size = (size_t)n;
  }
  fclose(f);
  /* The caller owns the buffer and releases it with free. */
  return data;
}

/* Bytes per element for a tensor type code. An unlisted type gives 0, so fill_random's default
   branch then writes nothing. */
static size_t type_size(int8_t type) {
  switch (type) {
    case 0: case 2: return 4;          /* FLOAT32, INT32 */
    case 3: case 6: case 9: return 1;  /* UINT8, BOOL, INT8 */
    case 4: return 8;                  /* INT64 */
    case 7: case 1: return 2;          /* INT16, FLOAT16 */
    default: return 0;
  }
}

static const char* type_name(int8_t type) {
  switch (type) {
    case 0: return "float32";
    case 2: return "int32";
    case 3: return "uint8";
    case 4: return "int64";
    case 6: return "bool";
    case 7: return "int16";
    case 9: return "int8";
    default: return "other";
  }
}

/* The dtype text a NumPy header carries: '<' is little-endian, '|' means byte order does not
   apply, and the digit is the element size in bytes. Little-endian matches x86-64, so load_npy can
   copy the data without converting it. */
static const char* npy_descr(int8_t type) {
  switch (type) {
    case 0: return "<f4";
    case 2: return "<i4";
    case 3: return "|u1";
    case 4: return "<i8";
    case 6: return "|b1";
    case 7: return "<i2";
    case 9: return "|i1";
    default: return "";
  }
}

/* Loads the data of a .npy file (version 1/2/3, C order) of the expected
 * dtype and element count into dst. */
static int load_npy(const char* path, int8_t type, size_t count, void* dst) {
  size_t size = 0;
  unsigned char* file = read_file(path, &size);
  if (!file) {
    fprintf(stderr, "cannot read %s: %s\n", path, strerror(errno));
    return 1;
  }
  int ok = 0;
  /* Ten bytes are the 6-byte magic, two version bytes and the 2-byte length of version 1, so the
     reads up to file[9] below stay inside the buffer. */
  if (size >= 10 && memcmp(file, "\x93NUMPY", 6) == 0) {
    const int major = file[6];
    /* Version 1 keeps a 16-bit little-endian length at byte 8; later versions keep 32 bits there,
       which moves the header text from byte 10 to byte 12. For example, version 1 with bytes 0x76
       0x00 gives a length of 118, so the data starts at 10 + 118 = 128. */
    size_t header_len = major == 1 ? (size_t)(file[8] | file[9] << 8)
                                   : (size >= 12 ? (size_t)(file[8] | file[9] << 8 | file[10] << 16 | (size_t)file[11] << 24) : 0);
    const size_t start = (major == 1 ? 10 : 12) + header_len;
    /* The array starts zeroed and the copy takes at most 511 bytes, so the text that strstr
       searches ends in a zero. */
    char header[512] = {0};
    memcpy(header, file + (major == 1 ? 10 : 12), header_len < sizeof header - 1 ? header_len : sizeof header - 1);
    const char* descr = npy_descr(type);
    if (!strstr(header, descr)) {
      fprintf(stderr, "%s: expected dtype %s\n", path, descr);
    } else if (strstr(header, "'fortran_order': True")) {
      fprintf(stderr, "%s: Fortran order is not supported\n", path);
    } else if (start > size || size - start != count * type_size(type)) {
      fprintf(stderr, "%s: expected %zu elements\n", path, count);
    } else {
      /* Only the byte count has been matched, not the shape in the header: a file of shape (4,)
         also loads into a [2, 2] input. */
      memcpy(dst, file + start, count * type_size(type));
      ok = 1;
    }
  } else {
    fprintf(stderr, "%s: not a .npy file\n", path);
  }
  free(file);
  return ok ? 0 : 1;
}

/* Shared by all inputs: the sequence runs on from one input to the next, so the same seed and
   model give the same data. main sets it before any draw. */
static uint64_t rng_state;
/* A 64-bit xorshift step. A state of 0 would stay 0 forever, which is why main adds 1 when it
   derives the state from the seed: seed 0 starts from 1. */
static uint64_t next_random(void) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return rng_state;
}

static void fill_random(int8_t type, size_t count, void* dst) {
  for (size_t i = 0; i < count; ++i) {
    /* One draw per element whatever its type, so the position in the sequence depends only on the
       element counts. */
    const uint64_t r = next_random();
    switch (type) {
      /* The top 53 bits divided by 2^53 give a fraction from 0 up to 1, then stretched to the
         range -1 to 1. A shifted value of 2^52 gives 0.5 and ends as 0. */
      case 0: ((float*)dst)[i] = (float)((double)(r >> 11) / 9007199254740992.0 * 2.0 - 1.0); break;
      case 2: ((int32_t*)dst)[i] = (int32_t)(r % 4); break;
      /* The cast comes before the subtraction so that the result can be negative: the range is -8
         to 7, and a remainder of 5 gives -3. */
      case 4: ((int64_t*)dst)[i] = (int64_t)(r % 16) - 8; break;
      /* The low byte serves both types: 0xFF reads back as 255 for UINT8 and as -1 for INT8. */
      case 3: case 9: ((uint8_t*)dst)[i] = (uint8_t)r; break;
      case 6: ((uint8_t*)dst)[i] = (uint8_t)(r & 1); break;
      default: memset((char*)dst + i * type_size(type), 0, type_size(type)); break;
    }
  }
}

/* Widens an element to double so that ranking and printing need no code per type. INT64 values
   beyond 2^53 may be rounded. */
static double value_at(int8_t type, const void* data, size_t i) {
  switch (type) {
    case 0: return ((const float*)data)[i];
    case 2: return ((const int32_t*)data)[i];
    case 3: return ((const uint8_t*)data)[i];
    case 4: return (double)((const int64_t*)data)[i];
    case 6: return ((const uint8_t*)data)[i];
    case 9: return ((const int8_t*)data)[i];
    default: return 0;
  }
}

/* The monotonic clock is not moved by changes to the wall clock. Its starting point is arbitrary,
   so only differences between two calls mean anything. */
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Ascending order for qsort. Returning the difference as an int would truncate it, making 0.3 and
   0.7 look equal. */
static int compare_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static void print_output(kavro_instance* inst, int32_t index, int top) {
  const char* name = NULL;
  int32_t rank = 0, shape[6] = {0};
  int8_t type = 0;
  void* data = NULL;
  kavroTFLiteGetTensorName(inst, &name, index);
  kavroTFLiteGetTensorDimension(inst, &rank, index);
  kavroTFLiteGetTensorShape(inst, shape, index);
  kavroTFLiteGetTensorType(inst, &type, index);
  kavroTFLiteGetTensorBuffer(inst, &data, index);
  /* Starting from 1 gives a rank 0 tensor its single element. */
  size_t count = 1;
  printf("output %s: %s [", name ? name : "(unnamed)", type_name(type));
  for (int32_t d = 0; d < rank; ++d) {
    printf("%s%d", d ? ", " : "", shape[d]);
    count *= (size_t)shape[d];
  }
  printf("]\n");
  /* A view has no buffer to hand out, so only its shape line is printed. */
  if (!data) return;
  /* A [1, classes] output reads as a classifier: list its best classes. */
  const size_t classes = rank >= 1 ? (size_t)shape[rank - 1] : 1;
  /* The count equals the last dimension only when the other dimensions multiply to 1: [1, 1000]
     and [1, 1, 1, 1000] qualify, [2, 1000] does not. */
  if (count == classes && classes > 1 && top > 0 && (type == 0 || type == 3 || type == 9)) {
    size_t chosen[16];
    /* Limited by top, by the class count and by the 16 places in chosen. A top of 3 with 2 classes
       lists 2; a top of 50 with 1000 classes lists 16. */
    const int listed = top < 16 && (size_t)top < classes ? top : (int)(classes < 16 ? classes : 16);
    /* Each round scans all classes for the largest one not yet chosen, which is cheap for so few
       rounds and leaves the output untouched. */
    for (int t = 0; t < listed; ++t) {
      /* The value classes is no valid index and stands for "none found yet". */
      size_t best = classes;
      for (size_t c = 0; c < classes; ++c) {
        int taken = 0;
        for (int u = 0; u < t; ++u) taken |= chosen[u] == c;
        /* The strict comparison keeps the lower index on a tie: values 5, 9, 9 list classes 1, 2,
           0. */
        if (!taken && (best == classes || value_at(type, data, c) > value_at(type, data, best))) best = c;
      }
      chosen[t] = best;
      printf("  top %d: class %zu (%g)\n", t + 1, best, value_at(type, data, best));
    }
  }
  printf("  values:");
  /* These are stored values; for a quantized output no scale or zero point is applied. */
  for (size_t i = 0; i < count && i < 8; ++i) printf(" %g", value_at(type, data, i));
  printf("%s\n", count > 8 ? " ..." : "");
}

int main(int argc, char** argv) {
  const char* model_path = NULL;
  const char* inputs[16];
  int input_files = 0;
  int32_t environment = 0, memory_mode = 1, runs = 10, top = 3;
  /* -1 means the option was not given. For the summary this differs from 0, which still prints the
     layers. */
  long long cpu_features = -1, summary = -1;
  uint32_t flags = 0;
  size_t scratch = 0;
  rng_state = 1;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    /* NULL for the last argument, so an option that lacks its value matches no branch and is
       reported as unknown. */
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "--environment") == 0 && v) environment = atoi(v), ++i;
    else if (strcmp(a, "--memory-mode") == 0 && v) memory_mode = atoi(v), ++i;
    else if (strcmp(a, "--flags") == 0 && v) flags = (uint32_t)strtoul(v, NULL, 0), ++i;
    else if (strcmp(a, "--scratch") == 0 && v) scratch = (size_t)strtoull(v, NULL, 0), ++i;
    else if (strcmp(a, "--runs") == 0 && v) runs = atoi(v), ++i;
    else if (strcmp(a, "--seed") == 0 && v) rng_state = strtoull(v, NULL, 0) * 2654435761u + 1, ++i;
    else if (strcmp(a, "--top") == 0 && v) top = atoi(v), ++i;
    else if (strcmp(a, "--cpu-features") == 0 && v) cpu_features = strtoll(v, NULL, 0), ++i;
    else if (strcmp(a, "--summary") == 0 && v) summary = strtoll(v, NULL, 0), ++i;
    else if (a[0] == '-') {
      fprintf(stderr, "unknown option %s\n", a);
      return 2;
    } else if (!model_path) model_path = a;
    else if (input_files < 16) inputs[input_files++] = a;
  }
  /* At least one run is needed, since the mean divides by runs and the median reads times[runs /
     2]. */
  if (!model_path || runs < 1) {
    fprintf(stderr, "usage: %s MODEL.tflite [--environment N] [--memory-mode N] [--flags N] [--scratch BYTES]\n"
                    "       [--runs N] [--seed N] [--top K] [--cpu-features N] [--summary MODE] [INPUT.npy ...]\n",
            argv[0]);
    return 2;
  }
  size_t size = 0;
  unsigned char* model = read_file(model_path, &size);
  if (!model) {
    fprintf(stderr, "cannot read %s: %s\n", model_path, strerror(errno));
    return 1;
  }
  printf("kavro_tflite %s, model %s (%zu bytes)\n", kavroTFLiteGetVersion(), model_path, size);

  kavro_instance* inst = NULL;
  int32_t s = kavroTFLiteCreate(&inst, model, size, NULL, NULL, NULL, NULL, environment, memory_mode, flags);
  if (s) {
    /* No instance exists that could point into the model, so it is released here without passing
       through done. */
    free(model);
    return fail(NULL, "create", s);
  }
  /* Stays 1 until everything has succeeded, so each jump to done reports failure. */
  int rc = 1;
  /* NULL from the start, because done frees them even when no scratch was requested. */
  void *int_buf = NULL, *mid = NULL, *ext = NULL;
  if (cpu_features >= 0 && (s = kavroTFLiteSetCpuFeatures(inst, (uint32_t)cpu_features))) {
    fail(inst, "set CPU features", s);
    goto done;
  }
  /* Must come before the allocation, after which the mode can no longer be set. Mode 0 is skipped,
     as it asks for no profiling. */
  if (summary > 0 && (s = kavroTFLiteSetProfileMode(inst, (int32_t)summary))) {
    fail(inst, "set profile mode", s);
    goto done;
  }
  /* The int area gets a fixed 4096 bytes, while mid and ext both get the requested size. The
     library starts at the first 64-byte boundary in each, so plain malloc will do, though a few
     leading bytes may go unused. */
  if (scratch) {
    int_buf = malloc(4096);
    mid = malloc(scratch);
    ext = malloc(scratch);
    if (!int_buf || !mid || !ext) {
      fprintf(stderr, "out of memory for scratch buffers\n");
      goto done;
    }
    if ((s = kavroTFLiteSetScratchBuffer(inst, int_buf, 4096, mid, scratch, ext, scratch))) {
      fail(inst, "set scratch buffers", s);
      goto done;
    }
  }
  /* Predict would allocate by itself, but its time would then count in the first run. */
  if ((s = kavroTFLiteAllocateTensors(inst))) {
    fail(inst, "allocate", s);
    goto done;
  }
  int32_t n_inputs = 0, n_outputs = 0;
  kavroTFLiteGetNumberOfInputs(inst, &n_inputs);
  kavroTFLiteGetNumberOfOutputs(inst, &n_outputs);
  /* Files are all or nothing: either none, or one for each graph input. */
  if (input_files && input_files != n_inputs) {
    fprintf(stderr, "the model has %d inputs, %d files given\n", n_inputs, input_files);
    goto done;
  }
  for (int32_t k = 0; k < n_inputs; ++k) {
    int32_t index = -1, rank = 0, shape[6] = {0};
    int8_t type = 0;
    void* buffer = NULL;
    kavroTFLiteGetInputTensorIndex(inst, &index, k);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    kavroTFLiteGetTensorType(inst, &type, index);
    /* A NULL buffer can come with a success status, for instance for an input holding constant
       data without the direct IO flag; OTHER_ERROR then stands in for the missing code. */
    if ((s = kavroTFLiteGetTensorBuffer(inst, &buffer, index)) || !buffer) {
      fail(inst, "input buffer", s ? s : KAVRO_TFLITE_STATUS_OTHER_ERROR);
      goto done;
    }
    size_t count = 1;
    for (int32_t d = 0; d < rank; ++d) count *= (size_t)shape[d];
    if (input_files) {
      /* load_npy has already printed the reason, so fail is not called. */
      if (load_npy(inputs[k], type, count, buffer)) goto done;
    } else {
      fill_random(type, count, buffer);
    }
  }
  double* times = (double*)malloc(sizeof(double) * (size_t)runs);
  if (!times) goto done;
  for (int32_t r = 0; r < runs; ++r) {
    const double t0 = now_ms();
    s = kavroTFLitePredict(inst);
    /* Taken before the status check so that the interval covers little more than the predict call. */
    times[r] = now_ms() - t0;
    if (s) {
      /* times is not among the buffers released at done, so this path must free it first. */
      free(times);
      fail(inst, "predict", s);
      goto done;
    }
  }
  /* Printed once, after the timed loop, so the values are those of the last run and printing does
     not affect the times. */
  for (int32_t k = 0; k < n_outputs; ++k) {
    int32_t index = -1;
    kavroTFLiteGetOutputTensorIndex(inst, &index, k);
    print_output(inst, index, top);
  }
  double sum = 0;
  for (int32_t r = 0; r < runs; ++r) sum += times[r];
  qsort(times, (size_t)runs, sizeof(double), compare_double);
  /* Reads the sorted array: 5 runs take times[2], the exact middle; 10 runs take times[5], the
     upper of the two middle values. */
  printf("predict: %d runs, mean %.3f ms, median %.3f ms\n", runs, sum / runs, times[runs / 2]);
  free(times);
  if (summary >= 0) {
    uint64_t length = 0;
    char* text = NULL;
    /* The length already counts the terminating zero. malloc is tried only after the query
       succeeds, so a zero status in the branch below means that memory ran out. */
    if ((s = kavroTFLiteGetSummaryLength(inst, &length)) || !(text = (char*)malloc((size_t)length))) {
      fail(inst, "summary", s ? s : KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
      goto done;
    }
    if ((s = kavroTFLiteGetSummary(inst, text, (size_t)length))) {
      free(text);
      fail(inst, "summary", s);
      goto done;
    }
    fputs(text, stdout);
    free(text);
  }
  rc = 0;
done:
  /* The instance goes first, because it may still point into the scratch buffers and the model
     bytes freed after it. */
  kavroTFLiteDestroy(inst);
  free(int_buf);
  free(mid);
  free(ext);
  free(model);
  return rc;
}
