// groupphoto_bench: times the whole road of the group-photo API on one
// thread (the engine runs on the caller's thread; its executor only waits):
// initialize + start, the attach of N frames, end, the selection of every
// person's recommended frame, getOutputImage and finalize, repeated, with
// the median and the spread of each step.  Frames are decoded (and stretched
// to --size) once, before the timing.
//
//   groupphoto_bench [--size WxH] [--frames N] [--repeat R] [FOLDER]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/KestrilonApi.h"
#include "tools/groupphoto/GroupPhotoCodec.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a run cannot distort a sample. The
// result keeps fractions of a millisecond.
double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One row of the final table. Each completed run adds one sample to ms, and the vector is sorted
// in place once all runs are done.
struct Step {
  const char* name;
  std::vector<double> ms;
};

// Returns 1 so that main can report and leave in one statement; bad usage exits with 2 instead.
int fail(const char* what, QelResult rc) {
  std::fprintf(stderr, "groupphoto_bench: %s failed (0x%08X)\n", what, rc);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = KESTRILON_DEFAULT_BURST;
  int32_t width = 0, height = 0, frameLimit = 0, repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--size" && hasValue) {
      // Without --size both values stay 0, which makes decodeFrame keep each picture's own size.
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 16 || height < 16 ||
          width > 16384 || height > 16384) {
        std::fprintf(stderr, "groupphoto_bench: --size wants WIDTHxHEIGHT\n");
        return 2;
      }
    } else if (a == "--frames" && hasValue) {
      // Text that is not a number becomes 0, which like a negative value means no limit.
      frameLimit = std::atoi(argv[++i]);
    } else if (a == "--repeat" && hasValue) {
      // At least one run is needed: the median and the minimum and maximum below read from a
      // non-empty sample list.
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--help" || a == "-h" || a[0] == '-') {
      // An option given last without its value also ends up here, because it starts with a dash,
      // and exits with 2.
      std::printf("usage: groupphoto_bench [--size WxH] [--frames N] [--repeat R] [FOLDER]\n");
      return a[0] == '-' && a != "--help" && a != "-h" ? 2 : 0;
    } else {
      folder = a;
    }
  }

  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code a folder that cannot be opened gives an empty loop instead of an
  // exception; ec is tested after the sort.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".jpg") files.push_back(e.path());
  }
  // Directory order is unspecified, so sorting makes --frames N pick the same first N paths each
  // time.
  std::sort(files.begin(), files.end());
  if (frameLimit > 0 && files.size() > static_cast<size_t>(frameLimit)) files.resize(frameLimit);
  if (ec || files.empty()) {
    std::fprintf(stderr, "groupphoto_bench: no frames in %s\n", folder.c_str());
    return 1;
  }
  std::vector<groupphoto::Frame> frames(files.size());
  {
    // The inner scope frees the codec's buffer before any timing starts.
    groupphoto::Codec codec(groupphoto::kYuv, 8192, 8192, PELLUCOR_FUNCTION_DECODE);
    for (size_t i = 0; i < files.size(); ++i) {
      std::vector<uint8_t> jpeg;
      if (!groupphoto::readFile(files[i], &jpeg)) return fail("reading a frame", QEL_ERROR_IO);
      const QelResult rc = groupphoto::decodeFrame(codec, jpeg, &frames[i], width, height);
      if (rc != QEL_OK) return fail("decoding a frame", rc);
    }
  }
  const int32_t w = frames[0].width, h = frames[0].height;
  const int32_t n = static_cast<int32_t>(frames.size());

  KestrilonInitParam param{};
  param.inputFormat = groupphoto::kYuv;
  param.outputFormat = "RGB565";
  param.width = w;
  param.height = h;
  param.maxOutputWidth = 640;
  param.maxOutputHeight = 480;
  param.maxAddTargetNum = 5;
  param.maxFaceNum = 10;
  param.maxImageNum = n;
  // The size is computed from the parameters, so they must all be filled in first.
  const int32_t size = quelta_Kestrilon_getBufferSize(&param);
  if (size <= 0) return fail("getBufferSize", QEL_ERROR_PARAM);
  // Allocated once and handed to every run, so this allocation is in no sample.
  std::vector<uint8_t> work(static_cast<size_t>(size));
  groupphoto::Frame out;
  out.init(w, h);

  // The order is fixed: the loop below stores its samples by index, 0 to 6.
  std::vector<Step> steps = {
      {"initialize+start", {}},   {"attach (all frames)", {}}, {"end", {}},
      {"select recommended", {}}, {"getOutputImage", {}},      {"finalize", {}},
      {"whole road", {}}};
  int32_t persons = 0;
  uint32_t highWater = 0;
  bool twoEngines = false;
  for (int32_t r = 0; r < repeat; ++r) {
    quelta_Kestrilon k = nullptr;
    // Spans the small gaps between steps too, so it can slightly exceed their sum.
    const Clock::time_point whole = Clock::now();
    Clock::time_point t = Clock::now();
    QelResult rc = quelta_Kestrilon_initialize(&k, work.data(), size, &param);
    if (rc == QEL_OK) rc = quelta_Kestrilon_start(&k);
    if (rc != QEL_OK) return fail("initialize/start", rc);
    steps[0].ms.push_back(msSince(t));
    twoEngines = k->useQuarterEngine != 0;
    t = Clock::now();
    for (const groupphoto::Frame& f : frames) {
      rc = quelta_Kestrilon_attach(&k, &f.data);
      // Tested with qelFailed, not against QEL_OK, so a code that is not OK but not counted as a
      // failure lets the loop go on.
      if (qelFailed(rc)) return fail("attach", rc);
    }
    steps[1].ms.push_back(msSince(t));
    t = Clock::now();
    rc = quelta_Kestrilon_end(&k);
    if (rc != QEL_OK) return fail("end", rc);
    steps[2].ms.push_back(msSince(t));
    t = Clock::now();
    quelta_Kestrilon_getFaceNum(&k, &persons);
    // Persons are numbered from 1; with none found the step does no selection.
    for (int32_t p = 1; p <= persons; ++p) {
      int32_t index = 0;
      rc = quelta_Kestrilon_getRecommendedImageIndex(&k, &index, p);
      if (rc == QEL_OK) rc = quelta_Kestrilon_selectTarget(&k, p, index);
      if (rc != QEL_OK) return fail("selecting the recommended frame", rc);
    }
    steps[3].ms.push_back(msSince(t));
    t = Clock::now();
    rc = quelta_Kestrilon_getOutputImage(&k, &out.data);
    if (rc != QEL_OK) return fail("getOutputImage", rc);
    steps[4].ms.push_back(msSince(t));
    // Read before finalize, while the handle is still live, and outside the step samples.
    highWater = qel_kst_tak_Heap_getMaxUsedSize(&k->environment.heap);
    t = Clock::now();
    rc = quelta_Kestrilon_finalize(&k);
    if (rc != QEL_OK) return fail("finalize", rc);
    steps[5].ms.push_back(msSince(t));
    steps[6].ms.push_back(msSince(whole));
  }

  std::printf(
      "%d frames of %d x %d (%s), %d persons, %d runs; work buffer %d bytes, heap "
      "high-water %u bytes\n",
      n, w, h, twoEngines ? "two engines" : "one engine", persons, repeat, size, highWater);
  std::printf("%-22s %10s %10s %10s\n", "step", "median ms", "min ms", "max ms");
  for (Step& s : steps) {
    std::sort(s.ms.begin(), s.ms.end());
    const size_t m = s.ms.size();
    // With 5 runs this is the sorted sample at index 2; with 4 it is the mean of those at 1 and 2.
    const double median = m % 2 == 1 ? s.ms[m / 2] : (s.ms[m / 2 - 1] + s.ms[m / 2]) / 2;
    std::printf("%-22s %10.1f %10.1f %10.1f\n", s.name, median, s.ms.front(), s.ms.back());
  }
  return 0;
}
