// Shared pieces of the codec API benchmarks: frames in caller memory, the
// codec API's decode road, the reference libraries loaded at run time with
// dlopen (libturbojpeg for JPEG, libyuv for scaling; no header of either is
// used, the few entry points are declared here), PSNR, and a reporter that
// keeps the medians for the time ratios printed after the run.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/ImageData.h"
#include "jpeg/Pellucor.h"
#include "tests/support/Psnr.h"

namespace codec_bench {

// "--help" or "-h" anywhere: the program's usage on standard output, then
// Google Benchmark's own options, and the caller ends with status 0.
inline bool helpAsked(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: %s %s\n\nbenchmark options: see --benchmark_list_tests, "
          "--benchmark_filter=REGEX, --benchmark_repetitions=N, --benchmark_format=...\n",
          argv[0], usage);
      return true;
    }
  }
  return false;
}

// The command line checked before a run: "--help" prints the usage (exit 0),
// fewer than `files` arguments print it on standard error (exit 2); -1 when
// the run goes on.
inline int usageExit(int argc, char** argv, const char* usage, int files) {
  if (helpAsked(argc, argv, usage)) return 0;
  if (argc < files + 1) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  return -1;
}

inline std::vector<uint8_t> readBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A 4:2:0 frame, semi-planar (Y then interleaved UV) or planar (Y, U, V).
// The semi-planar form is laid out as the codec API's images are: luma rows
// of the width rounded up to even, and an even number of them, so a frame of
// odd size matches what the API reads and writes.  The planar form holds
// exactly width x height luma samples.
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  bool planar = false;
  std::vector<uint8_t> pixels;

  Frame() = default;
  Frame(int32_t w, int32_t h, bool isPlanar) { resize(w, h, isPlanar); }
  void resize(int32_t w, int32_t h, bool isPlanar) {
    width = w, height = h, planar = isPlanar;
    pixels.assign(lumaBytes() + 2 * chromaBytes(), 0);
  }
  int32_t lumaStride() const { return planar ? width : width + (width & 1); }
  int32_t lumaRows() const { return planar ? height : height + (height & 1); }
  size_t lumaBytes() const { return size_t(lumaStride()) * size_t(lumaRows()); }
  // One chroma plane of the planar form; the interleaved plane is twice this.
  size_t chromaBytes() const { return size_t((width + 1) / 2) * size_t((height + 1) / 2); }
  int32_t chromaWidth() const { return (width + 1) / 2; }
  uint8_t* y() { return pixels.data(); }
  uint8_t* uv() { return pixels.data() + lumaBytes(); }
  uint8_t* u() { return pixels.data() + lumaBytes(); }
  uint8_t* v() { return pixels.data() + lumaBytes() + chromaBytes(); }
  const uint8_t* y() const { return pixels.data(); }
  const uint8_t* u() const { return pixels.data() + lumaBytes(); }
  const uint8_t* v() const { return pixels.data() + lumaBytes() + chromaBytes(); }
  quelta_ImageData imageData() {
    quelta_ImageData d{};
    d.width = width;
    d.height = height;
    d.planes[0] = y();
    d.planes[1] = uv();
    return d;
  }
};

// The planar form of a semi-planar frame.
inline Frame toPlanar(const Frame& nv12) {
  Frame out(nv12.width, nv12.height, true);
  for (int32_t row = 0; row < nv12.height; ++row) {
    const uint8_t* from = nv12.y() + size_t(row) * size_t(nv12.lumaStride());
    std::copy(from, from + nv12.width, out.y() + size_t(row) * size_t(nv12.width));
  }
  const uint8_t* uv = nv12.y() + nv12.lumaBytes();
  for (size_t i = 0; i < nv12.chromaBytes(); ++i) {
    out.u()[i] = uv[2 * i];
    out.v()[i] = uv[2 * i + 1];
  }
  return out;
}

