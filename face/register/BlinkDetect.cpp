/*
 * Scores how closed the eyes of a face are through a front of function pointers that forwards to
 * one of two variants. Construction picks the variant, takes its block from the caller's heap and
 * fills the slots together with it; until then, and again after destruction, a null instanceBlock
 * marks the front as empty and init and detectBlink refuse it. Both variants run the same steps,
 * with a descriptor vector allocated, filled by the feature stage, scored and freed within one
 * call, and differ only in the scoring function they pass in. Between calls a variant keeps
 * nothing but its heap pointer.
 */
#include "face/register/BlinkDetect.h"

#include "face/register/BlinkFeatures.h"
#include "face/register/RandomForest.h"
#include "runtime/HeapBlocks.h"

using namespace qel;

namespace {

// What a variant does with the descriptors of a face that is not flat:
// writes the score and answers 0, or answers an error with score unwritten.
using ScoreDescriptors = QelResult (*)(const int32_t* vector, int32_t* score);

// The steps both variants share: checks, the descriptor vector, the feature
// stage, then the variant's scoring.
QelResult detectBlink(qel_kst_tak_Heap* heap, qel_kst_tak_Image* face, int32_t* score,
                      ScoreDescriptors scoreDescriptors) {
  // Checked before anything is allocated or written, so a refused call leaves the face and the
  // heap as they were.
  if (score == nullptr || !blinkFaceUsable(face)) return QEL_ERROR_PARAM;
  // 7938 values of 4 bytes make 31752 bytes, taken from the heap for this call only.
  int32_t* vector = heapArrayAlloc<int32_t>(heap, kBlinkFeatureCount);
  if (vector == nullptr) return QEL_ERROR_MALLOC;
  bool flat = false;
  QelResult code = blinkFeatureStage(heap, face, vector, &flat);
  if (code == QEL_OK) {
    if (flat) {
      *score = 0;  // one grey level: no eye to see
    } else {
      code = scoreDescriptors(vector, score);
    }
  }
  // Reached on success and on each failure after the allocation, so the vector goes back to the
  // heap either way.
  heapArrayFree(heap, vector);
  return code;
}

// Graded answer: 30 closed votes out of 100 give 255 * 30 / 100 = 76.
QelResult forestScore(const int32_t* vector, int32_t* score) {
  return blinkForestScore(blinkForest(), vector, score);
}

// The count is fixed here, so both tables must hold at least kBlinkStumpCount entries.
QelResult stumpScore(const int32_t* vector, int32_t* score) {
  return blinkStumpScore(blinkStumps(), blinkStumpWeights(), kBlinkStumpCount, vector, score);
}

// Sizes every type other than the forest as the stump variant, so callers must sort out unknown
// types first.
int64_t instanceBytes(int32_t type) {
  return type == QEL_BLINK_DETECT_RF ? heapBlockBytes(sizeof(qel_kst_tak_BlinkDetectRF))
                                     : heapBlockBytes(sizeof(qel_kst_tak_BlinkDetectAB));
}

}  // namespace

// ---- Random-forest variant --------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_BlinkDetectRF(qel_kst_tak_BlinkDetectRF* instance,
                                                      qel_kst_tak_Heap* heap) {
  if (instance == nullptr) return QEL_ERROR_PARAM;
  instance->heap = heap;
  return QEL_OK;
}

// The heap is borrowed and the work blocks are gone when detectBlink returns, so nothing is left
// to release; the front frees the instance block itself.
QEL_API QelResult qel_kst_tak_destruct_BlinkDetectRF(void* /*instance*/) {
  return QEL_OK;
}

