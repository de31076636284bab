// Helpers of the face finder and its object tracker: the sampling step of a
// window size, face and rectangle geometry, filling an integral image for a
// region, the local re-detection around a known face, and the ordering of a
// scan schedule.
#pragma once

#include <cstdint>

#include "face/detect/FaceClassifier.h"
#include "face/detect/FaceFinderCmap.h"
#include "face/detect/FaceFinderFace.h"
#include "face/detect/FaceFinderImage32.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

// Largest power of two s with window x s <= size; 1 when size < 2 window.
// QEL_ERROR_PARAM (shrink 1) for a window below 1.
QEL_API QelResult qel_kst_tak_FaceFinderUtil_getShrinkRatio(int32_t* shrink, int32_t size,
                                                            int32_t window);
// {x, y, x + size, y + size}.
QEL_API QelResult qel_kst_tak_FaceFinderUtil_toRectInt32(RectInt32* rect,
                                                         const qel_kst_tak_FaceFinderFace* face);
// Scales a rectangle about its centre by the Q15 factor scale.
QEL_API QelResult qel_kst_tak_FaceFinderUtil_scaleRect(RectInt32* out, const RectInt32* in,
                                                       int32_t scale);
// Clamps rect to the image and writes it back, sizes the integral image for
// ((right - left) / step) & ~1 by ((bottom - top) / step) & ~1 samples and
// fills it from (left, top) at that step.  QEL_ERROR_PARAM for a step below 1.
QEL_API QelResult qel_kst_tak_FaceFinderUtil_setItImage(qel_kst_tak_FaceFinderImage32* image32,
                                                        const qel_kst_tak_Image* image,
                                                        RectInt32* rect, int32_t step);
// For each of count Q15 size factors in order, scans rect for windows of the
// face's size times the factor (when that size is 1 to 2 base windows at the
// integral image's step) in the face's rotation; stops after the first scan
// that yields a candidate.  The candidates stay in the classifier.
QEL_API QelResult qel_kst_tak_FaceFinderUtil_find(
    qel_kst_tak_FaceClassifier* classifier, const qel_kst_tak_FaceFinderImage32* image32,
    qel_kst_tak_FaceFinderCmap* cmap, const RectInt32* rect, const qel_kst_tak_FaceFinderFace* face,
    int32_t step, const int32_t* factors, int32_t count);
// Re-detection around a face: the face square scaled about its centre by
// scale, an integral image of it at the face size's sampling step, then find.
QEL_API QelResult qel_kst_tak_FaceFinderUtil_searchAround(qel_kst_tak_FaceClassifier* classifier,
                                                          const qel_kst_tak_Image* image,
                                                          qel_kst_tak_FaceFinderImage32* image32,
                                                          qel_kst_tak_FaceFinderCmap* cmap,
                                                          const qel_kst_tak_FaceFinderFace* face,
                                                          int32_t step, const int32_t* factors,
                                                          int32_t count, int32_t scale);
// Orders count schedule steps: larger sampling step first, then smaller tile
// left, smaller tile top, larger window size.  Any array but rects may be
// NULL (no order by it); rects holds count RectInt32.
QEL_API QelResult qel_kst_tak_FaceFinderUtil_sortParameters(int32_t count, int32_t* sizes,
                                                            int32_t* shrinks, int32_t* steps,
                                                            RectInt32* rects);
