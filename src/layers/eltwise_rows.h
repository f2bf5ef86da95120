// The threaded form that the int8 SUB and PRELU operators share: the output's
// (batch, row) ranges split over pool workers, each worker walking its rows
// with every input read at the remainder of each coordinate by its extent.
#ifndef KAVRO_LAYERS_ELTWISE_ROWS_H
#define KAVRO_LAYERS_ELTWISE_ROWS_H

#include "core/kavro_tflite_thread.h"
#include "layers/broadcast.h"
#include "simd/eltwise_int8_kernels.h"

// Calls out = code(a, b) for every element of the rows of worker
// v->thread_index of v->thread_count.
template <typename F>
void kavroTFLite_eltwiseRowWalk(const kavro_eltwise_views* v, F code) {
  int32_t b0, b1, h0, h1;
  kavroTFLite_eltwiseThreadRange(v->thread_index, v->thread_count, v->out_shape[0], v->out_shape[1], &b0, &b1, &h0,
                                 &h1);
  const int32_t W = v->out_shape[2], C = v->out_shape[3];
  if (b0 >= b1 || h0 >= h1 || W <= 0 || C <= 0) return;
  const int32_t* sa = v->in0_shape;
  const int32_t* sb = v->in1_shape;
  for (int32_t n = b0; n < b1; ++n) {
    for (int32_t h = h0; h < h1; ++h) {
      for (int32_t w = 0; w < W; ++w) {
        int8_t* o = v->out_data + static_cast<int64_t>(n) * v->out_stride[0] +
                    static_cast<int64_t>(h) * v->out_stride[1] + static_cast<int64_t>(w) * v->out_stride[2];
        const int8_t* a = v->in0_data + static_cast<int64_t>(n % sa[0]) * v->in0_stride[0] +
                          static_cast<int64_t>(h % sa[1]) * v->in0_stride[1] +
                          static_cast<int64_t>(w % sa[2]) * v->in0_stride[2];
        const int8_t* b = v->in1_data + static_cast<int64_t>(n % sb[0]) * v->in1_stride[0] +
                          static_cast<int64_t>(h % sb[1]) * v->in1_stride[1] +
                          static_cast<int64_t>(w % sb[2]) * v->in1_stride[2];
        for (int32_t c = 0; c < C; ++c) o[c] = code(a[c % sa[3]], b[c % sb[3]]);
      }
    }
  }
}

// Runs `worker` on min(workers, N x H, 16) copies of `proto`, each told its
// place in the split. Nothing runs when an input is empty where the output
// is not, since no remainder can be taken of an extent of 0.
inline void kavroTFLite_eltwiseInvokeRows(const kavro_eltwise_int8_thread_arg* proto, void (*worker)(void*),
                                          int32_t workers) {
  const kavro_eltwise_views* v = &proto->views;
  for (int32_t k = 0; k < 4; ++k) {
    if (v->out_shape[k] > 0 && (v->in0_shape[k] <= 0 || v->in1_shape[k] <= 0)) return;
  }
  int64_t n = workers;
  const int64_t rows = static_cast<int64_t>(v->out_shape[0] > 0 ? v->out_shape[0] : 0) *
                       (v->out_shape[1] > 0 ? v->out_shape[1] : 0);
  if (n > rows) n = rows;
  if (n > KAVRO_MAX_THREADS) n = KAVRO_MAX_THREADS;
  if (n <= 0) return;
  kavro_eltwise_int8_thread_arg records[KAVRO_MAX_THREADS];
  for (int32_t i = 0; i < n; ++i) {
    records[i] = *proto;
    records[i].views.thread_index = i;
    records[i].views.thread_count = static_cast<int32_t>(n);
  }
  // A few steps per element; a small call runs on the calling thread.
  const uint64_t elements = static_cast<uint64_t>(rows) *
                            static_cast<uint64_t>(v->out_shape[2] > 0 ? v->out_shape[2] : 0) *
                            static_cast<uint64_t>(v->out_shape[3] > 0 ? v->out_shape[3] : 0);
  kavroTFLite_invokeThreadPoolForWork(static_cast<int32_t>(n), worker, sizeof(*proto), records, elements * 4);
}

#endif
