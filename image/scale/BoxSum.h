// Box sums of the reducers' integer ratios: for `count` destination values,
// each the sum of k consecutive units in each of `rowCount` source rows,
// shifted left by `shift` (the walk's common weight rx x ry, a power of two).
// Units are one byte (luma) or a pair of bytes summed apart (interleaved
// chroma, channels 2); rows[r] points at the first byte of the first unit.
// The sums wrap as the walk's do; the walk's weights keep them below 2^32.
//
// The vector form takes up to kBoxVectorRows rows and k of 1, 2, 4 or 8
// with k x rowCount <= 256 (its 16-bit column sums cannot overflow); other
// boxes take the portable loop, which gives the same words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::scale {

inline constexpr int32_t kBoxVectorRows = 32;

void boxSumPortable(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                    int32_t k, int32_t channels, int32_t shift);
void boxSumSse2(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                int32_t k, int32_t channels, int32_t shift);
// For CPUs with SSSE3 only.
void boxSumSsse3(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                 int32_t k, int32_t channels, int32_t shift);
// For CPUs with AVX2 only (which all have SSSE3).
void boxSumAvx2(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                int32_t k, int32_t channels, int32_t shift);

using BoxSumFn = void (*)(uint32_t*, int32_t, const uint8_t* const*, int32_t, int32_t, int32_t,
                          int32_t);
// The form for this CPU, picked once: AVX2 or else SSSE3 where the CPU has
// it, else SSE2 (which both ABIs have).
BoxSumFn boxSumKernel();
bool cpuHasSsse3();

// The boxes a vector form sums whole: k of 2, 4 or 8 (and 1 where the form
// takes it), at most kBoxVectorRows rows, one or two channels.
inline bool boxVectorShape(int32_t k, int32_t rowCount, int32_t channels, bool takesOne) {
  return ((takesOne && k == 1) || k == 2 || k == 4 || k == 8) && rowCount >= 1 &&
         rowCount <= kBoxVectorRows && k * rowCount <= 256 && (channels == 1 || channels == 2);
}

// Hands the values a vector form left, from value `done` on, to the next
// form down.
inline void boxSumRest(BoxSumFn next, uint32_t* acc, int32_t count, int32_t done,
                       const uint8_t* const* rows, int32_t rowCount, int32_t k, int32_t channels,
                       int32_t shift) {
  if (done == count) return;
  const uint8_t* rest[kBoxVectorRows];
  const ptrdiff_t skip = ptrdiff_t{done} * k * channels;
  for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + skip;
  next(acc + ptrdiff_t{done} * channels, count - done, rest, rowCount, k, channels, shift);
}

// Box means: the same boxes, each value's sum shifted right by downShift
// and stored as a byte (out[d x channels + c]), count x channels bytes.
// A box whose units all weigh w with k x rowCount x w = 2^24 has the mean
// (sum << log2 w) >> 24 = sum >> log2(k x rowCount): the reducers' stored
// bytes, straight from the source rows with no sums kept in between.  The
// vector forms take the boxes of boxVectorShape (k of 2, 4 or 8) and hand
// the rest on; downShift is at most 8.
void boxMeansPortable(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                      int32_t k, int32_t channels, int32_t downShift);
void boxMeansSse2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                  int32_t k, int32_t channels, int32_t downShift);
// For CPUs with SSSE3 only.
void boxMeansSsse3(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                   int32_t k, int32_t channels, int32_t downShift);
// For CPUs with AVX2 only.
void boxMeansAvx2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                  int32_t k, int32_t channels, int32_t downShift);

using BoxMeansFn = void (*)(uint8_t*, int32_t, const uint8_t* const*, int32_t, int32_t, int32_t,
                            int32_t);
// Picked once like boxSumKernel.
BoxMeansFn boxMeansKernel();

// Hands the means a vector form left, from source byte `doneBytes` of each
// row on (a whole number of boxes), to the next form down.
inline void boxMeansRest(BoxMeansFn next, uint8_t* out, int32_t count, int32_t doneBytes,
                         const uint8_t* const* rows, int32_t rowCount, int32_t k, int32_t channels,
                         int32_t downShift) {
  const int32_t done = doneBytes / (k * channels);
  if (done >= count) return;
  const uint8_t* rest[kBoxVectorRows];
  for (int32_t r = 0; r < rowCount; ++r) rest[r] = rows[r] + doneBytes;
  next(out + ptrdiff_t{done} * channels, count - done, rest, rowCount, k, channels, downShift);
}

// RGB565 box means: count 16-bit little-endian pixels into out, each field
// of a pixel the sum of that field over its k x rowCount source pixels
// shifted right by downShift, the fields packed back as (R << 11) | (G << 5)
// | B.  The vector form takes k of 1, 2, 4 or 8 and at most kBoxVectorRows
// rows with k x rowCount <= 256, and hands the rest on.
void rgb565BoxMeansPortable(uint8_t* out, int32_t count, const uint8_t* const* rows,
                            int32_t rowCount, int32_t k, int32_t downShift);
void rgb565BoxMeansSse2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                        int32_t k, int32_t downShift);

// Four-byte pixel box means: each of the four bytes of a pixel the sum of
// that byte over the box's k x rowCount source pixels shifted right by
// downShift.  Shapes as rgb565BoxMeansSse2.
void pixel4BoxMeansPortable(uint8_t* out, int32_t count, const uint8_t* const* rows,
                            int32_t rowCount, int32_t k, int32_t downShift);
void pixel4BoxMeansSse2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                        int32_t k, int32_t downShift);

// Three-byte pixel box means: each of the three bytes of a pixel the sum of
// that byte over the box's k x rowCount source pixels shifted right by
// downShift.  Shapes as rgb565BoxMeansSse2; the shift leaves every mean
// below 256.
void pixel3BoxMeansPortable(uint8_t* out, int32_t count, const uint8_t* const* rows,
                            int32_t rowCount, int32_t k, int32_t downShift);
void pixel3BoxMeansSse2(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                        int32_t k, int32_t downShift);
// For CPUs with SSSE3 only.
void pixel3BoxMeansSsse3(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                         int32_t k, int32_t downShift);

using PackedBoxMeansFn = void (*)(uint8_t*, int32_t, const uint8_t* const*, int32_t, int32_t,
                                  int32_t);
// The three-byte form for this CPU, picked once: SSSE3 where the CPU has it,
// else SSE2.
PackedBoxMeansFn pixel3BoxMeansKernel();

// log2 of a power of two.
constexpr int32_t log2Of(uint32_t v) {
  int32_t n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

}  // namespace qel::scale
