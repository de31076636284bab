// Huffman tables and the three block decoders, on entropy-coded segments
// made by the test encoder from known blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "HuffmanTestSupport.h"
#include "JpegTestSupport.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDecHuffmanFunc.h"
#include "jpeg/JpegHuffmanEnc.h"
#include "jpeg/JpegZigzag.h"

namespace {

using jpeg_test::AcFirstEncoder;
using jpeg_test::AcRefineEncoder;
using jpeg_test::BitSink;
using jpeg_test::Block;
using jpeg_test::CodeBook;
using jpeg_test::DhtTable;
using jpeg_test::TestEnvironment;

const auto kBaseline = qel_JpegDecHuffmanFuncBaseline_decodeHuffman;
const auto kFirst = qel_JpegDecHuffmanFuncProgressiveFirst_decodeHuffman;
const auto kRefine = qel_JpegDecHuffmanFuncProgressiveRefine_decodeHuffman;

size_t zz(int k) {
  return qel::kJpegZigzag[static_cast<size_t>(k)];
}

qel_JpegScanHeader band(int ss, int se, int ah, int al) {
  qel_JpegScanHeader h{};
  h.Ns = 1;
  h.Ss = ss;
  h.Se = se;
  h.Ah = ah;
  h.Al = al;
  return h;
}

// A decoding set-up over one segment: the bytes in a vector of exactly their
// size behind a memory stream, a bit reader, and a DC and an AC table.
struct Segment {
  TestEnvironment env;
  std::vector<uint8_t> bytes;
  qel_IStreamMemory memory{};
  qel_JpegBitIStream reader{};
  qel_JpegHuffmanDec dc{}, ac{};
  uint32_t fail = 0;
  int32_t predictor = 0;
  int32_t eobRun = 0;

  Segment(std::vector<uint8_t> data, const DhtTable& dcDht, const DhtTable& acDht)
      : bytes(std::move(data)) {
    qel_construct_IStreamMemory(&memory, env.env());
    qel_IStreamMemory_setMemory(&memory, bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(qel_construct_JpegBitIStream(&reader, env.heap()), QEL_OK);
    qel_JpegBitIStream_open(&reader, &memory.base, 1);
    qel_construct_JpegHuffmanDec(&dc, env.heap());
    qel_construct_JpegHuffmanDec(&ac, env.heap());
    qel_JpegHuffmanDec_init(&dc, dcDht.counts, dcDht.symbols.data());
    qel_JpegHuffmanDec_init(&ac, acDht.counts, acDht.symbols.data());
  }
  ~Segment() { qel_destruct_JpegBitIStream(&reader); }

  void decode(qel_JpegDecHuffmanFunc member, int16_t* block, const qel_JpegScanHeader& scan,
              int32_t limit = 64) {
    EXPECT_EQ(member(block, &fail, &predictor, &eobRun, &reader, &scan, &dc, &ac,
                     qel::kJpegZigzag.data(), limit),
              QEL_OK);
  }
  uint32_t pos() { return qel_JpegBitIStream_pos(&reader); }
};

// Blocks like a photograph's: a DC that wanders over its whole range and a
// few AC coefficients, mostly small and low, some of every category up to 14.
std::vector<Block> randomBlocks(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Block> blocks(n);
  int dc = 0;
  for (Block& b : blocks) {
    b.fill(0);
    // Differences stay within category 11, the largest of 8-bit samples.
    dc = std::clamp(dc + static_cast<int>(rng() % 1001) - 500, -1023, 1023);
    if (rng() % 20 == 0) dc = dc < 0 ? 1023 : -1023;
    b[0] = static_cast<int16_t>(dc);
    const int count = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) {
      const int k = 1 + static_cast<int>(rng() % (rng() % 3 == 0 ? 63 : 12));
      int v = static_cast<int>(rng() % 15) - 7;
      if (rng() % 25 == 0) v = (rng() % 2 ? 1 : -1) * static_cast<int>(1 + rng() % 16383);
      b[zz(k)] = static_cast<int16_t>(v);
    }
  }
  return blocks;
}

std::vector<uint8_t> encodeSequential(const std::vector<Block>& blocks) {
  const CodeBook dc(jpeg_test::dcDht()), ac(jpeg_test::fullDht());
  BitSink sink;
  int predictor = 0;
  for (const Block& b : blocks) jpeg_test::encodeSequential(sink, dc, ac, b, predictor);
  return sink.finish();
}

TEST(JpegHuffmanDec, OneCodeOfLengthOneFillsHalfTheLookahead) {
  DhtTable eobOnly;
  eobOnly.counts[0] = 1;
  eobOnly.symbols = {0x00};
  TestEnvironment env;
  qel_JpegHuffmanDec t;
  qel_construct_JpegHuffmanDec(&t, env.heap());
  ASSERT_EQ(qel_JpegHuffmanDec_init(&t, eobOnly.counts, eobOnly.symbols.data()), QEL_OK);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(t.entries[i], 0x0001u);
  for (int i = 128; i < 256; ++i) ASSERT_EQ(t.entries[i] & 0xFF, 0u);
  EXPECT_EQ(t.nextLong, 256);
  EXPECT_EQ(qel_destruct_JpegHuffmanDec(&t), QEL_OK);

  // DC category 0 ("00"), then the end of block ("0"): fine.  A 1 bit where
  // the AC code should start matches nothing, not even in the long list.
  const CodeBook dc(jpeg_test::dcDht());
  for (const bool valid : {true, false}) {
    BitSink sink;
    sink.symbol(dc, 0);
    sink.bits(valid ? 0 : 0xFFFF, valid ? 1 : 16);
    Segment seg(sink.finish(), jpeg_test::dcDht(), eobOnly);
    Block block;
    block.fill(9);
    seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
    EXPECT_EQ(seg.fail, valid ? 0u : 1u);
    EXPECT_EQ(block[0], 0);
  }
}

TEST(JpegHuffmanDec, SixteenBitCodesGoThroughTheLongList) {
  DhtTable dht;  // "0" = end of block; 16-bit codes 0x8000, 0x8001
  dht.counts[0] = 1;
  dht.counts[15] = 2;
  dht.symbols = {0x00, 0x01, 0x02};
  const CodeBook dc(jpeg_test::dcDht());
  for (const uint32_t code : {0x8001u, 0x8002u}) {
    BitSink sink;
    sink.symbol(dc, 0);
    sink.bits(code, 16);  // 0x8001: run 0, size 2
    sink.bits(0b11, 2);   // value 3
    sink.bits(0, 1);      // end of block
    Segment seg(sink.finish(), jpeg_test::dcDht(), dht);
    Block block{};
    seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
    if (code == 0x8001u) {
      EXPECT_EQ(seg.fail, 0u);
      EXPECT_EQ(block[zz(1)], 3);
      EXPECT_EQ(seg.pos(), 2u + 16 + 2 + 1);
    } else {
      EXPECT_EQ(seg.fail, 1u);  // beyond the last 16-bit code
    }
  }
}

TEST(JpegHuffmanDec, MoreThan256SymbolsGiveAnEmptyTable) {
  DhtTable dht;
  dht.counts[8] = 200;
  dht.counts[9] = 100;
  dht.symbols.assign(300, 7);
  TestEnvironment env;
  qel_JpegHuffmanDec t;
  qel_construct_JpegHuffmanDec(&t, env.heap());
  EXPECT_EQ(qel_JpegHuffmanDec_init(&t, dht.counts, dht.symbols.data()), QEL_ERROR_IO);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(t.codeLimit[i], 0);
}

TEST(JpegHuffmanDec, BaselineBlocksRoundTrip) {
  const std::vector<Block> blocks = randomBlocks(800, 1);
  Segment seg(encodeSequential(blocks), jpeg_test::dcDht(), jpeg_test::fullDht());
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block block;
    block.fill(0x5555);
    seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
    ASSERT_EQ(block, blocks[i]) << "block " << i;
    ASSERT_EQ(seg.predictor, blocks[i][0]);
  }
  EXPECT_EQ(seg.fail, 0u);
  EXPECT_EQ(seg.eobRun, 0);
  // The reader stands in the padding of the last byte before the marker.
  EXPECT_GT(seg.pos(), 8 * (seg.bytes.size() - 3));
  EXPECT_LE(seg.pos(), 8 * (seg.bytes.size() - 2));
}

