// The group-photo API's lifecycle: buffer size, initialize, start, attach,
// end (with the quarter-size preview engine's feeding and pairing) and
// finalize, and the helpers the state-3 calls share.
#include "engine/KestrilonApi.h"

#include <cstdint>

#include "image/Image.h"
#include "image/ImageData.h"
#include "runtime/Environment.h"
#include "runtime/Export.h"
#include "runtime/Heap.h"
#include "runtime/Memory.h"
#include "runtime/ParallelExecutor.h"
#include "runtime/ResultCode.h"

namespace qel {

qel_kst_tak_KestrilonParam kestrilonParamFrom(const KestrilonInitParam& init) {
  qel_kst_tak_KestrilonParam p{};
  p.width = init.width;
  p.height = init.height;
  p.inputFormat = qel_kst_tak_Image_getImageFormat(init.inputFormat);
  p.maxOutputWidth = init.maxOutputWidth;
  p.maxOutputHeight = init.maxOutputHeight;
  p.outputFormat = qel_kst_tak_Image_getImageFormat(init.outputFormat);
  p.maxFaceNum = init.maxFaceNum;
  p.maxAddTargetNum = init.maxAddTargetNum;
  p.maxImageNum = init.maxImageNum;
  p.faceRegType = 3;
  p.blinkType = 0;
  p.smileType = 0;
  return p;
}

qel_kst_tak_KestrilonParam kestrilonQuarterParamFrom(const KestrilonInitParam& init) {
  qel_kst_tak_KestrilonParam p = kestrilonParamFrom(init);
  p.width = init.width >> 2;
  p.height = init.height >> 2;
  return p;
}

RectInt32 kestrilonScaleRect(const RectInt32& rect, int32_t fullWidth, int32_t fullHeight,
                             int32_t quarterWidth, int32_t quarterHeight) {
  auto scale = [](int32_t v, int32_t to, int32_t from) {
    const int64_t scaled = static_cast<int64_t>(v) * to / from;
    return static_cast<int32_t>(scaled) & ~1;
  };
  return RectInt32{
      scale(rect.left, quarterWidth, fullWidth), scale(rect.top, quarterHeight, fullHeight),
      scale(rect.right, quarterWidth, fullWidth), scale(rect.bottom, quarterHeight, fullHeight)};
}

int32_t kestrilonPairTargets(const qel_kst_tak_Kestrilon* full,
                             const qel_kst_tak_Kestrilon* quarter, int32_t* map, int32_t mapSize) {
  if (full->faceNum != quarter->faceNum) return 0;
  if (full->faceNum >= mapSize) return 0;
  for (int32_t p = 1; p <= full->faceNum; ++p) {
    RectInt32 fullRect{0, 0, 0, 0};
    if (qel_kst_tak_Kestrilon_getTargetRect(full, &fullRect, 0, p) != QEL_OK) return 0;
    const RectInt32 scaled =
        kestrilonScaleRect(fullRect, full->width, full->height, quarter->width, quarter->height);
    int32_t match = 0;
    for (int32_t q = 1; q <= quarter->faceNum && match == 0; ++q) {
      RectInt32 quarterRect{0, 0, 0, 0};
      if (qel_kst_tak_Kestrilon_getTargetRect(quarter, &quarterRect, 0, q) != QEL_OK) continue;
      if (qel_kst_tak_Kestrilon_isSameFaceRectInt32(&quarterRect, &scaled) != 0) match = q;
    }
    if (match == 0) return 0;
    map[p] = match;
  }
  return 1;
}

}  // namespace qel

