/*
 * Subtracts two broadcast operands in int8, int64 or float32. The layer entry checks the operands
 * and branches on the output type; int64 and float32 are computed in the broadcast visitor, while
 * int8 goes to the MMALIB dispatcher or to the table-based kernel here. That kernel turns the
 * quantization into 32.32 fixed-point factors, from which two tables of per-code terms are built.
 * Equal input shapes are then handled in one flat loop, and other shapes are handed to row
 * workers, each call of which builds its own tables.
 */
#include "layers/sub.h"

#include <math.h>
#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "layers/broadcast.h"
#include "layers/eltwise_rows.h"
#include "simd/eltwise_int8_kernels.h"

namespace {

// Null options mean no activation, code 0. Other codes are passed on as they are and judged by
// each type's branch.
int32_t read_activation(const tflite::SubOptions* options) {
  return options ? static_cast<int8_t>(options->fused_activation_function()) : 0;
}

// Per-code terms of one call: input 0's code c - 128 contributes term0[c] and
// input 1's subtracts term1[c].
struct SubTerms {
  int64_t term0[256];
  int64_t term1[256];
  int64_t low, high, zero_point;
};

void sub_terms(SubTerms* t, const kavro_eltwise_int8_thread_arg* r) {
  for (int32_t q = -128; q < 128; ++q) {
    t->term0[q + 128] = kavroTFLite_satMul64(kavroTFLite_satSub64(q, r->in0_quant.zero_point), r->in0_requant.multiplier);
    t->term1[q + 128] = kavroTFLite_satMul64(kavroTFLite_satSub64(q, r->in1_quant.zero_point), r->in1_requant.multiplier);
  }
  // The limits and zero point belong to the output and were stored alike in both requant records,
  // so reading them from input 0's is enough.
  t->low = r->in0_requant.low;
  t->high = r->in0_requant.high;
  t->zero_point = r->in0_requant.zero_point;
}

// Adding 128 maps codes -128 to 127 onto table entries 0 to 255. The two terms are subtracted at
// full 32.32 precision and rounded once, so no rounding error builds up from the separate inputs.
int8_t sub_code(const SubTerms* t, int8_t a, int8_t b) {
  return kavroTFLite_requantize3232(kavroTFLite_satSub64(t->term0[a + 128], t->term1[b + 128]), t->low, t->high,
                                    t->zero_point);
}

}  // namespace

// Worker entry for the row path. The argument is read only, and the tables live on this call's
// stack, so concurrent calls share no mutable table.
void kavroTFLite_sub_LayerInt8_thread(void* arg) {
  const kavro_eltwise_int8_thread_arg* r = static_cast<const kavro_eltwise_int8_thread_arg*>(arg);
  SubTerms t;
  sub_terms(&t, r);
  kavroTFLite_eltwiseRowWalk(&r->views, [&t](int8_t a, int8_t b) { return sub_code(&t, a, b); });
}

int32_t kavroTFLite_sub_LayerInt8Workers(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                         const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                         int32_t activation, int32_t workers) {
  const kavro_quantize_param* qo = out->quantization;
  // The activation is judged against the output's quantization before any output is written. Past
  // this point it is not used again: the limits come from the output's min and max.
  if (!kavroTFLite_int8ActivationAccepted(activation, qo)) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  kavro_eltwise_int8_thread_arg proto;
  // Clears the whole argument, so fields not assigned below start at zero.
  memset(&proto, 0, sizeof proto);
  proto.in0_quant = in0->quantization[0];
  proto.in1_quant = in1->quantization[0];
  const double two32 = 4294967296.0;
  const double so = static_cast<double>(qo->scale);
  // The real-valued limits are expressed in output steps as 32.32 numbers, before the zero point
  // is added. A max of 6.0 with scale 0.25 is 24 steps, so high is 24 * 2^32. Widening to double
  // before the division keeps the ratio from being rounded to float.
  const int64_t low = kavroTFLite_doubleToInt64(floor(static_cast<double>(qo->min) / so * two32));
  const int64_t high = kavroTFLite_doubleToInt64(floor(static_cast<double>(qo->max) / so * two32));
  proto.in0_requant = {kavroTFLite_doubleToInt64(round(static_cast<double>(proto.in0_quant.scale) / so * two32)), low,
                       high, qo->zero_point};
  proto.in1_requant = {kavroTFLite_doubleToInt64(round(static_cast<double>(proto.in1_quant.scale) / so * two32)), low,
                       high, qo->zero_point};
  kavro_eltwise_views* v = &proto.views;
  v->out_data = out_data;
  v->in0_data = in0_data;
  v->in1_data = in1_data;
  kavroTFLite_getNhwcShapeAndStride(v->out_shape, v->out_stride, out);
  kavroTFLite_getNhwcShapeAndStride(v->in0_shape, v->in0_stride, in0);
  kavroTFLite_getNhwcShapeAndStride(v->in1_shape, v->in1_stride, in1);
  // Equal shapes mean that element i of each input pairs with element i of the output, so the
  // strides are not needed and the work stays on the calling thread whatever the worker count.
  const bool same = in0->rank == in1->rank && memcmp(v->in0_shape, v->in1_shape, sizeof v->in0_shape) == 0;
  if (same) {
    SubTerms t;
    sub_terms(&t, &proto);
    const int64_t count = kavroTFLite_eltwiseCount(out);
    for (int64_t i = 0; i < count; ++i) out_data[i] = sub_code(&t, in0_data[i], in1_data[i]);
    return 0;
  }
  kavroTFLite_eltwiseInvokeRows(&proto, kavroTFLite_sub_LayerInt8_thread, workers);
  return 0;
}

