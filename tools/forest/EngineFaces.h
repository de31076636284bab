// Aligned faces as the engine sees them: the face finder at the engine's
// settings on the picture handed over as a semi-planar 4:2:0 frame with grey
// chroma, its box matched to the labelled face, the registration run on that
// box (every corner rounded down to even, with the finder's direction), and
// the registration's own 60 x 60 aligned face.  Training on these faces
// teaches the scorers the registration's placement and its errors instead of
// the teachers'.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "face/register/FaceReg.h"
#include "tools/cascade/FaceData.h"
#include "tools/forest/AlignedFaces.h"

namespace qel::forest {

// What the engine's road gave for one labelled face.
struct EngineCut {
  bool found = false;  // the finder found a box matching the label
  double overlap = 0;  // of that box (in the label convention) with the label box
  AlignedFace face{};  // eyes: the teachers' eye centres mapped into the aligned face
  qel_kst_tak_FaceRegCoords alignedCoords{};  // the registration's, as the scorers get them
};

struct BoxJitter {
  double dx = 0, dy = 0, ds = 0;
};

// One finder (rebuilt when the picture size changes) and one registration
// front, each on its own heap.  Not shared between threads.
class EngineRoad {
 public:
  EngineRoad();
  ~EngineRoad();
  EngineRoad(const EngineRoad&) = delete;
  EngineRoad& operator=(const EngineRoad&) = delete;

  bool ok() const { return ok_; }

  // Runs the road for face f of picture; mirrored, on the picture flipped
  // left to right (with the label flipped alike).  False only when a library
  // call fails; a face the finder misses, or a picture of a size the finder
  // does not take, gives found == false.
  // With a jitter, the found box is moved by (dx, dy) of its side and
  // scaled by 1 + ds about its centre before the registration, as a
  // finder on another frame of the same face might place it.
  bool cut(const cascade::Luma& picture, const cascade::FaceLabel& f, bool mirrored, EngineCut* out,
           const BoxJitter& jitter = BoxJitter{});

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool ok_ = false;
};

// The picture flipped left to right.
cascade::Luma mirrorLuma(const cascade::Luma& picture);
// The label of the flipped picture: box and points flipped, the image-left
// and image-right points exchanged.
cascade::FaceLabel mirrorLabel(const cascade::FaceLabel& f, int width);

}  // namespace qel::forest
