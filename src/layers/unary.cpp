/*
 * Evaluates one-input functions element by element, going directly through a float function for
 * float32 and through a 256-entry table, indexed by input code plus 128, for int8. For the
 * operators with a create step, that step works out the table from the input and output
 * quantization, the run only looks codes up, and destroy frees the table, so an int8 run needs a
 * create before it. RELU instead rebuilds its codes on the stack at every int8 run. RELU,
 * LEAKY_RELU and SiLU compute their tables in fixed point, while the others go through real
 * values.
 */
#include "layers/unary.h"

#include <math.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "layers/broadcast.h"
#include "simd/simd_kernels.h"
#include "simd/softmax_gelu_float_kernels.h"

namespace {

// 2 to the power 32, the unit of the 32.32 fixed-point factors and limits below.
constexpr double kTwo32 = 4294967296.0;

// The functions of the table operators, all in float32, each used for the
// float32 path and for the int8 table alike.
float f_abs(float v) { return fabsf(v); }
// The operator macro forms these names by pasting f_ before the operator name, so a rename here
// has to match the macro's argument.
float f_cos(float v) { return cosf(v); }
float f_exp(float v) { return expf(v); }
float f_floor(float v) { return floorf(v); }
// Stays finite at the extremes: for a very negative v expf overflows to infinity and the result is
// 0, for a large v it falls to 0 and the result is 1.
float f_logistic(float v) { return 1.0f / (expf(-v) + 1.0f); }
// Zero gives infinity and a negative v gives NaN. In the int8 table those become the output's
// upper and lower bound; the float32 path passes them on.
float f_rsqrt(float v) { return 1.0f / sqrtf(v); }
float f_sin(float v) { return sinf(v); }
float f_sqrt(float v) { return sqrtf(v); }

int8_t saturate_int8(int64_t v) { return static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v)); }

// One table entry from a real result: clamped to the output's range (a NaN
// becomes the lower bound), scaled, rounded half away from zero and moved by
// the zero point. A range the model gives beyond the int8 codes saturates.
int8_t real_to_code(float y, const kavro_quantize_param* q) {
  // fmaxf returns the operand that is not NaN, which is what turns a NaN into q->min. The order of
  // the two calls matters for that.
  y = fminf(fmaxf(y, q->min), q->max);
  float scaled = y * q->inverse_scale;
  // Keeps lroundf within a 32-bit long. The negated comparison is also true for NaN, so a NaN
  // product ends at the lower limit.
  if (!(scaled > -1.0e9f)) scaled = -1.0e9f;
  if (!(scaled < 1.0e9f)) scaled = 1.0e9f;
  // With inverse_scale 256 and zero point -128, a y of 0.5 within the range scales to 128 and
  // gives code 0.
  return saturate_int8(kavroTFLite_satAdd64(lroundf(scaled), q->zero_point));
}

bool has_quantization(const kavro_tensor* t) { return t->quantization_count >= 1 && t->quantization; }

// NaN fails both comparisons and infinity fails the second, whose limit is the largest finite
// float.
bool finite_positive(float s) { return s > 0.0f && s <= 3.40282347e38f; }

