// The static memory planner. Every tensor that needs a buffer while the graph
// runs gets a byte range in MID, GLOBAL, the ext scratch (EXTS) or the
// planner's own EXT buffer; tensors whose operator lifetimes do not overlap
// share bytes. Per operator it also lays out the MID bytes above that
// operator's tensors: line cache, work area, and the spare rest.
#include <stdint.h>
#include <string.h>

#include "core/tensor.h"
#include "engine/engine.h"

// The texts hosts see (pass 2 replaces most of them with its own); the
// wording is fixed. Macros, so that the formats stay checked literals.
#define DSA_TEXT_MSMC_TOO_SMALL "MSMC size too small"
#define DSA_TEXT_INVALID_ORDER "invalid dsa order %d > %d"
#define DSA_TEXT_ISOLATE_INPUT "isolate input tensor must be allocated"
#define DSA_TEXT_OVERWRAP "Invalid dsa allocation. tensor %d and tensor %d is overwrap"
#define DSA_TEXT_OFFSET_LIST "Invalid dsa_buf.offset_list at %d"
#define DSA_TEXT_OUTPUT_NOT_PLACEABLE "dsa output tensor could not locate to scratch."
#define DSA_TEXT_MSMC_OVERFLOW "msmc size overflow\n"
#define DSA_TEXT_OUT_OF_MEMORY "dsa out of memory."
#define DSA_TEXT_IO_IN_MID "dsa input or output tensor could not locate to mid."
#define DSA_TEXT_LIFETIME_RANGE "invalid dsa lifetime %d to %d of tensor %d"
#define DSA_TEXT_RESTORED_TYPE "context block: tensor %d has memory type %d"
#define DSA_TEXT_RESTORED_TENSOR "context block: tensor %d does not fit memory type %d"
#define DSA_TEXT_RESTORED_OPERATOR "context block: operator %d does not fit memory type %d"

