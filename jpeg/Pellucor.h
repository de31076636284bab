// The codec's public API: one object over a caller's work buffer that runs
// one operation at a time through a state machine.  A caller asks for a
// buffer size, initialises the object over a buffer of that size, selects a
// function, names the pixel format, input and output, starts, calls process
// until it stops answering 1, stops, and either starts the next operation
// or finalises.  All memory comes from the caller's buffer; files are
// reached only through the host callbacks given at initialisation.
//
// Functions (PellucorFunction): 1 decode, 2 encode, 4 decode with an input
// map, 8 encode with an output map, 16 re-encode, 32 re-encode with maps,
// 64 encode with Exif (maker note and thumbnail optional).
//
// States (PellucorState): 0 none, 1 idle, 2 function set, 3/4/5 decode
// started/running/done, 6/7/8 encode started/running/done, 9/10/11
// re-encode started/running/done.  A refused call answers 0x80000002 and
// changes nothing.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/ImageData.h"
#include "image/RectInt32.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/ImageSizeReducer.h"
#include "include/quelta_pellucor.h"
#include "jpeg/Exif.h"
#include "jpeg/IStreamFile.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "jpeg/JpegDrawer.h"
#include "jpeg/JpegEnc.h"
#include "jpeg/JpegMap.h"
#include "jpeg/OStreamFile.h"
#include "jpeg/OStreamMemory.h"
#include "runtime/Environment.h"
#include "runtime/Export.h"
#include "runtime/IFCallback.h"
#include "runtime/ResultCode.h"

extern "C" {

// The functions (PELLUCOR_FUNCTION_*), the decode and encode parameters, the
// handle and the public calls are declared in the public header.

enum : int32_t {
  PELLUCOR_STATE_NONE = 0,
  PELLUCOR_STATE_IDLE = 1,
  PELLUCOR_STATE_FUNCTION_SET = 2,
  PELLUCOR_STATE_DECODE_STARTED = 3,
  PELLUCOR_STATE_DECODE_RUNNING = 4,
  PELLUCOR_STATE_DECODE_DONE = 5,
  PELLUCOR_STATE_ENCODE_STARTED = 6,
  PELLUCOR_STATE_ENCODE_RUNNING = 7,
  PELLUCOR_STATE_ENCODE_DONE = 8,
  PELLUCOR_STATE_REENCODE_STARTED = 9,
  PELLUCOR_STATE_REENCODE_RUNNING = 10,
  PELLUCOR_STATE_REENCODE_DONE = 11,
};

enum : int32_t {
  PELLUCOR_IO_NONE = 0,
  PELLUCOR_IO_FILE = 1,
  PELLUCOR_IO_MEMORY = 2,
  PELLUCOR_IO_IMAGE = 3,
};

// A file name slot holds a name of at most 511 characters and its NUL.
#define PELLUCOR_NAME_SLOT 512

typedef struct PellucorMemoryBlock {
  uint8_t* data;
  int32_t size;
} PellucorMemoryBlock;

// Re-encoding's geometry, fixed at its first step.
typedef struct PellucorReencodeArea {
  RectInt32 source;       // the part of the picture re-encoded
  int32_t ratioX;         // F32, source to output
  int32_t ratioY;
  int32_t placeX;         // output position of the picture's origin, pixels
  int32_t placeY;
  int32_t halfWidth;      // half the output size
  int32_t halfHeight;
  int32_t halfScaledWidth;   // half the scaled source rectangle
  int32_t halfScaledHeight;
} PellucorReencodeArea;

typedef struct PellucorContext {
  int32_t state;
  qel_JpegDec decoder;
  qel_JpegEnc encoder;
  qel_JpegMap inputMap;
  qel_JpegMap outputMap;
  qel_Exif exif[5];       // 0th, Exif, Interoperability, GPS and 1st IFD
  int32_t tiffByteOrder;  // 0 big-endian (MM), 1 little-endian (II)
  uint8_t makerNoteRequested;
  uint8_t thumbnailState;  // 0 none, 1 requested, 2 written, 3 main image under way
  int32_t thumbnailWidth;  // 0 x 0: the 160 x 120 letterboxed thumbnail
  int32_t thumbnailHeight;
  int32_t thumbnailBytes;  // SOI, APP1 and thumbnail written before the main image
  qel_ImageSizeReducer thumbnailReducer;
  qel_ImageSizeExpander thumbnailExpander;
  qel_Image thumbnailImage;
  int32_t thumbnailQuality;
  qel_JpegDrawer drawer;
  qel_IStreamFile inputFile;
  qel_OStreamFile outputFile;
  qel_IStreamMemory inputMemory;
  qel_OStreamMemory outputMemory;
  qel_IStream* input;   // the open input stream, NULL when none
  qel_OStream* output;  // the open output stream, NULL when none
  qel_IStreamFile inputMapFile;
  qel_OStreamFile outputMapFile;
  qel_IStreamMemory inputMapMemory;
  qel_OStreamMemory outputMapMemory;
  qel_IStream* inputMapStream;   // the open input-map stream, NULL when none
  qel_OStream* outputMapStream;  // the open output-map stream, NULL when none
  int32_t function;
  int32_t format;
  PellucorDecodeParam decodeParam;
  PellucorEncodeParam encodeParam;
  char inputName[PELLUCOR_NAME_SLOT];
  char outputName[PELLUCOR_NAME_SLOT];
  char inputMapName[PELLUCOR_NAME_SLOT];
  char outputMapName[PELLUCOR_NAME_SLOT];
  PellucorMemoryBlock inputData;
  PellucorMemoryBlock outputData;  // size is the capacity
  PellucorMemoryBlock inputMapData;
  PellucorMemoryBlock outputMapData;
  qel_Image inputImage;
  qel_Image outputImage;
  int32_t inputKind;
  int32_t outputKind;
  int32_t inputMapKind;
  int32_t outputMapKind;
  RectInt32 targetRect;  // all 0: the whole picture
  PellucorReencodeArea reencode;
  int32_t mcuColumns;    // MCU walk of the image being encoded
  int32_t mcuRows;
  int32_t mcuColumn;
  int32_t mcuRow;
  int32_t mcusPerSlice;
  int32_t mcuTotal;
  // Entry q (1..256) the predicted output size at quality q; entry 0 is kept
  // so that the table's search and fill may touch the word before quality 1.
  int32_t sizeTable[257];
  int32_t retryScale;     // 252, lowered by 13 per target-size retry
  int32_t reencodeWidth;  // 0: the input's size
  int32_t reencodeHeight;
  qel_Image reencodeStrip;         // Wo x 16 strip in format 29
  int32_t reencodeBookkeeping[8];  // strip loop state
  int32_t divisionNum;          // 0..32767
  int32_t progress;             // F32, 32768 when done
  int32_t progressStep;         // F32
  qel_Environment environment;  // the heap over the rest of the buffer, host callbacks
} PellucorContext;

}  // extern "C"

