// Re-encoding through the codec API (functions 16 and 32): the output,
// decoded again, against an independent decode, crop, turn and scale done
// here in floating point (every rotation and scale mode, with target
// rectangles and bars); the edge cases of tiny and extreme outputs; strips
// per MCU height; target sizes reached or reported as missed; the state
// machine around start, process and stop; and a 4000 x 3000 picture re-
// encoded to 1920 x 1080 inside exactly the reported buffer size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg/Pellucor.h"
#include "tests/SharedData.h"
#include "tests/jpeg/JpegMapTestSupport.h"
#include "tests/jpeg/PellucorTestSupport.h"
#include "tests/jpeg/ReferenceTools.h"

namespace {

using pellucor_test::Api;
using pellucor_test::CallerImage;
using pellucor_test::processAll;
using pellucor_test::testPicture;

constexpr int32_t kLarge = 16 << 20;
constexpr int32_t kYuv = QEL_FORMAT_YUV444_YUV;

constexpr const char* kPhotograph = "data/faces/images/matplotlib/grace_hopper.jpg";

std::vector<uint8_t> photograph() {
  return jpeg_test::readFile(shared_data::path(kPhotograph));
}

// A decoded picture, three bytes Y, Cb, Cr per pixel.
struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* at(int32_t x, int32_t y) const {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
};

// The whole JPEG decoded at 1:1 through the decode road.
Picture decode(const std::vector<uint8_t>& jpeg) {
  Picture p;
  Api api(kLarge);
  quelta_Pellucor_setImageFormat(api.h(), "YUV444_YUV");
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
  quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
  if (quelta_Pellucor_start(api.h()) != QEL_OK) return p;
  quelta_Pellucor_getImageSize(api.h(), &p.width, &p.height);
  CallerImage out(p.width, p.height, kYuv);
  quelta_Pellucor_setOutputImage(api.h(), &out.data);
  EXPECT_EQ(processAll(api.h()), QEL_OK);
  quelta_Pellucor_stop(api.h());
  p.pixels = out.pixels;
  return p;
}

// The frame size of a JPEG's SOF0 segment, and its first component's
// sampling byte.
struct Frame {
  int32_t width = 0, height = 0, components = 0, sampling = 0;
};
Frame frameOf(const std::vector<uint8_t>& jpeg) {
  Frame f;
  for (size_t i = 2; i + 10 < jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    const int marker = jpeg[i + 1];
    const size_t length = (size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    if (marker == 0xC0) {
      f.height = (jpeg[i + 5] << 8) | jpeg[i + 6];
      f.width = (jpeg[i + 7] << 8) | jpeg[i + 8];
      f.components = jpeg[i + 9];
      f.sampling = jpeg[i + 11];
      break;
    }
    i += 2 + length;
  }
  return f;
}

struct Job {
  int32_t function = PELLUCOR_FUNCTION_REENCODE;
  int32_t width = 0, height = 0;  // 0: the input's size
  PellucorDecodeParam decode{0, 0, 0};
  PellucorEncodeParam encode{16, 16, 3, 240, 0};
  RectInt32 rect{0, 0, 0, 0};
};

struct Result {
  QelResult start = 0, code = 0;
  int calls = 0;
  int32_t state = 0, progress = 0;
  std::vector<int32_t> progresses;
  std::vector<uint8_t> jpeg;
};

Result reencode(const std::vector<uint8_t>& input, const Job& s, size_t capacity = 8u << 20) {
  Result r;
  Api api(kLarge);
  std::vector<uint8_t> out(capacity);
  EXPECT_EQ(quelta_Pellucor_setFunction(api.h(), s.function), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setInputData(api.h(), input.data(), static_cast<int32_t>(input.size())),
            QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size())),
            QEL_OK);
  if (s.width > 0) {
    EXPECT_EQ(quelta_Pellucor_setReencodeOutputSize(api.h(), s.width, s.height), QEL_OK);
  }
  EXPECT_EQ(quelta_Pellucor_setDecodeParam(api.h(), &s.decode), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setEncodeParam(api.h(), &s.encode), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_setTargetRect(api.h(), &s.rect), QEL_OK);
  r.start = quelta_Pellucor_start(api.h());
  if (r.start != QEL_OK) return r;
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_REENCODE_STARTED);
  do {
    r.code = quelta_Pellucor_process(api.h(), &r.progress);
    r.progresses.push_back(r.progress);
    ++r.calls;
  } while (r.code == QEL_IN_PROGRESS && r.calls < 100000);
  r.state = api.c()->state;
  int32_t written = 0;
  EXPECT_EQ(quelta_Pellucor_getOutputSize(api.h(), &written), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  out.resize(static_cast<size_t>(written));
  r.jpeg = out;
  return r;
}

// ---- The independent transform ---------------------------------------------

// One output coordinate's source taps along an axis: area coverage when
// shrinking, linear interpolation between the two nearest samples when
// enlarging; empty when the coordinate lies outside the picture.
struct Taps {
  std::vector<std::pair<int32_t, double>> taps;
  bool inside = false;
  double distance = 0;  // from the picture's edge, in output pixels (negative outside)
};