namespace {

constexpr int64_t kNoLimit = INT64_MAX;
// The largest byte count whose round-up to 64 still fits the int32
// `planned_size`.
constexpr int64_t kMaxTensorBytes = 2147483584;
constexpr int64_t kSizeAlign = 64;

// Planning order: the small fast memories first, the unbounded EXT last.
constexpr int32_t kTypeOrder[4] = {DSA_MEMORY_MID, DSA_MEMORY_GLOBAL, DSA_MEMORY_EXTS, DSA_MEMORY_EXT};

// Slots of `planner_times`; each memory type's VALIDATE slot follows its
// ALLOCATE slot.
constexpr int32_t kTimeInitialize = 0;
constexpr int32_t kTimeDsaAllocate = 9;

static_assert(sizeof(kavro_dsa_offset_info) == 16, "offset list entries are 16 bytes in the work buffer");
static_assert(sizeof(kavro_dsa_candidate) == 16, "candidates are 16 bytes in the work buffer");
static_assert(sizeof(kavro_dsa_offset_info*) == 8, "list pointers are 8 bytes in the work buffer");

int32_t allocate_time_slot(int32_t type) {
  switch (type) {
    case DSA_MEMORY_MID: return 1;
    case DSA_MEMORY_GLOBAL: return 3;
    case DSA_MEMORY_EXT: return 5;
    default: return 7;  // EXTS
  }
}

void stamp_time(kavro_instance* instance, int32_t slot, int64_t* mark_ns) {
  if (instance->profile_mode == 0) return;
  instance->planner_times[slot] = (kavroTFLite_nowNs() - *mark_ns) / 1000;
  *mark_ns = kavroTFLite_nowNs();
}

// A region without a buffer yields no addresses, rather than small integers
// posing as pointers.
uint8_t* at(void* base, int64_t offset) { return base ? static_cast<uint8_t*>(base) + offset : nullptr; }

bool direct_io(const kavro_instance* instance) { return (instance->flags & KAVRO_TFLITE_FLAG_DIRECT_IO) != 0; }

// A candidate that no release reached has no last use; it still is written
// by its first operator, so it occupies its bytes there.
int32_t lifetime_end(const kavro_dsa_tensor_info& d) { return d.last_use < d.first_use ? d.first_use : d.last_use; }

bool offset_list_bytes(int32_t operator_count, int32_t tensor_count, uint64_t* bytes) {
  if (operator_count < 0 || tensor_count < 0) return false;
  const int64_t ops = operator_count;
  const int64_t tensors = tensor_count;
  int64_t pointers = 0, lists = 0, candidates = 0, sum = 0;
  if (__builtin_mul_overflow(ops, int64_t{8}, &pointers)) return false;
  if (__builtin_mul_overflow(ops * 16, tensors + 2, &lists)) return false;
  if (__builtin_mul_overflow(tensors * 16, ops, &candidates)) return false;
  if (__builtin_add_overflow(pointers, lists, &sum)) return false;
  if (__builtin_add_overflow(sum, candidates, &sum)) return false;
  *bytes = static_cast<uint64_t>(sum);
  return true;
}

int64_t region_capacity(const kavro_instance* instance, int32_t type) {
  switch (type) {
    case DSA_MEMORY_MID:
      if (instance->sub_core_parameters.sub_core_count != 0) return 0;
      return instance->mid_usable - instance->mma_shared_size;
    case DSA_MEMORY_GLOBAL: return instance->global_usable;
    case DSA_MEMORY_EXTS: return instance->work_exts_size;
    default: return kNoLimit;
  }
}

bool is_planned_type(int32_t type) {
  return type == DSA_MEMORY_MID || type == DSA_MEMORY_GLOBAL || type == DSA_MEMORY_EXTS || type == DSA_MEMORY_EXT;
}

int64_t max_high_water(const kavro_instance* instance, int32_t first, int32_t last) {
  int64_t v = 0;
  for (int32_t k = first; k <= last; ++k)
    if (instance->dsa_info[k].high_water > v) v = instance->dsa_info[k].high_water;
  return v;
}

// Whether [offset, offset + size) avoids every interval already in the
// operator's list (kept sorted by offset).
bool interval_free(const kavro_dsa_info& info, const kavro_dsa_offset_info* list, int64_t offset, int64_t size) {
  const int32_t n = info.offset_count;
  if (n == 0) return true;
  if (offset + size <= list[0].offset) return true;
  for (int32_t i = 0; i + 1 < n; ++i)
    if (offset >= list[i].offset + list[i].size && offset + size <= list[i + 1].offset) return true;
  return offset >= info.high_water;
}

void insert_interval(kavro_dsa_info* info, kavro_dsa_offset_info* list, int64_t offset, int32_t size) {
  int32_t p = 0;
  while (p < info->offset_count && list[p].offset <= offset) ++p;
  for (int32_t i = info->offset_count; i > p; --i) list[i] = list[i - 1];
  list[p].offset = offset;
  list[p].size = size;
  info->offset_count += 1;
  if (offset + size > info->high_water) info->high_water = offset + size;
}

// Ascending by offset. Only the offset of a candidate decides the placement,
// so the order among equal offsets is immaterial; insertion sort keeps it
// anyway.
void sort_candidates(kavro_dsa_candidate* c, int64_t count) {
  for (int64_t i = 1; i < count; ++i) {
    const kavro_dsa_candidate key = c[i];
    int64_t j = i;
    while (j > 0 && c[j - 1].offset > key.offset) {
      c[j] = c[j - 1];
      --j;
    }
    c[j] = key;
  }
}

// Places one tensor of the memory type being planned, or leaves it for the
// next type.
void place_tensor(kavro_tensor* t, kavro_dsa_offset_info** lists, kavro_dsa_candidate* candidates,
                  kavro_instance* instance, int64_t capacity) {
  kavro_dsa_tensor_info& d = t->dsa;
  const int32_t first = d.first_use;
  const int32_t last = lifetime_end(d);
  const int64_t s = d.planned_size;

  // The operators' caches and work areas sit above their tensors in MID, and
  // the same room is kept free in every type.
  int64_t max_cache = 0, max_work = 0;
  for (int32_t k = first; k <= last; ++k) {
    if (instance->dsa_info[k].cache_size > max_cache) max_cache = instance->dsa_info[k].cache_size;
    if (instance->dsa_info[k].work_size > max_work) max_work = instance->dsa_info[k].work_size;
  }
  const int64_t limit = capacity - max_cache - max_work;

  int64_t count = 0;
  for (int32_t k = first; k <= last; ++k) {
    const kavro_dsa_offset_info* list = lists[k];
    const int32_t n = instance->dsa_info[k].offset_count;
    int64_t cursor = 0;
    for (int32_t m = 0; m <= n; ++m) {
      const int64_t gap_end = m < n ? list[m].offset : limit;
      if (gap_end - cursor >= s) {
        candidates[count].offset = cursor;
        candidates[count].op = k;
        ++count;
      }
      if (m < n) cursor = list[m].offset + list[m].size;
    }
  }
  sort_candidates(candidates, count);

  bool found = false;
  int64_t offset = 0;
  for (int64_t c = 0; c < count && !found; ++c) {
    found = true;
    for (int32_t k = first; k <= last && found; ++k)
      found = interval_free(instance->dsa_info[k], lists[k], candidates[c].offset, s);
    if (found) offset = candidates[c].offset;
  }
  if (!found) offset = max_high_water(instance, first, last);

  if (offset + s > limit) {
    d.planned = 0;
    d.placement_done = 1;
    return;
  }
  // A tensor of no bytes occupies nothing: an empty interval in the lists
  // would only sit inside its neighbours.
  if (s > 0) {
    for (int32_t k = first; k <= last; ++k) insert_interval(&instance->dsa_info[k], lists[k], offset, d.planned_size);
  }
  d.planned_offset = offset;
  d.placement_done = 1;
}

// -1, 0 or 1 for the sign of a x b, without forming the product.
int32_t product_sign(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  return (a > 0) == (b > 0) ? 1 : -1;
}

bool placements_collide(const kavro_tensor& a, const kavro_tensor& b) {
  const int64_t fi = a.dsa.first_use, li = lifetime_end(a.dsa);
  const int64_t fj = b.dsa.first_use, lj = lifetime_end(b.dsa);
  const int64_t oi = a.dsa.planned_offset, ei = oi + a.dsa.planned_size;
  const int64_t oj = b.dsa.planned_offset, ej = oj + b.dsa.planned_size;
  // Lifetimes and byte ranges that cross each other.
  if (product_sign(fi - fj, li - lj) > 0 && product_sign(fi - lj, li - fj) < 0 &&
      product_sign(oi - (ej - 1), (ei - 1) - oj) < 0 && product_sign(oi - oj, ei - ej) > 0)
    return true;
  // The crossing test above misses nested ranges and shared ends; a full
  // intersection test catches every real collision and never fires on a
  // sound plan.
  const bool lifetimes_meet = fi <= lj && fj <= li;
  const bool bytes_meet = a.dsa.planned_size > 0 && b.dsa.planned_size > 0 && oi < ej && oj < ei;
  return lifetimes_meet && bytes_meet;
}

// A context block comes from the host; its placements must stay inside the
// regions before anything is addressed through them.
int32_t check_restored_type(kavro_tensor* tensors, kavro_instance* instance, int32_t type) {
  int64_t capacity = region_capacity(instance, type);
  // A region too small for anything still holds an empty plan.
  if (capacity < 0) capacity = 0;
  if (type == DSA_MEMORY_EXT) {
    // The EXT buffer is sized from the restored high waters, which no plan
    // puts past its tensors laid end to end: a larger one would have the
    // host asked for whatever the context says.
    int64_t end_to_end = 0;
    for (int32_t i = 0; i < instance->tensor_count; ++i)
      if (tensors[i].saved_memory_type == type) end_to_end += tensors[i].dsa.planned_size;
    capacity = 0;
    for (int32_t k = 0; k < instance->operator_count; ++k) {
      const int64_t high_water = instance->dsa_info[k].saved_high_water[type];
      if (high_water > end_to_end) {
        kavroTFLite_setError(instance, DSA_TEXT_RESTORED_OPERATOR, k, type);
        return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
      }
      if (high_water > capacity) capacity = high_water;
    }
  }
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    const kavro_dsa_info& info = instance->dsa_info[k];
    if (info.saved_high_water[type] < 0 || info.saved_high_water[type] > capacity || info.saved_cache_size < 0) {
      kavroTFLite_setError(instance, DSA_TEXT_RESTORED_OPERATOR, k, type);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    const kavro_tensor& t = tensors[i];
    if (t.saved_memory_type != type) continue;
    if (t.saved_offset < 0 || t.saved_offset > capacity - t.dsa.planned_size) {
      kavroTFLite_setError(instance, DSA_TEXT_RESTORED_TENSOR, i, type);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  return 0;
}

}  // namespace

int32_t kavroTFLite_dsaOffsetListUsage(uint64_t* bytes, kavro_instance* instance) {
  uint64_t size = 0;
  if (!offset_list_bytes(instance->operator_count, instance->tensor_count, &size))
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  *bytes = size;
  return 0;
}

int32_t kavroTFLite_allocateOffsetBuffer(kavro_dsa_offset_info*** lists, kavro_dsa_candidate** candidates,
                                         kavro_instance* instance, int32_t operator_count, int32_t tensor_count) {
  uint64_t need = 0;
  if (!offset_list_bytes(operator_count, tensor_count, &need)) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  if (need == 0) {
    // No operators: nothing to carve, and a graph without operators may
    // well have no arena at all.
    *lists = nullptr;
    *candidates = nullptr;
    return 0;
  }
  if (!instance->work_offset_list || static_cast<uint64_t>(instance->work_offset_list_size) < need)
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;

  uint8_t* base = instance->work_offset_list;
  const size_t entries = static_cast<size_t>(tensor_count) + 2;
  const size_t list_bytes = entries * sizeof(kavro_dsa_offset_info);
  uint8_t* first_list = base + sizeof(kavro_dsa_offset_info*) * static_cast<size_t>(operator_count);
  kavro_dsa_offset_info** table = reinterpret_cast<kavro_dsa_offset_info**>(base);
  for (int32_t i = 0; i < operator_count; ++i) {
    table[i] = reinterpret_cast<kavro_dsa_offset_info*>(first_list + static_cast<size_t>(i) * list_bytes);
    // The whole list: clearing `operator_count` + 2 entries would run into
    // the next list whenever operators outnumber tensors.
    for (size_t e = 0; e < entries; ++e) kavroTFLite_init_kavro_dsa_offset_info(&table[i][e]);
  }
  *lists = table;
  *candidates = reinterpret_cast<kavro_dsa_candidate*>(first_list + static_cast<size_t>(operator_count) * list_bytes);
  return 0;
}

void kavrotFLite_dsaMemoryAllocationResetOffset(kavro_dsa_offset_info** lists, kavro_instance* instance) {
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    instance->dsa_info[k].high_water = 0;
    instance->dsa_info[k].offset_count = 0;
    for (int32_t e = 0; e < instance->tensor_count; ++e) {
      lists[k][e].offset = 0;
      lists[k][e].size = 0;
    }
  }
}

int32_t kavroTFLite_dsaMemoryAllocationOneMemoryTypeCalc(kavro_tensor* tensors, kavro_dsa_offset_info** lists,
                                                         kavro_dsa_candidate* candidates, kavro_instance* instance,
                                                         int32_t type) {
  kavrotFLite_dsaMemoryAllocationResetOffset(lists, instance);
  const int64_t capacity = region_capacity(instance, type);

  for (;;) {
    // Greedy choice: the tensor whose lifetime is currently lowest goes
    // next, so the high waters rise as little as possible.
    int32_t best = -1;
    int64_t best_v = 0, best_s = 0;
    int32_t best_r = 0, best_w = 0;
    for (int32_t i = 0; i < instance->tensor_count; ++i) {
      const kavro_dsa_tensor_info& d = tensors[i].dsa;
      if (d.placement_done) continue;
      const int32_t last = lifetime_end(d);
      const int64_t v = max_high_water(instance, d.first_use, last);
      const int32_t r = d.view_release_count;
      int32_t w = 0;
      for (int32_t k = d.first_use; k <= last; ++k)
        if (!instance->dsa_info[k].absorbed) ++w;
      if (w < 2) w = 2;
      const int64_t s = d.planned_size;
      bool better = best < 0;
      if (!better) {
        if (v != best_v) better = v < best_v;
        else if (r != best_r) better = r > best_r;
        else if (w != best_w) better = w < best_w;
        else better = s > best_s;
      }
      if (better) {
        best = i;
        best_v = v;
        best_r = r;
        best_w = w;
        best_s = s;
      }
    }
    if (best < 0) break;
    place_tensor(&tensors[best], lists, candidates, instance, capacity);
  }

  for (int32_t k = 0; k < instance->operator_count; ++k)
    instance->dsa_info[k].saved_high_water[type] = instance->dsa_info[k].high_water;
  return 0;
}

int32_t kavroTFLite_dsaMemoryAllocationOneMemoryTypeRestore(kavro_tensor* tensors, kavro_dsa_offset_info** /*lists*/,
                                                            kavro_instance* instance, int32_t type) {
  const int32_t status = check_restored_type(tensors, instance, type);
  if (status != 0) return status;
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    kavro_tensor& t = tensors[i];
    if (t.saved_memory_type == type) {
      t.memory_type = DSA_MEMORY_NONE;
      t.dsa.planned_offset = t.saved_offset;
      t.dsa.planned = 1;
      t.dsa.placement_done = 1;
    } else if (t.dsa.planned && !t.dsa.placement_done) {
      t.dsa.planned = 0;
    }
  }
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    instance->dsa_info[k].high_water = instance->dsa_info[k].saved_high_water[type];
    instance->dsa_info[k].cache_size = instance->dsa_info[k].saved_cache_size;
  }
  return 0;
}

