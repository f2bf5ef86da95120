// The summary text: the model's layers and, when profiling, the averaged
// timings, a per-operator-type breakdown, traces, allocation and planner
// times, sub-core timings and memory use. Hosts parse it, so every heading,
// column and misspelling stays as it is.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

// Formats at `position` when the buffer has room there (bounded, terminated),
// and returns the position advanced by the text's full length either way.
// The text uses "%zu" and "%lld" as C99 prints them; the Windows build's C
// library is the C99 one too, which its compiler checks as gnu_printf.
#if defined(__MINGW32__)
#define KAVRO_SUMMARY_FORMAT gnu_printf
#else
#define KAVRO_SUMMARY_FORMAT printf
#endif
// The attribute makes the compiler check each call: argument 4 is the format and the variadic
// values start at 5.
uint64_t kavroTFLite_sprintf(char* buffer, uint64_t position, uint64_t size, const char* format, ...)
    __attribute__((format(KAVRO_SUMMARY_FORMAT, 4, 5)));

// The same call serves both passes of the summary. With a null buffer it only measures. With size
// 10, position 8 and the text "abcdef" it writes "a" and the terminator and returns 14, so later
// calls see a position beyond the size and write nothing.
uint64_t kavroTFLite_sprintf(char* buffer, uint64_t position, uint64_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length;
  // The comparison comes before the subtraction because both are unsigned: a position beyond the
  // size would wrap to a huge remaining length.
  if (buffer && position < size) {
    length = vsnprintf(buffer + position, static_cast<size_t>(size - position), format, args);
  } else {
    length = vsnprintf(nullptr, 0, format, args);
  }
  va_end(args);
  // vsnprintf reports a formatting error as a negative length; the position then stays put and the
  // next text follows directly.
  return position + (length > 0 ? static_cast<uint64_t>(length) : 0);
}

