// The one-input maths and activation operators: the int8 tables against a
// double-precision evaluation, their edge entries, the float32 paths, the
// checks of the run members, and the same bytes from every kernel build,
// environment and memory mode.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "layers/unary.h"
#include "unary_test_util.h"

namespace {

using tflite::BuiltinOperator;
using tflite::TensorType;
using unary_test::Buffer;
using unary_test::Instance;

// One row of the operator list that the UnaryTables tests loop over. f is the reference in double
// precision, and the three function pointers are called in the order create, run, destroy, with
// the table pointer handed from one to the next.
struct TableOp {
  const char* name;
  BuiltinOperator code;
  std::function<double(double)> f;
  // create takes the input tensor before the output, while run takes the output first. Both are
  // tensor pointers, so a swap is easy to miss when reading a call.
  int32_t (*create)(kavro_instance*, const kavro_tensor*, const kavro_tensor*, void**, int32_t*);
  int32_t (*run)(kavro_instance*, kavro_tensor*, const kavro_tensor*, void*);
  int32_t (*destroy)(kavro_instance*, void**);
  // Highest rank the operator accepts. RunChecksAndRanks only asks whether it is at least 5, so 4
  // means a rank 5 model must be refused and 6 means it must run.
  int32_t max_rank;
};

// The order of the rows matters: EdgeEntries picks EXP, RSQRT and SQRT by the indices 2, 5 and 7.
// A new row belongs at the end, or those indices have to change with it.
const std::vector<TableOp>& tableOps() {
  static const std::vector<TableOp> ops = {
      {"ABS", BuiltinOperator::ABS, [](double v) { return fabs(v); }, kavroTFLite_absLayerCreate, kavroTFLite_absLayer,
       kavroTFLite_absLayerDestroy, 4},
      {"COS", BuiltinOperator::COS, [](double v) { return cos(v); }, kavroTFLite_cosLayerCreate, kavroTFLite_cosLayer,
       kavroTFLite_cosLayerDestroy, 6},
      {"EXP", BuiltinOperator::EXP, [](double v) { return exp(v); }, kavroTFLite_expLayerCreate, kavroTFLite_expLayer,
       kavroTFLite_expLayerDestroy, 4},
      {"FLOOR", BuiltinOperator::FLOOR, [](double v) { return floor(v); }, kavroTFLite_floorLayerCreate,
       kavroTFLite_floorLayer, kavroTFLite_floorLayerDestroy, 6},
      {"LOGISTIC", BuiltinOperator::LOGISTIC, [](double v) { return 1.0 / (1.0 + exp(-v)); },
       kavroTFLite_logisticLayerCreate, kavroTFLite_logisticLayer, kavroTFLite_logisticLayerDestroy, 4},
      {"RSQRT", BuiltinOperator::RSQRT, [](double v) { return 1.0 / sqrt(v); }, kavroTFLite_rsqrtLayerCreate,
       kavroTFLite_rsqrtLayer, kavroTFLite_rsqrtLayerDestroy, 4},
      {"SIN", BuiltinOperator::SIN, [](double v) { return sin(v); }, kavroTFLite_sinLayerCreate, kavroTFLite_sinLayer,
       kavroTFLite_sinLayerDestroy, 6},
      {"SQRT", BuiltinOperator::SQRT, [](double v) { return sqrt(v); }, kavroTFLite_sqrtLayerCreate,
       kavroTFLite_sqrtLayer, kavroTFLite_sqrtLayerDestroy, 6},
  };
  return ops;
}

// The code a real result should get: clamped to the output's range, nearest.
int32_t idealCode(double y, const kavro_quantize_param& q) {
  // Only a NaN differs from itself. It takes the lower end of the range, the same rule that
  // EdgeEntries checks for the square root of a negative value.
  if (y != y) y = q.min;
  y = fmin(fmax(y, q.min), q.max);
  // With scale 0.05 and zero point -20, a y of 1.0 gives 20 - 20 = code 0. The earlier clamp has
  // already turned an infinity into a finite bound, and the next one keeps the cast inside int8.
  const double c = round(y / q.scale) + static_cast<double>(q.zero_point);
  return static_cast<int32_t>(fmin(fmax(c, -128.0), 127.0));
}

// Runs a table operator's members over all 256 codes.
std::vector<int8_t> runTable(const TableOp& op, Instance* inst, Buffer* in, Buffer* out) {
  // Both buffers must have their quantization set before this call, because create derives the
  // table from it. The input holds the codes in ascending order, so element k of the result
  // belongs to code k - 128. destroy has to set the pointer back to null.
  void* table = nullptr;
  int32_t size = 0;
  EXPECT_EQ(op.create(inst, &in->t, &out->t, &table, &size), 0) << op.name;
  EXPECT_EQ(size, 256) << op.name;
  EXPECT_EQ(op.run(inst, &out->t, &in->t, table), 0) << op.name << " " << inst->detail();
  EXPECT_EQ(op.destroy(inst, &table), 0);
  EXPECT_EQ(table, nullptr);
  return out->get<int8_t>();
}

// Each operator runs under three quantization pairs. Two limits apply together: no code may be
// more than one away from the ideal, and few may differ at all, so a table that is off by one
// throughout still fails.
TEST(UnaryTables, EveryCodeWithinOneOfTheExactResult) {
  struct Quant {
    float in_scale;
    int64_t in_zp;
    float out_scale;
    int64_t out_zp;
  };
  // The output ranges differ on purpose. Codes of the first pair stand for 0 to 5.1, of the second
  // for -6.55 to 6.2, and of the third for 0 to 255/256, so many results saturate at one end or
  // the other.
  const Quant quants[] = {{0.05f, 0, 0.02f, -128}, {0.1f, -20, 0.05f, 3}, {0.03125f, 10, 0.00390625f, -128}};
  for (const TableOp& op : tableOps()) {
    for (const Quant& qp : quants) {
      Instance inst;
      Buffer in({256}, KAVRO_TYPE_INT8, 1), out({256}, KAVRO_TYPE_INT8, 1);
      in.quant(qp.in_scale, qp.in_zp);
      out.quant(qp.out_scale, qp.out_zp);
      in.set(unary_test::allCodes());
      const std::vector<int8_t> got = runTable(op, &inst, &in, &out);
      int32_t off = 0;
      for (int32_t k = 0; k < 256; ++k) {
        // The real input value is formed in float32, as the table does.
        const double v = static_cast<float>((k - 128) - qp.in_zp) * qp.in_scale;
        // For ABS with the first pair, k = 0 is code -128 and v is -6.4. The result 6.4 is clamped
        // to the output's upper end, which is code 127.
        const int32_t want = idealCode(op.f(v), out.q);
        EXPECT_NEAR(got[static_cast<size_t>(k)], want, 1) << op.name << " code " << k - 128;
        // The comparison adds 1 for a code that differs from the ideal and 0 for an exact match.
        off += got[static_cast<size_t>(k)] != want;
      }
      // Only float32 rounding near a half may move a code.
      EXPECT_LE(off, 8) << op.name;
    }
  }
}

TEST(UnaryTables, EdgeEntries) {
  Instance inst;
  Buffer in({256}, KAVRO_TYPE_INT8, 1), out({256}, KAVRO_TYPE_INT8, 1);
  in.quant(0.1f, 0);
  out.quant(0.05f, -20);
  in.set(unary_test::allCodes());
  // Code of the output's lower bound, computed in float32. For a bound of -5.4 this is -5.4 * 20 -
  // 20 = -128.
  const int32_t min_code = static_cast<int32_t>(lroundf(out.q.min * out.q.inverse_scale) + out.q.zero_point);
  const int32_t max_code = static_cast<int32_t>(lroundf(out.q.max * out.q.inverse_scale) + out.q.zero_point);
  // A negative real value has no square root: the NaN clamps to out.min.
  std::vector<int8_t> sqrt_codes = runTable(tableOps()[7], &inst, &in, &out);
  // The input zero point is 0, so indices 0 to 127 are the codes -128 to -1, all of them negative
  // real values.
  for (int32_t k = 0; k < 128; ++k) EXPECT_EQ(sqrt_codes[static_cast<size_t>(k)], min_code) << k;
  // RSQRT of 0 is +infinity: out.max.
  std::vector<int8_t> rsqrt_codes = runTable(tableOps()[5], &inst, &in, &out);
  // Index 128 holds code 0, which is exactly 0.0 under an input zero point of 0.
  EXPECT_EQ(rsqrt_codes[128], max_code);
  // EXP of code 0 is the code of 1.0.
  std::vector<int8_t> exp_codes = runTable(tableOps()[2], &inst, &in, &out);
  // 1.0 / 0.05 is 20, and adding the zero point -20 gives code 0.
  EXPECT_EQ(exp_codes[128], static_cast<int8_t>(lroundf(1.0f * out.q.inverse_scale) + out.q.zero_point));
}

TEST(UnaryTables, FloatPathsAndSignedZeros) {
  Instance inst;
  // The literal 16777217 has no float32 form and is rounded to 16777216. The zeros and infinities
  // of both signs reach the cases where a plain comparison of results is not enough.
  const std::vector<float> x = {-0.0f, 0.0f, -0.5f, 2.25f, -3.75f, 16777217.0f, INFINITY, -INFINITY};
  for (const TableOp& op : tableOps()) {
    Buffer in({8}, KAVRO_TYPE_FLOAT32, 4), out({8}, KAVRO_TYPE_FLOAT32, 4);
    in.set(x);
    // The pointer and the size start with marker values. This shows that create writes null to the
    // table for float32 but leaves the size untouched.
    void* table = reinterpret_cast<void*>(1);
    int32_t size = 7;
    ASSERT_EQ(op.create(&inst, &in.t, &out.t, &table, &size), 0);
    EXPECT_EQ(table, nullptr) << op.name << ": a float32 output has no table";
    EXPECT_EQ(size, 7) << op.name;
    ASSERT_EQ(op.run(&inst, &out.t, &in.t, nullptr), 0) << op.name;
    const std::vector<float> y = out.get<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = op.f(static_cast<double>(x[i]));
      // SQRT of a negative value and SIN of an infinity are NaN, which equals nothing, so the test
      // is that y differs from itself.
      if (want != want) {
        EXPECT_TRUE(y[i] != y[i]) << op.name << " " << x[i];
      } else if (isinf(want)) {
        // Infinities need an exact comparison, since the difference of two equal infinities is NaN
        // and would fail a tolerance check. The sign counts too: RSQRT of -0.0 is -infinity.
        EXPECT_EQ(y[i], static_cast<float>(want)) << op.name << " " << x[i];
      } else {
        // The tolerance is absolute up to 1 and relative above it. For a result of 16777216 it
        // allows a difference of about 33.6.
        EXPECT_NEAR(y[i], want, 2e-6 * fmax(1.0, fabs(want))) << op.name << " " << x[i];
      }
    }
    if (op.code == BuiltinOperator::ABS) {
      // -0.0 and 0.0 compare equal, so only the sign bit shows that ABS cleared the sign and that
      // FLOOR below kept it.
      EXPECT_FALSE(signbit(y[0]));
    }
    if (op.code == BuiltinOperator::FLOOR) {
      EXPECT_TRUE(signbit(y[0]));
      // -0.5 must go down to -1, where truncation would give 0.
      EXPECT_EQ(y[2], -1.0f);
    }
  }
}

