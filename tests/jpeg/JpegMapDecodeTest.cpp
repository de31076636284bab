// Decoding through a map that the decoder recorded while decoding in order:
// every MCU in order and in random order, and random regions, give the
// sequential decode bit for bit, for baseline and progressive pictures of
// every sampling, with restart intervals, odd sizes and at every reduction
// and group size; the map survives writing and reading byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "JpegMapTestSupport.h"

namespace {

using jpeg_test::dataFile;
using jpeg_test::mapBytes;
using jpeg_test::MapDecoder;
using jpeg_test::readMap;
using jpeg_test::sequentialDecode;

const char* const kPictures[] = {
    "s11.jpg",
    "s21.jpg",
    "s12.jpg",
    "s22.jpg",
    "s14.jpg",
    "s41.jpg",
    "grey.jpg",
    "large.jpg",
    "q1.jpg",
    "prog_s11.jpg",
    "prog_s21.jpg",
    "prog_s12.jpg",
    "prog_s22.jpg",
    "prog_grey.jpg",
    "prog_large.jpg",
    "prog_dc_last.jpg",
    "prog_s22c12.jpg",
    "s22c12.jpg",
    "restart_rows.jpg",
    "restart_blocks.jpg",
    "restart_5_s21.jpg",
    "prog_restart_rows.jpg",
    "prog_restart_blocks.jpg",
    "size_1x1.jpg",
    "size_1x1_grey.jpg",
    "size_17x9.jpg",
    "size_17x9_s11.jpg",
    "size_17x9_prog.jpg",
    "size_40x24.jpg",
    "size_72x35.jpg",
    "size_72x35_prog.jpg",
};

constexpr int32_t kFormat = QEL_FORMAT_RGB888;

struct Recorded {
  std::vector<uint8_t> pixels;  // the sequential decode, recorded on the way
  std::vector<uint8_t> map;
};

Recorded recordMap(const std::vector<uint8_t>& jpeg, int32_t spacing, int32_t shift) {
  MapDecoder m;
  Recorded r;
  EXPECT_EQ(m.record(jpeg, spacing, kFormat, shift), QEL_OK);
  r.pixels = m.h.bytes();
  r.map = mapBytes(m.map, m.h.env());
  EXPECT_FALSE(r.map.empty());
  EXPECT_EQ(qel_Heap_checks(m.h.heap()), 1);
  return r;
}

std::vector<std::pair<int32_t, int32_t>> cells(const qel_JpegDec& d) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (int32_t r = 0; r < d.mcuRows; ++r) {
    for (int32_t c = 0; c < d.mcuColumns; ++c) out.emplace_back(c, r);
  }
  return out;
}

TEST(JpegMapDecode, RecordingLeavesTheSequentialDecodeUnchanged) {
  for (const char* name : kPictures) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = dataFile(name);
    for (int32_t shift : {0, 3}) {
      EXPECT_EQ(recordMap(jpeg, 2, shift).pixels, sequentialDecode(jpeg, kFormat, shift));
    }
  }
}

// Every MCU through the map, in raster order and then shuffled, at each
// reduction and for group sizes of one MCU, a few MCUs and more MCUs than
// the picture has.
TEST(JpegMapDecode, EveryMcuInAnyOrderMatchesTheSequentialDecode) {
  std::mt19937 random(12);
  for (const char* name : kPictures) {
    const std::vector<uint8_t> jpeg = dataFile(name);
    for (int32_t shift : {0, 1, 2}) {
      const std::vector<uint8_t> expected = sequentialDecode(jpeg, kFormat, shift);
      for (int32_t spacing : {1, 3, 1000}) {
        SCOPED_TRACE(std::string(name) + " shift " + std::to_string(shift) + " spacing " +
                     std::to_string(spacing));
        const Recorded rec = recordMap(jpeg, spacing, 0);
        for (bool shuffled : {false, true}) {
          MapDecoder m;
          ASSERT_EQ(m.openWithMap(jpeg, rec.map, kFormat, shift), QEL_OK);
          auto order = cells(m.h.dec);
          if (shuffled) std::shuffle(order.begin(), order.end(), random);
          for (auto [c, r] : order) ASSERT_EQ(m.readMCU(c, r), QEL_OK);
          EXPECT_EQ(m.h.bytes(), expected) << (shuffled ? "shuffled" : "in order");
          EXPECT_EQ(qel_Heap_checks(m.h.heap()), 1);
        }
      }
    }
  }
}

