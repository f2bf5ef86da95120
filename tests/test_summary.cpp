// The summary text: golden texts of committed models after real predictions
// for each profile mode bit (time columns masked), the averaging, sorting and
// section rules on records with known values, and the length and truncation
// rules.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "kavro_tflite.h"
#include "model_builder.h"

namespace {

// Owns the model bytes and the three scratch buffers whose addresses the library is given. The
// destructor body runs before the members are released, so the library instance is destroyed while
// its memory is still valid. Copying would make two objects destroy the same instance.
struct Instance {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> int_buffer = std::vector<uint8_t>(4096), mid = std::vector<uint8_t>(1 << 20),
                       ext = std::vector<uint8_t>(1 << 20);
  kavro_instance* inst = nullptr;
  Instance(const std::string& model, int32_t mode) : bytes(readTestModel(model)) {
    EXPECT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
    // A constructor cannot use ASSERT, so a failed creation leaves inst null and the tests check
    // for that before they go on.
    if (!inst) return;
    EXPECT_EQ(kavroTFLiteSetScratchBuffer(inst, int_buffer.data(), int_buffer.size(), mid.data(), mid.size(),
                                          ext.data(), ext.size()),
              0);
    EXPECT_EQ(kavroTFLiteSetProfileMode(inst, mode), 0);
    EXPECT_EQ(kavroTFLiteAllocateTensors(inst), 0);
  }
  ~Instance() { kavroTFLiteDestroy(inst); }
  std::string summary() {
    uint64_t length = 0;
    EXPECT_EQ(kavroTFLiteGetSummaryLength(inst, &length), 0);
    // The reported length includes the terminating zero. Filling with 0x7f first makes a missing
    // terminator visible, and comparing the size with strlen after removing it shows that no zero
    // sits earlier in the text.
    std::string text(length, '\x7f');
    EXPECT_EQ(kavroTFLiteGetSummary(inst, &text[0], text.size()), 0);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    EXPECT_EQ(text.size(), strlen(text.c_str()));
    return text;
  }
};

std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0, at;
  // sep must not be empty: find would then match at start every time and the loop would never
  // advance.
  while ((at = s.find(sep, start)) != std::string::npos) {
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest after the last separator is kept even when empty, so n separators give n + 1 parts,
  // and joining them with the same separator restores the text.
  out.push_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Works for any char value, whereas isdigit is undefined for the negative values a char may hold
// in non-ASCII names.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Every number (sign and decimals included) of a text becomes "#".
std::string mask_numbers(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A minus counts as a sign only directly before a digit, so a hyphen inside a name stays. It
    // is not checked what comes before it: "3-5" becomes "##".
    const bool negative = s[i] == '-' && i + 1 < s.size() && digit(s[i + 1]);
    if (!digit(s[i]) && !negative) {
      out += s[i++];
      continue;
    }
    // After the sign the run takes digits, and a point only when a digit follows, so "-1.25"
    // becomes "#" while "12." becomes "#.".
    i += negative ? 1 : 0;
    while (i < s.size() && (digit(s[i]) || (s[i] == '.' && i + 1 < s.size() && digit(s[i + 1])))) ++i;
    out += '#';
  }
  return out;
}

// Numbers in columns [from, to) of a " , "-separated line become "#".
std::string mask_columns(const std::string& line, size_t from, size_t to = 1000) {
  std::vector<std::string> f = split(line, " , ");
  // Spaces inside a column survive, so alignment is still compared after masking. Digits in names
  // would be replaced as well ("CONV_2D" gives "CONV_#D"), which is why callers choose the
  // columns.
  for (size_t i = from; i < f.size() && i < to; ++i) f[i] = mask_numbers(f[i]);
  return join(f, " , ");
}

// "NAME , total , percentage" with the percentage as "%4.1f" prints it.
bool layer_row(const std::string& line) {
  const std::vector<std::string> f = split(line, " , ");
  // "%4.1f" pads to at least four characters, so a shorter percentage has the wrong format.
  if (f.size() != 3 || f[0].empty() || f[1].empty() || f[2].size() < 4) return false;
  for (char c : f[0])
    if (!(c == '_' || digit(c) || (c >= 'A' && c <= 'Z'))) return false;
  for (char c : f[1])
    if (!digit(c)) return false;
  const std::string& p = f[2];
  size_t i = 0;
  while (i < p.size() && p[i] == ' ') ++i;
  size_t digits = 0;
  while (i < p.size() && digit(p[i])) ++i, ++digits;
  // After the padding and digits exactly a point and one decimal must remain. For " 9.5" i is 2
  // here, and 2 + 2 is the length. The length test comes first, so the indexing stays in range.
  return digits > 0 && i + 2 == p.size() && p[i] == '.' && digit(p[i + 1]);
}

// Times, and sizes that follow the machine's thread count or the library's
// record sizes, are masked; every heading, name, count and layout stays.
std::string mask(const std::string& text, bool* rows_ok) {
  // Goes line by line and remembers the current section. A "====" line sets header, which marks
  // the next line as the column headings and is cleared after it. rows_ok is only ever set to
  // false, so the caller has to start it at true.
  std::istringstream in(text);
  std::string line, section, out;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.rfind("====", 0) == 0) {
      section = line;
      header = true;
      out += line + "\n";
      continue;
    }
    std::string masked = line;
    // Only rows with measured values are masked. Without profiling a row has just five columns,
    // and before a prediction the times read N/A; both stay as they are.
    if (section == "====LayerInfo====" && !header && line.find(" , N/A") == std::string::npos &&
        split(line, " , ").size() > 12) {
      masked = mask_columns(line, 2, 12);  // PredT .. Variance
    } else if (section == "====Profile====" || section == "====Analysis====" || section == "====Allocation Time====" ||
               section == "====DSA Time====") {
      // The run count after "N , " is known and therefore stays visible; the other lines keep
      // their name in column 0 and lose their numbers.
      if (line.rfind("N , ", 0) != 0 && line.rfind("Type,", 0) != 0) masked = mask_columns(line, 1);
    } else if (section == "====Layers====" && !header) {
      // Which operator types took a measurable time, and their order, vary.
      if (!layer_row(line)) *rows_ok = false;
      // The rows are left out of the golden text altogether; only their form is checked, through
      // rows_ok. The section title and the headings remain.
      continue;
    } else if (section == "====Trace====" && line.rfind("Node", 0) != 0 && line.rfind("TraceID", 0) != 0) {
      // Event names stay in the text, so a missing or reordered event still fails; only the times
      // are masked.
      masked = mask_columns(line, 1);
    } else if (section == "====SubCore====" && !header) {
      masked = mask_columns(line, 2, 3);  // LayerT
    } else if (line.rfind("LOCAL_DATA", 0) == 0 || line.rfind("SHARED_MEMORY", 0) == 0 ||
               line.rfind("TENSOR , ", 0) == 0 || line.rfind("TENSOR + ", 0) == 0 || line.rfind("INSTANCE", 0) == 0 ||
               line.rfind("PROFILE", 0) == 0) {
      masked = mask_columns(line, 1);
    }
    header = false;
    out += masked + "\n";
  }
  return out;
}

