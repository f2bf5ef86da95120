// Int8 ADD in the MMALIB-compatible environment on the convolution path: which
// ADDs are mapped, the record create builds, the exact results against a
// scalar model of the mapping's formulas, the refusals of the run, and that
// every other ADD keeps running on the element-wise kernels.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_internal.h"
#include "core/simd_common.h"
#include "counting_hooks.h"
#include "layers/add.h"
#include "layers/add_conv.h"
#include "layers/convolution.h"
#include "model_builder.h"
#include "simd/simd_kernels.h"

namespace {

using tflite::TensorType;

// Environment code under which create may choose the mapping. The tests use 0 as the counterpart,
// where the same ADD stays unmapped and the convolution kernel returns -11.
constexpr int32_t kEnvMmalib = 3;

// A bare instance for calling the layer members without loading a model. The two error buffers
// live inside the object, and the base's pointers refer to them.
struct Instance : kavro_instance {
  char text[KAVRO_ERROR_DETAIL_SIZE] = {0};
  char work[KAVRO_ERROR_DETAIL_SIZE] = {0};
  // The base is value-initialised, so every field not assigned below starts at zero. The
  // capability must be detected before the feature word, which is derived from it.
  explicit Instance(int32_t env = kEnvMmalib) : kavro_instance{} {
    error_detail = text;
    error_detail_work = work;
    environment = env;
    cpu_capability = kavroTFLite_intel_cpu_capability();
    cpu_features = kavroTFLite_featuresFromCapability(cpu_capability);
    malloc_func = kavroTFLite_DefaultMalloc;
    memcpy_func = kavroTFLite_DefaultMemcpy;
    free_func = kavroTFLite_DefaultFree;
  }
  // A copy would keep error_detail and error_detail_work pointing at the buffers of the object it
  // was copied from, so copying is disabled.
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
};

// A tensor record over its own bytes, with the range the loader derives from
// the int8 bounds.
struct Tensor {
  std::vector<int32_t> shape;
  int8_t type;
  // Raw storage for whatever type the tensor has; for other types than int8 its size is four times
  // the element count.
  std::vector<int8_t> bytes;
  std::vector<kavro_quantize_param> q;
  kavro_tensor t{};

