// Fusion detection in the create pass: exp/sqrt chains, SiLU, pow chains and
// CONV_2D run as FULLY_CONNECTED, the record's carry-over from one operator
// to the next, and which operators allocate outputs.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "core/kavro_tflite_internal.h"
#include "engine/engine.h"
#include "model_builder.h"

namespace {

using tflite::BuiltinOperator;
using tflite::TensorType;

// TestOperator's builtin_code, the codes read back by codeAt and the allocation rules work on
// plain int32 values, so the enum is cast here before it is stored or compared.
int32_t op_code(BuiltinOperator op) { return static_cast<int32_t>(op); }

TestTensor int8Tensor(std::vector<int32_t> shape, const char* name) {
  TestTensor t = testTensor(std::move(shape), TensorType::INT8, name);
  t.quantized = true;
  t.scales = {0.05f};
  t.zero_points = {0};
  return t;
}

TestTensor floatTensor(std::vector<int32_t> shape, const char* name) {
  return testTensor(std::move(shape), TensorType::FLOAT32, name);
}

// The operator carries no options. A caller whose operator needs them, such as the pool and the
// CONV_2D in convModel, sets options_type and options on the result.
TestOperator makeOp(BuiltinOperator code, std::vector<int32_t> inputs, std::vector<int32_t> outputs) {
  TestOperator op;
  op.builtin_code = op_code(code);
  op.inputs = std::move(inputs);
  op.outputs = std::move(outputs);
  return op;
}

// An instance of a test model, with the create pass's fusion steps replayed
// over its operators the way the pass driver runs them.
class FusedModel {
 public:
  // A constructor cannot use ASSERT_*, so the create status is kept for DETECT to check. The model
  // bytes stay in a member because later calls still read the model through the instance.
  FusedModel(const TestModel& model, int32_t environment, uint32_t flags) : bytes_(buildTestModel(model)) {
    status_ = kavroTFLiteCreate(&instance_, bytes_.data(), bytes_.size(), nullptr, nullptr, nullptr, nullptr,
                                environment, 1, flags);
  }
  // The instance is null when creation failed. The destructor body runs before the members are
  // destroyed, so the model bytes still exist while the instance is torn down.
  ~FusedModel() {
    if (instance_) kavroTFLiteDestroy(instance_);
  }
  // A copy would hold the same instance pointer and destroy it a second time.
  FusedModel(const FusedModel&) = delete;
  FusedModel& operator=(const FusedModel&) = delete;

  int32_t createStatus() const { return status_; }
  kavro_instance* instance() const { return instance_; }
  // The reference points into the instance, so it must not outlive this object. It shows what
  // detect() stored last, and k is not checked against the operator count.
  const kavro_fuse_info& fuse(int32_t k) const { return instance_->fuse_info[k]; }

  int32_t codeAt(int32_t k) const {
    const tflite::Model* model = kavroTFLite_modelRoot(instance_->model);
    return kavroTFLite_operatorCodeAt(kavroTFLite_modelSubgraph0(model)->operators(), model->operator_codes(), k);
  }

  // Detection at each operator on a working record, the record stored per
  // operator (and into every member of a group), reloaded, then advanced.
  int32_t detect() {
    const tflite::Model* model = kavroTFLite_modelRoot(instance_->model);
    const kavro_operator_vector* operators = kavroTFLite_modelSubgraph0(model)->operators();
    const kavro_operator_code_vector* operator_codes = model->operator_codes();
    const int32_t n = instance_->operator_count;
    // The stored records are reset first, so the result comes from this replay alone. A group
    // record left over from creation would make the loop below skip detection at that operator.
    for (int32_t k = 0; k < n; ++k) kavroTFLite_init_kavro_fuse_info(&instance_->fuse_info[k]);
    kavro_fuse_info work;
    // Zeroed before the init call, so that no field is indeterminate when the record is compared
    // or copied, whichever fields init sets.
    memset(&work, 0, sizeof(work));
    kavroTFLite_init_kavro_fuse_info(&work);
    for (int32_t k = 0; k < n; ++k) {
      const tflite::Operator* op = operators->Get(static_cast<uint32_t>(k));
      const int32_t code = kavroTFLite_operatorCodeAt(operators, operator_codes, k);
      kavro_fuse_info* stored = &instance_->fuse_info[k];
      // A later member of a group already holds the group's record, copied there when the first
      // member was handled, so detection does not run at it again. The working record still
      // carries the group until its last member has passed.
      if (stored->layer_norm == 0 && stored->attention == 0) {
        const int32_t status = kavroTFLite_fuseFlagCreate(&work, instance_->tensors, instance_, k, n, op, operators,
                                                          op->inputs(), op->outputs(), operator_codes, code);
        if (status != 0) return status;
      }
      *stored = work;
      // ops[0] is the first member, whose record has just been stored, so copying starts at
      // ops[1]. With ops = {4, 5, 7} this writes records 5 and 7.
      if ((work.layer_norm != 0 || work.attention != 0) && work.count > 1) {
        for (int32_t j = 1; j < work.count; ++j) instance_->fuse_info[work.ops[j]] = work;
      }
      work = *stored;
      // This must come after the store, because it clears a flag at the last operator of its
      // chain. In an exp chain on operators 0 to 2, record 2 is stored with exp_sqrt = 1, then the
      // working record drops it and operator 3 starts without it.
      kavroTFLite_fuseFlagNextState(&work, instance_, code, k);
    }
    return 0;
  }

  // allocate_own / allocate_next of operator k as passes 2 and 3 ask them.
  void allocation(int32_t k, uint8_t* own, uint8_t* next) const {
    *own = *next = 0;
    // own says that operator k allocates its own outputs, next that it allocates those of the
    // operator after it, which the middle of a fused chain writes directly. Both are zeroed
    // beforehand, so they are defined even if the call sets neither.
    kavroTFLite_fuseIsAllocateOutputTensors(own, next, &fuse(k), codeAt(k), k);
  }

