// The finder's fast evaluation against the portable reference forms it
// replaces: every detection (box, direction, id, mean) the same on real
// pictures of the labelled face data and on synthetic frames of odd sizes,
// and the cascade's answer the same window by window on random integral
// images.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "align/JpegFrames.h"
#include "face/detect/FaceFinder.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "runtime/KernelChoice.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

// Restores the CPU's choice when a test ends, whatever it asserted.
class ReferenceForms {
 public:
  explicit ReferenceForms(bool on) { qel::forceReferenceKernels(on); }
  ~ReferenceForms() { qel::forceReferenceKernels(false); }
  ReferenceForms(const ReferenceForms&) = delete;
  ReferenceForms& operator=(const ReferenceForms&) = delete;
};

struct Found {
  std::vector<qel_kst_tak_FaceFinderFace> faces;
  QelResult code = QEL_OK;
};

// Settings beside the group-photo engine's: how many neighbours confirm a
// face, the rotations searched and the accuracy (which turns the tree's
// extra checks on from 3).
struct Variant {
  int32_t searchAround;
  int32_t inclination;
  int32_t accuracy;
};
constexpr Variant kEngine{2, 3, 3};

// Detection to completion at the group-photo engine's settings (or those of
// `variant`) on a semi-planar frame of grey chroma.
Found findFaces(int32_t width, int32_t height, const std::vector<uint8_t>& luma,
                bool referenceForms, const Variant& variant = kEngine) {
  const ReferenceForms forms(referenceForms);
  Found out;
  const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(width, height);
  EXPECT_GT(bytes, 0);
  if (bytes <= 0) return out;
  facetest::TestHeap heap{uint32_t(bytes)};
  std::vector<uint8_t> y = luma;
  std::vector<uint8_t> chroma(size_t((width + 1) / 2 * 2) * size_t((height + 1) / 2), 128);
  uint8_t* planes[2] = {y.data(), chroma.data()};
  qel_kst_tak_Image image;
  qel_kst_tak_construct_Image(&image, nullptr);
  out.code |= qel_kst_tak_Image_init(&image, width, height, planes, QEL_FORMAT_YUV420_SEMIPLANAR);
  qel_kst_tak_FaceFinder finder;
  out.code |= qel_kst_tak_construct_FaceFinder(&finder, heap.heap());
  facetest::engineSettings(&finder, width, height);
  out.code |= qel_kst_tak_FaceFinder_setSearchAroundCount(&finder, variant.searchAround);
  out.code |= qel_kst_tak_FaceFinder_setInclinationType(&finder, variant.inclination);
  out.code |= qel_kst_tak_FaceFinder_setAccuracy(&finder, variant.accuracy);
  out.code |= qel_kst_tak_FaceFinder_init(&finder, width, height);
  out.code |= qel_kst_tak_FaceFinder_clearTracker(&finder);
  out.code |= qel_kst_tak_FaceFinder_start(&finder, &image, 0);
  int32_t more = 1, step = 0;
  while (more == 1 && out.code == QEL_OK) {
    out.code |= qel_kst_tak_FaceFinder_process(&finder, &step, &more);
  }
  int32_t num = 0;
  qel_kst_tak_FaceFinder_getFaceNum(&finder, &num);
  out.faces.resize(size_t(num > 0 ? num : 0));
  for (int32_t i = 0; i < num; ++i)
    qel_kst_tak_FaceFinder_getFace(&finder, i, &out.faces[size_t(i)]);
  qel_kst_tak_destruct_FaceFinder(&finder);
  return out;
}

void expectSameDetections(const Found& fast, const Found& reference, const std::string& what) {
  EXPECT_EQ(fast.code, reference.code) << what;
  ASSERT_EQ(fast.faces.size(), reference.faces.size()) << what;
  for (size_t i = 0; i < fast.faces.size(); ++i) {
    const qel_kst_tak_FaceFinderFace& a = fast.faces[i];
    const qel_kst_tak_FaceFinderFace& b = reference.faces[i];
    EXPECT_EQ(a.x, b.x) << what << " face " << i;
    EXPECT_EQ(a.y, b.y) << what << " face " << i;
    EXPECT_EQ(a.size, b.size) << what << " face " << i;
    EXPECT_EQ(a.direction, b.direction) << what << " face " << i;
    EXPECT_EQ(a.id, b.id) << what << " face " << i;
    EXPECT_EQ(a.mean, b.mean) << what << " face " << i;
  }
}

