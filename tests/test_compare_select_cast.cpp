// Comparisons, SELECT / SELECT_V2, CAST, DIV, POW and PRELU: their members
// called directly on the worked cases, the refusals with their texts, the
// int8 forms at every pool size, and a few models through the engine.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "core/kavro_tflite_thread.h"
#include "layers/compare_select_cast.h"
#include "layers/div_pow_prelu.h"
#include "unary_test_util.h"

namespace {

using tflite::BuiltinOperator;
using tflite::TensorType;
using unary_test::Buffer;
using unary_test::Instance;

// Checks the comparison, SELECT, CAST, DIV, POW and PRELU layers against values worked by hand.
// The builders pack a shape, type, values and quantization into a Buffer; a test passes its
// tensors with an Instance to a layer, then reads back the status, the detail text and the output.
// The UpdateTensor functions do the shape inference and the layer functions the arithmetic, so a
// test that calls a layer alone must build the output with the right shape itself. Statuses and
// texts are matched exactly, so rewording a message breaks tests here.
Buffer f32(std::vector<int32_t> shape, std::vector<float> v) {
  Buffer b(std::move(shape), KAVRO_TYPE_FLOAT32, 4);
  b.set(v);
  return b;
}
Buffer i64(std::vector<int32_t> shape, std::vector<int64_t> v) {
  Buffer b(std::move(shape), KAVRO_TYPE_INT64, 8);
  b.set(v);
  return b;
}
Buffer i8(std::vector<int32_t> shape, std::vector<int8_t> v, float scale, int64_t zp) {
  Buffer b(std::move(shape), KAVRO_TYPE_INT8, 1);
  if (!v.empty()) b.set(v);  // empty: zeros of the shape
  b.quant(scale, zp);
  return b;
}
// Takes raw bytes and not bools, so that a test can store 2, a true value other than 1.
Buffer boolean(std::vector<int32_t> shape, std::vector<uint8_t> v) {
  Buffer b(std::move(shape), KAVRO_TYPE_BOOL, 1);
  b.set(v);
  return b;
}

// ---- Comparisons ----------------------------------------------------------------------

typedef int32_t (*Compare)(kavro_instance*, kavro_tensor*, const kavro_tensor*, const kavro_tensor*);

std::vector<uint8_t> compare(Compare f, Buffer& a, Buffer& b, std::vector<int32_t> out_shape) {
  Instance inst;
  Buffer out(std::move(out_shape), KAVRO_TYPE_BOOL, 1);
  // Runs the shape inference of less whatever f is, so the helper relies on the comparisons
  // sharing one broadcast rule.
  EXPECT_EQ(kavroTFLite_lessLayerUpdateTensor(&inst, &out.t, &a.t, &b.t), 0);
  EXPECT_EQ(f(&inst, &out.t, &a.t, &b.t), 0) << inst.detail();
  return out.get<uint8_t>();
}

TEST(Comparisons, BroadcastNanSignedAndQuantized) {
  // The row b is repeated for both rows of a: 4, 5, 6 against 2, 2, 7 gives 1, 1, 0 for greater.
  Buffer a = f32({2, 3}, {1, 2, 3, 4, 5, 6}), b = f32({3}, {2, 2, 7});
  EXPECT_EQ(compare(kavroTFLite_greaterLayer, a, b, {2, 3}), (std::vector<uint8_t>{0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(compare(kavroTFLite_lessLayer, a, b, {2, 3}), (std::vector<uint8_t>{1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(compare(kavroTFLite_equalLayer, a, b, {2, 3}), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));
  // NaN is unordered and not even equal to itself, so all three comparisons give 0 for each pair,
  // the pair of two NaNs included.
  Buffer n0 = f32({3}, {1.0f, NAN, NAN}), n1 = f32({3}, {NAN, 1.0f, NAN});
  for (Compare f : {kavroTFLite_greaterLayer, kavroTFLite_lessLayer, kavroTFLite_equalLayer})
    EXPECT_EQ(compare(f, n0, n1, {3}), (std::vector<uint8_t>{0, 0, 0}));
  // An unsigned comparison would flip both results, because -1 and INT64_MIN would then count as
  // large values.
  Buffer s0 = i64({2}, {-1, INT64_MAX}), s1 = i64({2}, {0, INT64_MIN});
  EXPECT_EQ(compare(kavroTFLite_lessLayer, s0, s1, {2}), (std::vector<uint8_t>{1, 0}));
  // Code 6 at (0.5, 2) and code 2 at (1.0, 0) are both 2.0.
  Buffer q0 = i8({2}, {6, 7}, 0.5f, 2), q1 = i8({2}, {2, 2}, 1.0f, 0);
  EXPECT_EQ(compare(kavroTFLite_equalLayer, q0, q1, {2}), (std::vector<uint8_t>{1, 0}));
  // The second pair is (7 - 2) * 0.5 = 2.5 against 2.0, so it is greater although the two codes
  // alone would not show by how much.
  EXPECT_EQ(compare(kavroTFLite_greaterLayer, q0, q1, {2}), (std::vector<uint8_t>{0, 1}));
}

TEST(Comparisons, Refusals) {
  Instance inst;
  // The shape of far could broadcast with [2, 3] by the usual right-aligned rule, so it is the
  // rank of 5 that is refused.
  Buffer a = f32({2, 3}, std::vector<float>(6)), far = f32({2, 3, 1, 1, 1}, std::vector<float>(6));
  Buffer out({2, 3}, KAVRO_TYPE_BOOL, 1);
  EXPECT_EQ(kavroTFLite_equalLayerUpdateTensor(&inst, &out.t, &a.t, &far.t), -5);
  EXPECT_EQ(inst.detail(), "Unexpected tensor dim.");
  // Aligned from the right, 3 matches 3, but 4 against 2 is neither equal nor 1. This has its own
  // status, -4, unlike the rank refusal.
  Buffer mismatch = f32({4, 3}, std::vector<float>(12));
  EXPECT_EQ(kavroTFLite_equalLayerUpdateTensor(&inst, &out.t, &a.t, &mismatch.t), -4);
  Buffer ia({2}, KAVRO_TYPE_INT32, 4), ib({2}, KAVRO_TYPE_INT32, 4), ob({2}, KAVRO_TYPE_BOOL, 1);
  EXPECT_EQ(kavroTFLite_greaterLayer(&inst, &ob.t, &ia.t, &ib.t), -5);
  EXPECT_EQ(inst.detail(), "Unexpected DataType.");
  Buffer fa = f32({2}, {1, 2}), fo({2}, KAVRO_TYPE_FLOAT32, 4);
  EXPECT_EQ(kavroTFLite_greaterLayer(&inst, &fo.t, &fa.t, &fa.t), -5);
  EXPECT_EQ(inst.detail(), "Unexpected DataType(bool - output).");
  EXPECT_EQ(kavroTFLite_lessLayer(&inst, &ob.t, &fa.t, &ia.t), -5);
  EXPECT_EQ(inst.detail(), "DataType missmatch.");
  // No quantization is set on bare, so its codes have no real value to compare. The status is -6,
  // distinct from the -5 of the type refusals.
  Buffer bare({2}, KAVRO_TYPE_INT8, 1), q = i8({2}, {0, 0}, 1.0f, 0);
  EXPECT_EQ(kavroTFLite_lessLayer(&inst, &ob.t, &bare.t, &q.t), -6);
  EXPECT_EQ(ob.get<uint8_t>(), (std::vector<uint8_t>{0, 0})) << "a refusal leaves the output untouched";
}

// ---- SELECT ---------------------------------------------------------------------------

std::vector<float> select(bool v2, Buffer& cond, Buffer& x, Buffer& y, std::vector<int32_t> shape, int32_t* status,
                          std::string* text) {
  Instance inst;
  Buffer out(shape, x.t.type, 4);
  *status = v2 ? kavroTFLite_selectV2LayerUpdateTensor(&inst, &out.t, &cond.t, &x.t, &y.t)
               : kavroTFLite_selectLayerUpdateTensor(&inst, &out.t, &cond.t, &x.t, &y.t);
  // The layer runs only on shapes that inference accepted, so status keeps the first failure.
  // After a refusal the returned values mean nothing and the callers ignore them.
  if (*status == 0) *status = kavroTFLite_selectLayer(&inst, &out.t, &cond.t, &x.t, &y.t);
  *text = inst.detail();
  return out.get<float>();
}

TEST(Select, ShapesAndRuns) {
  int32_t s = 0;
  std::string text;
  Buffer x = f32({2, 3}, {1, 2, 3, 4, 5, 6}), y = f32({2, 3}, {-1, -2, -3, -4, -5, -6});
  // The 2 must select x just as a 1 does: the condition is tested against zero, not compared with
  // 1.
  Buffer c6 = boolean({2, 3}, {1, 0, 2, 0, 1, 0});
  EXPECT_EQ(select(false, c6, x, y, {2, 3}, &s, &text), (std::vector<float>{1, -2, 3, -4, 5, -6}));
  EXPECT_EQ(s, 0);
  // Three conditions match the last axis and are reused for every row, so only the middle column
  // comes from x.
  Buffer c3 = boolean({3}, {0, 1, 0});
  EXPECT_EQ(select(false, c3, x, y, {2, 3}, &s, &text), (std::vector<float>{-1, 2, -3, -4, 5, -6}));
  // Two conditions match the first axis of [2, 3] but not the last, and SELECT refuses that shape.
  Buffer c2 = boolean({2}, {1, 0});
  select(false, c2, x, y, {2, 3}, &s, &text);
  EXPECT_EQ(s, -5);
  EXPECT_EQ(text, "select shape mismatch.");
  // SELECT_V2: cond [2, 1], x [1, 3], a scalar y.
  Buffer cv = boolean({2, 1}, {0, 1}), xv = f32({1, 3}, {7, 8, 9}), ys = f32({}, {0.5f});
  // The condition picks whole rows here: row 0 is false and repeats the scalar y, row 1 is true
  // and takes the single row of x.
  EXPECT_EQ(select(true, cv, xv, ys, {2, 3}, &s, &text), (std::vector<float>{0.5f, 0.5f, 0.5f, 7, 8, 9}));
  EXPECT_EQ(s, 0);
  // A first extent of 0 is neither 1 nor equal to the 2 of the other operands, so it cannot
  // broadcast.
  Buffer xe = f32({0, 3}, {});
  select(true, c6, xe, y, {2, 3}, &s, &text);
  EXPECT_EQ(s, -5);
  EXPECT_EQ(text, "select v2 shape mismatch.");
  // Six axes whose broadcast pattern changes at every axis need six runs.
  Buffer ca = boolean({2, 1, 2, 1, 2, 1}, std::vector<uint8_t>(8, 1)), xa = f32({1, 2, 1, 2, 1, 2}, std::vector<float>(8)),
         ya = f32({2, 2, 2, 2, 2, 2}, std::vector<float>(64));
  select(true, ca, xa, ya, {2, 2, 2, 2, 2, 2}, &s, &text);
  EXPECT_EQ(s, -5);
  EXPECT_EQ(text, "select v2 shape mismatch.");
}

TEST(Select, TypesAndQuantization) {
  Instance inst;
  Buffer x = i8({3}, {1, 2, 3}, 0.5f, 0), y = i8({3}, {-1, -2, -3}, 0.5f, 0), out = i8({3}, {0, 0, 0}, 0.5f, 0);
  Buffer cond = boolean({3}, {1, 0, 1}), fcond = f32({3}, {1, 0, 1});
  // Shape inference is skipped in this test; the output is built with the result's shape, type and
  // scale up front.
  ASSERT_EQ(kavroTFLite_selectLayer(&inst, &out.t, &cond.t, &x.t, &y.t), 0);
  EXPECT_EQ(out.get<int8_t>(), (std::vector<int8_t>{1, -2, 3}));
  EXPECT_EQ(kavroTFLite_selectLayer(&inst, &out.t, &fcond.t, &x.t, &y.t), -5);
  EXPECT_EQ(inst.detail(), "Unexpected DataType(bool - input0).");
  // Codes of another scale would change their meaning when copied.
  Buffer y2 = i8({3}, {-1, -2, -3}, 0.25f, 0);
  EXPECT_EQ(kavroTFLite_selectLayer(&inst, &out.t, &cond.t, &x.t, &y2.t), -5);
  EXPECT_EQ(inst.detail(), "Invalid quantize parameter.");
  Buffer yf = f32({3}, {0, 0, 0});
  EXPECT_EQ(kavroTFLite_selectLayer(&inst, &out.t, &cond.t, &x.t, &yf.t), -5);
  EXPECT_EQ(inst.detail(), "DataType missmatch.");
  // The condition is valid here; it is the boolean x and y that the layer refuses.
  Buffer b0 = boolean({3}, {1, 0, 1}), b1 = boolean({3}, {0, 0, 0}), bo = boolean({3}, {0, 0, 0});
  EXPECT_EQ(kavroTFLite_selectLayer(&inst, &bo.t, &cond.t, &b0.t, &b1.t), -5);
  EXPECT_EQ(inst.detail(), "Unexpected DataType.");
  Buffer l0 = i64({3}, {INT64_MIN, 1, 2}), l1 = i64({3}, {5, 6, 7}), lo = i64({3}, {0, 0, 0});
  ASSERT_EQ(kavroTFLite_selectLayer(&inst, &lo.t, &cond.t, &l0.t, &l1.t), 0);
  EXPECT_EQ(lo.get<int64_t>(), (std::vector<int64_t>{INT64_MIN, 6, 2}));
}

// ---- CAST -----------------------------------------------------------------------------

TEST(Cast, EveryPairAndTheEdges) {
  Instance inst;
  // 3.0e9 is too large for int32 but fits int64, while 1.0e19 exceeds INT64_MAX, about 9.22e18, so
  // the two outputs differ on the former only.
  const std::vector<float> f = {2.7f, -2.7f, NAN, INFINITY, -INFINITY, 3.0e9f, -2147483648.0f, 1.0e19f};
  Buffer in = f32({8}, f), o32({8}, KAVRO_TYPE_INT32, 4), o64({8}, KAVRO_TYPE_INT64, 8);
  ASSERT_EQ(kavroTFLite_castLayer(&inst, &o32.t, &in.t, nullptr), 0);
  // Fractions are cut toward zero. A value that int32 cannot hold becomes INT32_MIN and is not
  // clamped, so even +infinity and 3.0e9 give the lowest value; -2147483648 arrives there exactly.
  EXPECT_EQ(o32.get<int32_t>(), (std::vector<int32_t>{2, -2, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                                                      INT32_MIN}));
  ASSERT_EQ(kavroTFLite_castLayer(&inst, &o64.t, &in.t, nullptr), 0);
  EXPECT_EQ(o64.get<int64_t>(), (std::vector<int64_t>{2, -2, INT64_MIN, INT64_MIN, INT64_MIN, 3000000000LL,
                                                      -2147483648LL, INT64_MIN}));
  Buffer i32({3}, KAVRO_TYPE_INT32, 4), of({3}, KAVRO_TYPE_FLOAT32, 4), ol({3}, KAVRO_TYPE_INT64, 8);
  // 16777217 is 2^24 + 1, the first positive integer a float cannot hold. It rounds to 16777216 in
  // the float output, while the int64 output below keeps it exactly.
  i32.set<int32_t>({16777217, -1, INT32_MIN});
  ASSERT_EQ(kavroTFLite_castLayer(&inst, &of.t, &i32.t, nullptr), 0);
  EXPECT_EQ(of.get<float>(), (std::vector<float>{16777216.0f, -1.0f, -2147483648.0f}));
  ASSERT_EQ(kavroTFLite_castLayer(&inst, &ol.t, &i32.t, nullptr), 0);
  EXPECT_EQ(ol.get<int64_t>(), (std::vector<int64_t>{16777217, -1, INT32_MIN}));
  // The stored 2 must become 1.0: a bool is cast by its truth, not by its byte value.
  Buffer b = boolean({3}, {0, 1, 2});
  ASSERT_EQ(kavroTFLite_castLayer(&inst, &of.t, &b.t, nullptr), 0);
  EXPECT_EQ(of.get<float>(), (std::vector<float>{0.0f, 1.0f, 1.0f}));
  // Refused pairs leave the output untouched.
  Buffer same = f32({3}, {1, 2, 3}), q = i8({3}, {1, 2, 3}, 1.0f, 0);
  // A cast from float to float is refused and not treated as a copy. The output therefore still
  // holds the result of the bool cast when it is checked below.
  EXPECT_EQ(kavroTFLite_castLayer(&inst, &of.t, &same.t, nullptr), -5);
  EXPECT_EQ(inst.detail(), "Unexpected DataType.");
  EXPECT_EQ(kavroTFLite_castLayer(&inst, &of.t, &q.t, nullptr), -5);
  EXPECT_EQ(of.get<float>(), (std::vector<float>{0.0f, 1.0f, 1.0f}));
  // A rank-0 tensor is one element; any rank up to 6 passes shape inference.
  Buffer s = f32({}, {-7.9f}), so({}, KAVRO_TYPE_INT32, 4);
  ASSERT_EQ(kavroTFLite_castLayer(&inst, &so.t, &s.t, nullptr), 0);
  // Truncation gives -7; rounding down or to nearest would give -8.
  EXPECT_EQ(so.get<int32_t>(), std::vector<int32_t>{-7});
  // The output starts with shape [1], so the rank of 6 read afterwards must come from shape
  // inference.
  Buffer r6 = f32({1, 1, 1, 1, 1, 2}, {1, 2}), r6o({1}, KAVRO_TYPE_INT32, 4);
  ASSERT_EQ(kavroTFLite_castLayerUpdateTensor(&inst, &r6o.t, &r6.t), 0);
  EXPECT_EQ(r6o.t.rank, 6);
}

// ---- DIV ------------------------------------------------------------------------------

tflite::ActivationFunctionType kActs[] = {tflite::ActivationFunctionType::NONE,
                                          tflite::ActivationFunctionType::RELU6,
                                          tflite::ActivationFunctionType::TANH};

TEST(Div, IeeeDivisionActivationsAndRefusals) {
  Instance inst;
  std::vector<uint8_t> buf;
  // The returned pointer points into buf, which lives outside the lambda for that reason. The next
  // call overwrites buf, so an options pointer must be used before another one is requested.
  auto options = [&buf](tflite::ActivationFunctionType a) {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(tflite::CreateDivOptions(fbb, a));
    buf.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    return flatbuffers::GetRoot<tflite::DivOptions>(buf.data());
  };
  // The four quotients are 1/0, 0/0, -1/0 and 7/2, giving +infinity, NaN, -infinity and 3.5.
  Buffer a = f32({4}, {1.0f, 0.0f, -1.0f, 7.0f}), b = f32({4}, {0.0f, 0.0f, 0.0f, 2.0f}), out({4}, KAVRO_TYPE_FLOAT32, 4);
  ASSERT_EQ(kavroTFLite_divLayer(&inst, options(kActs[0]), &out.t, &a.t, &b.t), 0);
  std::vector<float> y = out.get<float>();
  EXPECT_EQ(y[0], INFINITY);
  // NaN is the one value that differs from itself; an equality check against NAN would fail even
  // for a correct result.
  EXPECT_TRUE(y[1] != y[1]);
  EXPECT_EQ(y[2], -INFINITY);
  EXPECT_EQ(y[3], 3.5f);
  // RELU6 limits the result to 0 through 6, so +infinity becomes 6 and -infinity becomes 0. The
  // NaN element is not checked here.
  ASSERT_EQ(kavroTFLite_divLayer(&inst, options(kActs[1]), &out.t, &a.t, &b.t), 0);
  y = out.get<float>();
  EXPECT_EQ(y[0], 6.0f);
  EXPECT_EQ(y[2], 0.0f);
  // An activation that is not served gives -7, apart from the -5 of the type refusals.
  EXPECT_EQ(kavroTFLite_divLayer(&inst, options(kActs[2]), &out.t, &a.t, &b.t), -7);
  // Integer division is not served at all, so no integer divisor of 0 is
  // ever divided by.
  Buffer ia({2}, KAVRO_TYPE_INT32, 4), ib({2}, KAVRO_TYPE_INT32, 4), io({2}, KAVRO_TYPE_INT32, 4);
  // The options are null here, so the type refusal must not depend on them.
  EXPECT_EQ(kavroTFLite_divLayer(&inst, nullptr, &io.t, &ia.t, &ib.t), -5);
  EXPECT_EQ(inst.detail(), "Unexpected DataType.");
  Buffer qa = i8({2}, {1, 1}, 1.0f, 0), qb = i8({2}, {0, 0}, 1.0f, 0), qo = i8({2}, {0, 0}, 1.0f, 0);
  EXPECT_EQ(kavroTFLite_divLayer(&inst, nullptr, &qo.t, &qa.t, &qb.t), -5);
  EXPECT_EQ(inst.detail(), "Unexpected DataType.");
}

// ---- POW ------------------------------------------------------------------------------

struct CountingCopy {
  int32_t calls = 0;
  // Static, to fit the plain function pointer in the instance. The instance's user_data comes back
  // as user, so it must point to a CountingCopy.
  static void* copy(void* dst, const void* src, size_t n, void* user) {
    ++static_cast<CountingCopy*>(user)->calls;
    return memcpy(dst, src, n);
  }
};

TEST(Pow, FloatAndInt8Table) {
  Instance inst;
  Buffer base = f32({2, 3}, {1, 2, 3, -4, -8, 0.5f}), two = f32({}, {2.0f}), out({2, 3}, KAVRO_TYPE_FLOAT32, 4);
  ASSERT_EQ(kavroTFLite_powLayerUpdateTensor(&inst, &out.t, &base.t, &two.t), 0);
  ASSERT_EQ(kavroTFLite_powLayer(&inst, &out.t, &base.t, &two.t, nullptr), 0);
  EXPECT_EQ(out.get<float>(), (std::vector<float>{1, 4, 9, 16, 64, 0.25f}));
  // An exponent of one third is no integer, so the power of a negative base is NaN: element 4,
  // with base -8, does not become -2.
  Buffer cube = f32({}, {1.0f / 3.0f});
  ASSERT_EQ(kavroTFLite_powLayer(&inst, &out.t, &base.t, &cube.t, nullptr), 0);
  EXPECT_TRUE(out.get<float>()[4] != out.get<float>()[4]);
  // int8, every scale 1 and zero point 0.
  Buffer b = i8({5}, {3, 2, -2, 0, 0}, 1.0f, 0), e = i8({5}, {2, 7, 3, -1, 0}, 1.0f, 0), o = i8({5}, {}, 1.0f, 0);
  void* table = nullptr;
  int32_t size = 0;
  ASSERT_EQ(kavroTFLite_powLayerCreate(&inst, &b.t, &e.t, &o.t, &table, &size, 0), 0);
  // One byte for each pair of base and exponent codes: 256 * 256 = 65,536.
  EXPECT_EQ(size, 65536);
  // 3^2 is 9 and (-2)^3 is -8, but 2^7 is 128, one above the int8 range, and saturates to 127.
  ASSERT_EQ(kavroTFLite_powLayer(&inst, &o.t, &b.t, &e.t, table), 0);
  // 0^-1 is +infinity: the top of the range; 0^0 is 1.
  EXPECT_EQ(o.get<int8_t>(), (std::vector<int8_t>{9, 127, -8, 127, 1}));
  // The host's int scratch: read from a fresh copy made through the hook when
  // it holds 65,536 bytes, from the local table otherwise; same codes.
  std::vector<uint8_t> scratch(65536);
  CountingCopy counter;
  inst.memcpy_func = CountingCopy::copy;
  inst.user_data = &counter;
  inst.int_buffer = scratch.data();
  // One byte too few for the table, so the hook must not be called although the scratch pointer is
  // set.
  inst.int_buffer_usable = 65535;
  ASSERT_EQ(kavroTFLite_powLayer(&inst, &o.t, &b.t, &e.t, table), 0);
  EXPECT_EQ(counter.calls, 0);
  inst.int_buffer_usable = 65536;
  ASSERT_EQ(kavroTFLite_powLayer(&inst, &o.t, &b.t, &e.t, table), 0);
  ASSERT_EQ(kavroTFLite_powLayer(&inst, &o.t, &b.t, &e.t, table), 0);
  // Two runs make two copies: the scratch is refilled on each call, so its contents need not
  // survive in between.
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(o.get<int8_t>(), (std::vector<int8_t>{9, 127, -8, 127, 1}));
  // Equal element counts run in memory order; other counts are refused.
  Buffer b2 = i8({2, 3}, {1, 1, 1, 1, 1, 1}, 1.0f, 0), e3 = i8({3}, {1, 1, 1}, 1.0f, 0), o6 = i8({2, 3}, {}, 1.0f, 0);
  // An exponent of shape [3] would broadcast against [2, 3], but the int8 form pairs elements one
  // by one, and 6 against 3 leaves some unpaired.
  EXPECT_EQ(kavroTFLite_powLayer(&inst, &o6.t, &b2.t, &e3.t, table), -11);
  EXPECT_EQ(inst.detail(), "Pow of Int8 version must be same shape");
  // Takes the address of the pointer so that it can also reset it to null, as checked next.
  ASSERT_EQ(kavroTFLite_powLayerDestroy(&inst, &table), 0);
  EXPECT_EQ(table, nullptr);
}

// ---- PRELU ----------------------------------------------------------------------------

TEST(Prelu, WorkedCases) {
  Instance inst;
  // Alpha holds one slope per entry of the last axis. Element 0 gives -2 * 0.25 = -0.5, and
  // element 7, in the middle channel, gives -8 * 0.5 = -4; positive values pass through.
  Buffer x = f32({1, 2, 2, 3}, {-2, 2, -0.0f, -1, 1, 0, -4, -8, 3, 0, 0, 0}), a = f32({3}, {0.25f, 0.5f, 2.0f});
  Buffer out({1, 2, 2, 3}, KAVRO_TYPE_FLOAT32, 4);
  ASSERT_EQ(kavroTFLite_preluLayer(&inst, &out.t, &x.t, &a.t), 0);
  const std::vector<float> y = out.get<float>();
  EXPECT_EQ(y[0], -0.5f);
  EXPECT_EQ(y[1], 2.0f);
  // -0.0f compares equal to 0.0f, so only the sign bit shows whether the negative zero survived.
  EXPECT_TRUE(signbit(y[2]));
  EXPECT_EQ(y[3], -0.25f);
  EXPECT_EQ(y[6], -1.0f);
  EXPECT_EQ(y[7], -4.0f);
  // int8, scales 1, zero points 0.
  Buffer qx = i8({3}, {-4, 5, -100}, 1.0f, 0), qa = i8({3}, {3, 3, 2}, 1.0f, 0), qo = i8({3}, {}, 1.0f, 0);
  ASSERT_EQ(kavroTFLite_preluLayer(&inst, &qo.t, &qx.t, &qa.t), 0);
  // -4 * 3 is -12, 5 is positive and unchanged, and -100 * 2 = -200 is clamped to -128.
  EXPECT_EQ(qo.get<int8_t>(), (std::vector<int8_t>{-12, 5, -128}));
  // Alpha scale 0.5: -1.5 and -0.5 round upwards.
  Buffer hx = i8({2}, {-3, -1}, 1.0f, 0), ha = i8({2}, {1, 1}, 0.5f, 0), ho = i8({2}, {}, 1.0f, 0);
  ASSERT_EQ(kavroTFLite_preluLayer(&inst, &ho.t, &hx.t, &ha.t), 0);
  // Rounding halves away from zero would give -2 and -1 instead.
  EXPECT_EQ(ho.get<int8_t>(), (std::vector<int8_t>{-1, 0}));
  Buffer ix({2}, KAVRO_TYPE_INT32, 4), ia({2}, KAVRO_TYPE_INT32, 4), io({2}, KAVRO_TYPE_INT32, 4);
  EXPECT_EQ(kavroTFLite_preluLayer(&inst, &io.t, &ix.t, &ia.t), -5);
  EXPECT_EQ(inst.detail(), "Unexpected DataType.");
  // Four slopes fit neither the three channels of x nor the broadcast extent of 1.
  Buffer bad = f32({4}, {1, 1, 1, 1});
  EXPECT_EQ(kavroTFLite_preluLayerUpdateTensor(&inst, &out.t, &x.t, &bad.t), -4);
  EXPECT_EQ(inst.detail(), "Eltwise shape mismatch between input1 and input2");
}

TEST(Prelu, Int8SameBytesAtEveryPoolSize) {
  std::vector<int8_t> xs(3 * 5 * 4 * 8), as(8);
  // The output of mt19937 is fixed by the standard, so the data is the same on every platform.
  // Taking the remainder by hand keeps it so; a library distribution could differ.
  std::mt19937 rng(7);
  for (int8_t& v : xs) v = static_cast<int8_t>(static_cast<int32_t>(rng() % 256) - 128);
  for (int8_t& v : as) v = static_cast<int8_t>(static_cast<int32_t>(rng() % 256) - 128);
  Buffer x = i8({3, 5, 4, 8}, xs, 0.03f, -5), a = i8({8}, as, 0.004f, 10);
  // The equal-view flat loop over a full-size alpha is the reference.
  std::vector<int8_t> full(xs.size());
  // Repeats the eight slopes along the last axis, which is what broadcasting an alpha of shape [8]
  // has to amount to.
  for (size_t i = 0; i < full.size(); ++i) full[i] = as[i % 8];
  Buffer af = i8({3, 5, 4, 8}, full, 0.004f, 10);
  Buffer ref = i8({3, 5, 4, 8}, std::vector<int8_t>(xs.size()), 0.02f, 3);
  ASSERT_EQ(kavroTFLite_prelu_LayerInt8Workers(reinterpret_cast<int8_t*>(ref.bytes.data()), &ref.t,
                                               reinterpret_cast<const int8_t*>(x.bytes.data()), &x.t,
                                               reinterpret_cast<const int8_t*>(af.bytes.data()), &af.t, 1),
            0);
  kavroTFLite_acquireThreadPool();
  for (int32_t workers = 1; workers <= 16; ++workers) {
    // A fresh output of zeros for every worker count, so that results left by the previous run
    // cannot hide an element that was skipped.
    Buffer out = i8({3, 5, 4, 8}, std::vector<int8_t>(xs.size()), 0.02f, 3);
    ASSERT_EQ(kavroTFLite_prelu_LayerInt8Workers(reinterpret_cast<int8_t*>(out.bytes.data()), &out.t,
                                                 reinterpret_cast<const int8_t*>(x.bytes.data()), &x.t,
                                                 reinterpret_cast<const int8_t*>(a.bytes.data()), &a.t, workers),
              0);
    // Compares all 480 bytes, so one element handled differently at the border between two workers
    // is enough to fail.
    EXPECT_EQ(out.bytes, ref.bytes) << workers << " workers";
  }
  kavroTFLite_releaseThreadPool();
}

// Through the engine: refusals are decorated with the operator.
TEST(CompareSelectCastModels, DecoratedRefusals) {
  TestModel cmp = unary_test::singleOperator(
      BuiltinOperator::GREATER, {cnn_test::tensor({2}, TensorType::INT32, "a"),
                                 cnn_test::tensor({2}, TensorType::INT32, "b"),
                                 cnn_test::tensor({2}, TensorType::BOOL, "c")});
  cnn_test::ModelResult r = cnn_test::runModel(cmp, {});
  EXPECT_EQ(r.status, -5);
  // The engine appends the operator's index and name to the layer's text; the direct calls above
  // see the text without this suffix.
  EXPECT_EQ(r.text, "Unexpected DataType. (idx.0 operator.GREATER)");
  TestModel mixed = unary_test::singleOperator(
      BuiltinOperator::EQUAL, {cnn_test::tensor({2}, TensorType::FLOAT32, "a"),
                               cnn_test::quantized({2}, 0.5f, 0, "b"), cnn_test::tensor({2}, TensorType::BOOL, "c")});
  r = cnn_test::runModel(mixed, {});
  EXPECT_EQ(r.status, -5);
  EXPECT_EQ(r.text, "DataType missmatch. (idx.0 operator.EQUAL)");
  // Alpha is a constant with two slopes while x has three channels, so the model must fail with
  // the -4 of the shape mismatch.
  TestModel prelu = unary_test::singleOperator(
      BuiltinOperator::PRELU, {cnn_test::tensor({1, 4, 4, 3}, TensorType::FLOAT32, "x"),
                               cnn_test::constant<float>({2}, TensorType::FLOAT32, {0.1f, 0.2f}, "alpha"),
                               cnn_test::tensor({1, 4, 4, 3}, TensorType::FLOAT32, "y")});
  r = cnn_test::runModel(prelu, {});
  EXPECT_EQ(r.status, -4);
  EXPECT_EQ(r.text, "Eltwise shape mismatch between input1 and input2 (idx.0 operator.PRELU)");
  // The first input is FLOAT32 where SELECT_V2 needs a bool condition, while all the shapes agree,
  // so only the type can cause the refusal.
  TestModel sel = unary_test::singleOperator(
      BuiltinOperator::SELECT_V2, {cnn_test::tensor({3}, TensorType::FLOAT32, "c"),
                                   cnn_test::tensor({3}, TensorType::FLOAT32, "x"),
                                   cnn_test::tensor({3}, TensorType::FLOAT32, "y"),
                                   cnn_test::tensor({3}, TensorType::FLOAT32, "o")});
  r = cnn_test::runModel(sel, {});
  EXPECT_EQ(r.status, -5);
  EXPECT_EQ(r.text, "Unexpected DataType(bool - input0). (idx.0 operator.SELECT_V2)");
}

}  // namespace
