/*
 * Sums two tensors element by element and hands the bookkeeping of its local data to the
 * convolution mapping. A run first asks whether the record is mapped and, if the output range
 * implies the activation, goes to the convolution. Otherwise the operands are checked and the
 * output type picks the loop: a kernel dispatcher for int8, a flat or broadcasting loop for float,
 * and wrapping loops for the integers. Create must run before the other members can see a mapped
 * record, while a null record simply means unmapped.
 */
#include "layers/add.h"

#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "layers/add_conv.h"
#include "layers/broadcast.h"
#include "simd/eltwise_int8_kernels.h"

namespace {

// Missing options count as activation 0, the one value the int32 and int64 cases accept.
int32_t read_activation(const tflite::AddOptions* options) {
  return options ? static_cast<int8_t>(options->fused_activation_function()) : 0;
}

}  // namespace

int32_t kavroTFLite_add_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                  const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                  int32_t activation, kavro_instance* instance) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_add_LayerInt8, out_data, out, in0_data, in0, in1_data, in1,
                            activation, instance);
}

void kavroTFLite_add_mma_LayerInt8(int8_t* out_data, const kavro_tensor* out, const int8_t* in0_data,
                                   const kavro_tensor* in0, const int8_t* in1_data, const kavro_tensor* in1,
                                   int32_t activation, kavro_instance* instance, int32_t* status) {
  // This kernel reports only through status, so the caller sets it to 0 before the call and reads
  // it afterwards.
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_add_mma_LayerInt8, out_data, out, in0_data, in0, in1_data, in1,
                     activation, instance, status);
}

// The options play no part, because a fused activation changes values and not the shape.
int32_t kavroTFLite_addLayerUpdateTensor(kavro_instance* instance, const tflite::AddOptions* /*options*/,
                                         kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1) {
  return kavroTFLite_broadcastShape(instance, out, in0, in1);
}

int32_t kavroTFLite_addLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_data_size,
                                   kavro_tensor* out, kavro_tensor* in0, kavro_tensor* in1,
                                   kavro_process_info* process_info, uint8_t prefer_channel_last) {
  return kavroTFLite_addConvLayerCreate(instance, local_data, local_data_size, out, in0, in1, process_info,
                                        prefer_channel_last);
}

int32_t kavroTFLite_addLayerDestroy(kavro_instance* instance, void** local_data) {
  return kavroTFLite_addConvLayerDestroy(instance, local_data);
}

uint64_t kavroTFLite_addLayerGetSharedMemorySize(kavro_instance* instance, const kavro_tensor* out,
                                                 const kavro_tensor* in0, const kavro_tensor* in1,
                                                 int32_t environment, const void* local_data) {
  return kavroTFLite_addConvLayerGetSharedMemorySize(instance, out, in0, in1, environment, local_data);
}

bool kavroTFLite_addLayerIsConvMapping(const void* local_data) {
  return kavroTFLite_addConvLayerIsConvMapping(local_data);
}

namespace {

// Shapes that merely broadcast to each other are not the same here: [1, 3] and [3] differ in rank
// and take the broadcasting loop. The second loop bound keeps the index inside the shape array.
bool sameShape(const kavro_tensor* a, const kavro_tensor* b) {
  if (a->rank != b->rank) return false;
  for (int32_t d = 0; d < a->rank && d < KAVRO_MAX_RANK; ++d)
    if (a->shape[d] != b->shape[d]) return false;
  return true;
}

// A dimension of zero or less makes the whole count 0, so the flat loop writes nothing. Rank 0
// gives 1, a single scalar.
int64_t elementCount(const kavro_tensor* t) {
  int64_t n = 1;
  for (int32_t d = 0; d < t->rank && d < KAVRO_MAX_RANK; ++d) n *= t->shape[d] > 0 ? t->shape[d] : 0;
  return n;
}

// A range of the flat float sum: elements [count x index / n, ...) in blocks
// of 16.
struct FlatAdd {
  float* out;
  const float* a;
  const float* b;
  int64_t count;
  // The share number lies in 0 to n - 1, where n is the number of shares and not of threads.
  int32_t activation, index, n;
};

// With count 5000 and n 8 there are 313 blocks: share 0 covers 0 to 623, and share 7 starts at 273
// * 16 = 4368 and ends at 5000. The end of one share is computed like the start of the next, so
// the shares neither overlap nor leave gaps.
void flatAddRange(void* arg) {
  const FlatAdd* f = static_cast<const FlatAdd*>(arg);
  const int64_t blocks = (f->count + 15) / 16;
  // The division comes before the multiplication by 16, which keeps every start on a block
  // boundary.
  const int64_t i0 = blocks * f->index / f->n * 16;
  int64_t i1 = blocks * (f->index + 1) / f->n * 16;
  // The block count was rounded up, so the last end can lie past the data, as 5008 does for 5000
  // elements.
  if (i1 > f->count) i1 = f->count;
  float* out = f->out;
  const float* a = f->a;
  const float* b = f->b;
  const int32_t activation = f->activation;
  if (activation == 0) {
    for (int64_t i = i0; i < i1; ++i) out[i] = a[i] + b[i];
  } else {
    for (int64_t i = i0; i < i1; ++i) out[i] = kavroTFLite_floatActivation(a[i] + b[i], activation);
  }
}

// Elements below which a flat sum stays on the calling thread.
constexpr int64_t kFlatPerThread = 2048;

// Inputs of the output's own shape: one flat loop, split over the pool when
// large (each element stands alone, so any split gives the same bits).
void addFloatFlat(float* out, const float* a, const float* b, int64_t count, int32_t activation) {
  // Up to 4095 elements give n of at most 1 and stay on the calling thread; 5000 elements give 2,
  // whatever larger number of threads is available.
  int64_t n = count / kFlatPerThread;
  if (n > kavroTFLite_getNumThreads()) n = kavroTFLite_getNumThreads();
  if (n <= 1) {
    FlatAdd whole = {out, a, b, count, activation, 0, 1};
    flatAddRange(&whole);
    return;
  }
  // The shares live on this stack frame, so they must stay untouched until the pool has finished
  // with them. The array holds enough entries as long as the thread count stays within
  // KAVRO_MAX_THREADS.
  FlatAdd shares[KAVRO_MAX_THREADS * KAVRO_SHARES_PER_THREAD];
  const int32_t total = static_cast<int32_t>(n) * KAVRO_SHARES_PER_THREAD;
  for (int32_t i = 0; i < total; ++i) shares[i] = {out, a, b, count, activation, i, total};
  kavroTFLite_invokeThreadPoolForWork(total, flatAddRange, sizeof(FlatAdd), shares,
                                      static_cast<uint64_t>(n) * KAVRO_MIN_WORK_PER_THREAD);
}

}  // namespace

