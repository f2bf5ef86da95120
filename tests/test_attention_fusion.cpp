// Self-attention fusion: the thirteen operator patterns built as small int8
// models, which operators each one groups, the cases that must stay unfused
// (and still run), the errors of the fused group, and the fused operator's
// results against the same model run with fusion turned off.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cnn_op_runner.h"
#include "counting_hooks.h"
#include "core/kavro_tflite_internal.h"
#include "engine/engine.h"
#include "engine/transformer_params.h"
#include "kavro_tflite.h"
#include "model_builder.h"

namespace {

using Op = tflite::BuiltinOperator;
using tflite::TensorType;

// ---- building the patterns -------------------------------------------------------------

// A model under construction: tensors are added with the operator that writes
// them, so each builder below reads as the graph it makes.
struct Graph {
  TestModel m;

  int32_t tensor(TestTensor t) {
    m.tensors.push_back(std::move(t));
    return static_cast<int32_t>(m.tensors.size()) - 1;
  }
  const TestTensor& at(int32_t t) const { return m.tensors[static_cast<size_t>(t)]; }

  int32_t input8(std::vector<int32_t> shape, float scale, int64_t zp, const char* name) {
    const int32_t t = tensor(cnn_test::quantized(std::move(shape), scale, zp, name));
    m.inputs.push_back(t);
    return t;
  }
  int32_t floatInput(std::vector<int32_t> shape, const char* name) {
    const int32_t t = tensor(cnn_test::tensor(std::move(shape), TensorType::FLOAT32, name));
    m.inputs.push_back(t);
    return t;
  }
  int32_t floatConst(std::vector<int32_t> shape, const std::vector<float>& v, const char* name) {
    return tensor(cnn_test::constant<float>(std::move(shape), TensorType::FLOAT32, v, name));
  }
  int32_t int8Const(std::vector<int32_t> shape, const std::vector<int8_t>& v, float scale, int64_t zp,
                    const char* name) {
    TestTensor t = cnn_test::constant<int8_t>(std::move(shape), TensorType::INT8, v, name);
    t.quantized = true;
    t.scales = {scale};
    t.zero_points = {zp};
    return tensor(t);
  }
  int32_t shapeConst(const std::vector<int32_t>& v) {
    return tensor(cnn_test::constant<int32_t>({static_cast<int32_t>(v.size())}, TensorType::INT32, v, "shape"));
  }

  // A tensor of `like`'s type and quantization with another shape.
  int32_t like(int32_t src, std::vector<int32_t> shape, const char* name) {
    TestTensor t = at(src);
    t.shape = std::move(shape);
    t.data.clear();
    t.name = name;
    return tensor(t);
  }
  int32_t floatOut(std::vector<int32_t> shape, const char* name) {
    return tensor(cnn_test::tensor(std::move(shape), TensorType::FLOAT32, name));
  }
  int32_t int8Out(std::vector<int32_t> shape, float scale, int64_t zp, const char* name) {
    return tensor(cnn_test::quantized(std::move(shape), scale, zp, name));
  }

  TestOperator& op(Op code, std::vector<int32_t> in, int32_t out) {
    TestOperator o;
    o.builtin_code = static_cast<int32_t>(code);
    o.inputs = std::move(in);
    o.outputs = {out};
    m.operators.push_back(std::move(o));
    return m.operators.back();
  }

