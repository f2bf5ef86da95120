// FULLY_CONNECTED and BATCH_MATMUL end to end through the public interface on
// small models, against straightforward reference loops; shape inference,
// bias and activation rules, refusals and texts.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "cnn_op_runner.h"
#include "model_builder.h"

namespace {

using tflite::TensorType;

// Builds one-operator models in memory, runs them through runModel and compares status, shape,
// output values and error text with what the test works out itself. A problem object draws random
// operands from a seed, computes the reference product in double along with the size of its terms,
// and turns the same case into a TestModel. Float results are compared within a tolerance scaled
// by those term sizes, while int8 results are requantized by hand and compared as codes, in
// several tests once per kernel build. The refusal tests start from a valid or deliberately
// mismatched case, change a type, shape or option where needed, and check which status and message
// come back.
constexpr int32_t kFullyConnected = static_cast<int32_t>(tflite::BuiltinOperator::FULLY_CONNECTED);
constexpr int32_t kBatchMatMul = static_cast<int32_t>(tflite::BuiltinOperator::BATCH_MATMUL);

using Result = cnn_test::ModelResult;

using cnn_test::runModel;

using cnn_test::count;
using cnn_test::randomFloats;

// Run options that force each kernel build this CPU can execute, widest
// first (the feature words that select the builds).
std::vector<cnn_test::Options> everyBuild() {
  // Each entry is a set of feature bits that must all be present for the build to be tried. The
  // final 0 needs nothing, so it passes the check below on every machine and the returned list is
  // never empty.
  const uint32_t words[] = {KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI,
                            KAVRO_TFLITE_CPU_FEATURE_AVX512,
                            KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI,
                            KAVRO_TFLITE_CPU_FEATURE_AVX2,
                            KAVRO_TFLITE_CPU_FEATURE_AVX,
                            KAVRO_TFLITE_CPU_FEATURE_SSE42,
                            KAVRO_TFLITE_CPU_FEATURE_SSE2,
                            0u};
  const uint32_t detected = kavroTFLite_featuresFromCapability(kavroTFLite_intel_cpu_capability());
  std::vector<cnn_test::Options> builds;
  for (uint32_t needs : words) {
    // All the bits of an entry are needed, not just one: a CPU with AVX2 but no VNNI skips the
    // AVX2 and VNNI entry and still gets the plain AVX2 one.
    if ((detected & needs) != needs) continue;
    builds.emplace_back();
    // The options carry the entry's own bits rather than the detected set, so that a wide CPU also
    // runs the narrower builds.
    builds.back().cpu_features = needs;
  }
  return builds;
}

// The tolerance follows the sum of the absolute terms, not the result. When large terms cancel, as
// in 1000 - 999.999, the float error still has the size of the terms, and a bound relative to the
// small result would reject a correct kernel. The 1e-6 covers elements whose terms are all close
// to zero.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& magnitude) {
  // On a size mismatch this returns from the helper only, which protects the indexing below; the
  // calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  int bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // The counter moves only on a mismatch, because && short-circuits, and at most three elements
    // are printed per call so that a broken kernel does not flood the log.
    if (fabs(got[i] - want[i]) > 1e-5 * magnitude[i] + 1e-6 && ++bad <= 3)
      ADD_FAILURE() << "element " << i << ": " << got[i] << " vs " << want[i];
  }
}

// ---- FULLY_CONNECTED ----------------------------------------------------------------

struct FcCase {
  std::vector<int32_t> input;
  int32_t n;
  bool keep_num_dims;
  int32_t activation;
  // Values 2 and 3 exist to test the operand rules: both still expect a product without bias,
  // although 3 does attach a real bias tensor.
  int32_t bias;  // 0: two inputs, 1: bias, 2: third input -1, 3: four inputs (no bias)
  std::vector<int32_t> out;
  int32_t k = 0;  // the weights' input size; 0: the input's last dimension
};

// Holds one case with its operands and reference result. The weights are stored row by row as [n,
// k], one row per output feature.
struct FcProblem {
  FcCase c;
  int32_t k;
  std::vector<float> input, weight, bias;
  std::vector<double> expected, magnitude;

