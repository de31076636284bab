// libFuzzer target of encoding through the codec API: the input chooses the
// format (every API format), an odd or extreme size, the MCU, components,
// quality, division and target size, and gives the pixels; a file the
// encode answers success for must decode back, at its size, through the
// same API.  Seeds: tests/fuzz/seeds/PellucorEncode.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/fuzz/FuzzCodec.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

constexpr int32_t kBufferSize = 6 << 20;

struct Shape {
  int32_t w, h;
};

Shape shapeOf(fuzz::Input& in) {
  switch (in.byte() % 4) {
    case 0:
      return {in.range(1, 64), in.range(1, 64)};
    case 1:  // wide and short
      return {in.range(1, 4000), in.range(1, 9)};
    case 2:  // narrow and tall
      return {in.range(1, 9), in.range(1, 4000)};
    default:
      return {in.range(1, 400), in.range(1, 300)};
  }
}

void run(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t format = fuzz::apiFormat(in.byte());
  const Shape s = shapeOf(in);
  const uint8_t mcu = in.byte();
  PellucorEncodeParam p{(mcu & 1) ? 16 : 8, (mcu & 2) ? 16 : 8, (mcu & 4) ? 1 : 3,
                        in.range(-5, 300), (mcu & 8) ? in.range(200, 40000) : 0};
  const int32_t division = in.range(0, 40);
  const char* name = qel_IF_getImageFormatStr(format);
  // The encode in its format, the decode back in RGB888.
  const int32_t encodeNeed = quelta_Pellucor_getBufferSize(name, s.w, s.h, s.w, s.h, 2);
  const int32_t decodeNeed = quelta_Pellucor_getBufferSize("RGB888", s.w, s.h, s.w, s.h, 1);
  const int32_t need = encodeNeed > decodeNeed ? encodeNeed : decodeNeed;
  if (encodeNeed < 1 || decodeNeed < 1 || need > kBufferSize) return;
  uint8_t* work = fuzz::workBuffer(kBufferSize);

  fuzz::CallerImage image(s.w, s.h, format);
  fuzz::fillFrom(in, image.pixels.data(), image.pixels.size());
  std::vector<uint8_t> out(static_cast<size_t>(s.w + 16) * (s.h + 16) * 8 + 4096);
  quelta_Pellucor h = nullptr;
  if (quelta_Pellucor_initialize(&h, work, need, nullptr) != QEL_OK) return;
  quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_ENCODE);
  quelta_Pellucor_setImageFormat(&h, name);
  quelta_Pellucor_setInputImage(&h, &image.data);
  quelta_Pellucor_setOutputData(&h, out.data(), static_cast<int32_t>(out.size()));
  quelta_Pellucor_setEncodeParam(&h, &p);
  quelta_Pellucor_setDivisionNum(&h, division);
  const auto [rc, file] = fuzz::encodeAll(&h, out);
  quelta_Pellucor_stop(&h);

  if (rc == QEL_OK) {
    if (file.empty()) std::abort();  // success without a file
    // What was written decodes back at its size.
    fuzz::CallerImage back(s.w, s.h, QEL_FORMAT_RGB888);
    quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_DECODE);
    quelta_Pellucor_setImageFormat(&h, "RGB888");
    quelta_Pellucor_setInputData(&h, file.data(), static_cast<int32_t>(file.size()));
    quelta_Pellucor_setOutputImage(&h, &back.data);
    QelResult d = quelta_Pellucor_start(&h);
    int32_t w = 0, hh = 0;
    quelta_Pellucor_getImageSize(&h, &w, &hh);
    if (d == QEL_OK) d = fuzz::processAll(&h);
    quelta_Pellucor_stop(&h);
    if (d != QEL_OK || w != s.w || hh != s.h) {
      std::fprintf(stderr, "%s %d x %d mcu %dx%d c%d q%d: decoded back %08x at %d x %d\n", name,
                   s.w, s.h, p.mcuWidth, p.mcuHeight, p.componentCount, p.quality, d, w, hh);
      std::abort();
    }
  }
  quelta_Pellucor_finalize(&h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runInput(data, size, 1u << 20, run);
}