// The run calls here pass a null table and expect an error code, and the detail text is read after
// each one to tell which check refused the tensors.
TEST(UnaryTables, RunChecksAndRanks) {
  for (const TableOp& op : tableOps()) {
    Instance inst;
    Buffer i8({4}, KAVRO_TYPE_INT8, 1), f32({4}, KAVRO_TYPE_FLOAT32, 4), i32({4}, KAVRO_TYPE_INT32, 4),
        i32o({4}, KAVRO_TYPE_INT32, 4);
    i8.quant(0.1f, 0);
    EXPECT_EQ(op.run(&inst, &f32.t, &i8.t, nullptr), -5);
    EXPECT_EQ(inst.detail(), "DataType missmatch.");
    // Both ends are INT32, so the check for matching types passes and the one for supported types
    // has to refuse them.
    EXPECT_EQ(op.run(&inst, &i32o.t, &i32.t, nullptr), -5);
    EXPECT_EQ(inst.detail(), "Unexpected DataType.");
    kavro_quantize_param two[2] = {cnn_test::quant(0.1f, 0), cnn_test::quant(0.1f, 0)};
    Buffer multi({4}, KAVRO_TYPE_INT8, 1);
    // The tensor now points into the local array two. That array is declared before multi, so it
    // outlives the tensor that refers to it.
    multi.t.quantization = two;
    multi.t.quantization_count = 2;
    EXPECT_EQ(op.run(&inst, &i8.t, &multi.t, nullptr), -5);
    EXPECT_EQ(inst.detail(), "Unsupport multiple quantize parameter.");
    // An int8 table needs the quantization of both ends.
    Buffer bare_in({4}, KAVRO_TYPE_INT8, 1), bare_out({4}, KAVRO_TYPE_INT8, 1);
    void* table = nullptr;
    int32_t size = 0;
    // quant() was not called on either buffer. create must return -6 and leave the table pointer
    // null.
    EXPECT_EQ(op.create(&inst, &bare_in.t, &bare_out.t, &table, &size), -6) << op.name;
    EXPECT_EQ(table, nullptr);
    // Ranks, through a model: ABS, EXP, LOGISTIC and RSQRT stop at 4.
    const std::vector<int32_t> rank5 = {1, 2, 1, 2, 2};
    // The shape 1x2x1x2x2 holds 8 elements, matching the 8 input floats. The value 0.25 lies in
    // the domain of each operator, so only the rank can make a run fail.
    TestModel m = unary_test::singleOperator(op.code, {cnn_test::tensor(rank5, TensorType::FLOAT32, "x"),
                                                       cnn_test::tensor(rank5, TensorType::FLOAT32, "y")});
    const cnn_test::ModelResult r = cnn_test::runModel(m, {unary_test::bytesOf(std::vector<float>(8, 0.25f))});
    if (op.max_rank >= 5) {
      EXPECT_EQ(r.status, 0) << op.name << " " << r.text;
    } else {
      EXPECT_EQ(r.status, -5) << op.name;
      // The name field is part of the expected text, so it must be spelled as the engine reports
      // the operator.
      EXPECT_EQ(r.text, std::string("Unexpected tensor dim. (idx.0 operator.") + op.name + ")");
    }
  }
}

