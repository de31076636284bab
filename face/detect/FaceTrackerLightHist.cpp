/*
 * Sets up, ranks and compares the counts of one colour histogram. A histogram goes through init,
 * which derives the bit layout of a bin index and allocates the arrays, then has its counts filled
 * in, then through compile, which ranks the non-zero bins. cor2 walks the ranking of the
 * reference, so the reference must be compiled again after its counts change, while the candidate
 * needs only its counts. cor ignores the ranking and reads every bin.
 */
#include "face/detect/FaceTrackerLightHist.h"

#include <cstdint>

#include "runtime/HeapBlocks.h"

namespace {

constexpr int32_t kChannelCount = 3;  // Y, U, V

void freeArray(qel_kst_tak_Heap* heap, int32_t*& array) {
  if (array != nullptr) qel::heapArrayFree(heap, array);
}

bool validDrop(int32_t bits) {
  return bits >= 0 && bits <= 8;
}

// Number of components (1..3) of a configuration, 0 when it is not usable.
int32_t componentCount(const int32_t* channels, const int32_t* dropBits) {
  // Counts the present components from the front: dropBits {2, 2, -1} gives 2, while {-1, 2, 2}
  // gives 0 and is refused.
  int32_t dims = 0;
  while (dims < kChannelCount && dropBits[dims] >= 0) ++dims;
  // With {2, -1, 2} the count stops at 1 and the third entry is found here, so the configuration
  // is refused instead of being cut to one component.
  for (int32_t k = dims; k < kChannelCount; ++k) {
    if (dropBits[k] >= 0) return 0;  // a gap between present components
  }
  if (dims == 0) return 0;
  for (int32_t k = 0; k < dims; ++k) {
    if (!validDrop(dropBits[k]) || channels[k] < 0 || channels[k] >= kChannelCount) return 0;
  }
  // Only the first channel is stored, and histBinOf reads the second component from channel + 1,
  // so any other pairing could not be represented.
  if (dims >= 2 && channels[1] != channels[0] + 1) return 0;
  return dims;
}

bool sameShape(const qel_kst_tak_FaceTrackerLightHist& a,
               const qel_kst_tak_FaceTrackerLightHist& b) {
  // Equal bin counts keep a bin index taken from one histogram in range for the other.
  return a.bins != nullptr && b.bins != nullptr && a.binCount == b.binCount;
}

// Inserts a bin into the top list, which stays ordered by count (largest
// first) and, among equal counts, by index.  Bins arrive in index order, so a
// new bin goes behind every entry whose count is not below its own.
void insertTop(qel_kst_tak_FaceTrackerLightHist& hist, int32_t bin) {
  const int32_t count = hist.bins[bin];
  int32_t pos = hist.topUsed;
  while (pos > 0 && hist.bins[hist.topBins[pos - 1]] < count) --pos;
  // The list is full and no entry has a smaller count, so the bin is dropped.
  if (pos >= hist.topCapacity) return;
  // The shift ends in a fresh slot while there is room, otherwise on the last entry, which is
  // overwritten.
  const int32_t last = hist.topUsed < hist.topCapacity ? hist.topUsed : hist.topCapacity - 1;
  for (int32_t k = last; k > pos; --k) hist.topBins[k] = hist.topBins[k - 1];
  hist.topBins[pos] = bin;
  if (hist.topUsed < hist.topCapacity) ++hist.topUsed;
}

}  // namespace

