/*
 * Measures face detectors against labelled pictures and fits the geometry that ties their boxes to
 * the labels. When scoring, pictures are decoded one at a time, a detector's boxes are moved into
 * the label convention by its BoxMapping and paired with the labels by overlap, and the outcome is
 * added to counts by yaw and by tilt. Shift and turn runs send moved copies of the pictures and
 * labels through the same tally. FinderSession drives the engine's finder for one picture size,
 * and finderDetector wraps it as a detector function. The counts end up in a tab-separated file or
 * in Markdown tables.
 */
#include "tools/eval/FaceEvalCore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "face/detect/FaceFinderCascadeTreeSC.h"

namespace qel::eval {
namespace {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;

// Takes its argument by value because it sorts it. An even count averages the middle two, so {1,
// 2, 4, 9} gives 3; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<Box> mapped(const std::vector<Box>& boxes, const BoxMapping& m) {
  std::vector<Box> out;
  out.reserve(boxes.size());
  for (const Box& b : boxes) out.push_back(m.toLabel(b));
  return out;
}

// Uses the same overlap limit as the face matching, so a box that merely brushes an ignored region
// still counts as false. The box has to be in the label convention already.
bool overlapsIgnored(const ImageRecord& r, const Box& b) {
  for (const auto& ig : r.ignore) {
    if (iou(b, Box{ig[0], ig[1], ig[2], ig[3]}) >= kMatchIou) return true;
  }
  return false;
}

// Decodes every kept picture of the records once and hands it on.
bool forEachPicture(const std::vector<ImageRecord>& records, const std::string& dataDir,
                    const RecordFilter& keep,
                    const std::function<void(const ImageRecord&, const Luma&)>& use,
                    std::string* error) {
  for (const ImageRecord& r : records) {
    if (!keep(r)) continue;
    Luma picture;
    // The first picture that fails to load ends the run. Whatever the callback gathered from
    // earlier pictures stays in the caller's results, so these are partial when false comes back.
    if (!cascade::loadLuma(dataDir + "/" + r.file, &picture, error)) return false;
    use(r, picture);
  }
  return true;
}

// Adds one picture's outcome to the running totals and lists its misses and false positives for
// the caller. The detections arrive in the detector's own convention and are mapped here, so
// callers pass them raw and the listed errors are in label coordinates.
void tallyPicture(const ImageRecord& r, const std::vector<Box>& detections, const BoxMapping& m,
                  EvalResult* res, PictureErrors* errors) {
  const std::vector<Box> found = mapped(detections, m);
  // Counts every box, also those lying on ignored regions. These are neither hits nor false
  // positives, so detections can exceed the sum of the two.
  res->detections += int(found.size());
  const PictureMatch pm = matchPicture(r, found);
  for (size_t i = 0; i < r.faces.size(); ++i) {
    const bool hit = pm.faceMatch[i] >= 0;
    const YawOfFace y = yawOf(r.faces[i]);
    ++res->tiltBins[tiltBinOf(r.faces[i])].faces;
    if (hit) ++res->tiltBins[tiltBinOf(r.faces[i])].found;
    // Each face goes into its yaw bin and into the overall count, which keeps `all` equal to the
    // sum of the yaw bins.
    for (BinCount* c : {&res->bins[y.bin], &res->all}) {
      ++c->faces;
      c->fromProxy += y.fromProxy ? 1 : 0;
      if (hit) ++c->found;
    }
    if (!hit) errors->missed.push_back(labelBox(r.faces[i]));
  }
  for (size_t k : pm.falsePositives) errors->falsePositives.push_back(found[k]);
  const int falseOnes = int(pm.falsePositives.size());
  res->falsePositives += falseOnes;
  // False positives on a face-free picture are counted twice on purpose: in the overall number
  // above and in the one for negatives, since the two rates have different denominators.
  if (r.negative) {
    ++res->negativeImages;
    res->falsePositivesOnNegatives += falseOnes;
  } else {
    ++res->positiveImages;
  }
}

}  // namespace

// Splits the boxes into those paired with a face, those on an ignored region and the rest, which
// are the false positives. With three boxes, one paired, one over an ignored region and one on the
// background, falsePositives holds just the index of the last. A second box on a face that is
// already paired also ends up there, unless an ignored region covers it.
PictureMatch matchPicture(const ImageRecord& r, const std::vector<Box>& found) {
  PictureMatch out;
  out.faceMatch = matchBoxes(labelBoxes(r), found, kMatchIou);
  std::vector<bool> used(found.size(), false);
  for (int k : out.faceMatch) {
    if (k >= 0) used[size_t(k)] = true;
  }
  for (size_t k = 0; k < found.size(); ++k) {
    if (!used[k] && !overlapsIgnored(r, found[k])) out.falsePositives.push_back(k);
  }
  return out;
}

// Intersection over union. Two 10 x 10 squares offset by 5 in x share 50 of 150, giving 1/3. Boxes
// that are apart or touch along an edge give 0.
double iou(const Box& a, const Box& b) {
  const double w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const double h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  if (w <= 0 || h <= 0) return 0;
  const double inter = w * h;
  const double uni = a.width() * a.height() + b.width() * b.height() - inter;
  return uni > 0 ? inter / uni : 0;
}

