/*
 * Runs LSTM layers over float32 sequences, in one direction or in two. For each operator an
 * UpdateTensor function marks the states for reset, checks the tensors and sets the output shape,
 * and must come before the layer function, which relies on those flags and shapes. The layer
 * function derives the sizes again, clears marked states and hands each direction to run_sequence,
 * which calls kavroTFLite_lstmStep for each batch entry and time step. Weights are borrowed
 * pointers, null where a tensor is absent, while output and cell states persist in their tensors
 * between runs. Working rows come from the instance's shared memory, and the SharedMemorySize
 * functions count the same rows as the layer functions.
 */
#include "layers/sequence_lstm.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "layers/sequence_texts.h"

namespace {

// Index of a gate within a group of four tensors: input, forget, cell, output. Peepholes are a
// group of three without the cell gate, so the output gate's peephole is index 2, not kGateO.
enum { kGateI = 0, kGateF = 1, kGateC = 2, kGateO = 3 };

// Positions, relative to a direction's first weight, of the seventeen
// tensors each direction has (the same layout in both operators).
enum {
  kInputWeights = 0,      // 4 tensors
  kRecurrentWeights = 4,  // 4 tensors
  kPeephole = 8,          // 3 tensors
  kBias = 11,             // 4 tensors
  kProjection = 15,
  kProjectionBias = 16,
};

constexpr int32_t kSignBit = 5;

// Where a direction's tensors sit among the operator's inputs.
struct direction_layout {
  // An absolute input index is first_weight plus group offset plus gate. The backward output gate
  // bias, for instance, is 18 + kBias 11 + kGateO 3 = 32, and the backward projection is 18 + 15 =
  // 33.
  int32_t first_weight;  // 1 (unidirectional, forward) or 18 (backward)
  int32_t output_state, cell_state;
  // Index of the first of four consecutive tensors in gate order, as is layer_norm. The -1 must be
  // tested before the gate index is added, or it would address an unrelated input.
  int32_t aux_weights;   // -1: none
  int32_t layer_norm;    // -1: none
  const char* name;      // for texts
};

constexpr direction_layout kUni = {1, 18, 19, -1, 20, "unidirectional"};
constexpr direction_layout kForward = {1, 35, 36, 40, -1, "forward"};
constexpr direction_layout kBackward = {18, 37, 38, 44, -1, "backward"};
constexpr int32_t kAuxInput = 39;

// Codes not listed, 0 among them, leave the value unchanged. The code applies both to the cell
// gate and to the cell state on its way to the output; the gates themselves use sigmoid.
float activate(int32_t code, float v) {
  switch (code) {
    case 1:
      return v > 0.0f ? v : 0.0f;
    case 2:
      return fmaxf(-1.0f, fminf(v, 1.0f));
    case 3:
      return fmaxf(0.0f, fminf(v, 6.0f));
    case 4:
      return tanhf(v);
    default:
      return v;
  }
}

// Extreme inputs stay finite: for a large negative v expf overflows to infinity and the quotient
// becomes 0, and for a large positive v it goes to 1.
float sigmoid(float v) { return 1.0f / (expf(-v) + 1.0f); }

// A limit of zero or less switches clipping off, so the options' default of 0 means no clipping
// rather than clamping everything to 0.
float clip(float v, float limit) { return limit > 0.0f ? fmaxf(fminf(v, limit), -limit) : v; }

float dot(const float* a, const float* b, int32_t n) {
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The matrix products of gate g for cell k: input, recurrent and auxiliary.
float gate_products(const kavro_lstm_weights* w, int32_t g, int32_t k, const float* x, const float* aux,
                    const float* h_prev) {
  // Absent tensors add nothing. Peephole and bias are left to the caller, because with layer
  // normalisation the peephole goes in before it and the bias after it. Row offsets are computed
  // in 64 bits, since k times the row length can exceed 32 bits.
  float z = 0.0f;
  if (w->input_weights[g]) z += dot(w->input_weights[g] + static_cast<int64_t>(k) * w->n_input, x, w->n_input);
  if (w->recurrent_weights[g])
    z += dot(w->recurrent_weights[g] + static_cast<int64_t>(k) * w->n_output, h_prev, w->n_output);
  if (aux && w->n_aux > 0 && w->aux_weights[g])
    z += dot(w->aux_weights[g] + static_cast<int64_t>(k) * w->n_aux, aux, w->n_aux);
  return z;
}

// Layer normalisation of one gate's n values, then its coefficients and
// bias (absent bias: none).
void normalise(float* z, int32_t n, const float* coefficient, const float* bias) {
  // Works in place over the cells of one gate for a single batch entry and step. For z = {1, 3}
  // the mean is 2, the deviations are -1 and 1 and their variance is 1, so the result is about
  // {-1, 1} before coefficients and bias.
  float sum = 0.0f;
  for (int32_t k = 0; k < n; ++k) sum += z[k];
  const float mean = sum * (1.0f / static_cast<float>(n));
  float sq = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    z[k] -= mean;
    sq += z[k] * z[k];
  }
  // The small constant keeps the root above zero when all n values are equal; without it such a
  // row would divide by zero. With it the row becomes just the bias.
  const float inv = 1.0f / sqrtf(sq * (1.0f / static_cast<float>(n)) + 1e-8f);
  for (int32_t k = 0; k < n; ++k) z[k] = z[k] * inv * coefficient[k] + (bias ? bias[k] : 0.0f);
}

}  // namespace

