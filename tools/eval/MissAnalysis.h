// Why the finder misses a labelled face.  The finder runs as the engine runs
// it; after every scan step the windows of that step whose box (after the
// fixed box mapping) overlaps a labelled face by IoU >= 0.4 are looked at on
// the step's own integral image and prepared tree: whether they lie inside
// the sampling grid, pass the variance gate, which cascades the view tree
// hands them to and how many stages of each they pass, whether the
// neighbour confirmation holds, and whether the scan kept them as
// candidates.  A face no scan window reaches is told apart by what stops
// it: no window size near its own, no grid position near it, or windows that
// would reach beyond the picture.  Each missed face gets the cause of its
// furthest-reaching window.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "tools/cascade/CascadeMiner.h"
#include "tools/eval/FaceEvalCore.h"

namespace qel::eval {

// In order of how far the face's best window got.
enum MissCause {
  kCauseNoSize,         // no window size of the schedule within reach of the face's size
  kCauseNoPosition,     // sizes fit, but no grid position overlaps enough
  kCauseBeyondPicture,  // overlapping windows would reach beyond the picture or its scan tile
  kCauseScaleLimit,     // the window is more than twice the base window at its sampling step
  kCauseSamplingGrid,   // inside the picture, but its samples run past the integral grid
  kCauseVariance,       // flat or extreme window
  kCauseViewTree,       // the view tree hands it to no cascade
  kCauseCascade,        // a cascade stage rejects it
  kCauseNeighbours,     // accepted, but too few neighbouring positions agree
  kCauseNotKept,        // confirmed, but not among the scan's candidates
  kCauseMerged,         // a candidate, dropped by the tracker pool against another face
  kCauseMatchedOther,   // a found box overlaps it, but the one-to-one matching gave it away
  kCauseCount
};
const char* missCauseName(int cause);
// A short name for file names.
const char* missCauseKey(int cause);

struct FaceDiagnosis {
  bool found = false;        // matched one to one after the mapping
  int cause = kCauseNoSize;  // meaningful when not found
  int cascade = 0;           // kCauseCascade: cascade 1..3 of the furthest window
  int stage = 0;             // the stage that rejects that window
  int stageCount = 0;        // stages of that cascade
  int windows = 0;           // scan windows of IoU >= 0.4 inside the scan
  int accepted = 0;          // of those, accepted by the tree
  double bestIou = 0;        // largest IoU of a scan window
  // Of those windows: past the variance gate, handed to cascade 1, 2, 3 by
  // the view tree, handed to none.
  int routed[5] = {};
};

// One picture's faces, in the record's order, with what the finder found.
class MissAnalyzer {
 public:
  // The cascades the finder runs (a built-in or replaced set, kept alive by
  // the caller).
  explicit MissAnalyzer(const qel_kst_tak_FaceFinderCascadeSet* set);
  ~MissAnalyzer();
  MissAnalyzer(const MissAnalyzer&) = delete;
  MissAnalyzer& operator=(const MissAnalyzer&) = delete;

  bool ok() const { return ok_; }
  std::vector<FaceDiagnosis> analyse(const ImageRecord& record, const Luma& picture,
                                     const BoxMapping& mapping);

 private:
  struct Trees;
  struct FaceState;
  void afterStep(qel_kst_tak_FaceFinder& finder, int32_t step, const ImageRecord& record,
                 const BoxMapping& mapping, std::vector<FaceState>* faces);

  const qel_kst_tak_FaceFinderCascadeSet* set_;
  std::unique_ptr<Trees> trees_;
  std::unique_ptr<FinderSession> session_;
  int width_ = 0, height_ = 0;
  bool ok_ = false;
};

// Counts per cause over the missed faces of a split, in groups.
enum MissGroup {
  kGroupAll,
  kGroupGenki,
  kGroupGenkiSeen,        // GENKI crops where a labelling teacher's detector found the face
  kGroupGenkiUnverified,  // GENKI crops where neither did (points from the whole crop)
  kGroupOther,
  kGroupLevel,
  kGroupLevelGenki,
  kGroupLevelOther,
  kGroupCount
};
const char* missGroupName(int group);
// The groups a face of a record belongs to (bit per group).
unsigned missGroupsOf(const ImageRecord& record, const FaceLabel& face);

struct MissReport {
  int faces[kGroupCount] = {};
  int found[kGroupCount] = {};
  int missed[kCauseCount][kGroupCount] = {};
  // Cascade rejections of missed faces: [cascade 0..2][stage].
  std::vector<int> stageRejects[3];
  // Overlapping scan windows per face, and how many of them the tree accepted.
  long windowsOfFound = 0, acceptedOfFound = 0, windowsOfMissed = 0, acceptedOfMissed = 0;
  // Windows by routing (as FaceDiagnosis::routed), [all, level frontal][found, missed].
  long routed[2][2][5] = {};
  // Sums of the largest IoU of a scan window per face.
  double bestIouOfFound = 0, bestIouOfMissed = 0;
};

// What one missed face looked like, for a contact sheet of its cause.
using MissSink =
    std::function<void(const ImageRecord&, const Luma&, size_t face, const FaceDiagnosis&)>;

bool analyseMisses(const std::vector<ImageRecord>& records, const std::string& dataDir,
                   const RecordFilter& keep, const qel_kst_tak_FaceFinderCascadeSet* set,
                   const BoxMapping& mapping, MissReport* report, std::string* error,
                   const MissSink& sink = nullptr);

// The counts as plain text tables.
std::string formatMissReport(const MissReport& report);

}  // namespace qel::eval
