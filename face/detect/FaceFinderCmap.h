// Skin colour map: the image classified on a grid of square cells into
// colours skin can have (1) and cannot (0), kept as an integral table so that
// the window scan counts a window's compatible cells in four reads.  Cell
// (i, j) stands for image pixel (i x cellSize, j x cellSize).  Every sample
// position is clamped into the image, so any cell size and grid are safe.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FaceFinderCmap {
  int32_t gridStride;  // cell columns + 1 (-1 when cleared)
  int32_t gridRows;    // cell rows + 1 (-1 when cleared)
  int32_t cellSize;    // side of a cell in pixels; -1 until set
  int32_t originX;     // image column of cell (0, 0): always 0
  int32_t originY;     // image row of cell (0, 0): always 0
  int32_t capacity;    // bytes of table (-1 when cleared)
  uint32_t* table;     // integral of the cell flags, gridRows x gridStride
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceFinderCmap;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceFinderCmap(qel_kst_tak_FaceFinderCmap* cmap,
                                                       qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceFinderCmap(qel_kst_tak_FaceFinderCmap* cmap);
QEL_API QelResult qel_kst_tak_FaceFinderCmap_clear(qel_kst_tak_FaceFinderCmap* cmap);
// Sizes the table for cellColumns x cellRows cells (unchanged counts change
// nothing).  QEL_ERROR_PARAM for negative counts, QEL_ERROR_MALLOC.
QEL_API QelResult qel_kst_tak_FaceFinderCmap_init(qel_kst_tak_FaceFinderCmap* cmap,
                                                  int32_t cellColumns, int32_t cellRows);
// Classifies every cell and fills the table.  QEL_ERROR_STATE without a
// table, QEL_ERROR_UNSUPPORTED for an origin other than (0, 0) or a format
// without a classifier, QEL_ERROR_PARAM for a cell size below 1 or an image
// without pixels.
QEL_API QelResult qel_kst_tak_FaceFinderCmap_set(qel_kst_tak_FaceFinderCmap* cmap,
                                                 const qel_kst_tak_Image* image, int32_t originX,
                                                 int32_t originY, int32_t cellSize);
// Number of compatible cells in an image rectangle (cell range clamped to
// the map); QEL_ERROR_STATE when no map is set.
QEL_API uint32_t qel_kst_tak_FaceFinderCmap_getSum(const qel_kst_tak_FaceFinderCmap* cmap,
                                                   int32_t x, int32_t y, int32_t w, int32_t h);
// Makes the cells of an image rectangle read as 0.  QEL_ERROR_MALLOC (map
// unchanged) when the scratch rows cannot be had; QEL_ERROR_STATE when no map
// is set.
QEL_API QelResult qel_kst_tak_FaceFinderCmap_clearRect(qel_kst_tak_FaceFinderCmap* cmap, int32_t x,
                                                       int32_t y, int32_t w, int32_t h);
// Heap bytes (block headers included) of the table for these counts plus
// the largest scratch that clearRect takes; -1 for refused counts.
QEL_API int32_t qel_kst_tak_FaceFinderCmap_getBufferSize(int32_t cellColumns, int32_t cellRows);

// Per-format classifiers behind set.
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncRgb565_set(qel_kst_tak_FaceFinderCmap* cmap,
                                                           const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncRgb888_set(qel_kst_tak_FaceFinderCmap* cmap,
                                                           const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncUint8888_set(qel_kst_tak_FaceFinderCmap* cmap,
                                                             const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYuv420Planar_set(qel_kst_tak_FaceFinderCmap* cmap,
                                                                 const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYuv420Semiplanar_set(
    qel_kst_tak_FaceFinderCmap* cmap, const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYvu420Semiplanar_set(
    qel_kst_tak_FaceFinderCmap* cmap, const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYuv422Planar_set(qel_kst_tak_FaceFinderCmap* cmap,
                                                                 const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYuv422Semiplanar_set(
    qel_kst_tak_FaceFinderCmap* cmap, const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYvu422Semiplanar_set(
    qel_kst_tak_FaceFinderCmap* cmap, const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYuv422Interleaved_set(
    qel_kst_tak_FaceFinderCmap* cmap, const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderCmapFuncYuv444Interleaved_set(
    qel_kst_tak_FaceFinderCmap* cmap, const qel_kst_tak_Image* image);
