// The pass driver: walks the operators of subgraph 0 in model order and runs
// one of the five passes over them through the dispatch table.
#include <stdio.h>
#include <string.h>
#include <time.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#endif

#include <emmintrin.h>
#include <type_traits>

#include "core/kavro_error_texts.h"
#include "core/tensor.h"
#include "engine/dispatch.h"

#if defined(_WIN32)
// Nanoseconds from a counter that is meant for measuring intervals, so only the difference of two
// readings has a meaning. The tick frequency is asked for once, on the first call, and kept.
int64_t kavroTFLite_nowNs(void) {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Whole seconds and the remainder apart, so the product cannot overflow.
  const int64_t ticks = static_cast<int64_t>(now.QuadPart);
  // With 10,000,000 ticks a second, 25,000,003 ticks give 2 whole seconds and 5,000,003 ticks left
  // over: 2,000,000,000 + 500,000,300 ns. Multiplying the full count by 1,000,000,000 first would
  // pass the 64-bit limit after about 15 minutes of ticks at that rate.
  return (ticks / frequency) * 1000000000LL + (ticks % frequency) * 1000000000LL / frequency;
}
#else
// The monotonic clock does not jump when the system time is set, so a later reading minus an
// earlier one is never negative.
int64_t kavroTFLite_nowNs(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
#endif

namespace {

// Bound of the dispatch table: a code of 256 or more is dropped when the table is filled and finds
// no row when looked up.
constexpr int32_t kCodeCount = 256;

struct DispatchTable {
  kavro_dispatch_row rows[kCodeCount];
};

// The entry list has no length; a negative code ends it, so each list must close with such an
// entry. A code that appears twice keeps the row added last.
void add_rows(DispatchTable* table, const kavro_row_entry* entries) {
  for (const kavro_row_entry* e = entries; e->code >= 0; ++e) {
    if (e->code < kCodeCount) table->rows[e->code] = e->row;
  }
}

// The table starts zeroed, so a code that no list mentions keeps a null run pointer, which is how
// the lookup recognizes an unsupported operator. Where two lists share a code, the list added
// later wins.
DispatchTable build_table() {
  DispatchTable table{};
  add_rows(&table, kavro_rows_elementwise);
  add_rows(&table, kavro_rows_convolution);
  add_rows(&table, kavro_rows_cnn);
  add_rows(&table, kavro_rows_resize);
  add_rows(&table, kavro_rows_eltwise_math);
  add_rows(&table, kavro_rows_data_movement);
  add_rows(&table, kavro_rows_sequence);
  add_rows(&table, kavro_rows_transformer);
  return table;
}

// Rounds down to whole microseconds: 1,999 ns count as 1.
int64_t micros_since(int64_t start_ns) { return (kavroTFLite_nowNs() - start_ns) / 1000; }

// An operator may come without an index vector at all; that counts as length 0, so callers need no
// null test of their own.
int32_t vector_length(const kavro_index_vector* v) { return v ? static_cast<int32_t>(v->size()) : 0; }

}  // namespace

// The table is built on the first call and never changes afterwards, so the returned pointer stays
// valid and may be kept. Null means that the code is out of range or has no run function.
const kavro_dispatch_row* kavroTFLite_dispatchRow(int32_t code) {
  static const DispatchTable table = build_table();
  if (code < 0 || code >= kCodeCount || !table.rows[code].run) return nullptr;
  return &table.rows[code];
}

// Null stands for three cases alike: no input list, a position past its end, or a negative index,
// which is how a model leaves out an optional input. Rows must test the result before using an
// optional input.
kavro_tensor* kavroTFLite_rowInput(const kavro_row_call* call, int32_t i) {
  if (!call->inputs || i < 0 || static_cast<uint32_t>(i) >= call->inputs->size()) return nullptr;
  const int32_t t = call->inputs->Get(static_cast<uint32_t>(i));
  return t >= 0 ? &call->tensors[t] : nullptr;
}

// Same null cases as for inputs. run_row depends on this when it asks for output 0 of an operator
// that may have none.
kavro_tensor* kavroTFLite_rowOutput(const kavro_row_call* call, int32_t i) {
  if (!call->outputs || i < 0 || static_cast<uint32_t>(i) >= call->outputs->size()) return nullptr;
  const int32_t t = call->outputs->Get(static_cast<uint32_t>(i));
  return t >= 0 ? &call->tensors[t] : nullptr;
}

// True in the update, create and predict passes and false in the others, the DSA pass among them.
uint8_t kavroTFLite_rowUsesTensors(const kavro_row_call* call) {
  return call->pass == EACH_LAYERS_UPDATE_TENSOR || call->pass == EACH_LAYERS_CREATE ||
         call->pass == EACH_LAYERS_PREDICT;
}

// Checks positions from 0 up to the given counts, so a row passes the number of leading tensors it
// cannot do without and tests optional ones after them itself. A count of 0 checks nothing.
uint8_t kavroTFLite_rowHasTensors(const kavro_row_call* call, int32_t outputs, int32_t inputs) {
  for (int32_t i = 0; i < outputs; ++i)
    if (!kavroTFLite_rowOutput(call, i)) return 0;
  for (int32_t i = 0; i < inputs; ++i)
    if (!kavroTFLite_rowInput(call, i)) return 0;
  return 1;
}

// Sets the message and hands back the matching status, so a row can return this call's result
// directly; run_operator then adds the operator to the text unless the row asked to keep it.
int32_t kavroTFLite_rowMissingTensor(kavro_row_call* call) {
  kavroTFLite_setError(call->instance, "%s", KAVRO_TEXT_CNN_MISSING_TENSOR);
  return KAVRO_TFLITE_STATUS_INVALID_MODEL;
}

// Once an attention operator has run in this pass, attention_seen is passed as the prior answer
// and settles the result for the operators after it. A call without that pointer counts as not
// seen.
uint8_t kavroTFLite_rowPreferChannelLast(const kavro_row_call* call) {
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(call->model);
  return kavroTFLite_preferChannelLast(call->instance, call->k, call->instance->operator_count,
                                       sg ? sg->operators() : nullptr, call->model->operator_codes(),
                                       call->attention_seen ? *call->attention_seen : 0);
}

// Picks the code whose row runs for operator k. For a layer norm fused from operators 4, 5, 6 and
// 7, operator 7 runs the whole as KAVRO_OPCODE_LAYER_NORM, operators 4 to 6 become
// KAVRO_OPCODE_FUSED_MEMBER, and operator 9 keeps its own code. The conversion to fully connected
// is tested first and overrides the others.
int32_t kavroTFLite_fusedOpcodeConvert(int32_t builtin_code, int32_t k, const kavro_fuse_info& fuse) {
  if (fuse.conv_to_fc) return static_cast<int32_t>(tflite::BuiltinOperator::FULLY_CONNECTED);
  // The count is checked before it is used as an index: an empty record would otherwise read
  // ops[-1].
  const bool last = fuse.count > 0 && fuse.count <= KAVRO_FUSE_MAX_MEMBERS && k == fuse.ops[fuse.count - 1];
  if (fuse.attention && last) return KAVRO_OPCODE_ATTENTION;
  if (fuse.layer_norm && last) return KAVRO_OPCODE_LAYER_NORM;
  if (fuse.layer_norm || fuse.attention) {
    for (int32_t j = 0; j < fuse.count && j < KAVRO_FUSE_MAX_MEMBERS; ++j) {
      if (fuse.ops[j] == k) return KAVRO_OPCODE_FUSED_MEMBER;
    }
  }
  return builtin_code;
}

// Adds the operator's number and name to the current message. Does nothing when the instance lacks
// either of the two text buffers.
void kavroTFLite_setErrorDetailWithOpcode(kavro_instance* instance, int32_t k, int32_t builtin_code) {
  if (!instance->error_detail || !instance->error_detail_work) return;
  // The message is formatted from a copy, since it is also the destination.
  // When nothing wrote a message since the last decoration (a member that
  // fails without one), the copy kept then is decorated afresh: the text
  // never grows by a decoration per failed call.
  if (!instance->error_decorated) {
    memcpy(instance->error_detail_work, instance->error_detail, KAVRO_ERROR_DETAIL_SIZE);
    // The copy takes the full buffer size, so the last byte is forced to zero to make sure the
    // text ends inside it.
    instance->error_detail_work[KAVRO_ERROR_DETAIL_SIZE - 1] = 0;
  }
  kavroTFLite_setError(instance, KAVRO_TEXT_OPERATOR_DECORATION, instance->error_detail_work, k,
                       kavroTFLite_builtinOperatorName(builtin_code));
  // While this stays set, the copy above is skipped and the undecorated text saved earlier is used
  // again.
  instance->error_decorated = 1;
}

// Decides from the operator after k. A prior answer that is nonzero stands, and the last operator,
// having no follower, gets the prior value back. Otherwise only a following RESHAPE with a second
// input whose rank is not 4 gives 1.
uint8_t kavroTFLite_preferChannelLast(const kavro_instance* instance, int32_t k, int32_t operator_count,
                                      const kavro_operator_vector* operators,
                                      const kavro_operator_code_vector* operator_codes, uint8_t prior) {
  if (prior || !operators || k + 1 >= operator_count) return prior;
  if (kavroTFLite_operatorCodeAt(operators, operator_codes, k + 1) !=
      static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE))
    return 0;
  const kavro_index_vector* inputs = operators->Get(static_cast<uint32_t>(k + 1))->inputs();
  // A RESHAPE can carry its target shape in its options and have a single input; there is no
  // tensor to look at then.
  if (!inputs || inputs->size() < 2) return 0;
  const int32_t shape = inputs->Get(1);
  if (shape < 0 || shape >= instance->tensor_count) return 0;
  return instance->tensors[shape].rank != 4 ? 1 : 0;
}

