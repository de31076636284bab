// Trains the view tree's threshold words on the `train` split, end to end
// through the library's finder at the group-photo engine's settings
// (minimum face short side / 20, semi-planar frames, accuracy 3) with the
// built-in cascades.
//
// First it tells, for every training face, where the view tree loses the
// window at the face's labelled place as the picture shows it (rotation 1,
// the eye line not levelled): the root node, the upright node, the branch
// node (neither frontal nor profile), the running pairs, a cascade, or
// accepted; by head tilt, for found and missed faces apart.
//
// Then a coordinate search: each round tries every word one step looser
// and one step tighter (its factor moved by a share of its size, at least
// a minimum), runs the finder over every training picture with each
// candidate, and keeps the move with the best gain in found faces per unit
// of added cost that holds the limits (false positives per face-free
// picture, per picture, cost per frame against the starting words measured
// in the same run); the step halves when no move gains.  Cost is the
// finder's CPU time summed over the face-free pictures.
//
//   TrainViewTree [--data DIR] [--start FILE] [--out FILE] [--threads N]
//                 [--rounds N] [--step F] [--min-step N] [--halvings N]
//                 [--fp-limit F] [--fp-picture-limit F] [--cost-limit F]
//                 [--diagnose]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "tools/cascade/CascadeSamples.h"
#include "tools/cascade/FaceData.h"
#include "tools/cascade/ViewTreeCheckpoint.h"
#include "tools/common/Options.h"
#include "tools/common/Provenance.h"
#include "tools/eval/FaceEvalCore.h"

