// The element-wise arithmetic operators (ADD, SUB, MUL, SQUARED_DIFFERENCE,
// MAXIMUM, MINIMUM) and QUANTIZE / DEQUANTIZE: their members called directly,
// and small models through the engine for routing, constant forwarding and the
// decorated error texts.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/kavro_tflite_internal.h"
#include "core/kavro_tflite_thread.h"
#include "core/simd_common.h"
#include "engine/dispatch.h"
#include "layers/add.h"
#include "layers/broadcast.h"
#include "layers/maximum_minimum.h"
#include "layers/mul.h"
#include "layers/quantize.h"
#include "layers/squared_difference.h"
#include "layers/sub.h"
#include "model_builder.h"
#include "simd/eltwise_int8_kernels.h"
#include "unary_test_util.h"

namespace {

using tflite::ActivationFunctionType;
using tflite::TensorType;

// ---- Records for direct calls -------------------------------------------------------

using unary_test::Instance;

// Owns a shape, storage and quantization entries, and lends them to the operators through rec(). A
// record from rec() points into these vectors, so it holds only while this object lives and
// neither vector is reallocated. After a change of shape, bytes or q, take a new record.
struct Tensor {
  std::vector<int32_t> shape;
  int8_t type;
  std::vector<uint8_t> bytes;
  std::vector<kavro_quantize_param> q;
  kavro_tensor t{};

  // The body calls resize(), which reads shape and type, so both must be set in the initializer
  // list. The storage starts as zero bytes.
  Tensor(std::vector<int32_t> s, int8_t ty) : shape(std::move(s)), type(ty) { resize(); }
  void resize() {
    int64_t n = 1;
    // An extent of zero or below counts as 0 and leaves the storage empty: {8000000, 0, 0, 4} asks
    // for 0 bytes, and so does {-1}. An empty shape leaves n at 1, so a scalar has room for one
    // element.
    for (int32_t d : shape) n *= d > 0 ? d : 0;
    // A type not named here gets four bytes an element. That is exact for FLOAT32 and INT32 and
    // more than INT16 needs, which does no harm where INT16 is used only to be refused.
    const int32_t unit = type == KAVRO_TYPE_INT8 || type == KAVRO_TYPE_UINT8 || type == KAVRO_TYPE_BOOL ? 1
                         : type == KAVRO_TYPE_INT64                                                      ? 8
                                                                                                         : 4;
    bytes.assign(static_cast<size_t>(n * unit), 0);
  }
  // Scale and zero point, with the range the loader derives from the int8 bounds.
  Tensor& quant(float scale, int64_t zp) {
    // With scale 0.5 and zero point -10 the range is (-128 + 10) * 0.5 = -59 to (127 + 10) * 0.5 =
    // 68.5. Each call appends an entry rather than replacing one, so calling it twice gives a
    // tensor with two quantization entries.
    q.push_back(kavro_quantize_param{(-128.0f - static_cast<float>(zp)) * scale,
                                     (127.0f - static_cast<float>(zp)) * scale, scale, 1.0f / scale, zp});
    return *this;
  }
  // Overrides the real bounds of the last entry and leaves scale and zero point alone, so a test
  // can state a range that the codes do not imply. quant() must have run before, since back()
  // needs an entry.
  Tensor& range(float min, float max) {
    q.back().min = min;
    q.back().max = max;
    return *this;
  }
  // Builds the record anew from shape, q and bytes on each call, at the same address. Whatever an
  // operator wrote into it, such as rank, extents or the constant flag, is gone after the next
  // call, so a test that inspects a result keeps the pointer and does not call rec() again first.
  // Passing the same Tensor as input and output gives one shared record.
  kavro_tensor* rec() {
    t = kavro_tensor{};
    t.type = type;
    t.rank = static_cast<int8_t>(shape.size());
    for (size_t k = 0; k < shape.size(); ++k) t.shape[k] = shape[k];
    t.quantization_count = static_cast<int32_t>(q.size());
    // Without entries the count is 0 and the pointer null, which is how a test presents a tensor
    // that has no quantization.
    t.quantization = q.empty() ? nullptr : q.data();
    t.data = bytes.data();
    return &t;
  }
  template <typename T>
  void set(const std::vector<T>& v) {
    // A size mismatch fails the test but returns from set() alone, so the caller goes on with the
    // old bytes. T must have the element width chosen in resize(): two int32 values need exactly 8
    // bytes.
    ASSERT_EQ(v.size() * sizeof(T), bytes.size());
    memcpy(bytes.data(), v.data(), bytes.size());
  }
  template <typename T>
  std::vector<T> get() const {
    // The result is a copy, so it stays valid when a later call overwrites the tensor.
    std::vector<T> v(bytes.size() / sizeof(T));
    memcpy(v.data(), bytes.data(), bytes.size());
    return v;
  }
};

// An options table of its own buffer.
struct Options {
  // Backs the table that make() returned last. The next make() on the same object overwrites it,
  // so two tables needed at once take two Options objects.
  std::vector<uint8_t> buf;
  template <typename T, typename F>
  const T* make(F create) {
    // The builder and its memory end with this function. The finished bytes are therefore copied
    // to buf first, and the root is looked up in that copy, not in the builder.
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(create(fbb));
    buf.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    return flatbuffers::GetRoot<T>(buf.data());
  }
};

// The returned table lives in o and is valid until o makes another one. Where a test passes
// nullptr instead, the operator runs without an activation.
const tflite::AddOptions* add_options(Options* o, ActivationFunctionType a) {
  return o->make<tflite::AddOptions>([a](flatbuffers::FlatBufferBuilder& fbb) { return tflite::CreateAddOptions(fbb, a); });
}
const tflite::SubOptions* sub_options(Options* o, ActivationFunctionType a) {
  return o->make<tflite::SubOptions>([a](flatbuffers::FlatBufferBuilder& fbb) { return tflite::CreateSubOptions(fbb, a); });
}
const tflite::MulOptions* mul_options(Options* o, ActivationFunctionType a) {
  return o->make<tflite::MulOptions>([a](flatbuffers::FlatBufferBuilder& fbb) { return tflite::CreateMulOptions(fbb, a); });
}

// ---- Shape rule ---------------------------------------------------------------------

TEST(EltwiseShapeRule, BroadcastTable) {
  // The list out may be shorter than rank, because only the extents it names are compared. The
  // refused pair {2, 3} and {4, 3} uses this: rank 2 is expected, but just the first extent, 4, is
  // checked.
  struct Row {
    std::vector<int32_t> a, b;
    int32_t status;
    int32_t rank;
    std::vector<int32_t> out;
  };
  // Shapes are aligned at their last extent and an extent of 1 gives way. For {8, 1, 6, 1} and {7,
  // 1, 5}, from the right: 1 with 5 gives 5, 6 with 1 gives 6, 1 with 7 gives 7, and 8 stands
  // alone. A negative extent yields to 1 and to 0, becomes 0 when nothing stands opposite, as in
  // {-1, 2} with {2}, and clashes with 3. Refused rows also pin down what is left in the output
  // record.
  const Row rows[] = {
      {{2, 3}, {3}, 0, 2, {2, 3}},
      {{2, 1}, {1, 3}, 0, 2, {2, 3}},
      {{8, 1, 6, 1}, {7, 1, 5}, 0, 4, {8, 7, 6, 5}},
      {{}, {}, 0, 0, {}},
      {{}, {2, 3, 4}, 0, 3, {2, 3, 4}},
      // An empty extent stays empty whatever it meets.
      {{0, 3}, {5, 3}, 0, 2, {0, 3}},
      {{1}, {0}, 0, 1, {0}},
      {{8000000, 0, 0, 4}, {1, 8, 8, 4}, 0, 4, {8000000, 0, 0, 4}},
      {{1, 8, 8, 4}, {8000000, 0, 0, 4}, 0, 4, {8000000, 0, 0, 4}},
      {{0}, {4, 1}, 0, 2, {4, 0}},
      {{3, 0}, {7}, 0, 2, {3, 0}},
      {{-1}, {1}, 0, 1, {1}},
      {{-1}, {0}, 0, 1, {0}},
      {{-1, 2}, {2}, 0, 2, {0, 2}},
      {{-1}, {3}, -4, 1, {3}},
      {{2, 3}, {4, 3}, -4, 2, {4}},
      {{1, 2, 3, 4, 5}, {5}, -5, 5, {}},
  };
  // The row number r goes into each failure message, since the rows have no names.
  for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
    const Row& row = rows[r];
    Instance inst;
    Tensor out({}, KAVRO_TYPE_FLOAT32), a(row.a, KAVRO_TYPE_FLOAT32), b(row.b, KAVRO_TYPE_FLOAT32);
    kavro_tensor* o = out.rec();
    // The output starts as a rank 0 record, so rank and extents seen afterwards come from this
    // call. In the last row rank 5 is written even though the status is a refusal.
    const int32_t s = kavroTFLite_broadcastShape(&inst, o, a.rec(), b.rec());
    EXPECT_EQ(s, row.status) << r;
    EXPECT_EQ(o->rank, row.rank) << r;
    for (size_t k = 0; k < row.out.size(); ++k) EXPECT_EQ(o->shape[k], row.out[k]) << r << " dim " << k;
    // The text depends on the status: -4 stands for extents that do not fit, -5 for a rank that is
    // too large. Accepted rows have no text to compare.
    if (s == -4) {
      EXPECT_EQ(inst.detail(), "Eltwise shape mismatch between input1 and input2");
    } else if (s == -5) {
      EXPECT_EQ(inst.detail(), "Unexpected tensor dim.");
    }
  }
}

// The shapes {2, 1} and {1, 3} must each be stretched by the other, so neither input has the
// output's shape. A member that merely copied one input's shape would fail here.
TEST(EltwiseShapeRule, EveryOperatorsUpdateTensorUsesIt) {
  Instance inst;
  Tensor a({2, 1}, KAVRO_TYPE_FLOAT32), b({1, 3}, KAVRO_TYPE_FLOAT32), out({}, KAVRO_TYPE_FLOAT32);
  // One signature lets a single loop drive all the members. Those that also take an options table
  // are wrapped in lambdas passing nullptr; the lambdas capture nothing, which is what allows them
  // to convert to a plain function pointer.
  typedef int32_t (*Update)(kavro_instance*, kavro_tensor*, const kavro_tensor*, const kavro_tensor*);
  const Update updates[] = {
      [](kavro_instance* i, kavro_tensor* o, const kavro_tensor* x, const kavro_tensor* y) {
        return kavroTFLite_addLayerUpdateTensor(i, nullptr, o, x, y);
      },
      [](kavro_instance* i, kavro_tensor* o, const kavro_tensor* x, const kavro_tensor* y) {
        return kavroTFLite_subLayerUpdateTensor(i, nullptr, o, x, y);
      },
      [](kavro_instance* i, kavro_tensor* o, const kavro_tensor* x, const kavro_tensor* y) {
        return kavroTFLite_mulLayerUpdateTensor(i, nullptr, o, x, y);
      },
      [](kavro_instance* i, kavro_tensor* o, const kavro_tensor* x, const kavro_tensor* y) {
        return kavroTFLite_squaredDifferenceLayerUpdateTensor(i, nullptr, o, x, y);
      },
      kavroTFLite_maximumLayerUpdateTensor,
      kavroTFLite_minimumLayerUpdateTensor,
  };
  for (Update u : updates) {
    // Resets the output to rank 0 for each member, so the shape left by the one before cannot pass
    // for this one's result.
    kavro_tensor* o = out.rec();
    ASSERT_EQ(u(&inst, o, a.rec(), b.rec()), 0);
    EXPECT_EQ(o->rank, 2);
    EXPECT_EQ(o->shape[0], 2);
    EXPECT_EQ(o->shape[1], 3);
  }
}

