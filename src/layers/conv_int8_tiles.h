// The packed routes of the int8 CONV_2D product on x86-64 Linux: the weights
// packed once at create, for the tile instructions (AMX) where this process
// may run them and for the VNNI form in registers.
//
// The AVX-512 VNNI build multiplies int8 patches by int8 weights with
// TDPBSSD, or with VPDPBUSD on the packed rows as they stand, when an
// operator's weights were packed here: products summed into int32 lanes that
// wrap like every other route, so the bytes are those of the VNNI form. The
// packing is keyed by the operator's requantization table (its local data,
// unique while the operator lives) and records the weight pointer and shape
// it was made from; a call whose weights do not match takes the VNNI form
// that packs its weights itself.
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
//
// The builds without AVX-512 VNNI take the weights as int16 pairs instead:
// pairs[(b x kpairs + p) x 32 + 2 o + e] = w[16 b + o][2 p + e] with
// kpairs = (depth + 1) / 2, zero past the channels and the depth, and tiles
// null.
#define KAVRO_CONV_PACK_TILES 0
#define KAVRO_CONV_PACK_PAIRS 1
// The pairs are made only up to this depth: deeper products run the own GEMM.
#define KAVRO_CONV_PACK_PAIRS_MAX_DEPTH 1024
struct kavro_conv_tiles {
  const int8_t* source;
  int32_t out_c;
  int32_t depth;
  int32_t blocks;
  int32_t kblocks;
  int32_t layout;
  const int32_t* sums;
  const int8_t* tiles;
  const int16_t* pairs;
};

// 1 when the CPU has AMX-TILE and AMX-INT8 and the kernel granted this
// process the tile data state (asked once per process), else 0. Linux only.
int32_t kavroTFLite_convTilesReady(void);

// Ready, and not switched off by kavroTFLite_convTilesSetOverride.
int32_t kavroTFLite_convTilesEnabled(void);

// For tests: 0 switches both packed routes off, 1 keeps only the one in
// registers (for calls of every size), -1 (the default) turns both back on
// where the CPU has them. Process-wide.
void kavroTFLite_convTilesSetOverride(int32_t mode);

// 1 where weights can be packed (x86-64 Linux), else 0.
int32_t kavroTFLite_convTilesCanPack(void);

// Packs `weights` (out_c rows of depth bytes) in `layout` for the operator
// whose table is `key`, replacing an earlier packing under that key: the
// tiles' layout for an instance that runs the AVX-512 VNNI build, int16 pairs
// for one that runs another AVX2 build. Does nothing (returns 0)
// where weights cannot be packed or the shape is out of range; returns 1
// when packed. A failed allocation leaves the operator on the VNNI form.
int32_t kavroTFLite_convTilesPrepare(const void* key, const int8_t* weights, int32_t out_c, int64_t depth,
                                     int32_t layout = KAVRO_CONV_PACK_TILES);

// Drops the packing under `key`, if any.
void kavroTFLite_convTilesRelease(const void* key);

// The packing under `key` when it was made from exactly these weights, this
// shape and layout, and the packed routes are not switched off, else null.
// Valid until released.
const kavro_conv_tiles* kavroTFLite_convPackedFind(const void* key, const int8_t* weights, int32_t out_c,
                                                   int64_t depth, int32_t layout = KAVRO_CONV_PACK_TILES);

// The same, only while the tile route is enabled.
const kavro_conv_tiles* kavroTFLite_convTilesFind(const void* key, const int8_t* weights, int32_t out_c,
                                                  int64_t depth);

#endif
