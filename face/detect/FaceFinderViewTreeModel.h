// The threshold words of the finder's view tree: model data, generated into
// FaceFinderViewTreeModel.cpp by tools/ViewTreeTables from a checkpoint in
// tools/cascade/viewtree/.  The tree's rectangles, orientations and which
// word each node compares with are fixed by the tree itself; only these
// values are trained.
#pragma once

#include <cstdint>

namespace qel {

// One threshold word: compiled per window size as (area x factor + bias) >> 7,
// area being the scaled area of the node's second rectangle.
struct FaceTreeWord {
  int32_t factor;
  int32_t bias;
};

// Word indices, in the order the checkpoints list them.
enum FaceTreeWordIndex : int32_t {
  kTreeRoot,
  kTreeUpright,  // also the quarter-turn node's
  kTreeSide,
  kTreeRightLow,
  kTreeRightHigh,
  kTreeLeftLow,
  kTreeLeftHigh,
  kTreeFront,
  kTreeFrontal0,                      // three running frontal pairs
  kTreeProfile0 = kTreeFrontal0 + 3,  // six running profile pairs
  kTreeWordCount = kTreeProfile0 + 6
};

struct FaceViewTreeThresholds {
  FaceTreeWord words[kTreeWordCount];
};

// The built-in values.
extern const FaceViewTreeThresholds kFaceViewTreeThresholds;

// The checkpoints' name of word k ("root", "upright", ..., "profile5"), or
// nullptr outside 0..kTreeWordCount - 1.
constexpr const char* faceTreeWordName(int32_t k) {
  constexpr const char* kNames[kTreeWordCount] = {
      "root",      "upright",  "side",     "right_low", "right_high", "left_low",
      "left_high", "front",    "frontal0", "frontal1",  "frontal2",   "profile0",
      "profile1",  "profile2", "profile3", "profile4",  "profile5"};
  return k >= 0 && k < kTreeWordCount ? kNames[k] : nullptr;
}

}  // namespace qel
