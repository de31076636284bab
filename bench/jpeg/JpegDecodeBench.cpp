// Speed of the codec's decoder on a 4000 x 3000 photograph (4:2:0) beside
// the reference decoder, libturbojpeg, loaded at run time, decoding the same
// file to the equivalent output on one thread: baseline to semiplanar
// 4:2:0 (reference: its YUV planes), baseline to RGB888 (reference: RGB
// without fancy upsampling, which matches ours), progressive to semiplanar
// 4:2:0 (reference: YUV planes) and baseline at 1/8 to semiplanar 4:2:0
// (reference: YUV planes scaled 1/8); given a 4:2:2 and a 4:4:4 baseline
// file besides, each of them to semiplanar 4:2:0 (reference: its YUV planes
// in the file's own sampling) and to RGB888 (reference: RGB without fancy
// upsampling).  The reference uses its fast integer
// DCT, the transform ours follows.  Each of our decodes is the whole run on
// a fresh decoder: header, scan registration, begin, read, end.  After the
// run it prints the ratio of the reference's time to ours (CPU-time
// medians, with their spread).
//   bench_jpeg_decode baseline.jpg progressive.jpg [s422.jpg s444.jpg]
//                     [benchmark options]
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/jpeg/CodecBenchSupport.h"
#include "image/Image.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "runtime/Environment.h"

namespace {

constexpr int32_t kNv12 = QEL_FORMAT_YUV420_SEMIPLANAR;
constexpr uint32_t kDecoderHeap = 96u << 20;  // progressive coefficients of 12 MP and more
constexpr uint32_t kImageHeap = 48u << 20;    // the largest output, 12 MP of RGB888

std::vector<uint8_t> readBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t>& baseline() {
  static std::vector<uint8_t> bytes;
  return bytes;
}
std::vector<uint8_t>& progressive() {
  static std::vector<uint8_t> bytes;
  return bytes;
}
// The optional 4:2:2 and 4:4:4 baseline files.
std::vector<uint8_t>& sampled(int i) {
  static std::vector<uint8_t> bytes[2];
  return bytes[i];
}

// ---- Ours -----------------------------------------------------------------

// One whole decode on a fresh decoder whose heap is the given buffer; the
// output image lives on its own heap, made once per benchmark.
class OurDecoder {
 public:
  OurDecoder() : decoderBuffer_(new uint8_t[kDecoderHeap]), imageBuffer_(new uint8_t[kImageHeap]) {
    qel_construct_Environment(&imageEnv_, imageBuffer_.get(), kImageHeap);
    qel_construct_Image(&image_, &imageEnv_.heap);
  }
  ~OurDecoder() {
    qel_Image_init(&image_, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_destruct_Environment(&imageEnv_);
  }
  OurDecoder(const OurDecoder&) = delete;
  OurDecoder& operator=(const OurDecoder&) = delete;

  QelResult decode(const std::vector<uint8_t>& jpeg, int32_t format, int32_t shift) {
    qel_Environment env{};
    qel_JpegDec dec{};
    qel_IStreamMemory memory{};
    qel_construct_Environment(&env, decoderBuffer_.get(), kDecoderHeap);
    qel_construct_JpegDec(&dec, &env.heap);
    qel_construct_IStreamMemory(&memory, &env);
    QelResult rc = qel_JpegDec_init(&dec, 16, 16);
    if (rc == QEL_OK) {
      qel_IStreamMemory_setMemory(&memory, jpeg.data(), jpeg.data() + jpeg.size());
      rc = qel_JpegDec_header(&dec, &memory.base);
    }
    if (rc == QEL_OK) rc = qel_JpegDec_moveToScanHead(&dec);
    if (rc == QEL_OK) rc = qel_JpegDec_begin(&dec, format, shift, 0);
    if (rc == QEL_OK) rc = ensureImage(dec.scaledWidth, dec.scaledHeight, format);
    if (rc == QEL_OK) rc = qel_JpegDec_read(&dec, &image_, 0, 0);
    qel_JpegDec_end(&dec);
    qel_destruct_JpegDec(&dec);
    qel_destruct_IStreamMemory(&memory);
    qel_destruct_Environment(&env);
    return rc;
  }
  const uint8_t* pixels() const { return image_.plane0; }

 private:
  QelResult ensureImage(int32_t width, int32_t height, int32_t format) {
    if (image_.plane0 != nullptr && image_.width == width && image_.height == height &&
        image_.format == format) {
      return QEL_OK;
    }
    qel_Image_init(&image_, 0, 0, nullptr, QEL_FORMAT_NONE);
    return qel_Image_init(&image_, width, height, nullptr, format);
  }

  std::unique_ptr<uint8_t[]> decoderBuffer_;
  std::unique_ptr<uint8_t[]> imageBuffer_;
  qel_Environment imageEnv_{};
  qel_Image image_{};
};

void ours(benchmark::State& state, const std::vector<uint8_t>* jpeg, int32_t format,
          int32_t shift) {
  OurDecoder decoder;
  for (auto _ : state) {
    if (decoder.decode(*jpeg, format, shift) != QEL_OK) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(decoder.pixels());
  }
}

// ---- The reference, through its library's C entry points -------------------

class Reference {
 public:
  Reference() {
    lib_ = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    init_ = reinterpret_cast<InitFn>(dlsym(lib_, "tjInitDecompress"));
    header_ = reinterpret_cast<HeaderFn>(dlsym(lib_, "tjDecompressHeader3"));
    toYuv_ = reinterpret_cast<ToYuvFn>(dlsym(lib_, "tjDecompressToYUV2"));
    toPixels_ = reinterpret_cast<ToPixelsFn>(dlsym(lib_, "tjDecompress2"));
    yuvSize_ = reinterpret_cast<YuvSizeFn>(dlsym(lib_, "tjBufSizeYUV2"));
    destroy_ = reinterpret_cast<DestroyFn>(dlsym(lib_, "tjDestroy"));
  }
  ~Reference() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  bool available() const { return init_ && header_ && toYuv_ && toPixels_ && yuvSize_ && destroy_; }

