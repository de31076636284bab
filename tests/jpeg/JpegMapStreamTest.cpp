// The map record and its "JPM1" stream: the layout of the records, the
// delta encodings at their byte-size boundaries, every field of a stream
// checked before it is used (bad geometry, counts, group sizes and streams
// that end early are refused and leave the map empty), write failures
// reported, recording that never runs past the last record, and the byte
// range a rectangle needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "JpegMapTestSupport.h"
#include "JpegTestSupport.h"

namespace {

using jpeg_test::mapBytes;
using jpeg_test::readMap;
using jpeg_test::TestEnvironment;

class Map {
 public:
  Map() : env_(1u << 22) { qel_construct_JpegMap(&map, &env_.env()->heap); }
  ~Map() { qel_destruct_JpegMap(&map); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // A picture of columns x rows MCUs of 16 x 16 with the given scans.
  QelResult layout(uint32_t columns, uint32_t rows, uint32_t scans, uint32_t groupSize,
                   uint32_t components = 3) {
    QelResult rc = qel_JpegMap_init(&map, 16 * columns, 16 * rows, 16, 16, components);
    if (rc == QEL_OK) rc = qel_JpegMap_allocScanPos(&map, scans);
    for (uint32_t s = 0; rc == QEL_OK && s < scans; ++s) rc = qel_JpegMap_addScanPos(&map, 100 * s);
    if (rc == QEL_OK) rc = qel_JpegMap_allocMCUGroup(&map, groupSize);
    return rc;
  }
  std::vector<uint8_t> bytes() { return mapBytes(map, env_.env()); }
  QelResult read(const std::vector<uint8_t>& b) { return readMap(&map, b, env_.env()); }
  qel_Environment* env() { return env_.env(); }
  bool empty() const {
    return map.groups == nullptr && map.scanPositions == nullptr && map.groupCount == 0 &&
           map.width == 0 && map.mcuWidth == 0;
  }

  qel_JpegMap map{};

 private:
  TestEnvironment env_;
};

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8),
  b[at + 3] = uint8_t(v);
}

// Where the fields of a stream's head lie.
constexpr size_t kWidthAt = 4, kHeightAt = 8, kMcuWidthAt = 12, kMcuHeightAt = 13,
                 kComponentsAt = 14, kScansAt = 15, kPositionsAt = 19;

TEST(JpegMapStream, RecordsCoverEveryMcu) {
  struct Case {
    uint32_t width, height, mcu, groupSize, columns, rows, groups;
  } cases[] = {
      {1920, 1080, 16, 16, 120, 68, 510},  // 8160 MCUs
      {1921, 1081, 16, 16, 121, 68, 515}, {1, 1, 8, 16, 1, 1, 1},
      {97, 61, 8, 1, 13, 8, 104},         {97, 61, 16, 1000, 7, 4, 1},
  };
  for (const Case& c : cases) {
    Map m;
    ASSERT_EQ(qel_JpegMap_init(&m.map, c.width, c.height, c.mcu, c.mcu, 3), QEL_OK);
    ASSERT_EQ(qel_JpegMap_allocScanPos(&m.map, 2), QEL_OK);
    ASSERT_EQ(qel_JpegMap_addScanPos(&m.map, 7), QEL_OK);
    ASSERT_EQ(qel_JpegMap_addScanPos(&m.map, 9), QEL_OK);
    EXPECT_EQ(qel_JpegMap_addScanPos(&m.map, 11), QEL_ERROR_STATE);  // full
    ASSERT_EQ(qel_JpegMap_allocMCUGroup(&m.map, c.groupSize), QEL_OK);
    EXPECT_EQ(m.map.mcuColumns, c.columns);
    EXPECT_EQ(m.map.mcuRows, c.rows);
    EXPECT_EQ(m.map.groupCount, c.groups) << c.width << "x" << c.height;
    // Each record has its own words of both stores.
    const qel_JpegMapGroup& last = m.map.groups[c.groups - 1];
    EXPECT_EQ(last.bitPositions, m.map.bitPositionStore + 2 * (c.groups - 1));
    EXPECT_EQ(last.eobRuns, m.map.eobRunStore + 2 * (c.groups - 1));
  }
}

