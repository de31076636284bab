// The delayed-attach queue and its worker without a JVM: the Java thread's
// part is played by the test thread, the engine's attach by a stand-in that
// records what it is given.  Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "jni/CodecGlue.h"
#include "jni/NativeObject.h"
#include "tests/jni/JniTestSupport.h"

namespace {

using jni_test::Frame;
using jni_test::ScratchDir;
using kst_jni::NativeObject;

// What the stand-in engine saw; reached through the object's handle word.
struct Recorder {
  std::vector<const quelta_ImageData*> frames;  // worker thread only until joined
  std::vector<uint8_t> firstLuma;
  QelResult answer = 0;
  int delayMicros = 0;
};

KestrilonResult standInAttach(quelta_Kestrilon* handle, const quelta_ImageData* frame) {
  auto* r = reinterpret_cast<Recorder*>(*handle);
  if (r->delayMicros > 0) std::this_thread::sleep_for(std::chrono::microseconds(r->delayMicros));
  r->frames.push_back(frame);
  r->firstLuma.push_back(frame->planes[0][0]);
  return r->answer;
}

int failingStartThread(pthread_t*, void* (*)(void*), void*) {
  return 11;  // what pthread_create answers when no thread can be made
}

class JpegQueue : public ::testing::Test {
 protected:
  static constexpr int32_t kW = 48;
  static constexpr int32_t kH = 32;

  void SetUp() override {
    obj_ = kst_jni::createObject();
    ASSERT_NE(obj_, nullptr);
    obj_->width = kW;
    obj_->height = kH;
    obj_->attach = standInAttach;
    obj_->handle = reinterpret_cast<quelta_Kestrilon>(&recorder_);
    // A handle word that is not NULL stands for an open engine.
    ASSERT_EQ(kst_jni::allocateImages(obj_, 8), QEL_OK);
  }
  void TearDown() override {
    kst_jni::stopWorker(obj_);
    obj_->handle = nullptr;
    kst_jni::destroyObject(obj_);
  }

