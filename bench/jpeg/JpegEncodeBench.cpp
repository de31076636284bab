// Speed of the codec's encoder through its public API (function 2, memory
// output, as the JNI bridge saves a frame) on a 4000 x 3000
// "YUV420_SEMIPLANAR" frame at quality 230 of our 1..256 scale, beside the
// reference library, libturbojpeg, loaded at run time, compressing the same
// semi-planar frame with the same 4:2:0 sampling and its fast integer DCT,
// the transform ours follows.  The reference takes planar input only, so
// each of its timed encodes starts by de-interleaving the frame with the
// reference scaler's NV12ToI420 (libyuv), as ours reads the semi-planar
// frame inside its own.  The reference's quality is matched by the result,
// not by a table: the quality of its 1..100 scale whose file (decoded by the
// reference with its accurate DCT) comes closest to our file's PSNR against
// the frame over all samples; both sizes and PSNRs are printed.  Each timed encode is
// the whole road on a fresh object: initialise, parameters, start, process
// to the end, stop, finalise (the reference: a fresh handle).  After the run
// it prints the CPU-time medians with their spread and the ratio reference /
// ours.
//   bench_jpeg_encode photo.jpg [benchmark options]
// photo.jpg is decoded once by our API into the source frame.  Our encode
// is also timed from the frame converted to each of the other input
// formats the readers take whole MCUs of (same 4:2:0 sampling, not
// compared with the reference), so the readers' share can be followed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/jpeg/CodecBenchSupport.h"
#include "jpeg/Pellucor.h"

