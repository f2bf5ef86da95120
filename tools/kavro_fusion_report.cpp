// kavro_fusion_report [--no-fusion] MODEL...: the fused groups the library
// forms in each model once its tensors are allocated (memory mode 1), as one
// JSON object keyed by file name: the create and allocate statuses and text,
// and per group its kind ("layer_norm" with the chain's variant, "attention"
// with its fused id) and its member operators in chain order.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "core/kavro_tflite_internal.h"
#include "tool_io.h"

namespace {

// A group is listed once, at the member it starts with; every member holds a
// copy of the group's record.
void print_groups(const kavro_instance* inst) {
  printf("[");
  bool first = true;
  for (int32_t k = 0; inst->fuse_info && k < inst->operator_count; ++k) {
    const kavro_fuse_info& f = inst->fuse_info[k];
    if (!f.layer_norm && !f.attention) continue;
    if (f.count < 1 || f.count > KAVRO_FUSE_MAX_MEMBERS || f.ops[0] != k) continue;
    printf("%s\n      {\"kind\": \"%s\", \"%s\": %d, \"members\": [", first ? "" : ",",
           f.attention ? "attention" : "layer_norm", f.attention ? "id" : "variant",
           f.attention ? f.attention : f.layer_norm);
    for (int32_t j = 0; j < f.count; ++j) printf("%s%d", j ? ", " : "", f.ops[j]);
    printf("]}");
    first = false;
  }
  printf("%s]", first ? "" : "\n    ");
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t flags = 0;
  int a = 1;
  if (a < argc && strcmp(argv[a], "--no-fusion") == 0) {
    flags = KAVRO_TFLITE_FLAG_NO_FUSION;
    ++a;
  }
  if (a >= argc) {
    fprintf(stderr, "usage: kavro_fusion_report [--no-fusion] MODEL...\n");
    return 2;
  }
  printf("{");
  for (int first = a; a < argc; ++a) {
    const char* base = strrchr(argv[a], '/');
    base = base ? base + 1 : argv[a];
    printf("%s\n  %s: {", a > first ? "," : "", json_string(base).c_str());
    std::vector<uint8_t> bytes;
    kavro_instance* inst = nullptr;
    if (!read_file(argv[a], &bytes)) {
      printf("\"create\": null, \"text\": \"unreadable\"}");
      continue;
    }
    int32_t status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0,
                                       1, flags);
    printf("\"create\": %d", status);
    if (status != 0) {
      const char* text = "";
      kavroTFLiteGetCreateErrorDetail(&text);
      printf(", \"text\": %s}", json_string(text).c_str());
      continue;
    }
    status = kavroTFLiteAllocateTensors(inst);
    const char* text = "";
    kavroTFLiteGetErrorDetail(inst, &text);
    printf(", \"allocate\": %d, \"text\": %s,\n    \"groups\": ", status, json_string(status ? text : "").c_str());
    print_groups(inst);
    printf("}");
    kavroTFLiteDestroy(inst);
  }
  printf("\n}\n");
  return 0;
}
