// Codec API size tests that encode: predicted against real file sizes on
// real photographs over several qualities and MCU shapes (the figures are
// printed), predictions whose samples overflow the scratch block or find no
// block, and encodes with a target size through the API with and without a
// thumbnail: met when reachable, 0x80000008 and a complete file when not,
// and 4000 x 3000 frames inside exactly the reported buffer size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg/Pellucor.h"
#include "tests/SharedData.h"
#include "tests/jpeg/PellucorTestSupport.h"
#include "tests/jpeg/ReferenceTools.h"

namespace {

using pellucor_test::Api;
using pellucor_test::CallerImage;
using pellucor_test::processAll;

constexpr int32_t kBuffer = 8 << 20;

std::string photoPath(const std::string& name) {
  return std::string(KESTRILON_SHARED_DIR) + "/data/faces/" + name;
}

// A JPEG decoded whole through the API at 1:1.
CallerImage decodeJpeg(const std::vector<uint8_t>& jpeg, int32_t format, QelResult* rc = nullptr) {
  Api api(kBuffer);
  quelta_Pellucor_setImageFormat(api.h(), qel_IF_getImageFormatStr(format));
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
  quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  int32_t w = 0, h = 0;
  quelta_Pellucor_getImageSize(api.h(), &w, &h);
  CallerImage out(std::max(w, 1), std::max(h, 1), format);
  quelta_Pellucor_setOutputImage(api.h(), &out.data);
  const QelResult r = processAll(api.h());
  if (rc != nullptr) *rc = r;
  quelta_Pellucor_stop(api.h());
  return out;
}

CallerImage decodePhoto(const std::string& name, int32_t format) {
  return decodeJpeg(jpeg_test::readFile(photoPath(name)), format);
}

struct Encode {
  const char* format = "RGB888";
  PellucorEncodeParam param{8, 8, 3, 256, 0};
  bool thumbnail = false;  // function 64 with the DCF thumbnail, or of this size:
  int32_t thumbnailWidth = 0, thumbnailHeight = 0;
  int32_t divisionNum = 0;
};

struct Encoded {
  QelResult rc = 0;
  std::vector<uint8_t> jpeg;
  int32_t quality = 0;  // the quality the encode ended at
  int32_t thumbnailQuality = 0;
  int32_t calls = 0;
  int32_t progress = 0;
  size_t peak = 0;
};

// Sets up an encode of src and starts it.
void startEncode(Api* api, const CallerImage& src, const Encode& e, std::vector<uint8_t>* out) {
  quelta_Pellucor_setImageFormat(api->h(), e.format);
  quelta_Pellucor_setFunction(
      api->h(), e.thumbnail ? PELLUCOR_FUNCTION_ENCODE_EXIF : PELLUCOR_FUNCTION_ENCODE);
  quelta_Pellucor_setEncodeParam(api->h(), &e.param);
  quelta_Pellucor_setDivisionNum(api->h(), e.divisionNum);
  quelta_Pellucor_setInputImage(api->h(), &src.data);
  quelta_Pellucor_setOutputData(api->h(), out->data(), static_cast<int32_t>(out->size()));
  if (e.thumbnail && e.thumbnailWidth == 0) {
    EXPECT_EQ(quelta_Pellucor_setDcfThumbnail(api->h()), QEL_OK);
  } else if (e.thumbnail) {
    EXPECT_EQ(quelta_Pellucor_setExifThumbnail(api->h(), e.thumbnailWidth, e.thumbnailHeight),
              QEL_OK);
  }
  EXPECT_EQ(quelta_Pellucor_start(api->h()), QEL_OK);
}

Encoded encode(const CallerImage& src, const Encode& e, int32_t bufferSize = kBuffer) {
  Encoded r;
  std::vector<uint8_t> out(static_cast<size_t>(src.data.width) * src.data.height * 4 + 200000);
  Api api(bufferSize);
  EXPECT_EQ(api.initResult(), QEL_OK);
  startEncode(&api, src, e, &out);
  int calls = 0;
  r.rc = processAll(api.h(), &calls, &r.progress);
  r.calls = calls;
  r.quality = api.c()->encodeParam.quality;
  r.thumbnailQuality = api.c()->thumbnailQuality;
  EXPECT_EQ(api.c()->state, PELLUCOR_STATE_ENCODE_DONE);
  int32_t size = 0;
  EXPECT_EQ(quelta_Pellucor_getOutputSize(api.h(), &size), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
  r.peak = api.peakBytes();
  out.resize(static_cast<size_t>(size));
  r.jpeg = std::move(out);
  return r;
}

// The size the API predicts for src at e's parameters, from a started encode.
int32_t predict(const CallerImage& src, const Encode& e, QelResult* rc = nullptr) {
  std::vector<uint8_t> out(16);
  Api api(kBuffer);
  startEncode(&api, src, e, &out);
  int32_t size = -1;
  const QelResult r = quelta_Pellucor_getExpectedOutputSize(api.h(), &size);
  if (rc != nullptr) *rc = r;
  EXPECT_EQ(api.c()->encoder.quality,
            e.param.quality);  // left begun for the input
  EXPECT_EQ(api.c()->encoder.width, src.data.width);
  return size;
}

// The decode of a file is whole: every byte through EOI was read without
// an entropy fault, and the independent decoder agrees where it runs.
void expectCompleteFile(const std::vector<uint8_t>& jpeg, int32_t w, int32_t h) {
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  QelResult rc = 1;
  const CallerImage back = decodeJpeg(jpeg, QEL_FORMAT_RGB888, &rc);
  EXPECT_EQ(rc, QEL_OK);
  EXPECT_EQ(back.data.width, w);
  EXPECT_EQ(back.data.height, h);
  if (reference_tools::wideBuild() && reference_tools::available("djpeg")) {
    std::vector<char> name = reference_tools::tempPattern("kestrilon-size");
    char* path = name.data();
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
    close(fd);
    const reference_tools::Tool t = reference_tools::run(std::string("djpeg -pnm ") + path);
    std::remove(path);
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.err, "");  // no warning about corrupt or premature data
    const reference_tools::Pnm p = reference_tools::parsePnm(t.out);
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
  }
}

// ---- Prediction on photographs
// ------------------------------------------------

const char* const kPhotos[] = {
    "negatives/opencv_doc/aloeL.jpg",           "negatives/opencv_doc/baboon.jpg",
    "negatives/opencv_doc/building.jpg",        "negatives/opencv_doc/fruits.jpg",
    "negatives/opencv_doc/starry_night.jpg",    "negatives/opencv_doc/left01.jpg",
    "images/dlib_faces/bald_guys.jpg",          "images/dlib_faces/2008_002079.jpg",
    "negatives/wallpaper_mate/GreenMeadow.jpg",
};

// Predicted against real sizes at five qualities, for 4:4:4 in 8 x 8 MCUs and
// 4:2:0 in 16 x 16 MCUs.  The samples are far apart, so each pays a DC jump
// that a raster encode does not: the prediction runs high, most with three
// DC values per 64 pixels at low qualities.  Limits from the first run's
// figures (printed).
TEST(PellucorSizePrediction, RealPhotographs) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces");
  const int32_t qualities[] = {40, 128, 170, 220, 252};
  struct Shape {
    const char* format;
    int32_t mcuSide;
    double meanLimit, worstLimit;  // per cent
  } shapes[] = {{"RGB888", 8, 10.0, 25.0}, {"YUV420_SEMIPLANAR", 16, 4.0, 10.0}};
  for (const Shape& shape : shapes) {
    const int32_t format = qel_IF_getImageFormat(shape.format);
    double sum = 0, worst = 0;
    int count = 0;
    for (const char* photo : kPhotos) {
      const CallerImage src = decodePhoto(photo, format);
      ASSERT_GT(src.data.width, 16) << photo;
      std::printf("%-42s %s %d:", photo, shape.format, shape.mcuSide);
      for (int32_t q : qualities) {
        Encode e;
        e.format = shape.format;
        e.param = {shape.mcuSide, shape.mcuSide, 3, q, 0};
        const int32_t predicted = predict(src, e);
        const Encoded real = encode(src, e);
        ASSERT_EQ(real.rc, QEL_OK);
        const double err = 100.0 * (predicted - static_cast<double>(real.jpeg.size())) /
                           static_cast<double>(real.jpeg.size());
        std::printf(" q%d %+.1f%%", q, err);
        sum += std::fabs(err);
        worst = std::max(worst, std::fabs(err));
        ++count;
      }
      std::printf("\n");
    }
    std::printf(
        "%s %d x %d: prediction error over %d encodes: mean %.2f %%, "
        "worst %.2f %%\n",
        shape.format, shape.mcuSide, shape.mcuSide, count, sum / count, worst);
    EXPECT_LT(sum / count, shape.meanLimit);
    EXPECT_LT(worst, shape.worstLimit);
  }
}

