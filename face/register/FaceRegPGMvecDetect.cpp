// The face-to-average-face motion detector: the motion detector's operations
// (align/MvecDetectImpl.h) over this detector's record, with its own policy
// for the model types, the solvers, the feature search's costs, the voting
// costs and the dense search; and the setup over the built-in average face.
#include "face/register/FaceRegPGMvecDetect.h"

#include <algorithm>

#include "align/AlignMath.h"
#include "align/MvecDetectCore.h"
#include "align/MvecDetectImpl.h"
#include "face/register/FaceRegAvgFaceTables.h"
#include "image/ImageCopy.h"

namespace qel {
namespace {

using Detector = qel_kst_tak_FaceRegPG_MvecDetect;
using Image = qel_kst_tak_Image;
using Point = qel_kst_tak_FeatPnt;

// The integral image of a level: (w + 1) x (h + 1) "INT32" values, row 0 and
// column 0 zero, (x + 1, y + 1) the sum of the pixels of columns 0..x of rows
// 0..y.  The values wrap modulo 2^32, so that a block sum (below 2^32) taken
// from four of them is exact at any level size.
class IntegralLevel {
 public:
  IntegralLevel(qel_kst_tak_Heap* heap, const Image& level) : level_(level) {
    qel_kst_tak_construct_Image(&sums_, heap);
  }
  ~IntegralLevel() { release(); }
  IntegralLevel(const IntegralLevel&) = delete;
  IntegralLevel& operator=(const IntegralLevel&) = delete;

  QelResult build() {
    const int32_t w = level_.width, h = level_.height;
    if (w < 1 || h < 1 || level_.plane0 == nullptr) return QEL_ERROR_STATE;
    if (qel_kst_tak_Image_init(&sums_, w + 1, h + 1, nullptr, QEL_FORMAT_INT32) != QEL_OK) {
      return QEL_ERROR_MALLOC;
    }
    uint32_t* top = row(0);
    std::fill_n(top, w + 1, 0u);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* in = detect::pixelRow(level_, y);
      const uint32_t* above = row(y);
      uint32_t* out = row(y + 1);
      out[0] = 0;
      uint32_t rowSum = 0;
      for (int32_t x = 0; x < w; ++x) {
        rowSum += in[x];
        out[x + 1] = above[x + 1] + rowSum;
      }
    }
    return QEL_OK;
  }
  void release() { qel_kst_tak_Image_init(&sums_, 0, 0, nullptr, QEL_FORMAT_NONE); }

  // Sum of the b x b block with top-left corner (u, v), inside the level.
  uint32_t blockSum(int32_t u, int32_t v, int32_t b) const {
    const uint32_t* r0 = row(v);
    const uint32_t* r1 = row(v + b);
    return r0[u] + r1[u + b] - r1[u] - r0[u + b];
  }

 private:
  uint32_t* row(int32_t y) const {
    return reinterpret_cast<uint32_t*>(sums_.plane0 + intptr_t{y} * sums_.pitch0);
  }

  const Image& level_;
  Image sums_;
};

struct AvgFacePolicy {
  // Only the types whose solver this detector carries; any other type ends
  // the detector as a failed allocation would.
  static QelResult bindModelOps(Detector& d) {
    switch (d.mvecType) {
      case QEL_MVEC_IDENTITY:
      case QEL_MVEC_TRANSLATION:
      case QEL_MVEC_SIMILARITY:
      case QEL_MVEC_AFFINE:
      case QEL_MVEC_ROLLING:
        return bindMvecOps(d.mvecOps, d.mvecType);
      default:
        return QEL_ERROR_MALLOC;
    }
  }
  static void bindSolver(Detector& d) {
    qel_kst_tak_FaceRegPG_LsmStates& s = d.lsmStates;
    switch (d.mvecType) {
      case QEL_MVEC_IDENTITY:
        d.lsmOps = lsmOpsOf(s.lsm0);
        break;
      case QEL_MVEC_TRANSLATION:
        d.lsmOps = lsmOpsOf(s.lsm2);
        break;
      case QEL_MVEC_SIMILARITY:
        d.lsmOps = lsmOpsOf(s.lsm4);
        break;
      case QEL_MVEC_AFFINE:
        d.lsmOps = lsmOpsOf(s.lsm6);
        break;
      case QEL_MVEC_ROLLING:
        d.lsmOps = lsmOpsOf(s.lsmRolling);
        break;
      default:
        d.lsmOps = qel_kst_tak_LsmOps{};
        break;
    }
  }
  static int32_t votingCost(const Image* base, int32_t x, int32_t y, int32_t mean,
                            const Image* input, int32_t x2, int32_t y2, int32_t blockSize) {
    return qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadDc(base, x, y, mean, input, x2, y2,
                                                           kZsadWorst, blockSize);
  }
  // The levels are tiny: the cross products are compared unshifted (in 64
  // bits, so that they stay exact at any level size).
  static int denseShift(uint64_t) { return 0; }

