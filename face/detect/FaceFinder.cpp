/*
 * Scans an image for faces in steps, each one window size with its own sampling step, window
 * spacing and rectangle. init loads the cascades and builds this schedule, start binds an image
 * and prepares the colour map and the integral image buffer, and each process call runs one step:
 * it fills the integral image, lets the classifier scan it and hands the candidates to the
 * tracker, from which the faces are read back. The image is kept by pointer, so it must stay valid
 * until the last process call. Most setters only store a value, and those that shape the finder's
 * own schedule take effect at the next init.
 */
#include "face/detect/FaceFinder.h"

#include <cstdint>

#include "face/detect/FaceFinderCascadeData.h"
#include "face/detect/FaceFinderSchedule.h"
#include "face/detect/FaceFinderUtil.h"
#include "runtime/HeapBlocks.h"

namespace {

using Finder = qel_kst_tak_FaceFinder;

// Marks a size limit, ratio or factor override that was never given. Factor overrides count from 1
// up, while getMaxDetectSize already takes 0 as a set limit.
constexpr int32_t kNotSet = -1;
// Passed to the classifier as its inclination mask; 15 sets the four lowest bits.
constexpr int32_t kDefaultInclination = 15;
constexpr int32_t kDefaultAccuracy = 4;
// The classifier uses a window's variance as index into the square-root table and lowers its
// variance limit to the table's size. With the default limit of 6400 the largest index is 6399, so
// a smaller table would turn away high-contrast windows.
constexpr int32_t kSqrtCount = 6401;
constexpr int32_t kInvSide = 40;
constexpr RectInt32 kNoSearchArea{0, 0, -1, -1};
// Colour-map cells of the interleaved formats span four rows of samples.
constexpr int32_t kInterleavedMinCell = 4;

// Factor of the accuracy table unless an override above 0 is set.
QelResult factorOf(const Finder& f, bool scale, int32_t* factor) {
  // An override is used without looking at the accuracy, so an accuracy that has no table entry
  // does no harm while both overrides are set.
  const int32_t override = scale ? f.scaleFactorOverride : f.stepFactorOverride;
  if (override > 0) {
    *factor = override;
    return QEL_OK;
  }
  *factor = scale ? qel::faceScaleFactorOf(f.accuracy) : qel::faceStepFactorOf(f.accuracy);
  // A factor of 0 is the table's sign for an accuracy it does not know; no schedule step can be
  // derived from it.
  return *factor != 0 ? QEL_OK : QEL_ERROR_STATE;
}

// The schedule's parameters, with the codes of the factor lookups.
QelResult paramsOf(const Finder& f, qel::FaceScheduleParams* params) {
  // Both lookups run even when the first fails, so every parameter is filled before the combined
  // code is returned.
  QelResult code = factorOf(f, true, &params->scaleFactor);
  code |= factorOf(f, false, &params->stepFactor);
  params->maxDetectSize = f.maxDetectSize;
  params->minDetectSize = f.minDetectSize;
  params->minDetectRatio = f.minDetectRatio;
  params->cellLimit = qel::faceCellLimitOf(f.memoryPreference);
  params->searchArea = f.searchArea;
  return code;
}

// Fills the arrays with the sorted schedule; the count comes first.
QelResult computeSchedule(const Finder& f, int32_t w, int32_t h, int32_t capacity, int32_t* count,
                          int32_t* sizes, int32_t* shrinks, int32_t* steps, RectInt32* rects) {
  // Works as a counting pass when capacity is 0 and the arrays are null: only count is written,
  // and the sort below gets 0 entries.
  qel::FaceScheduleParams params;
  QelResult code = paramsOf(f, &params);
  const QelResult built =
      qel::faceBuildSchedule(params, w, h, capacity, count, sizes, shrinks, steps, rects);
  if (built != QEL_OK) return built;
  // The count is what the schedule needs and may exceed what the arrays hold. A count of 12 at
  // capacity 0 sorts nothing; at capacity 12 it sorts all 12.
  const int32_t n = *count < capacity ? *count : capacity;
  code |= qel_kst_tak_FaceFinderUtil_sortParameters(n, sizes, shrinks, steps, rects);
  return code;
}

// Leaves the finder without a schedule. Arrays given through setParameters belong to the caller,
// so they are only forgotten here; the finder's own go back to the heap. Clearing externalSchedule
// at the end makes the next init build a schedule again.
void freeOwnSchedule(Finder& f) {
  if (f.externalSchedule == 0) {
    if (f.scheduleSizes != nullptr) qel::heapArrayFree(f.heap, f.scheduleSizes);
    if (f.scheduleShrinks != nullptr) qel::heapArrayFree(f.heap, f.scheduleShrinks);
    if (f.scheduleSteps != nullptr) qel::heapArrayFree(f.heap, f.scheduleSteps);
    if (f.scheduleRects != nullptr) qel::heapArrayFree(f.heap, f.scheduleRects);
  }
  f.scheduleSizes = f.scheduleShrinks = f.scheduleSteps = nullptr;
  f.scheduleRects = nullptr;
  f.stepCount = 0;
  f.stepIndex = 0;
  f.externalSchedule = 0;
}

// Allocates and fills the finder's own schedule for w x h.
QelResult buildOwnSchedule(Finder& f, int32_t w, int32_t h) {
  // The schedule is computed twice with the same parameters: once to learn its length, once to
  // fill arrays of exactly that length.
  int32_t count = 0;
  QelResult code = computeSchedule(f, w, h, 0, &count, nullptr, nullptr, nullptr, nullptr);
  // A failure code alone does not stop the build as long as steps were counted; the second pass
  // reports its own code.
  if (qelFailed(code) && count < 1) return code;
  f.scheduleSizes = qel::heapArrayAlloc<int32_t>(f.heap, count);
  f.scheduleShrinks = qel::heapArrayAlloc<int32_t>(f.heap, count);
  f.scheduleSteps = qel::heapArrayAlloc<int32_t>(f.heap, count);
  f.scheduleRects = qel::heapArrayAlloc<RectInt32>(f.heap, count);
  if (f.scheduleSizes == nullptr || f.scheduleShrinks == nullptr || f.scheduleSteps == nullptr ||
      f.scheduleRects == nullptr) {
    // Some of the four allocations may have succeeded. The free skips the null ones and resets the
    // pointers, so no half-built schedule is left for start or process.
    freeOwnSchedule(f);
    return code | QEL_ERROR_MALLOC;
  }
  // The count goes in by value as the capacity and comes back through the pointer as the number of
  // steps.
  code = computeSchedule(f, w, h, count, &count, f.scheduleSizes, f.scheduleShrinks,
                         f.scheduleSteps, f.scheduleRects);
  f.stepCount = count;
  return code;
}

// The lower bound is applied last, so it wins if the bounds cross.
int32_t clampInt(int32_t v, int32_t lo, int32_t hi) {
  if (v > hi) v = hi;
  return v < lo ? lo : v;
}

// Right and bottom are bounded below by the already clamped left and top, so the width and height
// never become negative. In an image 640 wide, left 700 and right 800 both become 640, an empty
// rectangle; the unset area (0, 0, -1, -1) becomes (0, 0, 0, 0).
RectInt32 clampToImage(RectInt32 r, const qel_kst_tak_Image& image) {
  r.left = clampInt(r.left, 0, image.width);
  r.top = clampInt(r.top, 0, image.height);
  r.right = clampInt(r.right, r.left, image.width);
  r.bottom = clampInt(r.bottom, r.top, image.height);
  return r;
}

bool isInterleaved(ImageFormat format) {
  return qel_kst_tak_Image_isYuv422Interleaved(format) != 0 ||
         qel_kst_tak_Image_isYuv444Interleaved(format) != 0;
}

// Colour-map cell side for an image: half the sampling step of the largest
// window, at least 1 (4 for the interleaved formats).
int32_t colourCellOf(const qel_kst_tak_Image& image) {
  // The shorter side is the largest square window that fits the image.
  const int32_t m = image.width < image.height ? image.width : image.height;
  // Starts at 1 so that the cell stays valid if the ratio lookup leaves it unwritten.
  int32_t shrink = 1;
  qel_kst_tak_FaceFinderUtil_getShrinkRatio(&shrink, m, QEL_FACE_WINDOW_SIZE);
  // Integer halving rounds down: a shrink of 7 gives cells of 3 pixels, a shrink of 3 gives 1,
  // which the interleaved formats then raise to 4.
  int32_t cell = shrink / 2 > 1 ? shrink / 2 : 1;
  if (isInterleaved(image.format) && cell < kInterleavedMinCell) cell = kInterleavedMinCell;
  return cell;
}

// Has to run for every image, also when the size is unchanged, because the classifier clears each
// accepted window from the map during the scan. Cells that would be cut by the right or bottom
// edge are left out: a width of 641 with cells of 4 gives 160 columns.
QelResult buildColourMap(Finder& f, const qel_kst_tak_Image& image) {
  const int32_t cell = colourCellOf(image);
  QelResult code =
      qel_kst_tak_FaceFinderCmap_init(&f.colourMap, image.width / cell, image.height / cell);
  if (qelFailed(code)) return code;
  return code | qel_kst_tak_FaceFinderCmap_set(&f.colourMap, &image, 0, 0, cell);
}

// True when the integral image holds every sample of a gridW x gridH grid
// from (left, top) at sampling step shrink.
bool integralCovers(const qel_kst_tak_FaceFinderImage32& ii, const RectInt32& rect, int32_t shrink,
                    int32_t gridW, int32_t gridH) {
  // A reserved but unfilled table has step -1 and fails here, since a scan step's shrink is at
  // least 1.
  if (ii.buffer == nullptr || ii.step != shrink || ii.gridStride < 1 || ii.gridRows < 1) {
    return false;
  }
  if (ii.originX > rect.left || ii.originY > rect.top) return false;
  // The table has one more entry per row and column than the grid has samples. With origin 0, step
  // 4 and a stride of 101 it reaches pixel 400, which just covers 90 samples from left 40 (40 + 4
  // x 90 = 400). The sums are 64-bit so that large extents cannot overflow.
  const int64_t right = ii.originX + int64_t{ii.gridStride - 1} * ii.step;
  const int64_t bottom = ii.originY + int64_t{ii.gridRows - 1} * ii.step;
  return right >= rect.left + int64_t{shrink} * gridW &&
         bottom >= rect.top + int64_t{shrink} * gridH;
}

// Makes the integral image ready for one scan step. Successive steps with the same shrink inside
// the covered area share one table, so the costly fill runs only when the shrink changes or the
// area grows. The check does not look at which image was summed; start clears the table for that
// reason.
QelResult prepareIntegralImage(Finder& f, const RectInt32& rect, int32_t shrink) {
  const int32_t gridW = qel::faceGridSamples(rect.right - rect.left, shrink);
  const int32_t gridH = qel::faceGridSamples(rect.bottom - rect.top, shrink);
  if (integralCovers(f.integralImage, rect, shrink, gridW, gridH)) return QEL_OK;
  QelResult code = qel_kst_tak_FaceFinderImage32_init(&f.integralImage, gridW, gridH);
  if (!qelFailed(code)) {
    code |=
        qel_kst_tak_FaceFinderImage32_set(&f.integralImage, f.image, rect.left, rect.top, shrink);
  }
  // A table that was not filled must never be taken for this image's.
  if (qelFailed(code)) qel_kst_tak_FaceFinderImage32_clear(&f.integralImage);
  return code;
}

// Everything one scan step needs, from the schedule or from the parameters.
struct ScanStep {
  // Window side in image pixels; 0 marks the end of the schedule.
  int32_t size;
  // Image pixels between two samples of the integral image.
  int32_t shrink;
  // Image pixels the window moves between two positions, across and down.
  int32_t step;
  // Scanned area in image pixels, clamped to the current image.
  RectInt32 rect;
};

// Only the sizes are required. A caller's schedule may leave out the other three arrays, and each
// missing value is then derived from the window size or the finder's settings.
QelResult scanStepOf(const Finder& f, int32_t index, ScanStep* s) {
  QelResult code = QEL_OK;
  s->size = f.scheduleSizes[index];
  if (f.scheduleShrinks != nullptr) {
    s->shrink = f.scheduleShrinks[index];
  } else {
    code |= qel_kst_tak_FaceFinderUtil_getShrinkRatio(&s->shrink, s->size, QEL_FACE_WINDOW_SIZE);
  }
  if (f.scheduleSteps != nullptr) {
    s->step = f.scheduleSteps[index];
  } else {
    int32_t factor = 0;
    code |= factorOf(f, false, &factor);
    // The factor is Q15 (32768 is 1.0) and adding 16384 rounds to nearest. A factor of 4096 with
    // size 20 is 2.5 pixels: (81920 + 16384) >> 15 = 3. The product is taken in 64 bits because it
    // can exceed 32.
    s->step = static_cast<int32_t>((int64_t{factor} * s->size + 16384) >> 15);
  }
  if (f.scheduleRects != nullptr) {
    s->rect = f.scheduleRects[index];
  } else {
    qel::FaceScheduleParams params{};
    params.searchArea = f.searchArea;
    s->rect = qel::faceScanArea(params, f.image->width, f.image->height);
  }
  // The schedule was made for the size given to init or by the caller, and the image given to
  // start may be smaller, so every rectangle is cut to the image before samples are read.
  s->rect = clampToImage(s->rect, *f.image);
  // Later code divides by the shrink. A size or step below 1 that gets past this check is refused
  // by the classifier.
  if (s->shrink < 1 || s->size < 0) code |= QEL_ERROR_PARAM;
  return code;
}

// The integral image comes first because both the classifier and the tracker are given it. The
// scan is abandoned only if that table fails.
QelResult runScanStep(Finder& f, const ScanStep& s) {
  QelResult code = prepareIntegralImage(f, s.rect, s.shrink);
  if (qelFailed(code)) return code;
  qel_kst_tak_FaceFinderCmap* cmap = f.useColorMode != 0 ? &f.colourMap : nullptr;
  // The classifier sets its candidate count to 0 before checking its arguments, so a refused scan
  // does not pass the previous step's candidates to the tracker. A null map turns the colour gate
  // off.
  code |= qel_kst_tak_FaceClassifier_find(&f.classifier, &f.integralImage, cmap, &s.rect, s.size,
                                          s.step, f.inclinationType);
  // The scan's candidates stand even when the colour map could not be thinned.
  for (int32_t i = 0; i < f.classifier.candidateCount; ++i) {
    code |= qel_kst_tak_FaceTracker_addFace(&f.trackers, f.image, &f.integralImage, &f.classifier,
                                            &f.classifier.candidates[i]);
  }
  return code;
}

// Gives the integral image the buffer of the schedule's largest step before
// the scan begins.  Grown step by step instead, each larger table would be
// allocated while the smaller one's block sits between the blocks of the
// scan's candidates and faces, and the heap would need room for both.
QelResult reserveIntegralImage(Finder& f) {
  int64_t largest = 0;
  int32_t gridW = 0, gridH = 0;
  for (int32_t i = 0; i < f.stepCount; ++i) {
    // A size of 0 ends the schedule here just as it does in process.
    if (f.scheduleSizes[i] == 0) break;
    ScanStep s;
    // A step that cannot be resolved is left out of the reservation; process reports its error
    // when it gets there.
    if (qelFailed(scanStepOf(f, i, &s))) continue;
    const int32_t w = qel::faceGridSamples(s.rect.right - s.rect.left, s.shrink);
    const int32_t h = qel::faceGridSamples(s.rect.bottom - s.rect.top, s.shrink);
    // Counts table entries, which is enough to compare steps: a grid of 100 x 50 samples has 101 x
    // 51 = 5151.
    const int64_t bytes = (int64_t{w} + 1) * (int64_t{h} + 1);
    if (bytes > largest) {
      largest = bytes;
      gridW = w;
      gridH = h;
    }
  }
  // No usable step was found, so there is nothing to reserve.
  if (largest == 0) return QEL_OK;
  const QelResult code = qel_kst_tak_FaceFinderImage32_init(&f.integralImage, gridW, gridH);
  // The reserved table holds no image yet: its step and origin stay unset,
  // so no scan step takes it for its own before filling it.
  f.integralImage.step = -1;
  // The origin is reset together with the step, so the reserved table claims no position in the
  // image.
  f.integralImage.originX = f.integralImage.originY = -1;
  return code;
}

// Reports the end of the scan to the caller. The index is the step count even when the finder
// stopped earlier at a size of 0; the finder's own stepIndex is not moved, so further process
// calls give the same answer.
void finish(Finder& f, int32_t* stepIndex, int32_t* more) {
  *more = 0;
  *stepIndex = f.stepCount;
}

}  // namespace