// Computes one time step for one batch entry: reads x, h_prev and c_prev, writes n_cell values to
// c_new and n_output values to y. Without a projection y is filled while h_prev is still being
// read, so the two must not overlap. Each scratch row is needed only if the weights call for it:
// gate for input or output normalisation, hidden for forget normalisation or a projection,
// cell_gate for cell gate normalisation.
void kavroTFLite_lstmStep(const kavro_lstm_weights* w, const float* x, const float* aux, const float* h_prev,
                          const float* c_prev, float* c_new, float* y, const kavro_lstm_step_scratch* scratch) {
  const int32_t n = w->n_cell;
  // The input-to-input weights alone decide whether there is an input gate. Without them the
  // gate's other tensors are ignored and its value is derived from the forget gate.
  const bool input_gate = w->input_weights[kGateI] != nullptr;
  const float* const* peep = w->peephole;
  // Gates with layer normalisation need all their cells before any cell
  // can use them.
  if (input_gate && w->layer_norm[kGateI]) {
    for (int32_t k = 0; k < n; ++k)
      scratch->gate[k] = gate_products(w, kGateI, k, x, aux, h_prev) + (peep[0] ? peep[0][k] * c_prev[k] : 0.0f);
    normalise(scratch->gate, n, w->layer_norm[kGateI], w->bias[kGateI]);
  }
  if (w->layer_norm[kGateF]) {
    for (int32_t k = 0; k < n; ++k)
      scratch->hidden[k] = gate_products(w, kGateF, k, x, aux, h_prev) + (peep[1] ? peep[1][k] * c_prev[k] : 0.0f);
    normalise(scratch->hidden, n, w->layer_norm[kGateF], w->bias[kGateF]);
  }
  if (w->layer_norm[kGateC]) {
    for (int32_t k = 0; k < n; ++k) scratch->cell_gate[k] = gate_products(w, kGateC, k, x, aux, h_prev);
    normalise(scratch->cell_gate, n, w->layer_norm[kGateC], w->bias[kGateC]);
  }
  for (int32_t k = 0; k < n; ++k) {
    // A normalised value already contains peephole and bias, so they are added only on the other
    // path. The forget, cell and output biases are read without a null test there; check_direction
    // insists on them, whereas the input gate's bias may be absent.
    const float zf = w->layer_norm[kGateF] ? scratch->hidden[k]
                                           : gate_products(w, kGateF, k, x, aux, h_prev) +
                                                 (peep[1] ? peep[1][k] * c_prev[k] : 0.0f) + w->bias[kGateF][k];
    const float zg = w->layer_norm[kGateC] ? scratch->cell_gate[k]
                                           : gate_products(w, kGateC, k, x, aux, h_prev) + w->bias[kGateC][k];
    const float f = sigmoid(zf);
    const float g = activate(w->activation, zg);
    // Without an input gate, the share of new content is whatever the forget gate drops: f = 0.75
    // gives i = 0.25.
    float i = 1.0f - f;
    if (input_gate) {
      const float zi = w->layer_norm[kGateI]
                           ? scratch->gate[k]
                           : gate_products(w, kGateI, k, x, aux, h_prev) + (peep[0] ? peep[0][k] * c_prev[k] : 0.0f) +
                                 (w->bias[kGateI] ? w->bias[kGateI][k] : 0.0f);
      i = sigmoid(zi);
    }
    // With f = 0.75, i = 0.25, a previous state of 2 and g = 0.4 the new state is 1.5 + 0.1 = 1.6,
    // and a cell_clip of 1 would cut it to 1. The clipped value is what the output gate and the
    // next step see.
    c_new[k] = clip(f * c_prev[k] + i * g, w->cell_clip);
  }
  // The output gate reads the new cell state through its peephole.
  if (w->layer_norm[kGateO]) {
    for (int32_t k = 0; k < n; ++k)
      scratch->gate[k] = gate_products(w, kGateO, k, x, aux, h_prev) + (peep[2] ? peep[2][k] * c_new[k] : 0.0f);
    // Overwrites the input gate's values in the same scratch row, which is possible only because
    // the cell loop above has finished with them.
    normalise(scratch->gate, n, w->layer_norm[kGateO], w->bias[kGateO]);
  }
  // With a projection the n_cell hidden values need a place of their own, since y holds only
  // n_output values. The row may have held the forget gate's normalised values, which are no
  // longer needed. Without a projection the hidden values are the output, so n_cell must equal
  // n_output.
  float* h = w->projection ? scratch->hidden : y;
  for (int32_t k = 0; k < n; ++k) {
    const float zo = w->layer_norm[kGateO] ? scratch->gate[k]
                                           : gate_products(w, kGateO, k, x, aux, h_prev) +
                                                 (peep[2] ? peep[2][k] * c_new[k] : 0.0f) + w->bias[kGateO][k];
    h[k] = activate(w->activation, c_new[k]) * sigmoid(zo);
  }
  if (!w->projection) return;
  // Each output value is one row of the projection matrix times all n_cell hidden values, so no y
  // value can be formed until the loop above is complete. The projection bias and proj_clip take
  // effect only on this path.
  for (int32_t m = 0; m < w->n_output; ++m) {
    const float v = (w->projection_bias ? w->projection_bias[m] : 0.0f) +
                    dot(w->projection + static_cast<int64_t>(m) * n, h, n);
    y[m] = clip(v, w->proj_clip);
  }
}

