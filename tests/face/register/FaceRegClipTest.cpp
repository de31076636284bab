// Face clipping: every source format family against a naive reference on
// random pictures and models, uniform sources, clamping of the 5 x 5 block to
// columns and rows 2 and size - 3, refused formats and sizes, source
// positions beyond 32 bits, and the luma-plane row kernel's SSE2 twin against
// its portable reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "face/register/FaceRegClip.h"
#include "face/register/FaceRegClipKernel.h"
#include "image/Image.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using facereg::TestHeap;

// Where the test expects a pixel's luminance, read from the format's name
// (the byte order of the four-byte and 4:2:2 names) and the plane layout.
struct LumaAt {
  int32_t step = 0;  // bytes per pixel, 0 for 4:2:2 pairs
  int32_t even = 0;  // byte of the sample (of an even column in a pair)
  int32_t odd = 0;   // byte of an odd column's sample in its pair
};

bool expectedLayout(int32_t format, LumaAt* l) {
  const std::string name = qel_kst_tak_ImageFormatStrings[format];
  if (format == QEL_FORMAT_RGB888) return *l = {3, 1, 0}, true;
  if (format >= QEL_FORMAT_BGRA8888 && format <= QEL_FORMAT_ARGB8888) {
    return *l = {4, int32_t(name.find('G')), 0}, true;
  }
  if (format >= QEL_FORMAT_YUV422_YUYV && format <= QEL_FORMAT_YUV422_UVYY) {
    const std::string order = name.substr(name.find('_') + 1, 4);
    const size_t first = order.find('Y');
    return *l = {0, int32_t(first), int32_t(order.find('Y', first + 1))}, true;
  }
  if (format == QEL_FORMAT_YUV444_YUV) return *l = {3, 0, 0}, true;
  if ((format >= QEL_FORMAT_YUV422_PLANAR && format <= QEL_FORMAT_YVU420_SEMIPLANAR) ||
      format == QEL_FORMAT_YUV444_PLANAR || format == QEL_FORMAT_UINT8) {
    return *l = {1, 0, 0}, true;
  }
  return false;
}

std::vector<int32_t> supportedFormats() {
  std::vector<int32_t> out;
  LumaAt l;
  for (int32_t f = 0; f < QEL_FORMAT_COUNT; ++f) {
    if (expectedLayout(f, &l)) out.push_back(f);
  }
  return out;
}

uint8_t lumaOf(const qel_kst_tak_Image& src, const LumaAt& l, int64_t x, int64_t y) {
  const uint8_t* row = src.plane0 + y * src.pitch0;
  if (l.step != 0) return row[x * l.step + l.even];
  return row[4 * (x / 2) + (x % 2 == 0 ? l.even : l.odd)];
}

// The clipping rule written out directly, in 64-bit arithmetic.
std::vector<uint8_t> naiveClip(const qel_kst_tak_Image& src, const qel_kst_tak_Mvec6F32& m,
                               int32_t w, int32_t h) {
  LumaAt l;
  expectedLayout(src.format, &l);
  std::vector<uint8_t> out(size_t(w) * h);
  for (int32_t j = 0; j < h; ++j) {
    for (int32_t i = 0; i < w; ++i) {
      int64_t xs = (int64_t{m.a} * i + int64_t{m.b} * j + m.c + 16384) >> 15;
      int64_t ys = (int64_t{m.d} * i + int64_t{m.e} * j + m.f + 16384) >> 15;
      xs = xs < 2 ? 2 : std::min<int64_t>(xs, src.width - 3);
      ys = ys < 2 ? 2 : std::min<int64_t>(ys, src.height - 3);
      int32_t sum = 0;
      for (int64_t y = ys - 2; y <= ys + 2; ++y)
        for (int64_t x = xs - 2; x <= xs + 2; ++x) sum += lumaOf(src, l, x, y);
      out[size_t(j) * w + i] = uint8_t(sum / 25);
    }
  }
  return out;
}

