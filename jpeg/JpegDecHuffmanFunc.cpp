#include "jpeg/JpegDecHuffmanFunc.h"

#include <cstring>

#include "jpeg/JpegScanDecHistory.h"
#include "jpeg/JpegZigzag.h"

namespace {

constexpr int32_t kBlockSize = 64;
constexpr int32_t kCombinedBits = qel::kJpegHuffmanCombinedBits;
// Eight-bit samples give DC differences of at most 11 bits.
constexpr int32_t kMaxDcCategory = 11;

int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapShiftLeft(int32_t v, int32_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}
int16_t low16(int32_t v) {
  return static_cast<int16_t>(v);
}

// The next symbol of table from a cursor holding at least 16 valid bits,
// or -1 (with *fail raised) when no code matches.
template <class Cursor>
inline int32_t decodeCursorSymbol(Cursor* b, const qel_JpegHuffmanDec* table, uint32_t* fail) {
  const uint32_t entry = table->entries[b->peek(8)];
  const auto length = static_cast<int32_t>(entry & 0xFF);
  if (length != 0) {
    b->skip(length);
    return static_cast<int32_t>(entry >> 8);
  }
  const auto window = static_cast<int32_t>(b->peek(16));
  for (int32_t l = 9; l <= 16; ++l) {
    const int32_t code = window >> (16 - l);
    if (code < table->codeLimit[l - 1]) {
      b->skip(l);
      const int32_t index = table->firstIndex[l - 1] + code - 2 * table->codeLimit[l - 2];
      return static_cast<int32_t>(table->entries[index] >> 8);
    }
  }
  *fail = 1;
  return -1;
}

// The value of a category s and its s magnitude bits (EXTEND of T.81) from
// a cursor holding at least s valid bits (0 <= s <= 16), without a
// data-dependent branch: values below half the range are negative,
// v - (2^s - 1).
template <class Cursor>
inline int32_t takeExtended(Cursor* b, int32_t s) {
  const auto v = static_cast<int32_t>(b->peek(s));
  b->skip(s);
  const int32_t half = (1 << s) >> 1;
  const int32_t negative = (v - half) >> 31;  // all ones when v < half
  return v + (negative & (1 - (1 << s)));
}

int32_t clampLimit(int32_t limit) {
  if (limit < 0) return 0;
  return limit < kBlockSize ? limit : kBlockSize;
}

int32_t bandEnd(const qel_JpegScanHeader* scan) {
  return scan->Se + 1 < kBlockSize ? scan->Se + 1 : kBlockSize;
}

// Clears what a reduced decode will store, and only that (coefficient 0
// as well, which the caller writes next).
void clearAhead(int16_t* coefficients, int32_t limit) {
  if (limit > 16) {
    qel::jpegClearCoefficients<8>(coefficients);
  } else if (limit > 4) {
    qel::jpegClearCoefficients<2>(coefficients);
  } else if (limit > 1) {
    for (int32_t i = 1; i < 4; ++i) coefficients[i] = 0;
  }
}

// The reader's state in locals for one block of a progressive scan, with
// the reads of the reader-based helpers; every read tops the state up when
// it holds fewer bits than it needs.  finish puts the state back and
// raises the scan's fail flag when a consumed bit lay past the end.
struct Bits {
  qel::JpegBitCursor c;
  qel_JpegBitIStream* r;
  uint32_t failed = 0;

