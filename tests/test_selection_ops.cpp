// ARG_MAX, TOPK_V2 and NON_MAX_SUPPRESSION_V5: tie rules, padding, degenerate
// boxes and NaN scores, the refusals of untrusted sizes, and a mutation run
// over the committed models of these operators and the LSTMs.
#include <gtest/gtest.h>
#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "core/kavro_tflite_internal.h"
#include "layers/non_max_suppression.h"
#include "model_builder.h"

namespace {

using cnn_test::constant;
using cnn_test::tensor;
using tflite::TensorType;

// Operator codes in the numbering of the TensorFlow Lite schema. The model builders below store
// them in builtin_code, so a wrong number would build a model of a different operator.
constexpr int32_t kArgMax = 56;
constexpr int32_t kTopK = 48;
constexpr int32_t kNms = 121;

// Result of one run. outputs[k] and shapes[k] belong to output position k, and both vectors stay
// empty unless status is 0, so callers check the status before they index. text holds the create
// error detail when creation failed, otherwise the error text of the instance.
struct OpRun {
  int32_t status = 0;
  std::string text;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<std::vector<int32_t>> shapes;
  // Reads output k as elements of T by copying, so the bytes need no particular alignment. The
  // caller must name the type the tensor really has: 12 bytes give three int32_t or twelve int8_t
  // values.
  template <typename T>
  std::vector<T> as(size_t k) const {
    std::vector<T> v(outputs[k].size() / sizeof(T));
    // An empty output, as with k = 0 in TOPK_V2, has no storage, and memcpy must not be given null
    // pointers even for zero bytes.
    if (!v.empty()) memcpy(v.data(), outputs[k].data(), v.size() * sizeof(T));
    return v;
  }
};

// Bytes of tensor `index` by its current shape and type.
size_t tensorBytes(kavro_instance* inst, int32_t index) {
  int32_t rank = 0, shape[6] = {};
  int8_t type = 0;
  kavroTFLiteGetTensorDimension(inst, &rank, index);
  kavroTFLiteGetTensorShape(inst, shape, index);
  kavroTFLiteGetTensorType(inst, &type, index);
  size_t n = cnn_test::elementSize(type);
  // A scalar has rank 0, so the loop does not run and the size is that of one element. A zero
  // dimension makes the whole size 0.
  for (int32_t d = 0; d < rank; ++d) n *= static_cast<size_t>(shape[d]);
  return n;
}

// Create, allocate, write the inputs, predict and read every output, in the
// given memory mode (and with a host int scratch buffer when asked).
OpRun run(const TestModel& m, const std::vector<std::vector<uint8_t>>& inputs, int32_t mode = 0,
        std::vector<uint8_t>* int_scratch = nullptr) {
  // The status acts as a chain: the first call that fails leaves its code here and the later steps
  // are skipped. Refusal tests therefore see the code of the step that refused, whether that was
  // create, allocate or predict.
  OpRun r;
  // The model bytes stay in scope until after the instance is destroyed, so the run does not
  // depend on whether create copies them.
  const std::vector<uint8_t> bytes = buildTestModel(m);
  kavro_instance* inst = nullptr;
  r.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, mode, 0);
  // After a failed create the error detail comes from a call that takes no instance, and the
  // function returns without the destroy at its end.
  if (r.status) {
    const char* t = nullptr;
    kavroTFLiteGetCreateErrorDetail(&t);
    r.text = t ? t : "";
    return r;
  }
  if (int_scratch)
    r.status = kavroTFLiteSetScratchBuffer(inst, int_scratch->data(), int_scratch->size(), nullptr, 0, nullptr, 0);
  // Allocation comes after the scratch buffer has been set and before any tensor pointer is asked
  // for.
  if (r.status == 0) r.status = kavroTFLiteAllocateTensors(inst);
  // k counts positions in the model's input list, while index is the tensor number the engine
  // gives for that position. Model inputs beyond the supplied vectors are left unwritten.
  for (size_t k = 0; r.status == 0 && k < inputs.size(); ++k) {
    int32_t index = -1;
    kavroTFLiteGetInputTensorIndex(inst, &index, static_cast<int32_t>(k));
    void* p = nullptr;
    r.status = kavroTFLiteGetTensorBuffer(inst, &p, index);
    // Never more than the tensor holds, so a refusal case may pass any bytes.
    if (r.status == 0 && p) memcpy(p, inputs[k].data(), std::min(tensorBytes(inst, index), inputs[k].size()));
  }
  if (r.status == 0) r.status = kavroTFLitePredict(inst);
  // The text is read while the instance is still alive, on success as well as on failure, so that
  // a failed assertion can print it.
  r.text = cnn_test::errorText(inst);
  int32_t outputs = 0;
  kavroTFLiteGetNumberOfOutputs(inst, &outputs);
  for (int32_t k = 0; r.status == 0 && k < outputs; ++k) {
    int32_t index = -1, rank = 0, shape[6] = {};
    kavroTFLiteGetOutputTensorIndex(inst, &index, k);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    // The size is taken after the prediction from the shape the engine reports, because the
    // builders below declare some outputs with an empty shape.
    const size_t n = tensorBytes(inst, index);
    void* p = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &p, index);
    r.shapes.emplace_back(shape, shape + rank);
    // The bytes are copied out because p points to a buffer obtained from the instance, which is
    // destroyed below. For an empty output n is 0 and the two ends of the range coincide.
    r.outputs.emplace_back(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  }
  kavroTFLiteDestroy(inst);
  return r;
}

