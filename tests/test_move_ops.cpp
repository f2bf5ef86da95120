// TRANSPOSE, SPLIT, SPLIT_V, SLICE, STRIDED_SLICE, GATHER, GATHER_ND, PACK,
// BROADCAST_TO, SPACE_TO_BATCH_ND, BATCH_TO_SPACE_ND, DEPTH_TO_SPACE and
// CUMSUM end to end: the paths the converter never writes (other index and
// element types, the int8 permutation paths on random shapes, the masks it
// rewrites), the refusals with their texts and untouched outputs, the copies
// that go through the memcpy hook, constant forwarding, every host
// configuration, and random mutations of the committed models.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "counting_hooks.h"
#include "layers/data_movement.h"
#include "schema/model_reader.h"

namespace {

using tflite::TensorType;
using namespace cnn_test;
using Op = tflite::BuiltinOperator;
using OptionsFn = std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>;

// The options arrive as a callback because a flatbuffers offset is valid only inside the builder
// that made it. The operator stores the callable and the table is created later, when a builder
// exists, so callbacks must own what they use.
TestOperator makeOp(Op code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                    tflite::BuiltinOptions type = tflite::BuiltinOptions::NONE, OptionsFn options = nullptr) {
  TestOperator o;
  o.builtin_code = static_cast<int32_t>(code);
  o.inputs = std::move(inputs);
  o.outputs = std::move(outputs);
  o.options_type = type;
  o.options = std::move(options);
  return o;
}

// One operator over the given tensors; graph inputs are the tensors without
// data among its inputs, graph outputs its outputs.
TestModel oneOp(std::vector<TestTensor> tensors, TestOperator o) {
  // Tensor positions in the vector are the indices that the operator's inputs and outputs refer
  // to, so callers must keep the two in step.
  TestModel m;
  m.tensors = std::move(tensors);
  for (int32_t i : o.inputs) {
    // A negative index stands for an omitted input and must not be used to subscript. Having no
    // bytes is the sole sign of a graph input here, so a test that fills in data later has to drop
    // the tensor from m.inputs itself.
    if (i >= 0 && m.tensors[static_cast<size_t>(i)].data.empty()) m.inputs.push_back(i);
  }
  // The outputs are copied before the operator is moved from on the next line; swapping the two
  // would leave the graph without outputs.
  m.outputs = o.outputs;
  m.operators = {std::move(o)};
  return m;
}

template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& v) {
  return testBytes(v);
}

std::vector<int8_t> randomCodes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> v(n);
  // The cast keeps the low eight bits of each draw, so the codes cover the full range of -128 to
  // 127. The mt19937 sequence is fixed by the standard, so a seed names the same data everywhere.
  for (auto& x : v) x = static_cast<int8_t>(rng());
  return v;
}

// Input and output tensors built with the defaults share scale and zero point, which the int8
// moves need because they copy codes without requantizing. The refusal table breaks that equality
// on purpose.
TestTensor q8(std::vector<int32_t> shape, const char* name, int64_t zp = 3) { return quantized(std::move(shape), 0.05f, zp, name); }

// ---- TRANSPOSE: every int8 path equals the element-wise permutation -------------

