/*
 * Infers shapes for and evaluates the element-wise maximum and minimum of two broadcast tensors.
 * The shape step turns away int8 operands whose quantization differs, then leaves the output shape
 * to the broadcast helper. The run step checks the operands, switches on the output type, and
 * either calls an int8 dispatcher or visits the float32 elements here. The four entry points at
 * the end only choose between the two operations, so both share the same checks.
 */
#include "layers/maximum_minimum.h"

#include "core/kavro_error_texts.h"
#include "layers/broadcast.h"
#include "simd/eltwise_int8_kernels.h"

// run() calls this once its checks have passed. Nothing is returned directly, so the caller must
// hand in a status it has set and read it afterwards.
void kavroTFLite_maximum_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                   const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                   int32_t activation, kavro_instance* instance, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_maximum_LayerInt8, out_data, out, in0_data, in0, in1_data, in1,
                     activation, instance, status);
}

void kavroTFLite_minimum_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                   const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                   int32_t activation, kavro_instance* instance, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_minimum_LayerInt8, out_data, out, in0_data, in0, in1_data, in1,
                     activation, instance, status);
}

namespace {

// Codes are compared as they are, which is only right when the output and
// both inputs quantize alike. A tensor without an entry is left to the run's
// checks.
int32_t update_tensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1) {
  // All three entries must exist before entry 0 of each is read below.
  if (out->type == KAVRO_TYPE_INT8 && out->quantization_count > 0 && in0->quantization_count > 0 &&
      in1->quantization_count > 0) {
    const kavro_quantize_param& o = out->quantization[0];
    const kavro_quantize_param& a = in0->quantization[0];
    const kavro_quantize_param& b = in1->quantization[0];
    // Scales must match exactly, and a NaN scale matches nothing. With scale 0.1 and zero points 0
    // and 10, code 10 would stand for 1.0 in one input and 0.0 in the other, yet the codes would
    // compare as a tie.
    if (!(a.scale == o.scale) || a.zero_point != o.zero_point || !(b.scale == o.scale) ||
        b.zero_point != o.zero_point) {
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_ELTWISE_INVALID_QUANTIZE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  return kavroTFLite_broadcastShape(instance, out, in0, in1);
}

int32_t run(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1,
            bool maximum) {
  // A nonzero status from a check ends the run before any data pointer is used.
  if (int32_t s = kavroTFLite_eltwiseCheckOperands(instance, out, in0, in1)) return s;
  switch (out->type) {
    case KAVRO_TYPE_INT8: {
      if (int32_t s = kavroTFLite_eltwiseCheckInt8(instance, out, in0, in1, false)) return s;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int8_t* o = static_cast<int8_t*>(out->data);
      const int8_t* a = static_cast<const int8_t*>(in0->data);
      const int8_t* b = static_cast<const int8_t*>(in1->data);
      // Stays 0 unless the kernel writes a failure through the pointer.
      int32_t status = 0;
      if (maximum) {
        kavroTFLite_maximum_LayerInt8(o, out, a, in0, b, in1, 0, instance, &status);
      } else {
        kavroTFLite_minimum_LayerInt8(o, out, a, in0, b, in1, 0, instance, &status);
      }
      return status;
    }
    case KAVRO_TYPE_FLOAT32: {
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      float* o = static_cast<float*>(out->data);
      const float* a = static_cast<const float*>(in0->data);
      const float* b = static_cast<const float*>(in1->data);
      // A NaN on either side, and a tie of +0 and -0, yield input 1's value.
      if (maximum) {
        // i indexes the output, j0 and j1 the elements of the inputs that broadcast to it. Inputs
        // {1, 5} and {3} compare 1 with 3 and 5 with 3, giving {3, 5}.
        kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
          o[i] = a[j0] > b[j1] ? a[j0] : b[j1];
        });
      } else {
        kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
          o[i] = a[j0] < b[j1] ? a[j0] : b[j1];
        });
      }
      return 0;
    }
    // update_tensor() does not test for other element types itself, so they are refused here.
    default:
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
}

}  // namespace

int32_t kavroTFLite_maximumLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                             const kavro_tensor* in1) {
  return update_tensor(instance, out, in0, in1);
}

int32_t kavroTFLite_minimumLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                             const kavro_tensor* in1) {
  return update_tensor(instance, out, in0, in1);
}

int32_t kavroTFLite_maximumLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                 const kavro_tensor* in1) {
  return run(instance, out, in0, in1, true);
}

int32_t kavroTFLite_minimumLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                 const kavro_tensor* in1) {
  return run(instance, out, in0, in1, false);
}
