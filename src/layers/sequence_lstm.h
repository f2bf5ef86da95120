// The float32 sequence LSTMs (UNIDIRECTIONAL_SEQUENCE_LSTM and
// BIDIRECTIONAL_SEQUENCE_LSTM): one LSTM layer run over a whole sequence with
// the library's own loops, the recurrent state kept in the model's state
// tensors between predictions.
#ifndef KAVRO_LAYERS_SEQUENCE_LSTM_H
#define KAVRO_LAYERS_SEQUENCE_LSTM_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

#define KAVRO_UNI_LSTM_INPUTS 24
#define KAVRO_BI_LSTM_INPUTS 48

// `inputs` holds the operator's tensors in model order, null for an absent
// optional one.
int32_t kavroTFLite_unidirectionalSequenceLSTMLayerUpdateTensor(
    kavro_instance* instance, const tflite::UnidirectionalSequenceLSTMOptions* options, kavro_tensor* output,
    kavro_tensor* const inputs[KAVRO_UNI_LSTM_INPUTS]);
int32_t kavroTFLite_unidirectionalSequenceLSTMLayer(kavro_instance* instance,
                                                    const tflite::UnidirectionalSequenceLSTMOptions* options,
                                                    kavro_tensor* output,
                                                    kavro_tensor* const inputs[KAVRO_UNI_LSTM_INPUTS]);

int32_t kavroTFLite_bidirectionalSequenceLSTMLayerUpdateTensor(
    kavro_instance* instance, const tflite::BidirectionalSequenceLSTMOptions* options, kavro_tensor* fw_output,
    kavro_tensor* bw_output, kavro_tensor* const inputs[KAVRO_BI_LSTM_INPUTS]);
int32_t kavroTFLite_bidirectionalSequenceLSTMLayer(kavro_instance* instance,
                                                   const tflite::BidirectionalSequenceLSTMOptions* options,
                                                   kavro_tensor* fw_output, kavro_tensor* bw_output,
                                                   kavro_tensor* const inputs[KAVRO_BI_LSTM_INPUTS]);

// Shared scratch of each operator in bytes, from the tensors at the
// operator's input positions (null when absent).
uint64_t kavroTFLite_unidirectionalSequenceLSTMSharedMemorySize(kavro_tensor* const inputs[KAVRO_UNI_LSTM_INPUTS]);
uint64_t kavroTFLite_bidirectionalSequenceLSTMSharedMemorySize(kavro_tensor* const inputs[KAVRO_BI_LSTM_INPUTS]);

// Weights of one direction, each null when absent. Gate order i, f, c, o
// (the peepholes have no cell gate).
struct kavro_lstm_weights {
  int32_t n_input, n_aux, n_cell, n_output;
  int32_t activation;
  float cell_clip, proj_clip;
  const float* input_weights[4];      // [n_cell, n_input]
  const float* recurrent_weights[4];  // [n_cell, n_output]
  const float* aux_weights[4];        // [n_cell, n_aux]
  const float* peephole[3];           // [n_cell]: i, f, o
  const float* bias[4];               // [n_cell]
  const float* layer_norm[4];         // [n_cell]
  const float* projection;            // [n_output, n_cell]
  const float* projection_bias;       // [n_output]
};

// Work rows of n_cell floats for one step; a row is needed (non-null) only
// when the weights use it: `gate` with input or output layer norm,
// `hidden` with forget layer norm or a projection, `cell_gate` with cell
// layer norm.
struct kavro_lstm_step_scratch {
  float* gate;
  float* hidden;
  float* cell_gate;
};

// One time step of one batch row: reads x (n_input), aux (n_aux, or null),
// h_prev (n_output) and c_prev (n_cell); writes c_new (n_cell) and y
// (n_output). c_new and y must not overlap the inputs.
void kavroTFLite_lstmStep(const kavro_lstm_weights* w, const float* x, const float* aux, const float* h_prev,
                          const float* c_prev, float* c_new, float* y, const kavro_lstm_step_scratch* scratch);

#endif