TEST(EltwiseShapeRule, MulMarksItsOutputConstantOnlyForTwoConstantInputs) {
  Instance inst;
  Tensor a({}, KAVRO_TYPE_FLOAT32), b({}, KAVRO_TYPE_FLOAT32), out({}, KAVRO_TYPE_FLOAT32);
  for (int32_t ca = 0; ca < 2; ++ca) {
    for (int32_t cb = 0; cb < 2; ++cb) {
      kavro_tensor* o = out.rec();
      // The flag starts as the opposite of the expected value, so the member has to write it in
      // all four cases. With both inputs constant it goes from 0 to 1, otherwise from 1 to 0. The
      // flags are set after rec(), which would clear them.
      o->constant = 1 - (ca & cb);
      kavro_tensor* x = a.rec();
      kavro_tensor* y = b.rec();
      x->constant = static_cast<uint8_t>(ca);
      y->constant = static_cast<uint8_t>(cb);
      ASSERT_EQ(kavroTFLite_mulLayerUpdateTensor(&inst, nullptr, o, x, y), 0);
      EXPECT_EQ(o->constant, ca & cb);
    }
  }
}

TEST(EltwiseShapeRule, MaximumMinimumInt8NeedOneQuantization) {
  for (auto update : {kavroTFLite_maximumLayerUpdateTensor, kavroTFLite_minimumLayerUpdateTensor}) {
    Instance inst;
    // First only the scales differ, then only the zero points, then neither, so each half of the
    // comparison is shown to refuse by itself.
    Tensor a({3}, KAVRO_TYPE_INT8), b({3}, KAVRO_TYPE_INT8), out({}, KAVRO_TYPE_INT8);
    a.quant(0.2f, 0);
    b.quant(0.1f, 0);
    out.quant(0.1f, 0);
    kavro_tensor* o = out.rec();
    // Here b and the output agree on 0.1 and a alone has 0.2. One differing input is enough for
    // the refusal.
    EXPECT_EQ(update(&inst, o, a.rec(), b.rec()), -5);
    EXPECT_EQ(inst.detail(), "Invalid quantize parameter.");
    EXPECT_EQ(o->rank, 0);  // refused before anything is written
    // Changes the scale alone. The range and the inverse scale still belong to 0.2, and the call
    // that succeeds below shows that those leftovers play no part in the comparison.
    a.q[0].scale = 0.1f;
    b.q[0].zero_point = 1;
    EXPECT_EQ(update(&inst, out.rec(), a.rec(), b.rec()), -5);
    b.q[0].zero_point = 0;
    // The assignment inside the call keeps o on the freshly reset record, so the rank read next
    // was written by this call.
    EXPECT_EQ(update(&inst, o = out.rec(), a.rec(), b.rec()), 0);
    EXPECT_EQ(o->rank, 1);
  }
}

// ---- Float32, int32 and int64 paths -------------------------------------------------

TEST(EltwiseOperators, FloatAddAndSubApplyTheirActivation) {
  Instance inst;
  Options opt;
  Tensor a({2, 3}, KAVRO_TYPE_FLOAT32), b({3}, KAVRO_TYPE_FLOAT32), out({2, 3}, KAVRO_TYPE_FLOAT32);
  // The sums with b are -7, 3, 7 in the first row and 1.5, NaN, 12 in the second. They fall below,
  // inside and above the RELU6 bounds, and the NaN comes out as the lower bound 0.
  a.set<float>({-8.0f, 1.0f, 4.0f, 0.5f, NAN, 9.0f});
  b.set<float>({1.0f, 2.0f, 3.0f});
  ASSERT_EQ(kavroTFLite_addLayer(&inst, add_options(&opt, ActivationFunctionType::RELU6), out.rec(), a.rec(), b.rec(),
                                 nullptr, nullptr),
            0);
  EXPECT_EQ(out.get<float>(), (std::vector<float>{0.0f, 3.0f, 6.0f, 1.5f, 0.0f, 6.0f}));
  // The differences are -9, -1, 1 and -0.5, NaN, 6. RELU turns the negatives and the NaN into 0;
  // with the bounds -1 and 1 further down, the same NaN becomes -1. NaN thus follows the lower
  // bound of whichever clamp is in use.
  ASSERT_EQ(kavroTFLite_subLayer(&inst, sub_options(&opt, ActivationFunctionType::RELU), out.rec(), a.rec(), b.rec()),
            0);
  EXPECT_EQ(out.get<float>(), (std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 6.0f}));
  ASSERT_EQ(kavroTFLite_subLayer(&inst, sub_options(&opt, ActivationFunctionType::RELU_N1_TO_1), out.rec(), a.rec(),
                                 b.rec()),
            0);
  EXPECT_EQ(out.get<float>(), (std::vector<float>{-1.0f, -1.0f, 1.0f, -0.5f, -1.0f, 1.0f}));
  // TANH and SIGN_BIT are refused without a text, the output untouched.
  out.set<float>({7, 7, 7, 7, 7, 7});
  for (ActivationFunctionType act : {ActivationFunctionType::TANH, ActivationFunctionType::SIGN_BIT}) {
    // Cleared on each round, so the empty text expected below shows that the refusal itself wrote
    // none.
    inst.text[0] = 0;
    EXPECT_EQ(kavroTFLite_addLayer(&inst, add_options(&opt, act), out.rec(), a.rec(), b.rec(), nullptr, nullptr), -7);
    EXPECT_EQ(kavroTFLite_subLayer(&inst, sub_options(&opt, act), out.rec(), a.rec(), b.rec()), -7);
    EXPECT_EQ(out.get<float>(), (std::vector<float>{7, 7, 7, 7, 7, 7}));
    EXPECT_EQ(inst.detail(), "");
  }
}

// Inputs of the output's shape take a flat loop, cut over the pool when
// large: every activation gives the broadcast form's bits, small and large,
// with NaN and the clamp bounds in the data, and in place.
TEST(EltwiseOperators, FloatAddOfEqualShapesMatchesTheElementFormula) {
  // The pool has workers only while something holds it.
  struct PoolHold {
    // Tying the hold to an object's lifetime releases it on every way out of the test, including
    // the early return of a failed ASSERT.
    PoolHold() { kavroTFLite_acquireThreadPool(); }
    ~PoolHold() { kavroTFLite_releaseThreadPool(); }
  } pool;
  Instance inst;
  Options opt;
  // The second size is 81933. Both sizes are odd, so a loop that handles a power of two of
  // elements at a time is left with a tail to finish.
  for (int32_t n : {7, 5 * 16384 + 13}) {
    Tensor a({n}, KAVRO_TYPE_FLOAT32), b({n}, KAVRO_TYPE_FLOAT32), out({n}, KAVRO_TYPE_FLOAT32);
    std::vector<float> va(n), vb(n);
    for (int32_t i = 0; i < n; ++i) {
      // The values are multiples of 0.25 and small, so the sums are exact in float. They run from
      // negative to well above 6, which exercises both ends of each clamp. Index 3 is a NaN, so
      // the small tensor has one too.
      va[i] = i % 97 == 3 ? NAN : static_cast<float>((i * 37) % 23) * 0.75f - 8.0f;
      vb[i] = i % 5 == 0 ? 6.0f : static_cast<float>((i * 11) % 17) * 0.5f - 3.0f;
    }
    a.set<float>(va);
    b.set<float>(vb);
    for (ActivationFunctionType act : {ActivationFunctionType::NONE, ActivationFunctionType::RELU,
                                       ActivationFunctionType::RELU_N1_TO_1, ActivationFunctionType::RELU6}) {
      ASSERT_EQ(kavroTFLite_addLayer(&inst, add_options(&opt, act), out.rec(), a.rec(), b.rec(), nullptr, nullptr), 0);
      const std::vector<float> got = out.get<float>();
      for (int32_t i = 0; i < n; ++i) {
        // The expected value uses the same activation helper on one element. Bits are compared
        // instead of values, because a NaN never equals itself and +0 equals -0.
        const float want = kavroTFLite_floatActivation(va[i] + vb[i], static_cast<int32_t>(act));
        ASSERT_EQ(memcmp(&got[i], &want, sizeof want), 0) << "n " << n << " activation " << static_cast<int>(act)
                                                          << " element " << i;
      }
    }
    // In place: the output is the first input.
    ASSERT_EQ(kavroTFLite_addLayer(&inst, add_options(&opt, ActivationFunctionType::NONE), a.rec(), a.rec(), b.rec(),
                                   nullptr, nullptr),
              0);
    // By now a holds the sums, so the expected values come from va, which still has the original
    // inputs.
    const std::vector<float> got = a.get<float>();
    // Stepping by 101 samples about 800 elements across the large tensor, and just element 0 of
    // the small one.
    for (int32_t i = 0; i < n; i += 101) {
      const float want = va[i] + vb[i];
      ASSERT_EQ(memcmp(&got[i], &want, sizeof want), 0) << "in place, element " << i;
    }
  }
}

