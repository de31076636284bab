// Whole bursts of real frames through the group-photo API: decoded with the
// codec (stretched to the size under test where it differs from the
// file's), attached, ended, every person given the recommended frame, and
// previews and the full-size result read, inside exactly the reported work
// buffer.  The bursts are the composite group bursts of ../shared.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/KestrilonApi.h"
#include "image/Image.h"
#include "jpeg/Pellucor.h"
#include "support/JpegFrames.h"
#include "tests/engine/KestrilonApiTestSupport.h"

namespace {

namespace fs = std::filesystem;
using kestrilon_api_test::Api;
using kestrilon_api_test::CallerImage;
using kestrilon_api_test::param;

fs::path burstDir(const char* name) {
  return fs::path(KESTRILON_SHARED_DIR) / "data" / "bursts" / name;
}

std::vector<uint8_t> readFile(const fs::path& p) {
  std::vector<uint8_t> bytes;
  kstest::readFileBytes(p.string(), bytes);
  return bytes;
}

// Frame f of a burst, decoded by the codec into semi-planar 4:2:0 and
// stretched to w x h.
bool decodeFrame(const fs::path& dir, int32_t f, int32_t w, int32_t h, CallerImage* out) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%02d.jpg", f);
  const std::vector<uint8_t> jpeg = readFile(dir / name);
  if (jpeg.empty()) return false;
  const int32_t size = quelta_Pellucor_getBufferSize("YUV420_SEMIPLANAR", 4096, 4096, w, h,
                                                     PELLUCOR_FUNCTION_DECODE);
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  quelta_Pellucor codec = nullptr;
  if (quelta_Pellucor_initialize(&codec, buffer.data(), size, nullptr) != QEL_OK) return false;
  const PellucorDecodeParam stretch{2, 0, 1};
  QelResult rc = quelta_Pellucor_setFunction(&codec, PELLUCOR_FUNCTION_DECODE);
  rc |= quelta_Pellucor_setImageFormat(&codec, "YUV420_SEMIPLANAR");
  rc |= quelta_Pellucor_setDecodeParam(&codec, &stretch);
  rc |= quelta_Pellucor_setInputData(&codec, jpeg.data(), static_cast<int32_t>(jpeg.size()));
  rc |= quelta_Pellucor_setOutputImage(&codec, &out->data);
  rc |= quelta_Pellucor_start(&codec);
  int32_t progress = 0;
  QelResult step = QEL_IN_PROGRESS;
  while (rc == QEL_OK && step == QEL_IN_PROGRESS) step = quelta_Pellucor_process(&codec, &progress);
  quelta_Pellucor_stop(&codec);
  quelta_Pellucor_finalize(&codec);
  return rc == QEL_OK && step == QEL_OK;
}

struct BurstCase {
  const char* burst;
  int32_t frames;  // frames attached
  int32_t width;   // size under test
  int32_t height;
  int32_t persons;  // persons of the burst
};

void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << c.burst << " at " << c.width << " x " << c.height;
}

class KestrilonApiBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(KestrilonApiBurst, WholeRoadInsideTheReportedBuffer) {
  const BurstCase k = GetParam();
  const fs::path dir = burstDir(k.burst);
  if (!fs::exists(dir))
    GTEST_SKIP() << "burst " << dir << " not present (../shared beside the checkout)";
  KestrilonInitParam p = param(k.width, k.height);
  p.maxFaceNum = 10;
  p.maxAddTargetNum = 5;
  p.maxImageNum = k.frames;
  p.maxOutputWidth = 640;
  p.maxOutputHeight = 480;
  Api api(p);
  ASSERT_EQ(api.initResult(), QEL_OK);
  EXPECT_EQ(static_cast<int64_t>(api.bufferBytes()), quelta_Kestrilon_getBufferSize(&p));
  const bool twoEngines = k.width > 1920 || k.height > 1920;
  ASSERT_EQ(api.c()->useQuarterEngine, twoEngines ? 1 : 0);
  ASSERT_EQ(quelta_Kestrilon_start(api.h()), QEL_OK);

  CallerImage frame(k.width, k.height, QEL_FORMAT_YUV420_SEMIPLANAR);
  for (int32_t f = 0; f < k.frames; ++f) {
    ASSERT_TRUE(decodeFrame(dir, f, k.width, k.height, &frame)) << f;
    ASSERT_FALSE(qelFailed(quelta_Kestrilon_attach(api.h(), &frame.data))) << f;
  }
  ASSERT_EQ(quelta_Kestrilon_end(api.h()), QEL_OK);
  int32_t persons = 0;
  ASSERT_EQ(quelta_Kestrilon_getFaceNum(api.h(), &persons), QEL_OK);
  EXPECT_EQ(persons, k.persons);
  if (twoEngines) {
    // Every person of the full-size engine found its quarter-size partner.
    EXPECT_EQ(api.c()->useQuarterEngine, 1);
    EXPECT_EQ(api.c()->quarterEngine.faceNum, persons);
  }

