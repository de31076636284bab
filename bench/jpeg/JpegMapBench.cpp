// Speed of decoding a 640 x 480 region (the whole width or height of a smaller
// picture) of a 4000 x 3000 baseline photograph
// through its random-access map, beside the reference library's own partial
// decode of the same region in the same process (libjpeg, loaded at run
// time: jpeg_crop_scanline to the region's columns, jpeg_skip_scanlines over
// the rows above it, the region's rows read, the rest abandoned), at the top
// left, the centre and the bottom right of the picture.  Both write RGB888,
// the reference with its fast integer DCT and plain upsampling, as ours.
//
// Ours, per run, on a fresh decoder: the "JPM1" map read from memory, the
// header, the scans taken from the map, begin into RGB888 and the MCUs that
// cover the region decoded into an image of the region's MCU-aligned size.
// The map is recorded by a sequential decode (one state per 16 MCUs); that
// recording is timed on its own (map_build/ours), apart from the region
// decodes that use it.  After the run: CPU-time medians with their spread,
// the ratio reference / ours, and the PSNR of our region against the
// reference's (a check that both decoded the same pixels).
//   bench_jpeg_map baseline.jpg [benchmark options]
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The reference library's own header, for its records; its functions are
// looked up at run time.
#include <jpeglib.h>

#include "bench/jpeg/CodecBenchSupport.h"
#include "image/Image.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "jpeg/JpegMap.h"
#include "jpeg/OStreamMemory.h"
#include "runtime/Environment.h"

namespace {

// The region's size, at most 640 x 480: the whole width or height of a
// smaller picture (the reference's crop refuses a region wider than the
// picture).
constexpr int32_t kMaxRegionWidth = 640, kMaxRegionHeight = 480;
int32_t gRegionWidth = kMaxRegionWidth, gRegionHeight = kMaxRegionHeight;
constexpr uint32_t kHeap = 8u << 20;

struct Region {
  const char* name;
  int32_t x, y;  // filled in from the picture's size
};

std::vector<uint8_t> gJpeg, gMap;
int32_t gWidth = 0, gHeight = 0;
Region gRegions[3] = {{"top_left", 0, 0}, {"centre", 0, 0}, {"bottom_right", 0, 0}};

// The map of the picture as the decoder records it while decoding in order.
bool recordMap() {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kHeap]);
  qel_Environment env{};
  qel_construct_Environment(&env, buffer.get(), kHeap);
  qel_JpegDec dec{};
  qel_JpegMap map{};
  qel_IStreamMemory in{};
  qel_OStreamMemory out{};
  qel_construct_JpegDec(&dec, &env.heap);
  qel_construct_JpegMap(&map, &env.heap);
  qel_construct_IStreamMemory(&in, &env);
  qel_construct_OStreamMemory(&out, &env);
  std::vector<uint8_t> bytes(4u << 20);
  qel_IStreamMemory_setMemory(&in, gJpeg.data(), gJpeg.data() + gJpeg.size());
  qel_OStreamMemory_setMemory(&out, bytes.data(), bytes.data() + bytes.size());
  qel::streamOpen(&out.base, "dummy.tmp");
  QelResult rc = qel_JpegDec_init(&dec, 16, 16);
  if (rc == QEL_OK) rc = qel_JpegDec_setMode(&dec, 1 | 2, &map, 16);
  if (rc == QEL_OK) rc = qel_JpegDec_header(&dec, &in.base);
  if (rc == QEL_OK) rc = qel_JpegDec_moveToScanHead(&dec);
  if (rc == QEL_OK) rc = qel_JpegDec_begin(&dec, QEL_FORMAT_NONE, 0, 0);
  if (rc == QEL_OK) rc = qel_JpegDec_read(&dec, nullptr, 0, 0);
  if (rc == QEL_OK) rc = qel_JpegMap_write(&map, &out.base);
  bytes.resize(qel::streamTell(&out.base));
  gWidth = dec.width;
  gHeight = dec.height;
  qel::streamClose(&out.base);
  qel_destruct_OStreamMemory(&out);
  qel_destruct_IStreamMemory(&in);
  qel_destruct_JpegMap(&map);
  qel_JpegDec_end(&dec);
  qel_destruct_JpegDec(&dec);
  qel_destruct_Environment(&env);
  gMap = bytes;
  return rc == QEL_OK && !gMap.empty();
}

