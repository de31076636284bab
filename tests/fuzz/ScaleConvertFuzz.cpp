// libFuzzer target of the image scalers and converters: a reducer or an
// expander (every format with a worker, nearest or bilinear, any
// orientation, ratio, offset, draw rectangle and source limits) between
// images of sizes from the input, and the colour converters between images
// whose sizes and formats the input picks, matching or not.  Every image is
// an exactly sized heap block of a poisoned heap in the fuzz build.
// Seeds: tests/fuzz/seeds/ScaleConvert.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "image/Image.h"
#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "image/scale/ImageSizeExpander.h"
#include "image/scale/ImageSizeReducer.h"
#include "runtime/Heap.h"
#include "tests/fuzz/FuzzHeap.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using Image = qel_kst_tak_Image;

// The formats with scale workers and converters (ids 0, 1 and 3..29).
int32_t formatOf(fuzz::Input& in) {
  return fuzz::apiFormat(in.byte());
}

// Both images get their pixels from the input, the destination too, so it starts with arbitrary
// contents. False means that init gave no buffer, and then plane0 is not written.
bool makeImage(Image* image, qel_kst_tak_Heap* heap, int32_t w, int32_t h, int32_t format,
               fuzz::Input& in) {
  qel_kst_tak_construct_Image(image, heap);
  if (qel_kst_tak_Image_init(image, w, h, nullptr, format) != QEL_OK) return false;
  // The size covers the whole image and the fill starts at plane0, so for formats with several
  // planes it relies on them lying in one block.
  const uint32_t bytes = qel_kst_tak_Image_getSize(w, h, format, 0);
  fuzz::fillFrom(in, image->plane0, bytes);
  return true;
}

// Re-initialising to an empty image is what hands the buffer back. Without it the check of the
// heap at the end of the target would fail.
void release(Image* image) {
  qel_kst_tak_Image_init(image, 0, 0, nullptr, QEL_FORMAT_NONE);
}

// Source and destination share one format but have independent sizes. The images and the scaler
// all live in the heap passed in, so each path has to give back what it took before returning.
void scale(qel_kst_tak_Heap* heap, fuzz::Input& in) {
  const int32_t format = formatOf(in);
  const int32_t sw = in.range(1, 300), sh = in.range(1, 300);
  const int32_t dw = in.range(1, 300), dh = in.range(1, 300);
  Image src, dst;
  const bool ok =
      makeImage(&src, heap, sw, sh, format, in) && makeImage(&dst, heap, dw, dh, format, in);
  // For dw = 100 the left edge runs from -8 to 100 and the right edge from -8 to 108, so the
  // rectangle may be empty, reversed or hang over the destination by up to 8 pixels.
  const RectInt32 rect{in.range(-8, dw), in.range(-8, dh), in.range(-8, dw + 8),
                       in.range(-8, dh + 8)};
  const int32_t orientation = in.range(-1, 4);
  // The limits run from -1 to two past the source's real size, so a scaler that trusted them would
  // read outside the source.
  const int32_t limitW = in.range(-1, sw + 2), limitH = in.range(-1, sh + 2);
  const int32_t stepMode = in.range(0, 3);
  // The flag is read only when both images exist; without them neither scaler runs.
  if (ok && in.flag()) {
    qel_kst_tak_ImageSizeReducer r;
    qel_kst_tak_construct_ImageSizeReducer(&r, heap);
    if (qel_kst_tak_ImageSizeReducer_init(&r, format, in.range(-1, 320), in.range(0, 4)) ==
        QEL_OK) {
      // These fields are set after init, so nothing init does can overwrite them.
      r.orientation = orientation;
      r.srcLimitWidth = limitW;
      r.srcLimitHeight = limitH;
      qel_kst_tak_ImageSizeReducer_reduce2(&r, &dst, &src, &rect, in.range(-10, 33000),
                                           in.range(-10, 33000), in.range(-70000, 70000),
                                           in.range(-70000, 70000), stepMode);
    }
    // Runs whether or not init succeeded, so that a scaler refused halfway also returns its
    // memory.
    qel_kst_tak_destruct_ImageSizeReducer(&r);
  } else if (ok) {
    qel_kst_tak_ImageSizeExpander e;
    qel_kst_tak_construct_ImageSizeExpander(&e, heap);
    if (qel_kst_tak_ImageSizeExpander_init(&e, format, in.range(0, 1), in.range(0, 4)) == QEL_OK) {
      e.orientation = orientation;
      e.srcLimitWidth = limitW;
      e.srcLimitHeight = limitH;
      // The ranges are wider than the reducer's: ratios go up to 400000 instead of 33000 and
      // offsets to 2000000 either way instead of 70000. Both start below zero for the ratios.
      qel_kst_tak_ImageSizeExpander_expand2(&e, &dst, &src, &rect, in.range(-10, 400000),
                                            in.range(-10, 400000), in.range(-2000000, 2000000),
                                            in.range(-2000000, 2000000), stepMode);
    }
    qel_kst_tak_destruct_ImageSizeExpander(&e);
  }
  release(&dst);
  release(&src);
}

