// Encoded files as the independent reference decoder and encoder see them:
// every reader format and MCU shape decodes with djpeg without a word on
// standard error, and photographs encoded here come within 0.5 dB of
// cjpeg -dct fast (same quantisation tables and sampling; see below for the
// one exception) at a file size within 3 %.  Skipped, with a message, where
// the tools are missing and on 32-bit builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "JpegEncTestFixture.h"
#include "ReferenceTools.h"
#include "tests/SharedData.h"

namespace {

using jpeg_enc_test::BaselineDecoder;
using jpeg_enc_test::CallerImage;
using jpeg_enc_test::EncodeParams;
using jpeg_enc_test::Encoder;
using jpeg_enc_test::formatName;
using jpeg_enc_test::Picture;
using jpeg_enc_test::pictureFor;
using jpeg_enc_test::psnr;
using reference_tools::run;
using reference_tools::Tool;

struct Photo {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// A photograph of the shared data, decoded by djpeg, cut to w x h at
// (x, y) (sizes that leave partial MCUs).
Photo photo(const std::string& name, int32_t x, int32_t y, int32_t w, int32_t h) {
  const std::string path = std::string(KESTRILON_SHARED_DIR) + "/data/faces/images/" + name;
  const Tool t = run("djpeg -pnm '" + path + "'");
  const reference_tools::Pnm p = reference_tools::parsePnm(t.out);
  Photo out;
  if (p.channels != 3 || p.width < x + w || p.height < y + h) return out;
  out.width = w;
  out.height = h;
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c)
      for (int k = 0; k < 3; ++k) out.rgb.push_back(p.pixels[3 * ((y + r) * p.width + x + c) + k]);
  return out;
}

class JpegEncReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRILON_SKIP_WITHOUT_SHARED("data/faces/images");
    if (!reference_tools::wideBuild()) GTEST_SKIP() << "reference tools are used on 64-bit builds";
    for (const char* tool : {"djpeg", "cjpeg"})
      if (!reference_tools::available(tool))
        GTEST_SKIP() << tool << " is not installed (package libjpeg-turbo-progs)";
  }

  std::string save(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.file(name);
    jpeg_test::writeFile(path, bytes);
    return path;
  }

  jpeg_test::TempDir dir;
};

std::string shapeName(const EncodeParams& p) {
  return std::to_string(p.mcuWidth) + "x" + std::to_string(p.mcuHeight) + "/" +
         std::to_string(p.components);
}

TEST_F(JpegEncReferenceTest, EveryFormatAndMcuShapeDecodesCleanly) {
  const Photo ph = photo("dlib_faces/2007_007763.jpg", 51, 37, 203, 141);
  ASSERT_EQ(ph.width, 203) << "photograph missing";
  const EncodeParams shapes[] = {
      {8, 8, 3, 230}, {16, 8, 3, 230}, {8, 16, 3, 230}, {16, 16, 3, 230}, {16, 16, 1, 230}};
  double worstRgb = 99, worstLuma = 99;
  for (int32_t format : jpeg_enc_test::readableFormats()) {
    const Picture pic = pictureFor(format, ph.width, ph.height, ph.rgb);
    CallerImage image(format, pic);
    const std::vector<uint8_t> luma = jpeg_enc_test::sourceLuma(format, pic);
    for (const EncodeParams& p : shapes) {
      const std::string what = formatName(format) + " " + shapeName(p);
      Encoder e;
      const std::string path = save("f.jpg", e.encode(image.image(), p));
      // Luma: djpeg's grey output of the file is its Y component.
      const Tool grey = run("djpeg -grayscale -pnm '" + path + "'");
      ASSERT_EQ(grey.code, 0) << what;
      EXPECT_EQ(grey.err, "") << what;
      const reference_tools::Pnm y = reference_tools::parsePnm(grey.out);
      ASSERT_EQ(y.width, ph.width) << what;
      ASSERT_EQ(y.height, ph.height) << what;
      const double lumaDb = psnr(y.pixels, luma);
      EXPECT_GT(lumaDb, 37.0) << what;
      worstLuma = std::min(worstLuma, lumaDb);
      if (p.components == 1) continue;
      const Tool colour = run("djpeg -pnm '" + path + "'");
      ASSERT_EQ(colour.code, 0) << what;
      EXPECT_EQ(colour.err, "") << what;
      const double rgbDb = psnr(reference_tools::parsePnm(colour.out).pixels, ph.rgb);
      EXPECT_GT(rgbDb, 30.0) << what;
      worstRgb = std::min(worstRgb, rgbDb);
    }
  }
  RecordProperty("worst_luma_db", std::to_string(worstLuma));
  RecordProperty("worst_rgb_db", std::to_string(worstRgb));
  std::printf("worst luma PSNR %.2f dB, worst RGB PSNR %.2f dB over all formats and shapes\n",
              worstLuma, worstRgb);
}

// The quantisation tables of a file, natural order, as cjpeg -qtables reads
// them (with -qslots 0,1,1 the second serves both chroma components).
std::string qtablesFile(const jpeg_enc_test::Decoded& d, int tables) {
  std::string s;
  for (int t = 0; t < tables; ++t) {
    for (int i = 0; i < 64; ++i) s += std::to_string(d.quant[t][i]) + (i % 8 == 7 ? "\n" : " ");
    s += "\n";
  }
  return s;
}