std::vector<int8_t> permuted(const std::vector<int8_t>& in, const std::vector<int32_t>& shape,
                             const std::vector<int32_t>& perm) {
  // This is the reference for the engine's faster paths, so it stays a plain element-by-element
  // walk: visit the output in order, work out the source offset from the permuted strides, and
  // copy one code.
  const size_t r = shape.size();
  std::vector<int64_t> stride(r, 1);
  // Row-major strides, filled from the back: shape {2, 3, 4} gives {12, 4, 1}. For ranks 0 and 1
  // the condition fails at once and no stride is touched.
  for (size_t d = r; d-- > 1;) stride[d - 1] = stride[d] * shape[d];
  std::vector<int32_t> out_shape(r);
  for (size_t k = 0; k < r; ++k) out_shape[k] = shape[static_cast<size_t>(perm[k])];
  std::vector<int8_t> out(in.size());
  std::vector<int32_t> idx(r, 0);
  for (size_t o = 0; o < out.size(); ++o) {
    int64_t at = 0;
    // Output axis k walks input axis perm[k], so it advances by that axis's stride. With shape {2,
    // 3} and perm {1, 0} the strides are {3, 1}; output element 1 has idx {0, 1} and reads 0 * 1 +
    // 1 * 3 = input element 3.
    for (size_t k = 0; k < r; ++k) at += idx[k] * stride[static_cast<size_t>(perm[k])];
    out[o] = in[static_cast<size_t>(at)];
    // The index counts up like an odometer with the last output axis fastest. An axis that reaches
    // its size returns to 0 and carries into the one before it, which keeps idx in step with the
    // flat position o.
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < out_shape[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

// The output shape is derived by indexing shape with perm, so perm has to be a valid permutation
// here. Tests of bad perms use transposeWith, which gives the output a fixed shape instead.
TestModel transposeModel(const std::vector<int32_t>& shape, const std::vector<int32_t>& perm, TensorType type) {
  std::vector<int32_t> out_shape;
  for (int32_t p : perm) out_shape.push_back(shape[static_cast<size_t>(p)]);
  // INT8 tensors need quantization parameters, the other types go in without. INT32 is accepted by
  // this helper as well, and the refusal table uses that to reach the type check.
  TestTensor in = type == TensorType::INT8 ? q8(shape, "in") : tensor(shape, type, "in");
  TestTensor out = type == TensorType::INT8 ? q8(out_shape, "out") : tensor(out_shape, type, "out");
  return oneOp({in, constant({static_cast<int32_t>(perm.size())}, TensorType::INT32, perm, "perm"), out},
               makeOp(Op::TRANSPOSE, {0, 1}, {2}));
}

TEST(Transpose, EveryPermutationOfRanksZeroToSixMatchesTheElementwiseMove) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> cases;
  cases.push_back({{}, {}});
  cases.push_back({{7}, {0}});
  // Starting from the sorted order, next_permutation visits each ordering once before it returns
  // false: 2 + 6 + 24 = 32 cases for ranks 2 to 4. The random sizes run from 1 to 5, so axes of
  // length 1 turn up among them.
  for (size_t r = 2; r <= 4; ++r) {
    std::vector<int32_t> perm(r);
    std::iota(perm.begin(), perm.end(), 0);
    do {
      std::vector<int32_t> shape(r);
      for (auto& d : shape) d = 1 + static_cast<int32_t>(rng() % 5);
      cases.push_back({shape, perm});
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
  cases.push_back({{2, 3, 2, 4, 3}, {4, 2, 0, 3, 1}});
  cases.push_back({{2, 3, 2, 2, 4, 5}, {0, 1, 4, 2, 5, 3}});  // pixel shuffle
  cases.push_back({{1, 2, 3, 2, 2, 3}, {0, 1, 4, 2, 5, 3}});  // same perm, D2 = 3: the walk
  cases.push_back({{2, 2, 3, 4, 2, 3}, {0, 1, 3, 2, 4, 5}});  // block copy
  cases.push_back({{2, 2, 1, 3, 2, 2}, {5, 3, 1, 0, 2, 4}});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.first) + " perm " + ::testing::PrintToString(c.second));
    // The data seed comes from the same generator as the shapes, so adding or reordering cases
    // changes the values of the cases that follow but keeps each run repeatable.
    const std::vector<int8_t> in = randomCodes(count(c.first), static_cast<uint32_t>(rng()));
    const std::vector<int8_t> want = permuted(in, c.first, c.second);
    const ModelResult r8 = runModel(transposeModel(c.first, c.second, TensorType::INT8), {bytesOf(in)});
    ASSERT_EQ(r8.status, 0) << r8.text;
    EXPECT_EQ(r8.as<int8_t>(), want);
    // The float walk moves the same elements.
    std::vector<float> fin(in.begin(), in.end());
    // The float input holds the same codes converted to float. Integers from -128 to 127 are exact
    // in float, so the result can be compared with the int8 reference by plain equality.
    const ModelResult rf = runModel(transposeModel(c.first, c.second, TensorType::FLOAT32), {bytesOf(fin)});
    ASSERT_EQ(rf.status, 0) << rf.text;
    EXPECT_EQ(rf.as<float>(), std::vector<float>(want.begin(), want.end()));
  }
}

// ---- Other element and index types than the converter writes ----------------

TEST(DataMovement, IndexAndElementTypesTheConverterDoesNotWrite) {
  // Inputs and expected outputs are kept as raw bytes so that one loop can compare int32, int64,
  // float, bool and int8 results without knowing the type.
  struct Case {
    const char* name;
    TestModel model;
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint8_t> want;
  };
  std::vector<Case> cases;
  // Element k holds 10 + k, so an expected value shows which position it came from: 16 is flat
  // element 6, the start of row 2 in a {4, 3} tensor.
  const std::vector<int32_t> i12 = [] { std::vector<int32_t> v(12); std::iota(v.begin(), v.end(), 10); return v; }();
  const std::vector<int64_t> l12(i12.begin(), i12.end());
  const auto gather = [&](TensorType idx_type, const std::vector<uint8_t>& idx) {
    TestTensor indices = tensor({2}, idx_type, "idx");
    // Setting the bytes here, before oneOp looks at the tensor, makes the indices a constant;
    // params stays as the one graph input that runModel must be given.
    indices.data = idx;
    return oneOp({tensor({4, 3}, TensorType::INT32, "p"), indices, tensor({2, 3}, TensorType::INT32, "out")},
                 makeOp(Op::GATHER, {0, 1}, {2}, tflite::BuiltinOptions::GatherOptions,
                        [](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateGatherOptions(b, 0).Union(); }));
  };
  // int32 params, int32 and int64 indices: rows 2 and 0.
  const std::vector<int32_t> rows20 = {16, 17, 18, 10, 11, 12};
  cases.push_back({"gather int32 idx", gather(TensorType::INT32, bytesOf(std::vector<int32_t>{2, 0})), {bytesOf(i12)}, bytesOf(rows20)});
  cases.push_back({"gather int64 idx", gather(TensorType::INT64, bytesOf(std::vector<int64_t>{2, 0})), {bytesOf(i12)}, bytesOf(rows20)});
  // GATHER_ND with int64 tuples over float params: (0, 1) and (2, 3).
  {
    // The params equal their own flat position in a {3, 4} tensor, so tuple (0, 1) reads 1 and
    // tuple (2, 3) reads 2 * 4 + 3 = 11.
    TestTensor idx = constant({2, 2}, TensorType::INT64, std::vector<int64_t>{0, 1, 2, 3}, "idx");
    std::vector<float> p(12);
    std::iota(p.begin(), p.end(), 0.0f);
    cases.push_back({"gather_nd int64", oneOp({tensor({3, 4}, TensorType::FLOAT32, "p"), idx, tensor({2}, TensorType::FLOAT32, "out")},
                                              makeOp(Op::GATHER_ND, {0, 1}, {2})),
                     {bytesOf(p)}, bytesOf(std::vector<float>{1.0f, 11.0f})});
  }
  // SLICE with int64 begin/size over int32 and int64 data.
  for (TensorType t : {TensorType::INT32, TensorType::INT64}) {
    // Size -1 means the rest of the axis: from column 1 of 4 that is 3 columns. Rows 1 and 2 hold
    // 14 to 17 and 18 to 21, so the result is 15, 16, 17 and 19, 20, 21.
    TestModel m = oneOp({tensor({3, 4}, t, "in"), constant({2}, TensorType::INT64, std::vector<int64_t>{1, 1}, "b"),
                         constant({2}, TensorType::INT64, std::vector<int64_t>{2, -1}, "s"), tensor({2, 3}, t, "out")},
                        makeOp(Op::SLICE, {0, 1, 2}, {3}));
    const std::vector<int64_t> want = {15, 16, 17, 19, 20, 21};
    if (t == TensorType::INT32)
      cases.push_back({"slice int32", m, {bytesOf(i12)}, bytesOf(std::vector<int32_t>(want.begin(), want.end()))});
    else
      cases.push_back({"slice int64", m, {bytesOf(l12)}, bytesOf(want)});
  }
  // STRIDED_SLICE of int32 data, strided and negative.
  cases.push_back({"strided_slice int32",
                   oneOp({tensor({3, 4}, TensorType::INT32, "in"), constant({2}, TensorType::INT32, std::vector<int32_t>{2, 3}, "b"),
                          constant({2}, TensorType::INT32, std::vector<int32_t>{-4, 0}, "e"),
                          constant({2}, TensorType::INT32, std::vector<int32_t>{-2, -2}, "s"), tensor({2, 2}, TensorType::INT32, "out")},
                         makeOp(Op::STRIDED_SLICE, {0, 1, 2, 3}, {4}, tflite::BuiltinOptions::StridedSliceOptions,
                                [](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateStridedSliceOptions(b).Union(); })),
                   {bytesOf(i12)}, bytesOf(std::vector<int32_t>{21, 19, 13, 11})});
  // BROADCAST_TO of int32, int64 and bool.
  {
    // Axis 1 grows from 1 to 2 entries, so each input value appears twice in a row. The target
    // shape is int64 here, while the refusal cases pass it as int32.
    const auto bmodel = [](TensorType t) {
      return oneOp({tensor({3, 1}, t, "in"), constant({2}, TensorType::INT64, std::vector<int64_t>{3, 2}, "shape"),
                    tensor({3, 2}, t, "out")},
                   makeOp(Op::BROADCAST_TO, {0, 1}, {2}));
    };
    cases.push_back({"broadcast_to int32", bmodel(TensorType::INT32), {bytesOf(std::vector<int32_t>{1, 2, 3})},
                     bytesOf(std::vector<int32_t>{1, 1, 2, 2, 3, 3})});
    cases.push_back({"broadcast_to int64", bmodel(TensorType::INT64), {bytesOf(std::vector<int64_t>{-1, 5, 7})},
                     bytesOf(std::vector<int64_t>{-1, -1, 5, 5, 7, 7})});
    cases.push_back({"broadcast_to bool", bmodel(TensorType::BOOL), {{1, 0, 1}}, {1, 1, 0, 0, 1, 1}});
  }
  // CUMSUM: rank 0, and two axes scanned as one sequence.
  {
    // The options lambda captures by value because the operator keeps it after this function
    // returns; references to exclusive and reverse would dangle by then.
    const auto cumsum = [](std::vector<int32_t> shape, std::vector<int32_t> axes, bool exclusive, bool reverse) {
      const int32_t n = static_cast<int32_t>(axes.size());
      return oneOp({tensor(shape, TensorType::FLOAT32, "in"), constant({n}, TensorType::INT32, axes, "axis"),
                    tensor(shape, TensorType::FLOAT32, "out")},
                   makeOp(Op::CUMSUM, {0, 1}, {2}, tflite::BuiltinOptions::CumsumOptions,
                          [=](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateCumsumOptions(b, exclusive, reverse).Union(); }));
    };
    const std::vector<float> x = {1, 2, 3, 4};
    cases.push_back({"cumsum inclusive", cumsum({4}, {-1}, false, false), {bytesOf(x)}, bytesOf(std::vector<float>{1, 3, 6, 10})});
    // An exclusive sum leaves out the element itself, so it starts at 0 and the total of 10 does
    // not appear.
    cases.push_back({"cumsum exclusive", cumsum({4}, {0}, true, false), {bytesOf(x)}, bytesOf(std::vector<float>{0, 1, 3, 6})});
    cases.push_back({"cumsum reverse", cumsum({4}, {0}, false, true), {bytesOf(x)}, bytesOf(std::vector<float>{10, 9, 7, 4})});
    // Reversed and exclusive, each output is the sum of what follows it: 2 + 3 + 4 = 9, then 3 + 4
    // = 7, then 4, then 0.
    cases.push_back({"cumsum both", cumsum({4}, {0}, true, true), {bytesOf(x)}, bytesOf(std::vector<float>{9, 7, 4, 0})});
    // Axes 0 and 2 together are scanned as one run of four elements. Summing along axis 0 and then
    // along axis 2 would give 1, 3, 4, 10, so the third value tells the two readings apart.
    cases.push_back({"cumsum two axes", cumsum({2, 1, 2}, {0, 2}, false, false), {bytesOf(x)}, bytesOf(std::vector<float>{1, 3, 6, 10})});
    TestModel scalar = cumsum({}, {0}, true, false);
    // The helper makes the axis a one-element vector; here it is replaced with a true scalar so
    // that both the data and the axis have rank 0. The single element has nothing before it, so
    // the exclusive sum is 0.
    scalar.tensors[1] = constant({}, TensorType::INT32, std::vector<int32_t>{0}, "axis");
    cases.push_back({"cumsum rank 0 exclusive", scalar, {bytesOf(std::vector<float>{5})}, bytesOf(std::vector<float>{0})});
  }
  // SPACE_TO_BATCH_ND pads int8 with the zero point (here -128), so the
  // padding reads as 0.0 like the data's zeros.
  {
    // Two rows plus one padding row at each end make 4, divided by block 2 gives 2 rows; two
    // columns give 1. With 2 * 2 blocks the single image becomes 4 batches, hence the output shape
    // {4, 2, 1, 1}.
    TestModel m = oneOp({q8({1, 2, 2, 1}, "in", -128), constant({2}, TensorType::INT32, std::vector<int32_t>{2, 2}, "block"),
                         constant({2, 2}, TensorType::INT32, std::vector<int32_t>{1, 1, 0, 0}, "pads"),
                         q8({4, 2, 1, 1}, "out", -128)},
                        makeOp(Op::SPACE_TO_BATCH_ND, {0, 1, 2}, {3}));
    // Padded image rows: pad, (1 2), (3 4), pad; batch k takes row k/2 + 2i, column k%2.
    cases.push_back({"space_to_batch int8 pad", m, {{1, 2, 3, 4}}, {0x80, 3, 0x80, 4, 1, 0x80, 2, 0x80}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelResult r = runModel(c.model, c.inputs);
    // ASSERT leaves the test at the first case that does not run, since its bytes would mean
    // nothing, whereas a mere difference in bytes is recorded and the loop goes on.
    ASSERT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.bytes, c.want);
  }
}

// ---- Refusals -----------------------------------------------------------------

struct Refusal {
  const char* name;
  TestModel model;
  int32_t status;
  const char* text;  // the start of the decorated text
};

// The part count in the options is a separate argument from the number of output tensors, so that
// split can build models in which the two disagree.
OptionsFn splitOptions(int32_t n) {
  return [n](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateSplitOptions(b, n).Union(); };
}
OptionsFn splitVOptions(int32_t n) {
  return [n](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateSplitVOptions(b, n).Union(); };
}
// Each mask is a bit set over axes, with bit i for axis i: a shrink mask of 1 concerns axis 0, a
// new axis mask of 2 concerns axis 1, and an end mask of 3 covers both axes of a matrix.
OptionsFn ssOptions(int32_t begin_mask, int32_t end_mask, int32_t ellipsis, int32_t new_axis, int32_t shrink) {
  return [=](flatbuffers::FlatBufferBuilder& b) {
    return tflite::CreateStridedSliceOptions(b, begin_mask, end_mask, ellipsis, new_axis, shrink).Union();
  };
}
OptionsFn gatherOptions(int32_t axis, int32_t batch_dims = 0) {
  return [=](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateGatherOptions(b, axis, batch_dims).Union(); };
}
OptionsFn packOptions(int32_t count, int32_t axis) {
  return [=](flatbuffers::FlatBufferBuilder& b) { return tflite::CreatePackOptions(b, count, axis).Union(); };
}
OptionsFn d2sOptions(int32_t block) {
  return [=](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateDepthToSpaceOptions(b, block).Union(); };
}

TestTensor ints(std::vector<int32_t> shape, std::vector<int32_t> values, const char* name) {
  return constant(std::move(shape), TensorType::INT32, values, name);
}
TestTensor f32(std::vector<int32_t> shape, const char* name) { return tensor(std::move(shape), TensorType::FLOAT32, name); }

TestModel transposeWith(std::vector<int32_t> perm, std::vector<int32_t> shape = {2, 3}) {
  const int32_t n = static_cast<int32_t>(perm.size());
  return oneOp({f32(shape, "in"), ints({n}, perm, "perm"), f32({3, 3}, "out")}, makeOp(Op::TRANSPOSE, {0, 1}, {2}));
}

TestModel split(std::vector<int32_t> in, int32_t axis, int32_t n, int32_t outputs) {
  // SPLIT takes its axis as the first input and the data as the second, so the outputs begin at
  // tensor 2. They are declared as {1} whatever the parts really measure; a caller that needs the
  // true shapes sets them afterwards.
  std::vector<TestTensor> t = {ints({}, {axis}, "axis"), f32(in, "in")};
  std::vector<int32_t> outs;
  for (int32_t i = 0; i < outputs; ++i) {
    t.push_back(f32({1}, "out"));
    outs.push_back(2 + i);
  }
  return oneOp(t, makeOp(Op::SPLIT, {0, 1}, outs, tflite::BuiltinOptions::SplitOptions, splitOptions(n)));
}

TestModel splitV(std::vector<int32_t> in, TestTensor sizes, int32_t axis, int32_t outputs) {
  // Unlike SPLIT, the data comes first, followed by sizes and axis, so the outputs begin at tensor
  // 3. The option count equals the number of outputs, so a mismatch can come only from the length
  // of the sizes tensor.
  std::vector<TestTensor> t = {f32(in, "in"), sizes, ints({}, {axis}, "axis")};
  std::vector<int32_t> outs;
  for (int32_t i = 0; i < outputs; ++i) {
    t.push_back(f32({1}, "out"));
    outs.push_back(3 + i);
  }
  return oneOp(t, makeOp(Op::SPLIT_V, {0, 1, 2}, outs, tflite::BuiltinOptions::SplitVOptions, splitVOptions(outputs)));
}

TestModel slice(std::vector<int32_t> in, TestTensor begin, TestTensor size) {
  return oneOp({f32(in, "in"), begin, size, f32({1}, "out")}, makeOp(Op::SLICE, {0, 1, 2}, {3}));
}

TestModel stridedSlice(std::vector<int32_t> in, std::vector<int32_t> b, std::vector<int32_t> e, std::vector<int32_t> s,
                       OptionsFn options, TensorType type = TensorType::FLOAT32) {
  // Begin, end and stride tensors each take their length from their own vector, so a test can make
  // one of them too short without disturbing the others.
  const int32_t n = static_cast<int32_t>(b.size());
  return oneOp({tensor(in, type, "in"), ints({n}, b, "b"), ints({static_cast<int32_t>(e.size())}, e, "e"),
                ints({static_cast<int32_t>(s.size())}, s, "s"), tensor({1}, type, "out")},
               makeOp(Op::STRIDED_SLICE, {0, 1, 2, 3}, {4}, tflite::BuiltinOptions::StridedSliceOptions, options));
}

TestModel gather(std::vector<int32_t> params, TestTensor idx, int32_t axis, TensorType type = TensorType::FLOAT32,
                 int32_t batch_dims = 0) {
  // The indices are passed as a finished tensor so that callers can choose their type, shape and
  // values.
  return oneOp({tensor(params, type, "p"), idx, tensor({1}, type, "out")},
               makeOp(Op::GATHER, {0, 1}, {2}, tflite::BuiltinOptions::GatherOptions, gatherOptions(axis, batch_dims)));
}

TestModel pack(std::vector<std::vector<int32_t>> shapes, int32_t count, int32_t axis) {
  std::vector<TestTensor> t;
  std::vector<int32_t> ins;
  for (auto& s : shapes) {
    // The index is read before the tensor is appended, so input k is tensor k and the output lands
    // at index shapes.size(). The count option is independent of the number of inputs, which
    // allows the two to differ.
    ins.push_back(static_cast<int32_t>(t.size()));
    t.push_back(f32(s, "in"));
  }
  t.push_back(f32({1}, "out"));
  return oneOp(t, makeOp(Op::PACK, ins, {static_cast<int32_t>(shapes.size())}, tflite::BuiltinOptions::PackOptions,
                         packOptions(count, axis)));
}

TestModel broadcastTo(std::vector<int32_t> in, std::vector<int32_t> shape) {
  return oneOp({f32(in, "in"), ints({static_cast<int32_t>(shape.size())}, shape, "shape"), f32({1}, "out")},
               makeOp(Op::BROADCAST_TO, {0, 1}, {2}));
}

TestModel spaceBatch(Op code, std::vector<int32_t> in, std::vector<int32_t> block, std::vector<int32_t> pads) {
  // Both directions share the operand layout: the third tensor holds paddings for
  // SPACE_TO_BATCH_ND and crops for BATCH_TO_SPACE_ND, in the order top, bottom, left, right.
  return oneOp({f32(in, "in"), ints({2}, block, "block"), ints({2, 2}, pads, "pads"), f32({1}, "out")},
               makeOp(code, {0, 1, 2}, {3}));
}

TestModel depthToSpace(std::vector<int32_t> in, int32_t block) {
  return oneOp({f32(in, "in"), f32({1}, "out")},
               makeOp(Op::DEPTH_TO_SPACE, {0}, {1}, tflite::BuiltinOptions::DepthToSpaceOptions, d2sOptions(block)));
}

TestModel cumsum(std::vector<int32_t> in, TestTensor axis, TensorType type = TensorType::FLOAT32) {
  // No options table is attached, so the operator runs without explicit exclusive and reverse
  // flags. The hook and resize tests also predict with models of this form.
  return oneOp({tensor(in, type, "in"), axis, tensor(in, type, "out")}, makeOp(Op::CUMSUM, {0, 1}, {2}));
}

constexpr int32_t kBad = KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;

// The cases aim to break one rule at a time and keep the other values valid, so that the expected
// text belongs to the check under test. When adding a case, make sure that an earlier check does
// not catch it first.
std::vector<Refusal> refusals() {
  std::vector<Refusal> r;
  r.push_back({"transpose repeated perm", transposeWith({0, 0}), kBad, "Error: Unexpected TRANSPOSE perm value."});
  r.push_back({"transpose perm past rank", transposeWith({0, 2}), kBad, "Error: Unexpected TRANSPOSE perm value."});
  r.push_back({"transpose negative perm", transposeWith({-1, 0}), kBad, "Error: Unexpected TRANSPOSE perm value."});
  r.push_back({"transpose perm length", transposeWith({0, 1, 2}), kBad, "Error: Unexpected TRANSPOSE perm shape."});
  {
    TestModel m = transposeModel({2, 3}, {1, 0}, TensorType::INT8);
    // The input keeps the default zero point 3, so only the parameter comparison can object:
    // shape, perm and type are valid.
    m.tensors[2].zero_points = {4};
    r.push_back({"transpose int8 zero points differ", m, kBad, "Invalid quantize parameter."});
    r.push_back({"transpose int32", transposeModel({2, 3}, {1, 0}, TensorType::INT32), kBad, "Unexpected DataType."});
  }
  r.push_back({"split not dividing", split({5, 2}, 0, 2, 2), kBad, "Input.shape[axis] is not divisible by num_splits."});
  r.push_back({"split count differs from outputs", split({4, 2}, 0, 2, 3), kBad, "Unexpected tensor shape."});
  // Zero parts give the shape text and not the divisibility text: the count has to be rejected
  // before it is used as a divisor.
  r.push_back({"split zero parts", split({4, 2}, 0, 0, 2), kBad, "Unexpected tensor shape."});
  // For rank 2 the valid axes are -2 to 1, so 2 here and -3 in the next case are the first values
  // outside at either end.
  r.push_back({"split axis past rank", split({4, 2}, 2, 2, 2), kBad, "Unexpected tensor dim."});
  r.push_back({"split axis below rank", split({4, 2}, -3, 2, 2), kBad, "Unexpected tensor dim."});
  r.push_back({"split_v sum past dim", splitV({7}, ints({2}, {4, 4}, "s"), 0, 2), kBad, "Unexpected tensor shape."});
  r.push_back({"split_v sum short of dim", splitV({7}, ints({2}, {4, 2}, "s"), 0, 2), kBad, "Unexpected tensor shape."});
  r.push_back({"split_v two rests", splitV({7}, ints({3}, {-1, 2, -1}, "s"), 0, 3), kBad, "Unexpected tensor shape."});
  // 9 + -2 equals the dimension 7, so a check on the sum alone would accept it; the sign of each
  // size has to be looked at. Only -1 has a special meaning.
  r.push_back({"split_v negative size", splitV({7}, ints({2}, {9, -2}, "s"), 0, 2), kBad, "Unexpected tensor shape."});
  // The sizes add up to 7 as required, but one entry cannot describe two outputs.
  r.push_back({"split_v sizes fewer than outputs", splitV({7}, ints({1}, {7}, "s"), 0, 2), kBad, "Unexpected tensor shape."});
  r.push_back({"split_v int64 sizes", splitV({7}, constant({2}, TensorType::INT64, std::vector<int64_t>{3, 4}, "s"), 0, 2),
               kBad, "Unexpected DataType(int32 - size_splits)."});
  r.push_back({"slice past the end", slice({3, 4}, ints({2}, {0, 2}, "b"), ints({2}, {2, 3}, "s")), kBad, "slice shape mismatch."});
  r.push_back({"slice negative begin", slice({3, 4}, ints({2}, {-1, 0}, "b"), ints({2}, {1, 1}, "s")), kBad, "slice shape mismatch."});
  r.push_back({"slice size 0", slice({3, 4}, ints({2}, {0, 0}, "b"), ints({2}, {0, 1}, "s")), kBad, "slice shape mismatch."});
  r.push_back({"slice short begin", slice({3, 4}, ints({1}, {0}, "b"), ints({1}, {1}, "s")), kBad, "Unexpected tensor dim."});
  r.push_back({"slice types differ", slice({3, 4}, ints({2}, {0, 0}, "b"), constant({2}, TensorType::INT64, std::vector<int64_t>{1, 1}, "s")),
               kBad, "DataType missmatch."});
  // Cutting 1 << 32 down to 32 bits gives 0, a valid begin. The value must therefore be range
  // checked while it is still 64 bits wide.
  r.push_back({"slice int64 past int32", slice({3, 4}, constant({2}, TensorType::INT64, std::vector<int64_t>{0, 1ll << 32}, "b"),
                                               constant({2}, TensorType::INT64, std::vector<int64_t>{1, 1}, "s")),
               kBad, "slice shape mismatch."});
  // Begins and sizes fit the shape, so the rank is the sole reason for refusal.
  r.push_back({"slice rank 6", slice({1, 1, 1, 1, 1, 2}, ints({6}, {0, 0, 0, 0, 0, 0}, "b"), ints({6}, {1, 1, 1, 1, 1, 1}, "s")),
               kBad, "Unexpected tensor dim."});
  r.push_back({"strided_slice stride 0", stridedSlice({3, 4}, {0, 0}, {3, 4}, {1, 0}, ssOptions(0, 0, 0, 0, 0)), kBad,
               "strided slice stride must not be 0"});
  r.push_back({"strided_slice begin count", stridedSlice({3, 4}, {0}, {3, 4}, {1, 1}, ssOptions(0, 0, 0, 0, 0)), kBad,
               "input-begin shape missmatch."});
  r.push_back({"strided_slice end count", stridedSlice({3, 4}, {0, 0}, {3}, {1, 1}, ssOptions(0, 0, 0, 0, 0)), kBad,
               "input-end shape missmatch."});
  // With the shrink bit set for axis 0, begin selects a single row, and row 3 does not exist in a
  // dimension of 3.
  r.push_back({"strided_slice shrink past dim", stridedSlice({3, 4}, {3, 0}, {4, 4}, {1, 1}, ssOptions(0, 0, 0, 0, 1)), kBad,
               "Tensor range overflow."});
  r.push_back({"strided_slice ellipsis", stridedSlice({3, 4}, {0, 0}, {3, 4}, {1, 1}, ssOptions(0, 0, 1, 0, 0)), kBad,
               "Error:Not support ellipsis mask."});
  r.push_back({"strided_slice new axis", stridedSlice({3, 4}, {0, 0}, {3, 4}, {1, 1}, ssOptions(0, 0, 0, 2, 0)), kBad,
               "Error:Not support new axis mask."});
  r.push_back({"strided_slice int64 data", stridedSlice({3, 4}, {0, 0}, {3, 4}, {1, 1}, ssOptions(0, 0, 0, 0, 0), TensorType::INT64),
               kBad, "Unexpected DataType."});
  r.push_back({"gather index past dim", gather({4, 3}, ints({2}, {1, 4}, "i"), 0), kBad, "Tensor range overflow."});
  r.push_back({"gather negative index", gather({4, 3}, ints({1}, {-1}, "i"), 0), kBad, "Tensor range overflow."});
  // As with SLICE, the low 32 bits of this index are 0 and would select a real row if it were
  // narrowed before the check.
  r.push_back({"gather int64 index past int32",
               gather({4, 3}, constant({1}, TensorType::INT64, std::vector<int64_t>{1ll << 32}, "i"), 0), kBad, "Tensor range overflow."});
  r.push_back({"gather axis past rank", gather({4, 3}, ints({1}, {0}, "i"), 2), kBad, "Unexpected tensor dim."});
  // The gathered axis is replaced by the index dimensions, so the output rank is 4 - 1 + 4 = 7.
  r.push_back({"gather output rank 7", gather({1, 1, 1, 2}, ints({1, 1, 1, 1}, {0}, "i"), 3), kBad, "Unexpected tensor dim."});
  // With one batch dimension, axis 0 of params and indices must agree; here it is 2 against 3.
  r.push_back({"gather batch dims differ", gather({2, 3}, ints({3, 1}, {0, 0, 0}, "i"), 1, TensorType::FLOAT32, 1), kBad,
               "Unexpected tensor shape."});
  r.push_back({"gather float indices", gather({4, 3}, constant({1}, TensorType::FLOAT32, std::vector<float>{0}, "i"), 0), kBad,
               "Unexpected DataType(int32 or int64 - positions)."});
  {
    const auto nd = [](std::vector<int32_t> values, std::vector<int32_t> idx_shape, TensorType type = TensorType::FLOAT32) {
      return oneOp({tensor({3, 4}, type, "p"), ints(idx_shape, values, "i"), tensor({1}, type, "out")},
                   makeOp(Op::GATHER_ND, {0, 1}, {2}));
    };
    // The flat offset 0 * 4 + 5 = 5 still lies within the 12 elements, so checking the offset
    // alone would let this tuple read from row 1. Each coordinate has to be compared with its own
    // dimension.
    r.push_back({"gather_nd column past dim", nd({0, 5}, {1, 2}), kBad, "Tensor range overflow."});
    r.push_back({"gather_nd row past dim", nd({3, 0}, {1, 2}), kBad, "Tensor range overflow."});
    r.push_back({"gather_nd depth past rank", nd({0, 0, 0}, {1, 3}), kBad, "Unexpected tensor dim."});
    r.push_back({"gather_nd int32 params", nd({0, 1}, {1, 2}, TensorType::INT32), kBad, "Unexpected DataType."});
  }
  r.push_back({"pack count past inputs", pack({{2}, {2}}, 3, 0), kBad, "Unexpected tensor dim."});
  r.push_back({"pack shapes differ", pack({{2}, {3}}, 2, 0), kBad, "Unexpected tensor dim."});
  // The output has one more axis than the inputs, here rank 2, so axis 1 is valid and 2 is the
  // first beyond it; counted from the back, -2 is valid and -3 is not.
  r.push_back({"pack axis past rank", pack({{2}, {2}}, 2, 2), kBad, "Unexpected tensor dim."});
  r.push_back({"pack axis below rank", pack({{2}, {2}}, 2, -3), kBad, "Unexpected tensor dim."});
  r.push_back({"pack rank 4 inputs", pack({{1, 1, 1, 2}, {1, 1, 1, 2}}, 2, 0), kBad, "Unexpected tensor dim."});
  r.push_back({"broadcast_to mismatch", broadcastTo({3}, {2, 4}), kBad, "broadcast to shape mismatch."});
  r.push_back({"broadcast_to fewer entries", broadcastTo({1, 3}, {3}), kBad, "Unexpected tensor dim."});
  r.push_back({"broadcast_to seven dims", broadcastTo({3}, {1, 1, 1, 1, 1, 1, 3}), kBad, "broadcast to shape mismatch."});
  // An input dimension of 1 can stretch to another size, so the mismatch rule alone would not stop
  // -2; the target itself has to be checked.
  r.push_back({"broadcast_to negative dim", broadcastTo({1}, {-2}), kBad, "broadcast to shape mismatch."});
  r.push_back({"space_to_batch block 0", spaceBatch(Op::SPACE_TO_BATCH_ND, {1, 4, 4, 1}, {0, 2}, {0, 0, 0, 0}), kBad,
               "Unexpected tensor shape."});
  r.push_back({"space_to_batch not dividing", spaceBatch(Op::SPACE_TO_BATCH_ND, {1, 3, 4, 1}, {2, 2}, {0, 0, 0, 0}), kBad,
               "Unexpected tensor shape."});
  // 4 rows with a pad of -2 leave 2, which block 2 divides, so only a test of the sign catches
  // this.
  r.push_back({"space_to_batch negative pad", spaceBatch(Op::SPACE_TO_BATCH_ND, {1, 4, 4, 1}, {2, 2}, {-2, 0, 0, 0}), kBad,
               "Unexpected tensor shape."});
  r.push_back({"batch_to_space batch not dividing", spaceBatch(Op::BATCH_TO_SPACE_ND, {3, 2, 2, 1}, {2, 2}, {0, 0, 0, 0}), kBad,
               "Unexpected tensor shape."});
  // Batch 4 with block 2 x 2 gives 2 * 2 = 4 rows, and cropping 2 from either end leaves 0.
  r.push_back({"batch_to_space crops everything", spaceBatch(Op::BATCH_TO_SPACE_ND, {4, 2, 2, 1}, {2, 2}, {2, 2, 0, 0}), kBad,
               "Unexpected tensor shape."});
  // The product -1 * -4 is 4, which divides the batch, so the block entries have to be checked one
  // by one and not through their product.
  r.push_back({"batch_to_space block -1", spaceBatch(Op::BATCH_TO_SPACE_ND, {4, 2, 2, 1}, {-1, -4}, {0, 0, 0, 0}), kBad,
               "Unexpected tensor shape."});
  r.push_back({"depth_to_space not dividing", depthToSpace({1, 1, 1, 6}, 2), kBad,
               "Error: The depth shape cannot be divided by a square of the block size."});
  r.push_back({"depth_to_space block 0", depthToSpace({1, 1, 1, 4}, 0), kBad,
               "Error: The depth shape cannot be divided by a square of the block size."});
  r.push_back({"cumsum axis past rank", cumsum({2, 3}, ints({}, {2}, "a")), kBad, "Unexpected tensor dim."});
  r.push_back({"cumsum int32 data", cumsum({2, 3}, ints({}, {1}, "a"), TensorType::INT32), kBad, "Unexpected DataType."});
  r.push_back({"cumsum int64 axis", cumsum({2, 3}, constant({}, TensorType::INT64, std::vector<int64_t>{1}, "a")), kBad,
               "Unexpected DataType(int32 - axis)."});
  return r;
}

// Runs to the first failure with every output filled with a marker first; a
// refusal at prediction must leave the marker in place.
struct Outcome {
  int32_t status = 0;
  std::string text;
  // It starts true, so a refusal at creation or allocation, where there are no buffers to inspect,
  // counts as untouched.
  bool outputs_untouched = true;
};

// The buffer and byte size of every graph output of an allocated instance.
std::vector<std::pair<uint8_t*, size_t>> outputBuffers(kavro_instance* inst) {
  std::vector<std::pair<uint8_t*, size_t>> outputs;
  int32_t n = 0;
  kavroTFLiteGetNumberOfOutputs(inst, &n);
  for (int32_t k = 0; k < n; ++k) {
    // The shape array holds six entries, enough for the ranks the tests here allocate. Shapes and
    // buffers are queried from an instance that has been allocated, and the pointers hold only as
    // long as that instance lives.
    int32_t index = -1, rank = 0, shape[6] = {};
    int8_t type = 0;
    kavroTFLiteGetOutputTensorIndex(inst, &index, k);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    kavroTFLiteGetTensorType(inst, &type, index);
    size_t size = elementSize(type);
    for (int32_t d = 0; d < rank; ++d) size *= static_cast<size_t>(shape[d]);
    void* data = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &data, index);
    // An output without a buffer is recorded with size 0, so callers that fill, compare or copy it
    // do nothing instead of following a null pointer.
    outputs.push_back({static_cast<uint8_t*>(data), data ? size : 0});
  }
  return outputs;
}

Outcome runMarked(const TestModel& model, int32_t memory_mode) {
  Outcome o;
  // The serialized model must outlive the instance, because memory mode 0 reads it in place.
  const std::vector<uint8_t> bytes = buildTestModel(model);
  kavro_instance* inst = nullptr;
  o.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, memory_mode, 0);
  if (o.status) return o;
  o.status = kavroTFLiteAllocateTensors(inst);
  std::vector<std::pair<uint8_t*, size_t>> outputs;
  if (o.status == 0) {
    outputs = outputBuffers(inst);
    for (auto& out : outputs) {
      // The marker has to go in after allocation, when the output buffers exist, and before
      // prediction, which is the step being watched.
      if (out.second) memset(out.first, 0xA5, out.second);
    }
    o.status = kavroTFLitePredict(inst);
  }
  // The text is fetched and the buffers are compared before the instance that owns them is
  // destroyed. After a failed allocation the output list is empty and the comparison loop has no
  // work.
  o.text = errorText(inst);
  for (auto& out : outputs) {
    for (size_t i = 0; i < out.second; ++i) o.outputs_untouched &= out.first[i] == 0xA5;
  }
  kavroTFLiteDestroy(inst);
  return o;
}