namespace {

using namespace qel::eval;
using qel::FaceViewTreeThresholds;

struct Options {
  std::string data = "../shared/data/faces";
  std::string start;  // empty: the built-in words
  std::string out = "viewtree.thresholds";
  long threads = 6;
  long rounds = 12;
  double step = 0.25;
  long minStep = 32;
  long halvings = 2;
  double fpLimit = 0.02;
  double fpPictureLimit = 0.01;
  double costLimit = 1.3;
  bool diagnose = false;
};

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// ---------------------------------------------------------------- pictures

struct Picture {
  const ImageRecord* record = nullptr;
  Luma luma;
};

// ---------------------------------------------------------------- diagnosis

// Where the tree loses a window, furthest step first reached.
enum Loss {
  kLossNotSampled,    // outside the picture's grid or the variance gate
  kLossRoot,          // root A not set: the upright node is not asked
  kLossUpright,       // upright A not set: rotation 1 is no candidate
  kLossBranch,        // neither frontal (A) nor profile (B) at the branch node
  kLossProfilePairs,  // profile only, its running pairs fail
  kLossFrontalPairs,  // frontal only, its running pairs fail
  kLossBothPairs,     // both, both sets of pairs fail
  kLossCascade,       // handed to a cascade that rejects it
  kLossAccepted,      // handed to a cascade that accepts it
  kLossCount
};
const char* lossName(int k) {
  static const char* const kNames[kLossCount] = {
      "not sampled",   "root",       "upright",         "branch",  "profile pairs",
      "frontal pairs", "both pairs", "cascade rejects", "accepted"};
  return kNames[k];
}

int32_t featureValue(const qel_kst_tak_FaceFinderTreeFeature& f, const uint32_t* w) {
  const int32_t* o = f.offsets;
  const uint32_t a = w[o[0]] + w[o[1]] - w[o[2]] - w[o[3]];
  const uint32_t b = w[o[4]] + w[o[5]] - w[o[6]] - w[o[7]];
  return static_cast<int32_t>((a - b) << 11);
}
int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
bool pairsPass(const qel_kst_tak_FaceFinderTreeFeature* pairs, const int32_t* thresholds, int count,
               const uint32_t* w, int32_t f) {
  int32_t previous = 0;
  for (int k = 0; k < count; ++k) {
    const int32_t v = featureValue(pairs[k], w);
    if (static_cast<int32_t>(static_cast<uint32_t>(previous) + static_cast<uint32_t>(v)) <
        wrapMul(thresholds[k], f)) {
      return false;
    }
    previous = v;
  }
  return true;
}

// The tree's walk for rotation 1 alone, as the library evaluates it, told
// as the furthest step the window reaches.
int traceRotation1(qel_kst_tak_FaceFinderCascadeTreeSC* tree, const uint32_t* w, int32_t f,
                   const int32_t* inv15) {
  const qel_kst_tak_FaceFinderViewTree& v = *tree->tree;
  const int32_t root = featureValue(v.root, w);
  if (!(root >= wrapMul(v.rootThreshold, f))) return kLossRoot;
  const int32_t up = featureValue(v.upright, w);
  if (!(up >= wrapMul(v.uprightThreshold, f))) return kLossUpright;
  const bool left = featureValue(v.side[0], w) < wrapMul(v.sideThreshold, f);
  const int32_t branch = featureValue(left ? v.leftBranch[0] : v.rightBranch[0], w);
  const bool a = branch >= wrapMul(left ? v.leftLow : v.rightLow, f);
  const bool b = branch <= wrapMul(left ? v.leftHigh : v.rightHigh, f);
  if (!a && !b) return kLossBranch;
  bool ran = false;
  bool profilePass = false, frontalPass = false;
  if (b) {
    profilePass =
        pairsPass(left ? v.profileLeft[0] : v.profileRight[0], v.profileThresholds, 6, w, f);
    if (profilePass) {
      ran = true;
      const int32_t index = left ? 8 : 4;
      if (qel_kst_tak_FaceFinderCascadeData_eval(&tree->instances[index], w, f,
                                                 tree->instanceTables[index], inv15) != 0) {
        return kLossAccepted;
      }
    }
  }
  if (a) {
    frontalPass = pairsPass(v.frontal[0], v.frontalThresholds, 3, w, f);
    if (frontalPass) {
      ran = true;
      const int32_t front = featureValue(v.front[0], w);
      const int32_t tf = wrapMul(v.frontThreshold, f), minus = wrapMul(tf, -1);
      int32_t index = 0;
      if (front < tf && front <= minus) {
        index = 16;
      } else if (front >= tf && front > minus) {
        index = 12;
      }
      if (qel_kst_tak_FaceFinderCascadeData_eval(&tree->instances[index], w, f,
                                                 tree->instanceTables[index], inv15) != 0) {
        return kLossAccepted;
      }
    }
  }
  if (ran) return kLossCascade;
  if (a && b) return kLossBothPairs;
  return a ? kLossFrontalPairs : kLossProfilePairs;
}

// One tree with the built-in cascades, bound to the words, and a sampler of
// single windows the way the trainer samples them.
class Tracer {
 public:
  explicit Tracer(const FaceViewTreeThresholds& words) {
    if (!ctx_.ok()) return;
    qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&set_);
    qel_kst_tak_construct_FaceFinderCascadeTreeSC(&tree_, ctx_.heap());
    sampler_ = std::make_unique<qel::cascade::WindowSampler>(&ctx_);
    ok_ = qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&tree_, &set_) == QEL_OK &&
          qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(&tree_, 3) == QEL_OK &&
          qel::faceTreeBindThresholds(&tree_, words);
  }
  ~Tracer() {
    sampler_.reset();
    qel_kst_tak_FaceFinderCascadeTreeSC_clear(&tree_);
  }
  bool ok() const { return ok_; }

  int trace(const Luma& img, int x, int y, int size) {
    qel::cascade::WindowSampler::Loaded w;
    if (!sampler_->loadForTree(img, x, y, size, &tree_, &w)) return kLossNotSampled;
    return traceRotation1(&tree_, w.window, w.f, ctx_.tables().invTable15);
  }

 private:
  qel::cascade::LibraryContext ctx_{32u << 20};
  qel_kst_tak_FaceFinderCascadeSet set_{};
  qel_kst_tak_FaceFinderCascadeTreeSC tree_{};
  std::unique_ptr<qel::cascade::WindowSampler> sampler_;
  bool ok_ = false;
};

