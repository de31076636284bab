// Per-person, per-direction limits of the seam contours: every person of the
// base frame starts with an ellipse around the face; all ellipses grow in
// steps of 3 pixels, and a direction whose point comes within minDistance of
// a point of a person that is not near steps back instead.
#include <cstdint>
#include <cstdlib>

#include "engine/Compose.h"
#include "runtime/HeapBlocks.h"

using qel::heapArrayAlloc;
using qel::heapArrayFree;

namespace {

inline int32_t clampTo(int64_t v, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

struct PointClamp {
  int32_t loX, hiX, loY, hiY;
};

// Points stay 5 pixels inside the frame; a frame too small for that margin
// keeps them anywhere inside.
PointClamp makeClamp(int32_t width, int32_t height) {
  PointClamp c;
  c.loX = width - 6 >= 5 ? 5 : 0;
  c.hiX = width - 6 >= 5 ? width - 6 : (width > 0 ? width - 1 : 0);
  c.loY = height - 6 >= 5 ? 5 : 0;
  c.hiY = height - 6 >= 5 ? height - 6 : (height > 0 ? height - 1 : 0);
  return c;
}

inline qel_kst_tak_ContourPoint contourPoint(int64_t rx, int64_t ry, int32_t k, int64_t cx,
                                             int64_t cy, const PointClamp& c) {
  qel_kst_tak_ContourPoint p;
  p.x = clampTo((((rx * tbl_cos[k] + 16384) >> 15) + cx) & ~int64_t{1}, c.loX, c.hiX);
  p.y = clampTo((((ry * tbl_sin[k] + 16384) >> 15) + cy) & ~int64_t{1}, c.loY, c.hiY);
  return p;
}

}  // namespace

QelResult qel_kst_tak_Kestrilon_calcFaceContourLimits(qel_kst_tak_ContourPoint* points,
                                                      int32_t* radiiX, int32_t* radiiY,
                                                      const qel_kst_tak_Kestrilon* engine,
                                                      int32_t minDistance, const int32_t* turned) {
  if (engine == nullptr) return QEL_ERROR_PARAM;
  const int32_t n = engine->faceNum;
  if (n <= 0) return QEL_OK;
  if (points == nullptr || radiiX == nullptr || radiiY == nullptr ||
      engine->frameInfos == nullptr || engine->baseImageIndex < 0 ||
      engine->baseImageIndex >= engine->maxImageNum)
    return QEL_ERROR_PARAM;
  const qel_kst_tak_KestrilonFrameInfo* info = engine->frameInfos[engine->baseImageIndex];
  if (info == nullptr || info->faces == nullptr || n > engine->maxFaceNum) return QEL_ERROR_PARAM;
  for (int32_t p = 0; p < n; ++p)
    if (info->faces[p] == nullptr) return QEL_ERROR_PARAM;

  qel_kst_tak_Heap* heap = engine->heap;
  int32_t* centres = heapArrayAlloc<int32_t>(heap, 2 * int64_t{n});
  int32_t* sizes = heapArrayAlloc<int32_t>(heap, n);
  int32_t* nearMatrix = heapArrayAlloc<int32_t>(heap, int64_t{n} * n);
  qel_kst_tak_ContourPoint* next =
      heapArrayAlloc<qel_kst_tak_ContourPoint>(heap, int64_t{n} * QEL_CONTOUR_POINTS);
  if (centres == nullptr || sizes == nullptr || nearMatrix == nullptr || next == nullptr) {
    heapArrayFree(heap, centres);
    heapArrayFree(heap, sizes);
    heapArrayFree(heap, nearMatrix);
    heapArrayFree(heap, next);
    return QEL_ERROR_GENERAL;
  }
  const PointClamp clamp = makeClamp(engine->width, engine->height);

  // Start ellipses around the even face boxes.
  int32_t maxSize = 0;
  for (int32_t p = 0; p < n; ++p) {
    const qel_kst_tak_FaceFinderFace* f = info->faces[p];
    const int32_t s = f->size > 0 ? f->size : 0;
    sizes[p] = s;
    if (s > maxSize) maxSize = s;
    const int64_t cx = ((int64_t{f->x} & ~int64_t{1}) + ((int64_t{f->x} + s) & ~int64_t{1})) >> 1;
    const int64_t cy = ((int64_t{f->y} & ~int64_t{1}) + ((int64_t{f->y} + s) & ~int64_t{1})) >> 1;
    centres[2 * p] = clampTo(cx, -(1 << 28), 1 << 28);
    centres[2 * p + 1] = clampTo(cy, -(1 << 28), 1 << 28);
    int32_t rx = s >> 1, ry = (3 * s) >> 2;
    if (turned != nullptr && turned[p] == 1) {
      const int32_t t = rx;
      rx = ry;
      ry = t;
    }
    for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) {
      const int64_t i = int64_t{p} * QEL_CONTOUR_POINTS + k;
      radiiX[i] = rx;
      radiiY[i] = ry;
      points[i] = contourPoint(rx, ry, k, centres[2 * p], centres[2 * p + 1], clamp);
    }
  }
  // Persons whose faces are close count as near and never hold each other back.
  for (int32_t p = 0; p < n; ++p)
    for (int32_t q = 0; q < n; ++q) {
      const int64_t dist = std::abs(int64_t{centres[2 * p]} - centres[2 * q]) +
                           std::abs(int64_t{centres[2 * p + 1]} - centres[2 * q + 1]);
      const int64_t small = sizes[p] < sizes[q] ? sizes[p] : sizes[q];
      nearMatrix[p * n + q] = (p == q || dist < (3 * small) / 2) ? 1 : 0;
    }
  // Steps: each tests the points of the previous step.
  const int32_t steps = maxSize / 2;
  for (int32_t step = 0; step < steps; ++step) {
    for (int32_t p = 0; p < n; ++p) {
      for (int32_t k = 0; k < QEL_CONTOUR_POINTS; ++k) {
        const int64_t i = int64_t{p} * QEL_CONTOUR_POINTS + k;
        const qel_kst_tak_ContourPoint& pt = points[i];
        bool blocked = false;
        for (int32_t q = 0; q < n && !blocked; ++q) {
          if (nearMatrix[p * n + q] == 1) continue;
          const qel_kst_tak_ContourPoint* other = points + int64_t{q} * QEL_CONTOUR_POINTS;
          for (int32_t l = 0; l < QEL_CONTOUR_POINTS; ++l) {
            const int64_t dist =
                std::abs(int64_t{pt.x} - other[l].x) + std::abs(int64_t{pt.y} - other[l].y);
            if (dist < minDistance) {
              blocked = true;
              break;
            }
          }
        }
        // Radii never go below 0: a negative radius would put the point on
        // the far side of the face.
        const int32_t delta = blocked ? -3 : 3;
        radiiX[i] = clampTo(int64_t{radiiX[i]} + delta, 0, 1 << 28);
        radiiY[i] = clampTo(int64_t{radiiY[i]} + delta, 0, 1 << 28);
        next[i] = contourPoint(radiiX[i], radiiY[i], k, centres[2 * p], centres[2 * p + 1], clamp);
      }
    }
    for (int64_t i = 0; i < int64_t{n} * QEL_CONTOUR_POINTS; ++i) points[i] = next[i];
  }
  heapArrayFree(heap, centres);
  heapArrayFree(heap, sizes);
  heapArrayFree(heap, nearMatrix);
  heapArrayFree(heap, next);
  return QEL_OK;
}