// Inverts the relation that Relation measures: the label side is the detected side over the scale,
// and the offset, given in label sides, is taken off the centre. With finderMapping, a box from
// (0, 0) to (101.56, 101.56) has side 100 after scaling, its centre moves from (50.78, 50.78) to
// (50.43, 52.33), and the result spans (0.43, 2.33) to (100.43, 102.33).
Box BoxMapping::toLabel(const Box& d) const {
  const double w = d.width() / sw, h = d.height() / sh;
  const double cx = 0.5 * (d.left + d.right) - dx * w;
  const double cy = 0.5 * (d.top + d.bottom) - dy * h;
  return Box{cx - 0.5 * w, cy - 0.5 * h, cx + 0.5 * w, cy + 0.5 * h};
}

std::vector<Box> labelBoxes(const ImageRecord& r) {
  std::vector<Box> out;
  for (const FaceLabel& f : r.faces) out.push_back(labelBox(f));
  return out;
}

std::vector<Box> labelledFrom(const std::vector<qel_kst_tak_FaceFinderFace>& found,
                              const BoxMapping& m) {
  std::vector<Box> out;
  for (const qel_kst_tak_FaceFinderFace& f : found) out.push_back(m.toLabel(foundBox(f)));
  return out;
}

// Fields are dx, dy, sw, sh, as Relation::fit fills them: the finder's box is 1.56 % larger than
// the label, and its centre lies slightly to the right of and above the label's.
BoxMapping finderMapping() {
  return BoxMapping{0.0035, -0.0155, 1.0156, 1.0156};
}

// Pairs greedily, best overlap first, and gives each label the index of its detection or -1. The
// total is not optimised: if label 0 overlaps detection 0 by 0.8 and detection 1 by 0.6, while
// label 1 overlaps detection 0 by 0.7, label 0 takes detection 0 and label 1 stays unmatched.
// minIou has to be above 0, or boxes that do not overlap at all would be paired too.
std::vector<int> matchBoxes(const std::vector<Box>& labels, const std::vector<Box>& detections,
                            double minIou) {
  struct Pair {
    double overlap;
    int label, detection;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < labels.size(); ++i) {
    for (size_t k = 0; k < detections.size(); ++k) {
      const double o = iou(labels[i], detections[k]);
      if (o >= minIou) pairs.push_back(Pair{o, int(i), int(k)});
    }
  }
  // Stable, so that equal overlaps go to the earlier label and detection.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
  std::vector<int> match(labels.size(), -1);
  std::vector<bool> taken(detections.size(), false);
  for (const Pair& p : pairs) {
    // A label or detection used by a better pair is out, which keeps the matching one to one.
    if (match[size_t(p.label)] >= 0 || taken[size_t(p.detection)]) continue;
    match[size_t(p.label)] = p.detection;
    taken[size_t(p.detection)] = true;
  }
  return match;
}

const char* yawBinName(int bin) {
  // The order has to follow the bin constants that yawOf assigns, because the bin number is the
  // index.
  static const char* const kNames[kYawBinCount] = {"<15",   "15-30", "30-45",
                                                   "45-60", ">=60",  "unknown"};
  return bin >= 0 && bin < kYawBinCount ? kNames[bin] : "?";
}

// Prefers a labelled yaw over the landmark proxy and marks the latter through fromProxy. With
// neither, the default-constructed value is returned. The sign is dropped, so left and right turns
// share a bin.
YawOfFace yawOf(const FaceLabel& f) {
  YawOfFace y;
  double degrees = 0;
  if (f.hasYaw) {
    degrees = std::fabs(f.yaw);
  } else if (f.hasEyes) {
    // The proxy comes from the teachers' landmarks, present with the eyes.
    degrees = 120.0 * std::fabs(f.yawProxy);
    y.fromProxy = true;
  } else {
    return y;
  }
  // Limits belong to the higher bin: a proxy of 0.25 gives 120 * 0.25 = 30 degrees, which is
  // kYaw30 and not kYaw15.
  y.bin = degrees < 15   ? kYaw0
          : degrees < 30 ? kYaw15
          : degrees < 45 ? kYaw30
          : degrees < 60 ? kYaw45
                         : kYaw60;
  return y;
}

const char* tiltBinName(int bin) {
  static const char* const kNames[kTiltBinCount] = {"<10", "10-20", "20-30", ">=30", "unknown"};
  return bin >= 0 && bin < kTiltBinCount ? kNames[bin] : "?";
}

// Angle of the line from eyeLeft to eyeRight against the horizontal, from 0 to 180 without its
// sign. Eyes at (100, 100) and (150, 110) give atan2(10, 50), about 11.3 degrees. The value -1
// stands for unknown, either without eyes or when both points coincide and have no direction;
// tiltBinOf relies on it being negative.
double tiltDegrees(const FaceLabel& f) {
  if (!f.hasEyes) return -1;
  const double dx = f.eyeRight[0] - f.eyeLeft[0], dy = f.eyeRight[1] - f.eyeLeft[1];
  if (dx == 0 && dy == 0) return -1;
  return std::fabs(std::atan2(dy, dx)) * 180.0 / 3.14159265358979323846;
}

int tiltBinOf(const FaceLabel& f) {
  const double t = tiltDegrees(f);
  return t < 0 ? kTiltUnknown : t < 10 ? kTilt0 : t < 20 ? kTilt10 : t < 30 ? kTilt20 : kTilt30;
}

Box labelBox(const FaceLabel& f) {
  return Box{f.box[0], f.box[1], f.box[2], f.box[3]};
}

// Averages over all tallied pictures, with and without faces, and yields 0 before any were
// tallied.
double EvalResult::fpPerImage() const {
  const int n = positiveImages + negativeImages;
  return n > 0 ? double(falsePositives) / n : 0.0;
}

