// The decoder record: pools and their release, mode, scan registration,
// begin (scaled geometry, writer slots, coefficient limits) and end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JpegDecTestSupport.h"

namespace {

using jpeg_test::dataFile;
using jpeg_test::DecoderHarness;
using jpeg_test::JpegWriter;
using Component = jpeg_test::JpegWriter::Component;

// Builds a stream from its start through the frame header and leaves out the scan, which is enough
// for header(); a test that needs a scan appends it. The tables have index 0, the one the
// components below refer to.
JpegWriter frameStream(uint8_t sof, int w, int h, const std::vector<Component>& components) {
  JpegWriter j;
  j.soi();
  j.dqt(0, 8);
  j.dht(0, 0, jpeg_test::dcDht());
  j.dht(1, 0, jpeg_test::acDht());
  j.sof(sof, w, h, components);
  return j;
}

TEST(JpegDecRecord, InitAllocatesEverythingAndDestructGivesItBack) {
  jpeg_test::TestEnvironment env(1u << 20);
  const uint32_t before = static_cast<uint32_t>(env.heap()->end - env.heap()->start);
  qel_JpegDec dec;
  ASSERT_EQ(qel_construct_JpegDec(&dec, env.heap()), QEL_OK);
  EXPECT_EQ(dec.mode, 1);
  EXPECT_EQ(dec.frameType, 0xFFC0);
  EXPECT_EQ(dec.outputFormat, QEL_FORMAT_NONE);
  // The expected values place sample v at index v + 512: 100 sits at 612, while the ends clamp,
  // index 0 (-512) to 0 and index 1023 (511) to 255.
  EXPECT_EQ(dec.rangeLimit[0], 0);
  EXPECT_EQ(dec.rangeLimit[512 + 100], 100);
  EXPECT_EQ(dec.rangeLimit[1023], 255);
  // Row-major zigzag order has 8 at position 2; the 1 here means that coefficients are stored
  // transposed. Position 79 lies beyond the 64 coefficients and still maps to the last one, so a
  // run that overshoots stays inside the block.
  EXPECT_EQ(dec.zigzag[2], 1);
  EXPECT_EQ(dec.zigzag[79], 63);
  ASSERT_EQ(qel_JpegDec_init(&dec, 16, 16), QEL_OK);
  EXPECT_EQ(dec.huffmanCapacity, 16);
  EXPECT_EQ(dec.scanCapacity, 16);
  // Aligned SSE loads and stores fault on addresses that are not multiples of 16.
  for (int16_t* b : dec.coefficientBlocks) EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  for (uint8_t* b : dec.sampleBlocks) EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dec.quantTables[0]) % 16, 0u);
  // 480 bytes over three tables is 160 each, a multiple of 16, so table 3 is aligned whenever
  // table 0 is.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(dec.quantTables[3]) -
                reinterpret_cast<uint8_t*>(dec.quantTables[0]),
            480);
  // Reinitialising releases first; destruct releases all, so the heap can
  // hand out nearly its whole size again.
  ASSERT_EQ(qel_JpegDec_init(&dec, 4, 2), QEL_OK);
  EXPECT_EQ(dec.scanCapacity, 2);
  qel_destruct_JpegDec(&dec);
  // A single block of nearly the whole span can be had only if the pools were given back and the
  // free space was joined again; the 64 bytes leave room for the heap's own records.
  void* all = qel_Heap_malloc(env.heap(), before - 64);
  EXPECT_NE(all, nullptr);
  qel_Heap_free(env.heap(), all);
}

TEST(JpegDecRecord, InitFailsCleanlyOnASmallHeap) {
  // Different sizes, so that memory can run out at different allocations; what init obtained
  // before the failure has to be returned in each case.
  for (uint32_t size : {4096u, 40000u, 100000u}) {
    jpeg_test::TestEnvironment env(size);
    qel_JpegDec dec;
    qel_construct_JpegDec(&dec, env.heap());
    EXPECT_EQ(qel_JpegDec_init(&dec, 16, 16), QEL_ERROR_MALLOC) << size;
    qel_destruct_JpegDec(&dec);
    EXPECT_EQ(qel_Heap_checks(env.heap()), 1);
    void* all = qel_Heap_malloc(env.heap(), size - 64);
    EXPECT_NE(all, nullptr) << size;
    qel_Heap_free(env.heap(), all);
  }
}

