// The drawer: draws a JPEG picture into an image of any size and orientation
// without holding the whole decoded picture.  The decoder produces MCU rows,
// reduced to 1/1, 1/2, 1/4 or 1/8 by the wanted ratio, into a strip of at
// most 40 lines; the codec's area-averaging reducer or nearest/bilinear
// expander scales the strip into the output as soon as enough source lines
// are present.  The last 8 lines of a strip stay as the top of the next one
// so the scalers always see the lines just above.
//
// Life of a drawer: construct, init (format, widest picture, align mode),
// setExpAlgo, setOutputSize, begin (one drawing), run until progress is
// 32768, end; begin again for another drawing, destruct at last.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/ImageSizeReducer.h"
#include "jpeg/JpegDec.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

// Moves the last 8 of lines strip lines to the top of the strip.
typedef QelResult (*qel_JpegDrawerShiftFunc)(qel_Image* strip, int32_t columns, int32_t lines,
                                             int32_t parameter);

typedef struct qel_JpegDrawer {
  int32_t clipWidth;  // from setOutputSize; the scalers' informational arguments
  int32_t clipHeight;
  int32_t clipX;
  int32_t clipY;
  qel_JpegDec* decoder;
  int32_t rX;  // F32 ratios at the decoder's reduced scale, and 2^30 / ratio
  int32_t invX;
  int32_t rY;
  int32_t invY;
  int64_t offX;  // Q15 output position of the reduced picture's origin
  int64_t offY;
  RectInt32 drawn;      // output area the drawing covers
  int32_t firstColumn;  // MCU range at the reduced scale, end exclusive
  int32_t firstRow;
  int32_t endColumn;
  int32_t endRow;
  int32_t firstColumnPixel;  // the same range in reduced pixels
  int32_t firstRowPixel;
  int32_t endColumnPixel;
  int32_t endRowPixel;
  int32_t progress;  // F32, 32768 when done
  int32_t currentRow;
  int32_t stripTop;  // reduced source rows held in strip lines 0 .. bottom - top - 1
  int32_t stripBottom;
  int32_t nextMcuRow;
  int32_t format;
  qel_JpegDrawerShiftFunc shiftStrip;
  int32_t shiftParameter;
  qel_Image strip;
  qel_ImageSizeReducer reducer;
  qel_ImageSizeExpander expander;
  int32_t rotation;  // quarter turns 0..3
  int32_t maxWidth;
  int32_t alignMode;
  int32_t stepMode;  // last argument of every scaler call
  int32_t expAlgo;   // 0 nearest, 1 bilinear
} qel_JpegDrawer;

}  // extern "C"

QEL_API QelResult qel_construct_JpegDrawer(qel_JpegDrawer* drawer, qel_Heap* heap);
QEL_API QelResult qel_destruct_JpegDrawer(qel_JpegDrawer* drawer);
// 0x80000010 for a format the strip cannot hold (2 and 35..254).
QEL_API QelResult qel_JpegDrawer_init(qel_JpegDrawer* drawer, int32_t format, int32_t maxWidth,
                                      int32_t alignMode);
QEL_API QelResult qel_JpegDrawer_setExpAlgo(qel_JpegDrawer* drawer, int32_t algo);
QEL_API QelResult qel_JpegDrawer_setOutputSize(qel_JpegDrawer* drawer, int32_t width,
                                               int32_t height, const RectInt32* rect);
QEL_API QelResult qel_JpegDrawer_begin(qel_JpegDrawer* drawer, int32_t outW, int32_t outH,
                                       qel_JpegDec* decoder, int32_t ratioX, int32_t ratioY,
                                       int64_t offX, int64_t offY, const RectInt32* drawRect);
QEL_API QelResult qel_JpegDrawer_beginForReencode(qel_JpegDrawer* drawer, int32_t outW,
                                                  int32_t outH, qel_JpegDec* decoder,
                                                  int32_t ratioX, int32_t ratioY, int64_t offX,
                                                  int64_t offY, const RectInt32* drawRect);
QEL_API QelResult qel_JpegDrawer_begin_mpf(qel_JpegDrawer* drawer, int32_t outW, int32_t outH,
                                           qel_JpegDec* decoder, int32_t ratioX, int32_t ratioY,
                                           int64_t offX, int64_t offY, const RectInt32* drawRect,
                                           int32_t stepMode);
QEL_API QelResult qel_JpegDrawer_run(qel_JpegDrawer* drawer, qel_Image* output);
QEL_API QelResult qel_JpegDrawer_end(qel_JpegDrawer* drawer);
QEL_API QelResult qel_JpegDrawer_shiftStripPlanar(qel_Image* strip, int32_t columns, int32_t lines,
                                                  int32_t parameter);
QEL_API QelResult qel_JpegDrawer_shiftStripPacked(qel_Image* strip, int32_t columns, int32_t lines,
                                                  int32_t parameter);

namespace qel {
inline constexpr int32_t kJpegDrawerStripLines = 40;
inline constexpr int32_t kJpegDrawerOverlapLines = 8;
}  // namespace qel
