// libFuzzer target: the whole life of an instance on arbitrary model bytes,
//   create -> allocate -> predict -> resize -> allocate -> predict
//   [-> resize back -> allocate -> predict] -> destroy,
// as a host would drive it. The last two bytes of the input choose the
// configuration (environment, memory mode, DIRECT_IO, host scratch buffers,
// the resize); the model bytes themselves are the rest of the input, so a
// committed model is a seed as it is.
//
// Every allocation goes through counting hooks with a budget: a model that
// needs more than kBudgetBytes at once gets a failing hook, which a host may
// legitimately answer and the runtime must handle, and the fuzzer spends its
// time on the paths rather than on huge tensors. The hooks also catch frees of
// pointers they never handed out and memory still held after destroy.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/mman.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "kavro_tflite.h"

namespace {

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "fuzz_pipeline: check failed: %s (line %d)\n", #cond, \
              __LINE__);                                                     \
      abort();                                                               \
    }                                                                        \
  } while (0)

constexpr size_t kBudgetBytes = size_t{64} << 20;
// Resizes never ask for more elements than this per input.
constexpr int64_t kMaxResizedElements = int64_t{1} << 20;
// Models whose allocated tensors hold more bytes than this are not predicted
// (see light_enough).
constexpr int64_t kMaxPredictBytes = int64_t{2} << 20;

volatile size_t g_sink;

// KAVRO_FUZZ_VERBOSE=1 prints every step and its status: the call sequence of
// a reproducer, for a regression test.
bool verbose() {
  static const bool on = getenv("KAVRO_FUZZ_VERBOSE") != nullptr;
  return on;
}

int32_t step(const char* what, int32_t status, kavro_instance* inst = nullptr) {
  if (verbose()) {
    const char* text = "";
    if (inst && status != 0) kavroTFLiteGetErrorDetail(inst, &text);
    fprintf(stderr, "fuzz_pipeline: %s -> %d %s\n", what, status, text ? text : "");
  }
  return status;
}

struct Hooks {
  std::unordered_map<void*, size_t> live;
  size_t live_bytes = 0;
  size_t refused = 0;
};

void* hook_malloc(size_t size, const int32_t* /*hint*/, void* user) {
  Hooks* h = static_cast<Hooks*>(user);
  if (size > kBudgetBytes || h->live_bytes + size > kBudgetBytes) {
    ++h->refused;
    return nullptr;
  }
  void* p = malloc(size ? size : 1);
  if (!p) return nullptr;
  h->live[p] = size;
  h->live_bytes += size;
  return p;
}

void* hook_memcpy(void* dst, const void* src, size_t size, void* /*user*/) { return memcpy(dst, src, size); }

void hook_free(void* ptr, void* user) {
  if (!ptr) return;
  Hooks* h = static_cast<Hooks*>(user);
  auto it = h->live.find(ptr);
  if (it != h->live.end()) {
    h->live_bytes -= it->second;
    h->live.erase(it);
  }
  // A pointer the hooks never handed out (or already took back) still goes to
  // free, so ASan names the double or invalid free with both stacks.
  free(ptr);
}

// Bytes per element of the model format's tensor types; 0 where no host could
// know (STRING).
size_t element_size(int8_t type) {
  switch (type) {
    case 0: return 4;   // FLOAT32
    case 1: return 2;   // FLOAT16
    case 2: return 4;   // INT32
    case 3: return 1;   // UINT8
    case 4: return 8;   // INT64
    case 6: return 1;   // BOOL
    case 7: return 2;   // INT16
    case 8: return 8;   // COMPLEX64
    case 9: return 1;   // INT8
    case 10: return 8;  // FLOAT64
    case 11: return 16; // COMPLEX128
    case 12: return 8;  // UINT64
    case 15: return 4;  // UINT32
    case 16: return 2;  // UINT16
    default: return 0;
  }
}

