#include "image/ImageBayer.h"

#include <climits>

#include "image/BayerPixels.h"
#include "image/ImageCore.h"
#include "image/ImagePlanes.h"
#include "image/ImageRgb.h"
#include "image/RgbIndexReader.h"
#include "image/RgbToYuvPixels.h"

namespace qel {
namespace {

QelResult initOwned(qel_kst_tak_Image* image, int32_t w, int32_t h, int32_t format) {
  return qel_kst_tak_Image_init(image, w, h, nullptr, format);
}
QelResult initOwned(qel_Image* image, int32_t w, int32_t h, int32_t format) {
  return qel_Image_init(image, w, h, nullptr, format);
}

// ---- Mosaics -----------------------------------------------------------------

// Stores of one raw sample.
struct ByteStore {
  static constexpr PixelLayout kLayout = PixelLayout::kByte;
  void operator()(uint8_t* row, int32_t x, int32_t v) const { row[x] = static_cast<uint8_t>(v); }
};
// A little-endian 16-bit word per pixel (the two-byte layout of RGB565).
struct WordStore {
  static constexpr PixelLayout kLayout = PixelLayout::kRgb565;
  int32_t shift;
  void operator()(uint8_t* row, int32_t x, int32_t v) const {
    const uint32_t word = static_cast<uint32_t>(v) << shift;
    uint8_t* p = row + 2 * static_cast<ptrdiff_t>(x);
    p[0] = static_cast<uint8_t>(word);
    p[1] = static_cast<uint8_t>(word >> 8);
  }
};

constexpr int32_t channelOf(const RgbSample& p, CfaColour c) {
  return c == CfaColour::kRed ? p.r : c == CfaColour::kGreen ? p.g : p.b;
}

// The destination's format (one of firstId .. firstId + 3) picks the
// pattern; the destination is re-initialised to the source's even size.
template <class ImageT, class Store>
QelResult mosaic(ImageT* dst, const ImageT* src, int32_t firstId, ThreeByteRgbReader read,
                 Store store) {
  if (dst == src || !inRange(dst->format, firstId, firstId + 3)) return QEL_ERROR_PARAM;
  PixelPlane in;
  if (!planeOf(*src, PixelLayout::kThreeBytes, &in)) return QEL_ERROR_PARAM;
  const int32_t w = src->width & ~1;
  const int32_t h = src->height & ~1;
  if (hasPixels(w, h) && dst->heap == nullptr) return QEL_ERROR_PARAM;
  const int32_t format = dst->format;
  // The caller chose the pattern by writing the format into the record, so
  // the record no longer tells the size its owned buffer was allocated
  // with; a buffer kept as "the same size" could be too small.  It is
  // returned first and a new one drawn.
  if (dst->isExternal == 0 && dst->plane0 != nullptr) {
    const QelResult released = initOwned(dst, 0, 0, QEL_FORMAT_NONE);
    if (released != QEL_OK) return released;
  }
  const QelResult rc = initOwned(dst, w, h, format);
  if (rc != QEL_OK || !hasPixels(w, h)) return rc;
  PixelPlane out;
  if (!planeOf(*dst, Store::kLayout, &out)) return QEL_ERROR_MALLOC;
  const BayerPattern pattern = bayerPatternOf(format);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = in.row(y);
    uint8_t* o = out.row(y);
    for (int32_t x = 0; x < w; ++x) store(o, x, channelOf(read(s, x), pattern.at(x, y)));
  }
  return QEL_OK;
}

template <class ImageT>
QelResult rgb888ToBayer8(ImageT* dst, const ImageT* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return mosaic(dst, src, QEL_FORMAT_BAYER8_RGGB, indexedRgb(*src), ByteStore{});
}

template <class ImageT>
QelResult addressOrderToBayer8(ImageT* dst, const ImageT* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return mosaic(dst, src, QEL_FORMAT_BAYER8_RGGB, kAddressOrderRgb, ByteStore{});
}

// ---- Demosaics -----------------------------------------------------------------

// Mirrors -1 onto 1 and n onto n - 2 (n >= 2); mirrored sites keep their
// colour because they keep their parity.
constexpr int32_t mirror(int32_t i, int32_t n) {
  return i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i;
}

struct Interpolated {
  int32_t r;
  int32_t g;
  int32_t b;
};

// Bilinear interpolation of every pixel of the source plane; emit(x, y, c)
// receives the colours.  smoothGreen also averages G at G sites with their
// diagonal neighbours.
template <class Sampler, class Emit>
void demosaicRows(const PixelPlane& in, BayerPattern pattern, bool smoothGreen, Sampler S,
                  Emit emit) {
  const int32_t w = in.width;
  const int32_t h = in.height;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* up = in.row(mirror(y - 1, h));
    const uint8_t* mid = in.row(y);
    const uint8_t* down = in.row(mirror(y + 1, h));
    for (int32_t x = 0; x < w; ++x) {
      const int32_t left = mirror(x - 1, w);
      const int32_t right = mirror(x + 1, w);
      const int32_t c = S(mid, x);
      const int32_t diagonals = S(up, left) + S(up, right) + S(down, left) + S(down, right);
      const CfaColour own = pattern.at(x, y);
      if (own == CfaColour::kGreen) {
        const int32_t across = (S(mid, left) + S(mid, right) + 1) >> 1;
        const int32_t along = (S(up, x) + S(down, x) + 1) >> 1;
        const int32_t g = smoothGreen ? (4 * c + diagonals + 4) >> 3 : c;
        const bool redAcross = pattern.at(x + 1, y) == CfaColour::kRed;
        emit(x, y, redAcross ? Interpolated{across, g, along} : Interpolated{along, g, across});
      } else {
        const int32_t g = (S(mid, left) + S(mid, right) + S(up, x) + S(down, x) + 2) >> 2;
        const int32_t opposite = (diagonals + 2) >> 2;
        emit(x, y,
             own == CfaColour::kRed ? Interpolated{c, g, opposite} : Interpolated{opposite, g, c});
      }
    }
  }
}

