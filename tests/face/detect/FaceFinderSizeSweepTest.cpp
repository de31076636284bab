// The finder's reported buffer size over frame shapes from the smallest to
// the widest and shortest, each with the settings that need the most: an
// explicit smallest window (19 and 20 pixels), the finest accuracy, every
// rotation, the colour gate and all trackers.  Each run happens in a heap of
// exactly the reported size, and the heap is whole again after destruct.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "tests/face/detect/FaceFinderTestSupport.h"

namespace {

using facetest::TestCascadeSet;
using facetest::TestHeap;
using facetest::TestImage;

struct Shape {
  int32_t w, h;
};

struct Setting {
  int32_t minSize;  // 0: the finder's default
  int32_t accuracy;
  int32_t inclination;
  int32_t colour;
};

TEST(FinderSizeSweep, EveryShapeRunsInsideItsReportedSize) {
  const Shape shapes[] = {{20, 20},   {24, 19},   {19, 400},  {64, 2000}, {2000, 64},
                          {8000, 64}, {4000, 20}, {20, 4000}, {333, 97},  {1281, 721}};
  const Setting settings[] = {{19, 5, 3, 1}, {20, 5, 3, 0}, {19, 3, 0, 1}, {0, 0, 3, 1}};
  for (const Shape& f : shapes) {
    const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(f.w, f.h);
    ASSERT_GT(bytes, 0) << f.w << " x " << f.h;
    TestImage img(f.w, f.h);
    img.noise(0, 0, f.w, f.h, uint32_t(f.w * 31 + f.h));
    for (int32_t row = 0; row < f.h; row += 2) {
      for (int32_t x = 0; x < f.w; x += 2) img.setChroma(x, row, 110, 150);  // skin-like
    }
    for (const Setting& s : settings) {
      TestHeap heap{uint32_t(bytes)};
      TestCascadeSet probe(TestCascadeSet::kFullExtent);
      qel_kst_tak_FaceFinder finder;
      ASSERT_EQ(qel_kst_tak_construct_FaceFinder(&finder, heap.heap()), QEL_OK);
      finder.cascadeSetPtr = probe.set();
      if (s.minSize != 0) qel_kst_tak_FaceFinder_setMinDetectSize(&finder, s.minSize);
      qel_kst_tak_FaceFinder_setAccuracy(&finder, s.accuracy);
      qel_kst_tak_FaceFinder_setInclinationType(&finder, s.inclination);
      qel_kst_tak_FaceFinder_setUseColorMode(&finder, s.colour);
      qel_kst_tak_FaceFinder_setMaxTrackNum(&finder, QEL_FACE_FINDER_BUFFER_TRACKERS);
      const char* where = "";
      QelResult code = qel_kst_tak_FaceFinder_init(&finder, f.w, f.h);
      if (code == QEL_OK) {
        // Two frames: detection, then following with the trackers kept.
        code = qel_kst_tak_FaceFinder_detect(&finder, img.image());
        where = "first frame";
        if (code == QEL_OK) {
          code = qel_kst_tak_FaceFinder_detect(&finder, img.image());
          where = "second frame";
        }
      } else {
        where = "init";
      }
      EXPECT_EQ(code, QEL_OK) << f.w << " x " << f.h << " min " << s.minSize << " accuracy "
                              << s.accuracy << ": " << where << ", buffer " << bytes << ", used "
                              << heap.maxUsed();
      EXPECT_EQ(qel_kst_tak_destruct_FaceFinder(&finder), QEL_OK);
      EXPECT_TRUE(heap.allFree()) << f.w << " x " << f.h;
    }
  }
}

}  // namespace
