// One scan of a picture as the decoder runs it: the scan header, the Huffman
// tables and block pointers of its components, its block decoder, and the
// entropy state of its two row states, each a bit reader with DC predictors,
// an end-of-band run and a restart countdown.
//
// Every MCU runs every scan in file order, each reading from its own bit
// readers.  A scan that carries all components of the picture, or several
// of them, moves through the data MCU by MCU and needs one row state.  A
// scan that carries one component alone holds that component's blocks row
// by row over the whole picture width; when the component has two block
// rows per MCU, row state 0 reads the upper and row state 1 the lower block
// row of the current MCU row.
#pragma once

#include <cstdint>

#include "jpeg/JpegBitIStream.h"
#include "jpeg/JpegDecHuffmanFunc.h"
#include "jpeg/JpegHuffmanDec.h"
#include "jpeg/JpegScanHeader.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

struct qel_JpegDec;

typedef struct qel_JpegScanDec {
  qel_JpegScanHeader header;
  struct qel_JpegDec* decoder;
  uint32_t failsToRead;  // set by the block decoders when the data failed
  // The row state used for each block row of the MCU.
  qel_JpegBitIStream* rowReader[4];
  int32_t* rowDcPredictors[4];  // three predictors, one per scan component
  int32_t* rowEobRun[4];
  int32_t* rowRestartCountdown[4];
  const qel_JpegHuffmanDec* dcTable[3];
  const qel_JpegHuffmanDec* acTable[3];
  int16_t* coefficientBlockOf[12];  // block j of scan component i at 4 i + j
  uint8_t* sampleBlockOf[12];
  int32_t coefficientLimit;  // leading zigzag coefficients kept
  int32_t restartInterval;   // data units (MCUs, or blocks of a lone component)
  int32_t restartCountdown[2];
  qel_JpegDecHuffmanFunc decodeBlock;
  int32_t dcPredictors[2][3];
  qel_JpegBitIStream readers[2];
  int32_t eobRun[2];
} qel_JpegScanDec;

}  // extern "C"

// Constructs both readers (their buffers come from the heap), then resets
// the record as init without a header does.  0x80000004 when a reader's
// buffer cannot be had.
QEL_API QelResult qel_construct_JpegScanDec(qel_JpegScanDec* scan, qel_Heap* heap);
QEL_API QelResult qel_destruct_JpegScanDec(qel_JpegScanDec* scan);
// Resets the record (closing both readers) and, given a header and a
// decoder, sets the scan up at the decoder's current stream position.
// 0x80000008 for a component outside the frame or a missing Huffman table,
// 0x80000010 for a frame type other than SOF0/SOF2 or a lone component with
// more than two block rows per MCU in a picture of several scans.
QEL_API QelResult qel_JpegScanDec_init(qel_JpegScanDec* scan, const qel_JpegScanHeader* header,
                                       struct qel_JpegDec* decoder);
