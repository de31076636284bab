// Trains one built-in face cascade on the labelled faces and face-free
// pictures, stage by stage, resuming from its checkpoint.
//
//   TrainCascade --data DIR --checkpoint FILE [--cascade 1] [--threads N]
//                [--seed N] [--stages N] [--augment N] [--negatives N]
//                [--features N] [--recall R] [--min-negatives N]
//                [--rounds-per-pool N] [--scale-jitter F] [--shift-jitter F]
//                [--max-outside F] [--max-tilt DEG] [--scan-accuracy N]
//                [--jitter-steps F]
//
// --max-outside lets a positive window reach that share of its side outside
// its picture (the picture's edge repeated): tight face crops then still
// give positives.
//
// --max-tilt turns each jittered copy of a face by up to that many degrees
// either way in the picture plane: the whole picture turns around the face,
// so the window sees the face's real surroundings.  The unjittered copy
// stays level.
//
// --scan-accuracy N matches the position and size jitter to the finder's
// scan at that accuracy (the engine runs accuracy 3): a face is shifted by
// up to --jitter-steps half window steps and scaled by up to that many
// half scale steps (drawn in log scale), in place of --shift-jitter and
// --scale-jitter.
//
// --stages stops after that many trained stages in total (default: the
// layout's evaluated stages); training also stops when the pictures offer
// fewer than --min-negatives hard negatives (default 1000) for a stage.
// Every finished stage rewrites the checkpoint; a run started on an
// existing checkpoint continues after its last stage.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  int cascade = 1;
  int threads = 4;
  uint64_t seed = 1;
  int stages = -1;
  int augment = 3;
  int negatives = 12000;
  int features = 4000;
  double minRecall = 0.998;
  int minNegatives = 1000;
  int roundsPerPool = 1;
  double scaleJitter = Augment{}.scaleJitter;
  double shiftJitter = Augment{}.shiftJitter;
  double maxOutside = Augment{}.maxOutside;
  double maxTiltDegrees = Augment{}.maxTilt * 180.0 / 3.14159265358979323846;
  int scanAccuracy = -1;  // -1: the jitter options as given
  double jitterSteps = 1.0;
  bool logScale = false;
  double eyeSpan = kEyeSpan;  // eye distance / window side
};

