/*
 * Takes a labelled face through the engine's finder and registration and returns the aligned face
 * with the teachers' eye centres mapped into it. EngineRoad::cut flips picture and label if asked,
 * runs the finder, picks the box that overlaps the label best, moves it by the jitter and
 * registers it. The registration is built once in the constructor, while the finder is built at
 * the first cut and again when the picture size changes. Both keep state between calls.
 */
#include "tools/forest/EngineFaces.h"

#include <algorithm>
#include <cmath>

#include "face/detect/FaceFinder.h"
#include "face/register/FaceReg.h"
#include "runtime/Heap.h"
#include "tools/eval/FaceEvalCore.h"

namespace qel::forest {

namespace {

// The engine's finder settings (engine/Kestrilon.cpp).
constexpr int32_t kInclinationType = 3;
constexpr int32_t kAccuracy = 3;

struct Finder {
  std::vector<uint8_t> memory;
  qel_kst_tak_Heap heap{};
  qel_kst_tak_FaceFinder finder{};
  int width = 0, height = 0;
  bool ok = false;
  bool unsupported = false;  // a frame size the finder does not take

  Finder(int w, int h) : width(w), height(h) {
    // A size of zero or less means the finder refuses this frame size. memory then stays empty,
    // which tells the destructor that neither heap nor finder was built.
    const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(w, h);
    if (bytes <= 0) {
      unsupported = true;
      return;
    }
    memory.assign(size_t(bytes), 0);
    qel_kst_tak_construct_Heap(&heap, memory.data(), uint32_t(bytes));
    QelResult rc = qel_kst_tak_construct_FaceFinder(&finder, &heap);
    // A twentieth of the shorter side, rounded down: 24 pixels for a 640 x 480 picture.
    rc |= qel_kst_tak_FaceFinder_setMinDetectSize(&finder, std::min(w, h) / 20);
    rc |= qel_kst_tak_FaceFinder_setInclinationType(&finder, kInclinationType);
    rc |= qel_kst_tak_FaceFinder_setAccuracy(&finder, kAccuracy);
    rc |= qel_kst_tak_FaceFinder_setTrackStability(&finder, 0);
    rc |= qel_kst_tak_FaceFinder_setUseColorMode(&finder, 0);
    rc |= qel_kst_tak_FaceFinder_init(&finder, w, h);
    ok = rc == QEL_OK;
  }
  ~Finder() {
    // Past this test both were constructed, even if a setting or init failed, so both are taken
    // down, the finder before its heap.
    if (memory.empty()) return;
    qel_kst_tak_destruct_FaceFinder(&finder);
    qel_kst_tak_destruct_Heap(&heap);
  }
};

// Least-squares similarity carrying points p onto q: q = (a -b; b a) p + t.
struct Similarity {
  double a = 1, b = 0, tx = 0, ty = 0;
  void apply(double x, double y, double* u, double* v) const {
    *u = a * x - b * y + tx;
    *v = b * x + a * y + ty;
  }
};

// Closed-form least squares on the centred points: a is the sum of dot products and b the sum of
// cross products, each over the squared spread of from. Points (0, 0), (2, 0) carried onto (1, 1),
// (1, 5) give a = 0, b = 4 / 2 = 2 and a shift of (1, 1), a quarter turn at double size.
Similarity fit(const qel_kst_tak_FaceRegCoords& from, const qel_kst_tak_FaceRegCoords& to) {
  const int n = QEL_FACE_REG_POINT_NUM;
  double pm[2] = {0, 0}, qm[2] = {0, 0};
  for (int k = 0; k < n; ++k) {
    pm[0] += from.points[k].x / double(n), pm[1] += from.points[k].y / double(n);
    qm[0] += to.points[k].x / double(n), qm[1] += to.points[k].y / double(n);
  }
  double spp = 0, sa = 0, sb = 0;
  for (int k = 0; k < n; ++k) {
    const double x = from.points[k].x - pm[0], y = from.points[k].y - pm[1];
    const double u = to.points[k].x - qm[0], v = to.points[k].y - qm[1];
    spp += x * x + y * y;
    sa += x * u + y * v;
    sb += x * v - y * u;
  }
  Similarity s;
  // When all from points coincide there is no spread to divide by. a = 1 and b = 0 then stay,
  // which leaves a pure shift between the means.
  if (spp > 0) s.a = sa / spp, s.b = sb / spp;
  s.tx = qm[0] - (s.a * pm[0] - s.b * pm[1]);
  s.ty = qm[1] - (s.b * pm[0] + s.a * pm[1]);
  return s;
}

}  // namespace

struct EngineRoad::State {
  std::unique_ptr<Finder> finder;
  std::vector<uint8_t> regMemory;
  qel_kst_tak_Heap regHeap{};
  qel_kst_tak_FaceReg reg{};
  bool regBuilt = false;
};

EngineRoad::EngineRoad() : s_(std::make_unique<State>()) {
  const int32_t bytes = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF);
  if (bytes <= 0) return;
  // The 4096 bytes on top are slack, because cut hands this heap to the aligned image as well.
  s_->regMemory.assign(size_t(bytes) + 4096, 0);
  qel_kst_tak_construct_Heap(&s_->regHeap, s_->regMemory.data(), uint32_t(s_->regMemory.size()));
  s_->regBuilt =
      qel_kst_tak_construct_FaceReg(&s_->reg, &s_->regHeap, QEL_FACE_REG_TYPE_FPF) == QEL_OK;
  ok_ = s_->regBuilt;
}