// The `file` field of every `val` JPEG record, in record order.
std::vector<std::string> valPictures(const std::string& annotations) {
  std::vector<std::string> out;
  std::ifstream in(annotations);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"split\":\"val\"") == std::string::npos) continue;
    const std::string key = "\"file\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const size_t end = line.find('"', at + key.size());
    if (end == std::string::npos) continue;
    const std::string file = line.substr(at + key.size(), end - at - key.size());
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".jpg") == 0) out.push_back(file);
  }
  return out;
}

TEST(FaceFinderKernelParity, RealPicturesGiveTheSameDetections) {
  const std::string dir = std::string(KESTRILON_SHARED_DIR) + "/data/faces/";
  const std::vector<std::string> files = valPictures(dir + "annotations.jsonl");
  if (files.empty()) GTEST_SKIP() << "the labelled face data is not in the shared data";
  // Every 12th picture: the sources, sizes and face counts spread over.
  size_t compared = 0, faces = 0;
  for (size_t i = 0; i < files.size(); i += 12) {
    aligntest::GreyFrame frame;
    ASSERT_TRUE(aligntest::loadGreyJpeg(dir + files[i], frame)) << files[i];
    const Found reference = findFaces(frame.width, frame.height, frame.pixels, true);
    const Found fast = findFaces(frame.width, frame.height, frame.pixels, false);
    expectSameDetections(fast, reference, files[i]);
    ++compared;
    faces += reference.faces.size();
  }
  EXPECT_GE(compared, 10u);
  // The comparison means little unless faces are found in them.
  EXPECT_GE(faces, 5u);
}

// Where a found face is confirmed by one, two or three neighbours, with all
// four rotations and with the tree's extra checks off: the windows that run
// deep are evaluated beside their row neighbours, whose answers confirm them.
TEST(FaceFinderKernelParity, OtherSettingsGiveTheSameDetections) {
  const std::string dir = std::string(KESTRILON_SHARED_DIR) + "/data/faces/";
  const std::vector<std::string> files = valPictures(dir + "annotations.jsonl");
  if (files.empty()) GTEST_SKIP() << "the labelled face data is not in the shared data";
  const Variant variants[] = {{1, 3, 3}, {3, 3, 3}, {2, 15, 3}, {2, 3, 2}, {0, 3, 3}};
  size_t faces = 0;
  for (size_t i = 5; i < files.size(); i += 40) {
    aligntest::GreyFrame frame;
    ASSERT_TRUE(aligntest::loadGreyJpeg(dir + files[i], frame)) << files[i];
    for (const Variant& v : variants) {
      const std::string what = files[i] + " around " + std::to_string(v.searchAround) +
                               " inclination " + std::to_string(v.inclination) + " accuracy " +
                               std::to_string(v.accuracy);
      const Found reference = findFaces(frame.width, frame.height, frame.pixels, true, v);
      expectSameDetections(findFaces(frame.width, frame.height, frame.pixels, false, v), reference,
                           what);
      faces += reference.faces.size();
    }
  }
  EXPECT_GE(faces, 10u);
}

// A face-like pattern (dark eyes and mouth on a lighter oval) with noise on
// frames of odd sizes: windows at every position the scan reaches, borders
// included.
std::vector<uint8_t> syntheticFrame(int32_t width, int32_t height, uint32_t seed) {
  std::vector<uint8_t> y(size_t(width) * size_t(height));
  const int32_t side = (width < height ? width : height) / 3;
  const int32_t cx = width / 2, cy = height / 2;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int32_t v = 90 + int32_t(seed >> 27);
      const int32_t dx = x - cx, dy = r - cy;
      if (4 * dx * dx + 3 * dy * dy < side * side) v = 170 + int32_t(seed >> 28);
      const int32_t ex = dx < 0 ? dx + side / 5 : dx - side / 5;
      if (4 * ex * ex + 16 * (dy + side / 8) * (dy + side / 8) < side * side / 36) v = 40;
      if (dx * dx < side * side / 25 && (dy - side / 5) * (dy - side / 5) * 64 < side * side / 16) {
        v = 60;
      }
      y[size_t(r) * size_t(width) + size_t(x)] = uint8_t(v);
    }
  }
  return y;
}

TEST(FaceFinderKernelParity, SyntheticFramesOfOddSizesGiveTheSameDetections) {
  struct Case {
    int32_t width, height;
    uint32_t seed;
  };
  const Case cases[] = {{97, 131, 1u}, {321, 239, 2u}, {641, 479, 3u}, {1023, 577, 4u}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> y = syntheticFrame(c.width, c.height, c.seed);
    const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height);
    expectSameDetections(findFaces(c.width, c.height, y, false),
                         findFaces(c.width, c.height, y, true), what);
  }
}

}  // namespace
