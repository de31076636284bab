// The reader of a three-byte RGB image at the image's own channel positions,
// for every conversion that reads "RGB888" or "BGR888" as its label says.
#pragma once

#include "image/ImageRgb.h"
#include "image/RgbToYuvPixels.h"

namespace qel {

// The channel positions the index function gives over the preset (0, 1, 2);
// it leaves all three at 0 for a format other than "RGB888" and "BGR888".
inline ThreeByteRgbReader indexedRgb(const qel_kst_tak_Image& src) {
  ThreeByteRgbReader read{0, 1, 2};
  qel_kst_tak_ImageRgb888_getRgbIndex(&src, &read.r, &read.g, &read.b);
  return read;
}
inline ThreeByteRgbReader indexedRgb(const qel_Image& src) {
  ThreeByteRgbReader read{0, 1, 2};
  qel_ImageRgb888_getRgbIndex(&src, &read.r, &read.g, &read.b);
  return read;
}

}  // namespace qel
