// MCU decoding: every registered scan over one MCU's blocks, the restart
// markers, the row readers of lone components with two block rows per MCU,
// skipping, and the reading functions of the codec and the drawer.
#include <cstring>

#include "jpeg/JpegDec.h"
#include "jpeg/JpegMap.h"
#include "jpeg/JpegScanDecHistory.h"
#include "runtime/FixedPoint.h"

namespace {

using qel::jpegMultiScan;

constexpr int32_t kBlockBytes = 64 * sizeof(int16_t);

bool isEmpty(const RectInt32& r) {
  return r.left >= r.right || r.top >= r.bottom;
}

bool headerReady(const qel_JpegDec* d) {
  return d->stream != nullptr && d->headerRead != 0;
}

void advance(qel_JpegDec* d) {
  if (++d->mcuColumn >= d->mcuColumns) {
    d->mcuColumn = 0;
    ++d->mcuRow;
  }
}

const qel_JpegDecComponent& componentOf(const qel_JpegDec* d, const qel_JpegScanDec* scan,
                                        int32_t i) {
  return d->components[scan->header.componentIds[i]];
}

int32_t loneBlockColumns(const qel_JpegDec* d, int32_t h, int32_t column) {
  return qel::jpegLoneBlockColumns(d, h, column);
}

int32_t loneBlockRows(const qel_JpegDec* d, int32_t v, int32_t row) {
  if (row != d->mcuRows - 1) return v;
  return ((d->mcuHeight - 1) & (d->height - 1)) / (d->mcuHeight / v) + 1;
}

// Restart handling after one data unit of row state r.  Intervals count
// MCUs in scans of several components and single blocks in scans of one
// (as the stream does).  When the count runs out, the reader's next whole
// byte must be the 0xFF of a restart marker (its code byte was skipped while
// loading); then the row state starts afresh.  Any other byte is consumed
// too and the check repeats after the next data unit.
void countDataUnit(qel_JpegScanDec* scan, int32_t r, uint32_t* fail) {
  if (scan->restartInterval <= 0) return;
  int32_t* countdown = scan->rowRestartCountdown[r];
  if (--*countdown >= 1) return;
  if (qel::bitReaderTakeAlignedByte(scan->rowReader[r], fail) != 0xFF) return;
  int32_t* predictors = scan->rowDcPredictors[r];
  predictors[0] = predictors[1] = predictors[2] = 0;
  *scan->rowEobRun[r] = 0;
  *countdown = scan->restartInterval;
}

void decodeBlockOf(const qel_JpegDec* d, qel_JpegScanDec* scan, int32_t i, int32_t j, int32_t r,
                   int32_t limit) {
  scan->decodeBlock(scan->coefficientBlockOf[4 * i + j], &scan->failsToRead,
                    &scan->rowDcPredictors[r][i], scan->rowEobRun[r], scan->rowReader[r],
                    &scan->header, scan->dcTable[i], scan->acTable[i], d->zigzag, limit);
}

// The blocks of scan component i in a row of the data, decoded by the
// baseline member's rules in one call: for their DC terms alone through the
// skip lookup when the decode keeps nothing else and begin built one.
void decodeBaselineRun(const qel_JpegDec* d, qel_JpegScanDec* scan, int32_t i, int32_t first,
                       int32_t count, int32_t r, int32_t limit) {
  int16_t* const* blocks = &scan->coefficientBlockOf[4 * i + first];
  const uint16_t* skip = limit <= 1 ? qel::jpegDcOnlySkipOf(d, scan, i) : nullptr;
  if (skip != nullptr) {
    qel::jpegDecodeBaselineDcOnly(blocks, count, &scan->failsToRead, &scan->rowDcPredictors[r][i],
                                  scan->rowReader[r], scan->dcTable[i], scan->acTable[i], skip);
    return;
  }
  qel::jpegDecodeBaselineBlocks(blocks, count, &scan->failsToRead, &scan->rowDcPredictors[r][i],
                                scan->rowReader[r], scan->dcTable[i], scan->acTable[i], d->zigzag,
                                limit);
}

// decodeScanMcu for a scan decoded by the baseline member: the blocks of a
// component (or of a block row of a lone component) in one call each.
// False (nothing done) for the other members.
bool decodeScanMcuBaseline(const qel_JpegDec* d, qel_JpegScanDec* scan, int32_t column, int32_t row,
                           int32_t limit) {
  if (scan->decodeBlock != qel_JpegDecHuffmanFuncBaseline_decodeHuffman) return false;
  const int32_t ns = scan->header.Ns;
  if (ns < 1 || ns > 3) return false;
  if (ns == 1) {
    const qel_JpegDecComponent& c = componentOf(d, scan, 0);
    const int32_t columns = loneBlockColumns(d, c.hSampling, column);
    const int32_t rows = loneBlockRows(d, c.vSampling, row);
    for (int32_t r = 0; r < rows; ++r) {
      if (scan->restartInterval <= 0) {
        decodeBaselineRun(d, scan, 0, c.hSampling * r, columns, r, limit);
        continue;
      }
      for (int32_t b = 0; b < columns; ++b) {
        decodeBaselineRun(d, scan, 0, c.hSampling * r + b, 1, r, limit);
        countDataUnit(scan, r, &scan->failsToRead);
      }
    }
    return true;
  }
  if (limit > 1) {
    // Every block of the MCU in one call.
    qel::JpegBaselineUnit units[12];
    int32_t n = 0;
    for (int32_t i = 0; i < ns; ++i) {
      const qel_JpegDecComponent& c = componentOf(d, scan, i);
      const int32_t blocks = c.hSampling * c.vSampling;
      for (int32_t j = 0; j < blocks && j < 4; ++j) {
        units[n++] = {scan->coefficientBlockOf[4 * i + j], scan->dcTable[i], scan->acTable[i], i};
      }
    }
    qel::jpegDecodeBaselineUnits(units, n, &scan->failsToRead, scan->rowDcPredictors[0],
                                 scan->rowReader[0], d->zigzag, limit);
  } else {
    for (int32_t i = 0; i < ns; ++i) {
      const qel_JpegDecComponent& c = componentOf(d, scan, i);
      decodeBaselineRun(d, scan, i, 0, c.hSampling * c.vSampling, 0, limit);
    }
  }
  countDataUnit(scan, 0, &scan->failsToRead);
  return true;
}

// One scan's blocks of the MCU at (column, row).
void decodeScanMcu(const qel_JpegDec* d, qel_JpegScanDec* scan, int32_t column, int32_t row,
                   int32_t limit) {
  if (decodeScanMcuBaseline(d, scan, column, row, limit)) return;
  if (scan->header.Ns == 1) {
    const qel_JpegDecComponent& c = componentOf(d, scan, 0);
    const int32_t columns = loneBlockColumns(d, c.hSampling, column);
    const int32_t rows = loneBlockRows(d, c.vSampling, row);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t b = 0; b < columns; ++b) {
        decodeBlockOf(d, scan, 0, c.hSampling * r + b, r, limit);
        countDataUnit(scan, r, &scan->failsToRead);
      }
    }
    return;
  }
  for (int32_t i = 0; i < scan->header.Ns; ++i) {
    const qel_JpegDecComponent& c = componentOf(d, scan, i);
    for (int32_t j = 0; j < c.hSampling * c.vSampling; ++j) decodeBlockOf(d, scan, i, j, 0, limit);
  }
  countDataUnit(scan, 0, &scan->failsToRead);
}

