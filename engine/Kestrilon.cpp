// The engine core's records: buffer size, construction, initialisation and
// destruction.  Every frame slot, frame record, face record and target
// record is allocated by init, so attach, end and the edits take only
// temporaries from the Heap.
#include "engine/Kestrilon.h"

#include <algorithm>
#include <cstring>

#include "engine/KestrilonCore.h"
#include "engine/Snakes.h"

namespace qel {
namespace {

using Engine = qel_kst_tak_Kestrilon;
using Param = qel_kst_tak_KestrilonParam;
using Face = qel_kst_tak_FaceFinderFace;
using FrameInfo = qel_kst_tak_KestrilonFrameInfo;
using Target = qel_kst_tak_KestrilonTarget;

// Motion detector plan: the longer work side, then the pyramid's smallest
// side, the points of the finest level, the fewest points of a level, the
// search range and the coarsest level's range in percent.
constexpr int32_t kMvecMaxSide = 1024;
constexpr int32_t kMvecMinSize = 48;
constexpr int32_t kMvecMaxPoints = 128;
constexpr int32_t kMvecMinPoints = 32;
constexpr int32_t kMvecRange = 2;
constexpr int32_t kMvecCoarsePercent = 10;
constexpr int32_t kMvecBlockSize = 7;

constexpr int32_t kSearchMarginPercent = 10;
constexpr int32_t kCoarseSearchStep = 4;
constexpr int32_t kSeamContourPoints = 60;

// Finder settings of every frame: quarter turns as well as upright faces,
// accuracy 3, no tracking across frames, no skin-colour gate.
constexpr int32_t kInclinationType = 3;
constexpr int32_t kAccuracy = 3;

// Parameters the engine can be built with.  Faces plus user targets stay
// below the id bound of the public API's target map.
bool paramUsable(const Param& p) {
  if (p.width < 1 || p.height < 1 || p.maxOutputWidth < 1 || p.maxOutputHeight < 1 ||
      p.maxFaceNum < 1 || p.maxImageNum < 1 || p.maxAddTargetNum < 0) {
    return false;
  }
  return int64_t{p.maxFaceNum} + p.maxAddTargetNum < QEL_KESTRILON_TARGET_ID_LIMIT;
}

// Sets up the motion detector's plan for width x height frames; the
// decimation, or 0 when the size gives none.
int32_t planMvecDetect(qel_kst_tak_MvecDetect* d, int32_t width, int32_t height, QelResult* rc) {
  const int32_t shrink = qel_kst_tak_MvecDetect_setInputImageParam(d, kMvecMaxSide, width, height);
  if (shrink < 1) {
    *rc |= QEL_ERROR_PARAM;
    return 0;
  }
  if (qel_kst_tak_MvecDetect_setResoParam(d, kMvecMinSize, kMvecMaxPoints, kMvecMinPoints,
                                          kMvecRange, kMvecCoarsePercent) != 0) {
    *rc |= QEL_ERROR_PARAM;
  }
  d->blockSize = kMvecBlockSize;
  d->mvecType = QEL_MVEC_AFFINE;
  return shrink;
}

uint64_t imageBytes(int32_t width, int32_t height, int32_t format) {
  const uint32_t s = qel_kst_tak_Image_getSize(width, height, format, QEL_IMAGE_SIZE_WHOLE);
  return s == QEL_IMAGE_SIZE_OVERFLOW ? uint64_t{1} << 40 : s;
}

// One frame record with its arrays and face records, as init allocates it.
uint64_t frameInfoBytes(int32_t maxFaceNum) {
  const uint64_t n = uint32_t(maxFaceNum);
  return kestrilonBlockBytes(sizeof(FrameInfo)) + kestrilonBlockBytes(n * sizeof(Face*)) +
         2 * kestrilonBlockBytes(n * sizeof(int32_t)) + n * kestrilonBlockBytes(sizeof(Face));
}

void releaseFrame(qel_kst_tak_Heap* heap, qel_kst_tak_Image* image) {
  if (image == nullptr) return;
  qel_kst_tak_Image_init(image, 0, 0, nullptr, QEL_FORMAT_NONE);
  kestrilonFree(heap, image);
}

void releaseFrameInfo(qel_kst_tak_Heap* heap, FrameInfo* info, int32_t maxFaceNum) {
  if (info == nullptr) return;
  if (info->faces != nullptr) {
    for (int32_t i = 0; i < maxFaceNum; ++i) kestrilonFree(heap, info->faces[i]);
  }
  kestrilonFree(heap, info->faces);
  kestrilonFree(heap, info->smile);
  kestrilonFree(heap, info->blink);
  kestrilonFree(heap, info);
}

// A frame record of an unattached slot: no faces, zero scores, identity.
FrameInfo* makeFrameInfo(qel_kst_tak_Heap* heap, int32_t maxFaceNum) {
  auto* info = kestrilonAlloc<FrameInfo>(heap, 1);
  if (info == nullptr) return nullptr;
  *info = FrameInfo{};
  info->faceNum = -1;
  qel_kst_tak_Mvec6F32_setIdentity(&info->mvec);
  if (maxFaceNum < 1) return info;
  info->faces = kestrilonAlloc<Face*>(heap, maxFaceNum);
  info->smile = kestrilonAlloc<int32_t>(heap, maxFaceNum);
  info->blink = kestrilonAlloc<int32_t>(heap, maxFaceNum);
  if (info->faces != nullptr) std::fill_n(info->faces, maxFaceNum, nullptr);
  if (info->faces == nullptr || info->smile == nullptr || info->blink == nullptr) {
    releaseFrameInfo(heap, info, maxFaceNum);
    return nullptr;
  }
  std::fill_n(info->smile, maxFaceNum, 0);
  std::fill_n(info->blink, maxFaceNum, 0);
  for (int32_t i = 0; i < maxFaceNum; ++i) {
    info->faces[i] = kestrilonAlloc<Face>(heap, 1);
    if (info->faces[i] == nullptr) {
      releaseFrameInfo(heap, info, maxFaceNum);
      return nullptr;
    }
    *info->faces[i] = Face{0, 0, 0, 0, -1, 0};
  }
  return info;
}

int32_t targetRecordNum(const Engine& e) {
  return e.maxFaceNum + e.maxAddTargetNum;
}

QelResult allocateRecords(Engine& e) {
  qel_kst_tak_Heap* heap = e.heap;
  const int32_t n = e.maxImageNum;
  e.frames = kestrilonAlloc<qel_kst_tak_Image*>(heap, n);
  e.frameInfos = kestrilonAlloc<FrameInfo*>(heap, n);
  if (e.frames != nullptr) std::fill_n(e.frames, n, nullptr);
  if (e.frameInfos != nullptr) std::fill_n(e.frameInfos, n, nullptr);
  if (e.frames == nullptr || e.frameInfos == nullptr) return QEL_ERROR_MALLOC;
  for (int32_t s = 0; s < n; ++s) {
    auto* image = kestrilonAlloc<qel_kst_tak_Image>(heap, 1);
    if (image == nullptr) return QEL_ERROR_MALLOC;
    qel_kst_tak_construct_Image(image, heap);
    e.frames[s] = image;
    const QelResult rc = qel_kst_tak_Image_init(image, e.width, e.height, nullptr, e.inputFormat);
    if (rc != QEL_OK) return rc;
    e.frameInfos[s] = makeFrameInfo(heap, e.maxFaceNum);
    if (e.frameInfos[s] == nullptr) return QEL_ERROR_MALLOC;
  }
  // The array keeps one entry even when no record exists, so that a ready
  // engine always has one.
  const int32_t t = targetRecordNum(e);
  e.targets = kestrilonAlloc<Target*>(heap, std::max(t, 1));
  if (e.targets == nullptr) return QEL_ERROR_MALLOC;
  std::fill_n(e.targets, std::max(t, 1), nullptr);
  for (int32_t i = 0; i < t; ++i) {
    e.targets[i] = kestrilonAlloc<Target>(heap, 1);
    if (e.targets[i] == nullptr) return QEL_ERROR_MALLOC;
    kestrilonResetTarget(e.targets[i], -1);
  }
  return QEL_OK;
}

}  // namespace
}  // namespace qel

