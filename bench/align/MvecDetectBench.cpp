// One 1920 x 1080 frame's motion measurement, as the engine makes it (the
// luminance shrunk by 2 into a 960 x 540 level 0, affine model), beside a
// common reference pipeline: corners by goodFeaturesToTrack, pyramidal
// Lucas-Kanade tracking and a robust affine fit (estimateAffine2D).
//
// The frames are a real group photograph (from the shared data) seen
// through known motions: rotations up to 2 degrees, zooms up to 2 %,
// shears, and shifts up to 20 pixels.  Both pipelines measure every frame
// against the unmoved one; the table after the run gives the time per frame
// of each, their ratio (reference / ours), and the distance of each measured model from the
// true one at the four frame corners.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "align/MvecDetect.h"
#include "image/ImageShrink.h"
#include "runtime/Heap.h"

#ifdef KESTRILON_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// x' = a x + b y + c, y' = d x + e y + f in frame pixels.
struct Affine {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
  void map(double x, double y, double& ox, double& oy) const {
    ox = a * x + b * y + c;
    oy = d * x + e * y + f;
  }
  Affine inverse() const {
    const double det = a * e - b * d;
    Affine r{e / det, -b / det, 0, -d / det, a / det, 0};
    r.c = -(r.a * c + r.b * f);
    r.f = -(r.d * c + r.e * f);
    return r;
  }
  static Affine similarity(double deg, double s, double tx, double ty) {
    const double t = deg * M_PI / 180, cx = kWidth / 2.0, cy = kHeight / 2.0;
    Affine m{s * std::cos(t), -s * std::sin(t), 0, s * std::sin(t), s * std::cos(t), 0};
    m.c = cx - (m.a * cx + m.b * cy) + tx;
    m.f = cy - (m.d * cx + m.e * cy) + ty;
    return m;
  }
};

double cornerError(const Affine& measured, const Affine& truth) {
  double worst = 0;
  for (double y : {0.0, double(kHeight)}) {
    for (double x : {0.0, double(kWidth)}) {
      double mx, my, tx, ty;
      measured.map(x, y, mx, my);
      truth.map(x, y, tx, ty);
      worst = std::max(worst, std::hypot(mx - tx, my - ty));
    }
  }
  return worst;
}

const std::vector<Affine>& motions() {
  static const std::vector<Affine> m = {
      Affine::similarity(1.5, 1.01, 10, -6),     Affine::similarity(-2, 0.985, -15, 8),
      Affine{1.01, 0.015, 6, -0.012, 0.995, -4}, Affine::similarity(0, 1, 17.3, 11.6),
      Affine::similarity(0.7, 1.02, 4, 19),      Affine{0.99, -0.01, -12, 0.008, 1.012, -9}};
  return m;
}

#ifdef KESTRILON_BENCH_OPENCV

// The unmoved frame and the moved ones, grey, 1920 x 1080.
struct Frames {
  cv::Mat base;
  std::vector<cv::Mat> moved;
  bool ok = false;
};

// The photograph the frames are cut from (--photo=FILE); by default the one
// of the shared data beside the checkout, from the checkout.
std::string& photoPath() {
  static std::string path = "../shared/data/faces/images/dlib_faces/bald_guys.jpg";
  return path;
}

