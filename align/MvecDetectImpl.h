// The motion detector's operations as templates over its record, so that the
// engine's detector and the face-to-average-face twin (face registration)
// run one implementation.  A record type D has the detector's fields under
// the detector's names; a policy P supplies what the twin does differently:
// the model types begin accepts, the solver binding, the candidate costs of
// the feature search, the costs of the voting search and the dense search's
// scale shift.  The exported functions of each detector check their
// arguments and forward here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "align/AlignMath.h"
#include "align/FeatPntList.h"
#include "align/ImageUint8MvecDetect.h"
#include "align/Mvec6F32.h"
#include "align/MvecDetect.h"
#include "align/MvecDetectCore.h"
#include "align/MvecOps.h"
#include "align/MvecRolling.h"
#include "image/Image.h"
#include "runtime/Memory.h"

namespace qel::detect {

using Image = qel_kst_tak_Image;
using List = qel_kst_tak_FeatPntList;
using Point = qel_kst_tak_FeatPnt;

enum Which : int32_t { kInput = 0, kBase = 1, kSecond = 2 };

constexpr int32_t kDefaultHarrisWindow = 4;
constexpr int32_t kDefaultBlockSize = 15;
constexpr int32_t kDefaultMinMatchNum = 4;
constexpr int32_t kDefaultFeatGain = 32768;
constexpr int32_t kDefaultMinDecimation = 2;
constexpr int32_t kDefaultBaseSpread = 65535;

// ---- Block kernels -----------------------------------------------------------

inline const uint8_t* pixelRow(const Image& image, int32_t y) {
  return image.plane0 + intptr_t{y} * image.pitch0;
}

inline bool isSupportedBlock(int32_t b) {
  return b == 4 || b == 5 || b == 7 || b == 15;
}

// Whether the block of side b centred on (x, y) lies inside the image.
inline bool blockInside(const Image& image, int32_t x, int32_t y, int32_t b) {
  const int64_t h = b >> 1;
  const int64_t x0 = int64_t{x} - h, y0 = int64_t{y} - h;
  return image.plane0 != nullptr && x0 >= 0 && y0 >= 0 && x0 + b <= image.width &&
         y0 + b <= image.height;
}

// Mean of the block centred on (x, y); 0 for unsupported sizes and blocks
// outside the image.
inline int32_t blockMean(const Image* image, int32_t x, int32_t y, int32_t blockSize) {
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

// Sum of |a - b - offset| over two b x b blocks given by their top-left
// bytes and row pitches; for 15 x 15 blocks kZsadWorst as soon as the sum
// after a row exceeds bound.
inline int32_t blockSadOffset(const uint8_t* a, intptr_t pitchA, const uint8_t* b, intptr_t pitchB,
                              int32_t offset, int32_t blockSize, int32_t bound) {
  int32_t sum = 0;
  for (int32_t j = 0; j < blockSize; ++j) {
    const uint8_t* ra = a + j * pitchA;
    const uint8_t* rb = b + j * pitchB;
    for (int32_t i = 0; i < blockSize; ++i) sum += std::abs(ra[i] - rb[i] - offset);
    // Large blocks give up as soon as they cannot beat the bound.
    if (blockSize == 15 && sum > bound) return kZsadWorst;
  }
  return sum;
}

// The zero-mean block cost of the base block at (x, y) against the block at
// (x2, y2); 0 for unsupported sizes, kZsadWorst for a block outside its image.
inline int32_t blockZsad(const Image* baseImage, int32_t x, int32_t y, int32_t baseMean,
                         const Image* image, int32_t x2, int32_t y2, int32_t bound,
                         int32_t blockSize) {
  if (!isSupportedBlock(blockSize)) return 0;
  if (baseImage == nullptr || image == nullptr || !blockInside(*baseImage, x, y, blockSize) ||
      !blockInside(*image, x2, y2, blockSize)) {
    return kZsadWorst;
  }
  const int32_t h = blockSize >> 1;
  const int32_t offset = baseMean - blockMean(image, x2, y2, blockSize);
  return blockSadOffset(pixelRow(*baseImage, y - h) + (x - h), baseImage->pitch0,
                        pixelRow(*image, y2 - h) + (x2 - h), image->pitch0, offset, blockSize,
                        bound);
}

// ---- Object, plan, begin and end ---------------------------------------------

template <class D>
bool isBegun(const D& d) {
  return d.inputImages != nullptr;
}

template <class D>
Image* pyramid(D& d, int32_t which) {
  switch (which) {
    case kInput:
      return d.inputImages;
    case kBase:
      return d.baseImages;
    case kSecond:
      return d.secondImages;
    default:
      return nullptr;
  }
}

inline bool cropIsEmpty(const RectInt32& r) {
  return r.right <= r.left || r.bottom <= r.top;
}

inline void releaseImages(Image* images, int32_t n) {
  for (int32_t l = 0; l < n; ++l)
    qel_kst_tak_Image_init(&images[l], 0, 0, nullptr, QEL_FORMAT_NONE);
}
inline void destructLists(List* lists, int32_t n) {
  for (int32_t l = 0; l < n; ++l) qel_kst_tak_destruct_FeatPntList(&lists[l]);
}

template <class T>
T* takeArray(qel_kst_tak_Heap* heap, int32_t n) {
  return static_cast<T*>(heapAlloc(heap, uint64_t{sizeof(T)} * uint32_t(n)));
}

template <class D>
void construct(D& d, qel_kst_tak_Heap* heap) {
  d = D{};
  d.harrisWindow = kDefaultHarrisWindow;
  d.blockSize = kDefaultBlockSize;
  d.mvecType = QEL_MVEC_AFFINE;
  d.minMatchNum = kDefaultMinMatchNum;
  d.normalizeFlag = 1;
  d.featThresholdFlag = 1;
  d.featGain = kDefaultFeatGain;
  d.minDecimation = kDefaultMinDecimation;
  d.baseSpread = kDefaultBaseSpread;
  d.heap = heap;
  qel_kst_tak_Mvec6F32_setIdentity(&d.resultMvec);
}

template <class D>
int32_t setInputImageParam(D& detector, int32_t maxSide, int32_t width, int32_t height) {
  if (maxSide < 1 || width < 1 || height < 1) return static_cast<int32_t>(QEL_ERROR_PARAM);
  const int32_t m = std::max(width, height);
  // The number of times maxSide fits into m once m reaches twice maxSide.
  int32_t d = int64_t{m} < 2 * int64_t{maxSide} ? 1 : m / maxSide;
  d = std::max(d, detector.minDecimation);
  if (d < 1) d = 1;
  const int32_t side = std::min(m / d, maxSide);
  detector.workWidth = static_cast<int32_t>(int64_t{width} * side / m);
  detector.workHeight = static_cast<int32_t>(int64_t{side} * height / m);
  const int64_t cropW = int64_t{detector.workWidth} * d;
  const int64_t cropH = int64_t{detector.workHeight} * d;
  RectInt32& crop = detector.cropRect;
  crop.left = static_cast<int32_t>((width - cropW) >> 1);
  crop.top = static_cast<int32_t>((height - cropH) >> 1);
  crop.right = static_cast<int32_t>(crop.left + cropW);
  crop.bottom = static_cast<int32_t>(crop.top + cropH);
  return d;
}

template <class D>
int32_t setResoParam(D& d, int32_t minSize, int32_t maxPoints, int32_t minPoints, int32_t range,
                     int32_t coarsePercent) {
  // A negative range or share would make the search walk offsets backwards
  // and size its cost tables from negative counts.
  if (range < 0 || coarsePercent < 0 || maxPoints < 0 || minPoints < 0)
    return static_cast<int32_t>(QEL_ERROR_PARAM);
  if (d.workWidth < 1 || d.workHeight < 1) return -1;
  // Levels are added while the smaller side before halving exceeds minSize.
  int32_t s = std::min(d.workWidth, d.workHeight);
  d.levelNum = 1;
  while (minSize < s && d.levelNum < QEL_MVEC_DETECT_MAX_LEVELS) {
    ++d.levelNum;
    s = (s - 2) >> 1;
  }
  const int32_t coarsest = d.levelNum - 1;
  int32_t points = maxPoints;
  for (int32_t l = 0; l < QEL_MVEC_DETECT_MAX_LEVELS; ++l) {
    d.featPntNum[l] = l < coarsest ? points : 0;
    d.searchRange[l] = l < d.levelNum ? range : 0;
    points = std::max(points >> 1, minPoints);
  }
  const LevelSize c = pyramidLevelSize(d.workWidth, d.workHeight, coarsest);
  const int32_t root =
      qel_kst_tak_isqrt(clampToInt32(int64_t{std::max(c.width, 0)} * std::max(c.height, 0)));
  d.searchRange[coarsest] = clampToInt32(int64_t{coarsePercent} * root / 100);
  return 0;
}

template <class D>
QelResult end(D& d) {
  if (d.mvecOps.destroy != nullptr) {
    if (d.resultModel != nullptr) d.mvecOps.destroy(d.heap, d.resultModel);
    if (d.workModel != nullptr) d.mvecOps.destroy(d.heap, d.workModel);
  }
  d.resultModel = nullptr;
  d.workModel = nullptr;
  const int32_t n = d.begunLevelNum;
  if (d.baseImages != nullptr) releaseImages(d.baseImages, n);
  if (d.secondImages != nullptr) releaseImages(d.secondImages, n);
  if (d.inputImages != nullptr) releaseImages(d.inputImages, n);
  if (d.baseFeatPnts != nullptr) destructLists(d.baseFeatPnts, n);
  if (d.secondFeatPnts != nullptr) destructLists(d.secondFeatPnts, n);
  heapFree(d.heap, d.baseImages);
  heapFree(d.heap, d.baseFeatPnts);
  heapFree(d.heap, d.secondImages);
  heapFree(d.heap, d.secondFeatPnts);
  heapFree(d.heap, d.inputImages);
  d.baseImages = nullptr;
  d.baseFeatPnts = nullptr;
  d.secondImages = nullptr;
  d.secondFeatPnts = nullptr;
  d.inputImages = nullptr;
  d.begunLevelNum = 0;
  return QEL_OK;
}

template <class P, class D>
QelResult begin(D& d) {
  if (isBegun(d) || d.workWidth < 1 || d.workHeight < 1 || d.levelNum < 1 ||
      d.levelNum > QEL_MVEC_DETECT_MAX_LEVELS) {
    return QEL_ERROR_STATE;
  }
  if (cropIsEmpty(d.cropRect)) return QEL_ERROR_PARAM;
  QelResult rc = P::bindModelOps(d);
  if (rc != QEL_OK) {
    end(d);
    return rc;
  }
  d.resultModel = d.mvecOps.create(d.heap);
  d.workModel = d.mvecOps.create(d.heap);
  if (d.resultModel == nullptr || d.workModel == nullptr) {
    end(d);
    return QEL_ERROR_MALLOC;
  }
  d.mvecOps.setIdentity(d.resultModel);
  d.mvecOps.setIdentity(d.workModel);
  P::bindSolver(d);
  d.begunMvecType = d.mvecType;

  const int32_t n = d.levelNum;
  Image* base = takeArray<Image>(d.heap, n);
  List* baseLists = takeArray<List>(d.heap, n);
  Image* second = takeArray<Image>(d.heap, n);
  List* secondLists = takeArray<List>(d.heap, n);
  Image* input = takeArray<Image>(d.heap, n);
  if (base == nullptr || baseLists == nullptr || second == nullptr || secondLists == nullptr ||
      input == nullptr) {
    heapFree(d.heap, base);
    heapFree(d.heap, baseLists);
    heapFree(d.heap, second);
    heapFree(d.heap, secondLists);
    heapFree(d.heap, input);
    end(d);
    return QEL_ERROR_MALLOC;
  }
  d.baseImages = base;
  d.baseFeatPnts = baseLists;
  d.secondImages = second;
  d.secondFeatPnts = secondLists;
  d.inputImages = input;
  d.begunLevelNum = n;
  // Every record is made valid before any list allocates, so that end can
  // release a partly built set.
  for (int32_t l = 0; l < n; ++l) {
    qel_kst_tak_construct_Image(&base[l], d.heap);
    qel_kst_tak_construct_Image(&second[l], d.heap);
    qel_kst_tak_construct_Image(&input[l], d.heap);
    baseLists[l] = List{nullptr, 0, 0, d.heap};
    secondLists[l] = List{nullptr, 0, 0, d.heap};
  }
  for (int32_t l = 0; l < n; ++l) {
    const int64_t capacity = 2 * int64_t{d.featPntNum[l]};
    const int32_t cap = capacity > INT32_MAX ? -1 : static_cast<int32_t>(capacity);
    rc |= qel_kst_tak_construct_FeatPntList(&baseLists[l], cap, d.heap);
    rc |= qel_kst_tak_construct_FeatPntList(&secondLists[l], cap, d.heap);
  }
  if (rc != QEL_OK) end(d);
  return rc;
}

// ---- Pyramids, feature lists, base and output ----------------------------------

template <class D>
QelResult createMultiResoImages(D& d, int32_t which) {
  if (which < kInput || which > kSecond) return QEL_ERROR_PARAM;
  Image* images = pyramid(d, which);
  if (images == nullptr) return QEL_ERROR_STATE;
  const int32_t n = std::min(d.levelNum, d.begunLevelNum);
  QelResult rc = QEL_OK;
  if (d.normalizeFlag != 0) {
    rc = qel_kst_tak_ImageUint8_normForMvecDetect(&images[0], &images[0]);
    if (rc != QEL_OK) return rc;
  }
  for (int32_t l = 1; l < n; ++l) {
    rc = qel_kst_tak_ImageUint8_shrink2ForMvecDetect(&images[l], &images[l - 1]);
    if (rc != QEL_OK) return rc;
  }
  // Levels without feature points are matched densely on local contrast.
  for (int32_t l = 0; l < n; ++l) {
    if (d.featPntNum[l] > 0) continue;
    rc = qel_kst_tak_ImageUint8_calcLocalY(&images[l], &images[l]);
    if (rc != QEL_OK) return rc;
  }
  return QEL_OK;
}

template <class D>
QelResult createFeatPntList(D& d, int32_t which) {
  if (which != kBase && which != kSecond) return QEL_ERROR_PARAM;
  Image* images = pyramid(d, which);
  List* lists = which == kBase ? d.baseFeatPnts : d.secondFeatPnts;
  if (images == nullptr || lists == nullptr) return QEL_ERROR_STATE;
  const int32_t n = std::min(d.levelNum, d.begunLevelNum);
  const int32_t gain = std::max(d.featGain, 32768);
  for (int32_t l = 0; l + 1 < n; ++l) {
    List& list = lists[l];
    const QelResult rc = qel_kst_tak_calcFeatPntList(
        &list, &images[l], d.featPntNum[l], d.blockSize, d.featThresholdFlag, gain, d.harrisWindow);
    if (rc != QEL_OK) return rc;
    for (int32_t i = 0; i < list.count; ++i) {
      Point& p = list.points[i];
      p.mean = blockMean(&images[l], p.x, p.y, d.blockSize);
    }
  }
  if (which == kBase) {
    d.baseSpread = n > 1 ? featPointSpread(lists[0], images[0].width, images[0].height) : 0;
  }
  return QEL_OK;
}

template <class D>
QelResult setBaseImage(D& d) {
  if (!isBegun(d) || d.inputImages[0].format == QEL_FORMAT_NONE) return QEL_ERROR_STATE;
  // The finished input pyramid becomes the base; the old base's images take
  // the next input.
  std::swap(d.baseImages, d.inputImages);
  return createFeatPntList(d, kBase);
}

template <class D>
QelResult outputMvec(D& d) {
  if (!isBegun(d) || d.workWidth < 1 || d.workHeight < 1) return QEL_ERROR_STATE;
  const RectInt32& crop = d.cropRect;
  // From level-0 pixels to input pixels.
  const int32_t sx = clampToInt32((int64_t{crop.right} - crop.left) * 32768 / d.workWidth);
  const int32_t sy = clampToInt32((int64_t{crop.bottom} - crop.top) * 32768 / d.workHeight);
  QelResult rc = d.mvecOps.copy(d.resultModel, d.workModel);
  rc |= d.mvecOps.scale(d.resultModel, sx, sy);
  rc |= d.mvecOps.changeOrigin(d.resultModel, wrapNeg(crop.left), wrapNeg(crop.top));
  if (isAffineMvecType(d.begunMvecType)) {
    rc |= qel_kst_tak_Mvec6F32_copy(&d.resultMvec,
                                    static_cast<const qel_kst_tak_Mvec6F32*>(d.resultModel));
  }
  return rc;
}

// ---- Estimation at one level ----------------------------------------------------

// A search radius of at least 0; radii beyond `reach` find nothing more
// (every window or overlap further out is empty), so they are cut there to
// keep the searches finite.
inline int32_t radiusWithin(int64_t radius, int64_t reach) {
  return static_cast<int32_t>(std::clamp<int64_t>(radius, 0, std::max<int64_t>(reach, 0)));
}

template <class D, class P>
class LevelEstimator {
 public:
  LevelEstimator(D& d, int32_t level)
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
  using Costs = typename P::PointCosts;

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
  int32_t searchPoint(const Costs& costs, const Image& ref, const Point& p, int32_t px, int32_t py,
                      int32_t& x2, int32_t& y2) const {
    x2 = px;
    y2 = py;
    if (!searchWindowInside(px, py, r_, half_, w_, h_)) return kZsadWorst;
    int32_t best = kZsadWorst, bestDistance = kZsadWorst;
    for (int32_t y = py - r_; y <= py + r_; ++y) {
      for (int32_t x = px - r_; x <= px + r_; ++x) {
        const int32_t cost = costs.cost(ref, p, x, y, best);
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
    List& baseList = d_.baseFeatPnts[level_];
    List& secondList = d_.secondFeatPnts[level_];
    const Image& secondImage = d_.secondImages[level_];
    void* prediction = ops_.create(d_.heap);
    if (prediction == nullptr) return QEL_ERROR_MALLOC;
    ops_.copy(prediction, d_.workModel);
    Costs costs(d_, input_);
    if (costs.prepare() != QEL_OK) {
      ops_.destroy(d_.heap, prediction);
      return QEL_ERROR_MALLOC;
    }

    // A match enters the fit only with a weight left; the count decides
    // whether the fit is trusted over the prediction.
    int32_t count = 0;
    auto addMatch = [&](int32_t x, int32_t y, const Point& p) {
      if (p.weight > 0) {
        lsm.add(lsm.state, x, y, p.weight, p.x2, p.y2);
        ++count;
      }
    };

    // Pass 1: block matching around the prediction, weights from strength and cost.
    lsm.init(lsm.state);
    for (int32_t i = 0; i < baseList.count; ++i) {
      Point& p = baseList.points[i];
      int32_t px, py;
      trans(d_.workModel, p.x, p.y, px, py);
      const int32_t n = searchPoint(costs, base_, p, px, py, p.x2, p.y2);
      p.weight = matchWeight(p.strength, n) >> 1;
      addMatch(p.x, p.y, p);
    }
    if (t != nullptr) {
      for (int32_t i = 0; i < secondList.count; ++i) {
        Point& p = secondList.points[i];
        int32_t bx, by, px, py;
        trans(t, p.x, p.y, bx, by);
        trans(d_.workModel, bx, by, px, py);
        const int32_t n = searchPoint(costs, secondImage, p, px, py, p.x2, p.y2);
        p.weight = matchWeight(p.strength, n) * 2;
        addMatch(bx, by, p);
      }
    }
    if (count > d_.minMatchNum) lsm.solve(lsm.state, d_.workModel);

    // Pass 2: the same matches, down-weighted by their residual under the fit.
    lsm.init(lsm.state);
    count = 0;
    for (int32_t i = 0; i < baseList.count; ++i) {
      Point& p = baseList.points[i];
      p.weight = residualWeight(d_.workModel, p.x, p.y, p);
      addMatch(p.x, p.y, p);
    }
    if (t != nullptr) {
      for (int32_t i = 0; i < secondList.count; ++i) {
        Point& p = secondList.points[i];
        int32_t bx, by;
        trans(t, p.x, p.y, bx, by);
        p.weight = residualWeight(d_.workModel, bx, by, p);
        addMatch(bx, by, p);
      }
    }
    costs.release();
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
    List& list = d_.baseFeatPnts[level_];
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
          const int32_t cost =
              P::votingCost(&base_, p.x, p.y, p.mean, &input_, p.x2 + dx, p.y2 + dy, d_.blockSize);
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
      // Indexed from the row's start: a row pointer moved by a negative
      // offset would point before the image.
      const uint8_t* in = pixelRow(input_, static_cast<int32_t>(y + sy));
      uint32_t rowSum = 0;
      for (int64_t x = x0; x < x1; ++x) rowSum += uint32_t(std::abs(int32_t{b[x]} - in[x + sx]));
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
    const int k = P::denseShift(pixels);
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

  D& d_;
  const qel_kst_tak_MvecOps& ops_;
  const int32_t level_;
  const Image& base_;
  const Image& input_;
  const int32_t w_, h_;  // size of the level's images
  const int32_t r_;      // search radius
  const int32_t half_;   // half the block size
};

template <class P, class D>
QelResult detectMvecAtEachResolution(D& d, int32_t level, const void* hint, const void* second) {
  if (d.inputImages == nullptr || d.levelNum != d.begunLevelNum) return QEL_ERROR_STATE;
  if (level < 0 || level >= d.levelNum) return QEL_ERROR_PARAM;
  const Image& base = d.baseImages[level];
  const Image& input = d.inputImages[level];
  if (base.format != QEL_FORMAT_UINT8 || input.format != QEL_FORMAT_UINT8 ||
      base.width != input.width || base.height != input.height) {
    return QEL_ERROR_STATE;
  }
  if (cropIsEmpty(d.cropRect)) return QEL_ERROR_PARAM;
  return LevelEstimator<D, P>(d, level).run(hint, second);
}

// ---- The measurement ----------------------------------------------------------------

// Level 0 of an image pyramid written by the owner: "UINT8" of the work size.
template <class D>
QelResult checkLevel0(const D& d, const Image& image) {
  if (image.format != QEL_FORMAT_UINT8) return QEL_ERROR_STATE;
  if (image.width != d.workWidth || image.height != d.workHeight) return QEL_ERROR_PARAM;
  return QEL_OK;
}

template <class P, class D>
QelResult measure(D& d, const void* hint, const void* second) {
  if (!isBegun(d) || d.inputImages[0].format != QEL_FORMAT_UINT8) return QEL_ERROR_STATE;
  if (d.workWidth < 1 || d.workHeight < 1 || d.levelNum != d.begunLevelNum ||
      d.mvecType != d.begunMvecType) {
    return QEL_ERROR_STATE;
  }
  if (cropIsEmpty(d.cropRect)) return QEL_ERROR_PARAM;
  QelResult rc = checkLevel0(d, d.inputImages[0]);
  const bool hasBase = d.baseImages[0].format != QEL_FORMAT_NONE;
  if (hasBase) rc |= checkLevel0(d, d.baseImages[0]);
  if (second != nullptr) rc |= checkLevel0(d, d.secondImages[0]);
  if (rc != QEL_OK) return rc;

  rc = createMultiResoImages(d, kInput);
  if (second != nullptr && rc == QEL_OK) {
    rc |= createMultiResoImages(d, kSecond);
    if (rc == QEL_OK) rc |= createFeatPntList(d, kSecond);
  }
  if (rc != QEL_OK) return rc;

  if (!hasBase) {
    // The first image is its own reference, with identity motion.
    rc |= setBaseImage(d);
    rc |= d.mvecOps.setIdentity(d.resultModel);
    qel_kst_tak_Mvec6F32_setIdentity(&d.resultMvec);
    return rc;
  }
  for (int32_t level = d.levelNum - 1; level >= 0; --level) {
    const void* levelHint = level == d.levelNum - 1 ? hint : nullptr;
    rc = detectMvecAtEachResolution<P>(d, level, levelHint, second);
    if (rc != QEL_OK) return rc;
  }
  return outputMvec(d);
}

template <class P, class D>
QelResult detectMvec(D& d, const void* hint, const void* second) {
  const QelResult rc = measure<P>(d, hint, second);
  if (rc != QEL_OK) qel_kst_tak_Mvec6F32_setIdentity(&d.resultMvec);
  return rc;
}

// ---- Buffer size ----------------------------------------------------------------------

// Heap bytes one block of size bytes can take: its header, the payload
// rounded up to the granule and a remainder too small to be split off.
inline uint64_t blockBytes(uint64_t size) {
  if (size == 0) return 0;
  constexpr uint64_t granule = sizeof(void*);
  return 16 + ((size + granule - 1) & ~(granule - 1)) + 16 + granule;
}

template <class D>
uint64_t levelImageBytes(const D& d, int32_t level) {
  const LevelSize s = pyramidLevelSize(d.workWidth, d.workHeight, level);
  if (s.width < 1 || s.height < 1) return 0;
  return blockBytes(uint64_t(s.width) * uint64_t(s.height));
}

// Heap bytes begin and the measurements of the plan take at most, block
// headers included, before the policy's own temporaries; 0 without a plan.
template <class D>
uint64_t bufferBytes(const D& d) {
  if (d.workWidth < 1 || d.workHeight < 1 || d.levelNum < 1 ||
      d.levelNum > QEL_MVEC_DETECT_MAX_LEVELS) {
    return 0;
  }
  const int32_t n = d.levelNum;
  const uint64_t model =
      blockBytes(std::max(sizeof(qel_kst_tak_Mvec6F32), sizeof(qel_kst_tak_MvecRolling)));
  // Held from begin to end: two models, the five per-level record arrays,
  // two point lists per level and the input, base and second pyramids.
  uint64_t held = 2 * model;
  held += 3 * blockBytes(uint64_t{sizeof(Image)} * uint32_t(n));
  held += 2 * blockBytes(uint64_t{sizeof(List)} * uint32_t(n));
  uint64_t largestList = 0;
  uint64_t largestFeature = 0;
  int32_t largestRange = 0;
  for (int32_t l = 0; l < n; ++l) {
    const uint64_t points = 2 * uint64_t(uint32_t(std::max(d.featPntNum[l], 0)));
    held += 2 * blockBytes(sizeof(Point) * points);
    held += 3 * levelImageBytes(d, l);
    largestList = std::max(largestList, points);
    const LevelSize s = pyramidLevelSize(d.workWidth, d.workHeight, l);
    if (d.featPntNum[l] > 0 && l + 1 < n && s.width > 0 && s.height > 0) {
      const FeatGridPlan plan = featGridPlan(s.width, s.height, d.featPntNum[l]);
      const uint64_t cells =
          uint64_t((s.width - 1) / plan.step + 1) * uint64_t((s.height - 1) / plan.step + 1);
      largestFeature = std::max(largestFeature, blockBytes(cells * sizeof(int32_t)));
    }
    largestRange =
        std::max(largestRange, std::clamp(d.searchRange[l], 0, std::max(s.width, s.height)));
  }
  // Temporaries of one measurement, counted as if all lived at once: the
  // normalisation table, the in-place local-contrast copy, the feature image
  // with the sort's counters and copy, the vote grid and two models.
  uint64_t temporary = blockBytes(256 * sizeof(int32_t)) + levelImageBytes(d, 0);
  temporary +=
      largestFeature + blockBytes(256 * sizeof(int32_t)) + blockBytes(sizeof(Point) * largestList);
  const uint64_t side = 2 * uint64_t(uint32_t(largestRange)) + 1;
  temporary += blockBytes(side * side * sizeof(int32_t)) + 2 * model;
  return held + temporary;
}

// ---- The engine detector's policy -------------------------------------------------------

struct EnginePolicy {
  template <class D>
  static QelResult bindModelOps(D& d) {
    return bindMvecOps(d.mvecOps, d.mvecType);
  }
  template <class D>
  static void bindSolver(D& d) {
    bindLsmOps(d.lsmOps, d.lsmStates, d.mvecType);
  }
  static int32_t votingCost(const Image* base, int32_t x, int32_t y, int32_t mean,
                            const Image* input, int32_t x2, int32_t y2, int32_t blockSize) {
    return blockZsad(base, x, y, mean, input, x2, y2, kZsadWorst, blockSize);
  }
  // Keeps the cross products of sums and areas below 2^32.
  static int denseShift(uint64_t pixels) { return denseSearchShift(pixels); }

  // Candidate costs of the feature search: the zero-mean block cost, each
  // candidate's mean taken from its block.
  class PointCosts {
   public:
    PointCosts(const qel_kst_tak_MvecDetect& d, const Image& input)
        : input_(input), blockSize_(d.blockSize) {}
    QelResult prepare() { return QEL_OK; }
    void release() {}
    int32_t cost(const Image& ref, const Point& p, int32_t x, int32_t y, int32_t bound) const {
      return blockZsad(&ref, p.x, p.y, p.mean, &input_, x, y, bound, blockSize_);
    }

   private:
    const Image& input_;
    int32_t blockSize_;
  };
};

}  // namespace qel::detect