// The labelled window as the picture shows it (the trainer's framing, not
// turned), traced through the tree.
int traceFace(Tracer& tracer, const Luma& picture, const FaceLabel& face) {
  qel::cascade::FaceWindow fw;
  if (!qel::cascade::faceWindow(face, &fw)) return kLossNotSampled;
  fw.angle = 0;
  qel::cascade::Augment asIs;
  asIs.maxOutside = 1;
  qel::cascade::Rng unused(1);
  Luma crop;
  int x = 0, y = 0, size = 0;
  if (!qel::cascade::faceCrop(picture, fw, unused, asIs, false, &crop, &x, &y, &size)) {
    return kLossNotSampled;
  }
  return tracer.trace(crop, x, y, size);
}

// ---------------------------------------------------------------- evaluation

struct Score {
  int faces[kTiltBinCount] = {};
  int found[kTiltBinCount] = {};
  int yawFaces[kYawBinCount] = {};
  int yawFound[kYawBinCount] = {};
  int allFaces = 0, allFound = 0;
  int pictures = 0, negatives = 0;
  int fp = 0, fpNegatives = 0;
  double negativeSeconds = 0;  // finder CPU time over the face-free pictures
  // Per face (picture order), whether it is found.
  std::vector<uint8_t> foundFace;
  double fpPerNegative() const { return negatives > 0 ? double(fpNegatives) / negatives : 0; }
  double fpPerPicture() const { return pictures > 0 ? double(fp) / pictures : 0; }
};

