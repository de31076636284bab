// The expander object of both copies: the worker table, and the checks,
// ratio exchange and clipping that come before a worker is called.
#include "image/scale/ImageSizeExpander.h"

#include <cstdint>

#include "image/ImageCore.h"
#include "image/scale/ExpanderWorkers.h"
#include "image/scale/SampleWalk.h"
#include "image/scale/ScaleCommon.h"

namespace qel::scale {
namespace {

// Picks an up-scaling worker for a pixel format and runs it on a checked, clipped rectangle. The
// life of an object is construct, which leaves it without a worker, then init, which stores one,
// then expand2, which calls it; the caller sets the source limits and the orientation in between.
// The templates are written once for both object types, and each exported expand2 passes in a
// callback that knows its own worker's argument list. The kind below links the two halves: init
// turns the format into a kind to choose the worker, and expand2 derives it again to choose the
// plane checks.
enum class ExpanderKind {
  // Stands for a format without a worker: init answers QEL_ERROR_UNSUPPORTED for it, and expand2
  // stops before the plane checks.
  kNone,
  kRgb565,
  kThreeBytes,
  kFourBytes,
  kYuv420Semiplanar,
  kYuv422Semiplanar,
  kYuv420Planar,
  kYuv422Planar,
  kYuv422Interleaved
};

// The worker table; three- and four-byte workers serve every byte order of
// their size, "BGR888" has none.
constexpr ExpanderKind expanderKind(int32_t f) {
  // The tests run in order and the first match wins; a format that matches none falls through to
  // kNone.
  if (f == QEL_FORMAT_RGB565) return ExpanderKind::kRgb565;
  // Packed 4:4:4 YUV shares the three-byte workers with RGB888, so whatever those workers do to a
  // pixel must hold for both colour models.
  if (f == QEL_FORMAT_RGB888 || isYuv444Packed(f)) return ExpanderKind::kThreeBytes;
  if (isFourByteRgb(f)) return ExpanderKind::kFourBytes;
  // Both chroma orders give one kind. expand2 insists that source and destination have the same
  // format, so a worker never has to swap the two chroma bytes.
  if (f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YVU422_SEMIPLANAR) {
    return ExpanderKind::kYuv422Semiplanar;
  }
  if (f == QEL_FORMAT_YUV420_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR) {
    return ExpanderKind::kYuv420Semiplanar;
  }
  if (f == QEL_FORMAT_YUV420_PLANAR) return ExpanderKind::kYuv420Planar;
  if (f == QEL_FORMAT_YUV422_PLANAR) return ExpanderKind::kYuv422Planar;
  if (isYuv422Packed(f)) return ExpanderKind::kYuv422Interleaved;
  return ExpanderKind::kNone;
}

// Expands to the whole body of a worker function and reads that function's parameters k and
// bilinear by name, so they can't be renamed alone. P is pasted in front of each worker name:
// qel_ImageSizeExpander_ with expandRgb565 gives qel_ImageSizeExpander_expandRgb565. A new kind
// needs a case here, otherwise it ends at the closing return nullptr and init reports it as
// unsupported.
#define QEL_EXPANDER_TABLE(P)                                                             \
  switch (k) {                                                                            \
    case ExpanderKind::kRgb565:                                                           \
      return bilinear ? P##expandRgb565_Bilinear : P##expandRgb565;                       \
    case ExpanderKind::kThreeBytes:                                                       \
      return bilinear ? P##expandUint888_Bilinear : P##expandUint888;                     \
    case ExpanderKind::kFourBytes:                                                        \
      return bilinear ? P##expandUint8888_Bilinear : P##expandUint8888;                   \
    case ExpanderKind::kYuv420Semiplanar:                                                 \
      return bilinear ? P##expandYuv420Semiplanar_Bilinear : P##expandYuv420Semiplanar;   \
    case ExpanderKind::kYuv422Semiplanar:                                                 \
      return bilinear ? P##expandYuv422Semiplanar_Bilinear : P##expandYuv422Semiplanar;   \
    case ExpanderKind::kYuv420Planar:                                                     \
      return bilinear ? P##expandYuv420Planar_Bilinear : P##expandYuv420Planar;           \
    case ExpanderKind::kYuv422Planar:                                                     \
      return bilinear ? P##expandYuv422Planar_Bilinear : P##expandYuv422Planar;           \
    case ExpanderKind::kYuv422Interleaved:                                                \
      return bilinear ? P##expandYuv422Interleaved_Bilinear : P##expandYuv422Interleaved; \
    case ExpanderKind::kNone:                                                             \
      break;                                                                              \
  }                                                                                       \
  return nullptr;

// Maps an object type to its family of workers. The primary template has no body, so using init
// with any type but the two specialised below fails to compile.
template <class E>
struct ExpanderCopy;

template <>
struct ExpanderCopy<qel_kst_tak_ImageSizeExpander> {
  using Image = qel_kst_tak_Image;
  // The return type is this copy's own function pointer type, so a worker with another argument
  // list can't slip into the table.
  static qel_kst_tak_ImageSizeExpanderFunc worker(ExpanderKind k, bool bilinear) {
    QEL_EXPANDER_TABLE(qel_kst_tak_ImageSizeExpander_)
  }
};

template <>
struct ExpanderCopy<qel_ImageSizeExpander> {
  using Image = qel_Image;
  static qel_ImageSizeExpanderFunc worker(ExpanderKind k, bool bilinear) {
    QEL_EXPANDER_TABLE(qel_ImageSizeExpander_)
  }
};

#undef QEL_EXPANDER_TABLE

// Source limits are left alone, so they hold whatever the memory held until the owner writes them.
// The null expandFunc makes expand2 answer QEL_ERROR_STATE until an init succeeds.
template <class E, class Heap>
QelResult construct(E* e, Heap* heap) {
  if (e == nullptr) return QEL_ERROR_PARAM;
  e->format = QEL_FORMAT_NONE;
  e->alignMode = 0;
  e->expandFunc = nullptr;
  e->orientation = 0;
  e->heap = heap;
  return QEL_OK;
}

// Format and alignMode are stored before the lookup, so a failed init still replaces them. It also
// overwrites an earlier worker with null, and the object can't draw again until a later init
// succeeds.
template <class E>
QelResult init(E* e, int32_t format, int32_t expAlgo, int32_t alignMode) {
  if (e == nullptr) return QEL_ERROR_PARAM;
  e->format = format;
  e->alignMode = alignMode;
  e->expandFunc = ExpanderCopy<E>::worker(expanderKind(format), expAlgo == QEL_EXPAND_BILINEAR);
  return e->expandFunc == nullptr ? QEL_ERROR_UNSUPPORTED : QEL_OK;
}

// Applies the plane test that fits the kind to both images. The packed case is the fallback, with
// 2, 3 or 4 bytes a pixel; kNone would land there as 4, so the caller must rule it out first.
template <class Image>
bool imagesUsable(ExpanderKind kind, const Image& dst, const Image& src) {
  using Policy = ScalePolicy<Image>;
  if (kind == ExpanderKind::kYuv420Semiplanar || kind == ExpanderKind::kYuv422Semiplanar) {
    return Policy::semiplanarUsable(dst) && Policy::semiplanarUsable(src);
  }
  if (kind == ExpanderKind::kYuv420Planar || kind == ExpanderKind::kYuv422Planar) {
    return Policy::planarUsable(dst) && Policy::planarUsable(src);
  }
  if (kind == ExpanderKind::kYuv422Interleaved) {
    return Policy::yuv422Usable(dst) && Policy::yuv422Usable(src);
  }
  // Only the three packed kinds should reach this line, and four bytes is the remaining case.
  const int32_t bpp = kind == ExpanderKind::kRgb565 ? 2 : kind == ExpanderKind::kThreeBytes ? 3 : 4;
  return Policy::packedUsable(dst, bpp) && Policy::packedUsable(src, bpp);
}

// Keeps offsets within +-2^62, where every sum below stays inside 64 bits;
// an offset that large places the source outside every frame anyway.
constexpr int64_t boundedOffset(int64_t off) {
  // With the bound, a width times a ratio (below 2^62) plus the offset plus 32767 still fits: the
  // largest sum is 2^63 - 2^32 + 32768.
  constexpr int64_t kMax = int64_t{1} << 62;
  return off > kMax ? kMax : off < -kMax ? -kMax : off;
}

// What both worker signatures share, already in the source's axes. Orientation and stepMode are
// not here; the callbacks add them from the object and from their own arguments.
struct WorkerCall {
  RectInt32 rect;
  int32_t rsx, rsy;
  int32_t limitW, limitH;
  int64_t offX, offY;
};

// Everything expand2 does before the worker.  callWorker(call) runs it.
template <class E, class Image, class CallWorker>
QelResult expand2(E* e, Image* dst, const Image* src, const RectInt32* rect, int32_t ratioX,
                  int32_t ratioY, int64_t offX, int64_t offY, CallWorker&& callWorker) {
  // The pointers come first because all later checks read through them, and the callbacks rely on
  // this test too when they use the object.
  if (e == nullptr || dst == nullptr || src == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  const int32_t orientation = e->orientation;
  if (!validOrientation(orientation)) return QEL_ERROR_PARAM;
  if (e->expandFunc == nullptr) return QEL_ERROR_STATE;
  if (e->format != dst->format || e->format != src->format) return QEL_ERROR_PARAM;
  // Positions divide by the ratios.
  if (ratioX < 1 || ratioY < 1) return QEL_ERROR_PARAM;
  WorkerCall c{};
  // A quarter turn lays the source's rows along the destination's columns, so the ratios change
  // places: ratioX 65536 and ratioY 32768 become rsx 32768 and rsy 65536. The offsets are given in
  // the source's axes already and stay as they are.
  const bool turned = turnsQuarter(orientation);
  c.rsx = turned ? ratioY : ratioX;
  c.rsy = turned ? ratioX : ratioY;
  c.offX = boundedOffset(offX);
  c.offY = boundedOffset(offY);

  // Destination pixels that the source covers, in part or whole.
  const int64_t footLeft = std::max<int64_t>(c.offX >> 15, 0);
  // The shift rounds down, so a pixel covered only in part counts, and a source starting before
  // the frame is cut to 0.
  const int64_t footTop = std::max<int64_t>(c.offY >> 15, 0);
  // Adding 32767 before the shift rounds up, which gives an exclusive end. Width 10 at rsx 65536
  // with offX 49152 spans 1.5 to 21.5: footLeft is 1 and footRight is 737279 >> 15 = 22, so pixels
  // 1 to 21 are touched. The product is taken in 64 bits because it can exceed 32.
  const int64_t footRight = (int64_t{src->width} * c.rsx + c.offX + 32767) >> 15;
  const int64_t footBottom = (int64_t{src->height} * c.rsy + c.offY + 32767) >> 15;
  // When clipDrawRect returns false the call succeeds without running a worker, and the planes and
  // source limits are not looked at. Otherwise c.rect holds the rectangle for the worker.
  if (!clipDrawRect(*rect, drawFrame(*dst, orientation), footLeft, footTop, footRight, footBottom,
                    orientation, e->alignMode, &c.rect)) {
    return QEL_OK;
  }
  const ExpanderKind kind = expanderKind(e->format);
  // The kNone test must stay on the left, since imagesUsable would treat that kind as four-byte
  // pixels.
  if (kind == ExpanderKind::kNone || !imagesUsable(kind, *dst, *src)) return QEL_ERROR_PARAM;
  // The owner's limit can narrow the source but never widen it: a limit of 500 on a 320-pixel row
  // gives 320. A limit of 0 or less is refused below.
  c.limitW = std::min(e->srcLimitWidth, src->width);
  c.limitH = std::min(e->srcLimitHeight, src->height);
  if (c.limitW < 1 || c.limitH < 1) return QEL_ERROR_PARAM;
  return callWorker(c);
}

}  // namespace
}  // namespace qel::scale

namespace sc = qel::scale;

// ---- Engine copy ----------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_ImageSizeExpander(qel_kst_tak_ImageSizeExpander* expander,
                                                          qel_kst_tak_Heap* heap) {
  return sc::construct(expander, heap);
}

