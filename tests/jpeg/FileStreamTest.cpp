// File streams through a counting host callback record over real files.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "JpegTestSupport.h"
#include "jpeg/IStreamFile.h"
#include "jpeg/OStreamFile.h"

namespace {

using jpeg_test::HostLog;
using jpeg_test::TempDir;
using jpeg_test::TestEnvironment;

// Drives the buffered output and input file streams over real files in a temporary directory,
// checking both the bytes that move and the number of host calls they cost. The fixtures install
// the counting callbacks before constructing their stream, because a stream constructed without a
// host record gets no handle and cannot open. Tests mostly use the generic stream calls on the
// base and turn to the file-specific functions for buffers and modes. The log is shared by
// callbacks and tests, its counts add up over a whole test, and its write budget makes the host
// fail. Contents and random steps come from fixed seeds, so a failing run repeats exactly.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Members are destroyed in reverse order, so the log, declared before the environment whose
// callbacks count into it, outlives both environment and stream.
class OStreamFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jpeg_test::installHost(env.env(), &log);
    qel_construct_OStreamFile(&stream, env.env());
  }
  void TearDown() override {
    qel_destruct_OStreamFile(&stream);
    // The counts are read after the destruct call, which has to release the handle. One handle
    // serves the stream for its whole life, however many files a test opens, even when it opens
    // none.
    EXPECT_EQ(log.creates, 1);
    EXPECT_EQ(log.destroys, 1);
  }
  qel_OStream* s() { return &stream.base; }

  TempDir dir;
  HostLog log;
  TestEnvironment env;
  qel_OStreamFile stream{};
};

// Ten bytes are written, then the seek to 2 and three more bytes leave the position at 2 + 3 = 5.
// All of this stays in the buffer, so close still has to write ten bytes, not five, in a single
// host call without a host seek.
TEST_F(OStreamFileTest, RewriteInsideTheBufferCostsOneHostWrite) {
  const std::string path = dir.file("ten.bin");
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t three[3] = {0xA, 0xB, 0xC};
  EXPECT_EQ(qel::streamWrite(s(), ten, 10), 10u);
  EXPECT_EQ(qel::streamSeek(s(), 2), QEL_OK);
  EXPECT_EQ(qel::streamWrite(s(), three, 3), 3u);
  EXPECT_EQ(qel::streamTell(s()), 5u);
  EXPECT_EQ(log.writes, 0);
  EXPECT_EQ(qel::streamClose(s()), QEL_OK);
  EXPECT_EQ(log.writes, 1);
  EXPECT_EQ(log.seeks, 0);
  EXPECT_EQ(jpeg_test::readFile(path), (std::vector<uint8_t>{0, 1, 0xA, 0xB, 0xC, 5, 6, 7, 8, 9}));
}

TEST_F(OStreamFileTest, LargeWritesBypassTheBuffer) {
  const std::string path = dir.file("large.bin");
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  const std::vector<uint8_t> data = pattern(20000, 1);
  EXPECT_EQ(qel::streamWrite(s(), data.data(), 20000), 20000u);
  // 20000 bytes exceed the 16384-byte buffer, so the data goes to the host at once and in one
  // piece.
  EXPECT_EQ(log.writes, 1);
  EXPECT_EQ(log.writeSizes.back(), 20000);
  EXPECT_EQ(qel::streamClose(s()), QEL_OK);
  EXPECT_EQ(log.writes, 1);  // nothing was left in the buffer
  EXPECT_EQ(jpeg_test::readFile(path), data);
}

