// The switch that forces the portable reference kernels (inverse and
// forward DCT, block coder, block colour conversion) in place of the SIMD ones: decodes
// at every reduction and into every block-converted format, and encodes of
// every MCU layout, give the same bytes both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg/JpegDct.h"
#include "jpeg/JpegHuffmanEnc.h"
#include "jpeg/Pellucor.h"
#include "runtime/KernelChoice.h"
#include "tests/jpeg/PellucorTestSupport.h"

namespace {

using pellucor_test::Api;
using pellucor_test::CallerImage;
using pellucor_test::processAll;
using pellucor_test::testPicture;

// Restores the CPU's choice however a test ends.
struct ReferenceKernels {
  explicit ReferenceKernels(bool on) { qel::forceReferenceKernels(on); }
  ~ReferenceKernels() { qel::forceReferenceKernels(false); }
};

std::vector<uint8_t> decode(const std::vector<uint8_t>& jpeg, const char* format, int32_t w,
                            int32_t h, bool reference) {
  ReferenceKernels kernels(reference);
  Api api(8 << 20);
  CallerImage out(w, h, qel_IF_getImageFormat(format));
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_DECODE);
  quelta_Pellucor_setImageFormat(api.h(), format);
  quelta_Pellucor_setInputData(api.h(), jpeg.data(), static_cast<int32_t>(jpeg.size()));
  quelta_Pellucor_setOutputImage(api.h(), &out.data);
  // Fitting into a smaller output decodes at a reduction (4x4, 2x2, 1x1).
  const PellucorDecodeParam p{1, 0, 0};
  quelta_Pellucor_setDecodeParam(api.h(), &p);
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  EXPECT_EQ(processAll(api.h()), QEL_OK);
  // The decoder ran the kernel the switch asks for.
  const qel_JpegDecIdctFunc idct = api.c()->decoder.idct;
  const bool scalar = idct == qel::inverseDct8x8Scalar || idct == qel::inverseDct4x4Scalar ||
                      idct == qel::inverseDct2x2Scalar || idct == qel::inverseDct1x1Scalar;
  EXPECT_EQ(scalar, reference) << format << " " << w;
  quelta_Pellucor_stop(api.h());
  return out.pixels;
}

std::vector<uint8_t> encode(const CallerImage& image, int32_t mcuW, int32_t mcuH,
                            int32_t components, bool reference) {
  ReferenceKernels kernels(reference);
  Api api(8 << 20);
  std::vector<uint8_t> out(1 << 20);
  quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_ENCODE);
  quelta_Pellucor_setInputImage(api.h(), &image.data);
  quelta_Pellucor_setOutputData(api.h(), out.data(), static_cast<int32_t>(out.size()));
  const PellucorEncodeParam p{mcuW, mcuH, components, 200, 0};
  quelta_Pellucor_setEncodeParam(api.h(), &p);
  EXPECT_EQ(quelta_Pellucor_start(api.h()), QEL_OK);
  EXPECT_EQ(processAll(api.h()), QEL_OK);
  EXPECT_EQ(api.c()->encoder.forwardDCT == qel::forwardDctScalar, reference);
  EXPECT_EQ(api.c()->encoder.huffmanEnc == qel_JpegEncFunc_huffmanEncBaseline, reference);
  int32_t size = 0;
  quelta_Pellucor_getOutputSize(api.h(), &size);
  quelta_Pellucor_stop(api.h());
  out.resize(static_cast<size_t>(size));
  return out;
}

TEST(ReferenceKernels, DecodesMatchTheSimdKernels) {
  // 4:4:4, 4:2:2 and 4:2:0 pictures, baseline and progressive.
  for (const char* name : {"s11.jpg", "s21.jpg", "s22.jpg", "prog_s22.jpg", "large.jpg"}) {
    const std::vector<uint8_t> jpeg = testPicture(name);
    ASSERT_FALSE(jpeg.empty()) << name;
    // Four-byte outputs go through the block converters.
    for (const char* format : {"ARGB8888", "BGRA8888", "RGB888", "YUV420_SEMIPLANAR"}) {
      for (const int32_t side : {200, 48, 24, 12}) {
        EXPECT_EQ(decode(jpeg, format, side, side, true), decode(jpeg, format, side, side, false))
            << name << " to " << format << " " << side;
      }
    }
  }
  EXPECT_FALSE(qel::referenceKernelsForced());
}

TEST(ReferenceKernels, EncodesMatchTheSimdKernels) {
  CallerImage image(83, 57, QEL_FORMAT_RGB888);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>((i * 13) ^ (i >> 3) * 7);
  }
  for (const int32_t mcu : {8, 16}) {
    for (const int32_t components : {1, 3}) {
      EXPECT_EQ(encode(image, mcu, mcu, components, true),
                encode(image, mcu, mcu, components, false))
          << mcu << " " << components;
    }
  }
}

}  // namespace
