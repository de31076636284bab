// Off-device stand-in for the platform's bitmap access, with the records,
// format numbers and results the bridge relies on.  The bitmaps are the
// stand-in Java class android.graphics.Bitmap (jni/host/java), whose pixels
// lie in a direct buffer.  The target build includes the platform's own
// header instead.
#pragma once

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum AndroidBitmapFormat {
  ANDROID_BITMAP_FORMAT_NONE = 0,
  ANDROID_BITMAP_FORMAT_RGBA_8888 = 1,
  ANDROID_BITMAP_FORMAT_RGB_565 = 4,
};

enum {
  ANDROID_BITMAP_RESULT_SUCCESS = 0,
  ANDROID_BITMAP_RESULT_BAD_PARAMETER = -1,
  ANDROID_BITMAP_RESULT_JNI_EXCEPTION = -2,
  ANDROID_BITMAP_RESULT_ALLOCATION_FAILED = -3,
};

typedef struct AndroidBitmapInfo {
  uint32_t width;
  uint32_t height;
  uint32_t stride; /* bytes from one row to the next */
  int32_t format;  /* AndroidBitmapFormat */
  uint32_t flags;
} AndroidBitmapInfo;

int AndroidBitmap_getInfo(JNIEnv* env, jobject bitmap, AndroidBitmapInfo* info);
int AndroidBitmap_lockPixels(JNIEnv* env, jobject bitmap, void** addrPtr);
int AndroidBitmap_unlockPixels(JNIEnv* env, jobject bitmap);

#ifdef __cplusplus
}
#endif
