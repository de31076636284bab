/*
 * Scalar bilinear doubling of packed rows, one loop for byte channels and one for RGB565 fields.
 * The vector forms call these loops for a first value on the second half of a column and for the
 * tail. Weights and rounding must therefore match theirs, or pixels within one row would differ.
 */
#include "image/scale/PackedDouble.h"

#include <cstddef>

#include "image/scale/SampleWalk.h"

namespace qel::scale {

void bilinearDoublePixelsPortable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                                  int32_t count, int32_t fy, int32_t bytes) {
  for (int32_t i = 0; i < count; ++i, out += bytes) {
    const int64_t p = base + int64_t{i} * 16384;
    const ptrdiff_t left = static_cast<ptrdiff_t>(p >> 15) * bytes;
    // The right tap is read whatever its weight: from base 0, pixel 3 lies at 49152 and reads
    // pixels 1 and 2.
    const ptrdiff_t right = left + bytes;
    const Weights w = bilinearWeights(fy, Positions::u(p));
    for (int32_t c = 0; c < 3; ++c) {
      out[c] = static_cast<uint8_t>(
          (w.tl * a[left + c] + w.tr * a[right + c] + w.bl * b[left + c] + w.br * b[right + c]) >>
          22);
    }
    if (bytes == 4) out[3] = a[left + 3];
  }
}

void bilinearDoubleRgb565Portable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                                  int32_t count, int32_t fy) {
  auto word = [](const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); };
  for (int32_t i = 0; i < count; ++i, out += 2) {
    const int64_t p = base + int64_t{i} * 16384;
    const ptrdiff_t left = static_cast<ptrdiff_t>(p >> 15) * 2;
    const uint32_t tl = word(a + left), tr = word(a + left + 2);
    const uint32_t bl = word(b + left), br = word(b + left + 2);
    const Weights w = bilinearWeights(fy, Positions::u(p));
    auto field = [&](int shift, uint32_t mask) {
      const uint32_t s = w.tl * ((tl >> shift) & mask) + w.tr * ((tr >> shift) & mask) +
                         w.bl * ((bl >> shift) & mask) + w.br * ((br >> shift) & mask);
      // Half of 2^22 is added first, so a sum of 1.5 x 2^22 gives 2 where the byte loop above
      // gives 1.
      return (s + (1u << 21)) >> 22;
    };
    const uint32_t v = (field(11, 31) << 11) | (field(5, 63) << 5) | field(0, 31);
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
  }
}

}  // namespace qel::scale
