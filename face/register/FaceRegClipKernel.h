// One destination row of face clipping from a one-byte luma plane (the
// planar and semi-planar YUV formats, the engine's frames): the portable
// reference and an SSE2 twin that gives the same bytes for every input.
#pragma once

#include <cstdint>

namespace qel {

struct FaceClipRow {
  uint8_t* out;
  int32_t width;  // destination pixels of the row
  const uint8_t* plane;
  intptr_t pitch;
  int32_t srcWidth, srcHeight;  // at least 5 each
  // Source position of column i, before the shift by 15:
  // x = a i + x0, y = d i + y0 (x0 and y0 hold the row's terms and the
  // rounding half).
  int64_t a, x0, d, y0;
};

using FaceClipRowFn = void (*)(const FaceClipRow& row);

void faceClipRowPlanarPortable(const FaceClipRow& row);
// Reads 8 bytes from a block's left column where the row holds them, else
// the five bytes alone: nothing outside the source's rows.
void faceClipRowPlanarSse2(const FaceClipRow& row);

// SSE2 (part of both target ABIs) unless forced portable (tests and
// sanitizer runs).
FaceClipRowFn faceClipRowPlanarKernel();
void faceClipForcePortable(bool force);

// The clamped centre of the 5 x 5 block for a source coordinate.
inline int32_t faceClipCentre(int64_t v, int32_t size) {
  if (v < 2) return 2;
  const int32_t last = size - 3;
  return v > last ? last : static_cast<int32_t>(v);
}

}  // namespace qel