Taps tapsFor(double first, double scale, int32_t size) {
  // Output pixel [o, o + 1) covers source [first, first + 1 / scale).
  Taps t;
  const double a = first, b = first + 1.0 / scale;
  const double centre = (a + b) / 2;
  t.distance = std::min(centre, size - centre) * scale;
  t.inside = centre >= 0 && centre < size;
  if (!t.inside) return t;
  if (scale >= 1.0) {
    const double u = centre - 0.5;
    const int32_t i0 = static_cast<int32_t>(std::floor(u));
    const double f = u - i0;
    t.taps.push_back({std::clamp(i0, 0, size - 1), 1 - f});
    t.taps.push_back({std::clamp(i0 + 1, 0, size - 1), f});
    return t;
  }
  for (int32_t i = static_cast<int32_t>(std::floor(a)); i < b; ++i) {
    const double w = std::min<double>(b, i + 1) - std::max<double>(a, i);
    if (w > 0) t.taps.push_back({std::clamp(i, 0, size - 1), w * scale});
  }
  return t;
}

struct Expected {
  Picture picture;
  std::vector<int8_t> kind;  // 1 picture, 0 bar, -1 near an edge (not compared)
};

// The output the setup asks for, made from the decoded input: the source
// rectangle scaled by the scale mode, centred in the output seen in the
// picture's orientation, turned, with zero bytes where the picture is not.
Expected transform(const Picture& in, const Job& s, int32_t Wo, int32_t Ho) {
  const bool turned = (s.decode.rotation & 1) != 0;
  const int32_t fw = turned ? Ho : Wo, fh = turned ? Wo : Ho;  // the frame
  RectInt32 r{0, 0, in.width, in.height};
  if (s.rect.right > 0) r = s.rect;
  const double w = r.right - r.left, h = r.bottom - r.top;
  double sx = 1, sy = 1;
  if (s.decode.scaleMode == 1) sx = sy = std::min(fw / w, fh / h);
  if (s.decode.scaleMode == 2) sx = fw / w, sy = fh / h;
  const double x0 = r.left + (0 - (fw - w * sx) / 2) / sx;  // source x at frame x 0
  const double y0 = r.top + (0 - (fh - h * sy) / 2) / sy;
  Expected e;
  e.picture.width = Wo;
  e.picture.height = Ho;
  e.picture.pixels.assign(static_cast<size_t>(Wo) * Ho * 3, 0);
  e.kind.assign(static_cast<size_t>(Wo) * Ho, 0);
  std::vector<Taps> columns(fw), rows(fh);
  for (int32_t x = 0; x < fw; ++x) columns[x] = tapsFor(x0 + x / sx, sx, in.width);
  for (int32_t y = 0; y < fh; ++y) rows[y] = tapsFor(y0 + y / sy, sy, in.height);
  for (int32_t oy = 0; oy < Ho; ++oy) {
    for (int32_t ox = 0; ox < Wo; ++ox) {
      int32_t fx = ox, fy = oy;
      switch (s.decode.rotation) {
        case 1:
          fx = Ho - 1 - oy, fy = ox;
          break;
        case 2:
          fx = Wo - 1 - ox, fy = Ho - 1 - oy;
          break;
        case 3:
          fx = oy, fy = Wo - 1 - ox;
          break;
        default:
          break;
      }
      const Taps& tx = columns[fx];
      const Taps& ty = rows[fy];
      const size_t at = static_cast<size_t>(oy) * Wo + ox;
      const double edge = std::min(tx.distance, ty.distance);
      if (tx.inside && ty.inside) {
        double sum[3] = {0, 0, 0}, weight = 0;
        for (const auto& [yi, wy] : ty.taps) {
          for (const auto& [xi, wx] : tx.taps) {
            const uint8_t* p = in.at(xi, yi);
            for (int k = 0; k < 3; ++k) sum[k] += wx * wy * p[k];
            weight += wx * wy;
          }
        }
        for (int k = 0; k < 3; ++k) {
          e.picture.pixels[at * 3 + k] = static_cast<uint8_t>(std::lround(sum[k] / weight));
        }
        e.kind[at] = edge >= 3 ? 1 : -1;
      } else {
        e.kind[at] = edge <= -16 ? 0 : -1;  // bars, away from the ringing of the edge
      }
    }
  }
  return e;
}

struct Comparison {
  double psnr = 0;
  int32_t dx = 0, dy = 0;  // the output's shift against the expectation that fits best
  size_t pictureCount = 0, barCount = 0, barsNotZero = 0;
};

// The squared error of the picture pixels with the output read at (x + dx,
// y + dy), over the three components; false when a pixel falls outside.
double shiftedError(const Picture& got, const Expected& want, int32_t dx, int32_t dy,
                    size_t* count) {
  double err = 0;
  *count = 0;
  for (int32_t y = 0; y < want.picture.height; ++y) {
    for (int32_t x = 0; x < want.picture.width; ++x) {
      if (want.kind[static_cast<size_t>(y) * want.picture.width + x] != 1) continue;
      const int32_t gx = std::clamp(x + dx, 0, got.width - 1);
      const int32_t gy = std::clamp(y + dy, 0, got.height - 1);
      const uint8_t* g = got.at(gx, gy);
      const uint8_t* w = want.picture.at(x, y);
      for (int k = 0; k < 3; ++k) err += double(g[k] - w[k]) * (g[k] - w[k]);
      ++*count;
    }
  }
  return err;
}

