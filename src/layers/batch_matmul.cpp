#include "layers/batch_matmul.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "core/kavro_blas.h"
#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "simd/int16_gemm_kernels.h"

namespace {

int32_t refuse(kavro_instance* instance, int32_t status, const char* text) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

void adjoints(const tflite::Operator* op, bool* adj_x, bool* adj_y) {
  const tflite::BatchMatMulOptions* o = op ? op->builtin_options_as_BatchMatMulOptions() : nullptr;
  *adj_x = o && o->adj_x();
  *adj_y = o && o->adj_y();
}

// Dimension `axis` counted from the end (1 = last) of t, or -1 when t has
// fewer dimensions.
int32_t fromEnd(const kavro_tensor* t, int32_t axis) { return t->rank >= axis ? t->shape[t->rank - axis] : -1; }

// Elements between consecutive matrices of t along the batch axis `axis`
// (3: inner, 4: outer) when that axis exists and is not 1, else 0 (the same
// matrix is reused).
int64_t batchStride(const kavro_tensor* t, int32_t axis, int64_t matrix) {
  const int32_t size = fromEnd(t, axis);
  if (size == -1 || size == 1) return 0;
  if (axis == 3) return matrix;
  const int32_t inner = fromEnd(t, 3);
  return matrix * (inner > 0 ? inner : 1);
}

bool hasQuantization(const kavro_tensor* t) {
  return t->quantization && t->quantization_count >= 1 && t->quantization[0].zero_point >= -128 &&
         t->quantization[0].zero_point <= 127;
}

int8_t requantize(int64_t acc, float scale_x, float scale_y, float scale_out, int64_t zero_point) {
  // A sum wider than 32 bits is kept whole; the float conversion is the same
  // as from int32 wherever int32 holds it.
  const float r = roundf(((static_cast<float>(acc) * scale_y) * scale_x) / scale_out) + static_cast<float>(zero_point);
  if (!(r > -128.0f)) return -128;  // NaN included
  if (r >= 127.0f) return 127;
  return static_cast<int8_t>(static_cast<int32_t>(r));
}


// requantize() of a row of sums that fit in int32, four at a time in SSE2
// with the same float steps: below 2^23 in magnitude v - trunc(v) is exact,
// so comparing it with one half rounds halves away from zero as roundf does;
// larger values (and NaN) are whole already and pass unchanged. Max and min
// take their second operand on NaN, as the scalar clamps do.
void requantizeRow(int8_t* dst, const int32_t* sums, int64_t count, float scale_x, float scale_y, float scale_out,
                   int64_t zero_point) {
  int64_t i = 0;
  const __m128 sy = _mm_set1_ps(scale_y), sx = _mm_set1_ps(scale_x), so = _mm_set1_ps(scale_out);
  const __m128 zo = _mm_set1_ps(static_cast<float>(zero_point)), one = _mm_set1_ps(1.0f);
  const __m128 half = _mm_set1_ps(0.5f), minus_half = _mm_set1_ps(-0.5f), limit = _mm_set1_ps(8388608.0f);
  const __m128 sign = _mm_set1_ps(-0.0f), lo = _mm_set1_ps(-128.0f), hi = _mm_set1_ps(127.0f);
  for (; i + 4 <= count; i += 4) {
    const __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i));
    const __m128 v = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(acc), sy), sx), so);
    const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(sign, v), limit);
    const __m128 a = _mm_and_ps(small, v);
    const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(a));
    const __m128 fraction = _mm_sub_ps(a, whole);
    const __m128 up = _mm_and_ps(_mm_cmpge_ps(fraction, half), one);
    const __m128 down = _mm_and_ps(_mm_cmple_ps(fraction, minus_half), one);
    const __m128 rounded = _mm_sub_ps(_mm_add_ps(whole, up), down);
    __m128 r = _mm_add_ps(_mm_or_ps(_mm_and_ps(small, rounded), _mm_andnot_ps(small, v)), zo);
    r = _mm_min_ps(_mm_max_ps(r, lo), hi);
    const __m128i q = _mm_cvttps_epi32(r);
    const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    const int32_t bytes = _mm_cvtsi128_si32(packed);
    memcpy(dst + i, &bytes, 4);
  }
  for (; i < count; ++i) dst[i] = requantize(sums[i], scale_x, scale_y, scale_out, zero_point);
}

// Largest depth whose sums of (x - zx)(y - zy) stay exact in int32: each term
// is at most 255 x 255 in size.
constexpr int64_t kInt32Depth = 2147483647 / (255 * 255);