  explicit Bits(qel_JpegBitIStream* reader) : c(reader), r(reader) {}
  void finish(uint32_t* fail) {
    if (c.bitCount < c.missingBits) failed = 1;
    c.store(r);
    if (failed != 0) *fail = 1;
  }
  // The next n bits, 0 <= n <= 16.
  inline uint32_t get(int32_t n) {
    if (c.bitCount < n) c.fill(r, &failed);
    const uint32_t v = c.peek(n);
    c.skip(n);
    return v;
  }
  inline int32_t symbol(const qel_JpegHuffmanDec* table) {
    if (c.bitCount < 16) c.fill(r, &failed);
    return decodeCursorSymbol(&c, table, &failed);
  }
  inline int32_t extend(int32_t s) {
    if (c.bitCount < s) c.fill(r, &failed);
    return takeExtended(&c, s);
  }
  // A DC category; a missing code counts as 0, and so does a category no
  // 8-bit picture has (it would shift past the accumulator), failing the
  // scan.
  inline int32_t dcCategory(const qel_JpegHuffmanDec* table) {
    const int32_t s = symbol(table);
    if (s < 0) return 0;
    if (s > kMaxDcCategory) {
      failed = 1;
      return 0;
    }
    return s;
  }
  // Adds p to a positive, -p to a negative coefficient when the next bit
  // is 1.
  inline void refine(int16_t* coefficient, int32_t p) {
    if (get(1) != 0) *coefficient = low16(*coefficient + (*coefficient > 0 ? p : -p));
  }
};

}  // namespace