// Random rectangles through readMCUs: the covering MCUs come out as in the
// sequential decode, one decoder serving many regions in turn.
TEST(JpegMapDecode, RandomRegionsMatchTheSequentialDecode) {
  std::mt19937 random(7);
  for (const char* name : kPictures) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = dataFile(name);
    const std::vector<uint8_t> expected = sequentialDecode(jpeg, kFormat, 0);
    const Recorded rec = recordMap(jpeg, 2, 0);
    MapDecoder m;
    ASSERT_EQ(m.openWithMap(jpeg, rec.map, kFormat, 0), QEL_OK);
    const int32_t w = m.h.dec.width, hgt = m.h.dec.height;
    const int32_t mw = m.h.dec.mcuWidth, mh = m.h.dec.mcuHeight;
    for (int32_t k = 0; k < 12; ++k) {
      const int32_t x0 = std::uniform_int_distribution<int32_t>(0, w - 1)(random);
      const int32_t y0 = std::uniform_int_distribution<int32_t>(0, hgt - 1)(random);
      const int32_t x1 = std::uniform_int_distribution<int32_t>(x0, w - 1)(random);
      const int32_t y1 = std::uniform_int_distribution<int32_t>(y0, hgt - 1)(random);
      m.h.fill(0x5A);
      const RectInt32 rect{x0, y0, x1, y1};
      ASSERT_EQ(qel_JpegDec_readMCUs(&m.h.dec, &m.h.image, 0, 0, &rect), QEL_OK);
      const std::vector<uint8_t> got = m.h.bytes();
      // The MCUs that hold the rectangle's corners are decoded whole.
      const int32_t left = x0 / mw * mw, top = y0 / mh * mh;
      const int32_t right = std::min(w, (x1 / mw + 1) * mw);
      const int32_t bottom = std::min(hgt, (y1 / mh + 1) * mh);
      int32_t wrong = 0, outside = 0;
      for (int32_t y = 0; y < hgt; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          const size_t i = 3 * (static_cast<size_t>(y) * w + x);
          const bool inside = x >= left && x < right && y >= top && y < bottom;
          for (size_t ch = 0; ch < 3; ++ch) {
            if (inside && got[i + ch] != expected[i + ch]) ++wrong;
            if (!inside && got[i + ch] != 0x5A) ++outside;
          }
        }
      }
      EXPECT_EQ(wrong, 0) << x0 << "," << y0 << " - " << x1 << "," << y1;
      EXPECT_EQ(outside, 0) << x0 << "," << y0 << " - " << x1 << "," << y1;
    }
  }
}

// Written, read back and written again, a map gives the same bytes, and the
// records the same positions, runs and predictors.
TEST(JpegMapDecode, MapsSurviveWriteAndRead) {
  for (const char* name : kPictures) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = dataFile(name);
    MapDecoder recorder;
    ASSERT_EQ(recorder.record(jpeg, 1, kFormat, 0), QEL_OK);
    const std::vector<uint8_t> bytes = mapBytes(recorder.map, recorder.h.env());
    MapDecoder reader;
    ASSERT_EQ(readMap(&reader.map, bytes, reader.h.env()), QEL_OK);
    EXPECT_EQ(mapBytes(reader.map, reader.h.env()), bytes);
    const qel_JpegMap& a = recorder.map;
    const qel_JpegMap& b = reader.map;
    ASSERT_EQ(a.groupCount, b.groupCount);
    ASSERT_EQ(a.scanPosCount, b.scanPosCount);
    EXPECT_EQ(a.mcuColumns, b.mcuColumns);
    EXPECT_EQ(a.mcuRows, b.mcuRows);
    int32_t differ = 0;
    for (uint32_t g = 0; g < a.groupCount; ++g) {
      for (uint32_t s = 0; s < a.scanPosCount; ++s) {
        differ += a.groups[g].bitPositions[s] != b.groups[g].bitPositions[s];
        if (s > 0) differ += a.groups[g].eobRuns[s] != b.groups[g].eobRuns[s];
      }
      for (uint32_t c = 0; c < a.componentCount; ++c) {
        differ += a.groups[g].dcPredictors[c] != b.groups[g].dcPredictors[c];
      }
    }
    EXPECT_EQ(differ, 0);
  }
}