// One region decoded through the map on a fresh decoder.
class OurRegion {
 public:
  OurRegion() : buffer_(new uint8_t[kHeap]) {}

  // With pixels, the region's RGB888 rows are copied out.
  QelResult decode(const Region& region, std::vector<uint8_t>* pixels = nullptr) {
    qel_Environment env{};
    qel_construct_Environment(&env, buffer_.get(), kHeap);
    qel_JpegDec dec{};
    qel_JpegMap map{};
    qel_IStreamMemory jpegIn{}, mapIn{};
    qel_Image image{};
    qel_construct_JpegDec(&dec, &env.heap);
    qel_construct_JpegMap(&map, &env.heap);
    qel_construct_IStreamMemory(&jpegIn, &env);
    qel_construct_IStreamMemory(&mapIn, &env);
    qel_construct_Image(&image, &env.heap);
    qel_IStreamMemory_setMemory(&jpegIn, gJpeg.data(), gJpeg.data() + gJpeg.size());
    qel_IStreamMemory_setMemory(&mapIn, gMap.data(), gMap.data() + gMap.size());
    qel::streamOpen(&mapIn.base, "dummy.tmp");
    QelResult rc = qel_JpegDec_init(&dec, 16, 16);
    if (rc == QEL_OK) rc = qel_JpegMap_read(&map, &mapIn.base);
    if (rc == QEL_OK) rc = qel_JpegDec_setMode(&dec, 5, &map, 0);
    if (rc == QEL_OK) rc = qel_JpegDec_header(&dec, &jpegIn.base);
    if (rc == QEL_OK) rc = qel_JpegDec_moveToScanHead(&dec);
    if (rc == QEL_OK) rc = qel_JpegDec_begin(&dec, QEL_FORMAT_RGB888, 0, 0);
    if (rc == QEL_OK) {
      // The region's MCUs, placed from the MCU corner at or before it.
      const int32_t x0 = region.x / dec.mcuWidth * dec.mcuWidth;
      const int32_t y0 = region.y / dec.mcuHeight * dec.mcuHeight;
      rc =
          qel_Image_init(&image, region.x - x0 + gRegionWidth + dec.mcuWidth,
                         region.y - y0 + gRegionHeight + dec.mcuHeight, nullptr, QEL_FORMAT_RGB888);
      const RectInt32 rect{region.x - x0, region.y - y0, region.x - x0 + gRegionWidth - 1,
                           region.y - y0 + gRegionHeight - 1};
      if (rc == QEL_OK) rc = qel_JpegDec_readMCUs(&dec, &image, -x0, -y0, &rect);
      benchmark::DoNotOptimize(image.plane0);
      if (rc == QEL_OK && pixels != nullptr) {
        const auto* plane = static_cast<const uint8_t*>(image.plane0);
        pixels->resize(size_t(gRegionWidth) * gRegionHeight * 3);
        for (int32_t y = 0; y < gRegionHeight; ++y) {
          const uint8_t* row =
              plane + (size_t(rect.top) + y) * image.alignedWidth * 3 + rect.left * 3;
          std::copy(row, row + gRegionWidth * 3, pixels->data() + size_t(y) * gRegionWidth * 3);
        }
      }
    }
    qel_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_JpegDec_end(&dec);
    qel_destruct_JpegDec(&dec);
    qel_destruct_JpegMap(&map);
    qel::streamClose(&mapIn.base);
    qel_destruct_IStreamMemory(&mapIn);
    qel_destruct_IStreamMemory(&jpegIn);
    qel_destruct_Environment(&env);
    return rc;
  }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
};

