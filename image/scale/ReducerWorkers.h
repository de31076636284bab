// Internal entry points of the reducer workers, written once over both image
// records.  The exported workers of both copies are thin wrappers around
// these.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/ResultCode.h"

namespace qel::scale {

// The Q12 geometry and limits every reducer worker receives.
struct ReduceArgs {
  RectInt32 rect;
  int32_t rx, ry, ox, oy;
  int32_t orientation;
  uint32_t* acc;
  int32_t limitW, limitH;
};

enum class PackedKind { kRgb565, kThreeBytes, kFourBytes };

// The packed-pixel routine behind the _sub entries: mirrors about
// dstWidth x dstHeight with the pixel steps of stepMode.
template <class ImageT>
QelResult reducePacked(PackedKind kind, ImageT* dst, const ImageT* src, const ReduceArgs& a,
                       int32_t dstWidth, int32_t dstHeight, int32_t stepMode, int32_t stepX,
                       int32_t stepY);

template <class ImageT>
QelResult reduceSemiplanar(bool is420, ImageT* dst, const ImageT* src, const ReduceArgs& a);

template <class ImageT>
QelResult reducePlanar(bool is420, ImageT* dst, const ImageT* src, const ReduceArgs& a);

template <class ImageT>
QelResult reduceYuv422Interleaved(ImageT* dst, const ImageT* src, const ReduceArgs& a);

}  // namespace qel::scale