std::string read_text(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  // A missing file reads as empty text, so a golden file that was never written fails the
  // comparison and does not crash the test.
  if (!f) return "";
  std::string s;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) s.append(chunk, n);
  fclose(f);
  return s;
}

struct GoldenCase {
  const char* model;
  int32_t mode;
};

class SummaryGolden : public ::testing::TestWithParam<GoldenCase> {};

// KAVRO_UPDATE_GOLDEN=1 rewrites the files from this build.
TEST_P(SummaryGolden, MatchesWithTimesMasked) {
  const GoldenCase c = GetParam();
  Instance i(c.model, c.mode);
  ASSERT_NE(i.inst, nullptr);
  // Several runs are needed for real averages, as the first is then left out. The count is printed
  // unmasked, so changing it changes the golden texts of the profiled modes.
  for (int r = 0; r < 3; ++r) ASSERT_EQ(kavroTFLitePredict(i.inst), 0);
  bool rows_ok = true;
  const std::string masked = mask(i.summary(), &rows_ok);
  EXPECT_TRUE(rows_ok);
  char name[256];
  // "%.*s" cuts the ".tflite" ending off the model name. The mode is printed in decimal, so 0x10
  // ends in mode16.
  snprintf(name, sizeof name, "%s/../golden/summary/%.*s_mode%d.txt", KAVRO_TEST_MODELS_DIR,
           static_cast<int>(strlen(c.model) - strlen(".tflite")), c.model, c.mode);
  if (getenv("KAVRO_UPDATE_GOLDEN")) {
    FILE* f = fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    fwrite(masked.data(), 1, masked.size(), f);
    fclose(f);
  }
  // This also runs after a rewrite and then checks that the file was written and reads back the
  // same.
  EXPECT_EQ(masked, read_text(name)) << name;
}

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> v;
  for (const char* model : {"conv2d_valid_relu_f32.tflite", "detector_tiny_int8.tflite", "exp_chain_int8.tflite",
                            "layer_norm_affine_16_int8.tflite"})
    for (int32_t mode : {0, 0x1, 0x2, 0x4, 0x8, 0x10}) v.push_back({model, mode});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Models, SummaryGolden, ::testing::ValuesIn(golden_cases()));

