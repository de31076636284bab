// RGB conversion of whole MCUs into three-byte pixels with AVX2: the
// arithmetic of the SSE2 and SSSE3 kernels (JpegDecRgbTerms_simd.h) on two
// pieces at once, one in each 128-bit lane.  Every AVX2 step used here
// (unpacks, multiplies, multiply-adds, packs, byte shuffles) works within
// each lane, so each lane computes exactly what the SSSE3 kernel computes
// for its piece: two rows of a 4:4:4 MCU, or one output row of a 2 x 2 or
// 2 x 1 sampled MCU.  Compiled for AVX2 function by function; reached only
// where the CPU has it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "jpeg/JpegDecImageFuncRgbMcu.h"

#define QEL_RGB_AVX2 __attribute__((target("avx2"))) inline __attribute__((always_inline))

namespace {

struct Terms {
  __m256i r, g, b;  // per lane: eight chroma terms, one per chroma sample
};

// u, v: the chroma samples less 128, eight 16-bit values per lane.
QEL_RGB_AVX2 Terms chromaTerms(__m256i u, __m256i v) {
  Terms t;
  t.r = _mm256_add_epi16(v, _mm256_mulhi_epi16(_mm256_add_epi16(v, v), _mm256_set1_epi16(13173)));
  t.b = _mm256_add_epi16(u, _mm256_mulhi_epi16(_mm256_add_epi16(u, u), _mm256_set1_epi16(25297)));
  const __m256i weights =
      _mm256_set_epi16(-23396, -11272, -23396, -11272, -23396, -11272, -23396, -11272, -23396,
                       -11272, -23396, -11272, -23396, -11272, -23396, -11272);
  const __m256i lo = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(u, v), weights), 15);
  const __m256i hi = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(u, v), weights), 15);
  t.g = _mm256_packs_epi32(lo, hi);
  return t;
}

// The sixteen bytes of each lane widened: the low or high eight, less 128.
QEL_RGB_AVX2 __m256i centredLow(__m256i bytes) {
  return _mm256_sub_epi16(_mm256_unpacklo_epi8(bytes, _mm256_setzero_si256()),
                          _mm256_set1_epi16(128));
}
QEL_RGB_AVX2 __m256i centredHigh(__m256i bytes) {
  return _mm256_sub_epi16(_mm256_unpackhi_epi8(bytes, _mm256_setzero_si256()),
                          _mm256_set1_epi16(128));
}

struct Channels {
  __m256i c[3];  // per lane: sixteen pixels' byte 0, 1 and 2
};

// kShuffles[o][k]: for output vector o (bytes 16 o .. 16 o + 15 of a
// lane's 48 bytes), where each byte comes from in channel k; -128 where it
// belongs to another channel.  Both lanes alike.
struct Shuffles {
  alignas(32) int8_t m[3][3][32];
  constexpr Shuffles() : m{} {
    for (int o = 0; o < 3; ++o) {
      for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 32; ++i) {
          const int byte = 16 * o + i % 16;
          m[o][k][i] = static_cast<int8_t>(byte % 3 == k ? byte / 3 : -128);
        }
      }
    }
  }
};
constexpr Shuffles kShuffles;

struct Bytes48x2 {
  __m256i v[3];  // per lane: the 48 bytes of its sixteen pixels
};

QEL_RGB_AVX2 __m256i shuffleMask(int o, int k) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kShuffles.m[o][k]));
}

QEL_RGB_AVX2 Bytes48x2 interleave3(const Channels& ch) {
  Bytes48x2 out;
  for (int o = 0; o < 3; ++o) {
    out.v[o] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(ch.c[0], shuffleMask(o, 0)),
                                               _mm256_shuffle_epi8(ch.c[1], shuffleMask(o, 1))),
                               _mm256_shuffle_epi8(ch.c[2], shuffleMask(o, 2)));
  }
  return out;
}

// Sixteen clamped channel values a lane: luma plus a chroma term per pixel.
QEL_RGB_AVX2 __m256i channel444(__m256i yLo, __m256i yHi, __m256i a, __m256i b) {
  return _mm256_packus_epi16(_mm256_add_epi16(yLo, a), _mm256_add_epi16(yHi, b));
}

// The same with one term for each two pixels.
QEL_RGB_AVX2 __m256i channelH2(__m256i yLo, __m256i yHi, __m256i term) {
  const __m256i left = _mm256_unpacklo_epi16(term, term);
  const __m256i right = _mm256_unpackhi_epi16(term, term);
  return _mm256_packus_epi16(_mm256_add_epi16(yLo, left), _mm256_add_epi16(yHi, right));
}

QEL_RGB_AVX2 __m128i lane(__m256i v, int which) {
  return which == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
}

// Bytes 0..23 of a lane's 48 to one row, 24..47 to the next.
QEL_RGB_AVX2 void storeRowPair(uint8_t* first, uint8_t* second, const Bytes48x2& b, int which) {
  const __m128i v0 = lane(b.v[0], which);
  const __m128i v1 = lane(b.v[1], which);
  const __m128i v2 = lane(b.v[2], which);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first), v0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(first + 16), v1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(second), _mm_srli_si128(v1, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second + 8), v2);
}

