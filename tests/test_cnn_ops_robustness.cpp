// Random single-operator models of the pooling, softmax, reduction and
// data-movement operators, with random shapes, types, quantization, options
// and parameter tensors: every one allocates and predicts without touching
// memory it does not own (run under the sanitizers) and ends in a status of
// the interface's list.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cnn_op_runner.h"

namespace {

using tflite::TensorType;
using namespace cnn_test;
using Op = tflite::BuiltinOperator;

// Builds random one-operator models, runs them through the engine and checks that each run ends in
// a status from a fixed set. Gen wraps one random engine and draws shapes, types, quantization and
// constant data; randomModel combines such draws into a model for an operator number; the test
// adds random input bytes and runs it. One Gen serves all trials, so every draw advances shared
// state: adding, removing or reordering a draw changes the models that follow, even with the same
// seed.
struct Gen {
  std::mt19937 rng;
  int32_t pick(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); }
  bool coin() { return pick(0, 1) == 1; }
  // Most draws stay within what the operators accept, so that the runs are
  // covered as well as the refusals.
  bool sane() { return pick(0, 9) > 1; }
  // Extents start at 1, so no axis is empty; rank 0 gives the shape of a scalar.
  std::vector<int32_t> rankShape(int32_t rank) {
    std::vector<int32_t> s(static_cast<size_t>(rank));
    for (int32_t& d : s) d = pick(1, 6);
    return s;
  }
  std::vector<int32_t> shape(int32_t max_rank) {
    std::vector<int32_t> s(static_cast<size_t>(pick(0, max_rank)));
    // One axis in five is drawn from 0 to 1 instead, so about one in ten is zero and empty tensors
    // are covered too.
    for (int32_t& d : s) d = pick(0, 4) == 0 ? pick(0, 1) : pick(1, 6);
    return s;
  }
  TensorType type() {
    if (sane()) return coin() ? TensorType::FLOAT32 : TensorType::INT8;
    const TensorType types[] = {TensorType::FLOAT32, TensorType::INT8, TensorType::INT8, TensorType::INT32,
                                TensorType::INT64, TensorType::BOOL, TensorType::UINT8};
    // The bound 6 is the last index of the seven entries and has to follow the list when a type is
    // added.
    return types[pick(0, 6)];
  }
  TestTensor data(std::vector<int32_t> s, TensorType t, const char* name) {
    TestTensor x = testTensor(std::move(s), t, name);
    if (t == TensorType::INT8 || (t == TensorType::UINT8 && coin())) {
      // One candidate in twenty stays without quantization, so the operators also meet int8
      // tensors that carry no scale.
      if (pick(0, 19) > 0) {
        x.quantized = true;
        const float scales[] = {0.5f, 0.5f, 0.5f, 0.5f, 1.0f / 256, 0.0f};
        // Scale 0 needs a loose draw and then one entry of six, so it appears in about one
        // quantized tensor in thirty.
        x.scales = {sane() ? 0.5f : scales[pick(0, 5)]};
        x.zero_points = {sane() ? 1 : pick(0, 3) == 0 ? -128 : pick(-3, 3)};
      }
    }
    return x;
  }
  TestTensor ints(std::vector<int32_t> s, TensorType t, int32_t lo, int32_t hi, const char* name) {
    int64_t n = 1;
    // An empty shape leaves n at 1, the one element of a scalar. A zero extent makes n 0 and the
    // data empty, which randomModel then treats as a runtime input.
    for (int32_t d : s) n *= d;
    TestTensor x = testTensor(std::move(s), t, name);
    if (t == TensorType::INT64) {
      std::vector<int64_t> v(static_cast<size_t>(n));
      for (auto& e : v) e = pick(lo, hi);
      x.data = testBytes(v);
    } else {
      // Types other than INT64 get four-byte integers, so a FLOAT32 tensor made here has the right
      // byte count but holds integer bit patterns.
      std::vector<int32_t> v(static_cast<size_t>(n));
      for (auto& e : v) e = pick(lo, hi);
      x.data = testBytes(v);
    }
    if (pick(0, 19) == 0) x.data.clear();  // not a constant
    return x;
  }
};

