// Constants of a fused group read from its members, and the positions of the
// members of a self-attention pattern.
#ifndef KAVRO_ENGINE_TRANSFORMER_PARAMS_H
#define KAVRO_ENGINE_TRANSFORMER_PARAMS_H

#include "engine/dispatch.h"

// Element 0 of the constant second input of operator i, as float (int8
// dequantized with its first quantization entry).
int32_t kavroTFLite_fusedSelfAttentionMulParamGet(kavro_instance* instance, float* value,
                                                  const tflite::Model* model, int32_t i, kavro_tensor* tensors);
// The same value read from a constant tensor; false when it has none
// (not constant, empty, not float32 or int8, an int8 one without its scale).
bool kavroTFLite_fusedParamValue(const kavro_tensor* p, float* value);

// Head depths of the self-attention group recorded in fuse_info[k]: dimension
// 1 of the key operand of the scores product and dimension 2 of the value
// operand of the value product (both rank 3).
int32_t kavroTFLite_fusedSelfAttentionDepthParamGet(kavro_instance* instance, int32_t* depth1, int32_t* depth2,
                                                    const tflite::Model* model, int32_t k, kavro_tensor* tensors);

// Pattern positions of self-attention id 1..13. For another id the first three
// leave their outputs as they are and the last two answer -1.
void kavroTFLite_fuseSelfAttentionOperatorInputIdx(int32_t id, int32_t* query, int32_t* key, int32_t* value);
void kavroTFLite_fuseSelfAttentionOperatorMulIdx(int32_t id, int32_t* first, int32_t* second);
void kavroTFLite_fuseSelfAttentionOperatorBatchMatmul1Idx(int32_t id, int32_t* position);
void kavroTFLite_fuseSelfAttentionOperatorBatchMatmul2Idx(int32_t id, int32_t* position);
void kavroTFLite_fuseSelfAttentionOperatorSoftmaxIdx(int32_t id, int32_t* position);
// Where the fused operator's operands t2 .. t7 come from (entries 2 to 7):
// input input[i] of the member at position member[i], or -1 where the id has
// no such operand. The output t1 is the last member's output 0.
void kavroTFLite_fuseSelfAttentionOperandSources(int32_t id, int32_t member[8], int32_t input[8]);
// Members of the pattern of `id`; 0 for another id.
int32_t kavroTFLite_fuseSelfAttentionPatternLength(int32_t id);

// The detector's steps, exposed for their own tests.
bool kavroTFLite_operator_check(int32_t position, int32_t id, const tflite::Operator* op, kavro_tensor* tensors,
                                kavro_instance* instance, const kavro_operator_code_vector* operator_codes);
bool kavroTFLite_connectivity_check(int32_t position, int32_t x, const kavro_operator_vector* operators,
                                    const int32_t* connectivity, const int32_t* members);
void kavroTFLite_update_fuse_candidates(int32_t* candidates, int32_t slot, int32_t chosen, const int32_t* members,
                                        int32_t member_count, const kavro_instance* instance);
int32_t kavroTFLite_fuseSelfAttentionSearchSharedPreviousOutput(const int32_t* members, int32_t member_count,
                                                                const kavro_operator_vector* operators,
                                                                const kavro_operator_code_vector* operator_codes,
                                                                int32_t operator_count);

// The keep mark of operator k in a self-attention group record: a member whose
// output is still read after the group is computed as its own operator.
bool kavroTFLite_fuseIsKeptAttentionMember(const kavro_fuse_info* record, int32_t k);

#endif
