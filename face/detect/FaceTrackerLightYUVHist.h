// The colour description of one window for the histogram tracker: a
// luminance histogram and a chroma (U, V) histogram of a grid of samples,
// compared with a reference over the reference's most frequent bins.
#pragma once

#include <cstdint>

#include "face/detect/FaceTrackerLightHist.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/HeapBlocks.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FaceTrackerLightYUVHist {
  qel_kst_tak_FaceTrackerLightHist luminance;  // Y
  qel_kst_tak_FaceTrackerLightHist chroma;     // U, then V
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceTrackerLightYUVHist;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceTrackerLightYUVHist(
    qel_kst_tak_FaceTrackerLightYUVHist* hist, qel_kst_tak_Heap* heap);
QEL_API QelResult
qel_kst_tak_destruct_FaceTrackerLightYUVHist(qel_kst_tak_FaceTrackerLightYUVHist* hist);
// Sizes both histograms: Y with yDrop dropped bits and yTop top bins; U and V
// with uvDrop1 and uvDrop2 dropped bits and uvTop top bins.
QEL_API QelResult qel_kst_tak_FaceTrackerLightYUVHist_init(
    qel_kst_tak_FaceTrackerLightYUVHist* hist, int32_t yDrop, int32_t uvDrop1, int32_t uvDrop2,
    int32_t yTop, int32_t uvTop);
// Counts a grid of nx x ny samples: row j is (y0 + j stepY) >> 15, and the
// columns (x0 + i stepX) >> 15 for i < nx (positions in Q15; none when stepX
// is not positive).  Samples outside the image are taken from its nearest
// edge pixel.  With a reference only the reference's top bins are cleared
// first (no other bin of a candidate is read), else every bin.  Both totals
// become nx x ny, also when the format is refused (0x80000010).  0x80000001
// for a negative count, a histogram of another shape than the reference, or
// an image without its planes; 0x80000002 when the histograms have no arrays.
QEL_API QelResult qel_kst_tak_FaceTrackerLightYUVHist_setA(
    qel_kst_tak_FaceTrackerLightYUVHist* hist, const qel_kst_tak_Image* image, int32_t stepX,
    int32_t x0, int32_t stepY, int32_t y0, int32_t nx, int32_t ny,
    const qel_kst_tak_FaceTrackerLightYUVHist* reference);
QEL_API QelResult
qel_kst_tak_FaceTrackerLightYUVHist_compile(qel_kst_tak_FaceTrackerLightYUVHist* hist);
// Q15 similarity of a candidate to the reference: 32768 when the candidate
// holds every sample of the reference's top bins.
QEL_API QelResult qel_kst_tak_FaceTrackerLightYUVHist_cor(
    const qel_kst_tak_FaceTrackerLightYUVHist* reference,
    const qel_kst_tak_FaceTrackerLightYUVHist* candidate, int32_t* similarity);

namespace qel {

// Y, U and V of the pixel at (x, y) as the histogram tracker reads them, for
// the formats it supports; false for any other format or a missing plane.
// The coordinates must lie inside the image.
struct TrackerPixelReader {
  const qel_kst_tak_Image* image;
  int32_t kind;
  int32_t pos[4];
  void read(int32_t x, int32_t y, int32_t* yuv) const;
};
// 0, 0x80000010 for an unsupported format, 0x80000001 for missing planes or
// an empty image.
QelResult makeTrackerPixelReader(const qel_kst_tak_Image* image, TrackerPixelReader* reader);

}  // namespace qel

namespace qel {

// Heap bytes that init takes for a histogram pair of this configuration.
constexpr int64_t faceTrackerYuvHistHeapBytes(int32_t yDrop, int32_t uvDrop1, int32_t uvDrop2,
                                              int32_t yTop, int32_t uvTop) {
  const int64_t yBins = int64_t{1} << (8 - yDrop);
  const int64_t uvBins = (int64_t{1} << (8 - uvDrop1)) << (8 - uvDrop2);
  const int64_t word = sizeof(int32_t);
  return heapBlockBytes(yBins * word) + heapBlockBytes((yTop > 0 ? yTop : yBins) * word) +
         heapBlockBytes(uvBins * word) + heapBlockBytes((uvTop > 0 ? uvTop : uvBins) * word);
}

}  // namespace qel
