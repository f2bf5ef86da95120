// The context block: the planner's placements and per-operator words saved
// after one allocation, handed to a later instance of the same model so that
// its allocation restores them instead of planning.
//
// Layout (64-bit little-endian words): tag, version, tensor count, operator
// count, the mid, ext and global scratch sizes as given, creation flags,
// memory mode, environment; two words per tensor (memory type, offset); six
// per operator (five high waters, cache size); two per operator (tile sizes).
#include <string.h>

#include "core/kavro_tflite_internal.h"

namespace {

// "KAVROTFC" from the most significant byte down: memory reads "CFTORVAK".
constexpr uint64_t kTag = 0x4B4156524F544643ull;
constexpr uint64_t kVersion = 2;
constexpr int64_t kHeaderWords = 10;
// The planner places every tensor on this boundary; kernels rely on it.
constexpr int64_t kPlacementAlign = 64;

int64_t block_words(const kavro_instance* instance) {
  return kHeaderWords + 2 * static_cast<int64_t>(instance->tensor_count) +
         8 * static_cast<int64_t>(instance->operator_count);
}

// The block's byte count; the counts are int32, so 64 bits never overflow.
uint64_t block_bytes(const kavro_instance* instance) { return 8 * static_cast<uint64_t>(block_words(instance)); }

void put_word(uint8_t* block, int64_t index, uint64_t value) {
  uint8_t bytes[8];
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(value >> (8 * b));
  memcpy(block + 8 * index, bytes, 8);
}

uint64_t get_word(const uint8_t* block, int64_t index) {
  uint64_t value = 0;
  for (int b = 7; b >= 0; --b) value = (value << 8) | block[8 * index + b];
  return value;
}

uint64_t signed_word(int64_t value) { return static_cast<uint64_t>(value); }

// A word that holds an int32 stores it sign-extended; anything else was not
// written by this library.
bool int32_word(uint64_t word, int32_t* out) {
  const int64_t v = static_cast<int64_t>(word);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

void header_words(const kavro_instance* instance, uint64_t header[kHeaderWords]) {
  header[0] = kTag;
  header[1] = kVersion;
  header[2] = signed_word(instance->tensor_count);
  header[3] = signed_word(instance->operator_count);
  header[4] = signed_word(instance->mid_buffer_size);
  header[5] = signed_word(instance->ext_scratch_size);
  header[6] = signed_word(instance->global_buffer_size);
  header[7] = instance->flags;
  header[8] = signed_word(instance->memory_mode);
  header[9] = signed_word(instance->environment);
}

// Room of a scratch area for a restored placement, -1 for a type that is never
// planned. The EXT buffer is the library's own, sized at allocation from the
// high waters, so only its sign is checked here.
int64_t restore_capacity(const kavro_instance* instance, int32_t type) {
  switch (type) {
    case DSA_MEMORY_INT: return instance->int_buffer_usable > 0 ? instance->int_buffer_usable : 0;
    case DSA_MEMORY_MID: return instance->mid_usable;
    case DSA_MEMORY_EXT: return INT64_MAX;
    case DSA_MEMORY_EXTS: return instance->ext_scratch_usable;
    case DSA_MEMORY_GLOBAL: return instance->global_usable;
    default: return -1;
  }
}

const char* const kHeaderNames[kHeaderWords] = {
    "tag", "version", "tensor count", "operator count", "mid buffer size", "ext scratch size",
    "global buffer size", "flags", "memory mode", "environment"};

struct Restored {
  int64_t tensors;     // first word of the tensor placements
  int64_t operators;   // first word of the planner words
  int64_t tiles;       // first word of the tile sizes
};

// Every value of the block checked before any is copied in, so that a refused
// block leaves the instance as it was.
int32_t check_block(kavro_instance* instance, const uint8_t* block, const Restored& at) {
  for (int32_t t = 0; t < instance->tensor_count; ++t) {
    int32_t type = 0;
    const int64_t offset = static_cast<int64_t>(get_word(block, at.tensors + 2 * t + 1));
    if (!int32_word(get_word(block, at.tensors + 2 * t), &type) ||
        (type != DSA_MEMORY_NONE && (type == DSA_MEMORY_INT || restore_capacity(instance, type) < 0))) {
      kavroTFLite_setError(instance, "context block: tensor %d has an invalid memory type", t);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
    if (offset < 0 || offset % kPlacementAlign != 0 || (type == DSA_MEMORY_NONE && offset != 0) ||
        (type != DSA_MEMORY_NONE && offset > restore_capacity(instance, type))) {
      kavroTFLite_setError(instance, "context block: the offset of tensor %d is outside its memory", t);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    for (int32_t type = 0; type < 5; ++type) {
      const int64_t high = static_cast<int64_t>(get_word(block, at.operators + 6 * k + type));
      if (high < 0 || high > restore_capacity(instance, type)) {
        kavroTFLite_setError(instance, "context block: the high water of operator %d is outside memory type %d", k,
                             type);
        return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
      }
    }
    int32_t cache = 0;
    if (!int32_word(get_word(block, at.operators + 6 * k + 5), &cache) || cache < 0 || cache > instance->mid_usable) {
      kavroTFLite_setError(instance, "context block: the cache size of operator %d is invalid", k);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
    for (int32_t i = 0; i < 2; ++i) {
      int32_t tile = 0;
      if (!int32_word(get_word(block, at.tiles + 2 * k + i), &tile) || tile < 0) {
        kavroTFLite_setError(instance, "context block: the tile sizes of operator %d are invalid", k);
        return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" {

KAVRO_TFLITE_API int32_t kavroTFLiteGetContextSize(kavro_instance* instance, uint64_t* size_out) {
  if (!instance || !size_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  *size_out = block_bytes(instance);
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteGetContext(kavro_instance* instance, void* buffer, size_t buffer_size) {
  if (!instance || !buffer || buffer_size == 0) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (buffer_size < block_bytes(instance)) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  uint8_t* block = static_cast<uint8_t*>(buffer);
  uint64_t header[kHeaderWords];
  header_words(instance, header);
  for (int64_t w = 0; w < kHeaderWords; ++w) put_word(block, w, header[w]);
  const Restored at{kHeaderWords, kHeaderWords + 2 * static_cast<int64_t>(instance->tensor_count),
                    kHeaderWords + 2 * static_cast<int64_t>(instance->tensor_count) +
                        6 * static_cast<int64_t>(instance->operator_count)};
  for (int32_t t = 0; t < instance->tensor_count; ++t) {
    put_word(block, at.tensors + 2 * t, signed_word(instance->tensors[t].saved_memory_type));
    put_word(block, at.tensors + 2 * t + 1, signed_word(instance->tensors[t].saved_offset));
  }
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    const kavro_dsa_info& info = instance->dsa_info[k];
    for (int32_t type = 0; type < 5; ++type)
      put_word(block, at.operators + 6 * k + type, signed_word(info.saved_high_water[type]));
    put_word(block, at.operators + 6 * k + 5, signed_word(info.saved_cache_size));
    put_word(block, at.tiles + 2 * k, signed_word(instance->process_info[k].tile_sizes[0]));
    put_word(block, at.tiles + 2 * k + 1, signed_word(instance->process_info[k].tile_sizes[1]));
  }
  return 0;
}

KAVRO_TFLITE_API int32_t kavroTFLiteRestoreContext(kavro_instance* instance, const void* buffer,
                                                   size_t buffer_size) {
  if (!instance || !buffer || buffer_size == 0) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  if (buffer_size < block_bytes(instance)) {
    kavroTFLite_setError(instance, "context block: %llu bytes, this model needs %llu",
                         static_cast<unsigned long long>(buffer_size),
                         static_cast<unsigned long long>(block_bytes(instance)));
    return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  }
  const uint8_t* block = static_cast<const uint8_t*>(buffer);
  if (get_word(block, 0) != kTag) {
    kavroTFLite_setError(instance, "%s", "context block: not a context block");
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (get_word(block, 1) != kVersion) {
    kavroTFLite_setError(instance, "context block: version %llu, this library reads %llu",
                         static_cast<unsigned long long>(get_word(block, 1)),
                         static_cast<unsigned long long>(kVersion));
    return 2;
  }
  uint64_t header[kHeaderWords];
  header_words(instance, header);
  for (int64_t w = 2; w < kHeaderWords; ++w) {
    if (get_word(block, w) != header[w]) {
      kavroTFLite_setError(instance, "context block: its %s differs from this instance's", kHeaderNames[w]);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  const int64_t tensors = instance->tensor_count, operators = instance->operator_count;
  const Restored at{kHeaderWords, kHeaderWords + 2 * tensors, kHeaderWords + 2 * tensors + 6 * operators};
  if (int32_t status = check_block(instance, block, at)) return status;

  for (int32_t t = 0; t < instance->tensor_count; ++t) {
    kavro_tensor& tensor = instance->tensors[t];
    tensor.saved_memory_type = static_cast<int32_t>(get_word(block, at.tensors + 2 * t));
    tensor.saved_offset = static_cast<int64_t>(get_word(block, at.tensors + 2 * t + 1));
  }
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    kavro_dsa_info& info = instance->dsa_info[k];
    for (int32_t type = 0; type < 5; ++type)
      info.saved_high_water[type] = static_cast<int64_t>(get_word(block, at.operators + 6 * k + type));
    info.saved_cache_size = static_cast<int32_t>(get_word(block, at.operators + 6 * k + 5));
    instance->process_info[k].tile_sizes[0] = static_cast<int32_t>(get_word(block, at.tiles + 2 * k));
    instance->process_info[k].tile_sizes[1] = static_cast<int32_t>(get_word(block, at.tiles + 2 * k + 1));
  }
  instance->context_restored = 1;
  return 0;
}

}  // extern "C"
