// One boosted cascade evaluated on one window of an integral image.
//
// Model data of a cascade:
//   stages  int32, three words per stage (start index of its block in nodes,
//           stage threshold, carry split), then one word closing the last
//           stage (the start of the block behind it).
//   nodes   int32; a stage block is a header word (byte index into rects of
//           its first rectangle pair), three words per weak classifier
//           (threshold, value when the feature is above it, value when not)
//           and two trailer words (carry when the score exceeds the carry
//           split, carry otherwise).  A block of k words holds (k - 3) / 3
//           weak classifiers.
//   rects   int8, eight per weak classifier: x1, y1, w1, h1, x2, y2, w2, h2
//           in the 19 x 19 base window; feature = sum 1 - sum 2, both of
//           equal area.
//
// The instance reads integral-image entries only through offset tables of
// the base window's corner points at the current window size and
// orientation.  The leading stages are compiled per window size into
// `fastCode` (12 words per weak classifier, 5 per stage end) for one
// sequential pass; the rest are evaluated from the model data.  Both forms
// agree except at exact threshold equality.
#pragma once

#include <cstdint>

#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

// Side of the base window of every cascade.
inline constexpr int32_t QEL_FACE_WINDOW_SIZE = 19;
// Cascade types: stages with score carry, and stages that restart at 0.
inline constexpr int32_t QEL_CASCADE_TYPE_CARRY = 4;
inline constexpr int32_t QEL_CASCADE_TYPE_PLAIN = 3;
// Default word budget of the compiled part.
inline constexpr int32_t QEL_CASCADE_FAST_MAX_LENGTH = 2048;

extern "C" {

// The seven-word descriptor of one cascade's model tables.
typedef struct qel_kst_tak_FaceFinderCascadeDesc {
  int32_t windowSize;     // 19
  int32_t stageCount;     // stages evaluated
  int32_t nodeWordCount;  // words of nodes
  int32_t rectByteCount;  // bytes of rects
  const int32_t* stages;
  const int32_t* nodes;
  const int8_t* rects;
} qel_kst_tak_FaceFinderCascadeDesc;

typedef struct qel_kst_tak_FaceFinderCascadeData {
  int32_t windowSize;
  int32_t stageCount;
  int32_t nodeWordCount;
  int32_t rectByteCount;
  const int32_t* stages;
  const int32_t* nodes;
  const int8_t* rects;
  int32_t resultBit;                // rotation bit of the last evalStart, returned on acceptance
  int32_t borrowed;                 // 1: the tables belong to the caller; 0: owned copies
  int32_t* fastCode;                // compiled leading stages (owned)
  int32_t fastStages;               // leading stages held in fastCode (0: none)
  int32_t fastWords;                // words of fastCode
  int32_t fastMaxLength;            // word budget of fastCode
  int32_t mirrored;                 // 1: the window is read mirrored left to right
  const int32_t* const* areaTable;  // [h][w] = scaled area of a w x h rectangle
  int32_t cascadeType;              // QEL_CASCADE_TYPE_CARRY or QEL_CASCADE_TYPE_PLAIN
  int32_t* xStep;                   // windowSize + 1 offsets of i steps along the window's x axis
  int32_t* yStep;                   // the same along its y axis
  int32_t flipped;                  // 1 when the orientation reverses the corner order
  int32_t calcCost;
  qel_kst_tak_Heap* heap;
} qel_kst_tak_FaceFinderCascadeData;

}  // extern "C"

QEL_API QelResult qel_kst_tak_construct_FaceFinderCascadeData(
    qel_kst_tak_FaceFinderCascadeData* cascade, qel_kst_tak_Heap* heap);
// Clears, then adopts the descriptor's tables without copying (borrowed),
// sizes the compiled part and allocates the step tables.  QEL_ERROR_PARAM
// when the tables are inconsistent (a stage block, rectangle index or
// coordinate outside its table or window), QEL_ERROR_GENERAL for a cascade
// type other than 3 or 4, QEL_ERROR_MALLOC.
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeData_loadCascade2(qel_kst_tak_FaceFinderCascadeData* cascade,
                                               const qel_kst_tak_FaceFinderCascadeDesc* descriptor);
// The same from a serialised blob of blobBytes bytes: four int32 counts
// (window size, stage count, node words, rect bytes), 3 x stageCount + 1
// stage words, the node words, the rectangle bytes.  borrow 1 points into the
// blob (which must then be 4-byte aligned), 0 copies the tables into owned
// heap blocks.  QEL_ERROR_PARAM for a blob shorter than its counts say.
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeData_loadCascade(qel_kst_tak_FaceFinderCascadeData* cascade,
                                              const void* blob, uint32_t blobBytes, int32_t borrow);
// Frees owned tables, fastCode and the step tables.
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeData_clear(qel_kst_tak_FaceFinderCascadeData* cascade);
// Prepares evaluation for the current window size: step tables and corner
// order for the instance's orientation (bit 1, 2, 4 or 8, else
// QEL_ERROR_GENERAL), then compiles the leading stages.  orientedTable holds
// windowSize + 1 rows of windowSize + 1 offsets.  When fastCode cannot be
// allocated every stage is evaluated from the model data.
QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_evalStart(
    qel_kst_tak_FaceFinderCascadeData* cascade, const int32_t* const* orientedTable,
    const int32_t* invTable15, int32_t one, int32_t bit);
// resultBit when the window passes every stage, 0 when a stage rejects it.
// window points at the integral-image entry of the window's top-left
// corner; f is 64 x the window's standard deviation.
QEL_API int32_t qel_kst_tak_FaceFinderCascadeData_eval(qel_kst_tak_FaceFinderCascadeData* cascade,
                                                       const uint32_t* window, int32_t f,
                                                       const int32_t* const* orientedTable,
                                                       const int32_t* invTable15);
QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_setFastMaxLength(
    qel_kst_tak_FaceFinderCascadeData* cascade, int32_t words);
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeData_setAccuracy(qel_kst_tak_FaceFinderCascadeData* cascade);
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeData_clearCalcCost(qel_kst_tak_FaceFinderCascadeData* cascade);
QEL_API QelResult qel_kst_tak_FaceFinderCascadeData_getCalcCost(
    const qel_kst_tak_FaceFinderCascadeData* cascade, int32_t* cost);
// Frees fastCode; the next evalStart allocates it again.
QEL_API QelResult
qel_kst_tak_FaceFinderCascadeData_clearTmpBuffer(qel_kst_tak_FaceFinderCascadeData* cascade);
// Heap bytes (block headers included) that one instance bound to this
// descriptor takes with borrowed tables: step tables and compiled part at
// the default budget; -1 for a refused descriptor.
QEL_API int32_t qel_kst_tak_FaceFinderCascadeData_getBufferSize(
    const qel_kst_tak_FaceFinderCascadeDesc* descriptor);
