// SSE2 kernels of the DCT: eight 16-bit lanes per vector, one vector per
// stored row.  They follow the scalar references of JpegDct.cpp step by step.
#include <emmintrin.h>

#include <cstring>

#include "jpeg/JpegDct.h"

// The passes and the transpose are small and run twice per block: inlined,
// their vectors stay in registers instead of going through memory.
#define QEL_DCT_INLINE inline __attribute__((always_inline))
// The loops over rows are unrolled (pragmas below) for the same reason: a
// rolled loop keeps its row array in memory.

namespace {

QEL_DCT_INLINE __m128i load(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
QEL_DCT_INLINE void store(void* p, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// mul(x << n, c): the high half of the product of x shifted left by n.
template <int n>
QEL_DCT_INLINE __m128i mulShifted(__m128i x, __m128i c) {
  return _mm_mulhi_epi16(_mm_slli_epi16(x, n), c);
}

struct IdctConstants {
  __m128i k1, k2, k3, k4, k5, bias;
  explicit IdctConstants(const uint8_t* block)
      : k1(load(block + 64)),
        k2(load(block + 80)),
        k3(load(block + 96)),
        k4(load(block + 112)),
        k5(load(block + 128)),
        bias(load(block + 144)) {}
};

QEL_DCT_INLINE void transpose8x8(__m128i* v) {
  const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]);
  const __m128i a1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]);
  const __m128i a3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]);
  const __m128i a5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]);
  const __m128i a7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
  const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
  const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
  const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
  const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
  v[0] = _mm_unpacklo_epi64(b0, b4);
  v[1] = _mm_unpackhi_epi64(b0, b4);
  v[2] = _mm_unpacklo_epi64(b1, b5);
  v[3] = _mm_unpackhi_epi64(b1, b5);
  v[4] = _mm_unpacklo_epi64(b2, b6);
  v[5] = _mm_unpackhi_epi64(b2, b6);
  v[6] = _mm_unpacklo_epi64(b3, b7);
  v[7] = _mm_unpackhi_epi64(b3, b7);
}

// Dequantises the first n stored rows.
QEL_DCT_INLINE void dequantise(int n, const int16_t* coefficients, const uint16_t* table,
                               __m128i* r) {
#pragma GCC unroll 8
  for (int k = 0; k < n; ++k)
    r[k] = _mm_mullo_epi16(load(coefficients + 8 * k), load(table + 8 * k));
}

// Two rows of samples: (p >> 5) saturated to -128..127, plus 128.
QEL_DCT_INLINE __m128i toSamples(__m128i row0, __m128i row1, __m128i bias) {
  const __m128i packed = _mm_packs_epi16(_mm_srai_epi16(row0, 5), _mm_srai_epi16(row1, 5));
  return _mm_add_epi8(packed, bias);
}

QEL_DCT_INLINE void inversePass8(__m128i* r, const IdctConstants& k) {
  const __m128i z13 = _mm_add_epi16(r[5], r[3]);
  const __m128i z10 = _mm_sub_epi16(r[5], r[3]);
  const __m128i z11 = _mm_add_epi16(r[1], r[7]);
  const __m128i z12 = _mm_sub_epi16(r[1], r[7]);
  const __m128i t7 = _mm_add_epi16(z11, z13);
  const __m128i t11 = mulShifted<2>(_mm_sub_epi16(z11, z13), k.k1);
  const __m128i z5 = mulShifted<2>(_mm_add_epi16(z10, z12), k.k2);
  const __m128i t10 = _mm_sub_epi16(mulShifted<2>(z12, k.k3), z5);
  const __m128i t12 = _mm_add_epi16(_mm_slli_epi16(mulShifted<2>(z10, k.k5), 1), z5);
  const __m128i t6 = _mm_sub_epi16(t12, t7);
  const __m128i t5 = _mm_sub_epi16(t11, t6);
  const __m128i t4 = _mm_add_epi16(t10, t5);

  const __m128i a = _mm_add_epi16(r[0], r[4]);
  const __m128i b = _mm_sub_epi16(r[0], r[4]);
  const __m128i c13 = _mm_add_epi16(r[2], r[6]);
  const __m128i c12 = _mm_sub_epi16(mulShifted<2>(_mm_sub_epi16(r[2], r[6]), k.k1), c13);
  const __m128i e0 = _mm_add_epi16(a, c13);
  const __m128i e3 = _mm_sub_epi16(a, c13);
  const __m128i e1 = _mm_add_epi16(b, c12);
  const __m128i e2 = _mm_sub_epi16(b, c12);

  r[0] = _mm_add_epi16(e0, t7);
  r[7] = _mm_sub_epi16(e0, t7);
  r[1] = _mm_add_epi16(e1, t6);
  r[6] = _mm_sub_epi16(e1, t6);
  r[2] = _mm_add_epi16(e2, t5);
  r[5] = _mm_sub_epi16(e2, t5);
  r[4] = _mm_add_epi16(e3, t4);
  r[3] = _mm_sub_epi16(e3, t4);
}

