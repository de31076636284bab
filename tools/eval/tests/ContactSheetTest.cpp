// The contact sheet of detection errors: misses first, a band, then false
// positives, each tile with its box outlined in its colour.
#include "tools/eval/ContactSheet.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qel::eval::Box;
using qel::eval::ContactSheet;
using qel::eval::PictureErrors;

std::string tempPng() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/sheet-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd >= 0) close(fd);
  return fd >= 0 ? std::string(name.data()) : std::string();
}

TEST(ContactSheet, MissesThenFalsePositivesWithTheirBoxes) {
  qel::cascade::Luma picture;
  picture.width = 200;
  picture.height = 100;
  picture.pixels.assign(200 * 100, 90);
  qel::cascade::ImageRecord record;
  PictureErrors e;
  e.record = &record;
  e.picture = &picture;
  e.missed = {Box{50, 25, 100, 75}, Box{0, 0, 20, 20}, Box{150, 40, 190, 80}};
  e.falsePositives = {Box{10, 10, 42, 42}};
  ContactSheet sheet(/*tileSide=*/32, /*columns=*/2, /*maxTiles=*/2);
  sheet.add(e);
  EXPECT_EQ(sheet.misses(), 2);  // capped
  EXPECT_EQ(sheet.missesSeen(), 3);
  EXPECT_EQ(sheet.falsePositives(), 1);

  const std::string path = tempPng();
  ASSERT_FALSE(path.empty());
  std::string error;
  ASSERT_TRUE(sheet.writePng(path, &error)) << error;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
  std::remove(path.c_str());
  // Two columns of 32; one row of misses, a 12-row band, one row of false positives.
  ASSERT_EQ(image.width, 64u);
  ASSERT_EQ(image.height, 32u + 12u + 32u);
  auto at = [&](int x, int y) { return &rgb[(size_t(y) * 64 + size_t(x)) * 3]; };
  // The first tile centres its box: the box's half side is a quarter of the tile.
  EXPECT_EQ(at(8, 16)[1], 220);   // green outline, left edge
  EXPECT_EQ(at(16, 16)[0], 90);   // the picture inside
  EXPECT_EQ(at(0, 38)[0], 128);   // the band
  EXPECT_EQ(at(8, 60)[0], 235);   // red outline of the false positive
  EXPECT_EQ(at(40, 60)[0], 255);  // no second false positive: white
}

}  // namespace
