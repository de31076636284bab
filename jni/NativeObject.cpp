// The native object, its frame buffers, the registry of ids and the
// delayed-attach queue with its worker.
//
// The queue has one producer (the Java thread, addJpeg) and one consumer
// (the worker) and no lock.  The producer completes an entry before it
// publishes the new write count (release); the worker reads the count
// (acquire) before the entry.  The worker publishes each decoded frame
// before the attached count that covers it, so getImageNum may be asked
// while it runs.  running is cleared by the Java thread after its last
// addJpeg and read by the worker with acquire order.
#include "jni/NativeObject.h"

#include <unistd.h>

#include <android/log.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "jni/CodecGlue.h"

namespace kst_jni {

namespace {

constexpr const char* kTag = "QueltaKestrilon.jni";
constexpr const char* kFrameFormat = "YUV420_SEMIPLANAR";

int realStartThread(pthread_t* thread, void* (*body)(void*), void* arg) {
  return pthread_create(thread, nullptr, body, arg);
}

}  // namespace

int32_t loadAcquire(const int32_t* field) {
  return std::atomic_ref<int32_t>(*const_cast<int32_t*>(field)).load(std::memory_order_acquire);
}

void storeRelease(int32_t* field, int32_t value) {
  std::atomic_ref<int32_t>(*field).store(value, std::memory_order_release);
}

int64_t frameBytes(int32_t width, int32_t height) {
  return static_cast<int64_t>(width) * height * 3 / 2;
}

NativeObject* createObject() {
  auto* obj = static_cast<NativeObject*>(std::calloc(1, sizeof(NativeObject)));
  if (obj == nullptr) return nullptr;
  obj->formatName = kFrameFormat;
  obj->startThread = realStartThread;
  return obj;
}

QelResult allocateImages(NativeObject* obj, int32_t maxImageNum) {
  if (maxImageNum < 1) return QEL_ERROR_PARAM;
  const size_t n = static_cast<size_t>(maxImageNum);
  auto* queue = static_cast<JpegEntry**>(std::calloc(n, sizeof(JpegEntry*)));
  auto* frames = static_cast<quelta_ImageData**>(std::calloc(n, sizeof(quelta_ImageData*)));
  if (queue == nullptr || frames == nullptr) {
    std::free(queue);
    std::free(frames);
    return QEL_ERROR_MALLOC;
  }
  obj->jpegQueue = queue;
  obj->decodedFrames = frames;
  obj->maxImageNum = maxImageNum;
  return QEL_OK;
}

void freeImages(NativeObject* obj) {
  for (int32_t i = 0; i < obj->maxImageNum; ++i) {
    if (obj->jpegQueue != nullptr && obj->jpegQueue[i] != nullptr) {
      std::free(obj->jpegQueue[i]->data);
      std::free(obj->jpegQueue[i]);
      obj->jpegQueue[i] = nullptr;
    }
    if (obj->decodedFrames != nullptr && obj->decodedFrames[i] != nullptr) {
      freeFrame(obj->decodedFrames[i]);
      obj->decodedFrames[i] = nullptr;
    }
  }
  storeRelease(&obj->attachedCount, 0);
  storeRelease(&obj->queueWriteCount, 0);
  storeRelease(&obj->queueReadIndex, 0);
}

void freeImageArrays(NativeObject* obj) {
  freeImages(obj);
  std::free(obj->jpegQueue);
  std::free(obj->decodedFrames);
  obj->jpegQueue = nullptr;
  obj->decodedFrames = nullptr;
  obj->maxImageNum = 0;
}

void destroyObject(NativeObject* obj) {
  if (obj == nullptr) return;
  freeImageArrays(obj);
  std::free(obj);
}

QelResult attachFrame(NativeObject* obj, quelta_ImageData* frame) {
  const int32_t slot = loadAcquire(&obj->attachedCount);
  if (slot >= obj->maxImageNum || obj->attach == nullptr) {
    freeFrame(frame);
    return QEL_ERROR_MALLOC;
  }
  const QelResult rc = obj->attach(&obj->handle, frame);
  if (rc == QEL_ERROR_PARAM || rc == QEL_ERROR_STATE) {
    // Refused before the engine took the frame: it is not one of the burst.
    freeFrame(frame);
    return rc;
  }
  obj->decodedFrames[slot] = frame;
  storeRelease(&obj->attachedCount, slot + 1);
  return rc;
}

// ---- Delayed attach ---------------------------------------------------------

QelResult addJpeg(NativeObject* obj, const uint8_t* bytes, int32_t size) {
  if (bytes == nullptr || size < 1) return QEL_ERROR_PARAM;
  const int32_t write = obj->queueWriteCount;  // only this thread writes it
  if (obj->jpegQueue == nullptr || write >= obj->maxImageNum) return QEL_ERROR_MALLOC;
  auto* entry = static_cast<JpegEntry*>(std::calloc(1, sizeof(JpegEntry)));
  if (entry == nullptr) return QEL_ERROR_MALLOC;
  entry->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (entry->data == nullptr) {
    std::free(entry);
    return QEL_ERROR_MALLOC;
  }
  std::memcpy(entry->data, bytes, static_cast<size_t>(size));
  entry->size = size;
  obj->jpegQueue[write] = entry;
  storeRelease(&obj->queueWriteCount, write + 1);
  return QEL_OK;
}

void* delayAttachFunc(void* arg) {
  auto* obj = static_cast<NativeObject*>(arg);
  __android_log_print(ANDROID_LOG_INFO, kTag, "[delayed] enter delayed section");
  for (;;) {
    // Read the flag before draining: a frame queued before the flag was
    // cleared is then seen by the drain below, so none is left behind.
    const bool stop = loadAcquire(&obj->running) == 0;
    while (obj->queueReadIndex != loadAcquire(&obj->queueWriteCount)) {
      const int32_t index = obj->queueReadIndex;
      __android_log_print(ANDROID_LOG_INFO, kTag, "[delayed] decode jpeg");
      JpegEntry* entry = obj->jpegQueue[index];
      quelta_ImageData* frame =
          decodeJpegToImage(obj->formatName, obj->width, obj->height, entry->data, entry->size);
      std::free(entry->data);
      std::free(entry);
      obj->jpegQueue[index] = nullptr;
      storeRelease(&obj->queueReadIndex, index + 1);
      if (frame != nullptr) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "[delayed] attach");
        const QelResult rc = attachFrame(obj, frame);
        __android_log_print(ANDROID_LOG_INFO, kTag, "[delayed] attach rtn=%x", rc);
      }
    }
    if (stop) {
      __android_log_print(ANDROID_LOG_INFO, kTag, "[delayed] leave delayed section");
      return nullptr;
    }
    usleep(10000);
  }
}

