/*
 * Runs element-wise division, power and parametric ReLU on two operands. The float32 paths share
 * one broadcasting walk that takes a per-element function, and division has only that path. Int8
 * power is a lookup in a table that the create step fills and the destroy step frees, so create
 * has to come before an int8 run. Int8 PRELU needs no create step: each run derives fixed-point
 * multipliers from the tensor scales, then computes codes in one flat loop or through row workers
 * that handle broadcasting.
 */
#include "layers/div_pow_prelu.h"

#include <math.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "layers/broadcast.h"
#include "layers/eltwise_rows.h"
#include "simd/eltwise_int8_kernels.h"

namespace {

// Scale of the PRELU fixed-point values: multipliers and clamp bounds carry 32 fraction bits, so
// 1.0 is stored as 2^32.
constexpr double kTwo32 = 4294967296.0;

// Records the text and hands back the status, so a caller can refuse in a single return statement.
// The text goes through "%s", so a percent sign in it is not read as a format.
int32_t refuse(kavro_instance* instance, const char* text, int32_t status = KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// Checks that the shapes broadcast, then calls f once for each index triple the visit supplies.
// The value from in0 is always f's first argument, which matters because none of the functions
// passed here is commutative.
template <typename F>
int32_t float_walk(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1,
                   F f) {
  if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
  float* o = static_cast<float*>(out->data);
  const float* a = static_cast<const float*>(in0->data);
  const float* b = static_cast<const float*>(in1->data);
  kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) { o[i] = f(a[j0], b[j1]); });
  return 0;
}

}  // namespace

// ---- DIV ----------------------------------------------------------------------------------

int32_t kavroTFLite_divLayerUpdateTensor(kavro_instance* instance, const tflite::DivOptions* /*options*/,
                                         kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1) {
  return kavroTFLite_broadcastShape(instance, out, in0, in1);
}

int32_t kavroTFLite_divLayer(kavro_instance* instance, const tflite::DivOptions* options, kavro_tensor* out,
                             const kavro_tensor* in0, const kavro_tensor* in1) {
  if (int32_t s = kavroTFLite_eltwiseCheckOperands(instance, out, in0, in1)) return s;
  if (out->type != KAVRO_TYPE_FLOAT32) return refuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  // Absent options mean activation 0, and codes outside 0 to 3 are refused before any output is
  // written.
  const int32_t activation = options ? static_cast<int8_t>(options->fused_activation_function()) : 0;
  if (activation < 0 || activation > 3) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  // IEEE division: a zero divisor gives an infinity or NaN, never a trap.
  return float_walk(instance, out, in0, in1,
                    [activation](float a, float b) { return kavroTFLite_floatActivation(a / b, activation); });
}

// ---- POW ----------------------------------------------------------------------------------

int32_t kavroTFLite_powLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* base,
                                         const kavro_tensor* exponent) {
  return kavroTFLite_broadcastShape(instance, out, base, exponent);
}