// Every table operator through the engine: the same int8 bytes from every
// kernel build, both environments and both memory modes; a rank-0 tensor is
// one element.
TEST(UnaryTables, SameBytesInEveryConfiguration) {
  for (const TableOp& op : tableOps()) {
    TestModel m = unary_test::singleOperator(
        op.code, {cnn_test::quantized({2, 8, 16}, 0.04f, 5, "x"), cnn_test::quantized({2, 8, 16}, 0.03f, -7, "y")});
    const std::vector<uint8_t> input = unary_test::bytesOf(unary_test::allCodes());
    const cnn_test::ModelResult base = cnn_test::runModel(m, {input});
    ASSERT_EQ(base.status, 0) << op.name << " " << base.text;
    // Each mask after the first keeps the bits of the one before and adds one. With two
    // environments and two memory modes this makes 28 runs per operator, all compared with the run
    // under default options.
    for (uint32_t features : {0x0u, 0x2u, 0x6u, 0xeu, 0x1eu, 0x3eu, 0x7eu}) {
      for (int32_t env : {0, 3}) {
        for (int32_t mode : {0, 1}) {
          cnn_test::Options o;
          o.cpu_features = features;
          o.environment = env;
          o.memory_mode = mode;
          const cnn_test::ModelResult r = cnn_test::runModel(m, {input}, o, 2);
          ASSERT_EQ(r.status, 0) << op.name;
          EXPECT_EQ(r.bytes, base.bytes) << op.name << " features " << features << " env " << env;
        }
      }
    }
    // An empty shape is a rank 0 tensor: one float goes in and one comes out. 0.5 is valid input
    // for each operator.
    TestModel scalar = unary_test::singleOperator(
        op.code, {cnn_test::tensor({}, TensorType::FLOAT32, "x"), cnn_test::tensor({}, TensorType::FLOAT32, "y")});
    const cnn_test::ModelResult s = cnn_test::runModel(scalar, {unary_test::bytesOf(std::vector<float>{0.5f})});
    ASSERT_EQ(s.status, 0) << op.name << " " << s.text;
    EXPECT_NEAR(s.as<float>()[0], op.f(0.5), 1e-6) << op.name;
  }
}

