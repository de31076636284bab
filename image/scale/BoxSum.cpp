/*
 * Shrinks rows of interleaved bytes or RGB565 pixels by whole-number factors: each output unit
 * comes from a box k units wide and rowCount rows high, the boxes lying side by side. The byte
 * forms share one box adder and differ in whether its sum is shifted up into 32-bit words or down
 * into bytes. The kernel pickers test the CPU on their first call and return the same pointer
 * afterwards.
 */
#include "image/scale/BoxSum.h"

namespace qel::scale {

namespace {

// The k x rowCount box of channel c under destination unit d.
uint32_t boxAt(const uint8_t* const* rows, int32_t rowCount, int32_t d, int32_t k, int32_t channels,
               int32_t c) {
  uint32_t sum = 0;
  for (int32_t r = 0; r < rowCount; ++r) {
    // Widening d first forms the whole offset in ptrdiff_t. With d = 5, k = 2, channels = 3 and c
    // = 1 the box takes bytes 31 and 34 of each row.
    const uint8_t* p = rows[r] + ptrdiff_t{d} * k * channels + c;
    for (int32_t j = 0; j < k; ++j) sum += p[j * channels];
  }
  return sum;
}

}  // namespace

void boxSumPortable(uint32_t* acc, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                    int32_t k, int32_t channels, int32_t shift) {
  for (int32_t d = 0; d < count; ++d) {
    for (int32_t c = 0; c < channels; ++c) {
      // Overwrites acc rather than adding to it, so all rows of a box must come in one call.
      acc[d * channels + c] = boxAt(rows, rowCount, d, k, channels, c) << shift;
    }
  }
}

void boxMeansPortable(uint8_t* out, int32_t count, const uint8_t* const* rows, int32_t rowCount,
                      int32_t k, int32_t channels, int32_t downShift) {
  for (int32_t d = 0; d < count; ++d) {
    for (int32_t c = 0; c < channels; ++c) {
      // The mean is truncated: a 2 x 2 box summing to 1019 with downShift 2 gives 254. A shift too
      // small for the box leaves more than eight bits, and the cast drops the top ones.
      out[d * channels + c] =
          static_cast<uint8_t>(boxAt(rows, rowCount, d, k, channels, c) >> downShift);
    }
  }
}

void rgb565BoxMeansPortable(uint8_t* out, int32_t count, const uint8_t* const* rows,
                            int32_t rowCount, int32_t k, int32_t downShift) {
  for (int32_t d = 0; d < count; ++d) {
    uint32_t r = 0, g = 0, b = 0;
    for (int32_t row = 0; row < rowCount; ++row) {
      const uint8_t* p = rows[row] + 2 * ptrdiff_t{d} * k;
      for (int32_t j = 0; j < k; ++j) {
        const uint32_t v = p[2 * j] | (uint32_t{p[2 * j + 1]} << 8);
        r += v >> 11;
        g += (v >> 5) & 63;
        b += v & 31;
      }
    }
    // Each mean must fit its field, or its high bits spill into the one above; four full greens
    // give 252 >> 2 = 63.
    const uint32_t v = ((r >> downShift) << 11) | ((g >> downShift) << 5) | (b >> downShift);
    out[2 * d] = static_cast<uint8_t>(v);
    out[2 * d + 1] = static_cast<uint8_t>(v >> 8);
  }
}

void pixel4BoxMeansPortable(uint8_t* out, int32_t count, const uint8_t* const* rows,
                            int32_t rowCount, int32_t k, int32_t downShift) {
  boxMeansPortable(out, count, rows, rowCount, k, 4, downShift);
}

void pixel3BoxMeansPortable(uint8_t* out, int32_t count, const uint8_t* const* rows,
                            int32_t rowCount, int32_t k, int32_t downShift) {
  boxMeansPortable(out, count, rows, rowCount, k, 3, downShift);
}

bool cpuHasSsse3() {
#if defined(__i386__) || defined(__x86_64__)
  return __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

BoxSumFn boxSumKernel() {
#if defined(__i386__) || defined(__x86_64__)
  // The widest form is tested first, since CPUs with AVX2 also pass the SSSE3 test.
  static const BoxSumFn kernel = __builtin_cpu_supports("avx2") ? boxSumAvx2
                                 : cpuHasSsse3()                ? boxSumSsse3
                                                                : boxSumSse2;
#else
  static const BoxSumFn kernel = boxSumSse2;
#endif
  return kernel;
}

BoxMeansFn boxMeansKernel() {
#if defined(__i386__) || defined(__x86_64__)
  static const BoxMeansFn kernel = __builtin_cpu_supports("avx2") ? boxMeansAvx2
                                   : cpuHasSsse3()                ? boxMeansSsse3
                                                                  : boxMeansSse2;
#else
  static const BoxMeansFn kernel = boxMeansSse2;
#endif
  return kernel;
}

PackedBoxMeansFn pixel3BoxMeansKernel() {
  static const PackedBoxMeansFn kernel = cpuHasSsse3() ? pixel3BoxMeansSsse3 : pixel3BoxMeansSse2;
  return kernel;
}

}  // namespace qel::scale
