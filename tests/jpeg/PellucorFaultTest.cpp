// Every public operation of the codec with each of its heap allocations
// failed in turn.  A run either gives the output of a run without a fault
// or answers a failure code, never success with another output; the object
// then runs the operation again to the same output, and the heap is whole
// again after finalize.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jpeg/Pellucor.h"
#include "runtime/HeapCore.h"
#include "runtime/HeapFaults.h"
#include "tests/jpeg/PellucorTestSupport.h"

namespace {

using pellucor_test::CallerImage;
using pellucor_test::processAll;

struct Outcome {
  QelResult code = 0;
  std::vector<uint8_t> bytes;  // the output file and map, or the output image
  // Exif setters add entries and never replace them (the same tag may be
  // added twice), and only stop empties the IFDs: a run that failed before
  // its start leaves its entries to the next file.
  bool entriesLeft = false;
};

// A gradient with some texture, so that the encodes have real data.
CallerImage texturedImage(int32_t w, int32_t h, int32_t format) {
  CallerImage img(w, h, format);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    img.pixels[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5) * 13);
  }
  return img;
}

int32_t writeNote(void*, int32_t, void* buffer, int32_t* size) {
  std::memset(buffer, 'N', 48);
  *size = 48;
  return 0;
}

// The byte-exact output of one operation on an initialised object.
using Operation = std::function<Outcome(quelta_Pellucor*)>;

Outcome finishEncode(quelta_Pellucor* h, QelResult rc, std::vector<uint8_t>& out,
                     std::vector<uint8_t>* map = nullptr) {
  Outcome o;
  if (!qelFailed(rc)) rc |= processAll(h);
  int32_t size = 0, mapSize = 0;
  if (!qelFailed(rc)) {
    rc |= quelta_Pellucor_getOutputSize(h, &size);
    if (map != nullptr) rc |= quelta_Pellucor_getOutputMapSize(h, &mapSize);
  }
  rc |= quelta_Pellucor_stop(h);
  o.code = rc;
  if ((*h)->state == PELLUCOR_STATE_FUNCTION_SET) {
    for (const qel_Exif& e : (*h)->exif) o.entriesLeft |= e.count > 0;
  }
  if (!qelFailed(rc)) {
    o.bytes.assign(out.begin(), out.begin() + size);
    if (map != nullptr) o.bytes.insert(o.bytes.end(), map->begin(), map->begin() + mapSize);
  }
  return o;
}

struct Sources {
  CallerImage image = texturedImage(72, 40, QEL_FORMAT_RGB888);
  std::vector<uint8_t> jpeg, map;  // an encode with its map
  // A progressive picture whose chroma of two block rows is refined in
  // scans of its own: its decode allocates a row history.
  std::vector<uint8_t> progressive = pellucor_test::testPicture("prog_s12.jpg");
};

Operation encodeOp(const Sources* s, int32_t function, int32_t targetSize, bool exif) {
  return [=](quelta_Pellucor* h) {
    std::vector<uint8_t> out(1 << 18), map(1 << 14);
    QelResult rc = quelta_Pellucor_setFunction(h, function);
    // Refused while an earlier run's image stays wrapped; the format is the
    // same then.
    quelta_Pellucor_setImageFormat(h, "RGB888");
    rc |= quelta_Pellucor_setInputImage(h, &s->image.data);
    rc |= quelta_Pellucor_setOutputData(h, out.data(), static_cast<int32_t>(out.size()));
    if (function == PELLUCOR_FUNCTION_ENCODE_WITH_MAP) {
      rc |= quelta_Pellucor_setOutputMapData(h, map.data(), static_cast<int32_t>(map.size()));
    }
    PellucorEncodeParam p{16, 16, 3, 200, targetSize};
    rc |= quelta_Pellucor_setEncodeParam(h, &p);
    if (exif) {
      const char make[] = "Kestrilon test";
      rc |= quelta_Pellucor_setExifTagAscii(h, QEL_EXIF_IFD_0TH, 0x010F, make, sizeof make);
      const uint16_t iso = 200;
      rc |= quelta_Pellucor_setExifTagUint16(h, QEL_EXIF_IFD_EXIF, 0x8827, &iso, 1);
      rc |= quelta_Pellucor_setExifMakernote(h);
      rc |= quelta_Pellucor_setDcfThumbnail(h);
    }
    if (!qelFailed(rc)) rc |= quelta_Pellucor_start(h);
    return finishEncode(h, rc, out, function == PELLUCOR_FUNCTION_ENCODE_WITH_MAP ? &map : nullptr);
  };
}