bool demosaicSize(const qel_kst_tak_Image& src) {
  return src.width >= 2 && src.height >= 2;
}

template <class Sampler>
bool rawPlane(const qel_kst_tak_Image& src, PixelPlane* in) {
  *in = PixelPlane{src.plane0, src.pitch0, src.width, src.height};
  return src.plane0 != nullptr && src.pitch0 >= Sampler::rowBytes(src.width);
}

QelResult bayer8ToRgb888(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src) {
  if (dst == nullptr || src == nullptr || dst == src) return QEL_ERROR_PARAM;
  PixelPlane in;
  if (!isBayer8(src->format) || !demosaicSize(*src) || !rawPlane<BayerByteSample>(*src, &in)) {
    return QEL_ERROR_PARAM;
  }
  if (dst->width != src->width || dst->height != src->height) {
    if (dst->heap == nullptr) return QEL_ERROR_PARAM;
    const QelResult rc =
        qel_kst_tak_Image_init(dst, src->width, src->height, nullptr, QEL_FORMAT_RGB888);
    if (rc != QEL_OK) return rc;
  } else if (dst->format != QEL_FORMAT_RGB888) {
    // A destination of the source's size is written in place: it must be
    // laid out for the three bytes per pixel it receives.
    return QEL_ERROR_PARAM;
  }
  PixelPlane out;
  if (!planeOf(*dst, PixelLayout::kThreeBytes, &out)) return QEL_ERROR_PARAM;
  demosaicRows(in, bayerPatternOf(src->format), false, BayerByteSample{},
               [&out](int32_t x, int32_t y, Interpolated c) {
                 uint8_t* p = out.row(y) + 3 * static_cast<ptrdiff_t>(x);
                 p[0] = static_cast<uint8_t>(c.r);
                 p[1] = static_cast<uint8_t>(c.g);
                 p[2] = static_cast<uint8_t>(c.b);
               });
  return QEL_OK;
}

// Number of levels of an unpacked or 16-bit Bayer id, 0 for any other.
int32_t levelsOf(int32_t format) {
  if (inRange(format, QEL_FORMAT_BAYER10_UNPACKED_RGGB, QEL_FORMAT_BAYER10_UNPACKED_BGGR)) {
    return 1024;
  }
  if (inRange(format, QEL_FORMAT_BAYER12_UNPACKED_RGGB, QEL_FORMAT_BAYER12_UNPACKED_BGGR)) {
    return 4096;
  }
  if (inRange(format, QEL_FORMAT_BAYER16_RGGB, QEL_FORMAT_BAYER16_BGGR)) return 65536;
  return 0;
}

// A 16-bit sample counted as at most the last level, so that interpolated
// values always index inside their tables.
struct ClampedWordSample {
  uint32_t last;
  uint32_t operator()(const uint8_t* row, int32_t x) const {
    const uint32_t v = BayerWordSample{}(row, x);
    return v < last ? v : last;
  }
};

// Entry v: max(0, (gain v - (black >> 15) gain) >> 15) << 10 / levels.  The
// products are 64-bit; an entry beyond the 32-bit range saturates.
void fillTable(int32_t* table, int32_t levels, int32_t gain, int32_t black) {
  const int64_t level = int64_t{black >> 15} * gain;
  for (int32_t v = 0; v < levels; ++v) {
    int64_t t = (int64_t{gain} * v - level) >> 15;
    if (t < 0) t = 0;
    t = (t << 10) / levels;
    table[v] = static_cast<int32_t>(t < INT32_MAX ? t : INT32_MAX);
  }
}

// Saturating 64-bit sum: each term is at most 2^62 in magnitude, so a
// saturated partial sum keeps the sign and size class of the exact one, and
// the clamped output byte is the same.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return a < 0 ? INT64_MIN : INT64_MAX;
}

uint8_t mixChannel(const int32_t* row, int32_t r, int32_t g, int32_t b) {
  int64_t sum = int64_t{row[0]} * r;
  sum = addSaturating(sum, int64_t{row[1]} * g);
  sum = addSaturating(sum, int64_t{row[2]} * b);
  sum >>= 17;
  return static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
}