// What every int8 table needs of its operands: one entry each, finite
// positive scales. -6 or -5 with a text.
int32_t check_table_quantization(kavro_instance* instance, const kavro_tensor* in, const kavro_tensor* out) {
  if (!has_quantization(in) || !has_quantization(out)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ELTWISE_NO_QUANTIZE);
    return KAVRO_TFLITE_STATUS_NO_QUANTIZATION;
  }
  // A tiny scale can be positive and still have an infinite reciprocal, and real_to_code
  // multiplies by that reciprocal, so it is tested as well.
  if (!finite_positive(in->quantization[0].scale) || !finite_positive(out->quantization[0].scale) ||
      !isfinite(out->quantization[0].inverse_scale)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ELTWISE_INVALID_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

// Allocates the 256-byte table for an INT8 output; *table stays null (status
// 0) when there is nothing to build: a non-INT8 output, or an input of
// another type, which the run refuses with its own text.
int32_t table_alloc(kavro_instance* instance, const kavro_tensor* in, const kavro_tensor* out, void** local_data,
                    int32_t* local_size, int8_t** table) {
  *local_data = nullptr;
  *table = nullptr;
  // Leaves *local_size unwritten on this path; callers tell the case from a built table by the
  // null table pointer.
  if (kavroTFLite_activationLayerGetLocalMemorySize(out) == 0 || in->type != KAVRO_TYPE_INT8) return 0;
  if (int32_t s = check_table_quantization(instance, in, out)) return s;
  void* p = kavroTFLite_malloc(instance, KAVRO_UNARY_TABLE_SIZE);
  if (!p) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  *local_data = p;
  *local_size = KAVRO_UNARY_TABLE_SIZE;
  *table = static_cast<int8_t*>(p);
  return 0;
}

// Real value of input code q.
float code_value(int32_t q, const kavro_quantize_param* in) {
  // With zero point 4 and scale 0.5, code 10 stands for 3.0. The saturating subtraction keeps an
  // extreme zero point from overflowing.
  return static_cast<float>(kavroTFLite_satSub64(q, in->zero_point)) * in->scale;
}

// Evaluates f once for each of the 256 possible input codes, so the int8 run costs one load per
// element however expensive f is. The table is tied to the quantization seen here; a later change
// of scale or zero point needs a new create.
template <typename F>
int32_t table_create(kavro_instance* instance, const kavro_tensor* in, const kavro_tensor* out, void** local_data,
                     int32_t* local_size, F f) {
  int8_t* table = nullptr;
  if (int32_t s = table_alloc(instance, in, out, local_data, local_size, &table)) return s;
  if (!table) return 0;
  for (int32_t q = -128; q < 128; ++q) table[q + 128] = real_to_code(f(code_value(q, in->quantization)), out->quantization);
  return 0;
}

// Accepts a null table, as left by a create that built none, and resets the pointer so that a
// second destroy does nothing.
int32_t table_destroy(kavro_instance* instance, void** local_data) {
  if (*local_data) {
    kavroTFLite_free(instance, *local_data);
    *local_data = nullptr;
  }
  return 0;
}

// The common first checks of a one-input run: one type, at most one
// quantization entry each.
int32_t check_unary(kavro_instance* instance, const kavro_tensor* out, const kavro_tensor* in) {
  // Equal types let the callers switch on out->type alone and still read the input with the right
  // element type.
  if (out->type != in->type) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_DATATYPE_MISMATCH);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (out->quantization_count > 1 || in->quantization_count > 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_MULTIPLE_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  return 0;
}

int32_t unexpected_type(kavro_instance* instance) {
  kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}

// Shared by all int8 runs. A null table means that create built none for this tensor, and is
// reported as an error.
int32_t lookup(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in, const void* local_data,
               int64_t n) {
  if (!local_data) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_LOCAL_DATA);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  const int8_t* table = static_cast<const int8_t*>(local_data);
  const int8_t* x = static_cast<const int8_t*>(in->data);
  int8_t* y = static_cast<int8_t*>(out->data);
  // x[i] is promoted to int before the addition, so codes -128 to 127 map to entries 0 to 255
  // without wrapping.
  for (int64_t i = 0; i < n; ++i) y[i] = table[x[i] + 128];
  return 0;
}

// The run of a table operator: float32 through f, int8 through the table.
template <typename F>
int32_t table_run(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in, const void* local_data, F f) {
  if (int32_t s = check_unary(instance, out, in)) return s;
  // The count comes from the output alone, so the input must hold at least as many elements; the
  // update step arranges this by copying the shape.
  const int64_t n = kavroTFLite_eltwiseCount(out);
  // An empty output succeeds here, even without a table or with a type the switch would refuse.
  if (n <= 0) return 0;
  switch (out->type) {
    case KAVRO_TYPE_INT8:
      return lookup(instance, out, in, local_data, n);
    case KAVRO_TYPE_FLOAT32: {
      const float* x = static_cast<const float*>(in->data);
      float* y = static_cast<float*>(out->data);
      for (int64_t i = 0; i < n; ++i) y[i] = f(x[i]);
      return 0;
    }
    default:
      return unexpected_type(instance);
  }
}

int32_t copy_shape(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in, int32_t max_rank) {
  // Refuses before touching out, so a failed update leaves the old shape in place.
  if (in->rank > max_rank) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DIM);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  out->rank = in->rank;
  for (int32_t d = 0; d < in->rank && d < KAVRO_MAX_RANK; ++d) out->shape[d] = in->shape[d];
  return 0;
}

}  // namespace