// Except for concatenation, tensor 0 is the data input, tensor 1 the output, and parameter tensors
// start at index 2. The closing lines depend on this layout when they set the output index and
// collect the model inputs.
TestModel randomModel(Gen& g, int32_t which) {
  TestModel m;
  TestOperator o;
  const TensorType t = g.type();
  // One output in twenty gets a freshly drawn type, which may still happen to equal the input's.
  const TensorType out_type = g.pick(0, 19) == 0 ? g.type() : t;
  switch (which) {
    case 0:
    case 1: {  // AVERAGE_POOL_2D, MAX_POOL_2D
      o.builtin_code = static_cast<int32_t>(which == 0 ? Op::AVERAGE_POOL_2D : Op::MAX_POOL_2D);
      // The declared output shape is drawn without regard to the input, so it often differs from
      // the shape the operator would produce.
      m.tensors = {g.data(g.sane() ? g.rankShape(4) : g.shape(5), t, "in"), g.data(g.shape(4), out_type, "out")};
      o.inputs = {0};
      const bool ok = g.sane();
      // The order is padding, stride width and height, filter width and height, then activation,
      // as CreatePool2DOptions takes them. The loose draws include padding values 2 and 3, outside
      // the schema's enum, and strides and filters of 0 or -1.
      const int32_t v[6] = {ok ? g.pick(0, 1) : g.pick(0, 3), ok ? g.pick(1, 3) : g.pick(-1, 4), ok ? g.pick(1, 3) : g.pick(-1, 4),
                            ok ? g.pick(1, 4) : g.pick(-1, 18), ok ? g.pick(1, 4) : g.pick(-1, 18), g.pick(0, 6)};
      if (g.pick(0, 9) > 0) {
        o.options_type = tflite::BuiltinOptions::Pool2DOptions;
        // Captures v by value because the callback is stored in the returned model and runs after
        // this scope has ended.
        o.options = [v](flatbuffers::FlatBufferBuilder& b) {
          return tflite::CreatePool2DOptions(b, static_cast<tflite::Padding>(v[0]), v[1], v[2], v[3], v[4],
                                             static_cast<tflite::ActivationFunctionType>(v[5]))
              .Union();
        };
      }
      break;
    }
    case 2: {  // SOFTMAX
      o.builtin_code = static_cast<int32_t>(Op::SOFTMAX);
      m.tensors = {g.data(g.sane() ? g.rankShape(g.pick(0, 4)) : g.shape(5), t, "in"), g.data(g.shape(4), out_type, "out")};
      // Scale 1/256 with zero point -128 is TFLite's fixed int8 softmax output quantization.
      // Without this override most int8 outputs would keep the 0.5 scale that data usually draws.
      if (t == TensorType::INT8 && g.sane()) {
        m.tensors[1].scales = {1.0f / 256};
        m.tensors[1].zero_points = {-128};
      }
      o.inputs = {0};
      const float betas[] = {1.0f, 0.5f, -2.0f, 0.0f, 1e30f, NAN, INFINITY};
      const float beta = betas[g.pick(0, 6)];
      if (g.coin()) {
        o.options_type = tflite::BuiltinOptions::SoftmaxOptions;
        o.options = [beta](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateSoftmaxOptions(b, beta).Union(); };
      }
      break;
    }
    case 3:
    case 4: {  // MEAN, SUM
      o.builtin_code = static_cast<int32_t>(which == 3 ? Op::MEAN : Op::SUM);
      const std::vector<int32_t> in = g.sane() ? g.rankShape(g.pick(0, 4)) : g.shape(5);
      // At least 1, because a scalar would otherwise give the axis bounds 0 and -1, a reversed
      // range that uniform_int_distribution does not allow.
      const int32_t r = std::max<int32_t>(1, static_cast<int32_t>(in.size()));
      m.tensors = {g.data(in, t, "in"), g.data(g.shape(4), out_type, "out"),
                   g.sane() ? g.ints({g.pick(0, 3)}, TensorType::INT32, -r, r - 1, "axes")
                            : g.ints({g.pick(0, 5)}, g.pick(0, 5) == 0 ? TensorType::INT64 : TensorType::INT32, -6, 6, "axes")};
      // The shape is replaced after the data was built, so the declared element count and the
      // stored bytes can disagree.
      if (g.pick(0, 9) == 0) m.tensors[2].shape = g.shape(2);
      o.inputs = {0, 2};
      const bool keep = g.coin();
      o.options_type = tflite::BuiltinOptions::ReducerOptions;
      o.options = [keep](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateReducerOptions(b, keep).Union(); };
      break;
    }
    case 5: {  // RESHAPE
      o.builtin_code = static_cast<int32_t>(Op::RESHAPE);
      const std::vector<int32_t> in = g.shape(6);
      m.tensors = {g.data(in, t, "in"), g.data(g.shape(4), out_type, "out")};
      o.inputs = {0};
      std::vector<int32_t> target(static_cast<size_t>(g.pick(0, 8)));
      for (int32_t& e : target) e = g.pick(-2, 8);
      if (g.sane()) {  // the input's dims in another grouping, one of them inferred
        target.assign(in.begin(), in.end());
        // For example, {2, 3, 4} with the middle axis picked becomes {2, -1, 4}, where the -1 has
        // to resolve to 3.
        if (!target.empty()) target[static_cast<size_t>(g.pick(0, static_cast<int32_t>(target.size()) - 1))] = -1;
      }
      if (g.coin()) {
        TestTensor shape = g.ints({static_cast<int32_t>(target.size())},
                                  g.coin() ? TensorType::INT64 : (g.pick(0, 5) == 0 ? TensorType::FLOAT32 : TensorType::INT32),
                                  -2, 8, "shape");
        // Only an INT32 tensor can take these bytes unchanged, as target holds int32_t values.
        // With a non-empty target this also refills a tensor whose data ints had cleared, which
        // makes it a constant again.
        if (g.sane() && shape.type == TensorType::INT32) shape.data = testBytes(target);
        m.tensors.push_back(shape);
        o.inputs = {0, 2};
      }
      o.options_type = tflite::BuiltinOptions::ReshapeOptions;
      o.options = [target](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateReshapeOptionsDirect(b, &target).Union(); };
      break;
    }
    case 6: {  // EXPAND_DIMS
      o.builtin_code = static_cast<int32_t>(Op::EXPAND_DIMS);
      const std::vector<int32_t> in = g.sane() ? g.rankShape(g.pick(0, 4)) : g.shape(5);
      const int32_t r = static_cast<int32_t>(in.size());
      m.tensors = {g.data(in, t, "in"), g.data(g.shape(5), out_type, "out"),
                   g.sane() ? g.ints(g.coin() ? std::vector<int32_t>{} : std::vector<int32_t>{1}, TensorType::INT32, -r - 1, r, "axis")
                            : g.ints(g.coin() ? std::vector<int32_t>{} : std::vector<int32_t>{g.pick(0, 2)},
                                     g.pick(0, 5) == 0 ? TensorType::INT64 : TensorType::INT32, -7, 7, "axis")};
      o.inputs = {0, 2};
      break;
    }
    case 7: {  // SHAPE
      o.builtin_code = static_cast<int32_t>(Op::SHAPE);
      m.tensors = {g.data(g.shape(6), t, "in"), g.data(g.shape(2), g.pick(0, 3) ? TensorType::INT32 : g.type(), "out")};
      o.inputs = {0};
      // Drawn separately from the output tensor's type, so the options and the tensor can name
      // different types.
      const TensorType out = g.pick(0, 3) ? TensorType::INT32 : g.type();
      o.options_type = tflite::BuiltinOptions::ShapeOptions;
      o.options = [out](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateShapeOptions(b, out).Union(); };
      break;
    }
    case 8: {  // CONCATENATION
      o.builtin_code = static_cast<int32_t>(Op::CONCATENATION);
      const int32_t n = g.pick(1, 5);
      const std::vector<int32_t> base = g.sane() ? g.rankShape(g.pick(1, 5)) : g.shape(5);
      const int32_t r = static_cast<int32_t>(base.size());
      // The test r > 0 keeps the bounds of pick in order; rank 0 would ask for a value between 0
      // and -1.
      const int32_t axis = g.sane() && r > 0 ? g.pick(-r, r - 1) : g.pick(-6, 6), act = g.pick(0, 19) == 0 ? 1 : 0;
      for (int32_t i = 0; i < n; ++i) {
        std::vector<int32_t> s = base;
        const int32_t a = axis < 0 ? axis + r : axis;
        // Inputs may differ along the concatenation axis, so that extent is varied freely. With
        // base {2, 3} and axis -1, a is 1 and the 3 is redrawn. The other branch changes a random
        // axis, which can make the inputs incompatible.
        if (a >= 0 && a < r && g.sane()) s[static_cast<size_t>(a)] = g.pick(0, 5);
        else if (!s.empty()) s[static_cast<size_t>(g.pick(0, r - 1))] = g.pick(0, 5);
        if (g.pick(0, 19) == 0) s = g.shape(5);
        m.tensors.push_back(g.data(s, g.pick(0, 19) == 0 ? g.type() : t, "in"));
        o.inputs.push_back(i);
      }
      m.tensors.push_back(g.data(g.shape(5), out_type, "out"));
      o.options_type = tflite::BuiltinOptions::ConcatenationOptions;
      o.options = [axis, act](flatbuffers::FlatBufferBuilder& b) {
        return tflite::CreateConcatenationOptions(b, axis, static_cast<tflite::ActivationFunctionType>(act)).Union();
      };
      break;
    }
    default: {  // PAD, PADV2
      // Both 9 and 10 arrive here: 9 builds PAD, and 10 builds PADV2 with a pad value as a third
      // input.
      const bool v2 = which == 10;
      o.builtin_code = static_cast<int32_t>(v2 ? Op::PADV2 : Op::PAD);
      const bool ok = g.sane();
      const std::vector<int32_t> in = ok ? g.rankShape(g.pick(0, 4)) : g.shape(5);
      // The pads tensor needs one row per input axis, so the loose draw can give it a row count
      // that does not fit.
      const int32_t rank = ok ? static_cast<int32_t>(in.size()) : g.pick(0, 5);
      m.tensors = {g.data(in, t, "in"), g.data(g.shape(5), out_type, "out"),
                   g.ints({rank, ok ? 2 : g.pick(1, 2)}, g.pick(0, 5) == 0 ? TensorType::INT64 : TensorType::INT32,
                          ok ? 0 : -1, 3, "pads")};
      o.inputs = {0, 2};
      if (v2) {
        TestTensor value = g.data(g.pick(0, 5) == 0 ? std::vector<int32_t>{0} : std::vector<int32_t>{}, g.pick(0, 4) ? t : g.type(), "value");
        // A scalar gets one element with every byte set to 7. Shape {0} gets no bytes, so the
        // value becomes a runtime input below.
        value.data = std::vector<uint8_t>(kavroTFLite_tensorTypeSize(static_cast<int32_t>(value.type)) *
                                              (value.shape.empty() ? 1 : 0),
                                          7);
        m.tensors.push_back(value);
        o.inputs.push_back(3);
      }
      break;
    }
  }
  // Concatenation appends its output after the inputs: with three inputs the output is tensor 3.
  const int32_t out_index = which == 8 ? static_cast<int32_t>(o.inputs.size()) : 1;
  o.outputs = {out_index};
  m.operators = {o};
  for (int32_t i : o.inputs) {
    // A tensor without data is no constant, so it must be listed as a model input to receive bytes
    // from the test.
    if (m.tensors[static_cast<size_t>(i)].data.empty()) m.inputs.push_back(i);
  }
  m.outputs = {out_index};
  return m;
}

