// A bounded list of feature points on the engine heap, and the grid corner
// detector that fills it: a Harris-type response on a sampling grid of a grey
// image, the strongest response of every square cell as one point, the list
// cut to the strongest N, and, when fewer survive, cells split into quadrants
// to find more.
#pragma once

#include <cstdint>

#include "align/FeatPnt.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FeatPntList {
  qel_kst_tak_FeatPnt* points;  // capacity records, NULL for capacity 0
  int32_t count;
  int32_t capacity;
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FeatPntList;

}  // extern "C"

// An empty list with room for capacity points.  When the array cannot be
// taken the list is left with capacity 0 and 0x80000004 is returned.
QEL_API QelResult qel_kst_tak_construct_FeatPntList(qel_kst_tak_FeatPntList* list, int32_t capacity,
                                                    qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FeatPntList(qel_kst_tak_FeatPntList* list);
QEL_API QelResult qel_kst_tak_FeatPntList_init(qel_kst_tak_FeatPntList* list);
// Appends a copy; the new count, or 0x80000002 when the list is full.
QEL_API QelResult qel_kst_tak_FeatPntList_add(qel_kst_tak_FeatPntList* list,
                                              const qel_kst_tak_FeatPnt* point);
// Appends the strongest response inside a cell (image pixels) of the feature
// image; the new count, 0x80000002 when the cell has no
// usable response or the list is full, 0x80000001 for bad arguments or a cell
// that is empty on the grid or reaches outside the feature image.
QEL_API QelResult qel_kst_tak_FeatPntList_addFeatPnt(qel_kst_tak_FeatPntList* list,
                                                     const RectInt32* cell,
                                                     const qel_kst_tak_Image* featureImage,
                                                     int32_t step, int32_t thresholdFlag,
                                                     int32_t gain);
// Stable sort by strength, strongest first, keeping at most n points.
QEL_API QelResult qel_kst_tak_FeatPntList_strip(qel_kst_tak_FeatPntList* list, int32_t n);
// Replaces point i by the points of the four quadrants of its cell.
QEL_API QelResult qel_kst_tak_FeatPntList_div(qel_kst_tak_FeatPntList* list, int32_t i,
                                              const qel_kst_tak_Image* featureImage, int32_t step,
                                              int32_t gain);
// Corner responses of a "UINT8" image on a grid of the given step, into an
// "INT32" feature image.
QEL_API QelResult qel_kst_tak_calcFeatImage(qel_kst_tak_Image* featureImage,
                                            const qel_kst_tak_Image* image, int32_t step,
                                            int32_t blockSize, int32_t window);
// Fills the list with up to n well-spread corner points of a "UINT8" image.
QEL_API QelResult qel_kst_tak_calcFeatPntList(qel_kst_tak_FeatPntList* list,
                                              const qel_kst_tak_Image* image, int32_t n,
                                              int32_t blockSize, int32_t thresholdFlag,
                                              int32_t gain, int32_t window);

namespace qel {

// The cell side and sampling step that calcFeatPntList uses for a W x H image
// and n points.
struct FeatGridPlan {
  int32_t cell;
  int32_t step;
};
FeatGridPlan featGridPlan(int32_t width, int32_t height, int32_t n);

}  // namespace qel
