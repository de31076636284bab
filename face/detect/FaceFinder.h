// The face detector: finds square face windows of every size from the
// image's short side down to a minimum, in the in-plane rotations asked for,
// and hands each detection to the tracker pool, which merges overlapping
// detections and gives every face an id.
//
// The work for one image is a schedule of scan steps (one window size over
// one tile each, see FaceFinderSchedule.h), computed at every init from the
// parameters and the image size, so that a caller can run detection to
// completion (detect) or spread it over several calls (start, then process
// until no step remains).  The faces found are the pool's running trackers.
//
// Order of use: construct; setters; init (width, height); per image:
// [clearTracker], start, process..., getFaceNum / getFace; destruct.
#pragma once

#include <cstdint>

#include "face/detect/FaceClassifier.h"
#include "face/detect/FaceFinderCascadeTreeSC.h"
#include "face/detect/FaceFinderCmap.h"
#include "face/detect/FaceFinderFace.h"
#include "face/detect/FaceFinderImage32.h"
#include "face/detect/FaceFinderTbl.h"
#include "face/detect/FaceTracker.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// Trackers getBufferSize reserves room for.
inline constexpr int32_t QEL_FACE_FINDER_BUFFER_TRACKERS = 20;

extern "C" {

typedef struct qel_kst_tak_FaceFinder {
  qel_kst_tak_FaceFinderCascadeTreeSC cascadeTree;  // first member: the classifier's tree
  qel_kst_tak_FaceClassifier classifier;
  qel_kst_tak_FaceTracker trackers;
  qel_kst_tak_FaceFinderImage32 integralImage;
  qel_kst_tak_FaceFinderCmap colourMap;
  qel_kst_tak_FaceFinderTbl tables;
  // The cascade set in use: the built-in one (bound at the first init) or
  // one the caller put here before init.
  const qel_kst_tak_FaceFinderCascadeSet* cascadeSetPtr;
  const qel_kst_tak_Image* image;  // the image given to start
  int32_t width;                   // image size given to init; -1 before
  int32_t height;
  int32_t useColorMode;      // 1: skin colour gate on
  int32_t externalSchedule;  // 1: the schedule arrays belong to the caller
  int32_t inclinationType;   // rotation bits to search
  int32_t stepCount;
  int32_t stepIndex;  // next scan step
  int32_t* scheduleSizes;
  int32_t* scheduleShrinks;
  int32_t* scheduleSteps;
  RectInt32* scheduleRects;
  int32_t accuracy;             // 0..5
  int32_t memoryPreference;     // 0..3
  int32_t scaleFactorOverride;  // Q15, -1 not set
  int32_t stepFactorOverride;
  int32_t maxDetectSize;   // pixels, -1 not set
  int32_t minDetectSize;   // pixels, -1 not set
  int32_t minDetectRatio;  // Q15 of the short side, -1 not set
  RectInt32 searchArea;    // empty: the whole image
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceFinder;

}  // extern "C"

// Heap bytes a finder needs for images of that size: the tree with its
// compiled cascades, the tables, the classifier, a pool of 20 trackers, the
// largest schedule and the largest integral image any accuracy and window
// size range can ask for at memory preference 2 or 3 over the whole image,
// and the colour map.  -1 for a size without pixels.
QEL_API int32_t qel_kst_tak_FaceFinder_getBufferSize(int32_t width, int32_t height);
QEL_API QelResult qel_kst_tak_construct_FaceFinder(qel_kst_tak_FaceFinder* finder,
                                                   qel_kst_tak_Heap* heap);
QEL_API QelResult qel_kst_tak_destruct_FaceFinder(qel_kst_tak_FaceFinder* finder);
// Detect sizes, ratio and search area back to unset; releases the tree, the
// finder's own schedule (a caller's schedule is forgotten), classifier,
// integral image, colour map and tables.
QEL_API QelResult qel_kst_tak_FaceFinder_clear(qel_kst_tak_FaceFinder* finder);
// Frees the integral image, the colour map and the cascades' compiled parts.
QEL_API QelResult qel_kst_tak_FaceFinder_clearTmpBuffer(qel_kst_tak_FaceFinder* finder);
// Binds the cascades, applies the accuracy, computes the schedule for the
// size (unless the caller gave one), builds the tables, the classifier and
// the tracker pool.  QEL_ERROR_PARAM for a size without pixels (nothing
// changed); otherwise the OR of the members' codes.
QEL_API QelResult qel_kst_tak_FaceFinder_init(qel_kst_tak_FaceFinder* finder, int32_t width,
                                              int32_t height);
// Begins detection on an image at scan step startStep mod stepCount: builds
// the colour map in colour mode and lets the running trackers follow their
// faces into the image.  QEL_ERROR_PARAM for a NULL or empty image or a
// negative startStep; QEL_ERROR_STATE without a schedule.
QEL_API QelResult qel_kst_tak_FaceFinder_start(qel_kst_tak_FaceFinder* finder,
                                               const qel_kst_tak_Image* image, int32_t startStep);
// Runs one scan step; *stepIndex is the next step, *more 1 while steps remain.
QEL_API QelResult qel_kst_tak_FaceFinder_process(qel_kst_tak_FaceFinder* finder, int32_t* stepIndex,
                                                 int32_t* more);
// start at step 0, then process until done or a step fails.
QEL_API QelResult qel_kst_tak_FaceFinder_detect(qel_kst_tak_FaceFinder* finder,
                                                const qel_kst_tak_Image* image);
QEL_API QelResult qel_kst_tak_FaceFinder_getFaceNum(const qel_kst_tak_FaceFinder* finder,
                                                    int32_t* num);
QEL_API QelResult qel_kst_tak_FaceFinder_getFace(const qel_kst_tak_FaceFinder* finder,
                                                 int32_t index, qel_kst_tak_FaceFinderFace* face);
// Drops every face; ids go on from where they stood.
QEL_API QelResult qel_kst_tak_FaceFinder_clearTracker(qel_kst_tak_FaceFinder* finder);
QEL_API QelResult qel_kst_tak_FaceFinder_getMaxTrackNum(const qel_kst_tak_FaceFinder* finder,
                                                        int32_t* num);
QEL_API QelResult qel_kst_tak_FaceFinder_getMaxDetectSize(const qel_kst_tak_FaceFinder* finder,
                                                          int32_t* size);
QEL_API QelResult qel_kst_tak_FaceFinder_getMinDetectSize(const qel_kst_tak_FaceFinder* finder,
                                                          int32_t* size);
QEL_API QelResult qel_kst_tak_FaceFinder_getMinDetectRatio(const qel_kst_tak_FaceFinder* finder,
                                                           int32_t* ratio);
// The factors in use; 0 and QEL_ERROR_STATE for an accuracy outside 0..5
// without an override.
QEL_API QelResult qel_kst_tak_FaceFinder_getStepFactor(const qel_kst_tak_FaceFinder* finder,
                                                       int32_t* factor);
QEL_API QelResult qel_kst_tak_FaceFinder_getScaleFactor(const qel_kst_tak_FaceFinder* finder,
                                                        int32_t* factor);
// Number of scan steps of the schedule for a width x height image (at least 1).
QEL_API QelResult qel_kst_tak_FaceFinder_calcSplitNum(const qel_kst_tak_FaceFinder* finder,
                                                      int32_t width, int32_t height,
                                                      int32_t* count);
// Fills the arrays (any may be NULL; each holds calcSplitNum entries) with
// the sorted schedule.
QEL_API QelResult qel_kst_tak_FaceFinder_calcParameters(const qel_kst_tak_FaceFinder* finder,
                                                        int32_t width, int32_t height,
                                                        int32_t* sizes, int32_t* shrinks,
                                                        int32_t* steps, RectInt32* rects);

// Parameters; each returns 0 and takes effect at the next init or start.
QEL_API QelResult qel_kst_tak_FaceFinder_setInclinationType(qel_kst_tak_FaceFinder* finder,
                                                            int32_t type);
QEL_API QelResult qel_kst_tak_FaceFinder_setSearchAroundCount(qel_kst_tak_FaceFinder* finder,
                                                              int32_t count);
QEL_API QelResult qel_kst_tak_FaceFinder_setTrackType(qel_kst_tak_FaceFinder* finder, int32_t type);
QEL_API QelResult qel_kst_tak_FaceFinder_setTrackValidateStep(qel_kst_tak_FaceFinder* finder,
                                                              int32_t step);
QEL_API QelResult qel_kst_tak_FaceFinder_setMaxTrackNum(qel_kst_tak_FaceFinder* finder,
                                                        int32_t num);
QEL_API QelResult qel_kst_tak_FaceFinder_setMaxDetectSize(qel_kst_tak_FaceFinder* finder,
                                                          int32_t size);
QEL_API QelResult qel_kst_tak_FaceFinder_setMinDetectSize(qel_kst_tak_FaceFinder* finder,
                                                          int32_t size);
QEL_API QelResult qel_kst_tak_FaceFinder_setAccuracy(qel_kst_tak_FaceFinder* finder,
                                                     int32_t accuracy);
QEL_API QelResult qel_kst_tak_FaceFinder_setMemoryPreference(qel_kst_tak_FaceFinder* finder,
                                                             int32_t preference);
QEL_API QelResult qel_kst_tak_FaceFinder_setUseColorMode(qel_kst_tak_FaceFinder* finder,
                                                         int32_t mode);
QEL_API QelResult qel_kst_tak_FaceFinder_setSearchArea(qel_kst_tak_FaceFinder* finder,
                                                       const RectInt32* rect);
// Q15 overrides of the factors; a value of 0 or below leaves the accuracy's.
QEL_API QelResult qel_kst_tak_FaceFinder_setFactor(qel_kst_tak_FaceFinder* finder,
                                                   int32_t scaleFactor, int32_t stepFactor);
// Replaces the computed schedule by the caller's arrays of count steps
// (sizes required; shrinks, steps and rects may be NULL), which must stay
// valid while the finder uses them.  QEL_ERROR_PARAM for a count below 1 or
// no sizes.
QEL_API QelResult qel_kst_tak_FaceFinder_setParameters(qel_kst_tak_FaceFinder* finder,
                                                       int32_t count, int32_t* sizes,
                                                       int32_t* shrinks, int32_t* steps,
                                                       RectInt32* rects);
QEL_API QelResult qel_kst_tak_FaceFinder_setTrackStability(qel_kst_tak_FaceFinder* finder,
                                                           int32_t stability);
QEL_API QelResult qel_kst_tak_FaceFinder_setTrackThreshold(qel_kst_tak_FaceFinder* finder,
                                                           int32_t threshold);