namespace {

// Limits the event rows printed per operator, not the count printed above them.
constexpr int32_t kTraceEventsMax = 1000;
// Slots at the top of the 256-entry table in Sums, used for the fused kinds, which are recognised
// from the fuse information rather than from an operator code.
constexpr int32_t kTypeLayerNorm = 253, kTypeAttention = 254, kTypeUnknown = 255;

// Indexed by event id. trace_section accepts ids 0 to 12, the 13 names here, so adding a name
// means raising that bound as well.
const char* const kTraceEventNames[] = {
    "LAYER_BEGIN", "WEIGHT_BEGIN", "WEIGHT_WAIT_BEGIN", "WEIGHT_WAIT_END", "INPUT_BEGIN",
    "INPUT_WAIT_BEGIN", "INPUT_WAIT_END", "KERNEL_BEGIN", "KERNEL_END", "OUTPUT_BEGIN",
    "OUTPUT_WAIT_BEGIN", "OUTPUT_WAIT_END", "LAYER_END"};

struct Text {
  char* buffer;
  uint64_t size;
  // Keeps counting beyond `size` once the buffer is full, so at the end it is the length of the
  // whole text, not of what was stored.
  uint64_t position = 0;
};

// Evaluates `text` several times, so pass a plain pointer without side effects.
#define PUT(text, ...) ((text)->position = kavroTFLite_sprintf((text)->buffer, (text)->position, (text)->size, __VA_ARGS__))

// int64_t is long on some platforms and long long on others; the cast makes the argument match
// "%lld" on both.
long long ll(int64_t v) { return static_cast<long long>(v); }
// "%zu" columns hold sizes; a size below zero would print as an enormous
// number, so it prints as 0.
size_t zu(int64_t v) { return v > 0 ? static_cast<size_t>(v) : 0; }

// The runs the averages cover: the only run, or every run after the first.
struct Runs {
  // Includes the first run: the trace and sub-core sections read all[0], and the printed N counts
  // this list.
  std::vector<const kavro_profile_run*> all;
  std::vector<const kavro_profile_run*> averaged;
};

// Keeps the order of the instance's list and borrows its records, so the result is valid only
// while that list stays as it is. Three runs give an average over the second and third; a single
// run is its own average; no runs leave both lists empty.
Runs collect_runs(const kavro_instance* instance) {
  Runs r;
  for (const kavro_profile_run* run = instance->profile_runs; run; run = run->next) r.all.push_back(run);
  if (r.all.size() == 1) r.averaged = r.all;
  if (r.all.size() > 1) r.averaged.assign(r.all.begin() + 1, r.all.end());
  return r;
}

// Works in whole units, since the integer division drops the fraction: 10 and 13 give 23 / 2 = 11.
// Without runs the result is 0 rather than a division by zero.
template <typename F>
int64_t mean(const Runs& runs, F value) {
  if (runs.averaged.empty()) return 0;
  int64_t sum = 0;
  for (const kavro_profile_run* run : runs.averaged) sum += value(run);
  return sum / static_cast<int64_t>(runs.averaged.size());
}

// The mean of the squares minus the square of the mean: 10 and 14 give (100 + 196) / 2 - 12 * 12 =
// 148 - 144 = 4. `value` runs more than once per run, so it must be free of side effects.
template <typename F>
int64_t variance(const Runs& runs, F value) {
  if (runs.averaged.empty()) return 0;
  int64_t squares = 0;
  for (const kavro_profile_run* run : runs.averaged) squares += value(run) * value(run);
  const int64_t m = mean(runs, value);
  return squares / static_cast<int64_t>(runs.averaged.size()) - m * m;
}

// A kernel time of 0 means none was recorded, and whatever reorder and transforms leave of the
// total counts as prediction. With total 100, reorder 10 and transforms of 5 each, this gives 80;
// with a kernel time of 60 it gives 60 and transfer_time gives the other 20.
int64_t pred_time(const kavro_profile_layer& l) {
  return l.kernel_us != 0 ? l.kernel_us : l.total_us - l.reorder_us - l.transform_pre_us - l.transform_post_us;
}

// Returns 0 without a kernel time because pred_time has then taken the whole remainder. The two
// must keep the same condition, or time is counted twice or lost.
int64_t transfer_time(const kavro_profile_layer& l) {
  return l.kernel_us != 0 ? l.total_us - l.reorder_us - l.transform_pre_us - l.transform_post_us - l.kernel_us : 0;
}

// The averaged columns of one operator.
struct LayerTimes {
  int64_t pred, transfer, reorder, pre, post, variance, count, bytes;
};

// `k` indexes the layers of every averaged run, so it must be a valid operator index in each.
// Without runs all fields are 0.
LayerTimes layer_times(const Runs& runs, int32_t k) {
  LayerTimes t{};
  t.pred = mean(runs, [k](const kavro_profile_run* r) { return pred_time(r->layers[k]); });
  t.transfer = mean(runs, [k](const kavro_profile_run* r) { return transfer_time(r->layers[k]); });
  t.reorder = mean(runs, [k](const kavro_profile_run* r) { return r->layers[k].reorder_us; });
  t.pre = mean(runs, [k](const kavro_profile_run* r) { return r->layers[k].transform_pre_us; });
  t.post = mean(runs, [k](const kavro_profile_run* r) { return r->layers[k].transform_post_us; });
  // The variance covers the prediction time alone, not transfer, reorder or transforms.
  t.variance = variance(runs, [k](const kavro_profile_run* r) { return pred_time(r->layers[k]); });
  t.count = mean(runs, [k](const kavro_profile_run* r) { return r->layers[k].transfer_count; });
  t.bytes = mean(runs, [k](const kavro_profile_run* r) { return r->layers[k].transfer_bytes; });
  return t;
}

// Borrowed pointers into the model's buffer; `sg` is subgraph 0, the one the summary describes.
struct Model {
  const tflite::Model* root;
  const tflite::SubGraph* sg;
};

// Null for an index outside the subgraph, including the -1 that marks an absent optional tensor.
// Callers that allow -1 must test for it before they treat null as an invalid model.
const tflite::Tensor* model_tensor(const Model& m, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= m.sg->tensors()->size()) return nullptr;
  return m.sg->tensors()->Get(static_cast<uint32_t>(index));
}

// Accepts null and a tensor without a name, since a name is optional in the schema and "%s" must
// not receive null.
const char* tensor_name(const tflite::Tensor* t) { return t && t->name() ? t->name()->c_str() : ""; }