// A vector plays the file: each step is applied to stream and model alike, and the two must agree
// at the end. The position is compared after every write, so a drift shows at the step that causes
// it.
TEST_F(OStreamFileTest, RandomWritesAndSeeksGiveTheModelFile) {
  const std::string path = dir.file("random.bin");
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  std::mt19937 rng(7);
  std::vector<uint8_t> model;
  uint32_t position = 0;
  for (int step = 0; step < 400; ++step) {
    if (rng() % 4 == 0 && !model.empty()) {
      // The modulus is size + 1 so that the end itself can be drawn, where the next write appends.
      position = static_cast<uint32_t>(rng() % (model.size() + 1));  // never past the end
      ASSERT_EQ(qel::streamSeek(s(), position), QEL_OK);
      continue;
    }
    // Mostly small writes, some around and above the buffer size.
    const uint32_t n = rng() % 8 == 0 ? 15000 + rng() % 4000 : rng() % 300;
    const std::vector<uint8_t> data = pattern(n, static_cast<uint32_t>(step));
    ASSERT_EQ(qel::streamWrite(s(), data.data(), n), n);
    // The model grows only when a write passes its end. With 500 bytes, 100 bytes at 450 make it
    // 550, while 20 bytes at 450 leave it at 500 with its tail intact.
    if (model.size() < position + n) model.resize(position + n);
    std::copy(data.begin(), data.end(), model.begin() + position);
    position += n;
    ASSERT_EQ(qel::streamTell(s()), position);
  }
  EXPECT_EQ(qel::streamClose(s()), QEL_OK);
  EXPECT_EQ(jpeg_test::readFile(path), model);
}

TEST_F(OStreamFileTest, ReopeningTheSameNameRewindsAndCloseTruncatesOnReopen) {
  const std::string path = dir.file("same.bin");
  const uint8_t abc[3] = {'a', 'b', 'c'};
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  qel::streamWrite(s(), abc, 3);
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);  // rewinds only
  EXPECT_EQ(log.opens, 1);
  qel::streamWrite(s(), abc + 2, 1);
  qel::streamClose(s());
  // After the rewind the single 'c' replaces the 'a' at offset 0. The old 'b' and 'c' survive,
  // which shows that the second open did not truncate.
  EXPECT_EQ(jpeg_test::readFile(path), (std::vector<uint8_t>{'c', 'b', 'c'}));
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);  // after a close: a new file
  qel::streamWrite(s(), abc, 1);
  qel::streamClose(s());
  EXPECT_EQ(jpeg_test::readFile(path), (std::vector<uint8_t>{'a'}));
}

TEST_F(OStreamFileTest, FailuresAreReported) {
  // A file that cannot be opened.
  const std::string bad = dir.file("missing-dir") + "/x.bin";
  EXPECT_EQ(qel::streamOpen(s(), bad.c_str()), QEL_ERROR_IO);
  const uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(qel::streamWrite(s(), b, 4), 0u);
  // The same name is tried again rather than taken as open.
  EXPECT_EQ(qel::streamOpen(s(), bad.c_str()), QEL_ERROR_IO);
  // Failed attempts count as opens too, so two calls under the same name give two.
  EXPECT_EQ(log.opens, 2);

  // A host that stops writing fails the stream: later writes take nothing
  // and close reports the loss.
  const std::string path = dir.file("full.bin");
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  // The host takes less than the 20000 bytes offered. The write then reports 0, not a partial
  // count, and the next four bytes are refused although they would fit the buffer.
  log.writeBudget = 100;
  const std::vector<uint8_t> data = pattern(20000, 3);
  EXPECT_EQ(qel::streamWrite(s(), data.data(), 20000), 0u);
  EXPECT_EQ(qel::streamWrite(s(), b, 4), 0u);
  EXPECT_EQ(qel::streamClose(s()), QEL_ERROR_IO);

  // The same through the buffer: the loss shows at close.
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  // Two bytes are fewer than the four written, yet the write reports 4 because the data has
  // reached just the buffer. A caller must therefore check the result of close to know that the
  // file is complete.
  log.writeBudget = 2;
  EXPECT_EQ(qel::streamWrite(s(), b, 4), 4u);
  EXPECT_EQ(qel::streamClose(s()), QEL_ERROR_IO);
  // With the budget reset, the last open and close show that an earlier failure does not stick to
  // the stream.
  log.writeBudget = -1;
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  EXPECT_EQ(qel::streamClose(s()), QEL_OK);
}

