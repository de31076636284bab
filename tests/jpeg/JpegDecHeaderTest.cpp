// The decoder's header and marker segments on synthetic streams: the
// start-of-image search, frame headers and their refusals, table segments
// checked against their lengths, and scan headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "JpegDecTestSupport.h"
#include "jpeg/Exif.h"

namespace {

using jpeg_test::dataFile;
using jpeg_test::DecoderHarness;
using jpeg_test::JpegWriter;
using Component = jpeg_test::JpegWriter::Component;
using ScanComponent = jpeg_test::JpegWriter::ScanComponent;

// SOI, one table of each kind, and a frame header.
JpegWriter frameStream(uint8_t sof, int w, int h, const std::vector<Component>& components) {
  JpegWriter j;
  j.soi();
  j.dqt(0, 8);
  j.dht(0, 0, jpeg_test::dcDht());
  j.dht(1, 0, jpeg_test::acDht());
  j.sof(sof, w, h, components);
  return j;
}

const std::vector<Component> kYcc420 = {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}};
const std::vector<Component> kGrey = {{1, 1, 1, 0}};

QelResult headerOf(const std::vector<uint8_t>& bytes) {
  DecoderHarness h;
  return h.header(bytes);
}

TEST(JpegDecHeader, StartOfImageIsSearchedForAtMost1024Tries) {
  const std::vector<uint8_t> picture = frameStream(0xC0, 16, 16, kGrey).bytes;
  const auto withGarbage = [&](std::vector<uint8_t> prefix) {
    prefix.insert(prefix.end(), picture.begin(), picture.end());
    return prefix;
  };
  EXPECT_EQ(headerOf(withGarbage(std::vector<uint8_t>(1023, 0x12))), QEL_OK);
  EXPECT_EQ(headerOf(withGarbage(std::vector<uint8_t>(1024, 0x12))), QEL_ERROR_IO);
  // A prefix pair that is not SOI is one try: 1022 single bytes, one pair,
  // then SOI on the last try.
  std::vector<uint8_t> prefix(1022, 0x12);
  prefix.push_back(0xFF);
  prefix.push_back(0x00);
  EXPECT_EQ(headerOf(withGarbage(prefix)), QEL_OK);
  prefix.insert(prefix.begin(), 0x12);
  EXPECT_EQ(headerOf(withGarbage(prefix)), QEL_ERROR_IO);
  EXPECT_EQ(headerOf({}), QEL_ERROR_IO);
}

TEST(JpegDecHeader, CachedHeadsMayStartWith0xEE) {
  std::vector<uint8_t> cached = frameStream(0xC0, 16, 16, kGrey).bytes;
  cached[0] = 0xEE;
  DecoderHarness h;
  EXPECT_EQ(h.header(cached), QEL_ERROR_IO);
  qel_IStreamMemory_setMemory(&h.memory, cached.data(), cached.data() + cached.size());
  EXPECT_EQ(qel_JpegDec_headerCache(&h.dec, &h.memory.base), QEL_OK);
  EXPECT_EQ(h.dec.headerRead, 1);
}

TEST(JpegDecHeader, FrameHeaderGivesGeometry) {
  DecoderHarness h;
  ASSERT_EQ(h.header(frameStream(0xC0, 100, 75, kYcc420).bytes), QEL_OK);
  EXPECT_EQ(h.dec.headerRead, 1);
  EXPECT_EQ(h.dec.frameType, 0xFFC0);
  EXPECT_EQ(h.dec.width, 100);
  EXPECT_EQ(h.dec.height, 75);
  EXPECT_EQ(h.dec.componentCount, 3);
  EXPECT_EQ(h.dec.firstComponentId, 1);
  EXPECT_EQ(h.dec.mcuWidth, 16);
  EXPECT_EQ(h.dec.mcuHeight, 16);
  EXPECT_EQ(h.dec.mcuColumns, 7);
  EXPECT_EQ(h.dec.mcuRows, 5);
  EXPECT_EQ(h.dec.components[1].hSampling, 2);
  EXPECT_EQ(h.dec.components[3].vSampling, 1);
  // The largest size a header can give is laid out without overflow.
  ASSERT_EQ(h.header(frameStream(0xC0, 65535, 65535, kGrey).bytes), QEL_OK);
  EXPECT_EQ(h.dec.mcuColumns, 8192);
  EXPECT_EQ(h.dec.mcuRows, 8192);
}