  // The range is that of codes -128 and 127 taken back to real values: scale 0.1 with zero point 3
  // gives min -13.1 and max 12.4.
  Tensor(std::vector<int32_t> s, int8_t ty, float scale, int64_t zp) : shape(std::move(s)), type(ty) {
    int64_t n = 1;
    for (int32_t d : shape) n *= d;
    bytes.assign(static_cast<size_t>(n) * (ty == KAVRO_TYPE_INT8 ? 1 : 4), 0);
    q.push_back(kavro_quantize_param{(-128.0f - static_cast<float>(zp)) * scale,
                                     (127.0f - static_cast<float>(zp)) * scale, scale, 1.0f / scale, zp});
  }
  // Rebuilds the record from nothing on each call and returns the same member. Call it again after
  // replacing bytes or q, because their storage may have moved. Anything set through an earlier
  // pointer, such as the constant flag, is cleared by the next call.
  kavro_tensor* rec() {
    t = kavro_tensor{};
    t.type = type;
    t.rank = static_cast<int8_t>(shape.size());
    for (size_t k = 0; k < shape.size(); ++k) t.shape[k] = shape[k];
    t.quantization_count = static_cast<int32_t>(q.size());
    t.quantization = q.data();
    t.data = bytes.data();
    return &t;
  }
};

// ---- The scalar model ----------------------------------------------------------------

// The environment-3 requantization record of a channel: multiplier and shift
// searched from shift 22 down, the zero point in the accumulator domain, the
// output range truncated to codes.
struct MmalibRecord {
  // Stays within 1 to 255 unless the shift has already reached 0, when a ratio above 255 is kept
  // as it is.
  int64_t m;
  int32_t shift;
  // Set when the ratio rounds to no multiplier at all; the model then leaves the accumulator out.
  bool zero;
  int64_t bias_term;
  int64_t low, high;
};

// Worked values: input scale 0.1, weight scale 1/127 and output scale 0.15 give a ratio of about
// 0.0052493. At shift 22 that is 22017, far above 255, and the search stops at shift 15 with m =
// 172. An output zero point of -1 becomes -32768 / 172 = -190.5, rounded to a bias term of -191.
MmalibRecord mmalibRecord(double in_scale, double w_scale, const kavro_quantize_param& out) {
  const double ratio = (in_scale / static_cast<double>(out.scale)) * w_scale;
  MmalibRecord r{};
  r.shift = 22;
  int64_t m = static_cast<int64_t>(round(ratio * 4194304.0));
  // Finds the largest shift whose multiplier fits in eight unsigned bits. Each step rounds the
  // ratio afresh instead of halving the previous m, so rounding errors do not add up.
  while (m > 255 && r.shift > 0) {
    --r.shift;
    m = static_cast<int64_t>(round(ratio * ldexp(1.0, r.shift)));
  }
  // Happens only at shift 22, for a ratio below 2^-23. Input scale 0.002 over output scale 1000
  // gives about 0.066 at that shift, hence 0. Storing m as 1 keeps the division below defined, and
  // the bias term 3 * 2^22 then shifts back to exactly the zero point 3.
  r.zero = m == 0;
  r.m = m == 0 ? 1 : m;
  // The zero point is added before the multiplication, so it is divided by m / 2^shift here.
  // Rounding it to a whole accumulator unit is part of the result and must be kept for a bit-exact
  // comparison.
  r.bias_term = static_cast<int32_t>(
      roundf(static_cast<float>(out.zero_point * (int64_t{1} << r.shift)) / static_cast<float>(r.m)));
  const float zp = static_cast<float>(out.zero_point);
  // The casts drop the fraction toward zero, so a float quotient of -127.99999 would give -127,
  // not -128. Rounding here instead could move the clamp by one code.
  const int32_t low = static_cast<int32_t>(out.min / out.scale + zp);
  const int32_t high = static_cast<int32_t>(out.max / out.scale + zp);
  r.low = low < -128 ? -128 : low;
  r.high = high > 127 ? 127 : high;
  return r;
}

// Weights and bias for one pair of addends. Both addends are read relative to the single zero
// point zp, that of the addend with weight 127.
struct Mapping {
  int32_t w_a, w_b, bias;
  int64_t zp;
};

// The addend of the strictly larger scale gets 127, the other its scale
// ratio in 127ths (in float), and the bias moves it onto its own zero point.
Mapping mapping(const kavro_quantize_param& qa, const kavro_quantize_param& qb) {
  // The comparison is strict, so equal scales take the second branch, where B counts as the larger
  // and supplies the zero point.
  if (qa.scale > qb.scale) {
    const int32_t w = static_cast<int32_t>(floorf((qb.scale * 127.0f) / qa.scale));
    // The bias follows from w * (b - zpb) = w * (b - zpa) + w * (zpa - zpb). With scales 0.2 and
    // 0.05 and zero points 7 and -4, w is floor(6.35 / 0.2) = 31 and the bias is 31 * 11 = 341.
    return {127, w, w * static_cast<int32_t>(qa.zero_point - qb.zero_point), qa.zero_point};
  }
  // The smaller scale is divided by the larger one, so the weight cannot exceed 127 and fits in
  // int8.
  const int32_t w = static_cast<int32_t>(floorf((qa.scale * 127.0f) / qb.scale));
  return {w, 127, static_cast<int32_t>(qb.zero_point - qa.zero_point) * w, qb.zero_point};
}

std::vector<int8_t> scalarModel(const std::vector<int8_t>& a, const std::vector<int8_t>& b,
                                const kavro_quantize_param& qa, const kavro_quantize_param& qb,
                                const kavro_quantize_param& qo) {
  const Mapping mp = mapping(qa, qb);
  // Must choose the same addend as mapping() does, since the weights are expressed in 127ths of
  // this scale.
  const float larger = qa.scale > qb.scale ? qa.scale : qb.scale;
  const MmalibRecord r = mmalibRecord(larger, 1.0f / 127.0f, qo);
  std::vector<int8_t> out(a.size());
  for (size_t j = 0; j < a.size(); ++j) {
    const int64_t acc = mp.bias + mp.w_a * (a[j] - mp.zp) + mp.w_b * (b[j] - mp.zp);
    const int64_t x = r.zero ? r.bias_term : r.bias_term + acc;
    // Shifting by one less, adding 1 and halving rounds to nearest with halves going up: 447716 >>
    // 14 is 27, and (27 + 1) >> 1 is 14. Shift 0 is handled apart because shift - 1 would be
    // negative.
    int64_t y = r.shift ? (((r.m * x) >> (r.shift - 1)) + 1) >> 1 : x;
    y = y < r.low ? r.low : y;
    y = y > r.high ? r.high : y;
    out[j] = static_cast<int8_t>(y < -128 ? -128 : (y > 127 ? 127 : y));
  }
  return out;
}

// Draws from the full int8 range. The generator is passed by pointer so that successive calls
// continue its sequence: two addends get different data, yet a fixed seed repeats the whole test.
std::vector<int8_t> randomCodes(size_t n, std::mt19937* rng) {
  std::vector<int8_t> v(n);
  for (auto& c : v) c = static_cast<int8_t>((*rng)() & 0xff);
  return v;
}

// ---- Members called directly ---------------------------------------------------------

struct Created {
  Instance inst;
  // Starts null so that the destructor can run even when a test ends before create.
  void* local = nullptr;
  int32_t size = 0;
  kavro_process_info info{};
  explicit Created(int32_t env = kEnvMmalib) : inst(env) {}
  // Also runs after a test has called destroy itself. That call resets local to null, so the
  // second one receives no record.
  ~Created() { kavroTFLite_addLayerDestroy(&inst, &local); }
  // Meaningful only after a successful create, which stores this record type for unmapped ADDs
  // too.
  const kavro_add_conv_info* record() const { return static_cast<const kavro_add_conv_info*>(local); }
};

// Checks the weight as 4 output channels by 8 input channels. Inputs 0 to 3 belong to A and 4 to 7
// to B, so output channel i has A's weight at column i, B's at column i + 4 and zeros elsewhere.
TEST(AddConv, RecordOfTheSpecifiedWorkedValues) {
  struct Case {
    float sa, sb;
    int64_t zpa, zpb;
    int32_t w_first, w_second, bias;  // weight of output channel 0 at input channels 0 and 4
    bool view_is_b;
  };
  const Case cases[] = {
      {0.1f, 0.1f, 3, 5, 127, 127, 254, true},      // equal scales: B is the larger by the tie rule
      {0.2f, 0.05f, 7, -4, 127, 31, 31 * 11, false},  // floorf(6.35 / 0.2) = 31
      {0.05f, 0.2f, 7, -4, 31, 127, -11 * 31, true},
  };
  for (const Case& c : cases) {
    Created cr;
    Tensor a({1, 2, 3, 8}, KAVRO_TYPE_INT8, c.sa, c.zpa), b({1, 2, 3, 8}, KAVRO_TYPE_INT8, c.sb, c.zpb),
        out({1, 2, 3, 8}, KAVRO_TYPE_INT8, 0.3f, 2);
    // The counter is compared as a difference, so the check covers only what this create adds.
    const int64_t before = cr.inst.bytes[KAVRO_BYTES_TRANSFORM_WEIGHT];
    ASSERT_EQ(kavroTFLite_addLayerCreate(&cr.inst, &cr.local, &cr.size, out.rec(), a.rec(), b.rec(), &cr.info, 0),
              0)
        << cr.inst.text;
    ASSERT_TRUE(kavroTFLite_addLayerIsConvMapping(cr.local));
    const kavro_add_conv_info* r = cr.record();
    EXPECT_EQ(r->tag, 0x0123456789ABCDE9);
    // The record's published 960 bytes, then the convolution's four records.
    EXPECT_EQ(cr.size, 960 + 4 * 32);
    EXPECT_EQ(cr.inst.bytes[KAVRO_BYTES_TRANSFORM_WEIGHT] - before, 16 + 96 + 32 + 96);
    const int8_t* w = static_cast<const int8_t*>(r->weight.data);
    for (int32_t i = 0; i < 4; ++i) {
      for (int32_t m = 0; m < 8; ++m) {
        const int32_t expect = m == i ? c.w_first : (m == i + 4 ? c.w_second : 0);
        EXPECT_EQ(w[i * 8 + m], expect) << "channel " << i << " input " << m;
      }
      EXPECT_EQ(static_cast<const int32_t*>(r->bias.data)[i], c.bias);
      EXPECT_EQ(r->weight.quantization[i].scale, 1.0f / 127.0f);
      EXPECT_EQ(r->bias.quantization[i].scale, c.sa > c.sb ? c.sa : c.sb);
    }
    // The concatenated input has one quantization for both halves, that of the addend with weight
    // 127; the bias makes up for the other zero point.
    const kavro_quantize_param& vq = r->input_view.quantization[0];
    EXPECT_EQ(vq.scale, c.view_is_b ? c.sb : c.sa);
    EXPECT_EQ(vq.zero_point, c.view_is_b ? c.zpb : c.zpa);
    // Height and channels are refolded into groups of four: 2 * 8 / 4 = 4 rows. The output view
    // holds 4 * 3 * 4 = 48 codes, the same as 2 * 3 * 8, and the input view twice that because it
    // carries both addends.
    const int32_t view_in[4] = {1, 2 * 8 / 4, 3, 8}, view_out[4] = {1, 4, 3, 4};
    for (int32_t d = 0; d < 4; ++d) {
      EXPECT_EQ(r->input_view.shape[d], view_in[d]);
      EXPECT_EQ(r->output_view.shape[d], view_out[d]);
    }
  }
}

// The mapping needs every one of its conditions; without one the record stays
// unused and nothing but the record is allocated.
TEST(AddConv, MappingConditions) {
  struct Case {
    const char* name;
    int32_t env;
    uint8_t prefer_channel_last;
    std::vector<int32_t> a_shape, b_shape;
    bool constant_b;
    int8_t out_type;
    bool mapped;
  };
  // The first row satisfies every condition and each later row breaks just one, so an unmapped
  // result points to that condition.
  const Case cases[] = {
      {"mapped", kEnvMmalib, 0, {2, 3, 5, 12}, {2, 3, 5, 12}, false, KAVRO_TYPE_INT8, true},
      {"default environment", 0, 0, {2, 3, 5, 12}, {2, 3, 5, 12}, false, KAVRO_TYPE_INT8, false},
      {"prefers channel last", kEnvMmalib, 1, {2, 3, 5, 12}, {2, 3, 5, 12}, false, KAVRO_TYPE_INT8, false},
      {"channels 6", kEnvMmalib, 0, {1, 2, 2, 6}, {1, 2, 2, 6}, false, KAVRO_TYPE_INT8, false},
      {"broadcast", kEnvMmalib, 0, {1, 2, 2, 4}, {1, 1, 1, 4}, false, KAVRO_TYPE_INT8, false},
      {"rank 3", kEnvMmalib, 0, {2, 2, 4}, {2, 2, 4}, false, KAVRO_TYPE_INT8, false},
      {"constant addend", kEnvMmalib, 0, {1, 2, 2, 4}, {1, 2, 2, 4}, true, KAVRO_TYPE_INT8, false},
      {"float output", kEnvMmalib, 0, {1, 2, 2, 4}, {1, 2, 2, 4}, false, KAVRO_TYPE_FLOAT32, false},
  };
  for (const Case& c : cases) {
    // Declared before the Created object so that it is destroyed after it; the destructor of
    // Created still frees through these hooks.
    CountingHooks hooks;
    Created cr(c.env);
    cr.inst.malloc_func = CountingHooks::Malloc;
    cr.inst.free_func = CountingHooks::Free;
    cr.inst.user_data = &hooks;
    Tensor a(c.a_shape, KAVRO_TYPE_INT8, 0.05f, 1), b(c.b_shape, KAVRO_TYPE_INT8, 0.07f, -2),
        out(c.a_shape, c.out_type, 0.1f, 0);
    // The pointer is kept because calling b.rec() again for create would rebuild the record and
    // clear the constant flag.
    kavro_tensor* bt = b.rec();
    bt->constant = c.constant_b ? 1 : 0;
    ASSERT_EQ(kavroTFLite_addLayerCreate(&cr.inst, &cr.local, &cr.size, out.rec(), a.rec(), bt, &cr.info,
                                         c.prefer_channel_last),
              0)
        << c.name;
    EXPECT_EQ(kavroTFLite_addLayerIsConvMapping(cr.local), c.mapped) << c.name;
    EXPECT_EQ(cr.record()->tag, 0x0123456789ABCDE9) << c.name;
    EXPECT_EQ(hooks.mallocs, c.mapped ? 7 : 1) << c.name;
    // The record is allocated at its published size, mapped or not.
    EXPECT_EQ(hooks.live.at(cr.local), 960u) << c.name;
    if (!c.mapped) {
      EXPECT_EQ(cr.size, 960) << c.name;
    }
    // The scratch of the internal convolution, on views of the shapes create builds.
    uint64_t expect = 0;
    // The expected size is worked out independently, by asking the convolution about hand-built
    // views. Shape {2, 3, 5, 12} has 3 * 12 / 4 = 9 rows, giving an output view {2, 9, 5, 4} and
    // an input view {2, 9, 5, 8}. An unmapped ADD is expected to need 0 bytes.
    if (c.mapped) {
      kavro_tensor ov = kavro_tensor{}, iv = kavro_tensor{}, w = kavro_tensor{}, bias = kavro_tensor{};
      const int32_t rows = c.a_shape[1] * c.a_shape[3] / 4;
      const int32_t os[4] = {c.a_shape[0], rows, c.a_shape[2], 4}, is[4] = {c.a_shape[0], rows, c.a_shape[2], 8},
                    ws[4] = {4, 1, 1, 8}, bs[4] = {1, 1, 1, 4};
      ov.type = iv.type = w.type = KAVRO_TYPE_INT8;
      bias.type = KAVRO_TYPE_INT32;
      ov.rank = iv.rank = w.rank = bias.rank = 4;
      memcpy(ov.shape, os, sizeof os);
      memcpy(iv.shape, is, sizeof is);
      memcpy(w.shape, ws, sizeof ws);
      memcpy(bias.shape, bs, sizeof bs);
      kavro_conv_param p{1, 1, 1, 1, KAVRO_PADDING_VALID, KAVRO_ACTIVATION_NONE, 1};
      expect = kavroTFLite_conv2DLayerGetSharedMemorySize(&cr.inst, &p, &ov, &iv, &w, &bias, kEnvMmalib);
      EXPECT_GT(expect, 0u);
    }
    // b.rec() is rebuilt here without the constant flag, and the channel-last preference is not
    // passed either. The 0 expected for those rows therefore has to come from the record that
    // create stored.
    EXPECT_EQ(kavroTFLite_addLayerGetSharedMemorySize(&cr.inst, out.rec(), a.rec(), b.rec(), c.env, cr.local),
              expect)
        << c.name;
    // Destroyed explicitly, ahead of the destructor, so that the hooks can be checked for blocks
    // still live.
    EXPECT_EQ(kavroTFLite_addLayerDestroy(&cr.inst, &cr.local), 0);
    EXPECT_EQ(cr.local, nullptr);
    EXPECT_TRUE(hooks.live.empty()) << c.name;
  }
  // Asking without a record is allowed: the answers are not mapped and zero scratch bytes.
  EXPECT_FALSE(kavroTFLite_addLayerIsConvMapping(nullptr));
  EXPECT_FALSE(kavroTFLite_addConvLayerIsConvMapping(nullptr));
  Instance inst;
  EXPECT_EQ(kavroTFLite_addLayerGetSharedMemorySize(&inst, nullptr, nullptr, nullptr, kEnvMmalib, nullptr), 0u);
}

// A failed allocation at any step gives -3, and destroy frees what was made.
TEST(AddConv, EveryAllocationFailureIsCleanedUp) {
  // Indices 0 to 6 cover the seven allocations that a mapped create makes, as counted in the test
  // above. An allocation added to create needs a larger bound here and a new count there.
  for (int64_t fail = 0; fail < 7; ++fail) {
    CountingHooks hooks;
    hooks.fail_at = fail;
    Instance inst;
    inst.malloc_func = CountingHooks::Malloc;
    inst.free_func = CountingHooks::Free;
    inst.user_data = &hooks;
    Tensor a({1, 2, 2, 4}, KAVRO_TYPE_INT8, 0.05f, 1), b({1, 2, 2, 4}, KAVRO_TYPE_INT8, 0.07f, -2),
        out({1, 2, 2, 4}, KAVRO_TYPE_INT8, 0.1f, 0);
    // A junk non-null value. Create has to overwrite it even when its first allocation fails,
    // otherwise destroy would be handed address 1.
    void* local = reinterpret_cast<void*>(1);
    int32_t size = -1;
    kavro_process_info info{};
    EXPECT_EQ(kavroTFLite_addLayerCreate(&inst, &local, &size, out.rec(), a.rec(), b.rec(), &info, 0), -3)
        << "failing malloc " << fail;
    // Only the first failure is required to leave no record. After a later one, local may hold a
    // partly built record, which the destroy below must release with all it owns.
    if (fail == 0) {
      EXPECT_EQ(local, nullptr);
    }
    EXPECT_EQ(kavroTFLite_addLayerDestroy(&inst, &local), 0);
    EXPECT_TRUE(hooks.live.empty()) << "failing malloc " << fail;
  }
}

// The mapped run against the scalar model, and the refusals of the run in
// their order.
TEST(AddConv, DirectRunMatchesTheModelAndRefusesInOrder) {
  std::mt19937 rng(3);
  Created cr;
  // A has the larger scale, so it gets weight 127 and B gets floor(0.021 * 127 / 0.043) = 62. The
  // bias is 62 * (-9 - 14) = -1426, which exercises a negative correction.
  Tensor a({2, 3, 5, 8}, KAVRO_TYPE_INT8, 0.043f, -9), b({2, 3, 5, 8}, KAVRO_TYPE_INT8, 0.021f, 14),
      out({2, 3, 5, 8}, KAVRO_TYPE_INT8, 0.06f, 3);
  a.bytes = randomCodes(a.bytes.size(), &rng);
  b.bytes = randomCodes(b.bytes.size(), &rng);
  ASSERT_EQ(kavroTFLite_addLayerCreate(&cr.inst, &cr.local, &cr.size, out.rec(), a.rec(), b.rec(), &cr.info, 0), 0);
  ASSERT_TRUE(kavroTFLite_addLayerIsConvMapping(cr.local));
  ASSERT_EQ(kavroTFLite_addLayer(&cr.inst, nullptr, out.rec(), a.rec(), b.rec(), nullptr, cr.local), 0)
      << cr.inst.text;
  EXPECT_EQ(out.bytes, scalarModel(a.bytes, b.bytes, a.q[0], b.q[0], out.q[0]));

  // Operands reshaped after create would be read past their ends.
  Tensor wide({2, 3, 5, 12}, KAVRO_TYPE_INT8, 0.06f, 3);
  const std::vector<int8_t> untouched = wide.bytes;
  // Only the output is wider here; a and b keep the shapes used at create. The copy taken above
  // shows that the refusal comes before any byte is written.
  EXPECT_EQ(kavroTFLite_addLayer(&cr.inst, nullptr, wide.rec(), a.rec(), b.rec(), nullptr, cr.local), -5);
  EXPECT_STREQ(cr.inst.text, KAVRO_TEXT_ADD_CONV_SHAPE);
  EXPECT_EQ(wide.bytes, untouched);

  // convAddLayer's checks, each on copies of the record's tensors.
  const kavro_add_conv_info* r = cr.record();
  const kavro_requantize_param* table = static_cast<const kavro_requantize_param*>(r->conv_local_data);
  const int32_t* bias = static_cast<const int32_t*>(r->bias.data);
  kavro_conv_param p{1, 1, 1, 1, KAVRO_PADDING_VALID, KAVRO_ACTIVATION_NONE, 1};
  // Both entries are identical, so only their number can cause the refusal, not a difference in
  // values.
  kavro_quantize_param two[2] = {out.q[0], out.q[0]};
  // One broken call and the text it must give. The spoil functions are plain pointers, so their
  // lambdas cannot capture, and the two-entry quantization is passed as an argument.
  struct Refusal {
    const char* text;
    void (*spoil)(kavro_tensor* ov, kavro_tensor* iv, kavro_tensor* w, kavro_quantize_param* two);
  };
  // The rows follow the order of the checks. Each of the first four also breaks the check of the
  // row after it, so the reported text proves which check ran first. Reordering the checks in the
  // layer would fail here even though every call is still refused.
  const Refusal refusals[] = {
      {KAVRO_TEXT_DATATYPE_MISMATCH, [](kavro_tensor* ov, kavro_tensor*, kavro_tensor*, kavro_quantize_param*) {
         ov->type = KAVRO_TYPE_INT32;
         ov->quantization_count = 2;
       }},
      {KAVRO_TEXT_MULTIPLE_QUANTIZE, [](kavro_tensor* ov, kavro_tensor* iv, kavro_tensor*, kavro_quantize_param* q) {
         // Both types change together so that the mismatch check passes and the quantization count
         // is reached.
         ov->type = iv->type = KAVRO_TYPE_INT32;
         ov->quantization = q;
         ov->quantization_count = 2;
       }},
      {KAVRO_TEXT_UNEXPECTED_DATATYPE, [](kavro_tensor* ov, kavro_tensor* iv, kavro_tensor* w, kavro_quantize_param*) {
         // The operand types again agree and the quantization count is left alone, which lets the
         // call get as far as the type check; the weight type is the later fault.
         ov->type = iv->type = KAVRO_TYPE_INT32;
         w->type = KAVRO_TYPE_INT32;
       }},
      {KAVRO_TEXT_WEIGHT_INT8, [](kavro_tensor* ov, kavro_tensor*, kavro_tensor* w, kavro_quantize_param*) {
         w->type = KAVRO_TYPE_INT32;
         ov->shape[3] = 8;
       }},
      {KAVRO_TEXT_SINGLE_QUANTIZE, [](kavro_tensor* ov, kavro_tensor*, kavro_tensor*, kavro_quantize_param*) {
         ov->shape[3] = 8;
       }},
  };
  for (const Refusal& f : refusals) {
    // Fresh copies for each row keep the record intact, so one row's changes cannot reach the
    // next. They are shallow: the weight data and quantization arrays are still the record's.
    kavro_tensor ov = r->output_view, iv = r->input_view, w = r->weight;
    ov.data = out.bytes.data();
    // The input view has no single buffer behind it; the kernel input is the two addends, attached
    // as sources 0 and 1.
    iv.virtual_sources[0] = a.bytes.data();
    iv.virtual_sources[1] = b.bytes.data();
    f.spoil(&ov, &iv, &w, two);
    const std::vector<int8_t> before = out.bytes;
    EXPECT_EQ(kavroTFLite_convAddLayer(&cr.inst, &p, &ov, &iv, &w, bias, &r->bias, table, nullptr, nullptr, nullptr),
              -5);
    EXPECT_STREQ(cr.inst.text, f.text);
    EXPECT_EQ(out.bytes, before);
  }
}

// Outside environment 3 the kernel refuses without a text and writes nothing.
TEST(AddConv, KernelRefusesOtherEnvironments) {
  // The record is built by an instance in environment 3 and then passed to the kernel with another
  // instance in environment 0, so the environment alone explains the refusal.
  Created cr;
  Tensor a({1, 1, 2, 4}, KAVRO_TYPE_INT8, 0.04f, 0), b({1, 1, 2, 4}, KAVRO_TYPE_INT8, 0.02f, 0),
      out({1, 1, 2, 4}, KAVRO_TYPE_INT8, 0.05f, 0);
  a.bytes.assign(a.bytes.size(), 50);
  ASSERT_EQ(kavroTFLite_addLayerCreate(&cr.inst, &cr.local, &cr.size, out.rec(), a.rec(), b.rec(), &cr.info, 0), 0);
  const kavro_add_conv_info* r = cr.record();
  Instance other(0);
  // A marker text: if the kernel set or cleared the error detail, the last check would notice.
  strcpy(other.text, "earlier");
  // Filled with a value the sum cannot produce: 50 * 0.04 / 0.05 = 40 for every element, so any
  // written result would differ from 99.
  out.bytes.assign(out.bytes.size(), 99);
  kavro_tensor iv = r->input_view;
  EXPECT_EQ(kavroTFLite_convAddLayerInt8(&other, out.bytes.data(), &r->output_view, a.bytes.data(), &iv,
                                         b.bytes.data(), &iv, static_cast<const int8_t*>(r->weight.data), &r->weight,
                                         static_cast<const int32_t*>(r->bias.data), &r->bias,
                                         static_cast<const kavro_requantize_param*>(r->conv_local_data)),
            -11);
  EXPECT_EQ(out.bytes, std::vector<int8_t>(out.bytes.size(), 99));
  EXPECT_STREQ(other.text, "earlier");
}

// ---- Models through the engine --------------------------------------------------------

TestTensor tensor(std::vector<int32_t> shape, TensorType type, const std::string& name, float scale = 0.0f,
                  int64_t zp = 0) {
  TestTensor t = testTensor(std::move(shape), type, name);
  // A scale of 0 stands for no quantization and leaves the tensor without scale or zero point, as
  // the int32 shape tensor needs.
  if (scale != 0.0f) {
    t.quantized = true;
    t.scales = {scale};
    t.zero_points = {zp};
  }
  return t;
}

TestOperator op(tflite::BuiltinOperator code, std::vector<int32_t> inputs, int32_t out) {
  TestOperator o;
  o.builtin_code = static_cast<int32_t>(code);
  o.inputs = std::move(inputs);
  o.outputs = {out};
  return o;
}

std::string detail(kavro_instance* inst) {
  const char* text = nullptr;
  kavroTFLiteGetErrorDetail(inst, &text);
  return text ? text : "";
}

struct Session {
  // Keeps the model bytes alive as long as the instance. The destructor body destroys the instance
  // first, and the vector goes only afterwards.
  std::vector<uint8_t> model;
  kavro_instance* inst = nullptr;
  ~Session() {
    if (inst) kavroTFLiteDestroy(inst);
  }
  int32_t create(const std::vector<uint8_t>& bytes, int32_t environment) {
    model = bytes;
    return kavroTFLiteCreate(&inst, model.data(), model.size(), nullptr, nullptr, nullptr, nullptr, environment, 0,
                             0);
  }
  kavro_tensor* input_tensor(int32_t k) {
    int32_t index = -1;
    kavroTFLiteGetInputTensorIndex(inst, &index, k);
    return &inst->tensors[index];
  }
  // Call after the tensors are allocated, with exactly as many codes as the tensor holds. ASSERT
  // needs a void function and leaves only this helper, so the calling test goes on after a failure
  // here.
  void set_input(int32_t k, const std::vector<int8_t>& v) {
    int32_t index = -1;
    ASSERT_EQ(kavroTFLiteGetInputTensorIndex(inst, &index, k), 0);
    void* data = nullptr;
    ASSERT_EQ(kavroTFLiteGetTensorBuffer(inst, &data, index), 0);
    ASSERT_NE(data, nullptr);
    memcpy(data, v.data(), v.size());
  }
  // Returns an empty vector when there is no buffer, so the comparison in the test fails instead
  // of reading through null. n must not exceed the tensor's size in bytes.
  std::vector<int8_t> output(size_t n) {
    int32_t index = -1;
    kavroTFLiteGetOutputTensorIndex(inst, &index, 0);
    void* data = nullptr;
    if (kavroTFLiteGetTensorBuffer(inst, &data, index) != 0 || !data) return {};
    return std::vector<int8_t>(static_cast<int8_t*>(data), static_cast<int8_t*>(data) + n);
  }
};

struct AddCase {
  std::vector<int32_t> shape;
  float sa, sb, so;
  int64_t zpa, zpb, zpo;
};

// a + b -> out, both addends graph inputs.
std::vector<uint8_t> addModel(const AddCase& c) {
  TestModel m;
  m.tensors = {tensor(c.shape, TensorType::INT8, "a", c.sa, c.zpa), tensor(c.shape, TensorType::INT8, "b", c.sb, c.zpb),
               tensor(c.shape, TensorType::INT8, "out", c.so, c.zpo)};
  m.operators = {op(tflite::BuiltinOperator::ADD, {0, 1}, 2)};
  m.inputs = {0, 1};
  m.outputs = {2};
  return buildTestModel(m);
}

size_t elements(const std::vector<int32_t>& shape) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

// Both scale orders, equal scales, zero points across the range, an output
// range that clips, and one that maps the multiplier to zero.
TEST(AddConvEngine, MappedAddMatchesTheScalarModelBitForBit) {
  const AddCase cases[] = {
      {{1, 4, 4, 8}, 0.1f, 0.1f, 0.15f, 3, 5, -1},
      {{1, 4, 4, 8}, 0.2f, 0.05f, 0.2f, 7, -4, 0},
      {{2, 3, 5, 12}, 0.013f, 0.047f, 0.05f, -128, 127, 10},
      {{1, 7, 3, 4}, 0.5f, 0.31f, 0.04f, 0, -60, 100},
      {{1, 2, 9, 16}, 0.0021f, 0.0037f, 0.004f, 90, -90, -128},
      {{1, 1, 1, 4}, 0.001f, 0.002f, 1000.0f, 1, 2, 3},
  };
  std::mt19937 rng(11);
  int32_t routes_differ = 0;
  for (const AddCase& c : cases) {
    Session s;
    ASSERT_EQ(s.create(addModel(c), kEnvMmalib), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(s.inst), 0) << detail(s.inst);
    ASSERT_TRUE(kavroTFLite_addLayerIsConvMapping(s.inst->local_data[0]));
    const size_t n = elements(c.shape);
    const std::vector<int8_t> a = randomCodes(n, &rng), b = randomCodes(n, &rng);
    s.set_input(0, a);
    s.set_input(1, b);
    ASSERT_EQ(kavroTFLitePredict(s.inst), 0) << detail(s.inst);
    int32_t out_index = -1;
    kavroTFLiteGetOutputTensorIndex(s.inst, &out_index, 0);
    // The quantization is taken from the loaded tensors, not from the case, so the model clamps
    // with the same min and max that the engine uses.
    const std::vector<int8_t> expect =
        scalarModel(a, b, s.input_tensor(0)->quantization[0], s.input_tensor(1)->quantization[0],
                    s.inst->tensors[out_index].quantization[0]);
    EXPECT_EQ(s.output(n), expect) << "scales " << c.sa << " " << c.sb << " zero points " << c.zpa << " " << c.zpb;
    // The element-wise MMALIB kernel rounds differently, so these data tell
    // the two routes apart.
    kavro_tensor ta = *s.input_tensor(0), tb = *s.input_tensor(1), to = s.inst->tensors[out_index];
    // The copied records point at separate buffers, so the element-wise run below cannot disturb
    // the engine's tensors.
    std::vector<int8_t> ca = a, cb = b, eltwise(n, 0);
    ta.data = ca.data();
    tb.data = cb.data();
    to.data = eltwise.data();
    // Passing no record as the last argument selects the element-wise kernel, even though this
    // instance holds a mapped one.
    ASSERT_EQ(kavroTFLite_addLayer(s.inst, nullptr, &to, &ta, &tb, nullptr, nullptr), 0);
    if (eltwise != expect) ++routes_differ;
  }
  // Without some differing cases, equality with the model would not show that the convolution ran.
  // Not every case can differ, as with the multiplier of zero, where all outputs are the zero
  // point.
  EXPECT_GE(routes_differ, 3);
}

// Every build this CPU can execute, chosen by narrowing the feature word,
// gives the same bytes.
TEST(AddConvEngine, IdenticalBytesInEveryRunnableBuild) {
  struct Build {
    const char* name;
    uint32_t needs;
  };
  const Build builds[] = {
      {"avx512_vnni", KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI},
      {"avx512", KAVRO_TFLITE_CPU_FEATURE_AVX512},
      {"avx2_vnni", KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI},
      {"avx2", KAVRO_TFLITE_CPU_FEATURE_AVX2},
      {"avx", KAVRO_TFLITE_CPU_FEATURE_AVX},
      {"sse42", KAVRO_TFLITE_CPU_FEATURE_SSE42},
      {"sse2", KAVRO_TFLITE_CPU_FEATURE_SSE2},
      {"no_simd", 0},
  };
  const AddCase c{{2, 7, 9, 20}, 0.031f, 0.017f, 0.04f, 6, -13, 2};
  Session s;
  ASSERT_EQ(s.create(addModel(c), kEnvMmalib), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(s.inst), 0) << detail(s.inst);
  ASSERT_TRUE(kavroTFLite_addLayerIsConvMapping(s.inst->local_data[0]));
  std::mt19937 rng(5);
  const size_t n = elements(c.shape);
  // The inputs are set once and reused by every build, so any difference in the output comes from
  // the kernels.
  s.set_input(0, randomCodes(n, &rng));
  s.set_input(1, randomCodes(n, &rng));
  // Read before the loop narrows the feature word; later it would show only the features of the
  // last build tried.
  const uint32_t detected = s.inst->cpu_features;
  std::vector<int8_t> first;
  std::set<std::string> ran;
  for (const Build& b : builds) {
    // All the needed bits must be present: avx2_vnni is skipped on a CPU with AVX2 but no VNNI.
    // The last row needs nothing and is never skipped, so at least one build runs.
    if ((detected & b.needs) != b.needs) continue;
    ASSERT_EQ(kavroTFLiteSetCpuFeatures(s.inst, b.needs), 0);
    ASSERT_EQ(kavroTFLitePredict(s.inst), 0) << detail(s.inst);
    ran.insert(kavroTFLite_simdBuildName(s.inst));
    const std::vector<int8_t> got = s.output(n);
    // The first build that runs becomes the reference for all later ones.
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << b.name;
  }
  EXPECT_GE(ran.size(), 1u);
  printf("builds run: %zu\n", ran.size());
}

// ADDs the mapping leaves alone run on the element-wise kernels of their
// environment: the engine's result equals the element-wise member on copies
// of the same tensor records.
TEST(AddConvEngine, UnmappedAddsKeepTheElementWiseKernels) {
  struct Case {
    const char* name;
    int32_t env;
    std::vector<int32_t> a_shape, b_shape;
    bool constant_b;
    bool reshape_after;
  };
  const Case cases[] = {
      {"channels 6", kEnvMmalib, {1, 3, 2, 6}, {1, 3, 2, 6}, false, false},
      {"constant addend", kEnvMmalib, {1, 3, 2, 8}, {1, 3, 2, 8}, true, false},
      {"default environment", 0, {1, 3, 2, 8}, {1, 3, 2, 8}, false, false},
      {"prefers channel last", kEnvMmalib, {1, 3, 2, 8}, {1, 3, 2, 8}, false, true},
      {"broadcast", kEnvMmalib, {1, 3, 2, 8}, {1, 1, 1, 8}, false, false},
  };
  std::mt19937 rng(23);
  for (const Case& c : cases) {
    // Counted separately because the broadcast case has 48 codes in a but only 8 in b.
    const size_t na = elements(c.a_shape), nb = elements(c.b_shape);
    const std::vector<int8_t> a = randomCodes(na, &rng), b = randomCodes(nb, &rng);
    TestModel m;
    m.tensors = {tensor(c.a_shape, TensorType::INT8, "a", 0.031f, 4), tensor(c.b_shape, TensorType::INT8, "b", 0.012f, -6),
                 tensor(c.a_shape, TensorType::INT8, "sum", 0.04f, 1)};
    // A constant addend is stored in the model and left out of the graph inputs, so input 1 must
    // not be set later on.
    if (c.constant_b) m.tensors[1].data = std::vector<uint8_t>(b.begin(), b.end());
    m.operators = {op(tflite::BuiltinOperator::ADD, {0, 1}, 2)};
    m.inputs = c.constant_b ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 1};
    m.outputs = {2};
    // The preference cannot be passed to create through the engine, so a RESHAPE consuming the sum
    // brings it about. The push order fixes the indices: shape becomes tensor 3 and flat tensor 4.
    // Flat has the scale and zero point of sum, so its codes can be compared with the sum's.
    if (c.reshape_after) {
      TestTensor shape = tensor({2}, TensorType::INT32, "shape");
      shape.data = testBytes(std::vector<int32_t>{1, static_cast<int32_t>(na)});
      m.tensors.push_back(shape);
      m.tensors.push_back(tensor({1, static_cast<int32_t>(na)}, TensorType::INT8, "flat", 0.04f, 1));
      m.operators.push_back(op(tflite::BuiltinOperator::RESHAPE, {2, 3}, 4));
      m.outputs = {4};
    }
    Session s;
    ASSERT_EQ(s.create(buildTestModel(m), c.env), 0) << c.name;
    ASSERT_EQ(kavroTFLiteAllocateTensors(s.inst), 0) << c.name << ": " << detail(s.inst);
    EXPECT_FALSE(kavroTFLite_addLayerIsConvMapping(s.inst->local_data[0])) << c.name;
    s.set_input(0, a);
    if (!c.constant_b) s.set_input(1, b);
    ASSERT_EQ(kavroTFLitePredict(s.inst), 0) << c.name << ": " << detail(s.inst);

    // The reference runs on copies of the records with their own data, b's included when it is a
    // constant in the model.
    kavro_tensor ta = s.inst->tensors[0], tb = s.inst->tensors[1], to = s.inst->tensors[2];
    std::vector<int8_t> ca = a, cb = b, expect(na, 0);
    ta.data = ca.data();
    tb.data = cb.data();
    to.data = expect.data();
    ASSERT_EQ(kavroTFLite_addLayer(s.inst, nullptr, &to, &ta, &tb, nullptr, nullptr), 0) << c.name;
    EXPECT_EQ(s.output(na), expect) << c.name;
  }
}

