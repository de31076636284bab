// The JPEG decoder: baseline and progressive Huffman-coded pictures of one or
// three 8-bit components, decoded MCU by MCU at full size or reduced to 1/2,
// 1/4 or 1/8, into any output format of the writers.  The whole picture's
// coefficients are never held: every MCU runs every scan of the picture in
// file order over its blocks, each scan reading from its own bit readers
// that stand at the right place in that scan's entropy data.
//
// Life of a decoder: construct, init (pools and blocks), header, optional
// setMode with a map, moveToScanHead (scans registered, readers at their
// data), begin (output format, reduction, writer slots), MCU reading, end;
// then header again for the next picture, or destruct.
//
// Entropy data that fails (no matching code, data ending early) never stops
// a decode: the scan is marked, and the picture comes out with what could be
// decoded.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "jpeg/IStream.h"
#include "jpeg/JpegDct.h"
#include "jpeg/JpegDecImageFunc.h"
#include "jpeg/JpegHuffmanDec.h"
#include "jpeg/JpegScanDec.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

struct qel_JpegMap;  // the random-access map of the picture's entropy data
struct qel_Exif;     // one Exif IFD

// Sampling factors and quantisation table of one frame component.
typedef struct qel_JpegDecComponent {
  int32_t hSampling;
  int32_t vSampling;
  int32_t quantIndex;
} qel_JpegDecComponent;

typedef struct qel_JpegDec {
  // Bit 0: write decoded MCUs into the output; bit 1: record map states
  // while reading MCU rows; bit 2: take scan positions from the map and
  // decode MCUs at random.
  int32_t mode;
  struct qel_JpegMap* map;
  int32_t mapSpacing;   // MCUs between recorded map states
  qel_IStream* stream;  // NULL until a header is read
  int32_t headerRead;
  struct qel_Exif** exifIfds;  // five IFD slots for the APP1 reader; NULL unless set
  int32_t thumbnailInfo[3];
  int32_t frameType;  // 0xFFC0 single-scan mode, 0xFFC2 multi-scan mode
  int32_t width;
  int32_t height;
  int32_t mcuWidth;
  int32_t mcuHeight;
  int32_t mcuColumns;
  int32_t mcuRows;
  int32_t componentCount;
  qel_JpegDecComponent components[4];  // indexed by component id
  int32_t firstComponentId;            // ids first, first + 1, first + 2 are Y, Cb, Cr
  int32_t restartInterval;
  uint16_t* quantTables[4];  // AAN-prescaled, coefficient storage order
  qel_JpegHuffmanDec* dcTables[4];
  qel_JpegHuffmanDec* acTables[4];
  int32_t huffmanCapacity;
  int32_t huffmanUsed;
  qel_JpegHuffmanDec* huffmanPool;
  int32_t scanCapacity;
  int32_t scanCount;
  qel_JpegScanDec* scans;
  int32_t outputFormat;  // 255 none
  int32_t shift;         // reduction: 0 full size, 1 half, 2 quarter, 3 eighth
  int32_t rotation;      // 0..3, read by readMCUs
  int32_t scaledWidth;
  int32_t scaledHeight;
  int32_t scaledMcuWidth;
  int32_t scaledMcuHeight;
  qel_JpegDecIdctFunc idct;
  qel_JpegDecClearImageFunc clearImage;
  qel_JpegDecToImageFunc toImage;
  int32_t mcuColumn;  // the next MCU to decode
  int32_t mcuRow;
  uint8_t* idctConstants;
  int16_t* coefficientBlocks[13];  // 4 Y, 4 Cb, 4 Cr, and the IDCT's second block
  uint8_t* sampleBlocks[12];       // 4 Y, 4 Cb, 4 Cr
  uint8_t zigzag[80];
  uint8_t rangeLimit[1024];  // entry i = i - 512 clamped to 0..255
  qel_Heap* heap;
  // Non-zero history of the upper block row of each component that a scan
  // carries alone with two block rows per MCU, kept while a successive-
  // approximation refinement of such a scan is decoded: one 64-bit mask per
  // block of the row.  Allocated by begin when needed; NULL otherwise.
  uint64_t* rowHistory[3];
  // For a decode that keeps only the DC terms of a single-scan picture (at
  // 1/8): the skip lookups of the AC tables of scan 0's components, built by
  // begin when the heap has room for them (NULL otherwise), and the tables
  // they were built from (NULL once a header is read again).
  uint16_t* dcOnlySkip;
  const qel_JpegHuffmanDec* dcOnlySkipTables[3];
} qel_JpegDec;

}  // extern "C"

// ---- Record, pools and set-up ---------------------------------------------

QEL_API QelResult qel_construct_JpegDec(qel_JpegDec* decoder, qel_Heap* heap);
// Releases and reallocates the pools (huffmanCount tables, scanCount scan
// records) and the blocks; 0x80000004 at the first allocation that fails,
// with what was allocated so far kept.
QEL_API QelResult qel_JpegDec_init(qel_JpegDec* decoder, int32_t huffmanCount, int32_t scanCount);
QEL_API QelResult qel_destruct_JpegDec(qel_JpegDec* decoder);
// Mode bits 1 or 2 without a map give 0x80000001.
QEL_API QelResult qel_JpegDec_setMode(qel_JpegDec* decoder, int32_t mode, struct qel_JpegMap* map,
                                      int32_t spacing);
