// The graph engine: the pass driver and dispatch table (layer_call), tensor
// lifetimes and buffer binding (lifetime), fusion detection (fusion), the
// static memory planner (dsa_allocation) and shared-memory sizing.
#ifndef KAVRO_ENGINE_H
#define KAVRO_ENGINE_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution_geometry.h"
#include "schema/model_reader.h"

typedef flatbuffers::Vector<int32_t> kavro_index_vector;
typedef flatbuffers::Vector<flatbuffers::Offset<tflite::Operator>> kavro_operator_vector;
typedef flatbuffers::Vector<flatbuffers::Offset<tflite::OperatorCode>> kavro_operator_code_vector;

// ---- Pass driver (layer_call.cpp) -------------------------------------------
int32_t kavroTFLite_eachLayers(kavro_tensor* tensors, const tflite::Model* model, kavro_instance* instance,
                               kavro_profile_run* run, int32_t pass);
// Clears `data` of every tensor whose address comes from the plan or from an
// owner; they are bound again operator by operator.
void kavroTFLite_unbindPlannedTensors(kavro_tensor* tensors, kavro_instance* instance);
int32_t kavroTFLite_fusedOpcodeConvert(int32_t builtin_code, int32_t k, const kavro_fuse_info& fuse);
void kavroTFLite_setErrorDetailWithOpcode(kavro_instance* instance, int32_t k, int32_t builtin_code);
// The channel-last preference handed to ADD's and AVERAGE_POOL_2D's create:
// `prior` when it is set (a fused attention ran earlier in the pass), else
// whether the next operator is a RESHAPE whose shape input is not of rank 4.
uint8_t kavroTFLite_preferChannelLast(const kavro_instance* instance, int32_t k, int32_t operator_count,
                                      const kavro_operator_vector* operators,
                                      const kavro_operator_code_vector* operator_codes, uint8_t prior);
// Microseconds-resolution monotonic clock, in nanoseconds.
int64_t kavroTFLite_nowNs(void);

// ---- Graph order (graph_order.cpp) ---------------------------------------------
// 0 when, in model order, every tensor an operator reads already holds data
// (graph input, constant, state tensor or an earlier output), no operator reads
// its own output and no tensor is written twice; else -4 with a text naming
// the operator and tensor (or -3 when the hook fails).
int32_t kavroTFLite_checkGraphOrder(kavro_instance* instance);

// ---- Shared-memory sizing (shared_memory.cpp) ---------------------------------
int32_t kavroTFLite_getSharedMemoryUsage(uint64_t* bytes, kavro_instance* instance, const tflite::Model* model,
                                         kavro_tensor* tensors, int32_t environment);
int32_t kavroTFLite_setReorderWorkToSubCore(kavro_instance* instance);

// ---- Lifetimes, in-place reuse and binding (lifetime.cpp) ----------------------
int32_t kavroTFLite_allocateInputTensors(kavro_tensor* tensors, kavro_instance* instance, int32_t code, int32_t pass);
int32_t kavroTFLite_allocateOutputTensors(int32_t pass, kavro_tensor* tensors, kavro_instance* instance,
                                          const kavro_index_vector* outputs, int32_t output_count, int32_t code,
                                          int32_t producer, int32_t k, int32_t operator_count);
int32_t kavroTFLite_allocateInplaceTensors(int32_t pass, kavro_tensor* tensors, kavro_instance* instance,
                                           const kavro_index_vector* inputs, int32_t input_count,
                                           const kavro_index_vector* outputs, int32_t output_count, int32_t code,
                                           int32_t k, int32_t operator_count, const kavro_fuse_info* fuse,
                                           const kavro_conv_param* conv);
int32_t kavroTFLite_allocateMsmcCache(int32_t pass, kavro_tensor* tensors, kavro_instance* instance,
                                      const kavro_index_vector* inputs, int32_t input_count,
                                      const kavro_index_vector* outputs, int32_t output_count, int32_t code,
                                      int32_t index, int32_t k, int32_t operator_count);
