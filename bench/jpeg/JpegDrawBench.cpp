// Speed of the codec's whole decode-into-a-scaled-image road through its
// public API (function 1 from memory, scaleMode 1, as the JNI bridge decodes
// a frame) on a 4000 x 3000 JPEG drawn into a 1440 x 1080
// "YUV420_SEMIPLANAR" image (the 4:3 picture fills it), beside two roads of
// the reference libraries loaded at run time, each ending in the same
// semi-planar image:
//   full:  libturbojpeg decodes the whole picture to planar 4:2:0, libyuv
//          scales it with its box filter and interleaves the chroma;
//   half:  libturbojpeg decodes at its 1/2 scaling factor (2000 x 1500),
//          then the same scaling and interleave.
// The full decode uses the reference's fast integer DCT, the transform ours
// follows; the half decode its own scaled transform (its accurate flags).
// Our drawer picks its own reduction (1/2 here) from the ratio.  A second
// pair draws into 960 x 720, where ours decodes at 1/4, beside the
// reference's 1/4 decode (1000 x 750) with the same scaling and interleave.
// Every road runs on one thread, each timed run whole on a fresh object or
// handle.  After the run it prints the median times, the ratios, and the
// PSNR of the 1440 x 1080 images against each other.
//   bench_jpeg_draw photo.jpg [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/jpeg/CodecBenchSupport.h"
#include "jpeg/Pellucor.h"

