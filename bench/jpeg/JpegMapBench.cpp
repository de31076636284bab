// Speed of decoding a 640 x 480 region of a 4000 x 3000 baseline photograph
// through its random-access map, beside the reference decoder's command-line
// tool cropping the same region (djpeg -crop 640x480+X+Y, PPM to /dev/null),
// at the top left, the centre and the bottom right of the picture.
//
// Ours, per run, on a fresh decoder: the "JPM1" map read from memory, the
// header, the scans taken from the map, begin into RGB888 and the MCUs that
// cover the region decoded into an image of the region's MCU-aligned size.
// The map is recorded once before the run by a sequential decode (one state
// per 16 MCUs).  The reference runs as a process, so its times include the
// process start and the reading of the file; the ratio of its time to ours
// is printed after the run (medians with repetitions).
//   bench_jpeg_map baseline.jpg [benchmark options]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/jpeg/CodecBenchSupport.h"
#include "image/Image.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "jpeg/JpegMap.h"
#include "jpeg/OStreamMemory.h"
#include "runtime/Environment.h"

extern char** environ;

namespace {

constexpr int32_t kRegionWidth = 640, kRegionHeight = 480;
constexpr uint32_t kHeap = 8u << 20;

struct Region {
  const char* name;
  int32_t x, y;  // filled in from the picture's size
};

std::string gPath;
std::vector<uint8_t> gJpeg, gMap;
int32_t gWidth = 0, gHeight = 0;
Region gRegions[3] = {{"top_left", 0, 0}, {"centre", 0, 0}, {"bottom_right", 0, 0}};

std::vector<uint8_t> readBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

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

  QelResult decode(const Region& region) {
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
          qel_Image_init(&image, region.x - x0 + kRegionWidth + dec.mcuWidth,
                         region.y - y0 + kRegionHeight + dec.mcuHeight, nullptr, QEL_FORMAT_RGB888);
      const RectInt32 rect{region.x - x0, region.y - y0, region.x - x0 + kRegionWidth - 1,
                           region.y - y0 + kRegionHeight - 1};
      if (rc == QEL_OK) rc = qel_JpegDec_readMCUs(&dec, &image, -x0, -y0, &rect);
      benchmark::DoNotOptimize(image.plane0);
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

// djpeg -crop 640x480+X+Y -outfile /dev/null picture, as a process.
void reference(benchmark::State& state, const Region* region) {
  const std::string crop = std::to_string(kRegionWidth) + "x" + std::to_string(kRegionHeight) +
                           "+" + std::to_string(region->x) + "+" + std::to_string(region->y);
  std::vector<std::string> args = {"djpeg", "-crop", crop, "-outfile", "/dev/null", gPath};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("djpeg is not installed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("djpeg failed");
      return;
    }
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
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  if (codec_bench::helpAsked(argc, argv, "baseline.jpg [benchmark options]")) return 0;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s baseline.jpg [benchmark options]\n", argv[0]);
    return 2;
  }
  gPath = argv[1];
  gJpeg = readBytes(argv[1]);
  if (gJpeg.empty() || !recordMap()) {
    std::fprintf(stderr, "cannot read the picture or record its map\n");
    return 2;
  }
  argv[1] = argv[0];
  argc -= 1;
  argv += 1;

  gRegions[1].x = (gWidth - kRegionWidth) / 2;
  gRegions[1].y = (gHeight - kRegionHeight) / 2;
  gRegions[2].x = gWidth - kRegionWidth;
  gRegions[2].y = gHeight - kRegionHeight;
  std::printf("picture %d x %d, %zu bytes; map %zu bytes\n", gWidth, gHeight, gJpeg.size(),
              gMap.size());
  for (const Region& r : gRegions) {
    benchmark::RegisterBenchmark((std::string(r.name) + "/ours_map").c_str(), ours, &r)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(r.name) + "/djpeg_crop").c_str(), reference, &r)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nratio djpeg -crop time / our map time (above 1: ours faster)\n");
  for (const Region& r : gRegions) {
    const auto a = reporter.times.find(std::string(r.name) + "/ours_map");
    const auto b = reporter.times.find(std::string(r.name) + "/djpeg_crop");
    if (a == reporter.times.end() || b == reporter.times.end() || a->second <= 0) continue;
    std::printf("  %-14s (%4d, %4d)  ours %8.3f ms  djpeg %8.3f ms  ratio %6.2f\n", r.name, r.x,
                r.y, a->second, b->second, b->second / a->second);
  }
  return 0;
}
