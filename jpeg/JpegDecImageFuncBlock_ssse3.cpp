// SSSE3 twins of the four-byte block converters: eight pixels per row step,
// the chroma terms as exact 16 x 16-bit multiply-adds, saturated to 8 bits
// by the packs, and one byte shuffle per four pixels for the channel order.
// Reached only after the CPU check.
#include <tmmintrin.h>

#include "jpeg/JpegDecImageFunc.h"

namespace {

using qel::JpegBlockChroma;
using qel::JpegBlockConverter;

// Chroma of one row of eight pixels as 16-bit values minus 128.
template <int32_t kHs>
__m128i chromaRow(const uint8_t* row) {
  const __m128i zero = _mm_setzero_si128();
  __m128i bytes;
  if constexpr (kHs == 0) {
    bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
  } else {
    int32_t four;
    __builtin_memcpy(&four, row, 4);
    const __m128i c = _mm_cvtsi32_si128(four);
    bytes = _mm_unpacklo_epi8(c, c);  // each sample for two pixels
  }
  return _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), _mm_set1_epi16(128));
}

// (weightCb cb + weightCr cr) >> 14 for eight (cb, cr) pairs, saturated to
// -128..127.
__m128i chromaTerm(__m128i pairsLo, __m128i pairsHi, __m128i weights) {
  const __m128i lo = _mm_srai_epi32(_mm_madd_epi16(pairsLo, weights), 14);
  const __m128i hi = _mm_srai_epi32(_mm_madd_epi16(pairsHi, weights), 14);
  const __m128i t = _mm_packs_epi32(lo, hi);
  return _mm_min_epi16(_mm_max_epi16(t, _mm_set1_epi16(-128)), _mm_set1_epi16(127));
}

__m128i weights(int16_t cbWeight, int16_t crWeight) {
  return _mm_set_epi16(crWeight, cbWeight, crWeight, cbWeight, crWeight, cbWeight, crWeight,
                       cbWeight);
}

template <int32_t kHs, int32_t kVs>
void convertSsse3(qel_Image* image, const uint8_t* yBlock, const uint8_t* cb, const uint8_t* cr,
                  int32_t x, int32_t y, int32_t ri, int32_t gi, int32_t bi, int32_t ai) {
  // The unpacks below give B, G, R, A in each pixel; the shuffle moves each
  // channel to its place in the format.
  alignas(16) uint8_t order[16];
  for (uint8_t& o : order) o = 0x80;
  const int32_t place[4] = {bi, gi, ri, ai};
  for (int32_t q = 0; q < 4; ++q) {
    for (int32_t c = 0; c < 4; ++c) order[4 * q + (place[c] & 3)] = static_cast<uint8_t>(4 * q + c);
  }
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i wR = weights(0, 22970);
  const __m128i wG = weights(-5636, -11698);
  const __m128i wB = weights(29062, 0);
  const size_t stride = 4 * static_cast<size_t>(image->width);
  for (int32_t j = 0; j < 8; ++j) {
    const __m128i luma =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yBlock + 8 * j)), zero);
    const int32_t c = 8 * (j >> kVs);
    const __m128i u = chromaRow<kHs>(cb + c);
    const __m128i v = chromaRow<kHs>(cr + c);
    const __m128i pairsLo = _mm_unpacklo_epi16(u, v);
    const __m128i pairsHi = _mm_unpackhi_epi16(u, v);
    const __m128i r16 = _mm_add_epi16(luma, chromaTerm(pairsLo, pairsHi, wR));
    const __m128i g16 = _mm_add_epi16(luma, chromaTerm(pairsLo, pairsHi, wG));
    const __m128i b16 = _mm_add_epi16(luma, chromaTerm(pairsLo, pairsHi, wB));
    const __m128i r = _mm_packus_epi16(r16, r16);
    const __m128i g = _mm_packus_epi16(g16, g16);
    const __m128i b = _mm_packus_epi16(b16, b16);
    const __m128i bg = _mm_unpacklo_epi8(b, g);
    const __m128i ra = _mm_unpacklo_epi8(r, alpha);
    const __m128i first = _mm_shuffle_epi8(_mm_unpacklo_epi16(bg, ra), shuffle);
    const __m128i second = _mm_shuffle_epi8(_mm_unpackhi_epi16(bg, ra), shuffle);
    uint8_t* p = image->plane0 + static_cast<size_t>(y + j) * stride + 4 * static_cast<size_t>(x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), second);
  }
}

}  // namespace

namespace qel {

JpegBlockConverter jpegBlockConverterSsse3(JpegBlockChroma chroma) {
  switch (chroma) {
    case JpegBlockChroma::k444:
      return convertSsse3<0, 0>;
    case JpegBlockChroma::k422:
      return convertSsse3<1, 0>;
    default:
      return convertSsse3<1, 1>;
  }
}

}  // namespace qel
