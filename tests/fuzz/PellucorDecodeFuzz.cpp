// libFuzzer target of decoding through the codec API: the first four bytes
// of an input choose the output format, scale mode, rotation, up-scaling
// algorithm, division and output size; the rest is the JPEG, decoded from
// memory into a caller image through start, process and stop.  The work
// buffer is poisoned in the fuzz build, so writes outside the heap's blocks
// reach the sanitizer; the output image lies in its own exactly sized
// block.  Pictures above 4 megapixels are stopped after their header so
// that every input ends quickly.
//
// Seeds (tests/fuzz/seeds/PellucorDecode): decoder test pictures, each behind
// four bytes of settings.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/Image.h"
#include "image/ImageData.h"
#include "jpeg/Pellucor.h"
#include "tests/fuzz/FuzzCodec.h"

namespace {

constexpr int32_t kBufferSize = 4 << 20;
constexpr int64_t kMaxPixels = 4 << 20;

const char* const kFormats[] = {
    "YUV420_SEMIPLANAR", "RGB888",     "RGBA8888", "RGB565", "ARGB8888", "YUV422_SEMIPLANAR",
    "YVU420_SEMIPLANAR", "YUV444_YUV",
};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

void decode(const uint8_t* settings, const uint8_t* jpeg, size_t size) {
  quelta_Pellucor handle = nullptr;
  if (quelta_Pellucor_initialize(&handle, fuzz::workBuffer(kBufferSize), kBufferSize, nullptr) !=
      QEL_OK)
    return;
  const char* format = kFormats[settings[0] % kFormatCount];
  const PellucorDecodeParam param{settings[1] % 3, (settings[1] >> 2) % 4, (settings[1] >> 4) & 1};
  const int32_t outW = 1 + settings[2] % 200;
  const int32_t outH = 1 + settings[3] % 200;
  quelta_Pellucor_setImageFormat(&handle, format);
  quelta_Pellucor_setFunction(&handle, PELLUCOR_FUNCTION_DECODE);
  quelta_Pellucor_setDecodeParam(&handle, &param);
  quelta_Pellucor_setDivisionNum(&handle, settings[1] >> 5);
  quelta_Pellucor_setInputData(&handle, jpeg, static_cast<int32_t>(size));
  quelta_Pellucor_start(&handle);
  int32_t w = 0, h = 0;
  quelta_Pellucor_getImageSize(&handle, &w, &h);
  if (int64_t{w} * h <= kMaxPixels) {
    const int32_t id = qel_IF_getImageFormat(format);
    std::vector<uint8_t> pixels(qel_Image_getSize(outW, outH, id, 0));
    quelta_ImageData image{outW, outH, {pixels.data(), nullptr, nullptr}};
    const uint32_t luma = qel_Image_getSize(outW, outH, id, 2);
    if (luma != 0 && luma < pixels.size()) image.planes[1] = pixels.data() + luma;
    quelta_Pellucor_setOutputImage(&handle, &image);
    int32_t progress = 0;
    for (int n = 0; n < 100000; ++n) {
      if (quelta_Pellucor_process(&handle, &progress) != QEL_IN_PROGRESS) break;
    }
  }
  quelta_Pellucor_stop(&handle);
  quelta_Pellucor_finalize(&handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::pickKernels(size);
  if (size < 5 || size > (1u << 24)) return 0;
  decode(data, data + 4, size - 4);
  return 0;
}
