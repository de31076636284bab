// The group-photo engine core.  It keeps the frames of one burst, finds,
// registers and scores the faces of every attached frame, measures each
// frame's motion against the first one, groups faces into persons at the end
// of the burst and keeps the target list that the composition pastes.
//
// Calling order: construct, setParallelExecutor, init, attach (up to
// maxImageNum times), end, then the queries, edits and output getters in any
// order, destruct.  Every record lives in the engine's Heap; nothing is
// allocated per frame beyond one 60 x 60 aligned face.
#pragma once

#include <cstdint>

#include "align/Mvec6F32.h"
#include "align/MvecDetect.h"
#include "face/detect/FaceFinder.h"
#include "face/detect/FaceFinderFace.h"
#include "face/register/BlinkDetect.h"
#include "face/register/FaceReg.h"
#include "face/register/SmileDetect.h"
#include "image/Image.h"
#include "image/RectInt32.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/ImageSizeReducer.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/ParallelExecutor.h"
#include "runtime/ResultCode.h"

// Target ids of the public API's target map lie below this bound; faces plus
// user targets must stay below it.
inline constexpr int32_t QEL_KESTRILON_TARGET_ID_LIMIT = 20;
// Side of the aligned face that registration cuts and the scorers read.
inline constexpr int32_t QEL_KESTRILON_ALIGNED_FACE_SIZE = 60;

extern "C" {

// The engine's parameters; read only while the engine is constructed.
typedef struct qel_kst_tak_KestrilonParam {
  int32_t width;            // frame width in pixels
  int32_t height;           // frame height in pixels
  int32_t inputFormat;      // ImageFormat of the frames and of the full-size output
  int32_t maxOutputWidth;   // largest preview width
  int32_t maxOutputHeight;  // largest preview height
  int32_t outputFormat;     // ImageFormat of previews
  int32_t maxFaceNum;       // faces kept per frame, persons kept by end
  int32_t maxAddTargetNum;  // user-target records
  int32_t maxImageNum;      // frame slots
  int32_t faceRegType;      // registration variant (3)
  int32_t blinkType;        // blink scorer variant (0)
  int32_t smileType;        // smile scorer variant (0)
} qel_kst_tak_KestrilonParam;

// What attach learnt about one frame slot.
typedef struct qel_kst_tak_KestrilonFrameInfo {
  qel_kst_tak_FaceFinderFace** faces;  // maxFaceNum face records
  int32_t* smile;                      // maxFaceNum smile scores 0..255, by face slot
  int32_t* blink;                      // maxFaceNum eye-closure scores 0..255, by face slot
  int32_t faceNum;                     // -1 until attached (or when detection did not start)
  qel_kst_tak_Mvec6F32 mvec;           // first frame's coordinates into this frame
} qel_kst_tak_KestrilonFrameInfo;

// One region of the output taken from a chosen frame.
typedef struct qel_kst_tak_KestrilonTarget {
  RectInt32 rect;   // full-frame coordinates, right and bottom exclusive
  int32_t id;       // -1: free record
  int32_t offsetX;  // displacement of a face target accumulated by moves
  int32_t offsetY;
  int32_t direction;                         // face direction code of a face target
  int32_t isFace;                            // 1 face target, 0 user target
  int32_t imageIndex;                        // the frame that supplies the pixels
  struct qel_kst_tak_KestrilonTarget* next;  // next in paste order, NULL at the end
} qel_kst_tak_KestrilonTarget;

typedef struct qel_kst_tak_Kestrilon {
  qel_kst_tak_Heap* heap;
  qel_kst_tak_ParallelExecutor* executor;  // stored, never used
  qel_kst_tak_ImageSizeReducer reducer;
  qel_kst_tak_ImageSizeExpander expander;
  qel_kst_tak_FaceFinder faceFinder;
  qel_kst_tak_FaceReg faceReg;
  qel_kst_tak_SmileDetect smileDetect;
  qel_kst_tak_BlinkDetect blinkDetect;
  qel_kst_tak_MvecDetect mvecDetect;
  int32_t mvecShrink;                           // luminance shrink of the motion input
  qel_kst_tak_Image** frames;                   // maxImageNum frame slots
  qel_kst_tak_KestrilonFrameInfo** frameInfos;  // maxImageNum frame records
  qel_kst_tak_KestrilonTarget** targets;        // maxFaceNum + maxAddTargetNum records
  qel_kst_tak_KestrilonTarget* targetHead;      // first of the target list
  int32_t maxImageNum;
  int32_t imageNum;  // frames attached so far
  int32_t width;
  int32_t height;
  int32_t inputFormat;
  int32_t outputFormat;  // kept; every getter converts into its destination's format
  int32_t faceNum;       // persons kept by end (= face targets)
  int32_t addTargetNum;  // user targets present
  int32_t baseImageIndex;
  int32_t maxFaceNum;
  int32_t maxAddTargetNum;
  qel_kst_tak_Mvec6F32 baseMvec;  // the base frame's motion model
  int32_t searchMarginPercent;    // 10, read by the paste-position search
  int32_t coarseSearchStep;       // 4, read by the paste-position search
} qel_kst_tak_Kestrilon;

}  // extern "C"

// ---- Records, buffer size, construction, initialisation ---------------------

// Heap bytes one engine core needs, its own record included; -1 for a
// missing or invalid parameter record or a size above the int32 range.
QEL_API int32_t qel_kst_tak_Kestrilon_getBufferSize(const qel_kst_tak_KestrilonParam* param);
QEL_API QelResult qel_kst_tak_construct_Kestrilon(qel_kst_tak_Kestrilon* engine,
                                                  qel_kst_tak_Heap* heap,
                                                  const qel_kst_tak_KestrilonParam* param);
