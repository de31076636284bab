// Internal entry points of the expander workers, written once over both
// image records.  The exported workers of both copies wrap these.
#pragma once

#include <cstdint>

#include "image/Image.h"
#include "image/RectInt32.h"
#include "runtime/ResultCode.h"

namespace qel::scale {

// The Q15 geometry and limits every expander worker receives; rsx and rsy
// are already in the source's axes.
struct ExpandArgs {
  RectInt32 rect;
  int32_t rsx, rsy;
  int32_t limitW, limitH;
  int32_t orientation;
  int64_t offX, offY;
};

enum class PackedPixel { kRgb565, kThreeBytes, kFourBytes };

// The packed-pixel routine behind the _sub entries.
template <class ImageT>
QelResult expandPacked(PackedPixel pixel, bool bilinear, ImageT* dst, const ImageT* src,
                       const ExpandArgs& a, int32_t dstWidth, int32_t dstHeight, int32_t stepMode,
                       int32_t stepX, int32_t stepY);

template <class ImageT>
QelResult expandSemiplanar(bool is420, bool bilinear, ImageT* dst, const ImageT* src,
                           const ExpandArgs& a);

template <class ImageT>
QelResult expandPlanar(bool is420, bool bilinear, ImageT* dst, const ImageT* src,
                       const ExpandArgs& a);

template <class ImageT>
QelResult expandYuv422Interleaved(bool bilinear, ImageT* dst, const ImageT* src,
                                  const ExpandArgs& a);

}  // namespace qel::scale
