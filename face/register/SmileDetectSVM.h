// The template smile scorer, variant 1 of the smile front: normalised
// correlations of 24 learned 11 x 11 templates with the aligned face at
// landmark positions (outer eye corners, mouth corners, the mouth centre and
// the points at nose height above the mouth corners), in six stages whose
// responses are corrected by the mouth width.  The first stage decides
// clear smiles on its own; otherwise the five later stages add up.
//
// Stage s (0..5) reads template 4 s + r in role r: 0 eye corners, 1 mouth
// corners, 2 mouth centre, 3 the points above the mouth corners.  Each role
// is matched on the image-left point and, mirrored, on the image-right one
// (the centre plainly and mirrored), so the templates describe the image-left
// half of the face.  The landmarks are aligned-face pixels (the front's
// getAlignedCoords): points 2 and 3 the mouth corners, 9 and 12 the outer eye
// corners, and the y of points 15 and 16.
#pragma once

#include <cstdint>

#include "face/detect/FaceFinderImage32.h"
#include "face/register/FaceRegPGTemplate.h"
#include "image/Image.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ResultCode.h"

struct qel_kst_tak_FaceRegCoords;

inline constexpr int32_t kSmileSvmStageCount = 6;
inline constexpr int32_t kSmileSvmRoleCount = 4;
inline constexpr int32_t kSmileSvmTemplateCount = kSmileSvmStageCount * kSmileSvmRoleCount;  // 24
inline constexpr int32_t kSmileSvmTemplateSide = 11;
inline constexpr int32_t kSmileSvmTemplateArea = kSmileSvmTemplateSide * kSmileSvmTemplateSide;
inline constexpr int32_t kSmileSvmParameterCount = 2 * kSmileSvmStageCount;  // (scale, offset)
inline constexpr int32_t kSmileSvmTableBytes = 16384;  // each of the two tables
inline constexpr int32_t kSmileSvmFirstWeight = 50;
inline constexpr int32_t kSmileSvmLaterWeight = 1;
inline constexpr int32_t kSmileSvmStageClamp = 16384;  // later stages, each

extern "C" {

struct qel_kst_tak_SmileDetectSVMWithTemplate;

// Raw score of one crop from its landmarks.
typedef QelResult (*qel_kst_tak_SmileDetectSVM_scoreFunc)(
    const struct qel_kst_tak_SmileDetectSVMWithTemplate* record, const qel_kst_tak_Image* crop,
    const qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_FaceRegCoords* landmarks,
    int32_t* raw);

typedef struct qel_kst_tak_SmileDetectSVMWithTemplate {
  int32_t offset;                             // subtracted from every correlation
  int32_t parameterCount;                     // words of parameters
  int32_t templateCount;                      // entries of templates
  const int32_t* parameters;                  // (scale, offset) per stage; lent
  qel_kst_tak_FaceRegPG_Template* templates;  // owned heap array
  qel_kst_tak_SmileDetectSVM_scoreFunc score;
  int32_t firstWeight;  // factor of a positive first stage
  int32_t laterWeight;  // factor of each later stage
  qel_kst_tak_Heap* heap;
} qel_kst_tak_SmileDetectSVMWithTemplate;

typedef struct qel_kst_tak_SmileDetectSVM {
  qel_kst_tak_SmileDetectSVMWithTemplate record;
  int32_t* sqrtTable;    // owned, kSmileSvmTableBytes
  int32_t* secondTable;  // owned, kSmileSvmTableBytes; lent to the templates, not read
  qel_kst_tak_Heap* heap;
} qel_kst_tak_SmileDetectSVM;

}  // extern "C"

// ---- Scorer -----------------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_SmileDetectSVM(qel_kst_tak_SmileDetectSVM* instance,
                                                       qel_kst_tak_Heap* heap);
// Frees the tables and the templates; the instance is as constructed
// afterwards.  Takes the instance as void* to sit in the front's slot.
QEL_API QelResult qel_kst_tak_destruct_SmileDetectSVM(void* instance);
// Builds the square-root table and installs the model.  The tables and the
// template array are allocated by the first init and kept by later ones
// (an engine starts many times); QEL_ERROR_MALLOC when they cannot be had.
QEL_API QelResult qel_kst_tak_SmileDetectSVM_init(void* instance);
// Scores a face (0 not smiling .. 255 smiling): the face is cropped, scaled
// to 60 pixels wide, into a 60 x 60 grey crop with its integral images (the
// face itself for the engine's 60 x 60 aligned face), and the landmarks are
// read as pixels of that crop.  QEL_ERROR_PARAM for NULL arguments or a face
// without pixels; the crop's code for a format it cannot read;
// QEL_ERROR_STATE before init; QEL_ERROR_MALLOC when the heap cannot hold the
// work blocks.  The score is written only on success.
QEL_API QelResult qel_kst_tak_SmileDetectSVM_detectSmile(void* instance,
                                                         const qel_kst_tak_Image* face,
                                                         const qel_kst_tak_FaceRegCoords* landmarks,
                                                         int32_t* score);