// ---- RELU, LEAKY_RELU, GELU, SiLU ---------------------------------------------------

TEST(Activations, ReluFloatAndInt8) {
  Instance inst;
  Buffer in({4}, KAVRO_TYPE_FLOAT32, 4), out({4}, KAVRO_TYPE_FLOAT32, 4);
  // One value for each case: a negative zero, a negative number, a NaN that must pass through, and
  // a positive number that stays as it is.
  in.set<float>({-0.0f, -1.0f, NAN, 3.5f});
  ASSERT_EQ(kavroTFLite_reluLayer(&inst, &out.t, &in.t), 0);
  const std::vector<float> y = out.get<float>();
  EXPECT_TRUE(signbit(y[0]));  // -0.0 passes unchanged
  EXPECT_FALSE(signbit(y[1]));
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_TRUE(y[2] != y[2]);
  EXPECT_EQ(y[3], 3.5f);
  // Equal quantization: max(code, zero point).
  Buffer qi({256}, KAVRO_TYPE_INT8, 1), qo({256}, KAVRO_TYPE_INT8, 1);
  // Input and output share scale and zero point, so code -9 is 0.0 on both sides and no rescaling
  // is needed. Code -128 must become -9, and code 72 stays 72.
  qi.quant(0.05f, -9);
  qo.quant(0.05f, -9);
  qi.set(unary_test::allCodes());
  ASSERT_EQ(kavroTFLite_reluLayer(&inst, &qo.t, &qi.t), 0);
  const std::vector<int8_t> codes = qo.get<int8_t>();
  for (int32_t k = 0; k < 256; ++k) EXPECT_EQ(codes[static_cast<size_t>(k)], std::max(k - 128, -9)) << k;
}