const Frames& frames() {
  static const Frames f = [] {
    Frames r;
    const cv::Mat photo = cv::imread(photoPath(), cv::IMREAD_GRAYSCALE);
    if (photo.cols < kWidth || photo.rows < kHeight) return r;
    const cv::Point2d origin((photo.cols - kWidth) / 2, (photo.rows - kHeight) / 2);
    // Frame pixel p shows photo position motion^-1(p) + origin.
    auto render = [&](const Affine& m) {
      const Affine inv = m.inverse();
      const cv::Mat toPhoto = (cv::Mat_<double>(2, 3) << inv.a, inv.b, inv.c + origin.x, inv.d,
                               inv.e, inv.f + origin.y);
      cv::Mat out;
      cv::warpAffine(photo, out, toPhoto, cv::Size(kWidth, kHeight),
                     cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
      return out;
    };
    r.base = render(Affine{});
    for (const Affine& m : motions()) r.moved.push_back(render(m));
    r.ok = true;
    return r;
  }();
  return f;
}

// Corner errors collected once per pipeline (outside the timed loops).
std::map<std::string, std::vector<double>>& errors() {
  static std::map<std::string, std::vector<double>> e;
  return e;
}

// ---- The library's detector, used as the engine uses it --------------------

class Detector {
 public:
  Detector() : buffer_(64 << 20) {
    qel_kst_tak_construct_Heap(&heap_, buffer_.data(), uint32_t(buffer_.size()));
    qel_kst_tak_construct_MvecDetect(&d_, &heap_);
    shrink_ = qel_kst_tak_MvecDetect_setInputImageParam(&d_, 1024, kWidth, kHeight);
    qel_kst_tak_MvecDetect_setResoParam(&d_, 48, 128, 32, 2, 10);
    d_.blockSize = 7;
    d_.mvecType = 6;
    qel_kst_tak_MvecDetect_begin(&d_);
    qel_kst_tak_construct_Image(&frame_, &heap_);
  }
  ~Detector() {
    qel_kst_tak_Image_init(&frame_, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_kst_tak_MvecDetect_end(&d_);
  }

  // The engine's per-frame step: shrink the crop into level 0, measure.
  const qel_kst_tak_MvecDetect& state() const { return d_; }
  int32_t shrink() const { return shrink_; }

  Affine measure(const cv::Mat& grey) {
    qel_kst_tak_Image_init(&frame_, grey.cols, grey.rows, grey.data, QEL_FORMAT_UINT8);
    qel_kst_tak_Image_toYUint8Shrink(&d_.inputImages[0], &frame_, &d_.cropRect, shrink_);
    qel_kst_tak_MvecDetect_detectMvec(&d_, nullptr, nullptr);
    const qel_kst_tak_Mvec6F32& m = d_.resultMvec;
    return Affine{m.a / 32768.0, m.b / 32768.0, m.c / 32768.0,
                  m.d / 32768.0, m.e / 32768.0, m.f / 32768.0};
  }

 private:
  std::vector<uint8_t> buffer_;
  qel_kst_tak_Heap heap_;
  qel_kst_tak_MvecDetect d_;
  qel_kst_tak_Image frame_;
  int32_t shrink_ = 1;
};

// ---- Where the detector's error comes from (--stages) ------------------------

// Weighted least-squares affine fit in double precision.
bool fitAffine(const std::vector<std::array<double, 5>>& pts, Affine& out) {
  double m[3][3] = {}, ru[3] = {}, rv[3] = {};
  for (const auto& [x, y, u, v, w] : pts) {
    const double p[3] = {x, y, 1};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += w * p[r] * p[c];
      ru[r] += w * p[r] * u;
      rv[r] += w * p[r] * v;
    }
  }
  auto solve = [&](const double rhs[3], double s[3]) {
    double a[3][4];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) a[r][c] = m[r][c];
      a[r][3] = rhs[r];
    }
    for (int k = 0; k < 3; ++k) {
      int pivot = k;
      for (int r = k + 1; r < 3; ++r)
        if (std::fabs(a[r][k]) > std::fabs(a[pivot][k])) pivot = r;
      for (int c = 0; c < 4; ++c) std::swap(a[k][c], a[pivot][c]);
      if (std::fabs(a[k][k]) < 1e-9) return false;
      for (int r = 0; r < 3; ++r) {
        if (r == k) continue;
        const double f = a[r][k] / a[k][k];
        for (int c = 0; c < 4; ++c) a[r][c] -= f * a[k][c];
      }
    }
    for (int r = 0; r < 3; ++r) s[r] = a[r][3] / a[r][r];
    return true;
  };
  double su[3], sv[3];
  if (!solve(ru, su) || !solve(rv, sv)) return false;
  out = Affine{su[0], su[1], su[2], sv[0], sv[1], sv[2]};
  return true;
}

// A model in level-0 pixels as a model in frame pixels, for level-0 pixel x
// covering frame pixels s x .. s x + s - 1 of the crop (centre s x + o).
Affine levelToFrame(const Affine& m, double s, double o, double left, double top) {
  const double ox = o + left, oy = o + top;
  Affine r = m;
  r.c = s * m.c + ox - (m.a * ox + m.b * oy);
  r.f = s * m.f + oy - (m.d * ox + m.e * oy);
  return r;
}

