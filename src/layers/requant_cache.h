// The narrow requantization arrays of an int8 convolution's records
// (kavroTFLite_requantNarrowPrepare), made once when the operator is created
// and kept until it is destroyed.
//
// Made into the shared scratch on every call instead, they are lines the
// calling thread has just written: every worker of the call then pulls them
// from that thread's cache, kilobytes per operator, which costs a small
// layer about as much as its share of the product. Kept, they are written
// once and stay shared in every core's cache.
//
// Kept in memory of their own (not the host's allocator, not the operator's
// local data), keyed by the operator's table of records, which is unique
// while the operator lives and not changed after it is made.
#ifndef KAVRO_LAYERS_REQUANT_CACHE_H
#define KAVRO_LAYERS_REQUANT_CACHE_H

#include <stdint.h>

#include "layers/convolution.h"

// Makes and keeps the arrays of `count` records under `table`, replacing any
// kept under it before. Keeps nothing when some multiplier has no narrow
// form or memory runs out: the calls then make them per call.
void kavroTFLite_requantNarrowKeep(const kavro_requantize_param* table, int32_t count);

// The four arrays of `count` words each (multiplier, low, high, zero point)
// kept under `table` for that count while the table's first and last records
// are still those they were made from, else null. Valid until released.
const int32_t* kavroTFLite_requantNarrowFind(const kavro_requantize_param* table, int32_t count);

// Drops the arrays kept under `table`, if any.
void kavroTFLite_requantNarrowRelease(const void* table);

#endif
