// Pieces the codec API fuzz targets share: caller images in any API format,
// process run to its end with a bound, and one work buffer per target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/Image.h"
#include "image/ImageData.h"
#include "jpeg/Pellucor.h"
#include "runtime/KernelChoice.h"
#include "tests/fuzz/FuzzEnvironment.h"

namespace fuzz {

// Inputs of odd length run the portable reference kernels (DCT, block
// colour conversion) instead of the SIMD ones, so that both are fuzzed; the
// choice reads no byte, so it leaves every input's meaning as it is.
inline void pickKernels(size_t inputSize) {
  qel::forceReferenceKernels(inputSize % 2 == 1);
}

// One input of a codec target: inputs above maxSize are passed over (they
// only slow the run), the others pick their kernels and run whole.
inline int runInput(const uint8_t* data, size_t size, size_t maxSize,
                    void (*run)(const uint8_t*, size_t)) {
  if (size > maxSize) return 0;
  pickKernels(size);
  run(data, size);
  return 0;
}

// Caller memory of a w x h image of a format with its descriptor.
struct CallerImage {
  std::vector<uint8_t> pixels;
  quelta_ImageData data{};
  CallerImage(int32_t w, int32_t h, int32_t format) {
    pixels.assign(qel_Image_getSize(w, h, format, 0), 0);
    data.width = w;
    data.height = h;
    data.planes[0] = pixels.data();
    const uint32_t y = qel_Image_getSize(w, h, format, 2);
    if (y != 0 && y < pixels.size()) {
      data.planes[1] = pixels.data() + y;
      data.planes[2] = data.planes[1] + qel_Image_getSize(w, h, format, 4);
    }
  }
};

// process until it stops answering 1; the last code.
inline QelResult processAll(quelta_Pellucor* h) {
  int32_t progress = 0;
  QelResult rc = QEL_IN_PROGRESS;
  for (int n = 0; n < 200000 && rc == QEL_IN_PROGRESS; ++n)
    rc = quelta_Pellucor_process(h, &progress);
  return rc;
}

// The JPEG an encode wrote into out (empty on failure).
inline std::vector<uint8_t> writtenFile(quelta_Pellucor* h, const std::vector<uint8_t>& out) {
  int32_t size = 0;
  if (quelta_Pellucor_getOutputSize(h, &size) != QEL_OK || size < 1 ||
      size > static_cast<int32_t>(out.size())) {
    return {};
  }
  return std::vector<uint8_t>(out.begin(), out.begin() + size);
}

// An encode set up on the handle, started and run to its end: the last code
// and the file written into out (empty unless the code is success).  The
// handle is left for the caller to stop.
struct Encoded {
  QelResult rc;
  std::vector<uint8_t> file;
};
inline Encoded encodeAll(quelta_Pellucor* h, const std::vector<uint8_t>& out) {
  QelResult rc = quelta_Pellucor_start(h);
  if (rc == QEL_OK) rc = processAll(h);
  return {rc, rc == QEL_OK ? writtenFile(h, out) : std::vector<uint8_t>{}};
}

// A written file read back from memory: its decode started, the picture's
// size in w x hh; the start's code (the handle is left for the caller to
// stop).
inline QelResult startDecodeOf(quelta_Pellucor* h, const std::vector<uint8_t>& file, int32_t* w,
                               int32_t* hh) {
  quelta_Pellucor_setFunction(h, PELLUCOR_FUNCTION_DECODE);
  quelta_Pellucor_setInputData(h, file.data(), static_cast<int32_t>(file.size()));
  const QelResult rc = quelta_Pellucor_start(h);
  quelta_Pellucor_getImageSize(h, w, hh);
  return rc;
}

}  // namespace fuzz
