// SSE2 form of the block coder for the zigzag scan order: the non-zero
// mask in storage order comes from two stored rows per compare, pack and
// byte mask, and a table per stored row moves its bits to their zigzag
// positions; the walk over the mask is the portable form's.
#include <emmintrin.h>

#include "jpeg/JpegHuffmanEnc.h"
#include "jpeg/JpegHuffmanEncBlock.h"

namespace {

uint64_t zigzagNonZeroMaskSse2(const int16_t* coefficients) {
  const __m128i zero = _mm_setzero_si128();
  const auto& table = qel::huffman_enc::kZigzagBits;
  uint64_t mask = 0;
  for (int32_t r = 0; r < 8; r += 2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * r));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * r + 8));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    const auto nonZero = static_cast<uint32_t>(~_mm_movemask_epi8(zeros));
    mask |= table[static_cast<size_t>(r)][nonZero & 0xFF] |
            table[static_cast<size_t>(r + 1)][(nonZero >> 8) & 0xFF];
  }
  return mask;
}

}  // namespace

QelResult qel::jpegHuffmanEncZigzagSse2(qel_JpegBitOStream* bitWriter, int16_t* dcPredictor,
                                        const qel_JpegHuffmanEnc* dcTable,
                                        const qel_JpegHuffmanEnc* acTable,
                                        const int16_t* coefficients, const uint8_t* scanOrder) {
  qel::huffman_enc::codeBlock(bitWriter, dcPredictor, dcTable, acTable, coefficients, scanOrder,
                              zigzagNonZeroMaskSse2(coefficients));
  return QEL_OK;
}