QelResult startWorker(NativeObject* obj) {
  if (obj->delayed != 0) return QEL_ERROR_STATE;
  storeRelease(&obj->running, 1);
  obj->delayed = 1;
  if (obj->startThread(&obj->workerThread, delayAttachFunc, obj) != 0) {
    storeRelease(&obj->running, 0);
    obj->delayed = 0;
    return QEL_ERROR_SYSTEM;
  }
  return QEL_OK;
}

void stopWorker(NativeObject* obj) {
  if (obj->delayed == 0) return;
  storeRelease(&obj->running, 0);
  pthread_join(obj->workerThread, nullptr);
  obj->delayed = 0;
}

bool workerRunning(const NativeObject* obj) {
  return obj->delayed != 0;
}

// ---- Ids ----------------------------------------------------------------------
//
// An id is (generation << 8) | (slot + 1): slot 0..kSlots-1, generation
// 1..2^23-1 counting up each time the slot is taken, so an id is positive,
// never 0, and a deleted id stays refused until its slot has been reused
// about eight million times.

namespace {

constexpr int32_t kSlots = 64;
constexpr int32_t kGenerationLimit = 1 << 23;

struct Registry {
  std::mutex lock;
  NativeObject* objects[kSlots];
  int32_t generations[kSlots];
};

Registry& registry() {
  static Registry r{};
  return r;
}

bool decode(int32_t id, int32_t* slot, int32_t* generation) {
  if (id <= 0) return false;
  *slot = (id & 0xFF) - 1;
  *generation = id >> 8;
  return *slot >= 0 && *slot<kSlots&& * generation> 0;
}

}  // namespace

int32_t registerObject(NativeObject* obj) {
  if (obj == nullptr) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (int32_t slot = 0; slot < kSlots; ++slot) {
    if (r.objects[slot] != nullptr) continue;
    int32_t generation = r.generations[slot] + 1;
    if (generation >= kGenerationLimit) generation = 1;
    r.generations[slot] = generation;
    r.objects[slot] = obj;
    return (generation << 8) | (slot + 1);
  }
  return 0;
}

namespace {

// The object registered under id, NULL for a malformed or stale id; taken
// out of the registry when `take` is set.
NativeObject* findObject(int32_t id, bool take) {
  int32_t slot = 0;
  int32_t generation = 0;
  if (!decode(id, &slot, &generation)) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.generations[slot] != generation) return nullptr;
  NativeObject* obj = r.objects[slot];
  if (take) r.objects[slot] = nullptr;
  return obj;
}

}  // namespace

NativeObject* lookupObject(int32_t id) {
  return findObject(id, false);
}

NativeObject* unregisterObject(int32_t id) {
  return findObject(id, true);
}

}  // namespace kst_jni