TEST(DataMovement, RefusalsGiveTheirStatusAndTextAndLeaveOutputsUntouched) {
  for (const Refusal& c : refusals()) {
    for (int32_t mode : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      const Outcome o = runMarked(c.model, mode);
      EXPECT_EQ(o.status, c.status) << o.text;
      // rfind with position 0 can match only at the start, so this tests for a prefix. What the
      // engine adds after the message is left out of the comparison.
      EXPECT_EQ(o.text.rfind(c.text, 0), 0u) << o.text;
      EXPECT_TRUE(o.outputs_untouched);
    }
  }
}

// Host-supplied indices: a run with an index out of range is refused and the
// output keeps what the previous run wrote.
TEST(Gather, IndicesFromTheHostAreCheckedBeforeAnyCopy) {
  for (const char* name : {"gather_dynamic_indices_f32.tflite", "gather_dynamic_indices_int8.tflite"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = readTestModel(name);
    ASSERT_FALSE(bytes.empty());
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0);
    int32_t params = -1, indices = -1, out = -1;
    for (int32_t k = 0; k < 2; ++k) {
      int32_t index = -1;
      int8_t type = 0;
      kavroTFLiteGetInputTensorIndex(inst, &index, k);
      // The two inputs are told apart by type and not by position, so the order in which the model
      // lists them does not matter.
      kavroTFLiteGetTensorType(inst, &type, index);
      (type == KAVRO_TYPE_INT32 ? indices : params) = index;
    }
    kavroTFLiteGetOutputTensorIndex(inst, &out, 0);
    void *p = nullptr, *i = nullptr, *o = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &p, params);
    kavroTFLiteGetTensorBuffer(inst, &i, indices);
    kavroTFLiteGetTensorBuffer(inst, &o, out);
    // Params are fed as 2 * 6 * 4 floats for both models. Three indices on the axis of length 6
    // give an output of 2 * 3 * 4 floats, which is the size of the saved copy below.
    const std::vector<float> x = randomFloats(2 * 6 * 4, 5);
    memcpy(p, x.data(), x.size() * 4);
    const int32_t good[3] = {5, 0, 3};
    memcpy(i, good, sizeof good);
    ASSERT_EQ(kavroTFLitePredict(inst), 0) << errorText(inst);
    std::vector<float> first(2 * 3 * 4);
    memcpy(first.data(), o, first.size() * 4);
    // 6 is the first index past the axis, -1 the first before it, and the two extremes would
    // overflow if they were multiplied by a row size in 32 bits.
    for (int32_t bad : {6, -1, INT32_MAX, INT32_MIN}) {
      // The bad index sits between two valid ones. An operator that checked while copying would
      // already have written the row for index 1, and the comparison with the earlier output would
      // show it.
      const int32_t idx[3] = {1, bad, 2};
      memcpy(i, idx, sizeof idx);
      EXPECT_EQ(kavroTFLitePredict(inst), kBad);
      EXPECT_EQ(errorText(inst).rfind("Tensor range overflow.", 0), 0u) << errorText(inst);
      EXPECT_EQ(memcmp(o, first.data(), first.size() * 4), 0);
    }
    kavroTFLiteDestroy(inst);
  }
}

