// The codec's reported buffer size over picture shapes from 1 x 1 to
// 65535 x 8, extreme aspect ratios, every sampling (baseline and
// progressive) and every API format: each decode, encode, Exif encode with
// a thumbnail and re-encode runs inside a work buffer of exactly the size
// getBufferSize answers for it.
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jpeg/Pellucor.h"
#include "tests/jpeg/PellucorTestSupport.h"

namespace {

using pellucor_test::Api;
using pellucor_test::CallerImage;
using pellucor_test::processAll;
using pellucor_test::testPicture;

// Every format the API takes.
std::vector<int32_t> allFormats() {
  std::vector<int32_t> ids{QEL_FORMAT_RGB565, QEL_FORMAT_RGB888};
  for (int32_t id = QEL_FORMAT_BGRA8888; id <= QEL_FORMAT_YUV444_YUV; ++id) ids.push_back(id);
  return ids;
}

// One format of each pixel layout, for the largest shapes.
std::vector<int32_t> layoutFormats() {
  return {QEL_FORMAT_RGB565,
          QEL_FORMAT_RGB888,
          QEL_FORMAT_ARGB8888,
          QEL_FORMAT_YUV422_UYVY,
          QEL_FORMAT_YUV422_PLANAR,
          QEL_FORMAT_YUV420_PLANAR,
          QEL_FORMAT_YUV420_SEMIPLANAR,
          QEL_FORMAT_YUV444_YUV};
}

std::string nameOf(int32_t format) {
  const char* n = qel_IF_getImageFormatStr(format);
  return n != nullptr ? n : "?";
}

struct JpegSize {
  int32_t w = 0, h = 0;
};

JpegSize sizeOf(const std::vector<uint8_t>& jpeg) {
  Api api(1 << 20);
  JpegSize s;
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
  quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
  if (quelta_Pellucor_start(api.h()) == QEL_OK) quelta_Pellucor_getImageSize(api.h(), &s.w, &s.h);
  quelta_Pellucor_stop(api.h());
  return s;
}

// Decodes into an out.w x out.h image with the decode parameters in a buffer
// of exactly the size reported for the picture and that output; the code of
// the whole operation.
QelResult decodeInReportedSize(const std::vector<uint8_t>& jpeg, JpegSize s, int32_t format,
                               JpegSize out, const PellucorDecodeParam& param) {
  const std::string name = nameOf(format);
  const int32_t size = quelta_Pellucor_getBufferSize(name.c_str(), s.w, s.h, out.w, out.h, 1);
  if (size < 1) return QEL_ERROR_GENERAL;
  Api api(size);
  if (api.initResult() != QEL_OK) return api.initResult();
  CallerImage image(out.w, out.h, format);
  QelResult rc = quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
  rc |= quelta_Pellucor_setImageFormat(api.h(), name.c_str());
  rc |= quelta_Pellucor_setDecodeParam(api.h(), &param);
  rc |= quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
  rc |= quelta_Pellucor_setOutputImage(api.h(), &image.data);
  if (rc == QEL_OK) rc = quelta_Pellucor_start(api.h());
  if (rc == QEL_OK) rc = processAll(api.h());
  return rc | quelta_Pellucor_stop(api.h());
}

// At 1:1 into an image of the picture's size.
QelResult decodeInReportedSize(const std::vector<uint8_t>& jpeg, JpegSize s, int32_t format) {
  return decodeInReportedSize(jpeg, s, format, s, PellucorDecodeParam{0, 0, 0});
}

TEST(PellucorSizeSweep, DecodesRunInsideTheReportedSize) {
  struct Picture {
    const char* name;
    bool everyFormat;
  } pictures[] = {
      // 20000 x 16 sampled 1x2, 65500 x 8 with all three components 1x2,
      // 60000 x 16 sampled 2x2: progressive, each component refined alone.
      {"wide_prog_s12.jpg", false},
      {"wide_prog_v2.jpg", false},
      {"wide_prog_s22.jpg", false},
      {"s11.jpg", true},
      {"s12.jpg", true},
      {"s14.jpg", true},
      {"s21.jpg", true},
      {"s22.jpg", true},
      {"s22c12.jpg", true},
      {"grey.jpg", true},
      {"prog_s11.jpg", true},
      {"prog_s12.jpg", true},
      {"prog_s21.jpg", true},
      {"prog_s22.jpg", true},
      {"prog_s22c12.jpg", true},
      {"prog_grey.jpg", true},
      {"prog_restart_rows.jpg", true},
  };
  for (const Picture& p : pictures) {
    const std::vector<uint8_t> jpeg = testPicture(p.name);
    ASSERT_FALSE(jpeg.empty()) << p.name;
    const JpegSize s = sizeOf(jpeg);
    ASSERT_GT(s.w, 0) << p.name;
    for (int32_t format : p.everyFormat ? allFormats() : layoutFormats()) {
      EXPECT_EQ(decodeInReportedSize(jpeg, s, format), QEL_OK)
          << p.name << " (" << s.w << " x " << s.h << ") to " << nameOf(format);
    }
  }
}

// The wide progressive pictures whose two-block-row components are refined
// alone (the decoder then keeps a row history as wide as the picture; a
// 60000-pixel picture to RGB888 once ran out of heap by 1,376 bytes):
// reduced decodes at 1/2, 1/4 and 1/8, where the decoder works at a smaller
// scale but the drawer's strip and row history stay as wide, and turned and
// enlarged ones, in a format of each pixel layout.
TEST(PellucorSizeSweep, ReducedAndTurnedWideDecodesRunInsideTheReportedSize) {
  struct Drawing {
    int32_t divisor;  // output side = picture side / divisor; 0 enlarges
    int32_t rotation;
  } drawings[] = {{2, 0}, {4, 0}, {8, 0}, {8, 1}, {1, 3}, {0, 0}};
  for (const char* picture : {"wide_prog_s12.jpg", "wide_prog_v2.jpg", "wide_prog_s22.jpg"}) {
    const std::vector<uint8_t> jpeg = testPicture(picture);
    ASSERT_FALSE(jpeg.empty()) << picture;
    const JpegSize s = sizeOf(jpeg);
    ASSERT_GT(s.w, 0) << picture;
    for (const Drawing& d : drawings) {
      // Enlarged, within the 65535-pixel sides the API takes.
      JpegSize out = d.divisor == 0
                         ? JpegSize{std::min(s.w * 2, 65534), s.h * 2}
                         : JpegSize{std::max(s.w / d.divisor, 2), std::max(s.h / d.divisor, 2)};
      if (d.rotation & 1) std::swap(out.w, out.h);
      for (int32_t format : layoutFormats()) {
        EXPECT_EQ(decodeInReportedSize(jpeg, s, format, out, PellucorDecodeParam{1, d.rotation, 1}),
                  QEL_OK)
            << picture << " (" << s.w << " x " << s.h << ") to " << out.w << " x " << out.h
            << " turned " << d.rotation << " in " << nameOf(format);
      }
    }
  }
}

// Encodes a w x h image of the format (functions 2, or 64 with the DCF
// thumbnail) in a buffer of exactly the reported size.
QelResult encodeInReportedSize(int32_t w, int32_t h, int32_t format, int32_t function) {
  const std::string name = nameOf(format);
  const int32_t size = quelta_Pellucor_getBufferSize(name.c_str(), w, h, w, h, function);
  if (size < 1) return QEL_ERROR_GENERAL;
  Api api(size);
  if (api.initResult() != QEL_OK) return api.initResult();
  CallerImage in(w, h, format);
  for (size_t i = 0; i < in.pixels.size(); ++i) in.pixels[i] = static_cast<uint8_t>(i * 29 >> 3);
  // Room for the worst entropy at the best quality, MCUs padded to 16 lines.
  std::vector<uint8_t> out(static_cast<size_t>(int64_t{w + 16} * (h + 16) * 8 + (1 << 17)));
  QelResult rc = quelta_Pellucor_setFunction(api.h(), function);
  rc |= quelta_Pellucor_setImageFormat(api.h(), name.c_str());
  rc |= quelta_Pellucor_setInputImage(api.h(), &in.data);
  rc |= quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
  if (function == PELLUCOR_FUNCTION_ENCODE_EXIF) rc |= quelta_Pellucor_setDcfThumbnail(api.h());
  if (rc == QEL_OK) rc = quelta_Pellucor_start(api.h());
  if (rc == QEL_OK) rc = processAll(api.h());
  return rc | quelta_Pellucor_stop(api.h());
}

TEST(PellucorSizeSweep, EncodesRunInsideTheReportedSize) {
  struct Shape {
    int32_t w, h;
    bool everyFormat;
  } shapes[] = {
      {1, 1, true},       {2, 2, true},      {17, 9, true},     {1, 300, true},
      {300, 1, true},     {65535, 8, false}, {8, 65535, false}, {31079, 16, false},
      {43039, 16, false}, {50000, 4, false},
  };
  for (const Shape& s : shapes) {
    for (int32_t format : s.everyFormat ? allFormats() : layoutFormats()) {
      for (int32_t function : {PELLUCOR_FUNCTION_ENCODE, PELLUCOR_FUNCTION_ENCODE_EXIF}) {
        EXPECT_EQ(encodeInReportedSize(s.w, s.h, format, function), QEL_OK)
            << s.w << " x " << s.h << " " << nameOf(format) << " function " << function;
      }
    }
  }
}

// A caller that encodes and then decodes the file back through one handle
// gives it the larger of the two reported sizes; the decode after the encode
// must fit there too (small pictures once ran out: the decoder's tables had
// grown past the fixed decode term).
TEST(PellucorSizeSweep, DecodeAfterEncodeInOneHandleFits) {
  for (const auto& [w, h] : {std::pair{1, 1}, {2, 2}, {8, 8}, {17, 9}, {64, 1}}) {
    for (int32_t format : {QEL_FORMAT_RGB565, QEL_FORMAT_RGB888, QEL_FORMAT_YUV420_SEMIPLANAR}) {
      const std::string name = nameOf(format);
      const int32_t encodeNeed = quelta_Pellucor_getBufferSize(name.c_str(), w, h, w, h, 2);
      const int32_t decodeNeed = quelta_Pellucor_getBufferSize("RGB888", w, h, w, h, 1);
      Api api(std::max(encodeNeed, decodeNeed));
      ASSERT_EQ(api.initResult(), QEL_OK);
      CallerImage in(w, h, format);
      std::vector<uint8_t> out(static_cast<size_t>((w + 16) * (h + 16) * 8 + 4096));
      QelResult rc = quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_ENCODE);
      rc |= quelta_Pellucor_setImageFormat(api.h(), name.c_str());
      rc |= quelta_Pellucor_setInputImage(api.h(), &in.data);
      rc |= quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
      if (rc == QEL_OK) rc = quelta_Pellucor_start(api.h());
      if (rc == QEL_OK) rc = processAll(api.h());
      int32_t written = 0;
      quelta_Pellucor_getOutputSize(api.h(), &written);
      rc |= quelta_Pellucor_stop(api.h());
      ASSERT_EQ(rc, QEL_OK) << w << " x " << h << " " << name;
      ASSERT_GT(written, 0);

      CallerImage back(w, h, QEL_FORMAT_RGB888);
      rc = quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
      rc |= quelta_Pellucor_setImageFormat(api.h(), "RGB888");
      rc |= quelta_Pellucor_setInputData(api.h(), out.data(), written);
      rc |= quelta_Pellucor_setOutputImage(api.h(), &back.data);
      if (rc == QEL_OK) rc = quelta_Pellucor_start(api.h());
      if (rc == QEL_OK) rc = processAll(api.h());
      rc |= quelta_Pellucor_stop(api.h());
      EXPECT_EQ(rc, QEL_OK) << w << " x " << h << " " << name << " decoded back";
    }
  }
}