double EvalResult::fpPerNegativeImage() const {
  return negativeImages > 0 ? double(falsePositivesOnNegatives) / negativeImages : 0.0;
}

// Runs all detectors on each picture before the next is decoded, so a picture is loaded once
// however many detectors there are. results[d] belongs to detectors[d].
bool evaluate(const std::vector<ImageRecord>& records, const std::string& dataDir,
              const RecordFilter& keep, const std::vector<Detector>& detectors,
              std::vector<EvalResult>* results, std::string* error, const ErrorSink& errors) {
  results->assign(detectors.size(), EvalResult{});
  for (size_t d = 0; d < detectors.size(); ++d) (*results)[d].detector = detectors[d].name;
  return forEachPicture(
      records, dataDir, keep,
      [&](const ImageRecord& r, const Luma& picture) {
        for (size_t d = 0; d < detectors.size(); ++d) {
          PictureErrors e;
          e.record = &r;
          // Points at the picture of the current step, which is gone once the callback returns. An
          // error sink has to copy what it wants to keep.
          e.picture = &picture;
          e.detector = d;
          tallyPicture(r, detectors[d].detect(picture), detectors[d].mapping, &(*results)[d], &e);
          if (errors && (!e.missed.empty() || !e.falsePositives.empty())) errors(e);
        }
      },
      error);
}

// Places the picture at (k, k) on a canvas maxShift larger each way and fills the margins by
// repeating the edge pixels. For 640 x 480 with maxShift 7 each k gives 647 x 487, so a detector
// that keeps state per size need not rebuild it between shifts. At k = 3, columns 0 to 2 copy
// source column 0 and the last four copy column 639. Arguments out of range give an empty picture.
Luma shiftedPicture(const Luma& picture, int k, int maxShift) {
  Luma out;
  if (picture.width <= 0 || picture.height <= 0 || maxShift < 0 || k < 0 || k > maxShift) {
    return out;
  }
  out.width = picture.width + maxShift;
  out.height = picture.height + maxShift;
  out.pixels.resize(size_t(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    const int sy = std::clamp(y - k, 0, picture.height - 1);
    const uint8_t* row = picture.pixels.data() + size_t(sy) * picture.width;
    for (int x = 0; x < out.width; ++x) {
      out.pixels[size_t(y) * out.width + x] = row[std::clamp(x - k, 0, picture.width - 1)];
    }
  }
  return out;
}

// Moves boxes, landmarks and ignored regions by the same k in x and y that shiftedPicture uses.
// Yaw, its proxy and the eye tilt do not change under a shift, so faces keep their bins.
ImageRecord shiftedRecord(const ImageRecord& record, int k) {
  ImageRecord out = record;
  for (FaceLabel& f : out.faces) {
    for (double* v :
         {&f.box[0], &f.box[1], &f.box[2], &f.box[3], &f.eyeLeft[0], &f.eyeLeft[1], &f.eyeRight[0],
          &f.eyeRight[1], &f.mouthLeft[0], &f.mouthLeft[1], &f.mouthRight[0], &f.mouthRight[1]}) {
      *v += k;
    }
  }
  for (auto& b : out.ignore) {
    for (double& v : b) v += k;
  }
  return out;
}

// True if the box keeps a quarter of its longer side clear of each picture edge: an 80 pixel face
// needs 20 pixels all round.
bool interiorFace(const FaceLabel& f, int width, int height) {
  const double q = 0.25 * std::max(f.box[2] - f.box[0], f.box[3] - f.box[1]);
  return f.box[0] >= q && f.box[1] >= q && f.box[2] <= width - q && f.box[3] <= height - q;
}

namespace {

// Runs one detector over `count` moved forms of every kept picture; move(k,
// picture, record, &movedPicture, &movedRecord) makes form k.  Faces count as
// inside the picture by their place in the unmoved one.
using Mover = std::function<void(int, const Luma&, const ImageRecord&, Luma*, ImageRecord*)>;

// Returns one result per form, in order of k. A mover has to keep the number and order of the
// faces, since labels and unmoved faces are looked up by the same index below.
bool evaluateMoved(const std::vector<ImageRecord>& records, const std::string& dataDir,
                   const RecordFilter& keep, const Detector& detector, int count, const Mover& move,
                   std::vector<EvalResult>* perForm, std::string* error) {
  perForm->assign(size_t(count), EvalResult{});
  for (EvalResult& r : *perForm) r.detector = detector.name;
  return forEachPicture(
      records, dataDir, keep,
      [&](const ImageRecord& r, const Luma& picture) {
        for (int k = 0; k < count; ++k) {
          Luma moved;
          ImageRecord labels;
          move(k, picture, r, &moved, &labels);
          PictureErrors e;
          EvalResult& res = (*perForm)[size_t(k)];
          const std::vector<Box> found = detector.detect(moved);
          tallyPicture(labels, found, detector.mapping, &res, &e);
          // Repeats the matching that tallyPicture did inside, with the same inputs and so the
          // same pairs, because the interior count needs the outcome per face.
          const std::vector<int> match =
              matchBoxes(labelBoxes(labels), mapped(found, detector.mapping), kMatchIou);
          for (size_t i = 0; i < r.faces.size(); ++i) {
            // Judged on the unmoved picture, so each form counts the same faces as interior and
            // their recalls can be compared.
            if (!interiorFace(r.faces[i], picture.width, picture.height)) continue;
            ++res.interior.faces;
            if (match[i] >= 0) ++res.interior.found;
          }
        }
      },
      error);
}

// Where a point of the unturned picture lands in the turned canvas.
struct Turn {
  // The source centre (cx, cy) goes to the canvas centre (ox, oy). As y points down, a positive
  // angle turns the picture clockwise on the screen.
  double cosA, sinA, cx, cy, ox, oy;
  void apply(double* x, double* y) const {
    const double dx = *x - cx, dy = *y - cy;
    *x = ox + cosA * dx - sinA * dy;
    *y = oy + sinA * dx + cosA * dy;
  }
};

// Sizes the canvas to hold the whole turned picture: 640 x 480 turned by 90 degrees needs 480 x
// 640. The small amount taken off before rounding up matters there, because cos(90 degrees) comes
// out near 6e-17 rather than 0 and the trace it leaves could add a pixel.
Turn turnFor(const Luma& picture, double degrees, int* width, int* height) {
  const double a = degrees * 3.14159265358979323846 / 180.0;
  Turn t{std::cos(a), std::sin(a), 0.5 * picture.width, 0.5 * picture.height, 0, 0};
  const double w = std::abs(t.cosA) * picture.width + std::abs(t.sinA) * picture.height;
  const double h = std::abs(t.sinA) * picture.width + std::abs(t.cosA) * picture.height;
  *width = int(std::ceil(w - 1e-9));
  *height = int(std::ceil(h - 1e-9));
  // Set from the rounded size, so the picture sits in the middle of the canvas actually allocated.
  t.ox = 0.5 * *width;
  t.oy = 0.5 * *height;
  return t;
}

}  // namespace

bool evaluateShifts(const std::vector<ImageRecord>& records, const std::string& dataDir,
                    const RecordFilter& keep, const Detector& detector, int maxShift,
                    std::vector<EvalResult>* perShift, std::string* error) {
  if (maxShift < 0) return *error = "negative shift", false;
  return evaluateMoved(
      records, dataDir, keep, detector, maxShift + 1,
      [maxShift](int k, const Luma& picture, const ImageRecord& r, Luma* moved,
                 ImageRecord* labels) {
        *moved = shiftedPicture(picture, k, maxShift);
        *labels = shiftedRecord(r, k);
      },
      perShift, error);
}

// Walks the output pixels and samples the source bilinearly at the point each one came from, which
// leaves no holes as a forward mapping would.
Luma turnedPicture(const Luma& picture, double degrees) {
  Luma out;
  if (picture.width <= 0 || picture.height <= 0) return out;
  const Turn t = turnFor(picture, degrees, &out.width, &out.height);
  out.pixels.resize(size_t(out.width) * out.height);
  auto at = [&](int x, int y) {
    // Repeats the edge pixels outward, so the canvas corners that the source does not cover
    // continue its border instead of showing a hard black edge.
    x = std::clamp(x, 0, picture.width - 1);
    y = std::clamp(y, 0, picture.height - 1);
    return double(picture.pixels[size_t(y) * picture.width + x]);
  };
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Pixel centres: the inverse turn of (x + 0.5, y + 0.5), back to indices.
      const double dx = x + 0.5 - t.ox, dy = y + 0.5 - t.oy;
      // The opposite rotation to Turn::apply, hence the swapped signs on sinA. The two have to
      // agree, or the labels would drift away from the faces.
      const double sx = t.cx + t.cosA * dx + t.sinA * dy - 0.5;
      const double sy = t.cy - t.sinA * dx + t.cosA * dy - 0.5;
      const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
      const double fx = sx - x0, fy = sy - y0;
      const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                       fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
      out.pixels[size_t(y) * out.width + x] = uint8_t(std::clamp(int(v + 0.5), 0, 255));
    }
  }
  return out;
}

