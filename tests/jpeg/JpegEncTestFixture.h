// An encoder on a test heap, and whole-picture encoding into memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "JpegEncTestSupport.h"
#include "jpeg/JpegEnc.h"

namespace jpeg_enc_test {

struct EncodeParams {
  int32_t mcuWidth = 8, mcuHeight = 8, components = 3, quality = 230;
};

struct Encoder {
  TestEnvironment env;
  qel_JpegEnc enc{};

  explicit Encoder(uint32_t heapBytes = 1u << 21) : env(heapBytes) {
    EXPECT_EQ(qel_construct_JpegEnc(&enc, env.env()), QEL_OK);
    EXPECT_EQ(qel_JpegEnc_init(&enc), QEL_OK);
  }
  ~Encoder() { qel_destruct_JpegEnc(&enc); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  QelResult begin(const qel_Image* image, const EncodeParams& p) {
    return qel_JpegEnc_begin(&enc, image->format, image->width, image->height, p.mcuWidth,
                             p.mcuHeight, p.components, p.quality);
  }

  // Every MCU in raster order; the OR of the codes.
  QelResult writeMcus(const qel_Image* image) {
    QelResult code = QEL_OK;
    for (int32_t row = 0; row < enc.mcuRows; ++row)
      for (int32_t col = 0; col < enc.mcuColumns; ++col)
        code |= qel_JpegEnc_writeMCU(&enc, image, col * enc.mcuWidth, row * enc.mcuHeight);
    return code;
  }

  // begin, header, MCUs and end into a fresh memory output.
  std::vector<uint8_t> encode(const qel_Image* image, const EncodeParams& p) {
    MemoryOutput out(env.env());
    EXPECT_EQ(begin(image, p), QEL_OK);
    EXPECT_EQ(qel_JpegEnc_header(&enc, out.stream(), nullptr), QEL_OK);
    EXPECT_EQ(writeMcus(image), QEL_OK);
    EXPECT_EQ(qel_JpegEnc_end(&enc), QEL_OK);
    std::vector<uint8_t> bytes = out.bytes();
    EXPECT_EQ(qel_JpegEnc_getWriteSize(&enc), bytes.size());
    return bytes;
  }
};

// The luma a picture's samples stand for: Y of the YUV formats, the codec's
// Y of the (RGB565-widened) RGB of the others.
inline std::vector<uint8_t> sourceLuma(int32_t format, const Picture& p) {
  if (!isRgbFormat(format)) return p.y;
  std::vector<uint8_t> y;
  for (size_t i = 0; i < p.r.size(); ++i) {
    int32_t r = p.r[i], g = p.g[i], b = p.b[i];
    if (format == QEL_FORMAT_RGB565) {
      r = ((r >> 3) << 3) + 4;
      g = ((g >> 2) << 2) + 2;
      b = ((b >> 3) << 3) + 4;
    }
    y.push_back(static_cast<uint8_t>((9798 * r + 19235 * g + 3735 * b) >> 15));
  }
  return y;
}

}  // namespace jpeg_enc_test
