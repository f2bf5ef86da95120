// The operators that move values without arithmetic on them: TRANSPOSE,
// SPLIT, SPLIT_V, SLICE, STRIDED_SLICE, GATHER, GATHER_ND, PACK, BROADCAST_TO,
// SPACE_TO_BATCH_ND, BATCH_TO_SPACE_ND, DEPTH_TO_SPACE, and the running sum
// CUMSUM. Each has an update-tensor member (shape inference, pass 0) and a run
// member (pass 3). Every index, count and size that steers a copy comes from
// the model or from an input tensor and is checked before the first byte is
// written; a refused run leaves its outputs untouched.
#ifndef KAVRO_LAYERS_DATA_MOVEMENT_H
#define KAVRO_LAYERS_DATA_MOVEMENT_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

typedef flatbuffers::Vector<int32_t> kavro_move_indexes;

// CUMSUM
int32_t kavroTFLite_cumsumLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                            const kavro_tensor* axis);
int32_t kavroTFLite_cumsumLayer(kavro_instance* instance, const tflite::CumsumOptions* options, kavro_tensor* output,
                                const kavro_tensor* input, const kavro_tensor* axis);

// TRANSPOSE (create and destroy keep nothing; the flag and work area are not
// used in these environments)
int32_t kavroTFLite_transposeLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                               const kavro_tensor* input, const kavro_tensor* perm);
int32_t kavroTFLite_transposeLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_data_size,
                                         kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* perm,
                                         kavro_process_info* process_info);
int32_t kavroTFLite_transposeLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                   const kavro_tensor* perm, void* local_data, uint8_t flag, void* work,
                                   uint32_t work_size);
int32_t kavroTFLite_transposeLayerDestroy(kavro_instance* instance, void** local_data);

// SPLIT (axis tensor first) and SPLIT_V (data first, axis last); the outputs
// are the operator's output index vector.
int32_t kavroTFLite_splitLayerUpdateTensor(kavro_instance* instance, const tflite::SplitOptions* options,
                                           const kavro_move_indexes* outputs, const kavro_tensor* axis,
                                           const kavro_tensor* input);
int32_t kavroTFLite_splitLayer(kavro_instance* instance, const tflite::SplitOptions* options,
                               const kavro_move_indexes* outputs, const kavro_tensor* axis,
                               const kavro_tensor* input);
int32_t kavroTFLite_splitVLayerUpdateTensor(kavro_instance* instance, const tflite::SplitVOptions* options,
                                            const kavro_move_indexes* outputs, const kavro_tensor* input,
                                            const kavro_tensor* size_splits, const kavro_tensor* axis);
int32_t kavroTFLite_splitVLayer(kavro_instance* instance, const tflite::SplitVOptions* options,
                                const kavro_move_indexes* outputs, const kavro_tensor* input,
                                const kavro_tensor* size_splits, const kavro_tensor* axis);
// Shared scratch SPLIT_V's run needs for `output_count` outputs.
uint64_t kavroTFLite_splitVLayerGetSharedMemorySize(int32_t output_count);

// SLICE (the run takes the sizes from the output's shape)
int32_t kavroTFLite_sliceLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                           const kavro_tensor* begin, const kavro_tensor* size);
int32_t kavroTFLite_sliceLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                               const kavro_tensor* begin);

// STRIDED_SLICE
int32_t kavroTFLite_stridedSliceLayerUpdateTensor(kavro_instance* instance, const tflite::StridedSliceOptions* options,
                                                  kavro_tensor* output, const kavro_tensor* input,
                                                  const kavro_tensor* begin, const kavro_tensor* end,
                                                  const kavro_tensor* strides);
int32_t kavroTFLite_stridedSliceLayer(kavro_instance* instance, const tflite::StridedSliceOptions* options,
                                      kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* begin,
                                      const kavro_tensor* end, const kavro_tensor* strides);

// GATHER and GATHER_ND
int32_t kavroTFLite_gatherLayerUpdateTensor(kavro_instance* instance, const tflite::GatherOptions* options,
                                            kavro_tensor* output, const kavro_tensor* params,
                                            const kavro_tensor* indices);
int32_t kavroTFLite_gatherLayer(kavro_instance* instance, const tflite::GatherOptions* options, kavro_tensor* output,
                                const kavro_tensor* params, const kavro_tensor* indices);
int32_t kavroTFLite_gatherNDLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                              const kavro_tensor* params, const kavro_tensor* indices);
int32_t kavroTFLite_gatherNDLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* params,
                                  const kavro_tensor* indices);

// PACK (inputs are the operator's input index vector) and BROADCAST_TO (the
// run takes the target from the output's shape)
int32_t kavroTFLite_packLayerUpdateTensor(kavro_instance* instance, const tflite::PackOptions* options,
                                          kavro_tensor* output, const kavro_move_indexes* inputs);
int32_t kavroTFLite_packLayer(kavro_instance* instance, const tflite::PackOptions* options, kavro_tensor* output,
                              const kavro_move_indexes* inputs);
int32_t kavroTFLite_broadcastToLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                                 const kavro_tensor* input, const kavro_tensor* shape);
int32_t kavroTFLite_broadcastToLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input);

// SPACE_TO_BATCH_ND, BATCH_TO_SPACE_ND and DEPTH_TO_SPACE on (N, H, W, C)
int32_t kavroTFLite_spaceToBatchNDLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                                    const kavro_tensor* input, const kavro_tensor* block_shape,
                                                    const kavro_tensor* paddings);
int32_t kavroTFLite_spaceToBatchNDLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                        const kavro_tensor* block_shape, const kavro_tensor* paddings);
int32_t kavroTFLite_batchToSpaceNDLayerUpdateTensor(kavro_instance* instance, kavro_tensor* output,
                                                    const kavro_tensor* input, const kavro_tensor* block_shape,
                                                    const kavro_tensor* crops);
int32_t kavroTFLite_batchToSpaceNDLayer(kavro_instance* instance, kavro_tensor* output, const kavro_tensor* input,
                                        const kavro_tensor* block_shape, const kavro_tensor* crops);
int32_t kavroTFLite_depthToSpaceLayerUpdateTensor(kavro_instance* instance, const tflite::DepthToSpaceOptions* options,
                                                  kavro_tensor* output, const kavro_tensor* input);
int32_t kavroTFLite_depthToSpaceLayer(kavro_instance* instance, const tflite::DepthToSpaceOptions* options,
                                      kavro_tensor* output, const kavro_tensor* input);

#endif
