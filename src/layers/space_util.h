// What SPACE_TO_BATCH_ND and BATCH_TO_SPACE_ND share.
#ifndef KAVRO_LAYERS_SPACE_UTIL_H
#define KAVRO_LAYERS_SPACE_UTIL_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"

// Reads the block shape (two entries, both at least 1) and the (2, 2)
// paddings or crops (all 0 or more), both constant INT32 tensors.
int32_t kavroTFLite_spaceReadBlock(kavro_instance* instance, const kavro_tensor* block_shape,
                                   const kavro_tensor* pads, const char* pads_type_text, int32_t* bh, int32_t* bw,
                                   int32_t p[4]);

// Element size of the run (1 or 4), or a (negative) status after writing the
// text: types that differ, or a type other than INT8 and FLOAT32.
int32_t kavroTFLite_spaceUnit(kavro_instance* instance, const kavro_tensor* output, const kavro_tensor* input);

#endif
