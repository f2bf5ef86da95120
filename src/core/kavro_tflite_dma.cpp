/*
 * Copies planes of byte rows between two memory areas, each with its own steps.
 */
#include "core/kavro_tflite_dma.h"

#include <string.h>

int32_t kavroTFLite_dma_memcpy_3d(void* dst, int32_t dst_row_step, int32_t dst_plane_step, const void* src,
                                  int32_t src_row_step, int32_t src_plane_step, int32_t bytes, int32_t rows,
                                  int32_t planes) {
  // A count of zero or less copies nothing, and planes still comes back unchanged.
  if (rows <= 0 || planes <= 0 || bytes <= 0) return planes;
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (int64_t p = 0; p < planes; ++p) {
    for (int64_t r = 0; r < rows; ++r) {
      // memcpy requires that a source row and its destination do not overlap.
      memcpy(d + p * dst_plane_step + r * dst_row_step, s + p * src_plane_step + r * src_row_step,
             static_cast<size_t>(bytes));
    }
  }
  return planes;
}