// The output against the expectation, allowing the placement to differ by
// up to two pixels each way (centring on even offsets rounds differently
// per rotation); bars are checked where they are expected, away from the
// picture's edge.
Comparison compare(const Picture& got, const Expected& want) {
  Comparison c;
  double best = -1;
  for (int32_t dy = -2; dy <= 2; ++dy) {
    for (int32_t dx = -2; dx <= 2; ++dx) {
      size_t n = 0;
      const double err = shiftedError(got, want, dx, dy, &n);
      if (best < 0 || err < best) best = err, c.dx = dx, c.dy = dy, c.pictureCount = n;
    }
  }
  for (size_t i = 0; i < want.kind.size(); ++i) {
    const uint8_t* g = got.pixels.data() + i * 3;
    if (want.kind[i] != 0) continue;
    ++c.barCount;
    if (g[0] > 2 || g[1] > 2 || g[2] > 2) ++c.barsNotZero;
  }
  const double mse = c.pictureCount == 0 ? 0 : best / (3.0 * c.pictureCount);
  c.psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  return c;
}

struct TransformCase {
  const char* name;
  int32_t width, height;
  int32_t scaleMode, rotation, expAlgo;
  RectInt32 rect;
  bool bars;  // bars expected (a uniform scale into a box of another aspect ratio)
};

// Every rotation and scale mode of a photograph, fitted into boxes of other
// aspect ratios (bars on two sides), filled, cut to a target rectangle and
// enlarged from one, against the independent transform.
TEST(PellucorReencode, MatchesAnIndependentDecodeTurnAndScale) {
  KESTRILON_SKIP_WITHOUT_SHARED(kPhotograph);
  const std::vector<uint8_t> jpeg = photograph();
  ASSERT_FALSE(jpeg.empty());
  const Picture in = decode(jpeg);  // 512 x 600
  ASSERT_EQ(in.width, 512);
  const TransformCase cases[] = {
      {"own size", 0, 0, 0, 0, 0, {0, 0, 0, 0}, false},
      {"fit wide box", 400, 200, 1, 0, 0, {0, 0, 0, 0}, true},
      {"fit tall box", 150, 330, 1, 0, 0, {0, 0, 0, 0}, true},
      {"fill", 250, 170, 2, 0, 0, {0, 0, 0, 0}, false},
      {"1:1 crop in a box", 300, 260, 0, 0, 0, {100, 150, 400, 410}, false},
      {"rect fitted", 240, 240, 1, 0, 0, {64, 96, 448, 416}, false},
      {"rect enlarged", 620, 500, 2, 0, 1, {200, 180, 330, 300}, false},
      {"rect enlarged nearest", 500, 500, 1, 0, 0, {200, 180, 330, 300}, false},
  };
  for (const TransformCase& tc : cases) {
    for (int32_t rotation = 0; rotation < 4; ++rotation) {
      SCOPED_TRACE(std::string(tc.name) + ", rotation " + std::to_string(rotation));
      Job s;
      s.width = tc.width;
      s.height = tc.height;
      s.decode = {tc.scaleMode, rotation, tc.expAlgo};
      s.rect = tc.rect;
      const Result r = reencode(jpeg, s);
      ASSERT_EQ(r.start, QEL_OK);
      EXPECT_EQ(r.code, QEL_OK);
      EXPECT_EQ(r.state, PELLUCOR_STATE_REENCODE_DONE);
      EXPECT_EQ(r.progress, 32768);
      const int32_t Wo = tc.width > 0 ? tc.width : in.width;
      const int32_t Ho = tc.height > 0 ? tc.height : in.height;
      const Picture out = decode(r.jpeg);
      ASSERT_EQ(out.width, Wo);
      ASSERT_EQ(out.height, Ho);
      const Comparison c = compare(out, transform(in, s, Wo, Ho));
      EXPECT_GT(c.psnr, 30.0);
      EXPECT_GT(c.pictureCount, static_cast<size_t>(Wo) * Ho / 4);
      EXPECT_EQ(c.barsNotZero, 0u);
      if (tc.bars) {
        EXPECT_GT(c.barCount, 0u);
      }
      std::printf("%-22s rot %d: PSNR %.2f dB at shift (%d, %d), %zu bar pixels\n", tc.name,
                  rotation, c.psnr, c.dx, c.dy, c.barCount);
    }
  }
}

}  // namespace

