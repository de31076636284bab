// The window scan: square windows of one size at one scan step over one
// rectangle of an integral image.  A window reaches the cascade tree only
// through the variance gate (64 <= variance < 6400) and, with a colour map,
// the skin colour gate (at least 179/256 of its cells compatible); a window
// the tree accepts counts only when searchAroundCount of its eight
// neighbouring grid positions give the same rotation.  Accepted windows
// become candidates in scan order (rows from the top, left to right); in
// colour mode each one is cleared from the map.
//
// A window is scanned only when everything it reads lies inside the
// integral image: the g x g variance window and the extent the tree and
// cascades reach, S(x) + S(w) over the base window's rectangles, which
// rounding makes one sample more than g at most scales; neighbour positions
// likewise.
#pragma once

#include <cstdint>

#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "face/detect/FaceFinderCmap.h"
#include "face/detect/FaceFinderFace.h"
#include "face/detect/FaceFinderImage32.h"
#include "face/detect/FaceFinderScTbl.h"
#include "face/detect/FaceFinderTbl.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

inline constexpr int32_t QEL_FACE_VARIANCE_MIN = 64;
inline constexpr int32_t QEL_FACE_VARIANCE_LIMIT = 6400;
inline constexpr int32_t QEL_FACE_CANDIDATE_CAPACITY = 1024;
inline constexpr int32_t QEL_FACE_SEARCH_AROUND_COUNT = 2;

extern "C" {

typedef struct qel_kst_tak_FaceClassifier {
  // The finder's cascade tree (the finder record's first member).
  qel_kst_tak_FaceFinderCascadeTreeSC* cascadeTree;
  qel_kst_tak_FaceFinderTbl* tables;
  qel_kst_tak_FaceFinderScTbl scaleTable;  // (window size + 1) squared
  int32_t varianceMin;
  int32_t varianceLimit;  // a variance must be below it
  int32_t candidateCount;
  int32_t candidateCapacity;
  int32_t searchAroundCount;  // neighbour positions that must agree
  qel_kst_tak_FaceFinderFace* candidates;
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceClassifier;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceClassifier(qel_kst_tak_FaceClassifier* cls,
                                                       qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceClassifier(qel_kst_tak_FaceClassifier* cls);
QEL_API QelResult qel_kst_tak_FaceClassifier_clear(qel_kst_tak_FaceClassifier* cls);
// Keeps the tree and the tables, allocates the candidate list and the scale
// table for the tree's window size + 1.
QEL_API QelResult qel_kst_tak_FaceClassifier_init(qel_kst_tak_FaceClassifier* cls,
                                                  qel_kst_tak_FaceFinderCascadeTreeSC* cascadeTree,
                                                  qel_kst_tak_FaceFinderTbl* tables);
// Scans rect (image pixels) with windows of side size every step pixels and
// fills the candidates.  cmap may be NULL (no colour gate).
//   QEL_ERROR_PARAM        size or step below 1, or a window of 0 grid samples
//   QEL_ERROR_STATE        classifier, integral image or colour map not ready
//   QEL_ERROR_UNSUPPORTED  a window more than twice the base window in grid samples
// otherwise the OR of the codes of the scale table, the tree's evalStart and
// the colour map's clearRect.
QEL_API QelResult qel_kst_tak_FaceClassifier_find(qel_kst_tak_FaceClassifier* cls,
                                                  const qel_kst_tak_FaceFinderImage32* image32,
                                                  qel_kst_tak_FaceFinderCmap* cmap,
                                                  const RectInt32* rect, int32_t size, int32_t step,
                                                  int32_t inclinationMask);
// Heap bytes (block headers included) that init takes.
QEL_API int32_t qel_kst_tak_FaceClassifier_getBufferSize(void);
