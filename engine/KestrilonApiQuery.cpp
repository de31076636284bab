// The group-photo API's calls after the end of the burst: queries, edits,
// previews and the full-size result.  Edits reach both engines; previews
// come from the quarter-size engine while it is in use.
#include <cstdint>

#include "engine/KestrilonApi.h"
#include "image/Image.h"
#include "image/ImageData.h"
#include "runtime/Export.h"
#include "runtime/ResultCode.h"

namespace {

using Context = KestrilonContext;

// NULL checks, then the state: every call here needs the ended burst.
QelResult enter(quelta_Kestrilon* handle, Context** context) {
  // The handle is tested before its state is read through it, and the context pointer is written
  // only on success, so a caller that returns on failure never uses its null Context.
  if (handle == nullptr || *handle == nullptr) return QEL_ERROR_PARAM;
  if ((*handle)->state != QEL_KESTRILON_STATE_ENDED) return QEL_ERROR_STATE;
  *context = *handle;
  return QEL_OK;
}

// Calls that take other pointers test them together with this one ahead of enter, so a null
// argument answers QEL_ERROR_PARAM even when the state is also wrong.
bool nullHandle(const quelta_Kestrilon* handle) {
  return handle == nullptr || *handle == nullptr;
}

// The id is in the full-size engine's target list.
QelResult checkTarget(const Context* c, int32_t id) {
  int32_t has = 0;
  const QelResult code = qel_kst_tak_Kestrilon_hasTarget(&c->engine, &has, id);
  if (code != QEL_OK) return code;
  // A failed lookup passes on the engine's own code, while a lookup that works but finds nothing
  // becomes QEL_ERROR_PARAM.
  return has != 0 ? QEL_OK : QEL_ERROR_PARAM;
}

// enter, then the id's check: the calls about one listed target.
QelResult enterTarget(quelta_Kestrilon* handle, int32_t id, Context** context) {
  const QelResult entered = enter(handle, context);
  if (entered != QEL_OK) return entered;
  return checkTarget(*context, id);
}

// Indexes run from 0 over the frames attached in this burst, not up to maxImageNum: with 3 frames
// attached, 0 to 2 pass and 3 fails.
bool attachedFrame(const Context* c, int32_t imageIndex) {
  return imageIndex >= 0 && imageIndex < c->engine.imageNum;
}

// Right and bottom are exclusive edges: in a frame 4000 wide, left 0 with right 4000 passes, while
// left equal to right is empty and fails.
bool rectInFrame(const Context* c, const RectInt32* r) {
  return r->left >= 0 && r->left < r->right && r->right <= c->param.width && r->top >= 0 &&
         r->top < r->bottom && r->bottom <= c->param.height;
}

// The limits are the maximum output sizes given at initialize, the same ones the engine's buffer
// size was computed from. Width and height are checked separately, so the aspect ratio is free.
bool previewSize(const Context* c, const quelta_ImageData* d) {
  return d->width > 0 && d->height > 0 && d->width <= c->param.maxOutputWidth &&
         d->height <= c->param.maxOutputHeight;
}

// The quarter-size target paired with a full-size id; 0 for none or when the
// quarter-size engine is not in use.
int32_t pairedId(const Context* c, int32_t id) {
  // The flag comes first because the end step can drop the quarter-size engine after a pairing
  // that left the map partly written; those entries must not be read. The range test keeps the id
  // inside the map's array.
  if (c->useQuarterEngine == 0 || id < 0 || id >= QEL_KESTRILON_TARGET_ID_LIMIT) return 0;
  return c->targetIdMap[id];
}

// Going from a width of 4000 to 1000, left 103 becomes 25 after truncation and then 24, because
// the scaling rounds down to even.
RectInt32 quarterRect(const Context* c, const RectInt32* r) {
  return qel::kestrilonScaleRect(*r, c->param.width, c->param.height, c->quarterParam.width,
                                 c->quarterParam.height);
}

// At least one chroma pair wide and high.
bool keepsPixels(const RectInt32& r) {
  // Scaled edges are even, so a side is either 0 or at least 2. From 4000 to 1000, the edges 100
  // and 106 become 24 and 26 and pass, but 104 and 110 both become 26 and fail.
  return r.right - r.left >= 2 && r.bottom - r.top >= 2;
}

// An edit the full-size engine took (code) is repeated on the id's
// quarter-size pair, when it has one, by call(pairedId).
template <class Call>
QelResult alsoOnPair(const Context* c, int32_t id, QelResult code, Call call) {
  const int32_t paired = pairedId(c, id);
  // Without a pair the full-size result is final. When the full-size edit failed, the pair is left
  // alone so that the two engines do not drift apart.
  if (code != QEL_OK || paired == 0) return code;
  return call(paired);
}

// The engine that serves previews.
qel_kst_tak_Kestrilon* previewEngine(Context* c) {
  return c->useQuarterEngine != 0 ? &c->quarterEngine : &c->engine;
}

// A caller's descriptor laid over as an engine image for one call.
class Wrapped {
 public:
  // The image is tied to the context's Heap, so a Wrapped has to end before finalize frees the
  // context. As a local variable it is reset on every return path, including a failed wrap.
  explicit Wrapped(Context* c) { qel_kst_tak_construct_Image(&image_, &c->environment.heap); }
  ~Wrapped() { qel_kst_tak_Image_init(&image_, 0, 0, nullptr, QEL_FORMAT_NONE); }
  // Copying is disabled because the destructor resets the image, and two copies would each reset
  // one describing the same planes.
  Wrapped(const Wrapped&) = delete;
  Wrapped& operator=(const Wrapped&) = delete;
  QelResult wrap(const quelta_ImageData* data, int32_t format) {
    return qel_kst_tak_IF_initImage(&image_, data, format);
  }
  qel_kst_tak_Image* get() { return &image_; }

