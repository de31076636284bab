#include "face/detect/FaceTrackerNoTrack.h"

#include "runtime/HeapBlocks.h"

namespace {

constexpr int32_t kNotRunning = -1;

qel_kst_tak_FaceTrackerNoTrack* self(void* tracker) {
  return static_cast<qel_kst_tak_FaceTrackerNoTrack*>(tracker);
}
const qel_kst_tak_FaceTrackerNoTrack* self(const void* tracker) {
  return static_cast<const qel_kst_tak_FaceTrackerNoTrack*>(tracker);
}

}  // namespace

QelResult qel_kst_tak_construct_FaceTrackerNoTrack(qel_kst_tak_FaceTrackerNoTrack* tracker,
                                                   qel_kst_tak_Heap* heap) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  *tracker = qel_kst_tak_FaceTrackerNoTrack{};
  tracker->face.id = kNotRunning;
  tracker->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceTrackerNoTrack(qel_kst_tak_FaceTrackerNoTrack* tracker) {
  return tracker == nullptr ? QEL_ERROR_PARAM : QEL_OK;
}

void* qel_kst_tak_FaceTrackerNoTrack_new(qel_kst_tak_Heap* heap) {
  auto* tracker = qel::heapArrayAlloc<qel_kst_tak_FaceTrackerNoTrack>(heap, 1);
  if (tracker != nullptr) qel_kst_tak_construct_FaceTrackerNoTrack(tracker, heap);
  return tracker;
}

QelResult qel_kst_tak_FaceTrackerNoTrack_delete(void* tracker) {
  if (tracker == nullptr) return QEL_OK;
  qel_kst_tak_FaceTrackerNoTrack* t = self(tracker);
  const QelResult code = qel_kst_tak_destruct_FaceTrackerNoTrack(t);
  return code | qel::heapArrayFree(t->heap, t);
}

QelResult qel_kst_tak_FaceTrackerNoTrack_init(void* tracker, qel_kst_tak_FaceTracker* pool) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  self(tracker)->pool = pool;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerNoTrack_start(void* tracker, const qel_kst_tak_Image* /*image*/,
                                               qel_kst_tak_FaceFinderImage32* /*image32*/,
                                               qel_kst_tak_FaceClassifier* /*classifier*/,
                                               const qel_kst_tak_FaceFinderFace* candidate) {
  if (tracker == nullptr || candidate == nullptr) return QEL_ERROR_PARAM;
  self(tracker)->face = *candidate;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerNoTrack_track(void* tracker, const qel_kst_tak_Image* /*image*/,
                                               qel_kst_tak_FaceFinderImage32* /*image32*/,
                                               qel_kst_tak_FaceClassifier* /*classifier*/) {
  return qel_kst_tak_FaceTrackerNoTrack_clear(tracker);
}

QelResult qel_kst_tak_FaceTrackerNoTrack_is_running(const void* tracker, int32_t* flag) {
  if (tracker == nullptr || flag == nullptr) return QEL_ERROR_PARAM;
  *flag = self(tracker)->face.id != kNotRunning ? 1 : 0;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerNoTrack_get(const void* tracker,
                                             qel_kst_tak_FaceFinderFace* face) {
  if (tracker == nullptr || face == nullptr) return QEL_ERROR_PARAM;
  *face = self(tracker)->face;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTrackerNoTrack_clear(void* tracker) {
  if (tracker == nullptr) return QEL_ERROR_PARAM;
  self(tracker)->face.id = kNotRunning;
  return QEL_OK;
}