// Results are expected modulo the type's width, as two's complement wraps, without saturation. The
// integer paths run only without an activation, so each block also checks that RELU is refused
// with -7.
TEST(EltwiseOperators, IntegerPathsWrapAround) {
  Instance inst;
  Options opt;
  {
    // An empty shape for b makes it a scalar, so its single element is applied to all of a.
    Tensor a({2}, KAVRO_TYPE_INT32), b({}, KAVRO_TYPE_INT32), out({2}, KAVRO_TYPE_INT32);
    // INT32_MAX + 1 wraps to INT32_MIN, while INT32_MIN + 1 is an ordinary sum.
    a.set<int32_t>({INT32_MAX, INT32_MIN});
    b.set<int32_t>({1});
    ASSERT_EQ(kavroTFLite_addLayer(&inst, nullptr, out.rec(), a.rec(), b.rec(), nullptr, nullptr), 0);
    EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{INT32_MIN, INT32_MIN + 1}));
    EXPECT_EQ(kavroTFLite_addLayer(&inst, add_options(&opt, ActivationFunctionType::RELU), out.rec(), a.rec(),
                                   b.rec(), nullptr, nullptr),
              -7);
  }
  {
    Tensor a({4}, KAVRO_TYPE_INT64), b({}, KAVRO_TYPE_INT64), out({4}, KAVRO_TYPE_INT64);
    // Adding -1 takes INT64_MIN round to INT64_MAX. Subtracting 1 below must give the same four
    // values, so the two operators are checked against one list.
    a.set<int64_t>({1, 2, INT64_MAX, INT64_MIN});
    b.set<int64_t>({-1});
    ASSERT_EQ(kavroTFLite_addLayer(&inst, nullptr, out.rec(), a.rec(), b.rec(), nullptr, nullptr), 0);
    EXPECT_EQ(out.get<int64_t>(), (std::vector<int64_t>{0, 1, INT64_MAX - 1, INT64_MAX}));
    b.set<int64_t>({1});
    ASSERT_EQ(kavroTFLite_subLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
    EXPECT_EQ(out.get<int64_t>(), (std::vector<int64_t>{0, 1, INT64_MAX - 1, INT64_MAX}));
    EXPECT_EQ(kavroTFLite_subLayer(&inst, sub_options(&opt, ActivationFunctionType::RELU), out.rec(), a.rec(),
                                   b.rec()),
              -7);
  }
  {
    Tensor a({2, 2}, KAVRO_TYPE_INT32), b({}, KAVRO_TYPE_INT32), out({2, 2}, KAVRO_TYPE_INT32);
    // INT32_MIN * 3 is -3 * 2^31, which differs from -2^31 by a multiple of 2^32, so the low 32
    // bits are INT32_MIN again.
    a.set<int32_t>({1, -2, 65536, INT32_MIN});
    b.set<int32_t>({3});
    ASSERT_EQ(kavroTFLite_mulLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
    EXPECT_EQ(out.get<int32_t>(), (std::vector<int32_t>{3, -6, 196608, INT32_MIN}));
    // 65536 * 65536 is 2^32, whose low 32 bits are all zero. Element 2 therefore becomes 0.
    b.set<int32_t>({65536});
    ASSERT_EQ(kavroTFLite_mulLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
    EXPECT_EQ(out.get<int32_t>()[2], 0);
    EXPECT_EQ(kavroTFLite_mulLayer(&inst, mul_options(&opt, ActivationFunctionType::RELU), out.rec(), a.rec(),
                                   b.rec()),
              -7);
  }
}

TEST(EltwiseOperators, FloatSquaredDifferenceMaximumMinimum) {
  Instance inst;
  Tensor a({2, 3}, KAVRO_TYPE_FLOAT32), b({3}, KAVRO_TYPE_FLOAT32), out({2, 3}, KAVRO_TYPE_FLOAT32);
  // The first difference is 2e20. Its square, 4e40, is beyond float's largest value of about
  // 3.4e38 and must become infinity. The last element is (2 - 1)^2 = 1.
  a.set<float>({1e20f, 1.0f, NAN, -0.0f, 0.0f, 2.0f});
  b.set<float>({-1e20f, NAN, 1.0f});
  ASSERT_EQ(kavroTFLite_squaredDifferenceLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
  std::vector<float> v = out.get<float>();
  EXPECT_EQ(v[0], INFINITY);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[5], 1.0f);
  ASSERT_EQ(kavroTFLite_maximumLayer(&inst, out.rec(), a.rec(), b.rec()), 0);
  v = out.get<float>();
  // A NaN on either side gives input 1's value, as does a tie of the zeros.
  EXPECT_EQ(v[0], 1e20f);
  // Inputs are counted from 0, so input 1 is b. Element 1 pairs 1 with b's NaN and gives NaN;
  // element 2 pairs a's NaN with 1 and gives 1. Swapping the operands in the comparison would turn
  // both results round.
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 1.0f);
  EXPECT_EQ(v[5], 2.0f);
  // The new b sets +0 against a's -0 in element 3 and -0 against a's +0 in element 4, so the zeros
  // tie in both arrangements.
  b.set<float>({0.0f, -0.0f, 5.0f});
  ASSERT_EQ(kavroTFLite_maximumLayer(&inst, out.rec(), a.rec(), b.rec()), 0);
  v = out.get<float>();
  // The sign bit has to be read, since -0 and +0 compare equal. Both operators return b's zero: +0
  // for this MAXIMUM and -0 for the MINIMUM below.
  EXPECT_FALSE(std::signbit(v[3]));  // MAXIMUM(-0, +0) = +0
  ASSERT_EQ(kavroTFLite_minimumLayer(&inst, out.rec(), a.rec(), b.rec()), 0);
  v = out.get<float>();
  EXPECT_TRUE(std::signbit(v[4]));  // MINIMUM(+0, -0) = -0
  EXPECT_EQ(v[5], 2.0f);
}

// The run members check, in this order, equal types, at most one
// quantization entry, then the element type.
TEST(EltwiseOperators, RefusalsInTheirOrder) {
  typedef int32_t (*Run)(kavro_instance*, kavro_tensor*, const kavro_tensor*, const kavro_tensor*);
  struct Op {
    const char* name;
    Run run;
    std::vector<int8_t> refused;  // element types refused with "Unexpected DataType."
  };
  // The refused lists differ because the integer paths do: ADD takes int32 and int64, SUB only
  // int64 of the two, MUL only int32, and the other three operators neither. An element type
  // gained by an operator has to leave its list here.
  const Op ops[] = {
      {"add", [](kavro_instance* i, kavro_tensor* o, const kavro_tensor* x, const kavro_tensor* y) {
         return kavroTFLite_addLayer(i, nullptr, o, x, y, nullptr, nullptr);
       }, {KAVRO_TYPE_BOOL, KAVRO_TYPE_UINT8, KAVRO_TYPE_INT16}},
      {"sub", [](kavro_instance* i, kavro_tensor* o, const kavro_tensor* x, const kavro_tensor* y) {
         return kavroTFLite_subLayer(i, nullptr, o, x, y);
       }, {KAVRO_TYPE_INT32, KAVRO_TYPE_BOOL, KAVRO_TYPE_UINT8}},
      {"mul", [](kavro_instance* i, kavro_tensor* o, const kavro_tensor* x, const kavro_tensor* y) {
         return kavroTFLite_mulLayer(i, nullptr, o, x, y);
       }, {KAVRO_TYPE_INT64, KAVRO_TYPE_BOOL, KAVRO_TYPE_UINT8}},
      {"squared_difference", [](kavro_instance* i, kavro_tensor* o, const kavro_tensor* x, const kavro_tensor* y) {
         return kavroTFLite_squaredDifferenceLayer(i, nullptr, o, x, y);
       }, {KAVRO_TYPE_INT32, KAVRO_TYPE_INT64}},
      {"maximum", kavroTFLite_maximumLayer, {KAVRO_TYPE_INT32, KAVRO_TYPE_INT64}},
      {"minimum", kavroTFLite_minimumLayer, {KAVRO_TYPE_INT32, KAVRO_TYPE_INT64}},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    Instance inst;
    // Float32 and int32 elements have the same width, so the two inputs agree in shape and byte
    // count and differ in type alone.
    Tensor f({2}, KAVRO_TYPE_FLOAT32), i32({2}, KAVRO_TYPE_INT32), out({2}, KAVRO_TYPE_FLOAT32);
    EXPECT_EQ(op.run(&inst, out.rec(), f.rec(), i32.rec()), -5);
    EXPECT_EQ(inst.detail(), "DataType missmatch.");
    Tensor twice({2}, KAVRO_TYPE_FLOAT32);
    // Float32 arithmetic uses no quantization, yet two entries on one input are refused. The check
    // looks at the count, whatever the element type.
    twice.quant(1.0f, 0).quant(1.0f, 0);
    EXPECT_EQ(op.run(&inst, out.rec(), f.rec(), twice.rec()), -5);
    EXPECT_EQ(inst.detail(), "Unsupport multiple quantize parameter.");
    for (int8_t type : op.refused) {
      // These tensors have equal types and no quantization entries, so they pass the first two
      // checks and reach the one on the element type.
      Tensor x({2}, type), y({2}, type), o({2}, type);
      // Without this, the text left by the type before would satisfy the comparison even if this
      // refusal wrote nothing.
      inst.text[0] = 0;
      EXPECT_EQ(op.run(&inst, o.rec(), x.rec(), y.rec()), -5) << int(type);
      EXPECT_EQ(inst.detail(), "Unexpected DataType.");
    }
  }
}

TEST(EltwiseOperators, AnEmptyInputUnderANonEmptyOutputIsRefused) {
  Instance inst;
  // Extent 1 against extent 0 gives 0, so the shape rule itself leaves no element to compute.
  Tensor a({1}, KAVRO_TYPE_FLOAT32), b({0}, KAVRO_TYPE_FLOAT32), out({}, KAVRO_TYPE_FLOAT32);
  kavro_tensor* o = out.rec();
  // The shape rule gives such operands an empty output; a record a caller
  // builds otherwise is refused at run.
  ASSERT_EQ(kavroTFLite_addLayerUpdateTensor(&inst, nullptr, o, a.rec(), b.rec()), 0);
  ASSERT_EQ(o->rank, 1);
  ASSERT_EQ(o->shape[0], 0);
  // The shape and the storage are changed together, so the output really has room for one element
  // while b has none to supply.
  out.shape = {1};
  out.resize();
  EXPECT_EQ(kavroTFLite_addLayer(&inst, nullptr, out.rec(), a.rec(), b.rec(), nullptr, nullptr), -5);
  EXPECT_EQ(inst.detail(), "Eltwise input has no element to broadcast over a non-empty output.");
  EXPECT_EQ(kavroTFLite_mulLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), -5);
  Tensor qa({1}, KAVRO_TYPE_INT8), qb({0}, KAVRO_TYPE_INT8), qo({1}, KAVRO_TYPE_INT8);
  // Usable scales on all three tensors matter here: an unusable one is refused with -5 as well and
  // would hide which check answered.
  qa.quant(0.1f, 0);
  qb.quant(0.1f, 0);
  qo.quant(0.1f, 0);
  EXPECT_EQ(kavroTFLite_subLayer(&inst, nullptr, qo.rec(), qa.rec(), qb.rec()), -5);
  EXPECT_EQ(kavroTFLite_maximumLayer(&inst, qo.rec(), qa.rec(), qb.rec()), -5);
  // Empty against empty is no work at all.
  Tensor e0({0, 3}, KAVRO_TYPE_FLOAT32), e1({3}, KAVRO_TYPE_FLOAT32), eo({0, 3}, KAVRO_TYPE_FLOAT32);
  // The output has no elements, so the run succeeds with nothing to read or write, although e1 is
  // not empty.
  EXPECT_EQ(kavroTFLite_squaredDifferenceLayer(&inst, nullptr, eo.rec(), e0.rec(), e1.rec()), 0);
}

// ---- Int8 paths ---------------------------------------------------------------------

TEST(EltwiseOperators, Int8OperandsNeedUsableQuantization) {
  // Two refusals are kept apart: an input without any entry gives -6, an entry whose scale cannot
  // be used gives -5.
  Instance inst;
  Tensor a({2}, KAVRO_TYPE_INT8), b({2}, KAVRO_TYPE_INT8), out({2}, KAVRO_TYPE_INT8);
  a.quant(0.1f, 0);
  out.quant(0.1f, 0);
  EXPECT_EQ(kavroTFLite_addLayer(&inst, nullptr, out.rec(), a.rec(), b.rec(), nullptr, nullptr), -6);
  EXPECT_EQ(inst.detail(), "Quantize param is not set on a quantized tensor.");
  // MAXIMUM also insists that an entry exists, although it does not use the scale.
  EXPECT_EQ(kavroTFLite_maximumLayer(&inst, out.rec(), a.rec(), b.rec()), -6);
  // A scale of zero appears as a present entry, so the status moves from -6 to -5. NaN and
  // infinity, tried below on other operators, are treated alike.
  b.quant(0.0f, 0);
  EXPECT_EQ(kavroTFLite_mulLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), -5);
  EXPECT_EQ(inst.detail(), "Invalid quantize parameter.");
  b.q[0].scale = NAN;
  EXPECT_EQ(kavroTFLite_squaredDifferenceLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), -5);
  b.q[0].scale = INFINITY;
  EXPECT_EQ(kavroTFLite_subLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), -5);
  // Comparing codes needs no scale.
  b.q[0].scale = 0.0f;
  // The scales are 0.1 and 0 here and the run still succeeds. That inputs share one quantization
  // is enforced when shapes are updated, not when the codes are compared.
  EXPECT_EQ(kavroTFLite_minimumLayer(&inst, out.rec(), a.rec(), b.rec()), 0);
}