// Adds up the heap bytes the finder needs for an image of this size, without needing a finder.
// Returns -1 for an empty size or when one of the parts cannot be sized. It measures schedules
// made with the accuracy table's factors, so the longer schedules that small factor overrides can
// produce are not covered.
int32_t qel_kst_tak_FaceFinder_getBufferSize(int32_t width, int32_t height) {
  if (width < 1 || height < 1) return -1;
  qel_kst_tak_FaceFinderCascadeSet set;
  qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&set);
  const int64_t parts[] = {
      qel_kst_tak_FaceFinderCascadeTreeSC_getBufferSize(&set),
      qel_kst_tak_FaceFinderTbl_getBufferSize(kSqrtCount, kInvSide),
      qel_kst_tak_FaceClassifier_getBufferSize(),
      qel_kst_tak_FaceTracker_getBufferSize(width, height, QEL_FACE_FINDER_BUFFER_TRACKERS),
  };
  // Summed in 64 bits and narrowed only at the end, so the parts cannot overflow on the way.
  int64_t total = 0;
  for (const int64_t part : parts) {
    if (part < 0) return -1;
    total += part;
  }

  // The largest schedule and integral image over every accuracy at the
  // memory preferences that bound the integral image by default or tighter.
  int64_t steps = 1, integral = 0;
  for (const int32_t preference : {qel::kFaceMemoryPreferenceDefault, 3}) {
    const int32_t limit = qel::faceCellLimitOf(preference);
    for (int32_t accuracy = 0; accuracy < qel::kFaceAccuracyCount; ++accuracy) {
      // No size limits and no search area, so the whole image is scheduled from the base window
      // up.
      qel::FaceScheduleParams params{qel::faceScaleFactorOf(accuracy),
                                     qel::faceStepFactorOf(accuracy),
                                     kNotSet,
                                     QEL_FACE_WINDOW_SIZE,
                                     kNotSet,
                                     limit,
                                     kNoSearchArea};
      int32_t count = 0;
      // A counting pass with capacity 0; if it leaves the count at 0, the minimum of one step
      // stands.
      qel::faceBuildSchedule(params, width, height, 0, &count, nullptr, nullptr, nullptr, nullptr);
      if (count > steps) steps = count;
    }
    const int64_t bytes = qel::faceLargestIntegralImageBytes(width, height, limit);
    if (bytes < 0) return -1;
    if (bytes > integral) integral = bytes;
  }
  // Three integer arrays and one of rectangles, the same four blocks that buildOwnSchedule
  // allocates; a new schedule array has to be added in both places.
  total += 3 * qel::heapBlockBytes(steps * int64_t{sizeof(int32_t)}) +
           qel::heapBlockBytes(steps * int64_t{sizeof(RectInt32)});
  total += integral;

  // The colour map at the finest cell an image of this size gets.
  qel_kst_tak_Image probe{};
  probe.width = width;
  probe.height = height;
  // A format without the interleaved minimum of 4, so the cells are as small as they can be and
  // the map as large.
  probe.format = QEL_FORMAT_YUV420_SEMIPLANAR;
  const int32_t cell = colourCellOf(probe);
  const int32_t cmap = qel_kst_tak_FaceFinderCmap_getBufferSize(width / cell, height / cell);
  if (cmap < 0) return -1;
  total += cmap;
  return qel::clampBufferSize(total);
}

