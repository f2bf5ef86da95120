#include "layers/arg_max_topk.h"

#include <float.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/cnn_util.h"
#include "layers/sequence_texts.h"

namespace {

int32_t fail(kavro_instance* instance, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}

// The axis as a dimension index of `rank`, or -1 when it lies outside
// [-rank, rank).
int32_t resolve_axis(const kavro_tensor* axis, int32_t rank) {
  int64_t a = kavroTFLite_cnnIndexValue(axis, 0);
  if (a < 0) a += rank;
  return a >= 0 && a < rank ? static_cast<int32_t>(a) : -1;
}

int64_t product(const kavro_tensor* t, int32_t from, int32_t to) {
  int64_t n = 1;
  for (int32_t d = from; d < to; ++d) n *= t->shape[d];
  return n;
}

// Index of the first largest element of a strided slice (a later element
// replaces the current one only when strictly greater); -1 for an empty one.
template <typename T>
int32_t first_largest(const T* data, int64_t size, int64_t stride) {
  if (size < 1) return -1;
  int32_t best = 0;
  T value = data[0];
  for (int64_t s = 1; s < size; ++s) {
    if (data[s * stride] > value) {
      value = data[s * stride];
      best = static_cast<int32_t>(s);
    }
  }
  return best;
}

template <typename T>
void arg_max(int32_t* out, const T* in, int64_t outer, int64_t size, int64_t inner) {
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < inner; ++i) out[o * inner + i] = first_largest(in + o * size * inner + i, size, inner);
}

// Row by row, the k largest values in descending order, equal values in
// index order; entries past the row's length get index -1 and `lowest`.
// Each pick is what a scan of the row's untaken elements gives when a later
// one replaces the candidate only if strictly greater: a NaN is never
// greater, so it is picked only while it is the first untaken element.
// Found by sorting the row's ordered values once (the k first of them) and
// walking the untaken elements from the front, in O(len log k) instead of
// rescanning the row for every pick. Returns false when the scratch can't
// be had.
template <typename T>
bool top_k(kavro_instance* instance, T* values, int32_t* indices, const T* in, int64_t rows, int64_t len, int64_t k,
           T lowest) {
  const size_t n = static_cast<size_t>(len > 0 ? len : 0);
  int32_t* order = static_cast<int32_t*>(kavroTFLite_malloc(instance, (n ? n : 1) * sizeof(int32_t)));
  uint8_t* taken = static_cast<uint8_t*>(kavroTFLite_malloc(instance, n ? n : 1));
  if (!order || !taken) {
    kavroTFLite_free(instance, order);
    kavroTFLite_free(instance, taken);
    return false;
  }
  for (int64_t r = 0; r < rows; ++r) {
    const T* row = in + r * len;
    T* v = values + r * k;
    int32_t* ix = indices + r * k;
    int64_t ordered = 0;
    for (int64_t l = 0; l < len; ++l) {
      if (row[l] == row[l]) order[ordered++] = static_cast<int32_t>(l);
    }
    const int64_t head = k < ordered ? k : ordered;
    std::partial_sort(order, order + head, order + ordered, [row](int32_t a, int32_t b) {
      return row[a] > row[b] || (!(row[b] > row[a]) && a < b);
    });
    memset(taken, 0, n);
    int64_t front = 0, next = 0;
    for (int64_t j = 0; j < k; ++j) {
      while (front < len && taken[front]) ++front;
      int32_t best = -1;
      if (front < len) best = row[front] == row[front] ? order[next++] : static_cast<int32_t>(front);
      if (best >= 0) taken[best] = 1;
      ix[j] = best;
      v[j] = best < 0 ? lowest : row[best];
    }
  }
  kavroTFLite_free(instance, order);
  kavroTFLite_free(instance, taken);
  return true;
}

// The output of a selection must hold exactly the elements the run writes;
// shape inference makes it so, and a later resize re-runs it.
bool holds(const kavro_tensor* t, int64_t n) { return t->data && kavroTFLite_getTensorLength(t) == n; }

}  // namespace

int32_t kavroTFLite_argMaxLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                            const kavro_tensor* axis) {
  if (axis->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_CNN_AXIS_INT32);
  // A rank-1 axis holds exactly one value; an empty one has nothing to read.
  if (axis->rank > 1 || (axis->rank == 1 && axis->shape[0] != 1)) return fail(instance, KAVRO_TEXT_ARGMAX_AXIS_SCALAR);
  if (!axis->constant || kavroTFLite_cnnValueCount(axis) < 1) return fail(instance, KAVRO_TEXT_CONV_DYNAMIC_SHAPE);
  if (input->rank > 4) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (input->rank < 1) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  const int32_t a = resolve_axis(axis, input->rank);
  if (a < 0) return fail(instance, KAVRO_TEXT_ARGMAX_AXIS_RANGE);
  int32_t dims[KAVRO_MAX_RANK] = {0, 0, 0, 0, 0, 0};
  for (int32_t d = 0, o = 0; d < input->rank; ++d)
    if (d != a) dims[o++] = input->shape[d];
  output->rank = static_cast<int8_t>(input->rank - 1);
  for (int32_t d = 0; d < KAVRO_MAX_RANK; ++d) output->shape[d] = d < output->rank ? dims[d] : 0;
  return 0;
}