// Changes nothing in the object and releases nothing; only a null pointer is an error.
QEL_API QelResult qel_kst_tak_destruct_ImageSizeExpander(qel_kst_tak_ImageSizeExpander* expander) {
  return expander == nullptr ? QEL_ERROR_PARAM : QEL_OK;
}

QEL_API QelResult qel_kst_tak_ImageSizeExpander_init(qel_kst_tak_ImageSizeExpander* expander,
                                                     int32_t format, int32_t expAlgo,
                                                     int32_t alignMode) {
  return sc::init(expander, format, expAlgo, alignMode);
}

QEL_API QelResult qel_kst_tak_ImageSizeExpander_expand2(qel_kst_tak_ImageSizeExpander* expander,
                                                        qel_kst_tak_Image* dst,
                                                        const qel_kst_tak_Image* src,
                                                        const RectInt32* rect, int32_t ratioX,
                                                        int32_t ratioY, int64_t offX, int64_t offY,
                                                        int32_t stepMode) {
  // The callback runs inside this call, and only after expand2 has found the object, the images
  // and expandFunc non-null, so capturing by reference is enough.
  return sc::expand2(
      expander, dst, src, rect, ratioX, ratioY, offX, offY, [&](const sc::WorkerCall& c) {
        return expander->expandFunc(dst, src, &c.rect, c.rsx, c.rsy, c.limitW, c.limitH,
                                    expander->orientation, c.offX, c.offY, stepMode);
      });
}

