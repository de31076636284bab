// The reducer object of both copies: construction, the worker table, the
// accumulator row, and the checks, Q12 conversion and clipping that come
// before a worker is called.
#include "image/scale/ImageSizeReducer.h"

#include <cstdint>

#include "image/ImageCore.h"
#include "image/scale/AreaWalk.h"
#include "image/scale/ReducerWorkers.h"
#include "image/scale/ScaleCommon.h"

namespace qel::scale {
namespace {

// Area-averages a source image into a rectangle of a destination, with one set of templates
// serving both the engine and the codec structs. init maps the format to a kind, stores that
// kind's worker function and allocates an accumulator row; reduce2 then validates, converts Q15 to
// Q12, clips, and calls the stored worker through a lambda that supplies the copy-specific
// trailing arguments. The order is construct, init, then the owner's writes of orientation and
// source limits, then reduce calls. The accumulator is shared scratch memory, so two calls on one
// reducer must not overlap.
enum class ReducerKind {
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

// The kind picks both the worker and the image check, while the word count only sizes the
// accumulator, so a new worker needs both to agree with how it lays out its row.
struct ReducerEntry {
  ReducerKind kind;
  int32_t wordsPerPixel;  // accumulator words per pixel of a run
};

// The worker table.  Three- and four-byte workers serve every byte order of
// their size; "BGR888" has none.
constexpr ReducerEntry reducerEntry(int32_t f) {
  if (f == QEL_FORMAT_RGB565) return {ReducerKind::kRgb565, 3};
  // Packed 4:4:4 YUV shares the RGB worker because three equal-sized channels are averaged alike,
  // whatever they mean.
  if (f == QEL_FORMAT_RGB888 || isYuv444Packed(f)) return {ReducerKind::kThreeBytes, 3};
  if (isFourByteRgb(f)) return {ReducerKind::kFourBytes, 4};
  if (f == QEL_FORMAT_YUV422_SEMIPLANAR || f == QEL_FORMAT_YVU422_SEMIPLANAR) {
    return {ReducerKind::kYuv422Semiplanar, 2};
  }
  if (f == QEL_FORMAT_YUV420_SEMIPLANAR || f == QEL_FORMAT_YVU420_SEMIPLANAR) {
    return {ReducerKind::kYuv420Semiplanar, 2};
  }
  if (f == QEL_FORMAT_YUV420_PLANAR) return {ReducerKind::kYuv420Planar, 2};
  if (f == QEL_FORMAT_YUV422_PLANAR) return {ReducerKind::kYuv422Planar, 2};
  if (isYuv422Packed(f)) return {ReducerKind::kYuv422Interleaved, 2};
  // Ends as a null worker: init then reports UNSUPPORTED for a positive width, and reduce2 refuses
  // any non-empty draw.
  return {ReducerKind::kNone, 0};
}

// Words of the accumulator row for runs up to maxWidth pixels.  The YUV
// workers lay out L luma sums and P chroma pairs, and an odd run made of
// whole pixel pairs needs up to two words beyond two per pixel.
constexpr int64_t accumulatorWords(const ReducerEntry& e, int32_t maxWidth) {
  // For a YUV width of 5 this gives 5 * 2 + 2 = 12 words, enough for three whole pairs: 6 luma
  // sums and 3 * 2 chroma sums. The product is taken in 64 bits because four words per pixel can
  // exceed int32_t for large widths.
  return int64_t{maxWidth} * e.wordsPerPixel + (e.wordsPerPixel == 2 ? 2 : 0);
}

constexpr bool isSemiplanarKind(ReducerKind k) {
  return k == ReducerKind::kYuv420Semiplanar || k == ReducerKind::kYuv422Semiplanar;
}
constexpr bool isPlanarKind(ReducerKind k) {
  return k == ReducerKind::kYuv420Planar || k == ReducerKind::kYuv422Planar;
}
// Meaningful for packed RGB and 4:4:4 kinds only; every other kind also falls into the 4, so
// callers must sort those out first.
constexpr int32_t packedBytes(ReducerKind k) {
  return k == ReducerKind::kRgb565 ? 2 : k == ReducerKind::kThreeBytes ? 3 : 4;
}

// What differs between the two reducer records: image type and workers.
template <class R>
struct ReducerCopy;

// Lets the shared templates find the image type and workers from the reducer type alone, which
// keeps engine workers from being paired with codec images at compile time.
template <>
struct ReducerCopy<qel_kst_tak_ImageSizeReducer> {
  using Image = qel_kst_tak_Image;
  using Func = qel_kst_tak_ImageSizeReducerFunc;
  // There is no default case, so compilers that warn about unhandled enumerators will point here
  // when a kind is added.
  static Func worker(ReducerKind k) {
    switch (k) {
      case ReducerKind::kRgb565:
        return qel_kst_tak_ImageSizeReducer_reduceRgb565;
      case ReducerKind::kThreeBytes:
        return qel_kst_tak_ImageSizeReducer_reduceUint888;
      case ReducerKind::kFourBytes:
        return qel_kst_tak_ImageSizeReducer_reduceUint8888;
      case ReducerKind::kYuv420Semiplanar:
        return qel_kst_tak_ImageSizeReducer_reduceYuv420Semiplanar;
      case ReducerKind::kYuv422Semiplanar:
        return qel_kst_tak_ImageSizeReducer_reduceYuv422Semiplanar;
      case ReducerKind::kYuv420Planar:
        return qel_kst_tak_ImageSizeReducer_reduceYuv420Planar;
      case ReducerKind::kYuv422Planar:
        return qel_kst_tak_ImageSizeReducer_reduceYuv422Planar;
      case ReducerKind::kYuv422Interleaved:
        return qel_kst_tak_ImageSizeReducer_reduceYuv422Interleaved;
      case ReducerKind::kNone:
        break;
    }
    // Null is the signal init turns into QEL_ERROR_UNSUPPORTED.
    return nullptr;
  }
};

template <>
struct ReducerCopy<qel_ImageSizeReducer> {
  using Image = qel_Image;
  using Func = qel_ImageSizeReducerFunc;
  // Must cover the same kinds as the engine table, since reducerEntry is shared and a kind missing
  // here would make its formats unsupported for the codec only.
  static Func worker(ReducerKind k) {
    switch (k) {
      case ReducerKind::kRgb565:
        return qel_ImageSizeReducer_reduceRgb565;
      case ReducerKind::kThreeBytes:
        return qel_ImageSizeReducer_reduceUint888;
      case ReducerKind::kFourBytes:
        return qel_ImageSizeReducer_reduceUint8888;
      case ReducerKind::kYuv420Semiplanar:
        return qel_ImageSizeReducer_reduceYuv420Semiplanar;
      case ReducerKind::kYuv422Semiplanar:
        return qel_ImageSizeReducer_reduceYuv422Semiplanar;
      case ReducerKind::kYuv420Planar:
        return qel_ImageSizeReducer_reduceYuv420Planar;
      case ReducerKind::kYuv422Planar:
        return qel_ImageSizeReducer_reduceYuv422Planar;
      case ReducerKind::kYuv422Interleaved:
        return qel_ImageSizeReducer_reduceYuv422Interleaved;
      case ReducerKind::kNone:
        break;
    }
    return nullptr;
  }
};

// Overwrites the fields without releasing anything, so calling it on a reducer that holds an
// accumulator would leak that row. A null heap is accepted here and surfaces later as
// QEL_ERROR_MALLOC when init needs memory. The zero source limits make reduce2 refuse to draw
// until the owner sets them.
template <class R, class Heap>
QelResult construct(R* r, Heap* heap) {
  if (r == nullptr) return QEL_ERROR_PARAM;
  r->format = QEL_FORMAT_NONE;
  r->accBuffer = nullptr;
  r->accCapacity = 0;
  r->alignMode = 0;
  r->reduceFunc = nullptr;
  r->orientation = 0;
  r->srcLimitWidth = 0;
  r->srcLimitHeight = 0;
  r->heap = heap;
  return QEL_OK;
}

// Keeps the rule that accBuffer is non-null exactly when accCapacity is positive. Any changed
// argument drops the old row, even when only alignMode differs or the new width is smaller.
template <class R>
QelResult init(R* r, int32_t format, int32_t maxWidth, int32_t alignMode) {
  using Image = typename ReducerCopy<R>::Image;
  using Alloc = ImagePolicy<Image>;
  if (r == nullptr) return QEL_ERROR_PARAM;
  // A failed init leaves accCapacity at 0, so repeating it with the same positive width does not
  // match here and tries the allocation again.
  if (format == r->format && maxWidth == r->accCapacity && alignMode == r->alignMode) {
    return QEL_OK;
  }
  r->alignMode = alignMode;
  const ReducerEntry entry = reducerEntry(format);
  const auto func = ReducerCopy<R>::worker(entry.kind);
  // With no worker for the new format, the previous pointer stays in place; reduce2 therefore also
  // tests the kind and the buffer.
  if (func != nullptr) r->reduceFunc = func;
  if (r->accBuffer != nullptr) {
    Alloc::release(r->heap, r->accBuffer);
    r->accBuffer = nullptr;
  }
  r->format = format;
  r->accCapacity = 0;
  // Comes before the worker test, so a width of 0 succeeds even for an unsupported format. This is
  // also the exit that destruct takes after the release above.
  if (maxWidth <= 0 || format == QEL_FORMAT_NONE) return QEL_OK;
  if (func == nullptr) return QEL_ERROR_UNSUPPORTED;
  // Four bytes per word: 1000 RGB565 pixels take 3000 words, or 12000 bytes. The 64-bit value is
  // compared with UINT32_MAX before the narrowing cast, which would otherwise yield too small a
  // buffer.
  const int64_t bytes = accumulatorWords(entry, maxWidth) * 4;
  if (r->heap == nullptr || bytes > int64_t{UINT32_MAX}) return QEL_ERROR_MALLOC;
  void* p = Alloc::allocate(r->heap, static_cast<uint32_t>(bytes));
  if (p == nullptr) return QEL_ERROR_MALLOC;
  r->accBuffer = static_cast<uint32_t*>(p);
  // Set only once the row exists, because reduce2 relies on it as the bound on the draw width.
  r->accCapacity = maxWidth;
  return QEL_OK;
}

// Both images must pass the check for the layout the worker will walk. The last branch would treat
// kNone as four-byte pixels, so reduce2 rules that kind out beforehand.
template <class Image>
bool imagesUsable(ReducerKind kind, const Image& dst, const Image& src) {
  using Policy = ScalePolicy<Image>;
  if (isSemiplanarKind(kind)) return Policy::semiplanarUsable(dst) && Policy::semiplanarUsable(src);
  if (isPlanarKind(kind)) return Policy::planarUsable(dst) && Policy::planarUsable(src);
  if (kind == ReducerKind::kYuv422Interleaved) {
    return Policy::yuv422Usable(dst) && Policy::yuv422Usable(src);
  }
  const int32_t bpp = packedBytes(kind);
  return Policy::packedUsable(dst, bpp) && Policy::packedUsable(src, bpp);
}

// The Q12 arguments reduce2 hands to the worker.
struct WorkerCall {
  // Whole draw-frame pixels, unlike the Q12 ratios and offsets below.
  RectInt32 rect;
  int32_t rx, ry, ox, oy;
  // Whole source columns and rows, at least 1 by the time the worker runs.
  int32_t limitW, limitH;
};

// Everything reduce2 does before the worker: checks, Q12 conversion,
// clipping and the minimum size.  callWorker(call) runs the worker.
template <class R, class Image, class CallWorker>
QelResult reduce2(R* r, Image* dst, const Image* src, const RectInt32* rect, int32_t ratioX,
                  int32_t ratioY, int32_t offX, int32_t offY, CallWorker&& callWorker) {
  if (r == nullptr || dst == nullptr || src == nullptr || rect == nullptr) return QEL_ERROR_PARAM;
  if (ratioX > 32768 || ratioY > 32768) return QEL_ERROR_PARAM;
  // The worker was chosen for r->format and does no conversion, so both images must carry exactly
  // that format.
  if (r->format != dst->format || r->format != src->format) return QEL_ERROR_PARAM;
  const int32_t orientation = r->orientation;
  if (!validOrientation(orientation)) return QEL_ERROR_PARAM;
  WorkerCall c{};
  c.rx = q15ToQ12(ratioX);
  c.ry = q15ToQ12(ratioY);
  // A Q12 ratio of 0 has no source position; refuse instead of dividing.
  if (c.rx < 1 || c.ry < 1) return QEL_ERROR_PARAM;
  c.ox = q15ToQ12(offX);
  c.oy = q15ToQ12(offY);

  // Destination pixels that begin inside the source's footprint.
  const int64_t footLeft = (int64_t{c.ox} + 4095) >> 12;
  // Adding 4095 before the shift rounds up, for negative offsets too. With an offset of 6144 (1.5
  // pixels) the first pixel is 10239 >> 12 = 2.
  const int64_t footTop = (int64_t{c.oy} + 4095) >> 12;
  // An exclusive end, also rounded up: width 100 at ratio 2048 with offset 6144 ends at 51.5,
  // giving 52, so pixel 51 is still drawn. The product needs 64 bits, as 4096 times a width of
  // 524288 already passes int32_t.
  const int64_t footRight = (int64_t{src->width} * c.rx + c.ox + 4095) >> 12;
  const int64_t footBottom = (int64_t{src->height} * c.ry + c.oy + 4095) >> 12;
  if (!clipDrawRect(*rect, drawFrame(*dst, orientation), footLeft, footTop, footRight, footBottom,
                    orientation, r->alignMode, &c.rect)) {
    return QEL_OK;
  }
  // Tested on the clipped rectangle, so a request wider than the accumulator is accepted if
  // clipping brings it within capacity. The subtraction is widened to avoid int32_t overflow.
  if (int64_t{c.rect.right} - c.rect.left > r->accCapacity) return QEL_ERROR_PARAM;
  // An empty result succeeds before the worker, buffer and planes are examined.
  if (rectEmpty(c.rect)) return QEL_OK;

  const ReducerKind kind = reducerEntry(r->format).kind;
  if (kind == ReducerKind::kNone || r->reduceFunc == nullptr || r->accBuffer == nullptr) {
    return QEL_ERROR_PARAM;
  }
  if (!imagesUsable(kind, *dst, *src)) return QEL_ERROR_PARAM;
  // The source limits never reach past the source's own pixels.
  c.limitW = std::min(r->srcLimitWidth, src->width);
  c.limitH = std::min(r->srcLimitHeight, src->height);
  // Workers repeat the last valid column or row beyond the limits, which requires at least one of
  // each.
  if (c.limitW < 1 || c.limitH < 1) return QEL_ERROR_PARAM;
  return callWorker(c);
}

}  // namespace
}  // namespace qel::scale

namespace sc = qel::scale;

// ---- Engine copy ----------------------------------------------------------

QEL_API QelResult qel_kst_tak_construct_ImageSizeReducer(qel_kst_tak_ImageSizeReducer* reducer,
                                                         qel_kst_tak_Heap* heap) {
  return sc::construct(reducer, heap);
}

QEL_API QelResult qel_kst_tak_destruct_ImageSizeReducer(qel_kst_tak_ImageSizeReducer* reducer) {
  // Resets through init, which frees the accumulator and leaves the struct and its heap pointer
  // alone, so the heap must still be alive here. On a freshly constructed or already destructed
  // reducer the arguments match the stored state and nothing happens.
  return sc::init(reducer, QEL_FORMAT_NONE, 0, 0);
}

QEL_API QelResult qel_kst_tak_ImageSizeReducer_init(qel_kst_tak_ImageSizeReducer* reducer,
                                                    int32_t format, int32_t maxWidth,
                                                    int32_t alignMode) {
  return sc::init(reducer, format, maxWidth, alignMode);
}

QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduce2(qel_kst_tak_ImageSizeReducer* reducer,
                                                       qel_kst_tak_Image* dst,
                                                       const qel_kst_tak_Image* src,
                                                       const RectInt32* rect, int32_t ratioX,
                                                       int32_t ratioY, int32_t offX, int32_t offY,
                                                       int32_t stepMode) {
  // The lambda can dereference reducer and capture by reference because reduce2 runs it before
  // returning, and only after the null checks.
  return sc::reduce2(
      reducer, dst, src, rect, ratioX, ratioY, offX, offY, [&](const sc::WorkerCall& c) {
        return reducer->reduceFunc(dst, src, &c.rect, c.rx, c.ry, reducer->orientation, c.ox, c.oy,
                                   reducer->accBuffer, c.limitW, c.limitH, 0, 0, 0, 0, stepMode);
      });
}

QEL_API QelResult qel_kst_tak_ImageSizeReducer_reduce(
    qel_kst_tak_ImageSizeReducer* reducer, qel_kst_tak_Image* dst, const qel_kst_tak_Image* src,
    const RectInt32* rect, int32_t ratio, int32_t offX, int32_t offY, int32_t stepMode) {
  return qel_kst_tak_ImageSizeReducer_reduce2(reducer, dst, src, rect, ratio, ratio, offX, offY,
                                              stepMode);
}

QEL_API QelResult qel_kst_tak_ImageSizeReducer_adjustDrawRect(RectInt32* drawRect,
                                                              const qel_kst_tak_Image* dst,
                                                              int32_t orientation,
                                                              int32_t alignMode) {
  // Takes alignMode from the caller and needs no reducer, whereas reduce2 applies the mode stored
  // by init.
  return sc::adjustDrawRectFor(drawRect, dst, orientation, alignMode);
}

// ---- Codec copy -----------------------------------------------------------

QEL_API QelResult qel_construct_ImageSizeReducer(qel_ImageSizeReducer* reducer, qel_Heap* heap) {
  return sc::construct(reducer, heap);
}

QEL_API QelResult qel_destruct_ImageSizeReducer(qel_ImageSizeReducer* reducer) {
  return sc::init(reducer, QEL_FORMAT_NONE, 0, 0);
}

QEL_API QelResult qel_ImageSizeReducer_init(qel_ImageSizeReducer* reducer, int32_t format,
                                            int32_t maxWidth, int32_t alignMode) {
  return sc::init(reducer, format, maxWidth, alignMode);
}

QEL_API QelResult qel_ImageSizeReducer_reduce2(qel_ImageSizeReducer* reducer, qel_Image* dst,
                                               const qel_Image* src, const RectInt32* rect,
                                               int32_t ratioX, int32_t ratioY, int32_t offX,
                                               int32_t offY, int32_t outW, int32_t outH,
                                               int32_t outX, int32_t outY, int32_t stepMode) {
  return sc::reduce2(
      reducer, dst, src, rect, ratioX, ratioY, offX, offY, [&](const sc::WorkerCall& c) {
        // For orientation 1 with an output of 640 by 480, w0 and w1 become 480 and 640, and outY
        // goes ahead of outX.
        const bool turned = sc::turnsQuarter(reducer->orientation);
        return reducer->reduceFunc(dst, src, &c.rect, c.rx, c.ry, reducer->orientation, c.ox, c.oy,
                                   reducer->accBuffer, c.limitW, c.limitH, turned ? outH : outW,
                                   turned ? outW : outH, turned ? outY : outX, turned ? outX : outY,
                                   stepMode);
      });
}

QEL_API QelResult qel_ImageSizeReducer_reduce(qel_ImageSizeReducer* reducer, qel_Image* dst,
                                              const qel_Image* src, const RectInt32* rect,
                                              int32_t ratio, int32_t offX, int32_t offY,
                                              int32_t stepMode) {
  // Calls the template directly instead of qel_ImageSizeReducer_reduce2, which would exchange the
  // sizes on quarter turns; here w0 and w1 are the destination's own width and height in every
  // orientation.
  return sc::reduce2(
      reducer, dst, src, rect, ratio, ratio, offX, offY, [&](const sc::WorkerCall& c) {
        return reducer->reduceFunc(dst, src, &c.rect, c.rx, c.ry, reducer->orientation, c.ox, c.oy,
                                   reducer->accBuffer, c.limitW, c.limitH, dst->width, dst->height,
                                   0, 0, stepMode);
      });
}

QEL_API QelResult qel_ImageSizeReducer_adjustDrawRect(RectInt32* drawRect, const qel_Image* dst,
                                                      int32_t orientation, int32_t alignMode) {
  return sc::adjustDrawRectFor(drawRect, dst, orientation, alignMode);
}
