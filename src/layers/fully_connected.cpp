#include "layers/fully_connected.h"

#include <math.h>
#include <string.h>

#include "core/kavro_blas.h"
#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "core/tensor.h"
#include "layers/convolution_geometry.h"
#include "layers/fully_connected_int8.h"
#include "layers/int8_gemm.h"  // kavroTFLite_blasSetNumThreadsLocal

namespace {

// Requantization record of one output feature in the local data.
constexpr int64_t kRecordBytes = 32;

int32_t refuse(kavro_instance* instance, int32_t status, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

int32_t activationOf(const tflite::Operator* op) {
  if (!op) return KAVRO_ACTIVATION_NONE;
  if (const tflite::FullyConnectedOptions* o = op->builtin_options_as_FullyConnectedOptions())
    return static_cast<int32_t>(o->fused_activation_function());
  if (const tflite::Conv2DOptions* o = op->builtin_options_as_Conv2DOptions())
    return static_cast<int32_t>(o->fused_activation_function());
  return KAVRO_ACTIVATION_NONE;
}

int64_t product(const int32_t* dims, int32_t count) {
  int64_t n = 1;
  for (int32_t d = 0; d < count; ++d) n *= dims[d];
  return n;
}

// The int8 path realises an activation only through the output range, so it
// accepts one only when that range already implies it.
bool rangeImpliesActivation(int32_t activation, const kavro_quantize_param& q) {
  switch (activation & 0xff) {
    case KAVRO_ACTIVATION_NONE:
      return true;
    case KAVRO_ACTIVATION_RELU:
      return q.min >= 0.0f;
    case KAVRO_ACTIVATION_RELU_N1_TO_1:
      return q.min >= -1.0f && q.max <= 1.0f;
    case KAVRO_ACTIVATION_RELU6:
      return q.min >= 0.0f && q.max <= 6.0f;
    default:
      return false;
  }
}

uint64_t round32(uint64_t v) { return v > UINT64_MAX - 31 ? UINT64_MAX : (v + 31) & ~static_cast<uint64_t>(31); }

// Output features [n0, n1) of every row of a float product, computed,
// biased and activated by one thread.
struct FloatBand {
  const float* x;
  const float* w;
  const float* b;
  float* y;
  int32_t m, n, k, activation;
  int64_t n0, n1;
};

void runFloatBand(void* arg) {
  const FloatBand* a = static_cast<const FloatBand*>(arg);
  // Each band's product runs on its own thread alone.
  kavroTFLite_blasSetNumThreadsLocal(1);
  const int64_t width = a->n1 - a->n0;
  if (width <= 0) return;
  for (int64_t i = 0; i < a->m; ++i) {
    float* row = a->y + i * a->n + a->n0;
    if (a->b) {
      memcpy(row, a->b + a->n0, static_cast<size_t>(width) * sizeof(float));
    } else {
      memset(row, 0, static_cast<size_t>(width) * sizeof(float));
    }
  }
  // W (N x K, row-major) read as the K x N column-major matrix whose
  // transpose times an input row gives the outputs.
  if (a->k > 0) {
    const float* w = a->w + a->n0 * a->k;
    if (a->m == 1) {
      cblas_sgemv(CblasColMajor, CblasTrans, a->k, static_cast<int32_t>(width), 1.0f, w, a->k, a->x, 1, 1.0f,
                  a->y + a->n0, 1);
    } else {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, a->m, static_cast<int32_t>(width), a->k, 1.0f, a->x, a->k,
                  w, a->k, 1.0f, a->y + a->n0, a->n);
    }
  }
  for (int64_t i = 0; i < a->m; ++i) {
    float* v = a->y + i * a->n + a->n0;
    switch (a->activation) {
      case KAVRO_ACTIVATION_RELU:
        for (int64_t c = 0; c < width; ++c) v[c] = fmaxf(v[c], 0.0f);
        break;
      case KAVRO_ACTIVATION_RELU_N1_TO_1:
        for (int64_t c = 0; c < width; ++c) v[c] = fminf(fmaxf(v[c], -1.0f), 1.0f);
        break;
      case KAVRO_ACTIVATION_RELU6:
        for (int64_t c = 0; c < width; ++c) v[c] = fminf(fmaxf(v[c], 0.0f), 6.0f);
        break;
      default:
        break;
    }
  }
}

// Below this many multiply-adds per band a split costs more than it saves.
constexpr int64_t kMinMacsPerFloatBand = int64_t{1} << 18;

// The float product cut along the output features, one band per thread in
// blocks of 16 features, or on the calling thread alone when it is small.
void runFloat(const FloatBand& proto) {
  const int64_t macs = static_cast<int64_t>(proto.m) * proto.n * proto.k;
  int64_t count = macs / kMinMacsPerFloatBand;
  if (count > kavroTFLite_getNumThreads()) count = kavroTFLite_getNumThreads();
  const int64_t groups = (static_cast<int64_t>(proto.n) + 15) / 16;
  if (count > groups) count = groups;
  if (count < 1) count = 1;
  FloatBand bands[KAVRO_MAX_THREADS];
  for (int64_t i = 0; i < count; ++i) {
    bands[i] = proto;
    bands[i].n0 = groups * i / count * 16;
    bands[i].n1 = groups * (i + 1) / count * 16;
    if (bands[i].n1 > proto.n) bands[i].n1 = proto.n;
  }
  const int32_t previous = kavroTFLite_blasSetNumThreadsLocal(1);
  kavroTFLite_invokeThreadPoolForWork(static_cast<int32_t>(count), runFloatBand, sizeof(FloatBand), bands,
                                      static_cast<uint64_t>(count) * KAVRO_MIN_WORK_PER_THREAD);
  kavroTFLite_blasSetNumThreadsLocal(previous);
}

}  // namespace

