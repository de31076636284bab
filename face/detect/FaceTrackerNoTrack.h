// The tracker of track type 0: holds the face of one detection for one image
// only.  Following into a new image ends it.
#pragma once

#include <cstdint>

#include "face/detect/FaceTracker.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

extern "C" {

typedef struct qel_kst_tak_FaceTrackerNoTrack {
  qel_kst_tak_FaceFinderFace face;  // id -1 while not running
  qel_kst_tak_FaceTracker* pool;
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceTrackerNoTrack;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceTrackerNoTrack(qel_kst_tak_FaceTrackerNoTrack* tracker,
                                                           qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceTrackerNoTrack(qel_kst_tak_FaceTrackerNoTrack* tracker);

// The slot functions.
QEL_API void* qel_kst_tak_FaceTrackerNoTrack_new(qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_FaceTrackerNoTrack_delete(void* tracker);
QEL_API QelResult qel_kst_tak_FaceTrackerNoTrack_init(void* tracker, qel_kst_tak_FaceTracker* pool);
QEL_API QelResult qel_kst_tak_FaceTrackerNoTrack_start(void* tracker,
                                                       const qel_kst_tak_Image* image,
                                                       qel_kst_tak_FaceFinderImage32* image32,
                                                       qel_kst_tak_FaceClassifier* classifier,
                                                       const qel_kst_tak_FaceFinderFace* candidate);
QEL_API QelResult qel_kst_tak_FaceTrackerNoTrack_track(void* tracker,
                                                       const qel_kst_tak_Image* image,
                                                       qel_kst_tak_FaceFinderImage32* image32,
                                                       qel_kst_tak_FaceClassifier* classifier);
QEL_API QelResult qel_kst_tak_FaceTrackerNoTrack_is_running(const void* tracker, int32_t* flag);
QEL_API QelResult qel_kst_tak_FaceTrackerNoTrack_get(const void* tracker,
                                                     qel_kst_tak_FaceFinderFace* face);
QEL_API QelResult qel_kst_tak_FaceTrackerNoTrack_clear(void* tracker);
