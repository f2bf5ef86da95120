// TRANSPOSE: permutes the dims of a float32 or int8 tensor of rank 0 to 6 by
// a constant permutation. Float data moves one element at a time through the
// memcpy hook; int8 data has direct loops for ranks 2 to 4 and block copies
// for the common layout permutations, each giving exactly the bytes of the
// general walk.
#include <string.h>

#include "core/kavro_tflite_dma.h"
#include "core/tensor.h"
#include "layers/data_movement.h"
#include "layers/move_util.h"
#include "layers/pixel_shuffle.h"

namespace {

// The permutation's values, checked to be a permutation of 0 .. rank-1 (a
// repeated value would read past the input).
int32_t read_perm(const kavro_tensor* input, const kavro_tensor* perm, int32_t p[KAVRO_MAX_RANK]) {
  // Returns 0 with p filled, or -1 at the first bad value, when p may be partly written. Relies on
  // input->rank being at most KAVRO_MAX_RANK and on perm holding at least that many values; both
  // callers check the length of perm first.
  uint8_t seen[KAVRO_MAX_RANK] = {};
  for (int32_t k = 0; k < input->rank; ++k) {
    const int64_t v = kavroTFLite_moveIndex(perm, k);
    // The range tests must come before seen[v], which would otherwise be indexed out of bounds.
    // Since rank values are read, all in range and none repeated, every input dim ends up used
    // exactly once.
    if (v < 0 || v >= input->rank || seen[v]) return -1;
    seen[v] = 1;
    p[k] = static_cast<int32_t>(v);
  }
  return 0;
}

// The fixed part of one recursive copy, shared by every depth. Steps are in bytes, so walk never
// needs the element type.
struct Walk {
  kavro_instance* instance;
  int32_t rank;
  int64_t out_step[KAVRO_MAX_RANK];  // bytes per output index at each depth
  int64_t in_step[KAVRO_MAX_RANK];   // bytes per input index of dim perm[depth]
  int32_t extent[KAVRO_MAX_RANK];
  size_t element;
};

// Recurses one output dim per depth and copies a single element at the bottom. A rank 0 tensor
// reaches the bottom at once and copies its one element. dst and src are passed by value, so the
// steps taken deeper down do not disturb the positions held here.
void walk(const Walk& w, uint8_t* dst, const uint8_t* src, int32_t depth) {
  if (depth >= w.rank || depth >= KAVRO_MAX_RANK) {
    w.instance->memcpy_func(dst, src, w.element, w.instance->user_data);
    return;
  }
  for (int32_t i = 0; i < w.extent[depth]; ++i) {
    walk(w, dst, src, depth + 1);
    dst += w.out_step[depth];
    src += w.in_step[depth];
  }
}

// Derives both step tables, then starts the walk. For shape {2,3,4}, p {2,0,1} and 4-byte
// elements, in_stride is {12,4,1}, the extents are {4,2,3}, out_step is {24,12,4} and in_step is
// {4,48,16}.
void transpose_walk(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                    const int32_t* p, size_t element) {
  Walk w{};
  w.instance = instance;
  w.rank = input->rank;
  w.element = element;
  int64_t in_stride[KAVRO_MAX_RANK];
  int64_t s = 1;
  for (int32_t d = input->rank - 1; d >= 0; --d) {
    in_stride[d] = s;
    s *= input->shape[d];
  }
  // o counts the output elements below depth d, so the output is written densely in row-major
  // order.
  int64_t o = 1;
  for (int32_t d = input->rank - 1; d >= 0; --d) {
    w.extent[d] = input->shape[p[d]];
    w.out_step[d] = o * static_cast<int64_t>(element);
    w.in_step[d] = in_stride[p[d]] * static_cast<int64_t>(element);
    o *= w.extent[d];
  }
  // After the loop o is the whole element count. A zero extent leaves nothing to copy; rank 0
  // leaves o at 1 and still copies.
  if (o == 0) return;
  walk(w, static_cast<uint8_t*>(output->data), static_cast<const uint8_t*>(input->data), 0);
}

// Ranks 2 to 4 by nested loops over the output, written contiguously.
void transpose_loops(int8_t* out, const int8_t* in, const kavro_tensor* input, const int32_t* p) {
  // Lower ranks are padded in front with dims of extent 1 and stride 0, so the same four loops
  // serve ranks 2, 3 and 4.
  int64_t stride[4] = {0, 0, 0, 0}, extent[4] = {1, 1, 1, 1};
  int64_t s = 1;
  int64_t in_stride[4];
  for (int32_t d = input->rank - 1; d >= 0; --d) {
    in_stride[d] = s;
    s *= input->shape[d];
  }
  // Shape {2,3} with p {1,0} has lead 2, extents {1,1,3,2} and strides {0,0,1,3}, so the input is
  // read at offsets 0, 3, 1, 4, 2, 5.
  const int32_t lead = 4 - input->rank;
  for (int32_t d = 0; d < input->rank; ++d) {
    extent[lead + d] = input->shape[p[d]];
    stride[lead + d] = in_stride[p[d]];
  }
  for (int64_t a = 0; a < extent[0]; ++a)
    for (int64_t b = 0; b < extent[1]; ++b)
      for (int64_t c = 0; c < extent[2]; ++c) {
        const int8_t* row = in + a * stride[0] + b * stride[1] + c * stride[2];
        for (int64_t d = 0; d < extent[3]; ++d) *out++ = row[d * stride[3]];
      }
}

bool perm_is(const int32_t* p, int32_t rank, std::initializer_list<int32_t> want) {
  // The length test comes first so that p is not read beyond its rank entries.
  if (static_cast<int32_t>(want.size()) != rank) return false;
  int32_t k = 0;
  for (int32_t v : want) {
    if (p[k++] != v) return false;
  }
  return true;
}

// Tries the exact layout matches first, then the nested loops for ranks 2 to 4, and leaves the
// remaining ranks and permutations to the general walk with one-byte elements.
int32_t transpose_int8(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input, const int32_t* p) {
  int8_t* out = static_cast<int8_t*>(output->data);
  const int8_t* in = static_cast<const int8_t*>(input->data);
  const int32_t r = input->rank;
  const int32_t* D = input->shape;
  // Empty tensors leave here, so none of the copies below sees a zero dim.
  if (kavroTFLite_moveCount(input) == 0) return 0;
  // Dims 0 and 1 stay adjacent and in order, so this is a plain matrix transpose of D[0] * D[1]
  // rows by D[2] columns.
  if (r == 3 && perm_is(p, r, {2, 0, 1})) {
    kavroTFLite_dma_memcpy_3d(out, 1, D[0] * D[1], in, D[2], 1, 1, D[0] * D[1], D[2]);
    return 0;
  }
  // The inverse case: D[0] rows by D[1] * D[2] columns, transposed as one matrix.
  if (r == 3 && perm_is(p, r, {1, 2, 0})) {
    kavroTFLite_dma_memcpy_3d(out, 1, D[0], in, D[1] * D[2], 1, 1, D[0], D[1] * D[2]);
    return 0;
  }
  // Dim 0 stays in place in both permutations, so each batch has the same byte offset in input and
  // output and can be handled alone.
  if (r == 4 && (perm_is(p, r, {0, 2, 1, 3}) || perm_is(p, r, {0, 2, 3, 1}))) {
    const int64_t batch = static_cast<int64_t>(D[1]) * D[2] * D[3];
    // Tells the two permutations apart. With {0,2,1,3} the last dim stays last and whole runs of
    // D[3] bytes move; with {0,2,3,1} single bytes move, as a transpose of D[1] by D[2] * D[3].
    const bool rows = p[2] == 1;
    for (int64_t n = 0; n < D[0]; ++n) {
      if (rows)
        kavroTFLite_dma_memcpy_3d(out + n * batch, D[3], D[1] * D[3], in + n * batch, D[2] * D[3], D[3], D[3], D[1],
                                  D[2]);
      else
        kavroTFLite_dma_memcpy_3d(out + n * batch, 1, D[1], in + n * batch, D[2] * D[3], 1, 1, D[1], D[2] * D[3]);
    }
    return 0;
  }
  // Only dims 2 and 3 swap. Dims 4 and 5 travel as one block of inner bytes, and dims 0 and 1 fold
  // into a count of independent groups.
  if (r == 6 && perm_is(p, r, {0, 1, 3, 2, 4, 5})) {
    const int32_t inner = D[4] * D[5];
    const int64_t group = static_cast<int64_t>(D[2]) * D[3] * inner;
    for (int64_t g = 0; g < static_cast<int64_t>(D[0]) * D[1]; ++g)
      kavroTFLite_dma_memcpy_3d(out + g * group, inner, D[2] * inner, in + g * group, D[3] * inner, inner, inner, D[2],
                                D[3]);
    return 0;
  }
  // With 2 by 2 blocks, the output {D0,D1,D4,2,D5,2} has the same bytes as an image of twice the
  // height and width. Input dims {1,8,2,2,5,5} become src_shape {1,32,5,5} and dst_shape
  // {1,8,10,10}. Other block sizes fall through to the walk.
  if (r == 6 && perm_is(p, r, {0, 1, 4, 2, 5, 3}) && D[2] == 2 && D[3] == 2) {
    const int32_t dst_shape[4] = {D[0], D[1], 2 * D[4], 2 * D[5]};
    const int32_t src_shape[4] = {D[0], 4 * D[1], D[4], D[5]};
    return kavroTFLite_PixelShuffle_storeToOutputX2(instance, out, dst_shape, in, src_shape, 1, 0);
  }
  if (r >= 2 && r <= 4) {
    transpose_loops(out, in, input, p);
    return 0;
  }
  transpose_walk(instance, output, input, p, 1);
  return 0;
}

}  // namespace