void kavroTFLite_releaseInputTensor(int32_t pass, kavro_tensor* tensors, kavro_instance* instance, int32_t row,
                                    int32_t last, int32_t t);
void kavroTFLite_releaseOutputTensor(int32_t pass, kavro_tensor* tensors, kavro_instance* instance, int32_t row,
                                     int32_t ignored, int32_t t);
int32_t kavroTFLite_releaseInputTensors(int32_t pass, kavro_tensor* tensors, kavro_instance* instance, int32_t row,
                                        int32_t last, const kavro_index_vector* inputs, int32_t input_count,
                                        const kavro_index_vector* outputs, int32_t output_count);

// ---- Fusion detection (fusion.cpp) ------------------------------------------------
int32_t kavroTFLite_fuseFlagCreate(kavro_fuse_info* record, kavro_tensor* tensors, kavro_instance* instance,
                                   int32_t k, int32_t operator_count, const tflite::Operator* op,
                                   const kavro_operator_vector* operators, const kavro_index_vector* inputs,
                                   const kavro_index_vector* outputs, const kavro_operator_code_vector* operator_codes,
                                   int32_t code);
int32_t kavroTFLite_fuseFlagNextState(kavro_fuse_info* record, kavro_instance* instance, int32_t code, int32_t k);
int32_t kavroTFLite_fuseIsAllocateOutputTensors(uint8_t* allocate_own, uint8_t* allocate_next,
                                                const kavro_fuse_info* record, int32_t code, int32_t k);
// Builtin code of operator i of subgraph 0 (the engine's one rule for it).
int32_t kavroTFLite_operatorCodeAt(const kavro_operator_vector* operators,
                                   const kavro_operator_code_vector* operator_codes, int32_t i);
// The detectors kavroTFLite_fuseFlagCreate runs, in its order. Each sets its
// bytes of the record when operator k starts its pattern and otherwise leaves
// them as they were; only the self-attention detector can fail.
int32_t kavroTFLite_fusePadOperator(kavro_fuse_info* record, kavro_tensor* tensors, kavro_instance* instance,
                                    int32_t k, int32_t operator_count, const tflite::Operator* op,
                                    const kavro_operator_vector* operators, const kavro_index_vector* inputs,
                                    const kavro_index_vector* outputs,
                                    const kavro_operator_code_vector* operator_codes, int32_t code);
int32_t kavroTFLite_fuseExpOrSqrtOperator(uint8_t* exp_sqrt, kavro_tensor* tensors, kavro_instance* instance,
                                          int32_t k, int32_t operator_count, const kavro_operator_vector* operators,
                                          const kavro_index_vector* outputs,
                                          const kavro_operator_code_vector* operator_codes, int32_t code);
int32_t kavroTFLite_fuseSiLUOperator(uint8_t* silu, kavro_tensor* tensors, kavro_instance* instance, int32_t k,
                                     int32_t operator_count, const kavro_operator_vector* operators,
                                     const kavro_index_vector* inputs, const kavro_index_vector* outputs,
                                     const kavro_operator_code_vector* operator_codes, int32_t code);
int32_t kavroTFLite_fusePowOperator(uint8_t* pow, int32_t* base_op, int32_t* exponent_op, int32_t* quantize_op,
                                    int32_t* exp_op, kavro_tensor* tensors, kavro_instance* instance, int32_t k,
                                    int32_t operator_count, const kavro_operator_vector* operators,
                                    const kavro_index_vector* inputs, const kavro_index_vector* outputs,
                                    const kavro_operator_code_vector* operator_codes, int32_t code);
int32_t kavroTFLite_fuseConvOperator(kavro_fuse_info* record, kavro_tensor* tensors, kavro_instance* instance,
                                     int32_t k, int32_t operator_count, const tflite::Operator* op,
                                     const kavro_operator_vector* operators, const kavro_index_vector* inputs,
                                     const kavro_index_vector* outputs,
                                     const kavro_operator_code_vector* operator_codes, int32_t code);