// The one sample of a block at 1/8, as the 1 x 1 kernels give it: the
// dequantised DC term (low 16 bits of the product) shifted down by 5,
// saturated and level-shifted.
uint8_t dcOnlySample(int16_t dc, uint16_t q) {
  const auto p = static_cast<int16_t>(int32_t{dc} * q);
  const int32_t v = p >> 5;
  return static_cast<uint8_t>((v < -128 ? -128 : v > 127 ? 127 : v) + 128);
}

// At 1/2 and 1/4 a block fills half or a quarter of a vector: the kernels
// that take an MCU's blocks two or four at a time, or none.
using GroupedIdct = void (*)(const qel::JpegIdctJob*, int32_t, const uint8_t*);
GroupedIdct groupedIdctFor(const qel_JpegDec* d) {
  if (d->idct == qel_JpegDecFunc_inverseDCT4x4SSE2) return qel::inverseDct4x4BlocksSse2;
  if (d->idct == qel_JpegDecFunc_inverseDCT2x2SSE2) return qel::inverseDct2x2BlocksSse2;
  return nullptr;
}

// The inverse transform of every block of the MCU into the sample blocks.
void transformMcu(qel_JpegDec* d) {
  if (d->idct == qel_JpegDecFunc_inverseDCT1x1SSE2 || d->idct == qel::inverseDct1x1Scalar) {
    // One sample per block: not worth a call each.
    for (int32_t n = 0; n < d->componentCount; ++n) {
      const qel_JpegDecComponent& c = d->components[d->firstComponentId + n];
      const uint16_t q = d->quantTables[c.quantIndex & 3][0];
      for (int32_t j = 0; j < c.hSampling * c.vSampling; ++j) {
        d->sampleBlocks[4 * n + j][0] = dcOnlySample(d->coefficientBlocks[4 * n + j][0], q);
      }
    }
    return;
  }
  if (const GroupedIdct grouped = groupedIdctFor(d); grouped != nullptr) {
    qel::JpegIdctJob jobs[12];
    int32_t count = 0;
    for (int32_t n = 0; n < d->componentCount && n < 3; ++n) {
      const qel_JpegDecComponent& c = d->components[d->firstComponentId + n];
      for (int32_t j = 0; j < c.hSampling * c.vSampling && j < 4; ++j) {
        jobs[count++] = {d->sampleBlocks[4 * n + j], d->coefficientBlocks[4 * n + j],
                         d->quantTables[c.quantIndex & 3]};
      }
    }
    grouped(jobs, count, d->idctConstants);
    return;
  }
  for (int32_t n = 0; n < d->componentCount; ++n) {
    const qel_JpegDecComponent& c = d->components[d->firstComponentId + n];
    const uint16_t* quant = d->quantTables[c.quantIndex & 3];
    for (int32_t j = 0; j < c.hSampling * c.vSampling; ++j) {
      d->idct(d->sampleBlocks[4 * n + j], d->coefficientBlocks[12], d->coefficientBlocks[4 * n + j],
              quant, 1, d->idctConstants);
    }
  }
}