namespace {

int32_t fail(kavro_instance* instance, const char* text) {
  // The text goes in as an argument, not as the format, so a percent sign in it is printed
  // literally.
  kavroTFLite_setError(instance, "%s", text);
  return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
}

int32_t bad_shape(kavro_instance* instance, const char* what) {
  kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_SHAPE, what);
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// The rank is compared first, so the second dimension is read only when there is one. Dimensions
// beyond the second are not compared; the callers here ask for rank 1 or 2.
bool has_shape(const kavro_tensor* t, int32_t rank, int32_t d0, int32_t d1 = 0) {
  if (t->rank != rank || t->shape[0] != d0) return false;
  return rank < 2 || t->shape[1] == d1;
}

// Sizes of one direction, from its own tensors.
struct direction_sizes {
  // n_input and n_aux are row lengths of the inputs, with n_aux 0 when there is no auxiliary
  // input. n_cell is the cell state width and n_output the output state width, and they differ
  // only with a projection.
  int32_t n_input, n_aux, n_cell, n_output;
};

// Position names for the texts, by offset from a direction's first weight.
const char* const kWeightNames[17] = {
    "input-to-input weights",     "input-to-forget weights",     "input-to-cell weights",
    "input-to-output weights",    "recurrent-to-input weights",  "recurrent-to-forget weights",
    "recurrent-to-cell weights",  "recurrent-to-output weights", "cell-to-input weights",
    "cell-to-forget weights",     "cell-to-output weights",      "input gate bias",
    "forget gate bias",           "cell gate bias",              "output gate bias",
    "projection weights",         "projection bias"};

// Optional are the three input gate tensors, the peepholes, the projection and its bias. The
// remaining offsets, 1 to 3, 5 to 7 and 12 to 14, must be present.
bool is_optional(int32_t offset) {
  return offset == kInputWeights + kGateI || offset == kRecurrentWeights + kGateI ||
         (offset >= kPeephole && offset < kBias) || offset == kBias + kGateI || offset >= kProjection;
}

// Checks every present tensor of a direction against n_cell, n_input and
// n_output, and the state tensors against the batch, before any run reads
// them; fills the sizes. `x` is the direction's sequence input and `aux`
// the auxiliary input whose weights it uses (null: none).
int32_t check_direction(kavro_instance* instance, kavro_tensor* const* in, const direction_layout& d,
                        const kavro_tensor* x, const kavro_tensor* aux, int32_t batch, direction_sizes* s) {
  const int32_t w0 = d.first_weight;
  // Presence is settled before any shape is looked at, because the size derivation below
  // dereferences required tensors without testing them.
  for (int32_t o = 0; o < 17; ++o) {
    if (!in[w0 + o] && !is_optional(o)) {
      kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_MISSING, kWeightNames[o]);
      return KAVRO_TFLITE_STATUS_INVALID_MODEL;
    }
  }
  for (int32_t p : {d.output_state, d.cell_state}) {
    if (!in[p]) {
      kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_MISSING, "state tensor");
      return KAVRO_TFLITE_STATUS_INVALID_MODEL;
    }
    // The run writes the state back; a constant would be model memory.
    if (in[p]->constant) return fail(instance, KAVRO_TEXT_LSTM_STATE_CONSTANT);
  }
  // The output gate's weights supply n_cell (rows) and n_output (columns of the recurrent matrix)
  // because they are required in every configuration, unlike the input gate's. Their ranks must be
  // known to be 2 before those dimensions are read.
  const kavro_tensor* to_output = in[w0 + kInputWeights + kGateO];
  const kavro_tensor* rec_output = in[w0 + kRecurrentWeights + kGateO];
  if (to_output->rank != 2 || rec_output->rank != 2) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  s->n_cell = to_output->shape[0];
  s->n_output = rec_output->shape[1];
  // Relies on x and aux having rank 3, which the callers' path establishes through
  // check_sequence_input and bi_resolve_inputs.
  s->n_input = x->shape[2];
  s->n_aux = aux ? aux->shape[2] : 0;
  if (s->n_cell < 1 || s->n_output < 1) return bad_shape(instance, "n_cell or n_output");
  for (int32_t g = 0; g < 4; ++g) {
    const kavro_tensor* t = in[w0 + kInputWeights + g];
    if (t && !has_shape(t, 2, s->n_cell, s->n_input)) return bad_shape(instance, kWeightNames[kInputWeights + g]);
    t = in[w0 + kRecurrentWeights + g];
    if (t && !has_shape(t, 2, s->n_cell, s->n_output))
      return bad_shape(instance, kWeightNames[kRecurrentWeights + g]);
    t = in[w0 + kBias + g];
    if (t && !has_shape(t, 1, s->n_cell)) return bad_shape(instance, kWeightNames[kBias + g]);
    if (d.layer_norm >= 0 && in[d.layer_norm + g] && !has_shape(in[d.layer_norm + g], 1, s->n_cell))
      return bad_shape(instance, "layer-norm coefficients");
    if (d.aux_weights >= 0 && aux && in[d.aux_weights + g] && !has_shape(in[d.aux_weights + g], 2, s->n_cell, s->n_aux))
      return bad_shape(instance, "auxiliary weights");
  }
  for (int32_t p = 0; p < 3; ++p) {
    const kavro_tensor* t = in[w0 + kPeephole + p];
    if (t && !has_shape(t, 1, s->n_cell)) return bad_shape(instance, kWeightNames[kPeephole + p]);
  }
  if (in[w0 + kProjection] && !has_shape(in[w0 + kProjection], 2, s->n_output, s->n_cell))
    return bad_shape(instance, kWeightNames[kProjection]);
  if (in[w0 + kProjectionBias] && !has_shape(in[w0 + kProjectionBias], 1, s->n_output))
    return bad_shape(instance, kWeightNames[kProjectionBias]);
  // States are judged by total length rather than shape, so any rank passes as long as there is
  // room for batch rows. The run addresses them as tightly packed rows of n_output or n_cell
  // floats.
  if (kavroTFLite_getTensorLength(in[d.output_state]) < static_cast<int64_t>(batch) * s->n_output)
    return bad_shape(instance, "output state");
  if (kavroTFLite_getTensorLength(in[d.cell_state]) < static_cast<int64_t>(batch) * s->n_cell)
    return bad_shape(instance, "cell state");
  return 0;
}