// Tensor 0 is the data, 1 the axis and 2 the result. The result is declared with an empty shape,
// so the shapes the tests compare are those the engine worked out and not a copy of the model's.
TestModel argMaxModel(std::vector<int32_t> shape, TensorType type, std::vector<int32_t> axis_shape,
                      std::vector<int32_t> axis, TensorType out_type = TensorType::INT32, bool axis_constant = true) {
  TestModel m;
  m.tensors.push_back(tensor(shape, type, "x"));
  TestTensor a = axis_constant ? constant(axis_shape, TensorType::INT32, axis, "axis")
                               : tensor(axis_shape, TensorType::INT32, "axis");
  m.tensors.push_back(a);
  m.tensors.push_back(tensor({}, out_type, "y"));
  TestOperator op;
  op.builtin_code = kArgMax;
  op.inputs = {0, 1};
  op.outputs = {2};
  m.operators.push_back(op);
  // An axis without constant data has to be a graph input as well, so it joins the input list. The
  // values passed in `axis` are then unused.
  m.inputs = axis_constant ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 1};
  m.outputs = {2};
  return m;
}

TEST(ArgMax, FirstLargestWinsAlongAnyAxis) {
  // An empty x asks for random data and an empty want for the answer of the reference loop. In the
  // last case the columns are (1, 4) and (5, 2), so reducing axis 0 gives the indices 1 and 0.
  struct Case {
    const char* what;
    std::vector<int32_t> shape;
    int32_t axis;
    std::vector<float> x;
    std::vector<int32_t> out_shape, want;
  } cases[] = {
      {"ties take the first", {3}, 0, {3, 7, 7}, {}, {1}},
      {"last axis of [2,3,4]", {2, 3, 4}, -1, {}, {2, 3}, {}},
      {"middle axis of [2,3,4]", {2, 3, 4}, 1, {}, {2, 4}, {}},
      {"first axis", {2, 2}, 0, {1, 5, 4, 2}, {2}, {1, 0}},
  };
  // Each case is copied, since the loop fills in x and want where the table left them empty.
  for (Case c : cases) {
    size_t n = cnn_test::count(c.shape);
    if (c.x.empty()) c.x = cnn_test::randomFloats(n, 3);
    if (c.want.empty()) {
      // The reference answer by a plain loop over the shape.
      const int32_t rank = static_cast<int32_t>(c.shape.size());
      // A negative axis counts from the end: -1 with rank 3 becomes 2.
      const int32_t a = c.axis < 0 ? c.axis + rank : c.axis;
      // outer is the product of the dimensions before the axis and inner of those after it, so
      // element (o, s, i) lies at (o * size + s) * inner + i. For shape [2,3,4] and axis 1, (1, 2,
      // 3) lies at (1 * 3 + 2) * 4 + 3 = 23, the last of 24.
      int64_t outer = 1, inner = 1;
      for (int32_t d = 0; d < a; ++d) outer *= c.shape[d];
      for (int32_t d = a + 1; d < rank; ++d) inner *= c.shape[d];
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < inner; ++i) {
          // Starting at index 0 and replacing only on a strictly greater value is what makes the
          // first of equal elements win.
          int32_t best = 0;
          for (int32_t s = 1; s < c.shape[a]; ++s)
            if (c.x[(o * c.shape[a] + s) * inner + i] > c.x[(o * c.shape[a] + best) * inner + i]) best = s;
          c.want.push_back(best);
        }
    }
    const OpRun r = run(argMaxModel(c.shape, TensorType::FLOAT32, {}, {c.axis}), {testBytes(c.x)});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.text;
    EXPECT_EQ(r.shapes[0], c.out_shape) << c.what;
    EXPECT_EQ(r.as<int32_t>(0), c.want) << c.what;
  }
  // int8: an all -128 slice gives 0.
  const OpRun r = run(argMaxModel({2, 3}, TensorType::INT8, {1}, {1}),
                    {testBytes(std::vector<int8_t>{-128, -128, -128, 4, 9, 9})});
  ASSERT_EQ(r.status, 0) << r.text;
  // In the first row no code is greater than the -128 at index 0, so 0 stays; a search that
  // started from -128 with no index set would find nothing. In the second row the tie of the nines
  // goes to index 1. The axis is a one-element vector here, while the cases above use a scalar.
  EXPECT_EQ(r.as<int32_t>(0), (std::vector<int32_t>{0, 1}));
}

