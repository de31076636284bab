/*
 * Replays the crops a trainer would cut from labelled faces and tallies which cascades the view
 * tree hands them to. measureCopies runs the finder on each kept picture, matches its boxes to the
 * labels and passes every face with its found flag to CopyCounter::add. add routes the jittered
 * copies, then the plain window as shown and turned upright, and formatCopyReport prints the
 * tallies as Markdown tables. The draws depend on a record's place in the full list and the face's
 * number, so filtering records does not change a face's copies.
 */
#include "tools/eval/CopyCoverage.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "tools/cascade/CascadeBoost.h"
#include "tools/cascade/CascadeMiner.h"
#include "tools/cascade/CascadeSamples.h"

namespace qel::eval {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The path decides first, so src matters only for files under a genki4k directory. The pattern
// needs a slash on both sides: a path that starts with "genki4k/" counts as other.
int copyGroupOf(const ImageRecord& r, const FaceLabel& f) {
  if (r.file.find("/genki4k/") == std::string::npos) return kCopyOther;
  return f.src == "crop_unverified" ? kCopyGenkiUnverified : kCopyGenkiSeen;
}

}  // namespace

// Leaves out untouched on failure. On success it replaces the whole struct, framing included, so
// setCopyFraming has to be called after it, not before.
bool trainerCopySettings(int accuracy, double jitterSteps, double maxOutside, double maxTiltDegrees,
                         int copies, uint64_t seed, CopySettings* out) {
  cascade::ScanJitter j;
  if (!cascade::scanJitter(accuracy, jitterSteps, &j)) return false;
  // The ranges are written as negated comparisons so that NaN is refused too. Zero copies is
  // allowed and leaves the level copy alone.
  if (!(maxOutside >= 0 && maxOutside <= 1) || !(maxTiltDegrees >= 0 && maxTiltDegrees <= 90) ||
      copies < 0 || copies > 1000) {
    return false;
  }
  CopySettings s;
  s.augment.shiftJitter = j.shift;
  s.augment.scaleJitter = j.scale;
  s.augment.logScale = true;
  s.augment.maxOutside = maxOutside;
  s.augment.maxTilt = maxTiltDegrees * kPi / 180.0;
  s.copies = copies;
  s.seed = seed;
  *out = s;
  return true;
}

bool setCopyFraming(double eyeSpan, double eyeHeight, CopySettings* settings) {
  // Both values are checked before either is stored, and NaN fails as well. The lower bound on
  // eyeSpan also keeps the division in framedWindow sound.
  if (!(eyeSpan >= 0.2 && eyeSpan <= 0.8) || !(eyeHeight >= 0.05 && eyeHeight <= 0.6)) return false;
  settings->eyeSpan = eyeSpan;
  settings->eyeHeight = eyeHeight;
  return true;
}

// For a level 100 pixel window, a span of 0.35 and a height of 0.25 give a side of 120 and move
// the point down by 0.06 * 120 = 7.2. The eyes then lie 0.31 * 120 - 7.2 = 30 pixels below the
// top, which is 0.25 of the side.
cascade::FaceWindow framedWindow(const cascade::FaceWindow& trainers,
                                 const CopySettings& settings) {
  constexpr double kTrainerSpan = 0.42, kCropEyeHeight = 0.31;
  cascade::FaceWindow w = trainers;
  // Both changes are exactly nothing at the trainer's framing.
  w.size *= kTrainerSpan / settings.eyeSpan;
  // Measured in the new side, so the size has to be scaled first. A negative value moves the point
  // up.
  const double down = (kCropEyeHeight - settings.eyeHeight) * w.size;
  w.cx -= std::sin(trainers.angle) * down;
  w.cy += std::cos(trainers.angle) * down;
  return w;
}

const char* copyGroupName(int group) {
  // The order has to follow enum CopyGroup, since the group's value is the index.
  static const char* const kNames[kCopyGroupCount] = {"GENKI, a teacher found it",
                                                      "GENKI, unverified", "other pictures"};
  return group >= 0 && group < kCopyGroupCount ? kNames[group] : "?";
}

// Member order matters: the scanners and the sampler hold pointers to ctx and the routes, and
// being declared later they are destroyed first.
struct CopyCounter::State {
  cascade::LibraryContext ctx{32u << 20};
  // One set per cascade that the tree routes to that cascade alone.
  cascade::CascadeSetHolder routes[3];
  std::unique_ptr<cascade::LibraryScanner> scanners[3];
  std::unique_ptr<cascade::WindowSampler> sampler;
};

