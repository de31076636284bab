// Huffman coding of the encoder: the Annex K tables and their canonical
// codes, the DHT lists, and the bits one block is coded into.
#include <gtest/gtest.h>

#include <array>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "JpegEncTestSupport.h"
#include "jpeg/JpegBitOStream.h"
#include "jpeg/JpegHuffmanEnc.h"
#include "jpeg/JpegZigzag.h"

namespace {

using jpeg_enc_test::MemoryOutput;
using jpeg_test::TestEnvironment;

enum Which { LumDC, ChromDC, LumAC, ChromAC };

struct Tables {
  TestEnvironment env;
  qel_JpegHuffmanEnc table[4]{};

  Tables() {
    for (qel_JpegHuffmanEnc& t : table) {
      qel_construct_JpegHuffmanEnc(&t, env.heap());
      EXPECT_EQ(qel_JpegHuffmanEnc_init(&t), QEL_OK);
    }
    qel_JpegHuffmanEnc_startLuminanceDC(&table[LumDC]);
    qel_JpegHuffmanEnc_startChrominanceDC(&table[ChromDC]);
    qel_JpegHuffmanEnc_startLuminanceAC(&table[LumAC]);
    qel_JpegHuffmanEnc_startChrominanceAC(&table[ChromAC]);
  }
  ~Tables() {
    for (qel_JpegHuffmanEnc& t : table) qel_destruct_JpegHuffmanEnc(&t);
  }

  std::string code(Which w, int symbol) const {
    const qel_JpegHuffmanSymbol& s = table[w].symbols[symbol];
    std::string bits;
    for (int i = s.length - 1; i >= 0; --i) bits += ((s.code >> i) & 1) ? '1' : '0';
    return bits;
  }
};

struct DhtLists {
  uint8_t counts[16];
  std::vector<uint8_t> values;
};

DhtLists listsOf(const qel_JpegHuffmanEnc& t) {
  DhtLists l{};
  l.values.resize(256);
  qel_JpegHuffmanEnc_getHuffmanTable(&t, l.counts, l.values.data());
  l.values.resize(static_cast<size_t>(t.count));
  return l;
}

TEST(HuffmanEncTest, AnnexCodesOfChosenSymbols) {
  Tables t;
  struct Case {
    Which table;
    int symbol;
    const char* code;
  };
  const Case cases[] = {
      {LumDC, 0, "00"},
      {LumDC, 1, "010"},
      {LumDC, 5, "110"},
      {LumDC, 11, "111111110"},
      {ChromDC, 0, "00"},
      {ChromDC, 2, "10"},
      {ChromDC, 11, "11111111110"},
      {LumAC, 0x01, "00"},
      {LumAC, 0x00, "1010"},
      {LumAC, 0xF0, "11111111001"},
      {ChromAC, 0x00, "00"},
      {ChromAC, 0xF0, "1111111010"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.code(c.table, c.symbol), c.code) << c.symbol;
  // Symbols without a code in the table.
  EXPECT_EQ(t.table[LumDC].symbols[12].length, 0);
  EXPECT_EQ(t.table[LumAC].symbols[0x0B].length, 0);
  EXPECT_EQ(t.table[LumAC].symbols[0xF0 + 11].length, 0);
}

TEST(HuffmanEncTest, DhtListsAreThoseOfAnnexK) {
  Tables t;
  const uint8_t lumAcCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125};
  const uint8_t chromAcCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119};
  const uint8_t lumDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t chromDcCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  const uint8_t* expected[4] = {lumDcCounts, chromDcCounts, lumAcCounts, chromAcCounts};
  for (int w = 0; w < 4; ++w) {
    const DhtLists l = listsOf(t.table[w]);
    EXPECT_EQ(std::vector<uint8_t>(l.counts, l.counts + 16),
              std::vector<uint8_t>(expected[w], expected[w] + 16))
        << w;
    EXPECT_EQ(l.values.size(), w < 2 ? 12u : 162u);
  }
  const DhtLists lumAc = listsOf(t.table[LumAC]);
  EXPECT_EQ(std::vector<uint8_t>(lumAc.values.begin(), lumAc.values.begin() + 6),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x00, 0x04, 0x11}));
  const DhtLists chromAc = listsOf(t.table[ChromAC]);
  EXPECT_EQ(std::vector<uint8_t>(chromAc.values.begin(), chromAc.values.begin() + 6),
            (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x11, 0x04}));
}