// An owned source picture of the format with every byte of its block random.
struct Source {
  qel_kst_tak_Image image{};
  Source(qel_kst_tak_Heap* heap, int32_t format, int32_t w, int32_t h, std::mt19937* rng) {
    qel_kst_tak_construct_Image(&image, heap);
    EXPECT_EQ(qel_kst_tak_Image_init(&image, w, h, nullptr, format), QEL_OK);
    const uint32_t bytes = qel_kst_tak_Image_getSize(w, h, format, QEL_IMAGE_SIZE_WHOLE);
    for (uint32_t k = 0; k < bytes; ++k) image.plane0[k] = uint8_t((*rng)());
  }
  ~Source() { qel_kst_tak_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE); }
};

// A destination with a row pitch wider than its width.
struct Dest {
  std::vector<uint8_t> pixels;
  qel_kst_tak_Image image{};
  int32_t w, h, pitch;
  Dest(int32_t width, int32_t height, uint8_t fill = 0x5A)
      : pixels(size_t(width + 7) * height, fill), w(width), h(height), pitch(width + 7) {
    qel_kst_tak_construct_Image(&image, nullptr);
    qel_kst_tak_ImagePitchDescriptor d{{pixels.data(), nullptr, nullptr}, {pitch, 0, 0}};
    EXPECT_EQ(qel_kst_tak_Image_initWithPitch(&image, w, h, &d, QEL_FORMAT_UINT8), QEL_OK);
  }
  std::vector<uint8_t> rows() const {
    std::vector<uint8_t> out;
    for (int32_t j = 0; j < h; ++j)
      out.insert(out.end(), &pixels[j * pitch], &pixels[j * pitch] + w);
    return out;
  }
};

TEST(FaceRegClip, EveryFormatFamilyMatchesTheNaiveRuleOnRandomPicturesAndModels) {
  TestHeap heap(1 << 20);
  std::mt19937 rng(7);
  const auto formats = supportedFormats();
  // RGB888, the four-byte orders, the 4:2:2 pairs, the planar and
  // semi-planar YUV formats with "UINT8", YUV444_YUV.
  ASSERT_EQ(formats.size(), 1u + 12u + 8u + 8u + 1u);
  ASSERT_NE(std::find(formats.begin(), formats.end(), QEL_FORMAT_UINT8), formats.end());
  for (int32_t format : formats) {
    // Odd sizes: the last 4:2:2 pair and the last rows are half used.
    Source src(heap.get(), format, 37, 23, &rng);
    for (int trial = 0; trial < 6; ++trial) {
      std::uniform_int_distribution<int32_t> factor(-70000, 70000), shift(-20 << 15, 50 << 15);
      const qel_kst_tak_Mvec6F32 m{factor(rng), factor(rng), shift(rng),
                                   factor(rng), factor(rng), shift(rng)};
      Dest dst(19, 13);
      ASSERT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, &src.image, &m), QEL_OK) << format;
      EXPECT_EQ(dst.rows(), naiveClip(src.image, m, 19, 13))
          << qel_kst_tak_ImageFormatStrings[format] << " trial " << trial;
      // Nothing beyond each row's width is written.
      for (int32_t j = 0; j < dst.h; ++j)
        for (int32_t x = dst.w; x < dst.pitch; ++x) ASSERT_EQ(dst.pixels[j * dst.pitch + x], 0x5A);
    }
  }
}

TEST(FaceRegClip, UniformSourcesGiveTheirValueInEveryFormat) {
  TestHeap heap(1 << 20);
  std::mt19937 rng(1);
  for (int32_t format : supportedFormats()) {
    Source src(heap.get(), format, 16, 12, &rng);
    LumaAt l;
    expectedLayout(format, &l);
    // Luminance bytes 77, every other byte of the picture 200.
    const uint32_t bytes = qel_kst_tak_Image_getSize(16, 12, format, QEL_IMAGE_SIZE_WHOLE);
    std::memset(src.image.plane0, 200, bytes);
    for (int32_t y = 0; y < 12; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        uint8_t* row = src.image.plane0 + intptr_t{y} * src.image.pitch0;
        row[l.step != 0 ? x * l.step + l.even : 4 * (x / 2) + (x % 2 ? l.odd : l.even)] = 77;
      }
    const qel_kst_tak_Mvec6F32 m{40000, 9000, -3 << 15, -7000, 30000, 2 << 15};
    Dest dst(9, 9);
    ASSERT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, &src.image, &m), QEL_OK);
    EXPECT_EQ(dst.rows(), std::vector<uint8_t>(81, 77)) << qel_kst_tak_ImageFormatStrings[format];
  }
}