// The codec API's decode road (function 1) from a JPEG in memory into a
// "YUV420_SEMIPLANAR" frame, as the JNI bridge calls it.  With an empty
// frame the picture's own size is taken from the header (after start, as the
// API allows).  The work buffer must hold getBufferSize for the sizes.
inline QelResult apiDecode(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>* work,
                           int32_t scaleMode, Frame* out) {
  quelta_Pellucor h = nullptr;
  QelResult rc = quelta_Pellucor_initialize(&h, work->data(), int32_t(work->size()), nullptr);
  if (rc != QEL_OK) return rc;
  rc |= quelta_Pellucor_setImageFormat(&h, "YUV420_SEMIPLANAR");
  rc |= quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_DECODE);
  const PellucorDecodeParam param{scaleMode, 0, 0};
  rc |= quelta_Pellucor_setDecodeParam(&h, &param);
  rc |= quelta_Pellucor_setInputData(&h, jpeg.data(), int32_t(jpeg.size()));
  rc |= quelta_Pellucor_start(&h);
  if (rc == QEL_OK && out->width == 0) {
    int32_t w = 0, ht = 0;
    rc |= quelta_Pellucor_getImageSize(&h, &w, &ht);
    out->resize(w, ht, false);
  }
  quelta_ImageData image = out->imageData();
  rc |= quelta_Pellucor_setOutputImage(&h, &image);
  if (rc == QEL_OK) {
    int32_t progress = 0;
    QelResult p = QEL_IN_PROGRESS;
    while (p == QEL_IN_PROGRESS) p = quelta_Pellucor_process(&h, &progress);
    rc |= p;
  }
  rc |= quelta_Pellucor_stop(&h);
  rc |= quelta_Pellucor_finalize(&h);
  return rc;
}

// ---- The reference libraries ------------------------------------------------

template <typename Fn>
bool bind(void* lib, const char* name, Fn* fn) {
  *fn = lib != nullptr ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
  return *fn != nullptr;
}

// The reference JPEG library's C entry points.
//
// Its YUV buffers pad each 4:2:0 luma plane to even dimensions, while a
// Frame holds exactly width x height luma samples; so the planes are passed
// one by one with the Frame's strides, and a frame of odd width or height
// goes through scratch planes of the reference's padded sizes (edges
// repeated on the way in, cropped on the way out).  Even-sized frames, the
// timed ones, are read and written in place.
class ReferenceJpeg {
 public:
  static constexpr int kSubsample420 = 2;
  static constexpr int kFastDct = 2048;
  static constexpr int kNoRealloc = 1024;

