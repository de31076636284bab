// The cascade tree: twenty cascade instances (five views in four rotations)
// behind a fixed decision tree of two-rectangle features.
#include "face/detect/FaceFinderCascadeTreeSC.h"

#include <bit>
#include <cstring>

#include "face/detect/FaceFinderCascadeLanes.h"
#include "face/detect/FaceFinderCascadeModel.h"
#include "face/detect/FaceFinderOffsetPairs.h"
#include "face/detect/FaceFinderOrientation.h"
#include "runtime/HeapBlocks.h"
#include "runtime/KernelChoice.h"

namespace qel {
namespace {

using Tree = qel_kst_tak_FaceFinderCascadeTreeSC;
using Feature = qel_kst_tak_FaceFinderTreeFeature;
using ViewTree = qel_kst_tak_FaceFinderViewTree;
using Cascade = qel_kst_tak_FaceFinderCascadeData;

// Decides for a window of the integral image whether one of twenty cascade instances accepts it
// and in which rotation, running just the instances that a few cheap rectangle features point to.
// loadCascade2 binds the models and allocates the tables; evalStart must then run for each window
// size, turning the base offset table into eight orientations, compiled features, scaled
// thresholds and one lane job per instance. The evaluations share one walk, to which they pass a
// callback that runs, or merely records, each instance reached. Features, jobs and the cache of
// compiled stages live together in the block behind tree->tree, so a call that frees compiled
// parts must also clear jobsReady.
constexpr int32_t kN = QEL_FACE_WINDOW_SIZE;
// Offsets are kept for the corners 0 .. kN, one more than there are pixels along a side.
constexpr int32_t kSide = kN + 1;

// Products and sums go through unsigned so that they wrap on overflow; the signed operations would
// be undefined there.
constexpr int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
constexpr int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A tree feature: two rectangles (x, y, w, h) of the base window.
struct Pair {
  int32_t first[4];
  int32_t second[4];
};

// Both rectangles of a pair cover the same area, here 14 x 7 = 7 x 14 = 98, so an even brightness
// gives a difference of 0 and one area serves for the threshold. A changed pair has to keep this,
// and has to fit the window.
constexpr Pair kRoot{{3, 6, 14, 7}, {6, 3, 7, 14}};
// The rectangles lie one row apart, so rows 5 to 13 cancel and what remains is row 14 minus row 4.
constexpr Pair kUpright{{0, 5, 19, 10}, {0, 4, 19, 10}};
constexpr Pair kSideNode{{13, 6, 4, 5}, {12, 10, 4, 5}};
constexpr Pair kRightBranch{{2, 7, 4, 4}, {3, 10, 4, 4}};
constexpr Pair kLeftBranch{{3, 13, 3, 2}, {4, 6, 3, 2}};
// Compares columns 0 to 7 with columns 11 to 18; the three columns between them do not count.
constexpr Pair kFront{{0, 0, 8, 19}, {11, 0, 8, 19}};
constexpr Pair kFrontal[QEL_FACE_FRONTAL_PAIRS] = {
    {{0, 7, 18, 3}, {0, 5, 18, 3}}, {{8, 3, 3, 9}, {5, 14, 9, 3}}, {{15, 10, 1, 3}, {14, 4, 1, 3}}};
constexpr Pair kProfile[QEL_FACE_PROFILE_PAIRS] = {
    {{9, 6, 7, 3}, {10, 2, 3, 7}}, {{5, 10, 6, 4}, {8, 14, 6, 4}},
    {{4, 14, 6, 1}, {0, 8, 6, 1}}, {{12, 6, 1, 13}, {6, 13, 13, 1}},
    {{6, 4, 3, 6}, {2, 7, 6, 3}},  {{3, 12, 5, 1}, {9, 12, 1, 5}}};

// compileViewTree finds the threshold words of pair k at kTreeFrontal0 + k and kTreeProfile0 + k,
// so each group must be one unbroken run as long as its pair table.
static_assert(kTreeProfile0 - kTreeFrontal0 == QEL_FACE_FRONTAL_PAIRS &&
              kTreeWordCount - kTreeProfile0 == QEL_FACE_PROFILE_PAIRS);

// threshold = (area x factor + bias) >> 7.
constexpr int32_t threshold(int32_t area, const FaceTreeWord& word) {
  // With area 1000, factor 3 and bias 64 this is 3064 >> 7 = 23. The shift rounds down, so a sum
  // of -1 gives -1 and not 0.
  return wrapAdd(wrapMul(area, word.factor), word.bias) >> 7;
}

// Where entry B[y][x] of the base table lies in oriented table o.
struct Cell {
  int32_t row;
  int32_t column;
};
// Orientations 0 to 3 are the quarter turns, and o + 4 is turn o with its columns mirrored. With n
// = 20, x = 3 and y = 5, orientation 1 gives row 3, column 15 and orientation 5 gives row 3,
// column 5. Each case maps the square onto itself one to one.
constexpr Cell orientedCell(int32_t o, int32_t x, int32_t y, int32_t n) {
  switch (o) {
    case 0:
      return {y, x};
    case 1:
      return {x, n - y};
    case 2:
      return {n - y, n - x};
    case 3:
      return {n - x, y};
    case 4:
      return {y, n - x};
    case 5:
      return {x, y};
    case 6:
      return {n - y, x};
    default:
      return {n - x, n - y};
  }
}

// The row pointers of all orientations form one array, so table o starts o x (windowSize + 1)
// pointers in.
int32_t** orientedRows(const Tree& t, int32_t o) {
  return t.orientedTables + o * (t.windowSize + 1);
}

// The eight oriented tables of the current window size from the base table.
void fillOrientedTables(Tree* t, const int32_t* const* base) {
  const int32_t n = t->windowSize;
  for (int32_t o = 0; o < QEL_FACE_ORIENTATION_COUNT; ++o) {
    int32_t** rows = orientedRows(*t, o);
    for (int32_t y = 0; y <= n; ++y) {
      for (int32_t x = 0; x <= n; ++x) {
        const Cell c = orientedCell(o, x, y, n);
        // The base entry is scattered to its place. As no two entries share a cell, every cell is
        // rewritten and nothing of the previous window size stays behind.
        rows[c.row][c.column] = base[y][x];
      }
    }
  }
}

// half 0 fills offsets 0 to 3 and half 1 fills 4 to 7, the order featureValue reads them in. The
// result is the scaled area, or 0 with the offsets left as they were when the rectangle does not
// fit.
int32_t compileRect(Feature* f, int32_t half, const int32_t* rect, int32_t o, const Tree& t) {
  return qel_kst_tak_FaceFinderCascadeTreeSC_setRect(f->offsets + 4 * half, rect, o,
                                                     orientedRows(t, o), t.windowSize);
}

// Compiles both rectangles; the scaled area of the second (equal to the first's).
int32_t compilePair(Feature* f, const Pair& p, int32_t o, const Tree& t) {
  compileRect(f, 0, p.first, o, t);
  return compileRect(f, 1, p.second, o, t);
}

// Needs the oriented tables of the current size, so evalStart calls it after filling them. The
// threshold words are read here and not during evaluation.
void compileViewTree(Tree* t) {
  ViewTree& v = *t->tree;
  const FaceTreeWord* words = v.words.words;
  v.rootThreshold = threshold(compilePair(&v.root, kRoot, 0, *t), words[kTreeRoot]);
  v.uprightThreshold = threshold(compilePair(&v.upright, kUpright, 0, *t), words[kTreeUpright]);
  // The upright pair read through orientation 1. Its area is the same, so candidateRotations tests
  // it against uprightThreshold.
  compilePair(&v.quarter, kUpright, 1, *t);
  // The loop overwrites these for each rotation, which loses nothing: setRect works an area out
  // from base entries that do not depend on the orientation.
  int32_t sideArea = 0, rightArea = 0, leftArea = 0, frontArea = 0;
  int32_t frontalArea[QEL_FACE_FRONTAL_PAIRS] = {};
  int32_t profileArea[QEL_FACE_PROFILE_PAIRS] = {};
  for (int32_t r = 0; r < QEL_FACE_ROTATION_COUNT; ++r) {
    sideArea = compilePair(&v.side[r], kSideNode, r, *t);
    rightArea = compilePair(&v.rightBranch[r], kRightBranch, r, *t);
    leftArea = compilePair(&v.leftBranch[r], kLeftBranch, r, *t);
    frontArea = compilePair(&v.front[r], kFront, r, *t);
    for (int32_t k = 0; k < QEL_FACE_FRONTAL_PAIRS; ++k) {
      frontalArea[k] = compilePair(&v.frontal[r][k], kFrontal[k], r, *t);
    }
    for (int32_t k = 0; k < QEL_FACE_PROFILE_PAIRS; ++k) {
      profileArea[k] = compilePair(&v.profileRight[r][k], kProfile[k], r, *t);
      // The left profile is the right one read through the mirrored orientation r + 4, so both
      // share one set of thresholds.
      compilePair(&v.profileLeft[r][k], kProfile[k], r + 4, *t);
    }
  }
  v.sideThreshold = threshold(sideArea, words[kTreeSide]);
  v.rightLow = threshold(rightArea, words[kTreeRightLow]);
  v.rightHigh = threshold(rightArea, words[kTreeRightHigh]);
  v.leftLow = threshold(leftArea, words[kTreeLeftLow]);
  v.leftHigh = threshold(leftArea, words[kTreeLeftHigh]);
  v.frontThreshold = threshold(frontArea, words[kTreeFront]);
  for (int32_t k = 0; k < QEL_FACE_FRONTAL_PAIRS; ++k) {
    v.frontalThresholds[k] = threshold(frontalArea[k], words[kTreeFrontal0 + k]);
  }
  for (int32_t k = 0; k < QEL_FACE_PROFILE_PAIRS; ++k) {
    v.profileThresholds[k] = threshold(profileArea[k], words[kTreeProfile0 + k]);
  }
}

// (sum of the first rectangle - sum of the second) << 11.  Every window
// runs about ten of these; the compiler keeps this a call, which measured
// faster on whole frames than forcing it inline into the walk.
int32_t featureValue(const Feature& f, const uint32_t* w) {
  const OffsetPair a = offsetPair(f.offsets), b = offsetPair(f.offsets + 2);
  const OffsetPair c = offsetPair(f.offsets + 4), d = offsetPair(f.offsets + 6);
  const uint32_t first = w[a.first] + w[a.second] - w[b.first] - w[b.second];
  const uint32_t second = w[c.first] + w[c.second] - w[d.first] - w[d.second];
  // The difference is shifted while unsigned, so a negative one wraps in a defined way. Sums of
  // 1200 and 1000 give 200 << 11 = 409600.
  return static_cast<int32_t>((first - second) << 11);
}

// The outcome bits of a node: A when d >= T x f, B when d <= -T x f.
struct Outcome {
  bool a;
  bool b;
};
// With T x f = 100, a value of 40 sets neither bit, 150 sets A and -150 sets B. With a product of
// zero or less both can be set: 50 passes both tests at -100.
Outcome outcome(int32_t d, int32_t thresholdWord, int32_t f) {
  const int32_t t = wrapMul(thresholdWord, f);
  return Outcome{d >= t, d <= wrapMul(t, -1)};
}

// Running-pair early rejection: pair k passes when the previous pair's value
// plus its own reaches its threshold x f.
bool runningPairsPass(const Feature* pairs, const int32_t* thresholds, int32_t count,
                      const uint32_t* w, int32_t f) {
  // Starting from 0 makes the first pair stand alone.
  int32_t previous = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t value = featureValue(pairs[k], w);
    if (wrapAdd(previous, value) < wrapMul(thresholds[k], f)) return false;
    // Keeps this pair's own value, not the sum so far: values 5, 3, 4 are tested as 5, 8 and 7.
    previous = value;
  }
  return true;
}

// Instance index's run as evalStart arranged it, or nullptr where the
// instance's own forms must answer (reference kernels forced, no job, or
// another reciprocal table than the one the job was made with).
const CascadeLaneJob* preparedJob(const Tree* t, int32_t index, const int32_t* inv15) {
  const ViewTree& v = *t->tree;
  // The reciprocal table is compared by address, because the job's multipliers were worked out
  // from the table at that address. A caller that passes a copy gets the same route as one without
  // a job.
  if ((v.jobsReady >> index & 1) == 0 || inv15 != v.jobsInv15 || referenceKernelsForced()) {
    return nullptr;
  }
  return &v.jobs[index];
}

int32_t runInstance(Tree* t, int32_t index, const uint32_t* w, int32_t f, const int32_t* inv15) {
  if (const CascadeLaneJob* job = preparedJob(t, index, inv15)) {
    // Stopping at the full stage count rules out kFaceUndecided, which is not zero and which the
    // caller would take for an acceptance.
    return faceJobEvalUntil(*job, w, f, job->stageCount);
  }
  return faceCascadeEvalDeep(&t->instances[index], w, f, t->instanceTables[index], inv15,
                             &t->tree->deep, index);
}

// The jobs of the instances evalStart prepared, from their tables now.
void prepareJobs(Tree* t, uint32_t prepared, const int32_t* inv15) {
  ViewTree& v = *t->tree;
  // Every job is dropped first, since those left from the last size hold offsets that no longer
  // apply. An instance then gets its bit back when its new job is complete.
  v.jobsReady = 0;
  v.jobsInv15 = inv15;
  if (inv15 == nullptr) return;
  for (int32_t i = 0; i < QEL_FACE_INSTANCE_COUNT; ++i) {
    if ((prepared >> i & 1) == 0) continue;
    CascadeLaneJob& job = v.jobs[i];
    // The multipliers go into the same block as the job, which keeps them alive as long as the job
    // points at them. An instance that is refused here is still evaluated, through its own forms.
    if (!faceCascadeLaneJob(&t->instances[i], t->instanceTables[i], inv15, v.jobMultipliers[i],
                            &job)) {
      continue;
    }
    // All instances compile into one cache; the slot keeps their stages apart.
    job.deep = &v.deep;
    job.slot = i;
    v.jobsReady |= 1u << i;
  }
}

// The candidate rotations picked by the root, upright and quarter-turn nodes.
int32_t candidateRotations(const ViewTree& v, const uint32_t* w, int32_t f) {
  // The root weighs a wide rectangle against a tall one. The upright node can then add rotations 0
  // and 2 (bits 1 and 4) and the quarter-turn node rotations 1 and 3 (bits 2 and 8). A result of 0
  // ends the walk before any cascade runs.
  const Outcome root = outcome(featureValue(v.root, w), v.rootThreshold, f);
  int32_t candidates = 0;
  bool b = root.b;
  if (root.a) {
    const Outcome up = outcome(featureValue(v.upright, w), v.uprightThreshold, f);
    if (up.a) candidates |= 1;
    if (up.b) candidates |= 4;
    b = up.b;
  }
  if (b) {
    const Outcome quarter = outcome(featureValue(v.quarter, w), v.uprightThreshold, f);
    if (quarter.a) candidates |= 2;
    if (quarter.b) candidates |= 8;
  }
  return candidates;
}

// One rotation: the side node picks a branch; its B bit tries the profile
// view of that side, its A bit the frontal views.  run(index) evaluates an
// instance the path reaches and says whether it accepts; the index of the
// instance that accepts, else -1.  The path's features do not depend on what
// the instances answer, so a run that always declines walks the whole path.
template <class Run>
[[gnu::always_inline]] inline int32_t walkRotation(const Tree* t, int32_t r, const uint32_t* w,
                                                   int32_t f, Run& run) {
  const ViewTree& v = *t->tree;
  const bool left = featureValue(v.side[r], w) < wrapMul(v.sideThreshold, f);
  const int32_t branch = featureValue(left ? v.leftBranch[r] : v.rightBranch[r], w);
  // The two limits are separate, so both bits can be set. With scaled limits of 10 and 30, a
  // branch value of 20 tries the profile view first and then a frontal one.
  const bool a = branch >= wrapMul(left ? v.leftLow : v.rightLow, f);
  const bool b = branch <= wrapMul(left ? v.leftHigh : v.rightHigh, f);
  if (b) {
    const Feature* profile = left ? v.profileLeft[r] : v.profileRight[r];
    // A profile that fails these checks skips its cascade but still leaves the frontal views to be
    // tried, whereas failed frontal checks end the rotation.
    const bool pass = t->extraChecks != 1 ||
                      runningPairsPass(profile, v.profileThresholds, QEL_FACE_PROFILE_PAIRS, w, f);
    // Instances are numbered 4 x view + rotation, so this is view 2 for the left side and view 1
    // for the right.
    const int32_t index = left ? 8 + r : 4 + r;
    if (pass && run(index)) return index;
  }
  if (a) {
    if (t->extraChecks == 1 &&
        !runningPairsPass(v.frontal[r], v.frontalThresholds, QEL_FACE_FRONTAL_PAIRS, w, f)) {
      return -1;
    }
    const int32_t front = featureValue(v.front[r], w);
    const int32_t tf = wrapMul(v.frontThreshold, f);
    const int32_t minusTf = wrapMul(tf, -1);
    // View 0 is the choice when the front feature is not clear. With tf = 100, a value of 40 stays
    // at r, 150 goes to 12 + r and -150 to 16 + r.
    int32_t index = r;
    if (front < tf && front <= minusTf) {
      index = 16 + r;
    } else if (front >= tf && front > minusTf) {
      index = 12 + r;
    }
    if (run(index)) return index;
  }
  return -1;
}

// Rotations R and up of `open` in increasing order, each walked with its
// rotation a constant: the addresses of its features then do not wait for
// the root-level answers (only the branches do, and the processor predicts
// those), which measured faster than walking the set bits of `open`.
template <int32_t R, class Run>
[[gnu::always_inline]] inline int32_t walkRotationsFrom(const Tree* t, uint32_t open,
                                                        const uint32_t* w, int32_t f, Run& run) {
  if constexpr (R == QEL_FACE_ROTATION_COUNT) {
    return -1;
  } else {
    if ((open >> R & 1u) != 0) {
      const int32_t index = walkRotation(t, R, w, f, run);
      // The first rotation with an accepting instance answers for the window, so lower rotations
      // take precedence over later ones.
      if (index >= 0) return index;
    }
    return walkRotationsFrom<R + 1>(t, open, w, f, run);
  }
}

// The whole tree: the candidate rotations in order, each walked as above.
template <class Run>
int32_t walkTree(const Tree* t, const uint32_t* w, int32_t f, Run& run) {
  // evalStart stores the caller's mask as given, so the bits above the four rotations are cut off
  // here.
  const int32_t candidates = candidateRotations(*t->tree, w, f);
  // The rotations both picked and prepared.
  const uint32_t open = static_cast<uint32_t>(candidates & t->inclinationMask) & 0xFu;
  return walkRotationsFrom<0>(t, open, w, f, run);
}

// The instances one window's path runs, in order: the first that accepts
// answers for the window.
struct Path {
  int32_t count = 0;
  // A rotation runs at most one profile and one frontal instance, hence two entries per rotation.
  // Entries from count on are not set.
  int32_t index[2 * QEL_FACE_ROTATION_COUNT];
};

Path pathOf(const Tree* t, const uint32_t* w, int32_t f) {
  Path path;
  auto record = [&path](int32_t index) {
    // Declining keeps the walk going, so the path holds every instance that could be asked, also
    // those after one that would accept.
    path.index[path.count++] = index;
    return false;
  };
  walkTree(t, w, f, record);
  return path;
}

// Blocks of the tables, row pointers first.
int64_t squareTableBytes(int32_t tables, int32_t side) {
  // Computed in 64 bits. Two tables of side 3 with 8-byte pointers take 2 x 3 x 8 + 2 x 9 x 4 =
  // 120 bytes.
  return int64_t{tables} * side * static_cast<int64_t>(sizeof(int32_t*)) +
         int64_t{tables} * side * side * 4;
}

// Pointers and entries share one block, so freeing the returned pointer releases both. The rows
// lie directly one after another, which faceCascadeLaneJob asks for.
int32_t** squareTables(qel_kst_tak_Heap* heap, int32_t tables, int32_t side) {
  uint8_t* block = heapArrayAlloc<uint8_t>(heap, squareTableBytes(tables, side));
  if (block == nullptr) return nullptr;
  int32_t** rows = reinterpret_cast<int32_t**>(block);
  int32_t* data = reinterpret_cast<int32_t*>(block + ptrdiff_t{tables} * side * sizeof(int32_t*));
  for (int32_t r = 0; r < tables * side; ++r) rows[r] = data + ptrdiff_t{r} * side;
  // evalStart fills the area table from row and column 1 on, so its row 0 and column 0 rely on
  // this zeroing.
  std::memset(data, 0, static_cast<size_t>(tables) * side * side * 4);
  return rows;
}

// Which cascade and mirroring instance i = 4 v + r has.
constexpr int32_t kViewCascade[QEL_FACE_VIEW_COUNT] = {0, 1, 1, 2, 2};
// Instance 9, for example, is view 2 in rotation 1: the second cascade, mirrored, reading oriented
// table 5.
constexpr bool kViewMirrored[QEL_FACE_VIEW_COUNT] = {false, false, true, false, true};

qel_kst_tak_FaceFinderCascadeDesc descriptorOf(const Cascade& c) {
  return {c.windowSize, c.stageCount, c.nodeWordCount, c.rectByteCount, c.stages, c.nodes, c.rects};
}

// The table sizes are fixed by kSide, so a set or a cascade for another window size is turned
// down.
bool setSupported(const qel_kst_tak_FaceFinderCascadeSet& set) {
  if (set.windowSize != kN) return false;
  for (const auto& d : set.cascades) {
    if (d.windowSize != kN) return false;
  }
  return true;
}

// Expects a tree that has just been cleared. A failure returns at once and leaves what was
// allocated so far in the tree, where clear frees it.
QelResult bind(Tree* t, const qel_kst_tak_FaceFinderCascadeSet& set) {
  // Set before the tables are split up, because orientedRows takes its stride from it.
  t->windowSize = set.windowSize;
  QelResult code = QEL_OK;
  for (int32_t k = 0; k < QEL_FACE_CASCADE_COUNT; ++k) {
    code |= qel_kst_tak_FaceFinderCascadeData_loadCascade2(&t->baseCascades[k], &set.cascades[k]);
  }
  if (code != QEL_OK) return code;

  t->areaTable = squareTables(t->heap, 1, kSide);
  if (t->areaTable == nullptr) return code | QEL_ERROR_MALLOC;

  for (int32_t v = 0; v < QEL_FACE_VIEW_COUNT; ++v) {
    const qel_kst_tak_FaceFinderCascadeDesc d = descriptorOf(t->baseCascades[kViewCascade[v]]);
    for (int32_t r = 0; r < QEL_FACE_ROTATION_COUNT; ++r) {
      Cascade* instance = &t->instances[4 * v + r];
      code |= qel_kst_tak_FaceFinderCascadeData_loadCascade2(instance, &d);
      instance->mirrored = kViewMirrored[v] ? 1 : 0;
      // All twenty instances point at the one table the tree owns, which evalStart refills for
      // each size.
      instance->areaTable = t->areaTable;
    }
  }
  if (code != QEL_OK) return code;

  t->orientedTables = squareTables(t->heap, QEL_FACE_ORIENTATION_COUNT, kSide);
  if (t->orientedTables == nullptr) return code | QEL_ERROR_MALLOC;
  t->instanceTables = heapArrayAlloc<int32_t**>(t->heap, QEL_FACE_INSTANCE_COUNT);
  if (t->instanceTables == nullptr) return code | QEL_ERROR_MALLOC;
  for (int32_t v = 0; v < QEL_FACE_VIEW_COUNT; ++v) {
    for (int32_t r = 0; r < QEL_FACE_ROTATION_COUNT; ++r) {
      // These entries point into orientedTables and own nothing, so refilling the oriented tables
      // reaches the instances without binding them again.
      t->instanceTables[4 * v + r] = orientedRows(*t, kViewMirrored[v] ? 4 + r : r);
    }
  }
  heapArrayFree(t->heap, t->tree);
  t->tree = heapArrayAlloc<ViewTree>(t->heap, 1);
  if (t->tree == nullptr) return code | QEL_ERROR_MALLOC;
  // Zero also means that no job is ready, so preparedJob answers nullptr until evalStart has run.
  std::memset(t->tree, 0, sizeof *t->tree);
  t->tree->words = kFaceViewTreeThresholds;
  // Needed after the zeroing, since a stage that is not compiled is marked by -1 and a start of 0
  // would pass for a block.
  deepCodeReset(&t->tree->deep);
  t->treeCost = 0;
  return code;
}

// Tells that loading succeeded, not that evalStart has run. Between the two the rotation mask is
// 0, so a walk opens no rotation and accepts nothing.
bool bound(const Tree* t) {
  return t != nullptr && t->tree != nullptr && t->orientedTables != nullptr &&
         t->instanceTables != nullptr && t->areaTable != nullptr;
}

}  // namespace
}  // namespace qel