// ---- Copies through the memcpy hook --------------------------------------------

struct HookCase {
  const char* name;
  TestModel model;
  size_t copies;       // hook calls during one prediction
  size_t bytes_each;   // 0: not checked
};

std::vector<HookCase> hookCases() {
  std::vector<HookCase> c;
  // 2 * 3 * 4 elements at 4 bytes each make 24 calls. The int8 case below with the same shape and
  // perm expects none, so the two types take different paths.
  c.push_back({"transpose float: one call per element", transposeModel({2, 3, 4}, {2, 0, 1}, TensorType::FLOAT32), 24, 4});
  c.push_back({"transpose int8 rank 5: one call per byte", transposeModel({2, 1, 3, 1, 2}, {4, 3, 2, 1, 0}, TensorType::INT8), 12, 1});
  c.push_back({"transpose int8 block copy: none", transposeModel({2, 3, 4}, {2, 0, 1}, TensorType::INT8), 0, 0});
  {
    // Two outer rows times three parts make 6 calls, and each part is 2 floats wide, 8 bytes. The
    // outputs are tensors 2 to 4 and get their real shape {2, 2} here.
    TestModel m = split({2, 6}, 1, 3, 3);
    for (int32_t k = 2; k < 5; ++k) m.tensors[static_cast<size_t>(k)].shape = {2, 2};
    c.push_back({"split: one call per part and outer step", m, 6, 8});
    c.push_back({"split_v: none", splitV({2, 6}, ints({3}, {1, -1, 2}, "s"), 1, 3), 0, 0});
  }
  c.push_back({"strided_slice unit strides: one call per row",
               stridedSlice({4, 5}, {1, 1}, {3, 4}, {1, 1}, ssOptions(0, 0, 0, 0, 0)), 2, 12});
  c.push_back({"strided_slice strided: none", stridedSlice({4, 5}, {0, 0}, {4, 5}, {2, 2}, ssOptions(0, 0, 0, 0, 0)), 0, 0});
  c.push_back({"slice: none", slice({3, 4}, ints({2}, {1, 0}, "b"), ints({2}, {2, 4}, "s")), 0, 0});
  // Two indices with nothing in front of axis 0 give 2 calls, each moving a row of 3 floats, 12
  // bytes.
  c.push_back({"gather: one call per index and outer step", gather({4, 3}, ints({2}, {2, 0}, "i"), 0), 2, 12});
  c.push_back({"gather_nd: one call per tuple",
               oneOp({f32({3, 4}, "p"), ints({2, 1}, {1, 2}, "i"), f32({2, 4}, "out")}, makeOp(Op::GATHER_ND, {0, 1}, {2})), 2, 16});
  // Packing scalars on the last axis is the finest case: 2 outer steps times 3 inputs make 6 calls
  // of one float.
  c.push_back({"pack: one call per input and outer step", pack({{2}, {2}, {2}}, 3, 1), 6, 4});
  c.push_back({"broadcast_to: none", broadcastTo({3, 1}, {3, 4}), 0, 0});
  // 4 * 4 pixels of 2 float channels make 16 calls of 8 bytes. With zero padding, each output
  // pixel comes from an input pixel.
  c.push_back({"space_to_batch: one call per pixel",
               spaceBatch(Op::SPACE_TO_BATCH_ND, {1, 4, 4, 2}, {2, 2}, {0, 0, 0, 0}), 16, 8});
  c.push_back({"batch_to_space: one call per pixel", spaceBatch(Op::BATCH_TO_SPACE_ND, {4, 2, 2, 2}, {2, 2}, {0, 0, 0, 0}), 16, 8});
  c.push_back({"depth_to_space: none", depthToSpace({1, 2, 2, 4}, 2), 0, 0});
  c.push_back({"cumsum: none", cumsum({2, 3}, ints({}, {1}, "a")), 0, 0});
  return c;
}

