/*
 * Fills images with a repeating value. The exported functions turn their arguments into a unit,
 * either an element of 1, 2 or 4 bytes or a Triple of three byte positions, and most hand a
 * row-filling lambda to fillEngine or fillCodec, which walk the rows. Semiplanar 4:2:0 and codec
 * 4:2:2 images have their own loops because their row geometry differs. Every path tests for a
 * null image, then for a blank size, then whether the planes can hold the pixels, and starts
 * writing after the last test has passed.
 */
#include "image/ImageClear.h"

#include <emmintrin.h>

#include <cstring>

#include "image/ImageCore.h"
#include "image/ImageRgb.h"

namespace qel {
namespace {

// Picks the broadcast by element size, so signed and unsigned types of one width share a branch.
// The clears here use elements of 1, 2 and 4 bytes.
template <class T>
__m128i splat(T value) {
  if constexpr (sizeof(T) == 1) return _mm_set1_epi8(char(value));
  if constexpr (sizeof(T) == 2) return _mm_set1_epi16(short(value));
  if constexpr (sizeof(T) == 4) return _mm_set1_epi32(int(value));
}

// memcpy makes the store valid at any address, which fillRow relies on for rows not aligned to
// their element size.
template <class T>
void storeElement(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

// Fills count elements of sizeof(T) bytes from row: single elements up to
// the first 16-byte boundary, aligned 16-byte stores, then single elements.
// A row not aligned to its element size is filled element by element.
template <class T>
void fillRow(uint8_t* row, int32_t count, T value) {
  uint8_t* p = row;
  // The product is formed at pointer width, so a long row does not wrap in 32 bits. A count of 0
  // makes end equal to row and no loop below runs.
  uint8_t* const end = row + intptr_t(count) * intptr_t(sizeof(T));
  // Stepping by sizeof(T) reaches a 16-byte boundary only from an address that is a multiple of
  // sizeof(T); from any other, the aligned store could not be used. Example: 13 two-byte elements
  // starting 10 bytes past a boundary take 3 single stores, one block of 8 and 2 single stores.
  if (reinterpret_cast<uintptr_t>(p) % sizeof(T) == 0) {
    while (p < end && reinterpret_cast<uintptr_t>(p) % 16 != 0) {
      storeElement(p, value);
      p += sizeof(T);
    }
    const __m128i block = splat(value);
    // The test compares the bytes left rather than forming p + 16, so a block never reaches past
    // end into the slack after the row.
    for (; end - p >= 16; p += 16) _mm_store_si128(reinterpret_cast<__m128i*>(p), block);
  }
  for (; p < end; p += sizeof(T)) storeElement(p, value);
}

// Four bytes in memory order as one 32-bit element.
uint32_t pattern4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  const uint8_t bytes[4] = {b0, b1, b2, b3};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

uint16_t pattern2(uint8_t b0, uint8_t b1) {
  const uint8_t bytes[2] = {b0, b1};
  uint16_t v;
  std::memcpy(&v, bytes, 2);
  return v;
}

// Three-byte pixels, two per step; each value goes to its own position, so
// positions that coincide leave the later value there.
struct Triple {
  // Byte offsets inside the pixel; pos[i] is where value[i] is stored.
  int32_t pos[3];
  uint8_t value[3];
  void put(uint8_t* px) const {
    px[pos[0]] = value[0];
    px[pos[1]] = value[1];
    px[pos[2]] = value[2];
  }
};

void fillRow3(uint8_t* row, int32_t count, const Triple& t) {
  int32_t x = 0;
  // Five pixels go as 0 and 1, then 2 and 3, and the line after the loop writes pixel 4.
  for (; x + 2 <= count; x += 2) {
    t.put(row + 3 * intptr_t(x));
    t.put(row + 3 * intptr_t(x) + 3);
  }
  if (x < count) t.put(row + 3 * intptr_t(x));
}

// ---- Where a clear may write ----------------------------------------------

uint8_t* planeOf(const qel_kst_tak_Image& image, int i) {
  return i == 0 ? image.plane0 : i == 1 ? image.plane1 : image.plane2;
}
int32_t pitchOf(const qel_kst_tak_Image& image, int i) {
  return i == 0 ? image.pitch0 : i == 1 ? image.pitch1 : image.pitch2;
}

// Plane i of an engine image can take rows x rowBytes: the plane exists, its
// pitch holds the row and the format gives the plane that many rows.
bool engineFits(const qel_kst_tak_Image& image, int i, int64_t rows, int64_t rowBytes) {
  // rowBytes is 64-bit, so a large width times its element size is compared unwrapped. A negative
  // pitch fails here too.
  if (planeOf(image, i) == nullptr || pitchOf(image, i) < rowBytes) return false;
  if (i >= planeCount(image.format)) return false;
  // Asks for the plane's size at width 1 and takes the result as its number of rows. The plane
  // index has been checked against the format's plane count by this point.
  const uint32_t planeRows =
      qel_kst_tak_Image_getSize(1, image.height, image.format, planeRowsSelector(image.format, i));
  return planeRows >= rows;
}

// A codec image's plane0 holds the whole-image size of its format.
bool codecFits(const qel_Image& image, int64_t extent) {
  if (image.plane0 == nullptr) return false;
  return extent <= qel_Image_getSize(image.width, image.height, image.format, QEL_IMAGE_SIZE_WHOLE);
}

bool isBlank(int32_t width, int32_t height) {
  return width < 1 || height < 1;
}

// Fills plane0 of an engine image, row by row at its pitch.
template <class RowFill>
QelResult fillEngine(qel_kst_tak_Image* image, int32_t elementBytes, int32_t elements,
                     RowFill fill) {
  if (image == nullptr) return QEL_ERROR_PARAM;
  // Comes before the plane test, so a blank image succeeds even when plane0 is null.
  if (isBlank(image->width, image->height)) return QEL_OK;
  if (!engineFits(*image, 0, image->height, int64_t(elements) * elementBytes)) {
    return QEL_ERROR_PARAM;
  }
  for (int32_t y = 0; y < image->height; ++y)
    fill(ImagePolicy<qel_kst_tak_Image>::row0(*image, y, 0));
  return QEL_OK;
}

// Fills plane0 of a codec image whose rows lie bytesPerPixel x width apart.
template <class RowFill>
QelResult fillCodec(qel_Image* image, int32_t bytesPerPixel, RowFill fill) {
  if (image == nullptr) return QEL_ERROR_PARAM;
  if (isBlank(image->width, image->height)) return QEL_OK;
  const int64_t extent = int64_t(bytesPerPixel) * image->width * image->height;
  if (!codecFits(*image, extent)) return QEL_ERROR_PARAM;
  for (int32_t y = 0; y < image->height; ++y) {
    // Unlike the engine loop, this passes the pixel size, since the codec row distance here
    // follows from the width and not from a stored pitch.
    fill(ImagePolicy<qel_Image>::row0(*image, y, bytesPerPixel));
  }
  return QEL_OK;
}

// Rounds up to whole pairs: 4 gives 2, 5 gives 3. Widening before the addition keeps the largest
// int32_t from overflowing. Also used for heights, to count chroma rows.
int32_t pairs(int32_t width) {
  return int32_t((int64_t(width) + 1) / 2);
}

// ---- The clears -------------------------------------------------------------

template <class T>
QelResult clearElements(qel_kst_tak_Image* image, T value) {
  // The width is read before fillEngine tests the pointer, so null needs its own guard here; the 0
  // is never used because fillEngine then returns the error.
  const int32_t w = image != nullptr ? image->width : 0;
  return fillEngine(image, sizeof(T), w, [&](uint8_t* row) { fillRow(row, w, value); });
}

QelResult clearYuv420Semiplanar(qel_kst_tak_Image* image, uint8_t y, uint8_t u, uint8_t v) {
  if (image == nullptr) return QEL_ERROR_PARAM;
  const int32_t w = image->width, h = image->height;
  if (isBlank(w, h)) return QEL_OK;
  const int32_t chromaRows = pairs(h), chromaPairs = pairs(w);
  // Both planes are tested before either is written, so a chroma plane that does not fit leaves
  // the luma untouched as well. A 5 x 3 image needs 3 rows of 5 bytes in plane0 and 2 rows of 6
  // bytes in plane1.
  if (!engineFits(*image, 0, h, w) ||
      !engineFits(*image, 1, chromaRows, 2 * int64_t(chromaPairs))) {
    return QEL_ERROR_PARAM;
  }
  for (int32_t r = 0; r < h; ++r) fillRow(image->plane0 + intptr_t(r) * image->pitch0, w, y);
  // One u, v pair becomes a single 16-bit element, so chroma rows go through the same fillRow as
  // the luma, counted in pairs.
  const uint16_t uv = pattern2(u, v);
  for (int32_t r = 0; r < chromaRows; ++r) {
    fillRow(image->plane1 + intptr_t(r) * image->pitch1, chromaPairs, uv);
  }
  return QEL_OK;
}

// Specialised per image type because engine and codec images have separate index functions. Each
// caller tests for null first.
template <class ImageT>
Triple rgbTriple(const ImageT* image, uint8_t r, uint8_t g, uint8_t b);

template <>
Triple rgbTriple(const qel_kst_tak_Image* image, uint8_t r, uint8_t g, uint8_t b) {
  // Positions start at 0. If all three stay there, put leaves b in byte 0 and does not write bytes
  // 1 and 2 of the pixel.
  Triple t{{0, 0, 0}, {r, g, b}};
  qel_kst_tak_ImageRgb888_getRgbIndex(image, &t.pos[0], &t.pos[1], &t.pos[2]);
  return t;
}
template <>
Triple rgbTriple(const qel_Image* image, uint8_t r, uint8_t g, uint8_t b) {
  Triple t{{0, 0, 0}, {r, g, b}};
  qel_ImageRgb888_getRgbIndex(image, &t.pos[0], &t.pos[1], &t.pos[2]);
  return t;
}

// The four values at their channel positions, or in argument order when the
// format is not a four-byte one.
template <class IndexFn>
uint32_t bgraPattern(IndexFn index, int32_t format, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  // The identity order is the fallback that remains when index sets nothing. Positions 2, 1, 0, 3
  // would give the memory order r, g, b, a.
  int32_t pos[4] = {0, 1, 2, 3};
  index(&pos[0], &pos[1], &pos[2], &pos[3], format);
  uint8_t bytes[4] = {0, 0, 0, 0};
  // The mask keeps every index inside the four-byte array whatever position comes back.
  bytes[pos[0] & 3] = b;
  bytes[pos[1] & 3] = g;
  bytes[pos[2] & 3] = r;
  bytes[pos[3] & 3] = a;
  return pattern4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Interleaved 4:2:2 rows of a codec image start 4 x ((alignedWidth x y) / 2)
// bytes into plane0 and hold (width + 1) / 2 groups.
QelResult clearCodecYuv422(qel_Image* image, uint32_t group) {
  if (image == nullptr) return QEL_ERROR_PARAM;
  const int32_t w = image->width, h = image->height;
  if (isBlank(w, h)) return QEL_OK;
  // The blank test above guarantees h - 1 is not negative. With width 5, alignedWidth 6 and height
  // 3, the last row starts at 4 * (12 / 2) = 24 and holds 3 groups, so plane0 must have 36 bytes.
  const int64_t lastRow = 4 * ((int64_t(image->alignedWidth) * (h - 1)) / 2);
  // Row starts do not decrease with y, so checking the end of the last row covers the earlier
  // ones.
  if (image->alignedWidth < w || !codecFits(*image, lastRow + 4 * int64_t(pairs(w)))) {
    return QEL_ERROR_PARAM;
  }
  for (int32_t y = 0; y < h; ++y) {
    fillRow(ImagePolicy<qel_Image>::yuv422Row(*image, y), pairs(w), group);
  }
  return QEL_OK;
}

}  // namespace
}  // namespace qel

// ---- Engine ---------------------------------------------------------------

QEL_API QelResult qel_kst_tak_ImageUint8_clear(qel_kst_tak_Image* image, uint8_t value) {
  return qel::clearElements(image, value);
}

QEL_API QelResult qel_kst_tak_ImageRgb565_clear(qel_kst_tak_Image* image, uint16_t value) {
  return qel::clearElements(image, value);
}

QEL_API QelResult qel_kst_tak_ImageInt32_clear(qel_kst_tak_Image* image, int32_t value) {
  // The conversion keeps the bit pattern, so negative values are stored unchanged and the 32-bit
  // fill is shared with the four-byte colour clear.
  return qel::clearElements(image, uint32_t(value));
}

QEL_API QelResult qel_kst_tak_ImageRgb888_clear(qel_kst_tak_Image* image, uint8_t r, uint8_t g,
                                                uint8_t b) {
  // Needed ahead of fillEngine's own test because the channel lookup and the width both use the
  // image first.
  if (image == nullptr) return QEL_ERROR_PARAM;
  const qel::Triple t = qel::rgbTriple(image, r, g, b);
  const int32_t w = image->width;
  return qel::fillEngine(image, 3, w, [&](uint8_t* row) { qel::fillRow3(row, w, t); });
}

QEL_API QelResult qel_kst_tak_ImageUint8888_clear(qel_kst_tak_Image* image, uint8_t b, uint8_t g,
                                                  uint8_t r, uint8_t a) {
  if (image == nullptr) return QEL_ERROR_PARAM;
  return qel::clearElements(image, qel::bgraPattern(qel_kst_tak_ImageUint8888_getUint8888Index,
                                                    image->format, b, g, r, a));
}

QEL_API QelResult qel_kst_tak_ImageYuv420Semiplanar_clear(qel_kst_tak_Image* image, uint8_t y,
                                                          uint8_t u, uint8_t v) {
  return qel::clearYuv420Semiplanar(image, y, u, v);
}

QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_clear_sub(qel_kst_tak_Image* image, uint8_t b0,
                                                               uint8_t b1, uint8_t b2, uint8_t b3) {
  // Counted in groups of two pixels, so the pitch must hold the rounded-up row: width 5 needs 12
  // bytes.
  const int32_t groups = image != nullptr ? qel::pairs(image->width) : 0;
  const uint32_t group = qel::pattern4(b0, b1, b2, b3);
  return qel::fillEngine(image, 4, groups, [&](uint8_t* row) { qel::fillRow(row, groups, group); });
}

QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_clear_sub(qel_kst_tak_Image* image, uint8_t b0,
                                                               uint8_t b1, uint8_t b2) {
  const int32_t w = image != nullptr ? image->width : 0;
  // Fixed positions: the caller supplies the bytes already in memory order, and no channel lookup
  // by format takes place.
  const qel::Triple t{{0, 1, 2}, {b0, b1, b2}};
  return qel::fillEngine(image, 3, w, [&](uint8_t* row) { qel::fillRow3(row, w, t); });
}

QEL_API QelResult qel_kst_tak_ImageBayerUnpacked_clear(qel_kst_tak_Image* image) {
  // The uint16_t argument selects the two-byte element, so each row needs a pitch of at least 2 *
  // width bytes.
  return qel::clearElements(image, uint16_t(0));
}

// ---- Codec ----------------------------------------------------------------

QEL_API QelResult qel_ImageRgb888_clear(qel_Image* image, uint8_t r, uint8_t g, uint8_t b) {
  if (image == nullptr) return QEL_ERROR_PARAM;
  const qel::Triple t = qel::rgbTriple(image, r, g, b);
  const int32_t w = image->width;
  return qel::fillCodec(image, 3, [&](uint8_t* row) { qel::fillRow3(row, w, t); });
}

QEL_API QelResult qel_ImageUint8888_clear(qel_Image* image, uint8_t b, uint8_t g, uint8_t r,
                                          uint8_t a) {
  if (image == nullptr) return QEL_ERROR_PARAM;
  // The pixel is composed once, so the channel lookup does not run per row or per pixel.
  const uint32_t px =
      qel::bgraPattern(qel_ImageUint8888_getUint8888Index, image->format, b, g, r, a);
  const int32_t w = image->width;
  return qel::fillCodec(image, 4, [&](uint8_t* row) { qel::fillRow(row, w, px); });
}

QEL_API QelResult qel_ImageYuv444Interleaved_clear_sub(qel_Image* image, uint8_t b0, uint8_t b1,
                                                       uint8_t b2) {
  const int32_t w = image != nullptr ? image->width : 0;
  const qel::Triple t{{0, 1, 2}, {b0, b1, b2}};
  return qel::fillCodec(image, 3, [&](uint8_t* row) { qel::fillRow3(row, w, t); });
}

QEL_API QelResult qel_ImageYuv422Interleaved_clear_sub(qel_Image* image, uint8_t b0, uint8_t b1,
                                                       uint8_t b2, uint8_t b3) {
  // Does not go through fillCodec, whose extent is computed from width, while these rows are
  // spaced by alignedWidth.
  return qel::clearCodecYuv422(image, qel::pattern4(b0, b1, b2, b3));
}