TEST(JpegMapStream, LayoutRefusesWhatWouldDivideByZeroOrOverrun) {
  Map m;
  // No scan positions yet.
  ASSERT_EQ(qel_JpegMap_init(&m.map, 64, 64, 16, 16, 3), QEL_OK);
  EXPECT_EQ(qel_JpegMap_allocMCUGroup(&m.map, 16), QEL_ERROR_STATE);
  ASSERT_EQ(qel_JpegMap_allocScanPos(&m.map, 1), QEL_OK);
  ASSERT_EQ(qel_JpegMap_addScanPos(&m.map, 0), QEL_OK);
  EXPECT_EQ(qel_JpegMap_allocMCUGroup(&m.map, 0), QEL_ERROR_PARAM);
  // A zero MCU size leaves the geometry unset: nothing to group.
  ASSERT_EQ(qel_JpegMap_init(&m.map, 64, 64, 0, 16, 3), QEL_OK);
  ASSERT_EQ(qel_JpegMap_allocScanPos(&m.map, 1), QEL_OK);
  ASSERT_EQ(qel_JpegMap_addScanPos(&m.map, 0), QEL_OK);
  EXPECT_EQ(qel_JpegMap_allocMCUGroup(&m.map, 16), QEL_ERROR_STATE);
  // A record holds three DC predictors.
  EXPECT_EQ(qel_JpegMap_init(&m.map, 64, 64, 16, 16, 4), QEL_ERROR_PARAM);
  EXPECT_TRUE(m.empty());
  // Scan positions outside the recorded ones read as 0x80000001.
  ASSERT_EQ(m.layout(2, 2, 2, 1), QEL_OK);
  EXPECT_EQ(qel_JpegMap_scanPos(&m.map, 1), 100u);
  EXPECT_EQ(qel_JpegMap_scanPos(&m.map, 2), QEL_ERROR_PARAM);
}

// The offset of a picture inside its stream is part of every position
// recorded, and survives init.
TEST(JpegMapStream, OffsetEntersThePositions) {
  Map m;
  ASSERT_EQ(qel_JpegMap_setOffsetForEnc(&m.map, 1000), QEL_OK);
  ASSERT_EQ(m.layout(1, 1, 1, 16), QEL_OK);
  EXPECT_EQ(m.map.offset, 1000u);
  EXPECT_EQ(qel_JpegMap_scanPos(&m.map, 0), 1000u);
}

// Recording takes records at MCUs 0, G, 2G, ... and never writes past the
// last record when called for more MCUs than the picture has.
TEST(JpegMapStream, EncoderRecordingTakesEveryGthMcuAndStopsAtTheLastRecord) {
  Map m;
  ASSERT_EQ(m.layout(5, 1, 1, 2), QEL_OK);  // 5 MCUs, 3 records
  ASSERT_EQ(qel_JpegMap_begin(&m.map, nullptr), QEL_OK);
  const int32_t runs[16] = {};
  for (uint32_t mcu = 0; mcu < 9; ++mcu) {
    const int16_t dc[3] = {int16_t(mcu), int16_t(-int32_t(mcu)), 7};
    ASSERT_EQ(qel_JpegMap_saveState4Enc(&m.map, 8 * mcu, dc, runs), QEL_OK);
  }
  for (uint32_t g = 0; g < 3; ++g) {
    EXPECT_EQ(m.map.groups[g].bitPositions[0], 16 * g);
    EXPECT_EQ(m.map.groups[g].dcPredictors[0], int32_t(2 * g));
    EXPECT_EQ(m.map.groups[g].dcPredictors[1], -int32_t(2 * g));  // sign-extended
  }
  EXPECT_EQ(m.map.cursor, m.map.groups + 3);
}

struct Encoding {
  const char* what;
  uint32_t positionDelta;
  int32_t dcDelta;
  uint32_t run;
  std::vector<uint8_t> record;  // the second record's bytes
};

