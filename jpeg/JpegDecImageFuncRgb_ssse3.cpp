// RGB conversion of a whole 2 x 2, 2 x 1 or 1 x 1 sampled MCU with SSSE3:
// the arithmetic of the SSE2 kernels (JpegDecRgbTerms_simd.h); three-byte
// pixels are interleaved with byte shuffles, sixteen pixels to 48 bytes.
#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "jpeg/JpegDecImageFuncRgbMcu.h"
#include "jpeg/JpegDecRgbTerms_simd.h"

namespace {

using qel::rgb_terms::RowChannels;

// kShuffles[o][k]: for output vector o (bytes 16 o .. 16 o + 15 of the
// row), where each byte comes from in channel k (pixel byte k); -128 where
// the byte belongs to another channel.
struct Shuffles {
  alignas(16) int8_t m[3][3][16];
  constexpr Shuffles() : m{} {
    for (int o = 0; o < 3; ++o) {
      for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 16; ++i) {
          const int byte = 16 * o + i;
          m[o][k][i] = static_cast<int8_t>(byte % 3 == k ? byte / 3 : -128);
        }
      }
    }
  }
};
constexpr Shuffles kShuffles;

inline __m128i shuffled(const RowChannels& ch, int o) {
  const auto mask = [o](int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.m[o][k]));
  };
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(ch.c[0], mask(0)), _mm_shuffle_epi8(ch.c[1], mask(1))),
      _mm_shuffle_epi8(ch.c[2], mask(2)));
}

}  // namespace

void qel::jpegRgbMcu420Ssse3(uint8_t* out, size_t stride, int32_t bytesPerPixel, int32_t ri,
                             int32_t gi, int32_t bi, uint8_t* const* yBlocks, const uint8_t* cb,
                             const uint8_t* cr, int32_t vy) {
  if (bytesPerPixel != 3) {
    jpegRgbMcu420Sse2(out, stride, bytesPerPixel, ri, gi, bi, yBlocks, cb, cr, vy);
    return;
  }
  rgb_terms::prefetchRows(out, stride, 8 * vy, 4 * 48);
  for (int32_t c = 0; c < 8; ++c) {
    const rgb_terms::Terms t = rgb_terms::chromaTerms(cb + 8 * c, cr + 8 * c);
    for (int32_t k = 0; k < vy; ++k) {
      const int32_t row = vy * c + k;
      const RowChannels ch = rgb_terms::rowChannels(yBlocks, row, t, ri, gi, bi);
      __m128i* p = reinterpret_cast<__m128i*>(out + static_cast<size_t>(row) * stride);
      _mm_storeu_si128(p, shuffled(ch, 0));
      _mm_storeu_si128(p + 1, shuffled(ch, 1));
      _mm_storeu_si128(p + 2, shuffled(ch, 2));
    }
  }
}

void qel::jpegRgbMcu444Ssse3(uint8_t* out, size_t stride, int32_t ri, int32_t gi, int32_t bi,
                             const uint8_t* y, const uint8_t* cb, const uint8_t* cr) {
  rgb_terms::prefetchRows(out, stride, 8, 8 * 24);
  for (int32_t j = 0; j < 8; j += 2) {
    const rgb_terms::Terms upper = rgb_terms::chromaTerms(cb + 8 * j, cr + 8 * j);
    const rgb_terms::Terms lower = rgb_terms::chromaTerms(cb + 8 * j + 8, cr + 8 * j + 8);
    const RowChannels ch = rgb_terms::rowPairChannels444(y + 8 * j, upper, lower, ri, gi, bi);
    uint8_t* row = out + static_cast<size_t>(j) * stride;
    rgb_terms::storeRowPair(row, row + stride, shuffled(ch, 0), shuffled(ch, 1), shuffled(ch, 2));
  }
}
