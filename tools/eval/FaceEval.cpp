// Face detection quality of the library's finder on the `val` split of the
// labelled face data, at the group-photo engine's settings: recall per yaw
// bin, false positives per image, and the time per 1920 x 1080 frame on one
// thread.  Trainer checkpoints can stand in for built-in cascades.
//
//   FaceEval [--data DIR] [--model1 FILE] [--model2 FILE] [--model3 FILE]
//            [--summary FILE] [--repeats N] [--fit] [--split NAME]
//
// --split evaluates another split instead of `val` (`train`, to choose
// training settings without looking at `val`).
// --fit measures, on the `train` split, how the finder's boxes sit on the
// label boxes (from its detections, and from the window geometry the
// cascades are trained on) instead of evaluating.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/eval/FaceEvalCore.h"

namespace {

using namespace qel::eval;

struct Options {
  std::string data = KESTRILON_FACE_DATA;
  std::string models[3];
  std::string summary;
  int repeats = 5;
  bool fit = false;
  std::string split = "val";
};

void usage() {
  std::fprintf(stderr,
               "usage: FaceEval [--data DIR] [--model1 FILE] [--model2 FILE] [--model3 FILE]\n"
               "                [--summary FILE] [--repeats N] [--fit] [--split NAME]\n");
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--fit") {
      o->fit = true;
    } else if (a == "--data" && hasValue) {
      o->data = argv[++i];
    } else if ((a == "--model1" || a == "--model2" || a == "--model3") && hasValue) {
      o->models[a.back() - '1'] = argv[++i];
    } else if (a == "--split" && hasValue) {
      o->split = argv[++i];
    } else if (a == "--summary" && hasValue) {
      o->summary = argv[++i];
    } else if (a == "--repeats" && hasValue) {
      o->repeats = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return o->repeats >= 1;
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
  std::printf("boxes found: %d\n", r.detections);
  std::printf(
      "false positives: %d on %d images = %.3f per image; %d on %d face-free images = "
      "%.3f per image\n",
      r.falsePositives, r.positiveImages + r.negativeImages, r.fpPerImage(),
      r.falsePositivesOnNegatives, r.negativeImages, r.fpPerNegativeImage());
  std::printf("time per 1920 x 1080 frame (one thread, median): %.1f ms\n", r.msPerFrame);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    usage();
    return 2;
  }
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
  const std::vector<Detector> detectors{{"finder", finderDetector(set), m}};
  std::vector<EvalResult> results;
  const RecordFilter split = [&](const ImageRecord& r) { return r.split == o.split; };
  if (!evaluate(records, o.data, split, detectors, &results, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Luma frame;
  if (!timingFrame(records, o.data, &frame, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  results[0].msPerFrame = timeDetection(detectors[0].detect, frame, o.repeats);
  printResult(results[0]);
  if (!o.summary.empty() && !writeSummary(o.summary, results, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