int32_t kavroTFLite_dsaMemoryAllocationOneMemoryTypeAssign(kavro_tensor* tensors, kavro_instance* instance,
                                                           int32_t type) {
  int64_t largest = 0;
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    const kavro_dsa_info& info = instance->dsa_info[k];
    int64_t need = info.high_water;
    if (type == DSA_MEMORY_MID) {
      need += static_cast<int64_t>(instance->mma_shared_size) + info.work_size;
      // A cache that does not fit is dropped later, so it is not required.
      if (need + info.cache_size <= instance->mid_usable) need += info.cache_size;
    }
    if (need > largest) largest = need;
  }
  switch (type) {
    case DSA_MEMORY_MID: instance->mid_required = largest; break;
    case DSA_MEMORY_EXTS: instance->ext_scratch_required = largest; break;
    case DSA_MEMORY_GLOBAL: instance->global_required = largest; break;
    default:
      if (largest != 0) {
        kavroTFLite_free(instance, instance->ext_buffer);
        instance->ext_buffer = kavroTFLite_malloc(instance, static_cast<size_t>(largest));
        if (!instance->ext_buffer) {
          // The old buffer is gone; a size without it would be freed again.
          instance->ext_buffer_size = 0;
          return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
        }
        instance->ext_buffer_size = largest;
      }
      break;
  }

  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    kavro_tensor& t = tensors[i];
    if (t.data || t.dsa.planned_size == 0 || !t.dsa.planned || t.memory_type != DSA_MEMORY_NONE) continue;
    if (!direct_io(instance) && t.is_graph_output) {
      // The host reads graph outputs from their own buffers, never scratch.
      kavroTFLite_setError(instance, "%s", DSA_TEXT_OUTPUT_NOT_PLACEABLE);
      return KAVRO_TFLITE_STATUS_OTHER_ERROR;
    }
    if (t.constant) return KAVRO_TFLITE_STATUS_OTHER_ERROR;
    t.memory_type = type;
    t.location = type;
    t.data = nullptr;
    if (type == DSA_MEMORY_GLOBAL) t.dsa.planned_address = at(instance->global_buffer, t.dsa.planned_offset);
    if (type == DSA_MEMORY_EXT) t.dsa.planned_address = at(instance->ext_buffer, t.dsa.planned_offset);
  }
  return 0;
}