// Precomputes the int8 result for all 256 * 256 pairs of codes, so a run needs no powf. For other
// types it returns 0 with null local data and leaves *local_size untouched. The table is handed to
// the caller before it is filled, and nothing after that point can fail.
int32_t kavroTFLite_powLayerCreate(kavro_instance* instance, const kavro_tensor* base, const kavro_tensor* exponent,
                                   const kavro_tensor* out, void** local_data, int32_t* local_size,
                                   uint8_t exponent_has_exp) {
  *local_data = nullptr;
  if (out->type != KAVRO_TYPE_INT8) return 0;
  // Another input type is refused by the run with its own text.
  if (base->type != KAVRO_TYPE_INT8 || exponent->type != KAVRO_TYPE_INT8) return 0;
  if (int32_t s = kavroTFLite_eltwiseCheckInt8(instance, out, base, exponent, true)) return s;
  int8_t* table = static_cast<int8_t*>(kavroTFLite_malloc(instance, KAVRO_POW_TABLE_SIZE));
  if (!table) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  *local_data = table;
  *local_size = KAVRO_POW_TABLE_SIZE;
  const kavro_quantize_param* qb = base->quantization;
  const kavro_quantize_param* qe = exponent->quantization;
  const kavro_quantize_param* qo = out->quantization;
  const float inverse = 1.0f / qo->scale;
  // The real exponents do not depend on the base, so they are worked out once here, not again for
  // each of the 256 bases. With exponent_has_exp set, the exponent is exp(e), so the entries hold
  // b to the power exp(e).
  float e_values[256];
  for (int32_t ec = -128; ec < 128; ++ec) {
    const float e = static_cast<float>(kavroTFLite_satSub64(ec, qe->zero_point)) * qe->scale;
    e_values[ec + 128] = exponent_has_exp ? expf(e) : e;
  }
  for (int32_t bc = -128; bc < 128; ++bc) {
    const float b = static_cast<float>(kavroTFLite_satSub64(bc, qb->zero_point)) * qb->scale;
    for (int32_t ec = -128; ec < 128; ++ec) {
      // A result that is not finite (0 to a negative power, a negative base
      // to a fraction, overflow) is clamped into the output's range like any
      // other, a NaN to its lower end, so every entry is defined.
      const float y = fminf(fmaxf(powf(b, e_values[ec + 128]), qo->min), qo->max);
      float scaled = inverse * y;
      // The negated comparison is also true for a NaN, which then takes the lower limit. Both
      // limits fit a 32-bit long, so lroundf stays in range on platforms where long is that
      // narrow.
      if (!(scaled > -1.0e9f)) scaled = -1.0e9f;
      if (!(scaled < 1.0e9f)) scaled = 1.0e9f;
      const int64_t v = kavroTFLite_satAdd64(qo->zero_point, lroundf(scaled));
      // The base code picks the row and the exponent code the column, both shifted by 128 to start
      // at 0; the run must index the same way. Base code 0 with exponent code 5 lands at 128 * 256
      // + 133 = 32901. For an output scale of 0.5 and zero point -10, a result of 3.0 is scaled to
      // 6 and stored as -4.
      table[(bc + 128) * 256 + (ec + 128)] = static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
    }
  }
  return 0;
}

int32_t kavroTFLite_powLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* base,
                             const kavro_tensor* exponent, void* local_data) {
  if (int32_t s = kavroTFLite_eltwiseCheckOperands(instance, out, base, exponent)) return s;
  switch (out->type) {
    case KAVRO_TYPE_INT8: {
      const int64_t n = kavroTFLite_eltwiseCount(out);
      // The int8 lookup uses one index for all three tensors, so their element counts must agree;
      // only the float path broadcasts.
      if (kavroTFLite_eltwiseCount(base) != n || kavroTFLite_eltwiseCount(exponent) != n)
        return refuse(instance, KAVRO_TEXT_POW_INT8_SHAPE, KAVRO_TFLITE_STATUS_NOT_AVAILABLE);
      if (!local_data) return refuse(instance, KAVRO_TEXT_CNN_LOCAL_DATA);
      const int8_t* table = static_cast<const int8_t*>(local_data);
      // The host's fast int scratch, when large enough, holds a fresh copy.
      if (instance->int_buffer && instance->int_buffer_usable >= KAVRO_POW_TABLE_SIZE) {
        instance->memcpy_func(instance->int_buffer, table, KAVRO_POW_TABLE_SIZE, instance->user_data);
        table = reinterpret_cast<const int8_t*>(instance->int_buffer);
      }
      const int8_t* b = static_cast<const int8_t*>(base->data);
      const int8_t* e = static_cast<const int8_t*>(exponent->data);
      int8_t* o = static_cast<int8_t*>(out->data);
      for (int64_t i = 0; i < n; ++i) o[i] = table[(b[i] + 128) * 256 + (e[i] + 128)];
      return 0;
    }
    case KAVRO_TYPE_FLOAT32:
      return float_walk(instance, out, base, exponent, [](float a, float b) { return powf(a, b); });
    default:
      return refuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  }
}

