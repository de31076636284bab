// The baseline encoder: quantisation tables and divisors, the segments of
// the head, edge replication, whole pictures of every readable format and
// MCU shape decoded back, and the answers to misuse and to outputs that
// stop taking bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "JpegEncTestFixture.h"
#include "jpeg/JpegMap.h"
#include "jpeg/OStreamFile.h"

namespace {

using jpeg_enc_test::BaselineDecoder;
using jpeg_enc_test::CallerImage;
using jpeg_enc_test::Decoded;
using jpeg_enc_test::EncodeParams;
using jpeg_enc_test::Encoder;
using jpeg_enc_test::findSegment;
using jpeg_enc_test::formatName;
using jpeg_enc_test::MemoryOutput;
using jpeg_enc_test::Picture;
using jpeg_enc_test::pictureFor;
using jpeg_enc_test::psnr;
using jpeg_enc_test::segmentsUpToScan;
using jpeg_enc_test::syntheticRgb;
using jpeg_test::TestEnvironment;

// Natural order, indexed 8 * vertical + horizontal. The table mirrors across its diagonal except
// for one pair: 112 at (4, 7) against 121 at (7, 4), so a swap of rows and columns shows up only
// there.
constexpr int kLuminanceBase[64] = {16,  12,  14,  16,  24,  40,  58,  72,  12,  14,  16,  24,  40,
                                    58,  72,  92,  14,  16,  24,  40,  58,  72,  92,  109, 16,  24,
                                    40,  58,  72,  92,  109, 109, 24,  40,  58,  72,  92,  109, 109,
                                    112, 40,  58,  72,  92,  109, 109, 121, 128, 58,  72,  92,  109,
                                    109, 121, 128, 160, 72,  92,  109, 109, 121, 128, 160, 192};

// Keeps the file beside its decoding, so a test can check raw segment bytes and decoded values of
// the same encode.
struct Encoded {
  std::vector<uint8_t> bytes;
  Decoded decoded;
};

// Runs the whole round trip but asserts nothing about it: a decoding problem arrives in
// decoded.error, which the caller has to look at before it relies on the tables or planes. The
// picture handed back through the pointer is the converted input, from which the expected luma can
// be computed.
Encoded encodeSynthetic(int32_t format, int32_t w, int32_t h, const EncodeParams& p,
                        Picture* picture = nullptr) {
  const Picture pic = pictureFor(format, w, h, syntheticRgb(w, h, 5));
  CallerImage image(format, pic);
  Encoder e;
  Encoded out;
  out.bytes = e.encode(image.image(), p);
  out.decoded = BaselineDecoder::decode(out.bytes);
  if (picture != nullptr) *picture = pic;
  return out;
}

// ---- Quantisation -------------------------------------------------------------

TEST(JpegEncTest, QualityOneTwentyEightWritesTheBaseTable) {
  // One component needs only the luminance table, so the DQT segment examined below holds a single
  // table.
  EncodeParams p;
  p.components = 1;
  p.quality = 128;
  const Encoded e = encodeSynthetic(QEL_FORMAT_RGB888, 16, 16, p);
  ASSERT_EQ(e.decoded.error, "");
  for (int i = 0; i < 64; ++i) EXPECT_EQ(e.decoded.quant[0][i], kLuminanceBase[i]) << i;
  // The DQT bytes in zigzag order.
  const auto segments = segmentsUpToScan(e.bytes);
  const jpeg_enc_test::Segment* dqt = findSegment(segments, 0xFFDB);
  ASSERT_NE(dqt, nullptr);
  // Steps over the two marker bytes, the two length bytes and the byte with precision and table
  // number, to the first of the 64 entries.
  const uint8_t* q = &e.bytes[dqt->offset + 5];
  // Zigzag visits (0,0), (0,1), (1,0), (2,0), (1,1), (0,2) and then the four entries of the next
  // diagonal. The base table is constant along these early diagonals, so this proves the grouping
  // but not the direction of travel.
  EXPECT_EQ(std::vector<int>(q, q + 10),
            (std::vector<int>{16, 12, 12, 14, 14, 14, 16, 16, 16, 16}));
  EXPECT_EQ(q[10], 24);
  // These four entries pin the direction: index 54 is (4, 7) with 112 and index 57 is (7, 4) with
  // 121. A scan running the other way along this diagonal would exchange them.
  EXPECT_EQ(q[54], 112);
  EXPECT_EQ(q[55], 121);
  EXPECT_EQ(q[56], 121);
  EXPECT_EQ(q[57], 121);
  EXPECT_EQ(std::vector<int>(q + 61, q + 64), (std::vector<int>{160, 160, 192}));
}

// The least divisors: 1, except 2 where a frequency is 7 or at (5, 6),
// (6, 5), (6, 6); 3 at (5, 7), (7, 5); 4 at (6, 7), (7, 6); 7 at (7, 7).
int minimumDivisor(int v, int h) {
  // The order of the tests matters: (7, 7), (6, 7) and (5, 7) also satisfy the broad condition for
  // 2 further down, so the special positions have to be answered first.
  if (v == 7 && h == 7) return 7;
  if ((v == 6 && h == 7) || (v == 7 && h == 6)) return 4;
  if ((v == 5 && h == 7) || (v == 7 && h == 5)) return 3;
  // The sum test keeps (5, 5) out: 5 + 5 = 10 gives 1, while (5, 6) with 11 gives 2.
  if (v == 7 || h == 7 || (v >= 5 && h >= 5 && v + h >= 11)) return 2;
  return 1;
}

TEST(JpegEncTest, TablesAcrossTheQualityScale) {
  // The entry is a plain function pointer, so the lambdas below cannot capture anything and have
  // to work from the base value and the position alone.
  struct Case {
    int quality;
    // Expected luminance entry at (vertical, horizontal) from the base value.
    int (*entry)(int base, int v, int h);
  };
  // From 128 up the factor in these rows is 2 * (256 - quality) over 256: 256 at 128 leaves the
  // base value, 52 at 230, 8 at 252 and 0 at 256. At 252 the DC entry is 16 * 8 >> 8 = 0 and is
  // raised to 1, and the last entry is 192 * 8 >> 8 = 6 and is raised to 7. Qualities of 1 and
  // below saturate at 255, the largest entry an 8-bit table can hold, and those above 256 behave
  // like 256.
  const Case cases[] = {
      {0, [](int, int, int) { return 255; }},
      {-5, [](int, int, int) { return 255; }},
      {1, [](int, int, int) { return 255; }},
      {128, [](int b, int, int) { return b; }},
      {230, [](int b, int v, int h) { return std::max((b * 52) >> 8, minimumDivisor(v, h)); }},
      // From here the scaled entry can fall below the least divisor; the
      // table carries the divisor that is applied.
      {252, [](int b, int v, int h) { return std::max((b * 8) >> 8, minimumDivisor(v, h)); }},
      {256, [](int, int v, int h) { return minimumDivisor(v, h); }},
      {300, [](int, int v, int h) { return minimumDivisor(v, h); }},
  };
  for (const Case& c : cases) {
    EncodeParams p;
    p.quality = c.quality;
    const Encoded e = encodeSynthetic(QEL_FORMAT_RGB888, 8, 8, p);
    ASSERT_EQ(e.decoded.error, "") << c.quality;
    for (int v = 0; v < 8; ++v)
      for (int h = 0; h < 8; ++h)
        EXPECT_EQ(e.decoded.quant[0][8 * v + h], c.entry(kLuminanceBase[8 * v + h], v, h))
            << "quality " << c.quality << " at " << v << "," << h;
  }
  // Worked numbers: quality 230 gives DC 3; 179 gives the first row below.
  EncodeParams p;
  // The factor is 2 * (256 - 179) = 154, so 16 * 154 >> 8 = 9, 12 * 154 >> 8 = 7 and 72 * 154 >> 8
  // = 43. The shift truncates: 58 * 154 / 256 is 34.9 and becomes 34.
  p.quality = 179;
  const Encoded e = encodeSynthetic(QEL_FORMAT_RGB888, 8, 8, p);
  EXPECT_EQ(std::vector<int>(e.decoded.quant[0], e.decoded.quant[0] + 8),
            (std::vector<int>{9, 7, 8, 9, 14, 24, 34, 43}));
  EXPECT_EQ(encodeSynthetic(QEL_FORMAT_RGB888, 8, 8, EncodeParams{}).decoded.quant[0][0], 3);
}

TEST(JpegEncTest, ReciprocalsAreThoseOfTheDivisors) {
  // Quality 256 brings each divisor down to its least value, which makes the reciprocals as large
  // as they can get. That is the case in which the upper bound below has to hold.
  Encoder e;
  ASSERT_EQ(qel_JpegEnc_begin(&e.enc, QEL_FORMAT_RGB888, 8, 8, 8, 8, 3, 256), QEL_OK);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 64; ++i) {
      const int d = e.enc.quantTables[t][i];
      EXPECT_EQ(d, qel::jpegEncMinimumDivisor(i));
      // The divisor takes in the scale factor that the AAN transform leaves in each coefficient,
      // so quantising and descaling become one multiplication. The division truncates.
      EXPECT_EQ(e.enc.reciprocalTables[t][i], 0x10000000 / (d * qel::kJpegAanScale[i]));
      // The bound stays under 32767, the largest signed 16-bit value. It means that divisor times
      // scale is at least 8729, since 0x10000000 / 8729 = 30752; a smaller least divisor at a
      // position with a small scale would break it.
      EXPECT_LE(e.enc.reciprocalTables[t][i], 30752);
    }
  }
}

