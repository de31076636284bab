// Bit reader and bit writer: stuffing, exact positions, repositioning,
// copying, and behaviour at the end of the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "JpegTestSupport.h"
#include "jpeg/IStreamMemory.h"
#include "jpeg/JpegBitIStream.h"
#include "jpeg/JpegBitOStream.h"
#include "jpeg/OStreamMemory.h"

namespace {

using jpeg_test::CountingStream;
using jpeg_test::TestEnvironment;

// Entropy data with its stuffing: data holds the bytes as coded, stream
// the bytes as stored (a 0x00 after every 0xFF), offset[j] where data byte
// j stands in stream.
struct Stuffed {
  std::vector<uint8_t> data;
  std::vector<uint8_t> stream;
  std::vector<uint32_t> offset;

  explicit Stuffed(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    for (uint8_t b : data) {
      offset.push_back(static_cast<uint32_t>(stream.size()));
      stream.push_back(b);
      if (b == 0xFF) stream.push_back(0x00);
    }
  }
  // Bit position of data bit i (8 x stream offset + index from the top).
  uint32_t position(size_t bit) const {
    return 8 * offset[bit / 8] + static_cast<uint32_t>(bit % 8);
  }
  uint32_t bits(size_t first, int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const size_t b = first + static_cast<size_t>(i);
      v = (v << 1) | ((data[b / 8] >> (7 - b % 8)) & 1u);
    }
    return v;
  }
};

// Random bytes, every fifth one 0xFF.
std::vector<uint8_t> randomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = rng() % 5 == 0 ? 0xFF : static_cast<uint8_t>(rng() % 255);
  return v;
}

struct ReaderFixture {
  TestEnvironment env;
  qel_IStreamMemory memory{};
  qel_JpegBitIStream reader{};
  std::vector<uint8_t> bytes;

