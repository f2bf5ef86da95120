/*
 * Runs max pooling by one of two routes that share the average pool's geometry and checks. Windows
 * that overlap heavily go to the sliding maximum, which needs scratch memory; the others, and most
 * cases where that scratch is refused, go to kernels that walk each window. Int8 kernels are
 * reached through the dispatchers at the end and report through a status pointer, while the float
 * kernel reports nothing.
 */
#include "layers/max_pool.h"

#include "core/kavro_error_texts.h"
#include "layers/average_pool.h"
#include "layers/max_pool_sliding.h"
#include "simd/simd_kernels.h"

int32_t kavroTFLite_maxPool2DLayerUpdateTensor(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                               kavro_tensor* output, const kavro_tensor* input) {
  return kavroTFLite_pool2DLayerUpdateTensor(instance, options, output, input);
}

int32_t kavroTFLite_maxPool2DLayer(kavro_instance* instance, const tflite::Pool2DOptions* options,
                                   kavro_tensor* output, const kavro_tensor* input) {
  kavro_pool_param p;
  kavroTFLite_pool2DReadParam(options, &p);
  // Must come before the sliding decision and the data casts, which use the shapes and pointers
  // without testing them.
  if (int32_t s = kavroTFLite_pool2DCheckRun(instance, &p, output, input)) return s;
  // must_slide: walking every tap would take far too long, so a refused
  // scratch is reported instead.
  bool must_slide = false;
  // For example, a 64x64 window at stride 1 over one 512x512 SAME plane costs 2^30 taps, past the
  // 2^28 limit, so must_slide is set.
  const bool sliding = kavroTFLite_maxPool2DWantsSliding(&p, output, input, &must_slide);
  if (output->type == KAVRO_TYPE_INT8) {
    // The dispatchers return void, so this is the only way a kernel's refusal reaches the caller.
    int32_t status = 0;
    int8_t* out = static_cast<int8_t*>(output->data);
    const int8_t* in = static_cast<const int8_t*>(input->data);
    // A quantization the kernels refuse goes to them for its status and text.
    if (sliding && kavro_pool8_same_quantization(output, input)) {
      // False means the scratch allocation failed before any output was written, so the window
      // walk below can still start afresh.
      if (kavroTFLite_maxPool2DSlidingInt8(instance, &p, out, output, in, input)) return 0;
      if (must_slide) return kavroTFLite_outOfMemory(instance, "MAX_POOL_2D");
    }
    if (p.padding == static_cast<int32_t>(tflite::Padding::SAME))
      kavroTFLite_maxPool2DSameLayerInt8(instance, &p, out, output, in, input, &status);
    else
      kavroTFLite_maxPool2DValidLayerInt8(instance, &p, out, output, in, input, &status);
    return status;
  }
  if (output->type != KAVRO_TYPE_FLOAT32) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  float* out = static_cast<float*>(output->data);
  const float* in = static_cast<const float*>(input->data);
  if (sliding) {
    if (kavroTFLite_maxPool2DSlidingFloat32(instance, &p, out, output, in, input)) return 0;
    if (must_slide) return kavroTFLite_outOfMemory(instance, "MAX_POOL_2D");
  }
  kavroTFLite_maxPool2DFloat32(&p, out, output, in, input);
  return 0;
}

void kavroTFLite_maxPool2DSameLayerInt8(kavro_instance* instance, const kavro_pool_param* param, int8_t* output_data,
                                        const kavro_tensor* output, const int8_t* input_data,
                                        const kavro_tensor* input, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_maxPool2DSameLayerInt8, instance, param, output_data, output, input_data,
                     input, status);
}

void kavroTFLite_maxPool2DValidLayerInt8(kavro_instance* instance, const kavro_pool_param* param, int8_t* output_data,
                                         const kavro_tensor* output, const int8_t* input_data,
                                         const kavro_tensor* input, int32_t* status) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_maxPool2DValidLayerInt8, instance, param, output_data, output, input_data,
                     input, status);
}
