// The tile route of the int8 CONV_2D product (AMX on x86-64 Linux): whether
// this process may run it, and the weights packed for it at create.
//
// The AVX-512 VNNI build multiplies int8 patches by int8 weights with
// TDPBSSD when an operator's weights were packed here: int8 x int8 products
// summed into int32 lanes that wrap like every other route, so the bytes are
// those of the VNNI form. The packing is keyed by the operator's
// requantization table (its local data, unique while the operator lives) and
// records the weight pointer and shape it was made from; a call whose weights
// do not match, or any call where the route cannot run, takes the VNNI form.
//
// The packed copy is memory of its own (not the host's allocator, not the
// operator's local data), released when the operator is destroyed.
#ifndef KAVRO_LAYERS_CONV_INT8_TILES_H
#define KAVRO_LAYERS_CONV_INT8_TILES_H

#include <stdint.h>

// Weights of out_c channels of `depth` bytes as the B operand of the tile
// product: channel blocks of 16, depth blocks of 64; the tile of block b and
// depth block q holds at tiles + (b x kblocks + q) x 1024 sixteen rows of 64
// bytes, row r = w[16 b + o][64 q + 4 r + e] at byte 4 o + e, zero past the
// channels and the depth. sums[o] is the wrapped int32 sum of channel o's
// weights (zero past out_c, blocks x 16 entries).
struct kavro_conv_tiles {
  const int8_t* source;
  int32_t out_c;
  int32_t depth;
  int32_t blocks;
  int32_t kblocks;
  const int32_t* sums;
  const int8_t* tiles;
};

// 1 when the CPU has AMX-TILE and AMX-INT8 and the kernel granted this
// process the tile data state (asked once per process), else 0. Linux only.
int32_t kavroTFLite_convTilesReady(void);

// Ready, and not switched off by kavroTFLite_convTilesSetOverride.
int32_t kavroTFLite_convTilesEnabled(void);

// For tests: 0 switches the tile route off, -1 (the default) back on where
// the CPU has it. Process-wide.
void kavroTFLite_convTilesSetOverride(int32_t mode);

// Packs `weights` (out_c rows of depth bytes) for the operator whose table is
// `key`, replacing an earlier packing under that key. Does nothing (returns
// 0) where the route cannot run or the shape is out of its range; returns 1
// when packed. A failed allocation leaves the operator on the VNNI form.
int32_t kavroTFLite_convTilesPrepare(const void* key, const int8_t* weights, int32_t out_c, int64_t depth);

// Drops the packing under `key`, if any.
void kavroTFLite_convTilesRelease(const void* key);

// The packing under `key` when it was made from exactly these weights and
// this shape and the route is enabled, else null. Valid until released.
const kavro_conv_tiles* kavroTFLite_convTilesFind(const void* key, const int8_t* weights, int32_t out_c,
                                                  int64_t depth);

#endif
