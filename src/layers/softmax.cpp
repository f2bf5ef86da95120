#include "layers/softmax.h"

#include <math.h>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"
#include "simd/softmax_gelu_float_kernels.h"

namespace {

constexpr int32_t kFactorCount = 64;
constexpr int32_t kTableCount = 256;
constexpr double kTwo32 = 4294967296.0;

int32_t check_beta(kavro_instance* instance, float beta) {
  if (isfinite(beta)) return 0;
  kavroTFLite_setError(instance, "%s", KAVRO_TEXT_SOFTMAX_BETA);
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}

// Row layout shared by both types: rows are the runs of the last dimension; a
// rank-0 tensor is one row of one element.
void row_geometry(const kavro_tensor* t, int64_t* rows, int64_t* length) {
  *length = t->rank > 0 ? t->shape[t->rank - 1] : 1;
  int64_t r = 1;
  for (int32_t d = 0; d + 1 < t->rank; ++d) r *= t->shape[d];
  *rows = r;
}

}  // namespace

float kavroTFLite_softmaxBeta(const tflite::SoftmaxOptions* options) { return options ? options->beta() : 0.0f; }

int32_t kavroTFLite_softmaxLayerGetLocalMemorySize(const kavro_tensor* tensor) {
  return tensor->type == KAVRO_TYPE_INT8 ? KAVRO_SOFTMAX_LOCAL_SIZE : 0;
}

int32_t kavroTFLite_softmaxLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                             const kavro_tensor* input) {
  if (input->rank > 4) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DIM);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  output->rank = input->rank;
  for (int32_t d = 0; d < input->rank; ++d) output->shape[d] = input->shape[d];
  return 0;
}

int32_t kavroTFLite_softmaxLayerCreate(kavro_instance* instance, const tflite::SoftmaxOptions* options,
                                       const kavro_tensor* input, const kavro_tensor* output, void** local_data,
                                       int32_t* local_size) {
  *local_data = nullptr;
  *local_size = 0;
  if (output->type != KAVRO_TYPE_INT8) return 0;
  if (int32_t s = kavroTFLite_cnnRequireQuantization(instance, input)) return s;
  const float beta = kavroTFLite_softmaxBeta(options);
  if (int32_t s = check_beta(instance, beta)) return s;
  int64_t* table = static_cast<int64_t*>(kavroTFLite_malloc(instance, KAVRO_SOFTMAX_LOCAL_SIZE));
  if (!table) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  *local_data = table;
  *local_size = KAVRO_SOFTMAX_LOCAL_SIZE;
  // E[i] = exp(-w) for the bit of weight w = 2^(i-32); from bit 37 on the
  // factor is 0, so every code difference whose scaled value reaches 32 gets
  // the weight 0.
  int64_t* E = table;
  int64_t* T = table + kFactorCount;
  for (int32_t i = 0; i < kFactorCount; ++i) E[i] = static_cast<int64_t>(trunc(exp(-ldexp(1.0, i - 32)) * kTwo32));
  // A negative beta mirrors the row around its smallest code instead of its
  // largest, so the differences stay non-negative and the magnitude counts.
  double c = trunc(static_cast<double>(input->quantization[0].scale) * fabs(static_cast<double>(beta)) * kTwo32);
  // Beyond 2^40 every non-zero difference already sets a bit whose factor is
  // 0; the cap keeps k x c inside int64.
  if (c > 1099511627776.0) c = 1099511627776.0;
  const int64_t step = static_cast<int64_t>(c);
  for (int32_t k = 0; k < kTableCount; ++k) {
    const int64_t b = k * step;
    int64_t d = INT64_C(1) << 32;
    for (int32_t i = 0; i < kFactorCount; ++i) {
      if ((b >> i) & 1) d = ((d >> 1) * (E[i] >> 1)) >> 30;
    }
    T[k] = d;
  }
  return 0;
}