TEST(JpegDecRecord, SetModeNeedsAMapForMapModes) {
  DecoderHarness h;
  // A refused call must leave the mode as it was, hence the check for 1, the value set at
  // construction. Mode 0 takes no map.
  EXPECT_EQ(qel_JpegDec_setMode(&h.dec, 4, nullptr, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_JpegDec_setMode(&h.dec, 2, nullptr, 8), QEL_ERROR_PARAM);
  EXPECT_EQ(h.dec.mode, 1);
  EXPECT_EQ(qel_JpegDec_setMode(&h.dec, 0, nullptr, 0), QEL_OK);
  EXPECT_EQ(h.dec.mode, 0);
}

struct Registration {
  const char* file;
  int32_t scans;
  // Whether the picture needs more than one scan, progressive or not: a sequential picture in
  // separate scans is also expected to report frame type 0xFFC2.
  bool multiScan;
};

TEST(JpegDecRecord, EveryScanOfAPictureIsRegistered) {
  const Registration cases[] = {
      {"s22.jpg", 1, false},
      {"grey.jpg", 1, false},
      {"restart_rows.jpg", 1, false},
      {"scans_s22.jpg", 3, true},
      // The first scan's component has one block row per MCU: the picture
      // still needs all three scans.
      {"scans_s11.jpg", 3, true},
      {"scans_s21.jpg", 3, true},
      {"prog_s22.jpg", 10, true},
      {"prog_grey.jpg", 6, true},
      // The last scan refines the DC after every band is complete.
      {"prog_dc_last.jpg", 5, true},
  };
  for (const Registration& c : cases) {
    DecoderHarness h;
    ASSERT_EQ(h.open(dataFile(c.file)), QEL_OK) << c.file;
    EXPECT_EQ(h.dec.scanCount, c.scans) << c.file;
    EXPECT_EQ(h.dec.frameType, c.multiScan ? 0xFFC2 : 0xFFC0) << c.file;
  }
}

TEST(JpegDecRecord, TruncatedPicturesKeepTheScansFound) {
  const std::vector<uint8_t> full = dataFile("prog_s22.jpg");
  int32_t previous = 0;
  // Steps of 97 bytes cut the stream at irregular places. The result of open is not checked, since
  // a cut stream may give an error; what counts is that a shorter prefix never has more scans than
  // a longer one.
  for (size_t n = full.size(); n > 200; n -= 97) {
    DecoderHarness h;
    h.open(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_LE(h.dec.scanCount, 10);
    if (n < full.size()) {
      EXPECT_LE(h.dec.scanCount, previous);
    }
    previous = h.dec.scanCount;
  }
  // The last prefix is 201 to 297 bytes long and must still yield a scan.
  EXPECT_GE(previous, 1);
}

TEST(JpegDecRecord, LoneComponentWithFourBlockRowsIsRefused) {
  // Sequential 1 x 4 luma in a scan of its own needs four row readers.
  JpegWriter j = frameStream(0xC0, 16, 64, {{1, 1, 4, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
  j.sos({{1, 0, 0}});
  j.bytes.insert(j.bytes.end(), 16, 0x00);
  j.eoi();
  DecoderHarness h;
  EXPECT_EQ(h.open(j.bytes), QEL_ERROR_UNSUPPORTED);
}

TEST(JpegDecBegin, ScaledGeometry) {
  JpegWriter j = frameStream(0xC0, 100, 75, {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
  DecoderHarness h;
  ASSERT_EQ(h.header(j.bytes), QEL_OK);
  struct Case {
    int32_t shift, width, height, mcu;
  };
  // Sizes round to nearest, halves up: 75 / 2 = 37.5 gives 38, 75 / 8 = 9.375 gives 9. The
  // 16-pixel MCU is simply shifted. begin runs again on the same header for each scale.
  for (const Case& c :
       {Case{0, 100, 75, 16}, Case{1, 50, 38, 8}, Case{2, 25, 19, 4}, Case{3, 13, 9, 2}}) {
    ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, c.shift, 0), QEL_OK);
    EXPECT_EQ(h.dec.scaledWidth, c.width) << c.shift;
    EXPECT_EQ(h.dec.scaledHeight, c.height) << c.shift;
    EXPECT_EQ(h.dec.scaledMcuWidth, c.mcu) << c.shift;
    EXPECT_EQ(h.dec.scaledMcuHeight, c.mcu) << c.shift;
    EXPECT_EQ(h.dec.mcuColumn, 0);
    EXPECT_EQ(h.dec.mcuRow, 0);
  }
  EXPECT_EQ(h.dec.idct, qel_JpegDecFunc_inverseDCT1x1SSE2);
  EXPECT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 4, 0), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, -1, 0), QEL_ERROR_UNSUPPORTED);
}

TEST(JpegDecBegin, WriterSlotsByFormatAndSampling) {
  struct Case {
    int32_t format;
    QelResult result;
    qel_JpegDecToImageFunc fast;
  };
  const Case cases[] = {
      {QEL_FORMAT_RGB565, QEL_OK, qel_JpegDecImageFuncRgb565_toImageFast},
      {QEL_FORMAT_RGB888, QEL_OK, qel_JpegDecImageFuncRgb888_toImageFast},
      {QEL_FORMAT_BGR888, QEL_ERROR_UNSUPPORTED, nullptr},
      {QEL_FORMAT_BGRA8888, QEL_OK, qel_JpegDecImageFuncUint8888_toImageFast},
      {QEL_FORMAT_ARGB8888, QEL_OK, qel_JpegDecImageFuncUint8888_toImageFast},
      {QEL_FORMAT_YUV422_YUYV, QEL_OK, qel_JpegDecImageFuncYuv422Interleaved_toImageFast},
      {QEL_FORMAT_YUV422_UVYY, QEL_OK, qel_JpegDecImageFuncYuv422Interleaved_toImageFast},
      {QEL_FORMAT_YUV422_PLANAR, QEL_OK, qel_JpegDecImageFuncYuv422Planar_toImageFast},
      {QEL_FORMAT_YUV422_SEMIPLANAR, QEL_OK, qel_JpegDecImageFuncYuv422Semiplanar_toImageFast},
      {QEL_FORMAT_YVU422_SEMIPLANAR, QEL_OK, qel_JpegDecImageFuncYuv422Semiplanar_toImageFast},
      {QEL_FORMAT_YUV420_PLANAR, QEL_OK, qel_JpegDecImageFuncYuv420Planar_toImageFast},
      {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_OK, qel_JpegDecImageFuncYuv420Semiplanar_toImageFast},
      {QEL_FORMAT_YVU420_SEMIPLANAR, QEL_OK, qel_JpegDecImageFuncYuv420Semiplanar_toImageFast},
      {QEL_FORMAT_YUV444_YUV, QEL_OK, qel_JpegDecImageFuncYuv444Yuv_toImageFast},
      {QEL_FORMAT_YUV444_YVU, QEL_ERROR_UNSUPPORTED, nullptr},
      {QEL_FORMAT_YUV444_PLANAR, QEL_ERROR_UNSUPPORTED, nullptr},
      {QEL_FORMAT_UINT8, QEL_ERROR_UNSUPPORTED, nullptr},
      {QEL_FORMAT_NONE, QEL_OK, nullptr},
  };
  DecoderHarness h;
  ASSERT_EQ(h.header(frameStream(0xC0, 32, 32, {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}).bytes),
            QEL_OK);
  for (const Case& c : cases) {
    EXPECT_EQ(qel_JpegDec_begin(&h.dec, c.format, 0, 0), c.result) << c.format;
    // The decoder is reused, so a refused format has to clear the writer that an earlier entry
    // installed.
    EXPECT_EQ(h.dec.toImage, c.fast) << c.format;
    EXPECT_EQ(h.dec.clearImage == nullptr, c.fast == nullptr) << c.format;
    EXPECT_EQ(h.dec.idct, qel_JpegDecFunc_inverseDCT8x8SSE2);
  }
  // Chroma with more than one block per MCU takes the general writer; a
  // one-component picture the fast one.
  ASSERT_EQ(h.header(frameStream(0xC0, 32, 32, {{1, 2, 1, 0}, {2, 2, 1, 0}, {3, 1, 1, 0}}).bytes),
            QEL_OK);
  ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 0, 0), QEL_OK);
  EXPECT_EQ(h.dec.toImage, qel_JpegDecImageFuncRgb888_toImageAll);
  // Chroma has one block per MCU here; it is the 4 x 1 luma that leads the 4:2:0 output to the
  // general writer.
  ASSERT_EQ(h.header(frameStream(0xC0, 32, 32, {{1, 4, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}).bytes),
            QEL_OK);
  ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_YUV420_PLANAR, 0, 0), QEL_OK);
  EXPECT_EQ(h.dec.toImage, qel_JpegDecImageFuncYuv420Planar_toImageAll);
  ASSERT_EQ(h.header(frameStream(0xC0, 32, 32, {{1, 1, 1, 0}}).bytes), QEL_OK);
  ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 0, 0), QEL_OK);
  EXPECT_EQ(h.dec.toImage, qel_JpegDecImageFuncRgb888_toImageFast);
}