namespace {

using codec_bench::Frame;

constexpr int32_t kOutWidth = 1440;
constexpr int32_t kOutHeight = 1080;
constexpr int32_t kSmallWidth = 960;
constexpr int32_t kSmallHeight = 720;

// One output size: our drawing, and the reference's scaled planar image and
// its semi-planar form.
struct Target {
  Target(int32_t w, int32_t h) : ours(w, h, false), scaled(w, h, true), theirs(w, h, false) {}
  std::vector<uint8_t> work;  // our API's work buffer, getBufferSize bytes
  Frame ours, scaled, theirs;
};

struct Setup {
  std::vector<uint8_t> jpeg;
  int32_t width = 0, height = 0;  // the picture's size
  Target main{kOutWidth, kOutHeight};
  Target small{kSmallWidth, kSmallHeight};
  Frame full;  // the reference's decodes, planar
  Frame half;
  Frame quarter;
};

Setup& setup() {
  static Setup s;
  return s;
}

const codec_bench::ReferenceJpeg& referenceJpeg() {
  static const codec_bench::ReferenceJpeg r;
  return r;
}

const codec_bench::ReferenceScaler& referenceScaler() {
  static const codec_bench::ReferenceScaler r;
  return r;
}

void ours(benchmark::State& state, Target* t) {
  Setup& s = setup();
  for (auto _ : state) {
    if (codec_bench::apiDecode(s.jpeg, &t->work, 1, &t->ours) != QEL_OK) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(t->ours.pixels.data());
  }
}

// The reference road through a decode into decoded (whose size picks the
// scaling), the box scaling into the target's size and the interleave.
bool referenceRoad(Setup& s, Frame* decoded, Target* t) {
  const bool wholeSize = decoded->width == s.width;
  return referenceJpeg().decode(s.jpeg.data(), s.jpeg.size(), decoded, wholeSize) &&
         referenceScaler().scale(*decoded, &t->scaled) &&
         referenceScaler().toSemiplanar(t->scaled, &t->theirs);
}

void theirs(benchmark::State& state, Frame* decoded, Target* t) {
  Setup& s = setup();
  for (auto _ : state) {
    if (!referenceRoad(s, decoded, t)) {
      state.SkipWithError("reference road failed");
      break;
    }
    benchmark::DoNotOptimize(t->theirs.pixels.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = codec_bench::usageExit(argc, argv, "photo.jpg [benchmark options]", 1);
      rc >= 0)
    return rc;
  if (!referenceJpeg().available() || !referenceScaler().available()) {
    std::fprintf(stderr,
                 "the reference libraries (libturbojpeg.so.0, libyuv.so.0) are not available\n");
    return 2;
  }
  Setup& s = setup();
  s.jpeg = codec_bench::readBytes(argv[1]);
  {
    // The picture's size from a whole decode, which also checks the file.
    Frame whole;
    std::vector<uint8_t> work(size_t(quelta_Pellucor_getBufferSize(
        "YUV420_SEMIPLANAR", 8192, 8192, 8192, 8192, PELLUCOR_FUNCTION_DECODE)));
    if (s.jpeg.empty() || codec_bench::apiDecode(s.jpeg, &work, 0, &whole) != QEL_OK) {
      std::fprintf(stderr, "cannot decode %s\n", argv[1]);
      return 2;
    }
    s.width = whole.width, s.height = whole.height;
  }
  for (Target* t : {&s.main, &s.small}) {
    t->work.resize(
        size_t(quelta_Pellucor_getBufferSize("YUV420_SEMIPLANAR", s.width, s.height, t->ours.width,
                                             t->ours.height, PELLUCOR_FUNCTION_DECODE)));
    std::printf("picture %d x %d into %d x %d, work buffer %zu bytes\n", s.width, s.height,
                t->ours.width, t->ours.height, t->work.size());
  }
  s.full.resize(s.width, s.height, true);
  s.half.resize((s.width + 1) / 2, (s.height + 1) / 2, true);
  s.quarter.resize((s.width + 3) / 4, (s.height + 3) / 4, true);

  argv[1] = argv[0];
  --argc;
  ++argv;
  benchmark::RegisterBenchmark("draw_nv12/ours", ours, &s.main)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("draw_nv12/reference_full_box", theirs, &s.full, &s.main)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("draw_nv12/reference_half_box", theirs, &s.half, &s.main)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("draw_nv12_960x720/ours", ours, &s.small)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("draw_nv12_960x720/reference_quarter_box", theirs, &s.quarter,
                               &s.small)
      ->Unit(benchmark::kMillisecond);
  codec_bench::RatioReporter reporter;
  if (!codec_bench::runBenchmarks(argc, argv, reporter)) return 1;
  reporter.printRatios({{"draw_nv12/ours", "draw_nv12/reference_full_box"},
                        {"draw_nv12/ours", "draw_nv12/reference_half_box"},
                        {"draw_nv12_960x720/ours", "draw_nv12_960x720/reference_quarter_box"}});

  // The images of the three roads, against the full road's.
  Target& m = s.main;
  if (codec_bench::apiDecode(s.jpeg, &m.work, 1, &m.ours) != QEL_OK ||
      !referenceRoad(s, &s.half, &m)) {
    return 1;
  }
  const Frame halfImage = m.theirs;
  if (!referenceRoad(s, &s.full, &m)) return 1;
  const codec_bench::FramePsnr o = codec_bench::psnr(m.ours, m.theirs);
  const codec_bench::FramePsnr oh = codec_bench::psnr(m.ours, halfImage);
  const codec_bench::FramePsnr h = codec_bench::psnr(halfImage, m.theirs);
  std::printf("\nPSNR of the images, Y and CbCr\n");
  std::printf("  ours      against the full road  %.2f dB, %.2f dB\n", o.luma, o.chroma);
  std::printf("  ours      against the half road  %.2f dB, %.2f dB\n", oh.luma, oh.chroma);
  std::printf("  half road against the full road  %.2f dB, %.2f dB\n", h.luma, h.chroma);

  // Each image against the exact area average of the whole picture as the
  // reference decodes it with its accurate DCT.
  Frame ideal(kOutWidth, kOutHeight, true);
  if (!referenceJpeg().decode(s.jpeg.data(), s.jpeg.size(), &s.full, false)) return 1;
  codec_bench::areaAverage(s.full, &ideal);
  const std::pair<const char*, const Frame*> images[] = {
      {"ours", &m.ours}, {"full road", &m.theirs}, {"half road", &halfImage}};
  for (const auto& [name, image] : images) {
    const codec_bench::FramePsnr p = codec_bench::psnr(*image, ideal);
    std::printf("  %-9s against the exact area average  %.2f dB, %.2f dB\n", name, p.luma,
                p.chroma);
  }
  return 0;
}