 private:
  qel_kst_tak_Image image_;
};

}  // namespace

QEL_API QelResult quelta_Kestrilon_setBaseImage(quelta_Kestrilon* handle, int32_t imageIndex) {
  Context* c = nullptr;
  const QelResult entered = enter(handle, &c);
  if (entered != QEL_OK) return entered;
  if (!attachedFrame(c, imageIndex)) return QEL_ERROR_PARAM;
  const QelResult code = qel_kst_tak_Kestrilon_setBaseImage(&c->engine, imageIndex);
  if (code != QEL_OK || c->useQuarterEngine == 0) return code;
  // The index needs no translation: the end step fed the quarter-size engine every attached frame
  // in the same order.
  return qel_kst_tak_Kestrilon_setBaseImage(&c->quarterEngine, imageIndex);
}

QEL_API QelResult quelta_Kestrilon_getTargetList(quelta_Kestrilon* handle, int32_t* ids,
                                                 int32_t* count, int32_t capacity) {
  // A null ids is let through here when capacity is 0 or less; a negative capacity is refused
  // further down, after the state check.
  if (nullHandle(handle) || count == nullptr || (ids == nullptr && capacity > 0)) {
    return QEL_ERROR_PARAM;
  }
  Context* c = nullptr;
  const QelResult entered = enter(handle, &c);
  if (entered != QEL_OK) return entered;
  if (capacity < 0) return QEL_ERROR_PARAM;
  return qel_kst_tak_Kestrilon_getTargetList(&c->engine, ids, count, capacity);
}