// For every moved frame, the worst corner error (frame pixels) of:
//  engine   the detector's result;
//  fit      its own level-0 matches and final weights refitted in double
//           precision ("arith" = distance of the two models at the corners:
//           what the Q15 solver and output conversion add);
//  exact    the true positions of the same points, same weights (the point
//           set and weights alone);
//  whole    the true positions rounded to whole level-0 pixels, same weights
//           (what matching at whole level-0 pixels costs at best);
// and the RMS distance of the weighted matches from the true positions.
void printStages() {
  const Frames& f = frames();
  if (!f.ok) {
    std::printf("the photograph is not in the shared data\n");
    return;
  }
  Detector detector;
  detector.measure(f.base);
  const qel_kst_tak_MvecDetect& d = detector.state();
  const double s = detector.shrink(), o = (s - 1) / 2, left = d.cropRect.left, top = d.cropRect.top;
  std::printf(
      "\nerror by stage, worst corner in frame pixels (level 0 %d x %d, %g frame px each)\n",
      d.workWidth, d.workHeight, s);
  std::printf("%5s %8s %8s %8s %8s %8s %10s %7s\n", "frame", "engine", "fit", "arith", "exact",
              "whole", "match rms", "points");
  for (size_t k = 0; k < f.moved.size(); ++k) {
    const Affine& truth = motions()[k];
    const Affine engine = detector.measure(f.moved[k]);
    const qel_kst_tak_FeatPntList& list = d.baseFeatPnts[0];
    std::vector<std::array<double, 5>> matched, exact, whole;
    double squares = 0;
    int used = 0;
    for (int32_t i = 0; i < list.count; ++i) {
      const qel_kst_tak_FeatPnt& p = list.points[i];
      double tx, ty;
      truth.map(s * p.x + o + left, s * p.y + o + top, tx, ty);
      tx = (tx - o - left) / s;
      ty = (ty - o - top) / s;
      matched.push_back({double(p.x), double(p.y), double(p.x2), double(p.y2), double(p.weight)});
      exact.push_back({double(p.x), double(p.y), tx, ty, double(p.weight)});
      whole.push_back({double(p.x), double(p.y), std::round(tx), std::round(ty), double(p.weight)});
      if (p.weight > 0) {
        squares += (p.x2 - tx) * (p.x2 - tx) + (p.y2 - ty) * (p.y2 - ty);
        ++used;
      }
    }
    Affine fm, fe, fw;
    const bool ok = fitAffine(matched, fm) && fitAffine(exact, fe) && fitAffine(whole, fw);
    if (!ok) {
      std::printf("%5zu %8.3f   (too few weighted points for the refits)\n", k + 1,
                  cornerError(engine, truth));
      continue;
    }
    // The detector's own output conversion takes level-0 pixel x to s x;
    // the refit of its matches is converted the same way for "arith".
    std::printf("%5zu %8.3f %8.3f %8.3f %8.3f %8.3f %10.3f %7d\n", k + 1,
                cornerError(engine, truth), cornerError(levelToFrame(fm, s, o, left, top), truth),
                cornerError(engine, levelToFrame(fm, s, 0, left, top)),
                cornerError(levelToFrame(fe, s, o, left, top), truth),
                cornerError(levelToFrame(fw, s, o, left, top), truth),
                s * std::sqrt(squares / std::max(used, 1)), used);
  }
}

void BM_Kestrilon_MvecDetect(benchmark::State& state) {
  const Frames& f = frames();
  if (!f.ok) {
    state.SkipWithError("the photograph is not in the shared data");
    return;
  }
  Detector detector;
  detector.measure(f.base);  // the base, with its feature points
  std::vector<double>& e = errors()["Kestrilon"];
  e.clear();
  for (size_t i = 0; i < f.moved.size(); ++i) {
    e.push_back(cornerError(detector.measure(f.moved[i]), motions()[i]));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.measure(f.moved[i]));
    i = (i + 1) % f.moved.size();
  }
  state.counters["corner_err_max_px"] = *std::max_element(e.begin(), e.end());
}

// ---- The reference pipeline ---------------------------------------------

