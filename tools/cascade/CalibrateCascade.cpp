// Lowers the stage thresholds of a trained cascade so that the windows the
// finder's scan really evaluates around a face pass.  Training passes the
// required share of augmented face windows at every stage, but the scan
// sees a face only at its grid positions and window sizes, and the
// neighbour gate asks the grid positions around a window to accept too.
// This step collects, for every usable training face, the windows at one
// grid step around its window and at sizes a little above and below, keeps
// those the view tree routes to the cascade, and lowers each stage's
// threshold (never raises it) until the stage passes the requested share of
// the windows that reach it.
//
//   CalibrateCascade --data DIR --checkpoint FILE [--checkpoint FILE...]
//                    [--stage-recall R | --search-budget B [--recalls LIST]]
//                    [--threads N]
//
// With --search-budget the stage recall is not given but chosen on the
// training split: every named checkpoint (as trained, one per cascade) is
// calibrated at each recall of the list, the finder runs at the engine's
// settings with those cascades (the others built in) over the face-free
// training pictures, and the largest recall whose false positives per
// face-free picture stay within the budget is kept.  A second pass then
// raises the recall of one cascade at a time while the budget still holds.
// The pictures of the other split are never read.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/cascade/CascadeBoost.h"
#include "tools/cascade/CascadeCalibration.h"
#include "tools/cascade/CascadeMiner.h"
#include "tools/cascade/CascadeModel.h"
#include "tools/cascade/CascadeSamples.h"
#include "tools/cascade/FaceData.h"
#include "tools/common/Options.h"
#include "tools/eval/FaceEvalCore.h"

namespace qel::cascade {
namespace {

struct Options {
  std::string data;
  std::vector<std::string> checkpoints;
  double stageRecall = 0.998;
  double searchBudget = -1;  // below 0: no search
  std::vector<double> recalls{0.998, 0.999, 0.9993, 0.9995, 0.9997, 0.9998, 0.9999, 0.99995};
  int threads = 4;
  double eyeSpan = kEyeSpan;  // the framing the cascades were trained with
};

// Reads the command line into o; -1 to go on, else the exit status.
int parse(int argc, char** argv, Options* o) {
  long threads = o->threads;
  std::string recalls;
  kestrilon_tools::Options options(
      "CalibrateCascade", "--data DIR --checkpoint FILE [options]",
      "Sets the stage thresholds of trained cascades from the scan's windows around the\n"
      "training faces, and writes the checkpoints back.");
  options.text("--data", &o->data, "DIR", "the labelled face data (annotations.jsonl, images)")
      .texts("--checkpoint", &o->checkpoints, "FILE",
             "a trained model, rewritten in place (one per cascade; repeatable)")
      .number("--stage-recall", &o->stageRecall, "R", "share of face windows each stage keeps")
      .number("--search-budget", &o->searchBudget, "B",
              "choose the stage recall instead: the largest that keeps the finder's false "
              "positives per face-free training picture at most B")
      .text("--recalls", &recalls, "LIST",
            "stage recalls the search tries, ascending, comma-separated (default "
            "0.998,0.999,0.9993,0.9995,0.9997,0.9998,0.9999,0.99995)")
      .integer("--threads", &threads, "N", "worker threads")
      .number("--eye-span", &o->eyeSpan, "K",
              "the training windows' framing, as TrainCascade's --eye-span (default 0.42)");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  o->threads = int(threads);
  if (o->data.empty() || o->checkpoints.empty() || o->threads < 1 || !(o->stageRecall > 0) ||
      !(o->stageRecall < 1)) {
    std::fprintf(stderr,
                 "CalibrateCascade: --data and --checkpoint are needed, --threads is positive and "
                 "--stage-recall between 0 and 1 (see --help)\n");
    return 2;
  }
  if (!(o->eyeSpan >= 0.3 && o->eyeSpan <= 0.6)) {
    std::fprintf(stderr, "CalibrateCascade: --eye-span is 0.3..0.6\n");
    return 2;
  }
  if (!recalls.empty() && !parseRecalls(recalls, &o->recalls)) {
    std::fprintf(stderr,
                 "CalibrateCascade: --recalls takes ascending values between 0 and 1 separated "
                 "by commas\n");
    return 2;
  }
  return -1;
}

// Score of a sample at the end of every stage, no stage stopping it.
std::vector<int32_t> stageScores(const std::vector<Stage>& stages, int compiledCount,
                                 const Sample& s, const int32_t* inv15) {
  std::vector<int32_t> out(stages.size());
  walkStages(stages, compiledCount, s, inv15, [&](size_t k, int32_t v) {
    out[k] = v;
    return true;
  });
  return out;
}

// Windows one grid step around the face's window and at sizes 6 % above
// and below it, as the tree routes them to the cascade's instances.
void neighbourhood(const Luma& img, const Luma& flipped, const FaceWindow& fw,
                   WindowSampler& sampler, qel_kst_tak_FaceFinderCascadeTreeSC* tree,
                   std::vector<Sample>* out) {
  for (double scale : {0.94, 1.0, 1.06}) {
    const int size = static_cast<int>(std::lround(fw.size * scale));
    const int step = shrinkFor(size);
    const int x0 = static_cast<int>(std::lround(fw.cx - 0.5 * size));
    const int y0 = static_cast<int>(std::lround(fw.cy - 0.31 * size));
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int x = x0 + dx * step, y = y0 + dy * step;
        Sample s;
        if (routedSample(sampler, tree, img, &flipped, x, y, size, &s)) out->push_back(s);
      }
    }
  }
}