// The run's own type checks: every tensor it reads or writes as float32.
int32_t check_float(kavro_instance* instance, kavro_tensor* const* in, int32_t count, const kavro_tensor* out0,
                    const kavro_tensor* out1) {
  // Absent optional tensors are skipped. A tensor without data is accepted only when its length is
  // 0, since the run would otherwise read through a null pointer.
  for (int32_t p = 0; p < count; ++p) {
    if (in[p] && (in[p]->type != KAVRO_TYPE_FLOAT32 || (!in[p]->data && kavroTFLite_getTensorLength(in[p]) > 0))) {
      kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_TENSOR_FLOAT32, p == 0 ? "input" : "weights and states");
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  for (const kavro_tensor* o : {out0, out1}) {
    if (o && (o->type != KAVRO_TYPE_FLOAT32 || (!o->data && kavroTFLite_getTensorLength(o) > 0))) {
      kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_TENSOR_FLOAT32, "output");
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
    }
  }
  return 0;
}

// Carries an absent tensor on as a null pointer, which is how the step code recognises it.
const float* data_of(const kavro_tensor* t) { return t ? static_cast<const float*>(t->data) : nullptr; }

// Gathers one direction's pointers without copying data, so w is valid only while the tensors keep
// their buffers. Fields that are not filled stay zero: layer_norm remains null for the
// bidirectional layouts and aux_weights for the unidirectional one.
void load_weights(kavro_tensor* const* in, const direction_layout& d, const direction_sizes& s, int32_t activation,
                  float cell_clip, float proj_clip, bool with_aux, kavro_lstm_weights* w) {
  *w = kavro_lstm_weights{};
  w->n_input = s.n_input;
  w->n_aux = with_aux ? s.n_aux : 0;
  w->n_cell = s.n_cell;
  w->n_output = s.n_output;
  w->activation = activation;
  w->cell_clip = cell_clip;
  w->proj_clip = proj_clip;
  const int32_t w0 = d.first_weight;
  for (int32_t g = 0; g < 4; ++g) {
    w->input_weights[g] = data_of(in[w0 + kInputWeights + g]);
    w->recurrent_weights[g] = data_of(in[w0 + kRecurrentWeights + g]);
    w->bias[g] = data_of(in[w0 + kBias + g]);
    if (d.layer_norm >= 0) w->layer_norm[g] = data_of(in[d.layer_norm + g]);
    if (with_aux && d.aux_weights >= 0) w->aux_weights[g] = data_of(in[d.aux_weights + g]);
  }
  for (int32_t p = 0; p < 3; ++p) w->peephole[p] = data_of(in[w0 + kPeephole + p]);
  w->projection = data_of(in[w0 + kProjection]);
  w->projection_bias = data_of(in[w0 + kProjectionBias]);
}

// One direction over the whole sequence. Output row (b, t) starts at
// `column` of a row of `y_width` floats; `reverse` runs t from the last
// step to the first. The cell state alternates between the state row and
// `alt` step by step, so a step never reads the row it writes.
struct sequence_run {
  const kavro_lstm_weights* w;
  int32_t batch, time;
  bool time_major, reverse;
  const float* x;
  const float* aux;
  float* y;
  // When two directions share an output, y_width is the sum of both and column is where this
  // direction's part starts. With 8 forward and 6 backward outputs, the backward run has width 14
  // and column 8.
  int32_t y_width, column;
  float* output_state;
  float* cell_state;
  // n_cell floats, reused for each batch entry: the first step of an entry writes this row before
  // any step reads it.
  float* alt;
  kavro_lstm_step_scratch scratch;
};

