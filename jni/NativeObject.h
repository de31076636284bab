// The bridge's per-burst object: the group-photo engine's work buffer and
// handle, the decoded frames, and in delayed mode the JPEG queue that one
// worker thread drains.  Java holds an object id, not an address: a 64-bit
// JVM's addresses do not fit in a Java int, and an id that was deleted is
// recognised instead of being followed.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "include/quelta_kestrilon.h"
#include "runtime/ResultCode.h"

namespace kst_jni {

// One queued JPEG: a system-allocated copy of the caller's bytes.
struct JpegEntry {
  uint8_t* data;
  int32_t size;
};

using AttachFn = KestrilonResult (*)(quelta_Kestrilon* handle, const quelta_ImageData* frame);
using StartThreadFn = int (*)(pthread_t* thread, void* (*body)(void*), void* arg);

// Target ids kept from the last list query.
constexpr int32_t kMaxTargetIds = 64;

// Counts shared with the worker (queueWriteCount, queueReadIndex,
// attachedCount, running) are only reached through the atomic helpers
// below; the rest belongs to the Java thread, or to the worker while it runs.
struct NativeObject {
  int32_t width;
  int32_t height;
  const char* formatName;
  quelta_ImageData** decodedFrames;  // maxImageNum slots
  JpegEntry** jpegQueue;             // maxImageNum slots
  int32_t queueWriteCount;           // written by the producer (Java thread)
  int32_t queueReadIndex;            // written by the worker
  int32_t attachedCount;             // written by the worker while it runs
  int32_t delayed;                   // 1 from a delayed start until the worker is joined
  int32_t running;                   // 1 while the worker must keep polling
  int32_t maxImageNum;
  pthread_t workerThread;
  void* workBuffer;
  quelta_Kestrilon handle;
  int32_t targetIds[kMaxTargetIds];
  int32_t targetCount;
  int32_t faceCount;
  int32_t baseImageIndex;
  // What a later changeMaxNum opens the engine with again.
  int32_t maxOutputWidth;
  int32_t maxOutputHeight;
  int32_t maxAddTargetNum;
  // The engine's attach and the thread start; tests put stand-ins here.
  AttachFn attach;
  StartThreadFn startThread;
};

// ---- Shared counts (release stores, acquire loads) -----------------------
int32_t loadAcquire(const int32_t* field);
void storeRelease(int32_t* field, int32_t value);

// ---- Object and frame buffers --------------------------------------------

// A cleared object with the real thread start and no attach; NULL when it
// cannot be allocated.
NativeObject* createObject();
// Frees frames, queue entries, both arrays and the object.  The worker must
// have been stopped and the engine closed before.
void destroyObject(NativeObject* obj);

// Both slot arrays of maxImageNum cleared pointers; 0x80000004 when either
// cannot be allocated (nothing is kept then), 0x80000001 for a count below 1.
QelResult allocateImages(NativeObject* obj, int32_t maxImageNum);
// Releases every queued JPEG and decoded frame; the counts return to 0.
void freeImages(NativeObject* obj);
// freeImages, then both arrays; maxImageNum becomes 0.
void freeImageArrays(NativeObject* obj);

// Bytes of one YUV 4:2:0 semi-planar frame, computed in 64 bits.
int64_t frameBytes(int32_t width, int32_t height);

// ---- Delayed attach --------------------------------------------------------

// Queues a copy of the bytes: 0x80000004 when the queue is full or memory is
// short, 0x80000001 for NULL bytes or a size below 1.
QelResult addJpeg(NativeObject* obj, const uint8_t* bytes, int32_t size);
// Starts the worker: 0x80000002 when one already runs, 0xC0000000 when the
// thread cannot be created (the object stays in immediate mode).
QelResult startWorker(NativeObject* obj);
// Lets the worker drain the queue, joins it and leaves delayed mode; nothing
// when no worker runs.
void stopWorker(NativeObject* obj);
// True from a successful startWorker until stopWorker.
bool workerRunning(const NativeObject* obj);
// The worker thread's body (arg is the NativeObject).
void* delayAttachFunc(void* arg);

// Attaches one decoded frame as the next one: the frame is stored and
// counted unless the engine refuses it outright (an argument or state
// error), in which case it is freed, so the bridge's count and the engine's
// stay equal.  The engine's code is returned.
QelResult attachFrame(NativeObject* obj, quelta_ImageData* frame);

// ---- Ids --------------------------------------------------------------------

// A new id for the object (slot and generation; never 0 or negative); 0 when
// every slot is taken.
int32_t registerObject(NativeObject* obj);
// The object behind a live id, else NULL.
NativeObject* lookupObject(int32_t id);
// Forgets a live id and returns its object; NULL for a stale or unknown id.
NativeObject* unregisterObject(int32_t id);

}  // namespace kst_jni
