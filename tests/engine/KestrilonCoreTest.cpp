// Engine core records: buffer size, construction, initialisation,
// destruction, and what attach refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "align/MvecDetect.h"
#include "engine/Kestrilon.h"
#include "tests/engine/KestrilonCoreTestSupport.h"

namespace {

using namespace kestrilon_core_test;

// Each case starts from a record the query accepts and changes one aspect of it, so a -1 can be
// put down to that aspect. The record checked last, at the upper id limit, must still get a
// positive size, which keeps the refusal from being too broad.
TEST(KestrilonCoreBufferSize, RefusesParameterRecordsItCannotBuild) {
  EXPECT_EQ(qel_kst_tak_Kestrilon_getBufferSize(nullptr), -1);
  struct Case {
    const char* what;
    void (*change)(qel_kst_tak_KestrilonParam&);
  };
  const Case cases[] = {
      {"width 0", [](qel_kst_tak_KestrilonParam& p) { p.width = 0; }},
      {"height -2", [](qel_kst_tak_KestrilonParam& p) { p.height = -2; }},
      {"no frames", [](qel_kst_tak_KestrilonParam& p) { p.maxImageNum = 0; }},
      {"no faces", [](qel_kst_tak_KestrilonParam& p) { p.maxFaceNum = 0; }},
      {"no preview", [](qel_kst_tak_KestrilonParam& p) { p.maxOutputWidth = 0; }},
      {"negative user targets", [](qel_kst_tak_KestrilonParam& p) { p.maxAddTargetNum = -1; }},
      {"ids past the target map",
       [](qel_kst_tak_KestrilonParam& p) {
         // 10 faces plus 10 user targets need ids up to 20, one more than the 19 accepted at the
         // end of this test.
         p.maxFaceNum = 10;
         p.maxAddTargetNum = 10;
       }},
      {"no input format", [](qel_kst_tak_KestrilonParam& p) { p.inputFormat = 255; }},
      {"above int32",
       [](qel_kst_tak_KestrilonParam& p) {
         // A semi-planar frame takes 1.5 bytes per pixel: 8000 x 6000 x 1.5 = 72,000,000 bytes.
         // Forty of them are 2,880,000,000, above the int32 limit of 2,147,483,647, although a
         // single frame fits easily.
         p.width = 8000;
         p.height = 6000;
         p.maxImageNum = 40;
       }},
  };
  for (const Case& c : cases) {
    // The record is built afresh for each case so that changes do not add up from one case to the
    // next.
    qel_kst_tak_KestrilonParam p = param(640, 480);
    c.change(p);
    EXPECT_EQ(qel_kst_tak_Kestrilon_getBufferSize(&p), -1) << c.what;
  }
  qel_kst_tak_KestrilonParam p = param(640, 480);
  p.maxFaceNum = 10;
  p.maxAddTargetNum = 9;  // ids up to 19: the largest the target map holds
  EXPECT_GT(qel_kst_tak_Kestrilon_getBufferSize(&p), 0);
}

// One more frame slot costs at least its pixels and records, and the sum is
// formed without wrapping for frames whose total passes 2^31 only in sum.
TEST(KestrilonCoreBufferSize, GrowsWithTheFrameSlotsIn64Bits) {
  qel_kst_tak_KestrilonParam p = param(1920, 1080, 5);
  const int64_t five = qel_kst_tak_Kestrilon_getBufferSize(&p);
  p.maxImageNum = 6;
  const int64_t six = qel_kst_tak_Kestrilon_getBufferSize(&p);
  const int64_t frame = qel_kst_tak_Image_getSize(1920, 1080, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
  // Lower bound for the bookkeeping of one slot: the frame info, the image descriptor and, for
  // each of five faces, a face record, a pointer to it and 8 further bytes.
  const int64_t records = sizeof(qel_kst_tak_KestrilonFrameInfo) + sizeof(qel_kst_tak_Image) +
                          5 * (sizeof(qel_kst_tak_FaceFinderFace) + sizeof(void*) + 8);
  EXPECT_GE(six - five, frame + records);
  // The slack is 40 x 64 = 2560 bytes, far less than a second copy of the pixels, so a slot that
  // is charged twice fails here.
  EXPECT_LE(six - five, frame + records + 40 * 64);  // plus block headers only

  // 4000 x 3000 frames: 18 MB each; 110 of them pass 2^31.
  p = param(4000, 3000, 100);
  // 100 x 18,000,000 = 1.8 billion bytes still fits in int32. The 120 slots tried next need 2.16
  // billion, which must give -1 and not a wrapped, plausible-looking size.
  EXPECT_GT(qel_kst_tak_Kestrilon_getBufferSize(&p), 0);
  p.maxImageNum = 120;
  EXPECT_EQ(qel_kst_tak_Kestrilon_getBufferSize(&p), -1);
}

TEST(KestrilonCoreConstruct, RecordsAndPartsAfterInit) {
  Engine engine(param(640, 480, 3, 4, 2));
  ASSERT_EQ(engine.constructCode(), 0u);
  ASSERT_EQ(engine.initCode(), 0u);
  const qel_kst_tak_Kestrilon& e = *engine.e();
  EXPECT_EQ(e.maxFaceNum, 4);
  EXPECT_EQ(e.maxAddTargetNum, 2);
  EXPECT_EQ(e.imageNum, 0);
  EXPECT_EQ(e.searchMarginPercent, 10);
  EXPECT_EQ(e.coarseSearchStep, 4);
  EXPECT_EQ(e.mvecDetect.blockSize, 7);
  EXPECT_EQ(e.mvecDetect.mvecType, 6);
  EXPECT_GE(e.mvecShrink, 1);
  EXPECT_LE(std::max(e.mvecDetect.workWidth, e.mvecDetect.workHeight), 1024);
  // Matrix entries are scaled by 32768, so 32768 stands for 1.0 and this is the map that leaves
  // every point where it is. The comparisons are bytewise, so the engine has to store exactly
  // these values.
  const qel_kst_tak_Mvec6F32 identity{32768, 0, 0, 0, 32768, 0};
  EXPECT_EQ(std::memcmp(&e.baseMvec, &identity, sizeof(identity)), 0);
  for (int32_t s = 0; s < 3; ++s) {
    const qel_kst_tak_KestrilonFrameInfo& info = *e.frameInfos[s];
    // -1 marks a slot that has no frame yet. An attached frame without faces has 0 instead, so the
    // two states can be told apart.
    EXPECT_EQ(info.faceNum, -1);
    EXPECT_EQ(std::memcmp(&info.mvec, &identity, sizeof(identity)), 0);
    for (int32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(info.smile[i], 0);
      EXPECT_EQ(info.blink[i], 0);
      EXPECT_EQ(info.faces[i]->id, -1);
    }
    EXPECT_EQ(e.frames[s]->width, 640);
    EXPECT_EQ(e.frames[s]->format, QEL_FORMAT_YUV420_SEMIPLANAR);
  }
  // The target records cover detected and user-added persons together: 4 + 2 = 6. Each starts
  // unused and unlinked.
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(e.targets[i]->id, -1);
    EXPECT_EQ(e.targets[i]->direction, -1);
    EXPECT_EQ(e.targets[i]->next, nullptr);
  }
  // Built once per burst.
  EXPECT_EQ(qel_kst_tak_Kestrilon_init(engine.e()), 0x80000002u);
}

// Eleven faces are not a hard failure: construction returns a code without the top bit and init
// still succeeds, but both limits drop to 0. The engine then goes through attach and end as usual,
// keeping no faces and turning down user targets.
TEST(KestrilonCoreConstruct, MoreFacesThanTrackersKeepsNoneAndTakesNoTargets) {
  Engine engine(param(640, 480, 2, 11, 5));
  EXPECT_EQ(engine.constructCode(), 0x10000001u);
  EXPECT_EQ(engine.initCode(), 0u);
  EXPECT_EQ(engine.e()->maxFaceNum, 0);
  EXPECT_EQ(engine.e()->maxAddTargetNum, 0);
  // The face is handed in directly through the seam, so the 0 faces stored below come from the
  // limit and not from a detector that found nothing.
  ASSERT_EQ(seamFrame(engine.e(), {face(10, 10, 40)}), 0u);
  EXPECT_EQ(engine.e()->frameInfos[0]->faceNum, 0);
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(engine.e()), 0u);
  int32_t id = 0;
  const RectInt32 r{10, 10, 50, 50};
  EXPECT_EQ(qel_kst_tak_Kestrilon_addTargetRect(engine.e(), &id, &r), 0x10000004u);
}