// ---- Head ---------------------------------------------------------------------

TEST(JpegEncTest, SegmentsOfTheHead) {
  // The lengths are those of the segments' own length fields, which count their two bytes but not
  // the marker.
  struct Case {
    int32_t components, mcuWidth, mcuHeight;
    uint32_t dqt, dht, sof, sos;
    int lumaFactors;
  };
  // How the lengths arise: DQT is 2 + 65 per table. DHT is 2 + (17 + 12) + (17 + 162) = 210 for
  // one DC and AC pair, and 2 + 2 * 208 = 418 for two pairs in one segment. SOF is 8 + 3 per
  // component and SOS is 6 + 2 per component. The last column is the luma sampling byte,
  // horizontal factor in the high half.
  const Case cases[] = {
      {1, 8, 8, 67, 210, 11, 8, 0x11},
      // One component is always one block per MCU.
      {1, 16, 16, 67, 210, 11, 8, 0x11},
      {3, 8, 8, 132, 418, 17, 12, 0x11},
      {3, 16, 8, 132, 418, 17, 12, 0x21},
      {3, 8, 16, 132, 418, 17, 12, 0x12},
      {3, 16, 16, 132, 418, 17, 12, 0x22},
  };
  for (const Case& c : cases) {
    EncodeParams p;
    p.components = c.components;
    p.mcuWidth = c.mcuWidth;
    p.mcuHeight = c.mcuHeight;
    // 21 x 19 is a multiple of no MCU size used here, so the frame header must carry the picture's
    // own size and not the padded 24 x 24 or 32 x 32.
    const Encoded e = encodeSynthetic(QEL_FORMAT_RGB888, 21, 19, p);
    ASSERT_EQ(e.decoded.error, "");
    const auto segments = segmentsUpToScan(e.bytes);
    // Exactly SOI, DQT, DHT, SOF and SOS, with no application segment between them. The assertion
    // also guards the fixed indices that follow.
    ASSERT_EQ(segments.size(), 5u);
    EXPECT_EQ(segments[0].marker, 0xFFD8u);
    EXPECT_EQ(segments[1].marker, 0xFFDBu);
    EXPECT_EQ(segments[1].length, c.dqt);
    EXPECT_EQ(segments[2].marker, 0xFFC4u);
    EXPECT_EQ(segments[2].length, c.dht);
    EXPECT_EQ(segments[3].marker, 0xFFC0u);
    EXPECT_EQ(segments[3].length, c.sof);
    EXPECT_EQ(segments[4].marker, 0xFFDAu);
    EXPECT_EQ(segments[4].length, c.sos);
    EXPECT_EQ(e.decoded.width, 21);
    EXPECT_EQ(e.decoded.height, 19);
    EXPECT_EQ((e.decoded.h[0] << 4) | e.decoded.v[0], c.lumaFactors);
    // Chroma is one block per MCU in each shape and uses the second quantisation table. For a grey
    // picture the loop body does not run.
    for (int k = 1; k < c.components; ++k) {
      EXPECT_EQ(e.decoded.h[k], 1);
      EXPECT_EQ(e.decoded.tq[k], 1);
    }
  }
}

