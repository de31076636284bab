// Estimation at one pyramid level and the block kernels of the engine's
// motion detector: the feature search with its two weighted fits, the voting
// search and the dense translation search (align/MvecDetectImpl.h).
#include "align/MvecDetect.h"
#include "align/MvecDetectImpl.h"

QEL_API QelResult qel_kst_tak_MvecDetect_detectMvecAtEachResolution(
    qel_kst_tak_MvecDetect* detector, int32_t level, const void* hint, const void* second) {
  if (detector == nullptr) return QEL_ERROR_PARAM;
  return qel::detect::detectMvecAtEachResolution<qel::detect::EnginePolicy>(*detector, level, hint,
                                                                            second);
}

QEL_API int32_t qel_kst_tak_MvecDetect_calcBlockMean(const qel_kst_tak_Image* image, int32_t x,
                                                     int32_t y, int32_t blockSize) {
  return qel::detect::blockMean(image, x, y, blockSize);
}

QEL_API int32_t qel_kst_tak_MvecDetect_calcBlockZsad(const qel_kst_tak_Image* baseImage, int32_t x,
                                                     int32_t y, int32_t baseMean,
                                                     const qel_kst_tak_Image* image, int32_t x2,
                                                     int32_t y2, int32_t bound, int32_t blockSize) {
  return qel::detect::blockZsad(baseImage, x, y, baseMean, image, x2, y2, bound, blockSize);
}
