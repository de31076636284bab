/*
 * Keeps a fixed pool of face trackers and drives them through a table of function pointers, so the
 * pool logic is the same for each tracking type. Settings are made after construct and take effect
 * in init, which picks the table and allocates the trackers. From then on addFace hands new
 * detections to idle trackers, and track advances the trackers and then removes faces that have
 * run into each other. Whether a tracker is busy is not stored in the pool but asked of the
 * tracker each time, so the face queries reflect its current state.
 */
#include "face/detect/FaceTracker.h"

#include <cstdint>

#include "face/detect/FaceTrackerLightImpl.h"
#include "face/detect/FaceTrackerNoTrack.h"
#include "face/detect/FaceTrackerObjTrack.h"
#include "runtime/HeapBlocks.h"

namespace {

constexpr int32_t kHalfQ15 = 16384;
// Reported as the smallest size when no face is running; it also caps the answer, since only sizes
// below it replace it.
constexpr int32_t kNoFaceMinimum = 32768;

// Counts a missing tracker or an unset function table as not running, so queries also work on a
// pool whose init failed or has not run.
bool isRunning(const qel_kst_tak_FaceTracker& pool, const void* tracker) {
  int32_t flag = 0;
  if (tracker == nullptr || pool.slots.isRunning == nullptr) return false;
  pool.slots.isRunning(tracker, &flag);
  return flag != 0;
}

// The running face of list entry i, or false.
bool runningFace(const qel_kst_tak_FaceTracker& pool, int32_t i, qel_kst_tak_FaceFinderFace* face) {
  const void* tracker = pool.trackerList[i];
  if (!isRunning(pool, tracker)) return false;
  // A running tracker whose get fails is treated as having no face; *face is meaningful only when
  // the result is true.
  return pool.slots.get(tracker, face) == QEL_OK;
}

// Deletes every tracker and the list.
QelResult dropTrackers(qel_kst_tak_FaceTracker& pool) {
  QelResult code = QEL_OK;
  for (int32_t i = 0; i < pool.listLength; ++i) {
    // Entries can be null when init stopped partway through creating the trackers.
    if (pool.trackerList[i] != nullptr && pool.slots.deleteTracker != nullptr) {
      code |= pool.slots.deleteTracker(pool.trackerList[i]);
    }
  }
  if (pool.trackerList != nullptr) code |= qel::heapArrayFree(pool.heap, pool.trackerList);
  // The loops over the pool are bounded by listLength, so with 0 they do nothing until init fills
  // the list again.
  pool.listLength = 0;
  return code;
}

// Heap bytes of one tracker of the larger kind, so the buffer size holds for whichever tracking
// type is set later.
int64_t trackerBytes() {
  const int64_t obj = qel::heapBlockBytes(sizeof(qel_kst_tak_FaceTrackerObjTrack)) +
                      qel::faceTrackerLightImplHeapBytes();
  const int64_t none = qel::heapBlockBytes(sizeof(qel_kst_tak_FaceTrackerNoTrack));
  return obj > none ? obj : none;
}

}  // namespace

namespace qel {

// Shrinks the square of face about its centre by the Q15 overlapFactor and tests whether box meets
// it; the arguments are not interchangeable, as box keeps its full size. At factor 16384 a face at
// x 100 of size 80 has the core 120..160. A box at x 60 of size 60 ends at 120 and still touches,
// one of size 59 does not.
bool faceTouchesCentre(const qel_kst_tak_FaceFinderFace& box,
                       const qel_kst_tak_FaceFinderFace& face, int32_t overlapFactor) {
  const int64_t s = (int64_t{overlapFactor} * face.size + kHalfQ15) >> 15;
  const int64_t cx = (int64_t{face.size} + 2 * int64_t{face.x}) / 2;
  const int64_t cy = (int64_t{face.size} + 2 * int64_t{face.y}) / 2;
  // The odd pixel goes to the right and bottom, so the core is exactly s wide: 41 splits into 20
  // and 21.
  const int64_t left = cx - s / 2, right = cx + (s + 1) / 2;
  const int64_t top = cy - s / 2, bottom = cy + (s + 1) / 2;
  const int64_t boxRight = int64_t{box.x} + box.size, boxBottom = int64_t{box.y} + box.size;
  const bool horizontal = (right < boxRight ? right : boxRight) >= (box.x > left ? box.x : left);
  const bool vertical = (bottom < boxBottom ? bottom : boxBottom) >= (box.y > top ? box.y : top);
  return horizontal && vertical;
}

}  // namespace qel