// Second records after an all-zero first record, for two scans and three
// components: position, three DC deltas, then scan 1's position and run.
TEST(JpegMapStream, DeltasTakeTheirSizesAtTheBoundaries) {
  const Encoding cases[] = {
      {"small", 5, 3, 2, {0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x05, 0x02}},
      {"position 65534", 65534, 0, 0, {0xFF, 0xFE, 0, 0, 0, 0xFF, 0xFE, 0}},
      {"position 65535",
       65535,
       0,
       0,
       {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0}},
      {"dc -127", 0, -127, 0, {0, 0, 0x81, 0, 0, 0, 0, 0}},
      {"dc -128", 0, -128, 0, {0, 0, 0x80, 0xFF, 0x80, 0, 0, 0, 0, 0}},
      {"dc 127", 0, 127, 0, {0, 0, 0x7F, 0, 0, 0, 0, 0}},
      {"dc 128", 0, 128, 0, {0, 0, 0x80, 0x00, 0x80, 0, 0, 0, 0, 0}},
      {"dc -32767", 0, -32767, 0, {0, 0, 0x80, 0x80, 0x01, 0, 0, 0, 0, 0}},
      {"dc -32768", 0, -32768, 0, {0, 0, 0x80, 0x80, 0x00, 0xFF, 0xFF, 0x80, 0x00, 0, 0, 0, 0, 0}},
      {"dc 32768", 0, 32768, 0, {0, 0, 0x80, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0}},
      {"run 254", 0, 0, 254, {0, 0, 0, 0, 0, 0, 0, 0xFE}},
      {"run 255", 0, 0, 255, {0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0xFF}},
      {"run 65534", 0, 0, 65534, {0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFE}},
      {"run 65535", 0, 0, 65535, {0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}},
  };
  for (const Encoding& c : cases) {
    SCOPED_TRACE(c.what);
    Map m;
    ASSERT_EQ(m.layout(2, 1, 2, 1), QEL_OK);
    qel_JpegMapGroup& g = m.map.groups[1];
    g.bitPositions[0] = g.bitPositions[1] = c.positionDelta;
    g.dcPredictors[0] = c.dcDelta;
    g.eobRuns[1] = static_cast<int32_t>(c.run);
    const std::vector<uint8_t> bytes = m.bytes();
    const size_t head = kPositionsAt + 4 * 2 + 4, first = 8;
    ASSERT_EQ(bytes.size(), head + first + c.record.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + head + first, bytes.end()), c.record);
    // Read back, the values are the written ones.
    Map back;
    ASSERT_EQ(back.read(bytes), QEL_OK);
    EXPECT_EQ(back.map.groups[1].bitPositions[1], c.positionDelta);
    EXPECT_EQ(back.map.groups[1].dcPredictors[0], c.dcDelta);
    EXPECT_EQ(back.map.groups[1].eobRuns[1], static_cast<int32_t>(c.run));
    EXPECT_EQ(back.bytes(), bytes);
  }
}

// Deltas run over many records and wrap as 32-bit values both ways.
TEST(JpegMapStream, ExtremeValuesSurviveWriteAndRead) {
  Map m;
  ASSERT_EQ(m.layout(4, 3, 3, 1), QEL_OK);
  const uint32_t positions[] = {0, 0xFFFFFFFFu, 3, 0x80000000u, 65535, 65534};
  const int32_t dcs[] = {INT32_MIN, INT32_MAX, -1, 0, 32767, -32768};
  for (uint32_t g = 0; g < m.map.groupCount; ++g) {
    for (uint32_t s = 0; s < 3; ++s) {
      m.map.groups[g].bitPositions[s] = positions[(g + s) % 6];
      m.map.groups[g].eobRuns[s] = s == 0 ? 0 : dcs[(g * s) % 6];
    }
    for (uint32_t c = 0; c < 3; ++c) m.map.groups[g].dcPredictors[c] = dcs[(g + 2 * c) % 6];
  }
  const std::vector<uint8_t> bytes = m.bytes();
  Map back;
  ASSERT_EQ(back.read(bytes), QEL_OK);
  EXPECT_EQ(back.bytes(), bytes);
  for (uint32_t g = 0; g < m.map.groupCount; ++g) {
    for (uint32_t s = 0; s < 3; ++s) {
      EXPECT_EQ(back.map.groups[g].bitPositions[s], m.map.groups[g].bitPositions[s]);
      if (s > 0) {
        EXPECT_EQ(back.map.groups[g].eobRuns[s], m.map.groups[g].eobRuns[s]);
      }
    }
    for (uint32_t c = 0; c < 3; ++c) {
      EXPECT_EQ(back.map.groups[g].dcPredictors[c], m.map.groups[g].dcPredictors[c]);
    }
  }
}

