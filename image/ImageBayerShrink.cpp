#include "image/ImageBayerShrink.h"

#include "image/BayerPixels.h"
#include "image/ImageCore.h"
#include "image/ImagePlanes.h"

namespace qel {
namespace {

// Where factor 1 finds the green of an output pixel.
enum class Factor1Rule : uint8_t {
  kPairs,         // both pixels of a pair take the pair's green site
  kPixelOrRight,  // the pixel itself when green, else its right neighbour
};

struct BayerKind {
  Factor1Rule factor1;
  bool fourSitesAtFive;  // factor 5 reads four green sites of rows 1 and 3
};

// Fixed sample offsets inside a block, for a block origin that is not green
// ([0]) and one that is ([1]).
struct Offsets {
  int32_t count;
  int8_t dx[4];
  int8_t dy[4];
};

// The two green sites of a 2 x 2 block.
constexpr Offsets kFactor2[2] = {{2, {1, 0}, {0, 1}}, {2, {0, 1}, {0, 1}}};
// Edge centres, or the corners when the origin is green.
constexpr Offsets kFactor3[2] = {{4, {1, 0, 2, 1}, {0, 1, 1, 2}}, {4, {0, 2, 0, 2}, {0, 0, 2, 2}}};
// Columns p and p + 2 of rows 0 and 2.
constexpr Offsets kFactor4[2] = {{4, {1, 3, 1, 3}, {0, 0, 2, 2}}, {4, {0, 2, 0, 2}, {0, 0, 2, 2}}};
// Rows 1 and 3 only; the pattern without a green origin starts on (X, Y + 1).
constexpr Offsets kFactor5[2] = {{4, {0, 2, 2, 4}, {1, 1, 3, 3}}, {4, {1, 3, 1, 3}, {1, 1, 3, 3}}};

template <class Sampler>
void fixedOffsets(const PixelPlane& out, const PixelPlane& in, int32_t left, int32_t top,
                  int32_t shrink, int32_t phase, int32_t shift, const Offsets sets[2],
                  int32_t meanShift, Sampler S) {
  // Odd factors alternate the colour of successive block origins; even ones
  // keep it for the whole row, so the offsets are chosen once per row.
  const int32_t alternate = shrink & 1;
  const int32_t blockRows = shrink < 5 ? shrink : 5;
  for (int32_t y = 0; y < out.height; ++y) {
    const int32_t Y = top + y * shrink;
    const uint8_t* rows[5] = {};
    for (int32_t i = 0; i < blockRows; ++i) rows[i] = in.row(Y + i);
    const int32_t firstGreen = isGreenSite(left, Y, phase) ? 1 : 0;
    uint8_t* o = out.row(y);
    for (int32_t x = 0, X = left; x < out.width; ++x, X += shrink) {
      const Offsets& s = sets[firstGreen ^ (x & alternate)];
      uint32_t sum = 0;
      for (int32_t i = 0; i < s.count; ++i) sum += S(rows[s.dy[i]], X + s.dx[i]);
      o[x] = static_cast<uint8_t>((sum >> meanShift) >> shift);
    }
  }
}

// The mean of every green site of each block, (sum >> shift) / count.
template <class Sampler>
void blockMeans(const PixelPlane& out, const PixelPlane& in, int32_t left, int32_t top,
                int32_t shrink, int32_t phase, int32_t shift, Sampler S) {
  for (int32_t y = 0; y < out.height; ++y) {
    const int32_t Y = top + y * shrink;
    uint8_t* o = out.row(y);
    for (int32_t x = 0, X = left; x < out.width; ++x, X += shrink) {
      uint64_t sum = 0;
      uint32_t count = 0;
      for (int32_t dy = 0; dy < shrink; ++dy) {
        const uint8_t* row = in.row(Y + dy);
        for (int32_t dx = isGreenSite(X, Y + dy, phase) ? 0 : 1; dx < shrink; dx += 2) {
          sum += S(row, X + dx);
          ++count;
        }
      }
      o[x] = static_cast<uint8_t>((sum >> shift) / count);
    }
  }
}

// Factor 1, pairs: pair j of a row has its green at firstGreen + 2j.  An odd
// output width leaves a last pair whose second pixel lies right of the
// rectangle; when that is its green site, the previous pair's green is used.
template <class Sampler>
void pairGreens(const PixelPlane& out, const PixelPlane& in, int32_t left, int32_t top,
                int32_t phase, int32_t shift, Sampler S) {
  const int32_t end = left + out.width;
  for (int32_t y = 0; y < out.height; ++y) {
    const int32_t Y = top + y;
    const uint8_t* row = in.row(Y);
    uint8_t* o = out.row(y);
    const int32_t firstGreen = isGreenSite(left, Y, phase) ? left : left + 1;
    int32_t x = 0;
    for (; x + 1 < out.width; x += 2) {
      o[x] = o[x + 1] = static_cast<uint8_t>(S(row, firstGreen + x) >> shift);
    }
    if (x < out.width) {
      int32_t green = firstGreen + x;
      if (green >= end) green -= 2;
      o[x] = static_cast<uint8_t>(S(row, green) >> shift);
    }
  }
}

// Factor 1, pixel or right neighbour: with odd = 0 when the row's first
// pixel is green, pixel left + x takes column left + x + ((x ^ odd) & 1).
// Only the last pixel can point right of the rectangle; it then takes the
// green site two columns back.
template <class Sampler>
void pixelOrRightGreens(const PixelPlane& out, const PixelPlane& in, int32_t left, int32_t top,
                        int32_t phase, int32_t shift, Sampler S) {
  const int32_t end = left + out.width;
  for (int32_t y = 0; y < out.height; ++y) {
    const int32_t Y = top + y;
    const uint8_t* row = in.row(Y);
    uint8_t* o = out.row(y);
    const int32_t odd = isGreenSite(left, Y, phase) ? 0 : 1;
    const int32_t last = out.width - 1;
    for (int32_t x = 0; x < last; ++x) {
      o[x] = static_cast<uint8_t>(S(row, left + x + ((x ^ odd) & 1)) >> shift);
    }
    int32_t column = left + last + ((last ^ odd) & 1);
    if (column >= end) column -= 2;
    o[last] = static_cast<uint8_t>(S(row, column) >> shift);
  }
}

template <class Sampler>
void shrinkGreens(const PixelPlane& out, const PixelPlane& in, int32_t left, int32_t top,
                  int32_t shrink, int32_t phase, int32_t shift, BayerKind kind) {
  const Sampler S{};
  switch (shrink) {
    case 1:
      if (kind.factor1 == Factor1Rule::kPairs) {
        pairGreens(out, in, left, top, phase, shift, S);
      } else {
        pixelOrRightGreens(out, in, left, top, phase, shift, S);
      }
      return;
    case 2:
      fixedOffsets(out, in, left, top, shrink, phase, shift, kFactor2, 1, S);
      return;
    case 3:
      fixedOffsets(out, in, left, top, shrink, phase, shift, kFactor3, 2, S);
      return;
    case 4:
      fixedOffsets(out, in, left, top, shrink, phase, shift, kFactor4, 2, S);
      return;
    default:
      if (shrink == 5 && kind.fourSitesAtFive) {
        fixedOffsets(out, in, left, top, shrink, phase, shift, kFactor5, 2, S);
      } else {
        blockMeans(out, in, left, top, shrink, phase, shift, S);
      }
      return;
  }
}

template <class Sampler>
bool sourcePlane(const qel_kst_tak_Image& src, PixelPlane* in) {
  *in = PixelPlane{src.plane0, src.pitch0, src.width, src.height};
  return src.plane0 != nullptr && src.pitch0 >= Sampler::rowBytes(src.width);
}

// The steps every member shares.  Arguments, rectangle and source are
// checked before the destination is touched; then the destination is
// re-initialised and, when it got a buffer and the member knows the
// format, filled.
template <class Sampler>
QelResult shrinkBayer(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* rect,
                      int32_t shrink, int32_t phase, int32_t shift, BayerKind kind,
                      bool knownFormat) {
  if (dst == nullptr || src == nullptr || rect == nullptr || dst == src || shrink < 1) {
    return QEL_ERROR_PARAM;
  }
  const PixelRect r = toPixelRect(*rect);
  if (!rectInside(r, src->width, src->height)) return QEL_ERROR_PARAM;
  const int32_t width = r.width() / shrink;
  const int32_t height = r.height() / shrink;
  const bool pixels = hasPixels(width, height);
  // A single column has green only on every other row.
  if (pixels && shrink == 1 && width == 1) return QEL_ERROR_PARAM;
  // An image without a heap could not receive its buffer.
  if (pixels && dst->heap == nullptr) return QEL_ERROR_PARAM;
  PixelPlane in{};
  if (knownFormat && pixels && !sourcePlane<Sampler>(*src, &in)) return QEL_ERROR_PARAM;

  const QelResult rc = qel_kst_tak_Image_init(dst, width, height, nullptr, QEL_FORMAT_UINT8);
  if (dst->plane0 == nullptr) return QEL_ERROR_MALLOC;
  if (rc != QEL_OK || dst->width != width || dst->height != height) return rc | QEL_ERROR_PARAM;
  if (!knownFormat) return QEL_ERROR_PARAM;
  PixelPlane out;
  if (!planeOf(*dst, PixelLayout::kByte, &out)) return QEL_ERROR_MALLOC;
  shrinkGreens<Sampler>(out, in, r.left, r.top, shrink, phase, shift, kind);
  return QEL_OK;
}

// Final shifts of the 16-bit containers: 10, 12 and 16 significant bits.
constexpr int32_t kShift10 = 2;
constexpr int32_t kShift12 = 4;
constexpr int32_t kShift16 = 8;

QelResult shrinkWordEntry(qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
                          const RectInt32* rect, int32_t shrink, int32_t firstId, int32_t shift) {
  if (dst == nullptr || src == nullptr || !inRange(src->format, firstId, firstId + 3)) {
    return QEL_ERROR_PARAM;
  }
  return qel_kst_tak_ImageBayerUnpacked_toYUint8Shrink_sub(dst, src, rect, shrink,
                                                           bayerGreenPhase(src->format), shift);
}

}  // namespace
}  // namespace qel