  FcProblem(const FcCase& cs, uint32_t seed) : c(cs) {
    // A k of 0 means "not given", so a case that really wants weights of input size 0 has to
    // change the tensor's shape after model() has built it.
    k = c.k ? c.k : c.input.back();
    input = randomFloats(count(c.input), seed);
    weight = randomFloats(static_cast<size_t>(c.n) * k, seed + 1);
    if (c.bias == 1 || c.bias == 3) bias = randomFloats(static_cast<size_t>(c.n), seed + 2);
    // The rows of the flattened input: {1, 25, 20, 8} holds 4000 values, so with k 4000 there is 1
    // row. The division rounds down, which keeps the loops inside the input for the refused case
    // of 15 values and k 4, where it gives 3 rows.
    const size_t m = count(c.input) / static_cast<size_t>(k);
    for (size_t i = 0; i < m; ++i)
      for (int32_t o = 0; o < c.n; ++o) {
        // Only bias mode 1 enters the sum. Mode 3 fills the bias with random values but leaves it
        // out here, so a kernel that added it would miss the reference.
        double sum = c.bias == 1 ? bias[o] : 0.0, mag = fabs(sum);
        for (int32_t t = 0; t < k; ++t) {
          const double p = static_cast<double>(input[i * k + t]) * weight[static_cast<size_t>(o) * k + t];
          sum += p;
          mag += fabs(p);
        }
        // The clamps 1, 2 and 3 are RELU, RELU_N1_TO_1 and RELU6. They act on the finished sum,
        // while the magnitude stays unclamped because the rounding error arises before the
        // activation.
        if (c.activation == 1) sum = std::max(sum, 0.0);
        if (c.activation == 2) sum = std::min(std::max(sum, -1.0), 1.0);
        if (c.activation == 3) sum = std::min(std::max(sum, 0.0), 6.0);
        expected.push_back(sum);
        magnitude.push_back(mag);
      }
  }

  // Tensor indices are fixed by the order of insertion: 0 input, 1 weights, 2 output and, when
  // present, 3 bias. Tests that patch a tensor afterwards rely on these positions. Weights and
  // bias carry their data in the model, so only the input is supplied at run time.
  TestModel model() const {
    TestModel m;
    TestTensor w = testTensor({c.n, k}, TensorType::FLOAT32, "weights");
    w.data = testBytes(weight);
    m.tensors = {testTensor(c.input, TensorType::FLOAT32, "input"), w, testTensor(c.out, TensorType::FLOAT32, "output")};
    TestOperator op;
    op.builtin_code = kFullyConnected;
    op.inputs = {0, 1};
    if (c.bias == 1 || c.bias == 3) {
      TestTensor b = testTensor({c.n}, TensorType::FLOAT32, "bias");
      b.data = testBytes(bias);
      m.tensors.push_back(b);
      // The bias was pushed after the first three tensors, so its index is 3. Mode 3 lists that
      // same tensor twice to reach four inputs without needing a fifth tensor.
      op.inputs.push_back(3);
      if (c.bias == 3) op.inputs.push_back(3);  // a fourth input: the bias rule takes none
    } else if (c.bias == 2) {
      op.inputs.push_back(-1);
    }
    op.outputs = {2};
    op.options_type = tflite::BuiltinOptions::FullyConnectedOptions;
    // The lambda captures a copy of the case instead of this object, so the model stays usable
    // after the problem is gone.
    const FcCase cs = c;
    op.options = [cs](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateFullyConnectedOptions(fbb, static_cast<tflite::ActivationFunctionType>(cs.activation),
                                                 tflite::FullyConnectedOptionsWeightsFormat::DEFAULT, cs.keep_num_dims)
          .Union();
    };
    m.operators = {op};
    m.inputs = {0};
    m.outputs = {2};
    return m;
  }
};

TEST(MatrixOps, FloatFullyConnectedMatchesAReference) {
  const FcCase cases[] = {
      {{2, 3, 8}, 16, true, 0, 1, {2, 3, 16}},
      {{2, 3, 8}, 16, false, 0, 1, {6, 16}},
      {{4, 33}, 7, false, 1, 0, {4, 7}},     // no bias: rows start from zeros
      {{1, 1, 5}, 3, false, 2, 2, {1, 3}},   // third input -1: no bias
      {{3, 10}, 12, false, 3, 3, {3, 12}},   // four inputs: no bias
      {{17}, 4, false, 0, 1, {1, 4}},        // rank 1 input: one row
      {{2, 2, 2, 6}, 5, true, 1, 1, {2, 2, 2, 5}},
  };
  uint32_t seed = 1;
  for (const FcCase& c : cases) {
    // The trace is built before the seed is incremented, so the number in a failure message is the
    // seed that reproduces the case.
    SCOPED_TRACE(::testing::Message() << "case " << seed);
    FcProblem p(c, seed++);
    const Result r = runModel(p.model(), {testBytes(p.input)});
    // A failed run ends the whole test here, before its output is read as floats; the runtime's
    // text is printed with the failure.
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.shape, c.out);
    expectClose(r.as<float>(), p.expected, p.magnitude);
  }
}

