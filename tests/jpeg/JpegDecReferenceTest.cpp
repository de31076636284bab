// Accuracy of whole decodes of the committed pictures against the
// independent reference decoder: YUV planes against its fast-DCT YUV decode,
// RGB against its fast-DCT RGB decode without smoothing, and reduced decodes
// against its scaled decodes.  The reference runs in the 64-bit builds only;
// without it these tests are skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "JpegDecTestSupport.h"

namespace {

using jpeg_test::compare;
using jpeg_test::compareOverlap;
using jpeg_test::dataFile;
using jpeg_test::dataPath;
using jpeg_test::DecoderHarness;
using jpeg_test::Difference;
using jpeg_test::Plane;
using jpeg_test::Planes;
using jpeg_test::planesOf;
using jpeg_test::ReferenceYuv;

// Thresholds, measured on the first run (the figures are printed).
constexpr double kMinYuvPsnr = 50.0;
// PSNR averages over the plane, while this bounds the worst single sample. 50 dB allows a mean
// squared error of 65025 / 10^5, about 0.65, so one sample off by 3 in a large plane would pass
// the PSNR check and fail here.
constexpr int kMaxYuvDiff = 2;
constexpr double kMinRgbPsnr = 45.0;
constexpr double kMinReducedPsnr = 32.0;     // luminance
// 22 dB is a mean squared error of about 410, roughly 20 levels RMS, against 41 and 6.4 for the
// luminance bound above. The limit applies to R, G and B separately.
constexpr double kMinReducedRgbPsnr = 22.0;  // lowest measured: 23.5 dB (baboon, 1/8, red)

// The static is built on the first call, so the library is loaded once and its entry points are
// shared by later calls.
const ReferenceYuv& referenceYuv() {
  static const ReferenceYuv reference;
  return reference;
}

// A macro because GTEST_SKIP returns from the function it stands in, so it has to expand in the
// test body itself. available() wants all six entry points, so a library that lacks one also leads
// to a skip.
#define REQUIRE_REFERENCE_YUV()                                               \
  if (!referenceYuv().available()) {                                          \
    GTEST_SKIP() << "reference decoder library not found, or a 32-bit build"; \
  }

// Declares the variable named by its argument in the test's own scope, where the later decode
// calls use it; wrapping the body in a block would hide it.
#define REQUIRE_REFERENCE_TOOL(tool)                                       \
  const std::string tool = jpeg_test::referenceTool();                     \
  if (tool.empty()) {                                                      \
    GTEST_SKIP() << "reference decoder tool not found, or a 32-bit build"; \
  }

// The process id keeps test processes that run at the same time apart. Within a process a name is
// reused from picture to picture: referenceDecode waits for the tool, reads the file back and
// removes it before the next run.
std::string scratchFile(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr ? base : "/tmp") + "/jpegdec_ref_" + tag + "_" +
         std::to_string(getpid()) + ".pnm";
}

// Picture, output format whose chroma grid matches the picture's sampling
// (or NONE when no output format has that grid: then only Y is compared).
struct YuvCase {
  const char* file;
  int32_t format;
};