int32_t kavroTFLite_activationLayerGetLocalMemorySize(const kavro_tensor* tensor) {
  return tensor->type == KAVRO_TYPE_INT8 ? KAVRO_UNARY_TABLE_SIZE : 0;
}

// Generates the four entry points of one operator. The same f_ function goes to create and run,
// which keeps the int8 table and the float32 path on one formula. max_rank is enforced in the
// update step only.
#define KAVRO_DEFINE_TABLE_OPERATOR(op, max_rank)                                                          \
  int32_t kavroTFLite_##op##LayerUpdateTensor(kavro_instance* instance, kavro_tensor* out,                \
                                               const kavro_tensor* in) {                                   \
    return copy_shape(instance, out, in, max_rank);                                                         \
  }                                                                                                         \
  int32_t kavroTFLite_##op##LayerCreate(kavro_instance* instance, const kavro_tensor* in,                 \
                                         const kavro_tensor* out, void** local_data, int32_t* local_size) { \
    return table_create(instance, in, out, local_data, local_size, f_##op);                                 \
  }                                                                                                         \
  int32_t kavroTFLite_##op##Layer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,     \
                                   void* local_data) {                                                      \
    return table_run(instance, out, in, local_data, f_##op);                                                \
  }                                                                                                         \
  int32_t kavroTFLite_##op##LayerDestroy(kavro_instance* instance, void** local_data) {                    \
    return table_destroy(instance, local_data);                                                             \
  }
// The second argument is the highest rank accepted: 4 for some operators, KAVRO_MAX_RANK for the
// others.
KAVRO_DEFINE_TABLE_OPERATOR(abs, 4)
KAVRO_DEFINE_TABLE_OPERATOR(cos, KAVRO_MAX_RANK)
KAVRO_DEFINE_TABLE_OPERATOR(exp, 4)
KAVRO_DEFINE_TABLE_OPERATOR(floor, KAVRO_MAX_RANK)
KAVRO_DEFINE_TABLE_OPERATOR(logistic, 4)
KAVRO_DEFINE_TABLE_OPERATOR(rsqrt, 4)
KAVRO_DEFINE_TABLE_OPERATOR(sin, KAVRO_MAX_RANK)
KAVRO_DEFINE_TABLE_OPERATOR(sqrt, KAVRO_MAX_RANK)
#undef KAVRO_DEFINE_TABLE_OPERATOR

// ---- RELU -----------------------------------------------------------------------------

int32_t kavroTFLite_reluLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in) {
  return copy_shape(instance, out, in, 4);
}

int32_t kavroTFLite_reluLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in) {
  if (int32_t s = check_unary(instance, out, in)) return s;
  const int64_t n = kavroTFLite_eltwiseCount(out);
  if (n <= 0) return 0;
  switch (out->type) {
    case KAVRO_TYPE_INT8: {
      // RELU has no create step, so the quantization is checked here, before the divisions by the
      // output scale.
      if (int32_t s = check_table_quantization(instance, in, out)) return s;
      const kavro_quantize_param* qi = in->quantization;
      const kavro_quantize_param* qo = out->quantization;
      const double so = static_cast<double>(qo->scale);
      // M is the ratio of input to output scale in 32.32. Scales 0.5 and 0.25 give 2 * 2^32 =
      // 8589934592, so an input 4 codes above its zero point becomes a product worth 8 output
      // steps.
      const int64_t M = kavroTFLite_doubleToInt64(round(static_cast<double>(qi->scale) / so * kTwo32));
      // L and H are the output's real limits in output steps, in the same 32.32 unit as the
      // products, so they compare directly.
      const int64_t L = kavroTFLite_doubleToInt64(floor(static_cast<double>(qo->min) / so * kTwo32));
      const int64_t H = kavroTFLite_doubleToInt64(floor(static_cast<double>(qo->max) / so * kTwo32));
      // 256 codes, so the per-element work is one lookup.
      int8_t codes[256];
      for (int32_t q = -128; q < 128; ++q) {
        int64_t d = kavroTFLite_satSub64(q, qi->zero_point);
        // The zero point is the code of real 0, so cutting negative differences to 0 is the RELU
        // itself.
        if (d < 0) d = 0;
        codes[q + 128] = kavroTFLite_requantize3232(kavroTFLite_satMul64(d, M), L, H, qo->zero_point);
      }
      // codes lives on the stack and is used only until lookup returns.
      return lookup(instance, out, in, codes, n);
    }
    case KAVRO_TYPE_FLOAT32: {
      const float* x = static_cast<const float*>(in->data);
      float* y = static_cast<float*>(out->data);
      // The comparison is false for NaN, which therefore passes through unchanged.
      for (int64_t i = 0; i < n; ++i) y[i] = x[i] < 0.0f ? 0.0f : x[i];
      return 0;
    }
    default:
      return unexpected_type(instance);
  }
}