// An operator fused into a layer norm or attention is left out when its first output got no memory
// of its own. `first_output` indexes the instance's tensors unchecked, so callers check its range
// first.
bool is_shown(const kavro_instance* instance, int32_t k, int32_t first_output) {
  if (!instance->fuse_info) return true;
  const kavro_fuse_info& f = instance->fuse_info[k];
  if (!f.layer_norm && !f.attention) return true;
  return instance->tensors[first_output].memory_type != DSA_MEMORY_NONE;
}

// The fused attention runs at its group's last member; a member kept for a
// later reader runs as its own operator and is shown as that operator.
bool is_attention(const kavro_instance* instance, int32_t k) {
  if (!instance->fuse_info || !instance->fuse_info[k].attention) return false;
  const kavro_fuse_info& f = instance->fuse_info[k];
  // The count is tested before it is used as an index into `ops`. For members 4, 5 and 9 only
  // operator 9 matches.
  return f.count >= 1 && f.count <= KAVRO_FUSE_MAX_MEMBERS && f.ops[f.count - 1] == k;
}

// Tests layer norm before attention, as type_slot does; keep both in the same order so a row's
// name agrees with the slot its time goes to.
const char* type_name(const kavro_instance* instance, int32_t k, int32_t code) {
  if (instance->fuse_info && instance->fuse_info[k].layer_norm) return "LAYER_NORM";
  if (is_attention(instance, k)) return "ATTENTION";
  return kavroTFLite_builtinOperatorName(code);
}

// The result is within 0 to 255, which lets layer_row index by_type with it directly.
int32_t type_slot(const kavro_instance* instance, int32_t k, int32_t code) {
  if (instance->fuse_info && instance->fuse_info[k].layer_norm) return kTypeLayerNorm;
  if (is_attention(instance, k)) return kTypeAttention;
  // A negative code comes from a sign-extended deprecated code: unknown too.
  if (code < 0 || code > kTypeUnknown) return kTypeUnknown;
  return code;
}

// A valid location wins over the virtual flag, and that over the in-place memory type. The longest
// text, "INPLACE(GLOBAL) + MID", has 21 characters and fits `out` with its terminator; longer
// names need a check against 32.
void location_text(const kavro_tensor& t, char out[32]) {
  static const char* const by_location[] = {"INT", "MID", "EXT", "EXTS", "GLOBAL"};
  // Entry 0 is never read: the branch that uses this table requires a memory type of at least 1.
  static const char* const in_place[] = {nullptr, "INPLACE(MID)", "INPLACE(EXT)", "INPLACE(EXTS)", "INPLACE(GLOBAL)"};
  const char* mid = t.uses_mid_cache ? " + MID" : "";
  if (t.location >= 0 && t.location <= 4) {
    // Only the entries from EXT on get the suffix: location 2 with the cache in use prints "EXT +
    // MID", while location 0 prints "INT" regardless.
    snprintf(out, 32, "%s%s", by_location[t.location], t.location >= 2 ? mid : "");
  } else if (t.is_virtual) {
    snprintf(out, 32, "%s", "FUSED");
  } else if (t.memory_type >= 1 && t.memory_type <= 4) {
    snprintf(out, 32, "%s%s", in_place[t.memory_type], t.memory_type >= 2 ? mid : "");
  } else {
    snprintf(out, 32, "%s", "NONE");
  }
}

// Each text brings its own leading space, because it is appended straight after the "dw" of the
// settings column.
const char* work_location_suffix(int32_t location) {
  switch (location) {
    case DSA_MEMORY_INT: return " INT";
    case DSA_MEMORY_MID: return " MID";
    case DSA_MEMORY_GLOBAL: return " GLOBAL";
    default: return "";
  }
}

// One LayerInfo row; adds the operator's averaged times to the sums.
struct Sums {
  int64_t kernel = 0, transfer = 0, reorder = 0, transform = 0;
  // Holds the same times as the four sums above, split by type_slot instead of by kind, so its
  // entries add up to the total the percentages are based on.
  int64_t by_type[256] = {};
};