  // Candidate costs of the feature search: each candidate's block mean from
  // four values of the input level's integral image, then the offset cost of
  // the two blocks.  The costs equal the zero-mean block costs.
  class PointCosts {
   public:
    PointCosts(const Detector& d, const Image& input)
        : input_(input), integral_(d.heap, input), blockSize_(d.blockSize) {}
    QelResult prepare() { return integral_.build(); }
    void release() { integral_.release(); }
    int32_t cost(const Image& ref, const Point& p, int32_t x, int32_t y, int32_t bound) const {
      const int32_t b = blockSize_;
      if (!detect::isSupportedBlock(b)) return 0;
      if (!detect::blockInside(ref, p.x, p.y, b) || !detect::blockInside(input_, x, y, b)) {
        return kZsadWorst;
      }
      const int32_t h = b >> 1;
      const int32_t u = x - h, v = y - h;
      const int32_t mean = blockPerPixel(static_cast<int32_t>(integral_.blockSum(u, v, b)), b);
      return qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadOffset(
          detect::pixelRow(ref, p.y - h) + (p.x - h), ref.pitch0, detect::pixelRow(input_, v) + u,
          input_.pitch0, p.mean - mean, b, bound);
    }

   private:
    const Image& input_;
    IntegralLevel integral_;
    int32_t blockSize_;
  };
};

// Lays an Image over built-in pixels; the detector only reads them.
QelResult layOver(Image& image, const uint8_t* pixels, int32_t side) {
  return qel_kst_tak_Image_init(&image, side, side, const_cast<uint8_t*>(pixels), QEL_FORMAT_UINT8);
}

}  // namespace
}  // namespace qel

using Policy = qel::AvgFacePolicy;
namespace detect = qel::detect;

QEL_API QelResult qel_kst_tak_construct_FaceRegPG_MvecDetect(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, qel_kst_tak_Heap* heap) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  detect::construct(*detector, heap);
  return QEL_OK;
}

QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_setInputImageParam(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t maxSide, int32_t width, int32_t height) {
  if (detector == nullptr) return static_cast<int32_t>(QEL_ERROR_PARAM);
  return detect::setInputImageParam(*detector, maxSide, width, height);
}

QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_setResoParam(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t minSize, int32_t maxPoints,
    int32_t minPoints, int32_t range, int32_t coarsePercent) {
  if (detector == nullptr) return static_cast<int32_t>(QEL_ERROR_PARAM);
  return detect::setResoParam(*detector, minSize, maxPoints, minPoints, range, coarsePercent);
}

QEL_API QelResult
qel_kst_tak_FaceRegPG_MvecDetect_begin(qel_kst_tak_FaceRegPG_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return detect::begin<Policy>(*detector);
}

QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_end(qel_kst_tak_FaceRegPG_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return detect::end(*detector);
}

QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_detectMvec(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, const void* hint, const void* second) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return detect::detectMvec<Policy>(*detector, hint, second);
}

QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_detectMvecAtEachResolution(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t level, const void* hint,
    const void* second) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return detect::detectMvecAtEachResolution<Policy>(*detector, level, hint, second);
}

QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_createMultiResoImages(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t which) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_Image* images = detect::pyramid(*detector, which);
  // The base laid over the built-in average face is read-only.
  if (images != nullptr && which != detect::kInput && images[0].isExternal != 0) {
    return QEL_ERROR_STATE;
  }
  return detect::createMultiResoImages(*detector, which);
}

QEL_API QelResult qel_kst_tak_FaceRegPG_MvecDetect_createFeatPntList(
    qel_kst_tak_FaceRegPG_MvecDetect* detector, int32_t which) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return detect::createFeatPntList(*detector, which);
}

QEL_API QelResult
qel_kst_tak_FaceRegPG_MvecDetect_setBaseImage(qel_kst_tak_FaceRegPG_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceRegPG_MvecDetect& d = *detector;
  const QelResult rc = detect::setBaseImage(d);
  // The old base goes to the input, which the detector and its owner write:
  // images still laid over the built-in average face are let go, so that the
  // next input gets pixels of its own.
  if (d.inputImages != nullptr) {
    for (int32_t l = 0; l < d.begunLevelNum; ++l) {
      if (d.inputImages[l].isExternal != 0)
        qel_kst_tak_Image_init(&d.inputImages[l], 0, 0, nullptr, QEL_FORMAT_NONE);
    }
  }
  return rc;
}

QEL_API QelResult
qel_kst_tak_FaceRegPG_MvecDetect_outputMvec(qel_kst_tak_FaceRegPG_MvecDetect* detector) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return detect::outputMvec(*detector);
}

QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_calcBlockMean(const qel_kst_tak_Image* image,
                                                               int32_t x, int32_t y,
                                                               int32_t blockSize) {
  return detect::blockMean(image, x, y, blockSize);
}

QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadDc(
    const qel_kst_tak_Image* baseImage, int32_t x, int32_t y, int32_t baseMean,
    const qel_kst_tak_Image* image, int32_t x2, int32_t y2, int32_t bound, int32_t blockSize) {
  (void)bound;  // the full sum is always returned
  if (!detect::isSupportedBlock(blockSize)) return 0;
  if (baseImage == nullptr || image == nullptr ||
      !detect::blockInside(*baseImage, x, y, blockSize) ||
      !detect::blockInside(*image, x2, y2, blockSize)) {
    return qel::kZsadWorst;
  }
  const int32_t h = blockSize >> 1;
  const int32_t offset = baseMean - detect::blockMean(image, x2, y2, blockSize);
  // No early exit: 0x40000000 is beyond any sum of a 15 x 15 block.
  return detect::blockSadOffset(detect::pixelRow(*baseImage, y - h) + (x - h), baseImage->pitch0,
                                detect::pixelRow(*image, y2 - h) + (x2 - h), image->pitch0, offset,
                                blockSize, qel::kZsadWorst);
}

QEL_API int32_t qel_kst_tak_FaceRegPG_MvecDetect_calcBlockSadOffset(
    const uint8_t* blockA, int32_t pitchA, const uint8_t* blockB, int32_t pitchB, int32_t offset,
    int32_t blockSize, int32_t bound) {
  if (!detect::isSupportedBlock(blockSize) || blockA == nullptr || blockB == nullptr) return 0;
  return detect::blockSadOffset(blockA, pitchA, blockB, pitchB, offset, blockSize, bound);
}

QEL_API QelResult
qel_kst_tak_FaceRegPG_MvecDetect_setAvgFaceState(qel_kst_tak_FaceRegPG_MvecDetect* detector) {
  using namespace qel;
  if (detector == nullptr) return QEL_ERROR_PARAM;
  qel_kst_tak_FaceRegPG_MvecDetect& d = *detector;
  // A detector set up before starts afresh.
  if (detect::isBegun(d)) detect::end(d);
  d.minDecimation = 2;
  d.mvecType = QEL_MVEC_SIMILARITY;
  d.harrisWindow = 4;
  d.minMatchNum = 4;
  d.normalizeFlag = 1;
  d.featThresholdFlag = 1;
  d.featGain = 32768;
  std::fill_n(d.featPntNum, QEL_MVEC_DETECT_MAX_LEVELS, 0);
  std::fill_n(d.searchRange, QEL_MVEC_DETECT_MAX_LEVELS, 0);
  d.workWidth = kPgAvgFaceSide;
  d.workHeight = kPgAvgFaceSide;
  d.cropRect = RectInt32{0, 0, kPgAvgFaceSide, kPgAvgFaceSide};
  d.spreadThreshold = 0;
  d.baseSpread = pgAvgFace30BaseSpread;
  // Two levels, 30 x 30 with points and 14 x 14 matched densely.
  detect::setResoParam(d, kPgAvgFaceLevel1Side, 256, 192, 2, 10);
  d.blockSize = 7;
  QelResult rc = detect::begin<Policy>(d);
  if (rc != QEL_OK) return rc;
  d.mvecOps.setIdentity(d.resultModel);
  qel_kst_tak_Mvec6F32_setIdentity(&d.resultMvec);

  qel_kst_tak_Image face;
  qel_kst_tak_construct_Image(&face, d.heap);
  rc = layOver(face, pgAvgFace30Image1, kPgAvgFaceSide);
  if (rc == QEL_OK) rc = qel_kst_tak_Image_copy(&d.inputImages[0], &face);
  qel_kst_tak_Image_init(&face, 0, 0, nullptr, QEL_FORMAT_NONE);
  rc |= layOver(d.baseImages[0], pgAvgFace30Image2, kPgAvgFaceSide);
  rc |= layOver(d.baseImages[1], pgAvgFace30Image3, kPgAvgFaceLevel1Side);
  qel_kst_tak_FeatPntList& list = d.baseFeatPnts[0];
  rc |= qel_kst_tak_FeatPntList_init(&list);
  for (int32_t i = 0; i < pgAvgFace30PointNum && rc == QEL_OK; ++i) {
    // add answers the new count, or an error code (bit 31 set).
    const QelResult added = qel_kst_tak_FeatPntList_add(&list, &pgAvgFace30Points[i]);
    if ((added & 0x80000000u) != 0) rc |= added;
  }
  return rc;
}

int32_t qel::faceRegPGMvecDetectBufferSize() {
  // The plan of the setup, without allocating anything.
  qel_kst_tak_FaceRegPG_MvecDetect d;
  detect::construct(d, nullptr);
  d.workWidth = kPgAvgFaceSide;
  d.workHeight = kPgAvgFaceSide;
  d.cropRect = RectInt32{0, 0, kPgAvgFaceSide, kPgAvgFaceSide};
  detect::setResoParam(d, kPgAvgFaceLevel1Side, 256, 192, 2, 10);
  d.blockSize = 7;
  d.mvecType = QEL_MVEC_SIMILARITY;
  // The shared plan counts its own pyramids (the base lies over the built-in
  // data here, so that is an upper bound); the feature search adds the
  // integral image of level 0.
  const uint64_t integral =
      detect::blockBytes(uint64_t{kPgAvgFaceSide + 1} * (kPgAvgFaceSide + 1) * sizeof(int32_t));
  const uint64_t total = detect::bufferBytes(d) + integral;
  return total > uint64_t(INT32_MAX) ? -1 : static_cast<int32_t>(total);
}
