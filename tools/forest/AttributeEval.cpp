/*
 * Scores single 60 x 60 faces with the built-in smile and blink tables, and turns scores into ROC
 * curves and PNG pictures. Scorers builds its three detectors once on one heap, and each score
 * call works on copies of the face's pixels. rocCurve makes the points, rocPlot draws them into a
 * Picture, and writePng encodes that to disk. Every drawing method ends in Picture::set, which
 * drops pixels outside the picture, so callers need no clipping.
 */
#include "tools/forest/AttributeEval.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "face/register/BlinkDetect.h"
#include "face/register/BlinkFeatures.h"
#include "face/register/RandomForest.h"
#include "face/register/SmileDetect.h"
#include "runtime/Heap.h"

namespace qel::forest {

// The heap works inside memory, so memory must stay in place for as long as the detectors live.
// built is indexed smile, blink forest, blink stumps.
struct Scorers::State {
  std::vector<uint8_t> memory;
  qel_kst_tak_Heap heap{};
  qel_kst_tak_SmileDetect smile{};
  qel_kst_tak_BlinkDetect forest{}, stumps{};
  bool built[3] = {false, false, false};
};

Scorers::Scorers() : s_(new State) {
  // The first term is widened to 64 bits so that the whole sum is. The 4096 extra bytes are slack
  // on top of the detectors' own sizes, because score puts its images and the feature stage on
  // this heap too.
  const int64_t bytes = int64_t{qel_kst_tak_SmileDetect_getBufferSize(QEL_SMILE_DETECT_RF)} +
                        qel_kst_tak_BlinkDetect_getBufferSize(QEL_BLINK_DETECT_RF) +
                        qel_kst_tak_BlinkDetect_getBufferSize(QEL_BLINK_DETECT_AB) + 4096;
  s_->memory.assign(size_t(bytes), 0);
  qel_kst_tak_construct_Heap(&s_->heap, s_->memory.data(), uint32_t(bytes));
  // Each outcome is kept on its own, so that after a partial failure the destructor takes down
  // just the detectors that were built.
  s_->built[0] =
      qel_kst_tak_construct_SmileDetect(&s_->smile, &s_->heap, QEL_SMILE_DETECT_RF) == QEL_OK;
  s_->built[1] =
      qel_kst_tak_construct_BlinkDetect(&s_->forest, &s_->heap, QEL_BLINK_DETECT_RF) == QEL_OK;
  s_->built[2] =
      qel_kst_tak_construct_BlinkDetect(&s_->stumps, &s_->heap, QEL_BLINK_DETECT_AB) == QEL_OK;
  ok_ = s_->built[0] && s_->built[1] && s_->built[2];
}

Scorers::~Scorers() {
  // Reverse order of building: the detectors go before the heap they stand on, and the memory
  // under the heap goes last, with the state.
  if (s_->built[2]) qel_kst_tak_destruct_BlinkDetect(&s_->stumps);
  if (s_->built[1]) qel_kst_tak_destruct_BlinkDetect(&s_->forest);
  if (s_->built[0]) qel_kst_tak_destruct_SmileDetect(&s_->smile);
  qel_kst_tak_destruct_Heap(&s_->heap);
  delete s_;
}

bool Scorers::score(const AlignedFace& face, const qel_kst_tak_FaceRegCoords* coords,
                    AttributeScores* out) {
  if (!ok_) return false;
  // The blink feature stage works in the face it is given: each blink
  // variant gets its own copy, both after the smile scorer, as in the engine.
  uint8_t a[kAlignedSide * kAlignedSide], b[kAlignedSide * kAlignedSide];
  std::memcpy(a, face.pixels, sizeof a);
  std::memcpy(b, face.pixels, sizeof b);
  qel_kst_tak_Image ia{}, ib{};
  qel_kst_tak_construct_Image(&ia, &s_->heap);
  qel_kst_tak_construct_Image(&ib, &s_->heap);
  if (qel_kst_tak_Image_init(&ia, kAlignedSide, kAlignedSide, a, QEL_FORMAT_UINT8) != QEL_OK ||
      qel_kst_tak_Image_init(&ib, kAlignedSide, kAlignedSide, b, QEL_FORMAT_UINT8) != QEL_OK) {
    return false;
  }
  // The results are collected in rc and tested once at the end, so a failing scorer does not stop
  // the later ones, and out can be partly filled when this returns false.
  QelResult rc = qel_kst_tak_SmileDetect_detectSmile(&s_->smile, &ia, coords, &out->smile);
  rc |= qel_kst_tak_BlinkDetect_detectBlink(&s_->forest, &ia, coords, &out->blinkForest);
  rc |= qel_kst_tak_BlinkDetect_detectBlink(&s_->stumps, &ib, coords, &out->blinkStumps);
  // The stumps' sum before its sign, from the same feature stage.
  uint8_t c[kAlignedSide * kAlignedSide];
  // A third fresh copy, since the stumps' own run has already worked in b.
  std::memcpy(c, face.pixels, sizeof c);
  qel_kst_tak_Image ic{};
  qel_kst_tak_construct_Image(&ic, &s_->heap);
  if (qel_kst_tak_Image_init(&ic, kAlignedSide, kAlignedSide, c, QEL_FORMAT_UINT8) != QEL_OK) {
    return false;
  }
  std::vector<int32_t> vector(static_cast<size_t>(kBlinkFeatureCount));
  bool flat = false;
  rc |= blinkFeatureStage(&s_->heap, &ic, vector.data(), &flat);
  // For a flat face the feature vector is not read and the sum stays 0, which is not negative and
  // so not closed.
  out->blinkStumpSum =
      flat ? 0 : stumpSumOf(blinkStumps(), blinkStumpWeights(), kBlinkStumpCount, vector.data());
  return rc == QEL_OK;
}

// Lowers a threshold through the scores from the highest down and counts the labels passed; scores
// and labels must have equal length. Scores 3, 2, 2, 1 with labels 1, 1, 0, 0 give (0, 0), (0,
// 0.5), (0.5, 1), (1, 1).
std::vector<RocPoint> rocCurve(const std::vector<double>& scores,
                               const std::vector<uint8_t>& labels) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  double pos = 0, neg = 0;
  for (uint8_t l : labels) (l ? pos : neg) += 1;
  std::vector<RocPoint> out{{0, 0}};
  // With one class missing a rate would divide by zero, so the curve falls back to the chance
  // diagonal. Empty input ends here too.
  if (pos == 0 || neg == 0) return out.push_back({1, 1}), out;
  double tp = 0, fp = 0;
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    // No threshold can separate equal scores, so the whole group is counted before a point is
    // added. The sort has put them side by side.
    while (j < order.size() && scores[order[j]] == scores[order[i]]) {
      (labels[order[j]] ? tp : fp) += 1;
      ++j;
    }
    out.push_back({fp / neg, tp / pos});
    i = j;
  }
  return out;
}