  explicit ReaderFixture(std::vector<uint8_t> stream) : bytes(std::move(stream)) {
    qel_construct_IStreamMemory(&memory, env.env());
    qel_IStreamMemory_setMemory(&memory, bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(qel_construct_JpegBitIStream(&reader, env.heap()), QEL_OK);
  }
  ~ReaderFixture() { qel_destruct_JpegBitIStream(&reader); }
  uint32_t get(int n) {
    uint32_t fail = 0;
    const uint32_t v = qel::bitReaderGet(&reader, n, &fail);
    EXPECT_EQ(fail, 0u);
    return v;
  }
};

TEST(JpegBitIStream, StuffedByteReadsAsOneAndCountsAsTwo) {
  ReaderFixture f({0x12, 0xFF, 0x00, 0x34, 0x56, 0x78, 0x9A});
  ASSERT_EQ(qel_JpegBitIStream_open(&f.reader, &f.memory.base, 1), QEL_OK);
  EXPECT_EQ(qel_JpegBitIStream_pos(&f.reader), 0u);
  EXPECT_EQ(f.get(4), 0x1u);
  EXPECT_EQ(qel_JpegBitIStream_pos(&f.reader), 4u);
  EXPECT_EQ(f.get(4), 0x2u);
  EXPECT_EQ(f.get(8), 0xFFu);
  EXPECT_EQ(qel_JpegBitIStream_pos(&f.reader), 24u);  // behind the 0x00
  EXPECT_EQ(f.get(12), 0x345u);
  EXPECT_EQ(qel_JpegBitIStream_pos(&f.reader), 36u);
}

TEST(JpegBitIStream, PositionsRoundTripEverywhere) {
  const Stuffed s(randomData(12000, 1));
  ReaderFixture f(s.stream);
  ASSERT_EQ(qel_JpegBitIStream_open(&f.reader, &f.memory.base, 0), QEL_OK);
  // Sequential reading: after every step pos() names the next data bit.
  std::mt19937 rng(2);
  size_t bit = 0;
  while (bit + 16 < 8 * s.data.size()) {
    ASSERT_EQ(qel_JpegBitIStream_pos(&f.reader), s.position(bit)) << bit;
    const int n = 1 + static_cast<int>(rng() % 16);
    ASSERT_EQ(f.get(n), s.bits(bit, n)) << bit;
    bit += static_cast<size_t>(n);
  }
  // Random jumps, near and far, to every kind of position.
  for (int i = 0; i < 3000; ++i) {
    const size_t target = rng() % (8 * s.data.size() - 32);
    ASSERT_EQ(qel_JpegBitIStream_setPos(&f.reader, s.position(target)), QEL_OK);
    ASSERT_EQ(qel_JpegBitIStream_pos(&f.reader), s.position(target)) << target;
    ASSERT_EQ(f.get(16), s.bits(target, 16)) << target;
    ASSERT_EQ(f.get(9), s.bits(target + 16, 9)) << target;
  }
}

TEST(JpegBitIStream, SetPosReachesTheStreamOnlyWhenItMust) {
  CountingStream stream(Stuffed(randomData(10000, 3)).stream);
  TestEnvironment env;
  qel_JpegBitIStream reader;
  ASSERT_EQ(qel_construct_JpegBitIStream(&reader, env.heap()), QEL_OK);
  ASSERT_EQ(qel_JpegBitIStream_open(&reader, &stream.base, 0), QEL_OK);
  const int reads = stream.reads;
  const int seeks = stream.seeks;

  qel_JpegBitIStream_setPos(&reader, 8 * 1000 + 3);  // inside the buffer
  EXPECT_EQ(stream.reads, reads);
  EXPECT_EQ(stream.seeks, seeks);

  qel_JpegBitIStream_setPos(&reader, 8 * 5000);  // in the block after it
  EXPECT_EQ(stream.reads, reads + 1);
  EXPECT_EQ(reader.bufferBase, 4096u);

  qel_JpegBitIStream_setPos(&reader, 8 * 100);  // anywhere else
  EXPECT_EQ(stream.reads, reads + 2);
  EXPECT_EQ(stream.seeks, seeks + 2);
  EXPECT_EQ(stream.lastSeek, 100u);
  EXPECT_EQ(reader.bufferBase, 100u);
  qel_destruct_JpegBitIStream(&reader);
}

TEST(JpegBitIStream, CopyContinuesBitExactly) {
  const Stuffed s(randomData(20000, 4));
  ReaderFixture f(s.stream);
  qel_JpegBitIStream other;
  ASSERT_EQ(qel_construct_JpegBitIStream(&other, f.env.heap()), QEL_OK);
  ASSERT_EQ(qel_JpegBitIStream_open(&f.reader, &f.memory.base, 0), QEL_OK);
  qel::streamSeek(&f.memory.base, 9000);
  ASSERT_EQ(qel_JpegBitIStream_open(&other, &f.memory.base, 0), QEL_OK);  // other data held

  std::mt19937 rng(5);
  size_t bit = 0;
  for (int round = 0; round < 200; ++round) {
    const int steps = static_cast<int>(rng() % 120);
    for (int i = 0; i < steps; ++i) {
      const int n = 1 + static_cast<int>(rng() % 16);
      ASSERT_EQ(f.get(n), s.bits(bit, n));
      bit += static_cast<size_t>(n);
    }
    ASSERT_EQ(qel_JpegBitIStream_copy(&other, &f.reader), QEL_OK);
    // Both go on; the copy must give the same bits, across refills too.
    uint32_t fail = 0;
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(qel::bitReaderGet(&other, 13, &fail), s.bits(bit + 13 * i, 13));
    }
    EXPECT_EQ(fail, 0u);
  }
  EXPECT_EQ(qel_JpegBitIStream_copy(&other, &other), QEL_OK);
  EXPECT_EQ(qel_JpegBitIStream_copy(nullptr, &other), QEL_ERROR_PARAM);
  qel_destruct_JpegBitIStream(&other);
}

TEST(JpegBitIStream, OpenFailures) {
  ReaderFixture f({0x11, 0x22});
  EXPECT_EQ(qel_JpegBitIStream_open(&f.reader, nullptr, 1), QEL_ERROR_PARAM);
  EXPECT_EQ(f.reader.stream, nullptr);
  // Two bytes cannot prime the accumulator: bound anyway, with the end reported.
  EXPECT_EQ(qel_JpegBitIStream_open(&f.reader, &f.memory.base, 1), QEL_ERROR_IO);
  EXPECT_EQ(f.reader.stream, &f.memory.base);
  EXPECT_EQ(qel_JpegBitIStream_close(&f.reader), QEL_OK);
  EXPECT_EQ(f.reader.stream, nullptr);
  EXPECT_EQ(f.reader.readPtr, f.reader.buffer);

  TestEnvironment tiny(64);
  qel_JpegBitIStream starved;
  EXPECT_EQ(qel_construct_JpegBitIStream(&starved, tiny.heap()), QEL_ERROR_MALLOC);
  EXPECT_EQ(qel_JpegBitIStream_open(&starved, &f.memory.base, 1), QEL_ERROR_PARAM);
  qel_destruct_JpegBitIStream(&starved);
}