// The stage scores of the scan's windows around every usable training face
// that the tree routes to the model's cascade.
std::vector<std::vector<int32_t>> collectScores(const std::vector<ImageRecord>& records,
                                                const std::string& data, const Model& model,
                                                int threads, double eyeSpan) {
  const Layout layout = builtInLayout(model.cascade);
  const int compiled = compiledStages(layout.weakPerBlock, layout.stageCount);
  std::vector<size_t> faces;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].split == "train" && !records[i].negative) faces.push_back(i);
  }
  Model routeModel;
  routeModel.cascade = model.cascade;
  const CascadeSetHolder route = partialSet(routeModel);
  std::vector<std::unique_ptr<LibraryContext>> ctx;
  for (int t = 0; t < threads; ++t) ctx.push_back(std::make_unique<LibraryContext>(32u << 20));
  std::vector<std::vector<std::vector<int32_t>>> per(faces.size());
  std::atomic<size_t> next{0};
  auto worker = [&](int tid) {
    LibraryScanner scanner(ctx[tid].get(), &route, 3);
    WindowSampler sampler(ctx[tid].get());
    const int32_t* inv15 = ctx[tid]->tables().invTable15;
    for (size_t i; (i = next.fetch_add(1)) < faces.size();) {
      const ImageRecord& r = records[faces[i]];
      Luma img;
      std::string e;
      if (!loadLuma(data + "/" + r.file, &img, &e)) continue;
      const Luma flipped = mirrored(img);
      std::vector<Sample> windows;
      for (const FaceLabel& f : r.faces) {
        FaceWindow fw;
        if (!f.hasEyes || f.src == "crop_unverified" || !faceWindow(f, &fw, eyeSpan)) continue;
        neighbourhood(img, flipped, fw, sampler, scanner.tree(), &windows);
      }
      for (const Sample& s : windows) {
        per[i].push_back(stageScores(model.stages, compiled, s, inv15));
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (std::thread& t : pool) t.join();
  std::vector<std::vector<int32_t>> scores;
  for (auto& v : per) {
    for (auto& s : v) scores.push_back(std::move(s));
  }
  return scores;
}

struct Budget {
  int falsePositives = 0;  // over the face-free training pictures
  int pictures = 0;
  double perPicture() const { return pictures > 0 ? double(falsePositives) / pictures : 0.0; }
};

// The finder at the engine's settings with these cascades (the others built
// in) over the face-free pictures of the training split.
bool trainBudget(const std::vector<ImageRecord>& records, const std::string& data,
                 const std::vector<Model>& models, Budget* out, std::string* error) {
  eval::CascadeSetFromModels set;
  for (const Model& m : models) {
    if (!set.replace(m, error)) return false;
  }
  const std::vector<eval::Detector> detectors{
      {"finder", eval::finderDetector(set.set()), eval::finderMapping()}};
  const eval::RecordFilter negatives = [](const ImageRecord& r) {
    return r.split == "train" && r.negative;
  };
  std::vector<eval::EvalResult> results;
  if (!eval::evaluate(records, data, negatives, detectors, &results, error)) return false;
  out->falsePositives = results[0].falsePositivesOnNegatives;
  out->pictures = results[0].negativeImages;
  return true;
}

int run(const Options& o) {
  std::vector<ImageRecord> records;
  std::string error;
  if (!loadAnnotations(o.data + "/annotations.jsonl", &records, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<Model> trained(o.checkpoints.size());
  for (size_t m = 0; m < trained.size(); ++m) {
    if (!loadModel(o.checkpoints[m], &trained[m], &error)) {
      std::fprintf(stderr, "%s: %s\n", o.checkpoints[m].c_str(), error.c_str());
      return 1;
    }
    for (size_t k = 0; k < m; ++k) {
      if (trained[k].cascade == trained[m].cascade) {
        std::fprintf(stderr, "CalibrateCascade: two checkpoints of cascade %d\n",
                     trained[m].cascade);
        return 2;
      }
    }
  }
  std::vector<std::vector<std::vector<int32_t>>> scores(trained.size());
  for (size_t m = 0; m < trained.size(); ++m) {
    scores[m] = collectScores(records, o.data, trained[m], o.threads, o.eyeSpan);
    std::printf("%zu windows around training faces routed to cascade %d\n", scores[m].size(),
                trained[m].cascade);
    if (scores[m].empty()) {
      std::fprintf(stderr, "CalibrateCascade: no window reaches cascade %d\n", trained[m].cascade);
      return 1;
    }
  }

  // Recall of each checkpoint, as an index into o.recalls when searching.
  std::vector<double> recall(trained.size(), o.stageRecall);
  if (o.searchBudget >= 0) {
    // Measures one pick (an index into o.recalls per checkpoint) and prints it.
    const BudgetMeasure measure = [&](const std::vector<size_t>& pick) {
      std::vector<Model> models;
      for (size_t m = 0; m < trained.size(); ++m) {
        models.push_back(
            calibratedModel(trained[m], scores[m], o.recalls[pick[m]], nullptr, nullptr));
      }
      Budget b;
      if (!trainBudget(records, o.data, models, &b, &error)) return -1.0;
      for (size_t m = 0; m < trained.size(); ++m) {
        std::printf("cascade %d at %.5f  ", trained[m].cascade, o.recalls[pick[m]]);
      }
      std::printf("-> %d false positives on %d face-free training pictures (%.4f per picture)%s\n",
                  b.falsePositives, b.pictures, b.perPicture(),
                  b.perPicture() <= o.searchBudget ? "" : ", over the budget");
      std::fflush(stdout);
      return b.perPicture();
    };
    const std::vector<size_t> best =
        searchRecalls(trained.size(), o.recalls.size(), o.searchBudget, measure);
    if (best.empty()) {
      if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
      } else {
        std::fprintf(stderr,
                     "CalibrateCascade: even the lowest recall exceeds the budget; nothing "
                     "written\n");
      }
      return 1;
    }
    for (size_t m = 0; m < trained.size(); ++m) recall[m] = o.recalls[best[m]];
  }

  std::vector<Model> out;
  for (size_t m = 0; m < trained.size(); ++m) {
    std::printf("cascade %d at stage recall %.5f:\n", trained[m].cascade, recall[m]);
    size_t passing = 0;
    std::vector<StageCalibration> log;
    out.push_back(calibratedModel(trained[m], scores[m], recall[m], &log, &passing));
    for (size_t k = 0; k < log.size(); ++k) {
      std::printf("stage %zu: threshold %d -> %d, passes %zu of %zu windows\n", k, log[k].before,
                  log[k].after, log[k].passing, log[k].reaching);
    }
    std::printf("%zu of %zu windows pass every stage\n", passing, scores[m].size());
  }
  Budget b;
  if (!trainBudget(records, o.data, out, &b, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf(
      "finder with these cascades%s: %d false positives on %d face-free training pictures "
      "(%.4f per picture)\n",
      out.size() < 3 ? " (the others built in)" : "", b.falsePositives, b.pictures, b.perPicture());
  for (size_t m = 0; m < out.size(); ++m) {
    if (!saveModel(out[m], o.checkpoints[m], &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace qel::cascade

int main(int argc, char** argv) {
  qel::cascade::Options o;
  const int status = qel::cascade::parse(argc, argv, &o);
  if (status >= 0) return status;
  return qel::cascade::run(o);
}
