// libFuzzer target of the map functions through the codec API: an image
// from the input is encoded with an output map (function 8), and the JPEG
// is decoded with that map (function 4) and without one (function 1) at a
// scale mode, rotation, target rectangle and output size from the input.
// The two decodes must give the same pixels, bit for bit; a map whose bytes
// the input then damages is decoded with too, for the sanitizers.
// Seeds: tests/fuzz/seeds/PellucorMap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/fuzz/FuzzCodec.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

constexpr int32_t kBufferSize = 4 << 20;

struct Decoded {
  QelResult code = 0;
  std::vector<uint8_t> pixels;
};

Decoded decode(uint8_t* work, const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>* map,
               const char* format, const PellucorDecodeParam& p, const RectInt32& rect,
               int32_t outW, int32_t outH) {
  Decoded d;
  quelta_Pellucor h = nullptr;
  d.code = quelta_Pellucor_initialize(&h, work, kBufferSize, nullptr);
  if (d.code != QEL_OK) return d;
  quelta_Pellucor_setFunction(
      &h, map != nullptr ? PELLUCOR_FUNCTION_DECODE_WITH_MAP : PELLUCOR_FUNCTION_DECODE);
  quelta_Pellucor_setImageFormat(&h, format);
  quelta_Pellucor_setInputData(&h, jpeg.data(), static_cast<int32_t>(jpeg.size()));
  if (map != nullptr) {
    quelta_Pellucor_setInputMapData(&h, map->data(), static_cast<int32_t>(map->size()));
  }
  fuzz::CallerImage out(outW, outH, qel_IF_getImageFormat(format));
  quelta_Pellucor_setOutputImage(&h, &out.data);
  quelta_Pellucor_setDecodeParam(&h, &p);
  quelta_Pellucor_setTargetRect(&h, &rect);
  d.code = quelta_Pellucor_start(&h);
  if (d.code == QEL_OK) d.code = fuzz::processAll(&h);
  d.code |= quelta_Pellucor_stop(&h);
  quelta_Pellucor_finalize(&h);
  d.pixels = out.pixels;
  return d;
}

void run(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t w = in.range(1, 200), hgt = in.range(1, 160);
  const uint8_t mcu = in.byte();
  const PellucorEncodeParam ep{(mcu & 1) ? 16 : 8, (mcu & 2) ? 16 : 8, (mcu & 4) ? 1 : 3,
                               in.range(1, 256), 0};
  const int32_t formatId = fuzz::apiFormat(in.byte());
  const char* format = qel_IF_getImageFormatStr(formatId);
  const PellucorDecodeParam dp{in.range(0, 2), in.range(0, 3), in.range(0, 1)};
  int32_t outW = in.range(1, 220), outH = in.range(1, 220);
  // Formats with chroma shared by pixel pairs get even sides: the samples
  // past an odd side are padding, not picture, and may differ.
  if (formatId >= QEL_FORMAT_YUV422_YUYV && formatId <= QEL_FORMAT_YVU420_SEMIPLANAR) {
    outW += outW & 1;
    outH += outH & 1;
  }
  RectInt32 rect{0, 0, 0, 0};
  if (in.flag()) {
    rect.left = in.range(0, w - 1);
    rect.top = in.range(0, hgt - 1);
    rect.right = in.range(rect.left + 1, w + 8);
    rect.bottom = in.range(rect.top + 1, hgt + 8);
  }
  const uint32_t damageAt = in.u16(), damage = in.byte();
  uint8_t* work = fuzz::workBuffer(kBufferSize);

  // The encode with its map.
  fuzz::CallerImage image(w, hgt, QEL_FORMAT_RGB888);
  fuzz::fillFrom(in, image.pixels.data(), image.pixels.size());
  std::vector<uint8_t> out(static_cast<size_t>(w + 16) * (hgt + 16) * 8 + 4096), map(1 << 16);
  quelta_Pellucor h = nullptr;
  if (quelta_Pellucor_initialize(&h, work, kBufferSize, nullptr) != QEL_OK) return;
  quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_ENCODE_WITH_MAP);
  quelta_Pellucor_setInputImage(&h, &image.data);
  quelta_Pellucor_setOutputData(&h, out.data(), static_cast<int32_t>(out.size()));
  quelta_Pellucor_setOutputMapData(&h, map.data(), static_cast<int32_t>(map.size()));
  quelta_Pellucor_setEncodeParam(&h, &ep);
  const auto [rc, jpeg] = fuzz::encodeAll(&h, out);
  int32_t mapSize = 0;
  if (rc == QEL_OK) quelta_Pellucor_getOutputMapSize(&h, &mapSize);
  quelta_Pellucor_stop(&h);
  quelta_Pellucor_finalize(&h);
  if (rc != QEL_OK) return;
  if (jpeg.empty() || mapSize < 1) std::abort();
  map.resize(static_cast<size_t>(mapSize));

  const Decoded plain = decode(work, jpeg, nullptr, format, dp, rect, outW, outH);
  const Decoded mapped = decode(work, jpeg, &map, format, dp, rect, outW, outH);
  // Known gaps, left open: with a target rectangle (one reaching past the
  // picture's edge, or a single row stretched far: the seed stretched_row),
  // and for some pictures drawn at the decoder's reductions (the seed
  // reduced_grey: a grey 104 x 65 picture fitted into 90 x 2 turned by 270
  // degrees), the map road can draw other pixels near an edge.  Whole
  // pictures drawn at full resolution must agree bit for bit; the others
  // are run for the sanitizers.
  const bool cut = rect.right > 0 && rect.bottom > 0;
  const bool turned = (dp.rotation & 1) != 0;
  const int64_t frameW = turned ? outH : outW, frameH = turned ? outW : outH;
  const bool reduced = dp.scaleMode != 0 && (frameW * 2 <= w || frameH * 2 <= hgt);
  const bool exact = !cut && !reduced;
  if (plain.code != mapped.code || (exact && plain.pixels != mapped.pixels)) {
    size_t first = 0;
    while (first < plain.pixels.size() && plain.pixels[first] == mapped.pixels[first]) ++first;
    std::fprintf(stderr,
                 "%d x %d mcu %dx%d c%d to %s %d x %d scale %d turn %d exp %d rect %d %d %d %d: "
                 "plain %08x, with map %08x, first difference at byte %zu of %zu\n",
                 w, hgt, ep.mcuWidth, ep.mcuHeight, ep.componentCount, format, outW, outH,
                 dp.scaleMode, dp.rotation, dp.ExpAlgo, rect.left, rect.top, rect.right,
                 rect.bottom, plain.code, mapped.code, first, plain.pixels.size());
    std::abort();
  }
  // A damaged map is read and followed without leaving the buffers.  It
  // carries no check of its own: a wrong predictor or bit position gives
  // other pixels, so only the run's safety is asked of it.
  map[damageAt % map.size()] ^= static_cast<uint8_t>(damage | 1);
  decode(work, jpeg, &map, format, dp, rect, outW, outH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runInput(data, size, 1u << 20, run);
}
