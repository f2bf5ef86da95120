/*
 * Infers shapes for and runs reductions that average or add an input along the dims an axes tensor
 * names. The shape steps turn the axes into a mask of reduced dims and drop those dims or set them
 * to 1. The run steps build the mask again from the axes and compare the output's element count
 * with it, so no state passes between the two steps. The mean then goes to a dispatcher, while the
 * sum uses two walks: one over kept coordinates finds where each group starts, the other visits
 * the group's elements.
 */
#include "layers/mean.h"

#include <math.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"
#include "simd/mean_kernels.h"

namespace {

// Size of the dim masks and of the walk arrays; both shape steps refuse an input of higher rank
// before filling a mask.
constexpr int32_t kMaxReduceRank = 4;

int32_t fail(kavro_instance* instance, const char* text, int32_t status) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// Marks the dims the axes name (a rank-0 axes tensor, as converters write a
// single axis, holds one); a negative value counts from the end and a
// dim named twice is reduced once. Values outside the rank are refused: they
// have no dim to mark.
int32_t reduced_dims(kavro_instance* instance, const kavro_tensor* input, const kavro_tensor* axes,
                     uint8_t reduced[kMaxReduceRank]) {
  for (int32_t d = 0; d < kMaxReduceRank; ++d) reduced[d] = 0;
  // Axes of another type mark nothing and still succeed, which leaves an inferred shape equal to
  // the input's.
  if (axes->type != KAVRO_TYPE_INT32 && axes->type != KAVRO_TYPE_INT64) return 0;
  const int64_t n = kavroTFLite_cnnValueCount(axes);
  for (int64_t i = 0; i < n; ++i) {
    int64_t a = kavroTFLite_cnnIndexValue(axes, i);
    // With rank 4, -1 becomes 3, while -5 becomes -1 and is refused. Axes {1, -3} both set the
    // flag of dim 1.
    if (a < 0) a += input->rank;
    if (a < 0 || a >= input->rank) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    reduced[a] = 1;
  }
  return 0;
}

int32_t reduce_shape(kavro_instance* instance, const tflite::ReducerOptions* options, kavro_tensor* output,
                     const kavro_tensor* input, const kavro_tensor* axes) {
  uint8_t reduced[kMaxReduceRank];
  if (int32_t s = reduced_dims(instance, input, axes, reduced)) return s;
  // Without options the reduced dims are dropped.
  const bool keep = options && options->keep_dims();
  int32_t rank = 0;
  for (int32_t d = 0; d < input->rank; ++d) {
    // Input [1, 7, 7, 32] reduced over dims 1 and 2 becomes [1, 1, 1, 32] when dims are kept and
    // [1, 32] otherwise. Dropping every dim leaves rank 0.
    if (keep) output->shape[rank++] = reduced[d] ? 1 : input->shape[d];
    else if (!reduced[d]) output->shape[rank++] = input->shape[d];
  }
  output->rank = static_cast<int8_t>(rank);
  return 0;
}

int32_t check_types(kavro_instance* instance, const kavro_tensor* output, const kavro_tensor* input) {
  if (output->type != input->type) return fail(instance, KAVRO_TEXT_DATATYPE_MISMATCH, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The sum reads entry 0 only, so a tensor with several entries can't be handled.
  if (output->quantization_count > 1 || input->quantization_count > 1)
    return fail(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  return 0;
}

// The reduction writes one element per combination of kept coordinates; the
// output must hold exactly that many.
int32_t check_output(kavro_instance* instance, const kavro_tensor* output, const kavro_tensor* input,
                     const uint8_t reduced[kMaxReduceRank]) {
  // Only the element count is compared, so both shape forms pass: [1, 1, 1, 32] and [1, 32] each
  // hold the 32 elements that input [1, 7, 7, 32] keeps.
  int64_t kept = 1;
  for (int32_t d = 0; d < input->rank; ++d) {
    if (!reduced[d]) kept *= input->shape[d];
  }
  if (input->rank > kMaxReduceRank || kavroTFLite_getTensorLength(output) != kept)
    return fail(instance, KAVRO_TEXT_CNN_UNEXPECTED_SHAPE, KAVRO_TFLITE_STATUS_INVALID_MODEL);
  return 0;
}

// Row-major walks over kept and reduced coordinates.
struct Walk {
  // The first count entries of each array are in use, outermost dim first. Strides are in elements
  // of the input, and total is the product of the extents, 1 when the walk has no dims.
  int32_t count;
  int64_t extent[kMaxReduceRank];
  int64_t stride[kMaxReduceRank];
  int64_t coord[kMaxReduceRank];
  int64_t total;
};

// Moves to the next coordinates; returns the change of the element offset.
int64_t step(Walk* w) {
  // Works like an odometer: the innermost dim advances first, and a dim that reaches its extent
  // goes back to 0 and carries into the next one out.
  int64_t delta = 0;
  for (int32_t d = w->count - 1; d >= 0; --d) {
    delta += w->stride[d];
    if (++w->coord[d] < w->extent[d]) return delta;
    // Takes back the whole travel of this dim. At extent 3 and stride 4, the last step adds 4 and
    // subtracts 12, a net -8 that undoes the two earlier moves.
    delta -= w->stride[d] * w->coord[d];
    w->coord[d] = 0;
  }
  // Reached when every dim has wrapped: the coordinates are all 0 again and the change leads back
  // to the walk's first element.
  return delta;
}

void split_walks(const kavro_tensor* input, const uint8_t reduced[kMaxReduceRank], Walk* kept, Walk* red) {
  kept->count = red->count = 0;
  kept->total = red->total = 1;
  int64_t stride = 1;
  int64_t strides[kMaxReduceRank] = {1, 1, 1, 1};
  // Strides build up from the innermost dim: shape [2, 3, 4] gives 12, 4, 1. Reducing dim 1 then
  // leaves the kept walk with extents 2, 4 and strides 12, 1, and the reduced walk with extent 3
  // and stride 4.
  for (int32_t d = input->rank - 1; d >= 0; --d) {
    strides[d] = stride;
    stride *= input->shape[d];
  }
  for (int32_t d = 0; d < input->rank; ++d) {
    // Dims join their walk in input order, so the kept walk meets groups in the row-major order of
    // the output elements.
    Walk* w = reduced[d] ? red : kept;
    w->extent[w->count] = input->shape[d];
    w->stride[w->count] = strides[d];
    w->coord[w->count] = 0;
    ++w->count;
    w->total *= input->shape[d];
  }
}

}  // namespace

int32_t kavroTFLite_meanLayerUpdateTensor(kavro_instance* instance, const tflite::ReducerOptions* options,
                                          kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* axes) {
  // The rank must be checked before reduce_shape(), whose mask has room for kMaxReduceRank dims.
  if (input->rank > kMaxReduceRank || axes->rank > 1)
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The output shape depends on the values of the axes, not just on their count.
  if (!kavroTFLite_cnnKnownValues(axes))
    return fail(instance, KAVRO_TEXT_CNN_DYNAMIC_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The axes type is the run's to refuse; shape inference reads what it can.
  return reduce_shape(instance, options, output, input, axes);
}

int32_t kavroTFLite_sumLayerUpdateTensor(kavro_instance* instance, const tflite::ReducerOptions* options,
                                         kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* axes) {
  if (input->rank > kMaxReduceRank) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The axes type is settled here for the sum; kavroTFLite_sumLayer() does not test it again.
  if (axes->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_CNN_AXIS_INT32, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (axes->rank > 1) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (!kavroTFLite_cnnKnownValues(axes))
    return fail(instance, KAVRO_TEXT_CNN_DYNAMIC_SHAPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  return reduce_shape(instance, options, output, input, axes);
}

int32_t kavroTFLite_meanLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                              const kavro_tensor* axes) {
  if (int32_t s = check_types(instance, output, input)) return s;
  // The int32 cast of the axes data below relies on this test.
  if (axes->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_CNN_AXIS_INT32, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  if (output->type != KAVRO_TYPE_INT8 && output->type != KAVRO_TYPE_FLOAT32)
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  // The mask serves only the checks here; the kernels receive the axes values themselves.
  uint8_t reduced[kMaxReduceRank];
  if (int32_t s = reduced_dims(instance, input, axes, reduced)) return s;
  if (int32_t s = check_output(instance, output, input, reduced)) return s;
  const int32_t* axes_data = static_cast<const int32_t*>(axes->data);
  if (output->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
    kavroTFLite_meanLayerInt8(instance, static_cast<int8_t*>(output->data), output,
                              static_cast<const int8_t*>(input->data), input, axes_data, axes);
  } else {
    kavroTFLite_meanLayerFloat32(instance, static_cast<float*>(output->data), output,
                                 static_cast<const float*>(input->data), input, axes_data, axes);
  }
  return 0;
}

int32_t kavroTFLite_sumLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                             const kavro_tensor* axes) {
  if (int32_t s = check_types(instance, output, input)) return s;
  if (output->type != KAVRO_TYPE_INT8 && output->type != KAVRO_TYPE_FLOAT32)
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
  uint8_t reduced[kMaxReduceRank];
  if (int32_t s = reduced_dims(instance, input, axes, reduced)) return s;
  if (int32_t s = check_output(instance, output, input, reduced)) return s;
  const bool int8 = output->type == KAVRO_TYPE_INT8;
  if (int8) {
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
    if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, output)) return s;
  }
  Walk kept, red;
  split_walks(input, reduced, &kept, &red);
  // A kept dim of extent 0 means there is no output element to write. A reduced dim of extent 0
  // does not stop here: its groups sum to 0.
  if (kept.total <= 0) return 0;
  int64_t base = 0;
  for (int64_t o = 0; o < kept.total; ++o) {
    for (int32_t d = 0; d < red.count; ++d) red.coord[d] = 0;
    int64_t offset = 0;
    if (int8) {
      // Indexed from the start: an input without elements may have no buffer.
      const int8_t* in = static_cast<const int8_t*>(input->data);
      int64_t S = 0;
      for (int64_t i = 0; i < red.total; ++i) {
        S += in[base + offset];
        offset += step(&red);
      }
      // The zero point is taken off once per summed element. Codes 10, 12 and 15 with zero point 2
      // give 37 - 3 * 2 = 31; input scale 0.5, output scale 1 and output zero point -1 make 14.5,
      // stored as 14.
      const kavro_quantize_param& qi = input->quantization[0];
      const kavro_quantize_param& qo = output->quantization[0];
      // Each step in float32, then truncated toward zero.
      const float v = (static_cast<float>(S - red.total * qi.zero_point) * qi.scale) / qo.scale +
                      static_cast<float>(qo.zero_point);
      int8_t code;
      // NaN and values beyond the int8 range are settled before the cast, because converting a
      // float that the integer type can't hold is undefined.
      if (!(v == v)) code = -128;
      else if (v >= 127.0f) code = 127;
      else if (v <= -128.0f) code = -128;
      else code = static_cast<int8_t>(static_cast<int32_t>(v));
      static_cast<int8_t*>(output->data)[o] = code;
    } else {
      const float* in = static_cast<const float*>(input->data);
      // Elements are added one by one in walk order; another order could round differently.
      float sum = 0.0f;
      for (int64_t i = 0; i < red.total; ++i) {
        sum += in[base + offset];
        offset += step(&red);
      }
      static_cast<float*>(output->data)[o] = sum;
    }
    // Moves to the next group's first element in step with o.
    base += step(&kept);
  }
  return 0;
}

void kavroTFLite_meanLayerInt8(kavro_instance* instance, int8_t* output_data, const kavro_tensor* output,
                               const int8_t* input_data, const kavro_tensor* input, const int32_t* axes_data,
                               const kavro_tensor* axes) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_meanLayerInt8, instance, output_data, output, input_data, input, axes_data,
                     axes);
}

void kavroTFLite_meanLayerFloat32(kavro_instance* instance, float* output_data, const kavro_tensor* output,
                                  const float* input_data, const kavro_tensor* input, const int32_t* axes_data,
                                  const kavro_tensor* axes) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_meanLayerFloat32, instance, output_data, output, input_data, input,
                     axes_data, axes);
}
