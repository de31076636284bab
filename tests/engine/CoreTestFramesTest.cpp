// The core tests' JPEG frames: a picture of odd height keeps its chroma rows
// (the codec's luminance plane holds one padding row more than the frame,
// and that row once landed on the first chroma row).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/ImageData.h"
#include "tests/engine/ComposeFrames.h"
#include "tests/engine/KestrilonCoreTestSupport.h"

namespace {

TEST(CoreTestFrames, OddHeightKeepsTheChromaRows) {
  const int32_t w = 64, h = 47;
  const char* format = "YUV420_SEMIPLANAR";
  std::vector<uint8_t> y(qel_IF_getImageSizeY(w, h, format), 200);
  std::vector<uint8_t> uv(qel_IF_getImageSizeUV(w, h, format), 0);
  for (size_t i = 0; i < uv.size(); i += 2) {
    uv[i] = 90;
    uv[i + 1] = 160;
  }
  const std::string path = composetest::outputPath("core_test_frames_odd.jpg");
  ASSERT_TRUE(composetest::saveYuvJpeg(path, w, h, y.data(), uv.data()));
  std::unique_ptr<kestrilon_core_test::Frame> frame;
  const bool decoded = kestrilon_core_test::decodeJpeg(path, &frame);
  std::remove(path.c_str());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(frame->width, w);
  ASSERT_EQ(frame->height, h);
  const uint8_t* luma = frame->pixels.data();
  const uint8_t* chroma = luma + size_t(w) * h;
  for (int32_t row = 0; row < (h + 1) / 2; ++row) {
    for (int32_t x = 0; x < w; x += 2) {
      const size_t at = size_t(row) * w + x;
      ASSERT_NEAR(chroma[at], 90, 3) << "row " << row << " x " << x;
      ASSERT_NEAR(chroma[at + 1], 160, 3) << "row " << row << " x " << x;
    }
  }
  for (int32_t i = 0; i < w * h; ++i) ASSERT_NEAR(luma[i], 200, 3) << i;
}

}  // namespace
