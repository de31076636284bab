// Estimation at one pyramid level: the block kernels, the feature search with
// its two weighted fits, the voting search and the dense translation search.
#include <algorithm>
#include <cstdlib>

#include "align/AlignMath.h"
#include "align/MvecDetect.h"
#include "align/MvecDetectCore.h"
#include "align/MvecRolling.h"

namespace qel {
namespace {

using Detector = qel_kst_tak_MvecDetect;
using Image = qel_kst_tak_Image;
using Point = qel_kst_tak_FeatPnt;

const uint8_t* pixelRow(const Image& image, int32_t y) {
  return image.plane0 + intptr_t{y} * image.pitch0;
}

bool isSupportedBlock(int32_t b) {
  return b == 4 || b == 5 || b == 7 || b == 15;
}

// Whether the block of side b centred on (x, y) lies inside the image.
bool blockInside(const Image& image, int32_t x, int32_t y, int32_t b) {
  const int64_t h = b >> 1;
  const int64_t x0 = int64_t{x} - h, y0 = int64_t{y} - h;
  return image.plane0 != nullptr && x0 >= 0 && y0 >= 0 && x0 + b <= image.width &&
         y0 + b <= image.height;
}

// A search radius of at least 0; radii beyond `reach` find nothing more
// (every window or overlap further out is empty), so they are cut there to
// keep the searches finite.
int32_t radiusWithin(int64_t radius, int64_t reach) {
  return static_cast<int32_t>(std::clamp<int64_t>(radius, 0, std::max<int64_t>(reach, 0)));
}

class LevelEstimator {
 public:
  LevelEstimator(Detector& d, int32_t level)
      : d_(d),
        ops_(d.mvecOps),
        level_(level),
        base_(d.baseImages[level]),
        input_(d.inputImages[level]),
        w_(base_.width),
        h_(base_.height),
        r_(radiusWithin(d.searchRange[level], std::max(w_, h_))),
        half_(d.blockSize >> 1) {}

  QelResult run(const void* hint, const void* second) {
    if (level_ == d_.levelNum - 1) {
      ops_.setIdentity(d_.resultModel);
      ops_.setIdentity(d_.workModel);
    }
    void* t = nullptr;
    if (second != nullptr) {
      t = ops_.create(d_.heap);
      if (t == nullptr) return QEL_ERROR_MALLOC;
      ops_.copy(t, second);
      toLevel(t);
    }
    if (hint != nullptr) applyHint(hint);
    ops_.scale(d_.workModel, 65536, 65536);  // the coarser estimate carried to this level
    QelResult rc;
    if (d_.featPntNum[level_] <= 0) {
      rc = denseSearch();
    } else if (d_.baseSpread < d_.spreadThreshold) {
      rc = votingSearch();
    } else {
      rc = featureSearch(t);
    }
    if (t != nullptr) ops_.destroy(d_.heap, t);
    return rc;
  }

 private:
  // From input pixels to this level's pixels.
  void toLevel(void* model) {
    const RectInt32& crop = d_.cropRect;
    ops_.changeOrigin(model, crop.left, crop.top);
    ops_.scale(model, clampToInt32((int64_t{w_} << 15) / (int64_t{crop.right} - crop.left)),
               clampToInt32((int64_t{h_} << 15) / (int64_t{crop.bottom} - crop.top)));
  }

  // The hint in this level's pixels, halved so that the common carry step
  // doubles it back.  Levels that do not fit a model take only its
  // translation at the crop centre.
  void applyHint(const void* hint) {
    if (d_.featPntNum[level_] > 0 && d_.baseSpread >= d_.spreadThreshold) {
      ops_.copy(d_.workModel, hint);
    } else {
      const RectInt32& crop = d_.cropRect;
      const int32_t cx = static_cast<int32_t>((int64_t{crop.left} + crop.right) >> 1);
      const int32_t cy = static_cast<int32_t>((int64_t{crop.top} + crop.bottom) >> 1);
      int32_t px = cx, py = cy;
      ops_.trans(hint, &px, &py, cx, cy);
      ops_.setIdentity(d_.workModel);
      ops_.shift(d_.workModel, clampToInt32(int64_t{px} - cx), clampToInt32(int64_t{py} - cy));
    }
    toLevel(d_.workModel);
    ops_.scale(d_.workModel, 16384, 16384);
  }

