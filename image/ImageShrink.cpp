/*
 * Turns a rectangle of an image into a smaller one-byte luminance image. A converter settles two
 * things, the plane layout and a sampler that fetches L(x) from a source row, and hands both to
 * shrinkMember. That checks the arguments, re-initialises the destination, resolves both planes
 * and calls shrinkPlane, where the factor selects one of four loops. The loops are templates over
 * the sampler, so one set of reduction rules serves byte, RGB and YUV sources and both image
 * types. The rectangle must be checked before the destination is re-initialised, because a refusal
 * up to that point leaves the destination as it was.
 */
#include "image/ImageShrink.h"

#include <cstring>
#include <type_traits>

#include "image/ImageBayerShrink.h"
#include "image/ImagePlanes.h"
#include "image/RgbPixels.h"
#include "image/YuvPixels.h"

namespace qel {
namespace {

// Luminance samplers: L(x) of one source row.

// One byte per pixel (UINT8, Y planes).
struct ByteSampler {
  // copyRows recognises this type and copies whole rows instead of calling it.
  uint32_t operator()(const uint8_t* row, int32_t x) const { return row[x]; }
};

// One channel of a pixel kBytes wide.
template <int32_t kBytes>
struct ChannelSampler {
  // Byte position of the wanted channel inside its pixel, 0 to kBytes - 1. With kBytes 3 and
  // offset 1, pixel 4 is read from byte 3 x 4 + 1 = 13.
  int32_t offset;
  uint32_t operator()(const uint8_t* row, int32_t x) const { return row[kBytes * x + offset]; }
};

// The luma of a 4:2:2 pair: Y0 for even pixels, Y1 for odd ones.
struct PairLumaSampler {
  int32_t luma[2];
  uint32_t operator()(const uint8_t* row, int32_t x) const {
    // x >> 1 picks the four-byte pair and x & 1 the luma in it: with luma {0, 2}, pixel 5 lies in
    // pair 2 and is read from byte 8 + 2 = 10. x must be a column of the whole row, not of the
    // rectangle, or its parity would pick the wrong luma.
    return row[4 * (x >> 1) + luma[x & 1]];
  }
};

// RGB565 green widened to 8 bits by a plain shift (4 x G6), so the means of
// the factor rules come out exact: 2 x (a + b) at factor 2, a + b + c + d at
// factors 3 and 4.
struct Rgb565GreenSampler {
  uint32_t operator()(const uint8_t* row, int32_t x) const {
    // The largest sample is 4 x 63 = 252, so full green does not reach 255. Green values 10 and 13
    // average to (40 + 52) >> 1 = 46, with nothing lost in the shift.
    return rgb565Green(loadRgb565(row + 2 * x));
  }
};

// Factor 1. The destination's size bounds the loops, and left and top move the reading position to
// the rectangle's corner. Rows are located through row() on both sides, so the two pitches may
// differ.
template <class Sampler>
void copyRows(const PixelPlane& dst, const PixelPlane& src, int32_t left, int32_t top,
              Sampler luma) {
  for (int32_t y = 0; y < dst.height; ++y) {
    const uint8_t* in = src.row(top + y);
    uint8_t* out = dst.row(y);
    // Decided at compile time: plain byte rows are copied whole and luma goes unused, while the
    // other samplers have to produce their values pixel by pixel.
    if constexpr (std::is_same_v<Sampler, ByteSampler>) {
      std::memcpy(out, in + left, static_cast<size_t>(dst.width));
    } else {
      for (int32_t x = 0; x < dst.width; ++x) out[x] = static_cast<uint8_t>(luma(in, left + x));
    }
  }
}

// Factor 2: the main diagonal of each 2 x 2 block.
template <class Sampler>
void diagonalMeans(const PixelPlane& dst, const PixelPlane& src, int32_t left, int32_t top,
                   Sampler luma) {
  for (int32_t y = 0; y < dst.height; ++y) {
    const uint8_t* upper = src.row(top + 2 * y);
    // Row top + 2 * y + 1 stays inside the rectangle because the output height is the rectangle
    // height halved and rounded down.
    const uint8_t* lower = upper + src.pitch;
    uint8_t* out = dst.row(y);
    for (int32_t x = 0, sx = left; x < dst.width; ++x, sx += 2) {
      // Two samples add up to at most 510, so the half fits a byte. It is rounded down: 10 and 13
      // give 23 >> 1 = 11. In a rectangle of odd width the last column has no partner and is not
      // read.
      out[x] = static_cast<uint8_t>((luma(upper, sx) + luma(lower, sx + 1)) >> 1);
    }
  }
}

// Factors 3 and 4: the samples at block offsets 0 and 2 in both directions.
template <int32_t kStep, class Sampler>
void cornerMeans(const PixelPlane& dst, const PixelPlane& src, int32_t left, int32_t top,
                 Sampler luma) {
  for (int32_t y = 0; y < dst.height; ++y) {
    const uint8_t* upper = src.row(top + kStep * y);
    // Two rows down for both factors, which is the last row of a three-row block and the third row
    // of a four-row block.
    const uint8_t* lower = upper + 2 * src.pitch;
    uint8_t* out = dst.row(y);
    for (int32_t x = 0, sx = left; x < dst.width; ++x, sx += kStep) {
      // Four samples sum to at most 1020, so the shifted result fits a byte. At factor 4 with left
      // 8, output pixel 1 reads columns 12 and 14 of both rows.
      const uint32_t sum =
          luma(upper, sx) + luma(upper, sx + 2) + luma(lower, sx) + luma(lower, sx + 2);
      out[x] = static_cast<uint8_t>(sum >> 2);
    }
  }
}

// Factors 5 and above: the top-left sample of each block.
template <class Sampler>
void pointSamples(const PixelPlane& dst, const PixelPlane& src, int32_t left, int32_t top,
                  int32_t shrink, Sampler luma) {
  for (int32_t y = 0; y < dst.height; ++y) {
    const uint8_t* in = src.row(top + shrink * y);
    uint8_t* out = dst.row(y);
    // A rectangle 23 columns wide at factor 5 gives 4 pixels, read at left, left + 5, left + 10
    // and left + 15; the 3 columns after the last whole block are dropped.
    for (int32_t x = 0, sx = left; x < dst.width; ++x, sx += shrink) {
      out[x] = static_cast<uint8_t>(luma(in, sx));
    }
  }
}

// Maps the factor to its loop. Factors 3 and 4 become template constants, larger ones stay a
// run-time step. The default branch would also take 0 or a negative factor, so the caller must
// have refused those, as shrinkMember does.
template <class Sampler>
void shrinkPlane(const PixelPlane& dst, const PixelPlane& src, int32_t left, int32_t top,
                 int32_t shrink, Sampler luma) {
  switch (shrink) {
    case 1:
      copyRows(dst, src, left, top, luma);
      break;
    case 2:
      diagonalMeans(dst, src, left, top, luma);
      break;
    case 3:
      cornerMeans<3>(dst, src, left, top, luma);
      break;
    case 4:
      cornerMeans<4>(dst, src, left, top, luma);
      break;
    default:
      pointSamples(dst, src, left, top, shrink, luma);
      break;
  }
}

// One overload per image type lets the shrinkMember template re-initialise either type through the
// same name.
QelResult initLuminanceImage(qel_kst_tak_Image* dst, int32_t width, int32_t height) {
  return qel_kst_tak_Image_init(dst, width, height, nullptr, QEL_FORMAT_UINT8);
}
QelResult initLuminanceImage(qel_Image* dst, int32_t width, int32_t height) {
  return qel_Image_init(dst, width, height, nullptr, QEL_FORMAT_UINT8);
}

// How a member reads its source.
template <class Sampler>
struct MemberLayout {
  // Tells planeOf how to read the source. It must agree with the pixel size the sampler assumes,
  // since the loops do no bounds checks of their own.
  PixelLayout layout;
  Sampler sampler;
  bool knownFormat;  // false: an interleaved member given an id outside its range
  bool evenLeft;     // the interleaved 4:2:2 formats start at an even column
};

// The steps every member shares.  The source and rectangle are checked
// before the destination is touched; the destination is then re-initialised
// and, when it got a buffer, filled.
template <class ImageT, class Sampler>
QelResult shrinkMember(ImageT* dst, const ImageT* src, const RectInt32* rect, int32_t shrink,
                       const MemberLayout<Sampler>& how) {
  // dst == src is refused because the destination is re-initialised before any source row is read.
  // A factor below 1 has to be stopped before it divides the rectangle's size.
  if (dst == nullptr || src == nullptr || rect == nullptr || dst == src || shrink < 1) {
    return QEL_ERROR_PARAM;
  }
  const PixelRect r = toPixelRect(*rect);
  if (!rectInside(r, src->width, src->height)) return QEL_ERROR_PARAM;
  // An odd start moves one column left, for example 7 to 6, so that output pixel 0 starts on the
  // Y0 of its pair. The width still comes from the unrounded rectangle, so the shift cannot carry
  // a read past the right edge.
  const int32_t left = how.evenLeft ? (r.left & ~1) : r.left;
  // The division drops an incomplete last block: 10 columns at factor 4 give 2 pixels, and 3
  // columns give 0.
  const int32_t width = r.width() / shrink;
  const int32_t height = r.height() / shrink;

  PixelPlane in{};
  // Skipped for an unknown format and for an output without pixels, so both go on to the
  // re-initialisation and get their error after it. The source plane then stays zeroed.
  if (how.knownFormat && hasPixels(width, height) && !planeOf(*src, how.layout, &in)) {
    return QEL_ERROR_PARAM;
  }
  const QelResult rc = initLuminanceImage(dst, width, height);
  // Tested before rc, so a destination left without a buffer reports QEL_ERROR_MALLOC whatever the
  // initialiser returned.
  if (dst->plane0 == nullptr) return QEL_ERROR_MALLOC;
  // A refused re-initialisation keeps the old buffer, which must not be
  // written as if it had the new size.
  if (rc != QEL_OK || dst->width != width || dst->height != height) return rc | QEL_ERROR_PARAM;
  // At this point the destination already has its new size and format, but no samples are written,
  // because the byte positions in the sampler are only placeholders.
  if (!how.knownFormat) return QEL_ERROR_PARAM;
  PixelPlane out;
  if (!planeOf(*dst, PixelLayout::kByte, &out)) return QEL_ERROR_MALLOC;
  shrinkPlane(out, in, left, r.top, shrink, how.sampler);
  return QEL_OK;
}

// The source's format is not tested here: the rows are read as two-byte pixels whatever id the
// image carries.
template <class ImageT>
QelResult shrinkRgb565(ImageT* dst, const ImageT* src, const RectInt32* rect, int32_t shrink) {
  return shrinkMember(dst, src, rect, shrink,
                      MemberLayout<Rgb565GreenSampler>{PixelLayout::kRgb565, {}, true, false});
}

// Green of a three-byte pixel: byte 1 for RGB888 and BGR888, byte 0 for an
// image of any other format (whose positions stay 0).
template <class ImageT>
QelResult shrinkRgb888(ImageT* dst, const ImageT* src, const RectInt32* rect, int32_t shrink) {
  int32_t green = 0;
  // The format is read before shrinkMember reaches its own null check, so src is tested here too;
  // the error itself is left to shrinkMember.
  if (src != nullptr && (src->format == QEL_FORMAT_RGB888 || src->format == QEL_FORMAT_BGR888)) {
    green = 1;
  }
  return shrinkMember(
      dst, src, rect, shrink,
      MemberLayout<ChannelSampler<3>>{PixelLayout::kThreeBytes, {green}, true, false});
}

// The lookup's result is ignored. The default positions are loaded first and serve an id outside
// the four-byte orders, so this member does not refuse an image for its format.
template <class ImageT>
QelResult shrinkUint8888(ImageT* dst, const ImageT* src, const RectInt32* rect, int32_t shrink) {
  Uint8888Positions at = kDefaultUint8888Positions;
  if (src != nullptr) uint8888Positions(src->format, &at);
  return shrinkMember(
      dst, src, rect, shrink,
      MemberLayout<ChannelSampler<4>>{PixelLayout::kFourBytes, {at.g}, true, false});
}

// A null source and an unknown id both give known = false. shrinkMember reports the null at once,
// but the unknown id only after re-initialising the destination, and in neither case are the zero
// positions used for sampling.
template <class ImageT>
QelResult shrinkYuv422Interleaved(ImageT* dst, const ImageT* src, const RectInt32* rect,
                                  int32_t shrink) {
  Yuv422Positions at{0, 0, 0, 0};
  const bool known = src != nullptr && yuv422Positions(src->format, &at);
  return shrinkMember(
      dst, src, rect, shrink,
      MemberLayout<PairLumaSampler>{PixelLayout::kYuv422Pairs, {{at.y0, at.y1}}, known, true});
}

// Each pixel has its own Y, so the left column is used as given. An unknown id is handled as in
// shrinkYuv422Interleaved.
template <class ImageT>
QelResult shrinkYuv444Interleaved(ImageT* dst, const ImageT* src, const RectInt32* rect,
                                  int32_t shrink) {
  Yuv444Positions at{0, 0, 0};
  const bool known = src != nullptr && yuv444Positions(src->format, &at);
  return shrinkMember(
      dst, src, rect, shrink,
      MemberLayout<ChannelSampler<3>>{PixelLayout::kThreeBytes, {at.y}, known, false});
}

// UINT8 and the Y plane of the planar and semiplanar formats.
template <class ImageT>
QelResult shrinkBytes(ImageT* dst, const ImageT* src, const RectInt32* rect, int32_t shrink) {
  // Chroma is not read, so the one-byte layout is enough for formats that differ only in how they
  // store it.
  return shrinkMember(dst, src, rect, shrink,
                      MemberLayout<ByteSampler>{PixelLayout::kByte, {}, true, false});
}

}  // namespace
}  // namespace qel

