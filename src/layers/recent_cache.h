// The per-thread caches of recent lookups keyed by an operator's table of
// records (layers/requant_cache.h, layers/conv_int8_tiles.h).
#ifndef KAVRO_LAYERS_RECENT_CACHE_H
#define KAVRO_LAYERS_RECENT_CACHE_H

#include <stddef.h>
#include <stdint.h>

// The set of two entries of `cache` that may hold `key`. A network's few
// dozen operators share the sets: with one entry a set, two whose keys met in
// one would push each other out on every call and take the lock each time.
// A lookup tries both entries; a new answer goes first, the older one moving
// to second place.
template <class E, size_t N>
inline E* kavroTFLite_recentSet(E (&cache)[N], const void* key) {
  static_assert(N % 2 == 0, "two entries a set");
  const uintptr_t k = reinterpret_cast<uintptr_t>(key) >> 6;
  return &cache[(k ^ (k >> 5) ^ (k >> 10)) % (N / 2) * 2];
}

#endif
