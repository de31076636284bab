/*
 * Turns RGB pixels into luma and chroma bytes, stored either in separate planes or interleaved in
 * one. An exported function picks a pixel reader and a target layout, a template worker settles
 * the rectangle and checks the planes, and row loops then convert the pixels through the reader.
 * The checks finish before the first byte is written, so a refused call leaves the destination
 * untouched. The same templates serve both image structs, with overload resolution choosing the
 * plane rules that fit each one.
 */
#include "image/ImageRgbToYuv.h"

#include <cstring>

#include "image/ImageCore.h"
#include "image/ImagePlanes.h"
#include "image/ImageRgb.h"
#include "image/RgbIndexReader.h"
#include "image/RgbToYuvPixels.h"
#include "image/YuvPixels.h"

namespace qel {
namespace {

// ---- Destinations with a Y plane and chroma planes --------------------------

enum class ChromaStore : uint8_t {
  kPlanar,        // U and V planes, one byte per pixel pair
  kSemiplanarUv,  // one plane of byte pairs per pixel pair, U first
  kSemiplanarVu,  // the same, V first
  kFull,          // U and V planes, one byte per pixel
};

// Drives both the size checks in planesOf and the store chosen in planesRows, so the two agree on
// how many chroma bytes and rows are touched.
struct PlanesLayout {
  ChromaStore store;
  bool halfRows;  // 4:2:0: one chroma row for every two image rows
};

constexpr PlanesLayout kYuv422Planar{ChromaStore::kPlanar, false};
constexpr PlanesLayout kYuv422Semiplanar{ChromaStore::kSemiplanarUv, false};
constexpr PlanesLayout kYvu422Semiplanar{ChromaStore::kSemiplanarVu, false};
constexpr PlanesLayout kYuv420Planar{ChromaStore::kPlanar, true};
constexpr PlanesLayout kYuv420Semiplanar{ChromaStore::kSemiplanarUv, true};
constexpr PlanesLayout kYvu420Semiplanar{ChromaStore::kSemiplanarVu, true};
// The kFull loop indexes chroma by the image row itself, so this store goes with halfRows false.
constexpr PlanesLayout kYuv444Planar{ChromaStore::kFull, false};

constexpr bool isSemiplanarStore(ChromaStore s) {
  return s == ChromaStore::kSemiplanarUv || s == ChromaStore::kSemiplanarVu;
}

constexpr int32_t halfUp(int32_t n) {
  // Adding the low bit after the division, rather than computing (n + 1) / 2, keeps the largest
  // int32_t from overflowing. 5 gives 2 + 1 = 3, and 4 gives 2.
  return n / 2 + (n & 1);
}

// Bytes the row loops write into one chroma row of a full-width image. Width 5 makes 3 pairs: 3
// bytes per planar row, 6 per semiplanar row (one more than the width) and 5 per full row. The
// result is 64-bit because doubling can leave int32_t: width 2147483647 makes 1073741824 pairs, or
// 2147483648 bytes.
int64_t chromaRowBytes(const PlanesLayout& l, int32_t width) {
  const int64_t pairs = halfUp(width);
  switch (l.store) {
    case ChromaStore::kPlanar:
      return pairs;
    case ChromaStore::kSemiplanarUv:
    case ChromaStore::kSemiplanarVu:
      return 2 * pairs;
    case ChromaStore::kFull:
      return width;
  }
  // Reached only by a store value outside the enumerators.
  return 0;
}

int32_t chromaRowsOf(const PlanesLayout& l, int32_t height) {
  // An odd height keeps a chroma row for its last image row: height 5 gives 3 rows, and image row
  // 4 writes chroma row 2.
  return l.halfRows ? halfUp(height) : height;
}

// Views into the destination's own memory, filled by planesOf; no pixels are copied or owned here.
// For semiplanar layouts v is filled in too but is neither checked nor used.
struct YuvPlanes {
  PixelPlane luma;
  PixelPlane chroma;  // the U plane, or the interleaved chroma plane
  PixelPlane v;       // the V plane of the planar layouts
};

// Engine: rows through each plane's pitch.  The chroma planes hold as many
// rows as the image's own format gives them (half the rows for 4:2:0), which
// must be at least what the layout writes.
bool planesOf(const qel_kst_tak_Image& img, const PlanesLayout& l, YuvPlanes* p) {
  // The views are filled before anything is checked, so their contents count only when the
  // function returns true.
  const int32_t rows = chromaRowsOf(l, img.height);
  p->luma = PixelPlane{img.plane0, img.pitch0, img.width, img.height};
  p->chroma = PixelPlane{img.plane1, img.pitch1, img.width, rows};
  p->v = PixelPlane{img.plane2, img.pitch2, img.width, rows};
  // An image without pixels passes whatever its pointers and pitches are, since no row of it is
  // touched.
  if (!hasPixels(img.width, img.height)) return true;
  // The row count follows the image's format while the need follows the layout, and the two can
  // differ. A 4:2:2 layout on a 4:2:0 image of height 6 needs 6 chroma rows where 3 are held and
  // is refused; a 4:2:0 layout on a 4:2:2 image needs 3 of 6 and passes.
  const int32_t heldRows = isYuv420Any(img.format) ? halfUp(img.height) : img.height;
  const int64_t need = chromaRowBytes(l, img.width);
  bool ok = img.plane0 != nullptr && img.pitch0 >= img.width && rows <= heldRows &&
            img.plane1 != nullptr && img.pitch1 >= need;
  // Semiplanar layouts keep both chroma values in plane1, so a null plane2 is no error for them.
  if (!isSemiplanarStore(l.store)) ok = ok && img.plane2 != nullptr && img.pitch2 >= need;
  return ok;
}

// Codec: luma and semiplanar chroma rows lie alignedWidth bytes apart,
// planar chroma rows alignedWidth / 2; "YUV444_PLANAR" planes are packed.
// Every plane must fit the size that the image's own format gives it.
bool planesOf(const qel_Image& img, const PlanesLayout& l, YuvPlanes* p) {
  const int32_t w = img.width;
  const int32_t h = img.height;
  const int32_t rows = chromaRowsOf(l, h);
  const bool full = l.store == ChromaStore::kFull;
  const bool semiplanar = isSemiplanarStore(l.store);
  const int64_t lumaPitch = full ? w : img.alignedWidth;
  // With alignedWidth 16, semiplanar chroma rows start every 16 bytes and planar ones every 8. The
  // halving rounds down while the needed bytes round up, so width 5 with alignedWidth 5 gives a
  // pitch of 2 against a need of 3 and is refused below.
  const int64_t chromaPitch = full ? w : semiplanar ? img.alignedWidth : img.alignedWidth / 2;
  p->luma = PixelPlane{img.plane0, static_cast<ptrdiff_t>(lumaPitch), w, h};
  p->chroma = PixelPlane{img.plane1, static_cast<ptrdiff_t>(chromaPitch), w, rows};
  p->v = PixelPlane{img.plane2, static_cast<ptrdiff_t>(chromaPitch), w, rows};
  if (!hasPixels(w, h)) return true;
  // The pitch must cover the bytes written in a row, and all rows at that pitch must stay within
  // the plane size reported for the image's format. The pitch is 64-bit, so the product is formed
  // without 32-bit overflow.
  auto fits = [&](const uint8_t* plane, int64_t pitch, int64_t rowBytes, int32_t rowCount,
                  uint32_t which) {
    return plane != nullptr && pitch >= rowBytes &&
           pitch * rowCount <= int64_t{qel_Image_getSize(w, h, img.format, which)};
  };
  const int64_t need = chromaRowBytes(l, w);
  // The single interleaved plane is measured against the combined chroma size, while separate
  // planes are each measured against their own.
  bool ok = fits(img.plane0, lumaPitch, w, h, QEL_IMAGE_SIZE_Y) &&
            fits(img.plane1, chromaPitch, need, rows,
                 semiplanar ? QEL_IMAGE_SIZE_CHROMA : QEL_IMAGE_SIZE_U);
  if (!semiplanar) ok = ok && fits(img.plane2, chromaPitch, need, rows, QEL_IMAGE_SIZE_V);
  return ok;
}

// Chroma stores of the pixel pair that starts at the even column x.
struct PlanarChroma {
  uint8_t* u;
  uint8_t* v;
  // Halving the column gives the pair's index: the pairs starting at columns 0, 2 and 4 go to
  // bytes 0, 1 and 2.
  void operator()(int32_t x, ChromaPair c) const {
    u[x >> 1] = c.u;
    v[x >> 1] = c.v;
  }
};
struct SemiplanarChroma {
  uint8_t* row;
  int32_t uAt;  // 0: U at the even byte, 1: V at the even byte
  // Two chroma bytes per two pixels make the byte offset equal to the even column x, so no scaling
  // is needed. The exclusive or picks the other byte of the pair: with uAt 1 and x 4, U goes to
  // byte 5 and V to byte 4.
  void operator()(int32_t x, ChromaPair c) const {
    row[x + uAt] = c.u;
    row[x + (uAt ^ 1)] = c.v;
  }
};

template <class Reader>
void lumaRow(uint8_t* luma, const uint8_t* in, int32_t left, int32_t right, Reader read) {
  // Used for the odd rows of 4:2:0 layouts, which leave the chroma planes alone.
  for (int32_t x = left; x < right; ++x) luma[x] = lumaOf(read(in, x));
}

// Pixels left .. right - 1 (left even) in pairs; a lone last pixel gets its
// own chroma.
template <class Reader, class Chroma>
void pairRow(uint8_t* luma, const uint8_t* in, int32_t left, int32_t right, Reader read,
             Chroma store) {
  int32_t x = left;
  // The bound is right rounded down to even, so x + 1 stays below right only while left is even.
  // With right 5 the pairs start at 0 and 2; an odd left of 3 with right 6 would reach pair 5 and
  // read pixel 6, outside the range.
  for (; x < (right & ~1); x += 2) {
    const RgbSample p0 = read(in, x);
    const RgbSample p1 = read(in, x + 1);
    luma[x] = lumaOf(p0);
    luma[x + 1] = lumaOf(p1);
    store(x, pairChroma(p0, p1));
  }
  // True only for an odd right, where one pixel is left over. It still takes a whole chroma
  // position, which is why the chroma sizes above round up.
  if (x < right) {
    const RgbSample p = read(in, x);
    luma[x] = lumaOf(p);
    store(x, pixelChroma(p));
  }
}

template <class Reader>
void fullRow(uint8_t* luma, uint8_t* u, uint8_t* v, const uint8_t* in, int32_t left, int32_t right,
             Reader read) {
  // Each pixel has its own chroma here, so left and right may have either parity.
  for (int32_t x = left; x < right; ++x) {
    const RgbSample p = read(in, x);
    const ChromaPair c = pixelChroma(p);
    luma[x] = lumaOf(p);
    u[x] = c.u;
    v[x] = c.v;
  }
}

// Converts the rows of r; pixel (x, y) of the source lands at (x, y).
template <class Reader>
void planesRows(const YuvPlanes& t, const PlanesLayout& l, const PixelPlane& in, PixelRect r,
                Reader read) {
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const uint8_t* src = in.row(y);
    uint8_t* luma = t.luma.row(y);
    // Parity comes from the absolute row number, not from the distance to r.top. A rectangle
    // covering rows 3 to 5 writes luma only for row 3 and leaves chroma row 1 as it was; row 4
    // writes chroma row 2, and row 5 is luma only again.
    if (l.halfRows && (y & 1) != 0) {
      lumaRow(luma, src, r.left, r.right, read);
      continue;
    }
    const int32_t cy = l.halfRows ? y >> 1 : y;
    switch (l.store) {
      case ChromaStore::kPlanar:
        // Both chroma rows are taken at the same index cy, so U and V of a pair stay at matching
        // places in their planes.
        pairRow(luma, src, r.left, r.right, read, PlanarChroma{t.chroma.row(cy), t.v.row(cy)});
        break;
      case ChromaStore::kSemiplanarUv:
        pairRow(luma, src, r.left, r.right, read, SemiplanarChroma{t.chroma.row(cy), 0});
        break;
      case ChromaStore::kSemiplanarVu:
        pairRow(luma, src, r.left, r.right, read, SemiplanarChroma{t.chroma.row(cy), 1});
        break;
      case ChromaStore::kFull:
        fullRow(luma, t.chroma.row(y), t.v.row(y), src, r.left, r.right, read);
        break;
    }
  }
}

template <class ImageT, class Reader>
QelResult toPlanes(const ImageT& dst, const ImageT& src, const PlanesLayout& l, PixelRect r,
                   Reader read) {
  // An empty rectangle succeeds before the planes are looked at, so missing planes are no error
  // when there is nothing to convert.
  if (r.empty()) return QEL_OK;
  YuvPlanes t;
  PixelPlane in;
  // Both images are checked before the first row is converted, which keeps a failed call from
  // leaving a half-written destination. Which planesOf runs depends on ImageT; the reader's
  // kLayout states how the source rows have to be read.
  if (!planesOf(dst, l, &t) || !planeOf(src, Reader::kLayout, &in)) return QEL_ERROR_PARAM;
  planesRows(t, l, in, r, read);
  return QEL_OK;
}

// Whole-image extents: 4:2:2 planar and semiplanar layouts cover the
// destination's width and the source's height, the others the source.
constexpr RowExtent extentOf(const PlanesLayout& l) {
  return l.halfRows || l.store == ChromaStore::kFull ? RowExtent::kSource
                                                     : RowExtent::kDestinationWidthSourceHeight;
}

template <class ImageT, class Reader>
QelResult toPlanesWhole(const ImageT& dst, const ImageT& src, const PlanesLayout& l,
                        RowExtent extent, Reader read) {
  PixelRect r;
  // The extent is used as it comes, without rounding to pairs. In a 4:2:0 layout a 5-pixel source
  // row in an 8-pixel destination therefore keeps pixel 4, with chroma of its own, while
  // roundToPairs would cut the row to 4 pixels.
  const QelResult rc = coveredRect(dst, src, extent, nullptr, &r);
  if (rc != QEL_OK) return rc;
  return toPlanes(dst, src, l, r, read);
}

// Rounds a 4:2:x rectangle to whole pixel pairs: left down to even, right
// down to even unless it is the destination's right edge.
PixelRect roundToPairs(PixelRect r, int32_t dstWidth) {
  // Clearing the low bit moves left outwards, which can add a column, and right inwards, which can
  // drop one. With a destination 8 wide, 3..7 becomes 2..6; with one 7 wide it becomes 2..7, and
  // the last pixel is handled alone. A rectangle 2..3 away from the right edge becomes 2..2, which
  // is empty.
  r.left &= ~1;
  if (r.right != dstWidth) r.right &= ~1;
  return r;
}

template <class ImageT>
bool insideBoth(const PixelRect& r, const ImageT& dst, const ImageT& src) {
  // One set of coordinates addresses both images, so the rectangle has to fit in each of them.
  return rectInside(r, dst.width, dst.height) && rectInside(r, src.width, src.height);
}

// The "RGB888" planar and semiplanar worker: rounds the caller's rectangle
// in place and converts it.
QelResult rgb888ToPlanesSub(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, RectInt32* rect,
                            const PlanesLayout& l) {
  // The caller's rectangle is replaced only on the way to QEL_OK; the error returns leave it
  // unchanged. Rounding works on a copy for that reason.
  if (dst == nullptr || src == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  const PixelRect r = roundToPairs(toPixelRect(*rect), dst->width);
  // A rectangle that rounds to nothing skips the bounds and plane checks, yet its rounded form is
  // still stored and the call succeeds.
  if (!r.empty()) {
    if (!insideBoth(r, *dst, *src)) return QEL_ERROR_PARAM;
    const QelResult rc = toPlanes(*dst, *src, l, r, kAddressOrderRgb);
    if (rc != QEL_OK) return rc;
  }
  *rect = RectInt32{r.left, r.top, r.right, r.bottom};
  return QEL_OK;
}

QelResult rgb888ToPlanesWhole(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                              const PlanesLayout& l) {
  // src has to be checked here because its size is read to build the rectangle; the worker checks
  // dst.
  if (src == nullptr) return QEL_ERROR_PARAM;
  // The worker rounds this local copy, so the caller does not learn of a dropped column: a source
  // 5 wide in a destination 8 wide is converted for columns 0 to 3 only.
  RectInt32 whole{0, 0, src->width, src->height};
  return rgb888ToPlanesSub(dst, src, &whole, l);
}

// ---- Interleaved destinations ---------------------------------------------

// What the last pixel of an odd extent becomes in its 4:2:2 group.
enum class LonePixel : uint8_t {
  kOwnChroma,    // both luma bytes and the chroma from the pixel alone
  kRepeatGroup,  // a copy of the row's previous group (its own chroma when none)
};

template <class Reader>
void yuv422Row(uint8_t* out, const uint8_t* in, int32_t left, int32_t right, Yuv422Positions at,
               Reader read, LonePixel lone) {
  int32_t x = left;
  // As in pairRow, left has to be even; roundToPairs sees to that in toYuv422Interleaved.
  for (; x < (right & ~1); x += 2) {
    const RgbSample p0 = read(in, x);
    const RgbSample p1 = read(in, x + 1);
    const ChromaPair c = pairChroma(p0, p1);
    // Two pixels share four bytes, so the group of even column x starts at byte 2 * x: column 6 at
    // byte 12. The widening comes before the multiplication so that the offset is not computed in
    // 32 bits.
    uint8_t* group = out + 2 * static_cast<ptrdiff_t>(x);
    group[at.y0] = lumaOf(p0);
    group[at.y1] = lumaOf(p1);
    group[at.u] = c.u;
    group[at.v] = c.v;
  }
  if (x >= right) return;
  uint8_t* group = out + 2 * static_cast<ptrdiff_t>(x);
  // The copy reads the four bytes before this group, so it needs a group already written in this
  // call; x > left ensures that. With left 0 and right 5, bytes 4..7 (pixels 2 and 3) are copied
  // to 8..11 and source pixel 4 is not read. With right 1 there is no such group, and the pixel is
  // converted by itself.
  if (lone == LonePixel::kRepeatGroup && x > left) {
    std::memcpy(group, group - 4, 4);
    return;
  }
  const RgbSample p = read(in, x);
  const ChromaPair c = pixelChroma(p);
  // A lone pixel still writes a complete group, so a row of 5 pixels takes 12 bytes, not 10.
  group[at.y0] = group[at.y1] = lumaOf(p);
  group[at.u] = c.u;
  group[at.v] = c.v;
}

// The rectangle (or the whole source) rounded to whole groups; it is written
// at its own place in the destination.
template <class ImageT, class Reader>
QelResult toYuv422Interleaved(ImageT* dst, const ImageT* src, const RectInt32* rect, Reader read,
                              LonePixel lone) {
  Yuv422Positions at;
  // The format is tested first, so an unsupported destination is reported even when the rectangle
  // is empty or out of bounds. Both image pointers are dereferenced unchecked here; the callers
  // refuse null.
  if (!yuv422Positions(dst->format, &at)) return QEL_ERROR_UNSUPPORTED;
  const PixelRect whole{0, 0, src->width, src->height};
  // The default rectangle is rounded as well, so an odd source width loses its last column unless
  // it equals the destination's width. The rounded result stays local, unlike in
  // rgb888ToPlanesSub.
  const PixelRect r = roundToPairs(rect != nullptr ? toPixelRect(*rect) : whole, dst->width);
  // This precedes the bounds check, so an empty rectangle succeeds wherever it lies.
  if (r.empty()) return QEL_OK;
  if (!insideBoth(r, *dst, *src)) return QEL_ERROR_PARAM;
  PixelPlane out;
  PixelPlane in;
  if (!planeOf(*dst, PixelLayout::kYuv422Pairs, &out) || !planeOf(*src, Reader::kLayout, &in)) {
    return QEL_ERROR_PARAM;
  }
  for (int32_t y = r.top; y < r.bottom; ++y) {
    yuv422Row(out.row(y), in.row(y), r.left, r.right, at, read, lone);
  }
  return QEL_OK;
}

template <class ImageT, class Reader>
QelResult toYuv444Interleaved(ImageT* dst, const ImageT* src, Reader read) {
  Yuv444Positions at;
  if (!yuv444Positions(dst->format, &at)) return QEL_ERROR_UNSUPPORTED;
  PixelRect r;
  const QelResult rc = coveredRect(*dst, *src, RowExtent::kSource, nullptr, &r);
  // An empty extent returns rc, which is QEL_OK at that point, before either image's plane is
  // examined.
  if (rc != QEL_OK || r.empty()) return rc;
  PixelPlane out;
  PixelPlane in;
  if (!planeOf(*dst, PixelLayout::kThreeBytes, &out) || !planeOf(*src, Reader::kLayout, &in)) {
    return QEL_ERROR_PARAM;
  }
  // No rectangle is passed to coveredRect, so both loops start at 0 and use only the bottom and
  // right edges. Each pixel fills its own three bytes, so no parity rule applies.
  for (int32_t y = 0; y < r.bottom; ++y) {
    const uint8_t* s = in.row(y);
    uint8_t* o = out.row(y);
    for (int32_t x = 0; x < r.right; ++x, o += 3) {
      const RgbSample p = read(s, x);
      const ChromaPair c = pixelChroma(p);
      o[at.y] = lumaOf(p);
      o[at.u] = c.u;
      o[at.v] = c.v;
    }
  }
  return QEL_OK;
}

// ---- Source readers --------------------------------------------------------

// The interleaved layouts read the source at its own channel positions
// (indexedRgb, image/RgbIndexReader.h).

// A four-byte source of another format is read as "BGRA8888".
FourByteRgbReader fourByteReader(int32_t format) {
  // The default positions go in first and the lookup's result is ignored, so the fallback depends
  // on uint8888Positions leaving the positions alone for a format it does not know.
  FourByteRgbReader read{kDefaultUint8888Positions};
  uint8888Positions(format, &read.at);
  return read;
}

// ---- Operations shared by the entry points ---------------------------------

template <class ImageT>
QelResult rgb888ToYuv422Interleaved(ImageT* dst, const ImageT* src, const RectInt32* rect) {
  // The null test has to come before the call below, whose arguments already dereference src to
  // build the reader.
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return toYuv422Interleaved(dst, src, rect, indexedRgb(*src), LonePixel::kOwnChroma);
}

template <class ImageT>
QelResult uint8888ToYuv422Interleaved(ImageT* dst, const ImageT* src, const RectInt32* rect) {
  // The reader is built once per call from the source's format and passed down by value, so the
  // row loops do not look at the format again.
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return toYuv422Interleaved(dst, src, rect, fourByteReader(src->format), LonePixel::kOwnChroma);
}

template <class ImageT>
QelResult rgb888ToYuv444Interleaved(ImageT* dst, const ImageT* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  // indexedRgb takes the channel positions from the source image, whereas the plane conversions
  // use the fixed kAddressOrderRgb.
  return toYuv444Interleaved(dst, src, indexedRgb(*src));
}

template <class ImageT>
QelResult uint8888ToYuv444Interleaved(ImageT* dst, const ImageT* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return toYuv444Interleaved(dst, src, fourByteReader(src->format));
}

// Whole-image planar and semiplanar conversions without rounding.
template <class ImageT>
QelResult rgb888ToPlanes(ImageT* dst, const ImageT* src, const PlanesLayout& l) {
  // Does not round, unlike rgb888ToPlanesSub. The engine uses it for the 4:4:4 planes only, the
  // codec for all its "RGB888" plane layouts, so the two can differ in the last column of a 4:2:0
  // conversion when an odd source is narrower than the destination.
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return toPlanesWhole(*dst, *src, l, extentOf(l), kAddressOrderRgb);
}

template <class ImageT>
QelResult uint8888ToPlanes(ImageT* dst, const ImageT* src, const PlanesLayout& l) {
  // Used for the four-byte plane conversions of both image structs; none of them takes a
  // rectangle.
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return toPlanesWhole(*dst, *src, l, extentOf(l), fourByteReader(src->format));
}

}  // namespace
}  // namespace qel