// ---- Engine copy ----------------------------------------------------------

QEL_API QelResult qel_kst_tak_Image_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src,
                                                   const RectInt32* rect, int32_t shrink) {
  // src is needed for its format, and testing the factor here reports a bad one ahead of an
  // unsupported format. dst and rect are left to the chosen member.
  if (src == nullptr || shrink < 1) return QEL_ERROR_PARAM;
  const int32_t f = src->format;
  if (f == QEL_FORMAT_RGB565) return qel::shrinkRgb565(dst, src, rect, shrink);
  if (f == QEL_FORMAT_RGB888) return qel::shrinkRgb888(dst, src, rect, shrink);
  if (qel::isUint8888Format(f)) return qel::shrinkUint8888(dst, src, rect, shrink);
  if (qel::isYuv422InterleavedFormat(f))
    return qel::shrinkYuv422Interleaved(dst, src, rect, shrink);
  // The range test depends on the numeric order of the format ids. A new id placed between these
  // two ends would be read as one luma byte per pixel unless an earlier test catches it.
  if ((f >= QEL_FORMAT_YUV422_PLANAR && f <= QEL_FORMAT_YVU420_SEMIPLANAR) ||
      f == QEL_FORMAT_YUV444_PLANAR || f == QEL_FORMAT_UINT8) {
    return qel::shrinkBytes(dst, src, rect, shrink);
  }
  if (qel::isYuv444InterleavedFormat(f))
    return qel::shrinkYuv444Interleaved(dst, src, rect, shrink);
  // The Bayer formats do not pass through shrinkMember here; the arguments go on unchanged and the
  // member's result is returned as it is.
  if (qel_kst_tak_Image_isBayer8(f))
    return qel_kst_tak_ImageBayer8_toYUint8Shrink(dst, src, rect, shrink);
  if (qel_kst_tak_Image_isBayer10Unpacked(f))
    return qel_kst_tak_ImageBayer10Unpacked_toYUint8Shrink(dst, src, rect, shrink);
  if (qel_kst_tak_Image_isBayer10M8L2Packed(f))
    return qel_kst_tak_ImageBayer10M8L2Packed_toYUint8Shrink(dst, src, rect, shrink);
  if (qel_kst_tak_Image_isBayer12Unpacked(f))
    return qel_kst_tak_ImageBayer12Unpacked_toYUint8Shrink(dst, src, rect, shrink);
  if (qel_kst_tak_Image_isBayer16(f))
    return qel_kst_tak_ImageBayer16_toYUint8Shrink(dst, src, rect, shrink);
  // "BGR888" and every id without a member.
  return QEL_ERROR_UNSUPPORTED;
}

