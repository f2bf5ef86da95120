// RESHAPE, EXPAND_DIMS, SHAPE, CONCATENATION, PAD and PADV2 end to end:
// results against straightforward loops in every served type, in-place reuse
// and constant forwarding, and the refusals with their texts.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "counting_hooks.h"
#include "layers/concatenation.h"

namespace {

using tflite::TensorType;
using namespace cnn_test;

constexpr int32_t kReshape = static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE);
constexpr int32_t kExpandDims = static_cast<int32_t>(tflite::BuiltinOperator::EXPAND_DIMS);
constexpr int32_t kShape = static_cast<int32_t>(tflite::BuiltinOperator::SHAPE);
constexpr int32_t kConcat = static_cast<int32_t>(tflite::BuiltinOperator::CONCATENATION);
constexpr int32_t kPad = static_cast<int32_t>(tflite::BuiltinOperator::PAD);
constexpr int32_t kPadV2 = static_cast<int32_t>(tflite::BuiltinOperator::PADV2);

// Builds an operator without options, which is enough for PAD, PADV2 and EXPAND_DIMS; the other
// operators here add theirs afterwards.
TestOperator op(int32_t code, std::vector<int32_t> inputs, std::vector<int32_t> outputs) {
  TestOperator o;
  o.builtin_code = code;
  o.inputs = std::move(inputs);
  o.outputs = std::move(outputs);
  return o;
}

// A null new_shape leaves the options out altogether, which differs from an empty shape: that one
// is stored and asks for rank 0.
TestOperator reshapeOp(std::vector<int32_t> inputs, int32_t output, const std::vector<int32_t>* new_shape) {
  TestOperator o = op(kReshape, std::move(inputs), {output});
  if (new_shape) {
    // The lambda runs later, when the model is serialized, so it keeps its own copy. The caller's
    // vector may be gone by then.
    const std::vector<int32_t> shape = *new_shape;
    o.options_type = tflite::BuiltinOptions::ReshapeOptions;
    o.options = [shape](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateReshapeOptionsDirect(b, &shape).Union(); };
  }
  return o;
}

