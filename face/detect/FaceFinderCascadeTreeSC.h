// The cascade tree: decides for one window whether it shows a face, in
// which of four in-plane rotations and (implicitly) which of five views.
//
// Three built-in cascades run in twenty instances, index 4 v + r for view v
// and rotation r (bit 2^r):
//   view 0: cascade 1          tables t_r
//   view 1: cascade 2          tables t_r
//   view 2: cascade 2 mirrored tables t_(4 + r)
//   view 3: cascade 3          tables t_r
//   view 4: cascade 3 mirrored tables t_(4 + r)
// Orientation o in 0..7 is rotation o mod 4, read mirrored when o >= 4; the
// eight oriented offset tables t0..t7 are derived from the base table of the
// window scan for each window size.  A fixed decision tree of two-rectangle
// features picks the rotations and views that deserve a cascade run; the
// first cascade that accepts gives the answer.
#pragma once

#include <cstdint>

#include "face/detect/FaceFinderCascadeData.h"
#include "face/detect/FaceFinderCascadeLanes.h"
#include "face/detect/FaceFinderViewTreeModel.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

inline constexpr int32_t QEL_FACE_CASCADE_COUNT = 3;
inline constexpr int32_t QEL_FACE_VIEW_COUNT = 5;
inline constexpr int32_t QEL_FACE_ROTATION_COUNT = 4;
inline constexpr int32_t QEL_FACE_INSTANCE_COUNT = QEL_FACE_VIEW_COUNT * QEL_FACE_ROTATION_COUNT;
inline constexpr int32_t QEL_FACE_ORIENTATION_COUNT = 8;
inline constexpr int32_t QEL_FACE_FRONTAL_PAIRS = 3;
inline constexpr int32_t QEL_FACE_PROFILE_PAIRS = 6;
static_assert(qel::kDeepInstances == QEL_FACE_INSTANCE_COUNT);

