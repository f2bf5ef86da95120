// The float32 sequence LSTMs against a double-precision model of the LSTM
// written here: CIFG, peepholes, projection with clipping, cell clipping,
// layer-norm gates, time-major layouts, the bidirectional operator with and
// without an auxiliary input and with merged outputs; the state carried
// across predictions and reset by a new allocation; and the refusal of
// shapes that do not agree.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "core/kavro_tflite_internal.h"
#include "model_builder.h"

namespace {

using cnn_test::randomFloats;
using tflite::TensorType;

// Operator codes in the numbering of the TensorFlow Lite schema, stored in builtin_code by
// uniModel and biModel.
constexpr int32_t kUniCode = 44;
constexpr int32_t kBiCode = 52;

// ---- weights of one direction ---------------------------------------------

struct Direction {
  // Weights are stored row by row, one row per cell. The gate index g means 0 input, 1 forget, 2
  // cell and 3 output. The three peepholes serve the input, forget and output gates, so peep[2]
  // belongs to gate 3.
  int32_t n_input = 0, n_aux = 0, n_cell = 0, n_output = 0;
  std::vector<float> wx[4], wh[4], wa[4], peep[3], bias[4], norm[4], proj, proj_bias;  // empty: absent
};

// The case tables fill these flags by position, so their order must not change: {false, true,
// true, false, true} means peephole, projection and layer norm. proj_bias has an effect only
// together with projection.
struct Shape {
  bool cifg = false, peephole = false, projection = false, proj_bias = false, layer_norm = false, aux = false;
};

// Fills just the parts that the flags ask for and leaves the others empty, which both goldenStep
// and the builder take as absent. Each array has its own seed, so no two share values: the bias of
// gate 2, for example, uses seed + 24.
Direction makeDirection(int32_t n_input, int32_t n_aux, int32_t n_cell, int32_t n_output, Shape s, uint32_t seed) {
  Direction d;
  d.n_input = n_input;
  d.n_aux = n_aux;
  d.n_cell = n_cell;
  d.n_output = n_output;
  for (int32_t g = 0; g < 4; ++g) {
    // With CIFG the input gate is derived from the forget gate, so gate 0 gets no weights and no
    // bias.
    if (s.cifg && g == 0) continue;
    d.wx[g] = randomFloats(static_cast<size_t>(n_cell * n_input), seed + 10 * g + 1, -0.6f, 0.6f);
    d.wh[g] = randomFloats(static_cast<size_t>(n_cell * n_output), seed + 10 * g + 2, -0.6f, 0.6f);
    if (s.aux) d.wa[g] = randomFloats(static_cast<size_t>(n_cell * n_aux), seed + 10 * g + 3, -0.6f, 0.6f);
    d.bias[g] = randomFloats(static_cast<size_t>(n_cell), seed + 10 * g + 4, -0.3f, 0.3f);
  }
  for (int32_t g = 0; g < 4; ++g) {
    // This loop does not skip gate 0 under CIFG, so the model then carries a norm vector for a
    // gate without weights. goldenStep does not use the result of that gate.
    if (s.layer_norm) d.norm[g] = randomFloats(static_cast<size_t>(n_cell), seed + 10 * g + 5, 0.5f, 1.5f);
  }
  if (s.peephole) {
    for (int32_t p = 0; p < 3; ++p) {
      // Peephole 0 feeds the input gate, which CIFG does not have.
      if (s.cifg && p == 0) continue;
      d.peep[p] = randomFloats(static_cast<size_t>(n_cell), seed + 50 + p, -0.5f, 0.5f);
    }
  }
  if (s.projection) {
    d.proj = randomFloats(static_cast<size_t>(n_output * n_cell), seed + 60, -0.7f, 0.7f);
    if (s.proj_bias) d.proj_bias = randomFloats(static_cast<size_t>(n_output), seed + 61, -0.2f, 0.2f);
  }
  return d;
}

// ---- the double-precision model ---------------------------------------------

double act(int32_t code, double v) {
  // uniModel and biModel cast the same codes to ActivationFunctionType, so each case here must be
  // the function that the enum names: 1 is ReLU, 2 clamps to [-1, 1], 3 is ReLU6 and 4 is tanh.
  switch (code) {
    case 1: return v > 0 ? v : 0;
    case 2: return v < -1 ? -1 : (v > 1 ? 1 : v);
    case 3: return v < 0 ? 0 : (v > 6 ? 6 : v);
    case 4: return tanh(v);
    default: return v;
  }
}

double sigm(double v) { return 1.0 / (1.0 + exp(-v)); }

// A limit of 0 or below means no clipping: 0.9 becomes 0.4 with limit 0.4 and stays 0.9 with limit
// 0.
double clipTo(double v, double limit) { return limit > 0 ? (v > limit ? limit : (v < -limit ? -limit : v)) : v; }

// The options shared by the reference and the built model. The case tables fill them by position,
// so {4, 0.4, 0.3} is tanh with a cell clip of 0.4 and a projection clip of 0.3.
struct Golden {
  int32_t activation = 4;
  double cell_clip = 0, proj_clip = 0;
};

// One step; h and c are the direction's state of one batch row.
void goldenStep(const Direction& d, const Golden& o, const float* x, const float* aux, std::vector<double>& h,
                std::vector<double>& c) {
  // The sums of all four gates are formed from the old h before anything is overwritten. h and c
  // are replaced near the end, so the order of the steps below matters.
  const int32_t n = d.n_cell;
  std::vector<double> z[4];
  for (int32_t g = 0; g < 4; ++g) {
    z[g].assign(static_cast<size_t>(n), 0.0);
    // A gate without input weights keeps its zeros. That is the input gate under CIFG.
    if (d.wx[g].empty()) continue;
    for (int32_t k = 0; k < n; ++k) {
      double s = 0;
      // The weight is widened first, so the product is formed in double and the reference does not
      // take on float rounding.
      for (int32_t j = 0; j < d.n_input; ++j) s += double(d.wx[g][k * d.n_input + j]) * x[j];
      for (int32_t j = 0; j < d.n_output; ++j) s += double(d.wh[g][k * d.n_output + j]) * h[j];
      if (aux && !d.wa[g].empty())
        for (int32_t j = 0; j < d.n_aux; ++j) s += double(d.wa[g][k * d.n_aux + j]) * aux[j];
      z[g][k] = s;
    }
  }
  // Turns the raw sum of a gate into the argument of its activation. It must run after the
  // peephole term has been added, because layer norm covers that term too, while the bias is added
  // after the normalization.
  auto finish = [&](int32_t g) {
    if (d.norm[g].empty()) {
      for (int32_t k = 0; k < n; ++k) z[g][k] += d.bias[g].empty() ? 0.0 : d.bias[g][k];
      return;
    }
    // Mean and variance are taken over the cells of this one batch row, and the variance divides
    // by n. The sums {1, 3} have mean 2 and variance 1 and become about {-1, 1} before the norm
    // weights scale them. The 1e-8 keeps the division finite when all sums are equal.
    double mean = 0, var = 0;
    for (double v : z[g]) mean += v;
    mean /= n;
    for (double v : z[g]) var += (v - mean) * (v - mean);
    var /= n;
    for (int32_t k = 0; k < n; ++k)
      z[g][k] = (z[g][k] - mean) / sqrt(var + 1e-8) * d.norm[g][k] + (d.bias[g].empty() ? 0.0 : d.bias[g][k]);
  };
  // The input and forget gates look at the cell state from before this step.
  for (int32_t k = 0; k < n; ++k) {
    if (!d.peep[0].empty()) z[0][k] += d.peep[0][k] * c[k];
    if (!d.peep[1].empty()) z[1][k] += d.peep[1][k] * c[k];
  }
  // Gate 3 is left out here because its peephole needs the new cell state, which depends on these
  // three gates.
  finish(0);
  finish(1);
  finish(2);
  std::vector<double> c_new(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    const double f = sigm(z[1][k]);
    // With CIFG the input gate is the complement of the forget gate: when f is 0.7, i is 0.3.
    const double i = d.wx[0].empty() ? 1.0 - f : sigm(z[0][k]);
    c_new[k] = clipTo(f * c[k] + i * act(o.activation, z[2][k]), o.cell_clip);
  }
  // The output gate looks at the new cell state, after clipping, unlike the other two peepholes.
  for (int32_t k = 0; k < n; ++k)
    if (!d.peep[2].empty()) z[3][k] += d.peep[2][k] * c_new[k];
  finish(3);
  std::vector<double> hidden(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) hidden[k] = act(o.activation, c_new[k]) * sigm(z[3][k]);
  // Without a projection the output is the hidden vector itself, so n_output must equal n_cell.
  // The refusal tests check that the engine insists on this.
  if (d.proj.empty()) {
    h = hidden;
  } else {
    for (int32_t m = 0; m < d.n_output; ++m) {
      // The bias is part of the sum before clipping, so the limit holds for the final output and
      // also for the h that the next step reads.
      double s = d.proj_bias.empty() ? 0.0 : d.proj_bias[m];
      for (int32_t k = 0; k < n; ++k) s += double(d.proj[m * n + k]) * hidden[k];
      h[m] = clipTo(s, o.proj_clip);
    }
  }
  // c is replaced last because the forget product and two of the peepholes above still needed the
  // old values.
  c = c_new;
}

// The state of one direction over all batch rows.
struct State {
  std::vector<std::vector<double>> h, c;
  // Sizes both states for the batch and sets them to zero. The tests call it wherever the engine
  // is expected to start over, that is, after each allocation.
  void reset(const Direction& d, int32_t batch) {
    h.assign(static_cast<size_t>(batch), std::vector<double>(static_cast<size_t>(d.n_output), 0.0));
    c.assign(static_cast<size_t>(batch), std::vector<double>(static_cast<size_t>(d.n_cell), 0.0));
  }
};

// Runs one direction over a sequence laid out [batch, time, width] (or
// [time, batch, width]); writes output rows of `out_width` at `column`.
void goldenSequence(const Direction& d, const Golden& o, State& st, int32_t batch, int32_t time, bool time_major,
                    bool reverse, const std::vector<float>& x, const std::vector<float>* aux, std::vector<double>& out,
                    int32_t out_width, int32_t column) {
  // Each batch row has its own state, so the rows can run one after the other. Within a row the
  // steps must follow in order, because each one reads the h and c that the last one left.
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t s = 0; s < time; ++s) {
      // The backward direction visits steps 2, 1, 0 of a sequence of 3, but its result goes to row
      // t. The backward outputs thus line up with the input steps and not with the order of the
      // computation.
      const int32_t t = reverse ? time - 1 - s : s;
      // For batch 2, time 3, b = 1 and t = 1 the row is 1 * 2 + 1 = 3 in the time-major layout and
      // 1 * 3 + 1 = 4 otherwise.
      const size_t row = time_major ? static_cast<size_t>(t * batch + b) : static_cast<size_t>(b * time + t);
      goldenStep(d, o, &x[row * d.n_input], aux ? &(*aux)[row * d.n_aux] : nullptr, st.h[b], st.c[b]);
      // out_width may exceed n_output, which lets two directions share a row. With 3 forward and 2
      // backward outputs the width is 5 and the backward direction writes from column 3.
      for (int32_t m = 0; m < d.n_output; ++m) out[row * out_width + column + m] = st.h[b][m];
    }
  }
}

