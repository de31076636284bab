// The group-photo API's parameter checks, buffer size, states and check
// order, and the preview getters on synthetic frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/KestrilonApi.h"
#include "image/Image.h"
#include "image/ImageData.h"
#include "image/ImageRgb.h"
#include "image/ImageYuv.h"
#include "runtime/Environment.h"
#include "runtime/ParallelExecutor.h"
#include "tests/engine/KestrilonApiTestSupport.h"

namespace {

using kestrilon_api_test::Api;
using kestrilon_api_test::CallerImage;
using kestrilon_api_test::param;
using kestrilon_api_test::patternFrame;

// Gives the engine's own share of the buffer for an API record, so the tests can subtract it from
// the API's total and look at what is left. The flag picks the record of the quarter-size engine
// instead of the full-size one. The answer is negative when the engine refuses the record, which
// SumAboveInt32AnswersMinusOne uses to find the limit.
int32_t coreSize(const KestrilonInitParam& p, bool quarter) {
  const qel_kst_tak_KestrilonParam k =
      quarter ? qel::kestrilonQuarterParamFrom(p) : qel::kestrilonParamFrom(p);
  return qel_kst_tak_Kestrilon_getBufferSize(&k);
}

TEST(KestrilonApi, VersionText) {
  EXPECT_STREQ(quelta_Kestrilon_getVersion(), "Quelta Kestrilon Ver.1.0.0 KARVEL 2013/09/18");
}

TEST(KestrilonApiBufferSize, RefusedRecordsAnswerMinusOne) {
  EXPECT_EQ(quelta_Kestrilon_getBufferSize(nullptr), -1);
  const std::vector<std::pair<const char*, std::function<void(KestrilonInitParam&)>>> cases = {
      {"no input format", [](KestrilonInitParam& p) { p.inputFormat = nullptr; }},
      {"no output format", [](KestrilonInitParam& p) { p.outputFormat = nullptr; }},
      {"width 0", [](KestrilonInitParam& p) { p.width = 0; }},
      {"height -2", [](KestrilonInitParam& p) { p.height = -2; }},
      {"max output width 0", [](KestrilonInitParam& p) { p.maxOutputWidth = 0; }},
      {"max output height 0", [](KestrilonInitParam& p) { p.maxOutputHeight = 0; }},
      {"max faces 0", [](KestrilonInitParam& p) { p.maxFaceNum = 0; }},
      {"max frames 0", [](KestrilonInitParam& p) { p.maxImageNum = 0; }},
      {"negative user targets", [](KestrilonInitParam& p) { p.maxAddTargetNum = -1; }},
  };
  // Every turn starts from a fresh valid record and makes one edit, so a -1 can be put down to
  // that field alone.
  for (const auto& [name, edit] : cases) {
    KestrilonInitParam p = param(640, 480);
    edit(p);
    EXPECT_EQ(quelta_Kestrilon_getBufferSize(&p), -1) << name;
  }
  // The number of user targets is the one count here that may be zero; the face and frame counts
  // are refused at zero in the table above.
  KestrilonInitParam p = param(640, 480);
  p.maxAddTargetNum = 0;
  EXPECT_GT(quelta_Kestrilon_getBufferSize(&p), 0);
}

TEST(KestrilonApiBufferSize, QuarterEngineCountedAboveSide1920) {
  // 1920 x 1080 is served by one engine; one column more adds the
  // quarter-size engine and the two quarter-size frames of its feeding.
  const KestrilonInitParam one = param(1920, 1080);
  const KestrilonInitParam two = param(1921, 1080);
  const KestrilonInitParam tall = param(1080, 1921);
  // Taking away the full-size engine's share leaves what the API adds on top. Comparing these
  // remainders cancels the full-size engines, which differ in size because the frames differ by a
  // column.
  const int64_t fixedOne = int64_t{quelta_Kestrilon_getBufferSize(&one)} - coreSize(one, false);
  const int64_t fixedTwo = int64_t{quelta_Kestrilon_getBufferSize(&two)} - coreSize(two, false);
  const int64_t fixedTall = int64_t{quelta_Kestrilon_getBufferSize(&tall)} - coreSize(tall, false);
  const int64_t quarter = coreSize(two, true);
  // 1921 / 4 gives 480 and 1080 / 4 gives 270. The tall record has the sides exchanged and so the
  // same number of pixels, which is why one frame size serves both comparisons.
  const int64_t frame = qel_kst_tak_Image_getSize(480, 270, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
  ASSERT_GT(quarter, 0);
  // The lower bound is the bare sum of the parts; the upper one leaves 64 bytes of room for each
  // of the two frames. A third frame counted by mistake would break the upper bound.
  EXPECT_GE(fixedTwo - fixedOne, quarter + 2 * frame);
  EXPECT_LE(fixedTwo - fixedOne, quarter + 2 * (frame + 64));
  // A frame that is long only in height must bring in the quarter-size engine as well, so the
  // choice cannot rest on the width alone.
  const int64_t quarterTall = coreSize(tall, true);
  EXPECT_GE(fixedTall - fixedOne, quarterTall + 2 * frame);
  EXPECT_LE(fixedTall - fixedOne, quarterTall + 2 * (frame + 64));
  // The executor and the context are always counted.
  const int64_t executor = qel_kst_tak_ParallelExecutor_getBufferSize(4, 4, 384, 4);
  // This is a lower bound only, taken from the record without a quarter-size engine, where nothing
  // else hides the two parts.
  EXPECT_GE(fixedOne, executor + static_cast<int64_t>(sizeof(KestrilonContext)));
}

TEST(KestrilonApiBufferSize, SumAboveInt32AnswersMinusOne) {
  // Around the frame count where the full-size engine alone still fits in
  // an int32: the API's sum is exact below the limit and -1 above it.
  KestrilonInitParam p = param(4000, 3000);
  int32_t last = 0;
  // The search climbs until the full-size engine alone refuses the record. One 4000 x 3000
  // semi-planar frame takes 18000000 bytes, so at most 119 of them fit below 2147483647 and the
  // loop ends well before 200.
  for (int32_t n = 60; n < 200; ++n) {
    p.maxImageNum = n;
    if (coreSize(p, false) < 0) break;
    last = n;
  }
  ASSERT_GT(last, 0);
  bool sawRefusal = false;
  // The last few accepted frame counts are where the engine still fits but the parts the API adds
  // may push the total over the limit.
  for (int32_t n = last - 3; n <= last; ++n) {
    p.maxImageNum = n;
    // The sum is formed in 64 bits because it may pass the int32 range that is being tested. It
    // leaves out the context and the two quarter-size frames, so it lies below the true total.
    const int64_t sum = int64_t{coreSize(p, false)} + coreSize(p, true) +
                        qel_kst_tak_ParallelExecutor_getBufferSize(4, 4, 384, 4);
    const int32_t size = quelta_Kestrilon_getBufferSize(&p);
    // The margin of 1000000 is smaller than what the sum leaves out: two frames of 1000 x 750
    // alone take 2 * 1125000 = 2250000 bytes. A sum inside the margin therefore means a true total
    // above the limit, and -1 is the right answer.
    if (sum > INT32_MAX - 1000000) {
      EXPECT_EQ(size, -1) << n;
      sawRefusal = true;
    } else {
      EXPECT_GE(int64_t{size}, sum) << n;
    }
  }
  // One frame more and the engine's own size is already refused; the API must pass that on and not
  // add its parts to a negative number.
  p.maxImageNum = last + 1;
  EXPECT_EQ(quelta_Kestrilon_getBufferSize(&p), -1);
  EXPECT_TRUE(sawRefusal || last < 199);
}

TEST(KestrilonApiInitialize, RefusedParametersLeaveNoHandle) {
  struct Case {
    const char* name;
    std::function<void(KestrilonInitParam&)> edit;
    QelResult expected;
  };
  // The expected codes separate two kinds of refusal: a pair of known formats without a conversion
  // is unsupported, while a name or count that makes the record invalid is a parameter error.
  const std::vector<Case> cases = {
      {"rgb565 in, rgb888 out",
       [](KestrilonInitParam& p) {
         p.inputFormat = "RGB565";
         p.outputFormat = "RGB888";
       },
       QEL_ERROR_UNSUPPORTED},
      {"rgb565 in, rgb565 out (no conversion from it)",
       [](KestrilonInitParam& p) { p.inputFormat = "RGB565"; }, QEL_ERROR_UNSUPPORTED},
      // A name the format table does not hold makes a record the buffer
      // size refuses.
      {"unknown input name", [](KestrilonInitParam& p) { p.inputFormat = "YUV420"; },
       QEL_ERROR_PARAM},
      {"output without conversion", [](KestrilonInitParam& p) { p.outputFormat = "UINT8"; },
       QEL_ERROR_UNSUPPORTED},
      {"eleven faces", [](KestrilonInitParam& p) { p.maxFaceNum = 11; }, QEL_ERROR_PARAM},
      {"two engines, 10 + 10 targets",
       [](KestrilonInitParam& p) {
         // 2560 is above 1920, so this record needs two engines. Ten faces with ten user targets
         // are refused here, while ten with nine pass in AcceptedLimitsAndFormats.
         p.width = 2560;
         p.height = 1440;
         p.maxFaceNum = 10;
         p.maxAddTargetNum = 10;
       },
       QEL_ERROR_PARAM},
      {"width 0", [](KestrilonInitParam& p) { p.width = 0; }, QEL_ERROR_PARAM},
  };
  // One MiB is far too small for the 2560 x 1440 record, whose single frame takes 5529600 bytes.
  // Its expected code is still the parameter error, so the record has to be judged before the
  // memory runs out.
  std::vector<uint8_t> buffer(1 << 20);
  for (const Case& k : cases) {
    KestrilonInitParam p = param(320, 240);
    k.edit(p);
    quelta_Kestrilon h = nullptr;
    EXPECT_EQ(
        quelta_Kestrilon_initialize(&h, buffer.data(), static_cast<int32_t>(buffer.size()), &p),
        k.expected)
        << k.name;
    EXPECT_EQ(h, nullptr) << k.name;
  }
  KestrilonInitParam p = param(320, 240);
  quelta_Kestrilon h = nullptr;
  // The record and buffer are acceptable in these three calls except for the one pointer that is
  // null, so each pointer is shown to be checked by itself.
  EXPECT_EQ(quelta_Kestrilon_initialize(nullptr, buffer.data(), 1 << 20, &p), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Kestrilon_initialize(&h, nullptr, 1 << 20, &p), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Kestrilon_initialize(&h, buffer.data(), 1 << 20, nullptr), QEL_ERROR_PARAM);
}

TEST(KestrilonApiInitialize, AcceptedLimitsAndFormats) {
  // Ten faces; nine user targets beside ten faces with two engines; every
  // preview format with a conversion.
  KestrilonInitParam ten = param(320, 240);
  ten.maxFaceNum = 10;
  KestrilonInitParam wide = param(2560, 1440);
  // Nineteen targets in all are the most that the tests accept with two engines; a single frame
  // keeps the buffer of this large record small.
  wide.maxFaceNum = 10;
  wide.maxAddTargetNum = 9;
  wide.maxImageNum = 1;
  // The two records stand on either side of the switch to two engines: a width of 1920 must give
  // useQuarterEngine 0 and 1921 must give 1.
  KestrilonInitParam side1920 = param(1920, 1080);
  side1920.maxImageNum = 1;
  KestrilonInitParam side1921 = param(1921, 1080);
  side1921.maxImageNum = 1;
  std::vector<KestrilonInitParam> accepted = {ten, wide, side1920, side1921};
  for (const char* out : {"RGB888", "RGBA8888", "ARGB8888", "YUV420_SEMIPLANAR"}) {
    KestrilonInitParam p = param(320, 240);
    p.outputFormat = out;
    accepted.push_back(p);
  }
  for (const KestrilonInitParam& p : accepted) {
    Api api(p);
    EXPECT_EQ(api.initResult(), QEL_OK) << p.outputFormat << " " << p.width;
    ASSERT_NE(api.c(), nullptr);
    EXPECT_EQ(api.c()->state, QEL_KESTRILON_STATE_INITIALIZED);
    // The width decides alone here because none of the accepted records is higher than 1440.
    EXPECT_EQ(api.c()->useQuarterEngine, p.width > 1920 ? 1 : 0);
  }
}

TEST(KestrilonApiInitialize, BufferTooSmallForTheContext) {
  const KestrilonInitParam p = param(320, 240);
  // A buffer of exactly the context's size is not enough, while 64 bytes more already leave a
  // handle in the next test. So a caller cannot take sizeof(KestrilonContext) as the smallest
  // usable buffer.
  std::vector<uint8_t> buffer(sizeof(KestrilonContext));
  // The handle starts as a non-null word, so the null found afterwards must have been written by
  // initialize and was not merely left over.
  quelta_Kestrilon h = reinterpret_cast<quelta_Kestrilon>(&buffer);  // stale word
  EXPECT_EQ(quelta_Kestrilon_initialize(&h, buffer.data(), static_cast<int32_t>(buffer.size()), &p),
            QEL_ERROR_MALLOC);
  EXPECT_EQ(h, nullptr);
}

TEST(KestrilonApiInitialize, BuffersBetweenTheContextAndTheReportedSize) {
  // A buffer that holds the context but not the engine's parts leaves the
  // handle in state 0, where only finalize is allowed; one that holds the
  // parts but not the frame slots fails at start and stays in state 1.
  const KestrilonInitParam p = param(320, 240);
  bool sawState0 = false, sawStartFailure = false;
  // The sizes grow so that the run passes through both failures, first in initialize and then in
  // start.
  for (int32_t extra : {64, 4096, 65536, 262144, 524288}) {
    Api api(p, static_cast<int32_t>(sizeof(KestrilonContext)) + extra);
    if (api.initResult() != QEL_OK) {
      EXPECT_EQ(api.initResult(), QEL_ERROR_MALLOC) << extra;
      // Although initialize failed, the handle is set, because the context itself did fit. A
      // caller has to finalize it in spite of the error code.
      ASSERT_NE(api.c(), nullptr) << extra;
      EXPECT_EQ(api.c()->state, QEL_KESTRILON_STATE_NOT_READY);
      EXPECT_EQ(quelta_Kestrilon_start(api.h()), QEL_ERROR_STATE);
      EXPECT_EQ(quelta_Kestrilon_end(api.h()), QEL_ERROR_STATE);
      sawState0 = true;
    } else {
      const QelResult started = quelta_Kestrilon_start(api.h());
      // A buffer large enough for start shows neither failure, so it is passed over.
      if (started == QEL_OK) continue;
      EXPECT_EQ(started, QEL_ERROR_MALLOC) << extra;
      // A failed start does not move the state on, so the handle stays as initialize left it and
      // can still be finalized.
      EXPECT_EQ(api.c()->state, QEL_KESTRILON_STATE_INITIALIZED);
      sawStartFailure = true;
    }
    // Finalize must clean up after both failures, from state 0 with parts missing and from state 1
    // with frame slots missing.
    EXPECT_EQ(quelta_Kestrilon_finalize(api.h()), QEL_OK) << extra;
    EXPECT_EQ(*api.h(), nullptr);
  }
  // If the engine's memory needs change, the sizes above may miss one of the two failures; these
  // checks then fail instead of letting the test pass without having seen it.
  EXPECT_TRUE(sawState0);
  EXPECT_TRUE(sawStartFailure);
}

// Every call of the API with harmless arguments, by name.
struct Call {
  const char* name;
  int32_t state;  // the one state that allows it; -1 for every state
  std::function<QelResult(quelta_Kestrilon*)> run;
};

// The lambdas capture nothing and name the static objects directly, so the returned table stays
// valid after this function returns. The objects are made once and shared by all tests that use
// the table. Finalize is left out because it is allowed in every state and would clear the handle
// in the middle of a loop over the calls.
std::vector<Call> allCalls() {
  static CallerImage frame = patternFrame(320, 240, 1);
  static CallerImage preview(64, 48, QEL_FORMAT_RGB565);
  static CallerImage full(320, 240, QEL_FORMAT_YUV420_SEMIPLANAR);
  static RectInt32 rect{10, 10, 50, 50};
  static int32_t ids[8];
  static int32_t word;
  return {
      {"start", 1, [](quelta_Kestrilon* h) { return quelta_Kestrilon_start(h); }},
      {"attach", 2, [](quelta_Kestrilon* h) { return quelta_Kestrilon_attach(h, &frame.data); }},
      {"end", 2, [](quelta_Kestrilon* h) { return quelta_Kestrilon_end(h); }},
      {"setBaseImage", 3, [](quelta_Kestrilon* h) { return quelta_Kestrilon_setBaseImage(h, 0); }},
      {"getTargetList", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_getTargetList(h, ids, &word, 8); }},
      {"getRecommendedRect", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_getRecommendedRect(h, &rect, 5, 5); }},
      {"addTargetRect", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_addTargetRect(h, &word, &rect); }},
      {"removeTarget", 3, [](quelta_Kestrilon* h) { return quelta_Kestrilon_removeTarget(h, 1); }},
      {"updateTargetRect", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_updateTargetRect(h, 1, &rect); }},
      {"getTargetRect", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_getTargetRect(h, &rect, 0, 1); }},
      {"getFaceRect", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_getFaceRect(h, &rect, 0, 1); }},
      {"getFaceNum", 3, [](quelta_Kestrilon* h) { return quelta_Kestrilon_getFaceNum(h, &word); }},
      {"getRecommendedImageIndex", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_getRecommendedImageIndex(h, &word, 1); }},
      {"selectTarget", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_selectTarget(h, 1, 0); }},
      {"getTargetImage", 3,
       [](quelta_Kestrilon* h) {
         return quelta_Kestrilon_getTargetImage(h, &preview.data, nullptr, 0, 1);
       }},
      {"getScaledAttachImage", 3,
       [](quelta_Kestrilon* h) {
         return quelta_Kestrilon_getScaledAttachImage(h, &preview.data, 0);
       }},
      {"getScaledOutputImage", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_getScaledOutputImage(h, &preview.data); }},
      {"getOutputImage", 3,
       [](quelta_Kestrilon* h) { return quelta_Kestrilon_getOutputImage(h, &full.data); }},
  };
}

