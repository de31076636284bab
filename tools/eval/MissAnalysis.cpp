/*
 * Finds out why labelled faces go undetected and tallies the causes over a data set. analyseMisses
 * loads each picture the filter keeps and hands it to MissAnalyzer::analyse, which runs the finder
 * with afterStep as its callback. afterStep replays the windows near each label while the finder
 * still holds that step's integral image, and gathers the furthest result in one FaceState per
 * face. Once detection is over, analyse matches the found boxes to the labels and turns each state
 * into a cause. The finder session and the extra trees are shared between pictures, and
 * formatMissReport prints the sums.
 */
#include "tools/eval/MissAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "face/detect/FaceFinderCascadeData.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "tools/cascade/CascadeSamples.h"

namespace qel::eval {
namespace {

// How far one scan window got, in the order of the causes.
enum WindowStatus {
  // The values start at 0 and rise with progress: afterStep compares them with >, and a bestStatus
  // of -1 means that no scan window came near the face.
  kWindowScaleLimit,
  kWindowSamplingGrid,
  kWindowVariance,
  kWindowViewTree,
  kWindowCascade,
  kWindowNeighbours,
  kWindowConfirmed,
};

// kWindowConfirmed falls to the default. analyse asks for a cause here only after its test for a
// candidate has failed, so a confirmed window then means that the scan did not keep it.
int causeOf(int status) {
  switch (status) {
    case kWindowScaleLimit:
      return kCauseScaleLimit;
    case kWindowSamplingGrid:
      return kCauseSamplingGrid;
    case kWindowVariance:
      return kCauseVariance;
    case kWindowViewTree:
      return kCauseViewTree;
    case kWindowCascade:
      return kCauseCascade;
    case kWindowNeighbours:
      return kCauseNeighbours;
    default:
      return kCauseNotKept;
  }
}

// Cascade 1..3 that instance 4 v + r runs: view 0 the frontal cascade, views
// 1 and 2 the profile cascade (plain and mirrored), views 3 and 4 the third.
int cascadeOfInstance(int32_t instance) {
  // With four rotations per view, instance 11 is view 2 and so cascade 2, while instance 12 is
  // view 3 and so cascade 3.
  const int32_t view = instance / QEL_FACE_ROTATION_COUNT;
  return view == 0 ? 1 : view <= 2 ? 2 : 3;
}

// Moves the finder's boxes into the labels' frame, where their IoU with a label can be taken; the
// order is kept.
std::vector<Box> mapped(const std::vector<Box>& boxes, const BoxMapping& m) {
  std::vector<Box> out;
  for (const Box& b : boxes) out.push_back(m.toLabel(b));
  return out;
}

}  // namespace

const char* missCauseName(int cause) {
  // Indexed by MissCause, so the entries must follow the enum's order. An entry too few would
  // still compile and leave a null pointer at the end.
  static const char* const kNames[kCauseCount] = {
      "no window size near the face's",
      "no grid position near the face",
      "windows would reach beyond the picture (or scan tile)",
      "window more than twice the base at its sampling step",
      "samples run past the integral grid",
      "variance gate",
      "view tree hands it to no cascade",
      "a cascade stage rejects it",
      "neighbour confirmation",
      "confirmed but not kept as a candidate",
      "candidate dropped by the tracker pool's merge",
      "found box given to another face by the matching",
  };
  return cause >= 0 && cause < kCauseCount ? kNames[cause] : "?";
}

const char* missCauseKey(int cause) {
  static const char* const kKeys[kCauseCount] = {
      "no_size",   "no_position", "beyond_picture", "scale_limit", "sampling_grid", "variance",
      "view_tree", "cascade",     "neighbours",     "not_kept",    "merged",        "matched_other",
  };
  return cause >= 0 && cause < kCauseCount ? kKeys[cause] : "unknown";
}

const char* missGroupName(int group) {
  static const char* const kNames[kGroupCount] = {"all",
                                                  "GENKI crops",
                                                  "GENKI, a teacher found it",
                                                  "GENKI, unverified",
                                                  "other pictures",
                                                  "level frontal",
                                                  "level frontal GENKI",
                                                  "level frontal other"};
  return group >= 0 && group < kGroupCount ? kNames[group] : "?";
}

// Sets one bit per group. A level frontal GENKI crop whose source is "crop_unverified" gets bits
// 0, 1, 3, 5 and 6, which is 107.
unsigned missGroupsOf(const ImageRecord& r, const FaceLabel& f) {
  const bool genki = r.file.find("/genki4k/") != std::string::npos;
  const double tilt = tiltDegrees(f);
  // Level means the first yaw bin and a tilt from 0 up to, but not including, 20 degrees; a
  // negative tilt does not count.
  const bool level = yawOf(f).bin == kYaw0 && tilt >= 0 && tilt < 20;
  unsigned g = 1u << kGroupAll;
  g |= 1u << (genki ? kGroupGenki : kGroupOther);
  if (genki) g |= 1u << (f.src == "crop_unverified" ? kGroupGenkiUnverified : kGroupGenkiSeen);
  if (level) g |= (1u << kGroupLevel) | (1u << (genki ? kGroupLevelGenki : kGroupLevelOther));
  return g;
}

// The trees the analysis asks besides the finder's own: per cascade one
// that accepts every window the view tree hands to that cascade (so that the
// first instance of that cascade on a window's path is known), and one bound
// to the finder's cascades with nothing compiled, whose instances can be cut
// to their first k stages.
struct MissAnalyzer::Trees {
  // Declared first and therefore destroyed last: the trees are constructed on this context's heap
  // and are cleared in ~Trees while it still exists.
  cascade::LibraryContext ctx{48u << 20};
  cascade::CascadeSetHolder routeSets[3];
  qel_kst_tak_FaceFinderCascadeTreeSC route[3]{};
  qel_kst_tak_FaceFinderCascadeTreeSC depth{};
  bool ok = false;