// Runs of sixteen zeros, ends of block and small values with codes short
// enough to be taken in one step with their magnitude, beside the same
// symbols behind long codes: long runs to every position, blocks that end
// at the last coefficient without an end of block, and blocks with nothing
// but DC.
TEST(JpegHuffmanDec, ZeroRunsAndEndsOfBlockDecodeAlikeBehindShortAndLongCodes) {
  DhtTable shortCodes = jpeg_test::fullDht();
  const uint8_t first[] = {0xF0, 0x00, 0x01, 0x11, 0xF1, 0x02, 0x21, 0xF2};
  std::vector<uint8_t> symbols(std::begin(first), std::end(first));
  for (uint8_t s : shortCodes.symbols) {
    if (std::find(std::begin(first), std::end(first), s) == std::end(first)) symbols.push_back(s);
  }
  shortCodes.symbols = symbols;
  DhtTable longCodes = jpeg_test::fullDht();
  std::reverse(longCodes.symbols.begin(), longCodes.symbols.end());
  std::mt19937 rng(11);
  std::vector<Block> blocks(600);
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block& b = blocks[i];
    b.fill(0);
    b[0] = static_cast<int16_t>(static_cast<int>(rng() % 200) - 100);
    if (i % 5 == 0) continue;  // DC alone
    // Coefficients 16, 32 or 48 apart (one to three runs of sixteen zeros
    // before them), or at random; the last one sometimes at position 63.
    for (int k = 1 + static_cast<int>(rng() % 3); k < 64;) {
      const int v = static_cast<int>(rng() % 5) - 2;
      b[zz(k)] = static_cast<int16_t>(v == 0 ? 1 : v);
      k += i % 3 == 0 ? 17 + 16 * static_cast<int>(rng() % 3) : 1 + static_cast<int>(rng() % 20);
    }
    if (i % 4 == 1) b[zz(63)] = -1;
  }
  for (const DhtTable* ac : {&shortCodes, &longCodes}) {
    const CodeBook dcBook(jpeg_test::dcDht()), acBook(*ac);
    BitSink sink;
    int predictor = 0;
    for (const Block& b : blocks) jpeg_test::encodeSequential(sink, dcBook, acBook, b, predictor);
    Segment seg(sink.finish(), jpeg_test::dcDht(), *ac);
    for (size_t i = 0; i < blocks.size(); ++i) {
      Block block;
      block.fill(0x5555);
      seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
      ASSERT_EQ(block, blocks[i]) << (ac == &shortCodes ? "short" : "long") << " block " << i;
    }
    EXPECT_EQ(seg.fail, 0u);
  }
}

TEST(JpegHuffmanDec, ReducedBaselineKeepsOnlyTheLeadingCoefficients) {
  const std::vector<Block> blocks = randomBlocks(400, 2);
  const std::vector<uint8_t> bytes = encodeSequential(blocks);
  std::vector<uint32_t> fullPositions;
  {
    Segment seg(bytes, jpeg_test::dcDht(), jpeg_test::fullDht());
    for (size_t i = 0; i < blocks.size(); ++i) {
      Block block;
      seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
      fullPositions.push_back(seg.pos());
    }
  }
  for (const int limit : {25, 5, 1, 0}) {
    SCOPED_TRACE(limit);
    const size_t cleared = limit > 16 ? 64 : limit > 4 ? 16 : limit > 1 ? 4 : 1;
    Segment seg(bytes, jpeg_test::dcDht(), jpeg_test::fullDht());
    for (size_t i = 0; i < blocks.size(); ++i) {
      Block block;
      block.fill(0x5555);
      seg.decode(kBaseline, block.data(), band(0, 63, 0, 0), limit);
      ASSERT_EQ(block[0], blocks[i][0]);
      for (int k = 1; k < 64; ++k) {
        const int16_t expected = k < limit ? blocks[i][zz(k)] : zz(k) < cleared ? 0 : 0x5555;
        ASSERT_EQ(block[zz(k)], expected) << "block " << i << " position " << k;
      }
      // Every AC symbol up to the end of block is still consumed.
      ASSERT_EQ(seg.pos(), fullPositions[i]);
    }
    EXPECT_EQ(seg.fail, 0u);
  }
}