// ---- building the models ------------------------------------------------------

struct Builder {
  TestModel m;
  // Returns the index of the new tensor, which is what operator and graph input lists refer to.
  int32_t add(TestTensor t) {
    m.tensors.push_back(std::move(t));
    return static_cast<int32_t>(m.tensors.size()) - 1;
  }
  int32_t weights(const std::vector<float>& v, std::vector<int32_t> shape, const char* name) {
    // An absent weight becomes -1, the mark for an optional input that is not there. The caller
    // still pushes it, so the positions after it do not shift.
    if (v.empty()) return -1;
    return add(cnn_test::constant(std::move(shape), TensorType::FLOAT32, v, name));
  }
  int32_t variable(std::vector<int32_t> shape, const char* name) {
    // No data is given, so this serves the graph inputs, the outputs and also the state tensors,
    // which the operator has to write.
    return add(testTensor(std::move(shape), TensorType::FLOAT32, name));
  }
  // The seventeen weight positions of a direction, in model order.
  void direction(const Direction& d, std::vector<int32_t>* in) {
    // In a unidirectional model, where x is input 0, the input weights are at 1 to 4, the
    // recurrent weights at 5 to 8, the peepholes at 9 to 11, the biases at 12 to 15 and the
    // projection with its bias at 16 and 17. The refusal tests edit inputs by these positions.
    const int32_t n = d.n_cell;
    for (int32_t g = 0; g < 4; ++g) in->push_back(weights(d.wx[g], {n, d.n_input}, "input weights"));
    for (int32_t g = 0; g < 4; ++g) in->push_back(weights(d.wh[g], {n, d.n_output}, "recurrent weights"));
    for (int32_t p = 0; p < 3; ++p) in->push_back(weights(d.peep[p], {n}, "peephole"));
    for (int32_t g = 0; g < 4; ++g) in->push_back(weights(d.bias[g], {n}, "bias"));
    in->push_back(weights(d.proj, {d.n_output, n}, "projection"));
    in->push_back(weights(d.proj_bias, {d.n_output}, "projection bias"));
  }
};

