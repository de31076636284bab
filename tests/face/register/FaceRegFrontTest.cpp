// The registration front: dispatch by type and the result codes of every
// operation on constructed, failed and destroyed fronts; construction on a
// heap one byte too small; the heap high-water of one face against
// getBufferSize; the generic aligned-coordinates mapping against the FPF
// variant's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegFPF.h"
#include "face/register/FaceRegPG.h"
#include "face/register/FaceRegSG.h"
#include "runtime/HeapCore.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using facereg::AlignedFace;
using facereg::Frame;
using facereg::TestHeap;

int64_t blockBytes(int64_t payload) {
  return qel::kHeapHeaderSize +
         (payload + qel::kHeapGranule - 1) / qel::kHeapGranule * qel::kHeapGranule;
}

// A frame with some texture, so that the search moves points.
Frame texturedFrame() {
  Frame f(240, 200);
  for (int32_t y = 0; y < f.height; ++y)
    for (int32_t x = 0; x < f.width; ++x) f.at(x, y) = uint8_t((x * 7 + y * 3 + (x * y) / 5) & 255);
  return f;
}

// Every operation of a front that holds nothing answers 0x80000002 and
// writes nothing.
void expectEmpty(qel_kst_tak_FaceReg* front, const char* what) {
  Frame frame(64, 64);
  const RectInt32 box{16, 16, 48, 48};
  qel_kst_tak_FaceRegCoords coords;
  std::memset(&coords, 0x3C, sizeof coords);
  qel_kst_tak_Mvec6F32 mvec{1, 2, 3, 4, 5, 6};
  AlignedFace face(60, 0x11);
  EXPECT_EQ(qel_kst_tak_FaceReg_init(front), QEL_ERROR_STATE) << what;
  EXPECT_EQ(qel_kst_tak_FaceReg_process(front, &frame.image, &box, 1), QEL_ERROR_STATE) << what;
  EXPECT_EQ(qel_kst_tak_FaceReg_getMvec(front, &mvec), QEL_ERROR_STATE) << what;
  EXPECT_EQ(qel_kst_tak_FaceReg_getCoords(front, &coords), QEL_ERROR_STATE) << what;
  EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(front, &coords), QEL_ERROR_STATE) << what;
  EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(front, &frame.image, &face.image), QEL_ERROR_STATE)
      << what;
  EXPECT_EQ(mvec.a, 1);
  EXPECT_EQ(coords.points[0].x, 0x3C3C3C3C);
  EXPECT_EQ(face.pixels, std::vector<uint8_t>(3600, 0x11));
  EXPECT_EQ(qel_kst_tak_destruct_FaceReg(front), QEL_OK) << what;
}

TEST(FaceRegFront, TypesDispatchOrAreRefusedLeavingAnEmptyFrontAndAFreeHeap) {
  struct Case {
    int32_t type;
    QelResult code;
  };
  const Case cases[] = {
      {QEL_FACE_REG_TYPE_SG, QEL_OK},
      {QEL_FACE_REG_TYPE_PG, QEL_OK},
      {QEL_FACE_REG_TYPE_RESERVED, QEL_ERROR_UNSUPPORTED},
      {QEL_FACE_REG_TYPE_FPF, QEL_OK},
      {4, QEL_ERROR_PARAM},
      {7, QEL_ERROR_PARAM},
      {-1, QEL_ERROR_PARAM},
  };
  for (const Case& k : cases) {
    TestHeap heap(1 << 20);
    const uint32_t freeBefore = heap.largestBlock();
    qel_kst_tak_FaceReg front;
    std::memset(&front, 0xA5, sizeof front);
    EXPECT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), k.type), k.code) << k.type;
    if (k.code == QEL_OK) {
      EXPECT_NE(front.instanceBlock, nullptr);
      EXPECT_EQ(front.instance, front.instanceBlock);
      // Only FPF maps its landmarks itself; the front maps SG's and PG's.
      EXPECT_EQ(front.slots.getAlignedCoords != nullptr, k.type == QEL_FACE_REG_TYPE_FPF);
      EXPECT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
      EXPECT_EQ(qel_kst_tak_destruct_FaceReg(&front), QEL_OK);
    }
    EXPECT_EQ(front.instanceBlock, nullptr) << k.type;
    expectEmpty(&front, "after construction or destruction");
    EXPECT_EQ(heap.largestBlock(), freeBefore) << k.type;
  }
}

