// libFuzzer target: kavroTFLiteRestoreContext on arbitrary blocks for a fixed
// model, then allocation and prediction when the block is taken. The first
// byte chooses the form: the bytes as a whole block, or laid over a block the
// library wrote itself (past its header), so that the placements and planner
// words are explored, not only the header checks.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kavro_tflite.h"

namespace {

constexpr size_t kScratch = 1 << 20;
constexpr size_t kHeaderBytes = 80;

struct Setup {
  std::vector<uint8_t> model;
  std::vector<uint8_t> good;
  std::vector<uint8_t> int_buffer = std::vector<uint8_t>(4096), mid = std::vector<uint8_t>(kScratch),
                       ext = std::vector<uint8_t>(kScratch);
};

kavro_instance* create(Setup* s) {
  kavro_instance* inst = nullptr;
  if (kavroTFLiteCreate(&inst, s->model.data(), s->model.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0) != 0)
    abort();
  if (kavroTFLiteSetScratchBuffer(inst, s->int_buffer.data(), s->int_buffer.size(), s->mid.data(), s->mid.size(),
                                  s->ext.data(), s->ext.size()) != 0)
    abort();
  return inst;
}

Setup* setup() {
  static Setup* s = nullptr;
  if (s) return s;
  s = new Setup;
  FILE* f = fopen(KAVRO_FUZZ_MODEL, "rb");
  if (!f) abort();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) s->model.insert(s->model.end(), chunk, chunk + n);
  fclose(f);
  kavro_instance* inst = create(s);
  uint64_t size = 0;
  if (kavroTFLiteAllocateTensors(inst) != 0 || kavroTFLiteGetContextSize(inst, &size) != 0) abort();
  s->good.resize(size);
  if (kavroTFLiteGetContext(inst, s->good.data(), s->good.size()) != 0) abort();
  kavroTFLiteDestroy(inst);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup* s = setup();
  std::vector<uint8_t> block;
  if (data[0] & 1) {
    block = s->good;
    const size_t room = block.size() - kHeaderBytes;
    memcpy(block.data() + kHeaderBytes, data + 1, size - 1 < room ? size - 1 : room);
  } else {
    // Exactly the bytes given: a read past them is an ASan report.
    block.assign(data + 1, data + size);
  }
  kavro_instance* inst = create(s);
  const int32_t status = kavroTFLiteRestoreContext(inst, block.empty() ? nullptr : block.data(), block.size());
  if (status == 0) {
    if (kavroTFLiteAllocateTensors(inst) == 0) kavroTFLitePredict(inst);
  }
  kavroTFLiteDestroy(inst);
  return 0;
}