  // Best candidate around the predicted position of a point whose block at
  // (x, y) of ref is matched in the input level; x2, y2 receive the winner
  // (the prediction when the window does not fit).  Returns the per-pixel
  // cost, kZsadWorst for an unsearched point.
  int32_t searchPoint(const Image& ref, const Point& p, int32_t px, int32_t py, int32_t& x2,
                      int32_t& y2) const {
    x2 = px;
    y2 = py;
    if (!searchWindowInside(px, py, r_, half_, w_, h_)) return kZsadWorst;
    int32_t best = kZsadWorst, bestDistance = kZsadWorst;
    for (int32_t y = py - r_; y <= py + r_; ++y) {
      for (int32_t x = px - r_; x <= px + r_; ++x) {
        const int32_t cost = qel_kst_tak_MvecDetect_calcBlockZsad(&ref, p.x, p.y, p.mean, &input_,
                                                                  x, y, best, d_.blockSize);
        const int32_t distance = std::abs(x - px) + std::abs(y - py);
        if (cost <= best && (cost < best || distance < bestDistance)) {
          best = cost;
          bestDistance = distance;
          x2 = x;
          y2 = y;
        }
      }
    }
    return blockPerPixel(best, d_.blockSize);
  }

  void trans(const void* model, int32_t x, int32_t y, int32_t& ox, int32_t& oy) const {
    ox = x;
    oy = y;
    ops_.trans(model, &ox, &oy, x, y);
  }

  // Pass 2 weight: a residual of one pixel keeps three quarters, two pixels
  // or more drop the point.
  int32_t residualWeight(const void* model, int32_t x, int32_t y, const Point& p) const {
    int32_t fx, fy;
    trans(model, x, y, fx, fy);
    const int64_t ex = int64_t{fx} - p.x2, ey = int64_t{fy} - p.y2;
    const int64_t e2 = std::min<int64_t>(ex * ex + ey * ey, 1 << 20);
    const int64_t w = ((256 - 64 * e2) * p.weight) >> 8;
    return w > 0 ? static_cast<int32_t>(w) : 0;
  }

  QelResult featureSearch(const void* t) {
    const qel_kst_tak_LsmOps& lsm = d_.lsmOps;
    qel_kst_tak_FeatPntList& baseList = d_.baseFeatPnts[level_];
    qel_kst_tak_FeatPntList& secondList = d_.secondFeatPnts[level_];
    const Image& secondImage = d_.secondImages[level_];
    void* prediction = ops_.create(d_.heap);
    if (prediction == nullptr) return QEL_ERROR_MALLOC;
    ops_.copy(prediction, d_.workModel);

    // Pass 1: block matching around the prediction, weights from strength and cost.
    lsm.init(lsm.state);
    int32_t count = 0;
    for (int32_t i = 0; i < baseList.count; ++i) {
      Point& p = baseList.points[i];
      int32_t px, py;
      trans(d_.workModel, p.x, p.y, px, py);
      const int32_t n = searchPoint(base_, p, px, py, p.x2, p.y2);
      p.weight = matchWeight(p.strength, n) >> 1;
      if (p.weight > 0) {
        lsm.add(lsm.state, p.x, p.y, p.weight, p.x2, p.y2);
        ++count;
      }
    }
    if (t != nullptr) {
      for (int32_t i = 0; i < secondList.count; ++i) {
        Point& p = secondList.points[i];
        int32_t bx, by, px, py;
        trans(t, p.x, p.y, bx, by);
        trans(d_.workModel, bx, by, px, py);
        const int32_t n = searchPoint(secondImage, p, px, py, p.x2, p.y2);
        p.weight = matchWeight(p.strength, n) * 2;
        if (p.weight > 0) {
          lsm.add(lsm.state, bx, by, p.weight, p.x2, p.y2);
          ++count;
        }
      }
    }
    if (count > d_.minMatchNum) lsm.solve(lsm.state, d_.workModel);

    // Pass 2: the same matches, down-weighted by their residual under the fit.
    lsm.init(lsm.state);
    count = 0;
    for (int32_t i = 0; i < baseList.count; ++i) {
      Point& p = baseList.points[i];
      p.weight = residualWeight(d_.workModel, p.x, p.y, p);
      if (p.weight > 0) {
        lsm.add(lsm.state, p.x, p.y, p.weight, p.x2, p.y2);
        ++count;
      }
    }
    if (t != nullptr) {
      for (int32_t i = 0; i < secondList.count; ++i) {
        Point& p = secondList.points[i];
        int32_t bx, by;
        trans(t, p.x, p.y, bx, by);
        p.weight = residualWeight(d_.workModel, bx, by, p);
        if (p.weight > 0) {
          lsm.add(lsm.state, bx, by, p.weight, p.x2, p.y2);
          ++count;
        }
      }
    }
    if (count > d_.minMatchNum) {
      lsm.solve(lsm.state, d_.workModel);
    } else {
      ops_.copy(d_.workModel, prediction);
    }
    ops_.destroy(d_.heap, prediction);
    return QEL_OK;
  }