// SUB's own 32.32 form, the default environment.
int8_t sub_model(int8_t a, int8_t b, const kavro_quantize_param& q0, const kavro_quantize_param& q1,
                 const kavro_quantize_param& qo) {
  const double two32 = 4294967296.0;
  // The ratio of input scale to output scale as an integer with 32 fractional bits, rounded to
  // nearest. Scale 0.5 over 1.0 gives 2^31, which is one half.
  const __int128 M0 = static_cast<int64_t>(std::round(double(q0.scale) / double(qo.scale) * two32));
  const __int128 M1 = static_cast<int64_t>(std::round(double(q1.scale) / double(qo.scale) * two32));
  // The clamp ends are counted in output steps from the zero point, with 32 fractional bits, and
  // are floored where the multipliers are rounded. For zero point 4 the lower end lies near -132
  // steps, which becomes code -128 once the zero point is added.
  const __int128 L = static_cast<int64_t>(std::floor(double(qo.min) / double(qo.scale) * two32));
  const __int128 U = static_cast<int64_t>(std::floor(double(qo.max) / double(qo.scale) * two32));
  // The multipliers are 128 bits wide, so neither the products nor their difference can overflow.
  // Clamping happens before rounding.
  __int128 acc = (a - q0.zero_point) * M0 - (b - q1.zero_point) * M1;
  if (acc < L) acc = L;
  if (acc > U) acc = U;
  // Adding half a step and then taking the floor rounds ties upward. An accumulator of 2^31
  // becomes 2^32 and gives 1; one of -2^31 becomes 0 and gives 0.
  __int128 r = acc + (static_cast<__int128>(1) << 31);
  // The negative branch computes the floor by hand: negate, round the quotient up, negate again. A
  // plain division would round towards zero instead and move negative results up by one.
  r = r >= 0 ? r >> 32 : -((-r + ((static_cast<__int128>(1) << 32) - 1)) >> 32);
  // The zero point is added after rounding. The last clamp keeps the narrowing to int8 within
  // range.
  const __int128 v = qo.zero_point + r;
  return static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
}