// Flat blocks cost a few bits each, so the last ones are decoded while the
// reader's lookahead already stands past the end of the stream: that alone
// is no failure.
TEST(JpegHuffmanDec, TinyBlocksAtTheEndOfTheStreamDecodeWithoutFailure) {
  std::vector<Block> blocks(40);
  for (Block& b : blocks) b.fill(0);
  blocks[0][0] = 5;
  blocks[39][zz(1)] = 1;
  Segment seg(encodeSequential(blocks), jpeg_test::dcDht(), jpeg_test::fullDht());
  EXPECT_LT(8 * seg.bytes.size(), 24 * blocks.size());  // shorter than the lookahead
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block block;
    seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
    ASSERT_EQ(block, blocks[i]) << i;
  }
  EXPECT_EQ(seg.fail, 0u);
  // One block more than the data holds does fail.
  Block block;
  seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
  seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
  EXPECT_EQ(seg.fail, 1u);
}

TEST(JpegHuffmanDec, SequentialBlocksThroughTheFirstScanMember) {
  const std::vector<Block> blocks = randomBlocks(300, 3);
  Segment seg(encodeSequential(blocks), jpeg_test::dcDht(), jpeg_test::fullDht());
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block block;
    block.fill(0x5555);
    seg.decode(kFirst, block.data(), band(0, 63, 0, 0));
    ASSERT_EQ(block, blocks[i]) << "block " << i;
    ASSERT_EQ(seg.eobRun, 0);
  }
  EXPECT_EQ(seg.fail, 0u);
}

