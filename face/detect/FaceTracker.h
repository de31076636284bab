// The tracker pool: every detection of the face finder is offered to a pool
// of at most maxTrackNum trackers of one variant.  A detection whose box
// touches the central square of a face the pool already holds is dropped
// (the first detection of a face in scan order wins); any other takes the
// first idle tracker and the next id.  Between images the trackers follow
// their faces, and trackers that end up on the face of a tracker earlier in
// the list are stopped.
//
// Variants, by track type: 0 the no-track tracker (holds a face for one
// image), 1 and 2 the object tracker (follows by colour, re-detects every
// validateStep images: 0 for type 1, 30 by default for type 2).  The pool
// reaches a variant only through its eight function slots.
#pragma once

#include <cstdint>

#include "face/detect/FaceClassifier.h"
#include "face/detect/FaceFinderFace.h"
#include "face/detect/FaceFinderImage32.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// validateStep of a pool whose step was never set.
inline constexpr int32_t QEL_TRACK_VALIDATE_UNSET = static_cast<int32_t>(0xF7F7F7F7u);
inline constexpr int32_t QEL_TRACK_TYPE_NONE = 0;
inline constexpr int32_t QEL_TRACK_TYPE_OBJECT_EVERY_IMAGE = 1;
inline constexpr int32_t QEL_TRACK_TYPE_OBJECT = 2;
inline constexpr int32_t QEL_TRACK_MAX_NUM = 10;
inline constexpr int32_t QEL_TRACK_VALIDATE_STEP_DEFAULT = 30;
inline constexpr int32_t QEL_TRACK_OVERLAP_FACTOR = 24576;  // Q15 0.75
inline constexpr int32_t QEL_TRACK_THRESHOLD = 10000;

extern "C" {

struct qel_kst_tak_FaceTracker;

// The eight slots of a tracker variant.
typedef struct qel_kst_tak_FaceTrackerFunc {
  void* (*newTracker)(qel_kst_tak_Heap* heap);
  QelResult (*deleteTracker)(void* tracker);
  QelResult (*init)(void* tracker, struct qel_kst_tak_FaceTracker* pool);
  QelResult (*start)(void* tracker, const qel_kst_tak_Image* image,
                     qel_kst_tak_FaceFinderImage32* image32, qel_kst_tak_FaceClassifier* classifier,
                     const qel_kst_tak_FaceFinderFace* candidate);
  QelResult (*track)(void* tracker, const qel_kst_tak_Image* image,
                     qel_kst_tak_FaceFinderImage32* image32,
                     qel_kst_tak_FaceClassifier* classifier);
  QelResult (*isRunning)(const void* tracker, int32_t* flag);
  QelResult (*get)(const void* tracker, qel_kst_tak_FaceFinderFace* face);
  QelResult (*clear)(void* tracker);
} qel_kst_tak_FaceTrackerFunc;

typedef struct qel_kst_tak_FaceTracker {
  int32_t validateStep;  // images between re-detections; QEL_TRACK_VALIDATE_UNSET
  int32_t trackType;     // 0, 1 or 2
  qel_kst_tak_FaceTrackerFunc slots;
  int32_t maxTrackNum;    // trackers built by the next init
  void** trackerList;     // listLength trackers; entries that could not be built are NULL
  int32_t listLength;     // trackers the current list holds
  int32_t nextId;         // id of the next new face
  int32_t overlapFactor;  // Q15 side of a face's central square
  int32_t stability;      // 0 turns on the object tracker's coarse search
  int32_t threshold;      // lowest similarity at which an object tracker keeps following
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceTracker;

}  // extern "C"

// Heap bytes a pool of maxTracks trackers of any type takes, with the
// temporaries of one track.  -1 for a negative or unallocatable count.
QEL_API int32_t qel_kst_tak_FaceTracker_getBufferSize(int32_t width, int32_t height,
                                                      int32_t maxTracks);
QEL_API QelResult qel_kst_tak_construct_FaceTracker(qel_kst_tak_FaceTracker* pool,
                                                    qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceTracker(qel_kst_tak_FaceTracker* pool);
// Deletes the trackers, then builds maxTrackNum of the track type's variant.
// QEL_ERROR_PARAM for a bad type or a negative maxTrackNum (no trackers),
// QEL_ERROR_MALLOC when a tracker or the list cannot be had (the trackers
// built so far stay).
QEL_API QelResult qel_kst_tak_FaceTracker_init(qel_kst_tak_FaceTracker* pool);
// Every tracker stops holding its face; the id counter goes on.
QEL_API QelResult qel_kst_tak_FaceTracker_clear(qel_kst_tak_FaceTracker* pool);
// Offers one detection; a detection on a held face or a full pool drops it.
QEL_API QelResult qel_kst_tak_FaceTracker_addFace(qel_kst_tak_FaceTracker* pool,
                                                  const qel_kst_tak_Image* image,
                                                  qel_kst_tak_FaceFinderImage32* image32,
                                                  qel_kst_tak_FaceClassifier* classifier,
                                                  const qel_kst_tak_FaceFinderFace* candidate);
// Every tracker follows its face into image, then validate.
QEL_API QelResult qel_kst_tak_FaceTracker_track(qel_kst_tak_FaceTracker* pool,
                                                const qel_kst_tak_Image* image,
                                                qel_kst_tak_FaceFinderImage32* image32,
                                                qel_kst_tak_FaceClassifier* classifier);
// Stops every tracker whose face's central square is touched by the box of a
// running tracker earlier in the list.
QEL_API QelResult qel_kst_tak_FaceTracker_validate(qel_kst_tak_FaceTracker* pool);
QEL_API QelResult qel_kst_tak_FaceTracker_getFaceNum(const qel_kst_tak_FaceTracker* pool,
                                                     int32_t* num);
// The index-th running tracker's face in list order; QEL_ERROR_PARAM and face
// unwritten for an index outside the running trackers.
QEL_API QelResult qel_kst_tak_FaceTracker_getFace(const qel_kst_tak_FaceTracker* pool,
                                                  int32_t index, qel_kst_tak_FaceFinderFace* face);
QEL_API QelResult qel_kst_tak_FaceTracker_setMaxTrackNum(qel_kst_tak_FaceTracker* pool, int32_t n);
QEL_API QelResult qel_kst_tak_FaceTracker_getMaxTrackNum(const qel_kst_tak_FaceTracker* pool,
                                                         int32_t* n);
// Smallest size among the running faces, 32768 when none.
QEL_API QelResult qel_kst_tak_FaceTracker_getMinimumFaceSize(const qel_kst_tak_FaceTracker* pool,
                                                             int32_t* size);
// Largest size among the running faces, 0 when none.
QEL_API QelResult qel_kst_tak_FaceTracker_getMaximumFaceSize(const qel_kst_tak_FaceTracker* pool,
                                                             int32_t* size);
// Fills the slots for track type 0, 1 or 2; QEL_ERROR_PARAM (slots emptied)
// for any other.
QEL_API QelResult qel_kst_tak_FaceTrackerFunc_setFunc(qel_kst_tak_FaceTrackerFunc* slots,
                                                      int32_t type);

namespace qel {

// True when the box {x, y, size} of box touches the central square of face:
// side (overlapFactor x size + 16384) >> 15 about the face's centre.
bool faceTouchesCentre(const qel_kst_tak_FaceFinderFace& box,
                       const qel_kst_tak_FaceFinderFace& face, int32_t overlapFactor);

}  // namespace qel