// Needs the unturned picture for its size: turnFor then gives the same canvas and centre as in
// turnedPicture. Turned eyes change the tilt bin of a face, while its yaw and proxy stay as
// labelled.
ImageRecord turnedRecord(const ImageRecord& record, const Luma& picture, double degrees) {
  int width = 0, height = 0;
  const Turn t = turnFor(picture, degrees, &width, &height);
  ImageRecord out = record;
  out.width = width;
  out.height = height;
  for (FaceLabel& f : out.faces) {
    for (double* p : {f.eyeLeft, f.eyeRight, f.mouthLeft, f.mouthRight}) t.apply(&p[0], &p[1]);
    // The label stays a square of its side around the turned centre: the
    // convention the finder's boxes are matched in.
    double cx = 0.5 * (f.box[0] + f.box[2]), cy = 0.5 * (f.box[1] + f.box[3]);
    const double hw = 0.5 * (f.box[2] - f.box[0]), hh = 0.5 * (f.box[3] - f.box[1]);
    t.apply(&cx, &cy);
    f.box[0] = cx - hw;
    f.box[1] = cy - hh;
    f.box[2] = cx + hw;
    f.box[3] = cy + hh;
  }
  for (auto& b : out.ignore) {
    // An ignored region becomes the upright box around its four turned corners, so it can grow: a
    // 100 pixel square turned by 45 degrees gets about 141 wide.
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    for (int c = 0; c < 4; ++c) {
      // Bit 0 of c picks the left or right side and bit 1 the top or bottom, which visits all four
      // corners.
      double x = b[c & 1 ? 2 : 0], y = b[c & 2 ? 3 : 1];
      t.apply(&x, &y);
      lo[0] = std::min(lo[0], x), lo[1] = std::min(lo[1], y);
      hi[0] = std::max(hi[0], x), hi[1] = std::max(hi[1], y);
    }
    b = {lo[0], lo[1], hi[0], hi[1]};
  }
  return out;
}