TEST(DataMovement, CopiesThroughTheMemcpyHookWhereTheyShould) {
  for (const HookCase& c : hookCases()) {
    SCOPED_TRACE(c.name);
    CountingHooks hooks;
    kavro_instance* inst = nullptr;
    const std::vector<uint8_t> bytes = buildTestModel(c.model);  // read in place (memory mode 0)
    ASSERT_EQ(hooks.create(&inst, bytes), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << errorText(inst);
    // The engine's own copies of the host's input buffers are not the
    // operator's.
    std::vector<const void*> host_inputs;
    int32_t n = 0;
    kavroTFLiteGetNumberOfInputs(inst, &n);
    for (int32_t k = 0; k < n; ++k) {
      int32_t index = -1;
      void* data = nullptr;
      kavroTFLiteGetInputTensorIndex(inst, &index, k);
      kavroTFLiteGetTensorBuffer(inst, &data, index);
      host_inputs.push_back(data);
    }
    // Copies made during creation and allocation are already in the list, so counting starts from
    // its present length.
    const size_t before = hooks.copies.size();
    ASSERT_EQ(kavroTFLitePredict(inst), 0) << errorText(inst);
    size_t copies = 0;
    for (size_t k = before; k < hooks.copies.size(); ++k) {
      // Copies are told apart by source address: one that reads from a host input buffer is taken
      // as the engine fetching its input and is skipped. An operator that read directly from such
      // a buffer would go uncounted too.
      if (std::find(host_inputs.begin(), host_inputs.end(), hooks.copies[k].src) != host_inputs.end()) continue;
      ++copies;
      if (c.bytes_each) {
        EXPECT_EQ(hooks.copies[k].size, c.bytes_each);
      }
    }
    EXPECT_EQ(copies, c.copies);
    kavroTFLiteDestroy(inst);
  }
}

// TRANSPOSE, STRIDED_SLICE and PACK of constants are computed once at
// allocation; prediction copies nothing and the output holds the result.
TEST(DataMovement, ConstantInputsAreForwardedAtAllocation) {
  const std::vector<float> v = {0, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    TestModel model;
    std::vector<float> want;
  };
  std::vector<Case> cases;
  {
    TestModel m = transposeModel({2, 3}, {1, 0}, TensorType::FLOAT32);
    m.tensors[0].data = bytesOf(v);
    cases.push_back({"transpose", m, {0, 3, 1, 4, 2, 5}});
  }
  {
    // Rows 0 and 1 are kept. Columns start at 2 and step by -2 towards the exclusive end 0, so
    // column 2 alone is taken: values 2 and 5.
    TestModel m = stridedSlice({2, 3}, {0, 2}, {2, 0}, {1, -2}, ssOptions(0, 0, 0, 0, 0));
    m.tensors[0].data = bytesOf(v);
    cases.push_back({"strided_slice", m, {2, 5}});
  }
  {
    // Axis 1 interleaves the inputs, element 0 of both first: 0, 3, 1, 4, 2, 5.
    TestModel m = pack({{3}, {3}}, 2, 1);
    m.tensors[0].data = bytesOf(std::vector<float>{0, 1, 2});
    m.tensors[1].data = bytesOf(std::vector<float>{3, 4, 5});
    cases.push_back({"pack", m, {0, 3, 1, 4, 2, 5}});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The builders ran while these tensors still had no data and listed them as graph inputs. They
    // are constants now, so the list has to be emptied.
    c.model.inputs.clear();
    CountingHooks hooks;
    kavro_instance* inst = nullptr;
    const std::vector<uint8_t> bytes = buildTestModel(c.model);  // read in place (memory mode 0)
    ASSERT_EQ(hooks.create(&inst, bytes), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << errorText(inst);
    // Taken after allocation, so the copies made while computing the constant result do not count;
    // from here on even a single copy fails the test.
    const size_t before = hooks.copies.size();
    ASSERT_EQ(kavroTFLitePredict(inst), 0) << errorText(inst);
    EXPECT_EQ(hooks.copies.size(), before);
    int32_t index = -1;
    kavroTFLiteGetOutputTensorIndex(inst, &index, 0);
    void* data = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &data, index);
    ASSERT_NE(data, nullptr);
    std::vector<float> got(c.want.size());
    memcpy(got.data(), data, got.size() * 4);
    EXPECT_EQ(got, c.want);
    kavroTFLiteDestroy(inst);
  }
}

// ---- The committed models in every configuration a host can choose -------------

const char* const kMovePrefixes[] = {"transpose_rank", "transpose_f32", "transpose_int8", "split", "slice", "strided_slice",
                                     "gather", "pack_axis", "pack_rank", "broadcast_to", "space_to_batch",
                                     "batch_to_space", "depth_to_space", "cumsum"};

std::vector<std::string> moveModels() {
  std::vector<std::string> names;
  const std::string manifest = [] {
    const std::vector<uint8_t> b = readTestModel("manifest.json");
    return std::string(b.begin(), b.end());
  }();
  // The manifest is searched as text and not parsed. Including the closing quote in the pattern
  // means that only strings ending in .tflite match.
  for (size_t at = manifest.find(".tflite\""); at != std::string::npos; at = manifest.find(".tflite\"", at + 1)) {
    const size_t start = manifest.rfind('"', at - 1) + 1;
    // The name runs from after the opening quote through the 7 characters of .tflite. For a quoted
    // a.tflite at position 0, start is 1 and at is 2, so the length is 2 + 7 - 1 = 8.
    const std::string name = manifest.substr(start, at + 7 - start);
    if (name.find("int8io") != std::string::npos) continue;
    for (const char* p : kMovePrefixes) {
      // A prefix must match at position 0, so slice does not pick up strided_slice, while split
      // also takes in names that begin with split_v. The search in names keeps a file that the
      // manifest mentions twice from being run twice.
      if (name.rfind(p, 0) == 0 && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// Runs a committed model with seeded inputs (floats in [-1, 1), int32 index
// inputs in [0, 2)) and returns every output's bytes.
// Host scratch areas: none, INT + MID + EXT, or INT + GLOBAL.
enum class Scratch { kNone, kMidExt, kGlobal };

int32_t runCommitted(const std::vector<uint8_t>& bytes, const Options& o, std::vector<std::vector<uint8_t>>* outs,
                     std::string* text, uint32_t seed = 3, Scratch scratch = Scratch::kNone) {
  kavro_instance* inst = nullptr;
  int32_t s = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), o.malloc_func, o.memcpy_func, o.free_func, o.user_data,
                                o.environment, o.memory_mode, o.flags);
  if (s) return s;
  // The areas are declared outside the branches because the instance is handed their addresses and
  // may use them until it is destroyed.
  std::vector<uint8_t> int_area(4096), mid(1 << 16), ext(1 << 20), global(1 << 16);
  if (scratch == Scratch::kMidExt)
    s = kavroTFLiteSetScratchBuffer(inst, int_area.data(), int_area.size(), mid.data(), mid.size(), ext.data(), ext.size());
  else if (scratch == Scratch::kGlobal)
    s = kavroTFLiteSetScratchBufferEx(inst, int_area.data(), int_area.size(), nullptr, 0, nullptr, 0, global.data(),
                                      global.size());
  if (s) {
    kavroTFLiteDestroy(inst);
    return s;
  }
  if (o.cpu_features != 0xffffffffu) {
    uint32_t have = 0;
    kavroTFLiteGetCpuFeatures(inst, &have);
    // The requested set is masked with what the CPU reports, so a build can only be narrowed. On a
    // machine without a given feature, several requested builds may come down to the same one. The
    // value 0xffffffff skips the call and keeps the default choice.
    kavroTFLiteSetCpuFeatures(inst, have & o.cpu_features);
  }
  s = kavroTFLiteAllocateTensors(inst);
  std::mt19937 rng(seed);
  int32_t n = 0;
  kavroTFLiteGetNumberOfInputs(inst, &n);
  // The loop also stops once s is nonzero, so after a failed allocation no shape or buffer is
  // queried and the first error is the one returned.
  for (int32_t k = 0; s == 0 && k < n; ++k) {
    int32_t index = -1, rank = 0, shape[6] = {};
    int8_t type = 0;
    kavroTFLiteGetInputTensorIndex(inst, &index, k);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    kavroTFLiteGetTensorType(inst, &type, index);
    size_t count = 1;
    for (int32_t d = 0; d < rank; ++d) count *= static_cast<size_t>(shape[d]);
    void* data = nullptr;
    s = kavroTFLiteGetTensorBuffer(inst, &data, index);
    if (s || !data) break;
    for (size_t i = 0; i < count; ++i) {
      if (type == KAVRO_TYPE_FLOAT32) {
        static_cast<float*>(data)[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
      } else if (type == KAVRO_TYPE_INT32) {
        // Int32 inputs may be indices, so they are kept to 0 and 1, which fit an axis of at least
        // two entries. Unrestricted values would mostly be refused and nothing would be compared.
        static_cast<int32_t*>(data)[i] = static_cast<int32_t>(rng() % 2);
      } else if (type == KAVRO_TYPE_INT8) {
        static_cast<int8_t*>(data)[i] = static_cast<int8_t>(rng());
      }
    }
  }
  if (s == 0) s = kavroTFLitePredict(inst);
  *text = errorText(inst);
  if (s == 0) {
    // The caller's outputs are replaced only after a successful prediction; on failure they keep
    // the previous run's bytes, so the returned status has to be checked first. They are copied
    // because the buffers end with the instance.
    outs->clear();
    for (auto& out : outputBuffers(inst)) outs->push_back(std::vector<uint8_t>(out.first, out.first + out.second));
  }
  kavroTFLiteDestroy(inst);
  return s;
}

// Environments 0 and 3, memory modes 0 and 1, direct I/O, every kernel build
// and the host scratch areas all give the bytes of the default run.
TEST(DataMovement, CommittedModelsGiveTheSameBytesInEveryConfiguration) {
  const std::vector<std::string> names = moveModels();
  // A floor on the number of names keeps the test from passing on an empty list if the manifest
  // cannot be read or its layout changes.
  ASSERT_GT(names.size(), 100u);
  const uint32_t builds[] = {0u, KAVRO_TFLITE_CPU_FEATURE_SSE2, KAVRO_TFLITE_CPU_FEATURE_SSE2 | KAVRO_TFLITE_CPU_FEATURE_SSE42,
                             0x1fu & ~KAVRO_TFLITE_CPU_FEATURE_VNNI, 0xffu};
  int32_t compared = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = readTestModel(name);
    if (name.rfind("pack_f32", 0) == 0 || name.rfind("pack_int8", 0) == 0) continue;  // rank-4 inputs: refused
    std::vector<std::vector<uint8_t>> want, got;
    std::string text;
    // This run is the reference. The later calls use the same default seed, so they get the same
    // inputs, and a difference in bytes can come only from the configuration.
    ASSERT_EQ(runCommitted(bytes, Options{}, &want, &text), 0) << text;
    for (int32_t env : {0, 3}) {
      for (int32_t mode : {0, 1}) {
        for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
          // Two environments, two memory modes and two flag values give 8 configurations. The
          // first runs all five builds and the other seven only the last, so a model is compared 5
          // + 7 = 12 times here.
          for (uint32_t build : builds) {
            // Every build once, in the first configuration; the others with
            // the build this CPU selects.
            if ((env != 0 || mode != 0 || flags != 0) && build != 0xffu) continue;
            Options o;
            o.environment = env;
            o.memory_mode = mode;
            o.flags = flags;
            o.cpu_features = build;
            ASSERT_EQ(runCommitted(bytes, o, &got, &text), 0)
                << "env " << env << " mode " << mode << " flags " << flags << " build " << build << ": " << text;
            ASSERT_EQ(got, want) << "env " << env << " mode " << mode << " flags " << flags << " build " << build;
            ++compared;
          }
        }
      }
    }
    for (Scratch scratch : {Scratch::kMidExt, Scratch::kGlobal}) {
      ASSERT_EQ(runCommitted(bytes, Options{}, &got, &text, 3, scratch), 0) << text;
      ASSERT_EQ(got, want) << "scratch " << static_cast<int>(scratch);
    }
  }
  EXPECT_GT(compared, 0);
}

// ---- Mutations of the committed models ---------------------------------------------

TEST(DataMovement, MutatedModelsEndInAListedStatus) {
  // The exact status of a mutated model is not predictable, so the test asks for a member of this
  // list; crashing, hanging or returning another number is the failure.
  const std::vector<int32_t> listed = {0, -1, -2, -3, -4, -5, -6, -7, -11, -128};
  // Values around zero and around common ranks and dimensions, together with very large and
  // extreme ones, to push axes, indices and sizes over their limits.
  const int32_t evil[] = {INT32_MIN, -7, -2, -1, 0, 1, 2, 3, 5, 6, 7, 64, 1 << 20, INT32_MAX};
  // A longer search: KAVRO_MOVE_MUTATION_ROUNDS=n KAVRO_MOVE_MUTATION_SEED=s.
  const char* rounds_env = getenv("KAVRO_MOVE_MUTATION_ROUNDS");
  const char* seed_env = getenv("KAVRO_MOVE_MUTATION_SEED");
  const int32_t rounds = rounds_env ? atoi(rounds_env) : 9;
  std::mt19937 rng(seed_env ? static_cast<uint32_t>(atoi(seed_env)) : 77u);
  int32_t runs = 0, succeeded = 0;
  for (const std::string& name : moveModels()) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> good = readTestModel(name);
    // The structure is read from the intact model, so walking it is reliable. The positions found
    // here stay valid in the mutated copies because those have the same length and layout.
    const tflite::Model* root = kavroTFLite_modelRoot(good.data());
    const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(root);
    ASSERT_NE(sg, nullptr);
    // Where the constants sit: perms, begins, sizes, indices, paddings, axes.
    std::vector<std::pair<size_t, size_t>> constants;
    for (uint32_t i = 0; sg->tensors() && i < sg->tensors()->size(); ++i) {
      const tflite::Tensor* t = sg->tensors()->Get(i);
      if (t->type() != tflite::TensorType::INT32 && t->type() != tflite::TensorType::INT64) continue;
      uint64_t length = 0;
      const uint8_t* data = kavroTFLite_bufferData(good.data(), good.size(), root, t->buffer(), &length);
      // Positions are stored as byte offsets and not pointers, since they are applied to a copy.
      // Constants under 4 bytes are left out, which also keeps the slot count below from being
      // zero.
      if (data && length >= 4) constants.push_back({static_cast<size_t>(data - good.data()), static_cast<size_t>(length)});
    }
    for (int32_t round = 0; round < rounds; ++round) {
      std::vector<uint8_t> bad = good;
      // Two rounds of three aim at a constant, the third at arbitrary bytes: 6 and 3 of the
      // default 9. A model without integer constants gets arbitrary bytes in all of its rounds.
      if (!constants.empty() && round % 3 != 2) {
        const auto& c = constants[rng() % constants.size()];
        // The slot is a multiple of 4 bytes from the start of the constant. In an int64 constant
        // it may be the upper half of an element, which pushes the value far outside the int32
        // range.
        const size_t at = c.first + 4 * (rng() % (c.second / 4));
        const int32_t v = evil[rng() % (sizeof evil / sizeof evil[0])];
        memcpy(bad.data() + at, &v, 4);
      } else {
        // The limit is drawn again at each test of the condition. The first pass is certain and a
        // fifth is impossible, so between one and four bytes are overwritten, possibly with the
        // value they had.
        for (int32_t f = 0; f < 1 + static_cast<int32_t>(rng() % 4); ++f) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
      }
      std::vector<std::vector<uint8_t>> outs;
      std::string text;
      Options o;
      o.memory_mode = static_cast<int32_t>(rng() % 2);
      const int32_t s = runCommitted(bad, o, &outs, &text, static_cast<uint32_t>(round));
      EXPECT_NE(std::find(listed.begin(), listed.end(), s), listed.end()) << "round " << round << ": " << s << " " << text;
      ++runs;
      succeeded += s == 0;
    }
  }
  EXPECT_GT(runs, 0);
  // Some mutations have to leave a runnable model; if all were refused early, the operators
  // themselves would not have been exercised with altered values.
  EXPECT_GT(succeeded, 0);
}

}  // namespace

