// The system's error-detail texts, in one place. Their wording (including the
// spelling of the older ones) is what hosts match against: keep it.
#ifndef KAVRO_ERROR_TEXTS_H
#define KAVRO_ERROR_TEXTS_H

// The limit named here is wider than the one of kavroTFLiteResizeInputTensor, which refuses a rank
// above 4.
#define KAVRO_TEXT_RANK_UNSUPPORTED "Currentry supports 1 to 6 dim shape."
#define KAVRO_TEXT_SIGNATURE_RANK "shape and shape_signature must be same dim."
#define KAVRO_TEXT_QUANT_SCALE_LENGTH "Quantize param (scale) has invalid length."
#define KAVRO_TEXT_QUANT_ZERO_POINT_LENGTH "Quantize param (zero point) has invalid length."
#define KAVRO_TEXT_QUANT_MIN_LENGTH "Quantize param (min) has invalid length."
#define KAVRO_TEXT_QUANT_MAX_LENGTH "Quantize param (max) has invalid length."
// This text is a printf format with one string argument. Changing the conversion means changing
// the call sites that pass the argument.
#define KAVRO_TEXT_OUT_OF_MEMORY "out of memory: %s"
#define KAVRO_TEXT_BAD_ARGUMENT "invalid argument: %s"
#define KAVRO_TEXT_OPERATOR_NOT_SUPPORTED "operator is not supported."
#define KAVRO_TEXT_CUSTOM_CODE_NOT_SET "custom code is not set."
#define KAVRO_TEXT_CUSTOM_CODE_NOT_SUPPORTED "custom code %s is not supported."
// Takes a string, an int and a string, in that order. With "DataType missmatch.", 3 and "ADD" it
// gives "DataType missmatch. (idx.3 operator.ADD)", so a host that matches the inner text has to
// search for it, not compare the whole string.
#define KAVRO_TEXT_OPERATOR_DECORATION "%s (idx.%d operator.%s)"
#define KAVRO_TEXT_DATATYPE_MISMATCH "DataType missmatch."
#define KAVRO_TEXT_MULTIPLE_QUANTIZE "Unsupport multiple quantize parameter."
#define KAVRO_TEXT_UNEXPECTED_DATATYPE "Unexpected DataType."
#define KAVRO_TEXT_UNEXPECTED_DIM "Unexpected tensor dim."