int32_t kavroTFLite_argMaxLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                const kavro_tensor* axis) {
  if (output->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_ARGMAX_OUTPUT_INT32);
  if (axis->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_CNN_AXIS_INT32);
  if (input->type != KAVRO_TYPE_INT8 && input->type != KAVRO_TYPE_FLOAT32)
    return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  const int32_t a = resolve_axis(axis, input->rank);
  if (a < 0) return fail(instance, KAVRO_TEXT_ARGMAX_AXIS_RANGE);
  const int64_t outer = product(input, 0, a), size = input->shape[a], inner = product(input, a + 1, input->rank);
  if (outer < 1 || inner < 1) return 0;
  if (!holds(output, outer * inner) || !input->data) return fail(instance, KAVRO_TEXT_SELECTION_SHAPE);
  int32_t* out = static_cast<int32_t*>(output->data);
  if (input->type == KAVRO_TYPE_INT8)
    arg_max(out, static_cast<const int8_t*>(input->data), outer, size, inner);
  else
    arg_max(out, static_cast<const float*>(input->data), outer, size, inner);
  return 0;
}

int32_t kavroTFLite_topKV2LayerUpdateTensor(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices,
                                            const kavro_tensor* input, const kavro_tensor* k) {
  if (k->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_TOPK_K_INT32);
  if (k->rank != 0 || input->rank > 4 || input->rank < 1) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (!k->constant || kavroTFLite_cnnValueCount(k) < 1) return fail(instance, KAVRO_TEXT_CONV_DYNAMIC_SHAPE);
  if (values->type != input->type) return fail(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (indices->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_TOPK_INDICES_INT32);
  // k becomes an output dimension: it may not be negative, and the outputs
  // must stay countable in 32 bits.
  const int64_t kv = kavroTFLite_cnnIndexValue(k, 0);
  const int64_t rows = product(input, 0, input->rank - 1);
  if (kv < 0 || (rows > 0 && kv > INT32_MAX / rows)) return fail(instance, KAVRO_TEXT_TOPK_K_RANGE);
  for (kavro_tensor* out : {values, indices}) {
    out->rank = input->rank;
    for (int32_t d = 0; d < KAVRO_MAX_RANK; ++d) out->shape[d] = d < input->rank ? input->shape[d] : 0;
    out->shape[input->rank - 1] = static_cast<int32_t>(kv);
  }
  return 0;
}

int32_t kavroTFLite_topKV2Layer(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices,
                                const kavro_tensor* input, const kavro_tensor* k) {
  if (values->quantization_count > 1 || input->quantization_count > 1)
    return fail(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  if (input->rank < 1) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  const int64_t rows = product(input, 0, input->rank - 1);
  if (input->type == KAVRO_TYPE_INT8) return kavroTFLite_topKV2Layer_Int8(instance, values, indices, input, k, rows);
  if (input->type == KAVRO_TYPE_FLOAT32) return kavroTFLite_topKV2Layer_Float(instance, values, indices, input, k, rows);
  return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
}

namespace {

template <typename T>
int32_t top_k_run(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices, const kavro_tensor* input,
                  const kavro_tensor* k, int64_t rows, int8_t type, T lowest) {
  const int64_t kv = kavroTFLite_cnnIndexValue(k, 0);
  if (kv <= 0 || rows < 1) return 0;
  if (values->type != type || indices->type != KAVRO_TYPE_INT32) return fail(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (!holds(values, rows * kv) || !holds(indices, rows * kv) || !input->data)
    return fail(instance, KAVRO_TEXT_SELECTION_SHAPE);
  if (!top_k(instance, static_cast<T*>(values->data), static_cast<int32_t*>(indices->data),
             static_cast<const T*>(input->data), rows, input->shape[input->rank - 1], kv, lowest)) {
    return kavroTFLite_outOfMemory(instance, "TOPK_V2");
  }
  return 0;
}

}  // namespace

int32_t kavroTFLite_topKV2Layer_Int8(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices,
                                     const kavro_tensor* input, const kavro_tensor* k, int64_t rows) {
  return top_k_run<int8_t>(instance, values, indices, input, k, rows, KAVRO_TYPE_INT8, -128);
}

int32_t kavroTFLite_topKV2Layer_Float(kavro_instance* instance, kavro_tensor* values, kavro_tensor* indices,
                                      const kavro_tensor* input, const kavro_tensor* k, int64_t rows) {
  return top_k_run<float>(instance, values, indices, input, k, rows, KAVRO_TYPE_FLOAT32, -FLT_MAX);
}

uint64_t kavroTFLite_topKV2LayerGetSharedMemorySize(kavro_instance* /*instance*/, const kavro_tensor* /*values*/,
                                                    const kavro_tensor* /*indices*/, const kavro_tensor* /*input*/,
                                                    const kavro_tensor* /*k*/) {
  return 0;
}