using qel::Engine;

QEL_API int32_t qel_kst_tak_Kestrilon_getBufferSize(const qel_kst_tak_KestrilonParam* param) {
  using namespace qel;
  if (param == nullptr || !paramUsable(*param)) return -1;
  const Param& p = *param;
  const int32_t w = p.width, h = p.height;
  const uint64_t frameBytes = imageBytes(w, h, p.inputFormat);
  if (frameBytes == 0) return -1;  // not a format the engine can hold

  const int32_t finder = qel_kst_tak_FaceFinder_getBufferSize(w, h);
  const int32_t faceReg = qel_kst_tak_FaceReg_getBufferSize(p.faceRegType);
  const int32_t smile = qel_kst_tak_SmileDetect_getBufferSize(p.smileType);
  const int32_t blink = qel_kst_tak_BlinkDetect_getBufferSize(p.blinkType);
  const int32_t snakes = qel_kst_tak_Snakes_getBufferSize(kSeamContourPoints);
  if (finder < 0 || faceReg < 0 || smile < 0 || blink < 0 || snakes < 0) return -1;

  // The motion detector's own need, from the plan construction gives it.
  qel_kst_tak_MvecDetect plan;
  qel_kst_tak_construct_MvecDetect(&plan, nullptr);
  QelResult planCode = QEL_OK;
  planMvecDetect(&plan, w, h, &planCode);
  const int32_t mvec = qel_kst_tak_MvecDetect_getBufferSize(&plan);
  if (planCode != QEL_OK || mvec < 0) return -1;

  const uint64_t images = uint32_t(p.maxImageNum);
  const uint64_t faces = uint32_t(p.maxFaceNum);
  const uint64_t targets = uint64_t(uint32_t(p.maxFaceNum)) + uint32_t(p.maxAddTargetNum);
  const uint64_t w9 = uint64_t(9) * uint32_t(w) / 10, h9 = uint64_t(9) * uint32_t(h) / 10;
  const uint64_t s26 = imageBytes(int32_t(w9), int32_t(h9), QEL_FORMAT_YUV420_SEMIPLANAR);
  const uint64_t s56 = imageBytes(int32_t(w9), int32_t(h9), QEL_FORMAT_UINT8);

  uint64_t total = imageBytes(p.maxOutputWidth, p.maxOutputHeight, p.outputFormat);
  // Frame slots: pointer arrays, image records with their pixels, frame
  // records with their score arrays and face records.
  total += 2 * kestrilonBlockBytes(images * sizeof(void*));
  total += images * (kestrilonBlockBytes(sizeof(qel_kst_tak_Image)) +
                     kestrilonBlockBytes(frameBytes) + frameInfoBytes(p.maxFaceNum));
  // Target records.
  total += kestrilonBlockBytes(std::max<uint64_t>(targets, 1) * sizeof(void*)) +
           targets * kestrilonBlockBytes(sizeof(qel_kst_tak_KestrilonTarget));
  // The engine record and its parts.
  total += sizeof(Engine) + uint32_t(finder) + uint32_t(faceReg) + uint32_t(smile) +
           uint32_t(blink) + uint32_t(mvec);
  // The reducer's accumulator: at most four channel words per pixel of a row.
  total += kestrilonBlockBytes(uint64_t(16) * uint32_t(w));
  // Attach's aligned face and end's person list (one entry per face found).
  total += kestrilonBlockBytes(sizeof(qel_kst_tak_Image)) +
           kestrilonBlockBytes(QEL_KESTRILON_ALIGNED_FACE_SIZE * QEL_KESTRILON_ALIGNED_FACE_SIZE);
  total += kestrilonBlockBytes(images * faces * sizeof(void*));
  // Working room of the getters and the composition.
  total += uint64_t(4) * uint32_t(w / 2) * uint32_t(h / 2) + 262144;
  total += s26 + s56 + std::max({s56 + s26 + uint32_t(snakes), uint64_t{1327104}, 3 * s26});
  total += 32768;
  return total > uint64_t(INT32_MAX) ? -1 : static_cast<int32_t>(total);
}

