// Exif files as an independent reader sees them (exiftool, and djpeg for
// the thumbnail): complete APP1 segments with a thumbnail JPEG validate
// cleanly in both byte orders, the thumbnail extracts and decodes at its
// size, and the maker note stands where the host was told it would.
// Skipped, with a message, where the tools are missing and on 32-bit builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ExifFileSupport.h"
#include "ReferenceTools.h"

namespace {

using exif_test::exifJpeg;
using exif_test::ExifList;
using exif_test::setDcfTags;
using exif_test::thumbnailOf;
using jpeg_enc_test::CallerImage;
using jpeg_enc_test::EncodeParams;
using jpeg_enc_test::Encoder;
using jpeg_enc_test::MemoryOutput;
using jpeg_enc_test::Picture;
using jpeg_enc_test::pictureFor;
using reference_tools::run;
using reference_tools::Tool;

class ExifReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!reference_tools::wideBuild()) GTEST_SKIP() << "reference tools are used on 64-bit builds";
    for (const char* tool : {"exiftool", "djpeg"})
      if (!reference_tools::available(tool))
        GTEST_SKIP() << tool << " is not installed (packages libimage-exiftool-perl, "
                     << "libjpeg-turbo-progs)";
  }
  jpeg_test::TempDir dir;
};

TEST_F(ExifReferenceTest, DcfFileValidatesInBothByteOrders) {
  const int32_t w = 320, h = 180;  // 16:9, so the DCF thumbnail has bars
  const std::vector<uint8_t> rgb = jpeg_enc_test::syntheticRgb(w, h, 12);
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, w, h, rgb);
  CallerImage image(QEL_FORMAT_RGB888, pic);
  const Picture thumb = thumbnailOf(w, h, rgb, 160, 120);
  CallerImage thumbImage(QEL_FORMAT_RGB888, thumb);
  for (int32_t order : {0, 1}) {
    ExifList l;
    setDcfTags(l, w, h);
    const std::vector<uint8_t> file = exifJpeg(l, order, image.image(), thumbImage.image());
    const std::string path = dir.file("dcf" + std::to_string(order) + ".jpg");
    jpeg_test::writeFile(path, file);

    const Tool validate = run("exiftool -validate -warning -a -s -G1 '" + path + "'");
    EXPECT_EQ(validate.code, 0) << validate.out << validate.err;
    EXPECT_NE(validate.out.find("Validate                        : OK"), std::string::npos)
        << validate.out;
    EXPECT_EQ(validate.out.find("Warning"), std::string::npos) << validate.out;
    EXPECT_EQ(validate.err, "");

    const Tool order_ = run("exiftool -s3 -ExifByteOrder '" + path + "'");
    EXPECT_EQ(order_.out,
              order == 1 ? "Little-endian (Intel, II)\n" : "Big-endian (Motorola, MM)\n");
    const Tool tags =
        run("exiftool -s3 -Make -ExifImageWidth -GPSLatitude -InteropIndex '" + path + "'");
    EXPECT_EQ(tags.out, "Kestrilon\n320\n48 deg 51' 30.00\" N\nR98 - DCF basic file (sRGB)\n");

    // The thumbnail comes out whole and decodes at 160 x 120, black bars
    // above and below the 160 x 90 picture.
    const std::string thumbPath = dir.file("thumb" + std::to_string(order) + ".jpg");
    const Tool extract = run("exiftool -b -ThumbnailImage '" + path + "' > '" + thumbPath + "'");
    EXPECT_EQ(extract.code, 0);
    const Tool decode = run("djpeg -pnm '" + thumbPath + "'");
    EXPECT_EQ(decode.code, 0);
    EXPECT_EQ(decode.err, "");
    const reference_tools::Pnm t = reference_tools::parsePnm(decode.out);
    EXPECT_EQ(t.width, 160);
    EXPECT_EQ(t.height, 120);
    ASSERT_EQ(t.pixels.size(), 160u * 120 * 3);
    EXPECT_LT(t.pixels[3 * (2 * 160 + 80)], 8);        // bar
    EXPECT_LT(t.pixels[3 * (117 * 160 + 80) + 1], 8);  // bar
    EXPECT_GT(jpeg_enc_test::psnr(t.pixels,
                                  [&] {
                                    std::vector<uint8_t> v;
                                    for (size_t i = 0; i < thumb.r.size(); ++i) {
                                      v.push_back(thumb.r[i]);
                                      v.push_back(thumb.g[i]);
                                      v.push_back(thumb.b[i]);
                                    }
                                    return v;
                                  }()),
              30.0);
    // The whole file decodes cleanly too.
    const Tool main = run("djpeg -pnm '" + path + "'");
    EXPECT_EQ(main.code, 0);
    EXPECT_EQ(main.err, "");
    EXPECT_EQ(reference_tools::parsePnm(main.out).width, w);
  }
}

