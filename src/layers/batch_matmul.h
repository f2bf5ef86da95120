// BATCH_MATMUL: out[b] = op(X[b]) . op(Y[b]) over up to two batch axes, with
// adj_x / adj_y transposing the last two axes and batch axes of size 1 (or
// missing) broadcast. Float32 through the BLAS provider's sgemm, one call per
// batch; int8 with exact integer sums in plain loops.
#ifndef KAVRO_LAYERS_BATCH_MATMUL_H
#define KAVRO_LAYERS_BATCH_MATMUL_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

// `op` is the operator whose BatchMatMulOptions are read; none (or another
// table) reads as adj_x = adj_y = false.
int32_t kavroTFLite_batchMatMulLayerUpdateTensor(kavro_instance* instance, const tflite::Operator* op,
                                                 kavro_tensor* output, const kavro_tensor* x, const kavro_tensor* y);
int32_t kavroTFLite_batchMatMulLayerCreate(kavro_instance* instance, const tflite::Operator* op, kavro_tensor* output,
                                           const kavro_tensor* x, const kavro_tensor* y, void** local_data,
                                           int32_t* local_size, kavro_process_info* process_info);
int32_t kavroTFLite_batchMatMulLayer(kavro_instance* instance, const tflite::Operator* op, kavro_tensor* output,
                                     const kavro_tensor* x, const kavro_tensor* y, void* local_data, void* work,
                                     int32_t work_size);
int32_t kavroTFLite_batchMatMulLayerDestroy(kavro_instance* instance, void** local_data);
uint64_t kavroTFLite_batchMatMulLayerGetSharedMemorySize(kavro_instance* instance, const void* local_data);

#endif