bool evaluateTurns(const std::vector<ImageRecord>& records, const std::string& dataDir,
                   const RecordFilter& keep, const Detector& detector,
                   const std::vector<double>& degrees, std::vector<EvalResult>* perTurn,
                   std::string* error) {
  const bool ok = evaluateMoved(
      records, dataDir, keep, detector, int(degrees.size()),
      [&degrees](int k, const Luma& picture, const ImageRecord& r, Luma* moved,
                 ImageRecord* labels) {
        *moved = turnedPicture(picture, degrees[size_t(k)]);
        *labels = turnedRecord(r, picture, degrees[size_t(k)]);
      },
      perTurn, error);
  char name[64];
  for (size_t k = 0; k < perTurn->size(); ++k) {
    // Gives every row its own detector name, such as "finder, turned 15 deg" for a detector called
    // "finder".
    std::snprintf(name, sizeof name, ", turned %g deg", degrees[k]);
    (*perTurn)[k].detector = detector.name + name;
  }
  return ok;
}

namespace {

// Collects how detected boxes sit relative to their labels, one entry per pair, and condenses them
// by medians so that a few bad pairs hardly move the result.
struct Relation {
  std::vector<double> dx, dy, sw, sh;
  void add(const Box& label, const Box& b) {
    const double s = label.width();
    // A label without width cannot serve as the unit, so the pair is dropped and does not count in
    // `pairs`.
    if (s <= 0) return;
    dx.push_back((0.5 * (b.left + b.right) - 0.5 * (label.left + label.right)) / s);
    dy.push_back((0.5 * (b.top + b.bottom) - 0.5 * (label.top + label.bottom)) / s);
    sw.push_back(b.width() / s);
    sh.push_back(b.height() / label.height());
  }
  // Offsets in label sides, as toLabel takes them (it estimates the label
  // side as the detector's side divided by the scale).
  MappingFit fit() const {
    MappingFit f;
    f.pairs = int(sw.size());
    // Without pairs the medians would all be 0, and toLabel divides by the scales; the default
    // mapping is kept instead.
    if (f.pairs == 0) return f;
    f.mapping = BoxMapping{median(dx), median(dy), median(sw), median(sh)};
    return f;
  }
};

}  // namespace

// Estimates for each detector the mapping that evaluate needs. The boxes are matched raw, without
// the detector's current mapping, so minIou has to leave room for the very offset being measured.
// fits gets one entry per detector in their order, also after a failed load, then built from the
// pictures before it.
bool fitMappings(const std::vector<ImageRecord>& records, const std::string& dataDir,
                 const RecordFilter& keep, const std::vector<Detector>& detectors, double minIou,
                 std::vector<MappingFit>* fits, std::string* error) {
  std::vector<Relation> rel(detectors.size());
  const bool ok = forEachPicture(
      records, dataDir, keep,
      [&](const ImageRecord& r, const Luma& picture) {
        const std::vector<Box> labels = labelBoxes(r);
        for (size_t d = 0; d < detectors.size(); ++d) {
          const std::vector<Box> found = detectors[d].detect(picture);
          const std::vector<int> match = matchBoxes(labels, found, minIou);
          for (size_t i = 0; i < labels.size(); ++i) {
            if (match[i] >= 0) rel[d].add(labels[i], found[size_t(match[i])]);
          }
        }
      },
      error);
  fits->clear();
  for (const Relation& r : rel) fits->push_back(r.fit());
  return ok;
}

// Derives the mapping from the labels alone, comparing each label with the training square
// faceWindow yields for it. No picture is decoded and no detector runs.
MappingFit fitTrainingGeometry(const std::vector<ImageRecord>& records, const RecordFilter& keep) {
  Relation rel;
  for (const ImageRecord& r : records) {
    if (!keep(r)) continue;
    for (const FaceLabel& f : r.faces) {
      cascade::FaceWindow w;
      // The square reaches 0.31 of its size above w.cy and 0.69 below. With size 100 and w.cy at
      // 200 it spans 169 to 269, so its centre lies 19 pixels below w.cy.
      if (!cascade::faceWindow(f, &w)) continue;
      // The square the cascades are trained on, as the scan reports it.
      const Box b{w.cx - 0.5 * w.size, w.cy - 0.31 * w.size, w.cx + 0.5 * w.size,
                  w.cy + 0.69 * w.size};
      rel.add(labelBox(f), b);
    }
  }
  return rel.fit();
}

// Builds one full-size frame from validation pictures with faces, laid in rows from left to right,
// so that timing sees real content. What the pictures do not cover stays mid-grey.
bool timingFrame(const std::vector<ImageRecord>& records, const std::string& dataDir, Luma* frame,
                 std::string* error) {
  frame->width = kFrameWidth;
  frame->height = kFrameHeight;
  frame->pixels.assign(size_t(kFrameWidth) * kFrameHeight, 128);
  int x = 0, y = 0, rowHeight = 0;
  for (const ImageRecord& r : records) {
    if (r.split != "val" || r.negative || std::min(r.width, r.height) < 240) continue;
    if (r.width > kFrameWidth) continue;
    // A picture that does not fit in the rest of the row starts a new one below the tallest so
    // far. Of three pictures 800 wide, the third would end at 2400, past 1920, and wraps.
    if (x + r.width > kFrameWidth) {
      x = 0;
      y += rowHeight;
      rowHeight = 0;
    }
    if (y >= kFrameHeight) return true;
    Luma p;
    if (!cascade::loadLuma(dataDir + "/" + r.file, &p, error)) return false;
    // Pictures in the bottom row are cut at the frame's lower edge.
    const int rows = std::min(p.height, kFrameHeight - y);
    for (int j = 0; j < rows; ++j) {
      std::copy_n(&p.pixels[size_t(j) * p.width], p.width,
                  &frame->pixels[size_t(y + j) * kFrameWidth + x]);
    }
    x += p.width;
    rowHeight = std::max(rowHeight, p.height);
  }
  return true;
}

