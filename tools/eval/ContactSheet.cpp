/*
 * Cuts a square tile around each wrong box and lays the tiles out in one RGB image. add cuts at
 * once through cut, so a picture need only live for that call, and the tiles wait in two lists
 * until writePng copies them onto a canvas. Both sides rely on tiles being side_ pixels square
 * with three bytes per pixel and no padding.
 */
#include "tools/eval/ContactSheet.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qel::eval {

namespace {
constexpr uint8_t kMissColour[3] = {40, 220, 60};
constexpr uint8_t kFalseColour[3] = {235, 40, 40};
constexpr int kBand = 12;  // grey rows between the two sections
}  // namespace

// At least one column is forced because writePng divides by columns_. A maxTiles of zero or less
// keeps no tiles, yet the errors are still counted.
ContactSheet::ContactSheet(int tileSide, int columns, int maxTiles)
    : side_(std::max(16, tileSide)), columns_(std::max(1, columns)), maxTiles_(maxTiles) {}

void ContactSheet::add(const PictureErrors& e) {
  for (const Box& b : e.missed) {
    // Counted before the limit is checked, so a caller can report 300 tiles of 412 misses.
    ++missesSeen_;
    if (int(missTiles_.size()) < maxTiles_) missTiles_.push_back(cut(*e.picture, b, kMissColour));
  }
  for (const Box& b : e.falsePositives) {
    ++falseSeen_;
    if (int(falseTiles_.size()) < maxTiles_)
      falseTiles_.push_back(cut(*e.picture, b, kFalseColour));
  }
}

// A square twice the box's larger side around its centre, scaled to the
// tile by nearest sampling; outside the picture black; the box outlined.
ContactSheet::Tile ContactSheet::cut(const Luma& p, const Box& box, const uint8_t colour[3]) const {
  Tile t;
  t.rgb.assign(size_t(side_) * size_t(side_) * 3, 0);
  // The floor of 8 keeps the span at 16 source pixels or more, so scale is never zero even for an
  // empty box. A 40 x 50 box gives a span of 100, which on a 128 pixel tile is 0.78125 source
  // pixels per tile pixel.
  const double span = 2.0 * std::max({box.width(), box.height(), 8.0});
  const double cx = 0.5 * (box.left + box.right), cy = 0.5 * (box.top + box.bottom);
  const double x0 = cx - 0.5 * span, y0 = cy - 0.5 * span, scale = span / side_;
  for (int y = 0; y < side_; ++y) {
    // Samples at the tile pixel's centre. floor matters left of and above the picture: a plain
    // cast would turn -0.4 into 0 and show the edge pixel where black belongs.
    const int sy = int(std::floor(y0 + (y + 0.5) * scale));
    for (int x = 0; x < side_; ++x) {
      const int sx = int(std::floor(x0 + (x + 0.5) * scale));
      uint8_t v = 0;
      if (sx >= 0 && sy >= 0 && sx < p.width && sy < p.height) {
        v = p.pixels[size_t(sy) * size_t(p.width) + size_t(sx)];
      }
      uint8_t* out = &t.rgb[(size_t(y) * size_t(side_) + size_t(x)) * 3];
      out[0] = out[1] = out[2] = v;
    }
  }
  // The box in tile coordinates, two pixels wide.
  const int l = int(std::lround((box.left - x0) / scale)),
            r = int(std::lround((box.right - x0) / scale));
  const int tp = int(std::lround((box.top - y0) / scale)),
            b = int(std::lround((box.bottom - y0) / scale));
  auto put = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= side_ || y >= side_) return;
    std::memcpy(&t.rgb[(size_t(y) * size_t(side_) + size_t(x)) * 3], colour, 3);
  };
  // The second line goes inward on each side, so the outline does not cover what lies just outside
  // the box.
  for (int d = 0; d < 2; ++d) {
    for (int x = l; x <= r; ++x) put(x, tp + d), put(x, b - d);
    for (int y = tp; y <= b; ++y) put(l + d, y), put(r - d, y);
  }
  return t;
}

bool ContactSheet::writePng(const std::string& path, std::string* error) const {
  // Rounds up: 23 tiles in 10 columns take 3 rows, and no tiles take none.
  auto rowsOf = [&](size_t n) { return int((n + size_t(columns_) - 1) / size_t(columns_)); };
  const int missRows = rowsOf(missTiles_.size()), falseRows = rowsOf(falseTiles_.size());
  const int width = columns_ * side_;
  const int height = std::max(1, (missRows + falseRows) * side_ + kBand);
  // Starts white, which is what remains in the unfilled cells of a last row.
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3, 255);
  auto place = [&](const std::vector<Tile>& tiles, int top) {
    for (size_t i = 0; i < tiles.size(); ++i) {
      const int tx = int(i % size_t(columns_)) * side_,
                ty = top + int(i / size_t(columns_)) * side_;
      for (int y = 0; y < side_; ++y) {
        std::memcpy(&rgb[(size_t(ty + y) * size_t(width) + size_t(tx)) * 3],
                    &tiles[i].rgb[size_t(y) * size_t(side_) * 3], size_t(side_) * 3);
      }
    }
  };
  place(missTiles_, 0);
  const int band = missRows * side_;
  std::fill(rgb.begin() + ptrdiff_t(size_t(band) * size_t(width) * 3),
            rgb.begin() + ptrdiff_t(size_t(band + kBand) * size_t(width) * 3), uint8_t(128));
  place(falseTiles_, band + kBand);

  png_image image;
  // libpng requires the structure zeroed, above all its opaque pointer, before version and the
  // size are set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr)) {
    *error = "cannot write " + path + ": " + image.message;
    return false;
  }
  return true;
}

}  // namespace qel::eval