void run_sequence(const sequence_run& r) {
  const kavro_lstm_weights* w = r.w;
  for (int32_t b = 0; b < r.batch; ++b) {
    float* h_row = r.output_state + static_cast<int64_t>(b) * w->n_output;
    float* c_row = r.cell_state + static_cast<int64_t>(b) * w->n_cell;
    const float* h_prev = h_row;
    for (int32_t s = 0; s < r.time; ++s) {
      // The output goes to the row of the same t as the input, so a reversed run still lines up
      // with the sequence. The state it leaves behind is then the one from t = 0.
      const int32_t t = r.reverse ? r.time - 1 - s : s;
      // Inputs, auxiliary rows and outputs share this row number. With batch 2 and time 3, entry b
      // = 1 at t = 0 is row 1 when time comes first and row 3 when batch comes first.
      const int64_t row = r.time_major ? static_cast<int64_t>(t) * r.batch + b : static_cast<int64_t>(b) * r.time + t;
      const float* x = r.x + row * w->n_input;
      const float* aux = r.aux && w->n_aux > 0 ? r.aux + row * w->n_aux : nullptr;
      float* y = r.y + row * r.y_width + r.column;
      const bool even = (s & 1) == 0;
      kavroTFLite_lstmStep(w, x, aux, h_prev, even ? c_row : r.alt, even ? r.alt : c_row, y, &r.scratch);
      // The output row just written serves as the recurrent input of the next step, so no separate
      // copy of the hidden state is kept during the sequence.
      h_prev = y;
    }
    // Even steps write alt and odd steps write the state row, so an odd number of steps ends in
    // alt. With three steps the writes go to alt, state, alt, and the last must be copied back;
    // with two the result is already in place.
    if (r.time & 1) memcpy(c_row, r.alt, static_cast<size_t>(w->n_cell) * sizeof(float));
    // Saves the last output row as the state for the next run. For an empty sequence there is no
    // output row, and both states stay as they were.
    if (r.time > 0) memmove(h_row, h_prev, static_cast<size_t>(w->n_output) * sizeof(float));
  }
}

// Zeroes the state only if it is marked, so successive runs continue from where the previous one
// ended. The mark is left for the caller to clear once the run is complete.
void reset_state(kavro_tensor* state, int64_t count) {
  if (!state->state_reset) return;
  memset(state->data, 0, static_cast<size_t>(count) * sizeof(float));
}

// Returns 0 when the shared memory holds at least need bytes and an error status otherwise. The
// sign is tested first because a negative size would become a huge number in the unsigned
// comparison. A null pointer is accepted only for a need of 0.
int32_t scratch_too_small(kavro_instance* instance, uint64_t need) {
  if (instance->shared_memory_size >= 0 && static_cast<uint64_t>(instance->shared_memory_size) >= need &&
      (need == 0 || instance->shared_memory))
    return 0;
  kavroTFLite_setError(instance, "%s", KAVRO_TEXT_LSTM_SHARED);
  return KAVRO_TFLITE_STATUS_OTHER_ERROR;
}

int32_t check_activation(kavro_instance* instance, int32_t activation) {
  // SIGN_BIT is no activation an LSTM can use.
  return activation == kSignBit ? fail(instance, KAVRO_TEXT_LSTM_ACTIVATION) : 0;
}

int32_t check_sequence_input(kavro_instance* instance, const kavro_tensor* x) {
  // Later code reads shape[2] as the feature count, so any other rank has to stop here.
  return x->rank == 3 ? 0 : fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
}

void batch_and_time(const kavro_tensor* x, bool time_major, int32_t* batch, int32_t* time) {
  *batch = time_major ? x->shape[1] : x->shape[0];
  *time = time_major ? x->shape[0] : x->shape[1];
}

// The initial values apply when the model carries no options table: no activation, no clipping and
// batch-first rows.
struct uni_options {
  int32_t activation = 0;
  float cell_clip = 0.0f, proj_clip = 0.0f;
  bool time_major = false;
};

uni_options read_options(const tflite::UnidirectionalSequenceLSTMOptions* o) {
  uni_options u;
  if (!o) return u;
  u.activation = static_cast<int32_t>(o->fused_activation_function());
  u.cell_clip = o->cell_clip();
  u.proj_clip = o->proj_clip();
  u.time_major = o->time_major();
  return u;
}

struct bi_options {
  int32_t activation = 0;
  float cell_clip = 0.0f, proj_clip = 0.0f;
  bool merge_outputs = false;
  bool time_major = true;  // the schema's default for this operator
};

bi_options read_options(const tflite::BidirectionalSequenceLSTMOptions* o) {
  bi_options u;
  if (!o) return u;
  u.activation = static_cast<int32_t>(o->fused_activation_function());
  u.cell_clip = o->cell_clip();
  u.proj_clip = o->proj_clip();
  u.merge_outputs = o->merge_outputs();
  u.time_major = o->time_major();
  return u;
}

// n_cell floats per row of the unidirectional scratch: the alternate cell
// row, and the gate, hidden and cell-gate rows its weights use.
uint64_t uni_rows(kavro_tensor* const* in, int32_t* gate, int32_t* hidden, int32_t* cell_gate) {
  // Row 0 is the alternate cell row; the others are numbered as they are needed, and -1 marks one
  // that is not. With a projection and only cell gate normalisation, hidden is row 1, cell_gate is
  // row 2 and the count is 3. Both the size query and the run call this, which keeps their totals
  // equal.
  uint64_t rows = 1;
  *gate = *hidden = *cell_gate = -1;
  if (in[20] || in[23]) *gate = static_cast<int32_t>(rows++);
  if (in[16] || in[21]) *hidden = static_cast<int32_t>(rows++);
  if (in[22]) *cell_gate = static_cast<int32_t>(rows++);
  return rows;
}

}  // namespace

