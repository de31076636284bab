/*
 * Scores how strongly a grey face smiles, through a front that forwards to one of two scorers, and
 * implements the forest scorer. Construction picks the scorer by type, allocates its object on the
 * caller's heap and stores its functions in the front; init and detectSmile then go through those
 * pointers, and a null instanceBlock marks a front without a scorer. The forest path checks the
 * face, takes a work vector from the heap, fills it with normalised pixels, turns the votes into a
 * score and frees the vector. Construct, init, score, then destruct to give the instance block
 * back.
 */
#include "face/register/SmileDetect.h"

#include "face/register/RandomForest.h"
#include "face/register/SmileDetectSVM.h"
#include "runtime/HeapBlocks.h"
#include "runtime/Memory.h"

namespace qel {

bool smileFaceUsable(const qel_kst_tak_Image* face) {
  // The forest's feature indices are positions in the 42 x 42 centre of a
  // 60 x 60 face: any other size would make them name other pixels (and a
  // face below 19 x 19 would have no centre at all).
  return face != nullptr && face->format == QEL_FORMAT_UINT8 && face->width == kSmileFaceSide &&
         face->height == kSmileFaceSide && face->plane0 != nullptr && face->pitch0 >= face->width;
}

// Two passes: the first copies the centre pixels and gathers exact sums, the second rewrites the
// same vector in place. The face must have passed smileFaceUsable, since nothing is checked here.
int32_t smileNormaliseCentre(const qel_kst_tak_Image* face, int32_t* vector) {
  const int32_t rows = face->height - 2 * kSmileBorder;
  const int32_t cols = face->width - 2 * kSmileBorder;
  const int64_t n = int64_t{rows} * cols;
  int64_t sum = 0, squares = 0;
  int32_t* out = vector;
  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* row = face->plane0 + int64_t{y + kSmileBorder} * face->pitch0 + kSmileBorder;
    for (int32_t x = 0; x < cols; ++x) {
      const int32_t v = row[x];
      *out++ = v;
      sum += v;
      squares += v * v;
    }
  }
  // Adding half the divisor rounds to the nearest grey level; the sum cannot be negative.
  const int64_t mean = (sum + n / 2) / n;
  // The variance from the exact sums, rounded: taken about the rounded mean
  // (squares / n - mean^2) it would be off by up to the mean itself, which
  // for a low-contrast face changes the normalised values by a tenth or more.
  const int64_t var = (n * squares - sum * sum + n * n / 2) / (n * n);
  // The rounded variance is 0 whenever the exact one is below one half, so a nearly flat face ends
  // here too: one pixel 10 levels off among 1764 gives about 0.06. Leaving now also keeps sd16
  // from being a zero divisor.
  if (var < 1) return 0;
  // 16 times the standard deviation; values come out at 32 per deviation.
  const int32_t sd16 = qel_kst_tak_isqrt(static_cast<int32_t>(var << 8));
  const int32_t mean9 = static_cast<int32_t>(mean) << 9;
  for (int64_t i = 0; i < n; ++i) {
    // The factor 512 over 16 deviations gives the 32 per deviation. With mean 100 and variance
    // 400, sd16 is 320: a pixel of 110 becomes 5120 / 320 + 128 = 144, and one of 255 would reach
    // 376 and is clamped to 255.
    int32_t v = (vector[i] * 512 - mean9) / sd16 + 128;
    vector[i] = v < 0 ? 0 : v > 255 ? 255 : v;
  }
  return 1;
}

QelResult smileScoreVector(const ForestModel& forest, const int32_t* vector, int32_t* score) {
  int64_t votes[2] = {0, 0};
  forestVote(forest, vector, votes);
  const int64_t total = votes[0] + votes[1];
  // Also guards the division below. With 15 votes against and 45 for a smile the score is 255 * 45
  // / 60 = 191.
  if (total <= 0) return QEL_ERROR_SYSTEM;
  *score = static_cast<int32_t>(255 * votes[1] / total);
  return QEL_OK;
}

}  // namespace qel

using namespace qel;

namespace {

int64_t smileRfInstanceBytes() {
  return heapBlockBytes(sizeof(qel_kst_tak_SmileDetectRF));
}

}  // namespace

// ---- Random-forest variant --------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_SmileDetectRF(qel_kst_tak_SmileDetectRF* instance,
                                                      qel_kst_tak_Heap* heap) {
  if (instance == nullptr) return QEL_ERROR_PARAM;
  instance->heap = heap;
  return QEL_OK;
}

