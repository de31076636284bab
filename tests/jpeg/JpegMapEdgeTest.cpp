// Decoding through the map draws what the sequential decode draws also at
// the edges of a small target rectangle that is scaled up: the scalers read
// a sample past the last one the drawing maps to (a bilinear neighbour),
// which the sequential road holds from its whole MCU rows and the map road
// must decode too.
#include <gtest/gtest.h>

#include <vector>

#include "jpeg/Pellucor.h"
#include "tests/jpeg/PellucorTestSupport.h"

namespace {

using pellucor_test::Api;
using pellucor_test::CallerImage;
using pellucor_test::processAll;

struct Encoded {
  std::vector<uint8_t> jpeg, map;
};

Encoded encodeWithMap(int32_t w, int32_t h, int32_t mcu) {
  CallerImage img(w, h, QEL_FORMAT_RGB888);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    img.pixels[i] = static_cast<uint8_t>((i * 37) ^ (i >> 4));
  }
  Api api(4 << 20);
  Encoded e;
  e.jpeg.resize(1 << 20);
  e.map.resize(1 << 16);
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_ENCODE_WITH_MAP);
  quelta_Pellucor_setInputImage(api.h(), &img.data);
  quelta_Pellucor_setOutputData(api.h(), e.jpeg.data(), static_cast<int32_t>(e.jpeg.size()));
  quelta_Pellucor_setOutputMapData(api.h(), e.map.data(), static_cast<int32_t>(e.map.size()));
  const PellucorEncodeParam p{mcu, mcu, 3, 179, 0};
  quelta_Pellucor_setEncodeParam(api.h(), &p);
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  EXPECT_EQ(processAll(api.h()), QEL_OK);
  int32_t n = 0, m = 0;
  quelta_Pellucor_getOutputSize(api.h(), &n);
  quelta_Pellucor_getOutputMapSize(api.h(), &m);
  e.jpeg.resize(static_cast<size_t>(n));
  e.map.resize(static_cast<size_t>(m));
  return e;
}

std::vector<uint8_t> decode(const Encoded& e, bool withMap, const char* format, int32_t side,
                            const PellucorDecodeParam& p, const RectInt32& rect) {
  Api api(4 << 20);
  CallerImage out(side, side, qel_IF_getImageFormat(format));
  quelta_Pellucor_setFunction(
      api.h(), withMap ? PELLUCOR_FUNCTION_DECODE_WITH_MAP : PELLUCOR_FUNCTION_DECODE);
  quelta_Pellucor_setImageFormat(api.h(), format);
  quelta_Pellucor_setInputData(api.h(), e.jpeg.data(), static_cast<int32_t>(e.jpeg.size()));
  if (withMap) {
    quelta_Pellucor_setInputMapData(api.h(), e.map.data(), static_cast<int32_t>(e.map.size()));
  }
  quelta_Pellucor_setOutputImage(api.h(), &out.data);
  quelta_Pellucor_setDecodeParam(api.h(), &p);
  quelta_Pellucor_setTargetRect(api.h(), &rect);
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  EXPECT_EQ(processAll(api.h()), QEL_OK);
  quelta_Pellucor_stop(api.h());
  return out.pixels;
}

TEST(JpegMapEdges, SmallRectanglesScaledUpDrawThePlainDecode) {
  struct Picture {
    int32_t w, h, mcu;
    RectInt32 rect;
  } pictures[] = {
      {64, 48, 8, {45, 13, 50, 28}},   // inside, right of an MCU edge
      {40, 77, 8, {24, 71, 25, 72}},   // one pixel at the bottom
      {56, 79, 16, {47, 65, 48, 66}},  // one pixel, 4:2:0 MCUs
      {97, 61, 16, {80, 0, 97, 9}},    // at the right edge
  };
  for (const Picture& pic : pictures) {
    const Encoded e = encodeWithMap(pic.w, pic.h, pic.mcu);
    for (const char* format :
         {"RGB888", "GBRA8888", "YUV422_PLANAR", "YUV420_SEMIPLANAR", "YUV422_YUYV"}) {
      for (int32_t rotation = 0; rotation < 4; ++rotation) {
        for (int32_t scale = 1; scale <= 2; ++scale) {
          for (int32_t bilinear = 0; bilinear <= 1; ++bilinear) {
            const PellucorDecodeParam p{scale, rotation, bilinear};
            EXPECT_EQ(decode(e, true, format, 82, p, pic.rect),
                      decode(e, false, format, 82, p, pic.rect))
                << pic.w << " x " << pic.h << " rect " << pic.rect.left << "," << pic.rect.top
                << " to " << format << " turn " << rotation << " scale " << scale << " bilinear "
                << bilinear;
          }
        }
      }
    }
  }
}

}  // namespace