// Median wall time in milliseconds over at least one timed run, so a single slow run has little
// weight when there are several. The untimed first call keeps set-up cost out of the figure.
double timeDetection(const DetectFn& detect, const Luma& frame, int repeats) {
  detect(frame);  // warms caches and builds any per-size state
  std::vector<double> ms;
  for (int i = 0; i < std::max(1, repeats); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    detect(frame);
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return median(ms);
}

// Builds a finder for one fixed picture size inside memory_, which has to stay in place as long as
// the finder lives. Result codes are combined by OR: one failing step is enough to leave ok_
// false, and code_ may then mix the bits of several errors.
FinderSession::FinderSession(int width, int height, const qel_kst_tak_FaceFinderCascadeSet* set,
                             const FaceViewTreeThresholds* words)
    : width_(width), height_(height) {
  const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(width, height);
  if (bytes <= 0) {
    code_ = QEL_ERROR_PARAM;
    return;
  }
  memory_.assign(size_t(bytes), 0);
  qel_kst_tak_construct_Heap(&heap_, memory_.data(), uint32_t(bytes));
  code_ = qel_kst_tak_construct_FaceFinder(&finder_, &heap_);
  // The pointer is stored and not the set, so the caller's set has to outlive this session. Null
  // leaves the finder's own choice in place.
  if (set != nullptr) finder_.cascadeSetPtr = set;
  // Scales with the shorter side: 1080 / 20 gives 54 for a 1920 x 1080 frame.
  code_ |= qel_kst_tak_FaceFinder_setMinDetectSize(&finder_, std::min(width, height) / 20);
  code_ |= qel_kst_tak_FaceFinder_setInclinationType(&finder_, 3);
  code_ |= qel_kst_tak_FaceFinder_setAccuracy(&finder_, 3);
  code_ |= qel_kst_tak_FaceFinder_setTrackStability(&finder_, 0);
  code_ |= qel_kst_tak_FaceFinder_setUseColorMode(&finder_, 0);
  code_ |= qel_kst_tak_FaceFinder_init(&finder_, width, height);
  // The tree compiles its thresholds from these at every window size.
  if (code_ == QEL_OK && words != nullptr &&
      !qel::faceTreeBindThresholds(&finder_.cascadeTree, *words)) {
    code_ = QEL_ERROR_STATE;
  }
  ok_ = code_ == QEL_OK;
}

FinderSession::~FinderSession() {
  // Empty memory means the constructor stopped before building the heap and the finder, so there
  // is nothing to destroy. Otherwise the finder goes first, as it was built on the heap.
  if (memory_.empty()) return;
  qel_kst_tak_destruct_FaceFinder(&finder_);
  qel_kst_tak_destruct_Heap(&heap_);
}

// Runs the finder step by step on one still picture and returns its boxes in the finder's own
// convention. A session that failed to start, or a picture of another size, gives an empty list,
// which looks the same as finding no face.
std::vector<Box> FinderSession::detect(const Luma& picture, const StepHook& afterStep) {
  std::vector<Box> out;
  if (!ok_ || picture.width != width_ || picture.height != height_) return out;
  // The engine hands the finder semi-planar YUV 4:2:0 frames; grey chroma
  // keeps the picture's luminance and lets the trackers read the frame.
  std::vector<uint8_t> luma = picture.pixels;
  // One pair of chroma bytes per 2 x 2 block, with odd sizes rounded up: a 5 x 3 picture needs 6 *
  // 2 = 12 bytes.
  std::vector<uint8_t> chroma(
      size_t((picture.width + 1) / 2 * 2) * size_t((picture.height + 1) / 2), 128);
  uint8_t* planes[2] = {luma.data(), chroma.data()};
  qel_kst_tak_Image image{};
  qel_kst_tak_construct_Image(&image, nullptr);
  if (qel_kst_tak_Image_init(&image, picture.width, picture.height, planes,
                             QEL_FORMAT_YUV420_SEMIPLANAR) != QEL_OK) {
    return out;
  }
  // Drops faces tracked from the previous picture, so the result does not depend on the order in
  // which pictures come.
  QelResult code = qel_kst_tak_FaceFinder_clearTracker(&finder_);
  code |= qel_kst_tak_FaceFinder_start(&finder_, &image, 0);
  int32_t more = code == QEL_OK ? 1 : 0, step = 0;
  while (more == 1) {
    // Read before the call, since processing may move the finder on; the hook thus learns which
    // step has just run.
    const int32_t index = finder_.stepIndex;
    code |= qel_kst_tak_FaceFinder_process(&finder_, &step, &more);
    if (afterStep) afterStep(finder_, index);
  }
  // From here code() reports this picture's outcome instead of the constructor's, while ok_ keeps
  // the constructor's verdict.
  code_ = code;
  int32_t num = 0;
  qel_kst_tak_FaceFinder_getFaceNum(&finder_, &num);
  for (int32_t i = 0; i < num; ++i) {
    qel_kst_tak_FaceFinderFace f{};
    if (qel_kst_tak_FaceFinder_getFace(&finder_, i, &f) != QEL_OK) continue;
    out.push_back(foundBox(f));
  }
  return out;
}

// Starts from the set that the tree itself supplies, so cascades that are not replaced keep their
// built-in tables.
CascadeSetFromModels::CascadeSetFromModels() {
  qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&set_);
}