// Every field of a stream's head is checked before it lays the map out;
// a stream that ends anywhere is refused; a refused stream leaves the map
// empty.
TEST(JpegMapStream, MalformedStreamsAreRefusedAndLeaveTheMapEmpty) {
  Map source;
  ASSERT_EQ(source.layout(3, 2, 2, 2), QEL_OK);
  source.map.groups[1].bitPositions[0] = 70000;
  source.map.groups[2].dcPredictors[2] = -40000;
  source.map.groups[2].eobRuns[1] = 300;
  const std::vector<uint8_t> good = source.bytes();
  struct Case {
    const char* what;
    size_t at;
    int32_t bytes;  // 1 or 4
    uint32_t value;
    QelResult expected;
  };
  const Case cases[] = {
      {"magic", 3, 1, '2', QEL_ERROR_PARAM},
      {"width 0", kWidthAt, 4, 0, QEL_ERROR_PARAM},
      {"width above 65535", kWidthAt, 4, 65536, QEL_ERROR_PARAM},
      {"height 0", kHeightAt, 4, 0, QEL_ERROR_PARAM},
      {"height huge", kHeightAt, 4, 0xFFFFFFFFu, QEL_ERROR_PARAM},
      {"MCU width 0", kMcuWidthAt, 1, 0, QEL_ERROR_PARAM},
      {"MCU width 12", kMcuWidthAt, 1, 12, QEL_ERROR_PARAM},
      {"MCU width 64", kMcuWidthAt, 1, 64, QEL_ERROR_PARAM},
      {"MCU height 0", kMcuHeightAt, 1, 0, QEL_ERROR_PARAM},
      {"no components", kComponentsAt, 1, 0, QEL_ERROR_PARAM},
      {"four components", kComponentsAt, 1, 4, QEL_ERROR_PARAM},
      {"no scans", kScansAt, 4, 0, QEL_ERROR_PARAM},
      {"17 scans", kScansAt, 4, 17, QEL_ERROR_PARAM},
      {"2^32 - 1 scans", kScansAt, 4, 0xFFFFFFFFu, QEL_ERROR_PARAM},
      {"group size 0", kPositionsAt + 8, 4, 0, QEL_ERROR_PARAM},
      // Records for a wider picture than written: the stream ends first.
      {"huge picture in tiny groups", kWidthAt, 4, 65535, QEL_ERROR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    if (c.bytes == 1) {
      bad[c.at] = static_cast<uint8_t>(c.value);
    } else {
      put32(bad, c.at, c.value);
    }
    Map m;
    ASSERT_EQ(m.layout(1, 1, 1, 1), QEL_OK);  // something to be cleared
    EXPECT_EQ(m.read(bad), c.expected);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(qel_Heap_checks(&m.env()->heap), 1);
  }
  for (size_t length = 0; length < good.size(); ++length) {
    Map m;
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(length));
    const QelResult rc = m.read(cut);
    EXPECT_TRUE(rc == QEL_ERROR_IO || (length < 4 && rc == QEL_ERROR_PARAM)) << length;
    EXPECT_TRUE(m.empty()) << length;
  }
  Map m;
  ASSERT_EQ(m.read(good), QEL_OK);
  EXPECT_EQ(m.bytes(), good);
}

