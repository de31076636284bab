// Speed of the engine's semiplanar scalers on NV12 frames beside two
// independent references on the same data: libyuv's plane scalers (Y with
// ScalePlane, interleaved chroma with UVScale) and OpenCV's resize (Y as one
// channel, chroma as two).  Cases: a 4160 x 3120 frame reduced to 1040 x 780
// (area average; box filter; INTER_AREA) and a 1920 x 1080 frame enlarged to
// 3840 x 2160 (nearest and bilinear; point, bilinear and box filters;
// INTER_NEAREST, INTER_LINEAR and INTER_AREA).  Each case runs five times
// unless --benchmark_repetitions says otherwise; after the run it prints the
// filter each side applies and the ratio of each reference's median time to
// ours, measured in the same run, with the spread of both.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>
#include <opencv2/imgproc.hpp>

#include "image/Image.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/ImageSizeReducer.h"
#include "runtime/Heap.h"

namespace {

constexpr int32_t kNv12 = QEL_FORMAT_YUV420_SEMIPLANAR;

// An NV12 frame in one buffer: w x h luma, then ceil(h / 2) rows of w bytes of
// interleaved chroma.
struct Frame {
  int32_t width, height;
  std::vector<uint8_t> bytes;
  qel_kst_tak_Image image{};

  Frame(int32_t w, int32_t h, uint32_t seed)
      : width(w), height(h), bytes(size_t(w) * h + size_t(w) * ((h + 1) / 2)) {
    std::mt19937 rng(seed);
    // Smooth content with some noise, like a photograph.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        bytes[size_t(y) * w + x] = uint8_t((x / 7 + y / 5 + (rng() & 15)) & 255);
    for (size_t i = size_t(w) * h; i < bytes.size(); ++i) bytes[i] = uint8_t(128 + (rng() & 31));
    qel_kst_tak_construct_Image(&image, nullptr);
    uint8_t* planes[2] = {luma(), chroma()};
    qel_kst_tak_Image_init(&image, w, h, planes, kNv12);
  }
  uint8_t* luma() { return bytes.data(); }
  uint8_t* chroma() { return bytes.data() + size_t(width) * height; }
  int32_t chromaWidth() const { return (width + 1) / 2; }
  int32_t chromaHeight() const { return (height + 1) / 2; }
};

struct Case {
  int32_t srcW, srcH, dstW, dstH;
};
constexpr Case kReduce{4160, 3120, 1040, 780};
constexpr Case kEnlarge{1920, 1080, 3840, 2160};

std::vector<uint8_t>& heapBuffer() {
  static std::vector<uint8_t> buffer(1 << 20);
  return buffer;
}

void oursReduce(benchmark::State& state) {
  Frame src(kReduce.srcW, kReduce.srcH, 1), dst(kReduce.dstW, kReduce.dstH, 2);
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, heapBuffer().data(), uint32_t(heapBuffer().size()));
  qel_kst_tak_ImageSizeReducer reducer;
  qel_kst_tak_construct_ImageSizeReducer(&reducer, &heap);
  qel_kst_tak_ImageSizeReducer_init(&reducer, kNv12, kReduce.dstW, 0);
  reducer.srcLimitWidth = kReduce.srcW;
  reducer.srcLimitHeight = kReduce.srcH;
  const RectInt32 all{0, 0, kReduce.dstW, kReduce.dstH};
  const int32_t rx = kReduce.dstW * 32768 / kReduce.srcW, ry = kReduce.dstH * 32768 / kReduce.srcH;
  for (auto _ : state) {
    const QelResult rc = qel_kst_tak_ImageSizeReducer_reduce2(&reducer, &dst.image, &src.image,
                                                              &all, rx, ry, 0, 0, 0);
    if (rc != QEL_OK) state.SkipWithError("reduce2 failed");
    benchmark::DoNotOptimize(dst.bytes.data());
  }
  qel_kst_tak_destruct_ImageSizeReducer(&reducer);
}

void oursEnlarge(benchmark::State& state, int32_t algo) {
  Frame src(kEnlarge.srcW, kEnlarge.srcH, 1), dst(kEnlarge.dstW, kEnlarge.dstH, 2);
  qel_kst_tak_ImageSizeExpander expander;
  qel_kst_tak_construct_ImageSizeExpander(&expander, nullptr);
  qel_kst_tak_ImageSizeExpander_init(&expander, kNv12, algo, 0);
  expander.srcLimitWidth = kEnlarge.srcW;
  expander.srcLimitHeight = kEnlarge.srcH;
  const RectInt32 all{0, 0, kEnlarge.dstW, kEnlarge.dstH};
  for (auto _ : state) {
    const QelResult rc = qel_kst_tak_ImageSizeExpander_expand2(&expander, &dst.image, &src.image,
                                                               &all, 65536, 65536, 0, 0, 0);
    if (rc != QEL_OK) state.SkipWithError("expand2 failed");
    benchmark::DoNotOptimize(dst.bytes.data());
  }
}

