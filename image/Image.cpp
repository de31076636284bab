/*
 * Computes the byte sizes and row counts of images and their planes, and uses them to set up,
 * resize and empty the image records of two libraries. The C functions are thin wrappers: both
 * init paths of the codec and the plain one of the engine run through the template initImage,
 * while initWithPitch serves the engine alone. Each init checks its arguments first, then gives up
 * the old planes, then adopts or allocates new ones, and writes the shape last, because releasing
 * the old buffer needs the old shape. imageSize is the single source for allocation sizes, plane
 * offsets and tight pitches, which keeps them consistent.
 */
#include "image/Image.h"

#include "image/ImageCore.h"

// Expands the shared name list into initialisers, so the list order must match the ids. A list
// shorter than QEL_FORMAT_COUNT would leave null entries, which lookupName would read through.
#define QEL_FORMAT_NAME_ITEM(name) name,
extern "C" __attribute__((visibility("default")))
const char* const qel_kst_tak_ImageFormatStrings[QEL_FORMAT_COUNT] = {
    QEL_FORMAT_NAME_LIST(QEL_FORMAT_NAME_ITEM)};
#undef QEL_FORMAT_NAME_ITEM

namespace qel {
namespace {

// The overflow marker widened to 64 bits, so that sizes are compared before they are narrowed.
constexpr uint64_t kOverflow = QEL_IMAGE_SIZE_OVERFLOW;

// Narrows a 64-bit count. A size of exactly 0xFFFFFFFF is reported as overflow too, since it could
// not be told from the marker.
uint32_t clamp32(uint64_t n) {
  return n >= kOverflow ? QEL_IMAGE_SIZE_OVERFLOW : uint32_t(n);
}

// Plane geometry of one image, all counts in 64 bits.
struct Dims {
  uint64_t w, h, w2, h2;  // width, height, and both rounded up to even
};

// Bytes of all planes together, with rows packed tightly. Width and height come from non-negative
// 32-bit values, so even the largest product, four bytes per pixel, stays below 2^64 and needs no
// check here. A format without a rule gives 0.
uint64_t wholeBytes(ImageCopy copy, int32_t f, const Dims& d) {
  const uint64_t wh = d.w * d.h;
  if (f == QEL_FORMAT_RGB565) return 2 * wh;
  if (f == QEL_FORMAT_RGB888 || f == QEL_FORMAT_BGR888) return 3 * wh;
  if (isFourByteRgb(f) || f == QEL_FORMAT_INT32) return 4 * wh;
  // Interleaved 4:2:2 rows hold whole 4-byte pixel pairs in both copies.
  if (isYuv422Packed(f)) return 2 * d.w2 * d.h;
  // The codec pads luma rows to even width, the engine pads chroma only. At 5 x 3 the codec needs
  // 2 * 6 * 3 = 36 bytes, the engine (5 + 6) * 3 = 33.
  if (isYuv422Planes(f)) return copy == ImageCopy::Codec ? 2 * d.w2 * d.h : (d.w + d.w2) * d.h;
  // Here the codec also pads the height. At 5 x 3 it needs 6 * 4 * 3 / 2 = 36 bytes, the engine 15
  // + 6 * 4 / 2 = 27.
  if (isYuv420Any(f)) return copy == ImageCopy::Codec ? d.w2 * d.h2 * 3 / 2 : wh + d.w2 * d.h2 / 2;
  if (inRange(f, QEL_FORMAT_YUV444_YUV, QEL_FORMAT_YUV444_PLANAR)) return 3 * wh;
  if (isBayer8(f) || f == QEL_FORMAT_UINT8) return wh;
  if (copy == ImageCopy::Codec) return 0;  // the codec knows no wider Bayer kinds
  // Packed 10-bit Bayer rows hold whole 5-byte groups of four pixels.
  if (isBayerPacked(f)) return 5 * ((d.w + 3) / 4) * d.h;
  if (isBayerWord(f)) return 2 * wh;
  return 0;
}

// Must agree with the luma share inside wholeBytes, because dividePlanes uses this value as the
// offset of plane1. One-plane formats give 0.
uint64_t lumaBytes(ImageCopy copy, int32_t f, const Dims& d) {
  if (f == QEL_FORMAT_YUV444_PLANAR) return d.w * d.h;
  if (copy == ImageCopy::Codec) {
    if (isYuv422Planes(f)) return d.w2 * d.h;
    if (isYuv420Any(f)) return d.w2 * d.h2;
    return 0;
  }
  return (isYuv422Planes(f) || isYuv420Any(f)) ? d.w * d.h : 0;
}

// One of the U and V planes of a planar format.
uint64_t chromaPlaneBytes(int32_t f, const Dims& d) {
  if (f == QEL_FORMAT_YUV444_PLANAR) return d.w * d.h;
  // Both divisions are exact because w2 and h2 are even. With height 1 the 4:2:0 case has h2 = 2
  // and gives w2 / 2, which is one chroma row, so the row-size queries work for it.
  if (f == QEL_FORMAT_YUV422_PLANAR) return d.w2 * d.h / 2;
  if (f == QEL_FORMAT_YUV420_PLANAR) return d.w2 * d.h2 / 4;
  return 0;
}

// Twice the size of one planar chroma plane, as U and V share the rows. Height 1 again gives a
// single row, w2 bytes, for both subsamplings.
uint64_t interleavedChromaBytes(int32_t f, const Dims& d) {
  if (f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YVU422_SEMIPLANAR) return d.w2 * d.h;
  if (f == QEL_FORMAT_YUV420_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR)
    return d.w2 * d.h2 / 2;
  return 0;
}

}  // namespace

// Negative dimensions are refused before the conversion to unsigned, which would turn them into
// huge counts. The selector alone decides whether the answer is bytes or rows.
uint32_t imageSize(ImageCopy copy, int32_t width, int32_t height, int32_t format, uint32_t which) {
  if (width < 0 || height < 0) return 0;
  const Dims d{uint64_t(width), uint64_t(height), uint64_t(width) + (width & 1),
               uint64_t(height) + (height & 1)};
  switch (which) {
    case QEL_IMAGE_SIZE_WHOLE:
      return clamp32(wholeBytes(copy, format, d));
    case QEL_IMAGE_ROWS:
    case QEL_IMAGE_ROWS_Y:
      // Only the codec's 4:2:0 luma has padded rows: height 3 gives 4 there and 3 in the engine.
      return uint32_t(copy == ImageCopy::Codec && isYuv420Any(format) ? d.h2 : d.h);
    case QEL_IMAGE_SIZE_Y:
      return clamp32(lumaBytes(copy, format, d));
    case QEL_IMAGE_SIZE_U:
    case QEL_IMAGE_SIZE_V:
      return clamp32(chromaPlaneBytes(format, d));
    case QEL_IMAGE_ROWS_U:
    case QEL_IMAGE_ROWS_V:
    case QEL_IMAGE_ROWS_CHROMA:
      // Chroma rows round up for odd heights: height 3 gives h2 = 4 and so 2 rows. Other formats
      // report the full height, even those without a chroma plane.
      return uint32_t(isYuv420Any(format) ? d.h2 / 2 : d.h);
    case QEL_IMAGE_SIZE_CHROMA:
      return clamp32(interleavedChromaBytes(format, d));
    default:
      return 0;
  }
}

namespace {

// Largest int32_t, which makes the narrowing cast in tightPitches lossless.
constexpr uint32_t kMaxPitch = 0x7FFFFFFFu;

// Picks the size rules of the library that owns the record type, so the templates below cannot mix
// the two.
template <class ImageT>
uint32_t sizeOf(int32_t w, int32_t h, int32_t f, uint32_t which) {
  return imageSize(ImagePolicy<ImageT>::kCopy, w, h, f, which);
}

// A size the record can describe: the whole image fits 32 bits and every
// plane's row fits a signed 32-bit pitch.
template <class ImageT>
bool representable(int32_t w, int32_t h, int32_t f) {
  if (sizeOf<ImageT>(w, h, f, QEL_IMAGE_SIZE_WHOLE) == QEL_IMAGE_SIZE_OVERFLOW) return false;
  for (int i = 0; i < planeCount(f); ++i) {
    // The whole-size test does not cover this: a four-byte format of width 2^29 and height 1 takes
    // 2^31 bytes, which fits uint32_t but not a signed pitch. With height 0 the whole size is 0
    // whatever the width.
    if (sizeOf<ImageT>(w, 1, f, planeSizeSelector(f, i)) > kMaxPitch) return false;
  }
  // A format without a size rule has size 0 and passes, which lets an init with QEL_FORMAT_NONE
  // empty the record.
  return true;
}

// The caller's plane addresses as the planes argument of init gives them;
// false when a plane the format uses is NULL.
bool readPlanes(void* planes, int32_t f, uint8_t* out[3]) {
  // Unused entries stay null, so setPlanes also clears planes left from an earlier format.
  out[0] = out[1] = out[2] = nullptr;
  const int n = planeCount(f);
  if (n == 1) {
    out[0] = static_cast<uint8_t*>(planes);
  } else {
    // With more than one plane the argument is the address of a pointer array, not of pixels. It
    // must hold at least n entries.
    uint8_t* const* list = static_cast<uint8_t* const*>(planes);
    for (int i = 0; i < n; ++i) out[i] = list[i];
  }
  for (int i = 0; i < n; ++i) {
    if (out[i] == nullptr) return false;
  }
  return true;
}

// Forgets the addresses without freeing anything; an owned block must have been released
// beforehand.
template <class ImageT>
void clearPlanes(ImageT& image) {
  image.plane0 = image.plane1 = image.plane2 = nullptr;
  image.isExternal = 0;
}

// Forgets external planes and returns an owned buffer, except that with
// mayKeep an owned buffer of exactly the new (non-zero) whole size stays.
template <class ImageT>
QelResult dropPlanes(ImageT& image, bool mayKeep, uint32_t newSize) {
  // Caller memory is not handed to the Heap.
  if (image.isExternal != 0) {
    clearPlanes(image);
    return QEL_OK;
  }
  if (image.plane0 == nullptr) return QEL_OK;
  // Measured from the shape still stored in the record, so this must run before setShape. Selector
  // 0 is the whole size. A block that initWithPitch laid out with padding is larger than this
  // figure, so keeping it is still enough for the new image.
  const uint32_t oldSize = sizeOf<ImageT>(image.width, image.height, image.format, 0);
  // Only the byte count matters: an owned 4 x 4 RGB565 image (32 bytes) can become 8 x 4 UINT8 in
  // the same block. The pixels are left as they are.
  if (mayKeep && newSize != 0 && oldSize == newSize) return QEL_OK;
  // The addresses are cleared even if the release reports an error, and the code is passed up to
  // be combined with later results.
  const QelResult rc = ImagePolicy<ImageT>::release(image.heap, image.plane0);
  clearPlanes(image);
  return rc;
}

void setPitches(qel_kst_tak_Image& image, const int32_t pitch[3]) {
  image.pitch0 = pitch[0];
  image.pitch1 = pitch[1];
  image.pitch2 = pitch[2];
}
// The codec record has no pitch fields; this empty overload lets the shared templates compile for
// both types.
void setPitches(qel_Image&, const int32_t[3]) {}

template <class ImageT>
void setShape(ImageT& image, int32_t w, int32_t h, int32_t f) {
  image.width = w;
  image.height = h;
  image.format = f;
}

// After a refused allocation the image is left empty, not as a record that
// claims a size it has no pixels for.
template <class ImageT>
void makeEmpty(ImageT& image) {
  // The heap pointer is kept, so a later init can try again.
  static constexpr int32_t kNoPitch[3] = {0, 0, 0};
  clearPlanes(image);
  setShape(image, 0, 0, QEL_FORMAT_NONE);
  setPitches(image, kNoPitch);
}

// Writes addresses only. Whoever passes caller memory must set isExternal as well, or the next
// init would release it to the Heap.
void setPlanes(qel_kst_tak_Image& image, uint8_t* const p[3]) {
  image.plane0 = p[0];
  image.plane1 = p[1];
  image.plane2 = p[2];
}
void setPlanes(qel_Image& image, uint8_t* const p[3]) {
  image.plane0 = p[0];
  image.plane1 = p[1];
  image.plane2 = p[2];
}

// Tight pitches of the format: one row of each plane.
template <class ImageT>
void tightPitches(int32_t w, int32_t f, int32_t pitch[3]) {
  pitch[0] = pitch[1] = pitch[2] = 0;
  // Height 1 turns each plane's size into its row length. Entries beyond the plane count stay 0.
  for (int i = 0; i < planeCount(f); ++i) {
    pitch[i] = int32_t(sizeOf<ImageT>(w, 1, f, planeSizeSelector(f, i)));
  }
}

// Places plane1 and plane2 of an owned buffer after the planes before them.
template <class ImageT>
void dividePlanes(ImageT& image, int32_t w, int32_t h, int32_t f) {
  // For an engine YUV420 planar image of 5 x 3, Y takes 15 bytes and U 6 * 4 / 4 = 6, so plane1
  // starts at 15, plane2 at 21, and the block ends at 27. Starting from nulls drops old plane
  // addresses when a kept block changes to a one-plane format.
  uint8_t* p[3] = {image.plane0, nullptr, nullptr};
  if (planeCount(f) >= 2) p[1] = p[0] + sizeOf<ImageT>(w, h, f, QEL_IMAGE_SIZE_Y);
  if (planeCount(f) == 3) p[2] = p[1] + sizeOf<ImageT>(w, h, f, QEL_IMAGE_SIZE_U);
  setPlanes(image, p);
}

// The engine record has no aligned fields, so nothing is derived.
void deriveAligned(qel_kst_tak_Image&) {}
void deriveAligned(qel_Image& image) {
  image.alignedWidth = codecAlignedWidth(image.width, image.format);
  image.alignedHeight = codecAlignedHeight(image.height, image.format);
}

// updateAligned: the codec's init derives alignedWidth and alignedHeight from
// the new shape (also when it empties the record after a refused allocation).
template <class ImageT>
QelResult initImage(ImageT* image, int32_t w, int32_t h, void* planes, int32_t f,
                    bool updateAligned) {
  // Every argument check comes before the first change, so an image refused with QEL_ERROR_PARAM
  // keeps its planes and shape.
  if (image == nullptr || w < 0 || h < 0 || !representable<ImageT>(w, h, f)) {
    return QEL_ERROR_PARAM;
  }
  uint8_t* given[3];
  if (planes != nullptr && !readPlanes(planes, f, given)) return QEL_ERROR_PARAM;

  const uint32_t newSize = sizeOf<ImageT>(w, h, f, QEL_IMAGE_SIZE_WHOLE);
  // Caller planes replace an owned buffer whatever its size.
  QelResult rc = dropPlanes(*image, planes == nullptr, newSize);
  if (planes != nullptr) {
    setPlanes(*image, given);
    image->isExternal = 1;
  } else if (image->plane0 == nullptr && newSize != 0) {
    // plane0 is null here if there was no buffer or dropPlanes gave it up. A zero size skips the
    // allocation and succeeds with null planes.
    image->plane0 = static_cast<uint8_t*>(ImagePolicy<ImageT>::allocate(image->heap, newSize));
    if (image->plane0 == nullptr) {
      // Emptying comes first, so that the aligned fields are derived from the zero shape.
      makeEmpty(*image);
      if (updateAligned) deriveAligned(*image);
      // The codes are combined with a bitwise or, so an error from releasing the old buffer is not
      // lost.
      return rc | QEL_ERROR_MALLOC;
    }
  }
  // Also needed for a kept block, since an equal byte count does not mean equal plane offsets.
  // Caller planes may lie anywhere and are left alone.
  if (image->isExternal == 0 && image->plane0 != nullptr) dividePlanes(*image, w, h, f);
  int32_t pitch[3];
  tightPitches<ImageT>(w, f, pitch);
  setPitches(*image, pitch);
  setShape(*image, w, h, f);
  // Reads width, height and format from the record, so it has to follow setShape.
  if (updateAligned) deriveAligned(*image);
  return rc;
}

// Engine initialisation at the caller's pitches.
QelResult initWithPitch(qel_kst_tak_Image* image, int32_t w, int32_t h,
                        const qel_kst_tak_ImagePitchDescriptor* desc, int32_t f) {
  using Engine = qel_kst_tak_Image;
  if (image == nullptr || desc == nullptr || w < 0 || h < 0 || !representable<Engine>(w, h, f)) {
    return QEL_ERROR_PARAM;
  }
  const int n = planeCount(f);
  // The first plane alone chooses between adopting and allocating; when it is null, the other
  // plane entries are ignored.
  const bool adopt = desc->planes[0] != nullptr;
  int32_t pitch[3] = {0, 0, 0};
  uint64_t offset[3] = {0, 0, 0};
  uint64_t total = 0;
  for (int i = 0; i < n; ++i) {
    // A pitch shorter than the row would let rows overlap and run past the end.
    const uint32_t rowBytes = sizeOf<Engine>(w, 1, f, planeSizeSelector(f, i));
    // The sign is tested first because a negative pitch cast to unsigned would pass as a large
    // one.
    if (desc->pitches[i] < 0 || uint32_t(desc->pitches[i]) < rowBytes) return QEL_ERROR_PARAM;
    if (adopt && desc->planes[i] == nullptr) return QEL_ERROR_PARAM;
    pitch[i] = desc->pitches[i];
    offset[i] = total;
    // Row counts do not depend on the width, so 1 stands in for it. For 4 x 4 YUV420 semiplanar at
    // pitches 8 and 8, luma takes 4 * 8 = 32 bytes, chroma starts at 32 and adds 2 * 8, for a
    // total of 48.
    total += uint64_t(sizeOf<Engine>(1, h, f, planeRowsSelector(f, i))) * uint64_t(pitch[i]);
  }
  // Needed besides representable, which knows only the tight size: wide pitches can push a small
  // image past 32 bits. It applies to adopted planes too.
  if (total >= QEL_IMAGE_SIZE_OVERFLOW) return QEL_ERROR_PARAM;

  // An owned block is not reused here, because the record does not store how large a padded block
  // is. This also leaves isExternal at 0 for the allocation below.
  QelResult rc = dropPlanes(*image, false, 0);
  if (adopt) {
    uint8_t* p[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < n; ++i) p[i] = desc->planes[i];
    setPlanes(*image, p);
    image->isExternal = 1;
  } else if (total != 0) {
    auto* block = static_cast<uint8_t*>(qel_kst_tak_Heap_malloc(image->heap, uint32_t(total)));
    if (block == nullptr) {
      makeEmpty(*image);
      return rc | QEL_ERROR_MALLOC;
    }
    uint8_t* p[3] = {block, nullptr, nullptr};
    // Offsets follow the given pitches; dividePlanes would place the planes at tight offsets.
    for (int i = 1; i < n; ++i) p[i] = block + offset[i];
    setPlanes(*image, p);
  }
  setPitches(*image, pitch);
  setShape(*image, w, h, f);
  return rc;
}

// Exact, case-sensitive search in id order; the lowest id wins. Null or unknown names give
// QEL_FORMAT_NONE.
int32_t lookupName(const char* name) {
  if (name == nullptr) return QEL_FORMAT_NONE;
  for (int32_t id = 0; id < QEL_FORMAT_COUNT; ++id) {
    const char* a = qel_kst_tak_ImageFormatStrings[id];
    const char* b = name;
    while (*a != '\0' && *a == *b) ++a, ++b;
    // The loop stops at a difference or at the end of the table name, so equality here means both
    // strings ended together. A mere prefix does not match.
    if (*a == *b) return id;
  }
  return QEL_FORMAT_NONE;
}

}  // namespace
}  // namespace qel

