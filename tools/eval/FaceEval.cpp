// Face detection quality of the library's finder on the `val` split of the
// labelled face data, at the group-photo engine's settings: recall per yaw
// bin and per head tilt bin, false positives per image, and the time per
// 1920 x 1080 frame on one thread.  Trainer checkpoints can stand in for
// built-in cascades.
//
//   FaceEval [--data DIR] [--model1 FILE] [--model2 FILE] [--model3 FILE]
//            [--summary FILE] [--repeats N] [--fit] [--split NAME]
//            [--shifts N] [--turns LIST] [--why-missed] [--why-sheets PREFIX]
//            [--copy-coverage [--copies N] [--copy-outside F] [--copy-steps F]
//             [--copy-tilt DEG] [--copy-seed N] [--copy-eye-span K]
//             [--copy-eye-height V]] [--tree FILE]
//
// --shifts N also runs the split with every picture moved by 0..N pixels
// right and down against the scan grid (in a canvas N pixels larger, so
// that the scan's schedule stays the same) and prints the recall per shift
// and its spread: a detector that accepts too narrow a range of positions
// finds different faces at different shifts.
// --turns 0,10,20,30 also runs the split with every picture turned by each
// angle about its centre (labels turned with it) and prints the recall per
// angle: what a camera held askew, or a tilted head, costs.
// --why-missed also tells, for every missed face, what stops it: no scan
// window near it at all (size schedule, grid positions, the picture's
// border), or where its windows are rejected (sampling grid, variance gate,
// view tree, the stage of a cascade, neighbour confirmation, the tracker
// pool's merge); it prints the counts per cause and writes a contact sheet
// of missed faces per cause (PREFIX_<cause>.png).
// --copy-coverage also makes, for every face, the copies the cascade trainer
// would make with the given settings (its --augment, --max-outside,
// --jitter-steps at scan accuracy 3, --max-tilt and --seed) and counts, for
// found and missed faces apart, how many the trainer would refuse and which
// cascades the view tree hands the rest to; and which cascade it hands the
// face's labelled window to as the picture shows it, by head tilt.
// --copy-eye-span and --copy-eye-height frame every face's window otherwise
// (side = eye distance / K, eye line at V of the side below the top; the
// trainer's framing is 0.42 and 0.31): how the view tree would route faces
// framed so.
// --tree FILE also runs the finder with the view tree's threshold words of
// a checkpoint (tools/cascade/viewtree/*.thresholds) beside the built-in
// words, in the same run: recall, false positives, time and shifts of both.
// --split evaluates another split instead of `val` (`train`, to choose
// training settings without looking at `val`).
// --fit measures, on the `train` split, how the finder's boxes sit on the
// label boxes (from its detections, and from the window geometry the
// cascades are trained on) instead of evaluating.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cascade/ViewTreeCheckpoint.h"
#include "tools/common/Options.h"
#include "tools/eval/ContactSheet.h"
#include "tools/eval/CopyCoverage.h"
#include "tools/eval/FaceEvalCore.h"
#include "tools/eval/MissAnalysis.h"