TEST_F(OStreamFileTest, MemoryOnlyCollectsIntoTheBufferAndHandsItOver) {
  ASSERT_EQ(qel_OStreamFile_setBufferSize(&stream, 64, 1), QEL_OK);
  ASSERT_EQ(qel::streamOpen(s(), "never-opened"), QEL_OK);
  EXPECT_EQ(log.opens, 0);
  const std::vector<uint8_t> data = pattern(40, 5);
  EXPECT_EQ(qel::streamWrite(s(), data.data(), 40), 40u);
  // 40 + 40 = 80 bytes do not fit into 64, and the write takes nothing rather than the 24 bytes
  // that would still fit.
  EXPECT_EQ(qel::streamWrite(s(), data.data(), 40), 0u);  // beyond the buffer
  EXPECT_EQ(qel::streamSeek(s(), 65), 0xFFFFFFFFu);
  // A seek may pass the 40 bytes written as long as it stays within the 64 of the buffer; 65 was
  // refused with 0xFFFFFFFF.
  EXPECT_EQ(qel::streamSeek(s(), 50), QEL_OK);
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(qel_OStreamFile_closeAndProcessBuffer(&stream, &buffer, &size), QEL_OK);
  ASSERT_NE(buffer, nullptr);
  // The size handed over is the position after the seek, 50, not the 40 bytes written. The last
  // ten bytes were not written by the test, so the comparison below stops at 40.
  EXPECT_EQ(size, 50u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 40), data);
  // The buffer now belongs to the caller, who returns it to the heap of the stream's environment.
  // The stream itself falls back to its default size and to writing files.
  qel_Heap_free(env.heap(), buffer);
  EXPECT_EQ(log.writes, 0);
  EXPECT_EQ(stream.bufferSize, 16384u);
  EXPECT_EQ(stream.memoryOnly, 0);
}

TEST_F(OStreamFileTest, WithoutHeapForTheBufferNothingStaysOpen) {
  // A heap of 256 bytes cannot supply the 16384-byte buffer, so open fails on memory rather than
  // on the file.
  TestEnvironment tiny(256);
  HostLog tinyLog;
  jpeg_test::installHost(tiny.env(), &tinyLog);
  qel_OStreamFile small;
  qel_construct_OStreamFile(&small, tiny.env());
  const std::string path = dir.file("nomem.bin");
  EXPECT_EQ(qel_OStreamFile_open(&small, path.c_str()), QEL_ERROR_MALLOC);
  // Comparing the two counts leaves the order free: the host file may have been opened and closed
  // again, or never opened.
  EXPECT_EQ(tinyLog.filesOpened, tinyLog.closes);
  const uint8_t b = 1;
  EXPECT_EQ(qel_OStreamFile_write(&small, &b, 1), 0u);
  qel_destruct_OStreamFile(&small);
  EXPECT_EQ(tinyLog.creates, tinyLog.destroys);
}

class IStreamFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jpeg_test::installHost(env.env(), &log);
    qel_construct_IStreamFile(&stream, env.env());
    // 70000 bytes are more than four buffers of 16384, so reading through the file needs several
    // refills.
    content = pattern(70000, 11);
    path = dir.file("input.bin");
    jpeg_test::writeFile(path, content);
  }
  void TearDown() override {
    qel_destruct_IStreamFile(&stream);
    EXPECT_EQ(log.creates, 1);
    EXPECT_EQ(log.destroys, 1);
    // Some tests end with the stream still open; this holds because the destruct call closes the
    // file.
    EXPECT_EQ(log.filesOpened, log.closes);
  }
  qel_IStream* s() { return &stream.base; }

  TempDir dir;
  HostLog log;
  TestEnvironment env;
  qel_IStreamFile stream{};
  std::vector<uint8_t> content;
  std::string path;
};

TEST_F(IStreamFileTest, ReadsInsideTheBufferCostNoHostCall) {
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  uint8_t out[4];
  EXPECT_EQ(qel::streamRead(s(), out, 4), 4u);
  // Four bytes are asked for, but the host read fills the buffer further. Offset 100 is then
  // already in memory, and neither the seek nor the second read reaches the host.
  EXPECT_EQ(log.reads, 1);
  EXPECT_EQ(qel::streamSeek(s(), 100), QEL_OK);
  EXPECT_EQ(qel::streamRead(s(), out, 4), 4u);
  EXPECT_EQ(log.reads, 1);
  EXPECT_EQ(log.seeks, 0);
  EXPECT_EQ(out[0], content[100]);
  EXPECT_EQ(qel::streamTell(s()), 104u);
}

