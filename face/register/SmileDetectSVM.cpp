/*
 * Scores a smile by correlating small templates with windows placed at facial landmarks. Init
 * makes the lookup tables, installs the built-in model in the instance's record and lends the
 * tables to its templates; it has to run before detectSmile. Each detectSmile crops the face,
 * builds the integral images and calls the scoring function stored in the record, which sums the
 * correlations per stage, corrects them by mouth width and combines them into a raw score that is
 * then mapped to 0..255. The record owns its template array but borrows the model's parameters,
 * which must outlive it.
 */
#include "face/register/SmileDetectSVM.h"

#include <cstring>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegPGCrop.h"
#include "runtime/HeapBlocks.h"
#include "runtime/Memory.h"

namespace {

constexpr int32_t kCropSide = 60;
// Scale with 15 fractional bits: a face 60 wide gives 32768, which is 1.0, and one 120 wide gives
// 16384, which is one half.
constexpr int32_t kCropScale = kCropSide << 15;  // (60 << 15) / face width

// Landmarks the stages read.
constexpr int32_t kMouthLeft = 2, kMouthRight = 3;
constexpr int32_t kEyeLeft = 9, kEyeRight = 12;
constexpr int32_t kAboveMouthLeft = 15, kAboveMouthRight = 16;

int32_t saturate32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

int64_t templateArrayBytes() {
  return qel::heapBlockBytes(int64_t{kSmileSvmTemplateCount} *
                             sizeof(qel_kst_tak_FaceRegPG_Template));
}

// Destructs the entries before freeing the array they sit in, and carries on past a failure so
// that the rest are still released. The codes are ORed together, here and elsewhere in these
// functions, so a result may mix several errors: compare it with QEL_OK, not with one particular
// code. templateCount is left for the caller to reset.
QelResult releaseTemplates(qel_kst_tak_SmileDetectSVMWithTemplate* r) {
  QelResult code = QEL_OK;
  if (r->templates != nullptr) {
    for (int32_t i = 0; i < r->templateCount; ++i) {
      code |= qel_kst_tak_destruct_FaceRegPG_Template(&r->templates[i]);
    }
    code |= qel::heapArrayFree(r->heap, r->templates);
  }
  return code;
}

}  // namespace

