// The natives of com.quelta.core.Kestrilon: Java arrays, strings and
// bitmaps in, the group-photo API's descriptors and codes out.  Frames are
// always "YUV420_SEMIPLANAR", previews "RGB565".
//
// Every native first looks its object up by id: a stale or unknown id gives
// 0x80000001 (counts: 0) and touches nothing.  While the delayed-attach
// worker runs, the engine belongs to it: only attach (queueing),
// getImageNum, getVersion, end and deleteNativeObject are served, every
// other native answers 0x80000002.  Natives that need the engine answer
// 0x80000002 before a successful initialisation.
#include <android/bitmap.h>
#include <android/log.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_quelta_core_Kestrilon.h"
#include "include/quelta_kestrilon.h"
#include "jni/CodecGlue.h"
#include "jni/NativeObject.h"
#include "jpeg/Pellucor.h"

using kst_jni::evenPositive;
using kst_jni::NativeObject;

namespace {

constexpr const char* kTag = "QueltaKestrilon.jni";
constexpr const char* kPreviewFormat = "RGB565";
constexpr int32_t kMaxAddTargetNum = 5;
// Room for one generated file name in saveInputImages. A name must also stay below
// PELLUCOR_NAME_SLOT, so raising this value alone does not admit longer names.
constexpr size_t kFileNameBytes = 1024;

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// Hands an engine code to Java with its bits unchanged. 0x80000001 arrives there as -2147483647,
// so an error is negative and cannot be mistaken for a count or an index.
jint asJint(QelResult rc) {
  return static_cast<jint>(rc);
}

// The elements of a Java array for the length of one native call.  Arrays
// the native fills are given back with copy-back, arrays it only reads with
// JNI_ABORT.
template <typename Array, typename Element>
class Elements {
 public:
  // A null array leaves data_ null and length_ 0, and data_ also stays null when JNI cannot supply
  // the elements. Callers therefore test data() before using it.
  Elements(JNIEnv* env, Array array, bool writes) : env_(env), array_(array), writes_(writes) {
    if (array_ != nullptr) {
      length_ = env_->GetArrayLength(array_);
      data_ = get();
    }
  }
  ~Elements() {
    // Runs at the end of the enclosing scope, also on an early return, so results reach Java
    // without an explicit call. Nothing may keep the data() pointer beyond that scope.
    if (data_ != nullptr) release();
  }
  // A copy would hold the same elements and give them back to JNI a second time.
  Elements(const Elements&) = delete;
  Elements& operator=(const Elements&) = delete;

  Element* data() const { return data_; }
  int64_t length() const { return length_; }

 private:
  Element* get();
  void release();

