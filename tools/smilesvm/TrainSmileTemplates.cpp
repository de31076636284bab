// Trains the template smile scorer's model (face/register/SmileDetectSVMTables.cpp)
// on GENKI-labelled faces of the face data, cut through the engine's road
// (finder, FPF registration, its aligned face and aligned landmarks), and
// measures it on the val faces beside the smile forest on the same faces.
//
//   TrainSmileTemplates OUT.cpp --data FACES_DIR [--threads N] [--picture PNG]
//
// Each stage is a linear classifier over the normalised windows the scorer
// reads: the windows of a role (plain on the image-left point, mirrored on the
// image-right one) share one template, so a stage's response is linear in its
// four templates.  The templates are the ridge-regularised discriminant of
// the smiling and non-smiling windows (stage 0 on all training faces, the
// later stages on bootstrap draws); the response is measured with the
// scorer's own correlation code, and the mouth-width term and offset of each
// stage come from a logistic fit of the label on that response and the
// mouth width.  The stages' thresholds and the first stage's gain are chosen
// by the training AUC of the scorer's own combination.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegPGCrop.h"
#include "face/register/FaceRegPGTemplate.h"
#include "face/register/SmileDetect.h"
#include "face/register/SmileDetectSVM.h"
#include "runtime/Heap.h"
#include "runtime/Memory.h"
#include "tools/common/Options.h"
#include "tools/common/Provenance.h"
#include "tools/forest/AttributeEval.h"
#include "tools/forest/EngineFaces.h"
#include "tools/forest/ForestTrain.h"

using namespace qel;
using namespace qel::forest;

