// The PG face crops and the template smile scorer on arbitrary inputs: crops
// of any source format and size through any model and interpolation, with
// and without integral images, the crop models from any box, and the scorer
// on any face with any landmarks.  Every call answers a code without reading
// or writing outside its images and tables, and after each face the
// scorer's heap holds as much free space as before it.
#include <cstdint>
#include <vector>

#include "face/register/FaceReg.h"
#include "face/register/FaceRegPGCrop.h"
#include "face/register/SmileDetectSVM.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tests/fuzz/FuzzHeap.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzRegFrame.h"

namespace {

using fuzz::largestBlock;

struct Scorer {
  std::vector<uint8_t> buffer;
  qel_kst_tak_Heap heap{};
  qel_kst_tak_SmileDetectSVM svm{};
  uint32_t freeAfterInit = 0;
  Scorer() : buffer(size_t(qel_kst_tak_SmileDetectSVM_getBufferSize())) {
    qel_kst_tak_construct_Heap(&heap, buffer.data(), uint32_t(buffer.size()));
    if (qel_kst_tak_construct_SmileDetectSVM(&svm, &heap) != QEL_OK ||
        qel_kst_tak_SmileDetectSVM_init(&svm) != QEL_OK)
      __builtin_trap();
    freeAfterInit = largestBlock(&heap, uint32_t(buffer.size()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scorer scorer;
  fuzz::Input in(data, size);
  static constexpr int32_t kFormats[] = {QEL_FORMAT_UINT8,
                                         QEL_FORMAT_RGB888,
                                         QEL_FORMAT_BGR888,
                                         QEL_FORMAT_RGBA8888,
                                         QEL_FORMAT_ARGB8888,
                                         QEL_FORMAT_YUV422_YUYV,
                                         QEL_FORMAT_YUV420_PLANAR,
                                         QEL_FORMAT_YUV420_SEMIPLANAR,
                                         QEL_FORMAT_YVU422_SEMIPLANAR,
                                         QEL_FORMAT_YUV422_YVYU,
                                         QEL_FORMAT_RGB565,
                                         QEL_FORMAT_YUV444_PLANAR};
  const int32_t format = kFormats[in.byte() % (sizeof kFormats / sizeof kFormats[0])];
  const int32_t sw = in.range(0, 90), sh = in.range(0, 90);
  const int32_t dw = in.range(0, 70), dh = in.range(0, 70);
  const int32_t interpolation = in.range(-1, 2);
  qel_kst_tak_Mvec6F32 model{};
  if (in.flag()) {
    model = {int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32()),
             int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32())};
  } else {
    const int32_t x = in.range(-200, 200), y = in.range(-200, 200), s = in.range(-5, 200);
    const int32_t direction = in.range(0, 9);
    qel_kst_tak_FaceRegPG_calcFaceCropParam(x, y, s, in.range(-2, 80), &model, direction);
  }
  // Sources of the formats the crops read and a few they refuse, over
  // buffers of exactly their size (an empty one stays without a format).
  fuzz::FuzzFrame src;
  src.init(in, sw, sh, format, nullptr);
  std::vector<uint8_t> out(size_t(dw) * dh + 1);
  qel_kst_tak_Image dst;
  qel_kst_tak_construct_Image(&dst, nullptr);
  qel_kst_tak_Image_init(&dst, dw, dh, out.data(), QEL_FORMAT_UINT8);
  qel_kst_tak_FaceRegPG_cropImage(&dst, &src.image, &model, interpolation);
  qel_kst_tak_FaceRegPG_cropImage_nearest_hasIntersection(&dst, &model, &src.image);
  {
    std::vector<uint8_t> heapBuffer(1 << 16);
    qel_kst_tak_Heap heap;
    qel_kst_tak_construct_Heap(&heap, heapBuffer.data(), uint32_t(heapBuffer.size()));
    qel_kst_tak_FaceFinderImage32 integral;
    qel_kst_tak_construct_FaceFinderImage32(&integral, &heap);
    // Sized for the destination, or smaller to be refused.
    const int32_t shrink = in.range(0, 2);
    if (qel_kst_tak_FaceFinderImage32_init(&integral, dw - shrink, dh) == QEL_OK) {
      qel_kst_tak_FaceRegPG_cropImage2(&dst, &integral, &src.image, &model, interpolation);
    }
    qel_kst_tak_destruct_FaceFinderImage32(&integral);
  }
  RectInt32 a{in.range(-100, 100), in.range(-100, 100), in.range(-100, 100), in.range(-100, 100)};
  RectInt32 b{int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32()), int32_t(in.u32())};
  qel_kst_tak_FaceRegPG_calcRectCropParam(&a, &b, &model);
  qel_kst_tak_FaceRegPG_calcResizeParam(in.range(-5, 100), in.range(-5, 40000), &model);

  // The scorer on the crop (when it is 60 wide) or the source itself, with
  // landmarks near the face or anywhere.
  qel_kst_tak_FaceRegCoords landmarks{};
  const bool near = in.flag();
  for (auto& p : landmarks.points) {
    p.x = near ? in.range(-20, 80) : int32_t(in.u32());
    p.y = near ? in.range(-20, 80) : int32_t(in.u32());
  }
  int32_t score = -1;
  qel_kst_tak_SmileDetectSVM_detectSmile(&scorer.svm, in.flag() ? &dst : &src.image, &landmarks,
                                         &score);
  if (score < -1 || score > 255) __builtin_trap();
  if (largestBlock(&scorer.heap, uint32_t(scorer.buffer.size())) != scorer.freeAfterInit)
    __builtin_trap();
  return 0;
}
