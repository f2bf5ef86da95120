// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR over 4-D channel-last FLOAT32
// and INT8 tensors.
//
// Both locate source pixels with 32.32 fixed-point coordinates whose scale is
// computed in float32 (the float rounding decides which pixel a position
// lands on, so it must not be evaluated in double). Bilinear interpolates
// with 15-bit fractions: float weights for float32, integer weights on the
// raw codes for int8. An int8 bilinear resize by exactly 2, 4 or 8 on both
// axes without align_corners runs instead as a 3 x 3 depthwise convolution
// over a padded image whose channels repeat once per sub-pixel phase,
// followed by a pixel shuffle (resize_conv.cpp).
#ifndef KAVRO_LAYERS_RESIZE_H
#define KAVRO_LAYERS_RESIZE_H

#include <stdint.h>

#include "core/kavro_tflite_internal.h"
#include "schema/model_reader.h"

#define KAVRO_RESIZE_CONV_SLOTS 20

// One axis of a bilinear resize: for output position o the two source
// indices and the 15-bit fraction towards the second.
struct kavro_resize_tap {
  int32_t i0;
  int32_t i1;
  int32_t fraction;
};

// Local data of a bilinear resize that runs on the depthwise convolution.
struct kavro_resize_conv_info {
  kavro_tensor weights[KAVRO_RESIZE_CONV_SLOTS];
  kavro_tensor input_image;
  kavro_tensor intermediate_image;
  kavro_tensor conv_outputs[KAVRO_RESIZE_CONV_SLOTS];
  kavro_tensor intermediate;
  kavro_quantize_param* weight_quantization;
  void* depthwise_local[KAVRO_RESIZE_CONV_SLOTS];
  int32_t depthwise_local_size[KAVRO_RESIZE_CONV_SLOTS];
  int32_t factor;  // 1: x2, 2: x4, 3: x8
  // The source geometry the work tensors were sized for: a run on other
  // shapes is refused rather than read out of bounds.
  int32_t batches, height, width, channels;
  int32_t half_pixel;
};

// ---- Coordinates (exposed for the tests of their worked values) -------------
// 32.32 scale of one axis: trunc(((float)n_in / (float)n_out) * 2^32), or with
// align_corners ((float)(n_in - 1) / (float)(n_out - 1)); 0 when the quotient
// is not finite (align_corners with one output position).
int64_t kavroTFLite_resizeScale(int32_t n_in, int32_t n_out, int32_t align_corners);
// Bilinear source taps of output position o.
kavro_resize_tap kavroTFLite_resizeBilinearTap(int64_t scale, int32_t o, int32_t n_in, int32_t align_corners,
                                               int32_t half_pixel_centers);
// Nearest source index of output position o.
int32_t kavroTFLite_resizeNearestIndex(int64_t scale, int32_t o, int32_t n_in, int32_t align_corners,
                                       int32_t half_pixel_centers);

// The interpolation loops on raw buffers (shapes [N, H, W, C] from the
// records); exposed so the tests can run them next to the convolution route.
void kavroTFLite_resizeBilinearFloat32(float* output_data, const kavro_tensor* output, const float* input_data,
                                       const kavro_tensor* input, int32_t align_corners, int32_t half_pixel_centers);
void kavroTFLite_resizeBilinearInt8(int8_t* output_data, const kavro_tensor* output, const int8_t* input_data,
                                    const kavro_tensor* input, int32_t align_corners, int32_t half_pixel_centers);

// ---- RESIZE_BILINEAR ------------------------------------------------------------
int32_t kavroTFLite_resizeBilinearLayerUpdateTensor(kavro_instance* instance,
                                                    const tflite::ResizeBilinearOptions* options,
                                                    kavro_tensor* output, const kavro_tensor* input,
                                                    const kavro_tensor* size);
int32_t kavroTFLite_resizeBilinearLayerCreate(kavro_instance* instance, void** local_data, int32_t* local_size,
                                              const tflite::ResizeBilinearOptions* options, kavro_tensor* output,
                                              const kavro_tensor* input, const kavro_tensor* size,
                                              kavro_process_info* process_info);
int32_t kavroTFLite_resizeBilinearLayer(kavro_instance* instance, const tflite::ResizeBilinearOptions* options,
                                        kavro_tensor* output, const kavro_tensor* input, const kavro_tensor* size,
                                        void* local_data, kavro_profile_layer* profile);
int32_t kavroTFLite_resizeBilinearLayerDestroy(kavro_instance* instance, void** local_data);
uint8_t kavroTFLite_resizeBilinearLayerIsConvMapping(const void* local_data);
uint64_t kavroTFLite_resizeBilinearLayerGetSharedMemorySize(kavro_instance* instance,
                                                            const tflite::ResizeBilinearOptions* options,
                                                            const kavro_tensor* output, const kavro_tensor* input,
                                                            const kavro_tensor* size, int32_t environment);

// ---- Bilinear resize as depthwise convolution (resize_conv.cpp) -------------------
// The factor code (1: x2, 2: x4, 3: x8) of an int8 resize without
// align_corners whose output is that multiple of its input on both axes,
// else 0.
int32_t kavroTFLite_resizeBilinearConvFactor(const tflite::ResizeBilinearOptions* options,
                                             const kavro_tensor* output, const kavro_tensor* input);
int32_t kavroTFLite_resizeBilinearLayerCreateViaConv(kavro_instance* instance, void** local_data,
                                                     int32_t* local_size,
                                                     const tflite::ResizeBilinearOptions* options,
                                                     kavro_tensor* output, const kavro_tensor* input,
                                                     const kavro_tensor* size, kavro_process_info* process_info);
int32_t kavroTFLite_resizeBilinearLayerViaConvInt8(kavro_instance* instance,
                                                   const tflite::ResizeBilinearOptions* options, int8_t* output_data,
                                                   kavro_tensor* output, const int8_t* input_data,
                                                   const kavro_tensor* input, void* local_data,
                                                   kavro_profile_layer* profile);
int32_t kavroTFLite_resizeBilinearLayerDestroyViaConv(kavro_instance* instance, void** local_data);
uint64_t kavroTFLite_resizeBilinearLayerGetSharedMemorySizeViaConv(kavro_instance* instance,
                                                                   const tflite::ResizeBilinearOptions* options,
                                                                   const kavro_tensor* output,
                                                                   const kavro_tensor* input,
                                                                   const kavro_tensor* size, int32_t environment);
// The coefficient tables: four taps per phase, x2 indexed hp * 16 + phase * 4
// + tap, x4 indexed (hp * 16 + phase) * 4 + tap.
extern const int8_t kavro_resize_c_table_x2[32];
extern const int8_t kavro_resize_c_table_x4[128];

// ---- RESIZE_NEAREST_NEIGHBOR ------------------------------------------------------
int32_t kavroTFLite_resizeNearestNeighborLayerUpdateTensor(kavro_instance* instance,
                                                           const tflite::ResizeNearestNeighborOptions* options,
                                                           kavro_tensor* output, const kavro_tensor* input,
                                                           const kavro_tensor* size);
int32_t kavroTFLite_resizeNearestNeighborLayer(kavro_instance* instance,
                                               const tflite::ResizeNearestNeighborOptions* options,
                                               kavro_tensor* output, const kavro_tensor* input,
                                               const kavro_tensor* size);

#endif