  JNIEnv* env_;
  Array array_;
  // Must be true wherever the native stores into data(). With false the stored values can be lost,
  // because JNI_ABORT drops the buffer without copying it back.
  bool writes_;
  int64_t length_ = 0;
  Element* data_ = nullptr;
};

// JNI has a separate pair of functions for each element type, so get and release are specialised
// per type. Another array type needs both specialisations before Elements can be used with it.
template <>
jbyte* Elements<jbyteArray, jbyte>::get() {
  return env_->GetByteArrayElements(array_, nullptr);
}
template <>
void Elements<jbyteArray, jbyte>::release() {
  // Mode 0 copies the elements back and frees the buffer, while JNI_ABORT frees it only. The
  // copy-back happens whatever the engine call returned, so a failed call still hands back what
  // the buffer holds.
  env_->ReleaseByteArrayElements(array_, data_, writes_ ? 0 : JNI_ABORT);
}
template <>
jint* Elements<jintArray, jint>::get() {
  return env_->GetIntArrayElements(array_, nullptr);
}
template <>
void Elements<jintArray, jint>::release() {
  env_->ReleaseIntArrayElements(array_, data_, writes_ ? 0 : JNI_ABORT);
}

using ByteElements = Elements<jbyteArray, jbyte>;
using IntElements = Elements<jintArray, jint>;

// Array length in elements, 0 for a NULL array.
int64_t lengthOf(JNIEnv* env, jarray array) {
  return array != nullptr ? env->GetArrayLength(array) : 0;
}

// A Java string's UTF-8 bytes for the length of one native call.
class Utf {
 public:
  // JNI delivers modified UTF-8, in which an embedded U+0000 takes two non-zero bytes. strlen on
  // the result therefore covers the whole Java string.
  Utf(JNIEnv* env, jstring s) : env_(env), s_(s) {
    if (s_ != nullptr) chars_ = env_->GetStringUTFChars(s_, nullptr);
  }
  ~Utf() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
  }
  Utf(const Utf&) = delete;
  Utf& operator=(const Utf&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_ = nullptr;
};

// The object behind id if the engine may be used now: 0, or 0x80000001 for
// a stale id, 0x80000002 while the worker runs or before initialisation.
QelResult ready(jint id, NativeObject** out, bool needsEngine = true) {
  // The gate at the start of most natives. The result works as a condition because QEL_OK is 0,
  // and *out is written only on success, so the caller's pointer stays null after a refusal.
  NativeObject* obj = kst_jni::lookupObject(id);
  if (obj == nullptr) return QEL_ERROR_PARAM;
  // Tested before any other field of the object is read, since the worker may be using the engine
  // at that moment.
  if (kst_jni::workerRunning(obj)) return QEL_ERROR_STATE;
  // A non-null workBuffer is the mark of an open engine: openEngine sets it only after
  // initialisation succeeded and closeEngine clears it. Natives that work on stored frames or
  // JPEGs alone pass needsEngine as false.
  if (needsEngine && obj->workBuffer == nullptr) return QEL_ERROR_STATE;
  *out = obj;
  return QEL_OK;
}

// Stops a running worker, then finalises the engine and frees its work
// buffer; handle and buffer are NULL afterwards.  Every teardown goes
// through here, so the worker never attaches into a closed engine.
QelResult closeEngine(NativeObject* obj) {
  kst_jni::stopWorker(obj);
  QelResult rc = QEL_OK;
  if (obj->workBuffer != nullptr) {
    // The engine lives inside workBuffer, so it has to be finalised before that memory is freed.
    // An error from finalize is reported but does not keep the buffer alive.
    if (obj->handle != nullptr) rc = quelta_Kestrilon_finalize(&obj->handle);
    std::free(obj->workBuffer);
  }
  // With both pointers null a second call skips the engine and returns QEL_OK, so callers may
  // close without asking whether anything is open.
  obj->workBuffer = nullptr;
  obj->handle = nullptr;
  // These values describe the engine just closed. If faceCount survived, getFaceRects would ask
  // the next engine about faces it has not reported.
  obj->targetCount = 0;
  obj->faceCount = 0;
  obj->baseImageIndex = 0;
  return rc;
}

// Opens the engine over a new cleared work buffer.  On any failure nothing
// is left: no buffer, no handle, and the frame arrays are freed.
QelResult openEngine(NativeObject* obj, int32_t width, int32_t height, int32_t maxOutputWidth,
                     int32_t maxOutputHeight, int32_t maxAddTargetNum, int32_t maxFaceNum) {
  KestrilonInitParam param;
  param.inputFormat = obj->formatName;
  param.outputFormat = kPreviewFormat;
  param.width = width;
  param.height = height;
  param.maxOutputWidth = maxOutputWidth;
  param.maxOutputHeight = maxOutputHeight;
  param.maxAddTargetNum = maxAddTargetNum;
  param.maxFaceNum = maxFaceNum;
  param.maxImageNum = obj->maxImageNum;
  const int32_t size = quelta_Kestrilon_getBufferSize(&param);
  // A size of zero or less is treated like a failed allocation: buffer stays null and the caller
  // gets QEL_ERROR_MALLOC.
  void* buffer = size > 0 ? std::calloc(static_cast<size_t>(size), 1) : nullptr;
  if (buffer == nullptr) {
    kst_jni::freeImageArrays(obj);
    return QEL_ERROR_MALLOC;
  }
  quelta_Kestrilon handle = nullptr;
  const QelResult rc = quelta_Kestrilon_initialize(&handle, buffer, size, &param);
  if (rc != QEL_OK) {
    // A failed initialisation may still have set the handle. It is finalised while its buffer
    // exists, and only then is the buffer freed.
    if (handle != nullptr) quelta_Kestrilon_finalize(&handle);
    std::free(buffer);
    kst_jni::freeImageArrays(obj);
    return rc;
  }
  // The object is changed only after full success, so ready never sees a half-open engine.
  obj->workBuffer = buffer;
  obj->handle = handle;
  return QEL_OK;
}

// {x, y, w, h} of a Java rectangle as the engine's exclusive rectangle;
// false when right or bottom leave the int32 range.
bool toRect(const jint* xywh, RectInt32* r) {
  const int64_t right = static_cast<int64_t>(xywh[0]) + xywh[2];
  const int64_t bottom = static_cast<int64_t>(xywh[1]) + xywh[3];
  if (right < INT32_MIN || right > INT32_MAX || bottom < INT32_MIN || bottom > INT32_MAX)
    return false;
  r->left = xywh[0];
  r->top = xywh[1];
  r->right = static_cast<int32_t>(right);
  r->bottom = static_cast<int32_t>(bottom);
  return true;
}

// The reverse of toRect with the id in front, five ints per record. Id 7 with the rectangle
// (10,20)-(40,60) is written as {7, 10, 20, 30, 40}.
void writeRect(jint* out, int32_t id, const RectInt32& r) {
  out[0] = id;
  out[1] = r.left;
  out[2] = r.top;
  out[3] = r.right - r.left;
  out[4] = r.bottom - r.top;
}

// Refreshes targetIds and targetCount from the engine. On failure the earlier targetCount stays,
// so callers have to look at the result before they use the count.
QelResult readTargetList(NativeObject* obj) {
  int32_t count = 0;
  // The last argument tells the engine how many ids targetIds can hold.
  const QelResult rc =
      quelta_Kestrilon_getTargetList(&obj->handle, obj->targetIds, &count, kst_jni::kMaxTargetIds);
  if (rc != QEL_OK) return rc;
  // Only the ids held can be served.
  obj->targetCount = count < 0                        ? 0
                     : count > kst_jni::kMaxTargetIds ? kst_jni::kMaxTargetIds
                                                      : count;
  return QEL_OK;
}

// ---- Previews -----------------------------------------------------------------

enum class Preview { kFrame, kOutput, kTarget };

// The common end of the array and bitmap previews. The caller supplies width, height and
// planes[0]; the other planes stay null because a preview is a single packed plane.
QelResult renderPreview(NativeObject* obj, Preview kind, jint id, jint imageIndex,
                        quelta_ImageData* image) {
  QelResult rc = QEL_OK;
  switch (kind) {
    case Preview::kFrame:
      rc = quelta_Kestrilon_getScaledAttachImage(&obj->handle, image, imageIndex);
      break;
    case Preview::kOutput:
      rc = quelta_Kestrilon_getScaledOutputImage(&obj->handle, image);
      break;
    case Preview::kTarget:
      // The engine takes the image index before the target id, the reverse of this function's own
      // parameters. Both are plain ints, so a mix-up would compile unnoticed.
      rc = quelta_Kestrilon_getTargetImage(&obj->handle, image, nullptr, imageIndex, id);
      LOGI("quelta_Kestrilon_getTargetImage(%d, id=%d)=0x%08x\n", imageIndex, id, rc);
      break;
  }
  return rc;
}

// Image natives: three bytes per pixel are asked of the array, the preview
// fills two.
jint previewIntoArray(JNIEnv* env, jint objId, Preview kind, jint id, jint imageIndex, jint width,
                      jint height, jbyteArray data) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (data == nullptr || width <= 0 || height <= 0) return asJint(QEL_ERROR_PARAM);
  // For 320 x 240 the array must hold 230400 bytes, of which the RGB565 preview fills the first
  // 153600.
  const int64_t needed = 3 * static_cast<int64_t>(width) * height;
  // The length is checked before the elements are fetched, so a short array is refused without JNI
  // having to copy it.
  const int64_t length = lengthOf(env, data);
  if (length < needed) {
    if (kind == Preview::kTarget)
      LOGE("getTargetImage size error. data_length=%d \n", static_cast<int>(length));
    return asJint(QEL_ERROR_PARAM);
  }
  // Declared with writes set, so the preview reaches the Java array when this goes out of scope,
  // after the return value has been computed.
  ByteElements elements(env, data, true);
  if (elements.data() == nullptr) return asJint(QEL_ERROR_PARAM);
  quelta_ImageData image{};
  image.width = width;
  image.height = height;
  image.planes[0] = reinterpret_cast<uint8_t*>(elements.data());
  return asJint(renderPreview(obj, kind, id, imageIndex, &image));
}

