// Trains the smile forest, the blink forest and the blink stumps on aligned
// faces of the labelled face data, with the features computed by the
// library's own feature code, and writes the two generated table sources.
//
//   TrainAttributeForests SMILE_OUT.cpp BLINK_OUT.cpp --data FACES_DIR [--threads N]
//       [--road engine|teacher|both] [--teacher-smile] [--smile-depth N]
//       [--smile-split-features N] [--synthetic-share S] [--real-closed-weight W]
//       [--jitter-cuts N] [--seed N] [--compare-synthetic]
//
// By default the training faces come from the engine's road (the face finder,
// the registration on its box, the registration's aligned face), so the
// scorers learn what they will be shown; the val faces are measured on both
// that road and the teachers' cuts.  Deterministic for a given data folder:
// fixed seeds, faces cut in parallel but turned into rows in record order,
// trees built in parallel but each from its own seed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "face/register/BlinkDetect.h"
#include "face/register/BlinkFeatures.h"
#include "face/register/RandomForest.h"
#include "face/register/SmileDetect.h"
#include "runtime/Heap.h"
#include "tools/cascade/FaceData.h"
#include "tools/common/Options.h"
#include "tools/common/Provenance.h"
#include "tools/eval/FaceEvalCore.h"
#include "tools/forest/AlignedFaces.h"
#include "tools/forest/EngineFaces.h"
#include "tools/forest/ForestTrain.h"

using namespace qel;
using namespace qel::forest;

namespace {

using kestrilon_tools::Fnv;
using kestrilon_tools::hex64;

// The seed of every random draw (--seed); the tables are made with this one.
constexpr uint64_t kDefaultSeed = 20261227;
// Share of the open val faces that also give a synthetic closed copy (for
// the measurement beside the real closed faces).
constexpr double kValSyntheticShare = 0.5;
// Box jitter of the extra engine-road cuts (--jitter-cuts): up to this share
// of the side in each direction, and up to this share larger or smaller.
constexpr double kJitterShift = 0.05;
constexpr double kJitterScale = 0.08;
// Teacher smile labels taken as sure (with --teacher-smile).
constexpr double kHappyYes = 0.8;
constexpr double kHappyNo = 0.1;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// When the run started, for the progress lines.
const std::chrono::steady_clock::time_point gStart = std::chrono::steady_clock::now();

void progress(int done, int trees) {
  if (done % 10 == 0 || done == trees) {
    std::fprintf(stderr, "  tree %d of %d (%.0f s)\n", done, trees, seconds(gStart));
  }
}

void stumpProgress(int done, int rounds) {
  if (done % 10 == 0 || done == rounds) {
    std::fprintf(stderr, "  stump %d of %d (%.0f s)\n", done, rounds, seconds(gStart));
  }
}

// Features of an aligned face by the scorers' own code.
class Features {
 public:
  Features() : buffer_(1u << 20) {
    qel_kst_tak_construct_Heap(&heap_, buffer_.data(), static_cast<uint32_t>(buffer_.size()));
  }
  bool smile(const AlignedFace& f, int32_t* out) {
    AlignedFace copy = f;
    qel_kst_tak_Image img = wrap(copy);
    return smileNormaliseCentre(&img, out) != 0;
  }
  bool blink(const AlignedFace& f, int32_t* out) {
    AlignedFace copy = f;
    qel_kst_tak_Image img = wrap(copy);
    bool flat = false;
    return blinkFeatureStage(&heap_, &img, out, &flat) == QEL_OK && !flat;
  }