 private:
  std::vector<uint8_t> bytes_;
  kavro_instance* instance_ = nullptr;
  int32_t status_ = -1;
};

// A macro, because a failing ASSERT_* returns from the function it stands in: inside a helper it
// would leave just the helper, and the test would go on with a null instance. Creation is checked
// first since detect() dereferences the instance. It expands to two statements, so it must not be
// the body of an unbraced if or for.
#define DETECT(fm)                            \
  ASSERT_EQ((fm).createStatus(), 0);          \
  ASSERT_EQ((fm).detect(), 0)

// DEQUANTIZE(0 -> 1) -> middle(1 -> 2) -> QUANTIZE(2 -> 3).
TestModel expChainModel(BuiltinOperator middle) {
  // Tensors 1 and 2 have one reader each and are not graph outputs, which is what lets the chain
  // fuse. The negative tests start from this model and change one of these conditions, the wiring
  // or a type.
  TestModel m;
  m.tensors = {int8Tensor({1, 8}, "x"), floatTensor({1, 8}, "dequantized"), floatTensor({1, 8}, "middle"),
               int8Tensor({1, 8}, "y")};
  m.operators = {makeOp(BuiltinOperator::DEQUANTIZE, {0}, {1}), makeOp(middle, {1}, {2}),
                 makeOp(BuiltinOperator::QUANTIZE, {2}, {3})};
  m.inputs = {0};
  m.outputs = {3};
  return m;
}

// The expected allocations follow from the middle operator doing the work of all three: tensor 1
// is not needed, the EXP allocates and writes tensor 3 in place of its own output, and the
// QUANTIZE has nothing left to allocate.
TEST(FusionExpSqrt, ExpChainIsFusedOnAllThreeOperators) {
  FusedModel fm(expChainModel(BuiltinOperator::EXP), 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(fm.fuse(k).exp_sqrt, 1) << "operator " << k;
  uint8_t own, next;
  fm.allocation(0, &own, &next);
  EXPECT_EQ(own + next, 0);
  fm.allocation(1, &own, &next);
  EXPECT_EQ(own, 0);
  EXPECT_EQ(next, 1);
  fm.allocation(2, &own, &next);
  EXPECT_EQ(own + next, 0);
}

// The added ADD reads tensor 1 after the chain. A fused chain does not fill that tensor, so the
// DEQUANTIZE has to run, and each of the four operators falls back to allocating its own output.
TEST(FusionExpSqrt, DequantizeOutputReadAfterTheExpIsNotFused) {
  TestModel m = expChainModel(BuiltinOperator::EXP);
  m.tensors.push_back(floatTensor({1, 8}, "later"));
  m.operators.push_back(makeOp(BuiltinOperator::ADD, {1, 1}, {4}));
  m.outputs = {3, 4};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(fm.fuse(k).exp_sqrt, 0) << "operator " << k;
  uint8_t own, next;
  for (int32_t k = 0; k < 4; ++k) {
    fm.allocation(k, &own, &next);
    EXPECT_EQ(own, 1) << "operator " << k;
    EXPECT_EQ(next, 0) << "operator " << k;
  }
}

TEST(FusionExpSqrt, SqrtChainAtTheEndOfTheGraphIsFused) {
  TestModel m = expChainModel(BuiltinOperator::SQRT);
  // Something before the chain, so the chain is the graph's last three.
  m.tensors.push_back(int8Tensor({1, 8}, "graph_input"));
  // Inserting at the front makes the RELU operator 0 and shifts the chain to 1, 2 and 3. Looking
  // ahead from operator 1 then ends exactly on the last valid index, 3 of 4 operators, which a
  // bound that is one too strict would reject.
  m.operators.insert(m.operators.begin(), makeOp(BuiltinOperator::RELU, {4}, {0}));
  m.inputs = {4};
  FusedModel fm(m, 3, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(0).exp_sqrt, 0);
  for (int32_t k = 1; k < 4; ++k) EXPECT_EQ(fm.fuse(k).exp_sqrt, 1) << "operator " << k;
}

// A graph output has to hold real values for the caller. In a fused chain the SQRT writes tensor 3
// instead of tensor 2, so tensor 2 would stay unwritten.
TEST(FusionExpSqrt, SqrtOutputThatIsAGraphOutputIsNotFused) {
  TestModel m = expChainModel(BuiltinOperator::SQRT);
  m.outputs = {3, 2};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(fm.fuse(k).exp_sqrt, 0) << "operator " << k;
}

TEST(FusionExpSqrt, BrokenWiringIsNotFused) {
  // The QUANTIZE reads the DEQUANTIZE's output, not the EXP's.
  TestModel m = expChainModel(BuiltinOperator::EXP);
  // The codes still run DEQUANTIZE, EXP, QUANTIZE, so the sequence of codes is not enough to
  // accept a chain; the tensor indices have to link up too. Tensor 2 loses its reader here and is
  // therefore listed as a graph output.
  m.operators[2].inputs = {1};
  m.outputs = {3, 2};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(fm.fuse(k).exp_sqrt, 0) << "operator " << k;
}

// LOGISTIC(0 -> 1), MUL(0, 1 -> 2).
TestModel siluModel(bool int8) {
  // The MUL takes the LOGISTIC's input as operand 0 and its output as operand 1. Detection depends
  // on this order, so swapping the two here would turn the positive test into the mirrored one.
  TestModel m;
  if (int8) {
    m.tensors = {int8Tensor({1, 16}, "x"), int8Tensor({1, 16}, "sigmoid"), int8Tensor({1, 16}, "y")};
  } else {
    m.tensors = {floatTensor({1, 16}, "x"), floatTensor({1, 16}, "sigmoid"), floatTensor({1, 16}, "y")};
  }
  m.operators = {makeOp(BuiltinOperator::LOGISTIC, {0}, {1}), makeOp(BuiltinOperator::MUL, {0, 1}, {2})};
  m.inputs = {0};
  m.outputs = {2};
  return m;
}

// Unlike the exp chain, the last operator does the work here: the MUL computes the result from x
// and writes its own output, so own is 1 on the MUL and the LOGISTIC allocates nothing.
TEST(FusionSiLU, Int8LogisticTimesInputIsFused) {
  FusedModel fm(siluModel(true), 0, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(0).silu, 1);
  EXPECT_EQ(fm.fuse(1).silu, 1);
  uint8_t own, next;
  fm.allocation(0, &own, &next);
  EXPECT_EQ(own + next, 0);
  fm.allocation(1, &own, &next);
  EXPECT_EQ(own, 1);
  EXPECT_EQ(next, 0);
}

// An int8 input has 256 possible codes, so the pair can be replaced by a table of 256 entries. A
// float input has no such finite table, and the pair stays as two operators.
TEST(FusionSiLU, FloatIsNotFused) {
  FusedModel fm(siluModel(false), 3, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(0).silu, 0);
  EXPECT_EQ(fm.fuse(1).silu, 0);
}

// The product is the same with the operands swapped, yet the pair is matched by operand position,
// so this order keeps both operators.
TEST(FusionSiLU, MirroredMulIsNotFused) {
  TestModel m = siluModel(true);
  m.operators[1].inputs = {1, 0};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(0).silu, 0);
  EXPECT_EQ(fm.fuse(1).silu, 0);
}

// The ADD reads tensor 0, the LOGISTIC's input, after the MUL. That alone keeps the pair apart,
// although the sigmoid in tensor 1 still has the MUL as its one reader.
TEST(FusionSiLU, InputReadAfterTheMulIsNotFused) {
  TestModel m = siluModel(true);
  m.tensors.push_back(int8Tensor({1, 16}, "later"));
  m.operators.push_back(makeOp(BuiltinOperator::ADD, {0, 2}, {3}));
  m.outputs = {3};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(fm.fuse(k).silu, 0) << "operator " << k;
}

// The MUL's input vector has a single entry, so detection has to check the count before it looks
// at operand 1; reading it would run past the end. Tensor 1 has no reader left and becomes a graph
// output.
TEST(FusionSiLU, MulWithOneInputIsNotFused) {
  TestModel m = siluModel(true);
  m.operators[1].inputs = {0};
  m.outputs = {2, 1};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(0).silu, 0);
}