// Products large enough to be cut over the workers by output features, in
// blocks of 16 with a partial last one: one row (matrix-vector) and several.
TEST(MatrixOps, FloatFullyConnectedCutOverThePoolMatchesAReference) {
  // No output count is a multiple of 16: 1000 leaves 8 over, 1001 leaves 9, 700 leaves 12 and 333
  // leaves 13, so every case ends in a partial block.
  const FcCase cases[] = {
      {{1, 1280}, 1000, false, 0, 1, {1, 1000}},
      {{1, 1024}, 1001, false, 3, 0, {1, 1001}},  // no bias, RELU6
      {{3, 600}, 700, false, 1, 1, {3, 700}},
      {{2, 2, 513}, 333, true, 2, 1, {2, 2, 333}},
  };
  uint32_t seed = 60;
  for (const FcCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << seed);
    FcProblem p(c, seed++);
    // Both memory modes run the same problem against the same reference, so a difference between
    // them shows up as a mismatch in one mode only.
    for (int32_t mode : {0, 1}) {
      cnn_test::Options o;
      o.memory_mode = mode;
      const Result r = runModel(p.model(), {testBytes(p.input)}, o);
      ASSERT_EQ(r.status, 0) << r.text;
      EXPECT_EQ(r.shape, c.out);
      expectClose(r.as<float>(), p.expected, p.magnitude);
    }
  }
}

// The format flattens the input to [count / K, K] with K the weights' input
// size, whatever the input's last dimension (a keyword-spotting model feeds
// [1, 25, 20, 8] to weights [4, 4000]); keeping the leading dimensions needs
// the last one to be K.
TEST(MatrixOps, FullyConnectedFlattensToTheWeightsInputSize) {
  // The last number is K and the expected rows are count / K: 48 / 12 = 4, 24 / 8 = 3, 24 / 6 = 4
  // and 48 / 8 = 6.
  const FcCase cases[] = {
      {{1, 25, 20, 8}, 4, false, 0, 1, {1, 4}, 4000},
      {{2, 3, 8}, 5, false, 1, 1, {4, 5}, 12},
      {{3, 4, 2}, 3, false, 0, 2, {3, 3}, 8},
      {{6, 4}, 2, false, 3, 0, {4, 2}, 6},
      {{2, 3, 8}, 16, false, 0, 1, {6, 16}, 8},  // last dimension K: the usual 2-D view
  };
  uint32_t seed = 40;
  for (const FcCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input of " << count(c.input) << " elements, K " << c.k);
    FcProblem p(c, seed++);
    for (int32_t mode : {0, 1}) {
      cnn_test::Options o;
      o.memory_mode = mode;
      const Result r = runModel(p.model(), {testBytes(p.input)}, o);
      ASSERT_EQ(r.status, 0) << r.text;
      EXPECT_EQ(r.shape, c.out);
      expectClose(r.as<float>(), p.expected, p.magnitude);
    }
  }
  const struct {
    const char* what;
    FcCase c;
  } refused[] = {
      {"count not a multiple of K", {{5, 3}, 2, false, 0, 1, {5, 2}, 4}},
      {"keep_num_dims with another last dimension", {{1, 25, 20, 8}, 4, true, 0, 1, {1, 25, 20, 4}, 4000}},
      {"K of 0 with another last dimension", {{2, 3}, 2, false, 0, 0, {2, 2}, 0}},
  };
  for (const auto& x : refused) {
    SCOPED_TRACE(x.what);
    FcProblem p(x.c, 7);
    TestModel m = p.model();
    // FcProblem took the 0 as "use the last dimension" and built weights of [2, 3], so the zero
    // input size is put into the shape here.
    if (x.c.k == 0) m.tensors[1].shape = {2, 0};
    // Only the shapes matter: the weights come from the host, so no data is
    // needed for them.
    m.tensors[1].data.clear();
    m.inputs.push_back(1);
    const Result r = runModel(m, {});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "fully connected shape mismatch. (idx.0 operator.FULLY_CONNECTED)");
  }
}