  int32_t dequantize(int32_t x) {
    const int32_t out = floatOut(at(x).shape, "dequantized");
    op(Op::DEQUANTIZE, {x}, out);
    return out;
  }
  int32_t quantize(int32_t x, float scale, int64_t zp) {
    const int32_t out = int8Out(at(x).shape, scale, zp, "result");
    op(Op::QUANTIZE, {x}, out);
    return out;
  }
  // x times a constant (or any second operand); int8 results take `q`.
  int32_t mul(int32_t x, int32_t c, const TestTensor* q = nullptr) {
    const int32_t out = q ? int8Out(at(x).shape, q->scales[0], q->zero_points[0], "scaled") : like(x, at(x).shape, "scaled");
    op(Op::MUL, {x, c}, out);
    return out;
  }
  int32_t reshape(int32_t x, std::vector<int32_t> shape) {
    const int32_t s = shapeConst(shape);
    const int32_t out = like(x, shape, "reshaped");
    op(Op::RESHAPE, {x, s}, out);
    return out;
  }
  int32_t transpose(int32_t x, std::vector<int32_t> perm) {
    std::vector<int32_t> shape(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) shape[i] = at(x).shape[static_cast<size_t>(perm[i])];
    const int32_t p = shapeConst(perm);
    const int32_t out = like(x, shape, "transposed");
    op(Op::TRANSPOSE, {x, p}, out);
    return out;
  }
  int32_t matmul(int32_t a, int32_t b, int32_t out, bool adj_x = false, bool adj_y = false) {
    TestOperator& o = op(Op::BATCH_MATMUL, {a, b}, out);
    o.options_type = tflite::BuiltinOptions::BatchMatMulOptions;
    o.options = [adj_x, adj_y](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreateBatchMatMulOptions(fbb, adj_x, adj_y).Union();
    };
    return out;
  }
  int32_t softmax(int32_t x, float beta) {
    const int32_t out = at(x).type == TensorType::INT8 ? int8Out(at(x).shape, 1.0f / 256.0f, -128, "probabilities")
                                                         : like(x, at(x).shape, "probabilities");
    TestOperator& o = op(Op::SOFTMAX, {x}, out);
    o.options_type = tflite::BuiltinOptions::SoftmaxOptions;
    o.options = [beta](flatbuffers::FlatBufferBuilder& fbb) { return tflite::CreateSoftmaxOptions(fbb, beta).Union(); };
    return out;
  }
  int32_t add(int32_t x, int32_t y) {
    const int32_t out = like(x, at(x).shape, "masked");
    op(Op::ADD, {x, y}, out);
    return out;
  }
};

// Shapes and scales shared by the patterns: a query of S_q = 8 rows, keys of
// S_k rows, head depth 8, two heads where the layout has them.
constexpr float kInScale = 0.05f;
constexpr float kOutScale = 0.02f;
constexpr float kScale1 = 0.35355339f;  // 1 / sqrt(8)

// What a test changes in a pattern. The default is the plain, fusable graph.
struct Knobs {
  int32_t sk = 6;                 // key rows (ids with rope use S_q)
  int32_t extra_reader = -1;      // operator whose output is read again after the group
  int32_t extra_at = 2;           // that operator's distance from the group's last member
  float beta = 1.0f;              // the group's SOFTMAX
  bool adj_y = false;             // on the scores product
  bool scale_input = false;       // the second scaling MUL multiplies by a graph input
  bool float16_scale = false;     // the second scaling MUL's constant is float16
  bool key_swapped = false;       // id 2: the key transposed by (0, 2, 1, 3) (a valid graph for S_k = D)
  int64_t key_zero_point = 0;     // ids 10 to 13: the key's zero point
  int32_t spacers = 0;            // unrelated operators between the query and the key branch
  bool decoy_mul = false;         // a second MUL of the dequantized query, ahead of the scaling MUL
  bool value_first = false;       // id 6: the value DEQUANTIZE comes before the query branch
  bool first_adj_x = false;       // ids 11 to 13: the first product (rope times query) transposes its rope
  bool first_scale_input = false;  // id 10: the first MUL multiplies by a graph input
  bool rank3_query = false;       // id 3: a query of rank 3, [1, S_q, H*D]
  bool flat = false;              // ids 7, 8: query and key of rank 2, [S, H*D]
  bool swap_scores = false;       // ids 1 to 9: the scores product reads the key first (needs S_k = S_q = D)
  bool swap_values = false;       // ids 1 to 9: the value product reads the probabilities second (same)
  // ids 10 to 13: the scores' scale. The fused operator rounds the score unit
  // to a power of two times the product's unit S = scale1 s(q) s(k) scale2;
  // this default is exactly 2^7 S, so both runs score on one grid.
  float score_scale = kScale1 * kInScale * kInScale * 128.0f;
  // ids 10 to 13: the scaled query's scale; by default s(q) scale1, so the
  // unfused chain scales the query without rounding.
  float query_scale = kScale1 * kInScale;
};

struct Built {
  TestModel model;
  int32_t id = 0;
};

// Unrelated operators on their own graph input (RELU chains), to push the
// key branch away from the query branch.
void addSpacers(Graph& g, int32_t count) {
  if (count == 0) return;
  int32_t x = g.floatInput({4}, "spacer");
  for (int32_t i = 0; i < count; ++i) {
    const int32_t y = g.floatOut({4}, "spacer_out");
    g.op(Op::RELU, {x}, y);
    x = y;
  }
  g.m.outputs.push_back(x);
}

// The second scaling constant: float32 1.0, float16 1.0, or a graph input.
int32_t secondScale(Graph& g, const Knobs& k) {
  if (k.scale_input) return g.floatInput({1}, "scale_in");
  if (k.float16_scale) {
    TestTensor t = cnn_test::constant<uint16_t>({1}, TensorType::FLOAT16, {0x3c00}, "scale16");
    return g.tensor(t);
  }
  return g.floatConst({1}, {1.0f}, "scale2");
}

// A float32 rotation-like matrix per batch: signed permutations, exact in the
// operator's int8 form (entries 0 and +-1).
std::vector<float> ropeValues(int32_t n) {
  std::vector<float> r(static_cast<size_t>(n) * n, 0.0f);
  for (int32_t j = 0; j < n; ++j) {
    const int32_t src = (j % 2 == 0) ? j + 1 : j - 1;
    r[static_cast<size_t>(j) * n + (src < n ? src : j)] = (j % 2 == 0) ? -1.0f : 1.0f;
  }
  return r;
}

// ids 1 to 9: DEQUANTIZE inputs, float middle, QUANTIZE at the end.
Built floatPattern(int32_t id, const Knobs& k) {
  Graph g;
  Built b;
  b.id = id;
  const bool rope = id >= 4 && id <= 6;
  const int32_t sq = 8, d = 8, h = (id == 9 || rope) ? 1 : 2;
  const int32_t sk = rope && id == 4 ? sq : k.sk;
  const int32_t heads = h;
  std::vector<int32_t> q_shape, k_shape;
  switch (id) {
    case 1: q_shape = {1, heads, sq, d}; k_shape = {1, heads, sk, d}; break;
    case 2: q_shape = {1, sq, heads, d}; k_shape = {1, sk, heads, d}; break;
    case 3: q_shape = {1, 2, 4, heads * d}; k_shape = {1, sk, heads, d}; break;
    case 7: case 8: q_shape = {1, sq, heads * d}; k_shape = {1, sk, heads * d}; break;
    case 9: q_shape = {1, 2, 4, d}; k_shape = {1, 2, sk / 2, d}; break;
    default: q_shape = {1, sq, d}; k_shape = id == 4 ? std::vector<int32_t>{1, sk, d} : std::vector<int32_t>{1, 1, sk, d};
  }
  if (id == 3 && k.rank3_query) q_shape = {1, sq, heads * d};
  if ((id == 7 || id == 8) && k.flat) {
    q_shape = {sq, heads * d};
    k_shape = {sk, heads * d};
  }
  const int32_t g_count = heads;
  const int32_t q8 = g.input8(q_shape, kInScale, 3, "query");
  const int32_t k8 = g.input8(k_shape, kInScale, k.key_zero_point ? k.key_zero_point : -2, "key");
  const int32_t v8 = g.input8({g_count, sk, d}, kInScale, 1, "value");
  const int32_t c1 = g.floatConst({1}, {kScale1}, "scale1");
  const int32_t c2 = secondScale(g, k);
  const int32_t rope_t = rope ? g.floatConst({1, sq, sq}, ropeValues(sq), "rope") : -1;
  int32_t vf = -1;
  auto value_dq = [&]() { vf = g.dequantize(v8); };
  if (id == 6 && k.value_first) value_dq();

  // Query segment.
  int32_t qf = g.dequantize(q8);
  // Read by nothing: only its position among the readers matters.
  if (k.decoy_mul) g.mul(qf, g.floatConst({1}, {2.0f}, "decoy_scale"));
  int32_t q3 = -1;  // [G, S_q, D]
  int32_t qs = -1;
  if (rope) {
    const int32_t qr = g.matmul(rope_t, qf, g.floatOut({1, sq, d}, "rotated"));
    qs = g.mul(qr, c1);
    q3 = g.reshape(qs, {1, sq, d});
  } else {
    qs = g.mul(qf, c1);
    if (id == 2) q3 = g.reshape(g.transpose(qs, {0, 2, 1, 3}), {g_count, sq, d});
    if (id == 3) q3 = g.reshape(g.transpose(g.reshape(qs, {1, sq, heads, d}), {0, 2, 1, 3}), {g_count, sq, d});
    if (id == 7 || id == 8)
      q3 = g.reshape(g.transpose(g.reshape(qs, {1, sq, heads, d}), {0, 2, 1, 3}), {g_count, sq, d});
  }
  addSpacers(g, k.spacers);

  // Key segment, up to the probabilities as [G, S_q, S_k].
  const int32_t kf = g.dequantize(k8);
  int32_t k3 = -1;  // [G, D, S_k]
  if (id == 4) {
    const int32_t kr = g.matmul(rope_t, kf, g.floatOut({1, sk, d}, "rotated_key"));
    const int32_t ks = g.mul(kr, c2);
    k3 = g.reshape(g.transpose(g.reshape(ks, {1, 1, sk, d}), {0, 1, 3, 2}), {1, d, sk});
  } else {
    const int32_t ks = g.mul(kf, c2);
    if (id == 1) k3 = g.transpose(ks, {0, 1, 3, 2});
    if (id == 2 || id == 3)
      k3 = k.key_swapped ? g.transpose(ks, {0, 2, 1, 3}) : g.transpose(ks, {0, 2, 3, 1});
    if (id == 5 || id == 6) k3 = g.reshape(g.transpose(ks, {0, 1, 3, 2}), {1, d, sk});
    if (id == 7) k3 = g.reshape(g.transpose(g.reshape(ks, {1, sk, heads, d}), {0, 2, 3, 1}), {g_count, d, sk});
    if (id == 8) k3 = g.reshape(g.transpose(g.reshape(ks, {1, sk, heads, d}), {0, 2, 3, 1}), {g_count, d, sk});
    if (id == 9) {
      k3 = g.reshape(g.transpose(g.reshape(ks, {1, 1, sk, d}), {0, 1, 3, 2}), {1, d, sk});
      q3 = g.reshape(qs, {1, sq, d});
    }
    if (id == 1) {
      q3 = g.reshape(qs, {g_count, sq, d});
      k3 = g.reshape(k3, {g_count, d, sk});
    }
    if (id == 2 || id == 3) k3 = g.reshape(k3, {g_count, d, sk});
  }
  const int32_t scores = k.swap_scores ? g.matmul(k3, q3, g.floatOut({g_count, sq, sk}, "scores"))
                                       : g.matmul(q3, k3, g.floatOut({g_count, sq, sk}, "scores"), false, k.adj_y);
  int32_t probs = -1;
  if (id == 5 || id == 6) {
    std::vector<float> mask(static_cast<size_t>(sq) * sk, 0.0f);
    for (int32_t r = 0; r < sq; ++r)
      for (int32_t c = r + 1; c < sk; ++c) mask[static_cast<size_t>(r) * sk + c] = -8.0f;
    const int32_t masked = g.add(scores, g.floatConst({sq, sk}, mask, "mask"));
    probs = g.softmax(masked, k.beta);
    if (id == 5) probs = g.reshape(probs, {g_count, sq, sk});
  } else if (id == 8) {
    std::vector<float> mask(static_cast<size_t>(sk), 0.0f);
    mask[static_cast<size_t>(sk) - 1] = -5.0f;
    const int32_t s4 = g.reshape(scores, {1, g_count, sq, sk});
    probs = g.reshape(g.softmax(g.add(s4, g.floatConst({sk}, mask, "mask")), k.beta), {g_count, sq, sk});
  } else if (id == 4) {
    probs = g.reshape(g.softmax(scores, k.beta), {g_count, sq, sk});
  } else {
    const int32_t s4 = g.reshape(scores, {1, g_count, sq, sk});
    probs = g.reshape(g.softmax(s4, k.beta), {g_count, sq, sk});
  }

  // Value segment.
  if (vf < 0) value_dq();
  const int32_t of = k.swap_values ? g.matmul(vf, probs, g.floatOut({g_count, sq, d}, "attended"))
                                   : g.matmul(probs, vf, g.floatOut({g_count, sq, d}, "attended"));
  const int32_t out = g.quantize(of, kOutScale, 0);
  g.m.outputs.insert(g.m.outputs.begin(), out);
  b.model = g.m;
  return b;
}

// ids 10 to 13: int8 throughout, the last member a BATCH_MATMUL.
Built int8Pattern(int32_t id, const Knobs& k) {
  Graph g;
  Built b;
  b.id = id;
  const int32_t sq = 8, d = 8;
  const bool rope = id >= 11;
  const int32_t sk = rope && id == 11 ? sq : k.sk;
  const int32_t heads = id == 10 ? 2 : 1;
  const std::vector<int32_t> q_shape = id == 10 ? std::vector<int32_t>{1, heads, sq, d} : std::vector<int32_t>{1, sq, d};
  const std::vector<int32_t> k_shape = id == 10   ? std::vector<int32_t>{1, heads, sk, d}
                                       : id == 11 ? std::vector<int32_t>{1, sk, d}
                                                  : std::vector<int32_t>{1, 1, sk, d};
  const int32_t q8 = g.input8(q_shape, kInScale, 0, "query");
  const int32_t k8 = g.input8(k_shape, kInScale, k.key_zero_point, "key");
  const int32_t v8 = g.input8({heads, sk, d}, kInScale, 0, "value");
  const int32_t c1 = k.first_scale_input ? g.input8({1}, kScale1 / 127.0f, 0, "scale_in")
                                         : g.int8Const({1}, {127}, kScale1 / 127.0f, 0, "scale1");
  const int32_t c2 = k.scale_input ? g.input8({1}, 1.0f / 127.0f, 0, "scale_in")
                                   : g.int8Const({1}, {127}, 1.0f / 127.0f, 0, "scale2");
  const TestTensor qs_q = cnn_test::quantized({1}, k.query_scale, 0, "q");
  const TestTensor ks_q = cnn_test::quantized({1}, kInScale, 0, "k");
  int32_t rope_t = -1;
  if (rope) {
    const std::vector<float> r = ropeValues(sq);
    std::vector<int8_t> codes(r.size());
    for (size_t i = 0; i < r.size(); ++i) codes[i] = static_cast<int8_t>(r[i] * 127.0f);
    rope_t = g.int8Const({1, sq, sq}, codes, 1.0f / 127.0f, 0, "rope");
  }
  int32_t q3 = -1, k3 = -1;
  if (id == 10) {
    const int32_t qs = g.mul(q8, c1, &qs_q);
    addSpacers(g, k.spacers);
    const int32_t ks = g.mul(k8, c2, &ks_q);
    const int32_t kt = g.transpose(ks, {0, 1, 3, 2});
    k3 = g.reshape(kt, {heads, d, sk});
    q3 = g.reshape(qs, {heads, sq, d});
  } else {
    const int32_t qr = g.matmul(rope_t, q8, g.int8Out({1, sq, d}, kInScale, 0, "rotated"), k.first_adj_x);
    const int32_t qs = g.mul(g.reshape(qr, {1, sq, d}), c1, &qs_q);
    q3 = qs;
    addSpacers(g, k.spacers);
    if (id == 11) {
      const int32_t kr = g.matmul(rope_t, k8, g.int8Out({1, sk, d}, kInScale, 0, "rotated_key"));
      const int32_t ks = g.mul(g.reshape(kr, {1, 1, sk, d}), c2, &ks_q);
      k3 = g.reshape(g.transpose(ks, {0, 1, 3, 2}), {1, d, sk});
    } else {
      const int32_t ks = g.mul(k8, c2, &ks_q);
      k3 = g.reshape(g.transpose(ks, {0, 1, 3, 2}), {1, d, sk});
    }
  }
  const float score_scale = k.score_scale;
  const int32_t scores = g.matmul(q3, k3, g.int8Out({heads, sq, sk}, score_scale, 0, "scores"), false, k.adj_y);
  int32_t probs = -1;
  if (id == 10) {
    probs = g.reshape(g.softmax(g.reshape(scores, {1, heads, sq, sk}), k.beta), {heads, sq, sk});
  } else if (id == 12) {
    std::vector<uint8_t> mask(static_cast<size_t>(sk), 1);
    mask[static_cast<size_t>(sk) - 2] = 0;
    TestTensor m = cnn_test::constant<uint8_t>({1, 1, 1, sk}, TensorType::BOOL, mask, "mask");
    const int32_t mask_t = g.tensor(m);
    const int32_t low = g.int8Const({1}, {-128}, score_scale, 0, "low");
    const int32_t selected = g.int8Out({1, 1, sq, sk}, score_scale, 0, "selected");
    g.op(Op::SELECT_V2, {mask_t, scores, low}, selected);
    probs = g.softmax(selected, k.beta);
  } else {
    probs = g.softmax(scores, k.beta);
  }
  const std::vector<int32_t> out_shape = id == 12 ? std::vector<int32_t>{1, 1, sq, d} : std::vector<int32_t>{heads, sq, d};
  const int32_t out = g.matmul(probs, v8, g.int8Out(out_shape, kOutScale, 0, "attended"));
  g.m.outputs.insert(g.m.outputs.begin(), out);
  b.model = g.m;
  return b;
}

// The pattern of `id` with the knobs applied. With `extra_reader` set, two
// RESHAPE copies follow the group: one of the group's result (now graph
// output 0) and one of the output of operator `extra_reader` (graph output
// 1), the latter `extra_at` operators after the group's last member.
Built pattern(int32_t id, const Knobs& k = {}) {
  Built b = id <= 9 ? floatPattern(id, k) : int8Pattern(id, k);
  if (k.extra_reader < 0) return b;
  TestModel& m = b.model;
  const int32_t result = m.outputs[0];
  const int32_t member_out = m.operators[static_cast<size_t>(k.extra_reader)].outputs[0];
  auto copy = [&](int32_t src, const char* name) {
    TestTensor t = m.tensors[static_cast<size_t>(src)];
    t.name = name;
    t.data.clear();
    m.tensors.push_back(t);
    const int32_t out = static_cast<int32_t>(m.tensors.size()) - 1;
    m.tensors.push_back(cnn_test::constant<int32_t>({static_cast<int32_t>(t.shape.size())}, TensorType::INT32,
                                                    t.shape, "shape"));
    TestOperator o;
    o.builtin_code = static_cast<int32_t>(Op::RESHAPE);
    o.inputs = {src, out + 1};
    o.outputs = {out};
    m.operators.push_back(o);
    return out;
  };
  int32_t result_copy = -1, member_copy = -1;
  if (k.extra_at == 1) {
    member_copy = copy(member_out, "member_copy");
    result_copy = copy(result, "result_copy");
  } else {
    result_copy = copy(result, "result_copy");
    member_copy = copy(member_out, "member_copy");
  }
  m.outputs[0] = result_copy;
  m.outputs.insert(m.outputs.begin() + 1, member_copy);
  return b;
}

// ---- running ---------------------------------------------------------------------------

// Graph inputs: int8 codes in [-40, 40] (a scale input gets 1.0).
std::vector<std::vector<uint8_t>> patternInputs(const TestModel& m, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> all;
  for (int32_t t : m.inputs) {
    const TestTensor& x = m.tensors[static_cast<size_t>(t)];
    const size_t n = cnn_test::count(x.shape);
    std::vector<uint8_t> bytes;
    if (x.type == TensorType::INT8) {
      bytes.resize(n);
      for (uint8_t& v : bytes) v = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int32_t>(rng() % 81) - 40));
      if (x.name == "scale_in") bytes.assign(n, 127);
    } else {
      std::vector<float> f(n);
      for (float& v : f) v = static_cast<float>(static_cast<int32_t>(rng() % 200) - 100) / 50.0f;
      if (x.name == "scale_in") f.assign(n, 1.0f);
      bytes = testBytes(f);
    }
    all.push_back(bytes);
  }
  return all;
}

