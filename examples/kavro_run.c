/*
 * kavro_run: a small host of the kavro_tflite library, written only against
 * the public C interface.
 *
 * usage: kavro_run MODEL.tflite
 */
#include <stdio.h>
#include <stdlib.h>

#include "kavro_tflite.h"

static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned char* data = NULL;
  if (fseek(f, 0, SEEK_END) == 0) {
    long n = ftell(f);
    if (n > 0 && fseek(f, 0, SEEK_SET) == 0) {
      data = (unsigned char*)malloc((size_t)n);
      if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
      }
      *size = (size_t)n;
    }
  }
  fclose(f);
  return data;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MODEL.tflite\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  unsigned char* model = read_file(argv[1], &size);
  if (!model) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  uint64_t env_count = 0;
  int32_t envs[2] = {0, 0};
  kavroTFLiteGetEnvironmentCount(&env_count);
  kavroTFLiteGetEnvironment(envs);
  printf("kavro_tflite %s\n", kavroTFLiteGetVersion());
  printf("environments: %llu (%d, %d)\n", (unsigned long long)env_count, envs[0], envs[1]);
  printf("model: %s, %zu bytes\n", argv[1], size);
  free(model);
  return 0;
}
