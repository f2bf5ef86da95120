// kavro_profile_ops [--no-fusion] [--layers] [--cpu-features WORD] MODEL [RUNS]:
// where a model's prediction time goes, summed per operator type from the
// profile records, largest first; --layers also lists each operator's
// fastest run with its mean, median and 90th/99th percentiles (a long tail
// is the machine's scheduling, not the kernel); --cpu-features narrows the
// kernel builds as kavroTFLiteSetCpuFeatures does.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

// Times a model by running it repeatedly with profiling switched on and adding up the per-operator
// times in the instance's linked list of run records. Options are stripped first, then the model
// is loaded, the instance is configured and runs + 5 predictions are made, the first five records
// being left out of the figures. One pass over the records fills totals per operator name and
// samples per operator index; the first feed the sorted summary, the second the optional layer
// listing. The records belong to the instance, so it is destroyed only after reporting.
int main(int argc, char** argv) {
  uint32_t flags = 0;
  bool layers = false;
  // -1 means the option was not given; the 64-bit type leaves room for any 32-bit feature word
  // beside that marker.
  int64_t features = -1;
  // Strips recognised options from the front in whatever order they come, shifting argv so that
  // the model ends up at argv[1]. The first argument that is not an option ends the loop.
  for (;;) {
    if (argc > 1 && std::string(argv[1]) == "--no-fusion") {
      flags = KAVRO_TFLITE_FLAG_NO_FUSION;
    } else if (argc > 1 && std::string(argv[1]) == "--layers") {
      layers = true;
    } else if (argc > 2 && std::string(argv[1]) == "--cpu-features") {
      // A narrower feature word (e.g. 0x1e for the AVX2 build) runs a lower build.
      features = strtol(argv[2], nullptr, 0);
      // Drops one argument here and one in the shared step below, because this option also carries
      // a value.
      --argc;
      ++argv;
    } else {
      break;
    }
    --argc;
    ++argv;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: %s [--no-fusion] [--layers] [--cpu-features WORD] MODEL [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? atoi(argv[2]) : 50;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  kavro_instance* inst = nullptr;
  int32_t s = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, flags);
  // From here on, the first nonzero status skips the remaining steps and is the one reported. The
  // feature word is set before the first prediction so that all timed runs use the same kernel
  // build.
  if (s == 0 && features >= 0) s = kavroTFLiteSetCpuFeatures(inst, static_cast<uint32_t>(features));
  if (s == 0) s = kavroTFLiteSetProfileMode(inst, KAVRO_TFLITE_PROFILE_ENABLE);
  // The five extra predictions are the warm-up: with the default of 50 runs, 55 are made and
  // averages divide by 50.
  for (int r = 0; s == 0 && r < runs + 5; ++r) s = kavroTFLitePredict(inst);
  if (s != 0) {
    const char* text = "";
    if (inst) kavroTFLiteGetErrorDetail(inst, &text);
    fprintf(stderr, "failed: %d %s\n", s, text);
    kavroTFLiteDestroy(inst);
    return 1;
  }
  std::map<std::string, int64_t> by_op;
  // Starts at the largest value so that the first sample replaces it in the min below.
  std::vector<int64_t> fastest(static_cast<size_t>(inst->operator_count), INT64_MAX);
  std::vector<int64_t> summed(static_cast<size_t>(inst->operator_count), 0);
  std::vector<std::vector<int64_t>> all(static_cast<size_t>(inst->operator_count));
  int64_t total = 0, copies = 0;
  int run_index = 0;
  // Skipping by position treats the head of the list as the oldest run.
  for (const kavro_profile_run* run = inst->profile_runs; run; run = run->next, ++run_index) {
    if (run_index < 5) continue;  // warm-up
    for (int32_t k = 0; k < inst->operator_count; ++k) {
      int32_t code = 0;
      kavroTFLiteGetNodeOperator(inst, &code, k);
      // Nodes of the same operator type share one entry by name, while the vectors below keep them
      // apart by index.
      by_op[kavroTFLite_builtinOperatorName(code)] += run->layers[k].total_us;
      total += run->layers[k].total_us;
      fastest[static_cast<size_t>(k)] = std::min(fastest[static_cast<size_t>(k)], run->layers[k].total_us);
      summed[static_cast<size_t>(k)] += run->layers[k].total_us;
      all[static_cast<size_t>(k)].push_back(run->layers[k].total_us);
      copies += run->layers[k].reorder_us;
    }
  }
  std::vector<std::pair<int64_t, std::string>> sorted;
  // Time goes first in the pair so that sorting orders by it; the reverse iterators put the
  // largest at the front.
  for (const auto& e : by_op) sorted.push_back({e.second, e.first});
  std::sort(sorted.rbegin(), sorted.rend());
  // The total is the sum of operator times, not the wall time of the predict calls: 100000 us over
  // 50 runs prints as 2000.0.
  printf("%s: %d runs, %.1f us per run\n", argv[1], runs, static_cast<double>(total) / runs);
  for (const auto& e : sorted)
    printf("  %-24s %8.1f us  %5.1f%%\n", e.second.c_str(), static_cast<double>(e.first) / runs,
           total ? 100.0 * static_cast<double>(e.first) / static_cast<double>(total) : 0.0);
  // The first operator's time includes copying the inputs in.
  printf("  (of which input copies     %8.1f us)\n", static_cast<double>(copies) / runs);
  if (layers) {
    for (int32_t k = 0; k < inst->operator_count; ++k) {
      int32_t code = 0;
      kavroTFLiteGetNodeOperator(inst, &code, k);
      std::vector<int64_t>& v = all[static_cast<size_t>(k)];
      // Sorts the stored samples in place so that a percentile is just an index. With 50 samples,
      // the median is v[25], 90% is v[45] and 99% is v[49], the slowest run; with 200, 99% is
      // v[198].
      std::sort(v.begin(), v.end());
      printf("  %4d %-24s %8lld us  (mean %7.1f, median %lld, 90%% %lld, 99%% %lld)\n", k,
             kavroTFLite_builtinOperatorName(code), static_cast<long long>(fastest[static_cast<size_t>(k)]),
             static_cast<double>(summed[static_cast<size_t>(k)]) / runs, static_cast<long long>(v[v.size() / 2]),
             static_cast<long long>(v[v.size() * 9 / 10]), static_cast<long long>(v[v.size() * 99 / 100]));
    }
  }
  kavroTFLiteDestroy(inst);
  return 0;
}
