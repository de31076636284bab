// SSE2 pieces of the 4:2:0 writers' whole-MCU road: a semi-planar chroma
// row (eight samples of each kind interleaved into sixteen bytes with one
// unpack) and the sixteen luma rows (each joined from its two blocks into
// one 16-byte store), the same at 1/2 and 1/4 (four or two samples of
// each kind, 8- or 4-byte rows), and the chroma of a 4:4:4 MCU averaged in
// pairs.
#include <emmintrin.h>

#include <cstring>

#include "jpeg/JpegDecImageFuncCore.h"

void qel::jpegInterleavePairsSse2(const uint8_t* first, const uint8_t* second, uint8_t* out) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(a, b));
}

void qel::jpegJoinLumaRowsSse2(uint8_t* const* yBlocks, uint8_t* out, size_t stride, int32_t rows) {
  for (int32_t row = 0; row < rows; ++row) {
    const int32_t by = row >> 3;
    const int32_t j = row & 7;
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yBlocks[2 * by] + 8 * j));
    const __m128i b =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yBlocks[2 * by + 1] + 8 * j));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<size_t>(row) * stride),
                     _mm_unpacklo_epi64(a, b));
  }
}

namespace {

// Output rows row and row + 1 of a half-size MCU: block rows j and j + 1 lie
// in the first and second 8 bytes of a 16-byte load, their four valid
// samples first.
inline void joinHalfLumaPair(uint8_t* const* yBlocks, uint8_t* out, size_t stride, int32_t row) {
  const int32_t by = row >> 2;
  const int32_t j = row & 3;
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yBlocks[2 * by] + 8 * j));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yBlocks[2 * by + 1] + 8 * j));
  uint8_t* o = out + static_cast<size_t>(row) * stride;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi32(a, b));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o + stride), _mm_unpackhi_epi32(a, b));
}

}  // namespace

void qel::jpegJoinHalfLumaRowsSse2(uint8_t* const* yBlocks, uint8_t* out, size_t stride,
                                   int32_t rows) {
  joinHalfLumaPair(yBlocks, out, stride, 0);
  joinHalfLumaPair(yBlocks, out, stride, 2);
  if (rows <= 4) return;
  joinHalfLumaPair(yBlocks, out, stride, 4);
  joinHalfLumaPair(yBlocks, out, stride, 6);
}

void qel::jpegHalfChromaRowsSse2(const uint8_t* first, const uint8_t* second, uint8_t* out,
                                 size_t stride, int32_t vy) {
  // A 16-byte load holds two chroma rows of a block (four valid samples
  // each, 8 bytes apart): the low unpack interleaves the first row's, the
  // high unpack the second's.  A 2 x 1 MCU takes rows 0 and 2.
  const auto* f = reinterpret_cast<const __m128i*>(first);
  const auto* s = reinterpret_cast<const __m128i*>(second);
  const __m128i f01 = _mm_loadu_si128(f);
  const __m128i s01 = _mm_loadu_si128(s);
  const __m128i f23 = _mm_loadu_si128(f + 1);
  const __m128i s23 = _mm_loadu_si128(s + 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(f01, s01));
  if (vy == 1) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + stride), _mm_unpacklo_epi8(f23, s23));
    return;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + stride), _mm_unpackhi_epi8(f01, s01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * stride), _mm_unpacklo_epi8(f23, s23));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * stride), _mm_unpackhi_epi8(f23, s23));
}

namespace {

inline void store4(uint8_t* out, __m128i v) {
  const int32_t word = _mm_cvtsi128_si32(v);
  std::memcpy(out, &word, 4);
}

}  // namespace

void qel::jpegJoinQuarterLumaRowsSse2(uint8_t* const* yBlocks, uint8_t* out, size_t stride,
                                      int32_t rows) {
  // Per block row of the MCU: the two rows of each block lie in the first
  // and second 8 bytes of a 16-byte load, their two valid samples first.
  for (int32_t by = 0; 2 * by < rows; ++by) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yBlocks[2 * by]));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yBlocks[2 * by + 1]));
    uint8_t* o = out + static_cast<size_t>(2 * by) * stride;
    store4(o, _mm_unpacklo_epi16(a, b));
    store4(o + stride, _mm_unpackhi_epi16(a, b));
  }
}

void qel::jpegQuarterChromaRowsSse2(const uint8_t* first, const uint8_t* second, uint8_t* out,
                                    size_t stride, int32_t vy) {
  // Chroma rows 0 and 1 of the block in one 16-byte load; a 2 x 1 MCU has
  // one output chroma row, from row 0.
  const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second));
  store4(out, _mm_unpacklo_epi8(f, s));
  if (vy == 2) store4(out + stride, _mm_unpackhi_epi8(f, s));
}

void qel::jpegAverage444ChromaSse2(const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                                   size_t stride, bool uFirst) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  // Two output rows per step: the MCU's chroma rows 2 j and 2 j + 2 side by
  // side, each pair summed in a 16-bit lane and halved (the truncating mean).
  for (int32_t j = 0; j < 4; j += 2) {
    const auto* b = reinterpret_cast<const __m128i*>(cb + 16 * j);
    const auto* r = reinterpret_cast<const __m128i*>(cr + 16 * j);
    const __m128i bs = _mm_unpacklo_epi64(_mm_loadl_epi64(b), _mm_loadl_epi64(b + 1));
    const __m128i rs = _mm_unpacklo_epi64(_mm_loadl_epi64(r), _mm_loadl_epi64(r + 1));
    const __m128i bm =
        _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(bs, low), _mm_srli_epi16(bs, 8)), 1);
    const __m128i rm =
        _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(rs, low), _mm_srli_epi16(rs, 8)), 1);
    // Each lane's low byte goes first in memory.
    const __m128i rows =
        uFirst ? _mm_or_si128(bm, _mm_slli_epi16(rm, 8)) : _mm_or_si128(rm, _mm_slli_epi16(bm, 8));
    uint8_t* o = out + static_cast<size_t>(j) * stride;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), rows);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + stride), _mm_unpackhi_epi64(rows, rows));
  }
}