// Bytes needed: 4 per float, n_cell floats per row, taken from the rows of the input-to-output
// weights. With n_cell 16 and all four gates normalised that is 4 * 16 * 4 = 256. Unusable weights
// give 0, and check_direction reports them when they reach it.
uint64_t kavroTFLite_unidirectionalSequenceLSTMSharedMemorySize(kavro_tensor* const inputs[KAVRO_UNI_LSTM_INPUTS]) {
  const kavro_tensor* to_output = inputs[4];
  if (!to_output || to_output->rank < 1 || to_output->shape[0] < 0) return 0;
  int32_t g, h, c;
  return 4u * static_cast<uint64_t>(to_output->shape[0]) * uni_rows(inputs, &g, &h, &c);
}

// The directions run one after the other and share the memory, so the larger n_cell counts. A
// projection in either adds a second row for the hidden values: n_cell 20 and 32 with a projection
// need 8 * 32 = 256 bytes.
uint64_t kavroTFLite_bidirectionalSequenceLSTMSharedMemorySize(kavro_tensor* const inputs[KAVRO_BI_LSTM_INPUTS]) {
  int64_t n = 0;
  for (int32_t p : {4, 21}) {
    const kavro_tensor* t = inputs[p];
    if (t && t->rank >= 1 && t->shape[0] > n) n = t->shape[0];
  }
  return (inputs[16] || inputs[33] ? 8u : 4u) * static_cast<uint64_t>(n);
}

// Gives the output the input's shape with the last dimension replaced by n_output: an input of {2,
// 5, 16} with 8 outputs becomes {2, 5, 8}. The output's shape is written only after every check
// has passed.
int32_t kavroTFLite_unidirectionalSequenceLSTMLayerUpdateTensor(
    kavro_instance* instance, const tflite::UnidirectionalSequenceLSTMOptions* options, kavro_tensor* output,
    kavro_tensor* const inputs[KAVRO_UNI_LSTM_INPUTS]) {
  kavro_tensor* const* in = inputs;
  // The states are marked before any check, so they are still null-tested here. The next
  // successful run then starts from zero states.
  for (int32_t p : {kUni.output_state, kUni.cell_state})
    if (in[p]) in[p]->state_reset = 1;
  if (!in[8]) {
    kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_MISSING, kWeightNames[kRecurrentWeights + kGateO]);
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  if (in[8]->rank != 2) return fail(instance, KAVRO_TEXT_UNEXPECTED_DIM);
  if (int32_t s = check_sequence_input(instance, in[0])) return s;
  const uni_options o = read_options(options);
  if (int32_t s = check_activation(instance, o.activation)) return s;
  int32_t batch, time;
  batch_and_time(in[0], o.time_major, &batch, &time);
  direction_sizes sizes;
  if (int32_t s = check_direction(instance, in, kUni, in[0], nullptr, batch, &sizes)) return s;
  output->rank = in[0]->rank;
  // Dimensions past the rank are set to 0 so that none is left over from an earlier shape.
  for (int32_t d = 0; d < KAVRO_MAX_RANK; ++d) output->shape[d] = d < output->rank ? in[0]->shape[d] : 0;
  output->shape[output->rank - 1] = sizes.n_output;
  return 0;
}

int32_t kavroTFLite_unidirectionalSequenceLSTMLayer(kavro_instance* instance,
                                                    const tflite::UnidirectionalSequenceLSTMOptions* options,
                                                    kavro_tensor* output,
                                                    kavro_tensor* const inputs[KAVRO_UNI_LSTM_INPUTS]) {
  kavro_tensor* const* in = inputs;
  const uni_options o = read_options(options);
  int32_t batch, time;
  batch_and_time(in[0], o.time_major, &batch, &time);
  direction_sizes sizes;
  if (int32_t s = check_direction(instance, in, kUni, in[0], nullptr, batch, &sizes)) return s;
  // Without a projection the step writes n_cell values into an output row of n_output; unequal
  // sizes would make it spill into neighbouring rows or leave gaps.
  if (!in[16] && sizes.n_cell != sizes.n_output) {
    kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_NO_PROJECTION, sizes.n_cell, sizes.n_output);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (in[0]->type == KAVRO_TYPE_INT8) return fail(instance, KAVRO_TEXT_LSTM_INT8);
  if (in[0]->type != KAVRO_TYPE_FLOAT32) return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  if (int32_t s = check_float(instance, in, KAVRO_UNI_LSTM_INPUTS, output, nullptr)) return s;
  if (kavroTFLite_getTensorLength(output) != static_cast<int64_t>(batch) * time * sizes.n_output)
    return bad_shape(instance, "output");
  int32_t gate, hidden, cell_gate;
  const uint64_t rows = uni_rows(in, &gate, &hidden, &cell_gate);
  if (int32_t s = scratch_too_small(instance, 4u * rows * static_cast<uint64_t>(sizes.n_cell))) return s;

  // Resetting follows the last check that can fail, so a rejected run leaves the states and their
  // marks untouched.
  reset_state(in[kUni.output_state], static_cast<int64_t>(batch) * sizes.n_output);
  reset_state(in[kUni.cell_state], static_cast<int64_t>(batch) * sizes.n_cell);
  float* base = reinterpret_cast<float*>(instance->shared_memory);
  // Turns a row number from uni_rows into a pointer, and -1 into null for a row the weights do not
  // use.
  auto row = [&](int32_t r) { return r < 0 ? nullptr : base + static_cast<int64_t>(r) * sizes.n_cell; };
  kavro_lstm_weights w;
  load_weights(in, kUni, sizes, o.activation, o.cell_clip, o.proj_clip, false, &w);
  sequence_run r{};
  r.w = &w;
  r.batch = batch;
  r.time = time;
  r.time_major = o.time_major;
  r.x = data_of(in[0]);
  r.y = static_cast<float*>(output->data);
  r.y_width = sizes.n_output;
  r.output_state = static_cast<float*>(in[kUni.output_state]->data);
  r.cell_state = static_cast<float*>(in[kUni.cell_state]->data);
  r.alt = row(0);
  r.scratch = {row(gate), row(hidden), row(cell_gate)};
  run_sequence(r);
  // Clearing the marks lets the next run continue from the states just saved.
  in[kUni.output_state]->state_reset = 0;
  in[kUni.cell_state]->state_reset = 0;
  return 0;
}