// Local data is null for outputs that are not int8, and then there is nothing to free. Clearing
// the pointer makes a repeated call do nothing.
int32_t kavroTFLite_powLayerDestroy(kavro_instance* instance, void** local_data) {
  if (*local_data) {
    kavroTFLite_free(instance, *local_data);
    *local_data = nullptr;
  }
  return 0;
}

// ---- PRELU --------------------------------------------------------------------------------

namespace {

// The code of every (input, alpha) pair would be 64 KiB; the negative branch
// is instead a product per element, the non-negative one a lookup.
struct PreluTerms {
  int64_t in_zero_point, alpha_zero_point;
  // The negative multiplier includes the alpha scale, the positive one does not; both use the same
  // clamp bounds and output zero point.
  kavro_eltwise_requantize negative, positive;
};

// Given a positive input scale, the sign of d is the sign of the real input, so it selects the
// branch without converting to float. With input scale 0.5, output scale 0.25 and alpha scale 0.1,
// d = 10 gives 10 * 2 = 20 output steps, while d = -4 with an alpha difference of 5 gives -20 *
// 0.2 = -4 steps. The products saturate instead of wrapping.
int8_t prelu_code(const PreluTerms& t, int8_t x, int8_t a) {
  const int64_t d = kavroTFLite_satSub64(x, t.in_zero_point);
  if (d < 0) {
    const int64_t acc = kavroTFLite_satMul64(kavroTFLite_satMul64(d, kavroTFLite_satSub64(a, t.alpha_zero_point)),
                                             t.negative.multiplier);
    return kavroTFLite_requantize3232(acc, t.negative.low, t.negative.high, t.negative.zero_point);
  }
  return kavroTFLite_requantize3232(kavroTFLite_satMul64(d, t.positive.multiplier), t.positive.low,
                                    t.positive.high, t.positive.zero_point);
}

// The shared argument record has one requantize slot per operand. PRELU uses them per branch
// instead: in0_requant for negative inputs, in1_requant for the others. The function that fills
// the record must keep to this order.
PreluTerms prelu_terms(const kavro_eltwise_int8_thread_arg* r) {
  return PreluTerms{r->in0_quant.zero_point, r->in1_quant.zero_point, r->in0_requant, r->in1_requant};
}

}  // namespace

// Worker entry point: arg must point to a kavro_eltwise_int8_thread_arg whose views, zero points
// and requantize slots are already filled in.
void kavroTFLite_prelu_LayerInt8_thread(void* arg) {
  const kavro_eltwise_int8_thread_arg* r = static_cast<const kavro_eltwise_int8_thread_arg*>(arg);
  const PreluTerms t = prelu_terms(r);
  kavroTFLite_eltwiseRowWalk(&r->views, [&t](int8_t x, int8_t a) { return prelu_code(t, x, a); });
}

