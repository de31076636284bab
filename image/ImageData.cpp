/*
 * Translates between a caller's descriptor of plane addresses and the engine and codec image
 * records, and answers queries about format names, buffer sizes and resolution classes. The
 * exported functions of both copies are thin entries over shared helpers, with the plane count
 * taken from the format through planeCount. A size query first turns the name into a format id and
 * then asks the getSize of its own copy. The tables here are constant, so name and class lookups
 * need no earlier call.
 */
#include "image/ImageData.h"

#include <array>
#include <cstring>

#include "image/ImageCore.h"

namespace qel {
namespace {

// Pixel counts of the resolution classes 0..22, largest first.
constexpr int64_t kDisplayPixels[QEL_DISPLAY_MODE_COUNT] = {
    33177600, 12000000, 10077696, 7990272, 7680000, 5038848, 3981312, 3145728,
    2073600,  1920000,  1470000,  1310720, 1228800, 1049088, 995328,  921600,
    786432,   480000,   307200,   76800,   57600,   25344,   12288};

// The product is formed in 64 bits so large sizes land in the top class
// instead of wrapping into a small one.
int32_t displayMode(int32_t width, int32_t height) {
  const int64_t n = int64_t(width) * int64_t(height);
  // Only a count above the first entry is "larger": 7680 x 4320 is exactly 33177600 and goes on to
  // class 0.
  if (n > kDisplayPixels[0]) return QEL_DISPLAY_MODE_LARGER;
  // The first entry not above n wins, so the table must stay in descending order. 1920 x 1080
  // gives 2073600 and class 8; 1919 x 1080 gives 2072520 and class 9.
  for (int32_t i = 0; i < QEL_DISPLAY_MODE_COUNT; ++i) {
    if (n >= kDisplayPixels[i]) return i;
  }
  return QEL_DISPLAY_MODE_SMALLER;
}

// Gives the lower bound of a class, not the count that was classified: 1919 x 1080 is class 9 and
// comes back as 1920000. Classes 23 and 24 have no table entry and give 0, like any other index
// outside it.
int32_t pixelSize(int32_t mode) {
  return (mode >= 0 && mode < QEL_DISPLAY_MODE_COUNT) ? int32_t(kDisplayPixels[mode]) : 0;
}

// The codec's names: the first 60 format names, each in a zero-padded
// 32-byte slot.
constexpr int kSlot = 32;
using CodecNames = std::array<std::array<char, kSlot>, QEL_CODEC_FORMAT_COUNT>;

constexpr CodecNames makeCodecNames() {
  CodecNames t{};
  for (int id = 0; id < QEL_CODEC_FORMAT_COUNT; ++id) {
    const char* name = kFormatNames[id];
    // Stopping at 31 characters leaves the last byte of the slot at the zero set by the
    // initialiser, so each name is terminated even if a longer one is added.
    for (int i = 0; i < kSlot - 1 && name[i] != '\0'; ++i) t[id][i] = name[i];
  }
  return t;
}

constexpr CodecNames kCodecNames = makeCodecNames();
// Ties the table to the format ids at compile time: a name inserted or dropped before LAB would
// shift its slot.
static_assert(kCodecNames[QEL_FORMAT_LAB][0] == 'L' && kCodecNames[QEL_FORMAT_LAB][3] == '\0');

// The match is exact and case-sensitive. Names of ids 60 and up, such as "FLOAT", are not in the
// codec table and give QEL_FORMAT_NONE.
int32_t codecFormat(const char* name) {
  if (name == nullptr) return QEL_FORMAT_NONE;
  for (int32_t id = 0; id < QEL_CODEC_FORMAT_COUNT; ++id) {
    const char* a = kCodecNames[id].data();
    const char* b = name;
    while (*a != '\0' && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of the table name, so equality here
    // means both strings ended together. "RGB" against "RGB565" stops at '\0' and '5' and does not
    // match.
    if (*a == *b) return id;
  }
  return QEL_FORMAT_NONE;
}

// Wraps a descriptor through the record's init: planar formats pass the three
// plane addresses, semiplanar the first two, the others the first itself.
// NULL planes are refused here: a NULL first plane of a one-plane format would
// otherwise ask init for a Heap buffer instead of adopting caller memory.
template <class ImageT, class Init>
QelResult wrapDescriptor(ImageT* image, const quelta_ImageData* data, int32_t format, Init init) {
  if (image == nullptr || data == nullptr) return QEL_ERROR_PARAM;
  const int n = planeCount(format);
  for (int i = 0; i < n; ++i) {
    if (data->planes[i] == nullptr) return QEL_ERROR_PARAM;
  }
  // A local copy keeps the const descriptor out of init's reach. The array dies when this function
  // returns, so init must take the addresses out of it during the call.
  uint8_t* planes[3] = {data->planes[0], data->planes[1], data->planes[2]};
  void* arg = n == 1 ? static_cast<void*>(planes[0]) : static_cast<void*>(planes);
  return init(image, data->width, data->height, arg, format);
}

// Passes on addresses only. The record's pitches have no field in the descriptor, and wrapping it
// again gives init just the width, height and format to work with.
template <class ImageT>
QelResult fillDescriptor(quelta_ImageData* data, const ImageT* image) {
  if (data == nullptr || image == nullptr) return QEL_ERROR_PARAM;
  data->width = image->width;
  data->height = image->height;
  uint8_t* const planes[3] = {image->plane0, image->plane1, image->plane2};
  for (int i = 0; i < planeCount(image->format); ++i) data->planes[i] = planes[i];
  return QEL_OK;
}

}  // namespace
}  // namespace qel

// ---- Engine ---------------------------------------------------------------

QEL_API QelResult qel_kst_tak_IF_initImage(qel_kst_tak_Image* image,
                                           const quelta_ImageData* imageData, ImageFormat format) {
  return qel::wrapDescriptor(image, imageData, format, qel_kst_tak_Image_init);
}

QEL_API QelResult qel_kst_tak_IF_initImageData(quelta_ImageData* imageData,
                                               const qel_kst_tak_Image* image) {
  return qel::fillDescriptor(imageData, image);
}

#define QEL_ENGINE_SIZE_BY_NAME(suffix, which)                                              \
  QEL_API uint32_t qel_kst_tak_IF_getImageSize##suffix(int32_t width, int32_t height,       \
                                                       const char* name) {                  \
    return qel_kst_tak_Image_getSize(width, height, qel_kst_tak_Image_getImageFormat(name), \
                                     which);                                                \
  }