// Nothing to prepare, as the forest is fetched on each detectBlink; the function fills the front's
// init slot.
QEL_API QelResult qel_kst_tak_BlinkDetectRF_init(void* /*instance*/) {
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_BlinkDetectRF_detectBlink(
    void* instance, qel_kst_tak_Image* face, const qel_kst_tak_FaceRegCoords* /*landmarks*/,
    int32_t* score) {
  auto* rf = static_cast<qel_kst_tak_BlinkDetectRF*>(instance);
  if (rf == nullptr) return QEL_ERROR_PARAM;
  return detectBlink(rf->heap, face, score, forestScore);
}

// Leaves out the instance block, which the front's own size function adds.
QEL_API int32_t qel_kst_tak_BlinkDetectRF_getBufferSize(void) {
  return clampBufferSize(blinkFeatureHeapBytes());
}

// ---- Stump variant ----------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_BlinkDetectAB(qel_kst_tak_BlinkDetectAB* instance,
                                                      qel_kst_tak_Heap* heap) {
  if (instance == nullptr) return QEL_ERROR_PARAM;
  instance->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_destruct_BlinkDetectAB(void* /*instance*/) {
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_BlinkDetectAB_init(void* /*instance*/) {
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_BlinkDetectAB_detectBlink(
    void* instance, qel_kst_tak_Image* face, const qel_kst_tak_FaceRegCoords* /*landmarks*/,
    int32_t* score) {
  auto* ab = static_cast<qel_kst_tak_BlinkDetectAB*>(instance);
  if (ab == nullptr) return QEL_ERROR_PARAM;
  return detectBlink(ab->heap, face, score, stumpScore);
}

// Equal to the forest variant's need, because neither scorer is handed a heap and only the shared
// feature stage takes blocks.
QEL_API int32_t qel_kst_tak_BlinkDetectAB_getBufferSize(void) {
  return clampBufferSize(blinkFeatureHeapBytes());
}

// ---- Front ------------------------------------------------------------------

QEL_API int32_t qel_kst_tak_BlinkDetect_getBufferSize(int32_t type) {
  switch (type) {
    case QEL_BLINK_DETECT_RF:
      // instanceBytes is 64 bits wide, so the sum is formed in 64 bits before it is narrowed.
      return clampBufferSize(instanceBytes(type) + qel_kst_tak_BlinkDetectRF_getBufferSize());
    case QEL_BLINK_DETECT_AB:
      return clampBufferSize(instanceBytes(type) + qel_kst_tak_BlinkDetectAB_getBufferSize());
    default:
      return 0;
  }
}

namespace {

// Leaves heap alone: construct sets it right afterwards.
void clearFront(qel_kst_tak_BlinkDetect* front) {
  front->instance = nullptr;
  front->destruct = nullptr;
  front->init = nullptr;
  front->detectBlink = nullptr;
  front->instanceBlock = nullptr;
}

}  // namespace

QEL_API QelResult qel_kst_tak_construct_BlinkDetect(qel_kst_tak_BlinkDetect* front,
                                                    qel_kst_tak_Heap* heap, int32_t type) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  // Clearing comes before the other checks so that every later error return leaves an empty front
  // that destruct accepts. A front that still holds an instance must be destructed first, since
  // its block pointer is overwritten here.
  clearFront(front);
  front->heap = heap;
  if (heap == nullptr) return QEL_ERROR_PARAM;
  switch (type) {
    case QEL_BLINK_DETECT_RF: {
      auto* rf = heapArrayAlloc<qel_kst_tak_BlinkDetectRF>(heap, 1);
      if (rf == nullptr) return QEL_ERROR_MALLOC;
      qel_kst_tak_construct_BlinkDetectRF(rf, heap);
      front->instance = rf;
      front->destruct = qel_kst_tak_destruct_BlinkDetectRF;
      front->init = qel_kst_tak_BlinkDetectRF_init;
      front->detectBlink = qel_kst_tak_BlinkDetectRF_detectBlink;
      // The same pointer as instance, but this is the one tested for emptiness and handed back to
      // the heap.
      front->instanceBlock = rf;
      return QEL_OK;
    }
    case QEL_BLINK_DETECT_AB: {
      auto* ab = heapArrayAlloc<qel_kst_tak_BlinkDetectAB>(heap, 1);
      if (ab == nullptr) return QEL_ERROR_MALLOC;
      qel_kst_tak_construct_BlinkDetectAB(ab, heap);
      front->instance = ab;
      front->destruct = qel_kst_tak_destruct_BlinkDetectAB;
      front->init = qel_kst_tak_BlinkDetectAB_init;
      front->detectBlink = qel_kst_tak_BlinkDetectAB_detectBlink;
      front->instanceBlock = ab;
      return QEL_OK;
    }
    default:
      return QEL_ERROR_PARAM;
  }
}

QEL_API QelResult qel_kst_tak_destruct_BlinkDetect(qel_kst_tak_BlinkDetect* front) {
  if (front == nullptr || front->instanceBlock == nullptr) return QEL_OK;
  // Must precede the free, because the variant's destruct is given the object inside that block.
  if (front->destruct != nullptr) front->destruct(front->instance);
  heapArrayFree(front->heap, front->instanceBlock);
  // Makes a second destruct do nothing.
  clearFront(front);
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_BlinkDetect_init(qel_kst_tak_BlinkDetect* front) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (front->instanceBlock == nullptr) return QEL_ERROR_STATE;
  // The slot needs no null check: construct sets it whenever it sets instanceBlock.
  return front->init(front->instance);
}

QEL_API QelResult qel_kst_tak_BlinkDetect_detectBlink(qel_kst_tak_BlinkDetect* front,
                                                      qel_kst_tak_Image* face,
                                                      const qel_kst_tak_FaceRegCoords* landmarks,
                                                      int32_t* score) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (front->instanceBlock == nullptr) return QEL_ERROR_STATE;
  return front->detectBlink(front->instance, face, landmarks, score);
}