TEST(FaceRegFront, BufferSizeIsTheInstanceBlockAndTheVariantsOwnNeed) {
  EXPECT_EQ(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF),
            blockBytes(sizeof(qel_kst_tak_FaceRegFPF)) + qel_kst_tak_FaceRegFPF_getBufferSize());
  // 720 template copies of 81 bytes and one work block.
  EXPECT_EQ(qel_kst_tak_FaceRegFPF_getBufferSize(),
            720 * blockBytes(81) + blockBytes(qel::fpfWorkBytes()));
  // SG: its instance, its detector's plan and the front's aligned mapping.
  EXPECT_EQ(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_SG),
            blockBytes(sizeof(qel_kst_tak_FaceRegSG)) + qel_kst_tak_FaceRegSG_getBufferSize() +
                qel::faceRegMapAlignedBytes());
  // PG likewise: what its init keeps and one face's work.
  EXPECT_EQ(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_PG),
            blockBytes(sizeof(qel_kst_tak_FaceRegPG)) + qel_kst_tak_FaceRegPG_getBufferSize() +
                qel::faceRegMapAlignedBytes());
  for (int32_t type : {2, 4, -3}) EXPECT_EQ(qel_kst_tak_FaceReg_getBufferSize(type), 0);
}

TEST(FaceRegFront, NullArgumentsAreRefused) {
  TestHeap heap(qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF));
  qel_kst_tak_FaceReg front;
  EXPECT_EQ(qel_kst_tak_construct_FaceReg(nullptr, heap.get(), 3), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_construct_FaceReg(&front, nullptr, 3), QEL_ERROR_PARAM);
  expectEmpty(&front, "without a heap");
  EXPECT_EQ(qel_kst_tak_destruct_FaceReg(nullptr), QEL_OK);
  EXPECT_EQ(qel_kst_tak_FaceReg_init(nullptr), QEL_ERROR_PARAM);
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), 3), QEL_OK);
  Frame frame(64, 64);
  const RectInt32 box{16, 16, 48, 48};
  AlignedFace face;
  EXPECT_EQ(qel_kst_tak_FaceReg_process(nullptr, &frame.image, &box, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceReg_process(&front, nullptr, &box, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, nullptr, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceReg_getMvec(&front, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceReg_getCoords(&front, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front, nullptr, &face.image), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front, &frame.image, nullptr), QEL_ERROR_PARAM);
  qel_kst_tak_destruct_FaceReg(&front);
}

// The engine's sequence for one face inside exactly getBufferSize bytes,
// and construction one byte short of what it takes.
TEST(FaceRegFront, OneFaceFitsGetBufferSizeAndConstructionOneByteShortFails) {
  const int32_t size = qel_kst_tak_FaceReg_getBufferSize(QEL_FACE_REG_TYPE_FPF);
  ASSERT_GT(size, 0);
  uint32_t constructed = 0;
  {
    TestHeap heap(size);
    qel_kst_tak_FaceReg front;
    ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), 3), QEL_OK);
    constructed = heap.highWater();
    ASSERT_EQ(qel_kst_tak_FaceReg_init(&front), QEL_OK);
    Frame frame = texturedFrame();
    const RectInt32 box{60, 40, 160, 140};
    qel_kst_tak_FaceRegCoords coords;
    AlignedFace face;
    EXPECT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &box, 1), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front, &coords), QEL_OK);
    EXPECT_EQ(qel_kst_tak_FaceReg_getAlignedFace(&front, &frame.image, &face.image), QEL_OK);
    std::printf(
        "FPF front: getBufferSize %d, high-water after construction %u, after one face "
        "%u (sizeof instance %zu)\n",
        size, constructed, heap.highWater(), sizeof(qel_kst_tak_FaceRegFPF));
    EXPECT_LE(heap.highWater(), uint32_t(size));
    EXPECT_EQ(heap.highWater(), uint32_t(size));  // nothing is counted that is not allocated
    qel_kst_tak_destruct_FaceReg(&front);
  }
  {
    TestHeap heap(constructed - 1);
    const uint32_t freeBefore = heap.largestBlock();
    qel_kst_tak_FaceReg front;
    EXPECT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), 3), QEL_ERROR_MALLOC);
    expectEmpty(&front, "after a failed construction");
    EXPECT_EQ(heap.largestBlock(), freeBefore);
  }
  {
    // Room for the instance record alone: the template copies fail.
    TestHeap heap(uint32_t(blockBytes(sizeof(qel_kst_tak_FaceRegFPF))) + 300);
    qel_kst_tak_FaceReg front;
    EXPECT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), 3), QEL_ERROR_MALLOC);
    expectEmpty(&front, "after failed template copies");
  }
}