// The sample blocks into the output at the MCU rectangle.
void writeSamples(qel_JpegDec* d, qel_Image* image, const RectInt32& mcuRect) {
  RectInt32 rect = mcuRect;
  const int32_t even = rect.right + (rect.right & 1);
  rect.right = even < image->alignedWidth ? even : image->alignedWidth;
  const int32_t first = d->firstComponentId;
  const auto factor = [d, first](int32_t n, bool vertical) {
    if (n >= d->componentCount) return 0;
    const qel_JpegDecComponent& c = d->components[first + n];
    return vertical ? c.vSampling : c.hSampling;
  };
  d->toImage(image, &d->sampleBlocks[0], &d->sampleBlocks[4], &d->sampleBlocks[8], &rect,
             factor(0, false), factor(0, true), factor(1, false), factor(1, true), factor(2, false),
             factor(2, true), d->shift, &d->rangeLimit[512]);
}

bool outputWanted(const qel_JpegDec* d, const qel_Image* image, const RectInt32* mcuRect) {
  return image != nullptr && (d->mode & qel::kJpegModeOutput) != 0 && d->toImage != nullptr &&
         mcuRect != nullptr && mcuRect->right >= 1 && mcuRect->bottom >= 1 &&
         mcuRect->left < image->width && mcuRect->top < image->height;
}

// Once the first scan has failed, every MCU decodes to all-zero
// coefficients: the first scan clears them and no later scan is reached.
bool firstScanFailed(const qel_JpegDec* d) {
  if (d->scanCount == 0) return false;
  const qel_JpegScanDec& first = d->scans[0];
  return first.failsToRead != 0 && first.coefficientLimit > first.header.Ss;
}

// Every scan over the coefficients of the MCU at the current position.
void decodeMcuCoefficients(qel_JpegDec* d) {
  for (int32_t s = 0; s < d->scanCount; ++s) {
    qel_JpegScanDec* scan = &d->scans[s];
    if (scan->coefficientLimit <= scan->header.Ss) continue;  // nothing at this reduction
    if (scan->failsToRead != 0) {
      // Later scans only refine what this one gives; without the first
      // scan the MCU comes out flat.
      if (s == 0) {
        for (int32_t b = 0; b < 12; ++b) qel::jpegClearCoefficients<8>(d->coefficientBlocks[b]);
      }
      break;
    }
    decodeScanMcu(d, scan, d->mcuColumn, d->mcuRow, scan->coefficientLimit);
  }
}

// ---- Row states of lone components with two block rows per MCU -------------

void copyRowState(qel_JpegScanDec* scan, int32_t to, int32_t from) {
  qel_JpegBitIStream_copy(&scan->readers[to], &scan->readers[from]);
  std::memcpy(scan->dcPredictors[to], scan->dcPredictors[from], sizeof scan->dcPredictors[to]);
  scan->eobRun[to] = scan->eobRun[from];
  scan->restartCountdown[to] = scan->restartCountdown[from];
}

// Carries row state 1 over the block row that row state 0 decodes in this
// MCU row, so that it stands at the lower block row.  The blocks are decoded
// into scratch: their values are thrown away, but a refinement scan reads a
// correction bit per coefficient that earlier scans made non-zero, so with
// a row history the scratch block carries that history in and out.
void carryLowerRow(qel_JpegDec* d, qel_JpegScanDec* scan, uint64_t* history) {
  const qel_JpegDecComponent& c = componentOf(d, scan, 0);
  int16_t* scratch = d->coefficientBlocks[12];
  if (history == nullptr) std::memset(scratch, 0, kBlockBytes);
  uint32_t ignoredFail = 0;  // the row is decoded again, and failures noted, by row state 0
  const qel::JpegScanHistoryKernels kernels = qel::jpegScanHistoryKernels();
  int32_t column = d->mcuColumn;
  for (int32_t n = 0; n < d->mcuColumns; ++n) {
    const int32_t columns = loneBlockColumns(d, c.hSampling, column);
    for (int32_t b = 0; b < columns; ++b) {
      uint64_t* h = history != nullptr ? &history[column * c.hSampling + b] : nullptr;
      if (h != nullptr) kernels.expandMask(*h, scratch);
      scan->decodeBlock(scratch, &ignoredFail, scan->dcPredictors[1], &scan->eobRun[1],
                        &scan->readers[1], &scan->header, scan->dcTable[0], scan->acTable[0],
                        d->zigzag, scan->coefficientLimit);
      if (h != nullptr) *h = kernels.nonZeroMask(scratch);
      countDataUnit(scan, 1, &ignoredFail);
    }
    column = column + 1 < d->mcuColumns ? column + 1 : 0;
  }
}

bool hasLowerRowState(const qel_JpegDec* d, const qel_JpegScanDec* scan) {
  return scan->header.Ns == 1 && componentOf(d, scan, 0).vSampling == 2;
}