namespace qel {

int32_t smileSvmMouthWidth16(const qel_kst_tak_FaceRegCoords& lm) {
  // Widened before subtracting, since the difference of two int32 coordinates may not fit in 32
  // bits.
  const int64_t dx = int64_t{lm.points[kMouthLeft].x} - lm.points[kMouthRight].x;
  const int64_t dy = int64_t{lm.points[kMouthLeft].y} - lm.points[kMouthRight].y;
  // Aligned-face landmarks are a few dozen pixels apart; anything beyond the
  // int32 argument of the root saturates instead of wrapping.
  const int64_t ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
  // Differences above 65535 skip the squaring, which could overflow even 64 bits for extreme
  // coordinates.
  const int64_t d2 = ax > 65535 || ay > 65535 ? INT64_MAX : ax * ax + ay * ay;
  // Shifting by 8 under the root multiplies the distance by 16: corners 20 pixels apart give 400
  // << 8 = 102400, whose root is 320. Saturation starts at about 2896 pixels.
  const int64_t arg = d2 > (INT32_MAX >> 8) ? INT32_MAX : d2 << 8;
  return qel_kst_tak_isqrt(static_cast<int32_t>(arg));
}

void smileSvmWindows(const qel_kst_tak_FaceRegCoords& landmarks, int32_t windows[8][4]) {
  const qel_kst_tak_FaceRegPoint* p = landmarks.points;
  const int32_t midX = static_cast<int32_t>((int64_t{p[kMouthLeft].x} + p[kMouthRight].x) / 2);
  const int32_t midY = static_cast<int32_t>((int64_t{p[kMouthLeft].y} + p[kMouthRight].y) / 2);
  const int32_t w[8][4] = {
      {0, p[kEyeLeft].x, p[kEyeLeft].y, 0},
      {0, p[kEyeRight].x, p[kEyeRight].y, 1},
      {1, p[kMouthLeft].x, p[kMouthLeft].y, 0},
      {1, p[kMouthRight].x, p[kMouthRight].y, 1},
      {2, midX, midY, 0},
      {2, midX, midY, 1},
      {3, p[kMouthLeft].x, p[kAboveMouthLeft].y, 0},
      {3, p[kMouthRight].x, p[kAboveMouthRight].y, 1},
  };
  // The parameter windows is really a pointer, so its sizeof would be that of a pointer; sizeof w
  // covers the whole 8 x 4 table.
  std::memcpy(windows, w, sizeof w);
}

QelResult smileSvmStageSums(const qel_kst_tak_SmileDetectSVMWithTemplate* r,
                            const qel_kst_tak_Image* crop,
                            const qel_kst_tak_FaceFinderImage32* integral,
                            const qel_kst_tak_FaceRegCoords& landmarks,
                            int64_t sums[kSmileSvmStageCount]) {
  // The loops below reach template 4 * 5 + 3 = 23, so a shorter array is refused up front.
  if (r->templates == nullptr || r->templateCount < kSmileSvmTemplateCount) {
    return QEL_ERROR_STATE;
  }
  int32_t windows[8][4];
  smileSvmWindows(landmarks, windows);
  QelResult code = QEL_OK;
  for (int32_t s = 0; s < kSmileSvmStageCount; ++s) {
    sums[s] = 0;
    for (const auto& w : windows) {
      // Starts at 0 for each window, so a calc that fails without writing adds nothing to the sum;
      // its error still reaches the caller through code.
      int32_t v = 0;
      code |= qel_kst_tak_SmileDetectSVMWithTemplate_calc(
          r, crop, integral, kSmileSvmRoleCount * s + w[0], w[1], w[2], w[3], &v);
      sums[s] += v;
    }
  }
  return code;
}

// Turns the stage sums into one raw score. A positive first stage answers alone; at zero or below,
// its value is dropped and the later stages are added up instead.
int32_t smileSvmCombine(const int32_t* parameters, int32_t mouthWidth16,
                        const int64_t* correlationSums, int32_t firstWeight, int32_t laterWeight) {
  // Every step in 64 bits: the products of the model's scale and the mouth
  // width, and the weighted first stage, leave 32 bits for wide mouths or
  // strong responses.
  int64_t stage[kSmileSvmStageCount];
  for (int32_t s = 0; s < kSmileSvmStageCount; ++s) {
    // The scale is multiplied by the mouth width as a fraction of the crop side; the shift by 4
    // takes out the factor 16. Scale 600 with a 20-pixel mouth (320) gives 600 * 320 / 60 = 3200,
    // then 200, and the stage's offset is added to that. For negative products the division rounds
    // toward zero but the shift rounds down.
    const int64_t bias =
        ((int64_t{parameters[2 * s]} * mouthWidth16) / kCropSide >> 4) + parameters[2 * s + 1];
    stage[s] = bias + correlationSums[s] / 8;  // the mean of eight, toward zero
  }
  const int64_t first = stage[0] * firstWeight;
  // With the default weight of 50, a first stage of 1000 gives a raw 50000, which maps to a score
  // of 48; 5223 is the smallest value that reaches 255.
  if (first > 0) return saturate32(first);
  int64_t raw = 0;
  for (int32_t s = 1; s < kSmileSvmStageCount; ++s) {
    int64_t v = stage[s];
    // Keeps one strong stage from drowning the others. With the default weight of 1 the five
    // stages reach at most 5 * 16384 = 81920, so this branch cannot score above 80.
    v = v < -kSmileSvmStageClamp  ? -kSmileSvmStageClamp
        : v > kSmileSvmStageClamp ? kSmileSvmStageClamp
                                  : v;
    raw += v * laterWeight;
  }
  return saturate32(raw);
}

}  // namespace qel