namespace {

// ---- Edge cases --------------------------------------------------------------

// At its own size with scale mode 0 and rotation 0 the picture comes back
// after a second compression, with no bars.
TEST(PellucorReencode, OwnSizeReproducesThePicture) {
  for (const char* name : {"large.jpg", "s22.jpg", "prog_s21.jpg", "size_17x9.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = testPicture(name);
    const Picture in = decode(jpeg);
    Job s;
    s.encode.quality = 256;
    const Result r = reencode(jpeg, s);
    ASSERT_EQ(r.code, QEL_OK);
    const Picture out = decode(r.jpeg);
    ASSERT_EQ(out.width, in.width);
    ASSERT_EQ(out.height, in.height);
    int worst = 0;
    double err = 0;
    for (size_t i = 0; i < in.pixels.size(); ++i) {
      const int d = std::abs(in.pixels[i] - out.pixels[i]);
      worst = std::max(worst, d);
      err += double(d) * d;
    }
    const double psnr = 10.0 * std::log10(255.0 * 255.0 * in.pixels.size() / std::max(err, 1.0));
    EXPECT_GT(psnr, 40.0);
    EXPECT_LT(worst, 24);
  }
}

struct Tiny {
  int32_t width, height;
};

// Tiny, one-pixel and extreme outputs, in every rotation and scale mode,
// from pictures of ordinary and extreme sizes, also through the size trial
// of a target size: each ends in state 11 with a complete file of the
// asked size, after one process call per 16 rows and pass.
TEST(PellucorReencode, TinyAndExtremeOutputsComplete) {
  const Tiny sizes[] = {{1, 1}, {64, 1}, {1, 64}, {2000, 1}, {1, 1500}, {7, 5}, {17, 9}, {3, 40}};
  struct Input {
    const char* name;
    int32_t target;
  };
  const Input inputs[] = {{"large.jpg", 0},           {"size_1x1.jpg", 0}, {"size_17x9.jpg", 0},
                          {"size_72x35_prog.jpg", 0}, {"large.jpg", 700},  {"size_1x1.jpg", 700}};
  for (const Input& in : inputs) {
    const std::vector<uint8_t> jpeg = testPicture(in.name);
    for (const Tiny& t : sizes) {
      for (int32_t mode = 0; mode < 3; ++mode) {
        for (int32_t rotation = 0; rotation < 4; ++rotation) {
          SCOPED_TRACE(std::string(in.name) + " target " + std::to_string(in.target) + " " +
                       std::to_string(t.width) + "x" + std::to_string(t.height) + " mode " +
                       std::to_string(mode) + " rotation " + std::to_string(rotation));
          Job s;
          s.width = t.width;
          s.height = t.height;
          s.decode = {mode, rotation, rotation & 1};
          s.encode = {8, 8, 3, 200, in.target};
          const Result r = reencode(jpeg, s);
          ASSERT_EQ(r.start, QEL_OK);
          EXPECT_TRUE(r.code == QEL_OK || (in.target != 0 && r.code == QEL_ERROR_IO)) << r.code;
          EXPECT_EQ(r.state, PELLUCOR_STATE_REENCODE_DONE);
          EXPECT_EQ(r.progress, 32768);
          const int32_t strips = (t.height + 15) / 16;
          if (in.target == 0) {
            EXPECT_EQ(r.calls, strips);
          } else {
            EXPECT_EQ(r.calls % strips, 0);
          }
          const Frame f = frameOf(r.jpeg);
          EXPECT_EQ(f.width, t.width);
          EXPECT_EQ(f.height, t.height);
          const Picture out = decode(r.jpeg);
          EXPECT_EQ(out.width, t.width);
        }
      }
    }
  }
}

// Target rectangles that reach past the picture, or lie wholly beside it:
// what no picture pixel covers is zero bytes in every scale mode (bars, or
// rows and columns nothing draws), never what the heap held before.
TEST(PellucorReencode, RectanglesPastThePictureGiveZeroBytes) {
  const std::vector<uint8_t> jpeg = testPicture("large.jpg");  // 192 x 128
  const Picture in = decode(jpeg);
  struct Case {
    RectInt32 rect;
    bool outside;
  };
  const Case cases[] = {{{150, 100, 250, 190}, false}, {{300, 0, 400, 100}, true}};
  for (const Case& k : cases) {
    for (int32_t mode = 0; mode < 3; ++mode) {
      for (int32_t rotation = 0; rotation < 4; ++rotation) {
        SCOPED_TRACE(std::to_string(k.rect.left) + " mode " + std::to_string(mode) + " rotation " +
                     std::to_string(rotation));
        Job s;
        s.width = 80;
        s.height = 60;
        s.decode = {mode, rotation, 0};
        s.rect = k.rect;
        const Result r = reencode(jpeg, s);
        ASSERT_EQ(r.code, QEL_OK);
        EXPECT_EQ(r.state, PELLUCOR_STATE_REENCODE_DONE);
        const Picture out = decode(r.jpeg);
        ASSERT_EQ(out.width, 80);
        size_t zero = 0;
        for (size_t i = 0; i < out.pixels.size(); i += 3) {
          zero += out.pixels[i] <= 2 && out.pixels[i + 1] <= 2 && out.pixels[i + 2] <= 2;
        }
        if (k.outside) {
          EXPECT_EQ(zero, out.pixels.size() / 3);
        } else {
          // Zero wherever the independent transform finds no picture.
          const Comparison c = compare(out, transform(in, s, 80, 60));
          EXPECT_GT(c.barCount, 0u);
          EXPECT_EQ(c.barsNotZero, 0u);
          EXPECT_GT(c.psnr, 28.0);
        }
      }
    }
  }
}

// An 8-line MCU encodes two MCU rows per strip, a 16-line one one; both
// take one call per 16 output rows and give the same picture.
TEST(PellucorReencode, McuHeightsShareTheStrips) {
  KESTRILON_SKIP_WITHOUT_SHARED(kPhotograph);
  const std::vector<uint8_t> jpeg = photograph();
  Picture pictures[2];
  const int32_t heights[2] = {8, 16};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(heights[i]);
    Job s;
    s.width = 300;
    s.height = 100;  // six strips and a part
    s.decode = {2, 1, 0};
    s.encode = {16, heights[i], 3, 240, 0};
    const Result r = reencode(jpeg, s);
    ASSERT_EQ(r.code, QEL_OK);
    EXPECT_EQ(r.calls, 7);
    for (size_t k = 1; k < r.progresses.size(); ++k)
      EXPECT_GT(r.progresses[k], r.progresses[k - 1]);
    const Frame f = frameOf(r.jpeg);
    EXPECT_EQ(f.sampling, heights[i] == 8 ? 0x21 : 0x22);
    pictures[i] = decode(r.jpeg);
  }
  Expected e;
  e.picture = pictures[1];
  e.kind.assign(static_cast<size_t>(300) * 100, 1);
  EXPECT_GT(compare(pictures[0], e).psnr, 38.0);
  EXPECT_EQ(compare(pictures[0], e).dx, 0);
  EXPECT_EQ(compare(pictures[0], e).dy, 0);
  // A grey output is coded in 8 x 8 MCUs: still one call per 16 rows.
  Job grey;
  grey.width = 300;
  grey.height = 100;
  grey.encode = {16, 16, 1, 240, 0};
  const Result g = reencode(jpeg, grey);
  EXPECT_EQ(g.code, QEL_OK);
  EXPECT_EQ(g.calls, 7);
  EXPECT_EQ(frameOf(g.jpeg).components, 1);
}

// ---- Target size ----------------------------------------------------------------

// Reachable targets are met on the first pass or after retries along the
// size table; a target below what quality 1 gives ends with a complete
// file and 0x80000008, as an encode does.
TEST(PellucorReencode, TargetSizeReachedOrReportedAsMissed) {
  KESTRILON_SKIP_WITHOUT_SHARED(kPhotograph);
  const std::vector<uint8_t> jpeg = photograph();
  struct Case {
    int32_t width, height, rotation, target;
    bool reachable;
  };
  const Case cases[] = {
      {512, 600, 0, 60000, true},  {512, 600, 0, 25000, true},
      {512, 600, 1, 12000, true},  {320, 240, 2, 8000, true},
      {1000, 900, 3, 90000, true}, {512, 600, 0, 3000, false},
      {40, 30, 0, 200, false},     {5, 3, 1, 100000, true},
      {64, 8, 0, 100, false},  // one strip: retries halve the progress of its only step
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + " target " +
                 std::to_string(k.target));
    Job s;
    s.width = k.width;
    s.height = k.height;
    s.decode = {1, k.rotation, 1};
    s.encode = {16, 16, 3, 256, k.target};
    const Result r = reencode(jpeg, s);
    ASSERT_EQ(r.start, QEL_OK);
    EXPECT_EQ(r.state, PELLUCOR_STATE_REENCODE_DONE);
    EXPECT_EQ(r.progress, 32768);
    const Picture out = decode(r.jpeg);
    EXPECT_EQ(out.width, k.width);  // complete either way
    if (k.reachable) {
      EXPECT_EQ(r.code, QEL_OK);
      EXPECT_LE(r.jpeg.size(), static_cast<size_t>(k.target));
    } else {
      EXPECT_EQ(r.code, QEL_ERROR_IO);
      EXPECT_GT(r.jpeg.size(), static_cast<size_t>(k.target));
    }
    std::printf("%4dx%-4d target %6d: %6zu bytes, %d calls\n", k.width, k.height, k.target,
                r.jpeg.size(), r.calls);
  }
}

}  // namespace