TEST(JpegDecHeader, FrameTypes) {
  struct Case {
    uint8_t sof;
    QelResult result;
    int32_t frameType;
  };
  const Case cases[] = {
      {0xC0, QEL_OK, 0xFFC0},
      {0xC1, QEL_OK, 0xFFC0},  // extended sequential is decoded as baseline
      {0xC2, QEL_OK, 0xFFC2},
  };
  for (const Case& c : cases) {
    DecoderHarness h;
    EXPECT_EQ(h.header(frameStream(c.sof, 16, 16, kGrey).bytes), c.result);
    EXPECT_EQ(h.dec.frameType, c.frameType);
  }
  // Lossless and arithmetic frames are stepped over like data; a following
  // SOF0 is the frame, and without one the scan is refused.
  for (uint8_t other : {uint8_t{0xC3}, uint8_t{0xC9}}) {
    JpegWriter j;
    j.soi();
    j.sof(other, 16, 16, kGrey);
    j.sof(0xC0, 24, 8, kGrey);
    DecoderHarness h;
    EXPECT_EQ(h.header(j.bytes), QEL_OK);
    EXPECT_EQ(h.dec.width, 24);
    JpegWriter alone;
    alone.soi();
    alone.sof(other, 16, 16, kGrey);
    alone.sos({{1, 0, 0}});
    EXPECT_EQ(headerOf(alone.bytes), QEL_ERROR_IO);
  }
  // A first segment that is a scan or the end.
  for (uint8_t code : {uint8_t{0xDA}, uint8_t{0xD9}}) {
    JpegWriter j;
    j.soi();
    j.marker(code);
    j.bytes.insert(j.bytes.end(), {0, 8, 1, 1, 0, 0, 63, 0});
    EXPECT_EQ(headerOf(j.bytes), QEL_ERROR_IO);
  }
}