namespace {

using codec_bench::Frame;

constexpr int32_t kOurQuality = 230;

struct Setup {
  Frame nv12;                   // the source frame
  Frame i420;                   // the reference's planar form, remade in each timed run
  std::vector<uint8_t> work;    // our API's work buffer, getBufferSize bytes
  std::vector<uint8_t> ours;    // our output block
  std::vector<uint8_t> theirs;  // the reference's output buffer
  int referenceQuality = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

const codec_bench::ReferenceJpeg& reference() {
  static const codec_bench::ReferenceJpeg r;
  return r;
}

const codec_bench::ReferenceScaler& scaler() {
  static const codec_bench::ReferenceScaler r;
  return r;
}

// One whole encode through the API; the file size in *size.
QelResult apiEncodeImage(const char* format, const quelta_ImageData& image, int32_t quality,
                         std::vector<uint8_t>* work, std::vector<uint8_t>* out, int32_t* size) {
  quelta_Pellucor h = nullptr;
  QelResult rc = quelta_Pellucor_initialize(&h, work->data(), int32_t(work->size()), nullptr);
  if (rc != QEL_OK) return rc;
  rc |= quelta_Pellucor_setImageFormat(&h, format);
  rc |= quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_ENCODE);
  PellucorEncodeParam param{};
  rc |= quelta_Pellucor_getEncodeParam(&h, &param);
  param.mcuWidth = 16;  // 4:2:0
  param.mcuHeight = 16;
  param.componentCount = 3;
  param.quality = quality;
  param.targetSize = 0;
  rc |= quelta_Pellucor_setEncodeParam(&h, &param);
  rc |= quelta_Pellucor_setInputImage(&h, &image);
  rc |= quelta_Pellucor_setOutputData(&h, out->data(), int32_t(out->size()));
  rc |= quelta_Pellucor_start(&h);
  if (rc == QEL_OK) {
    int32_t progress = 0;
    QelResult p = QEL_IN_PROGRESS;
    while (p == QEL_IN_PROGRESS) p = quelta_Pellucor_process(&h, &progress);
    rc |= p;
  }
  if (rc == QEL_OK) rc |= quelta_Pellucor_getOutputSize(&h, size);
  rc |= quelta_Pellucor_stop(&h);
  rc |= quelta_Pellucor_finalize(&h);
  return rc;
}

QelResult apiEncode(Frame* nv12, int32_t quality, std::vector<uint8_t>* work,
                    std::vector<uint8_t>* out, int32_t* size) {
  return apiEncodeImage("YUV420_SEMIPLANAR", nv12->imageData(), quality, work, out, size);
}

// The source frame in another input format: planes in one block.
struct Input {
  std::string format;
  std::vector<uint8_t> bytes;
  quelta_ImageData image{};
  std::vector<uint8_t> work;
};

inline uint8_t clamp255(int32_t v) {
  return uint8_t(std::min(255, std::max(0, v)));
}

// The frame converted to format (full-range YCbCr to RGB in Q16, rounded).
Input makeInput(const std::string& format, const Frame& nv12) {
  Input in;
  in.format = format;
  const int32_t w = nv12.width, h = nv12.height, aw = w + (w & 1), ah = h + (h & 1);
  const uint8_t* uv = nv12.y() + nv12.lumaBytes();
  auto luma = [&](int32_t c, int32_t r) { return int32_t(nv12.y()[size_t(r) * aw + c]); };
  auto chroma = [&](int32_t c, int32_t r, int32_t k) {
    return int32_t(uv[size_t(r / 2) * aw + 2 * (c / 2) + k]);
  };
  auto rgb = [&](int32_t c, int32_t r, uint8_t out[3]) {
    const int32_t y = luma(c, r), u = chroma(c, r, 0) - 128, v = chroma(c, r, 1) - 128;
    out[0] = clamp255(y + ((91881 * v + 32768) >> 16));
    out[1] = clamp255(y - ((22554 * u + 46802 * v - 32768) >> 16));
    out[2] = clamp255(y + ((116130 * u + 32768) >> 16));
  };
  in.image.width = w;
  in.image.height = h;
  if (format == "RGB888" || format == "RGBA8888" || format == "RGB565") {
    const int32_t bpp = format == "RGB888" ? 3 : format == "RGBA8888" ? 4 : 2;
    in.bytes.resize(size_t(w) * h * bpp);
    for (int32_t r = 0; r < h; ++r) {
      for (int32_t c = 0; c < w; ++c) {
        uint8_t p[3];
        rgb(c, r, p);
        uint8_t* o = in.bytes.data() + (size_t(r) * w + c) * bpp;
        if (bpp == 2) {
          const int32_t v = ((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3);
          o[0] = uint8_t(v), o[1] = uint8_t(v >> 8);
        } else {
          o[0] = p[0], o[1] = p[1], o[2] = p[2];
          if (bpp == 4) o[3] = 255;
        }
      }
    }
    in.image.planes[0] = in.bytes.data();
  } else if (format == "YUV422_YUYV") {
    in.bytes.resize(size_t(aw) * h * 2);
    for (int32_t r = 0; r < h; ++r) {
      for (int32_t c = 0; c < aw; c += 2) {
        uint8_t* o = in.bytes.data() + (size_t(r) * aw + c) * 2;
        const int32_t c1 = std::min(c + 1, w - 1);
        o[0] = uint8_t(luma(c, r)), o[1] = uint8_t(chroma(c, r, 0));
        o[2] = uint8_t(luma(c1, r)), o[3] = uint8_t(chroma(c, r, 1));
      }
    }
    in.image.planes[0] = in.bytes.data();
  } else {  // "YUV420_PLANAR"
    const size_t lumaBytes = size_t(aw) * ah, chromaBytes = size_t(aw / 2) * (ah / 2);
    in.bytes.assign(nv12.pixels.begin(), nv12.pixels.begin() + lumaBytes);
    in.bytes.resize(lumaBytes + 2 * chromaBytes);
    for (size_t i = 0; i < chromaBytes; ++i) {
      in.bytes[lumaBytes + i] = uv[2 * i];
      in.bytes[lumaBytes + chromaBytes + i] = uv[2 * i + 1];
    }
    in.image.planes[0] = in.bytes.data();
    in.image.planes[1] = in.bytes.data() + lumaBytes;
    in.image.planes[2] = in.bytes.data() + lumaBytes + chromaBytes;
  }
  in.work.resize(
      size_t(quelta_Pellucor_getBufferSize(format.c_str(), w, h, w, h, PELLUCOR_FUNCTION_ENCODE)));
  return in;
}

void oursFrom(benchmark::State& state, Input* in) {
  Setup& s = setup();
  for (auto _ : state) {
    int32_t size = 0;
    if (apiEncodeImage(in->format.c_str(), in->image, kOurQuality, &in->work, &s.ours, &size) !=
        QEL_OK) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::DoNotOptimize(s.ours.data());
  }
}

// Luma and chroma PSNR of a file (decoded by the reference, accurate DCT)
// against the source frame; luma -1 when it cannot be decoded.
codec_bench::FramePsnr filePsnr(const uint8_t* jpeg, size_t bytes, const Frame& source) {
  Frame decoded(source.width, source.height, true);
  if (!reference().decode(jpeg, bytes, &decoded, false)) return {-1, -1};
  return codec_bench::psnr(decoded, source);
}

// PSNR over all samples of a 4:2:0 file (four luma samples to each pair of
// chroma samples), from the plane PSNRs.
double overallPsnr(const codec_bench::FramePsnr& p) {
  const auto mse = [](double db) { return 255.0 * 255.0 / std::pow(10.0, db / 10.0); };
  return 10.0 * std::log10(255.0 * 255.0 / ((4 * mse(p.luma) + 2 * mse(p.chroma)) / 6));
}

// The reference quality whose file comes closest to our file's PSNR over
// all samples, from the qualities 50..100; those within a decibel printed.
int psnrMatchedQuality(double ours, std::vector<uint8_t>* theirs) {
  Setup& s = setup();
  int best = 0;
  double bestGap = 1e9;
  std::printf("reference qualities near our file's PSNR %.2f dB (all samples):\n", ours);
  for (int q = 50; q <= 100; ++q) {
    const size_t bytes = reference().encode(s.i420, q, theirs);
    if (bytes == 0) continue;
    const codec_bench::FramePsnr p = filePsnr(theirs->data(), bytes, s.nv12);
    const double gap = std::fabs(overallPsnr(p) - ours);
    if (gap < 1.0) {
      std::printf("  q%-3d %9zu bytes  PSNR %.2f dB (Y %.2f, CbCr %.2f)\n", q, bytes,
                  overallPsnr(p), p.luma, p.chroma);
    }
    if (gap < bestGap) best = q, bestGap = gap;
  }
  return best;
}

void ours(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    int32_t size = 0;
    if (apiEncode(&s.nv12, kOurQuality, &s.work, &s.ours, &size) != QEL_OK) {
      state.SkipWithError("encode failed");
      break;
    }
    benchmark::DoNotOptimize(s.ours.data());
  }
}

void theirs(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (!scaler().toPlanar(s.nv12, &s.i420) ||
        reference().encode(s.i420, s.referenceQuality, &s.theirs) == 0) {
      state.SkipWithError("reference encode failed");
      break;
    }
    benchmark::DoNotOptimize(s.theirs.data());
  }
}

