// Allocator hooks that count and check every call an instance makes.
#ifndef KAVRO_TEST_COUNTING_HOOKS_H
#define KAVRO_TEST_COUNTING_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "kavro_tflite.h"

struct CountingHooks {
  int64_t mallocs = 0;
  int64_t frees = 0;           // non-null frees
  int64_t null_frees = 0;
  int64_t fail_at = -1;        // the malloc with this index (0-based) answers null
  std::map<void*, size_t> live;
  std::vector<const int32_t*> hints;
  struct Copy {
    const void* src;
    size_t size;
  };
  std::vector<Copy> copies;
  int64_t foreign_frees = 0;   // frees of pointers this hook never handed out
  bool quarantine = false;     // freed blocks are kept until the hooks go, so no address is reused
  std::vector<void*> quarantined;
  size_t live_bytes = 0;
  size_t peak_bytes = 0;       // the most bytes held at once

  // Whether [p, p + size) lies inside one block this hook handed out and
  // that is not freed yet.
  bool holds(const void* p, size_t size) const;

  static void* Malloc(size_t size, const int32_t* hint, void* user);
  static void* Memcpy(void* dst, const void* src, size_t size, void* user);
  static void Free(void* ptr, void* user);

  CountingHooks() = default;
  CountingHooks(const CountingHooks&) = delete;
  CountingHooks& operator=(const CountingHooks&) = delete;
  ~CountingHooks();

  int32_t create(kavro_instance** inst, const std::vector<uint8_t>& model, int32_t memory_mode = 0,
                 int32_t environment = 0, uint32_t flags = 0) {
    return kavroTFLiteCreate(inst, model.data(), model.size(), Malloc, Memcpy, Free, this, environment,
                             memory_mode, flags);
  }
};

#endif