// The codes are combined rather than returned early, so every member is constructed and every
// pointer is null even if one constructor fails; a later clear or destruct relies on that.
QelResult qel_kst_tak_construct_FaceFinder(Finder* finder, qel_kst_tak_Heap* heap) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_construct_FaceFinderCascadeTreeSC(&finder->cascadeTree, heap);
  code |= qel_kst_tak_construct_FaceClassifier(&finder->classifier, heap);
  code |= qel_kst_tak_construct_FaceTracker(&finder->trackers, heap);
  code |= qel_kst_tak_construct_FaceFinderImage32(&finder->integralImage, heap);
  code |= qel_kst_tak_construct_FaceFinderCmap(&finder->colourMap, heap);
  code |= qel_kst_tak_construct_FaceFinderTbl(&finder->tables, heap);
  // Null makes the first init fetch the default cascade set.
  finder->cascadeSetPtr = nullptr;
  finder->image = nullptr;
  finder->width = finder->height = kNotSet;
  finder->useColorMode = 1;
  finder->externalSchedule = 0;
  finder->inclinationType = kDefaultInclination;
  finder->stepCount = finder->stepIndex = 0;
  finder->scheduleSizes = finder->scheduleShrinks = finder->scheduleSteps = nullptr;
  finder->scheduleRects = nullptr;
  finder->accuracy = kDefaultAccuracy;
  finder->memoryPreference = qel::kFaceMemoryPreferenceDefault;
  finder->scaleFactorOverride = finder->stepFactorOverride = kNotSet;
  finder->maxDetectSize = finder->minDetectSize = finder->minDetectRatio = kNotSet;
  finder->searchArea = kNoSearchArea;
  finder->heap = heap;
  return code;
}

