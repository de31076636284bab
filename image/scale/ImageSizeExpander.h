// Nearest and bilinear up-scaler.  Fills a rectangle of an existing
// destination image of the same format, turned by the quarter-turn codes of
// the reducer (ImageSizeReducer.h); it also serves when only one axis grows.
//
// Ratios are Q15 destination pixels per source pixel in the destination's
// axes (exchanged for orientations 1 and 3, so a worker receives first the
// ratio along the source's rows); offsets are signed 64-bit Q15 destination
// pixels in the source's axes.  A destination pixel's top-left corner maps
// back to the Q15 source position ((X * 32768 - offX) * 32768) / rsx; along a
// row the position advances by the fixed step 2^30 / rsx.
//
// Bilinear sampling blends source rows r - 1 and r around the position's row
// r (both 0 for r <= 0) and columns c and c + 1, with weights from the Q15
// fractions.
//
// The owner writes orientation, srcLimitWidth and srcLimitHeight before every
// call.  Reads never leave the source, and writes never leave the
// destination (for the codec: its aligned planes).
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

// An expander worker: (dst, src, drawRect, rsx, rsy, srcLimitWidth,
// srcLimitHeight, orientation, offX, offY, stepMode).  drawRect is clipped
// and adjusted and may be empty.  Returns 0.
typedef QelResult (*qel_kst_tak_ImageSizeExpanderFunc)(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* drawRect, int32_t rsx,
    int32_t rsy, int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t orientation, int64_t offX,
    int64_t offY, int32_t stepMode);

// The codec's worker carries four words (the drawer's output width, height,
// x and y) between srcLimitHeight and orientation; no worker reads them.
typedef QelResult (*qel_ImageSizeExpanderFunc)(qel_Image* dst, const qel_Image* src,
                                               const RectInt32* drawRect, int32_t rsx, int32_t rsy,
                                               int32_t srcLimitWidth, int32_t srcLimitHeight,
                                               int32_t w0, int32_t w1, int32_t w2, int32_t w3,
                                               int32_t orientation, int64_t offX, int64_t offY,
                                               int32_t stepMode);

typedef struct qel_kst_tak_ImageSizeExpander {
  int32_t format;     // format of the last init, QEL_FORMAT_NONE for none
  int32_t alignMode;  // minimum-size rule of adjustDrawRect
  qel_kst_tak_ImageSizeExpanderFunc expandFunc;  // NULL after a failed init
  int32_t srcLimitWidth;                         // written by the owner
  int32_t srcLimitHeight;                        // written by the owner
  int32_t orientation;                           // written by the owner
  qel_kst_tak_Heap* heap;                        // the owner's heap; nothing is drawn from it
} qel_kst_tak_ImageSizeExpander;

typedef struct qel_ImageSizeExpander {
  int32_t format;
  int32_t alignMode;
  qel_ImageSizeExpanderFunc expandFunc;
  int32_t srcLimitWidth;
  int32_t srcLimitHeight;
  int32_t orientation;
  qel_Heap* heap;
} qel_ImageSizeExpander;

}  // extern "C"

// Selector of init: bilinear, any other value nearest.
constexpr int32_t QEL_EXPAND_BILINEAR = 1;

// ---- Engine copy ----------------------------------------------------------

// Leaves the source limits as they were.
QEL_API QelResult qel_kst_tak_construct_ImageSizeExpander(qel_kst_tak_ImageSizeExpander* expander,
                                                          qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_ImageSizeExpander(qel_kst_tak_ImageSizeExpander* expander);
// Stores format and alignMode and picks the nearest or bilinear worker;
// 0x80000010 and no worker for a format without one.
QEL_API QelResult qel_kst_tak_ImageSizeExpander_init(qel_kst_tak_ImageSizeExpander* expander,
                                                     int32_t format, int32_t expAlgo,
                                                     int32_t alignMode);
// Scales src into the part of dst that rect selects.  0x80000001 for an
// orientation outside 0..3, a ratio of 0 or below, images of another format
// than the object's, source limits below 1 or images without planes;
// 0x80000002 when no init has set a worker.  Nothing is written then.
QEL_API QelResult qel_kst_tak_ImageSizeExpander_expand2(qel_kst_tak_ImageSizeExpander* expander,
                                                        qel_kst_tak_Image* dst,
                                                        const qel_kst_tak_Image* src,
                                                        const RectInt32* rect, int32_t ratioX,
                                                        int32_t ratioY, int64_t offX, int64_t offY,
                                                        int32_t stepMode);
QEL_API QelResult qel_kst_tak_ImageSizeExpander_expand(
    qel_kst_tak_ImageSizeExpander* expander, qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
    const RectInt32* rect, int32_t ratio, int64_t offX, int64_t offY, int32_t stepMode);
QEL_API QelResult qel_kst_tak_ImageSizeExpander_adjustDrawRect(RectInt32* drawRect,
                                                               const qel_kst_tak_Image* dst,
                                                               int32_t orientation,
                                                               int32_t alignMode);

// Packed-pixel workers and their generic routines (destination width and
// height for mirroring, stepMode and pixel steps as in the reducer).
#define QEL_ENGINE_EXPAND_WORKER(name)                                                       \
  QEL_API QelResult name(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,               \
                         const RectInt32* drawRect, int32_t rsx, int32_t rsy,                \
                         int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t orientation, \
                         int64_t offX, int64_t offY, int32_t stepMode)
#define QEL_ENGINE_EXPAND_SUB(name)                                                          \
  QEL_API QelResult name(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,               \
                         const RectInt32* drawRect, int32_t rsx, int32_t rsy,                \
                         int32_t srcLimitWidth, int32_t srcLimitHeight, int32_t orientation, \
                         int64_t offX, int64_t offY, int32_t dstWidth, int32_t dstHeight,    \
                         int32_t stepMode, int32_t pixelStepX, int32_t pixelStepY)

QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandRgb565);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandRgb565_Bilinear);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandUint888);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandUint888_Bilinear);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandUint8888);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandUint8888_Bilinear);
QEL_ENGINE_EXPAND_SUB(qel_kst_tak_ImageSizeExpander_expandRgb565_sub);
QEL_ENGINE_EXPAND_SUB(qel_kst_tak_ImageSizeExpander_expandRgb565_Bilinear_sub);
QEL_ENGINE_EXPAND_SUB(qel_kst_tak_ImageSizeExpander_expandUint888_sub);
QEL_ENGINE_EXPAND_SUB(qel_kst_tak_ImageSizeExpander_expandUint888_Bilinear_sub);
QEL_ENGINE_EXPAND_SUB(qel_kst_tak_ImageSizeExpander_expandUint8888_sub);
QEL_ENGINE_EXPAND_SUB(qel_kst_tak_ImageSizeExpander_expandUint8888_Bilinear_sub);