// Bitmap natives: the bitmap must be RGB_565 of exactly width x height with
// rows of at least 2 x width bytes; the preview is copied row by row.
jint previewIntoBitmap(JNIEnv* env, jint objId, Preview kind, jint id, jint imageIndex, jint width,
                       jint height, jobject bitmap) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (bitmap == nullptr || width <= 0 || height <= 0) return asJint(QEL_ERROR_PARAM);
  AndroidBitmapInfo info;
  std::memset(&info, 0, sizeof info);
  // The bitmap is measured before the engine is asked, so one of the wrong size or format is
  // refused with its pixels unchanged.
  if (AndroidBitmap_getInfo(env, bitmap, &info) != ANDROID_BITMAP_RESULT_SUCCESS)
    return asJint(QEL_ERROR_PARAM);
  const uint64_t rowBytes = 2 * static_cast<uint64_t>(width);
  if (info.format != ANDROID_BITMAP_FORMAT_RGB_565 || info.width != static_cast<uint32_t>(width) ||
      info.height != static_cast<uint32_t>(height) || info.stride < rowBytes) {
    LOGE("bitmap %ux%u format %d stride %u does not take an RGB565 picture of %dx%d\n", info.width,
         info.height, info.format, info.stride, width, height);
    return asJint(QEL_ERROR_PARAM);
  }
  // Twice width times height fits 64 unsigned bits for every pair of positive ints. The comparison
  // with SIZE_MAX matters where size_t has 32 bits and the cast would cut the value short.
  const uint64_t bytes = rowBytes * static_cast<uint64_t>(height);
  // The engine draws into this packed buffer, since quelta_ImageData is given no stride here. It
  // is cleared, so pixels the engine leaves out are zero rather than old heap contents.
  auto* pixels = static_cast<uint8_t*>(
      bytes <= SIZE_MAX ? std::calloc(static_cast<size_t>(bytes), 1) : nullptr);
  if (pixels == nullptr) return -1;
  quelta_ImageData image{};
  image.width = width;
  image.height = height;
  image.planes[0] = pixels;
  // The result is kept rather than returned at once: the copy below runs after a failed preview
  // too, and the bitmap then shows what the buffer holds while the code tells Java of the failure.
  QelResult rc = renderPreview(obj, kind, id, imageIndex, &image);
  void* target = nullptr;
  if (AndroidBitmap_lockPixels(env, bitmap, &target) == ANDROID_BITMAP_RESULT_SUCCESS &&
      target != nullptr) {
    for (int32_t y = 0; y < height; ++y) {
      // Source rows are packed, target rows are stride bytes apart. With width 100 and stride 208,
      // row 3 is read at offset 600 and written at offset 624, and the padding at the end of each
      // bitmap row is left alone.
      std::memcpy(static_cast<uint8_t*>(target) + static_cast<size_t>(y) * info.stride,
                  pixels + static_cast<size_t>(y) * rowBytes, static_cast<size_t>(rowBytes));
    }
    AndroidBitmap_unlockPixels(env, bitmap);
  } else {
    LOGE("bitmap pixels could not be locked\n");
    // Or-ing keeps the bits of an earlier preview error next to the lock failure, so the value may
    // match no single code.
    rc |= QEL_ERROR_SYSTEM;
  }
  std::free(pixels);
  return asJint(rc);
}

}  // namespace

