// Entropy decoding of one block of one scan into quantised coefficients:
// three members with one signature, one per kind of scan.
//
//   Baseline          scans of a picture decoded in single-scan mode
//   ProgressiveFirst  first passes over a band of a progressive picture, and
//                     the later scans of sequential pictures in multi-scan mode
//   ProgressiveRefine refinement passes (Ah = Al + 1)
//
// Arguments: the block (64 coefficients, transposed storage), the scan's fail
// flag (set to 1 when the data fails: no code matches, a DC category above 11,
// the data ends, a table the scan needs is missing; never cleared here), the
// component's DC predictor, the end-of-band run, the bit reader, the scan
// header (its Ss, Se and Al are read), the DC and AC tables, the zigzag table
// (80 entries, see JpegZigzag.h) and coefficientLimit, the number of leading
// zigzag coefficients to keep (64, 25, 5 or 1; 0 in single-scan mode decodes
// only the DC).  Coefficients are stored only below the limit and inside the
// scan's band; the magnitude bits of the others are consumed and dropped.
// Every member returns 0.
#pragma once

#include <cstdint>
#include <utility>

#include "jpeg/JpegBitIStream.h"
#include "jpeg/JpegHuffmanDec.h"
#include "jpeg/JpegScanHeader.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef QelResult (*qel_JpegDecHuffmanFunc)(
    int16_t* coefficients, uint32_t* fail, int32_t* dcPredictor, int32_t* eobRun,
    qel_JpegBitIStream* reader, const qel_JpegScanHeader* scan, const qel_JpegHuffmanDec* dcTable,
    const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag, int32_t coefficientLimit);

}  // extern "C"

// Leaves the end-of-band run and the scan header alone.
QEL_API QelResult qel_JpegDecHuffmanFuncBaseline_decodeHuffman(
    int16_t* coefficients, uint32_t* fail, int32_t* dcPredictor, int32_t* eobRun,
    qel_JpegBitIStream* reader, const qel_JpegScanHeader* scan, const qel_JpegHuffmanDec* dcTable,
    const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag, int32_t coefficientLimit);

QEL_API QelResult qel_JpegDecHuffmanFuncProgressiveFirst_decodeHuffman(
    int16_t* coefficients, uint32_t* fail, int32_t* dcPredictor, int32_t* eobRun,
    qel_JpegBitIStream* reader, const qel_JpegScanHeader* scan, const qel_JpegHuffmanDec* dcTable,
    const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag, int32_t coefficientLimit);

// Leaves the DC predictor, the DC table and coefficientLimit alone.
QEL_API QelResult qel_JpegDecHuffmanFuncProgressiveRefine_decodeHuffman(
    int16_t* coefficients, uint32_t* fail, int32_t* dcPredictor, int32_t* eobRun,
    qel_JpegBitIStream* reader, const qel_JpegScanHeader* scan, const qel_JpegHuffmanDec* dcTable,
    const qel_JpegHuffmanDec* acTable, const uint8_t* zigzag, int32_t coefficientLimit);

namespace qel {

// count baseline blocks in a row of the data, as count calls of the
// baseline member give them (the same coefficients, predictor, fail flag
// and reader), with the reader's state held in locals from the first block
// to the last.
void jpegDecodeBaselineBlocks(int16_t* const* blocks, int32_t count, uint32_t* fail,
                              int32_t* dcPredictor, qel_JpegBitIStream* reader,
                              const qel_JpegHuffmanDec* dcTable, const qel_JpegHuffmanDec* acTable,
                              const uint8_t* zigzag, int32_t coefficientLimit);

// One block of an interleaved baseline MCU: where its coefficients go, its
// component's tables, and which of the predictors (0..2) is its
// component's.
struct JpegBaselineUnit {
  int16_t* block;
  const qel_JpegHuffmanDec* dcTable;
  const qel_JpegHuffmanDec* acTable;
  int32_t component;
};

// The count blocks of an interleaved MCU in the order of the data, as
// jpegDecodeBaselineBlocks gives each component's blocks in turn (a block
// whose tables are missing is left alone and fails), with the reader's
// state held in locals from the first block to the last: one call and one
// loop of the same length per MCU instead of a call and a loop per
// component.  predictors: the scan's three DC predictors.
void jpegDecodeBaselineUnits(const JpegBaselineUnit* units, int32_t count, uint32_t* fail,
                             int32_t* predictors, qel_JpegBitIStream* reader, const uint8_t* zigzag,
                             int32_t coefficientLimit);

// count baseline blocks in a row of the data decoded for their DC terms
// alone, as the baseline member decodes them with a limit of 1 (the same
// bits consumed, the same predictor and fail flag, coefficient 0 of each
// block written and nothing else), but with the AC symbols stepped over
// several at a time through skip, the AC table's skip lookup
// (jpegHuffmanBuildSkip).  The tables must not be NULL.
void jpegDecodeBaselineDcOnly(int16_t* const* blocks, int32_t count, uint32_t* fail,
                              int32_t* dcPredictor, qel_JpegBitIStream* reader,
                              const qel_JpegHuffmanDec* dcTable, const qel_JpegHuffmanDec* acTable,
                              const uint16_t* skip);

// Eight coefficients as one value, for whole-vector clears.
typedef int16_t JpegCoefficientLanes __attribute__((vector_size(16), aligned(2), may_alias));

// Clears the first 8 n coefficients with whole-vector stores, one by one: a
// clear of variable or large size becomes a library call or a string
// instruction whose start-up cost is near that of decoding a small block.
template <int n>
inline void jpegClearCoefficients(int16_t* coefficients) {
  // Written out as n statements: a loop would be turned back into a clear
  // of the whole size.
  [coefficients]<int... i>(std::integer_sequence<int, i...>) {
    ((*reinterpret_cast<JpegCoefficientLanes*>(coefficients + 8 * i) = JpegCoefficientLanes{}),
     ...);
  }
  (std::make_integer_sequence<int, n>{});
}

}  // namespace qel