// Re-encodes a picture to an output size in a buffer of exactly the size
// reported for that input and output.
QelResult reencodeInReportedSize(const std::vector<uint8_t>& jpeg, JpegSize in, int32_t outW,
                                 int32_t outH, int32_t rotation) {
  const int32_t size = quelta_Pellucor_getBufferSize("YUV444_YUV", in.w, in.h, outW, outH, 16);
  if (size < 1) return QEL_ERROR_GENERAL;
  Api api(size);
  if (api.initResult() != QEL_OK) return api.initResult();
  std::vector<uint8_t> out(static_cast<size_t>(int64_t{outW} * outH * 3 + (1 << 17)));
  QelResult rc = quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_REENCODE);
  rc |= quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
  rc |= quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
  rc |= quelta_Pellucor_setReencodeOutputSize(api.h(), outW, outH);
  const PellucorDecodeParam p{1, rotation, 1};
  rc |= quelta_Pellucor_setDecodeParam(api.h(), &p);
  if (rc == QEL_OK) rc = quelta_Pellucor_start(api.h());
  if (rc == QEL_OK) rc = processAll(api.h());
  return rc | quelta_Pellucor_stop(api.h());
}

TEST(PellucorSizeSweep, ReencodesRunInsideTheReportedSize) {
  struct Case {
    const char* name;
    int32_t outW, outH, rotation;
  } cases[] = {
      {"wide_prog_s12.jpg", 640, 16, 0},  {"wide_prog_v2.jpg", 65535, 8, 0},
      {"wide_prog_s22.jpg", 16, 2000, 1}, {"s22.jpg", 65535, 16, 0},
      {"prog_s12.jpg", 1, 1, 3},          {"s14.jpg", 9, 4000, 2},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> jpeg = testPicture(c.name);
    ASSERT_FALSE(jpeg.empty()) << c.name;
    const JpegSize s = sizeOf(jpeg);
    EXPECT_EQ(reencodeInReportedSize(jpeg, s, c.outW, c.outH, c.rotation), QEL_OK)
        << c.name << " to " << c.outW << " x " << c.outH << " turned " << c.rotation;
  }
}

}  // namespace