// The expected text is searched as a substring, so it may be just the telling part of a message.
// For a rank 2 input the valid axes are -2 to 1, and the cases 2 and -3 are the nearest values
// outside on either side.
TEST(ArgMax, Refusals) {
  struct Case {
    const char* what;
    TestModel m;
    const char* text;
  } cases[] = {
      {"int64 output", argMaxModel({2, 3}, TensorType::FLOAT32, {}, {1}, TensorType::INT64),
       "Unexpected DataType(int32 - output). (idx.0 operator.ARG_MAX)"},
      {"axis of two values", argMaxModel({2, 3}, TensorType::FLOAT32, {2}, {1, 0}), "Axis must be scaler."},
      {"empty axis", argMaxModel({2, 3}, TensorType::FLOAT32, {0}, {}), "Axis must be scaler."},
      {"axis not constant", argMaxModel({2, 3}, TensorType::FLOAT32, {}, {0}, TensorType::INT32, false),
       "Currently not support dynamic shape."},
      {"axis past the rank", argMaxModel({2, 3}, TensorType::FLOAT32, {}, {2}), "outside the input's dimensions"},
      {"axis before the rank", argMaxModel({2, 3}, TensorType::FLOAT32, {}, {-3}), "outside the input's dimensions"},
      {"rank 5 input", argMaxModel({1, 2, 1, 2, 2}, TensorType::FLOAT32, {}, {1}), "Unexpected tensor dim."},
  };
  for (const Case& c : cases) {
    const OpRun r = run(c.m, {std::vector<uint8_t>(64, 0)});
    EXPECT_EQ(r.status, -5) << c.what << ": " << r.text;
    EXPECT_NE(r.text.find(c.text), std::string::npos) << c.what << ": " << r.text;
  }
}

// Tensor 0 is the data, 1 the constant k, 2 the values and 3 the indices. For INT8 data
// values_type is ignored: the values tensor becomes INT8 with the same quantization arguments as
// the data, so codes can be compared without rescaling.
TestModel topKModel(std::vector<int32_t> shape, TensorType type, int32_t k, TensorType values_type = TensorType::FLOAT32,
                    std::vector<int32_t> k_shape = {}) {
  TestModel m;
  TestTensor x = tensor(shape, type, "x");
  TestTensor v = tensor({}, type == TensorType::INT8 ? TensorType::INT8 : values_type, "values");
  if (type == TensorType::INT8) {
    x = cnn_test::quantized(shape, 0.1f, 0, "x");
    v = cnn_test::quantized({}, 0.1f, 0, "values");
  }
  m.tensors = {x, constant(k_shape, TensorType::INT32, std::vector<int32_t>{k}, "k"), v,
               tensor({}, TensorType::INT32, "indices")};
  TestOperator op;
  op.builtin_code = kTopK;
  op.inputs = {0, 1};
  op.outputs = {2, 3};
  m.operators.push_back(op);
  m.inputs = {0};
  m.outputs = {2, 3};
  return m;
}

