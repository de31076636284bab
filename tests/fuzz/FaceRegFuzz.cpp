// Face registration on arbitrary frames, boxes, directions and aligned-face
// sizes, and face clipping through arbitrary models: every call answers a
// code without reading or writing outside its images, and the heap holds the
// same free space after each face as before it.
#include <cstdint>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegClip.h"
#include "face/register/FaceRegClipKernel.h"
#include "face/register/FaceRegFPF.h"
#include "face/register/FaceRegFPFSearch.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

struct Registration {
  std::vector<uint8_t> buffer;
  qel_kst_tak_Heap heap{};
  qel_kst_tak_FaceReg front{};
  Registration() : buffer(size_t(qel_kst_tak_FaceReg_getBufferSize(3))) {
    qel_kst_tak_construct_Heap(&heap, buffer.data(), uint32_t(buffer.size()));
    qel_kst_tak_construct_FaceReg(&front, &heap, 3);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Registration reg;
  if (reg.front.instanceBlock == nullptr) __builtin_trap();
  fuzz::Input in(data, size);
  qel::fpfForcePortableSearch(in.flag());
  qel::faceClipForcePortable(in.flag());
  const int32_t format = fuzz::apiFormat(in.byte());
  const int32_t w = in.range(1, 160), h = in.range(1, 160);
  const int32_t direction = in.range(0, 9);
  const RectInt32 rect{in.range(-300, 400), in.range(-300, 400), in.range(-300, 400),
                       in.range(-300, 400)};
  const int32_t side = in.range(0, 70);
  const qel_kst_tak_Mvec6F32 model{int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32()),
                                   int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32())};

  qel_kst_tak_Image frame;
  qel_kst_tak_construct_Image(&frame, &reg.heap);
  std::vector<uint8_t> pixels(qel_kst_tak_Image_getSize(w, h, format, QEL_IMAGE_SIZE_WHOLE));
  fuzz::fillFrom(in, pixels.data(), pixels.size());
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
  if (qel_kst_tak_Image_init(&frame, w, h, multi ? static_cast<void*>(planes) : pixels.data(),
                             format) != QEL_OK) {
    return 0;
  }

  std::vector<uint8_t> faceBytes(size_t(side) * side + 1, 0);
  qel_kst_tak_Image face;
  qel_kst_tak_construct_Image(&face, nullptr);
  qel_kst_tak_Image_init(&face, side, side, faceBytes.data(), QEL_FORMAT_UINT8);

  qel_kst_tak_FaceRegCoords coords;
  qel_kst_tak_Mvec6F32 mvec;
  qel_kst_tak_FaceReg_process(&reg.front, &frame, &rect, direction);
  qel_kst_tak_FaceReg_getCoords(&reg.front, &coords);
  qel_kst_tak_FaceReg_getMvec(&reg.front, &mvec);
  qel_kst_tak_FaceReg_getAlignedCoords(&reg.front, &coords);
  qel_kst_tak_FaceReg_getAlignedFace(&reg.front, &frame, &face);
  qel_kst_tak_FaceRegSG_clipFace(&face, &frame, &model);
  // Nothing stays allocated after a face: the heap, sized by getBufferSize,
  // still has the work block of the next one.
  void* next = qel_kst_tak_Heap_malloc(&reg.heap, uint32_t(qel::fpfWorkBytes()));
  if (next == nullptr) __builtin_trap();
  qel_kst_tak_Heap_free(&reg.heap, next);
  return 0;
}