struct Config {
  int32_t environment = 0;
  int32_t memory_mode = 1;
  uint32_t flags = 0;
  uint32_t features = 0xffffffffu;
  size_t int_scratch = 0, mid_scratch = 0, global_scratch = 0;
  bool resize_round_trip = false;
};

struct PatternRun {
  int32_t status = 0;
  std::string text;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<kavro_fuse_info> fuse;   // the records after allocation
  int32_t virtual_tensors = 0;
  std::string summary;
  int32_t resize_status = 0;
  std::string resize_text;
};

PatternRun runPattern(const TestModel& model, const std::vector<std::vector<uint8_t>>& inputs, const Config& c) {
  PatternRun r;
  const std::vector<uint8_t> bytes = buildTestModel(model);
  kavro_instance* inst = nullptr;
  r.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, c.environment,
                               c.memory_mode, c.flags);
  if (r.status) return r;
  // The host's int buffer is required with any other; 4096 bytes leave the
  // fused operator's tile budget at its floor.
  const size_t int_size = c.int_scratch ? c.int_scratch : 4096;
  std::vector<uint8_t> int_buf(int_size), mid_buf(c.mid_scratch), global_buf(c.global_scratch);
  if (c.int_scratch || c.mid_scratch || c.global_scratch)
    r.status = kavroTFLiteSetScratchBufferEx(inst, int_buf.data(), int_size,
                                             c.mid_scratch ? mid_buf.data() : nullptr, c.mid_scratch, nullptr, 0,
                                             c.global_scratch ? global_buf.data() : nullptr, c.global_scratch);
  if (c.features != 0xffffffffu) {
    uint32_t have = 0;
    kavroTFLiteGetCpuFeatures(inst, &have);
    kavroTFLiteSetCpuFeatures(inst, have & c.features);
  }
  kavroTFLiteSetProfileMode(inst, 1);
  if (r.status == 0 && c.resize_round_trip) {
    // A query of another length does not fit the pattern's constant shapes:
    // the allocation refuses it; the original shape then runs again.
    int32_t index = -1, rank = 0, shape[6] = {};
    kavroTFLiteGetInputTensorIndex(inst, &index, 0);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    if (r.status == 0) r.status = kavroTFLiteAllocateTensors(inst);
    int32_t other[6];
    memcpy(other, shape, sizeof other);
    other[rank - 2] += 1;
    kavroTFLiteResizeInputTensor(inst, 0, other, static_cast<uint32_t>(rank));
    r.resize_status = kavroTFLiteAllocateTensors(inst);
    r.resize_text = cnn_test::errorText(inst);
    kavroTFLiteResizeInputTensor(inst, 0, shape, static_cast<uint32_t>(rank));
  }
  if (r.status == 0) r.status = kavroTFLiteAllocateTensors(inst);
  r.fuse.assign(inst->fuse_info, inst->fuse_info + inst->operator_count);
  if (r.status == 0) {
    int32_t tensors = 0;
    kavroTFLiteGetTensorCount(inst, &tensors);
    for (int32_t t = 0; t < tensors; ++t) {
      int32_t flag = 0;
      kavroTFLiteGetTensorFlag(inst, &flag, t);
      r.virtual_tensors += flag ? 1 : 0;
    }
  }
  for (int32_t pass = 0; pass < 2 && r.status == 0; ++pass) {
    for (size_t i = 0; r.status == 0 && i < inputs.size(); ++i) {
      int32_t index = -1;
      kavroTFLiteGetInputTensorIndex(inst, &index, static_cast<int32_t>(i));
      void* buffer = nullptr;
      r.status = kavroTFLiteGetTensorBuffer(inst, &buffer, index);
      if (r.status == 0) memcpy(buffer, inputs[i].data(), inputs[i].size());
    }
    if (r.status == 0) r.status = kavroTFLitePredict(inst);
  }
  r.text = cnn_test::errorText(inst);
  if (r.status == 0) {
    int32_t outputs = 0;
    kavroTFLiteGetNumberOfOutputs(inst, &outputs);
    for (int32_t o = 0; o < outputs; ++o) {
      int32_t index = -1, rank = 0, shape[6] = {};
      int8_t type = 0;
      kavroTFLiteGetOutputTensorIndex(inst, &index, o);
      kavroTFLiteGetTensorDimension(inst, &rank, index);
      kavroTFLiteGetTensorShape(inst, shape, index);
      kavroTFLiteGetTensorType(inst, &type, index);
      size_t n = cnn_test::elementSize(type);
      for (int32_t d = 0; d < rank; ++d) n *= static_cast<size_t>(shape[d]);
      void* data = nullptr;
      kavroTFLiteGetTensorBuffer(inst, &data, index);
      r.outputs.emplace_back(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
    }
    uint64_t length = 0;
    kavroTFLiteGetSummaryLength(inst, &length);
    std::vector<char> text(length + 1, 0);
    kavroTFLiteGetSummary(inst, text.data(), text.size());
    r.summary = text.data();
  }
  kavroTFLiteDestroy(inst);
  return r;
}