// ---- Upper block rows decoded once -----------------------------------------
//
// Row state 1 is carried over the upper block row of every MCU row, and row
// state 0 then decodes that same row again.  Where the picture allows, the
// carry decodes the upper row into a row of coefficient blocks instead, and
// the MCUs take their upper blocks' coefficients from there: the carry reads
// exactly what row state 0 would read, from the same state, into blocks
// with the same history.  The row states stay as stated at every row start;
// row state 0 of those scans only stands still inside the row.  Should any
// scan fail inside the row, row state 0 is brought to where it would stand
// and the rest of the row is decoded as stated.
//
// Allowed when (checked at each row start): several scans, no map; the
// first component has two block rows per MCU; the first scan is a DC-only
// first pass over it (so every MCU starts with its AC coefficients zero);
// every other scan that carries it with others only refines the DC; every
// scan that carries it alone, and every scan with a second row state, is
// an AC scan of it (first passes on bands no earlier such scan covered:
// there the stated row history, which keeps only which coefficients are
// non-zero, agrees with the coefficients); no scan has failed yet; the MCU
// row has both block rows; the row of blocks can be had from the heap.

struct UpperRow {
  int16_t* blocks = nullptr;  // mcuColumns x hSampling blocks of the first component
  bool active = false;
};

bool carries(const qel_JpegScanDec& scan, int32_t id) {
  for (int32_t i = 0; i < scan.header.Ns && i < 3; ++i) {
    if (scan.header.componentIds[i] == id) return true;
  }
  return false;
}

bool takesPart(const qel_JpegScanDec& scan) {
  return scan.coefficientLimit > scan.header.Ss;
}

bool upperRowAllowed(const qel_JpegDec* d) {
  if (!jpegMultiScan(d) || (d->mode & (qel::kJpegModeRecordMap | qel::kJpegModeUseMap)) != 0) {
    return false;
  }
  const int32_t y = d->firstComponentId;
  if (d->components[y].vSampling != 2 || d->scanCount == 0 || d->mcuColumn != 0) return false;
  if (loneBlockRows(d, 2, d->mcuRow) < 2) return false;
  const auto first = qel_JpegDecHuffmanFuncProgressiveFirst_decodeHuffman;
  const auto refine = qel_JpegDecHuffmanFuncProgressiveRefine_decodeHuffman;
  const qel_JpegScanDec& dcScan = d->scans[0];
  if (dcScan.decodeBlock != first || dcScan.header.Ss != 0 || dcScan.header.Se != 0 ||
      !carries(dcScan, y) || !takesPart(dcScan)) {
    return false;
  }
  uint64_t covered = 0;  // zigzag positions of the earlier AC scans of the component
  bool any = false;
  for (int32_t s = 0; s < d->scanCount; ++s) {
    const qel_JpegScanDec& scan = d->scans[s];
    if (scan.failsToRead != 0) return false;
    if (!takesPart(scan)) continue;
    if (hasLowerRowState(d, &scan)) {
      if (scan.header.componentIds[0] != y || scan.header.Ss < 1) return false;
      if (scan.decodeBlock != first && scan.decodeBlock != refine) return false;
      const int32_t se = scan.header.Se < 63 ? scan.header.Se : 63;
      const uint64_t band = (~uint64_t{0} >> (63 - se)) & (~uint64_t{0} << scan.header.Ss);
      if (scan.decodeBlock == first && (band & covered) != 0) return false;
      covered |= band;
      any = true;
    } else if (s > 0 && carries(scan, y)) {
      if (scan.decodeBlock != refine || scan.header.Se != 0) return false;
    }
  }
  return any;
}

bool isUpperRowScan(const qel_JpegDec* d, const qel_JpegScanDec* scan) {
  return hasLowerRowState(d, scan) && takesPart(*scan);
}

int16_t* upperBlock(const qel_JpegDec* d, const UpperRow& u, int32_t column, int32_t b) {
  const int32_t h = d->components[d->firstComponentId].hSampling;
  return u.blocks + 64 * static_cast<size_t>(column * h + b);
}

// The row start of nextMCULine (resync 0) with the carry decoding into the
// row of blocks.  A failure met by the carry leaves the row to the stated
// decoding (the readers stand as they would).
void carryIntoUpperRow(qel_JpegDec* d, UpperRow& u) {
  const int32_t h = d->components[d->firstComponentId].hSampling;
  std::memset(u.blocks, 0, sizeof(int16_t) * 64 * static_cast<size_t>(d->mcuColumns * h));
  uint32_t failed = 0;
  for (int32_t s = 0; s < d->scanCount; ++s) {
    qel_JpegScanDec* scan = &d->scans[s];
    if (!isUpperRowScan(d, scan)) continue;
    copyRowState(scan, 0, 1);
    for (int32_t column = 0; column < d->mcuColumns; ++column) {
      const int32_t columns = loneBlockColumns(d, h, column);
      for (int32_t b = 0; b < columns; ++b) {
        scan->decodeBlock(upperBlock(d, u, column, b), &failed, scan->dcPredictors[1],
                          &scan->eobRun[1], &scan->readers[1], &scan->header, scan->dcTable[0],
                          scan->acTable[0], d->zigzag, scan->coefficientLimit);
        countDataUnit(scan, 1, &failed);
      }
    }
  }
  u.active = failed == 0;
}