EngineRoad::~EngineRoad() {
  // Two separate tests, since the heap exists as soon as regMemory is filled but the registration
  // only if its construction succeeded.
  if (s_->regBuilt) qel_kst_tak_destruct_FaceReg(&s_->reg);
  if (!s_->regMemory.empty()) qel_kst_tak_destruct_Heap(&s_->regHeap);
}

cascade::Luma mirrorLuma(const cascade::Luma& picture) {
  cascade::Luma m = picture;
  for (int y = 0; y < picture.height; ++y) {
    uint8_t* row = m.pixels.data() + size_t(y) * picture.width;
    std::reverse(row, row + picture.width);
  }
  return m;
}

// Box edges and points flip differently: edges run from 0 to width, points from 0 to width - 1. At
// width 100 a box from 10 to 30 becomes 70 to 90, and a point at 10 moves to 89. Fields not set
// here are copied unchanged.
cascade::FaceLabel mirrorLabel(const cascade::FaceLabel& f, int width) {
  cascade::FaceLabel m = f;
  m.box[0] = width - f.box[2];
  m.box[2] = width - f.box[0];
  auto flip = [&](const double* from, double* to) {
    to[0] = (width - 1) - from[0];
    to[1] = from[1];
  };
  flip(f.eyeRight, m.eyeLeft);
  flip(f.eyeLeft, m.eyeRight);
  flip(f.mouthRight, m.mouthLeft);
  flip(f.mouthLeft, m.mouthRight);
  m.yawProxy = -f.yawProxy;
  m.yaw = -f.yaw;
  return m;
}