// DEQUANTIZE(a), DEQUANTIZE(b), EXP(b), POW(a, exp(b)), QUANTIZE.
// Tensors: 0 a, 1 b, 2 A, 3 B, 4 E, 5 P, 6 Q.
TestModel powWithExpModel() {
  TestModel m;
  m.tensors = {int8Tensor({1, 2, 4}, "a"), int8Tensor({1, 2, 4}, "b"), floatTensor({1, 2, 4}, "A"),
               floatTensor({1, 2, 4}, "B"),   floatTensor({1, 2, 4}, "E"), floatTensor({1, 2, 4}, "P"),
               int8Tensor({1, 2, 4}, "Q")};
  // The tests refer to these operators by position: 0 is the base DEQUANTIZE, 1 the exponent
  // DEQUANTIZE, 2 the EXP, 3 the POW and 4 the QUANTIZE. Reordering them changes the pow_ops
  // values the tests expect.
  m.operators = {makeOp(BuiltinOperator::DEQUANTIZE, {0}, {2}), makeOp(BuiltinOperator::DEQUANTIZE, {1}, {3}),
                 makeOp(BuiltinOperator::EXP, {3}, {4}), makeOp(BuiltinOperator::POW, {2, 4}, {5}),
                 makeOp(BuiltinOperator::QUANTIZE, {5}, {6})};
  m.inputs = {0, 1};
  m.outputs = {6};
  return m;
}

// pow_ops holds operator indices, not tensor indices, and has no slot for the POW itself. The last
// slot is -1 when the exponent reaches the POW without an EXP, since 0 would be a valid operator
// index.
void expectPowOps(const kavro_fuse_info& f, int32_t base, int32_t exponent, int32_t quantize, int32_t exp) {
  EXPECT_EQ(f.pow_ops[0], base);
  EXPECT_EQ(f.pow_ops[1], exponent);
  EXPECT_EQ(f.pow_ops[2], quantize);
  EXPECT_EQ(f.pow_ops[3], exp);
}

// Each of the five records is expected to carry the same complete list {0, 1, 4, 2}, so the
// members can be found from whichever operator is being looked at.
TEST(FusionPow, ChainWithExpOnTheExponent) {
  FusedModel fm(powWithExpModel(), 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 5; ++k) {
    EXPECT_EQ(fm.fuse(k).pow, 1) << "operator " << k;
    expectPowOps(fm.fuse(k), 0, 1, 4, 2);
  }
  // The DEQUANTIZEs run and keep their outputs, the POW writes the QUANTIZE's
  // output, the QUANTIZE does not run; the EXP is no listed member and keeps
  // its own allocation.
  const uint8_t expected_own[5] = {1, 1, 1, 0, 0};
  const uint8_t expected_next[5] = {0, 0, 0, 1, 0};
  for (int32_t k = 0; k < 5; ++k) {
    uint8_t own, next;
    fm.allocation(k, &own, &next);
    EXPECT_EQ(own, expected_own[k]) << "operator " << k;
    EXPECT_EQ(next, expected_next[k]) << "operator " << k;
  }
}