// Row state 0 of every upper-row scan decodes the upper blocks of columns 0
// to last, as the stated decoding would have, each block's scans in order
// over a scratch block (the AC coefficients start at zero in every MCU).
void catchUpRowState0(qel_JpegDec* d, int32_t last) {
  const int32_t h = d->components[d->firstComponentId].hSampling;
  int16_t* scratch = d->coefficientBlocks[12];
  for (int32_t column = 0; column <= last; ++column) {
    const int32_t columns = loneBlockColumns(d, h, column);
    for (int32_t b = 0; b < columns; ++b) {
      std::memset(scratch, 0, kBlockBytes);
      for (int32_t s = 0; s < d->scanCount; ++s) {
        qel_JpegScanDec* scan = &d->scans[s];
        if (!isUpperRowScan(d, scan)) continue;
        scan->decodeBlock(scratch, &scan->failsToRead, scan->dcPredictors[0], &scan->eobRun[0],
                          &scan->readers[0], &scan->header, scan->dcTable[0], scan->acTable[0],
                          d->zigzag, scan->coefficientLimit);
        countDataUnit(scan, 0, &scan->failsToRead);
      }
    }
  }
}

// decodeMcuCoefficients with the upper blocks of the upper-row scans taken
// from the row of blocks: no scan has failed at the start of such an MCU, so
// every scan runs, and the upper blocks' AC coefficients are theirs alone.
void decodeMcuFromUpperRow(qel_JpegDec* d, UpperRow& u) {
  const int32_t column = d->mcuColumn;
  const int32_t h = d->components[d->firstComponentId].hSampling;
  const int32_t columns = loneBlockColumns(d, h, column);
  for (int32_t s = 0; s < d->scanCount; ++s) {
    qel_JpegScanDec* scan = &d->scans[s];
    if (!takesPart(*scan)) continue;
    if (!isUpperRowScan(d, scan)) {
      decodeScanMcu(d, scan, column, d->mcuRow, scan->coefficientLimit);
      continue;
    }
    for (int32_t b = 0; b < columns; ++b) {
      decodeBlockOf(d, scan, 0, h + b, 1, scan->coefficientLimit);
      countDataUnit(scan, 1, &scan->failsToRead);
    }
  }
  for (int32_t b = 0; b < columns; ++b) {
    std::memcpy(d->coefficientBlocks[b] + 1, upperBlock(d, u, column, b) + 1, kBlockBytes - 2);
  }
  for (int32_t s = 0; s < d->scanCount; ++s) {
    if (d->scans[s].failsToRead == 0) continue;
    // From here on the stated decoding, which needs row state 0 where it
    // would stand after this MCU.
    catchUpRowState0(d, column);
    u.active = false;
    return;
  }
}

// Repeats the w bytes from byte left of a row to its bytes left + w ..
// end - 1, doubling what is copied at each step.
void repeatAcross(uint8_t* row, size_t left, size_t w, size_t end) {
  uint8_t* const first = row + left;
  const size_t total = end - left;
  for (size_t done = w; done < total;) {
    const size_t n = done < total - done ? done : total - done;
    std::memcpy(first + done, first, n);
    done += n;
  }
}

// Once the data has failed, every MCU of a row writes the same samples, and
// the 4:2:0 semi-planar writers put an MCU of even size at even coordinates
// into its own columns of its luma rows and chroma rows only, the same
// bytes at every column.  So after the flat MCU at rect has been written,
// the MCUs after it up to the one before the row's last (which may be cut
// and is cleared first), as far as they lie wholly inside the image, are
// its bytes repeated across: one copy per output row in place of a writer
// call per MCU.  Moves the position past those MCUs; rows and outputs of
// other kinds are left to the walk.
void repeatFlatMcu(qel_JpegDec* d, const qel_Image* image, const RectInt32& rect) {
  if (image->format != QEL_FORMAT_YUV420_SEMIPLANAR &&
      image->format != QEL_FORMAT_YVU420_SEMIPLANAR) {
    return;
  }
  const int32_t w = d->scaledMcuWidth;
  const int32_t h = d->scaledMcuHeight;
  if (d->mcuRow >= d->mcuRows - 1 || d->mcuColumn == 0 || ((w | h) & 1) != 0 ||
      ((rect.left | rect.top) & 1) != 0 || rect.left < 0 || rect.top < 0 ||
      rect.right - rect.left != w || rect.bottom - rect.top != h || rect.bottom > image->height) {
    return;
  }
  // The MCUs from the current column up to the last but one, cut to those
  // that end inside the image's width.
  const int64_t room = (int64_t{image->width} - rect.right) / w;
  const int64_t left = int64_t{d->mcuColumns} - 1 - d->mcuColumn;
  const int64_t count = room < left ? room : left;
  if (count <= 0) return;
  const auto stride = static_cast<size_t>(image->alignedWidth);
  const auto x = static_cast<size_t>(rect.left);
  const size_t end = x + static_cast<size_t>(w) * static_cast<size_t>(count + 1);
  for (int32_t r = rect.top; r < rect.bottom; ++r) {
    repeatAcross(image->plane0 + static_cast<size_t>(r) * stride, x, static_cast<size_t>(w), end);
  }
  for (int32_t r = rect.top / 2; r < rect.bottom / 2; ++r) {
    repeatAcross(image->plane1 + static_cast<size_t>(r) * stride, x, static_cast<size_t>(w), end);
  }
  d->mcuColumn += static_cast<int32_t>(count);
}

// ---- The inside of a single-scan picture's MCU row --------------------------
//
// An MCU of an interleaved baseline scan that lies neither in the last MCU
// row nor in the last column has no clip to clear, and every MCU of the
// row decodes, transforms and writes alike.  For those MCUs the row is
// walked with the block lists, transform lists and writer factors worked
// out once per row instead of once per MCU, with the same calls and
// results as the general walk; it stops at the first MCU after the scan's
// data has failed (the general walk then takes over with its flat MCUs).