// Returns 0 for a printed row and also for a hidden operator, which adds nothing to the sums. On
// an invalid model the part of the row already formatted stays in the text.
int32_t layer_row(Text* text, const kavro_instance* instance, const Model& m, const Runs& runs, int32_t k,
                  Sums* sums) {
  const tflite::Operator* op = m.sg->operators()->Get(static_cast<uint32_t>(k));
  if (!op || !op->inputs() || !op->outputs() || op->outputs()->size() == 0) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  const int32_t out_index = op->outputs()->Get(0);
  const tflite::Tensor* out_model = model_tensor(m, out_index);
  // model_tensor rules out a negative index, and this adds the instance's own limit. It must
  // precede is_shown and the access to `tensors`, which rely on it.
  if (!out_model || out_index >= instance->tensor_count) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  if (!is_shown(instance, k, out_index)) return 0;
  const int32_t code = kavroTFLite_operatorBuiltinCode(m.root, op);
  const kavro_tensor& out = instance->tensors[out_index];

  PUT(text, "%d , %s", k, type_name(instance, k, code));
  if (instance->profile_mode != 0) {
    if (!runs.all.empty()) {
      const LayerTimes t = layer_times(runs, k);
      kavro_profile_create c{};
      // Without creation records `c` stays zeroed and its columns print 0.
      if (instance->profile_creates) c = instance->profile_creates[k];
      // The creation column leaves out the precompute times, which have columns of their own: 100
      // in total with 10, 20 and 30 precomputed prints 40, 10, 20, 30.
      PUT(text, " , %lld , %lld , %lld , %lld , %lld , %lld , %lld , %lld , %lld , %lld , %lld , %lld", ll(t.pred),
          ll(t.transfer), ll(t.reorder), ll(t.pre), ll(t.post),
          ll(c.create_us - c.precompute_scale_us - c.precompute_bias_us - c.precompute_weight_us),
          ll(c.precompute_scale_us), ll(c.precompute_bias_us), ll(c.precompute_weight_us), ll(t.variance),
          ll(t.count), ll(t.bytes));
      sums->kernel += t.pred;
      sums->transfer += t.transfer;
      sums->reorder += t.reorder;
      sums->transform += t.pre + t.post;
      sums->by_type[type_slot(instance, k, code)] += t.pred + t.transfer + t.reorder + t.pre + t.post;
    } else {
      PUT(text, "%s", " , N/A , N/A , N/A , N/A , N/A , N/A , N/A , N/A , N/A , N/A , N/A");
    }
    char location[32];
    location_text(out, location);
    const kavro_process_info& p = instance->process_info[k];
    // The width is the last dimension in channel-first data and the third one otherwise.
    const int32_t width = out.data_format == KAVRO_TFLITE_DATA_FORMAT_CHANNEL_FIRST ? out.shape[3] : out.shape[2];
    // Output 12 without an owner, at location 2 with length 4096, prints as "EXT[12](4096)"; with
    // owner 7 the bracket shows 7.
    PUT(text, " , %s[%d](%d) , %dline x %dch x %dw%s", location, out.dsa.owner != -1 ? out.dsa.owner : out_index,
        out.length, p.lines, p.channels, width, work_location_suffix(p.work_location));
  }
  PUT(text, " , %s", tensor_name(out_model));

  // An absent optional first input prints as an empty name.
  const uint32_t inputs = op->inputs()->size();
  // An operator without inputs is treated like one whose first input is absent: both give -1 and
  // an empty name.
  const int32_t first_in = inputs ? op->inputs()->Get(0) : -1;
  if (first_in != -1 && !model_tensor(m, first_in)) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  PUT(text, " , [%s", first_in != -1 ? tensor_name(model_tensor(m, first_in)) : "");
  for (uint32_t i = 1; i < inputs; ++i) {
    const int32_t index = op->inputs()->Get(i);
    // Later absent inputs are skipped without a placeholder, so a name's place in the list need
    // not be its input number: inputs 3, -1, 7 print two names.
    if (index == -1) continue;
    const tflite::Tensor* t = model_tensor(m, index);
    if (!t) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
    PUT(text, " %s", tensor_name(t));
  }
  PUT(text, "] , [%s", tensor_name(out_model));
  for (uint32_t i = 1; i < op->outputs()->size(); ++i) {
    const tflite::Tensor* t = model_tensor(m, op->outputs()->Get(i));
    // Outputs have no optional form here: a -1 among them makes the model invalid.
    if (!t) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
    PUT(text, " %s", tensor_name(t));
  }
  PUT(text, "%s", "]\n");
  return 0;
}

