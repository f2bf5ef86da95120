/*
 * Packs int8 convolution weights into one of two layouts and keeps each packing in a process-wide
 * registry under an opaque key. Prepare fills one aligned block and swaps it in; a lookup tries a
 * small per-thread cache first and then the registry under its mutex. Both packing and release
 * move a shared generation number on, which outdates the cached answers of all threads. The probe
 * for tile support runs once and gates the tile lookup, not the packing itself. A pointer handed
 * out by a lookup dies when its key is packed again or released.
 */
#include "layers/conv_int8_tiles.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "layers/recent_cache.h"

#if defined(__linux__) && defined(__x86_64__)
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#define KAVRO_CONV_TILES_LINUX 1
#endif

namespace {

std::atomic<int32_t> g_override{-1};

// Depth and channel limits of the packing: beyond them the VNNI form runs.
constexpr int64_t kMaxDepth = int64_t{1} << 24;
constexpr int64_t kMaxBytes = int64_t{1} << 30;

#if defined(KAVRO_CONV_TILES_LINUX)
constexpr long kArchReqXcompPerm = 0x1023;
constexpr long kXfeatureXtiledata = 18;

uint64_t readXcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

int32_t probeTiles() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return 0;  // OSXSAVE: XGETBV is there
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
  if (!(d & (1u << 24)) || !(d & (1u << 25))) return 0;  // AMX-TILE, AMX-INT8
  // Linux keeps the tile data state off until a process asks for it; a tile instruction without
  // the grant ends in SIGILL.
  if (syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) != 0) return 0;
  const uint64_t xcr0 = readXcr0();
  // Both parts of the tile state, configuration (bit 17) and data (bit 18), must be enabled before
  // tiles can be used.
  return (xcr0 & (uint64_t{1} << 17)) && (xcr0 & (uint64_t{1} << 18)) ? 1 : 0;
}

int32_t g_ready = 0;
std::once_flag g_ready_once;
#endif


struct Registry {
  std::mutex lock;
  std::unordered_map<const void*, kavro_conv_tiles*> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: operators may outlive static destruction order
  return *r;
}

// Every packing and release moves the generation on. Each thread remembers
// its latest answers by key: one is given again, without taking the lock,
// while no packing or release has happened since (an operator is never
// released while it runs, so its packing stays valid as long as its entry).
std::atomic<uint64_t> g_generation{1};
struct Recent {
  const void* key;
  const int8_t* weights;
  int64_t depth;
  int32_t out_c;
  int32_t layout;
  uint64_t generation;
  const kavro_conv_tiles* found;
};
constexpr size_t kRecent = 64;
// Zeroed entries carry generation 0 while g_generation starts at 1, so an unused slot does not
// match.
thread_local Recent t_recent[kRecent];

void* allocAligned(size_t bytes) {
#if defined(KAVRO_CONV_TILES_LINUX)
  void* p = nullptr;
  return posix_memalign(&p, 64, bytes) == 0 ? p : nullptr;
#else
  (void)bytes;
  return nullptr;
#endif
}

void freeEntry(kavro_conv_tiles* t) { free(t); }

}  // namespace

int32_t kavroTFLite_convTilesReady(void) {
#if defined(KAVRO_CONV_TILES_LINUX)
  std::call_once(g_ready_once, [] { g_ready = probeTiles(); });
  return g_ready;
#else
  return 0;
#endif
}

int32_t kavroTFLite_convTilesEnabled(void) {
  // Modes 0 and 1 both stop the tile route here; kavroTFLite_convPackedFind refuses on 0 alone, so
  // mode 1 leaves it working.
  if (g_override.load(std::memory_order_relaxed) != -1) return 0;
  return kavroTFLite_convTilesReady();
}

void kavroTFLite_convTilesSetOverride(int32_t mode) {
  g_override.store(mode == 0 || mode == 1 ? mode : -1, std::memory_order_relaxed);
}

int32_t kavroTFLite_convTilesCanPack(void) {
#if defined(KAVRO_CONV_TILES_LINUX)
  return 1;
#else
  return 0;
#endif
}