  ReferenceJpeg() {
    lib_ = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL);
    ok_ = bind(lib_, "tjInitCompress", &initCompress_) &&
          bind(lib_, "tjInitDecompress", &initDecompress_) &&
          bind(lib_, "tjCompressFromYUVPlanes", &compressFromPlanes_) &&
          bind(lib_, "tjDecompressToYUVPlanes", &decompressToPlanes_) &&
          bind(lib_, "tjDecompressHeader3", &header_) &&
          bind(lib_, "tjGetScalingFactors", &scalingFactors_) &&
          bind(lib_, "tjBufSize", &bufSize_) && bind(lib_, "tjDestroy", &destroy_);
  }
  ~ReferenceJpeg() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  ReferenceJpeg(const ReferenceJpeg&) = delete;
  ReferenceJpeg& operator=(const ReferenceJpeg&) = delete;

  bool available() const { return ok_; }
  size_t maxJpegBytes(int width, int height) const {
    return bufSize_(width, height, kSubsample420);
  }

  // One encode of a planar 4:2:0 frame on a fresh handle into the caller's
  // buffer (never reallocated); the file size, 0 on failure.
  size_t encode(const Frame& i420, int quality, std::vector<uint8_t>* out) const {
    Planes in;
    if (!paddedLike(i420)) {
      in.fillFrom(i420);
    } else {
      in.point(i420);
    }
    void* h = initCompress_();
    if (h == nullptr) return 0;
    unsigned char* buffer = out->data();
    unsigned long size = out->size();
    const unsigned char* planes[3] = {in.plane[0], in.plane[1], in.plane[2]};
    const int rc = compressFromPlanes_(h, planes, i420.width, in.stride, i420.height, kSubsample420,
                                       &buffer, &size, quality, kNoRealloc | kFastDct);
    destroy_(h);
    return rc == 0 ? size_t(size) : 0;
  }

  // One decode of a 4:2:0 file on a fresh handle into a planar frame whose
  // size chooses the decoder's scaling (the largest scaled picture that
  // fits), with its fast integer DCT or its accurate one.  False when the
  // file is not 4:2:0 or no scaled size equals the frame's.  Scaled decodes
  // take the accurate flags: in the installed version the fast-DCT flag
  // spoils the chroma of a 1/2 decode (plane means off by 20 to 30 levels).
  bool decode(const uint8_t* jpeg, size_t bytes, Frame* i420, bool fastDct) const {
    void* h = initDecompress_();
    if (h == nullptr) return false;
    int w = 0, ht = 0, subsamp = -1, colorspace = 0;
    bool ok = header_(h, jpeg, bytes, &w, &ht, &subsamp, &colorspace) == 0 &&
              subsamp == kSubsample420 && scaledSizeIs(w, ht, i420->width, i420->height);
    if (ok) {
      Planes out;
      const bool padded = paddedLike(*i420);
      if (padded) {
        out.point(*i420);
      } else {
        out.allocate(i420->width, i420->height);
      }
      ok = decompressToPlanes_(h, jpeg, bytes, out.plane, i420->width, out.stride, i420->height,
                               fastDct ? kFastDct : 0) == 0;
      if (ok && !padded) out.cropInto(i420);
    }
    destroy_(h);
    return ok;
  }

 private:
  // Three planes as the reference takes them: pointers and strides, either
  // into a Frame or into scratch of the reference's padded sizes.
  struct Planes {
    unsigned char* plane[3] = {};
    int stride[3] = {};
    std::vector<uint8_t> scratch;
    int lumaHeight = 0, chromaHeight = 0;

    void point(const Frame& f) {
      auto& frame = const_cast<Frame&>(f);
      plane[0] = frame.y(), plane[1] = frame.u(), plane[2] = frame.v();
      stride[0] = f.width, stride[1] = stride[2] = f.chromaWidth();
    }
    void allocate(int width, int height) {
      stride[0] = (width + 1) / 2 * 2, stride[1] = stride[2] = (width + 1) / 2;
      lumaHeight = (height + 1) / 2 * 2, chromaHeight = (height + 1) / 2;
      const size_t luma = size_t(stride[0]) * size_t(lumaHeight);
      const size_t chroma = size_t(stride[1]) * size_t(chromaHeight);
      scratch.assign(luma + 2 * chroma, 0);
      plane[0] = scratch.data(), plane[1] = plane[0] + luma, plane[2] = plane[1] + chroma;
    }
    // The frame copied in, its last luma column and row repeated.
    void fillFrom(const Frame& f) {
      allocate(f.width, f.height);
      for (int y = 0; y < lumaHeight; ++y) {
        const uint8_t* from = f.y() + size_t(std::min(y, f.height - 1)) * size_t(f.width);
        uint8_t* to = plane[0] + size_t(y) * size_t(stride[0]);
        std::copy(from, from + f.width, to);
        std::fill(to + f.width, to + stride[0], from[f.width - 1]);
      }
      std::copy(f.u(), f.u() + f.chromaBytes(), plane[1]);
      std::copy(f.v(), f.v() + f.chromaBytes(), plane[2]);
    }
    void cropInto(Frame* f) const {
      for (int y = 0; y < f->height; ++y) {
        const uint8_t* from = plane[0] + size_t(y) * size_t(stride[0]);
        std::copy(from, from + f->width, f->y() + size_t(y) * size_t(f->width));
      }
      std::copy(plane[1], plane[1] + f->chromaBytes(), f->u());
      std::copy(plane[2], plane[2] + f->chromaBytes(), f->v());
    }
  };

  // Whether the reference's 4:2:0 planes of this size are the Frame's own
  // (even width and height).
  static bool paddedLike(const Frame& f) { return f.width % 2 == 0 && f.height % 2 == 0; }

  // Whether the scaling the reference picks for a width x height request
  // (the first of its factors, largest first, whose picture fits) gives
  // exactly that size.
  bool scaledSizeIs(int fileWidth, int fileHeight, int width, int height) const {
    int count = 0;
    const ScalingFactor* factors = scalingFactors_(&count);
    for (int i = 0; factors != nullptr && i < count; ++i) {
      const ScalingFactor& f = factors[i];
      const int sw = (fileWidth * f.num + f.denom - 1) / f.denom;
      const int sh = (fileHeight * f.num + f.denom - 1) / f.denom;
      if (sw <= width && sh <= height) return sw == width && sh == height;
    }
    return false;
  }

  struct ScalingFactor {
    int num, denom;
  };
  using InitFn = void* (*)();
  using CompressFromPlanesFn = int (*)(void*, const unsigned char**, int, const int*, int, int,
                                       unsigned char**, unsigned long*, int, int);
  using DecompressToPlanesFn = int (*)(void*, const unsigned char*, unsigned long, unsigned char**,
                                       int, int*, int, int);
  using HeaderFn = int (*)(void*, const unsigned char*, unsigned long, int*, int*, int*, int*);
  using ScalingFactorsFn = const ScalingFactor* (*)(int*);
  using BufSizeFn = unsigned long (*)(int, int, int);
  using DestroyFn = int (*)(void*);
  void* lib_ = nullptr;
  bool ok_ = false;
  InitFn initCompress_ = nullptr;
  InitFn initDecompress_ = nullptr;
  CompressFromPlanesFn compressFromPlanes_ = nullptr;
  DecompressToPlanesFn decompressToPlanes_ = nullptr;
  HeaderFn header_ = nullptr;
  ScalingFactorsFn scalingFactors_ = nullptr;
  BufSizeFn bufSize_ = nullptr;
  DestroyFn destroy_ = nullptr;
};

