/*
 * Keeps a ledger of live blocks, reached through the user pointer: Malloc adds an entry, Free
 * removes it, and holds searches it by address.
 */
#include "counting_hooks.h"

#include <stdlib.h>
#include <string.h>

void* CountingHooks::Malloc(size_t size, const int32_t* hint, void* user) {
  auto* h = static_cast<CountingHooks*>(user);
  const int64_t index = h->mallocs++;
  // The index has already advanced, so a refused request still counts and later ones go through.
  if (index == h->fail_at) return nullptr;
  void* p = malloc(size ? size : 1);
  h->live[p] = size;
  h->live_bytes += size;
  if (h->live_bytes > h->peak_bytes) h->peak_bytes = h->live_bytes;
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
  // An unknown pointer is counted but not released.
  if (it == h->live.end()) {
    ++h->foreign_frees;
    return;
  }
  h->live_bytes -= it->second;
  h->live.erase(it);
  if (h->quarantine) h->quarantined.push_back(ptr);
  else free(ptr);
}

bool CountingHooks::holds(const void* p, size_t size) const {
  const uint8_t* q = static_cast<const uint8_t*>(p);
  // Finds the first block starting above p, so the one before it is the only candidate: with
  // blocks at 100 and 200, p = 150 leads to 100.
  auto it = live.upper_bound(const_cast<void*>(p));
  if (it == live.begin()) return false;
  --it;
  const uint8_t* base = static_cast<const uint8_t*>(it->first);
  return q >= base && q + size <= base + it->second;
}

CountingHooks::~CountingHooks() {
  for (void* p : quarantined) free(p);
}