// Largest difference in int8 codes between two int8 outputs.
int32_t codeDistance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 1000;
  int32_t worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int32_t d = abs(static_cast<int8_t>(a[i]) - static_cast<int8_t>(b[i]));
    worst = d > worst ? d : worst;
  }
  return worst;
}

// The group record of a run or a detection: the first operator's record
// whose attention id is set, or an empty one.
template <typename WithRecords>
kavro_fuse_info groupOf(const WithRecords& r) {
  for (const kavro_fuse_info& f : r.fuse) {
    if (f.attention) return f;
  }
  kavro_fuse_info none{};
  return none;
}

// Detection alone, replayed over the operators as the create pass runs it,
// on the tensors as the model gives them: independent of the fused
// operator's own create.
struct Detection {
  int32_t status = 0;
  std::string text;
  std::vector<kavro_fuse_info> fuse;
};

Detection detect(const TestModel& model, uint32_t flags = 0) {
  Detection d;
  const std::vector<uint8_t> bytes = buildTestModel(model);
  kavro_instance* inst = nullptr;
  d.status = kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, flags);
  if (d.status) {
    const char* text = nullptr;
    kavroTFLiteGetCreateErrorDetail(&text);
    d.text = text ? text : "";
    return d;
  }
  const tflite::Model* root = kavroTFLite_modelRoot(inst->model);
  const kavro_operator_vector* ops = kavroTFLite_modelSubgraph0(root)->operators();
  const kavro_operator_code_vector* codes = root->operator_codes();
  const int32_t n = inst->operator_count;
  for (int32_t k = 0; k < n; ++k) kavroTFLite_init_kavro_fuse_info(&inst->fuse_info[k]);
  kavro_fuse_info work;
  memset(&work, 0, sizeof work);
  kavroTFLite_init_kavro_fuse_info(&work);
  for (int32_t k = 0; k < n && d.status == 0; ++k) {
    const tflite::Operator* op = ops->Get(static_cast<uint32_t>(k));
    const int32_t code = kavroTFLite_operatorCodeAt(ops, codes, k);
    kavro_fuse_info* stored = &inst->fuse_info[k];
    if (!stored->layer_norm && !stored->attention) {
      d.status = kavroTFLite_fuseFlagCreate(&work, inst->tensors, inst, k, n, op, ops, op->inputs(), op->outputs(),
                                            codes, code);
      if (d.status) break;
      *stored = work;
      if (work.attention && work.count > 1)
        for (int32_t j = 1; j < work.count; ++j) inst->fuse_info[work.ops[j]] = work;
    }
    work = *stored;
    kavroTFLite_fuseFlagNextState(&work, inst, code, k);
  }
  d.text = cnn_test::errorText(inst);
  d.fuse.assign(inst->fuse_info, inst->fuse_info + n);
  kavroTFLiteDestroy(inst);
  return d;
}

// ---- detection of every id ----------------------------------------------------------------

const int32_t kLengths[14] = {0, 14, 15, 16, 16, 15, 14, 17, 18, 15, 10, 11, 10, 9};

int32_t codeOf(const TestModel& m, int32_t op) { return m.operators[static_cast<size_t>(op)].builtin_code; }

TEST(AttentionFusion, EveryPatternIsGroupedWithItsIdAndMembers) {
  for (int32_t id = 1; id <= 13; ++id) {
    const Built b = pattern(id);
    const Detection d = detect(b.model);
    ASSERT_EQ(d.status, 0) << "id " << id << " " << d.text;
    const kavro_fuse_info f = groupOf(d);
    EXPECT_EQ(f.attention, id);
    ASSERT_EQ(f.count, kLengths[id]) << "id " << id;
    // Members in position order carry the pattern's codes; the last one is
    // the QUANTIZE (ids 1 to 9) or the value product (ids 10 to 13), and it is
    // the operator that writes the graph's result.
    const int32_t last = f.ops[f.count - 1];
    EXPECT_EQ(codeOf(b.model, last), static_cast<int32_t>(id <= 9 ? Op::QUANTIZE : Op::BATCH_MATMUL)) << id;
    EXPECT_EQ(b.model.operators[static_cast<size_t>(last)].outputs[0], b.model.outputs[0]) << id;
    int32_t scores = -1, values = -1, softmax = -1, m1 = -1, m2 = -1;
    kavroTFLite_fuseSelfAttentionOperatorBatchMatmul1Idx(id, &scores);
    kavroTFLite_fuseSelfAttentionOperatorBatchMatmul2Idx(id, &values);
    kavroTFLite_fuseSelfAttentionOperatorSoftmaxIdx(id, &softmax);
    kavroTFLite_fuseSelfAttentionOperatorMulIdx(id, &m1, &m2);
    EXPECT_EQ(codeOf(b.model, f.ops[scores]), static_cast<int32_t>(Op::BATCH_MATMUL)) << id;
    EXPECT_EQ(codeOf(b.model, f.ops[values]), static_cast<int32_t>(Op::BATCH_MATMUL)) << id;
    EXPECT_EQ(codeOf(b.model, f.ops[m1]), static_cast<int32_t>(Op::MUL)) << id;
    EXPECT_EQ(codeOf(b.model, f.ops[m2]), static_cast<int32_t>(Op::MUL)) << id;
    if (softmax >= 0) {
      EXPECT_EQ(codeOf(b.model, f.ops[softmax]), static_cast<int32_t>(Op::SOFTMAX)) << id;
    }
    // Every operator of the model belongs to the group (no spacers here), and
    // each appears once.
    std::vector<int32_t> seen(b.model.operators.size(), 0);
    for (int32_t p = 0; p < f.count; ++p) {
      ASSERT_GE(f.ops[p], 0);
      ASSERT_LT(f.ops[p], static_cast<int32_t>(seen.size()));
      ++seen[static_cast<size_t>(f.ops[p])];
      EXPECT_EQ(f.keep_inputs[p], 0) << id;
    }
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "id " << id << " operator " << i;
    // Every member carries the same record.
    for (int32_t p = 0; p < f.count; ++p) {
      const kavro_fuse_info& g = d.fuse[static_cast<size_t>(f.ops[p])];
      EXPECT_EQ(g.attention, id);
      EXPECT_EQ(memcmp(g.ops, f.ops, sizeof f.ops), 0) << id;
    }
    // Flag 21 detects the same group and clears it.
    const Detection cleared = detect(b.model, KAVRO_TFLITE_FLAG_NO_FUSION);
    ASSERT_EQ(cleared.status, 0);
    for (const kavro_fuse_info& g : cleared.fuse) EXPECT_EQ(g.attention, 0) << id;
  }
}