using namespace qel;

// ---- Template record ----------------------------------------------------------

QelResult qel_kst_tak_construct_SmileDetectSVMWithTemplate(
    qel_kst_tak_SmileDetectSVMWithTemplate* r, qel_kst_tak_Heap* heap) {
  // Overwrites the pointers without freeing anything, so a record that owns templates must be
  // cleared first. The two weights get their defaults here and set leaves them alone, so changed
  // weights survive installing a model.
  if (r == nullptr) return QEL_ERROR_PARAM;
  r->offset = 0;
  r->parameterCount = 0;
  r->templateCount = 0;
  r->parameters = nullptr;
  r->templates = nullptr;
  r->score = nullptr;
  r->firstWeight = kSmileSvmFirstWeight;
  r->laterWeight = kSmileSvmLaterWeight;
  r->heap = heap;
  return QEL_OK;
}

QelResult qel_kst_tak_SmileDetectSVMWithTemplate_clear(qel_kst_tak_SmileDetectSVMWithTemplate* r) {
  if (r == nullptr) return QEL_ERROR_PARAM;
  // The count is zeroed after the release because releaseTemplates loops over it. Parameters,
  // score function and weights stay as they were.
  const QelResult code = releaseTemplates(r);
  r->templateCount = 0;
  return code;
}

QelResult qel_kst_tak_destruct_SmileDetectSVMWithTemplate(
    qel_kst_tak_SmileDetectSVMWithTemplate* r) {
  return qel_kst_tak_SmileDetectSVMWithTemplate_clear(r);
}

QelResult qel_kst_tak_SmileDetectSVMWithTemplate_set(qel_kst_tak_SmileDetectSVMWithTemplate* r,
                                                     qel_kst_tak_SmileDetectSVM_scoreFunc score,
                                                     int32_t offset, int32_t parameterCount,
                                                     const int32_t* parameters, int32_t count,
                                                     const int32_t* widths, const int32_t* heights,
                                                     const int32_t* values) {
  // A null score function is not refused here; detectSmile answers QEL_ERROR_STATE for such a
  // record.
  if (r == nullptr || parameters == nullptr || widths == nullptr || heights == nullptr ||
      values == nullptr || parameterCount < 1 || count < 1) {
    return QEL_ERROR_PARAM;
  }
  // A repeated set (every engine start) keeps an array of the right count
  // instead of allocating a new one over it.
  if (r->templates != nullptr && r->templateCount != count) {
    const QelResult code = releaseTemplates(r);
    if (code != QEL_OK) return code;
  }
  if (r->templates == nullptr) {
    // Zeroed before the allocation so that a refused array leaves a count that matches the null
    // pointer.
    r->templateCount = 0;
    r->templates = heapArrayAlloc<qel_kst_tak_FaceRegPG_Template>(r->heap, count);
    if (r->templates == nullptr) return QEL_ERROR_MALLOC;
  }
  r->templateCount = count;
  r->offset = offset;
  r->parameterCount = parameterCount;
  r->parameters = parameters;
  QelResult code = QEL_OK;
  int64_t word = 0;
  for (int32_t i = 0; i < count; ++i) {
    // A template that fails does not stop the loop; the remaining ones are still set up and the
    // error comes back in code.
    code |= qel_kst_tak_construct_FaceRegPG_Template(&r->templates[i], r->heap);
    code |=
        qel_kst_tak_FaceRegPG_Template_set(&r->templates[i], widths[i], heights[i], values + word);
    // The values lie head to tail, so the next template starts width * height words further on:
    // with 11 x 11 templates, entry 1 starts at 121 and entry 2 at 242.
    word += int64_t{widths[i]} * heights[i];
  }
  r->score = score;
  return code;
}