TEST(EltwiseOperators, Int8SubDefaultWorkedValues) {
  Instance inst;
  struct Row {
    float s0, s_out;
    int8_t a, b, want;
  };
  // The first two rows saturate, at differences of 200 and -200. The last two halve the codes 1
  // and -1: 0.5 becomes 1 and -0.5 becomes 0, so ties go upward and not away from zero.
  const Row rows[] = {
      {1.0f, 1.0f, 100, -100, 127}, {1.0f, 1.0f, -100, 100, -128}, {1.0f, 1.0f, 3, 5, -2},
      {0.5f, 1.0f, 1, 0, 1},        {0.5f, 1.0f, -1, 0, 0},
  };
  for (const Row& r : rows) {
    Tensor a({1}, KAVRO_TYPE_INT8), b({1}, KAVRO_TYPE_INT8), out({1}, KAVRO_TYPE_INT8);
    a.quant(r.s0, 0);
    b.quant(1.0f, 0);
    out.quant(r.s_out, 0);
    a.set<int8_t>({r.a});
    b.set<int8_t>({r.b});
    ASSERT_EQ(kavroTFLite_subLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
    EXPECT_EQ(out.get<int8_t>()[0], r.want) << int(r.a) << " - " << int(r.b);
  }
  // RELU needs an output range without negatives; RELU6 one within [0, 6].
  Options opt;
  Tensor a({1}, KAVRO_TYPE_INT8), b({1}, KAVRO_TYPE_INT8), out({1}, KAVRO_TYPE_INT8);
  a.quant(0.1f, 0);
  b.quant(0.1f, 0);
  out.quant(0.1f, 0);
  // A marker value: a refused call must leave both it and the earlier text in place. With scale
  // 0.1 and zero point 0 the output range reaches down to -12.8, which is why RELU is refused.
  out.set<int8_t>({55});
  strcpy(inst.text, "earlier");
  EXPECT_EQ(kavroTFLite_subLayer(&inst, sub_options(&opt, ActivationFunctionType::RELU), out.rec(), a.rec(), b.rec()),
            -7);
  EXPECT_EQ(out.get<int8_t>()[0], 55);
  EXPECT_EQ(inst.detail(), "earlier");
  // The bounds are written out as exactly 0 and 6, rather than computed as a product in float that
  // might round past 6. Code -128 stands for 0 and code 127 for 6.
  out.q[0] = kavro_quantize_param{0.0f, 6.0f, 6.0f / 255.0f, 255.0f / 6.0f, -128};
  EXPECT_EQ(kavroTFLite_subLayer(&inst, sub_options(&opt, ActivationFunctionType::RELU6), out.rec(), a.rec(),
                                 b.rec()),
            0);
}

TEST(EltwiseOperators, Int8SubThreadedFormMatchesTheFormulaForEveryPoolSize) {
  // The member called below takes a worker count directly, so the pool is held for the whole test.
  kavroTFLite_acquireThreadPool();
  std::mt19937 rng(11);
  // Each entry lists first input, second input and output. The output shape is spelled out because
  // the worker form is called without the shape rule. Between them the entries cover equal
  // extents, a second input repeated along inner or alternating axes, both inputs stretched, and a
  // lower rank on either side.
  const std::vector<std::vector<int32_t>> shapes[] = {
      {{1, 1, 1, 8}, {8}, {1, 1, 1, 8}},
      {{2, 3, 4, 5}, {4, 1}, {2, 3, 4, 5}},
      {{5, 7, 2, 3}, {5, 1, 2, 1}, {5, 7, 2, 3}},
      {{3, 1}, {1, 6}, {3, 6}},
      {{4, 4, 8}, {1, 4, 4, 8}, {1, 4, 4, 8}},
  };
  for (const auto& s : shapes) {
    Tensor a(s[0], KAVRO_TYPE_INT8), b(s[1], KAVRO_TYPE_INT8), want(s[2], KAVRO_TYPE_INT8);
    a.quant(0.037f, -11);
    b.quant(0.051f, 23);
    want.quant(0.09f, 4);
    for (auto& v : a.bytes) v = static_cast<uint8_t>(rng());
    for (auto& v : b.bytes) v = static_cast<uint8_t>(rng());
    // How many leading output axes each input lacks. For output {2, 3, 4, 5} and second input {4,
    // 1}, rb is 2, so its first extent lines up with output axis 2.
    const int32_t ra = static_cast<int32_t>(s[2].size() - s[0].size());
    const int32_t rb = static_cast<int32_t>(s[2].size() - s[1].size());
    std::vector<int32_t> coord(s[2].size());
    for (size_t i = 0; i < want.bytes.size(); ++i) {
      int64_t f = static_cast<int64_t>(i);
      // Splits the flat output index into coordinates, last axis first. In {2, 3, 4, 5}, index 37
      // gives 37 % 5 = 2, then 7 % 4 = 3, then 1 % 3 = 1 and 0, that is (0, 1, 3, 2).
      for (int32_t k = static_cast<int32_t>(s[2].size()) - 1; k >= 0; --k) {
        coord[k] = static_cast<int32_t>(f % s[2][k]);
        f /= s[2][k];
      }
      int64_t ia = 0, ib = 0;
      // Folds the coordinates back into a flat index of the input, with 0 along axes of extent 1
      // so that their element repeats. With coordinates (0, 1, 3, 2), the input {4, 1} gives 3 * 1
      // + 0 = 3.
      for (size_t k = 0; k < s[0].size(); ++k) ia = ia * s[0][k] + (s[0][k] == 1 ? 0 : coord[k + ra]);
      for (size_t k = 0; k < s[1].size(); ++k) ib = ib * s[1][k] + (s[1][k] == 1 ? 0 : coord[k + rb]);
      want.bytes[i] = static_cast<uint8_t>(
          sub_model(static_cast<int8_t>(a.bytes[ia]), static_cast<int8_t>(b.bytes[ib]), a.q[0], b.q[0], want.q[0]));
    }
    // The first shape has 8 output elements, so the counts from 9 to 16 give more workers than
    // elements. The result must not depend on how the work is cut.
    for (int32_t workers = 1; workers <= 16; ++workers) {
      // A new zeroed output for each count, so a stretch that no worker wrote cannot be covered by
      // the previous round's codes.
      Tensor out(s[2], KAVRO_TYPE_INT8);
      out.q = want.q;
      kavro_tensor* o = out.rec();
      ASSERT_EQ(kavroTFLite_sub_LayerInt8Workers(static_cast<int8_t*>(o->data), o,
                                                 reinterpret_cast<const int8_t*>(a.bytes.data()), a.rec(),
                                                 reinterpret_cast<const int8_t*>(b.bytes.data()), b.rec(), 0, workers),
                0);
      ASSERT_EQ(out.bytes, want.bytes) << "workers " << workers << " shape " << s[0].size() << "/" << s[1].size();
    }
  }
  kavroTFLite_releaseThreadPool();
}

// Which arithmetic an operator takes follows the instance's environment: a
// ratio just under 1/2 is one half in 16.16 (rounded up) and less than one
// half in 32.32 (rounded down).
TEST(EltwiseOperators, Int8ArithmeticFollowsTheEnvironment) {
  // 0.499996 * 65536 is about 32767.7 and rounds to 32768, exactly half, so environment 3 yields
  // code 1. In 32.32 the multiplier stays some 17000 below 2^31, and environment 0 yields 0.
  for (int32_t env : {0, 3}) {
    Instance inst(env);
    Tensor a({1}, KAVRO_TYPE_INT8), b({1}, KAVRO_TYPE_INT8), out({1}, KAVRO_TYPE_INT8);
    a.quant(0.499996f, 0);
    b.quant(1.0f, 0);
    out.quant(1.0f, 0);
    a.set<int8_t>({1});
    // With b at code 0, ADD and SUB both reduce to a's scaled value, so one expectation serves the
    // two.
    b.set<int8_t>({0});
    ASSERT_EQ(kavroTFLite_addLayer(&inst, nullptr, out.rec(), a.rec(), b.rec(), nullptr, nullptr), 0);
    EXPECT_EQ(out.get<int8_t>()[0], env == 3 ? 1 : 0) << "ADD env " << env;
    ASSERT_EQ(kavroTFLite_subLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
    EXPECT_EQ(out.get<int8_t>()[0], env == 3 ? 1 : 0) << "SUB env " << env;
    // MUL needs b at 1, since 0 would make the product vanish. The combined multiplier is then
    // 0.499996 * 1 / 1, the same ratio as before.
    b.set<int8_t>({1});
    ASSERT_EQ(kavroTFLite_mulLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
    EXPECT_EQ(out.get<int8_t>()[0], env == 3 ? 1 : 0) << "MUL env " << env;
  }
}

// Each operator gives exactly what its environment's kernel gives.
TEST(EltwiseOperators, Int8OperatorsRunTheirEnvironmentsKernels) {
  std::mt19937 rng(17);
  for (int32_t env : {0, 3}) {
    Instance inst(env);
    // The second input is stretched along the first and last axes of the output, so the operators
    // cannot take a path for equal shapes.
    Tensor a({2, 3, 4}, KAVRO_TYPE_INT8), b({3, 1}, KAVRO_TYPE_INT8), out({2, 3, 4}, KAVRO_TYPE_INT8);
    a.quant(0.031f, 7);
    b.quant(0.017f, -3);
    out.quant(0.04f, -9);
    for (auto& v : a.bytes) v = static_cast<uint8_t>(rng());
    for (auto& v : b.bytes) v = static_cast<uint8_t>(rng());
    // A second output with the same shape and quantization, filled by calling the plain kernel
    // directly. Comparing whole byte vectors demands equality in every code.
    Tensor k(out.shape, KAVRO_TYPE_INT8);
    k.q = out.q;
    int8_t* kd = reinterpret_cast<int8_t*>(k.bytes.data());
    const int8_t* ad = reinterpret_cast<const int8_t*>(a.bytes.data());
    const int8_t* bd = reinterpret_cast<const int8_t*>(b.bytes.data());
    int32_t status = 0;

    ASSERT_EQ(kavroTFLite_addLayer(&inst, nullptr, out.rec(), a.rec(), b.rec(), nullptr, nullptr), 0);
    // The environment decides which kernel is the reference: the mma form for 3 and the other for
    // 0. ADD and MUL run with the CPU features the instance came with, so whichever build they
    // pick must agree with the plain form bit for bit.
    if (env == 3) {
      kavroTFLite_add_mma_LayerInt8_no_simd(kd, k.rec(), ad, a.rec(), bd, b.rec(), 0, &inst, &status);
    } else {
      kavroTFLite_add_LayerInt8_no_simd(kd, k.rec(), ad, a.rec(), bd, b.rec(), 0, &inst);
    }
    EXPECT_EQ(out.bytes, k.bytes) << "ADD env " << env;

    ASSERT_EQ(kavroTFLite_mulLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
    if (env == 3) {
      kavroTFLite_mul_mma_LayerInt8_no_simd(kd, k.rec(), ad, a.rec(), bd, b.rec(), 0, &inst);
    } else {
      kavroTFLite_mul_LayerInt8_no_simd(kd, k.rec(), ad, a.rec(), bd, b.rec(), 0, &inst);
    }
    EXPECT_EQ(out.bytes, k.bytes) << "MUL env " << env;

    // The squared difference of the widest builds may move by their fused
    // range ends; the reference build is the one to compare with.
    inst.cpu_features = 0;
    ASSERT_EQ(kavroTFLite_squaredDifferenceLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
    if (env == 3) {
      kavroTFLite_squared_difference_mma_LayerInt8_no_simd(kd, k.rec(), ad, a.rec(), bd, b.rec(), 0, &inst);
    } else {
      kavroTFLite_squared_difference_LayerInt8_no_simd(kd, k.rec(), ad, a.rec(), bd, b.rec(), 0, &inst);
    }
    EXPECT_EQ(out.bytes, k.bytes) << "SQUARED_DIFFERENCE env " << env;

    // In environment 0 the SUB formula has its own test above, so the kernel comparison is made
    // for environment 3 alone.
    if (env == 3) {
      ASSERT_EQ(kavroTFLite_subLayer(&inst, nullptr, out.rec(), a.rec(), b.rec()), 0);
      kavroTFLite_sub_mma_LayerInt8_no_simd(kd, k.rec(), ad, a.rec(), bd, b.rec(), 0, &inst, &status);
      EXPECT_EQ(out.bytes, k.bytes) << "SUB env 3";
    }
    // MAXIMUM and MINIMUM compare codes in either environment.
    b.q = a.q;
    out.q = a.q;
    ASSERT_EQ(kavroTFLite_maximumLayer(&inst, out.rec(), a.rec(), b.rec()), 0);
    // Saved because the MINIMUM call below writes to the same output.
    std::vector<uint8_t> larger = out.bytes;
    ASSERT_EQ(kavroTFLite_minimumLayer(&inst, out.rec(), a.rec(), b.rec()), 0);
    for (size_t i = 0; i < out.bytes.size(); ++i) {
      // Finds b's element for output {2, 3, 4} and input {3, 1}. Index 17 has coordinates (1, 1,
      // 1), and (17 / 4) % 3 = 1 picks the middle one.
      const int8_t x = static_cast<int8_t>(a.bytes[i]), y = static_cast<int8_t>(b.bytes[(i / 4) % 3]);
      EXPECT_EQ(static_cast<int8_t>(larger[i]), std::max(x, y));
      EXPECT_EQ(static_cast<int8_t>(out.bytes[i]), std::min(x, y));
    }
  }
}

TEST(EltwiseOperators, Int8ActivationRefusalLeavesTheTextAlone) {
  for (int32_t env : {0, 3}) {
    Instance inst(env);
    Options opt;
    Tensor a({2}, KAVRO_TYPE_INT8), b({2}, KAVRO_TYPE_INT8), out({2}, KAVRO_TYPE_INT8);
    a.quant(0.1f, 0);
    b.quant(0.1f, 0);
    // The range from -0.5 to 12 breaks both rules at once: its negative part rules out RELU, and
    // its upper end also lies outside RELU6's [0, 6].
    out.quant(0.1f, 0).range(-0.5f, 12.0f);
    out.set<int8_t>({9, 9});
    strcpy(inst.text, "earlier");
    EXPECT_EQ(kavroTFLite_addLayer(&inst, add_options(&opt, ActivationFunctionType::RELU), out.rec(), a.rec(),
                                   b.rec(), nullptr, nullptr),
              -7);
    EXPECT_EQ(kavroTFLite_mulLayer(&inst, mul_options(&opt, ActivationFunctionType::RELU6), out.rec(), a.rec(),
                                   b.rec()),
              -7);
    EXPECT_EQ(kavroTFLite_subLayer(&inst, sub_options(&opt, ActivationFunctionType::TANH), out.rec(), a.rec(),
                                   b.rec()),
              -7);
    EXPECT_EQ(out.get<int8_t>(), (std::vector<int8_t>{9, 9}));
    EXPECT_EQ(inst.detail(), "earlier");
    // Only the stated lower bound changes. Scale 0.1 with zero point 0 would still reach -12.8, so
    // the success that follows shows that the check reads the min and max fields, not the scale
    // and zero point.
    out.range(0.0f, 12.0f);
    EXPECT_EQ(kavroTFLite_addLayer(&inst, add_options(&opt, ActivationFunctionType::RELU), out.rec(), a.rec(),
                                   b.rec(), nullptr, nullptr),
              0);
  }
}

// ---- ADD's local data, QUANTIZE's members --------------------------------------------

int g_failing_mallocs = 0;
// Stands in for an allocator that has run out of memory and counts its calls. The counter is
// global and is not reset, so a second test using this hook would disturb the exact count expected
// below.
void* failing_malloc(size_t, const int32_t*, void*) {
  ++g_failing_mallocs;
  return nullptr;
}

TEST(EltwiseOperators, AddKeepsARecordFromCreateToDestroy) {
  Instance inst;
  Tensor a({2}, KAVRO_TYPE_FLOAT32), b({2}, KAVRO_TYPE_FLOAT32), out({2}, KAVRO_TYPE_FLOAT32);
  // Deliberately not null, so the check after creation proves that the slot was written. The
  // pointer is not to be dereferenced.
  void* local = reinterpret_cast<void*>(1);
  int32_t size = -1;
  kavro_process_info info{};
  ASSERT_EQ(kavroTFLite_addLayerCreate(&inst, &local, &size, out.rec(), a.rec(), b.rec(), &info, 0), 0);
  ASSERT_NE(local, nullptr);
  EXPECT_GT(size, 0);
  // The record begins with this 64-bit value, so a change to the record's first field shows up
  // here.
  EXPECT_EQ(*static_cast<int64_t*>(local), 0x0123456789ABCDE9);
  EXPECT_FALSE(kavroTFLite_addLayerIsConvMapping(local));
  EXPECT_EQ(kavroTFLite_addLayerGetSharedMemorySize(&inst, out.rec(), a.rec(), b.rec(), 0, local), 0u);
  // Destroy takes the address of the slot and clears it. That makes the second call see null,
  // which must succeed as well.
  EXPECT_EQ(kavroTFLite_addLayerDestroy(&inst, &local), 0);
  EXPECT_EQ(local, nullptr);
  EXPECT_EQ(kavroTFLite_addLayerDestroy(&inst, &local), 0);
  EXPECT_FALSE(kavroTFLite_addLayerIsConvMapping(nullptr));
  // Swapped in after the first record has been released, so this hook sees just the failing
  // creation.
  inst.malloc_func = failing_malloc;
  // Filled again with a non-null value: a failed creation must set the slot to null rather than
  // leave the old pointer to be destroyed later.
  local = reinterpret_cast<void*>(1);
  EXPECT_EQ(kavroTFLite_addLayerCreate(&inst, &local, &size, out.rec(), a.rec(), b.rec(), &info, 0), -3);
  EXPECT_EQ(local, nullptr);
  EXPECT_EQ(g_failing_mallocs, 1);
}

TEST(EltwiseOperators, QuantizeMembers) {
  Instance inst;
  // Six axes are accepted here, where the broadcasting operators already refuse five. The rule for
  // this operator copies the input's shape, and its limit lies between six and seven.
  Tensor in({1, 1, 1, 1, 2, 3}, KAVRO_TYPE_FLOAT32), out({}, KAVRO_TYPE_INT8);
  kavro_tensor* o = out.rec();
  ASSERT_EQ(kavroTFLite_quantizeLayerUpdateTensor(&inst, o, in.rec()), 0);
  EXPECT_EQ(o->rank, 6);
  EXPECT_EQ(o->shape[5], 3);
  // Only the rank is raised; the record still describes six extents. The refusal therefore has to
  // rest on the rank alone.
  kavro_tensor* seven = in.rec();
  seven->rank = 7;
  EXPECT_EQ(kavroTFLite_quantizeLayerUpdateTensor(&inst, o, seven), -5);
  EXPECT_EQ(inst.detail(), "Unexpected tensor dim.");
  // Unlike ADD, this operator keeps no local data: creation succeeds and leaves the slot null, and
  // destroying that empty slot succeeds too.
  void* local = nullptr;
  int32_t size = 0;
  EXPECT_EQ(kavroTFLite_quantizeLayerCreate(&inst, in.rec(), out.rec(), &local, &size), 0);
  EXPECT_EQ(local, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(kavroTFLite_quantizeLayerDestroy(&inst, &local), 0);
  EXPECT_EQ(local, nullptr);
  // The run member picks the direction from the types, in every build.
  Tensor f({4}, KAVRO_TYPE_FLOAT32), q({4}, KAVRO_TYPE_INT8), back({4}, KAVRO_TYPE_FLOAT32);
  // 1.25 / 0.5 = 2.5 rounds to 3 and -2.5 to -3, so ties go away from zero and the codes are -7
  // and -13. The values 100 and -100 saturate. Going back, (-7 + 10) * 0.5 = 1.5 and (127 + 10) *
  // 0.5 = 68.5.
  q.quant(0.5f, -10);
  f.set<float>({1.25f, -1.25f, 100.0f, -100.0f});
  // The list is evaluated before the loop begins, so its second entry still has the original
  // features although the first pass sets them to 0.
  for (uint32_t features : {0u, inst.cpu_features}) {
    inst.cpu_features = features;
    ASSERT_EQ(kavroTFLite_quantizeLayer(&inst, q.rec(), f.rec(), nullptr), 0);
    EXPECT_EQ(q.get<int8_t>(), (std::vector<int8_t>{-7, -13, 127, -128}));
    ASSERT_EQ(kavroTFLite_quantizeLayer(&inst, back.rec(), q.rec(), nullptr), 0);
    EXPECT_EQ(back.get<float>(), (std::vector<float>{1.5f, -1.5f, 68.5f, -59.0f}));
  }
}

// ---- Through the engine --------------------------------------------------------------

std::string detail(kavro_instance* inst) {
  // Starts as null and becomes an empty string if no text is delivered, so callers can compare or
  // print the result without a check of their own.
  const char* text = nullptr;
  kavroTFLiteGetErrorDetail(inst, &text);
  return text ? text : "";
}

TestTensor tensor(std::vector<int32_t> shape, TensorType type, const std::string& name, float scale = 0.0f,
                  int64_t zp = 0) {
  // A scale of 0 means that the tensor has no quantization, and the zero point is then ignored.
  // Several scales, one per channel, have to be set on the returned value by hand.
  TestTensor t = testTensor(std::move(shape), type, name);
  if (scale != 0.0f) {
    t.quantized = true;
    t.scales = {scale};
    t.zero_points = {zp};
  }
  return t;
}

// The numbers are tensor positions in the model. a becomes the first operand, which matters for
// SUB.
TestOperator binary(tflite::BuiltinOperator code, int32_t a, int32_t b, int32_t out) {
  TestOperator op;
  op.builtin_code = static_cast<int32_t>(code);
  op.inputs = {a, b};
  op.outputs = {out};
  return op;
}

// One instance over its own copy of the model, which must outlive it.
struct Session {
  // The instance is created over these bytes. The destructor's body releases the instance before
  // the members go, so the bytes are still there at that moment.
  std::vector<uint8_t> model;
  kavro_instance* inst = nullptr;
  ~Session() {
    if (inst) kavroTFLiteDestroy(inst);
  }
  // The bytes are stored before the instance is created from them. Call this once per Session,
  // since the destructor releases one instance.
  int32_t create(const std::vector<uint8_t>& bytes, int32_t environment = 0, int32_t mode = 0) {
    model = bytes;
    return kavroTFLiteCreate(&inst, model.data(), model.size(), nullptr, nullptr, nullptr, nullptr, environment,
                             mode, 0);
  }
  template <typename T>
  int32_t input(int32_t k, const std::vector<T>& v) {
    // Turns the position among the graph inputs into a tensor index, then fetches the buffer. The
    // first failing status is returned and nothing is copied. v must not hold more than the tensor
    // has room for.
    int32_t index = -1;
    if (int32_t s = kavroTFLiteGetInputTensorIndex(inst, &index, k)) return s;
    void* data = nullptr;
    if (int32_t s = kavroTFLiteGetTensorBuffer(inst, &data, index)) return s;
    memcpy(data, v.data(), v.size() * sizeof(T));
    return 0;
  }
  template <typename T>
  std::vector<T> tensor_data(int32_t index, size_t n) {
    void* data = nullptr;
    // A failure gives an empty vector, so a comparison with the expected values fails in the
    // ordinary way instead of reading through a null pointer.
    if (kavroTFLiteGetTensorBuffer(inst, &data, index) != 0 || !data) return {};
    return std::vector<T>(static_cast<T*>(data), static_cast<T*>(data) + n);
  }
  template <typename T>
  std::vector<T> output(int32_t k, size_t n) {
    // Maps the position among the graph outputs to a tensor index. n is the caller's element count
    // and must fit the tensor.
    int32_t index = -1;
    kavroTFLiteGetOutputTensorIndex(inst, &index, k);
    return tensor_data<T>(index, n);
  }
};

TEST(EltwiseEngine, ConstantMulIsComputedOnceWhileShapesAreInferred) {
  // out = x + c0 * c1, with c0 * c1 folded by the engine.
  TestModel m;
  // Operators refer to tensors by the order of insertion: x is 0, c0 is 1, c1 is 2, the product 3
  // and y 4.
  m.tensors.push_back(tensor({2, 2}, TensorType::FLOAT32, "x"));
  TestTensor c0 = tensor({2, 2}, TensorType::FLOAT32, "c0");
  c0.data = testBytes<float>({1.0f, 2.0f, 3.0f, 4.0f});
  TestTensor c1 = tensor({2}, TensorType::FLOAT32, "c1");
  // The two values repeat over both rows of c0: 1 * 10, 2 * -1, 3 * 10 and 4 * -1 give the product
  // 10, -2, 30, -4.
  c1.data = testBytes<float>({10.0f, -1.0f});
  m.tensors.push_back(c0);
  m.tensors.push_back(c1);
  m.tensors.push_back(tensor({2, 2}, TensorType::FLOAT32, "product"));
  m.tensors.push_back(tensor({2, 2}, TensorType::FLOAT32, "y"));
  m.operators.push_back(binary(tflite::BuiltinOperator::MUL, 1, 2, 3));
  m.operators.push_back(binary(tflite::BuiltinOperator::ADD, 0, 3, 4));
  m.inputs = {0};
  m.outputs = {4};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  for (int32_t mode : {0, 1}) {
    Session r;
    ASSERT_EQ(r.create(bytes, 0, mode), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(r.inst), 0) << detail(r.inst);
    // Checked, like the product's values below, before any prediction has run. Both must therefore
    // be the work of allocation.
    EXPECT_TRUE(r.inst->tensors[3].constant);
    EXPECT_EQ(r.inst->local_data[0], nullptr);     // a MUL without SiLU keeps no local data
    EXPECT_NE(r.inst->local_data[1], nullptr);     // ADD always keeps its record
    EXPECT_EQ(r.tensor_data<float>(3, 4), (std::vector<float>{10.0f, -2.0f, 30.0f, -4.0f}));
    ASSERT_EQ(r.input<float>(0, {0.5f, 0.5f, 0.5f, 0.5f}), 0);
    ASSERT_EQ(kavroTFLitePredict(r.inst), 0) << detail(r.inst);
    // Each element is the folded product plus 0.5, which shows that ADD reads the forwarded
    // constant during prediction.
    EXPECT_EQ(r.output<float>(0, 4), (std::vector<float>{10.5f, -1.5f, 30.5f, -3.5f}));
  }
}

// Allocator hooks that keep the peak of live bytes and refuse any request
// far beyond what a small model could need, so a regression fails here
// instead of taking the machine's memory.
struct PeakHooks {
  // Maps each block handed out to its size, because Free receives only a pointer. An empty map
  // after the instance is destroyed means that every block was given back.
  std::map<void*, size_t> live;
  size_t bytes = 0, peak = 0, largest = 0;
  static void* Malloc(size_t size, const int32_t*, void* user) {
    PeakHooks* h = static_cast<PeakHooks*>(user);
    // Recorded before the limit is applied, so a refused request still shows in largest and fails
    // the bound at the end.
    if (size > h->largest) h->largest = size;
    // The limit is 256 MiB for one request.
    if (size > (size_t{256} << 20)) return nullptr;
    // A request for no bytes still gets a block of its own, because malloc(0) may return null,
    // which the caller could take for a failure.
    void* p = malloc(size ? size : 1);
    h->live[p] = size;
    h->bytes += size;
    if (h->bytes > h->peak) h->peak = h->bytes;
    return p;
  }
  static void* Memcpy(void* d, const void* s, size_t n, void*) { return memcpy(d, s, n); }
  static void Free(void* p, void* user) {
    PeakHooks* h = static_cast<PeakHooks*>(user);
    auto it = h->live.find(p);
    // A pointer that is not in the map, null included, is ignored, so the byte count cannot drop
    // below what is live.
    if (it == h->live.end()) return;
    h->bytes -= it->second;
    h->live.erase(it);
    free(p);
  }
};

// A model that declares a graph input [8000000, 0, 0, 4] and takes its
// MINIMUM with a [1, 8, 8, 4] tensor: the output is empty, and allocating
// takes no more than the model's few declared bytes justify (once it took
// gigabytes for a 1,456-byte model).
TEST(EltwiseEngine, EmptyExtentsBroadcastToEmptyOutputs) {
  // The path is relative, so the test depends on the directory it is started from. The size check
  // on the next line stops the test at once if the fixture was not found or is a different file.
  const std::vector<uint8_t> bytes = readTestModel("../fixtures/zero_dim_broadcast.tflite");
  ASSERT_EQ(bytes.size(), 1456u);
  for (int32_t environment : {0, 3}) {
    for (int32_t mode : {0, 1}) {
      for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
        SCOPED_TRACE(::testing::Message() << "environment " << environment << " memory mode " << mode << " flags "
                                          << flags);
        // One set of counters per configuration. It has to outlive the instance, which passes its
        // address to Free while being destroyed.
        PeakHooks hooks;
        kavro_instance* inst = nullptr;
        ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), PeakHooks::Malloc, PeakHooks::Memcpy,
                                    PeakHooks::Free, &hooks, environment, mode, flags),
                  0);
        const int32_t allocated = kavroTFLiteAllocateTensors(inst);
        // The static planner does not place empty tensors yet and refuses the
        // plan in memory mode 1; it must still refuse without the gigabytes.
        if (mode == 1 && allocated != 0) {
          EXPECT_EQ(allocated, KAVRO_TFLITE_STATUS_OTHER_ERROR) << detail(inst);
          // This branch leaves the loop body early, so it must release the instance itself and
          // repeat the final checks.
          kavroTFLiteDestroy(inst);
          EXPECT_TRUE(hooks.live.empty());
          EXPECT_LT(hooks.largest, size_t{1} << 20);
          EXPECT_LT(hooks.peak, size_t{2} << 20);
          continue;
        }
        EXPECT_EQ(allocated, 0) << detail(inst);
        // Room for six extents; only the first rank of them are compared. The zeros in the middle
        // must survive in the output, next to the 8000000.
        int32_t out = -1, rank = 0, shape[6] = {};
        kavroTFLiteGetOutputTensorIndex(inst, &out, 0);
        kavroTFLiteGetTensorDimension(inst, &rank, out);
        kavroTFLiteGetTensorShape(inst, shape, out);
        EXPECT_EQ(std::vector<int32_t>(shape, shape + rank), (std::vector<int32_t>{8000000, 0, 0, 4}));
        int32_t x = -1;
        ASSERT_EQ(kavroTFLiteGetInputTensorIndex(inst, &x, 1), 0);
        void* data = nullptr;
        ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &data, x), 0);
        // The second input has 8 * 8 * 4 = 256 floats. They are filled so that prediction reads
        // defined values, although the empty output depends on none of them.
        memset(data, 0, 8 * 8 * 4 * sizeof(float));
        EXPECT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
        kavroTFLiteDestroy(inst);
        EXPECT_TRUE(hooks.live.empty());
        // The fixed overheads (records, texts, the MMA buffer of about 512 KiB)
        // and a few KiB of tensors.
        EXPECT_LT(hooks.largest, size_t{1} << 20);
        EXPECT_LT(hooks.peak, size_t{2} << 20);
      }
    }
  }
}