// The definitions have C linkage like the generated declarations, so a
// native whose parameters differ from the Java declaration is a conflicting
// declaration and fails to compile instead of becoming an unexported
// overload.
extern "C" {

// ---- Object lifecycle -----------------------------------------------------------

JNIEXPORT jstring JNICALL Java_com_quelta_core_Kestrilon_getVersion(JNIEnv* env, jobject) {
  // Uses no object, so it can be called before createNativeObject.
  return env->NewStringUTF(quelta_Kestrilon_getVersion());
}

// Returns the id that the other natives take, or 0 when no object could be created or registered.
// Java has to pass the id to deleteNativeObject to release the object.
JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_createNativeObject(JNIEnv*, jobject) {
  NativeObject* obj = kst_jni::createObject();
  if (obj == nullptr) return 0;
  // Set before registration, so an object that can be found by id already has its attach function.
  obj->attach = quelta_Kestrilon_attach;
  const int32_t id = kst_jni::registerObject(obj);
  if (id == 0) {
    LOGE("no free native object slot\n");
    // An object without an id could never be reached again, so it is destroyed here. The id
    // returned below is then 0.
    kst_jni::destroyObject(obj);
  }
  return id;
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_initializeNativeObject(
    JNIEnv*, jobject, jint objId, jint maxImageNum, jint maxFaceNum, jint width, jint height,
    jint /*spare*/, jint maxOutputWidth, jint maxOutputHeight) {
  NativeObject* obj = nullptr;
  // Asks for no engine because this native opens it. A repeated call is allowed and replaces the
  // old engine, but not while the worker runs.
  if (const QelResult rc = ready(objId, &obj, false)) return asJint(rc);
  // Odd sizes do not fit the codec's even-aligned frame rows.
  if (!evenPositive(width, height) || maxImageNum < 1) return asJint(QEL_ERROR_PARAM);
  // The arguments are checked before this point, so a refused call leaves the existing engine and
  // frames as they were. The engine is closed before the frame arrays are freed, so it is gone
  // before its input frames are.
  closeEngine(obj);
  kst_jni::freeImageArrays(obj);
  // Has to precede openEngine, which takes the number of images from the object and not from an
  // argument.
  if (kst_jni::allocateImages(obj, maxImageNum) != QEL_OK) return asJint(QEL_ERROR_MALLOC);
  LOGI("max_output_width=%d,max_output_height=%d", maxOutputWidth, maxOutputHeight);
  const QelResult rc =
      openEngine(obj, width, height, maxOutputWidth, maxOutputHeight, kMaxAddTargetNum, maxFaceNum);
  if (rc != QEL_OK) return asJint(rc);
  // Stored only after success. changeMaxNum takes a width of 0 as a sign that no initialisation
  // ever succeeded, and reopens the engine with these values.
  obj->width = width;
  obj->height = height;
  obj->maxOutputWidth = maxOutputWidth;
  obj->maxOutputHeight = maxOutputHeight;
  obj->maxAddTargetNum = kMaxAddTargetNum;
  return 0;
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_changeMaxNum(JNIEnv*, jobject, jint objId,
                                                                   jint maxImageNum,
                                                                   jint maxFaceNum) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj, false)) return asJint(rc);
  // The sizes come from an earlier initialisation.
  if (obj->width == 0) return asJint(QEL_ERROR_STATE);
  // Unlike initializeNativeObject, which refuses a count below 1, this native falls back to 2
  // images.
  if (maxImageNum < 1) maxImageNum = 2;
  closeEngine(obj);
  // The arrays are kept when the count is unchanged, and only their images are dropped. The null
  // test covers an earlier openEngine failure, which freed the arrays and left nothing to reuse.
  if (maxImageNum != obj->maxImageNum || obj->decodedFrames == nullptr) {
    kst_jni::freeImageArrays(obj);
    if (kst_jni::allocateImages(obj, maxImageNum) != QEL_OK) return asJint(QEL_ERROR_MALLOC);
  } else {
    kst_jni::freeImages(obj);
  }
  // Closing the old engine cannot be undone: if opening fails here, natives that need the engine
  // answer QEL_ERROR_STATE until a later changeMaxNum or initialisation succeeds.
  return asJint(openEngine(obj, obj->width, obj->height, obj->maxOutputWidth, obj->maxOutputHeight,
                           obj->maxAddTargetNum, maxFaceNum));
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_start(JNIEnv*, jobject, jint objId,
                                                            jint delayed) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  // The engine is started before the stored images are dropped, so a failed start leaves them in
  // place.
  const QelResult rc = quelta_Kestrilon_start(&obj->handle);
  if (rc != QEL_OK) return asJint(rc);
  kst_jni::freeImages(obj);
  if (delayed == 0) return 0;
  // Comes last because the engine belongs to the worker from here on. This native must not touch
  // the engine after it.
  return asJint(kst_jni::startWorker(obj));
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_attach(JNIEnv* env, jobject, jint objId,
                                                             jbyteArray jpeg) {
  // Does not use ready, which would refuse the call while the worker runs. In that state the JPEG
  // is queued; otherwise it is decoded and attached on the calling thread.
  NativeObject* obj = kst_jni::lookupObject(objId);
  if (obj == nullptr || jpeg == nullptr) return asJint(QEL_ERROR_PARAM);
  const int64_t length = lengthOf(env, jpeg);
  if (length < 1) return asJint(QEL_ERROR_PARAM);
  if (kst_jni::workerRunning(obj)) {
    ByteElements bytes(env, jpeg, false);
    if (bytes.data() == nullptr) return asJint(QEL_ERROR_PARAM);
    // The result covers the queueing only. How the worker's later attach went is not part of it.
    return asJint(kst_jni::addJpeg(obj, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<int32_t>(length)));
  }
  if (obj->workBuffer == nullptr) return asJint(QEL_ERROR_STATE);
  const int32_t index = obj->attachedCount;
  // Checked before decoding, so a full set of frames is refused without the cost of a decode. With
  // maxImageNum 4, the fifth JPEG gets QEL_ERROR_MALLOC.
  if (index >= obj->maxImageNum) return asJint(QEL_ERROR_MALLOC);
  quelta_ImageData* frame = nullptr;
  {
    // The block gives the Java array back as soon as decoding is done, so it is not held during
    // the attach.
    ByteElements bytes(env, jpeg, false);
    if (bytes.data() == nullptr) return asJint(QEL_ERROR_PARAM);
    frame = kst_jni::decodeJpegToImage(obj->formatName, obj->width, obj->height,
                                       reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<int32_t>(length));
  }
  // A null frame stands for any decoding failure, so QEL_ERROR_MALLOC here does not necessarily
  // mean that memory ran out.
  if (frame == nullptr) return asJint(QEL_ERROR_MALLOC);
  // The frame is handed over to the object here. This native neither uses nor frees it afterwards,
  // whatever the result.
  const QelResult rc = kst_jni::attachFrame(obj, frame);
  LOGI("quelta_Kestrilon_attach[%d]=0x%08x [id=%d]", index, rc, 0);
  return asJint(rc);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_end(JNIEnv*, jobject, jint objId) {
  NativeObject* obj = kst_jni::lookupObject(objId);
  if (obj == nullptr) return asJint(QEL_ERROR_PARAM);
  LOGI("Java_com_quelta_core_Kestrilon_end start");
  // The worker is stopped before the engine is ended and before workBuffer is read, so both belong
  // to this thread again. This also happens when the call then ends in QEL_ERROR_STATE.
  kst_jni::stopWorker(obj);
  if (obj->workBuffer == nullptr) return asJint(QEL_ERROR_STATE);
  LOGI("Java_com_quelta_core_Kestrilon_end quelta_Kestrilon_end start");
  // Ends the capture but keeps the engine open, so previews, rectangles and output can still be
  // asked for. Only closeEngine releases it.
  const QelResult rc = quelta_Kestrilon_end(&obj->handle);
  LOGI("Java_com_quelta_core_Kestrilon_end quelta_Kestrilon_end end");
  return asJint(rc);
}

JNIEXPORT void JNICALL Java_com_quelta_core_Kestrilon_deleteNativeObject(JNIEnv*, jobject,
                                                                         jint objId) {
  // The id is withdrawn first, so no later lookup finds the object while it is torn down. A second
  // delete with the same id gets null and does nothing.
  NativeObject* obj = kst_jni::unregisterObject(objId);
  if (obj == nullptr) return;
  // Stops the worker and frees the engine before the object they refer to is destroyed.
  closeEngine(obj);
  kst_jni::destroyObject(obj);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_clearImages(JNIEnv*, jobject, jint objId) {
  NativeObject* obj = nullptr;
  // No engine is needed, since only the object's stored images are dropped. The engine is neither
  // told nor reset.
  if (const QelResult rc = ready(objId, &obj, false)) return asJint(rc);
  kst_jni::freeImages(obj);
  return 0;
}

// ---- Counts and queries ---------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getImageNum(JNIEnv*, jobject, jint objId) {
  NativeObject* obj = kst_jni::lookupObject(objId);
  // The worker may be raising the count on its own thread, so it is read with acquire order rather
  // than as a plain field. Java can follow the progress of a delayed capture this way.
  return obj != nullptr ? kst_jni::loadAcquire(&obj->attachedCount) : 0;
}

// Besides answering Java, this sets the faceCount that getFaceRects relies on. On an error it
// returns 0 and leaves the earlier faceCount in place.
JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getFaceNum(JNIEnv*, jobject, jint objId) {
  NativeObject* obj = nullptr;
  QelResult rc = ready(objId, &obj);
  int32_t n = 0;
  if (rc == QEL_OK) rc = quelta_Kestrilon_getFaceNum(&obj->handle, &n);
  if (rc != QEL_OK) {
    LOGE("Java_com_quelta_core_Kestrilon_getFaceNum error.(0x%08x)\n", rc);
    return 0;
  }
  obj->faceCount = n;
  return n;
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getTargetNum(JNIEnv*, jobject, jint objId) {
  NativeObject* obj = nullptr;
  // An error and an empty list both give 0, so Java cannot tell them apart here.
  if (ready(objId, &obj) != QEL_OK || readTargetList(obj) != QEL_OK) return 0;
  return obj->targetCount;
}

// Fills five ints per target: id, x, y, width and height. Java sizes the array from getTargetNum,
// and longer arrays are accepted with their tail unchanged.
JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getTargetRects(JNIEnv* env, jobject,
                                                                     jint objId, jintArray rects) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (rects == nullptr) return asJint(QEL_ERROR_PARAM);
  // The list is read again rather than taken from the last getTargetNum, so the length check below
  // uses the current count. If the read fails, 0 is returned and the array stays as it was.
  if (readTargetList(obj) != QEL_OK) return 0;
  const int32_t n = obj->targetCount;
  // Three targets need 15 ints. The product is made in 64 bits before it is compared.
  if (lengthOf(env, rects) < 5 * static_cast<int64_t>(n)) return asJint(QEL_ERROR_PARAM);
  if (n == 0) return 0;
  IntElements out(env, rects, true);
  if (out.data() == nullptr) return asJint(QEL_ERROR_PARAM);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t id = obj->targetIds[i];
    RectInt32 r{};
    // Rectangles are asked for in the image last given to setBaseImage, or image 0 after the
    // engine was opened.
    if (quelta_Kestrilon_getTargetRect(&obj->handle, &r, obj->baseImageIndex, id) == QEL_OK) {
      writeRect(out.data() + 5 * i, id, r);
      LOGI("TargetRect(id=%d) (%d,%d)-(%d,%d)\n", id, r.left, r.top, r.right, r.bottom);
    } else {
      // Keeps the records aligned with the list: the target's id stays in place and an empty
      // rectangle marks the failed query.
      writeRect(out.data() + 5 * i, id, RectInt32{0, 0, 0, 0});
    }
  }
  return 0;
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getFaceRects(JNIEnv* env, jobject, jint objId,
                                                                   jint imageIndex,
                                                                   jintArray rects) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (rects == nullptr) return asJint(QEL_ERROR_PARAM);
  // The count comes from the last successful getFaceNum on this engine. Before such a call it is
  // 0, so nothing is written and 0 is returned.
  const int32_t n = obj->faceCount;
  if (lengthOf(env, rects) < 5 * static_cast<int64_t>(n)) return asJint(QEL_ERROR_PARAM);
  if (n <= 0) return 0;
  IntElements out(env, rects, true);
  if (out.data() == nullptr) return asJint(QEL_ERROR_PARAM);
  // Face ids start at 1 while the array starts at 0, hence the id - 1 below: face 3 fills elements
  // 10 to 14.
  for (int32_t id = 1; id <= n; ++id) {
    RectInt32 r{};
    if (quelta_Kestrilon_getFaceRect(&obj->handle, &r, imageIndex, id) == QEL_OK) {
      writeRect(out.data() + 5 * (id - 1), id, r);
      LOGI("zoqt FaceRect(id=%d) (%d,%d)-(%d,%d) image_index=%d\n", id, r.left, r.top, r.right,
           r.bottom, imageIndex);
    } else {
      writeRect(out.data() + 5 * (id - 1), id, RectInt32{0, 0, 0, 0});
    }
  }
  return 0;
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getRecommendedRect(JNIEnv* env, jobject,
                                                                         jint objId, jint x, jint y,
                                                                         jintArray rect) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (rect == nullptr || lengthOf(env, rect) < 4) return asJint(QEL_ERROR_PARAM);
  RectInt32 r{};
  // The engine is asked before the array is opened, so on an error the Java array keeps its
  // contents.
  const QelResult rc = quelta_Kestrilon_getRecommendedRect(&obj->handle, &r, x, y);
  if (rc != QEL_OK) return asJint(rc);
  IntElements out(env, rect, true);
  if (out.data() == nullptr) return asJint(QEL_ERROR_PARAM);
  out.data()[0] = r.left;
  out.data()[1] = r.top;
  out.data()[2] = r.right - r.left + 1;
  out.data()[3] = r.bottom - r.top + 1;
  return 0;
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getRecommendedImageIndex(JNIEnv*, jobject,
                                                                               jint objId,
                                                                               jint /*spare*/,
                                                                               jint id) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  // The answer carries the frame itself: a frame index (0 or more) on
  // success, the negative error code otherwise; a Java int has no other way
  // out of the call.
  int32_t index = 0;
  const QelResult rc = quelta_Kestrilon_getRecommendedImageIndex(&obj->handle, &index, id);
  // A code that is neither QEL_OK nor a failure could be a positive number, which Java would read
  // as a frame index. It is replaced by QEL_ERROR_GENERAL, and so is a negative index below.
  if (rc != QEL_OK) return asJint(qelFailed(rc) ? rc : QEL_ERROR_GENERAL);
  return index >= 0 ? index : asJint(QEL_ERROR_GENERAL);
}

// Asks the engine for the recommended image of each face and selects it. One face's failure does
// not stop the others.
JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_setBestFace(JNIEnv*, jobject, jint objId) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  int32_t n = 0;
  QelResult result = quelta_Kestrilon_getFaceNum(&obj->handle, &n);
  if (n < 1) return asJint(result);
  for (int32_t id = 1; id <= n; ++id) {
    // A failed query selects nothing: no index from another person is reused.
    int32_t index = -1;
    const QelResult rc = quelta_Kestrilon_getRecommendedImageIndex(&obj->handle, &index, id);
    // Collects the errors of all faces. If one fails with 0x80000001 and another with 0x80000002,
    // Java gets 0x80000003, so only zero or non-zero is meaningful. The log line prints this
    // running value, not the current face's own code.
    result |= rc;
    LOGI("quelta_Kestrilon_getRecommendedImageIndex(%d, recommend=%d)=0x%08x\n", id, index, result);
    if (rc == QEL_OK) result |= quelta_Kestrilon_selectTarget(&obj->handle, id, index);
  }
  return asJint(result);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_selectTarget(JNIEnv*, jobject, jint objId,
                                                                   jint id, jint imageIndex) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  return asJint(quelta_Kestrilon_selectTarget(&obj->handle, id, imageIndex));
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_addTargetRect(JNIEnv* env, jobject,
                                                                    jint objId, jintArray rect) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (rect == nullptr || lengthOf(env, rect) < 4) return asJint(QEL_ERROR_PARAM);
  RectInt32 r{};
  {
    IntElements in(env, rect, false);
    if (in.data() == nullptr || !toRect(in.data(), &r)) return asJint(QEL_ERROR_PARAM);
  }
  int32_t id = 0;
  const QelResult rc = quelta_Kestrilon_addTargetRect(&obj->handle, &id, &r);
  if (rc != QEL_OK) return asJint(rc);
  // The new id is not returned. The list is refreshed instead, and Java finds the target through
  // getTargetNum and getTargetRects. An error from this read does not take back the added target.
  return asJint(readTargetList(obj));
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_updateTargetRect(JNIEnv* env, jobject,
                                                                       jint objId, jint id,
                                                                       jintArray rect) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (rect == nullptr || lengthOf(env, rect) < 4) return asJint(QEL_ERROR_PARAM);
  RectInt32 r{};
  {
    IntElements in(env, rect, false);
    if (in.data() == nullptr || !toRect(in.data(), &r)) return asJint(QEL_ERROR_PARAM);
  }
  return asJint(quelta_Kestrilon_updateTargetRect(&obj->handle, id, &r));
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_setBaseImage(JNIEnv*, jobject, jint objId,
                                                                   jint imageIndex) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  // Kept in the object because getTargetRects has to name an image in each query. closeEngine sets
  // it back to 0.
  obj->baseImageIndex = imageIndex;
  return asJint(quelta_Kestrilon_setBaseImage(&obj->handle, imageIndex));
}