TEST(FusionPow, ChainWithoutExp) {
  TestModel m;
  m.tensors = {int8Tensor({1, 8}, "a"), int8Tensor({1, 8}, "b"), floatTensor({1, 8}, "A"), floatTensor({1, 8}, "B"),
               floatTensor({1, 8}, "P"), int8Tensor({1, 8}, "Q")};
  m.operators = {makeOp(BuiltinOperator::DEQUANTIZE, {0}, {2}), makeOp(BuiltinOperator::DEQUANTIZE, {1}, {3}),
                 makeOp(BuiltinOperator::POW, {2, 3}, {4}), makeOp(BuiltinOperator::QUANTIZE, {4}, {5})};
  m.inputs = {0, 1};
  m.outputs = {5};
  FusedModel fm(m, 3, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(fm.fuse(k).pow, 1) << "operator " << k;
    expectPowOps(fm.fuse(k), 0, 1, 3, -1);
  }
}

TEST(FusionPow, ExponentDequantizeBeforeBaseWithExpIsNeverFused) {
  // Tensors: 0 a, 1 b, 2 A, 3 B, 4 E, 5 P, 6 Q.
  TestModel m = powWithExpModel();
  // The data flow equals that of powWithExpModel and the order is still a valid one to run; just
  // the exponent's DEQUANTIZE and EXP now come before the base DEQUANTIZE. Matching a chain with
  // an EXP therefore depends on the position in the operator list, not on the wiring alone.
  m.operators = {makeOp(BuiltinOperator::DEQUANTIZE, {1}, {3}), makeOp(BuiltinOperator::EXP, {3}, {4}),
                 makeOp(BuiltinOperator::DEQUANTIZE, {0}, {2}), makeOp(BuiltinOperator::POW, {2, 4}, {5}),
                 makeOp(BuiltinOperator::QUANTIZE, {5}, {6})};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 5; ++k) EXPECT_EQ(fm.fuse(k).pow, 0) << "operator " << k;
}

TEST(FusionPow, OfTwoChainsOnlyTheSecondIsFused) {
  // Chain 1: tensors 0..5 as in ChainWithoutExp; chain 2: 6..11 likewise.
  TestModel m;
  for (int32_t chain = 0; chain < 2; ++chain) {
    m.tensors.push_back(int8Tensor({1, 8}, "a"));
    m.tensors.push_back(int8Tensor({1, 8}, "b"));
    m.tensors.push_back(floatTensor({1, 8}, "A"));
    m.tensors.push_back(floatTensor({1, 8}, "B"));
    m.tensors.push_back(floatTensor({1, 8}, "P"));
    m.tensors.push_back(int8Tensor({1, 8}, "Q"));
    // In the second round t is 6: the DEQUANTIZEs map 6 to 8 and 7 to 9, the POW maps 8 and 9 to
    // 10, and the QUANTIZE maps 10 to 11. These are operators 4 to 7.
    const int32_t t = chain * 6;
    m.operators.push_back(makeOp(BuiltinOperator::DEQUANTIZE, {t + 0}, {t + 2}));
    m.operators.push_back(makeOp(BuiltinOperator::DEQUANTIZE, {t + 1}, {t + 3}));
    m.operators.push_back(makeOp(BuiltinOperator::POW, {t + 2, t + 3}, {t + 4}));
    m.operators.push_back(makeOp(BuiltinOperator::QUANTIZE, {t + 4}, {t + 5}));
    m.inputs.push_back(t + 0);
    m.inputs.push_back(t + 1);
    m.outputs.push_back(t + 5);
  }
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  // A record has one set of pow_ops, so it describes one chain at a time. The later chain is the
  // one that ends up in it, and operators 0 to 3 run as ordinary ones.
  for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(fm.fuse(k).pow, 0) << "operator " << k;
  for (int32_t k = 4; k < 8; ++k) {
    EXPECT_EQ(fm.fuse(k).pow, 1) << "operator " << k;
    expectPowOps(fm.fuse(k), 4, 5, 7, -1);
  }
}

TEST(FusionPow, QuantizeThatDoesNotReadThePowIsNotFused) {
  // The QUANTIZE after the POW requantizes the base instead.
  TestModel m = powWithExpModel();
  // The QUANTIZE still directly follows the POW, so its position cannot prove that it belongs to
  // the chain; its input index must be the POW's output. Tensor 5 is left without a reader and
  // becomes a graph output.
  m.operators[4].inputs = {2};
  m.outputs = {6, 5};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 5; ++k) EXPECT_EQ(fm.fuse(k).pow, 0) << "operator " << k;
}

TEST(FusionPow, ExponentWithoutDequantizeIsNotFused) {
  // The exponent comes straight from a graph input, so no DEQUANTIZE feeds it.
  TestModel m;
  m.tensors = {int8Tensor({1, 8}, "a"), floatTensor({1, 8}, "A"), floatTensor({1, 8}, "c"), floatTensor({1, 8}, "P"),
               int8Tensor({1, 8}, "Q")};
  m.operators = {makeOp(BuiltinOperator::DEQUANTIZE, {0}, {1}), makeOp(BuiltinOperator::POW, {1, 2}, {3}),
                 makeOp(BuiltinOperator::QUANTIZE, {3}, {4})};
  // Tensor 2, the exponent, is a float graph input. The fused chain works from int8 codes for both
  // operands, and here there are none for the exponent and no operator that pow_ops[1] could name.
  m.inputs = {0, 2};
  m.outputs = {4};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(fm.fuse(k).pow, 0) << "operator " << k;
}

// The ADD reads tensor 5 after the QUANTIZE. A fused POW writes tensor 6 instead, so tensor 5
// would hold nothing for the ADD to read.
TEST(FusionPow, PowOutputReadAfterTheQuantizeIsNotFused) {
  TestModel m = powWithExpModel();
  m.tensors.push_back(floatTensor({1, 2, 4}, "later"));
  m.operators.push_back(makeOp(BuiltinOperator::ADD, {5, 5}, {7}));
  m.outputs = {6, 7};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 6; ++k) EXPECT_EQ(fm.fuse(k).pow, 0) << "operator " << k;
}