int32_t kavroTFLite_transposeLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                               const kavro_tensor* input, const kavro_tensor* perm) {
  if (perm->rank != 1 || input->rank > 6) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  // The output shape depends on the values of perm, so they have to be known before any run.
  if (int32_t s = kavroTFLite_moveRequireConstant(instance, perm)) return s;
  output->rank = input->rank;
  if (perm->shape[0] != input->rank) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_TRANSPOSE_PERM_SHAPE);
  if (perm->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_TRANSPOSE_PERM_TYPE);
  int32_t p[KAVRO_MAX_RANK];
  if (read_perm(input, perm, p)) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_TRANSPOSE_PERM_VALUE);
  for (int32_t k = 0; k < input->rank; ++k) output->shape[k] = input->shape[p[k]];
  // The run moves int8 codes without rescaling them, so input and output have to agree on
  // quantization.
  if (output->type == KAVRO_TYPE_INT8) {
    if (int32_t s = kavroTFLite_moveSameQuantization(instance, input, output)) return s;
  }
  if (input->constant) output->constant = 1;
  return 0;
}

// The operator keeps no state between runs; the permutation is read again at each run.
int32_t kavroTFLite_transposeLayerCreate(kavro_instance*, void**, int32_t*, kavro_tensor*, const kavro_tensor*,
                                         const kavro_tensor*, kavro_process_info*) {
  return 0;
}