// The same flattening on the int8 kernel, in every build this CPU runs,
// against the requantized double-precision product.
TEST(MatrixOps, Int8FullyConnectedFlattensToTheWeightsInputSize) {
  const std::vector<int32_t> in_shape = {1, 25, 20, 8};
  const int32_t n = 4, k = 4000;
  const float sx = 0.02f, so = 1.0f;
  const int64_t zx = 3, zo = -2;
  const std::vector<float> sw = {0.01f, 0.013f, 0.007f, 0.02f};
  std::mt19937 rng(77);
  std::vector<int8_t> x(count(in_shape)), w(static_cast<size_t>(n) * k);
  for (auto& v : x) v = static_cast<int8_t>(rng());
  for (auto& v : w) v = static_cast<int8_t>(rng());
  std::vector<int32_t> bias = {100, -2000, 0, 31};
  TestModel m;
  TestTensor weights = cnn_test::quantized({n, k}, 1.0f, 0, "weights");
  // The helper was given a single placeholder scale; it is replaced by one scale per output row,
  // with a matching zero point of 0 for each.
  weights.scales = sw;
  weights.zero_points.assign(n, 0);
  weights.data = testBytes(w);
  TestTensor b = testTensor({n}, TensorType::INT32, "bias");
  b.data = testBytes(bias);
  m.tensors = {cnn_test::quantized(in_shape, sx, zx, "input"), weights, cnn_test::quantized({1, n}, so, zo, "output"), b};
  TestOperator op;
  op.builtin_code = kFullyConnected;
  op.inputs = {0, 1, 3};
  op.outputs = {2};
  m.operators = {op};
  m.inputs = {0};
  m.outputs = {2};
  std::vector<int8_t> want(n);
  for (int32_t o = 0; o < n; ++o) {
    double acc = bias[o];
    // The input zero point is removed from every term; the weights need no such correction because
    // theirs is 0. The int32 bias is added as it stands, since it is already in units of sx *
    // sw[o].
    for (int32_t t = 0; t < k; ++t) acc += (static_cast<double>(x[t]) - zx) * w[static_cast<size_t>(o) * k + t];
    // Scaling by sx * sw[o] / so turns the sum into output steps. Rounding comes before the zero
    // point is added, and the clamp below comes before the cast, because converting an
    // out-of-range double to int8 is undefined.
    const double code = std::round(acc * sx * sw[o] / so) + zo;
    want[o] = static_cast<int8_t>(std::min(127.0, std::max(-128.0, code)));
  }
  for (const cnn_test::Options& o : everyBuild()) {
    SCOPED_TRACE(::testing::Message() << "features " << o.cpu_features);
    const Result r = runModel(m, {testBytes(x)}, o);
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.shape, (std::vector<int32_t>{1, n}));
    const std::vector<int8_t> got = r.as<int8_t>();
    ASSERT_EQ(got.size(), want.size());
    // One code of slack is allowed: a value close to a half can round either way when the scaling
    // is done at another precision than the double used here.
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], 1) << "output " << i;
  }
}

TEST(MatrixOps, FullyConnectedRefusals) {
  {
    // TANH and SIGN_BIT are not applied on this path: -7, output untouched.
    FcProblem p({{2, 8}, 4, false, 4, 1, {2, 4}}, 9);
    const Result r = runModel(p.model(), {testBytes(p.input)});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR);
    // The message for a float model must not mention int8; the rest of its wording is left open.
    EXPECT_EQ(r.text.find("int8"), std::string::npos);
  }
  {
    FcProblem p({{2, 8}, 4, false, 0, 1, {2, 4}}, 9);
    TestModel m = p.model();
    // Only the options builder is replaced; the operator keeps the options type and everything
    // else that model() set.
    m.operators[0].options = [](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateFullyConnectedOptions(fbb, tflite::ActivationFunctionType::NONE,
                                                 tflite::FullyConnectedOptionsWeightsFormat::SHUFFLED4x16INT8)
          .Union();
    };
    const Result r = runModel(m, {testBytes(p.input)});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "Unsupport weights format (idx.0 operator.FULLY_CONNECTED)");
  }
  {
    // The input's features must match the weights'.
    FcProblem p({{2, 8}, 4, false, 0, 1, {2, 4}}, 9);
    TestModel m = p.model();
    // The weights still expect 8 features, and 2 x 7 = 14 values cannot be cut into rows of 8
    // either, so neither the direct view nor flattening fits.
    m.tensors[0].shape = {2, 7};
    const Result r = runModel(m, {});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "fully connected shape mismatch. (idx.0 operator.FULLY_CONNECTED)");
  }
  {
    FcProblem p({{2, 8}, 4, false, 0, 1, {2, 4}}, 9);
    TestModel m = p.model();
    // INT32 has the same element size as FLOAT32, so the stored weight bytes still match the shape
    // and only the type differs.
    m.tensors[1].type = TensorType::INT32;
    const Result r = runModel(m, {testBytes(p.input)});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "Unexpected DataType(float32 - weight). (idx.0 operator.FULLY_CONNECTED)");
  }
}