// Reads the command line into o; -1 to go on, else the exit status.
int parse(int argc, char** argv, Options* o) {
  long cascade = o->cascade, threads = o->threads, seed = long(o->seed), stages = o->stages,
       augment = o->augment, negatives = o->negatives, features = o->features,
       minNegatives = o->minNegatives, roundsPerPool = o->roundsPerPool,
       scanAccuracy = o->scanAccuracy;
  kestrilon_tools::Options options(
      "TrainCascade", "--data DIR --checkpoint FILE [options]",
      "Trains one face cascade on the labelled face data, stage by stage, writing the\n"
      "checkpoint after every stage.  A checkpoint that exists is resumed: remove it\n"
      "(or name another file) to train from the start.");
  options.text("--data", &o->data, "DIR", "the labelled face data (annotations.jsonl, images)")
      .text("--checkpoint", &o->checkpoint, "FILE", "the model file written after each stage")
      .integer("--cascade", &cascade, "N", "which cascade, 1..3 (default 1)")
      .integer("--threads", &threads, "N", "worker threads (default 4)")
      .integer("--seed", &seed, "N", "random seed (default 1)")
      .integer("--stages", &stages, "N", "stop after this many stages (default: the cascade's)")
      .integer("--augment", &augment, "N", "jittered copies per face (default 3)")
      .integer("--negatives", &negatives, "N", "negative windows per stage (default 12000)")
      .integer("--features", &features, "N", "candidate features per round (default 4000)")
      .number("--recall", &o->minRecall, "R", "recall each stage keeps (default 0.998)")
      .integer("--min-negatives", &minNegatives, "N",
               "fewest negatives mined to go on (default 1000)")
      .integer("--rounds-per-pool", &roundsPerPool, "N",
               "boosting rounds per feature pool (default 1)")
      .number("--scale-jitter", &o->scaleJitter, "F", "relative size jitter of the faces")
      .number("--shift-jitter", &o->shiftJitter, "F", "relative position jitter of the faces")
      .number("--max-outside", &o->maxOutside, "F", "largest share of a window outside the picture")
      .number("--max-tilt", &o->maxTiltDegrees, "DEG",
              "largest in-plane turn of a jittered face, degrees either way (default 5.7)")
      .integer("--scan-accuracy", &scanAccuracy, "N",
               "match shift and size jitter to the finder's scan at this accuracy")
      .number("--jitter-steps", &o->jitterSteps, "F",
              "with --scan-accuracy: jitter range in half scan steps (default 1)")
      .number("--eye-span", &o->eyeSpan, "K",
              "frame each face's window so that its side is the eye distance / K (default "
              "0.42); larger K frames tighter");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  o->cascade = int(cascade);
  o->threads = int(threads);
  o->seed = uint64_t(seed);
  o->stages = int(stages);
  o->augment = int(augment);
  o->negatives = int(negatives);
  o->features = int(features);
  o->minNegatives = int(minNegatives);
  o->roundsPerPool = int(roundsPerPool);
  o->scanAccuracy = int(scanAccuracy);
  if (!(o->eyeSpan >= 0.3 && o->eyeSpan <= 0.6)) {
    std::fprintf(stderr, "TrainCascade: --eye-span is 0.3..0.6\n");
    return 2;
  }
  if (!(o->maxTiltDegrees >= 0 && o->maxTiltDegrees <= 90)) {
    std::fprintf(stderr, "TrainCascade: --max-tilt is 0..90 degrees\n");
    return 2;
  }
  if (o->scanAccuracy >= 0) {
    ScanJitter j;
    if (!scanJitter(o->scanAccuracy, o->jitterSteps, &j)) {
      std::fprintf(stderr,
                   "TrainCascade: --scan-accuracy names no accuracy of the finder or "
                   "--jitter-steps is not in (0, 8]\n");
      return 2;
    }
    o->shiftJitter = j.shift;
    o->scaleJitter = j.scale;
    o->logScale = true;
  }
  if (o->data.empty() || o->checkpoint.empty() || o->cascade < 1 || o->cascade > 3 ||
      o->threads < 1 || o->augment < 0 || o->negatives <= 0 || o->features <= 0 ||
      o->roundsPerPool < 1) {
    std::fprintf(stderr,
                 "TrainCascade: --data and --checkpoint are needed; --cascade is 1..3; threads, "
                 "negatives, features and rounds per pool are positive (see --help)\n");
    return 2;
  }
  return -1;
}

std::string percent(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", fraction * 100.0);
  return text;
}

