// Frame attach of the engine core on one thread, per 1920 x 1080 and per
// 4000 x 3000 frame, split into its three stages: the face finder run to
// completion with fresh trackers, registration with the smile and blink
// scorers for every kept face, and the motion measurement (luminance
// shrink and detector).  Each stage is timed on the engine's own embedded
// parts exactly as attach calls them; the whole attach is timed as well.
//
// The frames are a real group photograph of the shared data (more faces
// than the engine keeps), enlarged for 4000 x 3000, seen through small
// known motions.  Medians over the runs with the spread (min .. max).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/Kestrilon.h"
#include "image/ImageShrink.h"
#include "include/quelta_pellucor.h"
#include "runtime/Environment.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures what attaching a frame costs, as a whole and by stage, on frames rendered from one
// decoded photograph. For each frame size measure renders slightly moved frames, attaches them in
// order to one engine, then repeats the three stages on the last one with the engine's own parts.
// The attaches must come first, because the stages use the stored frame, the kept faces and the
// motion base they leave behind. Each Row of results becomes one line of the table main prints.
struct Grey {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Decodes a JPEG with the library's codec and keeps its luminance.
bool decodeLuma(const std::string& path, Grey* out) {
  // A file that cannot be opened gives an empty vector, so no size is found below and the function
  // returns false.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> j((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int32_t w = 0, h = 0;
  // Walks the JPEG segments after the two-byte start marker to find the picture size, which is
  // needed before the codec's buffer can be sized. The loop bound keeps the reads up to j[i + 8]
  // inside the file.
  for (size_t i = 2; i + 9 < j.size();) {
    const uint8_t m = j[i + 1];
    if (j[i] != 0xFF) return false;
    // C0 to CF are frame headers except C4, C8 and CC. The header holds height before width, both
    // big-endian: 07 80 is 1920.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      h = (j[i + 5] << 8) | j[i + 6];
      w = (j[i + 7] << 8) | j[i + 8];
      break;
    }
    // The segment length counts its own two bytes but not the marker, hence the extra 2: a length
    // of 16 advances by 18.
    i += 2 + ((size_t(j[i + 2]) << 8) | j[i + 3]);
  }
  if (w <= 0 || h <= 0) return false;
  const char* format = "YUV420_SEMIPLANAR";
  const int32_t size = quelta_Pellucor_getBufferSize(format, w, h, w, h, PELLUCOR_FUNCTION_DECODE);
  if (size <= 0) return false;
  std::vector<uint8_t> work(size_t(size), 0);
  out->width = w;
  out->height = h;
  out->pixels.assign(size_t(w) * h, 0);
  // Large enough for interleaved chroma with both halves rounded up: 5 x 3 gives 12 bytes, three
  // pairs in two rows. The chroma is dropped after decoding.
  std::vector<uint8_t> chroma(size_t(w + 1) * (h + 1) / 2 + 4, 0);
  quelta_Pellucor codec = nullptr;
  if (quelta_Pellucor_initialize(&codec, work.data(), size, nullptr) != 0) return false;
  quelta_ImageData data{};
  data.width = w;
  data.height = h;
  data.planes[0] = out->pixels.data();
  data.planes[1] = chroma.data();
  // The codes are ORed, so one failure keeps rc nonzero. Decoding is then skipped, but stop and
  // finalize still run.
  quelta_Result rc = quelta_Pellucor_setImageFormat(&codec, format);
  rc |= quelta_Pellucor_setFunction(&codec, PELLUCOR_FUNCTION_DECODE);
  rc |= quelta_Pellucor_setInputData(&codec, j.data(), int32_t(j.size()));
  rc |= quelta_Pellucor_start(&codec);
  rc |= quelta_Pellucor_setOutputImage(&codec, &data);
  int32_t progress = 0;
  quelta_Result step = rc;
  // A result of 1 means there is more to do; 0 ends a complete decode and any other value is a
  // failure.
  while (rc == 0 && (step = quelta_Pellucor_process(&codec, &progress)) == 1) {
  }
  quelta_Pellucor_stop(&codec);
  quelta_Pellucor_finalize(&codec);
  return rc == 0 && step == 0;
}