int32_t kavroTFLite_dsaMemoryAllocationOneMemoryType(kavro_tensor* tensors, kavro_dsa_offset_info** lists,
                                                     kavro_dsa_candidate* candidates, kavro_instance* instance,
                                                     int32_t type) {
  const int32_t status = instance->context_restored
                             ? kavroTFLite_dsaMemoryAllocationOneMemoryTypeRestore(tensors, lists, instance, type)
                             : kavroTFLite_dsaMemoryAllocationOneMemoryTypeCalc(tensors, lists, candidates, instance,
                                                                                type);
  if (status != 0) return status;
  return kavroTFLite_dsaMemoryAllocationOneMemoryTypeAssign(tensors, instance, type);
}

int32_t kavroTFLite_dsaValidateAddress(kavro_tensor* tensors, kavro_dsa_offset_info** lists, kavro_instance* instance) {
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    if (!tensors[i].dsa.planned) continue;
    for (int32_t j = i + 1; j < instance->tensor_count; ++j) {
      if (!tensors[j].dsa.planned || tensors[j].memory_type != tensors[i].memory_type) continue;
      if (placements_collide(tensors[i], tensors[j])) {
        kavroTFLite_setError(instance, DSA_TEXT_OVERWRAP, i, j);
        return KAVRO_TFLITE_STATUS_OTHER_ERROR;
      }
    }
  }
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    const kavro_dsa_offset_info* list = lists[k];
    for (int32_t e = 1; e < instance->dsa_info[k].offset_count; ++e) {
      if (list[e].offset < list[e - 1].offset + list[e - 1].size) {
        kavroTFLite_setError(instance, DSA_TEXT_OFFSET_LIST, k);
        return KAVRO_TFLITE_STATUS_OTHER_ERROR;
      }
    }
  }
  return 0;
}

