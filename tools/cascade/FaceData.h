// The labelled face data: annotation records (one JSON object per line),
// pictures decoded to luminance (JPEG and PNG), and the face crops the
// trainer samples windows from.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tools/cascade/CascadeBoost.h"
#include "tools/cascade/CascadeSamples.h"

namespace qel::cascade {

struct FaceLabel {
  double box[4] = {0, 0, 0, 0};  // left, top, right (exclusive), bottom
  std::string src;
  bool hasEyes = false;
  double eyeLeft[2] = {0, 0};  // centre of points 36-41 (image left)
  double eyeRight[2] = {0, 0};
  double mouthLeft[2] = {0, 0};
  double mouthRight[2] = {0, 0};
  bool hasYaw = false;
  double yaw = 0;
  double yawProxy = 0;
};

struct ImageRecord {
  std::string file;
  int width = 0;
  int height = 0;
  std::string split;
  bool negative = false;
  std::vector<FaceLabel> faces;
  std::vector<std::array<double, 4>> ignore;  // weak detections: neither face nor background
};

// Records of annotations.jsonl; false with a message for a malformed file.
bool loadAnnotations(const std::string& path, std::vector<ImageRecord>* out, std::string* error);

// Decodes a JPEG or PNG file to luminance (the library's RGB weights).
bool loadLuma(const std::string& path, Luma* out, std::string* error);

// Window of a face in the registration's geometry: eye centres at (0.29,
// 0.31) and (0.71, 0.31) of the square, so the square's side is the eye
// distance / 0.42 (kEyeSpan).  A trainer may frame its windows tighter or
// looser with another eye span; the eye line stays at 0.31 of the side.
struct FaceWindow {
  double cx = 0, cy = 0;  // eye midpoint
  double size = 0;
  double angle = 0;  // radians of the eye line
};
constexpr double kEyeSpan = 0.42;
bool faceWindow(const FaceLabel& f, FaceWindow* w, double eyeSpan = kEyeSpan);

struct Augment {
  double scaleJitter = 0.06;  // relative size
  double shiftJitter = 0.04;  // of the size
  double maxTilt = 0.10;      // radians
  // When true the size is drawn uniformly in log scale between
  // 1 / (1 + scaleJitter) and 1 + scaleJitter, as the ratio of a face to
  // the nearest window of a scan whose sizes grow by a constant factor.
  bool logScale = false;
  bool mirror = true;
  double contrast = 0.2;
  double brightness = 20;
  // Share of the window's side that may lie outside the source picture
  // (filled by repeating its edge); a crop reaching further is refused.
  double maxOutside = 0;
};

// A picture of the face turned upright (plus tilt), optionally mirrored,
// with brightness and contrast changed, and the window position in it.
// False when the window reaches out of the source picture.
// *tilt, when given, gets the radians the face is turned by in the crop.
bool faceCrop(const Luma& src, const FaceWindow& fw, Rng& rng, const Augment& a, bool jitter,
              Luma* crop, int* x, int* y, int* size, double* tilt = nullptr);

}  // namespace qel::cascade