// The AC tables code exactly the 162 symbols of a baseline scan (runs 0..15
// with sizes 1..10, EOB and ZRL), and their longest codes are, in ascending
// order, every symbol that none of the shorter lengths took.
TEST(HuffmanEncTest, AcTablesCoverEveryBaselineSymbolOnce) {
  Tables t;
  for (Which w : {LumAC, ChromAC}) {
    const DhtLists l = listsOf(t.table[w]);
    std::vector<int> seen(256, 0);
    for (uint8_t v : l.values) seen[v] += 1;
    for (int s = 0; s < 256; ++s) {
      const bool baseline = s == 0x00 || s == 0xF0 || ((s & 15) >= 1 && (s & 15) <= 10);
      EXPECT_EQ(seen[s], baseline ? 1 : 0) << w << " " << s;
    }
    const size_t longest = l.counts[15];
    std::vector<uint8_t> tail(l.values.end() - static_cast<std::ptrdiff_t>(longest),
                              l.values.end());
    std::vector<uint8_t> expected;
    std::vector<int> shorter(256, 0);
    for (size_t i = 0; i + longest < l.values.size(); ++i) shorter[l.values[i]] = 1;
    for (int s = 0; s < 256; ++s)
      if (seen[s] && !shorter[s]) expected.push_back(static_cast<uint8_t>(s));
    EXPECT_EQ(tail, expected) << w;
  }
}

// The codes given to the symbols are those T.81 C.2 derives from the DHT
// lists the same table hands out.
TEST(HuffmanEncTest, CodesAreCanonicalForTheirDhtLists) {
  Tables t;
  for (int w = 0; w < 4; ++w) {
    const DhtLists l = listsOf(t.table[w]);
    uint32_t code = 0;
    size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
      for (int i = 0; i < l.counts[length - 1]; ++i, ++k) {
        const qel_JpegHuffmanSymbol& s = t.table[w].symbols[l.values[k]];
        EXPECT_EQ(s.length, length);
        EXPECT_EQ(s.code, code);
        ++code;
      }
      code <<= 1;
    }
  }
}

TEST(HuffmanEncTest, BeginRemovesEveryCode) {
  Tables t;
  qel_JpegHuffmanEnc_begin(&t.table[LumAC]);
  EXPECT_EQ(t.table[LumAC].count, 0);
  for (int s = 0; s < 256; ++s) EXPECT_EQ(t.table[LumAC].symbols[s].length, 0);
  EXPECT_EQ(qel_JpegHuffmanEnc_startLuminanceAC(&t.table[LumAC]), QEL_OK);
  EXPECT_EQ(t.table[LumAC].count, 162);
}

TEST(HuffmanEncTest, InitWithoutHeapMemoryFailsAndCodesNothing) {
  TestEnvironment env(2048);
  qel_JpegHuffmanEnc table;
  qel_construct_JpegHuffmanEnc(&table, env.heap());
  EXPECT_EQ(qel_JpegHuffmanEnc_init(&table), QEL_ERROR_MALLOC);
  EXPECT_NE(qel_JpegHuffmanEnc_startLuminanceDC(&table), QEL_OK);
  qel_destruct_JpegHuffmanEnc(&table);
  EXPECT_EQ(qel_Heap_checks(env.heap()), 1);
}

TEST(HuffmanEncTest, StorageIsRenewedByEveryInit) {
  TestEnvironment env(64 * 1024);
  qel_JpegHuffmanEnc table;
  qel_construct_JpegHuffmanEnc(&table, env.heap());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(qel_JpegHuffmanEnc_init(&table), QEL_OK);
  qel_destruct_JpegHuffmanEnc(&table);
  EXPECT_EQ(table.symbols, nullptr);
  EXPECT_EQ(qel_Heap_checks(env.heap()), 1);
}

// ---- Coding blocks ----------------------------------------------------------

// The bits a writer produced, stuffing removed, without the padding bits.
std::string bitsOf(const std::vector<uint8_t>& bytes, size_t validBits) {
  std::string bits;
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int b = 7; b >= 0; --b) bits += ((bytes[i] >> b) & 1) ? '1' : '0';
    if (bytes[i] == 0xFF) ++i;  // the stuffed 0x00
  }
  return bits.substr(0, validBits);
}

struct CoderFixture : Tables {
  MemoryOutput out{env.env()};
  qel_JpegBitOStream writer{};
  const uint8_t* order = qel::kJpegZigzag.data();

  CoderFixture() {
    qel_construct_JpegBitOStream(&writer, env.heap());
    qel_JpegBitOStream_open(&writer, out.stream());
  }
  ~CoderFixture() { qel_destruct_JpegBitOStream(&writer); }

  // Codes one block (coefficients by zigzag position) into the fresh writer
  // and returns its bits, without the 1-bits that pad the last byte.
  std::string code(const std::vector<std::pair<int, int>>& zigzagValues, int16_t* predictor,
                   Which dc = LumDC, Which ac = LumAC) {
    int16_t block[64] = {};
    for (auto [k, v] : zigzagValues) block[order[k]] = static_cast<int16_t>(v);
    qel_JpegEncFunc_huffmanEncBaseline(&writer, predictor, &table[dc], &table[ac], block, order);
    const int32_t pending = 32 - writer.freeBits;
    qel_JpegBitOStream_close(&writer);
    std::string bits = bitsOf(out.bytes(), std::string::npos);
    const size_t padding = static_cast<size_t>((8 - pending % 8) % 8);
    EXPECT_EQ(bits.substr(bits.size() - padding), std::string(padding, '1'));
    return bits.substr(0, bits.size() - padding);
  }
};