QEL_DCT_INLINE void inversePass4(__m128i* r, const IdctConstants& k) {
  const __m128i a = mulShifted<1>(_mm_sub_epi16(r[1], r[3]), k.k2);
  const __m128i t2 = _mm_sub_epi16(mulShifted<1>(r[1], k.k3), a);
  const __m128i t0 = _mm_add_epi16(mulShifted<2>(r[3], k.k4), a);
  const __m128i b = mulShifted<1>(r[2], k.k1);
  const __m128i e0 = _mm_add_epi16(r[0], b);
  const __m128i e1 = _mm_sub_epi16(r[0], b);
  r[0] = _mm_add_epi16(e0, t0);
  r[3] = _mm_sub_epi16(e0, t0);
  r[1] = _mm_sub_epi16(e1, t2);
  r[2] = _mm_add_epi16(e1, t2);
}

void inverse8x8(uint8_t* samples, const int16_t* coefficients, const uint16_t* table,
                const IdctConstants& k) {
  __m128i r[8];
  dequantise(8, coefficients, table, r);
  // Blocks whose dequantised AC terms are all zero are common (flat areas,
  // most chroma): both passes then carry the DC term unchanged to every
  // sample, so the samples are that term's alone, the same bits as the
  // passes give.
  __m128i ac = _mm_srli_si128(r[0], 2);
#pragma GCC unroll 8
  for (int i = 1; i < 8; ++i) ac = _mm_or_si128(ac, r[i]);
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(ac, _mm_setzero_si128())) == 0xFFFF) {
    const __m128i dc = _mm_shuffle_epi32(_mm_shufflelo_epi16(r[0], 0), 0);
    const __m128i flat = toSamples(dc, dc, k.bias);
#pragma GCC unroll 8
    for (int y = 0; y < 8; y += 2) store(samples + 8 * y, flat);
    return;
  }
  inversePass8(r, k);
  transpose8x8(r);
  inversePass8(r, k);
#pragma GCC unroll 8
  for (int y = 0; y < 8; y += 2) store(samples + 8 * y, toSamples(r[y], r[y + 1], k.bias));
}

void inverse4x4(uint8_t* samples, const int16_t* coefficients, const uint16_t* table,
                const IdctConstants& k) {
  __m128i r[4];
  dequantise(4, coefficients, table, r);
  inversePass4(r, k);
  // Transpose the 4 x 4 corner: lanes 0..3 of the outputs become rows.
  const __m128i a = _mm_unpacklo_epi16(r[0], r[1]);
  const __m128i b = _mm_unpacklo_epi16(r[2], r[3]);
  const __m128i rows01 = _mm_unpacklo_epi32(a, b);
  const __m128i rows23 = _mm_unpackhi_epi32(a, b);
  r[0] = rows01;
  r[1] = _mm_unpackhi_epi64(rows01, rows01);
  r[2] = rows23;
  r[3] = _mm_unpackhi_epi64(rows23, rows23);
  inversePass4(r, k);
  store(samples, toSamples(r[0], r[1], k.bias));
  store(samples + 16, toSamples(r[2], r[3], k.bias));
}

