// The dispatch table: one row per operator code (0..255), each row a function
// that calls the operator's members for the pass at hand, and optionally a
// size entry for the shared scratch the operator needs at run time.
#ifndef KAVRO_DISPATCH_H
#define KAVRO_DISPATCH_H

#include <stdint.h>

#include "engine/engine.h"

// Everything a row needs about the operator being dispatched.
struct kavro_row_call {
  kavro_instance* instance;
  kavro_tensor* tensors;
  const tflite::Model* model;
  const tflite::Operator* op;
  const kavro_index_vector* inputs;
  const kavro_index_vector* outputs;
  int32_t k;
  int32_t pass;
  int32_t builtin_code;
  int32_t dispatch_code;
  kavro_fuse_info* fuse;              // the pass's working record
  void** local_data;                  // &LD
  int32_t* local_data_size;           // &LS
  kavro_process_info* process_info;   // PI
  kavro_profile_create* profile_create;  // CPR (pass 1 with profiling)
  kavro_profile_layer* profile_layer;    // PR (pass 3 with a run record)
  // A row may name the inputs released after it instead of the operator's own.
  const kavro_index_vector* release_inputs;
  int32_t release_input_count;
  uint8_t absorbed;                   // set by a row whose operator a fused chain absorbed
  uint8_t* attention_seen;            // the pass's "a fused attention ran" byte
  uint8_t keep_error_text;            // the row's message stands without the operator decoration
  int32_t size_status;                // set by a size entry that cannot size its operator (with a text)
};

typedef int32_t (*kavro_row_func)(kavro_row_call* call);
typedef uint64_t (*kavro_row_size_func)(kavro_row_call* call);

struct kavro_dispatch_row {
  kavro_row_func run;               // null: the code is not supported
  kavro_row_size_func shared_size;  // null: needs no shared scratch
  // The row's output may be computed in pass 0 when its update-tensor member
  // marks it constant (and is then skipped in pass 3).
  uint8_t forwards_constants;
};

struct kavro_row_entry {
  int32_t code;
  kavro_dispatch_row row;
};

// The row of a dispatch code, or null when the code has none.
const kavro_dispatch_row* kavroTFLite_dispatchRow(int32_t code);

// Tensor record of input / output position i of the operator; null for an
// absent optional input (-1) or a position past the vector's end.
kavro_tensor* kavroTFLite_rowInput(const kavro_row_call* call, int32_t i);
kavro_tensor* kavroTFLite_rowOutput(const kavro_row_call* call, int32_t i);

// Whether the pass hands tensors to the members (destroy only frees local
// data, whatever the tensors are).
uint8_t kavroTFLite_rowUsesTensors(const kavro_row_call* call);

// Outputs 0 .. outputs-1 and inputs 0 .. inputs-1 are all present.
uint8_t kavroTFLite_rowHasTensors(const kavro_row_call* call, int32_t outputs, int32_t inputs);

// Refuses an operator whose required tensors are absent (-4 with a text).
int32_t kavroTFLite_rowMissingTensor(kavro_row_call* call);

// The channel-last preference for the row's operator (ADD and
// AVERAGE_POOL_2D hand it to their create members).
uint8_t kavroTFLite_rowPreferChannelLast(const kavro_row_call* call);

// Rows of each operator family (dispatch_<family>.cpp). Each list ends with
// an entry of code -1.
extern const kavro_row_entry kavro_rows_elementwise[];
extern const kavro_row_entry kavro_rows_convolution[];
extern const kavro_row_entry kavro_rows_cnn[];
extern const kavro_row_entry kavro_rows_resize[];
extern const kavro_row_entry kavro_rows_eltwise_math[];
extern const kavro_row_entry kavro_rows_data_movement[];
extern const kavro_row_entry kavro_rows_sequence[];
extern const kavro_row_entry kavro_rows_transformer[];

#endif