  // Scaled size (1 << shift reduction, rounded up as the reference rounds)
  // and its buffer; false when the header is refused.
  bool prepare(const std::vector<uint8_t>& jpeg, bool rgb, int32_t shift, int* width, int* height,
               std::vector<uint8_t>* buffer) const {
    void* h = init_();
    if (h == nullptr) return false;
    int w = 0, ht = 0, subsamp = 0, colorspace = 0;
    const bool ok = header_(h, jpeg.data(), jpeg.size(), &w, &ht, &subsamp, &colorspace) == 0;
    destroy_(h);
    if (!ok) return false;
    const int d = 1 << shift;
    *width = (w + d - 1) / d;
    *height = (ht + d - 1) / d;
    const size_t bytes = rgb ? size_t(3) * size_t(*width) * size_t(*height)
                             : size_t(yuvSize_(*width, 1, *height, subsamp));
    buffer->assign(bytes, 0);
    return true;
  }

  // One whole decode on a fresh handle, as ours is timed.
  bool decode(const std::vector<uint8_t>& jpeg, bool rgb, int width, int height,
              uint8_t* out) const {
    void* h = init_();
    if (h == nullptr) return false;
    const int rc = rgb ? toPixels_(h, jpeg.data(), jpeg.size(), out, width, 3 * width, height,
                                   kPixelRgb, kFastDct | kFastUpsample)
                       : toYuv_(h, jpeg.data(), jpeg.size(), out, width, 1, height, kFastDct);
    destroy_(h);
    return rc == 0;
  }