// The eye centres in the window's unit square, as the checkpoint's note
// records the framing: "(0.29, 0.31) / (0.71, 0.31)" for the default span.
std::string eyeCentres(double eyeSpan) {
  char text[64];
  std::snprintf(text, sizeof text, "(%g, 0.31) / (%g, 0.31)", 0.5 - 0.5 * eyeSpan,
                0.5 + 0.5 * eyeSpan);
  return text;
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

template <class F>
void parallel(size_t n, int threads, F&& body) {
  std::atomic<size_t> next{0};
  auto worker = [&](int tid) {
    for (size_t i; (i = next.fetch_add(1)) < n;) body(i, tid);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (std::thread& t : pool) t.join();
}

// Faces of the training split whose landmarks are trustworthy enough to
// place the window.
bool usableFace(const FaceLabel& f) {
  return f.hasEyes && f.src != "crop_unverified";
}

struct Data {
  std::vector<ImageRecord> records;
  std::vector<size_t> faceImages;      // training images with faces
  std::vector<size_t> negativeImages;  // training images without faces
};

// Positives: every usable face plus augmented copies, kept when the view tree
// routes the window to one of the trained cascade's instances.
// Copies tried and routed by the tilt they show: below 10, 10-20, 20-30
// and 30 or more degrees either way.
struct TiltTally {
  std::atomic<size_t> tried[4]{}, routed[4]{};
  static int bin(double radians) {
    const double d = std::fabs(radians) * 180.0 / 3.14159265358979323846;
    return d < 10 ? 0 : d < 20 ? 1 : d < 30 ? 2 : 3;
  }
};

std::vector<Sample> positives(const Options& o, const Data& d, std::vector<LibraryContext*>& ctx,
                              size_t* faces, size_t* routed, TiltTally* byTilt) {
  Model routeModel;
  routeModel.cascade = o.cascade;
  CascadeSetHolder route = partialSet(routeModel);
  std::vector<std::vector<Sample>> per(d.faceImages.size());
  std::atomic<size_t> faceCount{0}, tried{0};
  parallel(d.faceImages.size(), o.threads, [&](size_t i, int tid) {
    const ImageRecord& r = d.records[d.faceImages[i]];
    Luma img;
    std::string error;
    if (!loadLuma(o.data + "/" + r.file, &img, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return;
    }
    LibraryScanner scanner(ctx[tid], &route, 3);
    WindowSampler sampler(ctx[tid]);
    Augment aug;
    aug.scaleJitter = o.scaleJitter;
    aug.shiftJitter = o.shiftJitter;
    aug.maxOutside = o.maxOutside;
    aug.maxTilt = o.maxTiltDegrees * 3.14159265358979323846 / 180.0;
    aug.logScale = o.logScale;
    for (size_t k = 0; k < r.faces.size(); ++k) {
      FaceWindow fw;
      if (!usableFace(r.faces[k]) || !faceWindow(r.faces[k], &fw, o.eyeSpan)) continue;
      ++faceCount;
      Rng rng(o.seed * 1000003ull + d.faceImages[i] * 131ull + k);
      for (int a = 0; a <= o.augment; ++a) {
        Luma crop;
        int x = 0, y = 0, size = 0;
        double tilt = 0;
        ++tried;
        if (!faceCrop(img, fw, rng, aug, a > 0, &crop, &x, &y, &size, &tilt)) continue;
        const int bin = TiltTally::bin(tilt);
        ++byTilt->tried[bin];
        Sample s;
        if (routedSample(sampler, scanner.tree(), crop, nullptr, x, y, size, &s)) {
          per[i].push_back(s);
          ++byTilt->routed[bin];
        }
      }
    }
  });
  std::vector<Sample> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  *faces = faceCount;
  *routed = tried;
  return all;
}

// True when a window covers much of a labelled face or weak detection:
// such windows are neither faces nor background.
bool touchesFace(const ImageRecord& r, const LibraryScanner::Window& w) {
  auto heavy = [&](const double* b) {
    const double ix = std::min<double>(w.x + w.size, b[2]) - std::max<double>(w.x, b[0]);
    const double iy = std::min<double>(w.y + w.size, b[3]) - std::max<double>(w.y, b[1]);
    if (ix <= 0 || iy <= 0) return false;
    const double boxArea = (b[2] - b[0]) * (b[3] - b[1]);
    const double smaller = std::min(boxArea, double(w.size) * w.size);
    return ix * iy > 0.2 * smaller;
  };
  for (const FaceLabel& f : r.faces) {
    if (heavy(f.box)) return true;
  }
  for (const auto& b : r.ignore) {
    if (heavy(b.data())) return true;
  }
  return false;
}

// The picture mirrored (bit 0) and turned by (t >> 1) quarter turns.
Luma transformed(const Luma& src, int t) {
  const bool mirror = (t & 1) != 0;
  const int turns = (t >> 1) & 3;
  Luma out;
  const bool swap = (turns & 1) != 0;
  out.width = swap ? src.height : src.width;
  out.height = swap ? src.width : src.height;
  out.pixels.resize(src.pixels.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const int mx = mirror ? out.width - 1 - x : x;
      int sx = mx, sy = y;
      if (turns == 1) sx = y, sy = src.height - 1 - mx;
      if (turns == 2) sx = src.width - 1 - mx, sy = src.height - 1 - y;
      if (turns == 3) sx = src.width - 1 - y, sy = mx;
      out.pixels[size_t(y) * out.width + x] = src.pixels[size_t(sy) * src.width + sx];
    }
  }
  return out;
}

// A negative window found by a scan: the picture, its form (mirrored and
// turned, see transformed) and the window.
struct PoolWindow {
  uint32_t picture;  // index into the records
  int32_t form;
  int32_t x, y, size;
};

// Pictures a mining pass reads: pass t = 0 the face-free pictures and the
// pictures with faces, pass t > 0 only the face-free pictures in the t-th of
// their seven mirrored and turned forms.
std::vector<size_t> passPictures(const Data& d, int t) {
  std::vector<size_t> pool = d.negativeImages;
  if (t == 0) pool.insert(pool.end(), d.faceImages.begin(), d.faceImages.end());
  return pool;
}

bool loadForm(const Options& o, const ImageRecord& r, int form, Luma* img) {
  std::string error;
  if (!loadLuma(o.data + "/" + r.file, img, &error)) return false;
  if (form > 0) *img = transformed(*img, form);
  return true;
}

// Windows of one pass that the set accepts through the library's scan,
// away from every labelled face; at most `quota` per picture, drawn at
// random.
std::vector<PoolWindow> scanPass(const Options& o, const Data& d, size_t salt,
                                 const CascadeSetHolder& set, std::vector<LibraryContext*>& ctx,
                                 int t, size_t quota) {
  const std::vector<size_t> pictures = passPictures(d, t);
  std::vector<std::vector<PoolWindow>> per(pictures.size());
  // A line at least every 30 s: pictures scanned and the time left.
  std::mutex progressLock;
  size_t scanned = 0;
  const double start = now();
  double lastReport = start;
  auto progress = [&]() {
    std::lock_guard<std::mutex> hold(progressLock);
    ++scanned;
    const double at = now();
    if (at - lastReport < 30) return;
    lastReport = at;
    const double spent = at - start;
    std::printf("  mining pass %d: %zu of %zu pictures scanned, %.0f s, about %.0f s left\n", t + 1,
                scanned, pictures.size(), spent,
                spent * double(pictures.size() - scanned) / double(scanned));
    std::fflush(stdout);
  };
  parallel(pictures.size(), o.threads, [&](size_t i, int tid) {
    const ImageRecord& r = d.records[pictures[i]];
    Luma img;
    if (!loadForm(o, r, t, &img)) return progress();
    LibraryScanner scanner(ctx[tid], &set, 3);
    Rng rng(o.seed * 7919ull + salt * 104729ull + pictures[i] + uint64_t(t) * 15485863ull);
    std::vector<LibraryScanner::Window> found = scanner.scan(img, rng, 20000);
    if (t == 0) {
      found.erase(
          std::remove_if(found.begin(), found.end(),
                         [&](const LibraryScanner::Window& w) { return touchesFace(r, w); }),
          found.end());
    }
    for (size_t k = 0; k < found.size() && k < quota; ++k) {
      std::swap(found[k], found[k + rng.below(static_cast<uint32_t>(found.size() - k))]);
    }
    found.resize(std::min(found.size(), quota));
    for (const auto& w : found) {
      per[i].push_back(PoolWindow{static_cast<uint32_t>(pictures[i]), t, w.x, w.y, w.size});
    }
    progress();
  });
  std::vector<PoolWindow> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// Calls body(window index, sample) for every window of the list that
// samples through the tree of `set` (as its accepting instance reads it),
// loading each picture form once.
template <class F>
void sampleWindows(const Options& o, const Data& d, const std::vector<PoolWindow>& windows,
                   const CascadeSetHolder& set, std::vector<LibraryContext*>& ctx, F&& body) {
  // Runs of windows of one picture form.
  std::vector<size_t> order(windows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const PoolWindow &x = windows[a], &y = windows[b];
    return x.picture != y.picture ? x.picture < y.picture : x.form < y.form;
  });
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j < order.size() && windows[order[j]].picture == windows[order[i]].picture &&
           windows[order[j]].form == windows[order[i]].form) {
      ++j;
    }
    runs.emplace_back(i, j);
    i = j;
  }
  parallel(runs.size(), o.threads, [&](size_t k, int tid) {
    const PoolWindow& first = windows[order[runs[k].first]];
    Luma img;
    if (!loadForm(o, d.records[first.picture], first.form, &img)) return;
    const Luma flipped = mirrored(img);
    LibraryScanner scanner(ctx[tid], &set, 3);
    WindowSampler sampler(ctx[tid]);
    Sample s;
    for (size_t i = runs[k].first; i < runs[k].second; ++i) {
      const PoolWindow& w = windows[order[i]];
      if (routedSample(sampler, scanner.tree(), img, &flipped, w.x, w.y, w.size, &s)) {
        body(order[i], s);
      }
    }
  });
}

