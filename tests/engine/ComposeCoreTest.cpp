// The composition on the engine core's own records: the duo burst attached
// and ended by the core, one person switched to another frame, the output
// composed inside the heap the core reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ComposeFrames.h"
#include "engine/Compose.h"
#include "engine/Kestrilon.h"
#include "engine/KestrilonCoreTestSupport.h"

namespace {

using kestrilon_core_test::Engine;
using kestrilon_core_test::Frame;

struct BurstCase {
  const char* burst;
  // Width and height must equal the decoded JPEG size or the test skips; frames is how many files
  // are read, counting from frame_00.
  int32_t width, height, frames;
  int32_t left, right, top, bottom;  // where the switched person's face centre lies
  // Index of the frame to switch to, so it must stay below frames.
  int32_t chosen;
};

class ComposeCore : public ::testing::TestWithParam<BurstCase> {};

TEST_P(ComposeCore, PersonSwitchedInsideReportedHeap) {
  const BurstCase& bc = GetParam();
  const int32_t W = bc.width, H = bc.height, N = bc.frames;
  std::vector<std::unique_ptr<Frame>> frames;
  for (int32_t f = 0; f < N; ++f) {
    composetest::YuvFrame yuv;
    char file[32];
    std::snprintf(file, sizeof file, "/frame_%02d.jpg", f);
    // A missing, undecodable or differently sized picture skips the case instead of failing it, so
    // a checkout without the bursts still passes.
    if (!composetest::loadYuvJpeg(composetest::burstDir(bc.burst) + file, yuv) || yuv.width != W ||
        yuv.height != H)
      GTEST_SKIP() << "bursts not found beside the checkout";
    frames.push_back(std::make_unique<Frame>(W, H));
    std::memcpy(frames.back()->pixels.data(), yuv.y.data(), size_t(W) * H);
    // The interleaved chroma follows the luma with no row padding: at 1280 x 720 it is 460800
    // bytes starting at offset 921600.
    std::memcpy(frames.back()->pixels.data() + size_t(W) * H, yuv.uv.data(), size_t(W) * H / 2);
  }
  Engine engine(kestrilon_core_test::param(W, H, N, 5, 4));
  ASSERT_EQ(engine.constructCode(), 0u);
  ASSERT_EQ(engine.initCode(), 0u);
  qel_kst_tak_Kestrilon* e = engine.e();
  // Attach order is file order, which the test relies on when it later uses chosen as a frame
  // index.
  for (auto& f : frames) ASSERT_FALSE(qelFailed(qel_kst_tak_Kestrilon_attach(e, &f->image)));
  ASSERT_EQ(qel_kst_tak_Kestrilon_end(e), 0u);
  ASSERT_GE(e->faceNum, 1);

  const qel_kst_tak_KestrilonTarget* target = nullptr;
  for (int32_t i = 0; i < e->faceNum; ++i) {
    const qel_kst_tak_KestrilonTarget* t = e->targets[i];
    const int32_t cx = (t->rect.left + t->rect.right) / 2, cy = (t->rect.top + t->rect.bottom) / 2;
    // The bounds are exclusive, and if several centres fall inside, the last target wins.
    if (cx > bc.left && cx < bc.right && cy > bc.top && cy < bc.bottom) target = t;
  }
  ASSERT_NE(target, nullptr);
  const int32_t chosen = bc.chosen;
  ASSERT_EQ(qel_kst_tak_Kestrilon_selectTarget(e, target->id, chosen), 0u);

  Frame out(W, H);
  ASSERT_FALSE(qelFailed(qel_kst_tak_Kestrilon_getImage(e, &out.image)));
  // Checked after getImage so that the peak includes what the composition itself allocated.
  EXPECT_LE(engine.peakBytes(), engine.bufferBytes());
  std::printf("heap: reported %lld bytes, high-water %lld after the composition\n",
              static_cast<long long>(engine.bufferBytes()),
              static_cast<long long>(engine.peakBytes()));

  const uint8_t* base = e->frames[e->baseImageIndex]->plane0;
  const uint8_t* pick = e->frames[chosen]->plane0;
  const RectInt32 r = target->rect;
  const int32_t tw = (r.right - r.left) & ~1, th = (r.bottom - r.top) & ~1;
  // The blend margin is a tenth of the box's width plus height, capped by half the space left in
  // the frame. A 154 x 154 box in 1280 x 720 gives min(563, 30, 283) = 30.
  const int32_t m = std::min({std::abs(W - tw) >> 1, (tw + th) / 10, std::abs(H - th) >> 1});
  int64_t changedOutside = 0, changedInside = 0;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      // The left and top sides allow one pixel more than the right and bottom: with left 835, tw
      // 154 and m 30, columns 804 to 1018 count as inside.
      const bool inBox =
          x >= r.left - m - 1 && x < r.left + tw + m && y >= r.top - m - 1 && y < r.top + th + m;
      const bool changed = out.pixels[size_t(y) * W + x] != base[size_t(y) * W + x];
      (inBox ? changedInside : changedOutside) += changed;
    }
  EXPECT_EQ(changedOutside, 0);
  // An output left equal to the base would pass the outside check, so over an eighth of the box
  // area must differ.
  EXPECT_GT(changedInside, int64_t(tw) * th / 8);

  // The face core is frame 5's face, best integer alignment through its model.
  const qel_kst_tak_Mvec6F32& mv = e->frameInfos[chosen]->mvec;
  // The middle half of the box, away from the blended border: a side of 154 starts 38 pixels in
  // and spans 77.
  const int32_t c0x = r.left + tw / 4, c0y = r.top + th / 4, cw = tw / 2, ch = th / 2;
  composetest::expectCoreFromChosen(
      chosen,
      composetest::faceCoreErrors(out.pixels.data(), W, pick, base, W, H, mv, c0x, c0y, cw, ch));
}

// The duo's right-hand person (face box about x 835..990 in frame 0) from
// frame 5, and the one person of a 360 x 288 burst from frame 6.
INSTANTIATE_TEST_SUITE_P(
    Bursts, ComposeCore,
    ::testing::Values(BurstCase{"composite_duo_1280x720", 1280, 720, 7, 835, 990, 473, 628, 5},
                      BurstCase{"franck_smile_blink_f00146", 360, 288, 8, 0, 360, 0, 288, 6}));

}  // namespace