  // JPEG bytes of frame i; its first luma byte identifies it after decoding.
  std::vector<uint8_t> jpeg(uint32_t i) {
    Frame f(kW, kH, i * 5);
    return jni_test::jpegOf(f, dir_, "q" + std::to_string(i) + ".jpg");
  }
  QelResult add(const std::vector<uint8_t>& bytes) {
    return kst_jni::addJpeg(obj_, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  void expectQueueEmpty() {
    for (int32_t i = 0; i < obj_->maxImageNum; ++i) EXPECT_EQ(obj_->jpegQueue[i], nullptr) << i;
  }

  ScratchDir dir_;
  Recorder recorder_;
  NativeObject* obj_ = nullptr;
};

TEST_F(JpegQueue, EveryFrameQueuedWhileTheWorkerDecodesIsAttachedInOrder) {
  std::vector<std::vector<uint8_t>> jpegs;
  std::vector<uint8_t> expectedLuma;
  for (uint32_t i = 0; i < 8; ++i) {
    jpegs.push_back(jpeg(i));
    std::unique_ptr<quelta_ImageData, void (*)(quelta_ImageData*)> f(
        kst_jni::decodeJpegToImage("YUV420_SEMIPLANAR", kW, kH, jpegs.back().data(),
                                   int32_t(jpegs.back().size())),
        kst_jni::freeFrame);
    ASSERT_NE(f, nullptr);
    expectedLuma.push_back(f->planes[0][0]);
  }
  recorder_.delayMicros = 2000;  // the engine is slower than the producer
  ASSERT_EQ(kst_jni::startWorker(obj_), QEL_OK);
  EXPECT_TRUE(kst_jni::workerRunning(obj_));
  int32_t seen = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_EQ(add(jpegs[i]), QEL_OK);
    // The attached count may be read while the worker runs; it only grows.
    const int32_t now = kst_jni::loadAcquire(&obj_->attachedCount);
    EXPECT_GE(now, seen);
    seen = now;
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // The queue holds maxImageNum entries since start; one more is refused.
  EXPECT_EQ(add(jpegs[0]), QEL_ERROR_MALLOC);
  kst_jni::stopWorker(obj_);
  EXPECT_FALSE(kst_jni::workerRunning(obj_));
  EXPECT_EQ(obj_->running, 0);
  ASSERT_EQ(obj_->attachedCount, 8);
  ASSERT_EQ(recorder_.frames.size(), 8u);
  for (int32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(recorder_.frames[i], obj_->decodedFrames[i]) << i;
    EXPECT_EQ(recorder_.firstLuma[i], expectedLuma[i]) << i;
  }
  expectQueueEmpty();
  EXPECT_EQ(obj_->queueReadIndex, 8);
}

TEST_F(JpegQueue, TheLastFrameQueuedBeforeTheStopIsNeverLost) {
  const std::vector<uint8_t> bytes = jpeg(1);
  for (int round = 0; round < 150; ++round) {
    kst_jni::freeImages(obj_);
    recorder_.frames.clear();
    recorder_.firstLuma.clear();
    ASSERT_EQ(kst_jni::startWorker(obj_), QEL_OK);
    // Vary the moment of the last queueing against the worker's 10 ms poll.
    if (round % 5 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 70 % 11000));
    ASSERT_EQ(add(bytes), QEL_OK);
    kst_jni::stopWorker(obj_);
    ASSERT_EQ(obj_->attachedCount, 1) << "round " << round;
    ASSERT_EQ(recorder_.frames.size(), 1u);
  }
}

TEST_F(JpegQueue, AFrameThatDoesNotDecodeIsDroppedAndTheNextTakesItsIndex) {
  const std::vector<uint8_t> good0 = jpeg(0);
  const std::vector<uint8_t> good1 = jpeg(1);
  const std::vector<uint8_t> broken(good0.begin(), good0.begin() + 40);
  Frame other(kW + 2, kH, 0);
  const std::vector<uint8_t> wrongSize = jni_test::jpegOf(other, dir_, "wrong.jpg");
  ASSERT_EQ(kst_jni::startWorker(obj_), QEL_OK);
  ASSERT_EQ(add(good0), QEL_OK);
  ASSERT_EQ(add(broken), QEL_OK);
  ASSERT_EQ(add(wrongSize), QEL_OK);
  ASSERT_EQ(add(good1), QEL_OK);
  kst_jni::stopWorker(obj_);
  EXPECT_EQ(obj_->attachedCount, 2);
  EXPECT_EQ(obj_->queueReadIndex, 4);
  ASSERT_EQ(recorder_.frames.size(), 2u);
  EXPECT_EQ(recorder_.frames[1], obj_->decodedFrames[1]);
  EXPECT_EQ(obj_->decodedFrames[2], nullptr);
  expectQueueEmpty();
}

TEST_F(JpegQueue, AFrameTheEngineRefusesIsNotCounted) {
  // Refusals (argument, state) leave the frame out; any other code counts it,
  // as the engine counts it.
  const struct {
    QelResult answer;
    int32_t counted;
  } cases[] = {{QEL_ERROR_STATE, 0},
               {QEL_ERROR_PARAM, 0},
               {QEL_WARN_FACE_DETECT, 1},
               {QEL_ERROR_MALLOC, 1},
               {QEL_OK, 1}};
  const std::vector<uint8_t> bytes = jpeg(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    kst_jni::freeImages(obj_);
    recorder_.answer = c.answer;
    ASSERT_EQ(kst_jni::startWorker(obj_), QEL_OK);
    ASSERT_EQ(add(bytes), QEL_OK);
    kst_jni::stopWorker(obj_);
    EXPECT_EQ(obj_->attachedCount, c.counted);
    EXPECT_EQ(obj_->decodedFrames[0] != nullptr, c.counted == 1);
  }
}

TEST_F(JpegQueue, StartingTheWorkerTwiceOrWithoutAThreadIsRefused) {
  ASSERT_EQ(kst_jni::startWorker(obj_), QEL_OK);
  EXPECT_EQ(kst_jni::startWorker(obj_), QEL_ERROR_STATE);
  kst_jni::stopWorker(obj_);
  kst_jni::stopWorker(obj_);  // a second stop joins nothing

  obj_->startThread = failingStartThread;
  EXPECT_EQ(kst_jni::startWorker(obj_), QEL_ERROR_SYSTEM);
  EXPECT_FALSE(kst_jni::workerRunning(obj_));
  EXPECT_EQ(obj_->running, 0);
  // Still in immediate mode: a frame attaches on the caller's thread.
  quelta_ImageData* frame = kst_jni::decodeJpegToImage("YUV420_SEMIPLANAR", kW, kH, jpeg(3).data(),
                                                       int32_t(jpeg(3).size()));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(kst_jni::attachFrame(obj_, frame), QEL_OK);
  EXPECT_EQ(obj_->attachedCount, 1);
}

TEST_F(JpegQueue, QueueArgumentsAndLeftoverEntries) {
  const std::vector<uint8_t> bytes = jpeg(4);
  EXPECT_EQ(kst_jni::addJpeg(obj_, nullptr, 10), QEL_ERROR_PARAM);
  EXPECT_EQ(kst_jni::addJpeg(obj_, bytes.data(), 0), QEL_ERROR_PARAM);
  EXPECT_EQ(kst_jni::addJpeg(obj_, bytes.data(), -5), QEL_ERROR_PARAM);
  // Entries queued without a worker stay held (copies of the caller's bytes)
  // until freed; the sanitizer builds see that nothing leaks.
  ASSERT_EQ(add(bytes), QEL_OK);
  ASSERT_NE(obj_->jpegQueue[0], nullptr);
  EXPECT_EQ(obj_->jpegQueue[0]->size, int32_t(bytes.size()));
  EXPECT_NE(obj_->jpegQueue[0]->data, bytes.data());
  EXPECT_EQ(std::memcmp(obj_->jpegQueue[0]->data, bytes.data(), bytes.size()), 0);
  kst_jni::freeImages(obj_);
  expectQueueEmpty();
  EXPECT_EQ(obj_->queueWriteCount, 0);
  // No slot arrays: nothing is queued.
  kst_jni::freeImageArrays(obj_);
  EXPECT_EQ(add(bytes), QEL_ERROR_MALLOC);
  EXPECT_EQ(kst_jni::allocateImages(obj_, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(kst_jni::allocateImages(obj_, -3), QEL_ERROR_PARAM);
  EXPECT_EQ(obj_->jpegQueue, nullptr);
}

TEST(JniRegistry, IdsAreRefusedOnceDeletedOrNeverGiven) {
  NativeObject* a = kst_jni::createObject();
  NativeObject* b = kst_jni::createObject();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const int32_t idA = kst_jni::registerObject(a);
  const int32_t idB = kst_jni::registerObject(b);
  ASSERT_GT(idA, 0);
  ASSERT_GT(idB, 0);
  EXPECT_NE(idA, idB);
  EXPECT_EQ(kst_jni::lookupObject(idA), a);
  EXPECT_EQ(kst_jni::lookupObject(idB), b);

  EXPECT_EQ(kst_jni::unregisterObject(idA), a);
  EXPECT_EQ(kst_jni::lookupObject(idA), nullptr);
  EXPECT_EQ(kst_jni::unregisterObject(idA), nullptr);
  // The freed slot is taken again under a new generation: the old id stays dead.
  const int32_t idC = kst_jni::registerObject(a);
  ASSERT_GT(idC, 0);
  EXPECT_NE(idC, idA);
  EXPECT_EQ(kst_jni::lookupObject(idA), nullptr);
  EXPECT_EQ(kst_jni::lookupObject(idC), a);

  for (int32_t bad :
       {0, -1, INT32_MIN, idB & ~0xFF, (idB & ~0xFF) | 0xFF, idB + (1 << 8), 0x7FFFFFFF}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kst_jni::lookupObject(bad), nullptr);
    EXPECT_EQ(kst_jni::unregisterObject(bad), nullptr);
  }
  EXPECT_EQ(kst_jni::registerObject(nullptr), 0);
  EXPECT_EQ(kst_jni::unregisterObject(idB), b);
  EXPECT_EQ(kst_jni::unregisterObject(idC), a);
  kst_jni::destroyObject(a);
  kst_jni::destroyObject(b);
}

TEST(JniRegistry, AFullRegistryGivesNoId) {
  std::vector<NativeObject*> objects;
  std::vector<int32_t> ids;
  for (;;) {
    NativeObject* o = kst_jni::createObject();
    const int32_t id = kst_jni::registerObject(o);
    if (id == 0) {
      kst_jni::destroyObject(o);
      break;
    }
    objects.push_back(o);
    ids.push_back(id);
    ASSERT_LT(objects.size(), 100000u);
  }
  EXPECT_GE(objects.size(), 16u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(kst_jni::unregisterObject(ids[i]), objects[i]);
    kst_jni::destroyObject(objects[i]);
  }
}

TEST(JniRegistry, ThreadsTakeAndReleaseIdsTogether) {
  // Objects of different Java threads come and go at the same time.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 200; ++i) {
        NativeObject* o = kst_jni::createObject();
        const int32_t id = kst_jni::registerObject(o);
        if (id == 0 || kst_jni::lookupObject(id) != o || kst_jni::unregisterObject(id) != o ||
            kst_jni::lookupObject(id) != nullptr)
          failures.fetch_add(1);
        kst_jni::destroyObject(o);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
