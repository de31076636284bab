// Area-average down-scaler.  Every destination pixel becomes the coverage-
// weighted mean of the source pixels under it, computed exactly in Q12 (4096
// is one destination pixel) and truncated.  The result goes into a rectangle
// of an existing destination image of the same format, turned by quarter
// turns on the way.
//
// Ratios cross the interface in Q15 (destination pixels per source pixel,
// 32768 = 1:1, at most 32768) and belong to the source's axes; offsets are Q15
// destination pixels: where the source's top-left corner lies in the draw
// frame.  The draw frame is the destination seen in the source's orientation:
// width and height exchanged for orientations 1 and 3.
//
// Orientation codes: draw-frame pixel (x, y) lands at destination column and
// row 0: (x, y); 1: (y, H - 1 - x); 2: (W - 1 - x, H - 1 - y);
// 3: (W - 1 - y, x).
//
// The owner writes orientation, srcLimitWidth and srcLimitHeight (the source
// columns and rows that may be read, counted from the top-left corner) before
// every call; walks that reach past them repeat the last valid column or row.
//
// The engine copy (qel_kst_tak_) works on engine images, the codec copy
// (qel_) on codec images; the codec's semiplanar workers mirror about the
// aligned sizes and copy odd edges into the partner row or column of the
// destination's pixel pairs.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

// A reducer worker: (dst, src, drawRect, rx, ry, orientation, ox, oy,
// accBuffer, srcLimitWidth, srcLimitHeight, w0, w1, w2, w3, stepMode).
// rx, ry, ox, oy are Q12; drawRect is clipped, adjusted, non-empty and no
// wider than the accumulator; w0..w3 are not read.  Returns 0.
typedef QelResult (*qel_kst_tak_ImageSizeReducerFunc)(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);

typedef QelResult (*qel_ImageSizeReducerFunc)(qel_Image* dst, const qel_Image* src,
                                              const RectInt32* drawRect, int32_t rx, int32_t ry,
                                              int32_t orientation, int32_t ox, int32_t oy,
                                              uint32_t* accBuffer, int32_t srcLimitWidth,
                                              int32_t srcLimitHeight, int32_t w0, int32_t w1,
                                              int32_t w2, int32_t w3, int32_t stepMode);

typedef struct qel_kst_tak_ImageSizeReducer {
  int32_t format;       // the format served, QEL_FORMAT_NONE for none
  uint32_t* accBuffer;  // accumulator row from heap, or NULL
  int32_t accCapacity;  // widest draw rectangle the row holds; 0 without one
  int32_t alignMode;    // minimum-size rule of adjustDrawRect
  qel_kst_tak_ImageSizeReducerFunc reduceFunc;  // worker chosen by init
  int32_t orientation;                          // quarter-turn code 0..3, written by the owner
  int32_t srcLimitWidth;                        // valid source columns, written by the owner
  int32_t srcLimitHeight;                       // valid source rows, written by the owner
  qel_kst_tak_Heap* heap;                       // the owner's heap; only accBuffer is owned
} qel_kst_tak_ImageSizeReducer;

typedef struct qel_ImageSizeReducer {
  int32_t format;
  uint32_t* accBuffer;
  int32_t accCapacity;
  int32_t alignMode;
  qel_ImageSizeReducerFunc reduceFunc;
  int32_t orientation;
  int32_t srcLimitWidth;
  int32_t srcLimitHeight;
  qel_Heap* heap;
} qel_ImageSizeReducer;

}  // extern "C"

// ---- Engine copy ----------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_ImageSizeReducer(qel_kst_tak_ImageSizeReducer* reducer,
                                                         qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_ImageSizeReducer(qel_kst_tak_ImageSizeReducer* reducer);
// Picks the worker for format and (re)allocates the accumulator for draw
// rectangles up to maxWidth pixels.  Unchanged arguments change nothing.
// 0x80000010 for a format without a worker, 0x80000004 without memory;
// maxWidth 0 or below, or format 255, give 0 and no accumulator.
QEL_API QelResult qel_kst_tak_ImageSizeReducer_init(qel_kst_tak_ImageSizeReducer* reducer,
                                                    int32_t format, int32_t maxWidth,
                                                    int32_t alignMode);
// Scales src into the part of dst that rect (draw-frame pixels) selects.
// 0x80000001 for a ratio above 32768 or below 4 (Q12 zero), a format other
// than the object's, an orientation outside 0..3, a draw rectangle wider
// than the accumulator, source limits below 1, or images without planes;
// nothing is written then.  A rectangle that clipping leaves outside the
// source's footprint draws nothing and gives 0.
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduce2(qel_kst_tak_ImageSizeReducer* reducer,
                                                       qel_kst_tak_Image* dst,
                                                       const qel_kst_tak_Image* src,
                                                       const RectInt32* rect, int32_t ratioX,
                                                       int32_t ratioY, int32_t offX, int32_t offY,
                                                       int32_t stepMode);