// Test bytes 1, 8, 15 and so on, modulo 256. As 7 is odd, a value repeats after 256 bytes at the
// earliest, so moved or swapped elements are noticed.
std::vector<uint8_t> iota(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TensorType typeOf(int8_t code) { return static_cast<TensorType>(code); }

// ---- RESHAPE ---------------------------------------------------------------------

struct ReshapeCase {
  // Shape of the input. An empty list means rank 0, which is one element.
  std::vector<int32_t> in;
  // The requested shape, which may hold a -1 or a 0 for the extent to be worked out.
  std::vector<int32_t> target;
  bool by_tensor;
  // Matters just when by_tensor is set; it picks the type of the shape tensor.
  bool int64_tensor;
  std::vector<int32_t> want;
};

// Sends raw bytes through RESHAPE and expects them back unchanged under the new shape, for the
// target given as an option and as a tensor.
TEST(Reshape, ByOptionAndByTensorInEveryServedType) {
  // With 24 elements, {-1, 4} gives 24 / 4 = 6. The row {0, 4} gives 6 as well: 0 is an inferred
  // extent too and does not copy the input's 2, which would make 8 elements.
  const ReshapeCase cases[] = {
      {{2, 3, 4}, {-1, 4}, false, false, {6, 4}},     {{2, 3, 4}, {0, 4}, false, false, {6, 4}},
      {{2, 3, 4}, {2, 12}, true, true, {2, 12}},      {{2, 3, 4}, {4, -1, 2}, true, false, {4, 3, 2}},
      {{1, 8, 8, 4}, {1, 16, 16}, true, false, {1, 16, 16}}, {{1}, {}, false, false, {}},
      {{1, 1}, {}, true, false, {}},                  {{}, {1, 1, 1}, true, false, {1, 1, 1}},
      {{24}, {1, 2, 1, 3, 1, 4}, false, false, {1, 2, 1, 3, 1, 4}},
  };
  for (const ReshapeCase& c : cases) {
    for (int8_t type : {KAVRO_TYPE_FLOAT32, KAVRO_TYPE_INT32, KAVRO_TYPE_INT64, KAVRO_TYPE_BOOL, KAVRO_TYPE_INT8}) {
      SCOPED_TRACE("target of " + std::to_string(c.target.size()) + " type " + std::to_string(type));
      TestModel m;
      m.tensors = {tensor(c.in, typeOf(type), "in"), tensor(c.want, typeOf(type), "out")};
      // Int8 tensors need quantization, and both sides get the same values because RESHAPE refuses
      // a difference.
      if (type == KAVRO_TYPE_INT8) m.tensors = {quantized(c.in, 0.5f, 1, "in"), quantized(c.want, 0.5f, 1, "out")};
      if (c.by_tensor) {
        const int32_t n = static_cast<int32_t>(c.target.size());
        if (c.int64_tensor) {
          // An empty target makes a shape tensor of length 0, which asks for rank 0.
          m.tensors.push_back(constant({n}, TensorType::INT64, std::vector<int64_t>(c.target.begin(), c.target.end()), "s"));
        } else {
          m.tensors.push_back(constant({n}, TensorType::INT32, c.target, "s"));
        }
        // A tensor wins over the options.
        const std::vector<int32_t> ignored = {99};
        m.operators = {reshapeOp({0, 2}, 1, &ignored)};
      } else {
        m.operators = {reshapeOp({0}, 1, &c.target)};
      }
      m.inputs = {0};
      m.outputs = {1};
      // Starts at the size of one element, so rank 0 gives the bytes of a single value.
      size_t n = elementSize(type);
      for (int32_t d : c.in) n *= static_cast<size_t>(d);
      const std::vector<uint8_t> in = iota(n);
      // The two modes take different paths, a copy in mode 0 and possibly a view in mode 1, but
      // the result must be the same.
      for (int32_t mode : {0, 1}) {
        Options o;
        o.memory_mode = mode;
        const ModelResult r = runModel(m, {in}, o);
        ASSERT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(r.shape, c.want);
        EXPECT_EQ(r.bytes, in);
      }
    }
  }
}

// A model that must fail, with the status and the complete error text. The text ends with the
// operator's index and name, so it also proves which operator refused.
struct Refusal {
  const char* what;
  TestModel model;
  int32_t status;
  std::string text;
};

void expectRefusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Some models have a second graph input for the shape, axis or paddings, so two buffers are
    // supplied for each case.
    const ModelResult r = runModel(c.model, {std::vector<uint8_t>(256, 1), std::vector<uint8_t>(256, 1)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
}

TestModel reshapeModel(std::vector<int32_t> in, std::vector<int32_t> target, TensorType type = TensorType::FLOAT32) {
  TestModel m;
  // The output is declared as {1} whatever the target is. The refusals must come from the target
  // and the input, not from this declaration.
  m.tensors = {tensor(in, type, "in"), tensor({1}, type, "out")};
  m.operators = {reshapeOp({0}, 1, &target)};
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

TEST(Reshape, Refusals) {
  TestModel quant = reshapeModel({2, 3}, {6});
  quant.tensors = {quantized({2, 3}, 0.5f, 1, "in"), quantized({6}, 0.25f, 1, "out")};
  TestModel uint8 = reshapeModel({2, 3}, {6}, TensorType::UINT8);
  TestModel float_shape = reshapeModel({2, 3}, {6});
  // The option still holds a valid {6}, yet the bad tensor is refused: a shape tensor that is
  // present is not passed over in favour of the option.
  float_shape.tensors.push_back(constant({1}, TensorType::FLOAT32, std::vector<float>{6}, "s"));
  float_shape.operators[0].inputs = {0, 2};
  TestModel dynamic = reshapeModel({2, 3}, {6});
  // A tensor without data that is listed as a graph input, so its values are unknown when shapes
  // are worked out.
  dynamic.tensors.push_back(tensor({1}, TensorType::INT32, "s"));
  dynamic.operators[0].inputs = {0, 2};
  dynamic.inputs = {0, 2};
  TestModel types = reshapeModel({2, 3}, {6});
  types.tensors[1].type = TensorType::INT32;
  // The wrapping row needs a 64-bit product: 65536 * 65536 is 2^32, which is 0 in 32 bits. The
  // target with seven entries has the right count, 1 * 1 * 1 * 1 * 1 * 2 * 3 = 6, so it is its
  // rank that is refused.
  expectRefusals({
      {"24 elements into 5 x 5", reshapeModel({2, 3, 4}, {5, 5}), -4, "reshape shape mismatch (idx.0 operator.RESHAPE)"},
      {"two inferred extents", reshapeModel({2, 3, 4}, {-1, -1}), -4, "reshape shape mismatch (idx.0 operator.RESHAPE)"},
      {"an int32 product that wraps to 0", reshapeModel({2, 3, 4}, {65536, 65536, -1}), -4,
       "reshape shape mismatch (idx.0 operator.RESHAPE)"},
      {"seven target entries", reshapeModel({2, 3}, {1, 1, 1, 1, 1, 2, 3}), -5, "Unexpected tensor dim. (idx.0 operator.RESHAPE)"},
      {"int8 scales differ", quant, -5, "Invalid quantize parameter. (idx.0 operator.RESHAPE)"},
      {"uint8", uint8, -5, "Unexpected DataType. (idx.0 operator.RESHAPE)"},
      {"float shape tensor", float_shape, -5, "Unexpected DataType(int32 or int64 - shape). (idx.0 operator.RESHAPE)"},
      {"shape from a graph input", dynamic, -5, "Currently not support dynamic shape. (idx.0 operator.RESHAPE)"},
      {"types differ", types, -5, "DataType missmatch. (idx.0 operator.RESHAPE)"},
  });
}

// Counts the copies of exactly this size that the memcpy hook recorded from index from onward. The
// size identifies the copy, so tests choose shapes whose byte counts differ.
int64_t copiesOf(const CountingHooks& h, size_t from, size_t bytes) {
  int64_t n = 0;
  for (size_t i = from; i < h.copies.size(); ++i) n += h.copies[i].size == bytes;
  return n;
}

// in -> PAD -> RESHAPE -> PAD (no border) -> out: in memory mode 1 the
// RESHAPE output is a view of its input, so the run copies nothing; in mode 0
// it copies its 144 bytes once. Both give the same result.
TEST(Reshape, ViewOfTheInputCopiesNothing) {
  TestModel m;
  // The PADs on either side keep the RESHAPE input and output internal. A graph input or output
  // would have a buffer of its own that the host sees, and sharing it is another matter.
  m.tensors = {tensor({2, 3, 4}, TensorType::FLOAT32, "in"), tensor({3, 3, 4}, TensorType::FLOAT32, "a"),
               tensor({9, 4}, TensorType::FLOAT32, "b"), tensor({9, 4}, TensorType::FLOAT32, "out"),
               constant({3, 2}, TensorType::INT32, std::vector<int32_t>{1, 0, 0, 0, 0, 0}, "p3"),
               constant({2, 2}, TensorType::INT32, std::vector<int32_t>(4, 0), "p2")};
  const std::vector<int32_t> target = {9, 4};
  m.operators = {op(kPad, {0, 4}, {1}), reshapeOp({1}, 2, &target), op(kPad, {2, 5}, {3})};
  m.inputs = {0};
  m.outputs = {3};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  std::vector<float> in(24);
  // The values run from -7.5 to 15.5 in steps of 1 and so miss 0, which keeps them apart from the
  // zero padding.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) - 7.5f;
  for (int32_t mode : {0, 1}) {
    CountingHooks hooks;
    kavro_instance* inst = nullptr;
    ASSERT_EQ(hooks.create(&inst, bytes, mode), 0);
    // Buffers exist from here on: the input can be fetched and filled after this call, and before
    // predict.
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << errorText(inst);
    void* buffer = nullptr;
    ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, 0), 0);
    memcpy(buffer, in.data(), 96);
    // Remembers how many copies create and allocation made, so that just those of the prediction
    // are counted.
    const size_t before = hooks.copies.size();
    ASSERT_EQ(kavroTFLitePredict(inst), 0) << errorText(inst);
    // 144 bytes are 9 * 4 floats. The final PAD moves as much data, so it must not show up as one
    // copy of that size, or mode 0 would count 2.
    EXPECT_EQ(copiesOf(hooks, before, 144), mode == 0 ? 1 : 0) << "mode " << mode;
    void* out = nullptr;
    ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &out, 3), 0);
    const float* o = static_cast<const float*>(out);
    // The first PAD adds one block of 3 * 4 = 12 zeros in front, and the 24 input values follow
    // it.
    EXPECT_EQ(std::vector<float>(o, o + 12), std::vector<float>(12, 0.0f));
    EXPECT_EQ(memcmp(o + 12, in.data(), 96), 0);
    kavroTFLiteDestroy(inst);
    EXPECT_TRUE(hooks.live.empty());
  }
}