int32_t kavroTFLite_dsaAllocateTensors(kavro_instance* instance) {
  if (instance->memory_mode == 0) return 0;
  const int64_t mma = instance->mma_shared_size;
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    kavro_tensor& t = instance->tensors[i];
    if (!t.dsa.planned) continue;
    switch (t.memory_type) {
      case DSA_MEMORY_MID: t.dsa.planned_address = at(instance->mid_buffer, mma + t.dsa.planned_offset); break;
      case DSA_MEMORY_EXTS: t.dsa.planned_address = at(instance->work_exts, t.dsa.planned_offset); break;
      case DSA_MEMORY_GLOBAL: t.dsa.planned_address = at(instance->global_buffer, t.dsa.planned_offset); break;
      default: break;
    }
  }

  const int64_t mid_usable = instance->mid_usable;
  if (mid_usable == 0) return 0;
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    kavro_dsa_info& info = instance->dsa_info[k];
    const int64_t base = info.saved_high_water[DSA_MEMORY_MID] + mma;
    int64_t end = 0;
    if (info.cache_size != 0 && base + info.cache_size + info.work_size <= mid_usable) {
      info.cache_address = at(instance->mid_buffer, base);
      info.work_address = at(instance->mid_buffer, base + info.cache_size);
      end = base + info.cache_size + info.work_size;
    } else {
      info.cache_size = 0;
      info.cache_address = nullptr;
      info.work_address = at(instance->mid_buffer, base);
      end = base + info.work_size;
    }
    const int64_t spare = mid_usable - end;
    if (spare < 0) {
      kavroTFLite_setError(instance, "%s", DSA_TEXT_MSMC_OVERFLOW);
      return KAVRO_TFLITE_STATUS_OTHER_ERROR;
    }
    info.spare_address = at(instance->mid_buffer, end);
    // A MID buffer of 2 GiB or more offers at least this much spare.
    info.spare_size = spare > INT32_MAX ? INT32_MAX : static_cast<int32_t>(spare);
  }
  return 0;
}