TEST(JpegEncTest, GreyPictureUsesEightPixelMcus) {
  Encoder e;
  // The requested 16 x 16 is replaced by 8 x 8 before the grid is computed: 33 pixels give 5
  // columns and 17 give 3 rows, where 16-pixel MCUs would give 3 and 2.
  ASSERT_EQ(qel_JpegEnc_begin(&e.enc, QEL_FORMAT_RGB888, 33, 17, 16, 16, 1, 200), QEL_OK);
  EXPECT_EQ(e.enc.mcuWidth, 8);
  EXPECT_EQ(e.enc.mcuHeight, 8);
  EXPECT_EQ(e.enc.mcuColumns, 5);
  EXPECT_EQ(e.enc.mcuRows, 3);
  EXPECT_EQ(e.enc.components[1].h, 1);
  EXPECT_EQ(e.enc.components[1].v, 1);
}

TEST(JpegEncTest, HeadVariants) {
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, 9, 9, syntheticRgb(9, 9, 1));
  CallerImage image(QEL_FORMAT_RGB888, pic);
  Encoder e;
  // One encoder writes three heads to three outputs, so differences between them come from the
  // call and the encoder's state, not from the picture or its parameters.
  MemoryOutput a(e.env.env()), b(e.env.env()), c(e.env.env());
  ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
  ASSERT_EQ(qel_JpegEnc_header(&e.enc, a.stream(), nullptr), QEL_OK);
  // Beginning again is what makes the next head a complete one. Without it the encoder would write
  // the shortened form tested at the end.
  ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
  ASSERT_EQ(qel_JpegEnc_headerCache(&e.enc, b.stream(), nullptr), QEL_OK);
  const std::vector<uint8_t> full = a.bytes(), cached = b.bytes();
  ASSERT_EQ(full.size(), cached.size());
  // The cached form differs from the plain head in its first byte alone: 0xEE stands where the SOI
  // marker has 0xFF. Length and remaining bytes are compared below.
  EXPECT_EQ(cached[0], 0xEE);
  EXPECT_EQ(cached[1], 0xD8);
  EXPECT_TRUE(std::equal(full.begin() + 2, full.end(), cached.begin() + 2));
  // A second head of the same picture is the tables only.
  EXPECT_EQ(e.enc.headerMode, 1);
  // There is no begin before this call. The result still holds the frame and scan headers as well
  // as the tables: it is the full head without its two SOI bytes.
  ASSERT_EQ(qel_JpegEnc_header(&e.enc, c.stream(), nullptr), QEL_OK);
  const std::vector<uint8_t> tables = c.bytes();
  EXPECT_TRUE(std::equal(tables.begin(), tables.end(), full.begin() + 2));
  EXPECT_EQ(tables.size(), full.size() - 2);
}