namespace {

// The inputs of the two directions: the backward direction reads the
// auxiliary input as its sequence when the forward auxiliary weights are
// absent, and uses auxiliary terms only when they are present.
struct bi_inputs {
  const kavro_tensor* fw_x;
  const kavro_tensor* bw_x;
  const kavro_tensor* aux;  // null: no auxiliary terms
};

int32_t bi_resolve_inputs(kavro_instance* instance, kavro_tensor* const* in, bi_inputs* r) {
  r->fw_x = in[0];
  r->bw_x = in[0];
  r->aux = nullptr;
  const kavro_tensor* aux = in[kAuxInput];
  if (!aux) return 0;
  // The auxiliary rows are addressed like the input's rows.
  if (aux->rank != 3 || aux->shape[0] != in[0]->shape[0] || aux->shape[1] != in[0]->shape[1])
    return bad_shape(instance, "auxiliary input");
  // in[41] is the forward direction's auxiliary weight for the forget gate, and it alone selects
  // the mode. If present, both directions read in[0] and aux is an extra term. If absent, the
  // backward direction reads aux as its sequence, so its n_input comes from aux.
  if (in[41]) r->aux = aux;
  else r->bw_x = aux;
  return 0;
}

int32_t bi_check(kavro_instance* instance, kavro_tensor* const* in, const bi_inputs& bi, int32_t batch,
                 direction_sizes* fw, direction_sizes* bw) {
  if (int32_t s = check_direction(instance, in, kForward, bi.fw_x, bi.aux, batch, fw)) return s;
  return check_direction(instance, in, kBackward, bi.bw_x, bi.aux, batch, bw);
}

}  // namespace

// Sets one or two output shapes from the input's first two dimensions. Merged, forward width 8 and
// backward width 6 give a single output of width 14, and bw_output is neither needed nor touched;
// otherwise each output gets its own direction's width.
int32_t kavroTFLite_bidirectionalSequenceLSTMLayerUpdateTensor(
    kavro_instance* instance, const tflite::BidirectionalSequenceLSTMOptions* options, kavro_tensor* fw_output,
    kavro_tensor* bw_output, kavro_tensor* const inputs[KAVRO_BI_LSTM_INPUTS]) {
  kavro_tensor* const* in = inputs;
  for (int32_t p : {35, 36, 37, 38})
    if (in[p]) in[p]->state_reset = 1;
  if (int32_t s = check_sequence_input(instance, in[0])) return s;
  const bi_options o = read_options(options);
  if (int32_t s = check_activation(instance, o.activation)) return s;
  if (!o.merge_outputs && !bw_output) {
    kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_MISSING, "backward output");
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  bi_inputs bi;
  if (int32_t s = bi_resolve_inputs(instance, in, &bi)) return s;
  int32_t batch, time;
  batch_and_time(in[0], o.time_major, &batch, &time);
  direction_sizes fw, bw;
  if (int32_t s = bi_check(instance, in, bi, batch, &fw, &bw)) return s;
  fw_output->rank = 3;
  for (int32_t d = 0; d < KAVRO_MAX_RANK; ++d) fw_output->shape[d] = d < 2 ? in[0]->shape[d] : 0;
  fw_output->shape[2] = o.merge_outputs ? fw.n_output + bw.n_output : fw.n_output;
  if (!o.merge_outputs) {
    bw_output->rank = 3;
    for (int32_t d = 0; d < KAVRO_MAX_RANK; ++d) bw_output->shape[d] = d < 2 ? in[0]->shape[d] : 0;
    bw_output->shape[2] = bw.n_output;
  }
  return 0;
}

