// The system's error-detail texts, in one place. Their wording (including the
// spelling of the older ones) is what hosts match against: keep it.
#ifndef KAVRO_ERROR_TEXTS_H
#define KAVRO_ERROR_TEXTS_H

#define KAVRO_TEXT_RANK_UNSUPPORTED "Currentry supports 1 to 6 dim shape."
#define KAVRO_TEXT_SIGNATURE_RANK "shape and shape_signature must be same dim."
#define KAVRO_TEXT_QUANT_SCALE_LENGTH "Quantize param (scale) has invalid length."
#define KAVRO_TEXT_QUANT_ZERO_POINT_LENGTH "Quantize param (zero point) has invalid length."
#define KAVRO_TEXT_QUANT_MIN_LENGTH "Quantize param (min) has invalid length."
#define KAVRO_TEXT_QUANT_MAX_LENGTH "Quantize param (max) has invalid length."
#define KAVRO_TEXT_OUT_OF_MEMORY "out of memory: %s"
#define KAVRO_TEXT_BAD_ARGUMENT "invalid argument: %s"
#define KAVRO_TEXT_OPERATOR_NOT_SUPPORTED "operator is not supported."
#define KAVRO_TEXT_CUSTOM_CODE_NOT_SET "custom code is not set."
#define KAVRO_TEXT_CUSTOM_CODE_NOT_SUPPORTED "custom code %s is not supported."
#define KAVRO_TEXT_OPERATOR_DECORATION "%s (idx.%d operator.%s)"
#define KAVRO_TEXT_DATATYPE_MISMATCH "DataType missmatch."
#define KAVRO_TEXT_MULTIPLE_QUANTIZE "Unsupport multiple quantize parameter."
#define KAVRO_TEXT_UNEXPECTED_DATATYPE "Unexpected DataType."
#define KAVRO_TEXT_UNEXPECTED_DIM "Unexpected tensor dim."

#endif
