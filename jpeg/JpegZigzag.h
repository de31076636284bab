// Zigzag order of the codec's coefficient blocks.  Blocks are held
// transposed: the coefficient of horizontal frequency u and vertical
// frequency v stands at index 8u + v, so a stored row is one horizontal
// frequency.  Entry k is the storage index of the k-th coefficient in the
// zigzag order of ITU-T T.81; 16 entries 63 follow, so that a run that
// overshoots the block lands on its last coefficient instead of past it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel {

inline constexpr size_t kJpegZigzagSize = 80;

constexpr std::array<uint8_t, kJpegZigzagSize> makeJpegZigzag() {
  std::array<uint8_t, kJpegZigzagSize> table{};
  size_t k = 0;
  for (int diagonal = 0; diagonal <= 14; ++diagonal) {
    const int low = diagonal > 7 ? diagonal - 7 : 0;
    const int high = diagonal < 7 ? diagonal : 7;
    for (int i = 0; i <= high - low; ++i) {
      // Even diagonals run from bottom-left to top-right, odd ones back.
      const int vertical = diagonal % 2 == 0 ? high - i : low + i;
      const int horizontal = diagonal - vertical;
      table[k++] = static_cast<uint8_t>(8 * horizontal + vertical);
    }
  }
  while (k < kJpegZigzagSize) table[k++] = 63;
  return table;
}

inline constexpr std::array<uint8_t, kJpegZigzagSize> kJpegZigzag = makeJpegZigzag();

}  // namespace qel
