// Dispatch rows of the sequence and selection operators: the two sequence
// LSTMs, ARG_MAX, TOPK_V2 and NON_MAX_SUPPRESSION_V5. None has a create or
// destroy member; shape inference (pass 0) and the run (pass 3) get the
// same tensors.
#include "core/kavro_error_texts.h"
#include "engine/dispatch.h"
#include "layers/arg_max_topk.h"
#include "layers/non_max_suppression.h"
#include "layers/sequence_lstm.h"

namespace {

using Op = tflite::BuiltinOperator;

// Routes five operators to their layer functions from a table closed by a -1 row. A run function
// first lets passes without a layer function succeed, then checks operands, then calls either
// shape inference or the layer itself. The size functions repeat the operand check on their own
// and answer 0 when it fails, leaving the error to the run function. The two LSTM rows share a
// helper that collects their long input lists into a local array.
constexpr int32_t code(Op op) { return static_cast<int32_t>(op); }

bool runs_member(const kavro_row_call* c) {
  return c->pass == EACH_LAYERS_UPDATE_TENSOR || c->pass == EACH_LAYERS_PREDICT;
}

int32_t row_arg_max(kavro_row_call* c) {
  // This test comes before the tensor check, so a pass with nothing to do returns success even if
  // a tensor is absent. The other run functions here keep the same order.
  if (!runs_member(c)) return 0;
  if (!kavroTFLite_rowHasTensors(c, 1, 2)) return kavroTFLite_rowMissingTensor(c);
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* axis = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR) return kavroTFLite_argMaxLayerUpdateTensor(c->instance, out, in, axis);
  return kavroTFLite_argMaxLayer(c->instance, out, in, axis);
}

int32_t row_topk(kavro_row_call* c) {
  if (!runs_member(c)) return 0;
  // The counts are outputs, then inputs: two results (values and indices) and two operands (the
  // data and k).
  if (!kavroTFLite_rowHasTensors(c, 2, 2)) return kavroTFLite_rowMissingTensor(c);
  kavro_tensor* values = kavroTFLite_rowOutput(c, 0);
  kavro_tensor* indices = kavroTFLite_rowOutput(c, 1);
  const kavro_tensor* in = kavroTFLite_rowInput(c, 0);
  const kavro_tensor* k = kavroTFLite_rowInput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_topKV2LayerUpdateTensor(c->instance, values, indices, in, k);
  return kavroTFLite_topKV2Layer(c->instance, values, indices, in, k);
}

uint64_t size_topk(kavro_row_call* c) {
  if (!kavroTFLite_rowHasTensors(c, 2, 2)) return 0;
  return kavroTFLite_topKV2LayerGetSharedMemorySize(c->instance, kavroTFLite_rowOutput(c, 0),
                                                    kavroTFLite_rowOutput(c, 1), kavroTFLite_rowInput(c, 0),
                                                    kavroTFLite_rowInput(c, 1));
}

int32_t row_nms(kavro_row_call* c) {
  if (!runs_member(c)) return 0;
  // Three outputs and six inputs must exist, matching the two arrays below; change the counts,
  // array sizes and loop bounds together.
  if (!kavroTFLite_rowHasTensors(c, 3, 6)) return kavroTFLite_rowMissingTensor(c);
  kavro_tensor* out[3];
  const kavro_tensor* in[6];
  for (int32_t i = 0; i < 3; ++i) out[i] = kavroTFLite_rowOutput(c, i);
  for (int32_t i = 0; i < 6; ++i) in[i] = kavroTFLite_rowInput(c, i);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_nonMaxSuppressionV5LayerUpdateTensor(c->instance, out[0], out[1], out[2], in[0], in[1], in[2],
                                                            in[3], in[4], in[5]);
  return kavroTFLite_nonMaxSuppressionV5Layer(c->instance, out[0], out[1], out[2], in[0], in[1], in[2], in[3], in[4],
                                              in[5]);
}

uint64_t size_nms(kavro_row_call* c) {
  const kavro_tensor* boxes = kavroTFLite_rowInput(c, 0);
  // Needs just input 0, so unlike size_topk it does not check the full operand list. A missing
  // input 0 gives size 0.
  return boxes ? kavroTFLite_nonMaxSuppressionV5LayerGetSharedMemorySize(c->instance, boxes) : 0;
}