// Gives each cascade a scanner of its own, so that reaches can ask about them one by one. ok_ is
// set last, so an early return leaves the counter refusing all work.
CopyCounter::CopyCounter(const CopySettings& settings)
    : settings_(settings), state_(std::make_unique<State>()) {
  if (!state_->ctx.ok()) return;
  for (int c = 0; c < 3; ++c) {
    cascade::Model m;
    m.cascade = c + 1;
    state_->routes[c] = cascade::partialSet(m);
    // Has to follow the assignment: bound any earlier, the set would point into the temporary's
    // tables instead of those kept in routes.
    state_->routes[c].bind();  // the set points into the tables it holds
    state_->scanners[c] =
        std::make_unique<cascade::LibraryScanner>(&state_->ctx, &state_->routes[c], 3);
    if (!state_->scanners[c]->ok()) return;
  }
  state_->sampler = std::make_unique<cascade::WindowSampler>(&state_->ctx);
  ok_ = true;
}

// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// delete it.
CopyCounter::~CopyCounter() = default;

// Returns one bit per cascade, bit 0 for cascade 1. The cascades are asked separately, so a crop
// can reach several: 5 means cascades 1 and 3, and 0 means none.
unsigned CopyCounter::reaches(const Luma& crop, int x, int y, int size) {
  unsigned bits = 0;
  for (int c = 0; c < 3; ++c) {
    cascade::Sample s;
    if (cascade::routedSample(*state_->sampler, state_->scanners[c]->tree(), crop, nullptr, x, y,
                              size, &s)) {
      bits |= 1u << c;
    }
  }
  return bits;
}

void CopyCounter::add(const ImageRecord& r, size_t index, size_t k, const Luma& picture, bool found,
                      CopyReport* report) {
  // A counter that failed to set up, or a face number beyond the record, changes nothing in the
  // report.
  if (!ok_ || k >= r.faces.size()) return;
  report->copies = settings_.copies;
  const FaceLabel& f = r.faces[k];
  const int missed = found ? 0 : 1;
  CopyTally& t = report->groups[copyGroupOf(r, f)][missed];
  ++t.faces;
  cascade::FaceWindow fw;
  if (!cascade::faceWindow(f, &fw)) {
    // Such a face counts in its group but enters none of the tables by head tilt, as the return
    // comes before them.
    ++t.noWindow;
    return;
  }
  const cascade::FaceWindow trainers = fw;  // eye midpoint, eye line's angle
  fw = framedWindow(trainers, settings_);
  // The trainer's draws for this face (TrainCascade seeds each face so).
  cascade::Rng rng(settings_.seed * 1000003ull + index * 131ull + k);
  // Gathered over all copies so that a face counts once per cascade: nine copies reaching cascade
  // 1 add 9 to routed[0] but 1 to facesRouted[0].
  bool reached[3] = {false, false, false};
  // Pass 0 is the level copy without jitter, so 8 copies make nine passes. All passes share one
  // generator, so their order must stay as it is to keep a face's draws the same.
  for (int a = 0; a <= settings_.copies; ++a) {
    Luma crop;
    int x = 0, y = 0, size = 0;
    double tilt = 0;
    ++t.tried;
    if (!cascade::faceCrop(picture, fw, rng, settings_.augment, a > 0, &crop, &x, &y, &size,
                           &tilt)) {
      // A refused copy stays in tried but not in made, and the remaining copies are still
      // attempted.
      continue;
    }
    ++t.made;
    t.levelMade += a == 0;
    const unsigned bits = reaches(crop, x, y, size);
    t.routedAny += bits != 0;
    t.levelRouted += a == 0 && bits != 0;
    for (int c = 0; c < 3; ++c) {
      if ((bits >> c & 1u) == 0) continue;
      ++t.routed[c];
      reached[c] = true;
    }
  }
  for (int c = 0; c < 3; ++c) t.facesRouted[c] += reached[c];
  // The labelled window as the picture shows it: not levelled, nothing
  // refused (what lies beyond the picture is its edge repeated).
  AsIsTally& u = report->asIs[tiltBinOf(f)][missed];
  ++u.faces;
  // Starts from the eye midpoint in trainers, because framedWindow may have moved the point in fw
  // away from the eyes. With the midpoint at (50, 20), a side of 100 and a height of 0.31, left is
  // 0 and top is -11, so the window counts as beyond.
  const double left = trainers.cx - 0.5 * fw.size,
               top = trainers.cy - settings_.eyeHeight * fw.size;
  const bool beyond =
      left < 0 || top < 0 || left + fw.size > picture.width || top + fw.size > picture.height;
  u.outside += beyond;
  // As the picture shows it: not turned.
  cascade::FaceWindow unturned = trainers;
  // The angle is cleared before framing, so that the window shifts straight down the picture and
  // not along the tilted face.
  unturned.angle = 0;
  const cascade::FaceWindow asShown = framedWindow(unturned, settings_);
  cascade::Augment asIs;
  asIs.maxOutside = 1;
  // Gives the index of the lowest cascade reached, or 3 for none: bits of 6, cascades 2 and 3,
  // give 1. A crop that cannot be made also ends up as 3.
  auto firstReached = [&](const cascade::FaceWindow& w) {
    cascade::Rng unused(1);
    Luma crop;
    int x = 0, y = 0, size = 0;
    double tilt = 0;
    unsigned bits = 0;
    if (cascade::faceCrop(picture, w, unused, asIs, false, &crop, &x, &y, &size, &tilt)) {
      bits = reaches(crop, x, y, size);
    }
    return bits & 1u ? 0 : bits & 2u ? 1 : bits & 4u ? 2 : 3;
  };
  // fw still carries the face's angle, so its crop comes out with the eyes level, while asShown
  // has angle 0 and keeps the tilt.
  const int shown = firstReached(asShown), upright = firstReached(fw);
  ++u.first[shown];
  ++u.levelFirst[upright];
  // Adds one entry for each face not counted in outside, so these sum to faces - outside, the
  // total formatCopyReport prints for that table.
  if (!beyond) ++u.insideFirst[shown];
  if (yawOf(f).bin == kYaw0) {
    ++u.frontal;
    ++u.frontalFirst[shown];
    ++u.frontalLevelFirst[upright];
  }
}