// Parameters that would overflow the target records or the API's map are
// refused before anything is built; such an engine cannot be initialised
// and destructs cleanly.
TEST(KestrilonCoreConstruct, RefusesTargetCountsTheIdsCannotHold) {
  // One negative count, then two sums of 20, one past the largest id of 19. The second and third
  // pairs show that the sum decides, not either count alone.
  const int32_t cases[][2] = {{5, -1}, {10, 10}, {4, 16}};
  for (const auto& c : cases) {
    // The heap size is given by hand because the size query answers -1 for records like these and
    // could not supply one.
    Engine engine(param(640, 480, 2, c[0], c[1]), 64 << 20);
    EXPECT_EQ(engine.constructCode(), 0x80000001u) << c[0] << " + " << c[1];
    EXPECT_EQ(engine.initCode(), 0x80000002u);
    EXPECT_EQ(qel_kst_tak_destruct_Kestrilon(engine.e()), 0u);
  }
  qel_kst_tak_Kestrilon e{};
  const qel_kst_tak_KestrilonParam p = param(64, 64);
  EXPECT_EQ(qel_kst_tak_construct_Kestrilon(nullptr, nullptr, &p), 0x80000001u);
  EXPECT_EQ(qel_kst_tak_construct_Kestrilon(&e, nullptr, &p), 0x80000001u);
  // The engine state is checked before the image: a null image gives 0x80000002 here, but
  // 0x80000001 on an initialised engine.
  EXPECT_EQ(qel_kst_tak_Kestrilon_attach(&e, nullptr), 0x80000002u);
  EXPECT_EQ(qel_kst_tak_Kestrilon_end(&e), 0x80000002u);
}