// One number picks the source format and the converter together, so the source always suits the
// call. The destination's size and format are free, and a mismatch has to be refused or handled
// without leaving its buffer.
void convert(qel_kst_tak_Heap* heap, fuzz::Input& in) {
  const int32_t w = in.range(1, 200), h = in.range(1, 200);
  const bool sameSize = in.flag();
  // Half the flag values force equal sizes, because two independent draws from 1 to 200 would
  // seldom agree.
  const int32_t dw = sameSize ? w : in.range(1, 200), dh = sameSize ? h : in.range(1, 200);
  const int32_t which = in.range(0, 8);
  // Indexed by which, in step with the switch below: entry 4 is RGB565 and case 4 converts from
  // RGB565. A new converter needs an entry here, a case there and a larger upper bound for which.
  static constexpr int32_t kFrom[] = {
      QEL_FORMAT_RGB888,    QEL_FORMAT_RGB888, QEL_FORMAT_ARGB8888,          QEL_FORMAT_BGRA8888,
      QEL_FORMAT_RGB565,    QEL_FORMAT_RGB565, QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_YUV422_YUYV,
      QEL_FORMAT_YUV444_YUV};
  const int32_t to = formatOf(in);
  Image src, dst;
  if (makeImage(&src, heap, w, h, kFrom[which], in) && makeImage(&dst, heap, dw, dh, to, in)) {
    switch (which) {
      case 0:
        qel_kst_tak_ImageRgb888_toUint8888(&dst, &src);
        break;
      case 1:
        qel_kst_tak_ImageRgb888_toRgb565(&dst, &src);
        break;
      // Both 32-bit source formats go through the same two converters, and the flag picks the
      // target.
      case 2:
      case 3:
        if (in.flag()) {
          qel_kst_tak_ImageUint8888_toRgb888(&dst, &src);
        } else {
          qel_kst_tak_ImageUint8888_toRgb565(&dst, &src);
        }
        break;
      case 4:
        qel_kst_tak_ImageRgb565_toRgb888(&dst, &src);
        break;
      case 5:
        qel_kst_tak_ImageRgb565_toUint8888(&dst, &src);
        break;
      case 6:
        if (in.flag()) {
          qel_kst_tak_ImageYuv420Semiplanar_toRgb888(&dst, &src);
        } else {
          qel_kst_tak_ImageYuv420Semiplanar_toUint8888(&dst, &src);
        }
        break;
      case 7:
        if (in.flag()) {
          qel_kst_tak_ImageYuv422Interleaved_toRgb888(&dst, &src);
        } else {
          qel_kst_tak_ImageYuv422Interleaved_toUint8888(&dst, &src);
        }
        break;
      // Only which = 8 arrives here, with the YUV444 source.
      default:
        qel_kst_tak_ImageYuv444Interleaved_toRgb888(&dst, &src);
        break;
    }
  }
  release(&dst);
  release(&src);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // The 16 MiB are allocated once and reused, while the heap in them is constructed anew for each
  // input, so no allocation carries over.
  static std::vector<uint8_t> buffer(16u << 20);
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, buffer.data(), static_cast<uint32_t>(buffer.size()));
  fuzz::Input in(data, size);
  // Later rounds allocate from memory that earlier ones released, in blocks of other sizes.
  const int32_t rounds = in.range(1, 4);
  for (int32_t i = 0; i < rounds; ++i) {
    if (in.flag()) {
      scale(&heap, in);
    } else {
      convert(&heap, in);
    }
  }
  // Every image went back to the heap.
  fuzz::requireWhole(&heap);
  qel_kst_tak_destruct_Heap(&heap);
  return 0;
}
