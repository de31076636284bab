/*
 * The group-photo API: one engine over a caller's work buffer that composes
 * a single photograph from a short burst of frames of the same people.
 *
 * Usage, in this order:
 *
 *   1. Fill a KestrilonInitParam and ask quelta_Kestrilon_getBufferSize for
 *      the bytes the engine needs; allocate one buffer of that size.
 *   2. quelta_Kestrilon_initialize (&handle, buffer, size, &param): the
 *      engine is built inside the buffer and the handle word points at it.
 *   3. quelta_Kestrilon_start (&handle).
 *   4. quelta_Kestrilon_attach (&handle, &frame) once per frame of the burst,
 *      at most maxImageNum times.  Each frame is width x height in the input
 *      format; the engine copies it, so the caller may reuse its memory.
 *   5. quelta_Kestrilon_end (&handle): faces are grouped into persons, the
 *      first frame becomes the base and every person a face target.
 *   6. Queries and edits (targets, faces, recommended frames, base frame,
 *      user rectangles), previews (getTargetImage, getScaledAttachImage,
 *      getScaledOutputImage) and the full-size result (getOutputImage).
 *   7. quelta_Kestrilon_finalize (&handle), then free the buffer.
 *
 * States: 0 not ready (initialize failed after it set the handle), 1
 * initialised, 2 started, 3 ended.  initialize leads to 1, start to 2, end to
 * 3; there is no way back from 3, a new burst needs a new initialize.  Calls
 * of step 6 need state 3; finalize is allowed in every state.
 *
 * Every call checks in this order: a NULL handle pointer, a NULL handle word
 * or a NULL pointer argument the call needs gives
 * QUELTA_ERROR_PARAM; then a call not allowed in the current state
 * gives QUELTA_ERROR_STATE; then argument ranges
 * (QUELTA_ERROR_PARAM).  A refused call changes nothing.
 *
 * Formats cross the API as names ("YUV420_SEMIPLANAR", "RGB565", "RGB888",
 * "RGBA8888", "ARGB8888", ...).  The input format must be
 * "YUV420_SEMIPLANAR": frames, the full-size result and the quarter-size
 * copies are in it.  Previews are converted into the output format:
 * "RGB565", "RGB888", "RGBA8888", "ARGB8888" or "YUV420_SEMIPLANAR".
 *
 * Frames whose longer side exceeds 1920 pixels get a second engine at a
 * quarter of the width and height that serves the previews; it is fed at the
 * end step and its targets are paired with the full-size ones.  Target ids
 * and frame indices are always those of the full-size engine.
 *
 * Image descriptors: semi-planar images use planes[0] (Y, width bytes per
 * row) and planes[1] (interleaved U and V, width bytes per row, half the
 * rows); one-plane formats use planes[0] only.  The caller owns the memory.
 *
 * Calls on one handle must not overlap; the API takes no lock.
 */
#ifndef QUELTA_KESTRILON_H
#define QUELTA_KESTRILON_H

#include <stdint.h>

/* quelta_Result and the result codes, quelta_ImageData, RectInt32, the
 * format names and QUELTA_API. */
#include "quelta_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of this API (values in quelta_types.h):
 *   QUELTA_OK                 success
 *   QUELTA_WARN_FACE_DETECT   attach: the frame was attached, but face
 *                             detection could not start on it
 *   QUELTA_WARN_TARGET_FULL   addTargetRect: every user-target record is
 *                             taken; nothing changed
 *   QUELTA_ERROR_PARAM        a NULL pointer, an argument out of range, a
 *                             frame index of a frame not attached, or an id
 *                             that is not a target
 *   QUELTA_ERROR_STATE        the call is not allowed in the current state
 *   QUELTA_ERROR_MALLOC       the work buffer is too small
 *   QUELTA_ERROR_UNSUPPORTED  a format the engine cannot serve
 *   QUELTA_ERROR_NOT_FOUND    getFaceRect: that frame holds no face of
 *                             that person
 *   QUELTA_ERROR_SYSTEM       an operating-system call failed (a thread)
 * Codes of several steps may be OR-ed: test with QUELTA_FAILED(). */

/* The result type of this API's calls (the common quelta_Result). */
typedef quelta_Result KestrilonResult;

/* ---- Parameters and handle --------------------------------------------- */