class Reference {
 public:
  explicit Reference(const cv::Mat& base) : base_(base) {
    // As many well-spread corners as the detector uses at level 0.
    cv::goodFeaturesToTrack(base_, corners_, 128, 0.01, 30);
    cv::buildOpticalFlowPyramid(base_, basePyramid_, cv::Size(21, 21), 3);
  }

  Affine measure(const cv::Mat& grey) {
    std::vector<cv::Point2f> tracked;
    std::vector<uint8_t> status;
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(basePyramid_, grey, corners_, tracked, status, error, cv::Size(21, 21),
                             3);
    std::vector<cv::Point2f> from, to;
    for (size_t i = 0; i < status.size(); ++i) {
      if (status[i]) {
        from.push_back(corners_[i]);
        to.push_back(tracked[i]);
      }
    }
    const cv::Mat m = cv::estimateAffine2D(from, to);
    if (m.empty()) return Affine{};
    return Affine{m.at<double>(0, 0), m.at<double>(0, 1), m.at<double>(0, 2),
                  m.at<double>(1, 0), m.at<double>(1, 1), m.at<double>(1, 2)};
  }

 private:
  cv::Mat base_;
  std::vector<cv::Point2f> corners_;
  std::vector<cv::Mat> basePyramid_;
};

void BM_OpenCV_GoodFeaturesLkAffine(benchmark::State& state) {
  const Frames& f = frames();
  if (!f.ok) {
    state.SkipWithError("the photograph is not in the shared data");
    return;
  }
  cv::setNumThreads(1);  // the detector runs on one thread
  Reference reference(f.base);
  std::vector<double>& e = errors()["OpenCV"];
  e.clear();
  for (size_t i = 0; i < f.moved.size(); ++i) {
    e.push_back(cornerError(reference.measure(f.moved[i]), motions()[i]));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference.measure(f.moved[i]));
    i = (i + 1) % f.moved.size();
  }
  state.counters["corner_err_max_px"] = *std::max_element(e.begin(), e.end());
}

BENCHMARK(BM_Kestrilon_MvecDetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCV_GoodFeaturesLkAffine)->Unit(benchmark::kMillisecond);

#endif  // KESTRILON_BENCH_OPENCV

// Console output plus the times kept for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) msPerFrame[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> msPerFrame;
};

}  // namespace

int main(int argc, char** argv) {
  // --photo=FILE and --stages (print the error by stage, run no benchmark)
  // are this benchmark's own; every other option is Google Benchmark's
  // (--help lists them).
  bool stages = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--photo=", 0) == 0) {
#ifdef KESTRILON_BENCH_OPENCV
      photoPath() = a.substr(8);
#endif
    } else if (a == "--stages") {
      stages = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (stages) {
#ifdef KESTRILON_BENCH_OPENCV
    printStages();
#else
    std::printf("built without OpenCV: no rendered frames\n");
#endif
    benchmark::Shutdown();
    return 0;
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef KESTRILON_BENCH_OPENCV
  const auto k = reporter.msPerFrame.find("BM_Kestrilon_MvecDetect");
  const auto o = reporter.msPerFrame.find("BM_OpenCV_GoodFeaturesLkAffine");
  if (k != reporter.msPerFrame.end() && o != reporter.msPerFrame.end()) {
    std::printf("\n1920 x 1080, %zu moved frames\n", motions().size());
    std::printf("%-12s %12s %16s %16s\n", "pipeline", "ms/frame", "corner err mean",
                "corner err max");
    for (const auto& [name, ms] : {std::pair{"Kestrilon", k->second}, {"OpenCV", o->second}}) {
      const std::vector<double>& e = errors()[name];
      double mean = 0;
      for (double v : e) mean += v / e.size();
      std::printf("%-12s %12.2f %16.3f %16.3f\n", name, ms, mean,
                  *std::max_element(e.begin(), e.end()));
    }
    // The same direction as the other benchmarks: reference time / ours,
    // above 1 when ours is faster.
    std::printf("time ratio OpenCV / Kestrilon: %.2f\n", o->second / k->second);
  }
#else
  std::printf("built without OpenCV: no reference pipeline\n");
#endif
  benchmark::Shutdown();
  return 0;
}