std::vector<int32_t> seqShape(int32_t batch, int32_t time, int32_t width, bool time_major) {
  return time_major ? std::vector<int32_t>{time, batch, width} : std::vector<int32_t>{batch, time, width};
}

// Appends to the seventeen weights the output state at position 18, the cell state at 19 and the
// four layer-norm vectors at 20 to 23, which makes 24 inputs in all. Absent vectors still take
// their place as -1.
TestModel uniModel(const Direction& d, const Golden& o, int32_t batch, int32_t time, bool time_major) {
  Builder b;
  const int32_t x = b.variable(seqShape(batch, time, d.n_input, time_major), "x");
  std::vector<int32_t> in = {x};
  b.direction(d, &in);
  in.push_back(b.variable({batch, d.n_output}, "output state"));
  in.push_back(b.variable({batch, d.n_cell}, "cell state"));
  for (int32_t g = 0; g < 4; ++g) in.push_back(b.weights(d.norm[g], {d.n_cell}, "layer norm"));
  const int32_t y = b.variable(seqShape(batch, time, d.n_output, time_major), "y");
  TestOperator op;
  op.builtin_code = kUniCode;
  op.inputs = in;
  op.outputs = {y};
  op.options_type = tflite::BuiltinOptions::UnidirectionalSequenceLSTMOptions;
  const auto activation = static_cast<tflite::ActivationFunctionType>(o.activation);
  const float cell_clip = static_cast<float>(o.cell_clip), proj_clip = static_cast<float>(o.proj_clip);
  // The options are captured by value, because buildTestModel needs them after this function has
  // returned.
  op.options = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return tflite::CreateUnidirectionalSequenceLSTMOptions(fbb, activation, cell_clip, proj_clip, time_major).Union();
  };
  b.m.operators.push_back(op);
  b.m.inputs = {x};
  b.m.outputs = {y};
  return b.m;
}

// ---- running them ---------------------------------------------------------------

struct Instance {
  // Owns the model bytes and the scratch memory next to the instance. The destructor body destroys
  // the instance before the members are freed, so both outlive it.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> scratch[4];  // host int, MID, ext and global buffers
  kavro_instance* inst = nullptr;
  ~Instance() {
    // inst is still null when create was not called, and no destroy is made then.
    if (inst) kavroTFLiteDestroy(inst);
  }
  // The bytes are kept in the member and not in a local, so they remain valid for as long as the
  // instance does.
  int32_t create(const TestModel& m, int32_t memory_mode, int32_t environment = 0, uint32_t flags = 0) {
    bytes = buildTestModel(m);
    return kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, environment,
                             memory_mode, flags);
  }
  // Host scratch buffers of `bytes` each: the shared scratch and planned
  // tensors then live in host memory.
  int32_t useHostScratch(size_t bytes_each) {
    // The buffers are filled with a non-zero pattern, so a result that relied on scratch memory
    // being zero would differ from the reference.
    for (std::vector<uint8_t>& b : scratch) b.assign(bytes_each, 0xa5);
    return kavroTFLiteSetScratchBufferEx(inst, scratch[0].data(), bytes_each, scratch[1].data(), bytes_each,
                                         scratch[2].data(), bytes_each, scratch[3].data(), bytes_each);
  }
  std::string text() const { return cnn_test::errorText(inst); }
  // Asks the engine for the pointer on every call and does not keep it, so a pointer from before a
  // reallocation or a resize is not used again.
  float* buffer(bool input, int32_t k) {
    int32_t index = -1;
    if (input) kavroTFLiteGetInputTensorIndex(inst, &index, k);
    else kavroTFLiteGetOutputTensorIndex(inst, &index, k);
    void* p = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &p, index);
    return static_cast<float*>(p);
  }
  // Copies all of v, so v must not be longer than the input tensor.
  void setInput(int32_t k, const std::vector<float>& v) { memcpy(buffer(true, k), v.data(), v.size() * sizeof(float)); }
  std::vector<float> output(int32_t k, size_t n) {
    const float* p = buffer(false, k);
    return std::vector<float>(p, p + n);
  }
};