TEST(FaceRegClip, PositionsOutsideTheSourceTakeTheBlockAtColumnOrRowTwoOrSizeMinusThree) {
  TestHeap heap(1 << 20);
  std::mt19937 rng(3);
  Source src(heap.get(), QEL_FORMAT_YUV420_SEMIPLANAR, 20, 14, &rng);
  auto blockMean = [&](int32_t cx, int32_t cy) {
    int32_t s = 0;
    for (int32_t y = cy - 2; y <= cy + 2; ++y)
      for (int32_t x = cx - 2; x <= cx + 2; ++x) s += src.image.plane0[y * src.image.pitch0 + x];
    return uint8_t(s / 25);
  };
  struct Case {
    const char* where;
    int32_t c, f;    // translation of a one-to-one model, whole pixels
    int32_t cx, cy;  // block centre every destination pixel must take (-1: varies)
  };
  const Case cases[] = {
      {"above left", -50, -50, 2, 2},
      {"below right", 500, 500, 20 - 3, 14 - 3},
      {"above right", 500, -50, 20 - 3, 2},
      {"below left", -50, 500, 2, 14 - 3},
  };
  for (const Case& k : cases) {
    // A 4 x 4 destination whose positions all stay beyond the same corner.
    const qel_kst_tak_Mvec6F32 m{32768, 0, k.c * 32768, 0, 32768, k.f * 32768};
    Dest dst(4, 4);
    ASSERT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, &src.image, &m), QEL_OK);
    EXPECT_EQ(dst.rows(), std::vector<uint8_t>(16, blockMean(k.cx, k.cy))) << k.where;
  }
  // Along one row: columns left of 2 clamp to 2, right of width - 3 to width - 3.
  const qel_kst_tak_Mvec6F32 row{32768, 0, -3 * 32768, 0, 0, 7 * 32768};
  Dest dst(26, 1);
  ASSERT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, &src.image, &row), QEL_OK);
  for (int32_t i = 0; i < 26; ++i) {
    const int32_t x = std::clamp(i - 3, 2, 20 - 3);
    EXPECT_EQ(dst.pixels[i], blockMean(x, 7)) << "column " << i;
  }
}

TEST(FaceRegClip, RefusedCallsLeaveTheDestinationUnchanged) {
  TestHeap heap(1 << 20);
  std::mt19937 rng(5);
  const qel_kst_tak_Mvec6F32 id{32768, 0, 0, 0, 32768, 0};
  struct Case {
    int32_t format, w, h;
    QelResult code;
  };
  const Case cases[] = {
      {QEL_FORMAT_BGR888, 16, 16, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_RGB565, 16, 16, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_YUV444_YVU, 16, 16, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_BAYER8_RGGB, 16, 16, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_INT32, 16, 16, QEL_ERROR_UNSUPPORTED},
      // The 5 x 5 block does not fit: it would be read outside the source.
      {QEL_FORMAT_YUV420_SEMIPLANAR, 4, 16, QEL_ERROR_PARAM},
      {QEL_FORMAT_YUV420_SEMIPLANAR, 16, 4, QEL_ERROR_PARAM},
      {QEL_FORMAT_RGB888, 1, 1, QEL_ERROR_PARAM},
  };
  for (const Case& k : cases) {
    Source src(heap.get(), k.format, k.w, k.h, &rng);
    Dest dst(6, 6);
    const auto before = dst.pixels;
    EXPECT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, &src.image, &id), k.code)
        << qel_kst_tak_ImageFormatStrings[k.format] << " " << k.w << " x " << k.h;
    EXPECT_EQ(dst.pixels, before);
  }
  // The smallest source that holds the block is sampled.
  Source five(heap.get(), QEL_FORMAT_YUV420_SEMIPLANAR, 5, 5, &rng);
  Dest dst(3, 3);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, &five.image, &id), QEL_OK);
  // NULL arguments and a destination that is not "UINT8".
  EXPECT_EQ(qel_kst_tak_FaceRegSG_clipFace(nullptr, &five.image, &id), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, nullptr, &id), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, &five.image, nullptr), QEL_ERROR_PARAM);
  Source rgb(heap.get(), QEL_FORMAT_RGB888, 6, 6, &rng);
  EXPECT_EQ(qel_kst_tak_FaceRegSG_clipFace(&rgb.image, &five.image, &id), QEL_ERROR_PARAM);
  // An empty destination is not written.
  qel_kst_tak_Image empty;
  qel_kst_tak_construct_Image(&empty, nullptr);
  empty.format = QEL_FORMAT_UINT8;
  EXPECT_EQ(qel_kst_tak_FaceRegSG_clipFace(&empty, &five.image, &id), QEL_OK);
}

