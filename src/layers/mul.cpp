/*
 * Multiplies two tensors element by element, choosing the path by the output's element type. int32
 * products are computed here through a broadcast visitor, while int8 and float32 go to dispatchers
 * that pass the instance to KAVRO_ISA_DISPATCH. The shape step sets the output's shape and
 * constant flag, and the evaluation step checks the operands again before its own loop reads them.
 * A nonzero status from a check ends the call at once and is handed to the caller; 0 means
 * success.
 */
#include "layers/mul.h"

#include "core/kavro_error_texts.h"
#include "layers/broadcast.h"
#include "simd/eltwise_int8_kernels.h"
#include "simd/mul_float_kernels.h"

int32_t kavroTFLite_mul_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                  const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                  int32_t activation, kavro_instance* instance) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_mul_LayerInt8, out_data, out, in0_data, in0, in1_data, in1,
                            activation, instance);
}

int32_t kavroTFLite_mul_mma_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                      const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                      int32_t activation, kavro_instance* instance) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_mul_mma_LayerInt8, out_data, out, in0_data, in0, in1_data, in1,
                            activation, instance);
}

int32_t kavroTFLite_mul_LayerFloat32(float* out_data, const kavro_tensor* out, const float* in0_data,
                                     const kavro_tensor* in0, const float* in1_data, const kavro_tensor* in1,
                                     int32_t activation, kavro_instance* instance) {
  // Unlike the two int8 dispatchers, the instance is not repeated after activation, so the float
  // kernels must not expect it as a trailing parameter.
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_mul_LayerFloat32, out_data, out, in0_data, in0, in1_data, in1,
                            activation);
}

int32_t kavroTFLite_mulLayerUpdateTensor(kavro_instance* instance, const tflite::MulOptions* /*options*/,
                                         kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1) {
  if (int32_t s = kavroTFLite_broadcastShape(instance, out, in0, in1)) return s;
  // One input that varies at run time is enough to make the product vary, so both flags are
  // needed.
  out->constant = (in0->constant && in1->constant) ? 1 : 0;
  return 0;
}

int32_t kavroTFLite_mulLayer(kavro_instance* instance, const tflite::MulOptions* options, kavro_tensor* out,
                             const kavro_tensor* in0, const kavro_tensor* in1) {
  if (int32_t s = kavroTFLite_eltwiseCheckOperands(instance, out, in0, in1)) return s;
  // Missing options mean activation 0, the same value the int32 branch requires.
  const int32_t activation = options ? static_cast<int8_t>(options->fused_activation_function()) : 0;
  switch (out->type) {
    case KAVRO_TYPE_INT8: {
      if (int32_t s = kavroTFLite_eltwiseCheckInt8(instance, out, in0, in1, true)) return s;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int8_t* o = static_cast<int8_t*>(out->data);
      const int8_t* a = static_cast<const int8_t*>(in0->data);
      const int8_t* b = static_cast<const int8_t*>(in1->data);
      // The environment test only selects the kernel family; both calls take identical arguments,
      // so a change to one signature has to be made in the other too.
      if (kavroTFLite_isMmalibEnvironment(instance)) {
        return kavroTFLite_mul_mma_LayerInt8(o, out, a, in0, b, in1, activation, instance);
      }
      return kavroTFLite_mul_LayerInt8(o, out, a, in0, b, in1, activation, instance);
    }
    case KAVRO_TYPE_INT32: {
      // The int32 loop below applies no activation, so a nonzero one is refused instead of being
      // silently dropped.
      if (activation != 0) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int32_t* o = static_cast<int32_t*>(out->data);
      const int32_t* a = static_cast<const int32_t*>(in0->data);
      const int32_t* b = static_cast<const int32_t*>(in1->data);
      kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
        // Multiplying as unsigned makes overflow wrap modulo 2^32, where a signed overflow would
        // be undefined behaviour. For example 2147483647 * 2 gives 4294967294, stored as -2.
        o[i] = static_cast<int32_t>(static_cast<uint32_t>(a[j0]) * static_cast<uint32_t>(b[j1]));
      });
      return 0;
    }
    case KAVRO_TYPE_FLOAT32: {
      // The mask turns a sign-extended activation into its byte value, so -1 is compared as 255.
      // The kernel still receives the unmasked activation.
      const int32_t code = activation & 0xFF;
      if (code != 4 && code != 5) {
        if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      }
      return kavroTFLite_mul_LayerFloat32(static_cast<float*>(out->data), out, static_cast<const float*>(in0->data),
                                          in0, static_cast<const float*>(in1->data), in1, activation, instance);
    }
    default:
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
}