// clear comes first because it returns the schedule arrays, which belong to the finder itself and
// to none of the members destructed after it.
QelResult qel_kst_tak_destruct_FaceFinder(Finder* finder) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_FaceFinder_clear(finder);
  code |= qel_kst_tak_destruct_FaceTracker(&finder->trackers);
  code |= qel_kst_tak_destruct_FaceClassifier(&finder->classifier);
  code |= qel_kst_tak_destruct_FaceFinderImage32(&finder->integralImage);
  code |= qel_kst_tak_destruct_FaceFinderCmap(&finder->colourMap);
  code |= qel_kst_tak_destruct_FaceFinderTbl(&finder->tables);
  return code;
}

// Resets the size limits and the search area, but keeps accuracy, memory preference, factor
// overrides and colour mode. The tracker is left alone too; clearTracker is the call for that.
// With the schedule gone, start and process return QEL_ERROR_STATE until init or setParameters
// supplies another.
QelResult qel_kst_tak_FaceFinder_clear(Finder* finder) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->maxDetectSize = finder->minDetectSize = finder->minDetectRatio = kNotSet;
  finder->searchArea = kNoSearchArea;
  QelResult code = qel_kst_tak_FaceFinderCascadeTreeSC_clear(&finder->cascadeTree);
  freeOwnSchedule(*finder);
  code |= qel_kst_tak_FaceClassifier_clear(&finder->classifier);
  code |= qel_kst_tak_FaceFinderImage32_clear(&finder->integralImage);
  code |= qel_kst_tak_FaceFinderCmap_clear(&finder->colourMap);
  code |= qel_kst_tak_FaceFinderTbl_clear(&finder->tables);
  return code;
}