void profile_section(Text* text, const Runs& runs, const Sums& sums) {
  PUT(text, "%s", "====Profile====\n");
  // Without runs the section ends here, and the Analysis heading is not printed either.
  if (runs.all.empty()) {
    PUT(text, "%s", "Predict Average Time[us] , N/A\nVariance , N/A\nN , 0\n");
    return;
  }
  auto whole = [](const kavro_profile_run* r) { return (r->end_ns - r->start_ns) / 1000; };
  const int64_t a = mean(runs, whole);
  const int64_t b = mean(runs, [](const kavro_profile_run* r) { return (r->loop_start_ns - r->start_ns) / 1000; });
  const int64_t d = mean(runs, [](const kavro_profile_run* r) { return (r->end_ns - r->loop_end_ns) / 1000; });
  // The bracket splits the average into the time before, in and after the operator loop. The
  // middle part is the remainder, so the three always add up: 1000 with 50 before and 30 after
  // prints [50 920 30].
  PUT(text, "Predict Average Time[us] , %lld , [%lld %lld %lld]\n", ll(a), ll(b), ll(a - b - d), ll(d));
  PUT(text, "Variance , %lld\n", ll(variance(runs, whole)));
  // Counts every run, also the first one that the averages leave out: N is 5 when the averages
  // cover 4.
  PUT(text, "N , %lld\n", ll(static_cast<int64_t>(runs.all.size())));
  PUT(text, "%s", "====Analysis====\n");
  PUT(text, "Kernel Average Time[us] , %lld\n", ll(sums.kernel));
  PUT(text, "Transfer Average Time[us] , %lld\n", ll(sums.transfer));
  PUT(text, "Reorder Average Time[us] , %lld\n", ll(sums.reorder));
  PUT(text, "Transform Average Time[us] , %lld\n", ll(sums.transform));
  PUT(text, "Total Average Time[us] , %lld\n", ll(sums.kernel + sums.transfer + sums.reorder + sums.transform));
}

void layers_section(Text* text, const Sums& sums) {
  PUT(text, "%s", "====Layers====\n");
  PUT(text, "Operator , Average Time[us], Percentage[%%]\n");
  // Sorting works on copies, because `sums` is still read below for the total.
  int64_t totals[256];
  int32_t types[256];
  for (int32_t i = 0; i < 256; ++i) {
    totals[i] = sums.by_type[i];
    types[i] = i;
  }
  for (int32_t i = 0; i < 256; ++i) {
    for (int32_t k = i + 1; k < 256; ++k) {
      // Sorts in descending order; the slot moves together with its time, since it is what gives
      // the row its name later.
      if (totals[i] < totals[k]) {
        const int64_t t = totals[i];
        totals[i] = totals[k];
        totals[k] = t;
        const int32_t y = types[i];
        types[i] = types[k];
        types[k] = y;
      }
    }
  }
  int64_t grand = sums.kernel + sums.transfer + sums.reorder + sums.transform;
  // Avoids a division by zero when no operator recorded any time.
  if (grand == 0) grand = 1;
  for (int32_t i = 0; i < 256; ++i) {
    if (totals[i] == 0) continue;
    const char* name = types[i] == kTypeLayerNorm   ? "LAYER_NORM"
                       : types[i] == kTypeAttention ? "ATTENTION"
                       : types[i] == kTypeUnknown   ? "UNKNOWN"
                                                    : kavroTFLite_builtinOperatorName(types[i]);
    // A type with 30 of 120 microseconds prints 25.0.
    const float percent = static_cast<float>(totals[i]) * 100.0f / static_cast<float>(grand);
    PUT(text, "%s , %lld , %4.1f\n", name, ll(totals[i]), static_cast<double>(percent));
  }
}

