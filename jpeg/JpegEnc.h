// The codec's baseline sequential JPEG encoder.  One picture is one scan
// (interleaved Y, Cb, Cr, or a single grey component) coded with the
// typical Huffman tables of ITU-T T.81 Annex K, with quantisation tables
// scaled from two base tables by a quality 1..256 (128 keeps the base
// tables, 256 is best), and without restart intervals.
//
// Calling order: construct, init, then per picture begin, one head (header,
// or headerWithThumb for an Exif thumbnail), one writeMCU per MCU in raster
// order, end; destruct at the end.  The head can put an Exif APP1 segment
// after SOI (exifIfds), and headerWithThumb opens an APP1 segment whose
// thumbnail JPEG the following MCUs and end complete.
//
// Per MCU the encoder calls three exchangeable operations: the pixel reader
// of the picture's format, the forward DCT with reciprocal quantisation and
// the block coder.
//
// The encoder keeps a sticky write error per picture: a head, MCU or end
// whose bytes the output did not take answers 0x80000008, and so does every
// later MCU and the end of that picture.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "jpeg/Exif.h"
#include "jpeg/JpegBitOStream.h"
#include "jpeg/JpegDct.h"
#include "jpeg/JpegEncReader.h"
#include "jpeg/JpegHuffmanEnc.h"
#include "jpeg/OStream.h"
#include "runtime/Environment.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

extern "C" {

// The random-access map a head and the MCUs can record positions into.
typedef struct qel_JpegMap qel_JpegMap;

typedef struct qel_JpegEncComponent {
  int32_t h;   // horizontal sampling factor
  int32_t v;   // vertical sampling factor
  int32_t tq;  // quantisation table index
} qel_JpegEncComponent;

typedef struct qel_JpegEnc {
  qel_Exif* exifIfds[5];  // the Exif list; with exifIfds[0] set a full head writes APP1
  int32_t tiffByteOrder;  // 1 little-endian Exif data, otherwise big-endian
  int32_t format;         // ImageFormat of the images given to writeMCU
  int32_t width, height;
  int32_t mcuWidth, mcuHeight;  // 8 or 16; always 8 x 8 with one component
  int32_t componentCount;       // 1 grey, 3 YCbCr
  int32_t quality;
  qel_OStream* output;  // between a head and end, else NULL
  uint32_t startPosition;
  uint32_t endPosition;
  qel_JpegMap* map;
  int32_t headerMode;  // 0: the next head is a full one (SOI, APP1); 1: tables only
  int32_t mcuColumns, mcuRows;
  qel_JpegEncComponent components[4];  // by component id 1..3 (0 unused)
  int32_t scanComponentIds[3];
  int32_t dcTableIndex[3];
  int32_t acTableIndex[3];
  qel_JpegHuffmanEnc huffman[4];  // luminance DC, chrominance DC, luminance AC, chrominance AC
  uint8_t scanOrder[80];          // zigzag position -> coefficient index, then 16 x 63
  int32_t quantTables[2][64];     // the values DQT carries, coefficient index order
  int16_t* reciprocalTables[2];   // 64 reciprocals each, one 16-byte aligned block
  qel_JpegBitOStream bitWriter;
  int16_t dcPredictors[3];
  int32_t mcuColumn, mcuRow;  // the next MCU
  uint8_t* dctConstants;
  int16_t* coefficients;
  int16_t* dctScratch;
  uint8_t* lumaBlocks[4];  // 2 x 2 grid, one 16-byte aligned block of four
  uint8_t* cbBlock;
  uint8_t* crBlock;
  qel_JpegEncReaderFunc fromImage;
  qel_JpegEncFdctFunc forwardDCT;
  qel_JpegEncHuffmanFunc huffmanEnc;
  qel_Environment* environment;
  int32_t writeFailed;  // 1 once the output took fewer bytes than offered
} qel_JpegEnc;

}  // extern "C"

QEL_API QelResult qel_construct_JpegEnc(qel_JpegEnc* enc, qel_Environment* env);
QEL_API QelResult qel_destruct_JpegEnc(qel_JpegEnc* enc);
// Allocates the work blocks still missing (kept by a second init) and renews
// the Huffman tables' storage.
QEL_API QelResult qel_JpegEnc_init(qel_JpegEnc* enc);
// Configures one picture.  0x80000010 for a format without a pixel reader;
// 0x80000001 for a size outside 1..65535, an MCU side other than 8 or 16 or
// a component count other than 1 or 3.  After a failed begin no MCU can be
// written.
QEL_API QelResult qel_JpegEnc_begin(qel_JpegEnc* enc, ImageFormat format, int32_t width,
                                    int32_t height, int32_t mcuWidth, int32_t mcuHeight,
                                    int32_t componentCount, int32_t quality);
// The head from SOI (or the tables only, by headerMode) up to SOS; opens the
// bit writer.
QEL_API QelResult qel_JpegEnc_header(qel_JpegEnc* enc, qel_OStream* output, qel_JpegMap* map);
// The same head with 0xEED8 in place of SOI.
QEL_API QelResult qel_JpegEnc_headerCache(qel_JpegEnc* enc, qel_OStream* output, qel_JpegMap* map);
QEL_API QelResult qel_JpegEnc_writeHeader(qel_JpegEnc* enc, qel_OStream* output, qel_JpegMap* map,
                                          uint16_t soiValue);
// SOI, the APP1 segment and, inside it, the head of the thumbnail JPEG that
// the picture now begun is.
QEL_API QelResult qel_JpegEnc_headerWithThumb(qel_JpegEnc* enc, qel_OStream* output,
                                              qel_JpegMap* map);
// Encodes the next MCU from image, whose pixel (x, y) is the MCU's top-left.
QEL_API QelResult qel_JpegEnc_writeMCU(qel_JpegEnc* enc, const qel_Image* image, int32_t x,
                                       int32_t y);
// Writes the last entropy bits and EOI and forgets the output.
QEL_API QelResult qel_JpegEnc_end(qel_JpegEnc* enc);
// Bytes written since the head began (bits still in the accumulator not
// counted).
QEL_API uint32_t qel_JpegEnc_getWriteSize(const qel_JpegEnc* enc);

namespace qel {

// The least divisor at a coefficient index whose reciprocal fits a signed
// 16-bit lane: floor(8192 / AAN scale) + 1.  A scaled table entry below it
// is raised to it, both for quantising and in the DQT segment.
int32_t jpegEncMinimumDivisor(int32_t index);

}  // namespace qel