QelResult bayer16ToRgb888(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                          const qel_kst_tak_ImageBayer16ConvParam* param) {
  if (dst == nullptr || src == nullptr || dst == src) return QEL_ERROR_PARAM;
  const int32_t levels = levelsOf(src->format);
  PixelPlane in;
  if (levels == 0 || !demosaicSize(*src) || !rawPlane<BayerWordSample>(*src, &in) ||
      dst->heap == nullptr) {
    return QEL_ERROR_PARAM;
  }
  qel_kst_tak_ImageBayer16ConvParam p;
  if (param != nullptr) {
    p = *param;
  } else {
    qel_kst_tak_ImageBayer16ConvParam_init(&p);
  }
  QelResult rc = qel_kst_tak_Image_init(dst, src->width, src->height, nullptr, QEL_FORMAT_RGB888);
  if (rc != QEL_OK) return rc;
  PixelPlane out;
  if (!planeOf(*dst, PixelLayout::kThreeBytes, &out)) return QEL_ERROR_MALLOC;
  const uint32_t tableBytes = 3u * static_cast<uint32_t>(levels) * sizeof(int32_t);
  auto* tables = static_cast<int32_t*>(qel_kst_tak_Heap_malloc(dst->heap, tableBytes));
  if (tables == nullptr) return QEL_ERROR_MALLOC;
  int32_t* table[3] = {tables, tables + levels, tables + 2 * levels};
  for (int i = 0; i < 3; ++i) fillTable(table[i], levels, p.gain[i], p.black[i]);

  demosaicRows(in, bayerPatternOf(src->format), true,
               ClampedWordSample{static_cast<uint32_t>(levels - 1)},
               [&](int32_t x, int32_t y, Interpolated c) {
                 const int32_t r = table[0][c.r];
                 const int32_t g = table[1][c.g];
                 const int32_t b = table[2][c.b];
                 uint8_t* o = out.row(y) + 3 * static_cast<ptrdiff_t>(x);
                 for (int k = 0; k < 3; ++k) o[k] = mixChannel(p.matrix + 3 * k, r, g, b);
               });
  rc |= qel_kst_tak_Heap_free(dst->heap, tables);
  return rc;
}

}  // namespace
}  // namespace qel

// ---- Engine copy ---------------------------------------------------------------

QEL_API QelResult qel_kst_tak_ImageRgb888_toBayer8(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src) {
  return qel::rgb888ToBayer8(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageRgb888_toBayer16(qel_kst_tak_Image* dst,
                                                    const qel_kst_tak_Image* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return qel::mosaic(dst, src, QEL_FORMAT_BAYER16_RGGB, qel::indexedRgb(*src), qel::WordStore{0});
}

QEL_API QelResult qel_kst_tak_Image_conv_Rgb888ToBayer16(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src) {
  if (dst == nullptr || src == nullptr) return QEL_ERROR_PARAM;
  return qel::mosaic(dst, src, QEL_FORMAT_BAYER16_RGGB, qel::kAddressOrderRgb, qel::WordStore{8});
}

QEL_API QelResult qel_kst_tak_ImageYuv444Interleaved_toBayer8(qel_kst_tak_Image* dst,
                                                              const qel_kst_tak_Image* src) {
  return qel::addressOrderToBayer8(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageBayer8_toRgb888(qel_kst_tak_Image* dst,
                                                   const qel_kst_tak_Image* src) {
  return qel::bayer8ToRgb888(dst, src);
}

QEL_API QelResult qel_kst_tak_ImageBayer16_toRgb888(qel_kst_tak_Image* dst,
                                                    const qel_kst_tak_Image* src) {
  return qel::bayer16ToRgb888(dst, src, nullptr);
}

QEL_API QelResult
qel_kst_tak_ImageBayer16_toRgb888WithParam(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                                           const qel_kst_tak_ImageBayer16ConvParam* param) {
  return qel::bayer16ToRgb888(dst, src, param);
}

QEL_API QelResult qel_kst_tak_ImageBayer16ConvParam_init(qel_kst_tak_ImageBayer16ConvParam* param) {
  if (param == nullptr) return QEL_ERROR_PARAM;
  *param = qel_kst_tak_ImageBayer16ConvParam{};
  for (int i = 0; i < 3; ++i) {
    param->gain[i] = 32768;
    param->reserved[i] = 32768;
    param->matrix[4 * i] = 32768;
  }
  return QEL_OK;
}

// ---- Codec copy ----------------------------------------------------------------

QEL_API QelResult qel_ImageRgb888_toBayer8(qel_Image* dst, const qel_Image* src) {
  return qel::rgb888ToBayer8(dst, src);
}

QEL_API QelResult qel_ImageYuv444Interleaved_toBayer8(qel_Image* dst, const qel_Image* src) {
  return qel::addressOrderToBayer8(dst, src);
}
