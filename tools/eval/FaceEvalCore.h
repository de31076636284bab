// Detection quality on the labelled face data: boxes matched to labelled
// faces one to one by overlap, recall per yaw bin, false positives per image,
// the fixed mapping of a detector's box convention onto the label boxes, and
// the time per frame on a 1920 x 1080 picture.  Shared by the evaluation
// tool and the benchmark beside other detectors, so that every detector is
// measured by the same rules on the same pictures.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "face/detect/FaceFinderViewTreeModel.h"
#include "runtime/Heap.h"
#include "tools/cascade/CascadeModel.h"
#include "tools/cascade/FaceData.h"

namespace qel::eval {

using cascade::FaceLabel;
using cascade::ImageRecord;
using cascade::Luma;

// Left, top, right and bottom (exclusive), in pixels.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
};

double iou(const Box& a, const Box& b);

// How a detector's boxes sit on the label boxes: the detector's box of a
// face has its centre dx and dy label sides away from the label box's centre
// and is sw and sh times as wide and as high.  toLabel undoes that, so that
// overlaps compare boxes of one convention.
struct BoxMapping {
  double dx = 0, dy = 0, sw = 1, sh = 1;
  Box toLabel(const Box& detected) const;
};

// The finder's boxes are the square the cascades are trained on (eye
// centres at (0.29, 0.31) and (0.71, 0.31)); this is how that square sits on
// the label boxes, measured on the `train` split (FaceEval --fit).
BoxMapping finderMapping();

// Minimum overlap of a found face, after the mapping.
inline constexpr double kMatchIou = 0.4;

// For each label, the index of the detection matched to it or -1: pairs of
// at least minIou, taken greedily from the largest overlap, each label and
// each detection used once.
std::vector<int> matchBoxes(const std::vector<Box>& labels, const std::vector<Box>& detections,
                            double minIou);

// One picture's detections (in the label convention) against its labels:
// per face the index of the detection that finds it or -1, and the
// detections that are false positives (matched to no face and not over an
// ignored weak detection by kMatchIou).
struct PictureMatch {
  std::vector<int> faceMatch;
  std::vector<size_t> falsePositives;
};
PictureMatch matchPicture(const ImageRecord& r, const std::vector<Box>& found);

// Yaw bins: |yaw| below 15, 15-30, 30-45, 45-60, 60 and more degrees, and
// faces without a yaw estimate.
enum YawBin { kYaw0, kYaw15, kYaw30, kYaw45, kYaw60, kYawUnknown, kYawBinCount };
const char* yawBinName(int bin);

// Degrees of the face's yaw: the pose teacher's yaw when it has one, else
// the landmark proxy through the rough mapping 0.1 ~ 12 and 0.25 ~ 30
// degrees (120 degrees per unit); a face with neither is unknown.
struct YawOfFace {
  int bin = kYawUnknown;
  bool fromProxy = false;
};
YawOfFace yawOf(const FaceLabel& face);

// Head tilt bins: the angle of the line between the eye centres (the
// teachers' 68 points) against the horizontal, below 10, 10-20, 20-30, 30
// and more degrees either way, and faces without eye centres.
enum TiltBin { kTilt0, kTilt10, kTilt20, kTilt30, kTiltUnknown, kTiltBinCount };
const char* tiltBinName(int bin);
// Degrees of the eye line, 0..180 (a face upside down is tilted 180); -1
// without eye centres.
double tiltDegrees(const FaceLabel& face);
int tiltBinOf(const FaceLabel& face);

Box labelBox(const FaceLabel& face);
// The boxes of a picture's labelled faces, in the record's order.
std::vector<Box> labelBoxes(const ImageRecord& r);

// A found face's square, in the finder's own convention.
inline Box foundBox(const qel_kst_tak_FaceFinderFace& f) {
  return Box{double(f.x), double(f.y), double(f.x + f.size), double(f.y + f.size)};
}
// The finder's faces carried into the label convention by m, in its order.
std::vector<Box> labelledFrom(const std::vector<qel_kst_tak_FaceFinderFace>& found,
                              const BoxMapping& m);