// The LSTM's inputs in model order (absent ones null). An operator listing
// fewer positions than the row reads is refused.
bool lstm_inputs(const kavro_row_call* c, int32_t count, kavro_tensor** in) {
  // The cast keeps the comparison signed, like count. Inputs beyond count are accepted and
  // ignored.
  if (!c->inputs || static_cast<int32_t>(c->inputs->size()) < count) return false;
  for (int32_t i = 0; i < count; ++i) in[i] = kavroTFLite_rowInput(c, i);
  // Input 0 is the one entry that must be present. Other absent entries stay null in the array,
  // and the layer functions receive them that way.
  return in[0] != nullptr;
}

int32_t row_uni_lstm(kavro_row_call* c) {
  if (!runs_member(c)) return 0;
  // Holds nothing usable until lstm_inputs succeeds, since a list that is too short returns before
  // any entry is written. The check below must therefore stay ahead of the first read.
  kavro_tensor* in[KAVRO_UNI_LSTM_INPUTS];
  if (!lstm_inputs(c, KAVRO_UNI_LSTM_INPUTS, in) || !kavroTFLite_rowHasTensors(c, 1, 1))
    return kavroTFLite_rowMissingTensor(c);
  const tflite::UnidirectionalSequenceLSTMOptions* O = c->op->builtin_options_as_UnidirectionalSequenceLSTMOptions();
  kavro_tensor* out = kavroTFLite_rowOutput(c, 0);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_unidirectionalSequenceLSTMLayerUpdateTensor(c->instance, O, out, in);
  return kavroTFLite_unidirectionalSequenceLSTMLayer(c->instance, O, out, in);
}

uint64_t size_uni_lstm(kavro_row_call* c) {
  kavro_tensor* in[KAVRO_UNI_LSTM_INPUTS];
  // The size depends on the inputs alone, so output 0 is not checked here although the run
  // function requires it.
  if (!lstm_inputs(c, KAVRO_UNI_LSTM_INPUTS, in)) return 0;
  return kavroTFLite_unidirectionalSequenceLSTMSharedMemorySize(in);
}

int32_t row_bi_lstm(kavro_row_call* c) {
  if (!runs_member(c)) return 0;
  kavro_tensor* in[KAVRO_BI_LSTM_INPUTS];
  if (!lstm_inputs(c, KAVRO_BI_LSTM_INPUTS, in) || !kavroTFLite_rowHasTensors(c, 1, 1))
    return kavroTFLite_rowMissingTensor(c);
  const tflite::BidirectionalSequenceLSTMOptions* O = c->op->builtin_options_as_BidirectionalSequenceLSTMOptions();
  kavro_tensor* fw = kavroTFLite_rowOutput(c, 0);
  // The check above covers output 0 only, so bw may be null when the operator has no second
  // output. It is passed on as found.
  kavro_tensor* bw = kavroTFLite_rowOutput(c, 1);
  if (c->pass == EACH_LAYERS_UPDATE_TENSOR)
    return kavroTFLite_bidirectionalSequenceLSTMLayerUpdateTensor(c->instance, O, fw, bw, in);
  return kavroTFLite_bidirectionalSequenceLSTMLayer(c->instance, O, fw, bw, in);
}

uint64_t size_bi_lstm(kavro_row_call* c) {
  kavro_tensor* in[KAVRO_BI_LSTM_INPUTS];
  if (!lstm_inputs(c, KAVRO_BI_LSTM_INPUTS, in)) return 0;
  return kavroTFLite_bidirectionalSequenceLSTMSharedMemorySize(in);
}

}  // namespace

// ARG_MAX is the one operator here with a null size function, so code that walks the table must
// test the pointer before calling it.
const kavro_row_entry kavro_rows_sequence[] = {
    {code(Op::UNIDIRECTIONAL_SEQUENCE_LSTM), {row_uni_lstm, size_uni_lstm, 0}},
    {code(Op::TOPK_V2), {row_topk, size_topk, 0}},
    {code(Op::BIDIRECTIONAL_SEQUENCE_LSTM), {row_bi_lstm, size_bi_lstm, 0}},
    {code(Op::ARG_MAX), {row_arg_max, nullptr, 0}},
    {code(Op::NON_MAX_SUPPRESSION_V5), {row_nms, size_nms, 0}},
    {-1, {nullptr, nullptr, 0}},
};