TEST(FusionPow, SecondPowOfOtherLengthsDoesNotStealTheChain) {
  // A POW+QUANTIZE of operands with different lengths per batch after a
  // complete chain moves pow_ops[2] to itself without being wired to the
  // recorded DEQUANTIZEs; no fusion then.
  TestModel m;
  m.tensors = {int8Tensor({1, 8}, "a"), int8Tensor({1, 8}, "b"), floatTensor({1, 8}, "A"), floatTensor({1, 8}, "B"),
               floatTensor({1, 8}, "P"), int8Tensor({1, 8}, "Q"), floatTensor({1, 4}, "u"), floatTensor({1, 2}, "v"),
               floatTensor({1, 4}, "P2"), int8Tensor({1, 4}, "Q2")};
  m.operators = {makeOp(BuiltinOperator::DEQUANTIZE, {0}, {2}), makeOp(BuiltinOperator::DEQUANTIZE, {1}, {3}),
                 makeOp(BuiltinOperator::POW, {2, 3}, {4}),     makeOp(BuiltinOperator::QUANTIZE, {4}, {5}),
                 makeOp(BuiltinOperator::POW, {6, 7}, {8}),     makeOp(BuiltinOperator::QUANTIZE, {8}, {9})};
  // The operands of the second POW are float graph inputs of 4 and 2 elements. These need not
  // broadcast, because the fixture creates the instance and runs detection but does not allocate
  // or predict.
  m.inputs = {0, 1, 6, 7};
  m.outputs = {5, 9};
  FusedModel fm(m, 0, 0);
  DETECT(fm);
  for (int32_t k = 0; k < 6; ++k) EXPECT_EQ(fm.fuse(k).pow, 0) << "operator " << k;
}

// input(0) -> producer -> 1 ([1,1,1,8]) -> CONV_2D(1, weights 2, bias 3) -> 4
// ([1,1,1,16]) -> RELU -> 5.
TestModel convModel(BuiltinOperator producer, int32_t kernel, tflite::Padding padding) {
  TestModel m;
  m.tensors = {int8Tensor({1, 4, 4, 8}, "x"), int8Tensor({1, 1, 1, 8}, "pooled"),
               int8Tensor({16, kernel, kernel, 8}, "weights"), testTensor({16}, TensorType::INT32, "bias"),
               int8Tensor({1, 1, 1, 16}, "conv"), int8Tensor({1, 1, 1, 16}, "y")};
  // One byte per int8 weight: 128 for kernel 1 and 1152 for kernel 3. The bias is 16 int32 values,
  // hence 64 bytes. Having data makes both of them constants of the model.
  m.tensors[2].data.assign(static_cast<size_t>(16 * kernel * kernel * 8), 1);
  m.tensors[3].data.assign(16 * 4, 0);
  TestOperator p = makeOp(producer, {0}, {1});
  // Both producers reduce the 4x4 plane to 1x1. MEAN does it over axes 1 and 2, height and width,
  // given by an extra tensor; that is appended as index 6 so that 0 to 5 mean the same for either
  // producer.
  if (producer == BuiltinOperator::MEAN) {
    m.tensors.push_back(testTensor({2}, TensorType::INT32, "axes"));
    m.tensors.back().data = testBytes<int32_t>({1, 2});
    p.inputs = {0, 6};
  } else {
    // A producer other than MEAN is built as a pool. A 4x4 window with stride 4 and VALID padding
    // gives (4 - 4) / 4 + 1 = 1 position in each direction.
    p.options_type = tflite::BuiltinOptions::Pool2DOptions;
    p.options = [](flatbuffers::FlatBufferBuilder& fbb) {
      return tflite::CreatePool2DOptions(fbb, tflite::Padding::VALID, 4, 4, 4, 4).Union();
    };
  }
  TestOperator conv = makeOp(BuiltinOperator::CONV_2D, {1, 2, 3}, {4});
  conv.options_type = tflite::BuiltinOptions::Conv2DOptions;
  // padding is captured by value because the lambda is called while the model is being built,
  // after this function has returned.
  conv.options = [padding](flatbuffers::FlatBufferBuilder& fbb) {
    return tflite::CreateConv2DOptions(fbb, padding, 1, 1).Union();
  };
  m.operators = {p, conv, makeOp(BuiltinOperator::RELU, {4}, {5})};
  m.inputs = {0};
  m.outputs = {5};
  return m;
}

// The fused members map int8 codes to int8 codes; a chain that starts from
// uint8 codes, or ends in them, keeps its three operators.
TEST(FusionExpSqrt, ChainsOfOtherCodeTypesAreNotFused) {
  // Tensors 0 and 3 are the codes the chain reads and writes. Only the type of one end changes in
  // each round; the wiring stays that of the model that fuses.
  for (int32_t end : {0, 3}) {
    TestModel m = expChainModel(BuiltinOperator::EXP);
    m.tensors[static_cast<size_t>(end)].type = TensorType::UINT8;
    FusedModel fm(m, 0, 0);
    DETECT(fm);
    for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(fm.fuse(k).exp_sqrt, 0) << "end " << end << " operator " << k;
  }
}

TEST(FusionPow, ChainsOfOtherCodeTypesAreNotFused) {
  // These are the three quantized tensors around the chain: the base codes, the exponent codes and
  // the output codes. One uint8 among them is enough to keep the five operators separate.
  for (int32_t end : {0, 1, 6}) {
    TestModel m = powWithExpModel();
    m.tensors[static_cast<size_t>(end)].type = TensorType::UINT8;
    FusedModel fm(m, 0, 0);
    DETECT(fm);
    for (int32_t k = 0; k < 5; ++k) EXPECT_EQ(fm.fuse(k).pow, 0) << "end " << end << " operator " << k;
  }
}

