/*
 * Implements element-wise comparison, selection between two tensors by a condition, and type
 * casts. Each operator has an update step that sets the output's rank and dims, and a run step
 * that checks types and quantization and then writes the data; the run relies on the shape set
 * earlier. Comparisons share one templated walk over broadcast operands, selection folds its axes
 * into four nested loops, and casts pick a conversion loop by type pair. Refusals put a text on
 * the instance and return a non-zero status.
 */
#include "layers/compare_select_cast.h"

#include <string.h>

#include "core/kavro_error_texts.h"
#include "layers/broadcast.h"

namespace {

// Returns the status so that a caller can report and leave in one statement. The text goes in as
// an argument of "%s", so a percent sign in it is not taken as a format.
int32_t refuse(kavro_instance* instance, const char* text, int32_t status = KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER) {
  kavroTFLite_setError(instance, "%s", text);
  return status;
}

// ---- Comparisons ------------------------------------------------------------------------

template <typename T, typename Cmp>
void compare_walk(kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1, Cmp cmp) {
  // i runs through the output in order, while j0 and j1 are the matching input positions after
  // broadcasting.
  uint8_t* o = static_cast<uint8_t*>(out->data);
  const T* a = static_cast<const T*>(in0->data);
  const T* b = static_cast<const T*>(in1->data);
  kavroTFLite_broadcastVisit(out, in0, in1,
                             [&](int64_t i, int64_t j0, int64_t j1) { o[i] = cmp(a[j0], b[j1]) ? 1 : 0; });
}

// The three comparisons differ only in cmp. All checks come before the first write, so a refused
// call leaves the output data untouched.
template <typename Cmp>
int32_t compare_run(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0, const kavro_tensor* in1,
                    Cmp cmp) {
  if (out->type != KAVRO_TYPE_BOOL) return refuse(instance, KAVRO_TEXT_BOOL_OUTPUT);
  if (in0->type != in1->type) return refuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (in0->quantization_count > 1 || in1->quantization_count > 1)
    return refuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  // Settles which types may go on; the default branch of the second switch below can therefore
  // count on INT8.
  switch (in0->type) {
    case KAVRO_TYPE_FLOAT32:
    case KAVRO_TYPE_INT64:
      break;
    case KAVRO_TYPE_INT8:
      if (in0->quantization_count < 1 || !in0->quantization || in1->quantization_count < 1 || !in1->quantization)
        return refuse(instance, KAVRO_TEXT_ELTWISE_NO_QUANTIZE, KAVRO_TFLITE_STATUS_NO_QUANTIZATION);
      break;
    default:
      return refuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  }
  // Must come before any walk: the broadcast visit takes remainders by the input extents and reads
  // at the resulting positions.
  if (int32_t s = kavroTFLite_broadcastCheckOperands(instance, out, in0, in1)) return s;
  switch (in0->type) {
    case KAVRO_TYPE_FLOAT32:
      compare_walk<float>(out, in0, in1, cmp);
      break;
    case KAVRO_TYPE_INT64:
      compare_walk<int64_t>(out, in0, in1, cmp);
      break;
    default: {
      // Each side as its own real value, in float32.
      float v0[256], v1[256];
      const kavro_quantize_param* q0 = in0->quantization;
      const kavro_quantize_param* q1 = in1->quantization;
      // The tables hold the real value of all 256 codes, code q at index q + 128. With scale 0.5
      // and zero point 10, code 12 becomes 1.0; with scale 0.25 and zero point 0, code 4 also
      // becomes 1.0, so the two compare equal although the codes differ.
      for (int32_t q = -128; q < 128; ++q) {
        // The zero point is 64 bits wide, and the saturating subtraction keeps an extreme one from
        // overflowing.
        v0[q + 128] = static_cast<float>(kavroTFLite_satSub64(q, q0->zero_point)) * q0->scale;
        v1[q + 128] = static_cast<float>(kavroTFLite_satSub64(q, q1->zero_point)) * q1->scale;
      }
      compare_walk<int8_t>(out, in0, in1, [&](int8_t a, int8_t b) { return cmp(v0[a + 128], v1[b + 128]); });
      break;
    }
  }
  return 0;
}

// The call operator is a template so that one object compares int64 values exactly and floats as
// floats. A float NaN makes all three comparisons false.
struct Equal {
  template <typename T>
  bool operator()(T a, T b) const { return a == b; }
};
struct Greater {
  template <typename T>
  bool operator()(T a, T b) const { return a > b; }
};
struct Less {
  template <typename T>
  bool operator()(T a, T b) const { return a < b; }
};

}  // namespace

