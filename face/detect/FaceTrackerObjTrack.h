// The tracker of track types 1 and 2: holds one face, follows it from image
// to image with the histogram tracker over a window of 0.7 times the face
// size about its centre, and every validateStep images re-detects it with
// the window scan in the face square doubled about its centre, taking the
// mean of the re-detections as its new position and size.  It stops after
// three failed re-detections or when the histogram similarity falls below
// the pool's threshold.  The reported position moves only when the followed
// position differs by more than 1/32 of the face size.
#pragma once

#include <cstdint>

#include "face/detect/FaceTracker.h"
#include "face/detect/FaceTrackerLightImpl.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

inline constexpr int32_t QEL_TRACK_HIST_SCALE = 22937;      // Q15 0.7
inline constexpr int32_t QEL_TRACK_HIST_SCALE_INV = 46811;  // Q15 1 / 0.7
inline constexpr int32_t QEL_TRACK_MISS_LIMIT = 3;

extern "C" {

typedef struct qel_kst_tak_FaceTrackerObjTrack {
  int32_t id;
  int32_t posX;  // followed top-left of the face box
  int32_t posY;
  int32_t boxW;  // current face size
  int32_t boxH;
  int32_t mean;
  int32_t direction;
  qel_kst_tak_FaceTrackerLightImpl histTracker;
  int32_t histScale;     // Q15 half side of the histogram window per half face size
  int32_t histScaleInv;  // its Q15 inverse
  int32_t framesSinceCheck;
  int32_t validateStep;  // the pool's, taken at start; -1 before
  int32_t offsetX;       // face box against the histogram window, measured at start
  int32_t offsetY;
  int32_t shownX;  // reported top-left
  int32_t shownY;
  int32_t startSize;
  int32_t misses;
  int32_t missLimit;
  int32_t running;
  qel_kst_tak_FaceTracker* pool;
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceTrackerObjTrack;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceTrackerObjTrack(
    qel_kst_tak_FaceTrackerObjTrack* tracker, qel_kst_tak_Heap* heap);
QEL_API QelResult
qel_kst_tak_destruct_FaceTrackerObjTrack(qel_kst_tak_FaceTrackerObjTrack* tracker);

// The slot functions.
QEL_API void* qel_kst_tak_FaceTrackerObjTrack_new(qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_FaceTrackerObjTrack_delete(void* tracker);
QEL_API QelResult qel_kst_tak_FaceTrackerObjTrack_init(void* tracker,
                                                       qel_kst_tak_FaceTracker* pool);
QEL_API QelResult qel_kst_tak_FaceTrackerObjTrack_start(
    void* tracker, const qel_kst_tak_Image* image, qel_kst_tak_FaceFinderImage32* image32,
    qel_kst_tak_FaceClassifier* classifier, const qel_kst_tak_FaceFinderFace* candidate);
QEL_API QelResult qel_kst_tak_FaceTrackerObjTrack_track(void* tracker,
                                                        const qel_kst_tak_Image* image,
                                                        qel_kst_tak_FaceFinderImage32* image32,
                                                        qel_kst_tak_FaceClassifier* classifier);
QEL_API QelResult qel_kst_tak_FaceTrackerObjTrack_is_running(const void* tracker, int32_t* flag);
// The box of the current size centred where the reported box of the start
// size has its centre.
QEL_API QelResult qel_kst_tak_FaceTrackerObjTrack_get(const void* tracker,
                                                      qel_kst_tak_FaceFinderFace* face);
QEL_API QelResult qel_kst_tak_FaceTrackerObjTrack_clear(void* tracker);