TEST(AttentionFusion, PositionHelpers) {
  struct Row {
    int32_t id, b, c, m1, m2, scores, values, softmax;
  };
  const Row rows[] = {{1, 2, 11, 1, 3, 7, 12, -1},  {2, 4, 12, 1, 5, 8, 13, -1}, {3, 5, 13, 1, 6, 9, 14, -1},
                      {4, 4, 13, 2, 6, 10, 14, -1}, {5, 4, 12, 2, 5, 8, 13, -1}, {6, 4, 11, 2, 5, 8, 12, -1},
                      {7, 5, 14, 1, 6, 10, 15, -1}, {8, 5, 15, 1, 6, 10, 16, -1}, {9, 2, 12, 1, 3, 8, 13, -1},
                      {10, 1, 8, 0, 1, 5, 9, 7},    {11, 3, 10, 2, 5, 8, 10, 9},  {12, 3, 9, 2, 3, 6, 9, 8},
                      {13, 3, 8, 2, 3, 6, 8, 7}};
  for (const Row& r : rows) {
    int32_t a = -5, b = -5, c = -5, m1 = -5, m2 = -5, s = -5, v = -5, x = -5;
    kavroTFLite_fuseSelfAttentionOperatorInputIdx(r.id, &a, &b, &c);
    kavroTFLite_fuseSelfAttentionOperatorMulIdx(r.id, &m1, &m2);
    kavroTFLite_fuseSelfAttentionOperatorBatchMatmul1Idx(r.id, &s);
    kavroTFLite_fuseSelfAttentionOperatorBatchMatmul2Idx(r.id, &v);
    kavroTFLite_fuseSelfAttentionOperatorSoftmaxIdx(r.id, &x);
    EXPECT_EQ(std::vector<int32_t>({a, b, c, m1, m2, s, v, x}),
              std::vector<int32_t>({0, r.b, r.c, r.m1, r.m2, r.scores, r.values, r.softmax}))
        << r.id;
    EXPECT_EQ(kavroTFLite_fuseSelfAttentionPatternLength(r.id), kLengths[r.id]);
  }
  // Another id: the first three leave their outputs, the last two say -1.
  for (int32_t id : {0, 14, -3}) {
    int32_t a = 7, b = 7, c = 7, m1 = 7, m2 = 7, s = 7, v = 7, x = 7;
    kavroTFLite_fuseSelfAttentionOperatorInputIdx(id, &a, &b, &c);
    kavroTFLite_fuseSelfAttentionOperatorMulIdx(id, &m1, &m2);
    kavroTFLite_fuseSelfAttentionOperatorBatchMatmul1Idx(id, &s);
    kavroTFLite_fuseSelfAttentionOperatorBatchMatmul2Idx(id, &v);
    kavroTFLite_fuseSelfAttentionOperatorSoftmaxIdx(id, &x);
    EXPECT_EQ(std::vector<int32_t>({a, b, c, m1, m2, s, v, x}), std::vector<int32_t>({7, 7, 7, 7, 7, 7, -1, -1}));
    EXPECT_EQ(kavroTFLite_fuseSelfAttentionPatternLength(id), 0);
  }
}

// ---- cases that stay unfused, and the group's errors ----------------------------------------

struct NegativeCase {
  const char* what;
  int32_t id;
  Knobs knobs;
  int32_t fused_id;  // 0: not fused
};

Knobs with(std::function<void(Knobs&)> f) {
  Knobs k;
  f(k);
  return k;
}

// Operator indices in the id-1 model: 0 DEQUANTIZE (query), 1 MUL, ...,
// 9 SOFTMAX, 13 QUANTIZE (the last member).
const NegativeCase kNegativeCases[] = {
    {"query DEQUANTIZE read two after the group", 1, with([](Knobs& k) { k.extra_reader = 0; }), 0},
    {"scaling MUL read two after the group", 1, with([](Knobs& k) { k.extra_reader = 1; }), 0},
    {"SOFTMAX read two after the group", 1, with([](Knobs& k) { k.extra_reader = 9; }), 0},
    // Absorbed outputs are never written: a reader right after the group
    // would read nothing.
    {"query DEQUANTIZE read right after the group", 1,
     with([](Knobs& k) {
       k.extra_reader = 0;
       k.extra_at = 1;
     }),
     0},
    {"SOFTMAX of id 6 read right after the group", 6,
     with([](Knobs& k) {
       k.extra_reader = 10;
       k.extra_at = 1;
     }),
     0},
    {"lower-index MUL of the query taken first", 1, with([](Knobs& k) { k.decoy_mul = true; }), 0},
    {"key branch 23 operators after the query", 1, with([](Knobs& k) { k.spacers = 22; }), 1},
    {"key branch 24 operators after the query", 1, with([](Knobs& k) { k.spacers = 23; }), 0},
    {"SOFTMAX beta 0.5", 1, with([](Knobs& k) { k.beta = 0.5f; }), 0},
    {"scores product with adj_y", 1,
     with([](Knobs& k) {
       k.adj_y = true;
       k.sk = 8;
     }),
     0},
    {"key scaled by a graph input", 1, with([](Knobs& k) { k.scale_input = true; }), 0},
    {"id 2 key transposed by (0, 2, 1, 3)", 2,
     with([](Knobs& k) {
       k.key_swapped = true;
       k.sk = 8;
     }),
     0},
    {"id 10 key zero point 5", 10, with([](Knobs& k) { k.key_zero_point = 5; }), 0},
    {"id 10 query scaled by a graph input", 10, with([](Knobs& k) { k.first_scale_input = true; }), 0},
    {"id 11 first product with adj_x", 11, with([](Knobs& k) { k.first_adj_x = true; }), 0},
    {"id 13 first product with adj_x", 13, with([](Knobs& k) { k.first_adj_x = true; }), 0},
    {"id 12 key zero point 3", 12, with([](Knobs& k) { k.key_zero_point = 3; }), 0},
    // Groups the fused operator would refuse: they run unfused instead.
    {"id 3 with a rank-3 query", 3, with([](Knobs& k) { k.rank3_query = true; }), 0},
    {"id 7 with rank-2 query and key", 7, with([](Knobs& k) { k.flat = true; }), 0},
    // Mirrored products compute another function than the fused operator.
    {"id 1 scores product reading the key first", 1,
     with([](Knobs& k) {
       k.swap_scores = true;
       k.sk = 8;
     }),
     0},
    {"id 9 scores product reading the key first", 9,
     with([](Knobs& k) {
       k.swap_scores = true;
       k.sk = 8;
     }),
     0},
    {"id 1 value product reading the probabilities second", 1,
     with([](Knobs& k) {
       k.swap_values = true;
       k.sk = 8;
     }),
     0},
    {"id 6 value product reading the probabilities second", 6,
     with([](Knobs& k) {
       k.swap_values = true;
       k.sk = 8;
     }),
     0},
};

TEST(AttentionFusion, CasesOutsideThePatternsStayUnfusedAndRun) {
  for (const NegativeCase& c : kNegativeCases) {
    const Built b = pattern(c.id, c.knobs);
    const Detection d = detect(b.model);
    ASSERT_EQ(d.status, 0) << c.what << " " << d.text;
    EXPECT_EQ(groupOf(d).attention, c.fused_id) << c.what;
    if (c.fused_id != 0) continue;  // run with the fused operator below
    const std::vector<std::vector<uint8_t>> inputs = patternInputs(b.model, 11);
    for (int32_t mode : {0, 1}) {
      Config fused, plain;
      fused.memory_mode = plain.memory_mode = mode;
      plain.flags = KAVRO_TFLITE_FLAG_NO_FUSION;
      const PatternRun a = runPattern(b.model, inputs, fused);
      const PatternRun p = runPattern(b.model, inputs, plain);
      EXPECT_EQ(a.status, 0) << c.what << " " << a.text;
      EXPECT_EQ(p.status, 0) << c.what << " " << p.text;
      if (a.status != 0 || p.status != 0) continue;
      EXPECT_EQ(a.virtual_tensors, 0) << c.what;
      EXPECT_EQ(a.outputs, p.outputs) << c.what;
      EXPECT_EQ(a.summary.find("ATTENTION"), std::string::npos) << c.what;
    }
  }
}

