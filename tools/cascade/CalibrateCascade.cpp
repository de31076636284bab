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
//   CalibrateCascade --data DIR --checkpoint FILE [--stage-recall R]
//                    [--threads N]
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
#include "tools/cascade/CascadeMiner.h"
#include "tools/cascade/CascadeModel.h"
#include "tools/cascade/CascadeSamples.h"
#include "tools/cascade/FaceData.h"
#include "tools/common/Options.h"

namespace qel::cascade {
namespace {

struct Options {
  std::string data;
  std::string checkpoint;
  double stageRecall = 0.998;
  int threads = 4;
};

// Reads the command line into o; -1 to go on, else the exit status.
int parse(int argc, char** argv, Options* o) {
  long threads = o->threads;
  kestrilon_tools::Options options(
      "CalibrateCascade", "--data DIR --checkpoint FILE [options]",
      "Sets the stage thresholds of a trained cascade from the scan's windows around the\n"
      "training faces, and writes the checkpoint back.");
  options.text("--data", &o->data, "DIR", "the labelled face data (annotations.jsonl, images)")
      .text("--checkpoint", &o->checkpoint, "FILE", "the trained model, rewritten in place")
      .number("--stage-recall", &o->stageRecall, "R", "share of face windows each stage keeps")
      .integer("--threads", &threads, "N", "worker threads");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  o->threads = int(threads);
  if (o->data.empty() || o->checkpoint.empty() || o->threads < 1 || !(o->stageRecall > 0) ||
      !(o->stageRecall < 1)) {
    std::fprintf(stderr,
                 "CalibrateCascade: --data and --checkpoint are needed, --threads is positive and "
                 "--stage-recall between 0 and 1 (see --help)\n");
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

int run(const Options& o) {
  std::vector<ImageRecord> records;
  std::string error;
  if (!loadAnnotations(o.data + "/annotations.jsonl", &records, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Model model;
  if (!loadModel(o.checkpoint, &model, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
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
  for (int t = 0; t < o.threads; ++t) ctx.push_back(std::make_unique<LibraryContext>(32u << 20));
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
      if (!loadLuma(o.data + "/" + r.file, &img, &e)) continue;
      const Luma flipped = mirrored(img);
      std::vector<Sample> windows;
      for (const FaceLabel& f : r.faces) {
        FaceWindow fw;
        if (!f.hasEyes || f.src == "crop_unverified" || !faceWindow(f, &fw)) continue;
        neighbourhood(img, flipped, fw, sampler, scanner.tree(), &windows);
      }
      for (const Sample& s : windows) {
        per[i].push_back(stageScores(model.stages, compiled, s, inv15));
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < o.threads; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (std::thread& t : pool) t.join();
  std::vector<std::vector<int32_t>> scores;
  for (auto& v : per) {
    for (auto& s : v) scores.push_back(std::move(s));
  }
  std::printf("%zu windows around training faces routed to cascade %d\n", scores.size(),
              model.cascade);
  std::vector<size_t> alive(scores.size());
  for (size_t i = 0; i < alive.size(); ++i) alive[i] = i;
  for (size_t k = 0; k < model.stages.size() && !alive.empty(); ++k) {
    std::vector<int32_t> at;
    for (size_t i : alive) at.push_back(scores[i][k]);
    std::sort(at.begin(), at.end());
    const size_t drop = static_cast<size_t>(std::floor((1.0 - o.stageRecall) * at.size()));
    const int32_t wanted = at[std::min(drop, at.size() - 1)];
    Stage& st = model.stages[k];
    const int32_t before = st.threshold;
    st.threshold = std::min(st.threshold, wanted);
    std::vector<size_t> still;
    for (size_t i : alive) {
      if (scores[i][k] >= st.threshold) still.push_back(i);
    }
    std::printf("stage %zu: threshold %d -> %d, passes %zu of %zu windows\n", k, before,
                st.threshold, still.size(), alive.size());
    alive.swap(still);
  }
  std::printf("%zu of %zu windows pass every stage\n", alive.size(), scores.size());
  const std::string note =
      "stage thresholds lowered where needed to pass " + std::to_string(o.stageRecall) +
      " of the windows reaching the stage among the scan's windows around training faces "
      "(window sizes x0.94, x1, x1.06, one grid step around)";
  if (std::find(model.notes.begin(), model.notes.end(), note) == model.notes.end()) {
    model.notes.push_back(note);
  }
  if (!saveModel(model, o.checkpoint, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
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