QEL_API QelResult qel_kst_tak_construct_Kestrilon(qel_kst_tak_Kestrilon* engine,
                                                  qel_kst_tak_Heap* heap,
                                                  const qel_kst_tak_KestrilonParam* param) {
  using namespace qel;
  if (engine == nullptr) return QEL_ERROR_PARAM;
  std::memset(engine, 0, sizeof(*engine));
  // A refused engine holds no heap: init answers 0x80000002, destruct 0.
  if (heap == nullptr || param == nullptr || !paramUsable(*param)) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  const Param& p = *param;
  e.heap = heap;
  e.executor = nullptr;

  QelResult rc = qel_kst_tak_construct_ImageSizeReducer(&e.reducer, heap);
  rc |= qel_kst_tak_construct_ImageSizeExpander(&e.expander, heap);
  rc |= qel_kst_tak_construct_FaceFinder(&e.faceFinder, heap);
  rc |= qel_kst_tak_construct_FaceReg(&e.faceReg, heap, p.faceRegType);
  rc |= qel_kst_tak_construct_SmileDetect(&e.smileDetect, heap, p.smileType);
  rc |= qel_kst_tak_construct_BlinkDetect(&e.blinkDetect, heap, p.blinkType);
  rc |= qel_kst_tak_construct_MvecDetect(&e.mvecDetect, heap);
  e.mvecShrink = planMvecDetect(&e.mvecDetect, p.width, p.height, &rc);

  e.maxImageNum = p.maxImageNum;
  e.width = p.width;
  e.height = p.height;
  e.inputFormat = p.inputFormat;
  e.outputFormat = p.outputFormat;
  e.frames = nullptr;
  e.frameInfos = nullptr;
  e.imageNum = 0;
  e.faceNum = 0;
  e.addTargetNum = 0;
  e.baseImageIndex = 0;
  e.searchMarginPercent = kSearchMarginPercent;
  e.coarseSearchStep = kCoarseSearchStep;

  int32_t capacity = 0;
  const QelResult capacityCode = qel_kst_tak_FaceFinder_getMaxTrackNum(&e.faceFinder, &capacity);
  if (p.maxFaceNum > capacity) {
    // More faces than the trackers hold: this engine keeps no faces and
    // takes no user targets.
    return QEL_WARN_MAX_FACE_NUM | rc;
  }
  e.maxFaceNum = p.maxFaceNum;
  e.maxAddTargetNum = p.maxAddTargetNum;
  qel_kst_tak_Mvec6F32_setIdentity(&e.baseMvec);
  return rc | capacityCode;
}