TEST(HuffmanEncTest, ZeroBlockAfterDcFive) {
  CoderFixture f;
  int16_t predictor = 5;
  // DC difference -5: category 3, bits of -6 (010), then EOB.
  EXPECT_EQ(f.code({}, &predictor), f.Tables::code(LumDC, 3) + "010" + f.Tables::code(LumAC, 0));
  EXPECT_EQ(predictor, 0);
}

TEST(HuffmanEncTest, RunsAndEndOfBlock) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> values;
    std::vector<std::pair<int, int>> expect;  // (symbol, bits) pairs; bits -1 for none
  };
  const Case cases[] = {
      // Seventeen zeros then 1 at k = 18: ZRL, run 1 size 1, EOB.
      {"zrl", {{18, 1}}, {{0xF0, -1}, {0x11, 1}, {0x00, -1}}},
      // Sixteen zeros to the end: no ZRL, just EOB.
      {"trailing", {{47, -3}}, {{0xF0, -1}, {0xF0, -1}, {0xE2, 0}, {0x00, -1}}},
      // Thirty-two zeros to the end after a value: pending ZRLs dropped.
      {"long trailing", {{31, 2}}, {{0xF0, -1}, {0xE2, 2}, {0x00, -1}}},
      // A value at k = 63 ends the block without EOB.
      {"last", {{1, 1}, {63, -1}}, {{0x01, 1}, {0xF0, -1}, {0xF0, -1}, {0xF0, -1}, {0xD1, 0}}},
      // Magnitudes of every size, positive and negative.
      {"sizes", {{1, 1023}, {2, -512}, {3, 1}}, {{0x0A, 1023}, {0x0A, 511}, {0x01, 1}, {0x00, -1}}},
  };
  for (const Case& c : cases) {
    CoderFixture f;
    int16_t predictor = 0;
    std::string expected = f.Tables::code(LumDC, 0);
    for (auto [symbol, bits] : c.expect) {
      expected += f.Tables::code(LumAC, symbol);
      const int size = symbol & 15;
      if (bits >= 0)
        for (int i = size - 1; i >= 0; --i) expected += ((bits >> i) & 1) ? '1' : '0';
    }
    EXPECT_EQ(f.code(c.values, &predictor), expected) << c.name;
  }
}

// Random blocks coded with both table pairs decode back to the same
// coefficients and DC values with a decoder built from the DHT lists.
TEST(HuffmanEncTest, RandomBlocksDecodeBack) {
  CoderFixture f;
  std::mt19937 rng(7);
  std::vector<std::vector<int16_t>> blocks;
  int16_t predictor[2] = {0, 0};
  for (int n = 0; n < 400; ++n) {
    std::vector<int16_t> block(64, 0);
    const int density = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < 64; ++i) {
      if (static_cast<int>(rng() % 64) >= density) continue;
      const int size = 1 + static_cast<int>(rng() % 10);
      int v = (1 << (size - 1)) + static_cast<int>(rng() % (1u << (size - 1)));
      block[i] = static_cast<int16_t>(rng() % 2 ? v : -v);
    }
    block[0] = static_cast<int16_t>(static_cast<int>(rng() % 2047) - 1023);
    blocks.push_back(block);
    const int pair = n % 2;
    qel_JpegEncFunc_huffmanEncBaseline(&f.writer, &predictor[pair],
                                       &f.table[pair ? ChromDC : LumDC],
                                       &f.table[pair ? ChromAC : LumAC], block.data(), f.order);
  }
  qel_JpegBitOStream_close(&f.writer);
  const std::string bits = bitsOf(f.out.bytes(), std::string::npos);

  size_t at = 0;
  auto decodeSymbol = [&](Which w) {
    const DhtLists l = listsOf(f.table[w]);
    uint32_t code = 0, first = 0;
    size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
      code = (code << 1) | (bits[at++] == '1' ? 1u : 0u);
      const uint32_t n = l.counts[length - 1];
      if (code - first < n) return static_cast<int>(l.values[k + (code - first)]);
      k += n;
      first = (first + n) << 1;
    }
    ADD_FAILURE() << "no code";
    return 0;
  };
  auto receive = [&](int size) {
    int v = 0;
    for (int i = 0; i < size; ++i) v = (v << 1) | (bits[at++] == '1');
    return size == 0 ? 0 : (v < (1 << (size - 1)) ? v - (1 << size) + 1 : v);
  };
  int dc[2] = {0, 0};
  for (size_t n = 0; n < blocks.size(); ++n) {
    const int pair = static_cast<int>(n % 2);
    std::vector<int16_t> got(64, 0);
    dc[pair] += receive(decodeSymbol(pair ? ChromDC : LumDC));
    got[0] = static_cast<int16_t>(dc[pair]);
    for (int k = 1; k < 64;) {
      const int rs = decodeSymbol(pair ? ChromAC : LumAC);
      if (rs == 0x00) break;
      if (rs == 0xF0) {
        k += 16;
        continue;
      }
      k += rs >> 4;
      ASSERT_LT(k, 64);
      got[f.order[k]] = static_cast<int16_t>(receive(rs & 15));
      ++k;
    }
    ASSERT_EQ(got, blocks[n]) << n;
  }
}

