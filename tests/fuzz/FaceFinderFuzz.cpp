// libFuzzer target of the face finder and its trackers: the input chooses
// the frame size (tiny to wide and tall), every setting (window sizes,
// accuracy, rotations, colour gate, memory preference, search area, factors,
// tracking kind and count) and gives the pixels of a few frames, found with
// the built-in cascades in a heap of exactly the size the finder reports.
// Frames are semi-planar 4:2:0 in exactly sized planes, and the heap is
// poisoned between blocks in the fuzz build.  Seeds: tests/fuzz/seeds/FaceFinder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "face/detect/FaceFinder.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tests/fuzz/FuzzHeap.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

void run(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  int32_t w = 0, h = 0;
  switch (in.byte() % 3) {
    case 0:
      w = in.range(1, 120), h = in.range(1, 120);
      break;
    case 1:
      w = in.range(1, 1200), h = in.range(1, 40);
      break;
    default:
      w = in.range(1, 40), h = in.range(1, 1200);
      break;
  }
  const int32_t bytes = qel_kst_tak_FaceFinder_getBufferSize(w, h);
  if (bytes < 1 || bytes > (64 << 20)) return;
  std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, buffer.data(), static_cast<uint32_t>(bytes));
  qel_kst_tak_FaceFinder finder;
  qel_kst_tak_construct_FaceFinder(&finder, &heap);

  if (in.flag()) qel_kst_tak_FaceFinder_setMinDetectSize(&finder, in.range(-1, 200));
  if (in.flag()) qel_kst_tak_FaceFinder_setMaxDetectSize(&finder, in.range(-1, 1300));
  qel_kst_tak_FaceFinder_setAccuracy(&finder, in.range(-1, 6));
  qel_kst_tak_FaceFinder_setInclinationType(&finder, in.range(-1, 4));
  qel_kst_tak_FaceFinder_setUseColorMode(&finder, in.range(-1, 2));
  qel_kst_tak_FaceFinder_setMemoryPreference(&finder, in.range(-1, 4));
  qel_kst_tak_FaceFinder_setMaxTrackNum(&finder, in.range(-1, 25));
  qel_kst_tak_FaceFinder_setTrackType(&finder, in.range(-1, 4));
  qel_kst_tak_FaceFinder_setTrackStability(&finder, in.range(-1, 3));
  qel_kst_tak_FaceFinder_setSearchAroundCount(&finder, in.range(-1, 5));
  if (in.flag()) {
    const RectInt32 area{in.range(-10, w), in.range(-10, h), in.range(-10, w + 10),
                         in.range(-10, h + 10)};
    qel_kst_tak_FaceFinder_setSearchArea(&finder, &area);
  }
  if (in.flag())
    qel_kst_tak_FaceFinder_setFactor(&finder, in.range(-1, 70000), in.range(-1, 70000));
  const int frames = in.range(1, 3);
  if (qel_kst_tak_FaceFinder_init(&finder, w, h) == QEL_OK) {
    std::vector<uint8_t> y(static_cast<size_t>(w) * h);
    std::vector<uint8_t> uv(
        qel_kst_tak_Image_getSize(w, h, QEL_FORMAT_YUV420_SEMIPLANAR, QEL_IMAGE_SIZE_CHROMA));
    for (int f = 0; f < frames; ++f) {
      fuzz::fillFrom(in, y.data(), y.size());
      fuzz::fillFrom(in, uv.data(), uv.size());
      in.bytes(static_cast<size_t>(in.range(0, 64)));  // the next frame moves
      qel_kst_tak_Image image;
      qel_kst_tak_construct_Image(&image, nullptr);
      uint8_t* planes[2] = {y.data(), uv.data()};
      if (qel_kst_tak_Image_init(&image, w, h, planes, QEL_FORMAT_YUV420_SEMIPLANAR) != QEL_OK) {
        break;
      }
      if (in.flag()) {
        qel_kst_tak_FaceFinder_detect(&finder, &image);
      } else {
        int32_t more = 1, index = 0;
        qel_kst_tak_FaceFinder_start(&finder, &image, in.range(0, 50));
        for (int n = 0; n < 10000 && more == 1; ++n) {
          qel_kst_tak_FaceFinder_process(&finder, &index, &more);
        }
      }
      int32_t faces = 0;
      qel_kst_tak_FaceFinder_getFaceNum(&finder, &faces);
      for (int32_t i = -1; i <= faces; ++i) {
        qel_kst_tak_FaceFinderFace face{};
        qel_kst_tak_FaceFinder_getFace(&finder, i, &face);
      }
    }
  }
  qel_kst_tak_destruct_FaceFinder(&finder);
  // Everything the finder took is back: the whole heap is one block.
  fuzz::requireWhole(&heap);
  qel_kst_tak_destruct_Heap(&heap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  run(data, size);
  return 0;
}