TEST(JpegEncTest, EndAndWriteSizeWithoutAHead) {
  Encoder e;
  ASSERT_EQ(qel_JpegEnc_begin(&e.enc, QEL_FORMAT_RGB888, 8, 8, 8, 8, 3, 100), QEL_OK);
  // Without a head no output is attached, so the size is zero and ending is a successful no-op,
  // not a state error.
  EXPECT_EQ(qel_JpegEnc_getWriteSize(&e.enc), 0u);
  EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_getWriteSize(&e.enc), 0u);
  // A picture's write size runs with the output and stays after the end.
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, 40, 40, syntheticRgb(40, 40, 2));
  CallerImage image(QEL_FORMAT_RGB888, pic);
  MemoryOutput out(e.env.env());
  ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
  ASSERT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), nullptr), QEL_OK);
  // The count includes the head, and the exact comparison with the output is made here and after
  // the end. In between, the test asks only that it never falls.
  uint32_t last = qel_JpegEnc_getWriteSize(&e.enc);
  EXPECT_EQ(last, out.bytes().size());
  for (int32_t row = 0; row < e.enc.mcuRows; ++row) {
    for (int32_t col = 0; col < e.enc.mcuColumns; ++col) {
      // The position is given in pixels, not in MCU indices, and MCUs are written row by row from
      // the left; 40 x 40 gives 5 x 5 of them.
      ASSERT_EQ(qel_JpegEnc_writeMCU(&e.enc, image.image(), col * 8, row * 8), QEL_OK);
      // Equality is allowed because Huffman codes do not end on byte boundaries, so an MCU need
      // not move the byte count by itself.
      EXPECT_GE(qel_JpegEnc_getWriteSize(&e.enc), last);
      last = qel_JpegEnc_getWriteSize(&e.enc);
    }
  }
  ASSERT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_getWriteSize(&e.enc), out.bytes().size());
  EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);  // a second end does nothing
  EXPECT_EQ(qel_JpegEnc_getWriteSize(&e.enc), out.bytes().size());
}

// ---- Edges --------------------------------------------------------------------

uint8_t at(const uint8_t* block, int row, int column) {
  // Samples lie row by row: row 1, column 2 is block[10].
  return block[8 * row + column];
}

TEST(JpegEncTest, EdgeReplicationOfOneSmallMcu) {
  // 13 x 9 with 16 x 16 MCUs is one MCU: luma column 4 of the right blocks
  // repeats into 5..7, chroma column 6 into 7; then luma row 0 of the bottom
  // blocks repeats into 1..7 and chroma row 4 into 5..7.
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, 13, 9, syntheticRgb(13, 9, 4));
  // The sizes behind the numbers above: 13 - 8 = 5 luma columns and 9 - 8 = 1 luma row are real in
  // the far blocks, and chroma has 7 columns and 5 rows, the halves rounded up.
  CallerImage image(QEL_FORMAT_RGB888, pic);
  Encoder e;
  MemoryOutput out(e.env.env());
  EncodeParams p;
  p.mcuWidth = p.mcuHeight = 16;
  ASSERT_EQ(e.begin(image.image(), p), QEL_OK);
  ASSERT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), nullptr), QEL_OK);
  ASSERT_EQ(qel_JpegEnc_writeMCU(&e.enc, image.image(), 0, 0), QEL_OK);
  // Blocks 0 and 1 are the upper pair, 2 and 3 the lower. They are read after the MCU has been
  // coded, so this test depends on the coding step leaving the samples in place.
  uint8_t* const* luma = e.enc.lumaBlocks;
  for (int blk : {1, 3})
    for (int r = 0; r < 8; ++r)
      for (int c = 5; c < 8; ++c) EXPECT_EQ(at(luma[blk], r, c), at(luma[blk], r, 4));
  // Columns are extended before rows, so the copied row is already complete. In block 3 everything
  // therefore ends up as its sample (0, 4), the picture's last pixel at column 12, row 8.
  for (int blk : {2, 3})
    for (int r = 1; r < 8; ++r)
      for (int c = 0; c < 8; ++c) EXPECT_EQ(at(luma[blk], r, c), at(luma[blk], 0, c));
  for (const uint8_t* chroma : {e.enc.cbBlock, e.enc.crBlock}) {
    for (int r = 0; r < 8; ++r) EXPECT_EQ(at(chroma, r, 7), at(chroma, r, 6));
    for (int r = 5; r < 8; ++r)
      for (int c = 0; c < 8; ++c) EXPECT_EQ(at(chroma, r, c), at(chroma, 4, c));
  }
  // The picture's own samples are untouched: the top-left block is Y.
  const std::vector<uint8_t> y = jpeg_enc_test::sourceLuma(QEL_FORMAT_RGB888, pic);
  // The expected luma has the picture's width of 13 as its stride, while the block has 8.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) EXPECT_EQ(at(luma[0], r, c), y[r * 13 + c]);
}

