// PG face crops: nearest sampling by source format (with and without the
// integral images), bilinear sampling, the border test, argument codes and
// the crop models.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "face/register/FaceRegPGCrop.h"
#include "image/ImageRgb.h"
#include "tests/face/register/FaceRegTestSupport.h"

namespace {

using facereg::TestHeap;

constexpr uint8_t kUntouched = 0xA5;

// A source image over a buffer of exactly its pixels (no padding), so that a
// read one pixel past the end is caught by the address sanitizer.
struct Source {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chroma;  // semi-planar formats
  qel_kst_tak_Image image{};
  int32_t bpp = 1;

  Source(int32_t w, int32_t h, int32_t format) {
    bpp = format == QEL_FORMAT_RGB888 || format == QEL_FORMAT_BGR888         ? 3
          : (format >= QEL_FORMAT_BGRA8888 && format <= QEL_FORMAT_ARGB8888) ? 4
          : format == QEL_FORMAT_YUV422_YUYV                                 ? 2
                                                                             : 1;
    qel_kst_tak_construct_Image(&image, nullptr);
    image.width = w;
    image.height = h;
    image.format = format;
    image.isExternal = 1;
    // 4:2:2 rows hold whole pixel pairs.
    image.pitch0 = format == QEL_FORMAT_YUV422_YUYV ? (w + 1) / 2 * 4 : w * bpp;
    bytes.resize(size_t(image.pitch0) * h);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 37 + i / 7 * 11 + 3) & 0xFF);
    image.plane0 = bytes.data();
    if (format == QEL_FORMAT_YUV420_SEMIPLANAR) {
      chroma.assign(size_t(w) * ((h + 1) / 2), 128);
      image.plane1 = chroma.data();
      image.pitch1 = w;
    }
  }
  const uint8_t* pixel(int64_t x, int64_t y) const {
    return bytes.data() + y * image.pitch0 + x * bpp;
  }
};

struct Dest {
  std::vector<uint8_t> bytes;
  qel_kst_tak_Image image{};
  Dest(int32_t w, int32_t h, int32_t format = QEL_FORMAT_UINT8) : bytes(size_t(w) * h, kUntouched) {
    qel_kst_tak_construct_Image(&image, nullptr);
    image.width = w;
    image.height = h;
    image.format = format;
    image.isExternal = 1;
    image.plane0 = bytes.data();
    image.pitch0 = w;
  }
  uint8_t at(int32_t i, int32_t j) const { return bytes[size_t(j) * image.width + i]; }
};

// Integral record of a w x h grid over a heap.
struct Integral {
  TestHeap heap{1 << 20};
  qel_kst_tak_FaceFinderImage32 rec{};
  Integral(int32_t w, int32_t h) {
    qel_kst_tak_construct_FaceFinderImage32(&rec, heap.get());
    EXPECT_EQ(qel_kst_tak_FaceFinderImage32_init(&rec, w, h), QEL_OK);
  }
  ~Integral() { qel_kst_tak_destruct_FaceFinderImage32(&rec); }
};

int64_t roundQ15(int64_t v) {
  return (v + 16384) >> 15;
}

// What nearest sampling should give for destination pixel (i, j), or -1 for
// a position outside the source.
int32_t expectedNearest(const Source& s, const qel_kst_tak_Mvec6F32& m, int32_t i, int32_t j,
                        bool luminance) {
  const int64_t x = roundQ15(int64_t{m.a} * i + int64_t{m.b} * j + m.c);
  const int64_t y = roundQ15(int64_t{m.d} * i + int64_t{m.e} * j + m.f);
  if (x < 0 || y < 0 || x >= s.image.width || y >= s.image.height) return -1;
  const int32_t f = s.image.format;
  if (f == QEL_FORMAT_YUV422_YUYV) return s.bytes[y * s.image.pitch0 + (x / 2) * 4];
  const uint8_t* p = s.pixel(x, y);
  if (s.bpp == 1) return p[0];
  int32_t r = 0, g = 0, b = 0, a = 0;
  if (s.bpp == 3) {
    r = f == QEL_FORMAT_RGB888 ? 0 : 2;
    g = 1;
    b = 2 - r;
  } else {
    EXPECT_EQ(qel_kst_tak_ImageUint8888_getUint8888Index(&b, &g, &r, &a, f), QEL_OK);
  }
  if (!luminance) return p[g];
  return int32_t((9798u * p[r] + 19235u * p[g] + 3735u * p[b] + 16384u) >> 15);
}

