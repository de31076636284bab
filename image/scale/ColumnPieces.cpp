#include "image/scale/ColumnPieces.h"

#include <algorithm>
#include <cstddef>

#include "image/scale/WeightedRows.h"

namespace qel::scale {

void columnPiecesPortable(uint32_t* out, int32_t count, const uint32_t* sums, int32_t /*units*/,
                          int32_t c0, int32_t rx) {
  const PieceStart place(c0, rx);
  const int32_t pieces = 1 + (4095 + rx - 1) / rx;
  for (int32_t d = 0; d < count; ++d) {
    int32_t i, c;
    place.at(d, &i, &c);
    uint32_t acc = out[d] + sums[i] * static_cast<uint32_t>(c);
    const int32_t rem = 4096 - c;
    for (int32_t j = 1; j < pieces; ++j) {
      acc += sums[i + j] * static_cast<uint32_t>(std::min(rx, std::max(rem - (j - 1) * rx, 0)));
    }
    out[d] = acc;
  }
}

void columnPiecesPairsPortable(uint32_t* out, int32_t count, const uint32_t* sums,
                               int32_t /*units*/, int32_t c0, int32_t rx) {
  const PieceStart place(c0, rx);
  const int32_t pieces = 1 + (4095 + rx - 1) / rx;
  for (int32_t d = 0; d < count; ++d) {
    int32_t i, c;
    place.at(d, &i, &c);
    for (int32_t ch = 0; ch < 2; ++ch) {
      uint32_t acc = out[2 * d + ch] + sums[2 * i + ch] * static_cast<uint32_t>(c);
      const int32_t rem = 4096 - c;
      for (int32_t j = 1; j < pieces; ++j) {
        const int32_t w = std::min(rx, std::max(rem - (j - 1) * rx, 0));
        acc += sums[2 * (i + j) + ch] * static_cast<uint32_t>(w);
      }
      out[2 * d + ch] = acc;
    }
  }
}

// Chunks of values whose units fit a small array: with at most 8 pieces a
// value (rx >= 586) each value advances fewer than 7 units.  A chunk starts
// at its first value's first unit with that value's coverage, as a block
// of the walk does.
void columnPiecesPairs(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                       int32_t c0, int32_t rx) {
  constexpr int32_t kChunk = 128;
  constexpr int32_t kChunkUnits = kChunk * 7 + 2 * kColumnPiecesMax + 8;
  uint32_t channel[2][kChunkUnits];
  uint32_t values[2][kChunk];
  const PieceStart place(c0, rx);
  const int32_t pieces = 1 + (4095 + rx - 1) / rx;
  for (int32_t d0 = 0; d0 < count; d0 += kChunk) {
    const int32_t m = std::min(kChunk, count - d0);
    int32_t first, coverage, end, endCoverage;
    place.at(d0, &first, &coverage);
    place.at(d0 + m, &end, &endCoverage);
    const int32_t held = std::min(units - first, end - first + pieces);
    if (held > kChunkUnits || pieces > kColumnPiecesMax) {
      columnPiecesPairsPortable(out + 2 * ptrdiff_t{d0}, m, sums + 2 * ptrdiff_t{first}, held,
                                coverage, rx);
      continue;
    }
    for (int32_t j = 0; j < held; ++j) {
      channel[0][j] = sums[2 * (first + j)];
      channel[1][j] = sums[2 * (first + j) + 1];
    }
    for (int32_t ch = 0; ch < 2; ++ch) {
      for (int32_t j = 0; j < m; ++j) values[ch][j] = 0;
      columnPiecesKernel()(values[ch], m, channel[ch], held, coverage, rx);
    }
    uint32_t* o = out + 2 * ptrdiff_t{d0};
    for (int32_t j = 0; j < m; ++j) {
      o[2 * j] += values[0][j];
      o[2 * j + 1] += values[1][j];
    }
  }
}

ColumnPiecesFn columnPiecesKernel() {
  static const ColumnPiecesFn kernel = cpuHasAvx2() ? columnPiecesAvx2 : columnPiecesSse2;
  return kernel;
}

}  // namespace qel::scale