// Nothing to release: the work vector lives within one detectSmile call, and the front frees the
// instance block itself.
QEL_API QelResult qel_kst_tak_destruct_SmileDetectRF(void* /*instance*/) {
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_SmileDetectRF_init(void* /*instance*/) {
  return QEL_OK;
}

// Must describe the same block that detectSmile allocates; change the two together.
QEL_API int32_t qel_kst_tak_SmileDetectRF_getBufferSize(void) {
  return clampBufferSize(heapBlockBytes(int64_t{kSmileFeatureCount} * sizeof(int32_t)));
}

QEL_API QelResult qel_kst_tak_SmileDetectRF_detectSmile(
    void* instance, const qel_kst_tak_Image* face, const qel_kst_tak_FaceRegCoords* /*landmarks*/,
    int32_t* score) {
  auto* rf = static_cast<qel_kst_tak_SmileDetectRF*>(instance);
  if (rf == nullptr || score == nullptr || !smileFaceUsable(face)) return QEL_ERROR_PARAM;
  int32_t* vector = heapArrayAlloc<int32_t>(rf->heap, kSmileFeatureCount);
  if (vector == nullptr) return QEL_ERROR_MALLOC;
  // From here on there is a single exit, so the vector is freed whether scoring succeeds, fails or
  // is skipped.
  QelResult code = QEL_OK;
  if (smileNormaliseCentre(face, vector) == 0) {
    *score = 0;  // one grey level: nothing to tell a smile by
  } else {
    code = smileScoreVector(smileForest(), vector, score);
  }
  heapArrayFree(rf->heap, vector);
  return code;
}

// ---- Front ------------------------------------------------------------------

QEL_API int32_t qel_kst_tak_SmileDetect_getBufferSize(int32_t type) {
  // The template scorer's own figure leaves out its instance record, so that block is added here.
  if (type == QEL_SMILE_DETECT_SVM) {
    return clampBufferSize(heapBlockBytes(sizeof(qel_kst_tak_SmileDetectSVM)) +
                           int64_t{qel_kst_tak_SmileDetectSVM_getBufferSize()});
  }
  if (type != QEL_SMILE_DETECT_RF) return 0;
  return clampBufferSize(smileRfInstanceBytes() + qel_kst_tak_SmileDetectRF_getBufferSize());
}

QEL_API QelResult qel_kst_tak_construct_SmileDetect(qel_kst_tak_SmileDetect* front,
                                                    qel_kst_tak_Heap* heap, int32_t type) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  // The front is emptied before the heap is checked, so a failed construction leaves it empty. A
  // front that still holds a scorer must be destructed first, because these stores drop its block
  // without freeing it.
  front->instance = nullptr;
  front->destruct = nullptr;
  front->init = nullptr;
  front->detectSmile = nullptr;
  front->instanceBlock = nullptr;
  front->heap = heap;
  if (heap == nullptr) return QEL_ERROR_PARAM;
  switch (type) {
    case QEL_SMILE_DETECT_RF: {
      auto* rf = heapArrayAlloc<qel_kst_tak_SmileDetectRF>(heap, 1);
      if (rf == nullptr) return QEL_ERROR_MALLOC;
      const QelResult code = qel_kst_tak_construct_SmileDetectRF(rf, heap);
      // The front's pointers are filled in after the scorer is constructed, so a failure here
      // needs to free nothing but the block.
      if (code != QEL_OK) {
        heapArrayFree(heap, rf);
        return code;
      }
      front->instance = rf;
      front->destruct = qel_kst_tak_destruct_SmileDetectRF;
      front->init = qel_kst_tak_SmileDetectRF_init;
      front->detectSmile = qel_kst_tak_SmileDetectRF_detectSmile;
      front->instanceBlock = rf;
      return QEL_OK;
    }
    case QEL_SMILE_DETECT_SVM: {
      auto* svm = heapArrayAlloc<qel_kst_tak_SmileDetectSVM>(heap, 1);
      if (svm == nullptr) return QEL_ERROR_MALLOC;
      const QelResult code = qel_kst_tak_construct_SmileDetectSVM(svm, heap);
      if (code != QEL_OK) {
        heapArrayFree(heap, svm);
        return code;
      }
      front->instance = svm;
      front->destruct = qel_kst_tak_destruct_SmileDetectSVM;
      front->init = qel_kst_tak_SmileDetectSVM_init;
      front->detectSmile = qel_kst_tak_SmileDetectSVM_detectSmile;
      front->instanceBlock = svm;
      return QEL_OK;
    }
    default:
      return QEL_ERROR_PARAM;
  }
}

QEL_API QelResult qel_kst_tak_destruct_SmileDetect(qel_kst_tak_SmileDetect* front) {
  if (front == nullptr || front->instanceBlock == nullptr) return QEL_OK;
  // The scorer releases its own memory before the block that holds it goes. Its result code is
  // dropped.
  if (front->destruct != nullptr) front->destruct(front->instance);
  heapArrayFree(front->heap, front->instanceBlock);
  front->instance = nullptr;
  front->destruct = nullptr;
  front->init = nullptr;
  front->detectSmile = nullptr;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_SmileDetect_init(qel_kst_tak_SmileDetect* front) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (front->instanceBlock == nullptr) return QEL_ERROR_STATE;
  return front->init(front->instance);
}

QEL_API QelResult qel_kst_tak_SmileDetect_detectSmile(qel_kst_tak_SmileDetect* front,
                                                      const qel_kst_tak_Image* face,
                                                      const qel_kst_tak_FaceRegCoords* landmarks,
                                                      int32_t* score) {
  if (front == nullptr) return QEL_ERROR_PARAM;
  if (front->instanceBlock == nullptr) return QEL_ERROR_STATE;
  // Landmarks are passed on unchecked because the scorers differ: the forest ignores them, while
  // the template scorer answers QEL_ERROR_PARAM for null.
  return front->detectSmile(front->instance, face, landmarks, score);
}