// Fills the size table from the sizes predicted at qualities 40, 170, 220
// and 252 and answers the quality 1..256 for the target size.
QEL_API int32_t quelta_Pellucor_estimateQualityForSize(PellucorContext* context,
                                                       const int32_t trialSizes[4]);
// The share (F32, 32768 = all) of the picture's MCUs that a drawing with
// these F32 ratios and Q15 offsets into drawRect of an outWidth x outHeight
// output (exchanged for 90 and 270 degrees) decodes, at the reduction the
// drawer picks for the ratios.  0x80000001 for a NULL pointer, 0x80000002 for
// a decoder without a header; nothing is written then.
QEL_API QelResult calcDecodeAreaRatio(int32_t outWidth, int32_t outHeight,
                                      const qel_JpegDec* decoder, int32_t ratioX, int32_t ratioY,
                                      int64_t offsetX, int64_t offsetY, int32_t rotationDegrees,
                                      const RectInt32* drawRect, int32_t* ratio);

QEL_API QelResult quelta_Pellucor_openInput(PellucorContext* context);
QEL_API QelResult quelta_Pellucor_openOutput(PellucorContext* context);
QEL_API QelResult quelta_Pellucor_closeInput(PellucorContext* context);
QEL_API QelResult quelta_Pellucor_closeOutput(PellucorContext* context);
QEL_API QelResult quelta_Pellucor_beginThumbnail(PellucorContext* context);
// One re-encode step (functions 16 and 32, states 9 and 10): one strip of
// the output drawn and encoded; 1 while strips remain, else the codes met.
QEL_API QelResult quelta_Pellucor_processReencode(PellucorContext* context, int32_t* progress);

namespace qel {
inline constexpr const char* kPellucorVersion = "Quelta Pellucor Ver2.0.0 2011/07/04";
// Resets the Exif IFDs and the thumbnail request (initialise and stop).
QelResult pellucorResetExif(PellucorContext* c);
// Reopens the output for a pass that starts the file again.
void pellucorReopenOutput(PellucorContext* c);
// The decoder's pools: Huffman tables and scan records.
inline constexpr int32_t kPellucorHuffmanTables = 16;
inline constexpr int32_t kPellucorScans = 16;
// Size prediction samples: at most this many MCUs per image.
inline constexpr int32_t kPellucorMaxSamples = 128;
// The MCUs a size prediction encodes for a picture of mcus MCUs.
int32_t pellucorSampleCount(int32_t mcus);
// Their MCU positions (column, row) in encoding order; answers their count.
int32_t pellucorSampleMcus(int32_t cols, int32_t rows, int32_t* xs, int32_t* ys);
// Start of a re-encode: both streams, the output size and the strip image;
// state 9 on success, otherwise state 2 with nothing left open.
QelResult pellucorStartReencode(PellucorContext* c);
// Releases the re-encode strip image (stop).
void pellucorReleaseReencode(PellucorContext* c);
}  // namespace qel
