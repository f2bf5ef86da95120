// kavro_node_options MODEL...: every node option key the library answers, for
// every node of each model, through kavroTFLiteGetNodeOption, as one JSON
// object keyed by file name. tests/reference/check_node_options.py puts it
// next to what the reference's model reader holds for the same operators.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "kavro_tflite.h"
#include "tool_io.h"

namespace {

// Prints, per model, a list of its nodes with the operator code and the option values the library
// returns. A table pairs operator codes with option names and the width of the value; main looks
// up a node's code in it and print_value queries and formats the matching rows. Options are
// queried right after creation, with no tensor allocation step in between. A file that cannot be
// read or created becomes an error entry, and the loop moves on to the next.
enum Width { kByte, kInt, kFloat };

// One option to ask for: the operator code it belongs to, the name passed to the query, and how to
// interpret the bytes that come back.
struct Key {
  int32_t code;
  const char* name;
  Width width;
};

// Rows with the same code are printed in table order, so a node with code 4 lists seven options
// starting with padding. The width must agree with what the library writes, because it alone
// selects how the raw word is decoded.
const Key kKeys[] = {
    {0, "fused_activation_function", kByte}, {0, "pot_scale_int16", kByte},
    {1, "padding", kByte}, {1, "stride_w", kInt}, {1, "stride_h", kInt}, {1, "filter_width", kInt},
    {1, "filter_height", kInt}, {1, "fused_activation_function", kByte},
    {12, "padding", kByte}, {12, "stride_w", kInt}, {12, "stride_h", kInt}, {12, "filter_width", kInt},
    {12, "filter_height", kInt}, {12, "fused_activation_function", kByte},
    {17, "padding", kByte}, {17, "stride_w", kInt}, {17, "stride_h", kInt}, {17, "filter_width", kInt},
    {17, "filter_height", kInt}, {17, "fused_activation_function", kByte},
    {3, "padding", kByte}, {3, "stride_w", kInt}, {3, "stride_h", kInt}, {3, "fused_activation_function", kByte},
    {3, "dilation_w_factor", kInt}, {3, "dilation_h_factor", kInt},
    {4, "padding", kByte}, {4, "stride_w", kInt}, {4, "stride_h", kInt}, {4, "depth_multiplier", kInt},
    {4, "fused_activation_function", kByte}, {4, "dilation_w_factor", kInt}, {4, "dilation_h_factor", kInt},
    {9, "fused_activation_function", kByte}, {9, "weights_format", kByte}, {9, "keep_num_dims", kByte},
    {9, "asymmetric_quantize_inputs", kByte},
    {25, "beta", kFloat},
    {40, "keep_dims", kByte},
    {67, "padding", kByte}, {67, "stride_w", kInt}, {67, "stride_h", kInt},
};

void print_value(kavro_instance* inst, int32_t node, const Key& key, bool first) {
  // A sentinel shows how many bytes a key writes: byte keys leave the rest.
  uint32_t raw = 0xAAAAAAAAu;
  // The query writes through an untyped pointer into this four-byte word; a nonzero status is
  // printed in place of a value.
  const int32_t status = kavroTFLiteGetNodeOption(inst, &raw, node, key.name);
  printf("%s\"%s\": ", first ? "" : ", ", key.name);
  if (status != 0) {
    printf("{\"status\": %d}", status);
  } else if (key.width == kByte) {
    // Takes the low byte as the value and checks the upper three against the sentinel. On a
    // little-endian machine, writing the single byte 1 leaves 0xAAAAAA01: value 1, untouched true.
    // Writing a four-byte 1 leaves 0x00000001: value 1, untouched false.
    printf("{\"value\": %u, \"untouched\": %s}", raw & 0xffu, (raw >> 8) == 0xAAAAAAu ? "true" : "false");
  } else if (key.width == kInt) {
    int32_t v;
    // memcpy reinterprets the bits without breaking the aliasing rules that a pointer cast would.
    memcpy(&v, &raw, sizeof v);
    printf("{\"value\": %d}", v);
  } else {
    float v;
    memcpy(&v, &raw, sizeof v);
    printf("{\"value\": %.9g}", static_cast<double>(v));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kavro_node_options MODEL...\n");
    return 2;
  }
  printf("{\n");
  for (int a = 1; a < argc; ++a) {
    const char* base = strrchr(argv[a], '/');
    base = base ? base + 1 : argv[a];
    printf("%s  \"%s\": ", a > 1 ? ",\n" : "", base);
    std::vector<uint8_t> bytes;
    kavro_instance* inst = nullptr;
    // The short circuit keeps an unreadable file from reaching the create call; both failures
    // share one error entry.
    if (!read_file(argv[a], &bytes) ||
        kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0) != 0) {
      printf("{\"error\": true}");
      continue;
    }
    int32_t nodes = 0;
    kavroTFLiteGetNodeCount(inst, &nodes);
    printf("[");
    for (int32_t k = 0; k < nodes; ++k) {
      // -1 matches no table row, so a code that is not filled in ends up at the fallback below.
      int32_t code = -1;
      kavroTFLiteGetNodeOperator(inst, &code, k);
      printf("%s\n    {\"code\": %d, \"options\": {", k ? "," : "", code);
      bool first = true, listed = false;
      for (const Key& key : kKeys) {
        if (key.code != code) continue;
        print_value(inst, k, key, first);
        first = false;
        listed = true;
      }
      // An operator without rows is still probed with one key, stride_w, so the output records how
      // the library answers a key for it and the options object is not empty.
      if (!listed) print_value(inst, k, Key{code, "stride_w", kInt}, true);
      printf("}}");
    }
    printf("\n  ]");
    kavroTFLiteDestroy(inst);
  }
  printf("\n}\n");
  return 0;
}