// Lanes 0..3 of stored row k of block a, then those of block b.
QEL_DCT_INLINE __m128i lowLanesOfBoth(const void* a, const void* b) {
  const __m128i low = _mm_loadl_epi64(static_cast<const __m128i*>(a));
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(low), static_cast<const double*>(b)));
}

// The 4 x 4 kernel on two blocks at once: lanes 0..3 of every vector carry
// block 0, lanes 4..7 block 1 (the kernel alone leaves those lanes to
// values nobody reads), so one pass serves both.  Each block's samples are
// the single kernel's; the 32 bytes written to each block are the same
// bytes where samples are defined.
void inverse4x4Pair(uint8_t* samples0, uint8_t* samples1, const int16_t* coefficients0,
                    const int16_t* coefficients1, const uint16_t* table0, const uint16_t* table1,
                    const IdctConstants& k) {
  __m128i r[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm_mullo_epi16(lowLanesOfBoth(coefficients0 + 8 * i, coefficients1 + 8 * i),
                           lowLanesOfBoth(table0 + 8 * i, table1 + 8 * i));
  }
  inversePass4(r, k);
  // Transpose both 4 x 4 corners: row j of a block becomes lane j of the
  // pass's outputs, each block staying in its half.
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
  const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i b0 = _mm_unpacklo_epi16(r[2], r[3]);
  const __m128i b1 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i rows01of0 = _mm_unpacklo_epi32(a0, b0);
  const __m128i rows23of0 = _mm_unpackhi_epi32(a0, b0);
  const __m128i rows01of1 = _mm_unpacklo_epi32(a1, b1);
  const __m128i rows23of1 = _mm_unpackhi_epi32(a1, b1);
  r[0] = _mm_unpacklo_epi64(rows01of0, rows01of1);
  r[1] = _mm_unpackhi_epi64(rows01of0, rows01of1);
  r[2] = _mm_unpacklo_epi64(rows23of0, rows23of1);
  r[3] = _mm_unpackhi_epi64(rows23of0, rows23of1);
  inversePass4(r, k);
  // Each 16 bytes hold row y of block 0, row y of block 1, row y + 1 of
  // block 0, row y + 1 of block 1 (four bytes each): block 0 takes them as
  // they are, block 1 from four bytes on, so both get rows 8 bytes apart.
  const __m128i rows01 = toSamples(r[0], r[1], k.bias);
  const __m128i rows23 = toSamples(r[2], r[3], k.bias);
  store(samples0, rows01);
  store(samples0 + 16, rows23);
  store(samples1, _mm_srli_si128(rows01, 4));
  store(samples1 + 16, _mm_srli_si128(rows23, 4));
}

void inverse2x2(uint8_t* samples, const int16_t* coefficients, const uint16_t* table,
                const IdctConstants& k) {
  __m128i r[2];
  dequantise(2, coefficients, table, r);
  const __m128i t = mulShifted<1>(r[1], k.k4);
  const __m128i o0 = _mm_add_epi16(r[0], t);
  const __m128i o1 = _mm_sub_epi16(r[0], t);
  // Lanes 0 and 1 of o0 and o1 as two rows: row u holds lane u of both.
  const __m128i row0 = _mm_unpacklo_epi16(o0, o1);
  const __m128i row1 = _mm_srli_si128(row0, 4);
  const __m128i t2 = mulShifted<1>(row1, k.k4);
  store(samples, toSamples(_mm_add_epi16(row0, t2), _mm_sub_epi16(row0, t2), k.bias));
}

// Lanes 0 and 1 of stored row k of four blocks, in that order.
QEL_DCT_INLINE __m128i firstLanesOfFour(const void* a, const void* b, const void* c,
                                        const void* d) {
  int32_t w[4];
  std::memcpy(&w[0], a, 4);
  std::memcpy(&w[1], b, 4);
  std::memcpy(&w[2], c, 4);
  std::memcpy(&w[3], d, 4);
  return _mm_setr_epi32(w[0], w[1], w[2], w[3]);
}