// The flag belongs to the CONV_2D's record alone. It is cleared when the record advances to the
// next operator, so the RELU after it must read 0. The other two blocks change just the
// environment or the flags, so the model itself is not what stops the conversion there.
TEST(FusionConvToFc, UnitPlaneConvAfterMeanRunsAsFullyConnectedInEnvironment3Only) {
  const TestModel m = convModel(BuiltinOperator::MEAN, 1, tflite::Padding::VALID);
  {
    FusedModel fm(m, KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE, 0);
    DETECT(fm);
    EXPECT_EQ(fm.fuse(0).conv_to_fc, 0);
    EXPECT_EQ(fm.fuse(1).conv_to_fc, 1);
    EXPECT_EQ(fm.fuse(2).conv_to_fc, 0);
  }
  {
    FusedModel fm(m, KAVRO_TFLITE_ENVIRONMENT_DEFAULT, 0);
    DETECT(fm);
    EXPECT_EQ(fm.fuse(1).conv_to_fc, 0);
  }
  {
    FusedModel fm(m, KAVRO_TFLITE_ENVIRONMENT_MMALIB_COMPATIBLE, KAVRO_TFLITE_FLAG_NO_CONV_TO_FC);
    DETECT(fm);
    EXPECT_EQ(fm.fuse(1).conv_to_fc, 0);
  }
}

// With a 1x1 kernel and stride 1 on a 1x1 plane, SAME padding adds (1 - 1) * 1 + 1 - 1 = 0 pixels,
// so the convolution computes the same as with VALID.
TEST(FusionConvToFc, SamePaddingUnitKernelConverts) {
  FusedModel fm(convModel(BuiltinOperator::MEAN, 1, tflite::Padding::SAME), 3, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(1).conv_to_fc, 1);
}

// The CONV_2D and its tensors are the same as in the converting case. Just the producer differs,
// so the answer depends on the operator found upstream and not on the 1x1 shape.
TEST(FusionConvToFc, AfterAveragePoolStaysAConvolution) {
  FusedModel fm(convModel(BuiltinOperator::AVERAGE_POOL_2D, 1, tflite::Padding::VALID), 3, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(1).conv_to_fc, 0);
}

// SAME padding keeps the output at 1x1x16, so the output shape does not give the larger kernel
// away. Each output has 3 * 3 * 8 = 72 weights against 8 input values, which does not fit a plain
// matrix product.
TEST(FusionConvToFc, LargerKernelStaysAConvolution) {
  FusedModel fm(convModel(BuiltinOperator::MEAN, 3, tflite::Padding::SAME), 3, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(1).conv_to_fc, 0);
}

TEST(FusionConvToFc, GroupedConvolutionStaysAConvolution) {
  TestModel m = convModel(BuiltinOperator::MEAN, 1, tflite::Padding::VALID);
  // Weights of depth 4 on 8 input channels mean two groups, so an output sees half of the inputs,
  // while FULLY_CONNECTED connects it to all 8. Replacing the tensor drops its data, so 64 bytes
  // are assigned again below.
  m.tensors[2] = int8Tensor({16, 1, 1, 4}, "weights");
  m.tensors[2].data.assign(16 * 4, 1);
  FusedModel fm(m, 3, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(1).conv_to_fc, 0);
}

TEST(FusionConvToFc, MeanFoundThroughOtherProducers) {
  // MEAN -> RELU -> CONV_2D: the walk follows input 0 through the RELU.
  TestModel m = convModel(BuiltinOperator::MEAN, 1, tflite::Padding::VALID);
  m.tensors.push_back(int8Tensor({1, 1, 1, 8}, "mean"));  // 7
  m.operators[0].outputs = {7};
  // The RELU becomes operator 1 and pushes the CONV_2D to 2, which is why the checks below use
  // index 2.
  m.operators.insert(m.operators.begin() + 1, makeOp(BuiltinOperator::RELU, {7}, {1}));
  FusedModel fm(m, 3, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(2).conv_to_fc, 1);

  const tflite::Model* model = kavroTFLite_modelRoot(fm.instance()->model);
  const kavro_operator_vector* operators = kavroTFLite_modelSubgraph0(model)->operators();
  // The last argument is the tensor whose producer is searched for. Tensor 1 comes from the RELU,
  // whose input 7 comes from the MEAN, and that yields 0, not channel first.
  EXPECT_EQ(kavroTFLite_fuseIsChannelFirstInput(2, operators->Get(2), operators, model->operator_codes(), 1), 0);
  // A graph input has no producer: no answer, so channel first.
  EXPECT_EQ(kavroTFLite_fuseIsChannelFirstInput(2, operators->Get(2), operators, model->operator_codes(), 0), 1);
  // -1 is the index TFLite uses for an absent optional input. It matches no producer and gets the
  // same answer as a graph input.
  EXPECT_EQ(kavroTFLite_fuseIsChannelFirstInput(2, operators->Get(2), operators, model->operator_codes(), -1), 1);
}

TEST(FusionConvToFc, FloatConvolutionStaysAConvolution) {
  TestModel m = convModel(BuiltinOperator::MEAN, 1, tflite::Padding::VALID);
  for (int32_t t : {0, 1, 2, 4, 5}) {
    m.tensors[t].type = TensorType::FLOAT32;
    m.tensors[t].quantized = false;
  }
  // Float weights take four bytes each, so 16 * 8 * 4 = 512 bytes replace the 128 int8 ones. The
  // bias keeps its 64 bytes, since int32 and float32 have the same size.
  m.tensors[2].data.assign(16 * 8 * 4, 0);
  m.tensors[3].type = TensorType::FLOAT32;
  FusedModel fm(m, 3, 0);
  DETECT(fm);
  EXPECT_EQ(fm.fuse(1).conv_to_fc, 0);
}

