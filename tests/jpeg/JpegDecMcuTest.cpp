// MCU decoding and the reading functions: MCU rectangles and clips, row
// reading with and without an image, restart markers, skipping, drawing at
// offsets, and pictures whose data fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "JpegDecTestSupport.h"

namespace {

using jpeg_test::BitSink;
using jpeg_test::Block;
using jpeg_test::CodeBook;
using jpeg_test::dataFile;
using jpeg_test::DecoderHarness;
using jpeg_test::JpegWriter;
using jpeg_test::Planes;
using jpeg_test::planesOf;
using Component = jpeg_test::JpegWriter::Component;

// A greyscale picture of DC-only blocks.  With every quantisation value 8
// the decoded sample of a block is 128 + its DC.
std::vector<uint8_t> flatGreyPicture(int width, int height, const std::vector<int>& dcs,
                                     int restartInterval, bool writeMarkers = true) {
  const jpeg_test::DhtTable dc = jpeg_test::dcDht();
  const jpeg_test::DhtTable ac = jpeg_test::acDht();
  const CodeBook dcBook(dc), acBook(ac);
  JpegWriter j;
  j.soi();
  j.dqt(0, 8);
  j.dht(0, 0, dc);
  j.dht(1, 0, ac);
  j.sof(0xC0, width, height, {{1, 1, 1, 0}});
  if (restartInterval > 0) j.dri(restartInterval);
  j.sos({{1, 0, 0}});
  BitSink sink;
  int predictor = 0;
  for (size_t i = 0; i < dcs.size(); ++i) {
    if (restartInterval > 0 && i > 0 && i % static_cast<size_t>(restartInterval) == 0) {
      if (writeMarkers) sink.restart(static_cast<int>((i / restartInterval - 1) % 8));
      predictor = 0;
    }
    Block b{};
    b[0] = static_cast<int16_t>(dcs[i]);
    jpeg_test::encodeSequential(sink, dcBook, acBook, b, predictor);
  }
  j.data(sink);
  j.eoi();
  return j.bytes;
}

// Luma of the picture decoded into 4:4:4.
Planes decodeYuv444(const std::vector<uint8_t>& jpeg, int32_t shift = 0) {
  DecoderHarness h;
  EXPECT_EQ(h.decode(jpeg, QEL_FORMAT_YUV444_YUV, shift), QEL_OK);
  return planesOf(h.image);
}

TEST(JpegDecMcu, FlatBlocksDecodeToTheirDc) {
  const std::vector<int> dcs = {-100, -5, 0, 7, 60, 127, -128, 33};
  const Planes p = decodeYuv444(flatGreyPicture(64, 8, dcs, 0));
  for (int32_t x = 0; x < 64; ++x) {
    EXPECT_EQ(p.c[0].at(x, 3), 128 + dcs[static_cast<size_t>(x / 8)]) << x;
    EXPECT_EQ(p.c[1].at(x, 3), 128);  // no chroma: neutral
    EXPECT_EQ(p.c[2].at(x, 3), 128);
  }
}

TEST(JpegDecMcu, RestartMarkersResetThePredictors) {
  const std::vector<int> dcs = {10, 20, -30, 40, 50, -60, 70, 80, 5};
  for (int interval : {1, 2, 3, 8}) {
    const Planes p = decodeYuv444(flatGreyPicture(72, 8, dcs, interval));
    for (int32_t b = 0; b < 9; ++b) {
      EXPECT_EQ(p.c[0].at(8 * b + 4, 4), 128 + dcs[static_cast<size_t>(b)])
          << "interval " << interval << " block " << b;
    }
  }
}

TEST(JpegDecMcu, AMissingRestartMarkerIsLookedForAgainAfterEachMcu) {
  // The stream says every 2 MCUs but has no markers: the check consumes a
  // byte and tries again; the picture must still decode to the end without
  // reading outside, and the first interval is right.
  const std::vector<int> dcs = {10, 20, 30, 40, 50, 60, 70, 80};
  const std::vector<uint8_t> jpeg = flatGreyPicture(64, 8, dcs, 2, false);
  const Planes p = decodeYuv444(jpeg);
  EXPECT_EQ(p.c[0].at(4, 4), 138);
  EXPECT_EQ(p.c[0].at(12, 4), 148);
}

TEST(JpegDecMcu, McuRectanglesAndClips) {
  // 17 x 9 with 16 x 8 MCUs (4:2:2).
  JpegWriter j;
  j.soi();
  j.sof(0xC0, 17, 9, {{1, 2, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
  DecoderHarness h;
  ASSERT_EQ(h.header(j.bytes), QEL_OK);
  ASSERT_EQ(h.begin(QEL_FORMAT_RGB888, 0), QEL_OK);
  ASSERT_EQ(h.dec.mcuColumns, 2);
  ASSERT_EQ(h.dec.mcuRows, 2);
  struct Case {
    int32_t column, row, ox, oy;
    RectInt32 rect, clip;
  };
  const Case cases[] = {
      {0, 0, 0, 0, {0, 0, 16, 8}, {0, 0, 0, 0}},     // inside: no clip
      {1, 0, 0, 0, {16, 0, 17, 8}, {16, 0, 17, 8}},  // right column: 1 pixel, clip to the image
      {0, 1, 0, 0, {0, 8, 16, 9}, {0, 8, 16, 9}},   {1, 1, 0, 0, {16, 8, 17, 9}, {16, 8, 17, 9}},
      {2, 0, 0, 0, {0, 0, 0, 0}, {17, 0, 17, 8}},  // outside: empty rectangle
      {-1, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 8}},    {1, 1, -10, -4, {6, 4, 7, 5}, {6, 4, 17, 9}},
      {0, 0, 5, 3, {5, 3, 21, 11}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    RectInt32 rect{}, clip{};
    qel_JpegDec_getMCURect(&h.dec, &rect, &clip, &h.image, c.ox, c.oy, c.column, c.row);
    SCOPED_TRACE(testing::Message() << c.column << "," << c.row << " at " << c.ox << "," << c.oy);
    EXPECT_EQ(rect.left, c.rect.left);
    EXPECT_EQ(rect.top, c.rect.top);
    EXPECT_EQ(rect.right, c.rect.right);
    EXPECT_EQ(rect.bottom, c.rect.bottom);
    EXPECT_EQ(clip.left, c.clip.left);
    EXPECT_EQ(clip.top, c.clip.top);
    EXPECT_EQ(clip.right, c.clip.right);
    EXPECT_EQ(clip.bottom, c.clip.bottom);
  }
  // Without an image there is no clip; huge offsets saturate.
  RectInt32 rect{}, clip{1, 1, 1, 1};
  qel_JpegDec_getMCURect(&h.dec, &rect, &clip, nullptr, INT32_MAX, INT32_MAX, 1, 1);
  EXPECT_EQ(clip.right, 0);
  EXPECT_EQ(rect.right, INT32_MAX);
}

TEST(JpegDecMcu, ScanlinesWithoutAnImageAdvanceByARow) {
  DecoderHarness h;
  ASSERT_EQ(h.open(dataFile("s22.jpg")), QEL_OK);
  ASSERT_EQ(h.begin(QEL_FORMAT_RGB888, 0), QEL_OK);
  h.fill(0x33);
  for (int32_t row = 0; row < h.dec.mcuRows; ++row) {
    EXPECT_EQ(qel_JpegDec_readMCUScanline(&h.dec, nullptr, 0, 0), QEL_OK);
    EXPECT_EQ(h.dec.mcuRow, row + 1);
    EXPECT_EQ(h.dec.mcuColumn, 0);
  }
  EXPECT_EQ(qel_JpegDec_readMCUScanline(&h.dec, &h.image, 0, 0), QEL_ERROR_STATE);
  for (uint8_t b : h.bytes()) ASSERT_EQ(b, 0x33);
}

TEST(JpegDecMcu, NoOutputFormatDecodesWithoutWriting) {
  DecoderHarness h;
  ASSERT_EQ(h.open(dataFile("prog_s22.jpg")), QEL_OK);
  ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_NONE, 0, 0), QEL_OK);
  qel_Image image;
  qel_construct_Image(&image, h.heap());
  ASSERT_EQ(qel_Image_init(&image, 97, 61, nullptr, QEL_FORMAT_RGB888), QEL_OK);
  std::memset(image.plane0, 0x44, 97 * 61 * 3);
  EXPECT_EQ(qel_JpegDec_read(&h.dec, &image, 0, 0), QEL_OK);
  EXPECT_EQ(h.dec.mcuRow, h.dec.mcuRows);
  for (int i = 0; i < 97 * 61 * 3; ++i) ASSERT_EQ(image.plane0[i], 0x44);
  qel_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE);
}

// Decodes row 0 with the first `skipped` MCUs skipped, then the rest of the
// picture; the MCUs decoded must equal an ordinary decode.
void expectSkippingKeepsState(const char* file, int32_t skipped) {
  SCOPED_TRACE(file);
  DecoderHarness plain;
  ASSERT_EQ(plain.decode(dataFile(file), QEL_FORMAT_RGB888, 0), QEL_OK);
  DecoderHarness h;
  ASSERT_EQ(h.open(dataFile(file)), QEL_OK);
  ASSERT_EQ(h.begin(QEL_FORMAT_RGB888, 0), QEL_OK);
  qel_JpegDec_nextMCULine(&h.dec, 0);
  for (int32_t i = 0; i < skipped; ++i) qel_JpegDec_skipMCU(&h.dec);
  EXPECT_EQ(h.dec.mcuColumn, skipped);
  while (h.dec.mcuRow < h.dec.mcuRows) qel_JpegDec_readMCUScanline(&h.dec, &h.image, 0, 0);
  const Planes a = planesOf(plain.image), b = planesOf(h.image);
  const int32_t x0 = skipped * h.dec.mcuWidth;
  for (int32_t k = 0; k < 3; ++k) {
    for (int32_t y = 0; y < h.dec.height; ++y) {
      for (int32_t x = y < h.dec.mcuHeight ? x0 : 0; x < h.dec.width; ++x) {
        ASSERT_EQ(a.c[k].at(x, y), b.c[k].at(x, y)) << x << "," << y;
      }
    }
  }
}

TEST(JpegDecMcu, SkippingKeepsPredictorsAndReadersExact) {
  expectSkippingKeepsState("s22.jpg", 3);
  expectSkippingKeepsState("restart_blocks.jpg", 2);
  expectSkippingKeepsState("scans_s22.jpg", 4);
  expectSkippingKeepsState("prog_s22.jpg", 5);
  expectSkippingKeepsState("prog_restart_blocks.jpg", 1);
}

TEST(JpegDecMcu, DrawingAtAnOffsetPlacesAndClipsThePicture) {
  for (const char* file : {"s22.jpg", "prog_s12.jpg", "s41.jpg"}) {
    SCOPED_TRACE(file);
    DecoderHarness plain;
    ASSERT_EQ(plain.decode(dataFile(file), QEL_FORMAT_RGB888, 0), QEL_OK);
    const Planes ref = planesOf(plain.image);
    struct Case {
      int32_t ox, oy, w, h;
    };
    for (const Case& c : {Case{5, 3, 120, 80}, Case{-21, -9, 40, 30}, Case{-96, -60, 8, 8}}) {
      DecoderHarness h;
      ASSERT_EQ(h.open(dataFile(file)), QEL_OK);
      ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 0, 0), QEL_OK);
      ASSERT_EQ(qel_Image_init(&h.image, c.w, c.h, nullptr, QEL_FORMAT_RGB888), QEL_OK);
      h.fill(0x77);
      ASSERT_EQ(qel_JpegDec_read(&h.dec, &h.image, c.ox, c.oy), QEL_OK);
      EXPECT_EQ(qel_Heap_checks(h.heap()), 1);
      const Planes out = planesOf(h.image);
      for (int32_t y = 0; y < c.h; ++y) {
        for (int32_t x = 0; x < c.w; ++x) {
          const int32_t sx = x - c.ox, sy = y - c.oy;
          if (sx < 0 || sy < 0) {
            ASSERT_EQ(out.c[0].at(x, y), 0x77) << x << "," << y;  // never touched
          } else if (sx < plain.dec.width && sy < plain.dec.height) {
            for (int32_t k = 0; k < 3; ++k) {
              ASSERT_EQ(out.c[k].at(x, y), ref.c[k].at(sx, sy)) << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(JpegDecMcu, DataEndingEarlyLeavesFlatGreyMcus) {
  const std::vector<uint8_t> full = dataFile("s22.jpg");
  // Cut the entropy data in half.
  size_t sos = 0;
  for (size_t i = 0; i + 1 < full.size(); ++i) {
    if (full[i] == 0xFF && full[i + 1] == 0xDA) sos = i;
  }
  ASSERT_GT(sos, 0u);
  const size_t cut = sos + (full.size() - sos) / 2;
  DecoderHarness h;
  ASSERT_EQ(h.decode(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut)),
                     QEL_FORMAT_YUV420_PLANAR, 0),
            QEL_OK);
  EXPECT_NE(h.dec.scans[0].failsToRead, 0u);
  const Planes p = planesOf(h.image);
  // The last MCU row lies wholly after the cut.
  for (int32_t y = 48; y < 61; ++y) {
    for (int32_t x = 0; x < 97; ++x) ASSERT_EQ(p.c[0].at(x, y), 128) << x << "," << y;
  }
  for (int32_t y = 24; y < 31; ++y) {
    for (int32_t x = 0; x < 49; ++x) {
      ASSERT_EQ(p.c[1].at(x, y), 128);
      ASSERT_EQ(p.c[2].at(x, y), 128);
    }
  }
  // The failure stays until it is cleared.
  EXPECT_EQ(qel_JpegDec_clearFailsToRead(&h.dec), QEL_OK);
  EXPECT_EQ(h.dec.scans[0].failsToRead, 0u);
}

TEST(JpegDecMcu, RandomAccessNeedsMapModeAndAValidRotation) {
  DecoderHarness h;
  const RectInt32 all{0, 0, 97, 61};
  EXPECT_EQ(qel_JpegDec_readMCU(&h.dec, &h.image, 0, 0, 0, 0), QEL_ERROR_STATE);
  EXPECT_EQ(qel_JpegDec_readMCUs(&h.dec, &h.image, 0, 0, &all), QEL_ERROR_STATE);
  ASSERT_EQ(h.open(dataFile("s22.jpg")), QEL_OK);
  ASSERT_EQ(h.begin(QEL_FORMAT_RGB888, 0), QEL_OK);
  EXPECT_EQ(qel_JpegDec_readMCU(&h.dec, &h.image, 0, 0, 0, 0), QEL_ERROR_STATE);  // mode 1
  h.dec.rotation = 4;
  EXPECT_EQ(qel_JpegDec_readMCUs(&h.dec, &h.image, 0, 0, &all), QEL_ERROR_STATE);
}

}  // namespace

namespace {

// A baseline decode at 1/8 steps over the AC symbols through skip lookups
// that begin builds; without them (no room on the heap) the blocks are
// decoded symbol by symbol.  Both give the same bytes, on whole and cut data,
// with restart markers and lone components, in a format of each writer
// family, and the reader ends where it would.
TEST(JpegDecMcu, DcOnlyDecodingGivesTheBlockWalksBytes) {
  const std::vector<uint8_t> whole = dataFile("s22.jpg");
  const std::vector<uint8_t> cut(whole.begin(),
                                 whole.begin() + static_cast<ptrdiff_t>(whole.size() * 2 / 3));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"s22.jpg", whole},
      {"s22.jpg cut", cut},
      {"s11.jpg", dataFile("s11.jpg")},
      {"s21.jpg", dataFile("s21.jpg")},
      {"s14.jpg", dataFile("s14.jpg")},
      {"s41.jpg", dataFile("s41.jpg")},
      {"grey.jpg", dataFile("grey.jpg")},
      {"restart_blocks.jpg", dataFile("restart_blocks.jpg")},
      {"restart_rows.jpg", dataFile("restart_rows.jpg")},
      {"restart_5_s21.jpg", dataFile("restart_5_s21.jpg")},
      {"scans_s22.jpg", dataFile("scans_s22.jpg")},
      {"size_17x9.jpg", dataFile("size_17x9.jpg")},
      {"size_1x1_grey.jpg", dataFile("size_1x1_grey.jpg")},
      {"large.jpg", dataFile("large.jpg")},
  };
  for (const Case& c : cases) {
    for (const int32_t format : {QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_RGB888, QEL_FORMAT_RGB565,
                                 QEL_FORMAT_YUV422_PLANAR}) {
      SCOPED_TRACE(testing::Message() << c.name << " format " << format);
      DecoderHarness road, walk;
      ASSERT_EQ(road.open(c.bytes), QEL_OK);
      ASSERT_EQ(walk.open(c.bytes), QEL_OK);
      ASSERT_EQ(road.begin(format, 3), QEL_OK);
      ASSERT_EQ(walk.begin(format, 3), QEL_OK);
      const bool single = road.dec.frameType == qel::kJpegFrameSof0;
      EXPECT_EQ(road.dec.dcOnlySkip != nullptr, single);
      // The walk's decoder loses its lookups, as when the heap has no room.
      qel_Heap_free(walk.heap(), walk.dec.dcOnlySkip);
      walk.dec.dcOnlySkip = nullptr;
      ASSERT_EQ(road.read(), QEL_OK);
      ASSERT_EQ(walk.read(), QEL_OK);
      ASSERT_EQ(road.bytes(), walk.bytes());
      for (int32_t s = 0; s < road.dec.scanCount; ++s) {
        EXPECT_EQ(road.dec.scans[s].failsToRead, walk.dec.scans[s].failsToRead);
        EXPECT_EQ(qel_JpegBitIStream_pos(&road.dec.scans[s].readers[0]),
                  qel_JpegBitIStream_pos(&walk.dec.scans[s].readers[0]));
      }
    }
  }
}

// The lookups exist only for what they serve, and go with the decode.
TEST(JpegDecMcu, DcOnlyLookupsOnlyForBaselineDecodesAtOneEighth) {
  DecoderHarness h;
  ASSERT_EQ(h.open(dataFile("s22.jpg")), QEL_OK);
  // Each begin gives the last one's lookups back: 200 of them would not fit
  // the harness's heap otherwise.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 3, 0), QEL_OK);
  EXPECT_NE(h.dec.dcOnlySkip, nullptr);
  for (const int32_t shift : {0, 1, 2}) {
    ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, shift, 0), QEL_OK);
    EXPECT_EQ(h.dec.dcOnlySkip, nullptr) << shift;
  }
  ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 3, 0), QEL_OK);
  EXPECT_NE(h.dec.dcOnlySkip, nullptr);
  // A refused begin leaves none behind for a later full-size read.
  EXPECT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 4, 0), QEL_ERROR_UNSUPPORTED);
  EXPECT_EQ(h.dec.dcOnlySkip, nullptr);
  ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 3, 0), QEL_OK);
  // A header read again builds the tables afresh: lookups made from them no
  // longer count.
  ASSERT_EQ(h.header(dataFile("s11.jpg")), QEL_OK);
  for (const qel_JpegHuffmanDec* t : h.dec.dcOnlySkipTables) EXPECT_EQ(t, nullptr);
  qel_JpegDec_end(&h.dec);
  EXPECT_EQ(h.dec.dcOnlySkip, nullptr);
  ASSERT_EQ(h.open(dataFile("prog_s22.jpg")), QEL_OK);
  ASSERT_EQ(qel_JpegDec_begin(&h.dec, QEL_FORMAT_RGB888, 3, 0), QEL_OK);
  EXPECT_EQ(h.dec.dcOnlySkip, nullptr);
  qel_JpegDec_end(&h.dec);
}

}  // namespace