QEL_API QelResult qel_kst_tak_ImageRgb565_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src,
                                                         const RectInt32* rect, int32_t shrink) {
  return qel::shrinkRgb565(dst, src, rect, shrink);
}

// The dispatcher does not send BGR888 here, so such an image is converted by calling this member
// directly.
QEL_API QelResult qel_kst_tak_ImageRgb888_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src,
                                                         const RectInt32* rect, int32_t shrink) {
  return qel::shrinkRgb888(dst, src, rect, shrink);
}

QEL_API QelResult qel_kst_tak_ImageUint8888_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                           const qel_kst_tak_Image* src,
                                                           const RectInt32* rect, int32_t shrink) {
  return qel::shrinkUint8888(dst, src, rect, shrink);
}

QEL_API QelResult qel_kst_tak_ImageYuv422Interleaved_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                    const qel_kst_tak_Image* src,
                                                                    const RectInt32* rect,
                                                                    int32_t shrink) {
  return qel::shrinkYuv422Interleaved(dst, src, rect, shrink);
}

// Does not check that the source is planar or semiplanar; it runs the same code as the UINT8
// member.
QEL_API QelResult qel_kst_tak_ImageYuvPlanarSemiplanar_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                      const qel_kst_tak_Image* src,
                                                                      const RectInt32* rect,
                                                                      int32_t shrink) {
  return qel::shrinkBytes(dst, src, rect, shrink);
}

QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                    const qel_kst_tak_Image* src,
                                                                    const RectInt32* rect,
                                                                    int32_t shrink) {
  return qel::shrinkYuv444Interleaved(dst, src, rect, shrink);
}

QEL_API QelResult qel_kst_tak_ImageUint8_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                        const qel_kst_tak_Image* src,
                                                        const RectInt32* rect, int32_t shrink) {
  return qel::shrinkBytes(dst, src, rect, shrink);
}

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_ImageUint8888_toYUint8Shrink(qel_Image* dst, const qel_Image* src,
                                                   const RectInt32* rect, int32_t shrink) {
  // The same template instantiated for qel_Image, which makes shrinkMember pick the overload that
  // calls qel_Image_init.
  return qel::shrinkUint8888(dst, src, rect, shrink);
}

QEL_API QelResult qel_ImageRgb888_toYUint8Shrink(qel_Image* dst, const qel_Image* src,
                                                 const RectInt32* rect, int32_t shrink) {
  return qel::shrinkRgb888(dst, src, rect, shrink);
}

QEL_API QelResult qel_ImageYuv444Interleaved_toYUint8Shrink(qel_Image* dst, const qel_Image* src,
                                                            const RectInt32* rect, int32_t shrink) {
  return qel::shrinkYuv444Interleaved(dst, src, rect, shrink);
}

QEL_API QelResult qel_ImageYuv422Interleaved_toYUint8Shrink(qel_Image* dst, const qel_Image* src,
                                                            const RectInt32* rect, int32_t shrink) {
  return qel::shrinkYuv422Interleaved(dst, src, rect, shrink);
}