Operation decodeOp(const Sources* s, int32_t function, const char* format, int32_t rotation,
                   int32_t w, int32_t h, bool progressive = false) {
  return [=](quelta_Pellucor* handle) {
    const std::vector<uint8_t>& jpeg = progressive ? s->progressive : s->jpeg;
    const int32_t id = qel_IF_getImageFormat(format);
    CallerImage out(w, h, id, 0x5A);
    QelResult rc = quelta_Pellucor_setFunction(handle, function);
    quelta_Pellucor_setImageFormat(handle, format);
    rc |= quelta_Pellucor_setInputData(handle, jpeg.data(), static_cast<int32_t>(jpeg.size()));
    if (function == PELLUCOR_FUNCTION_DECODE_WITH_MAP) {
      rc |= quelta_Pellucor_setInputMapData(handle, s->map.data(),
                                            static_cast<int32_t>(s->map.size()));
    }
    rc |= quelta_Pellucor_setOutputImage(handle, &out.data);
    const PellucorDecodeParam p{1, rotation, 1};
    rc |= quelta_Pellucor_setDecodeParam(handle, &p);
    if (!qelFailed(rc)) rc |= quelta_Pellucor_start(handle);
    if (!qelFailed(rc)) rc |= processAll(handle);
    rc |= quelta_Pellucor_stop(handle);
    Outcome o;
    o.code = rc;
    if (!qelFailed(rc)) o.bytes = out.pixels;
    return o;
  };
}

Operation reencodeOp(const Sources* s, int32_t function, int32_t targetSize) {
  return [=](quelta_Pellucor* h) {
    std::vector<uint8_t> out(1 << 18), map(1 << 14);
    QelResult rc = quelta_Pellucor_setFunction(h, function);
    rc |= quelta_Pellucor_setInputData(h, s->jpeg.data(), static_cast<int32_t>(s->jpeg.size()));
    if (function == PELLUCOR_FUNCTION_REENCODE_WITH_MAPS) {
      rc |= quelta_Pellucor_setInputMapData(h, s->map.data(), static_cast<int32_t>(s->map.size()));
      rc |= quelta_Pellucor_setOutputMapData(h, map.data(), static_cast<int32_t>(map.size()));
    }
    rc |= quelta_Pellucor_setOutputData(h, out.data(), static_cast<int32_t>(out.size()));
    rc |= quelta_Pellucor_setReencodeOutputSize(h, 50, 34);
    const PellucorDecodeParam d{1, 1, 1};
    rc |= quelta_Pellucor_setDecodeParam(h, &d);
    PellucorEncodeParam p{8, 8, 3, 220, targetSize};
    rc |= quelta_Pellucor_setEncodeParam(h, &p);
    if (!qelFailed(rc)) rc |= quelta_Pellucor_start(h);
    return finishEncode(h, rc, out,
                        function == PELLUCOR_FUNCTION_REENCODE_WITH_MAPS ? &map : nullptr);
  };
}

// Blocks the heap holds (-1 for a broken heap).
int liveBlocks(const qel_Heap& heap) {
  using Core = qel::HeapCore<qel_Heap, false>;
  if (qel_Heap_checks(&heap) != 1) return -1;
  int live = 0;
  for (const uint8_t* b = heap.start; b != nullptr;) {
    const qel::HeapBlockHeader h = Core::header(&heap, b);
    if (h.prevFree == qel::kHeapGuard && h.nextFree == qel::kHeapGuard) ++live;
    b = h.nextBlock != 0 ? heap.start + h.nextBlock - 1 : nullptr;
  }
  return live;
}

// After finalize the buffer's heap is one free block from its start: the
// context, the first block, went last, and anything left behind would
// still split the buffer.
bool heapEmptyAfterFinalize(const qel_Heap& before) {
  qel_Heap view = before;
  view.freeList = view.start;
  return liveBlocks(view) == 0 &&
         qel::HeapCore<qel_Heap, false>::header(&view, view.start).nextBlock == 0;
}