// |ours - golden| within 1e-5 relative (with an absolute floor of 1e-6 for
// values near zero).
void expectClose(const std::vector<float>& ours, const std::vector<double>& golden, const std::string& what) {
  // ASSERT leaves just this function, so the caller goes on. It also keeps the loop from reading
  // past the shorter vector.
  ASSERT_EQ(ours.size(), golden.size()) << what;
  size_t bad = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    // The difference is taken in double. For a golden value of 0.5 the allowance is 1e-6 + 5e-6 =
    // 6e-6, and close to zero the absolute part alone decides.
    if (fabs(ours[i] - golden[i]) > 1e-6 + 1e-5 * fabs(golden[i])) {
      // Prints the first three mismatches; the total is checked after the loop.
      if (bad++ < 3) ADD_FAILURE() << what << " [" << i << "] " << ours[i] << " vs " << golden[i];
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

// The fields are filled by position in kUniCases: input, cell and output widths first, then batch
// and time.
struct UniCase {
  const char* name;
  Shape shape;
  int32_t n_input, n_cell, n_output, batch, time;
  bool time_major;
  Golden o;
};

// The cases without projection have equal cell and output counts, as they must.
// ResizedSequenceLength uses entry 2 and the mutation test entry 3 by index, so new cases belong
// at the end.
const UniCase kUniCases[] = {
    {"plain", {}, 3, 4, 4, 2, 3, false, {4, 0, 0}},
    {"cifg peephole time-major", {true, true}, 3, 5, 5, 3, 4, true, {4, 0, 0}},
    {"projection with clips", {false, false, true, true}, 4, 6, 3, 2, 5, false, {4, 0.4, 0.3}},
    {"layer norm, peephole, projection", {false, true, true, false, true}, 3, 5, 4, 2, 3, false, {4, 0, 0}},
    {"cifg layer norm relu", {true, false, false, false, true}, 2, 4, 4, 1, 6, true, {1, 0.8, 0}},
    {"cifg peephole projection clip relu6", {true, true, true, true}, 3, 4, 2, 3, 1, false, {3, 0.5, 0.25}},
};

// Each case runs on eight instances, four configurations with two environment values each, and all
// must match the same reference. Each instance makes four predictions, so an error in the carried
// state shows up from the second on.
TEST(SequenceLstm, UnidirectionalMatchesTheDoubleModelAcrossPredictionsAndReallocation) {
  for (const UniCase& c : kUniCases) {
    const Direction d = makeDirection(c.n_input, 0, c.n_cell, c.n_output, c.shape, 100);
    const TestModel m = uniModel(d, c.o, c.batch, c.time, c.time_major);
    const size_t n_in = static_cast<size_t>(c.batch * c.time * c.n_input);
    const size_t n_out = static_cast<size_t>(c.batch * c.time * c.n_output);
    // Memory modes 0 and 1, the latter also with the host reading and
    // writing the graph tensors in place.
    const uint32_t direct = KAVRO_TFLITE_FLAG_DIRECT_IO;
    const struct {
      int32_t mode;
      uint32_t flags;
      bool host_scratch;
    } configs[] = {{0, 0, false}, {1, 0, false}, {1, direct, false}, {1, 0, true}};
    for (const auto& cfg : configs) {
      const int32_t mode = cfg.mode;
      for (int32_t env : {0, 3}) {
        const std::string what = std::string(c.name) + " mode " + std::to_string(mode) + " flags " +
                                 std::to_string(cfg.flags) + (cfg.host_scratch ? " host scratch" : "") + " env " +
                                 std::to_string(env);
        Instance inst;
        ASSERT_EQ(inst.create(m, mode, env, cfg.flags), 0) << what;
        // The host buffers are set between create and allocate, since allocation is where memory
        // is planned.
        if (cfg.host_scratch) {
          ASSERT_EQ(inst.useHostScratch(1 << 16), 0) << what;
        }
        ASSERT_EQ(kavroTFLiteAllocateTensors(inst.inst), 0) << what << inst.text();
        State st;
        st.reset(d, c.batch);
        // Three predictions carry the state; a new allocation starts over.
        for (int32_t p = 0; p < 4; ++p) {
          // The fourth prediction follows a new allocation, so the reference is reset as well. If
          // the engine kept the old state, the outputs would no longer match.
          if (p == 3) {
            ASSERT_EQ(kavroTFLiteAllocateTensors(inst.inst), 0) << what;
            st.reset(d, c.batch);
          }
          // Each prediction has its own seed. With the same input each time, a stale input buffer
          // would go unnoticed.
          const std::vector<float> x = randomFloats(n_in, 7 + p);
          inst.setInput(0, x);
          ASSERT_EQ(kavroTFLitePredict(inst.inst), 0) << what << inst.text();
          std::vector<double> golden(n_out);
          goldenSequence(d, c.o, st, c.batch, c.time, c.time_major, false, x, nullptr, golden, c.n_output, 0);
          expectClose(inst.output(0, n_out), golden, what + " prediction " + std::to_string(p));
        }
      }
    }
  }
}

// A longer sequence after a resize: the output follows the new length and
// the state starts from zero; a larger batch than the state tensors hold is
// refused.
TEST(SequenceLstm, ResizedSequenceLength) {
  // Entry 2 has a projection with both clips and the batch-major layout, which is why false is
  // passed for time_major below.
  const UniCase& c = kUniCases[2];
  const Direction d = makeDirection(c.n_input, 0, c.n_cell, c.n_output, c.shape, 100);
  Instance inst;
  ASSERT_EQ(inst.create(uniModel(d, c.o, c.batch, c.time, false), 0), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(inst.inst), 0) << inst.text();
  // This first prediction leaves a non-zero state behind. Without it, the check that the state
  // starts from zero after the resize would prove nothing.
  inst.setInput(0, randomFloats(static_cast<size_t>(c.batch * c.time * c.n_input), 1));
  ASSERT_EQ(kavroTFLitePredict(inst.inst), 0) << inst.text();
  // The sequence grows from 5 to 9 steps, so the output has to grow with it.
  const int32_t time = c.time + 4;
  const int32_t shape[3] = {c.batch, time, c.n_input};
  ASSERT_EQ(kavroTFLiteResizeInputTensor(inst.inst, 0, shape, 3), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(inst.inst), 0) << inst.text();
  const std::vector<float> x = randomFloats(static_cast<size_t>(c.batch * time * c.n_input), 2);
  inst.setInput(0, x);
  ASSERT_EQ(kavroTFLitePredict(inst.inst), 0) << inst.text();
  // The reference starts from a fresh zero state and does not include the first prediction.
  State st;
  st.reset(d, c.batch);
  std::vector<double> golden(static_cast<size_t>(c.batch * time * c.n_output));
  goldenSequence(d, c.o, st, c.batch, time, false, false, x, nullptr, golden, c.n_output, 0);
  expectClose(inst.output(0, golden.size()), golden, "after resize");

  // The state tensors were built for a batch of 2 and this asks for 3. The resize itself succeeds,
  // and the disagreement is reported by the next allocation.
  const int32_t wide[3] = {c.batch + 1, time, c.n_input};
  ASSERT_EQ(kavroTFLiteResizeInputTensor(inst.inst, 0, wide, 3), 0);
  EXPECT_EQ(kavroTFLiteAllocateTensors(inst.inst), -4);
  EXPECT_NE(inst.text().find("output state shape does not agree"), std::string::npos) << inst.text();
}

// ---- bidirectional ------------------------------------------------------------

struct BiCase {
  // The cell and output counts are given per direction because the two may differ. Case 1 joins 3
  // forward and 2 backward outputs into rows of 5.
  const char* name;
  Shape fw_shape, bw_shape;
  int32_t n_input, n_aux, fw_cell, fw_output, bw_cell, bw_output, batch, time;
  bool time_major, merge;
  // 0: no auxiliary input; 1: auxiliary input with weights in both
  // directions; 2: auxiliary input without forward weights (it becomes the
  // backward direction's input).
  int32_t aux_mode;
  Golden o;
};

// Other tests pick these cases by index: 0 for the backward check and the scratch sizes, 2 for the
// refusals and 1 to 3 for the mutations. Changing their order would change what those tests cover.
const BiCase kBiCases[] = {
    {"separate outputs", {}, {}, 3, 0, 4, 4, 3, 3, 2, 3, false, false, 0, {4, 0, 0}},
    {"merged, time-major, projections, cifg forward",
     {true, true, true, true},
     {false, true, true, false},
     3, 0, 5, 3, 4, 2, 2, 4, true, true, 0, {4, 0.6, 0.4}},
    {"auxiliary weights", {false, false, false, false, false, true}, {true, false, false, false, false, true}, 2, 3,
     4, 4, 3, 3, 3, 3, false, false, 1, {4, 0, 0}},
    {"auxiliary input replaces the backward input", {}, {false, true}, 3, 2, 4, 4, 5, 5, 2, 5, false, true, 2,
     {1, 0, 0}},
};

// The weights of a case's two directions; an auxiliary input without
// forward weights is the backward sequence, so it sets that direction's
// input width.
void biDirections(const BiCase& c, Direction* fw, Direction* bw) {
  *fw = makeDirection(c.n_input, c.n_aux, c.fw_cell, c.fw_output, c.fw_shape, 300);
  *bw = makeDirection(c.aux_mode == 2 ? c.n_aux : c.n_input, c.n_aux, c.bw_cell, c.bw_output, c.bw_shape, 400);
}

// Input 0 is x, 1 to 17 are the forward weights, 18 to 34 the backward ones, 35 to 38 the states,
// 39 the auxiliary input and 40 to 47 its weights, forward first. The edits in the tests below
// rely on these positions.
TestModel biModel(const BiCase& c, const Direction& fw, const Direction& bw) {
  Builder b;
  const int32_t x = b.variable(seqShape(c.batch, c.time, c.n_input, c.time_major), "x");
  std::vector<int32_t> in = {x};
  b.direction(fw, &in);
  b.direction(bw, &in);
  in.push_back(b.variable({c.batch, fw.n_output}, "fw output state"));
  in.push_back(b.variable({c.batch, fw.n_cell}, "fw cell state"));
  in.push_back(b.variable({c.batch, bw.n_output}, "bw output state"));
  in.push_back(b.variable({c.batch, bw.n_cell}, "bw cell state"));
  // Without an auxiliary input its slot still holds -1, so the eight weight positions after it
  // stay where they are.
  int32_t aux = -1;
  if (c.aux_mode) aux = b.variable(seqShape(c.batch, c.time, c.n_aux, c.time_major), "aux");
  in.push_back(aux);
  for (const Direction* d : {&fw, &bw})
    for (int32_t g = 0; g < 4; ++g) in.push_back(b.weights(d->wa[g], {d->n_cell, d->n_aux}, "aux weights"));
  // With merged outputs a single tensor holds both directions side by side, and the second output
  // is left out.
  const int32_t fw_width = c.merge ? fw.n_output + bw.n_output : fw.n_output;
  const int32_t y_fw = b.variable(seqShape(c.batch, c.time, fw_width, c.time_major), "fw y");
  TestOperator op;
  op.builtin_code = kBiCode;
  op.inputs = in;
  op.outputs = {y_fw};
  if (!c.merge) op.outputs.push_back(b.variable(seqShape(c.batch, c.time, bw.n_output, c.time_major), "bw y"));
  op.options_type = tflite::BuiltinOptions::BidirectionalSequenceLSTMOptions;
  const auto activation = static_cast<tflite::ActivationFunctionType>(c.o.activation);
  const float cell_clip = static_cast<float>(c.o.cell_clip), proj_clip = static_cast<float>(c.o.proj_clip);
  const bool merge = c.merge, time_major = c.time_major;
  op.options = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return tflite::CreateBidirectionalSequenceLSTMOptions(fbb, activation, cell_clip, proj_clip, merge, time_major)
        .Union();
  };
  b.m.operators.push_back(op);
  b.m.inputs = {x};
  // The auxiliary sequence is the second graph input, which is why the test writes it as input 1.
  if (aux >= 0) b.m.inputs.push_back(aux);
  b.m.outputs = op.outputs;
  return b.m;
}

TEST(SequenceLstm, BidirectionalMatchesTheDoubleModel) {
  for (const BiCase& c : kBiCases) {
    Direction fw, bw;
    biDirections(c, &fw, &bw);
    const TestModel m = biModel(c, fw, bw);
    const size_t rows = static_cast<size_t>(c.batch * c.time);
    const int32_t fw_width = c.merge ? c.fw_output + c.bw_output : c.fw_output;
    for (int32_t mode : {0, 1}) {
      const std::string what = std::string(c.name) + " mode " + std::to_string(mode);
      Instance inst;
      ASSERT_EQ(inst.create(m, mode), 0) << what;
      ASSERT_EQ(kavroTFLiteAllocateTensors(inst.inst), 0) << what << inst.text();
      State fs, bs;
      // Each direction has its own state. Both are carried into the second prediction.
      fs.reset(fw, c.batch);
      bs.reset(bw, c.batch);
      for (int32_t p = 0; p < 2; ++p) {
        const std::vector<float> x = randomFloats(rows * c.n_input, 20 + p);
        const std::vector<float> aux = randomFloats(rows * c.n_aux, 30 + p);
        inst.setInput(0, x);
        if (c.aux_mode) inst.setInput(1, aux);
        ASSERT_EQ(kavroTFLitePredict(inst.inst), 0) << what << inst.text();
        std::vector<double> g_fw(rows * fw_width), g_bw(rows * c.bw_output);
        // In mode 1 the auxiliary values add a weighted term to the gates of both directions. In
        // mode 2 they are no extra term but the input sequence of the backward direction, chosen
        // below as bw_x.
        const std::vector<float>* aux_terms = c.aux_mode == 1 ? &aux : nullptr;
        goldenSequence(fw, c.o, fs, c.batch, c.time, c.time_major, false, x, aux_terms, g_fw, fw_width, 0);
        const std::vector<float>& bw_x = c.aux_mode == 2 ? aux : x;
        if (c.merge)
          goldenSequence(bw, c.o, bs, c.batch, c.time, c.time_major, true, bw_x, aux_terms, g_fw, fw_width,
                         c.fw_output);
        else
          goldenSequence(bw, c.o, bs, c.batch, c.time, c.time_major, true, bw_x, aux_terms, g_bw, c.bw_output, 0);
        // For merged outputs g_fw holds both directions, as the backward pass wrote into it from
        // column fw_output on. g_bw is then neither filled nor compared.
        expectClose(inst.output(0, rows * fw_width), g_fw, what + " forward " + std::to_string(p));
        if (!c.merge) expectClose(inst.output(1, rows * c.bw_output), g_bw, what + " backward " + std::to_string(p));
      }
    }
  }
}

// ---- refusals ---------------------------------------------------------------------

struct Attempt {
  int32_t status = 0;
  std::string text;
};

// Create, allocate and predict once; the first failing status and its text.
Attempt attempt(const TestModel& m, const std::function<void(Instance&)>& before_predict = nullptr) {
  Attempt a;
  // A failing create returns at once. Otherwise both memory modes run, each with a new instance,
  // and the status and text handed back are those of mode 1.
  for (int32_t mode : {0, 1}) {
    Instance inst;
    a.status = inst.create(m, mode);
    if (a.status) {
      const char* t = nullptr;
      kavroTFLiteGetCreateErrorDetail(&t);
      a.text = t ? t : "";
      return a;
    }
    a.status = kavroTFLiteAllocateTensors(inst.inst);
    // The hook runs once the tensors have memory and before the prediction, so it can fill
    // buffers. It is not called when allocation fails.
    if (a.status == 0 && before_predict) before_predict(inst);
    if (a.status == 0) a.status = kavroTFLitePredict(inst.inst);
    // The text is copied here because the instance is destroyed at the end of each round.
    a.text = inst.text();
  }
  return a;
}

TEST(SequenceLstm, UnidirectionalRefusesWhatDoesNotAgree) {
  // Three inputs, four cells, four outputs, and peepholes but no projection. The peepholes have to
  // be there because one case shortens the one at position 10.
  const Direction d = makeDirection(3, 0, 4, 4, {false, true}, 7);
  const Golden o;
  using Mutate = std::function<void(TestModel*)>;
  // Position p of the operator's inputs.
  auto tensorAt = [](TestModel* m, int32_t p) -> TestTensor& { return m->tensors[m->operators[0].inputs[p]]; };
  // Each case carries its own status, since the table mixes two: -4 for shapes that disagree and
  // tensors that are missing, -5 for ranks, types and settings that are not accepted.
  struct Case {
    const char* what;
    Mutate mutate;
    int32_t status;
    const char* text;
  } cases[] = {
      {"recurrent weights of another width",
       [&](TestModel* m) {
         // Position 6 holds the recurrent-to-forget weights. The data shrinks with the shape, to
         // 12 floats or 48 bytes, so the tensor agrees with itself and disagrees just with the
         // rest of the model.
         tensorAt(m, 6).shape = {4, 3};
         tensorAt(m, 6).data.resize(12 * 4);
       },
       -4, "recurrent-to-forget weights shape does not agree"},
      {"input weights of another input width",
       [&](TestModel* m) {
         tensorAt(m, 2).shape = {4, 2};
         tensorAt(m, 2).data.resize(8 * 4);
       },
       -4, "input-to-forget weights shape does not agree"},
      {"short bias",
       [&](TestModel* m) {
         // Position 14 is the third bias, that of the cell gate, shortened from four values to
         // three.
         tensorAt(m, 14).shape = {3};
         tensorAt(m, 14).data.resize(12);
       },
       -4, "cell gate bias shape"},
      {"short peephole",
       [&](TestModel* m) {
         tensorAt(m, 10).shape = {2};
         tensorAt(m, 10).data.resize(8);
       },
       -4, "cell-to-forget weights shape"},
      {"state smaller than the batch", [&](TestModel* m) { tensorAt(m, 19).shape = {1, 4}; }, -4,
       "cell state shape"},
      {"recurrent-to-output weights not a matrix",
       [&](TestModel* m) { tensorAt(m, 8).shape = {16}; }, -5, "Unexpected tensor dim."},
      {"missing forget weights", [&](TestModel* m) { m->operators[0].inputs[2] = -1; }, -4,
       "input 2 is absent, and the operator needs it"},
      {"missing recurrent-to-output weights", [&](TestModel* m) { m->operators[0].inputs[8] = -1; }, -4,
       "input 8 is absent, and the operator needs it"},
      {"too few inputs", [&](TestModel* m) { m->operators[0].inputs.resize(20); }, -4,
       "operator input or output tensor is missing"},
      {"sequence input of rank 2", [&](TestModel* m) { m->tensors[0].shape = {2, 9}; }, -5, "Unexpected tensor dim."},
      {"no projection, n_cell != n_output",
       [&](TestModel* m) {
         // Four cells, three outputs: recurrent weights [4, 3], state [2, 3].
         for (int32_t p = 5; p <= 8; ++p) {
           // An absent tensor has index -1 and must not be used to index the tensor list.
           if (m->operators[0].inputs[p] < 0) continue;
           tensorAt(m, p).shape = {4, 3};
           tensorAt(m, p).data.resize(12 * 4);
         }
         // The output state at position 18 is narrowed along with the recurrent weights, so that
         // both speak of three outputs and the clash with the four cells is what remains.
         tensorAt(m, 18).shape = {2, 3};
       },
       -5, "n_cell(4) and n_output(3) will be same value with no projection layer.\n"},
      {"int8 input", [&](TestModel* m) { m->tensors[0].type = TensorType::INT8; }, -5, "Int8 is not supported."},
      {"int8 weights",
       [&](TestModel* m) {
         // The 4 x 3 input-to-cell weights need 12 bytes as int8 in place of 48 as float, so the
         // data is cut to match the new type.
         tensorAt(m, 3).type = TensorType::INT8;
         tensorAt(m, 3).data.resize(12);
       },
       -5, "Unexpected DataType(float32 - weights and states)."},
      {"constant state",
       [&](TestModel* m) { tensorAt(m, 18).data = testBytes(std::vector<float>(8, 0.0f)); }, -5,
       "lstm state tensor must not be a constant"},
      {"SIGN_BIT activation",
       [&](TestModel* m) {
         // Replaces the options as a whole; the clip values and the layout are not passed and take
         // their defaults.
         m->operators[0].options = [](flatbuffers::FlatBufferBuilder& fbb) {
           return tflite::CreateUnidirectionalSequenceLSTMOptions(fbb, tflite::ActivationFunctionType::SIGN_BIT)
               .Union();
         };
       },
       -5, "SIGN_BIT is not supported"},
  };
  for (const Case& c : cases) {
    // Builds a fresh model for every case, with batch 2 and 3 steps, so the edits do not add up.
    TestModel m = uniModel(d, o, 2, 3, false);
    c.mutate(&m);
    const Attempt a = attempt(m);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.text;
    EXPECT_NE(a.text.find(c.text), std::string::npos) << c.what << ": " << a.text;
  }
}

TEST(SequenceLstm, BidirectionalBackwardCheckFailsBeforeAnythingIsWritten) {
  // Case 0 has separate outputs and no projection, with four forward cells and three backward
  // ones. The forward direction stays valid, so just the backward check can fail.
  BiCase c = kBiCases[0];
  const Direction fw = makeDirection(c.n_input, 0, c.fw_cell, c.fw_output, {}, 1);
  Direction bw = makeDirection(c.n_input, 0, c.bw_cell, c.bw_output, {}, 2);
  TestModel m = biModel(c, fw, bw);
  // Backward: three cells, two outputs and no projection.
  std::vector<int32_t>& in = m.operators[0].inputs;
  // Positions 22 to 25 are the backward recurrent weights. They become [3, 2], that is, 6 floats.
  for (int32_t p = 22; p <= 25; ++p) {
    m.tensors[in[p]].shape = {3, 2};
    m.tensors[in[p]].data.resize(6 * 4);
  }
  // The backward output state and the second output are narrowed to two as well, so the shapes
  // agree on two outputs and the missing projection is what gets refused.
  m.tensors[in[37]].shape = {2, 2};
  m.tensors[m.operators[0].outputs[1]].shape = {2, 3, 2};
  const size_t fw_n = static_cast<size_t>(c.batch * c.time * c.fw_output);
  bool sentinel_kept = false;
  const Attempt a = attempt(m, [&](Instance& inst) {
    float* y = inst.buffer(false, 0);
    for (size_t i = 0; i < fw_n; ++i) y[i] = 123.0f;
    // This shows that the hook was called, and so that allocation had succeeded and the refusal
    // came from the prediction.
    sentinel_kept = true;
  });
  EXPECT_EQ(a.status, -5);
  // The whole text is compared here and not a part of it, because it has to name the backward
  // direction as well as the operator.
  EXPECT_EQ(a.text, "n_cell(3) and n_output(2) will be same value with no projection layer. (backward) "
                    "(idx.0 operator.BIDIRECTIONAL_SEQUENCE_LSTM)");
  ASSERT_TRUE(sentinel_kept);
  // The forward output still holds what was there: the forward pass did not run.
  Instance inst;
  // attempt() has destroyed its own instances, so the output is inspected on a new one.
  ASSERT_EQ(inst.create(m, 0), 0);
  ASSERT_EQ(kavroTFLiteAllocateTensors(inst.inst), 0);
  float* y = inst.buffer(false, 0);
  // The forward output is tanh times a sigmoid and stays within -1 and 1, so a forward pass could
  // not leave 123 behind.
  for (size_t i = 0; i < fw_n; ++i) y[i] = 123.0f;
  EXPECT_EQ(kavroTFLitePredict(inst.inst), -5);
  for (size_t i = 0; i < fw_n; ++i) ASSERT_EQ(y[i], 123.0f) << i;
}

TEST(SequenceLstm, BidirectionalRefusesWhatDoesNotAgree) {
  struct Case {
    const char* what;
    std::function<void(TestModel*)> mutate;
    int32_t status;
    const char* text;
  } cases[] = {
      {"backward recurrent weights of another width",
       [](TestModel* m) {
         // Position 23 holds the backward recurrent-to-forget weights. They should have three
         // columns for the three backward outputs and get four.
         TestTensor& t = m->tensors[m->operators[0].inputs[23]];
         t.shape = {3, 4};
         t.data.resize(12 * 4);
       },
       -4, "recurrent-to-forget weights shape does not agree"},
      {"aux input of another batch",
       [](TestModel* m) { m->tensors[m->operators[0].inputs[39]].shape = {1, 3, 3}; }, -4, "auxiliary input shape"},
      {"aux weights of another width",
       [](TestModel* m) {
         // Position 45 is the second of the backward auxiliary weights, that of the forget gate.
         // It gets two columns while the auxiliary input is three wide.
         TestTensor& t = m->tensors[m->operators[0].inputs[45]];
         t.shape = {3, 2};
         t.data.resize(6 * 4);
       },
       -4, "auxiliary weights shape"},
      {"one output without merge_outputs", [](TestModel* m) { m->operators[0].outputs.resize(1); m->outputs.resize(1); },
       -4, "lstm required backward output is missing"},
      {"missing backward cell state", [](TestModel* m) { m->operators[0].inputs[38] = -1; }, -4,
       "input 38 is absent, and the operator needs it"},
  };
  // Case 2 has auxiliary weights in both directions and unmerged outputs. The edits at positions
  // 39 and 45 and the dropped second output need both.
  const BiCase& c = kBiCases[2];
  Direction fw, bw;
  biDirections(c, &fw, &bw);
  for (const Case& k : cases) {
    TestModel m = biModel(c, fw, bw);
    k.mutate(&m);
    const Attempt a = attempt(m);
    EXPECT_EQ(a.status, k.status) << k.what << ": " << a.text;
    EXPECT_NE(a.text.find(k.text), std::string::npos) << k.what << ": " << a.text;
  }
}

// The shared scratch the engine sizes from the LSTM rows, and no local data.
TEST(SequenceLstm, SharedScratchFollowsTheSizingRule) {
  struct Case {
    Shape shape;
    int32_t n_output;
    // All three cases have 20 cells, so one float vector takes 20 * 4 = 80 bytes. The next
    // multiple of 64 is 128 for 80 and 192 for 160, while 320 is already a multiple.
    int64_t bytes;
  } cases[] = {
      {{}, 20, 128},                                   // 80 rounded up to 64
      {{false, false, true}, 10, 192},                 // projection: 160
      {{false, false, true, false, true}, 10, 320},    // projection and four layer-norm vectors
  };
  for (const Case& c : cases) {
    const Direction d = makeDirection(3, 0, 20, c.n_output, c.shape, 5);
    Instance inst;
    ASSERT_EQ(inst.create(uniModel(d, Golden{}, 1, 2, false), 0), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst.inst), 0) << inst.text();
    // The size is read after allocation, and the prediction that follows shows that the operator
    // can work with it.
    EXPECT_EQ(inst.inst->shared_memory_size, c.bytes);
    ASSERT_EQ(kavroTFLitePredict(inst.inst), 0) << inst.text();
    // Checked after the prediction, so local data set up while running would be noticed too.
    EXPECT_EQ(inst.inst->local_data[0], nullptr);
  }
  // Bidirectional: the larger cell count of the two directions, twice that
  // with a projection in either direction.
  struct BiSize {
    // With 16 and 32 cells the larger count gives 32 * 4 = 128 bytes, and a projection doubles it
    // to 256. The mirrored sizes of the two directions are not added together.
    int32_t fw_cell, bw_cell;
    bool projection;
    int64_t bytes;
  } bi_cases[] = {{16, 16, false, 64}, {16, 16, true, 128}, {16, 32, false, 128}, {16, 32, true, 256}};
  for (const BiSize& c : bi_cases) {
    BiCase k = kBiCases[0];
    // The output count is set equal to the cell count, which a direction without projection
    // requires.
    k.fw_cell = k.fw_output = c.fw_cell;
    k.bw_cell = k.bw_output = c.bw_cell;
    // Only the backward direction gets the projection, which shows that one of the two is enough
    // to double the size.
    k.bw_shape.projection = c.projection;
    Direction fw, bw;
    biDirections(k, &fw, &bw);
    Instance inst;
    ASSERT_EQ(inst.create(biModel(k, fw, bw), 0), 0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst.inst), 0) << inst.text();
    EXPECT_EQ(inst.inst->shared_memory_size, c.bytes) << c.fw_cell << " " << c.bw_cell << " " << c.projection;
    ASSERT_EQ(kavroTFLitePredict(inst.inst), 0) << inst.text();
    EXPECT_EQ(inst.inst->local_data[0], nullptr);
  }
}

}  // namespace