void ours(benchmark::State& state, const Region* region) {
  OurRegion decoder;
  for (auto _ : state) {
    if (decoder.decode(*region) != QEL_OK) {
      state.SkipWithError("decode through the map failed");
      return;
    }
  }
}

// The map recorded once more, as a caller builds it before its first region.
void mapBuild(benchmark::State& state) {
  for (auto _ : state) {
    if (!recordMap()) {
      state.SkipWithError("recording the map failed");
      return;
    }
    benchmark::DoNotOptimize(gMap.data());
  }
}

// The reference library's decompression entry points.
struct Reference {
  void* lib = nullptr;
  jpeg_error_mgr* (*stdError)(jpeg_error_mgr*) = nullptr;
  void (*create)(j_decompress_ptr, int, size_t) = nullptr;
  void (*memSrc)(j_decompress_ptr, const unsigned char*, unsigned long) = nullptr;
  int (*readHeader)(j_decompress_ptr, boolean) = nullptr;
  boolean (*start)(j_decompress_ptr) = nullptr;
  void (*crop)(j_decompress_ptr, JDIMENSION*, JDIMENSION*) = nullptr;
  JDIMENSION (*skip)(j_decompress_ptr, JDIMENSION) = nullptr;
  JDIMENSION (*read)(j_decompress_ptr, JSAMPARRAY, JDIMENSION) = nullptr;
  void (*abort)(j_decompress_ptr) = nullptr;
  void (*destroy)(j_decompress_ptr) = nullptr;

  Reference() {
    lib = dlopen("libjpeg.so.62", RTLD_NOW | RTLD_LOCAL);
    using codec_bench::bind;
    ok = bind(lib, "jpeg_std_error", &stdError) && bind(lib, "jpeg_CreateDecompress", &create) &&
         bind(lib, "jpeg_mem_src", &memSrc) && bind(lib, "jpeg_read_header", &readHeader) &&
         bind(lib, "jpeg_start_decompress", &start) && bind(lib, "jpeg_crop_scanline", &crop) &&
         bind(lib, "jpeg_skip_scanlines", &skip) && bind(lib, "jpeg_read_scanlines", &read) &&
         bind(lib, "jpeg_abort_decompress", &abort) &&
         bind(lib, "jpeg_destroy_decompress", &destroy);
  }
  bool ok = false;

  // One region on a fresh decompressor; false when it delivered fewer rows
  // or the library reported an error (its message printed), which ends
  // only this decode, not the program.  With pixels, the region's RGB rows
  // are copied out.
  bool decode(const Region& region, std::vector<uint8_t>* rows,
              std::vector<uint8_t>* pixels = nullptr) const {
    jpeg_decompress_struct cinfo{};
    ErrorTrap trap{};
    cinfo.err = stdError(&trap.mgr);
    trap.mgr.error_exit = trapError;
    if (setjmp(trap.jump) != 0) {
      destroy(&cinfo);
      return false;
    }
    create(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
    const bool ok = decodeRows(&cinfo, region, rows, pixels);
    abort(&cinfo);
    destroy(&cinfo);
    return ok;
  }

 private:
  struct ErrorTrap {
    jpeg_error_mgr mgr;  // first, so the library's error pointer is the trap's
    std::jmp_buf jump;
  };
  static void trapError(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<ErrorTrap*>(cinfo->err)->jump, 1);
  }