// A scaling constant of a type the operator cannot read: the group is found
// (detection does not look at the type), then the create pass refuses it,
// naming the group's last member by its own operator.
TEST(AttentionFusion, Float16ScaleIsRefusedAtTheLastMember) {
  const Built b = pattern(1, with([](Knobs& k) { k.float16_scale = true; }));
  const Detection d = detect(b.model);
  ASSERT_EQ(d.status, 0);
  const kavro_fuse_info f = groupOf(d);
  ASSERT_EQ(f.attention, 1);
  for (int32_t mode : {0, 1}) {
    Config c;
    c.memory_mode = mode;
    const PatternRun r = runPattern(b.model, {}, c);
    EXPECT_EQ(r.status, KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(r.text, "Fused parameter must be float32 or int8. (idx." + std::to_string(f.ops[f.count - 1]) +
                          " operator.QUANTIZE)");
  }
}

// ---- the fused operator against the unfused graph ------------------------------------------

// Two id-6 blocks that read one value DEQUANTIZE (an int8 value made inside
// the graph): the first group keeps the DEQUANTIZE's input alive for the
// second, which absorbs the DEQUANTIZE.
TestModel sharedValueModel() {
  Graph g;
  const int32_t sq = 8, sk = 6, d = 8;
  const int32_t vin = g.floatInput({1, sk, d}, "value_in");
  const int32_t v8 = g.int8Out({1, sk, d}, kInScale, 1, "value");
  g.op(Op::QUANTIZE, {vin}, v8);
  const int32_t vf = g.dequantize(v8);
  const int32_t rope = g.floatConst({1, sq, sq}, ropeValues(sq), "rope");
  std::vector<float> mask(static_cast<size_t>(sq) * sk, 0.0f);
  mask[1] = -3.0f;
  const int32_t mask_t = g.floatConst({sq, sk}, mask, "mask");
  const int32_t c1 = g.floatConst({1}, {kScale1}, "scale1");
  const int32_t c2 = g.floatConst({1}, {1.0f}, "scale2");
  for (int32_t block = 0; block < 2; ++block) {
    const int32_t q8 = g.input8({1, sq, d}, kInScale, 3, "query");
    const int32_t k8 = g.input8({1, 1, sk, d}, kInScale, -2, "key");
    const int32_t qs = g.mul(g.matmul(rope, g.dequantize(q8), g.floatOut({1, sq, d}, "rotated")), c1);
    const int32_t q3 = g.reshape(qs, {1, sq, d});
    const int32_t k3 = g.reshape(g.transpose(g.mul(g.dequantize(k8), c2), {0, 1, 3, 2}), {1, d, sk});
    const int32_t scores = g.matmul(q3, k3, g.floatOut({1, sq, sk}, "scores"));
    const int32_t probs = g.softmax(g.add(scores, mask_t), 1.0f);
    g.m.outputs.push_back(g.quantize(g.matmul(probs, vf, g.floatOut({1, sq, d}, "attended")), kOutScale, 0));
  }
  return g.m;
}

struct PositiveCase {
  const char* what;
  TestModel model;
  int32_t id;
  int32_t groups;
  int32_t kept;  // members computed as their own operator (keep marks)
  // Codes the fused result may differ from the unfused graph's: two, or four
  // where the unfused int8 chain itself rounds more coarsely.
  int32_t tolerance() const { return std::string(what) == "coarse scales" ? 4 : 2; }
};

std::vector<PositiveCase> positiveCases() {
  std::vector<PositiveCase> cases;
  for (int32_t id = 1; id <= 13; ++id) cases.push_back({"plain", pattern(id).model, id, 1, 0});
  cases.push_back({"value DEQUANTIZE first", pattern(6, with([](Knobs& k) { k.value_first = true; })).model, 6, 1, 0});
  cases.push_back({"query DEQUANTIZE read two after the group",
                   pattern(6, with([](Knobs& k) { k.extra_reader = 0; })).model, 6, 1, 1});
  cases.push_back({"query DEQUANTIZE read right after the group",
                   pattern(6, with([](Knobs& k) {
                             k.extra_reader = 0;
                             k.extra_at = 1;
                           })).model,
                   6, 1, 1});
  cases.push_back({"two groups share the value", sharedValueModel(), 6, 2, 1});
  // Scales a converter would pick: the unfused chain rounds the scaled query
  // and the scores to grids the fused operator does not use.
  for (int32_t id = 10; id <= 13; ++id) {
    cases.push_back({"coarse scales", pattern(id, with([](Knobs& k) {
                                                k.query_scale = 0.01f;
                                                k.score_scale = 0.08f;
                                              })).model,
                     id, 1, 0});
  }
  return cases;
}

// Absorbed members show as virtual tensors in memory mode 1: every member's
// output but the last one's and those of kept members.
int32_t expectedViews(const PositiveCase& c) { return c.groups * (kLengths[c.id] - 1) - c.kept; }

// With KAVRO_ATTENTION_DUMP naming a directory, each case's model, inputs
// and fused outputs (environment 0, memory mode 1) are written there for the
// reference comparison (tests/reference/attention_reference.py).
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

void dumpForReference(const PositiveCase& c, const std::vector<std::vector<uint8_t>>& inputs) {
  const char* dir = getenv("KAVRO_ATTENTION_DUMP");
  if (!dir) return;
  static int32_t serial = 0;
  std::string what = c.what;
  for (char& ch : what) ch = ch == ' ' ? '_' : ch;
  const std::string stem = std::string(dir) + "/" + std::to_string(serial++) + "_id" + std::to_string(c.id) + "_" + what;
  writeFile(stem + ".tflite", buildTestModel(c.model));
  for (size_t i = 0; i < inputs.size(); ++i) writeFile(stem + ".input" + std::to_string(i), inputs[i]);
  const PatternRun a = runPattern(c.model, inputs, Config{});
  for (size_t o = 0; o < a.outputs.size(); ++o) writeFile(stem + ".fused" + std::to_string(o), a.outputs[o]);
}

TEST(AttentionFusion, FusedOperatorMatchesTheUnfusedGraph) {
  for (const PositiveCase& c : positiveCases()) {
    const std::vector<std::vector<uint8_t>> inputs = patternInputs(c.model, 5);
    int32_t worst = 0;
    for (int32_t env : {0, 3}) {
      for (int32_t mode : {0, 1}) {
        Config fused, plain;
        fused.environment = plain.environment = env;
        fused.memory_mode = plain.memory_mode = mode;
        plain.flags = KAVRO_TFLITE_FLAG_NO_FUSION;
        const PatternRun a = runPattern(c.model, inputs, fused);
        const PatternRun p = runPattern(c.model, inputs, plain);
        ASSERT_EQ(a.status, 0) << "id " << c.id << " " << c.what << ": " << a.text;
        ASSERT_EQ(p.status, 0) << "id " << c.id << " " << c.what << ": " << p.text;
        EXPECT_EQ(groupOf(a).attention, c.id) << c.what;
        EXPECT_NE(a.summary.find("ATTENTION"), std::string::npos) << c.what;
        EXPECT_EQ(p.summary.find("ATTENTION"), std::string::npos) << c.what;
        if (mode == 1) {
          EXPECT_EQ(a.virtual_tensors, expectedViews(c)) << "id " << c.id << " " << c.what;
        }
        ASSERT_EQ(a.outputs.size(), p.outputs.size());
        for (size_t o = 0; o < a.outputs.size(); ++o) {
          // The copy of a kept member's float output is computed by the
          // member itself: the same bytes.
          if (c.kept && c.groups == 1 && o == 1) {
            EXPECT_EQ(a.outputs[o], p.outputs[o]) << c.what;
            continue;
          }
          const int32_t dist = codeDistance(a.outputs[o], p.outputs[o]);
          worst = dist > worst ? dist : worst;
          EXPECT_LE(dist, c.tolerance()) << "id " << c.id << " " << c.what << " env " << env << " mode " << mode
                             << " output " << o;
        }
      }
    }
    printf("[ attention ] id %d (%s): fused vs unfused within %d codes\n", c.id, c.what, worst);
    dumpForReference(c, inputs);
  }
}

// Host scratch buffers, direct I/O, a refused resize and every kernel build
// the CPU runs: each gives the fused group the bytes of the default run (a
// host int buffer raises the tile budget, so its tiles may differ: one code).
TEST(AttentionFusion, FusedResultInEveryConfiguration) {
  const uint32_t kBuilds[] = {
      0u,
      KAVRO_TFLITE_CPU_FEATURE_SSE2,
      KAVRO_TFLITE_CPU_FEATURE_SSE2 | KAVRO_TFLITE_CPU_FEATURE_SSE42,
      KAVRO_TFLITE_CPU_FEATURE_SSE2 | KAVRO_TFLITE_CPU_FEATURE_SSE42 | KAVRO_TFLITE_CPU_FEATURE_AVX,
      KAVRO_TFLITE_CPU_FEATURE_SSE2 | KAVRO_TFLITE_CPU_FEATURE_SSE42 | KAVRO_TFLITE_CPU_FEATURE_AVX |
          KAVRO_TFLITE_CPU_FEATURE_AVX2,
      KAVRO_TFLITE_CPU_FEATURE_SSE2 | KAVRO_TFLITE_CPU_FEATURE_SSE42 | KAVRO_TFLITE_CPU_FEATURE_AVX |
          KAVRO_TFLITE_CPU_FEATURE_AVX2 | KAVRO_TFLITE_CPU_FEATURE_VNNI,
      0xffffffffu,
  };
  for (const PositiveCase& c : positiveCases()) {
    const std::vector<std::vector<uint8_t>> inputs = patternInputs(c.model, 9);
    const PatternRun base = runPattern(c.model, inputs, Config{});
    ASSERT_EQ(base.status, 0) << "id " << c.id << " " << c.what << ": " << base.text;
    std::vector<Config> configs;
    for (int32_t env : {0, 3}) {
      Config k;
      k.environment = env;
      k.mid_scratch = 256 * 1024;
      configs.push_back(k);
      k.mid_scratch = 0;
      k.global_scratch = 256 * 1024;
      configs.push_back(k);
      k.global_scratch = 0;
      k.flags = KAVRO_TFLITE_FLAG_DIRECT_IO;
      configs.push_back(k);
      k.flags = 0;
      k.resize_round_trip = true;
      configs.push_back(k);
    }
    for (uint32_t features : kBuilds) {
      Config k;
      k.features = features;
      configs.push_back(k);
    }
    for (const Config& k : configs) {
      const PatternRun r = runPattern(c.model, inputs, k);
      ASSERT_EQ(r.status, 0) << "id " << c.id << " " << c.what << ": " << r.text;
      if (k.resize_round_trip) {
        EXPECT_NE(r.resize_status, 0) << c.what;
        EXPECT_FALSE(r.resize_text.empty()) << c.what;
      }
      EXPECT_EQ(r.outputs, base.outputs) << "id " << c.id << " " << c.what << " env " << k.environment
                                         << " features " << k.features;
    }
    Config big;
    big.int_scratch = 1000000;
    const PatternRun r = runPattern(c.model, inputs, big);
    ASSERT_EQ(r.status, 0) << r.text;
    for (size_t o = 0; o < r.outputs.size(); ++o) EXPECT_LE(codeDistance(r.outputs[o], base.outputs[o]), 1) << c.what;
  }
}

// Id 6 takes the value from the producer of the product that follows the
// SOFTMAX, wherever it lies; a DEQUANTIZE member still read after the group
// is kept (computed as its own operator, its input kept alive).
TEST(AttentionFusion, SharedValueAndKeepMarks) {
  {
    const Detection d = detect(pattern(6, with([](Knobs& k) { k.value_first = true; })).model);
    ASSERT_EQ(d.status, 0) << d.text;
    const kavro_fuse_info f = d.fuse[1];
    ASSERT_EQ(f.attention, 6);
    EXPECT_EQ(f.ops[0], 1);
    EXPECT_EQ(f.ops[11], 0);  // the value DEQUANTIZE, before the group's first operator
    EXPECT_EQ(d.fuse[0].attention, 6);
  }
  {
    const Detection d = detect(pattern(6, with([](Knobs& k) { k.extra_reader = 0; })).model);
    ASSERT_EQ(d.status, 0) << d.text;
    const kavro_fuse_info f = groupOf(d);
    ASSERT_EQ(f.attention, 6);
    for (int32_t p = 0; p < f.count; ++p) EXPECT_EQ(f.keep_inputs[p], p == 0 ? 1 : 0) << p;
  }
  {
    const Detection d = detect(sharedValueModel());
    ASSERT_EQ(d.status, 0) << d.text;
    // Operators 0 and 1 make and dequantize the value; block A starts at 2.
    const kavro_fuse_info a = d.fuse[2];
    ASSERT_EQ(a.attention, 6);
    const kavro_fuse_info b = d.fuse[static_cast<size_t>(a.ops[a.count - 1] + 1)];
    ASSERT_EQ(b.attention, 6);
    EXPECT_EQ(a.ops[11], 1);
    EXPECT_EQ(b.ops[11], 1);
    EXPECT_EQ(a.keep_inputs[11], 1);
    EXPECT_EQ(b.keep_inputs[11], 0);
    // The later group's record is the one the shared DEQUANTIZE carries.
    EXPECT_EQ(memcmp(d.fuse[1].ops, b.ops, sizeof b.ops), 0);
  }
}

// ---- untrusted models -------------------------------------------------------------------

// Every operator of every pattern with its vectors cut short, its options
// dropped or an operand exchanged for a tensor of another rank or type: the
// detector and the rows read nothing that is not there (the sanitizer builds
// check the reads) and a refused model gets a status and a text.
TEST(AttentionFusion, MutatedPatternsAreReadSafely) {
  for (int32_t id = 1; id <= 13; ++id) {
    const TestModel base = pattern(id).model;
    const std::vector<std::vector<uint8_t>> inputs = patternInputs(base, 3);
    for (size_t i = 0; i < base.operators.size(); ++i) {
      for (int32_t mutation = 0; mutation < 5; ++mutation) {
        TestModel m = base;
        TestOperator& o = m.operators[i];
        if (mutation == 0) o.inputs.resize(1);
        if (mutation == 1) o.inputs.clear();
        if (mutation == 2) o.outputs.clear();
        if (mutation == 3) o.options_type = tflite::BuiltinOptions::NONE;
        if (mutation == 4 && !o.inputs.empty()) o.inputs.back() = m.inputs[0];  // the query in place of an operand
        const Detection d = detect(m);
        if (d.status != 0) {
          EXPECT_FALSE(d.text.empty()) << id << " " << i << " " << mutation;
        }
        const kavro_fuse_info f = groupOf(d);
        for (int32_t p = 0; p < f.count && f.attention; ++p) {
          EXPECT_GE(f.ops[p], 0);
          EXPECT_LT(f.ops[p], static_cast<int32_t>(m.operators.size()));
        }
        const PatternRun r = runPattern(m, inputs, Config{});
        if (r.status != 0 && r.status != KAVRO_TFLITE_STATUS_INVALID_MODEL) {
          EXPECT_FALSE(r.text.empty()) << id << " " << i << " " << mutation << " status " << r.status;
        }
      }
    }
    // Ranks the operator cannot take: the key and value products' second
    // operands of rank 2 leave the graph unfused.
    const kavro_fuse_info f = groupOf(detect(base));
    int32_t positions[2] = {-1, -1};
    kavroTFLite_fuseSelfAttentionOperatorBatchMatmul1Idx(id, &positions[0]);
    kavroTFLite_fuseSelfAttentionOperatorBatchMatmul2Idx(id, &positions[1]);
    for (int32_t position : positions) {
      TestModel m = base;
      const TestOperator& product = m.operators[static_cast<size_t>(f.ops[position])];
      TestTensor& t = m.tensors[static_cast<size_t>(product.inputs[1])];
      ASSERT_EQ(t.shape.size(), 3u);
      t.shape = {t.shape[0] * t.shape[1], t.shape[2]};
      const Detection d = detect(m);
      ASSERT_EQ(d.status, 0) << d.text;
      EXPECT_EQ(groupOf(d).attention, 0) << "id " << id << " position " << position;
    }
  }
}

// The depth lookup of a group record read straight from the instance: each
// product member must have two inputs, the second of rank 3.
TEST(AttentionFusion, DepthLookupRefusesWhatItCannotRead) {
  const TestModel m = pattern(13).model;
  const std::vector<uint8_t> bytes = buildTestModel(m);
  kavro_instance* inst = nullptr;
  ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
  const tflite::Model* root = kavroTFLite_modelRoot(inst->model);
  const Detection d = detect(m);
  kavro_fuse_info f = groupOf(d);
  ASSERT_EQ(f.attention, 13);
  const int32_t k = f.ops[f.count - 1];
  inst->fuse_info[k] = f;
  int32_t d1 = -1, d2 = -1;
  ASSERT_EQ(kavroTFLite_fusedSelfAttentionDepthParamGet(inst, &d1, &d2, root, k, inst->tensors), 0);
  EXPECT_EQ(d1, 8);
  EXPECT_EQ(d2, 8);
  struct Case {
    int32_t position;   // member replaced
    int32_t operator_;  // by this operator (a one-input RESHAPE or a product of other ranks)
    const char* text;
  };
  // Position 1 is a RESHAPE (two inputs, the second of rank 1), position 7 the
  // SOFTMAX (one input).
  const Case cases[] = {{6, 7, "Operator must be batch matmul."},
                        {6, 1, "QK must be 3 dim."},
                        {8, 7, "Operator must be batch matmul."},
                        {8, 1, "V must be 3 dim."}};
  for (const Case& c : cases) {
    kavro_fuse_info g = f;
    g.ops[c.position] = f.ops[c.operator_];
    inst->fuse_info[k] = g;
    EXPECT_EQ(kavroTFLite_fusedSelfAttentionDepthParamGet(inst, &d1, &d2, root, k, inst->tensors),
              KAVRO_TFLITE_STATUS_INVALID_MODEL);
    EXPECT_EQ(cnn_test::errorText(inst), c.text);
  }
  // A record of no id, or of a count that hides the product, reads nothing.
  kavro_fuse_info g = f;
  g.attention = 0;
  inst->fuse_info[k] = g;
  EXPECT_EQ(kavroTFLite_fusedSelfAttentionDepthParamGet(inst, &d1, &d2, root, k, inst->tensors),
            KAVRO_TFLITE_STATUS_INVALID_MODEL);
  g = f;
  g.count = 3;
  inst->fuse_info[k] = g;
  EXPECT_EQ(kavroTFLite_fusedSelfAttentionDepthParamGet(inst, &d1, &d2, root, k, inst->tensors),
            KAVRO_TFLITE_STATUS_INVALID_MODEL);
  inst->fuse_info[k] = f;
  kavroTFLiteDestroy(inst);
}

// An operator that the key's DEQUANTIZE and the query's MUL both feed is a
// reader of two members, so it enters the candidates twice; the id-1 pattern
// then takes it at both of its RESHAPE positions. Such a group cannot run:
// the create pass stops, also when fusion is turned off (detection still
// runs). Only detection is replayed: the graph's shapes are declared, not
// inferred (the RESHAPE's shape operand is not even an int32 tensor).
TEST(AttentionFusion, OneOperatorAtTwoPositionsFailsTheCreatePass) {
  Graph g;
  const int32_t q8 = g.input8({1, 2, 8, 8}, kInScale, 3, "query");
  const int32_t k8 = g.input8({1, 2, 6, 8}, kInScale, -2, "key");
  const int32_t v8 = g.input8({2, 6, 8}, kInScale, 1, "value");
  const int32_t c1 = g.floatConst({1}, {kScale1}, "scale1");
  const int32_t c2 = g.floatConst({1}, {1.0f}, "scale2");
  const int32_t qs = g.mul(g.dequantize(q8), c1);                   // 0, 1
  const int32_t kf = g.dequantize(k8);                              // 2
  const int32_t q3 = g.floatOut({2, 8, 8}, "both");
  g.op(Op::RESHAPE, {qs, kf}, q3);                                  // 3: reads two members
  const int32_t kt = g.floatOut({2, 8, 6}, "key_t");
  g.op(Op::TRANSPOSE, {g.mul(kf, c2), g.shapeConst({0, 1, 3, 2})}, kt);  // 4, 5
  const int32_t scores = g.matmul(q3, kt, g.floatOut({2, 8, 6}, "scores"));  // 6
  const int32_t probs = g.reshape(g.softmax(g.reshape(scores, {1, 2, 8, 6}), 1.0f), {2, 8, 6});  // 7, 8, 9
  const int32_t out = g.quantize(g.matmul(probs, g.dequantize(v8), g.floatOut({2, 8, 8}, "o")), kOutScale, 0);
  g.m.outputs = {out};
  for (uint32_t flags : {0u, static_cast<uint32_t>(KAVRO_TFLITE_FLAG_NO_FUSION)}) {
    const Detection d = detect(g.m, flags);
    EXPECT_EQ(d.status, KAVRO_TFLITE_STATUS_OTHER_ERROR) << flags;
    EXPECT_EQ(d.text, "invalid attention fused id") << flags;
  }
}

// A second allocation destroys the group's local data through the fused
// operator's destroy member before creating it again: every block the hooks
// handed out comes back.
TEST(AttentionFusion, ReallocationFreesTheGroup) {
  for (int32_t id : {1, 6, 10, 12}) {
    const std::vector<uint8_t> bytes = buildTestModel(pattern(id).model);
    CountingHooks hooks;
    kavro_instance* inst = nullptr;
    ASSERT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), CountingHooks::Malloc, CountingHooks::Memcpy,
                                CountingHooks::Free, &hooks, 0, 1, 0),
              0);
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << cnn_test::errorText(inst);
    const size_t after_first = hooks.live.size();
    ASSERT_EQ(kavroTFLiteAllocateTensors(inst), 0) << cnn_test::errorText(inst);
    EXPECT_EQ(hooks.live.size(), after_first) << id;
    ASSERT_EQ(kavroTFLitePredict(inst), 0);
    kavroTFLiteDestroy(inst);
    EXPECT_TRUE(hooks.live.empty()) << id;
    EXPECT_EQ(hooks.foreign_frees, 0) << id;
  }
}

}  // namespace