TEST(TopK, DescendingWithTiesInIndexOrderAndPaddingPastTheRow) {
  {
    const OpRun r = run(topKModel({1, 4}, TensorType::FLOAT32, 3), {testBytes(std::vector<float>{1, 5, 5, 2})});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.as<float>(0), (std::vector<float>{5, 5, 2}));
    // The two fives keep their order in the row, index 1 before index 2, and the 2 at index 3
    // follows.
    EXPECT_EQ(r.as<int32_t>(1), (std::vector<int32_t>{1, 2, 3}));
  }
  {
    // k = 5 on rows of 3: the last two entries of each row are padding.
    const OpRun r = run(topKModel({2, 3}, TensorType::FLOAT32, 5), {testBytes(std::vector<float>{1, 3, 2, -1, -2, -3})});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.shapes[0], (std::vector<int32_t>{2, 5}));
    // Padding is -FLT_MAX, the lowest finite float, and not minus infinity. Its index is -1, which
    // no real element can have, so the index tells padding from a real -FLT_MAX.
    EXPECT_EQ(r.as<float>(0), (std::vector<float>{3, 2, 1, -FLT_MAX, -FLT_MAX, -1, -2, -3, -FLT_MAX, -FLT_MAX}));
    EXPECT_EQ(r.as<int32_t>(1), (std::vector<int32_t>{1, 2, 0, -1, -1, 0, 1, 2, -1, -1}));
  }
  {
    const OpRun r = run(topKModel({1, 3}, TensorType::INT8, 4), {testBytes(std::vector<int8_t>{-7, 9, 9})});
    ASSERT_EQ(r.status, 0) << r.text;
    // For int8 the padding value is the lowest code, -128, again with index -1.
    EXPECT_EQ(r.as<int8_t>(0), (std::vector<int8_t>{9, 9, -7, -128}));
    EXPECT_EQ(r.as<int32_t>(1), (std::vector<int32_t>{1, 2, 0, -1}));
  }
  {
    // k = 0 gives empty outputs and writes nothing.
    const OpRun r = run(topKModel({2, 3}, TensorType::FLOAT32, 0), {testBytes(std::vector<float>(6, 1.0f))});
    ASSERT_EQ(r.status, 0) << r.text;
    // k becomes the last dimension even when it is zero, so the shape is [2, 0] and not that of
    // the input.
    EXPECT_EQ(r.shapes[0], (std::vector<int32_t>{2, 0}));
  }
}

