#include "face/detect/FaceTrackerObjTrack.h"

#include <cstdint>

#include "face/detect/FaceFinderCascadeData.h"
#include "face/detect/FaceFinderUtil.h"
#include "runtime/HeapBlocks.h"

namespace {

constexpr int32_t kHalfQ15 = 16384;
// Size factors of a re-detection, tried in this order: 1.0, 1.1, 0.9.
constexpr int32_t kRedetectFactors[] = {32768, 36044, 29491};
constexpr int32_t kRedetectFactorCount = 3;
constexpr int32_t kRedetectAreaScale = 65536;  // the face square doubled about its centre
constexpr int32_t kShowTolerance = 32;         // reported box moves beyond size / 32

qel_kst_tak_FaceTrackerObjTrack* self(void* tracker) {
  return static_cast<qel_kst_tak_FaceTrackerObjTrack*>(tracker);
}
const qel_kst_tak_FaceTrackerObjTrack* self(const void* tracker) {
  return static_cast<const qel_kst_tak_FaceTrackerObjTrack*>(tracker);
}

int32_t scaleQ15(int32_t v, int32_t factor) {
  return static_cast<int32_t>((int64_t{v} * factor + kHalfQ15) >> 15);
}

int32_t absDiff(int32_t a, int32_t b) {
  const int64_t d = int64_t{a} - b;
  return static_cast<int32_t>(d < 0 ? -d : d);
}

// The histogram window of a face box: 0.7 of the face size about its centre.
RectInt32 histWindow(const qel_kst_tak_FaceTrackerObjTrack& t, int32_t x, int32_t y, int32_t size) {
  const int32_t cx = (size + 2 * x) / 2;
  const int32_t cy = (size + 2 * y) / 2;
  const int32_t h = scaleQ15(size / 2, t.histScale);
  return RectInt32{cx - h, cy - h, cx + h, cy + h};
}

int32_t poolStability(const qel_kst_tak_FaceTrackerObjTrack& t) {
  return t.pool != nullptr ? t.pool->stability : 1;
}
int32_t poolThreshold(const qel_kst_tak_FaceTrackerObjTrack& t) {
  return t.pool != nullptr ? t.pool->threshold : QEL_TRACK_THRESHOLD;
}

// Top-left of the face box behind a histogram window (centre minus half the
// face size the window stands for), plus the offset measured at start.
int32_t boxOrigin(int32_t lo, int32_t hi, int32_t scaleInv, int32_t offset) {
  return (lo + hi) / 2 - scaleQ15((hi - lo) / 2, scaleInv) + offset;
}

QelResult redetect(qel_kst_tak_FaceTrackerObjTrack& t, const qel_kst_tak_Image* image,
                   qel_kst_tak_FaceFinderImage32* image32, qel_kst_tak_FaceClassifier* classifier) {
  qel_kst_tak_FaceFinderFace face;
  qel_kst_tak_FaceTrackerObjTrack_get(&t, &face);
  QelResult code = qel_kst_tak_FaceFinderUtil_searchAround(
      classifier, image, image32, nullptr, &face, face.size / QEL_FACE_WINDOW_SIZE,
      kRedetectFactors, kRedetectFactorCount, kRedetectAreaScale);
  const int32_t n = classifier != nullptr ? classifier->candidateCount : 0;
  if (n >= 1) {
    int64_t sx = 0, sy = 0, ss = 0;
    for (int32_t k = 0; k < n; ++k) {
      sx += classifier->candidates[k].x;
      sy += classifier->candidates[k].y;
      ss += classifier->candidates[k].size;
    }
    t.posX = static_cast<int32_t>(sx / n);
    t.posY = static_cast<int32_t>(sy / n);
    t.boxW = t.boxH = static_cast<int32_t>(ss / n);
    t.mean = classifier->candidates[0].mean;
    t.running = 1;
    const RectInt32 window = histWindow(t, t.posX, t.posY, t.boxW);
    code |= qel_kst_tak_FaceTrackerLightImpl_set(&t.histTracker, image, &window);
  } else {
    t.misses += 1;  // not reset by a later success: three misses in all stop it
    if (t.misses >= t.missLimit) t.running = 0;
  }
  t.framesSinceCheck = 0;
  return code;
}

QelResult follow(qel_kst_tak_FaceTrackerObjTrack& t, const qel_kst_tak_Image* image) {
  t.histTracker.stability = poolStability(t);
  RectInt32 window = t.histTracker.window;
  int32_t similarity = 32768;  // kept when the histogram tracker writes nothing
  const QelResult code =
      qel_kst_tak_FaceTrackerLightImpl_track(&t.histTracker, image, &similarity, &window);
  t.posX = boxOrigin(window.left, window.right, t.histScaleInv, t.offsetX);
  t.posY = boxOrigin(window.top, window.bottom, t.histScaleInv, t.offsetY);
  if (similarity < poolThreshold(t)) t.running = 0;
  return code;
}

}  // namespace