QEL_API QelResult qel_kst_tak_Kestrilon_setParallelExecutor(
    qel_kst_tak_Kestrilon* engine, qel_kst_tak_ParallelExecutor* executor) {
  if (engine == nullptr) return QEL_ERROR_PARAM;
  engine->executor = executor;
  return QEL_OK;
}

QEL_API QelResult qel_kst_tak_Kestrilon_init(qel_kst_tak_Kestrilon* engine) {
  using namespace qel;
  if (engine == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  // Built once per burst: a refused construction or a second init is a
  // call in the wrong state.
  if (e.heap == nullptr || e.frames != nullptr || e.frameInfos != nullptr || e.targets != nullptr) {
    return QEL_ERROR_STATE;
  }
  const int32_t w = e.width, h = e.height;
  QelResult rc = qel_kst_tak_ImageSizeReducer_init(&e.reducer, e.inputFormat, w, 0);
  rc |= qel_kst_tak_ImageSizeExpander_init(&e.expander, e.inputFormat, 0, 0);

  qel_kst_tak_FaceFinder* finder = &e.faceFinder;
  rc |= qel_kst_tak_FaceFinder_setMinDetectSize(finder, std::min(w, h) / 20);
  rc |= qel_kst_tak_FaceFinder_setInclinationType(finder, kInclinationType);
  rc |= qel_kst_tak_FaceFinder_setAccuracy(finder, kAccuracy);
  rc |= qel_kst_tak_FaceFinder_setTrackStability(finder, 0);
  rc |= qel_kst_tak_FaceFinder_setUseColorMode(finder, 0);
  rc |= qel_kst_tak_FaceFinder_init(finder, w, h);

  rc |= qel_kst_tak_FaceReg_init(&e.faceReg);
  rc |= qel_kst_tak_SmileDetect_init(&e.smileDetect);
  rc |= qel_kst_tak_BlinkDetect_init(&e.blinkDetect);
  if (rc != QEL_OK) return rc;

  rc = allocateRecords(e);
  if (rc != QEL_OK) return rc;
  return qel_kst_tak_MvecDetect_begin(&e.mvecDetect);
}

QEL_API QelResult qel_kst_tak_destruct_Kestrilon(qel_kst_tak_Kestrilon* engine) {
  using namespace qel;
  if (engine == nullptr) return QEL_ERROR_PARAM;
  Engine& e = *engine;
  qel_kst_tak_Heap* heap = e.heap;
  if (heap == nullptr) return QEL_OK;  // refused or already destructed
  QelResult rc = qel_kst_tak_MvecDetect_end(&e.mvecDetect);
  if (e.frames != nullptr) {
    for (int32_t s = 0; s < e.maxImageNum; ++s) releaseFrame(heap, e.frames[s]);
    kestrilonFree(heap, e.frames);
    e.frames = nullptr;
  }
  if (e.frameInfos != nullptr) {
    for (int32_t s = 0; s < e.maxImageNum; ++s) {
      releaseFrameInfo(heap, e.frameInfos[s], e.maxFaceNum);
    }
    kestrilonFree(heap, e.frameInfos);
    e.frameInfos = nullptr;
  }
  if (e.targets != nullptr) {
    for (int32_t i = 0; i < targetRecordNum(e); ++i) kestrilonFree(heap, e.targets[i]);
    kestrilonFree(heap, e.targets);
    e.targets = nullptr;
  }
  e.targetHead = nullptr;
  rc |= qel_kst_tak_destruct_BlinkDetect(&e.blinkDetect);
  rc |= qel_kst_tak_destruct_SmileDetect(&e.smileDetect);
  rc |= qel_kst_tak_destruct_FaceReg(&e.faceReg);
  rc |= qel_kst_tak_destruct_FaceFinder(&e.faceFinder);
  rc |= qel_kst_tak_destruct_ImageSizeExpander(&e.expander);
  rc |= qel_kst_tak_destruct_ImageSizeReducer(&e.reducer);
  e.imageNum = 0;
  e.faceNum = 0;
  e.addTargetNum = 0;
  e.heap = nullptr;
  return rc;
}