// The 2 x 2 kernel on four blocks at once, two lanes each; each block's
// four samples are the single kernel's (the 16 bytes written to each block
// are the same bytes where samples are defined).
void inverse2x2Four(const qel::JpegIdctJob* jobs, const IdctConstants& k) {
  const qel::JpegIdctJob &a = jobs[0], &b = jobs[1], &c = jobs[2], &d = jobs[3];
  const __m128i r0 = _mm_mullo_epi16(
      firstLanesOfFour(a.coefficients, b.coefficients, c.coefficients, d.coefficients),
      firstLanesOfFour(a.quant, b.quant, c.quant, d.quant));
  const __m128i r1 =
      _mm_mullo_epi16(firstLanesOfFour(a.coefficients + 8, b.coefficients + 8, c.coefficients + 8,
                                       d.coefficients + 8),
                      firstLanesOfFour(a.quant + 8, b.quant + 8, c.quant + 8, d.quant + 8));
  const __m128i t = mulShifted<1>(r1, k.k4);
  const __m128i o0 = _mm_add_epi16(r0, t);
  const __m128i o1 = _mm_sub_epi16(r0, t);
  // Per block, the 32-bit pair (o0 lane 0, o1 lane 0) is the single
  // kernel's first row of the second pass and (o0 lane 1, o1 lane 1) its
  // second: gather the four blocks' first rows and second rows.
  const __m128 ab = _mm_castsi128_ps(_mm_unpacklo_epi16(o0, o1));
  const __m128 cd = _mm_castsi128_ps(_mm_unpackhi_epi16(o0, o1));
  const __m128i row0 = _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i row1 = _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m128i t2 = mulShifted<1>(row1, k.k4);
  // Bytes 2 i, 2 i + 1 and 8 + 2 i, 9 + 2 i are block i's two sample rows:
  // each block takes them from byte 2 i on, its rows 8 bytes apart.
  const __m128i samples = toSamples(_mm_add_epi16(row0, t2), _mm_sub_epi16(row0, t2), k.bias);
  store(a.samples, samples);
  store(b.samples, _mm_srli_si128(samples, 2));
  store(c.samples, _mm_srli_si128(samples, 4));
  store(d.samples, _mm_srli_si128(samples, 6));
}

void inverse1x1(uint8_t* samples, const int16_t* coefficients, const uint16_t* table,
                const IdctConstants& k) {
  const __m128i dc = _mm_mullo_epi16(load(coefficients), load(table));
  store(samples, toSamples(dc, dc, k.bias));
}

struct FdctConstants {
  __m128i c1, c2, c3, c4, zero, one, levelShift;
  explicit FdctConstants(const uint8_t* block)
      : c1(load(block + 64)),
        c2(load(block + 80)),
        c3(load(block + 96)),
        c4(load(block + 112)),
        zero(load(block + 128)),
        one(load(block + 144)),
        levelShift(load(block + 160)) {}
};

QEL_DCT_INLINE void forwardPass(__m128i* s, const FdctConstants& c, __m128i levelShift) {
  const __m128i t0 = _mm_sub_epi16(_mm_add_epi16(s[0], s[7]), levelShift);
  const __m128i t7 = _mm_sub_epi16(s[0], s[7]);
  const __m128i t1 = _mm_sub_epi16(_mm_add_epi16(s[1], s[6]), levelShift);
  const __m128i t6 = _mm_sub_epi16(s[1], s[6]);
  const __m128i t2 = _mm_sub_epi16(_mm_add_epi16(s[2], s[5]), levelShift);
  const __m128i t5 = _mm_sub_epi16(s[2], s[5]);
  const __m128i t3 = _mm_sub_epi16(_mm_add_epi16(s[3], s[4]), levelShift);
  const __m128i t4 = _mm_sub_epi16(s[3], s[4]);

  const __m128i t10 = _mm_add_epi16(t0, t3);
  const __m128i t13 = _mm_sub_epi16(t0, t3);
  const __m128i t11 = _mm_add_epi16(t1, t2);
  const __m128i t12 = _mm_sub_epi16(t1, t2);
  s[0] = _mm_add_epi16(t10, t11);
  s[4] = _mm_sub_epi16(t10, t11);
  const __m128i z1 = mulShifted<2>(_mm_add_epi16(t12, t13), c.c4);
  s[2] = _mm_add_epi16(t13, z1);
  s[6] = _mm_sub_epi16(t13, z1);

  const __m128i u10 = _mm_add_epi16(t4, t5);
  const __m128i u11 = _mm_add_epi16(t5, t6);
  const __m128i u12 = _mm_add_epi16(t6, t7);
  const __m128i z5 = mulShifted<2>(_mm_sub_epi16(u10, u12), c.c1);
  const __m128i z2 = _mm_add_epi16(mulShifted<2>(u10, c.c2), z5);
  const __m128i z4 = _mm_add_epi16(mulShifted<2>(u12, c.c3), z5);
  const __m128i z3 = mulShifted<2>(u11, c.c4);
  const __m128i z11 = _mm_add_epi16(t7, z3);
  const __m128i z13 = _mm_sub_epi16(t7, z3);
  s[5] = _mm_add_epi16(z13, z2);
  s[3] = _mm_sub_epi16(z13, z2);
  s[1] = _mm_add_epi16(z11, z4);
  s[7] = _mm_sub_epi16(z11, z4);
}