  // The rows of the region from a created decompressor; nothing here needs
  // unwinding when the library jumps out.
  bool decodeRows(j_decompress_ptr info, const Region& region, std::vector<uint8_t>* rows,
                  std::vector<uint8_t>* pixels) const {
    jpeg_decompress_struct& cinfo = *info;
    memSrc(&cinfo, gJpeg.data(), gJpeg.size());
    readHeader(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    start(&cinfo);
    // The crop widens to whole MCU columns: x may move left, width grow.
    JDIMENSION x = JDIMENSION(region.x), width = gRegionWidth;
    crop(&cinfo, &x, &width);
    const size_t stride = size_t(cinfo.output_width) * 3;
    if (rows->size() < stride) rows->resize(stride);
    bool ok = skip(&cinfo, JDIMENSION(region.y)) == JDIMENSION(region.y);
    if (pixels != nullptr) pixels->resize(size_t(gRegionWidth) * gRegionHeight * 3);
    for (int32_t y = 0; ok && y < gRegionHeight; ++y) {
      JSAMPROW row = rows->data();
      ok = read(&cinfo, &row, 1) == 1;
      if (ok && pixels != nullptr) {
        const uint8_t* from = rows->data() + size_t(region.x - int32_t(x)) * 3;
        std::copy(from, from + gRegionWidth * 3, pixels->data() + size_t(y) * gRegionWidth * 3);
      }
    }
    return ok;
  }
};

const Reference& reference() {
  static const Reference r;
  return r;
}

void theirs(benchmark::State& state, const Region* region) {
  std::vector<uint8_t> rows;
  for (auto _ : state) {
    if (!reference().decode(*region, &rows)) {
      state.SkipWithError("reference partial decode failed");
      return;
    }
    benchmark::DoNotOptimize(rows.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = codec_bench::usageExit(argc, argv, "baseline.jpg [benchmark options]", 1);
      rc >= 0)
    return rc;
  if (!reference().ok) {
    std::fprintf(stderr, "the reference library (libjpeg.so.62) is not available\n");
    return 2;
  }
  gJpeg = codec_bench::readBytes(argv[1]);
  if (gJpeg.empty() || !recordMap()) {
    std::fprintf(stderr, "cannot read the picture or record its map\n");
    return 2;
  }
  argv[1] = argv[0];
  argc -= 1;
  argv += 1;

  gRegionWidth = std::min(kMaxRegionWidth, gWidth);
  gRegionHeight = std::min(kMaxRegionHeight, gHeight);
  gRegions[1].x = (gWidth - gRegionWidth) / 2;
  gRegions[1].y = (gHeight - gRegionHeight) / 2;
  gRegions[2].x = gWidth - gRegionWidth;
  gRegions[2].y = gHeight - gRegionHeight;
  std::printf("picture %d x %d, %zu bytes; map %zu bytes; region %d x %d\n", gWidth, gHeight,
              gJpeg.size(), gMap.size(), gRegionWidth, gRegionHeight);
  benchmark::RegisterBenchmark("map_build/ours", mapBuild)->Unit(benchmark::kMillisecond);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Region& r : gRegions) {
    const std::string ourName = std::string(r.name) + "/ours_map";
    const std::string refName = std::string(r.name) + "/reference_crop_skip";
    benchmark::RegisterBenchmark(ourName.c_str(), ours, &r)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(refName.c_str(), theirs, &r)->Unit(benchmark::kMillisecond);
    pairs.emplace_back(ourName, refName);
  }
  codec_bench::RatioReporter reporter;
  if (!codec_bench::runBenchmarks(argc, argv, reporter)) return 1;
  reporter.printRatios(pairs);
  std::printf("  map build (once per picture): %.3f ms\n", reporter.median("map_build/ours"));
  // Both decodes of each region side by side: the same pixels up to the
  // two decoders' own transforms.
  for (const Region& r : gRegions) {
    std::vector<uint8_t> mine, rows, theirsPixels;
    OurRegion decoder;
    const bool both =
        decoder.decode(r, &mine) == QEL_OK && reference().decode(r, &rows, &theirsPixels);
    std::printf("  region %-13s at (%4d, %4d): ours against the reference %s%.2f dB\n", r.name, r.x,
                r.y, both ? "" : "(failed) ",
                both ? codec_bench::psnr(mine.data(), theirsPixels.data(), mine.size()) : 0.0);
  }
  return 0;
}