// Checks both tables of an integral record against sums over dst.
void expectIntegralOf(const Dest& d, const qel_kst_tak_FaceFinderImage32& rec) {
  const int32_t w = d.image.width, h = d.image.height, stride = rec.gridStride;
  for (int32_t j = 0; j <= h; ++j) {
    for (int32_t i = 0; i <= w; ++i) {
      uint32_t sum = 0, sq = 0;
      for (int32_t y = 0; y < j; ++y) {
        for (int32_t x = 0; x < i; ++x) {
          const uint32_t v = d.at(x, y);
          sum += v;
          sq += (v * v) >> 1;
        }
      }
      ASSERT_EQ(rec.sum[j * stride + i], sum) << i << "," << j;
      ASSERT_EQ(rec.sumSq[j * stride + i], sq) << i << "," << j;
    }
  }
}

// A rotated, scaled model that puts part of a 24 x 20 destination outside a
// 31 x 17 source on every side.
constexpr qel_kst_tak_Mvec6F32 kTurned{28000, -9000, -3 * 32768, 8000, 30000, -2 * 32768 + 5000};

TEST(PGCrop, NearestSamplingByFormat) {
  struct Case {
    int32_t format;
    bool keepsOutside;  // cropImage leaves outside pixels as they were
  };
  const Case cases[] = {
      {QEL_FORMAT_UINT8, true},        {QEL_FORMAT_YUV420_SEMIPLANAR, true},
      {QEL_FORMAT_RGB888, false},      {QEL_FORMAT_BGR888, false},
      {QEL_FORMAT_RGBA8888, false},    {QEL_FORMAT_ARGB8888, false},
      {QEL_FORMAT_YUV422_YUYV, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Source src(31, 17, c.format);
    const int32_t w = 24, h = 20;
    for (const qel_kst_tak_Mvec6F32& m :
         {kTurned, qel_kst_tak_Mvec6F32{32768, 0, 0, 0, 32768, 0},
          qel_kst_tak_Mvec6F32{-40000, 0, 30 * 32768, 0, 20000, 16383}}) {
      Dest plain(w, h);
      ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&plain.image, &src.image, &m, QEL_PG_CROP_NEAREST),
                QEL_OK);
      Dest withSums(w, h);
      Integral in(w, h);
      ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&withSums.image, &in.rec, &src.image, &m,
                                                 QEL_PG_CROP_NEAREST),
                QEL_OK);
      int outside = 0;
      for (int32_t j = 0; j < h; ++j) {
        for (int32_t i = 0; i < w; ++i) {
          const int32_t e = expectedNearest(src, m, i, j, false);
          const int32_t eLuma = expectedNearest(src, m, i, j, true);
          outside += e < 0;
          const int32_t want = e >= 0 ? e : c.keepsOutside ? kUntouched : 0;
          ASSERT_EQ(plain.at(i, j), want) << i << "," << j;
          ASSERT_EQ(withSums.at(i, j), eLuma >= 0 ? eLuma : 0) << i << "," << j;
        }
      }
      if (m.a == kTurned.a) {
        EXPECT_GT(outside, 20);  // the outside rules are exercised
      }
      expectIntegralOf(withSums, in.rec);
    }
  }
}

TEST(PGCrop, IdentityCopiesTheTopLeftRegion) {
  const Source src(40, 30, QEL_FORMAT_UINT8);
  const qel_kst_tak_Mvec6F32 id{32768, 0, 0, 0, 32768, 0};
  Dest a(25, 21), b(25, 21), bi(25, 21);
  Integral in(25, 21);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&a.image, &src.image, &id, QEL_PG_CROP_NEAREST),
            QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&b.image, &in.rec, &src.image, &id, 0), QEL_OK);
  // The bilinear sampler reads at the position plus one half: half a pixel
  // back is the identity for it.
  const qel_kst_tak_Mvec6F32 half{32768, 0, -16384, 0, 32768, -16384};
  ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&bi.image, &src.image, &half, QEL_PG_CROP_BILINEAR),
            QEL_OK);
  for (int32_t j = 0; j < 21; ++j) {
    for (int32_t i = 0; i < 25; ++i) {
      ASSERT_EQ(a.at(i, j), *src.pixel(i, j));
      ASSERT_EQ(b.at(i, j), *src.pixel(i, j));
      ASSERT_EQ(bi.at(i, j), *src.pixel(i, j));
    }
  }
}

