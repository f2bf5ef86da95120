// Node options: a few option fields of an operator, read from the host's model
// buffer on every call, and the runtime data its create function built.
#include <string.h>

#include "core/kavro_tflite_internal.h"
#include "layers/convolution.h"
#include "schema/model_reader.h"

namespace {

// These are TFLite's builtin operator numbers and are compared with codes read from the model, so
// they cannot be renumbered. Operators not named here have no option keys.
enum : int32_t { kCodeAdd = 0, kCodeAveragePool = 1, kCodeConv = 3, kCodeDepthwise = 4, kCodeFullyConnected = 9,
                 kCodeL2Pool = 12, kCodeMaxPool = 17, kCodeSoftmax = 25, kCodeMean = 40, kCodeTransposeConv = 67 };

// Byte keys write exactly one byte: the rest of the caller's variable stays.
template <typename T>
int32_t put_byte(void* out, T value) {
  *static_cast<uint8_t*>(out) = static_cast<uint8_t>(value);
  return 0;
}

// Copies four bytes with memcpy, so the caller's variable needs no particular alignment.
int32_t put_int(void* out, int32_t value) {
  memcpy(out, &value, sizeof value);
  return 0;
}

// An internal result that lets one key function hand over to the next. kavroTFLiteGetNodeOption
// turns it into a message and a status, so it must stay distinct from 0 and from the statuses
// builtin_option returns.
constexpr int32_t kUnknownKey = 1;

bool is(const char* key, const char* name) { return strcmp(key, name) == 0; }

// The keys pooling and both convolutions share.
template <typename Options>
int32_t window_option(const Options* o, const char* key, void* out) {
  if (is(key, "padding")) return put_byte(out, o->padding());
  if (is(key, "stride_w")) return put_int(out, o->stride_w());
  if (is(key, "stride_h")) return put_int(out, o->stride_h());
  if (is(key, "fused_activation_function")) return put_byte(out, o->fused_activation_function());
  return kUnknownKey;
}

// Kept apart from window_option because pooling options have no dilation; the two convolution
// functions try it after the shared keys.
template <typename Options>
int32_t dilation_option(const Options* o, const char* key, void* out) {
  if (is(key, "dilation_w_factor")) return put_int(out, o->dilation_w_factor());
  if (is(key, "dilation_h_factor")) return put_int(out, o->dilation_h_factor());
  return kUnknownKey;
}

// Tries the filter keys first and leaves the rest to window_option, whose kUnknownKey becomes the
// answer for a key neither knows.
int32_t pool_option(const tflite::Pool2DOptions* o, const char* key, void* out) {
  if (is(key, "filter_width")) return put_int(out, o->filter_width());
  if (is(key, "filter_height")) return put_int(out, o->filter_height());
  return window_option(o, key, out);
}

int32_t conv_option(const tflite::Conv2DOptions* o, const char* key, void* out) {
  const int32_t status = window_option(o, key, out);
  // Only an unknown key moves on to the dilation keys; a 0 means the value is already written and
  // ends the search.
  return status == kUnknownKey ? dilation_option(o, key, out) : status;
}

int32_t depthwise_option(const tflite::DepthwiseConv2DOptions* o, const char* key, void* out) {
  if (is(key, "depth_multiplier")) return put_int(out, o->depth_multiplier());
  const int32_t status = window_option(o, key, out);
  return status == kUnknownKey ? dilation_option(o, key, out) : status;
}

int32_t fully_connected_option(const tflite::FullyConnectedOptions* o, const char* key, void* out) {
  if (is(key, "fused_activation_function")) return put_byte(out, o->fused_activation_function());
  if (is(key, "weights_format")) return put_byte(out, o->weights_format());
  if (is(key, "keep_num_dims")) return put_byte(out, o->keep_num_dims());
  if (is(key, "asymmetric_quantize_inputs")) return put_byte(out, o->asymmetric_quantize_inputs());
  return kUnknownKey;
}

// The option of a code in the key table: 0 when written, kUnknownKey for a key
// the code does not list, -4 when the options table is not the code's own.
int32_t builtin_option(const tflite::Operator* op, int32_t code, const char* key, void* out) {
  switch (code) {
    case kCodeAdd: {
      const tflite::AddOptions* o = op->builtin_options_as_AddOptions();
      if (!o) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
      if (is(key, "fused_activation_function")) return put_byte(out, o->fused_activation_function());
      if (is(key, "pot_scale_int16")) return put_byte(out, o->pot_scale_int16());
      return kUnknownKey;
    }
    // The three pooling operators store the same options table, so they share one branch.
    case kCodeAveragePool:
    case kCodeL2Pool:
    case kCodeMaxPool: {
      const tflite::Pool2DOptions* o = op->builtin_options_as_Pool2DOptions();
      return o ? pool_option(o, key, out) : KAVRO_TFLITE_STATUS_INVALID_MODEL;
    }
    case kCodeConv: {
      const tflite::Conv2DOptions* o = op->builtin_options_as_Conv2DOptions();
      return o ? conv_option(o, key, out) : KAVRO_TFLITE_STATUS_INVALID_MODEL;
    }
    case kCodeDepthwise: {
      const tflite::DepthwiseConv2DOptions* o = op->builtin_options_as_DepthwiseConv2DOptions();
      return o ? depthwise_option(o, key, out) : KAVRO_TFLITE_STATUS_INVALID_MODEL;
    }
    case kCodeFullyConnected: {
      const tflite::FullyConnectedOptions* o = op->builtin_options_as_FullyConnectedOptions();
      return o ? fully_connected_option(o, key, out) : KAVRO_TFLITE_STATUS_INVALID_MODEL;
    }
    case kCodeSoftmax: {
      const tflite::SoftmaxOptions* o = op->builtin_options_as_SoftmaxOptions();
      if (!o) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
      if (!is(key, "beta")) return kUnknownKey;
      const float beta = o->beta();
      memcpy(out, &beta, sizeof beta);
      return 0;
    }
    case kCodeMean: {
      const tflite::ReducerOptions* o = op->builtin_options_as_ReducerOptions();
      if (!o) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
      return is(key, "keep_dims") ? put_byte(out, o->keep_dims()) : kUnknownKey;
    }
    case kCodeTransposeConv: {
      const tflite::TransposeConvOptions* o = op->builtin_options_as_TransposeConvOptions();
      if (!o) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
      // The keys are listed here instead of going through window_option, so
      // fused_activation_function counts as unknown for this operator.
      if (is(key, "padding")) return put_byte(out, o->padding());
      if (is(key, "stride_w")) return put_int(out, o->stride_w());
      if (is(key, "stride_h")) return put_int(out, o->stride_h());
      return kUnknownKey;
    }
    default:
      // Distinct from kUnknownKey so that the caller can tell an operator without keys from a
      // wrong key and word its message accordingly.
      return KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR;
  }
}

// The first output of a convolution, or null when the operator names none.
const kavro_tensor* first_output(const kavro_instance* instance, const tflite::Operator* op) {
  if (!op->outputs() || op->outputs()->size() == 0) return nullptr;
  const int32_t index = op->outputs()->Get(0);
  // The index comes from the model buffer, so it is checked against the instance's tensor array
  // before use.
  if (index < 0 || index >= instance->tensor_count) return nullptr;
  return &instance->tensors[index];
}

// Channels are dimension 1 in a channel-first tensor and dimension 3 otherwise: 32 for both {1,
// 32, 16, 16} channel-first and {1, 16, 16, 32}.
int32_t output_channels(const kavro_tensor* t) {
  return t->data_format == KAVRO_TFLITE_DATA_FORMAT_CHANNEL_FIRST ? t->shape[1] : t->shape[3];
}

}  // namespace

