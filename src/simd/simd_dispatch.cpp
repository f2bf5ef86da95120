// Dispatchers of the portable kernels. Compiled without instruction-set
// flags: only the build a dispatcher selects runs wider instructions.
#include "simd/simd_kernels.h"
#include "simd/int16_gemm_kernels.h"
#include "simd/attention_kernels.h"

// The macro expands to a chain of conditionals, so just the chosen build's call is evaluated. The
// name returned tells which build the other dispatchers here take for this instance, as long as
// its feature word stays the same.
const char* kavroTFLite_simdBuildName(const kavro_instance* instance) {
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_simdBuildName);
}

int32_t kavroTFLite_simdDotInt8(const kavro_instance* instance, const int8_t* a, const int8_t* b,
                                int32_t n) {
  // The expansion names all eight builds and chooses at run time, so a kernel dispatched this way
  // needs every one of them declared and linked, even those this CPU cannot run.
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_simdDotInt8, a, b, n);
}

void kavroTFLite_int16Gemm(const kavro_instance* instance, int32_t rows, int32_t cols, int32_t depth,
                           const int16_t* a16, const int8_t* a8, int32_t lda, const int16_t* b, int32_t ldb,
                           int32_t* c, int32_t ldc, int32_t accumulate) {
  // Every arm of the conditional is a void call here, which lets the expansion stand as a
  // statement; one build returning a value would not compile.
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_int16Gemm, rows, cols, depth, a16, a8, lda, b, ldb, c, ldc, accumulate);
}

float kavroTFLite_attentionScoreColumns(const kavro_instance* instance, const int16_t* score, int32_t n, float unit,
                                        float S, const float* mask, float* column, float top) {
  // The instance only picks the build and is not passed on, so the kernel works from its other
  // arguments alone.
  return KAVRO_ISA_DISPATCH(instance, kavroTFLite_attentionScoreColumns, score, n, unit, S, mask, column, top);
}

void kavroTFLite_attentionProbabilities(const kavro_instance* instance, const float* column, int32_t n, float next,
                                        int16_t* probability) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_attentionProbabilities, column, n, next, probability);
}

void kavroTFLite_attentionTableProbabilities(const kavro_instance* instance, const int32_t* weight, int32_t n,
                                             float inverse, int16_t* probability) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_attentionTableProbabilities, weight, n, inverse, probability);
}

void kavroTFLite_attentionShift(const kavro_instance* instance, int16_t* dst, const int32_t* src, int64_t count,
                                int32_t round, int32_t shift, int32_t lo, int32_t hi) {
  KAVRO_ISA_DISPATCH(instance, kavroTFLite_attentionShift, dst, src, count, round, shift, lo, hi);
}