// The coder finds the non-zero coefficients of the zigzag order from the
// block as stored, and those of any other order by gathering: the same
// values in scan order give the same bits either way, in blocks from empty
// to full and with values at the first and last positions.
TEST(HuffmanEncTest, AnyScanOrderCodesAsTheZigzagOrder) {
  std::array<uint8_t, 64> natural{};
  for (int k = 0; k < 64; ++k) natural[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
  std::mt19937 rng(21);
  for (int n = 0; n < 300; ++n) {
    std::vector<std::pair<int, int>> values;
    const int density = n % 5 == 0 ? 0 : n % 5 == 1 ? 64 : 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < 64; ++k) {
      if (static_cast<int>(rng() % 64) >= density) continue;
      const int v = 1 + static_cast<int>(rng() % 300);
      values.push_back({k, rng() % 2 ? v : -v});
    }
    if (n % 7 == 3) values.push_back({63, -1});
    CoderFixture zigzag, other;
    other.order = natural.data();
    int16_t p1 = 0, p2 = 0;
    EXPECT_EQ(zigzag.code(values, &p1), other.code(values, &p2)) << n;
  }
}

// The SSE2 coder of the zigzag order gives the portable coder's bytes for
// long runs of blocks (so drains, staging-buffer flushes and stuffed 0xFF
// bytes fall everywhere): blocks from empty to full, values of every size
// up to the widest 16-bit ones, DC jumps of up to 16 bits, both table
// pairs, and coefficients at every 2-byte offset from 16-byte alignment.
TEST(HuffmanEncTest, Sse2CoderGivesThePortableBytes) {
  std::mt19937 rng(33);
  for (int offset = 0; offset < 8; ++offset) {
    CoderFixture portable, sse2;
    int16_t p1[2] = {0, 0}, p2[2] = {0, 0};
    alignas(16) int16_t storage[64 + 8];
    int16_t* block = storage + offset;
    for (int n = 0; n < 600; ++n) {
      const int density = n % 6 == 0 ? 0 : n % 6 == 1 ? 64 : 1 + static_cast<int>(rng() % 48);
      const int widest = n % 5 == 0 ? 16 : n % 5 == 1 ? 2 : 11;
      for (int i = 0; i < 64; ++i) {
        block[i] = 0;
        if (static_cast<int>(rng() % 64) >= density) continue;
        const int size = 1 + static_cast<int>(rng() % static_cast<unsigned>(widest));
        const int v = (1 << (size - 1)) + static_cast<int>(rng() % (1u << (size - 1)));
        block[i] = static_cast<int16_t>(rng() % 2 ? (v > 32767 ? 32767 : v) : -v);
      }
      if (n % 9 == 4) block[0] = static_cast<int16_t>(n % 2 ? 32767 : -32768);
      const int pair = n % 3 == 0 ? 0 : 1;
      const qel_JpegHuffmanEnc* dc = &portable.table[pair ? ChromDC : LumDC];
      const qel_JpegHuffmanEnc* ac = &portable.table[pair ? ChromAC : LumAC];
      qel_JpegEncFunc_huffmanEncBaseline(&portable.writer, &p1[pair], dc, ac, block,
                                         portable.order);
      qel::jpegHuffmanEncZigzagSse2(&sse2.writer, &p2[pair], &sse2.table[pair ? ChromDC : LumDC],
                                    &sse2.table[pair ? ChromAC : LumAC], block, sse2.order);
      ASSERT_EQ(portable.writer.freeBits, sse2.writer.freeBits) << offset << " " << n;
      ASSERT_EQ(portable.writer.accumulator, sse2.writer.accumulator) << offset << " " << n;
    }
    qel_JpegBitOStream_close(&portable.writer);
    qel_JpegBitOStream_close(&sse2.writer);
    EXPECT_GT(portable.out.bytes().size(), 10000u);
    EXPECT_EQ(portable.out.bytes(), sse2.out.bytes()) << offset;
  }
}

}  // namespace