QelResult qel_kst_tak_SmileDetectSVMWithTemplate_setSqrtTable(
    qel_kst_tak_SmileDetectSVMWithTemplate* r, const int32_t* sqrtTable,
    const int32_t* secondTable) {
  if (r == nullptr) return QEL_ERROR_PARAM;
  if (r->templates == nullptr) return QEL_ERROR_STATE;
  QelResult code = QEL_OK;
  // Hands over pointers to tables the caller keeps, so they must stay allocated while the
  // templates use them.
  for (int32_t i = 0; i < r->templateCount; ++i) {
    code |= qel_kst_tak_FaceRegPG_Template_setSqrtTable(&r->templates[i], sqrtTable, secondTable);
  }
  return code;
}

QelResult qel_kst_tak_SmileDetectSVMWithTemplate_calc(
    const qel_kst_tak_SmileDetectSVMWithTemplate* r, const qel_kst_tak_Image* crop,
    const qel_kst_tak_FaceFinderImage32* integral, int32_t k, int32_t x, int32_t y,
    int32_t mirrored, int32_t* value) {
  if (r == nullptr || crop == nullptr || integral == nullptr || value == nullptr ||
      r->templates == nullptr || k < 0 || k >= r->templateCount) {
    return QEL_ERROR_PARAM;
  }
  const qel_kst_tak_FaceRegPG_Template& t = r->templates[k];
  // Turns the centre into the top-left corner. An 11-wide template at x = 30 starts at 25 and
  // covers 25..35; with an even width the extra column falls on the left.
  const int64_t left = int64_t{x} - t.width / 2;
  const int64_t top = int64_t{y} - t.height / 2;
  // A window is used whole or not at all. In a 60-wide crop an 11-wide template fits for centres
  // 5..54. A window that leaves the crop is no error: it counts as 0, without the record's offset
  // being subtracted.
  if (left < 0 || top < 0 || left + t.width > crop->width || top + t.height > crop->height) {
    *value = 0;
    return QEL_OK;
  }
  // The bounds test above keeps left and top within the crop, so narrowing them to 32 bits loses
  // nothing.
  const int32_t c = qel_kst_tak_FaceRegPG_Template_calcCorrelation(
      &t, crop, integral, static_cast<int32_t>(left), static_cast<int32_t>(top), mirrored);
  *value = saturate32(int64_t{c} - r->offset);
  return QEL_OK;
}

// ---- Built-in model -------------------------------------------------------------

QelResult qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore(
    const qel_kst_tak_SmileDetectSVMWithTemplate* r, const qel_kst_tak_Image* crop,
    const qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_FaceRegCoords* landmarks,
    int32_t* raw) {
  if (r == nullptr || crop == nullptr || integral == nullptr || landmarks == nullptr ||
      raw == nullptr) {
    return QEL_ERROR_PARAM;
  }
  // smileSvmCombine reads two parameters per stage without checking, up to index 11, so a shorter
  // set has to be turned away here.
  if (r->templates == nullptr || r->templateCount < kSmileSvmTemplateCount ||
      r->parameters == nullptr || r->parameterCount < kSmileSvmParameterCount) {
    return QEL_ERROR_STATE;
  }
  int64_t sums[kSmileSvmStageCount];
  const QelResult code = smileSvmStageSums(r, crop, integral, *landmarks, sums);
  // Any failed window rejects the whole score, and raw stays unwritten.
  if (code != QEL_OK) return code;
  *raw = smileSvmCombine(r->parameters, smileSvmMouthWidth16(*landmarks), sums, r->firstWeight,
                         r->laterWeight);
  return QEL_OK;
}

QelResult qel_kst_tak_SmileDetectSVMData_setMouthCornerTemplate(
    qel_kst_tak_SmileDetectSVM* instance) {
  if (instance == nullptr) return QEL_ERROR_PARAM;
  const SmileSvmModel& m = smileSvmModel();
  // The offset of 0 leaves the correlations as they are. The scoring function goes in as a
  // pointer, which is how detectSmile reaches it.
  return qel_kst_tak_SmileDetectSVMWithTemplate_set(
      &instance->record, qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore, 0,
      kSmileSvmParameterCount, m.parameters, kSmileSvmTemplateCount, m.widths, m.heights, m.values);
}