// The boxes a detector finds on a greyscale picture, in its own convention.
using DetectFn = std::function<std::vector<Box>(const Luma&)>;

struct Detector {
  std::string name;
  DetectFn detect;
  BoxMapping mapping;
};

struct BinCount {
  int faces = 0;
  int found = 0;
  int fromProxy = 0;  // faces binned by the landmark proxy
  double recall() const { return faces > 0 ? double(found) / faces : 0.0; }
};

struct EvalResult {
  std::string detector;
  BinCount bins[kYawBinCount];
  BinCount tiltBins[kTiltBinCount];
  BinCount all;
  // The shift test only: faces whose label box lies inside the picture by a
  // quarter of its side, which the scan's windows reach at every shift
  // whatever the canvas's border does.
  BinCount interior;
  int positiveImages = 0;
  int negativeImages = 0;
  int detections = 0;                 // boxes found over every image
  int falsePositives = 0;             // over every image
  int falsePositivesOnNegatives = 0;  // over the face-free images
  double msPerFrame = 0;
  double fpPerImage() const;
  double fpPerNegativeImage() const;
};

// Pictures of one split whose records the filter keeps; each is decoded
// once and run through every detector.  False with a message when a
// picture cannot be read.  Unmatched detections that overlap an ignored weak
// detection of the labels by kMatchIou are neither found faces nor false.
using RecordFilter = std::function<bool(const ImageRecord&)>;

// What one picture gave one detector, for a person to look at: the label
// boxes of the faces it missed and its false positives, in the label
// convention.
struct PictureErrors {
  const ImageRecord* record = nullptr;
  const Luma* picture = nullptr;
  size_t detector = 0;
  std::vector<Box> missed;
  std::vector<Box> falsePositives;
};
using ErrorSink = std::function<void(const PictureErrors&)>;

// errors, when given, is called for every picture and detector with a miss
// or a false positive.
bool evaluate(const std::vector<ImageRecord>& records, const std::string& dataDir,
              const RecordFilter& keep, const std::vector<Detector>& detectors,
              std::vector<EvalResult>* results, std::string* error,
              const ErrorSink& errors = nullptr);

// The shift test: each picture is laid into a canvas `maxShift` pixels
// wider and higher (its edge rows and columns repeated outwards) at offset
// (k, k) for k = 0..maxShift, so that the canvas, and with it the scan's
// schedule, stays the same while the picture moves against the scan grid.
// The record's boxes and points move with it.
Luma shiftedPicture(const Luma& picture, int k, int maxShift);
ImageRecord shiftedRecord(const ImageRecord& record, int k);

// True when the face's label box lies inside a width x height picture by a
// quarter of its side.
bool interiorFace(const FaceLabel& face, int width, int height);

// One result per shift 0..maxShift for one detector.
bool evaluateShifts(const std::vector<ImageRecord>& records, const std::string& dataDir,
                    const RecordFilter& keep, const Detector& detector, int maxShift,
                    std::vector<EvalResult>* perShift, std::string* error);

// The turn test: each picture turned by each angle (degrees, clockwise on
// screen) about its centre into the smallest canvas that holds it, edges
// repeated outwards; eyes and mouth corners turn with it, and each face's
// label box becomes a square of its side around its turned centre.
Luma turnedPicture(const Luma& picture, double degrees);
ImageRecord turnedRecord(const ImageRecord& record, const Luma& picture, double degrees);

// One result per angle for one detector.
bool evaluateTurns(const std::vector<ImageRecord>& records, const std::string& dataDir,
                   const RecordFilter& keep, const Detector& detector,
                   const std::vector<double>& degrees, std::vector<EvalResult>* perTurn,
                   std::string* error);

// Medians of the box relation over faces of the kept records that a detector
// finds with an overlap of at least minIou without any mapping.
struct MappingFit {
  BoxMapping mapping;
  int pairs = 0;
};
bool fitMappings(const std::vector<ImageRecord>& records, const std::string& dataDir,
                 const RecordFilter& keep, const std::vector<Detector>& detectors, double minIou,
                 std::vector<MappingFit>* fits, std::string* error);