// The group that MCU t falls in is entered only when the walk leaves it:
// the next MCU inside a group is decoded on, the first of the next group
// only moves the cursor, any other jump restores the group's state.
TEST(JpegMapDecode, LoadingEntersAGroupOnlyWhenTheWalkLeavesIt) {
  const std::vector<uint8_t> jpeg = dataFile("large.jpg");  // 12 x 8 MCUs
  const Recorded rec = recordMap(jpeg, 4, 0);
  MapDecoder m;
  ASSERT_EQ(m.openWithMap(jpeg, rec.map, kFormat, 0), QEL_OK);
  struct Step {
    int32_t column, row;
    ptrdiff_t group;  // the cursor afterwards
  };
  const Step steps[] = {{1, 0, 0}, {2, 0, 0},  {3, 0, 0}, {4, 0, 1},  {6, 0, 1},
                        {0, 1, 3}, {11, 0, 2}, {0, 1, 3}, {5, 7, 22}, {4, 7, 22}};
  for (const Step& s : steps) {
    ASSERT_EQ(m.readMCU(s.column, s.row), QEL_OK);
    EXPECT_EQ(m.map.cursor - m.map.groups, s.group) << s.column << "," << s.row;
    EXPECT_EQ(m.map.mcuCounter, s.row * 12 + s.column);
    // The decoder stands after the MCU it decoded.
    EXPECT_EQ(m.h.dec.mcuRow * 12 + m.h.dec.mcuColumn, s.row * 12 + s.column + 1);
  }
}

// A map of another picture, or of the same picture with scans it does not
// have, is refused before it steers the decoder.
TEST(JpegMapDecode, MapsOfOtherPicturesAreRefused) {
  struct Case {
    const char* mapOf;
    const char* picture;
    QelResult expected;
  };
  const Case cases[] = {
      {"s22.jpg", "s21.jpg", QEL_ERROR_PARAM},       // MCU height differs
      {"s22.jpg", "large.jpg", QEL_ERROR_PARAM},     // size differs
      {"s22.jpg", "grey.jpg", QEL_ERROR_PARAM},      // components differ
      {"prog_s22.jpg", "s22.jpg", QEL_ERROR_PARAM},  // scans the picture has not
      {"s11.jpg", "s11.jpg", QEL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mapOf) + " on " + c.picture);
    const Recorded rec = recordMap(dataFile(c.mapOf), 2, 0);
    MapDecoder m;
    EXPECT_EQ(m.openWithMap(dataFile(c.picture), rec.map, kFormat, 0), c.expected);
    // A refused map is not bound to the decoder, so nothing loads from it.
    if (c.expected != QEL_OK) {
      EXPECT_EQ(m.map.decoder, nullptr);
      EXPECT_EQ(qel_JpegMap_loadState(&m.map, 0, 0), QEL_ERROR_STATE);
    }
  }
}

// A group record keeps the DC predictors of the first scan only, so a
// picture whose later scans code DC values of their own cannot be entered
// at a group: map mode refuses it rather than decode wrong colours.
TEST(JpegMapDecode, PicturesWithDcInLaterScansAreRefused) {
  for (const char* name : {"scans_s11.jpg", "scans_s22.jpg", "scans_restart.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> jpeg = dataFile(name);
    const Recorded rec = recordMap(jpeg, 2, 0);
    EXPECT_EQ(rec.pixels, sequentialDecode(jpeg, kFormat, 0));
    MapDecoder m;
    EXPECT_EQ(m.openWithMap(jpeg, rec.map, kFormat, 0), QEL_ERROR_UNSUPPORTED);
  }
}

TEST(JpegMapDecode, ModesThatNeedAMapCheckIt) {
  MapDecoder m;
  EXPECT_EQ(qel_JpegDec_setMode(&m.h.dec, 5, nullptr, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_JpegDec_setMode(&m.h.dec, 3, nullptr, 1), QEL_ERROR_PARAM);
  // Recording needs at least one MCU per state.
  EXPECT_EQ(qel_JpegDec_setMode(&m.h.dec, 3, &m.map, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_JpegDec_setMode(&m.h.dec, 3, &m.map, -4), QEL_ERROR_PARAM);
  EXPECT_EQ(m.h.dec.mode, 1);
  // readMCU only in mode 5.
  ASSERT_EQ(m.h.decode(dataFile("s22.jpg"), kFormat, 0), QEL_OK);
  EXPECT_EQ(m.readMCU(0, 0), QEL_ERROR_STATE);
}

}  // namespace
