// Whole Exif files for the tests: the tags of a DCF file, a letterboxed
// thumbnail picture, and the calls of the codec's encode with Exif (SOI,
// APP1 with the IFDs and a thumbnail JPEG, the size patch, the picture).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ExifTestSupport.h"
#include "JpegEncTestFixture.h"

namespace exif_test {

using jpeg_enc_test::EncodeParams;
using jpeg_enc_test::Encoder;
using jpeg_enc_test::MemoryOutput;
using jpeg_enc_test::Picture;
using jpeg_enc_test::pictureFor;

// The tags a DCF file carries, for a picture of w x h.
inline void setDcfTags(ExifList& l, int32_t w, int32_t h) {
  ASSERT_EQ(l.setAscii(0, 271, "Kestrilon"), QEL_OK);  // Make
  ASSERT_EQ(l.setAscii(0, 272, "Test Camera"), QEL_OK);
  ASSERT_EQ(l.setShort(0, 274, 1), QEL_OK);  // Orientation
  ASSERT_EQ(l.setRational(0, 282, 72, 1), QEL_OK);
  ASSERT_EQ(l.setRational(0, 283, 72, 1), QEL_OK);
  ASSERT_EQ(l.setShort(0, 296, 2), QEL_OK);
  ASSERT_EQ(l.setAscii(0, 306, "2011:07:04 12:00:00"), QEL_OK);
  ASSERT_EQ(l.setShort(0, 531, 1), QEL_OK);           // YCbCrPositioning
  ASSERT_EQ(l.setRational(1, 33434, 1, 60), QEL_OK);  // ExposureTime
  ASSERT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 36864, "0230", 4), QEL_OK);
  ASSERT_EQ(l.setAscii(1, 36867, "2011:07:04 12:00:00"), QEL_OK);
  ASSERT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 37121, "\1\2\3\0", 4), QEL_OK);
  ASSERT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 40960, "0100", 4), QEL_OK);
  ASSERT_EQ(l.setShort(1, 40961, 1), QEL_OK);
  ASSERT_EQ(l.setLong(1, 40962, static_cast<uint32_t>(w)), QEL_OK);
  ASSERT_EQ(l.setLong(1, 40963, static_cast<uint32_t>(h)), QEL_OK);
  ASSERT_EQ(l.setAscii(2, 1, "R98"), QEL_OK);
  ASSERT_EQ(l.set(2, QEL_EXIF_UNDEFINED, 2, "0100", 4), QEL_OK);
  ASSERT_EQ(l.set(3, QEL_EXIF_BYTE, 0, "\2\3\0\0", 4), QEL_OK);  // GPSVersionID
  ASSERT_EQ(l.setAscii(3, 1, "N"), QEL_OK);
  const uint32_t latitude[6] = {48, 1, 51, 1, 3000, 100};
  ASSERT_EQ(l.set(3, QEL_EXIF_RATIONAL, 2, latitude, 3), QEL_OK);
  // The thumbnail's IFD, as a thumbnail request and the caller fill it.
  ASSERT_EQ(l.setLong(4, 513, 0), QEL_OK);
  ASSERT_EQ(l.setLong(4, 514, 0), QEL_OK);
  ASSERT_EQ(l.setShort(4, 259, 6), QEL_OK);  // Compression: JPEG
  ASSERT_EQ(l.setRational(4, 282, 72, 1), QEL_OK);
  ASSERT_EQ(l.setRational(4, 283, 72, 1), QEL_OK);
  ASSERT_EQ(l.setShort(4, 296, 2), QEL_OK);
}

// A thumbnail of tw x th: the picture reduced by box means into the middle
// of a black frame where the aspect ratios differ.
inline Picture thumbnailOf(int32_t w, int32_t h, const std::vector<uint8_t>& rgb, int32_t tw,
                           int32_t th) {
  const double scale = std::min(static_cast<double>(tw) / w, static_cast<double>(th) / h);
  const int32_t sw = static_cast<int32_t>(w * scale), sh = static_cast<int32_t>(h * scale);
  const int32_t ox = (tw - sw) / 2, oy = (th - sh) / 2;
  std::vector<uint8_t> out(static_cast<size_t>(3 * tw * th), 0);
  for (int32_t y = 0; y < sh; ++y) {
    for (int32_t x = 0; x < sw; ++x) {
      const int32_t x0 = x * w / sw, x1 = std::max(x0 + 1, (x + 1) * w / sw);
      const int32_t y0 = y * h / sh, y1 = std::max(y0 + 1, (y + 1) * h / sh);
      for (int k = 0; k < 3; ++k) {
        int64_t sum = 0;
        for (int32_t yy = y0; yy < y1; ++yy)
          for (int32_t xx = x0; xx < x1; ++xx) sum += rgb[3 * (yy * w + xx) + k];
        out[3 * ((oy + y) * tw + ox + x) + k] = static_cast<uint8_t>(sum / ((x1 - x0) * (y1 - y0)));
      }
    }
  }
  return pictureFor(QEL_FORMAT_RGB888, tw, th, out);
}

// SOI, APP1 with the IFDs and the thumbnail JPEG, then the picture: the
// order of calls the codec's encode with Exif makes.
inline std::vector<uint8_t> exifJpeg(ExifList& l, int32_t order, const qel_Image* picture,
                                     const qel_Image* thumbnail) {
  Encoder e;
  e.enc.tiffByteOrder = order;
  for (int i = 0; i < 5; ++i) e.enc.exifIfds[i] = l.list[i];
  MemoryOutput out(e.env.env());
  EncodeParams thumb;
  thumb.quality = 179;
  EXPECT_EQ(e.begin(thumbnail, thumb), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_headerWithThumb(&e.enc, out.stream(), nullptr), QEL_OK);
  EXPECT_EQ(e.writeMcus(thumbnail), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);
  const uint32_t thumbnailBytes = qel_JpegEnc_getWriteSize(&e.enc);
  EXPECT_LE(thumbnailBytes, 65535u);
  EXPECT_EQ(e.begin(picture, EncodeParams{}), QEL_OK);
  e.enc.headerMode = 1;
  EXPECT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), nullptr), QEL_OK);
  EXPECT_EQ(
      qel_Exif_updateSize(l.list, out.stream(), static_cast<int32_t>(thumbnailBytes) - 4, order),
      QEL_OK);
  EXPECT_EQ(e.writeMcus(picture), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);
  return out.bytes();
}

}  // namespace exif_test