namespace {

using kestrilon_tools::Fnv;
using kestrilon_tools::hex64;

constexpr uint64_t kSeed = 20261228;
constexpr int kSide = kAlignedSide;  // 60
constexpr int kArea = kSmileSvmTemplateArea;
constexpr int kDim = kSmileSvmRoleCount * kArea;  // 484 weights per stage
// Box jitter of the extra training cuts, as the forest trainer uses.
constexpr double kJitterShift = 0.05;
constexpr double kJitterScale = 0.08;
// Gain of the later stages: one logit is 8192, so a stage saturates at the
// clamp two logits beyond its threshold.
constexpr double kLaterGain = 8192;
// Largest template magnitude: keeps every product of the correlation far
// inside 32 bits (16 x 255 x 2^18 < 2^31).
constexpr double kMaxTemplate = 262144;

std::string fmt(double v, const char* f = "%.4f") {
  char b[32];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// One aligned face of the engine's road with its landmarks.
struct Cut {
  uint8_t pixels[kSide * kSide];
  qel_kst_tak_FaceRegCoords coords;
  int label = 0;
  bool train = false;
  size_t record = 0;
};

// A heap with the crop, its integral images and a template record of the
// scorer, for measuring responses with the library's own code.
class Matcher {
 public:
  Matcher() : memory_(1 << 20) {
    qel_kst_tak_construct_Heap(&heap_, memory_.data(), uint32_t(memory_.size()));
    qel_kst_tak_construct_Image(&crop_, &heap_);
    qel_kst_tak_construct_FaceFinderImage32(&integral_, &heap_);
    qel_kst_tak_construct_SmileDetectSVMWithTemplate(&record_, &heap_);
    ok_ = qel_kst_tak_Image_init(&crop_, kSide, kSide, nullptr, QEL_FORMAT_UINT8) == QEL_OK &&
          qel_kst_tak_FaceFinderImage32_init(&integral_, kSide, kSide) == QEL_OK;
    qel_kst_tak_FaceRegPG_fillSqrtTable(sqrt_);
    std::memset(second_, 0, sizeof second_);
  }
  ~Matcher() {
    qel_kst_tak_destruct_SmileDetectSVMWithTemplate(&record_);
    qel_kst_tak_destruct_FaceFinderImage32(&integral_);
    qel_kst_tak_Image_init(&crop_, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_kst_tak_destruct_Heap(&heap_);
  }
  bool ok() const { return ok_; }
  // Installs a model (values, parameters) into the record.
  bool setModel(const int32_t* values, const int32_t* parameters) {
    static const std::vector<int32_t> sides(kSmileSvmTemplateCount, kSmileSvmTemplateSide);
    if (qel_kst_tak_SmileDetectSVMWithTemplate_set(
            &record_, qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore, 0,
            kSmileSvmParameterCount, parameters, kSmileSvmTemplateCount, sides.data(), sides.data(),
            values) != QEL_OK) {
      return false;
    }
    return qel_kst_tak_SmileDetectSVMWithTemplate_setSqrtTable(&record_, sqrt_, second_) == QEL_OK;
  }
  // The scorer's crop of a face (the identity for the 60-pixel face).
  bool cropOf(const Cut& c) {
    qel_kst_tak_Image face{};
    qel_kst_tak_construct_Image(&face, &heap_);
    if (qel_kst_tak_Image_init(&face, kSide, kSide, const_cast<uint8_t*>(c.pixels),
                               QEL_FORMAT_UINT8) != QEL_OK) {
      return false;
    }
    const qel_kst_tak_Mvec6F32 model{32768, 0, 0, 0, 32768, 0};
    return qel_kst_tak_FaceRegPG_cropImage2(&crop_, &integral_, &face, &model,
                                            QEL_PG_CROP_NEAREST) == QEL_OK;
  }
  bool stageSums(const Cut& c, int64_t sums[kSmileSvmStageCount]) {
    return cropOf(c) && smileSvmStageSums(&record_, &crop_, &integral_, c.coords, sums) == QEL_OK;
  }
  bool raw(const Cut& c, int32_t* out) {
    return cropOf(c) && qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore(
                            &record_, &crop_, &integral_, &c.coords, out) == QEL_OK;
  }
  // The features of the eight windows: for each role the sum over its two
  // windows of (16 p - (M >> 10)) / sd per window pixel: the response (the
  // mean of the eight correlations) is about the dot product of these with
  // the stage's four templates.
  bool features(const Cut& c, double* out) {
    if (!cropOf(c)) return false;
    std::fill(out, out + kDim, 0.0);
    int32_t windows[8][4];
    smileSvmWindows(c.coords, windows);
    const int32_t n = kSmileSvmTemplateSide;
    const int64_t inverseArea = 16384 / (n * n);
    const int32_t stride = integral_.gridStride;
    for (const auto& w : windows) {
      const int32_t left = w[1] - n / 2, top = w[2] - n / 2;
      if (left < 0 || top < 0 || left + n > kSide || top + n > kSide) continue;
      auto rect = [&](const uint32_t* t) {
        return t[(top + n) * stride + left + n] - t[top * stride + left + n] -
               t[(top + n) * stride + left] + t[top * stride + left];
      };
      const int64_t S = rect(integral_.sum);
      const int64_t Q = 2 * int64_t{rect(integral_.sumSq)};
      if (S > Q) continue;
      const int64_t M = S * inverseArea;
      const int64_t V = inverseArea * Q - (M >> 7) * (M >> 7);
      int64_t sd = 0;
      if ((V >> 14) < QEL_PG_SQRT_TABLE_SIZE) {
        sd = sqrt_[V >> 14];
      } else {
        sd = std::min<int64_t>(qel_kst_tak_isqrt(int32_t(std::min<int64_t>(V, INT32_MAX))), 65536);
      }
      if (sd <= 0) continue;
      double* f = out + w[0] * kArea;
      for (int32_t j = 0; j < n; ++j) {
        const uint8_t* row = crop_.plane0 + (top + j) * crop_.pitch0 + left;
        for (int32_t i = 0; i < n; ++i) {
          const int32_t p = w[3] ? row[n - 1 - i] : row[i];
          f[j * n + i] += double(16 * p - (M >> 10)) / double(sd);
        }
      }
    }
    return true;
  }

 private:
  std::vector<uint8_t> memory_;
  qel_kst_tak_Heap heap_{};
  qel_kst_tak_Image crop_{};
  qel_kst_tak_FaceFinderImage32 integral_{};
  qel_kst_tak_SmileDetectSVMWithTemplate record_{};
  int32_t sqrt_[QEL_PG_SQRT_TABLE_SIZE];
  int32_t second_[QEL_PG_SQRT_TABLE_SIZE];
  bool ok_ = false;
};

// Solves (A) x = b for a symmetric positive definite A (n x n, row-major) by
// Cholesky; A is overwritten.  False when A is not positive definite.
bool choleskySolve(std::vector<double>& A, std::vector<double>& b, int n) {
  for (int j = 0; j < n; ++j) {
    double d = A[size_t(j) * n + j];
    for (int k = 0; k < j; ++k) d -= A[size_t(j) * n + k] * A[size_t(j) * n + k];
    if (d <= 0) return false;
    d = std::sqrt(d);
    A[size_t(j) * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = A[size_t(i) * n + j];
      for (int k = 0; k < j; ++k) s -= A[size_t(i) * n + k] * A[size_t(j) * n + k];
      A[size_t(i) * n + j] = s / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= A[size_t(i) * n + k] * b[k];
    b[i] = s / A[size_t(i) * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < n; ++k) s -= A[size_t(k) * n + i] * b[k];
    b[i] = s / A[size_t(i) * n + i];
  }
  return true;
}

// Weighted logistic regression of y on the columns of X (rows of m values,
// the last column a constant 1) by Newton steps with a small ridge.
std::vector<double> logisticFit(const std::vector<double>& X, int m, const std::vector<uint8_t>& y,
                                const std::vector<double>& w) {
  std::vector<double> beta(m, 0.0);
  const size_t n = y.size();
  for (int it = 0; it < 30; ++it) {
    std::vector<double> H(size_t(m) * m, 0.0), g(m, 0.0);
    for (size_t i = 0; i < n; ++i) {
      if (w[i] == 0) continue;
      const double* x = &X[i * m];
      double z = 0;
      for (int k = 0; k < m; ++k) z += beta[k] * x[k];
      const double p = 1 / (1 + std::exp(-z));
      const double r = w[i] * (double(y[i]) - p), q = w[i] * p * (1 - p);
      for (int a = 0; a < m; ++a) {
        g[a] += r * x[a];
        for (int b = 0; b < m; ++b) H[size_t(a) * m + b] += q * x[a] * x[b];
      }
    }
    for (int a = 0; a < m; ++a) H[size_t(a) * m + a] += 1e-9 * (1 + H[size_t(a) * m + a]);
    if (!choleskySolve(H, g, m)) break;
    double step = 0;
    for (int k = 0; k < m; ++k) beta[k] += g[k], step += std::fabs(g[k]);
    if (step < 1e-10) break;
  }
  return beta;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Runs fn(i) for i in 0..count-1 on the threads; each thread gets its own
// state from make().
template <class Make, class Fn>
void parallel(size_t count, int threads, Make make, Fn fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    auto state = make();
    for (size_t i; (i = next++) < count;) fn(*state, i);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
}

// The score of the scorer's combination from stage values in logit units
// with the first stage's gain and the later stages' threshold shift, as
// calcMouthCornerScore forms it (before the integer roundings).
double approxScore(const double* logits, double thr0, double gain0, double thrLater) {
  const double v = gain0 * (logits[0] - thr0) * kSmileSvmFirstWeight;
  if (v > 0) return std::min(255.0, std::floor(v / 1024));
  double raw = 0;
  for (int s = 1; s < kSmileSvmStageCount; ++s) {
    raw += std::clamp(kLaterGain * (logits[s] - thrLater), -double(kSmileSvmStageClamp),
                      double(kSmileSvmStageClamp));
  }
  return std::clamp(std::floor(raw / 1024), 0.0, 255.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, dataDir, picturePath;
  long threadCount = 4, jitterCuts = 1;
  double ridge = 1.0;
  kestrilon_tools::Options options(
      "TrainSmileTemplates", "OUT.cpp --data DIR [options]",
      "Trains the template smile scorer's 24 templates and stage parameters on GENKI faces\n"
      "cut through the engine's road, writes the table source and prints the val AUC beside\n"
      "the smile forest's on the same faces.");
  options.positional("OUT.cpp", &out, "the table source to write")
      .text("--data", &dataDir, "DIR", "the labelled face data")
      .integer("--threads", &threadCount, "N", "worker threads (default 4)")
      .integer("--jitter-cuts", &jitterCuts, "N",
               "extra training cuts per face from a moved and scaled box (default 1)")
      .number("--ridge", &ridge, "R",
              "ridge of the discriminant, share of the mean variance "
              "(default 1)")
      .text("--picture", &picturePath, "PNG",
            "also draw the templates and val faces with their scores into this PNG");
  const auto outcome = options.parse(argc, argv);
  if (outcome != kestrilon_tools::Options::Outcome::kRun)
    return kestrilon_tools::exitStatus(outcome);
  if (dataDir.empty()) {
    std::fprintf(stderr, "TrainSmileTemplates: --data is needed (see --help)\n");
    return 2;
  }
  if (jitterCuts < 0 || jitterCuts > 8 || !(ridge > 0 && ridge < 10)) {
    std::fprintf(stderr, "TrainSmileTemplates: --jitter-cuts takes 0..8, --ridge (0, 10)\n");
    return 2;
  }
  const int threads = int(std::max(1L, std::min(threadCount, 256L)));
  const auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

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

  // GENKI-labelled faces: one face, not an unverified crop, with the
  // teachers' points (as the forest trainer takes them).
  std::vector<size_t> wanted;
  for (size_t r = 0; r < records.size(); ++r) {
    const cascade::ImageRecord& rec = records[r];
    if (rec.negative || rec.faces.size() != 1 || labels[r].smile < 0) continue;
    if (rec.faces[0].src == "crop_unverified" || !rec.faces[0].hasEyes) continue;
    if (rec.split != "train" && rec.split != "val") continue;
    wanted.push_back(r);
  }
  std::fprintf(stderr, "cutting %zu GENKI faces on the engine's road (%d threads)\n", wanted.size(),
               threads);

  struct RecordCuts {
    std::vector<Cut> cuts;
    int tried = 0, found = 0;
    std::string error;
  };
  std::vector<RecordCuts> perRecord(wanted.size());
  std::vector<Fnv> fileSums(wanted.size(), Fnv());
  parallel(
      wanted.size(), threads, [] { return std::make_unique<EngineRoad>(); },
      [&](EngineRoad& road, size_t w) {
        const size_t r = wanted[w];
        const cascade::ImageRecord& rec = records[r];
        RecordCuts& o = perRecord[w];
        cascade::Luma picture;
        const std::string path = dataDir + "/" + rec.file;
        if (!cascade::loadLuma(path, &picture, &o.error)) return;
        fileSums[w].addFile(path);
        const bool train = rec.split == "train";
        auto cutOnce = [&](bool mirrored, const BoxJitter& jitter) {
          EngineCut e;
          ++o.tried;
          if (!road.cut(picture, rec.faces[0], mirrored, &e, jitter)) {
            o.error = rec.file + ": a library call failed on the engine's road";
          } else if (e.found) {
            ++o.found;
            Cut c;
            std::memcpy(c.pixels, e.face.pixels, sizeof c.pixels);
            c.coords = e.alignedCoords;
            c.label = labels[r].smile;
            c.train = train;
            c.record = r;
            o.cuts.push_back(c);
          }
        };
        for (int mirrored = 0; mirrored < (train ? 2 : 1); ++mirrored) {
          cutOnce(mirrored != 0, BoxJitter{});
          SplitMix jr((kSeed + 11) ^
                      ((uint64_t(r) * 2 + uint64_t(mirrored)) * 0x9E3779B97F4A7C15ull));
          for (long j = 0; train && j < jitterCuts; ++j) {
            BoxJitter jt;
            jt.dx = (jr.unit() * 2 - 1) * kJitterShift;
            jt.dy = (jr.unit() * 2 - 1) * kJitterShift;
            jt.ds = (jr.unit() * 2 - 1) * kJitterScale;
            cutOnce(mirrored != 0, jt);
          }
        }
      });
  std::vector<Cut> trainCuts, valCuts;
  Fnv filesSum;
  int tried[2] = {0, 0}, found[2] = {0, 0}, valRecords = 0;
  for (size_t w = 0; w < wanted.size(); ++w) {
    const RecordCuts& o = perRecord[w];
    if (!o.error.empty()) {
      std::fprintf(stderr, "%s\n", o.error.c_str());
      return 1;
    }
    filesSum.add(&fileSums[w].h, sizeof(uint64_t));
    const bool train = records[wanted[w]].split == "train";
    tried[train ? 0 : 1] += o.tried;
    found[train ? 0 : 1] += o.found;
    if (!train) ++valRecords;
    for (const Cut& c : o.cuts) (c.train ? trainCuts : valCuts).push_back(c);
  }
  const size_t nTrain = trainCuts.size();
  std::vector<uint8_t> yTrain(nTrain);
  for (size_t i = 0; i < nTrain; ++i) yTrain[i] = uint8_t(trainCuts[i].label);
  const int trainPos = int(std::count(yTrain.begin(), yTrain.end(), 1));
  std::fprintf(stderr, "train %zu cuts (%d smiling), val %zu faces (%.0f s)\n", nTrain, trainPos,
               valCuts.size(), seconds());

  // ---- Window features of every training cut --------------------------------
  std::vector<double> F(nTrain * kDim);
  std::atomic<bool> failed{false};
  parallel(
      nTrain, threads, [] { return std::make_unique<Matcher>(); },
      [&](Matcher& m, size_t i) {
        if (!m.ok() || !m.features(trainCuts[i], &F[i * kDim])) failed = true;
      });
  if (failed) return std::fprintf(stderr, "feature extraction failed\n"), 1;
  std::vector<double> mw(nTrain);  // 16 x mouth width, as the scorer measures it
  for (size_t i = 0; i < nTrain; ++i) mw[i] = smileSvmMouthWidth16(trainCuts[i].coords);

  // Sample weights per stage: all faces for stage 0, bootstrap counts after.
  std::vector<std::vector<double>> weights(kSmileSvmStageCount, std::vector<double>(nTrain, 1.0));
  for (int s = 1; s < kSmileSvmStageCount; ++s) {
    SplitMix rng(kSeed + 100 + uint64_t(s));
    std::fill(weights[s].begin(), weights[s].end(), 0.0);
    for (size_t k = 0; k < nTrain; ++k) weights[s][rng.next() % nTrain] += 1;
  }

  // ---- Discriminant direction of every stage ----------------------------------
  std::vector<std::vector<double>> direction(kSmileSvmStageCount);
  parallel(
      size_t(kSmileSvmStageCount), std::min(threads, kSmileSvmStageCount),
      [] { return std::make_unique<int>(0); },
      [&](int&, size_t s) {
        const std::vector<double>& w = weights[s];
        std::vector<double> mean[2] = {std::vector<double>(kDim, 0), std::vector<double>(kDim, 0)};
        double total[2] = {0, 0};
        for (size_t i = 0; i < nTrain; ++i) {
          if (w[i] == 0) continue;
          const int y = yTrain[i];
          total[y] += w[i];
          for (int k = 0; k < kDim; ++k) mean[y][k] += w[i] * F[i * kDim + k];
        }
        for (int y = 0; y < 2; ++y)
          for (double& v : mean[y]) v /= total[y];
        std::vector<double> cov(size_t(kDim) * kDim, 0.0), d(kDim);
        for (size_t i = 0; i < nTrain; ++i) {
          if (w[i] == 0) continue;
          const std::vector<double>& mu = mean[yTrain[i]];
          for (int k = 0; k < kDim; ++k) d[k] = F[i * kDim + k] - mu[k];
          for (int a = 0; a < kDim; ++a) {
            const double da = w[i] * d[a];
            double* row = &cov[size_t(a) * kDim];
            for (int b = 0; b <= a; ++b) row[b] += da * d[b];
          }
        }
        double trace = 0;
        for (int a = 0; a < kDim; ++a) {
          for (int b = 0; b <= a; ++b) {
            cov[size_t(a) * kDim + b] /= (total[0] + total[1]);
            cov[size_t(b) * kDim + a] = cov[size_t(a) * kDim + b];
          }
          trace += cov[size_t(a) * kDim + a];
        }
        for (int a = 0; a < kDim; ++a) cov[size_t(a) * kDim + a] += ridge * trace / kDim;
        std::vector<double> x(kDim);
        for (int k = 0; k < kDim; ++k) x[k] = mean[1][k] - mean[0][k];
        if (!choleskySolve(cov, x, kDim)) failed = true;
        // Each template zero-mean (the correlation removes the window mean).
        for (int r = 0; r < kSmileSvmRoleCount; ++r) {
          double m = 0;
          for (int k = 0; k < kArea; ++k) m += x[r * kArea + k];
          m /= kArea;
          for (int k = 0; k < kArea; ++k) x[r * kArea + k] -= m;
        }
        direction[s] = x;
      });
  if (failed) return std::fprintf(stderr, "a discriminant could not be solved\n"), 1;

  // ---- Quantised templates, measured responses and stage parameters -----------
  std::vector<int32_t> values(size_t(kSmileSvmTemplateCount) * kArea);
  std::vector<int32_t> params(kSmileSvmParameterCount, 0);
  auto quantise = [&](int s, double gain) {
    for (int k = 0; k < kDim; ++k) {
      const double v = std::clamp(std::round(gain * direction[s][k]), -kMaxTemplate, kMaxTemplate);
      values[size_t(s) * kDim + k] = int32_t(v);
    }
  };
  // A scorer on the templates and parameters as they stand, one per worker.
  auto newMatcher = [&] {
    auto m = std::make_unique<Matcher>();
    if (!m->setModel(values.data(), params.data())) failed = true;
    return m;
  };
  // Stage sums of every training cut with the current templates.
  std::vector<int64_t> sums(nTrain * kSmileSvmStageCount);
  auto measure = [&](std::vector<Cut>& cuts, std::vector<int64_t>& into) {
    into.assign(cuts.size() * kSmileSvmStageCount, 0);
    parallel(cuts.size(), threads, newMatcher, [&](Matcher& m, size_t i) {
      if (!m.stageSums(cuts[i], &into[i * kSmileSvmStageCount])) failed = true;
    });
  };
  // Logistic fit of the label on (response, mouth width, 1) per stage.
  auto fitStage = [&](int s) {
    std::vector<double> X(nTrain * 3);
    for (size_t i = 0; i < nTrain; ++i) {
      X[i * 3] = double(sums[i * kSmileSvmStageCount + s] / 8) / 8192.0;
      X[i * 3 + 1] = mw[i] / 1024.0;
      X[i * 3 + 2] = 1;
    }
    std::vector<double> b = logisticFit(X, 3, yTrain, weights[s]);
    b[0] /= 8192.0;
    b[1] /= 1024.0;
    return b;  // logit = b0 response + b1 mw + b2
  };
  std::vector<double> gain(kSmileSvmStageCount);
  for (int s = 0; s < kSmileSvmStageCount; ++s) {
    double m = 0;
    for (double v : direction[s]) m = std::max(m, std::fabs(v));
    gain[s] = 16384 / m;
    quantise(s, gain[s]);
  }
  measure(trainCuts, sums);
  if (failed) return std::fprintf(stderr, "measuring the responses failed\n"), 1;
  // Responses brought to the later stages' gain (one logit = 8192).
  for (int s = 0; s < kSmileSvmStageCount; ++s) {
    const std::vector<double> b = fitStage(s);
    if (!(b[0] > 0)) return std::fprintf(stderr, "stage %d: no positive response slope\n", s), 1;
    gain[s] *= kLaterGain * b[0];
    quantise(s, gain[s]);
  }
  measure(trainCuts, sums);
  if (failed) return std::fprintf(stderr, "measuring the responses failed\n"), 1;
  std::vector<std::vector<double>> fit(kSmileSvmStageCount);
  std::vector<double> logits(nTrain * kSmileSvmStageCount);
  for (int s = 0; s < kSmileSvmStageCount; ++s) {
    fit[s] = fitStage(s);
    for (size_t i = 0; i < nTrain; ++i) {
      logits[i * kSmileSvmStageCount + s] =
          fit[s][0] * double(sums[i * kSmileSvmStageCount + s] / 8) + fit[s][1] * mw[i] + fit[s][2];
    }
  }
  // Thresholds and the first stage's gain by training AUC.
  const double thr0s[] = {-2.5, -2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
  const double gains0[] = {512, 1024, 2048, 4096, 8192};
  const double shifts[] = {0.5, 1.0, 2.0, 3.0};
  double best = -1, thr0 = 0, gain0 = 0, thrLater = 0;
  std::vector<double> approx(nTrain);
  for (double t : thr0s) {
    for (double g : gains0) {
      for (double d : shifts) {
        for (size_t i = 0; i < nTrain; ++i) {
          approx[i] = approxScore(&logits[i * kSmileSvmStageCount], t, g, t - d);
        }
        const double auc = areaUnderCurve(approx, yTrain);
        if (auc > best + 1e-9) best = auc, thr0 = t, gain0 = g, thrLater = t - d;
      }
    }
  }
  std::fprintf(stderr,
               "combination: first threshold %.1f, gain %.0f, later threshold %.1f, "
               "approximate train AUC %.4f (%.0f s)\n",
               thr0, gain0, thrLater, best, seconds());
  // The first stage at its own gain; then its fit again on the final values.
  gain[0] *= gain0 / kLaterGain;
  quantise(0, gain[0]);
  measure(trainCuts, sums);
  if (failed) return std::fprintf(stderr, "measuring the responses failed\n"), 1;
  fit[0] = fitStage(0);
  // Stage value = response + scale mw / 960 + offset, which is
  // (logit - threshold) / b0 (b0 about 1 / gain).
  for (int s = 0; s < kSmileSvmStageCount; ++s) {
    const double thr = s == 0 ? thr0 : thrLater;
    const double scale = 960.0 * fit[s][1] / fit[s][0];
    const double offset = (fit[s][2] - thr) / fit[s][0];
    if (std::fabs(scale) > 1e9 || std::fabs(offset) > 1e9) {
      return std::fprintf(stderr, "stage %d: parameters out of range\n", s), 1;
    }
    params[2 * s] = int32_t(std::lround(scale));
    params[2 * s + 1] = int32_t(std::lround(offset));
  }

  // ---- Scores with the scorer's own code ------------------------------------------
  auto scoreAll = [&](std::vector<Cut>& cuts, std::vector<double>* out) {
    out->assign(cuts.size(), 0);
    parallel(cuts.size(), threads, newMatcher, [&](Matcher& m, size_t i) {
      int32_t raw = 0;
      if (!m.raw(cuts[i], &raw)) failed = true;
      (*out)[i] = smileSvmScoreFromRaw(raw);
    });
  };
  std::vector<double> trainScores, valScores, forestScores(valCuts.size());
  scoreAll(trainCuts, &trainScores);
  scoreAll(valCuts, &valScores);
  if (failed) return std::fprintf(stderr, "scoring failed\n"), 1;
  // The forest on the same val faces, through the smile front.
  parallel(
      valCuts.size(), threads, [] { return std::make_unique<Scorers>(); },
      [&](Scorers& sc, size_t i) {
        AlignedFace a{};
        std::memcpy(a.pixels, valCuts[i].pixels, sizeof a.pixels);
        AttributeScores r;
        if (!sc.ok() || !sc.score(a, &valCuts[i].coords, &r)) failed = true;
        forestScores[i] = r.smile;
      });
  if (failed) return std::fprintf(stderr, "forest scoring failed\n"), 1;
  // The built-in table through the smile front's type 1, as the engine would
  // call it (the same as the trained model once the table is up to date).
  struct Front {
    std::vector<uint8_t> memory;
    qel_kst_tak_Heap heap{};
    qel_kst_tak_SmileDetect smile{};
    bool ok = false;
    Front() : memory(size_t(qel_kst_tak_SmileDetect_getBufferSize(QEL_SMILE_DETECT_SVM))) {
      qel_kst_tak_construct_Heap(&heap, memory.data(), uint32_t(memory.size()));
      ok = qel_kst_tak_construct_SmileDetect(&smile, &heap, QEL_SMILE_DETECT_SVM) == QEL_OK &&
           qel_kst_tak_SmileDetect_init(&smile) == QEL_OK;
    }
    ~Front() {
      qel_kst_tak_destruct_SmileDetect(&smile);
      qel_kst_tak_destruct_Heap(&heap);
    }
  };
  std::vector<double> builtInScores(valCuts.size());
  parallel(
      valCuts.size(), threads, [] { return std::make_unique<Front>(); },
      [&](Front& f, size_t i) {
        qel_kst_tak_Image face{};
        qel_kst_tak_construct_Image(&face, &f.heap);
        int32_t score = -1;
        if (!f.ok ||
            qel_kst_tak_Image_init(&face, kSide, kSide, valCuts[i].pixels, QEL_FORMAT_UINT8) !=
                QEL_OK ||
            qel_kst_tak_SmileDetect_detectSmile(&f.smile, &face, &valCuts[i].coords, &score) !=
                QEL_OK) {
          failed = true;
        }
        builtInScores[i] = score;
      });
  if (failed) return std::fprintf(stderr, "the smile front's type 1 failed\n"), 1;
  std::vector<uint8_t> yVal(valCuts.size());
  for (size_t i = 0; i < valCuts.size(); ++i) yVal[i] = uint8_t(valCuts[i].label);
  const int valPos = int(std::count(yVal.begin(), yVal.end(), 1));
  const double aucTrain = areaUnderCurve(trainScores, yTrain);
  const double aucVal = areaUnderCurve(valScores, yVal);
  const double aucForest = areaUnderCurve(forestScores, yVal);
  const double aucBuiltIn = areaUnderCurve(builtInScores, yVal);
  const bool builtInSame = builtInScores == valScores;
  int firstStage = 0;
  for (double v : valScores) firstStage += v > 80;
  std::printf(
      "Smile on %zu GENKI val faces found on the engine's road (%d smiling), GENKI labels\n\n"
      "| scorer | ROC AUC |\n|---|---|\n| template scorer (type 1) | %.3f |\n"
      "| smile forest (type 0) | %.3f |\n\ntemplate scorer train AUC %.3f; %d val faces above "
      "80 (decided by the first stage)\nbuilt-in table through the smile front's type 1: AUC %.3f "
      "(%s)\n",
      valCuts.size(), valPos, aucVal, aucForest, aucTrain, firstStage, aucBuiltIn,
      builtInSame ? "the same scores as the trained model"
                  : "other scores: the table is out of date");
  int32_t maxTemplate = 0;
  for (int32_t v : values) maxTemplate = std::max(maxTemplate, std::abs(v));

  // ---- The table source -----------------------------------------------------------------
  std::ostringstream s;
  s << "// clang-format off\n"
       "// Built-in model of the template smile scorer.  GENERATED by\n"
       "// tools/smilesvm/TrainSmileTemplates (tools/smilesvm/TrainSmileTemplates.cpp); do not\n"
       "// edit, run the trainer.\n//\n"
       "//   data: annotations.jsonl of the face data (fnv1a64 "
    << hex64(annSum.h)
    << "), records with one face, a GENKI smile label (gt.smile), src not crop_unverified, "
       "with teacher eye and mouth points; "
    << wanted.size() << " images (fnv1a64 " << hex64(filesSum.h)
    << " over the files in record order)\n"
       "//   faces: the engine's road (the face finder at the engine's settings, the found box "
       "matching the label, the FPF registration, its 60 x 60 aligned face and aligned "
       "landmarks); train: each face and its mirror image, each also cut "
    << jitterCuts << " more time(s) from the found box moved by up to " << fmt(kJitterShift)
    << " of its side and scaled by up to " << fmt(kJitterScale) << " (seed " << kSeed + 11
    << "); the finder matched " << found[0] << " of " << tried[0] << " training cuts and "
    << found[1] << " of " << tried[1] << " val faces\n"
    << "//   training: " << nTrain << " cuts (" << trainPos
    << " smiling); per stage the discriminant of the scorer's normalised windows with ridge "
    << fmt(ridge) << " of the mean variance (stage 0 all cuts, stages 1-5 bootstrap draws, seeds "
    << kSeed + 101 << ".." << kSeed + 105 << "), templates zero-mean, quantised, largest magnitude "
    << maxTemplate
    << "; mouth-width scale and offset from a logistic fit on the measured response; first "
       "stage threshold "
    << fmt(thr0, "%.1f") << " logits at gain " << fmt(gain0, "%.0f")
    << " per logit, later stages threshold " << fmt(thrLater, "%.1f") << " at gain "
    << fmt(kLaterGain, "%.0f") << "\n"
    << "//   val: " << valCuts.size() << " GENKI faces on the engine's road (" << valPos
    << " smiling), AUC " << fmt(aucVal) << " (smile forest on the same faces " << fmt(aucForest)
    << "); train AUC " << fmt(aucTrain) << "\n\n"
    << "#include \"face/register/SmileDetectSVM.h\"\n\nnamespace qel {\nnamespace {\n\n"
    << "constexpr int32_t kValues[" << values.size() << "] = {";
  for (size_t i = 0; i < values.size(); ++i) {
    s << (i % 11 == 0 ? (i % 121 == 0 ? "\n    // template " + std::to_string(i / 121) + "\n    "
                                      : std::string("\n    "))
                      : std::string(" "))
      << values[i] << ",";
  }
  s << "\n};\n\nconstexpr int32_t kSides[" << kSmileSvmTemplateCount << "] = {";
  for (int i = 0; i < kSmileSvmTemplateCount; ++i)
    s << (i ? " " : "") << kSmileSvmTemplateSide << ",";
  s << "};\n\n// (scale, offset) per stage.\nconstexpr int32_t kParameters["
    << kSmileSvmParameterCount << "] = {";
  for (int i = 0; i < kSmileSvmParameterCount; ++i) {
    s << (i % 2 == 0 ? "\n    " : " ") << params[i] << ",";
  }
  s << "\n};\n\nstatic_assert(sizeof(kValues) / sizeof(kValues[0]) == kSmileSvmTemplateCount * "
       "kSmileSvmTemplateArea);\n\n"
       "constexpr SmileSvmModel kModel{kValues, kSides, kSides, kParameters};\n\n"
       "}  // namespace\n\nconst SmileSvmModel& smileSvmModel() {\n  return kModel;\n}\n\n"
       "}  // namespace qel\n";
  if (!writeFile(out, s.str())) return std::fprintf(stderr, "cannot write %s\n", out.c_str()), 1;

  // ---- Picture: the templates and val faces with their scores ---------------------
  if (!picturePath.empty()) {
    constexpr int kZoom = 6, kCell = kSmileSvmTemplateSide * kZoom + 8;
    constexpr int kFaces = 24, kFaceZoom = 2, kFaceCell = kSide * kFaceZoom + 8;
    const int width = std::max(kSmileSvmRoleCount * kCell + 8, 8 * kFaceCell + 8);
    const int height = kSmileSvmStageCount * kCell + 40 + 3 * (kFaceCell + 20) + 20;
    Picture pic(width, height, 40);
    const uint8_t white[3] = {230, 230, 230};
    for (int st = 0; st < kSmileSvmStageCount; ++st) {
      for (int r = 0; r < kSmileSvmRoleCount; ++r) {
        const int32_t* t = &values[size_t(st * kSmileSvmRoleCount + r) * kArea];
        int32_t m = 1;
        for (int k = 0; k < kArea; ++k) m = std::max(m, std::abs(t[k]));
        uint8_t g[kArea];
        for (int k = 0; k < kArea; ++k) g[k] = uint8_t(std::lround(127.5 + 127.5 * t[k] / m));
        pic.face(8 + r * kCell, 8 + st * kCell, g, kSmileSvmTemplateSide, kZoom);
      }
    }
    // Val faces: the eight highest, eight around the middle, eight lowest scores.
    std::vector<size_t> order(valCuts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return valScores[a] > valScores[b]; });
    const int y0 = kSmileSvmStageCount * kCell + 40;
    for (int row = 0; row < 3 && order.size() >= size_t(kFaces); ++row) {
      const size_t start = row == 0 ? 0 : row == 1 ? order.size() / 2 - 4 : order.size() - 8;
      for (int k = 0; k < 8; ++k) {
        const Cut& c = valCuts[order[start + k]];
        const int x = 8 + k * kFaceCell, y = y0 + row * (kFaceCell + 20);
        pic.face(x, y, c.pixels, kSide, kFaceZoom);
        const uint8_t green[3] = {60, 220, 60}, red[3] = {230, 60, 60};
        pic.text(x, y + kSide * kFaceZoom + 4,
                 std::to_string(int(valScores[order[start + k]])) + (c.label ? " S" : " N"),
                 c.label ? green : red, 2);
      }
    }
    pic.text(8, height - 14, "TEMPLATES ROWS STAGES 0-5 COLS EYE MOUTH CENTRE ABOVE", white, 1);
    if (!writePng(pic, picturePath, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "done (%.0f s)\n", seconds());
  return 0;
}