// ---- Convolution, fully connected and batch matmul operators ----
#define KAVRO_TEXT_CONV_OUTPUT_ZERO "conv output shape estimated to 0"
// This text has a separate transposed-convolution twin, KAVRO_TEXT_DECONV_PADDING_LARGE, which
// differs only in its first word; a search for "padding is larger than kernel size" finds both.
#define KAVRO_TEXT_CONV_PADDING_LARGE "conv padding is larger than kernel size"
#define KAVRO_TEXT_CONV_CHANNELS "conv channels of input or output and weight must be same"
#define KAVRO_TEXT_CONV_STRIDE_SAME "stride_w and stride_h must be same"
#define KAVRO_TEXT_CONV_KERNEL_TOO_LARGE "Kernel size too large"
// KAVRO_TEXT_POOL_PADDING_MODE has the same wording, so the text alone doesn't tell a convolution
// from a pooling operator.
#define KAVRO_TEXT_CONV_PADDING_MODE "Unsupport padding mode"
#define KAVRO_TEXT_CONV_FLOAT_SHARED "conv float shared memory buffer too small"
// A zero stride would be a division by zero in the usual output size computation, and a zero
// dilation would put all kernel taps on one element.
#define KAVRO_TEXT_CONV_GEOMETRY "conv strides, dilations, kernel size and depth multiplier must be positive"
// The bias is added once per output channel: 16 output channels need exactly 16 bias values.
#define KAVRO_TEXT_CONV_BIAS_LENGTH "conv bias length must equal the output channels"
#define KAVRO_TEXT_WEIGHT_INT8 "Unexpected DataType(int8 - weight)."
#define KAVRO_TEXT_BIAS_INT32 "Unexpected DataType(int32 - bias)."
#define KAVRO_TEXT_WEIGHT_FLOAT32 "Unexpected DataType(float32 - weight)."
#define KAVRO_TEXT_BIAS_FLOAT32 "Unexpected DataType(float32 - bias)."
#define KAVRO_TEXT_SHAPE_INT32 "Unexpected DataType(int32 - shape)."
// The counterpart of KAVRO_TEXT_MULTIPLE_QUANTIZE: that one is about several quantization entries
// on a tensor, this one about a single entry.
#define KAVRO_TEXT_SINGLE_QUANTIZE "Unsupport single quantize parameter."
// Shares its wording with KAVRO_TEXT_CNN_INVALID_QUANTIZE and KAVRO_TEXT_ELTWISE_INVALID_QUANTIZE.
// A change to one of the three makes hosts see different texts for the same kind of error.
#define KAVRO_TEXT_CONV_INVALID_QUANTIZE "Invalid quantize parameter."
#define KAVRO_TEXT_REQUANTIZE_RANGE "requantize scale is out of range"
#define KAVRO_TEXT_INT8_KERNEL_NOT_BUILT "int8 kernel of this operator is not built yet"
// Same wording as KAVRO_TEXT_CNN_DYNAMIC_SHAPE; the two have to be kept alike by hand.
#define KAVRO_TEXT_CONV_DYNAMIC_SHAPE "Currently not support dynamic shape."
#define KAVRO_TEXT_DECONV_SHAPE "deconv unable to generate specified shape"
#define KAVRO_TEXT_DECONV_PADDING_LARGE "deconv padding is larger than kernel size"
#define KAVRO_TEXT_DECONV_OUTPUT_SHAPE "deconv output_shape must be 4 positive sizes matching input and weight"
#define KAVRO_TEXT_DECONV_SHARED "transpose conv shared memory buffer too small"
#define KAVRO_TEXT_FC_SHAPE "fully connected shape mismatch."
#define KAVRO_TEXT_FC_WEIGHTS_FORMAT "Unsupport weights format"
#define KAVRO_TEXT_BATCH_MATMUL_SHAPE "batch matmul shape mismatch."

// ---- Pooling, softmax, reductions, reshape family, concatenation and pad ----
#define KAVRO_TEXT_CNN_INVALID_QUANTIZE "Invalid quantize parameter."
#define KAVRO_TEXT_CNN_NO_QUANTIZATION "int8 tensor has no quantization parameter"
// Converting a real value to int8 divides by the scale, so a zero, infinite or NaN scale leaves no
// usable result.
#define KAVRO_TEXT_CNN_BAD_SCALE "quantization scale must be positive and finite"
#define KAVRO_TEXT_CNN_DYNAMIC_SHAPE "Currently not support dynamic shape."
#define KAVRO_TEXT_CNN_UNEXPECTED_SHAPE "Unexpected tensor shape."
#define KAVRO_TEXT_CNN_MISSING_TENSOR "operator input or output tensor is missing"
#define KAVRO_TEXT_CNN_LOCAL_DATA "operator local data is missing"
#define KAVRO_TEXT_CNN_QUANTIZE_PARAM_SAME "Quantize param must be same"
#define KAVRO_TEXT_POOL_OUTPUT_ZERO "pooling output shape estimated to 0"
#define KAVRO_TEXT_POOL_OUTPUT_MISMATCH "pooling output shape does not match its input"
// Same wording as KAVRO_TEXT_CONV_KERNEL_TOO_LARGE.
#define KAVRO_TEXT_POOL_KERNEL_TOO_LARGE "Kernel size too large"
#define KAVRO_TEXT_POOL_GEOMETRY "pooling strides and filter sizes must be positive"
#define KAVRO_TEXT_POOL_PADDING_MODE "Unsupport padding mode"
#define KAVRO_TEXT_POOL_CONV_ROUTE "average pool as depthwise convolution is not available"
// With scale 1/256 and zero point -128 an int8 value q stands for (q + 128) / 256: -128 is 0 and
// 127 is 0.99609375, which spans the range of a probability.
#define KAVRO_TEXT_SOFTMAX_ZERO_POINT "softmax output quant zero point must be -128"
#define KAVRO_TEXT_SOFTMAX_SCALE "softmax output quant zero point must be 1.0f / 256.0f"
#define KAVRO_TEXT_SOFTMAX_BETA "softmax beta must be finite"
#define KAVRO_TEXT_SOFTMAX_TABLE "softmax int8 table is missing"
#define KAVRO_TEXT_CNN_AXIS_INT32 "Unexpected DataType(int32 - axis)."
#define KAVRO_TEXT_SHAPE_INT32_OR_INT64 "Unexpected DataType(int32 or int64 - shape)."
#define KAVRO_TEXT_PADDINGS_INT32_OR_INT64 "Unexpected DataType(int32 or int64 - paddings)."
// A reshape moves no data between elements, so the element counts have to agree: 2x6 can become
// 3x4 but not 3x5.
#define KAVRO_TEXT_RESHAPE_MISMATCH "reshape shape mismatch"
#define KAVRO_TEXT_CONCAT_MISMATCH "concat shape mismatch"
#define KAVRO_TEXT_CONCAT_SHARED "concat shared memory buffer too small"

