// Measuring the smile and blink scorers on the validation faces: the scores
// of the built-in tables through the engine's road and through the teachers'
// cuts, beside the teachers' own signals (the expression teacher's `happy`,
// the eye aspect ratio of each teacher's eye points), ROC curves and a
// contact sheet of faces with their scores as PNG pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cascade/FaceData.h"
#include "tools/forest/AlignedFaces.h"
#include "tools/forest/EngineFaces.h"

namespace qel::forest {

// The scores the built-in tables give one aligned face, called as the engine
// calls them (smile first, then blink on the same face): smile 0..255, blink
// forest 0..255 (255 closed), blink stumps 0 or 255, and the stumps' sum
// whose sign gives that answer (negative: closed).
struct AttributeScores {
  int32_t smile = -1, blinkForest = -1, blinkStumps = -1;
  int64_t blinkStumpSum = 0;
};

// One smile scorer and the two blink scorers on a heap of their own.
class Scorers {
 public:
  Scorers();
  ~Scorers();
  Scorers(const Scorers&) = delete;
  Scorers& operator=(const Scorers&) = delete;
  bool ok() const { return ok_; }
  // coords may be null (the teachers' cuts have no registration landmarks).
  bool score(const AlignedFace& face, const qel_kst_tak_FaceRegCoords* coords,
             AttributeScores* out);

 private:
  struct State;
  State* s_;
  bool ok_ = false;
};

// A point of an ROC curve: false and true positive rates.
struct RocPoint {
  double fpr, tpr;
};
// The curve of score for label 1, from (0, 0) to (1, 1), one point per
// distinct score (ties make one diagonal step).
std::vector<RocPoint> rocCurve(const std::vector<double>& scores,
                               const std::vector<uint8_t>& labels);

// An RGB picture for the evaluation's drawings.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Picture(int w, int h, uint8_t grey);
  void set(int x, int y, const uint8_t c[3]);
  void line(double x0, double y0, double x1, double y1, const uint8_t c[3], int thick = 1);
  void fill(int x0, int y0, int x1, int y1, const uint8_t c[3]);
  // Digits, '.', '-', ' ' and the capitals the labels use, 3 x 5 cells
  // scaled by `scale`.
  void text(int x, int y, const std::string& s, const uint8_t c[3], int scale = 2);
  // A grey face scaled by an integer factor with its top left at (x, y).
  void face(int x, int y, const uint8_t* grey, int side, int scale);
};
bool writePng(const Picture& p, const std::string& path, std::string* error);

struct Curve {
  std::string name;  // capitals and digits only (drawn with the small font)
  std::vector<RocPoint> points;
  double auc;
  uint8_t colour[3];
};
// The curves on one square plot with a legend of their AUCs.
Picture rocPlot(const std::vector<Curve>& curves, const std::string& title);

}  // namespace qel::forest
