// The int8 element-wise kernels of both environments against an independent
// scalar model of their fixed-point formulas, bit for bit, in every build this
// CPU runs and for every pool size; the worked values of the formulas; the
// float32 MUL kernel and the quantize kernel across builds.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core/kavro_tflite_thread.h"
#include "core/simd_common.h"
#include "layers/broadcast.h"
#include "simd/eltwise_int8_kernels.h"
#include "simd/mul_float_kernels.h"
#include "simd/quantize_kernels.h"

namespace {

// Wide enough for the products of the scalar model: a zero point of 2^45 times a multiplier of
// 2^32 already needs about 77 bits, which would overflow int64_t.
typedef __int128 i128;

// ---- The builds --------------------------------------------------------------------

typedef int32_t (*EltFn)(int8_t*, const kavro_tensor*, const int8_t*, const kavro_tensor*, const int8_t*,
                         const kavro_tensor*, int32_t, kavro_instance*, int32_t);
// Kernels of this type return nothing and report through the int32_t* that sits before the worker
// count; run_kernel hides the difference from the tests.
typedef void (*EltStatusFn)(int8_t*, const kavro_tensor*, const int8_t*, const kavro_tensor*, const int8_t*,
                            const kavro_tensor*, int32_t, kavro_instance*, int32_t*, int32_t);
typedef int32_t (*MulFloatFn)(float*, const kavro_tensor*, const float*, const kavro_tensor*, const float*,
                              const kavro_tensor*, int32_t, int32_t);
typedef int32_t (*QuantizeFn)(kavro_instance*, kavro_tensor*, const kavro_tensor*, void*);
typedef int32_t (*QuantizeThreadsFn)(kavro_instance*, kavro_tensor*, const kavro_tensor*, void*, int32_t);

// One row per compiled variant of the kernels. A CPU can run the row when it has all the feature
// bits in needs. The fma and block fields describe where a variant's results may legitimately
// differ, so the expected values are chosen from them.
struct Build {
  const char* name;
  uint32_t needs;
  bool fma;         // fuses the range ends of the squared difference
  int32_t block;    // quantize: elements per block, 0 for every element
  EltFn add, mul, sqdiff, mul_mma, sqdiff_mma;
  EltStatusFn add_mma, sub_mma, maximum, minimum;
  MulFloatFn mul_float;
  QuantizeFn quantize;
  QuantizeThreadsFn quantize_threads;
};

// Pastes the build's suffix onto each kernel name and fills Build by position. The order here must
// follow the field order: several neighbouring fields share one function type, so two swapped
// entries would still compile and the tests would run the wrong kernel.
#define BUILD(isa, needs, fma, block)                                                                        \
  {#isa, needs, fma, block, kavroTFLite_add_LayerInt8_workers_##isa, kavroTFLite_mul_LayerInt8_workers_##isa, \
   kavroTFLite_squared_difference_LayerInt8_workers_##isa, kavroTFLite_mul_mma_LayerInt8_workers_##isa,      \
   kavroTFLite_squared_difference_mma_LayerInt8_workers_##isa, kavroTFLite_add_mma_LayerInt8_workers_##isa,  \
   kavroTFLite_sub_mma_LayerInt8_workers_##isa, kavroTFLite_maximum_LayerInt8_workers_##isa,                 \
   kavroTFLite_minimum_LayerInt8_workers_##isa, kavroTFLite_mul_LayerFloat32_workers_##isa,                   \
   kavroTFLite_quantizeLayer_##isa, kavroTFLite_quantizeLayerWithThreads_##isa}

// The position of no_simd matters, because reference_build picks it by index. A new row has to go
// in before it with that index adjusted.
const Build kBuilds[] = {
    BUILD(avx512_vnni, KAVRO_TFLITE_CPU_FEATURE_AVX512 | KAVRO_TFLITE_CPU_FEATURE_VNNI, true, 0),
    BUILD(avx512, KAVRO_TFLITE_CPU_FEATURE_AVX512, true, 0),
    BUILD(avx2_vnni, KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI, true, 8),
    BUILD(avx2, KAVRO_TFLITE_CPU_FEATURE_AVX2, true, 8),
    BUILD(avx, KAVRO_TFLITE_CPU_FEATURE_AVX, false, 8),
    BUILD(sse42, KAVRO_TFLITE_CPU_FEATURE_SSE42, false, 4),
    BUILD(sse2, KAVRO_TFLITE_CPU_FEATURE_SSE2, false, 4),
    BUILD(no_simd, 0, false, 4),
};

// Pointers to the rows this CPU can execute, in table order. The no_simd row needs no bits and
// passes the filter on every CPU, so the list is not empty.
std::vector<const Build*> runnable_builds() {
  kavro_instance detected{};
  detected.cpu_capability = kavroTFLite_intel_cpu_capability();
  detected.cpu_features = kavroTFLite_featuresFromCapability(detected.cpu_capability);
  std::vector<const Build*> out;
  for (const Build& b : kBuilds) {
    // All the needed bits must be present, not just one of them: avx2_vnni is skipped on a CPU
    // that has AVX2 without VNNI.
    if ((detected.cpu_features & b.needs) != b.needs) continue;
    kavro_instance probe = detected;
    // The probe keeps the detected capability but carries exactly the bits this build asks for, so
    // the extra check below judges the build's own feature set.
    probe.cpu_features = b.needs;
    if (std::string(b.name) == "avx512_vnni" && !kavroTFLite_is_avx512_vnni_support(&probe)) continue;
    out.push_back(&b);
  }
  return out;
}

// The plain scalar build, which runs everywhere and does not fuse, is the one used for the worked
// values.
const Build& reference_build() { return kBuilds[7]; }

// The pool has workers only while something holds it; without them the
// records would run one after the other on the calling thread.
struct PoolHold {
  // Ties the pool to a scope, so a test that leaves early through an ASSERT still releases it. It
  // has to be a named local: an unnamed temporary would let the pool go at the end of its own
  // statement.
  PoolHold() { kavroTFLite_acquireThreadPool(); }
  ~PoolHold() { kavroTFLite_releaseThreadPool(); }
};

// ---- Operands ----------------------------------------------------------------------

struct Quant {
  // The range is stored apart from scale and zero point, so a test can pair a scale with a
  // narrower or wider range than the int8 codes would give, as the activation test does.
  float scale;
  int64_t zp;
  float min, max;
};

// Range derived from the int8 bounds, as the loader derives it.
Quant q8(float scale, int64_t zp) {
  // For example scale 0.5 and zero point 0 give the range -64 to 63.5.
  return {scale, zp, (-128.0f - static_cast<float>(zp)) * scale, (127.0f - static_cast<float>(zp)) * scale};
}

// An int8 tensor for the kernels that owns its codes, its quantization and the record pointing at
// both. An empty shape counts as one element, so a rank 0 operand holds a single value.
struct Operand {
  std::vector<int32_t> shape;
  Quant quant;
  kavro_quantize_param q{};
  kavro_tensor t{};
  std::vector<int8_t> codes;

  Operand(std::vector<int32_t> s, Quant qq) : shape(std::move(s)), quant(qq) {
    codes.assign(static_cast<size_t>(count()), 0);
  }
  // The record holds the addresses of q and of the codes in this very object. A copy would carry
  // pointers into the original, so copying is ruled out.
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  int64_t count() const {
    int64_t n = 1;
    for (int32_t d : shape) n *= d;
    return n;
  }
  // Builds the record afresh from shape, quant and codes, so a test may change quant between runs
  // and the next call sees it. The pointer refers to a member and is good only while the operand
  // lives.
  const kavro_tensor* record() {
    q = kavro_quantize_param{quant.min, quant.max, quant.scale, 1.0f / quant.scale, quant.zp};
    t = kavro_tensor{};
    t.type = KAVRO_TYPE_INT8;
    t.rank = static_cast<int8_t>(shape.size());
    for (size_t d = 0; d < shape.size(); ++d) t.shape[d] = shape[d];
    t.quantization_count = 1;
    t.quantization = &q;
    t.data = codes.data();
    return &t;
  }
};

// ---- The scalar model --------------------------------------------------------------

i128 floor_div(i128 a, i128 b) {
  // C++ division truncates towards zero, so a quotient with a remainder and operands of opposite
  // sign is one too high. For -1 / 2 the division gives 0 and the correction makes it -1, which is
  // what an arithmetic right shift yields.
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int8_t clamp8(i128 v) { return static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v)); }

i128 clamp(i128 v, i128 lo, i128 hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// (v + 2^(s-1)) >> s, rounding halves upwards.
i128 round_shift(i128 v, int s) { return floor_div(v + (static_cast<i128>(1) << (s - 1)), static_cast<i128>(1) << s); }

// Halves go away from zero here, so 2.5 gives 3 and -2.5 gives -3. This serves the multipliers;
// round_shift treats negative halves differently, and the two must not be exchanged.
int64_t rnd(double v) { return static_cast<int64_t>(std::round(v)); }
// Serves the clamp limits. A float32 range end that lands a hair below a whole step therefore
// drops by one: -125 steps at 16 fractional bits can come out as -8192001 instead of -8192000.
int64_t flr(double v) { return static_cast<int64_t>(std::floor(v)); }
double d(float v) { return static_cast<double>(v); }

// The multiplier of at most 15 bits and its shift, 22 down to 1.
void mma_search(double x, int64_t* m, int* sh) {
  // Starts at the largest shift to keep the most precision. For x = 1/64, shift 22 gives 65536 and
  // 21 gives 32768, both too large, so 20 with 16384 is taken.
  for (int s = 22; s >= 1; --s) {
    *m = rnd(x * std::ldexp(1.0, s));
    *sh = s;
    // If even shift 1 is too large, the loop ends and the outputs keep the values of that last
    // pass, so the multiplier can exceed 15 bits.
    if (*m <= 32767) return;
  }
}

// The intermediate quantization of a difference: its scale, its zero point, and the range that the
// rounded zero point really covers.
struct DiffQuant {
  float sd, min_d, max_d;
  int64_t zd;
};

// Derives the scale of x - y from its extremes: the lowest x minus the highest y, and the reverse.
// With both scales 0.5 and zero points 0 the ends are -127.5 and 127.5, so sd is 1, the truncated
// quotient is -127 and zd is -1.
DiffQuant diff_quant(const Quant& a, const Quant& b, bool fma) {
  const float x0 = static_cast<float>(-128 - a.zp), y0 = static_cast<float>(127 - b.zp);
  const float x1 = static_cast<float>(127 - a.zp), y1 = static_cast<float>(-128 - b.zp);
  float dmin, dmax;
  if (fma) {
    // The fused form rounds once: only y * scale is rounded before the subtraction, while x *
    // scale enters exactly. The last bit of an end can therefore differ from the branch below.
    dmin = fmaf(x0, a.scale, -(y0 * b.scale));
    dmax = fmaf(x1, a.scale, -(y1 * b.scale));
  } else {
    // Writing the products to volatile floats forces each to be rounded to float32 first. Without
    // that a compiler may contract product and subtraction into one fused operation, and the model
    // would follow the wrong builds.
    const volatile float p0 = x0 * a.scale, p1 = y0 * b.scale, p2 = x1 * a.scale, p3 = y1 * b.scale;
    dmin = p0 - p1;
    dmax = p2 - p3;
  }
  DiffQuant r;
  r.sd = (dmax - dmin) / 255.0f;
  // The quotient is truncated, not rounded. When zero lies outside the ends, as it can with zero
  // points beyond the int8 codes, the result leaves the int8 range and the next line pulls it
  // back.
  int64_t zd = -128 - static_cast<int64_t>(truncf(dmin / r.sd));
  r.zd = zd < -128 ? -128 : (zd > 127 ? 127 : zd);
  // The ends are recomputed from the integer zero point and so need not equal dmin and dmax: in
  // the example with sd = 1 and zd = -1 they become -127 and 128.
  r.min_d = static_cast<float>(-128 - r.zd) * r.sd;
  r.max_d = static_cast<float>(127 - r.zd) * r.sd;
  return r;
}

enum Kind { ADD, MUL, SQDIFF, MUL_MMA, SQDIFF_MMA, ADD_MMA, SUB_MMA, MAXIMUM, MINIMUM };
// Indexed by the Kind value, so both lists must keep the same order.
const char* kKindNames[] = {"add", "mul", "sqdiff", "mul_mma", "sqdiff_mma", "add_mma", "sub_mma", "max", "min"};

// One output code of the formula, from the two input codes.
struct Model {
  // The constants are worked out once per quantization in the constructor; the call operator then
  // handles one pair of codes with integer arithmetic alone. The fma flag has an effect only for
  // the two squared difference kinds.
  Kind kind;
  Quant q0, q1, qo;
  bool fma;
  // constants
  i128 M0 = 0, M1 = 0, M = 0, L = 0, U = 0, Ld = 0, Ud = 0;
  int sh = 32, dsh = 32;
  DiffQuant dq{};

  // Ratios are taken in double from the float32 scales, then turned into fixed point. L and U must
  // carry as many fractional bits as the accumulator they clamp, so each case scales them by two
  // to the power of its own shift.
  Model(Kind k, const Quant& a, const Quant& b, const Quant& o, bool f) : kind(k), q0(a), q1(b), qo(o), fma(f) {
    const double two32 = 4294967296.0;
    switch (kind) {
      case ADD:
        M0 = rnd(d(a.scale) / d(o.scale) * two32);
        M1 = rnd(d(b.scale) / d(o.scale) * two32);
        // The output range in steps of the output scale, not counting the zero point. It clamps
        // the accumulator before the shift, so a declared range narrower than the int8 codes takes
        // effect here.
        L = flr(d(o.min) / d(o.scale) * two32);
        U = flr(d(o.max) / d(o.scale) * two32);
        break;
      case MUL:
        M = rnd(d(a.scale) * d(b.scale) / d(o.scale) * two32);
        L = flr(d(o.min) / d(o.scale) * two32);
        U = flr(d(o.max) / d(o.scale) * two32);
        break;
      case SQDIFF:
        dq = diff_quant(a, b, fma);
        // Two stages: the first brings both inputs to the scale sd of the difference, the second
        // takes the squared code to the output scale, which is why sd enters twice in M below.
        M0 = rnd(d(a.scale) / d(dq.sd) * two32);
        M1 = rnd(d(b.scale) / d(dq.sd) * two32);
        Ld = flr(d(dq.min_d) / d(dq.sd) * two32);
        Ud = flr(d(dq.max_d) / d(dq.sd) * two32);
        M = rnd(d(dq.sd) * d(dq.sd) / d(o.scale) * two32);
        L = flr(d(o.min) / d(o.scale) * two32);
        U = flr(d(o.max) / d(o.scale) * two32);
        break;
      case MUL_MMA: {
        int64_t m;
        // The shift depends on the scales, so it has to be known before the limits can be scaled
        // to match.
        mma_search(d(a.scale) * d(b.scale) / d(o.scale), &m, &sh);
        M = m;
        L = flr(d(o.min) / d(o.scale) * std::ldexp(1.0, sh));
        U = flr(d(o.max) / d(o.scale) * std::ldexp(1.0, sh));
        break;
      }
      case SQDIFF_MMA: {
        dq = diff_quant(a, b, fma);
        // Only the difference stage has a fixed shift of 16; the stage after the squaring gets its
        // shift from the search.
        dsh = 16;
        M0 = rnd(d(a.scale) / d(dq.sd) * 65536.0);
        M1 = rnd(d(b.scale) / d(dq.sd) * 65536.0);
        Ld = flr(d(dq.min_d) / d(dq.sd) * 65536.0);
        Ud = flr(d(dq.max_d) / d(dq.sd) * 65536.0);
        int64_t m;
        mma_search(d(dq.sd) * d(dq.sd) / d(o.scale), &m, &sh);
        M = m;
        L = flr(d(o.min) / d(o.scale) * std::ldexp(1.0, sh));
        U = flr(d(o.max) / d(o.scale) * std::ldexp(1.0, sh));
        break;
      }
      case ADD_MMA:
      case SUB_MMA: {
        // Multipliers have 16 fractional bits and are held to a signed 23-bit range, -2^22 to 2^22
        // - 1. Ratios of 64 and more therefore all act as one just under 64.
        auto mult = [&](float s) {
          int64_t m = rnd(d(s) / d(o.scale) * 65536.0);
          return m < -4194304 ? -4194304 : (m > 4194303 ? 4194303 : m);
        };
        M0 = mult(a.scale);
        M1 = mult(b.scale);
        sh = 16;
        L = flr(d(o.min) / d(o.scale) * 65536.0);
        U = flr(d(o.max) / d(o.scale) * 65536.0);
        break;
      }
      // Maximum and minimum compare the codes as they are and need no constants.
      default:
        break;
    }
  }

  bool mma() const { return kind == MUL_MMA || kind == SQDIFF_MMA || kind == ADD_MMA || kind == SUB_MMA; }

  int8_t operator()(int32_t x, int32_t y) const {
    // The MMALIB arithmetic uses the low 32 bits of the zero points.
    const i128 z0 = mma() ? static_cast<int32_t>(q0.zp) : q0.zp;
    // A zero point of 2^45 has 32 zero low bits, so these kinds treat it as 0, while ADD, MUL and
    // SQDIFF subtract its full value.
    const i128 z1 = mma() ? static_cast<int32_t>(q1.zp) : q1.zp;
    const i128 zo = mma() ? static_cast<int32_t>(qo.zp) : qo.zp;
    switch (kind) {
      case ADD:
      case ADD_MMA:
        // The order is fixed: clamp the accumulator, round and shift, add the zero point,
        // saturate. With M0 = 43691, M1 = 21845 and offsets of 30 and 30 from the zero points, the
        // sum is 1966080, which is 30 x 65536; an output zero point of -3 makes it 27.
        return clamp8(zo + round_shift(clamp((x - z0) * M0 + (y - z1) * M1, L, U), sh));
      case SUB_MMA:
        return clamp8(zo + round_shift(clamp((x - z0) * M0 - (y - z1) * M1, L, U), sh));
      case MUL:
      case MUL_MMA:
        // With scales 0.125, 0.125 and 1, M is 2^26 for MUL. Codes 64 and 64 give 2^12 x 2^26 =
        // 2^38, and the shift by 32 leaves 64.
        return clamp8(zo + round_shift(clamp((x - z0) * (y - z1) * M, L, U), sh));
      case SQDIFF:
      case SQDIFF_MMA: {
        const i128 t = clamp((x - z0) * M0 - (y - z1) * M1, Ld, Ud);
        // The difference is rounded and saturated to an int8 code before it is squared. This loses
        // precision on purpose of the formula, so squaring t directly would not reproduce the
        // kernels' bytes.
        const i128 dcode = clamp8(dq.zd + round_shift(t, dsh));
        const i128 e = dcode - dq.zd;
        return clamp8(zo + round_shift(clamp(e * e * M, L, U), sh));
      }
      // The raw codes are compared, so the scales and zero points of inputs and output play no
      // part.
      case MAXIMUM: return static_cast<int8_t>(x < y ? y : x);
      case MINIMUM: return static_cast<int8_t>(y < x ? y : x);
    }
    return 0;
  }
};

// Input position of an output element under the broadcast rule: dims aligned
// at the right, an input dim of 1 read at 0.
int64_t input_index(const std::vector<int32_t>& out, const std::vector<int32_t>& in, int64_t flat) {
  // Splits the flat position into coordinates from the last axis backwards, then rebuilds an index
  // over the input's own dims. Output {2, 3} at position 4 is (1, 1): an input {3} is read at 1,
  // an input {2, 1} also at 1, and a rank 0 input at 0.
  std::vector<int32_t> coord(out.size());
  for (int32_t k = static_cast<int32_t>(out.size()) - 1; k >= 0; --k) {
    coord[k] = static_cast<int32_t>(flat % out[k]);
    flat /= out[k];
  }
  int64_t idx = 0;
  const int32_t off = static_cast<int32_t>(out.size() - in.size());
  for (size_t k = 0; k < in.size(); ++k) idx = idx * in[k] + (in[k] == 1 ? 0 : coord[k + off]);
  return idx;
}

// Runs kernel `kind` of build `b` with `workers`; returns the status.
int32_t run_kernel(const Build& b, Kind kind, Operand& out, Operand& in0, Operand& in1, int32_t activation,
                   int32_t workers) {
  // Each call gets a zeroed instance, so nothing carries over from one kernel run to the next.
  kavro_instance inst{};
  const kavro_tensor* o = out.record();
  const kavro_tensor* x = in0.record();
  const kavro_tensor* y = in1.record();
  int8_t* od = out.codes.data();
  const int8_t* xd = in0.codes.data();
  const int8_t* yd = in1.codes.data();
  // A value no test expects: a kernel that returns without writing its status shows up as a
  // failure instead of passing as 0.
  int32_t status = 12345;
  switch (kind) {
    case ADD: return b.add(od, o, xd, x, yd, y, activation, &inst, workers);
    case MUL: return b.mul(od, o, xd, x, yd, y, activation, &inst, workers);
    case SQDIFF: return b.sqdiff(od, o, xd, x, yd, y, activation, &inst, workers);
    case MUL_MMA: return b.mul_mma(od, o, xd, x, yd, y, activation, &inst, workers);
    case SQDIFF_MMA: return b.sqdiff_mma(od, o, xd, x, yd, y, activation, &inst, workers);
    case ADD_MMA: b.add_mma(od, o, xd, x, yd, y, activation, &inst, &status, workers); break;
    case SUB_MMA: b.sub_mma(od, o, xd, x, yd, y, activation, &inst, &status, workers); break;
    case MAXIMUM: b.maximum(od, o, xd, x, yd, y, activation, &inst, &status, workers); break;
    case MINIMUM: b.minimum(od, o, xd, x, yd, y, activation, &inst, &status, workers); break;
  }
  return status;
}

// The code of one call with scalar operands, through the reference build.
int8_t one(Kind kind, int8_t a, const Quant& qa, int8_t b, const Quant& qb, const Quant& qo,
           int32_t activation = 0, int32_t* status = nullptr) {
  // Both inputs and the output have shape {1}, which keeps broadcasting and vector bodies out of
  // the worked values.
  Operand out({1}, qo), x({1}, qa), y({1}, qb);
  x.codes[0] = a;
  y.codes[0] = b;
  // A marker that survives when the kernel refuses the call, so callers can check that nothing was
  // written.
  out.codes[0] = 99;
  const int32_t s = run_kernel(reference_build(), kind, out, x, y, activation, 1);
  if (status) *status = s;
  return out.codes[0];
}

// ---- Worked values -------------------------------------------------------------------

TEST(EltwiseInt8Kernels, DefaultAddWorkedValues) {
  // Equal scales make both multipliers exactly 2^32, so the codes simply add: 150 and -150 lie
  // outside the range and saturate.
  const Quant q = q8(0.5f, 0);
  EXPECT_EQ(one(ADD, 100, q, 50, q, q), 127);
  EXPECT_EQ(one(ADD, -100, q, -50, q, q), -128);
  // s0 / s_out = 0.5 exactly: acc = 2^31 rounds up, -2^31 gives 0.
  const Quant half = q8(0.25f, 0);
  EXPECT_EQ(one(ADD, 1, half, 0, half, q), 1);
  EXPECT_EQ(one(ADD, -1, half, 0, half, q), 0);
}

TEST(EltwiseInt8Kernels, DefaultMulAndSquaredDifferenceWorkedValues) {
  // s0 x s1 / s_out = 1/64.
  EXPECT_EQ(one(MUL, 64, q8(0.125f, 0), 64, q8(0.125f, 0), q8(1.0f, 0)), 64);
  // sd = 1, zd = -1, Md0 = Md1 = 2^31: codes 10 and 4 give t = 3 x 2^32, d = 2,
  // e = 3, q = 36 x 2^32 and -92.
  const Model m(SQDIFF, q8(0.5f, 0), q8(0.5f, 0), q8(0.25f, -128), false);
  // The model's constants are checked as well as the kernel's byte, so an error shared by the
  // model and the later fuzz tests would surface here.
  EXPECT_EQ(m.dq.sd, 1.0f);
  EXPECT_EQ(m.dq.zd, -1);
  EXPECT_EQ(m.M0, static_cast<i128>(1) << 31);
  EXPECT_EQ(one(SQDIFF, 10, q8(0.5f, 0), 4, q8(0.5f, 0), q8(0.25f, -128)), -92);
  // Equal inputs give the output zero point.
  EXPECT_EQ(one(SQDIFF, 37, q8(0.02f, 5), 37, q8(0.02f, 5), q8(0.01f, -7)), -7);
}

TEST(EltwiseInt8Kernels, MmalibMulShiftSearchAndWorkedValues) {
  int64_t m;
  int sh;
  mma_search(1.0 / 64, &m, &sh);
  EXPECT_EQ(m, 16384);
  EXPECT_EQ(sh, 20);
  // 0.001 x 2^22 is 4194.3, which fits at the first shift tried.
  mma_search(0.001, &m, &sh);
  EXPECT_EQ(m, 4194);
  EXPECT_EQ(sh, 22);
  mma_search(20000.0, &m, &sh);
  EXPECT_EQ(m, 40000);
  EXPECT_EQ(sh, 1);
  EXPECT_EQ(one(MUL_MMA, 64, q8(0.125f, 0), 64, q8(0.125f, 0), q8(1.0f, 0)), 64);
  // X = 20000 keeps shift 1 and M 40000, so 255 x 255 x M leaves 32 bits: the
  // product clamps to the output range instead of wrapping.
  EXPECT_EQ(one(MUL_MMA, 127, q8(200.0f, -128), 127, q8(100.0f, -128), q8(1.0f, 0)), 127);
  // The offsets are -255 and 255, so the product is negative and meets the lower limit.
  EXPECT_EQ(one(MUL_MMA, -128, q8(200.0f, 127), 127, q8(100.0f, -128), q8(1.0f, 0)), -128);
}

TEST(EltwiseInt8Kernels, MmalibSquaredDifferenceWorkedValues) {
  // The ratio sd x sd / s_out is 4, and 4 x 2^12 = 16384 is the largest multiplier that fits.
  // Codes 10 and 4 give 6 x 32768 >> 16 = 3, then 9 x 16384 >> 12 = 36, and with the zero point
  // -128 the result is -92.
  const Model m(SQDIFF_MMA, q8(0.5f, 0), q8(0.5f, 0), q8(0.25f, -128), false);
  EXPECT_EQ(m.M0, 32768);
  EXPECT_EQ(m.M, 16384);
  EXPECT_EQ(m.sh, 12);
  EXPECT_EQ(one(SQDIFF_MMA, 10, q8(0.5f, 0), 4, q8(0.5f, 0), q8(0.25f, -128)), -92);
  EXPECT_EQ(one(SQDIFF_MMA, -20, q8(0.03f, 4), -20, q8(0.03f, 4), q8(0.05f, 9)), 9);
}

TEST(EltwiseInt8Kernels, MmalibAddSubWorkedValues) {
  const Quant q = q8(0.5f, 0);
  {
    // With equal scales the limits are the int8 bounds times 65536: -128 x 65536 and 127 x 65536.
    const Model m(ADD_MMA, q, q, q, false);
    EXPECT_EQ(m.M0, 65536);
    EXPECT_EQ(m.L, -8388608);
    EXPECT_EQ(m.U, 8323072);
  }
  EXPECT_EQ(one(ADD_MMA, 100, q, 50, q, q), 127);
  EXPECT_EQ(one(ADD_MMA, 3, q, -5, q, q), -2);
  EXPECT_EQ(one(ADD_MMA, -100, q, -50, q, q), -128);
  EXPECT_EQ(one(SUB_MMA, -128, q, 127, q, q), -128);
  // m0 = 32768: halves round towards plus infinity.
  const Quant in0 = q8(1.0f, 0), in1 = q8(1.0f, 7), out = q8(2.0f, 5);
  // The second code equals its zero point 7 and adds nothing. Code 1 gives (32768 + 32768) >> 16 =
  // 1 and code -3 gives (-98304 + 32768) >> 16 = -1, each before the output zero point 5.
  EXPECT_EQ(one(ADD_MMA, 1, in0, 7, in1, out), 6);
  EXPECT_EQ(one(ADD_MMA, -1, in0, 7, in1, out), 5);
  EXPECT_EQ(one(ADD_MMA, 3, in0, 7, in1, out), 7);
  EXPECT_EQ(one(ADD_MMA, -3, in0, 7, in1, out), 4);
  // The worked example of mixed scales and zero points.
  const Quant a = q8(0.02f, 10), b = q8(0.01f, -5), o = q8(0.03f, -3);
  const Model m(ADD_MMA, a, b, o, false);
  // The ratios are 2/3 and 1/3 of 65536, so one multiplier rounds up and the other down. The
  // limits below are one under -125 x 65536 and 130 x 65536, because the float32 quotients fall
  // just short and are floored.
  EXPECT_EQ(m.M0, 43691);
  EXPECT_EQ(m.M1, 21845);
  EXPECT_EQ(m.L, -8192001);
  EXPECT_EQ(m.U, 8519679);
  EXPECT_EQ(one(ADD_MMA, 40, a, 25, b, o), 27);
  EXPECT_EQ(one(ADD_MMA, 127, a, 127, b, o), 119);
  EXPECT_EQ(one(ADD_MMA, -128, a, -128, b, o), -128);
  EXPECT_EQ(one(SUB_MMA, 40, a, 25, b, o), 7);
  EXPECT_EQ(one(ADD_MMA, 10, a, -5, b, o), -3);
  // Saturated multipliers: a ratio of 100 acts as 4194303 / 65536, one of
  // 1e-6 contributes nothing.
  EXPECT_EQ(Model(ADD_MMA, q8(100.0f, 0), q, q8(1.0f, 0), false).M0, 4194303);
  // 1e-6 x 65536 is about 0.07 and rounds to a multiplier of 0.
  EXPECT_EQ(Model(ADD_MMA, q8(1e-6f, 0), q, q8(1.0f, 0), false).M0, 0);
  EXPECT_EQ(one(ADD_MMA, 1, q8(100.0f, 0), 0, q8(1.0f, 0), q8(1.0f, 0)), 64);
  EXPECT_EQ(one(ADD_MMA, 127, q8(1e-6f, 0), 9, q8(1.0f, 0), q8(1.0f, 0)), 9);
}

TEST(EltwiseInt8Kernels, ActivationsAreAcceptedOnlyWhenImpliedByTheOutputRange) {
  const Quant in = q8(0.05f, 0);
  const Quant relu6 = {6.0f / 255.0f, -128, 0.0f, 6.0f};
  {
    const Model m(ADD_MMA, in, in, relu6, false);
    // Zero is exact, but 6 / (6 / 255) in float32 terms falls just below 255, so the floor gives
    // 255 x 65536 - 1.
    EXPECT_EQ(m.L, 0);
    EXPECT_EQ(m.U, 16711679);
  }
  // The first range ends above the 6 that activation 3 allows. The second reaches below 0, which
  // rules out activation 1, yet stays inside -1 to 1 and so suits activation 2.
  const Quant wide = {6.5f / 255.0f, -128, 0.0f, 6.5f};
  const Quant negative = {1.0f / 255.0f, 0, -0.5f, 0.5f};
  for (Kind k : {ADD, MUL, SQDIFF, MUL_MMA, SQDIFF_MMA, ADD_MMA, SUB_MMA, MAXIMUM, MINIMUM}) {
    SCOPED_TRACE(kKindNames[k]);
    int32_t s = 1;
    one(k, 3, in, 4, in, relu6, 3, &s);
    EXPECT_EQ(s, 0);
    // Status -7 must come together with the untouched marker: a refused activation leaves the
    // output as it was.
    EXPECT_EQ(one(k, 3, in, 4, in, wide, 3, &s), 99);
    EXPECT_EQ(s, -7);
    EXPECT_EQ(one(k, 3, in, 4, in, negative, 1, &s), 99);
    EXPECT_EQ(s, -7);
    one(k, 3, in, 4, in, negative, 2, &s);
    EXPECT_EQ(s, 0);
    // These codes are refused whatever the range is; the one used here is simply the full int8
    // range at scale 1.
    for (int32_t a : {4, 5, 6, -1}) {
      EXPECT_EQ(one(k, 3, in, 4, in, q8(1.0f, 0), a, &s), 99);
      EXPECT_EQ(s, -7) << a;
    }
    // The low byte of 0x100 is 0, and the call is accepted like activation 0, though this range is
    // refused for activation 1.
    one(k, 3, in, 4, in, negative, 0x100, &s);
    EXPECT_EQ(s, 0);
  }
}

TEST(EltwiseInt8Kernels, MaximumAndMinimumCompareSignedCodes) {
  const Quant q = q8(0.1f, 0);
  // Taken as unsigned bytes, -128 would be 128 and beat 127, so an unsigned comparison would swap
  // both results.
  EXPECT_EQ(one(MAXIMUM, -128, q, 127, q, q), 127);
  EXPECT_EQ(one(MINIMUM, -128, q, 127, q, q), -128);
  EXPECT_EQ(one(MAXIMUM, 5, q, 5, q, q), 5);
}

TEST(EltwiseInt8Kernels, ThreadSplitCoversEveryRowOnce) {
  int32_t b0, b1, h0, h1;
  // N = 5, H = 7, 8 workers: four whole batches, then batch 4 in four parts.
  const int32_t rows[4][2] = {{0, 1}, {1, 3}, {3, 5}, {5, 7}};
  for (int32_t i = 0; i < 8; ++i) {
    kavroTFLite_eltwiseThreadRange(i, 8, 5, 7, &b0, &b1, &h0, &h1);
    // The first four workers take a whole batch each. The other four share the seven rows of the
    // last batch, with cuts at 7 x j / 4 rounded down: 0, 1, 3, 5, 7.
    if (i < 4) {
      EXPECT_EQ(b0, i);
      EXPECT_EQ(b1, i + 1);
      EXPECT_EQ(h0, 0);
      EXPECT_EQ(h1, 7);
    } else {
      EXPECT_EQ(b0, 4);
      EXPECT_EQ(b1, 5);
      EXPECT_EQ(h0, rows[i - 4][0]);
      EXPECT_EQ(h1, rows[i - 4][1]);
    }
  }
  for (int32_t N = 1; N <= 9; ++N) {
    for (int32_t H = 1; H <= 9; ++H) {
      // Worker counts stop at the number of rows N x H, so no part has to be empty. Counting
      // visits catches a gap as 0 and an overlap as 2.
      for (int32_t n = 1; n <= 16 && n <= N * H; ++n) {
        std::vector<int32_t> seen(N * H, 0);
        for (int32_t i = 0; i < n; ++i) {
          kavroTFLite_eltwiseThreadRange(i, n, N, H, &b0, &b1, &h0, &h1);
          for (int32_t b = b0; b < b1; ++b)
            for (int32_t h = h0; h < h1; ++h) ++seen[b * H + h];
        }
        for (int32_t v : seen) ASSERT_EQ(v, 1) << N << "x" << H << " over " << n;
      }
    }
  }
}

// ---- Broadcast fuzz ----------------------------------------------------------------

struct Case {
  std::vector<int32_t> out, a, b;
};

// Random broadcast-compatible shape pairs of rank 0 to 4: every input dim is
// the output's or 1, and the inputs' ranks are at most the output's.
Case random_case(std::mt19937& rng) {
  Case c;
  const int32_t rank = static_cast<int32_t>(rng() % 5);
  for (int32_t k = 0; k < rank; ++k) c.out.push_back(1 + static_cast<int32_t>(rng() % 5));
  const int32_t style = static_cast<int32_t>(rng() % 5);
  // Keeps the last r axes of the output shape and turns about a third of them into 1. A lower rank
  // may be 0, which makes the input a single value.
  auto derive = [&](bool full_rank) {
    int32_t r = full_rank ? rank : static_cast<int32_t>(rng() % (rank + 1));
    std::vector<int32_t> s;
    for (int32_t k = rank - r; k < rank; ++k) s.push_back(rng() % 3 == 0 ? 1 : c.out[k]);
    return s;
  };
  if (style == 0) {  // equal shapes: the flat loop
    c.a = c.out;
    c.b = c.out;
  } else if (style == 1) {  // one full input, one of lower rank with the same view
    // The second input loses its leading ones and may get a single one back. If the output has no
    // leading one, that makes the input one axis longer than the output; the added axis has length
    // 1, for which input_index reads no coordinate.
    c.a = c.out;
    c.b = c.out;
    while (!c.b.empty() && c.b.front() == 1) c.b.erase(c.b.begin());
    if (!c.b.empty() && rng() % 2) c.b.insert(c.b.begin(), 1);
  } else if (style == 2) {  // each axis broadcast by one input or the other
    for (int32_t k = 0; k < rank; ++k) {
      const uint32_t who = rng() % 3;
      c.a.push_back(who == 0 ? 1 : c.out[k]);
      c.b.push_back(who == 1 ? 1 : c.out[k]);
    }
  } else {
    // One input keeps the full rank and the other gets a random one, with the roles drawn at
    // random.
    const bool first = rng() % 2;
    c.a = derive(first);
    c.b = derive(!first);
  }
  // The output takes the larger dim on each axis.
  std::vector<int32_t> out(rank, 1);
  // The drawn shape cannot be kept as it is: where both inputs ended up with 1 on an axis, an
  // output dim of 4 would match neither of them. Axes that a shorter input lacks give a negative
  // index and are skipped.
  for (int32_t k = 0; k < rank; ++k) {
    const int32_t ia = k - (rank - static_cast<int32_t>(c.a.size()));
    const int32_t ib = k - (rank - static_cast<int32_t>(c.b.size()));
    if (ia >= 0) out[k] = std::max(out[k], c.a[ia]);
    if (ib >= 0) out[k] = std::max(out[k], c.b[ib]);
  }
  c.out = out;
  return c;
}

Quant random_quant(std::mt19937& rng) {
  // A factor from 1 to 1.999 times a power of two from 2^-1 to 2^-9, so scales spread evenly over
  // the magnitudes and are seldom exact powers of two.
  const float scale = std::ldexp(1.0f + static_cast<float>(rng() % 1000) / 1000.0f, -1 - static_cast<int>(rng() % 9));
  // The cast comes before the subtraction because rng yields an unsigned value, which would wrap
  // instead of going negative.
  return q8(scale, static_cast<int64_t>(rng() % 256) - 128);
}

std::string shape_text(const std::vector<int32_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
  return t + "]";
}

TEST(EltwiseInt8Kernels, BroadcastFuzzMatchesTheModelInEveryBuildAndPoolSize) {
  PoolHold pool;
  const std::vector<const Build*> builds = runnable_builds();
  ASSERT_FALSE(builds.empty());
  // A fixed seed makes the cases the same on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  int64_t checked = 0;
  for (int32_t iteration = 0; iteration < 64; ++iteration) {
    const Case c = random_case(rng);
    const Quant qa = random_quant(rng), qb = random_quant(rng);
    Quant qo = random_quant(rng);
    Operand x(c.a, qa), y(c.b, qb);
    for (auto& v : x.codes) v = static_cast<int8_t>(rng());
    for (auto& v : y.codes) v = static_cast<int8_t>(rng());
    // Extremes, where a wrong widening or clamp shows.
    if (!x.codes.empty()) x.codes[0] = -128;
    if (!y.codes.empty()) y.codes[y.codes.size() - 1] = 127;
    for (Kind kind : {ADD, MUL, SQDIFF, MUL_MMA, SQDIFF_MMA, ADD_MMA, SUB_MMA, MAXIMUM, MINIMUM}) {
      for (const Build* b : builds) {
        // Built per build, since the fused range ends can change the expected bytes of the squared
        // difference.
        const Model model(kind, qa, qb, qo, b->fma);
        Operand expected(c.out, qo);
        for (int64_t i = 0; i < expected.count(); ++i) {
          expected.codes[i] = model(x.codes[input_index(c.out, c.a, i)], y.codes[input_index(c.out, c.b, i)]);
        }
        for (int32_t workers = 1; workers <= 16; ++workers) {
          Operand out(c.out, qo);
          // A pattern other than zero, so an element that no worker wrote is likely to stand out
          // against the expected codes.
          for (auto& v : out.codes) v = 0x55;
          ASSERT_EQ(run_kernel(*b, kind, out, x, y, 0, workers), 0);
          ASSERT_EQ(out.codes, expected.codes)
              << kKindNames[kind] << " " << b->name << " workers " << workers << " " << shape_text(c.a) << " x "
              << shape_text(c.b) << " -> " << shape_text(c.out) << " scales " << qa.scale << " " << qb.scale << " "
              << qo.scale << " zps " << qa.zp << " " << qb.zp << " " << qo.zp;
          ++checked;
        }
      }
    }
  }
  // Guards against loops that silently run empty: a single build alone makes 64 x 9 x 16 = 9216
  // comparisons.
  EXPECT_GT(checked, 1000);
}

// Equal shapes large enough for the flat loop to be cut into ranges over the
// pool (ranges of 64 elements, an odd total): the model's bytes for every
// pool size.
TEST(EltwiseInt8Kernels, LargeEqualShapesSplitOverThePoolMatchTheModel) {
  PoolHold pool;
  std::mt19937 rng(77);
  // This makes 31746 elements, two more than 496 ranges of 64, so the last range is a short one.
  const std::vector<int32_t> shape = {2, 33, 37, 13};
  const Quant qa = q8(0.05f, -3), qb = q8(0.02f, 17), qo = q8(0.07f, 5);
  Operand x(shape, qa), y(shape, qb);
  for (auto& v : x.codes) v = static_cast<int8_t>(rng());
  for (auto& v : y.codes) v = static_cast<int8_t>(rng());
  for (Kind kind : {ADD, MUL, SQDIFF}) {
    for (const Build* b : runnable_builds()) {
      const Model model(kind, qa, qb, qo, b->fma);
      Operand expected(shape, qo);
      // With equal shapes the flat position is the same in output and inputs, so no index mapping
      // is needed.
      for (int64_t i = 0; i < expected.count(); ++i) expected.codes[i] = model(x.codes[i], y.codes[i]);
      for (int32_t workers : {1, 2, 4, 7, 16}) {
        Operand out(shape, qo);
        for (auto& v : out.codes) v = 0x55;
        ASSERT_EQ(run_kernel(*b, kind, out, x, y, 0, workers), 0);
        ASSERT_EQ(out.codes, expected.codes) << kKindNames[kind] << " " << b->name << " workers " << workers;
      }
    }
  }
}

// Rows of ADD, SUB and MUL: equal shapes, a row broadcast over the last axis
// (either side), a row per batch, a per-row value and a single value, with lengths
// around vector widths so every body and tail runs; quantizations inside the
// exact integer range, with an output range that clamps, and outside it (zero
// points too large for the plain arithmetic), which must give the model's
// bytes too.
TEST(EltwiseInt8Kernels, BroadcastRowsAndEqualShapesMatchTheModelForEveryQuantization) {
  PoolHold pool;
  struct Shapes {
    std::vector<int32_t> out, a, b;
  };
  const Shapes shapes[] = {
      {{16, 32}, {16, 32}, {16, 32}},
      {{3, 5, 67}, {3, 5, 67}, {3, 5, 67}},
      {{1}, {1}, {1}},
      {{7}, {7}, {7}},
      {{16, 32}, {16, 32}, {32}},
      {{16, 33}, {33}, {16, 33}},
      {{4, 31}, {4, 31}, {1, 31}},
      {{1, 2, 16, 32}, {1, 2, 16, 32}, {1, 2, 1, 32}},
      {{2, 3, 4, 129}, {2, 1, 1, 129}, {2, 3, 4, 129}},
      {{16, 32}, {16, 32}, {16, 1}},
      {{1, 2, 16, 16}, {1, 2, 16, 16}, {}},
      {{9, 65}, {}, {9, 65}},
      {{2, 100, 99}, {1, 1, 1}, {2, 100, 99}},  // a single value, split over the pool
      {{4, 7, 97}, {4, 7, 97}, {4, 7, 97}},
  };
  // Row 3 has a ratio of 5000, which saturates the multiplier of ADD_MMA and SUB_MMA. Row 7
  // declares a range of -1 to 1 at scale 0.05, so the accumulator is clamped at about 20 codes on
  // either side of zero, well before int8 saturation.
  const Quant quants[][3] = {
      {q8(0.0078f, -1), q8(0.0047f, -14), q8(0.028f, 4)},
      {q8(0.0096f, -128), q8(0.00098f, -128), q8(0.0013f, -128)},
      {q8(0.036f, 1), q8(0.0021f, -1), q8(0.035f, 6)},
      {q8(0.5f, 127), q8(0.001f, -128), q8(0.0001f, 0)},
      {q8(1.0f, 40000), q8(0.01f, 3), q8(0.02f, -7)},
      {q8(0.01f, static_cast<int64_t>(1) << 45), q8(0.01f, 2), q8(0.01f, 0)},
      {q8(0.01f, 5), q8(0.02f, 1), q8(0.01f, -(static_cast<int64_t>(1) << 42))},
      {q8(0.05f, 0), q8(0.05f, 0), {0.05f, 0, -1.0f, 1.0f}},
      // Ratios of 40 and 6: 32-bit lanes for the first, 16-bit pairs too for
      // the second; zero points at the ends of what either takes.
      {q8(0.4f, 3), q8(0.01f, -2), q8(0.01f, 1)},
      {q8(0.06f, -128), q8(0.003f, 127), q8(0.01f, -128)},
      {q8(0.01f, 16000), q8(0.01f, -16200), q8(0.02f, 16383)},
      {q8(0.01f, 9), q8(0.01f, -9), q8(0.02f, 16384)},
  };
  std::mt19937 rng(5150);
  for (const Shapes& sh : shapes) {
    for (const auto& q : quants) {
      Operand x(sh.a, q[0]), y(sh.b, q[1]);
      for (auto& v : x.codes) v = static_cast<int8_t>(rng());
      for (auto& v : y.codes) v = static_cast<int8_t>(rng());
      x.codes[0] = -128;
      y.codes[y.codes.size() - 1] = 127;
      if (x.codes.size() > 1) x.codes[1] = 127;
      // The size checks matter for single values: without them the code 127 written above would be
      // overwritten by -128.
      if (y.codes.size() > 1) y.codes[0] = -128;
      // The rows after the first eight aim at the sums' narrow routes.
      const bool sums_only = &q - quants >= 8;
      for (Kind kind : {ADD, MUL, MUL_MMA, ADD_MMA, SUB_MMA}) {
        // q refers into the quants array, so its distance from the start is the row number that
        // sums_only tests.
        if (sums_only && (kind == MUL || kind == MUL_MMA)) continue;
        for (const Build* b : runnable_builds()) {
          const Model model(kind, q[0], q[1], q[2], b->fma);
          Operand expected(sh.out, q[2]);
          for (int64_t i = 0; i < expected.count(); ++i) {
            expected.codes[i] = model(x.codes[input_index(sh.out, sh.a, i)], y.codes[input_index(sh.out, sh.b, i)]);
          }
          for (int32_t workers : {1, 3}) {
            Operand out(sh.out, q[2]);
            for (auto& v : out.codes) v = 0x55;
            ASSERT_EQ(run_kernel(*b, kind, out, x, y, 0, workers), 0);
            ASSERT_EQ(out.codes, expected.codes)
                << kKindNames[kind] << " " << b->name << " workers " << workers << " " << shape_text(sh.a) << " x "
                << shape_text(sh.b) << " scales " << q[0].scale << " " << q[1].scale << " " << q[2].scale
                << " zps " << q[0].zp << " " << q[1].zp << " " << q[2].zp;
          }
        }
      }
    }
  }
}

// Builds that do not fuse compute the squared difference exactly as the
// reference build does; the fusing ones differ only where the fused range
// ends move sd or zd. Every pair of codes, for random quantizations.
TEST(EltwiseInt8Kernels, SquaredDifferenceBuildsDifferOnlyThroughTheFusedRangeEnds) {
  const std::vector<const Build*> builds = runnable_builds();
  std::mt19937 rng(99);
  // A column of 256 codes against a row of 256 broadcasts to a 256 x 256 output, which holds each
  // pair of codes once.
  Operand x({256, 1}, q8(1.0f, 0)), y({256}, q8(1.0f, 0));
  for (int32_t c = 0; c < 256; ++c) x.codes[c] = y.codes[c] = static_cast<int8_t>(c - 128);
  int32_t moved = 0;
  for (int32_t iteration = 0; iteration < 24; ++iteration) {
    x.quant = random_quant(rng);
    y.quant = random_quant(rng);
    const Quant qo = random_quant(rng);
    const DiffQuant plain = diff_quant(x.quant, y.quant, false), fused = diff_quant(x.quant, y.quant, true);
    // Scale and zero point are enough to compare, as min_d and max_d are computed from these two.
    const bool same_ends = plain.sd == fused.sd && plain.zd == fused.zd;
    // Fusing builds are skipped below when the ends moved. Bounding this count keeps them compared
    // in more than half of the iterations.
    moved += !same_ends;
    for (Kind kind : {SQDIFF, SQDIFF_MMA}) {
      Operand want({256, 256}, qo);
      ASSERT_EQ(run_kernel(reference_build(), kind, want, x, y, 0, 4), 0);
      for (const Build* b : builds) {
        Operand out({256, 256}, qo);
        ASSERT_EQ(run_kernel(*b, kind, out, x, y, 0, 4), 0);
        if (!b->fma || same_ends) {
          ASSERT_EQ(out.codes, want.codes) << kKindNames[kind] << " " << b->name;
        }
      }
    }
  }
  // The fused ends move the intermediate quantization for few scale pairs.
  EXPECT_LT(moved, 24 / 2);
}

// ---- Float32 MUL --------------------------------------------------------------------

struct FloatOperand {
  std::vector<int32_t> shape;
  std::vector<float> values;
  kavro_tensor t{};
  explicit FloatOperand(std::vector<int32_t> s) : shape(std::move(s)) {
    int64_t n = 1;
    for (int32_t v : shape) n *= v;
    values.assign(static_cast<size_t>(n), 0.0f);
  }
  // The record has no quantization: the fresh tensor leaves its count at 0 and its pointer null.
  const kavro_tensor* record() {
    t = kavro_tensor{};
    t.type = KAVRO_TYPE_FLOAT32;
    t.rank = static_cast<int8_t>(shape.size());
    for (size_t k = 0; k < shape.size(); ++k) t.shape[k] = shape[k];
    t.data = values.data();
    return &t;
  }
};

// The model of the clamp, chosen by the low byte of the code. fmaxf returns the other operand when
// one is NaN, so a NaN product becomes 0 for codes 1 and 3 and -1 for code 2, and stays NaN where
// nothing is clamped.
float float_activation(float p, int32_t a) {
  switch (a & 0xFF) {
    case 1: return fmaxf(p, 0.0f);
    case 2: return fminf(fmaxf(p, -1.0f), 1.0f);
    case 3: return fminf(fmaxf(p, 0.0f), 6.0f);
    default: return p;
  }
}

TEST(MulFloat32Kernel, EveryBuildAndPoolSizeGivesTheSameBits) {
  PoolHold pool;
  const std::vector<const Build*> builds = runnable_builds();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  for (int32_t iteration = 0; iteration < 160; ++iteration) {
    const Case c = random_case(rng);
    FloatOperand x(c.a), y(c.b);
    for (auto& v : x.values) v = dist(rng);
    for (auto& v : y.values) v = dist(rng);
    // Checks that the vector builds treat NaN like fmaxf and fminf do, where a plain vector
    // maximum depends on the order of its operands.
    if (!x.values.empty()) x.values[0] = NAN;
    // Every tenth iteration uses a code from 7 to 10, which must leave the products unclamped.
    // Codes 4 and 5 cannot come up, as the kernel refuses them.
    const int32_t activation = static_cast<int32_t>(rng() % 4) + (iteration % 10 == 9 ? 7 : 0);
    FloatOperand expected(c.out);
    for (size_t i = 0; i < expected.values.size(); ++i) {
      expected.values[i] = float_activation(
          x.values[input_index(c.out, c.a, i)] * y.values[input_index(c.out, c.b, i)], activation);
    }
    for (const Build* b : builds) {
      for (int32_t workers : {1, 2, 3, 5, 8, 16}) {
        FloatOperand out(c.out);
        ASSERT_EQ(b->mul_float(out.values.data(), out.record(), x.values.data(), x.record(), y.values.data(),
                               y.record(), activation, workers),
                  0);
        // Bytes are compared because NaN is unequal to itself and -0.0 equals 0.0 under ==.
        ASSERT_EQ(memcmp(out.values.data(), expected.values.data(), out.values.size() * sizeof(float)), 0)
            << b->name << " workers " << workers << " " << shape_text(c.a) << " x " << shape_text(c.b);
      }
    }
  }
}

TEST(MulFloat32Kernel, ActivationsAndRefusals) {
  FloatOperand out({3}), x({3}), y({1});
  x.values = {-2.0f, 3.0f, 9.0f};
  y.values = {1.0f};
  const Build& b = reference_build();
  ASSERT_EQ(b.mul_float(out.values.data(), out.record(), x.values.data(), x.record(), y.values.data(), y.record(), 3, 4),
            0);
  // The products -2, 3 and 9 are clamped to 0 to 6; the single value of y serves all three
  // elements.
  EXPECT_EQ(out.values, (std::vector<float>{0.0f, 3.0f, 6.0f}));
  x.values = {0.5f, 0.5f, 0.5f};
  y.values = {4.0f};
  ASSERT_EQ(b.mul_float(out.values.data(), out.record(), x.values.data(), x.record(), y.values.data(), y.record(), 2, 4),
            0);
  EXPECT_EQ(out.values[0], 1.0f);
  // Codes 4 and 5 are refused before anything is written; 7 is not a code of
  // the format and leaves the products as they are.
  for (int32_t a : {4, 5}) {
    out.values = {7.0f, 7.0f, 7.0f};
    EXPECT_EQ(b.mul_float(out.values.data(), out.record(), x.values.data(), x.record(), y.values.data(), y.record(),
                          a, 4),
              -7);
    EXPECT_EQ(out.values, (std::vector<float>{7.0f, 7.0f, 7.0f}));
  }
  ASSERT_EQ(b.mul_float(out.values.data(), out.record(), x.values.data(), x.record(), y.values.data(), y.record(), 7, 4),
            0);
  EXPECT_EQ(out.values, (std::vector<float>{2.0f, 2.0f, 2.0f}));
}

// ---- Quantize -----------------------------------------------------------------------

struct QTensor {
  std::vector<int32_t> shape;
  int8_t type;
  std::vector<kavro_quantize_param> q;
  int32_t quantized_dimension = 0;
  std::vector<uint8_t> bytes;
  kavro_tensor t{};
  // Four bytes per float32 element and one for other types. The INT32 tensor of the refusal test
  // is thus only for a call that must not touch its data.
  QTensor(std::vector<int32_t> s, int8_t ty) : shape(std::move(s)), type(ty) {
    int64_t n = 1;
    for (int32_t v : shape) n *= v;
    bytes.assign(static_cast<size_t>(n) * (ty == KAVRO_TYPE_FLOAT32 ? 4 : 1), 0);
  }
  // Appends one entry and returns the tensor, so chained calls describe channels. No call leaves
  // the tensor without quantization, and one call gives a single entry for the whole tensor.
  QTensor& quant(float scale, int64_t zp) {
    q.push_back(kavro_quantize_param{0.0f, 0.0f, scale, 1.0f / scale, zp});
    return *this;
  }
  // Must be called again after quant(), which may move the entries to a new address.
  kavro_tensor* record() {
    t = kavro_tensor{};
    t.type = type;
    t.rank = static_cast<int8_t>(shape.size());
    for (size_t k = 0; k < shape.size(); ++k) t.shape[k] = shape[k];
    t.quantization_count = static_cast<int32_t>(q.size());
    t.quantization = q.empty() ? nullptr : q.data();
    t.quantized_dimension = quantized_dimension;
    t.data = bytes.data();
    return &t;
  }
  float* f() { return reinterpret_cast<float*>(bytes.data()); }
  int8_t* i8() { return reinterpret_cast<int8_t*>(bytes.data()); }
};

// The error buffer outlives the call but not this function, so a test that wants the text sets up
// its own instance.
int32_t quantize(const Build& b, QTensor& out, QTensor& in) {
  kavro_instance inst{};
  char text[KAVRO_ERROR_DETAIL_SIZE] = {0};
  inst.error_detail = text;
  return b.quantize(&inst, out.record(), in.record(), nullptr);
}

TEST(QuantizeKernel, WorkedValues) {
  const Build& b = reference_build();
  QTensor in({5}, KAVRO_TYPE_FLOAT32), out({5}, KAVRO_TYPE_INT8);
  out.quant(0.5f, -10);
  // 1.25 / 0.5 is 2.5 and goes to 3, -2.5 to -3, so halves move away from zero before -10 is
  // added. The fifth value repeats the first because this build works in blocks of four: it is the
  // leftover and must give the same code.
  const float values[5] = {1.25f, -1.25f, 100.0f, -100.0f, 1.25f};
  memcpy(in.f(), values, sizeof values);
  ASSERT_EQ(quantize(b, out, in), 0);
  EXPECT_EQ(std::vector<int8_t>(out.i8(), out.i8() + 5), (std::vector<int8_t>{-7, -13, 127, -128, -7}));

  QTensor u8({4}, KAVRO_TYPE_UINT8), f4({4}, KAVRO_TYPE_FLOAT32);
  u8.quant(0.25f, 128);
  const float uv[4] = {0.625f, -0.625f, 100.0f, -100.0f};
  memcpy(f4.f(), uv, sizeof uv);
  ASSERT_EQ(quantize(b, u8, f4), 0);
  EXPECT_EQ(u8.bytes, (std::vector<uint8_t>{131, 125, 255, 0}));

  QTensor codes({2}, KAVRO_TYPE_INT8), back({2}, KAVRO_TYPE_FLOAT32);
  codes.quant(0.1f, 3);
  // (13 - 3) x 0.1 = 1.0 and (-128 - 3) x 0.1 = -13.1.
  codes.i8()[0] = 13;
  codes.i8()[1] = -128;
  ASSERT_EQ(quantize(b, back, codes), 0);
  EXPECT_NEAR(back.f()[0], 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(back.f()[1], -13.1f);
}

TEST(QuantizeKernel, Requantization) {
  const Build& b = reference_build();
  {  // uint8 to int8, equal scales: a shift by the zero points
    QTensor in({3}, KAVRO_TYPE_UINT8), out({3}, KAVRO_TYPE_INT8);
    in.quant(0.3f, 100);
    out.quant(0.3f, 0);
    // Less the input zero point of 100 these are 100, 150 and -100, and the middle one saturates.
    in.bytes = {200, 250, 0};
    ASSERT_EQ(quantize(b, out, in), 0);
    EXPECT_EQ(std::vector<int8_t>(out.i8(), out.i8() + 3), (std::vector<int8_t>{100, 127, -100}));
    in.q[0].zero_point = 0;
    out.q[0].zero_point = -128;
    in.bytes = {0, 128, 255};
    ASSERT_EQ(quantize(b, out, in), 0);
    EXPECT_EQ(std::vector<int8_t>(out.i8(), out.i8() + 3), (std::vector<int8_t>{-128, 0, 127}));
  }
  {  // int8 to uint8 at twice the resolution
    QTensor in({3}, KAVRO_TYPE_INT8), out({3}, KAVRO_TYPE_UINT8);
    in.quant(1.0f, 0);
    out.quant(0.5f, 0);
    in.i8()[0] = 100;
    in.i8()[1] = 127;
    in.i8()[2] = -1;
    ASSERT_EQ(quantize(b, out, in), 0);
    EXPECT_EQ(out.bytes, (std::vector<uint8_t>{200, 254, 0}));
  }
  {  // int8 to int8 with different scales and zero points
    QTensor in({4}, KAVRO_TYPE_INT8), out({4}, KAVRO_TYPE_INT8);
    in.quant(0.2f, 3);
    out.quant(0.4f, -5);
    // The ratio is 0.5, so the offsets 0, 1, 2 and -131 become 0, 0.5, 1 and -65.5. Halves go away
    // from zero, to 1 and -66, and adding -5 gives -4 and -71.
    const int8_t v[4] = {3, 4, 5, -128};
    memcpy(in.i8(), v, 4);
    ASSERT_EQ(quantize(b, out, in), 0);
    EXPECT_EQ(std::vector<int8_t>(out.i8(), out.i8() + 4), (std::vector<int8_t>{-5, -4, -4, -71}));
  }
}

// A large float32 input goes over the pool in parts on 64-element steps; the
// codes must not depend on the count of parts, halves and NaN at the cuts
// included, in any build.
TEST(QuantizeKernel, LargeInputsGiveTheSameCodesForEveryPoolSize) {
  PoolHold hold;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-60.0f, 60.0f);
  const float scale = 0.5f;
  // Byte counts just above one, two and three times the split threshold, and
  // one far above it, with element counts off the 64-element step.
  for (int64_t count : {int64_t{2 * 16384 + 37}, int64_t{3 * 16384 - 1}, int64_t{100003}, int64_t{150528}}) {
    QTensor in({static_cast<int32_t>(count)}, KAVRO_TYPE_FLOAT32);
    // The halves are exact in float32 because the scale is a power of two, so they really test how
    // a tie is rounded.
    for (int64_t i = 0; i < count; ++i) {
      // Every third value an exact half of a code step.
      in.f()[i] = i % 3 == 0 ? (static_cast<float>(static_cast<int32_t>(dist(rng))) + 0.5f) * scale : dist(rng);
    }
    // These positions are multiples of 64, where a part may begin; the last element is NaN as
    // well, to reach the leftovers.
    for (int64_t i = 64; i < count; i += 4096) in.f()[i] = NAN;
    in.f()[count - 1] = NAN;
    for (int8_t type : {KAVRO_TYPE_INT8, KAVRO_TYPE_UINT8}) {
      for (const Build* b : runnable_builds()) {
        std::vector<uint8_t> first;
        for (int32_t threads = 1; threads <= 7; ++threads) {
          QTensor out({static_cast<int32_t>(count)}, type);
          out.quant(scale, type == KAVRO_TYPE_INT8 ? -3 : 131);
          kavro_instance inst{};
          char text[KAVRO_ERROR_DETAIL_SIZE] = {0};
          inst.error_detail = text;
          ASSERT_EQ(b->quantize_threads(&inst, out.record(), in.record(), nullptr, threads), 0);
          // The run with one thread sets the expected bytes for its own build and type. Builds are
          // not compared with each other, as their rounding near a half can differ.
          if (threads == 1) first = out.bytes;
          ASSERT_EQ(out.bytes, first) << b->name << " count " << count << " threads " << threads;
        }
      }
    }
  }
}

TEST(QuantizeKernel, PerChannelDequantizeUsesEachChannelsParameters) {
  const Build& b = reference_build();
  QTensor in({2, 3}, KAVRO_TYPE_INT8), out({2, 3}, KAVRO_TYPE_FLOAT32);
  in.quant(0.5f, 0).quant(0.25f, 2).quant(2.0f, -1);
  in.quantized_dimension = 1;
  // Along dimension 1 the columns use their own entries: 4 gives 4 x 0.5 = 2, (4 - 2) x 0.25 = 0.5
  // and (4 + 1) x 2 = 10. Read by rows further down, -2 gives (-2 - 1) x 10 = -30.
  const int8_t v[6] = {4, 4, 4, -2, 6, 1};
  memcpy(in.i8(), v, 6);
  ASSERT_EQ(quantize(b, out, in), 0);
  EXPECT_EQ(std::vector<float>(out.f(), out.f() + 6), (std::vector<float>{2.0f, 0.5f, 10.0f, -1.0f, 1.0f, 4.0f}));
  // Along dimension 0 (two channels of three elements).
  QTensor rows({2, 3}, KAVRO_TYPE_INT8);
  rows.quant(1.0f, 0).quant(10.0f, 1);
  rows.quantized_dimension = 0;
  memcpy(rows.i8(), v, 6);
  ASSERT_EQ(quantize(b, out, rows), 0);
  EXPECT_EQ(std::vector<float>(out.f(), out.f() + 6), (std::vector<float>{4.0f, 4.0f, 4.0f, -30.0f, 50.0f, 0.0f}));
  // Per-channel entries are a dequantization's only: quantizing to them is refused.
  QTensor f({2, 3}, KAVRO_TYPE_FLOAT32);
  EXPECT_EQ(quantize(b, rows, f), -5);
}

TEST(QuantizeKernel, RefusalsWriteNothing) {
  const Build& b = reference_build();
  QTensor f0({2}, KAVRO_TYPE_FLOAT32), f1({2}, KAVRO_TYPE_FLOAT32);
  EXPECT_EQ(quantize(b, f0, f1), -5);
  QTensor i32({2}, KAVRO_TYPE_INT32);
  EXPECT_EQ(quantize(b, i32, f1), -5);
  QTensor bare({2}, KAVRO_TYPE_INT8);
  bare.i8()[0] = 42;
  // A missing quantization has its own status, -6, while a scale of zero further down shares -5
  // with the type and shape errors.
  EXPECT_EQ(quantize(b, bare, f1), -6);
  EXPECT_EQ(bare.i8()[0], 42);
  QTensor zero({2}, KAVRO_TYPE_INT8);
  zero.quant(0.0f, 0);
  EXPECT_EQ(quantize(b, zero, f1), -5);
  QTensor shorter({1}, KAVRO_TYPE_FLOAT32), longer({2}, KAVRO_TYPE_INT8);
  longer.quant(1.0f, 0);
  EXPECT_EQ(quantize(b, longer, shorter), -5);
  kavro_instance inst{};
  char text[KAVRO_ERROR_DETAIL_SIZE] = {0};
  inst.error_detail = text;
  EXPECT_EQ(b.quantize(&inst, f0.record(), f1.record(), nullptr), -5);
  EXPECT_STREQ(text, "Unexpected DataType.");
  // The instance is allowed to be absent.
  EXPECT_EQ(b.quantize(nullptr, f0.record(), f1.record(), nullptr), -5);
}

// Whole blocks round as t + 0.5 truncated, the leftovers with lroundf; the two
// differ only within float32 rounding of a half. 0.49999997f + 0.5f rounds to
// 1.0f, so the block form gives 1 where lroundf gives 0.
TEST(QuantizeKernel, BlockAndTailRoundingByBuild) {
  const float near_half = 0.49999997f;
  for (const Build* b : runnable_builds()) {
    // Lengths below, at and just above the block sizes 4 and 8, so runs with no block, no
    // leftovers and both occur.
    for (int32_t n : {1, 4, 5, 8, 9, 16, 17}) {
      QTensor in({n}, KAVRO_TYPE_FLOAT32), out({n}, KAVRO_TYPE_INT8);
      out.quant(1.0f, 0);
      for (int32_t i = 0; i < n; ++i) in.f()[i] = near_half;
      ASSERT_EQ(quantize(*b, out, in), 0);
      // The index of the first leftover element. For n = 9 and blocks of 8 it is 8, so the last
      // element alone gives 0; for n = 5 it is 0 and all five do. A block of 0 means there are no
      // leftovers.
      const int32_t tail = b->block == 0 ? n : n - n % b->block;
      for (int32_t i = 0; i < n; ++i) EXPECT_EQ(out.i8()[i], i < tail ? 1 : 0) << b->name << " n " << n << " i " << i;
    }
  }
}

TEST(QuantizeKernel, BuildsAgreeAwayFromHalvesAndNaNTakesTheLowestCode) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-40.0f, 40.0f);
  // 37 leaves five elements over after blocks of 8 and one after blocks of 4, so the NaN at 36 is
  // a leftover in both cases, while the one at 3 lies inside a block.
  QTensor in({37}, KAVRO_TYPE_FLOAT32);
  for (int32_t i = 0; i < 37; ++i) in.f()[i] = dist(rng);
  in.f()[3] = NAN;
  in.f()[36] = NAN;
  // Finite, but far beyond int32 once divided by the scale, so a plain integer conversion could
  // not represent it; the code must still be the highest or lowest.
  in.f()[4] = 3e30f;
  in.f()[5] = -3e30f;
  in.f()[6] = INFINITY;
  in.f()[7] = -INFINITY;
  in.f()[8] = -0.0f;
  for (int8_t type : {KAVRO_TYPE_INT8, KAVRO_TYPE_UINT8}) {
    std::vector<uint8_t> first;
    for (const Build* b : runnable_builds()) {
      QTensor out({37}, type);
      out.quant(0.3f, type == KAVRO_TYPE_INT8 ? 7 : 130);
      ASSERT_EQ(quantize(*b, out, in), 0);
      if (first.empty()) first = out.bytes;
      EXPECT_EQ(out.bytes, first) << b->name;
      // The output is compared as raw bytes, in which the int8 code -128 reads 0x80.
      const uint8_t lowest = type == KAVRO_TYPE_INT8 ? 0x80 : 0;
      EXPECT_EQ(out.bytes[3], lowest);
      EXPECT_EQ(out.bytes[36], lowest);
      EXPECT_EQ(out.bytes[4], type == KAVRO_TYPE_INT8 ? 127 : 255);
      EXPECT_EQ(out.bytes[5], lowest);
      EXPECT_EQ(out.bytes[6], type == KAVRO_TYPE_INT8 ? 127 : 255);
      EXPECT_EQ(out.bytes[7], lowest);
      EXPECT_EQ(out.bytes[8], type == KAVRO_TYPE_INT8 ? 7 : 130);
    }
  }
}

}  // namespace
