// The one place the rest of the runtime reads models through: the generated
// FlatBuffers readers plus the checks that make an untrusted buffer safe to
// read with them.
#ifndef KAVRO_MODEL_READER_H
#define KAVRO_MODEL_READER_H

#include <stddef.h>
#include <stdint.h>

#include "tflite_generated.h"

// Checks the whole buffer: identifier, FlatBuffers structure (every offset,
// vtable, vector and string within `size`), then what structure alone does not
// promise for subgraph 0: tensor, buffer and operator-code indices in range,
// absent inputs (-1) only where the operator takes an optional one, dims >= 0,
// element counts without overflow, constant data (inline or placed by offset)
// as long as the shape says, no sparse tensors, quantization vectors
// consistent with the shape. Returns 0, or
// KAVRO_TFLITE_STATUS_INVALID_MODEL (-4) with a text in `detail` (which may
// be null; at most `detail_size` bytes are written).
int32_t kavroTFLite_verifyModel(const uint8_t* model, size_t size, char* detail, size_t detail_size);

// The root of a buffer that kavroTFLite_verifyModel accepted.
const tflite::Model* kavroTFLite_modelRoot(const uint8_t* model);

// Subgraph 0, or null when the model has none.
const tflite::SubGraph* kavroTFLite_modelSubgraph0(const tflite::Model* model);

// Builtin code of an operator-code entry: `builtin_code` when present, else
// `deprecated_builtin_code` as a signed 8-bit value, else 0.
int32_t kavroTFLite_operatorCodeBuiltin(const tflite::OperatorCode* code);

// Builtin code of operator `op` of subgraph 0 (its code entry is in range once
// the model is verified).
int32_t kavroTFLite_operatorBuiltinCode(const tflite::Model* model, const tflite::Operator* op);

// The published name of a builtin code; "" for a code the format does not name.
const char* kavroTFLite_builtinOperatorName(int32_t code);

// Bytes of one element of a TFLite tensor type; 0 for a type without a fixed
// element size (STRING, RESOURCE, VARIANT) or an unknown code.
int32_t kavroTFLite_tensorTypeSize(int32_t type);

// The constant data of buffer `index`, or null/0 when it holds none. Covers
// both data inside the FlatBuffer and data placed after it (offset/size).
const uint8_t* kavroTFLite_bufferData(const uint8_t* model, size_t model_size, const tflite::Model* root,
                                      uint32_t index, uint64_t* length);

#endif
