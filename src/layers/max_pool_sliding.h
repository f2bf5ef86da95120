// MAX_POOL_2D by sliding windows: for windows that overlap many times over
// (a wide window at a small stride), each window's maximum is put together
// from running maxima of blocks along each axis instead of a walk over every
// tap, so the cost follows the input's size rather than outputs x taps.
// Outputs equal the window walk's bit for bit: the first maximum in row-major
// order, NaN never taken, the lowest finite float (or -128) for a window
// without a candidate.
#ifndef KAVRO_LAYERS_MAX_POOL_SLIDING_H
#define KAVRO_LAYERS_MAX_POOL_SLIDING_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "simd/pool_int8_kernels.h"

// Whether the walk over every tap would cost far more than the slides, and
// (`must`) whether it would cost so much that a failed slide is better
// reported than walked.
bool kavroTFLite_maxPool2DWantsSliding(const kavro_pool_param* param, const kavro_tensor* output,
                                       const kavro_tensor* input, bool* must);
// Both take checked geometry and shapes; false (nothing written) when their
// scratch (about one image of row maxima) can't be had.
bool kavroTFLite_maxPool2DSlidingFloat32(kavro_instance* instance, const kavro_pool_param* param, float* output_data,
                                         const kavro_tensor* output, const float* input_data,
                                         const kavro_tensor* input);
bool kavroTFLite_maxPool2DSlidingInt8(kavro_instance* instance, const kavro_pool_param* param, int8_t* output_data,
                                      const kavro_tensor* output, const int8_t* input_data,
                                      const kavro_tensor* input);

#endif