void forward8x8(int16_t* coefficients, const uint8_t* samples, const int16_t* reciprocals,
                const FdctConstants& c) {
  __m128i s[8];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + 8 * r));
    s[r] = _mm_unpacklo_epi8(bytes, c.zero);
  }
  forwardPass(s, c, c.levelShift);
  transpose8x8(s);
  forwardPass(s, c, c.zero);
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const __m128i q = _mm_mulhi_epi16(s[k], load(reciprocals + 8 * k));
    store(coefficients + 8 * k, _mm_srai_epi16(_mm_add_epi16(q, c.one), 1));
  }
}

template <void (*kernel)(uint8_t*, const int16_t*, const uint16_t*, const IdctConstants&)>
int32_t repeatInverse(uint8_t* samples, const int16_t* coefficients, const uint16_t* table,
                      int32_t count, const uint8_t* constants) {
  const IdctConstants k(constants);
  for (int32_t i = 0; i < count; ++i) kernel(samples, coefficients, table, k);
  return count;
}

}  // namespace

QEL_API int32_t qel_JpegDecFunc_inverseDCT8x8SSE2(uint8_t* samples, void* /*unused*/,
                                                  const int16_t* coefficients,
                                                  const uint16_t* quantTable, int32_t count,
                                                  const uint8_t* constants) {
  return repeatInverse<inverse8x8>(samples, coefficients, quantTable, count, constants);
}

QEL_API int32_t qel_JpegDecFunc_inverseDCT4x4SSE2(uint8_t* samples, void* /*unused*/,
                                                  const int16_t* coefficients,
                                                  const uint16_t* quantTable, int32_t count,
                                                  const uint8_t* constants) {
  return repeatInverse<inverse4x4>(samples, coefficients, quantTable, count, constants);
}

void qel::inverseDct4x4BlocksSse2(const JpegIdctJob* jobs, int32_t count,
                                  const uint8_t* constants) {
  const IdctConstants k(constants);
  int32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const JpegIdctJob& a = jobs[i];
    const JpegIdctJob& b = jobs[i + 1];
    inverse4x4Pair(a.samples, b.samples, a.coefficients, b.coefficients, a.quant, b.quant, k);
  }
  if (i < count) inverse4x4(jobs[i].samples, jobs[i].coefficients, jobs[i].quant, k);
}

void qel::inverseDct2x2BlocksSse2(const JpegIdctJob* jobs, int32_t count,
                                  const uint8_t* constants) {
  const IdctConstants k(constants);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) inverse2x2Four(jobs + i, k);
  for (; i < count; ++i) inverse2x2(jobs[i].samples, jobs[i].coefficients, jobs[i].quant, k);
}

QEL_API int32_t qel_JpegDecFunc_inverseDCT4x4_SIMD(uint8_t* samples, void* unused,
                                                   const int16_t* coefficients,
                                                   const uint16_t* quantTable, int32_t count,
                                                   const uint8_t* constants) {
  return qel_JpegDecFunc_inverseDCT4x4SSE2(samples, unused, coefficients, quantTable, count,
                                           constants);
}