// A luma block wholly beyond the picture (width or height 8 past a 16-pixel
// MCU boundary, or an edge in the first block) repeats the edge instead of
// keeping what the previous MCU left in it.
TEST(JpegEncTest, BlocksBeyondTheEdgeRepeatTheEdge) {
  struct Case {
    int32_t w, h;
  };
  // 24 leaves exactly 8 pixels in the last MCU, so the first block is full and the second has
  // none. 20 leaves 4, so the first block is itself extended before it is repeated. 17 x 9 leaves
  // one column on the right, but its 9 rows reach into the lower blocks, so only the right side is
  // outside.
  for (const Case c : {Case{24, 24}, Case{20, 20}, Case{17, 9}}) {
    const Picture pic = pictureFor(QEL_FORMAT_RGB888, c.w, c.h, syntheticRgb(c.w, c.h, 8));
    CallerImage image(QEL_FORMAT_RGB888, pic);
    Encoder e;
    MemoryOutput out(e.env.env());
    EncodeParams p;
    p.mcuWidth = p.mcuHeight = 16;
    ASSERT_EQ(e.begin(image.image(), p), QEL_OK);
    ASSERT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), nullptr), QEL_OK);
    const int32_t lastCol = e.enc.mcuColumns - 1, lastRow = e.enc.mcuRows - 1;
    for (int32_t row = 0; row <= lastRow; ++row) {
      for (int32_t col = 0; col <= lastCol; ++col) {
        // The same block buffers serve each MCU. Checking after every call, not just at the end,
        // catches samples left over from the MCU to the left or above.
        ASSERT_EQ(qel_JpegEnc_writeMCU(&e.enc, image.image(), col * 16, row * 16), QEL_OK);
        uint8_t* const* luma = e.enc.lumaBlocks;
        // At most 8 remaining pixels means the second block column starts at or past the edge. For
        // width 24 and column 1, 24 - 16 = 8 counts as outside.
        const bool rightOutside = col == lastCol && c.w - 16 * col <= 8;
        const bool bottomOutside = row == lastRow && c.h - 16 * row <= 8;
        for (int r = 0; r < 8; ++r) {
          for (int k = 0; k < 8; ++k) {
            if (rightOutside) {
              // Each row takes column 7 of the block to its left, which is either a real pixel or
              // already a copy of the last one.
              EXPECT_EQ(at(luma[1], r, k), at(luma[0], r, 7));
              EXPECT_EQ(at(luma[3], r, k), at(luma[2], r, 7));
            }
            if (bottomOutside) {
              // Likewise downwards from row 7 of the block above. In a corner MCU both conditions
              // apply to block 3, and they agree only if the right side was extended first or the
              // result is the same.
              EXPECT_EQ(at(luma[2], r, k), at(luma[0], 7, k));
              EXPECT_EQ(at(luma[3], r, k), at(luma[1], 7, k));
            }
          }
        }
      }
    }
    EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);
    EXPECT_EQ(BaselineDecoder::decode(out.bytes()).error, "");
  }
}

// ---- Whole pictures -----------------------------------------------------------