bool EngineRoad::cut(const cascade::Luma& original, const cascade::FaceLabel& label, bool mirrored,
                     EngineCut* out, const BoxJitter& jitter) {
  *out = EngineCut{};
  if (!ok_) return false;
  // Holds the mirrored pixels for the whole call, since picture only refers to them.
  const cascade::Luma flipped = mirrored ? mirrorLuma(original) : cascade::Luma{};
  const cascade::Luma& picture = mirrored ? flipped : original;
  const cascade::FaceLabel f = mirrored ? mirrorLabel(label, picture.width) : label;
  if (!s_->finder || s_->finder->width != picture.width || s_->finder->height != picture.height) {
    // The old finder is released first, so the buffers of two picture sizes are never held
    // together.
    s_->finder.reset();
    s_->finder = std::make_unique<Finder>(picture.width, picture.height);
  }
  Finder& fd = *s_->finder;
  // The engine finds no face in a frame its finder does not take.
  if (fd.unsupported) return true;
  if (!fd.ok) return false;

  // The frame as the engine receives it: luma, then grey interleaved chroma.
  std::vector<uint8_t> luma = picture.pixels;
  // One byte pair per 2 x 2 block, with odd sides rounded up: a 5 x 5 picture needs 6 x 3 = 18
  // bytes.
  std::vector<uint8_t> chroma(
      size_t((picture.width + 1) / 2 * 2) * size_t((picture.height + 1) / 2), 128);
  uint8_t* planes[2] = {luma.data(), chroma.data()};
  qel_kst_tak_Image frame{};
  qel_kst_tak_construct_Image(&frame, nullptr);
  if (qel_kst_tak_Image_init(&frame, picture.width, picture.height, planes,
                             QEL_FORMAT_YUV420_SEMIPLANAR) != QEL_OK) {
    return false;
  }
  // The finder is reused for unrelated pictures, so its tracker is cleared before each start.
  QelResult rc = qel_kst_tak_FaceFinder_clearTracker(&fd.finder);
  rc |= qel_kst_tak_FaceFinder_start(&fd.finder, &frame, 0);
  if (rc != QEL_OK) return false;
  for (;;) {
    int32_t step = 0, more = 0;
    qel_kst_tak_FaceFinder_process(&fd.finder, &step, &more);
    if (more == 0) break;
  }
  int32_t num = 0;
  qel_kst_tak_FaceFinder_getFaceNum(&fd.finder, &num);

  // The found box that overlaps the label most, compared in the label
  // convention.
  const eval::Box labelBox = eval::labelBox(f);
  const eval::BoxMapping mapping = eval::finderMapping();
  // Starting at 0 with a strict comparison, a box that misses the label is never chosen, and the
  // first of equal boxes wins.
  double best = 0;
  qel_kst_tak_FaceFinderFace chosen{};
  for (int32_t i = 0; i < num; ++i) {
    qel_kst_tak_FaceFinderFace face{};
    if (qel_kst_tak_FaceFinder_getFace(&fd.finder, i, &face) != QEL_OK) continue;
    const eval::Box found{double(face.x), double(face.y), double(face.x + face.size),
                          double(face.y + face.size)};
    const double o = eval::iou(mapping.toLabel(found), labelBox);
    if (o > best) best = o, chosen = face;
  }
  // Stored before the threshold, so the caller sees the overlap of a near miss too.
  out->overlap = best;
  if (best < eval::kMatchIou) return true;

  // Centre and side are taken from the found box before it is overwritten. A box at x 50 with size
  // 100, dx 0.1 and ds 0.2 gets size 120 and centre 110, so x stays 50.
  if (jitter.dx != 0 || jitter.dy != 0 || jitter.ds != 0) {
    const double side = chosen.size * (1 + jitter.ds);
    const double cx = chosen.x + chosen.size / 2.0 + jitter.dx * chosen.size;
    const double cy = chosen.y + chosen.size / 2.0 + jitter.dy * chosen.size;
    chosen.size = std::max(8, int32_t(std::lround(side)));
    chosen.x = int32_t(std::lround(cx - chosen.size / 2.0));
    chosen.y = int32_t(std::lround(cy - chosen.size / 2.0));
  }
  // Registration exactly as the engine calls it.
  auto even = [](int64_t v) { return static_cast<int32_t>(v & ~int64_t{1}); };
  // Clearing the lowest bit rounds down for negative values too: 7 gives 6 and -3 gives -4. The
  // far corners are added in 64 bits, so they cannot overflow before the rounding.
  const RectInt32 box{even(chosen.x), even(chosen.y), even(int64_t{chosen.x} + chosen.size),
                      even(int64_t{chosen.y} + chosen.size)};
  qel_kst_tak_Image aligned{};
  qel_kst_tak_construct_Image(&aligned, &s_->regHeap);
  // The image is laid over the result's own pixels, so the registration writes the aligned face
  // straight into out.
  if (qel_kst_tak_Image_init(&aligned, kAlignedSide, kAlignedSide, out->face.pixels,
                             QEL_FORMAT_UINT8) != QEL_OK) {
    return false;
  }
  qel_kst_tak_FaceRegCoords frameCoords{};
  qel_kst_tak_FaceRegCoords& alignedCoords = out->alignedCoords;
  rc = qel_kst_tak_FaceReg_process(&s_->reg, &frame, &box, chosen.direction);
  rc |= qel_kst_tak_FaceReg_getCoords(&s_->reg, &frameCoords);
  rc |= qel_kst_tak_FaceReg_getAlignedCoords(&s_->reg, &alignedCoords);
  rc |= qel_kst_tak_FaceReg_getAlignedFace(&s_->reg, &frame, &aligned);
  if (rc != QEL_OK) return false;

  // The teachers' eye centres in the aligned face, through the similarity
  // between the frame landmarks and the aligned ones.
  const Similarity s = fit(frameCoords, alignedCoords);
  // f is the mirrored label when mirrored is set, so the eyes belong to the picture that was
  // registered. Index 0 is the image-left eye.
  s.apply(f.eyeLeft[0], f.eyeLeft[1], &out->face.eyes[0][0], &out->face.eyes[0][1]);
  s.apply(f.eyeRight[0], f.eyeRight[1], &out->face.eyes[1][0], &out->face.eyes[1][1]);
  out->face.iod = std::hypot(out->face.eyes[1][0] - out->face.eyes[0][0],
                             out->face.eyes[1][1] - out->face.eyes[0][1]);
  out->found = true;
  return true;
}

}  // namespace qel::forest