// ---- Scorer -----------------------------------------------------------------------

QelResult qel_kst_tak_construct_SmileDetectSVM(qel_kst_tak_SmileDetectSVM* instance,
                                               qel_kst_tak_Heap* heap) {
  if (instance == nullptr) return QEL_ERROR_PARAM;
  // Null tables tell init that it still has to allocate them and detectSmile that init has not
  // run.
  instance->sqrtTable = nullptr;
  instance->secondTable = nullptr;
  instance->heap = heap;
  return qel_kst_tak_construct_SmileDetectSVMWithTemplate(&instance->record, heap);
}

QelResult qel_kst_tak_destruct_SmileDetectSVM(void* p) {
  auto* instance = static_cast<qel_kst_tak_SmileDetectSVM*>(p);
  if (instance == nullptr) return QEL_ERROR_PARAM;
  // Templates go before the tables because they were lent pointers to them.
  QelResult code = qel_kst_tak_destruct_SmileDetectSVMWithTemplate(&instance->record);
  code |= heapArrayFree(instance->heap, instance->sqrtTable);
  code |= heapArrayFree(instance->heap, instance->secondTable);
  // Resetting the record drops the borrowed parameters and the score function and restores the
  // default weights, so a later detectSmile answers QEL_ERROR_STATE until init runs again.
  code |= qel_kst_tak_construct_SmileDetectSVMWithTemplate(&instance->record, instance->heap);
  return code;
}

QelResult qel_kst_tak_SmileDetectSVM_init(void* p) {
  auto* instance = static_cast<qel_kst_tak_SmileDetectSVM*>(p);
  if (instance == nullptr) return QEL_ERROR_PARAM;
  constexpr int32_t kEntries = kSmileSvmTableBytes / static_cast<int32_t>(sizeof(int32_t));
  // Ties the byte size, 16384 / 4 = 4096 entries, to the length the template code declares for its
  // square-root table, so a change to one alone does not compile.
  static_assert(kEntries == QEL_PG_SQRT_TABLE_SIZE);
  // The tables are made once and kept for later starts.
  if (instance->sqrtTable == nullptr) {
    instance->sqrtTable = heapArrayAlloc<int32_t>(instance->heap, kEntries);
  }
  if (instance->secondTable == nullptr) {
    instance->secondTable = heapArrayAlloc<int32_t>(instance->heap, kEntries);
  }
  // The tables are kept as a pair: if either is refused, the other is given back as well.
  if (instance->sqrtTable == nullptr || instance->secondTable == nullptr) {
    heapArrayFree(instance->heap, instance->sqrtTable);
    heapArrayFree(instance->heap, instance->secondTable);
    return QEL_ERROR_MALLOC;
  }
  qel_kst_tak_FaceRegPG_fillSqrtTable(instance->sqrtTable);
  std::memset(instance->secondTable, 0, kSmileSvmTableBytes);
  // The model has to be in place before the tables are lent, since setSqrtTable works on the
  // templates that this call creates.
  QelResult code = qel_kst_tak_SmileDetectSVMData_setMouthCornerTemplate(instance);
  if (code != QEL_OK) return code;
  code |= qel_kst_tak_SmileDetectSVMWithTemplate_setSqrtTable(
      &instance->record, instance->sqrtTable, instance->secondTable);
  return code;
}

