// The motion detector object: parameters, work size and level plan, begin and
// end, pyramids and base feature points, and the per-image measurement.
#include "align/MvecDetect.h"

#include <algorithm>
#include <cstring>

#include "align/AlignMath.h"
#include "align/ImageUint8MvecDetect.h"
#include "align/MvecDetectCore.h"
#include "align/MvecRolling.h"
#include "runtime/Memory.h"

namespace qel {
namespace {

using Detector = qel_kst_tak_MvecDetect;
using Image = qel_kst_tak_Image;
using List = qel_kst_tak_FeatPntList;

enum Which : int32_t { kInput = 0, kBase = 1, kSecond = 2 };

constexpr int32_t kDefaultHarrisWindow = 4;
constexpr int32_t kDefaultBlockSize = 15;
constexpr int32_t kDefaultMinMatchNum = 4;
constexpr int32_t kDefaultFeatGain = 32768;
constexpr int32_t kDefaultMinDecimation = 2;
constexpr int32_t kDefaultBaseSpread = 65535;

bool isBegun(const Detector& d) {
  return d.inputImages != nullptr;
}

Image* pyramid(Detector& d, int32_t which) {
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

bool cropIsEmpty(const RectInt32& r) {
  return r.right <= r.left || r.bottom <= r.top;
}

void setIdentityResult(Detector& d) {
  qel_kst_tak_Mvec6F32_setIdentity(&d.resultMvec);
}

void releaseImages(Image* images, int32_t n) {
  for (int32_t l = 0; l < n; ++l)
    qel_kst_tak_Image_init(&images[l], 0, 0, nullptr, QEL_FORMAT_NONE);
}
void destructLists(List* lists, int32_t n) {
  for (int32_t l = 0; l < n; ++l) qel_kst_tak_destruct_FeatPntList(&lists[l]);
}

template <class T>
T* takeArray(qel_kst_tak_Heap* heap, int32_t n) {
  return static_cast<T*>(heapAlloc(heap, uint64_t{sizeof(T)} * uint32_t(n)));
}

// Level 0 of an image pyramid written by the owner: "UINT8" of the work size.
QelResult checkLevel0(const Detector& d, const Image& image) {
  if (image.format != QEL_FORMAT_UINT8) return QEL_ERROR_STATE;
  if (image.width != d.workWidth || image.height != d.workHeight) return QEL_ERROR_PARAM;
  return QEL_OK;
}

QelResult measure(Detector& d, const void* hint, const void* second) {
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

  rc = qel_kst_tak_MvecDetect_createMultiResoImages(&d, kInput);
  if (second != nullptr && rc == QEL_OK) {
    rc |= qel_kst_tak_MvecDetect_createMultiResoImages(&d, kSecond);
    if (rc == QEL_OK) rc |= qel_kst_tak_MvecDetect_createFeatPntList(&d, kSecond);
  }
  if (rc != QEL_OK) return rc;

  if (!hasBase) {
    // The first image is its own reference, with identity motion.
    rc |= qel_kst_tak_MvecDetect_setBaseImage(&d);
    rc |= d.mvecOps.setIdentity(d.resultModel);
    setIdentityResult(d);
    return rc;
  }
  for (int32_t level = d.levelNum - 1; level >= 0; --level) {
    const void* levelHint = level == d.levelNum - 1 ? hint : nullptr;
    rc = qel_kst_tak_MvecDetect_detectMvecAtEachResolution(&d, level, levelHint, second);
    if (rc != QEL_OK) return rc;
  }
  return qel_kst_tak_MvecDetect_outputMvec(&d);
}

}  // namespace

int32_t featPointSpread(const qel_kst_tak_FeatPntList& list, int32_t w0, int32_t h0) {
  const int64_t n = list.count;
  if (n <= 1) return 0;
  const int64_t area = int64_t{w0} * h0;
  const int64_t k = area > 0 ? (int64_t{1} << 25) / area : 0;
  int64_t sum = 0;
  for (int32_t i = 1; i < list.count; ++i) {
    const qel_kst_tak_FeatPnt& a = list.points[i];
    for (int32_t j = 0; j < i; ++j) {
      const qel_kst_tak_FeatPnt& b = list.points[j];
      const int64_t dx = int64_t{a.x} - b.x, dy = int64_t{a.y} - b.y;
      const int64_t distance = ((dx * dx + dy * dy) * k) >> 10;
      sum += (int64_t{a.strength} * b.strength * distance) >> 15;
    }
  }
  return clampToInt32(sum / (n * (n - 1) / 2));
}

}  // namespace qel

using qel::Detector;
using Image = qel_kst_tak_Image;

QEL_API QelResult qel_kst_tak_construct_MvecDetect(qel_kst_tak_MvecDetect* detector,
                                                   qel_kst_tak_Heap* heap) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  *detector = Detector{};
  detector->harrisWindow = qel::kDefaultHarrisWindow;
  detector->blockSize = qel::kDefaultBlockSize;
  detector->mvecType = QEL_MVEC_AFFINE;
  detector->minMatchNum = qel::kDefaultMinMatchNum;
  detector->normalizeFlag = 1;
  detector->featThresholdFlag = 1;
  detector->featGain = qel::kDefaultFeatGain;
  detector->minDecimation = qel::kDefaultMinDecimation;
  detector->baseSpread = qel::kDefaultBaseSpread;
  detector->heap = heap;
  qel::setIdentityResult(*detector);
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_MvecDetect_setInputImageParam(qel_kst_tak_MvecDetect* detector,
                                                          int32_t maxSide, int32_t width,
                                                          int32_t height) {
  if (detector == nullptr || maxSide < 1 || width < 1 || height < 1) {
    return static_cast<int32_t>(QEL_ERROR_PARAM);
  }
  const int32_t m = std::max(width, height);
  // The number of times maxSide fits into m once m reaches twice maxSide.
  int32_t d = int64_t{m} < 2 * int64_t{maxSide} ? 1 : m / maxSide;
  d = std::max(d, detector->minDecimation);
  if (d < 1) d = 1;
  const int32_t side = std::min(m / d, maxSide);
  detector->workWidth = static_cast<int32_t>(int64_t{width} * side / m);
  detector->workHeight = static_cast<int32_t>(int64_t{side} * height / m);
  const int64_t cropW = int64_t{detector->workWidth} * d;
  const int64_t cropH = int64_t{detector->workHeight} * d;
  RectInt32& crop = detector->cropRect;
  crop.left = static_cast<int32_t>((width - cropW) >> 1);
  crop.top = static_cast<int32_t>((height - cropH) >> 1);
  crop.right = static_cast<int32_t>(crop.left + cropW);
  crop.bottom = static_cast<int32_t>(crop.top + cropH);
  return d;
}

QEL_API int32_t qel_kst_tak_MvecDetect_setResoParam(qel_kst_tak_MvecDetect* detector,
                                                    int32_t minSize, int32_t maxPoints,
                                                    int32_t minPoints, int32_t range,
                                                    int32_t coarsePercent) {
  if (detector == nullptr) return static_cast<int32_t>(QEL_ERROR_PARAM);
  // A negative range or share would make the search walk offsets backwards
  // and size its cost tables from negative counts.
  if (range < 0 || coarsePercent < 0 || maxPoints < 0 || minPoints < 0)
    return static_cast<int32_t>(QEL_ERROR_PARAM);
  Detector& d = *detector;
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
  const qel::LevelSize c = qel::pyramidLevelSize(d.workWidth, d.workHeight, coarsest);
  const int32_t root =
      qel_kst_tak_isqrt(qel::clampToInt32(int64_t{std::max(c.width, 0)} * std::max(c.height, 0)));
  d.searchRange[coarsest] = qel::clampToInt32(int64_t{coarsePercent} * root / 100);
  return 0;
}

QEL_API QelResult qel_kst_tak_MvecDetect_begin(qel_kst_tak_MvecDetect* detector) {
  using namespace qel;
  if (detector == nullptr) return QEL_ERROR_PARAM;
  Detector& d = *detector;
  if (isBegun(d) || d.workWidth < 1 || d.workHeight < 1 || d.levelNum < 1 ||
      d.levelNum > QEL_MVEC_DETECT_MAX_LEVELS) {
    return QEL_ERROR_STATE;
  }
  if (cropIsEmpty(d.cropRect)) return QEL_ERROR_PARAM;
  QelResult rc = bindMvecOps(d.mvecOps, d.mvecType);
  if (rc != QEL_OK) {
    qel_kst_tak_MvecDetect_end(&d);
    return rc;
  }
  d.resultModel = d.mvecOps.create(d.heap);
  d.workModel = d.mvecOps.create(d.heap);
  if (d.resultModel == nullptr || d.workModel == nullptr) {
    qel_kst_tak_MvecDetect_end(&d);
    return QEL_ERROR_MALLOC;
  }
  d.mvecOps.setIdentity(d.resultModel);
  d.mvecOps.setIdentity(d.workModel);
  bindLsmOps(d.lsmOps, d.lsmStates, d.mvecType);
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
    qel_kst_tak_MvecDetect_end(&d);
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
  if (rc != QEL_OK) qel_kst_tak_MvecDetect_end(&d);
  return rc;
}

QEL_API QelResult qel_kst_tak_MvecDetect_end(qel_kst_tak_MvecDetect* detector) {
  using namespace qel;
  if (detector == nullptr) return QEL_ERROR_PARAM;
  Detector& d = *detector;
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

QEL_API QelResult qel_kst_tak_MvecDetect_detectMvec(qel_kst_tak_MvecDetect* detector,
                                                    const void* hint, const void* second) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  const QelResult rc = qel::measure(*detector, hint, second);
  if (rc != QEL_OK) qel::setIdentityResult(*detector);
  return rc;
}

QEL_API QelResult qel_kst_tak_MvecDetect_setBaseImage(qel_kst_tak_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  Detector& d = *detector;
  if (!qel::isBegun(d) || d.inputImages[0].format == QEL_FORMAT_NONE) return QEL_ERROR_STATE;
  // The finished input pyramid becomes the base; the old base's images take
  // the next input.
  std::swap(d.baseImages, d.inputImages);
  return qel_kst_tak_MvecDetect_createFeatPntList(&d, qel::kBase);
}

QEL_API QelResult qel_kst_tak_MvecDetect_createMultiResoImages(qel_kst_tak_MvecDetect* detector,
                                                               int32_t which) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  Detector& d = *detector;
  if (which < qel::kInput || which > qel::kSecond) return QEL_ERROR_PARAM;
  Image* images = qel::pyramid(d, which);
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

QEL_API QelResult qel_kst_tak_MvecDetect_createFeatPntList(qel_kst_tak_MvecDetect* detector,
                                                           int32_t which) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  Detector& d = *detector;
  if (which != qel::kBase && which != qel::kSecond) return QEL_ERROR_PARAM;
  Image* images = qel::pyramid(d, which);
  qel_kst_tak_FeatPntList* lists = which == qel::kBase ? d.baseFeatPnts : d.secondFeatPnts;
  if (images == nullptr || lists == nullptr) return QEL_ERROR_STATE;
  const int32_t n = std::min(d.levelNum, d.begunLevelNum);
  const int32_t gain = std::max(d.featGain, 32768);
  for (int32_t l = 0; l + 1 < n; ++l) {
    qel_kst_tak_FeatPntList& list = lists[l];
    const QelResult rc = qel_kst_tak_calcFeatPntList(
        &list, &images[l], d.featPntNum[l], d.blockSize, d.featThresholdFlag, gain, d.harrisWindow);
    if (rc != QEL_OK) return rc;
    for (int32_t i = 0; i < list.count; ++i) {
      qel_kst_tak_FeatPnt& p = list.points[i];
      p.mean = qel_kst_tak_MvecDetect_calcBlockMean(&images[l], p.x, p.y, d.blockSize);
    }
  }
  if (which == qel::kBase) {
    d.baseSpread = n > 1 ? qel::featPointSpread(lists[0], images[0].width, images[0].height) : 0;
  }
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_MvecDetect_outputMvec(qel_kst_tak_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  Detector& d = *detector;
  if (!qel::isBegun(d) || d.workWidth < 1 || d.workHeight < 1) return QEL_ERROR_STATE;
  const RectInt32& crop = d.cropRect;
  // From level-0 pixels to input pixels.
  const int32_t sx = qel::clampToInt32((int64_t{crop.right} - crop.left) * 32768 / d.workWidth);
  const int32_t sy = qel::clampToInt32((int64_t{crop.bottom} - crop.top) * 32768 / d.workHeight);
  QelResult rc = d.mvecOps.copy(d.resultModel, d.workModel);
  rc |= d.mvecOps.scale(d.resultModel, sx, sy);
  rc |= d.mvecOps.changeOrigin(d.resultModel, qel::wrapNeg(crop.left), qel::wrapNeg(crop.top));
  if (qel::isAffineMvecType(d.begunMvecType)) {
    rc |= qel_kst_tak_Mvec6F32_copy(&d.resultMvec,
                                    static_cast<const qel_kst_tak_Mvec6F32*>(d.resultModel));
  }
  return rc;
}

namespace qel {
namespace {

// Heap bytes one block of size bytes can take: its header, the payload
// rounded up to the granule and a remainder too small to be split off.
uint64_t blockBytes(uint64_t size) {
  if (size == 0) return 0;
  constexpr uint64_t granule = sizeof(void*);
  return 16 + ((size + granule - 1) & ~(granule - 1)) + 16 + granule;
}

uint64_t levelImageBytes(const Detector& d, int32_t level) {
  const LevelSize s = pyramidLevelSize(d.workWidth, d.workHeight, level);
  if (s.width < 1 || s.height < 1) return 0;
  return blockBytes(uint64_t(s.width) * uint64_t(s.height));
}

}  // namespace
}  // namespace qel

QEL_API int32_t qel_kst_tak_MvecDetect_getBufferSize(const qel_kst_tak_MvecDetect* detector) {
  using namespace qel;
  if (detector == nullptr) return -1;
  const Detector& d = *detector;
  if (d.workWidth < 1 || d.workHeight < 1 || d.levelNum < 1 ||
      d.levelNum > QEL_MVEC_DETECT_MAX_LEVELS) {
    return -1;
  }
  const int32_t n = d.levelNum;
  const uint64_t model =
      blockBytes(std::max(sizeof(qel_kst_tak_Mvec6F32), sizeof(qel_kst_tak_MvecRolling)));
  // Held from begin to end: two models, the five per-level record arrays,
  // two point lists per level and the input, base and second pyramids.
  uint64_t held = 2 * model;
  held += 3 * blockBytes(uint64_t{sizeof(qel_kst_tak_Image)} * uint32_t(n));
  held += 2 * blockBytes(uint64_t{sizeof(qel_kst_tak_FeatPntList)} * uint32_t(n));
  uint64_t largestList = 0;
  uint64_t largestFeature = 0;
  int32_t largestRange = 0;
  for (int32_t l = 0; l < n; ++l) {
    const uint64_t points = 2 * uint64_t(uint32_t(std::max(d.featPntNum[l], 0)));
    held += 2 * blockBytes(sizeof(qel_kst_tak_FeatPnt) * points);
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
  temporary += largestFeature + blockBytes(256 * sizeof(int32_t)) +
               blockBytes(sizeof(qel_kst_tak_FeatPnt) * largestList);
  const uint64_t side = 2 * uint64_t(uint32_t(largestRange)) + 1;
  temporary += blockBytes(side * side * sizeof(int32_t)) + 2 * model;
  const uint64_t total = held + temporary;
  return total > uint64_t(INT32_MAX) ? -1 : static_cast<int32_t>(total);
}