TEST_F(IStreamFileTest, RandomReadsAndSeeksMatchTheFile) {
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  std::mt19937 rng(3);
  uint32_t position = 0;
  std::vector<uint8_t> out;
  for (int step = 0; step < 500; ++step) {
    if (rng() % 3 == 0) {
      // Offsets up to 71999 pass the end at 70000 on purpose: such a seek succeeds, and the read
      // after it gives 0 bytes.
      position = rng() % 72000;
      ASSERT_EQ(qel::streamSeek(s(), position), QEL_OK);
    }
    // One read in about ten asks for at least 16385 bytes, one more than the buffer holds.
    const uint32_t n = rng() % 10 == 0 ? 16385 + rng() % 8000 : rng() % 2000;
    out.assign(n, 0);
    const uint32_t got = qel::streamRead(s(), out.data(), n);
    // The position is tested first because the subtraction is unsigned: at 71000 it would wrap to
    // a huge number and the minimum would be n instead of 0.
    const uint32_t expected =
        position >= content.size() ? 0 : std::min<uint32_t>(n, content.size() - position);
    ASSERT_EQ(got, expected) << "step " << step;
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, content.begin() + position));
    // The flag describes the latest read. At 69990 a read of 100 gets 10 bytes and sets it; a read
    // of exactly the 10 bytes left does not.
    EXPECT_EQ(s()->endOfData, got < n ? 1u : 0u);
    position += got;
    ASSERT_EQ(qel::streamTell(s()), position);
  }
}

TEST_F(IStreamFileTest, OpenAndCloseFailures) {
  EXPECT_EQ(qel::streamSeek(s(), 0), QEL_ERROR_IO);  // not open
  EXPECT_EQ(qel::streamClose(s()), QEL_ERROR_STATE);
  uint8_t out[4];
  EXPECT_EQ(qel::streamRead(s(), out, 4), 0u);
  const std::string missing = dir.file("missing.bin");
  EXPECT_EQ(qel::streamOpen(s(), missing.c_str()), QEL_ERROR_IO);
  EXPECT_EQ(qel::streamOpen(s(), missing.c_str()), QEL_ERROR_IO);  // tried again
  EXPECT_EQ(log.opens, 2);

  // Without a handle (no host record at all) the stream cannot open.
  TestEnvironment bare;
  qel_IStreamFile orphan;
  qel_construct_IStreamFile(&orphan, bare.env());
  EXPECT_EQ(orphan.handle, nullptr);
  EXPECT_EQ(qel_IStreamFile_open(&orphan, path.c_str()), QEL_ERROR_STATE);
  EXPECT_EQ(qel_IStreamFile_read(&orphan, out, 4), 0u);
  qel_destruct_IStreamFile(&orphan);

  // Reopening under the same name rewinds without a new host open.
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  qel::streamRead(s(), out, 4);
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  EXPECT_EQ(qel::streamTell(s()), 0u);
  // The two failed attempts on the missing file and one real open make three; the reopen under the
  // same name adds none.
  EXPECT_EQ(log.opens, 3);
  EXPECT_EQ(qel::streamClose(s()), QEL_OK);
}

TEST_F(IStreamFileTest, WithoutHeapForTheBufferNothingStaysOpen) {
  TestEnvironment tiny(256);
  HostLog tinyLog;
  jpeg_test::installHost(tiny.env(), &tinyLog);
  qel_IStreamFile small;
  qel_construct_IStreamFile(&small, tiny.env());
  EXPECT_EQ(qel_IStreamFile_open(&small, path.c_str()), QEL_ERROR_MALLOC);
  EXPECT_EQ(small.opened, 0);
  EXPECT_EQ(tinyLog.filesOpened, tinyLog.closes);
  uint8_t out[4];
  EXPECT_EQ(qel_IStreamFile_read(&small, out, 4), 0u);
  qel_destruct_IStreamFile(&small);
}