int32_t kavroTFLite_fuseConvToFcOperator(uint8_t* conv_to_fc, kavro_tensor* tensors, kavro_instance* instance,
                                         int32_t k, int32_t operator_count, const tflite::Operator* op,
                                         const kavro_operator_vector* operators, const kavro_index_vector* inputs,
                                         const kavro_index_vector* outputs,
                                         const kavro_operator_code_vector* operator_codes, int32_t code);
// 0 when tensor_index descends, through input 0 of each producer, from a MEAN
// before operator k; 1 otherwise.
uint8_t kavroTFLite_fuseIsChannelFirstInput(int32_t k, const tflite::Operator* op,
                                            const kavro_operator_vector* operators,
                                            const kavro_operator_code_vector* operator_codes, int32_t tensor_index);
int32_t kavroTFLite_fuseConcatLayer(kavro_fuse_info* record, kavro_tensor* tensors, kavro_instance* instance,
                                    int32_t k, int32_t operator_count, const tflite::Operator* op,
                                    const kavro_operator_vector* operators, const kavro_index_vector* inputs,
                                    const kavro_index_vector* outputs,
                                    const kavro_operator_code_vector* operator_codes, int32_t code);
int32_t kavroTFLite_fuseLayernormOperator(kavro_fuse_info* record, kavro_tensor* tensors, kavro_instance* instance,
                                          int32_t k, int32_t operator_count, const kavro_operator_vector* operators,
                                          const kavro_operator_code_vector* operator_codes, int32_t code);
int32_t kavroTFLite_fuseSelfAttentionOperator(kavro_fuse_info* record, kavro_tensor* tensors,
                                              kavro_instance* instance, int32_t k, int32_t operator_count,
                                              const kavro_operator_vector* operators,
                                              const kavro_operator_code_vector* operator_codes, int32_t code);

// ---- Static memory planner (dsa_allocation.cpp) -------------------------------------
int32_t kavroTFLite_dsaMemoryAllocation(kavro_tensor* tensors, kavro_instance* instance);
// 0, or -3 when the size does not fit in 64 bits (then `bytes` is untouched).
int32_t kavroTFLite_dsaOffsetListUsage(uint64_t* bytes, kavro_instance* instance);

// One place an interval may start, gathered from the gaps of one operator's
// offset list; 16 bytes, as the planner work buffer lays them out.
struct kavro_dsa_candidate {
  int64_t offset;
  int32_t op;
};

// Carves the planner work buffer into `operator_count` offset lists and the
// candidate buffer.
int32_t kavroTFLite_allocateOffsetBuffer(kavro_dsa_offset_info*** lists, kavro_dsa_candidate** candidates,
                                         kavro_instance* instance, int32_t operator_count, int32_t tensor_count);
void kavrotFLite_dsaMemoryAllocationResetOffset(kavro_dsa_offset_info** lists, kavro_instance* instance);
// Plans (or, for a restored instance, replays) one memory type and assigns it.
int32_t kavroTFLite_dsaMemoryAllocationOneMemoryType(kavro_tensor* tensors, kavro_dsa_offset_info** lists,
                                                     kavro_dsa_candidate* candidates, kavro_instance* instance,
                                                     int32_t type);
int32_t kavroTFLite_dsaMemoryAllocationOneMemoryTypeCalc(kavro_tensor* tensors, kavro_dsa_offset_info** lists,
                                                         kavro_dsa_candidate* candidates, kavro_instance* instance,
                                                         int32_t type);
int32_t kavroTFLite_dsaMemoryAllocationOneMemoryTypeRestore(kavro_tensor* tensors, kavro_dsa_offset_info** lists,
                                                            kavro_instance* instance, int32_t type);
int32_t kavroTFLite_dsaMemoryAllocationOneMemoryTypeAssign(kavro_tensor* tensors, kavro_instance* instance,
                                                           int32_t type);
int32_t kavroTFLite_dsaValidateAddress(kavro_tensor* tensors, kavro_dsa_offset_info** lists, kavro_instance* instance);
// Addresses of the MID, EXTS and GLOBAL tensors and each operator's MID
// cache, work and spare areas above them.
int32_t kavroTFLite_dsaAllocateTensors(kavro_instance* instance);

#endif