TEST(PGCrop, EverythingLeftOfTheSource) {
  const qel_kst_tak_Mvec6F32 left{32768, 0, -100 * 32768, 0, 32768, 0};
  const Source grey(20, 20, QEL_FORMAT_UINT8), rgb(20, 20, QEL_FORMAT_RGB888);
  Dest a(8, 8), b(8, 8), c(8, 8);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&a.image, &grey.image, &left, 0), QEL_OK);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&b.image, &rgb.image, &left, 0), QEL_OK);
  Integral in(8, 8);
  ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&c.image, &in.rec, &grey.image, &left, 0), QEL_OK);
  for (int32_t k = 0; k < 64; ++k) {
    EXPECT_EQ(a.bytes[k], kUntouched);
    EXPECT_EQ(b.bytes[k], 0);
    EXPECT_EQ(c.bytes[k], 0);
  }
  for (int32_t k = 0; k < 81; ++k) {
    EXPECT_EQ(in.rec.sum[k], 0u);
    EXPECT_EQ(in.rec.sumSq[k], 0u);
  }
}

TEST(PGCrop, BilinearWeights) {
  // 3 x 2 source: 0 40 80 / 100 140 180.
  Source src(3, 2, QEL_FORMAT_UINT8);
  const uint8_t px[6] = {0, 40, 80, 100, 140, 180};
  std::memcpy(src.bytes.data(), px, 6);
  struct Case {
    int32_t x, y;  // Q15 position handed to the sampler
    uint8_t want;
  };
  const Case cases[] = {
      {32768 - 16384, 32768 - 16384, 140},  // fx = fy = 0: that pixel
      {0, -16384, 20},                      // half way between 0 and 40
      {0, 0, 70},                           // the mean of 0, 40, 100, 140
      {2 * 32768, 32768 - 16384, 180},      // right neighbours outside: only (2, 1) counts
      {-32768, -16384, 0},                  // fx = 1/2 left of column 0: only column 0 counts
      // x0 = -1 with fx = 0: the only neighbours inside weigh nothing, so
      // there is nothing to divide by and the pixel is 0.
      {-49152, 0, 0},
      {5 * 32768, 5 * 32768, 0},  // far outside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    Dest d(1, 1);
    const qel_kst_tak_Mvec6F32 m{32768, 0, c.x, 0, 32768, c.y};
    ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&d.image, &src.image, &m, QEL_PG_CROP_BILINEAR),
              QEL_OK);
    EXPECT_EQ(d.at(0, 0), c.want);
  }
}

TEST(PGCrop, BorderTestAndTheLastPixelOfAShrinkingModel) {
  // Half scale onto a 10-pixel-wide source: the destination's right corner
  // (20) maps to 10.49, which the border test rounds to 10 and counts as
  // inside; the last pixel (19) maps to 9.99 and rounds onto column 10, one
  // past the source.  The crop must not read it.
  for (int32_t format : {QEL_FORMAT_RGB888, QEL_FORMAT_RGBA8888, QEL_FORMAT_YUV422_YUYV}) {
    SCOPED_TRACE(format);
    const Source src(10, 2, format);
    Dest d(20, 2);
    const qel_kst_tak_Mvec6F32 m{16384, 0, 16056, 0, 32768, 0};
    EXPECT_EQ(qel_kst_tak_FaceRegPG_cropImage_nearest_hasIntersection(&d.image, &m, &src.image), 0);
    ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&d.image, &src.image, &m, 0), QEL_OK);
    for (int32_t j = 0; j < 2; ++j) {
      EXPECT_EQ(d.at(19, j), 0);
      EXPECT_EQ(d.at(18, j), expectedNearest(src, m, 18, j, false));
    }
  }
  struct Case {
    qel_kst_tak_Mvec6F32 m;
    int32_t want;
  };
  const Source src(10, 8, QEL_FORMAT_UINT8);
  Dest d(10, 8);
  const Case cases[] = {
      {{32768, 0, 0, 0, 32768, 0}, 0},       // corners exactly on the bounds
      {{32768, 0, 16384, 0, 32768, 0}, 1},   // right corners round to 11
      {{32768, 0, -16385, 0, 32768, 0}, 1},  // left corners round to -1
      {{32768, 0, 0, 0, 32768, -16385}, 1},  // top
      {{16384, 0, 0, 0, 16384, 0}, 0},       // half size, inside
      {{0, 32768, 0, 32768, 0, 0}, 1},       // transposed: 10 rows do not fit 8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel_kst_tak_FaceRegPG_cropImage_nearest_hasIntersection(&d.image, &c.m, &src.image),
              c.want);
  }
  EXPECT_EQ(
      qel_kst_tak_FaceRegPG_cropImage_nearest_hasIntersection(nullptr, &cases[0].m, &src.image), 1);
}