namespace {

// Stores the value of zigzag position k when it is kept.  Without a limit
// below the block, positions past the block (an end of block, a run that
// overshoots) store a zero at the last coefficient instead, without a test
// that the data decides: that coefficient is still zero whenever the
// position has passed the block, since it is the last one stored.
template <int32_t kLimit>
inline void putCoefficient(int16_t* coefficients, const uint8_t* zigzag, int32_t k, int32_t limit,
                           int32_t value) {
  if constexpr (kLimit == kBlockSize) {
    const bool inside = k < kBlockSize;
    coefficients[zigzag[inside ? k : kBlockSize]] = low16(inside ? value : 0);
  } else {
    if (k < limit) coefficients[zigzag[k]] = low16(value);
  }
}

// Short symbols decoded in a row after one top-up: the combined lookup
// takes at most kCombinedBits bits a symbol.
constexpr int32_t kSymbolsPerTopUp = 5;
// A top-up leaves at least 56 valid bits, or the bits it was asked for.
static_assert(kSymbolsPerTopUp * kCombinedBits <= 56);

// One block of the baseline member from a cursor holding the reader's
// state: clears ahead, decodes the DC term into the predictor and the AC
// symbols, storing what lies below the limit (kLimit when above 0, else
// limit), and raises failed as the member does.  Always inlined: called,
// it would take the cursor by address, and its fields would then go to
// memory at every symbol.
template <int32_t kLimit>
[[gnu::always_inline]] inline void baselineBlock(qel::JpegBitCursor& bits,
                                                 qel_JpegBitIStream* reader, uint32_t& failed,
                                                 int32_t& predictor, int16_t* coefficients,
                                                 const qel_JpegHuffmanDec* dcTable,
                                                 const qel_JpegHuffmanDec* acTable,
                                                 const uint8_t* zigzag, int32_t limit) {
  if (kLimit > 0) limit = kLimit;
  clearAhead(coefficients, limit);
  // Topped up at every block start without a test of the bit count, which
  // was mispredicted about every other block.
  bits.topUp(reader, &failed, 32);
  int32_t category = decodeCursorSymbol(&bits, dcTable, &failed);
  if (category < 0) {
    category = 0;
  } else if (category > kMaxDcCategory) {
    failed = 1;
    category = 0;
  }
  predictor = wrapAdd(predictor, takeExtended(&bits, category));
  coefficients[0] = low16(predictor);
  int32_t k = 1;
  for (;;) {
    // Enough bits for kSymbolsPerTopUp short symbols, topped up without a
    // test of the bit count (a test before each symbol is taken at
    // irregular intervals and mispredicted often).
    bits.topUp(reader, &failed, kSymbolsPerTopUp * kCombinedBits);
    int32_t combined = 0;
    int32_t i = 0;
#pragma GCC unroll 5
    for (; i < kSymbolsPerTopUp; ++i) {
      combined = acTable->combined[bits.peek(kCombinedBits)];
      if ((combined & 0xFF) == 0) break;
      // A short code and its short magnitude (or a run of zeros, or the end
      // of the block, which carries k past the block) in one step.
      bits.skip(combined & 0xFF);
      k += (combined >> 8) & 0xFF;
      putCoefficient<kLimit>(coefficients, zigzag, k, limit, combined >> 16);
      if (++k >= kBlockSize) break;
    }
    if (k >= kBlockSize) break;
    if (i == kSymbolsPerTopUp) continue;
    // A code (at most 16 bits) and its magnitude bits (at most 15).
    if (bits.bitCount < 32) bits.fill(reader, &failed);
    int32_t rs = 0;
    if (combined != 0) {
      // A short code whose magnitude bits did not fit the lookup.
      bits.skip(combined >> 16);
      rs = (combined >> 8) & 0xFF;
    } else {
      rs = decodeCursorSymbol(&bits, acTable, &failed);
      if (rs < 0) break;
    }
    const int32_t run = rs >> 4;
    const int32_t s = rs & 15;
    if (s == 0) {
      if (run != 15) break;  // end of block
      k += 16;
      if (k >= kBlockSize) break;
      continue;
    }
    k += run;
    const int32_t value = takeExtended(&bits, s);
    if (k < limit) coefficients[zigzag[k]] = low16(value);
    if (++k >= kBlockSize) break;
  }
  if (bits.bitCount < bits.missingBits) failed = 1;
}

// count blocks of the baseline member in a row, the reader's state held in
// locals throughout (the stores into the blocks and through fail could
// otherwise alias it).
template <int32_t kLimit>
void baselineBlocks(int16_t* const* blocks, int32_t count, uint32_t* fail, int32_t* dcPredictor,
                    qel_JpegBitIStream* reader, const qel_JpegHuffmanDec* dcTable,
                    const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag, int32_t limit) {
  qel::JpegBitCursor bits(reader);
  uint32_t failed = 0;
  int32_t predictor = *dcPredictor;
  for (int32_t b = 0; b < count; ++b) {
    baselineBlock<kLimit>(bits, reader, failed, predictor, blocks[b], dcTable, acTable, zigzag,
                          limit);
  }
  *dcPredictor = predictor;
  bits.store(reader);
  if (failed != 0) *fail = 1;
}

// The blocks of an interleaved MCU, each with its own tables and predictor.
template <int32_t kLimit>
void baselineUnits(const qel::JpegBaselineUnit* units, int32_t count, uint32_t* fail,
                   int32_t* predictors, qel_JpegBitIStream* reader, const uint8_t* zigzag,
                   int32_t limit) {
  qel::JpegBitCursor bits(reader);
  uint32_t failed = 0;
  for (int32_t b = 0; b < count; ++b) {
    const qel::JpegBaselineUnit& u = units[b];
    if (u.dcTable == nullptr || u.acTable == nullptr) {
      failed = 1;
      continue;
    }
    baselineBlock<kLimit>(bits, reader, failed, predictors[u.component], u.block, u.dcTable,
                          u.acTable, zigzag, limit);
  }
  bits.store(reader);
  if (failed != 0) *fail = 1;
}

}  // namespace

void qel::jpegDecodeBaselineUnits(const JpegBaselineUnit* units, int32_t count, uint32_t* fail,
                                  int32_t* predictors, qel_JpegBitIStream* reader,
                                  const uint8_t* zigzag, int32_t coefficientLimit) {
  const int32_t limit = clampLimit(coefficientLimit);
  if (limit == kBlockSize) {
    baselineUnits<kBlockSize>(units, count, fail, predictors, reader, zigzag, limit);
  } else {
    baselineUnits<0>(units, count, fail, predictors, reader, zigzag, limit);
  }
}

QEL_API QelResult qel_JpegDecHuffmanFuncBaseline_decodeHuffman(
    int16_t* coefficients, uint32_t* fail, int32_t* dcPredictor, int32_t* /*eobRun*/,
    qel_JpegBitIStream* reader, const qel_JpegScanHeader* /*scan*/,
    const qel_JpegHuffmanDec* dcTable, const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag,
    int32_t coefficientLimit) {
  qel::jpegDecodeBaselineBlocks(&coefficients, 1, fail, dcPredictor, reader, dcTable, acTable,
                                zigzag, coefficientLimit);
  return QEL_OK;
}

