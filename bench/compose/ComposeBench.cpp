// Composition benchmark: getImage of the engine core on a hand-built burst of
// two frames (textured, the second shifted and with changed faces) at
// 1920 x 1080 and 4000 x 3000 with 1 and 5 face targets, one thread, beside a
// reference road on the same patches: OpenCV's warpAffine with a feathered
// elliptical alpha blend, and OpenCV's seamlessClone.  Prints medians with
// their spread, reference / ours, and our heap high-water.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/Compose.h"
#include "engine/Kestrilon.h"
#include "image/ImageCopy.h"
#include "runtime/Heap.h"

namespace {

// Times one composition call on a hand-built two-frame burst against two OpenCV routes over the
// same face boxes, for two frame sizes with one and five targets. buildScene fills a Scene, main
// runs each route through timeIt, and the medians are printed side by side. The engine reaches its
// frames, face tables and target list through raw pointers into the Scene itself, so a Scene must
// not be copied or moved once built. Its images take their pixels from heapBuffer and are released
// before the Scene ends.
struct Scene {
  int32_t width = 0, height = 0, targets = 0, faceSize = 0;
  std::vector<uint8_t> heapBuffer;
  qel_kst_tak_Heap heap{};
  qel_kst_tak_Image frames[2]{};
  qel_kst_tak_Image* framePtrs[2]{};
  qel_kst_tak_FaceFinderFace faces[2][10]{};
  qel_kst_tak_FaceFinderFace* facePtrs[2][10]{};
  int32_t scores[10]{};
  qel_kst_tak_KestrilonFrameInfo infos[2]{};
  qel_kst_tak_KestrilonFrameInfo* infoPtrs[2]{};
  qel_kst_tak_KestrilonTarget targetRecords[10]{};
  std::unique_ptr<qel_kst_tak_Kestrilon> engine = std::make_unique<qel_kst_tak_Kestrilon>();
  qel_kst_tak_Image out{};
};

// The luminance stays within 128 ± 90, that is 38 to 218, so the cast to a byte cannot wrap.
void texture(qel_kst_tak_Image* img, double phase) {
  for (int32_t y = 0; y < img->height; ++y)
    for (int32_t x = 0; x < img->width; ++x)
      img->plane0[intptr_t{y} * img->pitch0 + x] =
          uint8_t(128 + 50 * std::sin(x * 0.013 + phase) * std::cos(y * 0.021) +
                  40 * std::sin(x * 0.3 + y * 0.2));
  // The row count rounds up for odd heights. x / 2 gives both bytes of a chroma pair the same
  // value, between 110 and 149.
  for (int32_t y = 0; y < (img->height + 1) / 2; ++y)
    for (int32_t x = 0; x < img->width; ++x)
      img->plane1[intptr_t{y} * img->pitch1 + x] = uint8_t(110 + (x / 2 + y) % 40);
}

bool buildScene(Scene& s, int32_t w, int32_t h, int32_t targets) {
  s.width = w;
  s.height = h;
  s.targets = targets;
  s.faceSize = (w / 10) & ~1;
  // The two frames and the output take about 4.5 bytes per pixel; the rest of the 6, plus 64 MiB,
  // is working room for the composition. At 4000 x 3000 the sum is 139,108,864 bytes, which still
  // fits the uint32_t size passed to the heap.
  s.heapBuffer.assign(size_t(w) * h * 6 + (64u << 20), 0);
  qel_kst_tak_construct_Heap(&s.heap, s.heapBuffer.data(), uint32_t(s.heapBuffer.size()));
  for (int f = 0; f < 2; ++f) {
    qel_kst_tak_construct_Image(&s.frames[f], &s.heap);
    if (qel_kst_tak_Image_init(&s.frames[f], w, h, nullptr, QEL_FORMAT_YUV420_SEMIPLANAR) != 0)
      return false;
    s.framePtrs[f] = &s.frames[f];
  }
  texture(&s.frames[0], 0);
  // Frame 1: the scene shifted by (3, 2) pixels and turned slightly, with
  // different faces.
  const qel_kst_tak_Mvec6F32 motion{32760, 160, 3 << 15, -160, 32760, 2 << 15};
  // Rows are stepped by w here, and the cv::Mat wrappers in main do the same, so the frames must
  // have a pitch equal to their width.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // In Q15 32768 is one pixel, so this comes to x - 3 and y - 2: x = 10 reads column 7. The
      // clamp below repeats the edge pixels where the source would fall outside the frame.
      const int64_t sx = (int64_t(x) * 32768 - 3 * 32768) >> 15,
                    sy = (int64_t(y) * 32768 - 2 * 32768) >> 15;
      const int64_t cx = std::clamp<int64_t>(sx, 0, w - 1), cy = std::clamp<int64_t>(sy, 0, h - 1);
      s.frames[1].plane0[intptr_t{y} * w + x] = s.frames[0].plane0[cy * w + cx];
    }
  // Chroma is copied unshifted; the two frames differ in luminance only.
  std::memcpy(s.frames[1].plane1, s.frames[0].plane1, size_t(w) * ((h + 1) / 2));
  // The engine is set up by hand instead of by attaching frames: make_unique value-initialises it,
  // and the fields below are then filled in directly.
  qel_kst_tak_Kestrilon& e = *s.engine;
  e.heap = &s.heap;
  e.width = w;
  e.height = h;
  e.inputFormat = e.outputFormat = QEL_FORMAT_YUV420_SEMIPLANAR;
  e.maxImageNum = e.imageNum = 2;
  e.maxFaceNum = 10;
  e.searchMarginPercent = 10;
  e.coarseSearchStep = 4;
  e.baseMvec = {32768, 0, 0, 0, 32768, 0};
  e.frames = s.framePtrs;
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k < 10; ++k) {
      // All ten slots get a valid pointer, also those past the target count. Unused ones keep -1
      // where the real faces get t + 1.
      s.faces[f][k] = {0, 0, 0, 1, -1, 0};
      s.facePtrs[f][k] = &s.faces[f][k];
    }
    // Both score lists of both frames point at the same all-zero array.
    s.infos[f] = {s.facePtrs[f], s.scores, s.scores, targets, {32768, 0, 0, 0, 32768, 0}};
    s.infoPtrs[f] = &s.infos[f];
  }
  // This has to follow the loop, which gives both frames the identity motion.
  s.infos[1].mvec = motion;
  e.frameInfos = s.infoPtrs;
  const int32_t fs = s.faceSize;
  for (int32_t t = 0; t < targets; ++t) {
    // Targets are spread evenly along the middle row, with even corners so that they fall on
    // chroma samples. For 1920 x 1080 with five targets the step is 320 and the face 192 wide, so
    // the first starts at x = 320 - 96 = 224, y = 540 - 96 = 444, and neighbours are 128 pixels
    // apart.
    const int32_t x = ((w / (targets + 1)) * (t + 1) - fs / 2) & ~1, y = (h / 2 - fs / 2) & ~1;
    // The face sits 3 right and 2 down in frame 1, matching the shift of the picture. The loop
    // below paints it there with 9 x 7 tiles of 200 and 130, so a composed face is clearly
    // different from the base.
    for (int f = 0; f < 2; ++f) s.faces[f][t] = {x + 3 * f, y + 2 * f, fs, 1, t + 1, 128};
    for (int32_t yy = y + 2; yy < y + 2 + fs; ++yy)
      for (int32_t xx = x + 3; xx < x + 3 + fs; ++xx)
        s.frames[1].plane0[intptr_t{yy} * w + xx] = uint8_t(200 - ((xx / 9 + yy / 7) % 2) * 70);
    s.targetRecords[t] = {{x, y, x + fs, y + fs}, t + 1, 0, 0, 1, 1, 1, nullptr};
    // Records are chained in order through pointers into the array; the last keeps its null next.
    if (t > 0) s.targetRecords[t - 1].next = &s.targetRecords[t];
  }
  e.targetHead = &s.targetRecords[0];
  e.faceNum = targets;
  qel_kst_tak_construct_Image(&s.out, &s.heap);
  return qel_kst_tak_Image_init(&s.out, w, h, nullptr, QEL_FORMAT_YUV420_SEMIPLANAR) == 0;
}