  // A translation correction: every point votes with its block costs over
  // the whole window; the cheapest offset, nearest the centre among equals.
  QelResult votingSearch() {
    const int32_t side = 2 * r_ + 1;
    const uint64_t cells = uint64_t(side) * uint64_t(side);
    auto* votes = static_cast<int32_t*>(heapAlloc(d_.heap, cells * sizeof(int32_t)));
    if (votes == nullptr) return QEL_ERROR_MALLOC;
    std::fill_n(votes, cells, 0);
    qel_kst_tak_FeatPntList& list = d_.baseFeatPnts[level_];
    for (int32_t i = 0; i < list.count; ++i) {
      Point& p = list.points[i];
      trans(d_.workModel, p.x, p.y, p.x2, p.y2);
      if (!searchWindowInside(p.x2, p.y2, r_, half_, w_, h_)) {
        p.weight = 0;
        continue;
      }
      p.weight = std::min(4 * p.strength / 16, 32);
      for (int32_t dy = -r_; dy <= r_; ++dy) {
        for (int32_t dx = -r_; dx <= r_; ++dx) {
          const int32_t cost = qel_kst_tak_MvecDetect_calcBlockZsad(
              &base_, p.x, p.y, p.mean, &input_, p.x2 + dx, p.y2 + dy, kZsadWorst, d_.blockSize);
          int32_t& v = votes[(dy + r_) * side + (dx + r_)];
          v = clampToInt32(int64_t{v} + cost);
        }
      }
    }
    int32_t best = kZsadWorst, bestDistance = 0, winX = -r_, winY = -r_;
    for (int32_t dy = -r_; dy <= r_; ++dy) {
      for (int32_t dx = -r_; dx <= r_; ++dx) {
        const int32_t v = votes[(dy + r_) * side + (dx + r_)];
        const int32_t distance = std::abs(dx) + std::abs(dy);
        if (v <= best && (v < best || distance < bestDistance)) {
          best = v;
          bestDistance = distance;
          winX = dx;
          winY = dy;
        }
      }
    }
    ops_.shift(d_.workModel, winX, winY);
    heapFree(d_.heap, votes);
    return QEL_OK;
  }

  // The working model's translation in whole level pixels.  A rolling model
  // is read through its affine view, not reinterpreted.
  void workTranslation(int32_t& tx, int32_t& ty) const {
    qel_kst_tak_Mvec6F32 m;
    if (isAffineMvecType(d_.begunMvecType)) {
      m = *static_cast<const qel_kst_tak_Mvec6F32*>(d_.workModel);
    } else {
      MvecRolling_toMvec6F32(*static_cast<const qel_kst_tak_MvecRolling*>(d_.workModel), m);
    }
    tx = m.c >> 15;
    ty = m.f >> 15;
  }

  // Sum of absolute differences of the overlap of the base and the input
  // shifted by (sx, sy), and the overlap's area.
  void overlapSad(int64_t sx, int64_t sy, uint64_t& sum, uint64_t& area) const {
    const int64_t x0 = std::max<int64_t>(0, -sx), x1 = std::min<int64_t>(w_, input_.width - sx);
    const int64_t y0 = std::max<int64_t>(0, -sy), y1 = std::min<int64_t>(h_, input_.height - sy);
    sum = 0;
    area = 0;
    if (x1 <= x0 || y1 <= y0) return;
    area = uint64_t(x1 - x0) * uint64_t(y1 - y0);
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* b = pixelRow(base_, static_cast<int32_t>(y));
      const uint8_t* in = pixelRow(input_, static_cast<int32_t>(y + sy)) + sx;
      uint32_t rowSum = 0;
      for (int64_t x = x0; x < x1; ++x) rowSum += uint32_t(std::abs(int32_t{b[x]} - in[x]));
      sum += rowSum;
    }
  }

