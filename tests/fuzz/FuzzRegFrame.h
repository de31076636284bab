// What the registration targets fuzz alike: a frame of any API format and
// size over the input's bytes, a face box and direction, an aligned face of
// any side, and the front's whole road from one box to the aligned face.
#pragma once

#include <cstdint>
#include <vector>

#include "face/register/FaceReg.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tests/fuzz/FuzzInput.h"

namespace fuzz {

// One face to register, read from the input in a fixed order (format, size,
// direction, box, aligned side) so that a seed keeps its meaning.
struct RegCase {
  int32_t format = 0, w = 0, h = 0, direction = 0;
  RectInt32 rect{};
  int32_t side = 0;
};

inline RegCase readRegCase(Input& in) {
  RegCase c;
  c.format = apiFormat(in.byte());
  c.w = in.range(1, 160);
  c.h = in.range(1, 160);
  c.direction = in.range(0, 9);
  c.rect =
      RectInt32{in.range(-300, 400), in.range(-300, 400), in.range(-300, 400), in.range(-300, 400)};
  c.side = in.range(0, 70);
  return c;
}

// A frame over the input's remaining bytes; its planes follow one another in
// one buffer as the format's sizes place them.  The crop and smile targets
// take it as their source too.
struct FuzzFrame {
  std::vector<uint8_t> pixels;
  qel_kst_tak_Image image{};

  FuzzFrame(const FuzzFrame&) = delete;
  FuzzFrame& operator=(const FuzzFrame&) = delete;
  FuzzFrame() = default;

  // False when the format refuses the size (nothing to register then); a
  // size of no bytes leaves the image as constructed, without a format.
  bool init(const Input& in, int32_t w, int32_t h, int32_t format, qel_kst_tak_Heap* heap) {
    qel_kst_tak_construct_Image(&image, heap);
    const uint32_t bytes = qel_kst_tak_Image_getSize(w, h, format, QEL_IMAGE_SIZE_WHOLE);
    if (bytes == 0 || bytes == QEL_IMAGE_SIZE_OVERFLOW) return false;
    pixels.assign(bytes, 0);
    fillFrom(in, pixels.data(), pixels.size());
    uint8_t* planes[3] = {pixels.data(), nullptr, nullptr};
    const uint32_t luma = qel_kst_tak_Image_getSize(w, h, format, QEL_IMAGE_SIZE_Y);
    if (luma != 0 && luma < pixels.size()) {
      planes[1] = pixels.data() + luma;
      const uint32_t u = qel_kst_tak_Image_getSize(w, h, format, QEL_IMAGE_SIZE_U);
      planes[2] = u != 0 ? planes[1] + u : planes[1];
    }
    const bool multi = qel_kst_tak_Image_isYuvPlanar(format) ||
                       qel_kst_tak_Image_isYuvSemiplanar(format) ||
                       qel_kst_tak_Image_isYvuSemiplanar(format);
    return qel_kst_tak_Image_init(&image, w, h, multi ? static_cast<void*>(planes) : pixels.data(),
                                  format) == QEL_OK;
  }
  bool init(const Input& in, const RegCase& c, qel_kst_tak_Heap* heap) {
    return init(in, c.w, c.h, c.format, heap);
  }
};

// A "UINT8" aligned face of side x side over its own bytes (one spare byte,
// so that a side of 0 still has a valid pointer).
struct FuzzFace {
  std::vector<uint8_t> bytes;
  qel_kst_tak_Image image{};

  explicit FuzzFace(int32_t side) : bytes(size_t(side) * side + 1, 0) {
    qel_kst_tak_construct_Image(&image, nullptr);
    qel_kst_tak_Image_init(&image, side, side, bytes.data(), QEL_FORMAT_UINT8);
  }
  FuzzFace(const FuzzFace&) = delete;
  FuzzFace& operator=(const FuzzFace&) = delete;
};

// The front's road for one box: registration, then every getter and the
// aligned face.
inline void registerFace(qel_kst_tak_FaceReg* front, FuzzFrame& frame, const RegCase& c,
                         FuzzFace& face) {
  qel_kst_tak_FaceRegCoords coords;
  qel_kst_tak_Mvec6F32 mvec;
  qel_kst_tak_FaceReg_process(front, &frame.image, &c.rect, c.direction);
  qel_kst_tak_FaceReg_getCoords(front, &coords);
  qel_kst_tak_FaceReg_getMvec(front, &mvec);
  qel_kst_tak_FaceReg_getAlignedCoords(front, &coords);
  qel_kst_tak_FaceReg_getAlignedFace(front, &frame.image, &face.image);
}

}  // namespace fuzz
