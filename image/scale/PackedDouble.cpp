#include "image/scale/PackedDouble.h"

#include <cstddef>

#include "image/scale/SampleWalk.h"

namespace qel::scale {

void bilinearDoublePixelsPortable(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t base,
                                  int32_t count, int32_t fy, int32_t bytes) {
  for (int32_t i = 0; i < count; ++i, out += bytes) {
    const int64_t p = base + int64_t{i} * 16384;
    const ptrdiff_t left = static_cast<ptrdiff_t>(p >> 15) * bytes;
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

}  // namespace qel::scale
