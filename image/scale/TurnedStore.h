// Quarter-turned runs stored a block of draw-frame rows at a time: each
// draw-frame row of a turned output is a destination column, so storing
// rows one by one writes one unit into every destination row.  Computing
// the values of several consecutive draw-frame rows first and transposing
// them writes whole 16-byte pieces of destination rows instead.
//
// rows[j] holds units 0 .. count-1 (of unitBytes bytes: 1 for luma, 2 for
// chroma pairs) of draw-frame row y0 + j, j = 0 .. kTurnedRows / unitBytes
// - 1; unit i of row j goes to first + i x rowStep + j x unitBytes x dir
// (dir 1 when the next draw-frame row is the next destination column, -1
// when it is the one before).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/scale/ScaleCommon.h"

namespace qel::scale {

// Draw-frame rows per block of one-byte units (two-byte units: half).
inline constexpr int32_t kTurnedRows = 16;

void storeTurnedPortable(uint8_t* first, ptrdiff_t rowStep, int32_t dir, const uint8_t* const* rows,
                         int32_t count, int32_t unitBytes);
void storeTurnedSse2(uint8_t* first, ptrdiff_t rowStep, int32_t dir, const uint8_t* const* rows,
                     int32_t count, int32_t unitBytes);

// Draws the block of draw-frame rows y0, y0 + yStep, ... (kTurnedRows /
// unitBytes of them) of a quarter-turned output at once, where their runs
// (runOf(y)) are destination columns next to each other with the same
// units inside the plane; fill(j, out, lo, hi) computes units lo..hi-1 of
// the block's row j left to right into out, or finds them in place, and
// answers where they are.  False, having stored nothing, where the rows do
// not form such a block.
template <class RunOf, class Fill>
inline bool storeTurnedBlock(int32_t y0, int32_t yStep, int32_t unitBytes, RunOf&& runOf,
                             Fill&& fill) {
  const int32_t n = kTurnedRows / unitBytes;
  const Run head = runOf(y0);
  if (head.dCol != 0 || head.range.lo >= head.range.hi) return false;
  const Run second = runOf(y0 + yStep);
  const int64_t dir = second.col0 - head.col0;
  if (dir != 1 && dir != -1) return false;
  for (int32_t j = 1; j < n; ++j) {
    const Run run = runOf(y0 + j * yStep);
    if (run.dCol != 0 || run.dRow != head.dRow || run.row0 != head.row0 ||
        run.col0 != head.col0 + j * dir || run.range.lo != head.range.lo ||
        run.range.hi != head.range.hi) {
      return false;
    }
  }
  constexpr int32_t kPieceBytes = 512;
  const int32_t piece = kPieceBytes / unitBytes;
  uint8_t buffers[kTurnedRows][kPieceBytes];
  const uint8_t* rows[kTurnedRows];
  for (int32_t from = head.range.lo; from < head.range.hi; from += piece) {
    const int32_t to = head.range.hi - from > piece ? from + piece : head.range.hi;
    for (int32_t j = 0; j < n; ++j) {
      rows[j] = fill(j, buffers[j], from, to);
    }
    storeTurnedSse2(head.first() + static_cast<ptrdiff_t>(from - head.range.lo) * head.stride(),
                    head.stride(), static_cast<int32_t>(dir), rows, to - from, unitBytes);
  }
  return true;
}

}  // namespace qel::scale
