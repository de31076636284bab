// The bridge's use of the library's JPEG codec: the host file callbacks,
// decoding a JPEG held in memory into a YUV 4:2:0 semi-planar frame, and
// writing such a frame into a JPEG file.  Each call opens its own codec
// instance on its own work buffer, so the worker's decodes and the Java
// thread's encodes share nothing.
#pragma once

#include <cstdint>

#include "include/quelta_kestrilon.h"
#include "runtime/IFCallback.h"
#include "runtime/ResultCode.h"

namespace kst_jni {

// Quality of every JPEG the bridge writes, on the codec's 1..256 scale.
constexpr int32_t kJpegQuality = 230;

// Frame sizes the bridge takes: positive, and even both ways so that every
// pixel has a whole chroma pair.
constexpr bool evenPositive(int32_t width, int32_t height) {
  return width > 0 && height > 0 && (width & 1) == 0 && (height & 1) == 0;
}

// The callback record over the standard file functions (context 0).
qel_IFCallback hostFileCallbacks();

// A new frame descriptor with one cleared pixel buffer (Y plane, then the
// interleaved UV plane) holding the decoded JPEG; NULL when the data do not
// decode, are not a picture of exactly width x height, or memory is short.
// width and height must be even and positive.
quelta_ImageData* decodeJpegToImage(const char* formatName, int32_t width, int32_t height,
                                    const uint8_t* data, int32_t size);
// Frees a descriptor made by decodeJpegToImage (NULL is ignored).
void freeFrame(quelta_ImageData* frame);

// Writes the YUV 4:2:0 semi-planar image into the file at path at
// kJpegQuality.  0x80000001 for a NULL argument, an odd or empty size, or a
// path that does not fit the codec's name slot; 0x80000004 when memory is
// short; otherwise the codec's code.
QelResult encodeImageToJpegFile(const char* path, const quelta_ImageData* image);

}  // namespace kst_jni