void kavroTFLite_fullyConnectedConvertToDim2(kavro_tensor* view, const kavro_tensor* tensor) {
  *view = *tensor;
  const int32_t rank = tensor->rank;
  int64_t rows = rank > 1 ? product(tensor->shape, rank - 1) : 1;
  if (rows > INT32_MAX) rows = INT32_MAX;  // never reached: shape inference refuses it
  view->rank = 2;
  view->shape[0] = static_cast<int32_t>(rows);
  view->shape[1] = rank >= 1 ? tensor->shape[rank - 1] : 1;
  view->shape[2] = 1;
  view->shape[3] = 1;
}

void kavroTFLite_fullyConnectedInputToDim2(kavro_tensor* view, const kavro_tensor* input, const kavro_tensor* weights) {
  kavroTFLite_fullyConnectedConvertToDim2(view, input);
  const int32_t k = weights->rank >= 1 ? weights->shape[weights->rank - 1] : 1;
  if (view->shape[1] == k || k <= 0) return;
  const int64_t count = product(input->shape, input->rank);
  if (count % k != 0 || count / k > INT32_MAX) return;  // refused by shape inference
  view->shape[0] = static_cast<int32_t>(count / k);
  view->shape[1] = k;
}

int32_t kavroTFLite_fullyConnectedLayerUpdateTensor(kavro_instance* instance, const tflite::Operator* op,
                                                    kavro_tensor* output, const kavro_tensor* input,
                                                    const kavro_tensor* weights, const kavro_tensor* bias) {
  // A scalar input has no feature dimension, and the product reads the
  // weights as [N, K].
  if (input->rank < 1 || weights->rank != 2)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  const int32_t n = weights->shape[0];
  const int32_t k = weights->shape[1];
  const tflite::FullyConnectedOptions* options = op ? op->builtin_options_as_FullyConnectedOptions() : nullptr;
  const bool keep_num_dims = options && options->keep_num_dims();
  int64_t rows = product(input->shape, input->rank - 1);
  if (input->shape[input->rank - 1] != k) {
    // The format flattens the input to [count / K, K] whatever its last
    // dimension; keeping the leading dimensions needs the last to be K.
    const int64_t count = product(input->shape, input->rank);
    if (keep_num_dims || k <= 0 || count % k != 0)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_FC_SHAPE);
    rows = count / k;
  }
  if (rows > INT32_MAX) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_FC_SHAPE);
  // One bias value per output feature, or a single one (int8 adds it to all).
  if (bias) {
    const int64_t b = kavroTFLite_getTensorLength(bias);
    if (b != n && b != 1) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_FC_SHAPE);
  }
  if (keep_num_dims) {
    output->rank = input->rank;
    for (int32_t d = 0; d < 4; ++d) output->shape[d] = 1;
    for (int32_t d = 0; d + 1 < input->rank; ++d) output->shape[d] = input->shape[d];
    output->shape[input->rank - 1] = n;
    return 0;
  }
  output->rank = 2;
  output->shape[0] = static_cast<int32_t>(rows);
  output->shape[1] = n;
  output->shape[2] = 1;
  output->shape[3] = 1;
  return 0;
}

