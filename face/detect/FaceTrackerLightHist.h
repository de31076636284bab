// One sparse colour histogram of the histogram tracker: counts of samples
// over one, two or three of the channels Y (0), U (1), V (2), each reduced by
// dropping low bits, with the indices of the most frequent bins kept apart so
// that two histograms can be compared over those bins only.
//
// The bin of a sample is (c1 >> dropBits1) << shift1 | (c2 >> dropBits2) <<
// shift2 | (c3 >> dropBits3) << shift3, where c1 is channel `channel`, c2 the
// channel after it and c3 channel `channel3`; absent channels add nothing.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

// Comparison modes of cor and cor2.
enum : int32_t {
  QEL_HIST_COMPARE_MIN = 0,       // sum of min(a, b)
  QEL_HIST_COMPARE_ABS = 1,       // sum of |a - b|
  QEL_HIST_COMPARE_SHORTAGE = 2,  // sum of max(0, reference - candidate)
};

typedef struct qel_kst_tak_FaceTrackerLightHist {
  int32_t channel;    // channel of the first bin-index component (0 Y, 1 U)
  int32_t channel3;   // channel of the third component, -1 none
  int32_t dropBits1;  // low bits dropped per component, -1 when absent
  int32_t dropBits2;
  int32_t dropBits3;
  int32_t shift1;  // bit position of each component in the bin index
  int32_t shift2;
  int32_t shift3;
  int32_t dims;         // components present: 1, 2 or 3
  int32_t binCount;     // product of 2^(8 - dropBits) over the present components
  int32_t* bins;        // binCount counts
  int32_t* topBins;     // bin indices, most frequent first
  int32_t topUsed;      // entries of topBins in use
  int32_t topCapacity;  // size of topBins
  int32_t total;        // samples taken into bins
  int32_t compareMode;  // QEL_HIST_COMPARE_*
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceTrackerLightHist;

}  // extern "C"

// No arrays, compare mode 2.
QEL_API QelResult qel_kst_tak_construct_FaceTrackerLightHist(qel_kst_tak_FaceTrackerLightHist* hist,
                                                             qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceTrackerLightHist(qel_kst_tak_FaceTrackerLightHist* hist);
// Frees bins and topBins; the configuration stays.
QEL_API QelResult qel_kst_tak_FaceTrackerLightHist_clear(qel_kst_tak_FaceTrackerLightHist* hist);

// channels[k] is the Y/U/V channel of bin-index component k and
// dropBits[k] its dropped low bits (0..8); a component is absent when its
// dropBits is negative.  The first component must be present, the second is
// the channel after the first, and components are present from the first on.  topCount above 0
// bounds the top list, else it holds every bin.  Clears first; zeroed bins; 0x80000001 for a bad
// configuration (nothing allocated), 0x80000004 when an array cannot be had.
QEL_API QelResult qel_kst_tak_FaceTrackerLightHist_init(qel_kst_tak_FaceTrackerLightHist* hist,
                                                        const int32_t* channels,
                                                        const int32_t* dropBits, int32_t topCount);
// Fills topBins with the most frequent non-zero bins, largest count first and,
// among equal counts, lower index first.  0x80000002 without arrays.
QEL_API QelResult qel_kst_tak_FaceTrackerLightHist_compile(qel_kst_tak_FaceTrackerLightHist* hist);
// Distance of candidate to reference over the reference's top bins, in the
// reference's compare mode; 0x80000000 for an unknown mode, 0x80000001 for
// histograms of different shapes or without arrays.
QEL_API QelResult qel_kst_tak_FaceTrackerLightHist_cor2(
    const qel_kst_tak_FaceTrackerLightHist* reference,
    const qel_kst_tak_FaceTrackerLightHist* candidate, int32_t* distance);
// Over all bins: mode 0 the sum of min(a, b), mode 1 the sum of |a - b|, any
// other mode 0.  0x80000001 for histograms of different shapes.
QEL_API QelResult qel_kst_tak_FaceTrackerLightHist_cor(const qel_kst_tak_FaceTrackerLightHist* a,
                                                       const qel_kst_tak_FaceTrackerLightHist* b,
                                                       int32_t* value);

namespace qel {

// Bin of a sample given as its Y, U, V values (0..255 each).
inline int32_t histBinOf(const qel_kst_tak_FaceTrackerLightHist& hist, const int32_t* yuv) {
  int32_t bin = (yuv[hist.channel] >> hist.dropBits1) << hist.shift1;
  if (hist.dims >= 2) bin |= (yuv[hist.channel + 1] >> hist.dropBits2) << hist.shift2;
  if (hist.dims >= 3) bin |= (yuv[hist.channel3] >> hist.dropBits3) << hist.shift3;
  return bin;
}

}  // namespace qel