using qel::inRange;

// ---- Engine ---------------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_Image(qel_kst_tak_Image* image, qel_kst_tak_Heap* heap) {
  // Meant for storage that owns no buffer: the fields are overwritten without releasing anything.
  // Run it before the first init, which reads isExternal, plane0 and heap.
  if (image == nullptr) return QEL_ERROR_PARAM;
  *image = qel_kst_tak_Image{};
  // Zeroing is not enough, since format 0 is RGB565.
  image->format = QEL_FORMAT_NONE;
  image->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Image_init(qel_kst_tak_Image* image, int32_t width, int32_t height,
                                         void* planes, ImageFormat format) {
  return qel::initImage(image, width, height, planes, format, false);
}

QEL_API QelResult qel_kst_tak_Image_initWithPitch(
    qel_kst_tak_Image* image, int32_t width, int32_t height,
    const qel_kst_tak_ImagePitchDescriptor* descriptor, ImageFormat format) {
  return qel::initWithPitch(image, width, height, descriptor, format);
}

// Assumes tight rows, so it understates the memory of an image set up with wider pitches.
QEL_API uint32_t qel_kst_tak_Image_getSize(int32_t width, int32_t height, ImageFormat format,
                                           uint32_t which) {
  return qel::imageSize(qel::ImageCopy::Engine, width, height, format, which);
}