 private:
  qel_kst_tak_Image wrap(AlignedFace& f) {
    qel_kst_tak_Image img;
    qel_kst_tak_construct_Image(&img, &heap_);
    qel_kst_tak_Image_init(&img, kAlignedSide, kAlignedSide, f.pixels, QEL_FORMAT_UINT8);
    return img;
  }
  std::vector<uint8_t> buffer_;
  qel_kst_tak_Heap heap_;
};

void writeWords(std::ostream& o, const char* name, const std::vector<int32_t>& v) {
  o << "constexpr int32_t " << name << "[" << v.size() << "] = {";
  for (size_t i = 0; i < v.size(); ++i) {
    o << (i % 12 == 0 ? "\n    " : " ") << v[i] << ",";
  }
  o << "\n};\n";
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Out-of-fold scores of the settings: each fold's engine cuts scored by
// models trained on the other folds' rows (all their cuts, mirrors and
// synthetic closures), pooled into one AUC per model with its standard
// error.  Writes nothing.
int crossValidate(int folds, bool withSmile, bool withBlinkForest, bool withStumps,
                  const Dataset& smile, const std::vector<uint64_t>& smileGroup,
                  const std::vector<uint8_t>& smilePrimary, ForestParams sp, const Dataset& blink,
                  const std::vector<uint64_t>& blinkGroup, const std::vector<uint8_t>& blinkPrimary,
                  ForestParams bp, const std::vector<double>& stumpWeight, int stumpFeatures,
                  uint64_t stumpSeed) {
  // Hanley and McNeil's standard error of an AUC.
  auto standardError = [](double a, int pos, int neg) {
    const double q1 = a / (2 - a), q2 = 2 * a * a / (1 + a);
    const double v =
        (a * (1 - a) + (pos - 1) * (q1 - a * a) + (neg - 1) * (q2 - a * a)) / (double(pos) * neg);
    return std::sqrt(std::max(0.0, v));
  };
  auto report = [&](const char* what, const std::vector<double>& score,
                    const std::vector<uint8_t>& positive) {
    int pos = 0;
    for (uint8_t p : positive) pos += p;
    const int neg = int(positive.size()) - pos;
    const double a = areaUnderCurve(score, positive);
    std::fprintf(stderr, "cv %s: AUC %.4f +- %.4f (%d positive, %d negative)\n", what, a,
                 standardError(a, pos, neg), pos, neg);
    std::printf("%s %.4f %.4f %d %d\n", what, a, standardError(a, pos, neg), pos, neg);
  };
  auto foldOf = [&](uint64_t g) { return int(g % uint64_t(folds)); };
  std::vector<double> smileScore, forestScore, stumpScore, stumpSign;
  std::vector<uint8_t> smiling, closed;
  for (int k = 0; k < folds; ++k) {
    std::fprintf(stderr, "fold %d of %d (%.0f s)\n", k + 1, folds, seconds(gStart));
    std::vector<int> train;
    for (int i = 0; withSmile && i < smile.rows(); ++i)
      if (foldOf(smileGroup[size_t(i)]) != k) train.push_back(i);
    if (withSmile) {
      sp.bootstrapSize = int(train.size());
      const FlatForest sf = trainForest(smile, train, sp);
      for (int i = 0; i < smile.rows(); ++i) {
        if (foldOf(smileGroup[size_t(i)]) != k || !smilePrimary[size_t(i)]) continue;
        smileScore.push_back(forestShare(sf, smile.row(i)));
        smiling.push_back(smile.labels[i]);
      }
    }
    if (!withBlinkForest && !withStumps) continue;
    train.clear();
    int open = 0;
    for (int i = 0; i < blink.rows(); ++i) {
      if (foldOf(blinkGroup[size_t(i)]) == k) continue;
      train.push_back(i);
      open += blink.labels[i];
    }
    bp.bootstrapSize = open;
    FlatForest bf;
    if (withBlinkForest) bf = trainForest(blink, train, bp);
    StumpModel st;
    if (withStumps) {
      st = trainStumps(blink, train, kBlinkStumpCount, stumpFeatures, stumpSeed, nullptr,
                       &stumpWeight);
    }
    for (int i = 0; i < blink.rows(); ++i) {
      if (foldOf(blinkGroup[size_t(i)]) != k || !blinkPrimary[size_t(i)]) continue;
      if (withBlinkForest) forestScore.push_back(1.0 - forestShare(bf, blink.row(i)));
      if (withStumps) {
        const int64_t sum = stumpSum(st, blink.row(i));
        stumpScore.push_back(-double(sum));
        stumpSign.push_back(sum < 0 ? 1.0 : 0.0);  // the scorer's 255 or 0
      }
      closed.push_back(blink.labels[i] == 0);
    }
  }
  if (withSmile) report("smile_forest", smileScore, smiling);
  if (withBlinkForest) report("blink_forest", forestScore, closed);
  if (!withStumps) return 0;
  report("blink_stump_sum", stumpScore, closed);
  report("blink_stump_score", stumpSign, closed);
  // The stumps' answer is 0 or 255 only: its AUC is the mean of the shares of
  // closed faces answered 255 and open faces answered 0.
  int hit[2] = {0, 0}, all[2] = {0, 0};
  for (size_t i = 0; i < closed.size(); ++i) {
    ++all[closed[i]];
    hit[closed[i]] += (stumpSign[i] > 0) == (closed[i] != 0);
  }
  std::printf("blink_stump_score closed %d of %d, open %d of %d\n", hit[1], all[1], hit[0], all[0]);
  return 0;
}

std::string forestSummary(const FlatForest& f, int features) {
  ForestModel m{f.roots.data(), static_cast<int32_t>(f.roots.size()), f.nodes.data(),
                static_cast<int32_t>(f.nodes.size())};
  ForestCheck c;
  forestValidate(m, features, &c);
  std::ostringstream s;
  s << f.roots.size() << " trees, " << c.splitCount << " splits, " << c.leafCount
    << " leaves, longest path " << c.maxDepth << " splits, " << c.voteTotal << " votes per tree, "
    << f.nodes.size() << " node words";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string smileOut, blinkOut, dataDir;
  long threadCount = 4;
  std::string road = "engine";
  bool teacherSmile = false, compareSynthetic = false;
  double syntheticShare = 0.15, realClosedWeight = 20;
  long smileDepth = 16, smileSplitFeatures = 5, smileMinLeaf = 16, jitterCuts = 1;
  long blinkDepth = 8, blinkSplitFeatures = 150, blinkMinLeaf = 4, stumpFeatures = 1500;
  double stumpRealWeight = 60;
  long cvFolds = 0;
  std::string cvModels = "all", cvVary;
  long seedOption = long(kDefaultSeed);
  kestrilon_tools::Options options(
      "TrainAttributeForests", "SMILE_OUT.cpp BLINK_OUT.cpp --data DIR [options]",
      "Trains the smile and blink forests and the blink stumps on aligned faces of the\n"
      "labelled face data and writes their table sources.");
  options.positional("SMILE_OUT.cpp", &smileOut, "the smile forest source to write")
      .positional("BLINK_OUT.cpp", &blinkOut, "the blink forest and stumps source to write")
      .text("--data", &dataDir, "DIR", "the labelled face data")
      .integer("--threads", &threadCount, "N", "worker threads (default 4)")
      .text("--road", &road, "engine|teacher|both",
            "where the training faces come from: the engine's own finder, registration and "
            "aligned face (default), cuts through the teachers' eye and mouth points, or both")
      .flag("--teacher-smile", &teacherSmile,
            "also train on faces without smile ground truth whose expression teacher is sure "
            "(happy above 0.8 or below 0.1)")
      .integer("--smile-depth", &smileDepth, "N", "depth of the smile trees (default 16)")
      .integer("--smile-split-features", &smileSplitFeatures, "N",
               "random features tried per smile split (default 5)")
      .number("--synthetic-share", &syntheticShare, "S",
              "share of the open training faces that also give a synthetically closed copy "
              "(default 0.15; 0 none)")
      .number("--real-closed-weight", &realClosedWeight, "W",
              "how much more often a real closed face is drawn than a synthetic one (default 20)")
      .integer("--smile-min-leaf", &smileMinLeaf, "N",
               "bootstrap draws per smile leaf at least (default 16)")
      .integer("--blink-depth", &blinkDepth, "N", "depth of the blink trees (default 8)")
      .integer("--blink-split-features", &blinkSplitFeatures, "N",
               "random features tried per blink split (default 150)")
      .integer("--blink-min-leaf", &blinkMinLeaf, "N",
               "bootstrap draws per blink leaf at least (default 4)")
      .integer("--stump-features", &stumpFeatures, "N",
               "random features tried per boosting round of the stumps (default 1500)")
      .number("--stump-real-weight", &stumpRealWeight, "W",
              "start weight of a real closed face in the stumps' boosting against a synthetic "
              "one (default 60)")
      .integer("--cv", &cvFolds, "K",
               "measure the settings by K-fold cross-validation on the train split (folds by "
               "person: one video, one subject) and write no tables")
      .text("--cv-models", &cvModels, "smile|blink|blink-forest|stumps|all",
            "the models --cv measures: the smile forest, the blink forest and stumps, the "
            "blink forest or the stumps alone, or all (default)")
      .text("--cv-vary", &cvVary, "NAME=V1,V2,...",
            "with --cv, measure once per value of one training setting (a forest or stump option "
            "above without its dashes; not the cutting ones)")
      .integer("--jitter-cuts", &jitterCuts, "N",
               "extra engine-road cuts per training face from a moved and scaled finder box "
               "(default 1, at most 8)")
      .integer("--seed", &seedOption, "N", "seed of every random draw (default 20261227)")
      .flag("--compare-synthetic", &compareSynthetic,
            "also train the blink models without the synthetic closures and print their val AUC");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  const uint64_t seed = uint64_t(seedOption);
  if (dataDir.empty()) {
    std::fprintf(stderr, "TrainAttributeForests: --data is needed (see --help)\n");
    return 2;
  }
  if (road != "engine" && road != "teacher" && road != "both") {
    std::fprintf(stderr, "TrainAttributeForests: --road takes engine, teacher or both\n");
    return 2;
  }
  const bool trainEngine = road != "teacher", trainTeacher = road != "engine";
  if (smileDepth < 1 || smileDepth > 16 || smileSplitFeatures < 1 ||
      smileSplitFeatures > kSmileFeatureCount) {
    std::fprintf(stderr,
                 "TrainAttributeForests: --smile-depth takes 1..16, --smile-split-features "
                 "1..%d\n",
                 int(kSmileFeatureCount));
    return 2;
  }
  if (smileMinLeaf < 1 || blinkDepth < 1 || blinkDepth > 16 || blinkSplitFeatures < 1 ||
      blinkSplitFeatures > kBlinkFeatureCount || blinkMinLeaf < 1 || stumpFeatures < 1 ||
      stumpFeatures > kBlinkFeatureCount || !(stumpRealWeight > 0) || cvFolds < 0 || cvFolds == 1 ||
      cvFolds > 20) {
    std::fprintf(stderr,
                 "TrainAttributeForests: --smile-min-leaf and --blink-min-leaf take 1 or more, "
                 "--blink-depth 1..16, --blink-split-features and --stump-features 1..%d, "
                 "--stump-real-weight a positive number, --cv 0 or 2..20\n",
                 int(kBlinkFeatureCount));
    return 2;
  }
  if (cvModels != "smile" && cvModels != "blink" && cvModels != "blink-forest" &&
      cvModels != "stumps" && cvModels != "all") {
    std::fprintf(stderr,
                 "TrainAttributeForests: --cv-models takes smile, blink, blink-forest, stumps or "
                 "all\n");
    return 2;
  }
  if (jitterCuts < 0 || jitterCuts > 8) {
    std::fprintf(stderr, "TrainAttributeForests: --jitter-cuts takes 0..8\n");
    return 2;
  }
  if (!(syntheticShare >= 0 && syntheticShare <= 1) || !(realClosedWeight > 0)) {
    std::fprintf(stderr,
                 "TrainAttributeForests: --synthetic-share takes 0..1, --real-closed-weight a "
                 "positive number\n");
    return 2;
  }
  const int threads = int(std::max(1L, std::min(threadCount, 256L)));
  const auto t0 = std::chrono::steady_clock::now();

  const std::string annPath = dataDir + "/annotations.jsonl";
  std::vector<cascade::ImageRecord> records;
  std::vector<AttributeLabels> labels;
  std::string error;
  if (!cascade::loadAnnotations(annPath, &records, &error) ||
      !loadAttributeLabels(annPath, &labels, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (records.size() != labels.size()) {
    std::fprintf(stderr, "%s: records and label lines disagree\n", annPath.c_str());
    return 1;
  }
  Fnv annSum;
  annSum.addFile(annPath);

  // Faces the trainer looks at: one face, not an unverified crop, with the
  // teachers' eye and mouth points, labelled for smile or eyes.
  struct Wanted {
    size_t record;
    bool smile, blink, train;
    int smileLabel;
  };
  std::vector<Wanted> wanted;
  for (size_t r = 0; r < records.size(); ++r) {
    const cascade::ImageRecord& rec = records[r];
    const AttributeLabels& l = labels[r];
    if (rec.negative || rec.faces.size() != 1) continue;
    const cascade::FaceLabel& face = rec.faces[0];
    if (face.src == "crop_unverified" || !face.hasEyes) continue;
    const bool train = rec.split == "train";
    if (!train && rec.split != "val") continue;
    int smileLabel = l.smile;
    // Confident teacher labels only train, and only where no ground truth is.
    if (smileLabel < 0 && teacherSmile && train && l.happy >= 0) {
      if (l.happy > kHappyYes) smileLabel = 1;
      if (l.happy < kHappyNo) smileLabel = 0;
    }
    const bool useSmile = smileLabel >= 0;
    const bool useBlink = l.eyes >= 0 && l.source != "skimage_lfw";
    if (!useSmile && !useBlink) continue;
    wanted.push_back({r, useSmile, useBlink, train, smileLabel});
  }

  // The aligned faces of every wanted record, cut in parallel (each worker
  // with its own finder and registration), then turned into rows in record
  // order so that the result does not depend on the thread count.
  struct Cut {
    AlignedFace face;
    bool engine;   // from the engine's road, else the teachers' cut
    bool primary;  // the engine's own cut: not mirrored, from the box as found
  };
  struct RecordCuts {
    std::vector<Cut> cuts;  // train: the face and its mirror; val: teacher cut, engine cut
    int engineTried = 0, engineFound = 0;
    std::string error;
  };
  std::vector<RecordCuts> cuts(wanted.size());
  std::vector<Fnv> fileSums(wanted.size());
  std::atomic<size_t> next{0}, done{0};
  std::fprintf(stderr, "cutting %zu aligned faces (%s road for training, %d threads)\n",
               wanted.size(), road.c_str(), threads);
  auto work = [&] {
    EngineRoad road;
    for (size_t w; (w = next++) < wanted.size();) {
      const Wanted& want = wanted[w];
      const cascade::ImageRecord& rec = records[want.record];
      RecordCuts& out = cuts[w];
      cascade::Luma picture;
      const std::string path = dataDir + "/" + rec.file;
      if (!cascade::loadLuma(path, &picture, &out.error)) continue;
      fileSums[w].addFile(path);
      auto engineCut = [&](bool mirrored, const BoxJitter& jitter) {
        EngineCut e;
        ++out.engineTried;
        if (!road.cut(picture, rec.faces[0], mirrored, &e, jitter)) {
          out.error = rec.file + ": a library call failed on the engine's road";
        } else if (e.found) {
          ++out.engineFound;
          const bool asFound = jitter.dx == 0 && jitter.dy == 0 && jitter.ds == 0;
          out.cuts.push_back({e.face, true, !mirrored && asFound});
        }
      };
      auto teacherCut = [&](bool mirrored) {
        Cut c{};
        c.engine = false;
        c.primary = false;
        if (cutAlignedFace(picture, rec.faces[0], mirrored, &c.face)) out.cuts.push_back(c);
      };
      for (int mirrored = 0; mirrored < (want.train ? 2 : 1); ++mirrored) {
        if (!want.train || trainTeacher) teacherCut(mirrored != 0);
        if (!want.train || trainEngine) engineCut(mirrored != 0, BoxJitter{});
        // Extra training cuts from boxes placed a little differently.
        SplitMix jr((seed + 11) ^
                    ((uint64_t(want.record) * 2 + uint64_t(mirrored)) * 0x9E3779B97F4A7C15ull));
        for (long j = 0; want.train && trainEngine && j < jitterCuts; ++j) {
          BoxJitter jt;
          jt.dx = (jr.unit() * 2 - 1) * kJitterShift;
          jt.dy = (jr.unit() * 2 - 1) * kJitterShift;
          jt.ds = (jr.unit() * 2 - 1) * kJitterScale;
          engineCut(mirrored != 0, jt);
        }
      }
      const size_t d = ++done;
      if (d % 500 == 0) {
        std::fprintf(stderr, "  %zu of %zu faces cut (%.0f s)\n", d, wanted.size(), seconds(t0));
      }
    }
  };
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
  }

  Dataset smileTrain{kSmileFeatureCount}, smileVal{kSmileFeatureCount},
      smileValEngine{kSmileFeatureCount};
  Dataset blinkTrain{kBlinkFeatureCount}, blinkVal{kBlinkFeatureCount},
      blinkValEngine{kBlinkFeatureCount}, blinkValSynthetic{kBlinkFeatureCount};
  Fnv smileFiles, blinkFiles;
  int smileImages = 0, blinkImages = 0, teacherSmileFaces = 0;
  int engineTried[2] = {0, 0}, engineFound[2] = {0, 0};  // train, val
  Features features;
  SplitMix rng(seed), valRng(seed + 7);
  std::vector<int32_t> vec(kBlinkFeatureCount);
  // Per training row: the fold group of its face and whether it is the
  // engine's own cut (the one cross-validation scores).
  std::vector<uint64_t> smileGroup, blinkGroup;
  std::vector<uint8_t> smilePrimary, blinkPrimary;
  for (size_t w = 0; w < wanted.size(); ++w) {
    const Wanted& want = wanted[w];
    const AttributeLabels& l = labels[want.record];
    const std::string groupKey = foldGroupKey(records[want.record].file);
    Fnv groupSum;
    groupSum.add(groupKey.data(), groupKey.size());
    const uint64_t group = groupSum.h;
    if (!cuts[w].error.empty()) {
      std::fprintf(stderr, "%s\n", cuts[w].error.c_str());
      return 1;
    }
    // The file sums: FNV-1a over each file's own sum, in record order.
    if (want.smile) smileFiles.add(&fileSums[w].h, sizeof(uint64_t)), ++smileImages;
    if (want.blink) blinkFiles.add(&fileSums[w].h, sizeof(uint64_t)), ++blinkImages;
    if (want.smile && l.smile < 0) ++teacherSmileFaces;
    engineTried[want.train ? 0 : 1] += cuts[w].engineTried;
    engineFound[want.train ? 0 : 1] += cuts[w].engineFound;
    for (const Cut& c : cuts[w].cuts) {
      Dataset& sd = want.train ? smileTrain : (c.engine ? smileValEngine : smileVal);
      Dataset& bd = want.train ? blinkTrain : (c.engine ? blinkValEngine : blinkVal);
      if (want.smile && features.smile(c.face, vec.data())) {
        sd.add(vec.data(), want.smileLabel, false);
        if (want.train) smileGroup.push_back(group), smilePrimary.push_back(c.primary);
      }
      if (!want.blink) continue;
      // Leaf word 1 counts closed eyes: class 0 closed, 1 open.
      const int cls = l.eyes == 1 ? 0 : 1;
      if (features.blink(c.face, vec.data())) {
        bd.add(vec.data(), cls, false);
        if (want.train) blinkGroup.push_back(group), blinkPrimary.push_back(c.primary);
      }
      // Synthetic closures: of open training faces, and of open val faces
      // of the engine's road (measured apart from the real ones).
      SplitMix& r = want.train ? rng : valRng;
      const double share = want.train ? syntheticShare : kValSyntheticShare;
      if (cls == 1 && (want.train || c.engine) && share > 0 && r.unit() < share) {
        AlignedFace closed = c.face;
        closeEyes(&closed, 0.2 + 0.4 * r.unit());
        if (features.blink(closed, vec.data())) {
          (want.train ? blinkTrain : blinkValSynthetic).add(vec.data(), 0, true);
          if (want.train) blinkGroup.push_back(group), blinkPrimary.push_back(0);
        }
      }
    }
  }
  auto count = [](const Dataset& d, int cls, int synthetic) {
    int n = 0;
    for (int i = 0; i < d.rows(); ++i)
      n += d.labels[i] == cls && (synthetic < 0 || d.synthetic[i] == synthetic);
    return n;
  };
  std::fprintf(stderr,
               "engine road: finder matched %d of %d training cuts, %d of %d val faces (%.0f s)\n",
               engineFound[0], engineTried[0], engineFound[1], engineTried[1], seconds(t0));
  std::fprintf(stderr,
               "smile: train %d (%d smiling, %d faces by teacher labels), val %d (%d smiling); "
               "blink: train %d open, %d closed (%d synthetic), val %d open, %d closed, "
               "synthetic val %d\n",
               smileTrain.rows(), count(smileTrain, 1, -1), teacherSmileFaces, smileVal.rows(),
               count(smileVal, 1, -1), count(blinkTrain, 1, -1), count(blinkTrain, 0, -1),
               count(blinkTrain, 0, 1), count(blinkVal, 1, -1), count(blinkVal, 0, -1),
               blinkValSynthetic.rows());

  ForestParams sp, bp;
  std::vector<double> stumpWeight;
  auto setUp = [&] {
    sp = ForestParams{};
    sp.trees = kSmileTreeCount;
    sp.maxDepth = int(smileDepth);
    sp.minLeaf = int(smileMinLeaf);
    sp.featuresPerSplit = int(smileSplitFeatures);
    sp.seed = seed + 1;
    sp.threads = threads;
    bp = ForestParams{};
    bp.trees = kBlinkTreeCount;
    bp.maxDepth = int(blinkDepth);
    bp.minLeaf = int(blinkMinLeaf);
    bp.featuresPerSplit = int(blinkSplitFeatures);
    bp.seed = seed + 2;
    bp.threads = threads;
    bp.balanced = true;
    // A real closed face is drawn (forest) or weighted (stumps) more than a
    // synthetic one, which would otherwise outnumber them.
    bp.drawWeight.assign(size_t(blinkTrain.rows()), 1.0);
    stumpWeight.assign(size_t(blinkTrain.rows()), 1.0);
    for (int i = 0; i < blinkTrain.rows(); ++i) {
      if (blinkTrain.labels[i] == 0 && !blinkTrain.synthetic[i]) {
        bp.drawWeight[size_t(i)] = realClosedWeight;
        stumpWeight[size_t(i)] = stumpRealWeight;
      }
    }
  };
  setUp();

  if (cvFolds > 0) {
    // --cv-vary NAME=V1,V2,...: the measure once per value of one setting.
    std::string name;
    std::vector<std::string> values{""};
    if (!cvVary.empty()) {
      const size_t eq = cvVary.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "TrainAttributeForests: --cv-vary takes NAME=V1,V2,...\n");
        return 2;
      }
      name = cvVary.substr(0, eq);
      values.clear();
      std::stringstream list(cvVary.substr(eq + 1));
      for (std::string v; std::getline(list, v, ',');) values.push_back(v);
    }
    for (const std::string& v : values) {
      if (!name.empty()) {
        const double x = std::atof(v.c_str());
        if (!(x > 0) || x > kBlinkFeatureCount) {
          std::fprintf(stderr, "TrainAttributeForests: --cv-vary value %s is out of range\n",
                       v.c_str());
          return 2;
        }
        if (name == "smile-depth")
          smileDepth = long(x);
        else if (name == "smile-split-features")
          smileSplitFeatures = long(x);
        else if (name == "smile-min-leaf")
          smileMinLeaf = long(x);
        else if (name == "blink-depth")
          blinkDepth = long(x);
        else if (name == "blink-split-features")
          blinkSplitFeatures = long(x);
        else if (name == "blink-min-leaf")
          blinkMinLeaf = long(x);
        else if (name == "real-closed-weight")
          realClosedWeight = x;
        else if (name == "stump-real-weight")
          stumpRealWeight = x;
        else if (name == "stump-features")
          stumpFeatures = long(x);
        else {
          std::fprintf(stderr, "TrainAttributeForests: --cv-vary cannot vary %s\n", name.c_str());
          return 2;
        }
        std::printf("%s=%s\n", name.c_str(), v.c_str());
        std::fprintf(stderr, "cv with %s=%s\n", name.c_str(), v.c_str());
        std::fflush(stdout);
        setUp();
      }
      const bool all = cvModels == "all", blinkBoth = all || cvModels == "blink";
      crossValidate(int(cvFolds), all || cvModels == "smile",
                    blinkBoth || cvModels == "blink-forest", blinkBoth || cvModels == "stumps",
                    smileTrain, smileGroup, smilePrimary, sp, blinkTrain, blinkGroup, blinkPrimary,
                    bp, stumpWeight, int(stumpFeatures), seed + 3);
      std::fflush(stdout);
    }
    return 0;
  }

  // ---- Smile forest -------------------------------------------------------
  std::vector<int> rows(size_t(smileTrain.rows()));
  for (int i = 0; i < smileTrain.rows(); ++i) rows[size_t(i)] = i;
  sp.bootstrapSize = smileTrain.rows();
  std::fprintf(stderr, "training the smile forest (%.0f s)\n", seconds(t0));
  const FlatForest smile = trainForest(smileTrain, rows, sp, progress);
  auto smileAucOf = [&](const Dataset& d) {
    std::vector<double> scores;
    for (int i = 0; i < d.rows(); ++i) scores.push_back(forestShare(smile, d.row(i)));
    return areaUnderCurve(scores, d.labels);
  };
  const double smileAuc = smileAucOf(smileVal), smileAucEngine = smileAucOf(smileValEngine);
  std::fprintf(stderr, "smile val AUC %.4f (engine road), %.4f (teacher cuts)\n", smileAucEngine,
               smileAuc);

  // ---- Blink forest and stumps -------------------------------------------
  rows.assign(size_t(blinkTrain.rows()), 0);
  for (int i = 0; i < blinkTrain.rows(); ++i) rows[size_t(i)] = i;
  bp.bootstrapSize = count(blinkTrain, 1, -1);
  std::fprintf(stderr, "training the blink forest (%.0f s)\n", seconds(t0));
  const FlatForest blink = trainForest(blinkTrain, rows, bp, progress);
  // Blink scores rise with closed eyes: class 0's share.
  auto closedAuc = [&](const Dataset& d, auto score) {
    std::vector<double> s;
    std::vector<uint8_t> closed;
    for (int i = 0; i < d.rows(); ++i)
      s.push_back(score(d.row(i))), closed.push_back(d.labels[i] == 0);
    return areaUnderCurve(s, closed);
  };
  // Synthetic closed val faces scored against the real open val faces.
  Dataset synthMix = blinkVal;
  for (int i = 0; i < blinkValSynthetic.rows(); ++i) {
    std::vector<int32_t> v(blinkValSynthetic.row(i), blinkValSynthetic.row(i) + kBlinkFeatureCount);
    synthMix.add(v.data(), 0, true);
  }
  Dataset synthMixEngine = blinkValEngine;
  for (int i = 0; i < blinkValSynthetic.rows(); ++i) {
    std::vector<int32_t> v(blinkValSynthetic.row(i), blinkValSynthetic.row(i) + kBlinkFeatureCount);
    synthMixEngine.add(v.data(), 0, true);
  }
  auto forestClosed = [&](const int16_t* x) { return 1.0 - forestShare(blink, x); };
  const double blinkAuc = closedAuc(blinkVal, forestClosed);
  const double blinkAucEngine = closedAuc(blinkValEngine, forestClosed);
  const double blinkAucSynthetic = closedAuc(synthMixEngine, forestClosed);
  std::fprintf(stderr,
               "blink forest val AUC %.4f (engine road), %.4f (teacher cuts), %.4f (engine road "
               "with synthetic closed)\n",
               blinkAucEngine, blinkAuc, blinkAucSynthetic);

  std::fprintf(stderr, "training the blink stumps (%.0f s)\n", seconds(t0));
  const StumpModel stumps = trainStumps(blinkTrain, rows, kBlinkStumpCount, int(stumpFeatures),
                                        seed + 3, stumpProgress, &stumpWeight);
  auto stumpClosed = [&](const int16_t* x) { return -double(stumpSum(stumps, x)); };
  const double stumpAuc = closedAuc(blinkVal, stumpClosed);
  const double stumpAucEngine = closedAuc(blinkValEngine, stumpClosed);
  const double stumpAucSynthetic = closedAuc(synthMixEngine, stumpClosed);
  std::fprintf(stderr,
               "blink stumps val AUC %.4f (engine road), %.4f (teacher cuts), %.4f (engine road "
               "with synthetic closed)\n",
               stumpAucEngine, stumpAuc, stumpAucSynthetic);

  // The same forest and stumps without the synthetic closures, to show what
  // they add (measured only, not written).
  double realOnlyForestAuc = -1, realOnlyStumpAuc = -1;
  if (compareSynthetic) {
    std::vector<int> realRows;
    ForestParams rp = bp;
    rp.drawWeight.clear();
    for (int i = 0; i < blinkTrain.rows(); ++i) {
      if (!blinkTrain.synthetic[i]) realRows.push_back(i);
    }
    std::fprintf(stderr, "training the blink forest without synthetic closures (%.0f s)\n",
                 seconds(t0));
    const FlatForest realForest = trainForest(blinkTrain, realRows, rp, progress);
    realOnlyForestAuc = closedAuc(
        blinkValEngine, [&](const int16_t* x) { return 1.0 - forestShare(realForest, x); });
    const StumpModel realStumps = trainStumps(blinkTrain, realRows, kBlinkStumpCount,
                                              int(stumpFeatures), seed + 3, stumpProgress);
    realOnlyStumpAuc = closedAuc(
        blinkValEngine, [&](const int16_t* x) { return -double(stumpSum(realStumps, x)); });
    const double realOnlySynthetic = closedAuc(
        synthMixEngine, [&](const int16_t* x) { return 1.0 - forestShare(realForest, x); });
    std::fprintf(stderr,
                 "without synthetic closures: blink forest val AUC %.4f, stumps %.4f (engine "
                 "road); forest %.4f with synthetic closed val faces\n",
                 realOnlyForestAuc, realOnlyStumpAuc, realOnlySynthetic);
  }

  // ---- Checks and output --------------------------------------------------
  ForestCheck check;
  const ForestModel sm{smile.roots.data(), kSmileTreeCount, smile.nodes.data(),
                       static_cast<int32_t>(smile.nodes.size())};
  const ForestModel bm{blink.roots.data(), kBlinkTreeCount, blink.nodes.data(),
                       static_cast<int32_t>(blink.nodes.size())};
  if (!forestValidate(sm, kSmileFeatureCount, &check)) {
    std::fprintf(stderr, "smile forest invalid: %s\n", forestFaultName(check.fault));
    return 1;
  }
  if (!forestValidate(bm, kBlinkFeatureCount, &check)) {
    std::fprintf(stderr, "blink forest invalid: %s\n", forestFaultName(check.fault));
    return 1;
  }
  if (stumpsValidate(stumps.stumps.data(), stumps.weights.data(), kBlinkStumpCount,
                     kBlinkFeatureCount) >= 0) {
    std::fprintf(stderr, "blink stumps invalid\n");
    return 1;
  }

  auto fmt = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", v);
    return std::string(b);
  };
  const std::string engineText =
      "the engine's road: the face finder at the engine's settings on the picture as a "
      "semi-planar 4:2:0 frame with grey chroma, the found box that overlaps the label box most "
      "(at least " +
      fmt(eval::kMatchIou) +
      " after the finder's box mapping), the FPF "
      "registration on that box (corners rounded down to even, the finder's direction) and its "
      "60 x 60 aligned face";
  const std::string teacherText =
      "teacher cuts: 60 x 60, cut as the registration front cuts them (5 x 5 mean at the rounded "
      "sample position) through the least-squares similarity that carries the mean shape's eye "
      "centres and mouth corners onto the teachers' (eye centres of points 36-41 / 42-47, mouth "
      "corners 48 / 54)";
  const std::string common =
      "//   data: annotations.jsonl of the face data (fnv1a64 " + hex64(annSum.h) +
      "), records with one face, src not crop_unverified, with teacher eye and mouth points\n"
      "//   training faces: " +
      (trainEngine && trainTeacher ? engineText + "; and " + teacherText
                                   : (trainEngine ? engineText : teacherText)) +
      "; each face and its mirror image (the picture flipped)" +
      (trainEngine && jitterCuts > 0
           ? ", each also cut " + std::to_string(jitterCuts) +
                 " more time(s) through the engine's road from the found box moved by up to " +
                 fmt(kJitterShift) + " of its side and scaled by up to " + fmt(kJitterScale) +
                 " (seed " + std::to_string(seed + 11) + ")"
           : std::string()) +
      "\n"
      "//   engine road: the finder matched " +
      std::to_string(engineFound[0]) + " of " + std::to_string(engineTried[0]) +
      " training cuts and " + std::to_string(engineFound[1]) + " of " +
      std::to_string(engineTried[1]) + " val faces\n" +
      (trainTeacher && trainEngine
           ? std::string()
           : "//   val: " + (trainEngine ? teacherText : engineText) + " measured beside\n");
  std::ostringstream s;
  s << "// clang-format off\n"
       "// Built-in smile forest.  GENERATED by tools/forest/TrainAttributeForests\n"
       "// (tools/forest/TrainAttributeForests.cpp); do not edit, run the trainer.\n"
       "//\n"
    << common << "//   smile: GENKI ground truth (gt.smile), split train"
    << (teacherSmile ? std::string("; and ") + std::to_string(teacherSmileFaces) +
                           " training faces of other sources labelled by the expression "
                           "teacher's happy (above " +
                           fmt(kHappyYes) + " smiling, below " + fmt(kHappyNo) + " not)"
                     : std::string())
    << "; " << smileImages << " images (fnv1a64 " << hex64(smileFiles.h)
    << " over the files in record order, train and val)\n"
    << "//   features: the scorer's normalised 42 x 42 centre (smileNormaliseCentre)\n"
    << "//   training: " << smileTrain.rows() << " faces (" << count(smileTrain, 1, -1)
    << " smiling), seed " << sp.seed << ", bootstrap of " << sp.bootstrapSize
    << " draws per tree, Gini splits over " << sp.featuresPerSplit << " random features, depth "
    << sp.maxDepth << ", at least " << sp.minLeaf
    << " draws per leaf; leaves hold the raw class counts of their draws\n"
    << "//   forest: " << forestSummary(smile, kSmileFeatureCount) << "\n"
    << "//   val: " << smileValEngine.rows() << " GENKI faces on the engine's road ("
    << count(smileValEngine, 1, -1) << " smiling), AUC " << fmt(smileAucEngine) << "; "
    << smileVal.rows() << " teacher cuts (" << count(smileVal, 1, -1) << " smiling), AUC "
    << fmt(smileAuc) << "\n\n"
    << "#include \"face/register/RandomForest.h\"\n#include \"face/register/SmileDetect.h\"\n\n"
       "namespace qel {\nnamespace {\n\n";
  writeWords(s, "kRoots", smile.roots);
  s << "\n";
  writeWords(s, "kNodes", smile.nodes);
  s << "\nstatic_assert(sizeof(kRoots) / sizeof(kRoots[0]) == kSmileTreeCount);\n\n}  // "
       "namespace\n\n"
       "ForestModel smileForest() {\n  return {kRoots, kSmileTreeCount, kNodes, "
       "static_cast<int32_t>(sizeof(kNodes) / sizeof(kNodes[0]))};\n}\n\n}  // namespace qel\n";
  if (!writeFile(smileOut, s.str()))
    return std::fprintf(stderr, "cannot write %s\n", smileOut.c_str()), 1;