int32_t limitOf(const DecoderHarness& h, int32_t scan) {
  return h.dec.scans[scan].coefficientLimit;
}

TEST(JpegDecBegin, CoefficientLimits) {
  DecoderHarness single;
  ASSERT_EQ(single.open(dataFile("s22.jpg")), QEL_OK);
  // One more than the highest zigzag index in the low-frequency corner the reduced transform
  // needs: the 4 x 4 corner ends at index 24, so 25; the 2 x 2 corner at index 4, so 5; the DC
  // alone gives 1.
  const int32_t limits[4] = {64, 25, 5, 1};
  for (int32_t shift = 0; shift < 4; ++shift) {
    ASSERT_EQ(qel_JpegDec_begin(&single.dec, QEL_FORMAT_RGB888, shift, 0), QEL_OK);
    EXPECT_EQ(limitOf(single, 0), limits[shift]);
  }
  // A sequential picture of separate scans has no refinement: plain limits.
  DecoderHarness separate;
  ASSERT_EQ(separate.open(dataFile("scans_s22.jpg")), QEL_OK);
  ASSERT_EQ(qel_JpegDec_begin(&separate.dec, QEL_FORMAT_RGB888, 2, 0), QEL_OK);
  for (int32_t s = 0; s < 3; ++s) EXPECT_EQ(limitOf(separate, s), 5);

  // Progressive, with AC refinement scans for every component (scans 5, 7,
  // 8 and 9 refine bands from 1): from 1/4 up, every scan keeps all its
  // coefficients, since a refinement reads a bit per coefficient that
  // earlier scans made non-zero.  At 1/8 only the DC scans are decoded.
  DecoderHarness progressive;
  ASSERT_EQ(progressive.open(dataFile("prog_s22.jpg")), QEL_OK);
  for (int32_t shift = 0; shift < 3; ++shift) {
    ASSERT_EQ(qel_JpegDec_begin(&progressive.dec, QEL_FORMAT_RGB888, shift, 0), QEL_OK);
    for (int32_t s = 0; s < 10; ++s) EXPECT_EQ(limitOf(progressive, s), 64) << shift << " " << s;
  }
  // The same decoder held 64 in these slots a moment ago, so begin must set the limits afresh on
  // each call.
  ASSERT_EQ(qel_JpegDec_begin(&progressive.dec, QEL_FORMAT_RGB888, 3, 0), QEL_OK);
  for (int32_t s = 0; s < 10; ++s) EXPECT_EQ(limitOf(progressive, s), 1) << s;
}