// The first model sets no operator options and is expected to act as alpha 0. The negative input
// is still multiplied, so -2.0 * 0 gives -0.0, where RELU gives +0.0.
TEST(Activations, LeakyReluAlphaZeroKeepsTheSign) {
  TestModel m = unary_test::singleOperator(BuiltinOperator::LEAKY_RELU,
                                           {cnn_test::tensor({3}, TensorType::FLOAT32, "x"),
                                            cnn_test::tensor({3}, TensorType::FLOAT32, "y")});
  const cnn_test::ModelResult r = cnn_test::runModel(m, {unary_test::bytesOf(std::vector<float>{-2.0f, 0.0f, 5.0f})});
  ASSERT_EQ(r.status, 0) << r.text;
  const std::vector<float> y = r.as<float>();
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_TRUE(signbit(y[0]));
  EXPECT_EQ(y[2], 5.0f);
  // alpha 0.25 in int8 against the exact result, within one code.
  TestModel q = unary_test::singleOperator(
      BuiltinOperator::LEAKY_RELU, {cnn_test::quantized({256}, 0.02f, 3, "x"), cnn_test::quantized({256}, 0.015f, 40, "y")});
  // The type tag and the builder below go together: the tag tells a reader of the model which
  // table the untyped union offset points to.
  q.operators[0].options_type = tflite::BuiltinOptions::LeakyReluOptions;
  q.operators[0].options = [](flatbuffers::FlatBufferBuilder& fbb) {
    return tflite::CreateLeakyReluOptions(fbb, 0.25f).Union();
  };
  const cnn_test::ModelResult rq = cnn_test::runModel(q, {unary_test::bytesOf(unary_test::allCodes())});
  ASSERT_EQ(rq.status, 0) << rq.text;
  const kavro_quantize_param oq = cnn_test::quant(0.015f, 40);
  for (int32_t k = 0; k < 256; ++k) {
    // For k = 0, v is -131 * 0.02 = -2.62. A quarter of that is -0.655, which is -43.67 output
    // steps, so the ideal code is -44 + 40 = -4.
    const double v = (k - 128 - 3) * 0.02;
    EXPECT_NEAR(static_cast<int8_t>(rq.bytes[static_cast<size_t>(k)]), idealCode(v < 0 ? v * 0.25 : v, oq), 1) << k;
  }
}

// Builds and runs the int8 GELU table in the given environment and returns the output for all 256
// codes in ascending order. The options are serialized as a flatbuffer first, because the layer
// functions take a GeluOptions table and not a plain flag.
std::vector<int8_t> geluTable(int32_t env, bool approximate) {
  Instance inst(env);
  Buffer in({256}, KAVRO_TYPE_INT8, 1), out({256}, KAVRO_TYPE_INT8, 1);
  in.quant(0.04f, 0);
  out.quant(0.025f, -100);
  in.set(unary_test::allCodes());
  std::vector<uint8_t> options_buf;
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(tflite::CreateGeluOptions(fbb, approximate));
  options_buf.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  // The pointer refers to bytes inside options_buf, so that vector must stay alive and unchanged
  // until the last call that uses the options.
  const tflite::GeluOptions* o = flatbuffers::GetRoot<tflite::GeluOptions>(options_buf.data());
  void* table = nullptr;
  int32_t size = 0;
  EXPECT_EQ(kavroTFLite_geluLayerCreate(&inst, o, &in.t, &out.t, &table, &size), 0);
  EXPECT_EQ(kavroTFLite_geluLayer(&inst, o, &out.t, &in.t, table), 0);
  kavroTFLite_geluLayerDestroy(&inst, &table);
  return out.get<int8_t>();
}