// ---- Resizes ----
#define KAVRO_TEXT_RESIZE_SIZE_INT32 "Unexpected DataType(int32 - size)."
#define KAVRO_TEXT_RESIZE_SIZE_POSITIVE "resize sizes must be positive"
// A float32 output of 1x16384x16384x2 takes 16384 * 16384 * 2 * 4 = 2^31 bytes, already one more
// than an int32_t can count.
#define KAVRO_TEXT_RESIZE_TOO_LARGE "resize output exceeds 2^31 bytes"
#define KAVRO_TEXT_RESIZE_SHAPES "resize operand shapes do not fit together"

// ---- Int8 GEMM, requantization and fully connected kernels ----
#define KAVRO_TEXT_FC_SHARED_MEMORY "shared_memory_buffer memory insufficient"

// ---- Element-wise arithmetic, QUANTIZE and DEQUANTIZE ----
#define KAVRO_TEXT_ELTWISE_SHAPE_MISMATCH "Eltwise shape mismatch between input1 and input2"
#define KAVRO_TEXT_ELTWISE_INVALID_QUANTIZE "Invalid quantize parameter."
#define KAVRO_TEXT_ELTWISE_NO_QUANTIZE "Quantize param is not set on a quantized tensor."
// Broadcasting repeats existing elements. An input with a dimension of 0 has none to repeat, so it
// can't fill an output that has elements.
#define KAVRO_TEXT_ELTWISE_EMPTY_INPUT "Eltwise input has no element to broadcast over a non-empty output."
#define KAVRO_TEXT_ELTWISE_OPERANDS "operator needs two inputs and an output"
#define KAVRO_TEXT_QUANTIZE_OPERANDS "operator needs an input and an output"
#define KAVRO_TEXT_QUANTIZE_SHORT_INPUT "Quantize input holds fewer elements than its output."

// ---- Int8 convolution, depthwise and transposed-convolution kernels ----
#define KAVRO_TEXT_CONV_IM2COL_SHARED "conv im2col buffer too small"
#define KAVRO_TEXT_DEPTHWISE_SHARED "depthwise conv shared memory buffer too small"
#define KAVRO_TEXT_CONV_INT8_OPERANDS "conv operand shapes do not fit together"
#define KAVRO_TEXT_CONV_LOCAL_DATA "conv requantization table is missing"

// ---- ADD as convolution ----
#define KAVRO_TEXT_ADD_CONV_SHAPE "add conv operand shapes differ from the ones it was created for"
#define KAVRO_TEXT_ADD_CONV_NO_BUFFER "add conv operand has no buffer"

// ---- Comparisons, SELECT, POW and the table operators ----
#define KAVRO_TEXT_BOOL_OUTPUT "Unexpected DataType(bool - output)."
#define KAVRO_TEXT_BOOL_INPUT0 "Unexpected DataType(bool - input0)."
#define KAVRO_TEXT_SELECT_SHAPE "select shape mismatch."
#define KAVRO_TEXT_SELECT_V2_SHAPE "select v2 shape mismatch."
#define KAVRO_TEXT_POW_INT8_SHAPE "Pow of Int8 version must be same shape"

#endif