// Gives up the per-image buffers between scans and keeps the schedule, the tables and the tracker.
// Only start builds the colour map, so a scan in colour mode has to be started anew afterwards.
QelResult qel_kst_tak_FaceFinder_clearTmpBuffer(Finder* finder) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  QelResult code = qel_kst_tak_FaceFinderImage32_clear(&finder->integralImage);
  code |= qel_kst_tak_FaceFinderCmap_clear(&finder->colourMap);
  code |= qel_kst_tak_FaceFinderCascadeTreeSC_clearTmpBuffer(&finder->cascadeTree);
  return code;
}

// Goes on after a failing part and returns all codes combined. Once it has run, the finder must
// stay at its address: the classifier holds pointers to the tree and the tables inside it, and
// cascadeSetPtr may point into it as well.
QelResult qel_kst_tak_FaceFinder_init(Finder* finder, int32_t width, int32_t height) {
  if (finder == nullptr || width < 1 || height < 1) return QEL_ERROR_PARAM;
  finder->width = width;
  finder->height = height;

  QelResult code = QEL_OK;
  // Taken once; later calls load again from the same set.
  if (finder->cascadeSetPtr == nullptr) {
    code |= qel_kst_tak_FaceFinderCascadeTreeSC_getCascadePtr(&finder->cascadeTree.cascadeSet);
    finder->cascadeSetPtr = &finder->cascadeTree.cascadeSet;
  }
  code |=
      qel_kst_tak_FaceFinderCascadeTreeSC_loadCascade2(&finder->cascadeTree, finder->cascadeSetPtr);
  code |= qel_kst_tak_FaceFinderCascadeTreeSC_setAccuracy(&finder->cascadeTree, finder->accuracy);

  // The finder's own schedule follows the size and parameters of every init;
  // a caller's schedule stays as given.
  if (finder->externalSchedule == 0) {
    // The old arrays are freed before the new ones are allocated, so the heap never has to hold
    // two schedules.
    freeOwnSchedule(*finder);
    code |= buildOwnSchedule(*finder, width, height);
  }

  code |= qel_kst_tak_FaceFinderTbl_init(&finder->tables, kSqrtCount, kInvSide);
  // Has to follow the cascade load, because the classifier sizes its scale table from the tree's
  // window size.
  code |=
      qel_kst_tak_FaceClassifier_init(&finder->classifier, &finder->cascadeTree, &finder->tables);
  code |= qel_kst_tak_FaceTracker_init(&finder->trackers);
  return code;
}