TEST(EltwiseEngine, RefusalsAreDecoratedWithTheOperator) {
  {  // a broadcast mismatch, at allocation
    // The last extents agree at 3 and the first are 2 and 4, neither of them 1, so allocation
    // stops in the shape rule. The engine appends the operator's position and name to the text.
    TestModel m;
    m.tensors = {tensor({2, 3}, TensorType::FLOAT32, "a"), tensor({4, 3}, TensorType::FLOAT32, "b"),
                 tensor({2, 3}, TensorType::FLOAT32, "o")};
    m.operators = {binary(tflite::BuiltinOperator::ADD, 0, 1, 2)};
    m.inputs = {0, 1};
    m.outputs = {2};
    Session r;
    ASSERT_EQ(r.create(buildTestModel(m)), 0);
    EXPECT_EQ(kavroTFLiteAllocateTensors(r.inst), -4);
    EXPECT_EQ(detail(r.inst), "Eltwise shape mismatch between input1 and input2 (idx.0 operator.ADD)");
  }
  {  // MAXIMUM of int8 tensors quantized differently, at allocation
    TestModel m;
    // The output agrees with b, so the refusal comes from input a's different scale.
    m.tensors = {tensor({3}, TensorType::INT8, "a", 0.2f), tensor({3}, TensorType::INT8, "b", 0.1f),
                 tensor({3}, TensorType::INT8, "o", 0.1f)};
    m.operators = {binary(tflite::BuiltinOperator::MAXIMUM, 0, 1, 2)};
    m.inputs = {0, 1};
    m.outputs = {2};
    Session r;
    ASSERT_EQ(r.create(buildTestModel(m)), 0);
    EXPECT_EQ(kavroTFLiteAllocateTensors(r.inst), -5);
    EXPECT_EQ(detail(r.inst), "Invalid quantize parameter. (idx.0 operator.MAXIMUM)");
  }
  {  // SUB of int32 tensors, at prediction
    TestModel m;
    m.tensors = {tensor({3}, TensorType::INT32, "a"), tensor({3}, TensorType::INT32, "b"),
                 tensor({3}, TensorType::INT32, "o")};
    m.operators = {binary(tflite::BuiltinOperator::SUB, 0, 1, 2)};
    m.inputs = {0, 1};
    m.outputs = {2};
    Session r;
    ASSERT_EQ(r.create(buildTestModel(m)), 0);
    // Allocation succeeds, because the shape rule does not look at the element type. The type is
    // refused when the operator runs.
    ASSERT_EQ(kavroTFLiteAllocateTensors(r.inst), 0);
    EXPECT_EQ(kavroTFLitePredict(r.inst), -5);
    EXPECT_EQ(detail(r.inst), "Unexpected DataType. (idx.0 operator.SUB)");
  }
  {  // an operator without its second input
    TestModel m;
    m.tensors = {tensor({3}, TensorType::FLOAT32, "a"), tensor({3}, TensorType::FLOAT32, "o")};
    // binary() fills in two inputs, and the list is then cut to one. The refusal at allocation
    // comes before any operand is read.
    TestOperator op = binary(tflite::BuiltinOperator::MUL, 0, 0, 1);
    op.inputs = {0};
    m.operators = {op};
    m.inputs = {0};
    m.outputs = {1};
    Session r;
    ASSERT_EQ(r.create(buildTestModel(m)), 0);
    EXPECT_EQ(kavroTFLiteAllocateTensors(r.inst), -4);
    EXPECT_EQ(detail(r.inst), "operator needs two inputs and an output (idx.0 operator.MUL)");
  }
}

