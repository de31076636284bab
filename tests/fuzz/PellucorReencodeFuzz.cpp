// libFuzzer target of re-encoding through the codec API (functions 16 and
// 32): the input's first bytes choose the output size, scale mode,
// rotation, target rectangle, MCU, quality, target size and division, and
// a length prefix splits the rest into an input map (function 32) and the
// JPEG.  A re-encode that answers success must have written a JPEG that
// decodes at the output size.  Seeds: tests/fuzz/seeds/PellucorReencode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/fuzz/FuzzCodec.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

constexpr int32_t kBufferSize = 6 << 20;

void run(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool withMaps = in.flag();
  const int32_t outW = in.range(1, 300), outH = in.range(1, 300);
  const PellucorDecodeParam dp{in.range(0, 2), in.range(0, 3), in.range(0, 1)};
  const uint8_t mcu = in.byte();
  const PellucorEncodeParam ep{(mcu & 1) ? 16 : 8, (mcu & 2) ? 16 : 8, (mcu & 4) ? 1 : 3,
                               in.range(1, 256), (mcu & 8) ? in.range(300, 60000) : 0};
  RectInt32 rect{0, 0, 0, 0};
  if (mcu & 16)
    rect = RectInt32{in.range(0, 64), in.range(0, 64), in.range(1, 400), in.range(1, 400)};
  const int32_t division = in.range(0, 8);
  const std::vector<uint8_t> inputMap = in.bytes(withMaps ? in.u16() % 4096 : 0);
  const std::vector<uint8_t> jpeg = in.bytes(in.restSize());
  if (jpeg.empty()) return;
  uint8_t* work = fuzz::workBuffer(kBufferSize);

  quelta_Pellucor h = nullptr;
  if (quelta_Pellucor_initialize(&h, work, kBufferSize, nullptr) != QEL_OK) return;
  std::vector<uint8_t> out(static_cast<size_t>(outW + 16) * (outH + 16) * 8 + 4096),
      outMap(1 << 16);
  quelta_Pellucor_setFunction(
      &h, withMaps ? PELLUCOR_FUNCTION_REENCODE_WITH_MAPS : PELLUCOR_FUNCTION_REENCODE);
  quelta_Pellucor_setInputData(&h, jpeg.data(), static_cast<int32_t>(jpeg.size()));
  if (withMaps && !inputMap.empty()) {
    quelta_Pellucor_setInputMapData(&h, inputMap.data(), static_cast<int32_t>(inputMap.size()));
  }
  if (withMaps) {
    quelta_Pellucor_setOutputMapData(&h, outMap.data(), static_cast<int32_t>(outMap.size()));
  }
  quelta_Pellucor_setOutputData(&h, out.data(), static_cast<int32_t>(out.size()));
  quelta_Pellucor_setReencodeOutputSize(&h, outW, outH);
  quelta_Pellucor_setDecodeParam(&h, &dp);
  quelta_Pellucor_setEncodeParam(&h, &ep);
  quelta_Pellucor_setTargetRect(&h, &rect);
  quelta_Pellucor_setDivisionNum(&h, division);
  QelResult rc = quelta_Pellucor_start(&h);
  int32_t w = 0, hh = 0;
  quelta_Pellucor_getImageSize(&h, &w, &hh);
  // Pictures above 4 megapixels are stopped after their header: every strip
  // decodes the input again.
  if (rc == QEL_OK && int64_t{w} * hh <= (4 << 20))
    rc = fuzz::processAll(&h);
  else
    rc |= QEL_ERROR_GENERAL;
  const std::vector<uint8_t> file =
      rc == QEL_OK ? fuzz::writtenFile(&h, out) : std::vector<uint8_t>{};
  quelta_Pellucor_stop(&h);
  if (rc == QEL_OK) {
    if (file.empty()) std::abort();
    int32_t fw = 0, fh = 0;
    if (fuzz::startDecodeOf(&h, file, &fw, &fh) != QEL_OK) std::abort();
    if (fw != outW || fh != outH) std::abort();
    quelta_Pellucor_stop(&h);
  }
  quelta_Pellucor_finalize(&h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runInput(data, size, 1u << 20, run);
}