// Negatives for the next stage, the hardest the pictures offer.  While the
// pictures give enough windows that every trained stage accepts (false
// positives of the cascade so far), a stage trains on a random draw of
// them, found by scanning the pictures as they are and, while too few,
// mirrored and turned.  Once they give too few, a pool of windows that pass
// only the first stages is scanned once and kept: each later stage ranks
// the pool by how far its windows get through the trained stages and by how
// little their score misses the stage that rejects them, and trains on the
// hardest.  Deep stages thus train against near misses once the data holds
// too few real false positives.
class NegativeMiner {
 public:
  NegativeMiner(const Options& o, const Data& d, std::vector<LibraryContext*>& ctx, int compiled)
      : o_(o), d_(d), ctx_(ctx), compiled_(compiled) {}

  std::vector<Sample> next(const Model& model, size_t* passingAll) {
    const size_t want = static_cast<size_t>(o_.negatives);
    if (pool_.empty()) {
      std::vector<Sample> direct = falsePositives(model, want);
      *passingAll = direct.size();
      if (direct.size() >= want) return direct;
      buildPool(model);
    }
    return hardestOfPool(model, want, passingAll);
  }

 private:
  std::vector<PoolWindow> mine(const Model& model, int prefix, size_t wanted, size_t quota) {
    Model partial = model;
    partial.stages.resize(prefix);
    const CascadeSetHolder set = partialSet(partial);
    std::vector<PoolWindow> all;
    const double start = now();
    for (int t = 0; t < 8 && all.size() < wanted; ++t) {
      std::vector<PoolWindow> more =
          scanPass(o_, d_, model.stages.size() * 64 + prefix, set, ctx_, t, quota);
      all.insert(all.end(), more.begin(), more.end());
      std::printf("stage %zu: mining pass %d: %zu of %zu windows wanted, %.0f s\n",
                  model.stages.size(), t + 1, all.size(), wanted, now() - start);
      std::fflush(stdout);
    }
    std::printf("stage %zu: %zu windows pass the first %d stages\n", model.stages.size(),
                all.size(), prefix);
    std::fflush(stdout);
    return all;
  }

