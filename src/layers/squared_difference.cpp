/*
 * Computes the squared difference of two broadcast operands. The layer entry checks the operands,
 * then switches on the output type: float32 is computed in place through the broadcast visitor,
 * while int8 goes to one of two dispatchers, chosen by whether the instance runs in the MMALIB
 * environment. Both dispatchers forward their arguments unchanged to a kernel build picked for the
 * instance. The shape function has to run first, since the output shape is what the broadcast
 * checks and loops work from.
 */
#include "layers/squared_difference.h"

#include "core/kavro_error_texts.h"
#include "layers/broadcast.h"
#include "simd/eltwise_int8_kernels.h"

int32_t kavroTFLite_squared_difference_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                                 const kavro_tensor* in0, const int8_t* in1_data,
                                                 const kavro_tensor* in1, int32_t activation,
                                                 kavro_instance* instance) {
  // The instance is used twice: the macro selects the build by it, and the kernel receives it as
  // its last argument. The kernel's status is returned as it is.
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_squared_difference_LayerInt8, out_data, out, in0_data, in0,
                            in1_data, in1, activation, instance);
}

int32_t kavroTFLite_squared_difference_mma_LayerInt8(int8_t* out_data, const kavro_tensor* out,
                                                     const int8_t* in0_data, const kavro_tensor* in0,
                                                     const int8_t* in1_data, const kavro_tensor* in1,
                                                     int32_t activation, kavro_instance* instance) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_squared_difference_mma_LayerInt8, out_data, out, in0_data, in0,
                            in1_data, in1, activation, instance);
}

int32_t kavroTFLite_squaredDifferenceLayerUpdateTensor(kavro_instance* instance,
                                                       const tflite::SquaredDifferenceOptions* /*options*/,
                                                       kavro_tensor* out, const kavro_tensor* in0,
                                                       const kavro_tensor* in1) {
  // The operator changes values only, so the plain broadcast shape of the two inputs is the whole
  // of the shape inference.
  return kavroTFLite_broadcastShape(instance, out, in0, in1);
}

int32_t kavroTFLite_squaredDifferenceLayer(kavro_instance* instance,
                                           const tflite::SquaredDifferenceOptions* /*options*/, kavro_tensor* out,
                                           const kavro_tensor* in0, const kavro_tensor* in1) {
  if (int32_t s = kavroTFLite_eltwiseCheckOperands(instance, out, in0, in1)) return s;
  switch (out->type) {
    case KAVRO_TYPE_INT8: {
      // These checks come before any kernel call, and a nonzero status leaves the output data
      // unwritten. The type check precedes the casts to int8_t below.
      if (int32_t s = kavroTFLite_eltwiseCheckInt8(instance, out, in0, in1, true)) return s;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int8_t* o = static_cast<int8_t*>(out->data);
      const int8_t* a = static_cast<const int8_t*>(in0->data);
      const int8_t* b = static_cast<const int8_t*>(in1->data);
      // Both calls pass 0 as the activation, as this operator has no fused one. The two kernels
      // differ in rounding, so the environment decides the exact codes.
      if (kavroTFLite_isMmalibEnvironment(instance)) {
        return kavroTFLite_squared_difference_mma_LayerInt8(o, out, a, in0, b, in1, 0, instance);
      }
      return kavroTFLite_squared_difference_LayerInt8(o, out, a, in0, b, in1, 0, instance);
    }
    case KAVRO_TYPE_FLOAT32: {
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      float* o = static_cast<float*>(out->data);
      const float* a = static_cast<const float*>(in0->data);
      const float* b = static_cast<const float*>(in1->data);
      // The visitor supplies the output index with the matching index in each input, so a
      // broadcast input has elements read more than once. The difference is kept in a local and
      // multiplied by itself: 1.5 and 4.0 give -2.5 and store 6.25.
      kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
        const float d = a[j0] - b[j1];
        o[i] = d * d;
      });
      return 0;
    }
    default:
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
}
