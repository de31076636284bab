// The finder with the built-in cascades on real pictures of the labelled
// face data's `val` split, at the group-photo engine's settings: clearly
// frontal faces are found, and face-free pictures give no face.  The
// pictures are chosen by the rules below from the annotations, not by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "align/JpegFrames.h"
#include "face/detect/FaceFinder.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "tests/face/detect/FaceFinderTestSupport.h"
#include "tools/common/JsonText.h"

namespace {

// ---- Reading the annotations (one JSON object per line) -------------------

using kestrilon_tools::Json;
using kestrilon_tools::JsonReader;

double number(const Json* j, double otherwise) {
  return j != nullptr && j->kind == Json::Number ? j->n : otherwise;
}

struct Face {
  double box[4];  // left, top, right (exclusive), bottom
  bool frontal;
};

struct Record {
  std::string file, source, split;
  int width = 0, height = 0;
  bool negative = false;
  std::vector<Face> faces;
};

// Clearly frontal: both face teachers agree, the pose teacher's |yaw| and the
// landmark proxy are small, the face is at least 60 pixels and lies inside
// the picture with a margin of a tenth of its side.
bool clearlyFrontal(const Json& f, int width, int height, double box[4]) {
  const Json* b = f.get("box");
  const Json* src = f.get("src");
  if (b == nullptr || b->items.size() != 4 || src == nullptr || src->s != "both") return false;
  for (int k = 0; k < 4; ++k) box[k] = b->items[size_t(k)].n;
  const double side = box[2] - box[0], margin = 0.1 * side;
  const double yaw = number(f.get("yaw"), 1e9), proxy = number(f.get("yaw_proxy"), 1e9);
  return std::fabs(yaw) < 10 && std::fabs(proxy) < 0.1 && side >= 60 && box[0] >= margin &&
         box[1] >= margin && box[2] + margin <= width && box[3] + margin <= height;
}

bool readRecords(const std::string& path, std::vector<Record>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json j;
    if (!JsonReader(line).read(&j)) return false;
    Record r;
    for (auto [key, field] : {std::pair{"file", &r.file}, std::pair{"source", &r.source},
                              std::pair{"split", &r.split}}) {
      const Json* v = j.get(key);
      if (v != nullptr) *field = v->s;
    }
    r.width = int(number(j.get("width"), 0));
    r.height = int(number(j.get("height"), 0));
    const Json* neg = j.get("negative");
    r.negative = neg != nullptr && neg->b;
    if (const Json* faces = j.get("faces")) {
      for (const Json& f : faces->items) {
        Face face{};
        face.frontal = clearlyFrontal(f, r.width, r.height, face.box);
        r.faces.push_back(face);
      }
    }
    out->push_back(std::move(r));
  }
  return true;
}

bool isJpeg(const std::string& file) {
  return file.size() > 4 && file.compare(file.size() - 4, 4, ".jpg") == 0;
}

// Positive pictures: `val` JPEG pictures with a clearly frontal face; per
// source every fifteenth such picture from the first (the video's frames are
// four apart, so this spreads them over the clip), at most 6 per source and 8
// in all.
std::vector<const Record*> frontalPictures(const std::vector<Record>& all) {
  std::vector<const Record*> out;
  std::map<std::string, int> seen;
  for (const Record& r : all) {
    if (r.split != "val" || r.negative || !isJpeg(r.file)) continue;
    if (std::none_of(r.faces.begin(), r.faces.end(), [](const Face& f) { return f.frontal; })) {
      continue;
    }
    const int k = seen[r.source]++;
    if (k % 15 == 0 && k < 6 * 15 && out.size() < 8) out.push_back(&r);
  }
  return out;
}

// Face-free pictures: the first `val` JPEG negative of each source, at most 4.
std::vector<const Record*> negativePictures(const std::vector<Record>& all) {
  std::vector<const Record*> out;
  std::map<std::string, int> seen;
  for (const Record& r : all) {
    if (r.split != "val" || !r.negative || !isJpeg(r.file)) continue;
    if (seen[r.source]++ == 0 && out.size() < 4) out.push_back(&r);
  }
  return out;
}

// ---- Detection ------------------------------------------------------------

// The finder's square sits on a label box as the cascades' training window
// does (eye centres at (0.29, 0.31) and (0.71, 0.31)): centre offset by
// (dx, dy) label sides and side scaled by s, as measured on the `train`
// split by tools/eval (FaceEval --fit).  Undone before comparing.
constexpr double kMapDx = 0.0035, kMapDy = -0.0155, kMapScale = 1.0156;

struct Box {
  double l, t, r, b;
};

Box toLabelConvention(const qel_kst_tak_FaceFinderFace& f) {
  const double side = f.size / kMapScale;
  const double cx = f.x + 0.5 * f.size - kMapDx * side, cy = f.y + 0.5 * f.size - kMapDy * side;
  return Box{cx - 0.5 * side, cy - 0.5 * side, cx + 0.5 * side, cy + 0.5 * side};
}

double iou(const Box& a, const Box& b) {
  const double w = std::min(a.r, b.r) - std::max(a.l, b.l);
  const double h = std::min(a.b, b.b) - std::max(a.t, b.t);
  if (w <= 0 || h <= 0) return 0;
  return w * h / ((a.r - a.l) * (a.b - a.t) + (b.r - b.l) * (b.b - b.t) - w * h);
}