// The empty suffix pastes to nothing, which yields the plain getImageSize entry for the whole
// buffer.
QEL_ENGINE_SIZE_BY_NAME(, QEL_IMAGE_SIZE_WHOLE)
QEL_ENGINE_SIZE_BY_NAME(Y, QEL_IMAGE_SIZE_Y)
QEL_ENGINE_SIZE_BY_NAME(U, QEL_IMAGE_SIZE_U)
QEL_ENGINE_SIZE_BY_NAME(V, QEL_IMAGE_SIZE_V)
QEL_ENGINE_SIZE_BY_NAME(UV, QEL_IMAGE_SIZE_CHROMA)

QEL_API int32_t qel_kst_tak_IF_getDisplayMode(int32_t width, int32_t height) {
  return qel::displayMode(width, height);
}

QEL_API int32_t qel_kst_tak_IF_getPixelSize(int32_t mode) {
  return qel::pixelSize(mode);
}

// ---- Codec ----------------------------------------------------------------

QEL_API QelResult qel_IF_initImage(qel_Image* image, const quelta_ImageData* imageData,
                                   ImageFormat format) {
  return qel::wrapDescriptor(image, imageData, format, qel_Image_init);
}

QEL_API QelResult qel_IF_initImageData(quelta_ImageData* imageData, const qel_Image* image) {
  return qel::fillDescriptor(imageData, image);
}

QEL_API ImageFormat qel_IF_getImageFormat(const char* name) {
  return qel::codecFormat(name);
}

QEL_API const char* qel_IF_getImageFormatStr(ImageFormat format) {
  // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295.
  if (uint32_t(format) >= uint32_t(QEL_CODEC_FORMAT_COUNT)) return nullptr;
  // Points into the constant table, so the caller must neither free nor write it.
  return qel::kCodecNames[format].data();
}

#define QEL_CODEC_SIZE_BY_NAME(suffix, which)                                                     \
  QEL_API uint32_t qel_IF_getImageSize##suffix(int32_t width, int32_t height, const char* name) { \
    return qel_Image_getSize(width, height, qel_IF_getImageFormat(name), which);                  \
  }
QEL_CODEC_SIZE_BY_NAME(, QEL_IMAGE_SIZE_WHOLE)
QEL_CODEC_SIZE_BY_NAME(Y, QEL_IMAGE_SIZE_Y)
QEL_CODEC_SIZE_BY_NAME(U, QEL_IMAGE_SIZE_U)
QEL_CODEC_SIZE_BY_NAME(V, QEL_IMAGE_SIZE_V)
QEL_CODEC_SIZE_BY_NAME(UV, QEL_IMAGE_SIZE_CHROMA)

QEL_API int32_t qel_IF_getDisplayMode(int32_t width, int32_t height) {
  return qel::displayMode(width, height);
}

QEL_API int32_t qel_IF_getPixelSize(int32_t mode) {
  return qel::pixelSize(mode);
}

QEL_API QelResult qel_IF_setCallback(qel_IFCallback* destination, const qel_IFCallback* source) {
  if (destination == nullptr || source == nullptr) return QEL_ERROR_PARAM;
  // A bytewise copy: later changes to source do not reach destination.
  std::memcpy(destination, source, sizeof(qel_IFCallback));
  return QEL_OK;
}