namespace {

// ---- Buffer size -------------------------------------------------------------

// A 4000 x 3000 baseline JPEG of a tiled photograph.
std::vector<uint8_t> largeJpeg() {
  const Picture tile = decode(photograph());
  // No picture to tile (the photograph did not decode): nothing to encode.
  if (tile.width < 1 || tile.height < 1) return {};
  const int32_t w = 4000, h = 3000;
  CallerImage src(w, h, kYuv);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      std::memcpy(src.pixels.data() + (static_cast<size_t>(y) * w + x) * 3,
                  tile.at(x % tile.width, y % tile.height), 3);
    }
  }
  Api api(kLarge);
  std::vector<uint8_t> out(16u << 20);
  quelta_Pellucor_setImageFormat(api.h(), "YUV444_YUV");
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_ENCODE);
  const PellucorEncodeParam param{16, 16, 3, 200, 0};
  quelta_Pellucor_setEncodeParam(api.h(), &param);
  quelta_Pellucor_setInputImage(api.h(), &src.data);
  quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  EXPECT_EQ(processAll(api.h()), QEL_OK);
  int32_t size = 0;
  quelta_Pellucor_getOutputSize(api.h(), &size);
  quelta_Pellucor_stop(api.h());
  out.resize(static_cast<size_t>(size));
  return out;
}

// 4000 x 3000 to 1920 x 1080, fitted and turned, with and without a target
// size, inside exactly the buffer the API reports, for the re-encode's own
// format and for the JNI bridge's two-byte format.
TEST(PellucorReencodeBufferSize, LargePictureRunsInsideTheReportedSize) {
  KESTRILON_SKIP_WITHOUT_SHARED(kPhotograph);
  const std::vector<uint8_t> jpeg = largeJpeg();
  ASSERT_GT(jpeg.size(), 100000u);
  std::vector<uint8_t> out(4u << 20);
  // The strips are "YUV444_YUV" whatever the format named: a two-byte
  // format asks for as much.
  const int32_t size = quelta_Pellucor_getBufferSize("YUV444_YUV", 4000, 3000, 1920, 1080, 16);
  EXPECT_EQ(quelta_Pellucor_getBufferSize("YUV420_SEMIPLANAR", 4000, 3000, 1920, 1080, 16), size);
  EXPECT_EQ(quelta_Pellucor_getBufferSize("RGB565", 4000, 3000, 1920, 1080, 16 | 1), size);
  for (const char* format : {"YUV420_SEMIPLANAR", "YUV444_YUV"}) {
    {
      const int32_t target = std::strcmp(format, "YUV444_YUV") == 0 ? 400000 : 0;
      SCOPED_TRACE(std::string(format) + " target " + std::to_string(target));
      Api api(size);
      ASSERT_EQ(api.initResult(), QEL_OK);
      ASSERT_EQ(quelta_Pellucor_setImageFormat(api.h(), format), QEL_OK);
      ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_REENCODE), QEL_OK);
      quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
      quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
      quelta_Pellucor_setReencodeOutputSize(api.h(), 1920, 1080);
      const PellucorDecodeParam decode{1, 1, 1};
      quelta_Pellucor_setDecodeParam(api.h(), &decode);
      const PellucorEncodeParam encode{16, 16, 3, 230, target};
      quelta_Pellucor_setEncodeParam(api.h(), &encode);
      ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
      int calls = 0;
      EXPECT_EQ(processAll(api.h(), &calls), QEL_OK);
      EXPECT_EQ(api.c()->state, PELLUCOR_STATE_REENCODE_DONE);
      const uint32_t written = api.c()->output->tell(api.c()->output->object);
      EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
      if (target != 0) {
        EXPECT_LE(written, static_cast<uint32_t>(target));
      }
      std::printf("%s target %d: buffer %d, peak %zu bytes, %d calls, %u bytes out\n", format,
                  target, size, api.peakBytes(), calls, written);
    }
  }
  const Frame f = frameOf(std::vector<uint8_t>(out.begin(), out.begin() + 1024));
  EXPECT_EQ(f.width, 1920);
  EXPECT_EQ(f.height, 1080);
}

}  // namespace