// The bytes a tensor's current shape needs, or -1 when it cannot be known.
int64_t tensor_bytes(kavro_instance* inst, int32_t index, std::vector<int32_t>* shape_out = nullptr) {
  int32_t rank = -1;
  if (kavroTFLiteGetTensorDimension(inst, &rank, index) != 0) return -1;
  FUZZ_CHECK(rank >= 0 && rank <= 6);
  std::vector<int32_t> shape(rank > 0 ? rank : 1, 1);
  FUZZ_CHECK(kavroTFLiteGetTensorShape(inst, shape.data(), index) == 0);
  shape.resize(rank);
  int8_t type = -1;
  FUZZ_CHECK(kavroTFLiteGetTensorType(inst, &type, index) == 0);
  const size_t esize = element_size(type);
  if (shape_out) *shape_out = shape;
  if (esize == 0) return -1;
  int64_t count = 1;
  for (int32_t d : shape) {
    if (d < 0) return -1;
    count *= d;
    if (count > (int64_t{1} << 40)) return -1;
  }
  return count * static_cast<int64_t>(esize);
}

void touch_error(kavro_instance* inst) {
  const char* text = nullptr;
  FUZZ_CHECK(kavroTFLiteGetErrorDetail(inst, &text) == 0 && text);
  g_sink = g_sink + strlen(text);
}

// Deterministic input data; small integers (negative ones too) so index
// inputs hit both valid and out-of-range values.
void write_inputs(kavro_instance* inst, uint32_t seed) {
  int32_t count = 0;
  if (kavroTFLiteGetNumberOfInputs(inst, &count) != 0) return;
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = -1;
    FUZZ_CHECK(kavroTFLiteGetInputTensorIndex(inst, &index, i) == 0);
    void* buffer = nullptr;
    if (kavroTFLiteGetTensorBuffer(inst, &buffer, index) != 0 || !buffer) continue;
    const int64_t bytes = tensor_bytes(inst, index);
    if (bytes <= 0) continue;
    int8_t type = -1;
    kavroTFLiteGetTensorType(inst, &type, index);
    if (verbose()) fprintf(stderr, "fuzz_pipeline: write input %d (tensor %d, type %d, %lld bytes)\n", i, index, type, static_cast<long long>(bytes));
    uint8_t* p = static_cast<uint8_t*>(buffer);
    if (type == 0) {
      float* f = static_cast<float*>(buffer);
      for (int64_t e = 0; e < bytes / 4; ++e) f[e] = static_cast<float>(static_cast<int32_t>((e * 37 + seed) % 17) - 8) * 0.25f;
    } else if (type == 2 || type == 4) {
      const size_t esize = element_size(type);
      for (int64_t e = 0; e < bytes / static_cast<int64_t>(esize); ++e) {
        const int64_t v = static_cast<int64_t>((e + seed) % 7) - 2;
        if (esize == 4) {
          const int32_t v32 = static_cast<int32_t>(v);
          memcpy(p + e * 4, &v32, 4);
        } else {
          memcpy(p + e * 8, &v, 8);
        }
      }
    } else {
      for (int64_t b = 0; b < bytes; ++b) p[b] = static_cast<uint8_t>(b * 29 + seed);
    }
  }
}

// Reads every byte of every output the shape promises.
void read_outputs(kavro_instance* inst) {
  int32_t count = 0;
  if (kavroTFLiteGetNumberOfOutputs(inst, &count) != 0) return;
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = -1;
    FUZZ_CHECK(kavroTFLiteGetOutputTensorIndex(inst, &index, i) == 0);
    void* buffer = nullptr;
    if (kavroTFLiteGetTensorBuffer(inst, &buffer, index) != 0 || !buffer) continue;
    const int64_t bytes = tensor_bytes(inst, index);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    size_t sum = 0;
    for (int64_t b = 0; b < bytes; ++b) sum += p[b];
    g_sink = g_sink + sum;
  }
}

// Whether the allocated tensors hold at most kMaxPredictBytes in all. The
// fuzz build runs its kernels unoptimized and instrumented, where one
// convolution over a few megabytes of tensors takes tens of seconds: such a
// model is still created, allocated, resized and destroyed, but not predicted,
// so the fuzzer's time goes to many models instead of one.
bool light_enough(kavro_instance* inst) {
  int32_t count = 0;
  if (kavroTFLiteGetTensorCount(inst, &count) != 0) return true;
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    int32_t rank = -1;
    if (kavroTFLiteGetTensorDimension(inst, &rank, i) != 0 || rank < 0 || rank > 16) continue;
    std::vector<int32_t> shape(rank > 0 ? rank : 1, 1);
    if (kavroTFLiteGetTensorShape(inst, shape.data(), i) != 0) continue;
    int8_t type = -1;
    if (kavroTFLiteGetTensorType(inst, &type, i) != 0) continue;
    // An extent of 0 anywhere empties the tensor, however large the others.
    bool empty = false;
    for (int32_t r = 0; r < rank; ++r) empty = empty || shape[r] <= 0;
    if (empty) continue;
    int64_t bytes = element_size(type) > 0 ? static_cast<int64_t>(element_size(type)) : 1;
    for (int32_t r = 0; r < rank && bytes <= kMaxPredictBytes; ++r) bytes *= shape[r];
    total += bytes;
    if (total > kMaxPredictBytes) break;
  }
  if (verbose()) fprintf(stderr, "fuzz_pipeline: tensors of %lld bytes at least\n", static_cast<long long>(total));
  return total <= kMaxPredictBytes;
}