// A DEQUANTIZE that id 6 keeps for a reader after the group runs as its own
// operator: the summary shows it as a DEQUANTIZE and the fused operator at
// the group's last member only.
TEST(AttentionFusion, KeptMemberIsShownAsItsOwnOperator) {
  const Built b = pattern(6, with([](Knobs& k) { k.extra_reader = 0; }));
  const PatternRun r = runPattern(b.model, patternInputs(b.model, 5), Config{});
  ASSERT_EQ(r.status, 0) << r.text;
  const kavro_fuse_info f = groupOf(r);
  ASSERT_EQ(f.attention, 6);
  ASSERT_EQ(f.keep_inputs[0], 1);
  // Layer and trace rows start with "index , type".
  std::set<std::string> rows;
  std::istringstream lines(r.summary);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" , ATTENTION") != std::string::npos || line.rfind(std::to_string(f.ops[0]) + " , ", 0) == 0)
      rows.insert(line.substr(0, line.find(" , ", line.find(" , ") + 3)));
  }
  const std::string last = std::to_string(f.ops[f.count - 1]);
  EXPECT_EQ(rows.count(std::to_string(f.ops[0]) + " , DEQUANTIZE"), 1u) << r.summary;
  EXPECT_EQ(rows.count(last + " , ATTENTION"), 1u) << r.summary;
  size_t attention_rows = 0;
  for (const std::string& row : rows) attention_rows += row.find("ATTENTION") != std::string::npos ? 1 : 0;
  EXPECT_EQ(attention_rows, 1u) << r.summary;
}