TEST(FaceRegClip, SourcePositionsBeyondThirtyTwoBitsClampToTheFarEdge) {
  TestHeap heap(1 << 16);
  std::mt19937 rng(9);
  Source src(heap.get(), QEL_FORMAT_YUV420_SEMIPLANAR, 300, 5, &rng);
  auto blockMean = [&](int32_t cx) {
    int32_t s = 0;
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = cx - 2; x <= cx + 2; ++x) s += src.image.plane0[y * src.image.pitch0 + x];
    return uint8_t(s / 25);
  };
  struct Case {
    const char* what;
    qel_kst_tak_Mvec6F32 m;
  };
  // a i alone passes 2^31 from column 32 on; c + a i from the first column.
  const Case cases[] = {
      {"large factor", {1 << 26, 0, 0, 0, 0, 2 << 15}},
      {"large translation", {1 << 24, 0, 0x7FFF0000, 0, 0, 2 << 15}},
      {"factor and translation", {1 << 25, 0, 1 << 30, 0, 0, 2 << 15}},
  };
  for (const Case& k : cases) {
    Dest dst(60, 1);
    ASSERT_EQ(qel_kst_tak_FaceRegSG_clipFace(&dst.image, &src.image, &k.m), QEL_OK);
    for (int32_t i = 0; i < 60; ++i) {
      const int64_t xs = (int64_t{k.m.a} * i + k.m.c + 16384) >> 15;
      const int32_t x = xs < 2 ? 2 : int32_t(std::min<int64_t>(xs, 300 - 3));
      ASSERT_EQ(dst.pixels[i], blockMean(x)) << k.what << " column " << i;
    }
  }
}

TEST(FaceRegClip, Sse2RowKernelEqualsThePortableOneAndReadsOnlyTheLumaPlane) {
  std::mt19937 rng(21);
  for (int trial = 0; trial < 60; ++trial) {
    const int32_t w = 5 + int32_t(rng() % 40), h = 5 + int32_t(rng() % 30);
    // The luma plane exactly as large as its pixels (pitch = width, or one
    // padded pitch), so that a read past its end leaves the allocation.
    const int32_t pitch = w + int32_t(trial % 3 == 0 ? rng() % 5 : 0);
    std::vector<uint8_t> luma(size_t(pitch) * (h - 1) + w), chroma(size_t(w + 1) * h);
    for (auto& v : luma) v = uint8_t(rng());
    qel_kst_tak_Image src;
    qel_kst_tak_construct_Image(&src, nullptr);
    qel_kst_tak_ImagePitchDescriptor desc{{luma.data(), chroma.data(), nullptr}, {pitch, w + 1, 0}};
    ASSERT_EQ(qel_kst_tak_Image_initWithPitch(&src, w, h, &desc, QEL_FORMAT_YUV420_SEMIPLANAR),
              QEL_OK);
    std::uniform_int_distribution<int32_t> factor(-50000, 50000);
    // Positions around the whole source, the right edge included.
    const qel_kst_tak_Mvec6F32 m{factor(rng), factor(rng), int32_t(rng() % uint32_t(w + 8)) << 15,
                                 factor(rng), factor(rng), int32_t(rng() % uint32_t(h + 8)) << 15};
    Dest fast(23, 17), portable(23, 17);
    ASSERT_EQ(qel_kst_tak_FaceRegSG_clipFace(&fast.image, &src, &m), QEL_OK);
    qel::faceClipForcePortable(true);
    ASSERT_EQ(qel_kst_tak_FaceRegSG_clipFace(&portable.image, &src, &m), QEL_OK);
    qel::faceClipForcePortable(false);
    EXPECT_EQ(fast.rows(), portable.rows()) << "trial " << trial;
    EXPECT_EQ(fast.rows(), naiveClip(src, m, 23, 17)) << "trial " << trial;
  }
}

}  // namespace
