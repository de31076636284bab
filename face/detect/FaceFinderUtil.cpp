/*
 * Re-detects a known face nearby: its square is enlarged or shrunk about the centre, clamped to
 * the image, sampled into an integral image and scanned at several window sizes. searchAround
 * chains those steps, and the clamped rectangle and the sampling step it derives feed the final
 * scan. Results are not returned but stay in the classifier, whose candidateCount is reset before
 * scanning. The schedule sort at the end stands apart and works on parallel arrays.
 */
#include "face/detect/FaceFinderUtil.h"

#include <cstdint>

#include "face/detect/FaceFinderCascadeData.h"

namespace {

constexpr int32_t kHalfQ15 = 16384;

int32_t clampInt(int32_t v, int32_t lo, int32_t hi) {
  if (v > hi) v = hi;
  return v < lo ? lo : v;
}

// Rounds v x factor / 32768 to the nearest integer through a 64-bit product: 101 at factor 16384
// is 50.5 and gives 51.
int32_t scaleQ15(int32_t v, int32_t factor) {
  return static_cast<int32_t>((int64_t{v} * factor + kHalfQ15) >> 15);
}

// Grid samples of a span at a step, trimmed to even as the scan expects.
int32_t evenSamples(int32_t span, int32_t step) {
  // An empty or inverted span yields 0 samples instead of a negative count; a span of 101 at step
  // 4 gives 25, trimmed to 24.
  const int32_t n = span > 0 ? span / step : 0;
  return n & ~1;
}

// Q15 window scale against the base window at the integral image's step.
int64_t windowScale(int32_t size, int32_t step) {
  // 32768 means the window covers exactly one base window of grid samples, 65536 two.
  return ((int64_t{size} << 15) / step) / QEL_FACE_WINDOW_SIZE;
}

// Exchange-sort order: true when entry j must stand before entry i.
bool comesFirst(int32_t j, int32_t i, const int32_t* sizes, const int32_t* shrinks,
                const RectInt32* rects) {
  // Each key decides only when its array is present and the two values differ. Full ties return
  // false, so equal entries are not exchanged.
  if (shrinks != nullptr && shrinks[j] != shrinks[i]) return shrinks[j] > shrinks[i];
  if (rects != nullptr && rects[j].left != rects[i].left) return rects[j].left < rects[i].left;
  if (rects != nullptr && rects[j].top != rects[i].top) return rects[j].top < rects[i].top;
  return sizes != nullptr && sizes[j] > sizes[i];
}

template <class T>
void swapEntries(T* array, int32_t i, int32_t j) {
  if (array == nullptr) return;
  const T t = array[i];
  array[i] = array[j];
  array[j] = t;
}

}  // namespace