// With a thumbnail the prediction adds SOI, APP1 and the thumbnail, and the
// main picture's tables only: the difference the thumbnail makes is
// predicted as well as the picture.
TEST(PellucorSizePrediction, WithThumbnail) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces");
  const CallerImage src =
      decodePhoto("negatives/opencv_doc/building.jpg", QEL_FORMAT_YUV420_SEMIPLANAR);
  for (int32_t q : {100, 200}) {
    Encode e;
    e.format = "YUV420_SEMIPLANAR";
    e.param = {16, 16, 3, q, 0};
    const int32_t plain = predict(src, e);
    const size_t plainReal = encode(src, e).jpeg.size();
    e.thumbnail = true;
    const int32_t predicted = predict(src, e);
    const Encoded real = encode(src, e);
    ASSERT_EQ(real.rc, QEL_OK);
    const double added = predicted - plain;
    const double addedReal = static_cast<double>(real.jpeg.size()) - plainReal;
    std::printf(
        "thumbnail q%d: predicted %d, real %zu; the thumbnail adds "
        "%.0f, really %.0f\n",
        q, predicted, real.jpeg.size(), added, addedReal);
    EXPECT_NEAR(predicted / static_cast<double>(real.jpeg.size()), 1.0, 0.04);
    EXPECT_NEAR(added / addedReal, 1.0, 0.15);
  }
}

