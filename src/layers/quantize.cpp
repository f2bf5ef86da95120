/*
 * Copies the input's shape to the output during shape inference and leaves the conversion itself
 * to the kernel that KAVRO_ISA_DISPATCH picks for the instance. Create and destroy do nothing,
 * since no local data is kept between runs.
 */
#include "layers/quantize.h"

#include "core/kavro_error_texts.h"
#include "simd/quantize_kernels.h"

int32_t kavroTFLite_quantizeLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in) {
  // Refused before the first write, so a failure leaves the output as it was.
  if (in->rank > KAVRO_MAX_RANK) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DIM);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  // The output's type, which helps decide the conversion's direction, is not touched.
  out->rank = in->rank;
  for (int32_t d = 0; d < in->rank; ++d) out->shape[d] = in->shape[d];
  return 0;
}

int32_t kavroTFLite_quantizeLayerCreate(kavro_instance* /*instance*/, const kavro_tensor* /*in*/,
                                        const kavro_tensor* /*out*/, void** /*local_data*/,
                                        int32_t* /*local_data_size*/) {
  return 0;
}

int32_t kavroTFLite_quantizeLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,
                                  void* local_data) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_quantizeLayer, instance, out, in, local_data);
}

int32_t kavroTFLite_quantizeLayerDestroy(kavro_instance* /*instance*/, void** /*local_data*/) { return 0; }
