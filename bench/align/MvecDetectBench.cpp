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
  // --photo=FILE is this benchmark's own; every other option is Google
  // Benchmark's (--help lists them).
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--photo=", 0) == 0) {
#ifdef KESTRILON_BENCH_OPENCV
      photoPath() = a.substr(8);
#endif
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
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