int32_t kavroTFLite_equalLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                           const kavro_tensor* in1) {
  return kavroTFLite_broadcastShape(instance, out, in0, in1);
}
int32_t kavroTFLite_equalLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                               const kavro_tensor* in1) {
  return compare_run(instance, out, in0, in1, Equal());
}
int32_t kavroTFLite_greaterLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                             const kavro_tensor* in1) {
  return kavroTFLite_broadcastShape(instance, out, in0, in1);
}
int32_t kavroTFLite_greaterLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                 const kavro_tensor* in1) {
  return compare_run(instance, out, in0, in1, Greater());
}
int32_t kavroTFLite_lessLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                                          const kavro_tensor* in1) {
  return kavroTFLite_broadcastShape(instance, out, in0, in1);
}
int32_t kavroTFLite_lessLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in0,
                              const kavro_tensor* in1) {
  return compare_run(instance, out, in0, in1, Less());
}

// ---- SELECT and SELECT_V2 ------------------------------------------------------------------

namespace {

// Dim of `t` on the axis i places from the last (1 when it has no such axis).
int32_t dim_from_end(const kavro_tensor* t, int32_t i) {
  // For shape [2, 3], i = 0 gives 3, i = 1 gives 2 and i = 2 gives 1, so tensors of different rank
  // line up at their last axis.
  const int32_t d = t->rank - 1 - i;
  return d >= 0 && d < KAVRO_MAX_RANK ? t->shape[d] : 1;
}

// Two tensors without any entry count as the same here; one with and one without do not.
bool same_quantization(const kavro_tensor* a, const kavro_tensor* b) {
  if (a->quantization_count < 1 || !a->quantization || b->quantization_count < 1 || !b->quantization)
    return a->quantization_count < 1 && b->quantization_count < 1;
  return a->quantization[0].scale == b->quantization[0].scale &&
         a->quantization[0].zero_point == b->quantization[0].zero_point;
}

}  // namespace

// The strict form: x and y must match exactly, and the condition either has their shape or is a
// vector along the last axis. For x of [4, 3], a condition of [3] is accepted and one of [4] is
// refused.
int32_t kavroTFLite_selectLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* cond,
                                            const kavro_tensor* x, const kavro_tensor* y) {
  if (!((cond->rank == x->rank || cond->rank == 1) && y->rank == x->rank) || x->rank > KAVRO_MAX_RANK)
    return refuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  out->rank = x->rank;
  // Returns before the last-axis test, which would read shape[-1] for a scalar.
  if (x->rank == 0) return 0;
  // False when all ranks are 1; the loop then compares the condition's dim directly.
  const bool along_last = cond->rank != x->rank;
  for (int32_t k = 0; k < x->rank; ++k) {
    const bool fits = x->shape[k] == y->shape[k] && (along_last || cond->shape[k] == x->shape[k]);
    if (!fits) return refuse(instance, KAVRO_TEXT_SELECT_SHAPE);
    out->shape[k] = x->shape[k];
  }
  if (along_last && cond->shape[0] != x->shape[x->rank - 1]) return refuse(instance, KAVRO_TEXT_SELECT_SHAPE);
  return 0;
}

int32_t kavroTFLite_selectV2LayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* cond,
                                              const kavro_tensor* x, const kavro_tensor* y) {
  int32_t R = cond->rank > x->rank ? cond->rank : x->rank;
  if (y->rank > R) R = y->rank;
  if (R > KAVRO_MAX_RANK) return refuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  out->rank = static_cast<int8_t>(R);
  const kavro_tensor* operands[3] = {cond, x, y};
  // Goes from the last axis to the first and merges the dims of the operands that have the axis.
  // For cond [2, 1], x [3] and a scalar y, axis 0 from the end gives 3 and axis 1 gives 2, so the
  // output is [2, 3].
  for (int32_t i = 0; i < R; ++i) {
    bool any = false;
    int32_t v = 1;
    for (const kavro_tensor* t : operands) {
      if (i >= t->rank) continue;
      const int32_t d = dim_from_end(t, i);
      // The first operand with this axis sets v, and a v of 1 yields to the next dim. A 0 combines
      // with 1 to give 0, but 0 against 5 is refused.
      if (!any) {
        v = d;
        any = true;
      } else if (v == 1) {
        v = d;
      } else if (d != 1 && d != v) {
        return refuse(instance, KAVRO_TEXT_SELECT_V2_SHAPE);
      }
    }
    out->shape[R - 1 - i] = v;
  }
  return 0;
}