// Swaps one cascade of the set for a trained model, whose number runs from 1 to 3 while the arrays
// are indexed from 0. An appended final stage has the lowest possible threshold, the opposite of
// the value cascadeRejectsAll looks for.
bool CascadeSetFromModels::replace(const cascade::Model& model, std::string* error) {
  if (model.cascade < 1 || model.cascade > 3) {
    return *error = "checkpoint of cascade " + std::to_string(model.cascade), false;
  }
  const int c = model.cascade - 1;
  cascade::Model open = model;
  cascade::Stage accept;
  accept.threshold = std::numeric_limits<int32_t>::min();
  accept.weak.push_back(cascade::Weak{});
  open.stages.push_back(accept);
  tables_[c] = cascade::partialTables(open);
  if (!cascade::validateTables(tables_[c], int(open.stages.size()), error)) return false;
  qel_kst_tak_FaceFinderCascadeDesc& d = set_.cascades[c];
  d.windowSize = cascade::kWindow;
  d.stageCount = int32_t(open.stages.size());
  d.nodeWordCount = int32_t(tables_[c].nodes.size());
  d.rectByteCount = int32_t(tables_[c].rects.size());
  // The descriptor points into tables_, without a copy. This object therefore has to outlive every
  // finder using the set, and replacing the same cascade again changes the tables under such a
  // finder.
  d.stages = tables_[c].stages.data();
  d.nodes = tables_[c].nodes.data();
  d.rects = tables_[c].rects.data();
  replaced_[c] = true;
  return true;
}

// A stage whose threshold is the largest int32 marks a cascade that lets nothing through. One such
// stage at any position is enough, as a window has to pass them all.
bool cascadeRejectsAll(const qel_kst_tak_FaceFinderCascadeSet& set, int index) {
  const qel_kst_tak_FaceFinderCascadeDesc& d = set.cascades[index];
  for (int32_t s = 0; s < d.stageCount; ++s) {
    // Stages are stored as three words each, with the threshold in the second.
    if (d.stages[3 * s + 1] == std::numeric_limits<int32_t>::max()) return true;
  }
  return false;
}

// Returns a detector that builds its finder on the first picture and again whenever the size
// changes. `set` is kept as a pointer and has to outlive the detector, unlike the words.
DetectFn finderDetector(const qel_kst_tak_FaceFinderCascadeSet* set,
                        const FaceViewTreeThresholds* words) {
  // One finder per picture size, kept while pictures of that size follow.
  struct Cache {
    int width = 0, height = 0;
    std::unique_ptr<FinderSession> session;
  };
  // Shared, so that the function object can be copied although the session cannot. All copies use
  // the same session and must not run at the same time.
  auto cache = std::make_shared<Cache>();
  // The words are copied: the detector may outlive the caller's record.
  std::shared_ptr<const FaceViewTreeThresholds> bound;
  if (words != nullptr) bound = std::make_shared<const FaceViewTreeThresholds>(*words);
  return [set, cache, bound](const Luma& picture) {
    if (cache->session == nullptr || cache->width != picture.width ||
        cache->height != picture.height) {
      // Frees the old session's memory before the new one asks for its own.
      cache->session.reset();
      cache->session =
          std::make_unique<FinderSession>(picture.width, picture.height, set, bound.get());
      cache->width = picture.width;
      cache->height = picture.height;
      // A failed session stays in the cache: the message appears once for a run of pictures of
      // that size, and each of them yields no boxes.
      if (!cache->session->ok()) {
        std::fprintf(stderr, "finder init for %d x %d failed: 0x%08x\n", picture.width,
                     picture.height, unsigned(cache->session->code()));
      }
    }
    return cache->session->detect(picture);
  };
}

// Writes one header line and one tab-separated line per detector. The header and the rows are
// built by separate loops, so a column added to one has to go at the same place in the other.
// Recalls are written as fractions here, while the Markdown tables show percentages.
bool writeSummary(const std::string& path, const std::vector<EvalResult>& results,
                  std::string* error) {
  std::ofstream out(path);
  if (!out) return *error = "cannot write " + path, false;
  out << "detector";
  for (int b = 0; b < kYawBinCount; ++b) {
    out << "\tfaces " << yawBinName(b) << "\tfound " << yawBinName(b) << "\trecall "
        << yawBinName(b);
  }
  out << "\tfaces\tfound\trecall\timages\tnegative images\tfalse positives\tfp per image"
         "\tfp per negative image\tms per frame";
  for (int b = 0; b < kTiltBinCount; ++b) {
    out << "\tfaces tilt " << tiltBinName(b) << "\tfound tilt " << tiltBinName(b)
        << "\trecall tilt " << tiltBinName(b);
  }
  out << '\n';
  for (const EvalResult& r : results) {
    out << r.detector;
    for (const BinCount& c : r.bins)
      out << '\t' << c.faces << '\t' << c.found << '\t' << c.recall();
    out << '\t' << r.all.faces << '\t' << r.all.found << '\t' << r.all.recall() << '\t'
        << r.positiveImages + r.negativeImages << '\t' << r.negativeImages << '\t'
        << r.falsePositives << '\t' << r.fpPerImage() << '\t' << r.fpPerNegativeImage() << '\t'
        << r.msPerFrame;
    for (const BinCount& c : r.tiltBins)
      out << '\t' << c.faces << '\t' << c.found << '\t' << c.recall();
    out << '\n';
  }
  return bool(out) || (*error = "cannot write " + path, false);
}

