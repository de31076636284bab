// A contact sheet of landmark fits: one tile per face, its picture around
// the face's box in grey, point sets drawn on it as coloured dots, tiles in
// rows, written as a PNG file.  The landmark evaluations show their faces on
// it alike, so that their sheets compare tile for tile.
#pragma once

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/cascade/CascadeSamples.h"
#include "tools/eval/FaceEvalCore.h"

namespace qel::eval {

class LandmarkSheet {
 public:
  static constexpr int kTile = 160, kColumns = 8;

  // A new tile: the square of 1.5 times the box's larger side about its
  // centre, nearest sampled; mid-dark grey outside the picture.
  void begin(const cascade::Luma& pic, const Box& box) {
    std::vector<uint8_t> rgb(size_t(kTile) * kTile * 3);
    const double side = 1.5 * std::max(box.width(), box.height());
    x0_ = (box.left + box.right) / 2 - side / 2;
    y0_ = (box.top + box.bottom) / 2 - side / 2;
    k_ = side / kTile;
    for (int y = 0; y < kTile; ++y) {
      for (int x = 0; x < kTile; ++x) {
        const int sx = int(std::floor(x0_ + (x + 0.5) * k_)),
                  sy = int(std::floor(y0_ + (y + 0.5) * k_));
        uint8_t v = 64;
        if (sx >= 0 && sy >= 0 && sx < pic.width && sy < pic.height)
          v = pic.pixels[size_t(sy) * pic.width + sx];
        for (int c = 0; c < 3; ++c) rgb[(size_t(y) * kTile + x) * 3 + c] = v;
      }
    }
    tiles_.push_back(std::move(rgb));
  }

  // A dot on the last tile at picture point (px, py): the pixels within
  // `reach` steps (a diamond), clipped to the tile.
  void dot(double px, double py, const uint8_t colour[3], int reach) {
    std::vector<uint8_t>& rgb = tiles_.back();
    const int tx = int(std::floor((px - x0_) / k_)), ty = int(std::floor((py - y0_) / k_));
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        if (std::abs(dx) + std::abs(dy) > reach) continue;
        const int x = tx + dx, y = ty + dy;
        if (x < 0 || y < 0 || x >= kTile || y >= kTile) continue;
        for (int c = 0; c < 3; ++c) rgb[(size_t(y) * kTile + x) * 3 + c] = colour[c];
      }
    }
  }

  size_t tiles() const { return tiles_.size(); }

  // The tiles in rows of kColumns, black where the last row ends; true with
  // nothing written when there are no tiles.
  bool write(const std::string& path) const {
    if (tiles_.empty()) return true;
    const int rows = int((tiles_.size() + kColumns - 1) / kColumns);
    const int w = kColumns * kTile, h = rows * kTile;
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 0);
    for (size_t t = 0; t < tiles_.size(); ++t) {
      const int ox = int(t % kColumns) * kTile, oy = int(t / kColumns) * kTile;
      for (int y = 0; y < kTile; ++y)
        std::copy_n(tiles_[t].data() + size_t(y) * kTile * 3, size_t(kTile) * 3,
                    rgb.data() + (size_t(oy + y) * w + ox) * 3);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = uint32_t(w);
    image.height = uint32_t(h);
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  }

 private:
  std::vector<std::vector<uint8_t>> tiles_;
  double x0_ = 0, y0_ = 0, k_ = 1;  // the last tile's picture origin and pixels per tile pixel
};

}  // namespace qel::eval