 private:
  static constexpr int kPixelRgb = 0;
  static constexpr int kFastUpsample = 256;
  static constexpr int kFastDct = 2048;
  using InitFn = void* (*)();
  using HeaderFn = int (*)(void*, const unsigned char*, unsigned long, int*, int*, int*, int*);
  using ToYuvFn = int (*)(void*, const unsigned char*, unsigned long, unsigned char*, int, int, int,
                          int);
  using ToPixelsFn = int (*)(void*, const unsigned char*, unsigned long, unsigned char*, int, int,
                             int, int, int);
  using YuvSizeFn = unsigned long (*)(int, int, int, int);
  using DestroyFn = int (*)(void*);
  void* lib_ = nullptr;
  InitFn init_ = nullptr;
  HeaderFn header_ = nullptr;
  ToYuvFn toYuv_ = nullptr;
  ToPixelsFn toPixels_ = nullptr;
  YuvSizeFn yuvSize_ = nullptr;
  DestroyFn destroy_ = nullptr;
};

const Reference& reference() {
  static const Reference r;
  return r;
}

void ref(benchmark::State& state, const std::vector<uint8_t>* jpeg, bool rgb, int32_t shift) {
  int width = 0, height = 0;
  std::vector<uint8_t> buffer;
  if (!reference().available() ||
      !reference().prepare(*jpeg, rgb, shift, &width, &height, &buffer)) {
    state.SkipWithError("reference decoder not available or header refused");
    return;
  }
  for (auto _ : state) {
    if (!reference().decode(*jpeg, rgb, width, height, buffer.data())) {
      state.SkipWithError("reference decode failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = codec_bench::usageExit(
          argc, argv, "baseline.jpg progressive.jpg [s422.jpg s444.jpg] [benchmark options]", 2);
      rc >= 0)
    return rc;
  // The files: the arguments before the first option.
  int files = 2;
  while (files < 4 && files + 1 < argc && argv[files + 1][0] != '-') ++files;
  if (files == 3) {
    std::fprintf(stderr, "the 4:2:2 file needs the 4:4:4 one beside it\n");
    return 2;
  }
  baseline() = readBytes(argv[1]);
  progressive() = readBytes(argv[2]);
  bool empty = baseline().empty() || progressive().empty();
  for (int i = 0; i + 2 < files; ++i) {
    sampled(i) = readBytes(argv[3 + i]);
    empty = empty || sampled(i).empty();
  }
  if (empty) {
    std::fprintf(stderr, "cannot read the pictures\n");
    return 2;
  }
  argv[files] = argv[0];
  argc -= files;
  argv += files;

  const auto* base = &baseline();
  const auto* prog = &progressive();
  benchmark::RegisterBenchmark("baseline_nv12/ours", ours, base, kNv12, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("baseline_nv12/reference_yuv", ref, base, false, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("baseline_rgb888/ours", ours, base, int32_t{QEL_FORMAT_RGB888}, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("baseline_rgb888/reference_rgb", ref, base, true, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("progressive_nv12/ours", ours, prog, kNv12, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("progressive_nv12/reference_yuv", ref, prog, false, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("eighth_nv12/ours", ours, base, kNv12, 3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("eighth_nv12/reference_yuv", ref, base, false, 3)
      ->Unit(benchmark::kMillisecond);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"baseline_nv12/ours", "baseline_nv12/reference_yuv"},
      {"baseline_rgb888/ours", "baseline_rgb888/reference_rgb"},
      {"progressive_nv12/ours", "progressive_nv12/reference_yuv"},
      {"eighth_nv12/ours", "eighth_nv12/reference_yuv"},
  };
  for (int i = 0; i + 2 < files; ++i) {
    const std::string stem = i == 0 ? "s422" : "s444";
    const auto* file = &sampled(i);
    for (const bool rgb : {false, true}) {
      const std::string ourName = stem + (rgb ? "_rgb888/ours" : "_nv12/ours");
      const std::string refName = stem + (rgb ? "_rgb888/reference_rgb" : "_nv12/reference_yuv");
      benchmark::RegisterBenchmark(ourName.c_str(), ours, file,
                                   rgb ? int32_t{QEL_FORMAT_RGB888} : kNv12, 0)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(refName.c_str(), ref, file, rgb, 0)
          ->Unit(benchmark::kMillisecond);
      pairs.emplace_back(ourName, refName);
    }
  }
  codec_bench::RatioReporter reporter;
  if (!codec_bench::runBenchmarks(argc, argv, reporter)) return 1;
  reporter.printRatios(pairs);
  return 0;
}