// Every picture through the finder bound to the words, on `threads`
// threads (pictures sorted by size, so each thread's finder is rebuilt only
// when the size changes).
Score evaluateWords(const std::vector<Picture>& pictures, const std::vector<size_t>& faceStart,
                    const FaceViewTreeThresholds& words, int threads) {
  struct PerPicture {
    std::vector<uint8_t> found;
    int fp = 0;
    double seconds = 0;
  };
  std::vector<PerPicture> per(pictures.size());
  std::atomic<size_t> next{0};
  const BoxMapping m = finderMapping();
  auto worker = [&]() {
    const DetectFn detect = finderDetector(nullptr, &words);
    constexpr size_t kChunk = 8;
    for (;;) {
      const size_t begin = next.fetch_add(kChunk);
      if (begin >= pictures.size()) break;
      for (size_t i = begin; i < std::min(pictures.size(), begin + kChunk); ++i) {
        const Picture& p = pictures[i];
        const double t0 = threadSeconds();
        const std::vector<Box> boxes = detect(p.luma);
        per[i].seconds = threadSeconds() - t0;
        std::vector<Box> found;
        for (const Box& b : boxes) found.push_back(m.toLabel(b));
        const PictureMatch pm = matchPicture(*p.record, found);
        per[i].found.assign(p.record->faces.size(), 0);
        for (size_t k = 0; k < pm.faceMatch.size(); ++k) per[i].found[k] = pm.faceMatch[k] >= 0;
        per[i].fp = int(pm.falsePositives.size());
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();

  Score s;
  s.foundFace.assign(faceStart.back(), 0);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const ImageRecord& r = *pictures[i].record;
    ++s.pictures;
    s.fp += per[i].fp;
    if (r.negative) {
      ++s.negatives;
      s.fpNegatives += per[i].fp;
      s.negativeSeconds += per[i].seconds;
    }
    for (size_t k = 0; k < r.faces.size(); ++k) {
      const int tilt = tiltBinOf(r.faces[k]), yaw = yawOf(r.faces[k]).bin;
      const bool hit = per[i].found[k] != 0;
      ++s.faces[tilt];
      ++s.yawFaces[yaw];
      ++s.allFaces;
      s.found[tilt] += hit;
      s.yawFound[yaw] += hit;
      s.allFound += hit;
      s.foundFace[faceStart[i] + k] = hit;
    }
  }
  return s;
}

std::string pct(int a, int b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", b > 0 ? 100.0 * a / b : 0.0);
  return buf;
}

// "all 82.9 | tilt 87.0 67.5 4.2 | yaw<15 85.0 15-30 44.8"
std::string recallLine(const Score& s) {
  std::string out = "found " + std::to_string(s.allFound) + " (" + pct(s.allFound, s.allFaces) +
                    " %) tilt <10/10-20/20-30 " + pct(s.found[kTilt0], s.faces[kTilt0]) + "/" +
                    pct(s.found[kTilt10], s.faces[kTilt10]) + "/" +
                    pct(s.found[kTilt20], s.faces[kTilt20]) + " yaw <15/15-30 " +
                    pct(s.yawFound[kYaw0], s.yawFaces[kYaw0]) + "/" +
                    pct(s.yawFound[kYaw15], s.yawFaces[kYaw15]);
  char buf[96];
  std::snprintf(buf, sizeof buf, " fp %d (%d face-free, %.4f)", s.fp, s.fpNegatives,
                s.fpPerNegative());
  return out + buf;
}

// ---------------------------------------------------------------- diagnosis report

struct LossTable {
  int counts[kTiltBinCount][2][kLossCount] = {};  // [tilt][0 found, 1 missed][loss]
};

LossTable diagnose(const std::vector<Picture>& pictures, const std::vector<size_t>& faceStart,
                   const Score& score, const FaceViewTreeThresholds& words, int threads) {
  std::vector<int> loss(faceStart.back(), kLossNotSampled);
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    Tracer tracer(words);
    if (!tracer.ok()) return;
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= pictures.size()) break;
      const ImageRecord& r = *pictures[i].record;
      for (size_t k = 0; k < r.faces.size(); ++k) {
        loss[faceStart[i] + k] = traceFace(tracer, pictures[i].luma, r.faces[k]);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  LossTable table;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const ImageRecord& r = *pictures[i].record;
    for (size_t k = 0; k < r.faces.size(); ++k) {
      const size_t at = faceStart[i] + k;
      ++table.counts[tiltBinOf(r.faces[k])][score.foundFace[at] ? 0 : 1][loss[at]];
    }
  }
  return table;
}

std::string formatLossTable(const LossTable& t) {
  std::ostringstream out;
  out << "| tilt | finder | faces |";
  for (int k = 0; k < kLossCount; ++k) out << ' ' << lossName(k) << " |";
  out << "\n|---|---|---|";
  for (int k = 0; k < kLossCount; ++k) out << "---|";
  out << '\n';
  for (int b = kTilt0; b <= kTilt30; ++b) {
    for (int missed = 0; missed < 2; ++missed) {
      int faces = 0;
      for (int k = 0; k < kLossCount; ++k) faces += t.counts[b][missed][k];
      out << "| " << tiltBinName(b) << " | " << (missed ? "missed" : "found") << " | " << faces
          << " |";
      for (int k = 0; k < kLossCount; ++k) out << ' ' << t.counts[b][missed][k] << " |";
      out << '\n';
    }
  }
  return out.str();
}

// ---------------------------------------------------------------- search

struct Step {
  int word = -1;
  int32_t from = 0, to = 0;
  Score score;
  double cost = 1;  // against the starting words
};

int parse(int argc, char** argv, Options* o) {
  kestrilon_tools::Options options(
      "TrainViewTree", "[options]",
      "Trains the view tree's threshold words on the train split: where the tree loses the\n"
      "training faces, then a coordinate search end to end through the finder.");
  options.text("--data", &o->data, "DIR", "the labelled face data (default ../shared/data/faces)")
      .text("--start", &o->start, "FILE", "starting words (default: the built-in ones)")
      .text("--out", &o->out, "FILE", "the checkpoint written (default viewtree.thresholds)")
      .integer("--threads", &o->threads, "N", "worker threads (default 6)")
      .integer("--rounds", &o->rounds, "N", "most moves kept (default 12)")
      .number("--step", &o->step, "F", "first step, share of a factor (default 0.25)")
      .integer("--min-step", &o->minStep, "N", "smallest factor step (default 32)")
      .integer("--halvings", &o->halvings, "N", "step halvings before stopping (default 2)")
      .number("--fp-limit", &o->fpLimit, "F",
              "most false positives per face-free picture (default 0.02)")
      .number("--fp-picture-limit", &o->fpPictureLimit, "F",
              "most false positives per picture (default 0.01)")
      .number("--cost-limit", &o->costLimit, "F",
              "most cost per frame against the starting words (default 1.3)")
      .flag("--diagnose", &o->diagnose, "only tell where the tree loses the training faces");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun) {
    return kestrilon_tools::exitStatus(outcome);
  }
  if (o->threads < 1 || o->threads > 64 || o->rounds < 0 || !(o->step > 0) || o->step > 4 ||
      o->minStep < 1 || o->halvings < 0 || !(o->fpLimit >= 0) || !(o->costLimit > 0)) {
    std::fprintf(stderr,
                 "TrainViewTree: --threads 1..64, --rounds >= 0, --step in (0, 4], --min-step "
                 ">= 1, --halvings >= 0, limits not negative\n");
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int status = parse(argc, argv, &o);
  if (status >= 0) return status;
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&]() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::string error;
  FaceViewTreeThresholds words = qel::kFaceViewTreeThresholds;
  if (!o.start.empty()) {
    qel::cascade::ViewTreeCheckpoint c;
    if (!qel::cascade::loadViewTreeCheckpoint(o.start, &c, &error)) {
      std::fprintf(stderr, "TrainViewTree: %s\n", error.c_str());
      return 1;
    }
    words = c.values;
  }
  const FaceViewTreeThresholds startWords = words;
  const std::string annotations = o.data + "/annotations.jsonl";
  std::vector<ImageRecord> records;
  if (!qel::cascade::loadAnnotations(annotations, &records, &error)) {
    std::fprintf(stderr, "TrainViewTree: %s\n", error.c_str());
    return 1;
  }
  kestrilon_tools::Fnv fnv;
  uint64_t bytes = 0;
  kestrilon_tools::fileChecksum(annotations, &fnv, &bytes);
  // Pictures of the train split, decoded once, sorted by size.
  std::vector<Picture> pictures;
  for (const ImageRecord& r : records) {
    if (r.split != "train") continue;
    Picture p;
    p.record = &r;
    if (!qel::cascade::loadLuma(o.data + "/" + r.file, &p.luma, &error)) {
      std::fprintf(stderr, "TrainViewTree: %s\n", error.c_str());
      return 1;
    }
    pictures.push_back(std::move(p));
  }
  std::stable_sort(pictures.begin(), pictures.end(), [](const Picture& a, const Picture& b) {
    return std::make_pair(a.luma.width, a.luma.height) <
           std::make_pair(b.luma.width, b.luma.height);
  });
  std::vector<size_t> faceStart{0};
  for (const Picture& p : pictures) faceStart.push_back(faceStart.back() + p.record->faces.size());
  std::printf("train: %zu pictures, %zu faces, decoded in %.1f s\n", pictures.size(),
              faceStart.back(), elapsed());
  std::fflush(stdout);

  const int threads = int(o.threads);
  const Score start = evaluateWords(pictures, faceStart, words, threads);
  std::printf("starting words: %s, face-free cost %.2f s (%.1f s)\n", recallLine(start).c_str(),
              start.negativeSeconds, elapsed());
  const LossTable losses = diagnose(pictures, faceStart, start, words, threads);
  std::printf(
      "\nwhere the view tree loses the labelled window as shown (rotation 1), by head tilt\n%s\n",
      formatLossTable(losses).c_str());
  std::fflush(stdout);
  if (o.diagnose) return 0;

  // The cost of a candidate is against the starting words measured in the
  // same round, so that a busier host does not read as a dearer candidate.
  std::vector<Step> path;
  Score current = start;
  double currentCost = 1;
  double share = o.step;
  int halvings = 0;
  for (long round = 0; round < o.rounds;) {
    struct Tried {
      int word;
      int32_t value;
      Score score;
      double cost;
    };
    std::vector<Tried> tried;
    const double baseSeconds =
        evaluateWords(pictures, faceStart, startWords, threads).negativeSeconds;
    for (int k = 0; k < qel::kTreeWordCount; ++k) {
      const int32_t f = words.words[k].factor;
      const int32_t delta =
          std::max<int32_t>(int32_t(o.minStep), int32_t(std::lround(std::fabs(f) * share)));
      for (const int sign : {-1, +1}) {
        FaceViewTreeThresholds candidate = words;
        candidate.words[k].factor = f + sign * delta;
        const Score s = evaluateWords(pictures, faceStart, candidate, threads);
        const double cost = s.negativeSeconds / baseSeconds;
        std::printf("round %ld step %.3f candidate %s %d -> %d: %s cost %.3f (%.0f s)\n", round + 1,
                    share, qel::faceTreeWordName(k), f, candidate.words[k].factor,
                    recallLine(s).c_str(), cost, elapsed());
        std::fflush(stdout);
        tried.push_back(Tried{k, candidate.words[k].factor, s, cost});
      }
    }
    int best = -1;
    double bestRatio = 0;
    for (size_t i = 0; i < tried.size(); ++i) {
      const Tried& t = tried[i];
      const int gain = t.score.allFound - current.allFound;
      if (gain <= 0) continue;
      if (t.score.fpPerNegative() > o.fpLimit || t.score.fpPerPicture() > o.fpPictureLimit) {
        continue;
      }
      if (t.cost > o.costLimit) continue;
      const double ratio = gain / std::max(0.01, t.cost - currentCost);
      if (best < 0 || ratio > bestRatio) {
        best = int(i);
        bestRatio = ratio;
      }
    }
    if (best < 0) {
      if (halvings >= o.halvings) break;
      ++halvings;
      share *= 0.5;
      std::printf("no move gains: step %.3f\n", share);
      continue;
    }
    const Tried& t = tried[size_t(best)];
    Step s;
    s.word = t.word;
    s.from = words.words[t.word].factor;
    s.to = t.value;
    s.score = t.score;
    s.cost = t.cost;
    words.words[t.word].factor = t.value;
    current = t.score;
    currentCost = t.cost;
    path.push_back(s);
    ++round;
    std::printf("kept %s %d -> %d: %s cost %.3f (%.0f s)\n", qel::faceTreeWordName(s.word), s.from,
                s.to, recallLine(s.score).c_str(), s.cost, elapsed());
    std::fflush(stdout);
  }

  // The chosen words against the starting ones, measured side by side.
  const Score endStart = evaluateWords(pictures, faceStart, startWords, threads);
  const Score endChosen = evaluateWords(pictures, faceStart, words, threads);
  const double endCost = endChosen.negativeSeconds / endStart.negativeSeconds;
  std::printf("\nstarting words: %s\nchosen words:   %s cost %.3f\n", recallLine(endStart).c_str(),
              recallLine(endChosen).c_str(), endCost);
  const LossTable after = diagnose(pictures, faceStart, endChosen, words, threads);
  std::printf("\nwith the chosen words, where the tree loses the labelled window\n%s\n",
              formatLossTable(after).c_str());

  std::ostringstream cp;
  cp << "# View tree threshold words: factor and bias of each word, threshold =\n"
        "# (area x factor + bias) >> 7 with the node's scaled area.\n"
        "# made by: TrainViewTree";
  for (int i = 1; i < argc; ++i) cp << ' ' << argv[i];
  cp << "\n# data: annotations.jsonl " << bytes << " bytes, fnv1a64 "
     << kestrilon_tools::hex64(fnv.h) << ", split train: " << pictures.size() << " pictures, "
     << faceStart.back() << " faces, " << start.negatives << " face-free\n"
     << "# finder: built-in cascades, minimum face short side / 20, semi-planar, accuracy 3\n"
     << "# search: coordinate steps of " << o.step << " of a factor (at least " << o.minStep
     << "), " << o.halvings << " halvings, limits fp per face-free picture " << o.fpLimit
     << ", per picture " << o.fpPictureLimit << ", cost " << o.costLimit
     << " x the starting words (finder CPU time over the face-free pictures); no random draws\n"
     << "# start: " << (o.start.empty() ? std::string("the built-in words") : o.start) << ": "
     << recallLine(start) << "\n";
  for (const Step& s : path) {
    cp << "# kept " << qel::faceTreeWordName(s.word) << ' ' << s.from << " -> " << s.to << ": "
       << recallLine(s.score) << ", cost " << s.cost << "\n";
  }
  cp << "# end, measured again side by side: start " << recallLine(endStart) << "; chosen "
     << recallLine(endChosen) << ", cost " << endCost << "\n";
  cp << qel::cascade::formatViewTreeWords(words);
  std::ofstream out(o.out, std::ios::binary);
  out << cp.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "TrainViewTree: cannot write %s\n", o.out.c_str());
    return 1;
  }
  std::printf("wrote %s (%.0f s)\n", o.out.c_str(), elapsed());
  return 0;
}