// Both GELU formulas are checked in environments 0 and 3 against a double-precision value. The
// exact form uses erfc, which keeps its precision for large negative v, where 1 + erf would
// cancel.
TEST(Activations, GeluTablesPerEnvironment) {
  const kavro_quantize_param oq = cnn_test::quant(0.025f, -100);
  for (bool approximate : {false, true}) {
    const std::vector<int8_t> t0 = geluTable(0, approximate), t3 = geluTable(3, approximate);
    for (int32_t k = 0; k < 256; ++k) {
      const double v = (k - 128) * 0.04;
      const double g = approximate ? 0.5 * v * (1 + tanh(0.7978845608 * (v + 0.044715 * v * v * v)))
                                   : 0.5 * v * erfc(-v / sqrt(2.0));
      EXPECT_NEAR(t0[static_cast<size_t>(k)], idealCode(g, oq), 1) << k;
      EXPECT_NEAR(t3[static_cast<size_t>(k)], idealCode(g, oq), 1) << k;
    }
    // The approximate form must give identical tables in both environments. For the exact form,
    // each table only has to stay within one code of the ideal, so the two may differ.
    if (approximate) {
      EXPECT_EQ(t0, t3);
    }
  }
}

TEST(Activations, SiluMultiplierOfTheMmalibEnvironment) {
  int64_t M = 0;
  int32_t sh = 0;
  kavroTFLite_siluMmaMultiplier(0.01, &M, &sh);
  // 0.01 * 2^21 is 20971.52, which rounds to 20972 and fits in 15 bits. One more shift would give
  // about 41943, above the limit of 32767.
  EXPECT_EQ(sh, 21);
  EXPECT_EQ(M, 20972);
  // A ratio too large for 15 bits stops at shift 1 instead of looping on.
  kavroTFLite_siluMmaMultiplier(1.0e6, &M, &sh);
  EXPECT_EQ(sh, 1);
}

// A resized input re-infers the shapes and rebuilds the tables at the next
// allocation: every element of the larger tensor goes through the table.
TEST(UnaryTables, AfterAResize) {
  TestModel m = unary_test::singleOperator(
      BuiltinOperator::LOGISTIC, {cnn_test::quantized({1, 256}, 0.05f, 0, "x"), cnn_test::quantized({1, 256}, 1.0f / 256, -128, "y")});
  const std::vector<uint8_t> bytes = buildTestModel(m);
  kavro_instance* inst = nullptr;
  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0);
  const int32_t shape[2] = {3, 256};
  // The resize comes after a first allocation, so tables and buffers for one row already exist.
  // The second allocation must replace them before the tensor buffers are requested.
  ASSERT_EQ(kavroTFLiteResizeInputTensor(inst, 0, shape, 2), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << cnn_test::errorText(inst);
  int32_t in = -1, out = -1;
  kavroTFLiteGetInputTensorIndex(inst, &in, 0);
  kavroTFLiteGetOutputTensorIndex(inst, &out, 0);
  void* x = nullptr;
  ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &x, in), 0);
  // Each of the three rows gets the codes -128 to 127, so a table applied only to the original 256
  // elements would show up as errors from element 256 on.
  for (int32_t i = 0; i < 3 * 256; ++i) static_cast<int8_t*>(x)[i] = static_cast<int8_t>((i % 256) - 128);
  ASSERT_EQ(kavroTFLitePredict(inst), 0) << cnn_test::errorText(inst);
  int32_t out_shape[6] = {};
  kavroTFLiteGetTensorShape(inst, out_shape, out);
  EXPECT_EQ(out_shape[0], 3);
  void* y = nullptr;
  ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &y, out), 0);
  const kavro_quantize_param oq = cnn_test::quant(1.0f / 256, -128);
  // For i = 128 the input code is 0 and v is 0. The logistic result 0.5 is 128 steps of 1/256, so
  // the ideal code is 128 - 128 = 0.
  for (int32_t i = 0; i < 3 * 256; ++i) {
    const double v = ((i % 256) - 128) * 0.05;
    EXPECT_NEAR(static_cast<int8_t*>(y)[i], idealCode(1.0 / (1.0 + exp(-v)), oq), 1) << i;
  }
  kavroTFLiteDestroy(inst);
}

}  // namespace
