// Strided three-level copy used by the data-movement operators.
#ifndef KAVRO_TFLITE_DMA_H
#define KAVRO_TFLITE_DMA_H

#include <stdint.h>

// For every plane p < planes and row r < rows copies `bytes` bytes from
// src + p*src_plane_step + r*src_row_step to the same place under dst.
// Offsets are formed in 64 bits. Returns `planes`.
int32_t kavroTFLite_dma_memcpy_3d(void* dst, int32_t dst_row_step, int32_t dst_plane_step, const void* src,
                                  int32_t src_row_step, int32_t src_plane_step, int32_t bytes, int32_t rows,
                                  int32_t planes);

#endif
