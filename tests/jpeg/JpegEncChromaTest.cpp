// Chroma resolution of the encoder's files: an 8 x 8 MCU declares one chroma
// sample per pixel, so colour detail one pixel wide must survive it, from
// RGB and from YUV 4:4:4 input alike; MCUs of two blocks in a direction
// halve the chroma there, as their sampling says.  Pictures of one-pixel
// colour stripes of nearly equal luma, encoded at high quality and decoded
// back by the codec.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "JpegDecTestSupport.h"
#include "JpegEncTestFixture.h"

namespace {

using jpeg_enc_test::CallerImage;
using jpeg_enc_test::EncodeParams;
using jpeg_enc_test::Encoder;

// Alternating red and blue columns (horizontal detail) or rows.
std::vector<uint8_t> stripes(int32_t w, int32_t h, bool vertical) {
  std::vector<uint8_t> rgb;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const bool odd = ((vertical ? x : y) & 1) != 0;
      rgb.push_back(odd ? 40 : 200);
      rgb.push_back(60);
      rgb.push_back(odd ? 200 : 40);
    }
  }
  return rgb;
}

double roundTripPsnr(int32_t format, const std::vector<uint8_t>& rgb, int32_t w, int32_t h,
                     int32_t mcuWidth, int32_t mcuHeight) {
  const jpeg_enc_test::Picture picture = jpeg_enc_test::pictureFor(format, w, h, rgb);
  const CallerImage input(format, picture);
  Encoder enc;
  const std::vector<uint8_t> file =
      enc.encode(input.image(), EncodeParams{mcuWidth, mcuHeight, 3, 250});
  jpeg_test::DecoderHarness dec(4u << 20);
  EXPECT_EQ(dec.decode(file, QEL_FORMAT_RGB888, 0), QEL_OK);
  return jpeg_enc_test::psnr(rgb, dec.bytes());
}

TEST(JpegEncChroma, OneBlockMcusKeepOnePixelColourDetail) {
  struct Case {
    int32_t format;
    int32_t mcuWidth, mcuHeight;
    bool vertical;  // stripes one column wide (else one row high)
    bool keeps;     // the MCU has full chroma resolution across the stripes
  };
  const Case cases[] = {
      {QEL_FORMAT_RGB888, 8, 8, true, true},     {QEL_FORMAT_RGB888, 8, 8, false, true},
      {QEL_FORMAT_BGRA8888, 8, 8, true, true},   {QEL_FORMAT_RGB565, 8, 8, false, true},
      {QEL_FORMAT_YUV444_YUV, 8, 8, true, true}, {QEL_FORMAT_YUV444_YUV, 8, 8, false, true},
      {QEL_FORMAT_RGB888, 16, 16, true, false},  {QEL_FORMAT_YUV444_YUV, 16, 16, false, false},
  };
  for (const Case& c : cases) {
    const int32_t w = 48, h = 40;
    const double p =
        roundTripPsnr(c.format, stripes(w, h, c.vertical), w, h, c.mcuWidth, c.mcuHeight);
    if (c.keeps) {
      // Averaged 2 x 2 chroma gives about 12 dB here, full chroma 32.
      EXPECT_GT(p, 28.0) << c.format << " " << c.mcuWidth << "x" << c.mcuHeight << " vertical "
                         << c.vertical;
    } else {
      EXPECT_LT(p, 20.0) << c.format << " " << c.mcuWidth << "x" << c.mcuHeight;
    }
  }
}

}  // namespace