// Every reader format, every MCU shape and grey, at sizes with partial
// MCUs: the file decodes to its EOI and the luma comes back.
TEST(JpegEncTest, EveryFormatAndMcuShapeDecodesBack) {
  // The fields are MCU width, MCU height, components and quality. The grey entry asks for 16 x 16
  // on purpose, although one component is coded in 8 x 8 MCUs.
  const EncodeParams shapes[] = {
      {8, 8, 3, 230}, {16, 8, 3, 230}, {8, 16, 3, 230}, {16, 16, 3, 230}, {16, 16, 1, 230}};
  struct Size {
    int32_t w, h;
  };
  for (int32_t format : jpeg_enc_test::readableFormats()) {
    for (const EncodeParams& p : shapes) {
      // 37 x 29 leaves partial MCUs on both sides in every shape, 16 x 8 fills 8 x 8 and 16 x 8
      // MCUs exactly but half of a 16 x 16 one, and 1 x 1 is nearly all replication.
      for (const Size s : {Size{37, 29}, Size{16, 8}, Size{1, 1}}) {
        Picture pic;
        const Encoded e = encodeSynthetic(format, s.w, s.h, p, &pic);
        const std::string what = formatName(format) + " " + std::to_string(p.mcuWidth) + "x" +
                                 std::to_string(p.mcuHeight) + "/" + std::to_string(p.components) +
                                 " " + std::to_string(s.w) + "x" + std::to_string(s.h);
        ASSERT_EQ(e.decoded.error, "") << what;
        ASSERT_EQ(e.decoded.components, p.components) << what;
        // Compares the decoded Y plane before any conversion to RGB, so chroma averaging in the
        // larger MCUs cannot lower the figure.
        const double db = psnr(e.decoded.plane[0], jpeg_enc_test::sourceLuma(format, pic));
        EXPECT_GT(db, 38.0) << what;
      }
    }
  }
}

// Luma fidelity and size grow with the quality; the colour comes back as
// well as chroma on 2 x 2 groups allows.
TEST(JpegEncTest, ColourComesBackAndQualityOrdersSize) {
  const int32_t w = 64, h = 48;
  const std::vector<uint8_t> rgb = syntheticRgb(w, h, 6);
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, w, h, rgb);
  CallerImage image(QEL_FORMAT_RGB888, pic);
  const std::vector<uint8_t> luma = jpeg_enc_test::sourceLuma(QEL_FORMAT_RGB888, pic);
  size_t previous = 0;
  double previousDb = 0;
  // The qualities have to stay in rising order, because each round is compared strictly with the
  // one before it. The first round is measured against zero.
  for (int q : {40, 128, 179, 230, 256}) {
    Encoder e;
    EncodeParams p;
    p.quality = q;
    const std::vector<uint8_t> bytes = e.encode(image.image(), p);
    const Decoded d = BaselineDecoder::decode(bytes);
    ASSERT_EQ(d.error, "");
    const double db = psnr(d.plane[0], luma);
    EXPECT_GT(bytes.size(), previous) << q;
    EXPECT_GT(db, previousDb) << q;
    // The colour check leaves out quality 40 and starts where the base table is used unscaled. It
    // compares RGB, so it includes the loss from shared chroma samples.
    if (q >= 128) {
      EXPECT_GT(psnr(jpeg_enc_test::decodedRgb(d), rgb), 34.0) << q;
    }
    previous = bytes.size();
    previousDb = db;
  }
  // Holds the value of the last round, quality 256, where just the least divisors remain.
  EXPECT_GT(previousDb, 48.0);
}

// ---- Misuse and failing outputs ------------------------------------------------

TEST(JpegEncTest, BeginRefusals) {
  Encoder e;
  struct Case {
    int32_t format, w, h, mw, mh, comps;
    QelResult code;
  };
  // Formats without a pixel reader are unsupported; bad sizes, MCU sides other than 8 or 16 and a
  // component count of 2 are parameter errors. 65536 is the first size that does not fit the
  // 16-bit fields of the frame header.
  const Case cases[] = {
      {QEL_FORMAT_BGR888, 8, 8, 8, 8, 3, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_YUV444_YVU, 8, 8, 8, 8, 3, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_UINT8, 8, 8, 8, 8, 3, QEL_ERROR_UNSUPPORTED},
      {QEL_FORMAT_RGB888, 0, 8, 8, 8, 3, QEL_ERROR_PARAM},
      {QEL_FORMAT_RGB888, 8, -1, 8, 8, 3, QEL_ERROR_PARAM},
      {QEL_FORMAT_RGB888, 65536, 8, 8, 8, 3, QEL_ERROR_PARAM},
      {QEL_FORMAT_RGB888, 8, 65536, 8, 8, 3, QEL_ERROR_PARAM},
      {QEL_FORMAT_RGB888, 8, 8, 12, 8, 3, QEL_ERROR_PARAM},
      {QEL_FORMAT_RGB888, 8, 8, 8, 32, 3, QEL_ERROR_PARAM},
      {QEL_FORMAT_RGB888, 8, 8, 8, 8, 2, QEL_ERROR_PARAM},
  };
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, 8, 8, syntheticRgb(8, 8, 1));
  CallerImage image(QEL_FORMAT_RGB888, pic);
  for (const Case& c : cases) {
    MemoryOutput out(e.env.env());
    // The cases share one encoder, so a refusal must also leave it fit to take the next begin.
    EXPECT_EQ(qel_JpegEnc_begin(&e.enc, c.format, c.w, c.h, c.mw, c.mh, c.comps, 200), c.code);
    // Nothing can be written after a refused begin.
    EXPECT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), nullptr), QEL_ERROR_STATE);
    // The image is a valid one, so the state error can come only from the refused begin.
    EXPECT_EQ(qel_JpegEnc_writeMCU(&e.enc, image.image(), 0, 0), QEL_ERROR_STATE);
    EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);
    EXPECT_TRUE(out.bytes().empty());
  }
  // The largest size the file format can express is accepted. No pixels are needed for this, since
  // begin takes only the dimensions.
  EXPECT_EQ(qel_JpegEnc_begin(&e.enc, QEL_FORMAT_RGB888, 65535, 65535, 16, 16, 3, 200), QEL_OK);
}