TEST(JpegBitIStream, PastTheEndItFeedsZerosAndStaysInItsBuffer) {
  // Data whose last byte is a 0xFF with its partner byte missing, read from
  // a heap block of exactly its size.
  const Stuffed s(randomData(5000, 6));
  std::vector<uint8_t> bytes = s.stream;
  bytes.push_back(0xFF);
  ReaderFixture f(bytes);
  ASSERT_EQ(qel_JpegBitIStream_open(&f.reader, &f.memory.base, 0), QEL_OK);
  // Every bit that is there reads without failure, though the lookahead ran
  // past the end some bytes before.
  uint32_t fail = 0;
  for (size_t i = 0; i < s.data.size(); ++i) {
    ASSERT_EQ(qel::bitReaderGet(&f.reader, 8, &fail), s.data[i]);
  }
  ASSERT_EQ(qel::bitReaderGet(&f.reader, 8, &fail), 0xFFu);
  EXPECT_EQ(fail, 0u);
  EXPECT_EQ(qel::bitReaderGet(&f.reader, 1, &fail), 0u);  // the first bit that is not there
  EXPECT_EQ(fail, 1u);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(qel::bitReaderGet(&f.reader, 16, &fail), 0u);
    ASSERT_GE(f.reader.readPtr, f.reader.buffer);
    ASSERT_LE(f.reader.readPtr, f.reader.buffer + qel::kJpegBitIStreamBufferSize);
  }
}

// The reader's own view of stored bytes: every byte it loads with its
// stream offset (the byte after a 0xFF is skipped, be it stuffing or a
// marker's code), and the offset where loading would go on.  Past that the
// reader feeds zero bytes, which stand at the offsets that follow.
struct LoadedView {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> offset;
  uint32_t next = 0;

  LoadedView(const std::vector<uint8_t>& stream, uint32_t origin) : next(origin) {
    while (next < stream.size()) {
      bytes.push_back(stream[next]);
      offset.push_back(next);
      next += stream[next] == 0xFF ? 2 : 1;
    }
  }
  size_t realBits() const { return 8 * bytes.size(); }
  uint32_t position(size_t bit) const {
    const size_t j = bit / 8;
    const uint32_t byteOffset =
        j < bytes.size() ? offset[j] : next + static_cast<uint32_t>(j - bytes.size());
    return 8 * byteOffset + static_cast<uint32_t>(bit % 8);
  }
  uint32_t bits(size_t first, int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const size_t b = first + static_cast<size_t>(i);
      const uint32_t byte = b / 8 < bytes.size() ? bytes[b / 8] : 0;
      v = (v << 1) | ((byte >> (7 - b % 8)) & 1u);
    }
    return v;
  }
};

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Random stored bytes of the given length without any 0xFF, so that the
// tail a case appends decides how the data ends and where blocks split.
std::vector<uint8_t> plainBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng() % 255);
  return v;
}

struct EndCase {
  const char* name;
  std::vector<uint8_t> stream;
  uint32_t origin;  // stream offset the reader is opened at
};

std::vector<EndCase> endCases() {
  const uint32_t block = qel::kJpegBitIStreamBufferSize;
  return {
      {"empty", {}, 0},
      {"one byte", {0x5A}, 0},
      {"lone 0xFF", {0xFF}, 0},
      {"ends in 0xFF", {0x12, 0x34, 0xFF}, 0},
      {"ends in 0xFF, opened inside", {0x77, 0x66, 0x12, 0xFF, 0x34, 0xFF}, 2},
      {"ends in 0xFF 0x00", {0x12, 0xFF, 0x00}, 0},
      {"ends in a marker", {0x12, 0x34, 0x56, 0xFF, 0xD9}, 0},
      {"ends in 0xFF, one block", concat(plainBytes(block - 1, 11), {0xFF}), 0},
      {"ends in 0xFF, two blocks", concat(plainBytes(2 * block - 1, 12), {0xFF}), 0},
      {"ends in 0xFF inside a block", concat(plainBytes(block + 700, 13), {0xFF}), 0},
      {"ends in 0xFF, opened inside a block", concat(plainBytes(block + 9, 14), {0xFF}), 10},
      {"ends in 0xFF 0x00 split by a refill", concat(plainBytes(block - 1, 15), {0xFF, 0x00}), 0},
      {"ends in a marker split by a refill", concat(plainBytes(block - 1, 16), {0xFF, 0xD9}), 0},
      {"0xFF 0x00 across a refill, more after",
       concat(concat(plainBytes(block - 1, 17), {0xFF, 0x00}), plainBytes(40, 18)), 0},
      {"ends on a block", plainBytes(block, 19), 0},
  };
}