// ---- LEAKY_RELU -----------------------------------------------------------------------

namespace {
// Without options the slope is 0, which makes the operator behave like RELU.
float leaky_alpha(const tflite::LeakyReluOptions* options) { return options ? options->alpha() : 0.0f; }
}  // namespace

int32_t kavroTFLite_leakyReluLayerUpdateTensor(kavro_instance* instance, const tflite::LeakyReluOptions* /*options*/,
                                               kavro_tensor* out, const kavro_tensor* in) {
  return copy_shape(instance, out, in, 4);
}

int32_t kavroTFLite_leakyReluLayerCreate(kavro_instance* instance, const tflite::LeakyReluOptions* options,
                                         const kavro_tensor* in, const kavro_tensor* out, void** local_data,
                                         int32_t* local_size) {
  int8_t* table = nullptr;
  if (int32_t s = table_alloc(instance, in, out, local_data, local_size, &table)) return s;
  if (!table) return 0;
  const kavro_quantize_param* qi = in->quantization;
  const kavro_quantize_param* qo = out->quantization;
  const double so = static_cast<double>(qo->scale);
  const int64_t M = kavroTFLite_doubleToInt64(round(static_cast<double>(qi->scale) / so * kTwo32));
  // The slope is applied in float32, so Ma carries only float precision. Doing this product in
  // double could change table entries.
  const float alpha_product = static_cast<float>(M) * leaky_alpha(options);
  const int64_t Ma = kavroTFLite_doubleToInt64(static_cast<double>(alpha_product));
  const int64_t L = kavroTFLite_doubleToInt64(floor(static_cast<double>(qo->min) / so * kTwo32));
  const int64_t H = kavroTFLite_doubleToInt64(floor(static_cast<double>(qo->max) / so * kTwo32));
  for (int32_t q = -128; q < 128; ++q) {
    const int64_t d = kavroTFLite_satSub64(q, qi->zero_point);
    // Each sign has its own factor. With equal scales and alpha 0.25, M is 2^32 and Ma is 2^30, so
    // a difference of -8 gives -2 * 2^32, or -2 output steps.
    const int64_t P = kavroTFLite_satMul64(d, d >= 0 ? M : Ma);
    table[q + 128] = kavroTFLite_requantize3232(P, L, H, qo->zero_point);
  }
  return 0;
}

int32_t kavroTFLite_leakyReluLayer(kavro_instance* instance, const tflite::LeakyReluOptions* options,
                                   kavro_tensor* out, const kavro_tensor* in, void* local_data) {
  // Only the float32 path uses this alpha. For int8 the slope is already in the table, so options
  // must be the same at create and run.
  const float alpha = leaky_alpha(options);
  return table_run(instance, out, in, local_data, [alpha](float v) { return v < 0.0f ? v * alpha : v; });
}

int32_t kavroTFLite_leakyReluLayerDestroy(kavro_instance* instance, void** local_data) {
  return table_destroy(instance, local_data);
}

// ---- GELU -------------------------------------------------------------------------------

namespace {

// Missing options select the erfc form, not the tanh one.
bool gelu_approximate(const tflite::GeluOptions* options) { return options && options->approximate(); }

// erfc as the MMALIB-compatible arithmetic evaluates it.
float mma_erfc(float w) {
  if (w != w) return w;
  // At 10.5 the exponential already underflows to 0 in float32, so larger inputs give the same
  // result. The cap also keeps P and Q finite; with an infinite a the product would be NaN.
  const float a = fminf(fabsf(w), 10.5f);
  const float e = expf((-a) * a);
  // P / Q is a rational approximation that, multiplied by exp(-a * a), gives erfc for a >= 0.
  // Dividing e by Q before multiplying by P fixes the float rounding, so the order of operations
  // is part of the result.
  const float P = ((-4.3824315e-05f * a + 0.21685222f) * a + 0.7239536f) * a + 1.0f;
  const float Q = ((0.38234627f * a + 1.3038237f) * a + 1.852788f) * a + 0.9999916f;
  const float r = P * (e / Q);
  // Uses erfc(-a) = 2 - erfc(a) to cover negative inputs.
  return w < 0.0f ? 2.0f - r : r;
}

}  // namespace