TEST(JpegEncTest, MisusedCallsAreRefused) {
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, 8, 8, syntheticRgb(8, 8, 1));
  CallerImage image(QEL_FORMAT_RGB888, pic);
  // Same size and content but another format, so the refusal below can rest on nothing but the
  // mismatch with the format given to begin.
  const Picture other = pictureFor(QEL_FORMAT_RGB565, 8, 8, syntheticRgb(8, 8, 1));
  CallerImage otherImage(QEL_FORMAT_RGB565, other);
  Encoder e;
  MemoryOutput out(e.env.env());
  ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_writeMCU(&e.enc, image.image(), 0, 0), QEL_ERROR_STATE);  // no head
  // A refused head does not use up the begin: the valid call right after it still succeeds.
  EXPECT_EQ(qel_JpegEnc_header(&e.enc, nullptr, nullptr), QEL_ERROR_PARAM);
  ASSERT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), nullptr), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_writeMCU(&e.enc, nullptr, 0, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_JpegEnc_writeMCU(&e.enc, otherImage.image(), 0, 0), QEL_ERROR_PARAM);
  // The two refused calls before this one must not disturb the picture. This single MCU covers the
  // whole 8 x 8 image, and the finished file is decoded below to prove it.
  EXPECT_EQ(qel_JpegEnc_writeMCU(&e.enc, image.image(), 0, 0), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_writeMCU(&e.enc, image.image(), 0, 0), QEL_ERROR_STATE);  // ended
  EXPECT_EQ(BaselineDecoder::decode(out.bytes()).error, "");
  // A head with a map lays the map out for the picture and its one scan.
  qel_JpegMap map;
  qel_construct_JpegMap(&map, &e.env.env()->heap);
  // The picture before has ended, so a new begin is needed before another head. Its bytes go
  // behind the first file in the same output, where nothing looks at them; only the map's counts
  // matter here.
  ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), &map), QEL_OK);
  EXPECT_EQ(map.scanPosCount, 1u);
  EXPECT_EQ(map.groupCount, 1u);
  qel_destruct_JpegMap(&map);
}

TEST(JpegEncTest, InitWithoutMemoryAndReuse) {
  // Three sizes, all too small, let the allocation run out at different fill levels. Whatever was
  // obtained by then has to be given back by the destructor, and the heap check afterwards has to
  // pass.
  for (uint32_t heap : {1024u, 8192u, 20000u}) {
    TestEnvironment env(heap);
    qel_JpegEnc enc;
    qel_construct_JpegEnc(&enc, env.env());
    EXPECT_EQ(qel_JpegEnc_init(&enc), QEL_ERROR_MALLOC) << heap;
    // Asks only that begin does not succeed after a failed init, without fixing which error it
    // reports.
    EXPECT_NE(qel_JpegEnc_begin(&enc, QEL_FORMAT_RGB888, 8, 8, 8, 8, 3, 100), QEL_OK);
    qel_destruct_JpegEnc(&enc);
    EXPECT_EQ(qel_Heap_checks(env.heap()), 1);
  }
  // Repeated init and begin keep the heap's use fixed.
  TestEnvironment env(1u << 20);
  qel_JpegEnc enc;
  qel_construct_JpegEnc(&enc, env.env());
  ASSERT_EQ(qel_JpegEnc_init(&enc), QEL_OK);
  // This is the peak after the first init. If a repeated init kept the old memory and took new,
  // the peak would climb over the ten rounds and the comparison below would fail.
  const uint32_t used = qel_Heap_getMaxUsedSize(env.heap());
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(qel_JpegEnc_init(&enc), QEL_OK);
    ASSERT_EQ(qel_JpegEnc_begin(&enc, QEL_FORMAT_RGB888, 8, 8, 8, 8, 3, 100), QEL_OK);
  }
  EXPECT_EQ(qel_Heap_getMaxUsedSize(env.heap()), used);
  RecordProperty("encoder_heap_bytes", static_cast<int>(used));
  qel_destruct_JpegEnc(&enc);
  EXPECT_EQ(qel_Heap_checks(env.heap()), 1);
}