// Clears the report first. If a picture cannot be read, it returns false with the counts of the
// pictures before it still in the report.
bool measureCopies(const std::vector<ImageRecord>& records, const std::string& dataDir,
                   const RecordFilter& keep, const qel_kst_tak_FaceFinderCascadeSet* set,
                   const BoxMapping& mapping, const CopySettings& settings, CopyReport* report,
                   std::string* error) {
  *report = CopyReport{};
  report->copies = settings.copies;
  CopyCounter counter(settings);
  if (!counter.ok()) return *error = "library heap or view tree failed", false;
  const DetectFn detect = finderDetector(set);
  // index runs over all records, skipped ones included, because add seeds the draws from it.
  // Counting only the kept records would give different copies.
  for (size_t index = 0; index < records.size(); ++index) {
    const ImageRecord& r = records[index];
    if (!keep(r) || r.negative || r.faces.empty()) continue;
    Luma picture;
    if (!cascade::loadLuma(dataDir + "/" + r.file, &picture, error)) return false;
    std::vector<Box> found;
    // The finder's boxes are brought to the label convention before matching, since the overlap
    // threshold compares them with label boxes.
    for (const Box& b : detect(picture)) found.push_back(mapping.toLabel(b));
    const std::vector<int> match = matchBoxes(labelBoxes(r), found, kMatchIou);
    for (size_t k = 0; k < r.faces.size(); ++k) {
      // match is read by face number and holds a negative entry for a face that no box matched.
      counter.add(r, index, k, picture, match[k] >= 0, report);
    }
  }
  return true;
}