// A 1x4 input times 3x4 weights that are all 1, with no bias. The first parameter is stored
// directly as the output scale; together with out_zp it sets the real range that the output codes
// can express.
TestModel int8FcModel(float out_min_code_scale, int64_t out_zp, int32_t activation) {
  TestModel m;
  TestTensor in = testTensor({1, 4}, TensorType::INT8, "input");
  in.quantized = true;
  in.scales = {0.1f};
  in.zero_points = {0};
  TestTensor w = testTensor({3, 4}, TensorType::INT8, "weights");
  w.data.assign(12, 1);
  w.quantized = true;
  w.scales = {0.05f};
  w.zero_points = {0};
  TestTensor out = testTensor({1, 3}, TensorType::INT8, "output");
  out.quantized = true;
  out.scales = {out_min_code_scale};
  out.zero_points = {out_zp};
  m.tensors = {in, w, out};
  TestOperator op;
  op.builtin_code = kFullyConnected;
  op.inputs = {0, 1};
  op.outputs = {2};
  op.options_type = tflite::BuiltinOptions::FullyConnectedOptions;
  op.options = [activation](flatbuffers::FlatBufferBuilder& fbb) {
    return tflite::CreateFullyConnectedOptions(fbb, static_cast<tflite::ActivationFunctionType>(activation)).Union();
  };
  m.operators = {op};
  m.inputs = {0};
  m.outputs = {2};
  return m;
}

TEST(MatrixOps, Int8FullyConnectedActivationMustFollowFromTheRange) {
  // Scale 3.5 / 255 with zero point -114: the range starts below 0.
  const float scale = 3.5f / 255.0f;
  const std::vector<uint8_t> input(4, 1);
  {
    // The lowest code stands for (-128 + 114) * 3.5 / 255, about -0.19. RELU would have to cut
    // that part of the range, so int8 saturation alone does not provide the activation.
    const Result r = runModel(int8FcModel(scale, -114, 1), {input});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR);
    EXPECT_EQ(r.text.find("int8 kernel"), std::string::npos) << r.text;
  }
  {
    // NONE passes the activation check and runs the kernel.
    const Result r = runModel(int8FcModel(scale, -114, 0), {input});
    EXPECT_EQ(r.status, 0) << r.text;
  }
  {
    // A range starting at 0 implies RELU.
    const Result r = runModel(int8FcModel(3.0f / 255.0f, -128, 1), {input});
    // With zero point -128 the lowest code stands for exactly 0, so saturation to int8 already
    // does what RELU asks for.
    EXPECT_EQ(r.status, 0) << r.text;
  }
}

// ---- BATCH_MATMUL -------------------------------------------------------------------

struct BmmCase {
  std::vector<int32_t> x, y;
  bool adj_x, adj_y;
  std::vector<int32_t> out;
};

// Element (b1, b2, r, c) of the product with broadcast batches, in double.
struct BmmProblem {
  BmmCase c;
  std::vector<float> x, y;
  std::vector<double> expected, magnitude;

  // The axis counts from 1 at the last dimension, and missing leading dimensions read as 1. For
  // {5, 6}, axis 2 gives 5 and axis 3 gives 1, so operands of different rank can be treated alike.
  static int32_t dimFromEnd(const std::vector<int32_t>& s, size_t axis) {
    return s.size() >= axis ? s[s.size() - axis] : 1;
  }

  // Shapes that shape inference refuses have no product to compute.
  BmmProblem(const BmmCase& cs, uint32_t seed, bool compute = true) : c(cs) {
    x = randomFloats(count(c.x), seed);
    y = randomFloats(count(c.y), seed + 1);
    // The operands must be filled before this call, because the term function reads them through
    // their flat indices.
    if (compute) product([&](size_t xi, size_t yi) { return static_cast<double>(x[xi]) * y[yi]; });
  }