TEST(FusionFlags, NoFusionClearsEveryFlag) {
  // An exp chain, then a SiLU.
  TestModel m;
  m.tensors = {int8Tensor({1, 1, 1, 8}, "x"), floatTensor({1, 1, 1, 8}, "X"), floatTensor({1, 1, 1, 8}, "E"),
               int8Tensor({1, 1, 1, 8}, "e"), int8Tensor({1, 1, 1, 8}, "s"),  int8Tensor({1, 1, 1, 8}, "silu")};
  m.operators = {makeOp(BuiltinOperator::DEQUANTIZE, {0}, {1}), makeOp(BuiltinOperator::EXP, {1}, {2}),
                 makeOp(BuiltinOperator::QUANTIZE, {2}, {3}), makeOp(BuiltinOperator::LOGISTIC, {3}, {4}),
                 makeOp(BuiltinOperator::MUL, {3, 4}, {5})};
  m.inputs = {0};
  m.outputs = {5};
  {
    // Without the flag both fusions take place, so the zeros checked further down are the work of
    // NO_FUSION. Tensor 3 is the output of the first chain and the input of the second, which
    // shows that one chain may start where another ends.
    FusedModel fused(m, 0, 0);
    DETECT(fused);
    EXPECT_EQ(fused.fuse(0).exp_sqrt, 1);
    EXPECT_EQ(fused.fuse(3).silu, 1);
  }
  FusedModel fm(m, 0, KAVRO_TFLITE_FLAG_NO_FUSION);
  DETECT(fm);
  for (int32_t k = 0; k < 5; ++k) {
    const kavro_fuse_info& f = fm.fuse(k);
    EXPECT_EQ(f.pad + f.exp_sqrt + f.pow + f.conv_pair + f.silu + f.concat + f.concat_second + f.conv_to_fc, 0);
    EXPECT_EQ(f.layer_norm + f.attention, 0);
    uint8_t own, next;
    fm.allocation(k, &own, &next);
    EXPECT_EQ(own, 1) << "operator " << k;
    EXPECT_EQ(next, 0) << "operator " << k;
  }
}

TEST(FusionFlags, NoFusionClearsPowAndConvToFc) {
  {
    FusedModel fm(powWithExpModel(), 3, KAVRO_TFLITE_FLAG_NO_FUSION);
    DETECT(fm);
    for (int32_t k = 0; k < 5; ++k) {
      EXPECT_EQ(fm.fuse(k).pow, 0) << "operator " << k;
      // 0 is also a valid operator index, so pow_ops has a meaning only while pow is set.
      EXPECT_EQ(fm.fuse(k).pow_ops[0], 0);
      EXPECT_EQ(fm.fuse(k).pow_ops[1], 0);
      EXPECT_EQ(fm.fuse(k).pow_ops[2], 0);
    }
  }
  {
    FusedModel fm(convModel(BuiltinOperator::MEAN, 1, tflite::Padding::VALID), 3, KAVRO_TFLITE_FLAG_NO_FUSION);
    DETECT(fm);
    EXPECT_EQ(fm.fuse(1).conv_to_fc, 0);
  }
}

// Gives the same starting state as the working record in detect(), so a test sets just the fields
// its rule depends on.
kavro_fuse_info emptyRecord() {
  kavro_fuse_info f;
  memset(&f, 0, sizeof(f));
  kavroTFLite_init_kavro_fuse_info(&f);
  return f;
}

// The record is held by value, so one prepared record can serve several rows. k is the operator
// index the rules compare with ops and pow_ops, and what names the row when an expectation fails.
struct AllocationRow {
  const char* what;
  kavro_fuse_info record;
  int32_t code;
  int32_t k;
  uint8_t own;
  uint8_t next;
};