struct InsideRow {
  qel::JpegBaselineUnit units[12];
  int32_t unitCount = 0;
  using Transform = qel::JpegIdctJob;
  Transform transforms[12];
  int32_t transformCount = 0;
  int32_t factors[6] = {};
};

bool insideRowAllowed(const qel_JpegDec* d, const qel_Image* image) {
  if (jpegMultiScan(d) || d->scanCount != 1 || d->mode != qel::kJpegModeOutput ||
      image == nullptr || d->toImage == nullptr || d->idct == nullptr ||
      d->mcuRow >= d->mcuRows - 1) {
    return false;
  }
  const qel_JpegScanDec& scan = d->scans[0];
  return scan.decodeBlock == qel_JpegDecHuffmanFuncBaseline_decodeHuffman && scan.header.Ns >= 2 &&
         scan.header.Ns <= 3 && scan.coefficientLimit > 1 && scan.failsToRead == 0 &&
         d->componentCount <= 3;
}

void prepareInsideRow(const qel_JpegDec* d, InsideRow& row) {
  const qel_JpegScanDec& scan = d->scans[0];
  for (int32_t i = 0; i < scan.header.Ns; ++i) {
    const qel_JpegDecComponent& c = componentOf(d, &scan, i);
    const int32_t blocks = c.hSampling * c.vSampling;
    for (int32_t j = 0; j < blocks && j < 4; ++j) {
      row.units[row.unitCount++] = {scan.coefficientBlockOf[4 * i + j], scan.dcTable[i],
                                    scan.acTable[i], i};
    }
  }
  for (int32_t n = 0; n < d->componentCount; ++n) {
    const qel_JpegDecComponent& c = d->components[d->firstComponentId + n];
    const uint16_t* quant = d->quantTables[c.quantIndex & 3];
    for (int32_t j = 0; j < c.hSampling * c.vSampling && j < 4; ++j) {
      row.transforms[row.transformCount++] = {d->sampleBlocks[4 * n + j],
                                              d->coefficientBlocks[4 * n + j], quant};
    }
    row.factors[2 * n] = c.hSampling;
    row.factors[2 * n + 1] = c.vSampling;
  }
}

// Decodes and writes the MCUs from the current position up to the row's
// last column (or the first MCU after a failure of the data).
void readInsideRow(qel_JpegDec* d, qel_Image* image, int32_t offsetX, int32_t offsetY) {
  InsideRow row;
  prepareInsideRow(d, row);
  qel_JpegScanDec* scan = &d->scans[0];
  const int64_t w = d->scaledMcuWidth;
  const int64_t h = d->scaledMcuHeight;
  const int64_t y = h * d->mcuRow + offsetY;
  const int32_t top = qel::clampToInt32(y);
  const int32_t bottom = qel::clampToInt32(y + h);
  const int32_t limit = scan->coefficientLimit;
  const GroupedIdct grouped = groupedIdctFor(d);
  while (d->mcuColumn < d->mcuColumns - 1 && scan->failsToRead == 0) {
    const int64_t x = w * d->mcuColumn + offsetX;
    const RectInt32 rect{qel::clampToInt32(x), top, qel::clampToInt32(x + w), bottom};
    qel::jpegDecodeBaselineUnits(row.units, row.unitCount, &scan->failsToRead,
                                 scan->rowDcPredictors[0], scan->rowReader[0], d->zigzag, limit);
    countDataUnit(scan, 0, &scan->failsToRead);
    if (outputWanted(d, image, &rect)) {
      if (grouped != nullptr) {
        grouped(row.transforms, row.transformCount, d->idctConstants);
      } else {
        for (int32_t t = 0; t < row.transformCount; ++t) {
          const InsideRow::Transform& b = row.transforms[t];
          d->idct(b.samples, d->coefficientBlocks[12], b.coefficients, b.quant, 1,
                  d->idctConstants);
        }
      }
      RectInt32 cut = rect;
      const int32_t even = cut.right + (cut.right & 1);
      cut.right = even < image->alignedWidth ? even : image->alignedWidth;
      d->toImage(image, &d->sampleBlocks[0], &d->sampleBlocks[4], &d->sampleBlocks[8], &cut,
                 row.factors[0], row.factors[1], row.factors[2], row.factors[3], row.factors[4],
                 row.factors[5], d->shift, &d->rangeLimit[512]);
    }
    ++d->mcuColumn;
  }
}

}  // namespace