namespace {

// ---- States, failures and files ----------------------------------------------------

TEST(PellucorReencodeApi, StatesFromStartToStop) {
  const std::vector<uint8_t> jpeg = testPicture("large.jpg");  // 192 x 128
  std::vector<uint8_t> out(1u << 20);
  Api api(kLarge);
  ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_REENCODE), QEL_OK);
  quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
  quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
  ASSERT_EQ(quelta_Pellucor_setReencodeOutputSize(api.h(), 64, 32), QEL_OK);
  ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_REENCODE_STARTED);
  int32_t w = 0, h = 0;
  EXPECT_EQ(quelta_Pellucor_getImageSize(api.h(), &w, &h), QEL_OK);
  EXPECT_EQ(w, 192);
  EXPECT_EQ(h, 128);
  char name[32] = {};
  quelta_Pellucor_getImageFormat(api.h(), name, sizeof name);
  EXPECT_STREQ(name, "YUV444_YUV");
  // Still adjustable before the first step: a wider output than the strip
  // allocated at start gets a strip of its own width.
  EXPECT_EQ(quelta_Pellucor_setReencodeOutputSize(api.h(), 300, 40), QEL_OK);
  const PellucorDecodeParam fit{1, 3, 0};
  EXPECT_EQ(quelta_Pellucor_setDecodeParam(api.h(), &fit), QEL_OK);
  int32_t progress = -1;
  EXPECT_EQ(quelta_Pellucor_process(api.h(), &progress), QEL_IN_PROGRESS);
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_REENCODE_RUNNING);
  EXPECT_GT(progress, 0);
  EXPECT_LT(progress, 32768);
  // Running: the operation's parameters are fixed.
  EXPECT_EQ(quelta_Pellucor_setReencodeOutputSize(api.h(), 50, 50), QEL_ERROR_STATE);
  EXPECT_EQ(quelta_Pellucor_setDecodeParam(api.h(), &fit), QEL_ERROR_STATE);
  EXPECT_EQ(quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE), QEL_ERROR_STATE);
  int32_t written = 0;
  EXPECT_EQ(quelta_Pellucor_getOutputSize(api.h(), &written), QEL_ERROR_STATE);
  EXPECT_EQ(quelta_Pellucor_process(api.h(), &progress), QEL_IN_PROGRESS);
  EXPECT_EQ(quelta_Pellucor_process(api.h(), &progress), QEL_OK);
  EXPECT_EQ(progress, 32768);
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_REENCODE_DONE);
  EXPECT_EQ(quelta_Pellucor_getImageSize(api.h(), &w, &h), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_process(api.h(), &progress), QEL_ERROR_STATE);
  // The finished file's size, as after an encode.
  EXPECT_EQ(quelta_Pellucor_getOutputSize(api.h(), &written), QEL_OK);
  EXPECT_GT(written, 600);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_getOutputSize(api.h(), &written), QEL_ERROR_STATE);
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_IDLE);
  EXPECT_EQ(api.c()->reencodeStrip.plane0, nullptr);
  quelta_Pellucor_getImageFormat(api.h(), name, sizeof name);
  EXPECT_STREQ(name, "YUV444_YUV");
  const Frame f = frameOf(std::vector<uint8_t>(out.begin(), out.begin() + written));
  EXPECT_EQ(f.width, 300);
  EXPECT_EQ(f.height, 40);
  EXPECT_EQ(decode(std::vector<uint8_t>(out.begin(), out.begin() + written)).height, 40);
}

// Operations after one another in one context reach the same heap peak:
// stop gives back the strip and everything the re-encode took.
TEST(PellucorReencodeApi, RepeatedOperationsKeepTheHeap) {
  const std::vector<uint8_t> jpeg = testPicture("large.jpg");
  std::vector<uint8_t> out(1u << 20);
  Api api(kLarge);
  size_t peaks[3] = {0, 0, 0};
  for (size_t& peak : peaks) {
    quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_REENCODE);
    quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
    quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
    quelta_Pellucor_setReencodeOutputSize(api.h(), 150, 90);
    const PellucorEncodeParam target{16, 16, 3, 256, 4000};
    quelta_Pellucor_setEncodeParam(api.h(), &target);
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    EXPECT_EQ(processAll(api.h()), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
    peak = api.peakBytes();
  }
  EXPECT_EQ(peaks[1], peaks[0]);
  EXPECT_EQ(peaks[2], peaks[0]);
}