// A lane's 48 bytes to one row.
QEL_RGB_AVX2 void storeRow(uint8_t* p, const Bytes48x2& b, int which) {
  __m128i* out = reinterpret_cast<__m128i*>(p);
  _mm_storeu_si128(out, lane(b.v[0], which));
  _mm_storeu_si128(out + 1, lane(b.v[1], which));
  _mm_storeu_si128(out + 2, lane(b.v[2], which));
}

QEL_RGB_AVX2 void prefetchRows(const uint8_t* out, size_t stride, int32_t rows, size_t ahead) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(out) + ahead;
  for (size_t row = 0; row < static_cast<size_t>(rows); ++row) {
    _mm_prefetch(reinterpret_cast<const char*>(first + row * stride), _MM_HINT_T0);
  }
}

QEL_RGB_AVX2 __m256i loadPair(const uint8_t* lane0, const uint8_t* lane1) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lane0))),
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lane1)), 1);
}

// The luma of output rows row0 (lane 0) and row1 (lane 1) in the left
// (side 0) or right block of their block row, widened.
QEL_RGB_AVX2 __m256i lumaPair(uint8_t* const* yBlocks, int32_t row0, int32_t row1, int32_t side) {
  return _mm256_unpacklo_epi8(loadPair(yBlocks[2 * (row0 >> 3) + side] + 8 * (row0 & 7),
                                       yBlocks[2 * (row1 >> 3) + side] + 8 * (row1 & 7)),
                              _mm256_setzero_si256());
}

}  // namespace

__attribute__((target("avx2"))) void qel::jpegRgbMcu444Avx2(uint8_t* out, size_t stride, int32_t ri,
                                                            int32_t gi, int32_t bi,
                                                            const uint8_t* y, const uint8_t* cb,
                                                            const uint8_t* cr) {
  prefetchRows(out, stride, 8, 8 * 24);
  // Four rows at a time: lane 0 rows j and j + 1, lane 1 rows j + 2 and
  // j + 3, each pixel with its own chroma.
  for (int32_t j = 0; j < 8; j += 4) {
    const __m256i ys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 8 * j));
    const __m256i us = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 8 * j));
    const __m256i vs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + 8 * j));
    const Terms upper = chromaTerms(centredLow(us), centredLow(vs));
    const Terms lower = chromaTerms(centredHigh(us), centredHigh(vs));
    const __m256i yLo = _mm256_unpacklo_epi8(ys, _mm256_setzero_si256());
    const __m256i yHi = _mm256_unpackhi_epi8(ys, _mm256_setzero_si256());
    Channels ch;
    ch.c[ri] = channel444(yLo, yHi, upper.r, lower.r);
    ch.c[gi] = channel444(yLo, yHi, upper.g, lower.g);
    ch.c[bi] = channel444(yLo, yHi, upper.b, lower.b);
    const Bytes48x2 b = interleave3(ch);
    uint8_t* row = out + static_cast<size_t>(j) * stride;
    storeRowPair(row, row + stride, b, 0);
    storeRowPair(row + 2 * stride, row + 3 * stride, b, 1);
  }
}

__attribute__((target("avx2"))) void qel::jpegRgbMcu420Avx2(
    uint8_t* out, size_t stride, int32_t bytesPerPixel, int32_t ri, int32_t gi, int32_t bi,
    uint8_t* const* yBlocks, const uint8_t* cb, const uint8_t* cr, int32_t vy) {
  if (bytesPerPixel != 3) {
    jpegRgbMcu420Sse2(out, stride, bytesPerPixel, ri, gi, bi, yBlocks, cb, cr, vy);
    return;
  }
  prefetchRows(out, stride, 8 * vy, 4 * 48);
  // Two chroma rows at a time: lane 0 chroma row c, lane 1 row c + 1, and
  // for each of them the vy output rows it covers.
  for (int32_t c = 0; c < 8; c += 2) {
    const __m256i us = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + 8 * c))),
        _mm256_set1_epi16(128));
    const __m256i vs = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + 8 * c))),
        _mm256_set1_epi16(128));
    const Terms t = chromaTerms(us, vs);
    for (int32_t k = 0; k < vy; ++k) {
      const int32_t row0 = vy * c + k;
      const int32_t row1 = row0 + vy;
      const __m256i yLo = lumaPair(yBlocks, row0, row1, 0);
      const __m256i yHi = lumaPair(yBlocks, row0, row1, 1);
      Channels ch;
      ch.c[ri] = channelH2(yLo, yHi, t.r);
      ch.c[gi] = channelH2(yLo, yHi, t.g);
      ch.c[bi] = channelH2(yLo, yHi, t.b);
      const Bytes48x2 b = interleave3(ch);
      storeRow(out + static_cast<size_t>(row0) * stride, b, 0);
      storeRow(out + static_cast<size_t>(row1) * stride, b, 1);
    }
  }
}

bool qel::cpuHasAvx2ForRgb() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