QEL_API QelResult qel_kst_tak_Kestrilon_setParallelExecutor(qel_kst_tak_Kestrilon* engine,
                                                            qel_kst_tak_ParallelExecutor* executor);
QEL_API QelResult qel_kst_tak_Kestrilon_init(qel_kst_tak_Kestrilon* engine);
QEL_API QelResult qel_kst_tak_destruct_Kestrilon(qel_kst_tak_Kestrilon* engine);

// ---- Frames ----------------------------------------------------------------

// image: width x height in the engine's input format.
QEL_API QelResult qel_kst_tak_Kestrilon_attach(qel_kst_tak_Kestrilon* engine,
                                               const qel_kst_tak_Image* image);

// ---- End of burst, persons and the base frame --------------------------------

QEL_API QelResult qel_kst_tak_Kestrilon_end(qel_kst_tak_Kestrilon* engine);
QEL_API int32_t qel_kst_tak_Kestrilon_isSameFace(const qel_kst_tak_FaceFinderFace* a,
                                                 const qel_kst_tak_FaceFinderFace* b);
QEL_API QelResult qel_kst_tak_Kestrilon_setBaseImage(qel_kst_tak_Kestrilon* engine, int32_t index);
// 1 when two target rectangles are taken for the same target, else 0.
QEL_API int32_t qel_kst_tak_Kestrilon_isSameFaceRectInt32(const RectInt32* a, const RectInt32* b);

// ---- Targets, selection, recommendation --------------------------------------

QEL_API QelResult qel_kst_tak_Kestrilon_getTargetList(const qel_kst_tak_Kestrilon* engine,
                                                      int32_t* ids, int32_t* count,
                                                      int32_t capacity);
QEL_API QelResult qel_kst_tak_Kestrilon_hasTarget(const qel_kst_tak_Kestrilon* engine, int32_t* has,
                                                  int32_t id);
QEL_API QelResult qel_kst_tak_Kestrilon_getTargetRect(const qel_kst_tak_Kestrilon* engine,
                                                      RectInt32* rect, int32_t imageIndex,
                                                      int32_t id);
QEL_API QelResult qel_kst_tak_Kestrilon_getFaceRect(const qel_kst_tak_Kestrilon* engine,
                                                    RectInt32* rect, int32_t imageIndex,
                                                    int32_t id);
QEL_API QelResult qel_kst_tak_Kestrilon_getRecommendedRect(const qel_kst_tak_Kestrilon* engine,
                                                           RectInt32* rect, int32_t x, int32_t y);
QEL_API QelResult qel_kst_tak_Kestrilon_addTargetRect(qel_kst_tak_Kestrilon* engine, int32_t* id,
                                                      const RectInt32* rect);
QEL_API QelResult qel_kst_tak_Kestrilon_removeTarget(qel_kst_tak_Kestrilon* engine, int32_t id);
QEL_API QelResult qel_kst_tak_Kestrilon_updateTargetRect(qel_kst_tak_Kestrilon* engine, int32_t id,
                                                         const RectInt32* rect);
QEL_API QelResult qel_kst_tak_Kestrilon_selectTarget(qel_kst_tak_Kestrilon* engine, int32_t id,
                                                     int32_t imageIndex);
QEL_API QelResult qel_kst_tak_Kestrilon_getRecommendedImageIndex(
    const qel_kst_tak_Kestrilon* engine, int32_t* index, int32_t id);
QEL_API QelResult qel_kst_tak_Kestrilon_getSwapInfo(const qel_kst_tak_Kestrilon* engine, int32_t id,
                                                    int32_t* baseIndex, int32_t* imageIndex);

// ---- Output (built beside the core) -----------------------------------------

QEL_API QelResult qel_kst_tak_Kestrilon_getScaledAttachImage(qel_kst_tak_Kestrilon* engine,
                                                             qel_kst_tak_Image* dst,
                                                             int32_t imageIndex);
QEL_API QelResult qel_kst_tak_Kestrilon_getTargetImage(qel_kst_tak_Kestrilon* engine,
                                                       qel_kst_tak_Image* dst,
                                                       qel_kst_tak_Image* second,
                                                       int32_t imageIndex, int32_t id);
QEL_API QelResult qel_kst_tak_Kestrilon_getScaledOutputImage(qel_kst_tak_Kestrilon* engine,
                                                             qel_kst_tak_Image* dst);
QEL_API QelResult qel_kst_tak_Kestrilon_getImage(qel_kst_tak_Kestrilon* engine,
                                                 qel_kst_tak_Image* out);

// ---- Internal: test seam ----------------------------------------------------

namespace qel {

// One face with its scores, as attach would have stored it.
struct KestrilonSeamFace {
  qel_kst_tak_FaceFinderFace face;
  int32_t smile;
  int32_t blink;
};

// Marks the next frame slot attached with the given faces and motion model,
// without pixels, detection or scoring: faceNum -1 stands for a frame in
// which detection did not start.  At most maxFaceNum faces are kept, as
// attach keeps them.  0x80000002 before init or with every slot taken,
// 0x80000001 for a NULL engine or faces with a count above 0.
QelResult kestrilonSeamAttach(qel_kst_tak_Kestrilon* engine, const KestrilonSeamFace* faces,
                              int32_t faceNum, const qel_kst_tak_Mvec6F32* mvec);

}  // namespace qel