  // Whole-level translation search on the local-contrast images: the offset
  // with the smallest mean absolute difference over its overlap.
  QelResult denseSearch() {
    int32_t tx, ty;
    workTranslation(tx, ty);
    const int32_t r = radiusWithin(
        d_.searchRange[level_],
        int64_t{std::max(w_, h_)} + std::max(std::abs(int64_t{tx}), std::abs(int64_t{ty})));
    const uint64_t pixels = uint64_t(std::max(w_, 0)) * uint64_t(std::max(h_, 0));
    // Shift that keeps the cross products of sums and areas below 2^32.
    const int k = denseSearchShift(pixels);
    uint64_t bestSum = 256 * pixels, bestArea = pixels;
    int64_t bestX = tx, bestY = ty;
    for (int32_t dy = -r; dy <= r; ++dy) {
      for (int32_t dx = -r; dx <= r; ++dx) {
        const int64_t sx = int64_t{tx} + dx, sy = int64_t{ty} + dy;
        uint64_t sum, area;
        overlapSad(sx, sy, sum, area);
        if ((bestArea >> k) * (sum >> k) < (area >> k) * (bestSum >> k)) {
          bestSum = sum;
          bestArea = area;
          bestX = sx;
          bestY = sy;
        }
      }
    }
    ops_.setIdentity(d_.workModel);
    ops_.shift(d_.workModel, clampToInt32(bestX), clampToInt32(bestY));
    return QEL_OK;
  }

  Detector& d_;
  const qel_kst_tak_MvecOps& ops_;
  const int32_t level_;
  const Image& base_;
  const Image& input_;
  const int32_t w_, h_;  // size of the level's images
  const int32_t r_;      // search radius
  const int32_t half_;   // half the block size
};

}  // namespace
}  // namespace qel

using Image = qel_kst_tak_Image;

QEL_API QelResult qel_kst_tak_MvecDetect_detectMvecAtEachResolution(
    qel_kst_tak_MvecDetect* detector, int32_t level, const void* hint, const void* second) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_MvecDetect& d = *detector;
  if (d.inputImages == nullptr || d.levelNum != d.begunLevelNum) return QEL_ERROR_STATE;
  if (level < 0 || level >= d.levelNum) return QEL_ERROR_PARAM;
  const Image& base = d.baseImages[level];
  const Image& input = d.inputImages[level];
  if (base.format != QEL_FORMAT_UINT8 || input.format != QEL_FORMAT_UINT8 ||
      base.width != input.width || base.height != input.height) {
    return QEL_ERROR_STATE;
  }
  if (d.cropRect.right <= d.cropRect.left || d.cropRect.bottom <= d.cropRect.top) {
    return QEL_ERROR_PARAM;
  }
  return qel::LevelEstimator(d, level).run(hint, second);
}

QEL_API int32_t qel_kst_tak_MvecDetect_calcBlockMean(const qel_kst_tak_Image* image, int32_t x,
                                                     int32_t y, int32_t blockSize) {
  using namespace qel;
  if (image == nullptr || !isSupportedBlock(blockSize) || !blockInside(*image, x, y, blockSize)) {
    return 0;
  }
  const int32_t h = blockSize >> 1;
  int32_t sum = 0;
  for (int32_t j = 0; j < blockSize; ++j) {
    const uint8_t* p = pixelRow(*image, y - h + j) + (x - h);
    for (int32_t i = 0; i < blockSize; ++i) sum += p[i];
  }
  return blockPerPixel(sum, blockSize);
}

QEL_API int32_t qel_kst_tak_MvecDetect_calcBlockZsad(const qel_kst_tak_Image* baseImage, int32_t x,
                                                     int32_t y, int32_t baseMean,
                                                     const qel_kst_tak_Image* image, int32_t x2,
                                                     int32_t y2, int32_t bound, int32_t blockSize) {
  using namespace qel;
  if (!isSupportedBlock(blockSize)) return 0;
  if (baseImage == nullptr || image == nullptr || !blockInside(*baseImage, x, y, blockSize) ||
      !blockInside(*image, x2, y2, blockSize)) {
    return kZsadWorst;
  }
  const int32_t h = blockSize >> 1;
  const int32_t offset = baseMean - qel_kst_tak_MvecDetect_calcBlockMean(image, x2, y2, blockSize);
  int32_t sum = 0;
  for (int32_t j = 0; j < blockSize; ++j) {
    const uint8_t* a = pixelRow(*baseImage, y - h + j) + (x - h);
    const uint8_t* b = pixelRow(*image, y2 - h + j) + (x2 - h);
    for (int32_t i = 0; i < blockSize; ++i) sum += std::abs(a[i] - b[i] - offset);
    // Large blocks give up as soon as they cannot beat the bound.
    if (blockSize == 15 && sum > bound) return kZsadWorst;
  }
  return sum;
}