QelResult qel_kst_tak_FaceFinderUtil_getShrinkRatio(int32_t* shrink, int32_t size, int32_t window) {
  if (shrink == nullptr) return QEL_ERROR_PARAM;
  *shrink = 1;
  if (window < 1) return QEL_ERROR_PARAM;
  // Held in 64 bits so the doubled product cannot overflow near the top of int32. With window 24
  // and size 100, 48 and 96 fit but 192 does not, so s ends at 4.
  int64_t s = 1;
  while (int64_t{window} * s * 2 <= size) s *= 2;
  *shrink = static_cast<int32_t>(s);
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinderUtil_toRectInt32(RectInt32* rect,
                                                 const qel_kst_tak_FaceFinderFace* face) {
  if (rect == nullptr || face == nullptr) return QEL_ERROR_PARAM;
  *rect = RectInt32{face->x, face->y, face->x + face->size, face->y + face->size};
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinderUtil_scaleRect(RectInt32* out, const RectInt32* in, int32_t scale) {
  if (out == nullptr || in == nullptr) return QEL_ERROR_PARAM;
  // Centre and half extents are truncated separately, so an odd width loses a pixel even at scale
  // 32768: 10..21 has centre 15 and half width 5, and comes out as 10..20.
  const int32_t cx = (in->left + in->right) / 2;
  const int32_t cy = (in->top + in->bottom) / 2;
  const int32_t hw = scaleQ15((in->right - in->left) / 2, scale);
  const int32_t hh = scaleQ15((in->bottom - in->top) / 2, scale);
  *out = RectInt32{cx - hw, cy - hh, cx + hw, cy + hh};
  return QEL_OK;
}

QelResult qel_kst_tak_FaceFinderUtil_setItImage(qel_kst_tak_FaceFinderImage32* image32,
                                                const qel_kst_tak_Image* image, RectInt32* rect,
                                                int32_t step) {
  if (image32 == nullptr || image == nullptr || rect == nullptr || step < 1) {
    return QEL_ERROR_PARAM;
  }
  // Right and bottom are exclusive edges, hence the clamp to width and height themselves. A
  // rectangle wholly outside the image collapses to an empty span and 0 samples.
  rect->left = clampInt(rect->left, 0, image->width);
  rect->top = clampInt(rect->top, 0, image->height);
  rect->right = clampInt(rect->right, 0, image->width);
  rect->bottom = clampInt(rect->bottom, 0, image->height);
  const int32_t gridW = evenSamples(rect->right - rect->left, step);
  const int32_t gridH = evenSamples(rect->bottom - rect->top, step);
  QelResult code = qel_kst_tak_FaceFinderImage32_init(image32, gridW, gridH);
  code |= qel_kst_tak_FaceFinderImage32_set(image32, image, rect->left, rect->top, step);
  return code;
}

QelResult qel_kst_tak_FaceFinderUtil_find(qel_kst_tak_FaceClassifier* classifier,
                                          const qel_kst_tak_FaceFinderImage32* image32,
                                          qel_kst_tak_FaceFinderCmap* cmap, const RectInt32* rect,
                                          const qel_kst_tak_FaceFinderFace* face, int32_t step,
                                          const int32_t* factors, int32_t count) {
  if (classifier == nullptr || image32 == nullptr || rect == nullptr || face == nullptr ||
      (factors == nullptr && count > 0)) {
    return QEL_ERROR_PARAM;
  }
  // The caller reads the candidates afterwards: none when no scan runs.
  classifier->candidateCount = 0;
  // The step is the divisor in windowScale, so it must be positive before the loop.
  if (image32->step < 1) return QEL_ERROR_STATE;
  QelResult code = QEL_OK;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t size = scaleQ15(face->size, factors[k]);
    const int64_t scale = windowScale(size, image32->step);
    // Both ends are inclusive. A size outside the range is skipped without an error, so QEL_OK may
    // mean that nothing was scanned.
    if (scale < 32768 || scale > 65536) continue;
    code |= qel_kst_tak_FaceClassifier_find(classifier, image32, cmap, rect, size, step,
                                            face->direction);
    // The order of the factors is therefore a priority: later sizes are not tried once one has
    // hit.
    if (classifier->candidateCount > 0) break;
  }
  return code;
}

QelResult qel_kst_tak_FaceFinderUtil_searchAround(qel_kst_tak_FaceClassifier* classifier,
                                                  const qel_kst_tak_Image* image,
                                                  qel_kst_tak_FaceFinderImage32* image32,
                                                  qel_kst_tak_FaceFinderCmap* cmap,
                                                  const qel_kst_tak_FaceFinderFace* face,
                                                  int32_t step, const int32_t* factors,
                                                  int32_t count, int32_t scale) {
  if (classifier == nullptr || image == nullptr || image32 == nullptr || face == nullptr) {
    return QEL_ERROR_PARAM;
  }
  // Cleared here as well, because a failure below returns before find does its own reset.
  classifier->candidateCount = 0;
  int32_t shrink = 1;
  // This step puts a face of at least one base window at 1 to 2 windows on the grid, so factor
  // 32768 passes the range test in find. A smaller face gets step 1 and needs a factor large
  // enough to lift it to one window.
  QelResult code =
      qel_kst_tak_FaceFinderUtil_getShrinkRatio(&shrink, face->size, QEL_FACE_WINDOW_SIZE);
  RectInt32 square, rect;
  code |= qel_kst_tak_FaceFinderUtil_toRectInt32(&square, face);
  code |= qel_kst_tak_FaceFinderUtil_scaleRect(&rect, &square, scale);
  code |= qel_kst_tak_FaceFinderUtil_setItImage(image32, image, &rect, shrink);
  if (qelFailed(code)) return code;
  return code | qel_kst_tak_FaceFinderUtil_find(classifier, image32, cmap, &rect, face, step,
                                                factors, count);
}

QelResult qel_kst_tak_FaceFinderUtil_sortParameters(int32_t count, int32_t* sizes, int32_t* shrinks,
                                                    int32_t* steps, RectInt32* rects) {
  // After each pass of i, entry i is the foremost of those remaining. All arrays are exchanged
  // together so that one index keeps describing one schedule step; steps is carried along but is
  // no sort key.
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t j = i + 1; j < count; ++j) {
      if (!comesFirst(j, i, sizes, shrinks, rects)) continue;
      swapEntries(sizes, i, j);
      swapEntries(shrinks, i, j);
      swapEntries(steps, i, j);
      swapEntries(rects, i, j);
    }
  }
  return QEL_OK;
}