  std::vector<Sample> falsePositives(const Model& model, size_t want) {
    const size_t pictures = d_.negativeImages.size() + d_.faceImages.size();
    const size_t quota = 64 * std::max<size_t>(1, (want + pictures - 1) / pictures);
    std::vector<PoolWindow> windows =
        mine(model, static_cast<int>(model.stages.size()), want, quota);
    Rng rng(o_.seed * 31ull + model.stages.size());
    for (size_t k = 0; k + 1 < windows.size(); ++k) {
      std::swap(windows[k], windows[k + rng.below(static_cast<uint32_t>(windows.size() - k))]);
    }
    // A few windows fail to sample again (the variance gate at the window's
    // own origin): draw a little more than wanted.
    windows.resize(std::min(windows.size(), want + want / 8));
    std::vector<Sample> out = samplesOf(model, windows);
    out.resize(std::min(out.size(), want));
    return out;
  }

  std::vector<Sample> samplesOf(const Model& model, const std::vector<PoolWindow>& windows) {
    const CascadeSetHolder set = partialSet(model);
    std::vector<Sample> out(windows.size());
    std::vector<uint8_t> ok(windows.size(), 0);
    sampleWindows(o_, d_, windows, set, ctx_, [&](size_t i, const Sample& s) {
      out[i] = s;
      ok[i] = 1;
    });
    size_t n = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (ok[i]) out[n++] = out[i];
    }
    out.resize(n);
    return out;
  }

  // The pool: windows of the deepest prefix (at most two stages) that
  // offers ten times the negatives a stage wants; a seeded draw keeps at
  // most forty times.
  void buildPool(const Model& model) {
    const size_t want = static_cast<size_t>(o_.negatives) * 10;
    for (int prefix = std::min<int>(2, static_cast<int>(model.stages.size())); prefix >= 0;
         --prefix) {
      pool_ = mine(model, prefix, want, 20000);
      poolPrefix_ = prefix;
      if (pool_.size() >= want) break;
    }
    Rng rng(o_.seed * 131ull + model.stages.size());
    const size_t cap = want * 4;
    for (size_t k = 0; k < pool_.size() && k < cap; ++k) {
      std::swap(pool_[k], pool_[k + rng.below(static_cast<uint32_t>(pool_.size() - k))]);
    }
    pool_.resize(std::min(pool_.size(), cap));
  }

  std::vector<Sample> hardestOfPool(const Model& model, size_t want, size_t* passingAll) {
    // The pool's prefix routes the windows; the cascade's later stages are
    // scored by the trainer.
    Model partial = model;
    partial.stages.resize(poolPrefix_);
    const CascadeSetHolder set = partialSet(partial);
    const int32_t* inv15 = ctx_[0]->tables().invTable15;
    struct Rank {
      int reached = -1;
      int64_t shortfall = 0;
      size_t index = 0;
    };
    std::vector<Rank> rank(pool_.size());
    sampleWindows(o_, d_, pool_, set, ctx_, [&](size_t i, const Sample& s) {
      int32_t score = 0;
      rank[i].index = i;
      rank[i].reached =
          stagesReached(model.stages, compiled_, s, inv15, &score, &rank[i].shortfall);
    });
    for (size_t i = 0; i < rank.size(); ++i) rank[i].index = i;
    std::stable_sort(rank.begin(), rank.end(), [](const Rank& a, const Rank& b) {
      return a.reached != b.reached ? a.reached > b.reached : a.shortfall < b.shortfall;
    });
    std::vector<PoolWindow> chosen;
    *passingAll = 0;
    for (size_t k = 0; k < rank.size() && chosen.size() < want && rank[k].reached >= 0; ++k) {
      chosen.push_back(pool_[rank[k].index]);
      *passingAll += rank[k].reached == static_cast<int>(model.stages.size());
    }
    std::printf("stage %zu: %zu pool windows pass every stage, the hardest %zu kept\n",
                model.stages.size(), *passingAll, chosen.size());
    std::fflush(stdout);
    return samplesOf(partial, chosen);
  }

  const Options& o_;
  const Data& d_;
  std::vector<LibraryContext*>& ctx_;
  int compiled_;
  std::vector<PoolWindow> pool_;
  int poolPrefix_ = 0;
};