  template <typename F>
  void product(F term) {
    // The caller supplies term(xi, yi), which lets the float and int8 references share the same
    // broadcast and transpose indexing. Output rows and columns come from the expected shape, so
    // that shape must be right and have at least two dimensions.
    const int32_t m = c.out[c.out.size() - 2], n = c.out.back();
    // A transposed X is stored as [k, m], which puts the shared depth in its second dimension from
    // the end.
    const int32_t k = c.adj_x ? dimFromEnd(c.x, 2) : dimFromEnd(c.x, 1);
    const int32_t b1 = dimFromEnd(c.out, 4), b2 = dimFromEnd(c.out, 3);
    // The constructor may already have computed a float product; without clearing, a second call
    // would append to it.
    expected.clear();
    magnitude.clear();
    for (int32_t i = 0; i < b1; ++i)
      for (int32_t j = 0; j < b2; ++j) {
        // Batch index of each operand: its own size-1 (or missing) axes repeat.
        const size_t xb = static_cast<size_t>(dimFromEnd(c.x, 4) == 1 ? 0 : i) * dimFromEnd(c.x, 3) +
                          (dimFromEnd(c.x, 3) == 1 ? 0 : j);
        // Take X {1, 3, 4, 5} and Y {2, 1, 5, 6} at i = 1, j = 2. X ignores i and uses batch 0 * 3
        // + 2 = 2, while Y ignores j and uses batch 1 * 1 + 0 = 1.
        const size_t yb = static_cast<size_t>(dimFromEnd(c.y, 4) == 1 ? 0 : i) * dimFromEnd(c.y, 3) +
                          (dimFromEnd(c.y, 3) == 1 ? 0 : j);
        for (int32_t r = 0; r < m; ++r)
          for (int32_t col = 0; col < n; ++col) {
            double sum = 0, mag = 0;
            for (int32_t t = 0; t < k; ++t) {
              // A batch takes m * k elements in either layout; only the position inside it
              // changes. Element (r, t) lies at r * k + t normally and at t * m + r when X is
              // stored transposed. Y follows the same pattern with k and n.
              const size_t xi = xb * m * k + (c.adj_x ? static_cast<size_t>(t) * m + r : static_cast<size_t>(r) * k + t);
              const size_t yi = yb * k * n + (c.adj_y ? static_cast<size_t>(col) * k + t : static_cast<size_t>(t) * n + col);
              const double p = term(xi, yi);
              sum += p;
              mag += fabs(p);
            }
            // Results are appended by batch, row and column, which is the flat order of the output
            // tensor, so they compare element by element.
            expected.push_back(sum);
            magnitude.push_back(mag);
          }
      }
  }

  // Both operands are model inputs here, with no data stored in the model. For INT8 the caller
  // still has to set scales and zero points on the three tensors.
  TestModel model(TensorType type = TensorType::FLOAT32) const {
    TestModel m;
    m.tensors = {testTensor(c.x, type, "x"), testTensor(c.y, type, "y"), testTensor(c.out, type, "out")};
    TestOperator op;
    op.builtin_code = kBatchMatMul;
    op.inputs = {0, 1};
    op.outputs = {2};
    op.options_type = tflite::BuiltinOptions::BatchMatMulOptions;
    // The flags are copied because several tests call model() on a temporary problem that is
    // destroyed before the model runs.
    const bool ax = c.adj_x, ay = c.adj_y;
    op.options = [ax, ay](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateBatchMatMulOptions(fbb, ax, ay).Union();
    };
    m.operators = {op};
    m.inputs = {0, 1};
    m.outputs = {2};
    return m;
  }
};

// Shared by the float and the int8 test, so a case added here needs dimensions that suit both
// references.
const BmmCase kBmmCases[] = {
    {{4, 5}, {5, 6}, false, false, {4, 6}},
    {{2, 3, 4, 5}, {5, 6}, false, false, {2, 3, 4, 6}},        // Y repeated for all six batches
    {{1, 3, 4, 5}, {2, 1, 5, 6}, false, false, {2, 3, 4, 6}},  // X outer stride 0, Y inner stride 0
    {{3, 5, 4}, {3, 5, 6}, true, false, {3, 4, 6}},
    {{2, 4, 5}, {2, 6, 5}, false, true, {2, 4, 6}},
    {{2, 5, 4}, {1, 6, 5}, true, true, {2, 4, 6}},
    {{3, 4, 5}, {2, 1, 5, 2}, false, false, {2, 3, 4, 2}},     // rank 3 against rank 4
    {{1, 4, 7}, {7, 3}, false, false, {1, 4, 3}},
    // Several row, column and depth blocks of the int8 route, with tails.
    {{2, 19, 300}, {2, 300, 70}, false, false, {2, 19, 70}},
    {{1, 33, 17}, {1, 40, 33}, true, true, {1, 17, 40}},
};

TEST(MatrixOps, FloatBatchMatMulMatchesAReference) {
  uint32_t seed = 10;
  for (const BmmCase& c : kBmmCases) {
    SCOPED_TRACE(::testing::Message() << "case " << seed);
    BmmProblem p(c, seed++);
    const Result r = runModel(p.model(), {testBytes(p.x), testBytes(p.y)});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.shape, c.out);
    expectClose(r.as<float>(), p.expected, p.magnitude);
  }
}