void qel::jpegDecodeBaselineBlocks(int16_t* const* blocks, int32_t count, uint32_t* fail,
                                   int32_t* dcPredictor, qel_JpegBitIStream* reader,
                                   const qel_JpegHuffmanDec* dcTable,
                                   const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag,
                                   int32_t coefficientLimit) {
  if (dcTable == nullptr || acTable == nullptr) {
    *fail = 1;
    return;
  }
  const int32_t limit = clampLimit(coefficientLimit);
  if (limit == kBlockSize) {
    baselineBlocks<kBlockSize>(blocks, count, fail, dcPredictor, reader, dcTable, acTable, zigzag,
                               limit);
  } else {
    baselineBlocks<0>(blocks, count, fail, dcPredictor, reader, dcTable, acTable, zigzag, limit);
  }
}

void qel::jpegDecodeBaselineDcOnly(int16_t* const* blocks, int32_t count, uint32_t* fail,
                                   int32_t* dcPredictor, qel_JpegBitIStream* reader,
                                   const qel_JpegHuffmanDec* dcTable,
                                   const qel_JpegHuffmanDec* acTable, const uint16_t* skip) {
  qel::JpegBitCursor bits(reader);
  uint32_t failed = 0;
  int32_t predictor = *dcPredictor;
  for (int32_t b = 0; b < count; ++b) {
    if (bits.bitCount < 32) bits.fill(reader, &failed);
    int32_t category = decodeCursorSymbol(&bits, dcTable, &failed);
    if (category < 0) {
      category = 0;
    } else if (category > kMaxDcCategory) {
      failed = 1;
      category = 0;
    }
    predictor = wrapAdd(predictor, takeExtended(&bits, category));
    blocks[b][0] = low16(predictor);
    int32_t k = 1;
    while (k < kBlockSize) {
      if (bits.bitCount < qel::kJpegHuffmanSkipBits) bits.fill(reader, &failed);
      const uint32_t entry = skip[bits.peek(qel::kJpegHuffmanSkipBits)];
      const auto advance =
          static_cast<int32_t>((entry >> qel::kJpegHuffmanSkipAdvanceShift) & 0x7F);
      // Whole symbols in one step, unless they might carry the position to
      // the end of the block with bits of the next block among them (or not
      // even one fits).
      if (k + advance <= kBlockSize) {
        bits.skip(static_cast<int32_t>(entry & 63));
        k += advance;
        if ((entry & qel::kJpegHuffmanSkipEnd) != 0) break;
        continue;
      }
      // One symbol, as the baseline member takes it.
      if (bits.bitCount < 32) bits.fill(reader, &failed);
      const int32_t combined = acTable->combined[bits.peek(kCombinedBits)];
      if ((combined & 0xFF) != 0) {
        bits.skip(combined & 0xFF);
        k += ((combined >> 8) & 0xFF) + 1;
        continue;
      }
      const int32_t rs = decodeCursorSymbol(&bits, acTable, &failed);
      if (rs < 0) break;
      const int32_t run = rs >> 4;
      const int32_t s = rs & 15;
      if (s == 0) {
        if (run != 15) break;  // end of block
        k += 16;
        continue;
      }
      bits.skip(s);
      k += run + 1;
    }
    if (bits.bitCount < bits.missingBits) failed = 1;
  }
  *dcPredictor = predictor;
  bits.store(reader);
  if (failed != 0) *fail = 1;
}

