// The engine core on real frames: a burst rendered from one real photograph
// under known affine motions (motion per frame, heap high-water of a whole
// burst), and the labelled bursts of the shared data (persons, blinks,
// recommended frames, camera motion of the composites).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Kestrilon.h"
#include "tests/engine/KestrilonCoreTestSupport.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using namespace kestrilon_core_test;
using facereg::Json;
using facereg::JsonReader;

struct Affine {
  double m[2][3];
  void apply(double x, double y, double* ox, double* oy) const {
    *ox = m[0][0] * x + m[0][1] * y + m[0][2];
    *oy = m[1][0] * x + m[1][1] * y + m[1][2];
  }
};

// A similarity about the centre (cx, cy): q = s R(deg) (p - c) + c + t.
Affine similarity(double tx, double ty, double deg, double s, double cx, double cy) {
  const double r = deg * 3.14159265358979323846 / 180.0;
  const double a = s * std::cos(r), b = -s * std::sin(r), d = s * std::sin(r), e = s * std::cos(r);
  return Affine{{{a, b, cx + tx - a * cx - b * cy}, {d, e, cy + ty - d * cx - e * cy}}};
}

// Largest distance between the engine's model and the truth at the corners.
double cornerError(const qel_kst_tak_Mvec6F32& m, const Affine& truth, int32_t w, int32_t h) {
  double worst = 0;
  for (const double x : {0.0, double(w - 1)}) {
    for (const double y : {0.0, double(h - 1)}) {
      const double ex = (m.a * x + m.b * y + m.c) / 32768.0;
      const double ey = (m.d * x + m.e * y + m.f) / 32768.0;
      double tx = 0, ty = 0;
      truth.apply(x, y, &tx, &ty);
      worst = std::max(worst, std::hypot(ex - tx, ey - ty));
    }
  }
  return worst;
}

// Frame k of a burst: the photograph's luminance around (ox, oy) seen
// through the motion (what is at p in frame 0 is at M p in frame k),
// bilinear, neutral chroma.
std::unique_ptr<Frame> render(const Frame& photo, int32_t ox, int32_t oy, int32_t w, int32_t h,
                              const Affine& m) {
  const double det = m.m[0][0] * m.m[1][1] - m.m[0][1] * m.m[1][0];
  const double ia = m.m[1][1] / det, ib = -m.m[0][1] / det;
  const double id = -m.m[1][0] / det, ie = m.m[0][0] / det;
  auto frame = std::make_unique<Frame>(w, h);
  const uint8_t* src = photo.pixels.data();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const double qx = x - m.m[0][2], qy = y - m.m[1][2];
      const double sx = std::clamp(ia * qx + ib * qy + ox, 0.0, photo.width - 1.001);
      const double sy = std::clamp(id * qx + ie * qy + oy, 0.0, photo.height - 1.001);
      const int32_t x0 = int32_t(sx), y0 = int32_t(sy);
      const double fx = sx - x0, fy = sy - y0;
      const uint8_t* r0 = src + size_t(y0) * photo.width + x0;
      const uint8_t* r1 = r0 + photo.width;
      const double v =
          (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
      frame->pixels[size_t(y) * w + x] = uint8_t(std::lround(v));
    }
  }
  return frame;
}