// Shows the events of the first run alone; nothing here is averaged.
void trace_section(Text* text, const kavro_instance* instance, const Runs& runs) {
  PUT(text, "%s", "====Trace====\n");
  if (runs.all.empty()) return;
  const kavro_profile_run* first = runs.all[0];
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    const kavro_profile_layer& l = first->layers[k];
    if (l.trace_count <= 0 || !l.trace) continue;
    // The heading prints the uncapped count: 1500 events give "Cnt , 1500" followed by 1000 rows.
    const int32_t count = l.trace_count < kTraceEventsMax ? l.trace_count : kTraceEventsMax;
    PUT(text, "Node , %d , Cnt , %d\n", k, l.trace_count);
    PUT(text, "%s", "TraceID, TraceTime [us]\n");
    for (int32_t e = 0; e < count; ++e) {
      const int32_t id = l.trace[e].event;
      const char* name = id >= 0 && id <= 12 ? kTraceEventNames[id] : "Not defined";
      // Times are relative to the operator's own first event, so the first row prints 0 and an
      // event 5250 ns later prints 5.
      PUT(text, "%s , %d\n", name, static_cast<int32_t>((l.trace[e].time_ns - l.trace[0].time_ns) / 1000));
    }
  }
}

void allocation_section(Text* text, const kavro_instance* instance) {
  PUT(text, "%s", "====Allocation Time====\nType, Time [us]\n");
  PUT(text, "UPDATE_TENSOR , %lld\n", ll(instance->allocation_times[KAVRO_TIME_UPDATE_TENSOR]));
  PUT(text, "CREATE , %lld\n", ll(instance->allocation_times[KAVRO_TIME_CREATE]));
  PUT(text, "DSA , %lld\n", ll(instance->allocation_times[KAVRO_TIME_DSA]));
  PUT(text, "TENSOR_ALLOC , %lld\n", ll(instance->allocation_times[KAVRO_TIME_TENSOR_ALLOC]));
  // The planner stores its phases in its own order (EXT before EXT_SCRATCH);
  // the text lists them by name.
  struct Phase {
    const char* label;
    // Index into planner_times. The order of the entries fixes the order of the text, so slots 7
    // and 8 come before 5 and 6.
    int32_t slot;
  } const phases[] = {{"DSA INITIALIZE", 0},          {"DSA MID ALLOCATE", 1},         {"DSA MID VALIDATE", 2},
                      {"DSA GLOBAL ALLOCATE", 3},     {"DSA GLOBAL VALIDATE", 4},      {"DSA EXT_SCRATCH ALLOCATE", 7},
                      {"DSA EXT_SCRATCH VALIDATE", 8}, {"DSA EXT ALLOCATE", 5},         {"DSA EXT VALIDATE", 6},
                      {"DSA ALLOCATE", 9}};
  PUT(text, "%s", "====DSA Time====\nType, Time [us]\n");
  for (const Phase& p : phases) PUT(text, "%s , %lld\n", p.label, ll(instance->planner_times[p.slot]));
}

// Uses the same filter and type names as layer_row, so its rows can be matched to the LayerInfo
// rows by index.
int32_t sub_core_section(Text* text, const kavro_instance* instance, const Model& m, const Runs& runs) {
  PUT(text, "%s", "====SubCore====\n");
  PUT(text, "%s",
      "Index , LayerType , LayerT , Main KernelT , Main DmaT , Sub KernelT , Sub DmaT"
      " , StoreCmd , SendCmd , WaitComplete , ID , Outer Size , Inner Size , Use Sub Core Count\n");
  for (int32_t k = 0; k < instance->operator_count; ++k) {
    const tflite::Operator* op = m.sg->operators()->Get(static_cast<uint32_t>(k));
    if (!op || !op->outputs() || op->outputs()->size() == 0) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
    const int32_t out_index = op->outputs()->Get(0);
    // is_shown indexes the instance's tensors with this value, so the check has to come first.
    if (out_index < 0 || out_index >= instance->tensor_count) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
    if (!is_shown(instance, k, out_index)) continue;
    const int32_t code = kavroTFLite_operatorBuiltinCode(m.root, op);
    // Starts zeroed, so missing profiles print 0 in the number columns and "N/A" as the id.
    kavro_sub_core_main_profile main{};
    kavro_sub_core_sub_profile sub{};
    if (instance->sub_core_main_profiles) main = instance->sub_core_main_profiles[k];
    if (instance->sub_core_sub_profiles) sub = instance->sub_core_sub_profiles[k];
    // Before the first profiled prediction there is no layer time: 0.
    const int64_t layer = runs.all.empty() ? 0 : runs.all[0]->layers[k].total_us - runs.all[0]->layers[k].reorder_us;
    PUT(text, "%d , %s", k, type_name(instance, k, code));
    // Subtracts before dividing: 1900 to 2100 gives 0, where dividing each end first would give 2
    // - 1 = 1.
    PUT(text, " , %lld , %lld , %lld , %lld , %lld", ll(layer), ll((main.main_kernel_end - main.main_kernel_begin) / 1000),
        ll((main.main_dma_end - main.main_dma_begin) / 1000), ll((sub.sub_kernel_end - sub.sub_kernel_begin) / 1000),
        ll((sub.sub_dma_end - sub.sub_dma_begin) / 1000));
    PUT(text, " , %d , %d , %d", static_cast<int32_t>(main.store_cmd / 1000), static_cast<int32_t>(main.send_cmd / 1000),
        static_cast<int32_t>(main.wait_complete / 1000));
    PUT(text, " , %s , %d , %d , %d\n", main.id ? main.id : "N/A", main.outer_size, main.inner_size,
        main.sub_core_count);
  }
  return 0;
}