using qel::Tree;

QEL_API QelResult
qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(qel_kst_tak_FaceFinderCascadeSet* cascadeSet) {
  if (cascadeSet == nullptr) return QEL_ERROR_PARAM;
  cascadeSet->windowSize = QEL_FACE_WINDOW_SIZE;
  for (int32_t k = 0; k < QEL_FACE_CASCADE_COUNT; ++k) {
    // Copies the descriptor; the model tables it points to stay the built-in constants.
    cascadeSet->cascades[k] = qel::kFaceCascadeModels[k];
  }
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_construct_FaceFinderCascadeTreeSC(Tree* tree,
                                                                qel_kst_tak_Heap* heap) {
  if (tree == nullptr) return QEL_ERROR_PARAM;
  // Overwrites the pointers without freeing anything, so a tree that already holds tables has to
  // be cleared before it is constructed again.
  std::memset(tree, 0, sizeof *tree);
  tree->windowSize = QEL_FACE_WINDOW_SIZE;
  tree->heap = heap;
  QelResult code = QEL_OK;
  for (auto& c : tree->baseCascades) code |= qel_kst_tak_construct_FaceFinderCascadeData(&c, heap);
  for (auto& c : tree->instances) code |= qel_kst_tak_construct_FaceFinderCascadeData(&c, heap);
  tree->instanceCount = QEL_FACE_INSTANCE_COUNT;
  tree->extraChecks = 1;
  return code;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade(Tree* tree, const void* blob) {
  (void)tree;
  (void)blob;
  return QEL_ERROR_UNSUPPORTED;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(
    Tree* tree, const qel_kst_tak_FaceFinderCascadeSet* cascadeSet) {
  if (tree == nullptr || cascadeSet == nullptr) return QEL_ERROR_PARAM;
  // Clearing comes before the check, so a set that is turned down leaves the tree empty and not
  // with its former cascades.
  qel_kst_tak_FaceFinderCascadeTreeSC_clear(tree);
  if (!qel::setSupported(*cascadeSet)) return QEL_ERROR_UNSUPPORTED;
  return qel::bind(tree, *cascadeSet);
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_clear(Tree* tree) {
  if (tree == nullptr) return QEL_ERROR_PARAM;
  QelResult code = QEL_OK;
  for (auto& c : tree->instances) code |= qel_kst_tak_FaceFinderCascadeData_clear(&c);
  for (auto& c : tree->baseCascades) code |= qel_kst_tak_FaceFinderCascadeData_clear(&c);
  // Takes the shared table away from the instances before it is freed, so none keeps a pointer to
  // released memory.
  for (auto& c : tree->instances) c.areaTable = nullptr;
  qel::heapArrayFree(tree->heap, tree->areaTable);
  qel::heapArrayFree(tree->heap, tree->orientedTables);
  qel::heapArrayFree(tree->heap, tree->instanceTables);
  qel::heapArrayFree(tree->heap, tree->tree);
  // A walk opens no rotation until the next evalStart.
  tree->inclinationMask = 0;
  return code;
}

// baseRows must hold rows and columns 0 .. windowSize. An instance that fails does not stop the
// others: its code is merged into the result and it gets no job.
QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(Tree* tree,
                                                                const int32_t* const* baseRows,
                                                                const int32_t* invTable15,
                                                                int32_t one,
                                                                int32_t inclinationMask) {
  if (tree == nullptr || baseRows == nullptr) return QEL_ERROR_PARAM;
  if (!qel::bound(tree)) return QEL_ERROR_STATE;
  const int32_t n = tree->windowSize;
  qel::fillOrientedTables(tree, baseRows);
  for (int32_t i = 1; i <= n; ++i) {
    for (int32_t j = 1; j <= n; ++j) {
      // Scaled width times scaled height: if row 0 of the base table holds 5 at index 3 and 4 at
      // index 2, the entry [3][2] is 20.
      tree->areaTable[i][j] = qel::wrapMul(baseRows[0][i], baseRows[0][j]);
    }
  }
  qel::compileViewTree(tree);
  // The cached stages hold offsets of the previous window size and would read the wrong pixels.
  qel::deepCodeReset(&tree->tree->deep);
  QelResult code = QEL_OK;
  uint32_t prepared = 0;
  for (int32_t r = 0; r < QEL_FACE_ROTATION_COUNT; ++r) {
    const int32_t bit = 1 << r;
    // Instances of a rotation not asked for are not prepared, and the stored mask keeps the walk
    // away from them.
    if ((inclinationMask & bit) == 0) continue;
    for (int32_t v = 0; v < QEL_FACE_VIEW_COUNT; ++v) {
      const int32_t i = 4 * v + r;
      const QelResult instanceCode = qel_kst_tak_FaceFinderCascadeData_evalStart(
          &tree->instances[i], tree->instanceTables[i], invTable15, one, bit);
      if (instanceCode == QEL_OK) prepared |= 1u << i;
      code |= instanceCode;
    }
  }
  // Runs after the instances' own evalStart, as the jobs take over the compiled parts and tables
  // that it sets up.
  qel::prepareJobs(tree, prepared, invTable15);
  tree->inclinationMask = inclinationMask;
  return code;
}

namespace qel {

int32_t faceTreeAcceptingInstance(Tree* tree, const uint32_t* window, int32_t f,
                                  const int32_t* invTable15) {
  if (!bound(tree) || window == nullptr) return -1;
  // An answer other than 0 counts as an acceptance. The result of the walk is the instance number,
  // or -1 when none accepts.
  auto run = [&](int32_t index) { return runInstance(tree, index, window, f, invTable15) != 0; };
  return walkTree(tree, window, f, run);
}

bool faceTreeBindThresholds(Tree* tree, const FaceViewTreeThresholds& words) {
  if (!bound(tree)) return false;
  // The new words have no effect until the next evalStart works them into thresholds, and loading
  // a cascade set puts the default words back.
  tree->tree->words = words;
  return true;
}

int32_t faceTreeEvalInRow(Tree* tree, const uint32_t* window, int32_t f, const int32_t* invTable15,
                          FaceRowSeed* seed) {
  // Done before the early return, so a seed used for an earlier window is empty even when nothing
  // is evaluated. The known and accepted entries keep old values, and the instances bits tell
  // which of them count.
  if (seed != nullptr) seed->instances = 0;
  if (!bound(tree) || window == nullptr) return 0;
  auto run = [&](int32_t index) {
    Cascade* instance = &tree->instances[index];
    const CascadeLaneJob* job = preparedJob(tree, index, invTable15);
    // The window first runs alone up to kFaceRowStage, so one that is rejected early costs no
    // four-lane run.
    const int32_t early = job != nullptr ? faceJobEvalUntil(*job, window, f, kFaceRowStage)
                                         : faceCascadeEvalDeepUntil(
                                               instance, window, f, tree->instanceTables[index],
                                               invTable15, &tree->tree->deep, index, kFaceRowStage);
    if (early != kFaceUndecided) return early != 0;
    uint32_t decided = kFaceAllLanes;
    const uint32_t accepted =
        job != nullptr
            ? faceJobEvalLanes(*job, window - 1, f, kFaceAllLanes, 0x2, &decided)
            : faceCascadeEvalLanes(instance, window - 1, f, tree->instanceTables[index], invTable15,
                                   kFaceAllLanes, &tree->tree->deep, index, 0x2, &decided);
    if (seed != nullptr) {
      seed->instances |= 1u << index;
      seed->known[index] = decided;
      seed->accepted[index] = accepted;
    }
    // The window's own lane is always decided: the run waits for it.
    return (accepted & 0x2) != 0;
  };
  const int32_t index = walkTree(tree, window, f, run);
  return index < 0 ? 0 : 1 << (index % QEL_FACE_ROTATION_COUNT);
}

void faceTreeEvalLanes(Tree* tree, const uint32_t* window, int32_t f, const int32_t* invTable15,
                       uint32_t lanes, int32_t* rotations, const FaceRowSeed* seed) {
  lanes &= kFaceAllLanes;
  // Cleared for all four lanes, also those not asked for, so a lane that no instance accepts reads
  // 0.
  for (int32_t j = 0; j < kFaceLanes; ++j) rotations[j] = 0;
  if (!bound(tree) || window == nullptr || lanes == 0) return;
  Path paths[kFaceLanes];
  for (int32_t j = 0; j < kFaceLanes; ++j) {
    // Features are evaluated for all lanes before any cascade runs, which is what lets the lanes
    // share runs. A lane not asked for keeps an empty path.
    if ((lanes >> j & 1) != 0) paths[j] = pathOf(tree, window + j, f);
  }
  // Per instance the lanes whose answer is known and those it accepts.  An
  // instance runs once for every lane whose path holds it and whose answer
  // is still open, so lanes that need it later get theirs from the same run.
  uint32_t known[QEL_FACE_INSTANCE_COUNT] = {};
  uint32_t accepted[QEL_FACE_INSTANCE_COUNT] = {};
  if (seed != nullptr) {
    for (int32_t i = 0; i < QEL_FACE_INSTANCE_COUNT; ++i) {
      if ((seed->instances >> i & 1) == 0) continue;
      known[i] = seed->known[i] & kFaceAllLanes;
      // Lanes that were still alive when a run stopped early come back set, so only those with a
      // final answer are taken over.
      accepted[i] = seed->accepted[i] & known[i];
    }
  }
  for (int32_t j = 0; j < kFaceLanes; ++j) {
    for (int32_t k = 0; k < paths[j].count; ++k) {
      const int32_t index = paths[j].index[k];
      if ((known[index] >> j & 1) == 0) {
        uint32_t want = 0;
        // Lanes before j are settled already and ask for nothing more. If lane 0 has path 4, 0 and
        // lane 2 has path 0, and instance 4 rejects lane 0, then instance 0 runs once for both
        // with want = 0b101.
        for (int32_t l = j; l < kFaceLanes; ++l) {
          for (int32_t m = 0; m < paths[l].count; ++m) {
            if (paths[l].index[m] == index) want |= 1u << l;
          }
        }
        want &= ~known[index];
        const CascadeLaneJob* job = preparedJob(tree, index, invTable15);
        // No lane is marked as required, so the run settles every lane in want and all of them can
        // be marked known.
        accepted[index] |= job != nullptr
                               ? faceJobEvalLanes(*job, window, f, want, 0, nullptr)
                               : faceCascadeEvalLanes(&tree->instances[index], window, f,
                                                      tree->instanceTables[index], invTable15, want,
                                                      &tree->tree->deep, index);
        known[index] |= want;
      }
      if ((accepted[index] >> j & 1) != 0) {
        rotations[j] = 1 << (index % QEL_FACE_ROTATION_COUNT);
        // The first instance on the path that accepts decides, and the rest of the path is left
        // unrun for this lane.
        break;
      }
    }
  }
}

}  // namespace qel

QEL_API int32_t qel_kst_tak_FaceFinderCascadeTreeSC_eval(Tree* tree, const uint32_t* window,
                                                         int32_t f, const int32_t* const* baseRows,
                                                         const int32_t* invTable15) {
  (void)baseRows;
  // The offsets come from the tables evalStart filled, so baseRows is not read. Instance 13, for
  // example, is rotation 13 % 4 = 1 and gives the result 2.
  const int32_t index = qel::faceTreeAcceptingInstance(tree, window, f, invTable15);
  // Instance 4 v + r accepts in rotation r.
  return index < 0 ? 0 : 1 << (index % QEL_FACE_ROTATION_COUNT);
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(Tree* tree, int32_t accuracy) {
  if (tree == nullptr) return QEL_ERROR_PARAM;
  // Below 3 the running-pair checks are skipped and more windows reach the cascades. The walk
  // reads this flag directly, so the change holds from the next window on.
  tree->extraChecks = accuracy >= 3 ? 1 : 0;
  QelResult code = QEL_OK;
  for (auto& c : tree->instances) code |= qel_kst_tak_FaceFinderCascadeData_setAccuracy(&c);
  return code;
}

// Until the next evalStart makes new jobs, windows are evaluated through the instances' own forms.
QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_setFastMaxLength(Tree* tree, int32_t words) {
  if (tree == nullptr) return QEL_ERROR_PARAM;
  // The jobs point at the compiled parts this frees.
  if (tree->tree != nullptr) tree->tree->jobsReady = 0;
  QelResult code = QEL_OK;
  for (auto& c : tree->instances) {
    code |= qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(&c, words);
  }
  return code;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_clearCalcCost(Tree* tree) {
  if (tree == nullptr) return QEL_ERROR_PARAM;
  QelResult code = QEL_OK;
  for (auto& c : tree->instances) code |= qel_kst_tak_FaceFinderCascadeData_clearCalcCost(&c);
  tree->treeCost = 0;
  return code;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_getCalcCost(const Tree* tree, int32_t* cost) {
  if (tree == nullptr || cost == nullptr) return QEL_ERROR_PARAM;
  int32_t total = tree->treeCost;
  // The sum wraps on overflow.
  for (const auto& c : tree->instances) total = qel::wrapAdd(total, c.calcCost);
  *cost = total;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_FaceFinderCascadeTreeSC_clearTmpBuffer(Tree* tree) {
  if (tree == nullptr) return QEL_ERROR_PARAM;
  // The jobs point at the compiled parts this frees.
  if (tree->tree != nullptr) tree->tree->jobsReady = 0;
  QelResult code = QEL_OK;
  for (auto& c : tree->instances) code |= qel_kst_tak_FaceFinderCascadeData_clearTmpBuffer(&c);
  return code;
}

QEL_API int32_t qel_kst_tak_FaceFinderCascadeTreeSC_setRect(int32_t* offsets, const int32_t* rect,
                                                            int32_t orientation,
                                                            const int32_t* const* table,
                                                            int32_t n) {
  // A refused call returns 0 and leaves the offsets untouched.
  if (orientation < 0 || orientation >= QEL_FACE_ORIENTATION_COUNT || offsets == nullptr ||
      rect == nullptr || table == nullptr || n < 1) {
    return 0;
  }
  const int32_t x = rect[0], y = rect[1], w = rect[2], h = rect[3];
  // A rectangle may end exactly at n, because the table has an entry for that corner. A width or
  // height of 0 is let through.
  if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > n || y + h > n) return 0;
  // Orientation 6, for example, is the mirrored form of rotation 2, passed on as true and the bit
  // 1 << 2 = 4.
  const int32_t form = qel::readingForm(orientation >= 4, 1 << (orientation & 3));
  qel::orderedCorners(table[y][x], qel::stepAlongX(table, n, form, w),
                      qel::stepAlongY(table, n, form, h), qel::formFlipped(form), offsets);
  // S(k) is base entry B[0][k], found where orientation o put it.
  const qel::Cell cw = qel::orientedCell(orientation, w, 0, n);
  const qel::Cell ch = qel::orientedCell(orientation, h, 0, n);
  // Both factors come from row 0 of the base table, so a rectangle has the same area in all
  // orientations: entries of 6 for the width and 8 for the height give 48 each time.
  return qel::wrapMul(table[cw.row][cw.column], table[ch.row][ch.column]);
}

QEL_API int32_t qel_kst_tak_FaceFinderCascadeTreeSC_getBufferSize(
    const qel_kst_tak_FaceFinderCascadeSet* cascadeSet) {
  if (cascadeSet == nullptr || !qel::setSupported(*cascadeSet)) return -1;
  // These blocks are the ones bind allocates, in the same sizes, so a table added there has to be
  // counted here as well.
  int64_t bytes =
      qel::heapBlockBytes(qel::squareTableBytes(1, qel::kSide)) +
      qel::heapBlockBytes(qel::squareTableBytes(QEL_FACE_ORIENTATION_COUNT, qel::kSide)) +
      qel::heapBlockBytes(QEL_FACE_INSTANCE_COUNT * int64_t{sizeof(int32_t**)}) +
      qel::heapBlockBytes(sizeof(qel_kst_tak_FaceFinderViewTree));
  const int64_t steps = 2 * qel::heapBlockBytes(4 * int64_t{qel::kSide});
  for (int32_t v = 0; v < QEL_FACE_VIEW_COUNT; ++v) {
    const int32_t instance = qel_kst_tak_FaceFinderCascadeData_getBufferSize(
        &cascadeSet->cascades[qel::kViewCascade[v]]);
    if (instance < 0) return -1;
    // One view's size counts four times, once per rotation. The total is kept in 64 bits and
    // brought into the 32-bit result at the end.
    bytes += QEL_FACE_ROTATION_COUNT * int64_t{instance};
  }
  // The base instances hold step tables but are never compiled.
  bytes += QEL_FACE_CASCADE_COUNT * steps;
  return qel::clampBufferSize(bytes);
}