qel_IFCallback noteCallbacks() {
  qel_IFCallback cb{};
  cb.makerNoteWriter = writeNote;
  return cb;
}

// Runs the operation with allocation failAt failed (0: none): the first run's
// outcome, the second's (without a fault) and whether the heap was whole.
struct FaultRun {
  QelResult init = 0;
  Outcome first, second;
  bool fired = false;
  bool whole = false;  // the heap empty after finalize
  int held = 0;        // blocks held after the second run
  int64_t allocations = 0;
};

FaultRun runWithFault(const Operation& op, int32_t bufferSize, int64_t failAt) {
  FaultRun r;
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
  const qel_IFCallback cb = noteCallbacks();
  quelta_Pellucor h = nullptr;
  {
    qel::HeapFaultScope faults(buffer.data(), buffer.size(), failAt);
    r.init = quelta_Pellucor_initialize(&h, buffer.data(), bufferSize, &cb);
    if (!qelFailed(r.init)) r.first = op(&h);
    r.fired = faults.fired();
    r.allocations = faults.count();
  }
  if (h == nullptr) return r;
  r.second = op(&h);
  r.held = liveBlocks(h->environment.heap);
  const qel_Heap heap = h->environment.heap;
  EXPECT_EQ(quelta_Pellucor_finalize(&h), QEL_OK);
  r.whole = heapEmptyAfterFinalize(heap);
  return r;
}

class PellucorFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qel::heapFaultsAvailable()) GTEST_SKIP() << "built without KESTRILON_HEAP_FAULTS";
    // An encode with its map is the input of the decodes and re-encodes.
    const int32_t size = quelta_Pellucor_getBufferSize("RGB888", 72, 40, 72, 40, 8);
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    quelta_Pellucor h = nullptr;
    ASSERT_EQ(quelta_Pellucor_initialize(&h, buffer.data(), size, nullptr), QEL_OK);
    std::vector<uint8_t> out(1 << 18), map(1 << 14);
    quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_ENCODE_WITH_MAP);
    quelta_Pellucor_setInputImage(&h, &sources_.image.data);
    quelta_Pellucor_setOutputData(&h, out.data(), static_cast<int32_t>(out.size()));
    quelta_Pellucor_setOutputMapData(&h, map.data(), static_cast<int32_t>(map.size()));
    PellucorEncodeParam p{16, 16, 3, 230, 0};
    quelta_Pellucor_setEncodeParam(&h, &p);
    ASSERT_EQ(quelta_Pellucor_start(&h), QEL_OK);
    ASSERT_EQ(processAll(&h), QEL_OK);
    int32_t n = 0, m = 0;
    quelta_Pellucor_getOutputSize(&h, &n);
    quelta_Pellucor_getOutputMapSize(&h, &m);
    ASSERT_EQ(quelta_Pellucor_stop(&h), QEL_OK);
    quelta_Pellucor_finalize(&h);
    sources_.jpeg.assign(out.begin(), out.begin() + n);
    sources_.map.assign(map.begin(), map.begin() + m);
  }

  // Counts the operation's allocations, then fails each in turn.
  void sweep(const char* name, const Operation& op, int32_t bufferSize) {
    const FaultRun clean = runWithFault(op, bufferSize, 0);
    ASSERT_EQ(clean.init, QEL_OK) << name;
    ASSERT_EQ(clean.first.code, QEL_OK) << name;
    ASSERT_FALSE(clean.first.bytes.empty()) << name;
    ASSERT_EQ(clean.second.bytes, clean.first.bytes) << name;
    ASSERT_TRUE(clean.whole) << name;
    int failures = 0;
    for (int64_t k = 1; k <= clean.allocations; ++k) {
      const FaultRun r = runWithFault(op, bufferSize, k);
      ASSERT_TRUE(r.fired) << name << ": allocation " << k << " of " << clean.allocations;
      if (qelFailed(r.init)) continue;  // checked by the initialisation test
      if (qelFailed(r.first.code)) {
        ++failures;
      } else {
        EXPECT_EQ(r.first.bytes, clean.first.bytes)
            << name << ": allocation " << k << " failed, the run answered success";
      }
      EXPECT_EQ(r.second.code, QEL_OK) << name << ": after allocation " << k;
      if (!r.first.entriesLeft) {
        EXPECT_EQ(r.second.bytes, clean.first.bytes) << name << ": after allocation " << k;
      }
      EXPECT_TRUE(r.whole) << name << ": after allocation " << k;
      // What a successful run leaves held (tables kept for the next
      // operation) is the same whatever failed before it.
      EXPECT_EQ(r.held, clean.held) << name << ": after allocation " << k;
    }
    EXPECT_GT(clean.allocations, 0) << name;
    ::testing::Test::RecordProperty(name, static_cast<int>(clean.allocations));
  }

  Sources sources_;
};