void allocate_and_predict(kavro_instance* inst, uint32_t seed) {
  if (step("AllocateTensors", kavroTFLiteAllocateTensors(inst), inst) != 0) {
    touch_error(inst);
    // A predict after a failed allocation must fail cleanly too.
    if (step("Predict", kavroTFLitePredict(inst), inst) != 0) touch_error(inst);
    return;
  }
  if (!light_enough(inst)) {
    if (verbose()) fprintf(stderr, "fuzz_pipeline: no predict\n");
    return;
  }
  write_inputs(inst, seed);
  if (step("Predict", kavroTFLitePredict(inst), inst) != 0) {
    touch_error(inst);
    return;
  }
  read_outputs(inst);
}

// Reshapes every resizable graph input: one dimension (chosen by `pick`)
// grows, shrinks or becomes 1. Returns whether anything was resized.
bool resize_inputs(kavro_instance* inst, uint8_t pick, const std::vector<std::vector<int32_t>>* back) {
  int32_t count = 0;
  if (kavroTFLiteGetNumberOfInputs(inst, &count) != 0) return false;
  bool any = false;
  for (int32_t i = 0; i < count; ++i) {
    std::vector<int32_t> shape;
    if (back) {
      if (static_cast<size_t>(i) >= back->size()) break;
      shape = (*back)[i];
    } else {
      int32_t index = -1;
      FUZZ_CHECK(kavroTFLiteGetInputTensorIndex(inst, &index, i) == 0);
      if (tensor_bytes(inst, index, &shape) == -1 && shape.empty()) continue;
      if (shape.empty() || shape.size() > 4) continue;
      const size_t axis = (pick >> 2) % shape.size();
      int32_t& d = shape[axis];
      switch (pick & 3) {
        case 0: d = d < INT32_MAX ? d + 1 : d; break;
        case 1: d = d > 1 ? d / 2 : 2; break;
        case 2: d = d < (1 << 20) ? d * 2 : d; break;
        default: d = 1; break;
      }
      if (d < 1) d = 1;
      // Stops once past the cap, so the product never overflows; a negative
      // extent counts as past it.
      int64_t elements = 1;
      for (size_t k = 0; k < shape.size() && elements <= kMaxResizedElements; ++k)
        elements = shape[k] < 0 ? kMaxResizedElements + 1 : elements * shape[k];
      if (elements > kMaxResizedElements) continue;
    }
    if (shape.size() > 4) continue;
    const int32_t status = kavroTFLiteResizeInputTensor(inst, i, shape.data(), static_cast<uint32_t>(shape.size()));
    if (verbose()) {
      fprintf(stderr, "fuzz_pipeline: ResizeInputTensor(%d, [", i);
      for (size_t k = 0; k < shape.size(); ++k) fprintf(stderr, "%s%d", k ? "," : "", shape[k]);
      fprintf(stderr, "]) -> %d\n", status);
    }
    if (status != 0) touch_error(inst);
    any = any || status == 0;
  }
  return any;
}

std::vector<std::vector<int32_t>> input_shapes(kavro_instance* inst) {
  std::vector<std::vector<int32_t>> shapes;
  int32_t count = 0;
  if (kavroTFLiteGetNumberOfInputs(inst, &count) != 0) return shapes;
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = -1;
    FUZZ_CHECK(kavroTFLiteGetInputTensorIndex(inst, &index, i) == 0);
    std::vector<int32_t> shape;
    tensor_bytes(inst, index, &shape);
    shapes.push_back(shape);
  }
  return shapes;
}