int32_t kavroTFLite_sub_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                  const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                  int32_t activation) {
  return kavroTFLite_sub_LayerInt8Workers(out_data, out, in0_data, in0, in1_data, in1, activation,
                                          kavroTFLite_getNumThreads());
}

// Has no return value: the kernel reports through status, which the caller sets to 0 beforehand
// and reads afterwards.
void kavroTFLite_sub_mma_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                   const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                   int32_t activation, kavro_instance* instance, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_sub_mma_LayerInt8, out_data, out, in0_data, in0, in1_data, in1,
                     activation, instance, status);
}

int32_t kavroTFLite_subLayerUpdateTensor(kavro_instance* instance, const tflite::SubOptions* /*options*/,
                                         kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1) {
  // A fused activation limits values and leaves the shape alone, so the options are not read.
  return kavroTFLite_broadcastShape(instance, out, in0, in1);
}

int32_t kavroTFLite_subLayer(kavro_instance* instance, const tflite::SubOptions* options, kavro_tensor* out,
                             const kavro_tensor* in0, const kavro_tensor* in1) {
  if (int32_t s = kavroTFLite_eltwiseCheckOperands(instance, out, in0, in1)) return s;
  const int32_t activation = read_activation(options);
  switch (out->type) {
    case KAVRO_TYPE_INT8: {
      // The int8 kernel reads the quantization of all three tensors without testing it, so these
      // checks must stay ahead of the call.
      if (int32_t s = kavroTFLite_eltwiseCheckInt8(instance, out, in0, in1, true)) return s;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int8_t* o = static_cast<int8_t*>(out->data);
      const int8_t* a = static_cast<const int8_t*>(in0->data);
      const int8_t* b = static_cast<const int8_t*>(in1->data);
      if (kavroTFLite_isMmalibEnvironment(instance)) {
        int32_t status = 0;
        kavroTFLite_sub_mma_LayerInt8(o, out, a, in0, b, in1, activation, instance, &status);
        return status;
      }
      return kavroTFLite_sub_LayerInt8(o, out, a, in0, b, in1, activation);
    }
    case KAVRO_TYPE_INT64: {
      // Int64 has no activation step, so any code but 0 is refused before the output is touched.
      if (activation != 0) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int64_t* o = static_cast<int64_t*>(out->data);
      const int64_t* a = static_cast<const int64_t*>(in0->data);
      const int64_t* b = static_cast<const int64_t*>(in1->data);
      kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
        // The subtraction is done unsigned, as signed overflow is undefined in C++. Results wrap
        // modulo 2^64: the smallest int64 minus 1 gives the largest.
        o[i] = static_cast<int64_t>(static_cast<uint64_t>(a[j0]) - static_cast<uint64_t>(b[j1]));
      });
      return 0;
    }
    case KAVRO_TYPE_FLOAT32: {
      // The code is checked once here, so the visitor below can apply it to each element without a
      // failure path.
      if (activation < 0 || activation > 3) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      float* o = static_cast<float*>(out->data);
      const float* a = static_cast<const float*>(in0->data);
      const float* b = static_cast<const float*>(in1->data);
      kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
        o[i] = kavroTFLite_floatActivation(a[j0] - b[j1], activation);
      });
      return 0;
    }
    default:
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
}