// Semiplanar YUV workers, 4:2:0 (26, 28) and 4:2:2 (24, 27).
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv420Semiplanar);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv420Semiplanar_Bilinear);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv422Semiplanar);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv422Semiplanar_Bilinear);

// Planar YUV workers, 4:2:0 (25) and 4:2:2 (23).
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv420Planar);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv420Planar_Bilinear);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv422Planar);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv422Planar_Bilinear);

// Interleaved 4:2:2 workers (15..22).
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv422Interleaved);
QEL_ENGINE_EXPAND_WORKER(qel_kst_tak_ImageSizeExpander_expandYuv422Interleaved_Bilinear);

#undef QEL_ENGINE_EXPAND_WORKER
#undef QEL_ENGINE_EXPAND_SUB

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_construct_ImageSizeExpander(qel_ImageSizeExpander* expander, qel_Heap* heap);
QEL_API QelResult qel_destruct_ImageSizeExpander(qel_ImageSizeExpander* expander);
QEL_API QelResult qel_ImageSizeExpander_init(qel_ImageSizeExpander* expander, int32_t format,
                                             int32_t expAlgo, int32_t alignMode);
// As the engine's expand2, with the drawer's output width, height, x and y
// (exchanged pairwise for orientations 1 and 3, read by no worker).
QEL_API QelResult qel_ImageSizeExpander_expand2(qel_ImageSizeExpander* expander, qel_Image* dst,
                                                const qel_Image* src, const RectInt32* rect,
                                                int32_t ratioX, int32_t ratioY, int64_t offX,
                                                int64_t offY, int32_t outW, int32_t outH,
                                                int32_t outX, int32_t outY, int32_t stepMode);
QEL_API QelResult qel_ImageSizeExpander_expand(qel_ImageSizeExpander* expander, qel_Image* dst,
                                               const qel_Image* src, const RectInt32* rect,
                                               int32_t ratio, int64_t offX, int64_t offY,
                                               int32_t stepMode);
QEL_API QelResult qel_ImageSizeExpander_adjustDrawRect(RectInt32* drawRect, const qel_Image* dst,
                                                       int32_t orientation, int32_t alignMode);

#define QEL_CODEC_EXPAND_WORKER(name)                                                             \
  QEL_API QelResult name(qel_Image* dst, const qel_Image* src, const RectInt32* drawRect,         \
                         int32_t rsx, int32_t rsy, int32_t srcLimitWidth, int32_t srcLimitHeight, \
                         int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t orientation,     \
                         int64_t offX, int64_t offY, int32_t stepMode)
#define QEL_CODEC_EXPAND_SUB(name)                                                                \
  QEL_API QelResult name(qel_Image* dst, const qel_Image* src, const RectInt32* drawRect,         \
                         int32_t rsx, int32_t rsy, int32_t srcLimitWidth, int32_t srcLimitHeight, \
                         int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t orientation,     \
                         int64_t offX, int64_t offY, int32_t dstWidth, int32_t dstHeight,         \
                         int32_t stepMode, int32_t pixelStepX, int32_t pixelStepY)

QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandRgb565);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandRgb565_Bilinear);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandUint888);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandUint888_Bilinear);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandUint8888);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandUint8888_Bilinear);
QEL_CODEC_EXPAND_SUB(qel_ImageSizeExpander_expandRgb565_sub);
QEL_CODEC_EXPAND_SUB(qel_ImageSizeExpander_expandRgb565_Bilinear_sub);
QEL_CODEC_EXPAND_SUB(qel_ImageSizeExpander_expandUint888_sub);
QEL_CODEC_EXPAND_SUB(qel_ImageSizeExpander_expandUint888_Bilinear_sub);
QEL_CODEC_EXPAND_SUB(qel_ImageSizeExpander_expandUint8888_sub);
QEL_CODEC_EXPAND_SUB(qel_ImageSizeExpander_expandUint8888_Bilinear_sub);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv420Semiplanar);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv420Semiplanar_Bilinear);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv422Semiplanar);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv422Semiplanar_Bilinear);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv420Planar);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv420Planar_Bilinear);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv422Planar);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv422Planar_Bilinear);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv422Interleaved);
QEL_CODEC_EXPAND_WORKER(qel_ImageSizeExpander_expandYuv422Interleaved_Bilinear);

#undef QEL_CODEC_EXPAND_WORKER
#undef QEL_CODEC_EXPAND_SUB
