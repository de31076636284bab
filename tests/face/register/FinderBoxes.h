// Boxes of labelled faces as the engine passes them to registration: placed
// as the face finder places its boxes (from the labelled eye centres), or the
// box the finder itself gives at the engine's settings.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "tests/face/register/FaceRegTestSupport.h"
#include "tools/fpf/FpfFinder.h"

namespace facereg {

// The finder's geometry: eye centres (eyes[0] and eyes[1], image left
// first) at 0.29 and 0.71 of the box's width, 0.31 of its height; even
// coordinates, as the engine passes them.
inline RectInt32 eyesBox(const double (*eyes)[2]) {
  const double ex = (eyes[0][0] + eyes[1][0]) / 2, ey = (eyes[0][1] + eyes[1][1]) / 2;
  const double side = std::hypot(eyes[1][0] - eyes[0][0], eyes[1][1] - eyes[0][1]) / 0.42;
  const int32_t left = static_cast<int32_t>(std::lround(ex - side / 2));
  const int32_t top = static_cast<int32_t>(std::lround(ey - 0.31 * side));
  const int32_t s = static_cast<int32_t>(std::lround(side));
  return RectInt32{left & ~1, top & ~1, (left + s) & ~1, (top + s) & ~1};
}

inline RectInt32 finderBox(const facereg::LabelledFace& f) {
  return eyesBox(f.pts);
}

// The finder's box of a labelled face, as the engine passes it: of the boxes
// the finder gives at the engine's settings, the one whose centre lies
// nearest the centre of the label-placed box, if within a quarter of its side
// and of a side within a factor 1.5; corners rounded down to even.
inline bool finderFoundBox(const qel_kst_tak_Image& frame, int32_t w, int32_t h,
                           const facereg::LabelledFace& f, RectInt32* box, int32_t* direction) {
  qel::fpf::EngineFinder finder(w, h);
  std::vector<qel_kst_tak_FaceFinderFace> found;
  if (!finder.ok() || !finder.find(frame, &found)) return false;
  const RectInt32 want = finderBox(f);
  const double side = want.right - want.left;
  const double cx = (want.left + want.right) / 2.0, cy = (want.top + want.bottom) / 2.0;
  double best = 0.25 * side;
  bool any = false;
  for (const qel_kst_tak_FaceFinderFace& face : found) {
    const double d = std::hypot(face.x + face.size / 2.0 - cx, face.y + face.size / 2.0 - cy);
    if (d > best || face.size > 1.5 * side || face.size < side / 1.5) continue;
    best = d;
    *box =
        RectInt32{face.x & ~1, face.y & ~1, (face.x + face.size) & ~1, (face.y + face.size) & ~1};
    *direction = face.direction;
    any = true;
  }
  return any;
}

}  // namespace facereg
