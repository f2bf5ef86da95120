// Tensor lifetimes, in-place reuse and buffer binding around every operator
// of the planning pass (2) and the prediction pass (3).
#include <string.h>

#include "core/kavro_error_texts.h"
#include "core/kavro_tflite_thread.h"
#include "core/tensor.h"
#include "engine/engine.h"

namespace {

bool is_live_after(const kavro_instance* instance, int32_t row, int32_t t) {
  return instance->live_tensors[row + 1][t] != 0;
}

// The buffer a tensor uses: its own, or its owner's when it is a view.
int32_t root_of(const kavro_tensor* tensors, int32_t t) {
  return tensors[t].dsa.owner != -1 ? tensors[t].dsa.owner : t;
}

// Writing into the buffer of `t` after operator k is safe only when neither
// that buffer's owner nor any other view of it is read after k.
bool buffer_dead_after(const kavro_tensor* tensors, const kavro_instance* instance, int32_t k, int32_t t) {
  const int32_t root = root_of(tensors, t);
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    if ((i == root || tensors[i].dsa.owner == root) && is_live_after(instance, k, i)) return false;
  }
  return true;
}

void make_view(int32_t pass, kavro_tensor* tensors, int32_t view, int32_t source) {
  kavro_tensor& v = tensors[view];
  const kavro_tensor& s = tensors[source];
  if (pass == EACH_LAYERS_DSA) v.dsa.owner = s.dsa.owner != -1 ? s.dsa.owner : source;
  if (pass == EACH_LAYERS_PREDICT) {
    // A view never owns its bytes, whether its owner's are planned or a heap
    // buffer: marked planned, it is unbound at the end of every pass and
    // never freed on its own.
    v.data = s.data;
    v.dsa.planned = 1;
  }
  v.location = -1;
  v.memory_type = s.memory_type;
}

}  // namespace

int32_t kavroTFLite_allocateInputTensors(kavro_tensor* tensors, kavro_instance* instance, int32_t /*code*/,
                                         int32_t pass) {
  for (int32_t i = 0; i < instance->tensor_count; ++i) {
    kavro_tensor& t = tensors[i];
    if (!t.is_graph_input) continue;
    if (pass == EACH_LAYERS_DSA) {
      t.dsa.first_use = 0;
    } else if (pass == EACH_LAYERS_PREDICT) {
      if (t.dsa.planned) t.data = t.dsa.planned_address;
      // A tensor of no elements needs no bytes and is never read.
      if (!t.data && kavroTFLite_getTensorLength(&t) != 0) return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
      if (!(instance->flags & KAVRO_TFLITE_FLAG_DIRECT_IO) && t.input_buffer) {
        const int64_t bytes = kavroTFLite_getTensorLength(&t) * kavroTFLite_getTensorUnit(t.type);
        if (bytes <= 0) continue;
        // A large input is copied over the pool: the first operator cuts
        // its pass over it the same way, so each thread then converts the
        // bytes it copied. A host's own copy function runs on this thread.
        if (instance->memcpy_func == kavroTFLite_DefaultMemcpy) {
          kavroTFLite_copyOverThreadPool(t.data, t.input_buffer, static_cast<uint64_t>(bytes));
        } else {
          instance->memcpy_func(t.data, t.input_buffer, static_cast<size_t>(bytes), instance->user_data);
        }
      }
    }
  }
  return 0;
}

int32_t kavroTFLite_allocateOutputTensors(int32_t pass, kavro_tensor* tensors, kavro_instance* instance,
                                          const kavro_index_vector* outputs, int32_t output_count, int32_t /*code*/,
                                          int32_t /*producer*/, int32_t k, int32_t /*operator_count*/) {
  for (int32_t j = 0; j < output_count; ++j) {
    kavro_tensor& t = tensors[outputs->Get(static_cast<uint32_t>(j))];
    if (pass == EACH_LAYERS_DSA) {
      // Views share their owner's lifetime and get none of their own.
      if (t.dsa.first_use == -1 && t.dsa.owner == -1) t.dsa.first_use = k;
    } else if (pass == EACH_LAYERS_PREDICT) {
      if (t.dsa.planned && t.dsa.owner == -1) {
        if (k < t.dsa.first_use || k > t.dsa.last_use) {
          kavroTFLite_setError(instance, "This tensor can not allocate on this time");
          return KAVRO_TFLITE_STATUS_OTHER_ERROR;
        }
        t.data = t.dsa.planned_address;
      }
      if (!t.data && kavroTFLite_getTensorLength(&t) != 0) {
        kavroTFLite_setError(instance, "Output tensor must be set");
        return KAVRO_TFLITE_STATUS_MEMORY_INSUFFICIENT;
      }
    }
  }
  return 0;
}