// Right-aligned broadcasting also covers the vector condition of the strict form, since such a
// vector lies along the last axis. The steps are: check types, fold axes into slots, derive
// strides, then copy element by element.
int32_t kavroTFLite_selectLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* cond,
                                const kavro_tensor* x, const kavro_tensor* y) {
  if (x->type != out->type || y->type != out->type) return refuse(instance, KAVRO_TEXT_DATATYPE_MISMATCH);
  if (cond->type != KAVRO_TYPE_BOOL) return refuse(instance, KAVRO_TEXT_BOOL_INPUT0);
  if (out->quantization_count > 1 || x->quantization_count > 1 || y->quantization_count > 1)
    return refuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  // Codes are copied unchanged, which is only right when x, y and the output
  // read them with one scale and zero point.
  if (out->type == KAVRO_TYPE_INT8 && (!same_quantization(x, out) || !same_quantization(y, out)))
    return refuse(instance, KAVRO_TEXT_ELTWISE_INVALID_QUANTIZE);
  // Merge the axes into at most four runs of equal broadcast behaviour.
  int64_t ext[4][4];  // [slot][out, cond, x, y]
  // Slots left unused stay at 1, so their loops run once.
  for (auto& slot : ext)
    for (int64_t& e : slot) e = 1;
  const kavro_tensor* operands[3] = {cond, x, y};
  // Axes are taken from the last one, so filling starts at the innermost slot and moves outward.
  int32_t w = 3;
  for (int32_t i = 0; i < out->rank; ++i) {
    const int64_t U = dim_from_end(out, i);
    int64_t D[3];
    for (int32_t j = 0; j < 3; ++j) {
      D[j] = i < operands[j]->rank ? dim_from_end(operands[j], i) : 1;
      // Each operand must be complete or broadcast on the axis, or its
      // strides would walk outside its data.
      if (D[j] != 1 && D[j] != U) return refuse(instance, KAVRO_TEXT_SELECT_V2_SHAPE);
    }
    // An axis may join the current slot only if each operand acts alike on both: an operand
    // broadcast on the axis must have extent 1 in the slot so far, and one with a dim above 1 must
    // be complete in it. For output [2, 3, 4] with cond [4] and full x and y, the 4 fills slot 3,
    // the 3 opens slot 2 because cond repeats there, and the 2 joins it, leaving extents 6 and 4.
    bool joins = true;
    for (int32_t j = 0; j < 3; ++j) {
      const int64_t cur = ext[w][j + 1];
      if (!(U == D[j] || cur == 1) || !(D[j] == 1 || ext[w][0] == cur)) joins = false;
    }
    if (!joins) {
      // More than four runs do not fit the walk.
      if (w == 0) return refuse(instance, KAVRO_TEXT_SELECT_V2_SHAPE);
      --w;
    }
    ext[w][0] *= U;
    for (int32_t j = 0; j < 3; ++j) ext[w][j + 1] *= D[j];
  }
  int64_t stride[3][4];
  for (int32_t j = 0; j < 3; ++j) {
    int64_t run = 1;
    for (int32_t k = 3; k >= 0; --k) {
      // Extent 1 gets stride 0, so the operand stays in place while the output moves on. In the
      // example above, cond gets stride 1 in slot 3 and 0 in slot 2, while x gets 1 and 4.
      stride[j][k] = ext[k][j + 1] == 1 ? 0 : run;
      run *= ext[k][j + 1];
    }
  }
  size_t unit = 0;
  switch (out->type) {
    case KAVRO_TYPE_INT8: unit = 1; break;
    case KAVRO_TYPE_INT32:
    case KAVRO_TYPE_FLOAT32: unit = 4; break;
    case KAVRO_TYPE_INT64: unit = 8; break;
    default: return refuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  }
  // An empty output ends here, before any data pointer is read.
  for (int32_t k = 0; k < 4; ++k) {
    if (ext[k][0] <= 0) return 0;
  }
  const uint8_t* c = static_cast<const uint8_t*>(cond->data);
  const uint8_t* xs = static_cast<const uint8_t*>(x->data);
  const uint8_t* ys = static_cast<const uint8_t*>(y->data);
  uint8_t* o = static_cast<uint8_t*>(out->data);
  for (int64_t j0 = 0; j0 < ext[0][0]; ++j0)
    for (int64_t j1 = 0; j1 < ext[1][0]; ++j1)
      for (int64_t j2 = 0; j2 < ext[2][0]; ++j2)
        for (int64_t j3 = 0; j3 < ext[3][0]; ++j3) {
          const int64_t s[3] = {
              stride[0][0] * j0 + stride[0][1] * j1 + stride[0][2] * j2 + stride[0][3] * j3,
              stride[1][0] * j0 + stride[1][1] * j1 + stride[1][2] * j2 + stride[1][3] * j3,
              stride[2][0] * j0 + stride[2][1] * j1 + stride[2][2] * j2 + stride[2][3] * j3,
          };
          // Any non-zero condition byte picks x. Strides count elements, so positions in x and y
          // are scaled by unit, while the condition has one byte per element.
          const uint8_t* src = c[s[0]] ? xs + s[1] * static_cast<int64_t>(unit) : ys + s[2] * static_cast<int64_t>(unit);
          // Copying raw bytes lets one loop serve all the accepted types, and o simply advances
          // because the loops run in output order.
          memcpy(o, src, unit);
          o += unit;
        }
  return 0;
}