// Registers every scan of the picture after the header, up to EOI or the end
// of the data.
QEL_API QelResult qel_JpegDec_moveToScanHead(qel_JpegDec* decoder);
// Prepares decoding into format at reduction shift (0..3): scaled sizes,
// inverse DCT, writer slots, coefficient limits.  0x80000010 for a shift
// above 3 or a format without writers; format 255 decodes without writing.
QEL_API QelResult qel_JpegDec_begin(qel_JpegDec* decoder, int32_t format, int32_t shift,
                                    int32_t rotation);
QEL_API QelResult qel_JpegDec_end(qel_JpegDec* decoder);
QEL_API QelResult qel_JpegDec_clearFailsToRead(qel_JpegDec* decoder);

// ---- Header and marker segments -------------------------------------------

// Reads a JPEG head from stream up to and including the frame header.
// 0x80000008 for a syntax error or data that ends early, 0x80000010 for a
// sample precision other than 8.
QEL_API QelResult qel_JpegDec_header(qel_JpegDec* decoder, qel_IStream* stream);
// The same for a cached head, whose start-of-image marker may begin with
// 0xEE as well as 0xFF.
QEL_API QelResult qel_JpegDec_headerCache(qel_JpegDec* decoder, qel_IStream* stream);
// Reads marker segments until SOF0/1/2, SOS or EOI and leaves that marker
// (0xFF00 | code) in *marker.
QEL_API QelResult qel_JpegDec_readMarkers(qel_JpegDec* decoder, int32_t* marker);

// ---- MCU decoding and reading ---------------------------------------------

QEL_API QelResult qel_JpegDec_decodeMCU(qel_JpegDec* decoder, qel_Image* image,
                                        const RectInt32* mcuRect);
QEL_API QelResult qel_JpegDec_skipMCU(qel_JpegDec* decoder);
QEL_API QelResult qel_JpegDec_nextMCULine(qel_JpegDec* decoder, int32_t resync);
QEL_API QelResult qel_JpegDec_getMCURect(qel_JpegDec* decoder, RectInt32* mcuRect, RectInt32* clip,
                                         const qel_Image* image, int32_t offsetX, int32_t offsetY,
                                         int32_t column, int32_t row);
QEL_API QelResult qel_JpegDec_readMCUScanline(qel_JpegDec* decoder, qel_Image* image,
                                              int32_t offsetX, int32_t offsetY);
QEL_API QelResult qel_JpegDec_read(qel_JpegDec* decoder, qel_Image* image, int32_t offsetX,
                                   int32_t offsetY);
QEL_API QelResult qel_JpegDec_readMCU(qel_JpegDec* decoder, qel_Image* image, int32_t offsetX,
                                      int32_t offsetY, int32_t column, int32_t row);
QEL_API QelResult qel_JpegDec_readMCUs(qel_JpegDec* decoder, qel_Image* image, int32_t offsetX,
                                       int32_t offsetY, const RectInt32* rectangle);

namespace qel {

inline constexpr int32_t kJpegFrameSof0 = 0xFFC0;
inline constexpr int32_t kJpegFrameSof2 = 0xFFC2;
inline constexpr int32_t kJpegModeOutput = 1;
inline constexpr int32_t kJpegModeRecordMap = 2;
inline constexpr int32_t kJpegModeUseMap = 4;

inline bool jpegMultiScan(const qel_JpegDec* d) {
  return d->frameType == kJpegFrameSof2;
}

// Leading zigzag coefficients an inverse DCT at reduction shift reads.
inline constexpr int32_t kJpegCoefficientLimits[4] = {64, 25, 5, 1};

// Block columns of a lone component with h blocks per MCU row in the given
// MCU column: the picture's blocks only, so fewer in the column that holds
// the right edge.
inline int32_t jpegLoneBlockColumns(const qel_JpegDec* d, int32_t h, int32_t column) {
  if (column != d->mcuColumns - 1) return h;
  return ((d->mcuWidth - 1) & (d->width - 1)) / (d->mcuWidth / h) + 1;
}

// Bytes begin takes from the heap for the skip lookups of a DC-only decode.
inline constexpr uint32_t kJpegDcOnlySkipBytes = 3 * kJpegHuffmanSkipEntries * sizeof(uint16_t);

// The skip lookup for component i of scan when the decode keeps only the DC
// terms and begin built one for that component's AC table; NULL otherwise.
inline const uint16_t* jpegDcOnlySkipOf(const qel_JpegDec* d, const qel_JpegScanDec* scan,
                                        int32_t i) {
  if (d->dcOnlySkip == nullptr || scan != &d->scans[0] || i >= 3 ||
      d->dcOnlySkipTables[i] == nullptr || d->dcOnlySkipTables[i] != scan->acTable[i] ||
      scan->dcTable[i] == nullptr) {
    return nullptr;
  }
  return d->dcOnlySkip + kJpegHuffmanSkipEntries * static_cast<uint32_t>(i);
}

// Registers one scan from the start-of-scan segment at the stream position.
QelResult jpegDecReadScanHeader(qel_JpegDec* decoder);

}  // namespace qel