namespace {

void progressiveFirst(Bits& b, int16_t* coefficients, uint32_t* fail, int32_t* dcPredictor,
                      int32_t* eobRun, const qel_JpegScanHeader* scan,
                      const qel_JpegHuffmanDec* dcTable, const qel_JpegHuffmanDec* acTable,
                      const uint8_t* zigzag, int32_t coefficientLimit) {
  const int32_t al = scan->Al & 15;
  const int32_t end = bandEnd(scan);
  int32_t k = scan->Ss;
  if (scan->Ss == 0) {
    if (dcTable == nullptr) {
      *fail = 1;
      return;
    }
    for (int32_t i = 0; i < kBlockSize; ++i) coefficients[i] = 0;
    const int32_t category = b.dcCategory(dcTable);
    const int32_t diff = wrapShiftLeft(b.extend(category), al);
    *dcPredictor = wrapAdd(*dcPredictor, diff);
    coefficients[0] = low16(*dcPredictor);
    k = 1;
    if (scan->Se == 0) return;
  }
  if (*eobRun > 0) {
    --*eobRun;  // this block has nothing in the band
    return;
  }
  if (acTable == nullptr) {
    *fail = 1;
    return;
  }
  const int32_t keep = clampLimit(coefficientLimit) < end ? clampLimit(coefficientLimit) : end;
  while (k < end) {
    // A short code with its magnitude bits, or sixteen zeros (a zero added
    // to a coefficient), in one lookup; ends of band take the long road,
    // since their runs follow.
    if (b.c.bitCount < 32) b.c.fill(b.r, &b.failed);
    const int32_t combined = acTable->combined[b.c.peek(kCombinedBits)];
    const int32_t step = (combined >> 8) & 0xFF;
    if ((combined & 0xFF) != 0 && step != 64) {
      b.c.skip(combined & 0xFF);
      k += step;
      const int32_t value = wrapShiftLeft(combined >> 16, al);
      if (k < keep) coefficients[zigzag[k]] = low16(coefficients[zigzag[k]] + value);
      ++k;
      continue;
    }
    const int32_t rs = b.symbol(acTable);
    if (rs < 0) {
      *eobRun = 0;
      return;
    }
    const int32_t run = rs >> 4;
    const int32_t s = rs & 15;
    if (s == 0) {
      if (run != 15) {
        // End of band: this block and 2^run - 1 + (run bits) more.
        *eobRun = (1 << run) - 1 + static_cast<int32_t>(b.get(run));
        return;
      }
      k += 16;
      continue;
    }
    k += run;
    const int32_t value = wrapShiftLeft(b.extend(s), al);
    if (k < keep) coefficients[zigzag[k]] = low16(coefficients[zigzag[k]] + value);
    ++k;
  }
  return;
}

// For the eight coefficients of storage indices 8 b .. 8 b + 7, given as
// the bits of v, the zigzag positions they hold, as bits: the storage-order
// non-zero mask becomes the zigzag-order one in eight lookups.
struct ZigzagPositionTables {
  uint64_t positions[8][256];
};

constexpr ZigzagPositionTables makeZigzagPositionTables() {
  ZigzagPositionTables t{};
  int32_t positionOf[64] = {};
  for (int32_t k = 0; k < 64; ++k) positionOf[qel::kJpegZigzag[k]] = k;
  for (int32_t b = 0; b < 8; ++b) {
    for (int32_t v = 0; v < 256; ++v) {
      uint64_t set = 0;
      for (int32_t i = 0; i < 8; ++i) {
        if ((v >> i) & 1) set |= uint64_t{1} << positionOf[8 * b + i];
      }
      t.positions[b][v] = set;
    }
  }
  return t;
}

constexpr ZigzagPositionTables kZigzagPositions = makeZigzagPositionTables();

// Bit k set for each zigzag position k in [from, end) whose coefficient is
// not zero.
inline uint64_t nonZeroPositions(const int16_t* coefficients, const uint8_t* zigzag, int32_t from,
                                 int32_t end) {
  uint64_t set = 0;
  if (std::memcmp(zigzag, qel::kJpegZigzag.data(), 64) == 0) {
    const uint64_t stored = qel::jpegScanHistoryKernels().nonZeroMask(coefficients);
    for (int32_t b = 0; b < 8; ++b)
      set |= kZigzagPositions.positions[b][(stored >> (8 * b)) & 0xFF];
    const uint64_t upTo = end >= 64 ? ~uint64_t{0} : (uint64_t{1} << end) - 1;
    return set & upTo & (~uint64_t{0} << from);
  }
  for (int32_t k = from; k < end; ++k) set |= uint64_t{coefficients[zigzag[k]] != 0} << k;
  return set;
}

// For each byte value and n, the index of its n-th set bit (from 0), 8
// when it has fewer.
struct NthBitTable {
  uint8_t index[256][8];
};

constexpr NthBitTable makeNthBitTable() {
  NthBitTable t{};
  for (int32_t v = 0; v < 256; ++v) {
    int32_t n = 0;
    for (int32_t i = 0; i < 8; ++i) t.index[v][i] = 8;
    for (int32_t i = 0; i < 8; ++i) {
      if ((v >> i) & 1) t.index[v][n++] = static_cast<uint8_t>(i);
    }
  }
  return t;
}

constexpr NthBitTable kNthBit = makeNthBitTable();

// The index of the (n + 1)-th lowest set bit of set (0 <= n <= 15), 64 when
// set has n or fewer: bytes' bit counts summed up the word, the byte whose
// running count first exceeds n, then the bit inside it, without a loop.
inline int32_t nthSetBit(uint64_t set, int32_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t c = set - ((set >> 1) & 0x5555555555555555ull);
  c = (c & 0x3333333333333333ull) + ((c >> 2) & 0x3333333333333333ull);
  c = (c + (c >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  const uint64_t running = c * kOnes;  // byte i: set bits in bytes 0..i (at most 64)
  const uint64_t reached =
      (running + (0x80 - static_cast<uint64_t>(n + 1)) * kOnes) & (0x80 * kOnes);
  if (reached == 0) return 64;
  const int32_t byte = __builtin_ctzll(reached) >> 3;
  const auto before = static_cast<int32_t>(byte == 0 ? 0 : (running >> (8 * byte - 8)) & 0xFF);
  return 8 * byte + kNthBit.index[(set >> (8 * byte)) & 0xFF][n - before];
}

// Positions below end (end <= 64) as bits.
inline uint64_t below(int32_t end) {
  return end >= 64 ? ~uint64_t{0} : (uint64_t{1} << end) - 1;
}

// Gives every coefficient at the set zigzag positions, in ascending order,
// its correction bit: a 1 adds p to a positive coefficient and -p to a
// negative one.  The bits are taken up to sixteen at a time and applied
// without a branch on their values.
inline void refinePositions(Bits& b, int16_t* coefficients, const uint8_t* zigzag, uint64_t set,
                            int32_t p) {
  while (set != 0) {
    if (b.c.bitCount < 16) b.c.fill(b.r, &b.failed);
    uint32_t bits = b.c.peek(16) << 16;  // the next bit at the top
    int32_t used = 0;
    do {
      int16_t* c = &coefficients[zigzag[__builtin_ctzll(set)]];
      set &= set - 1;
      const int32_t bit = static_cast<int32_t>(bits >> 31);
      bits <<= 1;
      const int32_t step = *c > 0 ? p : -p;
      *c = low16(*c + (step & -bit));
    } while (++used < 16 && set != 0);
    b.c.skip(used);
  }
}

// The walk over the band is done on masks: the positions of the non-zero
// coefficients in the band are taken once per block (no coefficient that is
// not zero becomes zero by a refinement, and every new one lands behind the
// walk), the walk's stop is the run-th zero position after dropping the
// zeros before it, and the coefficients passed get their bits together.
void progressiveRefine(Bits& b, int16_t* coefficients, uint32_t* fail, int32_t* eobRun,
                       const qel_JpegScanHeader* scan, const qel_JpegHuffmanDec* acTable,
                       const uint8_t* zigzag) {
  const int32_t p = 1 << (scan->Al & 15);
  const int32_t end = bandEnd(scan);
  int32_t k = scan->Ss;
  if (scan->Ss == 0) {
    const auto bit = static_cast<int32_t>(b.get(1));
    coefficients[0] = low16(coefficients[0] + (bit << (scan->Al & 15)));
    k = 1;
  }
  if (k >= end) {
    if (*eobRun > 0) --*eobRun;
    return;
  }
  const uint64_t nonZero = nonZeroPositions(coefficients, zigzag, k, end);
  const uint64_t band = below(end);
  if (*eobRun <= 0) {
    if (acTable == nullptr) {
      *fail = 1;
      return;
    }
    while (k < end) {
      int32_t run = 0;
      int32_t s = 0;
      int32_t value = 0;
      // A short code of size 1 with its sign bit, or of sixteen zeros, in
      // one lookup (the sign bit is what size 1 reads as its magnitude).
      if (b.c.bitCount < 16) b.c.fill(b.r, &b.failed);
      const int32_t combined = acTable->combined[b.c.peek(kCombinedBits)];
      const int32_t sign = combined >> 16;
      const int32_t step = (combined >> 8) & 0xFF;
      if ((combined & 0xFF) != 0 && step != 64 && sign >= -1 && sign <= 1) {
        b.c.skip(combined & 0xFF);
        run = step;
        s = sign != 0 ? 1 : 0;
        value = sign * p;
      } else {
        const int32_t rs = b.symbol(acTable);
        if (rs < 0) {
          *eobRun = 1;
          break;
        }
        run = rs >> 4;
        s = rs & 15;
        if (s == 0 && run != 15) {
          // End of band: this block and 2^run - 1 + (run bits) more.
          *eobRun = (1 << run) + static_cast<int32_t>(b.get(run));
          break;
        }
        // A new coefficient of magnitude p (any s counts as 1), its sign first.
        value = s == 0 ? 0 : b.get(1) != 0 ? p : -p;
      }
      // The walk stops on the run-th zero-history coefficient from k on (or
      // at the end of the band), refining the others on its way.
      const uint64_t ahead = ~uint64_t{0} << k;
      const int32_t zero = nthSetBit(~nonZero & band & ahead, run);
      const int32_t stop = zero < end ? zero : end;
      refinePositions(b, coefficients, zigzag, nonZero & ahead & below(stop), p);
      k = stop;
      if (s != 0) coefficients[zigzag[k]] = low16(value);
      ++k;
    }
    if (*eobRun <= 0) return;  // the band ended without an end-of-band
  }
  // Inside an end-of-band run: only the coefficients already non-zero get
  // their correction bits.
  if (k < end) refinePositions(b, coefficients, zigzag, nonZero & band & (~uint64_t{0} << k), p);
  --*eobRun;
  return;
}

}  // namespace

QEL_API QelResult qel_JpegDecHuffmanFuncProgressiveFirst_decodeHuffman(
    int16_t* coefficients, uint32_t* fail, int32_t* dcPredictor, int32_t* eobRun,
    qel_JpegBitIStream* reader, const qel_JpegScanHeader* scan, const qel_JpegHuffmanDec* dcTable,
    const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag, int32_t coefficientLimit) {
  Bits b(reader);
  progressiveFirst(b, coefficients, fail, dcPredictor, eobRun, scan, dcTable, acTable, zigzag,
                   coefficientLimit);
  b.finish(fail);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDecHuffmanFuncProgressiveRefine_decodeHuffman(
    int16_t* coefficients, uint32_t* fail, int32_t* /*dcPredictor*/, int32_t* eobRun,
    qel_JpegBitIStream* reader, const qel_JpegScanHeader* scan,
    const qel_JpegHuffmanDec* /*dcTable*/, const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag,
    int32_t /*coefficientLimit*/) {
  Bits b(reader);
  progressiveRefine(b, coefficients, fail, eobRun, scan, acTable, zigzag);
  b.finish(fail);
  return QEL_OK;
}