// ---- Images -----------------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getPreviewImage(JNIEnv* env, jobject,
                                                                      jint objId, jint imageIndex,
                                                                      jint width, jint height,
                                                                      jbyteArray data) {
  return previewIntoArray(env, objId, Preview::kFrame, 0, imageIndex, width, height, data);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getPreviewImageBitmap(
    JNIEnv* env, jobject, jint objId, jint imageIndex, jint width, jint height, jobject bitmap) {
  return previewIntoBitmap(env, objId, Preview::kFrame, 0, imageIndex, width, height, bitmap);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getScaledOutputImage(JNIEnv* env, jobject,
                                                                           jint objId, jint width,
                                                                           jint height,
                                                                           jbyteArray data) {
  // The two zeros fill the id and imageIndex parameters, which renderPreview ignores for kOutput.
  return previewIntoArray(env, objId, Preview::kOutput, 0, 0, width, height, data);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getScaledOutputImageBitmap(
    JNIEnv* env, jobject, jint objId, jint width, jint height, jobject bitmap) {
  return previewIntoBitmap(env, objId, Preview::kOutput, 0, 0, width, height, bitmap);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getTargetImage(JNIEnv* env, jobject,
                                                                     jint objId, jint id,
                                                                     jint imageIndex, jint width,
                                                                     jint height, jbyteArray data) {
  return previewIntoArray(env, objId, Preview::kTarget, id, imageIndex, width, height, data);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getTargetImageBitmap(JNIEnv* env, jobject,
                                                                           jint objId, jint id,
                                                                           jint imageIndex,
                                                                           jint width, jint height,
                                                                           jobject bitmap) {
  return previewIntoBitmap(env, objId, Preview::kTarget, id, imageIndex, width, height, bitmap);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getImage(JNIEnv* env, jobject, jint objId,
                                                               jbyteArray data) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (data == nullptr) return asJint(QEL_ERROR_PARAM);
  // One byte of luma per pixel. At 640 x 480 this is 307200, so the array must hold 921600 bytes
  // and the second plane starts at offset 307200.
  const int64_t luma = static_cast<int64_t>(obj->width) * obj->height;
  if (lengthOf(env, data) < 3 * luma) return asJint(QEL_ERROR_PARAM);
  ByteElements out(env, data, true);
  if (out.data() == nullptr) return asJint(QEL_ERROR_PARAM);
  // Width and height are those of the initialisation, and both planes point into the one Java
  // array, so the engine writes the output straight into it.
  quelta_ImageData image{};
  image.width = obj->width;
  image.height = obj->height;
  image.planes[0] = reinterpret_cast<uint8_t*>(out.data());
  image.planes[1] = image.planes[0] + luma;
  return asJint(quelta_Kestrilon_getOutputImage(&obj->handle, &image));
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getImageAndSaveJpeg(JNIEnv* env, jobject,
                                                                          jint objId,
                                                                          jstring path) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj)) return asJint(rc);
  if (path == nullptr) return asJint(QEL_ERROR_PARAM);
  Utf name(env, path);
  if (name.get() == nullptr) return asJint(QEL_ERROR_PARAM);
  // The comparison is >= because the slot also has to hold the terminating zero. It is made before
  // the costly composition.
  if (std::strlen(name.get()) >= PELLUCOR_NAME_SLOT) return asJint(QEL_ERROR_PARAM);
  const int64_t luma = static_cast<int64_t>(obj->width) * obj->height;
  auto* pixels = static_cast<uint8_t*>(
      std::calloc(static_cast<size_t>(kst_jni::frameBytes(obj->width, obj->height)), 1));
  if (pixels == nullptr) return asJint(QEL_ERROR_MALLOC);
  quelta_ImageData image{};
  image.width = obj->width;
  image.height = obj->height;
  image.planes[0] = pixels;
  // The interleaved chroma plane follows the luma directly in the same allocation, so one free
  // releases both.
  image.planes[1] = pixels + luma;
  const QelResult composed = quelta_Kestrilon_getOutputImage(&obj->handle, &image);
  // A failed composition is not written: the file at path, if any, stays as
  // it was rather than being replaced by an empty picture.
  const QelResult encoded =
      qelFailed(composed) ? QEL_OK : kst_jni::encodeImageToJpegFile(name.get(), &image);
  std::free(pixels);
  return asJint(encoded | composed);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_saveInputImages(JNIEnv* env, jobject,
                                                                      jint objId, jstring prefix) {
  NativeObject* obj = nullptr;
  // Stored frames can be written without an engine. With no frames the loops do nothing and the
  // result is 0.
  if (const QelResult rc = ready(objId, &obj, false)) return asJint(rc);
  if (prefix == nullptr) return asJint(QEL_ERROR_PARAM);
  Utf text(env, prefix);
  if (text.get() == nullptr) return asJint(QEL_ERROR_PARAM);
  const int32_t count = obj->attachedCount;
  char name[kFileNameBytes];
  // Every name must fit the codec's name slot before any file is written.
  for (int32_t i = 0; i < count; ++i) {
    // All names are tried, not only the first, because %02d is a minimum width: index 3 gives "03"
    // but index 100 gives "100", one character more.
    const int n = std::snprintf(name, sizeof name, "%s%02d.jpg", text.get(), i);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name || n >= PELLUCOR_NAME_SLOT) {
      LOGE("saveInputImages: file name too long\n");
      return asJint(QEL_ERROR_PARAM);
    }
  }
  QelResult rc = QEL_OK;
  for (int32_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "%s%02d.jpg", text.get(), i);
    // A failed file does not stop the rest. The codes are or-ed, so the result says that something
    // failed but not which file.
    rc |= kst_jni::encodeImageToJpegFile(name, obj->decodedFrames[i]);
  }
  return asJint(rc);
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getRawData(JNIEnv* env, jobject, jint objId,
                                                                 jint index, jbyteArray data) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj, false)) return asJint(rc);
  // Java counts frames from 1 here, whereas saveInputImages numbers its files from 0: index 1 is
  // the frame saved as "00.jpg".
  if (data == nullptr || index < 1 || index > obj->attachedCount) return asJint(QEL_ERROR_PARAM);
  const int64_t bytes = kst_jni::frameBytes(obj->width, obj->height);
  if (lengthOf(env, data) < bytes) return asJint(QEL_ERROR_PARAM);
  const quelta_ImageData* frame = obj->decodedFrames[index - 1];
  if (frame == nullptr) return asJint(QEL_ERROR_PARAM);
  ByteElements out(env, data, true);
  if (out.data() == nullptr) return asJint(QEL_ERROR_PARAM);
  // Writes luma and then the half-size chroma plane without a gap. A 640 x 480 frame gives 307200
  // + 153600 = 460800 bytes.
  const size_t luma = static_cast<size_t>(obj->width) * static_cast<size_t>(obj->height);
  std::memcpy(out.data(), frame->planes[0], luma);
  std::memcpy(out.data() + luma, frame->planes[1], luma / 2);
  return 0;
}

JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getJpegData(JNIEnv* env, jobject, jint objId,
                                                                  jint index, jbyteArray data) {
  NativeObject* obj = nullptr;
  if (const QelResult rc = ready(objId, &obj, false)) return asJint(rc);
  if (data == nullptr || index < 1 || index > obj->attachedCount || obj->jpegQueue == nullptr)
    return asJint(QEL_ERROR_PARAM);
  const kst_jni::JpegEntry* entry = obj->jpegQueue[index - 1];
  // An array longer than the JPEG is accepted and its tail stays unchanged, so Java needs
  // getJpegSize to know how many bytes count.
  if (entry == nullptr || lengthOf(env, data) < entry->size) return asJint(QEL_ERROR_PARAM);
  ByteElements out(env, data, true);
  if (out.data() == nullptr) return asJint(QEL_ERROR_PARAM);
  std::memcpy(out.data(), entry->data, static_cast<size_t>(entry->size));
  return 0;
}

// Meant to be called before getJpegData to size the array, with the same index counted from 1.
// Every refusal gives 0 rather than an error code, since the result is used as a length.
JNIEXPORT jint JNICALL Java_com_quelta_core_Kestrilon_getJpegSize(JNIEnv*, jobject, jint objId,
                                                                  jint index) {
  NativeObject* obj = nullptr;
  if (ready(objId, &obj, false) != QEL_OK) return 0;
  if (index < 1 || index > obj->attachedCount || obj->jpegQueue == nullptr) return 0;
  const kst_jni::JpegEntry* entry = obj->jpegQueue[index - 1];
  return entry != nullptr ? entry->size : 0;
}

}  // extern "C"