TEST(MatrixOps, Int8BatchMatMulMatchesTheIntegerFormula) {
  const float sx = 0.05f, sy = 0.1f, so = 0.2f;
  const int64_t zx = 3, zy = -5, zo = 2;
  uint32_t seed = 40;
  for (const BmmCase& c : kBmmCases) {
    SCOPED_TRACE(::testing::Message() << "case " << seed);
    BmmProblem p(c, seed);
    // The problem's own float operands and product are not used in this test; the int8 operands
    // drawn here replace them.
    std::mt19937 rng(seed++);
    std::vector<int8_t> x(count(c.x)), y(count(c.y));
    for (int8_t& v : x) v = static_cast<int8_t>(rng());
    for (int8_t& v : y) v = static_cast<int8_t>(rng());
    // Exact integer sums, then the float requantization with roundf.
    p.product([&](size_t xi, size_t yi) { return static_cast<double>((x[xi] - zx) * (y[yi] - zy)); });
    std::vector<int8_t> want;
    for (double acc : p.expected) {
      // The comparison below is exact, so the order of the float operations matters. The combined
      // factor is 0.1 * 0.05 / 0.2 = 0.025, so a sum of 1000 gives 25 and, with the zero point 2,
      // code 27. The largest possible sum, 131 * 132 * 300 = 5187600, is below 2^24 and converts
      // to float without loss.
      const float r = roundf(((static_cast<float>(acc) * sy) * sx) / so) + static_cast<float>(zo);
      want.push_back(static_cast<int8_t>(r < -128 ? -128 : (r > 127 ? 127 : r)));
    }
    TestModel m = p.model(TensorType::INT8);
    const float scales[3] = {sx, sy, so};
    const int64_t zps[3] = {zx, zy, zo};
    for (int t = 0; t < 3; ++t) {
      m.tensors[t].quantized = true;
      m.tensors[t].scales = {scales[t]};
      m.tensors[t].zero_points = {zps[t]};
    }
    for (const cnn_test::Options& o : everyBuild()) {
      SCOPED_TRACE(::testing::Message() << "features " << o.cpu_features);
      const Result r = runModel(m, {testBytes(x), testBytes(y)}, o);
      ASSERT_EQ(r.status, 0) << r.text;
      EXPECT_EQ(r.shape, c.out);
      EXPECT_EQ(std::vector<int8_t>(r.bytes.begin(), r.bytes.end()), want);
    }
  }
}

TEST(MatrixOps, Int8BatchMatMulExtremeSumsAreExact) {
  // Every term at +-255 x 255: depth 33025 is the deepest whose sums fit in
  // int32; one more must not wrap. The output scale puts every sum at +-63.5.
  struct Extreme {
    int32_t k;
    int8_t x, y;
    int64_t zx, zy;
  };
  // 33025 * 65025 = 2147450625 just fits in int32, while 33026 * 65025 = 2147515650 does not. The
  // third case passes the negative limit in the same way, and the two short depths reach the same
  // extreme terms without large sums.
  const Extreme cases[] = {
      {33025, -128, -128, 127, 127}, {33026, -128, -128, 127, 127}, {33026, -128, 127, 127, -128},
      {257, -128, -128, 127, 127},   {31, 127, -128, -128, 127},
  };
  for (const Extreme& e : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << e.k << " x " << int(e.x) << " y " << int(e.y));
    const int32_t m = 2, n = 17;
    TestModel model = BmmProblem({{m, e.k}, {e.k, n}, false, false, {m, n}}, 1, false).model(TensorType::INT8);
    // Scaling with the depth makes the quotient 65025 / 1024, about 63.501, for every k, which
    // rounds to 64 or -64. A sum wrapped at k 33026 would come out near -63.5 instead, so the
    // wrong sign would expose it.
    const float so = static_cast<float>(e.k) * 1024.0f;
    const float scales[3] = {1.0f, 1.0f, so};
    const int64_t zps[3] = {e.zx, e.zy, 0};
    for (int t = 0; t < 3; ++t) {
      model.tensors[t].quantized = true;
      model.tensors[t].scales = {scales[t]};
      model.tensors[t].zero_points = {zps[t]};
    }
    // The depth is widened first so that the whole product is computed in 64 bits; the reference
    // itself must not overflow.
    const int64_t acc = static_cast<int64_t>(e.k) * (e.x - e.zx) * (e.y - e.zy);
    const float code = roundf(static_cast<float>(acc) / so);
    const int8_t want = static_cast<int8_t>(code < -128 ? -128 : (code > 127 ? 127 : code));
    // Constant operands give every output element the same sum, so a single expected code covers
    // the whole result.
    const std::vector<int8_t> x(static_cast<size_t>(m) * e.k, e.x), y(static_cast<size_t>(e.k) * n, e.y);
    for (const cnn_test::Options& o : everyBuild()) {
      const Result r = runModel(model, {testBytes(x), testBytes(y)}, o);
      ASSERT_EQ(r.status, 0) << r.text;
      EXPECT_EQ(std::vector<int8_t>(r.bytes.begin(), r.bytes.end()), std::vector<int8_t>(m * n, want))
          << "features " << o.cpu_features;
    }
  }
}

