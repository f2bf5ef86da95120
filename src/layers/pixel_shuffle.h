// Depth-to-space of int8 images by a block of 2 or 4, optionally shifted by
// half a block: the last step of bilinear resize as convolution and of the
// int8 6-D TRANSPOSE that is this rearrangement on channel-first data.
#ifndef KAVRO_LAYERS_PIXEL_SHUFFLE_H
#define KAVRO_LAYERS_PIXEL_SHUFFLE_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

// Shapes are four dimensions in the data format's order ([N, H, W, C] for
// channel-last, [N, C, H, W] for channel-first). Nothing is checked: the
// caller guarantees the destination [N, H*B, W*B, C/(B*B)] (smaller when
// shifted) and the buffer sizes. The instance may be null (plain copies).
// Block sizes other than 2 and 4 return -1 and write nothing.
int32_t kavroTFLite_PixelShuffle_storeToOutput(kavro_instance* instance, int8_t* destination,
                                               const int32_t* destination_shape, const int8_t* source,
                                               const int32_t* source_shape, int32_t data_format, uint8_t shift,
                                               int32_t block_size);
int32_t kavroTFLite_PixelShuffle_storeToOutputX2(kavro_instance* instance, int8_t* destination,
                                                 const int32_t* destination_shape, const int8_t* source,
                                                 const int32_t* source_shape, int32_t data_format, uint8_t shift);
int32_t kavroTFLite_PixelShuffle_storeToOutputX4(kavro_instance* instance, int8_t* destination,
                                                 const int32_t* destination_shape, const int8_t* source,
                                                 const int32_t* source_shape, int32_t data_format, uint8_t shift);

#endif
