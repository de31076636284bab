// Helpers of the registration tests: an engine heap on a vector, frames over
// test-owned pixels, the face data's annotations, and the 40 landmarks of a
// labelled face from its two teachers' 68 points.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "face/register/FaceReg.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "runtime/HeapCore.h"
#include "support/TestHeap.h"
#include "tools/common/JsonText.h"
#include "tools/fpf/FpfLandmarkMap.h"

namespace facereg {

// An engine heap over its own buffer, starting aligned: the registration
// tests size heaps from the buffer sizes to the byte.
class TestHeap : public kstest::TestHeap {
 public:
  explicit TestHeap(uint32_t bytes) : kstest::TestHeap(bytes, kstest::HeapStart::Aligned) {}
  // The largest block the heap can give now (the free space, when free
  // blocks have merged).
  uint32_t largestBlock() { return largestFree(); }
};

// A grey picture held as the engine holds frames: semi-planar YUV 4:2:0 over
// test-owned planes (the chroma plane neutral).
struct Frame {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> luma, chroma;
  qel_kst_tak_Image image{};

  Frame(int32_t w, int32_t h, uint8_t value = 128)
      : width(w),
        height(h),
        luma(size_t(w) * h, value),
        chroma(size_t(w) * ((h + 1) / 2) + 2, 128) {
    wrap();
  }
  void wrap() {
    qel_kst_tak_construct_Image(&image, nullptr);
    uint8_t* planes[2] = {luma.data(), chroma.data()};
    qel_kst_tak_Image_init(&image, width, height, planes, QEL_FORMAT_YUV420_SEMIPLANAR);
  }
  uint8_t& at(int32_t x, int32_t y) { return luma[size_t(y) * width + x]; }
};

// A 60 x 60 "UINT8" aligned face over test-owned pixels.
struct AlignedFace {
  std::vector<uint8_t> pixels;
  qel_kst_tak_Image image{};
  explicit AlignedFace(int32_t side = QEL_FACE_REG_ALIGNED_SIZE, uint8_t fill = 0)
      : pixels(size_t(side) * side, fill) {
    qel_kst_tak_construct_Image(&image, nullptr);
    qel_kst_tak_Image_init(&image, side, side, pixels.data(), QEL_FORMAT_UINT8);
  }
};

// ---- Annotations ------------------------------------------------------------

// Annotation records are read with the tools' small JSON reader.
using kestrilon_tools::Json;
using kestrilon_tools::JsonReader;

inline std::string facesDir() {
  return std::string(KESTRILON_SHARED_DIR) + "/data/faces";
}

// A labelled face with both teachers' points mapped onto the 40 landmarks
// (design notes), as pixel indices (labels put a pixel's centre at +0.5).
struct LabelledFace {
  std::string file;
  double pts[QEL_FACE_REG_POINT_NUM][2];
  double iod = 0;
};

inline bool teacher68(const Json* t, double out[68][2]) {
  if (t == nullptr || t->kind != Json::Object) return false;
  const Json* p = t->get("pts68");
  if (p == nullptr || p->kind != Json::Array || p->items.size() != 68) return false;
  for (int i = 0; i < 68; ++i) {
    if (p->items[i].items.size() != 2) return false;
    out[i][0] = p->items[i].items[0].n;
    out[i][1] = p->items[i].items[1].n;
  }
  return true;
}

// Faces of one split accepted by both teachers, agreeing within maxAgree and
// near-frontal within maxYaw, on JPEG pictures; at most maxFaces.
inline std::vector<LabelledFace> labelledFaces(const std::string& split, double maxAgree,
                                               double maxYaw, size_t maxFaces) {
  std::vector<LabelledFace> out;
  std::ifstream in(facesDir() + "/annotations.jsonl");
  std::string line;
  while (out.size() < maxFaces && std::getline(in, line)) {
    Json rec;
    if (!JsonReader(line).read(&rec)) continue;
    const Json* sp = rec.get("split");
    const Json* file = rec.get("file");
    const Json* faces = rec.get("faces");
    if (sp == nullptr || sp->s != split || file == nullptr || faces == nullptr) continue;
    if (file->s.size() < 4 || file->s.compare(file->s.size() - 4, 4, ".jpg") != 0) continue;
    for (const Json& f : faces->items) {
      const Json* src = f.get("src");
      const Json* agree = f.get("agree");
      const Json* yaw = f.get("yaw_proxy");
      const Json* iod = f.get("iod");
      if (src == nullptr || src->s != "both" || agree == nullptr || agree->kind != Json::Number ||
          yaw == nullptr || yaw->kind != Json::Number || iod == nullptr) {
        continue;
      }
      if (agree->n > maxAgree || std::fabs(yaw->n) > maxYaw) continue;
      double a[68][2], b[68][2];
      if (!teacher68(f.get("faceapi"), a) || !teacher68(f.get("dlib"), b)) continue;
      LabelledFace lf;
      lf.file = file->s;
      lf.iod = iod->n;
      // The mean of both teachers' mapped points, the landmark map's sources
      // summed over both at once.
      static_assert(QEL_FACE_REG_POINT_NUM == qel::fpf::kLandmarks);
      for (int i = 0; i < QEL_FACE_REG_POINT_NUM; ++i) {
        const qel::fpf::LandmarkSource& from = qel::fpf::kFrom68[i];
        double x = 0, y = 0;
        for (int j = 0; j < from.count; ++j) {
          const int k = from.index[j];
          x += a[k][0] + b[k][0];
          y += a[k][1] + b[k][1];
        }
        lf.pts[i][0] = x / (2.0 * from.count) - 0.5;
        lf.pts[i][1] = y / (2.0 * from.count) - 0.5;
      }
      out.push_back(lf);
      if (out.size() >= maxFaces) break;
    }
  }
  return out;
}

}  // namespace facereg