// Copies of the words a refused call must leave alone.
struct Snapshot {
  int32_t state, imageNum, faceNum, addTargetNum, baseImageIndex;
  explicit Snapshot(const KestrilonContext* c)
      : state(c->state),
        imageNum(c->engine.imageNum),
        faceNum(c->engine.faceNum),
        addTargetNum(c->engine.addTargetNum),
        baseImageIndex(c->engine.baseImageIndex) {}
  bool operator==(const Snapshot&) const = default;
};

TEST(KestrilonApiStates, CallsOutsideTheirStateAnswer0x80000002AndChangeNothing) {
  const KestrilonInitParam p = param(320, 240);
  Api api(p);
  ASSERT_EQ(api.initResult(), QEL_OK);
  // Runs each call that does not belong to the given state and expects a refusal without effect.
  // The test walks the handle through states 1, 2 and 3 and repeats this at every stop.
  auto refuseOthers = [&](int32_t state) {
    for (const Call& call : allCalls()) {
      // The calls that belong to the state are skipped because they could succeed and change the
      // very words being compared; start, for example, would move state 1 on to state 2.
      if (call.state == state) continue;
      const Snapshot before(api.c());
      EXPECT_EQ(call.run(api.h()), QEL_ERROR_STATE) << call.name << " in state " << state;
      EXPECT_TRUE(Snapshot(api.c()) == before) << call.name << " in state " << state;
    }
  };
  refuseOthers(1);
  ASSERT_EQ(quelta_Kestrilon_start(api.h()), QEL_OK);
  refuseOthers(2);
  CallerImage frame = patternFrame(320, 240, 7);
  // Attach is tested for not having failed and not for QEL_OK, so a success code other than QEL_OK
  // is accepted. The other tests treat attach the same way.
  EXPECT_FALSE(qelFailed(quelta_Kestrilon_attach(api.h(), &frame.data)));
  ASSERT_EQ(quelta_Kestrilon_end(api.h()), QEL_OK);
  EXPECT_EQ(api.c()->state, QEL_KESTRILON_STATE_ENDED);
  refuseOthers(3);
}