// Storage the heap cannot give is 0x80000004, not a short map.
TEST(JpegMapStream, StorageThatCannotBeHadIsReported) {
  TestEnvironment env(4096);
  qel_JpegMap map;
  qel_construct_JpegMap(&map, &env.env()->heap);
  ASSERT_EQ(qel_JpegMap_init(&map, 4000, 3000, 8, 8, 3), QEL_OK);
  ASSERT_EQ(qel_JpegMap_allocScanPos(&map, 1), QEL_OK);
  ASSERT_EQ(qel_JpegMap_addScanPos(&map, 0), QEL_OK);
  EXPECT_EQ(qel_JpegMap_allocMCUGroup(&map, 1), QEL_ERROR_MALLOC);
  EXPECT_EQ(map.groups, nullptr);
  EXPECT_EQ(map.groupCount, 0u);
  EXPECT_EQ(qel_JpegMap_allocScanPos(&map, 100000), QEL_ERROR_MALLOC);
  qel_destruct_JpegMap(&map);
  EXPECT_EQ(qel_Heap_checks(&env.env()->heap), 1);
}

// A stream that takes fewer bytes than written ends the writing with an
// error at any point.
TEST(JpegMapStream, ShortWritesAreReported) {
  Map m;
  ASSERT_EQ(m.layout(3, 2, 2, 1), QEL_OK);
  const size_t whole = m.bytes().size();
  for (size_t capacity = 0; capacity < whole; ++capacity) {
    std::vector<uint8_t> out(capacity + 1);
    qel_OStreamMemory stream{};
    qel_construct_OStreamMemory(&stream, m.env());
    qel_OStreamMemory_setMemory(&stream, out.data(), out.data() + capacity);
    qel::streamOpen(&stream.base, "dummy.tmp");
    EXPECT_NE(qel_JpegMap_write(&m.map, &stream.base), QEL_OK) << capacity;
    qel::streamClose(&stream.base);
    qel_destruct_OStreamMemory(&stream);
  }
}

// The byte range of the entropy data a rectangle needs: with one scan from
// the record of the rectangle's first MCU to the record after its last; with
// several scans from the first record's smallest position to the end.
TEST(JpegMapStream, PositionOfARectangle) {
  Map m;
  ASSERT_EQ(m.layout(4, 4, 1, 2), QEL_OK);  // 16 MCUs of 16 x 16, 8 records
  for (uint32_t g = 0; g < 8; ++g) m.map.groups[g].bitPositions[0] = 8 * (1000 + 100 * g);
  uint32_t start = 0, end = 0;
  const RectInt32 topLeft{0, 0, 16, 16};
  ASSERT_EQ(qel_JpegMap_getPosition(&m.map, &topLeft, &start, &end), QEL_OK);
  EXPECT_EQ(start, 1000u);
  EXPECT_GT(end, start);
  const RectInt32 row2{0, 32, 64, 48};  // MCUs 8..11: records 4 and 5
  ASSERT_EQ(qel_JpegMap_getPosition(&m.map, &row2, &start, &end), QEL_OK);
  EXPECT_EQ(start, 1400u);
  EXPECT_GE(end, 1600u);
  const RectInt32 bottomRight{48, 48, 64, 64};
  ASSERT_EQ(qel_JpegMap_getPosition(&m.map, &bottomRight, &start, &end), QEL_OK);
  EXPECT_EQ(start, 1700u);
  EXPECT_EQ(end, 0x7FFFFFFFu);
  Map scans;
  ASSERT_EQ(scans.layout(4, 4, 3, 2), QEL_OK);
  scans.map.groups[0].bitPositions[0] = 800;
  scans.map.groups[0].bitPositions[1] = 400;
  scans.map.groups[0].bitPositions[2] = 1600;
  ASSERT_EQ(qel_JpegMap_getPosition(&scans.map, &row2, &start, &end), QEL_OK);
  EXPECT_EQ(start, 50u);
  EXPECT_EQ(end, 0x7FFFFFFFu);
  Map none;
  EXPECT_EQ(qel_JpegMap_getPosition(&none.map, &row2, &start, &end), QEL_ERROR_STATE);
}

}  // namespace