namespace {

using Context = KestrilonContext;

constexpr char kVersion[] = "Quelta Kestrilon Ver.1.0.0 KARVEL 2013/09/18";

// The output formats a preview can be converted into.
bool isPreviewFormat(int32_t format) {
  return format == QEL_FORMAT_RGB565 || format == QEL_FORMAT_RGB888 ||
         format == QEL_FORMAT_RGBA8888 || format == QEL_FORMAT_ARGB8888 ||
         format == QEL_FORMAT_YUV420_SEMIPLANAR;
}

bool recordAccepted(const KestrilonInitParam* p) {
  return p != nullptr && p->inputFormat != nullptr && p->outputFormat != nullptr && p->width > 0 &&
         p->height > 0 && p->maxOutputWidth > 0 && p->maxOutputHeight > 0 && p->maxFaceNum > 0 &&
         p->maxImageNum > 0 && p->maxAddTargetNum >= 0;
}

// Heap bytes of one block of payload n: its header, its payload rounded to
// the granule, and one granule of slack for the split rule.
int64_t blockBytes(int64_t n) {
  const int64_t granule = static_cast<int64_t>(sizeof(void*));
  return 16 + ((n + granule - 1) / granule) * granule + granule;
}

int64_t bufferSize64(const KestrilonInitParam* p) {
  if (!recordAccepted(p)) return -1;
  const qel_kst_tak_KestrilonParam full = qel::kestrilonParamFrom(*p);
  const int32_t fullSize = qel_kst_tak_Kestrilon_getBufferSize(&full);
  if (fullSize < 0) return -1;
  // The context holds both engine records, the executor and the Environment.
  int64_t total = blockBytes(static_cast<int64_t>(sizeof(KestrilonContext))) + fullSize;
  if (qel::kestrilonUsesQuarterEngine(p->width, p->height) != 0) {
    const qel_kst_tak_KestrilonParam quarter = qel::kestrilonQuarterParamFrom(*p);
    const int32_t quarterSize = qel_kst_tak_Kestrilon_getBufferSize(&quarter);
    if (quarterSize < 0) return -1;
    total += quarterSize;
    // Feeding the quarter-size engine holds one quarter-size frame of the
    // end step and the frame getter's own temporary of the same size.
    const uint32_t frame =
        qel_kst_tak_Image_getSize(quarter.width, quarter.height, full.inputFormat, 0);
    if (frame == QEL_IMAGE_SIZE_OVERFLOW) return -1;
    total += 2 * blockBytes(frame);
  }
  const int32_t executor = qel_kst_tak_ParallelExecutor_getBufferSize(
      QEL_KESTRILON_EXECUTOR_WORKERS, QEL_KESTRILON_EXECUTOR_CAPACITY,
      QEL_KESTRILON_EXECUTOR_ARG_BYTES, QEL_KESTRILON_EXECUTOR_TASKS);
  if (executor < 0) return -1;
  total += executor;
  return total;
}

// The NULL and state checks every call starts with.
QelResult enter(quelta_Kestrilon* handle, int32_t state, Context** context) {
  if (handle == nullptr || *handle == nullptr) return QEL_ERROR_PARAM;
  if ((*handle)->state != state) return QEL_ERROR_STATE;
  *context = *handle;
  return QEL_OK;
}

QelResult dropQuarterEngine(Context* c) {
  c->useQuarterEngine = 0;
  if (c->quarterEngineBuilt == 0) return QEL_OK;
  c->quarterEngineBuilt = 0;
  return qel_kst_tak_destruct_Kestrilon(&c->quarterEngine);
}

// Feeds the quarter-size engine every attached frame, ends it and pairs its
// targets with the full-size ones.  0 when the pairing holds.
QelResult feedQuarterEngine(Context* c) {
  qel_kst_tak_Image frame;
  qel_kst_tak_construct_Image(&frame, &c->environment.heap);
  QelResult code = qel_kst_tak_Image_init(&frame, c->quarterParam.width, c->quarterParam.height,
                                          nullptr, c->param.inputFormat);
  if (code == QEL_OK && frame.plane0 == nullptr) code = QEL_ERROR_MALLOC;
  for (int32_t f = 0; code == QEL_OK && f < c->engine.imageNum; ++f) {
    code = qel_kst_tak_Kestrilon_getScaledAttachImage(&c->engine, &frame, f);
    if (code == QEL_OK) code = qel_kst_tak_Kestrilon_attach(&c->quarterEngine, &frame);
  }
  qel_kst_tak_Image_init(&frame, 0, 0, nullptr, QEL_FORMAT_NONE);
  if (code != QEL_OK) return code;
  code = qel_kst_tak_Kestrilon_end(&c->quarterEngine);
  if (code != QEL_OK) return code;
  for (int32_t& entry : c->targetIdMap) entry = 0;
  if (qel::kestrilonPairTargets(&c->engine, &c->quarterEngine, c->targetIdMap,
                                QEL_KESTRILON_TARGET_ID_LIMIT) == 0) {
    return QEL_ERROR_GENERAL;
  }
  return QEL_OK;
}

}  // namespace