int32_t kavroTFLite_softmaxLayer(kavro_instance* instance, const tflite::SoftmaxOptions* options,
                                 kavro_tensor* output, const kavro_tensor* input, const void* local_data) {
  if (output->type != input->type) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_DATATYPE_MISMATCH);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (output->quantization_count > 1 || input->quantization_count > 1) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_MULTIPLE_QUANTIZE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  const float beta = kavroTFLite_softmaxBeta(options);
  if (output->type == KAVRO_TYPE_FLOAT32) {
    if (int32_t s = check_beta(instance, beta)) return s;
    return kavroTFLite_softmax_LayerFloat32(instance, static_cast<float*>(output->data), output,
                                            static_cast<const float*>(input->data), input, beta);
  }
  if (output->type != KAVRO_TYPE_INT8) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (output->quantization_count < 1 || !output->quantization) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_CNN_NO_QUANTIZATION);
    return KAVRO_TFLITE_STATUS_NO_QUANTIZATION;
  }
  const kavro_quantize_param& q = output->quantization[0];
  if (q.zero_point != -128) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_SOFTMAX_ZERO_POINT);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (!(q.scale == 0.00390625f)) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_SOFTMAX_SCALE);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (!local_data) {
    kavroTFLite_setError(instance, "%s", KAVRO_TEXT_SOFTMAX_TABLE);
    return KAVRO_TFLITE_STATUS_OTHER_ERROR;
  }
  const int64_t* T = static_cast<const int64_t*>(local_data) + kFactorCount;
  // The output range in codes above the zero point, within 0 .. 255.
  const double dl = floor(static_cast<double>(q.min) * 256.0), dh = floor(static_cast<double>(q.max) * 256.0);
  const int64_t lo = dl > 0.0 ? (dl < 255.0 ? static_cast<int64_t>(dl) : 255) : 0;
  // A range whose top lies below the zero point's value leaves no code above
  // -128: every result saturates there instead of wrapping to the top.
  const int64_t hi = dh < 255.0 ? (dh > 0.0 ? static_cast<int64_t>(dh) : 0) : 255;
  const bool mirrored = beta < 0.0f;
  int64_t rows = 0, length = 0;
  row_geometry(output, &rows, &length);
  const int8_t* in = static_cast<const int8_t*>(input->data);
  int8_t* out = static_cast<int8_t*>(output->data);
  for (int64_t r = 0; r < rows && length > 0; ++r) {
    const int8_t* x = in + r * length;
    int8_t* y = out + r * length;
    int32_t m = x[0];
    for (int64_t i = 1; i < length; ++i) m = mirrored ? (x[i] < m ? x[i] : m) : (x[i] > m ? x[i] : m);
    // The extreme element contributes T[0] = 2^32, so the sum is never 0.
    int64_t sum = 0;
    for (int64_t i = 0; i < length; ++i) sum += T[mirrored ? x[i] - m : m - x[i]];
    // One reciprocal per row instead of a 64-bit division per element (tens
    // of cycles each, most of a small classifier's softmax): the product
    // misses the quotient by at most one either way, which the two loops
    // mend, so the codes are the division's.
    const double inverse = 1.0 / static_cast<double>(sum);
    for (int64_t i = 0; i < length; ++i) {
      // Rounded to the nearest code: cut off, each row's codes would sum
      // up to one code per element short of 256.
      const int64_t a = T[mirrored ? x[i] - m : m - x[i]] * 256 + sum / 2;
      int64_t o = static_cast<int64_t>(static_cast<double>(a) * inverse);
      while (o > 0 && o * sum > a) --o;
      while ((o + 1) * sum <= a) ++o;
      o = o < lo ? lo : o;
      o = o > hi ? hi : o;
      o -= 128;
      y[i] = static_cast<int8_t>(o < -128 ? -128 : (o > 127 ? 127 : o));
    }
  }
  return 0;
}

int32_t kavroTFLite_softmaxLayerDestroy(kavro_instance* instance, void** local_data) {
  if (local_data && *local_data) {
    kavroTFLite_free(instance, *local_data);
    *local_data = nullptr;
  }
  return 0;
}

int32_t kavroTFLite_softmax_LayerFloat32(kavro_instance* instance, float* output_data, const kavro_tensor* output,
                                         const float* input_data, const kavro_tensor* input, float beta) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_softmax_LayerFloat32, instance, output_data, output, input_data,
                            input, beta);
}
