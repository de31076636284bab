// The bitmap stand-in over the Java class android.graphics.Bitmap of
// jni/host/java: its int fields width, height, stride and format, and its
// direct ByteBuffer pixels.  Results as the platform's: 0, -1 for a bad
// argument or a bitmap that cannot be read, -2 when a JNI call raised an
// exception (cleared here, so the caller may go on making JNI calls).
#include <cstdint>

#include "jni/host/android/bitmap.h"

namespace {

struct BitmapFields {
  jfieldID width;
  jfieldID height;
  jfieldID stride;
  jfieldID format;
  jfieldID pixels;
};

bool clearedException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// The field ids of the bitmap's class; the class is checked by name so that
// another object is refused instead of being read as a bitmap.
int lookUp(JNIEnv* env, jobject bitmap, BitmapFields* fields) {
  if (env == nullptr || bitmap == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jclass expected = env->FindClass("android/graphics/Bitmap");
  if (expected == nullptr) {
    return clearedException(env) ? ANDROID_BITMAP_RESULT_JNI_EXCEPTION
                                 : ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  }
  const bool isBitmap = env->IsInstanceOf(bitmap, expected) == JNI_TRUE;
  if (isBitmap) {
    fields->width = env->GetFieldID(expected, "width", "I");
    fields->height = fields->width != nullptr ? env->GetFieldID(expected, "height", "I") : nullptr;
    fields->stride = fields->height != nullptr ? env->GetFieldID(expected, "stride", "I") : nullptr;
    fields->format = fields->stride != nullptr ? env->GetFieldID(expected, "format", "I") : nullptr;
    fields->pixels = fields->format != nullptr
                         ? env->GetFieldID(expected, "pixels", "Ljava/nio/ByteBuffer;")
                         : nullptr;
  }
  env->DeleteLocalRef(expected);
  if (!isBitmap) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  if (fields->pixels == nullptr) {
    return clearedException(env) ? ANDROID_BITMAP_RESULT_JNI_EXCEPTION
                                 : ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  }
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

}  // namespace

extern "C" int AndroidBitmap_getInfo(JNIEnv* env, jobject bitmap, AndroidBitmapInfo* info) {
  BitmapFields fields;
  const int rc = lookUp(env, bitmap, &fields);
  if (rc != ANDROID_BITMAP_RESULT_SUCCESS) return rc;
  if (info == nullptr) return ANDROID_BITMAP_RESULT_SUCCESS;
  const jint width = env->GetIntField(bitmap, fields.width);
  const jint height = env->GetIntField(bitmap, fields.height);
  const jint stride = env->GetIntField(bitmap, fields.stride);
  const jint format = env->GetIntField(bitmap, fields.format);
  if (width < 0 || height < 0 || stride < 0) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  info->width = static_cast<uint32_t>(width);
  info->height = static_cast<uint32_t>(height);
  info->stride = static_cast<uint32_t>(stride);
  info->format = format;
  info->flags = 0;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

extern "C" int AndroidBitmap_lockPixels(JNIEnv* env, jobject bitmap, void** addrPtr) {
  BitmapFields fields;
  const int rc = lookUp(env, bitmap, &fields);
  if (rc != ANDROID_BITMAP_RESULT_SUCCESS) return rc;
  jobject buffer = env->GetObjectField(bitmap, fields.pixels);
  if (buffer == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  void* address = env->GetDirectBufferAddress(buffer);
  const jlong capacity = env->GetDirectBufferCapacity(buffer);
  env->DeleteLocalRef(buffer);
  const jlong stride = env->GetIntField(bitmap, fields.stride);
  const jlong height = env->GetIntField(bitmap, fields.height);
  // A buffer smaller than the rows it claims is refused rather than handed out.
  if (address == nullptr || capacity < stride * height) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  if (addrPtr != nullptr) *addrPtr = address;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

extern "C" int AndroidBitmap_unlockPixels(JNIEnv* env, jobject bitmap) {
  BitmapFields fields;
  return lookUp(env, bitmap, &fields);
}
