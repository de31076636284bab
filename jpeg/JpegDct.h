// The codec's DCT kernels: the decoder's inverse transforms at full size and
// at the three reductions (4x4, 2x2 and 1x1 samples from the same 8x8
// coefficient block) with dequantisation, level shift and clamping folded
// in, and the encoder's forward transform with quantisation folded in.  Both
// directions follow the factorisation of Arai, Agui and Nakajima; its scale
// factors travel in the quantisation tables (prescaled with kJpegAanScale),
// so a pass holds only butterflies and five multiplications.
//
// All arithmetic is on signed 16-bit lanes: sums, differences and left
// shifts wrap, a product with a table keeps its low 16 bits, and
// mul(x, c) = (x * c) >> 16 of the 32-bit product.  The SSE2 kernels
// (JpegDct_sse2.cpp) are what the codec calls; the scalar kernels here are
// their references and give the same bits for every input.
//
// Blocks: coefficients transposed (horizontal frequency u, vertical v at
// 8u + v), sample (x, y) at 8y + x; 16-byte alignment is what the codec
// provides, but the kernels do not depend on it.  The inverse kernel for
// reduction s defines the samples with x, y < 8 >> s and writes the first
// 64, 32, 16 or 16 bytes of the sample block (s = 0..3); the other written
// bytes hold no meaning.
#pragma once

#include <cstdint>

#include "runtime/Export.h"

extern "C" {

// (samples out, second block (not read), coefficients, quantisation table,
// count, constant block) -> count; the work is done count times.
typedef int32_t (*qel_JpegDecIdctFunc)(uint8_t* samples, void* unused, const int16_t* coefficients,
                                       const uint16_t* quantTable, int32_t count,
                                       const uint8_t* constants);
// (coefficients out, second block (not read), samples, reciprocal table,
// count, constant block) -> count.
typedef int32_t (*qel_JpegEncFdctFunc)(int16_t* coefficients, void* unused, const uint8_t* samples,
                                       const int16_t* reciprocals, int32_t count,
                                       const uint8_t* constants);

}  // extern "C"

QEL_API int32_t qel_JpegDecFunc_inverseDCT8x8SSE2(uint8_t* samples, void* unused,
                                                  const int16_t* coefficients,
                                                  const uint16_t* quantTable, int32_t count,
                                                  const uint8_t* constants);
QEL_API int32_t qel_JpegDecFunc_inverseDCT4x4SSE2(uint8_t* samples, void* unused,
                                                  const int16_t* coefficients,
                                                  const uint16_t* quantTable, int32_t count,
                                                  const uint8_t* constants);
QEL_API int32_t qel_JpegDecFunc_inverseDCT4x4_SIMD(uint8_t* samples, void* unused,
                                                   const int16_t* coefficients,
                                                   const uint16_t* quantTable, int32_t count,
                                                   const uint8_t* constants);
QEL_API int32_t qel_JpegDecFunc_inverseDCT2x2SSE2(uint8_t* samples, void* unused,
                                                  const int16_t* coefficients,
                                                  const uint16_t* quantTable, int32_t count,
                                                  const uint8_t* constants);
QEL_API int32_t qel_JpegDecFunc_inverseDCT2x2_SIMD(uint8_t* samples, void* unused,
                                                   const int16_t* coefficients,
                                                   const uint16_t* quantTable, int32_t count,
                                                   const uint8_t* constants);
QEL_API int32_t qel_JpegDecFunc_inverseDCT1x1SSE2(uint8_t* samples, void* unused,
                                                  const int16_t* coefficients,
                                                  const uint16_t* quantTable, int32_t count,
                                                  const uint8_t* constants);
QEL_API int32_t qel_JpegDecFunc_inverseDCT1x1_SIMD(uint8_t* samples, void* unused,
                                                   const int16_t* coefficients,
                                                   const uint16_t* quantTable, int32_t count,
                                                   const uint8_t* constants);
QEL_API int32_t qel_JpegEncFunc_forwardDCT_SIMD(int16_t* coefficients, void* unused,
                                                const uint8_t* samples, const int16_t* reciprocals,
                                                int32_t count, const uint8_t* constants);

