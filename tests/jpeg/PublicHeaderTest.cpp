// The public headers against the library's own tables: every format name
// the headers offer is the name the library gives that format id, and the
// result codes are the library's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "image/ImageData.h"
#include "include/quelta_kestrilon.h"
#include "include/quelta_pellucor.h"
#include "runtime/ResultCode.h"

namespace {

// Holds the public headers to the library behind them, so that a program built on the headers
// alone sends names and reads codes the library understands. Format names are checked in both
// directions against the library's lookup, result codes by value, and the function constants by
// passing each to a real codec context. The last test checks that the version macros agree with
// one another.
TEST(PublicHeader, FormatNamesAreTheLibrarysNames) {
  // The position in this list is the format id, so a new format has to go in at its own id and not
  // simply at the end of its family.
  const char* const names[] = {
      QUELTA_FORMAT_RGB565,
      QUELTA_FORMAT_RGB888,
      QUELTA_FORMAT_BGR888,
      QUELTA_FORMAT_BGRA8888,
      QUELTA_FORMAT_BRGA8888,
      QUELTA_FORMAT_GBRA8888,
      QUELTA_FORMAT_GRBA8888,
      QUELTA_FORMAT_RBGA8888,
      QUELTA_FORMAT_RGBA8888,
      QUELTA_FORMAT_ABGR8888,
      QUELTA_FORMAT_ABRG8888,
      QUELTA_FORMAT_AGBR8888,
      QUELTA_FORMAT_AGRB8888,
      QUELTA_FORMAT_ARBG8888,
      QUELTA_FORMAT_ARGB8888,
      QUELTA_FORMAT_YUV422_YUYV,
      QUELTA_FORMAT_YUV422_YVYU,
      QUELTA_FORMAT_YUV422_YYUV,
      QUELTA_FORMAT_YUV422_YYVU,
      QUELTA_FORMAT_YUV422_VYUY,
      QUELTA_FORMAT_YUV422_UYVY,
      QUELTA_FORMAT_YUV422_VUYY,
      QUELTA_FORMAT_YUV422_UVYY,
      QUELTA_FORMAT_YUV422_PLANAR,
      QUELTA_FORMAT_YUV422_SEMIPLANAR,
      QUELTA_FORMAT_YUV420_PLANAR,
      QUELTA_FORMAT_YUV420_SEMIPLANAR,
      QUELTA_FORMAT_YVU422_SEMIPLANAR,
      QUELTA_FORMAT_YVU420_SEMIPLANAR,
      QUELTA_FORMAT_YUV444_YUV,
  };
  for (int id = 0; id < int(sizeof names / sizeof names[0]); ++id) {
    // A null name would crash the text comparison's purpose of naming the id, so it ends the test
    // at once.
    const char* own = qel_IF_getImageFormatStr(ImageFormat(id));
    ASSERT_NE(own, nullptr) << id;
    EXPECT_STREQ(names[id], own) << "format id " << id;
    EXPECT_EQ(qel_IF_getImageFormat(names[id]), id) << names[id];
  }
}

TEST(PublicHeader, ResultCodesAndFunctionsAreTheLibrarys) {
  EXPECT_EQ(QUELTA_ERROR_PARAM, QEL_ERROR_PARAM);
  EXPECT_EQ(QUELTA_ERROR_STATE, QEL_ERROR_STATE);
  EXPECT_EQ(QUELTA_ERROR_MALLOC, QEL_ERROR_MALLOC);
  EXPECT_EQ(QUELTA_ERROR_UNSUPPORTED, QEL_ERROR_UNSUPPORTED);
  EXPECT_TRUE(QUELTA_FAILED(QUELTA_ERROR_SYSTEM));
  // Codes can be joined with OR, and the result must still count as a failure.
  EXPECT_TRUE(QUELTA_FAILED(QUELTA_ERROR_GENERAL | QUELTA_ERROR_IO));
  // Warnings and the in-progress answer are not zero either, so a caller testing for anything but
  // OK would stop too early.
  EXPECT_FALSE(QUELTA_FAILED(QUELTA_WARN_FACE_DETECT));
  EXPECT_FALSE(QUELTA_FAILED(QUELTA_IN_PROGRESS));
  // setFunction takes exactly the operations the header names.
  const int32_t size = quelta_Pellucor_getBufferSize(QUELTA_FORMAT_RGB888, 64, 64, 64, 64, 127);
  // 127 is the sum of all seven function bits, 1 to 64, so one buffer serves each function tried
  // below.
  ASSERT_GT(size, 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  quelta_Pellucor codec = nullptr;
  ASSERT_EQ(quelta_Pellucor_initialize(&codec, buffer.data(), size, nullptr), QUELTA_OK);
  for (int32_t f :
       {PELLUCOR_FUNCTION_DECODE, PELLUCOR_FUNCTION_ENCODE, PELLUCOR_FUNCTION_DECODE_WITH_MAP,
        PELLUCOR_FUNCTION_ENCODE_WITH_MAP, PELLUCOR_FUNCTION_REENCODE,
        PELLUCOR_FUNCTION_REENCODE_WITH_MAPS, PELLUCOR_FUNCTION_ENCODE_EXIF}) {
    EXPECT_EQ(quelta_Pellucor_setFunction(&codec, f), QUELTA_OK) << f;
  }
  EXPECT_EQ(quelta_Pellucor_setFunction(&codec, 3), QUELTA_ERROR_UNSUPPORTED);
  EXPECT_EQ(quelta_Pellucor_finalize(&codec), QUELTA_OK);
}

TEST(PublicHeader, VersionMacrosAgree) {
  // Two decimal digits each are set aside for minor and patch: 1.2.3 would give 10203. From 100
  // on, either would run into the number above it.
  EXPECT_EQ(QUELTA_KESTRILON_VERSION, QUELTA_KESTRILON_VERSION_MAJOR * 10000 +
                                          QUELTA_KESTRILON_VERSION_MINOR * 100 +
                                          QUELTA_KESTRILON_VERSION_PATCH);
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d", QUELTA_KESTRILON_VERSION_MAJOR,
                QUELTA_KESTRILON_VERSION_MINOR, QUELTA_KESTRILON_VERSION_PATCH);
  EXPECT_STREQ(text, QUELTA_KESTRILON_VERSION_STRING);
}

}  // namespace