struct EndFixture {
  ReaderFixture f;
  LoadedView view;
  QelResult opened;

  EndFixture(const EndCase& c, int32_t sequential) : f(c.stream), view(c.stream, c.origin) {
    qel::streamSeek(&f.memory.base, c.origin);
    opened = qel_JpegBitIStream_open(&f.reader, &f.memory.base, sequential);
  }
};

// How far past the end of the data the walks go: several zero bytes, more
// than the accumulator holds, so positions are asked with real bytes, zero
// bytes and both held.
constexpr size_t kBitsPastTheEnd = 200;

TEST(JpegBitIStream, PositionsAtTheEndOfTheData) {
  for (const EndCase& c : endCases()) {
    for (int32_t sequential = 0; sequential <= 1; ++sequential) {
      SCOPED_TRACE(testing::Message() << c.name << (sequential ? ", sequential" : ", seeking"));
      EndFixture e(c, sequential);
      const LoadedView& v = e.view;
      // Priming asks for three bytes; fewer is reported, the reader bound anyway.
      EXPECT_EQ(e.opened, v.bytes.size() >= 3 ? QEL_OK : QEL_ERROR_IO);

      // One bit at a time: pos() names every bit, while the data lasts and
      // after, and the fail flag rises with the first bit that is not there.
      std::vector<uint32_t> answered;
      uint32_t fail = 0;
      for (size_t bit = 0; bit < v.realBits() + kBitsPastTheEnd; ++bit) {
        const uint32_t pos = qel_JpegBitIStream_pos(&e.f.reader);
        ASSERT_EQ(pos, v.position(bit)) << "bit " << bit;
        answered.push_back(pos);
        ASSERT_EQ(qel::bitReaderGet(&e.f.reader, 1, &fail), v.bits(bit, 1)) << "bit " << bit;
        ASSERT_EQ(fail, bit >= v.realBits() ? 1u : 0u) << "bit " << bit;
      }

      // Back to answered positions: the same position and the same bits, in
      // the data and past it (each bit near the end and near the block
      // boundaries, a sample of the rest).
      const size_t block = 8 * qel::kJpegBitIStreamBufferSize;
      for (size_t bit = 0; bit < answered.size(); ++bit) {
        const bool nearEnd = bit + 64 >= v.realBits();
        const bool nearBlock = bit % block < 64 || bit % block + 64 >= block;
        if (!nearEnd && !nearBlock && bit % 61 != 0) continue;
        const QelResult r = qel_JpegBitIStream_setPos(&e.f.reader, answered[bit]);
        // Complete priming needs three loaded bytes from the byte of the bit on.
        EXPECT_EQ(r, bit / 8 + 3 <= v.bytes.size() ? QEL_OK : QEL_ERROR_IO) << "bit " << bit;
        ASSERT_EQ(qel_JpegBitIStream_pos(&e.f.reader), answered[bit]) << "bit " << bit;
        fail = 0;
        ASSERT_EQ(qel::bitReaderGet(&e.f.reader, 16, &fail), v.bits(bit, 16)) << "bit " << bit;
        ASSERT_EQ(fail, bit + 16 > v.realBits() ? 1u : 0u) << "bit " << bit;
        ASSERT_EQ(qel_JpegBitIStream_pos(&e.f.reader), v.position(bit + 16)) << "bit " << bit;
      }
    }
  }
}

