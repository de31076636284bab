// Aligned faces for training the attribute forests, cut from the labelled
// pictures as the registration front cuts them at run time.
//
// The front's aligned face samples the frame through a similarity that puts
// the fitted landmarks near the mean shape: aligned pixel (i, j) of the 60 x
// 60 face lies at (0.25 + i / 120, 0.25 + j / 120) of the mean shape's
// normalised frame, and each pixel is the truncated mean of the 5 x 5 frame
// block around the rounded sample position (clamped two pixels inside the
// frame).  Here the similarity is the least-squares fit that carries the mean
// shape's eye centres and mouth corners (points 0 to 3) onto the teachers'
// (mean of the teachers' eye centres 36-41 / 42-47, mouth corners 48 / 54).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cascade/CascadeSamples.h"
#include "tools/cascade/FaceData.h"

namespace qel::forest {

inline constexpr int kAlignedSide = 60;

struct AlignedFace {
  uint8_t pixels[kAlignedSide * kAlignedSide];
  // Eye centres of the teachers in aligned pixels (for synthetic closure).
  double eyes[2][2];
  double iod;  // their distance in aligned pixels
};

// Where points 0 to 3 of the mean shape (eye centres, mouth corners) lie in
// the aligned face, from the registration's mean-shape table.
void meanShapeTargets(double targets[4][2]);

// Cuts the aligned face of f out of picture; mirrored, the picture is read as
// if flipped left to right (left and right points exchanged).  False when f
// has no eye and mouth points or they are degenerate.
bool cutAlignedFace(const cascade::Luma& picture, const cascade::FaceLabel& f, bool mirrored,
                    AlignedFace* out);

// Synthetic eyelid closure: inside an ellipse around each eye centre (half
// axes 0.30 and 0.16 inter-ocular distances) every column is replaced by the
// straight blend between the pixels just above and below it, and a dark lash
// line of the given depth (0..1 of the local level) is drawn across the
// middle.
void closeEyes(AlignedFace* face, double lashDepth);

// Face labels the trainer needs besides the geometry, per record of
// annotations.jsonl, only for records with exactly one face: the GENKI smile
// ground truth (-1 none, 0, 1) and the eyes label (-1 none or unsure, 0 open,
// 1 closed), the expression teacher's `happy` probability (-1 none) and
// the eye aspect ratios of the two teachers' eye points (`ear_dlib`,
// `ear_faceapi`; -1 none), image-left eye first.
struct AttributeLabels {
  int smile = -1;
  int eyes = -1;
  double happy = -1;
  double earDlib[2] = {-1, -1};
  double earFaceapi[2] = {-1, -1};
  std::string source;
};
// One entry per non-empty line, in file order (as loadAnnotations reads them).
bool loadAttributeLabels(const std::string& path, std::vector<AttributeLabels>* out,
                         std::string* error);

}  // namespace qel::forest