TEST(CnnOpsRobustness, RandomModelsEndInAListedStatus) {
  const std::set<int32_t> listed = {0, -3, -4, -5, -6, -7, -11, -128};
  // A longer search: KAVRO_ROBUSTNESS_TRIALS=n KAVRO_ROBUSTNESS_SEED=s.
  const char* trials_env = getenv("KAVRO_ROBUSTNESS_TRIALS");
  const char* seed_env = getenv("KAVRO_ROBUSTNESS_SEED");
  // The count applies to each operator number, so the default makes 11 * 150 = 1,650 runs.
  const int32_t trials = trials_env ? atoi(trials_env) : 150;
  // The fixed default seed lets a failure be repeated with the same build. Another toolchain may
  // draw other models from it, since the evaluation order of function arguments and the algorithm
  // of uniform_int_distribution are left to the implementation.
  Gen g{std::mt19937(seed_env ? static_cast<uint32_t>(atoi(seed_env)) : 2024u)};
  // Both count across all operators, so the final check is on the total: with the default 1,650
  // runs, more than 165 must succeed.
  int32_t ran = 0, succeeded = 0;
  for (int32_t which = 0; which <= 10; ++which) {
    for (int32_t trial = 0; trial < trials; ++trial) {
      const TestModel m = randomModel(g, which);
      std::vector<std::vector<uint8_t>> inputs;
      for (size_t k = 0; k < m.inputs.size(); ++k) {
        std::vector<uint8_t> bytes(4096);
        for (auto& b : bytes) b = static_cast<uint8_t>(g.pick(0, 255));
        inputs.push_back(bytes);
      }
      Options o;
      o.memory_mode = g.coin() ? 1 : 0;
      o.environment = g.pick(0, 3) == 0 ? 3 : 0;
      const ModelResult r = runModel(m, inputs, o, 2);
      EXPECT_TRUE(listed.count(r.status)) << "operator " << which << " trial " << trial << ": " << r.status << " "
                                          << r.text;
      ++ran;
      succeeded += r.status == 0;
      if (getenv("KAVRO_TEST_VERBOSE")) printf("op %d status %d %s\n", which, r.status, r.text.c_str());
    }
  }
  // Enough of them are valid that the runs, not only the refusals, are covered.
  EXPECT_GT(succeeded, ran / 10);
}

}  // namespace