// File size and PSNR against the source of one encoded file.
void report(const char* who, const uint8_t* jpeg, size_t bytes, const Frame& source) {
  const codec_bench::FramePsnr p = filePsnr(jpeg, bytes, source);
  if (p.luma < 0) {
    std::printf("  %-10s %9zu bytes, not decodable\n", who, bytes);
    return;
  }
  std::printf("  %-10s %9zu bytes  PSNR %.2f dB (Y %.2f, CbCr %.2f)\n", who, bytes, overallPsnr(p),
              p.luma, p.chroma);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = codec_bench::usageExit(argc, argv, "photo.jpg [benchmark options]", 1);
      rc >= 0)
    return rc;
  if (!reference().available() || !scaler().available()) {
    std::fprintf(stderr,
                 "the reference libraries (libturbojpeg.so.0, libyuv.so.0) are not available\n");
    return 2;
  }
  Setup& s = setup();
  {
    const std::vector<uint8_t> jpeg = codec_bench::readBytes(argv[1]);
    std::vector<uint8_t> work(size_t(quelta_Pellucor_getBufferSize(
        "YUV420_SEMIPLANAR", 4000, 3000, 4000, 3000, PELLUCOR_FUNCTION_DECODE)));
    if (jpeg.empty() || codec_bench::apiDecode(jpeg, &work, 0, &s.nv12) != QEL_OK) {
      std::fprintf(stderr, "cannot decode %s\n", argv[1]);
      return 2;
    }
  }
  s.i420 = codec_bench::toPlanar(s.nv12);
  s.work.resize(
      size_t(quelta_Pellucor_getBufferSize("YUV420_SEMIPLANAR", s.nv12.width, s.nv12.height,
                                           s.nv12.width, s.nv12.height, PELLUCOR_FUNCTION_ENCODE)));
  // Room for the headers besides the data, which a tiny frame's size alone
  // does not give.
  s.ours.resize(s.nv12.pixels.size() * 2 + 65536);
  s.theirs.resize(reference().maxJpegBytes(s.nv12.width, s.nv12.height));
  std::printf("frame %d x %d, work buffer %zu bytes\n", s.nv12.width, s.nv12.height, s.work.size());
  int32_t ourSize = 0;
  if (apiEncode(&s.nv12, kOurQuality, &s.work, &s.ours, &ourSize) != QEL_OK) {
    std::fprintf(stderr, "our encode failed\n");
    return 2;
  }
  const codec_bench::FramePsnr ourPsnr = filePsnr(s.ours.data(), size_t(ourSize), s.nv12);
  s.referenceQuality = psnrMatchedQuality(overallPsnr(ourPsnr), &s.theirs);
  if (s.referenceQuality == 0) {
    std::fprintf(stderr, "no reference quality found\n");
    return 2;
  }

  argv[1] = argv[0];
  --argc;
  ++argv;
  const std::string ourName = "encode_nv12_q230/ours";
  const std::string refName = "encode_nv12_q" + std::to_string(s.referenceQuality) + "/reference";
  benchmark::RegisterBenchmark(ourName.c_str(), ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(refName.c_str(), theirs)->Unit(benchmark::kMillisecond);
  static std::vector<Input> inputs;
  for (const char* f : {"RGB888", "RGBA8888", "YUV422_YUYV", "YUV420_PLANAR", "RGB565"})
    inputs.push_back(makeInput(f, s.nv12));
  std::vector<std::string> inputNames;
  for (Input& in : inputs) {
    inputNames.push_back("encode_" + in.format + "_q230/ours");
    benchmark::RegisterBenchmark(inputNames.back().c_str(), oursFrom, &in)
        ->Unit(benchmark::kMillisecond);
  }
  codec_bench::RatioReporter reporter;
  if (!codec_bench::runBenchmarks(argc, argv, reporter)) return 1;
  reporter.printRatios({{ourName, refName}});

  int32_t size = 0;
  const QelResult rc = apiEncode(&s.nv12, kOurQuality, &s.work, &s.ours, &size);
  const size_t refSize = reference().encode(s.i420, s.referenceQuality, &s.theirs);
  std::printf("\nfiles against the source frame (decoded by the reference, accurate DCT)\n");
  if (rc == QEL_OK) report("ours q230", s.ours.data(), size_t(size), s.nv12);
  if (refSize != 0) {
    const std::string who = "ref q" + std::to_string(s.referenceQuality);
    report(who.c_str(), s.theirs.data(), refSize, s.nv12);
  }
  if (rc == QEL_OK && refSize != 0) {
    std::printf("  our size / reference size %.3f\n", double(size) / double(refSize));
  }
  return 0;
}