// Does no checking of its own: the caller must already have verified types, quantization and
// broadcast shapes. Only the first quantization entry of each tensor is read, so one scale applies
// to the whole tensor.
int32_t kavroTFLite_prelu_LayerInt8Workers(int8_t* out_data, const kavro_tensor* out, const int8_t* in_data,
                                           const kavro_tensor* in, const int8_t* alpha_data,
                                           const kavro_tensor* alpha, int32_t workers) {
  const kavro_quantize_param* qo = out->quantization;
  kavro_eltwise_int8_thread_arg proto;
  memset(&proto, 0, sizeof proto);
  proto.in0_quant = in->quantization[0];
  proto.in1_quant = alpha->quantization[0];
  const double so = static_cast<double>(qo->scale);
  const double si = static_cast<double>(proto.in0_quant.scale);
  const double sa = static_cast<double>(proto.in1_quant.scale);
  // The bounds are the output's real range in output steps, times 2^32, without the zero point,
  // which is passed separately. A minimum of -16 at scale 0.125 gives -128 * 2^32.
  const int64_t low = kavroTFLite_doubleToInt64(floor(static_cast<double>(qo->min) / so * kTwo32));
  const int64_t high = kavroTFLite_doubleToInt64(floor(static_cast<double>(qo->max) / so * kTwo32));
  // The scales are combined in double and rounded once, so the per-element work is integer only.
  // The negative branch multiplies two scaled values, hence sa * si, while the positive one only
  // changes scale from input to output.
  proto.in0_requant = {kavroTFLite_doubleToInt64(round(sa * si / so * kTwo32)), low, high, qo->zero_point};
  proto.in1_requant = {kavroTFLite_doubleToInt64(round(si / so * kTwo32)), low, high, qo->zero_point};
  kavro_eltwise_views* v = &proto.views;
  v->out_data = out_data;
  v->in0_data = in_data;
  v->in1_data = alpha_data;
  kavroTFLite_getNhwcShapeAndStride(v->out_shape, v->out_stride, out);
  kavroTFLite_getNhwcShapeAndStride(v->in0_shape, v->in0_stride, in);
  kavroTFLite_getNhwcShapeAndStride(v->in1_shape, v->in1_stride, alpha);
  // When input and alpha have the same rank and shape, no broadcasting is needed and one index
  // serves all three buffers. This path runs on the calling thread and ignores the worker count.
  // The views must be filled first, as the test compares their shapes.
  if (in->rank == alpha->rank && memcmp(v->in0_shape, v->in1_shape, sizeof v->in0_shape) == 0) {
    const PreluTerms t = prelu_terms(&proto);
    const int64_t count = kavroTFLite_eltwiseCount(out);
    for (int64_t i = 0; i < count; ++i) out_data[i] = prelu_code(t, in_data[i], alpha_data[i]);
    return 0;
  }
  // proto is a local variable, so no worker may still be using it once this function returns.
  kavroTFLite_eltwiseInvokeRows(&proto, kavroTFLite_prelu_LayerInt8_thread, workers);
  return 0;
}

int32_t kavroTFLite_prelu_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in_data,
                                    const kavro_tensor* in, const int8_t* alpha_data, const kavro_tensor* alpha) {
  return kavroTFLite_prelu_LayerInt8Workers(out_data, out, in_data, in, alpha_data, alpha,
                                            kavroTFLite_getNumThreads());
}

int32_t kavroTFLite_preluLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,
                                           const kavro_tensor* alpha) {
  return kavroTFLite_broadcastShape(instance, out, in, alpha);
}

// The int8 case checks quantization and broadcast shapes here, before the kernel reads scales and
// builds views; for float32 the shape check happens inside float_walk.
int32_t kavroTFLite_preluLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,
                               const kavro_tensor* alpha) {
  if (int32_t s = kavroTFLite_eltwiseCheckOperands(instance, out, in, alpha)) return s;
  switch (out->type) {
    case KAVRO_TYPE_INT8:
      if (int32_t s = kavroTFLite_eltwiseCheckInt8(instance, out, in, alpha, true)) return s;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in, alpha)) return s;
      return kavroTFLite_prelu_LayerInt8(static_cast<int8_t*>(out->data), out, static_cast<const int8_t*>(in->data),
                                         in, static_cast<const int8_t*>(alpha->data), alpha);
    case KAVRO_TYPE_FLOAT32:
      // A NaN input fails the comparison and takes the product, so it stays NaN. Negative zero
      // passes it and is returned unchanged.
      return float_walk(instance, out, in, alpha, [](float x, float a) { return x >= 0.0f ? x : x * a; });
    default:
      return refuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  }
}