namespace {

// State of one walk over the operators, living for a single kavroTFLite_eachLayers call. The
// working record and attention_seen carry over from one operator to the next, so operators must be
// visited in ascending order.
struct Pass {
  kavro_tensor* tensors;
  const tflite::Model* model;
  kavro_instance* instance;
  kavro_profile_run* run;
  int32_t pass;
  const kavro_operator_vector* ops;
  const kavro_operator_code_vector* codes;
  int32_t n;
  // Fusion record of the current operator. Outside the update pass it is reloaded from the
  // instance for each operator; in the update pass it runs on from the previous operator.
  kavro_fuse_info working;
  // Starts at 0 in every pass and is never cleared within one.
  uint8_t attention_seen;
};

// The per-operator records are written in 16-byte moves: the string
// instructions a plain assignment or zero initialization of these sizes
// compiles to cost more than many operators of a small network take.
template <typename T>
void zero_fill(T* dst) {
  static_assert(std::is_trivially_copyable<T>::value, "written as bytes");
  char* d = reinterpret_cast<char*>(dst);
  size_t i = 0;
  // Unaligned stores, so the record may sit at any address. The loop covers whole 16-byte blocks
  // and the memset the rest: a 40-byte type takes two stores and 8 bytes of memset.
  for (; i + 16 <= sizeof(T); i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_setzero_si128());
  memset(d + i, 0, sizeof(T) - i);
}

// The two records must not overlap, because the remainder below 16 bytes goes through memcpy.
void copy_fuse(kavro_fuse_info* dst, const kavro_fuse_info* src) {
  static_assert(std::is_trivially_copyable<kavro_fuse_info>::value, "copied as bytes");
  char* d = reinterpret_cast<char*>(dst);
  const char* s = reinterpret_cast<const char*>(src);
  size_t i = 0;
  for (; i + 16 <= sizeof(kavro_fuse_info); i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
  memcpy(d + i, s + i, sizeof(kavro_fuse_info) - i);
}

// The code passed in is the model's own operator code, not the dispatch code, so the message names
// the operator as the model has it. The status comes back unchanged for the caller to return.
int32_t fail(Pass* p, int32_t k, int32_t code, int32_t status) {
  kavroTFLite_setErrorDetailWithOpcode(p->instance, k, code);
  return status;
}

// Binding of operator k's outputs (or k+1's, for a chain) in passes 2 and 3.
int32_t bind_outputs(Pass* p, int32_t k, int32_t code, const tflite::Operator* op, kavro_row_call* call) {
  kavro_instance* I = p->instance;
  // Either operator k's own outputs are bound now, or those of k + 1 because the two run as a
  // chain, or neither. If both flags are set, own wins.
  uint8_t own = 0, next = 0;
  kavroTFLite_fuseIsAllocateOutputTensors(&own, &next, &p->working, code, k);
  const int32_t in_count = vector_length(op->inputs()), out_count = vector_length(op->outputs());
  if (own) {
    if (I->memory_mode == 1) {
      const kavro_conv_param conv{};
      kavroTFLite_allocateInplaceTensors(p->pass, p->tensors, I, op->inputs(), in_count, op->outputs(), out_count,
                                         code, k, p->n, &p->working, &conv);
      if (int32_t s = kavroTFLite_allocateOutputTensors(p->pass, p->tensors, I, op->outputs(), out_count, code, k, k,
                                                        p->n))
        return s;
    }
    kavroTFLite_allocateMsmcCache(p->pass, p->tensors, I, op->inputs(), in_count, op->outputs(), out_count, code, k,
                                  k, p->n);
    // Kept for release, which frees these inputs in the EXP/SQRT case. When k's own outputs are
    // not bound here, the fields stay null and 0 from the zero fill.
    call->release_inputs = op->inputs();
    call->release_input_count = in_count;
  } else if (next && k + 1 < p->n) {
    // The outputs belong to k + 1 but are bound while k runs, hence the two different operator
    // numbers in the calls below; in the branch above both are k.
    const tflite::Operator* op_next = p->ops->Get(static_cast<uint32_t>(k + 1));
    const int32_t code_next = kavroTFLite_operatorCodeAt(p->ops, p->codes, k + 1);
    const int32_t next_outs = vector_length(op_next->outputs());
    if (I->memory_mode == 1) {
      if (int32_t s = kavroTFLite_allocateOutputTensors(p->pass, p->tensors, I, op_next->outputs(), next_outs,
                                                        code_next, k + 1, k, p->n))
        return s;
    }
    kavroTFLite_allocateMsmcCache(p->pass, p->tensors, I, nullptr, 0, op_next->outputs(), next_outs, code_next,
                                  k + 1, k, p->n);
  }
  return 0;
}

// Releases the inputs of an earlier fused member at the time operator k runs. Members hold their
// inputs until the fused operator has used them, because that one does the work for the group.
int32_t release_members(Pass* p, int32_t member, int32_t k) {
  const tflite::Operator* op = p->ops->Get(static_cast<uint32_t>(member));
  return kavroTFLite_releaseInputTensors(p->pass, p->tensors, p->instance, member, k, op->inputs(),
                                         vector_length(op->inputs()), nullptr, 0);
}

// Guards indices taken from a fusion record before they are used to fetch an operator or a stored
// record.
bool valid_op(const Pass* p, int32_t i) { return i >= 0 && i < p->n; }

// Releases after operator k in passes 2 and 3 (memory mode 1), then the
// fusion record's end-of-operator update.
int32_t release(Pass* p, int32_t k, int32_t code, int32_t dispatch, const tflite::Operator* op,
                const kavro_row_call* call) {
  kavro_fuse_info& w = p->working;
  const bool releases = (p->pass == EACH_LAYERS_DSA || p->pass == EACH_LAYERS_PREDICT) && p->instance->memory_mode == 1;
  if (!releases) {
    // The record must advance even when nothing is released, since the update pass carries it on
    // to the next operator.
    kavroTFLite_fuseFlagNextState(&w, p->instance, code, k);
    return 0;
  }
  const int32_t EXP = static_cast<int32_t>(tflite::BuiltinOperator::EXP);
  const int32_t SQRT = static_cast<int32_t>(tflite::BuiltinOperator::SQRT);
  const int32_t POW = static_cast<int32_t>(tflite::BuiltinOperator::POW);
  const bool last_member = w.count > 0 && w.count <= KAVRO_FUSE_MAX_MEMBERS && k == w.ops[w.count - 1];
  // These inputs were recorded by bind_outputs and are released under number k - 1, the operator
  // before this one.
  if (w.exp_sqrt && (code == EXP || code == SQRT)) {
    kavroTFLite_releaseInputTensors(p->pass, p->tensors, p->instance, k - 1, k, call->release_inputs,
                                    call->release_input_count, nullptr, 0);
  }
  // The inputs of the first two operators of the pattern are held back until POW itself has run.
  if (w.pow && code == POW) {
    for (int32_t j = 0; j < 2; ++j) {
      if (valid_op(p, w.pow_ops[j])) release_members(p, w.pow_ops[j], k);
    }
  }
  if (w.layer_norm && last_member) {
    for (int32_t j = 0; j < w.count; ++j) {
      if (valid_op(p, w.ops[j])) release_members(p, w.ops[j], k);
    }
  }
  if (w.attention && last_member) {
    for (int32_t j = 0; j < w.count; ++j) {
      // An attention member marked in keep_inputs does not give up its inputs here.
      if (valid_op(p, w.ops[j]) && w.keep_inputs[j] == 0) release_members(p, w.ops[j], k);
    }
  }
  // Both conditions are worked out before kavroTFLite_fuseFlagNextState, which updates the record
  // they read. Evaluated after it, they could describe the next state instead of operator k.
  const bool in_pow = w.pow && (k == w.pow_ops[0] || k == w.pow_ops[1] || k == w.pow_ops[2]);
  // Inputs of fused operators are handled by the cases above and must not be released early. The
  // closing attention operator is dispatched as KAVRO_OPCODE_ATTENTION, not as a member, so it
  // still takes the general release.
  const bool skip_general = w.exp_sqrt || in_pow || w.layer_norm || (w.attention && dispatch == KAVRO_OPCODE_FUSED_MEMBER);
  kavroTFLite_fuseFlagNextState(&w, p->instance, code, k);
  if (!skip_general) {
    kavroTFLite_releaseInputTensors(p->pass, p->tensors, p->instance, k, k, op->inputs(),
                                    vector_length(op->inputs()), op->outputs(), vector_length(op->outputs()));
  }
  return 0;
}

// Runs the row of one operator, with constant forwarding for the rows that
// take part in it.
int32_t run_row(Pass* p, const kavro_dispatch_row* row, kavro_row_call* call) {
  kavro_tensor* out = kavroTFLite_rowOutput(call, 0);
  if (row->forwards_constants && out) {
    // A constant output was already computed in the update pass, so predicting has nothing left to
    // do.
    if (p->pass == EACH_LAYERS_PREDICT && out->constant) return 0;
    if (p->pass == EACH_LAYERS_UPDATE_TENSOR) {
      // The row's own update comes first: out->constant and the shape are read only after it has
      // run.
      if (int32_t s = row->run(call)) return s;
      if (!out->constant) {
        // A buffer forwarded by an earlier allocation, when the output was
        // still constant, would hide the planned address in memory mode 1.
        if (p->instance->memory_mode == 1 && out->data && !out->dsa.planned && !out->data_in_model)
          kavroTFLite_freeTensorBuffer(out, p->instance);
        return 0;
      }
      // Shapes may have changed since the last allocation (a resized input):
      // the buffer is sized for the shape inferred now, kept only when its
      // element count still fits exactly.
      const bool kept = out->data && out->allocated_length == kavroTFLite_getTensorLength(out);
      kavroTFLite_allocateTensorBuffer(out, p->instance);
      if (!out->data) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
      if (!kept)
        p->instance->bytes[KAVRO_BYTES_CONSTANT_FORWARD_TENSOR] +=
            static_cast<int64_t>(out->allocated_length) * kavroTFLite_getTensorUnit(out->type);
      // The output is computed right here by running the row once as if predicting. The pass is
      // changed on a copy so that the caller's call still says update; the copy's pointers lead to
      // the same tensors and operator state.
      kavro_row_call forward = *call;
      forward.pass = EACH_LAYERS_PREDICT;
      forward.profile_layer = nullptr;
      return row->run(&forward);
    }
  }
  return row->run(call);
}

// Takes one operator through the pass in a fixed order: graph inputs, fusion record, output
// binding, the row itself, then releases. Outputs must be bound before the row can write them, and
// inputs may be released only after it has read them.
int32_t run_operator(Pass* p, int32_t k) {
  kavro_instance* I = p->instance;
  const bool profile_create = p->pass == EACH_LAYERS_CREATE && I->profile_creates;
  const bool profile_run = p->pass == EACH_LAYERS_PREDICT && p->run && p->run->layers;
  int64_t t_op = 0;
  if (profile_create) {
    t_op = kavroTFLite_nowNs();
    I->profile_creates[k].create_us = 0;
  }
  if (profile_run) {
    t_op = kavroTFLite_nowNs();
    kavro_profile_layer& layer = p->run->layers[k];
    // The records are reused between runs, and reorder_us is added to further down, so old figures
    // have to go first.
    layer.total_us = layer.reorder_us = layer.kernel_us = layer.transform_pre_us = layer.transform_post_us = 0;
    layer.transfer_count = layer.transfer_bytes = 0;
  }

  const tflite::Operator* op = p->ops->Get(static_cast<uint32_t>(k));
  const int32_t code = kavroTFLite_operatorCodeAt(p->ops, p->codes, k);

  // Graph inputs are prepared once per pass, ahead of the first row. The time is charged to
  // operator 0 as reordering, and is part of its total as well.
  if (k == 0 && p->pass >= EACH_LAYERS_CREATE && p->pass <= EACH_LAYERS_PREDICT) {
    const int64_t t_in = kavroTFLite_nowNs();
    const int32_t s = kavroTFLite_allocateInputTensors(p->tensors, I, code, p->pass);
    if (profile_run) p->run->layers[0].reorder_us += micros_since(t_in);
    if (s) return fail(p, 0, code, s);
  }

  // An operator already claimed by an earlier layer norm or attention keeps the record it was
  // given; detecting again here would overwrite it.
  if (p->pass == EACH_LAYERS_CREATE && !I->fuse_info[k].layer_norm && !I->fuse_info[k].attention) {
    if (int32_t s = kavroTFLite_fuseFlagCreate(&p->working, p->tensors, I, k, p->n, op, p->ops, op->inputs(),
                                               op->outputs(), p->codes, code))
      return fail(p, k, code, s);
    I->fuse_info[k] = p->working;
    if ((p->working.layer_norm || p->working.attention) && p->working.count >= 2) {
      // Every member gets the same record. If detection at operator 4 finds members 4, 5, 6 and 7,
      // entries 5 to 7 are filled now, and the test above then skips them when their turn comes.
      for (int32_t j = 1; j < p->working.count && j < KAVRO_FUSE_MAX_MEMBERS; ++j) {
        if (valid_op(p, p->working.ops[j])) I->fuse_info[p->working.ops[j]] = p->working;
      }
    }
  }
  // Later passes work from what create stored. The update pass does not read the stored records
  // and relies on the running one.
  if (p->pass != EACH_LAYERS_UPDATE_TENSOR) copy_fuse(&p->working, &I->fuse_info[k]);

  kavro_row_call call;
  // Fields not assigned below, such as release_inputs, absorbed and keep_error_text, must start at
  // zero, since they are read after the row even if it never touches them.
  zero_fill(&call);
  call.instance = I;
  call.tensors = p->tensors;
  call.model = p->model;
  call.op = op;
  call.inputs = op->inputs();
  call.outputs = op->outputs();
  call.k = k;
  call.pass = p->pass;
  call.builtin_code = code;
  call.fuse = &p->working;
  // Passed by address into per-operator slots of the instance, so what a row stores there outlives
  // this call and is found again in a later pass.
  call.local_data = &I->local_data[k];
  call.local_data_size = &I->local_data_size[k];
  call.process_info = &I->process_info[k];
  call.profile_create = profile_create ? &I->profile_creates[k] : nullptr;
  call.profile_layer = profile_run ? &p->run->layers[k] : nullptr;
  call.attention_seen = &p->attention_seen;

  if (p->pass == EACH_LAYERS_DSA || p->pass == EACH_LAYERS_PREDICT) {
    if (int32_t s = bind_outputs(p, k, code, op, &call)) return fail(p, k, code, s);
  }
  // The spare range is a field of the instance shared by all operators, so it has to point at
  // operator k's planned range before the row runs.
  I->mid_spare = static_cast<uint8_t*>(I->dsa_info[k].spare_address);
  I->mid_spare_size = I->dsa_info[k].spare_size;

  const int32_t dispatch = kavroTFLite_fusedOpcodeConvert(code, k, p->working);
  call.dispatch_code = dispatch;
  const kavro_dispatch_row* row = kavroTFLite_dispatchRow(dispatch);
  if (!row) {
    kavroTFLite_setError(I, "%s", KAVRO_TEXT_OPERATOR_NOT_SUPPORTED);
    return fail(p, k, code, KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR);
  }
  // A row that sets keep_error_text has its message passed on without the operator decoration.
  if (int32_t s = run_row(p, row, &call)) return call.keep_error_text ? s : fail(p, k, code, s);
  // Set only after the row has succeeded, so the attention operator itself still sees the value
  // from before it.
  if (dispatch == KAVRO_OPCODE_ATTENTION) p->attention_seen = 1;

  if (p->pass == EACH_LAYERS_DSA) {
    I->dsa_info[k].absorbed = (dispatch == KAVRO_OPCODE_FUSED_MEMBER || call.absorbed) ? 1 : 0;
    // Read after the row has run, so a size the row sets during this pass is included in the plan.
    I->dsa_info[k].work_size = I->process_info[k].msmc_work_size;
  }
  if (int32_t s = release(p, k, code, dispatch, op, &call)) return fail(p, k, code, s);
  if (p->pass == EACH_LAYERS_PREDICT) {
    // Scratch memory belongs to one operator; clearing it keeps the next one from picking up a
    // stale address.
    I->msmc_cache = nullptr;
    I->msmc_cache_size = 0;
    I->mid_spare = nullptr;
    I->mid_spare_size = 0;
  }
  if (profile_create) I->profile_creates[k].create_us = micros_since(t_op);
  if (profile_run) p->run->layers[k].total_us = micros_since(t_op);
  return 0;
}

}  // namespace

// Only addresses that came from the memory plan are dropped. Tensors with a buffer of their own,
// or data in the model, keep their pointer.
void kavroTFLite_unbindPlannedTensors(kavro_tensor* tensors, kavro_instance* instance) {
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    if (tensors[i].dsa.planned) tensors[i].data = nullptr;
  }
}