// Heap bytes of the scorer besides its instance record: the tables and
// templates of init and the work blocks of one detectSmile.
QEL_API int32_t qel_kst_tak_SmileDetectSVM_getBufferSize(void);

// Installs the built-in model into the instance's record.
QEL_API QelResult
qel_kst_tak_SmileDetectSVMData_setMouthCornerTemplate(qel_kst_tak_SmileDetectSVM* instance);
// The built-in scoring operation (the record's score slot).
QEL_API QelResult qel_kst_tak_SmileDetectSVMData_calcMouthCornerScore(
    const qel_kst_tak_SmileDetectSVMWithTemplate* record, const qel_kst_tak_Image* crop,
    const qel_kst_tak_FaceFinderImage32* integral, const qel_kst_tak_FaceRegCoords* landmarks,
    int32_t* raw);

// ---- Template record --------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_SmileDetectSVMWithTemplate(
    qel_kst_tak_SmileDetectSVMWithTemplate* record, qel_kst_tak_Heap* heap);
QEL_API QelResult
qel_kst_tak_destruct_SmileDetectSVMWithTemplate(qel_kst_tak_SmileDetectSVMWithTemplate* record);
// Destructs the templates and frees their array.
QEL_API QelResult
qel_kst_tak_SmileDetectSVMWithTemplate_clear(qel_kst_tak_SmileDetectSVMWithTemplate* record);
// Stores the model: count templates of widths[i] x heights[i] values taken
// one after the other from values.  An existing template array of the same
// count is reused; QEL_ERROR_MALLOC when a new one cannot be had,
// QEL_ERROR_PARAM for NULL arrays, counts below 1 or template sizes the
// template object refuses.
QEL_API QelResult qel_kst_tak_SmileDetectSVMWithTemplate_set(
    qel_kst_tak_SmileDetectSVMWithTemplate* record, qel_kst_tak_SmileDetectSVM_scoreFunc score,
    int32_t offset, int32_t parameterCount, const int32_t* parameters, int32_t count,
    const int32_t* widths, const int32_t* heights, const int32_t* values);
// QEL_ERROR_STATE without templates; else lends both tables to every one.
QEL_API QelResult qel_kst_tak_SmileDetectSVMWithTemplate_setSqrtTable(
    qel_kst_tak_SmileDetectSVMWithTemplate* record, const int32_t* sqrtTable,
    const int32_t* secondTable);
// Correlation of template k centred on (x, y) of the crop, minus the
// record's offset; 0 when the window leaves the crop.  QEL_ERROR_PARAM for
// NULL arguments or a k outside the templates.
QEL_API QelResult qel_kst_tak_SmileDetectSVMWithTemplate_calc(
    const qel_kst_tak_SmileDetectSVMWithTemplate* record, const qel_kst_tak_Image* crop,
    const qel_kst_tak_FaceFinderImage32* integral, int32_t k, int32_t x, int32_t y,
    int32_t mirrored, int32_t* value);

// ---- Model data and internals shared with the tests and the trainer ---------

namespace qel {

// The scorer's model: kSmileSvmTemplateCount templates of kSmileSvmTemplateArea
// values one after the other, their widths and heights, and the stage
// parameters (scale, offset) per stage.
struct SmileSvmModel {
  const int32_t* values;
  const int32_t* widths;
  const int32_t* heights;
  const int32_t* parameters;
};
// The built-in model (generated by tools/smilesvm/TrainSmileTemplates).
const SmileSvmModel& smileSvmModel();

// The stage arithmetic of calcMouthCornerScore once the eight correlations
// of each stage are summed: mouthWidth16 is 16 times the mouth width.
// Answers the raw score.
int32_t smileSvmCombine(const int32_t* parameters, int32_t mouthWidth16,
                        const int64_t* correlationSums, int32_t firstWeight, int32_t laterWeight);

// The eight windows of a stage as (role, centre x, centre y, mirrored), in
// the order calcMouthCornerScore sums them.
void smileSvmWindows(const qel_kst_tak_FaceRegCoords& landmarks, int32_t windows[8][4]);

// The sums of the eight correlations of every stage (windows leaving the
// crop count 0).  QEL_ERROR_STATE for a record without the 24 templates.
QelResult smileSvmStageSums(const qel_kst_tak_SmileDetectSVMWithTemplate* record,
                            const qel_kst_tak_Image* crop,
                            const qel_kst_tak_FaceFinderImage32* integral,
                            const qel_kst_tak_FaceRegCoords& landmarks,
                            int64_t sums[kSmileSvmStageCount]);

// 16 times the distance of the mouth corners, saturated for landmarks far
// outside any face.
int32_t smileSvmMouthWidth16(const qel_kst_tak_FaceRegCoords& landmarks);

// Score 0..255 from a raw score.
inline int32_t smileSvmScoreFromRaw(int32_t raw) {
  const int32_t s = raw >> 10;
  return s < 0 ? 0 : s > 255 ? 255 : s;
}

}  // namespace qel