// An output that stops taking bytes fails the picture: the head, the MCU
// that meets the full output and every one after it, and the end.
TEST(JpegEncTest, FullMemoryOutputFailsThePicture) {
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, 64, 64, syntheticRgb(64, 64, 3));
  CallerImage image(QEL_FORMAT_RGB888, pic);
  {
    Encoder e;
    // A three-component head takes 2 + 134 + 420 + 19 + 14 = 589 bytes, so 100 cannot hold it and
    // the failure falls in the head itself.
    MemoryOutput out(e.env.env(), 100);
    ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
    EXPECT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), nullptr), QEL_ERROR_IO);
    EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_ERROR_IO);
  }
  Encoder e;
  // 1200 bytes hold the 589 of the head and leave 611 for the 64 MCUs, so the output fills up in
  // the middle of the scan.
  MemoryOutput out(e.env.env(), 1200);
  ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
  ASSERT_EQ(qel_JpegEnc_header(&e.enc, out.stream(), nullptr), QEL_OK);
  int failed = 0;
  bool sticky = true;
  for (int32_t row = 0; row < e.enc.mcuRows; ++row) {
    for (int32_t col = 0; col < e.enc.mcuColumns; ++col) {
      const QelResult code = qel_JpegEnc_writeMCU(&e.enc, image.image(), col * 8, row * 8);
      // The loop carries on after the first failure on purpose: once one MCU has failed, any other
      // answer from a later one, success included, clears the flag.
      if (failed > 0 && code != QEL_ERROR_IO) sticky = false;
      if (code == QEL_ERROR_IO) ++failed;
    }
  }
  // The failure has to show while MCUs are being written, not first at the end.
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(sticky);
  EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_ERROR_IO);
  // The next picture on a fresh output starts clean.
  MemoryOutput big(e.env.env());
  // Reuses the encoder that has just failed, so begin has to clear the remembered error.
  ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
  ASSERT_EQ(qel_JpegEnc_header(&e.enc, big.stream(), nullptr), QEL_OK);
  EXPECT_EQ(e.writeMcus(image.image()), QEL_OK);
  EXPECT_EQ(qel_JpegEnc_end(&e.enc), QEL_OK);
}

TEST(JpegEncTest, HostWriteErrorsReachTheResult) {
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, 320, 240, syntheticRgb(320, 240, 3));
  CallerImage image(QEL_FORMAT_RGB888, pic);
  jpeg_test::TempDir dir;
  // A negative budget means no limit and serves as the control: it shows that the same steps
  // succeed when the host takes everything.
  for (int64_t budget : {int64_t{-1}, int64_t{20000}}) {
    Encoder e;
    jpeg_test::HostLog log;
    log.writeBudget = budget;
    // The host is installed before the file object is constructed and opened on the same
    // environment.
    jpeg_test::installHost(e.env.env(), &log);
    qel_OStreamFile file;
    qel_construct_OStreamFile(&file, e.env.env());
    const std::string path = dir.file(budget < 0 ? "whole.jpg" : "short.jpg");
    ASSERT_EQ(qel_OStreamFile_open(&file, path.c_str()), QEL_OK);
    ASSERT_EQ(e.begin(image.image(), EncodeParams{}), QEL_OK);
    // Succeeds under both budgets, as the head is far shorter than 20000 bytes.
    EXPECT_EQ(qel_JpegEnc_header(&e.enc, &file.base, nullptr), QEL_OK);
    // The three results are collected without being asserted, because buffering decides whether a
    // short write surfaces at an MCU, at the end of the picture or at the close.
    const QelResult mcus = e.writeMcus(image.image());
    const QelResult end = qel_JpegEnc_end(&e.enc);
    // Closing comes after the encoder's end, which still has bytes to write, and before the file
    // is read back below.
    const QelResult close = qel_OStreamFile_close(&file);
    qel_destruct_OStreamFile(&file);
    if (budget < 0) {
      // The results are combined as bits: the union equals QEL_OK only if none of the three
      // failed, and the other branch looks for the I/O bit in the union.
      EXPECT_EQ(mcus | end | close, QEL_OK);
      EXPECT_EQ(BaselineDecoder::decode(jpeg_test::readFile(path)).error, "");
    } else {
      // The host took 20000 bytes of a longer file.
      EXPECT_EQ((mcus | end | close) & QEL_ERROR_IO, QEL_ERROR_IO);
    }
  }
}

}  // namespace
