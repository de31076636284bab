/*
 * Follows one square window from image to image by its colours. After construct, init prepares the
 * reference histogram and set fills it from a given rectangle; each track then compares windows
 * around the last position with that reference and moves towards the similarity-weighted mean of
 * their offsets. The position found is stored as the start of the next track, while the side and
 * the reference stay as they are until the next set. Both search phases share runPass, which
 * scores one 5 x 5 pattern of shifted windows.
 */
#include "face/detect/FaceTrackerLightImpl.h"

#include <cstdint>

namespace {

constexpr int32_t kGridSide = 16;
constexpr int32_t kShiftReach = 2;  // candidate offsets -2..2 quarter sides
constexpr int32_t kFineIterations = 2;

// Clamps a window position into 0..limit; a window wider than the image
// (limit below 0) sits at 0.
int32_t clampPosition(int64_t v, int32_t limit) {
  if (v > limit) v = limit;
  return v < 0 ? 0 : static_cast<int32_t>(v);
}

// Totals of one pass. sx / s and sy / s are the mean offset in quarter sides, so they mean
// something only when s is above 0.
struct PassSums {
  int64_t s = 0;   // sum of similarities
  int64_t sx = 0;  // sum of dx x similarity
  int64_t sy = 0;
  int32_t best = -1;  // largest similarity, -1 while no window was compared
  int32_t bestX = 0;  // clamped position of the first window with it
  int32_t bestY = 0;
};

// What stays fixed during one track. limitX and limitY are the largest positions that keep the
// window inside the image, and are negative when it is larger than the image.
struct Frame {
  const qel_kst_tak_Image* image;
  int32_t side;  // window side
  int32_t limitX;
  int32_t limitY;
};

QelResult sampleWindow(const qel_kst_tak_FaceTrackerLightImpl& tracker,
                       qel_kst_tak_FaceTrackerLightYUVHist* hist, const qel_kst_tak_Image* image,
                       int32_t x, int32_t y, const qel_kst_tak_FaceTrackerLightYUVHist* reference) {
  // The Q15 step makes gridSide steps span the window: side 100 over 16 gives 204800, or 6.25
  // pixels. Reference and candidates share this grid, which keeps their counts comparable.
  const int32_t step = static_cast<int32_t>((int64_t{tracker.windowSide} << 15) / tracker.gridSide);
  return qel_kst_tak_FaceTrackerLightYUVHist_setA(
      hist, image, step, static_cast<int32_t>(int64_t{x} << 15), step,
      static_cast<int32_t>(int64_t{y} << 15), tracker.gridSide, tracker.gridSide, reference);
}

// Compares the 25 shifted windows around (x, y) with the reference.
QelResult runPass(const qel_kst_tak_FaceTrackerLightImpl& tracker,
                  qel_kst_tak_FaceTrackerLightYUVHist* candidate, const Frame& frame, int32_t x,
                  int32_t y, PassSums* sums) {
  const int32_t w = frame.side;
  const int32_t half = w / 2;
  *sums = PassSums{};
  for (int32_t dy = -kShiftReach; dy <= kShiftReach; ++dy) {
    for (int32_t dx = -kShiftReach; dx <= kShiftReach; ++dx) {
      // Multiplying before dividing keeps the offsets even: with side 50 the steps are 12 and 25
      // pixels, not 12 and 24.
      const int64_t cx = x + int64_t{dx} * w / 4;
      const int64_t cy = y + int64_t{dy} * w / 4;
      // Skips windows whose centre is outside the image. With width 640 and side 100, cx may run
      // from -50 to 589.
      if (cx < -half || cx >= int64_t{frame.image->width} - half) continue;
      if (cy < -half || cy >= int64_t{frame.image->height} - half) continue;
      // Windows hanging over an edge are pushed back inside, so several offsets can sample the
      // same place, yet each still counts with its own dx and dy. With limitX 540, side 100 and x
      // 530, dx 1 and 2 both land on 540.
      const int32_t px = clampPosition(cx, frame.limitX);
      const int32_t py = clampPosition(cy, frame.limitY);
      QelResult code = sampleWindow(tracker, candidate, frame.image, px, py, &tracker.reference);
      int32_t sim = 0;
      if (code == QEL_OK) {
        code = qel_kst_tak_FaceTrackerLightYUVHist_cor(&tracker.reference, candidate, &sim);
      }
      if (code != QEL_OK) return code;
      sums->s += sim;
      sums->sx += int64_t{dx} * sim;
      sums->sy += int64_t{dy} * sim;
      // The strict comparison keeps the first of equal windows, which is the upper one, then the
      // left one.
      if (sim > sums->best) {
        sums->best = sim;
        sums->bestX = px;
        sums->bestY = py;
      }
    }
  }
  return QEL_OK;
}

// Mean shift of a pass in 1/16 grid offsets (one grid offset = a quarter side).
int32_t meanShift(int64_t weighted, int64_t total) {
  // Scaling by 16 before the division keeps a fraction: 500 / 1000 becomes 8, half a grid offset.
  // Means smaller than 1/16 become 0, which ends the search. The total must not be 0; callers
  // check that first.
  return static_cast<int32_t>((weighted << 4) / total);
}

// A 1/16 of a quarter side is 1/64 of the side, so shift 8 with side 100 moves 12 pixels. In small
// windows a non-zero shift can still move nothing: 3 * 20 / 64 is 0.
int32_t shifted(int32_t pos, int32_t shift, int32_t side, int32_t limit) {
  return clampPosition(pos + int64_t{shift} * side / 64, limit);
}

// The coarse pass: one mean-shift step, averaged with the best window.  A
// zero shift means the window already sits on the mode: it stays.
QelResult coarsePass(const qel_kst_tak_FaceTrackerLightImpl& tracker,
                     qel_kst_tak_FaceTrackerLightYUVHist* candidate, const Frame& frame, int32_t* x,
                     int32_t* y, int32_t* result) {
  PassSums sums;
  const QelResult code = runPass(tracker, candidate, frame, *x, *y, &sums);
  *result = 0;
  // When nothing matches, the window stays, the result is 0 and the code is still QEL_OK.
  if (code != QEL_OK || sums.s <= 0) return code;
  const int32_t mx = meanShift(sums.sx, sums.s);
  const int32_t my = meanShift(sums.sy, sums.s);
  // From x 100 with side 100, a shift of 8 gives 112; averaged with a best window at 150 this
  // becomes 131. If only one axis has a shift, the other is still averaged with the best window.
  if (mx != 0 || my != 0) {
    *x = (sums.bestX + shifted(*x, mx, frame.side, frame.limitX)) / 2;
    *y = (sums.bestY + shifted(*y, my, frame.side, frame.limitY)) / 2;
  }
  *result = sums.best;
  return QEL_OK;
}

// Up to two mean-shift steps; stops when no window matches or the shift is
// zero.  Every pass that compared a matching window makes the result the
// largest similarity seen in this phase.
QelResult finePass(const qel_kst_tak_FaceTrackerLightImpl& tracker,
                   qel_kst_tak_FaceTrackerLightYUVHist* candidate, const Frame& frame, int32_t* x,
                   int32_t* y, int32_t* result) {
  // Starts afresh, so the first matching pass replaces the coarse result even with a lower value.
  // If that pass finds no match, the coarse result stands.
  int32_t best = -1;
  for (int32_t iteration = 0; iteration < kFineIterations; ++iteration) {
    PassSums sums;
    const QelResult code = runPass(tracker, candidate, frame, *x, *y, &sums);
    if (code != QEL_OK) return code;
    if (sums.s <= 0) break;
    if (sums.best > best) best = sums.best;
    *result = best;
    // The result is already stored, so it is the similarity of a compared window and not one
    // measured at the position reached after this shift.
    const int32_t mx = meanShift(sums.sx, sums.s);
    const int32_t my = meanShift(sums.sy, sums.s);
    if (mx == 0 && my == 0) break;
    *x = shifted(*x, mx, frame.side, frame.limitX);
    *y = shifted(*y, my, frame.side, frame.limitY);
  }
  return QEL_OK;
}

}  // namespace