// The reference scaler's planar box-filter scaling, its interleave and its
// de-interleave.
class ReferenceScaler {
 public:
  static constexpr int kFilterBox = 3;

  ReferenceScaler() {
    lib_ = dlopen("libyuv.so.0", RTLD_NOW | RTLD_LOCAL);
    ok_ = bind(lib_, "I420Scale", &scale_) && bind(lib_, "I420ToNV12", &interleave_) &&
          bind(lib_, "NV12ToI420", &deinterleave_);
  }
  ~ReferenceScaler() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  ReferenceScaler(const ReferenceScaler&) = delete;
  ReferenceScaler& operator=(const ReferenceScaler&) = delete;

  bool available() const { return ok_; }

  bool scale(const Frame& from, Frame* to) const {
    return scale_(from.y(), from.width, from.u(), from.chromaWidth(), from.v(), from.chromaWidth(),
                  from.width, from.height, to->y(), to->width, to->u(), to->chromaWidth(), to->v(),
                  to->chromaWidth(), to->width, to->height, kFilterBox) == 0;
  }
  bool toSemiplanar(const Frame& i420, Frame* nv12) const {
    return interleave_(i420.y(), i420.width, i420.u(), i420.chromaWidth(), i420.v(),
                       i420.chromaWidth(), nv12->y(), nv12->lumaStride(), nv12->uv(),
                       nv12->lumaStride(), nv12->width, nv12->height) == 0;
  }
  // The planar form of a semi-planar frame of the same size.
  bool toPlanar(const Frame& nv12, Frame* i420) const {
    return deinterleave_(nv12.y(), nv12.lumaStride(), nv12.y() + nv12.lumaBytes(),
                         nv12.lumaStride(), i420->y(), i420->width, i420->u(), i420->chromaWidth(),
                         i420->v(), i420->chromaWidth(), nv12.width, nv12.height) == 0;
  }

 private:
  using ScaleFn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, int, int,
                          uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int, int);
  using InterleaveFn = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int,
                               uint8_t*, int, uint8_t*, int, int, int);
  using DeinterleaveFn = int (*)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int, uint8_t*,
                                 int, uint8_t*, int, int, int);
  void* lib_ = nullptr;
  bool ok_ = false;
  ScaleFn scale_ = nullptr;
  InterleaveFn interleave_ = nullptr;
  DeinterleaveFn deinterleave_ = nullptr;
};

// ---- Measures -----------------------------------------------------------------

// PSNR in dB of two runs of samples (99 for identical runs), as the tests
// measure it.
using kstest::psnr;