// Runs forward and then backward, each with its own weights and states. Merged outputs go side by
// side into fw_output, and only the scratch memory is shared between the directions.
int32_t kavroTFLite_bidirectionalSequenceLSTMLayer(kavro_instance* instance,
                                                   const tflite::BidirectionalSequenceLSTMOptions* options,
                                                   kavro_tensor* fw_output, kavro_tensor* bw_output,
                                                   kavro_tensor* const inputs[KAVRO_BI_LSTM_INPUTS]) {
  kavro_tensor* const* in = inputs;
  const bi_options o = read_options(options);
  if (in[0]->type == KAVRO_TYPE_INT8) return fail(instance, KAVRO_TEXT_LSTM_INT8);
  if (in[0]->type != KAVRO_TYPE_FLOAT32) return fail(instance, KAVRO_TEXT_UNEXPECTED_DATATYPE);
  bi_inputs bi;
  if (int32_t s = bi_resolve_inputs(instance, in, &bi)) return s;
  int32_t batch, time;
  batch_and_time(in[0], o.time_major, &batch, &time);
  direction_sizes fw, bw;
  if (int32_t s = bi_check(instance, in, bi, batch, &fw, &bw)) return s;
  // Both directions are checked before either writes an output or a state.
  if (!in[16] && fw.n_cell != fw.n_output) {
    kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_NO_PROJECTION_FW, fw.n_cell, fw.n_output);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (!in[33] && bw.n_cell != bw.n_output) {
    kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_NO_PROJECTION_BW, bw.n_cell, bw.n_output);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  kavro_tensor* bw_out = o.merge_outputs ? fw_output : bw_output;
  if (!bw_out) {
    kavroTFLite_setError(instance, KAVRO_TEXT_LSTM_MISSING, "backward output");
    return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  }
  // When merging, the backward results land in fw_output, which is already being checked, so no
  // second output is passed.
  if (int32_t s = check_float(instance, in, KAVRO_BI_LSTM_INPUTS, fw_output, o.merge_outputs ? nullptr : bw_output))
    return s;
  const int64_t rows = static_cast<int64_t>(batch) * time;
  // A rank other than 3 yields -1, which fails the width tests below because n_output is at least
  // 1.
  const int32_t fw_width = fw_output->rank == 3 ? fw_output->shape[2] : -1;
  const int32_t bw_width = bw_out->rank == 3 ? bw_out->shape[2] : -1;
  const int32_t bw_column = o.merge_outputs ? fw.n_output : 0;
  // The width may exceed the forward outputs, as it does when merging, but the length must match
  // the full rows exactly, because run_sequence strides by this width.
  if (fw_width < fw.n_output || kavroTFLite_getTensorLength(fw_output) != rows * fw_width)
    return bad_shape(instance, "forward output");
  if (bw_width < bw_column + bw.n_output || kavroTFLite_getTensorLength(bw_out) != rows * bw_width)
    return bad_shape(instance, "backward output");
  const uint64_t n_cell = static_cast<uint64_t>(std::max(fw.n_cell, bw.n_cell));
  const bool projection = in[16] || in[33];
  if (int32_t s = scratch_too_small(instance, (projection ? 8u : 4u) * n_cell)) return s;

  float* alt = reinterpret_cast<float*>(instance->shared_memory);
  // Starts after a full alt row of the larger n_cell, so neither direction's alt row can run into
  // it. A direction without a projection ignores this pointer.
  float* hidden = projection ? alt + n_cell : nullptr;
  const direction_layout* layouts[2] = {&kForward, &kBackward};
  const direction_sizes* sizes[2] = {&fw, &bw};
  const kavro_tensor* xs[2] = {bi.fw_x, bi.bw_x};
  kavro_tensor* outs[2] = {fw_output, bw_out};
  const int32_t widths[2] = {fw_width, bw_width};
  const int32_t columns[2] = {0, bw_column};
  for (int32_t dir = 0; dir < 2; ++dir) {
    const direction_layout& d = *layouts[dir];
    kavro_tensor* h_state = in[d.output_state];
    kavro_tensor* c_state = in[d.cell_state];
    reset_state(h_state, static_cast<int64_t>(batch) * sizes[dir]->n_output);
    reset_state(c_state, static_cast<int64_t>(batch) * sizes[dir]->n_cell);
    kavro_lstm_weights w;
    load_weights(in, d, *sizes[dir], o.activation, o.cell_clip, o.proj_clip, bi.aux != nullptr, &w);
    sequence_run r{};
    r.w = &w;
    r.batch = batch;
    r.time = time;
    r.time_major = o.time_major;
    // Only the direction of travel through t changes; the backward pass uses the same step code
    // and the same row addressing.
    r.reverse = dir == 1;
    r.x = data_of(xs[dir]);
    r.aux = data_of(bi.aux);
    r.y = static_cast<float*>(outs[dir]->data);
    r.y_width = widths[dir];
    r.column = columns[dir];
    r.output_state = static_cast<float*>(h_state->data);
    r.cell_state = static_cast<float*>(c_state->data);
    r.alt = alt;
    // Neither bidirectional layout has layer-norm tensors, so the gate and cell-gate rows are
    // never used and can be null.
    r.scratch = {nullptr, hidden, nullptr};
    run_sequence(r);
    h_state->state_reset = 0;
    c_state->state_reset = 0;
  }
  return 0;
}