struct Timing {
  double median, lo, hi;
};

// Needs at least one run, since the results index and read the ends of the list. For an even count
// the median is the upper of the two middle values. There is no warm-up run, so a slow first call
// shows up in the maximum.
Timing timeIt(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

// The box the composition blends for a target: the target with a margin.
struct Box {
  int32_t x0, y0, w, h;
};

// The margin is a tenth of width plus height, limited so that the box can fit the frame. The
// 192-pixel target at (224, 444) gets min(864, 38, 444) = 38, hence a box at (186, 406) of 268 x
// 268. Everything is kept even so that halving it for chroma is exact.
Box targetBox(const Scene& s, const qel_kst_tak_KestrilonTarget& t) {
  const int32_t tw = t.rect.right - t.rect.left, th = t.rect.bottom - t.rect.top;
  const int32_t m =
      std::min({std::abs(s.width - tw) >> 1, (tw + th) / 10, std::abs(s.height - th) >> 1});
  Box b{(t.rect.left - m) & ~1, (t.rect.top - m) & ~1, (tw + 2 * m) & ~1, (th + 2 * m) & ~1};
  b.x0 = std::max(0, b.x0);
  b.y0 = std::max(0, b.y0);
  b.w = std::min(b.w, s.width - b.x0) & ~1;
  b.h = std::min(b.h, s.height - b.y0) & ~1;
  return b;
}

// Feathered ellipse of a box, as weights 0..1 for blendLinear.
cv::Mat ellipseWeights(int32_t w, int32_t h) {
  cv::Mat m(h, w, CV_32F);
  const double a = w / 2.0, b = h / 2.0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // q is 0 at the centre and 1 on the ellipse through the box edges. The weight stays 1 up to
      // q = 0.5, then falls linearly to 0 at q = 1; q = 0.75 gives 0.5.
      const double q = ((x - a) * (x - a)) / (a * a) + ((y - b) * (y - b)) / (b * b);
      m.at<float>(y, x) = float(std::clamp(2.0 - 2.0 * q, 0.0, 1.0));
    }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  cv::setNumThreads(1);
  std::printf("%-10s %7s | %-24s | %-24s %7s | %-24s %7s | %s\n", "frame", "targets",
              "getImage ms (min-max)", "warpAffine+blend ms", "ref/us", "seamlessClone ms",
              "ref/us", "heap high-water");
  const struct { int32_t w, h; } sizes[] = {{1920, 1080}, {4000, 3000}};
  for (const auto& sz : sizes) {
    for (int32_t targets : {1, 5}) {
      // A new Scene per case starts the heap's high-water mark afresh.
      Scene s;
      if (!buildScene(s, sz.w, sz.h, targets)) {
        std::fprintf(stderr, "scene %dx%d could not be built\n", sz.w, sz.h);
        return 1;
      }
      // The frames and the output are already allocated here, so the later difference is only what
      // getImage needs on top of them.
      const uint32_t before = qel_kst_tak_Heap_getMaxUsedSize(&s.heap);
      // The composition writes one line per face target to stderr; keep the
      // table readable by sending it elsewhere while timing.
      std::fflush(stderr);
      const int savedErr = dup(2);
      const int devNull = open("/dev/null", O_WRONLY);
      if (devNull >= 0) dup2(devNull, 2);
      const Timing ours =
          timeIt(runs, [&] { qel_kst_tak_Kestrilon_getImage(s.engine.get(), &s.out); });
      const uint32_t high = qel_kst_tak_Heap_getMaxUsedSize(&s.heap) - before;

      // These wrap the engine's own planes without copying. The chroma plane is seen as w / 2
      // two-channel pixels.
      cv::Mat baseY(sz.h, sz.w, CV_8UC1, s.frames[0].plane0);
      cv::Mat baseUV(sz.h / 2, sz.w / 2, CV_8UC2, s.frames[0].plane1);
      cv::Mat chosenY(sz.h, sz.w, CV_8UC1, s.frames[1].plane0);
      cv::Mat chosenUV(sz.h / 2, sz.w / 2, CV_8UC2, s.frames[1].plane1);
      cv::Mat outY(sz.h, sz.w, CV_8UC1), outUV(sz.h / 2, sz.w / 2, CV_8UC2);
      std::vector<Box> boxes;
      std::vector<cv::Mat> weights, weightsUV;
      // Boxes and weights are made before the timing, so the blend route is not charged for them.
      for (int32_t t = 0; t < targets; ++t) {
        boxes.push_back(targetBox(s, s.targetRecords[t]));
        weights.push_back(ellipseWeights(boxes.back().w, boxes.back().h));
        weightsUV.push_back(ellipseWeights(boxes.back().w / 2, boxes.back().h / 2));
      }
      const qel_kst_tak_Mvec6F32& M = s.infos[1].mvec;
      // With WARP_INVERSE_MAP the matrix takes a box pixel to its place in frame 1, so the
      // translation is the motion applied to the box origin. For the box at (186, 406) that is
      // 185.95 + 1.98 + 3 = 190.94 in x.
      auto warpBox = [&](const Box& b, cv::Mat& y, cv::Mat& uv) {
        const double a = M.a / 32768.0, bb = M.b / 32768.0, c = M.c / 32768.0;
        const double d = M.d / 32768.0, e = M.e / 32768.0, f = M.f / 32768.0;
        cv::Matx23d my(a, bb, a * b.x0 + bb * b.y0 + c, d, e, d * b.x0 + e * b.y0 + f);
        cv::warpAffine(chosenY, y, my, cv::Size(b.w, b.h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REPLICATE);
        // Chroma positions are half the luminance ones, so only the translation is halved; the
        // linear part has no unit.
        cv::Matx23d muv(a, bb, (a * b.x0 + bb * b.y0 + c) / 2, d, e, (d * b.x0 + e * b.y0 + f) / 2);
        cv::warpAffine(chosenUV, uv, muv, cv::Size(b.w / 2, b.h / 2),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
      };
      const Timing warp = timeIt(runs, [&] {
        // Each run starts from an unblended base, and the full-frame copy counts in the time.
        baseY.copyTo(outY);
        baseUV.copyTo(outUV);
        for (int32_t t = 0; t < targets; ++t) {
          const Box& b = boxes[t];
          cv::Mat y, uv;
          warpBox(b, y, uv);
          // The regions are headers onto outY and outUV, so copying into them writes the output
          // frame.
          cv::Mat roiY = outY(cv::Rect(b.x0, b.y0, b.w, b.h));
          cv::Mat roiUV = outUV(cv::Rect(b.x0 / 2, b.y0 / 2, b.w / 2, b.h / 2));
          cv::Mat inv = 1.0f - weights[t], invUV = 1.0f - weightsUV[t];
          cv::Mat blended, blendedUV;
          cv::blendLinear(y, roiY, weights[t], inv, blended);
          blended.copyTo(roiY);
          std::vector<cv::Mat> ch;
          std::vector<cv::Mat> chRoi;
          cv::split(uv, ch);
          cv::split(roiUV, chRoi);
          for (int k = 0; k < 2; ++k)
            cv::blendLinear(ch[k], chRoi[k], weightsUV[t], invUV, chRoi[k]);
          cv::merge(chRoi, blendedUV);
          blendedUV.copyTo(roiUV);
        }
      });
      // The time covers the frame copies, the warp, two conversions to BGR, the mask and the
      // clone, and ends with the BGR patch.
      const Timing clone = timeIt(runs, [&] {
        baseY.copyTo(outY);
        baseUV.copyTo(outUV);
        for (int32_t t = 0; t < targets; ++t) {
          const Box& b = boxes[t];
          cv::Mat y, uv;
          warpBox(b, y, uv);
          cv::Mat nv12(b.h * 3 / 2, b.w, CV_8UC1);
          y.copyTo(nv12(cv::Rect(0, 0, b.w, b.h)));
          // The two-channel chroma is reread as one channel of twice the width. No row step is
          // given, so the data must be continuous, as a freshly warped image is.
          cv::Mat(b.h / 2, b.w, CV_8UC1, uv.data).copyTo(nv12(cv::Rect(0, b.h, b.w, b.h / 2)));
          cv::Mat src, dst;
          cv::cvtColor(nv12, src, cv::COLOR_YUV2BGR_NV12);
          cv::Mat dnv12(b.h * 3 / 2, b.w, CV_8UC1);
          outY(cv::Rect(b.x0, b.y0, b.w, b.h)).copyTo(dnv12(cv::Rect(0, 0, b.w, b.h)));
          // A region of a larger image has gaps between its rows, hence the clone; the temporary
          // lives until copyTo has finished.
          cv::Mat(b.h / 2, b.w, CV_8UC1,
                  outUV(cv::Rect(b.x0 / 2, b.y0 / 2, b.w / 2, b.h / 2)).clone().data)
              .copyTo(dnv12(cv::Rect(0, b.h, b.w, b.h / 2)));
          cv::cvtColor(dnv12, dst, cv::COLOR_YUV2BGR_NV12);
          cv::Mat mask(b.h, b.w, CV_8UC1, cv::Scalar(0));
          // Half-axes of two fifths keep the mask off the patch border: for a 268-pixel box 107 of
          // 134, leaving 27 pixels. The mask is centred on the point given to seamlessClone, so
          // the patch lands unshifted.
          cv::ellipse(mask, cv::Point(b.w / 2, b.h / 2), cv::Size(b.w * 2 / 5, b.h * 2 / 5), 0, 0,
                      360, cv::Scalar(255), cv::FILLED);
          cv::Mat result;
          cv::seamlessClone(src, dst, mask, cv::Point(b.w / 2, b.h / 2), result, cv::NORMAL_CLONE);
        }
      });
      // Flushing before the descriptor is restored sends text still buffered to /dev/null and not
      // into the table.
      std::fflush(stderr);
      if (savedErr >= 0) dup2(savedErr, 2);
      if (savedErr >= 0) close(savedErr);
      if (devNull >= 0) close(devNull);
      std::printf(
          "%4dx%-5d %7d | %7.1f (%6.1f-%6.1f)    | %7.1f (%6.1f-%6.1f)    %7.2f | %7.1f "
          "(%6.1f-%6.1f)    %7.2f | %u\n",
          sz.w, sz.h, targets, ours.median, ours.lo, ours.hi, warp.median, warp.lo, warp.hi,
          warp.median / ours.median, clone.median, clone.lo, clone.hi, clone.median / ours.median,
          high);
      // The images give their memory back while the Scene's heap still exists.
      for (int f = 0; f < 2; ++f)
        qel_kst_tak_Image_init(&s.frames[f], 0, 0, nullptr, QEL_FORMAT_NONE);
      qel_kst_tak_Image_init(&s.out, 0, 0, nullptr, QEL_FORMAT_NONE);
    }
  }
  return 0;
}