// A progressive script over one component: DC with a point transform of 1,
// two AC bands at 2, refinements of all AC bits down to 0, and the last DC
// bit.  Every scan is coded and decoded over all blocks in turn.
TEST(JpegHuffmanDec, ProgressiveScansRebuildTheBlocks) {
  struct Scan {
    int ss, se, ah, al;
  };
  const Scan script[] = {{0, 0, 0, 1},  {1, 5, 0, 2},  {6, 63, 0, 2},
                         {1, 63, 2, 1}, {1, 63, 1, 0}, {0, 0, 1, 0}};
  std::vector<Block> blocks = randomBlocks(600, 4);
  // Long stretches of empty bands make end-of-band runs of many blocks.
  for (size_t i = 100; i < 400; ++i) std::fill(blocks[i].begin() + 1, blocks[i].end(), 0);
  const CodeBook dc(jpeg_test::dcDht()), ac(jpeg_test::fullDht());
  std::vector<Block> decoded(blocks.size());
  for (const Scan& s : script) {
    SCOPED_TRACE(testing::Message() << s.ss << ".." << s.se << " " << s.ah << "/" << s.al);
    BitSink sink;
    int predictor = 0;
    AcFirstEncoder first(sink, ac, s.ss, s.se, s.al);
    AcRefineEncoder refine(sink, ac, s.ss, s.se, s.al);
    for (const Block& b : blocks) {
      if (s.ss == 0 && s.ah == 0) jpeg_test::encodeDcFirst(sink, dc, b, predictor, s.al);
      if (s.ss == 0 && s.ah != 0) jpeg_test::encodeDcRefine(sink, b, s.al);
      if (s.ss > 0 && s.ah == 0) first.block(b);
      if (s.ss > 0 && s.ah != 0) refine.block(b);
    }
    first.flushRun();
    refine.flushRun();
    Segment seg(sink.finish(), jpeg_test::dcDht(), jpeg_test::fullDht());
    const qel_JpegScanHeader scan = band(s.ss, s.se, s.ah, s.al);
    int32_t longestRun = 0;
    for (Block& b : decoded) {
      seg.decode(s.ah == 0 ? kFirst : kRefine, b.data(), scan);
      longestRun = std::max(longestRun, seg.eobRun);
    }
    EXPECT_EQ(seg.fail, 0u);
    EXPECT_EQ(seg.eobRun, 0);
    if (s.ss > 0) {
      EXPECT_GT(longestRun, 100);  // runs over many blocks, with corrections in refinements
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(decoded[i], blocks[i]) << "block " << i;
}

TEST(JpegHuffmanDec, FirstScanRunsLimitsAndLongRuns) {
  const CodeBook ac(jpeg_test::fullDht());
  // A pending run of 3: the next three blocks return at once and keep their
  // coefficients; the fourth decodes.
  {
    BitSink sink;
    Block one{};
    one[zz(2)] = 5;
    AcFirstEncoder first(sink, ac, 1, 63, 0);
    first.block(one);
    first.flushRun();
    Segment seg(sink.finish(), jpeg_test::dcDht(), jpeg_test::fullDht());
    seg.eobRun = 3;
    Block block;
    block.fill(7);
    for (int i = 0; i < 3; ++i) {
      seg.decode(kFirst, block.data(), band(1, 63, 0, 0));
      EXPECT_EQ(seg.pos(), 0u);
      EXPECT_EQ(seg.eobRun, 2 - i);
    }
    EXPECT_EQ(block[zz(2)], 7);
    seg.decode(kFirst, block.data(), band(1, 63, 0, 0));
    EXPECT_EQ(block[zz(2)], 7 + 5);  // a first AC pass adds to what the DC pass cleared
  }
  // 70000 empty blocks: runs of the longest kind and what is left over.
  {
    BitSink sink;
    AcFirstEncoder first(sink, ac, 1, 63, 0);
    const Block empty{};
    for (int i = 0; i < 70000; ++i) first.block(empty);
    first.flushRun();
    Segment seg(sink.finish(), jpeg_test::dcDht(), jpeg_test::fullDht());
    Block block{};
    for (int i = 0; i < 70000; ++i) seg.decode(kFirst, block.data(), band(1, 63, 0, 0));
    EXPECT_EQ(seg.fail, 0u);
    EXPECT_EQ(seg.eobRun, 0);
    EXPECT_EQ(block, empty);
    EXPECT_LT(seg.bytes.size(), 20u);
  }
  // A limit of 5 keeps zigzag positions 1..4 and consumes the rest.
  {
    const std::vector<Block> blocks = randomBlocks(200, 5);
    BitSink sink;
    AcFirstEncoder first(sink, ac, 1, 63, 0);
    for (const Block& b : blocks) first.block(b);
    first.flushRun();
    const std::vector<uint8_t> bytes = sink.finish();
    Segment full(bytes, jpeg_test::dcDht(), jpeg_test::fullDht());
    Segment reduced(bytes, jpeg_test::dcDht(), jpeg_test::fullDht());
    for (const Block& b : blocks) {
      Block x{}, y{};
      full.decode(kFirst, x.data(), band(1, 63, 0, 0));
      reduced.decode(kFirst, y.data(), band(1, 63, 0, 0), 5);
      for (int k = 1; k < 64; ++k) ASSERT_EQ(y[zz(k)], k < 5 ? b[zz(k)] : 0);
      Block band = b;
      band[0] = 0;  // an AC pass leaves the DC alone
      ASSERT_EQ(x, band);
      ASSERT_EQ(full.pos(), reduced.pos());
    }
  }
}

TEST(JpegHuffmanDec, RefinementPlacesAndRefinesAsCoded) {
  // DC: -6 with Al 0 and a 1 bit gives -5, whatever the sign.
  {
    BitSink sink;
    sink.bits(1, 1);
    Segment seg(sink.finish(), jpeg_test::dcDht(), jpeg_test::fullDht());
    Block block{};
    block[0] = -6;
    seg.decode(kRefine, block.data(), band(0, 0, 1, 0));
    EXPECT_EQ(block[0], -5);
  }
  // A run of r = 2 lands on the third coefficient with a zero history,
  // refining the non-zero ones on the way; then the end of band refines
  // the rest of the block.
  {
    const CodeBook ac(jpeg_test::fullDht());
    BitSink sink;
    sink.symbol(ac, (2 << 4) | 1);
    sink.bits(1, 1);        // positive
    sink.bits(0b10, 2);     // corrections at positions 1 and 4
    sink.symbol(ac, 0x00);  // end of band: this block only
    sink.bits(0b1, 1);      // correction at position 9
    Segment seg(sink.finish(), jpeg_test::dcDht(), jpeg_test::fullDht());
    Block block{};
    block[zz(1)] = 3;
    block[zz(4)] = -4;
    block[zz(9)] = -2;
    seg.decode(kRefine, block.data(), band(1, 63, 1, 0));
    EXPECT_EQ(block[zz(1)], 4);
    EXPECT_EQ(block[zz(2)], 0);
    EXPECT_EQ(block[zz(3)], 0);
    EXPECT_EQ(block[zz(4)], -4);
    EXPECT_EQ(block[zz(5)], 1);
    EXPECT_EQ(block[zz(9)], -3);
    EXPECT_EQ(seg.eobRun, 0);
    EXPECT_EQ(seg.fail, 0u);
  }
}

TEST(JpegHuffmanDec, DcCategoryAboveElevenFailsTheScan) {
  DhtTable dht = jpeg_test::dcDht();
  dht.counts[10] = 4;  // four 11-bit codes fill the rest of the code space
  for (uint8_t s : {12, 15, 200, 255}) dht.symbols.push_back(s);
  const CodeBook dc(dht);
  for (const int symbol : {12, 15, 200, 255}) {
    SCOPED_TRACE(symbol);
    for (const auto member : {kBaseline, kFirst}) {
      BitSink sink;
      sink.symbol(dc, symbol);
      sink.bits(0xFFFF, 16);
      sink.bits(0xFFFF, 16);
      Segment seg(sink.finish(), dht, jpeg_test::fullDht());
      seg.predictor = 77;
      Block block{};
      seg.decode(member, block.data(), band(0, 0, 0, 0));
      EXPECT_EQ(seg.fail, 1u);
      EXPECT_EQ(seg.predictor, 77);
      EXPECT_EQ(block[0], 77);
    }
  }
}

TEST(JpegHuffmanDec, MissingTablesFailTheScan) {
  Segment seg(encodeSequential(randomBlocks(4, 6)), jpeg_test::dcDht(), jpeg_test::fullDht());
  Block block{};
  const qel_JpegScanHeader scan = band(0, 63, 0, 0);
  kBaseline(block.data(), &seg.fail, &seg.predictor, &seg.eobRun, &seg.reader, &scan, &seg.dc,
            nullptr, qel::kJpegZigzag.data(), 64);
  EXPECT_EQ(seg.fail, 1u);
  seg.fail = 0;
  kFirst(block.data(), &seg.fail, &seg.predictor, &seg.eobRun, &seg.reader, &scan, nullptr, &seg.ac,
         qel::kJpegZigzag.data(), 64);
  EXPECT_EQ(seg.fail, 1u);
  seg.fail = 0;
  const qel_JpegScanHeader refine = band(1, 63, 1, 0);
  kRefine(block.data(), &seg.fail, &seg.predictor, &seg.eobRun, &seg.reader, &refine, nullptr,
          nullptr, qel::kJpegZigzag.data(), 64);
  EXPECT_EQ(seg.fail, 1u);
}

TEST(JpegHuffmanDec, TruncatedDataRaisesTheFailFlag) {
  const std::vector<Block> blocks = randomBlocks(300, 7);
  std::vector<uint8_t> bytes = encodeSequential(blocks);
  bytes.resize(bytes.size() / 2);
  Segment seg(bytes, jpeg_test::dcDht(), jpeg_test::fullDht());
  size_t intact = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block block{};
    seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
    if (seg.fail == 0 && block == blocks[i]) intact = i + 1;
  }
  EXPECT_EQ(seg.fail, 1u);
  EXPECT_GT(intact, blocks.size() / 3);
}

// Random bytes and random tables (also over-subscribed ones) through every
// member with random bands: no access outside the block, the tables, the
// reader's buffer or the input (all sized exactly), and an end.
TEST(JpegHuffmanDec, GarbageNeverEscapes) {
  std::mt19937 rng(8);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes(rng() % 3000);
    for (uint8_t& b : bytes) b = rng() % 7 == 0 ? 0xFF : static_cast<uint8_t>(rng());
    DhtTable dcDht, acDht;
    for (DhtTable* s : {&dcDht, &acDht}) {
      int total = 0;
      for (int l = 0; l < 16; ++l) {
        const int n = std::min<int>(static_cast<int>(rng() % (l < 8 ? 40 : 90)), 256 - total);
        s->counts[l] = static_cast<uint8_t>(n);
        total += n;
      }
      for (int i = 0; i < total; ++i) s->symbols.push_back(static_cast<uint8_t>(rng()));
    }
    Segment seg(bytes, round % 2 ? dcDht : jpeg_test::dcDht(),
                round % 3 ? acDht : jpeg_test::fullDht());
    std::vector<int16_t> block(64);
    for (int i = 0; i < 400; ++i) {
      const int ss = static_cast<int>(rng() % 64);
      const int se = ss + static_cast<int>(rng() % (64 - ss));
      const qel_JpegScanHeader scan =
          band(ss, se, static_cast<int>(rng() % 14), static_cast<int>(rng() % 14));
      const auto member = i % 3 == 0 ? kBaseline : i % 3 == 1 ? kFirst : kRefine;
      seg.decode(member, block.data(), scan, static_cast<int32_t>(rng() % 65));
      if (rng() % 50 == 0) seg.eobRun = static_cast<int32_t>(rng() % 100);
    }
    if (bytes.size() < 100) {
      EXPECT_EQ(seg.fail, 1u);
    }
  }
}