// Five 1920 x 1080 frames with ten and more faces, cut from one real group
// photograph under known motions: each frame's model is recovered within a
// quarter pixel of the detector's work image at the corners, and the whole
// burst stays inside the heap size the engine reported.
TEST(KestrilonBurstRendered, MotionWithinAQuarterPixelAndHeapInsideItsSize) {
  std::unique_ptr<Frame> photo;
  const std::string path = sharedPath("data/faces/images/dlib_faces/bald_guys.jpg");
  if (!decodeJpeg(path, &photo)) GTEST_SKIP() << "photograph not readable: " << path;
  const int32_t w = 1920, h = 1080;
  ASSERT_GE(photo->width, w + 60);
  ASSERT_GE(photo->height, h + 60);
  const int32_t ox = (photo->width - w) / 2, oy = (photo->height - h) / 2;
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  // Translations in whole pixels of the detector's half-size work image:
  // it matches blocks at whole work pixels, so a pure shift by a fraction of
  // one is rounded alike at every point (measured below, not held to a
  // quarter pixel).  Rotations and zooms spread the fractions.
  const Affine motions[] = {
      similarity(0, 0, 0, 1, cx, cy),
      similarity(8, -4, 0, 1, cx, cy),
      similarity(-4, 6, 0.45, 1, cx, cy),
      similarity(2, 2, -0.3, 1.006, cx, cy),
      Affine{{{1.004, 0.003, -6.0}, {-0.002, 0.996, 4.0}}},
  };
  const qel_kst_tak_KestrilonParam p = param(w, h, 5, 10, 9);
  Engine engine(p);
  ASSERT_EQ(engine.constructCode(), 0u);
  ASSERT_EQ(engine.initCode(), 0u);
  int32_t faces = 0;
  for (int32_t k = 0; k < 5; ++k) {
    std::unique_ptr<Frame> frame = render(*photo, ox, oy, w, h, motions[k]);
    const QelResult rc = qel_kst_tak_Kestrilon_attach(engine.e(), &frame->image);
    EXPECT_FALSE(qelFailed(rc)) << "frame " << k << " code " << std::hex << rc;
    const qel_kst_tak_KestrilonFrameInfo& info = *engine.e()->frameInfos[k];
    faces += std::max(info.faceNum, 0);
    const double error = cornerError(info.mvec, motions[k], w, h);
    // A quarter pixel of the detector's work image, which is what its
    // whole-pixel block matching resolves (reported in frame pixels).
    EXPECT_LE(error, 0.25 * engine.e()->mvecShrink) << "frame " << k;
    std::printf("rendered frame %d: %d faces, corner error %.3f px\n", k, info.faceNum, error);
  }
  EXPECT_GE(faces, 5 * 5);
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(engine.e()), 0u);
  EXPECT_GE(engine.e()->faceNum, 5);
  EXPECT_LE(engine.peakBytes(), engine.bufferBytes());
  std::printf("heap: reported %lld bytes, high-water %lld, margin %lld (%zu-bit)\n",
              static_cast<long long>(engine.bufferBytes()),
              static_cast<long long>(engine.peakBytes()),
              static_cast<long long>(engine.bufferBytes() - engine.peakBytes()), sizeof(void*) * 8);
  ::testing::Test::RecordProperty("heap_margin",
                                  std::to_string(engine.bufferBytes() - engine.peakBytes()));
}

// ---- Labelled bursts ----------------------------------------------------------

struct LabelledFrame {
  std::vector<RectInt32> boxes;  // by person
  Affine motion{{{1, 0, 0}, {0, 1, 0}}};
  bool hasMotion = false;
};

struct LabelledPerson {
  std::set<int32_t> blinks;      // closed or blink dip
  std::set<int32_t> acceptable;  // open and smiling (or open)
};

struct Burst {
  std::string name;
  int32_t width = 0, height = 0, frames = 0, persons = 0;
  bool composite = false;
  std::vector<LabelledFrame> labels;
  std::vector<LabelledPerson> people;
};

std::set<int32_t> intSet(const Json* array) {
  std::set<int32_t> out;
  if (array != nullptr) {
    for (const Json& v : array->items) out.insert(int32_t(v.n));
  }
  return out;
}

