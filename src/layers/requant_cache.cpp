// Narrow requantization arrays kept per operator (see requant_cache.h).
#include "layers/requant_cache.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "layers/recent_cache.h"

namespace {

struct kept_t {
  int32_t count;
  int32_t* words;  // 4 x count, on cache lines of their own
  // The table's first and last records when the arrays were made: a table
  // at a reused address whose operator was never destroyed cannot pass for
  // the one the arrays were made from.
  kavro_requantize_param first, last;
};

// Cache-line aligned memory of the C runtime's (not the host's hooks: it is
// no data of an instance).
int32_t* alignedWords(size_t bytes) {
#if defined(_WIN32)
  return static_cast<int32_t*>(_aligned_malloc(bytes, 64));
#else
  void* p = nullptr;
  return posix_memalign(&p, 64, bytes) == 0 ? static_cast<int32_t*>(p) : nullptr;
#endif
}

void freeWords(int32_t* words) {
#if defined(_WIN32)
  _aligned_free(words);
#else
  free(words);
#endif
}

struct registry_t {
  std::mutex lock;
  std::unordered_map<const void*, kept_t> entries;
};

// Every keep and release moves the generation on. Each thread remembers its
// latest answers by table: one is given again, without taking the lock,
// while no keep or release has happened since (an operator is never
// released while it runs, so its arrays stay valid as long as its entry).
std::atomic<uint64_t> g_generation{1};
struct recent_t {
  const void* table;
  int32_t count;
  uint64_t generation;
  kavro_requantize_param first, last;
  const int32_t* words;
};
constexpr size_t kRecent = 64;
thread_local recent_t t_recent[kRecent];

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
  int32_t* words = alignedWords(bytes);
  if (!words) return;
  if (!kavroTFLite_requantNarrowPrepare(words, table, count, count)) {
    freeWords(words);
    return;
  }
  registry_t& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  try {
    r.entries[table] = kept_t{count, words, table[0], table[count - 1]};
  } catch (const std::bad_alloc&) {
    freeWords(words);
  }
  g_generation.fetch_add(1, std::memory_order_release);
}

static const int32_t* findLocked(const kavro_requantize_param* table, int32_t count) {
  registry_t& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.entries.find(table);
  if (it == r.entries.end() || it->second.count != count) return nullptr;
  const kept_t& k = it->second;
  if (memcmp(&k.first, &table[0], sizeof k.first) != 0 || memcmp(&k.last, &table[count - 1], sizeof k.last) != 0)
    return nullptr;
  return k.words;
}

const int32_t* kavroTFLite_requantNarrowFind(const kavro_requantize_param* table, int32_t count) {
  if (!table || count <= 0) return findLocked(table, count);
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  recent_t* set = kavroTFLite_recentSet(t_recent, table);
  for (int32_t w = 0; w < 2; ++w) {
    const recent_t& e = set[w];
    if (e.generation == generation && e.table == table && e.count == count &&
        memcmp(&e.first, &table[0], sizeof e.first) == 0 && memcmp(&e.last, &table[count - 1], sizeof e.last) == 0)
      return e.words;
  }
  const int32_t* words = findLocked(table, count);
  set[1] = set[0];
  set[0] = recent_t{table, count, generation, table[0], table[count - 1], words};
  return words;
}

void kavroTFLite_requantNarrowRelease(const void* table) {
  registry_t& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.entries.find(table);
  if (it == r.entries.end()) return;
  freeWords(it->second.words);
  r.entries.erase(it);
  g_generation.fetch_add(1, std::memory_order_release);
}