int32_t kavroTFLite_gelu_LayerFloat32(float* out, const float* in, int32_t count, kavro_instance* instance) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_gelu_LayerFloat32, out, in, count, instance);
}

int32_t kavroTFLite_gelu_approximate_LayerFloat32(float* out, const float* in, int32_t count,
                                                  kavro_instance* instance) {
  // Unlike the erfc form above, these kernels do not take the instance as an argument.
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_gelu_approximate_LayerFloat32, out, in, count);
}

int32_t kavroTFLite_geluLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in) {
  return copy_shape(instance, out, in, KAVRO_MAX_RANK);
}

int32_t kavroTFLite_geluLayerCreate(kavro_instance* instance, const tflite::GeluOptions* options,
                                    const kavro_tensor* in, const kavro_tensor* out, void** local_data,
                                    int32_t* local_size) {
  // The form and the environment are captured once, so they are fixed in the int8 table; the run
  // does not look at them again for int8.
  const bool approximate = gelu_approximate(options);
  const bool mma = kavroTFLite_isMmalibEnvironment(instance);
  return table_create(instance, in, out, local_data, local_size, [approximate, mma](float v) {
    const float h = 0.5f * v;
    // The tanh form: v / 2 * (1 + tanh(sqrt(2 / pi) * (v + 0.044715 * v^3))).
    if (approximate) return (tanhf((((0.044715f * v) * v) * v + v) * 0.7978846f) + 1.0f) * h;
    // The exact form: v / 2 * erfc(-v / sqrt(2)). For v = 1, erfc(-0.7071) is about 1.6827 and the
    // result about 0.8413.
    const float w = -0.70710677f * v;
    return (mma ? mma_erfc(w) : erfcf(w)) * h;
  });
}

int32_t kavroTFLite_geluLayer(kavro_instance* instance, const tflite::GeluOptions* options, kavro_tensor* out,
                              const kavro_tensor* in, void* local_data) {
  if (int32_t s = check_unary(instance, out, in)) return s;
  const int64_t n = kavroTFLite_eltwiseCount(out);
  if (n <= 0) return 0;
  switch (out->type) {
    case KAVRO_TYPE_INT8:
      return lookup(instance, out, in, local_data, n);
    case KAVRO_TYPE_FLOAT32: {
      // The kernels take a 32-bit count, so a larger tensor is refused rather than cut short by
      // the cast.
      if (n > INT32_MAX) return unexpected_type(instance);
      float* y = static_cast<float*>(out->data);
      const float* x = static_cast<const float*>(in->data);
      if (gelu_approximate(options))
        return kavroTFLite_gelu_approximate_LayerFloat32(y, x, static_cast<int32_t>(n), instance);
      return kavroTFLite_gelu_LayerFloat32(y, x, static_cast<int32_t>(n), instance);
    }
    default:
      return unexpected_type(instance);
  }
}

int32_t kavroTFLite_geluLayerDestroy(kavro_instance* instance, void** local_data) {
  return table_destroy(instance, local_data);
}

// ---- SiLU ---------------------------------------------------------------------------------

void kavroTFLite_siluMmaMultiplier(double m, int64_t* multiplier, int32_t* shift) {
  // Starts from the largest shift allowed and lowers it until M fits 16 signed bits, which keeps
  // as much precision as possible. For m = 0.01, shift 22 gives 41943, which is too large, and
  // shift 21 gives 20972.
  int32_t sh = 22;
  int64_t M = kavroTFLite_doubleToInt64(round(ldexp(m, sh)));
  while (M > 32767 && sh > 1) {
    --sh;
    // Recomputed from m rather than halved, so the value is rounded only once. The shift stops at
    // 1, so a very large m can still leave M above 32767.
    M = kavroTFLite_doubleToInt64(round(ldexp(m, sh)));
  }
  *multiplier = M;
  *shift = sh;
}