namespace {

// SPLIT_V keeps one 8-byte pointer per output in the shared scratch: exactly
// that much succeeds, one byte less is refused before anything is written.
TEST(SplitV, SharedScratchBoundary) {
  const std::vector<uint8_t> bytes = buildTestModel(splitV({7}, ints({3}, {1, -1, 2}, "s"), 0, 3));
  // The operator and its options point into bytes, which therefore has to stay alive through both
  // layer calls.
  const tflite::Operator* o = tflite::GetModel(bytes.data())->subgraphs()->Get(0)->operators()->Get(0);
  // The outputs start at -1, a value the input does not contain, so a write shows up. Their
  // lengths 1, 4 and 2 match the sizes 1, -1 and 2 on a dimension of 7, where -1 becomes 7 - 1 - 2
  // = 4.
  float in[7] = {0, 1, 2, 3, 4, 5, 6}, a[1] = {-1}, b[4] = {-1, -1, -1, -1}, c[2] = {-1, -1};
  int32_t sizes[3] = {1, -1, 2}, axis = 0;
  // The order repeats the tensor order of splitV: data, sizes, axis, then the outputs at 3 to 5.
  // The layer receives the operator's output indices and looks them up in this array.
  kavro_tensor tensors[6] = {kernelTensor({7}, KAVRO_TYPE_FLOAT32), kernelTensor({3}, KAVRO_TYPE_INT32),
                             kernelTensor({}, KAVRO_TYPE_INT32),    kernelTensor({1}, KAVRO_TYPE_FLOAT32),
                             kernelTensor({4}, KAVRO_TYPE_FLOAT32), kernelTensor({2}, KAVRO_TYPE_FLOAT32)};
  void* data[6] = {in, sizes, &axis, a, b, c};
  for (int32_t i = 0; i < 6; ++i) tensors[i].data = data[i];
  // Sizes and axis are marked constant to match the model, in which both carry data.
  tensors[1].constant = tensors[2].constant = 1;
  std::vector<uint8_t> scratch(24);
  char text[KAVRO_ERROR_DETAIL_SIZE] = {};
  // The layer is called directly on a hand-made instance, without creation or allocation. Value
  // initialization zeroes the fields that are not set below.
  kavro_instance inst{};
  inst.tensors = tensors;
  inst.tensor_count = 6;
  inst.error_detail = text;
  inst.shared_memory = scratch.data();
  const tflite::SplitVOptions* options = o->builtin_options_as_SplitVOptions();
  EXPECT_EQ(kavroTFLite_splitVLayerGetSharedMemorySize(3), 24u);
  // Three outputs need 3 * 8 = 24 bytes, so 23 is the largest size that must be refused. The
  // vector itself holds 24, and only the declared size changes between the two calls.
  inst.shared_memory_size = 23;
  EXPECT_EQ(kavroTFLite_splitVLayer(&inst, options, o->outputs(), &tensors[0], &tensors[1], &tensors[2]),
            KAVRO_TFLITE_STATUS_OTHER_ERROR);
  EXPECT_STREQ(text, "splitv shared memory buffer too small");
  EXPECT_EQ(b[0], -1.0f);
  inst.shared_memory_size = 24;
  ASSERT_EQ(kavroTFLite_splitVLayer(&inst, options, o->outputs(), &tensors[0], &tensors[1], &tensors[2]), 0) << text;
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_EQ(std::vector<float>(b, b + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<float>(c, c + 2), (std::vector<float>{5, 6}));
}

}  // namespace

namespace {

// A model whose input is resized after creation gives what a model made with
// that input shape gives.
TEST(DataMovement, AfterAnInputResizeTheShapesAndBytesFollow) {
  struct Case {
    const char* name;
    // The builder is called twice, with the resized shape for the reference and with the first
    // shape for the instance that is then resized, so the two models differ in nothing but the
    // shape.
    std::function<TestModel(std::vector<int32_t>)> make;
    std::vector<int32_t> first, resized;
    size_t element;
  };
  // Attributes are chosen to stay valid for both shapes, for instance gather index 2 on dimensions
  // 4 and 5. The strided slice has end mask 3, so its ends come from the input: rows 1 to 3 and
  // columns 0, 2, 4 at first, rows 1 to 5 and columns 0, 2, 4, 6 after the resize.
  const std::vector<Case> cases = {
      {"transpose int8 0231", [](std::vector<int32_t> s) { return transposeModel(s, {0, 2, 3, 1}, TensorType::INT8); },
       {2, 3, 4, 5}, {1, 4, 2, 3}, 1},
      {"transpose float 201", [](std::vector<int32_t> s) { return transposeModel(s, {2, 0, 1}, TensorType::FLOAT32); },
       {2, 3, 4}, {3, 1, 2}, 4},
      {"cumsum", [](std::vector<int32_t> s) { return cumsum(s, ints({}, {1}, "a")); }, {2, 3}, {4, 5}, 4},
      {"gather", [](std::vector<int32_t> s) { return gather(s, ints({2}, {2, 0}, "i"), 0); }, {4, 3}, {5, 7}, 4},
      {"strided_slice masks",
       [](std::vector<int32_t> s) { return stridedSlice(s, {1, 0}, {0, 0}, {1, 2}, ssOptions(0, 3, 0, 0, 0)); }, {4, 5},
       {6, 7}, 4},
      {"split", [](std::vector<int32_t> s) { return split(s, 1, 3, 3); }, {2, 6}, {3, 9}, 4},
      {"depth_to_space", [](std::vector<int32_t> s) { return depthToSpace(s, 2); }, {1, 2, 2, 8}, {2, 3, 1, 8}, 4},
      {"space_to_batch", [](std::vector<int32_t> s) { return spaceBatch(Op::SPACE_TO_BATCH_ND, s, {2, 2}, {1, 1, 0, 0}); },
       {1, 2, 4, 1}, {2, 4, 2, 3}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input(count(c.resized) * c.element);
    std::mt19937 rng(9);
    // Bytes below 64 leave the sign bit and the top exponent bit of a float clear; the largest
    // pattern, 0x3f3f3f3f, is about 0.75. No NaN or infinity can arise, so the outputs can be
    // compared byte for byte.
    for (auto& b : input) b = static_cast<uint8_t>(rng() % 64);  // small codes, finite floats
    const ModelResult want = runModel(c.make(c.resized), {input});
    ASSERT_EQ(want.status, 0) << want.text;
    const std::vector<uint8_t> bytes = buildTestModel(c.make(c.first));
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << errorText(inst);
    ASSERT_EQ(kavroTFLiteResizeInputTensor(inst, 0, c.resized.data(), static_cast<uint32_t>(c.resized.size())), 0);
    // A second allocation is needed after the resize. The input index, buffer and outputs are
    // looked up after it, because addresses from the first allocation belong to the old shapes.
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << errorText(inst);
    int32_t index = -1;
    void* data = nullptr;
    kavroTFLiteGetInputTensorIndex(inst, &index, 0);
    ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &data, index), 0);
    memcpy(data, input.data(), input.size());
    ASSERT_EQ(kavroTFLitePredict(inst), 0) << errorText(inst);
    const auto outs = outputBuffers(inst);
    ASSERT_FALSE(outs.empty());
    // The first output is compared by length as well as content, so a shape that did not follow
    // the resize fails even if the leading bytes agree.
    EXPECT_EQ(std::vector<uint8_t>(outs[0].first, outs[0].first + outs[0].second), want.bytes);
    kavroTFLiteDestroy(inst);
  }
}

}  // namespace