TEST_F(JpegEncReferenceTest, PsnrAndSizeBesideCjpeg) {
  struct Source {
    const char* name;
    int32_t x, y, w, h;
  };
  const Source sources[] = {{"dlib_faces/2007_007763.jpg", 0, 0, 497, 371},
                            {"matplotlib/grace_hopper.jpg", 3, 5, 509, 593}};
  const EncodeParams shapes[] = {
      {8, 8, 3, 0}, {16, 8, 3, 0}, {8, 16, 3, 0}, {16, 16, 3, 0}, {8, 8, 1, 0}};
  std::printf("%-28s %-7s %4s %9s %9s %8s %8s %7s\n", "photo", "mcu", "q", "ours dB", "cjpeg dB",
              "ours B", "cjpeg B", "size %");
  for (const Source& s : sources) {
    const Photo ph = photo(s.name, s.x, s.y, s.w, s.h);
    ASSERT_EQ(ph.width, s.w) << s.name << " missing";
    const Picture pic = pictureFor(QEL_FORMAT_RGB888, ph.width, ph.height, ph.rgb);
    CallerImage image(QEL_FORMAT_RGB888, pic);
    const std::string ppm = dir.file("source.ppm");
    {
      const std::string bytes = reference_tools::pnmBytes(ph.width, ph.height, 3, ph.rgb);
      jpeg_test::writeFile(ppm, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    for (const EncodeParams& shape : shapes) {
      for (int quality : {128, 179, 230}) {
        EncodeParams p = shape;
        p.quality = quality;
        Encoder e;
        const std::vector<uint8_t> ours = e.encode(image.image(), p);
        const jpeg_enc_test::Decoded d = BaselineDecoder::decode(ours);
        ASSERT_EQ(d.error, "");
        const bool grey = p.components == 1;
        const std::string tables = dir.file("tables.txt");
        {
          const std::string q = qtablesFile(d, grey ? 1 : 2);
          jpeg_test::writeFile(tables, std::vector<uint8_t>(q.begin(), q.end()));
        }
        const std::string oursPath = save("ours.jpg", ours);
        const std::string refPath = dir.file("ref.jpg");
        const std::string sampling =
            std::to_string(p.mcuWidth / 8) + "x" + std::to_string(p.mcuHeight / 8) + ",1x1,1x1";
        const Tool c =
            run("cjpeg -dct fast -baseline -qtables '" + tables + "' " +
                (grey ? std::string("-grayscale ") : "-qslots 0,1,1 -sample " + sampling + " ") +
                "-outfile '" + refPath + "' '" + ppm + "'");
        ASSERT_EQ(c.code, 0) << c.err;
        const std::vector<uint8_t> ref = jpeg_test::readFile(refPath);
        // The reference file carries the same tables and sampling.
        const jpeg_enc_test::Decoded rd = BaselineDecoder::decode(ref);
        ASSERT_EQ(rd.error, "");
        for (int t = 0; t < (grey ? 1 : 2); ++t)
          for (int i = 0; i < 64; ++i) ASSERT_EQ(rd.quant[t][i], d.quant[t][i]);
        ASSERT_EQ(rd.h[0], d.h[0]);
        ASSERT_EQ(rd.v[0], d.v[0]);

        const std::string decodeFlags = grey ? "-grayscale -pnm " : "-pnm ";
        const Tool a = run("djpeg " + decodeFlags + "'" + oursPath + "'");
        const Tool b = run("djpeg " + decodeFlags + "'" + refPath + "'");
        ASSERT_EQ(a.err, "");
        ASSERT_EQ(b.err, "");
        std::vector<uint8_t> source = ph.rgb;
        if (grey) source = jpeg_enc_test::sourceLuma(QEL_FORMAT_RGB888, pic);
        const double oursDb = psnr(reference_tools::parsePnm(a.out).pixels, source);
        const double refDb = psnr(reference_tools::parsePnm(b.out).pixels, source);
        const double sizeDiff =
            100.0 * (static_cast<double>(ours.size()) - ref.size()) / ref.size();
        std::printf("%-28s %-7s %4d %9.2f %9.2f %8zu %8zu %+7.2f\n", s.name, shapeName(p).c_str(),
                    quality, oursDb, refDb, ours.size(), ref.size(), sizeDiff);
        // Measured gaps: at most 0.36 dB at qualities 128 and 179, and with
        // 16 x 16 MCUs at 230 (0.47 dB).  At 230 the MCUs of one block row
        // or column fall up to 1.37 dB behind: their RGB chroma is averaged
        // over 2 x 2 pixels whatever the MCU shape while cjpeg keeps full
        // chroma in those directions, and the truncating Q15 conversion
        // (about 0.6 dB at this quality) is no longer hidden by the
        // quantisation.
        const bool fullChromaShape = !grey && (p.mcuWidth == 8 || p.mcuHeight == 8);
        const double allowed = quality >= 230 && fullChromaShape ? 1.5 : 0.5;
        EXPECT_GE(oursDb, refDb - allowed) << s.name << " " << shapeName(p) << " q" << quality;
        EXPECT_LE(std::abs(sizeDiff), 3.0) << s.name << " " << shapeName(p) << " q" << quality;
      }
    }
  }
}

}  // namespace