QEL_API QelResult qel_kst_tak_ImageSizeExpander_expand(
    qel_kst_tak_ImageSizeExpander* expander, qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
    const RectInt32* rect, int32_t ratio, int64_t offX, int64_t offY, int32_t stepMode) {
  // One ratio for both axes makes the exchange for quarter turns a no-op.
  return qel_kst_tak_ImageSizeExpander_expand2(expander, dst, src, rect, ratio, ratio, offX, offY,
                                               stepMode);
}

QEL_API QelResult qel_kst_tak_ImageSizeExpander_adjustDrawRect(RectInt32* drawRect,
                                                               const qel_kst_tak_Image* dst,
                                                               int32_t orientation,
                                                               int32_t alignMode) {
  // Takes orientation and alignMode as arguments and needs no object; to match what expand2 draws,
  // pass the values the object holds.
  return sc::adjustDrawRectFor(drawRect, dst, orientation, alignMode);
}

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_construct_ImageSizeExpander(qel_ImageSizeExpander* expander, qel_Heap* heap) {
  return sc::construct(expander, heap);
}

QEL_API QelResult qel_destruct_ImageSizeExpander(qel_ImageSizeExpander* expander) {
  return expander == nullptr ? QEL_ERROR_PARAM : QEL_OK;
}

QEL_API QelResult qel_ImageSizeExpander_init(qel_ImageSizeExpander* expander, int32_t format,
                                             int32_t expAlgo, int32_t alignMode) {
  return sc::init(expander, format, expAlgo, alignMode);
}

