// The composition of the group photograph: contour limits per person, the
// paste-position search, the face blend preparation with its seam contour
// and feathering, and the 60 contour directions.  getImage (declared with the
// core) drives them.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "engine/Kestrilon.h"
#include "engine/Snakes.h"
#include "face/detect/FaceFinderFace.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// Contour directions: k x 6 degrees, k = 0..59.
inline constexpr int32_t QEL_CONTOUR_POINTS = 60;

extern "C" {

// F32 sine and cosine of 6 k degrees: trunc(32768 f + 0.5); cos[k] equals
// sin[(k + 15) mod 60].
extern __attribute__((visibility("default"))) const int32_t tbl_sin[QEL_CONTOUR_POINTS];
extern __attribute__((visibility("default"))) const int32_t tbl_cos[QEL_CONTOUR_POINTS];

// A contour point as the limits keep it.
typedef struct qel_kst_tak_ContourPoint {
  int32_t x;
  int32_t y;
} qel_kst_tak_ContourPoint;

}  // extern "C"

// Per person of the base frame (in face-slot order) and per direction, how
// far a seam contour may reach before it comes within minDistance of another
// person that is not near it.  points: faceNum x 60, radiiX and radiiY:
// faceNum x 60 each.  turned: faceNum flags (1 swaps that person's starting
// radii: a face lying on its side), or NULL for none.  Radii never go below
// 0.  0x80000000 when a working array cannot be allocated (arrays untouched),
// 0x80000001 for a missing argument.
QEL_API QelResult qel_kst_tak_Kestrilon_calcFaceContourLimits(qel_kst_tak_ContourPoint* points,
                                                              int32_t* radiiX, int32_t* radiiY,
                                                              const qel_kst_tak_Kestrilon* engine,
                                                              int32_t minDistance,
                                                              const int32_t* turned);

// Where a face target's luminance patch matches the output best, searched
// coarse to fine around start with the central disc of the patch left out.
// Returns the least SAD at full resolution (below 2^30; 2^30 when no position
// could be compared, pt then start), 0x80000004 when a working image cannot
// be allocated (pt unchanged) or 0x80000001 for bad arguments.
QEL_API uint32_t qel_kst_tak_Kestrilon_searchPastePosition(const qel_kst_tak_Kestrilon* engine,
                                                           const qel_kst_tak_Image* out,
                                                           const qel_kst_tak_Image* patch,
                                                           qel_kst_tak_ContourPoint* pt,
                                                           const qel_kst_tak_ContourPoint* start,
                                                           int32_t range);

// Everything the blend of one face target needs, in a box of
// (tw + 2 margin) x (th + 2 margin) whose top-left corner lies at
// (left - margin, top - margin) of out.
typedef struct qel_kst_tak_FaceBlendJob {
  const qel_kst_tak_KestrilonTarget* target;
  qel_kst_tak_Mvec6F32 model;  // output coordinates into the chosen frame
  int32_t originX, originY;    // supplying region's top-left in the chosen frame
  int32_t regionW, regionH;
  int32_t left, top;               // target position in out
  const qel_kst_tak_Image* frame;  // the chosen frame
  const qel_kst_tak_Image* out;
  const qel_kst_tak_FaceFinderFace* baseFace;
  int32_t pasteX, pasteY;  // paste point from the search
  int32_t margin;
  int32_t tw, th;
  int32_t baseFaceIndex;
  const qel_kst_tak_ContourPoint* points;  // contour limits, may be NULL
  const int32_t* radiiX;
  const int32_t* radiiY;
} qel_kst_tak_FaceBlendJob;

// Fills source ("YUV420_SEMIPLANAR") and mask ("UINT8") of the box size:
// the chosen frame placed at the paste point (or warped by the whole model
// when the placed pixels disagree with the output too much), and the
// feathered seam mask.  0, 0x80000004 when an image cannot be allocated,
// 0x80000001 for bad arguments; every temporary is released on every path.
QEL_API QelResult qel_kst_tak_Kestrilon_prepareFaceBlend(const qel_kst_tak_Kestrilon* engine,
                                                         const qel_kst_tak_FaceBlendJob* job,
                                                         qel_kst_tak_Image* mask,
                                                         qel_kst_tak_Image* source);