QEL_API QelResult qel_kst_tak_ImageBayer8_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                         const qel_kst_tak_Image* src,
                                                         const RectInt32* rect, int32_t shrink) {
  const bool known = src != nullptr && qel::isBayer8(src->format);
  const int32_t phase = known ? qel::bayerGreenPhase(src->format) : 0;
  return qel::shrinkBayer<qel::BayerByteSample>(dst, src, rect, shrink, phase, 0,
                                                {qel::Factor1Rule::kPairs, true}, known);
}

QEL_API QelResult qel_kst_tak_ImageBayer10M8L2Packed_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                    const qel_kst_tak_Image* src,
                                                                    const RectInt32* rect,
                                                                    int32_t shrink) {
  const bool known = src != nullptr && qel::isBayerPacked(src->format);
  const int32_t phase = known ? qel::bayerGreenPhase(src->format) : 0;
  return qel::shrinkBayer<qel::BayerPackedSample>(dst, src, rect, shrink, phase, 0,
                                                  {qel::Factor1Rule::kPixelOrRight, false}, known);
}

QEL_API QelResult qel_kst_tak_ImageBayer10Unpacked_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                  const qel_kst_tak_Image* src,
                                                                  const RectInt32* rect,
                                                                  int32_t shrink) {
  return qel::shrinkWordEntry(dst, src, rect, shrink, QEL_FORMAT_BAYER10_UNPACKED_RGGB,
                              qel::kShift10);
}

