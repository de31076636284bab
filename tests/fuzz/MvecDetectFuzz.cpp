// libFuzzer target of the motion detector: the input chooses the input
// size, work-size limit, pyramid plan (smallest level, points, range,
// coarse share), block size and model type, and gives the pixels of a few
// frames (each the last one moved and changed), measured with and without
// a hint in a heap of exactly the size the detector reports beside the
// frame.  Seeds: tests/fuzz/seeds/MvecDetect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "align/MvecDetect.h"
#include "image/Image.h"
#include "runtime/Heap.h"
#include "tests/fuzz/FuzzHeap.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

void run(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t width = in.range(-1, 2000), height = in.range(-1, 1500),
                maxSide = in.range(-1, 1100);
  // Plans of the sizes the engine makes: the coarsest level at most 64
  // pixels across and a coarse share up to a quarter, so that its dense
  // search stays small (a full-size coarsest level with a wide share is a
  // search of minutes, whatever the input).
  const int32_t plan[5] = {in.range(8, 64), in.range(-1, 300), in.range(-1, 100), in.range(0, 6),
                           in.range(0, 25)};
  const int32_t blockSize = in.range(-1, 17), mvecType = in.range(-1, 8);
  int32_t shrink = 0;
  const auto setUp = [&](qel_kst_tak_MvecDetect* d, qel_kst_tak_Heap* heap) {
    qel_kst_tak_construct_MvecDetect(d, heap);
    shrink = qel_kst_tak_MvecDetect_setInputImageParam(d, maxSide, width, height);
    qel_kst_tak_MvecDetect_setResoParam(d, plan[0], plan[1], plan[2], plan[3], plan[4]);
    d->blockSize = blockSize;
    d->mvecType = mvecType;
  };
  qel_kst_tak_MvecDetect probe;
  setUp(&probe, nullptr);
  const int32_t bytes = qel_kst_tak_MvecDetect_getBufferSize(&probe);
  if (bytes < 1 || shrink < 1 || probe.workWidth < 1 || probe.workHeight < 1 ||
      bytes > (48 << 20)) {
    return;
  }
  // The detector's blocks and the caller's level-0 frame.
  const uint32_t total =
      static_cast<uint32_t>(bytes) +
      static_cast<uint32_t>(probe.workWidth) * static_cast<uint32_t>(probe.workHeight) + 64;
  std::vector<uint8_t> buffer(total);
  qel_kst_tak_Heap heap;
  qel_kst_tak_construct_Heap(&heap, buffer.data(), total);
  qel_kst_tak_MvecDetect d;
  setUp(&d, &heap);
  const QelResult begun = qel_kst_tak_MvecDetect_begin(&d);
  if (begun == QEL_OK) {
    const int32_t frames = in.range(1, 3);
    for (int32_t f = 0; f < frames; ++f) {
      qel_kst_tak_Image* level0 = &d.inputImages[0];
      if (qel_kst_tak_Image_init(level0, d.workWidth, d.workHeight, nullptr, QEL_FORMAT_UINT8) !=
          QEL_OK) {
        break;
      }
      for (int32_t y = 0; y < d.workHeight; ++y) {
        fuzz::fillFrom(in, level0->plane0 + intptr_t{y} * level0->pitch0,
                       static_cast<size_t>(d.workWidth));
      }
      in.bytes(static_cast<size_t>(in.range(0, 32)));  // the next frame moves
      // A model of any type fits in the hint's words: identity scales, a
      // translation from the input, the rest zero.
      int32_t hint[64] = {32768, 0, in.range(-200000, 200000), 0, 32768, in.range(-200000, 200000)};
      qel_kst_tak_MvecDetect_detectMvec(&d, in.flag() ? hint : nullptr, nullptr);
    }
    qel_kst_tak_Image_init(&d.inputImages[0], 0, 0, nullptr, QEL_FORMAT_NONE);
    qel_kst_tak_MvecDetect_end(&d);
    // Everything went back.
    fuzz::requireWhole(&heap);
  } else if (begun == QEL_ERROR_MALLOC) {
    std::abort();  // the reported size must hold begin
  }
  qel_kst_tak_destruct_Heap(&heap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  run(data, size);
  return 0;
}