int64_t kavroTFLite_fullyConnectedLayerGetLocalMemorySize(const kavro_tensor* /*output*/, const kavro_tensor* input,
                                                          const kavro_tensor* weights, const kavro_tensor* /*bias*/,
                                                          int32_t /*environment*/, uint32_t /*flags*/) {
  if (input->type != KAVRO_TYPE_INT8) return 0;
  return weights->shape[0] > 0 ? kRecordBytes * weights->shape[0] : 0;
}

int32_t kavroTFLite_fullyConnectedLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                              kavro_tensor* output, const kavro_tensor* input,
                                              const kavro_tensor* weights, const kavro_tensor* bias,
                                              kavro_profile_create* /*profile*/,
                                              kavro_process_info* /*process_info*/) {
  *local_data = nullptr;
  *local_size = 0;
  kavro_tensor out_view, in_view, w_view;
  kavroTFLite_fullyConnectedConvertToDim2(&out_view, output);
  kavroTFLite_fullyConnectedInputToDim2(&in_view, input, weights);
  kavroTFLite_fullyConnectedConvertToDim2(&w_view, weights);
  const int64_t size = kavroTFLite_fullyConnectedLayerGetLocalMemorySize(&out_view, &in_view, weights, bias,
                                                                         instance->environment, instance->flags);
  if (size == 0) return 0;
  if (size > INT32_MAX) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  void* records = kavroTFLite_malloc(instance, static_cast<size_t>(size));
  if (!records) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
  // The kernel fills the records on every call; until then they are defined.
  memset(records, 0, static_cast<size_t>(size));
  *local_data = records;
  *local_size = static_cast<int32_t>(size);
  return 0;
}