// Runs one pass over all operators and stops at the first failure. The run record is optional;
// without it no timestamps are taken here.
int32_t kavroTFLite_eachLayers(kavro_tensor* tensors, const tflite::Model* model, kavro_instance* instance,
                               kavro_profile_run* run, int32_t pass) {
  Pass p{};
  p.tensors = tensors;
  p.model = model;
  p.instance = instance;
  p.run = run;
  p.pass = pass;
  memset(&p.working, 0, sizeof p.working);
  kavroTFLite_init_kavro_fuse_info(&p.working);
  if (run) run->start_ns = kavroTFLite_nowNs();
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(model);
  if (!sg) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  p.ops = sg->operators();
  p.codes = model->operator_codes();
  if (run) run->loop_start_ns = kavroTFLite_nowNs();
  // The operator count was fixed at create; the model cannot have changed.
  p.n = p.ops ? static_cast<int32_t>(p.ops->size()) : 0;
  // The instance's per-operator arrays are indexed by k throughout the pass, so a different
  // operator count would reach outside them.
  if (p.n != instance->operator_count) return KAVRO_TFLITE_STATUS_INVALID_MODEL;

  for (int32_t k = 0; k < p.n; ++k) {
    if (int32_t s = run_operator(&p, k)) {
      // A failed pass leaves the tensors as a finished one would: planned
      // addresses bound so far are not the tensors' own and must not outlive
      // the plan they came from.
      kavroTFLite_unbindPlannedTensors(tensors, instance);
      return s;
    }
  }

  if (run) run->loop_end_ns = kavroTFLite_nowNs();
  if (pass == EACH_LAYERS_CREATE) instance->reorder_work_size = 0;
  kavroTFLite_unbindPlannedTensors(tensors, instance);
  // Lifetimes are stretched before the planner below reads them. With 10 operators last_use
  // becomes 9, which keeps the tensor's memory from being reused by another tensor before the end.
  // A graph input still at -1 had no last use recorded.
  if (instance->memory_mode == 1) {
    for (int32_t i = 0; i < instance->tensor_count; ++i) {
      kavro_tensor& t = tensors[i];
      if ((instance->flags & KAVRO_TFLITE_FLAG_DIRECT_IO) && t.is_graph_output) t.dsa.last_use = p.n - 1;
      if (t.is_graph_input && t.dsa.last_use == -1) t.dsa.last_use = p.n - 1;
    }
  }
  if (pass == EACH_LAYERS_DSA) {
    // Planning needs the lifetimes and sizes of the whole graph, so it can only follow the
    // complete walk.
    if (int32_t s = kavroTFLite_dsaMemoryAllocation(tensors, instance)) {
      kavroTFLite_setError(instance, "kavroTFLite_dsaMemoryAllocation failed");
      return s;
    }
  }
  if (run) run->end_ns = kavroTFLite_nowNs();
  return 0;
}
