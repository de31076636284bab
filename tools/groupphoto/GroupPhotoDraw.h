// The contact sheet of groupphoto: RGB tiles in a grid, with boxes and short
// labels drawn in a built-in 3 x 5 pixel font (digits, P, S, B, '-').
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "include/quelta_kestrilon.h"

namespace groupphoto {

struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kGreen{40, 230, 60};
inline constexpr Rgb kYellow{250, 210, 30};
inline constexpr Rgb kBlack{0, 0, 0};

// Rows of a glyph, top first, three bits each (bit 2 the left column).
inline const uint8_t* glyph(char ch) {
  static const uint8_t digits[10][5] = {
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
      {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
  };
  static const uint8_t p[5] = {6, 5, 6, 4, 4};
  static const uint8_t s[5] = {7, 4, 7, 1, 7};
  static const uint8_t b[5] = {6, 5, 6, 5, 6};
  static const uint8_t dash[5] = {0, 0, 7, 0, 0};
  if (ch >= '0' && ch <= '9') return digits[ch - '0'];
  if (ch == 'P') return p;
  if (ch == 'S') return s;
  if (ch == 'B') return b;
  if (ch == '-') return dash;
  return nullptr;
}

class Sheet {
 public:
  // count tiles of tileW x tileH in rows of columns, 4 pixels apart.
  Sheet(int32_t tileW, int32_t tileH, int32_t count, int32_t columns)
      : tileW_(tileW), tileH_(tileH), columns_(columns) {
    const int32_t rows = (count + columns - 1) / columns;
    width_ = (columns * (tileW + kGap) + kGap + 1) & ~1;
    height_ = (rows * (tileH + kGap) + kGap + 1) & ~1;
    pixels_.assign(static_cast<size_t>(width_) * height_ * 3, 32);
  }

  quelta_ImageData data() {
    quelta_ImageData d{};
    d.width = width_;
    d.height = height_;
    d.planes[0] = pixels_.data();
    return d;
  }

  // A tile of RGB888 pixels, tileW x tileH, rows at the tile width.
  void putTile(int32_t index, const uint8_t* rgb) {
    for (int32_t y = 0; y < tileH_; ++y) {
      std::memcpy(at(index, 0, y), rgb + static_cast<size_t>(y) * tileW_ * 3,
                  static_cast<size_t>(tileW_) * 3);
    }
  }

  // A two-pixel frame around [x0, x1) x [y0, y1) of a tile, clipped to it.
  void box(int32_t index, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb c) {
    for (int32_t t = 0; t < 2; ++t) {
      for (int32_t x = x0; x < x1; ++x) {
        put(index, x, y0 + t, c);
        put(index, x, y1 - 1 - t, c);
      }
      for (int32_t y = y0; y < y1; ++y) {
        put(index, x0 + t, y, c);
        put(index, x1 - 1 - t, y, c);
      }
    }
  }

  // Text at (x, y) of a tile, each glyph pixel a 1 x 1 dot with a dark
  // outline so that it reads on any background.
  void text(int32_t index, int32_t x, int32_t y, const char* s, Rgb c) {
    for (int32_t i = 0; s[i] != '\0'; ++i) {
      const uint8_t* g = glyph(s[i]);
      if (g == nullptr) continue;
      const int32_t gx = x + i * 4;
      for (int32_t pass = 0; pass < 2; ++pass) {
        for (int32_t row = 0; row < 5; ++row) {
          for (int32_t col = 0; col < 3; ++col) {
            if ((g[row] & (4 >> col)) == 0) continue;
            if (pass == 0) {
              for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx)
                  put(index, gx + col + dx, y + row + dy, kBlack);
              }
            } else {
              put(index, gx + col, y + row, c);
            }
          }
        }
      }
    }
  }

 private:
  static constexpr int32_t kGap = 4;

  uint8_t* at(int32_t index, int32_t x, int32_t y) {
    const int32_t ox = kGap + (index % columns_) * (tileW_ + kGap);
    const int32_t oy = kGap + (index / columns_) * (tileH_ + kGap);
    return pixels_.data() + (static_cast<size_t>(oy + y) * width_ + ox + x) * 3;
  }
  void put(int32_t index, int32_t x, int32_t y, Rgb c) {
    if (x < 0 || y < 0 || x >= tileW_ || y >= tileH_) return;
    uint8_t* p = at(index, x, y);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }

  int32_t tileW_, tileH_, columns_;
  int32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
};

}  // namespace groupphoto