// ---- Engine copy: "RGB888" sources -----------------------------------------

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Interleaved(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src) {
  // The null rectangle selects the whole source in the worker.
  return qel_kst_tak_ImageRgb888_toYuv422Interleaved_sub(dst, src, nullptr);
}

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Interleaved_withRect(qel_kst_tak_Image* dst,
                                                                       const qel_kst_tak_Image* src,
                                                                       const RectInt32* rect) {
  // Null is refused here because the call below would take it as a request for the whole source.
  if (rect == nullptr) return QEL_ERROR_PARAM;
  return qel_kst_tak_ImageRgb888_toYuv422Interleaved_sub(dst, src, rect);
}

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv422Interleaved_sub(qel_kst_tak_Image* dst,
                                                                  const qel_kst_tak_Image* src,
                                                                  const RectInt32* rect) {
  return qel::rgb888ToYuv422Interleaved(dst, src, rect);
}

// Whole image, rectangle and worker of one planar or semiplanar layout.
#define QEL_RGB888_TO_PLANES(Name, layout)                                           \
  QEL_API QelResult qel_kst_tak_ImageRgb888_to##Name##_sub(                          \
      qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, RectInt32* rect) {       \
    return qel::rgb888ToPlanesSub(dst, src, rect, qel::layout);                      \
  }                                                                                  \
  QEL_API QelResult qel_kst_tak_ImageRgb888_to##Name##_withRect(                     \
      qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, RectInt32* rect) {       \
    return qel_kst_tak_ImageRgb888_to##Name##_sub(dst, src, rect);                   \
  }                                                                                  \
  QEL_API QelResult qel_kst_tak_ImageRgb888_to##Name(qel_kst_tak_Image* dst,         \
                                                     const qel_kst_tak_Image* src) { \
    return qel::rgb888ToPlanesWhole(dst, src, qel::layout);                          \
  }