QEL_API QelResult qel_JpegDec_decodeMCU(qel_JpegDec* decoder, qel_Image* image,
                                        const RectInt32* mcuRect) {
  qel_JpegDec* d = decoder;
  decodeMcuCoefficients(d);
  if (outputWanted(d, image, mcuRect)) {
    transformMcu(d);
    writeSamples(d, image, *mcuRect);
  }
  advance(d);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_skipMCU(qel_JpegDec* decoder) {
  qel_JpegDec* d = decoder;
  for (int32_t s = 0; s < d->scanCount; ++s) {
    qel_JpegScanDec* scan = &d->scans[s];
    if (scan->coefficientLimit <= scan->header.Ss || scan->failsToRead != 0) continue;
    // In single-scan mode only the DC predictors need to follow.
    const int32_t limit = jpegMultiScan(d) ? scan->coefficientLimit : 0;
    decodeScanMcu(d, scan, d->mcuColumn, d->mcuRow, limit);
  }
  advance(d);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_nextMCULine(qel_JpegDec* decoder, int32_t resync) {
  qel_JpegDec* d = decoder;
  if (!jpegMultiScan(d)) return QEL_OK;
  // The history is that of the upper block row of this MCU row.
  for (int32_t m = 0; m < 3; ++m) {
    if (d->rowHistory[m] == nullptr) continue;
    const int32_t h = d->components[d->firstComponentId + m].hSampling;
    std::memset(d->rowHistory[m], 0, sizeof(uint64_t) * static_cast<size_t>(d->mcuColumns * h));
  }
  for (int32_t s = 0; s < d->scanCount; ++s) {
    qel_JpegScanDec* scan = &d->scans[s];
    if (!hasLowerRowState(d, scan) || scan->coefficientLimit <= scan->header.Ss) continue;
    if (scan->failsToRead != 0) continue;  // decodeMCU stops before this scan anyway
    if (resync == 0) {
      copyRowState(scan, 0, 1);  // row state 1 ended where this MCU row begins
    } else {
      copyRowState(scan, 1, 0);
    }
    const int32_t id = scan->header.componentIds[0];
    // A state restored at the start of an MCU row was taken before the row
    // change, so the block row to carry over is the lower one of the row
    // above, which is always whole.
    const bool rowAbove = resync != 0 && d->mcuColumn == 0 && d->mcuRow > 0;
    if (!rowAbove && loneBlockRows(d, 2, d->mcuRow) < 2) continue;  // no lower block row here
    carryLowerRow(d, scan, d->rowHistory[id - d->firstComponentId]);
  }
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_getMCURect(qel_JpegDec* decoder, RectInt32* mcuRect, RectInt32* clip,
                                         const qel_Image* image, int32_t offsetX, int32_t offsetY,
                                         int32_t column, int32_t row) {
  const qel_JpegDec* d = decoder;
  const bool outside = column < 0 || row < 0 || column >= d->mcuColumns || row >= d->mcuRows;
  const bool edge = column == d->mcuColumns - 1 || row == d->mcuRows - 1;
  const int64_t x = int64_t{d->scaledMcuWidth} * column + offsetX;
  const int64_t y = int64_t{d->scaledMcuHeight} * row + offsetY;
  *clip = RectInt32{0, 0, 0, 0};
  if (outside) {
    *mcuRect = RectInt32{0, 0, 0, 0};
  } else {
    int32_t w = d->scaledMcuWidth;
    int32_t h = d->scaledMcuHeight;
    if (column == d->mcuColumns - 1) w = ((d->scaledMcuWidth - 1) & (d->scaledWidth - 1)) + 1;
    if (row == d->mcuRows - 1) h = ((d->scaledMcuHeight - 1) & (d->scaledHeight - 1)) + 1;
    *mcuRect = RectInt32{qel::clampToInt32(x), qel::clampToInt32(y), qel::clampToInt32(x + w),
                         qel::clampToInt32(y + h)};
  }
  if (image != nullptr && (outside || edge)) {
    const auto cut = [](int64_t v, int32_t limit) {
      return static_cast<int32_t>(v < 0 ? 0 : v > limit ? limit : v);
    };
    *clip = RectInt32{cut(x, image->width), cut(y, image->height),
                      cut(x + d->scaledMcuWidth, image->width),
                      cut(y + d->scaledMcuHeight, image->height)};
  }
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_readMCUScanline(qel_JpegDec* decoder, qel_Image* image,
                                              int32_t offsetX, int32_t offsetY) {
  qel_JpegDec* d = decoder;
  if (!headerReady(d) || d->mcuRow < 0 || d->mcuRow >= d->mcuRows) return QEL_ERROR_STATE;
  const int32_t row = d->mcuRow;
  // Once the data of the first scan has failed, the rest of the picture is
  // the flat MCU: after one such MCU has been decoded in full (its blocks
  // cleared, its samples transformed), the others only write those samples,
  // without walking the scans, clearing or transforming again.
  bool flatCoefficients = false;  // the blocks hold the flat MCU's zeros
  bool flatSamples = false;       // and the sample blocks its samples
  UpperRow upper;
  if (upperRowAllowed(d)) {
    const int32_t h = d->components[d->firstComponentId].hSampling;
    const uint64_t bytes =
        uint64_t{kBlockBytes} * static_cast<uint64_t>(d->mcuColumns) * static_cast<uint64_t>(h);
    if (bytes <= UINT32_MAX) {
      upper.blocks = static_cast<int16_t*>(qel_Heap_malloc(d->heap, static_cast<uint32_t>(bytes)));
    }
  }
  if (upper.blocks == nullptr && insideRowAllowed(d, image))
    readInsideRow(d, image, offsetX, offsetY);
  while (d->mcuRow == row) {
    // With mode bit 1 the map records the state before each MCU, at column 0
    // before the row change.
    if ((d->mode & qel::kJpegModeRecordMap) != 0) qel_JpegMap_saveState(d->map);
    if (d->mcuColumn == 0) {
      if (upper.blocks != nullptr) {
        carryIntoUpperRow(d, upper);
      } else {
        qel_JpegDec_nextMCULine(d, 0);
      }
    }
    RectInt32 rect{}, clip{};
    qel_JpegDec_getMCURect(d, &rect, &clip, image, offsetX, offsetY, d->mcuColumn, d->mcuRow);
    if (image != nullptr && d->clearImage != nullptr && !isEmpty(clip)) d->clearImage(image, &clip);
    if (isEmpty(rect)) {
      advance(d);  // a cell inside the picture is never empty; this only guards the loop
      continue;
    }
    const bool flat = firstScanFailed(d);
    const bool wanted = outputWanted(d, image, &rect);
    if (!(flat && flatCoefficients)) {
      if (upper.active) {
        decodeMcuFromUpperRow(d, upper);
      } else {
        decodeMcuCoefficients(d);
      }
      flatCoefficients = flat;
      flatSamples = false;
    }
    if (wanted) {
      if (!flatSamples) transformMcu(d);
      flatSamples = flatCoefficients;
      writeSamples(d, image, rect);
    }
    advance(d);
    if (wanted && flatCoefficients && (d->mode & qel::kJpegModeRecordMap) == 0) {
      repeatFlatMcu(d, image, rect);
    }
    // Without an image the rest of a flat row changes nothing but the
    // position, unless the map records a state at every MCU.
    if (image == nullptr && flat && (d->mode & qel::kJpegModeRecordMap) == 0 && d->mcuColumn != 0) {
      d->mcuColumn = 0;
      ++d->mcuRow;
    }
  }
  if (upper.blocks != nullptr) qel_Heap_free(d->heap, upper.blocks);
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_read(qel_JpegDec* decoder, qel_Image* image, int32_t offsetX,
                                   int32_t offsetY) {
  if (!headerReady(decoder)) return QEL_ERROR_STATE;
  for (int32_t i = 0; i < decoder->mcuRows; ++i) {
    qel_JpegDec_readMCUScanline(decoder, image, offsetX, offsetY);
  }
  return QEL_OK;
}

QEL_API QelResult qel_JpegDec_readMCU(qel_JpegDec* decoder, qel_Image* image, int32_t offsetX,
                                      int32_t offsetY, int32_t column, int32_t row) {
  qel_JpegDec* d = decoder;
  if (!headerReady(d) || d->mode != (qel::kJpegModeOutput | qel::kJpegModeUseMap) ||
      d->map == nullptr) {
    return QEL_ERROR_STATE;
  }
  RectInt32 rect{}, clip{};
  qel_JpegDec_getMCURect(d, &rect, &clip, image, offsetX, offsetY, column, row);
  if (image != nullptr && d->clearImage != nullptr && !isEmpty(clip)) d->clearImage(image, &clip);
  if (isEmpty(rect)) return QEL_OK;
  // The map puts the decoder into the state of MCU (column, row).
  const QelResult rc = qel_JpegMap_loadState(d->map, column, row);
  if (rc != QEL_OK) return rc;
  if (d->mcuColumn == 0 && d->mcuRow != 0) qel_JpegDec_nextMCULine(d, 0);
  return qel_JpegDec_decodeMCU(d, image, &rect);
}

QEL_API QelResult qel_JpegDec_readMCUs(qel_JpegDec* decoder, qel_Image* image, int32_t offsetX,
                                       int32_t offsetY, const RectInt32* rectangle) {
  qel_JpegDec* d = decoder;
  if (!headerReady(d) || d->rotation < 0 || d->rotation > 3) return QEL_ERROR_STATE;
  const int64_t w = d->scaledMcuWidth;
  const int64_t h = d->scaledMcuHeight;
  if (w <= 0 || h <= 0) return QEL_ERROR_STATE;  // not begun
  const int64_t x0 = rectangle->left, y0 = rectangle->top;
  const int64_t x1 = rectangle->right, y1 = rectangle->bottom;
  const int64_t ox = offsetX, oy = offsetY;
  int64_t c0 = 0, r0 = 0, c1 = 0, r1 = 0;
  switch (d->rotation) {
    case 0:
      c0 = (x0 - ox) / w, r0 = (y0 - oy) / h, c1 = (x1 - ox) / w + 1, r1 = (y1 - oy) / h + 1;
      break;
    case 1:
      c0 = (y0 - oy) / w, r0 = (ox - x1) / h, c1 = (y1 - oy) / w + 1, r1 = (ox - x0) / h + 1;
      break;
    case 2:
      c0 = (ox - x1) / w, r0 = (oy - y1) / h, c1 = (ox - x0) / w + 1, r1 = (oy - y0) / h + 1;
      break;
    default:
      c0 = (oy - y1) / w, r0 = (x0 - ox) / h, c1 = (oy - y0) / w + 1, r1 = (x1 - ox) / h + 1;
      break;
  }
  c0 = c0 < 0 ? 0 : c0;
  r0 = r0 < 0 ? 0 : r0;
  c1 = c1 > d->mcuColumns ? d->mcuColumns : c1;
  r1 = r1 > d->mcuRows ? d->mcuRows : r1;
  qel_JpegDec_clearFailsToRead(d);
  for (int64_t r = r0; r < r1; ++r) {
    for (int64_t c = c0; c < c1; ++c) {
      qel_JpegDec_readMCU(d, image, offsetX, offsetY, static_cast<int32_t>(c),
                          static_cast<int32_t>(r));
    }
  }
  return QEL_OK;
}