void memory_sections(Text* text, const kavro_instance* instance) {
  const int64_t* bytes = instance->bytes;
  PUT(text, "%s", "====MID Scratch Buffer====\nBuffer Type , Buffer Size[byte]\n");
  PUT(text, "MMA (shared) , %lld\n", ll(instance->mma_shared_size));
  // The shared part has its own row above and is taken out here: 100 required with 30 shared
  // prints 70.
  PUT(text, "TENSOR + MSMC_WORK + MSMC_CACHE , %zu\n", zu(instance->mid_required - instance->mma_shared_size));
  PUT(text, "%s", "====EXT Scratch Buffer====\nBuffer Type , Buffer Size[byte]\n");
  PUT(text, "DSA (shared) , %lld\n", ll(instance->work_offset_list_size));
  PUT(text, "SHARED_MEMORY , %zu\n", zu(instance->shared_memory_size));
  PUT(text, "REORDER_WORK , %d\n", instance->reorder_work_size);
  // Without a substitute buffer the requirement includes the shared memory and reorder work listed
  // above, so they are taken out: 1000 with 200 and 50 leaves 750. With one, the requirement is
  // printed whole.
  const int64_t ext_tensors = instance->substitute_buffer
                                  ? instance->ext_scratch_required
                                  : instance->ext_scratch_required - instance->shared_memory_size -
                                        instance->reorder_work_size;
  PUT(text, "TENSOR , %zu\n", zu(ext_tensors));
  int64_t local = 0;
  if (instance->local_data_size)
    for (int32_t k = 0; k < instance->operator_count; ++k) local += instance->local_data_size[k];
  PUT(text, "%s", "====EXT Buffer====\nBuffer Type , Buffer Size[byte]\n");
  PUT(text, "LOCAL_DATA , %lld\n", ll(local));
  PUT(text, "TENSOR , %lld\n", ll(instance->ext_buffer_size));
  PUT(text, "INPUT_TENSOR , %d\n", static_cast<int32_t>(bytes[KAVRO_BYTES_INPUT_TENSOR]));
  PUT(text, "OUTPUT_TENSOR , %d\n", static_cast<int32_t>(bytes[KAVRO_BYTES_OUTPUT_TENSOR]));
  PUT(text, "WORK_TENSOR , %zu\n", zu(bytes[KAVRO_BYTES_WORK_TENSOR]));
  PUT(text, "CONSTANT_TENSOR , %lld\n", ll(bytes[KAVRO_BYTES_CONSTANT_TENSOR]));
  PUT(text, "CONSTANT_FORWARD_TENSOR , %lld\n", ll(bytes[KAVRO_BYTES_CONSTANT_FORWARD_TENSOR]));
  PUT(text, "QUANTIZE_PARAM , %lld\n", ll(bytes[KAVRO_BYTES_QUANTIZE_PARAM]));
  PUT(text, "MMA_WORK , %d\n", instance->mma_buffer_size);
  PUT(text, "MMA_WEIGHT , %zu\n", zu(bytes[KAVRO_BYTES_MMA_WEIGHT]));
  PUT(text, "TRANSFORM_WEIGHT , %zu\n", zu(bytes[KAVRO_BYTES_TRANSFORM_WEIGHT]));
  PUT(text, "SUBSTITUTE , %lld\n", ll(instance->substitute_size));
  PUT(text, "PROFILE , %lld\n", ll(bytes[KAVRO_BYTES_PROFILE]));
  PUT(text, "LIVE_TENSORS , %lld\n", ll(bytes[KAVRO_BYTES_LIVE_TENSORS]));
  PUT(text, "INSTANCE , %lld\n", ll(bytes[KAVRO_BYTES_INSTANCE]));
}