// Host scratch memory, 64-byte aligned by the library itself (it uses each
// buffer from its first 64-byte boundary).
struct HostScratch {
  std::vector<uint8_t> int_buf, mid, global;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The configuration: the last byte chooses environment, memory mode,
  // DIRECT_IO and the scratch buffers; the one before it the resize.
  const uint8_t config = size ? data[size - 1] : 0;
  const uint8_t resize = size > 1 ? data[size - 2] : 0;
  const int32_t environment = (config & 1) ? KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE : KAVRO_TFLITE_ENVIRONMENT_DEFAULT;
  const int32_t memory_mode = (config >> 1) & 1;
  const uint32_t flags = (config & 4) ? KAVRO_TFLITE_FLAG_DIRECT_IO : 0;
  const int scratch = (config >> 3) & 3;  // none, MID, INT only, MID + GLOBAL
  static const size_t kMidSizes[4] = {4096, 64 << 10, 512 << 10, 4 << 20};
  const size_t mid_size = kMidSizes[(config >> 5) & 3];
  const bool resize_back = (config & 0x80) != 0;

  // An exact-size copy in 8-byte-aligned memory (create refuses misaligned
  // models); ASan sees any read past the model's last byte. With
  // KAVRO_FUZZ_READONLY_MODEL set the copy sits in read-only pages instead, so
  // a write into the model faults where it happens (reads past the end within
  // the last page then go unseen).
  static const bool readonly = getenv("KAVRO_FUZZ_READONLY_MODEL") != nullptr;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t mapped = (size + page - 1) / page * page + page;
  uint8_t* model = nullptr;
  if (readonly) {
    void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 0;
    model = static_cast<uint8_t*>(m);
    if (size) memcpy(model, data, size);
    mprotect(model, mapped, PROT_READ);
  } else {
    model = static_cast<uint8_t*>(aligned_alloc(8, (size + 7) & ~size_t{7}));
    if (!model && size) return 0;
    if (size) memcpy(model, data, size);
  }
  auto release_model = [&] {
    if (readonly) munmap(model, mapped);
    else free(model);
  };

  Hooks hooks;
  kavro_instance* inst = nullptr;
  const int32_t status = kavroTFLiteCreate(&inst, model, size, hook_malloc, hook_memcpy, hook_free, &hooks,
                                           environment, memory_mode, flags);
  if (verbose()) {
    fprintf(stderr, "fuzz_pipeline: Create(environment %d, memory mode %d, flags 0x%x) -> %d; scratch %d, MID %zu\n",
            environment, memory_mode, flags, status, (config >> 3) & 3, kMidSizes[(config >> 5) & 3]);
  }
  if (status != 0) {
    FUZZ_CHECK(inst == nullptr);
    FUZZ_CHECK(hooks.live.empty());
    release_model();
    return 0;
  }
  FUZZ_CHECK(inst != nullptr);

  HostScratch host;
  if (scratch != 0) {
    host.int_buf.assign(4096, 0);
    int32_t s = 0;
    if (scratch == 1) {
      host.mid.assign(mid_size, 0);
      s = kavroTFLiteSetScratchBuffer(inst, host.int_buf.data(), host.int_buf.size(), host.mid.data(), host.mid.size(),
                                      nullptr, 0);
    } else if (scratch == 2) {
      s = kavroTFLiteSetScratchBuffer(inst, host.int_buf.data(), host.int_buf.size(), nullptr, 0, nullptr, 0);
    } else {
      host.mid.assign(mid_size, 0);
      host.global.assign(mid_size, 0);
      s = kavroTFLiteSetScratchBufferEx(inst, host.int_buf.data(), host.int_buf.size(), host.mid.data(),
                                        host.mid.size(), nullptr, 0, host.global.data(), host.global.size());
    }
    FUZZ_CHECK(s == 0);
  }

  const std::vector<std::vector<int32_t>> original = input_shapes(inst);
  allocate_and_predict(inst, 1);
  if (resize_inputs(inst, resize, nullptr)) {
    allocate_and_predict(inst, 2);
    if (resize_back && resize_inputs(inst, resize, &original)) allocate_and_predict(inst, 3);
  }
  kavroTFLiteDestroy(inst);
  // Everything taken through the hooks is given back.
  FUZZ_CHECK(hooks.live.empty());
  // The model is const to the library, in memory mode 1 too.
  FUZZ_CHECK(size == 0 || memcmp(model, data, size) == 0);
  release_model();
  return 0;
}