TEST(JpegHuffmanDec, RestartMarkersStandBetweenIntervals) {
  const std::vector<Block> blocks = randomBlocks(64, 9);
  const CodeBook dc(jpeg_test::dcDht()), ac(jpeg_test::fullDht());
  const int interval = 4;
  BitSink sink;
  int predictor = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0 && i % interval == 0) {
      sink.restart(static_cast<int>(i / interval - 1) % 8);
      predictor = 0;
    }
    jpeg_test::encodeSequential(sink, dc, ac, blocks[i], predictor);
  }
  Segment seg(sink.finish(), jpeg_test::dcDht(), jpeg_test::fullDht());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0 && i % interval == 0) {
      ASSERT_EQ(qel::bitReaderTakeAlignedByte(&seg.reader, &seg.fail), 0xFFu) << i;
      seg.predictor = 0;
    }
    Block block{};
    seg.decode(kBaseline, block.data(), band(0, 63, 0, 0));
    ASSERT_EQ(block, blocks[i]) << i;
  }
  EXPECT_EQ(seg.fail, 0u);

  // Where no marker stands, the byte taken is data.
  Segment plain(encodeSequential(blocks), jpeg_test::dcDht(), jpeg_test::fullDht());
  Block block{};
  for (int i = 0; i < interval; ++i) plain.decode(kBaseline, block.data(), band(0, 63, 0, 0));
  uint32_t fail = 0;
  const uint32_t byte = qel::bitReaderTakeAlignedByte(&plain.reader, &fail);
  EXPECT_EQ(fail, 0u);
  EXPECT_EQ(plain.pos() % 8, 0u);
  EXPECT_NE(byte, 0xFFu);  // this data happens to have no 0xFF there
}

// ---- Refinement against the plain walk --------------------------------------

// Reads MSB first from bytes without stuffing, zeros past the end.
struct PlainBits {
  const std::vector<uint8_t>& bytes;
  uint32_t pos = 0;
  uint32_t peek(int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const uint32_t at = pos + static_cast<uint32_t>(i);
      const uint32_t byte = at / 8 < bytes.size() ? bytes[at / 8] : 0;
      v = (v << 1) | ((byte >> (7 - at % 8)) & 1);
    }
    return v;
  }
  uint32_t get(int n) {
    const uint32_t v = peek(n);
    pos += static_cast<uint32_t>(n);
    return v;
  }
};

// Canonical decoding of a DHT table by code length (T.81 F.2.2.3); no
// match consumes nothing and gives -1.
int plainSymbol(PlainBits& in, const DhtTable& table) {
  const uint32_t window = in.peek(16);
  uint32_t first = 0;
  size_t index = 0;
  for (int l = 1; l <= 16; ++l) {
    const uint32_t code = window >> (16 - l);
    const uint32_t count = table.counts[l - 1];
    if (code < first + count) {
      in.pos += static_cast<uint32_t>(l);
      return table.symbols[index + (code - first)];
    }
    index += count;
    first = (first + count) << 1;
  }
  return -1;
}

// The refinement member step by step: the walk visits each coefficient of
// the band and reads its correction bit as it passes.
void plainRefine(PlainBits& in, const DhtTable& ac, int16_t* block, int32_t* eobRun, uint32_t* fail,
                 const qel_JpegScanHeader& scan) {
  const int p = 1 << scan.Al;
  const int end = std::min(scan.Se + 1, 64);
  const auto refine = [&](int16_t* c) {
    if (in.get(1) != 0) *c = static_cast<int16_t>(*c + (*c > 0 ? p : -p));
  };
  int k = scan.Ss;
  if (scan.Ss == 0) {
    block[0] = static_cast<int16_t>(block[0] + (static_cast<int>(in.get(1)) << scan.Al));
    k = 1;
  }
  if (*eobRun <= 0 && k < end) {
    while (k < end) {
      const int rs = plainSymbol(in, ac);
      if (rs < 0) {
        *fail = 1;
        *eobRun = 1;
        break;
      }
      int run = rs >> 4;
      const int s = rs & 15;
      if (s == 0 && run != 15) {
        *eobRun = (1 << run) + static_cast<int>(in.get(run));
        break;
      }
      const int value = s == 0 ? 0 : in.get(1) != 0 ? p : -p;
      do {
        int16_t* c = &block[zz(k)];
        if (*c != 0) {
          refine(c);
        } else if (--run < 0) {
          break;
        }
        ++k;
      } while (k < end);
      if (s != 0) block[zz(k)] = static_cast<int16_t>(value);
      ++k;
    }
    if (*eobRun <= 0) return;
  }
  if (*eobRun <= 0) return;
  for (; k < end; ++k) {
    if (block[zz(k)] != 0) refine(&block[zz(k)]);
  }
  --*eobRun;
}