// Rows go through a fixed buffer that snprintf would cut off, so longer columns need a look at its
// size. The later table headings are appended directly and do not pass through it.
std::string formatCopyReport(const CopyReport& report) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line,
                "| faces | found | count | no window | copies made of %d | reaching a cascade | "
                "cascade 1 / 2 / 3 | faces reaching cascade 1 / 2 / 3 | level copy made | "
                "level copy reaching a cascade |\n|---|---|---|---|---|---|---|---|---|---|\n",
                report.copies + 1);
  out += line;
  // Averages and shares are taken over all faces of the group, those without a window included: 45
  // copies made for 10 faces print as 4.50. An empty group prints zeros rather than dividing by
  // zero.
  auto per = [](int64_t v, int n) { return n > 0 ? double(v) / n : 0.0; };
  auto pct = [](int v, int n) { return n > 0 ? 100.0 * v / n : 0.0; };
  for (int g = 0; g < kCopyGroupCount; ++g) {
    for (int m = 0; m < 2; ++m) {
      const CopyTally& t = report.groups[g][m];
      std::snprintf(
          line, sizeof line,
          "| %s | %s | %d | %d | %.2f | %.2f | %.2f / %.2f / %.2f | %.1f / %.1f / %.1f "
          "%% | %.1f %% | %.1f %% |\n",
          copyGroupName(g), m == 0 ? "found" : "missed", t.faces, t.noWindow, per(t.made, t.faces),
          per(t.routedAny, t.faces), per(t.routed[0], t.faces), per(t.routed[1], t.faces),
          per(t.routed[2], t.faces), pct(t.facesRouted[0], t.faces), pct(t.facesRouted[1], t.faces),
          pct(t.facesRouted[2], t.faces), pct(t.levelMade, t.faces), pct(t.levelRouted, t.faces));
      out += line;
    }
  }
  out +=
      "\nthe labelled window as the picture shows it (not levelled), by head tilt: the first "
      "cascade the view tree hands it to\n| tilt | found | faces | beyond the picture | cascade 1 "
      "| cascade 2 | cascade 3 | none |\n|---|---|---|---|---|---|---|---|\n";
  for (int b = 0; b < kTiltBinCount; ++b) {
    for (int m = 0; m < 2; ++m) {
      const AsIsTally& u = report.asIs[b][m];
      // Empty combinations of tilt and outcome are left out here, whereas the first table prints
      // every group.
      if (u.faces == 0) continue;
      std::snprintf(line, sizeof line, "| %s | %s | %d | %d | %d | %d | %d | %d |\n",
                    tiltBinName(b), m == 0 ? "found" : "missed", u.faces, u.outside, u.first[0],
                    u.first[1], u.first[2], u.first[3]);
      out += line;
    }
  }
  out +=
      "\nthe same window turned upright (eyes level, unjittered, nothing refused), by head tilt: "
      "the first cascade the view tree hands it to\n| tilt | found | faces | cascade 1 | cascade 2 "
      "| cascade 3 | none |\n|---|---|---|---|---|---|---|\n";
  for (int b = 0; b < kTiltBinCount; ++b) {
    for (int m = 0; m < 2; ++m) {
      const AsIsTally& u = report.asIs[b][m];
      if (u.faces == 0) continue;
      std::snprintf(line, sizeof line, "| %s | %s | %d | %d | %d | %d | %d |\n", tiltBinName(b),
                    m == 0 ? "found" : "missed", u.faces, u.levelFirst[0], u.levelFirst[1],
                    u.levelFirst[2], u.levelFirst[3]);
      out += line;
    }
  }
  out +=
      "\nnear-frontal faces (yaw below 15 degrees), by head tilt: the first cascade the view tree "
      "hands the labelled window to, as shown / turned upright\n| tilt | found | faces | cascade 1 "
      "| cascade 2 | cascade 3 | none |\n|---|---|---|---|---|---|---|\n";
  for (int b = 0; b < kTiltBinCount; ++b) {
    for (int m = 0; m < 2; ++m) {
      const AsIsTally& u = report.asIs[b][m];
      // Tests the frontal count rather than faces, since a tilt bin can hold faces none of which
      // is near-frontal.
      if (u.frontal == 0) continue;
      std::snprintf(line, sizeof line, "| %s | %s | %d | %d / %d | %d / %d | %d / %d | %d / %d |\n",
                    tiltBinName(b), m == 0 ? "found" : "missed", u.frontal, u.frontalFirst[0],
                    u.frontalLevelFirst[0], u.frontalFirst[1], u.frontalLevelFirst[1],
                    u.frontalFirst[2], u.frontalLevelFirst[2], u.frontalFirst[3],
                    u.frontalLevelFirst[3]);
      out += line;
    }
  }
  out +=
      "\nthe labelled window as shown, faces whose window lies inside the picture, by head tilt: "
      "the first cascade the view tree hands it to\n| tilt | found | faces | cascade 1 | cascade 2 "
      "| cascade 3 | none |\n|---|---|---|---|---|---|---|\n";
  for (int b = 0; b < kTiltBinCount; ++b) {
    for (int m = 0; m < 2; ++m) {
      const AsIsTally& u = report.asIs[b][m];
      // Equal counts mean that no window lay inside the picture. This also covers an empty bin,
      // where both are 0.
      if (u.faces == u.outside) continue;
      std::snprintf(line, sizeof line, "| %s | %s | %d | %d | %d | %d | %d |\n", tiltBinName(b),
                    m == 0 ? "found" : "missed", u.faces - u.outside, u.insideFirst[0],
                    u.insideFirst[1], u.insideFirst[2], u.insideFirst[3]);
      out += line;
    }
  }
  return out;
}

}  // namespace qel::eval