  std::ostringstream b;
  b << "// clang-format off\n"
       "// Built-in blink forest and stumps.  GENERATED by tools/forest/TrainAttributeForests\n"
       "// (tools/forest/TrainAttributeForests.cpp); do not edit, run the trainer.\n"
       "//\n"
    << common
    << "//   eyes: the teachers' eyes label (open / closed; unsure left out), split train, "
       "without the 25 x 25 LFW subset; "
    << blinkImages << " images (fnv1a64 " << hex64(blinkFiles.h)
    << " over the files in record order, train and val)\n"
    << "//   SYNTHETIC closed eyes: " << count(blinkTrain, 0, 1) << " of the "
    << count(blinkTrain, 0, -1) << " closed training faces are open training faces (a share of "
    << syntheticShare << ", seed " << seed
    << ") with each eye's ellipse (half axes 0.30 and 0.16 eye distances) "
       "filled by the blend of the rows above and below it and a lash line 20-60 % darker; real "
       "closed faces are drawn "
    << realClosedWeight << " times as often as synthetic ones\n"
    << "//   features: the scorers' feature stage (blinkFeatureStage: normalisation, shift blur, "
       "cross erosion, nine values per eye-band pixel)\n"
    << "//   forest: " << blink.roots.size() << " trees, seed " << bp.seed
    << ", balanced bootstrap of " << bp.bootstrapSize
    << " draws per tree (half closed, half open), Gini splits over " << bp.featuresPerSplit
    << " random features, depth " << bp.maxDepth << ", at least " << bp.minLeaf
    << " draws per leaf; leaves hold the raw class counts of their draws (closed, open)\n"
    << "//   forest: " << forestSummary(blink, kBlinkFeatureCount) << "\n"
    << "//   stumps: " << kBlinkStumpCount << " rounds of discrete boosting over " << stumpFeatures
    << " random features each, seed " << (seed + 3) << ", a real closed face starting with "
    << stumpRealWeight << " times the weight of a synthetic one, weights 1024 x the log-odds\n"
    << "//   val (real closed and open faces): " << blinkValEngine.rows()
    << " on the engine's road (" << count(blinkValEngine, 0, -1) << " closed), forest AUC "
    << fmt(blinkAucEngine) << ", stumps AUC " << fmt(stumpAucEngine) << "; " << blinkVal.rows()
    << " teacher cuts (" << count(blinkVal, 0, -1) << " closed), forest AUC " << fmt(blinkAuc)
    << ", stumps AUC " << fmt(stumpAuc) << "\n"
    << "//   val with " << blinkValSynthetic.rows()
    << " SYNTHETIC closed val faces of the engine's road beside its real ones: forest AUC "
    << fmt(blinkAucSynthetic) << ", stumps AUC " << fmt(stumpAucSynthetic) << "\n\n"
    << "#include \"face/register/BlinkDetect.h\"\n#include \"face/register/RandomForest.h\"\n\n"
       "namespace qel {\nnamespace {\n\n";
  writeWords(b, "kRoots", blink.roots);
  b << "\n";
  writeWords(b, "kNodes", blink.nodes);
  b << "\n";
  writeWords(b, "kStumps", stumps.stumps);
  b << "\n";
  writeWords(b, "kWeights", stumps.weights);
  b << "\nstatic_assert(sizeof(kRoots) / sizeof(kRoots[0]) == kBlinkTreeCount);\n"
       "static_assert(sizeof(kStumps) / sizeof(kStumps[0]) == 3 * kBlinkStumpCount);\n"
       "static_assert(sizeof(kWeights) / sizeof(kWeights[0]) == kBlinkStumpCount);\n\n"
       "}  // namespace\n\n"
       "ForestModel blinkForest() {\n  return {kRoots, kBlinkTreeCount, kNodes, "
       "static_cast<int32_t>(sizeof(kNodes) / sizeof(kNodes[0]))};\n}\n"
       "const int32_t* blinkStumps() { return kStumps; }\n"
       "const int32_t* blinkStumpWeights() { return kWeights; }\n\n}  // namespace qel\n";
  if (!writeFile(blinkOut, b.str()))
    return std::fprintf(stderr, "cannot write %s\n", blinkOut.c_str()), 1;
  std::fprintf(stderr, "done in %.0f s\n", seconds(t0));
  return 0;
}