// A fused activation on a mapped ADD: the convolution realises it only
// through the output range, so an activation that range implies keeps the
// mapping (and its bytes), and one it does not is refused as on the
// element-wise kernels of both environments, never dropped.
TEST(AddConvEngine, FusedActivationAsInEveryEnvironment) {
  struct Case {
    const char* name;
    tflite::ActivationFunctionType activation;
    float out_scale;
    int64_t out_zp;
    int32_t status;
  };
  using A = tflite::ActivationFunctionType;
  // Whether an activation is implied follows from the output range. Scale 0.05 with zero point
  // -128 covers 0 to 12.75, which satisfies RELU but not RELU6; zero point 3 starts at -6.55,
  // below RELU. Scale 6/255 covers exactly 0 to 6, and 1/128 with zero point 0 stays within -1 to
  // 1. TANH is not a clamp, so no range can stand in for it.
  const Case cases[] = {
      {"none", A::NONE, 0.05f, 3, 0},
      {"relu implied by the range", A::RELU, 0.05f, -128, 0},
      {"relu below the range", A::RELU, 0.05f, 3, -7},
      {"relu6 implied by the range", A::RELU6, 6.0f / 255, -128, 0},
      {"relu6 past the range", A::RELU6, 0.05f, -128, -7},
      {"relu_n1_to_1 implied by the range", A::RELU_N1_TO_1, 1.0f / 128, 0, 0},
      {"relu_n1_to_1 past the range", A::RELU_N1_TO_1, 0.05f, 0, -7},
      {"tanh", A::TANH, 0.05f, 0, -7},
  };
  const std::vector<int32_t> shape = {1, 3, 5, 8};
  std::mt19937 rng(31);
  const size_t n = elements(shape);
  const std::vector<int8_t> a = randomCodes(n, &rng), b = randomCodes(n, &rng);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int8_t> mapped_plain;
    // The plain pass must come first because it records the output that the fused pass is compared
    // with.
    for (bool fused : {false, true}) {
      TestModel m;
      m.tensors = {tensor(shape, TensorType::INT8, "a", 0.03f, 4), tensor(shape, TensorType::INT8, "b", 0.02f, -9),
                   tensor(shape, TensorType::INT8, "out", c.out_scale, c.out_zp)};
      TestOperator add = op(tflite::BuiltinOperator::ADD, {0, 1}, 2);
      const A activation = fused ? c.activation : A::NONE;
      add.options_type = tflite::BuiltinOptions::AddOptions;
      add.options = [activation](flatbuffers::FlatBufferBuilder& fbb) {
        return tflite::CreateAddOptions(fbb, activation).Union();
      };
      m.operators = {add};
      m.inputs = {0, 1};
      m.outputs = {2};
      for (int32_t env : {0, kEnvMmalib}) {
        Session s;
        ASSERT_EQ(s.create(buildTestModel(m), env), 0);
        ASSERT_EQ(kavroTFLiteAllocateTensors(s.inst), 0) << detail(s.inst);
        // The mapping is expected even for activations that will be refused: create and allocation
        // succeed, and the -7 appears only at predict.
        EXPECT_EQ(kavroTFLite_addLayerIsConvMapping(s.inst->local_data[0]), env == kEnvMmalib);
        s.set_input(0, a);
        s.set_input(1, b);
        const int32_t status = kavroTFLitePredict(s.inst);
        EXPECT_EQ(status, fused ? c.status : 0) << "environment " << env << ": " << detail(s.inst);
        // Bytes are compared only for mapped runs that succeeded; environment 0 is checked for its
        // status alone.
        if (env != kEnvMmalib || status != 0) continue;
        if (!fused) {
          mapped_plain = s.output(n);
        } else {
          // An implied activation changes nothing the range does not already do.
          EXPECT_EQ(s.output(n), mapped_plain);
        }
      }
    }
  }
}

}  // namespace