QEL_API QelResult qel_kst_tak_ImageBayer12Unpacked_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                                  const qel_kst_tak_Image* src,
                                                                  const RectInt32* rect,
                                                                  int32_t shrink) {
  return qel::shrinkWordEntry(dst, src, rect, shrink, QEL_FORMAT_BAYER12_UNPACKED_RGGB,
                              qel::kShift12);
}

QEL_API QelResult qel_kst_tak_ImageBayer16_toYUint8Shrink(qel_kst_tak_Image* dst,
                                                          const qel_kst_tak_Image* src,
                                                          const RectInt32* rect, int32_t shrink) {
  return qel::shrinkWordEntry(dst, src, rect, shrink, QEL_FORMAT_BAYER16_RGGB, qel::kShift16);
}

QEL_API QelResult qel_kst_tak_ImageBayerUnpacked_toYUint8Shrink_sub(
    qel_kst_tak_Image* dst, const qel_kst_tak_Image* src, const RectInt32* rect, int32_t shrink,
    int32_t greenPhase, int32_t shift) {
  if ((greenPhase != 0 && greenPhase != 1) || shift < 0 || shift > 15) return QEL_ERROR_PARAM;
  return qel::shrinkBayer<qel::BayerWordSample>(dst, src, rect, shrink, greenPhase, shift,
                                                {qel::Factor1Rule::kPairs, false}, true);
}