TEST(MatrixOps, Int8BatchMatMulRoundsHalvesAwayFromZero) {
  // 1x1 by 1x5 products: acc = x * y in each of five columns (four rounded
  // together, one alone), unit input scales and an output scale of 2, so odd
  // products land on halves; an output scale so small that the quotient is
  // infinite, and a NaN input scale, saturate as the scalar rule does.
  struct Case {
    int8_t x, y;
    float sx, so;
    int8_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 5 / 2 = 2.5 must give 3 and 1 / 2 must give 1, where rounding to even would give 2 and 0. With
  // the output scale 1e-45, 21 / so exceeds the float range and becomes infinite, hence 127 or
  // -128 by sign. The NaN case expects the lowest code.
  const Case cases[] = {{3, 1, 1.0f, 2.0f, 2},       {-3, 1, 1.0f, 2.0f, -2},      {5, 1, 1.0f, 2.0f, 3},
                        {127, 127, 1.0f, 2.0f, 127}, {-128, 127, 1.0f, 2.0f, -128}, {1, 1, 1.0f, 2.0f, 1},
                        {-1, 1, 1.0f, 2.0f, -1},     {0, 5, 1.0f, 2.0f, 0},          {3, 7, 1.0f, 1e-45f, 127},
                        {-3, 7, 1.0f, 1e-45f, -128}, {3, 7, nan, 2.0f, -128}};
  for (const Case& c : cases) {
    TestModel m = BmmProblem({{1, 1}, {1, 5}, false, false, {1, 5}}, 1).model(TensorType::INT8);
    const float scales[3] = {c.sx, 1.0f, c.so};
    for (int t = 0; t < 3; ++t) {
      m.tensors[t].quantized = true;
      m.tensors[t].scales = {scales[t]};
      m.tensors[t].zero_points = {0};
    }
    // The cast to uint8_t keeps the bit pattern, so -128 travels as byte 128 and is read back as
    // -128 by the int8 tensor.
    const std::vector<uint8_t> y(5, static_cast<uint8_t>(c.y));
    const Result r = runModel(m, {{static_cast<uint8_t>(c.x)}, y});
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.as<int8_t>(), std::vector<int8_t>(5, c.want)) << int(c.x) << " x " << int(c.y) << " / " << c.so;
  }
}

TEST(MatrixOps, BatchMatMulRefusals) {
  {
    // X has depth 5 and Y has depth 6, so the inner dimensions disagree although the batch axes
    // match.
    const Result r = runModel(BmmProblem({{2, 4, 5}, {2, 6, 7}, false, false, {2, 4, 7}}, 1, false).model(), {});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "batch matmul shape mismatch. (idx.0 operator.BATCH_MATMUL)");
  }
  {
    // Batch axes of 2 and 3 cannot broadcast; the run would read past X.
    const Result r = runModel(BmmProblem({{2, 4, 5}, {3, 5, 6}, false, false, {3, 4, 6}}, 1, false).model(), {});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "batch matmul shape mismatch. (idx.0 operator.BATCH_MATMUL)");
  }
  {
    // The shapes would multiply, but X has five dimensions; the rank has its own message, distinct
    // from the shape mismatch.
    const Result r = runModel(BmmProblem({{1, 2, 2, 4, 5}, {5, 6}, false, false, {1, 2, 2, 4, 6}}, 1, false).model(), {});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "Unexpected tensor dim. (idx.0 operator.BATCH_MATMUL)");
  }
  {
    BmmProblem p({{4, 5}, {5, 6}, false, false, {4, 6}}, 1);
    TestModel m = p.model();
    m.tensors[1].type = TensorType::INT8;
    // Y is now declared INT8, so its 5 x 6 elements take 30 bytes instead of 120.
    const Result r = runModel(m, {testBytes(p.x), std::vector<uint8_t>(30)});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "DataType missmatch. (idx.0 operator.BATCH_MATMUL)");
  }
  {
    BmmProblem p({{4, 5}, {5, 6}, false, false, {4, 6}}, 1);
    // Both operands get the same type, so this case reaches the unsupported type message rather
    // than the mismatch one. The buffers hold 4 x 5 and 5 x 6 elements of four bytes.
    TestModel m = p.model(TensorType::INT32);
    const Result r = runModel(m, {std::vector<uint8_t>(80), std::vector<uint8_t>(120)});
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "Unexpected DataType. (idx.0 operator.BATCH_MATMUL)");
  }
}

}  // namespace