TEST(FaceRegFront, GenericMappingAgreesWithTheVariantsOwnAlignedCoordinates) {
  TestHeap heap(qel_kst_tak_FaceReg_getBufferSize(3) + uint32_t(qel::faceRegMapAlignedBytes()));
  qel_kst_tak_FaceReg front;
  ASSERT_EQ(qel_kst_tak_construct_FaceReg(&front, heap.get(), 3), QEL_OK);
  Frame frame = texturedFrame();
  const RectInt32 boxes[] = {{60, 40, 160, 140}, {20, 30, 90, 100}, {100, 60, 220, 180}};
  int direction = 1;
  for (const RectInt32& box : boxes) {
    ASSERT_EQ(qel_kst_tak_FaceReg_process(&front, &frame.image, &box, direction), QEL_OK);
    qel_kst_tak_FaceRegCoords own, generic;
    ASSERT_EQ(qel_kst_tak_FaceReg_getAlignedCoords(&front, &own), QEL_OK);
    ASSERT_EQ(qel::faceRegMapAlignedCoords(&front, &generic), QEL_OK);
    for (int i = 0; i < QEL_FACE_REG_POINT_NUM; ++i) {
      // The generic path starts from the frame landmarks, which keep the
      // shape to 1/128 of the normalised frame (the finest search patch's
      // pixel), just under one aligned pixel, and are then rounded down to
      // whole frame pixels.
      EXPECT_NEAR(generic.points[i].x, own.points[i].x, 2) << "point " << i;
      EXPECT_NEAR(generic.points[i].y, own.points[i].y, 2) << "point " << i;
      // The textured frame is no face: the search may carry the outermost
      // contour points a little beyond the aligned square (the mean shape
      // puts them 3.4 aligned pixels inside it), but not far.
      EXPECT_GE(own.points[i].x, -6) << "point " << i;
      EXPECT_LE(own.points[i].x, 66) << "point " << i;
    }
    direction *= 2;
  }
  // The generic mapping's buffer: an exhausted heap answers 0x80000004.
  std::vector<void*> taken;
  while (void* p = qel_kst_tak_Heap_malloc(heap.get(), 64)) taken.push_back(p);
  qel_kst_tak_FaceRegCoords untouched;
  std::memset(&untouched, 0x77, sizeof untouched);
  EXPECT_EQ(qel::faceRegMapAlignedCoords(&front, &untouched), QEL_ERROR_MALLOC);
  EXPECT_EQ(untouched.points[5].y, 0x77777777);
  for (void* p : taken) qel_kst_tak_Heap_free(heap.get(), p);
  qel_kst_tak_destruct_FaceReg(&front);
}

}  // namespace