TEST(JpegDecBegin, EndReleasesThePicture) {
  DecoderHarness h;
  ASSERT_EQ(h.open(dataFile("prog_s22.jpg")), QEL_OK);
  ASSERT_EQ(h.begin(QEL_FORMAT_RGB888, 0), QEL_OK);
  EXPECT_EQ(qel_JpegDec_end(&h.dec), QEL_OK);
  EXPECT_EQ(h.dec.scanCount, 0);
  EXPECT_EQ(h.dec.stream, nullptr);
  EXPECT_EQ(h.dec.headerRead, 0);
  // The null buffer shows that the state is checked before the arguments are used.
  EXPECT_EQ(qel_JpegDec_readMCUScanline(&h.dec, nullptr, 0, 0), QEL_ERROR_STATE);
  EXPECT_EQ(qel_JpegDec_read(&h.dec, &h.image, 0, 0), QEL_ERROR_STATE);
  // The next picture on the same decoder.
  ASSERT_EQ(h.decode(dataFile("s21.jpg"), QEL_FORMAT_RGB888, 0), QEL_OK);
  // A fresh decoder gives the expected bytes: equality shows that nothing of the progressive
  // picture carries over into the output.
  DecoderHarness fresh;
  ASSERT_EQ(fresh.decode(dataFile("s21.jpg"), QEL_FORMAT_RGB888, 0), QEL_OK);
  EXPECT_EQ(h.bytes(), fresh.bytes());
}

TEST(JpegDecBegin, ANewHeaderDropsTheScansOfThePictureBefore) {
  DecoderHarness h;
  ASSERT_EQ(h.open(dataFile("prog_s22.jpg")), QEL_OK);
  ASSERT_EQ(h.header(dataFile("s11.jpg")), QEL_OK);
  // header() has replaced the harness's copy of the stream, so scan positions kept from the first
  // picture would point into old data.
  EXPECT_EQ(h.dec.scanCount, 0);
  // Decoding without registered scans writes flat grey and stays inside.
  ASSERT_EQ(h.begin(QEL_FORMAT_RGB888, 0), QEL_OK);
  ASSERT_EQ(h.read(), QEL_OK);
  const std::vector<uint8_t> bytes = h.bytes();
  // With zero coefficients the level shift alone remains: Y, Cb and Cr are 128, which converts to
  // R = G = B = 128.
  for (uint8_t b : bytes) ASSERT_EQ(b, 128);
}

}  // namespace
