// Drawer tests: 1:1 drawings against a whole-picture decode in every
// rotation, the reduction chosen from the ratio, reduced drawings against
// the decoder's own reduced output and against an area average of the full
// decode, centring and clipping to target rectangles, and the strip shifts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image/Image.h"
#include "image/scale/ImageSizeReducer.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "jpeg/JpegDrawer.h"
#include "runtime/KernelChoice.h"
#include "tests/jpeg/JpegTestSupport.h"

namespace {

using jpeg_test::TestEnvironment;

std::vector<uint8_t> picture(const std::string& name) {
  return jpeg_test::readFile(std::string(KESTRILON_SOURCE_DIR) + "/tests/jpeg/data/" + name);
}

// A decoder over a JPEG held in memory, header read and scans registered.
struct Source {
  TestEnvironment te{8u << 20};
  qel_IStreamMemory memory{};
  qel_JpegDec dec{};
  std::vector<uint8_t> bytes;

  explicit Source(const std::string& name) : bytes(picture(name)) {
    qel_construct_IStreamMemory(&memory, te.env());
    qel_IStreamMemory_setMemory(&memory, bytes.data(), bytes.data() + bytes.size());
    qel_construct_JpegDec(&dec, te.heap());
    EXPECT_EQ(qel_JpegDec_init(&dec, 16, 16), QEL_OK);
    EXPECT_EQ(qel_JpegDec_header(&dec, &memory.base), QEL_OK) << name;
    EXPECT_EQ(qel_JpegDec_moveToScanHead(&dec), QEL_OK) << name;
  }
  ~Source() {
    qel_destruct_JpegDec(&dec);
    qel_destruct_IStreamMemory(&memory);
  }
  // Restarts the picture from its head, as a fresh operation does.
  void rewind() {
    qel_IStreamMemory_setMemory(&memory, bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(qel_JpegDec_header(&dec, &memory.base), QEL_OK);
    EXPECT_EQ(qel_JpegDec_moveToScanHead(&dec), QEL_OK);
  }
};

// A caller-owned codec image of one format, filled with a sentinel.
struct Picture {
  qel_Image image{};
  std::vector<uint8_t> pixels;
  Picture(int32_t w, int32_t h, int32_t format, uint8_t fill = 0xA5) {
    pixels.assign(qel_Image_getSize(w, h, format, 0) + 64, fill);
    qel_construct_Image(&image, nullptr);
    uint8_t* planes[3] = {pixels.data(), nullptr, nullptr};
    const uint32_t y = qel_Image_getSize(w, h, format, 2);
    planes[1] = pixels.data() + y;
    planes[2] = planes[1] + qel_Image_getSize(w, h, format, 4);
    void* arg = planes;
    if (!qel_Image_isYuvPlanar(format) && !qel_Image_isYuvSemiplanar(format) &&
        !qel_Image_isYvuSemiplanar(format)) {
      arg = pixels.data();
    }
    EXPECT_EQ(qel_Image_init(&image, w, h, arg, format), QEL_OK);
  }
  const uint8_t* at(int32_t x, int32_t y, int32_t bpp) const {
    return pixels.data() + (static_cast<size_t>(y) * image.width + x) * bpp;
  }
};

// The whole picture decoded at a reduction, one call of the decoder.
Picture fullDecode(Source& s, int32_t format, int32_t shift) {
  s.rewind();
  EXPECT_EQ(qel_JpegDec_begin(&s.dec, format, shift, 0), QEL_OK);
  Picture p(s.dec.scaledWidth, s.dec.scaledHeight, format);
  EXPECT_EQ(qel_JpegDec_read(&s.dec, &p.image, 0, 0), QEL_OK);
  return p;
}

struct Drawer {
  qel_JpegDrawer d{};
  explicit Drawer(TestEnvironment& te) { qel_construct_JpegDrawer(&d, te.heap()); }
  ~Drawer() { qel_destruct_JpegDrawer(&d); }
};

// Runs a drawing to its end; the number of run calls it took.
int runAll(qel_JpegDrawer* d, qel_Image* out) {
  int calls = 0;
  int32_t last = -1;
  while (d->progress < 32768 && calls < 100000) {
    EXPECT_EQ(qel_JpegDrawer_run(d, out), QEL_OK);
    EXPECT_GT(d->progress, last);  // every call makes progress
    last = d->progress;
    ++calls;
  }
  return calls;
}

int32_t drawInto(Source& s, Drawer& dr, Picture& out, int32_t format, int32_t rotation, int32_t rx,
                 int32_t ry, int64_t offX, int64_t offY, RectInt32 rect, int32_t expAlgo = 0) {
  s.rewind();
  dr.d.rotation = rotation;
  dr.d.reducer.orientation = rotation;
  dr.d.expander.orientation = rotation;
  EXPECT_EQ(qel_JpegDrawer_init(&dr.d, format, s.dec.width, 0), QEL_OK);
  EXPECT_EQ(qel_JpegDrawer_setExpAlgo(&dr.d, expAlgo), QEL_OK);
  const RectInt32 whole{0, 0, out.image.width, out.image.height};
  qel_JpegDrawer_setOutputSize(&dr.d, out.image.width, out.image.height, &whole);
  EXPECT_EQ(qel_JpegDrawer_begin(&dr.d, out.image.width, out.image.height, &s.dec, rx, ry, offX,
                                 offY, &rect),
            QEL_OK);
  return runAll(&dr.d, &out.image);
}

// Source pixel of the unturned picture that lands at destination (x, y).
void sourceOf(int32_t rotation, int32_t x, int32_t y, int32_t w, int32_t h, int32_t* sx,
              int32_t* sy) {
  switch (rotation) {
    case 0:
      *sx = x, *sy = y;
      break;
    case 1:
      *sx = w - 1 - y, *sy = x;
      break;  // dst (col = sy, row = w' - 1 - sx)
    case 2:
      *sx = w - 1 - x, *sy = h - 1 - y;
      break;
    default:
      *sx = y, *sy = h - 1 - x;
      break;
  }
}

class DrawerOneToOne : public ::testing::TestWithParam<const char*> {};

// At 1:1 the drawn picture is the decoded picture, turned, pixel for pixel,
// however many strips and calls it takes.
TEST_P(DrawerOneToOne, EveryRotationMatchesTheWholeDecode) {
  Source s(GetParam());
  const Picture ref = fullDecode(s, QEL_FORMAT_RGB888, 0);
  const int32_t w = s.dec.width, h = s.dec.height;
  for (int32_t rot = 0; rot < 4; ++rot) {
    SCOPED_TRACE(rot);
    Drawer dr(s.te);
    const bool turned = (rot & 1) != 0;
    Picture out(turned ? h : w, turned ? w : h, QEL_FORMAT_RGB888);
    const RectInt32 frame{0, 0, w, h};
    const int calls = drawInto(s, dr, out, QEL_FORMAT_RGB888, rot, 32768, 32768, 0, 0, frame);
    EXPECT_EQ(dr.d.progress, 32768);
    if (h > 40) {
      EXPECT_GT(calls, 1);  // drawn through several strips
    }
    int bad = 0;
    for (int32_t y = 0; y < out.image.height; ++y) {
      for (int32_t x = 0; x < out.image.width; ++x) {
        int32_t sx = 0, sy = 0;
        sourceOf(rot, x, y, w, h, &sx, &sy);
        if (std::memcmp(out.at(x, y, 3), ref.at(sx, sy, 3), 3) != 0) ++bad;
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, DrawerOneToOne,
                         ::testing::Values("s11.jpg", "s22.jpg", "s21.jpg", "large.jpg",
                                           "prog_s22.jpg", "size_17x9.jpg", "size_1x1.jpg",
                                           "grey.jpg", "restart_rows.jpg"));

// The reduction follows the larger ratio's shift (the smaller shift): <= 4096 an eighth, <= 8192 a
// quarter, <= 16384 a half, above that full size.
TEST(JpegDrawer, ReductionFollowsTheRatio) {
  Source s("large.jpg");
  struct Case {
    int32_t rx, ry, shift, rX;
  } cases[] = {{4096, 4096, 3, 32768},   {4097, 4097, 2, 16388},   {8192, 9000, 1, 16384},
               {16384, 16384, 1, 32768}, {16385, 16385, 0, 16385}, {32768, 32768, 0, 32768},
               {65536, 20000, 0, 65536}, {4096, 32768, 0, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rx);
    Drawer dr(s.te);
    Picture out(400, 400, QEL_FORMAT_RGB888);
    const RectInt32 frame{0, 0, 400, 400};
    s.rewind();
    ASSERT_EQ(qel_JpegDrawer_init(&dr.d, QEL_FORMAT_RGB888, s.dec.width, 0), QEL_OK);
    qel_JpegDrawer_begin(&dr.d, 400, 400, &s.dec, c.rx, c.ry, 0, 0, &frame);
    EXPECT_EQ(s.dec.shift, c.shift);
    EXPECT_EQ(dr.d.rX, c.rX);
    EXPECT_EQ(dr.d.invX, (1 << 30) / c.rX);
  }
}

// A ratio of exactly a half decodes at half size and draws at 1:1: the
// result is the decoder's own half-size picture, in every writer family.
TEST(JpegDrawer, HalfRatioEqualsTheDecodersHalfPicture) {
  for (int32_t format : {QEL_FORMAT_RGB888, QEL_FORMAT_RGBA8888, QEL_FORMAT_RGB565,
                         QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_SEMIPLANAR}) {
    SCOPED_TRACE(format);
    Source s("large.jpg");
    const Picture ref = fullDecode(s, format, 1);
    Drawer dr(s.te);
    Picture out(ref.image.width, ref.image.height, format);
    const RectInt32 frame{0, 0, out.image.width, out.image.height};
    drawInto(s, dr, out, format, 0, 16384, 16384, 0, 0, frame);
    const size_t bytes = qel_Image_getSize(ref.image.width, ref.image.height, format, 0);
    EXPECT_EQ(std::memcmp(out.pixels.data(), ref.pixels.data(), bytes), 0);
  }
}

// Box average of the full decode over each destination pixel's footprint,
// an independent model of area reduction.
double psnrAgainstBoxAverage(const Picture& ref, const Picture& out, double scale) {
  double err = 0;
  int64_t count = 0;
  for (int32_t y = 1; y + 1 < out.image.height; ++y) {
    for (int32_t x = 1; x + 1 < out.image.width; ++x) {
      const int32_t x0 = static_cast<int32_t>(std::floor(x / scale));
      const int32_t x1 = std::max(x0 + 1, static_cast<int32_t>(std::floor((x + 1) / scale)));
      const int32_t y0 = static_cast<int32_t>(std::floor(y / scale));
      const int32_t y1 = std::max(y0 + 1, static_cast<int32_t>(std::floor((y + 1) / scale)));
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        int n = 0;
        for (int32_t sy = y0; sy < y1 && sy < ref.image.height; ++sy) {
          for (int32_t sx = x0; sx < x1 && sx < ref.image.width; ++sx) {
            sum += ref.at(sx, sy, 3)[c];
            ++n;
          }
        }
        const double d = sum / n - out.at(x, y, 3)[c];
        err += d * d;
        ++count;
      }
    }
  }
  const double mse = err / static_cast<double>(count);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(JpegDrawer, ReducedDrawingsFollowAnAreaAverage) {
  Source s("large.jpg");
  for (int32_t ratio : {30000, 20000, 16385, 12000, 5000, 3000}) {
    SCOPED_TRACE(ratio);
    const int32_t shift = ratio <= 4096 ? 3 : ratio <= 8192 ? 2 : ratio <= 16384 ? 1 : 0;
    const Picture ref = fullDecode(s, QEL_FORMAT_RGB888, shift);
    const int32_t w = static_cast<int32_t>((int64_t{s.dec.width} * ratio) >> 15);
    const int32_t h = static_cast<int32_t>((int64_t{s.dec.height} * ratio) >> 15);
    Drawer dr(s.te);
    Picture out(w, h, QEL_FORMAT_RGB888);
    const RectInt32 frame{0, 0, w, h};
    drawInto(s, dr, out, QEL_FORMAT_RGB888, 0, ratio, ratio, 0, 0, frame);
    // The same reduction of the whole reduced picture in one reducer call.
    qel_ImageSizeReducer reducer{};
    qel_construct_ImageSizeReducer(&reducer, s.te.heap());
    ASSERT_EQ(qel_ImageSizeReducer_init(&reducer, QEL_FORMAT_RGB888, ref.image.width, 0), QEL_OK);
    reducer.srcLimitWidth = ref.image.width;
    reducer.srcLimitHeight = ref.image.height;
    Picture whole(w, h, QEL_FORMAT_RGB888);
    const int32_t r = ratio << shift;
    qel_ImageSizeReducer_reduce2(&reducer, &whole.image, &ref.image, &frame, r, r, 0, 0, w, h, 0, 0,
                                 3);
    qel_destruct_ImageSizeReducer(&reducer);
    int maxDiff = 0;
    for (size_t i = 0; i < static_cast<size_t>(w) * h * 3; ++i) {
      maxDiff = std::max(maxDiff, std::abs(out.pixels[i] - whole.pixels[i]));
    }
    // The strip's reducer origin is clamped to the current row, worth at
    // most one step of rounding.
    EXPECT_LE(maxDiff, 1);
    EXPECT_GT(psnrAgainstBoxAverage(fullDecode(s, QEL_FORMAT_RGB888, 0), out, ratio / 32768.0),
              20.0);
  }
}

// The drawing road into semi-planar outputs at ratios that are no whole
// fraction (the reducer's weighted two-pass walk, strip by strip) in every
// rotation, and on odd output sizes: the vector forms give the bytes of the
// portable forms, the whole output buffer compared.
TEST(JpegDrawer, ReducedSemiplanarDrawingsMatchThePortableForms) {
  Source s("large.jpg");
  struct Shape {
    int32_t format, ratio, rotation, extra;
  };
  const Shape shapes[] = {
      {QEL_FORMAT_YUV420_SEMIPLANAR, 11796, 0, 0}, {QEL_FORMAT_YUV420_SEMIPLANAR, 11796, 1, 1},
      {QEL_FORMAT_YVU420_SEMIPLANAR, 20000, 2, 1}, {QEL_FORMAT_YUV420_SEMIPLANAR, 20000, 3, 0},
      {QEL_FORMAT_YUV420_SEMIPLANAR, 9000, 0, 1},  {QEL_FORMAT_YUV422_SEMIPLANAR, 5000, 0, 1},
      {QEL_FORMAT_YUV420_SEMIPLANAR, 30000, 0, 1}, {QEL_FORMAT_YUV420_SEMIPLANAR, 3000, 1, 0},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE("format " + std::to_string(shape.format) + " ratio " +
                 std::to_string(shape.ratio) + " rotation " + std::to_string(shape.rotation));
    const bool turned = (shape.rotation & 1) != 0;
    const int32_t w = static_cast<int32_t>((int64_t{s.dec.width} * shape.ratio) >> 15);
    const int32_t h = static_cast<int32_t>((int64_t{s.dec.height} * shape.ratio) >> 15);
    const int32_t outW = (turned ? h : w) + shape.extra;
    const int32_t outH = (turned ? w : h) + shape.extra;
    std::vector<uint8_t> drawn[2];
    for (const bool portable : {false, true}) {
      qel::forceReferenceKernels(portable);
      Drawer dr(s.te);
      Picture out(outW, outH, shape.format);
      const RectInt32 frame{0, 0, turned ? outH : outW, turned ? outW : outH};
      drawInto(s, dr, out, shape.format, shape.rotation, shape.ratio, shape.ratio, 0, 0, frame);
      qel::forceReferenceKernels(false);
      drawn[portable ? 1 : 0] = out.pixels;
    }
    EXPECT_EQ(drawn[0], drawn[1]);
    EXPECT_NE(drawn[0], std::vector<uint8_t>(drawn[0].size(), 0xA5));
  }
}

TEST(JpegDrawer, EnlargedDrawingIsNearestNeighbourOfTheDecode) {
  Source s("size_72x35.jpg");
  const Picture ref = fullDecode(s, QEL_FORMAT_RGB888, 0);
  Drawer dr(s.te);
  const int32_t w = s.dec.width * 4, h = s.dec.height * 4;
  Picture out(w, h, QEL_FORMAT_RGB888);
  const RectInt32 frame{0, 0, w, h};
  drawInto(s, dr, out, QEL_FORMAT_RGB888, 0, 4 * 32768, 4 * 32768, 0, 0, frame);
  int bad = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      if (std::memcmp(out.at(x, y, 3), ref.at(x / 4, y / 4, 3), 3) != 0) {
        if (bad == 0) ADD_FAILURE() << x << "," << y;
        ++bad;
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// A picture drawn at 1:1 into a larger output at even offsets lands there;
// everything outside the drawn area keeps the caller's bytes.
TEST(JpegDrawer, OffsetDrawingLeavesTheRestUntouched) {
  Source s("s22.jpg");
  const Picture ref = fullDecode(s, QEL_FORMAT_RGB888, 0);
  Drawer dr(s.te);
  Picture out(160, 100, QEL_FORMAT_RGB888, 0x5A);
  const RectInt32 frame{0, 0, 160, 100};
  const int32_t ox = 30, oy = 18;
  drawInto(s, dr, out, QEL_FORMAT_RGB888, 0, 32768, 32768, int64_t{ox} << 15, int64_t{oy} << 15,
           frame);
  int bad = 0;
  for (int32_t y = 0; y < 100; ++y) {
    for (int32_t x = 0; x < 160; ++x) {
      const bool inside = x >= ox && x < ox + s.dec.width && y >= oy && y < oy + s.dec.height;
      const uint8_t* p = out.at(x, y, 3);
      if (inside) {
        if (std::memcmp(p, ref.at(x - ox, y - oy, 3), 3) != 0) ++bad;
      } else if (p[0] != 0x5A || p[1] != 0x5A || p[2] != 0x5A) {
        ++bad;
      }
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(dr.d.drawn.left, ox);
  EXPECT_EQ(dr.d.drawn.right, ox + s.dec.width);
}

// A drawing rectangle cuts the drawn area; only the MCU rows it needs are
// decoded into the strip; a rectangle with left >= right ends at once.
TEST(JpegDrawer, DrawRectangleClipsAndEmptyRectangleEndsAtOnce) {
  Source s("large.jpg");
  const Picture ref = fullDecode(s, QEL_FORMAT_RGB888, 0);
  const int32_t w = s.dec.width, h = s.dec.height;
  {
    Drawer dr(s.te);
    Picture out(w, h, QEL_FORMAT_RGB888, 0x11);
    const RectInt32 rect{20, 70, 90, 100};
    drawInto(s, dr, out, QEL_FORMAT_RGB888, 0, 32768, 32768, 0, 0, rect);
    EXPECT_EQ(dr.d.firstRow, 70 / s.dec.mcuHeight);
    int bad = 0;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const bool inside = x >= 20 && x < 90 && y >= 70 && y < 100;
        const uint8_t* p = out.at(x, y, 3);
        if (inside ? std::memcmp(p, ref.at(x, y, 3), 3) != 0 : p[0] != 0x11) ++bad;
      }
    }
    EXPECT_EQ(bad, 0);
  }
  {
    Drawer dr(s.te);
    Picture out(w, h, QEL_FORMAT_RGB888, 0x22);
    const RectInt32 rect{50, 0, 50, h};
    const int calls = drawInto(s, dr, out, QEL_FORMAT_RGB888, 0, 32768, 32768, 0, 0, rect);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dr.d.progress, 32768);
    for (uint8_t b : out.pixels) ASSERT_EQ(b, 0x22);
  }
}

TEST(JpegDrawer, InitRefusesFormatsWithoutAStrip) {
  TestEnvironment te;
  Drawer dr(te);
  for (int32_t format : {2, 35, 56, 254}) {
    EXPECT_EQ(qel_JpegDrawer_init(&dr.d, format, 64, 0), QEL_ERROR_UNSUPPORTED) << format;
  }
  EXPECT_EQ(qel_JpegDrawer_init(&dr.d, QEL_FORMAT_YUV420_SEMIPLANAR, 64, 0), QEL_OK);
  EXPECT_EQ(dr.d.strip.height, qel::kJpegDrawerStripLines);
  EXPECT_EQ(dr.d.shiftParameter, 3);
  // The same arguments again change nothing.
  uint8_t* before = dr.d.strip.plane0;
  EXPECT_EQ(qel_JpegDrawer_init(&dr.d, QEL_FORMAT_YUV420_SEMIPLANAR, 64, 0), QEL_OK);
  EXPECT_EQ(dr.d.strip.plane0, before);
}

// Strip shifts move the last 8 lines (4 chroma lines for 4:2:0) to the top
// and nothing else; 8 lines or fewer stay as they are.
TEST(JpegDrawer, StripShiftsKeepTheLastEightLines) {
  TestEnvironment te;
  struct Case {
    int32_t format;
    qel_JpegDrawerShiftFunc shift;
    int32_t parameter;
  } cases[] = {{QEL_FORMAT_RGB888, qel_JpegDrawer_shiftStripPacked, 3},
               {QEL_FORMAT_YUV422_YUYV, qel_JpegDrawer_shiftStripPacked, 2},
               {QEL_FORMAT_YUV422_PLANAR, qel_JpegDrawer_shiftStripPlanar, 0},
               {QEL_FORMAT_YUV422_SEMIPLANAR, qel_JpegDrawer_shiftStripPlanar, 1},
               {QEL_FORMAT_YUV420_PLANAR, qel_JpegDrawer_shiftStripPlanar, 2},
               {QEL_FORMAT_YUV420_SEMIPLANAR, qel_JpegDrawer_shiftStripPlanar, 3}};
  for (const Case& c : cases) {
    const int32_t format = c.format;
    SCOPED_TRACE(format);
    qel_Image strip{};
    qel_construct_Image(&strip, te.heap());
    ASSERT_EQ(qel_Image_init(&strip, 22, qel::kJpegDrawerStripLines, nullptr, format), QEL_OK);
    qel_Image& st = strip;
    const uint32_t bytes = qel_Image_getSize(st.width, st.height, format, 0);
    for (uint32_t i = 0; i < bytes; ++i) st.plane0[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> before(st.plane0, st.plane0 + bytes);
    c.shift(&st, 22, 8, c.parameter);
    EXPECT_EQ(std::memcmp(st.plane0, before.data(), bytes), 0);
    c.shift(&st, 22, 40, c.parameter);
    // Luma (or the packed pixels): line 32 + r is now line r.
    const int32_t bpp = format == QEL_FORMAT_RGB888 ? 3 : format == QEL_FORMAT_YUV422_YUYV ? 2 : 1;
    const size_t row = static_cast<size_t>(st.alignedWidth) * bpp;
    for (int r = 0; r < 8; ++r) {
      EXPECT_EQ(std::memcmp(st.plane0 + row * r, before.data() + row * (32 + r), row), 0) << r;
    }
    EXPECT_EQ(std::memcmp(st.plane0 + row * 8, before.data() + row * 8, row * 24), 0);
    if (st.plane1 != nullptr && format != QEL_FORMAT_RGB888 && format != QEL_FORMAT_YUV422_YUYV) {
      const bool is420 =
          format == QEL_FORMAT_YUV420_SEMIPLANAR || format == QEL_FORMAT_YUV420_PLANAR;
      const bool planar = format == QEL_FORMAT_YUV420_PLANAR || format == QEL_FORMAT_YUV422_PLANAR;
      const size_t crow = planar ? st.alignedWidth / 2 : st.alignedWidth;
      const int lines = is420 ? 4 : 8, first = is420 ? 16 : 32;
      const size_t off = static_cast<size_t>(st.plane1 - st.plane0);
      for (int r = 0; r < lines; ++r) {
        EXPECT_EQ(std::memcmp(st.plane1 + crow * r, before.data() + off + crow * (first + r), crow),
                  0)
            << "chroma " << r;
      }
    }
    qel_Image_init(&strip, 0, 0, nullptr, QEL_FORMAT_NONE);
  }
}

}  // namespace