QEL_API const char* quelta_Kestrilon_getVersion(void) {
  return kVersion;
}

QEL_API int32_t quelta_Kestrilon_getBufferSize(const KestrilonInitParam* param) {
  const int64_t size = bufferSize64(param);
  return size < 0 || size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

QEL_API QelResult quelta_Kestrilon_initialize(quelta_Kestrilon* handle, void* buffer, int32_t size,
                                              const KestrilonInitParam* param) {
  if (handle == nullptr || buffer == nullptr || param == nullptr || size <= 0) {
    return QEL_ERROR_PARAM;
  }
  if (quelta_Kestrilon_getBufferSize(param) < 0) return QEL_ERROR_PARAM;
  const int32_t twoEngines = qel::kestrilonUsesQuarterEngine(param->width, param->height);
  // An engine keeps at most ten faces per frame; the target map has an entry
  // for every id below 20.
  if (param->maxFaceNum > QEL_KESTRILON_MAX_FACE_NUM) return QEL_ERROR_PARAM;
  if (twoEngines != 0 && static_cast<int64_t>(param->maxFaceNum) + param->maxAddTargetNum >=
                             QEL_KESTRILON_TARGET_ID_LIMIT) {
    return QEL_ERROR_PARAM;
  }
  // Every scaling and conversion road starts from semi-planar 4:2:0 frames.
  const int32_t input = qel_kst_tak_Image_getImageFormat(param->inputFormat);
  const int32_t output = qel_kst_tak_Image_getImageFormat(param->outputFormat);
  if (input != QEL_FORMAT_YUV420_SEMIPLANAR || !isPreviewFormat(output)) {
    return QEL_ERROR_UNSUPPORTED;
  }

  qel_kst_tak_Environment env;
  qel_kst_tak_construct_Environment(&env, buffer, static_cast<uint32_t>(size));
  auto* c = static_cast<Context*>(qel_kst_tak_Heap_malloc(&env.heap, sizeof(Context)));
  if (c == nullptr) {
    qel_kst_tak_destruct_Environment(&env);
    *handle = nullptr;
    return QEL_ERROR_MALLOC;
  }
  qel_kst_tak_custom_memset(c, 0, sizeof(Context));
  c->state = QEL_KESTRILON_STATE_NOT_READY;
  *handle = c;

  c->useQuarterEngine = twoEngines;
  c->param = qel::kestrilonParamFrom(*param);
  qel_kst_tak_construct_Environment(&c->environment, nullptr, 0);
  qel_kst_tak_swap_Environment(&c->environment, &env);
  qel_kst_tak_Heap* heap = &c->environment.heap;

  // An engine that failed to build cannot serve the burst: the handle stays
  // in state 0, where only finalize is allowed.
  QelResult code = qel_kst_tak_construct_Kestrilon(&c->engine, heap, &c->param);
  c->engineBuilt = 1;
  if (qelFailed(code)) return code;
  if (twoEngines != 0) {
    c->quarterParam = qel::kestrilonQuarterParamFrom(*param);
    code = qel_kst_tak_construct_Kestrilon(&c->quarterEngine, heap, &c->quarterParam);
    c->quarterEngineBuilt = 1;
    if (qelFailed(code)) return code;
    for (int32_t& entry : c->targetIdMap) entry = 0;
  }
  code = qel_kst_tak_construct_ParallelExecutor(&c->executor, heap);
  c->executorBuilt = 1;
  if (code != QEL_OK) return code;
  c->state = QEL_KESTRILON_STATE_INITIALIZED;
  return QEL_OK;
}

QEL_API QelResult quelta_Kestrilon_start(quelta_Kestrilon* handle) {
  Context* c = nullptr;
  const QelResult entered = enter(handle, QEL_KESTRILON_STATE_INITIALIZED, &c);
  if (entered != QEL_OK) return entered;
  QelResult code = qel_kst_tak_ParallelExecutor_init(&c->executor, QEL_KESTRILON_EXECUTOR_WORKERS,
                                                     QEL_KESTRILON_EXECUTOR_CAPACITY);
  if (code != QEL_OK) return code;
  code = qel_kst_tak_Kestrilon_setParallelExecutor(&c->engine, &c->executor);
  if (code != QEL_OK) return code;
  code = qel_kst_tak_Kestrilon_init(&c->engine);
  if (code != QEL_OK) return code;
  if (c->useQuarterEngine != 0) {
    code = qel_kst_tak_Kestrilon_init(&c->quarterEngine);
    if (code != QEL_OK) return code;
  }
  c->state = QEL_KESTRILON_STATE_STARTED;
  return QEL_OK;
}

QEL_API QelResult quelta_Kestrilon_attach(quelta_Kestrilon* handle,
                                          const quelta_ImageData* imageData) {
  if (handle == nullptr || *handle == nullptr || imageData == nullptr) return QEL_ERROR_PARAM;
  Context* c = nullptr;
  const QelResult entered = enter(handle, QEL_KESTRILON_STATE_STARTED, &c);
  if (entered != QEL_OK) return entered;
  // The engine copies the frame into a slot of exactly this size; a slot
  // beyond the last does not exist.
  if (imageData->width != c->param.width || imageData->height != c->param.height) {
    return QEL_ERROR_PARAM;
  }
  if (c->engine.imageNum >= c->engine.maxImageNum) return QEL_ERROR_PARAM;
  qel_kst_tak_Image frame;
  qel_kst_tak_construct_Image(&frame, &c->environment.heap);
  const QelResult wrapped = qel_kst_tak_IF_initImage(&frame, imageData, c->param.inputFormat);
  if (wrapped != QEL_OK) return wrapped;
  const QelResult code = qel_kst_tak_Kestrilon_attach(&c->engine, &frame);
  qel_kst_tak_Image_init(&frame, 0, 0, nullptr, QEL_FORMAT_NONE);
  return code;
}

QEL_API QelResult quelta_Kestrilon_end(quelta_Kestrilon* handle) {
  Context* c = nullptr;
  const QelResult entered = enter(handle, QEL_KESTRILON_STATE_STARTED, &c);
  if (entered != QEL_OK) return entered;
  const QelResult code = qel_kst_tak_Kestrilon_end(&c->engine);
  if (code != QEL_OK) return code;
  if (c->useQuarterEngine != 0 && feedQuarterEngine(c) != QEL_OK) {
    // The quarter-size engine only speeds up previews: when it cannot follow
    // the full-size one, the full-size engine serves every call.
    const QelResult dropped = dropQuarterEngine(c);
    if (dropped != QEL_OK) return dropped;
  }
  c->state = QEL_KESTRILON_STATE_ENDED;
  return QEL_OK;
}

QEL_API QelResult quelta_Kestrilon_finalize(quelta_Kestrilon* handle) {
  if (handle == nullptr || *handle == nullptr) return QEL_ERROR_PARAM;
  Context* c = *handle;
  // Every part is destroyed whatever another answered, so no worker thread
  // outlives the buffer.
  QelResult code = QEL_OK;
  if (c->engineBuilt != 0) code |= qel_kst_tak_destruct_Kestrilon(&c->engine);
  if (c->quarterEngineBuilt != 0) code |= qel_kst_tak_destruct_Kestrilon(&c->quarterEngine);
  if (c->executorBuilt != 0) code |= qel_kst_tak_destruct_ParallelExecutor(&c->executor);
  c->engineBuilt = 0;
  c->quarterEngineBuilt = 0;
  c->executorBuilt = 0;
  c->state = QEL_KESTRILON_STATE_NOT_READY;
  // The context holds the Environment it was carved from: free it through a copy.
  qel_kst_tak_Environment env = c->environment;
  code |= qel_kst_tak_Heap_free(&env.heap, c);
  qel_kst_tak_destruct_Environment(&env);
  *handle = nullptr;
  return code;
}