int32_t kavroTFLite_addLayer(kavro_instance* instance, const tflite::AddOptions* options, kavro_tensor* out,
                             const kavro_tensor* in0, const kavro_tensor* in1, kavro_profile_layer* profile,
                             void* local_data) {
  const int32_t activation = read_activation(options);
  // A mapped ADD realises its fused activation only through the output range
  // the convolution's requantization clamps to. When that range does not
  // imply the activation, the element-wise path decides, as it does in every
  // environment (it refuses such an activation rather than drop it).
  if (kavroTFLite_addLayerIsConvMapping(local_data) && out->quantization_count >= 1 && out->quantization &&
      kavroTFLite_int8ActivationAccepted(activation, out->quantization))
    return kavroTFLite_addConvLayer(instance, out, in0, in1, profile, local_data);
  // The mapped path above returns before this point and relies on the checks of its own run
  // instead.
  if (int32_t s = kavroTFLite_eltwiseCheckOperands(instance, out, in0, in1)) return s;
  // Each case casts both input buffers to the output's type, so operands of another type have to
  // be refused before the loops start.
  switch (out->type) {
    case KAVRO_TYPE_INT8: {
      if (int32_t s = kavroTFLite_eltwiseCheckInt8(instance, out, in0, in1, true)) return s;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int8_t* o = static_cast<int8_t*>(out->data);
      const int8_t* a = static_cast<const int8_t*>(in0->data);
      const int8_t* b = static_cast<const int8_t*>(in1->data);
      if (kavroTFLite_isMmalibEnvironment(instance)) {
        int32_t status = 0;
        kavroTFLite_add_mma_LayerInt8(o, out, a, in0, b, in1, activation, instance, &status);
        return status;
      }
      return kavroTFLite_add_LayerInt8(o, out, a, in0, b, in1, activation, instance);
    }
    case KAVRO_TYPE_FLOAT32: {
      // Only activations 0 to 3 are accepted, and the refusal comes before any output element is
      // written.
      if (activation < 0 || activation > 3) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      float* o = static_cast<float*>(out->data);
      const float* a = static_cast<const float*>(in0->data);
      const float* b = static_cast<const float*>(in1->data);
      // With equal shapes one index serves all three buffers, so the index mapping of the
      // broadcast visitor can be skipped and the work can be split.
      if (sameShape(out, in0) && sameShape(out, in1)) {
        addFloatFlat(o, a, b, elementCount(out), activation);
        return 0;
      }
      kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
        o[i] = kavroTFLite_floatActivation(a[j0] + b[j1], activation);
      });
      return 0;
    }
    case KAVRO_TYPE_INT32: {
      // The integer loops apply no clamp, so any activation is refused rather than ignored.
      if (activation != 0) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int32_t* o = static_cast<int32_t*>(out->data);
      const int32_t* a = static_cast<const int32_t*>(in0->data);
      const int32_t* b = static_cast<const int32_t*>(in1->data);
      kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
        // Adding as unsigned makes overflow wrap instead of being undefined behaviour: 2147483647
        // + 1 becomes -2147483648.
        o[i] = static_cast<int32_t>(static_cast<uint32_t>(a[j0]) + static_cast<uint32_t>(b[j1]));
      });
      return 0;
    }
    case KAVRO_TYPE_INT64: {
      if (activation != 0) return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
      if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
      int64_t* o = static_cast<int64_t*>(out->data);
      const int64_t* a = static_cast<const int64_t*>(in0->data);
      const int64_t* b = static_cast<const int64_t*>(in1->data);
      kavroTFLite_broadcastVisit(out, in0, in1, [&](int64_t i, int64_t j0, int64_t j1) {
        // The sum wraps modulo 2^64 for the same reason as in the int32 case.
        o[i] = static_cast<int64_t>(static_cast<uint64_t>(a[j0]) + static_cast<uint64_t>(b[j1]));
      });
      return 0;
    }
    default:
      kavroTFLite_setError(instance, "%s", KAVRO_TEXT_UNEXPECTED_DATATYPE);
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
}