// Random data through every kind of band, history and run: symbols of any
// size (taken as 1), runs past the last zero of the band, ends of band with
// long runs, codes that match nothing, bands that end short of the block.
TEST(JpegHuffmanDec, RefinementFollowsThePlainWalkOnAnyData) {
  std::mt19937 rng(2601);
  const DhtTable table = jpeg_test::fullDht();
  for (int trial = 0; trial < 600; ++trial) {
    std::vector<uint8_t> bytes(1200);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 255);  // no 0xFF: no stuffing
    Segment seg(bytes, jpeg_test::dcDht(), table);
    PlainBits plain{bytes};
    const int ss = trial % 5 == 0 ? 0 : 1 + static_cast<int>(rng() % 63);
    const int se = ss + static_cast<int>(rng() % static_cast<uint32_t>(64 - ss));
    const qel_JpegScanHeader scan = band(ss, se, 1 + trial % 14, trial % 14);
    int32_t plainRun = trial % 7 == 0 ? static_cast<int32_t>(rng() % 4) : 0;
    uint32_t plainFail = 0;
    seg.eobRun = plainRun;
    for (int b = 0; b < 6; ++b) {
      SCOPED_TRACE(testing::Message()
                   << "trial " << trial << " block " << b << " band " << ss << ".." << se);
      Block block{};
      const uint32_t density = rng() % 100;
      for (int16_t& c : block) {
        const auto v = static_cast<int16_t>(static_cast<int32_t>(rng() % 401) - 200);
        c = rng() % 100 < density ? v : 0;
      }
      Block expected = block;
      plainRefine(plain, table, expected.data(), &plainRun, &plainFail, scan);
      seg.decode(kRefine, block.data(), scan);
      ASSERT_EQ(block, expected);
      ASSERT_EQ(seg.eobRun, plainRun);
      ASSERT_EQ(seg.pos(), plain.pos);
      ASSERT_EQ(seg.fail, plainFail);
    }
  }
}

}  // namespace

// ---- Decoding for the DC terms alone ----------------------------------------

// The luminance AC table of T.81 Table K.5, as the encoder writes it: the
// short codes of photographs, so that several symbols fit one skip step.
DhtTable luminanceAcDht() {
  TestEnvironment env;
  qel_JpegHuffmanEnc enc{};
  qel_construct_JpegHuffmanEnc(&enc, env.heap());
  EXPECT_EQ(qel_JpegHuffmanEnc_init(&enc), QEL_OK);
  EXPECT_EQ(qel_JpegHuffmanEnc_startLuminanceAC(&enc), QEL_OK);
  DhtTable t;
  uint8_t values[256] = {};
  qel_JpegHuffmanEnc_getHuffmanTable(&enc, t.counts, values);
  int total = 0;
  for (const uint8_t c : t.counts) total += c;
  t.symbols.assign(values, values + total);
  qel_destruct_JpegHuffmanEnc(&enc);
  return t;
}

// Decodes the blocks of bytes twice, by the baseline member block by block
// and by one of the runs of blocks in calls of 1 to 4 blocks, and expects
// after every call the same coefficients (the others untouched), the same
// predictor and fail flag, and the same bit position.  A limit of -1 takes
// the DC-only run (for a limit of 1), any other the run of whole blocks.
void expectRunsLikeBaseline(const std::vector<uint8_t>& bytes, const DhtTable& dcDht,
                            const DhtTable& acDht, size_t blockCount, int32_t limit,
                            uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "limit " << limit);
  Segment plain(bytes, dcDht, acDht), road(bytes, dcDht, acDht);
  std::vector<uint16_t> skip(qel::kJpegHuffmanSkipEntries);
  qel::jpegHuffmanBuildSkip(&road.ac, skip.data());
  std::mt19937 rng(seed);
  for (size_t done = 0; done < blockCount;) {
    const size_t n = std::min<size_t>(1 + rng() % 4, blockCount - done);
    Block expected[4], got[4];
    int16_t* blocks[4] = {};
    for (size_t b = 0; b < n; ++b) {
      expected[b].fill(0x3333);
      got[b].fill(0x3333);
      plain.decode(kBaseline, expected[b].data(), band(0, 63, 0, 0), limit < 0 ? 1 : limit);
      blocks[b] = got[b].data();
    }
    if (limit < 0) {
      qel::jpegDecodeBaselineDcOnly(blocks, static_cast<int32_t>(n), &road.fail, &road.predictor,
                                    &road.reader, &road.dc, &road.ac, skip.data());
    } else {
      qel::jpegDecodeBaselineBlocks(blocks, static_cast<int32_t>(n), &road.fail, &road.predictor,
                                    &road.reader, &road.dc, &road.ac, qel::kJpegZigzag.data(),
                                    limit);
    }
    for (size_t b = 0; b < n; ++b) ASSERT_EQ(got[b], expected[b]) << "block " << done + b;
    // Positions hold while the data lasts: once a reader has loaded past
    // its end, it depends on how far it loaded.
    if (plain.reader.missingBits == 0 && road.reader.missingBits == 0) {
      ASSERT_EQ(road.pos(), plain.pos()) << "after block " << done + n;
    }
    ASSERT_EQ(road.fail, plain.fail) << "after block " << done + n;
    ASSERT_EQ(road.predictor, plain.predictor) << "after block " << done + n;
    done += n;
  }
}

// Every run against the member: the DC-only run, and runs of whole blocks at
// every limit a decode uses.
void expectRunsAtEveryLimit(const std::vector<uint8_t>& bytes, const DhtTable& dcDht,
                            const DhtTable& acDht, size_t blockCount, uint32_t seed) {
  for (const int32_t limit : {-1, 64, 25, 5, 1}) {
    expectRunsLikeBaseline(bytes, dcDht, acDht, blockCount, limit, seed);
  }
}

std::vector<uint8_t> encodeWith(const std::vector<Block>& blocks, const DhtTable& acDht) {
  const CodeBook dc(jpeg_test::dcDht()), ac(acDht);
  BitSink sink;
  int predictor = 0;
  for (const Block& b : blocks) jpeg_test::encodeSequential(sink, dc, ac, b, predictor);
  return sink.finish();
}

