// Per-face time of face registration and the face scores on real faces of
// the labelled face data's `val` split, one thread: the library's FPF
// registration (process, aligned landmarks, aligned face) with the smile and
// blink scorers, as the engine runs them per face, beside dlib's 68-point
// shape predictor on the same faces.
//
// Our face box is placed as the face finder places it (eye centres at 0.29
// and 0.71 of its width, 0.31 of its height, even coordinates); dlib gets the
// face's labelled box, which is in its own detector's convention.  Each face
// is timed over --repeats runs of each side; the table gives medians over the
// faces of the per-face medians, with the 10th and 90th percentiles.
//
// Usage: bench_face_register [--data dir] [--faces N] [--repeats R]
//        [--dlib-model shape_predictor_68_face_landmarks.dat]
#include <dlib/image_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "face/register/BlinkDetect.h"
#include "face/register/FaceReg.h"
#include "face/register/SmileDetect.h"
#include "tools/cascade/FaceData.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nearest-rank percentile without interpolation: p * (n - 1) is rounded to an index into the
// sorted values. With 7 runs and p = 0.5 that is int(3.5) = 3, the middle one; with 4 it is
// int(2.0) = 2, the upper middle. v must not be empty. It is taken by value, so the caller's
// samples keep their order.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Times each call of run separately on the steady clock, so this is elapsed time, not processor
// time. repeats has to be at least 1, as percentile needs a sample. A slow first run moves the
// median little.
template <class F>
double medianMicroseconds(int repeats, F&& run) {
  std::vector<double> t;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    run();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return percentile(t, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = KESTRILON_FACE_DATA;
  std::string model = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
  size_t maxFaces = 300;
  int repeats = 7;
  // Options come as name and value pairs, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--data")
      data = v;
    else if (k == "--faces")
      maxFaces = std::stoul(v);
    else if (k == "--repeats")
      repeats = std::stoi(v);
    else if (k == "--dlib-model")
      model = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::vector<qel::cascade::ImageRecord> records;
  std::string error;
  if (!qel::cascade::loadAnnotations(data + "/annotations.jsonl", &records, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  dlib::shape_predictor predictor;
  // dlib reports a missing or malformed model by throwing.
  try {
    dlib::deserialize(model) >> predictor;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot read %s: %s\n", model.c_str(), e.what());
    return 1;
  }

  // One heap for the three fronts, as the engine sizes them.
  const int32_t bytes = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF) +
                        qel_kst_tak_SmileDetect_getBufferSize(0) +
                        qel_kst_tak_BlinkDetect_getBufferSize(0);
  // The heap and the three fronts work in this buffer, so it has to outlive them.
  std::vector<uint8_t> buffer(size_t(bytes) + 64);
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, buffer.data(), uint32_t(buffer.size()));
  qel_kst_tak_FaceReg reg;
  qel_kst_tak_SmileDetect smile;
  qel_kst_tak_BlinkDetect blink;
  if (qel_kst_tak_construct_FaceReg(&reg, &heap, QEL_FACE_REG_TYPE_FPF) != QEL_OK ||
      qel_kst_tak_construct_SmileDetect(&smile, &heap, 0) != QEL_OK ||
      qel_kst_tak_construct_BlinkDetect(&blink, &heap, 0) != QEL_OK) {
    std::fprintf(stderr, "cannot construct the fronts\n");
    return 1;
  }
  qel_kst_tak_FaceReg_init(&reg);
  qel_kst_tak_SmileDetect_init(&smile);
  qel_kst_tak_BlinkDetect_init(&blink);

  std::vector<double> ours, regOnly, theirs;
  // One 60 x 60 picture, a byte per pixel, reused for every face: registration writes the aligned
  // face here and both scorers read it.
  std::vector<uint8_t> faceBytes(60 * 60);
  qel_kst_tak_Image aligned;
  qel_kst_tak_construct_Image(&aligned, nullptr);
  qel_kst_tak_Image_init(&aligned, 60, 60, faceBytes.data(), QEL_FORMAT_UINT8);
  for (const auto& r : records) {
    if (ours.size() >= maxFaces) break;
    if (r.split != "val" || r.negative || r.faces.empty()) continue;
    qel::cascade::Luma luma;
    // A picture that cannot be loaded is left out and the run goes on.
    if (!qel::cascade::loadLuma(data + "/" + r.file, &luma, &error)) continue;
    // Neutral grey chroma, since only luminance is loaded. The size covers odd dimensions: 5 x 5
    // needs 3 rows of 6 bytes, 18, and gets 6 * 6 / 2 + 2 = 20.
    std::vector<uint8_t> chroma(size_t(luma.width + 1) * (luma.height + 1) / 2 + 2, 128);
    uint8_t* planes[2] = {luma.pixels.data(), chroma.data()};
    qel_kst_tak_Image frame;
    qel_kst_tak_construct_Image(&frame, nullptr);
    if (qel_kst_tak_Image_init(&frame, luma.width, luma.height, planes,
                               QEL_FORMAT_YUV420_SEMIPLANAR) != QEL_OK) {
      continue;
    }
    // dlib gets its own copy of the luminance, made outside the timed runs.
    dlib::array2d<unsigned char> img(luma.height, luma.width);
    for (int y = 0; y < luma.height; ++y)
      for (int x = 0; x < luma.width; ++x) img[y][x] = luma.pixels[size_t(y) * luma.width + x];
    for (const auto& f : r.faces) {
      if (ours.size() >= maxFaces) break;
      // Our box is placed from the eye centres, so a face without them cannot be used.
      if (!f.hasEyes || f.src != "both") continue;
      const double ex = (f.eyeLeft[0] + f.eyeRight[0]) / 2, ey = (f.eyeLeft[1] + f.eyeRight[1]) / 2;
      // The eyes are 0.71 - 0.29 = 0.42 of the width apart, so eyes 42 pixels apart give a side of
      // 100, with the box starting 50 left of their midpoint and 31 above it. The true distance is
      // used, so a tilted head does not shrink the box.
      const double side =
          std::hypot(f.eyeRight[0] - f.eyeLeft[0], f.eyeRight[1] - f.eyeLeft[1]) / 0.42;
      const int32_t left = int32_t(std::lround(ex - side / 2));
      const int32_t top = int32_t(std::lround(ey - 0.31 * side));
      const int32_t s = int32_t(std::lround(side));
      // Faces are dropped only before the first timing, so regOnly, ours and theirs stay equally
      // long and index i means the same face in each.
      if (s < 20) continue;
      // Clearing the lowest bit rounds down to even, for negative coordinates too: left 33 with s
      // = 100 gives 32 to 132, and -3 becomes -4.
      const RectInt32 box{left & ~1, top & ~1, (left + s) & ~1, (top + s) & ~1};
      qel_kst_tak_FaceRegCoords coords;
      int32_t smileScore = 0, blinkScore = 0;
      regOnly.push_back(medianMicroseconds(repeats, [&] {
        qel_kst_tak_FaceReg_process(&reg, &frame, &box, 1);
        qel_kst_tak_FaceReg_getAlignedCoords(&reg, &coords);
        qel_kst_tak_FaceReg_getAlignedFace(&reg, &frame, &aligned);
      }));
      // Registration runs again here, so this figure is the whole sequence and already contains
      // the one above. The order matters: the scorers take the coordinates and aligned face that
      // the registration calls fill in.
      ours.push_back(medianMicroseconds(repeats, [&] {
        qel_kst_tak_FaceReg_process(&reg, &frame, &box, 1);
        qel_kst_tak_FaceReg_getAlignedCoords(&reg, &coords);
        qel_kst_tak_FaceReg_getAlignedFace(&reg, &frame, &aligned);
        qel_kst_tak_SmileDetect_detectSmile(&smile, &aligned, &coords, &smileScore);
        qel_kst_tak_BlinkDetect_detectBlink(&blink, &aligned, &coords, &blinkScore);
      }));
      // dlib rectangles include their right and bottom pixels, hence the - 1: edges 10 and 50
      // become 10 to 49, still 40 wide.
      const dlib::rectangle rect(long(std::lround(f.box[0])), long(std::lround(f.box[1])),
                                 long(std::lround(f.box[2])) - 1, long(std::lround(f.box[3])) - 1);
      // Collects a landmark from each run and is tested afterwards, so that the optimiser cannot
      // drop the prediction as unused.
      long sink = 0;
      theirs.push_back(medianMicroseconds(repeats, [&] {
        const dlib::full_object_detection shape = predictor(img, rect);
        sink += shape.part(30).x();
      }));
      if (sink == 42) std::printf(" ");
    }
  }
  // Taken down in the reverse order of construction.
  qel_kst_tak_destruct_BlinkDetect(&blink);
  qel_kst_tak_destruct_SmileDetect(&smile);
  qel_kst_tak_destruct_FaceReg(&reg);
  // The percentiles below need at least one face.
  if (ours.empty()) {
    std::fprintf(stderr, "no faces\n");
    return 1;
  }
  // Ratios are taken face by face, so their median can differ from the ratio of the medians: ours
  // 100, 200, 400 and theirs 300, 200, 800 give ratios 3, 1, 2 with median 2, against 300 / 200 =
  // 1.5. Above 1 means dlib took longer.
  std::vector<double> ratio;
  for (size_t i = 0; i < ours.size(); ++i) ratio.push_back(theirs[i] / ours[i]);
  std::printf("faces: %zu of the val split, %d runs each, one thread\n", ours.size(), repeats);
  std::printf("| per face (us) | median | p10 | p90 |\n|---|---|---|---|\n");
  std::printf(
      "| registration (FPF: process, aligned landmarks, aligned face) | %.0f | %.0f | %.0f |\n",
      percentile(regOnly, 0.5), percentile(regOnly, 0.1), percentile(regOnly, 0.9));
  std::printf("| registration + smile + blink | %.0f | %.0f | %.0f |\n", percentile(ours, 0.5),
              percentile(ours, 0.1), percentile(ours, 0.9));
  std::printf("| dlib shape_predictor_68 | %.0f | %.0f | %.0f |\n", percentile(theirs, 0.5),
              percentile(theirs, 0.1), percentile(theirs, 0.9));
  std::printf("| dlib / ours (per face, whole sequence) | %.2f | %.2f | %.2f |\n",
              percentile(ratio, 0.5), percentile(ratio, 0.1), percentile(ratio, 0.9));
  return 0;
}