// The rule each pick follows: scan the row's untaken elements in index
// order, a later one replacing the candidate only when strictly greater (so
// a NaN is picked only while it is the first untaken element).
template <typename T>
void topKByScans(const std::vector<T>& row, int64_t k, T lowest, std::vector<T>* values, std::vector<int32_t>* indices) {
  std::vector<bool> taken(row.size(), false);
  for (int64_t j = 0; j < k; ++j) {
    // -1 means that no untaken element has been found. It stays when j has passed the row length,
    // and the pick then becomes padding.
    int32_t best = -1;
    for (size_t l = 0; l < row.size(); ++l) {
      if (taken[l]) continue;
      // A comparison with NaN is false either way round. In {NaN, 1, 2} the NaN is the first
      // candidate and nothing replaces it, which gives the indices 0, 2, 1. In {1, NaN, 2} it can
      // replace nothing, which gives 2, 0, 1.
      if (best < 0 || row[l] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(l);
    }
    if (best >= 0) taken[static_cast<size_t>(best)] = true;
    indices->push_back(best);
    values->push_back(best < 0 ? lowest : row[static_cast<size_t>(best)]);
  }
}

TEST(TopK, NaNTiesAndSignedZerosPickAsRepeatedScansWouldInBothMemoryModes) {
  std::mt19937 rng(7);
  // The pool is small and holds 1.0 twice, so ties are frequent. -FLT_MAX is in it because it
  // equals the padding value, and both zeros because they compare equal but differ in their bits.
  const float pool[] = {NAN, -0.0f, 0.0f, 1.0f, 1.0f, -1.0f, INFINITY, -INFINITY, 2.5f, -FLT_MAX};
  for (int32_t len : {1, 2, 7, 33}) {
    // The values of k cover a single pick, the whole row and two entries of padding. With a row of
    // 1, k = 3 also runs past the end.
    for (int32_t k : {1, 3, len, len + 2}) {
      for (int32_t mode : {0, 1}) {
        std::vector<float> x(2 * static_cast<size_t>(len));
        for (float& v : x) v = pool[rng() % (sizeof pool / sizeof pool[0])];
        std::vector<float> want_v;
        std::vector<int32_t> want_i;
        // The expected picks of both rows are appended one after the other, which is the layout of
        // a [2, k] output. The second row shows that indices start again at 0.
        for (int32_t r = 0; r < 2; ++r)
          topKByScans(std::vector<float>(x.begin() + r * len, x.begin() + (r + 1) * len), k, -FLT_MAX, &want_v, &want_i);
        const OpRun out = run(topKModel({2, len}, TensorType::FLOAT32, k), {testBytes(x)}, mode);
        ASSERT_EQ(out.status, 0) << out.text;
        EXPECT_EQ(out.as<int32_t>(1), want_i) << "len " << len << " k " << k << " mode " << mode;
        const std::vector<float> got = out.as<float>(0);
        // The sizes must agree before memcmp reads that many bytes from both vectors.
        ASSERT_EQ(got.size(), want_v.size());
        // The bytes are compared because == would reject equal NaNs and accept -0.0 in place of
        // 0.0.
        EXPECT_EQ(memcmp(got.data(), want_v.data(), got.size() * sizeof(float)), 0) << "len " << len << " k " << k;
      }
    }
  }
  // int8 codes: many ties.
  std::vector<int8_t> codes(40);
  // The codes run from -2 to 2, so forty elements share five values. None of them is -128, which
  // leaves that code to the five padding entries of k = 45.
  for (int8_t& c : codes) c = static_cast<int8_t>(static_cast<int32_t>(rng() % 5) - 2);
  std::vector<int8_t> want_v;
  std::vector<int32_t> want_i;
  topKByScans(codes, 45, static_cast<int8_t>(-128), &want_v, &want_i);
  const OpRun out = run(topKModel({1, 40}, TensorType::INT8, 45), {testBytes(codes)});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(out.as<int8_t>(0), want_v);
  EXPECT_EQ(out.as<int32_t>(1), want_i);
}

// A row of a million elements with k of a hundred thousand: every pick used
// to rescan the row and check the picks before it (a model-chosen k made a
// prediction take hours); now a sort of the row.
TEST(TopK, LargeRowsAndLargeKFinishAndKeepTheOrder) {
  const int32_t len = 1 << 20, k = 100000;
  std::vector<float> x(static_cast<size_t>(len));
  // The product is formed in 64 bits: the last one, 1048575 * 7919, is about 8.3 billion and would
  // overflow int32_t. As 7919 and 1000 share no factor, each value from 0 to 999 occurs once in
  // every 1000 consecutive elements, so each has over a thousand ties.
  for (int32_t i = 0; i < len; ++i) x[static_cast<size_t>(i)] = static_cast<float>((static_cast<int64_t>(i) * 7919) % 1000);
  const OpRun out = run(topKModel({1, len}, TensorType::FLOAT32, k), {testBytes(x)});
  ASSERT_EQ(out.status, 0) << out.text;
  const std::vector<float> v = out.as<float>(0);
  const std::vector<int32_t> ix = out.as<int32_t>(1);
  ASSERT_EQ(v.size(), static_cast<size_t>(k));
  // The order is checked directly, since topKByScans would need about 10^11 steps for this size.
  // Each value must match the element its index names.
  for (int32_t j = 0; j < k; ++j) {
    ASSERT_EQ(v[static_cast<size_t>(j)], x[static_cast<size_t>(ix[static_cast<size_t>(j)])]);
    if (j > 0) {
      const float a = v[static_cast<size_t>(j - 1)], b = v[static_cast<size_t>(j)];
      // The pairs must be strictly ordered, by falling value and then by rising index. As a strict
      // order cannot return to an earlier pair, this also shows that no index is picked twice.
      ASSERT_TRUE(a > b || (a == b && ix[static_cast<size_t>(j - 1)] < ix[static_cast<size_t>(j)])) << j;
    }
  }
  // 999 is the largest remainder, so the list has to begin there. The checks between neighbours
  // alone would accept a list that starts lower.
  EXPECT_EQ(v[0], 999.0f);
}

TEST(TopK, Refusals) {
  // The huge k is tried with 4 rows, where the outputs would need 4 * 2147483647 elements each,
  // more than an int32_t can count.
  struct Case {
    const char* what;
    TestModel m;
    const char* text;
  } cases[] = {
      {"negative k", topKModel({2, 3}, TensorType::FLOAT32, -1), "top k must be between"},
      {"huge k", topKModel({4, 3}, TensorType::FLOAT32, INT32_MAX), "top k must be between"},
      {"k of rank 1", topKModel({2, 3}, TensorType::FLOAT32, 1, TensorType::FLOAT32, {1}), "Unexpected tensor dim."},
      {"values of another type", topKModel({2, 3}, TensorType::FLOAT32, 1, TensorType::INT32), "DataType missmatch."},
  };
  for (const Case& c : cases) {
    const OpRun r = run(c.m, {std::vector<uint8_t>(24, 0)});
    EXPECT_EQ(r.status, -5) << c.what << ": " << r.text;
    EXPECT_NE(r.text.find(c.text), std::string::npos) << c.what << ": " << r.text;
  }
}

// ---- non-max suppression ---------------------------------------------------------

TestModel nmsModel(int32_t n, int32_t max_output, float iou, float score_threshold, float sigma) {
  // Tensors 0 and 1 are the graph inputs, 2 to 5 the scalar settings and 6 to 8 the outputs. The
  // refusal cases below edit tensors by these numbers, so the order must be kept.
  TestModel m;
  m.tensors = {tensor({n, 4}, TensorType::FLOAT32, "boxes"),
               tensor({n}, TensorType::FLOAT32, "scores"),
               constant({}, TensorType::INT32, std::vector<int32_t>{max_output}, "max_output_size"),
               constant({}, TensorType::FLOAT32, std::vector<float>{iou}, "iou_threshold"),
               constant({}, TensorType::FLOAT32, std::vector<float>{score_threshold}, "score_threshold"),
               constant({}, TensorType::FLOAT32, std::vector<float>{sigma}, "soft_nms_sigma"),
               tensor({}, TensorType::INT32, "selected_indices"),
               tensor({}, TensorType::FLOAT32, "selected_scores"),
               tensor({}, TensorType::INT32, "valid_outputs")};
  TestOperator op;
  op.builtin_code = kNms;
  op.inputs = {0, 1, 2, 3, 4, 5};
  op.outputs = {6, 7, 8};
  m.operators.push_back(op);
  m.inputs = {0, 1};
  m.outputs = {6, 7, 8};
  return m;
}

// valid starts at -1, so a run that failed cannot pass for one that selected nothing.
struct NmsResult {
  std::vector<int32_t> indices;
  std::vector<float> scores;
  int32_t valid = -1;
};

NmsResult nms(const TestModel& m, const std::vector<float>& boxes, const std::vector<float>& scores,
              int32_t mode = 0, std::vector<uint8_t>* int_scratch = nullptr) {
  const OpRun r = run(m, {testBytes(boxes), testBytes(scores)}, mode, int_scratch);
  // This is an EXPECT because ASSERT needs a function returning void. The early return below keeps
  // the empty outputs of a failed run from being indexed.
  EXPECT_EQ(r.status, 0) << r.text;
  NmsResult n;
  if (r.status) return n;
  n.indices = r.as<int32_t>(0);
  n.scores = r.as<float>(1);
  n.valid = r.as<int32_t>(2)[0];
  return n;
}

TEST(NonMaxSuppression, TiesDegenerateBoxesAndNaNScores) {
  // Boxes 0 and 1 overlap completely and score the same: the higher index
  // wins. Box 2 is given with swapped corners; its IoU with box 0 is
  // 0.6 / 1.4 (below 0.5).
  const std::vector<float> boxes = {0, 0, 1, 1, 0, 0, 1, 1, 1, 0.4f, 0, 1.4f, 5, 5, 5, 6};
  {
    const NmsResult r = nms(nmsModel(4, 4, 0.5f, 0.0f, 0.0f), boxes, {0.9f, 0.9f, 0.8f, 0.7f});
    // Box 3 has no area: it overlaps nothing and is selected too.
    EXPECT_EQ(r.valid, 3);
    // The outputs have max_output_size entries, here 4, of which the first 3 count. The final
    // index 0 with score 0 is padding and not box 0, which was suppressed by its twin, box 1.
    EXPECT_EQ(r.indices, (std::vector<int32_t>{1, 2, 3, 0}));
    EXPECT_EQ(r.scores, (std::vector<float>{0.9f, 0.8f, 0.7f, 0.0f}));
  }
  {
    // With a threshold no IoU reaches, every box is selected exactly once:
    // a selected box leaves the queue even when it does not overlap itself
    // (the zero-area box 3) or the threshold is above 1.
    const NmsResult r = nms(nmsModel(4, 6, 1.5f, 0.0f, 0.0f), boxes, {0.9f, 0.5f, 0.8f, 0.7f});
    EXPECT_EQ(r.valid, 4);
    // The picks follow the scores 0.9, 0.8, 0.7 and 0.5. Six outputs were asked for and there are
    // four boxes, so the last two entries are padding.
    EXPECT_EQ(r.indices, (std::vector<int32_t>{0, 2, 3, 1, 0, 0}));
  }
  {
    // NaN scores are never candidates; NaN corners never suppress.
    const std::vector<float> nan_boxes = {0, 0, 1, 1, NAN, 0, 1, 1, 0, 0, 1, 1};
    const NmsResult r = nms(nmsModel(3, 3, 0.5f, 0.0f, 0.0f), nan_boxes, {NAN, 0.6f, 0.5f});
    EXPECT_EQ(r.valid, 2);
    // Box 0 has a NaN score and is left out. Box 1, with the NaN corner, scores 0.6 and comes
    // first, but it does not remove box 2. The final 0 is padding.
    EXPECT_EQ(r.indices, (std::vector<int32_t>{1, 2, 0}));
  }
  {
    // max_output_size 0 selects nothing.
    const NmsResult r = nms(nmsModel(4, 0, 0.5f, 0.0f, 0.0f), boxes, {0.9f, 0.9f, 0.8f, 0.7f});
    EXPECT_EQ(r.valid, 0);
    EXPECT_TRUE(r.indices.empty());
  }
}

TEST(NonMaxSuppression, SoftSuppressionDecaysOverlappingScores) {
  // Box 1 overlaps box 0 with IoU 1/3 (below the threshold): it goes back to
  // the queue with exp(-0.5/sigma * IoU^2) of its score and is selected after
  // box 2 with the decayed score.
  const std::vector<float> boxes = {0, 0, 1, 1, 0, 0.5f, 1, 1.5f, 3, 3, 4, 4};
  const float iou = 0.5f / 1.5f;
  // With sigma 0.5 the factor is exp(-1/9), about 0.895, so 0.8 falls to about 0.716. That is
  // below the 0.75 of box 2, which changes the order, and above the score threshold of 0.1, which
  // keeps box 1 a candidate.
  const float decayed = expf(((-0.5f / 0.5f) * iou) * iou) * 0.8f;
  for (int32_t mode : {0, 1}) {
    std::vector<uint8_t> scratch(4096);
    // The null entry runs without a host scratch buffer and the other hands one over before
    // allocation. The results must be the same in both memory modes.
    for (std::vector<uint8_t>* host : {static_cast<std::vector<uint8_t>*>(nullptr), &scratch}) {
      const NmsResult r = nms(nmsModel(3, 3, 0.9f, 0.1f, 0.5f), boxes, {0.9f, 0.8f, 0.75f}, mode, host);
      EXPECT_EQ(r.valid, 3);
      EXPECT_EQ(r.indices, (std::vector<int32_t>{0, 2, 1}));
      ASSERT_EQ(r.scores.size(), 3u);
      // Scores that were not decayed must come through unchanged and are compared exactly. The
      // decayed one, which went through expf, is compared with a small tolerance.
      EXPECT_EQ(r.scores[0], 0.9f);
      EXPECT_EQ(r.scores[1], 0.75f);
      EXPECT_FLOAT_EQ(r.scores[2], decayed);
    }
  }
}

TEST(NonMaxSuppression, QueueOrderAndIoU) {
  // The first field is the score and the second the box index. A negative result means that the
  // first argument ranks below the second. c has the lowest index but the highest score, so the
  // score decides before the index does, and the NaN of n ranks below a real score although its
  // index is the highest.
  const kavro_nms_candidate a{0.5f, 1, 0}, b{0.5f, 2, 0}, c{0.7f, 0, 0}, n{NAN, 3, 0};
  EXPECT_LT(kavroTFLite_nmsPriorityQueueCompare(&a, &b), 0);  // equal scores: higher index on top
  EXPECT_LT(kavroTFLite_nmsPriorityQueueCompare(&b, &c), 0);
  EXPECT_LT(kavroTFLite_nmsPriorityQueueCompare(&n, &a), 0);
  EXPECT_EQ(kavroTFLite_nmsPriorityQueueCompare(&a, &a), 0);
  const float box[4] = {0, 0, 2, 2}, swapped[4] = {2, 2, 0, 0}, half[4] = {0, 1, 2, 3}, flat[4] = {0, 0, 0, 2};
  EXPECT_EQ(kavroTFLite_nmsIntersectionOverUnion(box, swapped), 1.0f);
  // Both boxes have area 4 and share an area of 2, so the union is 4 + 4 - 2 = 6.
  EXPECT_FLOAT_EQ(kavroTFLite_nmsIntersectionOverUnion(box, half), 2.0f / 6.0f);
  EXPECT_EQ(kavroTFLite_nmsIntersectionOverUnion(box, flat), 0.0f);
  // Intersection and union are both 0 here, and the result must be 0 and not the NaN of 0 / 0.
  EXPECT_EQ(kavroTFLite_nmsIntersectionOverUnion(flat, flat), 0.0f);
}

TEST(NonMaxSuppression, Refusals) {
  struct Case {
    const char* what;
    // Each case edits a newly built valid model, so a refusal can be traced to that one edit.
    std::function<void(TestModel*)> mutate;
    const char* text;
  } cases[] = {
      {"negative max_output_size",
       [](TestModel* m) { m->tensors[2].data = testBytes(std::vector<int32_t>{-1}); }, "max_output_size must be"},
      {"huge max_output_size",
       [](TestModel* m) { m->tensors[2].data = testBytes(std::vector<int32_t>{INT32_MAX}); }, "max_output_size must be"},
      {"max_output_size not constant",
       [](TestModel* m) {
         // Without data the tensor is no longer a constant, so it is made a graph input to keep
         // the model complete apart from that.
         m->tensors[2].data.clear();
         m->inputs.push_back(2);
       },
       "Currently not support dynamic shape."},
      {"boxes of 3 columns", [](TestModel* m) { m->tensors[0].shape = {4, 3}; }, "boxes.shape[1] must be 4."},
      {"scores of another count", [](TestModel* m) { m->tensors[1].shape = {3}; },
       "scores.shape[0] must be boxes.shape[0]."},
      {"int32 scores", [](TestModel* m) { m->tensors[1].type = TensorType::INT32; },
       "Unexpected DataType(float32 - scores)."},
      {"threshold of rank 1", [](TestModel* m) { m->tensors[3].shape = {1}; }, "Unexpected tensor dim."},
  };
  for (const Case& c : cases) {
    TestModel m = nmsModel(4, 3, 0.5f, 0.0f, 0.0f);
    c.mutate(&m);
    // 64 bytes fill the four boxes and 16 the four scores. The third buffer is for the case that
    // turns max_output_size into a graph input.
    const OpRun r = run(m, {std::vector<uint8_t>(64, 0), std::vector<uint8_t>(16, 0), std::vector<uint8_t>(4, 0)});
    EXPECT_EQ(r.status, -5) << c.what << ": " << r.text;
    EXPECT_NE(r.text.find(c.text), std::string::npos) << c.what << ": " << r.text;
  }
}

// Random byte changes to the committed models of these operators: every
// outcome is a status, never a crash or an access out of bounds (the
// sanitizer build checks the latter).
TEST(SequenceSelectionRobustness, MutatedModelsFailCleanly) {
  const char* models[] = {"arg_max_f32.tflite",
                          "topk_v2_f32.tflite",
                          "topk_v2_int8.tflite",
                          "non_max_suppression_v5_hard_f32.tflite",
                          "non_max_suppression_v5_soft_f32.tflite",
                          "unidirectional_sequence_lstm_f32.tflite",
                          "unidirectional_sequence_lstm_time_major_f32.tflite"};
  // The seed is fixed, so a failing mutant comes up again in the same round of the next run.
  std::mt19937 rng(17);
  int32_t predicted = 0;
  for (const char* name : models) {
    const std::vector<uint8_t> original = readTestModel(name);
    ASSERT_FALSE(original.empty()) << name;
    for (int32_t round = 0; round < 100; ++round) {
      std::vector<uint8_t> bytes = original;
      // One to four bytes change, which leaves most of the model as it was and lets part of the
      // mutants get past loading.
      const int32_t flips = 1 + static_cast<int32_t>(rng() % 4);
      for (int32_t f = 0; f < flips; ++f) {
        const size_t at = rng() % bytes.size();
        // Small integers are what shapes and indices are made of.
        bytes[at] = (rng() & 1) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(bytes[at] + (rng() % 5) - 2);
      }
      kavro_instance* inst = nullptr;
      // The memory mode alternates with the round. A refusal by create is an accepted outcome and
      // leaves nothing to destroy.
      if (kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, round & 1, 0))
        continue;
      if (kavroTFLiteAllocateTensors(inst) == 0) {
        int32_t inputs = 0;
        kavroTFLiteGetNumberOfInputs(inst, &inputs);
        // A mutated shape may ask for a sequence too long to run in a test.
        bool small = true;
        for (int32_t k = 0; k < inputs; ++k) {
          int32_t index = -1;
          kavroTFLiteGetInputTensorIndex(inst, &index, k);
          const size_t n = tensorBytes(inst, index);
          // small stays false once an input exceeds 65536 bytes, so later inputs are not filled
          // and the prediction is skipped.
          small = small && n <= (1u << 16);
          void* p = nullptr;
          // Four bytes of 0x3f read as a float of about 0.747, an ordinary value, and as an int8
          // code they are 63.
          if (small && kavroTFLiteGetTensorBuffer(inst, &p, index) == 0 && p && n) memset(p, 0x3f, n);
        }
        if (small) {
          // The second call starts from whatever the first left behind, such as the LSTM state or
          // a failed run. Just the first is counted.
          predicted += kavroTFLitePredict(inst) == 0;
          kavroTFLitePredict(inst);
        }
      }
      kavroTFLiteDestroy(inst);
    }
  }
  // Enough mutants still run for the run members to meet odd values.
  EXPECT_GT(predicted, 50);
}

}  // namespace