QelResult qel_kst_tak_construct_FaceTrackerObjTrack(qel_kst_tak_FaceTrackerObjTrack* tracker,
                                                    qel_kst_tak_Heap* heap) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  *tracker = qel_kst_tak_FaceTrackerObjTrack{};
  tracker->histScale = QEL_TRACK_HIST_SCALE;
  tracker->histScaleInv = QEL_TRACK_HIST_SCALE_INV;
  tracker->validateStep = -1;
  tracker->missLimit = QEL_TRACK_MISS_LIMIT;
  tracker->running = 0;
  tracker->heap = heap;
  return qel_kst_tak_construct_FaceTrackerLightImpl(&tracker->histTracker, heap);
}

QelResult qel_kst_tak_destruct_FaceTrackerObjTrack(qel_kst_tak_FaceTrackerObjTrack* tracker) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  tracker->running = 0;
  return qel_kst_tak_destruct_FaceTrackerLightImpl(&tracker->histTracker);
}

void* qel_kst_tak_FaceTrackerObjTrack_new(qel_kst_tak_Heap* heap) {
  auto* tracker = qel::heapArrayAlloc<qel_kst_tak_FaceTrackerObjTrack>(heap, 1);
  if (tracker != nullptr) qel_kst_tak_construct_FaceTrackerObjTrack(tracker, heap);
  return tracker;
}

QelResult qel_kst_tak_FaceTrackerObjTrack_delete(void* tracker) {
  if (tracker == nullptr) return QEL_OK;
  qel_kst_tak_FaceTrackerObjTrack* t = self(tracker);
  const QelResult code = qel_kst_tak_destruct_FaceTrackerObjTrack(t);
  return code | qel::heapArrayFree(t->heap, t);
}

QelResult qel_kst_tak_FaceTrackerObjTrack_init(void* tracker, qel_kst_tak_FaceTracker* pool) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceTrackerObjTrack* t = self(tracker);
  t->pool = pool;
  t->running = 0;
  return qel_kst_tak_FaceTrackerLightImpl_init(&t->histTracker, 0, 0);
}

QelResult qel_kst_tak_FaceTrackerObjTrack_start(void* tracker, const qel_kst_tak_Image* image,
                                                qel_kst_tak_FaceFinderImage32* /*image32*/,
                                                qel_kst_tak_FaceClassifier* /*classifier*/,
                                                const qel_kst_tak_FaceFinderFace* candidate) {
  if (tracker == nullptr || image == nullptr || candidate == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceTrackerObjTrack& t = *self(tracker);
  const int32_t x = candidate->x, y = candidate->y, size = candidate->size;
  t.id = candidate->id;
  t.posX = x;
  t.posY = y;
  t.boxW = t.boxH = size;
  t.mean = candidate->mean;
  t.direction = candidate->direction;
  t.framesSinceCheck = 1;
  t.running = 1;
  t.validateStep = t.pool != nullptr ? t.pool->validateStep : -1;

  QelResult code =
      qel_kst_tak_FaceTrackerLightImpl_init(&t.histTracker, image->width, image->height);
  RectInt32 window = histWindow(t, x, y, size);
  code |= qel_kst_tak_FaceTrackerLightImpl_set(&t.histTracker, image, &window);
  int32_t similarity = 0;
  code |= qel_kst_tak_FaceTrackerLightImpl_track(&t.histTracker, image, &similarity, &window);
  t.offsetX = x - (window.left + window.right) / 2 + size / 2;
  t.offsetY = y - (window.top + window.bottom) / 2 + size / 2;

  t.shownX = x;
  t.shownY = y;
  t.startSize = size;
  t.misses = 0;
  return code;
}

QelResult qel_kst_tak_FaceTrackerObjTrack_track(void* tracker, const qel_kst_tak_Image* image,
                                                qel_kst_tak_FaceFinderImage32* image32,
                                                qel_kst_tak_FaceClassifier* classifier) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceTrackerObjTrack& t = *self(tracker);
  if (t.running == 0) return QEL_OK;
  if (image == nullptr) return QEL_ERROR_PARAM;

  t.framesSinceCheck += 1;
  const bool check = t.validateStep >= 0 && t.framesSinceCheck > t.validateStep;
  const QelResult code = check ? redetect(t, image, image32, classifier) : follow(t, image);
  if (absDiff(t.shownX, t.posX) > t.boxW / kShowTolerance) t.shownX = t.posX;
  if (absDiff(t.shownY, t.posY) > t.boxH / kShowTolerance) t.shownY = t.posY;
  return code;
}

QelResult qel_kst_tak_FaceTrackerObjTrack_is_running(const void* tracker, int32_t* flag) {
  if (tracker == nullptr || flag == nullptr) return QEL_ERROR_PARAM;
  *flag = self(tracker)->running;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerObjTrack_get(const void* tracker,
                                              qel_kst_tak_FaceFinderFace* face) {
  if (tracker == nullptr || face == nullptr) return QEL_ERROR_PARAM;
  const qel_kst_tak_FaceTrackerObjTrack& t = *self(tracker);
  face->x = (t.startSize + 2 * t.shownX) / 2 - t.boxW / 2;
  face->y = (t.startSize + 2 * t.shownY) / 2 - t.boxW / 2;
  face->size = t.boxW;
  face->direction = t.direction;
  face->id = t.id;
  face->mean = t.mean;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerObjTrack_clear(void* tracker) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  self(tracker)->running = 0;
  return QEL_OK;
}