typedef struct KestrilonInitParam {
  const char* inputFormat;  /* format name of frames and of the full result */
  const char* outputFormat; /* format name of previews */
  int32_t width;            /* frame width in pixels, > 0 */
  int32_t height;           /* frame height in pixels, > 0 */
  int32_t maxOutputWidth;   /* largest preview width, > 0 */
  int32_t maxOutputHeight;  /* largest preview height, > 0 */
  int32_t maxAddTargetNum;  /* user rectangles that can exist at once, >= 0 */
  int32_t maxFaceNum;       /* faces kept per frame and persons kept, 1..10 */
  int32_t maxImageNum;      /* frames that can be attached, > 0 */
} KestrilonInitParam;

/* Limits that initialize enforces. */
#define QUELTA_KESTRILON_MAX_FACE_NUM 10
/* With two engines, maxFaceNum + maxAddTargetNum must stay at or below this. */
#define QUELTA_KESTRILON_MAX_TARGET_NUM_TWO_ENGINES 19
/* A longer frame side above this gets the quarter-size preview engine. */
#define QUELTA_KESTRILON_SINGLE_ENGINE_MAX_SIDE 1920

typedef struct KestrilonContext KestrilonContext;
/* The caller's handle word: initialize sets it, every call takes its address. */
typedef KestrilonContext* quelta_Kestrilon;

/* ---- Lifecycle --------------------------------------------------------- */

/* The constant version text. */
QUELTA_API const char* quelta_Kestrilon_getVersion(void);

/* Bytes of work buffer for param; -1 when param is NULL, a format name is
 * NULL, the input format is not a format name, a size, maxFaceNum or
 * maxImageNum is not positive, maxAddTargetNum is negative, or the size does
 * not fit in an int32_t. */
QUELTA_API int32_t quelta_Kestrilon_getBufferSize(const KestrilonInitParam* param);

/* Builds the engine in (buffer, size) and sets *handle; state 1.
 * QUELTA_ERROR_PARAM: NULL handle, buffer or param, a param getBufferSize refuses,
 *   maxAddTargetNum negative, maxFaceNum above 10, or with two engines
 *   maxFaceNum + maxAddTargetNum above 19.
 * QUELTA_ERROR_UNSUPPORTED: an input format other than "YUV420_SEMIPLANAR", or an
 *   output format other than "RGB565", "RGB888", "RGBA8888", "ARGB8888" and
 *   "YUV420_SEMIPLANAR".
 * QUELTA_ERROR_MALLOC: the buffer cannot hold the engine.  When it cannot even hold
 *   the context *handle is set to NULL; otherwise *handle is set and the
 *   engine stays in state 0, where only finalize is allowed: after a failed
 *   initialize, call finalize whenever *handle is not NULL. */
QUELTA_API quelta_Result quelta_Kestrilon_initialize(quelta_Kestrilon* handle, void* buffer,
                                                     int32_t size, const KestrilonInitParam* param);

/* State 1 -> 2: starts the engine's worker pool and prepares every frame
 * slot. */
QUELTA_API quelta_Result quelta_Kestrilon_start(quelta_Kestrilon* handle);

/* State 2: adds one frame of exactly width x height in the input format
 * (another size gives QUELTA_ERROR_PARAM).  Frames
 * beyond maxImageNum are refused with QUELTA_ERROR_PARAM.  QUELTA_WARN_FACE_DETECT: the
 * frame counts as attached but has no faces of its own. */
QUELTA_API quelta_Result quelta_Kestrilon_attach(quelta_Kestrilon* handle,
                                                 const quelta_ImageData* imageData);

/* State 2 -> 3: groups faces into persons, makes frame 0 the base and each
 * person a face target whose chosen frame is the base.  On a failure the
 * state stays 2. */
QUELTA_API quelta_Result quelta_Kestrilon_end(quelta_Kestrilon* handle);

/* Any state: destroys everything inside the buffer, OR-ing the codes of all
 * parts, and sets *handle to NULL.  The caller then frees its buffer. */
QUELTA_API quelta_Result quelta_Kestrilon_finalize(quelta_Kestrilon* handle);

/* ---- State 3: queries and edits ----------------------------------------
 * Frame indices run from 0 to the number of attached frames - 1.  Target ids
 * come from getTargetList: persons are 1 .. faceNum, user rectangles follow.
 * Rectangles are in full-frame coordinates. */