int run(const Options& o) {
  Data d;
  std::string error;
  if (!loadAnnotations(o.data + "/annotations.jsonl", &d.records, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (size_t i = 0; i < d.records.size(); ++i) {
    if (d.records[i].split != "train") continue;  // val is for evaluation only
    (d.records[i].negative ? d.negativeImages : d.faceImages).push_back(i);
  }
  const Layout layout = builtInLayout(o.cascade);
  const int compiled = compiledStages(layout.weakPerBlock, layout.stageCount);
  Model model;
  if (loadModel(o.checkpoint, &model, &error)) {
    if (model.weakPerBlock != layout.weakPerBlock || model.cascade != o.cascade ||
        model.seed != o.seed) {
      std::fprintf(stderr, "%s: checkpoint of another layout, cascade or seed\n",
                   o.checkpoint.c_str());
      return 1;
    }
    std::printf("resuming after %zu stages\n", model.stages.size());
  } else {
    model.cascade = o.cascade;
    model.seed = o.seed;
    model.weakPerBlock = layout.weakPerBlock;
  }
  model.notes = {
      "data: annotations.jsonl of the face data, split train: " +
          std::to_string(d.faceImages.size()) + " face images, " +
          std::to_string(d.negativeImages.size()) + " face-free images",
      "positives: faces with landmarks except src crop_unverified, window from the eye "
      "centres " +
          eyeCentres(o.eyeSpan) + ", " + std::to_string(o.augment) +
          " augmented copies each (size " +
          (o.logScale ? "x/ " + std::to_string(1.0 + o.scaleJitter) + " in log scale"
                      : "+-" + percent(o.scaleJitter) + " %") +
          ", shift +-" + percent(o.shiftJitter) + " %" +
          (o.scanAccuracy >= 0
               ? " (" + std::to_string(o.jitterSteps) + " half steps of the scan at accuracy " +
                     std::to_string(o.scanAccuracy) + ")"
               : std::string()) +
          ", tilt +-" + std::to_string(o.maxTiltDegrees) +
          " degrees turning the whole picture around the face, mirror, contrast "
          "+-20 %, brightness +-20, up to " +
          percent(o.maxOutside) +
          " % of the window outside the picture with its edge repeated), kept when the view "
          "tree routes them to an upright instance of the cascade (sampled mirrored for a "
          "mirrored instance)",
      "negatives: " + std::to_string(o.negatives) +
          " per stage mined by the library's scan with the stages so far (accuracy 3, every "
          "grid position, no neighbour confirmation) from the face-free pictures and the "
          "pictures with faces away from labelled and ignored faces; while fewer are found, also "
          "from the face-free pictures mirrored and turned by quarter turns; once still fewer, "
          "from a pool of windows that pass the first (at most two) stages, ranked by how far "
          "they get through the trained stages and how little they miss the stage that rejects "
          "them",
      "boosting: " + std::to_string(o.features) + " random rectangle pairs per pool, " +
          std::to_string(o.roundsPerPool) + " rounds per pool" +
          (model.stages.empty()
               ? std::string()
               : " from stage " + std::to_string(model.stages.size()) + " (resumed)") +
          ", 64 bins, stage recall " + std::to_string(o.minRecall) +
          ", values 1024 per unit of log ratio",
  };
  const int target = o.stages > 0 ? std::min(o.stages, layout.stageCount) : layout.stageCount;
  std::vector<std::unique_ptr<LibraryContext>> owned;
  std::vector<LibraryContext*> ctx;
  for (int t = 0; t < o.threads; ++t) {
    owned.push_back(std::make_unique<LibraryContext>(32u << 20));
    if (!owned.back()->ok()) return std::fprintf(stderr, "library heap failed\n"), 1;
    ctx.push_back(owned.back().get());
  }
  double t0 = now();
  size_t faces = 0, tried = 0;
  TiltTally byTilt;
  std::vector<Sample> pos = positives(o, d, ctx, &faces, &tried, &byTilt);
  std::printf(
      "positives: %zu windows routed to the cascade's upright instances of %zu tried (%zu "
      "faces) in %.0f s\n",
      pos.size(), tried, faces, now() - t0);
  // The view tree decides which copies reach this cascade at all: a
  // turned copy it sends elsewhere (or nowhere) trains nothing here.
  static const char* const kTiltBins[4] = {"<10", "10-20", "20-30", ">=30"};
  std::printf(
      "positives routed by the tilt a copy shows (degrees; the crop levels the face first):");
  for (int b = 0; b < 4; ++b) {
    std::printf(" %s %zu of %zu;", kTiltBins[b], byTilt.routed[b].load(), byTilt.tried[b].load());
  }
  std::printf("\n");
  std::fflush(stdout);
  const int32_t* inv15 = ctx[0]->tables().invTable15;
  NegativeMiner miner(o, d, ctx, compiled);
  while (static_cast<int>(model.stages.size()) < target) {
    const int k = static_cast<int>(model.stages.size());
    t0 = now();
    size_t passingAll = 0;
    std::vector<Sample> neg = miner.next(model, &passingAll);
    const double mineSeconds = now() - t0;
    SampleSet set;
    for (const Sample& s : pos) {
      int32_t score = 0;
      if (!evalStages(model.stages, compiled, s, inv15, &score)) continue;
      set.samples.push_back(s);
      set.label.push_back(1);
      set.score.push_back(score);
    }
    for (const Sample& s : neg) {
      // A near miss enters with the score it would carry had no stage
      // rejected it.
      int32_t score = 0;
      int64_t shortfall = 0;
      stagesReached(model.stages, compiled, s, inv15, &score, &shortfall);
      set.samples.push_back(s);
      set.label.push_back(-1);
      set.score.push_back(score);
    }
    const size_t np = std::count(set.label.begin(), set.label.end(), 1);
    const size_t nn = set.samples.size() - np;
    if (np == 0 || nn < static_cast<size_t>(std::max(1, o.minNegatives))) {
      std::printf(
          "stage %d: %zu hard negatives, fewer than %d: the data offers no more, "
          "stopping\n",
          k, nn, o.minNegatives);
      break;
    }
    BoostParams p;
    p.featuresPerRound = o.features;
    p.roundsPerPool = o.roundsPerPool;
    p.minRecall = o.minRecall;
    p.threads = o.threads;
    p.seed = o.seed;
    // A line at least every 30 s inside the stage: weak classifiers added,
    // time spent and the time left at the rate so far.
    const double boostStart = now();
    double lastReport = boostStart;
    p.onRound = [&](int done, int all) {
      const double t = now();
      if (t - lastReport < 30 && done < all) return;
      lastReport = t;
      const double spent = t - boostStart;
      std::printf("stage %d: %d of %d weak classifiers, %.0f s boosting, about %.0f s left\n", k,
                  done, all, spent, done > 0 ? spent * (all - done) / done : 0.0);
      std::fflush(stdout);
    };
    std::printf("stage %d: %zu positives, %zu hard negatives mined in %.0f s; boosting %d weak\n",
                k, np, nn, mineSeconds, layout.weakPerBlock[k]);
    std::fflush(stdout);
    Stage* previous = k > 0 ? &model.stages.back() : nullptr;
    Stage stage = trainStage(set, k, layout.weakPerBlock[k], k < compiled, previous, p, inv15);
    stage.seconds = now() - t0;
    model.stages.push_back(stage);
    if (!saveModel(model, o.checkpoint, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf(
        "stage %d: %d weak, positives %zu (pass %.4f), negatives %zu (%zu pass every "
        "stage before; pass %.4f), mining %.0f s, total %.0f s\n",
        k, layout.weakPerBlock[k], np, stage.positivePass, set.samples.size() - np, passingAll,
        stage.negativePass, mineSeconds, stage.seconds);
    std::fflush(stdout);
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