  explicit Trees(const qel_kst_tak_FaceFinderCascadeSet* set) {
    if (!ctx.ok()) return;
    ok = true;
    for (int c = 0; c < 3; ++c) {
      cascade::Model m;
      m.cascade = c + 1;
      // The sets are members, not locals, so that the address handed to bindTree stays valid for
      // as long as the trees do. Binding has to come after this assignment and before that call.
      routeSets[c] = cascade::partialSet(m);
      routeSets[c].bind();  // the copy's tables live here now
      ok = ok && bindTree(&route[c], &routeSets[c].set);
    }
    // A fast length of 0 leaves nothing compiled in this tree, which stagesPassed relies on when
    // it changes an instance's stageCount.
    ok = ok && bindTree(&depth, set) &&
         qel_kst_tak_FaceFinderCascadeTreeSC_setFastMaxLength(&depth, 0) == QEL_OK;
  }
  ~Trees() {
    for (auto& t : route) qel_kst_tak_FaceFinderCascadeTreeSC_clear(&t);
    qel_kst_tak_FaceFinderCascadeTreeSC_clear(&depth);
  }
  // The steps depend on one another, so the first failure ends the chain. The route trees and the
  // depth tree are set up alike because an instance number found with a route tree later indexes
  // the instances of depth.
  bool bindTree(qel_kst_tak_FaceFinderCascadeTreeSC* t, const qel_kst_tak_FaceFinderCascadeSet* s) {
    return qel_kst_tak_construct_FaceFinderCascadeTreeSC(t, ctx.heap()) == QEL_OK &&
           qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(t, s) == QEL_OK &&
           qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(t, 3) == QEL_OK;
  }
  // Has to run again for each step before the trees are asked anything, since the scale rows and
  // the inclination mask are taken from the finder as it stands. The result codes are OR-ed so
  // that a later success cannot hide an earlier failure.
  bool prepare(const qel_kst_tak_FaceFinder& finder) {
    const int32_t* const* rows = finder.classifier.scaleTable.rows;
    const int32_t* inv15 = finder.tables.invTable15;
    const int32_t mask = finder.inclinationType;
    QelResult code = qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(&depth, rows, inv15, 1, mask);
    for (auto& t : route)
      code |= qel_kst_tak_FaceFinderCascadeTreeSC_evalStart(&t, rows, inv15, 1, mask);
    return !qelFailed(code);
  }
  // Stages of instance i's cascade the window passes.
  int stagesPassed(int32_t i, const uint32_t* window, int32_t f, const int32_t* inv15) {
    qel_kst_tak_FaceFinderCascadeData& c = depth.instances[i];
    const int32_t full = c.stageCount;
    int32_t lo = 0, hi = full;
    // Binary search for the largest number of leading stages that still passes; it holds because a
    // window passing k stages also passes any fewer. With 10 stages and 6 passed, mid runs 5
    // (pass), 8 (fail), 6 (pass), 7 (fail), and lo ends at 6, which is also the zero-based index
    // of the rejecting stage. Rounding mid up keeps the loop moving when hi is lo + 1 and means
    // that zero stages are never evaluated.
    while (lo < hi) {
      const int32_t mid = (lo + hi + 1) / 2;
      c.stageCount = mid;
      const bool pass = qel_kst_tak_FaceFinderCascadeData_eval(&c, window, f,
                                                               depth.instanceTables[i], inv15) != 0;
      if (pass) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // The instance is shared by all windows, so the cut must be undone; afterStep also reads
    // stageCount right after this call as the cascade's total.
    c.stageCount = full;
    return lo;
  }
};

// What is known of one labelled face, gathered over all steps of one detect call. cascade, stage,
// stageCount and depth describe the same window and are written together.
struct MissAnalyzer::FaceState {
  Box label;
  double bestSizeIou = 0;     // concentric window of a schedule size
  double bestLatticeIou = 0;  // any position of a step's lattice, in the scan or not
  bool beyond = false;        // a lattice window of IoU >= 0.4 outside the scan
  bool candidate = false;     // a scan candidate of IoU >= 0.4
  int bestStatus = -1;
  int cascade = 0, stage = 0, stageCount = 0;
  double depth = -1;  // stage / stageCount of the furthest cascade rejection
  int windows = 0, accepted = 0;
  int routed[5] = {};
  double bestIou = 0;
};

MissAnalyzer::MissAnalyzer(const qel_kst_tak_FaceFinderCascadeSet* set)
    : set_(set), trees_(std::make_unique<Trees>(set)) {
  // When this is false, analyse returns default diagnoses without running the finder, so callers
  // should check ok() first.
  ok_ = set_ != nullptr && trees_->ok;
}

MissAnalyzer::~MissAnalyzer() = default;

// Runs inside detect, once per reported step. For each label it skips sizes that cannot match,
// walks the window positions around the face, works out how far each scanned one got, and keeps
// the furthest.
void MissAnalyzer::afterStep(qel_kst_tak_FaceFinder& finder, int32_t step,
                             const ImageRecord& record, const BoxMapping& mapping,
                             std::vector<FaceState>* faces) {
  if (step < 0 || step >= finder.stepCount) return;
  const int32_t size = finder.scheduleSizes[step];
  const int32_t scanStep = finder.scheduleSteps[step];
  const RectInt32 rect = finder.scheduleRects[step];
  const qel_kst_tak_FaceFinderImage32& t = finder.integralImage;
  const int32_t s = t.step;
  if (size < 1 || scanStep < 1 || s < 1) return;
  // The window's side in samples relative to the base window, with 15 fraction bits: 32768 is the
  // base size and 65536 exactly twice it, which is still allowed. The 64-bit shift matters because
  // a size of 65536 would already overflow 32 bits.
  const int64_t scale = ((int64_t{size} << 15) / s) / cascade::kWindow;
  const bool overLimit = scale > 65536;
  // Stays false above the limit and also when evalStart fails; the windows of such a step are
  // filed under kWindowScaleLimit.
  const bool prepared = !overLimit && trees_->prepare(finder);
  const int32_t g = size / s;
  // The samples a window reads may reach further than its nominal side, so the larger of the two
  // decides whether it fits the grid.
  const int32_t extent = overLimit ? g : std::max(g, cascade::readExtent(int32_t(scale)));
  // An integral image has one more column and row than there are samples, so a stride of 81 covers
  // 80 samples. That is why inside accepts a window that ends exactly on gridWidth.
  const int32_t gridWidth = t.gridStride - 1, gridHeight = t.gridRows - 1;
  const int32_t* inv15 = finder.tables.invTable15;
  auto inside = [&](int64_t gx, int64_t gy) {
    return gx >= 0 && gy >= 0 && gx + extent <= gridWidth && gy + extent <= gridHeight;
  };
  // Asks the finder's own tree and does no bounds check, so inside must hold for the position
  // first. The result is 0 for a rejected window; other values are compared to see whether
  // neighbours agree.
  auto treeAt = [&](int64_t gx, int64_t gy, int32_t f) {
    return qel_kst_tak_FaceFinderCascadeTreeSC_eval(&finder.cascadeTree,
                                                    t.sum + gy * t.gridStride + gx, f,
                                                    finder.classifier.scaleTable.rows, inv15);
  };
  // Which cascades the view tree hands a window to (one instance of each at
  // most: the first on its path), counted per face.
  auto routeCount = [&](int64_t gx, int64_t gy, int32_t f, FaceState* face) {
    const uint32_t* window = t.sum + gy * t.gridStride + gx;
    ++face->routed[0];
    bool any = false;
    for (int c = 0; c < 3; ++c) {
      if (qel::faceTreeAcceptingInstance(&trees_->route[c], window, f, inv15) >= 0) {
        ++face->routed[c + 1];
        any = true;
      }
    }
    // One window can count for several cascades, so entries 1 to 4 may add up to more than entry
    // 0.
    if (!any) ++face->routed[4];
  };
  for (FaceState& face : *faces) {
    const double side = size / mapping.sw;
    const double L = face.label.width();
    // For square boxes the concentric placement gives the largest IoU, which is the squared ratio
    // of the sides. A side of 40 against 60 gives 0.44 and goes on; 40 against 64 gives 0.39, so
    // no position of this size can match and the face is skipped.
    const double ratio = std::min(side, L) / std::max(side, L);
    face.bestSizeIou = std::max(face.bestSizeIou, ratio * ratio);
    if (ratio * ratio < kMatchIou) continue;
    // Lattice positions x = left + i step around the face, in the scan or not.
    const int64_t i0 = int64_t(std::floor((face.label.left - size - rect.left) / scanStep)) - 1;
    // The range deliberately runs past the scan on both sides, with one spare position each way.
    // For a face from 100 to 160, size 40, step 8 and a scan starting at 0, i goes from 6 to 21,
    // which is x from 48 to 168.
    const int64_t i1 = int64_t(std::ceil((face.label.right - rect.left) / scanStep)) + 1;
    const int64_t j0 = int64_t(std::floor((face.label.top - size - rect.top) / scanStep)) - 1;
    const int64_t j1 = int64_t(std::ceil((face.label.bottom - rect.top) / scanStep)) + 1;
    for (int64_t j = j0; j <= j1; ++j) {
      for (int64_t i = i0; i <= i1; ++i) {
        const int64_t x = rect.left + i * scanStep, y = rect.top + j * scanStep;
        const Box w =
            mapping.toLabel(Box{double(x), double(y), double(x + size), double(y + size)});
        const double o = iou(face.label, w);
        face.bestLatticeIou = std::max(face.bestLatticeIou, o);
        if (o < kMatchIou) continue;
        // The upper bounds are strict: with a right edge of 320 and a size of 40, x = 279 is
        // scanned and x = 280 is not.
        const bool scanned =
            i >= 0 && j >= 0 && x < int64_t{rect.right} - size && y < int64_t{rect.bottom} - size;
        if (!scanned) {
          face.beyond = true;
          continue;
        }
        ++face.windows;
        face.bestIou = std::max(face.bestIou, o);
        int status = kWindowScaleLimit;
        int cascadeHit = 0, stageHit = 0, stagesOf = 0;
        double depth = -1;
        const int64_t gx = (x - t.originX) / s, gy = (y - t.originY) / s;
        int32_t f = 0;
        // f stays 0 for a window the variance gate skips.
        int32_t r = 0;
        // The order of the tests is a guard: windowFactor may read the sums only when the window
        // fits the grid, and treeAt needs the factor it writes.
        if (prepared && inside(gx, gy) &&
            cascade::windowFactor(t, gy * t.gridStride + gx, g, finder.tables, &f)) {
          r = treeAt(gx, gy, f);
        }
        // Follows the same order as the guards above, so the first one that failed names the
        // status.
        if (!prepared) {
          status = kWindowScaleLimit;
        } else if (!inside(gx, gy)) {
          status = kWindowSamplingGrid;
        } else if (f == 0) {
          status = kWindowVariance;
        } else {
          routeCount(gx, gy, f, &face);
          if (r != 0) {
            ++face.accepted;
            int agree = 0;
            // Counts the eight positions one sample away that yield the same tree result as the
            // centre, using the centre's factor, and stops once enough agree. Neighbours outside
            // the grid do not count as agreeing. A searchAroundCount of 0 skips the loops and
            // confirms the window at once.
            for (int dy = -1; dy <= 1 && agree < finder.classifier.searchAroundCount; ++dy) {
              for (int dx = -1; dx <= 1 && agree < finder.classifier.searchAroundCount; ++dx) {
                if ((dx == 0 && dy == 0) || !inside(gx + dx, gy + dy)) continue;
                if (treeAt(gx + dx, gy + dy, f) == r) ++agree;
              }
            }
            status =
                agree >= finder.classifier.searchAroundCount ? kWindowConfirmed : kWindowNeighbours;
          } else {
            // Stands if no route tree takes the window; one usable instance below is enough to
            // raise it to kWindowCascade.
            status = kWindowViewTree;
            const uint32_t* window = t.sum + gy * t.gridStride + gx;
            for (int c = 0; c < 3; ++c) {
              const int32_t instance =
                  qel::faceTreeAcceptingInstance(&trees_->route[c], window, f, inv15);
              if (instance < 0 || cascadeOfInstance(instance) != c + 1) continue;
              const int passed = trees_->stagesPassed(instance, window, f, inv15);
              const int count = trees_->depth.instances[instance].stageCount;
              // Cascades can differ in length, so progress is compared as a share: 6 of 10 stages
              // beats 9 of 20. depth starts at -1, so a window rejected by the very first stage is
              // recorded too.
              const double d = count > 0 ? double(passed) / count : 0;
              status = kWindowCascade;
              if (d > depth) {
                depth = d;
                cascadeHit = c + 1;
                stageHit = passed;
                stagesOf = count;
              }
            }
          }
        }
        // A further status wins outright; between two cascade rejections the deeper one wins, and
        // on a tie the earlier window stays.
        if (status > face.bestStatus ||
            (status == kWindowCascade && face.bestStatus == status && depth > face.depth)) {
          face.bestStatus = status;
          if (status == kWindowCascade) {
            face.depth = depth;
            face.cascade = cascadeHit;
            face.stage = stageHit;
            face.stageCount = stagesOf;
          }
        }
      }
    }
    // The flag is never reset during a picture, so a candidate seen after one step still counts if
    // it is missing from the final boxes.
    for (int32_t k = 0; k < finder.classifier.candidateCount; ++k) {
      const qel_kst_tak_FaceFinderFace& c = finder.classifier.candidates[k];
      if (iou(face.label, mapping.toLabel(foundBox(c))) >= kMatchIou) face.candidate = true;
    }
  }
  (void)record;
}

std::vector<FaceDiagnosis> MissAnalyzer::analyse(const ImageRecord& record, const Luma& picture,
                                                 const BoxMapping& mapping) {
  std::vector<FaceDiagnosis> out(record.faces.size());
  if (!ok_) return out;
  if (session_ == nullptr || width_ != picture.width || height_ != picture.height) {
    // Dropping the old session first avoids holding two at once, as a plain assignment would build
    // the new one before releasing the old.
    session_.reset();
    session_ = std::make_unique<FinderSession>(picture.width, picture.height, set_);
    width_ = picture.width;
    height_ = picture.height;
  }
  std::vector<FaceState> faces(record.faces.size());
  // The labels must be in place before detect starts, because afterStep reads them from within
  // that call.
  for (size_t i = 0; i < faces.size(); ++i) faces[i].label = labelBox(record.faces[i]);
  const std::vector<Box> found =
      mapped(session_->detect(picture,
                              [&](qel_kst_tak_FaceFinder& finder, int32_t step) {
                                afterStep(finder, step, record, mapping, &faces);
                              }),
             mapping);
  const std::vector<int> match = matchBoxes(labelBoxes(record), found, kMatchIou);
  for (size_t i = 0; i < faces.size(); ++i) {
    const FaceState& s = faces[i];
    FaceDiagnosis& d = out[i];
    d.found = match[i] >= 0;
    d.windows = s.windows;
    d.accepted = s.accepted;
    d.bestIou = s.bestIou;
    std::copy(std::begin(s.routed), std::end(s.routed), std::begin(d.routed));
    d.cascade = s.cascade;
    d.stage = s.stage;
    d.stageCount = s.stageCount;
    bool overlapped = false;
    for (const Box& b : found) overlapped = overlapped || iou(s.label, b) >= kMatchIou;
    // Tested from the last stage of detection back to the first, so the furthest point reached
    // names the cause. A found face gets a cause here as well, which callers ignore by looking at
    // found first.
    if (overlapped) {
      d.cause = kCauseMatchedOther;
    } else if (s.candidate) {
      d.cause = kCauseMerged;
    } else if (s.bestStatus >= 0) {
      d.cause = causeOf(s.bestStatus);
    } else if (s.bestSizeIou < kMatchIou) {
      // No step passed the size test in afterStep, so no position was ever looked at.
      d.cause = kCauseNoSize;
    } else if (s.beyond) {
      d.cause = kCauseBeyondPicture;
    } else {
      d.cause = kCauseNoPosition;
    }
  }
  return out;
}

bool analyseMisses(const std::vector<ImageRecord>& records, const std::string& dataDir,
                   const RecordFilter& keep, const qel_kst_tak_FaceFinderCascadeSet* set,
                   const BoxMapping& mapping, MissReport* report, std::string* error,
                   const MissSink& sink) {
  MissAnalyzer analyzer(set);
  // The report is left untouched on this path. error is written without a null check, so the
  // caller must supply it.
  if (!analyzer.ok()) return *error = "the analysis trees could not be built", false;
  *report = MissReport{};
  for (auto& v : report->stageRejects) v.assign(64, 0);
  for (const ImageRecord& r : records) {
    // keep is asked before the test for faces, so a filter that counts its calls sees each record
    // once, in order.
    if (!keep(r) || r.faces.empty()) continue;
    Luma picture;
    // One unreadable picture ends the whole run, and the report then holds the counts gathered up
    // to there.
    if (!cascade::loadLuma(dataDir + "/" + r.file, &picture, error)) return false;
    const std::vector<FaceDiagnosis> d = analyzer.analyse(r, picture, mapping);
    for (size_t i = 0; i < d.size(); ++i) {
      const unsigned groups = missGroupsOf(r, r.faces[i]);
      for (int g = 0; g < kGroupCount; ++g) {
        if ((groups >> g & 1) == 0) continue;
        ++report->faces[g];
        if (d[i].found) {
          ++report->found[g];
        } else {
          ++report->missed[d[i].cause][g];
        }
      }
      // Row 0 takes all faces and row 1 the level frontal ones again; the second index is 0 for
      // found and 1 for missed.
      for (int level = 0; level < 2; ++level) {
        if (level == 1 && (groups >> kGroupLevel & 1) == 0) continue;
        for (int k = 0; k < 5; ++k) report->routed[level][d[i].found ? 0 : 1][k] += d[i].routed[k];
      }
      if (d[i].found) {
        report->windowsOfFound += d[i].windows;
        report->acceptedOfFound += d[i].accepted;
        report->bestIouOfFound += d[i].bestIou;
        continue;
      }
      report->windowsOfMissed += d[i].windows;
      report->acceptedOfMissed += d[i].accepted;
      report->bestIouOfMissed += d[i].bestIou;
      // The table has 64 stages per cascade. A rejection at a later stage is left out here but is
      // still counted under its cause above.
      if (d[i].cause == kCauseCascade && d[i].cascade >= 1 && d[i].cascade <= 3 &&
          d[i].stage >= 0 && d[i].stage < 64) {
        ++report->stageRejects[d[i].cascade - 1][size_t(d[i].stage)];
      }
      if (sink) sink(r, picture, i, d[i]);
    }
  }
  return true;
}

std::string formatMissReport(const MissReport& r) {
  std::ostringstream out;
  // snprintf cuts a line at 95 characters, so a longer format needs a larger buffer.
  char buf[96];
  out << "| cause of the miss |";
  for (int g = 0; g < kGroupCount; ++g) out << ' ' << missGroupName(g) << " |";
  out << "\n|---|";
  for (int g = 0; g < kGroupCount; ++g) out << "---|";
  out << "\n| faces |";
  for (int g = 0; g < kGroupCount; ++g) out << ' ' << r.faces[g] << " |";
  out << "\n| found |";
  for (int g = 0; g < kGroupCount; ++g) out << ' ' << r.found[g] << " |";
  out << "\n| missed |";
  // Each face is counted either as found or under one cause, so this equals the sum of the cause
  // rows below it in the same column.
  for (int g = 0; g < kGroupCount; ++g) out << ' ' << r.faces[g] - r.found[g] << " |";
  out << '\n';
  for (int c = 0; c < kCauseCount; ++c) {
    out << "| " << missCauseName(c) << " |";
    for (int g = 0; g < kGroupCount; ++g) out << ' ' << r.missed[c][g] << " |";
    out << '\n';
  }
  out << "\nmissed faces rejected by a cascade, by the stage that rejects their furthest window:\n";
  for (int c = 0; c < 3; ++c) {
    int total = 0;
    for (int v : r.stageRejects[c]) total += v;
    if (total == 0) continue;
    out << "cascade " << c + 1 << " (" << total << "):";
    for (size_t k = 0; k < r.stageRejects[c].size(); ++k) {
      if (r.stageRejects[c][k] == 0) continue;
      std::snprintf(buf, sizeof buf, " stage %zu: %d,", k, r.stageRejects[c][k]);
      out << buf;
    }
    out << '\n';
  }
  const int found = r.found[kGroupAll], missed = r.faces[kGroupAll] - found;
  std::snprintf(buf, sizeof buf,
                "scan windows of IoU >= 0.4 per face: found %.1f (%.1f accepted by the tree), ",
                found > 0 ? double(r.windowsOfFound) / found : 0.0,
                found > 0 ? double(r.acceptedOfFound) / found : 0.0);
  out << buf;
  std::snprintf(buf, sizeof buf, "missed %.1f (%.1f accepted)\n",
                missed > 0 ? double(r.windowsOfMissed) / missed : 0.0,
                missed > 0 ? double(r.acceptedOfMissed) / missed : 0.0);
  out << buf;
  out << "\nscan windows of IoU >= 0.4 past the variance gate, by the cascades the view tree hands "
         "them to (a window may reach two):\n| faces | windows | cascade 1 | cascade 2 | "
         "cascade 3 | none |\n|---|---|---|---|---|---|\n";
  for (int level = 0; level < 2; ++level) {
    for (int m = 0; m < 2; ++m) {
      const long* v = r.routed[level][m];
      // Without windows the divisor becomes 1 and the shares print as 0.0. With 200 windows, 150
      // to cascade 1 and 100 to cascade 2 print as 75.0 % and 50.0 %.
      const double n = v[0] > 0 ? double(v[0]) : 1.0;
      std::snprintf(buf, sizeof buf, "| %s%s | %ld | %.1f %% | %.1f %% | %.1f %% | %.1f %% |\n",
                    level == 0 ? "" : "level frontal, ", m == 0 ? "found" : "missed", v[0],
                    100.0 * v[1] / n, 100.0 * v[2] / n, 100.0 * v[3] / n, 100.0 * v[4] / n);
      out << buf;
    }
  }
  // These are means of each face's largest IoU; a face that no scan window reached adds 0 and
  // pulls its mean down.
  std::snprintf(buf, sizeof buf, "largest IoU of a scan window: found faces %.3f, missed %.3f\n",
                found > 0 ? r.bestIouOfFound / found : 0.0,
                missed > 0 ? r.bestIouOfMissed / missed : 0.0);
  out << buf;
  return out.str();
}

}  // namespace qel::eval
