// Speed of the codec's encoder through its public API (function 2, memory
// output, as the JNI bridge saves a frame) on a 4000 x 3000
// "YUV420_SEMIPLANAR" frame at quality 230 of our 1..256 scale, beside the
// reference library, libturbojpeg, loaded at run time, compressing the same
// frame (its planar form, made once before timing) with the same 4:2:0
// sampling and its fast integer DCT, the transform ours follows.  The
// reference's quality is the one of its 1..100 scale whose luma
// quantisation table is closest to the one our encoder writes at 230.  Each
// timed encode is the whole road on a fresh object: initialise, parameters,
// start, process to the end, stop, finalise (the reference: a fresh handle).
// After the run it prints the median times, their ratio, both file sizes
// and the PSNR of both files (decoded by the reference with its accurate
// DCT) against the frame.
//   bench_jpeg_encode photo.jpg [benchmark options]
// photo.jpg is decoded once by our API into the source frame.
#include <benchmark/benchmark.h>

#include <algorithm>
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
  Frame i420;                   // its planar form for the reference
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

// One whole encode through the API; the file size in *size.
QelResult apiEncode(Frame* nv12, int32_t quality, std::vector<uint8_t>* work,
                    std::vector<uint8_t>* out, int32_t* size) {
  quelta_Pellucor h = nullptr;
  QelResult rc = quelta_Pellucor_initialize(&h, work->data(), int32_t(work->size()), nullptr);
  if (rc != QEL_OK) return rc;
  rc |= quelta_Pellucor_setImageFormat(&h, "YUV420_SEMIPLANAR");
  rc |= quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_ENCODE);
  PellucorEncodeParam param{};
  rc |= quelta_Pellucor_getEncodeParam(&h, &param);
  param.mcuWidth = 16;  // 4:2:0
  param.mcuHeight = 16;
  param.componentCount = 3;
  param.quality = quality;
  param.targetSize = 0;
  rc |= quelta_Pellucor_setEncodeParam(&h, &param);
  const quelta_ImageData image = nv12->imageData();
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

// The luma quantisation table (id 0) of a JPEG, in file order; empty when
// there is none before the first scan.
std::vector<int> lumaTable(const uint8_t* p, size_t n) {
  size_t i = 2;
  while (i + 4 <= n && p[i] == 0xFF) {
    const int marker = p[i + 1];
    const size_t length = size_t(p[i + 2]) << 8 | p[i + 3];
    if (marker == 0xDA) break;
    const size_t end = std::min(i + 2 + length, n);
    for (size_t j = i + 4; marker == 0xDB && j < end;) {
      const int precision = p[j] >> 4, id = p[j] & 15;
      const size_t width = precision != 0 ? 2 : 1;
      ++j;
      if (j + 64 * width > end) break;
      if (id == 0) {
        std::vector<int> table(64);
        for (int k = 0; k < 64; ++k) {
          table[k] = width == 2 ? (p[j + 2 * k] << 8 | p[j + 2 * k + 1]) : p[j + k];
        }
        return table;
      }
      j += 64 * width;
    }
    i += 2 + length;
  }
  return {};
}

long distance(const std::vector<int>& a, const std::vector<int>& b) {
  long d = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) d += long(a[k] - b[k]) * (a[k] - b[k]);
  return d;
}

// The reference quality whose luma table is closest to ours at quality.
int equivalentQuality(int32_t quality) {
  Frame small(16, 16, false);
  for (size_t i = 0; i < small.pixels.size(); ++i) small.pixels[i] = uint8_t(i * 37);
  std::vector<uint8_t> work(size_t(quelta_Pellucor_getBufferSize("YUV420_SEMIPLANAR", 16, 16, 16,
                                                                 16, PELLUCOR_FUNCTION_ENCODE)));
  std::vector<uint8_t> out(1 << 16);
  int32_t size = 0;
  if (apiEncode(&small, quality, &work, &out, &size) != QEL_OK) return 0;
  const std::vector<int> ours = lumaTable(out.data(), size_t(size));
  const Frame planar = codec_bench::toPlanar(small);
  int best = 0;
  long bestDistance = -1;
  std::vector<int> bestTable;
  for (int q = 1; q <= 100; ++q) {
    std::vector<uint8_t> theirs(reference().maxJpegBytes(16, 16));
    const size_t bytes = reference().encode(planar, q, &theirs);
    const std::vector<int> table = lumaTable(theirs.data(), bytes);
    if (table.empty() || ours.empty()) continue;
    const long d = distance(ours, table);
    if (bestDistance < 0 || d < bestDistance) best = q, bestDistance = d, bestTable = table;
  }
  std::printf("luma table at our quality %d:", quality);
  for (int k = 0; k < 16 && k < int(ours.size()); ++k) std::printf(" %d", ours[k]);
  std::printf(" ...\nclosest reference quality %d:", best);
  for (int k = 0; k < 16 && k < int(bestTable.size()); ++k) std::printf(" %d", bestTable[k]);
  std::printf(" ... (sum of squared differences %ld)\n", bestDistance);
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
    if (reference().encode(s.i420, s.referenceQuality, &s.theirs) == 0) {
      state.SkipWithError("reference encode failed");
      break;
    }
    benchmark::DoNotOptimize(s.theirs.data());
  }
}

// File size and PSNR against the source of one encoded file.
void report(const char* who, const uint8_t* jpeg, size_t bytes, const Frame& source) {
  Frame decoded(source.width, source.height, true);
  if (!reference().decode(jpeg, bytes, &decoded, false)) {
    std::printf("  %-10s %9zu bytes, not decodable\n", who, bytes);
    return;
  }
  const codec_bench::FramePsnr p = codec_bench::psnr(decoded, source);
  std::printf("  %-10s %9zu bytes  PSNR Y %.2f dB, CbCr %.2f dB\n", who, bytes, p.luma, p.chroma);
}

}  // namespace

int main(int argc, char** argv) {
  if (codec_bench::helpAsked(argc, argv, "photo.jpg [benchmark options]")) return 0;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s photo.jpg [benchmark options]\n", argv[0]);
    return 2;
  }
  if (!reference().available()) {
    std::fprintf(stderr, "the reference library (libturbojpeg.so.0) is not available\n");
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
  s.ours.resize(s.nv12.pixels.size() * 2);
  s.theirs.resize(reference().maxJpegBytes(s.nv12.width, s.nv12.height));
  std::printf("frame %d x %d, work buffer %zu bytes\n", s.nv12.width, s.nv12.height, s.work.size());
  s.referenceQuality = equivalentQuality(kOurQuality);
  if (s.referenceQuality == 0) {
    std::fprintf(stderr, "no equivalent quality found\n");
    return 2;
  }

  argv[1] = argv[0];
  --argc;
  ++argv;
  const std::string ourName = "encode_nv12_q230/ours";
  const std::string refName = "encode_i420_q" + std::to_string(s.referenceQuality) + "/reference";
  benchmark::RegisterBenchmark(ourName.c_str(), ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(refName.c_str(), theirs)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  codec_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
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
  return 0;
}