// The meaning of skip entries on a table of four codes: 0 the end of block,
// 10 the symbol 0/1, 110 sixteen zeros, 1110 the symbol 0/2; 1111 is no code.
TEST(JpegHuffmanDec, SkipEntriesTakeWholeSymbolsUpToTheEndOfBlock) {
  DhtTable t;
  t.counts[0] = t.counts[1] = t.counts[2] = t.counts[3] = 1;
  t.symbols = {0x00, 0x01, 0xF0, 0x02};
  TestEnvironment env;
  qel_JpegHuffmanDec table{};
  qel_construct_JpegHuffmanDec(&table, env.heap());
  ASSERT_EQ(qel_JpegHuffmanDec_init(&table, t.counts, t.symbols.data()), QEL_OK);
  std::vector<uint16_t> skip(qel::kJpegHuffmanSkipEntries);
  qel::jpegHuffmanBuildSkip(&table, skip.data());
  const auto entry = [](uint32_t bits, uint32_t advance, bool end) {
    return static_cast<uint16_t>((end ? qel::kJpegHuffmanSkipEnd : 0) |
                                 (advance << qel::kJpegHuffmanSkipAdvanceShift) | bits);
  };
  struct Case {
    const char* bits;  // the twelve bits of the index
    uint16_t expected;
  } cases[] = {
      {"000000000000", entry(1, 1, true)},     // the end of block alone
      {"101000000000", entry(4, 2, true)},     // 0/1 with its bit, then the end
      {"101101101101", entry(12, 4, false)},   // four 0/1 symbols fill the index
      {"110110110110", entry(12, 64, false)},  // four runs of sixteen zeros
      {"110101100000", entry(10, 19, true)},   // sixteen zeros, 0/1, 0/1, the end
      {"111010101000", entry(10, 3, true)},    // 0/2 with its two bits, 0/1, the end
      {"101101101111", entry(9, 3, false)},    // a last code the index end cuts
      {"111100000000", static_cast<uint16_t>(qel::kJpegHuffmanSkipNone)},  // no code
  };
  for (const Case& c : cases) {
    uint32_t index = 0;
    for (int i = 0; i < qel::kJpegHuffmanSkipBits; ++i) index = 2 * index + (c.bits[i] == '1');
    EXPECT_EQ(skip[index], c.expected) << c.bits;
  }
}

TEST(JpegHuffmanDec, RunsOfBlocksFollowTheBaselineMember) {
  const DhtTable k5 = luminanceAcDht();
  // Photograph-like blocks, their AC terms within the K.5 table's categories.
  std::vector<Block> photo = randomBlocks(3000, 21);
  for (Block& b : photo) {
    for (int k = 1; k < 64; ++k)
      b[zz(k)] = static_cast<int16_t>(std::clamp<int>(b[zz(k)], -1023, 1023));
  }
  // Dense blocks, every AC term coded (no end of block), and blocks whose
  // runs of sixteen zeros carry the position past the end.
  std::mt19937 rng(22);
  std::vector<Block> dense(400);
  for (size_t i = 0; i < dense.size(); ++i) {
    Block& b = dense[i];
    b.fill(0);
    b[0] = static_cast<int16_t>(static_cast<int>(rng() % 300) - 150);
    if (i % 3 == 0) {
      for (int k = 1; k < 64; ++k) b[zz(k)] = static_cast<int16_t>(rng() % 2 ? 1 : -1);
    } else if (i % 3 == 1) {
      b[zz(1 + static_cast<int>(rng() % 10))] = 1;
      b[zz(63)] = static_cast<int16_t>(rng() % 2 ? 2 : -3);
    } else {
      for (int k = 1 + static_cast<int>(rng() % 16); k < 64;
           k += 16 + static_cast<int>(rng() % 8)) {
        b[zz(k)] = -1;
      }
    }
  }
  std::vector<Block> mixed = photo;
  mixed.insert(mixed.begin() + 1000, dense.begin(), dense.end());
  const std::vector<uint8_t> k5Bytes = encodeWith(mixed, k5);
  std::vector<uint8_t> cut = k5Bytes;
  cut.resize(cut.size() / 3);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    DhtTable ac;
    size_t blocks;
  } cases[] = {
      {"K.5 table", k5Bytes, k5, mixed.size()},
      {"every symbol, codes of 2 to 12 bits", encodeWith(mixed, jpeg_test::fullDht()),
       jpeg_test::fullDht(), mixed.size()},
      {"data cut short", cut, k5, mixed.size()},
      {"more blocks than the data holds", encodeWith(dense, k5), k5, dense.size() + 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRunsAtEveryLimit(c.bytes, jpeg_test::dcDht(), c.ac, c.blocks, 23);
  }
}

// Random bytes and random tables (also over-subscribed ones): the same
// results, and no access outside the tables, the blocks or the input.
TEST(JpegHuffmanDec, RunsOfBlocksFollowTheBaselineMemberOnGarbage) {
  std::mt19937 rng(24);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes(rng() % 2000);
    for (uint8_t& b : bytes) b = rng() % 7 == 0 ? 0xFF : static_cast<uint8_t>(rng());
    DhtTable dcDht, acDht;
    for (DhtTable* s : {&dcDht, &acDht}) {
      int total = 0;
      for (int l = 0; l < 16; ++l) {
        const int n = std::min<int>(static_cast<int>(rng() % (l < 8 ? 12 : 60)), 256 - total);
        s->counts[l] = static_cast<uint8_t>(n);
        total += n;
      }
      for (int i = 0; i < total; ++i) s->symbols.push_back(static_cast<uint8_t>(rng()));
    }
    expectRunsAtEveryLimit(bytes, round % 2 ? dcDht : jpeg_test::dcDht(), acDht, 300,
                           static_cast<uint32_t>(round));
  }
}

// ---- Baseline decoding against the plain walk -------------------------------

// A random table that over-subscribes no length (so canonical decoding
// applies), with codes of every length up to 16 and any symbols, also
// sizes up to 15 and runs of every kind.
DhtTable randomValidDht(std::mt19937& rng) {
  DhtTable t;
  uint32_t space = 2;  // free codes at the current length
  int total = 0;
  for (int l = 1; l <= 16; ++l) {
    const uint32_t most = std::min<uint32_t>(space, static_cast<uint32_t>(256 - total));
    const uint32_t n = most == 0 ? 0 : static_cast<uint32_t>(rng() % (std::min(most, 40u) + 1));
    t.counts[l - 1] = static_cast<uint8_t>(n);
    total += static_cast<int>(n);
    space = std::min<uint32_t>((space - n) * 2, 1u << 20);
  }
  for (int i = 0; i < total; ++i) t.symbols.push_back(static_cast<uint8_t>(rng()));
  return t;
}