// Sampled MCUs of full-swing noise in all three components at the best
// quality need more than the 64 KiB scratch block: the count runs on past
// the block, so the prediction stays near the real size instead of stopping
// at the block's capacity.
TEST(PellucorSizePrediction, SamplesBeyondTheScratchBlock) {
  CallerImage noise(1024, 1024, QEL_FORMAT_YUV444_YUV);
  uint32_t state = 12345;
  for (uint8_t& b : noise.pixels) {
    state = state * 1103515245u + 12345u;
    b = (state >> 31) != 0 ? 255 : 0;
  }
  Encode e;
  e.format = "YUV444_YUV";
  e.param = {16, 16, 3, 256, 0};
  QelResult rc = 1;
  const int32_t predicted = predict(noise, e, &rc);
  EXPECT_EQ(rc, QEL_OK);
  const Encoded real = encode(noise, e);
  ASSERT_EQ(real.rc, QEL_OK);
  // 128 of 4096 MCUs: the sampled bytes are about 1/32 of the file.
  ASSERT_GT(real.jpeg.size() / 32, 65536u);
  EXPECT_NEAR(predicted / static_cast<double>(real.jpeg.size()), 1.0, 0.02);
}

// Without a free 64 KiB block the prediction still counts the same bytes.
TEST(PellucorSizePrediction, WithoutAScratchBlock) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces");
  const CallerImage src = decodePhoto("negatives/opencv_doc/fruits.jpg", QEL_FORMAT_RGB888);
  Encode e;
  e.param.quality = 200;
  const int32_t expected = predict(src, e);
  std::vector<uint8_t> out(16);
  Api api(kBuffer);
  startEncode(&api, src, e, &out);
  qel_Heap* heap = &api.c()->environment.heap;
  std::vector<void*> taken;
  for (uint32_t chunk = 1u << 20; chunk >= 1024; chunk >>= 1) {
    while (void* p = qel_Heap_malloc(heap, chunk)) taken.push_back(p);
  }
  ASSERT_EQ(qel_Heap_malloc(heap, 65536), nullptr);
  int32_t size = -1;
  EXPECT_EQ(quelta_Pellucor_getExpectedOutputSize(api.h(), &size), QEL_OK);
  EXPECT_EQ(size, expected);
  for (void* p : taken) qel_Heap_free(heap, p);
}

TEST(PellucorSizePrediction, Refusals) {
  int32_t size = 7;
  EXPECT_EQ(quelta_Pellucor_getExpectedOutputSize(nullptr, &size), QEL_ERROR_PARAM);
  Api api(kBuffer);
  // No input image yet: an empty picture.
  EXPECT_EQ(quelta_Pellucor_getExpectedOutputSize(api.h(), &size), QEL_ERROR_PARAM);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(quelta_Pellucor_getExpectedOutputSize(api.h(), nullptr), QEL_ERROR_PARAM);
}

// ---- Encoding to a target size
// --------------------------------------------------

struct TargetCase {
  const char* photo;
  bool thumbnail;
  double share;  // of the file at quality 256
};

