/*
 * Quelta Kestrilon: the types, result codes and pixel-format names that the
 * codec API (quelta_pellucor.h) and the group-photo API (quelta_kestrilon.h)
 * share.  Plain C99; usable from C and C++.
 *
 * Result codes.  Every call answers a 32-bit unsigned code: 0 is success.
 * The codes of successive steps of one call are OR-ed together, so a failing
 * call may carry several error bits at once: test a code with
 * QUELTA_FAILED() rather than comparing it with a single value.
 */
#ifndef QUELTA_TYPES_H
#define QUELTA_TYPES_H

#include <stdint.h>

/* Version of the library and of its public headers.  A change of a public
 * record or of a call's meaning raises the major version (and with it the
 * shared library's SONAME on Linux). */
#define QUELTA_KESTRILON_VERSION_MAJOR 1
#define QUELTA_KESTRILON_VERSION_MINOR 0
#define QUELTA_KESTRILON_VERSION_PATCH 0
#define QUELTA_KESTRILON_VERSION_STRING "1.0.0"
/* One number for comparisons in the preprocessor: 10000 x major + 100 x minor + patch. */
#define QUELTA_KESTRILON_VERSION                                         \
  (QUELTA_KESTRILON_VERSION_MAJOR * 10000 + QUELTA_KESTRILON_VERSION_MINOR * 100 + \
   QUELTA_KESTRILON_VERSION_PATCH)

/* Marks the functions that the shared library exports. */
#if defined(__GNUC__) || defined(__clang__)
#define QUELTA_API __attribute__((visibility("default")))
#else
#define QUELTA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t quelta_Result;

#define QUELTA_OK 0x00000000u
/* The codec's process step wants to be called again. */
#define QUELTA_IN_PROGRESS 0x00000001u
/* Warnings: the work went on.  The engine was asked to keep more faces per
 * frame than it can track; face detection could not start on a frame (the
 * frame is still attached); no free slot for a further user target. */
#define QUELTA_WARN_MAX_FACE_NUM 0x10000001u
#define QUELTA_WARN_FACE_DETECT 0x10000002u
#define QUELTA_WARN_TARGET_FULL 0x10000004u
/* Errors (top bit set). */
#define QUELTA_ERROR_GENERAL 0x80000000u     /* general failure; a file name longer than 512 */
#define QUELTA_ERROR_PARAM 0x80000001u       /* invalid argument, index or id; NULL handle */
#define QUELTA_ERROR_STATE 0x80000002u       /* call not allowed in the current state */
#define QUELTA_ERROR_MALLOC 0x80000004u      /* the work buffer is too small */
#define QUELTA_ERROR_IO 0x80000008u          /* malformed or overflowing data, failed file access */
#define QUELTA_ERROR_UNSUPPORTED 0x80000010u /* unsupported value, format or operation */
#define QUELTA_ERROR_NOT_FOUND 0x80000020u   /* the face asked for is not in that frame */
#define QUELTA_ERROR_SYSTEM 0xC0000000u      /* an operating-system call failed */

/* Non-zero for a code that reports a failure (top bit set). */
#define QUELTA_FAILED(code) ((((quelta_Result)(code)) & 0x80000000u) != 0u)

/* Pixel formats cross both APIs as these names (exact, case-sensitive).
 * Bytes per pixel and plane use: RGB565 2; RGB888 and BGR888 3 (R, G, B in
 * memory order of the name); the four-byte orders 4 (bytes in the order of
 * the name, e.g. RGBA8888 is R, G, B, A in memory); YUV422_* interleaved two
 * pixels in four bytes; *_PLANAR three planes; *_SEMIPLANAR two planes (Y,
 * then interleaved chroma pairs, U first for YUV, V first for YVU); YUV444_*
 * three bytes per pixel.  The codec reads and writes every format listed
 * here except BGR888; the group-photo engine takes YUV420_SEMIPLANAR frames. */
#define QUELTA_FORMAT_RGB565 "RGB565"
#define QUELTA_FORMAT_RGB888 "RGB888"
#define QUELTA_FORMAT_BGR888 "BGR888"
#define QUELTA_FORMAT_BGRA8888 "BGRA8888"
#define QUELTA_FORMAT_BRGA8888 "BRGA8888"
#define QUELTA_FORMAT_GBRA8888 "GBRA8888"
#define QUELTA_FORMAT_GRBA8888 "GRBA8888"
#define QUELTA_FORMAT_RBGA8888 "RBGA8888"
#define QUELTA_FORMAT_RGBA8888 "RGBA8888"
#define QUELTA_FORMAT_ABGR8888 "ABGR8888"
#define QUELTA_FORMAT_ABRG8888 "ABRG8888"
#define QUELTA_FORMAT_AGBR8888 "AGBR8888"
#define QUELTA_FORMAT_AGRB8888 "AGRB8888"
#define QUELTA_FORMAT_ARBG8888 "ARBG8888"
#define QUELTA_FORMAT_ARGB8888 "ARGB8888"
#define QUELTA_FORMAT_YUV422_YUYV "YUV422_YUYV"
#define QUELTA_FORMAT_YUV422_YVYU "YUV422_YVYU"
#define QUELTA_FORMAT_YUV422_YYUV "YUV422_YYUV"
#define QUELTA_FORMAT_YUV422_YYVU "YUV422_YYVU"
#define QUELTA_FORMAT_YUV422_VYUY "YUV422_VYUY"
#define QUELTA_FORMAT_YUV422_UYVY "YUV422_UYVY"
#define QUELTA_FORMAT_YUV422_VUYY "YUV422_VUYY"
#define QUELTA_FORMAT_YUV422_UVYY "YUV422_UVYY"
#define QUELTA_FORMAT_YUV422_PLANAR "YUV422_PLANAR"
#define QUELTA_FORMAT_YUV422_SEMIPLANAR "YUV422_SEMIPLANAR"
#define QUELTA_FORMAT_YUV420_PLANAR "YUV420_PLANAR"
#define QUELTA_FORMAT_YUV420_SEMIPLANAR "YUV420_SEMIPLANAR"
#define QUELTA_FORMAT_YVU422_SEMIPLANAR "YVU422_SEMIPLANAR"
#define QUELTA_FORMAT_YVU420_SEMIPLANAR "YVU420_SEMIPLANAR"
#define QUELTA_FORMAT_YUV444_YUV "YUV444_YUV"

/* The image descriptor of both APIs: the size in pixels and up to three
 * plane pointers.  Packed formats use planes[0]; semi-planar formats
 * planes[0] (Y) and planes[1] (interleaved chroma); planar formats all three.
 * Rows follow each other without padding, width x bytes per pixel apart;
 * a 4:2:0 chroma plane has (height + 1) / 2 rows of chroma pairs.  Keep
 * widths and heights even with the 4:2:2 and 4:2:0 formats: for odd sizes
 * the codec lays its rows out at the width rounded up to even while the
 * group-photo engine lays them out at the width.  The memory is the
 * caller's; the libraries never free it nor keep it past the operation. */
typedef struct quelta_ImageData {
  int32_t width;
  int32_t height;
  uint8_t* planes[3];
} quelta_ImageData;

/* A rectangle in pixel coordinates; right and bottom are exclusive, so the
 * rectangle is empty when left >= right or top >= bottom. */
typedef struct RectInt32 {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} RectInt32;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUELTA_TYPES_H */