// Markdown table of recall by yaw, with false positives and time. The ratio column divides by the
// first result's time, so the reference detector has to come first: 12 ms against its 8 ms shows
// 1.50, and a reference without a time shows 0.00.
std::string formatTable(const std::vector<EvalResult>& results, bool withRatio) {
  std::ostringstream out;
  char buf[64];
  out << "| detector |";
  for (int b = 0; b < kYawBinCount; ++b) out << ' ' << yawBinName(b) << " |";
  out << " all | FP per image | FP per face-free image | ms per frame |";
  if (withRatio) out << " time / ours |";
  out << "\n|---|";
  // One rule per column after the detector: the yaw bins, the four fixed columns and the optional
  // ratio. It has to change along with the header, or the table no longer renders.
  for (int b = 0; b <= kYawBinCount + 3 + (withRatio ? 1 : 0); ++b) out << "---|";
  out << '\n';
  const double ours = results.empty() ? 0 : results[0].msPerFrame;
  for (const EvalResult& r : results) {
    out << "| " << r.detector << " |";
    for (const BinCount& c : r.bins) {
      // A dash tells a bin without faces apart from one where every face was missed, which shows
      // 0.0 %.
      if (c.faces == 0) {
        out << " - |";
      } else {
        std::snprintf(buf, sizeof buf, " %.1f %% |", 100.0 * c.recall());
        out << buf;
      }
    }
    std::snprintf(buf, sizeof buf, " %.1f %% | %.3f | %.3f | %.1f |", 100.0 * r.all.recall(),
                  r.fpPerImage(), r.fpPerNegativeImage(), r.msPerFrame);
    out << buf;
    if (withRatio) {
      std::snprintf(buf, sizeof buf, " %.2f |", ours > 0 ? r.msPerFrame / ours : 0.0);
      out << buf;
    }
    out << '\n';
  }
  return out.str();
}

std::string formatTiltTable(const std::vector<EvalResult>& results) {
  std::ostringstream out;
  char buf[64];
  out << "| detector |";
  for (int b = 0; b < kTiltBinCount; ++b) out << " tilt " << tiltBinName(b) << " |";
  out << " all |\n|---|";
  for (int b = 0; b <= kTiltBinCount; ++b) out << "---|";
  out << '\n';
  for (const EvalResult& r : results) {
    out << "| " << r.detector << " |";
    for (const BinCount& c : r.tiltBins) {
      if (c.faces == 0) {
        out << " - |";
      } else {
        std::snprintf(buf, sizeof buf, " %.1f %% |", 100.0 * c.recall());
        out << buf;
      }
    }
    std::snprintf(buf, sizeof buf, " %.1f %% |\n", 100.0 * r.all.recall());
    out << buf;
  }
  return out.str();
}

// Column k is named after its shift, which holds because evaluateShifts stores form k at index k.
std::string formatShiftTable(const std::string& detector, const std::vector<EvalResult>& perShift) {
  std::vector<std::string> columns;
  for (size_t k = 0; k < perShift.size(); ++k) columns.push_back("shift " + std::to_string(k));
  return formatMovedTable(detector, columns, perShift);
}

// Expects the angles given to evaluateTurns, in the same order, so that each heading stands over
// its own result.
std::string formatTurnTable(const std::string& detector, const std::vector<double>& degrees,
                            const std::vector<EvalResult>& perTurn) {
  std::vector<std::string> columns;
  char buf[32];
  for (double d : degrees) {
    std::snprintf(buf, sizeof buf, "turn %g deg", d);
    columns.push_back(buf);
  }
  return formatMovedTable(detector, columns, perTurn);
}

// Prints two rows, one for all faces and one for those inside the picture, and ends each with the
// gap between the best and worst recall. `columns` needs one name per result, because the rule
// under the header is counted from the results.
std::string formatMovedTable(const std::string& detector, const std::vector<std::string>& columns,
                             const std::vector<EvalResult>& perShift) {
  std::ostringstream out;
  char buf[64];
  out << "| detector |";
  for (const std::string& c : columns) out << ' ' << c << " |";
  out << " spread |\n|---|";
  for (size_t k = 0; k <= perShift.size(); ++k) out << "---|";
  out << '\n';
  for (int row = 0; row < 2; ++row) {
    // The first form speaks for all, as every form is run on the same faces.
    const int faces = perShift.empty() ? 0
                      : row == 0       ? perShift[0].all.faces
                                       : perShift[0].interior.faces;
    out << "| " << detector << (row == 0 ? ", all " : ", inside the picture ") << faces
        << " faces |";
    // Start values at the opposite ends of the recall range, so the first result replaces both.
    // Recalls of 0.95 and 0.91 give a spread of 4.0 points.
    double lo = 1, hi = 0;
    for (const EvalResult& r : perShift) {
      const double v = row == 0 ? r.all.recall() : r.interior.recall();
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      std::snprintf(buf, sizeof buf, " %.1f %% |", 100.0 * v);
      out << buf;
    }
    std::snprintf(buf, sizeof buf, " %.1f points |\n", perShift.empty() ? 0.0 : 100.0 * (hi - lo));
    out << buf;
  }
  return out.str();
}

}  // namespace qel::eval