namespace {

using namespace qel::eval;

struct Options {
  std::string data = "../shared/data/faces";  // from the checkout
  std::string models[3];
  std::string summary;
  int repeats = 5;
  int shifts = 0;
  std::vector<double> turns;
  bool fit = false;
  std::string split = "val";
  std::string sheet = "face_eval_errors.png";
  bool whyMissed = false;
  std::string whySheets = "face_eval_missed";
  bool copyCoverage = false;
  long copies = 8;
  double copyOutside = 0.15;
  double copySteps = 1.5;
  double copyTilt = 25;
  long copySeed = 1;
  double copyEyeSpan = 0.42;
  double copyEyeHeight = 0.31;
  std::string tree;
};

// Reads the command line into o; -1 to go on, else the exit status.
int parse(int argc, char** argv, Options* o) {
  long repeats = o->repeats, shifts = o->shifts;
  std::string turns;
  kestrilon_tools::Options options(
      "FaceEval", "[options]",
      "Runs the face finder on a split of the labelled face data and prints recall per\n"
      "yaw bin, false positives per picture and time per frame.");
  options.text("--data", &o->data, "DIR", "the labelled face data (default ../shared/data/faces)")
      .text("--tree", &o->tree, "FILE",
            "also run the finder with these view tree threshold words beside the built-in ones")
      .text("--model1", &o->models[0], "FILE", "a checkpoint in place of built-in cascade 1")
      .text("--model2", &o->models[1], "FILE", "a checkpoint in place of built-in cascade 2")
      .text("--model3", &o->models[2], "FILE", "a checkpoint in place of built-in cascade 3")
      .text("--split", &o->split, "NAME", "which split (default val)")
      .text("--summary", &o->summary, "FILE", "also write the figures as tab-separated values")
      .integer("--repeats", &repeats, "N", "timing repeats (default 5)")
      .integer("--shifts", &shifts, "N",
               "also measure recall with the pictures moved by 0..N pixels (0..64; default 0: "
               "not)")
      .text("--turns", &turns, "LIST",
            "also measure recall with the pictures turned by these degrees (comma-separated, "
            "-90..90)")
      .text("--sheet", &o->sheet, "FILE",
            "contact sheet of the missed faces (green boxes) and false positives (red), PNG "
            "(default face_eval_errors.png; empty: none)")
      .flag("--fit", &o->fit, "measure how the finder's squares sit on the label boxes")
      .flag("--why-missed", &o->whyMissed,
            "also count the missed faces by what stops them, and write a contact sheet per cause")
      .text("--why-sheets", &o->whySheets, "PREFIX",
            "file names of those sheets: PREFIX_<cause>.png (default face_eval_missed; empty: "
            "none)")
      .flag("--copy-coverage", &o->copyCoverage,
            "also count the trainer's copies of found and missed faces and the cascades they reach")
      .integer("--copies", &o->copies, "N", "with --copy-coverage: jittered copies per face (8)")
      .number("--copy-outside", &o->copyOutside, "F",
              "with --copy-coverage: the trainer's --max-outside (0.15)")
      .number("--copy-steps", &o->copySteps, "F",
              "with --copy-coverage: the trainer's --jitter-steps at accuracy 3 (1.5)")
      .number("--copy-tilt", &o->copyTilt, "DEG",
              "with --copy-coverage: the trainer's --max-tilt (25)")
      .integer("--copy-seed", &o->copySeed, "N", "with --copy-coverage: the trainer's --seed (1)")
      .number("--copy-eye-span", &o->copyEyeSpan, "K",
              "with --copy-coverage: window side = eye distance / K (0.42)")
      .number("--copy-eye-height", &o->copyEyeHeight, "V",
              "with --copy-coverage: eye line at V of the window's side below its top (0.31)");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  if (repeats < 1) {
    std::fprintf(stderr, "FaceEval: --repeats must be at least 1\n");
    return 2;
  }
  if (shifts < 0 || shifts > 64) {
    std::fprintf(stderr, "FaceEval: --shifts must be 0..64\n");
    return 2;
  }
  for (size_t at = 0; !turns.empty() && at <= turns.size();) {
    const size_t comma = std::min(turns.find(',', at), turns.size());
    const std::string item = turns.substr(at, comma - at);
    char* end = nullptr;
    const double d = std::strtod(item.c_str(), &end);
    if (item.empty() || end != item.c_str() + item.size() || !(d >= -90 && d <= 90)) {
      std::fprintf(stderr, "FaceEval: --turns takes angles -90..90 separated by commas\n");
      return 2;
    }
    o->turns.push_back(d);
    at = comma + 1;
  }
  CopySettings copy;
  if (o->copyCoverage && (o->copySeed < 0 ||
                          !trainerCopySettings(3, o->copySteps, o->copyOutside, o->copyTilt,
                                               int(o->copies), uint64_t(o->copySeed), &copy) ||
                          !setCopyFraming(o->copyEyeSpan, o->copyEyeHeight, &copy))) {
    std::fprintf(stderr,
                 "FaceEval: --copies is 0..1000, --copy-outside 0..1, --copy-steps in (0, 8], "
                 "--copy-tilt 0..90, --copy-seed not negative, --copy-eye-span 0.2..0.8 and "
                 "--copy-eye-height 0.05..0.6\n");
    return 2;
  }
  o->repeats = int(repeats);
  o->shifts = int(shifts);
  return -1;
}

bool loadCheckpoints(const Options& o, CascadeSetFromModels* set) {
  for (int c = 0; c < 3; ++c) {
    if (o.models[c].empty()) continue;
    qel::cascade::Model model;
    std::string error;
    if (!qel::cascade::loadModel(o.models[c], &model, &error)) {
      std::fprintf(stderr, "%s: %s\n", o.models[c].c_str(), error.c_str());
      return false;
    }
    if (model.cascade != c + 1) {
      std::fprintf(stderr, "%s holds cascade %d, not %d\n", o.models[c].c_str(), model.cascade,
                   c + 1);
      return false;
    }
    if (!set->replace(model, &error)) {
      std::fprintf(stderr, "%s: %s\n", o.models[c].c_str(), error.c_str());
      return false;
    }
    std::printf("cascade %d: checkpoint %s, %zu trained stages (then one accepting stage)\n", c + 1,
                o.models[c].c_str(), model.stages.size());
  }
  return true;
}

void printMapping(const char* what, const MappingFit& f) {
  std::printf("%s: %d faces, dx %+.4f dy %+.4f sw %.4f sh %.4f (label sides)\n", what, f.pairs,
              f.mapping.dx, f.mapping.dy, f.mapping.sw, f.mapping.sh);
}

int runFit(const std::vector<ImageRecord>& records, const Options& o,
           const qel_kst_tak_FaceFinderCascadeSet* set) {
  const RecordFilter train = [](const ImageRecord& r) { return r.split == "train"; };
  printMapping("training window geometry vs label boxes (train)",
               fitTrainingGeometry(records, train));
  int n = 0;
  // Every fourth positive train picture: enough faces for stable medians.
  const RecordFilter sample = [&n](const ImageRecord& r) {
    return r.split == "train" && !r.negative && n++ % 4 == 0;
  };
  std::vector<MappingFit> fits;
  std::string error;
  if (!fitMappings(records, o.data, sample, {Detector{"finder", finderDetector(set), {}}}, 0.3,
                   &fits, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  printMapping("finder detections vs label boxes (train, IoU >= 0.3 unmapped)", fits[0]);
  const BoxMapping m = finderMapping();
  std::printf("mapping in use: dx %+.4f dy %+.4f sw %.4f sh %.4f\n", m.dx, m.dy, m.sw, m.sh);
  return 0;
}

void printResult(const EvalResult& r) {
  std::printf("\nyaw bin      faces  found  recall  (binned by landmark proxy)\n");
  for (int b = 0; b < kYawBinCount; ++b) {
    const BinCount& c = r.bins[b];
    std::printf("%-10s  %6d %6d  %5.1f %%  (%d)\n", yawBinName(b), c.faces, c.found,
                100.0 * c.recall(), c.fromProxy);
  }
  std::printf("%-10s  %6d %6d  %5.1f %%  (%d)\n", "all", r.all.faces, r.all.found,
              100.0 * r.all.recall(), r.all.fromProxy);
  std::printf(
      "yaw: the pose teacher's yaw where it has one, else 120 degrees x |landmark proxy|\n");
  std::printf("\ntilt bin     faces  found  recall\n");
  for (int b = 0; b < kTiltBinCount; ++b) {
    const BinCount& c = r.tiltBins[b];
    std::printf("%-10s  %6d %6d  %5.1f %%\n", tiltBinName(b), c.faces, c.found, 100.0 * c.recall());
  }
  std::printf("tilt: degrees of the line between the eye centres of the teachers' points\n");
  std::printf("boxes found: %d\n", r.detections);
  std::printf(
      "false positives: %d on %d images = %.3f per image; %d on %d face-free images = "
      "%.3f per image\n",
      r.falsePositives, r.positiveImages + r.negativeImages, r.fpPerImage(),
      r.falsePositivesOnNegatives, r.negativeImages, r.fpPerNegativeImage());
  std::printf("time per 1920 x 1080 frame (one thread, median): %.1f ms\n", r.msPerFrame);
}

bool runWhyMissed(const std::vector<ImageRecord>& records, const Options& o,
                  const RecordFilter& split, const qel_kst_tak_FaceFinderCascadeSet* set,
                  const BoxMapping& m) {
  std::vector<ContactSheet> sheets(kCauseCount, ContactSheet(96, 12, 96));
  const MissSink collect = [&](const ImageRecord& r, const Luma& picture, size_t face,
                               const FaceDiagnosis& d) {
    PictureErrors e;
    e.record = &r;
    e.picture = &picture;
    e.missed.push_back(labelBox(r.faces[face]));
    sheets[size_t(d.cause)].add(e);
  };
  MissReport report;
  std::string error;
  if (!analyseMisses(records, o.data, split, set, m, &report, &error,
                     o.whySheets.empty() ? MissSink() : collect)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  std::printf(
      "\nwhat stops the missed faces (level frontal: yaw < 15 and tilt < 20 degrees; a face "
      "counts under the furthest step any of its windows reached)\n%s",
      formatMissReport(report).c_str());
  for (int c = 0; c < kCauseCount && !o.whySheets.empty(); ++c) {
    if (sheets[size_t(c)].missesSeen() == 0) continue;
    const std::string path = o.whySheets + "_" + missCauseKey(c) + ".png";
    if (!sheets[size_t(c)].writePng(path, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    std::printf("contact sheet %s: %d of %d faces\n", path.c_str(), sheets[size_t(c)].misses(),
                sheets[size_t(c)].missesSeen());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int status = parse(argc, argv, &o);
  if (status >= 0) return status;
  std::vector<ImageRecord> records;
  std::string error;
  if (!qel::cascade::loadAnnotations(o.data + "/annotations.jsonl", &records, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  CascadeSetFromModels models;
  if (!loadCheckpoints(o, &models)) return 1;
  const qel_kst_tak_FaceFinderCascadeSet* set = models.replacedAny() ? models.set() : nullptr;
  for (int c = 0; c < 3; ++c) {
    if (cascadeRejectsAll(*models.set(), c)) {
      std::printf("cascade %d holds an untrained stage: it rejects every window\n", c + 1);
    }
  }
  if (o.fit) return runFit(records, o, set);

  const BoxMapping m = finderMapping();
  std::printf("finder boxes mapped to the label convention: dx %+.4f dy %+.4f sw %.4f sh %.4f\n",
              m.dx, m.dy, m.sw, m.sh);
  std::vector<Detector> detectors{{"finder", finderDetector(set), m}};
  if (!o.tree.empty()) {
    qel::cascade::ViewTreeCheckpoint words;
    if (!qel::cascade::loadViewTreeCheckpoint(o.tree, &words, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    detectors.push_back({"finder, tree " + o.tree, finderDetector(set, &words.values), m});
  }
  std::vector<EvalResult> results;
  const RecordFilter split = [&](const ImageRecord& r) { return r.split == o.split; };
  ContactSheet sheet;
  const ErrorSink collect = [&](const PictureErrors& e) { sheet.add(e); };
  if (!evaluate(records, o.data, split, detectors, &results, &error,
                o.sheet.empty() ? ErrorSink() : collect)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Luma frame;
  if (!timingFrame(records, o.data, &frame, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (size_t d = 0; d < detectors.size(); ++d) {
    results[d].msPerFrame = timeDetection(detectors[d].detect, frame, o.repeats);
  }
  printResult(results[0]);
  if (!o.sheet.empty()) {
    if (!sheet.writePng(o.sheet, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("contact sheet %s: %d of %d missed faces, then %d of %d false positives\n",
                o.sheet.c_str(), sheet.misses(), sheet.missesSeen(), sheet.falsePositives(),
                sheet.falsePositivesSeen());
  }
  std::printf("\n%s\n%s", formatTable(results, false).c_str(), formatTiltTable(results).c_str());
  if (o.shifts > 0) {
    for (const Detector& d : detectors) {
      std::vector<EvalResult> perShift;
      if (!evaluateShifts(records, o.data, split, d, o.shifts, &perShift, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      std::printf(
          "\nrecall with the pictures moved by k pixels right and down (canvas %d pixels "
          "larger)\n%s",
          o.shifts, formatShiftTable(d.name, perShift).c_str());
    }
  }
  if (!o.turns.empty()) {
    std::vector<EvalResult> perTurn;
    if (!evaluateTurns(records, o.data, split, detectors[0], o.turns, &perTurn, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("\nrecall with the pictures turned about their centres\n%s%s",
                formatTurnTable("finder", o.turns, perTurn).c_str(),
                formatTiltTable(perTurn).c_str());
  }
  if (o.whyMissed && !runWhyMissed(records, o, split, models.set(), m)) return 1;
  if (o.copyCoverage) {
    CopySettings copy;
    trainerCopySettings(3, o.copySteps, o.copyOutside, o.copyTilt, int(o.copies),
                        uint64_t(o.copySeed), &copy);
    setCopyFraming(o.copyEyeSpan, o.copyEyeHeight, &copy);
    // Named only when it is not the trainer's, so that the usual line stays.
    char framing[96] = "";
    if (copy.eyeSpan != 0.42 || copy.eyeHeight != 0.31) {
      std::snprintf(framing, sizeof framing, ", window side = eye distance / %g, eyes at %g",
                    copy.eyeSpan, copy.eyeHeight);
    }
    CopyReport report;
    if (!measureCopies(records, o.data, split, set, m, copy, &report, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf(
        "\nthe trainer's copies of each face (max outside %g, %g half steps, tilt %g degrees, "
        "seed %ld%s), per face\n%s",
        o.copyOutside, o.copySteps, o.copyTilt, o.copySeed, framing,
        formatCopyReport(report).c_str());
  }
  if (!o.summary.empty() && !writeSummary(o.summary, results, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