int32_t kavroTFLite_transposeLayerDestroy(kavro_instance*, void**) { return 0; }

int32_t kavroTFLite_transposeLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                   const kavro_tensor* perm, void*, uint8_t, void*, uint32_t) {
  // A shared buffer ends the run before any check, with nothing moved.
  if (output->data == input->data) return 0;
  if (output->type != input->type) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (perm->type != KAVRO_TYPE_INT32) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_TRANSPOSE_PERM_TYPE);
  // The loops index with both shapes; they must still be the permutation.
  int32_t p[KAVRO_MAX_RANK];
  // The order matters: the length and data of perm are tested before read_perm reads through it,
  // and equal ranks before the shapes are compared.
  if (perm->rank != 1 || perm->shape[0] != input->rank || !perm->data || output->rank != input->rank ||
      read_perm(input, perm, p))
    return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_TRANSPOSE_PERM_VALUE);
  for (int32_t k = 0; k < input->rank; ++k) {
    if (output->shape[k] != input->shape[p[k]]) return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_TRANSPOSE_PERM_VALUE);
  }
  switch (input->type) {
    case KAVRO_TYPE_INT8:
      return transpose_int8(instance, output, input, p);
    case KAVRO_TYPE_FLOAT32:
      transpose_walk(instance, output, input, p, 4);
      return 0;
    default:
      return kavroTFLite_moveRefuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  }
}