int32_t kavroTFLite_allocateInplaceTensors(int32_t pass, kavro_tensor* tensors, kavro_instance* instance,
                                           const kavro_index_vector* inputs, int32_t input_count,
                                           const kavro_index_vector* outputs, int32_t output_count, int32_t code,
                                           int32_t k, int32_t /*operator_count*/, const kavro_fuse_info* fuse,
                                           const kavro_conv_param* /*conv*/) {
  if (pass != EACH_LAYERS_DSA && pass != EACH_LAYERS_PREDICT) return 0;
  if (code == static_cast<int32_t>(tflite::BuiltinOperator::ADD)) {
    if (fuse->layer_norm || input_count != 2 || output_count != 1) return 0;
    const int32_t a = inputs->Get(0), b = inputs->Get(1), o = outputs->Get(0);
    if (a < 0 || b < 0 || o < 0 || tensors[a].data_format != tensors[b].data_format) return 0;
    if (pass == EACH_LAYERS_PREDICT) {
      // The plan decided; once the output is a view, the liveness facts of
      // pass 2 no longer read the same (the view itself is live), so the
      // choice is replayed from the recorded owner, never made again.
      const int32_t owner = tensors[o].dsa.owner;
      if (owner == -1) return 0;
      const int32_t chosen = root_of(tensors, a) == owner ? a : root_of(tensors, b) == owner ? b : -1;
      if (chosen >= 0) make_view(pass, tensors, o, chosen);
      return 0;
    }
    const int64_t n = kavroTFLite_getTensorLength(&tensors[o]);
    auto qualifies = [&](int32_t x) {
      return !is_live_after(instance, k, x) && tensors[x].length == n && !tensors[x].constant &&
             buffer_dead_after(tensors, instance, k, x);
    };
    const bool qa = qualifies(a), qb = qualifies(b);
    int32_t chosen = -1;
    if (qa) chosen = (qb && tensors[a].dsa.owner == -1 && tensors[b].dsa.owner != -1) ? b : a;
    else if (qb) chosen = b;
    const int32_t mid_limit = static_cast<int32_t>(static_cast<uint32_t>(instance->mid_buffer_size));
    if (chosen < 0 || tensors[o].is_graph_output || n > mid_limit) return 0;
    make_view(pass, tensors, o, chosen);
  } else if (code == static_cast<int32_t>(tflite::BuiltinOperator::RESHAPE)) {
    if (input_count < 1 || output_count < 1) return 0;
    const int32_t in = inputs->Get(0), o = outputs->Get(0);
    if (in < 0 || tensors[o].is_graph_output || tensors[o].constant || tensors[in].is_graph_input) return 0;
    make_view(pass, tensors, o, in);
  }
  return 0;
}

int32_t kavroTFLite_allocateMsmcCache(int32_t pass, kavro_tensor* /*tensors*/, kavro_instance* instance,
                                      const kavro_index_vector* /*inputs*/, int32_t /*input_count*/,
                                      const kavro_index_vector* /*outputs*/, int32_t /*output_count*/,
                                      int32_t /*code*/, int32_t index, int32_t /*k*/, int32_t /*operator_count*/) {
  if (pass == EACH_LAYERS_DSA) instance->dsa_info[index].cache_size = 0;
  return 0;
}

namespace {

// The tests shared by input and output releases: nothing for an absent
// tensor, a constant, one still needed after `row`, or one needed at graph
// start that nobody feeds (`graph_end` is the input or output mark tested).
bool releasable(const kavro_tensor* tensors, const kavro_instance* instance, int32_t row, int32_t t,
                bool graph_mark) {
  if (t < 0) return false;
  if (instance->live_tensors[0][t] && !graph_mark) return false;
  if (is_live_after(instance, row, t)) return false;
  return !tensors[t].constant;
}

}  // namespace

void kavroTFLite_releaseInputTensor(int32_t pass, kavro_tensor* tensors, kavro_instance* instance, int32_t row,
                                    int32_t last, int32_t t) {
  if (!releasable(tensors, instance, row, t, t >= 0 && tensors[t].is_graph_input)) return;
  kavro_tensor& x = tensors[t];
  if (pass == EACH_LAYERS_DSA) {
    if (x.dsa.owner == -1) {
      x.dsa.last_use = last;
      x.dsa.view_release_count = 0;
    } else {
      kavro_tensor& owner = tensors[x.dsa.owner];
      owner.dsa.view_release_count += 1;
      owner.dsa.last_use = last;
    }
  } else if (pass == EACH_LAYERS_PREDICT) {
    if (x.dsa.planned) x.data = nullptr;
  }
}

void kavroTFLite_releaseOutputTensor(int32_t pass, kavro_tensor* tensors, kavro_instance* instance, int32_t row,
                                     int32_t /*ignored*/, int32_t t) {
  if (!releasable(tensors, instance, row, t, t >= 0 && tensors[t].is_graph_output)) return;
  kavro_tensor& x = tensors[t];
  if (pass == EACH_LAYERS_DSA) {
    if (x.dsa.owner == -1) x.dsa.last_use = row;
    else tensors[x.dsa.owner].dsa.last_use = row;
  } else if (pass == EACH_LAYERS_PREDICT) {
    if (x.dsa.planned) x.data = nullptr;
  }
}

int32_t kavroTFLite_releaseInputTensors(int32_t pass, kavro_tensor* tensors, kavro_instance* instance, int32_t row,
                                        int32_t last, const kavro_index_vector* inputs, int32_t input_count,
                                        const kavro_index_vector* outputs, int32_t output_count) {
  for (int32_t i = 0; i < input_count; ++i)
    kavroTFLite_releaseInputTensor(pass, tensors, instance, row, last, inputs->Get(static_cast<uint32_t>(i)));
  for (int32_t i = 0; i < output_count; ++i)
    kavroTFLite_releaseOutputTensor(pass, tensors, instance, row, row, outputs->Get(static_cast<uint32_t>(i)));
  return 0;
}