// An evaluated stage that no score reaches makes its cascade reject every
// window; cascade 1 serves the frontal windows.
bool frontalCascadeUntrained() {
  qel_kst_tak_FaceFinderCascadeSet set{};
  qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&set);
  const qel_kst_tak_FaceFinderCascadeDesc& d = set.cascades[0];
  for (int32_t s = 0; s < d.stageCount; ++s) {
    if (d.stages[3 * s + 1] == std::numeric_limits<int32_t>::max()) return true;
  }
  return false;
}

// The faces the finder reports on a picture, run as the engine runs it: on a
// semi-planar YUV 4:2:0 frame (grey chroma), the format the engine hands the
// finder, so that the trackers started on found faces can read it.
std::vector<qel_kst_tak_FaceFinderFace> findFaces(const aligntest::GreyFrame& frame) {
  const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(frame.width, frame.height);
  EXPECT_GT(bytes, 0);
  facetest::TestHeap heap{uint32_t(bytes)};
  std::vector<uint8_t> luma = frame.pixels;
  std::vector<uint8_t> chroma(size_t((frame.width + 1) / 2 * 2) * size_t((frame.height + 1) / 2),
                              128);
  uint8_t* planes[2] = {luma.data(), chroma.data()};
  qel_kst_tak_Image image;
  qel_kst_tak_construct_Image(&image, nullptr);
  EXPECT_EQ(qel_kst_tak_Image_init(&image, frame.width, frame.height, planes,
                                   QEL_FORMAT_YUV420_SEMIPLANAR),
            QEL_OK);
  qel_kst_tak_FaceFinder finder;
  EXPECT_EQ(qel_kst_tak_construct_FaceFinder(&finder, heap.heap()), QEL_OK);
  facetest::engineSettings(&finder, frame.width, frame.height);
  EXPECT_EQ(qel_kst_tak_FaceFinder_init(&finder, frame.width, frame.height), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceFinder_clearTracker(&finder), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceFinder_start(&finder, &image, 0), QEL_OK);
  int32_t more = 1, step = 0;
  while (more == 1) EXPECT_EQ(qel_kst_tak_FaceFinder_process(&finder, &step, &more), QEL_OK);
  int32_t num = 0;
  qel_kst_tak_FaceFinder_getFaceNum(&finder, &num);
  std::vector<qel_kst_tak_FaceFinderFace> faces(size_t(std::max(num, 0)));
  for (int32_t i = 0; i < num; ++i) qel_kst_tak_FaceFinder_getFace(&finder, i, &faces[size_t(i)]);
  qel_kst_tak_destruct_FaceFinder(&finder);
  return faces;
}

class FaceFinderValTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (frontalCascadeUntrained()) GTEST_SKIP() << "built-in cascades are untrained";
    if (!readRecords(dir_ + "annotations.jsonl", &records_)) {
      GTEST_SKIP() << "the labelled face data is not in the shared data";
    }
  }

  aligntest::GreyFrame load(const Record& r) {
    aligntest::GreyFrame frame;
    EXPECT_TRUE(aligntest::loadGreyJpeg(dir_ + r.file, frame)) << r.file;
    EXPECT_EQ(frame.width, r.width) << r.file;
    EXPECT_EQ(frame.height, r.height) << r.file;
    return frame;
  }

  const std::string dir_ = std::string(KESTRILON_SHARED_DIR) + "/data/faces/";
  std::vector<Record> records_;
};

TEST_F(FaceFinderValTest, FindsEveryClearlyFrontalFace) {
  const std::vector<const Record*> pictures = frontalPictures(records_);
  ASSERT_GE(pictures.size(), 5u);
  for (const Record* r : pictures) {
    const aligntest::GreyFrame frame = load(*r);
    if (frame.pixels.empty()) continue;
    const std::vector<qel_kst_tak_FaceFinderFace> found = findFaces(frame);
    // One box per face: pairs taken greedily from the largest overlap.
    struct Pair {
      double overlap;
      size_t face, box;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < r->faces.size(); ++i) {
      const double* b = r->faces[i].box;
      for (size_t k = 0; k < found.size(); ++k) {
        pairs.push_back(Pair{iou(Box{b[0], b[1], b[2], b[3]}, toLabelConvention(found[k])), i, k});
      }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
    std::vector<bool> faceTaken(r->faces.size(), false), boxTaken(found.size(), false);
    for (const Pair& p : pairs) {
      if (p.overlap < 0.4 || faceTaken[p.face] || boxTaken[p.box]) continue;
      faceTaken[p.face] = boxTaken[p.box] = true;
    }
    for (size_t i = 0; i < r->faces.size(); ++i) {
      const Face& face = r->faces[i];
      if (!face.frontal) continue;
      EXPECT_TRUE(faceTaken[i]) << r->file << ": face at (" << face.box[0] << ", " << face.box[1]
                                << ") side " << face.box[2] - face.box[0] << " not found among "
                                << found.size() << " boxes";
    }
  }
}

TEST_F(FaceFinderValTest, FindsNothingOnFaceFreePictures) {
  const std::vector<const Record*> pictures = negativePictures(records_);
  ASSERT_GE(pictures.size(), 3u);
  for (const Record* r : pictures) {
    const aligntest::GreyFrame frame = load(*r);
    if (frame.pixels.empty()) continue;
    const std::vector<qel_kst_tak_FaceFinderFace> found = findFaces(frame);
    EXPECT_TRUE(found.empty()) << r->file << ": " << found.size() << " faces, the first at ("
                               << found[0].x << ", " << found[0].y << ") size " << found[0].size;
  }
}

}  // namespace