int32_t kavroTFLite_dsaMemoryAllocation(kavro_tensor* tensors, kavro_instance* instance) {
  int64_t mark_ns = instance->profile_mode != 0 ? kavroTFLite_nowNs() : 0;
  const int64_t mid_usable = instance->mid_usable;
  const int64_t mma = instance->mma_shared_size;
  const bool restored = instance->context_restored != 0;

  instance->mma_shared = mid_usable >= mma ? instance->mid_buffer : nullptr;

  // Every operator's work area sits at the bottom of MID until the plan lifts
  // it above the operator's tensors; it must fit even with no tensor there.
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    kavro_dsa_info& info = instance->dsa_info[k];
    if (mid_usable < mma + info.work_size) {
      kavroTFLite_setError(instance, "%s", DSA_TEXT_MSMC_TOO_SMALL);
      return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    }
    info.work_address = at(instance->mid_buffer, mma);
    const bool cache_fits = info.cache_size != 0 && mid_usable >= mma + info.work_size + info.cache_size;
    info.cache_address = cache_fits ? at(instance->mid_buffer, mma + info.work_size) : nullptr;
    info.spare_address = nullptr;
    info.spare_size = 0;
  }

  if (instance->memory_mode == 0) return 0;

  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    kavro_tensor& t = tensors[i];
    const int64_t count = kavroTFLite_getTensorLength(&t);
    const int64_t unit = kavroTFLite_getTensorUnit(t.type);
    if (count < 0 || (unit > 0 && count > kMaxTensorBytes / unit)) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    const int64_t bytes = count * unit;
    t.dsa.planned_size = static_cast<int32_t>((bytes + kSizeAlign - 1) / kSizeAlign * kSizeAlign);
  }

  kavro_dsa_offset_info** lists = nullptr;
  kavro_dsa_candidate* candidates = nullptr;
  if (!restored &&
      kavroTFLite_allocateOffsetBuffer(&lists, &candidates, instance, instance->operator_count,
                                       instance->tensor_count) != 0)
    return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;

  const bool flag_io = direct_io(instance);
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    kavro_tensor& t = tensors[i];
    kavro_dsa_tensor_info& d = t.dsa;
    if (d.first_use == -1 || t.constant || (!flag_io && t.is_graph_output)) {
      d.planned = 0;
      d.placement_done = 1;
      continue;
    }
    if (d.last_use != -1 && d.last_use < d.first_use) {
      kavroTFLite_setError(instance, DSA_TEXT_INVALID_ORDER, d.first_use, d.last_use);
      return KAVRO_TFLITE_STATUS_OTHER_ERROR;
    }
    if (t.is_graph_input && d.last_use == -1) {
      kavroTFLite_setError(instance, "%s", DSA_TEXT_ISOLATE_INPUT);
      return KAVRO_TFLITE_STATUS_OTHER_ERROR;
    }
    if (d.first_use < 0 || d.first_use >= instance->operator_count || d.last_use >= instance->operator_count) {
      kavroTFLite_setError(instance, DSA_TEXT_LIFETIME_RANGE, d.first_use, d.last_use, i);
      return KAVRO_TFLITE_STATUS_OTHER_ERROR;
    }
    t.memory_type = DSA_MEMORY_NONE;
    d.planned = 1;
    d.placement_done = 0;
    // The host hands graph inputs and outputs over directly; MID is not
    // host-visible memory, so they wait for GLOBAL.
    if (flag_io && (t.is_graph_input || t.is_graph_output)) {
      d.planned = 0;
      d.placement_done = 1;
    }
  }

  if (restored) {
    for (int32_t i = 0; i < instance->tensor_count; ++i) {
      const int32_t saved = tensors[i].saved_memory_type;
      if (saved != DSA_MEMORY_NONE && !is_planned_type(saved)) {
        kavroTFLite_setError(instance, DSA_TEXT_RESTORED_TYPE, i, saved);
        return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
      }
    }
  }
  stamp_time(instance, kTimeInitialize, &mark_ns);

  for (int32_t n = 0; n < 4; ++n) {
    const int32_t type = kTypeOrder[n];
    int32_t status = kavroTFLite_dsaMemoryAllocationOneMemoryType(tensors, lists, candidates, instance, type);
    if (status != 0) return status;
    stamp_time(instance, allocate_time_slot(type), &mark_ns);
    if (!restored) {
      status = kavroTFLite_dsaValidateAddress(tensors, lists, instance);
      if (status != 0) return status;
    }
    stamp_time(instance, allocate_time_slot(type) + 1, &mark_ns);
    if (type == DSA_MEMORY_EXT) break;
    for (int32_t i = 0; i < instance->tensor_count; ++i) {
      kavro_tensor& t = tensors[i];
      if (t.memory_type == DSA_MEMORY_NONE && t.dsa.first_use != -1 && !t.constant &&
          (flag_io || !t.is_graph_output)) {
        t.dsa.planned = 1;
        t.dsa.placement_done = 0;
      }
    }
  }

  const int32_t status = kavroTFLite_dsaAllocateTensors(instance);
  if (status != 0) return status;
  stamp_time(instance, kTimeDsaAllocate, &mark_ns);

  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    const kavro_tensor& t = tensors[i];
    // A tensor of no elements needs no bytes, so it has none to miss.
    if (t.dsa.first_use != -1 && !t.constant && (flag_io || !t.is_graph_output) && !t.dsa.planned_address &&
        !t.data && kavroTFLite_getTensorLength(&t) != 0) {
      kavroTFLite_setError(instance, "%s", DSA_TEXT_OUT_OF_MEMORY);
      return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
    }
    if (flag_io && (t.is_graph_input || t.is_graph_output) && t.memory_type == DSA_MEMORY_MID) {
      kavroTFLite_setError(instance, "%s", DSA_TEXT_IO_IN_MID);
      return KAVRO_TFLITE_STATUS_OTHER_ERROR;
    }
  }

  for (int32_t k = 0; k < instance->operator_count; ++k)
    instance->dsa_info[k].saved_cache_size = instance->dsa_info[k].cache_size;
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    kavro_tensor& t = tensors[i];
    t.saved_memory_type = t.dsa.planned ? t.memory_type : DSA_MEMORY_NONE;
    t.saved_offset = t.dsa.planned ? t.dsa.planned_offset : 0;
  }
  return 0;
}