// Targets between a tenth of the best-quality file and most of it, with and
// without a thumbnail, sliced and whole: every file ends at or below its
// target, not far below it, and decodes whole.
TEST(PellucorTargetSize, ReachableTargetsAreMet) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces");
  const TargetCase cases[] = {
      {"negatives/opencv_doc/aloeL.jpg", false, 0.10},
      {"negatives/opencv_doc/aloeL.jpg", false, 0.35},
      {"negatives/opencv_doc/aloeL.jpg", true, 0.35},
      {"negatives/opencv_doc/baboon.jpg", false, 0.60},
      {"negatives/opencv_doc/baboon.jpg", true, 0.20},
      {"images/dlib_faces/bald_guys.jpg", false, 0.25},
      {"images/dlib_faces/bald_guys.jpg", true, 0.80},
      {"negatives/opencv_doc/starry_night.jpg", true, 0.08},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.photo << (c.thumbnail ? " thumbnail " : " ") << c.share);
    const CallerImage src = decodePhoto(c.photo, QEL_FORMAT_YUV420_SEMIPLANAR);
    Encode e;
    e.format = "YUV420_SEMIPLANAR";
    e.param = {16, 16, 3, 256, 0};
    e.thumbnail = c.thumbnail;
    const size_t best = encode(src, e).jpeg.size();
    e.param.targetSize = static_cast<int32_t>(best * c.share);
    for (int32_t division : {0, 7}) {
      e.divisionNum = division;
      const Encoded r = encode(src, e);
      EXPECT_EQ(r.rc, QEL_OK);
      EXPECT_EQ(r.progress, 32768);
      EXPECT_LE(r.jpeg.size(), static_cast<size_t>(e.param.targetSize));
      EXPECT_GT(r.jpeg.size(), static_cast<size_t>(e.param.targetSize * 0.75));
      if (division == 0) {
        std::printf("%s%s target %d: %zu bytes at quality %d, %d calls\n", c.photo,
                    c.thumbnail ? " +thumbnail" : "", e.param.targetSize, r.jpeg.size(), r.quality,
                    r.calls);
        expectCompleteFile(r.jpeg, src.data.width, src.data.height);
      }
    }
  }
}

// A target no quality reaches ends at quality 1 with 0x80000008 in state 8,
// and the file is still complete.
TEST(PellucorTargetSize, UnreachableTargetGivesACompleteFileAndTheError) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces");
  const CallerImage src = decodePhoto("negatives/opencv_doc/baboon.jpg", QEL_FORMAT_RGB888);
  for (bool thumbnail : {false, true}) {
    SCOPED_TRACE(thumbnail);
    Encode e;
    e.param = {8, 8, 3, 230, 600};
    e.thumbnail = thumbnail;
    const Encoded r = encode(src, e);
    EXPECT_EQ(r.rc, QEL_ERROR_IO);
    EXPECT_EQ(r.quality, 1);
    EXPECT_EQ(r.progress, 32768);
    EXPECT_GT(r.jpeg.size(), 600u);
    expectCompleteFile(r.jpeg, src.data.width, src.data.height);
  }
}

// A thumbnail too large for its segment (full-swing noise in the luma,
// noise of less than half the swing in the chroma, which the one-block
// MCUs keep at a sample per pixel; halved into a 320 x 240 thumbnail) is
// made again at lower qualities, and with a target size the trial is
// measured again each time: the file still meets the target.
TEST(PellucorTargetSize, ThumbnailRedoneAtLowerQualityMeasuresAgain) {
  CallerImage noise(640, 480, QEL_FORMAT_YUV444_YUV);
  uint32_t state = 777;
  for (size_t i = 0; i < noise.pixels.size(); ++i) {
    state = state * 1103515245u + 12345u;
    const bool high = (state >> 31) != 0;
    noise.pixels[i] = i % 3 == 0 ? (high ? 255 : 0) : (high ? 184 : 72);
  }
  Encode e;
  e.format = "YUV444_YUV";
  e.param = {8, 8, 3, 256, 0};
  e.thumbnail = true;
  e.thumbnailWidth = 320;
  e.thumbnailHeight = 240;
  const Encoded best = encode(noise, e);
  ASSERT_EQ(best.rc, QEL_OK);
  ASSERT_LT(best.thumbnailQuality, 179);  // the thumbnail was redone
  e.param.targetSize = static_cast<int32_t>(best.jpeg.size() / 2);
  const Encoded r = encode(noise, e);
  EXPECT_EQ(r.rc, QEL_OK);
  EXPECT_EQ(r.thumbnailQuality, best.thumbnailQuality);
  EXPECT_LE(r.jpeg.size(), static_cast<size_t>(e.param.targetSize));
  EXPECT_GT(r.jpeg.size(), static_cast<size_t>(e.param.targetSize * 0.75));
  expectCompleteFile(r.jpeg, 640, 480);
}