extern "C" {

// The built-in cascade set: the window size, then the three descriptors.
typedef struct qel_kst_tak_FaceFinderCascadeSet {
  int32_t windowSize;
  qel_kst_tak_FaceFinderCascadeDesc cascades[QEL_FACE_CASCADE_COUNT];
} qel_kst_tak_FaceFinderCascadeSet;

// One tree feature compiled for one orientation: offsets 0..3 give the first
// rectangle's sum as o0 + o1 - o2 - o3, offsets 4..7 the second's.
typedef struct qel_kst_tak_FaceFinderTreeFeature {
  int32_t offsets[8];
} qel_kst_tak_FaceFinderTreeFeature;

// The compiled view tree of one window size.  Thresholds are shared by the
// rotations; features are held per rotation where the tree turns them.
typedef struct qel_kst_tak_FaceFinderViewTree {
  qel_kst_tak_FaceFinderTreeFeature root;
  qel_kst_tak_FaceFinderTreeFeature upright;  // upright / upside down
  qel_kst_tak_FaceFinderTreeFeature quarter;  // quarter turns
  qel_kst_tak_FaceFinderTreeFeature side[QEL_FACE_ROTATION_COUNT];
  qel_kst_tak_FaceFinderTreeFeature rightBranch[QEL_FACE_ROTATION_COUNT];
  qel_kst_tak_FaceFinderTreeFeature leftBranch[QEL_FACE_ROTATION_COUNT];
  qel_kst_tak_FaceFinderTreeFeature front[QEL_FACE_ROTATION_COUNT];
  qel_kst_tak_FaceFinderTreeFeature frontal[QEL_FACE_ROTATION_COUNT][QEL_FACE_FRONTAL_PAIRS];
  qel_kst_tak_FaceFinderTreeFeature profileRight[QEL_FACE_ROTATION_COUNT][QEL_FACE_PROFILE_PAIRS];
  qel_kst_tak_FaceFinderTreeFeature profileLeft[QEL_FACE_ROTATION_COUNT][QEL_FACE_PROFILE_PAIRS];
  int32_t rootThreshold;
  int32_t uprightThreshold;  // also the quarter-turn node's
  int32_t sideThreshold;
  int32_t rightLow;
  int32_t rightHigh;
  int32_t leftLow;
  int32_t leftHigh;
  int32_t frontThreshold;
  int32_t frontalThresholds[QEL_FACE_FRONTAL_PAIRS];
  int32_t profileThresholds[QEL_FACE_PROFILE_PAIRS];
  // The threshold words the thresholds above are compiled from: the
  // built-in ones from binding on, unless a tool binds others.
  qel::FaceViewTreeThresholds words;
  // The instances' stages beyond their compiled parts, compiled on first
  // use at this window size.
  qel::DeepCode deep;
  // Per instance of the prepared rotations, its cascade run arranged once
  // for this window size (tables, multipliers, the deep cache and its slot),
  // so that a window that reaches an instance pays for the run alone.
  uint32_t jobsReady;        // bit i: jobs[i] holds instance i's run
  const int32_t* jobsInv15;  // the reciprocal table the jobs were made with
  qel::CascadeLaneJob jobs[QEL_FACE_INSTANCE_COUNT];
  int32_t jobMultipliers[QEL_FACE_INSTANCE_COUNT]
                        [(QEL_FACE_WINDOW_SIZE + 1) * (QEL_FACE_WINDOW_SIZE + 1)];
} qel_kst_tak_FaceFinderViewTree;

typedef struct qel_kst_tak_FaceFinderCascadeTreeSC {
  int32_t windowSize;  // 19
  qel_kst_tak_FaceFinderCascadeData baseCascades[QEL_FACE_CASCADE_COUNT];
  int32_t instanceCount;  // 20
  qel_kst_tak_FaceFinderCascadeData instances[QEL_FACE_INSTANCE_COUNT];
  // Row pointers of the eight oriented tables: table o's rows start at
  // orientedTables + o x (windowSize + 1).
  int32_t** orientedTables;
  int32_t inclinationMask;  // rotation bits prepared by the last evalStart
  qel_kst_tak_FaceFinderViewTree* tree;
  int32_t*** instanceTables;  // per instance the rows of its oriented table
  int32_t** areaTable;        // (n + 1) rows: [i][j] = S(i) x S(j), row and column 0 zero
  int32_t extraChecks;        // 1 when accuracy >= 3
  int32_t treeCost;
  qel_kst_tak_Heap* heap;
  qel_kst_tak_FaceFinderCascadeSet cascadeSet;
} qel_kst_tak_FaceFinderCascadeTreeSC;

}  // extern "C"

// Fills a cascade set with the window size 19 and the built-in descriptors.
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(qel_kst_tak_FaceFinderCascadeSet* cascadeSet);
QEL_API QelResult qel_kst_tak_construct_FaceFinderCascadeTreeSC(
    qel_kst_tak_FaceFinderCascadeTreeSC* tree, qel_kst_tak_Heap* heap);
// Loading from a blob is not supported: QEL_ERROR_UNSUPPORTED.
QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade(
    qel_kst_tak_FaceFinderCascadeTreeSC* tree, const void* blob);
// Binds the twenty instances to the set's cascades and allocates the tables.
// QEL_ERROR_UNSUPPORTED for a window size other than 19, the cascades' codes
// (QEL_ERROR_PARAM for inconsistent tables), QEL_ERROR_MALLOC.
QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(
    qel_kst_tak_FaceFinderCascadeTreeSC* tree, const qel_kst_tak_FaceFinderCascadeSet* cascadeSet);
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeTreeSC_clear(qel_kst_tak_FaceFinderCascadeTreeSC* tree);
// Prepares the tree and the instances of the masked rotations for the window
// size of baseRows (the window scan's orientation-1 table); QEL_ERROR_STATE
// when nothing is bound.
QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(
    qel_kst_tak_FaceFinderCascadeTreeSC* tree, const int32_t* const* baseRows,
    const int32_t* invTable15, int32_t one, int32_t inclinationMask);
// Rotation bit of the accepting cascade, or 0.
QEL_API int32_t qel_kst_tak_FaceFinderCascadeTreeSC_eval(qel_kst_tak_FaceFinderCascadeTreeSC* tree,
                                                         const uint32_t* window, int32_t f,
                                                         const int32_t* const* baseRows,
                                                         const int32_t* invTable15);
QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(
    qel_kst_tak_FaceFinderCascadeTreeSC* tree, int32_t accuracy);
QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_setFastMaxLength(
    qel_kst_tak_FaceFinderCascadeTreeSC* tree, int32_t words);
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeTreeSC_clearCalcCost(qel_kst_tak_FaceFinderCascadeTreeSC* tree);
QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_getCalcCost(
    const qel_kst_tak_FaceFinderCascadeTreeSC* tree, int32_t* cost);
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeTreeSC_clearTmpBuffer(qel_kst_tak_FaceFinderCascadeTreeSC* tree);
// Compiles one tree rectangle rect = {x, y, w, h} of the base window for
// orientation 0..7 through its oriented table (n + 1 rows of n + 1 offsets)
// into four offsets whose o0 + o1 - o2 - o3 is the rectangle's sum; returns
// its scaled area S(w) x S(h).  An orientation outside 0..7 returns 0 and
// writes nothing.
QEL_API int32_t qel_kst_tak_FaceFinderCascadeTreeSC_setRect(int32_t* offsets, const int32_t* rect,
                                                            int32_t orientation,
                                                            const int32_t* const* table, int32_t n);
// Heap bytes (block headers included) that loadCascade2 and evalStart take
// for this set, compiled parts of all twenty instances included; -1 for a
// refused set.
QEL_API int32_t qel_kst_tak_FaceFinderCascadeTreeSC_getBufferSize(
    const qel_kst_tak_FaceFinderCascadeSet* cascadeSet);

namespace qel {
// The instance (4 v + r) whose cascade accepts the window first, -1 when
// none does; eval answers its rotation bit.
int32_t faceTreeAcceptingInstance(qel_kst_tak_FaceFinderCascadeTreeSC* tree, const uint32_t* window,
                                  int32_t f, const int32_t* invTable15);
// What eval answers for each of four windows side by side (lane j: the
// window at window + j, for the lanes of `lanes`; the others answer 0), all
// with the window factor f.  Instances that several lanes reach run once
// for all of them (see FaceFinderCascadeLanes.h); all four windows must lie
// inside the integral image.
// What instance runs of one window taught about the windows of its row:
// for each instance in `instances` (bit i: instance i), the lanes of the row
// of four starting one grid column left of the window (the window is lane
// 1) whose answer from that instance is known, and those it accepts.
struct FaceRowSeed {
  uint32_t instances = 0;
  uint32_t known[QEL_FACE_INSTANCE_COUNT];
  uint32_t accepted[QEL_FACE_INSTANCE_COUNT];
};
// With a seed, instance answers it holds are taken from it instead of
// being worked out again (window is then the seed's row start).
void faceTreeEvalLanes(qel_kst_tak_FaceFinderCascadeTreeSC* tree, const uint32_t* window, int32_t f,
                       const int32_t* invTable15, uint32_t lanes, int32_t* rotations,
                       const FaceRowSeed* seed = nullptr);
// What eval answers for the window, for the window scan: an instance run
// that gets past the first kFaceRowStage stages goes on as four windows
// side by side (the window and the three around it in its row, window - 1
// .. window + 2, which must lie inside the integral image), so that what it
// learns of the neighbours, which the scan confirms a found face with, goes
// into `seed`.  The first kFaceRowStage stages reject nearly every window
// that is not a face.
inline constexpr int32_t kFaceRowStage = 8;
// Binds other threshold words (for training and evaluation tools; the
// library uses the built-in ones): the next evalStart compiles them.  False
// when the tree is not bound; binding the cascades again brings back the
// built-in words.
bool faceTreeBindThresholds(qel_kst_tak_FaceFinderCascadeTreeSC* tree,
                            const FaceViewTreeThresholds& words);
int32_t faceTreeEvalInRow(qel_kst_tak_FaceFinderCascadeTreeSC* tree, const uint32_t* window,
                          int32_t f, const int32_t* invTable15, FaceRowSeed* seed);
}  // namespace qel
