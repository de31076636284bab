// A contact sheet of detection errors: one tile per missed face or false
// positive, cut from its picture around the box with the box drawn (misses
// green, false positives red), in rows, written as a PNG file.
#pragma once

#include <string>
#include <vector>

#include "tools/eval/FaceEvalCore.h"

namespace qel::eval {

class ContactSheet {
 public:
  // Tiles of tileSide pixels, columns per row, at most maxTiles of each kind.
  explicit ContactSheet(int tileSide = 128, int columns = 10, int maxTiles = 300);

  // The errors of one picture (its misses and false positives).
  void add(const PictureErrors& errors);

  int misses() const { return int(missTiles_.size()); }
  int falsePositives() const { return int(falseTiles_.size()); }
  int missesSeen() const { return missesSeen_; }
  int falsePositivesSeen() const { return falseSeen_; }

  // The misses first, then a grey band, then the false positives; false
  // with a message when the file cannot be written.
  bool writePng(const std::string& path, std::string* error) const;

 private:
  struct Tile {
    std::vector<uint8_t> rgb;  // tileSide x tileSide x 3
  };
  Tile cut(const Luma& picture, const Box& box, const uint8_t colour[3]) const;

  int side_, columns_, maxTiles_;
  std::vector<Tile> missTiles_, falseTiles_;
  int missesSeen_ = 0, falseSeen_ = 0;
};

}  // namespace qel::eval