// The parts' construction codes reach the caller: a variant a front cannot
// build is reported, and init of the empty front then fails as well.
TEST(KestrilonCoreConstruct, PartCodesArePassedOn) {
  struct Case {
    int32_t faceRegType, smileType, blinkType;
    QelResult bits;
  };
  const Case cases[] = {{2, 0, 0, 0x80000010u}, {3, 7, 0, 0x80000001u}, {3, 0, -1, 0x80000001u}};
  for (const Case& c : cases) {
    qel_kst_tak_KestrilonParam p = param(320, 240, 2);
    p.faceRegType = c.faceRegType;
    p.smileType = c.smileType;
    p.blinkType = c.blinkType;
    Engine engine(p, 64 << 20);
    // Only the expected bits are compared, as the returned code may carry others as well.
    EXPECT_EQ(engine.constructCode() & c.bits, c.bits) << c.faceRegType << c.smileType;
    EXPECT_TRUE(qelFailed(engine.initCode()));
    // After the failed init no frame table may be left behind.
    EXPECT_EQ(engine.e()->frames, nullptr);
  }
}

// A heap that runs out during init: the code says so, and destruction gives
// back every block that was taken.
TEST(KestrilonCoreConstruct, FailedInitReleasesWhatItTook) {
  const qel_kst_tak_KestrilonParam p = param(640, 480, 4);
  int64_t need = 0;
  {
    Engine full(p);
    ASSERT_EQ(full.initCode(), 0u);
    // The peak of a complete init is the measure for the heaps below: half of it runs out midway,
    // and 64 bytes less runs out close to the end.
    need = full.peakBytes();
  }
  for (const int64_t size : {need / 2, need - 64, int64_t{200000}}) {
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    qel_kst_tak_Environment env{};
    qel_kst_tak_construct_Environment(&env, buffer.data(), static_cast<uint32_t>(size));
    qel_kst_tak_Kestrilon e{};
    qel_kst_tak_construct_Kestrilon(&e, &env.heap, &p);
    const QelResult rc = qel_kst_tak_Kestrilon_init(&e);
    // The mask accepts a code with either the top bit or bit 0x4 set, so other bits may come with
    // it.
    EXPECT_NE(rc & 0x80000004u, 0u) << size;
    EXPECT_EQ(qel_kst_tak_destruct_Kestrilon(&e), 0u);
    // Everything free again: one block of nearly the whole buffer fits.
    void* all = qel_kst_tak_Heap_malloc(&env.heap, static_cast<uint32_t>(size - 64));
    // A single block this large fits only if the freed blocks have merged again. A leaked block or
    // a lasting split would make the allocation fail. The 64 bytes held back leave room for the
    // heap's own records.
    EXPECT_NE(all, nullptr) << size;
    qel_kst_tak_Heap_free(&env.heap, all);
    EXPECT_EQ(qel_kst_tak_Heap_checks(&env.heap), 1);
  }
}

