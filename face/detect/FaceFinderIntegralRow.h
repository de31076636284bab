// One grid row of the integral images of a one-byte luminance plane, in
// two passes: the row's samples, then their running sums added to the row
// above.  The vector forms give exactly the samples and sums of the
// portable filler (FaceFinderImage32.cpp), which stays the reference.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

// Samples of grid points 0 .. count - 1 of one grid row at sampling step 1,
// 2 or 4, grid point i at column 4 i, 2 i or i of `row` (the plane byte of
// the row's first point): step 1 the byte, step 2 the floor of the mean of
// the 2 x 2 block, step 4 (p(1, 0) + p(3, 1) + p(0, 2) + p(2, 3)) >> 2.
// Reads only the bytes those taps cover.  Returns how many leading samples
// it wrote (the rest is the caller's).
int32_t lumaSamplesSse2(const uint8_t* row, ptrdiff_t pitch, int32_t step, int32_t count,
                        uint32_t* out);

// Running sums of one grid row: with s and q the sums of the samples and of
// (sample x sample) >> 1 so far, sumRow[i] = sumAbove[i] + s and
// sqRow[i] = sqAbove[i] + q after sample i (samples at most 255).  Returns
// how many leading samples it took, updating s and q.
int32_t integralRowSse2(const uint32_t* samples, int32_t count, const uint32_t* sumAbove,
                        const uint32_t* sqAbove, uint32_t* sumRow, uint32_t* sqRow, uint32_t* s,
                        uint32_t* q);

}  // namespace qel