// A semi-planar frame of w x h: the photograph scaled to cover it, shifted
// by (dx, dy) and turned by deg about the centre, bilinear, neutral chroma.
std::vector<uint8_t> renderFrame(const Grey& photo, int32_t w, int32_t h, double dx, double dy,
                                 double deg) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
  // Photograph pixels per frame pixel; the smaller ratio keeps both axes inside the picture. The
  // 80 leaves 40 frame pixels on each side for the motion: at 4000 x 3000 a turn of 0.6 degrees
  // moves a corner by about 26.
  const double s =
      std::min(double(photo.width - 2) / (w + 80), double(photo.height - 2) / (h + 80));
  const double r = deg * 3.14159265358979 / 180, c = std::cos(r), sn = std::sin(r);
  const double cx = w / 2.0, cy = h / 2.0, px = photo.width / 2.0, py = photo.height / 2.0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // Works backwards from the frame pixel: undo the shift, undo the turn, then scale about the
      // photograph's centre.
      const double u = x - cx - dx, v = y - cy - dy;
      // The limit of width - 1.001 keeps x0 at most width - 2, so the right-hand neighbour exists;
      // the same holds for the row below.
      const double sx = std::clamp(px + s * (c * u + sn * v), 0.0, photo.width - 1.001);
      const double sy = std::clamp(py + s * (-sn * u + c * v), 0.0, photo.height - 1.001);
      const int32_t x0 = int32_t(sx), y0 = int32_t(sy);
      const double fx = sx - x0, fy = sy - y0;
      const uint8_t* a = &photo.pixels[size_t(y0) * photo.width + x0];
      const uint8_t* b = a + photo.width;
      f[size_t(y) * w + x] = uint8_t(std::lround((a[0] * (1 - fx) + a[1] * fx) * (1 - fy) +
                                                 (b[0] * (1 - fx) + b[1] * fx) * fy));
    }
  }
  return f;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Stat {
  double median = 0, low = 0, high = 0;
};
// Sorts its own copy, which must not be empty; the runs are at least 1. Nine values give the fifth
// as median.
Stat stat(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Stat{v[v.size() / 2], v.front(), v.back()};
}

struct Row {
  int32_t width, height, faces;
  int64_t heap, peak;
  Stat attach, finder, faceSteps, motion;
};