TEST(PGCrop, ExtremeModelsDoNotWrap) {
  // Positions far beyond 32 bits after a few steps: every pixel is outside.
  const Source grey(16, 16, QEL_FORMAT_UINT8), rgb(16, 16, QEL_FORMAT_RGB888);
  for (const qel_kst_tak_Mvec6F32& m :
       {qel_kst_tak_Mvec6F32{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN},
        qel_kst_tak_Mvec6F32{INT32_MIN, 0, 0, 0, INT32_MAX, 0}}) {
    Dest a(40, 40), b(40, 40), c(40, 40);
    Integral in(40, 40);
    ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&a.image, &rgb.image, &m, 0), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&b.image, &in.rec, &grey.image, &m, 0), QEL_OK);
    ASSERT_EQ(qel_kst_tak_FaceRegPG_cropImage(&c.image, &grey.image, &m, 1), QEL_OK);
    for (size_t k = 1; k < a.bytes.size(); ++k) {
      ASSERT_EQ(a.bytes[k], 0) << k;
      ASSERT_EQ(b.bytes[k], 0) << k;
      ASSERT_EQ(c.bytes[k], 0) << k;
    }
  }
}

TEST(PGCrop, RefusedCallsWriteNothing) {
  const Source grey(16, 16, QEL_FORMAT_UINT8), rgb(16, 16, QEL_FORMAT_RGB888);
  Source yvyu(16, 16, QEL_FORMAT_YUV422_YVYU), rgb565(16, 16, QEL_FORMAT_RGB565);
  const qel_kst_tak_Mvec6F32 id{32768, 0, 0, 0, 32768, 0};
  Dest grey8(8, 8), notGrey(8, 8, QEL_FORMAT_RGB888);
  Source noPixels(16, 16, QEL_FORMAT_UINT8);
  noPixels.image.plane0 = nullptr;
  struct Case {
    const char* what;
    qel_kst_tak_Image* dst;
    const qel_kst_tak_Image* src;
    const qel_kst_tak_Mvec6F32* model;
    int32_t interpolation;
    QelResult crop, crop2;
  };
  const Case cases[] = {
      {"dst not UINT8", &notGrey.image, &grey.image, &id, 0, QEL_ERROR_UNSUPPORTED,
       QEL_ERROR_UNSUPPORTED},
      {"interpolation 2", &grey8.image, &grey.image, &id, 2, QEL_ERROR_PARAM, QEL_ERROR_PARAM},
      {"bilinear RGB", &grey8.image, &rgb.image, &id, 1, QEL_ERROR_UNSUPPORTED, QEL_ERROR_PARAM},
      {"YVYU source", &grey8.image, &yvyu.image, &id, 0, QEL_ERROR_UNSUPPORTED,
       QEL_ERROR_UNSUPPORTED},
      {"RGB565 source", &grey8.image, &rgb565.image, &id, 0, QEL_ERROR_UNSUPPORTED,
       QEL_ERROR_UNSUPPORTED},
      {"no model", &grey8.image, &grey.image, nullptr, 0, QEL_ERROR_PARAM, QEL_ERROR_PARAM},
      {"no source", &grey8.image, nullptr, &id, 0, QEL_ERROR_PARAM, QEL_ERROR_PARAM},
      {"source without pixels", &grey8.image, &noPixels.image, &id, 0, QEL_ERROR_PARAM,
       QEL_ERROR_PARAM},
  };
  Integral in(8, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qel_kst_tak_FaceRegPG_cropImage(c.dst, c.src, c.model, c.interpolation), c.crop);
    EXPECT_EQ(qel_kst_tak_FaceRegPG_cropImage2(c.dst, &in.rec, c.src, c.model, c.interpolation),
              c.crop2);
    for (uint8_t v : grey8.bytes) ASSERT_EQ(v, kUntouched);
    for (uint8_t v : notGrey.bytes) ASSERT_EQ(v, kUntouched);
    for (int32_t k = 0; k < 81; ++k) ASSERT_EQ(in.rec.sum[k], 0u);
  }
  // An integral record smaller than the destination would be written past
  // its end: refused.
  Integral small(7, 8);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&grey8.image, &small.rec, &grey.image, &id, 0),
            QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_cropImage2(&grey8.image, nullptr, &grey.image, &id, 0),
            QEL_ERROR_PARAM);
  for (uint8_t v : grey8.bytes) ASSERT_EQ(v, kUntouched);
  // An empty destination is not an error and writes nothing.
  Dest empty(0, 5);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_cropImage(&empty.image, &grey.image, &id, 0), QEL_OK);
}