// The same relation for the window geometry the cascades are trained on
// (eye centres at (0.29, 0.31) and (0.71, 0.31) of the square), from the
// labelled eye centres instead of detections.
MappingFit fitTrainingGeometry(const std::vector<ImageRecord>& records, const RecordFilter& keep);

// A 1920 x 1080 picture tiled from the positive `val` pictures of at least
// 240 pixels on the short side, at their own size, in record order.
bool timingFrame(const std::vector<ImageRecord>& records, const std::string& dataDir, Luma* frame,
                 std::string* error);

// Median milliseconds of one detection over `repeats` runs.
double timeDetection(const DetectFn& detect, const Luma& frame, int repeats);

// The finder at the group-photo engine's settings (minimum face size short
// side / 20, inclination 3, accuracy 3, track stability 0, no colour gate),
// on a heap of the size it reports, bound to a cascade set (nullptr: the
// built-in one).  One finder serves pictures of one size.
class FinderSession {
 public:
  // words: the view tree's threshold words (nullptr: the built-in ones).
  FinderSession(int width, int height, const qel_kst_tak_FaceFinderCascadeSet* set,
                const FaceViewTreeThresholds* words = nullptr);
  ~FinderSession();
  FinderSession(const FinderSession&) = delete;
  FinderSession& operator=(const FinderSession&) = delete;

  bool ok() const { return ok_; }
  QelResult code() const { return code_; }
  // Called after every scan step with the finder as the step left it (the
  // step's integral image, the tree prepared for its window size, its
  // candidates) and the index of the step.
  using StepHook = std::function<void(qel_kst_tak_FaceFinder& finder, int32_t step)>;
  // Runs detection to completion with fresh trackers, as the engine does
  // per frame; the faces of every direction found.
  std::vector<Box> detect(const Luma& picture, const StepHook& afterStep = nullptr);

 private:
  std::vector<uint8_t> memory_;
  qel_kst_tak_Heap heap_{};
  qel_kst_tak_FaceFinder finder_{};
  int width_, height_;
  bool ok_ = false;
  QelResult code_ = QEL_OK;
};

// A cascade set for the finder: the built-in cascades, any of which may be
// replaced by a trainer checkpoint.  A checkpoint's trained stages are
// followed by one stage that accepts every window, as the trainer's own
// mining evaluates it.
class CascadeSetFromModels {
 public:
  CascadeSetFromModels();
  // model.cascade (1..3) names the cascade it replaces.
  bool replace(const cascade::Model& model, std::string* error);
  const qel_kst_tak_FaceFinderCascadeSet* set() const { return &set_; }
  bool replacedAny() const { return replaced_[0] || replaced_[1] || replaced_[2]; }

 private:
  qel_kst_tak_FaceFinderCascadeSet set_{};
  cascade::Tables tables_[3];
  bool replaced_[3] = {false, false, false};
};

// True when cascade `index` (0..2) of the set holds an evaluated stage that
// no score can pass (threshold INT32_MAX), so it rejects every window.
bool cascadeRejectsAll(const qel_kst_tak_FaceFinderCascadeSet& set, int index);

DetectFn finderDetector(const qel_kst_tak_FaceFinderCascadeSet* set,
                        const FaceViewTreeThresholds* words = nullptr);

// Tab-separated summary, one line per detector, with a header line.
bool writeSummary(const std::string& path, const std::vector<EvalResult>& results,
                  std::string* error);
// The results as a plain text table for the terminal.
std::string formatTable(const std::vector<EvalResult>& results, bool withRatio);
// Recall per head tilt bin and overall, one line per detector.
std::string formatTiltTable(const std::vector<EvalResult>& results);
// Recall per shift, with the spread (largest minus smallest, in points).
std::string formatShiftTable(const std::string& detector, const std::vector<EvalResult>& perShift);
// Recall per turn angle, with the spread.
std::string formatTurnTable(const std::string& detector, const std::vector<double>& degrees,
                            const std::vector<EvalResult>& perTurn);
// The table of both: one column per moved form.
std::string formatMovedTable(const std::string& detector, const std::vector<std::string>& columns,
                             const std::vector<EvalResult>& perForm);

}  // namespace qel::eval