QEL_API ImageFormat qel_kst_tak_Image_getImageFormat(const char* name) {
  return qel::lookupName(name);
}

// The result points into the static table and must not be freed. Ids outside it, QEL_FORMAT_NONE
// included, give null.
QEL_API const char* qel_kst_tak_Image_getImageFormatStr(ImageFormat format) {
  return inRange(format, 0, QEL_FORMAT_COUNT - 1) ? qel_kst_tak_ImageFormatStrings[format]
                                                  : nullptr;
}

// ---- Codec ----------------------------------------------------------------

QEL_API QelResult qel_construct_Image(qel_Image* image, qel_Heap* heap) {
  if (image == nullptr) return QEL_ERROR_PARAM;
  // Fields are set one by one because assigning a whole record would overwrite the aligned fields.
  image->width = 0;
  image->height = 0;
  image->format = QEL_FORMAT_NONE;
  image->isExternal = 0;
  image->plane0 = image->plane1 = image->plane2 = nullptr;
  image->heap = heap;
  return QEL_OK;
}

QEL_API QelResult qel_Image_init(qel_Image* image, int32_t width, int32_t height, void* planes,
                                 ImageFormat format) {
  return qel::initImage(image, width, height, planes, format, true);
}

// The caller must keep alignedWidth right itself, as codecYuv422RowOffset computes row positions
// from it.
QEL_API QelResult qel_Image_initWithPitch(qel_Image* image, int32_t width, int32_t height,
                                          void* planes, ImageFormat format) {
  return qel::initImage(image, width, height, planes, format, false);
}