Row measure(const Grey& photo, int32_t w, int32_t h, int runs) {
  qel_kst_tak_KestrilonParam p{};
  p.width = w;
  p.height = h;
  p.inputFormat = QEL_FORMAT_YUV420_SEMIPLANAR;
  p.maxOutputWidth = 640;
  p.maxOutputHeight = 480;
  p.outputFormat = QEL_FORMAT_RGB565;
  p.maxFaceNum = 10;
  p.maxAddTargetNum = 5;
  // One slot for each attach, including the first, untimed one.
  p.maxImageNum = runs + 1;
  p.faceRegType = 3;
  const int32_t size = qel_kst_tak_Kestrilon_getBufferSize(&p);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(size)]);
  qel_kst_tak_Environment env{};
  qel_kst_tak_construct_Environment(&env, buffer.get(), uint32_t(size));
  qel_kst_tak_Kestrilon engine{};
  qel_kst_tak_construct_Kestrilon(&engine, &env.heap, &p);
  qel_kst_tak_Kestrilon_init(&engine);

  // The images only point at these pixels, so the vectors have to outlive their use by the engine.
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i <= runs; ++i) {
    // Frame 0 is unmoved. The three remainders give a pattern that repeats after 12 frames; frame
    // 5 is shifted by (4, -2) and turned by 0.2 degrees.
    frames.push_back(renderFrame(photo, w, h, 2.0 * (i % 3), -2.0 * (i % 2), 0.2 * (i % 4)));
  }
  // Makes an image over the caller's pixels with no heap of its own; chroma starts right after w x
  // h luminance bytes.
  auto wrap = [&](std::vector<uint8_t>& f, qel_kst_tak_Image* image) {
    qel_kst_tak_construct_Image(image, nullptr);
    uint8_t* planes[2] = {f.data(), f.data() + size_t(w) * h};
    qel_kst_tak_Image_init(image, w, h, planes, QEL_FORMAT_YUV420_SEMIPLANAR);
  };
  std::vector<double> attach, finder, faceSteps, motion;
  int32_t faces = 0;
  for (int i = 0; i <= runs; ++i) {
    qel_kst_tak_Image image;
    wrap(frames[size_t(i)], &image);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(qel_kst_tak_Kestrilon_attach(&engine, &image));
    const auto t1 = Clock::now();
    if (i > 0) attach.push_back(ms(t1 - t0));  // frame 0 only sets the motion base
  }
  // The stages on the last attached frame, as attach runs them.
  const int32_t s = engine.imageNum - 1;
  // This is the engine's stored image, used for the finder and the face steps. The motion stage
  // reads the caller's picture through input instead.
  qel_kst_tak_Image* frame = engine.frames[s];
  const qel_kst_tak_KestrilonFrameInfo& info = *engine.frameInfos[s];
  faces = info.faceNum;
  // One 60 x 60 image is refilled for each face and read by both scorers. It comes from the
  // engine's heap, so it can count in the reported peak.
  qel_kst_tak_Image aligned;
  qel_kst_tak_construct_Image(&aligned, &env.heap);
  qel_kst_tak_Image_init(&aligned, 60, 60, nullptr, QEL_FORMAT_UINT8);
  qel_kst_tak_Image input;
  wrap(frames.back(), &input);
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    // Without this, later runs would start from the trackers of the run before and not from a
    // fresh search.
    qel_kst_tak_FaceFinder_clearTracker(&engine.faceFinder);
    qel_kst_tak_FaceFinder_start(&engine.faceFinder, frame, 0);
    for (int32_t more = 1; more != 0;) {
      int32_t step = 0;
      // Cleared before each call, so the loop goes on only if the finder asks for another step.
      more = 0;
      qel_kst_tak_FaceFinder_process(&engine.faceFinder, &step, &more);
    }
    auto t1 = Clock::now();
    finder.push_back(ms(t1 - t0));
    t0 = Clock::now();
    // Goes through the faces kept by attach, not those of the finder run just timed, so every run
    // does the same work.
    for (int32_t k = 0; k < info.faceNum; ++k) {
      const qel_kst_tak_FaceFinderFace& f = *info.faces[k];
      // Corners are rounded down to even values: x = 101 with size 60 becomes 100 to 160.
      const RectInt32 box{f.x & ~1, f.y & ~1, (f.x + f.size) & ~1, (f.y + f.size) & ~1};
      qel_kst_tak_FaceRegCoords landmarks{};
      int32_t smile = 0, blink = 0;
      // Registration has to come first: the landmarks and the aligned face are both read from the
      // state it leaves in faceReg, and the scorers need both.
      qel_kst_tak_FaceReg_process(&engine.faceReg, frame, &box, f.direction);
      qel_kst_tak_FaceReg_getAlignedCoords(&engine.faceReg, &landmarks);
      qel_kst_tak_FaceReg_getAlignedFace(&engine.faceReg, frame, &aligned);
      qel_kst_tak_SmileDetect_detectSmile(&engine.smileDetect, &aligned, &landmarks, &smile);
      qel_kst_tak_BlinkDetect_detectBlink(&engine.blinkDetect, &aligned, &landmarks, &blink);
      // Using the scores keeps the compiler from treating them as unneeded.
      benchmark::DoNotOptimize(smile + blink);
    }
    t1 = Clock::now();
    faceSteps.push_back(ms(t1 - t0));
    t0 = Clock::now();
    qel_kst_tak_MvecDetect& d = engine.mvecDetect;
    // The shrunk luminance goes straight into the detector's level 0, which detectMvec then
    // measures.
    qel_kst_tak_Image_toYUint8Shrink(&d.inputImages[0], &input, &d.cropRect, engine.mvecShrink);
    const QelResult measured = qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr);
    t1 = Clock::now();
    // A failure is reported, but its time still enters the statistics.
    if (measured != 0) std::fprintf(stderr, "motion measurement failed: %08x\n", measured);
    motion.push_back(ms(t1 - t0));
  }
  // Released first, while the heap it came from is still in place.
  qel_kst_tak_Image_init(&aligned, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_kst_tak_Kestrilon_end(&engine);
  // highWater is an address inside the buffer, so its distance from the start is the peak in
  // bytes. It is read before the engine is destructed.
  const int64_t peak = env.heap.highWater - buffer.get();
  qel_kst_tak_destruct_Kestrilon(&engine);
  return Row{w, h, faces, size, peak, stat(attach), stat(finder), stat(faceSteps), stat(motion)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  std::string photoPath =
      std::string(KESTRILON_SHARED_DIR) + "/data/faces/images/dlib_faces/bald_guys.jpg";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Text that is not a number reads as 0 and becomes one run. Unknown options are ignored.
    if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
    if (a.rfind("--photo=", 0) == 0) photoPath = a.substr(8);
  }
  Grey photo;
  if (!decodeLuma(photoPath, &photo)) {
    std::fprintf(stderr, "cannot read %s\n", photoPath.c_str());
    return 1;
  }
  std::printf("Attach per frame, one thread, median (min .. max) of %d runs, ms\n\n", runs);
  std::printf(
      "| frame | faces kept | attach | finder | registration + scorers | motion | "
      "heap size | heap high-water |\n|---|---|---|---|---|---|---|---|\n");
  // Each size gets an engine and buffer of its own, so the memory figures do not mix.
  for (const auto& size : {std::pair{1920, 1080}, std::pair{4000, 3000}}) {
    const Row r = measure(photo, size.first, size.second, runs);
    auto cell = [](const Stat& s) {
      char b[64];
      std::snprintf(b, sizeof(b), "%.1f (%.1f .. %.1f)", s.median, s.low, s.high);
      return std::string(b);
    };
    std::printf("| %d x %d | %d | %s | %s | %s | %s | %.1f MB | %.1f MB |\n", r.width, r.height,
                r.faces, cell(r.attach).c_str(), cell(r.finder).c_str(), cell(r.faceSteps).c_str(),
                cell(r.motion).c_str(), r.heap / 1048576.0, r.peak / 1048576.0);
  }
  return 0;
}