// reduce2 with one ratio for both axes.
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduce(qel_kst_tak_ImageSizeReducer* reducer,
                                                      qel_kst_tak_Image* dst,
                                                      const qel_kst_tak_Image* src,
                                                      const RectInt32* rect, int32_t ratio,
                                                      int32_t offX, int32_t offY, int32_t stepMode);
// Widens drawRect to the minimum size of alignMode (1, 3: two destination
// columns; 2, 4: two destination rows; else one pixel), never past the draw
// frame; left and top never change.  Returns 0.
QEL_API QelResult qel_kst_tak_ImageSizeReducer_adjustDrawRect(RectInt32* drawRect,
                                                              const qel_kst_tak_Image* dst,
                                                              int32_t orientation,
                                                              int32_t alignMode);

// Packed-pixel workers and their generic routines.  The _sub routines take
// the destination's width and height for mirroring, and pixel steps with
// stepMode (0: steps 1; 2: given steps, first column or row shifted by one
// when its step is above 1; else given steps).  Positions outside the
// destination are never written.
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceRgb565(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceUint888(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceUint8888(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceRgb565_sub(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t dstWidth, int32_t dstHeight,
    int32_t stepMode, int32_t pixelStepX, int32_t pixelStepY);
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceUint888_sub(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t dstWidth, int32_t dstHeight,
    int32_t stepMode, int32_t pixelStepX, int32_t pixelStepY);
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceUint8888_sub(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t dstWidth, int32_t dstHeight,
    int32_t stepMode, int32_t pixelStepX, int32_t pixelStepY);

// Semiplanar YUV workers: 4:2:0 (26, 28) and 4:2:2 (24, 27).  They serve both
// chroma orders, as they never separate the two bytes of a chroma pair.
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceYuv420Semiplanar(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceYuv422Semiplanar(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);

// Planar YUV workers: 4:2:0 (25) and 4:2:2 (23).
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceYuv420Planar(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceYuv422Planar(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);
// Interleaved 4:2:2 worker (15..22): the byte positions of the pixel pairs
// come from the source's format.
QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduceYuv422Interleaved(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rx,
    int32_t ry, int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer,
    int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
    int32_t stepMode);

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_construct_ImageSizeReducer(qel_ImageSizeReducer* reducer, qel_Heap* heap);
QEL_API QelResult qel_destruct_ImageSizeReducer(qel_ImageSizeReducer* reducer);
QEL_API QelResult qel_ImageSizeReducer_init(qel_ImageSizeReducer* reducer, int32_t format,
                                            int32_t maxWidth, int32_t alignMode);
// As the engine's reduce2, with the drawer's output width, height, x and y,
// handed to the worker as w0..w3 (exchanged pairwise for orientations 1 and
// 3) and read by no worker.
QEL_API QelResult qel_ImageSizeReducer_reduce2(qel_ImageSizeReducer* reducer, qel_Image* dst,
                                               const qel_Image* src, const RectInt32* rect,
                                               int32_t ratioX, int32_t ratioY, int32_t offX,
                                               int32_t offY, int32_t outW, int32_t outH,
                                               int32_t outX, int32_t outY, int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_reduce(qel_ImageSizeReducer* reducer, qel_Image* dst,
                                              const qel_Image* src, const RectInt32* rect,
                                              int32_t ratio, int32_t offX, int32_t offY,
                                              int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_adjustDrawRect(RectInt32* drawRect, const qel_Image* dst,
                                                      int32_t orientation, int32_t alignMode);

QEL_API QelResult qel_ImageSizeReducer_reduceRgb565(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_reduceUint888(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_reduceUint8888(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_reduceRgb565_sub(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t dstWidth, int32_t dstHeight, int32_t stepMode,
    int32_t pixelStepX, int32_t pixelStepY);
QEL_API QelResult qel_ImageSizeReducer_reduceUint888_sub(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t dstWidth, int32_t dstHeight, int32_t stepMode,
    int32_t pixelStepX, int32_t pixelStepY);
QEL_API QelResult qel_ImageSizeReducer_reduceUint8888_sub(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t dstWidth, int32_t dstHeight, int32_t stepMode,
    int32_t pixelStepX, int32_t pixelStepY);
QEL_API QelResult qel_ImageSizeReducer_reduceYuv420Semiplanar(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_reduceYuv422Semiplanar(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_reduceYuv420Planar(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_reduceYuv422Planar(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t stepMode);
QEL_API QelResult qel_ImageSizeReducer_reduceYuv422Interleaved(
    qel_Image* dst, const qel_Image* src, const RectInt32* drawRect, int32_t rx, int32_t ry,
    int32_t orientation, int32_t ox, int32_t oy, uint32_t* accBuffer, int32_t srcLimitWidth,
    int32_t srcLimitHeight, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t stepMode);
