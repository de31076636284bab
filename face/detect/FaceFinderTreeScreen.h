// The view tree walked for many windows at once.  Walking it window by
// window costs a hard-to-predict branch at nearly every node: whether the
// root picks the upright or the quarter-turn rotations, which side a
// rotation takes, whether a running pair passes.  Here every node is
// worked out for a whole list of windows in one loop, and the windows (or
// window and rotation entries) that go on are appended to the next node's
// list without a branch; the loops have independent windows to overlap
// and nearly no branch to mispredict.
//
// What comes out per window is the list of cascade instances its path runs,
// in the order the window-by-window walk runs them; running them in that
// order until one accepts gives exactly the walk's answer.  The tree's
// features and thresholds are the ones evalStart compiled; nothing is
// changed in them.
#pragma once

#include <cstdint>

#include "face/detect/FaceFinderCascadeTreeSC.h"

namespace qel {

// Windows screened in one call.
inline constexpr int32_t kFaceScreenWindows = 64;

// The instances a window's path runs: slot 2 r holds the profile instance
// of rotation r, slot 2 r + 1 its frontal instance; bit k of `slots` is set
// when slot k is on the path.  The path runs its slots in increasing order.
struct FaceTreePath {
  uint32_t slots;
  int8_t instance[2 * QEL_FACE_ROTATION_COUNT];
};

// The paths of `count` (at most kFaceScreenWindows) windows, window i at
// sum + at[i] with window factor f[i], for the rotations evalStart
// prepared.  The tree must be bound and prepared, and every window inside
// the integral image (as for eval).
void faceTreeScreen(const qel_kst_tak_FaceFinderCascadeTreeSC* tree, const uint32_t* sum,
                    const int32_t* at, const int32_t* f, int32_t count, FaceTreePath* paths);

// What eval answers for the window whose screened path is `path`: its
// instances run in order until one accepts.  With a seed the runs go as
// faceTreeEvalInRow runs them (the window and the three around it in its
// row must lie inside the integral image) and the seed learns the same.
int32_t faceTreeRunPath(qel_kst_tak_FaceFinderCascadeTreeSC* tree, const uint32_t* window,
                        int32_t f, const int32_t* invTable15, const FaceTreePath& path,
                        FaceRowSeed* seed);

}  // namespace qel
