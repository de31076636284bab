// A whole file with Exif and a thumbnail, checked on every build: the APP1
// segment holds the IFDs and a complete thumbnail JPEG whose place and
// length the 1st IFD gives, the size patch fills both lengths, and the
// picture after the segment decodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ExifFileSupport.h"
#include "jpeg/IStreamMemory.h"

namespace {

using exif_test::ExifList;
using jpeg_enc_test::BaselineDecoder;
using jpeg_enc_test::CallerImage;
using jpeg_enc_test::Decoded;

TEST(ExifFileTest, ThumbnailInsideTheApp1Segment) {
  const int32_t w = 96, h = 54;
  const std::vector<uint8_t> rgb = jpeg_enc_test::syntheticRgb(w, h, 21);
  CallerImage image(QEL_FORMAT_RGB888, jpeg_enc_test::pictureFor(QEL_FORMAT_RGB888, w, h, rgb));
  const jpeg_enc_test::Picture thumb = exif_test::thumbnailOf(w, h, rgb, 160, 120);
  CallerImage thumbImage(QEL_FORMAT_RGB888, thumb);
  for (int32_t order : {0, 1}) {
    ExifList l;
    exif_test::setDcfTags(l, w, h);
    const std::vector<uint8_t> file =
        exif_test::exifJpeg(l, order, image.image(), thumbImage.image());
    ASSERT_GT(file.size(), 12u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    EXPECT_EQ(file[2], 0xFF);
    EXPECT_EQ(file[3], 0xE1);
    const uint32_t app1 = (file[4] << 8) | file[5];
    ASSERT_LE(4 + app1, file.size());

    // Read the segment back as the decoder's marker reader would.
    ExifList r;
    qel_IStreamMemory in;
    qel_construct_IStreamMemory(&in, r.env.env());
    qel_IStreamMemory_setMemory(&in, file.data(), file.data() + file.size());
    in.base.seek(&in, 6);
    int32_t thumbnail[3];
    ASSERT_EQ(qel_Exif_read(r.list, thumbnail, &in.base, static_cast<int32_t>(app1 - 2)), QEL_OK);
    qel_destruct_IStreamMemory(&in);
    ASSERT_EQ(thumbnail[0], QEL_EXIF_THUMBNAIL_JPEG);
    // The thumbnail fills the segment from its offset to the end.
    EXPECT_EQ(static_cast<uint32_t>(thumbnail[1] + thumbnail[2]), 4 + app1);
    const std::vector<uint8_t> jpeg(file.begin() + thumbnail[1],
                                    file.begin() + thumbnail[1] + thumbnail[2]);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const Decoded t = BaselineDecoder::decode(jpeg);
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(t.width, 160);
    EXPECT_EQ(t.height, 120);
    // The thumbnail's own tags came back; its IFD says JPEG compression.
    EXPECT_EQ(*reinterpret_cast<const uint16_t*>(r.entry(4, 259)->value), 6);
    EXPECT_EQ(r.entry(0, 34665), nullptr);

    // The picture: everything after the segment is its tables-only head and
    // scan; with the file's SOI in front it decodes on its own.
    std::vector<uint8_t> main(file.begin() + 2 + app1, file.end());
    main[0] = 0xFF;
    main[1] = 0xD8;
    const Decoded m = BaselineDecoder::decode(main);
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.width, w);
    EXPECT_EQ(m.height, h);
    // And so does the whole file, the segment skipped by its length.
    EXPECT_EQ(BaselineDecoder::decode(file).error, "");
  }
}

}  // namespace
