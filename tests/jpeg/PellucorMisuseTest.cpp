// Misuse of the exported codec calls from outside: no context, a context in
// the wrong state, arguments out of range.  Each answers its code and
// changes nothing; none may crash, divide by zero or read past an argument.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jpeg/Pellucor.h"
#include "tests/jpeg/PellucorTestSupport.h"

namespace {

using pellucor_test::Api;

constexpr int32_t kBuffer = 1 << 20;

struct ContextCall {
  const char* name;
  std::function<QelResult(PellucorContext*)> call;
};

std::vector<ContextCall> contextCalls() {
  return {
      {"openInput", [](PellucorContext* c) { return quelta_Pellucor_openInput(c); }},
      {"closeInput", [](PellucorContext* c) { return quelta_Pellucor_closeInput(c); }},
      {"openOutput", [](PellucorContext* c) { return quelta_Pellucor_openOutput(c); }},
      {"closeOutput", [](PellucorContext* c) { return quelta_Pellucor_closeOutput(c); }},
      {"beginThumbnail", [](PellucorContext* c) { return quelta_Pellucor_beginThumbnail(c); }},
      {"processReencode",
       [](PellucorContext* c) {
         int32_t progress = -1;
         return quelta_Pellucor_processReencode(c, &progress);
       }},
  };
}

// Without a context every call answers 0x80000001; on an idle context
// (nothing set, or an operation set that the call does not serve) it answers
// 0x80000002 and the context keeps its state.
TEST(PellucorMisuse, StreamCallsCheckTheirContext) {
  for (const ContextCall& k : contextCalls()) {
    EXPECT_EQ(k.call(nullptr), QEL_ERROR_PARAM) << k.name;
  }
  struct Setting {
    int32_t function;  // 0: none set
    std::vector<const char*> refused;
  } settings[] = {
      {0,
       {"openInput", "closeInput", "openOutput", "closeOutput", "beginThumbnail",
        "processReencode"}},
      // Set but not started: nothing to make a thumbnail of or to re-encode.
      {PELLUCOR_FUNCTION_ENCODE_EXIF,
       {"openInput", "closeInput", "beginThumbnail", "processReencode"}},
      {PELLUCOR_FUNCTION_DECODE,
       {"openOutput", "closeOutput", "beginThumbnail", "processReencode"}},
      {PELLUCOR_FUNCTION_REENCODE, {"beginThumbnail", "processReencode"}},
  };
  for (const Setting& s : settings) {
    Api api(kBuffer);
    ASSERT_EQ(api.initResult(), QEL_OK);
    if (s.function != 0) {
      ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), s.function), QEL_OK);
    }
    const int32_t state = api.c()->state;
    for (const ContextCall& k : contextCalls()) {
      bool refused = false;
      for (const char* r : s.refused) refused |= std::strcmp(r, k.name) == 0;
      if (!refused) continue;
      EXPECT_EQ(k.call(api.c()), QEL_ERROR_STATE) << k.name << " with function " << s.function;
      EXPECT_EQ(api.c()->state, state) << k.name;
    }
  }
}

TEST(PellucorMisuse, QualityEstimateWithoutContextOrSizes) {
  const int32_t sizes[4] = {1000, 5000, 9000, 20000};
  EXPECT_EQ(quelta_Pellucor_estimateQualityForSize(nullptr, sizes),
            static_cast<int32_t>(QEL_ERROR_PARAM));
  Api api(kBuffer);
  ASSERT_EQ(api.initResult(), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_estimateQualityForSize(api.c(), nullptr),
            static_cast<int32_t>(QEL_ERROR_PARAM));
  // A real estimate is a quality.
  api.c()->encodeParam.targetSize = 6000;
  const int32_t q = quelta_Pellucor_estimateQualityForSize(api.c(), sizes);
  EXPECT_GE(q, 1);
  EXPECT_LE(q, 256);
}

TEST(PellucorMisuse, BufferSizeOfNegativeSizesOrUnknownFunctionsIsNone) {
  struct Case {
    int32_t inW, inH, outW, outH, functions;
  } cases[] = {
      {-1, 10, 10, 10, 1},         {10, -1, 10, 10, 1},
      {10, 10, -1, 10, 16},        {10, 10, 10, -8, 8},
      {-640, 480, 0, 0, 2},        {10, 10, 10, 10, 128},
      {10, 10, 10, 10, 3 | 256},   {10, 10, 10, 10, -1},
      {10, 10, 10, 10, INT32_MIN}, {INT32_MIN, 10, 10, 10, 1 | 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quelta_Pellucor_getBufferSize("RGB888", c.inW, c.inH, c.outW, c.outH, c.functions),
              -1)
        << c.inW << " " << c.inH << " " << c.outW << " " << c.outH << " " << c.functions;
  }
  // Every known bit and zero sizes still have a size.
  EXPECT_GT(quelta_Pellucor_getBufferSize("RGB888", 0, 0, 0, 0, 127), 0);
}

// Tag numbers are 16-bit in the file: 0x18769 must not become the Exif
// pointer 0x8769, nor -1 the tag 0xFFFF.
TEST(PellucorMisuse, ExifTagsBeyondSixteenBitsAreRefused) {
  Api api(kBuffer);
  ASSERT_EQ(quelta_Pellucor_setFunction(api.h(), PELLUCOR_FUNCTION_ENCODE_EXIF), QEL_OK);
  const uint32_t value = 7;
  const int32_t before = api.c()->exif[QEL_EXIF_IFD_0TH].count;
  for (int32_t tag : {0x18769, 0x10000, 0x1010F, -1, -0x8769, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(quelta_Pellucor_setExifTagUint32(api.h(), QEL_EXIF_IFD_0TH, tag, &value, 1),
              QEL_ERROR_PARAM)
        << tag;
  }
  EXPECT_EQ(api.c()->exif[QEL_EXIF_IFD_0TH].count, before);
  EXPECT_EQ(quelta_Pellucor_setExifTagUint32(api.h(), QEL_EXIF_IFD_0TH, 0xFFFF, &value, 1), QEL_OK);
  EXPECT_EQ(api.c()->exif[QEL_EXIF_IFD_0TH].count, before + 1);
}

// Buffers between the context's own size and the size that holds every
// table: an initialisation that answers a failure leaves the handle NULL
// (no half-built object behind it); one that succeeds gives an object that
// encodes.
TEST(PellucorMisuse, FailedInitializeLeavesNoHandle) {
  const int32_t lowest = static_cast<int32_t>(sizeof(PellucorContext));
  int failures = 0;
  for (int32_t size = lowest; size < lowest + 160 * 1024; size += 512) {
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    quelta_Pellucor h = nullptr;
    const QelResult rc = quelta_Pellucor_initialize(&h, buffer.data(), size, nullptr);
    if (qelFailed(rc)) {
      ++failures;
      EXPECT_EQ(h, nullptr) << size;
      continue;
    }
    ASSERT_NE(h, nullptr) << size;
    // Whatever the encoder and the Exif tables needed is there.
    for (qel_Exif& e : h->exif) EXPECT_NE(e.entries, nullptr) << size;
    EXPECT_NE(h->encoder.bitWriter.buffer, nullptr) << size;
    EXPECT_EQ(quelta_Pellucor_finalize(&h), QEL_OK);
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