// A retry starts the file again in the same call sequence: the call that
// finds the file too large answers 1 and the encode goes on; progress never
// falls back and reaches 32768 only at the end.
TEST(PellucorTargetSize, RetriesKeepProgressAndAnswerOne) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces");
  const CallerImage src =
      decodePhoto("negatives/opencv_doc/aloeL.jpg", QEL_FORMAT_YUV420_SEMIPLANAR);
  Encode e;
  e.format = "YUV420_SEMIPLANAR";
  e.param = {16, 16, 3, 256, 0};
  const size_t best = encode(src, e).jpeg.size();
  e.param.targetSize = static_cast<int32_t>(best * 0.35);  // met by the second pass
  e.divisionNum = 3;
  std::vector<uint8_t> out(best + 100000);
  Api api(kBuffer);
  startEncode(&api, src, e, &out);
  int32_t last = 0, progress = 0, calls = 0, retries = 0;
  QelResult rc = 1;
  while (rc == QEL_IN_PROGRESS && calls < 10000) {
    const int32_t scale = api.c()->retryScale;
    rc = quelta_Pellucor_process(api.h(), &progress);
    ++calls;
    if (calls > 1 && api.c()->retryScale != scale) ++retries;
    EXPECT_GE(progress, last);
    if (rc == QEL_IN_PROGRESS) {
      EXPECT_LT(progress, 32768);
    }
    last = progress;
  }
  EXPECT_EQ(rc, QEL_OK);
  EXPECT_EQ(progress, 32768);
  EXPECT_GE(retries, 1);
  int32_t size = 0;
  quelta_Pellucor_getOutputSize(api.h(), &size);
  EXPECT_LE(size, e.param.targetSize);
  std::printf("target %d: %d bytes, %d calls, %d retries, quality %d\n", e.param.targetSize, size,
              calls, retries, api.c()->encodeParam.quality);
  EXPECT_EQ(quelta_Pellucor_stop(api.h()), QEL_OK);
}

// ---- Buffer size
// --------------------------------------------------------------------

// 4000 x 3000 frames tiled from a photograph, encoded to a target size that
// the first pass misses, so the retry runs too, inside
// exactly the buffer size the API reports, plain and with Exif and a
// thumbnail.
TEST(PellucorTargetSize, LargeFramesRunInsideTheReportedSize) {
  KESTRILON_SKIP_WITHOUT_SHARED("data/faces");
  const int32_t w = 4000, h = 3000;
  const CallerImage tile =
      decodePhoto("negatives/opencv_doc/aloeL.jpg", QEL_FORMAT_YUV420_SEMIPLANAR);
  CallerImage src(w, h, QEL_FORMAT_YUV420_SEMIPLANAR);
  const int32_t tw = tile.data.width & ~1, th = tile.data.height & ~1;
  // The tiling divides by the tile's size: no tile, no test.
  ASSERT_GT(tw, 0);
  ASSERT_GT(th, 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      src.pixels[static_cast<size_t>(y) * w + x] =
          tile.data.planes[0][static_cast<size_t>(y % th) * tile.data.width + x % tw];
  uint8_t* chroma = src.pixels.data() + static_cast<size_t>(w) * h;
  for (int32_t y = 0; y < h / 2; ++y)
    for (int32_t x = 0; x < w; ++x)
      chroma[static_cast<size_t>(y) * w + x] =
          tile.data.planes[1][static_cast<size_t>(y % (th / 2)) * tile.data.width + x % tw];
  const int32_t target = 2000000;  // missed by the first pass by a few per cent
  for (int32_t function : {2, 64}) {
    SCOPED_TRACE(function);
    const int32_t size = quelta_Pellucor_getBufferSize("YUV420_SEMIPLANAR", w, h, w, h, function);
    Encode e;
    e.format = "YUV420_SEMIPLANAR";
    e.param = {16, 16, 3, 256, target};
    e.thumbnail = function == 64;
    const Encoded r = encode(src, e, size);
    EXPECT_EQ(r.rc, QEL_OK);
    EXPECT_LE(r.jpeg.size(), static_cast<size_t>(target));
    EXPECT_GE(r.calls, 2);  // the retry ran
    EXPECT_LE(r.peak, static_cast<size_t>(size));
    std::printf(
        "function %d: buffer %d, peak %zu bytes, %zu bytes at quality "
        "%d, %d calls\n",
        function, size, r.peak, r.jpeg.size(), r.quality, r.calls);
  }
}

}  // namespace
