#include "jpeg/JpegDecHuffmanFunc.h"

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

QEL_API QelResult qel_JpegDecHuffmanFuncBaseline_decodeHuffman(
    int16_t* coefficients, uint32_t* fail, int32_t* dcPredictor, int32_t* /*eobRun*/,
    qel_JpegBitIStream* reader, const qel_JpegScanHeader* /*scan*/,
    const qel_JpegHuffmanDec* dcTable, const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag,
    int32_t coefficientLimit) {
  if (dcTable == nullptr || acTable == nullptr) {
    *fail = 1;
    return QEL_OK;
  }
  const int32_t limit = clampLimit(coefficientLimit);
  clearAhead(coefficients, limit);
  // The reader's state lives in locals for the block: the stores into the
  // block and through fail could otherwise alias it.
  qel::JpegBitCursor bits(reader);
  uint32_t failed = 0;
  if (bits.bitCount < 32) bits.fill(reader, &failed);
  int32_t category = decodeCursorSymbol(&bits, dcTable, &failed);
  if (category < 0) {
    category = 0;
  } else if (category > kMaxDcCategory) {
    failed = 1;
    category = 0;
  }
  *dcPredictor = wrapAdd(*dcPredictor, takeExtended(&bits, category));
  coefficients[0] = low16(*dcPredictor);
  int32_t k = 1;
  while (k < kBlockSize) {
    // A code (at most 16 bits) and its magnitude bits (at most 15).
    if (bits.bitCount < 32) bits.fill(reader, &failed);
    const int32_t combined = acTable->combined[bits.peek(kCombinedBits)];
    if (combined != 0) {
      // A short code and its short magnitude (or a run of zeros, or the end
      // of the block, which carries k past the block) in one step.
      bits.skip(combined & 0xFF);
      k += (combined >> 8) & 0xFF;
      if (k < limit) coefficients[zigzag[k]] = low16(combined >> 16);
      ++k;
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
    k += run;
    const int32_t value = takeExtended(&bits, s);
    if (k < limit) coefficients[zigzag[k]] = low16(value);
    ++k;
  }
  if (bits.bitCount < bits.missingBits) failed = 1;
  bits.store(reader);
  if (failed != 0) *fail = 1;
  return QEL_OK;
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
  if (*eobRun <= 0 && k < end) {
    if (acTable == nullptr) {
      *fail = 1;
      return;
    }
    while (k < end) {
      const int32_t rs = b.symbol(acTable);
      if (rs < 0) {
        *eobRun = 1;
        break;
      }
      int32_t run = rs >> 4;
      const int32_t s = rs & 15;
      if (s == 0 && run != 15) {
        // End of band: this block and 2^run - 1 + (run bits) more.
        *eobRun = (1 << run) + static_cast<int32_t>(b.get(run));
        break;
      }
      // A new coefficient of magnitude p (any s counts as 1), its sign first.
      const int32_t value = s == 0 ? 0 : b.get(1) != 0 ? p : -p;
      // Walk to the run-th zero-history coefficient, refining the others.
      do {
        int16_t* c = &coefficients[zigzag[k]];
        if (*c != 0) {
          b.refine(c, p);
        } else if (--run < 0) {
          break;
        }
        ++k;
      } while (k < end);
      if (s != 0) coefficients[zigzag[k]] = low16(value);
      ++k;
    }
    if (*eobRun <= 0) return;  // the band ended without an end-of-band
  }
  if (*eobRun <= 0) return;
  // Inside an end-of-band run: only the coefficients already non-zero get
  // their correction bits.
  for (; k < end; ++k) {
    int16_t* c = &coefficients[zigzag[k]];
    if (*c != 0) b.refine(c, p);
  }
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