// float -> QUANTIZE -> ADD (int8) -> DEQUANTIZE -> float, in both environments
// and memory modes, against the quantize and ADD kernels run by hand.
TEST(EltwiseEngine, QuantizedAddChainInBothEnvironments) {
  TestModel m;
  // The positions 0 to 5 are x, y, qx, qy, qs and s; the operators below refer to them by these
  // numbers.
  m.tensors = {tensor({2, 4}, TensorType::FLOAT32, "x"),     tensor({4}, TensorType::FLOAT32, "y"),
               tensor({2, 4}, TensorType::INT8, "qx", 0.02f, 5), tensor({4}, TensorType::INT8, "qy", 0.01f, -7),
               tensor({2, 4}, TensorType::INT8, "qs", 0.03f, -3), tensor({2, 4}, TensorType::FLOAT32, "s")};
  TestOperator qx, qy, dq;
  qx.builtin_code = qy.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::QUANTIZE);
  dq.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::DEQUANTIZE);
  qx.inputs = {0};
  qx.outputs = {2};
  qy.inputs = {1};
  qy.outputs = {3};
  dq.inputs = {4};
  dq.outputs = {5};
  // The order is the order of execution: both QUANTIZE operators have to come before the ADD that
  // reads their outputs.
  m.operators = {qx, qy, binary(tflite::BuiltinOperator::ADD, 2, 3, 4), dq};
  m.inputs = {0, 1};
  m.outputs = {5};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  // The values stay inside the ranges of their int8 tensors, so rounding is compared rather than
  // saturation. For example -2.6 / 0.02 + 5 = -125, just above the lowest code.
  const std::vector<float> x = {0.1f, -0.37f, 1.5f, -2.6f, 0.0f, 0.33f, -0.8f, 2.0f};
  const std::vector<float> y = {0.05f, -0.5f, 1.2f, -0.01f};
  for (int32_t env : {0, 3}) {
    // The codes by hand.
    Instance inst(env);
    Tensor fx({2, 4}, KAVRO_TYPE_FLOAT32), fy({4}, KAVRO_TYPE_FLOAT32), cx({2, 4}, KAVRO_TYPE_INT8),
        cy({4}, KAVRO_TYPE_INT8), cs({2, 4}, KAVRO_TYPE_INT8), fs({2, 4}, KAVRO_TYPE_FLOAT32);
    fx.set(x);
    fy.set(y);
    cx.quant(0.02f, 5);
    cy.quant(0.01f, -7);
    cs.quant(0.03f, -3);
    // The same member serves both directions: float to int8 here, and int8 to float for the last
    // step of the chain.
    ASSERT_EQ(kavroTFLite_quantizeLayer(&inst, cx.rec(), fx.rec(), nullptr), 0);
    ASSERT_EQ(kavroTFLite_quantizeLayer(&inst, cy.rec(), fy.rec(), nullptr), 0);
    ASSERT_EQ(kavroTFLite_addLayer(&inst, nullptr, cs.rec(), cx.rec(), cy.rec(), nullptr, nullptr), 0);
    ASSERT_EQ(kavroTFLite_quantizeLayer(&inst, fs.rec(), cs.rec(), nullptr), 0);
    // The memory mode decides where tensors are placed, not their values, so one expected result
    // per environment is enough.
    for (int32_t mode : {0, 1}) {
      Session r;
      ASSERT_EQ(r.create(bytes, env, mode), 0);
      ASSERT_EQ(kavroTFLiteAllocateTensors(r.inst), 0) << detail(r.inst);
      ASSERT_EQ(r.input(0, x), 0);
      ASSERT_EQ(r.input(1, y), 0);
      ASSERT_EQ(kavroTFLitePredict(r.inst), 0) << detail(r.inst);
      EXPECT_EQ(r.output<float>(0, 8), fs.get<float>()) << "env " << env << " mode " << mode;
    }
  }
}

// A graph input large enough to be copied in over the pool, quantized as its
// first operator, in every configuration a host can choose: both
// environments and memory modes, DIRECT_IO (no copy at all) and a host copy
// function (the copy on the calling thread); two predictions with different
// inputs, so a copy left out shows as the first input's codes.
TEST(EltwiseEngine, LargeInputsCopiedInOverThePoolInEveryConfiguration) {
  // 160 * 224 * 3 = 107520 floats, or 430080 bytes.
  const std::vector<int32_t> shape = {1, 160, 224, 3};
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  TestModel m;
  m.tensors = {tensor(shape, TensorType::FLOAT32, "x"), tensor(shape, TensorType::INT8, "q", 0.015f, -9)};
  TestOperator q;
  q.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::QUANTIZE);
  q.inputs = {0};
  q.outputs = {1};
  m.operators = {q};
  m.inputs = {0};
  m.outputs = {1};
  const std::vector<uint8_t> bytes = buildTestModel(m);
  std::mt19937 rng(31);
  // With scale 0.015 and zero point -9 the codes cover about -1.79 to 2.04, so draws near either
  // end of this interval also saturate.
  std::uniform_real_distribution<float> value(-2.2f, 2.2f);
  std::vector<std::vector<float>> inputs(2, std::vector<float>(n));
  for (auto& in : inputs)
    for (float& v : in) v = value(rng);
  // The codes of the quantize kernel called by hand.
  std::vector<std::vector<int8_t>> want;
  // The quantize member is run in environment 0 alone, and its codes serve as the expectation for
  // both environments.
  for (const auto& in : inputs) {
    Instance inst(0);
    Tensor fx(shape, KAVRO_TYPE_FLOAT32), cx(shape, KAVRO_TYPE_INT8);
    fx.set(in);
    cx.quant(0.015f, -9);
    EXPECT_EQ(kavroTFLite_quantizeLayer(&inst, cx.rec(), fx.rec(), nullptr), 0);
    want.push_back(cx.get<int8_t>());
  }
  // Static, because the hook below must convert to a plain function pointer and so cannot capture
  // a local variable.
  static int copies;
  const kavro_memcpy_func own_copy = [](void* d, const void* src, size_t count, void*) -> void* {
    ++copies;
    return memcpy(d, src, count);
  };
  for (int32_t env : {0, 3}) {
    for (int32_t mode : {0, 1}) {
      for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_DIRECT_IO)}) {
        for (bool host_copy : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "env " << env << " mode " << mode << " flags " << flags
                                            << " host copy " << host_copy);
          copies = 0;
          kavro_instance* inst = nullptr;
          ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, host_copy ? own_copy : nullptr,
                                      nullptr, nullptr, env, mode, flags),
                    0);
          ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << detail(inst);
          // Reset once more after allocation, so that only copies made during the two predictions
          // are counted.
          copies = 0;
          int32_t in = -1, out = -1;
          kavroTFLiteGetInputTensorIndex(inst, &in, 0);
          kavroTFLiteGetOutputTensorIndex(inst, &out, 0);
          for (size_t k = 0; k < inputs.size(); ++k) {
            // The buffers are fetched again in each round instead of being kept across a
            // prediction.
            void* data = nullptr;
            ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &data, in), 0);
            // The plain memcpy is the host writing its input. It does not pass through the counted
            // hook.
            memcpy(data, inputs[k].data(), n * sizeof(float));
            ASSERT_EQ(kavroTFLitePredict(inst), 0) << detail(inst);
            ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &data, out), 0);
            EXPECT_EQ(memcmp(data, want[k].data(), n), 0) << "prediction " << k;
          }
          kavroTFLiteDestroy(inst);
          // The host's copy function copies the input in on every prediction,
          // unless the host writes in place.
          if (host_copy) {
            // A nonzero flags value here is DIRECT_IO. The lower bound of 2 in the other branch
            // stands for one input copy per prediction and leaves room for further copies.
            if (flags) {
              EXPECT_EQ(copies, 0);
            } else {
              EXPECT_GE(copies, 2);
            }
          }
        }
      }
    }
  }
}

