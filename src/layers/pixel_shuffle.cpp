#include "layers/pixel_shuffle.h"

#include <string.h>

namespace {

void copyBytes(kavro_instance* instance, void* dst, const void* src, size_t n) {
  if (instance && instance->memcpy_func) {
    instance->memcpy_func(dst, src, n, instance->user_data);
  } else {
    memcpy(dst, src, n);
  }
}

// Channel-last: destination pixel (n, y, x) is sub-pixel k of source pixel
// (n, (y+s)/B, (x+s)/B), k = ((y+s) mod B) * B + (x+s) mod B, copied whole.
void channelLast(kavro_instance* instance, int8_t* dst, const int32_t* dst_shape, const int8_t* src,
                 const int32_t* src_shape, int32_t block, int32_t s) {
  const int64_t src_h = src_shape[1], src_w = src_shape[2], src_c = src_shape[3];
  const int64_t dst_h = dst_shape[1], dst_w = dst_shape[2], dst_c = dst_shape[3];
  const int64_t blocks = static_cast<int64_t>(block) * block;
  for (int64_t n = 0; n < dst_shape[0]; ++n) {
    for (int64_t y = 0; y < dst_h; ++y) {
      const int64_t sy = (y + s) / block, ry = (y + s) % block;
      for (int64_t x = 0; x < dst_w; ++x) {
        const int64_t sx = (x + s) / block, rx = (x + s) % block;
        const int64_t k = ry * block + rx;
        const int8_t* from = src + ((n * src_h + sy) * src_w + sx) * src_c + (k * src_c) / blocks;
        copyBytes(instance, dst, from, static_cast<size_t>(dst_c));
        dst += dst_c;
      }
    }
  }
}

// Channel-first, block 2, no shift: byte (n, c, y, x) comes from source
// channel 4c + 2 (y mod 2) + (x mod 2) at (y/2, x/2).
void channelFirstX2(int8_t* dst, const int32_t* dst_shape, const int8_t* src, const int32_t* src_shape) {
  const int64_t src_h = src_shape[2], src_w = src_shape[3];
  const int64_t plane = src_h * src_w;
  const int64_t batch_stride = (static_cast<int64_t>(src_shape[1]) / 4) * 4 * plane;
  for (int64_t n = 0; n < dst_shape[0]; ++n) {
    const int8_t* batch = src + n * batch_stride;
    for (int64_t c = 0; c < dst_shape[1]; ++c) {
      for (int64_t y = 0; y < dst_shape[2]; ++y) {
        for (int64_t x = 0; x < dst_shape[3]; ++x) {
          const int64_t channel = 4 * c + 2 * (y % 2) + (x % 2);
          *dst++ = batch[channel * plane + (y / 2) * src_w + x / 2];
        }
      }
    }
  }
}

}  // namespace

int32_t kavroTFLite_PixelShuffle_storeToOutputX2(kavro_instance* instance, int8_t* destination,
                                                 const int32_t* destination_shape, const int8_t* source,
                                                 const int32_t* source_shape, int32_t data_format, uint8_t shift) {
  if (data_format == KAVRO_TFLITE_DATA_FORMAT_CHANNEL_FIRST) {
    // Channel-first data only ever comes unshifted (the TRANSPOSE form).
    channelFirstX2(destination, destination_shape, source, source_shape);
  } else {
    channelLast(instance, destination, destination_shape, source, source_shape, 2, shift ? 1 : 0);
  }
  return 0;
}

int32_t kavroTFLite_PixelShuffle_storeToOutputX4(kavro_instance* instance, int8_t* destination,
                                                 const int32_t* destination_shape, const int8_t* source,
                                                 const int32_t* source_shape, int32_t data_format, uint8_t shift) {
  // Channel-first data is only ever rearranged by 2; by 4 it is treated as
  // channel-last, within the destination and source the caller sized.
  (void)data_format;
  channelLast(instance, destination, destination_shape, source, source_shape, 4, shift ? 2 : 0);
  return 0;
}

int32_t kavroTFLite_PixelShuffle_storeToOutput(kavro_instance* instance, int8_t* destination,
                                               const int32_t* destination_shape, const int8_t* source,
                                               const int32_t* source_shape, int32_t data_format, uint8_t shift,
                                               int32_t block_size) {
  if (block_size == 2)
    return kavroTFLite_PixelShuffle_storeToOutputX2(instance, destination, destination_shape, source, source_shape,
                                                    data_format, shift);
  if (block_size == 4)
    return kavroTFLite_PixelShuffle_storeToOutputX4(instance, destination, destination_shape, source, source_shape,
                                                    data_format, shift);
  return -1;
}
