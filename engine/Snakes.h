// Closed active contour: a ring of points that a greedy step moves, one pixel
// at a time, towards a balance of smoothness (continuity and curvature), a
// pull towards the contour's own centre and attraction to strong gradients of
// a grey image.  The seam contour builds one of 60 points, places them and
// relaxes them on its difference image.
//
// Points are separate Heap blocks linked in a ring (next of the last point is
// the first); index[i] is the point whose index field is i.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_SnakesPoint {
  int32_t index;  // position in the contour
  int32_t x;
  int32_t y;
  struct qel_kst_tak_SnakesPoint* next;  // following point; the last links to the first
} qel_kst_tak_SnakesPoint;

typedef struct qel_kst_tak_Snakes {
  int32_t n;                        // number of points
  qel_kst_tak_SnakesPoint** index;  // n pointers in contour order, NULL when empty
  qel_kst_tak_Heap* heap;           // where points and arrays come from
} qel_kst_tak_Snakes;

}  // extern "C"

// Records the heap; an empty contour.
QEL_API QelResult qel_kst_tak_construct_Snakes(qel_kst_tak_Snakes* snakes, qel_kst_tak_Heap* heap);
// Heap bytes of a contour of n points, the greedy step's temporaries
// included; -1 for a negative n.
QEL_API int32_t qel_kst_tak_Snakes_getBufferSize(int32_t n);
// Makes n points (index k, x = y = -1) linked in a ring, and the index array;
// a contour made before is released first.  0x80000001 for a negative n;
// 0x80000004 when the heap is exhausted (the contour is then empty).
QEL_API QelResult qel_kst_tak_Snakes_init(qel_kst_tak_Snakes* snakes, int32_t n);
// Frees the points and the index array; the contour is empty afterwards.
QEL_API QelResult qel_kst_tak_destruct_Snakes(qel_kst_tak_Snakes* snakes);

// Point accessors; an index outside 0..n-1 (or nth outside 0..n) gives
// 0x80000001 and writes nothing.
QEL_API QelResult qel_kst_tak_Snakes_inputXY(qel_kst_tak_Snakes* snakes, int32_t i, int32_t x,
                                             int32_t y);
QEL_API QelResult qel_kst_tak_Snakes_getXY(const qel_kst_tak_Snakes* snakes, int32_t i, int32_t* x,
                                           int32_t* y);
QEL_API QelResult qel_kst_tak_Snakes_getPrevXY(const qel_kst_tak_Snakes* snakes, int32_t i,
                                               int32_t* x, int32_t* y);
QEL_API QelResult qel_kst_tak_Snakes_getNextXY(const qel_kst_tak_Snakes* snakes, int32_t i,
                                               int32_t* x, int32_t* y);
QEL_API QelResult qel_kst_tak_Snakes_getPrevPrevXY(const qel_kst_tak_Snakes* snakes, int32_t i,
                                                   int32_t* x, int32_t* y);
QEL_API QelResult qel_kst_tak_Snakes_getNextNextXY(const qel_kst_tak_Snakes* snakes, int32_t i,
                                                   int32_t* x, int32_t* y);
QEL_API QelResult qel_kst_tak_Snakes_getNthPrevXY(const qel_kst_tak_Snakes* snakes, int32_t i,
                                                  int32_t* x, int32_t* y, int32_t nth);
QEL_API QelResult qel_kst_tak_Snakes_getNthNextXY(const qel_kst_tak_Snakes* snakes, int32_t i,
                                                  int32_t* x, int32_t* y, int32_t nth);
// Removes point i; the points after it move down one place.  0x80000000 when
// fewer than 2 points exist, 0x80000001 for an index outside 0..n-1.
QEL_API QelResult qel_kst_tak_Snakes_remove(qel_kst_tak_Snakes* snakes, int32_t i);
// Sum of the image's first-plane bytes at all points (rows by the pitch);
// points outside the image add nothing.  0 when there are no points.
QEL_API int32_t qel_kst_tak_Snakes_calcImageEnergy(const qel_kst_tak_Snakes* snakes,
                                                   const qel_kst_tak_Image* image);
// One greedy step of every point on a "UINT8" image; moved receives the summed
// displacement (a diagonal move counts 2).  The centre term is used while
// iteration is at most 500.  0x80000001 for a missing argument or an image
// that is not an initialised UINT8 image, 0x80000004 when the temporaries
// cannot be allocated; the points are unchanged then and moved is 0.
QEL_API QelResult qel_kst_tak_Snakes_getNextShape(qel_kst_tak_Snakes* snakes,
                                                  const qel_kst_tak_Image* image, int32_t iteration,
                                                  int32_t* moved);