TEST(JpegDecHeader, ComponentIdsAndSampling) {
  struct Case {
    std::vector<Component> components;
    uint8_t sof;
    QelResult result;
    int32_t first, mcuWidth, mcuHeight;
  };
  const Case cases[] = {
      {{{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC0, QEL_OK, 1, 8, 8},
      {{{0, 2, 2, 0}, {1, 1, 1, 0}, {2, 1, 1, 0}}, 0xC0, QEL_OK, 0, 16, 16},
      {{{1, 4, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC0, QEL_OK, 1, 32, 8},
      {{{1, 1, 4, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC0, QEL_OK, 1, 8, 32},
      {{{1, 1, 4, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC2, QEL_ERROR_IO, 1, 0, 0},
      {{{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC2, QEL_OK, 1, 16, 16},
      {{{1, 4, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC0, QEL_ERROR_IO, 1, 0, 0},
      {{{1, 3, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC0, QEL_ERROR_IO, 1, 0, 0},
      {{{1, 1, 1, 4}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC0, QEL_ERROR_IO, 1, 0, 0},  // table 4
      {{{1, 1, 1, 0}, {2, 1, 1, 0}, {4, 1, 1, 0}}, 0xC0, QEL_ERROR_IO, 1, 0, 0},  // id 4
      {{{1, 2, 2, 0}, {1, 1, 1, 0}, {2, 1, 1, 0}}, 0xC0, QEL_ERROR_IO, 1, 0, 0},  // repeated
      {{{0, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC0, QEL_ERROR_IO, 0, 0, 0},  // a gap
      {{{1, 2, 2, 0}}, 0xC0, QEL_OK, 1, 8, 8},  // one component is always 1 x 1
      {{{1, 1, 1, 0}, {2, 1, 1, 0}}, 0xC0, QEL_ERROR_IO, -1, 0, 0},  // two components
      {{{82, 1, 1, 0}, {71, 1, 1, 0}, {66, 1, 1, 0}}, 0xC0, QEL_ERROR_IO, 256, 0, 0},  // R, G, B
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first id " << c.components[0].id << ", sampling "
                                    << c.components[0].h << "x" << c.components[0].v);
    DecoderHarness h;
    EXPECT_EQ(h.header(frameStream(c.sof, 40, 24, c.components).bytes), c.result);
    EXPECT_EQ(h.dec.headerRead, c.result == QEL_OK ? 1 : 0);
    if (c.first >= 0) {
      EXPECT_EQ(h.dec.firstComponentId, c.first);
    }
    if (c.result != QEL_OK) continue;
    EXPECT_EQ(h.dec.mcuWidth, c.mcuWidth);
    EXPECT_EQ(h.dec.mcuHeight, c.mcuHeight);
  }
}

TEST(JpegDecHeader, SizesPrecisionAndCountsAreChecked) {
  struct Case {
    int w, h, precision;
    QelResult result;
  };
  const Case cases[] = {
      {16, 16, 8, QEL_OK},
      {0, 16, 8, QEL_ERROR_IO},
      {16, 0, 8, QEL_ERROR_IO},
      {16, 16, 12, QEL_ERROR_UNSUPPORTED},
      {16, 16, 16, QEL_ERROR_UNSUPPORTED},
      {16, 16, 0, QEL_ERROR_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    JpegWriter j;
    j.soi();
    j.sof(0xC0, c.w, c.h, kGrey, c.precision);
    EXPECT_EQ(headerOf(j.bytes), c.result) << c.w << "x" << c.h << " precision " << c.precision;
  }
  // Four components (CMYK).
  JpegWriter cmyk;
  cmyk.soi();
  cmyk.sof(0xC0, 16, 16, {{0, 1, 1, 0}, {1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
  EXPECT_EQ(headerOf(cmyk.bytes), QEL_ERROR_IO);
}

TEST(JpegDecHeader, EveryTruncatedHeadIsRefused) {
  const std::vector<uint8_t> full = frameStream(0xC2, 48, 32, kYcc420).bytes;
  for (size_t n = 0; n < full.size(); ++n) {
    DecoderHarness h;
    EXPECT_EQ(h.header(std::vector<uint8_t>(full.begin(), full.begin() + n)), QEL_ERROR_IO)
        << n << " bytes";
    EXPECT_EQ(h.dec.headerRead, 0);
  }
  EXPECT_EQ(headerOf(full), QEL_OK);
}

TEST(JpegDecHeader, QuantisationTablesArePrescaledAndChecked) {
  // Two tables in one segment, the second with 16-bit entries.
  std::vector<uint8_t> payload{0x00};
  for (int i = 0; i < 64; ++i) payload.push_back(static_cast<uint8_t>(i + 1));
  payload.push_back(0x13);
  for (int i = 0; i < 64; ++i) payload.insert(payload.end(), {0xFF, 0xFF});
  JpegWriter j;
  j.soi();
  j.segment(0xDB, payload);
  j.sof(0xC0, 16, 16, kGrey);
  DecoderHarness h;
  ASSERT_EQ(h.header(j.bytes), QEL_OK);
  for (int i = 0; i < 64; ++i) {
    const int k = qel::kJpegZigzag[static_cast<size_t>(i)];
    const uint32_t scale = static_cast<uint32_t>(qel::kJpegAanScale[k]);
    EXPECT_EQ(h.dec.quantTables[0][k], ((i + 1) * scale + 2048) >> 12) << i;
    EXPECT_EQ(h.dec.quantTables[3][k], static_cast<uint16_t>((65535 * scale + 2048) >> 12)) << i;
  }

  // A segment shorter than its table, a segment length below 2, and a
  // table index above 3 end the header.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x00, 0x41, 0x00},  // length 65: one byte short of a table
      {0x00, 0x01, 0x00},  // length 1
      {0x00, 0x02},        // no table at all
      {0x00, 0x43, 0x04},  // index 4
  };
  for (const std::vector<uint8_t>& segment : bad) {
    JpegWriter b;
    b.soi();
    b.marker(0xDB);
    b.bytes.insert(b.bytes.end(), segment.begin(), segment.end());
    b.bytes.insert(b.bytes.end(), 200, 0x01);
    b.sof(0xC0, 16, 16, kGrey);
    EXPECT_EQ(headerOf(b.bytes), QEL_ERROR_IO);
  }
}

TEST(JpegDecHeader, HuffmanTablesComeFromAPoolOfSixteen) {
  // Sixteen tables fit, even all for the same index; a seventeenth does not.
  for (int tables : {16, 17}) {
    JpegWriter j;
    j.soi();
    for (int i = 0; i < tables; ++i) j.dht(0, 0, jpeg_test::dcDht());
    j.sof(0xC0, 16, 16, kGrey);
    DecoderHarness h;
    EXPECT_EQ(h.header(j.bytes), tables == 16 ? QEL_OK : QEL_ERROR_IO);
    EXPECT_EQ(h.dec.huffmanUsed, 16);
    EXPECT_EQ(h.dec.dcTables[0], &h.dec.huffmanPool[15]);
  }
  // Several tables in one segment; the class bit picks DC or AC.
  std::vector<uint8_t> payload;
  for (int index = 0; index < 4; ++index) {
    const jpeg_test::DhtTable t = jpeg_test::dcDht();
    payload.push_back(static_cast<uint8_t>(0x10 | index));
    payload.insert(payload.end(), t.counts, t.counts + 16);
    payload.insert(payload.end(), t.symbols.begin(), t.symbols.end());
  }
  JpegWriter j;
  j.soi();
  j.segment(0xC4, payload);
  j.sof(0xC0, 16, 16, kGrey);
  DecoderHarness h;
  ASSERT_EQ(h.header(j.bytes), QEL_OK);
  for (int index = 0; index < 4; ++index) {
    EXPECT_EQ(h.dec.acTables[index], &h.dec.huffmanPool[index]);
    EXPECT_EQ(h.dec.dcTables[index], nullptr);
  }
  // More than 256 symbols.
  std::vector<uint8_t> tooMany{0x00};
  tooMany.insert(tooMany.end(), 16, 17);  // 272 codes
  tooMany.insert(tooMany.end(), 272, 0);
  JpegWriter many;
  many.soi();
  many.segment(0xC4, tooMany);
  many.sof(0xC0, 16, 16, kGrey);
  EXPECT_EQ(headerOf(many.bytes), QEL_ERROR_IO);
  // A table running past its segment: length 19 holds the class byte and
  // the counts, which announce one symbol more.
  JpegWriter overrun;
  overrun.soi();
  overrun.bytes.insert(overrun.bytes.end(), {0xFF, 0xC4, 0x00, 0x13, 0x00, 0x01});
  overrun.bytes.insert(overrun.bytes.end(), 15, 0x00);
  overrun.bytes.push_back(0x07);
  overrun.sof(0xC0, 16, 16, kGrey);
  EXPECT_EQ(headerOf(overrun.bytes), QEL_ERROR_IO);
}

TEST(JpegDecHeader, RestartIntervalAndSkippedSegments) {
  JpegWriter j;
  j.soi();
  j.segment(0xE0, {'J', 'F', 'I', 'F', 0});
  j.segment(0xE1, std::vector<uint8_t>(300, 0xFF));  // marker-like bytes inside are skipped
  j.segment(0xFE, {'c', 'o', 'm'});
  j.dri(3);
  j.bytes.insert(j.bytes.end(), {0xFF, 0xFF, 0xFF, 0x12, 0x34});  // fill, a stray code, data
  j.sof(0xC0, 16, 16, kGrey);
  DecoderHarness h;
  ASSERT_EQ(h.header(j.bytes), QEL_OK);
  EXPECT_EQ(h.dec.restartInterval, 3);

  // DRI of another length; APPn lengths below 2 (which would step back)
  // or beyond the data.
  const std::vector<std::vector<uint8_t>> bad = {
      {0xFF, 0xDD, 0x00, 0x05, 0x00, 0x03, 0x00},
      {0xFF, 0xE3, 0x00, 0x01},
      {0xFF, 0xFE, 0x00, 0x00},
      {0xFF, 0xE5, 0xFF, 0xFF, 0x00},
  };
  for (const std::vector<uint8_t>& segment : bad) {
    JpegWriter b;
    b.soi();
    b.bytes.insert(b.bytes.end(), segment.begin(), segment.end());
    b.sof(0xC0, 16, 16, kGrey);
    EXPECT_EQ(headerOf(b.bytes), QEL_ERROR_IO);
  }
}

TEST(JpegDecHeader, App1GoesToTheExifReaderWhenTheSlotsAreSet) {
  // "Exif" 0 0, a little-endian TIFF header and an IFD 0 with one entry:
  // Make (271), ASCII, 3 bytes "ab" held in the value field.
  const std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0,    'I',  'I', 0x2A, 0, 8,
                                     0,   0,   0,   1,   0, 0x0F, 0x01, 2,   0,    3, 0,
                                     0,   0,   'a', 'b', 0, 0,    0,    0,   0,    0};
  JpegWriter j;
  j.soi();
  j.segment(0xE1, app1);
  j.sof(0xC0, 16, 16, kGrey);
  for (bool withSlots : {false, true}) {
    DecoderHarness h;
    qel_Exif ifds[5];
    qel_Exif* list[5];
    for (int32_t i = 0; i < 5; ++i) {
      qel_construct_Exif(&ifds[i], h.heap());
      qel_Exif_init(&ifds[i], i, 64);
      list[i] = &ifds[i];
    }
    if (withSlots) h.dec.exifIfds = list;
    EXPECT_EQ(h.header(j.bytes), QEL_OK);
    EXPECT_EQ(ifds[0].count, withSlots ? 1 : 0);
    if (withSlots) {
      EXPECT_EQ(qel_Exif_find(&ifds[0], 271), 0);
    }
    for (qel_Exif& ifd : ifds) qel_destruct_Exif(&ifd);
  }
  // A payload the Exif reader refuses does not stop the header.
  JpegWriter bad;
  bad.soi();
  bad.segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'X', 'X'});
  bad.sof(0xC0, 16, 16, kGrey);
  DecoderHarness h;
  qel_Exif ifds[5];
  qel_Exif* list[5];
  for (int32_t i = 0; i < 5; ++i) {
    qel_construct_Exif(&ifds[i], h.heap());
    qel_Exif_init(&ifds[i], i, 64);
    list[i] = &ifds[i];
  }
  h.dec.exifIfds = list;
  EXPECT_EQ(h.header(bad.bytes), QEL_OK);
  for (qel_Exif& ifd : ifds) qel_destruct_Exif(&ifd);
}

TEST(JpegDecHeader, DecoderMustBeInitialised) {
  const std::vector<uint8_t> bytes = frameStream(0xC0, 16, 16, kGrey).bytes;
  jpeg_test::TestEnvironment env;
  qel_JpegDec dec;
  qel_construct_JpegDec(&dec, env.heap());
  qel_IStreamMemory memory;
  qel_construct_IStreamMemory(&memory, env.env());
  qel_IStreamMemory_setMemory(&memory, bytes.data(), bytes.data() + bytes.size());
  EXPECT_EQ(qel_JpegDec_header(&dec, &memory.base), QEL_ERROR_STATE);
  int32_t marker = 0;
  EXPECT_EQ(qel_JpegDec_readMarkers(&dec, &marker), QEL_ERROR_STATE);
  EXPECT_EQ(qel_JpegDec_begin(&dec, QEL_FORMAT_RGB888, 0, 0), QEL_ERROR_STATE);
  qel_destruct_JpegDec(&dec);
}

// ---- Scan headers ---------------------------------------------------------

QelResult scansOf(const std::vector<uint8_t>& bytes, int32_t* count = nullptr,
                  qel_JpegScanHeader* first = nullptr) {
  DecoderHarness h;
  const QelResult rc = h.open(bytes);
  if (count != nullptr) *count = h.dec.scanCount;
  if (first != nullptr && h.dec.scanCount > 0) *first = h.dec.scans[0].header;
  return rc;
}

JpegWriter withScan(const std::vector<uint8_t>& sosPayload) {
  JpegWriter j = frameStream(0xC2, 16, 16, kGrey);
  j.segment(0xDA, sosPayload);
  j.bytes.insert(j.bytes.end(), 8, 0x00);
  j.eoi();
  return j;
}

TEST(JpegDecScanHeader, FieldsAndChecks) {
  // The first scan's Ss is read as 0.
  qel_JpegScanHeader first{};
  int32_t count = 0;
  ASSERT_EQ(scansOf(withScan({1, 1, 0x00, 5, 9, 0x21}).bytes, &count, &first), QEL_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(first.Ns, 1);
  EXPECT_EQ(first.componentIds[0], 1);
  EXPECT_EQ(first.Ss, 0);
  EXPECT_EQ(first.Se, 9);
  EXPECT_EQ(first.Ah, 2);
  EXPECT_EQ(first.Al, 1);

  const std::vector<std::vector<uint8_t>> bad = {
      {0, 0, 0, 0},                           // no components (length follows Ns)
      {4, 1, 0, 2, 0, 3, 0, 4, 0, 0, 63, 0},  // four components
      {1, 5, 0x00, 0, 63, 0},                 // id 5
      {1, 2, 0x00, 0, 63, 0},                 // id 2 is not in this frame
      {1, 1, 0x00, 0, 63},                    // length does not fit Ns
      {1, 1, 0x11, 0, 63, 0},                 // DC table 1 was never defined
  };
  for (const std::vector<uint8_t>& p : bad) {
    EXPECT_EQ(scansOf(withScan(p).bytes), QEL_ERROR_IO) << int(p[0]) << " " << p.size();
  }
  // Se below Ss in a later scan.
  JpegWriter j = withScan({1, 1, 0x00, 0, 0, 0});
  j.bytes.pop_back();  // drop the end-of-image marker
  j.bytes.pop_back();
  j.segment(0xDA, {1, 1, 0x00, 9, 3, 0});
  j.eoi();
  EXPECT_EQ(scansOf(j.bytes, &count), QEL_ERROR_IO);
  EXPECT_EQ(count, 1);
}

TEST(JpegDecScanHeader, SixteenScansFit) {
  for (int scans : {16, 17}) {
    JpegWriter j = frameStream(0xC2, 8, 8, kGrey);
    for (int s = 0; s < scans; ++s) {
      j.sos({{1, 0, 0}}, s == 0 ? 0 : 1, s == 0 ? 0 : 63, 0, 0);
      j.bytes.insert(j.bytes.end(), 4, 0x00);
    }
    j.eoi();
    int32_t count = 0;
    EXPECT_EQ(scansOf(j.bytes, &count), scans == 16 ? QEL_OK : QEL_ERROR_IO);
    EXPECT_EQ(count, 16);
  }
}

TEST(JpegDecScanHeader, RefusedFilesGetTheirCodes) {
  struct Case {
    const char* file;
    QelResult header;
  };
  const Case cases[] = {
      {"refuse_arith.jpg", QEL_ERROR_IO},
      {"refuse_rgb.jpg", QEL_ERROR_IO},
      {"refuse_cmyk.jpg", QEL_ERROR_IO},
      {"refuse_12bit.jpg", QEL_ERROR_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    DecoderHarness h;
    EXPECT_EQ(h.header(dataFile(c.file)), c.header) << c.file;
    EXPECT_EQ(h.dec.headerRead, 0) << c.file;
  }
}

}  // namespace