// One int8 matrix product, c = requantize(sum over t of (x - zx)(y - zy)),
// on the int16 GEMM: operands shifted by their zero points into int16 blocks
// (either layout), int32 sums, requantized as the scalar rule does. The caller
// has checked k <= kInt32Depth, so the sums are the exact ones.
void int8Product(const kavro_instance* instance, int8_t* c, const int8_t* xa, const int8_t* ya, int64_t m, int64_t n,
                 int64_t k, bool adj_x, bool adj_y, int64_t zx, int64_t zy, float sx, float sy, float so,
                 int64_t zo) {
  constexpr int64_t kRows = 8, kCols = 64, kDepth = 256;
  int16_t bpack[kDepth * kCols];
  int16_t apack[kRows * kDepth];
  int32_t sums[kRows * kCols];
  const auto packB = [&](int64_t k0, int64_t kn, int64_t c0, int64_t cn) {
    for (int64_t t = 0; t < kn; ++t)
      for (int64_t col = 0; col < cn; ++col) {
        const int64_t yv = adj_y ? ya[(c0 + col) * k + k0 + t] : ya[(k0 + t) * n + c0 + col];
        bpack[t * cn + col] = static_cast<int16_t>(yv - zy);
      }
  };
  for (int64_t c0 = 0; c0 < n; c0 += kCols) {
    const int64_t cn = n - c0 < kCols ? n - c0 : kCols;
    if (k <= kDepth) packB(0, k, c0, cn);
    for (int64_t r0 = 0; r0 < m; r0 += kRows) {
      const int64_t rn = m - r0 < kRows ? m - r0 : kRows;
      if (k <= 0) memset(sums, 0, sizeof sums);
      for (int64_t k0 = 0; k0 < k; k0 += kDepth) {
        const int64_t kn = k - k0 < kDepth ? k - k0 : kDepth;
        if (k > kDepth) packB(k0, kn, c0, cn);
        for (int64_t r = 0; r < rn; ++r)
          for (int64_t t = 0; t < kn; ++t) {
            const int64_t xv = adj_x ? xa[(k0 + t) * m + r0 + r] : xa[(r0 + r) * k + k0 + t];
            apack[r * kn + t] = static_cast<int16_t>(xv - zx);
          }
        kavroTFLite_int16Gemm(instance, static_cast<int32_t>(rn), static_cast<int32_t>(cn), static_cast<int32_t>(kn),
                              apack, nullptr, static_cast<int32_t>(kn), bpack, static_cast<int32_t>(cn), sums,
                              static_cast<int32_t>(cn), k0 > 0);
      }
      for (int64_t r = 0; r < rn; ++r) requantizeRow(c + (r0 + r) * n + c0, sums + r * cn, cn, sx, sy, so, zo);
    }
  }
}
}  // namespace

int32_t kavroTFLite_batchMatMulLayerUpdateTensor(kavro_instance* instance, const tflite::Operator* op,
                                                 kavro_tensor* output, const kavro_tensor* x, const kavro_tensor* y) {
  if (x->rank < 2 || x->rank > 4 || y->rank < 2 || y->rank > 4)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  bool adj_x = false, adj_y = false;
  adjoints(op, &adj_x, &adj_y);
  const int32_t m = adj_x ? fromEnd(x, 1) : fromEnd(x, 2);
  const int32_t k = adj_x ? fromEnd(x, 2) : fromEnd(x, 1);
  const int32_t n = adj_y ? fromEnd(y, 2) : fromEnd(y, 1);
  const int32_t y_k = adj_y ? fromEnd(y, 1) : fromEnd(y, 2);
  if (y_k != k) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_BATCH_MATMUL_SHAPE);
  const int32_t rank = x->rank > y->rank ? x->rank : y->rank;
  int32_t batch[2] = {1, 1};
  for (int32_t axis = rank; axis >= 3; --axis) {
    // Batch axes of size 1 or missing repeat one matrix; any other pair of
    // sizes must agree, or the run would read past the smaller operand. An
    // empty batch axis has no matrix to repeat.
    const int32_t a = fromEnd(x, axis), b = fromEnd(y, axis);
    if (a == 0 || b == 0 || (a > 1 && b > 1 && a != b))
      return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_BATCH_MATMUL_SHAPE);
    int32_t size = a > 1 ? a : 1;
    if (b > size) size = b;
    batch[4 - axis] = size;
  }
  output->rank = static_cast<int8_t>(rank);
  int32_t d = 0;
  if (rank == 4) output->shape[d++] = batch[0];
  if (rank >= 3) output->shape[d++] = batch[1];
  output->shape[d++] = m;
  output->shape[d] = n;
  return 0;
}

int32_t kavroTFLite_batchMatMulLayerCreate(kavro_instance* /*instance*/, const tflite::Operator* /*op*/,
                                           kavro_tensor* /*output*/, const kavro_tensor* /*x*/,
                                           const kavro_tensor* /*y*/, void** local_data, int32_t* local_size,
                                           kavro_process_info* /*process_info*/) {
  *local_data = nullptr;
  *local_size = 0;
  return 0;
}