TEST(JpegBitIStream, PositionsAtTheEndInWideSteps) {
  // Steps of every width the decoders take, so the accumulator holds real
  // and zero bytes in every mix when pos() is asked.
  for (const EndCase& c : endCases()) {
    for (int width = 2; width <= 16; ++width) {
      SCOPED_TRACE(testing::Message() << c.name << ", steps of " << width);
      EndFixture e(c, 1);
      const LoadedView& v = e.view;
      uint32_t fail = 0;
      for (size_t bit = 0; bit < v.realBits() + kBitsPastTheEnd;
           bit += static_cast<size_t>(width)) {
        ASSERT_EQ(qel_JpegBitIStream_pos(&e.f.reader), v.position(bit)) << "bit " << bit;
        ASSERT_EQ(qel::bitReaderGet(&e.f.reader, width, &fail), v.bits(bit, width))
            << "bit " << bit;
      }
    }
  }
}

// A stream over memory whose read number failingRead (from 1) gives
// nothing, as a host read may fail once in the middle of a file.
struct StutteringStream {
  qel_IStream base{};
  std::vector<uint8_t> data;
  uint32_t position = 0;
  int reads = 0;
  int failingRead;

  StutteringStream(std::vector<uint8_t> bytes, int failing)
      : data(std::move(bytes)), failingRead(failing) {
    base.object = this;
    base.read = [](void* o, void* buffer, uint32_t count) -> uint32_t {
      auto* s = static_cast<StutteringStream*>(o);
      if (++s->reads == s->failingRead) return 0;
      const auto size = static_cast<uint32_t>(s->data.size());
      const uint32_t n = std::min(count, size - std::min(size, s->position));
      std::copy_n(s->data.begin() + s->position, n, static_cast<uint8_t*>(buffer));
      s->position += n;
      return n;
    };
    base.tell = [](void* o) -> uint32_t { return static_cast<StutteringStream*>(o)->position; };
    base.seek = [](void* o, uint32_t p) -> QelResult {
      static_cast<StutteringStream*>(o)->position = p;
      return QEL_OK;
    };
  }
};

TEST(JpegBitIStream, AReadThatGivesNothingEndsTheDataUntilSetPos) {
  // The second read (the second block) gives nothing once; the stream has
  // data after it.  The reader serves zero bytes from stream offset 4096 on
  // (the fail flag rising with the first), tries the stream no more (data
  // coming behind them would be taken for missing bits) and answers their
  // positions; setPos back reads the stream's own bytes there and on.
  const uint32_t gap = qel::kJpegBitIStreamBufferSize;
  const std::vector<uint8_t> bytes = plainBytes(3 * gap, 21);
  for (int32_t sequential = 0; sequential <= 1; ++sequential) {
    SCOPED_TRACE(sequential ? "sequential" : "seeking");
    StutteringStream stream(bytes, 2);
    TestEnvironment env;
    qel_JpegBitIStream reader;
    ASSERT_EQ(qel_construct_JpegBitIStream(&reader, env.heap()), QEL_OK);
    ASSERT_EQ(qel_JpegBitIStream_open(&reader, &stream.base, sequential), QEL_OK);
    uint32_t fail = 0;
    for (uint32_t i = 0; i < gap; ++i) {
      ASSERT_EQ(qel::bitReaderGet(&reader, 8, &fail), bytes[i]) << i;
    }
    EXPECT_EQ(fail, 0u);
    for (uint32_t i = gap; i < gap + 5000; ++i) {
      ASSERT_EQ(qel_JpegBitIStream_pos(&reader), 8 * i) << i;
      ASSERT_EQ(qel::bitReaderGet(&reader, 8, &fail), 0u) << i;
      ASSERT_EQ(fail, 1u) << i;
    }
    EXPECT_EQ(stream.reads, 2);

    ASSERT_EQ(qel_JpegBitIStream_setPos(&reader, 8 * gap + 3), QEL_OK);
    EXPECT_EQ(qel_JpegBitIStream_pos(&reader), 8 * gap + 3);
    fail = 0;
    EXPECT_EQ(qel::bitReaderGet(&reader, 5, &fail), bytes[gap] & 0x1Fu);
    for (uint32_t i = gap + 1; i < 3 * gap; ++i) {
      ASSERT_EQ(qel_JpegBitIStream_pos(&reader), 8 * i) << i;
      ASSERT_EQ(qel::bitReaderGet(&reader, 8, &fail), bytes[i]) << i;
    }
    EXPECT_EQ(fail, 0u);
    qel_destruct_JpegBitIStream(&reader);
  }
}