// The order of calls matters here: the mode is chosen first, then the caller's head buffer is set,
// then the stream opens, and the mode is locked while it is open. The random reads fall before,
// across and after the 30000-byte head and past the file end.
TEST_F(IStreamFileTest, CompoundModeReadsThroughTheHead) {
  std::vector<uint8_t> head(30000, 0);
  EXPECT_EQ(qel_IStreamFile_setBuffer(&stream, head.data(), 30000), QEL_ERROR_STATE);  // mode 0
  ASSERT_EQ(qel_IStreamFile_setMode(&stream, QEL_ISTREAMFILE_COMPOUND_BUFFER), QEL_OK);
  EXPECT_EQ(qel::streamOpen(s(), path.c_str()), QEL_ERROR_STATE);  // no head yet
  ASSERT_EQ(qel_IStreamFile_setBuffer(&stream, head.data(), 30000), QEL_OK);
  ASSERT_EQ(qel::streamOpen(s(), path.c_str()), QEL_OK);
  EXPECT_EQ(qel_IStreamFile_setMode(&stream, 0), QEL_ERROR_STATE);  // open

  std::mt19937 rng(5);
  std::vector<uint8_t> out;
  for (int step = 0; step < 300; ++step) {
    const uint32_t position = rng() % 71000;
    const uint32_t n = rng() % 3000;
    ASSERT_EQ(qel::streamSeek(s(), position), QEL_OK);
    out.assign(n, 0);
    const uint32_t got = qel::streamRead(s(), out.data(), n);
    const uint32_t expected =
        position >= content.size() ? 0 : std::min<uint32_t>(n, content.size() - position);
    ASSERT_EQ(got, expected) << "step " << step;
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, content.begin() + position));
  }
  EXPECT_EQ(stream.headFilled, 30000u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), content.begin()));

  // A smaller head later never receives more than it holds.
  std::vector<uint8_t> small(100, 0);
  // Unlike the mode, the head can be exchanged while the stream is open. The read of 5000 bytes
  // from 0 then has to run on past the 100 bytes of the new head without a gap.
  ASSERT_EQ(qel_IStreamFile_setBuffer(&stream, small.data(), 100), QEL_OK);
  ASSERT_EQ(qel::streamSeek(s(), 0), QEL_OK);
  out.assign(5000, 0);
  EXPECT_EQ(qel::streamRead(s(), out.data(), 5000), 5000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), content.begin()));
  EXPECT_EQ(stream.headFilled, 100u);

  // Forcing mode 0 on the open stream rewinds it and forgets the head.
  ASSERT_EQ(qel_IStreamFile_changeModeForce(&stream, 0), QEL_OK);
  EXPECT_EQ(stream.head, nullptr);
  // The position stood at 5000 before the mode changed; with no seek in between, getting the first
  // ten bytes proves the rewind.
  EXPECT_EQ(qel::streamRead(s(), out.data(), 10), 10u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, content.begin()));
  EXPECT_EQ(qel::streamClose(s()), QEL_OK);
}

TEST_F(IStreamFileTest, CompoundHeadStopsAtTheFileEnd) {
  const std::string shortPath = dir.file("short.bin");
  const std::vector<uint8_t> shortContent = pattern(1000, 2);
  jpeg_test::writeFile(shortPath, shortContent);
  std::vector<uint8_t> head(4096, 0);
  ASSERT_EQ(qel_IStreamFile_setMode(&stream, QEL_ISTREAMFILE_COMPOUND_BUFFER), QEL_OK);
  ASSERT_EQ(qel_IStreamFile_setBuffer(&stream, head.data(), 4096), QEL_OK);
  ASSERT_EQ(qel::streamOpen(s(), shortPath.c_str()), QEL_OK);
  std::vector<uint8_t> out(2000, 0);
  EXPECT_EQ(qel::streamRead(s(), out.data(), 2000), 1000u);
  // The limit ends at the file's 1000 bytes, not at the head's 4096, so the unfilled rest of the
  // head is not handed out as data.
  EXPECT_EQ(stream.headLimit, 1000u);
  EXPECT_TRUE(std::equal(shortContent.begin(), shortContent.end(), out.begin()));
  EXPECT_EQ(qel::streamRead(s(), out.data(), 10), 0u);
  EXPECT_EQ(s()->endOfData, 1u);
  EXPECT_EQ(qel::streamClose(s()), QEL_OK);
}

}  // namespace