QEL_API QelResult quelta_Kestrilon_getRecommendedRect(quelta_Kestrilon* handle, RectInt32* rect,
                                                      int32_t x, int32_t y) {
  if (nullHandle(handle) || rect == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enter(handle, &c);
  if (entered != QEL_OK) return entered;
  // The point is in full-size frame coordinates, with width and height themselves already outside.
  if (x < 0 || x >= c->param.width || y < 0 || y >= c->param.height) return QEL_ERROR_PARAM;
  return qel_kst_tak_Kestrilon_getRecommendedRect(&c->engine, rect, x, y);
}

QEL_API QelResult quelta_Kestrilon_addTargetRect(quelta_Kestrilon* handle, int32_t* id,
                                                 const RectInt32* rect) {
  if (nullHandle(handle) || id == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enter(handle, &c);
  if (entered != QEL_OK) return entered;
  if (!rectInFrame(c, rect)) return QEL_ERROR_PARAM;
  // The new id goes to a local first, so the caller's id stays untouched when the full-size engine
  // refuses the rectangle.
  int32_t newId = 0;
  const QelResult code = qel_kst_tak_Kestrilon_addTargetRect(&c->engine, &newId, rect);
  if (code != QEL_OK) return code;
  *id = newId;
  // An id that does not fit the map cannot be paired, so the target lives in the full-size engine
  // only.
  if (c->useQuarterEngine == 0 || newId < 0 || newId >= QEL_KESTRILON_TARGET_ID_LIMIT) {
    return QEL_OK;
  }
  const RectInt32 scaled = quarterRect(c, rect);
  // A rectangle that keeps no pixel at a quarter of the size stays with the
  // full-size engine alone, which then serves its previews.
  c->targetIdMap[newId] = 0;
  if (!keepsPixels(scaled)) return QEL_OK;
  int32_t quarterId = 0;
  const QelResult quarter =
      qel_kst_tak_Kestrilon_addTargetRect(&c->quarterEngine, &quarterId, &scaled);
  // The quarter-size engine hands out its own id, which may differ from newId; the map is what
  // links them. A refusal leaves 0, which sends getTargetImage to the full-size engine.
  c->targetIdMap[newId] = quarter == QEL_OK ? quarterId : 0;
  return quarter;
}

QEL_API QelResult quelta_Kestrilon_removeTarget(quelta_Kestrilon* handle, int32_t id) {
  Context* c = nullptr;
  const QelResult entered = enterTarget(handle, id, &c);
  if (entered != QEL_OK) return entered;
  const QelResult code = qel_kst_tak_Kestrilon_removeTarget(&c->engine, id);
  // The map entry is not cleared. checkTarget asks the full-size engine's list before any pair is
  // looked up, and addTargetRect rewrites the entry if the id is given out again.
  return alsoOnPair(c, id, code, [c](int32_t paired) {
    return qel_kst_tak_Kestrilon_removeTarget(&c->quarterEngine, paired);
  });
}

QEL_API QelResult quelta_Kestrilon_updateTargetRect(quelta_Kestrilon* handle, int32_t id,
                                                    const RectInt32* rect) {
  if (nullHandle(handle) || rect == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enterTarget(handle, id, &c);
  if (entered != QEL_OK) return entered;
  if (!rectInFrame(c, rect)) return QEL_ERROR_PARAM;
  const QelResult code = qel_kst_tak_Kestrilon_updateTargetRect(&c->engine, id, rect);
  // The pair receives the rectangle in its own scale, computed only when there is a pair to
  // update.
  return alsoOnPair(c, id, code, [c, rect](int32_t paired) {
    const RectInt32 scaled = quarterRect(c, rect);
    // The quarter-size engine cannot hold a rectangle without pixels; the
    // full-size engine then serves the target's preview (getTargetImage).
    if (!keepsPixels(scaled)) return QelResult{QEL_OK};
    return qel_kst_tak_Kestrilon_updateTargetRect(&c->quarterEngine, paired, &scaled);
  });
}

QEL_API QelResult quelta_Kestrilon_getTargetRect(quelta_Kestrilon* handle, RectInt32* rect,
                                                 int32_t imageIndex, int32_t id) {
  if (nullHandle(handle) || rect == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enterTarget(handle, id, &c);
  if (entered != QEL_OK) return entered;
  return qel_kst_tak_Kestrilon_getTargetRect(&c->engine, rect, imageIndex, id);
}

QEL_API QelResult quelta_Kestrilon_getFaceRect(quelta_Kestrilon* handle, RectInt32* rect,
                                               int32_t imageIndex, int32_t id) {
  if (nullHandle(handle) || rect == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enterTarget(handle, id, &c);
  if (entered != QEL_OK) return entered;
  if (!attachedFrame(c, imageIndex)) return QEL_ERROR_PARAM;
  return qel_kst_tak_Kestrilon_getFaceRect(&c->engine, rect, imageIndex, id);
}

QEL_API QelResult quelta_Kestrilon_getFaceNum(quelta_Kestrilon* handle, int32_t* num) {
  if (nullHandle(handle) || num == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enter(handle, &c);
  if (entered != QEL_OK) return entered;
  *num = c->engine.faceNum;
  return QEL_OK;
}

QEL_API QelResult quelta_Kestrilon_getRecommendedImageIndex(quelta_Kestrilon* handle,
                                                            int32_t* index, int32_t id) {
  if (nullHandle(handle) || index == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enterTarget(handle, id, &c);
  if (entered != QEL_OK) return entered;
  // Being listed is not enough here: with faceNum 3, a listed id of 4 is refused, which keeps out
  // targets numbered past the detected faces.
  if (id < 0 || id > c->engine.faceNum) return QEL_ERROR_PARAM;
  return qel_kst_tak_Kestrilon_getRecommendedImageIndex(&c->engine, index, id);
}

QEL_API QelResult quelta_Kestrilon_selectTarget(quelta_Kestrilon* handle, int32_t id,
                                                int32_t imageIndex) {
  Context* c = nullptr;
  const QelResult entered = enterTarget(handle, id, &c);
  if (entered != QEL_OK) return entered;
  if (!attachedFrame(c, imageIndex)) return QEL_ERROR_PARAM;
  const QelResult code = qel_kst_tak_Kestrilon_selectTarget(&c->engine, id, imageIndex);
  // Only the target id is translated for the pair; the frame index means the same frame in both
  // engines.
  return alsoOnPair(c, id, code, [c, imageIndex](int32_t paired) {
    return qel_kst_tak_Kestrilon_selectTarget(&c->quarterEngine, paired, imageIndex);
  });
}

QEL_API QelResult quelta_Kestrilon_getTargetImage(quelta_Kestrilon* handle,
                                                  quelta_ImageData* imageData,
                                                  quelta_ImageData* secondImageData,
                                                  int32_t imageIndex, int32_t id) {
  if (nullHandle(handle) || imageData == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enterTarget(handle, id, &c);
  if (entered != QEL_OK) return entered;
  if (!previewSize(c, imageData) || !attachedFrame(c, imageIndex)) return QEL_ERROR_PARAM;
  Wrapped dst(c);
  const QelResult wrapped = dst.wrap(imageData, c->param.outputFormat);
  if (wrapped != QEL_OK) return wrapped;
  Wrapped second(c);
  // The second image is optional. Its format is fixed, whatever the output format is, and both
  // descriptors are wrapped before the engine is asked to draw, so a bad one ends the call early.
  if (secondImageData != nullptr) {
    const QelResult code = second.wrap(secondImageData, QEL_FORMAT_YUV420_SEMIPLANAR);
    if (code != QEL_OK) return code;
  }
  qel_kst_tak_Image* secondImage = secondImageData != nullptr ? second.get() : nullptr;
  // A user target that the quarter-size engine could not take is cut from
  // the full-size frames.
  const int32_t paired = pairedId(c, id);
  // The zero rectangle fails keepsPixels, so if the lookup leaves it unwritten the full-size
  // engine serves the call.
  RectInt32 quarter{0, 0, 0, 0};
  if (paired != 0) qel_kst_tak_Kestrilon_getTargetRect(&c->quarterEngine, &quarter, 0, paired);
  // So is a target whose rectangle keeps no pixel at a quarter of the size.
  RectInt32 full{0, 0, 0, 0};
  qel_kst_tak_Kestrilon_getTargetRect(&c->engine, &full, 0, id);
  // Both rectangles must be tested. When updateTargetRect skips a rectangle that is too small, the
  // pair keeps its earlier one, which may still hold pixels; only scaling the current full-size
  // rectangle reveals that the pair is out of date.
  if (paired != 0 && keepsPixels(quarter) && keepsPixels(quarterRect(c, &full))) {
    return qel_kst_tak_Kestrilon_getTargetImage(&c->quarterEngine, dst.get(), secondImage,
                                                imageIndex, paired);
  }
  return qel_kst_tak_Kestrilon_getTargetImage(&c->engine, dst.get(), secondImage, imageIndex, id);
}

QEL_API QelResult quelta_Kestrilon_getScaledAttachImage(quelta_Kestrilon* handle,
                                                        quelta_ImageData* imageData,
                                                        int32_t imageIndex) {
  if (nullHandle(handle) || imageData == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enter(handle, &c);
  if (entered != QEL_OK) return entered;
  if (!attachedFrame(c, imageIndex) || !previewSize(c, imageData)) return QEL_ERROR_PARAM;
  Wrapped dst(c);
  const QelResult wrapped = dst.wrap(imageData, c->param.outputFormat);
  if (wrapped != QEL_OK) return wrapped;
  // The index was checked against the full-size engine's frame count, which also holds for the
  // quarter-size engine because the end step attached all of those frames to it.
  return qel_kst_tak_Kestrilon_getScaledAttachImage(previewEngine(c), dst.get(), imageIndex);
}

QEL_API QelResult quelta_Kestrilon_getScaledOutputImage(quelta_Kestrilon* handle,
                                                        quelta_ImageData* imageData) {
  if (nullHandle(handle) || imageData == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enter(handle, &c);
  if (entered != QEL_OK) return entered;
  if (!previewSize(c, imageData)) return QEL_ERROR_PARAM;
  Wrapped dst(c);
  const QelResult wrapped = dst.wrap(imageData, c->param.outputFormat);
  if (wrapped != QEL_OK) return wrapped;
  // When the quarter-size engine answers, the picture depends on the edits repeated on it, so a
  // new kind of edit has to reach both engines to show up here.
  return qel_kst_tak_Kestrilon_getScaledOutputImage(previewEngine(c), dst.get());
}

QEL_API QelResult quelta_Kestrilon_getOutputImage(quelta_Kestrilon* handle,
                                                  quelta_ImageData* imageData) {
  if (nullHandle(handle) || imageData == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enter(handle, &c);
  if (entered != QEL_OK) return entered;
  // The size must match the input frame exactly; the maximum output sizes apply to previews and
  // play no part here.
  if (imageData->width != c->param.width || imageData->height != c->param.height) {
    return QEL_ERROR_PARAM;
  }
  Wrapped dst(c);
  // Unlike the previews, the result is written in the input format, so the caller's planes must be
  // laid out for that one.
  const QelResult wrapped = dst.wrap(imageData, c->param.inputFormat);
  if (wrapped != QEL_OK) return wrapped;
  // This reads the full-size engine directly instead of going through previewEngine, since the
  // quarter-size one holds only reduced frames.
  return qel_kst_tak_Kestrilon_getImage(&c->engine, dst.get());
}