QEL_API uint32_t qel_Image_getSize(int32_t width, int32_t height, ImageFormat format,
                                   uint32_t which) {
  return qel::imageSize(qel::ImageCopy::Codec, width, height, format, which);
}

// U and V have equal sizes, so the U selector answers for both.
QEL_API uint32_t qel_Image_getSize_sub(int32_t width, int32_t height, ImageFormat format) {
  return qel::imageSize(qel::ImageCopy::Codec, width, height, format, QEL_IMAGE_SIZE_U);
}

// ---- Predicates, the same ids in both copies ------------------------------

#define QEL_IMAGE_PREDICATE(name, test)                     \
  QEL_API int32_t qel_kst_tak_Image_##name(ImageFormat f) { \
    return (test) ? 1 : 0;                                  \
  }                                                         \
  QEL_API int32_t qel_Image_##name(ImageFormat f) {         \
    return (test) ? 1 : 0;                                  \
  }
// Defines the engine function alone. As in the macro above, the test expression must call its
// argument f, the parameter name of the generated function.
#define QEL_ENGINE_PREDICATE(name, test)                    \
  QEL_API int32_t qel_kst_tak_Image_##name(ImageFormat f) { \
    return (test) ? 1 : 0;                                  \
  }

// The RGB and four-byte tests look at the low 8 bits of the id only.
QEL_IMAGE_PREDICATE(isRgb, (f & 0xFF) <= QEL_FORMAT_BGR888)
QEL_IMAGE_PREDICATE(isUint8888, qel::isFourByteRgb(f & 0xFF))
QEL_IMAGE_PREDICATE(isYuv422Interleaved, qel::isYuv422Packed(f))
QEL_IMAGE_PREDICATE(isYuv422, inRange(f, QEL_FORMAT_YUV422_YUYV, QEL_FORMAT_YUV422_SEMIPLANAR))
QEL_IMAGE_PREDICATE(isYvu422, f == QEL_FORMAT_YVU422_SEMIPLANAR)
QEL_IMAGE_PREDICATE(isYuv420, f == QEL_FORMAT_YUV420_PLANAR || f == QEL_FORMAT_YUV420_SEMIPLANAR)
QEL_IMAGE_PREDICATE(isYvu420, f == QEL_FORMAT_YVU420_SEMIPLANAR)
QEL_IMAGE_PREDICATE(isYuv444Interleaved, qel::isYuv444Packed(f))
QEL_IMAGE_PREDICATE(isYuv444, inRange(f, QEL_FORMAT_YUV444_YUV, QEL_FORMAT_YUV444_PLANAR))
QEL_IMAGE_PREDICATE(isYuv, inRange(f, QEL_FORMAT_YUV422_YUYV, QEL_FORMAT_YUV444_PLANAR))
QEL_IMAGE_PREDICATE(isYuvPlanar, qel::isPlanar(f))
QEL_IMAGE_PREDICATE(isYuvSemiplanar,
                    f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YUV420_SEMIPLANAR)
QEL_IMAGE_PREDICATE(isYvuSemiplanar,
                    f == QEL_FORMAT_YVU422_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR)
QEL_IMAGE_PREDICATE(isBayer8, qel::isBayer8(f))
QEL_ENGINE_PREDICATE(isBayer10Unpacked,
                     inRange(f, QEL_FORMAT_BAYER10_UNPACKED_RGGB, QEL_FORMAT_BAYER10_UNPACKED_BGGR))
QEL_ENGINE_PREDICATE(isBayer10M8L2Packed, qel::isBayerPacked(f))
QEL_ENGINE_PREDICATE(isBayer12Unpacked,
                     inRange(f, QEL_FORMAT_BAYER12_UNPACKED_RGGB, QEL_FORMAT_BAYER12_UNPACKED_BGGR))
QEL_ENGINE_PREDICATE(isBayer16, inRange(f, QEL_FORMAT_BAYER16_RGGB, QEL_FORMAT_BAYER16_BGGR))
QEL_ENGINE_PREDICATE(isBayerUnpacked, qel::isBayerWord(f))