TEST(EltwiseEngine, PerChannelDequantizeOfConstantWeights) {
  TestModel m;
  TestTensor w = tensor({2, 3}, TensorType::INT8, "w");
  // The helper accepts a single scale, so the two per-channel pairs are set by hand. Dimension 0
  // assigns them by row: 0.5 with zero point 0 to the first, 0.25 with 4 to the second.
  w.quantized = true;
  w.scales = {0.5f, 0.25f};
  w.zero_points = {0, 4};
  w.quantized_dimension = 0;
  // The first row becomes 1, -1, 3. The second becomes (8 - 4) * 0.25 = 1, (0 - 4) * 0.25 = -1 and
  // (-4 - 4) * 0.25 = -2, and x doubles it to 2, -2, -4. Using one pair for both rows would give
  // other values.
  w.data = testBytes<int8_t>({2, -2, 6, 8, 0, -4});
  m.tensors = {tensor({2, 3}, TensorType::FLOAT32, "x"), w, tensor({2, 3}, TensorType::FLOAT32, "wf"),
               tensor({2, 3}, TensorType::FLOAT32, "y")};
  TestOperator dq;
  dq.builtin_code = static_cast<int32_t>(tflite::BuiltinOperator::DEQUANTIZE);
  dq.inputs = {1};
  dq.outputs = {2};
  m.operators = {dq, binary(tflite::BuiltinOperator::MUL, 0, 2, 3)};
  m.inputs = {0};
  m.outputs = {3};
  Session r;
  ASSERT_EQ(r.create(buildTestModel(m)), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(r.inst), 0) << detail(r.inst);
  ASSERT_EQ(r.input<float>(0, {1, 1, 1, 2, 2, 2}), 0);
  ASSERT_EQ(kavroTFLitePredict(r.inst), 0) << detail(r.inst);
  EXPECT_EQ(r.output<float>(0, 6), (std::vector<float>{1.0f, -1.0f, 3.0f, 2.0f, -2.0f, -4.0f}));
}

// ---- Dispatch rows -------------------------------------------------------------------

// One operator of a one-operator model, called through its row with a fusion
// record of the test's choosing.
struct RowCall {
  // The call record points into this buffer and at the members below, so a RowCall has to stay
  // where it was built; a copy would still point at the original.
  std::vector<uint8_t> bytes;
  Instance inst;
  // Copies of the records, whose data pointers still lead to the test's own Tensor storage. Shapes
  // and flags written by a pass are therefore seen here, while computed values appear in the
  // Tensor.
  std::vector<kavro_tensor> tensors;
  kavro_fuse_info fuse{};
  void* local = nullptr;
  int32_t local_size = 0;
  kavro_process_info info{};
  uint8_t attention_seen = 0;
  kavro_row_call call{};

  // Takes the first operator of the first subgraph from the serialized model. The records replace
  // the model's tensors, so their element types need not match those that the model declares.
  RowCall(const TestModel& m, std::vector<kavro_tensor> records) : bytes(buildTestModel(m)), tensors(records) {
    const tflite::Model* model = flatbuffers::GetRoot<tflite::Model>(bytes.data());
    const tflite::Operator* op = model->subgraphs()->Get(0)->operators()->Get(0);
    inst.tensor_count = static_cast<int32_t>(tensors.size());
    call.instance = &inst;
    call.tensors = tensors.data();
    call.model = model;
    call.op = op;
    call.inputs = op->inputs();
    call.outputs = op->outputs();
    call.k = 0;
    call.builtin_code = m.operators[0].builtin_code;
    call.dispatch_code = call.builtin_code;
    call.fuse = &fuse;
    // The row gets the address of the slot, so creation can fill it and destruction can clear it,
    // and the test can plant a value before either.
    call.local_data = &local;
    call.local_data_size = &local_size;
    call.process_info = &info;
    call.attention_seen = &attention_seen;
  }
  int32_t run(int32_t pass) {
    call.pass = pass;
    // Cleared before each pass, so a test has to read the flag before it runs the next pass.
    call.absorbed = 0;
    return kavroTFLite_dispatchRow(call.dispatch_code)->run(&call);
  }
};

TestModel one_operator(tflite::BuiltinOperator code, int32_t inputs) {
  TestModel m;
  // Makes one tensor more than there are inputs, and the last is the output. For two inputs these
  // are t0, t1 and t2, with output position 2.
  for (int32_t t = 0; t <= inputs; ++t) m.tensors.push_back(tensor({2}, TensorType::FLOAT32, "t" + std::to_string(t)));
  TestOperator op;
  op.builtin_code = static_cast<int32_t>(code);
  for (int32_t t = 0; t < inputs; ++t) op.inputs.push_back(t);
  op.outputs = {inputs};
  m.operators = {op};
  m.inputs = {0};
  m.outputs = {inputs};
  return m;
}

// In a fused DEQUANTIZE - EXP or SQRT - QUANTIZE chain the two ends do not
// run, and the DEQUANTIZE's output becomes a view that is never written; the
// QUANTIZE after a fused POW does not run either.
TEST(EltwiseRows, QuantizeAndDequantizeInsideFusedChains) {
  for (tflite::BuiltinOperator code : {tflite::BuiltinOperator::DEQUANTIZE, tflite::BuiltinOperator::QUANTIZE}) {
    const bool dequantize = code == tflite::BuiltinOperator::DEQUANTIZE;
    // The record types follow the direction under test, while the model itself declares float32
    // throughout.
    Tensor in({2}, dequantize ? KAVRO_TYPE_INT8 : KAVRO_TYPE_FLOAT32);
    Tensor out({2}, dequantize ? KAVRO_TYPE_FLOAT32 : KAVRO_TYPE_INT8);
    (dequantize ? in : out).quant(0.5f, 1);
    // Chosen so that an operator that runs must change the output. Code 4 becomes (4 - 1) * 0.5 =
    // 1.5. Read as floats, the same bytes are tiny positive values that quantize to the zero point
    // 1. Neither result has the byte pattern 0xEE.
    in.bytes.assign(in.bytes.size(), 4);
    const std::vector<uint8_t> untouched(out.bytes.size(), 0xEE);
    // Chain 0 is an unfused operator, chain 1 the EXP or SQRT fusion and chain 2 the POW fusion.
    // Chain 0 proves that the passes do write when nothing is fused.
    for (int32_t chain = 0; chain < 3; ++chain) {
      RowCall row(one_operator(code, 1), {*in.rec(), *out.rec()});
      if (chain == 1) row.fuse.exp_sqrt = 1;
      if (chain == 2) {
        row.fuse.pow = 1;
        // The entry names operator 0, the position of the row's only operator, so a QUANTIZE finds
        // itself listed as part of the chain.
        row.fuse.pow_ops[2] = 0;
      }
      const bool skipped = chain == 1 || (chain == 2 && !dequantize);
      // The row's copy of the record already points at this storage, so the refill must keep the
      // same size. It also removes what the previous chain wrote.
      out.bytes = untouched;
      ASSERT_EQ(row.run(EACH_LAYERS_UPDATE_TENSOR), 0);
      ASSERT_EQ(row.run(EACH_LAYERS_CREATE), 0);
      ASSERT_EQ(row.run(EACH_LAYERS_DSA), 0);
      // Only a DEQUANTIZE in the EXP or SQRT chain is absorbed, and the same pass marks its output
      // tensor virtual. A skipped QUANTIZE leaves both at 0.
      EXPECT_EQ(row.call.absorbed, chain == 1 && dequantize ? 1 : 0);
      EXPECT_EQ(row.tensors[1].is_virtual, chain == 1 && dequantize ? 1 : 0);
      ASSERT_EQ(row.run(EACH_LAYERS_PREDICT), 0);
      EXPECT_EQ(out.bytes == untouched, skipped) << "chain " << chain << (dequantize ? " DEQUANTIZE" : " QUANTIZE");
      ASSERT_EQ(row.run(EACH_LAYERS_DESTROY), 0);
      EXPECT_EQ(row.local, nullptr);
    }
  }
}

TEST(EltwiseRows, MulKeepsNoLocalDataAndHandsSiLUToItsMembers) {
  Tensor a({2}, KAVRO_TYPE_FLOAT32), b({2}, KAVRO_TYPE_FLOAT32), out({2}, KAVRO_TYPE_FLOAT32);
  a.set<float>({2.0f, 3.0f});
  b.set<float>({4.0f, 0.5f});
  {
    RowCall row(one_operator(tflite::BuiltinOperator::MUL, 2), {*a.rec(), *b.rec(), *out.rec()});
    // Planted so that the null found after creation is known to have been written by the row.
    row.local = reinterpret_cast<void*>(1);
    ASSERT_EQ(row.run(EACH_LAYERS_UPDATE_TENSOR), 0);
    ASSERT_EQ(row.run(EACH_LAYERS_CREATE), 0);
    EXPECT_EQ(row.local, nullptr);
    ASSERT_EQ(row.run(EACH_LAYERS_PREDICT), 0);
    EXPECT_EQ(out.get<float>(), (std::vector<float>{8.0f, 1.5f}));
    // Destroy looks at the slot, not at the fusion flag.
    row.local = kavroTFLite_malloc(&row.inst, 16);
    ASSERT_EQ(row.run(EACH_LAYERS_DESTROY), 0);
    EXPECT_EQ(row.local, nullptr);
    // The slot is already null, and a second destroy must accept that.
    ASSERT_EQ(row.run(EACH_LAYERS_DESTROY), 0);
  }
  {
    RowCall row(one_operator(tflite::BuiltinOperator::MUL, 2), {*a.rec(), *b.rec(), *out.rec()});
    // Under the SiLU mark the MUL's slot belongs to the SiLU members, which
    // build a table for int8 only and refuse float32.
    row.fuse.silu = 1;
    // Creation succeeds and leaves the slot null, so float32 is turned down only at prediction.
    EXPECT_EQ(row.run(EACH_LAYERS_CREATE), 0);
    EXPECT_EQ(row.local, nullptr);
    EXPECT_EQ(row.run(EACH_LAYERS_PREDICT), -5);
    EXPECT_EQ(row.inst.detail(), "Unexpected DataType.");
  }
}

TEST(EltwiseRows, AddAsksForNoSharedScratchAndHandsItsRecordOver) {
  Tensor a({2}, KAVRO_TYPE_FLOAT32), b({2}, KAVRO_TYPE_FLOAT32), out({2}, KAVRO_TYPE_FLOAT32);
  a.set<float>({2.0f, 3.0f});
  b.set<float>({4.0f, 0.5f});
  RowCall row(one_operator(tflite::BuiltinOperator::ADD, 2), {*a.rec(), *b.rec(), *out.rec()});
  // Looks the row up directly, because the scratch size comes from a separate callback that run()
  // does not reach.
  const kavro_dispatch_row* r = kavroTFLite_dispatchRow(static_cast<int32_t>(tflite::BuiltinOperator::ADD));
  ASSERT_NE(r->shared_size, nullptr);
  ASSERT_EQ(row.run(EACH_LAYERS_UPDATE_TENSOR), 0);
  ASSERT_EQ(row.run(EACH_LAYERS_CREATE), 0);
  ASSERT_NE(row.local, nullptr);
  // Asked after creation, when the slot already holds ADD's record; even so, no shared scratch is
  // requested.
  EXPECT_EQ(r->shared_size(&row.call), 0u);
  ASSERT_EQ(row.run(EACH_LAYERS_PREDICT), 0);
  // 2 + 4 = 6 and 3 + 0.5 = 3.5. No options table was set, so no clamp applies.
  EXPECT_EQ(out.get<float>(), (std::vector<float>{6.0f, 3.5f}));
  ASSERT_EQ(row.run(EACH_LAYERS_DESTROY), 0);
  EXPECT_EQ(row.local, nullptr);
  // This mark on MUL's row belongs with the folding of a constant product, which the engine test
  // above checks from the outside.
  EXPECT_EQ(kavroTFLite_dispatchRow(static_cast<int32_t>(tflite::BuiltinOperator::MUL))->forwards_constants, 1);
}

}  // namespace