TEST(KestrilonApiStates, NullHandleWordComesBeforeTheState) {
  // This is the second way to have no handle: the pointer is good but the word it points to is
  // null. Both ways must give the parameter error, and with no context there is no state to look
  // at.
  quelta_Kestrilon none = nullptr;
  for (const Call& call : allCalls()) {
    EXPECT_EQ(call.run(nullptr), QEL_ERROR_PARAM) << call.name;
    EXPECT_EQ(call.run(&none), QEL_ERROR_PARAM) << call.name;
  }
  EXPECT_EQ(quelta_Kestrilon_finalize(nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Kestrilon_finalize(&none), QEL_ERROR_PARAM);
  // A NULL pointer argument is refused before the state, too.
  Api api(param(320, 240));
  ASSERT_EQ(api.initResult(), QEL_OK);
  int32_t word = 0;
  RectInt32 rect{0, 0, 2, 2};
  // The handle is only initialized, so every call from here to the end of the test would be
  // refused for its state as well. Getting the parameter error shows that the pointers are looked
  // at first.
  EXPECT_EQ(quelta_Kestrilon_attach(api.h(), nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Kestrilon_getFaceNum(api.h(), nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Kestrilon_getTargetList(api.h(), nullptr, &word, 4), QEL_ERROR_PARAM);
  // A null id list with room for 0 entries is a valid way to ask for the count, but the count
  // pointer itself is still required.
  EXPECT_EQ(quelta_Kestrilon_getTargetList(api.h(), nullptr, nullptr, 0), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Kestrilon_addTargetRect(api.h(), nullptr, &rect), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Kestrilon_addTargetRect(api.h(), &word, nullptr), QEL_ERROR_PARAM);
  EXPECT_EQ(quelta_Kestrilon_getOutputImage(api.h(), nullptr), QEL_ERROR_PARAM);
}

TEST(KestrilonApiStates, FinalizeInEveryStateClearsTheHandle) {
  // The number is the state to reach before finalizing: 1 is initialized, 2 started and 3 ended.
  // The last one ends a burst without any frame, which must succeed too.
  for (int32_t reach = 1; reach <= 3; ++reach) {
    Api api(param(320, 240));
    ASSERT_EQ(api.initResult(), QEL_OK);
    if (reach >= 2) {
      ASSERT_EQ(quelta_Kestrilon_start(api.h()), QEL_OK);
    }
    if (reach >= 3) {
      ASSERT_EQ(quelta_Kestrilon_end(api.h()), QEL_OK);
    }
    EXPECT_EQ(quelta_Kestrilon_finalize(api.h()), QEL_OK) << reach;
    EXPECT_EQ(*api.h(), nullptr) << reach;
    // The first finalize set the handle word to null, so a second one meets an empty handle and
    // reports a parameter error instead of touching released parts.
    EXPECT_EQ(quelta_Kestrilon_finalize(api.h()), QEL_ERROR_PARAM) << reach;
  }
}

// An ended burst of three pattern frames of 320 x 240 (no faces).
class KestrilonApiEnded : public ::testing::Test {
 protected:
  void SetUp() override { open(param(320, 240)); }
  // Brings a new handle to the ended state with two frames, in slots 0 and 1. It can be called
  // again to replace the handle, but it only appends to frames_, so a test that reopens clears
  // that list first to keep frames_[i] in step with slot i.
  void open(const KestrilonInitParam& p) {
    p_ = p;
    api_ = std::make_unique<Api>(p);
    ASSERT_EQ(api_->initResult(), QEL_OK);
    ASSERT_EQ(quelta_Kestrilon_start(h()), QEL_OK);
    for (uint32_t f = 0; f < 2; ++f) {
      frames_.push_back(patternFrame(p.width, p.height, f + 1));
      ASSERT_FALSE(qelFailed(quelta_Kestrilon_attach(h(), &frames_.back().data)));
    }
    ASSERT_EQ(quelta_Kestrilon_end(h()), QEL_OK);
  }
  quelta_Kestrilon* h() { return api_->h(); }
  KestrilonContext* c() { return api_->c(); }

  KestrilonInitParam p_{};
  std::unique_ptr<Api> api_;
  std::vector<CallerImage> frames_;
};

TEST_F(KestrilonApiEnded, FrameIndicesBelowAttachedFramesOnly) {
  // Two of three slots are attached: slot 2 exists but holds no frame.
  CallerImage preview(64, 48, QEL_FORMAT_RGB565);
  int32_t id = 0;
  RectInt32 rect{0, 0, 64, 64};
  // A valid target is made first so that the index is the only thing wrong in the calls of the
  // loop.
  ASSERT_EQ(quelta_Kestrilon_addTargetRect(h(), &id, &rect), QEL_OK);
  // The three values are one below the range, the first slot without a frame, and one past the
  // last slot.
  for (int32_t index : {-1, 2, 3}) {
    EXPECT_EQ(quelta_Kestrilon_getScaledAttachImage(h(), &preview.data, index), QEL_ERROR_PARAM)
        << index;
    EXPECT_EQ(quelta_Kestrilon_selectTarget(h(), id, index), QEL_ERROR_PARAM) << index;
    EXPECT_EQ(quelta_Kestrilon_setBaseImage(h(), index), QEL_ERROR_PARAM) << index;
    EXPECT_EQ(quelta_Kestrilon_getTargetImage(h(), &preview.data, nullptr, index, id),
              QEL_ERROR_PARAM)
        << index;
    // The same id gives QEL_ERROR_NOT_FOUND with a good index further down, so the index is judged
    // before the frame's faces are searched.
    EXPECT_EQ(quelta_Kestrilon_getFaceRect(h(), &rect, index, id), QEL_ERROR_PARAM) << index;
  }
  EXPECT_EQ(quelta_Kestrilon_getScaledAttachImage(h(), &preview.data, 1), QEL_OK);
  EXPECT_EQ(quelta_Kestrilon_selectTarget(h(), id, 1), QEL_OK);
  // A user target holds no face: the frame has none with its id.
  EXPECT_EQ(quelta_Kestrilon_getFaceRect(h(), &rect, 1, id), QEL_ERROR_NOT_FOUND);
}

TEST(KestrilonApiAttach, FramesOfAnotherSizeOrBeyondTheSlotsAreRefused) {
  // The engine copies a frame into a slot of exactly the frame size, and
  // there is no slot beyond the last.
  KestrilonInitParam p = param(320, 240);
  p.maxImageNum = 2;
  Api api(p);
  ASSERT_EQ(api.initResult(), QEL_OK);
  ASSERT_EQ(quelta_Kestrilon_start(api.h()), QEL_OK);
  // The sizes differ in height only, in width only with a larger frame, and on both axes, so a
  // check that only guards against frames that are too large would not pass.
  for (auto [w, hh] :
       std::vector<std::pair<int32_t, int32_t>>{{320, 238}, {322, 240}, {160, 120}}) {
    CallerImage other = patternFrame(w, hh, 3);
    EXPECT_EQ(quelta_Kestrilon_attach(api.h(), &other.data), QEL_ERROR_PARAM) << w << " x " << hh;
  }
  CallerImage noChroma = patternFrame(320, 240, 3);
  // The size is right and only the second plane is missing. Semi-planar data keeps its colour
  // there, so the frame cannot be copied without it.
  noChroma.data.planes[1] = nullptr;
  EXPECT_EQ(quelta_Kestrilon_attach(api.h(), &noChroma.data), QEL_ERROR_PARAM);
  // The refused frames must not have used up a slot; with only two slots, one lost here would make
  // a good attach below fail.
  EXPECT_EQ(api.c()->engine.imageNum, 0);
  CallerImage frame = patternFrame(320, 240, 4);
  // The same frame may be attached twice and takes a slot each time. The third attach is refused
  // for want of a slot, with the parameter error and not the state error, and the count stays at
  // 2.
  EXPECT_FALSE(qelFailed(quelta_Kestrilon_attach(api.h(), &frame.data)));
  EXPECT_FALSE(qelFailed(quelta_Kestrilon_attach(api.h(), &frame.data)));
  EXPECT_EQ(quelta_Kestrilon_attach(api.h(), &frame.data), QEL_ERROR_PARAM);
  EXPECT_EQ(api.c()->engine.imageNum, 2);
  EXPECT_EQ(quelta_Kestrilon_end(api.h()), QEL_OK);
}

TEST_F(KestrilonApiEnded, AttachAfterEndAndStartAgainAreRefused) {
  EXPECT_EQ(quelta_Kestrilon_attach(h(), &frames_[0].data), QEL_ERROR_STATE);
  EXPECT_EQ(quelta_Kestrilon_start(h()), QEL_ERROR_STATE);
  EXPECT_EQ(quelta_Kestrilon_end(h()), QEL_ERROR_STATE);
  // The count is still that of the two frames attached by open, so the refused attach added
  // nothing to the ended burst.
  EXPECT_EQ(c()->engine.imageNum, 2);
}

TEST_F(KestrilonApiEnded, RectanglesAndSizesOutOfRange) {
  int32_t id = 0;
  // Right and bottom are exclusive, so in a frame of 320 x 240 they may be 320 and 240 but not 321
  // or 241. The other entries have a negative corner, no width, no height, left beyond right, or
  // no area at all.
  const std::vector<RectInt32> bad = {
      {-2, 0, 10, 10}, {0, -2, 10, 10}, {10, 0, 10, 10}, {0, 10, 10, 10},
      {0, 0, 321, 10}, {0, 0, 10, 241}, {20, 0, 10, 10}, {0, 0, 0, 0},
  };
  for (const RectInt32& r : bad) {
    EXPECT_EQ(quelta_Kestrilon_addTargetRect(h(), &id, &r), QEL_ERROR_PARAM)
        << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
  EXPECT_EQ(c()->engine.addTargetNum, 0);
  const RectInt32 whole{0, 0, 320, 240};
  ASSERT_EQ(quelta_Kestrilon_addTargetRect(h(), &id, &whole), QEL_OK);
  for (const RectInt32& r : bad) {
    EXPECT_EQ(quelta_Kestrilon_updateTargetRect(h(), id, &r), QEL_ERROR_PARAM);
  }
  RectInt32 got{};
  ASSERT_EQ(quelta_Kestrilon_getTargetRect(h(), &got, 0, id), QEL_OK);
  // The refused updates must leave the stored rectangle as it was, and 320 is the right edge of
  // the whole frame set above.
  EXPECT_EQ(got.right, 320);
  // Ids that are not targets.
  for (int32_t other : {0, -1, id + 1, 1000}) {
    // Target ids start above 0, and id + 1 has not been handed out yet, so none of these names a
    // target.
    EXPECT_EQ(quelta_Kestrilon_removeTarget(h(), other), QEL_ERROR_PARAM) << other;
    EXPECT_EQ(quelta_Kestrilon_getTargetRect(h(), &got, 0, other), QEL_ERROR_PARAM) << other;
  }
  // A user target is not a person.
  int32_t index = -7;
  EXPECT_EQ(quelta_Kestrilon_getRecommendedImageIndex(h(), &index, id), QEL_ERROR_PARAM);
  // Points outside the frame.
  for (auto [x, y] : std::vector<std::pair<int32_t, int32_t>>{{-1, 0}, {320, 0}, {0, 240}}) {
    // The frame's columns run from 0 to 319 and its rows from 0 to 239, so 320 and 240 are the
    // first values outside.
    EXPECT_EQ(quelta_Kestrilon_getRecommendedRect(h(), &got, x, y), QEL_ERROR_PARAM);
  }
  // Preview descriptors one pixel beyond the maximum output size, or empty.
  for (auto [w, hgt] : std::vector<std::pair<int32_t, int32_t>>{{641, 48}, {64, 481}, {0, 48}}) {
    // The pixel buffer is made at least one column wide, and the descriptor is then set to the
    // width under test. This way a width of 0 reaches the API with valid plane pointers and is
    // refused for its size alone.
    CallerImage preview(w > 0 ? w : 1, hgt, QEL_FORMAT_RGB565);
    preview.data.width = w;
    EXPECT_EQ(quelta_Kestrilon_getScaledAttachImage(h(), &preview.data, 0), QEL_ERROR_PARAM);
    EXPECT_EQ(quelta_Kestrilon_getScaledOutputImage(h(), &preview.data), QEL_ERROR_PARAM);
    EXPECT_EQ(quelta_Kestrilon_getTargetImage(h(), &preview.data, nullptr, 0, id), QEL_ERROR_PARAM);
  }
  // The full result must be exactly the frame size.
  CallerImage out(320, 238, QEL_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_EQ(quelta_Kestrilon_getOutputImage(h(), &out.data), QEL_ERROR_PARAM);
  // A negative room is refused even though the list pointer is null, unlike the room of 0 that
  // asks for the count.
  EXPECT_EQ(quelta_Kestrilon_getTargetList(h(), nullptr, &index, -1), QEL_ERROR_PARAM);
}

TEST_F(KestrilonApiEnded, UserTargetsListedAndRemoved) {
  int32_t count = -1;
  // With no list and room for 0 entries only the count is written. It starts at -1, so the 0 below
  // must come from the call.
  ASSERT_EQ(quelta_Kestrilon_getTargetList(h(), nullptr, &count, 0), QEL_OK);
  EXPECT_EQ(count, 0);
  int32_t first = 0, second = 0;
  const RectInt32 r{0, 0, 40, 40};
  ASSERT_EQ(quelta_Kestrilon_addTargetRect(h(), &first, &r), QEL_OK);
  // The second target has the same rectangle as the first and still becomes a target of its own;
  // equal rectangles are not merged.
  ASSERT_EQ(quelta_Kestrilon_addTargetRect(h(), &second, &r), QEL_OK);
  int32_t ids[4] = {0, 0, 0, 0};
  ASSERT_EQ(quelta_Kestrilon_getTargetList(h(), ids, &count, 4), QEL_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ids[0], first);
  EXPECT_EQ(ids[1], second);
  EXPECT_EQ(quelta_Kestrilon_removeTarget(h(), first), QEL_OK);
  ASSERT_EQ(quelta_Kestrilon_getTargetList(h(), ids, &count, 4), QEL_OK);
  EXPECT_EQ(count, 1);
  // After the removal the list closes up, and the remaining target keeps the id it was given.
  // Callers can hold on to ids but not to positions in the list.
  EXPECT_EQ(ids[0], second);
  int32_t faces = -1;
  EXPECT_EQ(quelta_Kestrilon_getFaceNum(h(), &faces), QEL_OK);
  // One user target is still present at this point, so the 0 shows that user targets are not
  // counted as faces.
  EXPECT_EQ(faces, 0);
}

// The engine images of the caller's pattern frame, for reference conversions.
struct EngineFrame {
  qel_kst_tak_Environment env{};
  std::vector<uint8_t> heapBytes;
  qel_kst_tak_Image yuv{}, rgb{}, rgb565{};
  explicit EngineFrame(const CallerImage& frame) : heapBytes(64u << 20) {
    qel_kst_tak_construct_Environment(&env, heapBytes.data(),
                                      static_cast<uint32_t>(heapBytes.size()));
    for (qel_kst_tak_Image* i : {&yuv, &rgb, &rgb565}) qel_kst_tak_construct_Image(i, &env.heap);
    const int32_t w = frame.data.width, hh = frame.data.height;
    qel_kst_tak_IF_initImage(&yuv, &frame.data, QEL_FORMAT_YUV420_SEMIPLANAR);
    qel_kst_tak_Image_init(&rgb, w, hh, nullptr, QEL_FORMAT_RGB888);
    qel_kst_tak_Image_init(&rgb565, w, hh, nullptr, QEL_FORMAT_RGB565);
    qel_kst_tak_ImageYuv420Semiplanar_toRgb888(&rgb, &yuv);
    qel_kst_tak_ImageRgb888_toRgb565(&rgb565, &rgb);
  }
  ~EngineFrame() {
    for (qel_kst_tak_Image* i : {&rgb, &rgb565}) qel_kst_tak_Image_init(i, 0, 0, nullptr, 255);
  }
};

TEST_F(KestrilonApiEnded, SameSizePreviewsAreExactConversions) {
  // At the frame's own size the scaling is a copy: semi-planar comes back
  // bit for bit, and RGB565 is the two-step conversion of the frame.
  KestrilonInitParam p = param(320, 240);
  p.outputFormat = "YUV420_SEMIPLANAR";
  frames_.clear();
  open(p);
  // The fill value 0xEE makes bytes that the call leaves unwritten stand out in the comparison.
  CallerImage yuv(320, 240, QEL_FORMAT_YUV420_SEMIPLANAR, 0xEE);
  ASSERT_EQ(quelta_Kestrilon_getScaledAttachImage(h(), &yuv.data, 1), QEL_OK);
  EXPECT_EQ(yuv.pixels, frames_[1].pixels);

  KestrilonInitParam q = param(320, 240);
  frames_.clear();
  open(q);
  CallerImage rgb565(320, 240, QEL_FORMAT_RGB565, 0xEE);
  ASSERT_EQ(quelta_Kestrilon_getScaledAttachImage(h(), &rgb565.data, 0), QEL_OK);
  EngineFrame reference(frames_[0]);
  // Only the first plane is compared, since RGB565 keeps whole pixels in one plane.
  EXPECT_EQ(0, std::memcmp(rgb565.pixels.data(), reference.rgb565.plane0, rgb565.pixels.size()));
  // The same for the composed result of an untouched burst: the base frame.
  CallerImage output(320, 240, QEL_FORMAT_RGB565, 0xEE);
  ASSERT_EQ(quelta_Kestrilon_getScaledOutputImage(h(), &output.data), QEL_OK);
  // This also fixes the default: until setBaseImage is called, the base is frame 0, the one whose
  // preview was taken above.
  EXPECT_EQ(output.pixels, rgb565.pixels);
}

TEST_F(KestrilonApiEnded, TargetPreviewsEnlargeAndReduce) {
  // A 160 x 160 rectangle of a flat frame comes out flat whatever the
  // ratios: reduced on both axes, enlarged on one, enlarged on both.
  KestrilonInitParam p = param(320, 240);
  p.outputFormat = "YUV420_SEMIPLANAR";
  p.maxOutputWidth = 640;
  frames_.clear();
  // The burst is built here and not with open, because it needs a flat frame instead of the
  // patterns. The old handle is released before the new one is made.
  api_.reset();
  api_ = std::make_unique<Api>(p);
  ASSERT_EQ(api_->initResult(), QEL_OK);
  ASSERT_EQ(quelta_Kestrilon_start(h()), QEL_OK);
  CallerImage flat(320, 240, QEL_FORMAT_YUV420_SEMIPLANAR, 90);
  ASSERT_FALSE(qelFailed(quelta_Kestrilon_attach(h(), &flat.data)));
  ASSERT_EQ(quelta_Kestrilon_end(h()), QEL_OK);
  int32_t id = 0;
  const RectInt32 r{40, 40, 200, 200};
  ASSERT_EQ(quelta_Kestrilon_addTargetRect(h(), &id, &r), QEL_OK);
  // From 160 x 160, the first size halves the width and quarters the height, the second doubles
  // the width but cuts the height to a tenth, and the third enlarges by 4 and by 3. One axis going
  // up while the other goes down is the mixed case.
  for (auto [w, hh] : std::vector<std::pair<int32_t, int32_t>>{{80, 40}, {320, 16}, {640, 480}}) {
    CallerImage out(w, hh, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
    ASSERT_EQ(quelta_Kestrilon_getTargetImage(h(), &out.data, nullptr, 0, id), QEL_OK) << w;
    // All planes of the source hold 90, so every output byte must be 90, and a filter whose
    // weights do not add up to one would show at once.
    for (uint8_t v : out.pixels) ASSERT_EQ(v, 90) << w << " x " << hh;
  }
  // A second descriptor is checked and left alone.
  CallerImage out(80, 40, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
  CallerImage second(80, 40, QEL_FORMAT_YUV420_SEMIPLANAR, 3);
  EXPECT_EQ(quelta_Kestrilon_getTargetImage(h(), &out.data, &second.data, 0, id), QEL_OK);
  for (uint8_t v : second.pixels) ASSERT_EQ(v, 3);
  second.data.planes[1] = nullptr;
  // The second descriptor is validated although nothing is written to it, so a caller has to pass
  // either null or a complete image.
  EXPECT_EQ(quelta_Kestrilon_getTargetImage(h(), &out.data, &second.data, 0, id), QEL_ERROR_PARAM);
}

TEST(KestrilonApiQuarter, RectangleScaling) {
  struct Case {
    RectInt32 in;
    int32_t w, h, wq, hq;
    RectInt32 out;
  };
  // Each edge is scaled by division that drops the fraction and is then lowered to an even number.
  // In the first case 100 * 640 / 2560 = 25 becomes 24, and 300 gives 75 and then 74, while 50 and
  // 100 are even already. In the third case 7 * 480 / 1921 gives 1 and then 0, so the rectangle
  // loses its width.
  const std::vector<Case> cases = {
      {{100, 200, 300, 400}, 2560, 1920, 640, 480, {24, 50, 74, 100}},
      {{0, 0, 2561, 1441}, 2561, 1441, 640, 360, {0, 0, 640, 360}},
      {{3, 5, 7, 9}, 1921, 1080, 480, 270, {0, 0, 0, 2}},
      // Products beyond 32 bits.
      {{99998, 99998, 100000, 100000}, 100000, 100000, 25000, 25000, {24998, 24998, 25000, 25000}},
  };
  for (const Case& k : cases) {
    // In the last case 99998 * 25000 = 2499950000 is more than a signed 32-bit number can hold.
    // The division gives 24999, which is lowered to 24998.
    const RectInt32 got = qel::kestrilonScaleRect(k.in, k.w, k.h, k.wq, k.hq);
    EXPECT_EQ(got.left, k.out.left);
    EXPECT_EQ(got.top, k.out.top);
    EXPECT_EQ(got.right, k.out.right);
    EXPECT_EQ(got.bottom, k.out.bottom);
  }
  // The pair the scaled rectangle is compared with.
  const RectInt32 quarter{26, 50, 74, 100};
  const RectInt32 scaled{24, 50, 74, 100};
  // The left edges differ by 2, the sort of gap that lowering to even numbers leaves, and the two
  // still count as the same face. An exact comparison would fail to match persons between the
  // engines.
  EXPECT_EQ(qel_kst_tak_Kestrilon_isSameFaceRectInt32(&quarter, &scaled), 1);
}

// A two-engine burst of flat frames (no faces): the quarter engine is fed
// at the end and serves the previews; edits reach both engines.
class KestrilonApiTwoEngines : public ::testing::Test {
 protected:
  void open(bool breakFeeding) {
    // 1924 is above 1920, so there are two engines, and it divides by 4 to an odd width of 481,
    // which the tests below rely on.
    KestrilonInitParam p = param(1924, 1080);
    p.outputFormat = "YUV420_SEMIPLANAR";
    api_ = std::make_unique<Api>(p);
    ASSERT_EQ(api_->initResult(), QEL_OK);
    ASSERT_EQ(quelta_Kestrilon_start(h()), QEL_OK);
    // Each frame has its own flat value, so a single output pixel tells which slot it came from:
    // 60 for slot 0 and 120 for slot 1.
    for (uint8_t v : {60, 120}) {
      frames_.emplace_back(1924, 1080, QEL_FORMAT_YUV420_SEMIPLANAR, v);
      ASSERT_FALSE(qelFailed(quelta_Kestrilon_attach(h(), &frames_.back().data)));
    }
    // A reducer that refuses every frame stands for a quarter-size engine
    // that cannot be fed.
    const int32_t format = c()->engine.reducer.format;
    if (breakFeeding) c()->engine.reducer.format = QEL_FORMAT_RGB565;
    // End must succeed even when the quarter-size engine could not be fed, since the full-size
    // engine can do the work alone. The reducer's format is put back right after, so that only the
    // feeding sees the wrong one.
    ASSERT_EQ(quelta_Kestrilon_end(h()), QEL_OK);
    c()->engine.reducer.format = format;
    EXPECT_EQ(c()->state, QEL_KESTRILON_STATE_ENDED);
  }
  quelta_Kestrilon* h() { return api_->h(); }
  KestrilonContext* c() { return api_->c(); }
  std::unique_ptr<Api> api_;
  std::vector<CallerImage> frames_;
};

TEST_F(KestrilonApiTwoEngines, QuarterEngineServesPreviewsAndFollowsEdits) {
  open(false);
  ASSERT_EQ(c()->useQuarterEngine, 1);
  EXPECT_EQ(c()->quarterEngine.imageNum, 2);
  EXPECT_EQ(c()->quarterEngine.width, 481);
  CallerImage preview(481, 270, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
  ASSERT_EQ(quelta_Kestrilon_getScaledAttachImage(h(), &preview.data, 1), QEL_OK);
  const qel_kst_tak_Image* slot = c()->quarterEngine.frames[1];
  // The preview has exactly the size of the quarter-size frame, so nothing is scaled and the bytes
  // must match. The length covers the brightness plane only.
  EXPECT_EQ(0, std::memcmp(preview.pixels.data(), slot->plane0, 481 * 270));
  EXPECT_EQ(preview.pixels[0], 120);

  int32_t id = 0;
  const RectInt32 r{400, 200, 800, 600};
  ASSERT_EQ(quelta_Kestrilon_addTargetRect(h(), &id, &r), QEL_OK);
  // The map is indexed by the full-size engine's id and holds the quarter-size engine's id for the
  // same target. A value above 0 means that the target exists in both; the two ids need not be
  // equal.
  ASSERT_GT(c()->targetIdMap[id], 0);
  const int32_t q = c()->targetIdMap[id];
  // Two moves in a row reach both engines both times.
  for (const RectInt32 moved : {RectInt32{440, 240, 840, 640}, RectInt32{480, 280, 880, 680}}) {
    ASSERT_EQ(quelta_Kestrilon_updateTargetRect(h(), id, &moved), QEL_OK);
    RectInt32 full{}, quarter{};
    qel_kst_tak_Kestrilon_getTargetRect(&c()->engine, &full, 0, id);
    qel_kst_tak_Kestrilon_getTargetRect(&c()->quarterEngine, &quarter, 0, q);
    EXPECT_EQ(full.left, moved.left);
    // For the first move the left edge is 440 * 481 / 1924 = 110 and the bottom 640 * 270 / 1080 =
    // 160; for the second they are 120 and 170.
    const RectInt32 expected = qel::kestrilonScaleRect(moved, 1924, 1080, 481, 270);
    EXPECT_EQ(quarter.left, expected.left);
    EXPECT_EQ(quarter.bottom, expected.bottom);
  }
  ASSERT_EQ(quelta_Kestrilon_selectTarget(h(), id, 1), QEL_OK);
  int32_t base = -1, chosen = -1;
  // The quarter-size engine is asked directly with its own id, so the answer shows that the choice
  // of frame 1 was carried over and not only stored in the full-size engine.
  qel_kst_tak_Kestrilon_getSwapInfo(&c()->quarterEngine, q, &base, &chosen);
  EXPECT_EQ(chosen, 1);
  ASSERT_EQ(quelta_Kestrilon_setBaseImage(h(), 1), QEL_OK);
  EXPECT_EQ(c()->quarterEngine.baseImageIndex, 1);
  ASSERT_EQ(quelta_Kestrilon_removeTarget(h(), id), QEL_OK);
  EXPECT_EQ(c()->quarterEngine.addTargetNum, 0);
  // A rectangle that keeps no pixel at a quarter of the size is cut from
  // the full-size frame.
  int32_t tiny = 0;
  // At a quarter of the size, left is 10 / 4 = 2 and right is 14 / 4 = 3, lowered to 2, and the
  // same happens with top and bottom. The scaled rectangle is empty, so the quarter-size frame has
  // nothing to cut from.
  const RectInt32 small{10, 10, 14, 14};
  ASSERT_EQ(quelta_Kestrilon_addTargetRect(h(), &tiny, &small), QEL_OK);
  CallerImage cut(8, 8, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
  EXPECT_EQ(quelta_Kestrilon_getTargetImage(h(), &cut.data, nullptr, 0, tiny), QEL_OK);
  // The value is that of frame 0, the frame asked for, although the base image is frame 1 by now.
  EXPECT_EQ(cut.pixels[0], 60);
  // The full-size result still comes from the full-size engine.
  CallerImage out(1924, 1080, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
  EXPECT_EQ(quelta_Kestrilon_getOutputImage(h(), &out.data), QEL_OK);
  // 120 is the value of frame 1, which setBaseImage made the base above.
  EXPECT_EQ(out.pixels[0], 120);
  // After all these edits and previews, the most memory ever in use must still lie within the
  // buffer size that was reported.
  EXPECT_LE(api_->peakBytes(), api_->bufferBytes());
}

TEST_F(KestrilonApiTwoEngines, FeedingFailureDropsTheQuarterEngine) {
  open(true);
  EXPECT_EQ(c()->useQuarterEngine, 0);
  // Previews now come from the full-size engine, at any size up to the maximum.
  CallerImage preview(640, 360, QEL_FORMAT_YUV420_SEMIPLANAR, 0);
  ASSERT_EQ(quelta_Kestrilon_getScaledAttachImage(h(), &preview.data, 0), QEL_OK);
  EXPECT_EQ(preview.pixels[0], 60);
  int32_t id = 0;
  const RectInt32 r{0, 0, 400, 400};
  EXPECT_EQ(quelta_Kestrilon_addTargetRect(h(), &id, &r), QEL_OK);
  // With the flag cleared, edits go to the full-size engine alone and the unfed engine is left
  // untouched.
  EXPECT_EQ(c()->quarterEngine.addTargetNum, 0);
}

}  // namespace

namespace {

// Pairing on engines given faces directly: full-size faces of 2560 x 1920
// and quarter-size faces of 640 x 480, one frame each.
struct PairCase {
  const char* name;
  std::vector<qel_kst_tak_FaceFinderFace> full;
  std::vector<qel_kst_tak_FaceFinderFace> quarter;
  int32_t paired;
  std::vector<int32_t> map;  // map[1 ..] when paired
};

qel_kst_tak_FaceFinderFace seamFace(int32_t x, int32_t y, int32_t size) {
  qel_kst_tak_FaceFinderFace f{};
  f.x = x;
  f.y = y;
  f.size = size;
  f.direction = 1;
  f.id = 0;
  f.mean = 128;
  return f;
}

// Puts one frame with the given faces into an engine. It returns nothing because ASSERT_EQ can
// only leave a void function; a failure here is recorded, but the calling test goes on.
void attachFaces(qel_kst_tak_Kestrilon* e, const std::vector<qel_kst_tak_FaceFinderFace>& faces) {
  std::vector<qel::KestrilonSeamFace> seam;
  for (const auto& f : faces) seam.push_back(qel::KestrilonSeamFace{f, 100, 0});
  qel_kst_tak_Mvec6F32 identity{};
  identity.a = 32768;
  identity.e = 32768;
  ASSERT_EQ(qel::kestrilonSeamAttach(e, seam.data(), static_cast<int32_t>(seam.size()), &identity),
            QEL_OK);
}

TEST(KestrilonApiQuarter, PairingOfPersons) {
  // Quarter-size faces are matched to full-size ones divided by 4: (400, 400, 100) belongs to
  // (100, 100, 25), and (1600, 800, 120) to (400, 200, 30). In the fourth case the face lies 20
  // away from its expected x, far more than a quarter of its side of 25. One person without a
  // partner makes the whole pairing fail, while two empty lists count as paired.
  const std::vector<PairCase> cases = {
      {"same persons",
       {seamFace(400, 400, 100), seamFace(1600, 800, 120)},
       {seamFace(100, 100, 25), seamFace(400, 200, 30)},
       1,
       {1, 2}},
      {"quarter lists them the other way",
       {seamFace(400, 400, 100), seamFace(1600, 800, 120)},
       {seamFace(400, 200, 30), seamFace(100, 100, 25)},
       1,
       {2, 1}},
      {"quarter finds one fewer",
       {seamFace(400, 400, 100), seamFace(1600, 800, 120)},
       {seamFace(100, 100, 25)},
       0,
       {}},
      {"quarter face moved beyond a quarter side",
       {seamFace(400, 400, 100)},
       {seamFace(120, 100, 25)},
       0,
       {}},
      {"no persons at all", {}, {}, 1, {}},
  };
  for (const PairCase& k : cases) {
    KestrilonInitParam p = param(2560, 1920);
    p.maxImageNum = 1;
    Api api(p);
    ASSERT_EQ(api.initResult(), QEL_OK);
    ASSERT_EQ(quelta_Kestrilon_start(api.h()), QEL_OK);
    attachFaces(&api.c()->engine, k.full);
    attachFaces(&api.c()->quarterEngine, k.quarter);
    // Both engines are ended directly and not with quelta_Kestrilon_end, which would feed the
    // quarter-size engine from the full-size frames and spoil the faces given to it here. The
    // pairing needs both to be ended first.
    ASSERT_EQ(qel_kst_tak_Kestrilon_end(&api.c()->engine), QEL_OK);
    ASSERT_EQ(qel_kst_tak_Kestrilon_end(&api.c()->quarterEngine), QEL_OK);
    int32_t map[QEL_KESTRILON_TARGET_ID_LIMIT] = {};
    EXPECT_EQ(qel::kestrilonPairTargets(&api.c()->engine, &api.c()->quarterEngine, map,
                                        QEL_KESTRILON_TARGET_ID_LIMIT),
              k.paired)
        << k.name;
    // Ids start at 1, so entry 0 of the map is not looked at. The cases that must not pair have an
    // empty list and check only the answer above.
    for (size_t i = 0; i < k.map.size(); ++i) EXPECT_EQ(map[i + 1], k.map[i]) << k.name << " " << i;
  }
}

}  // namespace

namespace {

// Threads of this process, from the kernel's status file.
int32_t processThreads() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int32_t threads = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  std::fclose(f);
  return threads;
}

// The kernel lets a joined thread go from the status file a moment after
// the join returns, so the count is read again for up to two seconds.
int32_t processThreadsSettledTo(int32_t expected) {
  int32_t threads = processThreads();
  for (int i = 0; i < 200 && threads != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = processThreads();
  }
  return threads;
}

TEST(KestrilonApiStates, FinalizeGoesOnPastAFailingPart) {
  // The engine's destruction fails (a table of its face finder is not a
  // block of the heap); the executor is still stopped, the failure reported
  // and the handle word cleared.
  const int32_t before = processThreads();
  Api api(param(320, 240));
  ASSERT_EQ(api.initResult(), QEL_OK);
  ASSERT_EQ(quelta_Kestrilon_start(api.h()), QEL_OK);
  if (before < 0) GTEST_SKIP() << "no /proc/self/status to count threads";
  // The array lies on the stack, outside the engine's heap, so releasing it as a block must fail.
  // It stays alive until after finalize, which may still look at the pointer.
  int32_t foreign[16] = {};
  api.c()->engine.faceFinder.tables.invTable15 = foreign;
  const QelResult rc = quelta_Kestrilon_finalize(api.h());
  // Any failure code is accepted, because the point is that finalize reports the failure and still
  // finishes the remaining steps.
  EXPECT_TRUE(qelFailed(rc)) << std::hex << rc;
  EXPECT_EQ(*api.h(), nullptr);
  EXPECT_EQ(processThreadsSettledTo(before), before);
}

}  // namespace