  for (int32_t id = 1; id <= persons; ++id) {
    int32_t index = -1;
    ASSERT_EQ(quelta_Kestrilon_getRecommendedImageIndex(api.h(), &index, id), QEL_OK);
    ASSERT_GE(index, 0);
    ASSERT_LT(index, k.frames);
    ASSERT_EQ(quelta_Kestrilon_selectTarget(api.h(), id, index), QEL_OK);
    if (twoEngines) {
      // The selection reached the paired quarter-size target.
      const int32_t q = api.c()->targetIdMap[id];
      ASSERT_GT(q, 0) << id;
      int32_t base = -1, chosen = -1;
      qel_kst_tak_Kestrilon_getSwapInfo(&api.c()->quarterEngine, q, &base, &chosen);
      EXPECT_EQ(chosen, index) << id;
    }
    RectInt32 face{};
    EXPECT_EQ(quelta_Kestrilon_getFaceRect(api.h(), &face, index, id), QEL_OK);
    EXPECT_LT(face.left, face.right);
    CallerImage target(120, 120, QEL_FORMAT_RGB565);
    EXPECT_EQ(quelta_Kestrilon_getTargetImage(api.h(), &target.data, nullptr, index, id), QEL_OK);
  }
  CallerImage out(k.width, k.height, QEL_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_EQ(quelta_Kestrilon_getOutputImage(api.h(), &out.data), QEL_OK);
  CallerImage preview(640, 360, QEL_FORMAT_RGB565);
  EXPECT_EQ(quelta_Kestrilon_getScaledOutputImage(api.h(), &preview.data), QEL_OK);
  for (int32_t f = 0; f < k.frames; ++f) {
    EXPECT_EQ(quelta_Kestrilon_getScaledAttachImage(api.h(), &preview.data, f), QEL_OK) << f;
  }
  // The full-size result comes from the full-size engine: away from the
  // faces it is the base frame.
  const qel_kst_tak_Image* base = api.c()->engine.frames[0];
  EXPECT_EQ(0, std::memcmp(out.pixels.data(), base->plane0, 64));
  if (twoEngines) {
    // Previews come from the quarter-size engine: blacken its copy of frame
    // 0 and the preview of frame 0 turns black, the full-size result not.
    qel_kst_tak_Image* quarter = api.c()->quarterEngine.frames[0];
    std::memset(quarter->plane0, 0, static_cast<size_t>(quarter->width) * quarter->height);
    std::memset(quarter->plane1, 128, static_cast<size_t>(quarter->width) * (quarter->height / 2));
    CallerImage dark(320, 180, QEL_FORMAT_RGB565, 0xFF);
    ASSERT_EQ(quelta_Kestrilon_getScaledAttachImage(api.h(), &dark.data, 0), QEL_OK);
    for (size_t i = 0; i < dark.pixels.size(); ++i) ASSERT_LT(dark.pixels[i], 0x10) << i;
    CallerImage again(k.width, k.height, QEL_FORMAT_YUV420_SEMIPLANAR);
    ASSERT_EQ(quelta_Kestrilon_getOutputImage(api.h(), &again.data), QEL_OK);
    EXPECT_EQ(again.pixels, out.pixels);
  }
  // The largest case runs inside exactly the buffer it reported.
  const uint32_t used = qel_kst_tak_Heap_getMaxUsedSize(&api.c()->environment.heap);
  RecordProperty("heap_high_water", static_cast<int>(used));
  RecordProperty("buffer_size", static_cast<int>(api.bufferBytes()));
  EXPECT_LE(api.peakBytes(), api.bufferBytes());
  std::printf("%s at %d x %d: %d persons, buffer %zu bytes, heap high-water %zu bytes\n", k.burst,
              k.width, k.height, persons, api.bufferBytes(), api.peakBytes());
}

INSTANTIATE_TEST_SUITE_P(Bursts, KestrilonApiBurst,
                         ::testing::Values(BurstCase{"composite_trio_1280x720", 8, 1280, 720, 3},
                                           BurstCase{"composite_trio_1280x720", 4, 1920, 1080, 3},
                                           BurstCase{"composite_quad_2560x1440", 8, 2560, 1440, 4},
                                           BurstCase{"composite_quad_2560x1440", 3, 4000, 3000, 4}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