QelResult qel_kst_tak_construct_FaceTrackerLightHist(qel_kst_tak_FaceTrackerLightHist* hist,
                                                     qel_kst_tak_Heap* heap) {
  if (hist == nullptr) return QEL_ERROR_PARAM;
  *hist = qel_kst_tak_FaceTrackerLightHist{};
  // Absent parts are marked -1 because 0 is a real channel and a real number of dropped bits.
  hist->channel3 = -1;
  hist->dropBits1 = hist->dropBits2 = hist->dropBits3 = -1;
  hist->compareMode = QEL_HIST_COMPARE_SHORTAGE;
  hist->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceTrackerLightHist(qel_kst_tak_FaceTrackerLightHist* hist) {
  return qel_kst_tak_FaceTrackerLightHist_clear(hist);
}

QelResult qel_kst_tak_FaceTrackerLightHist_clear(qel_kst_tak_FaceTrackerLightHist* hist) {
  if (hist == nullptr) return QEL_ERROR_PARAM;
  freeArray(hist->heap, hist->bins);
  freeArray(hist->heap, hist->topBins);
  hist->topUsed = 0;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerLightHist_init(qel_kst_tak_FaceTrackerLightHist* hist,
                                                const int32_t* channels, const int32_t* dropBits,
                                                int32_t topCount) {
  if (hist == nullptr || channels == nullptr || dropBits == nullptr) return QEL_ERROR_PARAM;
  // Runs before anything is checked or overwritten, so the old arrays are not leaked and a refused
  // configuration leaves the histogram without arrays.
  qel_kst_tak_FaceTrackerLightHist_clear(hist);
  const int32_t dims = componentCount(channels, dropBits);
  if (dims == 0) return QEL_ERROR_PARAM;

  hist->dims = dims;
  hist->channel = channels[0];
  hist->channel3 = dims >= 3 ? channels[2] : -1;
  hist->dropBits1 = dropBits[0];
  hist->dropBits2 = dims >= 2 ? dropBits[1] : -1;
  hist->dropBits3 = dims >= 3 ? dropBits[2] : -1;
  hist->shift1 = 0;
  // Components are packed without gaps, the first in the lowest bits. Two components dropping 2
  // bits each take 6 bits, so shift2 is 6 and there are 4096 bins; the sample 200, 100 falls into
  // 50 | 25 << 6 = 1650.
  hist->shift2 = dims >= 2 ? 8 - hist->dropBits1 : 0;
  hist->shift3 = dims >= 3 ? 16 - hist->dropBits1 - hist->dropBits2 : 0;
  int32_t bins = 1;
  for (int32_t k = 0; k < dims; ++k) bins <<= 8 - dropBits[k];
  hist->binCount = bins;
  hist->topCapacity = topCount > 0 ? topCount : bins;
  hist->topUsed = 0;
  hist->total = 0;

  hist->bins = qel::heapArrayAlloc<int32_t>(hist->heap, hist->binCount);
  hist->topBins = qel::heapArrayAlloc<int32_t>(hist->heap, hist->topCapacity);
  // Both allocations are tried before the test, and clear then releases whichever one succeeded.
  if (hist->bins == nullptr || hist->topBins == nullptr) {
    qel_kst_tak_FaceTrackerLightHist_clear(hist);
    return QEL_ERROR_MALLOC;
  }
  for (int32_t i = 0; i < hist->binCount; ++i) hist->bins[i] = 0;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerLightHist_compile(qel_kst_tak_FaceTrackerLightHist* hist) {
  if (hist == nullptr) return QEL_ERROR_PARAM;
  if (hist->bins == nullptr || hist->topBins == nullptr) return QEL_ERROR_STATE;
  hist->topUsed = 0;
  // Ascending bin order is what makes insertTop put the lower index first among equal counts.
  for (int32_t bin = 0; bin < hist->binCount; ++bin) {
    if (hist->bins[bin] != 0) insertTop(*hist, bin);
  }
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerLightHist_cor2(const qel_kst_tak_FaceTrackerLightHist* reference,
                                                const qel_kst_tak_FaceTrackerLightHist* candidate,
                                                int32_t* distance) {
  if (reference == nullptr || candidate == nullptr || distance == nullptr) return QEL_ERROR_PARAM;
  if (!sameShape(*reference, *candidate) || reference->topBins == nullptr) return QEL_ERROR_PARAM;
  const int32_t mode = reference->compareMode;
  // An unknown mode is refused here, since the loop would otherwise add nothing and report a
  // distance of 0.
  if (mode < QEL_HIST_COMPARE_MIN || mode > QEL_HIST_COMPARE_SHORTAGE) return QEL_ERROR_GENERAL;
  int64_t sum = 0;
  for (int32_t k = 0; k < reference->topUsed; ++k) {
    const int32_t bin = reference->topBins[k];
    const int64_t r = reference->bins[bin];
    const int64_t c = candidate->bins[bin];
    if (mode == QEL_HIST_COMPARE_MIN) sum += r < c ? r : c;
    if (mode == QEL_HIST_COMPARE_ABS) sum += r > c ? r - c : c - r;
    // Reference counts 10 and 6 against 7 and 9 give 3 here, 6 in ABS mode and 13 in MIN mode: a
    // surplus in the candidate costs nothing.
    if (mode == QEL_HIST_COMPARE_SHORTAGE) sum += r > c ? r - c : 0;
  }
  *distance = static_cast<int32_t>(sum);
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerLightHist_cor(const qel_kst_tak_FaceTrackerLightHist* a,
                                               const qel_kst_tak_FaceTrackerLightHist* b,
                                               int32_t* value) {
  if (a == nullptr || b == nullptr || value == nullptr) return QEL_ERROR_PARAM;
  if (!sameShape(*a, *b)) return QEL_ERROR_PARAM;
  int64_t sum = 0;
  for (int32_t bin = 0; bin < a->binCount; ++bin) {
    const int64_t x = a->bins[bin];
    const int64_t y = b->bins[bin];
    if (a->compareMode == QEL_HIST_COMPARE_MIN) sum += x < y ? x : y;
    if (a->compareMode == QEL_HIST_COMPARE_ABS) sum += x > y ? x - y : y - x;
  }
  *value = static_cast<int32_t>(sum);
  return QEL_OK;
}