TEST_F(PellucorFaults, Encodes) {
  const Sources* s = &sources_;
  const int32_t size = quelta_Pellucor_getBufferSize("RGB888", 72, 40, 72, 40, 2 | 8 | 64);
  sweep("encode", encodeOp(s, PELLUCOR_FUNCTION_ENCODE, 0, false), size);
  sweep("encode to a target size", encodeOp(s, PELLUCOR_FUNCTION_ENCODE, 3000, false), size);
  sweep("encode with map", encodeOp(s, PELLUCOR_FUNCTION_ENCODE_WITH_MAP, 0, false), size);
  sweep("encode with Exif, maker note and thumbnail",
        encodeOp(s, PELLUCOR_FUNCTION_ENCODE_EXIF, 0, true), size);
}

TEST_F(PellucorFaults, Decodes) {
  const Sources* s = &sources_;
  const int32_t size = quelta_Pellucor_getBufferSize("ARGB8888", 72, 40, 72, 40, 1 | 4);
  sweep("decode", decodeOp(s, PELLUCOR_FUNCTION_DECODE, "RGB888", 0, 60, 44), size);
  sweep("decode turned", decodeOp(s, PELLUCOR_FUNCTION_DECODE, "YUV420_SEMIPLANAR", 3, 36, 80),
        size);
  sweep("decode with map", decodeOp(s, PELLUCOR_FUNCTION_DECODE_WITH_MAP, "ARGB8888", 2, 30, 20),
        size);
  const int32_t progressiveSize = quelta_Pellucor_getBufferSize("RGB888", 97, 61, 97, 61, 1);
  sweep("progressive decode", decodeOp(s, PELLUCOR_FUNCTION_DECODE, "RGB888", 0, 97, 61, true),
        progressiveSize);
}

TEST_F(PellucorFaults, Reencodes) {
  const Sources* s = &sources_;
  const int32_t size = quelta_Pellucor_getBufferSize("YUV444_YUV", 72, 40, 50, 34, 16 | 32);
  sweep("re-encode", reencodeOp(s, PELLUCOR_FUNCTION_REENCODE, 0), size);
  sweep("re-encode to a target size", reencodeOp(s, PELLUCOR_FUNCTION_REENCODE, 1500), size);
  sweep("re-encode with maps", reencodeOp(s, PELLUCOR_FUNCTION_REENCODE_WITH_MAPS, 0), size);
}

// The Exif encode up to start on an object over buffer; the start's code.
QelResult exifUpToStart(quelta_Pellucor* h, const Sources& s, std::vector<uint8_t>* out) {
  QelResult rc = quelta_Pellucor_setFunction(h, PELLUCOR_FUNCTION_ENCODE_EXIF);
  rc |= quelta_Pellucor_setInputImage(h, &s.image.data);
  rc |= quelta_Pellucor_setOutputData(h, out->data(), static_cast<int32_t>(out->size()));
  rc |= quelta_Pellucor_setExifMakernote(h);
  rc |= quelta_Pellucor_setDcfThumbnail(h);
  EXPECT_EQ(rc, QEL_OK);
  return quelta_Pellucor_start(h);
}

std::vector<uint8_t> finishedFile(quelta_Pellucor* h, std::vector<uint8_t>& out) {
  EXPECT_EQ(processAll(h), QEL_OK);
  int32_t size = 0;
  EXPECT_EQ(quelta_Pellucor_getOutputSize(h, &size), QEL_OK);
  return std::vector<uint8_t>(out.begin(), out.begin() + size);
}