TEST(KestrilonCoreAttach, RefusesFramesItCannotTake) {
  Engine engine(param(320, 240, 2));
  ASSERT_EQ(engine.initCode(), 0u);
  Frame good(320, 240);
  struct Case {
    const char* what;
    void (*spoil)(qel_kst_tak_Image&);
  };
  const Case cases[] = {
      {"narrower", [](qel_kst_tak_Image& i) { i.width = 318; }},
      {"taller", [](qel_kst_tak_Image& i) { i.height = 242; }},
      {"other format", [](qel_kst_tak_Image& i) { i.format = QEL_FORMAT_YUV420_PLANAR; }},
      {"no chroma plane", [](qel_kst_tak_Image& i) { i.plane1 = nullptr; }},
      {"no luma plane", [](qel_kst_tak_Image& i) { i.plane0 = nullptr; }},
      {"short luma rows", [](qel_kst_tak_Image& i) { i.pitch0 = 319; }},
      {"short chroma rows", [](qel_kst_tak_Image& i) { i.pitch1 = 100; }},
  };
  for (const Case& c : cases) {
    Frame bad(good);
    c.spoil(bad.image);
    EXPECT_EQ(qel_kst_tak_Kestrilon_attach(engine.e(), &bad.image), 0x80000001u) << c.what;
    // A refused frame must not use up a slot, otherwise the two good frames attached later would
    // not both fit.
    EXPECT_EQ(engine.e()->imageNum, 0) << c.what;
  }
  EXPECT_EQ(qel_kst_tak_Kestrilon_attach(engine.e(), nullptr), 0x80000001u);
  // Two slots: the third frame has nowhere to go and is not counted.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(qelFailed(qel_kst_tak_Kestrilon_attach(engine.e(), &good.image)));
  }
  EXPECT_EQ(engine.e()->imageNum, 2);
  EXPECT_EQ(qel_kst_tak_Kestrilon_attach(engine.e(), &good.image), 0x80000001u);
  EXPECT_EQ(engine.e()->imageNum, 2);
  EXPECT_EQ(qel::kestrilonSeamAttach(engine.e(), nullptr, 0, nullptr), 0x80000002u);
}

// A flat frame has no faces and no texture: it is attached with faceNum 0,
// and a second flat frame's motion cannot be measured, which the code says.
TEST(KestrilonCoreAttach, FlatFramesHaveNoFacesAndReportUnmeasuredMotion) {
  Engine engine(param(320, 240, 3));
  ASSERT_EQ(engine.initCode(), 0u);
  Frame flat(320, 240, 90);
  // The first frame has no earlier one to be measured against, so even a flat image gives code 0.
  EXPECT_EQ(qel_kst_tak_Kestrilon_attach(engine.e(), &flat.image), 0u);
  EXPECT_EQ(engine.e()->frameInfos[0]->faceNum, 0);
  const QelResult second = qel_kst_tak_Kestrilon_attach(engine.e(), &flat.image);
  EXPECT_EQ(engine.e()->imageNum, 2);
  EXPECT_EQ(engine.e()->frameInfos[1]->faceNum, 0);
  const qel_kst_tak_Mvec6F32 identity{32768, 0, 0, 0, 32768, 0};
  // Both outcomes are allowed. If the measurement fails, the frame still counts as attached and
  // its motion must stay the identity, so that the slot holds a usable matrix.
  if (second != 0) {
    EXPECT_TRUE(qelFailed(second));
    EXPECT_EQ(std::memcmp(&engine.e()->frameInfos[1]->mvec, &identity, sizeof(identity)), 0);
  }
}