// A start that cannot open its input, or is asked for an output no JPEG
// frame can have, answers the error, stays in state 2 and leaves no host
// file open; a full memory output ends the operation with 0x80000008.
TEST(PellucorReencodeApi, FailuresAreReportedAndLeaveNothingOpen) {
  jpeg_test::HostLog log;
  const qel_IFCallback cb = pellucor_test::hostCallbacks(&log);
  jpeg_test::TempDir dir;
  const std::string missing = dir.file("missing.jpg");
  const std::string outPath = dir.file("out.jpg");
  const std::vector<uint8_t> jpeg = testPicture("large.jpg");
  const std::vector<uint8_t> garbage(300, 0x5A);
  {
    Api api(kLarge, &cb);
    quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_REENCODE);
    quelta_Pellucor_setInputFile(api.h(), missing.c_str(), static_cast<int32_t>(missing.size()));
    quelta_Pellucor_setOutputFile(api.h(), outPath.c_str(), static_cast<int32_t>(outPath.size()));
    EXPECT_NE(quelta_Pellucor_start(api.h()), QEL_OK);
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_FUNCTION_SET);
    EXPECT_EQ(log.filesOpened, log.closes);
    // The same function starts once the input is readable.
    quelta_Pellucor_setInputData(api.h(), garbage.data(), static_cast<int32_t>(garbage.size()));
    EXPECT_NE(quelta_Pellucor_start(api.h()), QEL_OK);
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_FUNCTION_SET);
    quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
    EXPECT_EQ(quelta_Pellucor_setReencodeOutputSize(api.h(), 65536, 10), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_ERROR_PARAM);
    EXPECT_EQ(api.c()->state, PELLUCOR_STATE_FUNCTION_SET);
    EXPECT_EQ(log.filesOpened, log.closes);
    EXPECT_EQ(quelta_Pellucor_setReencodeOutputSize(api.h(), 100, 70), QEL_OK);
    // File to file: every strip rewinds the file input.
    const std::string inPath = dir.file("in.jpg");
    jpeg_test::writeFile(inPath, jpeg);
    quelta_Pellucor_setInputFile(api.h(), inPath.c_str(), static_cast<int32_t>(inPath.size()));
    ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
    int calls = 0;
    EXPECT_EQ(processAll(api.h(), &calls), QEL_OK);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
    EXPECT_EQ(log.filesOpened, log.closes);
    EXPECT_EQ(log.creates, log.destroys);
  }
  const std::vector<uint8_t> file = jpeg_test::readFile(outPath);
  Job same;
  same.width = 100;
  same.height = 70;
  same.encode = {8, 8, 3, 256, 0};             // the API's defaults
  EXPECT_EQ(file, reencode(jpeg, same).jpeg);  // as from memory to memory
  EXPECT_EQ(frameOf(file).width, 100);
  EXPECT_EQ(decode(file).height, 70);
  if (reference_tools::wideBuild() && reference_tools::available("djpeg")) {
    // An independent decoder reads the file without a word.
    const reference_tools::Tool t = reference_tools::run("djpeg -ppm '" + outPath + "'");
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.err, "");
    const reference_tools::Pnm p = reference_tools::parsePnm(t.out);
    EXPECT_EQ(p.width, 100);
    EXPECT_EQ(p.height, 70);
  }
  // A memory output too small for the file.
  Job s;
  s.width = 150;
  s.height = 100;
  const Result r = reencode(jpeg, s, 700);
  EXPECT_EQ(r.code, QEL_ERROR_IO);
  EXPECT_EQ(r.state, PELLUCOR_STATE_REENCODE_DONE);
}

}  // namespace

namespace {

// ---- Maps (function 32) ------------------------------------------------------

struct Mapped {
  QelResult code = 0;
  int32_t decoderMode = 0;  // while re-encoding
  std::vector<uint8_t> jpeg, map;
};

// Function 32 from memory blocks: the input with its map, the output with
// its map.
Mapped reencodeWithMaps(const std::vector<uint8_t>& input, const std::vector<uint8_t>& inputMap,
                        const Job& s) {
  Mapped m;
  Api api(kLarge);
  std::vector<uint8_t> out(4u << 20), map(1u << 20);
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_REENCODE_WITH_MAPS);
  quelta_Pellucor_setInputData(api.h(), input.data(), static_cast<int32_t>(input.size()));
  EXPECT_EQ(quelta_Pellucor_setInputMapData(api.h(), inputMap.data(),
                                            static_cast<int32_t>(inputMap.size())),
            QEL_OK);
  quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
  EXPECT_EQ(quelta_Pellucor_setOutputMapData(api.h(), map.data(), static_cast<int32_t>(map.size())),
            QEL_OK);
  if (s.width > 0) quelta_Pellucor_setReencodeOutputSize(api.h(), s.width, s.height);
  quelta_Pellucor_setDecodeParam(api.h(), &s.decode);
  quelta_Pellucor_setEncodeParam(api.h(), &s.encode);
  quelta_Pellucor_setTargetRect(api.h(), &s.rect);
  m.code = quelta_Pellucor_start(api.h());
  if (m.code != QEL_OK) return m;
  m.decoderMode = api.c()->decoder.mode;
  m.code = processAll(api.h());
  int32_t written = 0, mapWritten = 0;
  EXPECT_EQ(quelta_Pellucor_getOutputSize(api.h(), &written), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_getOutputMapSize(api.h(), &mapWritten), QEL_OK);
  out.resize(static_cast<size_t>(written));
  map.resize(static_cast<size_t>(mapWritten));
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  m.jpeg = out;
  m.map = map;
  return m;
}