TEST(PGCrop, FaceCropModelByDirection) {
  // Face box (100, 60, 40): square of side 60 from (90, 50), onto 30 pixels.
  const int32_t k = (60 << 15) / 30;
  struct Case {
    int32_t direction;
    qel_kst_tak_Mvec6F32 want;
  };
  const Case cases[] = {
      {1, {k, 0, 90 << 15, 0, k, 50 << 15}},
      {2, {0, k, 90 << 15, -k, 0, 110 << 15}},
      {4, {-k, 0, 150 << 15, 0, -k, 110 << 15}},
      {8, {0, -k, 150 << 15, k, 0, 50 << 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    qel_kst_tak_Mvec6F32 m{};
    ASSERT_EQ(qel_kst_tak_FaceRegPG_calcFaceCropParam(100, 60, 40, 30, &m, c.direction), QEL_OK);
    EXPECT_EQ(std::memcmp(&m, &c.want, sizeof m), 0)
        << m.a << " " << m.b << " " << m.c << " " << m.d << " " << m.e << " " << m.f;
    // Every crop corner lands on a corner of the square.
    for (int32_t i : {0, 30}) {
      for (int32_t j : {0, 30}) {
        const int64_t x = (int64_t{m.a} * i + int64_t{m.b} * j + m.c) >> 15;
        const int64_t y = (int64_t{m.d} * i + int64_t{m.e} * j + m.f) >> 15;
        EXPECT_TRUE(x == 90 || x == 150) << x;
        EXPECT_TRUE(y == 50 || y == 110) << y;
      }
    }
  }
  qel_kst_tak_Mvec6F32 m{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(qel_kst_tak_FaceRegPG_calcFaceCropParam(100, 60, 40, 30, &m, 3), QEL_ERROR_PARAM);
  EXPECT_EQ(m.a | m.b | m.d | m.e, 0);
  EXPECT_EQ(m.c, 3);
  // A crop size of 0 would divide by zero; a face box far out would wrap the
  // Q15 translation: both refused with the model as it was.
  const qel_kst_tak_Mvec6F32 before{7, 7, 7, 7, 7, 7};
  for (const auto& args : {std::array<int32_t, 4>{100, 60, 40, 0},
                           {100, 60, -4, 30},
                           {70000, 60, 40, 30},
                           {100, 60, 2000000000, 30}}) {
    m = before;
    EXPECT_EQ(qel_kst_tak_FaceRegPG_calcFaceCropParam(args[0], args[1], args[2], args[3], &m, 1),
              QEL_ERROR_PARAM);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  }
  EXPECT_EQ(qel_kst_tak_FaceRegPG_calcFaceCropParam(0, 0, 40, 30, nullptr, 1), QEL_ERROR_PARAM);
}

TEST(PGCrop, RectAndResizeModels) {
  qel_kst_tak_Mvec6F32 m{};
  const RectInt32 crop{0, 0, 30, 20}, source{10, 40, 70, 80};
  ASSERT_EQ(qel_kst_tak_FaceRegPG_calcRectCropParam(&crop, &source, &m), QEL_OK);
  const qel_kst_tak_Mvec6F32 want{65536, 0, 10 << 15, 0, 65536, 40 << 15};
  EXPECT_EQ(std::memcmp(&m, &want, sizeof m), 0);
  const RectInt32 empty{5, 5, 5, 9}, far{70000, 0, 70010, 10};
  EXPECT_EQ(qel_kst_tak_FaceRegPG_calcRectCropParam(&empty, &source, &m), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_kst_tak_FaceRegPG_calcRectCropParam(&crop, &far, &m), QEL_ERROR_PARAM);
  EXPECT_EQ(std::memcmp(&m, &want, sizeof m), 0);

  struct Case {
    int32_t destination, source;
    QelResult code;
    int32_t s;
  };
  const Case cases[] = {
      {60, 120, QEL_OK, 65536},     {120, 60, QEL_OK, 16384},        {3, 32768, QEL_OK, 357913941},
      {0, 60, QEL_ERROR_PARAM, 0},  {60, 32769, QEL_ERROR_PARAM, 0}, {60, 0, QEL_ERROR_PARAM, 0},
      {-5, 60, QEL_ERROR_PARAM, 0}, {40000, 1, QEL_ERROR_PARAM, 0},  // s rounds to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.destination << " " << c.source);
    qel_kst_tak_Mvec6F32 r{9, 9, 9, 9, 9, 9};
    EXPECT_EQ(qel_kst_tak_FaceRegPG_calcResizeParam(c.destination, c.source, &r), c.code);
    if (c.code == QEL_OK) {
      const qel_kst_tak_Mvec6F32 w{c.s, 0, 0, 0, c.s, 0};
      EXPECT_EQ(std::memcmp(&r, &w, sizeof r), 0);
    } else {
      EXPECT_EQ(r.a, 9);
    }
  }
}

}  // namespace