TEST(FusionFlags, AllocationRules) {
  const int32_t DQ = op_code(BuiltinOperator::DEQUANTIZE), EXP = op_code(BuiltinOperator::EXP),
                SQRT = op_code(BuiltinOperator::SQRT), Q = op_code(BuiltinOperator::QUANTIZE),
                POW = op_code(BuiltinOperator::POW), MUL = op_code(BuiltinOperator::MUL),
                LOGISTIC = op_code(BuiltinOperator::LOGISTIC), ADD = op_code(BuiltinOperator::ADD);
  kavro_fuse_info none = emptyRecord();
  kavro_fuse_info layer_norm = emptyRecord();
  layer_norm.layer_norm = 2;
  layer_norm.count = 3;
  // The members need not be adjacent. The last one, ops[count - 1] = 7, allocates the output, and
  // 4 and 5 allocate nothing.
  layer_norm.ops[0] = 4;
  layer_norm.ops[1] = 5;
  layer_norm.ops[2] = 7;
  layer_norm.exp_sqrt = 1;  // the group rule comes first
  kavro_fuse_info attention = emptyRecord();
  attention.attention = 5;
  attention.count = 2;
  attention.ops[0] = 10;
  attention.ops[1] = 11;
  // This makes the rules disagree: by the silu rule a MUL would allocate its own output, but
  // operator 10 is not the group's last member and must get nothing.
  attention.silu = 1;
  kavro_fuse_info exp_sqrt = emptyRecord();
  exp_sqrt.exp_sqrt = 1;
  exp_sqrt.pow = 1;  // exp_sqrt comes before pow
  // By the pow rule operator 3 would be the base DEQUANTIZE and keep its output. The exp chain row
  // expects 0 for it, which shows the order of the two rules.
  exp_sqrt.pow_ops[0] = 3;
  kavro_fuse_info pow = emptyRecord();
  pow.pow = 1;
  pow.pow_ops[0] = 0;
  pow.pow_ops[1] = 1;
  pow.pow_ops[2] = 4;
  pow.pow_ops[3] = 2;
  kavro_fuse_info pow_silu = pow;
  pow_silu.silu = 1;
  kavro_fuse_info silu = emptyRecord();
  silu.silu = 1;

  // Operator 2 is the EXP in pow_ops[3], which the pow rule does not treat as a member. With pow
  // alone it ends at the default of own 1; with silu also set it reaches the silu rule, where an
  // operator that is not the MUL gets neither.
  const AllocationRow rows[] = {
      {"plain operator", none, ADD, 0, 1, 0},
      {"layer norm, last member", layer_norm, ADD, 7, 1, 0},
      {"layer norm, other member", layer_norm, ADD, 5, 0, 0},
      {"layer norm, first member", layer_norm, DQ, 4, 0, 0},
      {"attention, last member", attention, MUL, 11, 1, 0},
      {"attention, other member", attention, MUL, 10, 0, 0},
      {"exp chain, DEQUANTIZE", exp_sqrt, DQ, 3, 0, 0},
      {"exp chain, EXP", exp_sqrt, EXP, 4, 0, 1},
      {"sqrt chain, SQRT", exp_sqrt, SQRT, 4, 0, 1},
      {"exp chain, QUANTIZE", exp_sqrt, Q, 5, 0, 0},
      {"pow, base DEQUANTIZE", pow, DQ, 0, 1, 0},
      {"pow, exponent DEQUANTIZE", pow, DQ, 1, 1, 0},
      {"pow, POW", pow, POW, 3, 0, 1},
      {"pow, QUANTIZE", pow, Q, 4, 0, 0},
      {"pow, EXP is no listed member", pow, EXP, 2, 1, 0},
      {"pow, EXP falls through to silu", pow_silu, EXP, 2, 0, 0},
      {"pow, listed member before silu", pow_silu, POW, 3, 0, 1},
      {"silu, LOGISTIC", silu, LOGISTIC, 0, 0, 0},
      {"silu, MUL", silu, MUL, 1, 1, 0},
  };
  for (const AllocationRow& row : rows) {
    uint8_t own = 0, next = 0;
    EXPECT_EQ(kavroTFLite_fuseIsAllocateOutputTensors(&own, &next, &row.record, row.code, row.k), 0);
    EXPECT_EQ(own, row.own) << row.what;
    EXPECT_EQ(next, row.next) << row.what;
  }
}

TEST(FusionFlags, NextStateClearsEachFlagAfterItsLastOperator) {
  const int32_t Q = op_code(BuiltinOperator::QUANTIZE), MUL = op_code(BuiltinOperator::MUL),
                ADD = op_code(BuiltinOperator::ADD);
  kavro_fuse_info f = emptyRecord();
  // The record passes an ADD at 2, a QUANTIZE at 3, a MUL at 4 and a QUANTIZE at 6. concat and
  // conv_to_fc end after any operator, exp_sqrt at a QUANTIZE, silu at a MUL, and pow at the
  // QUANTIZE whose index equals pow_ops[2]. The null instance means these steps must rely on the
  // record, code and index.
  f.exp_sqrt = f.silu = f.pow = f.concat = f.conv_to_fc = 1;
  f.pow_ops[2] = 6;
  kavroTFLite_fuseFlagNextState(&f, nullptr, ADD, 2);
  EXPECT_EQ(f.exp_sqrt, 1);
  EXPECT_EQ(f.silu, 1);
  EXPECT_EQ(f.pow, 1);
  EXPECT_EQ(f.concat + f.conv_to_fc, 0);
  kavroTFLite_fuseFlagNextState(&f, nullptr, Q, 3);
  EXPECT_EQ(f.exp_sqrt, 0);
  EXPECT_EQ(f.pow, 1);  // not the chain's QUANTIZE
  kavroTFLite_fuseFlagNextState(&f, nullptr, MUL, 4);
  EXPECT_EQ(f.silu, 0);
  kavroTFLite_fuseFlagNextState(&f, nullptr, Q, 6);
  EXPECT_EQ(f.pow, 0);

  // A group ends by index, not by operator code: both calls pass an ADD, and the flag and count
  // are cleared at 5, the last entry of ops.
  kavro_fuse_info g = emptyRecord();
  g.layer_norm = 1;
  g.count = 2;
  g.ops[0] = 3;
  g.ops[1] = 5;
  kavroTFLite_fuseFlagNextState(&g, nullptr, ADD, 3);
  EXPECT_EQ(g.layer_norm, 1);
  EXPECT_EQ(g.count, 2);
  kavroTFLite_fuseFlagNextState(&g, nullptr, ADD, 5);
  EXPECT_EQ(g.layer_norm, 0);
  EXPECT_EQ(g.count, 0);

  kavro_fuse_info a = emptyRecord();
  a.attention = 7;
  // With a single member the first operator is also the last, so one step already clears the
  // group.
  a.count = 1;
  a.ops[0] = 9;
  kavroTFLite_fuseFlagNextState(&a, nullptr, ADD, 9);
  EXPECT_EQ(a.attention, 0);
  EXPECT_EQ(a.count, 0);
}

TEST(FusionFlags, OperatorCodeAt) {
  FusedModel fm(powWithExpModel(), 0, 0);
  ASSERT_EQ(fm.createStatus(), 0);
  EXPECT_EQ(fm.codeAt(0), op_code(BuiltinOperator::DEQUANTIZE));
  EXPECT_EQ(fm.codeAt(2), op_code(BuiltinOperator::EXP));
  EXPECT_EQ(fm.codeAt(3), op_code(BuiltinOperator::POW));
  EXPECT_EQ(fm.codeAt(4), op_code(BuiltinOperator::QUANTIZE));
  // The model has five operators, so 5 is one past the end. No operator code is negative, so -1
  // lets a look-ahead or look-back beyond either end simply fail to match.
  EXPECT_EQ(fm.codeAt(5), -1);
  EXPECT_EQ(fm.codeAt(-1), -1);
}

}  // namespace