QelResult qel_kst_tak_construct_FaceTrackerLightImpl(qel_kst_tak_FaceTrackerLightImpl* tracker,
                                                     qel_kst_tak_Heap* heap) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  *tracker = qel_kst_tak_FaceTrackerLightImpl{};
  // Changes to these settings belong before init: track builds its candidate from the current
  // values, and the candidate must have the same bin layout as the reference.
  tracker->yDropBits = 0;
  tracker->uvDropBits = 2;
  tracker->yTopBins = 16;
  tracker->uvTopBins = 32;
  tracker->isSet = 0;
  // Any value other than 0 skips the coarse pass in track.
  tracker->stability = 1;
  tracker->gridSide = kGridSide;
  tracker->heap = heap;
  return qel_kst_tak_construct_FaceTrackerLightYUVHist(&tracker->reference, heap);
}

QelResult qel_kst_tak_destruct_FaceTrackerLightImpl(qel_kst_tak_FaceTrackerLightImpl* tracker) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  tracker->isSet = 0;
  return qel_kst_tak_destruct_FaceTrackerLightYUVHist(&tracker->reference);
}

QelResult qel_kst_tak_FaceTrackerLightImpl_init(qel_kst_tak_FaceTrackerLightImpl* tracker,
                                                int32_t /*width*/, int32_t /*height*/) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  // The new reference has no samples yet, so track does nothing until set is called.
  tracker->isSet = 0;
  return qel_kst_tak_FaceTrackerLightYUVHist_init(&tracker->reference, tracker->yDropBits,
                                                  tracker->uvDropBits, tracker->uvDropBits,
                                                  tracker->yTopBins, tracker->uvTopBins);
}