namespace {

// Limits v to the int32 range, with NaN going to the minimum. The cast drops any fraction, so
// callers apply floor first.
int64_t clamp_int32(double v) {
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (!(v < 2147483647.0)) return INT32_MAX;
  return static_cast<int64_t>(v);
}

}  // namespace

int32_t kavroTFLite_siluLayerCreate(kavro_instance* instance, const kavro_tensor* x, const kavro_tensor* y,
                                    const kavro_tensor* out, void** local_data, int32_t* local_size) {
  int8_t* table = nullptr;
  if (int32_t s = table_alloc(instance, x, out, local_data, local_size, &table)) return s;
  if (!table) return 0;
  // table_alloc checked x and out only. By now the table is allocated, so a failure has to release
  // it before returning.
  if (int32_t s = check_table_quantization(instance, y, y)) {
    table_destroy(instance, local_data);
    return s;
  }
  const kavro_quantize_param* qx = x->quantization;
  const kavro_quantize_param* qy = y->quantization;
  const kavro_quantize_param* qo = out->quantization;
  const double so = static_cast<double>(qo->scale);
  // A product of an x difference and a y difference is in units of both scales multiplied;
  // dividing by the output scale turns it into output steps.
  const double m = (static_cast<double>(qy->scale) * static_cast<double>(qx->scale)) / so;
  const bool mma = kavroTFLite_isMmalibEnvironment(instance);
  int64_t M = 0, L = 0, H = 0;
  int32_t sh = 32;
  // The two environments differ in the width of the factor and in the shift. L and H have to use
  // the same shift as M, because they are compared with products of M.
  if (mma) {
    kavroTFLite_siluMmaMultiplier(m, &M, &sh);
    L = clamp_int32(floor(ldexp(static_cast<double>(qo->min) / so, sh)));
    H = clamp_int32(floor(ldexp(static_cast<double>(qo->max) / so, sh)));
  } else {
    M = kavroTFLite_doubleToInt64(round(kTwo32 * m));
    L = kavroTFLite_doubleToInt64(floor(kTwo32 * static_cast<double>(qo->min) / so));
    H = kavroTFLite_doubleToInt64(floor(kTwo32 * static_cast<double>(qo->max) / so));
  }
  for (int32_t q = -128; q < 128; ++q) {
    const int64_t i = kavroTFLite_satSub64(q, qx->zero_point);
    const float s = 1.0f / (expf(-(static_cast<float>(i) * qx->scale)) + 1.0f);
    // The logistic result is rounded to a code of y before multiplying, as a separate LOGISTIC
    // would do. With x scale 0.1 and zero point 0, code 20 is 2.0 and s is 0.8808; with y scale
    // 1/256 and zero point -128, t is 225. The product 225 * 20 then stands for about 1.7578.
    const int64_t t = kavroTFLite_satSub64(real_to_code(s, qy), qy->zero_point);
    int64_t P = kavroTFLite_satMul64(kavroTFLite_satMul64(t, i), M);
    // The limits apply before rounding and before the zero point is added. In the 32-bit shift
    // form, a P of 2.5 * 2^32 then gives 5 after the shift by 31, 6 after adding 1, and 3 at the
    // end, so halves round up without adding a large constant to P.
    if (P < L) P = L;
    if (P > H) P = H;
    // (P + half) >> sh, arithmetic; the clamp keeps P within int32 in the
    // MMALIB form, so the int64 arithmetic gives what int32 arithmetic would.
    const int64_t r = mma ? (P + (INT64_C(1) << (sh - 1))) >> sh : ((P >> 31) + 1) >> 1;
    table[q + 128] = saturate_int8(kavroTFLite_satAdd64(r, qo->zero_point));
  }
  return 0;
}

int32_t kavroTFLite_siluLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* x,
                              const kavro_tensor* /*y*/, void* local_data) {
  if (int32_t s = check_unary(instance, out, x)) return s;
  const int64_t n = kavroTFLite_eltwiseCount(out);
  if (n <= 0) return 0;
  // The fused form exists for int8 only; a non-empty float32 output is refused. The y operand is
  // not read, since its effect is already in the table.
  if (out->type != KAVRO_TYPE_INT8) return unexpected_type(instance);
  return lookup(instance, out, x, local_data, n);
}

int32_t kavroTFLite_siluLayerDestroy(kavro_instance* instance, void** local_data) {
  return table_destroy(instance, local_data);
}