// PSNR of the luma and of both chroma planes of two planar frames.
struct FramePsnr {
  double luma;
  double chroma;
};
inline FramePsnr psnr(const Frame& a, const Frame& b) {
  const Frame pa = a.planar ? a : toPlanar(a);
  const Frame pb = b.planar ? b : toPlanar(b);
  return {psnr(pa.y(), pb.y(), pa.lumaBytes()), psnr(pa.u(), pb.u(), 2 * pa.chromaBytes())};
}

// The exact area average of one plane (each output sample the mean of the
// source area it covers, fractional edges weighted), rounded.
inline void areaAverage(const uint8_t* src, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw,
                        int32_t dh) {
  // Source columns (or rows) and weights covering output sample i.
  struct Span {
    int32_t first = 0;
    std::vector<double> weights;
  };
  const auto spans = [](int32_t s, int32_t d) {
    std::vector<Span> out(static_cast<size_t>(d));
    const double step = double(s) / double(d);
    for (int32_t i = 0; i < d; ++i) {
      const double a = i * step, b = (i + 1) * step;
      Span& sp = out[size_t(i)];
      sp.first = int32_t(a);
      for (int32_t k = sp.first; k < s && k < b; ++k) {
        sp.weights.push_back((std::min(b, k + 1.0) - std::max(a, double(k))) / step);
      }
    }
    return out;
  };
  const std::vector<Span> columns = spans(sw, dw), rows = spans(sh, dh);
  std::vector<double> across(size_t(dw) * size_t(sh));
  for (int32_t y = 0; y < sh; ++y) {
    for (int32_t x = 0; x < dw; ++x) {
      double v = 0;
      const Span& c = columns[size_t(x)];
      for (size_t k = 0; k < c.weights.size(); ++k) {
        v += c.weights[k] * src[size_t(y) * sw + c.first + k];
      }
      across[size_t(y) * dw + x] = v;
    }
  }
  for (int32_t y = 0; y < dh; ++y) {
    const Span& r = rows[size_t(y)];
    for (int32_t x = 0; x < dw; ++x) {
      double v = 0;
      for (size_t k = 0; k < r.weights.size(); ++k) {
        v += r.weights[k] * across[(size_t(r.first) + k) * dw + x];
      }
      dst[size_t(y) * dw + x] = uint8_t(std::min(255.0, std::max(0.0, v + 0.5)));
    }
  }
}

// A planar frame area-averaged, plane by plane, to the size of to.
inline void areaAverage(const Frame& from, Frame* to) {
  to->planar = true;
  areaAverage(from.y(), from.width, from.height, to->y(), to->width, to->height);
  const int32_t fh = (from.height + 1) / 2, th = (to->height + 1) / 2;
  areaAverage(from.u(), from.chromaWidth(), fh, to->u(), to->chromaWidth(), th);
  areaAverage(from.v(), from.chromaWidth(), fh, to->v(), to->chromaWidth(), th);
}

// Keeps each benchmark's CPU time (the work is single-threaded, and CPU time
// is not inflated by other processes of a busy host): the median and the
// standard deviation when repetitions give them, else the time of the single
// run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedCPUTime();
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "stddev") {
        spreads_[name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median in milliseconds (0 when the benchmark did not run).
  double median(const std::string& name) const {
    const auto t = times_.find(name);
    return t != times_.end() ? t->second : 0.0;
  }

  // Reference time / our time for each pair (above 1: ours faster), with
  // both medians and their standard deviations in milliseconds.
  void printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::printf(
        "\nCPU-time medians +- standard deviation, and ratio reference / ours (above 1: ours "
        "faster)\n");
    for (const auto& [ours, ref] : pairs) {
      const double a = median(ours), b = median(ref);
      if (a <= 0 || b <= 0) continue;
      std::printf("  %-28s %9.3f +- %6.3f ms  vs %-34s %9.3f +- %6.3f ms  ratio %5.2f\n",
                  ours.c_str(), a, spread(ours), ref.c_str(), b, spread(ref), b / a);
    }
  }

 private:
  double spread(const std::string& name) const {
    const auto t = spreads_.find(name);
    return t != spreads_.end() ? t->second : 0.0;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> spreads_;
  std::set<std::string> medians_;
};

// Runs the registered benchmarks under the options left on the command line,
// reporting into reporter; false when an option is not understood (the
// program then exits with 1).
inline bool runBenchmarks(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace codec_bench