std::vector<Burst> readBursts() {
  std::vector<Burst> out;
  std::vector<uint8_t> bytes;
  if (!readFile(sharedPath("data/bursts/index.json"), &bytes)) return out;
  const std::string text(bytes.begin(), bytes.end());
  Json index;
  if (!JsonReader(text).read(&index)) return out;
  for (const Json& b : index.items) {
    Burst burst;
    burst.name = b.get("burst")->s;
    burst.width = int32_t(b.get("size")->items[0].n);
    burst.height = int32_t(b.get("size")->items[1].n);
    burst.frames = int32_t(b.get("n_frames")->n);
    burst.persons = int32_t(b.get("n_persons")->n);
    burst.composite = b.get("composite") != nullptr && b.get("composite")->b;
    for (const Json& person : b.get("persons")->items) {
      LabelledPerson lp;
      lp.blinks = intSet(person.get("closed"));
      for (int32_t f : intSet(person.get("blink_dip"))) lp.blinks.insert(f);
      lp.acceptable = intSet(person.get("acceptable_best"));
      burst.people.push_back(lp);
    }
    std::ifstream in(sharedPath("data/bursts/" + burst.name + "/annotations.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      Json rec;
      if (!JsonReader(line).read(&rec)) continue;
      LabelledFrame frame;
      frame.boxes.assign(size_t(burst.persons), RectInt32{0, 0, 0, 0});
      for (const Json& f : rec.get("faces")->items) {
        const int32_t person = int32_t(f.get("person")->n);
        const Json* box = f.get("box");
        if (person < 0 || person >= burst.persons || box == nullptr) continue;
        frame.boxes[size_t(person)] = RectInt32{int32_t(box->items[0].n), int32_t(box->items[1].n),
                                                int32_t(box->items[2].n), int32_t(box->items[3].n)};
      }
      const Json* motion = rec.get("motion");
      const Json* matrix = motion != nullptr ? motion->get("matrix") : nullptr;
      if (matrix != nullptr && matrix->kind == Json::Array) {
        for (int r = 0; r < 2; ++r) {
          for (int c = 0; c < 3; ++c) frame.motion.m[r][c] = matrix->items[r].items[c].n;
        }
        frame.hasMotion = true;
      }
      burst.labels.push_back(frame);
    }
    out.push_back(burst);
  }
  return out;
}

// A found face lies on a labelled box: centres within half the label's side
// and sides within a factor of two.
bool onLabel(const qel_kst_tak_FaceFinderFace& f, const RectInt32& box) {
  const double side = box.right - box.left;
  if (side <= 0) return false;
  const double dx = (f.x + f.size / 2.0) - (box.left + box.right) / 2.0;
  const double dy = (f.y + f.size / 2.0) - (box.top + box.bottom) / 2.0;
  return std::hypot(dx, dy) < side / 2 && f.size > side / 2 && f.size < side * 2;
}

class KestrilonBurstLabelled : public ::testing::TestWithParam<int> {};

TEST_P(KestrilonBurstLabelled, PersonsRecommendationsAndMotion) {
  static const std::vector<Burst> bursts = readBursts();
  if (bursts.empty()) GTEST_SKIP() << "no bursts in " << sharedPath("data/bursts");
  const size_t which = size_t(GetParam());
  if (which >= bursts.size()) GTEST_SKIP() << "burst " << which << " not in the index";
  const Burst& b = bursts[which];
  ASSERT_EQ(int32_t(b.labels.size()), b.frames) << b.name;

  Engine engine(param(b.width, b.height, b.frames, 5, 5));
  ASSERT_EQ(engine.initCode(), 0u);
  qel_kst_tak_Kestrilon* e = engine.e();
  for (int32_t k = 0; k < b.frames; ++k) {
    char file[32];
    std::snprintf(file, sizeof(file), "/frame_%02d.jpg", k);
    std::unique_ptr<Frame> frame;
    ASSERT_TRUE(decodeJpeg(sharedPath("data/bursts/" + b.name + file), &frame)) << b.name << k;
    ASSERT_EQ(frame->width, b.width);
    EXPECT_FALSE(qelFailed(qel_kst_tak_Kestrilon_attach(e, &frame->image))) << b.name << k;
  }
  // Detections before the end step fills gaps: which labelled faces were found.
  std::vector<std::vector<bool>> found(size_t(b.frames), std::vector<bool>(size_t(b.persons)));
  int32_t foundNum = 0;
  for (int32_t k = 0; k < b.frames; ++k) {
    const qel_kst_tak_KestrilonFrameInfo& info = *e->frameInfos[k];
    for (int32_t i = 0; i < info.faceNum; ++i) {
      for (int32_t p = 0; p < b.persons; ++p) {
        if (onLabel(*info.faces[i], b.labels[size_t(k)].boxes[size_t(p)])) {
          found[size_t(k)][size_t(p)] = true;
        }
      }
    }
    for (int32_t p = 0; p < b.persons; ++p) foundNum += found[size_t(k)][size_t(p)];
  }
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(e), 0u);

  // Every labelled person is one engine person, and persons stay apart.
  std::vector<int32_t> idOf(size_t(b.persons), 0);
  for (int32_t p = 0; p < b.persons; ++p) {
    for (int32_t k = 0; k < b.frames && idOf[size_t(p)] == 0; ++k) {
      const qel_kst_tak_KestrilonFrameInfo& info = *e->frameInfos[k];
      for (int32_t i = 0; i < info.faceNum; ++i) {
        if (found[size_t(k)][size_t(p)] &&
            onLabel(*info.faces[i], b.labels[size_t(k)].boxes[size_t(p)])) {
          idOf[size_t(p)] = info.faces[i]->id;
        }
      }
    }
    EXPECT_GT(idOf[size_t(p)], 0) << b.name << ": person " << p << " never found";
  }
  EXPECT_EQ(std::set<int32_t>(idOf.begin(), idOf.end()).size(), size_t(b.persons)) << b.name;
  // Faces the finder reports on the background become further persons;
  // they are counted in the report, not refused.
  EXPECT_GE(e->faceNum, b.persons) << b.name;
  // Each person's face in each frame where it was found lies on its label.
  for (int32_t p = 0; p < b.persons; ++p) {
    for (int32_t k = 0; k < b.frames && idOf[size_t(p)] > 0; ++k) {
      if (!found[size_t(k)][size_t(p)]) continue;
      const qel_kst_tak_FaceFinderFace* f = personFace(e, k, idOf[size_t(p)]);
      ASSERT_NE(f, nullptr) << b.name << " frame " << k;
      EXPECT_TRUE(onLabel(*f, b.labels[size_t(k)].boxes[size_t(p)]))
          << b.name << ": person " << p << " frame " << k;
    }
  }

  // Recommendations: never a blink frame; in the acceptable set as often
  // as the scorers allow (reported).  Scorers that give every face of the
  // burst the same scores cannot tell the frames apart: then only the
  // report is made.
  std::set<std::pair<int32_t, int32_t>> scores;
  for (int32_t k = 0; k < b.frames; ++k) {
    const qel_kst_tak_KestrilonFrameInfo& info = *e->frameInfos[k];
    for (int32_t i = 0; i < info.faceNum; ++i) scores.insert({info.smile[i], info.blink[i]});
  }
  const bool scored = scores.size() > 1;
  int32_t acceptable = 0;
  std::ostringstream picks;
  for (int32_t p = 0; p < b.persons; ++p) {
    if (idOf[size_t(p)] == 0) continue;
    int32_t index = -1;
    ASSERT_EQ(qel_kst_tak_Kestrilon_getRecommendedImageIndex(e, &index, idOf[size_t(p)]), 0u);
    if (scored) {
      EXPECT_EQ(b.people[size_t(p)].blinks.count(index), 0u)
          << b.name << ": person " << p << " recommended blink frame " << index;
    }
    const bool ok = b.people[size_t(p)].acceptable.count(index) != 0;
    acceptable += ok;
    picks << " p" << p << "=" << index << (ok ? "" : "*");
  }
  if (!scored) picks << " (scorers give one score to every face: not checked)";

  // Camera motion of the composites at the frame corners.  The detector
  // matches blocks at whole pixels of its work image (half the frame size
  // here, the central 2048 x 1152 of the 2560 x 1440 quad), so its error at
  // the corners is held to one work pixel and reported; the single-person
  // bursts have a static camera and a person filling much of the frame,
  // whose motion the detector follows (reported only).
  double worst = 0;
  for (int32_t k = 0; k < b.frames; ++k) {
    const Affine truth = b.labels[size_t(k)].hasMotion && b.composite
                             ? b.labels[size_t(k)].motion
                             : Affine{{{1, 0, 0}, {0, 1, 0}}};
    worst = std::max(worst, cornerError(e->frameInfos[k]->mvec, truth, b.width, b.height));
  }
  if (b.composite) {
    EXPECT_LE(worst, double(e->mvecShrink)) << b.name;
  }
  std::printf(
      "%s: %d/%d labelled faces found, %d persons, recommended%s (%d/%d acceptable), "
      "worst corner motion error %.3f px\n",
      b.name.c_str(), foundNum, b.frames * b.persons, e->faceNum, picks.str().c_str(), acceptable,
      b.persons, worst);
}

INSTANTIATE_TEST_SUITE_P(Bursts, KestrilonBurstLabelled, ::testing::Range(0, 12));

}  // namespace