QelResult qel_kst_tak_FaceFinder_start(Finder* finder, const qel_kst_tak_Image* image,
                                       int32_t startStep) {
  if (finder == nullptr || image == nullptr || startStep < 0) return QEL_ERROR_PARAM;
  if (image->width < 1 || image->height < 1 || image->plane0 == nullptr) return QEL_ERROR_PARAM;
  if (finder->stepCount < 1 || finder->scheduleSizes == nullptr) return QEL_ERROR_STATE;
  // A start step past the end wraps around: with 12 steps, 14 starts at step 2. The scan then runs
  // to the end of the schedule and does not come back for the steps before it.
  finder->stepIndex = startStep % finder->stepCount;
  finder->image = image;

  QelResult code = QEL_OK;
  if (finder->useColorMode != 0) code |= buildColourMap(*finder, *image);
  // The old table may have a matching step and area but holds the previous image's sums; without
  // this clear the first scan step could reuse it.
  code |= qel_kst_tak_FaceFinderImage32_clear(&finder->integralImage);
  // Follows the clear, which would otherwise drop the reservation, and precedes the tracker, which
  // is handed the same integral image.
  code |= reserveIntegralImage(*finder);
  code |= qel_kst_tak_FaceTracker_track(&finder->trackers, image, &finder->integralImage,
                                        &finder->classifier);
  return code;
}