// ---- CAST -------------------------------------------------------------------------------------

int32_t kavroTFLite_castFloatToInt32(float v) {
  // Exactly representable bounds: [-2^31, 2^31).
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
  // NaN and values outside the range have already returned INT32_MIN, large positive ones
  // included. What remains truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<int32_t>(v);
}

int64_t kavroTFLite_castFloatToInt64(float v) {
  // Both bounds are powers of two and exact as floats. Unlike kavroTFLite_doubleToInt64, this does
  // not saturate: NaN and too large values give INT64_MIN as well.
  if (!(v >= -9223372036854775808.0f && v < 9223372036854775808.0f)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

namespace {

// One untyped signature for all conversion loops, so that the run can choose a loop once and call
// it without knowing the types.
typedef void (*CastFunc)(void* out, const void* in, int64_t n);

template <typename To, typename From, To (*convert)(From)>
void cast_loop(void* out, const void* in, int64_t n) {
  To* o = static_cast<To*>(out);
  const From* x = static_cast<const From*>(in);
  for (int64_t i = 0; i < n; ++i) o[i] = convert(x[i]);
}

// Integers beyond 2^24 in magnitude may be rounded: 16777217 becomes 16777216.
float int32_to_float(int32_t v) { return static_cast<float>(v); }
// Any non-zero byte is true, so the result is only ever 0.0 or 1.0.
float bool_to_float(uint8_t v) { return v ? 1.0f : 0.0f; }
int64_t int32_to_int64(int32_t v) { return v; }

// Lists the accepted pairs, output type first. Any other pair gives nullptr, including equal types
// and casts to BOOL or INT8, and the run then refuses.
CastFunc cast_func(int32_t out_type, int32_t in_type) {
  if (out_type == KAVRO_TYPE_FLOAT32 && in_type == KAVRO_TYPE_INT32) return cast_loop<float, int32_t, int32_to_float>;
  if (out_type == KAVRO_TYPE_FLOAT32 && in_type == KAVRO_TYPE_BOOL) return cast_loop<float, uint8_t, bool_to_float>;
  if (out_type == KAVRO_TYPE_INT32 && in_type == KAVRO_TYPE_FLOAT32)
    return cast_loop<int32_t, float, kavroTFLite_castFloatToInt32>;
  if (out_type == KAVRO_TYPE_INT64 && in_type == KAVRO_TYPE_FLOAT32)
    return cast_loop<int64_t, float, kavroTFLite_castFloatToInt64>;
  if (out_type == KAVRO_TYPE_INT64 && in_type == KAVRO_TYPE_INT32) return cast_loop<int64_t, int32_t, int32_to_int64>;
  return nullptr;
}

}  // namespace

int32_t kavroTFLite_castLayerUpdateTensor(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in) {
  if (in->rank > KAVRO_MAX_RANK) return refuse(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  out->rank = in->rank;
  for (int32_t d = 0; d < in->rank; ++d) out->shape[d] = in->shape[d];
  return 0;
}

// Casting needs no state between calls: create and destroy both leave the pointer null, the run
// ignores it, and the local memory size is 0.
int32_t kavroTFLite_castLayerCreate(kavro_instance* /*instance*/, const kavro_tensor* /*in*/,
                                    const kavro_tensor* /*out*/, void** local_data, int32_t* /*local_size*/) {
  *local_data = nullptr;
  return 0;
}

int32_t kavroTFLite_castLayer(kavro_instance* instance, kavro_tensor* out, const kavro_tensor* in,
                              void* /*local_data*/) {
  if (out->quantization_count > 1 || in->quantization_count > 1) return refuse(instance, KAVRO_TEXT_MULTIPLE_QUANTIZE);
  const CastFunc f = cast_func(out->type, in->type);
  if (!f) return refuse(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  // Counted from the output, so the input must hold at least as many elements; the update step
  // ensures this by copying the input's dims.
  const int64_t n = kavroTFLite_eltwiseCount(out);
  if (n > 0) f(out->data, in->data, n);
  return 0;
}

int32_t kavroTFLite_castLayerDestroy(kavro_instance* /*instance*/, void** local_data) {
  *local_data = nullptr;
  return 0;
}

int32_t kavroTFLite_castLayerGetLocalMemorySize(const kavro_tensor* /*tensor*/) { return 0; }
