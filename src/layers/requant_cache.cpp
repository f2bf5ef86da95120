// Narrow requantization arrays kept per operator (see requant_cache.h).
#include "layers/requant_cache.h"

#include <stdlib.h>

#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct kept_t {
  int32_t count;
  int32_t* words;  // 4 x count, on cache lines of their own
};

struct registry_t {
  std::mutex lock;
  std::unordered_map<const void*, kept_t> entries;
};

// Never destroyed: operators may be destroyed during static teardown.
registry_t& registry() {
  static registry_t* r = new registry_t;
  return *r;
}

}  // namespace

void kavroTFLite_requantNarrowKeep(const kavro_requantize_param* table, int32_t count) {
  kavroTFLite_requantNarrowRelease(table);
  if (!table || count <= 0 || count > (1 << 24)) return;
  const size_t bytes = (static_cast<size_t>(count) * 4 * sizeof(int32_t) + 63) / 64 * 64;
  int32_t* words = static_cast<int32_t*>(aligned_alloc(64, bytes));
  if (!words) return;
  if (!kavroTFLite_requantNarrowPrepare(words, table, count, count)) {
    free(words);
    return;
  }
  registry_t& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  try {
    r.entries[table] = kept_t{count, words};
  } catch (const std::bad_alloc&) {
    free(words);
  }
}

const int32_t* kavroTFLite_requantNarrowFind(const kavro_requantize_param* table, int32_t count) {
  registry_t& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.entries.find(table);
  return it != r.entries.end() && it->second.count == count ? it->second.words : nullptr;
}

void kavroTFLite_requantNarrowRelease(const void* table) {
  registry_t& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.entries.find(table);
  if (it == r.entries.end()) return;
  free(it->second.words);
  r.entries.erase(it);
}