struct WriterFixture {
  TestEnvironment env;
  qel_OStreamMemory memory{};
  qel_JpegBitOStream writer{};
  std::vector<uint8_t> block;

  explicit WriterFixture(size_t size = 1 << 16) : block(size, 0xEE) {
    qel_construct_OStreamMemory(&memory, env.env());
    qel_OStreamMemory_setMemory(&memory, block.data(), block.data() + block.size());
    qel::streamOpen(&memory.base, "dummy.tmp");
    EXPECT_EQ(qel_construct_JpegBitOStream(&writer, env.heap()), QEL_OK);
    EXPECT_EQ(qel_JpegBitOStream_open(&writer, &memory.base), QEL_OK);
  }
  ~WriterFixture() {
    qel_destruct_JpegBitOStream(&writer);
    qel_destruct_OStreamMemory(&memory);
  }
  std::vector<uint8_t> written() {
    return std::vector<uint8_t>(block.begin(), block.begin() + qel::streamTell(&memory.base));
  }
};

TEST(JpegBitOStream, StuffsPadsAndCounts) {
  {
    WriterFixture f;
    qel::bitWriterPut(&f.writer, 0xFF, 8);
    EXPECT_EQ(qel_JpegBitOStream_pos(&f.writer), 16u);  // the stuffed byte counts
    qel_JpegBitOStream_close(&f.writer);
    EXPECT_EQ(f.written(), (std::vector<uint8_t>{0xFF, 0x00}));
  }
  {
    WriterFixture f;
    qel::bitWriterPut(&f.writer, 0b101, 3);
    EXPECT_EQ(qel_JpegBitOStream_pos(&f.writer), 3u);
    qel_JpegBitOStream_close(&f.writer);
    EXPECT_EQ(f.written(), (std::vector<uint8_t>{0xBF}));
    qel_JpegBitOStream_close(&f.writer);  // nothing pending: nothing more
    EXPECT_EQ(f.written(), (std::vector<uint8_t>{0xBF}));
  }
  {
    // Seven 1-bits padded to a byte of ones are stuffed as well.
    WriterFixture f;
    qel::bitWriterPut(&f.writer, 0x7F, 7);
    qel_JpegBitOStream_close(&f.writer);
    EXPECT_EQ(f.written(), (std::vector<uint8_t>{0xFF, 0x00}));
  }
}

TEST(JpegBitOStream, LongOutputMatchesTheStuffedBitStringAndReadsBack) {
  WriterFixture f;
  std::mt19937 rng(8);
  std::vector<std::pair<uint32_t, int>> codes;
  std::vector<uint32_t> positions;
  std::vector<uint8_t> bits;  // the coded bit string, one bit per entry
  for (int i = 0; i < 20000; ++i) {
    const int n = 1 + static_cast<int>(rng() % 16);
    // Runs of ones make many 0xFF bytes.
    const uint32_t code = rng() % 3 == 0 ? (1u << n) - 1 : rng() & ((1u << n) - 1);
    positions.push_back(qel_JpegBitOStream_pos(&f.writer));
    qel::bitWriterPut(&f.writer, code, n);
    codes.emplace_back(code, n);
    for (int b = n - 1; b >= 0; --b) bits.push_back((code >> b) & 1);
  }
  qel_JpegBitOStream_close(&f.writer);
  while (bits.size() % 8 != 0) bits.push_back(1);
  std::vector<uint8_t> data;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>((byte << 1) | bits[i + b]);
    data.push_back(byte);
  }
  const Stuffed expected(data);
  ASSERT_EQ(f.written(), expected.stream);

  // The reader finds every code at the position the writer reported (the
  // bytes of a following marker let it prime at the very end).
  std::vector<uint8_t> followed = expected.stream;
  followed.insert(followed.end(), {0xFF, 0xD9, 0x00, 0x00});
  ReaderFixture r(followed);
  ASSERT_EQ(qel_JpegBitIStream_open(&r.reader, &r.memory.base, 1), QEL_OK);
  for (size_t i = 0; i < codes.size(); i += 7) {
    ASSERT_EQ(qel_JpegBitIStream_setPos(&r.reader, positions[i]), QEL_OK);
    ASSERT_EQ(r.get(codes[i].second), codes[i].first) << i;
  }
}

}  // namespace