int32_t kavroTFLite_fullyConnectedLayer(kavro_instance* instance, const tflite::Operator* op, kavro_tensor* output,
                                        const kavro_tensor* input, const kavro_tensor* weights,
                                        const kavro_tensor* bias, void* local_data,
                                        kavro_profile_layer* /*profile*/, void* /*work*/, int32_t /*work_size*/) {
  if (input->type != output->type)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (input->quantization_count > 1 || output->quantization_count > 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  // Shuffled weights are laid out for another kernel; read as plain rows
  // they would give garbage.
  const tflite::FullyConnectedOptions* options = op ? op->builtin_options_as_FullyConnectedOptions() : nullptr;
  if (options && options->weights_format() != tflite::FullyConnectedOptionsWeightsFormat::DEFAULT)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_FC_WEIGHTS_FORMAT);
  kavro_tensor out_view, in_view, w_view;
  kavroTFLite_fullyConnectedConvertToDim2(&out_view, output);
  kavroTFLite_fullyConnectedInputToDim2(&in_view, input, weights);
  kavroTFLite_fullyConnectedConvertToDim2(&w_view, weights);
  const int32_t activation = activationOf(op);

  if (output->type == KAVRO_TYPE_INT8) {
    if (!output->quantization || output->quantization_count < 1)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
    if (!rangeImpliesActivation(activation, output->quantization[0])) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
    if (weights->type != KAVRO_TYPE_INT8)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_WEIGHT_INT8);
    if (bias && bias->type != KAVRO_TYPE_INT32)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_BIAS_INT32);
    // The products remove the input zero point, which must be an int8 code.
    if (!input->quantization || input->quantization_count < 1 || input->quantization[0].zero_point < -128 ||
        input->quantization[0].zero_point > 127)
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
    return kavroTFLite_fullyConnectedLayerInt8(instance, static_cast<int8_t*>(output->data), &out_view,
                                               static_cast<const int8_t*>(input->data), &in_view,
                                               static_cast<const int8_t*>(weights->data), &w_view,
                                               bias ? static_cast<const int32_t*>(bias->data) : nullptr, bias,
                                               static_cast<kavro_requantize_param*>(local_data));
  }
  if (activation < KAVRO_ACTIVATION_NONE || activation > KAVRO_ACTIVATION_RELU6)
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  if (output->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  if (weights->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_WEIGHT_FLOAT32);
  if (bias && bias->type != KAVRO_TYPE_FLOAT32)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_BIAS_FLOAT32);

  const int32_t m = out_view.shape[0], n = out_view.shape[1], k = in_view.shape[1];
  // The shapes come from shape inference; a record that disagrees (the
  // bias of a single value, meant for int8) is refused rather than overrun.
  if (in_view.shape[0] != m || w_view.shape[0] != n || w_view.shape[1] != k ||
      (bias && kavroTFLite_getTensorLength(bias) != n))
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_FC_SHAPE);
  FloatBand proto{};
  proto.x = static_cast<const float*>(input->data);
  proto.w = static_cast<const float*>(weights->data);
  proto.b = bias ? static_cast<const float*>(bias->data) : nullptr;
  proto.y = static_cast<float*>(output->data);
  proto.m = m;
  proto.n = n;
  proto.k = k;
  proto.activation = activation;
  runFloat(proto);
  return 0;
}

int32_t kavroTFLite_fullyConnectedLayerDestroy(kavro_instance* instance, void** local_data) {
  if (local_data && *local_data) {
    kavroTFLite_free(instance, *local_data);
    *local_data = nullptr;
  }
  return 0;
}

uint64_t kavroTFLite_fullyConnectedLayerGetSharedMemorySize(kavro_instance* /*instance*/, const kavro_tensor* output,
                                                            const kavro_tensor* input, const kavro_tensor* weights,
                                                            const kavro_tensor* /*bias*/, int32_t /*environment*/) {
  if (output->type != KAVRO_TYPE_INT8) return 0;
  // Without the provider's integer GEMM the kernel forms its sums with its
  // own loops and needs no scratch.
  if (!kavroTFLite_blasHasIntegerGemm()) return 0;
  // int16 copies of input and weights, int32 results, the per-feature
  // records, and room to align the base to 32 bytes.
  const uint64_t in = kavroTFLite_sizeExtent(kavroTFLite_getTensorLength(input));
  const uint64_t w = kavroTFLite_sizeExtent(kavroTFLite_getTensorLength(weights));
  const uint64_t out = kavroTFLite_sizeExtent(kavroTFLite_getTensorLength(output));
  uint64_t size = round32(kavroTFLite_sizeMul(2, in));
  size = kavroTFLite_sizeAdd(size, round32(kavroTFLite_sizeMul(2, w)));
  size = kavroTFLite_sizeAdd(size, round32(kavroTFLite_sizeMul(4, out)));
  size = kavroTFLite_sizeAdd(size, kavroTFLite_sizeMul(32, kavroTFLite_sizeExtent(weights->shape[0])));
  return kavroTFLite_sizeAdd(size, 32);
}
