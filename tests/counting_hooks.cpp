#include "counting_hooks.h"

#include <stdlib.h>
#include <string.h>

void* CountingHooks::Malloc(size_t size, const int32_t* hint, void* user) {
  auto* h = static_cast<CountingHooks*>(user);
  const int64_t index = h->mallocs++;
  if (index == h->fail_at) return nullptr;
  void* p = malloc(size ? size : 1);
  h->live[p] = size;
  h->hints.push_back(hint);
  return p;
}

void* CountingHooks::Memcpy(void* dst, const void* src, size_t size, void* user) {
  static_cast<CountingHooks*>(user)->copies.push_back({src, size});
  return memcpy(dst, src, size);
}

void CountingHooks::Free(void* ptr, void* user) {
  auto* h = static_cast<CountingHooks*>(user);
  if (!ptr) {
    ++h->null_frees;
    return;
  }
  ++h->frees;
  auto it = h->live.find(ptr);
  if (it == h->live.end()) {
    ++h->foreign_frees;
    return;
  }
  h->live.erase(it);
  free(ptr);
}