namespace {

// Random byte changes to LSTM models of every optional part: every outcome
// is a status, never a crash or an access out of bounds (the sanitizer build
// checks the latter).
TEST(SequenceLstm, MutatedModelsFailCleanly) {
  // The models are built in memory, and together they cover layer norm, peepholes, projections,
  // CIFG, merged outputs and both uses of the auxiliary input.
  std::vector<std::vector<uint8_t>> models;
  {
    const UniCase& c = kUniCases[3];  // layer norm, peephole, projection
    models.push_back(buildTestModel(
        uniModel(makeDirection(c.n_input, 0, c.n_cell, c.n_output, c.shape, 9), c.o, c.batch, c.time, c.time_major)));
  }
  for (int32_t k : {1, 2, 3}) {
    Direction fw, bw;
    biDirections(kBiCases[k], &fw, &bw);
    models.push_back(buildTestModel(biModel(kBiCases[k], fw, bw)));
  }
  // With a fixed seed the same mutants are made in each run, so a failure can be repeated.
  std::mt19937 rng(44);
  int32_t predicted = 0;
  for (const std::vector<uint8_t>& original : models) {
    for (int32_t round = 0; round < 200; ++round) {
      std::vector<uint8_t> bytes = original;
      const int32_t flips = 1 + static_cast<int32_t>(rng() % 4);
      for (int32_t f = 0; f < flips; ++f) {
        const size_t at = rng() % bytes.size();
        // About half of the changes set a random byte and the others move the byte by -2 to 2,
        // which tends to turn a small size or index into a nearby one. The sum wraps: 0 moved by
        // -2 becomes 254.
        bytes[at] = (rng() & 1) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(bytes[at] + (rng() % 5) - 2);
      }
      kavro_instance* inst = nullptr;
      // Odd rounds use memory mode 1. A model that create refuses counts as handled, and there is
      // no instance to destroy.
      if (kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, round & 1, 0))
        continue;
      if (kavroTFLiteAllocateTensors(inst) == 0) {
        int32_t inputs = 0;
        kavroTFLiteGetNumberOfInputs(inst, &inputs);
        bool small = true;
        // Stops at the first input that is too large, since the prediction will then be skipped
        // anyway.
        for (int32_t k = 0; k < inputs && small; ++k) {
          int32_t index = -1, rank = 0, shape[6] = {};
          kavroTFLiteGetInputTensorIndex(inst, &index, k);
          kavroTFLiteGetTensorDimension(inst, &rank, index);
          kavroTFLiteGetTensorShape(inst, shape, index);
          int64_t n = 1;
          for (int32_t d = 0; d < rank; ++d) n *= shape[d];
          // The limit is 16384 elements per input. The product is kept in 64 bits, as mutated
          // dimensions may be far larger than the ones built.
          small = n <= (1 << 14);
        }
        // Inputs keep whatever the buffers hold: any float is a valid input.
        if (small) {
          // The second call runs on the state that the first one wrote, or on what a failed first
          // call left. Just the first counts as predicted.
          predicted += kavroTFLitePredict(inst) == 0;
          kavroTFLitePredict(inst);
        }
      }
      kavroTFLiteDestroy(inst);
    }
  }
  // Enough mutants still run for the run members to meet odd values.
  EXPECT_GT(predicted, 50);
}

}  // namespace