QelResult qel_kst_tak_FaceTrackerLightImpl_set(qel_kst_tak_FaceTrackerLightImpl* tracker,
                                               const qel_kst_tak_Image* image,
                                               const RectInt32* rect) {
  if (tracker == nullptr || image == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  tracker->window = *rect;
  // The side comes from the width alone; the height of the rectangle is not used for sampling or
  // tracking.
  tracker->windowSide = rect->right - rect->left;
  QelResult code =
      sampleWindow(*tracker, &tracker->reference, image, rect->left, rect->top, nullptr);
  code |= qel_kst_tak_FaceTrackerLightYUVHist_compile(&tracker->reference);
  tracker->isSet = 1;
  return code;
}

QelResult qel_kst_tak_FaceTrackerLightImpl_track(qel_kst_tak_FaceTrackerLightImpl* tracker,
                                                 const qel_kst_tak_Image* image,
                                                 int32_t* similarity, RectInt32* rect) {
  if (tracker == nullptr || image == nullptr || similarity == nullptr || rect == nullptr) {
    return QEL_ERROR_PARAM;
  }
  // Without a reference this succeeds but leaves similarity and rect unwritten, so the caller must
  // give them values beforehand.
  if (tracker->isSet == 0) return QEL_OK;

  qel_kst_tak_FaceTrackerLightYUVHist candidate;
  qel_kst_tak_construct_FaceTrackerLightYUVHist(&candidate, tracker->heap);
  QelResult code = qel_kst_tak_FaceTrackerLightYUVHist_init(
      &candidate, tracker->yDropBits, tracker->uvDropBits, tracker->uvDropBits, tracker->yTopBins,
      tracker->uvTopBins);

  const int32_t w = tracker->windowSide;
  const Frame frame{image, w, image->width - w, image->height - w};
  int32_t x = tracker->window.left;
  int32_t y = tracker->window.top;
  int32_t result = 0;
  // The coarse pass only moves the starting point; the fine pass continues from wherever it ended.
  if (code == QEL_OK && tracker->stability == 0) {
    code = coarsePass(*tracker, &candidate, frame, &x, &y, &result);
  }
  if (code == QEL_OK) code = finePass(*tracker, &candidate, frame, &x, &y, &result);
  // Released before the code is tested, so a failed init or pass does not leak the candidate's
  // arrays.
  qel_kst_tak_destruct_FaceTrackerLightYUVHist(&candidate);
  // On failure the stored window and both outputs keep their old values, and the next track starts
  // from the same place.
  if (code != QEL_OK) return code;

  tracker->window = RectInt32{x, y, x + w, y + w};
  *rect = tracker->window;
  *similarity = result;
  return QEL_OK;
}