// Runs in full for the measuring pass and for the writing pass, so it must not change the
// instance. The layer rows have to come before the profile and layer sections, because they fill
// the sums those print.
int32_t build_summary(const kavro_instance* instance, Text* text) {
  Model m{kavroTFLite_modelRoot(instance->model), nullptr};
  m.sg = kavroTFLite_modelSubgraph0(m.root);
  if (!m.root->operator_codes() || !m.sg || !m.sg->tensors() || !m.sg->operators())
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  const bool profiling = instance->profile_mode != 0;
  const Runs runs = profiling ? collect_runs(instance) : Runs{};
  // The smaller count keeps `k` within both the model's operator list and the instance's
  // per-operator arrays.
  const int32_t operators = static_cast<int32_t>(m.sg->operators()->size()) < instance->operator_count
                                ? static_cast<int32_t>(m.sg->operators()->size())
                                : instance->operator_count;

  PUT(text, "%s", "====LayerInfo====\nIndex , LayerType");
  if (profiling)
    PUT(text, "%s",
        " , PredT , TransferT , ReordT , TfmPreT, TfmPostT , CreateT , PrecST , PrecBT , PrecWT , Variance , "
        "TransCnt , TransByte , Loation , Settings");
  PUT(text, "%s", " , LayerName , [InputBlobIndexes] , [OutputBlobIndexes]\n");
  Sums sums;
  for (int32_t k = 0; k < operators; ++k)
    if (int32_t status = layer_row(text, instance, m, runs, k, &sums)) return status;
  if (!profiling) return 0;

  profile_section(text, runs, sums);
  layers_section(text, sums);
  // The mode is a set of bits, each adding its own section; any non-zero mode already brings the
  // profile and layer sections.
  if (instance->profile_mode & KAVRO_TFLITE_PROFILE_TRACE) trace_section(text, instance, runs);
  if (instance->profile_mode & KAVRO_TFLITE_PROFILE_ALLOCATION_TIME) allocation_section(text, instance);
  if (instance->profile_mode & KAVRO_TFLITE_PROFILE_SUB_CORE)
    if (int32_t status = sub_core_section(text, instance, m, runs)) return status;
  if (instance->profile_mode & KAVRO_TFLITE_PROFILE_MEMORY) memory_sections(text, instance);
  return 0;
}

}  // namespace

extern "C" {

// The length includes the terminator and is set even when the status is an error, then covering
// the text up to that point. It holds for the instance as it is now: another profiled prediction
// can change the numbers and with them the length.
KAVRO_TFLITE_API int32_t kavroTFLiteGetSummaryLength(kavro_instance* instance, uint64_t* length_out) {
  if (!instance || !length_out) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  Text text{nullptr, 0};
  const int32_t status = build_summary(instance, &text);
  *length_out = text.position + 1;
  return status;
}

// A text that does not fit is cut to buffer_size - 1 characters and terminated, and the status
// does not tell, so size the buffer with kavroTFLiteGetSummaryLength first.
KAVRO_TFLITE_API int32_t kavroTFLiteGetSummary(kavro_instance* instance, char* buffer, size_t buffer_size) {
  if (!instance || !buffer) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  // A model rejected before any text is formatted then leaves an empty string instead of the
  // buffer's old contents; a size of 0 writes nothing.
  if (buffer_size > 0) buffer[0] = '\0';
  Text text{buffer, buffer_size};
  return build_summary(instance, &text);
}

}  // extern "C"