// Draws the region of a face target into mask (255 inside and on the seam,
// 0 elsewhere): an ellipse around the base face sized where the difference
// image D disagrees least, grown where it still crosses disagreement within
// the person's limits, relaxed by the active contour, drawn and filled.
// limX/limY rows are read at baseFaceIndex when given (NULL: no limits).
QEL_API QelResult qel_kst_tak_Kestrilon_findSeamContour(
    const qel_kst_tak_Kestrilon* engine, qel_kst_tak_Image* mask, const qel_kst_tak_Image* d,
    qel_kst_tak_Heap* heap, const qel_kst_tak_FaceFinderFace* face, int32_t bx0, int32_t by0,
    int32_t baseFaceIndex, const qel_kst_tak_ContourPoint* points, const int32_t* radiiX,
    const int32_t* radiiY, int32_t turned);

// Mean of image along the contour next to point k, point k taken at (x, y);
// samples outside the image add nothing.
QEL_API int32_t qel_kst_tak_Kestrilon_getContourSegmentCost(const qel_kst_tak_Snakes* snakes,
                                                            const qel_kst_tak_Image* image,
                                                            int32_t k, int32_t x, int32_t y);
// Draws the closed contour into image with 255 (inside the image only).
QEL_API QelResult qel_kst_tak_Kestrilon_drawContour(const qel_kst_tak_Snakes* snakes,
                                                    qel_kst_tak_Image* image);

namespace qel {

// The working scale of the seam and the feathering: an F32 factor that
// brings a box of w x h pixels to about 2^18 pixels.
int32_t composeWorkScale(int32_t w, int32_t h);
// (v x s + 16384) >> 15 in 64 bits.
inline int64_t composeScaled(int64_t v, int64_t s) {
  return (v * s + 16384) >> 15;
}

// Fills the inside of a closed outline of 255 in a UINT8 image with 255:
// every 0 pixel that cannot reach the image border through 0 pixels (four
// neighbours).  Uses a growable stack on the heap; false when it cannot be
// allocated (the image is then as it was).
bool composeFillInside(qel_kst_tak_Image* image, qel_kst_tak_Heap* heap);

// Weighted SAD of one row of the paste search at step 1 (weights 0 or 255):
// scalar reference and SSE2 form, bit-exact; searchRowSad is the one the
// search uses (the scalar one when the portable forms are forced).
uint32_t searchRowSadScalar(const uint8_t* p, const uint8_t* c, const uint8_t* w, int32_t n);
uint32_t searchRowSadSse2(const uint8_t* p, const uint8_t* c, const uint8_t* w, int32_t n);
using SearchRowSadFn = uint32_t (*)(const uint8_t*, const uint8_t*, const uint8_t*, int32_t);
SearchRowSadFn searchRowSad();

// Feathers a hard UINT8 mask in place: box filter at about 2^18 pixels,
// bilinear back.  Without the working memory the mask keeps its hard edge.
void composeFeatherMask(qel_kst_tak_Heap* heap, qel_kst_tak_Image* mask);

// Walks the segment between two even points as the seam does and calls
// visit(x, y) at every sample's top-left corner.
template <class Visit>
void composeWalkSegment(int32_t ax, int32_t ay, int32_t bx, int32_t by, Visit visit) {
  const int64_t dx = int64_t{bx} - ax, dy = int64_t{by} - ay;
  const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  const bool xMajor = adx >= ady;
  // Start at the end with the smaller major coordinate.
  int64_t x = ax, y = ay, ex = bx, ey = by;
  if ((xMajor && bx < ax) || (!xMajor && by < ay)) {
    x = bx;
    y = by;
    ex = ax;
    ey = ay;
  }
  const int64_t major = xMajor ? adx : ady, minor = xMajor ? ady : adx;
  if (major == 0) return;  // coinciding ends: no samples
  const int64_t slope = (minor * 32768) / major;
  const int64_t minorStep = xMajor ? (ey > y ? 2 : -2) : (ex > x ? 2 : -2);
  const int64_t samples = (major + 2) / 2;
  int64_t acc = 0;
  for (int64_t n = 0; n < samples; ++n) {
    if (n > 0) {
      if (xMajor)
        x += 2;
      else
        y += 2;
    }
    // The accumulator grows before every sample, the first included.
    acc += 2 * slope;
    if (acc > 65536) {
      acc -= 65536;
      if (xMajor)
        y += minorStep;
      else
        x += minorStep;
    }
    visit(static_cast<int32_t>(x), static_cast<int32_t>(y));
  }
}

}  // namespace qel
