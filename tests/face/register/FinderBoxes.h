// Boxes of labelled faces as the engine passes them to registration: placed
// as the face finder places its boxes (from the labelled eye centres), or the
// box the finder itself gives at the engine's settings; and the val faces the
// validation tests measure on the finder's boxes.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "align/JpegFrames.h"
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

// The val faces of the validation tests' rule, as the engine gets them: in
// the order of the annotations, faces where the teachers agree closely (0.06
// inter-ocular distances), near-frontal (yaw proxy within 0.08), at least 40
// pixels between the eyes, on pictures that decode, that the finder finds;
// the first `limit` of them.
class RuleValFaces {
 public:
  explicit RuleValFaces(int limit = 16)
      : dir_(facesDir()), faces_(labelledFaces("val", 0.06, 0.08, 400)), limit_(limit) {}

  // Moves to the next face of the rule; false once there is none or `limit`
  // have been given.
  bool next() {
    while (given_ < limit_ && index_ < faces_.size()) {
      const LabelledFace& f = faces_[index_++];
      if (f.iod < 40) continue;
      aligntest::GreyFrame grey;
      if (!aligntest::loadGreyJpeg(dir_ + "/" + f.file, grey)) continue;
      frame_ = std::make_unique<Frame>(grey.width, grey.height);
      frame_->luma = std::move(grey.pixels);
      frame_->wrap();
      if (!finderFoundBox(frame_->image, frame_->width, frame_->height, f, &box_, &direction_))
        continue;
      face_ = &f;
      ++given_;
      return true;
    }
    return false;
  }

  const LabelledFace& face() const { return *face_; }
  Frame& frame() { return *frame_; }
  const RectInt32& box() const { return box_; }
  int32_t direction() const { return direction_; }

 private:
  std::string dir_;
  std::vector<LabelledFace> faces_;
  int limit_;
  int given_ = 0;
  size_t index_ = 0;
  const LabelledFace* face_ = nullptr;
  std::unique_ptr<Frame> frame_;
  RectInt32 box_{};
  int32_t direction_ = 1;
};

// The mean distance of the two eye centres (landmarks 0 and 1, pixel
// centres) to the labels, in inter-ocular distances of the labels.
inline double eyeCentreError(const qel_kst_tak_FaceRegCoords& c, const LabelledFace& f) {
  const double iod = std::hypot(f.pts[1][0] - f.pts[0][0], f.pts[1][1] - f.pts[0][1]);
  double eyes = 0;
  for (int i = 0; i < 2; ++i)
    eyes += std::hypot(c.points[i].x + 0.5 - f.pts[i][0], c.points[i].y + 0.5 - f.pts[i][1]);
  return eyes / 2 / iod;
}

}  // namespace facereg