TEST(Summary, WithoutProfilingOnlyTheLayers) {
  Instance i("conv2d_valid_relu_int8.tflite", 0);
  ASSERT_NE(i.inst, nullptr);
  ASSERT_EQ(kavroTFLitePredict(i.inst), 0);
  // Without profiling the text holds no times, so it can be compared in full and unmasked.
  EXPECT_EQ(i.summary(),
            "====LayerInfo====\n"
            "Index , LayerType , LayerName , [InputBlobIndexes] , [OutputBlobIndexes]\n"
            "0 , QUANTIZE , tfl.quantize , [serving_default_x:0] , [tfl.quantize]\n"
            "1 , CONV_2D , PartitionedCall:01 , [tfl.quantize Conv2D Relu;add;Conv2D;Const] , [PartitionedCall:01]\n"
            "2 , DEQUANTIZE , PartitionedCall:0 , [PartitionedCall:01] , [PartitionedCall:0]\n");
}

TEST(Summary, ProfilingBeforeAnyPrediction) {
  Instance i("conv2d_valid_relu_int8.tflite", KAVRO_TFLITE_PROFILE_ENABLE);
  ASSERT_NE(i.inst, nullptr);
  const std::string text = i.summary();
  const std::vector<std::string> lines = split(text, "\n");
  ASSERT_GT(lines.size(), 5u);
  EXPECT_NE(lines[1].find("TfmPreT, TfmPostT"), std::string::npos);
  EXPECT_NE(lines[1].find(" , Loation , Settings , "), std::string::npos);
  for (int row = 2; row < 5; ++row) {
    EXPECT_EQ(split(lines[row], " , N/A").size(), 12u) << lines[row];  // eleven N/A columns
  }
  EXPECT_NE(text.find("====Profile====\nPredict Average Time[us] , N/A\nVariance , N/A\nN , 0\n"
                      "====Layers====\nOperator , Average Time[us], Percentage[%]\n"),
            std::string::npos);
  EXPECT_EQ(text.find("====Analysis===="), std::string::npos);
}

