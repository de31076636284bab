// libFuzzer target of the JPEG decoder: header, scan registration, begin and
// the decode of the picture into an image on the codec heap (poisoned in the
// fuzz build, so writes past a plane or a block reach the sanitizer).  The
// output format and the reduction follow from the input's size, so every
// input always takes the same road.  Pictures too large for the heap are
// decoded without an image, and at most a bounded number of MCUs is decoded,
// so that every input ends quickly.
//
// Seeds: the decoder test pictures in tests/jpeg/data.
#include <cstddef>
#include <cstdint>

#include "image/Image.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegDec.h"
#include "runtime/Environment.h"
#include "runtime/KernelChoice.h"
#include "tests/fuzz/FuzzEnvironment.h"

namespace {

constexpr uint32_t kHeapSize = 3u << 19;  // 1.5 MB: the decoder and a modest image
constexpr int64_t kMaxMcus = 1 << 15;

const int32_t kFormats[] = {
    QEL_FORMAT_YUV420_SEMIPLANAR, QEL_FORMAT_RGB888,
    QEL_FORMAT_RGBA8888,          QEL_FORMAT_RGB565,
    QEL_FORMAT_YUV420_PLANAR,     QEL_FORMAT_YUV422_PLANAR,
    QEL_FORMAT_YUV422_SEMIPLANAR, QEL_FORMAT_YUV422_UYVY,
    QEL_FORMAT_YVU420_SEMIPLANAR, QEL_FORMAT_YUV444_YUV,
    QEL_FORMAT_BGRA8888,          QEL_FORMAT_NONE,
};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

void decode(qel_Environment* env, const uint8_t* data, size_t size) {
  qel_JpegDec dec;
  qel_construct_JpegDec(&dec, &env->heap);
  qel_IStreamMemory memory;
  qel_construct_IStreamMemory(&memory, env);
  qel_Image image;
  qel_construct_Image(&image, &env->heap);
  const int32_t format = kFormats[size % kFormatCount];
  const auto shift = static_cast<int32_t>((size / kFormatCount) % 4);
  if (qel_JpegDec_init(&dec, 16, 16) == QEL_OK &&
      qel_IStreamMemory_setMemory(&memory, data, data + size) == QEL_OK &&
      qel_JpegDec_header(&dec, &memory.base) == QEL_OK) {
    qel_JpegDec_moveToScanHead(&dec);
    if (qel_JpegDec_begin(&dec, format, shift, 0) == QEL_OK) {
      qel_Image* out = nullptr;
      if (format != QEL_FORMAT_NONE &&
          qel_Image_init(&image, dec.scaledWidth, dec.scaledHeight, nullptr, format) == QEL_OK) {
        out = &image;
      }
      const int64_t rows = kMaxMcus / dec.mcuColumns + 1;
      for (int64_t r = 0; r < rows && dec.mcuRow < dec.mcuRows; ++r) {
        qel_JpegDec_readMCUScanline(&dec, out, 0, 0);
      }
    }
  }
  qel_Image_init(&image, 0, 0, nullptr, QEL_FORMAT_NONE);
  qel_JpegDec_end(&dec);
  qel_destruct_JpegDec(&dec);
  qel_destruct_IStreamMemory(&memory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Odd-length inputs run the portable reference kernels, even ones SIMD.
  qel::forceReferenceKernels(size % 2 == 1);
  fuzz::withCheckedEnvironment(fuzz::workBuffer(kHeapSize), kHeapSize,
                               [&](qel_Environment* env) { decode(env, data, size); });
  return 0;
}