QelResult qel_kst_tak_FaceFinder_process(Finder* finder, int32_t* stepIndex, int32_t* more) {
  if (finder == nullptr || stepIndex == nullptr || more == nullptr) return QEL_ERROR_PARAM;
  if (finder->scheduleSizes == nullptr || finder->stepCount < 1 || finder->image == nullptr) {
    finish(*finder, stepIndex, more);
    return QEL_ERROR_STATE;
  }
  // Reaching the end is not an error: the caller gets QEL_OK with more set to 0, however often it
  // asks.
  if (finder->stepIndex < 0 || finder->stepIndex >= finder->stepCount ||
      finder->scheduleSizes[finder->stepIndex] == 0) {
    finish(*finder, stepIndex, more);
    return QEL_OK;
  }

  ScanStep s;
  QelResult code = scanStepOf(*finder, finder->stepIndex, &s);
  if (!qelFailed(code)) code |= runScanStep(*finder, s);

  // The index advances even when the step failed, so a caller may ignore the code and go on with
  // the next size instead of meeting the same failure again.
  finder->stepIndex += 1;
  *stepIndex = finder->stepIndex;
  *more = finder->stepIndex < finder->stepCount ? 1 : 0;
  return code;
}

// Stricter than a caller's own loop over process: the first code other than QEL_OK, from start or
// from a step, ends the scan and is returned. Faces already handed to the tracker stay there.
QelResult qel_kst_tak_FaceFinder_detect(Finder* finder, const qel_kst_tak_Image* image) {
  QelResult code = qel_kst_tak_FaceFinder_start(finder, image, 0);
  int32_t more = 1, index = 0;
  while (code == QEL_OK && more == 1) code = qel_kst_tak_FaceFinder_process(finder, &index, &more);
  return code;
}

QelResult qel_kst_tak_FaceFinder_getFaceNum(const Finder* finder, int32_t* num) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_FaceTracker_getFaceNum(&finder->trackers, num);
}

QelResult qel_kst_tak_FaceFinder_getFace(const Finder* finder, int32_t index,
                                         qel_kst_tak_FaceFinderFace* face) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_FaceTracker_getFace(&finder->trackers, index, face);
}

QelResult qel_kst_tak_FaceFinder_clearTracker(Finder* finder) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_FaceTracker_clear(&finder->trackers);
}

QelResult qel_kst_tak_FaceFinder_getMaxTrackNum(const Finder* finder, int32_t* num) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_FaceTracker_getMaxTrackNum(&finder->trackers, num);
}

QelResult qel_kst_tak_FaceFinder_getMaxDetectSize(const Finder* finder, int32_t* size) {
  if (finder == nullptr || size == nullptr) return QEL_ERROR_PARAM;
  // The limit counts only if it is below the shorter side. For 640 x 480, a limit of 300 gives
  // 300, while 600 or an unset limit gives 480. Before init both sides are unset and the result is
  // -1.
  const int32_t m = finder->width < finder->height ? finder->width : finder->height;
  *size = finder->maxDetectSize >= 0 && finder->maxDetectSize < m ? finder->maxDetectSize : m;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinder_getMinDetectSize(const Finder* finder, int32_t* size) {
  if (finder == nullptr || size == nullptr) return QEL_ERROR_PARAM;
  // Worked out from the present settings and the size given to init, so a changed setting shows
  // here at once although the stored schedule follows only at the next init.
  qel::FaceScheduleParams params;
  QelResult code = paramsOf(*finder, &params);
  code |= qel::faceSizeRange(params, finder->width, finder->height, nullptr, size, nullptr);
  return code;
}

QelResult qel_kst_tak_FaceFinder_getMinDetectRatio(const Finder* finder, int32_t* ratio) {
  if (finder == nullptr || ratio == nullptr) return QEL_ERROR_PARAM;
  qel::FaceScheduleParams params;
  QelResult code = paramsOf(*finder, &params);
  code |= qel::faceSizeRange(params, finder->width, finder->height, nullptr, nullptr, ratio);
  return code;
}

QelResult qel_kst_tak_FaceFinder_getStepFactor(const Finder* finder, int32_t* factor) {
  if (finder == nullptr || factor == nullptr) return QEL_ERROR_PARAM;
  return factorOf(*finder, false, factor);
}

QelResult qel_kst_tak_FaceFinder_getScaleFactor(const Finder* finder, int32_t* factor) {
  if (finder == nullptr || factor == nullptr) return QEL_ERROR_PARAM;
  return factorOf(*finder, true, factor);
}

// Counts the steps for any image size with the present settings and leaves the finder's stored
// schedule as it is.
QelResult qel_kst_tak_FaceFinder_calcSplitNum(const Finder* finder, int32_t width, int32_t height,
                                              int32_t* count) {
  if (finder == nullptr || count == nullptr) return QEL_ERROR_PARAM;
  return computeSchedule(*finder, width, height, 0, count, nullptr, nullptr, nullptr, nullptr);
}

// Each array that is passed needs room for as many entries as calcSplitNum reports for the same
// size and settings. The count is not returned here, and no capacity is asked for.
QelResult qel_kst_tak_FaceFinder_calcParameters(const Finder* finder, int32_t width, int32_t height,
                                                int32_t* sizes, int32_t* shrinks, int32_t* steps,
                                                RectInt32* rects) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  int32_t count = 0;
  const QelResult code =
      computeSchedule(*finder, width, height, 0, &count, nullptr, nullptr, nullptr, nullptr);
  // Nothing to fill, so the arrays stay untouched and the code of the counting pass is returned.
  if (count < 1) return code;
  return computeSchedule(*finder, width, height, count, &count, sizes, shrinks, steps, rects);
}

