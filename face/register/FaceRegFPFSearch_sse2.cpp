#include <emmintrin.h>

#include <cstdint>

#include "face/register/FaceRegFPFSearch.h"

namespace qel {

int32_t fpfWindowCostSse2(const uint8_t* tpl, intptr_t tplPitch, int32_t muT, const uint8_t* win,
                          intptr_t winPitch) {
  constexpr int32_t kArea = kFpfWindowSide * kFpfWindowSide;
  const __m128i zero = _mm_setzero_si128();
  // Sum of the window: eight bytes a row through the sum of absolute
  // differences against zero, the ninth on its own.
  __m128i sums = zero;
  int32_t ninth = 0;
  for (int32_t r = 0; r < kFpfWindowSide; ++r) {
    const uint8_t* row = win + r * winPitch;
    sums = _mm_add_epi64(
        sums, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero));
    ninth += row[8];
  }
  const int32_t sumI = _mm_cvtsi128_si32(sums) + ninth;
  const int32_t offset = muT - (((2 * sumI) / kArea + 1) >> 1);
  // |(T - I) - offset| in 16-bit lanes: each lane adds nine values of at most
  // 510, well inside the lane.
  const __m128i off = _mm_set1_epi16(static_cast<int16_t>(offset));
  __m128i acc = zero;
  int32_t tail = 0;
  for (int32_t r = 0; r < kFpfWindowSide; ++r) {
    const uint8_t* row = win + r * winPitch;
    const uint8_t* trow = tpl + r * tplPitch;
    const __m128i t =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(trow)), zero);
    const __m128i i =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
    const __m128i d = _mm_sub_epi16(_mm_sub_epi16(t, i), off);
    acc = _mm_add_epi16(acc, _mm_max_epi16(d, _mm_sub_epi16(zero, d)));
    const int32_t v = (trow[8] - row[8]) - offset;
    tail += v < 0 ? -v : v;
  }
  __m128i wide = _mm_madd_epi16(acc, _mm_set1_epi16(1));
  wide = _mm_add_epi32(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(1, 0, 3, 2)));
  wide = _mm_add_epi32(wide, _mm_shuffle_epi32(wide, _MM_SHUFFLE(2, 3, 0, 1)));
  const int32_t sad = _mm_cvtsi128_si32(wide) + tail;
  return ((2 * sad) / kArea + 1) >> 1;
}

}  // namespace qel
