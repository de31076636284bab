// The horizontal half of the reducers' two-pass area walk for one-byte
// units (luma, planar chroma): `count` destination values from column sums
// (SeparableWalk.h), value d taking the pieces of the walk that starts with
// coverage c0 at sums[0]: piece 0 of weight c_d at the value's first unit,
// pieces j >= 1 of weight min(rx, max(4096 - c_d - (j - 1) rx, 0)).  out[d]
// gets the weighted sum added.  The vector form needs pieces per value of
// at most 8 (rx >= 586) and sums readable at least 8 units past any the
// walk reaches; the sums are below 2^20 and the results below 2^32.
#pragma once

#include <cstdint>

namespace qel::scale {

inline constexpr int32_t kColumnPiecesMax = 8;
inline constexpr int32_t kColumnPiecesUnits = 2048 + 2 * kColumnPiecesMax;

void columnPiecesPortable(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                          int32_t c0, int32_t rx);
// units <= kColumnPiecesUnits: the sums it reads.
void columnPiecesSse2(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units, int32_t c0,
                      int32_t rx);

// For CPUs with AVX2 only.
void columnPiecesAvx2(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units, int32_t c0,
                      int32_t rx);
using ColumnPiecesFn = void (*)(uint32_t*, int32_t, const uint32_t*, int32_t, int32_t, int32_t);
// The form for this CPU, picked once: AVX2 where the CPU has it, else SSE2.
ColumnPiecesFn columnPiecesKernel();

// The same for units of two channels (interleaved chroma pairs): unit u's
// sums at sums[2u] and sums[2u + 1], value d's at out[2d] and out[2d + 1],
// both channels with the same pieces.  The vector form needs pieces per
// value of at most 8; it walks each channel apart through
// columnPiecesKernel, some values at a time.
void columnPiecesPairsPortable(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                               int32_t c0, int32_t rx);
void columnPiecesPairs(uint32_t* out, int32_t count, const uint32_t* sums, int32_t units,
                       int32_t c0, int32_t rx);

// The first unit of value d relative to the block and its coverage there:
// the first unit whose end c0 + i rx lies past 4096 d.  floor(v / rx) is
// (v x m) >> 37 for 0 <= v < 2^24 with m = ceil(2^37 / rx), as
// m x rx - 2^37 < rx <= 2^13.
struct PieceStart {
  uint64_t m;
  int32_t c0, rx;
  explicit PieceStart(int32_t coverage, int32_t ratio)
      : m(((uint64_t{1} << 37) + static_cast<uint64_t>(ratio) - 1) / static_cast<uint64_t>(ratio)),
        c0(coverage),
        rx(ratio) {}
  void at(int32_t d, int32_t* first, int32_t* coverage) const {
    const int32_t start = d * 4096;
    const int32_t i =
        start < c0 ? 0 : static_cast<int32_t>((static_cast<uint64_t>(start - c0) * m) >> 37) + 1;
    *first = i;
    *coverage = c0 + i * rx - start;
  }
};

}  // namespace qel::scale