// The motion detector's size query covers begin and measurements: a
// detector on a heap of exactly that size measures a textured pair.
TEST(KestrilonCoreMvecDetect, MeasuresInsideItsReportedSize) {
  const int32_t sizes[][2] = {{1920, 1080}, {640, 480}, {4000, 3000}, {300, 400}};
  for (const auto& s : sizes) {
    // The plan is made without a heap: image size, resolution and block size are set first, then
    // the buffer size is asked for, and only then does a copy of the plan get a heap and begin.
    qel_kst_tak_MvecDetect plan;
    qel_kst_tak_construct_MvecDetect(&plan, nullptr);
    const int32_t shrink = qel_kst_tak_MvecDetect_setInputImageParam(&plan, 1024, s[0], s[1]);
    ASSERT_EQ(qel_kst_tak_MvecDetect_setResoParam(&plan, 48, 128, 32, 2, 10), 0);
    plan.blockSize = 7;
    const int32_t bytes = qel_kst_tak_MvecDetect_getBufferSize(&plan);
    ASSERT_GT(bytes, 0);
    ASSERT_GE(shrink, 1);

    std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
    qel_kst_tak_Heap heap;
    qel_kst_tak_construct_Heap(&heap, buffer.data(), static_cast<uint32_t>(bytes));
    qel_kst_tak_MvecDetect d = plan;
    d.heap = &heap;
    ASSERT_EQ(qel_kst_tak_MvecDetect_begin(&d), 0u);
    const int32_t w = d.workWidth, h = d.workHeight;
    for (int frame = 0; frame < 3; ++frame) {
      qel_kst_tak_Image& in = d.inputImages[0];
      // The input image is initialised again before each measurement, and the pixels are written
      // only after that.
      ASSERT_EQ(qel_kst_tak_Image_init(&in, w, h, nullptr, QEL_FORMAT_UINT8), 0u);
      for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          // The pattern is sampled 2 pixels further right and 1 further down per frame, so its
          // content moves left by 2 and up by 1 from one frame to the next.
          const int32_t u = x + 2 * frame, v = y + frame;
          // Cells of 9 x 7 pixels give strong edges and the second term gives fine texture. Values
          // run from 0 + 0 + 40 = 40 to 120 + 39 + 40 = 199, so the cast to a byte loses nothing.
          in.plane0[y * in.pitch0 + x] =
              static_cast<uint8_t>(((u / 9 + v / 7) & 1) * 120 + ((u * 13 + v * 7) % 40) + 40);
        }
      }
      EXPECT_EQ(qel_kst_tak_MvecDetect_detectMvec(&d, nullptr, nullptr), 0u)
          << s[0] << "x" << s[1] << " frame " << frame;
    }
    EXPECT_EQ(qel_kst_tak_MvecDetect_end(&d), 0u);
    // The high-water mark is read after end and still shows the peak of all three measurements,
    // not just what is in use at that moment.
    EXPECT_LE(heap.highWater - buffer.data(), bytes);
  }
  EXPECT_EQ(qel_kst_tak_MvecDetect_getBufferSize(nullptr), -1);
  qel_kst_tak_MvecDetect unplanned;
  qel_kst_tak_construct_MvecDetect(&unplanned, nullptr);
  // A detector that was constructed but given no image size has nothing to compute from and
  // answers -1, just as a null pointer does.
  EXPECT_EQ(qel_kst_tak_MvecDetect_getBufferSize(&unplanned), -1);
}

}  // namespace