int32_t kavroTFLite_batchMatMulLayer(kavro_instance* instance, const tflite::Operator* op, kavro_tensor* output,
                                     const kavro_tensor* x, const kavro_tensor* y, void* /*local_data*/,
                                     void* /*work*/, int32_t /*work_size*/) {
  if (output->type != x->type || output->type != y->type)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (output->quantization_count > 1 || x->quantization_count > 1 || y->quantization_count > 1)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  if (output->type != KAVRO_TYPE_FLOAT32 && output->type != KAVRO_TYPE_INT8)
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  // Int8 operands read their one quantization entry; without it (or with a
  // zero point no int8 code can have) there is nothing to compute with.
  if (output->type == KAVRO_TYPE_INT8 && (!hasQuantization(output) || !hasQuantization(x) || !hasQuantization(y)))
    return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_CONV_INVALID_QUANTIZE);
  bool adj_x = false, adj_y = false;
  adjoints(op, &adj_x, &adj_y);
  const int32_t rank = output->rank;
  if (rank < 2) return refuse(instance, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER, KAVRO_TEXT_UNEXPECTED_DIM);
  const int64_t m = output->shape[rank - 2], n = output->shape[rank - 1];
  const int64_t k = adj_x ? fromEnd(x, 2) : fromEnd(x, 1);
  const int64_t b1 = rank >= 4 ? output->shape[rank - 4] : 1;
  const int64_t b2 = rank >= 3 ? output->shape[rank - 3] : 1;
  const int64_t x_matrix = m * k, y_matrix = k * n;
  const int64_t x_inner = batchStride(x, 3, x_matrix), x_outer = batchStride(x, 4, x_matrix);
  const int64_t y_inner = batchStride(y, 3, y_matrix), y_outer = batchStride(y, 4, y_matrix);
  if (m <= 0 || n <= 0) return 0;

  for (int64_t i = 0; i < b1; ++i) {
    for (int64_t j = 0; j < b2; ++j) {
      const int64_t out_at = (i * b2 + j) * m * n;
      const int64_t x_at = i * x_outer + j * x_inner;
      const int64_t y_at = i * y_outer + j * y_inner;
      if (output->type == KAVRO_TYPE_FLOAT32) {
        float* c = static_cast<float*>(output->data) + out_at;
        if (k <= 0) {
          memset(c, 0, static_cast<size_t>(m * n) * sizeof(float));
          continue;
        }
        // The row-major product out = op(X) op(Y) is the column-major
        // product out^T = op(Y)^T op(X)^T.
        cblas_sgemm(CblasColMajor, adj_y ? CblasTrans : CblasNoTrans, adj_x ? CblasTrans : CblasNoTrans,
                    static_cast<int32_t>(n), static_cast<int32_t>(m), static_cast<int32_t>(k), 1.0f,
                    static_cast<const float*>(y->data) + y_at, static_cast<int32_t>(adj_y ? k : n),
                    static_cast<const float*>(x->data) + x_at, static_cast<int32_t>(adj_x ? m : k), 0.0f, c,
                    static_cast<int32_t>(n));
        continue;
      }
      const int8_t* xa = static_cast<const int8_t*>(x->data) + x_at;
      const int8_t* ya = static_cast<const int8_t*>(y->data) + y_at;
      int8_t* c = static_cast<int8_t*>(output->data) + out_at;
      const int64_t zx = x->quantization[0].zero_point, zy = y->quantization[0].zero_point;
      const float sx = x->quantization[0].scale, sy = y->quantization[0].scale;
      const float so = output->quantization[0].scale;
      const int64_t zo = output->quantization[0].zero_point;
      if (k <= kInt32Depth) {
        int8Product(instance, c, xa, ya, m, n, k, adj_x, adj_y, zx, zy, sx, sy, so, zo);
        continue;
      }
      for (int64_t r = 0; r < m; ++r) {
        for (int64_t col = 0; col < n; ++col) {
          int64_t acc = 0;
          for (int64_t t = 0; t < k; ++t) {
            const int64_t xv = adj_x ? xa[t * m + r] : xa[r * k + t];
            const int64_t yv = adj_y ? ya[col * k + t] : ya[t * n + col];
            acc += (xv - zx) * (yv - zy);
          }
          c[r * n + col] = requantize(acc, sx, sy, so, zo);
        }
      }
    }
  }
  return 0;
}

int32_t kavroTFLite_batchMatMulLayerDestroy(kavro_instance* /*instance*/, void** local_data) {
  // Create allocates nothing; the slot is only emptied.
  if (local_data) *local_data = nullptr;
  return 0;
}

uint64_t kavroTFLite_batchMatMulLayerGetSharedMemorySize(kavro_instance* /*instance*/, const void* /*local_data*/) {
  return 0;
}