// Answers the keys about runtime data first and then looks the key up in the operator's options
// table. The model is read again on every call, so the host's buffer must still be there. The size
// of value_out is the caller's duty and depends on the key: one byte, four bytes, a pointer, or
// eight bytes per channel for calculated_param.
extern "C" KAVRO_TFLITE_API int32_t kavroTFLiteGetNodeOption(kavro_instance* instance, void* value_out,
                                                             int32_t node_index, const char* key) {
  if (!instance || !value_out || !key) return KAVRO_TFLITE_STATUS_INVALID_ARGUMENT;
  const tflite::Model* root = kavroTFLite_modelRoot(instance->model);
  const tflite::SubGraph* sg = kavroTFLite_modelSubgraph0(root);
  if (!sg || !sg->operators()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  // The index is used on both the model's operator list and the instance's per-operator arrays, so
  // it must be inside both. The negative test comes first, before the cast to unsigned.
  if (node_index < 0 || static_cast<uint32_t>(node_index) >= sg->operators()->size() ||
      node_index >= instance->operator_count)
    return KAVRO_TFLITE_STATUS_OUT_OF_RANGE;
  const tflite::Operator* op = sg->operators()->Get(static_cast<uint32_t>(node_index));
  if (!op || !root->operator_codes()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  const int32_t code = kavroTFLite_operatorBuiltinCode(root, op);
  // The per-operator arrays may be absent; the answers are then null and 0.
  void* const local = instance->local_data ? instance->local_data[node_index] : nullptr;
  const int32_t local_size = instance->local_data_size ? instance->local_data_size[node_index] : 0;
  const bool convolution = code == kCodeConv || code == kCodeDepthwise;

  if (is(key, "local_data")) {
    // A float convolution's local slot may hold weights packed for the
    // provider: nothing a host can read, and reported with size 0, so the
    // answer stays what it was before packing existed.
    const kavro_tensor* out = convolution ? first_output(instance, op) : nullptr;
    void* const shown = out && out->type == KAVRO_TYPE_FLOAT32 ? nullptr : local;
    memcpy(value_out, &shown, sizeof shown);
    return 0;
  }
  if (is(key, "local_data_size")) return put_int(value_out, local_size);
  // Reports a number of channels, not bytes. For an output of 32 channels the answer is 32, and
  // calculated_param then writes 32 * 8 = 256 bytes. Operators other than the two convolutions get
  // 0.
  if (is(key, "calculated_param_size")) {
    const kavro_tensor* out = convolution ? first_output(instance, op) : nullptr;
    return put_int(value_out, out ? output_channels(out) : 0);
  }
  if (is(key, "calculated_param")) {
    const kavro_tensor* out = convolution ? first_output(instance, op) : nullptr;
    // Succeeds without touching value_out, which agrees with the size of 0 reported for such a
    // node.
    if (!out) return 0;
    // Only an int8 convolution keeps requantization records in its local
    // data; anything else answers 0 rather than reinterpreting other bytes.
    const bool records = out->type == KAVRO_TYPE_INT8;
    for (int32_t c = 0; c < output_channels(out); ++c) {
      const int64_t value =
          records ? kavroTFLite_ConvolutionGetCalculatedParameter(local, local_size, instance->environment, c) : 0;
      // Writes one int64 per channel back to back, so channel 3 starts at byte 24. memcpy allows a
      // buffer of any alignment.
      memcpy(static_cast<uint8_t*>(value_out) + static_cast<size_t>(c) * sizeof value, &value, sizeof value);
    }
    return 0;
  }

  // Placed after the runtime keys, so those also work for an operator that stores no options
  // table.
  if (!op->builtin_options()) return KAVRO_TFLITE_STATUS_INVALID_MODEL;
  const int32_t status = builtin_option(op, code, key, value_out);
  // Both failures below reach the host as the same status, and only the error text tells an
  // unsupported operator from an unknown key.
  if (status == KAVRO_TFLITE_STATUS_UNSUPPORTED_OPERATOR) {
    kavroTFLite_setError(instance, "Operation of Node %d is not supported.", node_index);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  if (status == kUnknownKey) {
    kavroTFLite_setError(instance, "Key %s is invalid for Node %d.", key, node_index);
    return KAVRO_TFLITE_STATUS_UNSUPPORTED_PARAMETER;
  }
  // What remains is 0 for a written value, or the invalid-model status when the options table
  // belongs to another operator type.
  return status;
}