int32_t qel_kst_tak_SmileDetectSVM_getBufferSize(void) {
  // Two separate blocks, each with its own heap overhead, hence twice the size of one block and
  // not one block of twice the size.
  const int64_t tables = 2 * heapBlockBytes(kSmileSvmTableBytes);
  // Mirrors what detectSmile takes for a face: the landmark copy, the crop's pixels and the
  // integral images. A new work block there must be added here, or a heap sized by this figure may
  // run out.
  const int64_t perFace = heapBlockBytes(sizeof(qel_kst_tak_FaceRegCoords)) +
                          heapBlockBytes(qel_kst_tak_Image_getSize(
                              kCropSide, kCropSide, QEL_FORMAT_UINT8, QEL_IMAGE_SIZE_WHOLE)) +
                          qel_kst_tak_FaceFinderImage32_getBufferSize(kCropSide, kCropSide);
  return clampBufferSize(tables + templateArrayBytes() + perFace);
}

QelResult qel_kst_tak_SmileDetectSVM_detectSmile(void* p, const qel_kst_tak_Image* face,
                                                 const qel_kst_tak_FaceRegCoords* landmarks,
                                                 int32_t* score) {
  auto* instance = static_cast<qel_kst_tak_SmileDetectSVM*>(p);
  if (instance == nullptr || face == nullptr || landmarks == nullptr || score == nullptr) {
    return QEL_ERROR_PARAM;
  }
  if (face->width < 1 || face->height < 1 || face->plane0 == nullptr) return QEL_ERROR_PARAM;
  if (instance->record.templates == nullptr || instance->record.score == nullptr ||
      instance->sqrtTable == nullptr) {
    return QEL_ERROR_STATE;
  }
  qel_kst_tak_Heap* heap = instance->heap;
  // The crop is the face brought to 60 pixels wide (the face itself for the
  // engine's 60 x 60 aligned face).
  const int32_t s = kCropScale / face->width;
  // One scale, taken from the width alone, serves both axes, with no shear or shift, so the face
  // keeps its proportions.
  const qel_kst_tak_Mvec6F32 model{s, 0, 0, 0, s, 0};

  auto* copy = heapArrayAlloc<qel_kst_tak_FaceRegCoords>(heap, 1);
  if (copy == nullptr) return QEL_ERROR_MALLOC;
  // A plain copy: the landmarks are not multiplied by s, so the caller must give them in pixels of
  // the 60-wide crop even when the face is larger.
  std::memcpy(copy, landmarks, sizeof *copy);

  qel_kst_tak_Image crop;
  qel_kst_tak_FaceFinderImage32 integral;
  // Both objects are constructed before either is initialised, so the release steps at the end can
  // run on both whichever step fails. After this point nothing returns early.
  QelResult code = qel_kst_tak_construct_Image(&crop, heap);
  code |= qel_kst_tak_construct_FaceFinderImage32(&integral, heap);
  if (code == QEL_OK)
    code |= qel_kst_tak_Image_init(&crop, kCropSide, kCropSide, nullptr, QEL_FORMAT_UINT8);
  if (code == QEL_OK) code |= qel_kst_tak_FaceFinderImage32_init(&integral, kCropSide, kCropSide);
  if (code == QEL_OK) {
    code |= qel_kst_tak_FaceRegPG_cropImage2(&crop, &integral, face, &model, QEL_PG_CROP_NEAREST);
  }
  int32_t raw = 0;
  if (code == QEL_OK)
    code |= instance->record.score(&instance->record, &crop, &integral, copy, &raw);
  const bool scored = code == QEL_OK;
  // Release everything made, whatever happened above.
  code |= qel_kst_tak_Image_init(&crop, 0, 0, nullptr, QEL_FORMAT_NONE);
  code |= qel_kst_tak_destruct_FaceFinderImage32(&integral);
  code |= heapArrayFree(heap, copy);
  // A failed release withholds the score too, so score changes only together with QEL_OK. The
  // mapping divides by 1024 and clamps: a raw 50000 gives 48, 261120 or more gives 255, and
  // negative values give 0.
  if (scored && code == QEL_OK) *score = smileSvmScoreFromRaw(raw);
  return code;
}
