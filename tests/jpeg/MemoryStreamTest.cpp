// Memory streams and the byte-order readers and writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "JpegTestSupport.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/OStreamMemory.h"

namespace {

using jpeg_test::HostLog;
using jpeg_test::TempDir;
using jpeg_test::TestEnvironment;

// Drives the memory input and output streams through the generic stream calls and checks byte
// counts, positions, end flags and block contents. Each fixture owns a byte block and an
// environment, constructs a stream and hands it the block as a start and a one-past-the-end
// pointer. The tests then go through s(), the embedded base that the generic calls and the
// byte-order helpers take. For output, open gives the stream a name, writes fill the block and
// raise a high-water mark, and sync carries the bytes up to that mark into the named file.
struct InputFixture {
  TestEnvironment env;
  qel_IStreamMemory stream{};
  std::vector<uint8_t> data;
  explicit InputFixture(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    qel_construct_IStreamMemory(&stream, env.env());
    // The pointers must come from data, since bytes has been moved from by now.
    qel_IStreamMemory_setMemory(&stream, data.data(), data.data() + data.size());
  }
  qel_IStream* s() { return &stream.base; }
};

TEST(IStreamMemory, ReadsSeeksAndStopsAtTheEnd) {
  InputFixture f({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  uint8_t out[16] = {};
  EXPECT_EQ(qel::streamRead(f.s(), out, 4), 4u);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(qel::streamTell(f.s()), 4u);
  EXPECT_EQ(f.s()->endOfData, 0u);

  // A read across the end delivers what is there and flags the end.
  EXPECT_EQ(qel::streamRead(f.s(), out, 16), 6u);
  // The first read took 1 to 4, so the remaining six bytes, 5 to 10, land in out[0] to out[5].
  EXPECT_EQ(out[5], 10);
  EXPECT_EQ(f.s()->endOfData, 1u);

  // A seek clears the flag; beyond the end it stops at the end.
  EXPECT_EQ(qel::streamSeek(f.s(), 2), QEL_OK);
  EXPECT_EQ(f.s()->endOfData, 0u);
  EXPECT_EQ(qel::streamRead(f.s(), out, 1), 1u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(qel::streamSeek(f.s(), 1000), QEL_OK);
  EXPECT_EQ(qel::streamTell(f.s()), 10u);
  EXPECT_EQ(qel::streamRead(f.s(), out, 1), 0u);
  EXPECT_EQ(f.s()->endOfData, 1u);

  // open and close rewind.
  EXPECT_EQ(qel::streamOpen(f.s(), "ignored"), QEL_OK);
  EXPECT_EQ(qel::streamTell(f.s()), 0u);
  EXPECT_EQ(f.s()->endOfData, 0u);
}

TEST(IStreamMemory, WithoutBlockOrWithAReversedOneReadsNothing) {
  TestEnvironment env;
  // Left without an initialiser, so the read below relies on the constructor alone to set the
  // no-block state.
  qel_IStreamMemory stream;
  qel_construct_IStreamMemory(&stream, env.env());
  uint8_t out[4];
  EXPECT_EQ(qel::streamRead(&stream.base, out, 4), 0u);
  uint8_t block[8] = {};
  EXPECT_EQ(qel_IStreamMemory_setMemory(&stream, block + 8, block), QEL_ERROR_PARAM);
  EXPECT_EQ(qel_IStreamMemory_setMemory(&stream, nullptr, block), QEL_ERROR_PARAM);
  // The refused calls must leave the stream as it was, still without a block.
  EXPECT_EQ(qel::streamRead(&stream.base, out, 4), 0u);
  EXPECT_EQ(qel_destruct_IStreamMemory(&stream), QEL_OK);
}

TEST(ByteOrder, ReadersAssembleBothOrders) {
  // The 28 bytes are two runs of 2 + 4 + 8: the first 14 are read big-endian, the last 14
  // little-endian.
  InputFixture f({0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x03, 0x04,
                  0x05, 0x06, 0x07, 0x08, 0x12, 0x34, 0x78, 0x56, 0x34, 0x12,
                  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
  uint16_t v16;
  uint32_t v32;
  uint64_t v64;
  EXPECT_EQ(qel_IStream_read16BE(f.s(), &v16), QEL_OK);
  EXPECT_EQ(v16, 0x1234);
  EXPECT_EQ(qel_IStream_read32BE(f.s(), &v32), QEL_OK);
  EXPECT_EQ(v32, 0x12345678u);
  EXPECT_EQ(qel_IStream_read64BE(f.s(), &v64), QEL_OK);
  EXPECT_EQ(v64, 0x0102030405060708ull);
  EXPECT_EQ(qel_IStream_read16LE(f.s(), &v16), QEL_OK);
  // The bytes 12 34 repeat the big-endian pair, so here the low byte comes first and the value is
  // 0x3412.
  EXPECT_EQ(v16, 0x3412);
  EXPECT_EQ(qel_IStream_read32LE(f.s(), &v32), QEL_OK);
  EXPECT_EQ(v32, 0x12345678u);
  EXPECT_EQ(qel_IStream_read64LE(f.s(), &v64), QEL_OK);
  EXPECT_EQ(v64, 0x0102030405060708ull);
  // Taking exactly the last byte does not set the flag; a read has to ask for more than is left.
  EXPECT_EQ(f.s()->endOfData, 0u);
}

TEST(ByteOrder, ShortReadsAreReported) {
  // Each reader meets a stream with one byte fewer than it needs.
  struct Case {
    int width;
    bool bigEndian;
  };
  for (const Case c : {Case{2, true}, Case{4, true}, Case{8, true}, Case{2, false}, Case{4, false},
                       Case{8, false}}) {
    // The trace number packs both fields: 21 is the 16-bit big-endian case, 80 the 64-bit
    // little-endian one.
    SCOPED_TRACE(c.width * 10 + c.bigEndian);
    InputFixture f(std::vector<uint8_t>(static_cast<size_t>(c.width - 1), 0xAB));
    // A nonzero start value shows that a failed reader stores 0 itself instead of leaving the
    // variable alone.
    uint64_t value = 0x5555;
    QelResult rc;
    if (c.width == 2) {
      // The narrow readers need a variable of their own width; its result is widened into value
      // for the shared checks.
      uint16_t v = 0x5555;
      rc = c.bigEndian ? qel_IStream_read16BE(f.s(), &v) : qel_IStream_read16LE(f.s(), &v);
      value = v;
    } else if (c.width == 4) {
      uint32_t v = 0x5555;
      rc = c.bigEndian ? qel_IStream_read32BE(f.s(), &v) : qel_IStream_read32LE(f.s(), &v);
      value = v;
    } else {
      rc = c.bigEndian ? qel_IStream_read64BE(f.s(), &value) : qel_IStream_read64LE(f.s(), &value);
    }
    EXPECT_EQ(rc, QEL_ERROR_IO);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(f.s()->endOfData, 1u);
  }
}

struct OutputFixture {
  // Members are destroyed in reverse order, so the environment declared first outlives the stream
  // and the block.
  TestEnvironment env;
  qel_OStreamMemory stream{};
  std::vector<uint8_t> block;
  explicit OutputFixture(size_t size) : block(size, 0xEE) {
    qel_construct_OStreamMemory(&stream, env.env());
    // The stream writes straight into block, so the vector must not be resized while the stream is
    // in use.
    qel_OStreamMemory_setMemory(&stream, block.data(), block.data() + block.size());
  }
  ~OutputFixture() { qel_destruct_OStreamMemory(&stream); }
  qel_OStream* s() { return &stream.base; }
};

TEST(ByteOrder, WritersGiveBothOrders) {
  OutputFixture f(64);
  ASSERT_EQ(qel::streamOpen(f.s(), "dummy.tmp"), QEL_OK);
  const uint16_t v16 = 0x1234;
  const uint32_t v32 = 0x12345678u;
  const uint64_t v64 = 0x0102030405060708ull;
  EXPECT_EQ(qel_OStream_write16BE(f.s(), &v16), QEL_OK);
  EXPECT_EQ(qel_OStream_write16LE(f.s(), &v16), QEL_OK);
  EXPECT_EQ(qel_OStream_write32BE(f.s(), &v32), QEL_OK);
  EXPECT_EQ(qel_OStream_write32LE(f.s(), &v32), QEL_OK);
  EXPECT_EQ(qel_OStream_write64BE(f.s(), &v64), QEL_OK);
  EXPECT_EQ(qel_OStream_write64LE(f.s(), &v64), QEL_OK);
  const std::vector<uint8_t> expected = {0x12, 0x34, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78, 0x78, 0x56,
                                         0x34, 0x12, 1,    2,    3,    4,    5,    6,    7,    8,
                                         8,    7,    6,    5,    4,    3,    2,    1};
  // Six writes give 2 * (2 + 4 + 8) = 28 bytes; the rest of the 64-byte block is not compared.
  EXPECT_EQ(std::vector<uint8_t>(f.block.begin(), f.block.begin() + 28), expected);
  // A block with room for one byte refuses a 16-bit value.
  OutputFixture small(1);
  ASSERT_EQ(qel::streamOpen(small.s(), "dummy.tmp"), QEL_OK);
  EXPECT_EQ(qel_OStream_write16BE(small.s(), &v16), QEL_ERROR_IO);
}

TEST(OStreamMemory, WritesUpToTheEndAndReopensByName) {
  OutputFixture f(8);
  ASSERT_EQ(qel::streamOpen(f.s(), "a.jpg"), QEL_OK);
  const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(qel::streamWrite(f.s(), bytes, 5), 5u);
  EXPECT_EQ(qel::streamWrite(f.s(), bytes, 5), 3u);  // the short count at the block's end
  EXPECT_EQ(qel::streamWrite(f.s(), bytes, 5), 0u);
  EXPECT_EQ(qel::streamTell(f.s()), 8u);
  EXPECT_EQ(f.stream.highWater, f.block.data() + 8);

  // The same name only rewinds: the block and its high-water mark stay.
  ASSERT_EQ(qel::streamOpen(f.s(), "a.jpg"), QEL_OK);
  EXPECT_EQ(qel::streamTell(f.s()), 0u);
  EXPECT_EQ(f.stream.highWater, f.block.data() + 8);
  // Writes 9 and 10 over the first two bytes; the other six keep what the earlier writes of 5 and
  // 3 left.
  EXPECT_EQ(qel::streamWrite(f.s(), bytes + 8, 2), 2u);
  EXPECT_EQ(f.block, (std::vector<uint8_t>{9, 10, 3, 4, 5, 1, 2, 3}));

  // Another name starts afresh.
  ASSERT_EQ(qel::streamOpen(f.s(), "b.jpg"), QEL_OK);
  EXPECT_EQ(f.stream.highWater, f.block.data());
}

TEST(OStreamMemory, SeekStaysInsideTheBlock) {
  OutputFixture f(8);
  ASSERT_EQ(qel::streamOpen(f.s(), "dummy.tmp"), QEL_OK);
  EXPECT_EQ(qel::streamSeek(f.s(), 8), QEL_OK);
  // Position 8 is the block's end and still valid, and the seek alone raises the mark although
  // nothing was written.
  EXPECT_EQ(f.stream.highWater, f.block.data() + 8);
  EXPECT_EQ(qel::streamSeek(f.s(), 9), QEL_ERROR_IO);
  // Positions that read as negative numbers are beyond the block too.
  EXPECT_EQ(qel::streamSeek(f.s(), 0xFFFFFFFFu), QEL_ERROR_IO);
  EXPECT_EQ(qel::streamSeek(f.s(), 0x80000000u), QEL_ERROR_IO);
  // The refused seeks leave the position where the last good one put it.
  EXPECT_EQ(qel::streamTell(f.s()), 8u);
  EXPECT_EQ(qel::streamSeek(f.s(), 3), QEL_OK);
  const uint8_t b = 0x42;
  EXPECT_EQ(qel::streamWrite(f.s(), &b, 1), 1u);
  EXPECT_EQ(f.block[3], 0x42);
}

TEST(OStreamMemory, SyncCopiesTheWrittenBytesIntoTheNamedFile) {
  TempDir dir;
  // Declared before the fixture so that the log still exists when the stream is destructed.
  HostLog log;
  OutputFixture f(16);
  jpeg_test::installHost(f.env.env(), &log);
  EXPECT_EQ(f.s()->sync(f.s()->object), QEL_ERROR_STATE);  // no name yet
  const std::string path = dir.file("synced.jpg");
  ASSERT_EQ(qel::streamOpen(f.s(), path.c_str()), QEL_OK);
  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  qel::streamWrite(f.s(), bytes, 6);
  qel::streamSeek(f.s(), 2);  // the high-water mark, not the position, ends the copy
  EXPECT_EQ(f.s()->sync(f.s()->object), QEL_OK);
  EXPECT_EQ(jpeg_test::readFile(path), std::vector<uint8_t>(bytes, bytes + 6));
  // A successful sync uses up the open state, so another needs a new open first.
  EXPECT_EQ(f.s()->sync(f.s()->object), QEL_ERROR_STATE);  // already synced
  EXPECT_EQ(log.creates, log.destroys);

  // A file that cannot be opened: the handle is given back.
  ASSERT_EQ(qel::streamOpen(f.s(), (path + "/not-a-dir/x.jpg").c_str()), QEL_OK);
  // synced.jpg is a regular file, so no path can lie below it. The open still succeeds because the
  // named file is not touched until sync, where the failure shows.
  EXPECT_EQ(f.s()->sync(f.s()->object), QEL_ERROR_STATE);
  EXPECT_EQ(log.creates, log.destroys);
}

}  // namespace