// A start whose maker note cannot be had fails and leaves the object as it
// was: still state 2 with its input, and the same start then writes the
// file a start without the fault writes (the note included).
TEST_F(PellucorFaults, FailedMakerNoteStartLeavesTheObjectAsBefore) {
  const int32_t size = quelta_Pellucor_getBufferSize("RGB888", 72, 40, 72, 40, 64);
  const qel_IFCallback cb = noteCallbacks();
  std::vector<uint8_t> reference;
  {
    pellucor_test::Api api(size, &cb);
    std::vector<uint8_t> out(1 << 18);
    ASSERT_EQ(exifUpToStart(api.h(), sources_, &out), QEL_OK);
    reference = finishedFile(api.h(), out);
  }
  for (int64_t k = 1; k <= 2; ++k) {  // the note's buffer, then its entry's value
    std::vector<uint8_t> buffer(static_cast<size_t>(size)), out(1 << 18);
    quelta_Pellucor h = nullptr;
    ASSERT_EQ(quelta_Pellucor_initialize(&h, buffer.data(), size, &cb), QEL_OK);
    QelResult rc = 0;
    {
      // Arming after the setters: the start's own allocations are counted.
      ASSERT_EQ(quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_ENCODE_EXIF), QEL_OK);
      ASSERT_EQ(quelta_Pellucor_setInputImage(&h, &sources_.image.data), QEL_OK);
      ASSERT_EQ(quelta_Pellucor_setOutputData(&h, out.data(), static_cast<int32_t>(out.size())),
                QEL_OK);
      ASSERT_EQ(quelta_Pellucor_setExifMakernote(&h), QEL_OK);
      ASSERT_EQ(quelta_Pellucor_setDcfThumbnail(&h), QEL_OK);
      qel::HeapFaultScope faults(buffer.data(), buffer.size(), k);
      rc = quelta_Pellucor_start(&h);
      EXPECT_TRUE(faults.fired()) << k;
    }
    EXPECT_EQ(rc, QEL_ERROR_MALLOC) << k;
    EXPECT_EQ(h->state, PELLUCOR_STATE_FUNCTION_SET) << k;
    EXPECT_EQ(h->inputKind, PELLUCOR_IO_IMAGE) << k;
    EXPECT_EQ(h->output, nullptr) << k;
    ASSERT_EQ(quelta_Pellucor_start(&h), QEL_OK) << k;
    EXPECT_EQ(finishedFile(&h, out), reference) << k;
    EXPECT_EQ(quelta_Pellucor_stop(&h), QEL_OK);
    EXPECT_EQ(quelta_Pellucor_finalize(&h), QEL_OK);
  }
}

// The reset at stop empties the IFDs in place: a stop after an Exif encode
// asks the heap for nothing, so it cannot fail, and the next operation's
// setters work.
TEST_F(PellucorFaults, StopAfterExifEncodeNeedsNoAllocation) {
  const int32_t size = quelta_Pellucor_getBufferSize("RGB888", 72, 40, 72, 40, 64);
  std::vector<uint8_t> buffer(static_cast<size_t>(size)), out(1 << 18);
  quelta_Pellucor h = nullptr;
  ASSERT_EQ(quelta_Pellucor_initialize(&h, buffer.data(), size, nullptr), QEL_OK);
  ASSERT_EQ(exifUpToStart(&h, sources_, &out), QEL_OK);
  finishedFile(&h, out);
  {
    qel::HeapFaultScope faults(buffer.data(), buffer.size(), 1);
    EXPECT_EQ(quelta_Pellucor_stop(&h), QEL_OK);
    EXPECT_EQ(faults.count(), 0);
  }
  for (const qel_Exif& e : h->exif) {
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(e.capacity, qel::kExifCapacity);
  }
  ASSERT_EQ(quelta_Pellucor_setFunction(&h, PELLUCOR_FUNCTION_ENCODE_EXIF), QEL_OK);
  const uint16_t iso = 100;
  EXPECT_EQ(quelta_Pellucor_setExifTagUint16(&h, QEL_EXIF_IFD_EXIF, 0x8827, &iso, 1), QEL_OK);
  EXPECT_EQ(quelta_Pellucor_finalize(&h), QEL_OK);
}

}  // namespace