namespace qel {

// Scalar references of the kernels above.
int32_t inverseDct8x8Scalar(uint8_t* samples, void* unused, const int16_t* coefficients,
                            const uint16_t* quantTable, int32_t count, const uint8_t* constants);
int32_t inverseDct4x4Scalar(uint8_t* samples, void* unused, const int16_t* coefficients,
                            const uint16_t* quantTable, int32_t count, const uint8_t* constants);
int32_t inverseDct2x2Scalar(uint8_t* samples, void* unused, const int16_t* coefficients,
                            const uint16_t* quantTable, int32_t count, const uint8_t* constants);
int32_t inverseDct1x1Scalar(uint8_t* samples, void* unused, const int16_t* coefficients,
                            const uint16_t* quantTable, int32_t count, const uint8_t* constants);
int32_t forwardDctScalar(int16_t* coefficients, void* unused, const uint8_t* samples,
                         const int16_t* reciprocals, int32_t count, const uint8_t* constants);

// The forward kernel on two blocks at once with AVX2 (both with the same
// reciprocal table and constant block): each block's coefficients are
// those forwardDctScalar and the SSE2 kernel give it.  Call it only where
// cpuHasAvx2ForDct() is true.
void forwardDctPairAvx2(int16_t* coefficients0, int16_t* coefficients1, const uint8_t* samples0,
                        const uint8_t* samples1, const int16_t* reciprocals,
                        const uint8_t* constants);
bool cpuHasAvx2ForDct();

// One block's inverse transform: where its samples go, its coefficients
// and its quantisation table.
struct JpegIdctJob {
  uint8_t* samples;
  const int16_t* coefficients;
  const uint16_t* quant;
};

// The 4 x 4 kernel over count blocks, two blocks per pass (SSE2): the
// samples (x, y < 4) of each block are those
// qel_JpegDecFunc_inverseDCT4x4SSE2 gives it; the first 32 bytes of each
// sample block are written, the other written bytes hold no meaning.  The
// sample blocks must be distinct.
void inverseDct4x4BlocksSse2(const JpegIdctJob* jobs, int32_t count, const uint8_t* constants);
// The 2 x 2 kernel likewise, four blocks per pass: the samples (x, y < 2)
// are those qel_JpegDecFunc_inverseDCT2x2SSE2 gives; 16 bytes are written
// to each sample block.
void inverseDct2x2BlocksSse2(const JpegIdctJob* jobs, int32_t count, const uint8_t* constants);

// Q14 constants of the passes.  The inverse kernels use K1 = sqrt(2),
// K2 = 1.847759, K3 = 1.082392, K4 = 1.306563 and K5 = -K4 (applied twice
// over: mul(x << 2, K5) << 1 = -2.613126 x); the forward kernel
// C1 = 0.382683, C2 = 0.541196, C3 = 1.306563, C4 = 0.707107.
inline constexpr int16_t kIdctK1 = 23170;
inline constexpr int16_t kIdctK2 = 30274;
inline constexpr int16_t kIdctK3 = 17734;
inline constexpr int16_t kIdctK4 = 21407;
inline constexpr int16_t kIdctK5 = -21407;
inline constexpr int16_t kFdctC1 = 6270;
inline constexpr int16_t kFdctC2 = 8867;
inline constexpr int16_t kFdctC3 = 21407;
inline constexpr int16_t kFdctC4 = 11585;

// Constant block of the inverse kernels (160 bytes): bytes 0..63 working
// space, then eight lanes each of K1, K2, K3, K4, K5, then sixteen bytes 128.
inline constexpr uint32_t kIdctConstantsSize = 160;
void fillIdctConstants(uint8_t* block);
// Constant block of the forward kernel (176 bytes): bytes 0..63 working
// space, then eight lanes each of C1, C2, C3, C4, 0, 1 and 256.
inline constexpr uint32_t kFdctConstantsSize = 176;
void fillFdctConstants(uint8_t* block);

// round(16384 s(a) s(b)) at index 8a + b, with s(0) = 1 and
// s(k) = sqrt(2) cos(k pi / 16): the scale factors of the factorisation,
// symmetric, so transposed storage needs no change.  A decoder table entry
// is (q * scale + 2048) >> 12.
inline constexpr int32_t kJpegAanScale[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  //
    22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270,  //
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,  //
    19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,  //
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  //
    12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,  //
    8867,  12299, 11585, 10426, 8867,  6967,  4799,  2446,  //
    4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247,
};

}  // namespace qel