// A RESHAPE of a constant, and a SHAPE, run once at allocation; prediction
// runs neither, and the results feed the later operators.
TEST(Reshape, ConstantForwardingRunsAtAllocation) {
  // Constant w is reshaped to 3 x 3, while x is reshaped by the result of SHAPE, which is its own
  // shape. CONCATENATION stacks the two on axis 0, and a PAD without border writes the output.
  TestModel m;
  const std::vector<float> weights = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  m.tensors = {tensor({2, 3}, TensorType::FLOAT32, "x"), constant({9}, TensorType::FLOAT32, weights, "w"),
               tensor({3, 3}, TensorType::FLOAT32, "wr"), tensor({5, 3}, TensorType::FLOAT32, "cat"),
               tensor({2}, TensorType::INT32, "shape"), tensor({2, 3}, TensorType::FLOAT32, "x2"),
               tensor({5, 3}, TensorType::FLOAT32, "out")};
  const std::vector<int32_t> target = {3, 3};
  // SHAPE depends on the dims alone, so {2, 3} is known at allocation. That is why its output may
  // serve as the target of a RESHAPE, while a graph input may not.
  TestOperator shape = op(kShape, {0}, {4});
  shape.options_type = tflite::BuiltinOptions::ShapeOptions;
  shape.options = [](flatbuffers::FlatBufferBuilder& b) {
    return tflite::CreateShapeOptions(b, TensorType::INT32).Union();
  };
  TestOperator concat = op(kConcat, {5, 2}, {3});
  concat.options_type = tflite::BuiltinOptions::ConcatenationOptions;
  concat.options = [](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateConcatenationOptions(b, 0).Union(); };
  // Input 7 is the paddings tensor that the next line appends; operators name tensors by index, so
  // it has to be the eighth.
  TestOperator pad = op(kPad, {3, 7}, {6});
  m.tensors.push_back(constant({2, 2}, TensorType::INT32, std::vector<int32_t>(4, 0), "p"));
  // Operators run in the order listed, so each one comes after those whose outputs it reads.
  m.operators = {reshapeOp({1}, 2, &target), shape, reshapeOp({0, 4}, 5, nullptr), concat, pad};
  m.inputs = {0};
  m.outputs = {6};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  const std::vector<float> x = {-1, -2, -3, -4, -5, -6};
  CountingHooks hooks;
  kavro_instance* inst = nullptr;
  ASSERT_EQ(hooks.create(&inst, bytes, 0), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << errorText(inst);
  void* buffer = nullptr;
  ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, 0), 0);
  memcpy(buffer, x.data(), 24);
  // Taken after allocation, where the constant RESHAPE is expected to have done its copy.
  const size_t before = hooks.copies.size();
  ASSERT_EQ(kavroTFLitePredict(inst), 0) << errorText(inst);
  // The RESHAPE of the constant does not run again.
  EXPECT_EQ(copiesOf(hooks, before, 36), 0);
  void* shape_data = nullptr;
  // The result written at allocation must still be intact after the prediction, so its memory
  // can't be reused for other tensors.
  ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &shape_data, 4), 0);
  EXPECT_EQ(static_cast<int32_t*>(shape_data)[0], 2);
  EXPECT_EQ(static_cast<int32_t*>(shape_data)[1], 3);
  void* out = nullptr;
  ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &out, 6), 0);
  const std::vector<float> want = {-1, -2, -3, -4, -5, -6, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::vector<float>(static_cast<float*>(out), static_cast<float*>(out) + 15), want);
  kavroTFLiteDestroy(inst);
  EXPECT_TRUE(hooks.live.empty());
}

