// The memory, string and integer routines, one table of cases run against the
// engine and the codec copy: byte comparisons (unsigned for memory, signed for
// strings), case folding of the capital letters only, searches that never find
// the terminator, fills and copies that write exactly the range asked at every
// alignment, the integer square root over its whole range and the byte swaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "runtime/Memory.h"

namespace {

struct MemoryCopy {
  const char* name;
  void (*memset)(void*, int32_t, uint32_t);
  int32_t (*memcmp)(const void*, const void*, int32_t);
  uint32_t (*strlen)(const char*);
  int32_t (*strcmp)(const char*, const char*);
  int32_t (*stricmp)(const char*, const char*);
  char* (*strcpy)(char*, const char*);
  char* (*strchr)(const char*, int32_t);
  char* (*strrchr)(const char*, int32_t);
  int32_t (*isqrt)(int32_t);
  QelResult (*swapbo2)(void*);
  QelResult (*swapbo4)(void*);
  QelResult (*swapbo8)(void*);
};

const MemoryCopy kEngine{"engine",
                         qel_kst_tak_custom_memset,
                         qel_kst_tak_custom_memcmp,
                         qel_kst_tak_custom_strlen,
                         qel_kst_tak_custom_strcmp,
                         qel_kst_tak_custom_stricmp,
                         qel_kst_tak_custom_strcpy,
                         qel_kst_tak_custom_strchr,
                         qel_kst_tak_custom_strrchr,
                         qel_kst_tak_isqrt,
                         qel_kst_tak_swapbo2,
                         qel_kst_tak_swapbo4,
                         qel_kst_tak_swapbo8};

const MemoryCopy kCodec{"codec",           qel_custom_memset, qel_custom_memcmp,
                        qel_custom_strlen, qel_custom_strcmp, qel_custom_stricmp,
                        qel_custom_strcpy, qel_custom_strchr, qel_custom_strrchr,
                        qel_isqrt,         qel_swapbo2,       qel_swapbo4,
                        qel_swapbo8};

void PrintTo(const MemoryCopy& m, std::ostream* os) {
  *os << m.name;
}

class MemoryRoutines : public ::testing::TestWithParam<MemoryCopy> {};

INSTANTIATE_TEST_SUITE_P(BothCopies, MemoryRoutines, ::testing::Values(kEngine, kCodec),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- comparisons ------------------------------------------------------------

struct CompareCase {
  const char* a;
  const char* b;
  int32_t n;
  int32_t expected;
};

TEST_P(MemoryRoutines, MemcmpComparesUnsignedBytesUpToN) {
  const CompareCase cases[] = {
      {"ab", "b", 1, -1},               // 'a' < 'b'
      {"ab", "b", 0, 0},                // nothing compared
      {"ab", "b", -5, 0},               // a negative count compares nothing
      {"\x80", "\x7F", 1, 1},           // unsigned: 0x80 above 0x7F
      {"\x7F", "\x80", 1, -1},          //
      {"\xFF", "\x01", 1, 1},           //
      {"\x01\xFF", "\x02\x00", 2, -1},  // the first difference decides
      {"abcd", "abce", 3, 0},           // difference beyond n
      {"abcd", "abce", 4, -1},          //
      {"a\0b", "a\0c", 3, -1},          // NUL bytes do not stop the comparison
      {"a\0c", "a\0b", 3, 1},           //
      {"same", "same", 4, 0},           //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetParam().memcmp(c.a, c.b, c.n), c.expected)
        << "\"" << c.a << "\" vs \"" << c.b << "\" n=" << c.n;
  }
}

TEST_P(MemoryRoutines, StrcmpComparesSignedBytes) {
  const CompareCase cases[] = {
      {"\x80", "\x7F", 0, -1},  // signed: 0x80 is -128
      {"\x7F", "\x80", 0, 1},   //
      {"ab", "abc", 0, -1},     // a prefix sorts first
      {"abc", "ab", 0, 1},      //
      {"ab", "ab\x80", 0, 1},   // ...unless the longer one goes on with a negative byte
      {"abc", "abc", 0, 0},     //
      {"", "", 0, 0},           //
      {"", "a", 0, -1},         //
      {"abd", "abc", 0, 1},     //
      {"B", "a", 0, -1},        // no case folding
      {"\xE0", "\xC0", 0, 1},   // -32 above -64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetParam().strcmp(c.a, c.b), c.expected) << "\"" << c.a << "\" vs \"" << c.b << "\"";
  }
}

TEST_P(MemoryRoutines, StricmpFoldsOnlyCapitalLetters) {
  const CompareCase cases[] = {
      {"ABC", "abc", 0, 0},     //
      {"abc", "ABC", 0, 0},     //
      {"AZ", "az", 0, 0},       // both ends of the folded range
      {"\x5B", "\x7B", 0, -1},  // '[' is not a letter and stays below '{'
      {"\x40", "\x60", 0, -1},  // '@' just below 'A' stays
      {"A", "[", 0, 1},         // folded 'a' sorts above '['
      {"\xC1", "\xE1", 0, -1},  // bytes above 0x7F never fold
      {"ABD", "abc", 0, 1},     //
      {"abc", "ABCD", 0, -1},   //
      {"A\x80", "a", 0, -1},    // signed as in strcmp
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetParam().stricmp(c.a, c.b), c.expected) << "\"" << c.a << "\" vs \"" << c.b << "\"";
  }
}

int32_t referenceSign(int32_t a, int32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Every pair of non-NUL bytes decides the comparison after an equal byte that
// runs through all values too, so no byte value may end a comparison early.
TEST_P(MemoryRoutines, StringComparisonsOfEveryBytePair) {
  const auto fold = [](int v) { return v >= 0x41 && v <= 0x5A ? v | 0x20 : v; };
  for (int x = 1; x < 256; ++x) {
    for (int y = 1; y < 256; ++y) {
      const char same = static_cast<char>((x * 7 + y) % 255 + 1);
      const char a[] = {same, static_cast<char>(x), '\0'};
      const char b[] = {same, static_cast<char>(y), '\0'};
      const int32_t sx = static_cast<int8_t>(x);
      const int32_t sy = static_cast<int8_t>(y);
      ASSERT_EQ(GetParam().strcmp(a, b), referenceSign(sx, sy)) << x << " " << y;
      ASSERT_EQ(GetParam().stricmp(a, b), referenceSign(fold(sx), fold(sy))) << x << " " << y;
      ASSERT_EQ(GetParam().memcmp(a, b, 3), referenceSign(x, y)) << x << " " << y;
    }
  }
}

// ---- strings ------------------------------------------------------------------

TEST_P(MemoryRoutines, StrlenCountsBytesBeforeTheTerminator) {
  EXPECT_EQ(GetParam().strlen(nullptr), 0u);
  EXPECT_EQ(GetParam().strlen(""), 0u);
  EXPECT_EQ(GetParam().strlen("abc"), 3u);
  EXPECT_EQ(GetParam().strlen("\x80\xFF"), 2u);
  EXPECT_EQ(GetParam().strlen("ab\0cd"), 2u);
}

TEST_P(MemoryRoutines, StrcpyCopiesThroughTheTerminatorOnly) {
  for (const char* src : {"", "abc", "\x80\xFFz"}) {
    char dst[16];
    std::memset(dst, 0x77, sizeof dst);
    EXPECT_EQ(GetParam().strcpy(dst, src), dst);
    const size_t len = std::strlen(src);
    EXPECT_EQ(std::memcmp(dst, src, len + 1), 0) << src;
    for (size_t i = len + 1; i < sizeof dst; ++i) EXPECT_EQ(dst[i], 0x77) << src << " @" << i;
  }
}

TEST_P(MemoryRoutines, StrchrAndStrrchrNeverFindTheTerminator) {
  const MemoryCopy& m = GetParam();
  const char s[] = "abca";
  EXPECT_EQ(m.strchr(s, 'a'), s);
  EXPECT_EQ(m.strrchr(s, 'a'), s + 3);
  EXPECT_EQ(m.strchr(s, 'b'), s + 1);
  EXPECT_EQ(m.strrchr(s, 'c'), s + 2);
  EXPECT_EQ(m.strchr(s, 'd'), nullptr);
  EXPECT_EQ(m.strrchr(s, 'd'), nullptr);
  EXPECT_EQ(m.strchr(s, 0), nullptr);
  EXPECT_EQ(m.strrchr(s, 0), nullptr);
  EXPECT_EQ(m.strchr(s, 0x100), nullptr);  // low byte 0
  EXPECT_EQ(m.strchr(s, 0x100 + 'b'), s + 1);
  EXPECT_EQ(m.strrchr(s, 0x7FFFFF00 + 'a'), s + 3);
  EXPECT_EQ(m.strchr("", 'a'), nullptr);
  EXPECT_EQ(m.strrchr("", 'a'), nullptr);
  EXPECT_EQ(m.strchr(nullptr, 'a'), nullptr);
  EXPECT_EQ(m.strrchr(nullptr, 'a'), nullptr);
  // A byte above 0x7F is found whether c holds it as 0xE9 or as -23.
  const char h[] = "x\xE9y\xE9";
  EXPECT_EQ(m.strchr(h, 0xE9), h + 1);
  EXPECT_EQ(m.strchr(h, -23), h + 1);
  EXPECT_EQ(m.strrchr(h, 0xE9), h + 3);
  EXPECT_EQ(m.strrchr(h, -23), h + 3);
}

// ---- integer square root and byte swaps -----------------------------------------

TEST_P(MemoryRoutines, IsqrtWorkedValues) {
  const int32_t cases[][2] = {{0, 0},
                              {1, 1},
                              {2, 1},
                              {3, 1},
                              {4, 2},
                              {15, 3},
                              {16, 4},
                              {99, 9},
                              {100, 10},
                              {65535, 255},
                              {65536, 256},
                              {2147395599, 46339},
                              {2147395600, 46340},
                              {2147483647, 46340}};
  for (const auto& c : cases) EXPECT_EQ(GetParam().isqrt(c[0]), c[1]) << c[0];
}

// True when r is the floor of the square root of n.
bool isFloorRoot(int64_t n, int64_t r) {
  return r >= 0 && r * r <= n && (r + 1) * (r + 1) > n;
}

TEST_P(MemoryRoutines, IsqrtExactBelowTwoToThe24) {
  const auto isqrt = GetParam().isqrt;
  for (int32_t n = 0; n < (1 << 24); ++n) {
    const int32_t r = isqrt(n);
    if (!isFloorRoot(n, r)) FAIL() << "isqrt(" << n << ") = " << r;
  }
}

TEST_P(MemoryRoutines, IsqrtExactForLargeValues) {
  const auto isqrt = GetParam().isqrt;
  // Around every perfect square above 2^24, where an off-by-one shows.
  for (int64_t r = 4096; r <= 46341; ++r) {
    for (int64_t n : {r * r - 1, r * r, r * r + 1}) {
      if (n > INT32_MAX) continue;
      ASSERT_TRUE(isFloorRoot(n, isqrt(static_cast<int32_t>(n)))) << n;
    }
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int32_t> any(1 << 24, INT32_MAX);
  for (int i = 0; i < 1000000; ++i) {
    const int32_t n = any(rng);
    ASSERT_TRUE(isFloorRoot(n, isqrt(n))) << n;
  }
}

TEST_P(MemoryRoutines, IsqrtOfNegativeReturnsZero) {
  for (int32_t n : {-1, -2, -100, -65536, INT32_MIN}) EXPECT_EQ(GetParam().isqrt(n), 0) << n;
}

TEST_P(MemoryRoutines, ByteSwapsReverseInPlace) {
  const MemoryCopy& m = GetParam();
  struct SwapCase {
    QelResult (*swap)(void*);
    int bytes;
  };
  for (const SwapCase& c :
       {SwapCase{m.swapbo2, 2}, SwapCase{m.swapbo4, 4}, SwapCase{m.swapbo8, 8}}) {
    // At an odd address, with neighbours that must stay.
    uint8_t buf[12];
    for (int i = 0; i < 12; ++i) buf[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t* p = buf + 1;
    for (int i = 0; i < c.bytes; ++i) p[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(c.swap(p), QEL_OK);
    for (int i = 0; i < c.bytes; ++i) EXPECT_EQ(p[i], c.bytes - i) << c.bytes << " @" << i;
    EXPECT_EQ(buf[0], 0xA0);
    for (int i = 1 + c.bytes; i < 12; ++i) EXPECT_EQ(buf[i], 0xA0 + i) << c.bytes << " @" << i;
    EXPECT_EQ(c.swap(nullptr), QEL_ERROR_PARAM);
  }
}

// ---- fills and copies ---------------------------------------------------------

// A 16-byte aligned buffer whose bytes outside [offset, offset + n) must keep
// their guard pattern.  The guard values avoid 0x00, 0x80 and 0xFF, the fill
// values of the tests, so a stray store always shows.
class GuardedBuffer {
 public:
  static constexpr uint32_t kLead = 32;
  static constexpr uint32_t kSize = kLead + 16 + 4200 + 32;

  explicit GuardedBuffer(uint32_t skew) : skew_(skew) {
    for (uint32_t i = 0; i < kSize; ++i) bytes_[i] = guardAt(i);
  }
  uint8_t* data() { return bytes_ + kLead + skew_; }
  static uint8_t guardAt(uint32_t i) { return static_cast<uint8_t>(0x11 + i % 0x40); }

  // Reports the first byte outside [0, n) of data() that has changed.
  ::testing::AssertionResult guardsIntact(uint32_t n) const {
    const uint32_t first = kLead + skew_;
    for (uint32_t i = 0; i < kSize; ++i) {
      if (i >= first && i < first + n) continue;
      if (bytes_[i] != guardAt(i)) {
        return ::testing::AssertionFailure()
               << "byte " << static_cast<int64_t>(i) - first << " outside the range changed";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  uint32_t skew_;
  alignas(16) uint8_t bytes_[kSize];
};

// A heap block of exactly skew + n bytes, 16-byte aligned, so that a read past
// its end is caught by the address sanitizer.
class ExactBuffer {
 public:
  ExactBuffer(uint32_t skew, uint32_t n)
      : size_(skew + n),
        base_(static_cast<uint8_t*>(::operator new (size_ == 0 ? 1 : size_, std::align_val_t{16}))),
        skew_(skew) {}
  ~ExactBuffer() { ::operator delete (base_, std::align_val_t{16}); }
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;
  uint8_t* data() { return base_ + skew_; }

 private:
  uint32_t size_;
  uint8_t* base_;
  uint32_t skew_;
};

struct FillRoutine {
  const char* name;
  void (*fill)(void*, int32_t, uint32_t);
};

void PrintTo(const FillRoutine& f, std::ostream* os) {
  *os << f.name;
}

void codec8bitMemset(void* dst, int32_t value, uint32_t n) {
  ASSERT_EQ(qel_8bit_memset(dst, value, n), QEL_OK);
}

class Fills : public ::testing::TestWithParam<FillRoutine> {};

INSTANTIATE_TEST_SUITE_P(AllFills, Fills,
                         ::testing::Values(FillRoutine{"engine_memset", qel_kst_tak_custom_memset},
                                           FillRoutine{"codec_memset", qel_custom_memset},
                                           FillRoutine{"codec_8bit_memset", codec8bitMemset}),
                         [](const auto& info) { return std::string(info.param.name); });

void expectFilled(GuardedBuffer& buf, uint32_t n, uint8_t byte, const std::string& what) {
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(buf.data()[i], byte) << what << " @" << i;
  ASSERT_TRUE(buf.guardsIntact(n)) << what;
}

TEST_P(Fills, WritesExactlyTheRangeAtEveryAlignment) {
  // The fill takes the low byte of value.
  const int32_t values[][2] = {{0, 0x00}, {128, 0x80}, {0x1FF, 0xFF}, {-1, 0xFF}};
  for (uint32_t skew = 0; skew < 16; ++skew) {
    for (uint32_t n = 0; n <= 70; ++n) {
      for (const auto& v : values) {
        GuardedBuffer buf(skew);
        GetParam().fill(buf.data(), v[0], n);
        expectFilled(buf, n, static_cast<uint8_t>(v[1]),
                     "skew " + std::to_string(skew) + " n " + std::to_string(n));
      }
    }
  }
}

TEST_P(Fills, LongFillsAtEveryAlignment) {
  for (uint32_t skew = 0; skew < 16; ++skew) {
    for (uint32_t n : {1000u, 4096u, 4099u, 4200u - 16u}) {
      GuardedBuffer buf(skew);
      GetParam().fill(buf.data(), 128, n);
      expectFilled(buf, n, 0x80, "skew " + std::to_string(skew) + " n " + std::to_string(n));
    }
  }
}

struct CopyRoutine {
  const char* name;
  void (*copy)(void*, const void*, uint32_t);
};

void PrintTo(const CopyRoutine& c, std::ostream* os) {
  *os << c.name;
}

void codec8bitMemcpy(void* dst, const void* src, uint32_t n) {
  ASSERT_EQ(qel_8bit_memcpy(dst, src, n), QEL_OK);
}

class Copies : public ::testing::TestWithParam<CopyRoutine> {};

INSTANTIATE_TEST_SUITE_P(AllCopies, Copies,
                         ::testing::Values(CopyRoutine{"codec_memcpy", qel_custom_memcpy},
                                           CopyRoutine{"codec_8bit_memcpy", codec8bitMemcpy}),
                         [](const auto& info) { return std::string(info.param.name); });

void checkCopy(const CopyRoutine& routine, uint32_t dstSkew, uint32_t srcSkew, uint32_t n,
               std::mt19937& rng) {
  ExactBuffer src(srcSkew, n);
  for (uint32_t i = 0; i < n; ++i) src.data()[i] = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> before(src.data(), src.data() + n);
  GuardedBuffer dst(dstSkew);
  routine.copy(dst.data(), src.data(), n);
  const std::string what = "dst skew " + std::to_string(dstSkew) + " src skew " +
                           std::to_string(srcSkew) + " n " + std::to_string(n);
  ASSERT_TRUE(std::equal(before.begin(), before.end(), dst.data())) << what;
  ASSERT_TRUE(dst.guardsIntact(n)) << what;
  ASSERT_TRUE(std::equal(before.begin(), before.end(), src.data())) << what << ": source changed";
}

TEST_P(Copies, WritesExactlyTheRangeAtEveryAlignmentPair) {
  std::mt19937 rng(7);
  for (uint32_t dstSkew = 0; dstSkew < 16; ++dstSkew) {
    for (uint32_t srcSkew = 0; srcSkew < 16; ++srcSkew) {
      for (uint32_t n = 0; n <= 70; ++n) checkCopy(GetParam(), dstSkew, srcSkew, n, rng);
    }
  }
}

TEST_P(Copies, LongCopiesAtEveryAlignmentPair) {
  std::mt19937 rng(8);
  for (uint32_t dstSkew = 0; dstSkew < 16; ++dstSkew) {
    for (uint32_t srcSkew = 0; srcSkew < 16; ++srcSkew) {
      checkCopy(GetParam(), dstSkew, srcSkew, 4099, rng);
    }
  }
}

// The byte-wise copy runs forward, so a destination that overlaps its source
// from behind repeats the source's leading bytes, and one in front of it
// takes the source unchanged; the 16-byte blocks must not change that.
TEST(Memory8bitCopy, OverlappingCopiesMatchAForwardByteLoop) {
  constexpr int kBase = 64;
  for (int shift = -40; shift <= 40; ++shift) {
    for (uint32_t n = 0; n <= 70; ++n) {
      alignas(16) uint8_t got[256];
      for (int i = 0; i < 256; ++i) got[i] = static_cast<uint8_t>(i * 37 + 11);
      uint8_t want[256];
      std::memcpy(want, got, sizeof want);
      for (uint32_t i = 0; i < n; ++i) want[kBase + shift + i] = want[kBase + i];
      ASSERT_EQ(qel_8bit_memcpy(got + kBase + shift, got + kBase, n), QEL_OK);
      ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << "shift " << shift << " n " << n;
    }
  }
}

}  // namespace