Picture::Picture(int w, int h, uint8_t grey)
    : width(w), height(h), rgb(size_t(w) * size_t(h) * 3, grey) {}

void Picture::set(int x, int y, const uint8_t c[3]) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  // Three bytes per pixel, rows top down without padding, which is the layout encodeRgb walks
  // through.
  std::memcpy(&rgb[(size_t(y) * size_t(width) + size_t(x)) * 3], c, 3);
}

void Picture::line(double x0, double y0, double x1, double y1, const uint8_t c[3], int thick) {
  // One step more than the longer axis needs, so neighbouring samples lie less than a pixel apart
  // and leave no gap. From (0, 0) to (10, 4) that is 11 steps. A line of zero length still has 1
  // step, so t never divides by zero.
  const int steps = int(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))) + 1;
  for (int k = 0; k <= steps; ++k) {
    const double t = double(k) / steps;
    const int x = int(std::lround(x0 + (x1 - x0) * t)), y = int(std::lround(y0 + (y1 - y0) * t));
    // The brush is a square around the sample: thick 1 sets the pixel itself, thick 2 also the
    // ones to the left and above.
    for (int dy = 0; dy < thick; ++dy)
      for (int dx = 0; dx < thick; ++dx) set(x + dx - thick / 2, y + dy - thick / 2, c);
  }
}

// x1 and y1 are exclusive, so a box with x1 <= x0 or y1 <= y0 draws nothing.
void Picture::fill(int x0, int y0, int x1, int y1, const uint8_t c[3]) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) set(x, y, c);
}

namespace {

// 3 x 5 glyphs, one row of three bits per entry, top row first.
struct Glyph {
  char c;
  uint8_t rows[5];
};
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}},
    {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}}, {'C', {7, 4, 4, 4, 7}}, {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}}, {'G', {7, 4, 5, 5, 7}}, {'H', {5, 5, 7, 5, 5}},
    {'I', {7, 2, 2, 2, 7}}, {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 7, 5, 5}},
    {'N', {6, 5, 5, 5, 5}}, {'O', {7, 5, 5, 5, 7}}, {'P', {7, 5, 7, 4, 4}}, {'R', {6, 5, 6, 5, 5}},
    {'S', {7, 4, 7, 1, 7}}, {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}},
    {'W', {5, 5, 7, 7, 5}}, {'X', {5, 5, 2, 5, 5}}, {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}},
    {'J', {1, 1, 1, 5, 7}}, {'Q', {7, 5, 5, 7, 1}}, {'/', {1, 1, 2, 4, 4}}, {':', {0, 2, 0, 2, 0}},
};

}  // namespace