// ---- EXPAND_DIMS and SHAPE --------------------------------------------------------

TestModel expandModel(std::vector<int32_t> in, const std::vector<int32_t>& axis_shape, int32_t axis,
                      TensorType type = TensorType::FLOAT32, TensorType axis_type = TensorType::INT32) {
  TestModel m;
  // The output is declared as {1} on purpose: the expected shape can then come just from the
  // operator's own calculation.
  m.tensors = {tensor(in, type, "in"), tensor({1}, type, "out")};
  // A scalar axis has an empty shape but still one value. With an axis shape of {2} the int32
  // branch repeats the axis, which gives the refusal test its two entries.
  if (axis_type == TensorType::INT64) m.tensors.push_back(constant(axis_shape, axis_type, std::vector<int64_t>{axis}, "a"));
  else m.tensors.push_back(constant(axis_shape, axis_type, std::vector<int32_t>(axis_shape.empty() ? 1 : axis_shape[0], axis), "a"));
  m.operators = {op(kExpandDims, {0, 2}, {1})};
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

// The data must pass through unchanged; just the shape gains an extent of 1.
TEST(ExpandDims, InsertsAnAxisInEveryServedType) {
  struct Case {
    int32_t axis;
    std::vector<int32_t> want;
  };
  // A negative axis counts from the rank of the output, 3 here: -1 becomes 2 and -3 becomes 0. The
  // valid range for a rank 2 input is therefore -3 to 2.
  const Case cases[] = {{0, {1, 2, 3}}, {-1, {2, 3, 1}}, {1, {2, 1, 3}}, {2, {2, 3, 1}}, {-3, {1, 2, 3}}};
  for (const Case& c : cases) {
    for (int8_t type : {KAVRO_TYPE_FLOAT32, KAVRO_TYPE_INT32, KAVRO_TYPE_UINT8, KAVRO_TYPE_INT64, KAVRO_TYPE_BOOL,
                        KAVRO_TYPE_INT8}) {
      // The axis may be a scalar or a list of one entry.
      for (bool scalar_axis : {false, true}) {
        const std::vector<uint8_t> in = iota(6 * elementSize(type));
        const ModelResult r = runModel(expandModel({2, 3}, scalar_axis ? std::vector<int32_t>{} : std::vector<int32_t>{1},
                                                   c.axis, typeOf(type)),
                                       {in});
        ASSERT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(r.shape, c.want);
        EXPECT_EQ(r.bytes, in);
      }
    }
  }
}

TEST(ExpandDims, Refusals) {
  TestModel dynamic = expandModel({2, 3}, {1}, 0);
  // Without data the axis is no longer a constant, and listing it as an input makes it a value
  // known at prediction time.
  dynamic.tensors[2].data.clear();
  dynamic.inputs = {0, 2};
  TestModel types = expandModel({2, 3}, {1}, 0);
  types.tensors[1].type = TensorType::INT32;
  TestModel float16 = expandModel({2, 3}, {1}, 0, TensorType::FLOAT16);
  // Axis 3 and axis -4 are the first values outside the range on either side. An int64 axis is
  // refused here, whereas RESHAPE takes int64 for its target.
  expectRefusals({
      {"axis past the rank", expandModel({2, 3}, {1}, 3), -5, "Unexpected tensor dim. (idx.0 operator.EXPAND_DIMS)"},
      {"axis before the rank", expandModel({2, 3}, {1}, -4), -5, "Unexpected tensor dim. (idx.0 operator.EXPAND_DIMS)"},
      {"rank 5", expandModel({1, 1, 1, 1, 2}, {1}, 0), -5, "Unexpected tensor dim. (idx.0 operator.EXPAND_DIMS)"},
      {"int64 axis", expandModel({2, 3}, {1}, 0, TensorType::FLOAT32, TensorType::INT64), -5,
       "Unexpected DataType(int32 - axis). (idx.0 operator.EXPAND_DIMS)"},
      {"two axis values", expandModel({2, 3}, {2}, 0), -5, "Unexpected tensor shape. (idx.0 operator.EXPAND_DIMS)"},
      {"axis from a graph input", dynamic, -5, "Currently not support dynamic shape. (idx.0 operator.EXPAND_DIMS)"},
      {"types differ", types, -5, "DataType missmatch. (idx.0 operator.EXPAND_DIMS)"},
      // Refused at allocation, before the operator: the host would get no
      // buffer of the size the shape and type promise.
      {"float16 has no buffers here", float16, -5, "graph input tensor 0 has type FLOAT16, which is not supported."},
  });
}

// The output tensor is declared INT32 while out_type goes into the options, so a test can make the
// two disagree.
TestModel shapeModel(std::vector<int32_t> in, TensorType out_type, bool options = true) {
  TestModel m;
  m.tensors = {tensor(in, TensorType::FLOAT32, "in"), tensor({static_cast<int32_t>(in.size())}, TensorType::INT32, "out")};
  TestOperator s = op(kShape, {0}, {1});
  if (options) {
    // Leaving the options out is a case of its own, and is refused like a wrong type.
    s.options_type = tflite::BuiltinOptions::ShapeOptions;
    s.options = [out_type](flatbuffers::FlatBufferBuilder& b) { return tflite::CreateShapeOptions(b, out_type).Union(); };
  }
  m.operators = {s};
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

TEST(Shape, WritesTheInputDims) {
  // No input data is passed, because the result depends on the dims alone.
  const ModelResult a = runModel(shapeModel({2, 3, 4}, TensorType::INT32), {});
  ASSERT_EQ(a.status, 0) << a.text;
  EXPECT_EQ(a.shape, std::vector<int32_t>{3});
  EXPECT_EQ(a.as<int32_t>(), (std::vector<int32_t>{2, 3, 4}));
  // A rank 0 input has no dims to list, so the output is an empty vector of shape {0}, not a
  // scalar.
  const ModelResult b = runModel(shapeModel({}, TensorType::INT32), {});
  ASSERT_EQ(b.status, 0) << b.text;
  EXPECT_EQ(b.shape, std::vector<int32_t>{0});
  TestModel int64_out = shapeModel({2, 3}, TensorType::INT32);
  int64_out.tensors[1].type = TensorType::INT64;
  // FLOAT32 is the schema's default for out_type, so the first row is what a model looks like that
  // never set the field. The output tensor's INT32 does not make up for it.
  expectRefusals({
      {"default out_type", shapeModel({2, 3}, TensorType::FLOAT32), -5, "Unexpected DataType. (idx.0 operator.SHAPE)"},
      {"no options", shapeModel({2, 3}, TensorType::INT32, false), -5, "Unexpected DataType. (idx.0 operator.SHAPE)"},
      {"int64 output", int64_out, -5, "Unexpected DataType. (idx.0 operator.SHAPE)"},
  });
}

// ---- CONCATENATION -------------------------------------------------------------------

TestModel concatModel(const std::vector<std::vector<int32_t>>& shapes, int32_t axis, TensorType type,
                      const std::vector<int32_t>& out_shape,
                      tflite::ActivationFunctionType act = tflite::ActivationFunctionType::NONE) {
  // Input i is tensor i and the output comes last, at index shapes.size().
  TestModel m;
  std::vector<int32_t> inputs;
  for (size_t i = 0; i < shapes.size(); ++i) {
    // The int8 tensors share one scale and zero point, since the bytes are joined without
    // rescaling and different values are refused.
    m.tensors.push_back(type == TensorType::INT8 ? quantized(shapes[i], 0.25f, -3, "in")
                                                  : tensor(shapes[i], type, "in"));
    inputs.push_back(static_cast<int32_t>(i));
  }
  m.tensors.push_back(type == TensorType::INT8 ? quantized(out_shape, 0.25f, -3, "out") : tensor(out_shape, type, "out"));
  TestOperator c = op(kConcat, inputs, {static_cast<int32_t>(shapes.size())});
  c.options_type = tflite::BuiltinOptions::ConcatenationOptions;
  // Captures by value, as the lambda runs when the model is serialized, after this function has
  // returned.
  c.options = [axis, act](flatbuffers::FlatBufferBuilder& b) {
    return tflite::CreateConcatenationOptions(b, axis, act).Union();
  };
  m.operators = {c};
  m.inputs = inputs;
  m.outputs = {static_cast<int32_t>(shapes.size())};
  return m;
}

// Joins random inputs along each axis, in its positive and its negative form, and compares the
// bytes with a plain loop.
TEST(Concatenation, EveryAxisWithTwoToFiveInputs) {
  const std::vector<int32_t> base = {2, 3, 4, 5};
  // A fixed seed repeats the same shapes and data on each run.
  std::mt19937 rng(17);
  for (int32_t axis = -4; axis < 4; ++axis) {
    // Axis -1 becomes 3 and -4 becomes 0. The reference needs the positive form; the model gets
    // the original value.
    const int32_t a = axis < 0 ? axis + 4 : axis;
    // Starts at 1, where concatenation comes down to a plain copy.
    for (int32_t count = 1; count <= 5; ++count) {
      for (TensorType type : {TensorType::FLOAT32, TensorType::INT8, TensorType::INT64, TensorType::BOOL}) {
        const size_t unit = elementSize(static_cast<int8_t>(type));
        std::vector<std::vector<int32_t>> shapes;
        std::vector<std::vector<uint8_t>> data;
        std::vector<int32_t> out_shape = base;
        // Cleared first, then summed up from the extents of the inputs.
        out_shape[a] = 0;
        for (int32_t i = 0; i < count; ++i) {
          std::vector<int32_t> s = base;
          // Extents of 1 to 3 along the axis, so the inputs usually differ in size and a wrong
          // offset shows.
          s[a] = 1 + static_cast<int32_t>(rng() % 3);
          out_shape[a] += s[a];
          size_t n = unit;
          for (int32_t d : s) n *= static_cast<size_t>(d);
          std::vector<uint8_t> bytes(n);
          for (auto& b : bytes) b = static_cast<uint8_t>(rng());
          // Keeps BOOL bytes to 0 and 1.
          if (type == TensorType::BOOL)
            for (auto& b : bytes) b &= 1;
          shapes.push_back(s);
          data.push_back(bytes);
        }
        // Reference: for every outer index, each input's slab in turn.
        int64_t outer = 1, inner = 1;
        // For axis 1 the outer size is 2 and the inner size 4 * 5 = 20.
        for (int32_t d = 0; d < a; ++d) outer *= base[d];
        for (int32_t d = a + 1; d < 4; ++d) inner *= base[d];
        std::vector<uint8_t> want;
        for (int64_t o = 0; o < outer; ++o)
          for (int32_t i = 0; i < count; ++i) {
            // Bytes that one input gives per outer index. With extent 3 on axis 1 and floats this
            // is 20 * 3 * 4 = 240, and the output takes such a slab from each input in turn.
            const size_t slab = static_cast<size_t>(inner * shapes[i][a]) * unit;
            want.insert(want.end(), data[i].begin() + o * slab, data[i].begin() + (o + 1) * slab);
          }
        const ModelResult r = runModel(concatModel(shapes, axis, type, out_shape), data);
        ASSERT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(r.shape, out_shape);
        EXPECT_EQ(r.bytes, want) << "axis " << axis << " inputs " << count;
      }
    }
  }
}

TEST(Concatenation, Refusals) {
  TestModel quant = concatModel({{2, 3}, {2, 4}}, 1, TensorType::INT8, {2, 7});
  // Changed after building, so that this one input disagrees with the output and the other input.
  quant.tensors[1].zero_points = {0};
  TestModel types = concatModel({{2, 3}, {2, 4}}, 1, TensorType::FLOAT32, {2, 7});
  types.tensors[1].type = TensorType::INT64;
  // Where the shapes can't be joined, the output is declared as {1}, because no valid shape
  // exists. The ranks are compared before the dims, which is why 4 and 3 report a dim error and
  // not a shape mismatch.
  expectRefusals({
      {"ranks 4 and 3", concatModel({{1, 2, 2, 3}, {2, 2, 3}}, -1, TensorType::FLOAT32, {1}), -5,
       "Unexpected tensor dim. (idx.0 operator.CONCATENATION)"},
      {"(2,3) and (2,4) on axis 0", concatModel({{2, 3}, {2, 4}}, 0, TensorType::FLOAT32, {1}), -4,
       "concat shape mismatch (idx.0 operator.CONCATENATION)"},
      {"equal counts, other dims differ", concatModel({{2, 1, 3}, {1, 1, 3}, {3, 1, 3}}, 1, TensorType::FLOAT32, {1}),
       -4, "concat shape mismatch (idx.0 operator.CONCATENATION)"},
      {"axis past the rank", concatModel({{2, 3}, {2, 4}}, 2, TensorType::FLOAT32, {1}), -5,
       "Unexpected tensor dim. (idx.0 operator.CONCATENATION)"},
      {"int32", concatModel({{2, 3}, {2, 4}}, 1, TensorType::INT32, {2, 7}), -5,
       "Unexpected DataType. (idx.0 operator.CONCATENATION)"},
      {"int8 zero points differ", quant, -5, "Invalid quantize parameter. (idx.0 operator.CONCATENATION)"},
      {"types differ", types, -5, "DataType missmatch. (idx.0 operator.CONCATENATION)"},
  });
  // A fused activation is refused (-7, no text of its own).
  const ModelResult r = runModel(concatModel({{2, 3}, {2, 4}}, 1, TensorType::FLOAT32, {2, 7},
                                             tflite::ActivationFunctionType::RELU),
                                 {std::vector<uint8_t>(24), std::vector<uint8_t>(32)});
  EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR);
}

// The run's table needs 16 bytes of shared scratch per input: exactly that
// much succeeds, one byte less is refused before anything is written.
TEST(Concatenation, SharedScratchBoundary) {
  // Calls the layer directly instead of going through create and allocate, because the size of the
  // scratch memory must be set to the byte. The model is built just for its options and input
  // list, which point into these bytes, so they must outlive the calls.
  const std::vector<uint8_t> bytes = buildTestModel(concatModel({{1, 2}, {1, 3}, {1, 1}}, 1, TensorType::FLOAT32, {1, 6}));
  const tflite::Model* model = tflite::GetModel(bytes.data());
  const tflite::Operator* o = model->subgraphs()->Get(0)->operators()->Get(0);
  kavro_tensor tensors[4] = {kernelTensor({1, 2}, KAVRO_TYPE_FLOAT32), kernelTensor({1, 3}, KAVRO_TYPE_FLOAT32),
                             kernelTensor({1, 1}, KAVRO_TYPE_FLOAT32), kernelTensor({1, 6}, KAVRO_TYPE_FLOAT32)};
  float a[2] = {1, 2}, b[3] = {3, 4, 5}, c[1] = {6}, out[6] = {0, 0, 0, 0, 0, 0};
  // The tensors keep plain pointers to these local arrays, so the arrays must stay in place until
  // the last call.
  tensors[0].data = a;
  tensors[1].data = b;
  tensors[2].data = c;
  tensors[3].data = out;
  std::vector<uint8_t> scratch(48);
  char text[KAVRO_ERROR_DETAIL_SIZE] = {};
  // The rest stays zero. Just the tensors, the error text and the scratch memory are set up for
  // the layer.
  kavro_instance inst{};
  inst.tensors = tensors;
  inst.tensor_count = 4;
  inst.error_detail = text;
  inst.shared_memory = scratch.data();
  // Three inputs at 16 bytes each.
  EXPECT_EQ(kavroTFLite_concatenationLayerGetSharedMemorySize(3), 48u);
  // The buffer really has 48 bytes; just the stated size is short. The layer has to go by that
  // number.
  inst.shared_memory_size = 47;
  EXPECT_EQ(kavroTFLite_concatenationLayer(&inst, o->builtin_options_as_ConcatenationOptions(), &tensors[3], o->inputs()),
            KAVRO_TFLITE_STATUS_OTHER_ERROR);
  EXPECT_STREQ(text, "concat shared memory buffer too small");
  // The check must come before the first write, so the output still has its initial zeros.
  EXPECT_EQ(out[0], 0.0f);
  inst.shared_memory_size = 48;
  ASSERT_EQ(kavroTFLite_concatenationLayer(&inst, o->builtin_options_as_ConcatenationOptions(), &tensors[3], o->inputs()), 0);
  EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// ---- PAD and PADV2 --------------------------------------------------------------------

template <typename T>
std::vector<T> referencePad(const std::vector<T>& in, const std::vector<int32_t>& shape,
                            const std::vector<int32_t>& pads, T fill, std::vector<int32_t>* out_shape) {
  // Reference for PAD: fills the whole output, then puts each input element in its shifted place.
  // The paddings are pairs, with the width before dimension d at 2 * d and the width after it at 2
  // * d + 1.
  const size_t R = shape.size();
  out_shape->clear();
  for (size_t d = 0; d < R; ++d) out_shape->push_back(shape[d] + pads[2 * d] + pads[2 * d + 1]);
  size_t n = 1;
  // With no dims the product stays 1, so rank 0 gives one element.
  for (int32_t d : *out_shape) n *= static_cast<size_t>(d);
  std::vector<T> out(n, fill);
  for (size_t i = 0; i < in.size(); ++i) {
    size_t rest = i, o = 0, ostride = 1;
    std::vector<size_t> coord(R);
    // Splits the flat index into coordinates, last dimension first because it varies fastest. The
    // loop tests d before lowering it, which keeps the unsigned counter from wrapping at 0.
    for (size_t d = R; d-- > 0;) {
      coord[d] = rest % shape[d];
      rest /= shape[d];
    }
    for (size_t d = R; d-- > 0;) {
      // For shape {2, 3} and paddings {1, 0, 0, 2} the output is {3, 5}. Element 4 is at (1, 1),
      // moves to (2, 1) and lands at 2 * 5 + 1 = 11. The stride must be that of the output, not of
      // the input.
      o += (coord[d] + pads[2 * d]) * ostride;
      ostride *= (*out_shape)[d];
    }
    out[o] = in[i];
  }
  return out;
}

TestModel padModel(const std::vector<int32_t>& shape, const std::vector<int32_t>& pads, TensorType type,
                   const std::vector<uint8_t>* value, TensorType value_type = TensorType::FLOAT32,
                   float value_scale = 0.5f) {
  // A null value builds PAD with two inputs, otherwise PADV2 with the fill value as third. The
  // value is passed as raw bytes, whose number must suit value_type.
  TestModel m;
  std::vector<int32_t> out_shape;
  for (size_t d = 0; d < shape.size(); ++d) out_shape.push_back(shape[d] + pads[2 * d] + pads[2 * d + 1]);
  // The zero point of -128 differs from 0 on purpose, so a fill with plain zero bytes would be
  // caught.
  m.tensors = {type == TensorType::INT8 ? quantized(shape, 0.5f, -128, "in") : tensor(shape, type, "in"),
               type == TensorType::INT8 ? quantized(out_shape, 0.5f, -128, "out") : tensor(out_shape, type, "out"),
               constant({static_cast<int32_t>(shape.size()), 2}, TensorType::INT32, pads, "pads")};
  if (value) {
    TestTensor v = testTensor({}, value_type, "value");
    v.data = *value;
    if (value_type == TensorType::INT8) {
      v.quantized = true;
      // The scale is a parameter so that a test can make the value disagree with the data, whose
      // scale is 0.5.
      v.scales = {value_scale};
      v.zero_points = {-128};
    }
    m.tensors.push_back(v);
    m.operators = {op(kPadV2, {0, 2, 3}, {1})};
  } else {
    m.operators = {op(kPad, {0, 2}, {1})};
  }
  m.inputs = {0};
  m.outputs = {1};
  return m;
}

// Runs each shape as PAD and PADV2, in float and in int8, against referencePad.
TEST(Pad, FloatAndInt8AgainstTheLoop) {
  struct Case {
    std::vector<int32_t> shape, pads;
  };
  // Covers rank 0 to 4, widths on one side only, a case with no padding at all, and a row of 70
  // elements with padding on its own dimension.
  const Case cases[] = {
      {{1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0}}, {{2, 3}, {1, 0, 0, 2}},          {{3}, {2, 5}},
      {{2, 3, 4, 5}, {1, 2, 0, 1, 3, 0, 2, 2}}, {{2, 3, 4, 5}, {0, 0, 0, 0, 0, 0, 0, 0}}, {{}, {}},
      {{1, 3, 3, 70}, {0, 0, 2, 2, 1, 1, 3, 4}}, {{2, 2, 2}, {1, 1, 1, 1, 1, 1}},
  };
  std::mt19937 rng(23);
  for (const Case& c : cases) {
    size_t n = 1;
    for (int32_t d : c.shape) n *= static_cast<size_t>(d);
    std::vector<float> f(n);
    std::vector<int8_t> q(n);
    for (size_t i = 0; i < n; ++i) {
      // Multiples of 0.1 from 0 to 99.9. They are moved and not calculated with, so exact
      // comparison is right.
      f[i] = static_cast<float>(rng() % 1000) / 10.0f;
      q[i] = static_cast<int8_t>(rng());
    }
    std::vector<int32_t> out_shape;
    for (bool v2 : {false, true}) {
      SCOPED_TRACE("rank " + std::to_string(c.shape.size()) + (v2 ? " PADV2" : " PAD"));
      const std::vector<uint8_t> fvalue = testBytes(std::vector<float>{1.5f});
      // Goes through int8_t first to store the byte of -7, which is 0xF9.
      const std::vector<uint8_t> qvalue = {static_cast<uint8_t>(int8_t{-7})};
      const ModelResult rf = runModel(padModel(c.shape, c.pads, TensorType::FLOAT32, v2 ? &fvalue : nullptr),
                                      {testBytes(f)});
      ASSERT_EQ(rf.status, 0) << rf.text;
      // PAD fills float with 0, while PADV2 uses the given 1.5. The call also writes out_shape,
      // which the next check needs.
      EXPECT_EQ(rf.as<float>(), referencePad<float>(f, c.shape, c.pads, v2 ? 1.5f : 0.0f, &out_shape));
      EXPECT_EQ(rf.shape, out_shape);
      const ModelResult rq = runModel(padModel(c.shape, c.pads, TensorType::INT8, v2 ? &qvalue : nullptr,
                                               TensorType::INT8),
                                      {testBytes(q)});
      ASSERT_EQ(rq.status, 0) << rq.text;
      // PAD fills int8 with the input zero point, -128 here.
      EXPECT_EQ(rq.as<int8_t>(), referencePad<int8_t>(q, c.shape, c.pads, v2 ? int8_t{-7} : int8_t{-128}, &out_shape));
    }
  }
}

TEST(Pad, Refusals) {
  const std::vector<uint8_t> fvalue = testBytes(std::vector<float>{1.5f});
  const std::vector<uint8_t> qvalue = {3};
  // Not one of the refusals: int64 paddings are accepted, and this model runs at the end.
  TestModel int64_pads = padModel({2, 3}, {1, 1, 1, 1}, TensorType::FLOAT32, nullptr);
  int64_pads.tensors[2] = constant({2, 2}, TensorType::INT64, std::vector<int64_t>{1, 1, 1, 1}, "pads");
  TestModel float_pads = padModel({2, 3}, {1, 1, 1, 1}, TensorType::FLOAT32, nullptr);
  float_pads.tensors[2] = constant({2, 2}, TensorType::FLOAT32, std::vector<float>{1, 1, 1, 1}, "pads");
  TestModel rank1_pads = padModel({2, 3}, {1, 1, 1, 1}, TensorType::FLOAT32, nullptr);
  // The same four values under the shape {4}, so just the rank of the paddings tensor is wrong.
  rank1_pads.tensors[2].shape = {4};
  TestModel short_pads = padModel({2, 3}, {1, 1, 1, 1}, TensorType::FLOAT32, nullptr);
  // The input now has rank 3, but there are two pairs of widths.
  short_pads.tensors[0].shape = {2, 3, 1};
  TestModel dynamic = padModel({2, 3}, {1, 1, 1, 1}, TensorType::FLOAT32, nullptr);
  dynamic.tensors[2].data.clear();
  dynamic.inputs = {0, 2};
  // 1 and -1 cancel out, so the resulting extent of 2 looks valid. The refusal must therefore look
  // at the single widths and not at their sum.
  TestModel negative = padModel({2, 3}, {1, -1, 1, 1}, TensorType::FLOAT32, nullptr);
  negative.tensors[1].shape = {2, 5};
  TestModel int32 = padModel({2, 3}, {1, 1, 1, 1}, TensorType::INT32, nullptr);
  TestModel rank5 = padModel({1, 1, 1, 1, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, TensorType::FLOAT32, nullptr);
  // Two ways for a fill value not to match: the right type with another scale, and an int8 value
  // for float data. Neither is converted.
  TestModel value_scale = padModel({2, 3}, {1, 1, 1, 1}, TensorType::INT8, &qvalue, TensorType::INT8, 0.25f);
  TestModel value_type = padModel({2, 3}, {1, 1, 1, 1}, TensorType::FLOAT32, &qvalue, TensorType::INT8);
  TestModel quant = padModel({2, 3}, {1, 1, 1, 1}, TensorType::INT8, nullptr);
  // The output must use the input's zero point, because elements are copied as they are.
  quant.tensors[1].zero_points = {0};
  expectRefusals({
      {"float paddings", float_pads, -5, "Unexpected DataType(int32 or int64 - paddings). (idx.0 operator.PAD)"},
      {"paddings of rank 1", rank1_pads, -5, "Unexpected tensor dim. (idx.0 operator.PAD)"},
      {"fewer pairs than dims", short_pads, -5, "Unexpected tensor shape. (idx.0 operator.PAD)"},
      {"paddings from a graph input", dynamic, -5, "Currently not support dynamic shape. (idx.0 operator.PAD)"},
      {"a negative width", negative, -5, "Unexpected tensor shape. (idx.0 operator.PAD)"},
      {"int32 data", int32, -5, "Unexpected DataType. (idx.0 operator.PAD)"},
      {"rank 5", rank5, -5, "Unexpected tensor dim. (idx.0 operator.PAD)"},
      {"value of another scale", value_scale, -5, "Invalid quantize parameter. (idx.0 operator.PADV2)"},
      {"value of another type", value_type, -5, "DataType missmatch. (idx.0 operator.PADV2)"},
      {"int8 output zero point differs", quant, -5, "Invalid quantize parameter. (idx.0 operator.PAD)"},
  });
  // INT64 paddings are served.
  const ModelResult r = runModel(int64_pads, {testBytes(std::vector<float>{1, 2, 3, 4, 5, 6})});
  ASSERT_EQ(r.status, 0) << r.text;
  // One extra on both sides of each dimension turns {2, 3} into {4, 5}.
  EXPECT_EQ(r.shape, (std::vector<int32_t>{4, 5}));
}

}  // namespace