// Records with known values: the first of several runs is left out of every
// average, variances are integer, types are summed and sorted by time, the
// planner times are listed by name and the trace of the first run is shown.
TEST(Summary, AveragesSortingAndSectionsFromKnownRecords) {
  // 0x1F switches on all five mode bits at once, so every section appears in one text.
  Instance i("conv2d_valid_relu_int8.tflite", 0x1F);
  ASSERT_NE(i.inst, nullptr);
  for (int r = 0; r < 3; ++r) ASSERT_EQ(kavroTFLitePredict(i.inst), 0);
  kavro_instance* I = i.inst;
  int r = 0;
  for (kavro_profile_run* run = I->profile_runs; run; run = run->next, ++r) {
    run->start_ns = 1000000;
    run->loop_start_ns = run->start_ns + 2000;
    // The first run lasts 999 us, so including it would visibly spoil the mean. The others give
    // 130. Of that, 2 us lie before the loop and 3 after it, which leaves the 125 in "[2 125 3]".
    run->end_ns = run->start_ns + (r == 0 ? 999000 : 100000 + 20000 * r);  // 120 and 140 us averaged
    run->loop_end_ns = run->end_ns - 3000;
    // Every measured field is cleared, but the trace pointer is carried over because that buffer
    // is filled further down.
    for (int32_t k = 0; k < 3; ++k) run->layers[k] = kavro_profile_layer{0, 0, 0, 0, 0, 0, 0, run->layers[k].trace, 0};
    run->layers[0].total_us = r == 0 ? 500 : 10;                 // QUANTIZE: 10
    run->layers[1].total_us = r == 0 ? 500 : 40 + 20 * r;        // CONV_2D: 60 and 80, mean 70, variance 100
    run->layers[1].reorder_us = 5;
    // The expected parts follow by subtraction: 20 in total less 10 for the kernel and 5 for the
    // transform leaves 5 for the transfer.
    run->layers[2].total_us = 20;                                // DEQUANTIZE: pred 10, transfer 5 via kernel_us
    run->layers[2].kernel_us = 10;
    run->layers[2].transform_pre_us = 5;
  }
  ASSERT_EQ(r, 3);
  ASSERT_NE(I->profile_runs->layers[1].trace, nullptr);
  kavro_profile_trace_event* trace = I->profile_runs->layers[1].trace;
  // Times are printed relative to the first event and cut to whole microseconds: 4999 ns later
  // gives 4, and 12000 ns gives 12. Id 13 has no name and prints as "Not defined".
  trace[0] = {5000000, 0};
  trace[1] = {5004999, 7};
  trace[2] = {5012000, 13};
  I->profile_runs->layers[1].trace_count = 3;
  // A different value in each slot shows which slot a line reads; the EXT_SCRATCH lines take slots
  // 7 and 8 and come before the EXT lines with 5 and 6.
  for (int32_t slot = 0; slot < 10; ++slot) I->planner_times[slot] = 100 + slot;
  // Of the 50 us, the parts 1, 2 and 3 are listed separately, and the remaining 44 are shown in
  // the column before them.
  I->profile_creates[1] = kavro_profile_create{50, 1, 2, 3};
  I->sub_core_main_profiles[1].id = "unit";
  I->sub_core_main_profiles[1].main_kernel_begin = 1000;
  I->sub_core_main_profiles[1].main_kernel_end = 9000;
  I->sub_core_main_profiles[1].wait_complete = 7000;

  const std::string text = i.summary();
  // 65 is the mean total of 70 less the 5 us of reordering; the 100 further on is the variance of
  // 60 and 80.
  EXPECT_NE(text.find("\n1 , CONV_2D , 65 , 0 , 5 , 0 , 0 , 44 , 1 , 2 , 3 , 100 , 0 , 0 , MID["), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n2 , DEQUANTIZE , 10 , 5 , 0 , 5 , 0 , "), std::string::npos);
  EXPECT_NE(text.find("Predict Average Time[us] , 130 , [2 125 3]\nVariance , 100\nN , 3\n"), std::string::npos);
  // The kernel figure adds up the three layers: 10 + 65 + 10 = 85. With transfer, reorder and
  // transform at 5 each the total is 100, so the percentages below equal the times.
  EXPECT_NE(text.find("====Analysis====\nKernel Average Time[us] , 85\nTransfer Average Time[us] , 5\n"
                      "Reorder Average Time[us] , 5\nTransform Average Time[us] , 5\nTotal Average Time[us] , 100\n"),
            std::string::npos);
  EXPECT_NE(text.find("Percentage[%]\nCONV_2D , 70 , 70.0\nDEQUANTIZE , 20 , 20.0\nQUANTIZE , 10 , 10.0\n"),
            std::string::npos);
  EXPECT_NE(text.find("====Trace====\nNode , 1 , Cnt , 3\nTraceID, TraceTime [us]\nLAYER_BEGIN , 0\n"
                      "KERNEL_BEGIN , 4\nNot defined , 12\n====Allocation Time===="),
            std::string::npos);
  EXPECT_NE(text.find("DSA INITIALIZE , 100\nDSA MID ALLOCATE , 101\nDSA MID VALIDATE , 102\n"
                      "DSA GLOBAL ALLOCATE , 103\nDSA GLOBAL VALIDATE , 104\nDSA EXT_SCRATCH ALLOCATE , 107\n"
                      "DSA EXT_SCRATCH VALIDATE , 108\nDSA EXT ALLOCATE , 105\nDSA EXT VALIDATE , 106\n"
                      "DSA ALLOCATE , 109\n"),
            std::string::npos);
  // LayerT comes from the first run, as the sub-core times have no average.
  EXPECT_NE(text.find("\n1 , CONV_2D , 495 , 8 , 0 , 0 , 0 , 0 , 0 , 7 , unit , 0 , 0 , 0\n"), std::string::npos);
  EXPECT_NE(text.find("MMA_WORK , 523770\n"), std::string::npos);

  // A single run is used as it is, with variance 0.
  Instance one("conv2d_valid_relu_int8.tflite", 1);
  ASSERT_EQ(kavroTFLitePredict(one.inst), 0);
  EXPECT_NE(one.summary().find("Variance , 0\nN , 1\n"), std::string::npos);
}

TEST(Summary, LengthAndTruncation) {
  Instance i("detector_tiny_int8.tflite", 0x1F);
  ASSERT_NE(i.inst, nullptr);
  ASSERT_EQ(kavroTFLitePredict(i.inst), 0);
  // Freeze the times so that every call builds the same text.
  for (kavro_profile_run* run = i.inst->profile_runs; run; run = run->next) {
    // With equal timestamps the overall times become 0, while every layer gets 1 us so that no
    // operator has a zero time.
    run->start_ns = run->loop_start_ns = run->loop_end_ns = run->end_ns = 0;
    for (int32_t k = 0; k < i.inst->operator_count; ++k) run->layers[k].total_us = 1;
  }
  const std::string full = i.summary();
  uint64_t length = 0;
  ASSERT_EQ(kavroTFLiteGetSummaryLength(i.inst, &length), 0);
  ASSERT_EQ(length, full.size() + 1);
  // The sizes cover nothing, only the terminator, a cut in the first line, one byte short and an
  // exact fit.
  for (size_t size : {static_cast<size_t>(0), static_cast<size_t>(1), static_cast<size_t>(10),
                      static_cast<size_t>(length - 1), static_cast<size_t>(length)}) {
    SCOPED_TRACE(size);
    // Eight spare bytes behind the text, filled with 0x7f like the rest, reveal a write past the
    // given size.
    std::string buffer(length + 8, '\x7f');
    EXPECT_EQ(kavroTFLiteGetSummary(i.inst, &buffer[0], size), 0);
    if (size == 0) {
      // Size 0 still succeeds, but nothing may be written, not even a terminator.
      EXPECT_EQ(buffer, std::string(length + 8, '\x7f'));
      continue;
    }
    // A short buffer is no error: it receives size - 1 characters and a zero. Size 10 therefore
    // holds nine characters, "====Layer".
    EXPECT_EQ(std::string(buffer.c_str()), full.substr(0, size - 1));
    EXPECT_EQ(buffer.substr(size), std::string(length + 8 - size, '\x7f'));
  }
  char ten[10];
  ASSERT_EQ(kavroTFLiteGetSummary(i.inst, ten, sizeof ten), 0);
  EXPECT_STREQ(ten, "====Layer");
  // Unlike a short buffer, a null instance or a null output pointer is refused with an error
  // status.
  EXPECT_EQ(kavroTFLiteGetSummary(nullptr, ten, sizeof ten), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetSummary(i.inst, nullptr, 10), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetSummaryLength(i.inst, nullptr), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kavroTFLiteGetSummaryLength(nullptr, &length), KAVRO_TFLITE_STATUS_INVALID_ARGUMENT);
}

}  // namespace