/* Makes frame imageIndex the base; every face target is rebuilt on it and
 * its chosen frame reset to the base. */
QUELTA_API quelta_Result quelta_Kestrilon_setBaseImage(quelta_Kestrilon* handle,
                                                       int32_t imageIndex);

/* *count = number of targets; the first min(count, capacity) ids are
 * written to ids in composition order (ids may be NULL when capacity is 0). */
QUELTA_API quelta_Result quelta_Kestrilon_getTargetList(quelta_Kestrilon* handle, int32_t* ids,
                                                        int32_t* count, int32_t capacity);

/* A default user rectangle around the point (x, y) of the frame. */
QUELTA_API quelta_Result quelta_Kestrilon_getRecommendedRect(quelta_Kestrilon* handle,
                                                             RectInt32* rect, int32_t x, int32_t y);

/* Adds a user rectangle (0 <= left < right <= width, 0 <= top < bottom <=
 * height) and writes its id; QUELTA_WARN_TARGET_FULL when maxAddTargetNum exist. */
QUELTA_API quelta_Result quelta_Kestrilon_addTargetRect(quelta_Kestrilon* handle, int32_t* id,
                                                        const RectInt32* rect);

/* Removes a user rectangle; a face target's id gives QUELTA_ERROR_PARAM. */
QUELTA_API quelta_Result quelta_Kestrilon_removeTarget(quelta_Kestrilon* handle, int32_t id);

/* Moves a target's rectangle (same bounds as addTargetRect) and puts it last
 * in composition order. */
QUELTA_API quelta_Result quelta_Kestrilon_updateTargetRect(quelta_Kestrilon* handle, int32_t id,
                                                           const RectInt32* rect);

/* The rectangle of target id (imageIndex is not used). */
QUELTA_API quelta_Result quelta_Kestrilon_getTargetRect(quelta_Kestrilon* handle, RectInt32* rect,
                                                        int32_t imageIndex, int32_t id);

/* The face box of person id in frame imageIndex; QUELTA_ERROR_NOT_FOUND when that
 * frame holds no face with that id (user rectangles included). */
QUELTA_API quelta_Result quelta_Kestrilon_getFaceRect(quelta_Kestrilon* handle, RectInt32* rect,
                                                      int32_t imageIndex, int32_t id);

/* *num = number of persons (face targets). */
QUELTA_API quelta_Result quelta_Kestrilon_getFaceNum(quelta_Kestrilon* handle, int32_t* num);

/* The frame in which person id (1 .. faceNum) smiles most with open eyes. */
QUELTA_API quelta_Result quelta_Kestrilon_getRecommendedImageIndex(quelta_Kestrilon* handle,
                                                                   int32_t* index, int32_t id);

/* Target id takes its pixels from frame imageIndex; it moves last in
 * composition order. */
QUELTA_API quelta_Result quelta_Kestrilon_selectTarget(quelta_Kestrilon* handle, int32_t id,
                                                       int32_t imageIndex);

/* ---- State 3: images ---------------------------------------------------
 * Previews are scaled to the descriptor's size (at most maxOutputWidth x
 * maxOutputHeight) and converted into the output format. */

/* Target id's rectangle cut from frame imageIndex.  secondImageData may be
 * NULL; when given it is checked as a "YUV420_SEMIPLANAR" image and left
 * unwritten. */
QUELTA_API quelta_Result quelta_Kestrilon_getTargetImage(quelta_Kestrilon* handle,
                                                         quelta_ImageData* imageData,
                                                         quelta_ImageData* secondImageData,
                                                         int32_t imageIndex, int32_t id);

/* Attached frame imageIndex, scaled. */
QUELTA_API quelta_Result quelta_Kestrilon_getScaledAttachImage(quelta_Kestrilon* handle,
                                                               quelta_ImageData* imageData,
                                                               int32_t imageIndex);

/* The composed result, scaled. */
QUELTA_API quelta_Result quelta_Kestrilon_getScaledOutputImage(quelta_Kestrilon* handle,
                                                               quelta_ImageData* imageData);

/* The full-size composed result in the input format; the descriptor must be
 * exactly width x height. */
QUELTA_API quelta_Result quelta_Kestrilon_getOutputImage(quelta_Kestrilon* handle,
                                                         quelta_ImageData* imageData);

#ifdef __cplusplus
}
#endif

#endif /* QUELTA_KESTRILON_H */
