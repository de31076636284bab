// AVX2 form of the forward kernel for two blocks at once: block 0 in the
// low 128-bit lane of every vector and block 1 in the high one.  AVX2's
// unpacks work within each lane, so every step, the transpose included, is
// the SSE2 kernel's step on each block, and each block gets the bits the
// SSE2 kernel (and the scalar reference) gives it.  Compiled for AVX2
// function by function; reached only where the CPU has it.
#include <immintrin.h>

#include "jpeg/JpegDct.h"

#define QEL_DCT_AVX2 __attribute__((target("avx2"))) inline __attribute__((always_inline))

namespace {

QEL_DCT_AVX2 __m256i broadcast(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// mul(x << n, c): the high half of the product of x shifted left by n.
template <int n>
QEL_DCT_AVX2 __m256i mulShifted(__m256i x, __m256i c) {
  return _mm256_mulhi_epi16(_mm256_slli_epi16(x, n), c);
}

struct FdctConstants {
  __m256i c1, c2, c3, c4, zero, one, levelShift;
};

QEL_DCT_AVX2 void transpose8x8(__m256i* v) {
  const __m256i a0 = _mm256_unpacklo_epi16(v[0], v[1]);
  const __m256i a1 = _mm256_unpackhi_epi16(v[0], v[1]);
  const __m256i a2 = _mm256_unpacklo_epi16(v[2], v[3]);
  const __m256i a3 = _mm256_unpackhi_epi16(v[2], v[3]);
  const __m256i a4 = _mm256_unpacklo_epi16(v[4], v[5]);
  const __m256i a5 = _mm256_unpackhi_epi16(v[4], v[5]);
  const __m256i a6 = _mm256_unpacklo_epi16(v[6], v[7]);
  const __m256i a7 = _mm256_unpackhi_epi16(v[6], v[7]);
  const __m256i b0 = _mm256_unpacklo_epi32(a0, a2);
  const __m256i b1 = _mm256_unpackhi_epi32(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi32(a1, a3);
  const __m256i b3 = _mm256_unpackhi_epi32(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi32(a4, a6);
  const __m256i b5 = _mm256_unpackhi_epi32(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi32(a5, a7);
  const __m256i b7 = _mm256_unpackhi_epi32(a5, a7);
  v[0] = _mm256_unpacklo_epi64(b0, b4);
  v[1] = _mm256_unpackhi_epi64(b0, b4);
  v[2] = _mm256_unpacklo_epi64(b1, b5);
  v[3] = _mm256_unpackhi_epi64(b1, b5);
  v[4] = _mm256_unpacklo_epi64(b2, b6);
  v[5] = _mm256_unpackhi_epi64(b2, b6);
  v[6] = _mm256_unpacklo_epi64(b3, b7);
  v[7] = _mm256_unpackhi_epi64(b3, b7);
}

QEL_DCT_AVX2 void forwardPass(__m256i* s, const FdctConstants& c, __m256i levelShift) {
  const __m256i t0 = _mm256_sub_epi16(_mm256_add_epi16(s[0], s[7]), levelShift);
  const __m256i t7 = _mm256_sub_epi16(s[0], s[7]);
  const __m256i t1 = _mm256_sub_epi16(_mm256_add_epi16(s[1], s[6]), levelShift);
  const __m256i t6 = _mm256_sub_epi16(s[1], s[6]);
  const __m256i t2 = _mm256_sub_epi16(_mm256_add_epi16(s[2], s[5]), levelShift);
  const __m256i t5 = _mm256_sub_epi16(s[2], s[5]);
  const __m256i t3 = _mm256_sub_epi16(_mm256_add_epi16(s[3], s[4]), levelShift);
  const __m256i t4 = _mm256_sub_epi16(s[3], s[4]);

  const __m256i t10 = _mm256_add_epi16(t0, t3);
  const __m256i t13 = _mm256_sub_epi16(t0, t3);
  const __m256i t11 = _mm256_add_epi16(t1, t2);
  const __m256i t12 = _mm256_sub_epi16(t1, t2);
  s[0] = _mm256_add_epi16(t10, t11);
  s[4] = _mm256_sub_epi16(t10, t11);
  const __m256i z1 = mulShifted<2>(_mm256_add_epi16(t12, t13), c.c4);
  s[2] = _mm256_add_epi16(t13, z1);
  s[6] = _mm256_sub_epi16(t13, z1);

  const __m256i u10 = _mm256_add_epi16(t4, t5);
  const __m256i u11 = _mm256_add_epi16(t5, t6);
  const __m256i u12 = _mm256_add_epi16(t6, t7);
  const __m256i z5 = mulShifted<2>(_mm256_sub_epi16(u10, u12), c.c1);
  const __m256i z2 = _mm256_add_epi16(mulShifted<2>(u10, c.c2), z5);
  const __m256i z4 = _mm256_add_epi16(mulShifted<2>(u12, c.c3), z5);
  const __m256i z3 = mulShifted<2>(u11, c.c4);
  const __m256i z11 = _mm256_add_epi16(t7, z3);
  const __m256i z13 = _mm256_sub_epi16(t7, z3);
  s[5] = _mm256_add_epi16(z13, z2);
  s[3] = _mm256_sub_epi16(z13, z2);
  s[1] = _mm256_add_epi16(z11, z4);
  s[7] = _mm256_sub_epi16(z11, z4);
}

}  // namespace

__attribute__((target("avx2"))) void qel::forwardDctPairAvx2(
    int16_t* coefficients0, int16_t* coefficients1, const uint8_t* samples0,
    const uint8_t* samples1, const int16_t* reciprocals, const uint8_t* constants) {
  FdctConstants c;
  c.c1 = broadcast(constants + 64);
  c.c2 = broadcast(constants + 80);
  c.c3 = broadcast(constants + 96);
  c.c4 = broadcast(constants + 112);
  c.zero = broadcast(constants + 128);
  c.one = broadcast(constants + 144);
  c.levelShift = broadcast(constants + 160);
  __m256i s[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples0 + 8 * r));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples1 + 8 * r));
    s[r] = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
    // Bytes 0..7 are block 0's row, 8..15 block 1's: widened in order, they
    // land in the low and the high lane.
  }
  forwardPass(s, c, c.levelShift);
  transpose8x8(s);
  forwardPass(s, c, c.zero);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const __m256i q =
        _mm256_mulhi_epi16(s[k], broadcast(reinterpret_cast<const uint8_t*>(reciprocals + 8 * k)));
    const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(q, c.one), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coefficients0 + 8 * k), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coefficients1 + 8 * k),
                     _mm256_extracti128_si256(v, 1));
  }
}

bool qel::cpuHasAvx2ForDct() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