QEL_API int32_t qel_JpegDecFunc_inverseDCT2x2SSE2(uint8_t* samples, void* /*unused*/,
                                                  const int16_t* coefficients,
                                                  const uint16_t* quantTable, int32_t count,
                                                  const uint8_t* constants) {
  return repeatInverse<inverse2x2>(samples, coefficients, quantTable, count, constants);
}

QEL_API int32_t qel_JpegDecFunc_inverseDCT2x2_SIMD(uint8_t* samples, void* unused,
                                                   const int16_t* coefficients,
                                                   const uint16_t* quantTable, int32_t count,
                                                   const uint8_t* constants) {
  return qel_JpegDecFunc_inverseDCT2x2SSE2(samples, unused, coefficients, quantTable, count,
                                           constants);
}

QEL_API int32_t qel_JpegDecFunc_inverseDCT1x1SSE2(uint8_t* samples, void* /*unused*/,
                                                  const int16_t* coefficients,
                                                  const uint16_t* quantTable, int32_t count,
                                                  const uint8_t* constants) {
  return repeatInverse<inverse1x1>(samples, coefficients, quantTable, count, constants);
}

QEL_API int32_t qel_JpegDecFunc_inverseDCT1x1_SIMD(uint8_t* samples, void* unused,
                                                   const int16_t* coefficients,
                                                   const uint16_t* quantTable, int32_t count,
                                                   const uint8_t* constants) {
  return qel_JpegDecFunc_inverseDCT1x1SSE2(samples, unused, coefficients, quantTable, count,
                                           constants);
}

QEL_API int32_t qel_JpegEncFunc_forwardDCT_SIMD(int16_t* coefficients, void* /*unused*/,
                                                const uint8_t* samples, const int16_t* reciprocals,
                                                int32_t count, const uint8_t* constants) {
  const FdctConstants c(constants);
  for (int32_t i = 0; i < count; ++i) forward8x8(coefficients, samples, reciprocals, c);
  return count;
}

// Each kernel is also exported under the underscore-prefixed names that
// callers written against the assembler convention link with.  The aliases
// are assembler symbols set to the kernel's own address in this unit, so one
// function stands behind all its names.
#define QEL_EXPORT_ALIAS(alias, target) \
  __asm__(".globl " #alias "\n\t.type " #alias ", @function\n\t.set " #alias ", " #target)

QEL_EXPORT_ALIAS(_qel_JpegDecFunc_inverseDCT8x8SSE2, qel_JpegDecFunc_inverseDCT8x8SSE2);
QEL_EXPORT_ALIAS(_qel_jpeg_JpegDecFunc_inverseDCT8x8SSE2, qel_JpegDecFunc_inverseDCT8x8SSE2);
QEL_EXPORT_ALIAS(_qel_JpegDecFunc_inverseDCT4x4SSE2, qel_JpegDecFunc_inverseDCT4x4SSE2);
QEL_EXPORT_ALIAS(_qel_jpeg_JpegDecFunc_inverseDCT4x4SSE2, qel_JpegDecFunc_inverseDCT4x4SSE2);
QEL_EXPORT_ALIAS(_qel_JpegDecFunc_inverseDCT2x2SSE2, qel_JpegDecFunc_inverseDCT2x2SSE2);
QEL_EXPORT_ALIAS(_qel_jpeg_JpegDecFunc_inverseDCT2x2SSE2, qel_JpegDecFunc_inverseDCT2x2SSE2);
QEL_EXPORT_ALIAS(_qel_JpegDecFunc_inverseDCT1x1SSE2, qel_JpegDecFunc_inverseDCT1x1SSE2);
QEL_EXPORT_ALIAS(_qel_jpeg_JpegDecFunc_inverseDCT1x1SSE2, qel_JpegDecFunc_inverseDCT1x1SSE2);
QEL_EXPORT_ALIAS(_qel_JpegEncFunc_forwardDCT_SIMD, qel_JpegEncFunc_forwardDCT_SIMD);
QEL_EXPORT_ALIAS(_qel_jpeg_JpegEncFunc_forwardDCT_SIMD, qel_JpegEncFunc_forwardDCT_SIMD);