void Picture::text(int x, int y, const std::string& s, const uint8_t c[3], int scale) {
  for (char ch : s) {
    // A character without a glyph, such as a space or a lower-case letter, matches nothing and
    // just leaves a gap.
    for (const Glyph& g : kGlyphs) {
      if (g.c != ch) continue;
      // Bit value 4 is the left column: row value 6 (binary 110) lights the left and middle cells.
      // Each lit bit becomes a block of scale x scale pixels.
      for (int r = 0; r < 5; ++r)
        for (int b = 0; b < 3; ++b)
          if (g.rows[r] & (4 >> b))
            fill(x + b * scale, y + r * scale, x + (b + 1) * scale, y + (r + 1) * scale, c);
    }
    // Three cells of glyph and one of space, so 8 pixels per character at scale 2.
    x += 4 * scale;
  }
}

// grey holds side x side bytes row by row. The integer division repeats each of them scale times
// both ways: with side 60 and scale 2, columns 118 and 119 both read source column 59.
void Picture::face(int x, int y, const uint8_t* grey, int side, int scale) {
  for (int j = 0; j < side * scale; ++j) {
    for (int i = 0; i < side * scale; ++i) {
      const uint8_t v = grey[(j / scale) * side + i / scale];
      const uint8_t c[3] = {v, v, v};
      set(x + i, y + j, c);
    }
  }
}

namespace {

// The libpng part on plain data only: its error path jumps back here, past
// any C++ object that would need a destructor.
bool encodeRgb(FILE* f, uint32_t width, uint32_t height, const uint8_t* rgb) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp gives 0 on the direct call. A later libpng error jumps back here with a non-zero value,
  // so one branch cleans up after a missing info struct and after a failed write.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb + size_t(y) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool writePng(const Picture& p, const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return *error = "cannot write " + path, false;
  const bool encoded = encodeRgb(f, uint32_t(p.width), uint32_t(p.height), p.rgb.data());
  // Closed even when encoding failed, so the handle is not leaked. The result counts because
  // buffered bytes may fail to reach the disk only at this point.
  const bool closed = std::fclose(f) == 0;
  if (!encoded || !closed) return *error = "cannot write " + path, false;
  return true;
}

Picture rocPlot(const std::vector<Curve>& curves, const std::string& title) {
  constexpr int kSide = 480, kLeft = 50, kTop = 40, kPlot = 400;
  // The plot takes 500 x 510 pixels, and each curve adds a legend line of 16.
  Picture p(kSide + 20, kSide + 30 + 16 * int(curves.size()), 255);
  const uint8_t black[3] = {0, 0, 0}, grid[3] = {220, 220, 220}, grey[3] = {150, 150, 150};
  p.text(kLeft, 12, title, black, 3);
  auto px = [&](double fpr) { return kLeft + fpr * kPlot; };
  // Picture rows grow downwards, so the rate is turned over: 1 lies at y 40 and 0 at y 440.
  auto py = [&](double tpr) { return kTop + (1 - tpr) * kPlot; };
  for (int k = 0; k <= 10; ++k) {
    const double v = k / 10.0;
    p.line(px(v), py(0), px(v), py(1), grid);
    p.line(px(0), py(v), px(1), py(v), grid);
    // Grid lines come every 0.1, but only 0.0, 0.5 and 1.0 get a number.
    if (k % 5 == 0) {
      char b[8];
      std::snprintf(b, sizeof b, "%.1f", v);
      p.text(int(px(v)) - 10, int(py(0)) + 6, b, black);
      p.text(kLeft - 34, int(py(v)) - 5, b, black);
    }
  }
  p.line(px(0), py(0), px(1), py(1), grey);  // chance
  p.line(px(0), py(0), px(1), py(0), black);
  p.line(px(0), py(0), px(0), py(1), black);
  p.text(kLeft + kPlot / 2 - 130, int(py(0)) + 20, "X: FALSE POS RATE   Y: TRUE POS RATE", black);
  for (const Curve& c : curves) {
    // Joins neighbouring points, so a curve with fewer than two draws nothing. Later curves cover
    // earlier ones where they meet.
    for (size_t i = 1; i < c.points.size(); ++i) {
      p.line(px(c.points[i - 1].fpr), py(c.points[i - 1].tpr), px(c.points[i].fpr),
             py(c.points[i].tpr), c.colour, 2);
    }
  }
  int y = kTop + kPlot + 40;
  for (const Curve& c : curves) {
    p.fill(kLeft, y, kLeft + 24, y + 10, c.colour);
    char b[16];
    std::snprintf(b, sizeof b, "%.3f", c.auc);
    p.text(kLeft + 32, y, std::string("AUC ") + b + "  " + c.name, black);
    y += 16;
  }
  return p;
}

}  // namespace qel::forest