// The baseline member step by step on bytes without stuffing: a missing
// code ends the block (a DC one counts as category 0), a DC category above
// 11 counts as 0, and bits read past the end fail the scan.
void plainBaseline(PlainBits& in, const DhtTable& dc, const DhtTable& ac, int16_t* block,
                   int32_t* predictor, uint32_t* fail, int limit) {
  if (limit > 16) {
    for (int i = 0; i < 64; ++i) block[i] = 0;
  } else if (limit > 4) {
    for (int i = 0; i < 16; ++i) block[i] = 0;
  } else if (limit > 1) {
    for (int i = 1; i < 4; ++i) block[i] = 0;
  }
  const auto extend = [&](int s) {
    const int v = static_cast<int>(in.get(s));
    return s == 0 ? 0 : v >= (1 << (s - 1)) ? v : v - ((1 << s) - 1);
  };
  int s = plainSymbol(in, dc);
  if (s < 0) {
    *fail = 1;
    s = 0;
  } else if (s > 11) {
    *fail = 1;
    s = 0;
  }
  *predictor =
      static_cast<int32_t>(static_cast<uint32_t>(*predictor) + static_cast<uint32_t>(extend(s)));
  block[0] = static_cast<int16_t>(*predictor);
  for (int k = 1; k < 64;) {
    const int rs = plainSymbol(in, ac);
    if (rs < 0) {
      *fail = 1;
      break;
    }
    const int run = rs >> 4;
    const int size = rs & 15;
    if (size == 0) {
      if (run != 15) break;
      k += 16;
      continue;
    }
    k += run;
    const int v = extend(size);
    if (k < limit) block[zz(k)] = static_cast<int16_t>(v);
    ++k;
  }
  if (in.pos > 8 * in.bytes.size()) *fail = 1;
}

// Random data and random tables of two components, laid out as a 4:2:0
// MCU (four blocks of one, two of the other): the member block by block
// and the whole-MCU call give what the plain walk gives, coefficients,
// predictors, fail flag and position, at every limit.
TEST(JpegHuffmanDec, BaselineFollowsThePlainWalkOnAnyData) {
  std::mt19937 rng(2602);
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<uint8_t> bytes(trial % 9 == 0 ? rng() % 60 : 400 + rng() % 1200);
    const uint32_t zeros = rng() % 100;  // sparse data: short codes and long blocks
    for (uint8_t& b : bytes) b = rng() % 100 < zeros ? 0 : static_cast<uint8_t>(rng() % 255);
    const DhtTable dc[2] = {trial % 3 == 0 ? jpeg_test::dcDht() : randomValidDht(rng),
                            randomValidDht(rng)};
    const DhtTable ac[2] = {trial % 4 == 0 ? luminanceAcDht() : randomValidDht(rng),
                            trial % 5 == 0 ? jpeg_test::fullDht() : randomValidDht(rng)};
    const int limit = std::array<int, 4>{64, 64, 25, 5}[static_cast<size_t>(trial % 4)];
    SCOPED_TRACE(testing::Message() << "trial " << trial << " limit " << limit);
    PlainBits plain{bytes};
    int32_t plainPredictors[3] = {0, 0, 0};
    uint32_t plainFail = 0;
    Segment member(bytes, dc[0], ac[0]);
    Segment mcu(bytes, dc[0], ac[0]);
    qel_JpegHuffmanDec dcTables[2], acTables[2];
    for (int c = 0; c < 2; ++c) {
      qel_construct_JpegHuffmanDec(&dcTables[c], mcu.env.heap());
      qel_construct_JpegHuffmanDec(&acTables[c], mcu.env.heap());
      qel_JpegHuffmanDec_init(&dcTables[c], dc[c].counts, dc[c].symbols.data());
      qel_JpegHuffmanDec_init(&acTables[c], ac[c].counts, ac[c].symbols.data());
    }
    int32_t memberPredictors[3] = {0, 0, 0};
    int32_t mcuPredictors[3] = {0, 0, 0};
    for (int m = 0; m < 6; ++m) {
      Block expected[6], byMember[6], byMcu[6];
      qel::JpegBaselineUnit units[6];
      for (int b = 0; b < 6; ++b) {
        const int c = b < 4 ? 0 : 1;
        for (Block* x : {&expected[b], &byMember[b], &byMcu[b]}) x->fill(0x2222);
        plainBaseline(plain, dc[c], ac[c], expected[b].data(), &plainPredictors[c], &plainFail,
                      limit);
        EXPECT_EQ(kBaseline(byMember[b].data(), &member.fail, &memberPredictors[c], &member.eobRun,
                            &member.reader, nullptr, &dcTables[c], &acTables[c],
                            qel::kJpegZigzag.data(), limit),
                  QEL_OK);
        units[b] = {byMcu[b].data(), &dcTables[c], &acTables[c], c};
      }
      qel::jpegDecodeBaselineUnits(units, 6, &mcu.fail, mcuPredictors, &mcu.reader,
                                   qel::kJpegZigzag.data(), limit);
      for (int b = 0; b < 6; ++b) {
        ASSERT_EQ(byMember[b], expected[b]) << "MCU " << m << " block " << b;
        ASSERT_EQ(byMcu[b], expected[b]) << "MCU " << m << " block " << b;
      }
      for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(memberPredictors[c], plainPredictors[c]);
        ASSERT_EQ(mcuPredictors[c], plainPredictors[c]);
      }
      ASSERT_EQ(member.fail, plainFail) << "MCU " << m;
      ASSERT_EQ(mcu.fail, plainFail) << "MCU " << m;
      if (plain.pos <= 8 * bytes.size()) {
        ASSERT_EQ(member.pos(), plain.pos) << "MCU " << m;
        ASSERT_EQ(mcu.pos(), plain.pos) << "MCU " << m;
      }
    }
  }
}

// A unit whose tables are missing is left alone and fails the scan; the
// others are decoded as without it.
TEST(JpegHuffmanDec, McuUnitWithoutTablesFailsAndIsSkipped) {
  const std::vector<Block> blocks = randomBlocks(2, 5);
  Segment seg(encodeSequential(blocks), jpeg_test::dcDht(), jpeg_test::fullDht());
  Block got[3];
  for (Block& b : got) b.fill(0x1111);
  const qel::JpegBaselineUnit units[3] = {{got[0].data(), &seg.dc, &seg.ac, 0},
                                          {got[1].data(), nullptr, &seg.ac, 1},
                                          {got[2].data(), &seg.dc, &seg.ac, 0}};
  int32_t predictors[3] = {0, 0, 0};
  qel::jpegDecodeBaselineUnits(units, 3, &seg.fail, predictors, &seg.reader,
                               qel::kJpegZigzag.data(), 64);
  EXPECT_EQ(got[0], blocks[0]);
  Block untouched;
  untouched.fill(0x1111);
  EXPECT_EQ(got[1], untouched);
  EXPECT_EQ(got[2], blocks[1]);
  EXPECT_EQ(seg.fail, 1u);
}
