// The codec side of groupphoto and its benchmark: frames decoded from JPEG
// into semi-planar YUV 4:2:0 (optionally stretched), images encoded to JPEG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "jpeg/Pellucor.h"

namespace groupphoto {

inline constexpr const char* kYuv = "YUV420_SEMIPLANAR";

inline bool readFile(const std::filesystem::path& p, std::vector<uint8_t>* bytes) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !bytes->empty();
}

inline bool writeFile(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// A semi-planar frame in caller memory.
struct Frame {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  quelta_ImageData data{};
  void init(int32_t w, int32_t h) {
    width = w;
    height = h;
    const size_t luma = static_cast<size_t>(w) * h;
    pixels.assign(luma + static_cast<size_t>(w) * ((h + 1) / 2), 128);
    data.width = w;
    data.height = h;
    data.planes[0] = pixels.data();
    data.planes[1] = pixels.data() + luma;
    data.planes[2] = nullptr;
  }
};

// Runs a started codec operation to its end.
inline QelResult processAll(quelta_Pellucor* codec) {
  int32_t progress = 0;
  QelResult rc = QEL_IN_PROGRESS;
  for (int n = 0; rc == QEL_IN_PROGRESS && n < 1000000; ++n) {
    rc = quelta_Pellucor_process(codec, &progress);
  }
  return rc;
}

// A codec object over its own buffer for one kind of operation.
class Codec {
 public:
  Codec(const char* format, int32_t width, int32_t height, int32_t functions) {
    const int32_t size =
        quelta_Pellucor_getBufferSize(format, width, height, width, height, functions);
    if (size <= 0) return;
    buffer_.assign(static_cast<size_t>(size), 0);
    if (quelta_Pellucor_initialize(&handle_, buffer_.data(), size, nullptr) != QEL_OK) {
      handle_ = nullptr;
    }
  }
  ~Codec() {
    if (handle_ != nullptr) quelta_Pellucor_finalize(&handle_);
  }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  quelta_Pellucor* h() { return handle_ != nullptr ? &handle_ : nullptr; }

 private:
  std::vector<uint8_t> buffer_;
  quelta_Pellucor handle_ = nullptr;
};

// Decodes JPEG data into a semi-planar frame of the picture's size, or
// stretched to width x height when they are not 0.
inline QelResult decodeFrame(Codec& codec, const std::vector<uint8_t>& jpeg, Frame* frame,
                             int32_t width = 0, int32_t height = 0) {
  quelta_Pellucor* h = codec.h();
  if (h == nullptr) return QEL_ERROR_MALLOC;
  QelResult rc = quelta_Pellucor_setFunction(h, PELLUCOR_FUNCTION_DECODE);
  rc |= quelta_Pellucor_setImageFormat(h, kYuv);
  rc |= quelta_Pellucor_setInputData(h, jpeg.data(), static_cast<int32_t>(jpeg.size()));
  // Bilinear only when stretching: at the picture's own size the drawer still
  // runs its expander, and the bilinear one changes the luma there (a mean
  // difference of 3.4 levels, up to 89, on the default burst), while nearest
  // gives the decoded pixels.
  const PellucorDecodeParam stretch{width > 0 ? 2 : 0, 0, width > 0 ? 1 : 0};
  rc |= quelta_Pellucor_setDecodeParam(h, &stretch);
  if (rc != QEL_OK) return rc;
  rc = quelta_Pellucor_start(h);
  if (rc != QEL_OK) return rc;
  int32_t w = 0, hh = 0;
  rc = quelta_Pellucor_getImageSize(h, &w, &hh);
  if (rc == QEL_OK && (w <= 0 || hh <= 0)) rc = QEL_ERROR_IO;
  if (rc == QEL_OK) {
    if (width > 0) {
      w = width;
      hh = height;
    }
    if (frame->width != w || frame->height != hh) frame->init(w, hh);
    rc = quelta_Pellucor_setOutputImage(h, &frame->data);
  }
  if (rc == QEL_OK) rc = processAll(h);
  quelta_Pellucor_stop(h);
  return rc;
}

// Encodes an image of the named format into JPEG bytes.
inline QelResult encodeImage(const char* format, const quelta_ImageData& image,
                             std::vector<uint8_t>* jpeg) {
  Codec codec(format, image.width, image.height, PELLUCOR_FUNCTION_ENCODE);
  quelta_Pellucor* h = codec.h();
  if (h == nullptr) return QEL_ERROR_MALLOC;
  jpeg->assign(static_cast<size_t>(image.width) * image.height * 3 + 65536, 0);
  QelResult rc = quelta_Pellucor_setFunction(h, PELLUCOR_FUNCTION_ENCODE);
  rc |= quelta_Pellucor_setImageFormat(h, format);
  rc |= quelta_Pellucor_setInputImage(h, &image);
  rc |= quelta_Pellucor_setOutputData(h, jpeg->data(), static_cast<int32_t>(jpeg->size()));
  PellucorEncodeParam enc{};
  rc |= quelta_Pellucor_getEncodeParam(h, &enc);
  enc.mcuWidth = 16;
  enc.mcuHeight = 16;
  enc.quality = 230;
  rc |= quelta_Pellucor_setEncodeParam(h, &enc);
  if (rc != QEL_OK) return rc;
  rc = quelta_Pellucor_start(h);
  if (rc == QEL_OK) rc = processAll(h);
  int32_t size = 0;
  if (rc == QEL_OK) rc = quelta_Pellucor_getOutputSize(h, &size);
  quelta_Pellucor_stop(h);
  if (rc == QEL_OK) jpeg->resize(static_cast<size_t>(size));
  return rc;
}

}  // namespace groupphoto