QEL_API QelResult qel_ImageSizeExpander_expand2(qel_ImageSizeExpander* expander, qel_Image* dst,
                                                const qel_Image* src, const RectInt32* rect,
                                                int32_t ratioX, int32_t ratioY, int64_t offX,
                                                int64_t offY, int32_t outW, int32_t outH,
                                                int32_t outX, int32_t outY, int32_t stepMode) {
  return sc::expand2(
      expander, dst, src, rect, ratioX, ratioY, offX, offY, [&](const sc::WorkerCall& c) {
        // The output words follow the ratios into the source's axes: for a quarter turn, 640 by
        // 480 is passed as 480 by 640, and x and y change places likewise.
        const bool turned = sc::turnsQuarter(expander->orientation);
        return expander->expandFunc(dst, src, &c.rect, c.rsx, c.rsy, c.limitW, c.limitH,
                                    turned ? outH : outW, turned ? outW : outH,
                                    turned ? outY : outX, turned ? outX : outY,
                                    expander->orientation, c.offX, c.offY, stepMode);
      });
}

QEL_API QelResult qel_ImageSizeExpander_expand(qel_ImageSizeExpander* expander, qel_Image* dst,
                                               const qel_Image* src, const RectInt32* rect,
                                               int32_t ratio, int64_t offX, int64_t offY,
                                               int32_t stepMode) {
  // The four zeros fill the output width, height, x and y, which this entry doesn't take from its
  // caller.
  return qel_ImageSizeExpander_expand2(expander, dst, src, rect, ratio, ratio, offX, offY, 0, 0, 0,
                                       0, stepMode);
}

QEL_API QelResult qel_ImageSizeExpander_adjustDrawRect(RectInt32* drawRect, const qel_Image* dst,
                                                       int32_t orientation, int32_t alignMode) {
  return sc::adjustDrawRectFor(drawRect, dst, orientation, alignMode);
}