int32_t qel_kst_tak_FaceTracker_getBufferSize(int32_t /*width*/, int32_t /*height*/,
                                              int32_t maxTracks) {
  if (maxTracks < 0) return -1;
  // The trackers, their list, and the candidate histograms that one track
  // takes for the time of the call.
  const int64_t bytes = int64_t{maxTracks} * trackerBytes() +
                        qel::heapBlockBytes(int64_t{maxTracks} * int64_t{sizeof(void*)}) +
                        qel::faceTrackerLightImplHeapBytes();
  return qel::clampBufferSize(bytes);
}

// Value-initialising leaves the list null and its length 0, so clear and destruct can be called on
// a pool that never went through init.
QelResult qel_kst_tak_construct_FaceTracker(qel_kst_tak_FaceTracker* pool, qel_kst_tak_Heap* heap) {
  if (pool == nullptr) return QEL_ERROR_PARAM;
  *pool = qel_kst_tak_FaceTracker{};
  pool->validateStep = QEL_TRACK_VALIDATE_UNSET;
  pool->trackType = QEL_TRACK_TYPE_OBJECT;
  pool->maxTrackNum = QEL_TRACK_MAX_NUM;
  pool->nextId = 1;
  pool->overlapFactor = QEL_TRACK_OVERLAP_FACTOR;
  pool->stability = 1;
  pool->threshold = QEL_TRACK_THRESHOLD;
  pool->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_destruct_FaceTracker(qel_kst_tak_FaceTracker* pool) {
  if (pool == nullptr) return QEL_ERROR_PARAM;
  const QelResult code = qel_kst_tak_FaceTracker_clear(pool);
  dropTrackers(*pool);
  return code;
}

QelResult qel_kst_tak_FaceTracker_init(qel_kst_tak_FaceTracker* pool) {
  if (pool == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceTracker_clear(pool);
  // The old trackers must go before setFunc replaces the table, because they have to be deleted by
  // the functions of the kind that created them.
  dropTrackers(*pool);

  // The every-image type overrides whatever step was set, while the object type takes the default
  // only if none was. Both are settled before the trackers are bound to the pool below.
  if (pool->trackType == QEL_TRACK_TYPE_OBJECT_EVERY_IMAGE) pool->validateStep = 0;
  if (pool->trackType == QEL_TRACK_TYPE_OBJECT && pool->validateStep == QEL_TRACK_VALIDATE_UNSET) {
    pool->validateStep = QEL_TRACK_VALIDATE_STEP_DEFAULT;
  }
  const QelResult code = qel_kst_tak_FaceTrackerFunc_setFunc(&pool->slots, pool->trackType);
  if (code != QEL_OK) return code;
  if (pool->maxTrackNum < 0) return QEL_ERROR_PARAM;

  pool->nextId = 1;
  // Zero is a valid setting: the pool holds no trackers, addFace drops each candidate and the face
  // count stays 0.
  if (pool->maxTrackNum == 0) return QEL_OK;
  pool->trackerList = qel::heapArrayAlloc<void*>(pool->heap, pool->maxTrackNum);
  if (pool->trackerList == nullptr) return QEL_ERROR_MALLOC;
  pool->listLength = pool->maxTrackNum;
  // Nulling the whole list first lets a failure in the next loop leave a list that clear and
  // dropTrackers can still walk.
  for (int32_t i = 0; i < pool->listLength; ++i) pool->trackerList[i] = nullptr;
  for (int32_t i = 0; i < pool->listLength; ++i) {
    void* tracker = pool->slots.newTracker(pool->heap);
    if (tracker == nullptr) return QEL_ERROR_MALLOC;
    // Stored before its init is called, so a tracker that fails to initialise still belongs to the
    // list and is deleted with it.
    pool->trackerList[i] = tracker;
    const QelResult bound = pool->slots.init(tracker, pool);
    if (bound != QEL_OK) return bound;
  }
  return QEL_OK;
}

// The trackers and their list stay allocated for reuse. nextId is not reset, so faces added
// afterwards get fresh ids; only init starts again at 1.
QelResult qel_kst_tak_FaceTracker_clear(qel_kst_tak_FaceTracker* pool) {
  if (pool == nullptr) return QEL_ERROR_PARAM;
  QelResult code = QEL_OK;
  for (int32_t i = 0; i < pool->listLength; ++i) {
    if (pool->trackerList[i] != nullptr) code |= pool->slots.clear(pool->trackerList[i]);
  }
  return code;
}

// QEL_OK also covers a face already held and a full pool, so the code alone does not tell whether
// a tracker was started.
QelResult qel_kst_tak_FaceTracker_addFace(qel_kst_tak_FaceTracker* pool,
                                          const qel_kst_tak_Image* image,
                                          qel_kst_tak_FaceFinderImage32* image32,
                                          qel_kst_tak_FaceClassifier* classifier,
                                          const qel_kst_tak_FaceFinderFace* candidate) {
  if (pool == nullptr || candidate == nullptr) return QEL_ERROR_PARAM;
  // The whole list is checked for a match before an idle tracker is sought, since a tracker
  // holding this face may stand behind an idle one.
  for (int32_t i = 0; i < pool->listLength; ++i) {
    qel_kst_tak_FaceFinderFace face;
    if (runningFace(*pool, i, &face) &&
        qel::faceTouchesCentre(*candidate, face, pool->overlapFactor)) {
      return QEL_OK;  // a face already held
    }
  }
  for (int32_t i = 0; i < pool->listLength; ++i) {
    void* tracker = pool->trackerList[i];
    if (tracker == nullptr || isRunning(*pool, tracker)) continue;
    qel_kst_tak_FaceFinderFace face = *candidate;
    face.id = pool->nextId;
    const QelResult code = pool->slots.start(tracker, image, image32, classifier, &face);
    // The id is used up even when start fails, so a later face does not receive the same one.
    pool->nextId += 1;
    return code;
  }
  return QEL_OK;  // every tracker busy: dropped
}

QelResult qel_kst_tak_FaceTracker_track(qel_kst_tak_FaceTracker* pool,
                                        const qel_kst_tak_Image* image,
                                        qel_kst_tak_FaceFinderImage32* image32,
                                        qel_kst_tak_FaceClassifier* classifier) {
  if (pool == nullptr) return QEL_ERROR_PARAM;
  QelResult code = QEL_OK;
  for (int32_t i = 0; i < pool->listLength; ++i) {
    if (pool->trackerList[i] != nullptr) {
      // Trackers are called whether running or not, and an error from one is collected without
      // keeping the others from being advanced.
      code |= pool->slots.track(pool->trackerList[i], image, image32, classifier);
    }
  }
  // Validation comes last because faces that were apart may overlap once they have moved.
  return code | qel_kst_tak_FaceTracker_validate(pool);
}

QelResult qel_kst_tak_FaceTracker_validate(qel_kst_tak_FaceTracker* pool) {
  if (pool == nullptr) return QEL_ERROR_PARAM;
  QelResult code = QEL_OK;
  // Going from the end down, the later entry of an overlapping pair is cleared and the earlier one
  // survives. If 2 touches 1 and 1 touches 0, then 2 is cleared against 1 first, then 1 against 0,
  // and only 0 remains.
  for (int32_t i = pool->listLength - 1; i >= 0; --i) {
    qel_kst_tak_FaceFinderFace fi;
    if (!runningFace(*pool, i, &fi)) continue;
    for (int32_t j = 0; j < i; ++j) {
      qel_kst_tak_FaceFinderFace fj;
      if (runningFace(*pool, j, &fj) && qel::faceTouchesCentre(fj, fi, pool->overlapFactor)) {
        code |= pool->slots.clear(pool->trackerList[i]);
        break;
      }
    }
  }
  return code;
}

QelResult qel_kst_tak_FaceTracker_getFaceNum(const qel_kst_tak_FaceTracker* pool, int32_t* num) {
  if (pool == nullptr || num == nullptr) return QEL_ERROR_PARAM;
  int32_t n = 0;
  for (int32_t i = 0; i < pool->listLength; ++i) {
    if (isRunning(*pool, pool->trackerList[i])) ++n;
  }
  *num = n;
  return QEL_OK;
}

// The index counts running faces in list order, not list entries: with trackers 0 and 3 running,
// index 1 is tracker 3. It can name another face after addFace, track or clear, and an index at or
// past the running count gives QEL_ERROR_PARAM.
QelResult qel_kst_tak_FaceTracker_getFace(const qel_kst_tak_FaceTracker* pool, int32_t index,
                                          qel_kst_tak_FaceFinderFace* face) {
  if (pool == nullptr || face == nullptr || index < 0) return QEL_ERROR_PARAM;
  int32_t seen = 0;
  for (int32_t i = 0; i < pool->listLength; ++i) {
    if (!isRunning(*pool, pool->trackerList[i])) continue;
    if (seen == index) return pool->slots.get(pool->trackerList[i], face);
    ++seen;
  }
  return QEL_ERROR_PARAM;
}

// Only stores the value; the trackers in place are untouched until the next init. A negative
// number is accepted here and refused there.
QelResult qel_kst_tak_FaceTracker_setMaxTrackNum(qel_kst_tak_FaceTracker* pool, int32_t n) {
  if (pool == nullptr) return QEL_ERROR_PARAM;
  pool->maxTrackNum = n;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTracker_getMaxTrackNum(const qel_kst_tak_FaceTracker* pool, int32_t* n) {
  if (pool == nullptr || n == nullptr) return QEL_ERROR_PARAM;
  *n = pool->maxTrackNum;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTracker_getMinimumFaceSize(const qel_kst_tak_FaceTracker* pool,
                                                     int32_t* size) {
  if (pool == nullptr || size == nullptr) return QEL_ERROR_PARAM;
  int32_t smallest = kNoFaceMinimum;
  for (int32_t i = 0; i < pool->listLength; ++i) {
    qel_kst_tak_FaceFinderFace face;
    if (runningFace(*pool, i, &face) && face.size < smallest) smallest = face.size;
  }
  *size = smallest;
  return QEL_OK;
}

QelResult qel_kst_tak_FaceTracker_getMaximumFaceSize(const qel_kst_tak_FaceTracker* pool,
                                                     int32_t* size) {
  if (pool == nullptr || size == nullptr) return QEL_ERROR_PARAM;
  // Stays 0 when no face is running.
  int32_t largest = 0;
  for (int32_t i = 0; i < pool->listLength; ++i) {
    qel_kst_tak_FaceFinderFace face;
    if (runningFace(*pool, i, &face) && face.size > largest) largest = face.size;
  }
  *size = largest;
  return QEL_OK;
}

// The initialisers are positional, so their order must match the fields of the table. Both object
// types share one set of functions and are told apart by the validateStep that init chooses. An
// unknown type leaves the table empty, which isRunning reads as nothing running.
QelResult qel_kst_tak_FaceTrackerFunc_setFunc(qel_kst_tak_FaceTrackerFunc* slots, int32_t type) {
  if (slots == nullptr) return QEL_ERROR_PARAM;
  if (type == QEL_TRACK_TYPE_NONE) {
    *slots = qel_kst_tak_FaceTrackerFunc{
        qel_kst_tak_FaceTrackerNoTrack_new,   qel_kst_tak_FaceTrackerNoTrack_delete,
        qel_kst_tak_FaceTrackerNoTrack_init,  qel_kst_tak_FaceTrackerNoTrack_start,
        qel_kst_tak_FaceTrackerNoTrack_track, qel_kst_tak_FaceTrackerNoTrack_is_running,
        qel_kst_tak_FaceTrackerNoTrack_get,   qel_kst_tak_FaceTrackerNoTrack_clear};
    return QEL_OK;
  }
  if (type == QEL_TRACK_TYPE_OBJECT_EVERY_IMAGE || type == QEL_TRACK_TYPE_OBJECT) {
    *slots = qel_kst_tak_FaceTrackerFunc{
        qel_kst_tak_FaceTrackerObjTrack_new,   qel_kst_tak_FaceTrackerObjTrack_delete,
        qel_kst_tak_FaceTrackerObjTrack_init,  qel_kst_tak_FaceTrackerObjTrack_start,
        qel_kst_tak_FaceTrackerObjTrack_track, qel_kst_tak_FaceTrackerObjTrack_is_running,
        qel_kst_tak_FaceTrackerObjTrack_get,   qel_kst_tak_FaceTrackerObjTrack_clear};
    return QEL_OK;
  }
  *slots = qel_kst_tak_FaceTrackerFunc{};
  return QEL_ERROR_PARAM;
}