// Read anew by every scan step, so a change applies from the next process call.
QelResult qel_kst_tak_FaceFinder_setInclinationType(Finder* finder, int32_t type) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->inclinationType = type;
  return QEL_OK;
}

// Applies from the next scan and survives clear and init. A count below 1 switches the neighbour
// confirmation off, and every window the tree accepts becomes a candidate.
QelResult qel_kst_tak_FaceFinder_setSearchAroundCount(Finder* finder, int32_t count) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->classifier.searchAroundCount = count;
  return QEL_OK;
}

// Like the validate step, stability and threshold, this goes straight into the tracker's record
// without a range check; the finder keeps no copy.
QelResult qel_kst_tak_FaceFinder_setTrackType(Finder* finder, int32_t type) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->trackers.trackType = type;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinder_setTrackValidateStep(Finder* finder, int32_t step) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->trackers.validateStep = step;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinder_setMaxTrackNum(Finder* finder, int32_t num) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_FaceTracker_setMaxTrackNum(&finder->trackers, num);
}

QelResult qel_kst_tak_FaceFinder_setMaxDetectSize(Finder* finder, int32_t size) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->maxDetectSize = size;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinder_setMinDetectSize(Finder* finder, int32_t size) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->minDetectSize = size;
  return QEL_OK;
}

// Takes effect at the next init, which passes it to the cascade tree and derives the schedule's
// factors from it. An unknown value is stored here and shows up as QEL_ERROR_STATE when a factor
// is looked up.
QelResult qel_kst_tak_FaceFinder_setAccuracy(Finder* finder, int32_t accuracy) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->accuracy = accuracy;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinder_setMemoryPreference(Finder* finder, int32_t preference) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->memoryPreference = preference;
  return QEL_OK;
}

// To be set before start, which builds the colour map only if the mode is on; the scan steps read
// the mode again and would use a map not made for this image.
QelResult qel_kst_tak_FaceFinder_setUseColorMode(Finder* finder, int32_t mode) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->useColorMode = mode;
  return QEL_OK;
}

// The rectangle is copied. The finder's own schedule picks it up at the next init, while a
// caller's schedule without rectangles reads it at every step.
QelResult qel_kst_tak_FaceFinder_setSearchArea(Finder* finder, const RectInt32* rect) {
  if (finder == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  finder->searchArea = *rect;
  return QEL_OK;
}

// A value of 0 or below hands that factor back to the accuracy table; the two are independent.
QelResult qel_kst_tak_FaceFinder_setFactor(Finder* finder, int32_t scaleFactor,
                                           int32_t stepFactor) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->scaleFactorOverride = scaleFactor;
  finder->stepFactorOverride = stepFactor;
  return QEL_OK;
}

// Keeps the pointers without copying, so the arrays must outlive their use and stay the caller's
// to free. They are scanned in the given order, not sorted, and remain through later init calls
// until clear or another setParameters drops them. Any array but sizes may be null.
QelResult qel_kst_tak_FaceFinder_setParameters(Finder* finder, int32_t count, int32_t* sizes,
                                               int32_t* shrinks, int32_t* steps, RectInt32* rects) {
  if (finder == nullptr || count < 1 || sizes == nullptr) return QEL_ERROR_PARAM;
  freeOwnSchedule(*finder);
  finder->scheduleSizes = sizes;
  finder->scheduleShrinks = shrinks;
  finder->scheduleSteps = steps;
  finder->scheduleRects = rects;
  finder->stepCount = count;
  finder->externalSchedule = 1;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinder_setTrackStability(Finder* finder, int32_t stability) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->trackers.stability = stability;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinder_setTrackThreshold(Finder* finder, int32_t threshold) {
  if (finder == nullptr) return QEL_ERROR_PARAM;
  finder->trackers.threshold = threshold;
  return QEL_OK;
}