// Each use defines three exported functions. The _sub and _withRect forms behave alike: both need
// a rectangle and store the rounded one in it. The layout name is given without its namespace,
// which the macro adds.
QEL_RGB888_TO_PLANES(Yuv422Planar, kYuv422Planar)
QEL_RGB888_TO_PLANES(Yuv422Semiplanar, kYuv422Semiplanar)
QEL_RGB888_TO_PLANES(Yvu422Semiplanar, kYvu422Semiplanar)
QEL_RGB888_TO_PLANES(Yuv420Planar, kYuv420Planar)
QEL_RGB888_TO_PLANES(Yuv420Semiplanar, kYuv420Semiplanar)
QEL_RGB888_TO_PLANES(Yvu420Semiplanar, kYvu420Semiplanar)
#undef QEL_RGB888_TO_PLANES

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv444Interleaved(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src) {
  return qel::rgb888ToYuv444Interleaved(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageRgb888_toYuv444Planar(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src) {
  // Full chroma needs no pixel pairs, so this takes the path without rounding and has no rectangle
  // form.
  return qel::rgb888ToPlanes(dst, src, qel::kYuv444Planar);
}

// ---- Engine copy: four-byte sources ----------------------------------------

QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv422Interleaved(qel_kst_tak_Image* dst,
                                                                const qel_kst_tak_Image* src,
                                                                const RectInt32* rect) {
  return qel::uint8888ToYuv422Interleaved(dst, src, rect);
}

QEL_API QelResult qel_kst_tak_ImageUint8888_toYuv444Interleaved(qel_kst_tak_Image* dst,
                                                                const qel_kst_tak_Image* src) {
  return qel::uint8888ToYuv444Interleaved(dst, src);
}

// ---- Engine copy: "RGB565" source ------------------------------------------

QEL_API QelResult qel_kst_tak_ImageRgb565_toYuv422Interleaved(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src,
                                                              const RectInt32* rect) {
  // The shared worker does not test its pointers, and no wrapper stands between it and this
  // function, so the test is made here.
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  // The reader takes nothing from the source's format field. This is the only caller that asks for
  // kRepeatGroup.
  return qel::toYuv422Interleaved(dst, src, rect, qel::Rgb565Reader{},
                                  qel::LonePixel::kRepeatGroup);
}

// ---- Codec copy --------------------------------------------------------------

QEL_API QelResult qel_ImageRgb888_toYuv422Interleaved(qel_Image* dst, const qel_Image* src,
                                                      const RectInt32* rect) {
  // From here on the image struct is qel_Image, so the plane conversions use the planesOf overload
  // based on alignedWidth. A null rect means the whole source, as in the engine's worker.
  return qel::rgb888ToYuv422Interleaved(dst, src, rect);
}

QEL_API QelResult qel_ImageRgb888_toYuv444Interleaved(qel_Image* dst, const qel_Image* src) {
  return qel::rgb888ToYuv444Interleaved(dst, src);
}

QEL_API QelResult qel_ImageUint8888_toYuv422Interleaved(qel_Image* dst, const qel_Image* src,
                                                        const RectInt32* rect) {
  return qel::uint8888ToYuv422Interleaved(dst, src, rect);
}

QEL_API QelResult qel_ImageUint8888_toYuv444Interleaved(qel_Image* dst, const qel_Image* src) {
  return qel::uint8888ToYuv444Interleaved(dst, src);
}

// Whole-image planar and semiplanar conversions.
#define QEL_TO_PLANES(function, ImageT, op, layout)            \
  QEL_API QelResult function(ImageT* dst, const ImageT* src) { \
    return qel::op(dst, src, qel::layout);                     \
  }

// Each use defines one whole-image function. The image struct argument decides the template
// instantiation, and op decides whether the source is read as three-byte or four-byte pixels.
QEL_TO_PLANES(qel_kst_tak_ImageUint8888_toYuv422Planar, qel_kst_tak_Image, uint8888ToPlanes,
              kYuv422Planar)
QEL_TO_PLANES(qel_kst_tak_ImageUint8888_toYuv422Semiplanar, qel_kst_tak_Image, uint8888ToPlanes,
              kYuv422Semiplanar)
QEL_TO_PLANES(qel_kst_tak_ImageUint8888_toYvu422Semiplanar, qel_kst_tak_Image, uint8888ToPlanes,
              kYvu422Semiplanar)
QEL_TO_PLANES(qel_kst_tak_ImageUint8888_toYuv420Planar, qel_kst_tak_Image, uint8888ToPlanes,
              kYuv420Planar)
QEL_TO_PLANES(qel_kst_tak_ImageUint8888_toYuv420Semiplanar, qel_kst_tak_Image, uint8888ToPlanes,
              kYuv420Semiplanar)
QEL_TO_PLANES(qel_kst_tak_ImageUint8888_toYvu420Semiplanar, qel_kst_tak_Image, uint8888ToPlanes,
              kYvu420Semiplanar)
QEL_TO_PLANES(qel_kst_tak_ImageUint8888_toYuv444Planar, qel_kst_tak_Image, uint8888ToPlanes,
              kYuv444Planar)

QEL_TO_PLANES(qel_ImageRgb888_toYuv422Planar, qel_Image, rgb888ToPlanes, kYuv422Planar)
QEL_TO_PLANES(qel_ImageRgb888_toYuv422Semiplanar, qel_Image, rgb888ToPlanes, kYuv422Semiplanar)
QEL_TO_PLANES(qel_ImageRgb888_toYvu422Semiplanar, qel_Image, rgb888ToPlanes, kYvu422Semiplanar)
QEL_TO_PLANES(qel_ImageRgb888_toYuv420Planar, qel_Image, rgb888ToPlanes, kYuv420Planar)
QEL_TO_PLANES(qel_ImageRgb888_toYuv420Semiplanar, qel_Image, rgb888ToPlanes, kYuv420Semiplanar)
QEL_TO_PLANES(qel_ImageRgb888_toYvu420Semiplanar, qel_Image, rgb888ToPlanes, kYvu420Semiplanar)
QEL_TO_PLANES(qel_ImageRgb888_toYuv444Planar, qel_Image, rgb888ToPlanes, kYuv444Planar)

QEL_TO_PLANES(qel_ImageUint8888_toYuv422Planar, qel_Image, uint8888ToPlanes, kYuv422Planar)
QEL_TO_PLANES(qel_ImageUint8888_toYuv422Semiplanar, qel_Image, uint8888ToPlanes, kYuv422Semiplanar)
QEL_TO_PLANES(qel_ImageUint8888_toYvu422Semiplanar, qel_Image, uint8888ToPlanes, kYvu422Semiplanar)
QEL_TO_PLANES(qel_ImageUint8888_toYuv420Planar, qel_Image, uint8888ToPlanes, kYuv420Planar)
QEL_TO_PLANES(qel_ImageUint8888_toYuv420Semiplanar, qel_Image, uint8888ToPlanes, kYuv420Semiplanar)
QEL_TO_PLANES(qel_ImageUint8888_toYvu420Semiplanar, qel_Image, uint8888ToPlanes, kYvu420Semiplanar)
QEL_TO_PLANES(qel_ImageUint8888_toYuv444Planar, qel_Image, uint8888ToPlanes, kYuv444Planar)
#undef QEL_TO_PLANES