void libyuvScale(benchmark::State& state, const Case& c, libyuv::FilterMode mode) {
  Frame src(c.srcW, c.srcH, 1), dst(c.dstW, c.dstH, 2);
  for (auto _ : state) {
    libyuv::ScalePlane(src.luma(), c.srcW, c.srcW, c.srcH, dst.luma(), c.dstW, c.dstW, c.dstH,
                       mode);
    libyuv::UVScale(src.chroma(), 2 * src.chromaWidth(), src.chromaWidth(), src.chromaHeight(),
                    dst.chroma(), 2 * dst.chromaWidth(), dst.chromaWidth(), dst.chromaHeight(),
                    mode);
    benchmark::DoNotOptimize(dst.bytes.data());
  }
}

void openCvResize(benchmark::State& state, const Case& c, int interpolation) {
  Frame src(c.srcW, c.srcH, 1), dst(c.dstW, c.dstH, 2);
  cv::setNumThreads(1);  // one thread, as the engine's scalers run
  const cv::Mat sy(c.srcH, c.srcW, CV_8UC1, src.luma());
  const cv::Mat suv(src.chromaHeight(), src.chromaWidth(), CV_8UC2, src.chroma());
  cv::Mat dy(c.dstH, c.dstW, CV_8UC1, dst.luma());
  cv::Mat duv(dst.chromaHeight(), dst.chromaWidth(), CV_8UC2, dst.chroma());
  for (auto _ : state) {
    cv::resize(sy, dy, dy.size(), 0, 0, interpolation);
    cv::resize(suv, duv, duv.size(), 0, 0, interpolation);
    benchmark::DoNotOptimize(dst.bytes.data());
  }
}

// Keeps each benchmark's real time for the ratios: the median when
// repetitions give one, else the mean of the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && medians.count(r.run_name.str()) == 0) {
        times[r.run_name.str()] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[r.run_name.str()] = r.GetAdjustedRealTime();
        medians.insert(r.run_name.str());
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "cv") {
        spreads[r.run_name.str()] = r.real_accumulated_time;  // a fraction, not a time
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> spreads;  // coefficient of variation over the repetitions
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("reduce/ours_area", oursReduce)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce/libyuv_box", libyuvScale, kReduce, libyuv::kFilterBox)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reduce/opencv_area", openCvResize, kReduce, int(cv::INTER_AREA))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/ours_nearest", oursEnlarge, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/ours_bilinear", oursEnlarge, QEL_EXPAND_BILINEAR)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/libyuv_point", libyuvScale, kEnlarge, libyuv::kFilterNone)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/libyuv_bilinear", libyuvScale, kEnlarge,
                               libyuv::kFilterBilinear)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/libyuv_box", libyuvScale, kEnlarge, libyuv::kFilterBox)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/opencv_nearest", openCvResize, kEnlarge,
                               int(cv::INTER_NEAREST))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/opencv_linear", openCvResize, kEnlarge,
                               int(cv::INTER_LINEAR))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("enlarge/opencv_area", openCvResize, kEnlarge, int(cv::INTER_AREA))
      ->Unit(benchmark::kMillisecond);
  // Medians of five repetitions unless the command line asks otherwise.
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) {
    repetitionsGiven =
        repetitionsGiven || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  }
  static char repetitions[] = "--benchmark_repetitions=5";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  if (!repetitionsGiven) {
    args.push_back(repetitions);
    args.push_back(aggregatesOnly);
  }
  argc = int(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Reference time / our time: above 1 means ours is faster.
  const std::pair<const char*, const char*> pairs[] = {
      {"reduce/ours_area", "reduce/libyuv_box"},
      {"reduce/ours_area", "reduce/opencv_area"},
      {"enlarge/ours_nearest", "enlarge/libyuv_point"},
      {"enlarge/ours_nearest", "enlarge/opencv_nearest"},
      {"enlarge/ours_bilinear", "enlarge/libyuv_bilinear"},
      {"enlarge/ours_bilinear", "enlarge/libyuv_box"},
      {"enlarge/ours_bilinear", "enlarge/opencv_linear"},
      {"enlarge/ours_bilinear", "enlarge/opencv_area"},
  };
  std::printf(
      "\nfilters: ours_area exact area average (chroma: the stored row's source rows); "
      "libyuv_box kFilterBox (box average); libyuv_point kFilterNone; libyuv_bilinear "
      "kFilterBilinear; opencv_area INTER_AREA; opencv_nearest INTER_NEAREST; opencv_linear "
      "INTER_LINEAR; luma as one plane, chroma as interleaved pairs on every side\n");
  std::printf(
      "\nratio reference time / our time (above 1: ours faster), medians; spread = "
      "coefficient of variation of ours / of the reference\n");
  for (const auto& [ours, ref] : pairs) {
    const auto a = reporter.times.find(ours), b = reporter.times.find(ref);
    if (a == reporter.times.end() || b == reporter.times.end() || a->second <= 0) continue;
    const auto sa = reporter.spreads.find(ours), sb = reporter.spreads.find(ref);
    std::printf("  %-24s vs %-26s %6.2f", ours, ref, b->second / a->second);
    if (sa != reporter.spreads.end() && sb != reporter.spreads.end()) {
      std::printf("   spread %4.1f %% / %4.1f %%", 100 * sa->second, 100 * sb->second);
    }
    std::printf("\n");
  }
  return 0;
}
