// How well the cascade trainer's positives cover the faces the finder
// misses.  For every labelled face of a split it makes the copies the
// trainer would make (the level window from the eye centres and the
// jittered, turned copies, drawn from the trainer's seed for that face,
// refused by the trainer's rule for windows reaching beyond the picture)
// and asks the view tree which cascades each copy reaches; the counts are
// kept apart for the faces the finder finds and misses.  It also routes the
// window at each face's labelled place as the picture shows it (not
// levelled, as the scan sees it), by head tilt.  A face the finder misses
// whose copies are refused or reach no cascade was never a positive: more
// training of the same kind cannot find it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/cascade/FaceData.h"
#include "tools/eval/FaceEvalCore.h"

namespace qel::eval {

struct CopySettings {
  cascade::Augment augment;  // as the trainer's options make it
  int copies = 8;            // jittered copies besides the level one
  uint64_t seed = 1;         // the trainer's --seed
  // The framing of a face's window: its side is the eye distance over
  // eyeSpan and the eye line lies eyeHeight of the side below its top (the
  // trainer's framing by default).  Jittered copies are scaled and turned
  // about the window's centre line at the eye midpoint's height as the
  // trainer does, so the eyes of a jittered copy sit near that height.
  double eyeSpan = 0.42;
  double eyeHeight = 0.31;
};

// Sets another framing; false (settings unchanged) for a span outside
// [0.2, 0.8] or a height outside [0.05, 0.6].
bool setCopyFraming(double eyeSpan, double eyeHeight, CopySettings* settings);

// The trainer's shift and size jitter at the finder's scan accuracy and a
// range in half scan steps (its --scan-accuracy and --jitter-steps), the
// share of a window allowed outside the picture and the largest turn.
bool trainerCopySettings(int accuracy, double jitterSteps, double maxOutside, double maxTiltDegrees,
                         int copies, uint64_t seed, CopySettings* out);

// The window to hand faceCrop for a face whose window at the trainer's
// framing is `trainers`: faceCrop centres the window's columns on the point
// it is given and puts that point 0.31 of the side below the window's top,
// along the face's own axes, so the point is moved along the face's down
// direction to put the eye line at the settings' height, and the side is
// the eye distance over their span.  The trainer's framing returns
// `trainers` exactly.
cascade::FaceWindow framedWindow(const cascade::FaceWindow& trainers, const CopySettings& settings);

enum CopyGroup { kCopyGenkiSeen, kCopyGenkiUnverified, kCopyOther, kCopyGroupCount };
const char* copyGroupName(int group);

struct CopyTally {
  int faces = 0;
  int noWindow = 0;         // without eye centres far enough apart for a window
  int64_t tried = 0;        // copies tried (the level one included)
  int64_t made = 0;         // copies the rule for the picture's border lets through
  int64_t routedAny = 0;    // made copies that reach at least one cascade
  int64_t routed[3] = {};   // made copies that reach cascade 1, 2, 3
  int facesRouted[3] = {};  // faces with at least one copy reaching the cascade
  int levelMade = 0;
  int levelRouted = 0;  // level copies that reach at least one cascade
};

struct AsIsTally {
  int faces = 0;
  int outside = 0;    // the labelled window reaches beyond the picture
  int first[4] = {};  // the first of cascades 1, 2, 3 it reaches, or none
  // The same window turned upright (the eyes level), unjittered, nothing
  // refused: what a cascade trained on level faces is shown.
  int levelFirst[4] = {};
  // Both, for the near-frontal faces alone (yaw below 15 degrees).
  int frontal = 0;
  int frontalFirst[4] = {};
  int frontalLevelFirst[4] = {};
  // The window as shown, for the faces whose window lies inside the picture
  // (no repeated edge in what the tree sees).
  int insideFirst[4] = {};
};

struct CopyReport {
  int copies = 0;
  CopyTally groups[kCopyGroupCount][2];  // [group][0 found, 1 missed]
  AsIsTally asIs[kTiltBinCount][2];      // [tilt bin][0 found, 1 missed]
};

// Counts faces into a report, one at a time.
class CopyCounter {
 public:
  explicit CopyCounter(const CopySettings& settings);
  ~CopyCounter();
  CopyCounter(const CopyCounter&) = delete;
  CopyCounter& operator=(const CopyCounter&) = delete;
  bool ok() const { return ok_; }

  // Face k of the record at `index` of the annotations (which, with k,
  // seeds the trainer's draws), on its picture, found or missed.
  void add(const ImageRecord& r, size_t index, size_t k, const Luma& picture, bool found,
           CopyReport* report);

 private:
  unsigned reaches(const Luma& crop, int x, int y, int size);

  struct State;
  CopySettings settings_;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

// set: the cascades the finder runs (nullptr: the built-in ones); the
// routing needs only the view tree.  False with a message when a picture
// cannot be read.
bool measureCopies(const std::vector<ImageRecord>& records, const std::string& dataDir,
                   const RecordFilter& keep, const qel_kst_tak_FaceFinderCascadeSet* set,
                   const BoxMapping& mapping, const CopySettings& settings, CopyReport* report,
                   std::string* error);

std::string formatCopyReport(const CopyReport& report);

}  // namespace qel::eval