// The map a sequential decode of jpeg records.
std::vector<uint8_t> recordedMap(const std::vector<uint8_t>& jpeg) {
  jpeg_test::MapDecoder recorder(48u << 20);
  EXPECT_EQ(recorder.record(jpeg, 16, kYuv, 0), QEL_OK);
  return jpeg_test::mapBytes(recorder.map, recorder.h.env());
}

// Function 32 reads its input through the input map (the decoder in map
// mode, decoding only the MCUs each strip needs) and writes the very file
// function 16 writes, with a map of it that decodes every MCU as the
// sequential decode of that file does; for baseline and progressive
// inputs, turned, fitted, cut and to a target size (the retry starts the
// map again with the file).
TEST(PellucorReencodeMaps, InputAndOutputMapsMatchThePlainReencode) {
  struct Case {
    const char* name;
    Job job;
  };
  Job fitted;
  fitted.width = 150;
  fitted.height = 150;
  fitted.decode = {1, 1, 0};
  Job cut;
  cut.width = 90;
  cut.height = 70;
  cut.decode = {2, 2, 1};
  cut.rect = {40, 30, 130, 100};
  cut.encode = {8, 16, 3, 200, 0};
  Job target;
  target.width = 180;
  target.height = 120;
  target.decode = {0, 3, 0};
  target.encode = {16, 8, 3, 256, 3500};
  const Case cases[] = {{"fitted", fitted}, {"cut", cut}, {"target", target}};
  for (const char* name : {"large.jpg", "prog_large.jpg", "s21.jpg"}) {
    const std::vector<uint8_t> input = testPicture(name);
    const std::vector<uint8_t> inputMap = recordedMap(input);
    ASSERT_FALSE(inputMap.empty());
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(name) + " " + k.name);
      const Result plain = reencode(input, k.job);
      const Mapped mapped = reencodeWithMaps(input, inputMap, k.job);
      EXPECT_EQ(mapped.code, plain.code);
      EXPECT_NE(mapped.decoderMode & qel::kJpegModeUseMap, 0);
      EXPECT_EQ(mapped.jpeg, plain.jpeg);
      ASSERT_FALSE(mapped.map.empty());
      if (k.job.encode.targetSize != 0) {
        EXPECT_GT(plain.calls, 8);  // a second pass ran
      }
      // Every MCU of the output, decoded at random through its map, is the
      // sequential decode's.
      jpeg_test::MapDecoder m(8u << 20);
      ASSERT_EQ(m.openWithMap(mapped.jpeg, mapped.map, kYuv, 0), QEL_OK);
      for (int32_t r = m.h.dec.mcuRows - 1; r >= 0; --r) {
        for (int32_t c = m.h.dec.mcuColumns - 1; c >= 0; --c) ASSERT_EQ(m.readMCU(c, r), QEL_OK);
      }
      EXPECT_EQ(m.h.bytes(), jpeg_test::sequentialDecode(mapped.jpeg, kYuv, 0));
    }
  }
}

// A map that does not belong to the input fails the start like an input
// that cannot be opened, and leaves the operation startable.
TEST(PellucorReencodeMaps, AForeignMapFailsTheStart) {
  const std::vector<uint8_t> input = testPicture("large.jpg");
  const std::vector<uint8_t> foreign = recordedMap(testPicture("s22.jpg"));
  Job s;
  s.width = 64;
  s.height = 48;
  const Mapped m = reencodeWithMaps(input, foreign, s);
  EXPECT_EQ(m.code & QEL_ERROR_PARAM, QEL_ERROR_PARAM);
}

}  // namespace

namespace {

// Function 32 on the 4000 x 3000 picture inside exactly the reported size:
// the input map's records come on top of the output's.
TEST(PellucorReencodeBufferSize, MapsOfALargePictureFitTheReportedSize) {
  KESTRILON_SKIP_WITHOUT_SHARED(kPhotograph);
  const std::vector<uint8_t> jpeg = largeJpeg();
  const std::vector<uint8_t> inputMap = recordedMap(jpeg);
  std::vector<uint8_t> out(4u << 20), map(1u << 20);
  const int32_t size = quelta_Pellucor_getBufferSize("YUV444_YUV", 4000, 3000, 1920, 1080, 32);
  Api api(size);
  ASSERT_EQ(api.initResult(), QEL_OK);
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_REENCODE_WITH_MAPS);
  quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
  quelta_Pellucor_setInputMapData(api.h(), inputMap.data(), static_cast<int32_t>(inputMap.size()));
  quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
  quelta_Pellucor_setOutputMapData(api.h(), map.data(), static_cast<int32_t>(map.size()));
  quelta_Pellucor_setReencodeOutputSize(api.h(), 1920, 1080);
  const PellucorDecodeParam decode{1, 0, 1};
  quelta_Pellucor_setDecodeParam(api.h(), &decode);
  const PellucorEncodeParam encode{16, 16, 3, 230, 400000};
  quelta_Pellucor_setEncodeParam(api.h(), &encode);
  ASSERT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  int calls = 0;
  EXPECT_EQ(processAll(api.h(), &calls), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  std::printf("function 32: input map %zu bytes, buffer %d, peak %zu bytes, %d calls\n",
              inputMap.size(), size, api.peakBytes(), calls);
}

}  // namespace