// The check has teeth: a file without the tags a DCF file needs fails it.
TEST_F(ExifReferenceTest, IncompleteFileDoesNotValidate) {
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, 32, 32, jpeg_enc_test::syntheticRgb(32, 32, 1));
  CallerImage image(QEL_FORMAT_RGB888, pic);
  ExifList l;
  ASSERT_EQ(l.setAscii(0, 271, "Kestrilon"), QEL_OK);
  Encoder e;
  for (int i = 0; i < 5; ++i) e.enc.exifIfds[i] = l.list[i];
  const std::string path = dir.file("incomplete.jpg");
  jpeg_test::writeFile(path, e.encode(image.image(), EncodeParams{}));
  const Tool validate = run("exiftool -validate -warning -a -s -G1 '" + path + "'");
  EXPECT_EQ(validate.out.find("Validate                        : OK"), std::string::npos);
  EXPECT_NE(validate.out.find("Warning"), std::string::npos) << validate.out;
}

// The maker note the host writes for the offset it is given: here the note
// holds its own TIFF offset, which exiftool's dump must place there.
TEST_F(ExifReferenceTest, MakerNoteStandsAtTheOffsetGiven) {
  const int32_t w = 64, h = 48;
  const Picture pic = pictureFor(QEL_FORMAT_RGB888, w, h, jpeg_enc_test::syntheticRgb(w, h, 2));
  CallerImage image(QEL_FORMAT_RGB888, pic);
  for (int32_t order : {0, 1}) {
    ExifList l;
    setDcfTags(l, w, h);
    ASSERT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 37500, nullptr, 0), QEL_OK);
    ASSERT_EQ(l.set(1, QEL_EXIF_UNDEFINED, 37510, "ASCII\0\0\0note", 12), QEL_OK);  // after it
    int32_t offset = 0;
    ASSERT_EQ(qel_Exif_getMakerNoteOffset(l.list, &offset), QEL_OK);
    char note[64];
    std::snprintf(note, sizeof note, "KESTRILON-NOTE at %08d", offset);
    ASSERT_EQ(qel_Exif_setReEntry(l.list, 1, QEL_EXIF_UNDEFINED, 37500, note,
                                  static_cast<int32_t>(std::strlen(note))),
              QEL_OK);
    // Without a thumbnail: a full head with APP1.
    Encoder e;
    e.enc.tiffByteOrder = order;
    for (int i = 0; i < 5; ++i) e.enc.exifIfds[i] = l.list[i];
    qel_Exif_del(l.list[4], 0, l.list[4]->count);  // no thumbnail IFD
    const std::vector<uint8_t> file = e.encode(image.image(), EncodeParams{});
    const std::string path = dir.file("note" + std::to_string(order) + ".jpg");
    jpeg_test::writeFile(path, file);
    // -v3 dumps each value under its entry, addressed from the file's
    // start; the TIFF header stands at 12 (SOI, APP1 marker and length,
    // "Exif" and two zero bytes).
    const Tool dump = run("exiftool -v3 '" + path + "'");
    ASSERT_EQ(dump.code, 0);
    const size_t tag = dump.out.find("Tag 0x927c");
    ASSERT_NE(tag, std::string::npos) << dump.out;
    const size_t line = dump.out.find('\n', tag) + 1;
    const std::string firstDumpLine = dump.out.substr(line, dump.out.find('\n', line) - line);
    char where[16];
    std::snprintf(where, sizeof where, " %04x: ", 12 + offset);
    EXPECT_NE(firstDumpLine.find(where), std::string::npos)
        << firstDumpLine << "\nexpected at" << where;
    EXPECT_NE(firstDumpLine.find("KESTRILON-NOTE"), std::string::npos) << firstDumpLine;
    // And exiftool reads the note back whole.
    const Tool value = run("exiftool -b -MakerNoteUnknownText -MakerNote '" + path + "'");
    EXPECT_NE(value.out.find(note), std::string::npos) << value.out;
  }
}

}  // namespace