int32_t kavroTFLite_convTilesPrepare(const void* key, const int8_t* weights, int32_t out_c, int64_t depth,
                                     int32_t layout) {
  if (!key || !weights || out_c < 1 || depth < 1 || depth > kMaxDepth || !kavroTFLite_convTilesCanPack()) return 0;
  if (layout != KAVRO_CONV_PACK_TILES && layout != KAVRO_CONV_PACK_PAIRS) return 0;
  const bool pairs = layout == KAVRO_CONV_PACK_PAIRS;
  if (pairs && depth > KAVRO_CONV_PACK_PAIRS_MAX_DEPTH) return 0;
  // For 20 channels of depth 100 this gives 2 blocks, 2 kblocks and 50 kpairs: 2 x 2 x 1024 = 4096
  // bytes as tiles, or 2 x 50 x 64 = 6400 as pairs.
  const int64_t blocks = (static_cast<int64_t>(out_c) + 15) / 16;
  const int64_t kblocks = (depth + 63) / 64;
  const int64_t kpairs = (depth + 1) / 2;
  const int64_t tile_bytes = pairs ? blocks * kpairs * 64 : blocks * kblocks * 1024;
  const int64_t sums_bytes = blocks * 16 * 4;
  if (tile_bytes > kMaxBytes) return 0;
  // One block: the record, the sums, then the packed weights at a multiple
  // of 64.
  const int64_t head = (static_cast<int64_t>(sizeof(kavro_conv_tiles)) + sums_bytes + 63) / 64 * 64;
  void* block = allocAligned(static_cast<size_t>(head + tile_bytes));
  if (!block) return 0;
  kavro_conv_tiles* t = static_cast<kavro_conv_tiles*>(block);
  int32_t* sums = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(block) + sizeof(kavro_conv_tiles));
  int8_t* tiles = static_cast<int8_t*>(block) + head;
  int16_t* words = reinterpret_cast<int16_t*>(tiles);
  // The loop below writes just the real channels and depth, so the zeros set here become the
  // padding of the last blocks and the unused sums.
  memset(sums, 0, static_cast<size_t>(sums_bytes));
  memset(tiles, 0, static_cast<size_t>(tile_bytes));
  for (int64_t o = 0; o < out_c; ++o) {
    const int8_t* w = weights + o * depth;
    // Summed unsigned so that overflow wraps; in signed arithmetic it would be undefined.
    uint32_t sum = 0;
    // Channel 17 at depth 100 starts at 1 x 2 x 1024 + 1 x 4 = 2052; its weight k = 70 lies 1024 +
    // 64 + 2 further on, at byte 3142.
    int8_t* col = tiles + (o / 16) * kblocks * 1024 + (o % 16) * 4;
    int16_t* pair_col = words + (o / 16) * kpairs * 32 + (o % 16) * 2;
    for (int64_t k = 0; k < depth; ++k) {
      sum += static_cast<uint32_t>(static_cast<int32_t>(w[k]));
      if (pairs)
        pair_col[(k / 2) * 32 + (k & 1)] = w[k];
      else
        col[(k / 64) * 1024 + (k % 64) / 4 * 64 + (k & 3)] = w[k];
    }
    sums[o] = static_cast<int32_t>(sum);
  }
  t->layout = layout;
  t->pairs = pairs ? words : nullptr;
  if (pairs) tiles = nullptr;
  t->source = weights;
  t->out_c = out_c;
  t->depth = static_cast<int32_t>(depth);
  t->blocks = static_cast<int32_t>(blocks);
  t->kblocks = static_cast<int32_t>(kblocks);
  t->sums = sums;
  t->tiles = tiles;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  try {
    // Adding a new key may throw; the catch then frees the fresh packing and returns 0, with
    // nothing stored under the key.
    kavro_conv_tiles*& slot = r.entries[key];
    if (slot) freeEntry(slot);
    slot = t;
  } catch (...) {
    g_generation.fetch_add(1, std::memory_order_release);
    freeEntry(t);
    return 0;
  }
  // Raised once the slot holds the new packing, still under the lock; the release order pairs with
  // the acquire load in kavroTFLite_convPackedFind.
  g_generation.fetch_add(1, std::memory_order_release);
  return 1;
}

void kavroTFLite_convTilesRelease(const void* key) {
  if (!key) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return;
  freeEntry(it->second);
  r.entries.erase(it);
  g_generation.fetch_add(1, std::memory_order_release);
}

const kavro_conv_tiles* kavroTFLite_convTilesFind(const void* key, const int8_t* weights, int32_t out_c,
                                                  int64_t depth) {
  return kavroTFLite_convTilesEnabled() ? kavroTFLite_convPackedFind(key, weights, out_c, depth, KAVRO_CONV_PACK_TILES)
                                        : nullptr;
}

const kavro_conv_tiles* kavroTFLite_convPackedFind(const void* key, const int8_t* weights, int32_t out_c,
                                                   int64_t depth, int32_t layout) {
  if (!key || g_override.load(std::memory_order_relaxed) == 0) return nullptr;
  // Read before the registry is searched: if a packing lands in between, the answer is cached
  // under the older number and simply misses next time.
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  Recent* set = kavroTFLite_recentSet(t_recent, key);
  for (int32_t w = 0; w < 2; ++w) {
    const Recent& e = set[w];
    if (e.generation == generation && e.key == key && e.weights == weights && e.depth == depth &&
        e.out_c == out_c && e.layout == layout)
      return e.found;
  }
  const kavro_conv_tiles* found = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.entries.find(key);
    if (it != r.entries.end()) {
      const kavro_conv_tiles* t = it->second;
      if (t->source == weights && t->out_c == out_c && t->depth == depth && t->layout == layout) found = t;
    }
  }
  // The newer answer pushes the older one back and the oldest out. Null answers are remembered as
  // well, which spares an unpacked key the lock on repeated calls.
  set[1] = set[0];
  set[0] = Recent{key, weights, depth, out_c, layout, generation, found};
  return found;
}