namespace {

// An instance of a fused model with a host int scratch of `int_size` bytes
// (the fused operator's tile budget when it exceeds the floor).
struct ScratchInstance {
  std::vector<uint8_t> bytes, int_buffer;
  kavro_instance* inst = nullptr;
  ScratchInstance(const std::vector<uint8_t>& model, size_t int_size) : bytes(model), int_buffer(int_size) {
    EXPECT_EQ(kavroTFLiteCreate(&inst, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr, 0, 1, 0), 0);
    EXPECT_EQ(kavroTFLiteSetScratchBufferEx(inst, int_buffer.data(), int_buffer.size(), nullptr, 0, nullptr, 0,
                                            nullptr, 0),
              0);
  }
  ~ScratchInstance() { kavroTFLiteDestroy(inst); }
  std::vector<uint8_t> context() {
    uint64_t size = 0;
    EXPECT_EQ(kavroTFLiteGetContextSize(inst, &size), 0);
    std::vector<uint8_t> block(size);
    EXPECT_EQ(kavroTFLiteGetContext(inst, block.data(), block.size()), 0);
    return block;
  }
  std::vector<uint8_t> predict(const std::vector<std::vector<uint8_t>>& inputs) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      int32_t index = -1;
      kavroTFLiteGetInputTensorIndex(inst, &index, static_cast<int32_t>(i));
      void* buffer = nullptr;
      EXPECT_EQ(kavroTFLiteGetTensorBuffer(inst, &buffer, index), 0);
      memcpy(buffer, inputs[i].data(), inputs[i].size());
    }
    EXPECT_EQ(kavroTFLitePredict(inst), 0) << cnn_test::errorText(inst);
    int32_t index = -1, rank = 0, shape[6] = {};
    kavroTFLiteGetOutputTensorIndex(inst, &index, 0);
    kavroTFLiteGetTensorDimension(inst, &rank, index);
    kavroTFLiteGetTensorShape(inst, shape, index);
    size_t n = 1;
    for (int32_t d = 0; d < rank; ++d) n *= static_cast<size_t>(shape[d]);
    void* data = nullptr;
    kavroTFLiteGetTensorBuffer(inst, &data, index);
    return std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
  }
};

}  // namespace

// The tiles chosen under a large host int scratch travel in the context
// block: a second instance with the same scratch takes them without a search
// and computes the same bytes; one whose scratch no longer holds them is
// refused instead of searching again.
TEST(AttentionFusion, RestoredTilesAreReusedOrRefused) {
  // 20000 key rows: the cheapest tiles (all 8 query rows, every key column)
  // need about 0.7 MB, more than the floor budget.
  const Built b = pattern(1, with([](Knobs& k) { k.sk = 20000; }));
  const std::vector<uint8_t> model = buildTestModel(b.model);
  const std::vector<std::vector<uint8_t>> inputs = patternInputs(b.model, 3);
  ScratchInstance first(model, 1 << 20);
  ASSERT_EQ(kavroTFLiteAllocateTensors(first.inst), 0) << cnn_test::errorText(first.inst);
  ASSERT_EQ(first.inst->fuse_info[b.model.operators.size() - 1].attention, 1);  // fused
  const std::vector<uint8_t> expected = first.predict(inputs);
  const std::vector<uint8_t> block = first.context();

  ScratchInstance same(model, 1 << 20);
  ASSERT_EQ(kavroTFLiteRestoreContext(same.inst, block.data(), block.size()), 0) << cnn_test::errorText(same.inst);
  ASSERT_EQ(kavroTFLiteAllocateTensors(same.inst), 0) << cnn_test::errorText(same.inst);
  EXPECT_EQ(same.predict(inputs), expected);

  ScratchInstance smaller(model, 4096);
  ASSERT_EQ(kavroTFLiteRestoreContext(smaller.inst, block.data(), block.size()), 0)
      << cnn_test::errorText(smaller.inst);
  EXPECT_EQ(kavroTFLiteAllocateTensors(smaller.inst), KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT);
  EXPECT_NE(cnn_test::errorText(smaller.inst).find("L2 required for flash attention."), std::string::npos)
      << cnn_test::errorText(smaller.inst);

  // Without a restored block the small scratch searches smaller tiles, and
  // the result stays within one code.
  ScratchInstance fresh(model, 4096);
  ASSERT_EQ(kavroTFLiteAllocateTensors(fresh.inst), 0) << cnn_test::errorText(fresh.inst);
  EXPECT_LE(codeDistance(fresh.predict(inputs), expected), 1);
}
