// The public image descriptor of both APIs and the adapters between it and
// the image records: wrapping caller planes as an image, filling a descriptor
// from an image, format names, buffer sizes by format name, resolution
// classes and (codec) the copy of the host file callbacks.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "include/quelta_types.h"
#include "runtime/Export.h"
#include "runtime/IFCallback.h"
#include "runtime/ResultCode.h"

// quelta_ImageData, the public descriptor: planar formats use all three
// planes (Y, U, V), semiplanar formats the first two (Y, interleaved chroma),
// every other format the first.  Rows lie at the pitches an engine image of
// that width and format has.  The memory is the caller's; the adapters never
// copy or free it.  Its one definition is in the public header.

// Resolution classes: 0..22 index a descending table of pixel counts,
// 23 is below the smallest entry, 24 above the largest.
constexpr int32_t QEL_DISPLAY_MODE_COUNT = 23;
constexpr int32_t QEL_DISPLAY_MODE_SMALLER = 23;
constexpr int32_t QEL_DISPLAY_MODE_LARGER = 24;

// ---- Engine copy ----------------------------------------------------------

// Lays the image over the descriptor's planes (external, nothing copied).
// Every plane the format uses must be non-NULL, else 0x80000001.
QEL_API QelResult qel_kst_tak_IF_initImage(qel_kst_tak_Image* image,
                                           const quelta_ImageData* imageData, ImageFormat format);
// Writes width, height and the planes the image's format uses; other
// descriptor words stay as they were.
QEL_API QelResult qel_kst_tak_IF_initImageData(quelta_ImageData* imageData,
                                               const qel_kst_tak_Image* image);

QEL_API uint32_t qel_kst_tak_IF_getImageSize(int32_t width, int32_t height, const char* name);
QEL_API uint32_t qel_kst_tak_IF_getImageSizeY(int32_t width, int32_t height, const char* name);
QEL_API uint32_t qel_kst_tak_IF_getImageSizeU(int32_t width, int32_t height, const char* name);
QEL_API uint32_t qel_kst_tak_IF_getImageSizeV(int32_t width, int32_t height, const char* name);
QEL_API uint32_t qel_kst_tak_IF_getImageSizeUV(int32_t width, int32_t height, const char* name);

QEL_API int32_t qel_kst_tak_IF_getDisplayMode(int32_t width, int32_t height);
QEL_API int32_t qel_kst_tak_IF_getPixelSize(int32_t mode);

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_IF_initImage(qel_Image* image, const quelta_ImageData* imageData,
                                   ImageFormat format);
QEL_API QelResult qel_IF_initImageData(quelta_ImageData* imageData, const qel_Image* image);

// Ids 0..59 by exact name, 255 for any other name (NULL included).
QEL_API ImageFormat qel_IF_getImageFormat(const char* name);
// The name in its zero-padded 32-byte slot, NULL outside 0..59.
QEL_API const char* qel_IF_getImageFormatStr(ImageFormat format);

QEL_API uint32_t qel_IF_getImageSize(int32_t width, int32_t height, const char* name);
QEL_API uint32_t qel_IF_getImageSizeY(int32_t width, int32_t height, const char* name);
QEL_API uint32_t qel_IF_getImageSizeU(int32_t width, int32_t height, const char* name);
QEL_API uint32_t qel_IF_getImageSizeV(int32_t width, int32_t height, const char* name);
QEL_API uint32_t qel_IF_getImageSizeUV(int32_t width, int32_t height, const char* name);

QEL_API int32_t qel_IF_getDisplayMode(int32_t width, int32_t height);
QEL_API int32_t qel_IF_getPixelSize(int32_t mode);

// Copies the whole callback record; 0x80000001 when either address is NULL.
QEL_API QelResult qel_IF_setCallback(qel_IFCallback* destination, const qel_IFCallback* source);