// Greyscale entries may name a 4:2:0 format because the reference then returns a single plane, and
// the comparison stops after Y.
const YuvCase kYuvCases[] = {
    {"s22.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"s21.jpg", QEL_FORMAT_YUV422_PLANAR},
    {"s11.jpg", QEL_FORMAT_YUV444_YUV},
    {"s12.jpg", QEL_FORMAT_NONE},
    {"s41.jpg", QEL_FORMAT_NONE},
    {"s14.jpg", QEL_FORMAT_NONE},
    {"grey.jpg", QEL_FORMAT_YUV420_SEMIPLANAR},
    {"large.jpg", QEL_FORMAT_YUV420_SEMIPLANAR},
    {"prog_s22.jpg", QEL_FORMAT_YUV420_SEMIPLANAR},
    {"prog_s21.jpg", QEL_FORMAT_YUV422_SEMIPLANAR},
    {"prog_s11.jpg", QEL_FORMAT_YUV444_YUV},
    {"prog_s12.jpg", QEL_FORMAT_NONE},
    {"prog_grey.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"prog_large.jpg", QEL_FORMAT_YUV420_SEMIPLANAR},
    {"prog_restart_rows.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"prog_restart_blocks.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"prog_dc_last.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"restart_rows.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"restart_blocks.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"restart_5_s21.jpg", QEL_FORMAT_YUV422_PLANAR},
    {"scans_s11.jpg", QEL_FORMAT_YUV444_YUV},
    {"scans_s21.jpg", QEL_FORMAT_YUV422_PLANAR},
    {"scans_s12.jpg", QEL_FORMAT_NONE},
    {"scans_s22.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"scans_restart.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"q1.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"size_1x1.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"size_1x1_grey.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"size_17x9.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"size_17x9_s11.jpg", QEL_FORMAT_YUV444_YUV},
    {"size_17x9_prog.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"size_40x24.jpg", QEL_FORMAT_YUV420_SEMIPLANAR},
    {"size_72x35.jpg", QEL_FORMAT_YUV422_PLANAR},
    {"size_72x35_prog.jpg", QEL_FORMAT_YUV420_PLANAR},
    {"prog_s22c12.jpg", QEL_FORMAT_NONE},
};

TEST(JpegDecReference, YuvPlanesMatchTheReferenceFastDctDecode) {
  REQUIRE_REFERENCE_YUV();
  for (const YuvCase& c : kYuvCases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> jpeg = dataFile(c.file);
    std::vector<Plane> ref;
    if (!referenceYuv().decode(jpeg, &ref)) {
      // Samplings the library has no YUV layout for (1 x 4): its tool's
      // greyscale output is the Y plane.
      const std::string tool = jpeg_test::referenceTool();
      Planes grey;
      ASSERT_FALSE(tool.empty());
      // A greyscale PNM has one channel, which referenceDecode copies into all three planes, so
      // c[0] is the luminance.
      ASSERT_TRUE(jpeg_test::referenceDecode(tool, dataPath(c.file), {"-dct", "fast", "-grayscale"},
                                             scratchFile("grey"), &grey));
      ref.push_back(grey.c[0]);
    }
    // Without a matching chroma grid a YUV format is still needed for the output; 4:2:0 planar
    // serves because its Y plane has full resolution whatever the chroma does.
    const int32_t format = c.format == QEL_FORMAT_NONE ? QEL_FORMAT_YUV420_PLANAR : c.format;
    DecoderHarness h;
    ASSERT_EQ(h.decode(jpeg, format, 0), QEL_OK);
    const Planes ours = planesOf(h.image);
    // Bounded by the picture size because both planes can be larger: ours has the image's aligned
    // size, the reference's may be padded to whole chroma samples. The padding need not agree.
    const Difference y = compare(ours.c[0], ref[0], h.dec.width, h.dec.height);
    std::printf("[ figures ] %-24s Y  PSNR %6.2f dB  max %d\n", c.file, y.psnr, y.maxDiff);
    EXPECT_GE(y.psnr, kMinYuvPsnr);
    EXPECT_LE(y.maxDiff, kMaxYuvDiff);
    if (c.format == QEL_FORMAT_NONE || ref.size() < 3) continue;
    for (int32_t k = 1; k < 3; ++k) {
      const Difference d = compareOverlap(ours.c[k], ref[static_cast<size_t>(k)]);
      std::printf("[ figures ] %-24s %s PSNR %6.2f dB  max %d\n", c.file, k == 1 ? "Cb" : "Cr",
                  d.psnr, d.maxDiff);
      EXPECT_GE(d.psnr, kMinYuvPsnr);
      EXPECT_LE(d.maxDiff, kMaxYuvDiff);
    }
  }
}

// RGB output has one value per pixel and channel, so samplings marked QEL_FORMAT_NONE in the YUV
// table, such as s41.jpg, are compared in full here.
const char* const kRgbFiles[] = {
    "s11.jpg",          "s21.jpg",       "s12.jpg",           "s22.jpg",
    "s41.jpg",          "s14.jpg",       "grey.jpg",          "large.jpg",
    "prog_s22.jpg",     "prog_s12.jpg",  "prog_grey.jpg",     "prog_restart_blocks.jpg",
    "restart_rows.jpg", "scans_s21.jpg", "scans_restart.jpg", "q1.jpg",
    "size_1x1.jpg",     "size_17x9.jpg", "size_40x24.jpg",    "size_72x35_prog.jpg",
};

TEST(JpegDecReference, RgbMatchesTheReferenceWithoutSmoothing) {
  REQUIRE_REFERENCE_TOOL(tool);
  for (const char* file : kRgbFiles) {
    SCOPED_TRACE(file);
    Planes ref;
    // With -nosmooth the tool repeats chroma samples instead of interpolating between them;
    // interpolated chroma would differ at coloured edges even with exact transforms. A greyscale
    // picture fills all three reference planes, so the channel loop needs no special case.
    ASSERT_TRUE(jpeg_test::referenceDecode(tool, dataPath(file), {"-dct", "fast", "-nosmooth"},
                                           scratchFile("rgb"), &ref));
    DecoderHarness h;
    ASSERT_EQ(h.decode(dataFile(file), QEL_FORMAT_RGB888, 0), QEL_OK);
    const Planes ours = planesOf(h.image);
    for (int32_t k = 0; k < 3; ++k) {
      const Difference d = compare(ours.c[k], ref.c[k], h.dec.width, h.dec.height);
      std::printf("[ figures ] %-24s %c PSNR %6.2f dB  max %d\n", file, "RGB"[k], d.psnr,
                  d.maxDiff);
      EXPECT_GE(d.psnr, kMinRgbPsnr);
    }
  }
}

// Used by both reduced tests at three scales, which makes 13 x 3 = 39 decodes per test on each
// side.
const char* const kReducedFiles[] = {
    "s22.jpg",
    "s11.jpg",
    "s21.jpg",
    "s41.jpg",
    "grey.jpg",
    "large.jpg",
    "prog_s22.jpg",
    "prog_large.jpg",
    "prog_grey.jpg",
    "scans_s22.jpg",
    "q1.jpg",
    "prog_restart_rows.jpg",
    "size_72x35_prog.jpg",
};

// Luminance: the reduced inverse DCTs against the reference's scaled decode.
TEST(JpegDecReference, ReducedLuminanceMatchesTheReferenceScaledDecodes) {
  REQUIRE_REFERENCE_TOOL(tool);
  for (const char* file : kReducedFiles) {
    for (int32_t shift = 1; shift <= 3; ++shift) {
      SCOPED_TRACE(std::string(file) + " 1/" + std::to_string(1 << shift));
      Planes ref;
      const std::string scale = "1/" + std::to_string(1 << shift);
      ASSERT_TRUE(jpeg_test::referenceDecode(
          tool, dataPath(file), {"-dct", "fast", "-nosmooth", "-grayscale", "-scale", scale},
          scratchFile("scaledgrey"), &ref));
      DecoderHarness h;
      // YUV 4:4:4 stores Y unconverted, so colour conversion stays out of the measurement.
      ASSERT_EQ(h.decode(dataFile(file), QEL_FORMAT_YUV444_YUV, shift), QEL_OK);
      // The overlap is needed because the scaled sizes may differ by one: the decoder rounds to
      // nearest and the tool rounds up. A height of 75 at 1/8 is 9.375, so 9 rows here and 10 in
      // the reference.
      const Difference d = compareOverlap(planesOf(h.image).c[0], ref.c[0]);
      std::printf("[ figures ] %-24s 1/%d Y PSNR %6.2f dB  max %d\n", file, 1 << shift, d.psnr,
                  d.maxDiff);
      EXPECT_GE(d.psnr, kMinReducedPsnr);
    }
  }
}

// RGB: here the chroma comes from the same reduced transform as the luma,
// one chroma sample per (8 >> shift) output pixels of each chroma block,
// while the reference decodes subsampled chroma at a larger scale; strongly
// coloured detail (the test set's baboon) therefore differs more.
TEST(JpegDecReference, ReducedRgbMatchesTheReferenceScaledDecodes) {
  REQUIRE_REFERENCE_TOOL(tool);
  for (const char* file : kReducedFiles) {
    for (int32_t shift = 1; shift <= 3; ++shift) {
      SCOPED_TRACE(std::string(file) + " 1/" + std::to_string(1 << shift));
      Planes ref;
      const std::string scale = "1/" + std::to_string(1 << shift);
      ASSERT_TRUE(jpeg_test::referenceDecode(tool, dataPath(file),
                                             {"-dct", "fast", "-nosmooth", "-scale", scale},
                                             scratchFile("scaled"), &ref));
      DecoderHarness h;
      ASSERT_EQ(h.decode(dataFile(file), QEL_FORMAT_RGB888, shift), QEL_OK);
      const Planes ours = planesOf(h.image);
      for (int32_t k = 0; k < 3; ++k) {
        const Difference d = compareOverlap(ours.c[k], ref.c[k]);
        std::printf("[ figures ] %-24s 1/%d %c PSNR %6.2f dB  max %d\n", file, 1 << shift, "RGB"[k],
                    d.psnr, d.maxDiff);
        EXPECT_GE(d.psnr, kMinReducedRgbPsnr);
      }
    }
  }
}

}  // namespace
