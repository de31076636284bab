// Integral images of luminance over a sampled grid.  For a grid of
// gridWidth x gridHeight samples taken from an engine image at a fixed step,
// `sum` holds the running sum of the samples and `sumSq` the running sum of
// (sample x sample) >> 1, each as (gridHeight + 1) rows of gridStride entries
// whose row 0 and column 0 are 0.  Any rectangle's sum is four reads.
//
// Grid sample (i, j) stands for image pixel (originX + i x step,
// originY + j x step).  Sums are unsigned 32-bit and wrap; readers only take
// differences.  Both tables live in one owned heap block, `sumSq` right
// behind `sum`.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FaceFinderImage32 {
  int32_t gridStride;  // grid width + 1, entries per table row; -1 when empty
  int32_t gridRows;    // grid height + 1; -1 when empty
  uint32_t* sum;       // integral of the samples
  uint32_t* sumSq;     // integral of (sample x sample) >> 1
  int32_t originX;     // image column of grid sample (0, 0); -1 when unset
  int32_t originY;     // image row of grid sample (0, 0); -1 when unset
  int32_t step;        // image pixels between neighbouring samples; -1 when unset
  void* buffer;        // the owned block holding both tables
  int32_t bufferSize;  // bytes of buffer
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceFinderImage32;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceFinderImage32(qel_kst_tak_FaceFinderImage32* image32,
                                                          qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceFinderImage32(qel_kst_tak_FaceFinderImage32* image32);
// Frees the buffer and returns the record to its constructed state.
QEL_API QelResult qel_kst_tak_FaceFinderImage32_clear(qel_kst_tak_FaceFinderImage32* image32);
// Sizes the tables for gridWidth x gridHeight samples, growing the buffer
// only when it is too small, and zeroes row 0 and column 0.  Negative sizes
// give QEL_ERROR_PARAM, a buffer that cannot be had QEL_ERROR_MALLOC (and no
// buffer).
QEL_API QelResult qel_kst_tak_FaceFinderImage32_init(qel_kst_tak_FaceFinderImage32* image32,
                                                     int32_t gridWidth, int32_t gridHeight);
// Fills both tables from the image.  QEL_ERROR_STATE without a buffer,
// QEL_ERROR_UNSUPPORTED for a format without a filler, QEL_ERROR_PARAM when
// the step is below 1 or the sampled region leaves the image; a refused call
// changes nothing.
QEL_API QelResult qel_kst_tak_FaceFinderImage32_set(qel_kst_tak_FaceFinderImage32* image32,
                                                    const qel_kst_tak_Image* image, int32_t originX,
                                                    int32_t originY, int32_t step);
// Sum of the samples of an image rectangle; the grid range is clamped to the
// tables.  0 without a filled buffer.
QEL_API uint32_t qel_kst_tak_FaceFinderImage32_getSum(const qel_kst_tak_FaceFinderImage32* image32,
                                                      int32_t x, int32_t y, int32_t w, int32_t h);
// That sum divided by its number of samples; 0 for an empty range.
QEL_API uint32_t qel_kst_tak_FaceFinderImage32_getAvg(const qel_kst_tak_FaceFinderImage32* image32,
                                                      int32_t x, int32_t y, int32_t w, int32_t h);
// Heap bytes (block headers included) that init takes for such a grid; -1
// for negative or unallocatable sizes.
QEL_API int32_t qel_kst_tak_FaceFinderImage32_getBufferSize(int32_t gridWidth, int32_t gridHeight);

// Per-format fillers behind set; they read the origin and step already
// stored in the record.
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncYPacked_set(qel_kst_tak_FaceFinderImage32* image32,
                                                             const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncYuv422Interleaved_set(
    qel_kst_tak_FaceFinderImage32* image32, const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncRgb565_set(qel_kst_tak_FaceFinderImage32* image32,
                                                            const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncRgb888_set(qel_kst_tak_FaceFinderImage32* image32,
                                                            const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncUint8888_set(
    qel_kst_tak_FaceFinderImage32* image32, const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinderImageFuncYuv444Interleaved_set(
    qel_kst_tak_FaceFinderImage32* image32, const qel_kst_tak_Image* image);
